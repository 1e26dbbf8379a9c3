// Thinning of 192 x 192 larva crops against the NumPy table thinning, and the
// anatomical pose per crop against thinning alone, measured in one run.
#include <chrono>
#include <fstream>

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "base/process.h"
#include "larva_pose_runtime/pose.h"
#include "testing/support.h"

namespace {

using namespace zorvela;
using namespace zorvela::larva_pose;

struct Crop {
  cv::Mat mask, head;
};

std::vector<Crop> crops() {
  std::vector<Crop> out;
  cv::RNG rng(7);
  for (int i = 0; i < 16; ++i) {
    Crop c;
    c.mask = cv::Mat::zeros(192, 192, CV_8U);
    c.head = cv::Mat::zeros(192, 192, CV_32F);
    const cv::Point2d start(rng.uniform(50, 140), rng.uniform(50, 140));
    const double angle = rng.uniform(0.0, CV_2PI), bend = rng.uniform(-0.02, 0.02);
    cv::Point2d p = start;
    double a = angle;
    for (int s = 0; s < 70; ++s) {
      const double radius = 9.0 - 7.0 * s / 70.0;
      cv::circle(c.mask, cv::Point(cvRound(p.x), cvRound(p.y)), cvRound(radius), cv::Scalar(255), cv::FILLED);
      p += cv::Point2d(std::cos(a), std::sin(a));
      a += bend;
    }
    cv::circle(c.head, cv::Point(cvRound(start.x), cvRound(start.y)), 5, cv::Scalar(0.8), cv::FILLED);
    out.push_back(std::move(c));
  }
  return out;
}

double numpy_seconds_per_crop(const std::vector<Crop>& cs) {
  const testing::TempDir dir;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    std::ofstream out(dir / ("mask_" + std::to_string(i) + ".bin"), std::ios::binary);
    const std::int32_t shape[2] = {cs[i].mask.rows, cs[i].mask.cols};
    out.write(reinterpret_cast<const char*>(shape), sizeof shape);
    out.write(reinterpret_cast<const char*>(cs[i].mask.data), static_cast<std::streamsize>(cs[i].mask.total()));
  }
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/v2/local/larva_pose_runtime/tests/thinning_reference.py",
            dir.path().string(), std::to_string(cs.size()), "--time", "3"};
  const auto run = proc::run(o, std::chrono::minutes(5));
  if (run.exit_code != 0) return 0.0;
  return std::stod(run.out) / static_cast<double>(cs.size());
}

template <class F>
double seconds_per_crop(const std::vector<Crop>& cs, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  do {
    for (const auto& c : cs) f(c);
    ++rounds;
  } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count() / (rounds * static_cast<double>(cs.size()));
}

// Counter numpy_over_ours: how many times faster than the NumPy reference.
void BM_ThinCropVsNumPy(benchmark::State& state) {
  const auto cs = crops();
  const double numpy = numpy_seconds_per_crop(cs);
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(thin_binary_mask(cs[i++ % cs.size()].mask).data);
  const double ours = seconds_per_crop(cs, [](const Crop& c) { benchmark::DoNotOptimize(thin_binary_mask(c.mask).data); });
  state.counters["numpy_us"] = numpy * 1e6;
  state.counters["ours_us"] = ours * 1e6;
  state.counters["numpy_over_ours"] = ours > 0 ? numpy / ours : 0.0;
}
BENCHMARK(BM_ThinCropVsNumPy)->Unit(benchmark::kMicrosecond);

// Counter pose_over_thin: the whole anatomical pose in units of one thinning.
void BM_AnatomicalPoseVsThinning(benchmark::State& state) {
  const auto cs = crops();
  auto pose = [](const Crop& c) {
    AnatomicalOptions o;
    o.evidence.head_probability = &c.head;
    o.orientation_profile = "neural_head_priority_v1";
    benchmark::DoNotOptimize(anatomical_pose_from_mask(c.mask, o).size());
  };
  std::size_t i = 0;
  for (auto _ : state) pose(cs[i++ % cs.size()]);
  const double thin = seconds_per_crop(cs, [](const Crop& c) { benchmark::DoNotOptimize(thin_binary_mask(c.mask).data); });
  const double whole = seconds_per_crop(cs, pose);
  state.counters["thin_us"] = thin * 1e6;
  state.counters["pose_us"] = whole * 1e6;
  state.counters["pose_over_thin"] = thin > 0 ? whole / thin : 0.0;
}
BENCHMARK(BM_AnatomicalPoseVsThinning)->Unit(benchmark::kMicrosecond);

}  // namespace
