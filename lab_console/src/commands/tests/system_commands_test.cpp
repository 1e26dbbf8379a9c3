#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "../../streaming/tests/relay_client.h"
#include "base/job_folder.h"
#include "capture_feeds/manager.h"
#include "command_harness.h"
#include "streaming/relay.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace feeds = zorvela::feeds;
using namespace zorvela::commands::testing;
using zorvela::testing::TempDir;

namespace {

// Runs one call through the dispatcher with a real worker thread for the
// asynchronous commands, as the shell does.
zc::Reply dispatch(const std::string& command, const zj::Value& payload, zc::AppHandle* app = nullptr) {
  zc::Dispatcher dispatcher(zc::build_command_table(), [](std::function<void()> task) { std::thread(task).detach(); });
  std::promise<zc::Reply> answer;
  zc::Invoke invoke;
  invoke.command = command;
  invoke.payload = payload;
  // Null in the overlay and camera tests, whose commands are called without an app.
  invoke.app = app;
  invoke.resolver = [&answer](zc::Reply r) { answer.set_value(std::move(r)); };
  dispatcher.dispatch_or_reject(std::move(invoke));
  // Waits for the resolver, which may run on the detached thread and writes to the promise in this
  // frame.
  return answer.get_future().get();
}

// Gives each test an empty temporary folder as its runtime root, with tracks under the project
// that args() names. The variable is unset afterwards so that later tests do not inherit a folder
// that is gone.
struct OverlayCommand : ::testing::Test {
  TempDir root;
  void SetUp() override {
    // A runtime root is known by its local folder.
    std::filesystem::create_directories(root.path() / "local");
    ::setenv("ZORVELA_RUNTIME_ROOT", root.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZORVELA_RUNTIME_ROOT"); }

  // Writes a list of single-quoted rows, one to a line, with no comma after the last. The x
  // position encodes the frame: row 4 has head_x 4.5, while head_y is 8 throughout, so a reply's
  // values show which row they came from.
  void write_track(const std::string& track_id, int frames) {
    auto folder = root.path() / "tracks" / "proj-1";
    std::filesystem::create_directories(folder);
    std::string text = "[\n";
    for (int f = 0; f < frames; ++f)
      text += "{'num': " + std::to_string(f) + ", 'head_x': " + std::to_string(f) + ".5, 'head_y': 8}" +
              (f + 1 < frames ? ",\n" : "\n");
    zorvela::testing::write_text(folder / (track_id + ".track"), text + "]\n");
  }
  // Builds a request for count frames starting at frame 3; the default of 2 covers frames 3 and 4.
  // Each pair is a zone and its track id.
  static zj::Value args(std::vector<std::pair<std::string, std::string>> tracks, std::uint32_t count = 2) {
    zj::Value a = zj::Value::object();
    a["projectId"] = "proj-1";
    a["sourceVideoId"] = "clip";
    a["frameNum"] = 3;
    a["frameCount"] = count;
    // Set even when there are no pairs, so the key is sent as an empty array and not left out.
    a["zoneTracks"] = zj::Value::array();
    for (auto& [zone, track] : tracks) a["zoneTracks"].push_back({{"zoneId", zone}, {"trackId", track}});
    return a;
  }
};

TEST_F(OverlayCommand, AnswersFromTheWorkerWithTheReadersRows) {
  write_track("clip__zone__A", 10);
  // A request whose track file is missing gives no rows; the others still answer.
  zj::Value rows = ok(dispatch("local_get_zone_frame_overlay", args({{"A", "clip__zone__A"}, {"B", "clip__zone__B"}})));
  // Both rows are zone A's, frames 3 and 4; zone B has no file and adds none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["zoneId"], "A");
  EXPECT_EQ(rows[0]["frameNum"], 3);
  EXPECT_EQ(rows[1]["headX"], 4.5);
  EXPECT_EQ(rows[1]["headY"], 8.0);
  EXPECT_EQ(ok(dispatch("local_get_zone_frame_overlay", args({}))), zj::Value::array());
}

TEST_F(OverlayCommand, RefusesBadRequestsWithTheirTexts) {
  EXPECT_EQ(failure(dispatch("local_get_zone_frame_overlay", args({{"A", "clip__zone__A"}}, 65))),
            "Invalid track overlay request");
  // An id with a path in it is an error, unlike the well-formed id of a missing file above, which
  // just gives no rows.
  EXPECT_EQ(failure(dispatch("local_get_zone_frame_overlay", args({{"A", "../clip__zone__A"}}))),
            "Invalid zone track identifier");
  // Every key is missing here, and the text names projectId.
  EXPECT_EQ(failure(dispatch("local_get_zone_frame_overlay", zj::Value::object())),
            "invalid args `projectId` for command `local_get_zone_frame_overlay`: command "
            "local_get_zone_frame_overlay missing required key projectId");
}

// With the build's own runtime root and its frame source module.
TEST(CameraList, AnswersWithTheFrameSourcesCameras) {
  ::setenv("ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT, 1);
  ::setenv("ZORVELA_PYTHON", ZORVELA_TEST_PYTHON, 1);
  zc::Reply reply = dispatch("local_list_cameras", zj::Value::object());
  ::unsetenv("ZORVELA_RUNTIME_ROOT");
  ::unsetenv("ZORVELA_PYTHON");
  zj::Value cameras = ok(reply);
  EXPECT_TRUE(cameras.is_array());
  // Cameras differ between machines, so the exact answer is checked only where /dev has no entry
  // starting with "video". A /dev that cannot be read ends the loop and counts as having none.
  std::error_code ec;
  bool any_node = false;
  for (std::filesystem::directory_iterator it("/dev", ec), end; !ec && it != end; it.increment(ec))
    any_node |= it->path().filename().string().rfind("video", 0) == 0;
  if (!any_node) {
    EXPECT_EQ(cameras, zj::Value::array());
  }
}

TEST(ResourceStats, CountsTheManagersStreamsAndJobFolders) {
  TempDir dir;
  FakeApp app;
  // A manager rooted in the temporary folder, so the counts below come only from the records and
  // the job folder made here.
  app.state().feeds = std::make_unique<feeds::CaptureFeedManager>(dir.path());
  auto& manager = *app.state().feeds;
  for (auto [id, status, tracking] : {std::tuple{"s1", "streaming", "idle"}, std::tuple{"s2", "idle", "running"},
                                      std::tuple{"s3", "recording", "idle"}}) {
    zj::Value record = zj::Value::object();
    record["status"] = status;
    record["tracking_state"] = tracking;
    manager.streams[id] = record;
  }
  // The comma expression creates the job's folder first and then yields the path of the status
  // file in it.
  zorvela::testing::write_text(
      (std::filesystem::create_directories(dir.path() / zorvela::job_folder::kTrackingJobsFolder / "v1"),
       dir.path() / zorvela::job_folder::kTrackingJobsFolder / "v1" / zorvela::job_folder::kStatusFile),
      R"({"status":"queued"})");
  zj::Value stats = ok(dispatch("get_resource_stats", zj::Value::object(), &app));
  EXPECT_EQ(stats.size(), 21u);
  // s1 is streaming and s3 recording, which makes two; s2 is idle. The queued job v1 is the one
  // video tracking, and together with s2's running tracking it makes the two of active_tracking.
  EXPECT_EQ(stats["active_streams"], 2);
  EXPECT_EQ(stats["active_video_tracking"], 1);
  EXPECT_EQ(stats["active_tracking"], 2);
  // Shows that the members keep their written order: sorted by name, active_streams would come
  // before cpu_percent.
  EXPECT_EQ(stats.begin().key(), "cpu_percent");
}

}  // namespace

namespace {

// The local stream commands over a runtime whose frame source is the
// stand-in that records its command line.
TEST(LocalStreamCommands, StartAnswersThePortsAndStopAnswersNull) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime" / "local");
  std::filesystem::copy_file(
      std::filesystem::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console/src/streaming/tests/stand_in/main.py",
      dir.path() / "runtime" / "local" / "main.py");
  ::setenv("ZORVELA_RUNTIME_ROOT", (dir.path() / "runtime").c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  ::setenv("FRAME_STANDIN_DIR", dir.path().c_str(), 1);
  // One app serves all the calls, since the stop has to find the stream that the start left in its
  // state.
  FakeApp app;
  zj::Value reply = ok(dispatch("start_local_stream", zj::Value{{"cameraIndex", 2}}, &app));
  EXPECT_EQ(reply.size(), 3u);
  EXPECT_EQ(reply.begin().key(), "ws_url");
  ASSERT_TRUE(zorvela::testing::wait_until([&] { return std::filesystem::exists(dir.path() / "argv.json"); }));
  const auto argv = zj::loads(zorvela::testing::read_text(dir.path() / "argv.json"));
  EXPECT_EQ(argv[5], "2");
  // A stop sent before the relay has taken the source in is dropped, so wait
  // for the relay to tell a page that the source is there.
  zorvela::testing::Page page;
  const std::string url = reply["ws_url"];
  ASSERT_EQ(page.connect(reply["ws_port"], url.substr(url.find('/', std::string("ws://").size())),
                         std::string(zorvela::streaming::kPageOrigin)),
            "");
  EXPECT_EQ(page.read(), zorvela::streaming::json_frame(zorvela::streaming::python_connected()));
  EXPECT_EQ(ok(dispatch("stop_local_stream", zj::Value::object(), &app)), zj::Value(nullptr));
  // The frame source got the stop frame before it was ended: kind 2, the
  // length 32 in four little-endian bytes, the command, four zero bytes.
  const std::string stop_frame =
      std::string("\x02\x20\x00\x00\x00", 5) + R"({"name":"stop","type":"command"})" + std::string(4, '\0');
  // One kind byte, four length bytes, 32 of command and four zeros make 41. The prefix is built
  // with an explicit length of 5, as a plain literal would end at its first zero byte.
  ASSERT_EQ(stop_frame.size(), 41u);
  // Compares the whole file, so extra bytes fail as well as missing ones.
  EXPECT_TRUE(zorvela::testing::wait_until([&] {
    return zorvela::testing::read_text(dir.path() / "received.bin") == stop_frame;
  })) << zorvela::testing::read_text(dir.path() / "received.bin")
      << (std::filesystem::exists(dir.path() / "recorder.log")
              ? zorvela::testing::read_text(dir.path() / "recorder.log")
              : "");
  EXPECT_NE(failure(dispatch("start_local_stream", zj::Value::object(), &app)), "");
  ::unsetenv("ZORVELA_RUNTIME_ROOT");
  ::unsetenv("ZORVELA_PYTHON");
  ::unsetenv("FRAME_STANDIN_DIR");
}

}  // namespace
