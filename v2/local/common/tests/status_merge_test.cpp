/*
 * Checks the locked read, change and write cycle that updates a JSON object in a status file. A
 * callback edits the parsed object and the result is written back whole, while refused input
 * leaves the file untouched. The tests compare the file's text byte for byte, run threads against
 * a separate Python process, and try the options for missing, damaged and replaced files.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/json.h"
#include "common/status_merge.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace sm = zorvela::status_merge;
using zorvela::json::Value;

TEST(StatusMerge, MergesKeysInPlaceAndWritesIndentedWithoutFinalBreak) {
  zt::TempDir dir;
  const auto path = (dir / "status.json").string();
  zt::write_text(path, "{\"status\": \"starting\", \"progress\": 3}");
  // The existing key status keeps its place, progress stays untouched, and the new keys follow in
  // the order they were set.
  auto merged = sm::merge_json_object(path, [](Value& d) {
    d["status"] = "running";
    d["mjpeg_url"] = "http://127.0.0.1:1/stream";
    d["note"] = "Fisch \u00e4";
  });
  ASSERT_TRUE(merged);
  // The umlaut is expected as plain UTF-8, not as an escape sequence.
  EXPECT_EQ(zt::read_text(path),
            "{\n  \"status\": \"running\",\n  \"progress\": 3,\n  \"mjpeg_url\": \"http://127.0.0.1:1/stream\",\n"
            "  \"note\": \"Fisch \u00e4\"\n}");
  // No temporary sibling stays behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_LE(files, 2);  // the status file and its lock file
}

TEST(StatusMerge, RefusalsLeaveTheFileAsItWas) {
  zt::TempDir dir;
  const auto path = (dir / "status.json").string();
  // By default a missing file makes the merge return false without calling the callback, which
  // would fail the test.
  EXPECT_FALSE(sm::merge_json_object(path, [](Value&) { FAIL(); }));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The three texts are valid JSON of the wrong kind, no JSON at all, and a valid object behind a
  // byte order mark. The last one must stay last, because the merge after the loop starts from it.
  for (const std::string bad : {"[1, 2]", "not json", "\xEF\xBB\xBF{}"}) {
    zt::write_text(path, bad);
    EXPECT_ANY_THROW(sm::merge_json_object(path, [](Value& d) { d["x"] = 1; }));
    EXPECT_EQ(zt::read_text(path), bad);
  }
  sm::MergeOptions bom;
  bom.allow_bom = true;
  EXPECT_TRUE(sm::merge_json_object(path, [](Value& d) { d["x"] = 1; }, bom));
  // The byte order mark is accepted on reading but not written back.
  EXPECT_EQ(zt::read_text(path), "{\n  \"x\": 1\n}");
}

// Four threads add 25 keys each and Python adds 25 more, 125 in all. Each writer replaces the
// whole object, so two overlapping cycles would drop a key. Python locks the sibling file ending
// in .lock, so the merge must take its lock on that same file.
TEST(StatusMerge, ConcurrentMergesLoseNoKey) {
  zt::TempDir dir;
  const auto path = (dir / "status.json").string();
  // The threads use the default options, under which a missing file would be left missing.
  zt::write_text(path, "{}");
  std::vector<std::thread> threads;
  // The thread number is captured by value, as the loop changes t while earlier threads are
  // running.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        sm::merge_json_object(path, [&](Value& d) { d["k" + std::to_string(t) + "_" + std::to_string(i)] = i; });
    });
  // A second process merging into the same file at the same time.
  auto other = zt::run_python(
      "import fcntl, json, os, sys\n"
      "p = sys.argv[1]\n"
      "for i in range(25):\n"
      "    with open(p + '.lock', 'a') as lk:\n"
      "        fcntl.flock(lk, fcntl.LOCK_EX)\n"
      "        d = json.load(open(p))\n"
      "        d['py_%d' % i] = i\n"
      "        open(p + '.tmp', 'w').write(json.dumps(d))\n"
      "        os.replace(p + '.tmp', p)\n",
      {path});
  // The join comes before the assertion, which returns from the test on failure. Destroying a
  // thread that is still joinable would end the whole program.
  for (auto& th : threads) th.join();
  ASSERT_EQ(other.exit_code, 0) << other.err;
  Value d = zorvela::json::loads(zt::read_text(path));
  EXPECT_EQ(d.size(), 125u);
}

// The job script's writer: created when missing, a torn file counts as empty,
// a replace drops the old keys; an array is still refused.
TEST(StatusMerge, WriterOptionsCreateRepairAndReplace) {
  zt::TempDir dir;
  // The job folder does not exist yet, so create_missing has to make the parent folder as well as
  // the file.
  const auto path = (dir / "job" / "status.json").string();
  sm::MergeOptions o;
  o.create_missing = true;
  o.unreadable_as_empty = true;
  auto updates = zorvela::json::loads(R"({"frames": 4, "message": "Привет"})");
  ASSERT_TRUE(sm::merge_json_object(path, [&](Value& d) { sm::update_object(d, updates); }, o));
  // The old frames value 3 becomes 4 in its old position, and message is added at the end.
  zt::write_text(path, R"({"status": "running", "frames": 3})");
  sm::merge_json_object(path, [&](Value& d) { sm::update_object(d, updates); }, o);
  EXPECT_EQ(zt::read_text(path), "{\n  \"status\": \"running\",\n  \"frames\": 4,\n  \"message\": \"Привет\"\n}");
  // The text breaks off after the colon, so it cannot be parsed and nothing of it survives.
  zt::write_text(path, R"({"half": )");
  sm::merge_json_object(path, [](Value& d) { d["b"] = 2; }, o);
  EXPECT_EQ(zt::read_text(path), "{\n  \"b\": 2\n}");
  o.replace = true;
  sm::merge_json_object(path, [](Value& d) { d["c"] = 3; }, o);
  EXPECT_EQ(zt::read_text(path), "{\n  \"c\": 3\n}");
  // The option for unreadable files is still on. It does not cover an array, which parses well but
  // is no object to merge into.
  o.replace = false;
  zt::write_text(path, "[1, 2]");
  EXPECT_ANY_THROW(sm::merge_json_object(path, [](Value& d) { d["x"] = 1; }, o));
  EXPECT_EQ(zt::read_text(path), "[1, 2]");
}

// A timing record may carry Infinity or NaN; the status file stays strict JSON.
TEST(StatusMerge, NonFiniteNumbersAreWrittenAsNull) {
  zt::TempDir dir;
  const auto path = (dir / "status.json").string();
  zt::write_text(path, "{}");
  auto timing = zorvela::json::loads(R"({"effective_fps": Infinity, "x": NaN, "y": -Infinity, "z": 1.5})");
  // The special numbers sit one level down, so the conversion to null has to reach nested values.
  sm::merge_json_object(path, [&](Value& d) { d["tracker_timing"] = timing; });
  auto text = zt::read_text(path);
  EXPECT_EQ(text.find("Infinity"), std::string::npos);
  EXPECT_EQ(text.find("NaN"), std::string::npos);
  auto back = zorvela::json::loads_strict(text);
  EXPECT_TRUE(back["tracker_timing"]["effective_fps"].is_null());
  EXPECT_EQ(back["tracker_timing"]["z"], 1.5);
}
