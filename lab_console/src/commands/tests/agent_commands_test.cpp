#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>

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
  // Output that is not one JSON value: the record reader's text and position.
  struct Output {
    const char* script;
    const char* error;
  };
  for (const Output& o :
       {Output{"pass\n", "Failed to parse agent command output: EOF while parsing a value at line 1 column 0"},
        Output{"print('not json')\n", "Failed to parse agent command output: expected ident at line 1 column 2"},
        Output{"print('{\"a\": NaN}')\n", "Failed to parse agent command output: expected value at line 1 column 7"},
        Output{"print('{}\\n{}')\n", "Failed to parse agent command output: trailing characters at line 2 column 1"}}) {
    zorvela::testing::write_text(dir / "runtime" / "local" / "agent_entry.py", o.script);
    EXPECT_EQ(failure(invoke("local_agent_command", {{"commandJson", "{}"}})), o.error) << o.script;
  }
  EXPECT_EQ(files_in(commands), 0u);

  // A module that never ran leaves its command file; only a run consumes it.
  fsys::remove(dir / "runtime" / "local" / "agent_entry.py");
  EXPECT_EQ(failure(invoke("local_agent_command", {{"commandJson", "{}"}})).rfind("Python entrypoint agent_entry", 0),
            0u);
  EXPECT_EQ(files_in(commands), 1u);

  // The command file goes through the store's atomic write, with its texts.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit was {};
  ::getrlimit(RLIMIT_FSIZE, &was);
  struct rlimit small = was;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const std::string written = failure(invoke("local_agent_command", {{"commandJson", std::string(64, ' ')}}));
  ::setrlimit(RLIMIT_FSIZE, &was);
  ::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(written, "Cannot write a temporary data file: File too large (os error 27)");
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

// A track of 120 frames at 32 frames per second: still, then cruising, then darting.
TEST(AgentCommands, AnalyzeTrackThroughTheBuiltEntryGivesAPlausibleSummary) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", fsys::path(zorvela::testing::runtime_local_dir()).parent_path().c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  zj::Value rows = zj::Value::array();
  double x = 100.0;
  for (int frame = 1; frame <= 120; ++frame) {
    x += frame <= 40 ? 0.0 : frame <= 80 ? 2.0 : 10.0;
    rows.push_back({{"num", frame},
                    {"time", (frame - 1) / 32.0},
                    {"x", x},
                    {"y", 50.0 + frame % 7},
                    {"x_zone", x < 300 ? 10.0 : 60.0},
                    {"y_zone", 50.0}});
  }
  const fsys::path track = dir / "fish one.json";
  zorvela::testing::write_text(track, zj::dumps(rows, zj::compact()));
  const zj::Value request = {{"command", "behavior.analyze_track"}, {"trackFile", track.string()}};

  const zj::Value envelope = ok(invoke("local_agent_command", {{"commandJson", zj::dumps(request, zj::compact())}}));
  std::vector<std::string> keys;
  for (auto it = envelope.begin(); it != envelope.end(); ++it) keys.push_back(it.key());
  // The module's value as any JSON value is written: members in key order at every depth.
  EXPECT_EQ(keys, (std::vector<std::string>{"command", "completedAt", "ok", "result"}));
  std::vector<std::string> result_keys;
  for (auto it = envelope["result"].begin(); it != envelope["result"].end(); ++it) result_keys.push_back(it.key());
  EXPECT_FALSE(result_keys.empty());
  EXPECT_TRUE(std::is_sorted(result_keys.begin(), result_keys.end())) << zj::dumps(envelope["result"], zj::compact());
  EXPECT_EQ(envelope["ok"], true);
  EXPECT_EQ(envelope["command"], "behavior.analyze_track");
  const zj::Value& result = envelope["result"];
  EXPECT_EQ(result["trackFile"], track.string());
  EXPECT_EQ(result["frameCount"], 120);
  EXPECT_NEAR(result["durationSec"].get<double>(), 119.0 / 32.0, 1e-3);
  // Every frame has one state and one zone: the counts add up to the frames.
  for (const char* counts : {"stateFrameCounts", "zoneFrameCounts"}) {
    std::int64_t total = 0;
    for (const auto& [label, n] : result[counts].items()) total += n.get<std::int64_t>();
    EXPECT_EQ(total, 120) << counts;
  }
  EXPECT_GE(result["stateFrameCounts"].size(), 2u);  // still and moving frames are told apart
  EXPECT_TRUE(result["stateFrameCounts"].contains(result["dominantState"].get<std::string>()));
  EXPECT_TRUE(result["zoneFrameCounts"].contains(result["dominantZone"].get<std::string>()));
  EXPECT_GT(result["peakSpeedPxPerSec"].get<double>(), result["meanSpeedPxPerSec"].get<double>());
  EXPECT_GT(result["episodeCount"].get<int>(), 0);
  for (const auto& episode : result["motionEpisodes"]) {
    EXPECT_GE(episode["startFrame"].get<int>(), 1);
    EXPECT_LE(episode["startFrame"].get<int>(), episode["endFrame"].get<int>());
    EXPECT_LE(episode["endFrame"].get<int>(), 120);
  }
  EXPECT_EQ(files_in(zorvela::app::app_data_dir() / "agent" / "commands"), 0u);
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

// The Behaviour tab's road for one animal of a shoal: the group tracker's
// document repeats its primary's rows at the top, and the animal asked for
// is answered from its own rows (fish_02 swims 3 px a frame at 30 frames a
// second, the primary 1).
TEST(AgentCommands, AnalyzeTrackThroughTheBuiltEntryAnswersForTheAnimalAskedFor) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", fsys::path(zorvela::testing::runtime_local_dir()).parent_path().c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  auto rows_of = [](const char* id, double step) {
    zj::Value rows = zj::Value::array();
    for (int frame = 1; frame <= 31; ++frame)
      rows.push_back({{"num", frame},
                      {"time", (frame - 1) / 30.0},
                      {"coord_x", 100.0 + step * frame},
                      {"coord_y", 50.0},
                      {"identity_id", id}});
    return rows;
  };
  const zj::Value doc = {
      {"format", "zorvela-track-v1-multi"},
      {"primaryIdentityId", "fish_01"},
      {"track_data", rows_of("fish_01", 1.0)},
      {"identities", zj::Value::array({{{"identityId", "fish_01"}, {"track_data", rows_of("fish_01", 1.0)}},
                                       {{"identityId", "fish_02"}, {"track_data", rows_of("fish_02", 3.0)}}})}};
  const fsys::path track = dir / "shoal.track";
  zorvela::testing::write_text(track, zj::dumps(doc, zj::compact()));
  // The mean counts the track's first frame too, with its speed of 0: 30 of 31 frames move.
  const std::tuple<const char*, double, double> cases[] = {{"fish_01", 30.0, 29.032}, {"fish_02", 90.0, 87.097}};
  for (const auto& [id, speed, mean] : cases) {
    const zj::Value request = {
        {"command", "behavior.analyze_track"}, {"trackFile", track.string()}, {"identityId", id}, {"maxEpisodes", 0}};
    const zj::Value envelope = ok(invoke("local_agent_command", {{"commandJson", zj::dumps(request, zj::compact())}}));
    EXPECT_EQ(envelope["result"]["meanSpeedPxPerSec"], mean) << id;
    EXPECT_EQ(envelope["result"]["peakSpeedPxPerSec"], speed) << id;
  }
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

}  // namespace
