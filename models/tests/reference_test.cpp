// Every shipped model file against the outputs its recipe computed for the
// committed reference inputs: OpenCV's DNN for the ONNX files, our Keras
// reader for the classifier archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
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
      plane[r * width + c] =
          static_cast<float>(std::exp(-((c - x) * (c - x) + (r - y) * (r - y)) / (2.0 * s * s)));
    }
  }
}

// An N x C x H x W float tensor from the reference's planes; a plate frame
// (frame, background and arena images) through the plate runtime's own input.
cv::Mat nchw_input(const Reference& ref, const json::Value& input) {
  if (input.contains("plate")) {
    const auto& plate = input.at("plate");
    auto grey = [&](const char* key) { return read_png(ref.folder / plate.at(key).get<std::string>(), cv::IMREAD_GRAYSCALE); };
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
          data[(static_cast<std::size_t>(channel) * h + y) * w + x] = static_cast<float>(grey.at<std::uint8_t>(y, x)) / 255.0f;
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
void expect_matches(const json::Value& output, const float* got, std::size_t count, const std::string& what) {
  double worst = 0.0;
  for (const auto& pair : output.at("values")) {
    const auto index = pair.at(0).get<std::size_t>();
    const double want = pair.at(1).get<double>();
    ASSERT_LT(index, count) << what;
    const double diff = std::abs(static_cast<double>(got[index]) - want);
    worst = std::max(worst, diff / (1.0 + std::abs(want)));
  }
  EXPECT_LT(worst, 1e-3) << what << " differs from the recipe's output";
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

TEST(ModelReferences, OpenCvMatchesTheRecipeForEveryOnnxFile) {
  const auto refs = files_with("detectors", ".reference.json");
  ASSERT_FALSE(refs.empty());
  for (const auto& path : refs) {
    const Reference ref = load_reference(path);
    const std::string model = ref.doc.at("model").get<std::string>();
    SCOPED_TRACE(model);
    auto session = onnx::InferenceSession::from_file((kInstalled / "detectors" / model).string(), {}, {});
    const auto& input = ref.doc.at("inputs").at(0);
    if (input.contains("strips")) continue;  // a network on well crops: its own test below
    ASSERT_EQ(session->get_inputs().at(0).name, input.at("name").get<std::string>());
    cv::Mat tensor = nchw_input(ref, input);
    auto outputs = session->run(input.at("name").get<std::string>(), tensor);
    const auto& expected = ref.doc.at("outputs");
    ASSERT_EQ(outputs.size(), expected.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const auto shape = expected.at(i).at("shape").get<std::vector<int>>();
      ASSERT_EQ(std::vector<int>(outputs[i].size.p, outputs[i].size.p + outputs[i].dims), shape);
      expect_matches(expected.at(i), outputs[i].ptr<float>(), outputs[i].total(), model + " output " + std::to_string(i));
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
// detectors' outputs on their reference inputs, through our own session.
TEST(ModelReferences, FoldedDecoderGivesTheSameOutputs) {
  const testing::TempDir dir;
  for (const char* model : {"zorvela-fish-detector-zfd1.onnx", "zorvela-fish-detector-zfd2r1.onnx",
                            "zorvela-fishness-verifier-zfd2.onnx"}) {
    SCOPED_TRACE(model);
    const stdfs::path original = kInstalled / "detectors" / model;
    const stdfs::path folded = dir / model;
    proc::SpawnOptions fold;
    fold.argv = {ZORVELA_TEST_PYTHON, ZORVELA_RENDER_DIR "/fold_upsample_concat.py", original.string(), folded.string()};
    const auto result = proc::run(fold);
    ASSERT_EQ(result.exit_code, 0) << result.out;
    EXPECT_NE(result.out.find("folded 3 "), std::string::npos) << result.out;
    const Reference ref = load_reference(kSource / "detectors" / (stdfs::path(model).stem().string() + ".reference.json"));
    const auto& input = ref.doc.at("inputs").at(0);
    const cv::Mat tensor = nchw_input(ref, input);
    auto before = onnx::InferenceSession::from_file(original.string(), {}, {})->run(input.at("name").get<std::string>(), tensor);
    auto after = onnx::InferenceSession::from_file(folded.string(), {}, {})->run(input.at("name").get<std::string>(), tensor);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      ASSERT_EQ(before[i].size, after[i].size);
      const double scale = std::max(1.0, cv::norm(before[i], cv::NORM_INF));
      EXPECT_LE(cv::norm(before[i], after[i], cv::NORM_INF) / scale, 1e-5) << "output " << i;
    }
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
