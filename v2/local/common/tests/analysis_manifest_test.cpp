/*
 * Tests loading, saving and seeding of a JSON manifest on real files in temporary folders. The
 * cases follow one document through its life: its text form, a load that tolerates bad content, a
 * save that sets such content aside, and a save that is stopped halfway.
 */
#include "common/analysis_manifest.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/atomic_file.h"
#include "testing/support.h"

namespace zorvela::manifest {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Lists the files in dir whose name contains ".unreadable-", the mark by which the tests recognise
// a set-aside copy.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".unreadable-") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(AnalysisManifest, TextFormKeepsOrderTokensAndNonAscii) {
  auto doc = json::loads(R"({"b": NaN, "a": {"x": [1, -Infinity]}, "é": "ü", "e": {}, "l": []})");
  EXPECT_EQ(text(doc),
            "{\n  \"b\": NaN,\n  \"a\": {\n    \"x\": [\n      1,\n      -Infinity\n    ]\n  },\n"
            "  \"é\": \"ü\",\n  \"e\": {},\n  \"l\": []\n}");
}

TEST(AnalysisManifest, LoadSkipsBomAndKeepsUnreadableBytesOnSave) {
  TempDir dir;
  auto path = dir / "v.analysis.json";
  // A missing file loads as an empty object and is not flagged as unreadable.
  EXPECT_EQ(load(path).document, json::Value::object());
  EXPECT_FALSE(load(path).unreadable_bytes);

  write_text(path, "\xEF\xBB\xBF{\"a\": NaN}");
  auto bom = load(path);
  EXPECT_FALSE(bom.unreadable_bytes);
  // NaN is the one value unequal to itself, so this proves the token was read as NaN.
  EXPECT_TRUE(bom.document["a"].get<double>() != bom.document["a"].get<double>());

  // Two valid JSON texts that are not objects, one cut-off object, and one string holding a byte
  // that is not UTF-8. Each must be flagged and load as an empty object.
  const std::string bad_cases[] = {"[1, 2]", "{\"a\": ", "{\"a\": \"\xff\"}", "42"};
  for (const auto& bad : bad_cases) {
    TempDir d;
    auto p = d / "m.json";
    write_text(p, bad);
    auto loaded = load(p);
    ASSERT_TRUE(loaded.unreadable_bytes) << bad;
    EXPECT_EQ(loaded.document, json::Value::object());
    loaded.document["k"] = 1;
    // The returned path names the copy holding the old bytes, while p receives the new document.
    auto copy = save(p, loaded);
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_text(*copy), bad);
    EXPECT_EQ(read_text(p), "{\n  \"k\": 1\n}");
    EXPECT_EQ(kept_copies(d.path()).size(), 1u);
  }
}

TEST(AnalysisManifest, SaveCreatesFoldersAndAnInterruptedWriteLeavesTheOldFile) {
  TempDir dir;
  auto path = dir / "a" / "b" / "m.json";
  Loaded loaded;
  loaded.document["x"] = 1;
  // Nothing unreadable was loaded, so no copy is made and the result is empty.
  EXPECT_FALSE(save(path, loaded));
  EXPECT_EQ(read_text(path), "{\n  \"x\": 1\n}");

  // Throwing just before the rename simulates a crash after the new content was written but before
  // it replaced the old file.
  fs::set_atomic_write_observer([](const char* point) {
    if (std::string(point) == "before_rename") throw std::runtime_error("stopped");
  });
  loaded.document["x"] = 2;
  EXPECT_THROW(save(path, loaded), std::runtime_error);
  // The observer outlives this test unless cleared, and would make later saves throw.
  fs::set_atomic_write_observer(nullptr);
  EXPECT_EQ(read_text(path), "{\n  \"x\": 1\n}");
}

TEST(AnalysisManifest, SeedLeavesPresentKeysAlone) {
  auto doc = json::loads(R"({"a": null, "b": 1})");
  // A key holding null counts as present, so 5 is not stored; only the absent "c" is added, at the
  // end.
  seed(doc, "a", 5);
  seed(doc, "c", 6);
  EXPECT_EQ(text(doc), "{\n  \"a\": null,\n  \"b\": 1,\n  \"c\": 6\n}");
}

}  // namespace
}  // namespace zorvela::manifest
