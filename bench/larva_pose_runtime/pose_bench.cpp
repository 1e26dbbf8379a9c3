// Thinning of 192 x 192 larva crops against the NumPy table thinning, and the
// anatomical pose per crop against thinning alone, measured in one run.
#include <chrono>
#include <fstream>

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "base/process.h"
#include "larva_pose_runtime/decoder.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/selection.h"
#include "testing/support.h"

namespace {

using namespace zorvela;
using namespace zorvela::larva_pose;

// Both planes are 192 x 192: mask is 8-bit with 0 or 255, head is float with 0.8 on the head disc
// and 0 elsewhere.
struct Crop {
  cv::Mat mask, head;
};

// Draws 16 curved, tapering bodies from a fixed seed, so both benchmarks that call this work on
// identical crops and their figures can be compared.
std::vector<Crop> crops() {
  std::vector<Crop> out;
  cv::RNG rng(7);
  for (int i = 0; i < 16; ++i) {
    Crop c;
    c.mask = cv::Mat::zeros(192, 192, CV_8U);
    c.head = cv::Mat::zeros(192, 192, CV_32F);
    // The start lies in 50..139 on each axis and the body runs 69 px from it, so a body heading
    // for a near border can leave the crop; cv::circle clips what falls outside.
    const cv::Point2d start(rng.uniform(50, 140), rng.uniform(50, 140));
    const double angle = rng.uniform(0.0, CV_2PI), bend = rng.uniform(-0.02, 0.02);
    cv::Point2d p = start;
    double a = angle;
    for (int s = 0; s < 70; ++s) {
      // The radius shrinks from 9 at the start to 9 - 7 * 69 / 70 = 2.1 at the last step, drawn as
      // 2, so the thick end is where the head goes.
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

// Hands the masks to the Python script as one raw file each: rows and cols as two 32-bit integers,
// then the pixels row by row. The number the script prints is taken as the time for all crops
// together and divided by their count.
double numpy_seconds_per_crop(const std::vector<Crop>& cs) {
  const testing::TempDir dir;
  for (std::size_t i = 0; i < cs.size(); ++i) {
    std::ofstream out(dir / ("mask_" + std::to_string(i) + ".bin"), std::ios::binary);
    const std::int32_t shape[2] = {cs[i].mask.rows, cs[i].mask.cols};
    out.write(reinterpret_cast<const char*>(shape), sizeof shape);
    // total() counts elements, which equals bytes only because the mask is CV_8U; the single write
    // also needs the continuous storage that cv::Mat::zeros gives.
    out.write(reinterpret_cast<const char*>(cs[i].mask.data), static_cast<std::streamsize>(cs[i].mask.total()));
  }
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON,
            ZORVELA_TEST_SOURCE_DIR "/v2/local/larva_pose_runtime/tests/thinning_reference.py",
            dir.path().string(),
            std::to_string(cs.size()),
            "--time",
            "3"};
  const auto run = proc::run(o, std::chrono::minutes(5));
  // A failed script does not stop the benchmark: the time becomes 0, and so numpy_us and
  // numpy_over_ours read 0.
  if (run.exit_code != 0) return 0.0;
  return std::stod(run.out) / static_cast<double>(cs.size());
}

// Repeats whole passes over the crops until 300 ms have gone by, with at least one pass, so each
// crop weighs the same in the mean. Ten passes over 16 crops in 0.32 s give 0.32 / 160 = 2 ms per
// crop. The list must not be empty, as its size is a divisor.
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
  // The counters come from this separate measurement, not from the loop above, whose time the
  // library reports by itself.
  const double ours =
      seconds_per_crop(cs, [](const Crop& c) { benchmark::DoNotOptimize(thin_binary_mask(c.mask).data); });
  state.counters["numpy_us"] = numpy * 1e6;
  state.counters["ours_us"] = ours * 1e6;
  state.counters["numpy_over_ours"] = ours > 0 ? numpy / ours : 0.0;
}
BENCHMARK(BM_ThinCropVsNumPy)->Unit(benchmark::kMicrosecond);

// Counter pose_over_thin: the whole anatomical pose in units of one thinning.
void BM_AnatomicalPoseVsThinning(benchmark::State& state) {
  const auto cs = crops();
  // The options are built inside the timed call, so their small cost counts towards the pose. They
  // hold only a pointer to the crop's head plane, which has to outlive the call.
  auto pose = [](const Crop& c) {
    AnatomicalOptions o;
    o.evidence.head_probability = &c.head;
    o.orientation_profile = "neural_head_priority_v1";
    benchmark::DoNotOptimize(anatomical_pose_from_mask(c.mask, o).size());
  };
  std::size_t i = 0;
  for (auto _ : state) pose(cs[i++ % cs.size()]);
  const double thin =
      seconds_per_crop(cs, [](const Crop& c) { benchmark::DoNotOptimize(thin_binary_mask(c.mask).data); });
  const double whole = seconds_per_crop(cs, pose);
  state.counters["thin_us"] = thin * 1e6;
  state.counters["pose_us"] = whole * 1e6;
  state.counters["pose_over_thin"] = thin > 0 ? whole / thin : 0.0;
}
BENCHMARK(BM_AnatomicalPoseVsThinning)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

using namespace zorvela;
using namespace zorvela::larva_pose;

// Network output and crop channels of one 192 x 192 well.
struct Well {
  // The order is fixed by wells(): logits are body, ridge, then one end, the centre and the other
  // end; channels are intensity, signed appearance, foreground.
  Planes logits, channels;
  cv::Mat appearance, body_mask;
};

std::vector<Well> wells() {
  std::vector<Well> out;
  cv::RNG rng(11);
  for (int i = 0; i < 24; ++i) {
    Well w;
    const int size = 192;
    const cv::Point2f c(static_cast<float>(rng.uniform(70, 120)), static_cast<float>(rng.uniform(70, 120)));
    // Both length bounds are integers, so the length is a whole number from 40 to 69, while the
    // angle is a real number in degrees.
    const double angle = rng.uniform(0.0, 180.0), length = rng.uniform(40, 70);
    cv::Mat body(size, size, CV_32F, cv::Scalar(-6));
    cv::ellipse(body, c, cv::Size(cvRound(length / 2), 6), angle, 0, 360, cv::Scalar(6), cv::FILLED);
    w.logits.push_back(body);
    cv::Mat ridge(size, size, CV_32F, cv::Scalar(-6));
    // Unit vector along the ellipse's long axis. cv::ellipse takes degrees and std::cos radians,
    // hence the conversion; without it ridge and points would not lie on the body.
    const cv::Point2f u(static_cast<float>(std::cos(angle * CV_PI / 180)),
                        static_cast<float>(std::sin(angle * CV_PI / 180)));
    // Keeps the end points 4 px inside the tips: a length of 60 gives a half axis of 30 and points
    // 26 px either side of the centre.
    const float half = static_cast<float>(length / 2 - 4);
    cv::line(ridge, c - u * half, c + u * half, cv::Scalar(4), 2);
    w.logits.push_back(ridge);
    for (const cv::Point2f p : {c - u * half, c, c + u * half}) {
      cv::Mat ch(size, size, CV_32F, cv::Scalar(-8));
      cv::circle(ch, p, 4, cv::Scalar(2), cv::FILLED);
      w.logits.push_back(ch);
    }
    // The comparison yields an 8-bit mask, 255 where the ellipse wrote 6 and 0 over the -6
    // background; setTo and the contour pass both use it.
    w.body_mask = body > 0;
    cv::Mat intensity(size, size, CV_32F, cv::Scalar(0.9)), signed_appearance(size, size, CV_32F, cv::Scalar(0)),
        foreground(size, size, CV_32F, cv::Scalar(0));
    intensity.setTo(0.3, w.body_mask);
    signed_appearance.setTo(-0.6, w.body_mask);
    foreground.setTo(0.8, w.body_mask);
    // frame_sequence picks these by index, 0 for intensity and 2 for foreground, so the order must
    // stay as it is.
    w.channels = {intensity, signed_appearance, foreground};
    w.appearance = head_appearance_from_channel(signed_appearance);
    out.push_back(std::move(w));
  }
  return out;
}

// Runs each well through decoding, refinement, the fallback choice and orientation, then keeps its
// keypoints for the next call. history is indexed like ws and needs at least as many entries.
void frame_sequence(const std::vector<Well>& ws, std::vector<std::optional<cv::Mat>>& history) {
  for (std::size_t i = 0; i < ws.size(); ++i) {
    const Well& w = ws[i];
    DecodeOptions o;
    o.foreground_evidence = &w.channels[2];
    o.head_appearance_evidence = &w.appearance;
    o.current_intensity = &w.channels[0];
    o.orientation_profile = ORIENTATION_PROFILE;
    Record local = decode_pose(w.logits, o);
    if (auto refined = refine_pose_with_dark_foreground(local, w.channels, ORIENTATION_PROFILE)) local = *refined;
    Record chosen = local;
    if (pose_requires_global_fallback(pose_evidence(local))) {
      // The global candidate is a bare record with found set to false, so this times the choice
      // itself and no global decoding.
      chosen = choose_local_or_global_pose(local, Record{{"found", false}});
    } else {
      chosen.set("background_source", "local_temporal_background");
    }
    // Null until the well has had a found pose. The pointer looks into history, so it must be used
    // before the assignment below replaces that entry.
    const cv::Mat* previous = history[i] ? &*history[i] : nullptr;
    if (auto flipped = stabilize_pose_orientation(chosen, previous)) chosen = *flipped;
    // A frame without a pose leaves the older keypoints in place, so the next frame still has a
    // reference for its orientation.
    if (chosen.at("found").truthy()) history[i] = chosen.at("keypoints_xy").as_mat();
  }
}

// Counter sequence_over_contours: the decoder's whole per-frame sequence in
// units of a plain labelling plus contour pass over the same body masks.
void BM_FrameSequenceVsContours(benchmark::State& state) {
  const auto ws = wells();
  // Lives outside the loop and is also used by the timed run below, so after the first pass the
  // sequence is measured with earlier poses to compare against.
  std::vector<std::optional<cv::Mat>> history(ws.size());
  for (auto _ : state) frame_sequence(ws, history);
  auto contours_pass = [&] {
    for (const auto& w : ws) {
      cv::Mat labels, stats, centroids;
      benchmark::DoNotOptimize(cv::connectedComponentsWithStats(w.body_mask, labels, stats, centroids, 8));
      std::vector<std::vector<cv::Point>> contours;
      cv::findContours(w.body_mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
      benchmark::DoNotOptimize(contours.size());
    }
  };
  // Mean time of one call to f, over at least 300 ms. A call covers all 24 wells, so a frame in
  // the counters means 24 wells, not one.
  auto timed = [](auto&& f) {
    const auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    do {
      f();
      ++rounds;
    } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  };
  const double baseline = timed(contours_pass);
  const double sequence = timed([&] { frame_sequence(ws, history); });
  state.counters["contours_ms_per_frame"] = baseline * 1e3;
  state.counters["sequence_ms_per_frame"] = sequence * 1e3;
  state.counters["sequence_over_contours"] = baseline > 0 ? sequence / baseline : 0.0;
}
BENCHMARK(BM_FrameSequenceVsContours)->Unit(benchmark::kMillisecond);

}  // namespace
