/*
 * Tests the runner against a scripted interpreter, so that success, failure, cancellation and
 * termination can each be brought about at will. RunScratch builds a complete data root with one
 * running job, and the task's "fake" member picks how the interpreter behaves. Tests may spoil the
 * scratch between its construction and run(), which drives the job synchronously. Cancelling tests
 * need a second thread for that reason, and the termination test starts this same binary again as
 * a worker to be killed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/digest.h"
#include "base/process.h"
#include "testing/support.h"
#include "worker/error.h"
#include "worker/job_processes.h"
#include "worker/runner.h"
#include "worker/store.h"
#include "worker/task_sync.h"

namespace w = zorvela::worker;
namespace fs = std::filesystem;
namespace json = zorvela::json;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

// A data root with one job whose source lies in the sources tree as segments.
struct RunScratch {
  fs::path root;
  std::shared_ptr<w::JobStore> store = std::make_shared<w::JobStore>();
  std::shared_ptr<w::WorkerContext> context = std::make_shared<w::WorkerContext>();
  w::LocalJob job;
  // Paths in segment order, so a test can damage or replace one chosen segment after setup.
  std::vector<std::string> segment_paths;

  // The default of 3000000 bytes gives three segments: two of 1048576 bytes and a last one of
  // 902848. Tests that need just one segment pass 1000.
  explicit RunScratch(const fs::path& where, json::Value task = json::Value::object(), std::size_t bytes = 3000000) {
    w::Runtime::ensure();
    root = where;
    store->data_root = (root / "data").string();
    fs::create_directories(root / "data" / "jobs");
    fs::create_directories(root / "rt" / "local");
    // The script only has to exist; the behaviour comes from the interpreter set below.
    write_text(root / "rt" / "local" / "video_track_driver.py", "# the job script\n");
    context->runtime_root = (root / "rt").string();
    context->python = std::string(ZORVELA_TEST_CURRENT_SOURCE_DIR) + "/tests/fake_python.py";
    // Holds spaces and a # on purpose, so that the project ident built from it has to be
    // sanitized.
    context->instance_id = "Lab PC #1";
    context->compute_mode = w::ComputeMode::Auto;
    std::string source(bytes, '\0');
    // A fixed formula gives the same varied bytes on every run, so digests are repeatable and
    // swapped or lost pieces would show.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>((i * 2654435761u) >> 13);
    job.id = "3f2a0000-0000-4000-8000-000000000001";
    job.client_id = "client-1";
    job.status = "running";
    // A Windows path with an extra dot: only the part after the last dot, mkv, may reach the name
    // of the rebuilt source file.
    job.manifest.video.source_filename = "C:\\videos\\run.2024.mkv";
    job.manifest.video.source_video_id = "video-7";
    job.manifest.video.source_bytes = source.size();
    job.manifest.video.source_sha256 = zorvela::sha256_hex(source);
    // The manifest may spell digests in upper case. The source folder name and the runner's final
    // digest check both have to cope with that.
    for (auto& c : job.manifest.video.source_sha256) c = static_cast<char>(std::toupper(c));
    job.manifest.video.frame_count = 40;
    job.manifest.task = std::move(task);
    const std::size_t piece = 1 << 20;
    for (std::uint32_t i = 0; i * piece < source.size(); ++i) {
      const std::string bytes_i = source.substr(i * piece, piece);
      w::SegmentDescriptor s;
      s.index = i;
      s.byte_length = bytes_i.size();
      s.sha256 = zorvela::sha256_hex(bytes_i);
      job.manifest.segments.push_back(s);
      const std::string path = w::find_manifest_segment(store->data_root, job, i);
      w::store_verified_file_now(path, bytes_i, s.sha256);
      segment_paths.push_back(path);
    }
    // The store gets its own copy. Later changes through update_job reach that copy and not the
    // member job.
    store->state.jobs[job.id] = job;
  }

  w::TrackingRunPaths paths() const { return w::tracking_run_paths(store->data_root, job, *context); }

  // Without a reports vector the sink stays empty, which the runner must accept. The vector is
  // captured by pointer and has to outlive the run.
  w::TrackingOutcome run(std::vector<w::TrackingProgress>* reports = nullptr, w::RunOptions options = fast()) {
    w::ProgressSink sink;
    if (reports) sink = [reports](const w::TrackingProgress& p) { reports->push_back(p); };
    return w::run_task_sync(w::run_tracking_job(job, context, store, sink, options));
  }

  // Returns an empty string when the run succeeds, so a test can compare success and failure in
  // the same way. Only WorkerError is turned into text; another exception would fail the test.
  std::string run_error(w::RunOptions options = fast()) {
    try {
      run(nullptr, options);
    } catch (const w::WorkerError& e) {
      return w::full_text(e);
    }
    return "";
  }

  // A 40 ms poll keeps the tests short and lets cancels and status changes be noticed soon.
  static w::RunOptions fast() {
    w::RunOptions o;
    o.poll_interval = std::chrono::milliseconds(40);
    return o;
  }
};

json::Value fake(const char* mode) { return json::Value{{"fake", mode}}; }

// Waits instead of checking once, since a killed process can stay visible for a moment until it
// has been reaped.
bool gone(pid_t pid) {
  return zorvela::testing::wait_until([&] { return !zorvela::proc::alive(pid); }, std::chrono::seconds(60));
}

// Started as a child by the termination test: runs a sleeping job under the
// worker's signal handling until SIGTERM ends it.
const bool kTerminatedWorker = [] {
  // Runs during static initialization, before main. In an ordinary test run the variable is unset
  // and the initializer returns at once.
  const char* where = std::getenv("ZORVELA_TEST_TERMINATED_WORKER");
  if (!where) return false;
  w::install_termination_handler();
  RunScratch s(where, fake("sleeper"));
  try {
    s.run();
  } catch (...) {
  }
  // The handler kills the job before it ends this process, so the run can
  // return first: leave the exit to the handler rather than race it.
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Reached after about 60 seconds if no signal ended the process. Exit code 4 then differs from
  // the -SIGTERM the parent expects, so the parent test fails instead of hanging.
  std::_Exit(4);
}();

}  // namespace

// Pins the small pure functions at their limits, where a change would alter folder names, error
// texts or progress figures without any run failing.
TEST(TrackingRunner, NamesAndWords) {
  EXPECT_EQ(w::sanitize_ident_part("Lab PC #1"), "Lab_PC__1");
  EXPECT_EQ(w::sanitize_ident_part(std::string(200, 'x')).size(), 160u);
  // The two UTF-8 bytes of one accented letter give a single underscore, so replacement goes by
  // character and not by byte.
  EXPECT_EQ(w::sanitize_ident_part("\xc3\xa9-a"), "_-a");
  EXPECT_EQ(w::sanitize_ident_part(""), "");
  // The extension keeps its case and may have 1 to 12 plain characters. Twelve letters pass,
  // thirteen fall back to "video", and so do a leading dot, a trailing dot, a space or a non-ASCII
  // letter.
  const std::pair<const char*, const char*> extensions[] = {
      {"clip.MP4", "MP4"},
      {"C:\\videos\\run.2024.mkv", "mkv"},
      {"archive.tar.gz", "gz"},
      {".mp4", "video"},
      {"noextension", "video"},
      {"movie.", "video"},
      {"movie.mp 4", "video"},
      {"a.abcdefghijklm", "video"},
      {"a.abcdefghijkl", "abcdefghijkl"},
      {"a.m\xc3\xa9", "video"},
      {"dir/..", "video"},
  };
  for (const auto& [name, ext] : extensions) EXPECT_EQ(w::source_file_extension(name), ext) << name;
  EXPECT_EQ(w::required_free_bytes(0), 536870912u);
  // The need is 512 MiB plus twice the source: 536870912 + 2 * 1000 = 536872912.
  EXPECT_EQ(w::required_free_bytes(1000), 536872912u);
  // Twice 2^63 does not fit in 64 bits, so the result stays at the maximum instead of wrapping to
  // a small number.
  EXPECT_EQ(w::required_free_bytes(1ull << 63), ~0ull);
  EXPECT_EQ(w::exit_status_text(1), "exit code: 1");
  EXPECT_EQ(w::exit_code_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(w::exit_status_text(-9), "terminated by signal 9");

  // Unusable members do not fail the report: a negative frame count becomes 0, while an empty
  // status and a tracker_timing of an odd type pass through unchanged.
  auto p = w::progress_from_status(json::loads_strict(R"({"frames":-5,"tracker_timing":3,"status":""})"), 40);
  EXPECT_EQ(p.status, "");
  EXPECT_EQ(p.frames, 0u);
  EXPECT_EQ(p.total_frames, 40u);
  EXPECT_EQ(p.tracker_timing, 3);
  // A status document that is not an object gives the defaults, and the total stays unknown when
  // the manifest has none.
  auto d = w::progress_from_status(json::loads_strict("[1,2]"), std::nullopt);
  EXPECT_EQ(d.status, "running");
  EXPECT_FALSE(d.total_frames);
  EXPECT_EQ(w::progress_from_status(json::loads_strict(R"({"frames":12.5})"), 1).frames, 0u);
}

TEST(TrackingRunner, RunsTheScriptAndPublishesItsResults) {
  TempDir dir;
  // The task mixes harmless members, members the runner has to override and members it must not
  // pass on. The checks on the written task file below tell them apart.
  json::Value task = fake("ok");
  task["project_ident"] = "P1";
  task["video_ident"] = 42;
  task["video_path"] = "/client/own/path.mp4";
  task["fps"] = 25;
  task["external_compatibility_execution_authorized"] = true;
  task["external_tool_plan_json"] = "{}";
  task["external_tool_config_json"] = "{\"configPath\": \"/etc\"}";
  task["ffmpeg_path"] = "/bin/sh";
  task["frame_preprocessing_cache_root"] = "/etc/cron.d";
  RunScratch s(dir.path(), task);
  std::vector<w::TrackingProgress> reports;
  auto outcome = s.run(&reports);
  const auto paths = s.paths();
  EXPECT_EQ(paths.project_ident, "worker_Lab_PC__1_job_3f2a0000-0000-4000-8000-000000000001");
  EXPECT_EQ(fs::path(paths.source_file).filename(), "source.mkv");

  // The order of the artifacts is part of the expectation, not only their presence.
  ASSERT_EQ(outcome.artifacts.size(), 4u);
  const char* names[] = {"trajectory.track", "analysis.json", "analysis-manifest.json", "runtime-status.json"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = outcome.artifacts[i];
    EXPECT_EQ(a.name, names[i]);
    // Size and digest are compared with the published file itself, so the outcome must describe
    // the bytes that a client would fetch.
    const std::string bytes = read_text(w::artifact_path(s.store->data_root, s.job.id, a.name));
    EXPECT_EQ(a.byte_length, bytes.size());
    EXPECT_EQ(a.sha256, zorvela::sha256_hex(bytes));
  }
  EXPECT_EQ(outcome.artifacts[0].media_type, "application/x-zorvela-track");
  EXPECT_FALSE(fs::exists(paths.track_output_folder));
  EXPECT_EQ(outcome.processed_frames, 5u);
  EXPECT_EQ(outcome.detector_id, "det-1");
  EXPECT_EQ(outcome.runtime_device, "cpu");
  EXPECT_EQ(outcome.diagnostics["tracker_timing"]["fps"], 2.0);

  ASSERT_FALSE(reports.empty());
  // Two reports in a row must differ in frames or status; polling an unchanged status file may not
  // produce repeats.
  for (std::size_t i = 1; i < reports.size(); ++i)
    EXPECT_FALSE(reports[i].frames == reports[i - 1].frames && reports[i].status == reports[i - 1].status);
  // The total of 40 comes from the manifest's frame_count.
  EXPECT_EQ(reports.front().total_frames, 40u);

  const std::string task_text = read_text(paths.task_file);
  EXPECT_NE(task_text.back(), '\n');
  auto written = json::loads_strict(task_text);
  EXPECT_EQ(written["requested_project_ident"], "P1");
  // The client sent the number 42 here, and it is recorded as null, while the string "P1" above is
  // kept.
  EXPECT_TRUE(written["requested_video_ident"].is_null());
  // The client's own video_path is replaced by the source rebuilt from the segments; fps passes
  // through as sent.
  EXPECT_EQ(written["video_path"], paths.source_file);
  EXPECT_EQ(written["fps"], 25);
  EXPECT_EQ(written["video_ident"], "result");
  // The Auto mode of the worker becomes three separate members: gpu for the tracker, auto for the
  // detector and auto as the recorded policy.
  EXPECT_EQ(written["tracking_compute_mode"], "gpu");
  EXPECT_EQ(written["detector_device"], "auto");
  EXPECT_EQ(written["worker_compute_policy"], "auto");
  EXPECT_EQ(written["source_video_ident"], "video-7");
  EXPECT_EQ(written["analysis_manifest_path"], paths.analysis_manifest);
  for (const char* dropped : {"external_compatibility_execution_authorized", "external_tool_plan_json",
                              "external_tool_config_json", "ffmpeg_path", "frame_preprocessing_cache_root"})
    EXPECT_FALSE(written.contains(dropped)) << dropped;
  // Pins the text layout as well: members in alphabetical order, indented by two spaces, with no
  // newline at the end.
  EXPECT_LT(task_text.find("\"analysis_manifest_path\""), task_text.find("\"detector_device\""));
  EXPECT_NE(task_text.find("{\n  \""), std::string::npos);
}

TEST(TrackingRunner, FailuresOfTheScriptAndTheSource) {
  struct Case {
    const char* name;
    json::Value task;
    // Called after the segments are stored and before the run, so it damages an otherwise valid
    // job.
    std::function<void(RunScratch&)> spoil;
    std::string error;
    w::RunOptions options = RunScratch::fast();
  };
  auto none = [](RunScratch&) {};
  w::RunOptions full_disk = RunScratch::fast();
  // The need is 536870912 + 2 * 3000000 = 542870912 bytes, and this reports exactly one byte less.
  full_disk.free_space = [](const std::string&) { return std::optional<std::uint64_t>(536870911 + 6000000); };
  w::RunOptions unknown_space = RunScratch::fast();
  // An empty optional means that the free space could not be read. The run must go on, which its
  // case shows by failing later, in the script.
  unknown_space.free_space = [](const std::string&) { return std::optional<std::uint64_t>(); };
  std::vector<Case> cases = {
      {"exit 3 with an error member", fake("exit3"), none, "tracking runtime exited with exit code: 3; model missing"},
      {"exit 0 without completed", fake("no_completed"), none,
       "tracking runtime ended without a completed scientific track"},
      {"no track", fake("no_track"), none, "tracking runtime reported completion but did not publish trajectory.track"},
      {"one changed byte", fake("ok"),
       [](RunScratch& s) {
         std::string bytes = read_text(s.segment_paths[1]);
         // Flipping one bit keeps the length, so only the digest check can catch it.
         bytes[7] ^= 1;
         write_text(s.segment_paths[1], bytes);
       },
       "reconstructed video SHA-256 mismatch"},
      {"one byte short", fake("ok"),
       [](RunScratch& s) {
         std::string bytes = read_text(s.segment_paths.back());
         // Both length and digest are now wrong; the expected text shows that the length is
         // reported first.
         write_text(s.segment_paths.back(), bytes.substr(1));
       },
       "reconstructed video byte length mismatch"},
      {"missing segment", fake("ok"), [](RunScratch& s) { fs::remove(s.segment_paths[1]); },
       "missing segment 1: No such file or directory (os error 2)"},
      {"no interpreter", fake("ok"), [](RunScratch& s) { s.context->python = "/nonexistent/python"; },
       "failed to launch the Zorvela tracking runtime: "},
      {"disk too full", fake("ok"), none, "insufficient disk space: 542870911 bytes available, 542870912 required",
       full_disk},
      {"free space unknown", fake("no_completed"), none, "tracking runtime ended without a completed scientific track",
       unknown_space},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunScratch s(dir.path(), c.task);
    c.spoil(s);
    const std::string e = s.run_error(c.options);
    // Compares the beginning only, because the launch failure continues with text from the system.
    // An unexpected success gives an empty string and fails too.
    EXPECT_EQ(e.substr(0, c.error.size()), c.error) << e;
  }
  // Without a track the other candidates were copied all the same.
  TempDir dir;
  RunScratch s(dir.path(), fake("no_track"));
  s.run_error();
  EXPECT_TRUE(fs::exists(w::artifact_path(s.store->data_root, s.job.id, "analysis.json")));
  EXPECT_TRUE(fs::exists(w::artifact_path(s.store->data_root, s.job.id, "runtime-status.json")));
}

TEST(TrackingRunner, ArtifactSizeLimit) {
  // One byte above 512 MiB is refused and exactly 512 MiB is accepted, so the limit itself is
  // allowed.
  for (std::uint64_t size : {536870913ull, 536870912ull}) {
    SCOPED_TRACE(size);
    TempDir dir;
    json::Value task = fake("sparse");
    task["sparse_bytes"] = size;
    RunScratch s(dir.path(), task, 1000);
    const std::string e = s.run_error();
    if (size > w::kArtifactLimit) {
      EXPECT_EQ(e, "tracking result artifact trajectory.track exceeds the 512 MiB contract limit");
      // The oversized copy is made and left in the result folder.
      const fs::path copy = w::artifact_path(s.store->data_root, s.job.id, "trajectory.track");
      ASSERT_TRUE(fs::exists(copy));
      EXPECT_EQ(fs::file_size(copy), size);
    } else {
      EXPECT_EQ(e, "");
      EXPECT_EQ(fs::file_size(w::artifact_path(s.store->data_root, s.job.id, "trajectory.track")), size);
    }
  }
}

// A cancel that arrives while a piece of the source is being read: the piece
// is not written, so the partial source holds only what came before it.
TEST(TrackingRunner, CancelSeenWhileReadingAPieceKeepsItOutOfTheSource) {
  TempDir dir;
  RunScratch s(dir.path(), fake("ok"), 1000);
  const std::string segment = s.segment_paths.front();
  const std::string bytes = read_text(segment);
  fs::remove(segment);
  // Opening a FIFO blocks until its other end is opened too. This lets the test stop the run at a
  // known point, inside the read of its only segment.
  ASSERT_EQ(::mkfifo(segment.c_str(), 0600), 0);
  // The writer's open returns once the run has opened the segment, past its
  // check before the segment; the cancel lands before any byte can be read.
  std::thread feeder([&] {
    const int fd = ::open(segment.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The cancel is stored before the write, so the run is still waiting for data when its job
    // changes to cancelled.
    w::run_task_sync(w::update_job(s.store, s.job.id, w::cancel_if_active));
    // The bytes are still delivered in full, so the read ends normally and it is the cancel check,
    // not a read error, that stops the run.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  });
  EXPECT_EQ(s.run_error(), "tracking job was cancelled");
  feeder.join();
  EXPECT_EQ(fs::file_size(s.paths().source_file), 0u);
}

TEST(TrackingRunner, CancelEndsTheWholeJobTree) {
  TempDir dir;
  RunScratch s(dir.path(), fake("sleeper"));
  const fs::path pid_file = fs::path(s.paths().job_folder) / "grandchild.pid";
  std::thread canceller([&] {
    // Waiting for the grandchild's pid file makes sure the whole process tree exists before the
    // cancel; an earlier cancel would prove nothing about descendants.
    ASSERT_TRUE(zorvela::testing::wait_until([&] { return fs::exists(pid_file); }, std::chrono::minutes(3)));
    w::run_task_sync(w::update_job(s.store, s.job.id, w::cancel_if_active));
  });
  EXPECT_EQ(s.run_error(), "tracking job was cancelled");
  canceller.join();
  // Both the job process and the process it started must be gone, so killing the direct child
  // alone would not pass.
  EXPECT_TRUE(gone(std::stoi(read_text(pid_file))));
  EXPECT_TRUE(gone(std::stoi(read_text(fs::path(s.paths().job_folder) / "job.pid"))));
}

TEST(TrackingRunner, TerminatedWorkerLeavesNoJobProcess) {
  TempDir dir;
  zorvela::proc::SpawnOptions o;
  // Should the static initializer ever return in the child, this flag makes it list the tests
  // instead of running them all again.
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_list_tests"};
  o.env["ZORVELA_TEST_TERMINATED_WORKER"] = dir.str();
  o.stdout_mode = zorvela::proc::Stream::Null;
  o.stderr_mode = zorvela::proc::Stream::Null;
  auto worker = zorvela::proc::spawn(o);
  // Must match the folder that RunScratch uses in the child: the same data root and the same fixed
  // job id.
  const fs::path job_folder = dir / "data" / "jobs" / "3f2a0000-0000-4000-8000-000000000001";
  // A loaded machine can take long to start the worker and its job; a worker
  // that dies first ends the wait at once.
  zorvela::testing::wait_until(
      [&] { return fs::exists(job_folder / "grandchild.pid") || !zorvela::proc::alive(worker.pid()); },
      std::chrono::minutes(3));
  ASSERT_TRUE(fs::exists(job_folder / "grandchild.pid"));
  ::kill(worker.pid(), SIGTERM);
  // A negative value means death by that signal, so the handler must let SIGTERM end the worker
  // and not turn it into an ordinary exit.
  EXPECT_EQ(worker.wait(), -SIGTERM);
  EXPECT_TRUE(gone(std::stoi(read_text(job_folder / "grandchild.pid"))));
  EXPECT_TRUE(gone(std::stoi(read_text(job_folder / "job.pid"))));
}
