// A one-hour, 30 fps SLEAP analysis file (2 tracks, 10 nodes) parsed and
// turned into track rows, as a ratio to reading its "tracks" dataset with
// the HDF5 API alone in the same run, with the resident peak of each.
#include <benchmark/benchmark.h>

#include <H5Cpp.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "pose_import_bridge/pose_import.h"
#include "pose_import_bridge/sleap_parser.h"
#include "testing/support.h"

namespace {

// Writes one synthetic file, then in each iteration times a plain HDF5 read of it and after that
// the parse and row build. The file is created before the loop, and the resident peak is reset
// before each half, so the time and memory counters describe the two halves separately.
constexpr hsize_t kFrames = 30 * 3600, kTracks = 2, kNodes = 10;

struct File {
  zorvela::testing::TempDir dir;
  std::filesystem::path path = dir / "hour.analysis.h5";
  File() {
    H5::H5File f(path.string(), H5F_ACC_TRUNC);
    // 2 x 2 x 10 x 108,000 = 4,320,000 doubles, about 33 MiB.
    hsize_t shape[4] = {kTracks, 2, kNodes, kFrames};  // the tool's own axis order
    std::vector<double> values(kTracks * 2 * kNodes * kFrames);
    // Keeps the values in [0, 640): index 2000 gives 740, which wraps to 100.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::fmod(static_cast<double>(i) * 0.37, 640.0);
    H5::DataSet d = f.createDataSet("tracks", H5::PredType::NATIVE_DOUBLE, H5::DataSpace(4, shape));
    d.write(values.data(), H5::PredType::NATIVE_DOUBLE);
    H5::StrType t(H5::PredType::C_S1, H5T_VARIABLE);
    d.createAttribute("dims", t, H5::DataSpace(H5S_SCALAR)).write(t, std::string("tracks,xy,nodes,frames"));
    std::vector<std::string> names = {"nose",   "eye_l",  "eye_r", "head",      "spine1",
                                      "spine2", "spine3", "fin",   "tail_base", "tail_tip"};
    // Variable-length HDF5 strings are written from an array of char pointers, so names must stay
    // unchanged until the write is done.
    std::vector<const char*> ptrs;
    for (const auto& n : names) ptrs.push_back(n.c_str());
    hsize_t n = names.size();
    f.createDataSet("node_names", t, H5::DataSpace(1, &n)).write(ptrs.data(), t);
  }
};

File& file() {
  static File f;
  return f;
}

// The kernel reports this line in kB, so 204800 becomes 200 MiB. The result is 0 when the line is
// not found.
double peak_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// Writing 5 lowers the recorded peak to the current resident size, not to zero, so memory already
// held counts in both halves. The temporary stream flushes when the statement ends.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SleapImportAgainstRead(benchmark::State& state) {
  auto& f = file();
  double read_s = 0, import_s = 0, read_peak = 0, import_peak = 0;
  for (auto _ : state) {
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    {
      H5::H5File h(f.path.string(), H5F_ACC_RDONLY);
      H5::DataSet d = h.openDataSet("tracks");
      std::vector<double> values(static_cast<std::size_t>(d.getSpace().getSimpleExtentNpoints()));
      d.read(values.data(), H5::PredType::NATIVE_DOUBLE);
      benchmark::DoNotOptimize(values.data());
    }
    // The block above has ended, so closing the file and freeing the buffer are part of the time.
    // The peak survives the freeing and can still be read.
    read_s += seconds_since(t0);
    read_peak = std::max(read_peak, peak_mib());
    reset_peak();
    t0 = std::chrono::steady_clock::now();
    {
      auto parsed = zorvela::pose_import_bridge::_parse_sleap_analysis_hdf(f.path);
      auto built =
          zorvela::pose_import_bridge::_build_pose_track_rows(parsed->frames, "sleap", "sleap_analysis_hdf", 30.0);
      benchmark::DoNotOptimize(built.rows.size());
    }
    import_s += seconds_since(t0);
    import_peak = std::max(import_peak, peak_mib());
  }
  // A ratio of sums over all iterations, not a mean of ratios.
  state.counters["ratio_to_read"] = import_s / read_s;
  state.counters["read_peak_mib"] = read_peak;
  state.counters["import_peak_mib"] = import_peak;
}
BENCHMARK(BM_SleapImportAgainstRead)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
