#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/job_folder.h"
#include "runtime_supervisor/tracking_jobs.h"
#include "supervisor_fixture.h"

namespace sv = zorvela::supervisor;
namespace json = zorvela::json;
using zorvela::testing::put;
using zorvela::testing::read_text;
using zorvela::testing::SupervisorFixture;
using zorvela::testing::TempDir;

namespace {

// Writes only the files whose text is not empty and never removes one, so files from an earlier
// call with the same dir remain. The result is dereferenced directly, which is sound only because
// no project filter is passed: a filtered-out job gives no value.
json::Value summary(const TempDir& dir, const std::string& task, const std::string& status,
                    std::set<std::string> registered = {}) {
  const auto folder = dir / "v1";
  std::filesystem::create_directories(folder);
  if (!task.empty()) put(folder / zorvela::job_folder::kTaskFile, task);
  if (!status.empty()) put(folder / zorvela::job_folder::kStatusFile, status);
  return *sv::summarize_tracking_job(folder, std::nullopt, registered);
}

TEST(JobSummaries, FallBacksAndDerivedValues) {
  TempDir dir;
  // Must come first, while the folder holds neither file: every key is present even then, filled
  // with defaults.
  auto empty = summary(dir, "", "");
  EXPECT_EQ(empty.size(), 30u);
  EXPECT_EQ(empty["videoId"], "v1");
  EXPECT_EQ(empty["status"], "idle");
  EXPECT_EQ(empty["projectId"], "");
  EXPECT_FALSE(empty["active"].get<bool>() || empty["outputComplete"].get<bool>() ||
               empty["processRegistered"].get<bool>());
  EXPECT_TRUE(empty["createdAt"].is_null() && empty["elapsedMs"].is_null() && empty["trackingFps"].is_null());
  // The job has no project, so a filter for p1 leaves it out and no summary is returned.
  EXPECT_FALSE(sv::summarize_tracking_job(dir / "v1", std::string("p1"), {}));
  // A job is registered under "video_tracking:" followed by its folder name.
  EXPECT_TRUE(summary(dir, "", "", {"video_tracking:v1"})["processRegistered"].get<bool>());

  // Halves round up: 1.2345 s is 1234.5 ms and gives 1235, and 0.0005 s gives 1. A negative time
  // becomes 0, and the text "12" is no number, so the 2 s from tracker_timing are used. A present
  // but null fps still wins over average_fps, and an error is shown for a failed job but not for a
  // running one.
  struct Case {
    std::string status, key;
    json::Value expected;
  } cases[] = {
      {R"({"elapsed_seconds": 1.2345})", "elapsedMs", 1235},
      {R"({"elapsed_seconds": 1.2345})", "computeMs", 1235},
      {R"({"elapsed_seconds": -3})", "elapsedMs", 0},
      {R"({"elapsed_seconds": "12", "tracker_timing": {"elapsed_seconds": 2}})", "elapsedMs", 2000},
      {R"({"eta_seconds": 0.0005})", "etaMs", 1},
      {R"({"eta_seconds": null})", "etaMs", nullptr},
      {R"({"status": "failed", "error": "boom"})", "error", "boom"},
      {R"({"status": "running", "error": "boom"})", "error", nullptr},
      {R"({"status": "completed"})", "outputComplete", true},
      {R"({"status": "completed_with_errors"})", "outputComplete", false},
      {R"({"fps": 12, "average_fps": 10})", "trackingFps", 12},
      {R"({"fps": null, "average_fps": 10})", "trackingFps", nullptr},
      {R"({"tracker_timing": {"effective_fps": 9.5}})", "trackingFps", 9.5},
      {R"({"detector_runtime_device": "cpu"})", "runtimeDevice", "cpu"},
      {R"({"updated_at": 5})", "updatedAt", 5},
      {R"({"status": "stopping"})", "active", true},
  };
  // Each round overwrites the status file in the same folder and leaves the task an empty object,
  // so the value under test comes from the status alone.
  for (const auto& c : cases) EXPECT_EQ(summary(dir, "{}", c.status)[c.key], c.expected) << c.status << " " << c.key;

  auto s = summary(dir, R"({"video_path": "/x/y/clip.avi", "detector_profile_id": "d", "created_at": null})",
                   R"({"status": "running"})");
  EXPECT_EQ(s["filename"], "clip.avi");
  EXPECT_EQ(s["detectorId"], "d");
  EXPECT_TRUE(s["createdAt"].is_null());
  // Without updated_at: the file's modification time.
  std::filesystem::remove(dir / "v1" / zorvela::job_folder::kTaskFile);
  put(dir / "v1" / zorvela::job_folder::kStatusFile, "{}");
  // The pair holds access and modification time. It is set after the file is written, because
  // writing would move the modification time to now; the expected text keeps all nine digits of
  // the fraction.
  struct timespec times[2] = {{1741064767, 123456700}, {1741064767, 123456700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "v1" / zorvela::job_folder::kStatusFile).c_str(), times, 0), 0);
  EXPECT_EQ(sv::summarize_tracking_job(dir / "v1", std::nullopt, {})->at("updatedAt"),
            "2025-03-04T05:06:07.123456700+00:00");
}

// Running jobs come first, the earliest created ahead, then queued, failed and completed ones, the
// latest updated ahead, and idle ones last. The two date rules run in opposite directions. The
// dates are text that sorts by time.
TEST(JobSummaries, Order) {
  auto job = [](const std::string& id, const std::string& status, const std::string& created,
                const std::string& updated) {
    return json::Value{
        {"videoId", id}, {"status", status}, {"createdAt", created}, {"updatedAt", updated}, {"filename", nullptr}};
  };
  std::vector<json::Value> jobs = {job("idle", "idle", "", ""),
                                   job("done-old", "completed", "", "2025-01-01"),
                                   job("failed", "failed", "", ""),
                                   job("done-new", "completed", "", "2025-02-01"),
                                   job("queued", "queued", "", ""),
                                   job("run-late", "running", "2025-02", ""),
                                   job("run-early", "running", "2025-01", "")};
  // The comparison must be a strict ordering for the sort to be valid; jobs it holds equal keep
  // their input order.
  std::stable_sort(jobs.begin(), jobs.end(), sv::compare_job_summaries);
  std::vector<std::string> order;
  for (const auto& j : jobs) order.push_back(j["videoId"].get<std::string>());
  EXPECT_EQ(order,
            (std::vector<std::string>{"run-early", "run-late", "queued", "failed", "done-new", "done-old", "idle"}));
}

// The fields are name, utilization, used and total memory. The second card's line is ignored, and
// a value that is not a number becomes null without spoiling the rest.
TEST(GpuReading, ParsesTheFirstLine) {
  auto g = sv::parse_gpu_reading("X, [N/A], 512, 16376\nY, 1, 2, 3\n");
  EXPECT_EQ(g["name"], "X");
  EXPECT_TRUE(g["utilizationPercent"].is_null());
  // Compared as text, because 512 and 512.0 could compare equal as numbers and only the text shows
  // that a floating-point value is stored.
  EXPECT_EQ(json::dumps(g["memoryUsedMb"]), "512.0");
  EXPECT_EQ(g["memoryTotalMb"], 16376.0);
  // Fields are trimmed of Unicode white space; a bad byte reads as U+FFFD.
  auto wide = sv::parse_gpu_reading(
      "\xc2\xa0X\xff\xe3\x80\x80,\xc2\xa0"
      "7 ,\t512\xe2\x80\xaf, 16376\r\n");
  // The white space above is U+00A0, U+3000 and U+202F, and ff is the bad byte. The literal is
  // split before the 7 because a hex escape takes every hex digit that follows, so \xa0 and 7
  // would run together.
  EXPECT_EQ(wide["name"], "X\xef\xbf\xbd");
  EXPECT_EQ(wide["utilizationPercent"], 7.0);
  EXPECT_EQ(wide["memoryUsedMb"], 512.0);
  EXPECT_EQ(wide["memoryTotalMb"], 16376.0);
  // Three fields instead of four make the whole reading null, not a partial one.
  EXPECT_TRUE(sv::parse_gpu_reading("X, 1, 2\n").is_null());
  EXPECT_TRUE(sv::parse_gpu_reading("").is_null());
}

struct Snapshot : ::testing::Test, SupervisorFixture {
  // Saved when the fixture is built, before a test changes PATH. The environment belongs to the
  // whole process, so the destructor puts it back for the tests that follow.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ~Snapshot() override { ::setenv("PATH", saved_path.c_str(), 1); }
  // The builder returns a variant. If it holds something other than a document, the check fails
  // and std::get then throws, which ends the test.
  json::Value snap(std::optional<std::string> project = std::nullopt,
                   std::optional<std::uint64_t> since = std::nullopt) {
    auto r = sv::build_runtime_snapshot(sup, project, since);
    EXPECT_TRUE(std::holds_alternative<json::Value>(r));
    return std::get<json::Value>(r);
  }
};

TEST_F(Snapshot, DocumentFiltersAndInventoryEvents) {
  ::setenv("PATH", (fx.root() / "no-tools").c_str(), 1);  // no nvidia-smi
  put(fx.job("v1") / zorvela::job_folder::kTaskFile, R"({"project_ident": "p1"})");
  put(fx.job("v1") / zorvela::job_folder::kStatusFile, R"({"status": "running", "progress_percent": 1.0})");
  put(fx.job("v2") / zorvela::job_folder::kTaskFile, R"({"project_ident": "p2"})");
  {
    // Events are added under the state lock, and the block ends before the first snapshot so that
    // the lock is free again.
    auto guard = sup.state_lock.lock();
    sv::push_runtime_event(sup.state, "tracking.batch.queued", std::string("p1"));
    sv::push_runtime_event(sup.state, "tracking.batch.queued", std::string("p2"));
  }
  auto all = snap();
  std::vector<std::string> keys;
  for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "revision", "capturedAt", "requestedSinceRevision",
                                            "changesSinceRevision", "batch", "trackingJobs", "captureFeeds", "gpu",
                                            "trackingCompute"}));
  EXPECT_EQ(all["schema"], "zorvela-runtime-snapshot-v1");
  // Two events were pushed by hand, and the first snapshot adds a third for the inventory it sees
  // for the first time. That one belongs to no project.
  EXPECT_EQ(all["revision"], 3);
  EXPECT_TRUE(all["batch"].is_null() && all["gpu"].is_null() && all["requestedSinceRevision"].is_null());
  EXPECT_EQ(all["changesSinceRevision"].size(), 3u);
  EXPECT_TRUE(all["changesSinceRevision"][2]["projectId"].is_null());
  EXPECT_EQ(all["trackingJobs"].size(), 2u);
  // Nothing stored: the GPU only where a CUDA session can be made.
  const bool cuda = zorvela::feeds::cuda_device_usable();
  const std::string mode = cuda ? "gpu" : "cpu";
  EXPECT_EQ(all["trackingCompute"], (json::Value{{"appliesToNewRuns", true},
                                                 {"cudaDeviceUsable", cuda},
                                                 {"detectorDevice", cuda ? "auto" : "cpu"},
                                                 {"mode", mode}}));
  EXPECT_EQ(state_file()["revision"], 3);

  // Nothing changed: no event, but the file is written again.
  std::filesystem::remove(sv::supervisor_state_path(fx.app_data()));
  EXPECT_EQ(snap()["revision"], 3);
  EXPECT_TRUE(std::filesystem::exists(sv::supervisor_state_path(fx.app_data())));
  // A job's progress alone is a change, as is its status.
  put(fx.job("v1") / zorvela::job_folder::kStatusFile,
      R"({"status": "running", "progress_percent": 55.0, "frames": 9})");
  auto again = snap();
  EXPECT_EQ(again["revision"], 4);
  EXPECT_EQ(again["trackingJobs"][0]["progressPercent"], 55.0);
  put(fx.job("v1") / zorvela::job_folder::kStatusFile,
      R"({"status": "running", "progress_percent": 55.0, "frames": 10})");
  // The percentage stays at 55.0 and only frames goes from 9 to 10, which is enough for a new
  // revision.
  EXPECT_EQ(snap()["revision"], 5);
  put(fx.job("v1") / zorvela::job_folder::kStatusFile, R"({"status": "completed"})");
  EXPECT_EQ(snap()["revision"], 6);

  auto p1 = snap(std::string("p1"), 1);
  EXPECT_EQ(p1["trackingJobs"].size(), 1u);
  EXPECT_EQ(p1["requestedSinceRevision"], 1);
  // Events without a project pass the filter as well, so the check only rules out those of p2.
  for (const auto& e : p1["changesSinceRevision"]) EXPECT_NE(e["projectId"], "p2");
  EXPECT_EQ(p1["revision"], 7);  // another filter is another inventory
  // A client that claims a revision ahead of the current one gets an empty list, not an error.
  EXPECT_TRUE(snap(std::string("p1"), 99)["changesSinceRevision"].empty());

  put(fx.app_data() / "tracking-compute.json", R"({"schemaVersion": 1, "mode": "cpu"})");
  EXPECT_EQ(snap()["trackingCompute"],
            (json::Value{
                {"appliesToNewRuns", true}, {"cudaDeviceUsable", cuda}, {"detectorDevice", "cpu"}, {"mode", "cpu"}}));
  put(fx.app_data() / "tracking-compute.json", R"({"schemaVersion": 1, "mode": "gpu"})");
  // Expected on every machine: a stored mode is reported as it stands, while the default above
  // depends on whether CUDA is usable.
  EXPECT_EQ(snap()["trackingCompute"]["mode"], "gpu");
}

TEST_F(Snapshot, StreamEntriesAreOverlaidWithTheirStatusFile) {
  {
    auto guard = feeds.streams_lock.lock();
    // The stored tracking_state says running while the status file below says otherwise, which
    // shows which of the two wins.
    feeds.streams["s1"] = {{"id", "s1"},
                           {"project_id", "p1"},
                           {"recording_state", "idle"},
                           {"tracking_state", "running"},
                           {"status", "x"}};
    feeds.streams["s2"] = {{"id", "s2"}, {"project_id", "p2"}, {"status", "y"}};
  }
  put(fx.app_data() / "streams" / "s1" / zorvela::job_folder::kStatusFile,
      R"({"recording": true, "recording_paused": true, "tracking": false, "status": "live", "extra": 1})");
  auto s = snap(std::string("p1"));
  ASSERT_EQ(s["captureFeeds"].size(), 1u);
  const auto& e = s["captureFeeds"][0];
  // recording and recording_paused together give paused, and tracking false gives idle. Other keys
  // such as status and extra are taken over as they are.
  EXPECT_EQ(e["recording_state"], "paused");
  EXPECT_EQ(e["tracking_state"], "idle");
  EXPECT_EQ(e["status"], "live");
  EXPECT_EQ(e["extra"], 1);
  // s2 has no status file, so its entry comes through unchanged.
  EXPECT_EQ(snap()["captureFeeds"][1], (json::Value{{"id", "s2"}, {"project_id", "p2"}, {"status", "y"}}));
}

TEST_F(Snapshot, GpuReadingIsCachedAndBounded) {
  const auto bin = fx.root() / "bin";
  const auto count = fx.root() / "calls";
  // Appends one line to the file for each run, so the content of that file counts the calls.
  put(bin / "nvidia-smi", "#!/bin/sh\necho x >> " + count.string() + "\necho 'Card, 7, 512, 16376'\n");
  std::filesystem::permissions(bin / "nvidia-smi", std::filesystem::perms::owner_all);
  ::setenv("PATH", bin.c_str(), 1);
  auto g = snap()["gpu"];
  EXPECT_EQ(g,
            (json::Value{
                {"memoryTotalMb", 16376.0}, {"memoryUsedMb", 512.0}, {"name", "Card"}, {"utilizationPercent", 7.0}}));
  snap();
  EXPECT_EQ(read_text(count), "x\n");  // the second reading came from the cache

  // Would answer only after 5 s. sleep is given by its full path because PATH now holds nothing
  // but the test's own folder.
  put(bin / "nvidia-smi", "#!/bin/sh\n/bin/sleep 5\necho 'Card, 7, 512, 16376'\n");
  // Forgets when the last reading was taken, so that the next snapshot asks again instead of
  // returning the cached card.
  sup.gpu_cache.taken.reset();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(snap()["gpu"].is_null());
  // Less than 4 s against a script that sleeps for 5 shows that the reading was given up, and the
  // null above shows that the old values were not used in its place.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

}  // namespace
