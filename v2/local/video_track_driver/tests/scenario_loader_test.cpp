/*
 * Checks, without starting a driver or an interpreter, how a task's scenario entry is read and
 * verified against the package's manifest. The first test covers the pure text helpers; the others
 * use a fixture that writes a tiny entry.py under a temporary data home and builds tasks pointing
 * at it. Each test writes its own manifest before calling verify_signed_scenario_entry, which
 * yields an entry, an empty result for tasks of another kind, or an exception whose text the tests
 * compare.
 */
#include "video_track_driver/scenario_loader.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "common/py_error.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace zorvela::video_track_driver {
namespace {

namespace stdfs = std::filesystem;
using zorvela::testing::write_text;

TEST(ScenarioLoader, KeyTextAndEntryForms) {
  const json::Value task = json::loads(R"({"a": null, "b": false, "c": 0, "d": "", "e": [], "f": {},
    "g": "x", "h": 7, "i": true, "j": 0.5})");
  // Values that Python treats as false, and a missing key, all read as empty text, so callers need
  // only one test for "not given".
  for (const char* key : {"a", "b", "c", "d", "e", "f", "missing"}) EXPECT_EQ(scenario_key_text(task, key), "") << key;
  EXPECT_EQ(scenario_key_text(task, "g"), "x");
  EXPECT_EQ(scenario_key_text(task, "h"), "7");
  // Python's spelling, not JSON's "true".
  EXPECT_EQ(scenario_key_text(task, "i"), "True");
  EXPECT_EQ(scenario_key_text(task, "j"), "0.5");
  struct Case {
    const char* in;
    const char* out;
  };
  // Doubled slashes, "." parts and a trailing slash go away and an empty path becomes ".", but
  // ".." stays, so a path that climbs can still be recognised after normalising.
  for (const auto& c : std::vector<Case>{
           {"a//./b", "a/b"}, {"./entry.py", "entry.py"}, {"", "."}, {".", "."}, {"a/../b", "a/../b"}, {"dir/", "dir"}})
    EXPECT_EQ(normal_entry_form(c.in), c.out) << c.in;
}

class LoaderFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before the loader runs, because the folder of installed packages is looked up
    // below this data home.
    env.set("XDG_DATA_HOME", home.str());
    root = home.path() / "Zorvela" / "Dariza" / "scenarios" / "installed" / "pkg" / "1";
    stdfs::create_directories(root);
    write_text(root / "entry.py", code);
  }
  json::Value task(const std::string& extra = "{}") const {
    json::Value t = json::loads(R"({"scenario_tracking_abi": "zorvela-tracking-python-v1",
      "scenario_tracking_entrypoint": "entry.py", "scenario_tracking_callable": "track"})");
    t["scenario_package_root"] = root.string();
    // Merged last, so a test can replace any default, including the package root.
    t.update(json::loads(extra));
    return t;
  }
  void manifest(const std::string& text) const { write_text(root / "manifest.json", text); }
  // The manifest record that matches entry.py exactly. The code below is 17 + 14 = 31 bytes, so it
  // reads "bytes": 31 with the digest of those bytes.
  std::string good() const {
    return R"({"path": "entry.py", "bytes": )" + std::to_string(code.size()) + R"(, "sha256": ")" + sha256_hex(code) +
           "\"}";
  }
  zorvela::testing::TempDir home;
  zorvela::testing::ScopedEnv env;
  stdfs::path root;
  std::string code = "def track(**kw):\n    return {}\n";
};

TEST_F(LoaderFiles, OtherTasksTouchNothing) {
  // No manifest exists: a task that asks for no package never reads one.
  for (const char* extra :
       {R"({"scenario_tracking_abi": null})", R"({"scenario_tracking_abi": "zorvela-tracking-python-v2"})"})
    EXPECT_FALSE(verify_signed_scenario_entry(task(extra))) << extra;
  // The key missing altogether must act like the null and the other version above: an empty
  // result, not an exception.
  json::Value t = task();
  t.erase("scenario_tracking_abi");
  EXPECT_FALSE(verify_signed_scenario_entry(t));
}

TEST_F(LoaderFiles, ManifestRules) {
  struct Case {
    std::string manifest;
    std::string want;  // the code, "ok", or "error" for an error that is no code
  };
  const std::string g = good();
  // Wrong in both size and digest, so it is refused wherever it is the record that counts.
  const std::string bad_digest = R"({"path": "entry.py", "bytes": 1, "sha256": "00"})";
  // Paths match by exact case, so "Entry.py" does not declare "entry.py". A manifest without files
  // is merely "not declared", while a record that is no object is an error even with a good record
  // after it.
  for (const auto& c : std::vector<Case>{
           {"{\"files\": [" + g + "]}", "ok"},
           // Only the first record of a path counts.
           {"{\"files\": [" + g + ", " + bad_digest + "]}", "ok"},
           {"{\"files\": [" + bad_digest + ", " + g + "]}", "scenario_tracking_entrypoint_checksum_invalid"},
           {R"({"files": [{"path": "Entry.py"}]})", "scenario_tracking_entrypoint_not_declared"},
           {R"({})", "scenario_tracking_entrypoint_not_declared"},
           {R"({"files": null})", "scenario_tracking_entrypoint_not_declared"},
           // Bytes as text convert as int() does.
           {R"({"files": [{"path": "entry.py", "bytes": ")" + std::to_string(code.size()) + R"(", "sha256": ")" +
                sha256_hex(code) + "\"}]}",
            "ok"},
           // A declared size int() cannot read fails as int() does.
           {R"({"files": [{"path": "entry.py", "bytes": "many", "sha256": "x"}]})",
            "ValueError: invalid literal for int() with base 10: 'many'"},
           {R"({"files": [{"path": "entry.py", "bytes": [1], "sha256": "x"}]})",
            "TypeError: int() argument must be a string, a bytes-like object or a real number, not 'list'"},
           {R"({"files": [{"path": "entry.py", "bytes": null, "sha256": "x"}]})",
            "TypeError: int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
           {R"({"files": [5, )" + g + "]}", "error"},
           {R"([1, 2])", "error"},
           {R"({"files": )", "error"},
       }) {
    // Only the manifest changes between cases; entry.py stays as SetUp wrote it.
    manifest(c.manifest);
    std::string got;
    try {
      auto entry = verify_signed_scenario_entry(task());
      // "none" matches no expected value, so an empty result fails the case.
      got = entry ? "ok" : "none";
      if (entry) {
        EXPECT_EQ(entry->module_name, "zorvela_signed_scenario_" + sha256_hex(code).substr(0, 16));
        // Compared in canonical form because the returned path is resolved, and the temporary
        // folder may itself lie behind a symlink.
        EXPECT_EQ(entry->entry_path, stdfs::canonical(root / "entry.py"));
        EXPECT_EQ(entry->callable_name, "track");
      }
    } catch (const ScenarioCheckError& e) {
      // Handlers are tried in order, so the two specific types must come before std::exception,
      // which would reduce their text to a bare "error".
      got = e.what();
    } catch (const pyerr::Error& e) {
      got = pyerr::last_line(e);
    } catch (const std::exception&) {
      got = "error";
    }
    EXPECT_EQ(got, c.want) << c.manifest;
  }
}

TEST_F(LoaderFiles, PathAndNameChecks) {
  // The manifest is valid here, so each refusal comes from the task's own values.
  manifest("{\"files\": [" + good() + "]}");
  struct Case {
    std::string extra;
    std::string code;
  };
  // A callable of 0 is refused just like an empty name. An empty entrypoint gets a different code:
  // its normal form is ".", which is a path the manifest does not list.
  for (const auto& c : std::vector<Case>{
           {R"({"scenario_tracking_callable": "1track"})", "scenario_tracking_entrypoint_invalid"},
           {R"({"scenario_tracking_callable": ""})", "scenario_tracking_entrypoint_invalid"},
           {R"({"scenario_tracking_callable": 0})", "scenario_tracking_entrypoint_invalid"},
           {R"({"scenario_tracking_entrypoint": "/etc/passwd"})", "scenario_tracking_entrypoint_invalid"},
           {R"({"scenario_package_root": "/no/such/folder"})", "scenario_tracking_entrypoint_invalid"},
           {R"({"scenario_tracking_entrypoint": ""})", "scenario_tracking_entrypoint_not_declared"},
       }) {
    EXPECT_EQ(zorvela::testing::failure_of<ScenarioCheckError>([&] { verify_signed_scenario_entry(task(c.extra)); }),
              c.code)
        << c.extra;
  }
}

}  // namespace
}  // namespace zorvela::video_track_driver
