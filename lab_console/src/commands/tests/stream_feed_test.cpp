// The desktop's stream commands driving the real capture feed module on a
// test camera (a generated clip behind camera index 0).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/process.h"
#include "command_harness.h"
#include "local_store/groups.h"
#include "local_store/projects.h"
#include "local_store/videos.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace zt = zorvela::testing;
namespace store = zorvela::store;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;

namespace {

// Sends one command through a dispatcher of its own and waits for the reply. What has to last from
// one call to the next, such as the running feed, is kept in the app passed in, not here.
zc::Reply dispatch(const std::string& command, const zj::Value& payload, zc::AppHandle* app) {
  zc::Dispatcher dispatcher(zc::build_command_table(), [](std::function<void()> task) { std::thread(task).detach(); });
  std::promise<zc::Reply> answer;
  zc::Invoke invoke;
  invoke.command = command;
  invoke.payload = payload;
  invoke.app = app;
  invoke.resolver = [&answer](zc::Reply r) { answer.set_value(std::move(r)); };
  dispatcher.dispatch_or_reject(std::move(invoke));
  // Blocks until the resolver has run, so a command answered on a detached thread still finds the
  // promise it holds by reference. A command that never answered would hang the test here.
  return answer.get_future().get();
}

// Standard output of this process goes to a file while it lives, so the
// feed's echoed lines can be read back.
class CapturedStdout {
 public:
  explicit CapturedStdout(const fsys::path& file) : file_(file) {
    // Text buffered before the switch belongs to the real output; unflushed, it would end up in
    // the file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // The descriptor closes on exec, but its copy made by dup2 does not, so a child process that
    // inherits standard output writes to the file too.
    const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  void restore() {
    // A negative saved_ means already restored, so the destructor does nothing after an explicit
    // call.
    if (saved_ < 0) return;
    // Both stream layers are emptied while descriptor 1 still points to the file, or their last
    // lines would miss it.
    std::cout << std::flush;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const { return zt::read_text(file_); }

 private:
  fsys::path file_;
  int saved_ = -1;
};

// Asks for the list anew on each call, so polling it sees the current state. An id that is not
// listed gives null.
zj::Value stream_row(zc::AppHandle* app, const std::string& id) {
  const zj::Value listed = ok(dispatch("local_list_streams", zj::Value::object(), app));
  for (const auto& r : listed)
    if (r["id"] == id) return r;
  return nullptr;
}

}  // namespace

// Replies and rows are gathered first and checked only after the feeds have been ended, because a
// failing ASSERT returns from the test at once and would skip that cleanup.
TEST(StreamFeed, CreateStartRecordTrackAndStopOnATestCamera) {
  zt::TempDir dir;
  const fsys::path clip = dir.path() / "rig.avi";
  write_clip(clip, 60);
  // The key "0" has to match the cameraIndex of the stream created below.
  zt::write_text(
      dir.path() / "rig.json",
      zj::dumps(zj::Value{{"cameras", {{"0", {{"clip", clip.string()}, {"paced", true}, {"loop", true}}}}}}));
  ::setenv("ZORVELA_TEST_CAMERA_RIG", (dir.path() / "rig.json").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT, 1);
  ::setenv("ZORVELA_PYTHON", ZORVELA_TEST_PYTHON, 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);

  // Opened after the environment is set, since the commands and the query at the end must reach
  // the same store as the one that gets this project and group.
  auto s = store::open_local_store({});
  const auto project = store::create_project_folder(s, "Cams", std::string("adult_tank_top")).id;
  const auto group = store::create_group(s, project, "Tank", "#123456").id;
  FakeApp app;
  std::string id, echoed;
  zj::Value streaming, recording, stopped;
  zc::Reply tracking;
  bool ended = false;
  {
    CapturedStdout out(dir.path() / "stdout.txt");
    id = ok(dispatch("local_create_stream",
                     {{"projectId", project}, {"groupId", group}, {"cameraIndex", 0}, {"name", "Top"}}, &app));
    const auto started = dispatch("local_start_stream", {{"streamId", id}}, &app);
    // If the start fails, the steps inside are skipped and the values stay null, so the checks
    // below fail and print the echoed output.
    if (started.ok) {
      zt::wait_until([&] { return stream_row(&app, id)["status"] == "streaming"; }, std::chrono::seconds(60));
      streaming = stream_row(&app, id);
      // Acknowledged by the feed while its models still load.
      const zj::Value fields = {{"experiment_scenario_id", "adult_tank_side"},
                                {"detector_profile_id", "zorvela-zezivo-duridaze-rozi-v2-adult-side"}};
      tracking = dispatch("local_start_tracking", {{"streamId", id}, {"scenarioTaskFields", fields}}, &app);
      const auto rec = dispatch("local_start_recording", {{"streamId", id}}, &app);
      if (rec.ok) {
        zt::wait_until([&] { return stream_row(&app, id)["recording_state"] == "recording"; },
                       std::chrono::seconds(30));
        recording = stream_row(&app, id);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto stop = dispatch("local_stop_recording", {{"streamId", id}}, &app);
        // A refused stop is kept as its error text; the is_object check below then fails and shows
        // it.
        stopped = stop.ok ? zj::loads(stop.json) : zj::Value(stop.error);
      }
      const auto halt = dispatch("local_stop_stream", {{"streamId", id}}, &app);
      ended = halt.ok;
      // The queued replay of the finished video runs to its end before the folders go.
      zt::wait_until(
          [&] {
            const auto jobs = dispatch("local_list_video_tracking_jobs", {{"projectId", project}}, &app);
            // A list that cannot be read ends the wait as well, instead of using up the two
            // minutes.
            if (!jobs.ok) return true;
            const zj::Value list = zj::loads(jobs.json);
            for (const auto& job : list)
              if (job["active"] == true || job["process_registered"] == true) return false;
            return true;
          },
          std::chrono::seconds(120));
    }
    // Restored before reading, so that the flushed tail is in the file and the test's own messages
    // go to the real output.
    out.restore();
    echoed = out.text();
  }
  {
    // Whatever happened above, no feed outlives the test.
    auto& manager = *app.state().feeds;
    // Held over the whole loop and the clear, so no other holder of the lock meets a child that
    // has already been waited for.
    auto guard = manager.processes_lock.lock();
    for (auto& [key, child] : manager.processes) {
      zorvela::proc::terminate_tree(child.pid());
      child.wait();
    }
    manager.processes.clear();
  }
  EXPECT_EQ(streaming["status"], "streaming") << zj::dumps(streaming) << echoed;
  EXPECT_EQ(recording["recording_state"], "recording") << zj::dumps(recording);
  ASSERT_TRUE(stopped.is_object()) << zj::dumps(stopped) << echoed;
  const auto rows = store::query_videos(store::open_local_store({}), project, group);
  // Fatal, because rows[0] is read next.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(stopped["videoId"], rows[0].id);
  EXPECT_TRUE(fsys::exists(stopped["filePath"].get<std::string>()));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(tracking.ok) << tracking.error;
  // Tracking was on: the manifest asked for the replay of the whole video, and it was queued.
  EXPECT_EQ(stopped["authoritativeTracking"]["status"], "queued") << zj::dumps(stopped);
  EXPECT_EQ(stopped["authoritativeTracking"]["videoId"], rows[0].id);
  const zj::Value manifest = zj::loads(zt::read_text(stopped["captureManifestPath"].get<std::string>()));
  EXPECT_EQ(manifest["authoritative_tracking_status"], "queued");
  EXPECT_NE(echoed.find("[Camera Stream " + id + "] "), std::string::npos) << echoed;
  // The echo was read before the forced termination above, so this line can only come from a feed
  // that ended by itself.
  EXPECT_NE(echoed.find("[Camera Stream " + id + "] [STREAM] Exiting normally"), std::string::npos) << echoed;
  for (const char* name : {"ZORVELA_TEST_CAMERA_RIG", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON", "XDG_DATA_HOME"})
    ::unsetenv(name);
}
