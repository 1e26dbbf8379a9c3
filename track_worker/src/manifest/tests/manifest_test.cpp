/*
 * Checks how the runtime's JSON report becomes a record, how that record is written out again, and
 * how a graphics card's name is queried. The probe tests plant a small Python script in a
 * temporary runtime root and let probe_runtime_manifest run it, so process handling and parsing
 * are covered together. The parser tests hand their text straight to parse_runtime_manifest and
 * start no process. Table-driven tests name the failing case through SCOPED_TRACE. Short limits in
 * ProbeLimits keep the scripts that sleep from holding up the run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/support.h"
#include "worker/error.h"
#include "worker/manifest.h"

namespace w = zorvela::worker;
namespace t = zorvela::testing;
using namespace std::chrono_literals;

namespace {

// The version is padded with spaces so that a test can see it trimmed to "2.4.1". The default
// detector stands second in the list, so a pass cannot come from simply taking the first id.
const std::string kReport =
    R"({"contract":"zorvela-fish-tracking-worker-v1","runtime_version":" 2.4.1 ","python_version":"3.11.2",)"
    R"("detector_ids":["zorvela-fish-detector-zfd2r1","lab-alt"],"default_detector_id":"lab-alt",)"
    R"("detector_profiles":[{"id":"lab-alt","model":{"sha256":"aa"},"verifier":{"sha256":"bb"}}],)"
    R"("pose_model":{"sha256":"cc"},"compute":{"gpu_available":false,"active_provider":"CPUExecutionProvider",)"
    R"("detail":"cpu only"},"runtime_fingerprint":"fp1"})";

// Fixes the mode to Cpu, which is where the expected "cpu" in the probe test comes from; the
// report itself does not set it.
w::WorkerContext context_for(const t::TempDir& root) {
  w::WorkerContext c;
  c.runtime_root = root.str();
  c.python = t::python_executable();
  c.compute_mode = w::ComputeMode::Cpu;
  return c;
}

// The path below the root must match the one the probe looks for. Not calling this leaves the root
// without a script, which is the "missing script" case.
void write_probe(const t::TempDir& root, const std::string& body) {
  std::filesystem::create_directories(root / "local");
  t::write_text(root / "local" / "env_inventory.py", body);
}

// The deadline is far below the 30 s that the hanging script sleeps. The query program points at a
// path that does not exist, so gpu_name stays empty even on a machine with a real card.
w::ProbeLimits quick_limits() {
  w::ProbeLimits l;
  l.deadline = 3s;
  l.gpu_program = "/nonexistent/gpu-query";
  return l;
}

}  // namespace

// Covers both which output line counts as the report and which reason is kept when there is none.
// The last line beginning with a brace decides, even when it is broken and a good report came
// before it.
TEST(RuntimeManifest, ProbeFindsTheLastReportOrFailsWithItsReason) {
  struct Case {
    const char* name;
    std::string script;  // empty: no script at all
    std::string detail;  // expected detail on failure; empty: the report is read
  };
  // Python's raw triple quotes carry the JSON's double quotes unescaped; this works as long as
  // kReport holds no run of three single quotes.
  const std::string print_report = "print(r'''" + kReport + "''')\n";
  const Case cases[] = {
      {"noise lines, then the report, then blank lines",
       "print('loading models...')\nprint('warning: slow disk')\n" + print_report + "print()\nprint('   ')\n", ""},
      {"two JSON lines: the last counts", "print('{\"detector_ids\": [\"old\"]}')\n" + print_report, ""},
      {"a later broken JSON line wins over an earlier report", print_report + "print('{not json')\n",
       "unreadable runtime manifest: "},
      {"a report then exit 1", print_report + "import sys\nsys.exit(1)\n",
       "runtime manifest probe exited with exit code: 1"},
      {"no line begins with a brace", "print('hello')\nprint('[1, 2]')\n",
       "the runtime manifest probe produced no report"},
      {"output above the pipe's size", "print('x' * 200000)\n" + print_report, ""},
      {"still running at the deadline", "import time\nprint('starting', flush=True)\ntime.sleep(30)\n",
       "the runtime manifest probe timed out"},
      {"missing script", "", "runtime manifest probe is missing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's script from being found by the next.
    t::TempDir root;
    if (!c.script.empty()) write_probe(root, c.script);
    auto limits = quick_limits();
    const auto start = std::chrono::steady_clock::now();
    const auto record = w::probe_runtime_manifest(context_for(root), limits);
    // Lies between the 3 s deadline and the script's 30 s sleep: a probe that waited for the
    // script to finish would fail here, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // Checked before the branch because the worker's own version must be there on success and on
    // failure alike.
    EXPECT_EQ(record.worker_version, "0.1.0");
    EXPECT_FALSE(record.gpu_name);
    if (c.detail.empty()) {
      EXPECT_EQ(record.detector_ids, (std::vector<std::string>{"zorvela-fish-detector-zfd2r1", "lab-alt"}));
      EXPECT_EQ(record.detector_id, "lab-alt");
      EXPECT_EQ(record.runtime_version, "2.4.1");
      EXPECT_EQ(record.worker_compute_mode, "cpu");
    } else {
      ASSERT_TRUE(record.detail);
      // rfind with position 0 is a prefix test, needed because some reasons go on with text that
      // varies, such as what follows "runtime manifest probe is missing: ".
      EXPECT_EQ(record.detail->rfind(c.detail, 0), 0u) << *record.detail;
      // A failed probe must leave no half-filled record. In the "exit 1" case a complete report
      // was printed, yet none of its ids may show up.
      EXPECT_TRUE(record.detector_ids.empty());
      EXPECT_FALSE(record.detector_id);
      EXPECT_FALSE(record.runtime_device);
      EXPECT_FALSE(record.worker_compute_mode);
    }
  }
}

// The script reports its own surroundings through the detail field: working folder, output
// encoding, and whether reading standard input ends at once with nothing.
TEST(RuntimeManifest, ProbeRunsInTheRuntimeRootWithUtf8Output) {
  t::TempDir root;
  write_probe(root,
              "import os, json, sys\n"
              "print(json.dumps({'detector_ids': ['d'], 'detail': os.getcwd() + '|' + "
              "os.environ.get('PYTHONIOENCODING', '') + '|' + str(sys.stdin.read() == '')}))\n");
  const auto record = w::probe_runtime_manifest(context_for(root), quick_limits());
  ASSERT_TRUE(record.detail);
  // The root is made canonical because getcwd gives a path with symbolic links resolved, while the
  // temporary folder may be reached through one. The closing "True" shows that a script reading
  // its input is not left waiting.
  EXPECT_EQ(*record.detail, std::filesystem::canonical(root.path()).string() + "|utf-8|True");
}

// Pins the order of choice: the trimmed default if it is listed, then the product id if it is
// listed, then the first text in the list. With ids "a" and "b" and default "b2", neither of the
// first two applies, so "a" is chosen.
TEST(RuntimeManifest, ReportFieldsAndDetectorSelection) {
  struct Case {
    const char* name;
    std::string report;
    // An empty optional here means the record's field must be unset, not an empty string; a digest
    // of blanks such as "  " has to end up that way.
    std::optional<std::string> detector_id, detector_sha256, verifier_sha256;
    std::vector<std::string> ids;
  };
  const std::string product = "zorvela-fish-detector-zfd2r1";
  const Case cases[] = {
      {"trimmed default listed wins over the product id",
       R"({"detector_ids":["zorvela-fish-detector-zfd2r1","b"],"default_detector_id":"  b ",)"
       R"("detector_profiles":[{"id":"b","model":{"sha256":" m "},"verifier":{"sha256":"v"}}]})",
       "b",
       "m",
       "v",
       {product, "b"}},
      {"unlisted default falls to the product id",
       R"({"detector_ids":["a","zorvela-fish-detector-zfd2r1"],"default_detector_id":"c"})",
       product,
       {},
       {},
       {"a", product}},
      {"unlisted default without the product id takes the first",
       R"({"detector_ids":["a","b"],"default_detector_id":"b2"})",
       "a",
       {},
       {},
       {"a", "b"}},
      {"empty list leaves no detector whatever the default",
       R"({"detector_ids":[],"default_detector_id":"a"})",
       {},
       {},
       {},
       {}},
      {"mixed list keeps texts as given, the empty one too",
       R"({"detector_ids":[1," x ",null,"",true,"y"]})",
       " x ",
       {},
       {},
       {" x ", "", "y"}},
      {"ids not an array", R"({"detector_ids":"a"})", {}, {}, {}, {}},
      {"first profile with the id counts even when its digest is blank",
       R"({"detector_ids":["a"],"detector_profiles":[{"id":5},"p",{"id":"a","model":{"sha256":"  "},)"
       R"("verifier":{"sha256":"v1"}},{"id":"a","model":{"sha256":"later"}}]})",
       "a",
       {},
       "v1",
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = w::parse_runtime_manifest(c.report, w::ComputeMode::Auto, std::nullopt);
    // Ids are compared untrimmed, so " x " must survive as given, although the default id is
    // trimmed before it is looked up.
    EXPECT_EQ(r.detector_ids, c.ids);
    EXPECT_EQ(r.detector_id, c.detector_id);
    EXPECT_EQ(r.detector_sha256, c.detector_sha256);
    EXPECT_EQ(r.verifier_sha256, c.verifier_sha256);
  }
}

// The device follows the report, while the mode text follows the argument: in the second case a
// "cpu" device goes with mode "auto". Only a JSON true counts as an available card; the text
// "true" does not.
TEST(RuntimeManifest, ComputeBlockDetailFallbackAndMode) {
  struct Case {
    const char* name;
    std::string report;
    w::ComputeMode mode;
    std::string device, mode_text;
    std::optional<std::string> provider, detail;
  };
  const Case cases[] = {
      {"gpu as boolean true",
       R"({"compute":{"gpu_available":true,"active_provider":"CUDA"}})",
       w::ComputeMode::Gpu,
       "cuda",
       "gpu",
       "CUDA",
       {}},
      {"gpu as the text true", R"({"compute":{"gpu_available":"true"}})", w::ComputeMode::Auto, "cpu", "auto", {}, {}},
      {"empty top detail falls back",
       R"({"detail":" ","compute":{"detail":" from compute "}})",
       w::ComputeMode::Cpu,
       "cpu",
       "cpu",
       {},
       "from compute"},
      {"top detail first",
       R"({"detail":"top","compute":{"detail":"inner"}})",
       w::ComputeMode::Cpu,
       "cpu",
       "cpu",
       {},
       "top"},
      {"compute not an object", R"({"compute":[true]})", w::ComputeMode::Cpu, "cpu", "cpu", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The card's name is passed in separately, so it must reach the record even in the cases whose
    // device is "cpu".
    const auto r = w::parse_runtime_manifest(c.report, c.mode, "GPU X");
    EXPECT_EQ(r.runtime_device, c.device);
    EXPECT_EQ(r.worker_compute_mode, c.mode_text);
    EXPECT_EQ(r.compute_provider, c.provider);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.gpu_name, "GPU X");
  }
}

// Compares whole strings, so key order, spacing and the writing of unset fields as null instead of
// leaving them out are all part of what is pinned.
TEST(RuntimeManifest, JsonFormsListTheirKeysSorted) {
  const auto failed = w::failed_runtime_manifest("the runtime manifest probe timed out", std::nullopt);
  EXPECT_EQ(zorvela::json::dumps(w::runtime_manifest_json(failed), zorvela::json::compact()),
            R"({"compute_provider":null,"detail":"the runtime manifest probe timed out","detector_id":null,)"
            R"("detector_ids":[],"detector_sha256":null,"gpu_name":null,"pose_model_sha256":null,)"
            R"("python_version":null,"runtime_device":null,"runtime_fingerprint":null,"runtime_version":null,)"
            R"("verifier_sha256":null,"worker_compute_mode":null,"worker_version":"0.1.0"})");

  // Uses the same report as the probe test, here parsed without a process, so that every member of
  // the output has a value.
  const auto full = w::parse_runtime_manifest(kReport, w::ComputeMode::Cpu, "GPU X");
  EXPECT_EQ(zorvela::json::dumps(w::runtime_manifest_json(full), zorvela::json::compact()),
            R"({"compute_provider":"CPUExecutionProvider","detail":"cpu only","detector_id":"lab-alt",)"
            R"("detector_ids":["zorvela-fish-detector-zfd2r1","lab-alt"],"detector_sha256":"aa",)"
            R"("gpu_name":"GPU X","pose_model_sha256":"cc","python_version":"3.11.2","runtime_device":"cpu",)"
            R"("runtime_fingerprint":"fp1","runtime_version":"2.4.1","verifier_sha256":"bb",)"
            R"("worker_compute_mode":"cpu","worker_version":"0.1.0"})");
}

// Each kind of failure must give an empty result and no exception, since a missing card name is
// not an error.
TEST(RuntimeManifest, GpuNameQueryTakesTheFirstLineAndGivesUpQuietly) {
  struct Case {
    const char* name;
    std::string script;  // empty: no such program
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"first non-blank line, trimmed", "print()\nprint('  Card A  ')\nprint('Card B')\n", "Card A"},
      {"non-zero exit", "print('Card A')\nraise SystemExit(3)\n", {}},
      {"nothing printed", "print('   ')\n", {}},
      {"outlives its limit", "import time\ntime.sleep(30)\n", {}},
      {"missing program", "", {}},
      {"invalid UTF-8 replaced", "import sys\nsys.stdout.buffer.write(b'Card \\xff\\r\\n')\n", "Card \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir dir;
    w::ProbeLimits limits;
    // Cuts off the script that sleeps for 30 s; without it that case would rest on the default
    // limit.
    limits.gpu_query = 2s;
    limits.gpu_program = (dir / "gpu-query").string();
    if (!c.script.empty()) {
      // The shebang line lets a Python script stand in for the query program and be started
      // directly by its path.
      t::write_text(dir / "gpu-query", "#!" + t::python_executable() + "\n" + c.script);
      // Without the execute permission the script could not be started, and the cases that expect
      // a name would fail.
      std::filesystem::permissions(dir / "gpu-query", std::filesystem::perms::owner_all);
    }
    // In the last case the byte 0xFF is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF
    // BD, while the trailing carriage return is trimmed.
    EXPECT_EQ(w::query_gpu_name(limits), c.expected);
  }
}
