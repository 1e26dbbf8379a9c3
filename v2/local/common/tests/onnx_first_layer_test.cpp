// The executor's own kernel for an 8-bit network's first layer (3 x 3,
// stride 2, three channels): the same bytes as oneDNN's on the shipped
// detector, and views written as its output, read in place from a larger
// image in either channel order and made in blocks, give the network's
// outputs bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/onnx_first_layer.h"
#include "common/onnx_session.h"

namespace onnx = zorvela::onnx;

namespace {

const std::string kDetector = ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-fish-detector-zfd2r1.onnx";

std::shared_ptr<onnx::InferenceSession> detector_session() {
  onnx::SessionOptions options;
  options.intra_op_num_threads = 4;
  auto session = onnx::InferenceSession::from_file(kDetector, options, {});
  EXPECT_EQ(session->executor(), onnx::kOneDnnExecutor);
  return session;
}

void expect_same_outputs(const std::vector<cv::Mat>& got, const std::vector<cv::Mat>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    ASSERT_EQ(got[k].total(), want[k].total()) << what << ", output " << k;
    EXPECT_EQ(std::memcmp(got[k].data, want[k].data, got[k].total() * got[k].elemSize()), 0)
        << what << ", output " << k;
  }
}

// Views of 512 x 512 bytes (rows, columns, red first): noise, saturated
// white, black, and a smooth ramp whose sums fall between the grid's steps.
std::vector<std::vector<std::uint8_t>> test_views() {
  std::vector<std::vector<std::uint8_t>> views(4, std::vector<std::uint8_t>(512 * 512 * 3));
  cv::Mat noise(1, static_cast<int>(views[0].size()), CV_8U, views[0].data());
  cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 256);
  std::fill(views[1].begin(), views[1].end(), std::uint8_t{255});
  std::fill(views[2].begin(), views[2].end(), std::uint8_t{0});
  for (std::size_t p = 0; p < views[3].size(); ++p)
    views[3][p] = static_cast<std::uint8_t>((p * 7 / 3 + p / 1536) % 256);
  return views;
}

}  // namespace

TEST(OnnxFirstLayer, TheKernelGivesOneDnnsBytes) {
  const auto views = test_views();
  const onnx::InferenceSession::ByteItemFill fill = [&](int i, std::uint8_t* out) {
    std::memcpy(out, views[static_cast<std::size_t>(i)].data(), views[0].size());
  };
  const int items = static_cast<int>(views.size());
  // Programs compiled while the kernel is off keep oneDNN's layer.
  onnx::detail::set_u8_stem_enabled(false);
  auto theirs = detector_session();
  const auto want = theirs->run_filled_byte_items("images", {items, 3, 512, 512}, fill, 4);
  EXPECT_FALSE(theirs->first_layer());
  onnx::detail::set_u8_stem_enabled(true);
  auto ours = detector_session();
  ASSERT_TRUE(ours->first_layer());
  expect_same_outputs(ours->run_filled_byte_items("images", {items, 3, 512, 512}, fill, 4), want, "bytes");
  // Every way of summing this machine has gives those bytes.
  for (const auto path : onnx::detail::u8_stem_paths()) {
    onnx::detail::set_u8_stem_path(path);
    expect_same_outputs(ours->run_filled_byte_items("images", {items, 3, 512, 512}, fill, 4), want,
                        "bytes, path " + std::to_string(static_cast<int>(path)));
  }
  onnx::detail::set_u8_stem_path(std::nullopt);
  // The float input rounded to u8 first, then the same layer: the same outputs again.
  int dims[4] = {items, 3, 512, 512};
  cv::Mat floats(4, dims, CV_32F);
  for (int i = 0; i < items; ++i)
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 512 * 512; ++p)
        floats.ptr<float>(i, c)[p] = views[static_cast<std::size_t>(i)][static_cast<std::size_t>(p) * 3 + c] / 255.0f;
  expect_same_outputs(ours->run_items_side_by_side("images", floats, 4), want, "floats");
}

TEST(OnnxFirstLayer, ViewsWrittenAsTheLayersOutputGiveTheNetworksOutputs) {
  auto session = detector_session();
  const auto layer = session->first_layer();
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->oc, 16);
  EXPECT_EQ(onnx::U8Stem::out_size(512), 256);
  // Windows of a larger blue-first image: at its corner, at odd places, at its far corner.
  cv::Mat image(700, 900, CV_8UC3);
  cv::RNG(11).fill(image, cv::RNG::UNIFORM, 0, 256);
  const std::array<cv::Point, 4> corners{cv::Point(0, 0), cv::Point(101, 37), cv::Point(388, 188), cv::Point(3, 0)};
  const auto window = [&](int i) { return image(cv::Rect(corners[static_cast<std::size_t>(i)], cv::Size(512, 512))); };
  const onnx::InferenceSession::ByteItemFill bytes = [&](int i, std::uint8_t* out) {
    const cv::Mat w = window(i);
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 512; ++x)
        for (int c = 0; c < 3; ++c) out[(y * 512 + x) * 3 + c] = w.ptr<std::uint8_t>(y)[x * 3 + 2 - c];
  };
  const int items = static_cast<int>(corners.size());
  const auto want = session->run_filled_byte_items("images", {items, 3, 512, 512}, bytes, 4);
  const auto reversed = layer->reversed();
  const std::size_t out_step = 256 * 16;
  const onnx::InferenceSession::ByteItemFill layers = [&](int i, std::uint8_t* out) {
    const cv::Mat w = window(i);
    if (i < 3) {
      reversed->run(w.data, w.step[0], 512, 512, out, out_step, 0, 256, 0, 256);
      return;
    }
    // In blocks of rows and columns, one reaching past the output's end.
    for (const auto& [r0, r1] : {std::pair{0, 100}, std::pair{100, 300}})
      for (const auto& [c0, c1] : {std::pair{0, 77}, std::pair{77, 256}})
        reversed->run(w.data, w.step[0], 512, 512, out, out_step, r0, r1, c0, c1);
  };
  const auto got = session->run_filled_past_first_layer("images", {items, 16, 256, 256}, layers, 4);
  ASSERT_TRUE(got);
  expect_same_outputs(*got, want, "in place");
  // Items that are not the layer's output are refused.
  EXPECT_FALSE(session->run_filled_past_first_layer("images", {1, 3, 256, 256}, layers, 4));
}

// The kernel for any channel count it takes, against the layer summed
// here one tap at a time (the same float steps: the sum, plus the bias,
// times the scale, clamped and rounded to the nearest), on every path, over
// a window of an odd-sized image and in blocks of odd sizes.
TEST(OnnxFirstLayer, EveryPathGivesTheLayersBytesForEachChannelCount) {
  cv::Mat image(45, 71, CV_8UC3);
  cv::RNG(3).fill(image, cv::RNG::UNIFORM, 0, 256);
  image(cv::Rect(0, 0, 20, 9)).setTo(cv::Scalar(255, 255, 255));  // the largest sums
  const cv::Mat window = image(cv::Rect(5, 2, 61, 41));
  const int h = window.rows, w = window.cols, oh = onnx::U8Stem::out_size(h), ow = onnx::U8Stem::out_size(w);
  for (const int oc : {8, 16, 24, 32}) {
    cv::RNG rng(static_cast<std::uint64_t>(oc));
    std::vector<float> grid(static_cast<std::size_t>(oc)), weights(static_cast<std::size_t>(oc) * 27),
        bias(static_cast<std::size_t>(oc)), scale(static_cast<std::size_t>(oc));
    for (int c = 0; c < oc; ++c) {
      grid[c] = 0.01f * static_cast<float>(c + 1);
      for (int k = 0; k < 27; ++k) weights[c * 27 + k] = grid[c] * static_cast<float>(rng.uniform(-63, 64));
      bias[c] = static_cast<float>(rng.uniform(-3000.0, 3000.0));
      // Some channels scaled so far up that most pixels clamp at 255, some so far down that most are 0 or 1.
      scale[c] = c % 5 == 0 ? 0.5f : c % 7 == 0 ? 1e-4f : static_cast<float>(rng.uniform(0.002, 0.02));
    }
    const auto stem = onnx::detail::plan_u8_stem(weights.data(), grid, bias.data(), oc, scale);
    ASSERT_TRUE(stem) << oc;
    std::vector<std::uint8_t> want(static_cast<std::size_t>(oh * ow * oc));
    for (int oy = 0; oy < oh; ++oy)
      for (int ox = 0; ox < ow; ++ox)
        for (int c = 0; c < oc; ++c) {
          std::int32_t sum = 0;
          for (int ch = 0; ch < 3; ++ch)
            for (int ky = 0; ky < 3; ++ky)
              for (int kx = 0; kx < 3; ++kx) {
                const int y = 2 * oy - 1 + ky, x = 2 * ox - 1 + kx;
                if (y < 0 || y >= h || x < 0 || x >= w) continue;
                sum += window.ptr<std::uint8_t>(y)[x * 3 + ch] * stem->weights[((c * 3 + ch) * 3 + ky) * 3 + kx];
              }
          const float f = std::min(std::max((static_cast<float>(sum) + bias[c]) * scale[c], 0.f), 255.f);
          want[static_cast<std::size_t>((oy * ow + ox) * oc + c)] = static_cast<std::uint8_t>(std::nearbyint(f));
        }
    for (const auto path : onnx::detail::u8_stem_paths()) {
      onnx::detail::set_u8_stem_path(path);
      const std::string what = std::to_string(oc) + " channels, path " + std::to_string(static_cast<int>(path));
      const std::size_t step = static_cast<std::size_t>(ow * oc);
      std::vector<std::uint8_t> whole(want.size(), 7), blocks(want.size(), 7);
      stem->run(window.data, window.step[0], h, w, whole.data(), step, 0, oh, 0, ow);
      EXPECT_EQ(whole, want) << what;
      for (const auto& [r0, r1] : {std::pair{0, 3}, std::pair{3, 14}, std::pair{14, 40}})
        for (const auto& [c0, c1] : {std::pair{0, 1}, std::pair{1, 6}, std::pair{6, 19}, std::pair{19, 40}})
          stem->run(window.data, window.step[0], h, w, blocks.data(), step, r0, r1, c0, c1);
      EXPECT_EQ(blocks, want) << what << ", in blocks";
    }
    onnx::detail::set_u8_stem_path(std::nullopt);
  }
}

TEST(OnnxFirstLayer, GraphsWithoutSuchALayerHaveNone) {
  onnx::SessionOptions options;
  // A pool and a projection read the identity network's input.
  auto identity = onnx::InferenceSession::from_file(
      ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx", options, {});
  EXPECT_FALSE(identity->first_layer());
}
