#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "sidepair_functions/classify.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/image_ops.h"
#include "sidepair_functions/logger.h"
#include "sidepair_functions/path_math.h"
#include "sidepair_functions/track_storage.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace sp = zorvela::sidepair;
namespace stdfs = std::filesystem;
using zorvela::pyrepr::Value;

namespace {

// Scripted scores; records what it was given.
class StubModel : public sp::PoseModel {
 public:
  explicit StubModel(std::vector<float> scores, bool fail = false) : scores_(std::move(scores)), fail_(fail) {}
  std::vector<float> predict(const cv::Mat& image) override {
    if (fail_) throw std::runtime_error("model exploded");
    last_size = image.size();
    ++calls;
    return scores_;
  }
  cv::Size last_size;
  int calls = 0;

 private:
  std::vector<float> scores_;
  bool fail_;
};

std::vector<float> one_hot(std::size_t n, std::size_t at, float value = 5.0f) {
  std::vector<float> v(n, 0.0f);
  v[at] = value;
  return v;
}

// Captures the library's error lines and restores the state it touches.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    sp::logger().set_sink([this](std::string_view, std::string_view, std::string_view m) { errors.emplace_back(m); });
    sp::class_names() = {"nothing"};
    old_cwd_ = stdfs::current_path();
    stdfs::current_path(dir_.path());
  }
  void TearDown() override {
    sp::logger().set_sink({});
    sp::DATASET_CAPTURE() = false;
    sp::TRACKER_TRACE() = false;
    sp::class_names() = {"nothing"};
    stdfs::current_path(old_cwd_);
  }
  std::vector<std::string> errors;
  zt::TempDir dir_;
  stdfs::path old_cwd_;
};

Value request(int x, int y, int w, int h, const char* save = "0") {
  return Value::dict({{"num", 120},
                      {"x", x},
                      {"y", y},
                      {"w", w},
                      {"h", h},
                      {"save", save},
                      {"detector", "counturs"},
                      {"command", "SENT_IMAGE_FISH_v3"}});
}

}  // namespace

TEST(Flags, EnvFlagWords) {
  const std::pair<const char*, bool> rows[] = {{"", false},     {"0", false},   {"false", false},   {"no", false},
                                               {"off", false},  {"y", false},   {"enabled", false}, {"1", true},
                                               {" yes ", true}, {"TRUE", true}, {"On", true}};
  for (const auto& [text, want] : rows) {
    setenv("ZORVELA_TEST_FLAG", text, 1);
    EXPECT_EQ(sp::_env_flag("ZORVELA_TEST_FLAG"), want) << '"' << text << '"';
  }
  unsetenv("ZORVELA_TEST_FLAG");
  EXPECT_FALSE(sp::_env_flag("ZORVELA_TEST_FLAG"));
}

TEST(Flags, TracePrintsOnlyWhenOn) {
  sp::TRACKER_TRACE() = false;
  ::testing::internal::CaptureStdout();
  sp::trace("хранилище:", "tracks/a.track.partial");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  sp::TRACKER_TRACE() = true;
  ::testing::internal::CaptureStdout();
  sp::trace("хранилище:", "tracks/a.track.partial");
  sp::trace();
  sp::trace("n", 3, 2.5, true, Value::dict({{"name", "shadow"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "хранилище: tracks/a.track.partial\n\nn 3 2.5 True {'name': 'shadow'}\n");
  sp::TRACKER_TRACE() = false;
}

TEST_F(Library, ClassListsFollowTheModelName) {
  sp::set_class_names("zorvela_fish_LR_74004.keras");
  EXPECT_EQ(sp::class_names().size(), 11u);
  EXPECT_EQ(sp::class_names().front(), "back_1");
  sp::set_class_names("zorvela_fish_LR_37000.keras");
  EXPECT_EQ(sp::class_names().size(), 9u);
  EXPECT_EQ(sp::class_names().front(), "background");
  for (const char* other : {"models/zorvela_fish_LR_31000.keras", "ZORVELA_FISH_LR_31000.KERAS", "model.tflite"}) {
    sp::set_class_names(other);
    EXPECT_EQ(sp::class_names().front(), "background") << other;
  }
  sp::set_class_names("zorvela_fish_LR_31000.keras");
  EXPECT_EQ(sp::class_names().size(), 8u);
  EXPECT_EQ(sp::class_names().front(), "fiish_light_front");
}

TEST_F(Library, MypredictSoftmaxArgmaxAndFallBack) {
  cv::Mat img(180, 180, CV_8UC3, cv::Scalar::all(0));
  sp::set_class_names("zorvela_fish_LR_41000.keras");
  StubModel m(one_hot(11, 2));
  Value r = sp::mypredict(m, img);
  EXPECT_EQ(r.find("name")->as_str(), "back_2_white");
  // e^5 / (e^5 + 10), computed in float32 as the framework does.
  std::string theirs = zt::python_print(
      "(lambda np: str(np.max(np.exp(np.float32([0,0,5,0,0,0,0,0,0,0,0]) - np.float32(5)) / "
      "np.sum(np.exp(np.float32([0,0,5,0,0,0,0,0,0,0,0]) - np.float32(5)))) * np.float32(100)))"
      "(__import__('numpy'))");
  EXPECT_EQ(r.find("accuracy")->as_str(), theirs);
  EXPECT_NEAR(std::stod(r.find("accuracy")->as_str()), 93.687, 1e-3);

  StubModel tie({1.0f, 3.0f, 3.0f});
  EXPECT_EQ(sp::mypredict(tie, img).find("name")->as_str(), "back_2_black");

  sp::class_names() = {"nothing"};
  StubModel beyond(one_hot(11, 3));
  EXPECT_EQ(zorvela::pyrepr::repr(sp::mypredict(beyond, img)), "{'name': 'none', 'accuracy': 0}");
  StubModel first(one_hot(11, 0));
  EXPECT_EQ(sp::mypredict(first, img).find("name")->as_str(), "nothing");
  StubModel empty({});
  EXPECT_EQ(sp::mypredict(empty, img).find("accuracy")->kind(), zorvela::pyrepr::Kind::Int);

  StubModel broken({}, true);
  sp::TRACKER_TRACE() = true;
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(sp::mypredict(broken, img), std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no trace line for a failed call
}

TEST(ResizeAndPad, WorkedExamples) {
  struct Row {
    int h, w;
    int new_h, new_w, top, bottom, left, right;
  };
  const Row rows[] = {
      {100, 50, 180, 90, 0, 0, 45, 45},  {77, 100, 139, 180, 20, 21, 0, 0}, {50, 80, 112, 180, 34, 34, 0, 0},
      {240, 120, 180, 90, 0, 0, 45, 45}, {180, 180, 180, 180, 0, 0, 0, 0},  {1, 72, 2, 180, 89, 89, 0, 0},
      {101, 100, 180, 178, 0, 0, 1, 1},
  };
  for (const auto& r : rows) {
    cv::Mat src(r.h, r.w, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::Mat out = sp::resizeAndPad(src, {180, 180}, 30);
    ASSERT_EQ(out.size(), cv::Size(180, 180)) << r.h << "x" << r.w;
    // The band is pad colour, the scaled image starts right after it.
    if (r.top) {
      EXPECT_EQ(out.at<cv::Vec3b>(r.top - 1, 90), cv::Vec3b(30, 30, 30));
    }
    EXPECT_EQ(out.at<cv::Vec3b>(r.top, r.left), cv::Vec3b(200, 200, 200)) << r.h << "x" << r.w;
    if (r.bottom) {
      EXPECT_EQ(out.at<cv::Vec3b>(180 - r.bottom, 90), cv::Vec3b(30, 30, 30));
    }
    if (r.right) {
      EXPECT_EQ(out.at<cv::Vec3b>(90, 180 - r.right), cv::Vec3b(30, 30, 30));
    }
  }
}

TEST(ResizeAndPad, PadColoursAndFailures) {
  cv::Mat colour(50, 100, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(sp::resizeAndPad(colour, {180, 180}, std::vector<double>{0, 255, 0}).at<cv::Vec3b>(0, 0),
            cv::Vec3b(0, 255, 0));
  EXPECT_EQ(sp::resizeAndPad(colour, {180, 180}).at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  cv::Mat grey(50, 100, CV_8UC1, cv::Scalar(9));
  cv::Mat g = sp::resizeAndPad(grey, {180, 180}, 30);
  EXPECT_EQ(g.channels(), 1);
  EXPECT_EQ(g.at<uchar>(0, 0), 30);
  // A square source is stretched to a non-square target without a border.
  cv::Mat sq(10, 10, CV_8UC1, cv::Scalar(7));
  cv::Mat st = sp::resizeAndPad(sq, {100, 200}, 30);
  EXPECT_EQ(st.size(), cv::Size(200, 100));
  EXPECT_EQ(st.at<uchar>(0, 0), 7);
  EXPECT_THROW(sp::resizeAndPad(cv::Mat(0, 10, CV_8UC1), {180, 180}), std::exception);
  EXPECT_THROW(sp::resizeAndPad(cv::Mat(1, 400, CV_8UC1), {180, 180}), std::exception);
}

// From Python the resize step's failure is cv2's own error, its fields filled
// as cv2 fills them.
TEST(ResizeAndPad, OpenCvFailureReachesPythonAsCv2Error) {
  auto r = zt::run_python(R"(
import cv2, numpy as np, sidepair_functions as sf
try:
    sf.resizeAndPad(np.zeros((1, 400), np.uint8), (180, 180))
except cv2.error as e:
    print(type(e) is cv2.error, e.code, e.func, str(e) == e.args[0], "error: (-215" in str(e))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "True -215 resize True True\n");
}

// The overlay draws into the caller's array, a crop sliced out of a frame
// included, exactly as the same steps through cv2 do, and its count line goes
// through the interpreter's standard output.
TEST(CropFunctions, LineOverlayFromPythonMatchesCv2OnACropSlice) {
  auto r = zt::run_python(R"(
import contextlib, io
import cv2, numpy as np, sidepair_functions as sf
def by_cv2(img):
    edges = cv2.Canny(cv2.bilateralFilter(img, 9, 75, 75), 50, 200, None, 3)
    lines = cv2.HoughLinesP(edges, 1, np.pi / 180, 100, None, 0, 0)
    for x1, y1, x2, y2 in ([] if lines is None else lines[:, 0]):
        cv2.line(img, (int(x1), int(y1)), (int(x2), int(y2)), (40, 40, 40), 2, cv2.LINE_AA)
    return 0 if lines is None else len(lines)
frame = np.full((300, 300, 3), 10, np.uint8)
frame[:, 150:] = 230
cuts = (("colour slice", lambda f: f[50:250, 60:240]), ("grey copy", lambda f: np.ascontiguousarray(f[:, :, 0])),
        ("uniform", lambda f: f[:100, :100]))
for name, cut in cuts:
    ours, theirs = frame.copy(), frame.copy()
    crop, expected = cut(ours), cut(theirs)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        got = sf.img_preprocessing(crop)
    n = by_cv2(expected)
    print(name, got is crop, repr(out.getvalue()), n, np.array_equal(ours, theirs), np.array_equal(crop, expected))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "colour slice True '1\\n' 1 True True\n"
            "grey copy True '1\\n' 1 True True\n"
            "uniform True '' 0 True True\n");
}

TEST(CropFunctions, BrightnessStretchFromPythonWritesIntoACropSlice) {
  auto r = zt::run_python(R"(
import cv2, numpy as np, sidepair_functions as sf
frame = (np.arange(300 * 300 * 3, dtype=np.uint32).reshape(300, 300, 3) % 200 + 30).astype(np.uint8)
cuts = (("colour slice", lambda f: f[50:250, 60:240]), ("grey slice", lambda f: f[:, :, 1].copy()[20:80, 10:90]),
        ("grey copy", lambda f: np.ascontiguousarray(f[:, :, 0])))
for name, cut in cuts:
    ours, theirs = frame.copy(), frame.copy()
    crop, expected = cut(ours), cut(theirs)
    got = sf.img_normalize_light(crop)
    cv2.normalize(expected, expected, 0, 255, cv2.NORM_MINMAX)
    print(name, got is crop, np.array_equal(ours, theirs), np.array_equal(crop, expected), int(crop.max()))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "colour slice True True True 255\n"
            "grey slice True True True 255\n"
            "grey copy True True True 255\n");
}

TEST_F(Library, RawProcessingLocalFishResult) {
  sp::class_names() = {"shadow", "fish_light_2left"};
  cv::Mat crop(50, 80, CV_8UC3, cv::Scalar(120, 120, 120));
  StubModel m({0.0f, 4.0f});
  Value r = sp::raw_processing_local(m, crop, request(100, 200, 80, 50), nullptr);
  EXPECT_EQ(m.last_size, cv::Size(180, 180));  // the classifier sees the letterboxed crop
  std::string acc = r.find("accuracy")->as_str();
  EXPECT_EQ(zorvela::pyrepr::repr(r),
            "{'name': 'fish_light_2left', 'accuracy': '" + acc +
                "', 'cx': 40.0, 'cy': 25.0, 'x_frame': 140.0, 'y_frame': 225.0, 'yoloff': 0}");
  EXPECT_TRUE(errors.empty());

  // Not a fish class: every position key is 0.
  StubModel shade({4.0f, 0.0f});
  Value s = sp::raw_processing_local(shade, crop, request(100, 200, 80, 50), nullptr);
  EXPECT_EQ(zorvela::pyrepr::repr(*s.find("x_frame")), "0");
  EXPECT_EQ(zorvela::pyrepr::repr(*s.find("cx")), "0");
}

TEST_F(Library, RawProcessingLocalFailures) {
  sp::class_names() = {"shadow", "fish_light_2left"};
  cv::Mat crop(50, 80, CV_8UC3, cv::Scalar(120, 120, 120));
  StubModel m({0.0f, 4.0f});

  Value other = request(1, 1, 80, 50);
  other.set("command", "PING");
  EXPECT_EQ(zorvela::pyrepr::repr(sp::raw_processing_local(m, crop, other, nullptr)), "{}");
  EXPECT_EQ(m.calls, 0);

  Value no_x = request(1, 1, 80, 50);
  no_x.erase("x");
  EXPECT_EQ(zorvela::pyrepr::repr(sp::raw_processing_local(m, crop, no_x, nullptr)), "{}");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Ошибка imdecode в SENT_IMAGE_FISH_v3 ", 0), 0u) << errors[0];

  Value no_command = request(1, 1, 80, 50);
  no_command.erase("command");
  EXPECT_THROW(sp::raw_processing_local(m, crop, no_command, nullptr), std::exception);

  errors.clear();
  StubModel broken({}, true);
  ::testing::internal::CaptureStdout();
  Value r = sp::raw_processing_local(broken, crop, request(1, 1, 80, 50), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{'cx': 0, 'cy': 0, 'x_frame': 0, 'y_frame': 0, 'yoloff': 0}\n");
  EXPECT_EQ(zorvela::pyrepr::repr(r), "{'cx': 0, 'cy': 0, 'x_frame': 0, 'y_frame': 0, 'yoloff': 0, 'name': ''}");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Ошибка mypredict в SENT_IMAGE_FISH_v3 model exploded");

  // A width that differs from the request prints the two (equal) heights and goes on.
  ::testing::internal::CaptureStdout();
  Value wide = sp::raw_processing_local(m, crop, request(100, 200, 81, 50), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Изображение с ошибкой: 50 <> 50\n");
  EXPECT_EQ(zorvela::pyrepr::repr(*wide.find("cx")), "40.0");

  // An empty fragment cannot be letterboxed; the classifier gets it as received.
  errors.clear();
  StubModel seen({0.0f, 4.0f});
  sp::raw_processing_local(seen, cv::Mat(0, 80, CV_8UC3), request(1, 1, 80, 0), nullptr);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].rfind("Ошибка resizeAndPad в SENT_IMAGE_FISH_v3 ", 0), 0u);
  EXPECT_EQ(seen.last_size, cv::Size(80, 0));
}

TEST_F(Library, CaptureNeedsBothSaveAndTheSwitch) {
  sp::class_names() = {"shadow", "fish_light_2left"};
  cv::Mat crop(50, 80, CV_8UC3, cv::Scalar(120, 120, 120));
  StubModel m({0.0f, 4.0f});
  sp::TrackStorage storage("abc");
  sp::DATASET_CAPTURE() = false;
  sp::raw_processing_local(m, crop, request(1, 1, 80, 50, "1"), &storage);
  sp::DATASET_CAPTURE() = true;
  sp::raw_processing_local(m, crop, request(1, 1, 80, 50, "0"), &storage);
  EXPECT_FALSE(stdfs::exists("rec_imgs"));
  sp::raw_processing_local(m, crop, request(1, 1, 80, 50, "1"), &storage);
  EXPECT_TRUE(stdfs::exists("rec_imgs/fish_light_2left/120-abc.jpg"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Library, SaveImageFolders) {
  cv::Mat img(180, 180, CV_8UC3, cv::Scalar(10, 20, 30));
  sp::DATASET_CAPTURE() = false;
  EXPECT_FALSE(sp::save_image(img, "SENT_IMAGE_FISH_v3", Value::dict({{"name", "x"}, {"accuracy", "97.3"}}), 1, "a"));
  EXPECT_FALSE(stdfs::exists("rec_imgs"));
  sp::DATASET_CAPTURE() = true;
  EXPECT_FALSE(sp::save_image(img, "OTHER", Value::dict({{"name", "x"}, {"accuracy", "97.3"}}), 1, "a"));

  EXPECT_TRUE(
      sp::save_image(img, "SENT_IMAGE_FISH_v3", Value::dict({{"name", "shadow"}, {"accuracy", "97.3"}}), 120, "abc"));
  EXPECT_TRUE(stdfs::exists("rec_imgs/shadow/120-abc.jpg"));
  EXPECT_FALSE(stdfs::exists("rec_imgs/other"));

  EXPECT_TRUE(
      sp::save_image(img, "SENT_IMAGE_FISH_x", Value::dict({{"name", "shadow"}, {"accuracy", "40"}}), 121, "abc"));
  EXPECT_FALSE(stdfs::exists("rec_imgs/other"));

  EXPECT_TRUE(sp::save_image(img, "SENT_IMAGE_FISH_v3", Value::dict({{"name", "none"}, {"accuracy", 0}}), 5, "abc"));
  EXPECT_TRUE(stdfs::exists("rec_imgs/none/5-abc.jpg"));
  ASSERT_TRUE(stdfs::is_directory("rec_imgs/other"));
  auto it = stdfs::directory_iterator("rec_imgs/other");
  ASSERT_NE(it, stdfs::directory_iterator());
  std::string review = it->path().filename().string();
  EXPECT_NE(review.find('.'), review.size() - 4) << review;  // a fractional random name

  // A file in the way of the class folder: one error line, one printed line, false.
  zt::write_text("rec_imgs/blocked", "x");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(
      sp::save_image(img, "SENT_IMAGE_FISH_v3", Value::dict({{"name", "blocked"}, {"accuracy", "99"}}), 1, "a"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "исключение: ошибка записи в rec_imgs/blocked/1-a.jpg\n");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "save_image исключение: ошибка записи в rec_imgs/blocked/1-a.jpg");

  EXPECT_THROW(sp::save_image(img, "SENT_IMAGE_FISH_v3", Value::dict({{"name", "x"}, {"accuracy", "abc"}}), 1, "a"),
               std::invalid_argument);
}

TEST(CropFunctions, CentreAndOlderContourFinder) {
  auto c = sp::img_counturs_draw(cv::Mat(120, 80, CV_8UC3));
  EXPECT_EQ(c.found, 0);
  EXPECT_EQ(c.point_x, 40.0);
  EXPECT_EQ(c.point_y, 60.0);
  EXPECT_EQ(sp::img_counturs_draw(cv::Mat(10, 101, CV_8UC1)).point_x, 50.5);
  EXPECT_EQ(sp::img_frame_counturs(300, 200, 80, 120, 40.0, 60.0), std::make_pair(340.0, 260.0));

  cv::Mat black(100, 100, CV_8UC3, cv::Scalar::all(0));
  EXPECT_EQ(sp::img_counturs_draw_old(black).outcome, sp::OldContourResult::Outcome::NoContour);
  cv::Mat rect = black.clone();
  cv::rectangle(rect, cv::Rect(20, 30, 40, 20), cv::Scalar::all(255), -1);
  EXPECT_EQ(sp::img_counturs_draw_old(rect).outcome, sp::OldContourResult::Outcome::NoTopContour);
  cv::Mat disc = black.clone();
  cv::circle(disc, cv::Point(50, 40), 15, cv::Scalar::all(255), -1);
  auto found = sp::img_counturs_draw_old(disc);
  EXPECT_EQ(found.outcome, sp::OldContourResult::Outcome::Found);
  EXPECT_NEAR(found.cx, 50, 1);
  EXPECT_NEAR(found.cy, 40, 1);

  EXPECT_EQ(sp::img_frame_counturs_test(10, 20, 90, 90, 90, 90), std::make_pair(55, 65));
  EXPECT_EQ(sp::img_frame_counturs_test(10, 20, 120, 60, 90, 90), std::make_pair(250, 50));
  EXPECT_THROW(sp::img_frame_counturs_test(0, 0, 180, 90, 10, 10), std::domain_error);
}

TEST(CropFunctions, NormalizeLightAndLineOverlay) {
  cv::Mat grey(2, 3, CV_8UC1);
  uchar v = 50;
  for (int i = 0; i < 6; ++i) grey.data[i] = v, v = static_cast<uchar>(v + 10);
  grey.data[5] = 100;
  cv::Mat& same = sp::img_normalize_light(grey);
  EXPECT_EQ(&same, &grey);
  double lo, hi;
  cv::minMaxLoc(grey, &lo, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 255);
  cv::Mat flat(4, 4, CV_8UC3, cv::Scalar::all(9));
  sp::img_normalize_light(flat);
  EXPECT_EQ(cv::countNonZero(flat.reshape(1)), 0);

  cv::Mat uniform(200, 200, CV_8UC3, cv::Scalar::all(128));
  ::testing::internal::CaptureStdout();
  cv::Mat before = uniform.clone();
  sp::img_preprocessing(uniform);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(cv::norm(uniform, before), 0);

  cv::Mat edge(200, 200, CV_8UC3, cv::Scalar::all(0));
  cv::rectangle(edge, cv::Rect(0, 100, 200, 100), cv::Scalar::all(255), -1);
  ::testing::internal::CaptureStdout();
  sp::img_preprocessing(edge);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(printed.empty());
  EXPECT_GT(std::stoi(printed), 0);
  EXPECT_GT(cv::norm(edge.row(100), cv::Mat(1, 200, CV_8UC3, cv::Scalar::all(255))), 0);
}

TEST(PathMath, SmoothingZScoreSegmentLength) {
  using R = std::vector<std::optional<double>>;
  EXPECT_EQ(sp::get_smooth_coords({}), std::nullopt);
  EXPECT_EQ(sp::get_smooth_coords(R{10, 20, 30, 40}), 30.0);
  EXPECT_EQ(sp::get_smooth_coords(R{10}), 10.0);
  EXPECT_EQ(sp::get_smooth_coords(R{10, 20}), 15.0);
  EXPECT_EQ(sp::get_smooth_coords(R{10, std::nullopt, std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(sp::get_smooth_coords(R{10, std::nullopt, std::nullopt}), 10.0);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sp::get_smooth_coords_old({}), std::nullopt);
  EXPECT_EQ(sp::get_smooth_coords_old(R{10, 20}), 0.0);
  EXPECT_EQ(sp::get_smooth_coords_old(R{10, 20, 30, 40}), 30.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "current_records 0\ncurrent_records 2\ncurrent_records 4\n");

  const std::vector<double> sample = {2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_EQ(sp::calculate_z_score(sample, 9), 2.0);
  EXPECT_EQ(sp::calculate_z_score(sample, 1), -2.0);
  EXPECT_EQ(sp::calculate_z_score(sample, 5), 0.0);
  EXPECT_EQ(sp::calculate_z_score({}, 1), std::nullopt);
  EXPECT_EQ(sp::calculate_z_score({10, 10, 10}, 4), std::nullopt);
  EXPECT_EQ(sp::calculate_z_score(sample, std::nan("")), std::nullopt);
  // From Python a degenerate case is the integer 0, a score of nought the real 0.0.
  auto r = zt::run_python(R"(
import sidepair_functions as sf
sample = [2, 4, 4, 4, 5, 5, 7, 9]
print([repr(sf.calculate_z_score(v, n)) for v, n in [(sample, 9), (sample, 5), ([], 1), ([10, 10, 10], 4), (sample, float("nan"))]])
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "['2.0', '0.0', '0', '0', '0']\n");

  EXPECT_EQ(sp::calculate_segment_length({1, 2, 3, 4}, std::vector<double>(10, 1.0)), std::nullopt);
  EXPECT_EQ(sp::calculate_segment_length({0, 3, 3, 3, 3}, {0, 4, 4, 4, 4}), 5.0);
  EXPECT_EQ(sp::calculate_segment_length({9, 0, 3, 3, 3, 3}, {0, 4, 4, 4, 4}), 5.0);
}

TEST_F(Library, PointProcessingMeansOfTen) {
  sp::TrackStorage s("r");
  for (int i = 1; i <= 9; ++i) s.track_storage_add(Value::dict({{"x", i}, {"y", 100 + i}, {"kinematics_valid", true}}));
  auto empty = sp::img_point_processimg(Value::dict({{"x", 10}, {"y", 110}, {"kinematics_valid", true}}), s);
  EXPECT_TRUE(empty.first.empty());
  s.track_storage_add(Value::dict({{"x", 11}, {"y", 111}, {"kinematics_valid", true}}));
  auto [xs, ys] = sp::img_point_processimg(Value::dict({{"x", 12}, {"y", 112}, {"kinematics_valid", true}}), s);
  EXPECT_EQ(xs, (std::vector<std::string>{"5", "6", "7"}));
  EXPECT_EQ(ys, (std::vector<std::string>{"105", "106", "107"}));

  EXPECT_THROW(sp::img_point_processimg(Value::list(), s), std::invalid_argument);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Ошибка track_storage_add:track row is not a mapping");
}

TEST(Kalman, OneStepOfTheDocumentedExample) {
  sp::KalmanFilter k(1, 1, 123);
  EXPECT_EQ(k.x, (sp::KalmanFilter::Vec2{0, 0}));
  k.process_measurement({10, 20});
  EXPECT_NEAR(k.x[0], 20.0 / 3, 1e-12);
  EXPECT_NEAR(k.x[1], 40.0 / 3, 1e-12);
  EXPECT_NEAR(k.P[0][0], 2.0 / 3, 1e-12);
  EXPECT_EQ(k.P[0][1], 0.0);
  sp::KalmanFilter other(1, 1, -5);
  other.process_measurement({10, 20});
  EXPECT_EQ(other.x, k.x);
  sp::KalmanFilter q(0.5, 2, 0);
  for (int i = 0; i < 4; ++i) q.predict();
  EXPECT_EQ(q.P[0][0], 3.0);
  EXPECT_EQ(q.x, (sp::KalmanFilter::Vec2{0, 0}));
  sp::KalmanFilter singular(-1, 0, 0);
  EXPECT_THROW(singular.process_measurement({1, 1}), std::domain_error);
}

TEST(LoggerLines, SharedFormatWithTheLibraryName) {
  zt::TempDir dir;
  const std::string path = (dir / "run.log").string();
  setenv("ZORVELA_LOG_PATH", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  const int call_line = __LINE__ + 1;
  sp::logger().error("Ошибка afterpredict boom");
  std::string console = ::testing::internal::GetCapturedStderr();
  unsetenv("ZORVELA_LOG_PATH");
  std::string line = zt::read_text(path);
  EXPECT_EQ(line, console);
  // "2024-05-01 09:15:02,031 - [ERROR] - sidepair_functions - (file).function(line) - message", with the
  // file, function and line of the call itself.
  EXPECT_EQ(line.size() > 24 && line[19] == ',' && line[23] == ' ', true) << line;
  EXPECT_NE(line.find(" - [ERROR] - sidepair_functions - (functions_test.cpp).TestBody(" + std::to_string(call_line) +
                      ") - "),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(" - Ошибка afterpredict boom\n")) << line;
}
