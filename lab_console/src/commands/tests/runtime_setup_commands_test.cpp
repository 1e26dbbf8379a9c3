/*
 * Sends the runtime readiness and repair commands through a real dispatcher and checks both their
 * replies and the events they emit. Background tasks run on detached threads, while dispatch()
 * blocks until the resolver hands over the reply. EventApp collects the emitted events, so a test
 * can tell a repair that started and failed from one refused while its arguments were decoded. The
 * first test points the runtime at test folders through environment variables, which have to be
 * set before the commands run.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "command_harness.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
using namespace zorvela::commands::testing;
using zorvela::testing::TempDir;

namespace {

class EventApp : public FakeApp {
 public:
  // Locked because a command may emit from a thread other than the test's.
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(std::string(event), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// Turns the asynchronous reply into a return value. The resolver holds a reference to answer, so
// this frame has to stay until the future is ready.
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

// Both run on the asynchronous runtime; the repair's progress reaches the page as events.
TEST(RuntimeSetupCommands, ReadinessAnswersItsRecordAndARepairReportsThroughEvents) {
  TempDir dir;
  // Copied into a string before PATH is changed, since the pointer from getenv may not survive a
  // setenv.
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT, 1);
  ::unsetenv("ZORVELA_PYTHON");
  EventApp app;
  const zj::Value readiness = ok(dispatch("local_get_runtime_readiness", zj::Value::object(), &app));
  EXPECT_TRUE(readiness.contains("ready"));
  EXPECT_TRUE(readiness.contains("dependencies"));

  ::setenv("PATH", (dir / "empty").c_str(), 1);
  // PATH now names a folder that was not created, and installPython is false, so the repair can
  // neither find an interpreter there nor install one.
  const std::string error =
      failure(dispatch("local_repair_runtime", {{"installPython", false}, {"includeGpu", false}}, &app));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_NE(error.find("runtime was not found"), std::string::npos) << error;
  // front() and back() below need at least one event.
  ASSERT_FALSE(app.events.empty());
  EXPECT_EQ(app.events.front().first, "runtime-setup-progress");
  // The payload is JSON text, so it is parsed before its phase is read. The last event has to
  // report the failure that the reply also carries.
  EXPECT_EQ(zj::loads(app.events.back().second)["phase"], "failed");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("ZORVELA_RUNTIME_ROOT");
}

// Arguments are refused by the command layer's decoding, before admission: no event.
TEST(RuntimeSetupCommands, RepairArgumentsAreRefusedByTheirDecoding) {
  // Two cases leave out a key and two give a wrong type. Nothing is converted: neither "yes" nor 1
  // passes for a boolean.
  const std::pair<zj::Value, std::string> cases[] = {
      {{{"installPython", false}},
       "invalid args `includeGpu` for command `local_repair_runtime`: command local_repair_runtime missing required "
       "key includeGpu"},
      {{{"includeGpu", false}},
       "invalid args `installPython` for command `local_repair_runtime`: command local_repair_runtime missing "
       "required key installPython"},
      {{{"installPython", "yes"}, {"includeGpu", false}},
       "invalid args `installPython` for command `local_repair_runtime`: invalid type: string \"yes\", expected a "
       "boolean"},
      {{{"installPython", false}, {"includeGpu", 1}},
       "invalid args `includeGpu` for command `local_repair_runtime`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& [payload, text] : cases) {
    // A new app for each case, so that its event list can be checked for emptiness.
    EventApp app;
    EXPECT_EQ(failure(dispatch("local_repair_runtime", payload, &app)), text) << payload.dump();
    EXPECT_TRUE(app.events.empty());
  }
}

}  // namespace
