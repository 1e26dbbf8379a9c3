#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "base/process.h"
#include "capture_feeds/streams.h"
#include "command_harness.h"
#include "local_store/groups.h"
#include "local_store/projects.h"
#include "local_store/stream_store.h"
#include "local_store/videos.h"
#include "testing/support.h"
#include "testing/thread_starts.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace feeds = zorvela::feeds;
namespace store = zorvela::store;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;
using zorvela::testing::TempDir;

namespace {

// Runs tasks on detached threads and blocks until the resolver has delivered the reply. It can be
// called from several threads at once, because the dispatcher and the promise are local to each
// call.
zc::Reply dispatch(const std::string& command, const zj::Value& payload, zc::AppHandle* app) {
  zc::Dispatcher dispatcher(zc::build_command_table(), [](std::function<void()> task) { std::thread(task).detach(); });
  std::promise<zc::Reply> answer;
  zc::Invoke invoke;
  invoke.command = command;
  invoke.payload = payload;
  invoke.app = app;
  invoke.resolver = [&answer](zc::Reply r) { answer.set_value(std::move(r)); };
  dispatcher.dispatch_or_reject(std::move(invoke));
  return answer.get_future().get();
}

// The page's road for one camera, against the stand-in capture feed.
TEST(StreamCommands, StartListTrackAndStopRecordingThroughTheDispatcher) {
  TempDir dir;
  fsys::create_directories(dir.path() / "runtime" / "local");
  fsys::copy_file(fsys::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console/src/capture_feeds/tests/stand_in/capture_feed.py",
                  dir.path() / "runtime" / "local" / "capture_feed.py");
  ::setenv("ZORVELA_RUNTIME_ROOT", (dir.path() / "runtime").c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  const fsys::path clip = dir.path() / "clip.avi";
  write_clip(clip);
  ::setenv("FEED_STANDIN_RECORDING", clip.c_str(), 1);

  // Opened after XDG_DATA_HOME is set, so that the store lies in the temporary folder.
  auto s = store::open_local_store({});
  const auto project = store::create_project_folder(s, "Cams", std::string("adult_tank_top")).id;
  const auto group = store::create_group(s, project, "Tank", "#123456").id;
  FakeApp app;
  auto& manager = *app.state().feeds;
  feeds::StreamRequest request;
  request.project_id = project;
  request.group_id = group;
  request.name = "Top";
  // The requested width of 100 is below the accepted range and the 10000 of the next stream above
  // it. The listing further down shows them as 320 and 7680.
  const std::string id = ok(dispatch(
      "local_create_stream",
      {{"projectId", project}, {"groupId", group}, {"cameraIndex", 0}, {"name", "Top"}, {"captureWidth", 100}}, &app));
  const std::string wide = ok(dispatch(
      "local_create_stream",
      {{"projectId", project}, {"groupId", group}, {"cameraIndex", 1}, {"name", "Wide"}, {"captureWidth", 10000}},
      &app));
  // Camera indexes start at 0 while the message counts from 1, so index 1 is reported as Camera 2.
  EXPECT_EQ(
      failure(dispatch("local_create_stream",
                       {{"projectId", project}, {"groupId", group}, {"cameraIndex", 1}, {"name", "Again"}}, &app)),
      "Camera 2 is already assigned to Wide. Remove that assignment before reusing the physical camera.");

  EXPECT_EQ(ok(dispatch("local_start_stream", {{"streamId", id}}, &app)), zj::Value(nullptr));
  // A successful start does not prove that the script has got as far as writing its arguments, so
  // the file is waited for.
  ASSERT_TRUE(
      zorvela::testing::wait_until([&] { return fsys::exists(manager.app_data() / "streams" / id / "argv.json"); }));
  // Renamed while the feed runs; the listing must show the new name and still report it as
  // streaming.
  EXPECT_EQ(ok(dispatch("local_rename_stream", {{"streamId", id}, {"name", "Side"}}, &app)), zj::Value(nullptr));
  zj::Value listed = ok(dispatch("local_list_streams", zj::Value::object(), &app));
  ASSERT_EQ(listed.size(), 2u);
  // Rows are told apart by id, so the test does not depend on their order.
  for (const auto& r : listed) {
    if (r["id"] == id) {
      EXPECT_EQ(r["name"], "Side");
      EXPECT_EQ(r["status"], "streaming");
      EXPECT_EQ(r["width"], 320);
    } else {
      EXPECT_EQ(r["width"], 7680);
    }
  }
  EXPECT_EQ(ok(dispatch("local_delete_stream", {{"streamId", wide}}, &app)), zj::Value(nullptr));

  zj::Value task = {{"experiment_scenario_id", "fry_plate_top"}, {"detector_profile_id", "zorvela-fry-plate-pose-v57"}};
  EXPECT_EQ(ok(dispatch("local_start_tracking", {{"streamId", id}, {"scenarioTaskFields", task}}, &app)),
            zj::Value(nullptr));
  // An unknown stream is an error here, not a silent success.
  EXPECT_EQ(failure(dispatch("local_stop_tracking", {{"streamId", "ghost"}}, &app)), "Stream not found: ghost");
  zj::Value stopped = ok(dispatch("local_stop_recording", {{"streamId", id}}, &app));
  // Read through a newly opened store, so the row has to be in the database itself. The reply must
  // name that same video.
  const auto rows = store::query_videos(store::open_local_store({}), project, group);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(stopped["videoId"], rows[0].id);
  EXPECT_EQ(ok(dispatch("local_stop_stream", {{"streamId", id}}, &app)), zj::Value(nullptr));

  {
    // Feeds still registered are ended under the lock that guards the map. wait() reaps each
    // child, and the entries are cleared last because the loop needs them.
    auto guard = manager.processes_lock.lock();
    for (auto& [key, child] : manager.processes) {
      zorvela::proc::terminate_tree(child.pid());
      child.wait();
    }
    manager.processes.clear();
  }
  for (const char* name : {"ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON", "XDG_DATA_HOME", "FEED_STANDIN_RECORDING"})
    ::unsetenv(name);
}

}  // namespace

namespace {

// Feeds alive whose command line names the stream, read from /proc.
int feeds_running_for(const std::string& stream_id) {
  int n = 0;
  for (const auto& entry : fsys::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read. Its files then give empty text, which
    // matches nothing.
    std::ifstream cmd(entry.path() / "cmdline"), stat(entry.path() / "stat");
    const std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    const std::string state((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in brackets and may contain a bracket itself, so the last one is
    // searched for. In "12 (a) b) Z 1" it is the one before " Z", and the state letter follows two
    // places on.
    const auto close = state.rfind(')');
    // A zombie has ended and merely waits to be reaped, so it does not count as running.
    if (close != std::string::npos && close + 2 < state.size() && state[close + 2] == 'Z') continue;
    if (cmdline.find("capture_feed") != std::string::npos && cmdline.find(stream_id) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

// Two starts of one stream sent at once both answer null, and one feed runs:
// the start that finds the other's feed registered ends its own.
TEST(StreamCommands, TwoStartsOfOneStreamLeaveOneFeed) {
  TempDir dir;
  fsys::create_directories(dir.path() / "runtime" / "local");
  fsys::copy_file(fsys::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console/src/capture_feeds/tests/stand_in/capture_feed.py",
                  dir.path() / "runtime" / "local" / "capture_feed.py");
  ::setenv("ZORVELA_RUNTIME_ROOT", (dir.path() / "runtime").c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  auto s = store::open_local_store({});
  const auto project = store::create_project_folder(s, "Cams", std::string("adult_tank_top")).id;
  const auto group = store::create_group(s, project, "Tank", "#123456").id;
  FakeApp app;
  auto& manager = *app.state().feeds;
  const std::string id = ok(dispatch(
      "local_create_stream", {{"projectId", project}, {"groupId", group}, {"cameraIndex", 0}, {"name", "Top"}}, &app));
  // The outcome depends on how the two threads meet, so the race is run five times. Each round
  // starts with no registered feed, because the previous one clears the map.
  for (int round = 0; round < 5; ++round) {
    auto first = std::async(std::launch::async, [&] {
      return dispatch("local_start_stream", {{"streamId", id}}, &app);
    });
    auto second = std::async(std::launch::async, [&] {
      return dispatch("local_start_stream", {{"streamId", id}}, &app);
    });
    EXPECT_EQ(ok(first.get()), zj::Value(nullptr));
    EXPECT_EQ(ok(second.get()), zj::Value(nullptr));
    EXPECT_EQ(manager.registered_names(), (std::set<std::string>{id}));
    // The surplus feed may still be shutting down when both replies are in, so the count is given
    // time to settle at one.
    EXPECT_TRUE(zorvela::testing::wait_until([&] { return feeds_running_for(id) == 1; })) << feeds_running_for(id);
    // Held to the end of the round, so the map cannot change while its feeds are being ended.
    auto guard = manager.processes_lock.lock();
    for (auto& [key, child] : manager.processes) {
      zorvela::proc::terminate_tree(child.pid());
      child.wait();
    }
    manager.processes.clear();
  }
  for (const char* name : {"ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON", "XDG_DATA_HOME"}) ::unsetenv(name);
}

// A feed whose output relay cannot be started fails its start with the
// thread error and is ended: nothing is left running that no stop could reach.
TEST(StreamCommands, AFeedWhoseRelayCannotStartIsEndedAndTheStartFails) {
  TempDir dir;
  fsys::create_directories(dir.path() / "runtime" / "local");
  fsys::copy_file(fsys::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console/src/capture_feeds/tests/stand_in/capture_feed.py",
                  dir.path() / "runtime" / "local" / "capture_feed.py");
  ::setenv("ZORVELA_RUNTIME_ROOT", (dir.path() / "runtime").c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  auto s = store::open_local_store({});
  const auto project = store::create_project_folder(s, "Cams", std::string("adult_tank_top")).id;
  const auto group = store::create_group(s, project, "Tank", "#123456").id;
  FakeApp app;
  auto& manager = *app.state().feeds;
  const std::string id = ok(dispatch(
      "local_create_stream", {{"projectId", project}, {"groupId", group}, {"cameraIndex", 0}, {"name", "Top"}}, &app));

  // Armed right before the start, after the stream was created, so the refusal falls within the
  // start command.
  zorvela::testing::thread_starts::refuse_next(1);
  const zc::Reply refused = dispatch("local_start_stream", {{"streamId", id}}, &app);
  // Reset before anything else is dispatched, as the later commands need their threads.
  zorvela::testing::thread_starts::refuse_next(0);
  EXPECT_EQ(failure(refused), "failed to spawn thread");
  EXPECT_TRUE(manager.registered_names().empty());
  // Checked without waiting: the feed has to be gone by the time the failed start answers.
  EXPECT_EQ(feeds_running_for(id), 0);
  // The failed start must not leave the stream listed as streaming.
  for (const auto& r : ok(dispatch("local_list_streams", zj::Value::object(), &app)))
    EXPECT_NE(r["status"], "streaming");

  // The next start, with threads to spare, runs the feed.
  EXPECT_EQ(ok(dispatch("local_start_stream", {{"streamId", id}}, &app)), zj::Value(nullptr));
  // The earlier failure left no entry behind that would block or double this one.
  EXPECT_EQ(manager.registered_names(), (std::set<std::string>{id}));
  {
    auto guard = manager.processes_lock.lock();
    for (auto& [key, child] : manager.processes) {
      zorvela::proc::terminate_tree(child.pid());
      child.wait();
    }
    manager.processes.clear();
  }
  for (const char* name : {"ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON", "XDG_DATA_HOME"}) ::unsetenv(name);
}
