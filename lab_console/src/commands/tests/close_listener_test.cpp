/*
 * Checks that closing the app ends whole process trees, not just the direct children, names each
 * stopped job on the given stream and leaves the registry empty. With nothing registered it prints
 * nothing.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/state.h"
#include "base/process.h"
#include "commands/close_listener.h"
#include "testing/support.h"

namespace proc = zorvela::proc;

namespace {

TEST(CloseRequestListener, EndsEveryRegisteredTrackingTreeAndEmptiesTheRegistry) {
  zorvela::app::AppState state;
  std::ostringstream quiet;
  zorvela::commands::close_request_listener(state, quiet);
  EXPECT_EQ(quiet.str(), "");

  zorvela::testing::TempDir dir;
  std::vector<pid_t> grandchildren;
  for (const char* id : {"v1", "v2"}) {
    auto pidfile = dir / (std::string(id) + ".pid");
    proc::SpawnOptions o;
    // The shell starts sleep in the background and records its pid, so sleep is a grandchild of
    // the test and would outlive a stop that reached only the shell.
    o.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > " + pidfile.string() + "; wait"};
    state.supervisor->jobs().processes.emplace(std::string("video_tracking:") + id, proc::spawn(o));
    for (int i = 0; i < 200 && !std::filesystem::exists(pidfile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The redirection creates the file before echo fills it, so existence alone does not mean that
    // the pid can be read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    grandchildren.push_back(std::stoi(zorvela::testing::read_text(pidfile)));
  }
  // One that has already ended is handled the same way.
  proc::SpawnOptions done;
  done.argv = {"/bin/true"};
  auto finished = proc::spawn(done);
  finished.wait();
  state.supervisor->jobs().processes.emplace("video_tracking:v3", std::move(finished));

  std::ostringstream out;
  zorvela::commands::close_request_listener(state, out);
  EXPECT_EQ(out.str(),
            "Stopping process: video_tracking:v1\nStopping process: video_tracking:v2\nStopping process: "
            "video_tracking:v3\n");
  EXPECT_TRUE(state.supervisor->jobs().processes.empty());
  // The batch workers were told first: a job ended by the close is not theirs to fail.
  EXPECT_TRUE(state.supervisor->stopping());
  for (pid_t p : grandchildren) {
    // The grandchild may take a moment to disappear, so each gets up to 100 × 20 ms, or two
    // seconds.
    for (int i = 0; i < 100 && proc::alive(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(proc::alive(p)) << p;
  }
}

}  // namespace
