/*
 * Checks the JSON and status file helpers against real files: lenient reading, the exact written
 * form, replacing or merging a status, and finding a tool's settings in a task. The status tests
 * build on one file step by step, so the order of the writes matters. One test polls the file from
 * a second thread while it is rewritten, to show that a reader gets a whole record each time.
 */
#include "freeswim_bridge/helpers.h"
#include "base/job_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "testing/support.h"

namespace zorvela::freeswim_bridge {
namespace {

using json::Value;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Whatever cannot be read as JSON comes back as null, not as an error. That covers broken text, a
// leading byte order mark, bytes that are not UTF-8, an empty file, an absent file and a folder.
TEST(BridgeHelpers, ReadJsonFile) {
  TempDir dir;
  struct Case {
    const char* bytes;
    Value out;
  } cases[] = {
      {"{\"a\": NaN}", nullptr},  // checked below: NaN is kept
      {"[1, 2]", json::loads("[1, 2]")}, {"{bad", nullptr}, {"\xEF\xBB\xBF{}", nullptr},
      {"{\"a\": \"\xff\"}", nullptr},    {"", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto p = dir / ("f" + std::to_string(n++) + ".json");
    write_text(p, c.bytes);
    Value v = _read_json_file(p);
    // The counter was already raised for the file name, so 1 means the first case. NaN is unequal
    // to itself and needs its own check.
    if (n == 1) {
      EXPECT_TRUE(std::isnan(v["a"].get<double>()));
      continue;
    }
    EXPECT_EQ(v, c.out) << c.bytes;
  }
  EXPECT_TRUE(_read_json_file(dir / "missing.json").is_null());
  EXPECT_TRUE(_read_json_file(dir.path()).is_null());
}

TEST(BridgeHelpers, WriteJsonFileForm) {
  TempDir dir;
  auto path = dir / "a" / "b" / "out.json";
  // Neither folder "a" nor "b" exists yet; the write has to create both.
  _write_json_file(path, json::loads(R"({"name": "Zoë", "items": [], "bad": -Infinity})"));
  // The form is two spaces of indent, letters outside ASCII as they are, an empty list on one
  // line, -Infinity as a bare word, and no newline at the end.
  EXPECT_EQ(read_text(path), "{\n  \"name\": \"Zoë\",\n  \"items\": [],\n  \"bad\": -Infinity\n}");
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary sibling left behind
}

TEST(BridgeHelpers, WriteStatusReplacesOrMerges) {
  TempDir dir;
  auto path = dir / "job" / zorvela::job_folder::kStatusFile;
  // A merge with no file to merge into starts a new record.
  write_status(path, json::loads(R"({"status": "running", "frames": 1, "score": NaN})"), true);
  Value first = json::loads(read_text(path));
  EXPECT_EQ(first["status"], "running");
  EXPECT_TRUE(first["score"].is_null());  // the desktop reads the status file strictly
  EXPECT_EQ(std::prev(first.end()).key(), "updated_at");

  // Known keys keep their place and new ones go to the end, so "message" lands after "updated_at".
  // The caller's own "updated_at" is overwritten with the time of the write.
  write_status(path, json::loads(R"({"frames": 2, "message": "m", "updated_at": "caller"})"), true);
  Value merged = json::loads(read_text(path));
  std::vector<std::string> keys;
  for (auto it = merged.begin(); it != merged.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "frames", "score", "updated_at", "message"}));
  EXPECT_EQ(merged["frames"], 2);
  EXPECT_NE(merged["updated_at"], "caller");

  // Without the third argument the old record is replaced, which leaves just the status and the
  // time stamp.
  write_status(path, json::loads(R"({"status": "completed"})"));
  Value replaced = json::loads(read_text(path));
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced["status"], "completed");

  // Torn text cannot be merged, so the result holds the new key and the time stamp.
  write_text(path, "{torn");
  write_status(path, json::loads(R"({"a": 1})"), true);
  EXPECT_EQ(json::loads(read_text(path)).size(), 2u);
  // Values that count as empty start from an empty mapping; others cannot be updated.
  for (const char* empty : {"0", "false", "\"\"", "[]", "0.0"}) {
    write_text(path, empty);
    write_status(path, json::loads(R"({"c": 1})"), true);
    EXPECT_EQ(json::loads(read_text(path))["c"], 1) << empty;
  }
  for (const char* full : {"[1]", "7", "true", "\"x\""}) {
    write_text(path, full);
    EXPECT_THROW(write_status(path, json::loads(R"({"c": 1})"), true), std::exception) << full;
    // The refusal comes before any write, so the old content survives to the byte.
    EXPECT_EQ(read_text(path), full);
  }
}

TEST(BridgeHelpers, PollerNeverSeesAPartialStatus) {
  TempDir dir;
  auto path = dir / zorvela::job_folder::kStatusFile;
  // Written before the poller starts, because a file that cannot be read counts as bad.
  write_status(path, json::loads(R"({"status": "running", "frames": 0})"));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread poller([&] {
    while (!done) {
      std::string text;
      try {
        text = read_text(path);
        Value v = json::loads(text);
        if (!v.is_object() || !v.contains("updated_at")) ++bad;
      } catch (const std::exception&) {
        ++bad;
      }
      ++reads;
    }
  });
  for (int i = 0; i < 1000; ++i) {
    Value line = Value::object();
    line["frames"] = i;
    // Lengths run from 200 to 249 characters, so records grow and shrink and a leftover tail would
    // show up as broken JSON.
    line["message"] = std::string(200 + i % 50, 'x');
    write_status(path, line, true);
  }
  // Set before the join; the poller loops until it sees the flag.
  done = true;
  poller.join();
  EXPECT_EQ(bad.load(), 0);
  // Guards against a pass in which the poller never read the file.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(json::loads(read_text(path))["frames"], 999);
}

TEST(BridgeHelpers, FindToolSettings) {
  Value task = Value::object();
  EXPECT_TRUE(_find_tool_settings(task, "zebrazoom").is_null());
  task["external_tool_config_json"] = "[1]";
  EXPECT_TRUE(_find_tool_settings(task, "zebrazoom").is_null());
  task["external_tool_config_json"] = R"({"toolSettings": {"toolId": "zebrazoom"}})";
  EXPECT_TRUE(_find_tool_settings(task, "zebrazoom").is_null());
  // An entry that is no object is skipped, "ZebraZoom" fails on its case, and of the two that
  // match after trimming the first one wins, hence n is 1.
  task["external_tool_config_json"] = R"({"toolSettings": [3, {"toolId": "ZebraZoom", "n": 0},
      {"toolId": " zebrazoom ", "n": 1}, {"toolId": "zebrazoom", "n": 2}]})";
  EXPECT_EQ(_find_tool_settings(task, "zebrazoom")["n"], 1);
  EXPECT_TRUE(_find_tool_settings(task, "dlc").is_null());
  task["external_tool_config_json"] = json::loads(R"({"toolSettings": [{"toolId": "zebrazoom"}]})");
  EXPECT_TRUE(_find_tool_settings(task, "zebrazoom").is_null());  // JSON text only
}

}  // namespace
}  // namespace zorvela::freeswim_bridge
