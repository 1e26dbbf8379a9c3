#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "app/paths.h"
#include "base/job_folder.h"
#include "base/process.h"
#include "base/record_codec.h"
#include "capture_feeds/streams.h"
#include "capture_feeds/tracking_settings.h"
#include "dependency_manager/media_toolchain.h"
#include "job_fixture.h"
#include "local_store/groups.h"
#include "local_store/projects.h"
#include "local_store/stream_store.h"
#include "local_store/videos.h"

namespace feeds = zorvela::feeds;
namespace store = zorvela::store;
namespace json = zorvela::json;
namespace fsys = std::filesystem;
using zorvela::testing::put;
using zorvela::testing::read_text;
using zorvela::testing::wait_until;

namespace {

// Nothing stored: the GPU, and with it the "auto" device, only where a CUDA
// session can be made.
std::string default_detector_device() {
  // Computed the way the product code does it, so the expected device holds on machines with and
  // without CUDA.
  return feeds::detector_device_for_mode(feeds::default_tracking_compute_mode(feeds::cuda_device_usable()));
}

// A file that does not exist yet gives an empty list, so the result can be polled while the feed
// is still writing its first line.
std::vector<std::string> lines_of(const fsys::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A runtime whose capture_feed.py is the stand-in feed, a project store with
// one project of two groups, and a manager over the application-data folder.
struct Streams : ::testing::Test {
  // Declared first and therefore destroyed last: the manager is gone before the fixture clears the
  // environment variables.
  zorvela::testing::JobFixture fx;
  std::unique_ptr<feeds::CaptureFeedManager> manager;
  feeds::StreamStore streams_store;
  std::string project, group, other_project_group;

  void SetUp() override {
    fsys::copy_file(
        fsys::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console/src/capture_feeds/tests/stand_in/capture_feed.py",
        fx.runtime_root() / "local" / "capture_feed.py");
    // The manager's folder comes from the application's own lookup and not from fx.app_data(), so
    // the tests build stream paths from manager->app_data().
    manager = std::make_unique<feeds::CaptureFeedManager>(zorvela::app::app_data_dir());
    auto s = store::open_local_store(store::LocalStore{});
    project = store::create_project_folder(s, "Cameras", std::string("adult_tank_top")).id;
    group = store::create_group(s, project, "Tank A", "#123456").id;
    auto other = store::create_project_folder(s, "Other", std::string("adult_tank_top")).id;
    // This group exists, but under another project, which lets a test tell "wrong project" from
    // "no such group".
    other_project_group = store::create_group(s, other, "Elsewhere", "#654321").id;
    streams_store = store::stream_store();
  }
  // Ends the feeds that a test left running, even after a failed assertion. The wait after the
  // kill reaps the child so that it does not stay behind as a zombie. The variables cleared here
  // are set by single tests, so the job fixture does not know about them.
  void TearDown() override {
    auto guard = manager->processes_lock.lock();
    for (auto& [id, child] : manager->processes) {
      zorvela::proc::terminate_tree(child.pid());
      child.wait();
    }
    ::unsetenv("FEED_STANDIN_RECORDING");
    ::unsetenv("FEED_STANDIN_MANIFEST");
  }

  feeds::StreamRequest request(int camera, std::string name = "Top view") {
    feeds::StreamRequest r;
    r.project_id = project;
    r.group_id = group;
    r.camera_index = camera;
    r.name = std::move(name);
    return r;
  }
  // The expectation only records a failure and carries on; std::get then throws, which ends the
  // test before an invalid id can be used.
  std::string create(const feeds::StreamRequest& r) {
    auto id = feeds::create_stream(*manager, streams_store, r);
    EXPECT_TRUE(std::holds_alternative<std::string>(id));
    return std::get<std::string>(id);
  }
  // Returns a copy made under the lock, so the caller can inspect it while other threads change
  // the map. An unknown id throws from at().
  json::Value record(const std::string& id) {
    auto guard = manager->streams_lock.lock();
    return manager->streams.at(id);
  }
  fsys::path folder(const std::string& id) { return manager->app_data() / "streams" / id; }
  // An empty string means success; otherwise the text is the start's own error or the note that
  // the feed did not come up. Waiting for argv.json matters because the start can return before
  // the spawned script has run.
  std::string start(const std::string& id) {
    auto err = feeds::start_stream(*manager, streams_store, id);
    if (err) return *err;
    return wait_until([&] { return fsys::exists(folder(id) / "argv.json"); }) ? "" : "feed did not start";
  }
};

// Sizes and rates that are left out get defaults, and others are clamped into a range: 100x100 at
// 0.5 becomes 320x240 at 1, and 9000x5000 at 500 becomes 7680x4320 at 240. Width and height are
// clamped separately, so the aspect ratio may change. A rate inside the range, such as 29.97, is
// kept as it is.
TEST_F(Streams, DefaultsClampsAndCameraAssignment) {
  struct Case {
    std::optional<std::int32_t> width, height;
    std::optional<double> fps;
    std::int32_t want_width, want_height;
    double want_fps;
  };
  for (const Case& c :
       {Case{std::nullopt, std::nullopt, std::nullopt, 1280, 720, 30.0}, Case{100, 100, 0.5, 320, 240, 1.0},
        Case{9000, 5000, 500.0, 7680, 4320, 240.0}, Case{640, 480, 29.97, 640, 480, 29.97}}) {
    feeds::StreamRequest r = request(0);
    r.width = c.width;
    r.height = c.height;
    r.fps = c.fps;
    json::Value rec = feeds::new_stream_record(r, "id-1", "Tank A");
    EXPECT_EQ(rec["width"], c.want_width);
    EXPECT_EQ(rec["height"], c.want_height);
    EXPECT_EQ(rec["fps"], c.want_fps);
    // The label counts from one while the device id keeps the index: camera 0 is "Camera 1" but
    // "opencv-index-0".
    EXPECT_EQ(rec["camera_label"], "Camera 1");
    EXPECT_EQ(rec["device_id"], "opencv-index-0");
    EXPECT_EQ(rec["status"], "idle");
    EXPECT_EQ(rec["camera_connection_state"], "connected");
    EXPECT_EQ(rec["recording_artifact_pending"], false);
    EXPECT_TRUE(rec["started_at"].is_null());
  }

  const std::string id = create(request(2));
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(record(id)["group_name"], "Tank A");
  // A camera index belongs to one stream at a time. The different name does not help, and the
  // refusal names the stream that holds index 2, shown as Camera 3.
  auto again = feeds::create_stream(*manager, streams_store, request(2, "Side view"));
  EXPECT_EQ(std::get<feeds::Failure>(again).text,
            "Camera 3 is already assigned to Top view. Remove that assignment before reusing the physical camera.");
  auto foreign = request(3);
  foreign.group_id = other_project_group;
  EXPECT_EQ(std::get<feeds::Failure>(feeds::create_stream(*manager, streams_store, foreign)).text, "group not found");
  // Still one stream: neither refused creation left a record behind.
  EXPECT_EQ(manager->list_streams().size(), 1u);
  // A failing query is the database's own text, not a missing group.
  store::local_store_connection(store::open_local_store(store::LocalStore{}))
      .exec("ALTER TABLE groups RENAME COLUMN name TO title");
  // With the column renamed, looking up the group's name fails inside SQLite, and that text has to
  // come through unchanged.
  EXPECT_EQ(std::get<feeds::Failure>(feeds::create_stream(*manager, streams_store, request(4))).text,
            "no such column: name");
  EXPECT_EQ(manager->list_streams().size(), 1u);
}

TEST_F(Streams, StartSpawnsTheFeedWithItsFifteenOptionPairs) {
  auto r = request(1);
  r.fps = 29.97;
  r.camera_label = "Left";
  const std::string id = create(r);
  // The name sorts ahead of later commands and the action is a stop, so a feed that found this
  // file would consume it before anything else.
  put(folder(id) / "commands" / "00000000000000000001-stale.json", R"({"action":"stop"})");
  ASSERT_EQ(start(id), "");

  // The output and recordings options both get this folder, asked of the store here so that the
  // test does not repeat its layout.
  const auto videos = store::group_video_dir(store::open_local_store({}), project, group).string();
  const std::string ffmpeg = zorvela::runtime::tool_program(zorvela::runtime::application_folder(), "ffmpeg");
  const auto f = folder(id).string();
  const std::vector<std::string> want = {
      "--camera-index",    "1",
      "--stream-id",       id,
      "--project-id",      project,
      "--group-id",        group,
      "--camera-label",    "Left",
      "--device-id",       "opencv-index-1",
      "--capture-width",   "1280",
      "--capture-height",  "720",
      "--capture-fps",     "29.97",
      "--control-file",    (fsys::path(f) / zorvela::job_folder::kControlFile).string(),
      "--status-file",     (fsys::path(f) / zorvela::job_folder::kStatusFile).string(),
      "--output-dir",      videos,
      "--recordings-dir",  videos,
      "--ffmpeg-path",     ffmpeg,
      "--detector-device", default_detector_device()};
  // Compared as an array, so the order of the options counts as well as their values.
  EXPECT_EQ(json::loads(read_text(folder(id) / "argv.json")), json::Value(want));
  // The stale command was cleared before the feed started, so it never ran.
  EXPECT_FALSE(fsys::exists(folder(id) / "consumed.jsonl"));
  EXPECT_EQ(record(id)["status"], "streaming");
  EXPECT_TRUE(record(id)["started_at"].is_string());

  // A running stream and an unknown id both start without doing anything.
  EXPECT_EQ(feeds::start_stream(*manager, streams_store, id), std::nullopt);
  EXPECT_EQ(feeds::start_stream(*manager, streams_store, "no-such-stream"), std::nullopt);
  // One registered name after three calls shows that neither the repeated start nor the unknown id
  // left a process entry of its own.
  EXPECT_EQ(manager->registered_names(), (std::set<std::string>{id}));
  // The rate is written in plain decimal without an exponent and without a needless ".0": 30.0
  // gives "30", 0.00001 stays "0.00001", and 1e22 is spelled out as a 1 with 22 zeros.
  EXPECT_EQ(feeds::capture_fps_text(30.0), "30");
  EXPECT_EQ(feeds::capture_fps_text(240.0), "240");
  EXPECT_EQ(feeds::capture_fps_text(29.97), "29.97");
  EXPECT_EQ(feeds::capture_fps_text(15.5), "15.5");
  EXPECT_EQ(feeds::capture_fps_text(0.00001), "0.00001");
  EXPECT_EQ(feeds::capture_fps_text(1e22), "10000000000000000000000");
}

// The store that cannot be opened fails the start with its own text; only a
// failure to find the group's videos folder carries the folder's prefix.
TEST_F(Streams, StartFailuresOfTheStoreAndOfTheVideosFolder) {
  const std::string id = create(request(1));
  const fsys::path db = zorvela::app::database_folder(zorvela::app::app_data_dir()) / "local.db";
  const fsys::path aside = db.string() + ".aside";
  fsys::rename(db, aside);
  // A directory in the database file's place makes opening it fail, whatever rights the test runs
  // with. The direct open below collects the error text that the start is expected to return.
  fsys::create_directory(db);
  std::string open_text;
  try {
    store::open_local_store({});
  } catch (const std::exception& e) {
    open_text = e.what();
  }
  const auto refused = feeds::start_stream(*manager, streams_store, id);
  // The store is put back before the first assertion, so a failing check cannot leave it broken.
  // The directory has to go first, because a file cannot be renamed onto a directory.
  fsys::remove(db);
  fsys::rename(aside, db);
  ASSERT_FALSE(open_text.empty());
  EXPECT_EQ(refused, std::optional<std::string>(open_text));
  // A refused start leaves the record idle, so the stream can be started again.
  EXPECT_EQ(record(id)["status"], "idle");

  {
    auto guard = manager->streams_lock.lock();
    // Only the record is changed; the store still has the real project. The store therefore opens,
    // and the lookup of the videos folder is the step that fails.
    manager->streams.at(id)["project_id"] = "gone";
  }
  EXPECT_EQ(feeds::start_stream(*manager, streams_store, id),
            std::optional<std::string>("group videos directory: project not found"));
  // Both failures come before a process is registered.
  EXPECT_TRUE(manager->registered_names().empty());
}

// A start holds no lock while it prepares and spawns the feed: another start,
// made from inside it, runs through; a second feed of the same stream is not kept.
TEST_F(Streams, StartsDoNotWaitForEachOther) {
  const std::string a = create(request(1, "A"));
  const std::string b = create(request(2, "B"));
  // In the first round the inner start is for the other stream, so both feeds run. In the second
  // it is for the same stream, so two starts of `a` compete and one feed must remain.
  for (const std::string& inner : {b, a}) {
    const auto videos = streams_store.group_video_dir;
    std::optional<std::uint32_t> inner_pid;
    bool nested = false;
    // The start calls this function while it prepares the feed, which makes it a place to run a
    // second start in the middle of the first. If the outer start held a lock here that the inner
    // one needs, the inner one could not finish.
    streams_store.group_video_dir = [&](const std::string& p, const std::string& g) {
      if (!nested) {
        // The inner start calls this same function, so the flag is set before it; otherwise the
        // starts would nest without end.
        nested = true;
        EXPECT_EQ(start(inner), "") << inner;
        auto guard = manager->processes_lock.lock();
        inner_pid = static_cast<std::uint32_t>(manager->processes.at(inner).pid());
      }
      return videos(p, g);
    };
    EXPECT_EQ(feeds::start_stream(*manager, streams_store, a), std::nullopt) << inner;
    // The wrapper refers to locals of this round, so the original goes back before they leave
    // scope.
    streams_store.group_video_dir = videos;
    // Both names are expected in the second round too, because `b` is still registered from the
    // first.
    EXPECT_EQ(manager->registered_names(), (std::set<std::string>{a, b})) << inner;
    EXPECT_EQ(record(a)["status"], "streaming");
    if (inner == a) {
      auto guard = manager->processes_lock.lock();
      // The feed that was registered first stays: the outer start returns without error, yet the
      // pid in the map is the inner start's.
      EXPECT_EQ(static_cast<std::uint32_t>(manager->processes.at(a).pid()), inner_pid);
    } else {
      // Stopped, so that the second round starts `a` afresh.
      auto guard = manager->processes_lock.lock();
      zorvela::proc::terminate_tree(manager->processes.at(a).pid());
      manager->processes.at(a).wait();
    }
  }
}

TEST_F(Streams, CommandsAreFilesConsumedInNameOrder) {
  const std::string id = create(request(0));
  ASSERT_EQ(start(id), "");
  std::vector<std::string> ids;
  for (const char* action : {"start_recording", "pause_recording", "resume_recording"}) {
    json::Value command = {{"action", action}};
    auto queued = feeds::enqueue_camera_command(manager->app_data(), id, command);
    ASSERT_TRUE(std::holds_alternative<std::string>(queued));
    ids.push_back(std::get<std::string>(queued));
  }
  // The three lines are awaited before they are read, since the feed consumes the files in its own
  // time.
  ASSERT_TRUE(wait_until([&] { return lines_of(folder(id) / "consumed.jsonl").size() == 3; }));
  const auto consumed = lines_of(folder(id) / "consumed.jsonl");
  EXPECT_EQ(consumed[0], R"({"action": "start_recording", "command_id": ")" + ids[0] + R"("})");
  EXPECT_EQ(consumed[1], R"({"action": "pause_recording", "command_id": ")" + ids[1] + R"("})");
  EXPECT_EQ(consumed[2], R"({"action": "resume_recording", "command_id": ")" + ids[2] + R"("})");
  // The status file names the last command the feed handled, so the newest id appearing there
  // shows that the acknowledgement has caught up with the queue.
  ASSERT_TRUE(wait_until([&] {
    return json::loads(read_text(folder(id) / zorvela::job_folder::kStatusFile)).value("last_command_id", "") == ids[2];
  }));

  // The file itself: one line of compact JSON, action before the id.
  const fsys::path quiet = fx.root() / "app-quiet";
  // No feed watches this folder, so the command file stays where it can be read.
  auto queued = feeds::enqueue_camera_command(quiet, "s1", json::Value{{"action", "pause_recording"}});
  const std::string cid = std::get<std::string>(queued);
  std::vector<fsys::path> files;
  for (auto& e : fsys::directory_iterator(quiet / "streams" / "s1" / "commands")) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("[0-9]{20}-" + cid + "\\.json")));
  EXPECT_EQ(read_text(files[0]), R"({"action":"pause_recording","command_id":")" + cid + R"("})");
  // The number is padded to 20 digits, as many as the largest unsigned 64-bit value has, so
  // sorting by name is sorting by number: without the zeros "100" would come before "42".
  EXPECT_EQ(feeds::camera_command_file_name(42, "x"), "00000000000000000042-x.json");

  // An id that is not one folder name writes nothing.
  for (std::string bad : {"../x", "", "a/b", ".."}) {
    // The id becomes a folder name under streams. A separator or ".." would place the queue
    // somewhere else, and an empty id would place it in the streams folder itself, so these are
    // refused before anything is created.
    auto refused = feeds::enqueue_camera_command(quiet, bad, json::Value{{"action", "stop"}});
    ASSERT_TRUE(std::holds_alternative<feeds::Failure>(refused) &&
                std::get<feeds::Failure>(refused).text.rfind("Failed to create camera command queue: invalid stream id",
                                                             0) == 0)
        << bad;
  }
  EXPECT_FALSE(fsys::exists(fx.root() / "x"));
  // From the streams folder "../x" leads here, so this path would exist if the id had been joined
  // unchecked.
  EXPECT_FALSE(fsys::exists(quiet / "x"));
}

TEST_F(Streams, StartTrackingCommandKeysAndRefusedPackageFields) {
  auto plain = feeds::start_tracking_command(std::nullopt, "cpu", json::Value{{"a", 1}});
  // The keys are sorted first and the expected object lists them in that order, so the order in
  // which the command was built does not matter.
  EXPECT_EQ(zorvela::records::sorted_tree(std::get<json::Value>(plain)),
            (json::Value{
                {"a", 1}, {"action", "start_tracking"}, {"detector_device", "cpu"}, {"tracking_compute_mode", "cpu"}}));
  // Task fields come last and replace any member of the same name, the action too.
  auto forced = feeds::start_tracking_command(
      json::Value("1:1:5:5"), "cpu",
      json::Value{
          {"action", "stop"}, {"detector_device", "cuda"}, {"zone", "2:2:6:6"}, {"tracking_compute_mode", "gpu"}});
  EXPECT_EQ(std::get<json::Value>(forced)["action"], "stop");
  EXPECT_EQ(std::get<json::Value>(forced)["detector_device"], "cuda");
  EXPECT_EQ(std::get<json::Value>(forced)["zone"], "2:2:6:6");
  EXPECT_EQ(std::get<json::Value>(forced)["tracking_compute_mode"], "gpu");
  // A zone of JSON null counts as no zone: the key is left out, not sent as null.
  EXPECT_FALSE(
      std::get<json::Value>(feeds::start_tracking_command(json::Value(nullptr), "gpu", nullptr)).contains("zone"));
  auto zoned = feeds::start_tracking_command(json::Value("10:10:50:50"), "gpu", nullptr);
  EXPECT_EQ(std::get<json::Value>(zoned)["zone"], "10:10:50:50");
  // The "gpu" mode reaches the detector as "auto", the mapping that detector_device_for_mode
  // makes.
  EXPECT_EQ(std::get<json::Value>(zoned)["detector_device"], "auto");
  // A field that names a scenario package is refused, not dropped, and the error says which field
  // it was.
  auto refused = feeds::start_tracking_command(std::nullopt, "gpu", json::Value{{"scenario_package_root", "/tmp/x"}});
  EXPECT_EQ(std::get<std::string>(refused),
            "Scenario packages cannot be named for camera tracking: scenario_package_root");
}

// Holds what the tracking starter was called with. The count shows whether the replay was queued
// once, and the task is kept as JSON text because that is how the starter receives it.
struct Replay {
  std::string project, group, video, task;
  int calls = 0;
};

TEST_F(Streams, StopRecordingRegistersTheVideoAndQueuesTheReplay) {
  const fsys::path clip = fx.root() / "clip.mp4";
  zorvela::proc::SpawnOptions encode;
  // Makes a real one-second H.264 clip from a test pattern, 160x120 at 10 frames a second. It
  // takes an ffmpeg with libx264 that can be found by its bare name.
  encode.argv = {"ffmpeg",  "-hide_banner", "-loglevel",
                 "error",   "-y",           "-f",
                 "lavfi",   "-i",           "testsrc=size=160x120:rate=10:duration=1",
                 "-c:v",    "libx264",      "-pix_fmt",
                 "yuv420p", clip.string()};
  auto made = zorvela::proc::run(encode);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ::setenv("FEED_STANDIN_RECORDING", clip.c_str(), 1);
  ::setenv(
      "FEED_STANDIN_MANIFEST",
      R"({"authoritative_tracking_requested": true, "frame_timestamps_file": "stamps.csv", "tracking_zone": "5:5:90:90"})",
      1);
  const std::string id = create(request(0));
  // A child copies the environment when it is spawned, so the recording and the manifest had to be
  // set before this start.
  ASSERT_EQ(start(id), "");
  const auto videos = store::group_video_dir(store::open_local_store({}), project, group);
  // The manifest names this file without a folder. It is placed beside the recordings, and the
  // reply is expected to give its full path.
  put(videos / "stamps.csv", "frame,t\n");

  Replay replay;
  feeds::TrackingStarter starter = [&](const std::string& p, const std::string& g, const std::string& v,
                                       const std::string& task) -> feeds::Outcome {
    // The right side is evaluated before the assignment, so the old count is read and raised by
    // one even though the whole struct is replaced.
    replay = {p, g, v, task, replay.calls + 1};
    return std::nullopt;
  };
  // The call asks the feed to stop recording, waits for the file it reports, registers that file
  // as a video and passes a replay task to the starter.
  auto result = feeds::register_recorded_video(*manager, streams_store, starter, id);
  ASSERT_TRUE(std::holds_alternative<json::Value>(result)) << std::get<std::string>(result);
  const json::Value reply = std::get<json::Value>(result);
  const std::string file = reply["filePath"];
  const std::string video = reply["videoId"];
  EXPECT_EQ(fsys::path(file).parent_path(), videos);
  EXPECT_EQ(reply["fileName"], fsys::path(file).filename().string());
  EXPECT_EQ(reply["captureManifestPath"], file + ".capture.json");
  EXPECT_EQ(reply["frameTimestampsPath"], (videos / "stamps.csv").string());
  EXPECT_EQ(
      reply["authoritativeTracking"],
      (json::Value{
          {"completeFrameReplay", true}, {"source", "finalized_video"}, {"status", "queued"}, {"videoId", video}}));
  // The reply's keys are compared as a list, so an extra or missing key fails, and so does a
  // change in their order.
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"authoritativeTracking", "captureManifestPath", "fileName", "filePath",
                                            "frameTimestampsPath", "videoId"}));

  // The video is a row of the group, and the replay job got its task.
  auto rows = store::query_videos(store::open_local_store({}), project, group);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, video);
  EXPECT_EQ(replay.calls, 1);
  EXPECT_EQ(replay.project, project);
  EXPECT_EQ(replay.group, group);
  EXPECT_EQ(replay.video, video);
  // "ramka" carries the zone from the capture manifest, so the replay covers the same area as the
  // live tracking did.
  EXPECT_EQ(json::loads(replay.task), (json::Value{{"camera_capture_manifest", file + ".capture.json"},
                                                   {"keras1", "zorvela_fish_LR_74000.keras"},
                                                   {"keras2", ""},
                                                   {"no_frame_drop", true},
                                                   {"project_ident", project},
                                                   {"ramka", "5:5:90:90"},
                                                   {"tracking_authority", "authoritative_finalized_video_replay"},
                                                   {"video_ident", video},
                                                   {"video_path", file}}));
  // The manifest beside the recording is updated with the video's id and the queued state, which
  // ties the capture to its replay.
  auto manifest = json::loads(read_text(file + ".capture.json"));
  EXPECT_EQ(manifest["authoritative_tracking_video_id"], video);
  EXPECT_EQ(manifest["authoritative_tracking_status"], "queued");
  auto status = json::loads(read_text(folder(id) / zorvela::job_folder::kStatusFile));
  // The finished recording's path and name leave the status file once the video is registered. A
  // path left there would make the listing report a recording that is still pending.
  EXPECT_FALSE(status.contains("recording_file_path"));
  EXPECT_FALSE(status.contains("recording_file_name"));
  EXPECT_EQ(status["recording_registered_video_id"], video);
  EXPECT_EQ(record(id)["recording_state"], "idle");
  // Without a zone in the manifest the replay covers the whole picture, 0 to 100 on both axes.
  EXPECT_EQ(feeds::replay_task("v", "p", "f", "m", json::Value::object())["ramka"], "0:0:100:100");
  // The live tracking's scenario and detector travel into the replay; other fields do not.
  const json::Value carried = feeds::replay_task("v", "p", "f", "m", json::Value::object(),
                                                 {{"experiment_scenario_id", "adult_tank_side"},
                                                  {"detector_profile_id", "zorvela-zezivo-duridaze-rozi-v2-adult-side"},
                                                  {"keras1", "other.keras"}});
  EXPECT_EQ(carried["experiment_scenario_id"], "adult_tank_side");
  EXPECT_EQ(carried["detector_profile_id"], "zorvela-zezivo-duridaze-rozi-v2-adult-side");
  EXPECT_EQ(carried["keras1"], "zorvela_fish_LR_74000.keras");
}

TEST_F(Streams, StopRecordingRefusalsAndAnEmptyRecording) {
  const feeds::RecordingWait quick{std::chrono::milliseconds(300), std::chrono::milliseconds(20)};
  // Returns an error of its own, so a replay started by mistake would show up as a different text
  // in the comparisons.
  feeds::TrackingStarter never = [](auto&&...) -> feeds::Outcome { return std::string("not expected"); };

  // An empty recording is registered first, then refused.
  const fsys::path empty = fx.root() / "empty.mp4";
  put(empty, "");
  ::setenv("FEED_STANDIN_RECORDING", empty.c_str(), 1);
  const std::string id = create(request(0));
  ASSERT_EQ(start(id), "");
  EXPECT_EQ(std::get<std::string>(feeds::register_recorded_video(*manager, streams_store, never, id)),
            "Recorded video artifact is empty");
  auto registered = store::query_videos(store::open_local_store({}), project, group);
  // The refusal does not undo the registration: the row stays and points to the file of zero
  // bytes.
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(fsys::file_size(registered[0].path), 0u);

  // No report within the wait.
  const std::string idle = create(request(4));
  EXPECT_EQ(std::get<std::string>(feeds::register_recorded_video(*manager, streams_store, never, idle, quick)),
            "Recording stopped but no finalized video artifact was reported");

  // An unknown stream still gets its stop command; a bad id gets nothing.
  EXPECT_EQ(std::get<std::string>(feeds::register_recorded_video(*manager, streams_store, never, "ghost", quick)),
            "Stream not found");
  // The command is queued before the stream is looked up, so the unknown id ends up with a folder
  // holding one file.
  EXPECT_EQ(std::distance(fsys::directory_iterator(folder("ghost") / "commands"), fsys::directory_iterator()), 1);
  auto bad = feeds::register_recorded_video(*manager, streams_store, never, "../x", quick);
  EXPECT_EQ(std::get<std::string>(bad), "Failed to create camera command queue: invalid stream id: ../x");
  EXPECT_FALSE(fsys::exists(manager->app_data() / "x"));
  // None of the three later refusals added a video; the one row is the empty recording.
  EXPECT_EQ(store::query_videos(store::open_local_store({}), project, group).size(), 1u);
}

}  // namespace

namespace {

// A record with the default fields, made without a store, a manager or a process. Its values, such
// as the width of 1280 and the idle status, are what a merge must leave alone when the status file
// offers nothing usable.
json::Value base_record() {
  feeds::StreamRequest r;
  r.project_id = "p";
  r.group_id = "g";
  r.name = "Top";
  return feeds::new_stream_record(r, "s1", "G");
}

TEST(StreamListing, StatusFilesMergeIntoCopiesOfTheRecords) {
  // A null in `want` accepts a key that is null as well as one that is absent, because the lookup
  // falls back to null. Where a key really has to be missing, it is listed in `absent`.
  struct Case {
    const char* status;
    std::vector<std::pair<const char*, json::Value>> want;  // null json = key absent
    std::vector<const char*> absent;
  };
  // The rows hold the merge's edge cases. Counts must be JSON integers, so 12.0 and 1e3 are
  // ignored and the width stays 1280. A count over 32 bits wraps: 4294967297 is 2^32 + 1 and
  // becomes 1. The largest 64-bit value comes out as 0 for recorded_frames. "initializing"
  // outranks a pause, while a tracking status of "running" alone does not make the tracking state
  // running.
  const std::vector<Case> cases = {
      {R"([1, 2])", {{"recording_artifact_pending", false}}, {"pending_recording_file_name"}},
      {R"({"recording": true, "recording_paused": true})", {{"recording_state", "paused"}}, {}},
      {R"({"recording": true, "recording_paused": false})", {{"recording_state", "recording"}}, {}},
      {R"({"tracking_paused": true, "tracking_status": "initializing"})", {{"tracking_state", "running"}}, {}},
      {R"({"tracking_status": "running"})", {{"tracking_state", "idle"}, {"tracking_status", "running"}}, {}},
      {R"({"frames": 12.0, "width": 1e3})", {{"frames", nullptr}, {"width", 1280}}, {}},
      {R"({"frames": 12, "status": "live"})", {{"frames", 12}, {"status", "live"}}, {}},
      {R"({"frames": 4294967297, "recorded_frames": 18446744073709551615})",
       {{"frames", 1}, {"recorded_frames", 0}},
       {}},
      {R"({"recording_file_path": "", "recording_file_name": ""})",
       {{"recording_artifact_pending", false}, {"pending_recording_file_name", ""}},
       {}},
      {R"({"recording_file_path": "/v/a.mp4", "recording_file_name": 3})",
       {{"recording_artifact_pending", true}},
       {"pending_recording_file_name"}},
      {R"({"fps": NaN, "heartbeat": 17.5, "tracking_fish_accuracy": 0.5})",
       {{"fps", nullptr}, {"heartbeat", 17.5}, {"tracking_last_accuracy", 0.5}},
       {}},
  };
  for (const Case& c : cases) {
    // The last argument is the tracker's own status; without it the accuracy can come only from
    // the feed's file.
    const json::Value merged = feeds::merge_stream_status(base_record(), json::loads(c.status), std::nullopt);
    for (const auto& [key, value] : c.want)
      EXPECT_EQ(merged.value(key, json::Value()), value) << c.status << " " << key;
    for (const char* key : c.absent) EXPECT_FALSE(merged.contains(key)) << c.status << " " << key;
  }
  // Live tracking figures come from the tracker's own file while tracking runs.
  const json::Value live = json::loads(R"({"last_accuracy": 0.93, "fish_found": true, "last_name": "f1"})");
  auto running = feeds::merge_stream_status(base_record(),
                                            json::loads(R"({"tracking": true, "tracking_fish_accuracy": 0.5})"), live);
  EXPECT_EQ(running["tracking_last_accuracy"], 0.93);
  EXPECT_EQ(running["tracking_fish_found"], true);
  // With tracking off the tracker's file is left over from an earlier run, and none of its figures
  // may appear.
  auto idle = feeds::merge_stream_status(base_record(), json::loads(R"({"tracking": false})"), live);
  EXPECT_FALSE(idle.contains("tracking_last_name"));
  // Field order stays the record's.
  EXPECT_EQ(running.begin().key(), "id");
}

TEST_F(Streams, ListingReadsEachStreamsFilesAndRenameKeepsTheText) {
  EXPECT_TRUE(feeds::list_streams_with_status(*manager).empty());
  const std::string plain = create(request(0));
  const std::string live = create(request(1));
  // The state is set by hand because the tracker's file counts only while tracking runs; no feed
  // is involved.
  ASSERT_EQ(feeds::set_stream_field(*manager, live, "tracking_state", "running"), std::nullopt);
  put(manager->app_data() / zorvela::job_folder::kTrackingJobsFolder / live / zorvela::job_folder::kStatusFile,
      R"({"detection_type": "pose"})");
  // A file that does not parse is treated as if it were not there, so the record keeps its own
  // "idle" and the listing does not fail.
  put(folder(plain) / zorvela::job_folder::kStatusFile,
      "\xEF\xBB\xBF{\"status\": \"live\"}");  // a byte-order mark does not parse
  for (const auto& r : feeds::list_streams_with_status(*manager)) {
    if (r["id"] == plain) EXPECT_EQ(r["status"], "idle");
    else EXPECT_EQ(r["tracking_detection_type"], "pose");
  }
  // A file that is not UTF-8 is no record: nothing of it is merged.
  put(folder(plain) / zorvela::job_folder::kStatusFile, "{\"status\": \"caf\xE9\", \"frames\": 5}");
  for (const auto& r : feeds::list_streams_with_status(*manager))
    if (r["id"] == plain) {
      EXPECT_EQ(r["status"], "idle");
      EXPECT_TRUE(r["frames"].is_null());
    }
  // The name is stored as given, without trimming and without a check for blank text.
  EXPECT_EQ(feeds::rename_stream(*manager, plain, "  "), std::nullopt);
  EXPECT_EQ(record(plain)["name"], "  ");
  EXPECT_EQ(feeds::rename_stream(*manager, "nope", "x"), "Stream not found");
}

TEST_F(Streams, TrackingAndRecordingCommandsWaitForTheirAcknowledgement) {
  const std::string id = create(request(0));
  ASSERT_EQ(start(id), "");
  const json::Value task = zorvela::testing::JobFixture::task("v", project);
  // The call returns only after the feed has confirmed the command, so the record can be checked
  // at once without polling.
  EXPECT_EQ(feeds::start_stream_tracking(*manager, id, json::Value("0:0:50:50"), task), std::nullopt);
  EXPECT_EQ(record(id)["tracking_state"], "running");
  EXPECT_EQ(feeds::stop_stream_tracking(*manager, id), std::nullopt);
  EXPECT_EQ(record(id)["tracking_state"], "idle");
  EXPECT_EQ(feeds::start_stream_tracking(*manager, id, std::nullopt, task), std::nullopt);
  EXPECT_EQ(feeds::resume_stream_tracking(*manager, id), std::nullopt);
  EXPECT_EQ(feeds::pause_stream_recording(*manager, id), std::nullopt);
  EXPECT_EQ(record(id)["recording_state"], "paused");
  const auto consumed = lines_of(folder(id) / "consumed.jsonl");
  // One line for each command sent: start, stop, start, resume and the recording pause. Nothing
  // has to be awaited, because each was acknowledged before its call returned.
  ASSERT_EQ(consumed.size(), 5u);
  const auto first = json::loads(consumed[0]);
  EXPECT_EQ(first["zone"], "0:0:50:50");
  EXPECT_EQ(first["detector_device"], default_detector_device());
  EXPECT_EQ(first["experiment_scenario_id"], "fry_plate_top");

  // A null task is not an object, so the scenario check answers with its code and tracking does
  // not start.
  EXPECT_EQ(feeds::start_stream_tracking(*manager, id, std::nullopt, nullptr), "tracking_task_invalid");
  EXPECT_EQ(feeds::stop_stream_tracking(*manager, "ghost"), "Stream not found: ghost");
  // This command looks the stream up before it queues anything, so an unknown id leaves no folder
  // behind.
  EXPECT_FALSE(fsys::exists(folder("ghost")));
}

TEST_F(Streams, AFeedThatNeverAnswersTimesOutAndAStaleErrorIsNotThisCommands) {
  const std::string id = create(request(0));  // no feed runs
  // This error is on disk before the command is queued. It may be quoted as the last status but
  // must not be taken for the answer to the new command.
  put(folder(id) / zorvela::job_folder::kStatusFile, R"({"error":"camera lost earlier","status":"error"})");
  // The first value is how long to wait in all, which the error text repeats, and the second is
  // the pause between polls.
  const feeds::AckWait quick{std::chrono::milliseconds(400), std::chrono::milliseconds(20), "", std::nullopt};
  EXPECT_EQ(
      feeds::stop_stream_tracking(*manager, id, quick),
      R"(Camera did not confirm tracking stop within 400 ms. Last status: {"error":"camera lost earlier","status":"error"})");
  // With the full wait, the sentence names 3000 ms.
  put(folder(id) / zorvela::job_folder::kStatusFile, R"({"status":"streaming"})");
  const auto task = zorvela::testing::JobFixture::task("v", project);
  // No wait is passed, so the default applies and this call really takes about three seconds.
  EXPECT_EQ(
      feeds::start_stream_tracking(*manager, id, std::nullopt, task),
      R"(Camera did not confirm tracking queue acknowledgement within 3000 ms. Last status: {"status":"streaming"})");
  // An error written after the command was queued ends the wait with its text.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    put(folder(id) / zorvela::job_folder::kStatusFile, R"({"status":"error","error":""})");
  });
  // The empty string is still a failure: the feed's error text was empty and is passed on as it
  // is, whereas success would be an empty optional.
  EXPECT_EQ(feeds::pause_stream_recording(*manager, id, quick), "");
  writer.join();
  EXPECT_EQ(record(id)["recording_state"], "idle");
}

}  // namespace

namespace {

TEST_F(Streams, StopEndsTheFeedWithItsChildrenAndDeleteForgetsTheStream) {
  ::setenv("FEED_STANDIN_CHILD", "1", 1);
  // The variable is set only around the start, because the feed reads its environment from the
  // moment it is spawned; feeds started later get no child.
  const std::string id = create(request(0));
  ASSERT_EQ(start(id), "");
  ::unsetenv("FEED_STANDIN_CHILD");
  ASSERT_TRUE(wait_until([&] { return fsys::exists(folder(id) / "child.pid"); }));
  // The helper is a child of the feed and not of this process, so the test can only watch its pid
  // and cannot wait for it.
  const pid_t helper = std::stoi(read_text(folder(id) / "child.pid"));
  ASSERT_TRUE(zorvela::proc::alive(helper));

  // A paused recording still has unsaved material, so it blocks both the stop and the delete, each
  // with its own wording.
  ASSERT_EQ(feeds::set_stream_field(*manager, id, "recording_state", "paused"), std::nullopt);
  std::ostringstream out;
  EXPECT_EQ(feeds::stop_stream(*manager, id, out), "Stop & save the recording before stopping the camera stream");
  EXPECT_EQ(feeds::delete_stream(*manager, id, out), "Stop & save the recording before removing this camera");
  ASSERT_EQ(feeds::set_stream_field(*manager, id, "recording_state", "idle"), std::nullopt);

  EXPECT_EQ(feeds::stop_stream(*manager, id, out), std::nullopt);
  const std::string tag = "[Stop Stream " + id + "] ";
  // The tag goes into a regular expression, where its square brackets would form a character
  // class; the inner replace puts a backslash before each of them. The leading ^ demands that this
  // is the first thing printed.
  EXPECT_TRUE(std::regex_search(out.str(), std::regex("^" + std::regex_replace(tag, std::regex(R"([\[\]])"), R"(\$&)") +
                                                      "Sent stop command, waiting for graceful shutdown...\n")));
  // The elapsed time must end in "00ms", which fits a wait that counts in steps of 100 ms.
  EXPECT_TRUE(std::regex_search(
      out.str(), std::regex(R"(Process exited gracefully with status: exit status: 0 \(after [0-9]+00ms\)\n)")));
  EXPECT_NE(out.str().find(tag + "Stream stopped successfully\n"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return !zorvela::proc::alive(helper); }));  // the feed's child went with it
  EXPECT_TRUE(manager->registered_names().empty());
  // The final status replaces whatever the feed wrote last. The text is compared to the byte, so
  // the indentation and the key order are part of the expectation.
  EXPECT_EQ(read_text(folder(id) / zorvela::job_folder::kStatusFile),
            "{\n  \"frames\": 0,\n  \"status\": \"stopped\"\n}");
  const json::Value r = record(id);
  EXPECT_EQ(r["status"], "idle");
  EXPECT_TRUE(r["fps"].is_null());

  // A stream that never ran: the stop is still queued, nothing waits.
  const std::string idle = create(request(5));
  std::ostringstream quiet;
  EXPECT_EQ(feeds::stop_stream(*manager, idle, quiet), std::nullopt);
  // No feed is there to consume the stop, so its file is still in the queue.
  EXPECT_EQ(std::distance(fsys::directory_iterator(folder(idle) / "commands"), fsys::directory_iterator()), 1);

  // Delete: a running stream is stopped first, then its folders go.
  ASSERT_EQ(start(id), "");
  // Puts a tracking folder in place under the stream's id, so that the check below can show that
  // it is removed as well.
  put(manager->app_data() / zorvela::job_folder::kTrackingJobsFolder / id / zorvela::job_folder::kStatusFile, "{}");
  std::ostringstream deleted;
  EXPECT_EQ(feeds::delete_stream(*manager, id, deleted), std::nullopt);
  EXPECT_NE(deleted.str().find("[Delete Stream " + id + "] Stream is active (streaming), stopping first..."),
            std::string::npos);
  EXPECT_NE(deleted.str().find("[Delete Stream " + id + "] Stream deleted successfully"), std::string::npos);
  EXPECT_FALSE(fsys::exists(folder(id)));
  EXPECT_FALSE(fsys::exists(manager->app_data() / zorvela::job_folder::kTrackingJobsFolder / id));
  EXPECT_FALSE(feeds::stream_exists(*manager, id));
  EXPECT_TRUE(manager->registered_names().empty());
  // The record is gone, so a second delete finds no stream.
  EXPECT_EQ(feeds::delete_stream(*manager, id, deleted), "Stream not found");
}

}  // namespace

namespace {

TEST_F(Streams, RecordingStartTakesAnyShownRecordingAndClearsTheLastRecording) {
  const std::string id = create(request(0));
  ASSERT_EQ(start(id), "");
  feeds::RecordingStart begin;
  // Only the batch id is filled in. The other fields still travel in the command, as null, so the
  // feed can rely on the keys being there.
  begin.capture_batch_id = "batch-1";
  EXPECT_EQ(feeds::start_stream_recording(*manager, id, begin), std::nullopt);
  EXPECT_EQ(record(id)["recording_state"], "recording");
  EXPECT_EQ(feeds::pause_stream_recording(*manager, id), std::nullopt);
  EXPECT_EQ(feeds::resume_stream_recording(*manager, id), std::nullopt);
  EXPECT_EQ(record(id)["recording_state"], "recording");
  const auto task = zorvela::testing::JobFixture::task("v", project);
  EXPECT_EQ(feeds::start_stream_tracking(*manager, id, std::nullopt, task), std::nullopt);
  EXPECT_EQ(feeds::pause_stream_tracking(*manager, id), std::nullopt);
  EXPECT_EQ(record(id)["tracking_state"], "paused");
  const auto first = json::loads(lines_of(folder(id) / "consumed.jsonl").at(0));
  EXPECT_EQ(first["capture_batch_id"], "batch-1");
  EXPECT_TRUE(first["start_at_unix_ms"].is_null());
  EXPECT_TRUE(first["capture_topology"].is_null());

  // A status that already shows a recording confirms the start at its first
  // poll, whichever command led to it; the last recording's keys are cleared.
  feeds::AckWait quick{std::chrono::milliseconds(300), std::chrono::milliseconds(20), "", std::nullopt};
  // Camera 0 is taken by the first stream. The loop uses 3 and 4, and 5 is left for the stream
  // after it, because an index can be assigned only once.
  int camera = 3;
  // The second status shows an error together with a paused recording: the recording decides, so
  // the start succeeds. The record says "recording" afterwards, even though the file shows a
  // pause.
  for (const char* shown : {R"("recording": true)", R"("recording_paused": true, "status": "error")"}) {
    const std::string stale = create(request(camera++));
    put(folder(stale) / zorvela::job_folder::kStatusFile,
        std::string("{") + shown +
            R"(, "recording_file_path": "/old.mp4", "recording_file_name": "old.mp4", "recording_registered_video_id": "v0"})");
    EXPECT_EQ(feeds::start_stream_recording(*manager, stale, {}, quick), std::nullopt) << shown;
    // Only the three keys of the last recording are removed; the members that showed the recording
    // are kept.
    EXPECT_EQ(json::loads(read_text(folder(stale) / zorvela::job_folder::kStatusFile)),
              json::loads(std::string("{") + shown + "}"));
    EXPECT_EQ(record(stale)["recording_state"], "recording");
  }
  const std::string stale = create(request(camera));
  put(folder(stale) / zorvela::job_folder::kStatusFile, R"({"recording": false})");
  // The wording says 5 seconds although the wait passed here is 300 ms: unlike the other commands,
  // this one has a fixed text.
  EXPECT_EQ(feeds::start_stream_recording(*manager, stale, {}, quick),
            "Camera did not confirm recording start within 5 seconds");
  EXPECT_EQ(record(stale)["recording_state"], "idle");
  // The worker keeps reporting its error, as a feed's heartbeat does, so the
  // start's own clearing of the last recording's keys cannot hide it.
  std::atomic<bool> answered{false};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    while (!answered) {
      put(folder(stale) / zorvela::job_folder::kStatusFile, R"({"status": "error"})");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The wait ends at the error, however late the loaded machine lets the writer run.
  const feeds::AckWait patient{std::chrono::seconds(60), std::chrono::milliseconds(20), "", std::nullopt};
  // The status holds an error state but no text, so the message falls back to a general sentence.
  EXPECT_EQ(feeds::start_stream_recording(*manager, stale, {}, patient),
            "Recording could not start: Camera worker reported an error");
  // The flag has to be set before the join, since the writer's loop ends only when it sees it.
  answered = true;
  writer.join();
  // These three queue without looking the stream up: an unknown stream's
  // command waits in its queue and the call runs out of time.
  const std::string waited = "Camera did not confirm ";
  EXPECT_EQ(feeds::resume_stream_recording(*manager, "ghost", quick),
            waited + "recording resume within 300 ms. Last status: {}");
  EXPECT_EQ(feeds::pause_stream_tracking(*manager, "ghost", quick),
            waited + "tracking pause within 300 ms. Last status: {}");
  EXPECT_EQ(feeds::start_stream_recording(*manager, "ghost", {}, quick), waited + "recording start within 5 seconds");
  // Three files, one each from the resume, the tracking pause and the recording start; with no
  // feed to read them they stay in the queue.
  EXPECT_EQ(std::distance(fsys::directory_iterator(folder("ghost") / "commands"), fsys::directory_iterator()), 3);
  // Pausing a recording looks the stream up first, so it fails at once with its own text and does
  // not run out the wait.
  EXPECT_EQ(feeds::pause_stream_recording(*manager, "ghost", quick), "Stream not found: ghost");
}

}  // namespace
