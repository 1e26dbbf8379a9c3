// The DeepLabCut HDF5 parser on a 100,000-row table with four column levels
// (2 individuals x 6 points x 3 coordinates), beside reading the same values
// block with the HDF5 API alone: the parser's cost over the bare read.
#include <benchmark/benchmark.h>

#include <H5Cpp.h>

#include "pose_import_bridge/hdf_parser.h"
#include "testing/support.h"

namespace {

// Both benchmarks read one table that pandas writes through a Python child process. The table is
// built on the first call of table() and kept for the whole process, so its creation stays outside
// the timed loops and both see the same file. The file is opened anew in each iteration of the
// bare read, since the parser is given only a path.
struct Table {
  zorvela::testing::TempDir dir;
  std::filesystem::path path = dir / "big_DLC.h5";
  Table() {
    auto r = zorvela::testing::run_python(R"(
import sys, numpy as np, pandas as pd
cols = pd.MultiIndex.from_product([["DLC"], ["individual1", "individual2"],
                                   ["nose", "eye_l", "eye_r", "fin", "tail_mid", "tail_tip"], ["x", "y", "likelihood"]],
                                  names=["scorer", "individuals", "bodyparts", "coords"])
rng = np.random.default_rng(7)
pd.DataFrame(rng.random((100000, len(cols))) * 640, columns=cols).to_hdf(sys.argv[1], key="df_with_missing",
                                                                       format="table", mode="w")
)",
                                          {path.string()});
    // Throwing leaves the static in table() unconstructed, so the next call would try to build it
    // again.
    if (r.exit_code != 0) throw std::runtime_error(r.err);
  }
};

Table& table() {
  static Table t;
  return t;
}

void BM_Hdf5ValuesBlockOnly(benchmark::State& state) {
  auto& t = table();
  for (auto _ : state) {
    H5::H5File file(t.path.string(), H5F_ACC_RDONLY);
    H5::DataSet ds = file.openDataSet("/df_with_missing/table");
    const auto rows = static_cast<std::size_t>(ds.getSpace().getSimpleExtentNpoints());
    // 2 x 6 x 3 = 36 columns of doubles; this must follow the column product in the script.
    hsize_t dims[1] = {36};
    H5::ArrayType block(H5::PredType::NATIVE_DOUBLE, 1, dims);
    H5::CompType mem(36 * sizeof(double));
    // HDF5 matches compound members by name, so naming only this one leaves the row index out of
    // the buffer.
    mem.insertMember("values_block_0", 0, block);
    std::vector<double> values(rows * 36);
    ds.read(values.data(), mem);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_Hdf5ValuesBlockOnly)->Unit(benchmark::kMillisecond);

void BM_ParseDlcHdf(benchmark::State& state) {
  auto& t = table();
  for (auto _ : state) {
    auto parsed = zorvela::pose_import_bridge::_parse_dlc_hdf(t.path);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseDlcHdf)->Unit(benchmark::kMillisecond);

}  // namespace
