#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/layer.hpp>

#include "../src/onnx_executor_conv.h"
#include "base/atomic_file.h"
#include "base/digest.h"
#include "child_crash.h"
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

cv::Mat blob(std::vector<int> shape, float fill) {
  return cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, cv::Scalar(fill));
}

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

// A damaged network file that crashes OpenCV's importer crashes only the
// model checker: the session ends in its own error naming the file, and the
// caller goes on to build a sound session.
TEST_F(OnnxSession, AnImporterCrashEndsInTheSessionsError) {
  const std::string crash = std::string(ZORVELA_HOSTILE_FILES_3_DIR) + "/onnx_importer_crash.onnx";
  EXPECT_EQ(zt::failure_of<onnx::Error>([&] { onnx::InferenceSession::from_file(crash, {}, {onnx::kCpuProvider}); }),
            "Failed to load ONNX model " + crash + ": " + zt::child_crash_text());
  EXPECT_NO_THROW(onnx::InferenceSession::from_file(model("ordered.onnx"), {}, {onnx::kCpuProvider}));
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
  auto session =
      onnx::InferenceSession::from_file(model("ordered.onnx"), {}, {onnx::kCudaProvider, onnx::kCpuProvider});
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
      {{1, 1, 1, 1}, 2, 2, "nearest", false},   {{3, 5, 7, 9}, 2, 2, "nearest", false},
      {{2, 3, 16, 16}, 4, 4, "nearest", false}, {{2, 2, 5, 6}, 2, 4, "nearest", false},
      {{1, 2, 5, 6}, 3, 3, "nearest", false},   {{1, 2, 5, 6}, 2, 2, "nearest", true},
      {{2, 3, 6, 5}, 2, 2, "bilinear", false},  {{50, 16, 32, 32}, 2, 2, "nearest", false},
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
      {"ordered.onnx", "x", {5, 1, 2, 2}, 3},
      {"ordered.onnx", "x", {2, 1, 2, 2}, 8},
      {"detector.onnx", "images", {6, 3, 64, 64}, 4},
      {"detector.onnx", "images", {3, 3, 96, 64}, 1},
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

// A twin answers as a session built afresh from the same file, bit for bit,
// while it and its origin run side by side on their own threads, and outlives
// its origin; it reports the origin's model, options and executor.
TEST_F(OnnxSession, TwinsRunSideBySideWithTheBitsOfAFreshSession) {
  struct Case {
    const char* model;
    const char* input;
    std::vector<int> shape;
    const char* executor;
  };
  // The shipped detector (u8 and float weights packed) on the executor; a graph outside its set on OpenCV.
  const Case cases[] = {{ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-fish-detector-zfd2r1.onnx",
                         "images",
                         {2, 3, 256, 192},
                         onnx::kOneDnnExecutor},
                        {"ordered.onnx", "x", {3, 1, 2, 2}, onnx::kOpenCvExecutor}};
  cv::RNG rng(41);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    onnx::SessionOptions options;
    options.intra_op_num_threads = 2;
    options.add_session_config_entry("session.intra_op.allow_spinning", "0");
    const std::string file = c.model[0] == '/' ? std::string(c.model) : model(c.model);
    auto origin = onnx::InferenceSession::from_file(file, options, {});
    ASSERT_EQ(origin->executor(), c.executor);
    auto twin = origin->twin();
    EXPECT_EQ(twin->executor(), origin->executor());
    EXPECT_EQ(twin->model_sha256(), zorvela::sha256_file_hex(file));
    EXPECT_EQ(twin->model_bytes(), origin->model_bytes());
    EXPECT_EQ(twin->get_providers(), origin->get_providers());
    ASSERT_EQ(twin->get_inputs().size(), origin->get_inputs().size());
    EXPECT_EQ(twin->get_inputs()[0].name, c.input);
    ASSERT_EQ(twin->get_outputs().size(), origin->get_outputs().size());
    for (std::size_t k = 0; k < twin->get_outputs().size(); ++k)
      EXPECT_EQ(twin->get_outputs()[k].name, origin->get_outputs()[k].name);
    EXPECT_EQ(twin->options().get_session_config_entry("session.intra_op.allow_spinning"), "0");
    EXPECT_EQ(twin->network_count(), 0u);  // nothing built before its first run

    std::vector<cv::Mat> inputs(4);
    std::vector<std::vector<cv::Mat>> expected;
    for (auto& x : inputs) {
      x.create(static_cast<int>(c.shape.size()), c.shape.data(), CV_32F);
      rng.fill(x, cv::RNG::UNIFORM, 0.0, 1.0);
      expected.push_back(onnx::InferenceSession::from_file(file, options, {})->run(c.input, x));
    }
    const auto same = [&](const std::vector<cv::Mat>& got, const std::vector<cv::Mat>& want) {
      if (got.size() != want.size()) return false;
      for (std::size_t k = 0; k < got.size(); ++k)
        if (got[k].size != want[k].size ||
            std::memcmp(got[k].data, want[k].data, got[k].total() * got[k].elemSize()) != 0)
          return false;
      return true;
    };
    std::atomic<int> mismatches{0};
    const auto runs = [&](onnx::InferenceSession& session) {
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < inputs.size(); ++i)
          if (!same(session.run(c.input, inputs[i]), expected[i])) ++mismatches;
    };
    // OpenCV's pool is the process's: sized to the sessions' count before
    // two threads run, so neither resizes it under the other.
    const int pool = cv::getNumThreads();
    cv::setNumThreads(2);
    std::thread beside([&] { runs(*twin); });
    runs(*origin);
    beside.join();
    cv::setNumThreads(pool);
    EXPECT_EQ(mismatches.load(), 0);
    origin.reset();
    EXPECT_TRUE(same(twin->run(c.input, inputs[1]), expected[1]));
  }
}

// Runs on one session from three threads at once, one thread each, go side
// by side (each run's first item waits until all three have begun theirs)
// and give the bits of the same runs one after another: the shipped
// detector on its float input, and the plate network as the plate run
// feeds it (its input's window means, into the caller's own buffers).
TEST_F(OnnxSession, RunsFromSeveralThreadsGoSideBySideWithTheBitsOfSerialRuns) {
  struct Case {
    const char* model;
    std::vector<int> shape;
    bool pooled;
  };
  const Case cases[] = {
      {ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-fish-detector-zfd2r1.onnx", {1, 3, 96, 128}, false},
      {ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-fry-plate-pose-v57.onnx", {1, 4, 128, 160}, true}};
  constexpr int kThreads = 3, kInputs = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    onnx::SessionOptions options;
    options.intra_op_num_threads = kThreads;
    options.add_session_config_entry("session.intra_op.allow_spinning", "0");
    auto session = onnx::InferenceSession::from_file(c.model, options, {});
    ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
    const std::string input = session->get_inputs().at(0).name;
    std::vector<int> item = c.shape;
    if (c.pooled) {
      const auto window = session->input_pool();
      ASSERT_TRUE(window.has_value());
      item[2] /= window->first;
      item[3] /= window->second;
    }
    std::vector<cv::Mat> inputs(kInputs);
    cv::RNG rng(3);
    for (auto& x : inputs) {
      x.create(static_cast<int>(item.size()), item.data(), CV_32F);
      rng.fill(x, cv::RNG::UNIFORM, 0.0, 1.0);
    }
    // Before `fill` writes input i, `gate` (if set) is called.
    const auto run = [&](int i, const std::function<void()>& gate, std::vector<cv::Mat>* into) {
      const onnx::InferenceSession::ItemFill fill = [&, i](int, float* out) {
        if (gate) gate();
        std::memcpy(out, inputs[static_cast<std::size_t>(i)].data,
                    inputs[static_cast<std::size_t>(i)].total() * sizeof(float));
      };
      const onnx::ThreadBudget one(1);
      if (c.pooled) return session->run_filled_pooled_items(input, c.shape, fill, 1, {}, into).value();
      return session->run_filled_items(input, c.shape, fill, 1);
    };
    std::vector<std::vector<cv::Mat>> expected;
    for (int i = 0; i < kInputs; ++i) {
      expected.push_back(run(i, {}, nullptr));
      for (auto& m : expected.back()) m = m.clone();
    }
    std::mutex mutex;
    std::condition_variable arrived;
    int begun = 0;
    bool all_begun = true;
    std::atomic<int> mismatches{0};
    const auto thread = [&](int t) {
      std::vector<cv::Mat> own;  // the caller's buffers, as the plate run's output sets
      for (int round = 0; round < 2; ++round)
        for (int k = 0; k < kInputs; ++k) {
          const int i = (k + t) % kInputs;
          std::function<void()> gate;
          if (round == 0 && k == 0)
            gate = [&] {
              std::unique_lock lock(mutex);
              ++begun;
              arrived.notify_all();
              // Bounded only so that runs taken one at a time fail here instead of hanging.
              all_begun =
                  arrived.wait_for(lock, std::chrono::minutes(2), [&] { return begun == kThreads; }) && all_begun;
            };
          const auto got = run(i, gate, c.pooled ? &own : nullptr);
          const auto& want = expected[static_cast<std::size_t>(i)];
          bool same = got.size() == want.size();
          for (std::size_t o = 0; same && o < got.size(); ++o)
            same = got[o].size == want[o].size &&
                   std::memcmp(got[o].data, want[o].data, got[o].total() * got[o].elemSize()) == 0;
          if (!same) ++mismatches;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(thread, t);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(all_begun);
    EXPECT_EQ(mismatches.load(), 0);
  }
}

// A run's outputs are the caller's while it holds them: later runs, however
// many outputs are held at once, never write them, and an output let go
// serves a later run again instead of fresh memory.
TEST_F(OnnxSession, HeldOutputsStayAndLetGoOnesAreReused) {
  const std::string file = ZORVELA_TEST_SOURCE_DIR "/models/detectors/zorvela-fish-detector-zfd2r1.onnx";
  onnx::SessionOptions options;
  options.intra_op_num_threads = 1;
  auto session = onnx::InferenceSession::from_file(file, options, {});
  ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
  const std::vector<int> shape{1, 3, 64, 64};
  cv::RNG rng(7);
  std::vector<cv::Mat> inputs(7);
  std::vector<cv::Mat> expected;
  for (auto& x : inputs) {
    x.create(4, shape.data(), CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, 0.0, 1.0);
    expected.push_back(session->run("images", x).at(0).clone());
  }
  const auto same = [](const cv::Mat& a, const cv::Mat& b) {
    return a.size == b.size && std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
  };
  // Held one more at a time, past the few the session keeps.
  std::vector<cv::Mat> held;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    held.push_back(session->run("images", inputs[i]).at(0));
    for (std::size_t k = 0; k <= i; ++k) EXPECT_TRUE(same(held[k], expected[k])) << i << " " << k;
  }
  const std::set<const uchar*> last_kept{held[3].data, held[4].data, held[5].data, held[6].data};
  held.clear();
  const cv::Mat again = session->run("images", inputs[2]).at(0);
  EXPECT_TRUE(same(again, expected[2]));
  EXPECT_EQ(last_kept.count(again.data), 1u);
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

namespace {

// A one-Conv graph (with a Relu after it when asked) written by the test's
// Python: weights and biases from a fixed seed, biases never zero but the
// first one -0 when asked.
struct ConvCase {
  int c, h, w, oc, kh, kw, group, sy, sx, dy, dx, pt, pl, pb, pr;
  bool relu, bias;
  bool negative_zero_bias = false;
};

std::string conv_model(const zt::TempDir& dir, const ConvCase& k, int index) {
  const std::string path = (dir / ("conv" + std::to_string(index) + ".onnx")).string();
  constexpr const char* kWrite = R"PY(
import sys, numpy as np, onnx
from onnx import helper as h, TensorProto as T
path = sys.argv[1]
c, hh, ww, oc, kh, kw, group, sy, sx, dy, dx, pt, pl, pb, pr, relu, bias, negative_zero = map(int, sys.argv[2:])
rng = np.random.RandomState(oc * 131 + kh * 17 + kw)
W = rng.uniform(-1, 1, (oc, c // group, kh, kw)).astype(np.float32)
B = (rng.uniform(0.1, 1, oc) * rng.choice([-1, 1], oc)).astype(np.float32)
if negative_zero:
    B[0] = np.float32(-0.0)
inits = [h.make_tensor("W", T.FLOAT, W.shape, W.flatten())]
ins = ["x", "W"]
if bias:
    inits.append(h.make_tensor("B", T.FLOAT, B.shape, B))
    ins.append("B")
nodes = [h.make_node("Conv", ins, ["conv" if relu else "y"], kernel_shape=[kh, kw], group=group, strides=[sy, sx],
                     dilations=[dy, dx], pads=[pt, pl, pb, pr])]
if relu:
    nodes.append(h.make_node("Relu", ["conv"], ["y"]))
g = h.make_graph(nodes, "conv", [h.make_tensor_value_info("x", T.FLOAT, ["n", c, hh, ww])],
                 [h.make_tensor_value_info("y", T.FLOAT, None)], inits)
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
np.save(path + ".w.npy", W)
np.save(path + ".b.npy", B if bias else np.zeros(oc, np.float32))
)PY";
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, "-c", kWrite, path};
  for (int v : {k.c, k.h, k.w, k.oc, k.kh, k.kw, k.group, k.sy, k.sx, k.dy, k.dx, k.pt, k.pl, k.pb, k.pr, int(k.relu),
                int(k.bias), int(k.negative_zero_bias)})
    o.argv.push_back(std::to_string(v));
  const auto r = zorvela::proc::run(o);
  if (r.exit_code != 0) throw std::runtime_error("conv model not written: " + r.err);
  return path;
}

// The weights back from the test's own .npy (float32, C order, header then data).
std::vector<float> npy_floats(const std::string& path) {
  const std::string bytes = zorvela::fs::read_file(path);
  const std::size_t header = 10 + (static_cast<unsigned char>(bytes[8]) | static_cast<unsigned char>(bytes[9]) << 8);
  std::vector<float> v((bytes.size() - header) / sizeof(float));
  std::memcpy(v.data(), bytes.data() + header, v.size() * sizeof(float));
  return v;
}

}  // namespace

// The executor's own kernel for convolutions with few channels gives, for
// every output, the float of bias + tap + tap ... in the order input channel,
// kernel row, kernel column (each product fused into its sum where the
// machine's path fuses, rounded apart otherwise), whatever the shape, batch
// or thread count.
TEST(OnnxSmallConvolutions, EveryOutputHasTheBitsOfItsTapsInOrder) {
  const ConvCase cases[] = {
      // the plate network's layers, narrowed: 1x1 over 4, 3 and 5 channels, 1x31 rows, 31x1 columns per channel
      {4, 9, 70, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true, true},
      {3, 9, 70, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true, true},
      {5, 9, 70, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, true},
      {1, 7, 100, 3, 1, 31, 1, 1, 1, 1, 1, 0, 15, 0, 15, false, false},
      {3, 43, 75, 3, 31, 1, 3, 1, 1, 1, 1, 15, 0, 15, 0, false, false},
      // channels per group of 5 and 7 (a block of four and the rest), groups of 2
      {3, 5, 90, 5, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, true, true},
      {2, 4, 64, 7, 1, 5, 1, 1, 1, 1, 2, 0, 3, 0, 2, false, true},
      {4, 6, 80, 6, 1, 1, 2, 1, 1, 1, 1, 0, 0, 0, 0, true, true},
      // a single kernel row with padding above and below (rows that read only padding)
      {2, 3, 48, 3, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, true},
      // taller kernels: blocks of rows with a short last one, padding, dilation across columns
      {2, 10, 70, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, true},
      {1, 6, 40, 2, 5, 1, 1, 1, 1, 1, 1, 0, 0, 2, 0, false, true},
      {2, 13, 66, 2, 4, 2, 2, 1, 1, 1, 3, 3, 2, 0, 1, false, true},
      // left to the row by row path: strides, dilation across rows
      {2, 11, 67, 3, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1, true, true},
      {1, 12, 50, 2, 3, 1, 1, 1, 1, 2, 1, 2, 0, 2, 0, false, true},
      // single kernel rows with wide pads (rows copied between zeros): a last few columns, a block of four and
      // one, dilation, rows above and below, groups, pads wider than the row (columns that read nothing)
      {1, 5, 60, 3, 1, 21, 1, 1, 1, 1, 1, 0, 10, 0, 10, false, true},
      {2, 4, 45, 5, 1, 9, 1, 1, 1, 1, 2, 1, 12, 1, 7, true, true},
      {4, 3, 37, 4, 1, 11, 2, 1, 1, 1, 1, 0, 9, 0, 9, false, true},
      {1, 3, 20, 2, 1, 5, 1, 1, 1, 1, 1, 0, 12, 0, 12, false, true},
      {1, 3, 20, 2, 1, 5, 1, 1, 1, 1, 1, 0, 12, 0, 12, false, false},
      // a bias of -0: the columns that read nothing keep it
      {1, 3, 20, 2, 1, 5, 1, 1, 1, 1, 1, 0, 12, 0, 12, false, true, true},
      {1, 4, 60, 3, 1, 21, 1, 1, 1, 1, 1, 0, 10, 0, 10, true, true, true},
      // rows whose middle leaves 8, 16 and 24 columns after the tiles of 32, on every path
      {3, 4, 72, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true, true},
      {2, 3, 91, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, true, true},
      {3, 9, 50, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, true},
      {2, 7, 83, 2, 3, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, false, true, true},
      {2, 3, 59, 1, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, true, true},
      {1, 3, 41, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, true, true},
  };
  const zt::TempDir dir;
  cv::RNG rng(11);
  int index = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE("case " + std::to_string(index));
    const std::string path = conv_model(dir, k, index++);
    const std::vector<float> weights = npy_floats(path + ".w.npy"), biases = npy_floats(path + ".b.npy");
    const int oh = (k.h + k.pt + k.pb - ((k.kh - 1) * k.dy + 1)) / k.sy + 1;
    const int ow = (k.w + k.pl + k.pr - ((k.kw - 1) * k.dx + 1)) / k.sx + 1;
    const int n = 3, icg = k.c / k.group, ocg = k.oc / k.group;
    const int in_shape[] = {n, k.c, k.h, k.w};
    cv::Mat x(4, in_shape, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
    std::vector<float> want(static_cast<std::size_t>(n) * k.oc * oh * ow);
    const bool fused = onnx::detail::conv_fused();
    for (int item = 0; item < n; ++item)
      for (int o = 0; o < k.oc; ++o)
        for (int y = 0; y < oh; ++y)
          for (int xo = 0; xo < ow; ++xo) {
            volatile float acc = biases[static_cast<std::size_t>(o)];
            for (int ci = 0; ci < icg; ++ci)
              for (int ky = 0; ky < k.kh; ++ky)
                for (int kx = 0; kx < k.kw; ++kx) {
                  const int iy = y * k.sy - k.pt + ky * k.dy, ix = xo * k.sx - k.pl + kx * k.dx;
                  if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w) continue;
                  const float wv = weights[((static_cast<std::size_t>(o) * icg + ci) * k.kh + ky) * k.kw + kx];
                  const float xv = x.ptr<float>(item, (o / ocg) * icg + ci, iy)[ix];
                  const volatile float product = wv * xv;
                  acc = fused ? std::fma(wv, xv, acc) : acc + product;
                }
            const float v = acc;
            want[((static_cast<std::size_t>(item) * k.oc + o) * oh + y) * ow + xo] = k.relu ? std::max(v, 0.f) : v;
          }
    for (const int threads : {1, 3}) {
      onnx::SessionOptions options;
      options.intra_op_num_threads = threads;
      auto session = onnx::InferenceSession::from_file(path, options, {});
      ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
      const auto whole = session->run("x", x);
      const int one_shape[] = {1, k.c, k.h, k.w};
      const cv::Mat first(4, one_shape, CV_32F, x.ptr<float>());
      const auto alone = session->run("x", first);
      ASSERT_EQ(whole.size(), 1u);
      ASSERT_EQ(whole[0].total(), want.size());
      ASSERT_EQ(alone[0].total() * n, want.size());
      std::size_t differing = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const float got = whole[0].ptr<float>()[i];
        if (std::memcmp(&got, &want[i], sizeof got) != 0 && differing++ < 3)
          ADD_FAILURE() << "threads " << threads << " value " << i << ": " << got << " != " << want[i];
      }
      EXPECT_EQ(differing, 0u) << "threads " << threads;
      EXPECT_EQ(std::memcmp(alone[0].ptr<float>(), want.data(), alone[0].total() * sizeof(float)), 0)
          << "threads " << threads << ", the first item alone";
    }
  }
}

// An average over windows inside a plain input (an identity network's first
// step) gives, for every output, the float of its window's values summed row
// by row, column by column, divided by their count: the sidecars' embeddings
// rest on those bits. Windows that overlap or skip, rows of outputs longer and
// shorter than the kernel's block of 16, any batch or thread count.
TEST(OnnxAveragePool, EveryOutputHasTheBitsOfItsWindowInOrder) {
  struct PoolCase {
    int c, h, w, kh, kw, sh, sw;
  };
  const PoolCase cases[] = {
      {3, 224, 224, 14, 14, 14, 14},  // the identity network's pool
      {2, 11, 37, 3, 3, 2, 2},        // overlapping windows, a short block of outputs
      {1, 9, 40, 2, 5, 1, 3},
      {2, 6, 70, 2, 2, 1, 1},  // 69 outputs a row: four blocks and five
      {4, 28, 28, 4, 4, 4, 4},
      // Windows eight columns or wider go eight at a time through the vector
      // path: a last column group that overlaps the one before, 16 and 8
      // window blocks with a plain remainder, windows exactly eight wide.
      {2, 20, 61, 3, 9, 2, 5},
      {1, 17, 130, 1, 17, 1, 4},
      {3, 16, 200, 2, 8, 2, 8},
  };
  constexpr const char* kWrite = R"PY(
import sys, onnx
from onnx import helper as h, TensorProto as T
path = sys.argv[1]
c, kh, kw, sh, sw = map(int, sys.argv[2:])
g = h.make_graph([h.make_node("AveragePool", ["x"], ["y"], kernel_shape=[kh, kw], strides=[sh, sw])], "pool",
                 [h.make_tensor_value_info("x", T.FLOAT, ["n", c, "h", "w"])],
                 [h.make_tensor_value_info("y", T.FLOAT, None)])
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
)PY";
  const zt::TempDir dir;
  cv::RNG rng(5);
  int index = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE("case " + std::to_string(index));
    const std::string path = (dir / ("pool" + std::to_string(index++) + ".onnx")).string();
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON, "-c", kWrite, path};
    for (int v : {k.c, k.kh, k.kw, k.sh, k.sw}) o.argv.push_back(std::to_string(v));
    const auto r = zorvela::proc::run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const int oh = (k.h - k.kh) / k.sh + 1, ow = (k.w - k.kw) / k.sw + 1, n = 3;
    const int in_shape[] = {n, k.c, k.h, k.w};
    cv::Mat x(4, in_shape, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -2.5, 2.5);
    std::vector<float> want(static_cast<std::size_t>(n) * k.c * oh * ow);
    for (int item = 0; item < n; ++item)
      for (int ch = 0; ch < k.c; ++ch)
        for (int y = 0; y < oh; ++y)
          for (int xo = 0; xo < ow; ++xo) {
            volatile float acc = 0.f;
            for (int ky = 0; ky < k.kh; ++ky)
              for (int kx = 0; kx < k.kw; ++kx) acc = acc + x.ptr<float>(item, ch, y * k.sh + ky)[xo * k.sw + kx];
            want[((static_cast<std::size_t>(item) * k.c + ch) * oh + y) * ow + xo] =
                acc / static_cast<float>(k.kh * k.kw);
          }
    for (const int threads : {1, 4}) {
      onnx::SessionOptions options;
      options.intra_op_num_threads = threads;
      auto session = onnx::InferenceSession::from_file(path, options, {});
      ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
      const int one_shape[] = {1, k.c, k.h, k.w};
      const cv::Mat first(4, one_shape, CV_32F, x.ptr<float>());
      const auto whole = session->run("x", x), alone = session->run("x", first);
      ASSERT_EQ(whole[0].total(), want.size());
      EXPECT_EQ(std::memcmp(whole[0].ptr<float>(), want.data(), want.size() * sizeof(float)), 0)
          << "threads " << threads;
      EXPECT_EQ(std::memcmp(alone[0].ptr<float>(), want.data(), alone[0].total() * sizeof(float)), 0)
          << "threads " << threads << ", the first item alone";
    }
  }
}

// A graph whose input only convolutions read, each stepping by its window
// without padding and with one weight an input channel over all of it (the
// plate network's front: channels picked, weighed and averaged), takes the
// input's window means instead: filled with them, a run gives the full
// input's outputs, bit for bit where the weights times the window's size
// are exact and there is no bias to add. Readers of any other kind or shape
// leave no window.
TEST(OnnxInputMeans, ConvolutionsOfWindowMeansTakeTheMeansAsTheirInput) {
  struct MeansCase {
    const char* name;
    int kh, kw;
    bool windowed, exact;
  };
  const MeansCase cases[] = {
      {"picked", 2, 2, true, true},         // 0.25 and -0.25 on single channels, no bias, then more layers
      {"weighed", 3, 3, true, false},       // every channel weighed, biases: within the sums' rounding
      {"uneven", 2, 2, false, false},       // one weight differs inside a window
      {"padded", 2, 2, false, false},       // pads beyond the input
      {"overlapping", 2, 2, false, false},  // strides smaller than the window
      {"also_added", 2, 2, false, false},   // the input also read by an Add
      {"two_windows", 2, 2, false, false},  // readers with different windows
  };
  constexpr const char* kWrite = R"PY(
import sys, numpy as np, onnx
from onnx import helper as h, numpy_helper as nh, TensorProto as T
path, name = sys.argv[1], sys.argv[2]
kh, kw = int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(3)
inits, nodes = [], []
def const(n, a):
    inits.append(nh.from_array(np.asarray(a, np.float32), n))
def picked(scale, channel):
    w = np.zeros((1, 4, kh, kw), np.float32)
    w[0, channel] = scale
    return w
if name == "weighed":
    w = np.repeat(np.repeat(rng.uniform(-1, 1, (2, 4, 1, 1)).astype(np.float32), kh, 2), kw, 3)
    const("w", w); const("b", [0.1, -0.2])
    nodes.append(h.make_node("Conv", ["x", "w", "b"], ["y"], kernel_shape=[kh, kw], strides=[kh, kw]))
else:
    const("wa", picked(0.25, 0)); const("wb", picked(-0.25, 1)); const("wc", picked(0.25, 3)); const("bc", [0.0])
    if name == "uneven":
        w = picked(0.25, 0); w[0, 0, 1, 1] = 0.5; const("wa", w)
    a = dict(kernel_shape=[kh, kw], strides=[kh, kw])
    pads = dict(a, pads=[0, 0, 1, 1]) if name == "padded" else a
    nodes.append(h.make_node("Conv", ["x", "wa"], ["a"], **pads))
    nodes.append(h.make_node("Conv", ["x", "wb"], ["b"], kernel_shape=[kh, kw], strides=[1, 1] if name == "overlapping" else [kh, kw]))
    if name == "two_windows":  # c over 4 x 4 windows, the others pooled down to it
        w = np.zeros((1, 4, 4, 4), np.float32); w[0, 3] = 1.0 / 16; const("wc", w)
        nodes.append(h.make_node("Conv", ["x", "wc", "bc"], ["c"], kernel_shape=[4, 4], strides=[4, 4]))
        for v in ("a", "b"):
            nodes.append(h.make_node("AveragePool", [v], [v + "4"], kernel_shape=[2, 2], strides=[2, 2]))
        a_name, b_name = "a4", "b4"
    else:
        nodes.append(h.make_node("Conv", ["x", "wc", "bc"], ["c"], **a))
        a_name, b_name = "a", "b"
    nodes.append(h.make_node("Relu", [b_name], ["rb"]))
    nodes.append(h.make_node("Mul", ["rb", "c"], ["m"]))
    nodes.append(h.make_node("Concat", [a_name, "m"], ["j"], axis=1))
    const("w2", rng.uniform(-1, 1, (3, 2, 3, 3))); const("b2", [0.0, 0.1, 0.2])
    tail = "j2" if name == "also_added" else "y"
    nodes.append(h.make_node("Conv", ["j", "w2", "b2"], [tail], kernel_shape=[3, 3], pads=[1, 1, 1, 1]))
    if name == "also_added":
        nodes.append(h.make_node("Relu", ["x"], ["xr"]))
        nodes.append(h.make_node("AveragePool", ["xr"], ["sp"], kernel_shape=[kh, kw], strides=[kh, kw]))
        const("w3", rng.uniform(-1, 1, (3, 4, 1, 1)))
        nodes.append(h.make_node("Conv", ["sp", "w3"], ["s"], kernel_shape=[1, 1]))
        nodes.append(h.make_node("Add", ["j2", "s"], ["y"]))
g = h.make_graph(nodes, name, [h.make_tensor_value_info("x", T.FLOAT, ["n", 4, "h", "w"])],
                 [h.make_tensor_value_info("y", T.FLOAT, None)], inits)
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
)PY";
  const zt::TempDir dir;
  cv::RNG rng(11);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = (dir / (std::string(k.name) + ".onnx")).string();
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON, "-c", kWrite, path, k.name, std::to_string(k.kh), std::to_string(k.kw)};
    const auto r = zorvela::proc::run(o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    onnx::SessionOptions options;
    options.intra_op_num_threads = 1;
    auto session = onnx::InferenceSession::from_file(path, options, {});
    ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
    const auto window = session->input_pool();
    if (!k.windowed) {
      EXPECT_FALSE(window.has_value());
      continue;
    }
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(*window, (std::pair<int, int>{k.kh, k.kw}));
    const int h = 12 * k.kh, w = 40 * k.kw, oh = h / k.kh, ow = w / k.kw;
    const int shape[] = {1, 4, h, w};
    cv::Mat x(4, shape, CV_32F);
    rng.fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
    const cv::Mat whole = session->run("x", x)[0].clone();
    const onnx::InferenceSession::ItemFill means = [&](int, float* out) {
      for (int c = 0; c < 4; ++c)
        for (int y = 0; y < oh; ++y)
          for (int xo = 0; xo < ow; ++xo) {
            volatile float sum = 0.f;
            for (int ky = 0; ky < k.kh; ++ky)
              for (int kx = 0; kx < k.kw; ++kx) sum = sum + x.ptr<float>(0, c, y * k.kh + ky)[xo * k.kw + kx];
            out[(static_cast<std::size_t>(c) * oh + y) * ow + xo] = sum / static_cast<float>(k.kh * k.kw);
          }
    };
    const auto pooled = session->run_filled_pooled_items("x", {1, 4, h, w}, means, 1);
    ASSERT_TRUE(pooled.has_value());
    ASSERT_EQ((*pooled)[0].total(), whole.total());
    if (k.exact) {
      EXPECT_EQ(std::memcmp((*pooled)[0].ptr<float>(), whole.ptr<float>(), whole.total() * sizeof(float)), 0);
    } else {
      EXPECT_LE(cv::norm((*pooled)[0].reshape(1, 1), whole.reshape(1, 1), cv::NORM_INF), 1e-5);
    }
    // Buffers the caller keeps: written where nobody holds them, replaced
    // where the last outputs are still held (which keep their values).
    std::vector<cv::Mat> into;
    const auto first = session->run_filled_pooled_items("x", {1, 4, h, w}, means, 1, {}, &into);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(into.size(), 1u);
    EXPECT_EQ((*first)[0].data, into[0].data);
    EXPECT_EQ(cv::norm((*first)[0].reshape(1, 1), (*pooled)[0].reshape(1, 1), cv::NORM_INF), 0.0);
    const cv::Mat held = (*first)[0];
    const cv::Mat kept = held.clone();
    auto second = session->run_filled_pooled_items("x", {1, 4, h, w}, means, 1, {}, &into);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE((*second)[0].data, held.data);
    EXPECT_EQ((*second)[0].data, into[0].data);
    const uchar* again = into[0].data;
    second->clear();
    const auto third = session->run_filled_pooled_items("x", {1, 4, h, w}, means, 1, {}, &into);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ((*third)[0].data, again);
    EXPECT_EQ(cv::norm((*third)[0].reshape(1, 1), (*pooled)[0].reshape(1, 1), cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(held.reshape(1, 1), kept.reshape(1, 1), cv::NORM_INF), 0.0);
  }
}

namespace {
// What the scripts of graphs with an inner value to show share: the
// imports, and the model saved with "y" as its output and, with apart, the
// inner value as a second output.
constexpr const char* kInnerOutputPrelude = R"PY(
import sys, numpy as np, onnx
from onnx import helper as h, TensorProto as T

def save(path, nodes, name, x_dims, inits, inner, apart):
    outputs = [h.make_tensor_value_info("y", T.FLOAT, None)]
    if apart:
        outputs.append(h.make_tensor_value_info(inner, T.FLOAT, None))
    g = h.make_graph(nodes, name, [h.make_tensor_value_info("x", T.FLOAT, ["n"] + x_dims)], outputs, inits)
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
    m.ir_version = 8
    onnx.save(m, path)
)PY";
}  // namespace

// A few-channel convolution whose only reader is a Mul by a value computed
// before takes the product in its own pass: the floats of the convolution
// (with its ReLU) times the other value, in the Mul's order of operands,
// against the same graph with the product kept apart (a second reader of the
// convolution's output).
TEST(OnnxSmallConvolutions, AProductTakenWithTheConvolutionKeepsItsBits) {
  constexpr const char* kWrite = R"PY(
path, conv_first, relu_second, apart = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.RandomState(4)
inits = [h.make_tensor(n, T.FLOAT, a.shape, a.flatten()) for n, a in [
    ("wa", rng.uniform(-1, 1, (2, 3, 1, 1)).astype(np.float32)), ("ba", rng.uniform(-1, 1, 2).astype(np.float32)),
    ("wb", rng.uniform(-1, 1, (2, 3, 1, 3)).astype(np.float32)), ("bb", rng.uniform(-1, 1, 2).astype(np.float32))]]
nodes = [h.make_node("Conv", ["x", "wa", "ba"], ["a_lin"], kernel_shape=[1, 1]), h.make_node("Relu", ["a_lin"], ["a"]),
         h.make_node("Conv", ["x", "wb", "bb"], ["b_lin" if relu_second else "b"], kernel_shape=[1, 3], pads=[0, 1, 0, 1])]
if relu_second:
    nodes.append(h.make_node("Relu", ["b_lin"], ["b"]))
nodes.append(h.make_node("Mul", ["b", "a"] if conv_first else ["a", "b"], ["y"]))
save(path, nodes, "mul", [3, 6, 70], inits, "b", apart)
)PY";
  const zt::TempDir dir;
  const int shape[] = {2, 3, 6, 70};
  cv::Mat x(4, shape, CV_32F);
  cv::RNG(8).fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
  for (const int conv_first : {0, 1})
    for (const int relu_second : {0, 1}) {
      SCOPED_TRACE("convolution first " + std::to_string(conv_first) + ", its ReLU " + std::to_string(relu_second));
      std::vector<cv::Mat> got[2];
      for (const int apart : {0, 1}) {
        const std::string path =
            (dir / ("mul" + std::to_string(conv_first) + std::to_string(relu_second) + std::to_string(apart) + ".onnx"))
                .string();
        zorvela::proc::SpawnOptions o;
        o.argv = {ZORVELA_TEST_PYTHON,
                  "-c",
                  std::string(kInnerOutputPrelude) + kWrite,
                  path,
                  std::to_string(conv_first),
                  std::to_string(relu_second),
                  std::to_string(apart)};
        ASSERT_EQ(zorvela::proc::run(o).exit_code, 0);
        onnx::SessionOptions options;
        options.intra_op_num_threads = 3;
        auto session = onnx::InferenceSession::from_file(path, options, {});
        ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
        got[apart] = session->run("x", x);
      }
      ASSERT_EQ(got[0].size(), 1u);
      ASSERT_EQ(got[1].size(), 2u);
      ASSERT_EQ(got[0][0].total(), got[1][0].total());
      EXPECT_EQ(std::memcmp(got[0][0].ptr<float>(), got[1][0].ptr<float>(), got[0][0].total() * sizeof(float)), 0);
      // And the product is there: not the convolution's values alone.
      EXPECT_GT(cv::norm(got[1][0], got[1][1], cv::NORM_INF), 0.0);
    }
}

// A Concat along the channels read only by a convolution is not written out
// when the executor's own kernel runs that convolution (which reads the
// parts where they are), and is written when oneDNN's does: either way the
// same floats as the graph that keeps the joined tensor (a graph output too).
namespace {

// The graph a script writes (argv: its path, `args`, then 1 when the value
// it names is also to be an output, 0 when not), run on one thread and on
// three: each form the same bits on either count, and the first output the
// same bits whether that value was written out or read in place; or, with
// `taps` (the most the value's places an output sums, its weights within
// +-1), within those sums' rounding of the written form's.
void expect_same_bits_in_place(const zt::TempDir& dir, const std::string& name, const char* write,
                               const std::vector<std::string>& args, const cv::Mat& x, int taps = 0) {
  std::vector<cv::Mat> got[2];
  for (const int apart : {0, 1}) {
    const std::string path = (dir / (name + std::to_string(apart) + ".onnx")).string();
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON, "-c", std::string(kInnerOutputPrelude) + write, path};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.push_back(std::to_string(apart));
    ASSERT_EQ(zorvela::proc::run(o).exit_code, 0);
    for (const int threads : {1, 3}) {
      onnx::SessionOptions options;
      options.intra_op_num_threads = threads;
      auto session = onnx::InferenceSession::from_file(path, options, {});
      ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
      const auto out = session->run("x", x);
      if (threads == 1) got[apart] = out;
      else
        EXPECT_EQ(std::memcmp(out[0].ptr<float>(), got[apart][0].ptr<float>(), out[0].total() * sizeof(float)), 0)
            << "apart " << apart << " on 3 threads";
    }
  }
  ASSERT_EQ(got[0].size(), 1u);
  ASSERT_EQ(got[1].size(), 2u);
  ASSERT_EQ(got[0][0].total(), got[1][0].total());
  if (taps == 0) {
    EXPECT_EQ(std::memcmp(got[0][0].ptr<float>(), got[1][0].ptr<float>(), got[0][0].total() * sizeof(float)), 0);
    return;
  }
  double largest = 0;
  cv::minMaxIdx(cv::abs(got[1][1].reshape(1, 1)), nullptr, &largest);
  const double bound = 2.0 * (taps + 1) * FLT_EPSILON * (taps * largest + 1.0);
  double far = 0;
  cv::minMaxIdx(cv::abs(got[0][0].reshape(1, 1) - got[1][0].reshape(1, 1)), nullptr, &far);
  EXPECT_LE(far, bound);
}

// The same for a case given as whole numbers: the script's arguments, and
// the case's name after `prefix` (each number in turn).
void expect_same_bits_for_case(const zt::TempDir& dir, const std::string& prefix, const std::string& what,
                               const char* write, const std::vector<int>& args, const cv::Mat& x, int taps = 0) {
  std::string name;
  std::vector<std::string> text;
  for (const int a : args) {
    name += std::to_string(a);
    text.push_back(std::to_string(a));
  }
  SCOPED_TRACE(what + " " + name);
  expect_same_bits_in_place(dir, prefix + name, write, text, x, taps);
}

}  // namespace

TEST(OnnxSmallConvolutions, AJoinReadInPlaceKeepsItsBits) {
  constexpr const char* kWrite = R"PY(
path, oc, apart = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.RandomState(6)
inits = [h.make_tensor(n, T.FLOAT, a.shape, a.flatten()) for n, a in [
    ("wa", rng.uniform(-1, 1, (2, 3, 1, 1)).astype(np.float32)), ("ba", rng.uniform(-1, 1, 2).astype(np.float32)),
    ("wb", rng.uniform(-1, 1, (1, 3, 3, 1)).astype(np.float32)),
    ("wc", rng.uniform(-1, 1, (oc, 6, 1, 3)).astype(np.float32)), ("bc", rng.uniform(-1, 1, oc).astype(np.float32))]]
nodes = [h.make_node("Conv", ["x", "wa", "ba"], ["a_lin"], kernel_shape=[1, 1]), h.make_node("Relu", ["a_lin"], ["a"]),
         h.make_node("Conv", ["x", "wb"], ["b"], kernel_shape=[3, 1], pads=[1, 0, 1, 0]),
         h.make_node("Concat", ["b", "x", "a"], ["joined"], axis=1),
         h.make_node("Conv", ["joined", "wc", "bc"], ["y"], kernel_shape=[1, 3], pads=[0, 1, 0, 1])]
save(path, nodes, "join", [3, 7, 70], inits, "joined", apart)
)PY";
  const zt::TempDir dir;
  const int shape[] = {2, 3, 7, 70};
  cv::Mat x(4, shape, CV_32F);
  cv::RNG(12).fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
  for (const int oc : {3, 9}) {  // the executor's own kernel, oneDNN's
    SCOPED_TRACE("output channels " + std::to_string(oc));
    expect_same_bits_in_place(dir, "join" + std::to_string(oc), kWrite, {std::to_string(oc)}, x);
  }
}

// A nearest resize read only by a convolution of the executor's own is not
// written out: the convolution reads the smaller input where it is. Each
// kernel (a row and a column kernel, a full 3 x 3 with its ReLU and wide
// pads) over inputs repeated by 2 x 2 and 3 x 2 gives the bits it gives over
// the resize written out (the resize also an output); a depthwise 3 x 3
// padded by one over a 2 x 2 repeat (as the plate network ends) sums each
// stored value once with its weights' sum, within the 9 taps' rounding.
TEST(OnnxSmallConvolutions, ARepeatedInputReadInPlaceKeepsItsBits) {
  constexpr const char* kWrite = R"PY(
path, kh, kw, group, pad, fy, fx, relu, apart = sys.argv[1], *map(int, sys.argv[2:10])
rng = np.random.RandomState(kh * 7 + kw + group)
inits = [h.make_tensor(n, T.FLOAT, a.shape, a.flatten()) for n, a in [
    ("wa", rng.uniform(-1, 1, (4, 3, 1, 1)).astype(np.float32)), ("ba", rng.uniform(-1, 1, 4).astype(np.float32)),
    ("wc", rng.uniform(-1, 1, (4, 4 // group, kh, kw)).astype(np.float32)), ("bc", rng.uniform(-1, 1, 4).astype(np.float32)),
    ("scales", np.array([1, 1, fy, fx], np.float32))]]
nodes = [h.make_node("Conv", ["x", "wa", "ba"], ["a"], kernel_shape=[1, 1]),
         h.make_node("Resize", ["a", "", "scales"], ["u"], mode="nearest", coordinate_transformation_mode="asymmetric",
                     nearest_mode="floor"),
         h.make_node("Conv", ["u", "wc", "bc"], ["c" if relu else "y"], kernel_shape=[kh, kw], group=group,
                     pads=[min(pad, kh - 1), pad, min(pad, kh - 1), pad])]
if relu:
    nodes.append(h.make_node("Relu", ["c"], ["y"]))
save(path, nodes, "repeat", [3, 9, 37], inits, "u", apart)
)PY";
  struct Case {
    int kh, kw, group, pad, fy, fx, relu;
  };
  const zt::TempDir dir;
  const int shape[] = {2, 3, 9, 37};
  cv::Mat x(4, shape, CV_32F);
  cv::RNG(13).fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
  for (const Case c :
       {Case{3, 3, 4, 1, 2, 2, 0}, Case{1, 5, 4, 2, 2, 2, 0}, Case{5, 1, 2, 0, 3, 2, 0}, Case{3, 3, 1, 2, 3, 2, 1}}) {
    const bool phased = c.kh == 3 && c.kw == 3 && c.pad == 1 && c.fy == 2 && c.fx == 2;
    expect_same_bits_for_case(dir, "repeat", "kernel, group, pad, factors, relu", kWrite,
                              {c.kh, c.kw, c.group, c.pad, c.fy, c.fx, c.relu}, x, phased ? 9 : 0);
  }
}

// A nearest resize read only by a sum with a value of its size made before
// is not written out either: each row of the sum is taken from the stored
// row it repeats; nor where it is read by a product that a sum alone reads,
// or by a product alone (written out then, at the product). Over 2 x 2 and
// 3 x 2 repeats, with the resize as either term and with the ReLU after the
// sum, the result (the graph's output) has the bits it has over the resize
// written out.
TEST(OnnxSmallConvolutions, ASumWithARepeatedTermReadInPlaceKeepsItsBits) {
  constexpr const char* kWrite = R"PY(
path, fy, fx, resized_first, relu, product, apart = sys.argv[1], *map(int, sys.argv[2:8])
rng = np.random.RandomState(fy * 5 + fx + relu)
inits = [h.make_tensor(n, T.FLOAT, a.shape, a.flatten()) for n, a in [
    ("wa", rng.uniform(-1, 1, (4, 3, fy, fx)).astype(np.float32)), ("ba", rng.uniform(-1, 1, 4).astype(np.float32)),
    ("wb", rng.uniform(-1, 1, (4, 3, 1, 1)).astype(np.float32)), ("bb", rng.uniform(-1, 1, 4).astype(np.float32)),
    ("wc", rng.uniform(-1, 1, (4, 3, 1, 1)).astype(np.float32)), ("bc", rng.uniform(-1, 1, 4).astype(np.float32)),
    ("scales", np.array([1, 1, fy, fx], np.float32))]]
terms = ["u", "b"] if resized_first else ["b", "u"]
nodes = [h.make_node("Conv", ["x", "wa", "ba"], ["a"], kernel_shape=[fy, fx], strides=[fy, fx]),
         h.make_node("Conv", ["x", "wb", "bb"], ["b"], kernel_shape=[1, 1]),
         h.make_node("Conv", ["x", "wc", "bc"], ["c"], kernel_shape=[1, 1]),
         h.make_node("Resize", ["a", "", "scales"], ["u"], mode="nearest", coordinate_transformation_mode="asymmetric",
                     nearest_mode="floor")]
if product:
    # 1: the product then a sum with c; 2: the product alone
    nodes.append(h.make_node("Mul", terms, ["p" if product == 1 else "y"]))
    if product == 1:
        nodes.append(h.make_node("Add", ["c", "p"], ["s" if relu else "y"]))
else:
    nodes.append(h.make_node("Add", terms, ["s" if relu else "y"]))
if relu and product != 2:
    nodes.append(h.make_node("Relu", ["s"], ["y"]))
save(path, nodes, "repeat_sum", [3, 18, 72], inits, "u", apart)
)PY";
  const zt::TempDir dir;
  const int shape[] = {2, 3, 18, 72};
  cv::Mat x(4, shape, CV_32F);
  cv::RNG(17).fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
  for (const auto& c : std::vector<std::vector<int>>{{2, 2, 1, 0, 0},
                                                     {2, 2, 0, 1, 0},
                                                     {3, 2, 1, 1, 0},
                                                     {3, 2, 0, 0, 0},
                                                     {2, 2, 1, 0, 1},
                                                     {3, 2, 0, 1, 1},
                                                     {2, 2, 0, 0, 2}}) {
    expect_same_bits_for_case(dir, "repeat_sum", "factors, resize first, relu, product", kWrite, c, x);
  }
}

// A 1 x 1 convolution, then (where `repeated`) a nearest 2 x upsample, then a
// grouped 3 x 3 convolution as the last node, its output read again by a
// Relu where `read_again`: the plate networks' last layers in small.
constexpr const char* kWriteLastConvolution = R"PY(
path, repeated, read_again, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.RandomState(seed)
inits = [h.make_tensor(n, T.FLOAT, a.shape, a.flatten()) for n, a in [
    ("wa", rng.uniform(-1, 1, (4, 3, 1, 1)).astype(np.float32)), ("ba", rng.uniform(-1, 1, 4).astype(np.float32)),
    ("wc", rng.uniform(-1, 1, (4, 1, 3, 3)).astype(np.float32)), ("bc", rng.uniform(-1, 1, 4).astype(np.float32)),
    ("scales", np.array([1, 1, 2, 2], np.float32))]]
nodes = [h.make_node("Conv", ["x", "wa", "ba"], ["a"], kernel_shape=[1, 1])]
if repeated:
    nodes.append(h.make_node("Resize", ["a", "", "scales"], ["u"], mode="nearest",
                             coordinate_transformation_mode="asymmetric", nearest_mode="floor"))
nodes.append(h.make_node("Conv", ["u" if repeated else "a", "wc", "bc"], ["y"], kernel_shape=[3, 3], group=4,
                         pads=[1, 1, 1, 1]))
outputs = [h.make_tensor_value_info("y", T.FLOAT, None)]
if read_again:
    nodes.append(h.make_node("Relu", ["y"], ["z"]))
    outputs.append(h.make_tensor_value_info("z", T.FLOAT, None))
g = h.make_graph(nodes, "last", [h.make_tensor_value_info("x", T.FLOAT, ["n", 3, 9, 37])], outputs, inits)
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
)PY";

// Channels of the first output that the caller leaves unread come back NaN
// and every other channel keeps its bits, for the last convolution over a
// repeated input (as the plate networks end) and over a plain one, on one
// thread and on three, and on a twin. Where a node reads the output too,
// every channel is computed.
TEST(OnnxSmallConvolutions, UnreadOutputChannelsAreLeftAndTheOthersKeepTheirBits) {
  const zt::TempDir dir;
  const int shape[] = {2, 3, 9, 37};
  cv::Mat x(4, shape, CV_32F);
  cv::RNG(17).fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
  for (const int repeated : {1, 0})
    for (const int read_again : {0, 1}) {
      SCOPED_TRACE("repeated " + std::to_string(repeated) + ", read again " + std::to_string(read_again));
      const std::string path =
          (dir / ("unread" + std::to_string(repeated) + std::to_string(read_again) + ".onnx")).string();
      zorvela::proc::SpawnOptions o;
      o.argv = {ZORVELA_TEST_PYTHON,
                "-c",
                std::string(kInnerOutputPrelude) + kWriteLastConvolution,
                path,
                std::to_string(repeated),
                std::to_string(read_again),
                "5"};
      ASSERT_EQ(zorvela::proc::run(o).exit_code, 0);
      const auto all = onnx::InferenceSession::from_file(path, onnx::SessionOptions{}, {})->run("x", x);
      for (const int threads : {1, 3}) {
        onnx::SessionOptions options;
        options.intra_op_num_threads = threads;
        options.unread_output_channels = {1, 3};
        const auto session = onnx::InferenceSession::from_file(path, options, {});
        ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
        for (const auto& run : {session, session->twin()}) {
          const auto out = run->run("x", x);
          ASSERT_EQ(out[0].total(), all[0].total());
          const int items = out[0].size[0], channels = out[0].size[1];
          const std::size_t plane = out[0].total() / static_cast<std::size_t>(items * channels);
          for (int i = 0; i < items; ++i)
            for (int c = 0; c < channels; ++c) {
              const float* got = out[0].ptr<float>() + (static_cast<std::size_t>(i) * channels + c) * plane;
              const float* want = all[0].ptr<float>() + (static_cast<std::size_t>(i) * channels + c) * plane;
              const bool left = (c == 1 || c == 3) && !read_again;
              const bool as_wanted = left ? std::all_of(got, got + plane, [](float v) { return std::isnan(v); })
                                          : std::memcmp(got, want, plane * sizeof(float)) == 0;
              EXPECT_TRUE(as_wanted) << "item " << i << ", channel " << c << ", threads " << threads << ", left "
                                     << left;
            }
          if (read_again) {
            EXPECT_EQ(std::memcmp(out[1].ptr<float>(), all[1].ptr<float>(), out[1].total() * sizeof(float)), 0);
          }
        }
      }
    }
}

// Channels the caller reads only where a gate channel reaches a bound: over
// a repeated input each block of four rows of them keeps its bits where the
// gate's same rows (or the first rows) hold a value at least the bound, and
// is NaN elsewhere; an unread channel stays NaN and the gate keeps its bits.
// On one thread and on three, and on a twin. Over a plain input, or where a
// node reads the output too, every channel is computed. Asked to leave them
// unwritten, a second input's run on the reused output leaves those places
// as the first run wrote or left them (blocks the first run summed among them).
TEST(OnnxSmallConvolutions, GatedOutputChannelsAreSummedWhereTheGateReachesTheBound) {
  const zt::TempDir dir;
  const int shape[] = {3, 3, 9, 37};
  cv::Mat x(4, shape, CV_32F), second(4, shape, CV_32F);
  cv::RNG(23).fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
  cv::RNG(29).fill(second, cv::RNG::UNIFORM, -1.0, 1.0);
  constexpr int kBlock = 4;
  for (const int repeated : {1, 0})
    for (const int read_again : {0, 1}) {
      SCOPED_TRACE("repeated " + std::to_string(repeated) + ", read again " + std::to_string(read_again));
      const std::string path =
          (dir / ("gated" + std::to_string(repeated) + std::to_string(read_again) + ".onnx")).string();
      zorvela::proc::SpawnOptions o;
      o.argv = {ZORVELA_TEST_PYTHON,
                "-c",
                std::string(kInnerOutputPrelude) + kWriteLastConvolution,
                path,
                std::to_string(repeated),
                std::to_string(read_again),
                "9"};
      ASSERT_EQ(zorvela::proc::run(o).exit_code, 0);
      const auto reference = onnx::InferenceSession::from_file(path, onnx::SessionOptions{}, {});
      const std::vector<cv::Mat> wanted[] = {reference->run("x", x), reference->run("x", second)};
      const cv::Mat& all = wanted[0][0];
      const int items = all.size[0], channels = all.size[1], rows = all.size[2], cols = all.size[3];
      const std::size_t plane = static_cast<std::size_t>(rows) * cols;
      const auto at = [&](const cv::Mat& m, int item, int c, int y) {
        return m.ptr<float>() + (static_cast<std::size_t>(item) * channels + c) * plane +
               static_cast<std::size_t>(y) * cols;
      };
      // The bound: the middle of the gate's blocks' largest values past the
      // first, so that some blocks reach it and some do not.
      std::vector<float> tops;
      for (int i = 0; i < items; ++i)
        for (int y = kBlock; y < rows; y += kBlock)
          tops.push_back(*std::max_element(at(all, i, 2, y), at(all, i, 2, y) + std::min(kBlock, rows - y) * cols));
      std::nth_element(tops.begin(), tops.begin() + tops.size() / 2, tops.end());
      const float bound = tops[tops.size() / 2];
      const bool gated = repeated && !read_again;
      // Whether the block at (item, c, y) is left for input k.
      const auto left_for = [&](int k, int i, int c, int y) {
        const std::size_t n = static_cast<std::size_t>(std::min(kBlock, rows - y)) * cols;
        const float* gate = at(wanted[k][0], i, 2, y);
        const bool reached = y == 0 || std::any_of(gate, gate + n, [&](float v) { return v >= bound; });
        return !read_again && (c == 1 || (gated && (c == 0 || c == 3) && !reached));
      };
      for (const bool unwritten : {false, true})
        for (const int threads : {1, 3}) {
          SCOPED_TRACE(std::string(unwritten ? "unwritten" : "NaN") + ", threads " + std::to_string(threads));
          onnx::SessionOptions options;
          options.intra_op_num_threads = threads;
          options.unread_output_channels = {1};
          options.gated_output_channels = {0, 3};
          options.output_gate_channel = 2;
          options.output_gate_at_least = bound;
          options.unread_output_unwritten = unwritten;
          const auto session = onnx::InferenceSession::from_file(path, options, {});
          ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
          for (const auto& run : {session, session->twin()}) {
            cv::Mat before;  // the first run's output, as the second finds its buffer
            for (const int k : {0, 1}) {
              const auto out = run->run("x", k == 0 ? x : second);
              ASSERT_EQ(out[0].total(), all.total());
              int left_blocks = 0, summed_blocks = 0, kept_sums = 0;
              for (int i = 0; i < items; ++i)
                for (int y = 0; y < rows; y += kBlock) {
                  const std::size_t n = static_cast<std::size_t>(std::min(kBlock, rows - y)) * cols;
                  for (int c = 0; c < channels; ++c) {
                    const float* got = at(out[0], i, c, y);
                    const bool left = left_for(k, i, c, y);
                    if (c == 0) (left ? left_blocks : summed_blocks) += 1;
                    bool as_wanted = false;
                    if (!left) as_wanted = std::memcmp(got, at(wanted[k][0], i, c, y), n * sizeof(float)) == 0;
                    else if (!unwritten) as_wanted = std::all_of(got, got + n, [](float v) { return std::isnan(v); });
                    else if (k == 0) as_wanted = true;  // whatever the fresh buffer held
                    else as_wanted = std::memcmp(got, at(before, i, c, y), n * sizeof(float)) == 0;
                    if (unwritten && k == 1 && left && !left_for(0, i, c, y)) ++kept_sums;
                    EXPECT_TRUE(as_wanted)
                        << "input " << k << ", item " << i << ", channel " << c << ", row " << y << ", left " << left;
                  }
                }
              if (gated) {
                EXPECT_GT(left_blocks, 0);
                EXPECT_GT(summed_blocks, items);
                if (unwritten && k == 1) {
                  EXPECT_GT(kept_sums, 0);
                }
              }
              if (read_again) {
                EXPECT_EQ(std::memcmp(out[1].ptr<float>(), wanted[k][1].ptr<float>(), out[1].total() * sizeof(float)),
                          0);
              }
              before = out[0].clone();
            }
          }
        }
    }
}

// A watch on the calling thread is handed each item's first output band of
// rows by band of rows, top to bottom, each band already holding its final
// bits when it is handed over (every channel), and the outputs are those of
// a run without it, for the last convolution over a repeated input (as the
// plate networks end). Over a plain input, and on several threads, an item
// hands over every band or none, and the outputs stay the same.
TEST(OnnxSmallConvolutions, AWatchedLastConvolutionHandsOverItsRowsAsItWritesThem) {
  const zt::TempDir dir;
  const int shape[] = {2, 3, 9, 37};
  cv::Mat x(4, shape, CV_32F);
  cv::RNG(31).fill(x, cv::RNG::UNIFORM, -1.0, 1.0);
  for (const int repeated : {1, 0}) {
    SCOPED_TRACE("repeated " + std::to_string(repeated));
    const std::string path = (dir / ("watched" + std::to_string(repeated) + ".onnx")).string();
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON,
              "-c",
              std::string(kInnerOutputPrelude) + kWriteLastConvolution,
              path,
              std::to_string(repeated),
              "0",
              "5"};
    ASSERT_EQ(zorvela::proc::run(o).exit_code, 0);
    const cv::Mat want = onnx::InferenceSession::from_file(path, onnx::SessionOptions{}, {})->run("x", x)[0].clone();
    const int items = want.size[0], channels = want.size[1], rows = want.size[2], cols = want.size[3];
    const std::size_t plane = static_cast<std::size_t>(rows) * cols, item = channels * plane;
    for (const int threads : {1, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      onnx::SessionOptions options;
      options.intra_op_num_threads = threads;
      const auto session = onnx::InferenceSession::from_file(path, options, {});
      ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
      std::vector<std::vector<std::pair<int, int>>> bands(static_cast<std::size_t>(items));
      std::vector<const float*> items_seen;
      int stale = 0, strangers = 0;
      std::vector<cv::Mat> out;
      {
        const onnx::OutputRowsWatch watch([&](float* output, int c, int h, int w, int y0, int y1) {
          if (c != channels || h != rows || w != cols) ++strangers;
          auto it = std::find(items_seen.begin(), items_seen.end(), output);
          if (it == items_seen.end()) it = items_seen.insert(items_seen.end(), output);
          const std::size_t k = static_cast<std::size_t>(it - items_seen.begin());
          if (k >= bands.size()) return;
          bands[k].emplace_back(y0, y1);
          // Which item this is: the one whose rows these already are.
          for (int ch = 0; ch < channels; ++ch) {
            const std::size_t at = ch * plane + static_cast<std::size_t>(y0) * cols, n = (y1 - y0) * cols;
            bool matched = false;
            for (int i = 0; i < items && !matched; ++i)
              matched = std::memcmp(output + at, want.ptr<float>() + i * item + at, n * sizeof(float)) == 0;
            stale += !matched;
          }
        });
        out = session->run("x", x);
      }
      ASSERT_EQ(std::memcmp(out[0].ptr<float>(), want.ptr<float>(), want.total() * sizeof(float)), 0);
      EXPECT_EQ(strangers, 0);
      EXPECT_EQ(stale, 0);
      EXPECT_LE(items_seen.size(), static_cast<std::size_t>(items));
      // (Over a plain input the last convolution runs a few bands behind the
      // one before it, in cache already, and nothing is handed over.)
      if (threads == 1 && repeated) {
        EXPECT_EQ(items_seen.size(), static_cast<std::size_t>(items));
      }
      for (const auto& b : bands) {
        if (b.empty()) continue;
        int next = 0;
        for (const auto& [y0, y1] : b) {
          EXPECT_EQ(y0, next);
          EXPECT_GT(y1, y0);
          next = y1;
        }
        EXPECT_EQ(next, rows);
      }
    }
  }
  // Without a watch nothing is handed over, and a watch ends with its scope.
  EXPECT_EQ(onnx::OutputRowsWatch::current(), nullptr);
}

// A team's members start a band of a step as soon as the bands of the step
// before that it reads are done, and no band overwrites what the step before
// still reads. Two graphs: a skip connection (a value joined to its own
// downsampled and upsampled copy, band counts that differ from step to step)
// with a second output taken midway; a chain whose upsampled value could
// take the place of the value the step before it is still reading; a way
// up through transposed convolutions (a 4 x 4 of stride 2, a 3 x 3 whose
// output has an odd number of rows, and one of 4 channels, a part block,
// that stays whole) and a sum with a finer value. Each
// gives the floats of each item run alone, with members that join their
// team late or are crowded out by other teams.
TEST(OnnxTeams, BandsThatStartEarlyReadOnlyWhatIsDone) {
  constexpr const char* kWrite = R"PY(
import sys, numpy as np, onnx
from onnx import helper as h, TensorProto as T
path, chain = sys.argv[1], int(sys.argv[2])
rng = np.random.RandomState(17)
wide = 16 if chain else 8
inits = [h.make_tensor(n, T.FLOAT, a.shape, a.flatten()) for n, a in [
    ("wa", rng.uniform(-1, 1, (wide, 3, 3, 3)).astype(np.float32)), ("ba", rng.uniform(-1, 1, wide).astype(np.float32)),
    ("wd", rng.uniform(-0.5, 0.5, (16, wide, 3, 3)).astype(np.float32)), ("bd", rng.uniform(-1, 1, 16).astype(np.float32)),
    ("wy", rng.uniform(-0.3, 0.3, (8, 16 if chain else 24, 3, 3)).astype(np.float32)),
    ("by", rng.uniform(-1, 1, 8).astype(np.float32)), ("scales", np.array([1, 1, 2, 2], np.float32))]]
nodes = [h.make_node("Conv", ["x", "wa", "ba"], ["a_lin"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
         h.make_node("Relu", ["a_lin"], ["a"]),
         h.make_node("Conv", ["a", "wd", "bd"], ["d_lin"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]),
         h.make_node("Relu", ["d_lin"], ["d"]),
         h.make_node("Resize", ["d", "", "scales"], ["u"], mode="nearest", coordinate_transformation_mode="asymmetric",
                     nearest_mode="floor")]
if chain == 2:  # the way up through transposed convolutions, as the detector's
    inits += [h.make_tensor(n, T.FLOAT, a.shape, a.flatten()) for n, a in [
        ("wt", rng.uniform(-0.3, 0.3, (16, 16, 4, 4)).astype(np.float32)), ("bt", rng.uniform(-1, 1, 16).astype(np.float32)),
        ("wo", rng.uniform(-0.3, 0.3, (16, 16, 3, 3)).astype(np.float32)), ("bo", rng.uniform(-1, 1, 16).astype(np.float32)),
        ("wz", rng.uniform(-0.3, 0.3, (16, 4, 2, 2)).astype(np.float32))]]
    nodes = nodes[:4] + [
        h.make_node("ConvTranspose", ["d", "wt", "bt"], ["t_lin"], kernel_shape=[4, 4], strides=[2, 2], pads=[1, 1, 1, 1]),
        h.make_node("Relu", ["t_lin"], ["t"]),
        h.make_node("Add", ["t", "a"], ["s"]),
        h.make_node("ConvTranspose", ["s", "wo", "bo"], ["o_lin"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 0, 1, 1]),
        h.make_node("Sigmoid", ["o_lin"], ["y"]),
        h.make_node("ConvTranspose", ["s", "wz"], ["z"], kernel_shape=[2, 2], strides=[2, 2])]
else:
    if not chain:
        nodes.append(h.make_node("Concat", ["a", "u"], ["j"], axis=1))
    nodes += [h.make_node("Conv", ["u" if chain else "j", "wy", "by"], ["y_lin"], kernel_shape=[3, 3], pads=[1, 1, 1, 1]),
              h.make_node("Sigmoid", ["y_lin"], ["y"])]
outputs = [h.make_tensor_value_info("y", T.FLOAT, None)]
if chain != 1:
    outputs.append(h.make_tensor_value_info("z" if chain else "a", T.FLOAT, None))
g = h.make_graph(nodes, "skip", [h.make_tensor_value_info("x", T.FLOAT, ["n", 3, 96, 40])], outputs, inits)
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
)PY";
  const zt::TempDir dir;
  const int most = 8, item = 3 * 96 * 40;
  const int shape[] = {most, 3, 96, 40};
  cv::Mat all(4, shape, CV_32F);
  cv::RNG(23).fill(all, cv::RNG::UNIFORM, -1.0, 1.0);
  for (const int chain : {0, 1, 2}) {
    SCOPED_TRACE(chain == 2 ? "transposed convolutions" : chain ? "chain" : "skip connection");
    const std::string path = (dir / ("graph" + std::to_string(chain) + ".onnx")).string();
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON, "-c", kWrite, path, std::to_string(chain)};
    ASSERT_EQ(zorvela::proc::run(o).exit_code, 0);
    auto session = onnx::InferenceSession::from_file(path, {}, {});
    ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
    const std::vector<cv::Mat> alone = session->run_items_side_by_side("x", all, 1);
    ASSERT_EQ(alone.size(), chain == 1 ? 1u : 2u);
    struct Case {
      int items, threads;
      int late;  // an item whose writer sleeps first, or -1
    };
    // A team of five whose last member comes an item late; teams of eight,
    // and of three and two, side by side; teams of two, one of them late;
    // after a whole round, two teams of two, the second late, that the
    // lanes done with the first join; items one after another on one thread.
    for (const Case c : {Case{6, 5, 2}, Case{6, 5, -1}, Case{2, 16, -1}, Case{3, 7, 0}, Case{1, 4, -1}, Case{4, 8, 1},
                         Case{6, 4, 5}, Case{5, 1, -1}}) {
      SCOPED_TRACE(cv::format("%d items on %d threads, late %d", c.items, c.threads, c.late));
      const onnx::InferenceSession::ItemFill fill = [&](int i, float* out) {
        if (i == c.late) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        std::memcpy(out, all.ptr<float>() + static_cast<std::size_t>(i) * item, sizeof(float) * item);
      };
      for (int round = 0; round < 20; ++round) {
        const auto got = session->run_filled_items("x", {c.items, 3, 96, 40}, fill, c.threads);
        ASSERT_EQ(got.size(), alone.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
          const std::size_t per = alone[k].total() / most;
          ASSERT_EQ(got[k].total(), per * static_cast<std::size_t>(c.items)) << "output " << k;
          ASSERT_EQ(std::memcmp(got[k].ptr<float>(), alone[k].ptr<float>(), per * c.items * sizeof(float)), 0)
              << "output " << k << " round " << round;
        }
      }
      // Read item by item as each is done (on one thread all in one item's
      // outputs): each item's own outputs, once.
      std::vector<int> seen(static_cast<std::size_t>(c.items), 0);
      std::mutex seen_mutex;
      for (int round = 0; round < 3; ++round)
        session->run_filled_items_alone(
            "x", {c.items, 3, 96, 40}, fill, c.threads, [&](int i, const std::vector<cv::Mat>& outputs) {
              ASSERT_EQ(outputs.size(), alone.size());
              for (std::size_t k = 0; k < outputs.size(); ++k) {
                const std::size_t per = alone[k].total() / most;
                ASSERT_EQ(outputs[k].size[0], 1) << "output " << k;
                ASSERT_EQ(outputs[k].total(), per) << "output " << k;
                ASSERT_EQ(std::memcmp(outputs[k].ptr<float>(),
                                      alone[k].ptr<float>() + static_cast<std::size_t>(i) * per, per * sizeof(float)),
                          0)
                    << "output " << k << " item " << i << " round " << round;
              }
              const std::lock_guard lock(seen_mutex);
              ++seen[static_cast<std::size_t>(i)];
            });
      for (int i = 0; i < c.items; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 3) << "item " << i;
    }
  }
}

// Few-channel convolutions that read what the one before wrote, row for row,
// go through band by band: every output keeps the bits of its layers taken
// one after the other (a reference in the test's numpy, tap by tap in order,
// each product and sum rounded apart). The cases: the plate network's shape
// on a frame whose rows end in a short band (its later layers would reuse
// the memory of values other bands still read), a chain whose layers'
// rows have different widths, and the plate network's selections of single
// input planes (1 x 1 layers with one weight of 1 or -1, planes holding -0),
// joins that two convolutions read, one of them joined again (a weight-free
// channel in both), a sum of a product, and a 3 x 3 layer with one
// weight-free input channel. On one thread the taller kernels follow the
// chains before them a few bands behind: the tall plate frame has them run
// down the middle of the frame, not only once most of it is written.
TEST(OnnxSmallConvolutions, ChainedLayersKeepTheBitsOfTheirLayersInTurn) {
  constexpr const char* kWrite = R"PY(
import sys, numpy as np, onnx
from onnx import helper as h, TensorProto as T
path, kind, n, fused = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = np.random.RandomState(21)
f32 = np.float32
# A fused tap: the exact product and sum rounded once (through the long
# double, whose 64 bits hold the product exactly).
ld = np.longdouble
def tap_sum(acc, w, tap):
    if fused:
        return (acc.astype(ld) + ld(w) * tap.astype(ld)).astype(f32)
    return acc + (w * tap).astype(f32)
def conv(x, w, b, pads=(0, 0, 0, 0), group=1):
    n_, c, hh, ww = x.shape
    oc, icg, kh, kw = w.shape
    pt, pl, pb, pr = pads
    oh, ow = hh + pt + pb - kh + 1, ww + pl + pr - kw + 1
    y = np.empty((n_, oc, oh, ow), f32)
    ys, xs = np.arange(oh)[:, None], np.arange(ow)[None, :]
    for o in range(oc):
        acc = np.full((n_, oh, ow), b[o], f32)
        for ci in range(icg):
            plane = x[:, (o // (oc // group)) * icg + ci]
            for ky in range(kh):
                for kx in range(kw):
                    iy, ix = ys - pt + ky, xs - pl + kx
                    inside = (iy >= 0) & (iy < hh) & (ix >= 0) & (ix < ww)
                    tap = plane[:, np.clip(iy, 0, hh - 1), np.clip(ix, 0, ww - 1)]
                    acc = np.where(inside, tap_sum(acc, w[o, ci, ky, kx], tap), acc).astype(f32)
        y[:, o] = acc
    return y
def weights(oc, icg, kh, kw):
    return rng.uniform(-1, 1, (oc, icg, kh, kw)).astype(f32), (rng.uniform(0.1, 1, oc) * rng.choice([-1, 1], oc)).astype(f32)
relu = lambda v: np.maximum(v, f32(0))
inits, nodes = [], []
def layer(name, ins, out, w, b, **attrs):
    inits.extend([h.make_tensor(name + "_w", T.FLOAT, w.shape, w.flatten()), h.make_tensor(name + "_b", T.FLOAT, b.shape, b)])
    nodes.append(h.make_node("Conv", [ins, name + "_w", name + "_b"], [out], kernel_shape=list(w.shape[2:]), **attrs))
if kind in ("plate", "tall"):
    c, hh, ww = (4, 43, 75) if kind == "plate" else (4, 150, 41)
    x = rng.uniform(-1, 1, (n, c, hh, ww)).astype(f32)
    dw, db = weights(1, 4, 1, 1); aw, ab = weights(1, 4, 1, 1); bxw, bxb = weights(3, 1, 1, 31); byw, byb = weights(3, 1, 31, 1)
    gw, gb = weights(2, 3, 1, 1); ow_, ob = weights(4, 5, 1, 1)
    layer("dark", "x", "dark_lin", dw, db); nodes.append(h.make_node("Relu", ["dark_lin"], ["dark_all"]))
    layer("arena", "x", "arena", aw, ab); nodes.append(h.make_node("Mul", ["dark_all", "arena"], ["dark"]))
    layer("bx", "dark", "blur_x", bxw, bxb, pads=[0, 15, 0, 15])
    layer("by", "blur_x", "blur", byw, byb, pads=[15, 0, 15, 0], group=3)
    layer("gate", "blur", "gate_lin", gw, gb); nodes.append(h.make_node("Relu", ["gate_lin"], ["gate"]))
    nodes.append(h.make_node("Concat", ["blur", "gate"], ["features"], axis=1))
    layer("out", "features", "y", ow_, ob)
    dark = relu(conv(x, dw, db)) * conv(x, aw, ab)
    blur = conv(conv(dark, bxw, bxb, (0, 15, 0, 15)), byw, byb, (15, 0, 15, 0), 3)
    y = conv(np.concatenate([blur, relu(conv(blur, gw, gb))], axis=1), ow_, ob)
elif kind == "selections":
    c, hh, ww = 4, 43, 75
    x = rng.uniform(-1, 1, (n, c, hh, ww)).astype(f32)
    x[:, :, ::7, ::5] = f32(-0.0)
    x[:, 3] = np.where(x[:, 3] > 0.2, f32(1), np.where(x[:, 3] > -0.2, f32(-0.0), f32(0)))
    def pick(plane, gain):
        w = np.zeros((1, 4, 1, 1), f32)
        w[0, plane] = gain
        return w, np.zeros(1, f32)
    aw, ab = pick(3, 1); dw, db = pick(1, -1); fw, fb = pick(0, 1); lw, lb = weights(1, 1, 1, 5)
    pw, pb_ = weights(1, 2, 1, 1); qw, qb = weights(1, 2, 3, 1); zw, zb = weights(1, 4, 3, 3)
    zw[:, 2] = 0
    gw, gb = weights(2, 3, 1, 1); ow_, ob = weights(4, 6, 1, 1)
    ow_[:, 4] = 0
    layer("arena", "x", "arena", aw, ab)
    layer("dark", "x", "dark_lin", dw, db); nodes.append(h.make_node("Relu", ["dark_lin"], ["dark_all"]))
    nodes.append(h.make_node("Mul", ["dark_all", "arena"], ["dark"]))
    layer("frame", "x", "frame", fw, fb); layer("level", "frame", "level", lw, lb, pads=[0, 2, 0, 2])
    nodes.append(h.make_node("Concat", ["frame", "level"], ["pair"], axis=1))
    layer("p", "pair", "p", pw, pb_); layer("q", "pair", "q", qw, qb, pads=[1, 0, 1, 0])
    nodes.append(h.make_node("Mul", ["p", "q"], ["pq"])); nodes.append(h.make_node("Add", ["pq", "dark"], ["mixed"]))
    nodes.append(h.make_node("Concat", ["mixed", "p", "q"], ["stack"], axis=1))
    layer("gate", "stack", "gate_lin", gw, gb); nodes.append(h.make_node("Relu", ["gate_lin"], ["gate"]))
    # One plane made after the joins: it must not take the place of a part still to be read.
    layer("z", "x", "z", zw, zb, pads=[1, 1, 1, 1])
    nodes.append(h.make_node("Concat", ["stack", "gate", "z"], ["features"], axis=1))
    layer("out", "features", "y", ow_, ob)
    dark = relu(conv(x, dw, db)) * conv(x, aw, ab)
    frame = conv(x, fw, fb)
    pair = np.concatenate([frame, conv(frame, lw, lb, (0, 2, 0, 2))], axis=1)
    p, q = conv(pair, pw, pb_), conv(pair, qw, qb, (1, 0, 1, 0))
    stack = np.concatenate([(p * q).astype(f32) + dark, p, q], axis=1)
    features = np.concatenate([stack, relu(conv(stack, gw, gb)), conv(x, zw, zb, (1, 1, 1, 1))], axis=1)
    y = conv(features, ow_, ob)
else:
    c, hh, ww = 4, 40, 70
    x = rng.uniform(-1, 1, (n, c, hh, ww)).astype(f32)
    pw, pb_ = weights(4, 4, 1, 1); qw, qb = weights(1, 4, 1, 5); rw, rb = weights(3, 1, 1, 1)
    layer("p", "x", "p", pw, pb_); layer("q", "p", "q", qw, qb); layer("r", "q", "y", rw, rb)
    y = conv(conv(conv(x, pw, pb_), qw, qb), rw, rb)
g = h.make_graph(nodes, kind, [h.make_tensor_value_info("x", T.FLOAT, ["n", c, hh, ww])],
                 [h.make_tensor_value_info("y", T.FLOAT, None)], inits)
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
np.save(path + ".x.npy", x)
np.save(path + ".y.npy", y.astype(f32))
)PY";
  const zt::TempDir dir;
  const std::map<std::string, std::pair<int, int>> sizes = {
      {"plate", {43, 75}}, {"tall", {150, 41}}, {"widths", {40, 70}}, {"selections", {43, 75}}};
  for (const auto& [kind, size] : sizes)
    for (const int n : {1, 2}) {
      SCOPED_TRACE(kind + ", items " + std::to_string(n));
      const std::string path = (dir / (kind + std::to_string(n) + ".onnx")).string();
      zorvela::proc::SpawnOptions o;
      o.argv = {ZORVELA_TEST_PYTHON,
                "-c",
                kWrite,
                path,
                kind,
                std::to_string(n),
                std::to_string(int(onnx::detail::conv_fused()))};
      const auto written = zorvela::proc::run(o);
      ASSERT_EQ(written.exit_code, 0) << written.err;
      std::vector<float> x = npy_floats(path + ".x.npy");
      const std::vector<float> want = npy_floats(path + ".y.npy");
      const int shape[] = {n, 4, size.first, size.second};
      const cv::Mat input(4, shape, CV_32F, x.data());
      ASSERT_EQ(input.total(), x.size());
      for (const int threads : {1, 3, 8}) {
        onnx::SessionOptions options;
        options.intra_op_num_threads = threads;
        auto session = onnx::InferenceSession::from_file(path, options, {});
        ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
        for (int round = 0; round < 2; ++round) {
          const auto got = session->run("x", input);
          ASSERT_EQ(got.size(), 1u);
          ASSERT_EQ(got[0].total(), want.size());
          std::size_t differing = 0;
          for (std::size_t i = 0; i < want.size(); ++i) {
            const float v = got[0].ptr<float>()[i];
            if (std::memcmp(&v, &want[i], sizeof v) != 0 && differing++ < 3)
              ADD_FAILURE() << "threads " << threads << " value " << i << ": " << v << " != " << want[i];
          }
          EXPECT_EQ(differing, 0u) << "threads " << threads << ", round " << round;
        }
      }
    }
}

// A chain of taller kernels run band by band on one thread (each later
// layer a few bands behind the one before, the bands in cache) keeps the
// bits of the same layers run one after another over whole planes, each
// shared over several threads: tall and short frames, frames whose last
// band is short, long blurs that read two bands below, and a batch of two,
// each run many times so that the threads come in many orders.
TEST(OnnxSmallConvolutions, ChainsInBandsKeepTheBitsOfTheLayersOneAfterAnother) {
  constexpr const char* kWrite = R"PY(
import sys, numpy as np, onnx
from onnx import helper as h, TensorProto as T
path, rows, cols = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.RandomState(7)
inits, nodes = [], []
def layer(name, ins, out, shape, pads, group=1):
    w = rng.uniform(-0.5, 0.5, shape).astype(np.float32)
    b = rng.uniform(-0.2, 0.2, shape[0]).astype(np.float32)
    inits.extend([h.make_tensor(name + "_w", T.FLOAT, w.shape, w.flatten()), h.make_tensor(name + "_b", T.FLOAT, b.shape, b)])
    nodes.append(h.make_node("Conv", [ins, name + "_w", name + "_b"], [out], kernel_shape=list(shape[2:]), pads=pads, group=group))
layer("mix", "x", "a", (3, 4, 1, 1), [0, 0, 0, 0])
layer("c1", "a", "b_lin", (3, 3, 3, 3), [1, 1, 1, 1]); nodes.append(h.make_node("Relu", ["b_lin"], ["b"]))
layer("bx", "b", "c", (3, 1, 1, 29), [0, 14, 0, 14], 3)
layer("by", "c", "d", (3, 1, 29, 1), [14, 0, 14, 0], 3)
layer("c2", "d", "e", (2, 3, 3, 3), [1, 1, 1, 1])
layer("c3", "e", "y", (4, 2, 5, 3), [2, 1, 2, 1])
g = h.make_graph(nodes, "strips", [h.make_tensor_value_info("x", T.FLOAT, ["n", 4, rows, cols])],
                 [h.make_tensor_value_info("y", T.FLOAT, None)], inits)
m = h.make_model(g, opset_imports=[h.make_opsetid("", 13)])
m.ir_version = 8
onnx.save(m, path)
)PY";
  const zt::TempDir dir;
  for (const auto& [rows, cols] : std::vector<std::pair<int, int>>{{643, 37}, {160, 90}, {45, 61}}) {
    const std::string path = (dir / cv::format("strips%d.onnx", rows)).string();
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON, "-c", kWrite, path, std::to_string(rows), std::to_string(cols)};
    const auto written = zorvela::proc::run(o);
    ASSERT_EQ(written.exit_code, 0) << written.err;
    for (const int n : {1, 2}) {
      SCOPED_TRACE(cv::format("%d x %d, items %d", rows, cols, n));
      const int shape[] = {n, 4, rows, cols};
      cv::Mat input(4, shape, CV_32F);
      cv::RNG(rows + n).fill(input, cv::RNG::UNIFORM, -1.0, 1.0);
      onnx::SessionOptions alone;
      alone.intra_op_num_threads = 1;
      const cv::Mat want = onnx::InferenceSession::from_file(path, alone, {})->run("x", input).at(0).clone();
      for (const int threads : {2, 3, 8}) {
        onnx::SessionOptions options;
        options.intra_op_num_threads = threads;
        auto session = onnx::InferenceSession::from_file(path, options, {});
        ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
        for (int round = 0; round < 12; ++round) {
          const auto got = session->run("x", input);
          ASSERT_EQ(got.size(), 1u);
          ASSERT_EQ(got[0].total(), want.total());
          ASSERT_EQ(std::memcmp(got[0].ptr<float>(), want.ptr<float>(), want.total() * sizeof(float)), 0)
              << "threads " << threads << ", round " << round;
        }
      }
    }
  }
}
