/*
 * Writes real status files in a temporary folder and checks the JSON that write_status leaves
 * there, then covers tracker_published_track and utc_now_iso. The WriteStatus fixture collects
 * console lines, which is how a test sees a write failure that is reported and not thrown. Tests
 * seed the file where needed, write with or without the merge flag (the third argument), and parse
 * the result strictly.
 */
#include "video_track_driver/status_file.h"
#include "base/job_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "common/csv.h"
#include "testing/support.h"

namespace zorvela::video_track_driver {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

json::Value J(const char* text) { return json::loads(text); }

class WriteStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    set_console([this](const std::string& line) { lines.push_back(line); });
  }
  // The sink set in SetUp holds this, so it has to be cleared before the fixture and its vector
  // are destroyed.
  void TearDown() override { set_console({}); }
  json::Value read() { return json::loads_strict(read_text(path)); }
  TempDir dir;
  // Built from dir, so dir must stay declared above it: members are initialised in declaration
  // order.
  std::string path = (dir / zorvela::job_folder::kStatusFile).string();
  std::vector<std::string> lines;
};

TEST_F(WriteStatus, MergeIntoMissingFileAddsWriterKeysButNoStatusOrPid) {
  write_status(path, J(R"({"preview_kind": "source_frame"})"), true);
  auto v = read();
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Comparing vectors fixes the order too: the caller's key first, then the writer's four.
  EXPECT_EQ(keys, (std::vector<std::string>{"preview_kind", "error", "error_code", "exit_code", "updated_at"}));
  EXPECT_TRUE(v["error"].is_null());
}

TEST_F(WriteStatus, NonTerminalMergeClearsAnErrorAndSetsThePid) {
  write_text(path, R"({"status": "error", "error": "x", "exit_code": 3})");
  write_status(path, J(R"({"status": "running"})"), true);
  auto v = read();
  EXPECT_EQ(v["status"], "running");
  EXPECT_TRUE(v["error"].is_null());
  EXPECT_TRUE(v["exit_code"].is_null());
  EXPECT_TRUE(v["error_code"].is_null());
  EXPECT_EQ(v["wrapper_pid"], static_cast<std::int64_t>(::getpid()));
}

TEST_F(WriteStatus, TerminalMergeKeepsAnotherWritersCodes) {
  write_text(path, R"({"error_code": "E1", "exit_code": 2})");
  write_status(path, J(R"({"status": "error", "error": "y"})"), true);
  auto v = read();
  // The new data names no codes, so E1 and 2 survive from the file, while error takes the new
  // value.
  EXPECT_EQ(v["error_code"], "E1");
  EXPECT_EQ(v["exit_code"], 2);
  EXPECT_EQ(v["error"], "y");
}

TEST_F(WriteStatus, ReplaceAndPidRules) {
  // Without the merge flag the data is written without the error, code or pid keys, even for a
  // failed status.
  write_status(path, J(R"({"status": "failed"})"));
  auto v = read();
  EXPECT_FALSE(v.contains("error"));
  EXPECT_FALSE(v.contains("exit_code"));
  EXPECT_FALSE(v.contains("wrapper_pid"));

  write_text(path, R"({"wrapper_pid": 100})");
  write_status(path, J(R"({"status": "completed"})"), true);
  // A terminal status keeps the pid already in the file; the same write without merging, next,
  // drops it.
  EXPECT_EQ(read()["wrapper_pid"], 100);

  write_status(path, J(R"({"status": "completed"})"));
  EXPECT_FALSE(read().contains("wrapper_pid"));

  write_text(path, R"({"status": "paused", "wrapper_pid": 1})");
  write_status(path, J(R"({"x": 1})"), true);
  // The new data has no status, so the pid rule goes by the merged one: "paused" from the file is
  // not terminal, and 1 gives way to this process's pid.
  EXPECT_EQ(read()["wrapper_pid"], static_cast<std::int64_t>(::getpid()));
}

TEST_F(WriteStatus, ArrayFileIsKeptAndReported) {
  write_text(path, "[]");
  write_status(path, J(R"({"status": "running"})"), true);
  EXPECT_EQ(read_text(path), "[]");
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("[STATUS] Error writing status: ", 0), 0u);
}

TEST_F(WriteStatus, HalfAnObjectIsReplacedByTheNewData) {
  write_text(path, R"({"status": "runn)");
  write_status(path, J(R"({"status": "completed", "message": "Готово"})"), true);
  auto text = read_text(path);
  EXPECT_NE(text.find("\"message\": \"Готово\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto v = read();
  // Status and message, plus error, error_code, exit_code and updated_at; a completed status adds
  // no wrapper_pid.
  EXPECT_EQ(v.size(), 6u);
}

TEST_F(WriteStatus, PathWithoutExtensionAndUnwritableFolder) {
  // The nested folder does not exist yet, so the write has to create it.
  auto bare = (dir / "nested" / "status").string();
  write_status(bare, J(R"({"status": "running"})"));
  EXPECT_EQ(json::loads(read_text(bare))["status"], "running");
  // A regular file stands where the folder should be, so this write fails and gives the single
  // console line.
  write_text(dir / "file", "x");
  write_status((dir / "file" / zorvela::job_folder::kStatusFile).string(), J(R"({"status": "running"})"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[STATUS] Error writing status: ", 0), 0u);
}

TEST(TrackerPublishedTrack, Table) {
  TempDir dir;
  auto path = (dir / zorvela::job_folder::kStatusFile).string();
  EXPECT_TRUE(tracker_published_track(path));
  struct Case {
    const char* text;
    bool published;
  } cases[] = {
      {"not json", true},
      {"[]", true},
      {R"({"status": "completed"})", true},
      {R"({"track_published": false})", false},
      {R"({"track_published": null})", false},
      {R"({"track_published": 0})", false},
      {R"({"track_published": "false"})", true},
      {R"({"track_published": true})", true},
  };
  // Only a present false, null or 0 counts as unpublished. An unreadable document, a non-object or
  // an absent key gives true, and so does the string "false".
  for (const auto& c : cases) {
    write_text(path, c.text);
    EXPECT_EQ(tracker_published_track(path), c.published) << c.text;
  }
  // Bytes that are no UTF-8 text are not a file that cannot tell: the caller hears of it.
  write_text(path, "{\"track_published\": \"\xff\"}");
  EXPECT_THROW(tracker_published_track(path), zorvela::csv::Utf8Error);
}

TEST(UtcNowIso, PythonIsoformWithOffset) {
  // Python's isoformat omits the fraction when the microseconds are zero, hence the optional
  // group.
  EXPECT_TRUE(std::regex_match(utc_now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
}

}  // namespace
}  // namespace zorvela::video_track_driver
