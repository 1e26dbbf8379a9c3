/*
 * Checks the command handler that lists and runs the behaviour analysers, both called from C++ and
 * through the Python module. The tests move from the listing, through requests that come back as
 * an ok=false reply or end in an exception, to full runs on track files written into a temporary
 * directory. Replies are compared as JSON values, so texts, key names and in places the number and
 * order of keys are held fixed. The last test runs a Python script and compares everything it
 * prints.
 */
#include <gtest/gtest.h>

#include "common/py_error.h"

#include "analysis_registry/registry.h"
#include "base/json.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace reg = zorvela::analysis_registry;
namespace fx = zorvela::analyzers::fixture;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

// The ids are compared as an ordered list, so reordering the registry fails here. Equal addresses
// from two calls show that one registry object serves both.
TEST(AnalysisRegistry, ListsTheFiveInOrderOncePerProcess) {
  const json::Value out = reg::handle_analyzer_command("behavior.analyzers.list", json::Value::object());
  ASSERT_EQ(out["ok"], true);
  std::vector<std::string> ids;
  for (const auto& a : out["analyzers"]) {
    ids.push_back(a["id"].get<std::string>());
    EXPECT_EQ(a["available"], true) << a["id"];
    EXPECT_EQ(a["missing_packages"], json::Value::array());
    // Ten fields per analyser: a field added to or dropped from the listing fails here even if the
    // ones read above stay the same.
    EXPECT_EQ(a.size(), 10u);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"wavelet", "hmm", "umap_hdbscan", "matrix_profile", "vae"}));
  EXPECT_EQ(&reg::registry(), &reg::registry());
  EXPECT_EQ(reg::registry()[0], reg::registry()[0]);
  EXPECT_EQ(reg::module_names(),
            (std::vector<std::string>{"spectral_analysis", "hidden_state_analysis", "manifold_analysis",
                                      "motif_analysis", "autoencoder_analysis"}));
}

TEST(AnalysisRegistry, RefusalTable) {
  struct Case {
    const char* command;
    const char* request;
    const char* error;
  };
  // The id is matched by exact case, and a numeric id keeps its own spelling in the message, 3 as
  // '3' and 3.0 as '3.0', while 0 counts as no id. The rows also fix the order of the checks: an
  // empty request lacks the id and both lists, and the reply names the id.
  const std::vector<Case> cases = {
      {"behavior.analyzers.run", R"({"analyzer_id": "HMM", "track_files_a": ["a"], "track_files_b": ["b"]})",
       "Unknown analyzer id: 'HMM'"},
      {"behavior.analyzers.run", R"({"analyzer_id": 3, "track_files_a": ["a"], "track_files_b": ["b"]})",
       "Unknown analyzer id: '3'"},
      {"behavior.analyzers.run", R"({"analyzer_id": 3.0, "track_files_a": ["a"], "track_files_b": ["b"]})",
       "Unknown analyzer id: '3.0'"},
      {"behavior.analyzers.run", R"({})", "analyzer_id is required"},
      {"behavior.analyzers.run", R"({"analyzer_id": 0, "track_files_a": ["a"], "track_files_b": ["b"]})",
       "analyzer_id is required"},
      {"behavior.analyzers.run", R"({"analyzer_id": "hmm", "track_files_a": ["a"], "track_files_b": []})",
       "track_files_a and track_files_b are required"},
      {"behavior.analyzers.run", R"({"analyzer_id": "hmm", "track_files_a": ["a"], "pixels_per_cm": " 12.5 "})",
       "track_files_a and track_files_b are required"},
      {"behavior.analyzers.describe", R"({})", "unknown analyzers command: behavior.analyzers.describe"},
      // The lists' elements are the analyser's to read: the refusals come first.
      {"behavior.analyzers.run", R"({"track_files_a": [1], "track_files_b": [2]})", "analyzer_id is required"},
      {"behavior.analyzers.run", R"({"analyzer_id": "nope", "track_files_a": [1], "track_files_b": [null]})",
       "Unknown analyzer id: 'nope'"},
      {"behavior.analyzers.run", R"({"analyzer_id": "hmm", "track_files_a": [1], "track_files_b": []})",
       "track_files_a and track_files_b are required"},
  };
  // The whole reply is compared, so a refusal may carry nothing besides ok and error.
  for (const auto& c : cases) {
    const json::Value out = reg::handle_analyzer_command(c.command, json::loads(c.request));
    EXPECT_EQ(out, json::Value({{"ok", false}, {"error", c.error}})) << c.request;
  }
  // A scale that is no number fails the command before any other check; a list
  // element that names no file fails the analyser it reaches.
  // Each fails as the interpreter's own conversion of the value does.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"({"pixels_per_cm": "abc"})", "ValueError"},
      {R"({"pixels_per_cm": ""})", "ValueError"},
      {R"({"pixels_per_cm": "1_2"})", "ValueError"},
      {R"({"pixels_per_cm": "inf"})", "ValueError"},
      {R"({"pixels_per_cm": [1]})", "TypeError"},
      {R"({"analyzer_id": "x", "track_files_a": 5})", "TypeError"},
      {R"({"analyzer_id": "x", "params": 3})", "TypeError"},
      {R"({"analyzer_id": "x", "params": [5]})", "TypeError"},
      {R"({"analyzer_id": "x", "params": [["a", 1, 2]]})", "ValueError"},
      {R"({"analyzer_id": "hmm", "track_files_a": [1], "track_files_b": ["b"]})", "TypeError"},
  };
  // The id "x" is not registered, yet these rows expect an exception and not the unknown-id reply,
  // so the lists and params must be converted before the id is looked up. A pair list entry of the
  // wrong length is a ValueError, as in Python's dict(), while an entry that cannot be iterated is
  // a TypeError.
  for (const auto& [request, kind] : bad) {
    try {
      reg::handle_analyzer_command("behavior.analyzers.run", json::loads(request));
      ADD_FAILURE() << "no error for " << request;
    } catch (const zorvela::pyerr::Error& e) {
      EXPECT_EQ(e.kind(), kind) << request << ": " << e.what();
    }
  }
}

TEST(AnalysisRegistry, RunsTheSequenceAnalysers) {
  TempDir dir;
  // Each group gets three tracks of 900 frames. The fourth burst argument is a third of the
  // period, 30 for group a and 8 for group b, and the last one moves by 3 from track to track so
  // that they are not copies.
  auto group = [&](const std::string& name, int period) {
    return fx::write_group(dir.path(), name, 3, [=](int i) {
      fx::TrackPlan s;
      s.n_frames = 900;
      s.speed = fx::burst_speed(15, 200, period, period / 3, i * 3);
      // Gives 900 to 902 for period 90 and 240 to 242 for period 24, so no two tracks share a
      // seed.
      s.seed = static_cast<std::uint64_t>(period * 10 + i);
      return s;
    });
  };
  auto a = group("a", 90), b = group("b", 24);
  // No file is written under this name. The group then has four paths but three readable tracks,
  // which is why n_a is 3 below and one warning is expected.
  a.push_back((dir / "unreadable.track").string());
  struct Case {
    const char* id;
    const char* params;
    const char* summary_start;
    const char* last_key;
  };
  // Two rows pass params as an object and one as a list of pairs, so both forms have to be
  // accepted by the command.
  for (const Case& c :
       std::vector<Case>{{"wavelet", "{}", "", "fps"},
                         {"hmm", R"({"n_states": 3, "n_iter": 20})", "3 behavioral states discovered.", "raw"},
                         {"matrix_profile", R"([["n_motifs", 2]])", "Group ", "raw"}}) {
    json::Value request = json::Value::object();
    request["analyzer_id"] = c.id;
    request["track_files_a"] = a;
    request["track_files_b"] = b;
    request["params"] = json::loads(c.params);
    // The scale is sent as text on purpose: a string that holds a number must be converted, not
    // refused.
    request["pixels_per_cm"] = "12.5";
    const json::Value out = reg::handle_analyzer_command("behavior.analyzers.run", request);
    ASSERT_EQ(out["ok"], true) << c.id << json::dumps(out);
    EXPECT_EQ(out["analyzer_id"], c.id);
    EXPECT_EQ(out["warnings"], json::Value::array({"Group A skipped: skipped: unreadable.track"})) << c.id;
    EXPECT_EQ(out["n_a"], 3);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(out["summary"].get<std::string>().rfind(c.summary_start, 0), 0u) << out["summary"];
    // Leaves the last key in iteration order. This relies on the JSON object keeping the order in
    // which keys were added.
    std::string last;
    for (auto it = out.begin(); it != out.end(); ++it) last = it.key();
    EXPECT_EQ(last, c.last_key);
    EXPECT_EQ(out.size(), 11u);
  }
}

// The script takes Python's own dict(params) as the reference for reading params: on failure both
// the exception type and its message must agree, on success only the acceptance is compared. It
// prints a line just for a mismatch, so agreement leaves no trace in the expected output. Setting
// a sys.modules entry to None makes its import fail, and that step comes last because it changes
// what later loads return.
TEST(AnalysisRegistry, ThroughTheInterpreter) {
  auto r = zorvela::testing::run_python(R"(
import analysis_registry as reg
out = reg.handle_analyzer_command("behavior.analyzers.list", {})
print([(a["id"], a["available"]) for a in out["analyzers"]])
print(reg.handle_analyzer_command("behavior.analyzers.run", {"analyzer_id": "HMM", "track_files_a": ["x"], "track_files_b": ["y"]}))
for scale in ("abc", [1]):
    try:
        reg.handle_analyzer_command("behavior.analyzers.run", {"pixels_per_cm": scale})
    except (TypeError, ValueError) as e:
        print(type(e).__name__ + ":", e)
# params is read as dict() reads it, texts and their characters included.
for params in ("ab", ["ab", "cd"], ["abc"], ["éè"], [5], [["k", 1], "xy"]):
    try:
        want = ("ok", sorted(dict(params).items()))
    except (TypeError, ValueError) as e:
        want = (type(e).__name__, str(e))
    try:
        reg.handle_analyzer_command("behavior.analyzers.run", {"analyzer_id": "x", "track_files_a": [], "params": params})
        got = ("ok", want[1])
    except (TypeError, ValueError) as e:
        got = (type(e).__name__, str(e))
    if got != want:
        print("params", params, got, want)
print(reg._MODULES)
objs = reg._registry()
print([type(o).__name__ for o in objs], objs[0] is reg._registry()[0], [o.id for o in reg._load_all()] == [o.id for o in objs])
import sys
sys.modules["analyzers.hidden_state_analysis"] = None
print([o.id for o in reg._load_all()])
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The final line has four ids: the module whose import was blocked is left out, and the others
  // keep their order.
  EXPECT_EQ(
      r.out,
      "[('wavelet', True), ('hmm', True), ('umap_hdbscan', True), ('matrix_profile', True), ('vae', True)]\n"
      "{'ok': False, 'error': \"Unknown analyzer id: 'HMM'\"}\n"
      "ValueError: could not convert string to float: 'abc'\n"
      "TypeError: float() argument must be a string or a real number, not 'list'\n"
      "['spectral_analysis', 'hidden_state_analysis', 'manifold_analysis', 'motif_analysis', 'autoencoder_analysis']\n"
      "['SpectralAnalysis', 'HiddenStateAnalysis', 'ManifoldAnalysis', 'MotifAnalysis', 'AutoencoderAnalysis'] "
      "True True\n"
      "['wavelet', 'umap_hdbscan', 'matrix_profile', 'vae']\n");
  EXPECT_EQ(r.err, "");
}
