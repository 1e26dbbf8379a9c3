// Every shipped model file against the outputs its recipe computed for the
// committed reference inputs: the session's executor and OpenCV's DNN for the
// ONNX files, our Keras reader for the classifier archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/process.h"
#include "common/keras_model.h"
#include "common/onnx_session.h"
#include "larva_plate_runtime/network_input.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kSource = ZORVELA_MODELS_DIR;
const stdfs::path kInstalled = ZORVELA_TEST_LOCAL_DIR;

struct Reference {
  stdfs::path folder;
  json::Value doc;
};

Reference load_reference(const stdfs::path& path) {
  return {path.parent_path(), json::loads(fs::read_file(path.string()))};
}

std::vector<stdfs::path> files_with(const std::string& folder, const std::string& suffix) {
  std::vector<stdfs::path> out;
  for (const auto& entry : stdfs::directory_iterator(kSource / folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

cv::Mat read_png(const stdfs::path& path, int flags) {
  cv::Mat m = cv::imread(path.string(), flags);
  if (m.empty()) throw std::runtime_error("cannot read " + path.string());
  return m;
}

// The prior plane as the temporal detector draws it: a Gaussian spot cut to a
// square window of half-width max(4, round(3 sigma)).
void draw_prior(float* plane, int height, int width, double x, double y, double sigma) {
  const double s = std::max(2.0, sigma);
  const int radius = std::max(4, static_cast<int>(std::nearbyint(s * 3.0)));
  const int cx = static_cast<int>(x), cy = static_cast<int>(y);
  for (int r = std::max(0, cy - radius); r < std::min(height, cy + radius + 1); ++r) {
    for (int c = std::max(0, cx - radius); c < std::min(width, cx + radius + 1); ++c) {
      plane[r * width + c] = static_cast<float>(std::exp(-((c - x) * (c - x) + (r - y) * (r - y)) / (2.0 * s * s)));
    }
  }
}

// An N x C x H x W float tensor from the reference's planes; a plate frame
// (frame, background and arena images) through the plate runtime's own input.
cv::Mat nchw_input(const Reference& ref, const json::Value& input) {
  if (input.contains("plate")) {
    const auto& plate = input.at("plate");
    auto grey = [&](const char* key) {
      return read_png(ref.folder / plate.at(key).get<std::string>(), cv::IMREAD_GRAYSCALE);
    };
    return larva_plate::make_input(grey("current"), grey("background"), grey("arena"));
  }
  const auto shape = input.at("shape").get<std::vector<int>>();
  const int n = shape[0], channels = shape[1], h = shape[2], w = shape[3];
  cv::Mat tensor(4, shape.data(), CV_32F, cv::Scalar(0));
  auto* data = tensor.ptr<float>();
  int channel = 0;
  for (const auto& plane : input.at("planes")) {
    const std::string kind = plane.at("kind").get<std::string>();
    const stdfs::path png = ref.folder / plane.at("png").get<std::string>();
    if (kind == "rgb") {
      cv::Mat rgb;
      cv::cvtColor(read_png(png, cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
      EXPECT_EQ(rgb.rows, n * h);
      for (int b = 0; b < n; ++b) {
        for (int y = 0; y < h; ++y) {
          const auto* row = rgb.ptr<cv::Vec3b>(b * h + y);
          for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
              data[((static_cast<std::size_t>(b) * channels + channel + c) * h + y) * w + x] =
                  static_cast<float>(row[x][c]) / 255.0f;
            }
          }
        }
      }
      channel += 3;
    } else {
      cv::Mat grey = read_png(png, cv::IMREAD_GRAYSCALE);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          data[(static_cast<std::size_t>(channel) * h + y) * w + x] =
              static_cast<float>(grey.at<std::uint8_t>(y, x)) / 255.0f;
        }
      }
      channel += 1;
    }
  }
  if (input.contains("prior")) {
    const auto& p = input.at("prior");
    draw_prior(data + static_cast<std::size_t>(channel) * h * w, h, w, p.at("x").get<double>(), p.at("y").get<double>(),
               p.at("sigma").get<double>());
    channel += 1;
  }
  EXPECT_EQ(channel, channels);
  return tensor;
}

// Largest deviation of got from the stored values; fails beyond the tolerance.
void expect_matches(const json::Value& output, const float* got, std::size_t count, const std::string& what,
                    double tolerance = 1e-3) {
  double worst = 0.0;
  for (const auto& pair : output.at("values")) {
    const auto index = pair.at(0).get<std::size_t>();
    const double want = pair.at(1).get<double>();
    ASSERT_LT(index, count) << what;
    const double diff = std::abs(static_cast<double>(got[index]) - want);
    worst = std::max(worst, diff / (1.0 + std::abs(want)));
  }
  EXPECT_LT(worst, tolerance) << what << " differs from the recipe's output";
}

TEST(ModelReferences, EveryShippedFileHasAReference) {
  for (const char* folder : {"detectors", "fishmodels"}) {
    for (const auto& ext : {std::string(".onnx"), std::string(".keras")}) {
      for (const auto& model : files_with(folder, ext)) {
        stdfs::path ref = model;
        ref.replace_extension(".reference.json");
        EXPECT_TRUE(stdfs::exists(ref)) << model;
        EXPECT_TRUE(stdfs::exists(kInstalled / folder / model.filename())) << "not installed: " << model;
      }
    }
  }
}

// OpenCV's DNN module straight from the file: the reference the session's
// executor is held to.
std::vector<cv::Mat> opencv_outputs(const stdfs::path& model, const std::string& input_name, const cv::Mat& tensor) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model.string());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  net.setInput(tensor, input_name);
  std::vector<cv::Mat> outs;
  std::vector<std::string> names;
  for (const auto& out : onnx::read_model_info(fs::read_file(model.string())).outputs) names.push_back(out.name);
  net.forward(outs, names);
  for (auto& out : outs) out = out.clone();
  return outs;
}

// Largest deviation of `got` from `want` over every value, by the measure the reference checks use.
double worst_deviation(const cv::Mat& got, const cv::Mat& want) {
  EXPECT_EQ(got.total(), want.total());
  double worst = 0.0;
  const float* g = got.ptr<float>();
  const float* w = want.ptr<float>();
  for (std::size_t i = 0; i < std::min(got.total(), want.total()); ++i)
    worst = std::max(worst, std::abs(static_cast<double>(g[i]) - w[i]) / (1.0 + std::abs(static_cast<double>(w[i]))));
  return worst;
}

// A batch of `items` random 3 x s x s items, and a writer of its item i.
cv::Mat random_items(int items, int s, int seed) {
  const int dims[] = {items, 3, s, s};
  cv::Mat batch(4, dims, CV_32F);
  cv::RNG(seed).fill(batch, cv::RNG::UNIFORM, 0.0, 1.0);
  return batch;
}
onnx::InferenceSession::ItemFill item_copier(const cv::Mat& batch) {
  const std::size_t item = batch.total() / static_cast<std::size_t>(batch.size[0]);
  return [&batch, item](int i, float* out) {
    std::memcpy(out, batch.ptr<float>() + static_cast<std::size_t>(i) * item, sizeof(float) * item);
  };
}

// Filled runs are checked on one thread, on several, on teams and on OpenCV.
struct FilledCase {
  bool opencv;
  int threads;
};
// The file's session, on OpenCV's DNN module for an OpenCV case.
auto filled_session(const stdfs::path& file, const FilledCase& c) {
  if (c.opencv) ::setenv(onnx::kExecutorVariable, onnx::kOpenCvExecutor, 1);
  auto session = onnx::InferenceSession::from_file(file.string(), {}, {});
  ::unsetenv(onnx::kExecutorVariable);
  return session;
}

// |a - b| / (1 + |b|) of an 8-bit file's outputs: its executor against its
// recipe's integer network (a sum at a grid edge may round the other way and
// move the layers after it; 0.015 at most on the reference input), its
// OpenCV session against its executor (0.077 at most).
constexpr double kQuantizedOnExecutor = 0.02, kQuantizedOnOpenCv = 0.1;

// The session runs every shipped file on its executor; its outputs and
// OpenCV's both match the recipe's, and each other over every value.
TEST(ModelReferences, ExecutorAndOpenCvMatchTheRecipeForEveryOnnxFile) {
  const auto refs = files_with("detectors", ".reference.json");
  ASSERT_FALSE(refs.empty());
  for (const auto& path : refs) {
    const Reference ref = load_reference(path);
    const std::string model = ref.doc.at("model").get<std::string>();
    SCOPED_TRACE(model);
    const stdfs::path file = kInstalled / "detectors" / model;
    auto session = onnx::InferenceSession::from_file(file.string(), {}, {});
    EXPECT_EQ(session->executor(), onnx::kOneDnnExecutor);
    const auto& input = ref.doc.at("inputs").at(0);
    if (input.contains("strips")) continue;  // a network on well crops: its own test below
    const std::string name = input.at("name").get<std::string>();
    ASSERT_EQ(session->get_inputs().at(0).name, name);
    cv::Mat tensor = nchw_input(ref, input);
    const auto outputs = session->run(name, tensor);
    // A file in 8-bit integers: OpenCV's session runs the float network its
    // rounded weights make, without rounding the activations to their grids.
    const bool quantized = fs::read_file(file.string()).find("QuantizeLinear") != std::string::npos;
    const auto reference =
        quantized ? filled_session(file, {true, 0})->run(name, tensor) : opencv_outputs(file, name, tensor);
    const double opencv_tolerance = quantized ? kQuantizedOnOpenCv : 1e-3;
    const auto& expected = ref.doc.at("outputs");
    ASSERT_EQ(outputs.size(), expected.size());
    ASSERT_EQ(reference.size(), expected.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const std::string what = model + " output " + std::to_string(i);
      const auto shape = expected.at(i).at("shape").get<std::vector<int>>();
      ASSERT_EQ(std::vector<int>(outputs[i].size.p, outputs[i].size.p + outputs[i].dims), shape);
      expect_matches(expected.at(i), outputs[i].ptr<float>(), outputs[i].total(), what + " (executor)",
                     quantized ? kQuantizedOnExecutor : 1e-3);
      expect_matches(expected.at(i), reference[i].ptr<float>(), reference[i].total(), what + " (OpenCV)",
                     opencv_tolerance);
      EXPECT_LT(worst_deviation(outputs[i], reference[i]), opencv_tolerance) << what << ": executor against OpenCV";
    }
  }
}

// Convolutions with few channels run on the executor's own kernel over plain
// tensors: kernels along either axis, strides, dilation, uneven and wide
// padding and kernels wider than the input, groups, bias or none, a fused ReLU, batches
// over lanes and rows over helpers, and the layers around them (plain chains
// of ReLU, Concat and Mul; layers with many channels before and after, joined
// by Concats) give OpenCV's outputs.
TEST(ModelReferences, SmallChannelConvolutionsMatchOpenCv) {
  struct Case {
    std::vector<int> shape;  // N, C, H, W
    int out, kh, kw, sy, sx;
    std::vector<int> pads;  // top, left, bottom, right
    int dilation, group;
    bool bias, relu;
    const char* tail;  // what follows the Conv (see the generator)
    int threads;
  };
  const Case cases[] = {
      {{1, 4, 13, 17}, 1, 1, 1, 1, 1, {0, 0, 0, 0}, 1, 1, true, true, "", 1},
      {{2, 1, 9, 23}, 3, 1, 7, 1, 1, {0, 3, 0, 3}, 1, 1, true, false, "", 2},
      {{3, 3, 21, 8}, 3, 7, 1, 1, 1, {3, 0, 3, 0}, 1, 3, false, false, "", 1},
      {{2, 3, 10, 12}, 2, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, true, true, "chain", 1},
      {{1, 2, 15, 16}, 5, 3, 3, 2, 2, {1, 0, 2, 1}, 1, 1, true, false, "", 3},
      {{2, 3, 11, 14}, 4, 3, 3, 2, 1, {2, 2, 2, 2}, 2, 1, false, true, "", 1},
      {{5, 6, 7, 9}, 2, 1, 1, 1, 1, {0, 0, 0, 0}, 1, 2, true, false, "", 3},
      {{1, 3, 12, 10}, 3, 1, 5, 1, 3, {0, 2, 0, 0}, 1, 1, false, false, "wide", 4},
      {{2, 3, 9, 9}, 3, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, true, true, "narrow", 1},
      {{1, 5, 8, 30}, 4, 1, 1, 1, 1, {0, 0, 0, 0}, 1, 1, true, false, "chain", 4},
      {{1, 1, 4, 5}, 2, 9, 9, 1, 1, {4, 4, 4, 4}, 1, 1, true, true, "", 2},
      {{1, 7, 6, 6}, 7, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 7, true, false, "chain", 8},
      // Wide pads, where most columns have taps outside the row (some none inside).
      {{2, 1, 6, 60}, 3, 1, 41, 1, 1, {0, 20, 0, 20}, 1, 1, true, false, "", 2},
      {{1, 2, 5, 40}, 2, 3, 9, 1, 1, {1, 12, 1, 3}, 1, 1, true, true, "", 1},
      {{1, 3, 7, 50}, 3, 1, 9, 1, 1, {0, 16, 0, 16}, 2, 3, false, false, "", 1},
      // Concats of layers with many channels, written in place by their
      // parts, one part read again after the Concat; items over lanes.
      {{3, 2, 11, 13}, 4, 3, 3, 1, 1, {1, 1, 1, 1}, 1, 1, true, true, "joined", 2},
      {{1, 3, 16, 9}, 2, 1, 1, 1, 1, {0, 0, 0, 0}, 1, 1, false, false, "joined", 1},
  };
  std::string list = "[";
  for (const auto& c : cases) {
    if (list.size() > 1) list += ",";
    list += cv::format(R"({"shape":[%d,%d,%d,%d],"out":%d,"kernel":[%d,%d],"strides":[%d,%d],"pads":[%d,%d,%d,%d],)"
                       R"("dilations":[%d,%d],"group":%d,"bias":%s,"relu":%s,"tail":"%s"})",
                       c.shape[0], c.shape[1], c.shape[2], c.shape[3], c.out, c.kh, c.kw, c.sy, c.sx, c.pads[0],
                       c.pads[1], c.pads[2], c.pads[3], c.dilation, c.dilation, c.group, c.bias ? "true" : "false",
                       c.relu ? "true" : "false", c.tail);
  }
  list += "]";
  const testing::TempDir dir;
  proc::SpawnOptions write;
  write.argv = {ZORVELA_TEST_PYTHON, ZORVELA_RENDER_DIR "/small_conv_models.py", dir.str(), list};
  const auto written = proc::run(write);
  ASSERT_EQ(written.exit_code, 0) << written.err;
  cv::RNG rng(9);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(cv::format("case %zu: %dx%d on %dx%dx%dx%d, tail '%s'", k, c.kh, c.kw, c.shape[0], c.shape[1],
                            c.shape[2], c.shape[3], c.tail));
    const stdfs::path file = dir / ("case_" + std::to_string(k) + ".onnx");
    onnx::SessionOptions options;
    options.intra_op_num_threads = c.threads;
    auto session = onnx::InferenceSession::from_file(file.string(), options, {});
    EXPECT_EQ(session->executor(), onnx::kOneDnnExecutor);
    cv::Mat input(4, c.shape.data(), CV_32F);
    rng.fill(input, cv::RNG::UNIFORM, -2.0, 2.0);
    const cv::Mat want = opencv_outputs(file, "input", input).at(0);
    // Twice: the second run reuses the program, its arena and the output it handed back.
    for (int round = 0; round < 2; ++round) {
      const auto got = session->run("input", input);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].size, want.size);
      EXPECT_LT(worst_deviation(got[0], want), 1e-3) << "round " << round;
    }
  }
}

// A batch goes through the executor in chunks spread over its threads, the
// last one staged when short: every item must come out as it does alone, for
// any batch and thread count, with idle helpers polling or asleep, with
// sessions running side by side.
TEST(ModelReferences, ExecutorBatchesMatchItemsAloneOnAnyThreadCount) {
  const stdfs::path file = kInstalled / "detectors" / "zorvela-fishness-verifier-zfd2.onnx";
  const int s = 224, item = 3 * s * s;
  const int most = 11;
  const int shape[] = {most, 3, s, s};
  cv::Mat all(4, shape, CV_32F);
  cv::RNG rng(5);
  rng.fill(all, cv::RNG::UNIFORM, 0.0, 1.0);
  // The file is in 8-bit integers, which OpenCV does not run as the executor
  // does: each item alone on one thread of the executor is the reference.
  const auto alone = [&] {
    onnx::SessionOptions one_thread;
    one_thread.intra_op_num_threads = 1;
    auto single = onnx::InferenceSession::from_file(file.string(), one_thread, {});
    std::vector<float> scores;
    for (int i = 0; i < most; ++i) {
      const int one[] = {1, 3, s, s};
      const cv::Mat view(4, one, CV_32F, all.ptr<float>() + static_cast<std::size_t>(i) * item);
      scores.push_back(single->run("images", view).at(0).ptr<float>()[0]);
    }
    return scores;
  }();
  struct Case {
    int batch, threads;
    const char* spinning;  // the session's "session.intra_op.allow_spinning", or none
  };
  // Fewer items than threads with spinning allowed: items on OpenMP teams.
  const Case cases[] = {{1, 1, nullptr}, {5, 1, "0"},     {11, 4, nullptr}, {11, 4, "0"}, {7, 3, "1"},
                        {2, 8, "0"},     {2, 8, nullptr}, {3, 7, "1"},      {9, 9, "1"}};
  std::vector<std::thread> side_by_side;
  std::vector<std::string> failures(std::size(cases));
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    side_by_side.emplace_back([&, c] {
      const Case k = cases[c];
      onnx::SessionOptions options;
      options.intra_op_num_threads = k.threads;
      if (k.spinning) options.add_session_config_entry("session.intra_op.allow_spinning", k.spinning);
      auto session = onnx::InferenceSession::from_file(file.string(), options, {});
      const int dims[] = {k.batch, 3, s, s};
      const cv::Mat batch(4, dims, CV_32F, all.ptr<float>());
      // Runs back to back, so helpers are still polling when the next one comes.
      for (int round = 0; round < 6; ++round) {
        const auto out = session->run("images", batch);
        if (out.size() != 1 || out[0].size[0] != k.batch) {
          failures[c] = "wrong output shape";
          return;
        }
        for (int i = 0; i < k.batch; ++i) {
          const double got = out[0].ptr<float>()[i], want = alone[static_cast<std::size_t>(i)];
          if (std::abs(got - want) > 1e-4 * (1.0 + std::abs(want)))
            failures[c] = cv::format("item %d: %g against %g", i, got, want);
        }
      }
    });
  }
  for (auto& t : side_by_side) t.join();
  for (std::size_t c = 0; c < std::size(cases); ++c)
    EXPECT_EQ(failures[c], "") << "batch " << cases[c].batch << " on " << cases[c].threads << " threads, spinning "
                               << (cases[c].spinning ? cases[c].spinning : "unset");
}

// Items left after whole rounds (all of them when there are fewer than
// threads) are shared by teams that cut each step into bands of rows: the
// outputs must be the very floats of each item run alone on one thread, with
// the views given or written by the thread that runs them.
TEST(ModelReferences, TeamsSharingAnItemGiveTheFloatsOfTheItemAlone) {
  struct Network {
    stdfs::path file;
    int size;
  };
  // Both are in 8-bit integers (their convolutions run over u8 values).
  for (const Network& net : {Network{kInstalled / "detectors" / "zorvela-fish-detector-zfd2r1.onnx", 512},
                             Network{kInstalled / "detectors" / "zorvela-fishness-verifier-zfd2.onnx", 224}}) {
    SCOPED_TRACE(net.file.string());
    const stdfs::path& file = net.file;
    const int s = net.size, most = 16;
    const std::size_t item = 3u * static_cast<std::size_t>(s) * static_cast<std::size_t>(s);
    const int shape[] = {most, 3, s, s};
    cv::Mat all(4, shape, CV_32F);
    cv::RNG(21).fill(all, cv::RNG::UNIFORM, 0.0, 1.0);
    auto session = onnx::InferenceSession::from_file(file.string(), {}, {});
    ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
    const std::vector<cv::Mat> alone = session->run_items_side_by_side("images", all, 1);
    const auto same_as_alone = [&](const std::vector<cv::Mat>& got, int items) {
      std::string failure;
      if (got.size() != alone.size()) return std::string("wrong number of outputs");
      for (std::size_t o = 0; o < got.size(); ++o) {
        const std::size_t per = alone[o].total() / most;
        if (got[o].total() != per * static_cast<std::size_t>(items))
          return cv::format("output %zu has the wrong size", o);
        for (int i = 0; i < items; ++i)
          if (std::memcmp(got[o].ptr<float>() + per * i, alone[o].ptr<float>() + per * i, per * sizeof(float)) != 0)
            failure += cv::format(" output %zu item %d;", o, i);
      }
      return failure;
    };
    struct Case {
      int items, threads;
    };
    // Teams of equal size and of sizes a member apart (2 on 5, 5 on 16, 7 on 15).
    for (const Case c : {Case{1, 8}, Case{3, 15}, Case{2, 5}, Case{16, 15}, Case{5, 16}, Case{1, 3}, Case{7, 15}}) {
      SCOPED_TRACE(cv::format("%d items on %d threads", c.items, c.threads));
      const int dims[] = {c.items, 3, s, s};
      const cv::Mat batch(4, dims, CV_32F, all.ptr<float>());
      for (int round = 0; round < 2; ++round)
        EXPECT_EQ(same_as_alone(session->run_items_side_by_side("images", batch, c.threads), c.items), "");
      const onnx::InferenceSession::ItemFill copy = [&](int i, float* out) {
        std::memcpy(out, all.ptr<float>() + static_cast<std::size_t>(i) * item, sizeof(float) * item);
      };
      EXPECT_EQ(same_as_alone(session->run_filled_items("images", {c.items, 3, s, s}, copy, c.threads), c.items), "");
    }
  }
}

// ZORVELA_INFERENCE_EXECUTOR=OpenCV keeps sessions built while it is set on
// OpenCV's DNN module, with the outputs the executor gives; any other value
// leaves the graph to the executor.
TEST(ModelReferences, ExecutorVariableKeepsSessionsOnOpenCv) {
  // The float verifier: OpenCV runs an 8-bit file without its activations' roundings.
  const stdfs::path file = kSource / "float" / "zorvela-fishness-verifier-zfd2.onnx";
  const int dims[] = {3, 3, 224, 224};
  cv::Mat batch(4, dims, CV_32F);
  cv::RNG(9).fill(batch, cv::RNG::UNIFORM, 0.0, 1.0);
  ::unsetenv(onnx::kExecutorVariable);
  auto own = onnx::InferenceSession::from_file(file.string(), {}, {});
  ASSERT_EQ(own->executor(), onnx::kOneDnnExecutor);
  const cv::Mat want = own->run("images", batch).at(0);
  struct Case {
    const char* value;
    const char* executor;
  };
  for (const Case& c : {Case{"OpenCV", onnx::kOpenCvExecutor}, Case{" opencv\n", onnx::kOpenCvExecutor},
                        Case{"oneDNN", onnx::kOneDnnExecutor}, Case{"", onnx::kOneDnnExecutor},
                        Case{"OpenCV2", onnx::kOneDnnExecutor}}) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    ::setenv(onnx::kExecutorVariable, c.value, 1);
    auto session = onnx::InferenceSession::from_file(file.string(), {}, {});
    ::unsetenv(onnx::kExecutorVariable);
    EXPECT_EQ(session->executor(), c.executor);
    EXPECT_EQ(session->model_sha256(), own->model_sha256());
    const auto got = session->run("images", batch);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(worst_deviation(got[0], want), 1e-3);
  }
}

// Items written by the thread that runs them come out as the same batch run
// whole, on the executor (several thread counts) and on OpenCV; an error of
// the writer reaches the caller as it was thrown.
TEST(ModelReferences, FilledItemsMatchTheBatchOnEitherExecutor) {
  const stdfs::path file = kInstalled / "detectors" / "zorvela-fishness-verifier-zfd2.onnx";
  const int s = 224, items = 7;
  const cv::Mat batch = random_items(items, s, 11);
  const onnx::InferenceSession::ItemFill copy = item_copier(batch);
  for (const FilledCase c : {FilledCase{false, 1}, FilledCase{false, 3}, FilledCase{false, 15}, FilledCase{true, 4}}) {
    SCOPED_TRACE((c.opencv ? "OpenCV, " : "executor, ") + std::to_string(c.threads) + " threads");
    auto session = filled_session(file, c);
    const cv::Mat want = session->run("images", batch).at(0);
    for (int round = 0; round < 2; ++round) {
      const auto got = session->run_filled_items("images", {items, 3, s, s}, copy, c.threads);
      ASSERT_EQ(got.size(), 1u);
      ASSERT_EQ(got[0].size[0], items);
      EXPECT_LT(worst_deviation(got[0], want), 1e-5);
    }
    const onnx::InferenceSession::ItemFill broken = [&](int i, float* out) {
      if (i == 4) throw std::invalid_argument("crop 4 has no pixels");
      copy(i, out);
    };
    try {
      session->run_filled_items("images", {items, 3, s, s}, broken, c.threads);
      ADD_FAILURE() << "the writer's error was lost";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "crop 4 has no pixels");
    }
    // The session runs on after the failed run.
    EXPECT_LT(worst_deviation(session->run_filled_items("images", {items, 3, s, s}, copy, c.threads).at(0), want),
              1e-5);
  }
}

// Items written as bytes give the outputs of the same items written as the
// floats v / 255: the very floats on the executor, where the 8-bit networks
// take the bytes as their first layer's input (one thread, whole rounds and
// teams), and where the floats are made from them (a float network, OpenCV).
TEST(ModelReferences, ByteItemsGiveTheOutputsOfTheirFloats) {
  struct Network {
    stdfs::path file;
    int size, items;
  };
  for (const Network& net : {Network{kInstalled / "detectors" / "zorvela-fish-detector-zfd2r1.onnx", 512, 4},
                             Network{kInstalled / "detectors" / "zorvela-fishness-verifier-zfd2.onnx", 224, 7},
                             Network{kSource / "float" / "zorvela-fishness-verifier-zfd2.onnx", 224, 5}}) {
    SCOPED_TRACE(net.file.string());
    const int s = net.size, items = net.items;
    const std::size_t pixels = static_cast<std::size_t>(s) * static_cast<std::size_t>(s);
    std::vector<std::vector<std::uint8_t>> bytes(static_cast<std::size_t>(items),
                                                 std::vector<std::uint8_t>(pixels * 3));
    cv::RNG rng(17);
    for (auto& item : bytes)
      for (auto& v : item) v = static_cast<std::uint8_t>(rng.uniform(0, 256));
    const onnx::InferenceSession::ByteItemFill as_bytes = [&](int i, std::uint8_t* out) {
      std::memcpy(out, bytes[static_cast<std::size_t>(i)].data(), pixels * 3);
    };
    const onnx::InferenceSession::ItemFill as_floats = [&](int i, float* out) {
      const auto& item = bytes[static_cast<std::size_t>(i)];
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t p = 0; p < pixels; ++p) out[c * pixels + p] = static_cast<float>(item[p * 3 + c]) / 255.0f;
    };
    for (const FilledCase c :
         {FilledCase{false, 1}, FilledCase{false, 3}, FilledCase{false, 15}, FilledCase{true, 4}}) {
      SCOPED_TRACE((c.opencv ? "OpenCV, " : "executor, ") + std::to_string(c.threads) + " threads");
      auto session = filled_session(net.file, c);
      const auto want = session->run_filled_items("images", {items, 3, s, s}, as_floats, c.threads);
      const auto got = session->run_filled_byte_items("images", {items, 3, s, s}, as_bytes, c.threads);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t o = 0; o < got.size(); ++o) {
        ASSERT_EQ(got[o].total(), want[o].total());
        EXPECT_EQ(std::memcmp(got[o].data, want[o].data, got[o].total() * sizeof(float)), 0) << "output " << o;
      }
    }
  }
}

// Each item of a filled run is reported done once, its outputs already
// written when it is (the values the run hands back), whether it ran alone,
// on a team that shared its rows or on OpenCV; an error of the callback
// reaches the caller.
TEST(ModelReferences, FilledItemsAreDoneOnceWithTheirOutputsWritten) {
  struct Network {
    const char* file;
    int size, items;
  };
  for (const Network net :
       {Network{"zorvela-fishness-verifier-zfd2.onnx", 224, 7}, Network{"zorvela-fish-detector-zfd2r1.onnx", 512, 4}}) {
    SCOPED_TRACE(net.file);
    const stdfs::path file = kInstalled / "detectors" / net.file;
    const int s = net.size, items = net.items;
    const cv::Mat batch = random_items(items, s, 13);
    const onnx::InferenceSession::ItemFill copy = item_copier(batch);
    // One thread; whole rounds and a team for the rest; teams alone; OpenCV.
    for (const FilledCase c :
         {FilledCase{false, 1}, FilledCase{false, 3}, FilledCase{false, 15}, FilledCase{true, 4}}) {
      SCOPED_TRACE((c.opencv ? "OpenCV, " : "executor, ") + std::to_string(c.threads) + " threads");
      auto session = filled_session(file, c);
      std::vector<std::atomic<int>> calls(static_cast<std::size_t>(items));
      std::vector<std::vector<std::vector<float>>> seen(static_cast<std::size_t>(items));
      const onnx::InferenceSession::ItemDone done = [&](int i, const std::vector<cv::Mat>& outputs) {
        ++calls[static_cast<std::size_t>(i)];
        auto& mine = seen[static_cast<std::size_t>(i)];
        mine.clear();
        for (const auto& o : outputs) {
          const std::size_t per = o.total() / static_cast<std::size_t>(o.size[0]);
          const float* first = o.ptr<float>() + per * static_cast<std::size_t>(i);
          mine.emplace_back(first, first + per);
        }
      };
      const auto got = session->run_filled_items("images", {items, 3, s, s}, copy, c.threads, done);
      const auto want = session->run("images", batch);
      ASSERT_EQ(got.size(), want.size());
      for (int i = 0; i < items; ++i) {
        EXPECT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
        ASSERT_EQ(seen[static_cast<std::size_t>(i)].size(), got.size()) << "item " << i;
        for (std::size_t o = 0; o < got.size(); ++o) {
          const std::size_t per = got[o].total() / static_cast<std::size_t>(items);
          const auto& early = seen[static_cast<std::size_t>(i)][o];
          ASSERT_EQ(early.size(), per);
          EXPECT_EQ(
              std::memcmp(early.data(), got[o].ptr<float>() + per * static_cast<std::size_t>(i), per * sizeof(float)),
              0)
              << "output " << o << " of item " << i << " changed after it was done";
        }
      }
      for (std::size_t o = 0; o < got.size(); ++o) EXPECT_LT(worst_deviation(got[o], want[o]), 1e-5) << "output " << o;
      const onnx::InferenceSession::ItemDone broken = [&](int i, const std::vector<cv::Mat>&) {
        if (i == 2) throw std::invalid_argument("item 2 decoded nothing");
      };
      try {
        session->run_filled_items("images", {items, 3, s, s}, copy, c.threads, broken);
        ADD_FAILURE() << "the callback's error was lost";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "item 2 decoded nothing");
      }
    }
  }
}

// The executor reuses its output buffers once their caller lets them go; an
// output still held keeps the values of its own run through later runs.
TEST(ModelReferences, HeldOutputsKeepTheirValuesThroughLaterRuns) {
  const stdfs::path file = kInstalled / "detectors" / "zorvela-fish-detector-zfd2r1.onnx";
  auto session = onnx::InferenceSession::from_file(file.string(), {}, {});
  const int dims[] = {2, 3, 512, 512};
  cv::Mat first(4, dims, CV_32F), second(4, dims, CV_32F);
  cv::RNG(3).fill(first, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::RNG(4).fill(second, cv::RNG::UNIFORM, 0.0, 1.0);
  const auto held = session->run("images", first);
  std::vector<cv::Mat> copies;
  for (const auto& m : held) copies.push_back(m.clone());
  for (int round = 0; round < 3; ++round) {
    const auto later = session->run("images", second);
    ASSERT_EQ(later.size(), held.size());
    for (std::size_t o = 0; o < held.size(); ++o) {
      EXPECT_NE(later[o].data, held[o].data) << "output " << o << " handed out twice";
      EXPECT_EQ(worst_deviation(held[o], copies[o]), 0.0) << "output " << o << " changed under its holder";
    }
  }
}

// A damaged file gets the session's error whichever executor would have run
// it: cut short, or with an operator no one knows.
TEST(ModelReferences, DamagedFilesGetTheSessionsError) {
  const std::string bytes = fs::read_file((kInstalled / "detectors" / "zorvela-fish-detector-zfd2r1.onnx").string());
  std::string unknown_op = bytes;
  const auto at = unknown_op.find("Relu");
  ASSERT_NE(at, std::string::npos);
  unknown_op[at + 3] = 'v';
  for (const std::string& damaged : {bytes.substr(0, bytes.size() * 3 / 5), unknown_op}) {
    try {
      onnx::InferenceSession session(damaged, {}, {});
      ADD_FAILURE() << "a damaged model was accepted";
    } catch (const onnx::Error& e) {
      EXPECT_NE(std::string(e.what()).find("ONNX model"), std::string::npos) << e.what();
    }
  }
}

// The older plate lane's network takes a batch of well crops of any size:
// every row must match the recipe's output for its crop, alone or among many.
TEST(ModelReferences, WellCropNetworkMatchesTheRecipeForAnyBatch) {
  const Reference ref = load_reference(kSource / "detectors" / "zorvela-fry-plate-pose-v17.reference.json");
  const auto& strips = ref.doc.at("inputs").at(0).at("strips");
  const cv::Mat current = read_png(ref.folder / strips.at("current").get<std::string>(), cv::IMREAD_GRAYSCALE);
  const cv::Mat background = read_png(ref.folder / strips.at("background").get<std::string>(), cv::IMREAD_GRAYSCALE);
  const int crops = ref.doc.at("crops").get<int>(), s = 192;
  ASSERT_EQ(current.cols, crops * s);
  auto session = onnx::InferenceSession::from_file(
      (kInstalled / "detectors" / ref.doc.at("model").get<std::string>()).string(), {}, {});
  for (const int n : {1, 6, 24, 96}) {
    SCOPED_TRACE(n);
    const int shape[] = {n, 3, s, s};
    cv::Mat batch(4, shape, CV_32F);
    for (int row = 0; row < n; ++row) {
      const int k = row % crops;
      float* out = batch.ptr<float>() + static_cast<std::size_t>(row) * 3 * s * s;
      for (int y = 0; y < s; ++y)
        for (int x = 0; x < s; ++x) {
          const float c = static_cast<float>(current.at<std::uint8_t>(y, k * s + x)) / 255.0f;
          const float b = static_cast<float>(background.at<std::uint8_t>(y, k * s + x)) / 255.0f;
          const std::size_t i = static_cast<std::size_t>(y) * s + x;
          out[i] = c;
          out[s * s + i] = std::clamp((c - b) * 2.5f, -1.0f, 1.0f);
          out[2 * s * s + i] = std::clamp(std::abs(c - b) * 4.0f, 0.0f, 1.0f);
        }
    }
    const auto outputs = session->run("input", batch);
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].size[0], n);
    ASSERT_EQ(outputs[0].size[1], 5);
    const std::size_t per_row = static_cast<std::size_t>(5) * s * s;
    for (int row = 0; row < n; ++row) {
      json::Value expected{{"values", ref.doc.at("outputs").at(0).at("values").at(row % crops)}};
      expect_matches(expected, outputs[0].ptr<float>() + row * per_row, per_row, "row " + std::to_string(row));
    }
  }
}

// The decoder rewrite in tools/models (upsample + concat + convolution folded
// into a transposed convolution beside a plain one) must give the shipped
// detectors' outputs on their reference inputs, through our own session (the
// shipped files on the executor, the rewritten ones on OpenCV). ZFD2R1's
// float network (which its 8-bit file rounds) is folded already: the rewrite
// finds nothing left in it and writes nothing. The verifier's float network
// is folded before it is quantized, so its unfolded original is the input.
TEST(ModelReferences, FoldedDecoderGivesTheSameOutputs) {
  const testing::TempDir dir;
  {
    const stdfs::path shipped = kSource / "float" / "zorvela-fish-detector-zfd2r1.onnx";
    proc::SpawnOptions fold;
    fold.argv = {ZORVELA_TEST_PYTHON, ZORVELA_RENDER_DIR "/fold_upsample_concat.py", shipped.string(),
                 (dir / "again.onnx").string()};
    const auto result = proc::run(fold);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find("nothing to fold"), std::string::npos) << result.out;
    EXPECT_FALSE(stdfs::exists(dir / "again.onnx"));
  }
  for (const char* model : {"zorvela-fish-detector-zfd1.onnx", "zorvela-fishness-verifier-zfd2.onnx"}) {
    SCOPED_TRACE(model);
    const bool in_float = std::string(model) == "zorvela-fishness-verifier-zfd2.onnx";
    const stdfs::path original = in_float ? kSource / "float" / model : kInstalled / "detectors" / model;
    const stdfs::path folded = dir / model;
    proc::SpawnOptions fold;
    fold.argv = {ZORVELA_TEST_PYTHON, ZORVELA_RENDER_DIR "/fold_upsample_concat.py", original.string(),
                 folded.string()};
    const auto result = proc::run(fold);
    ASSERT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("folded 3 "), std::string::npos) << result.out;
    const Reference ref =
        load_reference(kSource / "detectors" / (stdfs::path(model).stem().string() + ".reference.json"));
    const auto& input = ref.doc.at("inputs").at(0);
    const cv::Mat tensor = nchw_input(ref, input);
    auto shipped = onnx::InferenceSession::from_file(original.string(), {}, {});
    auto rewritten = onnx::InferenceSession::from_file(folded.string(), {}, {});
    // Its transposed convolution runs on the executor too.
    EXPECT_EQ(shipped->executor(), onnx::kOneDnnExecutor);
    EXPECT_EQ(rewritten->executor(), onnx::kOneDnnExecutor);
    auto before = shipped->run(input.at("name").get<std::string>(), tensor);
    auto after = rewritten->run(input.at("name").get<std::string>(), tensor);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      ASSERT_EQ(before[i].size, after[i].size);
      const double scale = std::max(1.0, cv::norm(before[i], cv::NORM_INF));
      EXPECT_LE(cv::norm(before[i], after[i], cv::NORM_INF) / scale, 1e-5) << "output " << i;
    }
  }
}

// The verifier's 8-bit recipe: its float network folded, then quantized on a
// few of its own training crops. The file holds the activations' pairs and
// answers the reference crops as the float network does.
TEST(ModelReferences, VerifierRecipeQuantizesItsFoldedFloatNetwork) {
  const testing::TempDir dir;
  const stdfs::path source = kSource / "float" / "zorvela-fishness-verifier-zfd2.onnx";
  const stdfs::path folded = dir / "folded.onnx", quantized = dir / "int8.onnx";
  proc::SpawnOptions fold;
  fold.argv = {ZORVELA_TEST_PYTHON, ZORVELA_RENDER_DIR "/fold_upsample_concat.py", source.string(), folded.string()};
  const auto folding = proc::run(fold);
  ASSERT_EQ(folding.exit_code, 0) << folding.out;
  proc::SpawnOptions quantize;
  quantize.argv = {ZORVELA_TEST_PYTHON,
                   ZORVELA_RENDER_DIR "/quantize_detector.py",
                   folded.string(),
                   quantized.string(),
                   "--crops",
                   "--patches",
                   "6",
                   "--check",
                   "2"};
  quantize.env = {{"OMP_NUM_THREADS", "1"}};
  const auto quantizing = proc::run(quantize);
  ASSERT_EQ(quantizing.exit_code, 0) << quantizing.out << quantizing.err;
  const std::string bytes = fs::read_file(quantized.string());
  std::size_t pairs = 0;
  for (std::size_t at = bytes.find("QuantizeLinear"); at != std::string::npos;
       at = bytes.find("QuantizeLinear", at + 1))
    ++pairs;
  EXPECT_GE(pairs, 15u);
  const Reference ref = load_reference(kSource / "detectors" / "zorvela-fishness-verifier-zfd2.reference.json");
  const auto& input = ref.doc.at("inputs").at(0);
  const cv::Mat crops = nchw_input(ref, input);
  const cv::Mat want = onnx::InferenceSession::from_file(source.string(), {}, {})->run("images", crops).at(0);
  auto session = onnx::InferenceSession::from_file(quantized.string(), {}, {});
  ASSERT_EQ(session->executor(), onnx::kOneDnnExecutor);
  const cv::Mat got = session->run("images", crops).at(0);
  ASSERT_EQ(got.total(), want.total());
  for (std::size_t i = 0; i < got.total(); ++i) {
    const float g = got.ptr<float>()[i], w = want.ptr<float>()[i];
    EXPECT_NEAR(g, w, 0.05) << "crop " << i;
    EXPECT_EQ(g >= 0.3f, w >= 0.3f) << "crop " << i << " kept by one and refused by the other";
  }
}

TEST(ModelReferences, KerasReaderMatchesTheRecipeForEveryClassifier) {
  const auto refs = files_with("fishmodels", ".reference.json");
  ASSERT_FALSE(refs.empty());
  for (const auto& path : refs) {
    const Reference ref = load_reference(path);
    const std::string model_name = ref.doc.at("model").get<std::string>();
    SCOPED_TRACE(model_name);
    keras::Model model = keras::load_model((kInstalled / "fishmodels" / model_name).string());
    const auto& input = ref.doc.at("inputs").at(0);
    const auto shape = input.at("shape").get<std::vector<std::int64_t>>();
    cv::Mat stack = read_png(ref.folder / input.at("planes").at(0).at("png").get<std::string>(), cv::IMREAD_COLOR);
    cv::cvtColor(stack, stack, cv::COLOR_BGR2RGB);  // the PNG holds the crops' own channel order
    ASSERT_TRUE(stack.isContinuous());
    const auto& expected = ref.doc.at("outputs").at(0);
    const auto out_shape = expected.at("shape").get<std::vector<std::int64_t>>();
    // One crop per call, as the trackers classify them.
    std::vector<float> all;
    const std::size_t per = static_cast<std::size_t>(shape[1] * shape[2] * shape[3]);
    for (std::int64_t b = 0; b < shape[0]; ++b) {
      const std::vector<std::int64_t> one = {1, shape[1], shape[2], shape[3]};
      const keras::Tensor& scores = model.predict(stack.ptr<std::uint8_t>() + b * per, one);
      ASSERT_EQ(scores.data.size(), static_cast<std::size_t>(out_shape[1]));
      all.insert(all.end(), scores.data.begin(), scores.data.end());
    }
    expect_matches(expected, all.data(), all.size(), model_name);
    EXPECT_EQ(ref.doc.at("classes").size(), static_cast<std::size_t>(out_shape[1]));
  }
}

}  // namespace
}  // namespace zorvela
