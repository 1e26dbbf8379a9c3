#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <filesystem>

#include "../../capture_feeds/tests/job_fixture.h"
#include "app/paths.h"
#include "app/state.h"
#include "base/job_folder.h"
#include "base/process.h"
#include "command_harness.h"
#include "commands/dispatch.h"
#include "commands/track_file_commands.h"
#include "local_store/playback.h"
#include "runtime_supervisor/tracking_jobs.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;

namespace {

using zorvela::commands::testing::FakeApp;

// Gives a JSON string literal, quotes included, so ids and paths can be joined into a payload by
// hand. Applied to text that is already JSON it nests it: {"a":1} becomes "{\"a\":1}", the form in
// which taskData and planJson travel.
std::string js(const std::string& s) { return zj::quote(s); }

// A private runtime with the stand-in job script, a scratch data root, and
// the application state built over them; calls go through the dispatcher.
class TrackingJobCommands : public ::testing::Test {
 protected:
  // A destructor body runs before the members are destroyed, so the wait ends while the
  // application state and the scratch folders still exist. Without it a conversion could still be
  // working on files that are being torn down.
  ~TrackingJobCommands() override { zorvela::store::wait_for_playback_conversions(); }

  // The resolver writes into a local by reference, so this helper suits commands that answer
  // before the dispatch returns. Long work, such as a tracking job, is answered at its start and
  // must be followed by polling.
  zc::Reply call(const std::string& command, const std::string& payload) {
    zc::Reply out;
    zc::Invoke inv;
    inv.command = command;
    inv.payload = zj::loads(payload);
    inv.app = app.get();
    inv.resolver = [&](zc::Reply r) { out = std::move(r); };
    dispatcher.dispatch_or_reject(std::move(inv));
    return out;
  }
  // A refusal is recorded as a non-fatal failure together with its error text, and null comes back
  // so the test can go on. Null is also the genuine answer of commands with nothing to report,
  // which is why some callers compare with an empty Value.
  zj::Value ok(const std::string& command, const std::string& payload = "{}") {
    zc::Reply r = call(command, payload);
    EXPECT_TRUE(r.ok) << command << ": " << r.error;
    return r.ok ? zj::loads(r.json) : zj::Value();
  }
  // The reverse of ok(): success is the failure here, and the answer is printed. The error text is
  // returned so that callers can compare it whole, by its beginning, or by a key it must mention.
  std::string fails(const std::string& command, const std::string& payload) {
    zc::Reply r = call(command, payload);
    EXPECT_FALSE(r.ok) << command << " answered " << r.json;
    return r.error;
  }

  // The name may hold subfolders, as in "elsewhere/TRIAL1.avi", because the parent of the full
  // path is created. The blue channel grows by 10 a frame, so frames differ from each other; shade
  // sets the green channel, so two clips of equal length can still differ in their bytes.
  stdfs::path make_video(const std::string& name, int frames, int shade = 40) {
    stdfs::path path = fx.root() / "clips" / name;
    stdfs::create_directories(path.parent_path());
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
    for (int i = 0; i < frames; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 10, shade, 200)));
    // Finishes the file before its path is handed out; an AVI still open for writing is not
    // complete.
    writer.release();
    return path;
  }
  // A project with one group: (project id, group id).
  std::pair<std::string, std::string> project_and_group() {
    // The group needs the project's id, so the order is fixed. The scenario given here does not
    // bind the jobs: each names its own in its task data, and the side-view jobs below run under a
    // project made this way too.
    std::string pid = ok("local_create_project", R"({"name":"T","scenarioId":"fry_plate_top"})")["id"];
    std::string gid = ok("local_create_group", R"({"projectId":)" + js(pid) + R"(,"name":"G","color":"#0f0"})")["id"];
    return {pid, gid};
  }
  // Reads the status file in the job's folder, which is named after the video id. A file that is
  // missing, or cannot be parsed yet, gives null instead of an exception, so polling can begin
  // before the job has written anything. Callers check is_object() before they look inside.
  zj::Value job_status(const std::string& video) {
    try {
      return zj::loads(zt::read_text(zorvela::app::app_data_dir() / zorvela::job_folder::kTrackingJobsFolder / video /
                                     zorvela::job_folder::kStatusFile));
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  // Gives the path without creating it; tests that plant track files make the folder first. It
  // follows the fixture's own runtime root, so it does not apply once a test has set
  // ZORVELA_RUNTIME_ROOT to another installation.
  stdfs::path tracks(const std::string& pid) { return fx.runtime_root() / "tracks" / pid; }

  zt::JobFixture fx;  // first: the state below is built over its folders
  // Members are destroyed in reverse order, so the state goes before the folders it was built
  // over. Moving it above fx would break both ends.
  std::unique_ptr<FakeApp> app = std::make_unique<FakeApp>();
  zc::Dispatcher dispatcher{zc::build_command_table(), {}};
};

// Follows one video from import to deletion. One list holds the clip, the same clip again and a
// text file, so each of the three counters must come out as 1.
TEST_F(TrackingJobCommands, VideoImportReviewAndRemoval) {
  auto [pid, gid] = project_and_group();
  stdfs::path clip = make_video("Trial1.avi", 5);
  zt::write_text(fx.root() / "clips" / "notes.txt", "x");
  // Left without its closing brace on purpose: each call appends its own keys and then closes the
  // object. The same is done with the other payload beginnings in these tests.
  std::string base = R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid);
  // The command succeeds although one path is refused. Refusals are reported per item, and items
  // keep the order of the paths, so index 1 is the repeated clip and index 2 the text file.
  zj::Value report =
      ok("local_import_videos", base + R"(,"sourcePaths":[)" + js(clip.string()) + "," + js(clip.string()) + "," +
                                    js((fx.root() / "clips/notes.txt").string()) + "]}");
  EXPECT_EQ(report["imported"], 1);
  EXPECT_EQ(report["already_present"], 1);
  EXPECT_EQ(report["failed"], 1);
  // The repeat must point to the video already there, not to a second row.
  EXPECT_EQ(report["items"][1]["video"]["id"], report["items"][0]["video"]["id"]);
  // rfind with start position 0 can match only at the front, so a result of 0 means "begins with".
  // The rest of the message stays free to change.
  EXPECT_EQ(report["items"][2]["error"].get<std::string>().rfind(".txt is not a video container Zorvela reads", 0), 0u);
  std::string vid = report["items"][0]["video"]["id"];

  // Same name up to case, other bytes: refused.
  stdfs::path other = make_video("elsewhere/TRIAL1.avi", 5, 90);
  // The clash is on the last part of the path, so lying in another folder does not avoid it. The
  // message quotes the name as offered, not the stored "Trial1.avi".
  report = ok("local_import_videos", base + R"(,"sourcePaths":[)" + js(other.string()) + "]}");
  EXPECT_EQ(report["items"][0]["error"], "a different video named 'TRIAL1.avi' is already present in this group");
  // With nothing to import, an unknown project is not an error; the report is just zeros and an
  // empty list.
  EXPECT_EQ(ok("local_import_videos", R"({"projectId":"nope","groupId":"g","sourcePaths":[]})"),
            zj::loads(R"({"imported":0,"already_present":0,"failed":0,"items":[]})"));

  std::string video = base + R"(,"videoId":)" + js(vid);
  EXPECT_EQ(ok("local_set_video_review", video + R"(,"reviewStatus":"approved","reviewNotes":null})"), zj::Value());
  EXPECT_EQ(ok("local_set_video_tracking_settings", video + R"(,"expectedAnimalCount":3})"), zj::Value());
  // A number sent as a string is refused rather than converted, and the error names the payload
  // key.
  EXPECT_NE(fails("local_set_video_tracking_settings", video + R"(,"expectedAnimalCount":"3"})")
                .find("`expectedAnimalCount`"),
            std::string::npos);

  // Two tracks are planted by hand, one under the plain video id and one under the id with a zone
  // suffix. Both belong to the video, so the removal preview must count 2.
  stdfs::create_directories(tracks(pid));
  zt::write_text(tracks(pid) / (vid + ".track"), "1\n");
  zt::write_text(tracks(pid) / (vid + "__zone__2.track"), "1\n");
  zj::Value preview = ok("local_preview_video_removal", video + "}");
  EXPECT_EQ(preview, zj::Value({{"video_id", vid}, {"filename", "Trial1.avi"}, {"track_count", 2}}));
  // Deletion answers with the same object as the preview, so the counts shown beforehand are the
  // counts removed. Afterwards the id is unknown, which the second preview call shows.
  EXPECT_EQ(ok("local_delete_video", video + "}"), preview);
  EXPECT_FALSE(stdfs::exists(tracks(pid) / (vid + ".track")));
  EXPECT_EQ(fails("local_preview_video_removal", video + "}"), "video not found in this group");
}

// The review and the animal count live in the video's record file: a blank
// status clears, any other is kept as sent, a missing file is made from the
// row, and the count is held to 1..100 with its subject mode.
TEST_F(TrackingJobCommands, VideoReviewAndAnimalCountInTheRecordFile) {
  auto [pid, gid] = project_and_group();
  stdfs::path clip = make_video("Review.avi", 3);
  std::string base = R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid);
  zj::Value report = ok("local_import_videos", base + R"(,"sourcePaths":[)" + js(clip.string()) + "]}");
  const std::string vid = report["items"][0]["video"]["id"];
  const std::string video = base + R"(,"videoId":)" + js(vid);
  // The record's place is built from the project folder that the project list reports; this test
  // has made one project, so it is the first entry.
  const stdfs::path folder = ok("local_list_projects")[0]["path"].get<std::string>();
  const stdfs::path record = folder / "groups" / gid / "videos" / (vid + ".json");
  // Reads the file afresh at each use, so every check sees the latest write and not a cached copy.
  auto meta = [&] { return zj::loads(zt::read_text(record)); };

  // With the record gone, the next review has to rebuild it from the database row: id, file name
  // and an empty zone list must come back along with the review itself.
  stdfs::remove(record);
  ok("local_set_video_review", video + R"(,"reviewStatus":"  approved ","reviewNotes":"n1"})");
  EXPECT_EQ(meta()["id"], vid);
  EXPECT_EQ(meta()["filename"], "Review.avi");
  EXPECT_EQ(meta()["zones"], zj::Value::array());
  EXPECT_EQ(meta()["review_status"], "  approved ");
  // No reviewNotes key is sent here, and the earlier note must survive.
  ok("local_set_video_review", video + R"(,"reviewStatus":"rejected"})");
  EXPECT_EQ(meta()["review_notes"], "n1");
  // U+3000 is the ideographic space, so this status is blank by Unicode's rules though not by
  // ASCII's. Null notes behave like absent ones: "n1" stays.
  ok("local_set_video_review", video + R"(,"reviewStatus":"\u3000 ","reviewNotes":null})");
  // Cleared may mean that the key is gone or that it holds null; both pass.
  EXPECT_FALSE(meta().contains("review_status") && !meta()["review_status"].is_null());
  EXPECT_EQ(meta()["review_notes"], "n1");

  // The asked count is clamped first and the mode follows from the stored value: 0 and -4 become 1
  // and give single_animal, 1000 becomes 100 and gives school. An out-of-range count is adjusted,
  // not refused.
  const struct {
    long long asked, stored;
    const char* mode;
  } counts[] = {{0, 1, "single_animal"},
                {1, 1, "single_animal"},
                {3, 3, "school"},
                {1000, 100, "school"},
                {-4, 1, "single_animal"}};
  for (const auto& c : counts) {
    ok("local_set_video_tracking_settings", video + R"(,"expectedAnimalCount":)" + std::to_string(c.asked) + "}");
    EXPECT_EQ(meta()["expected_animal_count"], c.stored) << c.asked;
    EXPECT_EQ(meta()["tracking_subject_mode"], c.mode) << c.asked;
    // Writing the settings must leave the review fields of the same file alone.
    EXPECT_EQ(meta()["review_notes"], "n1");
  }

  // Taken before the refused calls and compared as text at the end, so even a harmless rewrite of
  // the record by a failed command would show.
  const std::string before = zt::read_text(record);
  const std::string elsewhere = R"({"projectId":"nope","groupId":)" + js(gid) + R"(,"videoId":)" + js(vid);
  EXPECT_EQ(fails("local_set_video_review", elsewhere + R"(,"reviewStatus":"x"})"), "project not found");
  EXPECT_EQ(fails("local_set_video_tracking_settings", elsewhere + R"(,"expectedAnimalCount":2})"),
            "project not found");
  // Here the project and group are real and just the video is unknown, so the failure comes from
  // the row lookup and carries its message.
  EXPECT_EQ(fails("local_set_video_review", base + R"(,"videoId":"other","reviewStatus":"x"})"),
            "Query returned no rows");
  EXPECT_EQ(zt::read_text(record), before);
}

TEST_F(TrackingJobCommands, TrackFilesReadAndPromote) {
  // The frame count is ten for each line, and a last line without a newline still counts:
  // "a\nb\nc" and "a\nb\nc\n" both have three lines and give 30. One fault in the UTF-8 makes the
  // whole file count as 0.
  struct Case {
    std::string text;
    std::uint64_t frames;
  } cases[] = {{"", 0},
               {"a\nb\nc", 30},
               {"a\nb\nc\n", 30},
               {"\xff\n", 0},
               // Read in pieces of 1 MiB: characters and faults at the seams.
               {std::string(1048575, 'a') + "\u00e9\n\u20ac", 20},
               {std::string(1048574, '\n') + "\U0001F41F", 10485750},
               {std::string(1048576, 'a') + "\xff", 0},
               {std::string(1048575, 'a') + "\xe2\x82", 0},
               {std::string(1048576, '\n'), 10485760}};
  // At the 1 MiB seam, 1048575 letters put the first byte of the two-byte character at the end of
  // one piece and its second byte in the next; the text is valid, and its two lines give 20. With
  // 1048574 newlines a four-byte character is split two and two, and its unfinished line makes
  // 1048575 lines, hence 10485750. A sequence cut off at the end of the file is a fault and gives
  // 0.
  for (const auto& c : cases) {
    zt::write_text(fx.root() / "t.track", c.text);
    EXPECT_EQ(zc::track_file_frames(fx.root() / "t.track"), c.frames) << c.text;
  }
  // A missing file counts as no frames instead of raising an error.
  EXPECT_EQ(zc::track_file_frames(fx.root() / "missing.track"), 0u);
  // The split is at the last "__tracker__", so a doubly suffixed id loses one suffix at a time.
  // With nothing before or nothing after the marker there is no base, and the result is empty.
  EXPECT_EQ(zc::tracking_variant_base("v__tracker__alt"), "v");
  EXPECT_EQ(zc::tracking_variant_base("v__tracker__a__tracker__b"), "v__tracker__a");
  EXPECT_FALSE(zc::tracking_variant_base("v__tracker__"));
  EXPECT_FALSE(zc::tracking_variant_base("__tracker__v"));

  const std::string p = "p1";
  stdfs::create_directories(tracks(p));
  zt::write_text(tracks(p) / "v.track", "r1\nr2\n");
  // An analysis file that does not parse must not hide the track: the data still comes back, with
  // a null manifest.
  zt::write_text(tracks(p) / "v.analysis.json", "{broken");
  std::string args = R"({"projectId":"p1","groupId":"g","videoId":"v"})";
  zj::Value data = ok("local_get_tracking_data", args);
  EXPECT_EQ(data["frames"], 20);
  EXPECT_TRUE(data["analysis_manifest"].is_null());
  EXPECT_EQ(data["file_path"], (tracks(p) / "v.track").string());
  // Pins the order of the keys as well as their names. This reply keeps a fixed order of its own,
  // unlike the batch view further down, which is alphabetical.
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"video_id", "project_id", "frames", "file_path", "analysis_manifest"}));
  // The project id becomes part of a path, so one that contains path steps is refused as an id,
  // before it can lead elsewhere.
  EXPECT_EQ(fails("local_get_tracking_data", R"({"projectId":"../p1","groupId":"g","videoId":"v"})"),
            "invalid project id: ../p1");

  EXPECT_EQ(ok("local_read_tracking_file", R"({"filePath":)" + js((tracks(p) / "v.track").string()) + "}"), "r1\nr2\n");
  // The text of this path begins with the tracks folder, but its two ".." steps climb back to the
  // runtime root. The check therefore has to judge the resolved path; comparing the leading text
  // would let it through.
  EXPECT_EQ(fails("local_read_tracking_file",
                  R"({"filePath":)" + js(tracks(p).string() + "/../../local/video_track_driver.py") + "}"),
            "Failed to read file: the path is outside the tracks folder");
  // A folder inside the permitted area is still not readable as a file. Just the start of the
  // message is compared.
  EXPECT_EQ(fails("local_read_tracking_file", R"({"filePath":)" + js(tracks(p).string()) + "}")
                .rfind("Failed to read file: ", 0),
            0u);

  // The variant has its own track and analysis files. Promotion answers with the base id and puts
  // both in place of the base's: "v" then reads "new" instead of its two old lines, and its broken
  // manifest gives way to a valid one.
  zt::write_text(tracks(p) / "v__tracker__alt.track", "new\n");
  zt::write_text(tracks(p) / "v__tracker__alt.analysis.json", R"({"lane":"alt"})");
  EXPECT_EQ(ok("local_promote_tracking_variant", R"({"projectId":"p1","groupId":"g","videoId":"v__tracker__alt"})"),
            "v");
  EXPECT_EQ(zt::read_text(tracks(p) / "v.track"), "new\n");
  EXPECT_EQ(ok("local_get_tracking_data", args)["analysis_manifest"], zj::Value({{"lane", "alt"}}));
  // The marker with nothing after it names no variant, so the id is returned unchanged and no file
  // is looked for.
  EXPECT_EQ(ok("local_promote_tracking_variant", R"({"projectId":"p1","groupId":"g","videoId":"v__tracker__"})"),
            "v__tracker__");
  // A well-formed variant id without a track file is an error, and it names the path that was
  // expected.
  EXPECT_EQ(fails("local_promote_tracking_variant", R"({"projectId":"p1","groupId":"g","videoId":"w__tracker__x"})"),
            "Tracking variant file not found: " + (tracks(p) / "w__tracker__x.track").string());
}

TEST_F(TrackingJobCommands, JobRunsAndIsListed) {
  auto [pid, gid] = project_and_group();
  stdfs::path clip = make_video("clip.avi", 12);
  zj::Value report = ok("local_import_videos", R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid) +
                                                   R"(,"sourcePaths":[)" + js(clip.string()) + "]}");
  zj::Value video = report["items"][0]["video"];
  std::string vid = video["id"];
  zj::Value task = zt::JobFixture::task(vid, pid, {{"video_path", video["path"]}, {"stub_steps", 4}});
  std::string args = R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid) + R"(,"videoId":)" + js(vid);
  EXPECT_NE(fails("local_start_video_tracking", args + "}").find("missing required key taskData"), std::string::npos);
  // The task is JSON inside a string, hence the escaped quotes. It parses, but the scenario "x" is
  // not accepted, so the job is refused before it starts.
  EXPECT_EQ(fails("local_start_video_tracking", args + R"(,"taskData":"{\"experiment_scenario_id\":\"x\"}"})"),
            "tracking_scenario_required");
  // The null answer means started, not finished; the outcome has to be read from the status file.
  EXPECT_EQ(ok("local_start_video_tracking", args + R"(,"taskData":)" + js(zj::dumps(task)) + "}"), zj::Value());

  // is_object() comes first because value() throws on the null that job_status gives before the
  // file exists.
  ASSERT_TRUE(zt::wait_until([&] {
    zj::Value s = job_status(vid);
    return s.is_object() && s.value("status", "") == "completed";
  }));
  EXPECT_EQ(job_status(vid)["total_frames"], 12);
  zj::Value jobs = ok("local_list_video_tracking_jobs", R"({"projectId":)" + js(pid) + "}");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["video_id"], vid);
  EXPECT_EQ(jobs[0]["status"], "completed");
  // A project id filters the list, while null lifts the filter, so the job shows in the second
  // call and not in the first.
  EXPECT_EQ(ok("local_list_video_tracking_jobs", R"({"projectId":"other"})"), zj::Value::array());
  EXPECT_EQ(ok("local_list_video_tracking_jobs", R"({"projectId":null})").size(), 1u);
}

TEST_F(TrackingJobCommands, BatchRunsTargetsInTurnAndRefusesASecondQueue) {
  // Builds a whole payload: the plan is an object turned into text and then quoted, since planJson
  // is a string. The job and video counts are taken from the list, so they agree with the targets,
  // and an empty list gives a consistent plan with zero jobs.
  auto plan = [](const std::string& project, const std::vector<std::string>& videos, const std::string& fp) {
    zj::Value targets = zj::Value::array();
    for (const auto& v : videos)
      targets.push_back({{"groupId", "g1"},
                         {"groupName", "G"},
                         {"sourceVideoId", v},
                         {"trackingVideoId", v},
                         {"filename", v + ".avi"},
                         {"arenaName", "A1"},
                         {"taskData", zt::JobFixture::task(v, project, {{"stub_steps", 3}})}});
    zj::Value p = {{"projectId", project},        {"scope", "project"},        {"groupCount", 1},
                   {"videoCount", videos.size()}, {"jobCount", videos.size()}, {"skippedTrackedCount", 0},
                   {"targets", targets},          {"fingerprint", fp}};
    return R"({"planJson":)" + js(zj::dumps(p)) + "}";
  };
  // The counts match here (0 jobs, 0 targets); the plan is refused because there is nothing to
  // run.
  EXPECT_EQ(fails("local_runtime_start_tracking_batch", plan("p1", {}, "fp")),
            "Tracking batch plan contains no executable jobs or has inconsistent counts");
  // Two JSON values in one string: the first alone would parse, so the text after it must be what
  // fails the plan.
  EXPECT_EQ(
      fails("local_runtime_start_tracking_batch", R"({"planJson":"{} {}"})").rfind("Invalid tracking batch plan: ", 0),
      0u);
  // A target missing two of its keys fails the plan on the first of them in field order.
  zj::Value faulty = zj::loads(zj::loads(plan("p1", {"va"}, "fp"))["planJson"].get<std::string>());
  faulty["targets"][0].erase("filename");
  faulty["targets"][0].erase("groupName");
  // "filename" was erased first, yet the message names groupName, so the order of erasing plays no
  // part. The column is left open because it depends on the length of the plan's text.
  EXPECT_EQ(fails("local_runtime_start_tracking_batch", R"({"planJson":)" + js(zj::dumps(faulty)) + "}")
                .rfind("Invalid tracking batch plan: missing field `groupName` at line 1 column ", 0),
            0u);

  // The batch is answered as soon as it is queued, before either job has run. The stored plan is
  // kept out of the view.
  zj::Value batch = ok("local_runtime_start_tracking_batch", plan("p1", {"va", "vb"}, "fp"));
  EXPECT_EQ(batch["status"], "queued");
  EXPECT_EQ(batch["totalJobs"], 2);
  EXPECT_FALSE(batch.contains("plan"));
  // The view is a value tree: its keys come alphabetically, the current job always among them.
  std::vector<std::string> keys;
  for (auto it = batch.begin(); it != batch.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << batch.dump();
  EXPECT_TRUE(batch.contains("currentJobIndex"));
  // Sending the same plan again while it is active returns the running batch instead of queueing a
  // second one. This call and the next must come before the wait below, since they rely on the
  // first batch still holding the queue.
  EXPECT_EQ(ok("local_runtime_start_tracking_batch", plan("p1", {"va", "vb"}, "fp"))["batchId"], batch["batchId"]);
  EXPECT_EQ(fails("local_runtime_start_tracking_batch", plan("p2", {"vc"}, "other")),
            "Another project tracking queue is already active");

  // The limit covers both jobs, because they run in turn. The poll goes through ok(), so a refused
  // snapshot is recorded as a failure at once.
  ASSERT_TRUE(zt::wait_until(
      [&] { return ok("local_runtime_snapshot", R"({"projectId":"p1"})")["batch"].value("status", "") == "completed"; },
      std::chrono::seconds(40)));
  zj::Value a = job_status("va"), b = job_status("vb");
  // Both must be objects before the timestamps are read; a null status would throw on the lookup
  // below.
  ASSERT_TRUE(a.is_object() && b.is_object());
  // One after the other: the second started only after the first had finished.
  EXPECT_LT(a["finished_ns"].get<std::int64_t>(), b["started_ns"].get<std::int64_t>());
  // The batch id is written into the job's own task file, which ties a job folder back to the
  // queue that started it.
  EXPECT_EQ(zj::loads(zt::read_text(zorvela::app::app_data_dir() / zorvela::job_folder::kTrackingJobsFolder / "vb" /
                                    zorvela::job_folder::kTaskFile))["runtime_batch_id"],
            batch["batchId"]);

  zj::Value snapshot = ok("local_runtime_snapshot", R"({"projectId":"p1","sinceRevision":0})");
  EXPECT_EQ(snapshot["schema"], "zorvela-runtime-snapshot-v1");
  EXPECT_EQ(snapshot["batch"]["completedJobs"], 2);
  // Asking for changes since the revision just received must give none. dump() puts the number
  // into the payload as a bare JSON number, not as a string.
  EXPECT_EQ(
      ok("local_runtime_snapshot", R"({"sinceRevision":)" + snapshot["revision"].dump() + "}")["changesSinceRevision"],
      zj::Value::array());
  EXPECT_NE(fails("local_runtime_snapshot", R"({"sinceRevision":-1})").find("`sinceRevision`"), std::string::npos);
  // The queue is free again for another project.
  EXPECT_EQ(ok("local_runtime_start_tracking_batch", plan("p2", {"vc"}, "other"))["status"], "queued");
  // Waits for the last batch as well, so that its job is not still writing into the scratch
  // folders when the fixture is torn down.
  ASSERT_TRUE(zt::wait_until(
      [&] { return ok("local_runtime_snapshot", R"({"projectId":"p2"})")["batch"].value("status", "") == "completed"; },
      std::chrono::seconds(40)));
}

}  // namespace

namespace {

TEST_F(TrackingJobCommands, ComputeModeProbesAndRuntimeStatus) {
  stdfs::path settings = zorvela::app::app_data_dir() / "tracking-compute.json";
  // The mode is trimmed and lowercased, and both "cpu-only" and "cpu_only" are stored as "cpu", so
  // the reply is the stored form and not the text sent.
  EXPECT_EQ(ok("local_set_tracking_compute_mode", R"({"mode":"  GPU "})"), "gpu");
  EXPECT_EQ(ok("local_set_tracking_compute_mode", R"({"mode":"Cpu-Only"})"), "cpu");
  // White space is Unicode's, not only ASCII's.
  EXPECT_EQ(ok("local_set_tracking_compute_mode", R"({"mode":"\u3000gpu\u00a0"})"), "gpu");
  EXPECT_EQ(ok("local_set_tracking_compute_mode", R"({"mode":"\u2003cpu_only\n"})"), "cpu");
  // The file is compared byte for byte: two-space indent, schemaVersion first, no newline at the
  // end.
  EXPECT_EQ(zt::read_text(settings), "{\n  \"schemaVersion\": 1,\n  \"mode\": \"cpu\"\n}");
  for (const char* bad : {"auto", "cuda", ""})
    EXPECT_EQ(fails("local_set_tracking_compute_mode", std::string(R"({"mode":")") + bad + "\"}"),
              "Tracking compute mode must be gpu or cpu");
  // The three refused modes must have left the stored choice as it was.
  EXPECT_EQ(ok("local_get_tracking_compute_mode"), "cpu");
  // The trim is Unicode's white space, when setting and when reading.
  EXPECT_EQ(ok("local_set_tracking_compute_mode", R"({"mode":"\u00a0GPU\u2003"})"), "gpu");
  zt::write_text(settings, "{\"schemaVersion\": 1, \"mode\": \"\u3000Gpu\u00a0\"}");
  EXPECT_EQ(ok("local_get_tracking_compute_mode"), "gpu");
  EXPECT_EQ(ok("local_set_tracking_compute_mode", R"({"mode":"cpu"})"), "cpu");

  // A stand-in probe module that reports what it was given.
  zt::write_text(fx.runtime_root() / "local" / "outside_tool_probe.py",
                 "import json, sys\n"
                 "a = sys.argv[1:]\n"
                 "if a[1] == 'missing':\n"
                 "    sys.stderr.write('  not installed\\n'); sys.exit(2)\n"
                 "if a[1] == 'wide':\n"
                 "    sys.stderr.write('\\u3000not installed\\u00a0\\n'); sys.exit(2)\n"
                 "if a[1] == 'silent':\n"
                 "    sys.exit(0)\n"
                 "print(json.dumps({'argv': a}))\n");
  // The arguments are flag and value in turn, so a[1] in the script is the tool id, which picks
  // its behaviour. Keys left out of the payload are still passed, as empty strings, so the module
  // sees the same five flags each time.
  EXPECT_EQ(ok("local_probe_pipeline_capability", R"({"toolId":"t","runtimeKind":"k","importPath":"/x"})")["argv"],
            zj::loads(R"(["--tool-id","t","--runtime-kind","k","--python-module","","--executable-path","",)"
                      R"("--import-path","/x"])"));
  // The same probe with the tool, kind and module filled in by the command itself.
  EXPECT_EQ(ok("local_probe_zebrazoom")["argv"],
            zj::loads(R"(["--tool-id","zebrazoom","--runtime-kind","python_module","--python-module","zebrazoom",)"
                      R"("--executable-path","","--import-path",""])"));
  // On a non-zero exit the error is the module's standard error, trimmed at both ends, with no
  // prefix added.
  EXPECT_EQ(fails("local_probe_pipeline_capability", R"({"toolId":"missing","runtimeKind":"k"})"), "not installed");
  // Trimmed of Unicode white space, as every error text taken from a module's standard error.
  EXPECT_EQ(fails("local_probe_pipeline_capability", R"({"toolId":"wide","runtimeKind":"k"})"), "not installed");
  // A zero exit with no output is a failure of another kind: there is no JSON to read, and the
  // prefix says so.
  EXPECT_EQ(fails("local_probe_pipeline_capability", R"({"toolId":"silent","runtimeKind":"k"})")
                .rfind("Failed to parse pipeline capability probe output: ", 0),
            0u);
  EXPECT_NE(fails("local_probe_pipeline_capability", R"({"runtimeKind":"k"})").find("missing required key toolId"),
            std::string::npos);

  EXPECT_EQ(ok("local_get_runtime_setup_status"), zj::loads(R"({"running":false,"progress":null})"));
  zj::Value media = ok("local_media_toolchain_status");
  // Whether ffmpeg is present depends on the machine, so just the key is checked and not its
  // value.
  EXPECT_TRUE(media.contains("ffmpeg_available"));
}

}  // namespace

namespace {

// The built probe module, copied with its libraries into the scratch runtime
// root (copies, not links: the module finds its runtime root from where its
// library lies), and a sidecar environment holding small fake tool packages.
TEST_F(TrackingJobCommands, PipelineProbesRunTheBuiltModule) {
  const stdfs::path built = ZORVELA_TEST_LOCAL_DIR, local = fx.runtime_root() / "local";
  stdfs::create_directories(local / "lib");
  for (const auto& e : stdfs::directory_iterator(built))
    if (e.path().filename().string().rfind("outside_tool_probe.cpython", 0) == 0)
      stdfs::copy_file(e.path(), local / e.path().filename(), stdfs::copy_options::overwrite_existing);
  for (const char* lib :
       {"libzorvela_outside_tool_probe.so", "libzorvela_common.so", "libzorvela_common_core.so", "libzorvela_base.so"})
    stdfs::copy_file(built / "lib" / lib, local / "lib" / lib, stdfs::copy_options::overwrite_existing);
  // Makes a virtual environment where the probe looks for the tool, and returns its site-packages
  // folder. The folder under lib carries the Python version in its name, so it is found by listing
  // instead of being spelled out. Pip is left out because packages are planted as files.
  auto sidecar = [&](const std::string& tool) {
    const stdfs::path env = fx.runtime_root() / ".external-tools" / tool;
    zorvela::proc::SpawnOptions venv;
    venv.argv = {zt::python_executable(), "-m", "venv", "--without-pip", env.string()};
    EXPECT_EQ(zorvela::proc::run(venv).exit_code, 0);
    stdfs::path site;
    for (const auto& e : stdfs::directory_iterator(env / "lib")) site = e.path() / "site-packages";
    return site;
  };
  // An empty __init__.py is enough for the import, and the dist-info METADATA supplies the
  // version. Both are needed: the module itself holds no version to report.
  auto package = [](const stdfs::path& site, const std::string& name, const std::string& version) {
    stdfs::create_directories(site / name);
    stdfs::create_directories(site / (name + "-" + version + ".dist-info"));
    zt::write_text(site / name / "__init__.py", "");
    zt::write_text(site / (name + "-" + version + ".dist-info") / "METADATA",
                   "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n");
  };
  // Not installed anywhere: the install hint.
  zj::Value zebrazoom = ok("local_probe_zebrazoom");
  EXPECT_EQ(zebrazoom["available"], false);
  EXPECT_EQ(zebrazoom["install_hint"],
            "Install fish pose runtime into the same environment that runs Zorvela local tools.");
  // A tool of the sidecar environment imports and reports its version.
  const stdfs::path sleap_site = sidecar("sleap");
  package(sleap_site, "sleap", "1.3.3");
  zj::Value sleap = ok("local_probe_pipeline_capability",
                       R"({"toolId":"sleap","runtimeKind":"python_module","pythonModule":"sleap"})");
  EXPECT_EQ(sleap["available"], true);
  EXPECT_EQ(sleap["version"], "1.3.3");
  // The module and interpreter paths must lie in the tool's own environment, which shows that the
  // probe did not answer from the Python running the tests.
  EXPECT_EQ(sleap["module_spec"], (sleap_site / "sleap" / "__init__.py").string());
  EXPECT_EQ(sleap["python_executable"], (fx.runtime_root() / ".external-tools" / "sleap" / "bin" / "python").string());
  // ZebraZoom in its sidecar, without one of its dependency modules.
  const stdfs::path zz_site = sidecar("zebrazoom");
  package(zz_site, "zebrazoom", "1.40");
  package(zz_site, "cv2", "4.6.0");
  zebrazoom = ok("local_probe_zebrazoom");
  EXPECT_EQ(zebrazoom["package_available"], true);
  EXPECT_EQ(zebrazoom["available"], false);
  EXPECT_EQ(zebrazoom["install_hint"],
            "Repair runtime dependencies for fish pose runtime in " +
                (fx.runtime_root() / ".external-tools" / "zebrazoom" / "bin" / "python").string() + ": h5py.");

  // The output check, beside it, loads the import bridges it reads through,
  // and they load their own neighbours: the built modules go in beside it.
  for (const auto& e : stdfs::directory_iterator(built)) {
    const std::string name = e.path().filename().string();
    // Names already there are skipped, which keeps the probe module a real copy, and creating a
    // link over an existing file would throw. The others may be links.
    if (name.find(".cpython") != std::string::npos && !stdfs::exists(local / name))
      stdfs::create_symlink(e.path(), local / name);
  }
  for (const auto& e : stdfs::directory_iterator(built / "lib"))
    if (!stdfs::exists(local / "lib" / e.path().filename()))
      stdfs::create_symlink(e.path(), local / "lib" / e.path().filename());
  zt::write_text(fx.root() / "labels.csv", "label,count\nwalk,3\nrest,1\n");
  // The counts in the file add up to 3 + 1 = 4 frames, and "walk" has the larger share; the
  // summary repeats both.
  zj::Value valid = ok("local_validate_pipeline_output",
                       R"({"toolId":"mars","importPath":)" + js((fx.root() / "labels.csv").string()) + "}");
  EXPECT_EQ(valid["valid"], true);
  EXPECT_EQ(valid["detail"]["summary"], "mars classification output is valid: 4 frames, dominant label walk.");
  // A path that does not exist is a finding, returned as valid: false in a successful reply.
  // Leaving out importPath altogether, as below, makes the command itself fail.
  zj::Value invalid = ok("local_validate_pipeline_output", R"({"toolId":"mars","importPath":"/no/such/file"})");
  EXPECT_EQ(invalid["valid"], false);
  EXPECT_EQ(invalid["error"], "Import path does not point to an existing file or directory.");
  EXPECT_NE(fails("local_validate_pipeline_output", R"({"toolId":"mars"})").find("importPath"), std::string::npos);
}

}  // namespace

namespace {

// An installation of the built job script and tracker as the desktop lays it
// out: <root>/v2/local for the runtime's own modules, <root>/fish for the
// tracker with its model folders "detectors" and "fishmodels" beside it.
stdfs::path install_built_runtime(const stdfs::path& root) {
  const stdfs::path built = ZORVELA_TEST_LOCAL_DIR;
  const stdfs::path local = root / "v2" / "local", fish = root / "fish";
  stdfs::create_directories(local);
  stdfs::create_directories(fish);
  for (const auto& e : stdfs::directory_iterator(built)) {
    const std::string name = e.path().filename().string();
    // Every compiled module: the job script binds its neighbours at load.
    if (name.find(".cpython") == std::string::npos || !name.ends_with(".so")) continue;
    // The dot in the prefix ends the module name, so a module whose name merely begins the same
    // way would still go to local.
    if (name.rfind("sidepair_tracker.", 0) == 0) stdfs::create_symlink(e.path(), fish / name);
    else stdfs::create_symlink(e.path(), local / name);
  }
  stdfs::create_directory_symlink(built / "lib", local / "lib");
  stdfs::create_directory_symlink(built / "lib", fish / "lib");
  // A model folder that the build lacks is passed over here; the caller checks for the classifier
  // before it relies on one.
  for (const char* models : {"detectors", "fishmodels"})
    if (stdfs::is_directory(built / models)) stdfs::create_directory_symlink(built / models, fish / models);
  // The runtime root is v2 and not the folder passed in; the tracker's folder is its sibling.
  return root / "v2";
}

// The real job script starts the real tracker on a generated clip, with the
// product's model files that the build lays into the runtime; the job runs
// to its end and the job list reports it completed.
TEST_F(TrackingJobCommands, RealJobScriptRunsTheTrackerToItsEnd) {
  std::string classifier;
  std::error_code ec;
  // The error code keeps a missing folder from throwing: the loop is then empty and the assertion
  // below reports it in words. If there are several classifiers, the last one listed is used.
  for (const auto& e : stdfs::directory_iterator(stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "fishmodels", ec))
    if (e.path().extension() == ".keras") classifier = e.path().filename().string();
  ASSERT_FALSE(classifier.empty()) << "the build lays the product's pose classifier into the runtime";
  auto [pid, gid] = project_and_group();
  stdfs::path clip = make_video("real.avi", 20);
  zj::Value video =
      ok("local_import_videos", R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid) + R"(,"sourcePaths":[)" +
                                    js(clip.string()) + "]}")["items"][0]["video"];
  std::string vid = video["id"];
  // Must be set before the job is started. From here the tracks lie under the new installation, so
  // the test finds the track through the reply's file_path and not through tracks().
  setenv("ZORVELA_RUNTIME_ROOT", install_built_runtime(fx.root() / "install").c_str(), 1);
  // The side-view scenario runs the default lane: the two-sided tracker.
  zj::Value task = zt::JobFixture::task(vid, pid,
                                        {{"video_path", video["path"]},
                                         {"experiment_scenario_id", "adult_tank_side"},
                                         {"detector_profile_id", "zorvela-zezivo-duridaze-rozi-v2-adult-side"},
                                         {"ramka", "4:4:40:56"},
                                         {"keras1", classifier}});
  ok("local_start_video_tracking", R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid) + R"(,"videoId":)" +
                                       js(vid) + R"(,"taskData":)" + js(zj::dumps(task)) + "}");
  // Waits until the job is inactive and its process is no longer registered, whatever the status.
  // A failed job therefore ends the wait too, and the checks below can show its log.
  ASSERT_TRUE(zt::wait_until(
      [&] {
        zj::Value jobs = ok("local_list_video_tracking_jobs", R"({"projectId":)" + js(pid) + "}");
        return jobs.size() == 1 && !jobs[0]["active"].get<bool>() && !jobs[0]["process_registered"].get<bool>();
      },
      std::chrono::seconds(60)));
  zj::Value job = ok("local_list_video_tracking_jobs", R"({"projectId":)" + js(pid) + "}")[0];
  std::string log = zt::read_text(zorvela::app::app_data_dir() / zorvela::job_folder::kTrackingJobsFolder / vid /
                                  zorvela::job_folder::kStdoutLog);
  EXPECT_EQ(job["status"], "completed") << job.dump() << log;
  EXPECT_NE(log.find("[WRAPPER] Starting tracker: protected native module"), std::string::npos) << log;
  EXPECT_NE(log.find("[TRACKER] [TASK] Reading task file: "), std::string::npos) << log;
  // The job's end alone is not enough; the log must also be free of start-up errors, and the line
  // checked next shows that a track was published.
  EXPECT_EQ(log.find("[INIT ERROR]"), std::string::npos) << log;
  EXPECT_NE(log.find("[VIDEO TRACKER] Track published: "), std::string::npos) << log;

  // The status command follows the job to its end and the published track reads back.
  const std::string key = R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid) + R"(,"videoId":)" + js(vid) + "}";
  EXPECT_EQ(ok("local_get_video_tracking_status", key)["status"], "completed");
  zj::Value data = ok("local_get_tracking_data", key);
  EXPECT_GT(data["frames"].get<std::int64_t>(), 0) << data.dump();
  std::string track =
      ok("local_read_tracking_file", R"({"filePath":)" + js(data["file_path"].get<std::string>()) + "}");
  EXPECT_NE(track.find("'num': 1"), std::string::npos) << track.substr(0, 400);
}

}  // namespace

namespace {

// A runtime root as a user has it: laid out by the install script into a
// fresh data folder, not the build's own runtime.
stdfs::path install_like_a_user(const stdfs::path& data) {
  const stdfs::path root = data / "Zorvela" / "Dariza" / "runtime";
  zorvela::proc::SpawnOptions o;
  o.argv = {"bash", std::string(ZORVELA_TEST_SOURCE_DIR) + "/scripts/install-runtime", ZORVELA_TEST_RUNTIME_ROOT,
            root.string()};
  auto r = zorvela::proc::run(o, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The links in the path are resolved because the test later compares reported paths with this
  // root by their leading text. canonical() throws if the script made no folder.
  return stdfs::canonical(root);
}

}  // namespace

// The tank and plate lanes' jobs, started as the window starts them, from an
// installed root with no stored settings and no interpreter named: both run
// to their end and publish their tracks under that root, and nothing there
// leads back into the build the root came from.
TEST_F(TrackingJobCommands, InstalledRuntimeRunsTheTankAndPlateLanes) {
  const stdfs::path root = install_like_a_user(fx.root() / "user-data");
  setenv("ZORVELA_RUNTIME_ROOT", root.c_str(), 1);
  // A value inherited from the shell that runs the tests would hide a failure to find the
  // interpreter from the installed root.
  unsetenv("ZORVELA_PYTHON");
  ASSERT_FALSE(stdfs::exists(zorvela::app::app_data_dir() / "tracking-compute.json"));
  // Nothing in the installed root leads back into the build.
  const std::string built = stdfs::canonical(ZORVELA_TEST_RUNTIME_ROOT).parent_path().string() + "/";
  std::error_code ec;
  // The tracker's folder lies beside the root, so it is walked separately. The iterator does not
  // descend into linked folders; a link is judged by its final target, since canonical() follows
  // the whole chain and throws if it leads nowhere.
  for (const auto& folder : {root, root.parent_path() / "fish"})
    for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_symlink()) {
        EXPECT_NE(stdfs::canonical(it->path()).string().rfind(built, 0), 0u) << it->path() << " leads into the build";
      }
    }

  auto [pid, gid] = project_and_group();
  const stdfs::path clips = fx.root() / "clips";
  // Makes one tank clip and two plates of 2 by 3 wells. The plates have different seeds, so they
  // are different videos and not repeats at import. check=True turns a failed generator into a
  // non-zero exit, which the assertion below catches with its error text.
  auto made = zt::run_python(R"PY(
import subprocess, sys
subprocess.run([sys.executable, sys.argv[1], sys.argv[3], "--fish", "1", "--frames", "30", "--fps", "15",
                "--width", "320", "--height", "240", "--name", "tank"], check=True, stdout=subprocess.DEVNULL)
subprocess.run([sys.executable, sys.argv[2], sys.argv[3] + "/plate.avi", "--rows", "2", "--cols", "3",
                "--frames", "12", "--fps", "10", "--seed", "5"], check=True)
subprocess.run([sys.executable, sys.argv[2], sys.argv[3] + "/plate57.avi", "--rows", "2", "--cols", "3",
                "--frames", "12", "--fps", "10", "--seed", "6"], check=True)
)PY",
                             {std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/school_scene.py",
                              std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py", clips.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The generator's truth file lies beside its clip; its well areas serve as the arenas of the
  // task, so each plate has to use its own file.
  const zj::Value arenas = zj::loads(zt::read_text(clips / "plate.truth.json"))["arenas"];
  const zj::Value arenas57 = zj::loads(zt::read_text(clips / "plate57.truth.json"))["arenas"];

  // Holds a clip's name and the part of the task that sets its lane; the ids are added in the
  // loop, since they are known only after import.
  struct Lane {
    std::string clip;
    zj::Value extra;
  } lanes[] = {
      {"tank.mp4",
       {{"experiment_scenario_id", "adult_tank_side"},
        {"detector_profile_id", "zorvela-zezivo-duridaze-rozi-v2-adult-side"},
        {"ramka", "0:0:100:100"},
        {"keras1", "zorvela_fish_LR_74000.keras"},
        {"expected_animal_count", 1},
        {"tracking_subject_mode", "single_animal"}}},
      {"plate.avi",
       {{"experiment_scenario_id", "fry_plate_top"},
        {"detector_profile_id", "zorvela-fry-plate-pose-v17"},
        {"ramka", "0:0:100:100"},
        {"tracking_arenas_json", zj::dumps(arenas)},
        {"keras1", "zorvela_fish_LR_74000.keras"},
        {"expected_animal_count", 1},
        {"tracking_subject_mode", "single_animal"}}},
      // The plate scenario's default lane, with its trained network.
      {"plate57.avi",
       {{"experiment_scenario_id", "fry_plate_top"},
        {"detector_profile_id", "zorvela-fry-plate-pose-v57"},
        {"ramka", "0:0:100:100"},
        {"tracking_arenas_json", zj::dumps(arenas57)},
        {"keras1", "zorvela_fish_LR_74000.keras"},
        {"expected_animal_count", 1},
        {"tracking_subject_mode", "single_animal"}}},
  };
  for (const auto& lane : lanes) {
    SCOPED_TRACE(lane.clip);
    zj::Value video =
        ok("local_import_videos", R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid) + R"(,"sourcePaths":[)" +
                                      js((clips / lane.clip).string()) + "]}")["items"][0]["video"];
    const std::string vid = video["id"];
    zj::Value task = lane.extra;
    // update() adds the ids and the stored video path to the lane's settings, and would replace
    // keys of the same name.
    task.update(
        zj::Value{{"video_ident", vid}, {"project_ident", pid}, {"group_ident", gid}, {"video_path", video["path"]}});
    const std::string key = R"({"projectId":)" + js(pid) + R"(,"groupId":)" + js(gid) + R"(,"videoId":)" + js(vid);
    ok("local_start_video_tracking", key + R"(,"taskData":)" + js(zj::dumps(task)) + "}");
    // Error and failed end the wait too, so a broken job shows its status and logs at once instead
    // of using up the two minutes.
    ASSERT_TRUE(zt::wait_until(
        [&] {
          const std::string s = ok("local_get_video_tracking_status", key + "}").value("status", "");
          return s == "completed" || s == "error" || s == "failed";
        },
        std::chrono::seconds(120)));
    const stdfs::path job = zorvela::app::app_data_dir() / zorvela::job_folder::kTrackingJobsFolder / vid;
    zj::Value status = job_status(vid);
    EXPECT_EQ(status["status"], "completed") << status.dump() << zt::read_text(job / zorvela::job_folder::kStdoutLog)
                                             << zt::read_text(job / zorvela::job_folder::kStderrLog);
    // With no stored setting, the task file must carry the default for this machine. The expected
    // value is worked out from the same CUDA check, so the test holds with or without such a
    // device.
    EXPECT_EQ(zj::loads(zt::read_text(job / zorvela::job_folder::kTaskFile))["tracking_compute_mode"],
              zorvela::feeds::default_tracking_compute_mode(zorvela::feeds::cuda_device_usable()));
    if (lane.clip.rfind("plate", 0) == 0) {
      // One track a well, under the installed root.
      ASSERT_TRUE(status["fry_plate_runtime"].is_object()) << status.dump();
      // Two rows of three wells give 6. The track files are named by the ids in the status, not by
      // the video id, so they are looked up one by one.
      EXPECT_EQ(status["fry_plate_runtime"]["well_count"], 6);
      ASSERT_EQ(status["fry_plate_runtime"]["track_ids"].size(), 6u);
      for (const auto& id : status["fry_plate_runtime"]["track_ids"])
        EXPECT_TRUE(stdfs::exists(root / "tracks" / pid / (id.get<std::string>() + ".track"))) << id;
    } else {
      zj::Value data = ok("local_get_tracking_data", key + "}");
      EXPECT_GT(data.value("frames", std::int64_t{0}), 0) << data.dump();
      // The track must be the one published under the installed root; a path elsewhere, such as
      // the fixture's own runtime, fails here.
      EXPECT_EQ(data.value("file_path", std::string()).rfind((root / "tracks").string(), 0), 0u) << data.dump();
    }
  }
}
