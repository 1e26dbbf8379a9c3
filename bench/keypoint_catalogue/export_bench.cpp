/*
 * Times the export of a registered 200-file data set against a plain recursive copy of the same
 * folder. Both use one fixture, created before the timed loops, and each writes to its own target
 * under the temporary folder. The targets are kept between iterations, so only the first one
 * starts with no earlier output.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "keypoint_catalogue/keypoint_catalogue.h"
#include "testing/support.h"

namespace kc = zorvela::keypoint_catalogue;
namespace json = zorvela::json;
namespace fs = std::filesystem;

// A redistributable data set folder of 200 MB (200 crops of 1 MB in two
// folders); the export is read against a plain recursive copy of it.
namespace {

struct Fixture {
  zorvela::testing::TempDir tmp;
  fs::path dataset, registry;
  Fixture() {
    dataset = tmp / "src" / "set";
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 200; ++i) {
      fs::path dir = dataset / (i % 2 ? "images" : "enhanced") / "g";
      fs::create_directories(dir);
      // i stays below 256, so each file gets a different first byte and no two have the same
      // content.
      block[0] = static_cast<char>(i);
      std::ofstream(dir / ("c" + std::to_string(i) + ".jpg"), std::ios::binary) << block;
    }
    registry = tmp / "src" / "registry.json";
    kc::RegisterRequest r;
    r.dataset_dir = dataset.string();
    r.registry_path = registry.string();
    r.fields.redistributable = true;
    kc::register_dataset(r);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

static void BM_Export200MB(benchmark::State& state) {
  auto& f = fixture();
  std::string bundle = (f.tmp / "bundle" / "registry.json").string();
  for (auto _ : state) benchmark::DoNotOptimize(kc::export_bundle_registry(f.registry.string(), bundle));
}
BENCHMARK(BM_Export200MB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Baseline: std::filesystem's recursive copy of the same folder.
static void BM_PlainCopy200MB(benchmark::State& state) {
  auto& f = fixture();
  fs::path target = f.tmp / "plain";
  // From the second iteration the target files exist, and without overwrite_existing the copy
  // would throw on them.
  for (auto _ : state) fs::copy(f.dataset, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}
BENCHMARK(BM_PlainCopy200MB)->Unit(benchmark::kMillisecond)->Iterations(5);
