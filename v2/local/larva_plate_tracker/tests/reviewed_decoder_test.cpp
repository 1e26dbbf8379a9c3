// The reviewed decoder's chunking through an executor, its worker count, one
// frame decoded the same with and without an executor, and larvae the
// block's background holds.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "larva_plate_tracker/reviewed_decoder.h"
#include "larva_pose_runtime/decoder.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;

// Runs every chunk in the calling thread and counts them.
struct CountingExecutor : DecoderExecutor {
  explicit CountingExecutor(int workers) : workers(workers) {}
  int max_workers() const override { return workers; }
  std::vector<std::vector<larva_pose::Record>> map(const std::vector<Chunk>& chunks) override {
    sizes.clear();
    std::vector<std::vector<larva_pose::Record>> out;
    for (const auto& c : chunks) {
      sizes.push_back(c.logits.size[0]);
      EXPECT_TRUE(c.logits.isContinuous() && c.inputs.isContinuous());
      out.push_back(decode_candidate_chunk(c));
    }
    return out;
  }
  int workers;
  std::vector<int> sizes;
};

// Logits and inputs of `wells` 192-pixel wells, each with a larva of its own length.
std::pair<cv::Mat, cv::Mat> batch(int wells) {
  const int in[] = {wells, 3, 192, 192}, out[] = {wells, 5, 192, 192};
  cv::Mat inputs(4, in, CV_32F, cv::Scalar(0)), logits(4, out, CV_32F, cv::Scalar(-8));
  auto plane = [](cv::Mat& m, int w, int c) {
    return cv::Mat(192, 192, CV_32F, m.ptr<float>() + (static_cast<std::size_t>(w) * m.size[1] + c) * 192 * 192);
  };
  for (int w = 0; w < wells; ++w) {
    const int length = 20 + (w * 7) % 40;
    const cv::Point head(70 + length, 96), tail(70, 96);
    cv::Mat body = plane(logits, w, 0), line = plane(logits, w, 1);
    cv::line(body, tail, head, cv::Scalar(6), 5);
    cv::line(line, tail, head, cv::Scalar(6), 1);
    cv::circle(plane(logits, w, 2), head, 3, cv::Scalar(6), cv::FILLED);
    cv::circle(plane(logits, w, 3), {70 + length / 2, 96}, 3, cv::Scalar(6), cv::FILLED);
    cv::circle(plane(logits, w, 4), tail, 3, cv::Scalar(6), cv::FILLED);
    plane(inputs, w, 0).setTo(0.7);
    cv::line(plane(inputs, w, 0), tail, head, cv::Scalar(0.2), 5);
    cv::line(plane(inputs, w, 1), tail, head, cv::Scalar(-0.9), 5);
    cv::line(plane(inputs, w, 2), tail, head, cv::Scalar(0.9), 5);
  }
  return {logits, inputs};
}

TEST(PlateTrackerReviewedDecoder, ChunksKeepTheWellOrder) {
  const struct {
    std::int64_t rows, workers, size;
  } sizes[] = {{24, 12, 2}, {25, 12, 3}, {5, 12, 1}, {0, 4, 1}, {7, 0, 7}};
  for (const auto& c : sizes) EXPECT_EQ(chunk_size(c.rows, c.workers), c.size) << c.rows << "/" << c.workers;

  const auto [logits, inputs] = batch(5);
  const auto alone = decode_candidates(logits, inputs, nullptr);
  ASSERT_EQ(alone.size(), 5u);
  for (int workers : {1, 2, 12}) {
    CountingExecutor executor(workers);
    const auto chunked = decode_candidates(logits, inputs, &executor);
    ASSERT_EQ(chunked.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(larva_pose::equal(chunked[i], alone[i])) << i;
    EXPECT_LE(executor.sizes.size(), static_cast<std::size_t>(workers));
  }
  CountingExecutor twelve(12);
  const auto [l24, i24] = batch(25);
  decode_candidates(l24, i24, &twelve);
  EXPECT_EQ(twelve.sizes.size(), 9u);
  EXPECT_EQ(twelve.sizes.back(), 1);
  const int empty[] = {0, 5, 192, 192}, empty_in[] = {0, 3, 192, 192};
  CountingExecutor none(4);
  EXPECT_TRUE(decode_candidates(cv::Mat(4, empty, CV_32F), cv::Mat(4, empty_in, CV_32F), &none).empty());
  EXPECT_TRUE(none.sizes.empty());
  // The larvae are found, head at the head heatmap's end.
  EXPECT_TRUE(alone[0].at("found").truthy());
  const cv::Mat k = alone[0].at("keypoints_xy").as_mat();
  EXPECT_NEAR(k.at<float>(0, 0), 90.0f, 4.0f);
  EXPECT_NEAR(k.at<float>(2, 0), 70.0f, 4.0f);
}

// One 192-pixel well: the network's body (logit `body`) along a larva from
// (70, 96) to (110, 96) shifted by `dy`, the frame darker there, and the
// contrast against the block's background `contrast` over it (0: the
// background holds the larva). `texture` puts specks, a scratch and a
// darker band on the frame that the background holds as well.
std::pair<cv::Mat, cv::Mat> well(float body, float contrast, int dy = 0, bool larva = true, bool texture = false,
                                 float points = 6) {
  const int in[] = {1, 3, 192, 192}, out[] = {1, 5, 192, 192};
  cv::Mat inputs(4, in, CV_32F, cv::Scalar(0)), logits(4, out, CV_32F, cv::Scalar(-8));
  auto plane = [](cv::Mat& m, int c) { return cv::Mat(192, 192, CV_32F, m.ptr<float>() + c * 192 * 192); };
  cv::Mat frame = plane(inputs, 0);
  frame.setTo(0.7);
  if (texture) {
    cv::circle(frame, {60, 60}, 4, cv::Scalar(0.3), cv::FILLED);
    cv::circle(frame, {130, 120}, 2, cv::Scalar(0.35), cv::FILLED);
    cv::line(frame, {40, 140}, {150, 100}, cv::Scalar(0.4), 2);
    cv::rectangle(frame, {0, 0}, {191, 18}, cv::Scalar(0.45), cv::FILLED);
  }
  if (!larva) return {logits, inputs};
  const cv::Point head(110, 96 + dy), tail(70, 96 + dy), centre(90, 96 + dy);
  cv::line(plane(logits, 0), tail, head, cv::Scalar(body), 5);
  cv::line(plane(logits, 1), tail, head, cv::Scalar(body), 1);
  cv::circle(plane(logits, 2), head, 3, cv::Scalar(points), cv::FILLED);
  cv::circle(plane(logits, 3), centre, 3, cv::Scalar(points), cv::FILLED);
  cv::circle(plane(logits, 4), tail, 3, cv::Scalar(points), cv::FILLED);
  cv::line(frame, tail, head, cv::Scalar(0.2), 5);
  cv::circle(frame, head, 4, cv::Scalar(0.15), cv::FILLED);
  cv::line(plane(inputs, 1), tail, head, cv::Scalar(-contrast), 5);
  cv::line(plane(inputs, 2), tail, head, cv::Scalar(contrast), 5);
  return {logits, inputs};
}

// A larva at rest through the whole block is in the block's background: a
// body the network shows plainly is kept without contrast, while a weak or
// rim body, one with some contrast below the bar, and an empty textured
// well stay refused, and so does a plain body without sure key points.
TEST(PlateTrackerReviewedDecoder, ALarvaTheBackgroundHoldsIsKeptOnThePlainNetworkBody) {
  const struct {
    const char* name;
    float body, contrast;
    int dy;
    bool larva, texture, found, held;
    float points = 6;
  } cases[] = {
      {"moving larva", 6, 0.9f, 0, true, false, true, false},
      {"resting larva", 6, 0, 0, true, false, true, true},
      {"resting larva on a textured plate", 6, 0, 0, true, true, true, true},
      {"resting larva, key points middling", 6, 0, 0, true, false, true, true, -0.3f},
      {"weak network body", 0.4f, 0, 0, true, false, false, false},
      {"plain body without key points", 6, 0, 0, true, false, false, false, -3},
      {"faint contrast below the bar", 6, 0.15f, 0, true, false, false, false},
      {"plain body on the rim", 6, 0, 78, true, false, false, false},
      {"empty textured well", 6, 0, 0, false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [logits, inputs] = well(c.body, c.contrast, c.dy, c.larva, c.texture, c.points);
    for (bool probabilities : {false, true}) {
      cv::Mat rows = logits.clone();
      if (probabilities) larva_pose::to_pose_probabilities(rows);
      const auto r = decode_candidate(rows, inputs, probabilities);
      EXPECT_EQ(r.at("found").truthy(), c.found);
      EXPECT_EQ(r.contains("background_held_body"), c.held);
      if (!c.found) continue;
      const cv::Mat k = r.at("keypoints_xy").as_mat();
      EXPECT_NEAR(k.at<float>(0, 0), 110.0f, 4.0f);
      EXPECT_NEAR(k.at<float>(2, 0), 70.0f, 4.0f);
    }
  }
}

// Beside the resting larva, a longer body with faint contrast (below the
// selection's bar, too much to be held by the background): the second pass
// takes the resting larva, and its support is the contrast the first pass
// measured over it.
TEST(PlateTrackerReviewedDecoder, TheSecondPassTakesTheHeldBodyNotOneTheContrastGuardRefused) {
  auto [logits, inputs] = well(6, 0.02f);
  auto plane = [](cv::Mat& m, int c) { return cv::Mat(192, 192, CV_32F, m.ptr<float>() + c * 192 * 192); };
  const cv::Point head(135, 130), tail(65, 130);
  cv::line(plane(logits, 0), tail, head, cv::Scalar(6), 7);
  cv::line(plane(logits, 1), tail, head, cv::Scalar(6), 1);
  cv::circle(plane(logits, 2), head, 3, cv::Scalar(6), cv::FILLED);
  cv::circle(plane(logits, 3), {100, 130}, 3, cv::Scalar(6), cv::FILLED);
  cv::circle(plane(logits, 4), tail, 3, cv::Scalar(6), cv::FILLED);
  cv::line(plane(inputs, 1), tail, head, cv::Scalar(-0.15), 7);
  cv::line(plane(inputs, 2), tail, head, cv::Scalar(0.15), 7);
  const auto r = decode_candidate(logits, inputs);
  ASSERT_TRUE(r.at("found").truthy());
  EXPECT_TRUE(r.contains("background_held_body"));
  const cv::Mat k = r.at("keypoints_xy").as_mat();
  EXPECT_NEAR(k.at<float>(0, 0), 110.0f, 4.0f);
  EXPECT_NEAR(k.at<float>(0, 1), 96.0f, 4.0f);
  EXPECT_NEAR(r.at("foreground_support").as_double(), 0.02, 0.005);
}

TEST(PlateTrackerReviewedDecoder, WorkerCount) {
  const struct {
    json::Value configured;
    std::int64_t wells;
    unsigned cpus;
    std::int64_t workers;
  } cases[] = {
      {nullptr, 24, 8, 4},
      {nullptr, 24, 30, 12},
      {nullptr, 3, 8, 3},
      {nullptr, 24, 1, 1},
      {2.9, 24, 8, 2},
      {true, 24, 8, 1},
      {"2.5", 24, 8, 4},
      {" 3 ", 24, 8, 3},
      {"abc", 24, 8, 4},
      {json::Value::array({1}), 24, 8, 4},
      {40, 24, 64, 16},
      {40, 6, 64, 6},
      {0, 24, 8, 1},
      {-3, 24, 8, 1},
      {"8", 6, 8, 6},
      // A whole decimal text only: a digit-group underscore falls back to the default.
      {"1_0", 24, 8, 4},
      {"+2", 24, 8, 2},
      // Whole numbers past 64 bits are counts like any other.
      {"99999999999999999999", 24, 8, 16},
      {"-99999999999999999999", 24, 8, 1},
      {1e20, 24, 8, 16},
      {-1e20, 24, 8, 1},
      {json::Value(std::uint64_t(1) << 63), 24, 8, 16},
  };
  for (const auto& c : cases) {
    json::Value task = json::Value::object();
    if (!c.configured.is_null()) task["fry_pose_decoder_workers"] = c.configured;
    EXPECT_EQ(decoder_worker_count(task, c.wells, c.cpus), c.workers) << json::dumps(c.configured);
  }
}

}  // namespace
}  // namespace zorvela
