// Sessions that OpenCV's DNN module runs give a quantized detector's fish:
// it gets the float network the file rounds, without the activation pairs
// it would otherwise run as int8 layers of its own, far from the graph.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../src/onnx_executor_graph.h"
#include "../src/onnx_qdq_pairs.h"
#include "base/atomic_file.h"
#include "common/onnx_session.h"

namespace onnx = zorvela::onnx;

namespace {

const std::string kQuantized = ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/zfd2r1_int8.onnx";
const std::string kFloat = ZORVELA_TEST_SOURCE_DIR "/models/float/zorvela-fish-detector-zfd2r1.onnx";

// The detector's rendered reference view: two fish and look-alikes, RGB in 0..1.
cv::Mat rendered_view() {
  cv::Mat bgr =
      cv::imread(ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-fish-detector-zfd2r1.reference.images.0.png");
  EXPECT_EQ(bgr.cols, 512);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const int shape[] = {1, 3, rgb.rows, rgb.cols};
  cv::Mat x(4, shape, CV_32F);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < rgb.rows; ++y)
      for (int col = 0; col < rgb.cols; ++col) x.ptr<float>(0, c, y)[col] = rgb.at<cv::Vec3b>(y, col)[c] / 255.0f;
  return x;
}

struct ExecutorChoice {
  explicit ExecutorChoice(const char* value) {
    if (value) ::setenv(onnx::kExecutorVariable, value, 1);
  }
  ~ExecutorChoice() { ::unsetenv(onnx::kExecutorVariable); }
};

double probability(float z) { return 1.0 / (1.0 + std::exp(-static_cast<double>(z))); }

// Cells whose fish probability is above 0.3 and the largest of their 3 x 3 neighbourhood.
std::set<std::pair<int, int>> peaks(const cv::Mat& heat) {
  const int h = heat.size[2], w = heat.size[3];
  const float* v = heat.ptr<float>();
  std::set<std::pair<int, int>> out;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float z = v[y * w + x];
      if (probability(z) < 0.3) continue;
      bool top = true;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int yy = y + dy, xx = x + dx;
          if ((dy || dx) && yy >= 0 && yy < h && xx >= 0 && xx < w && v[yy * w + xx] > z) top = false;
        }
      if (top) out.insert({y, x});
    }
  return out;
}

}  // namespace

TEST(OnnxQuantizePairs, AnOpenCvSessionOfAQuantizedDetectorFindsTheExecutorsFish) {
  const cv::Mat x = rendered_view();
  std::vector<cv::Mat> executor, opencv;
  {
    auto session = onnx::InferenceSession::from_file(kQuantized, {}, {});
    ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
    executor = session->run("images", x);
  }
  {
    const ExecutorChoice forced(onnx::kOpenCvExecutor);
    auto session = onnx::InferenceSession::from_file(kQuantized, {}, {});
    ASSERT_EQ(session->executor(), onnx::kOpenCvExecutor);
    opencv = session->run("images", x);
  }
  ASSERT_EQ(executor.size(), 3u);
  ASSERT_EQ(opencv.size(), 3u);
  const auto want = peaks(executor[0]);
  EXPECT_EQ(want.size(), 2u);  // the view's two fish
  EXPECT_EQ(peaks(opencv[0]), want);
  double most = 0;
  for (std::size_t i = 0; i < executor[0].total(); ++i)
    most = std::max(most, std::abs(probability(executor[0].ptr<float>()[i]) - probability(opencv[0].ptr<float>()[i])));
  EXPECT_LT(most, 0.03);
  std::printf("fish probabilities within %.4f\n", most);
  // The boxes at the fish: offsets and sizes of both, at each peak.
  for (int k = 1; k < 3; ++k) {
    ASSERT_EQ(opencv[k].total(), executor[k].total());
    const int w = executor[k].size[3];
    for (const auto& [py, px] : want)
      for (int c = 0; c < executor[k].size[1]; ++c) {
        const float e = executor[k].ptr<float>(0, c)[py * w + px], o = opencv[k].ptr<float>(0, c)[py * w + px];
        EXPECT_NEAR(o, e, 0.05 * (1.0 + std::abs(e))) << "output " << k << " at " << py << "," << px;
      }
  }
}

TEST(OnnxQuantizePairs, OnlyTheActivationPairsAndTheirConstantsLeaveTheGraph) {
  const std::string bytes = zorvela::fs::read_file(kQuantized);
  const auto before = onnx::detail::parse_graph(bytes);
  const std::string stripped = onnx::detail::without_quantize_pairs(bytes);
  ASSERT_FALSE(stripped.empty());
  const auto after = onnx::detail::parse_graph(stripped);
  auto count = [](const onnx::detail::Graph& g, const char* op) {
    return std::count_if(g.nodes.begin(), g.nodes.end(), [&](const auto& n) { return n.op == op; });
  };
  EXPECT_GT(count(before, "QuantizeLinear"), 10);
  EXPECT_EQ(count(after, "QuantizeLinear"), 0);
  EXPECT_EQ(count(after, "DequantizeLinear"), 0);
  EXPECT_EQ(after.nodes.size(),
            before.nodes.size() - count(before, "QuantizeLinear") - count(before, "DequantizeLinear"));
  EXPECT_EQ(after.inputs, before.inputs);
  EXPECT_EQ(after.outputs, before.outputs);
  // Each convolution reads what its pair read, and its weights as they were.
  for (const auto& n : after.nodes)
    if (n.op == "Conv") {
      ASSERT_GE(n.in.size(), 2u);
      EXPECT_EQ(n.in[0].find("_dq"), std::string::npos) << n.in[0];
      ASSERT_TRUE(after.constants.count(n.in[1])) << n.in[1];
      EXPECT_EQ(after.constants.at(n.in[1])->f, before.constants.at(n.in[1])->f);
    }
  std::size_t scales = 0;
  for (const auto& [name, tensor] : after.constants) scales += name.ends_with("_scale") || name.ends_with("_zero");
  EXPECT_EQ(scales, 0u);
  // A graph without pairs is left as it is.
  EXPECT_TRUE(onnx::detail::without_quantize_pairs(zorvela::fs::read_file(kFloat)).empty());
}
