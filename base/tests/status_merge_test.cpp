/*
 * Exercises merging a few JSON keys into a job's status file, which several threads and processes
 * may update at once. Each merge reads the current record, updates it and puts a new file in its
 * place, holding a lock on the folder so that no update is lost. The tests check the exact text
 * written, what happens to damaged, missing or non-object files, and that the locking works inside
 * one process and against another.
 */
#include "base/status_merge.h"
#include "base/job_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/process.h"

#include "testing/support.h"

namespace zorvela::status {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// An updated key stays where it was and a new one goes to the end, so the order of the file is
// stable across merges. The exact comparison also fixes the two-space indent, raw UTF-8 and no
// final newline.
TEST(StatusMerge, KeysKeepTheirPlaceAndNewOnesFollow) {
  TempDir dir;
  auto path = (dir / zorvela::job_folder::kStatusFile).string();
  write_text(path, R"({"status": "running", "frames": 3})");
  merge_keys(path, json::loads(R"({"frames": 4, "message": "Привет"})"));
  EXPECT_EQ(read_text(path), "{\n  \"status\": \"running\",\n  \"frames\": 4,\n  \"message\": \"Привет\"\n}");
}

// The folder "sub" does not exist beforehand, so the first merge has to create it. Half-written
// JSON counts as an empty record and is overwritten, but valid JSON of another type throws and the
// file keeps its content.
TEST(StatusMerge, UnreadableOrMissingStartsEmptyButNonObjectIsRefused) {
  TempDir dir;
  auto path = (dir / "sub" / zorvela::job_folder::kStatusFile).string();
  merge_keys(path, json::loads(R"({"a": 1})"));
  EXPECT_EQ(json::loads(read_text(path)), json::loads(R"({"a": 1})"));
  write_text(path, R"({"half": )");
  merge_keys(path, json::loads(R"({"b": 2})"));
  EXPECT_EQ(read_text(path), "{\n  \"b\": 2\n}");
  write_text(path, "[1, 2]");
  EXPECT_THROW(merge_keys(path, json::loads(R"({"c": 3})")), std::runtime_error);
  EXPECT_EQ(read_text(path), "[1, 2]");
}

// The refusal names the value's type as the interpreter does, since the job
// script prints it as the write's error text.
TEST(StatusMerge, ARecordThatIsNoObjectIsNamedByItsPythonType) {
  TempDir dir;
  auto path = (dir / zorvela::job_folder::kStatusFile).string();
  const std::pair<const char*, const char*> cases[] = {
      {"[1, 2]", "'list' object has no attribute 'update'"}, {"7", "'int' object has no attribute 'update'"},
      {"2.5", "'float' object has no attribute 'update'"},   {"\"x\"", "'str' object has no attribute 'update'"},
      {"true", "'bool' object has no attribute 'update'"},   {"null", "'NoneType' object has no attribute 'update'"},
  };
  for (const auto& [content, message] : cases) {
    write_text(path, content);
    std::string got;
    try {
      merge_keys(path, json::loads(R"({"c": 3})"));
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, message) << content;
    EXPECT_EQ(read_text(path), content);
    json::Value record = json::loads(content);
    // Without this the message from merge_keys would still be there and the check on update_object
    // would pass even if it threw nothing.
    got.clear();
    try {
      update_object(record, json::loads(R"({"c": 3})"));
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, message) << content;
  }
}

TEST(StatusMerge, RequireExistingLeavesAMissingFileAlone) {
  TempDir dir;
  auto path = (dir / zorvela::job_folder::kStatusFile).string();
  MergeOptions o;
  o.require_existing = true;
  EXPECT_FALSE(merge_keys(path, json::loads(R"({"a": 1})"), o));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The old record is read through the link, so "status" survives in the result, but the new file
// takes the place of the link itself and its target keeps its old text.
TEST(StatusMerge, ALinkAtThePathIsReplacedNotWrittenThrough) {
  TempDir dir;
  auto path = (dir / zorvela::job_folder::kStatusFile).string();
  auto elsewhere = (dir / "elsewhere.json").string();
  write_text(elsewhere, R"({"status": "running"})");
  std::filesystem::create_symlink(elsewhere, path);
  merge_keys(path, json::loads(R"({"frames": 4})"));
  // symlink_status looks at the path itself; plain status would follow a link and could not tell
  // the difference.
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(path)));
  EXPECT_EQ(read_text(elsewhere), R"({"status": "running"})");
  EXPECT_EQ(read_text(path), "{\n  \"status\": \"running\",\n  \"frames\": 4\n}");
}

TEST(StatusMerge, NonFiniteValuesAreWrittenAsNull) {
  TempDir dir;
  auto path = (dir / zorvela::job_folder::kStatusFile).string();
  // The lenient loads accepts Infinity and NaN, which is how such values get into the update.
  auto timing = json::loads(R"({"tracker_timing": {"effective_fps": Infinity, "x": NaN, "y": -Infinity, "z": 1.5}})");
  merge_keys(path, timing);
  auto text = read_text(path);
  EXPECT_EQ(text.find("Infinity"), std::string::npos);
  EXPECT_EQ(text.find("NaN"), std::string::npos);
  // The strict parser reads the result back, which shows that the file is standard JSON.
  auto back = json::loads_strict(text);
  EXPECT_TRUE(back["tracker_timing"]["effective_fps"].is_null());
  EXPECT_EQ(back["tracker_timing"]["z"], 1.5);
}

// Writers on many threads: every key arrives and no temporary file is left.
TEST(StatusMerge, ConcurrentWritersLoseNothing) {
  TempDir dir;
  auto path = (dir / zorvela::job_folder::kStatusFile).string();
  std::vector<std::thread> threads;
  // Eight threads with 25 distinct keys each make 200. Two merges that read the same old record
  // would each write back without the other's key, and the count would fall short.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        json::Value u = json::Value::object();
        u["k" + std::to_string(t) + "_" + std::to_string(i)] = i;
        merge_keys(path, u);
      }
    });
  for (auto& th : threads) th.join();
  auto back = json::loads(read_text(path));
  EXPECT_EQ(back.size(), 200u);
  int files = 0;
  // Counts whatever is left in the folder, so a lock file beside the record would fail the test as
  // well as a forgotten temporary one.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1);
}

// A writer in another process that holds the folder lock across its own
// read-modify-write: our merge waits for it, so neither key is lost.
TEST(StatusMerge, WaitsForAnotherProcessHoldingTheFolderLock) {
  TempDir dir;
  auto path = (dir / zorvela::job_folder::kStatusFile).string();
  write_text(path, R"({"status": "running"})");
  // The child locks the directory, not the file, because the file is swapped by a rename and a
  // lock on the old one would not hold back a writer that opens the new one. It reads the record
  // before creating "held" and sleeps before writing, so its copy is stale if anyone writes in
  // between. The lock is released when the process exits.
  const std::string code =
      "import fcntl, json, os, sys, time\n"
      "d = os.open(sys.argv[1], os.O_RDONLY)\n"
      "fcntl.flock(d, fcntl.LOCK_EX)\n"
      "p = os.path.join(sys.argv[1], '" +
      std::string(zorvela::job_folder::kStatusFile) +
      "')\n"
      "r = json.load(open(p))\n"
      "open(os.path.join(sys.argv[1], 'held'), 'w').close()\n"
      "time.sleep(0.5)\n"
      "r['track_published'] = True\n"
      "json.dump(r, open(p + '.x', 'w'))\n"
      "os.replace(p + '.x', p)\n";
  proc::SpawnOptions o;
  o.argv = {testing::python_executable(), "-c", code, dir.str()};
  auto child = proc::spawn(o);
  // Waits up to 500 times 10 ms, or 5 s, for the marker. Merging before it appears could finish
  // before the child has the lock and would prove nothing.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir / "held"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(std::filesystem::exists(dir / "held"));
  // If this did not wait for the lock, the child's later replace would put back its older copy and
  // `tracker_timing` would be lost.
  merge_keys(path, json::loads(R"({"tracker_timing": {"fps": 1}})"));
  EXPECT_EQ(child.wait(), 0);
  auto back = json::loads(read_text(path));
  EXPECT_EQ(back["track_published"], true);
  EXPECT_TRUE(back["tracker_timing"].is_object());
}

}  // namespace
}  // namespace zorvela::status
