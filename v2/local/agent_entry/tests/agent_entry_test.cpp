// The agent entry through the desktop's launch line and as a script: one
// envelope line per run, the exit statuses, and what the strict desktop
// reader makes of the reply.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;

namespace {

// One launch of the module. An empty file_text leaves req.json absent, so a case cannot ask for a
// request file of zero bytes.
struct Case {
  const char* name;
  std::string file_text;  // written to req.json unless empty
  std::vector<std::string> args;
  int status;
  const char* reply_command;  // expected "command" of the reply; nullptr: no reply
  const char* reply_error;    // expected "error", or nullptr for a success envelope
};

// Reply without its time stamp, for comparing two runs.
json::Value stable(std::string text) {
  // Takes pretty and one-line replies alike, because it compares parsed values and not text. The
  // strict reader also makes a bare NaN in the reply a failure.
  json::Value v = json::loads_strict(text);
  v.erase("completedAt");
  return v;
}

}  // namespace

TEST(AgentEntry, LaunchLineRepliesAndStatuses) {
  zt::TempDir dir;
  const std::string req = (dir / "req.json").string();
  const std::string catalog = (dir / "cat.json").string();
  const std::string gone_track = (dir / "gone.track").string();
  // Kept in a named string because the table below stores a bare pointer to its text, which has to
  // stay alive until the loop ends.
  const std::string gone_error = "[Errno 2] No such file or directory: '" + gone_track + "'";
  // Several rows prove a choice by making the other source differ. In "last value wins" the first
  // --command-json is a lone brace, which would end with status 1 if it were parsed, and req.json
  // holds "y" but is not named on the command line, so only "z" may come back.
  const std::vector<Case> cases = {
      {"status file", R"({"command": "agent.status"})", {"--command-file", req}, 0, "agent.status", nullptr},
      {"error envelope", R"({"command": "nope"})", {"--command-file", req}, 0, "nope", "unsupported command: nope"},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"command\": \"agent.status\"}",
       {"--command-file", req},
       0,
       "agent.status",
       nullptr},
      {"cyrillic stays", R"({"command": "рыба"})", {"--command-file", req}, 0, "рыба", "unsupported command: рыба"},
      {"array request", "[1]", {"--command-file", req}, 0, nullptr, "command is required"},
      {"json text", "", {"--command-json", R"({"action": "agent.status"})"}, 0, nullptr, nullptr},
      {"empty file option",
       "",
       {"--command-file", "", "--command-json", R"({"command": "x"})"},
       0,
       "x",
       "unsupported command: x"},
      {"file wins",
       R"({"command": "from-file"})",
       {"--command-json", R"({"command": "x"})", "--command-file", req},
       0,
       "from-file",
       "unsupported command: from-file"},
      {"last value wins",
       R"({"command": "y"})",
       {"--command-json", "{", "--command-json", R"({"command": "z"})"},
       0,
       "z",
       "unsupported command: z"},
      {"no options", "", {}, 0, "agent.status", nullptr},
      {"track that cannot be read",
       R"({"command": "behavior.analyze_track", "trackFile": ")" + gone_track + R"("})",
       {"--command-file", req},
       0,
       "behavior.analyze_track",
       gone_error.c_str()},
      {"missing file", "", {"--command-file", (dir / "gone.json").string()}, 1, nullptr, nullptr},
      {"invalid json", "{\"command\": ", {"--command-file", req}, 1, nullptr, nullptr},
      {"unknown option", "", {"--bogus"}, 2, nullptr, nullptr},
      {"option without value", "", {"--command-file"}, 2, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the previous one's request file.
    stdfs::remove(req);
    if (!c.file_text.empty()) zt::write_text(req, c.file_text);
    const auto r = zt::run_module("agent_entry", c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    // A run that fails before the command leaves standard output empty, so the desktop has no
    // partial reply to parse. Status 2 marks wrong options and brings the usage text; status 1
    // marks a request that could not be read.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(r.err.empty());
      if (c.status == 2) {
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
      }
      continue;
    }
    ASSERT_FALSE(r.out.empty());
    // The first line break has to be the last character, which rules out both a second line and a
    // missing end of line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    const json::Value reply = json::loads_strict(r.out);
    EXPECT_EQ(reply["ok"], c.reply_error == nullptr);
    // A null expectation leaves the field unchecked. The array request and the request with
    // "action" alone do reply, but have no "command" text to compare.
    if (c.reply_command) {
      EXPECT_EQ(reply["command"], c.reply_command);
    }
    if (c.reply_error) {
      EXPECT_EQ(reply["error"], c.reply_error);
    }
  }
}

TEST(AgentEntry, LayoutsStrictRepliesAndBothStartForms) {
  zt::TempDir dir;
  const std::string req = (dir / "req.json").string();
  // NaN is not standard JSON, yet the request reader takes it, which lets the test follow one
  // non-finite number into both the reply and the stored catalogue.
  zt::write_text(req, R"({"command": "behavior.catalog.write", "catalogPath": ")" + (dir / "c.json").string() +
                          R"(", "catalog": {"baseline": NaN, "name": "Рыбы"}})");

  const auto line = zt::run_module("agent_entry", {"--command-file", req});
  ASSERT_EQ(line.exit_code, 0) << line.err;
  // Non-finite numbers reach the desktop as null; the stored file keeps the word.
  const json::Value reply = json::loads_strict(line.out);
  EXPECT_TRUE(reply["result"]["catalog"]["baseline"].is_null());
  EXPECT_NE(line.out.find("\"name\": \"Рыбы\""), std::string::npos) << line.out;
  EXPECT_NE(zt::read_text(dir / "c.json").find("NaN"), std::string::npos);

  // "--pre" is a shortened "--pretty": the parser accepts a prefix that fits one option.
  const auto pretty = zt::run_module("agent_entry", {"--command-file", req, "--pre"});
  ASSERT_EQ(pretty.exit_code, 0) << pretty.err;
  // The prefix fixes the two-space indent and also the order of the first keys.
  EXPECT_EQ(pretty.out.rfind("{\n  \"ok\": true,\n  \"command\": \"behavior.catalog.write\",\n", 0), 0u) << pretty.out;
  EXPECT_EQ(stable(pretty.out)["result"]["catalog"]["name"], "Рыбы");

  {
    zorvela::proc::SpawnOptions o;
    // The same request goes through the script file instead of the module. It writes the catalogue
    // a second time, so the time stamps differ between the runs and are erased from both replies
    // before the comparison.
    o.argv = {zt::python_executable(), (stdfs::path(zt::runtime_local_dir()) / "agent_entry.py").string(),
              "--command-file", req};
    const auto script = zorvela::proc::run(o, std::chrono::minutes(1));
    ASSERT_EQ(script.exit_code, 0) << script.err;
    json::Value a = stable(script.out), b = stable(line.out);
    for (json::Value* v : {&a, &b})
      for (const char* key : {"createdAt", "updatedAt"}) (*v)["result"]["catalog"].erase(key);
    EXPECT_EQ(a, b);
  }

  // The assertions run inside the child process, so a failed one shows up as a non-zero exit code
  // and a traceback. The empty streams show that importing the module runs no command.
  const auto loaded = zt::run_python(
      "import agent_entry, sys\nassert 'ethology_engine' in sys.modules\n"
      "assert agent_entry.main is sys.modules['ethology_engine'].main");
  EXPECT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "");
  EXPECT_EQ(loaded.err, "");

  // Help is a parse exit with status 0, printed on standard output and not on the error stream.
  // The description has to stand as a paragraph of its own.
  const auto help = zt::run_module("agent_entry", {"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Path to agent command JSON"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\n\nZorvela ethology engine\n"), std::string::npos) << help.out;
}
