#include <gtest/gtest.h>

#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.hpp>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "common/onnx_session.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace onnx = zorvela::onnx;

namespace {

class OnnxSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zt::TempDir();
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/tiny_detection_models.py", dir_->str()};
    proc_ok_ = zorvela::proc::run(gen).exit_code == 0;
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_TRUE(proc_ok_) << "model generator failed"; }
  static std::string model(const std::string& name) { return (*dir_ / name).string(); }

  static zt::TempDir* dir_;
  static bool proc_ok_;
};
zt::TempDir* OnnxSession::dir_ = nullptr;
bool OnnxSession::proc_ok_ = false;

cv::Mat blob(std::vector<int> shape, float fill) { return cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, cv::Scalar(fill)); }

}  // namespace

TEST_F(OnnxSession, MetadataComesFromTheModelBytes) {
  auto bytes = zorvela::fs::read_file(model("ordered.onnx"));
  auto info = onnx::read_model_info(bytes);
  EXPECT_EQ(info.ir_version, 7);
  EXPECT_EQ(info.producer_name, "zorvela-tests");
  // "bias" is an initializer listed as an input too: not a session input.
  ASSERT_EQ(info.inputs.size(), 1u);
  EXPECT_EQ(info.inputs[0].name, "x");
  EXPECT_EQ(info.inputs[0].type_text(), "tensor(float)");
  ASSERT_EQ(info.inputs[0].shape.size(), 4u);
  EXPECT_FALSE(info.inputs[0].shape[0].value.has_value());
  EXPECT_EQ(info.inputs[0].shape[0].param, "batch");
  EXPECT_EQ(info.inputs[0].shape[1].value, 1);
  ASSERT_EQ(info.outputs.size(), 2u);
  EXPECT_EQ(info.outputs[0].name, "y_sum");
  EXPECT_EQ(info.outputs[1].name, "a_neg");
  // A dimension with neither a size nor a name.
  EXPECT_FALSE(info.outputs[1].shape[0].value.has_value());
  EXPECT_TRUE(info.outputs[1].shape[0].param.empty());
}

TEST_F(OnnxSession, MalformedBytesAreRefused) {
  EXPECT_THROW(onnx::read_model_info("not a model"), onnx::Error);
  EXPECT_THROW(onnx::read_model_info(std::string("\x0a\xff\xff", 3)), onnx::Error);
  auto bytes = zorvela::fs::read_file(model("ordered.onnx"));
  EXPECT_THROW(onnx::read_model_info(std::string_view(bytes).substr(0, bytes.size() / 2)), onnx::Error);
  EXPECT_THROW(onnx::InferenceSession("garbage", {}, {}), onnx::Error);
}

TEST_F(OnnxSession, RunReturnsOutputsInDeclaredOrderAndBatches) {
  onnx::SessionOptions options;
  options.intra_op_num_threads = 2;
  options.add_session_config_entry("session.intra_op.allow_spinning", "0");
  auto session = onnx::InferenceSession::from_file(model("ordered.onnx"), options, {onnx::kCpuProvider});
  EXPECT_EQ(session->get_providers(), std::vector<std::string>{onnx::kCpuProvider});
  // Add and Neg are outside the executor's set: OpenCV runs this graph.
  EXPECT_EQ(session->executor(), onnx::kOpenCvExecutor);
  EXPECT_EQ(session->options().get_session_config_entry("session.intra_op.allow_spinning"), "0");
  EXPECT_EQ(session->model_sha256(), zorvela::sha256_file_hex(model("ordered.onnx")));

  for (int batch : {1, 3, 1}) {
    cv::Mat x = blob({batch, 1, 2, 2}, 1.5f);
    x.ptr<float>(batch - 1)[3] = -2.0f;
    auto outs = session->run("x", x);
    ASSERT_EQ(outs.size(), 2u);
    ASSERT_EQ(outs[0].size[0], batch);
    EXPECT_FLOAT_EQ(outs[0].ptr<float>(0)[0], 3.5f);   // y_sum first
    EXPECT_FLOAT_EQ(outs[1].ptr<float>(0)[0], -1.5f);  // then a_neg
    EXPECT_FLOAT_EQ(outs[0].ptr<float>(batch - 1)[3], -3.5f);
    EXPECT_FLOAT_EQ(outs[1].ptr<float>(batch - 1)[3], 2.0f);
  }
  EXPECT_EQ(session->network_count(), 2u);  // one per input shape
  // On OpenCV the thread option is process-wide.
  EXPECT_EQ(cv::getNumThreads(), 2);

  cv::Mat x = blob({2, 1, 2, 2}, 1.0f);
  auto only = session->run({"a_neg"}, {{"x", &x}});
  ASSERT_EQ(only.size(), 1u);
  EXPECT_FLOAT_EQ(only[0].ptr<float>(1)[1], -1.0f);
  EXPECT_THROW(session->run({"nope"}, {{"x", &x}}), onnx::Error);
  EXPECT_THROW(session->run("images", x), onnx::Error);
  EXPECT_THROW(session->run(std::vector<std::string>{}, {}), onnx::Error);
}

TEST_F(OnnxSession, ProvidersFollowTheMachine) {
  auto offered = onnx::available_providers();
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.back(), onnx::kCpuProvider);
  EXPECT_EQ(offered.size() == 2, onnx::cuda_device_present());
  EXPECT_THROW(onnx::InferenceSession::from_file(model("ordered.onnx"), {}, {"TensorrtExecutionProvider"}),
               std::invalid_argument);
  // Asked for CUDA first, the session reports the provider it really took first.
  auto session = onnx::InferenceSession::from_file(model("ordered.onnx"), {},
                                                    {onnx::kCudaProvider, onnx::kCpuProvider});
  EXPECT_EQ(session->get_providers().back(), onnx::kCpuProvider);
  if (!onnx::cuda_device_present()) {
    EXPECT_EQ(session->get_providers().size(), 1u);
  }
}

// The session's nearest upsampling stands in for OpenCV's Resize layer: every
// value must be the one OpenCV's own layer gives, and other modes keep OpenCV's.
TEST(OnnxFastLayers, NearestUpsamplingMatchesOpenCvsOwnLayer) {
  onnx::register_fast_layers();
  struct Case {
    std::vector<int> shape;
    double fy, fx;
    const char* interpolation;
    bool half_pixel;
  };
  const Case cases[] = {
      {{1, 1, 1, 1}, 2, 2, "nearest", false},  {{3, 5, 7, 9}, 2, 2, "nearest", false},
      {{2, 3, 16, 16}, 4, 4, "nearest", false}, {{2, 2, 5, 6}, 2, 4, "nearest", false},
      {{1, 2, 5, 6}, 3, 3, "nearest", false},  {{1, 2, 5, 6}, 2, 2, "nearest", true},
      {{2, 3, 6, 5}, 2, 2, "bilinear", false}, {{50, 16, 32, 32}, 2, 2, "nearest", false},
  };
  cv::RNG rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(cv::format("%dx%dx%dx%d by %gx%g %s", c.shape[0], c.shape[1], c.shape[2], c.shape[3], c.fy, c.fx,
                            c.interpolation));
    cv::Mat input(4, c.shape.data(), CV_32F);
    rng.fill(input, cv::RNG::UNIFORM, -3.0, 3.0);
    cv::dnn::LayerParams params;
    params.name = "up";
    params.type = "Resize";
    params.set("interpolation", c.interpolation);
    params.set("zoom_factor_y", c.fy);
    params.set("zoom_factor_x", c.fx);
    params.set("align_corners", false);
    params.set("half_pixel_centers", c.half_pixel);
    auto run = [&](bool opencvs_own) {
      cv::dnn::Net net;
      if (opencvs_own) {
        // A layer built by OpenCV itself, outside the factory's registrations.
        cv::dnn::LayerParams p = params;
        p.type = "OpenCvResize";
        static const bool once = [] {
          cv::dnn::LayerFactory::registerLayer("OpenCvResize", [](cv::dnn::LayerParams& lp) -> cv::Ptr<cv::dnn::Layer> {
            return cv::dnn::ResizeLayer::create(lp);
          });
          return true;
        }();
        (void)once;
        net.addLayerToPrev(p.name, p.type, p);
      } else {
        cv::dnn::LayerParams p = params;
        net.addLayerToPrev(p.name, p.type, p);
      }
      net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
      net.setInput(input);
      return net.forward().clone();
    };
    const cv::Mat ours = run(false), theirs = run(true);
    ASSERT_EQ(ours.size, theirs.size);
    EXPECT_EQ(cv::norm(ours, theirs, cv::NORM_INF), 0.0);
  }
}

// Items of a batch through batches of one side by side: the same outputs,
// stacked in batch order, as the one batched run.
TEST_F(OnnxSession, ItemsSideBySideMatchTheBatchedRun) {
  struct Case {
    const char* model;
    const char* input;
    std::vector<int> shape;
    int workers;
  };
  const Case cases[] = {
      {"ordered.onnx", "x", {5, 1, 2, 2}, 3},       {"ordered.onnx", "x", {2, 1, 2, 2}, 8},
      {"detector.onnx", "images", {6, 3, 64, 64}, 4}, {"detector.onnx", "images", {3, 3, 96, 64}, 1},
  };
  cv::RNG rng(9);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " workers " + std::to_string(c.workers));
    auto session = onnx::InferenceSession::from_file(model(c.model), {}, {});
    cv::Mat x(static_cast<int>(c.shape.size()), c.shape.data(), CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, 0.0, 1.0);
    const auto batched = session->run(c.input, x);
    const auto items = session->run_items_side_by_side(c.input, x, c.workers);
    ASSERT_EQ(items.size(), batched.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
      ASSERT_EQ(items[k].size, batched[k].size) << "output " << k;
      EXPECT_LE(cv::norm(items[k], batched[k], cv::NORM_INF), 1e-5) << "output " << k;
    }
  }
  auto session = onnx::InferenceSession::from_file(model("ordered.onnx"), {}, {});
  cv::Mat x = blob({3, 1, 2, 2}, 1.0f);
  EXPECT_THROW(session->run_items_side_by_side("images", x, 2), onnx::Error);
}

// Inside a thread's budget a session keeps the pool at the budget's size (its
// own count comes back once the budget ends) and answers with the same
// values; budgets nest, and each thread has its own.
TEST_F(OnnxSession, AThreadsBudgetOverridesTheSessionsThreadCount) {
  const int before = cv::getNumThreads();
  onnx::SessionOptions options;
  options.intra_op_num_threads = 3;
  auto session = onnx::InferenceSession::from_file(model("detector.onnx"), options, {});
  int dims[4] = {4, 3, 64, 64};
  cv::Mat x(4, dims, CV_32F);
  cv::RNG(5).fill(x, cv::RNG::UNIFORM, 0.0, 1.0);
  const auto own = session->run_items_side_by_side("images", x, 3);
  EXPECT_EQ(cv::getNumThreads(), 3);
  EXPECT_EQ(onnx::ThreadBudget::current(), 0);
  cv::setNumThreads(1);
  {
    const onnx::ThreadBudget one(1);
    EXPECT_EQ(onnx::ThreadBudget::current(), 1);
    {
      const onnx::ThreadBudget two(2);
      EXPECT_EQ(onnx::ThreadBudget::current(), 2);
    }
    EXPECT_EQ(onnx::ThreadBudget::current(), 1);
    int elsewhere = -1;
    std::thread([&] { elsewhere = onnx::ThreadBudget::current(); }).join();
    EXPECT_EQ(elsewhere, 0);
    const auto budgeted = session->run_items_side_by_side("images", x, 3);
    EXPECT_EQ(cv::getNumThreads(), 1);
    const auto plain = session->run("images", x);
    EXPECT_EQ(cv::getNumThreads(), 1);
    ASSERT_EQ(budgeted.size(), own.size());
    for (std::size_t k = 0; k < own.size(); ++k) {
      EXPECT_EQ(cv::norm(budgeted[k], own[k], cv::NORM_INF), 0.0) << "output " << k;
      EXPECT_LE(cv::norm(plain[k], own[k], cv::NORM_INF), 1e-5) << "output " << k;
    }
  }
  EXPECT_EQ(onnx::ThreadBudget::current(), 0);
  session->run("images", x);
  EXPECT_EQ(cv::getNumThreads(), 3);
  cv::setNumThreads(before);
}
