#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/paths.h"
#include "command_harness.h"
#include "testing/support.h"

namespace zj = zorvela::json;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;
using zorvela::testing::TempDir;

namespace {

std::size_t files_in(const fsys::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(AgentCommands, TheBuiltEntryAnswersAndNoCommandFileStays) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", fsys::path(zorvela::testing::runtime_local_dir()).parent_path().c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  const fsys::path commands = zorvela::app::app_data_dir() / "agent" / "commands";

  EXPECT_EQ(failure(invoke("local_agent_command", {{"commandJson", std::string(33554433, ' ')}})),
            "command too large (max 33554432 bytes)");
  EXPECT_FALSE(fsys::exists(commands));

  const zj::Value envelope = ok(invoke("local_agent_command", {{"commandJson", R"({"command": "agent.status"})"}}));
  EXPECT_EQ(envelope["command"], "agent.status");
  EXPECT_TRUE(envelope.contains("ok"));
  EXPECT_EQ(files_in(commands), 0u);

  // A runtime whose entry fails with one word on its error stream.
  fsys::create_directories(dir / "runtime" / "local");
  zorvela::testing::write_text(dir / "runtime" / "local" / "agent_entry.py",
                               "import sys\nsys.stderr.write('nope\\n')\nsys.exit(1)\n");
  ::setenv("ZORVELA_RUNTIME_ROOT", (dir / "runtime").c_str(), 1);
  EXPECT_EQ(failure(invoke("local_agent_command", {{"commandJson", "{not json"}})), "nope");
  zorvela::testing::write_text(dir / "runtime" / "local" / "agent_entry.py", "pass\n");
  EXPECT_EQ(failure(invoke("local_agent_command", {{"commandJson", "{}"}})).rfind("Failed to parse agent command output: ", 0), 0u);
  EXPECT_EQ(files_in(commands), 0u);
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

}  // namespace
