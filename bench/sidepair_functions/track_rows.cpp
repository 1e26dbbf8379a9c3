// Per-frame costs of the track storage: one row rendered as literal text and
// buffered (a batch written every 11th row), with tracing off.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "sidepair_functions/track_storage.h"
#include "testing/support.h"

namespace sp = zorvela::sidepair;
using zorvela::pyrepr::Value;

namespace {

// Builds one row that mixes numbers, a flag, a list, strings and a NaN, and times its rendering as
// text and its way through the storage separately. The row is made once before each loop, so its
// construction is not measured.
Value typical_row(int i) {
  return Value::dict({{"num", i},
                      {"x", Value::np_float(101.5 + i)},
                      {"y", 40.25},
                      {"kinematics_valid", true},
                      {"detector_input_shape", Value::list({320, 320})},
                      {"poza", "fish_light_2left"},
                      {"comment", "*"},
                      {"tail_points_x", "101,102,103,104,105,106,107,108,109"},
                      {"tail_points_y", "40,41,42,43,44,45,46,47,48"},
                      {"accuracy", "97.51234"},
                      {"detector_fused_score", std::nan("")}});
}

void BM_RowText(benchmark::State& state) {
  Value row = typical_row(7);
  for (auto _ : state) benchmark::DoNotOptimize(zorvela::pyrepr::repr(row));
}
BENCHMARK(BM_RowText);

void BM_TrackStorageAdd(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  // A static member, set before the storage is constructed so that its files go under the
  // temporary folder.
  sp::TrackStorage::path_tracks = (dir.path() / "tracks").string();
  sp::TrackStorage storage("bench-run", "p", "v");
  Value row = typical_row(7);
  // The reported time is an average, with the cost of batch writes spread over the rows that are
  // only buffered.
  for (auto _ : state) storage.track_storage_add(row);
}
BENCHMARK(BM_TrackStorageAdd);

}  // namespace
