#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "keras_fixture.h"
#include "sidepair_functions/classify.h"
#include "sidepair_tracker/fragment.h"
#include "sidepair_tracker/model_loading.h"
#include "testing/support.h"

namespace st = zorvela::sidepair_tracker;
namespace sp = zorvela::sidepair;
namespace zt = zorvela::testing;

TEST(ModelLoading, HistoricalArchiveIsRepairedAndClassifies) {
  zt::TempDir dir;
  auto fixture = zt::make_classifier_fixture();
  const auto current = dir / "current.keras";
  const auto historical = dir / "historical.keras";
  fixture.write_archive(current, false);
  fixture.write_archive(historical, true);
  const std::string before = zt::read_text(historical);

  testing::internal::CaptureStdout();
  st::load_model_with_fix(current.string());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  st::KerasPoseModel model(st::load_model_with_fix(historical.string()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[INIT] Model has batch_input_shape issue, fixing...\n[INIT] Model loaded with batch_input_shape fix\n");
  EXPECT_EQ(zt::read_text(historical), before);  // the given file is never changed

  // The repaired network gives the reference scores through the classifier call.
  auto crop = zt::make_crop();
  cv::Mat img(180, 180, CV_8UC3);
  std::memcpy(img.data, crop.data(), crop.size());
  auto scores = model.predict(img);
  auto reference = zt::numpy_reference(fixture, crop);
  ASSERT_EQ(scores.size(), reference.size());
  for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], reference[i], 1e-3);

  sp::set_class_names("zorvela_fish_LR_62000.keras");
  auto result = sp::mypredict(model, img);
  std::size_t best = 0;
  for (std::size_t i = 1; i < reference.size(); ++i)
    if (reference[i] > reference[best]) best = i;
  EXPECT_EQ(result.find("name")->as_str(), sp::class_names()[best]);
  sp::class_names() = {"nothing"};

  zt::write_text(dir / "broken.keras", "not a zip");
  EXPECT_THROW(st::load_model_with_fix((dir / "broken.keras").string()), std::exception);
}

TEST(ModelLoading, PoseClassifierRuntimeBehindTheClassifierCall) {
  zt::TempDir dir;
  auto fixture = zt::make_classifier_fixture(11);
  const auto path = dir / "zorvela_fish_LR_74000.keras";
  fixture.write_archive(path, true);
  testing::internal::CaptureStdout();
  auto model = st::load_pose_model(path.string());
  testing::internal::GetCapturedStdout();
  auto crop = zt::make_crop(5);
  cv::Mat img(180, 180, CV_8UC3);
  std::memcpy(img.data, crop.data(), crop.size());
  auto reference = zt::numpy_reference(fixture, crop);
  auto scores = model->predict(img);
  ASSERT_EQ(scores.size(), reference.size());
  for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], reference[i], 1e-3);
}

namespace {

cv::Mat fragment_of(unsigned seed, int rows, int cols) {
  cv::Mat img(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

// Counts what reaches the network; its scores tell the images apart.
class CountingModel : public sp::PoseModel {
 public:
  std::vector<float> predict(const cv::Mat& image) override {
    ++single;
    return {static_cast<float>(cv::sum(image)[0]), static_cast<float>(image.rows)};
  }
  void predict_many(const std::vector<cv::Mat>& images, std::vector<std::vector<float>>& scores) override {
    ++batches;
    if (fail_batch) throw std::runtime_error("batch failed");
    scores.clear();
    for (const auto& img : images) scores.push_back({static_cast<float>(cv::sum(img)[0]) + 0.5f, 0.0f});
    if (short_batch) scores.pop_back();
  }
  int single = 0, batches = 0;
  bool fail_batch = false, short_batch = false;
};

}  // namespace

// The shipped classifier's batch gives every fragment exactly the scores of a
// call of its own, through the frame's batched scores as through the model.
TEST(ModelLoading, BatchedFrameScoresEqualSingleCalls) {
  zt::TempDir dir;
  auto fixture = zt::make_classifier_fixture(11);
  const auto path = dir / "zorvela_fish_LR_74000.keras";
  fixture.write_archive(path, false);
  testing::internal::CaptureStdout();
  auto model = st::load_pose_model(path.string());
  testing::internal::GetCapturedStdout();
  const std::vector<cv::Mat> fragments = {fragment_of(1, 60, 40), fragment_of(2, 120, 100), fragment_of(3, 180, 180),
                                          fragment_of(4, 33, 91)};
  std::vector<cv::Mat> inputs;
  std::vector<std::vector<float>> alone;
  for (const auto& f : fragments) {
    inputs.push_back(sp::classifier_input(f));
    alone.push_back(model->predict(inputs.back()));
  }
  std::vector<std::vector<float>> many;
  model->predict_many(inputs, many);
  EXPECT_EQ(many, alone);

  st::FrameCropScores frame(*model);
  frame.score(fragments);
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    frame.select(i);
    EXPECT_EQ(frame.predict(inputs[i]), alone[i]) << i;
  }
  // The per-crop processing gives the same record through either.
  sp::set_class_names("zorvela_fish_LR_74000.keras");
  const auto imgsets = zorvela::pyrepr::Value::dict({{"x", 5},
                                                     {"y", 7},
                                                     {"w", 100},
                                                     {"h", 120},
                                                     {"detector", "yoloinframe"},
                                                     {"save", "0"},
                                                     {"num", 3},
                                                     {"command", "SENT_IMAGE_FISH_v3"}});
  frame.select(1);
  EXPECT_EQ(zorvela::pyrepr::repr(sp::raw_processing_local(frame, fragments[1], imgsets, nullptr)),
            zorvela::pyrepr::repr(sp::raw_processing_local(*model, fragments[1], imgsets, nullptr)));
  sp::class_names() = {"nothing"};
}

// A row answers only the selected fragment's own input, once; anything else,
// and every call after a failed batch, goes to the network.
TEST(ModelLoading, FrameScoresFallBackToTheNetwork) {
  const std::vector<cv::Mat> fragments = {fragment_of(5, 50, 70), fragment_of(6, 90, 40)};
  const cv::Mat input0 = sp::classifier_input(fragments[0]), input1 = sp::classifier_input(fragments[1]);
  struct Case {
    const char* what;
    bool fail_batch, short_batch;
    std::optional<std::size_t> select;
    const cv::Mat* image;
    bool from_batch;
  };
  const Case cases[] = {
      {"own input", false, false, 1, &input1, true},
      {"another fragment's input", false, false, 0, &input1, false},
      {"nothing selected", false, false, std::nullopt, &input0, false},
      {"the raw fragment", false, false, 0, &fragments[0], false},
      {"failed batch", true, false, 0, &input0, false},
      {"a batch short of a row", false, true, 0, &input0, false},
  };
  for (const auto& c : cases) {
    CountingModel net;
    net.fail_batch = c.fail_batch;
    net.short_batch = c.short_batch;
    st::FrameCropScores frame(net);
    frame.score(fragments);
    EXPECT_EQ(net.batches, 1) << c.what;
    if (c.select) frame.select(*c.select);
    const auto scores = frame.predict(*c.image);
    EXPECT_EQ(net.single, c.from_batch ? 0 : 1) << c.what;
    EXPECT_EQ(scores[1] == 0.0f, c.from_batch) << c.what;
    // The row is used once: asking again reaches the network.
    frame.predict(*c.image);
    EXPECT_EQ(net.single, c.from_batch ? 1 : 2) << c.what;
  }
}

// The selected fragment's prepared input comes back for a crop with that
// fragment's pixels (a view into a bigger frame too, or a copy of them, as
// the frame loop holds them after a worker scored its own copy); any other
// crop, another selection or no row gets classifier_input's own answer.
TEST(ModelLoading, FrameScoresHandBackPreparedInputs) {
  cv::Mat frame_pixels = fragment_of(7, 200, 300);
  const cv::Rect a(10, 20, 60, 40), b(100, 30, 45, 90);
  const std::vector<cv::Mat> fragments = {frame_pixels(a), frame_pixels(b)};
  const cv::Mat copy_of_a = frame_pixels(a).clone();
  cv::Mat changed_a = copy_of_a.clone();
  changed_a.at<cv::Vec3b>(39, 59)[2] ^= 1;
  struct Case {
    const char* what;
    bool fail_batch;
    std::optional<std::size_t> select;
    cv::Mat crop;
    bool prepared;
  };
  const Case cases[] = {
      {"the scored view", false, 0, fragments[0], true},           {"a copy of its pixels", false, 0, copy_of_a, true},
      {"the other fragment selected", false, 1, copy_of_a, false}, {"one pixel changed", false, 0, changed_a, false},
      {"nothing selected", false, std::nullopt, copy_of_a, false}, {"failed batch", true, 0, copy_of_a, false},
  };
  for (const auto& c : cases) {
    CountingModel net;
    net.fail_batch = c.fail_batch;
    st::FrameCropScores frame(net);
    frame.score(fragments);
    if (c.select) frame.select(*c.select);
    const cv::Mat got = frame.input_of(c.crop);
    const cv::Mat want = sp::classifier_input(c.crop);
    ASSERT_EQ(got.size(), want.size()) << c.what;
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0) << c.what;
    // A prepared input answers from the batch's row with no network call.
    const auto scores = frame.predict(got);
    EXPECT_EQ(net.single, c.prepared ? 0 : 1) << c.what;
    EXPECT_EQ(scores[1] == 0.0f, c.prepared) << c.what;
  }
}

// From Python the tracker module loads an archive as the pose runtime's model
// object, repairing a historical one in a scratch copy.
TEST(ModelLoading, LoadModelWithFixOnTheModuleSurface) {
  zt::TempDir dir;
  auto fixture = zt::make_classifier_fixture();
  const auto historical = dir / "historical.keras";
  fixture.write_archive(historical, true);
  const std::string before = zt::read_text(historical);
  auto r = zt::run_python(R"(
import contextlib, io, sys, numpy as np, sidepair_tracker as t
caught = io.StringIO()
with contextlib.redirect_stdout(caught):
    m = t.load_model_with_fix(sys.argv[1])
print("caught:", caught.getvalue(), end="")
print(type(m).__module__, type(m).__name__, m(np.zeros((1, 180, 180, 3), np.uint8), training=False).shape[0])
try:
    t.load_model_with_fix(sys.argv[2])
except Exception as e:
    print(type(e).__name__)
)",
                          {historical.string(), (dir / "missing.keras").string()}, {{"PYTHONUNBUFFERED", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "caught: [INIT] Model has batch_input_shape issue, fixing...\n[INIT] Model loaded with batch_input_shape "
            "fix\npose_class_runtime KerasModel 1\nRuntimeError\n");
  EXPECT_EQ(zt::read_text(historical), before);
}
