/*
 * Checks that classifier archives load, whether current or historical, and that the loaded network
 * scores as a separately computed reference does. Each test writes its archive into a temporary
 * directory, loads it through load_model_with_fix or load_pose_model, and feeds it a fragment.
 * Captured standard output serves as evidence of whether the repair ran. One test compares batched
 * with single predictions, and the last repeats the repair from Python. The class name list is
 * shared process state, so the test that sets it puts it back.
 */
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

// The flag given to write_archive selects the form: false writes one that loads as it is, true one
// that needs the repair.
TEST(ModelLoading, HistoricalArchiveIsRepairedAndClassifies) {
  zt::TempDir dir;
  auto fixture = zt::make_classifier_fixture();
  const auto current = dir / "current.keras";
  const auto historical = dir / "historical.keras";
  fixture.write_archive(current, false);
  fixture.write_archive(historical, true);
  // Taken before loading, so that the later comparison can show the repair left this file alone.
  const std::string before = zt::read_text(historical);

  // Silence here proves that a current archive does not enter the repair path.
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
  // The element count is used as a byte count, so the crop must hold single bytes and no more than
  // 180 * 180 * 3 = 97200 of them. The copy in one block works because a newly allocated Mat has
  // no gaps between rows.
  std::memcpy(img.data, crop.data(), crop.size());
  auto scores = model.predict(img);
  auto reference = zt::numpy_reference(fixture, crop);
  // This has to stop the test on a mismatch, since the loop below indexes both vectors with one
  // counter.
  ASSERT_EQ(scores.size(), reference.size());
  for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], reference[i], 1e-3);

  // mypredict turns the best index into a name through this shared list, so it must be set before
  // the call.
  sp::set_class_names("zorvela_fish_LR_62000.keras");
  auto result = sp::mypredict(model, img);
  // The strict comparison keeps the first index when two scores are equal.
  std::size_t best = 0;
  for (std::size_t i = 1; i < reference.size(); ++i)
    if (reference[i] > reference[best]) best = i;
  EXPECT_EQ(result.find("name")->as_str(), sp::class_names()[best]);
  sp::class_names() = {"nothing"};

  zt::write_text(dir / "broken.keras", "not a zip");
  EXPECT_THROW(st::load_model_with_fix((dir / "broken.keras").string()), std::exception);
}

// Here a historical archive goes through load_pose_model, which returns the model behind a
// pointer; its load messages are captured and dropped, not compared.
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

// The fixed seed makes the pixels repeat from run to run; the upper bound 256 is exclusive, so
// values span 0 to 255.
cv::Mat fragment_of(unsigned seed, int rows, int cols) {
  cv::Mat img(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

}  // namespace

// The shipped classifier's batch gives every fragment exactly the scores of a
// call of its own.
TEST(ModelLoading, BatchedScoresEqualSingleCalls) {
  zt::TempDir dir;
  auto fixture = zt::make_classifier_fixture(11);
  const auto path = dir / "zorvela_fish_LR_74000.keras";
  fixture.write_archive(path, false);
  testing::internal::CaptureStdout();
  auto model = st::load_pose_model(path.string());
  testing::internal::GetCapturedStdout();
  // Mixed sizes and shapes make the fragments pass through classifier_input before they can share
  // a batch.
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
  // Exact float equality, with no tolerance: batching may change neither a score nor the order of
  // the results.
  EXPECT_EQ(many, alone);
}

// From Python the tracker module loads an archive as the pose runtime's model
// object, repairing a historical one in a scratch copy.
TEST(ModelLoading, LoadModelWithFixOnTheModuleSurface) {
  zt::TempDir dir;
  auto fixture = zt::make_classifier_fixture();
  const auto historical = dir / "historical.keras";
  fixture.write_archive(historical, true);
  const std::string before = zt::read_text(historical);
  // redirect_stdout replaces only sys.stdout, so the caught text proves that the messages go
  // through Python's stream and not straight to the process output. The second argument names a
  // file that was not written, which must surface as RuntimeError.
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
