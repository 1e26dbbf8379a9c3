// One verified, sandboxed call on a package of 50 declared files, as a ratio
// to python3 importing and calling the same function with no checks, both
// measured in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "base/digest.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"

namespace json = zorvela::json;
namespace proc = zorvela::proc;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;

namespace {

// Writes a package to disk and calls its function in a Python child in two ways: through the
// runner, which is given the expected digests, and by a plain import. Each call starts a new
// interpreter and reads the same input file, so start-up counts on both sides. The constructor
// writes the files first and the manifest last, because the manifest lists their digests and is
// then hashed itself.
struct Fixture {
  zt::TempDir dir;
  stdfs::path root = dir / "package";
  std::string module_sha, pin;

  Fixture() {
    json::Value files = json::Value::array();
    // Size and digest come from the same string that is written, so the manifest entry matches the
    // file.
    auto add = [&](const std::string& rel, const std::string& content) {
      stdfs::create_directories((root / rel).parent_path());
      zt::write_text(root / rel, content);
      files.push_back({{"path", rel}, {"bytes", content.size()}, {"sha256", zorvela::sha256_hex(content)}});
    };
    std::string module = "import helper_0\n";
    // 40 helpers, 9 data files and the module make the 50 declared files.
    for (int i = 0; i < 40; ++i)
      add("runtime/helper_" + std::to_string(i) + ".py",
          "VALUE = " + std::to_string(i) + "\n" + std::string(2000, '#') + "\n");
    for (int i = 0; i < 9; ++i) add("assets/data_" + std::to_string(i) + ".bin", std::string(4096, 'd'));
    module +=
        "def run(operation, payload, context):\n    return {'operation': operation, 'value': helper_0.VALUE, "
        "'payload': payload}\n";
    add("runtime/module.py", module);
    module_sha = zorvela::sha256_hex(module);
    const std::string manifest = json::dumps({{"schema", "zorvela-vision-scenario-package-v2"}, {"files", files}});
    zt::write_text(root / "manifest.json", manifest);
    // Hash of the exact manifest text on disk; any change to the serialisation changes the pin
    // too.
    pin = zorvela::sha256_hex(manifest);
    zt::write_text(dir / "input.json", R"({"payload": {"x": 1}, "context": {}})");
  }

  proc::RunResult runner() const {
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON,
              "-c",
              "import scenario_runner as zorvela_entry; raise SystemExit(zorvela_entry.main())",
              "--package-root",
              root.string(),
              "--module",
              "runtime/module.py",
              "--callable",
              "run",
              "--operation",
              "op",
              "--expected-sha256",
              module_sha,
              "--expected-manifest-sha256",
              pin,
              "--input",
              (dir / "input.json").string(),
              "--output",
              (dir / "output.json").string()};
    // Lets the -c program import scenario_runner from this folder.
    o.env["PYTHONPATH"] = ZORVELA_TEST_LOCAL_DIR;
    o.env["PYTHONDONTWRITEBYTECODE"] = "1";
    return proc::run(o, std::chrono::seconds(60));
  }

  proc::RunResult unchecked() const {
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON,
              "-c",
              "import json, sys\nsys.path.insert(0, sys.argv[1])\nimport module\n"
              "r = module.run('op', json.load(open(sys.argv[2]))['payload'], {})\n"
              "open(sys.argv[3], 'w').write(json.dumps(r, ensure_ascii=False, separators=(',', ':')))",
              (root / "runtime").string(),
              (dir / "input.json").string(),
              (dir / "plain.json").string()};
    // Set in both children, so no round leaves bytecode that would spare a later one the compiling
    // or add undeclared files to the package.
    o.env["PYTHONDONTWRITEBYTECODE"] = "1";
    return proc::run(o, std::chrono::seconds(60));
  }
};

// Uses wall time, because the work happens in a child process that this process's CPU time would
// not show.
template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RunnerToUncheckedRatio(benchmark::State& state) {
  Fixture fx;
  for (auto _ : state) {
    double runner = 0, plain = 0;
    const int rounds = 10;
    for (int i = 0; i < rounds; ++i) {
      // The two kinds of call alternate, so a drift in machine load falls on both sums.
      runner += seconds_of([&] {
        // A runner that fails early would look fast, so a nonzero exit marks the benchmark as
        // failed.
        if (fx.runner().exit_code != 0) state.SkipWithError("the runner failed");
      });
      plain += seconds_of([&] { fx.unchecked(); });
    }
    // Mean per call in milliseconds: 0.5 s over 10 rounds gives 50.
    state.counters["runner_ms"] = 1000 * runner / rounds;
    state.counters["unchecked_ms"] = 1000 * plain / rounds;
    state.counters["runner_to_unchecked_ratio"] = runner / plain;
  }
}
// One iteration is enough, as it already covers ten rounds.
BENCHMARK(BM_RunnerToUncheckedRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
