// One contour search on a 640 x 480 frame with a few bright blobs and a
// classifier that answers at once, so the search's own work is measured.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/contour_search.h"
#include "testing/support.h"

namespace st = zorvela::sidepair_tracker;
namespace sp = zorvela::sidepair;

namespace {

// Ignores its input and returns the same eight scores, the third (4) the largest, so no inference
// time enters the measurement.
class Instant : public sp::PoseModel {
 public:
  std::vector<float> predict(const cv::Mat&) override { return {0, 0, 4, 0, 0, 0, 0, 0}; }
};

void BM_CheckCounturs(benchmark::State& bstate) {
  zorvela::testing::TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  st::RunState state;
  // With failbit set, inserts into std::cout print nothing until clear() below.
  std::cout.setstate(std::ios::failbit);
  st::setup_tracking_arena(state, "10:10:80:80", nullptr, nullptr);
  st::complete_tracking_arena(state, 640, 480);
  state.trackStorages["r"] = std::make_unique<sp::TrackStorage>("r");
  std::cout.clear();
  state.img_w = 640;
  state.img_h = 480;
  // The same one-letter key that trackStorages was given above.
  state.ident_session = std::string(1, 'r');
  Instant model;
  state.model1 = &model;
  sp::set_class_names("zorvela_fish_LR_31000.keras");
  cv::Mat frame = cv::Mat::zeros(480, 640, CV_8UC3);
  // Left edges step by 70 while widths grow from 30 to 55, so gaps shrink from 40 to 20 pixels and
  // the six blobs never touch.
  for (int i = 0; i < 6; ++i)
    cv::rectangle(frame, cv::Rect(100 + 70 * i, 150, 30 + 5 * i, 20), cv::Scalar::all(255), -1);
  // Setup stays untimed; one state and frame serve every iteration.
  for (auto _ : bstate) benchmark::DoNotOptimize(st::check_counturs(state, frame, 200, 160, 600, 250));
  std::filesystem::current_path(old);
}
BENCHMARK(BM_CheckCounturs);

}  // namespace
