#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "sidepair_functions/classify.h"
#include "sidepair_functions/flags.h"
#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/contour_search.h"
#include "sidepair_tracker/fragment.h"
#include "testing/support.h"

#include "../src/tracker_common.h"

namespace st = zorvela::sidepair_tracker;
namespace sp = zorvela::sidepair;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::pyrepr::Value;

namespace {

constexpr const char* kModel1 = "zorvela_fish_LR_31000.keras";  // 8 classes, "fiish_light_front" first
constexpr const char* kModel2 = "zorvela_fish_LR_37000.keras";  // 9 classes, "background" first

// Scores for a wanted top probability (percent) at output `index` of `n`.
std::vector<float> scores_for(double percent, std::size_t index, std::size_t n) {
  std::vector<float> s(n, 0.0f);
  double p = percent / 100.0;
  s[index] = static_cast<float>(std::log(p * (n - 1) / (1 - p)));
  return s;
}

// Scripted classifier: answers in call order and remembers what it saw.
class StubClassifier : public sp::PoseModel {
 public:
  std::deque<std::vector<float>> answers;
  std::vector<cv::Size> seen;
  std::vector<std::string> first_class_seen;
  std::vector<float> predict(const cv::Mat& image) override {
    seen.push_back(image.size());
    first_class_seen.push_back(sp::class_names().front());
    if (answers.empty()) return scores_for(5, 7, 8);  // "shadow", far below the minimum
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

std::vector<float> fish(double percent) { return scores_for(percent, 2, 8); }    // "fish_light_2right"
std::vector<float> shadow(double percent) { return scores_for(percent, 7, 8); }  // "shadow"

// A 640 x 480 run whose arena comes from "10:10:80:80": 64, 48, 512, 384.
class ContourSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = stdfs::current_path();
    stdfs::current_path(dir_.path());
    testing::internal::CaptureStdout();
    st::setup_tracking_arena(state, "10:10:80:80", nullptr, nullptr);
    st::complete_tracking_arena(state, 640, 480);
    state.img_w = 640;
    state.img_h = 480;
    state.ident_session = "r1";
    state.trackStorages["r1"] = std::make_unique<sp::TrackStorage>("r1");
    testing::internal::GetCapturedStdout();
    state.frame_number = 120;
    state.kerasmodel1 = kModel1;
    sp::set_class_names(kModel1);
    state.model1 = &model1;
    state.model2 = &model2;
    // The tracker logs through the library's logger once it has taken the library's names.
    sp::logger().set_sink([this](std::string_view, std::string_view, std::string_view m) { errors.emplace_back(m); });
  }
  void TearDown() override {
    sp::logger().set_sink({});
    sp::class_names() = {"nothing"};
    stdfs::current_path(old_);
  }

  // Black frame with white rectangles; at threshold 110 each rectangle of
  // W x H pixels survives the blur exactly: contour area (W-1)(H-1), box W x H.
  static cv::Mat frame_with(const std::vector<cv::Rect>& blobs) {
    cv::Mat f = cv::Mat::zeros(480, 640, CV_8UC3);
    for (const auto& b : blobs) cv::rectangle(f, b, cv::Scalar::all(255), -1);
    return f;
  }
  st::ContourSearchResult search(const cv::Mat& frame, double px = -1, double py = -1, double area_prev = 0) {
    return st::check_counturs(state, frame, px, py, area_prev, 110);
  }
  std::string log_text() const { return zt::read_text("log/counturs/120_r1.log"); }

  zt::TempDir dir_;
  stdfs::path old_;
  st::RunState state;
  StubClassifier model1, model2;
  std::vector<std::string> errors;
};

}  // namespace

TEST_F(ContourSearch, EmptyArenaGivesNothingAndATwoLineLog) {
  // A bright blob outside the arena is masked away.
  auto r = search(frame_with({cv::Rect(5, 5, 30, 30)}));
  EXPECT_FALSE(r.contour_fish_scoring_final);
  EXPECT_EQ(zorvela::pyrepr::repr(r.area_out), "0");
  EXPECT_EQ((std::array<int, 4>{r.x_out, r.y_out, r.w_out, r.h_out}), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(zorvela::pyrepr::repr(r.predict_socket_json), "{}");
  EXPECT_TRUE(state.collectMaxCounturs.empty());
  EXPECT_TRUE(model1.seen.empty());
  EXPECT_EQ(log_text().rfind("step: 120\n\ncontours: 0\n", 0), 0u);
  EXPECT_FALSE(stdfs::exists("rec_imgs"));  // with every setting off the log is the only file
}

TEST_F(ContourSearch, PicksTheScoreLeaderWithoutAPreviousPosition) {
  model1.answers = {fish(80), fish(90)};
  auto r = search(frame_with({cv::Rect(100, 100, 41, 31), cv::Rect(300, 200, 31, 21)}));
  ASSERT_EQ(model1.seen.size(), 2u);
  EXPECT_TRUE(r.contour_fish_scoring_final);
  EXPECT_EQ((std::array<int, 4>{r.x_out, r.y_out, r.w_out, r.h_out}), (std::array<int, 4>{300, 200, 31, 21}));
  EXPECT_EQ(zorvela::pyrepr::repr(r.area_out), "0");
  EXPECT_EQ(r.predict_socket_json.find("name")->as_str(), "fish_light_2right");
  ASSERT_EQ(state.collectMaxCounturs.size(), 2u);
  EXPECT_EQ(state.collectMaxCounturs[0].area, 1200.0);  // larger first
  EXPECT_EQ(state.collectMaxCounturs[0].accuracy, 80.0);
  EXPECT_EQ(zorvela::pyrepr::repr(state.collectMaxCounturs[0].sortkey), "0");
  // The fragment is the box grown by the margins: 40 wider and higher.
  EXPECT_EQ(model1.seen[0], cv::Size(180, 180));
  std::string log = log_text();
  EXPECT_NE(log.find("1. Анализ контура: area 1200.0 \n"), std::string::npos);
  EXPECT_NE(log.find("1200.0:  accuracy_current: 80.0 name: fish_light_2right\n"), std::string::npos);
  EXPECT_NE(log.find("600.0:  accuracy_current > accuracy_prev 80.0\n"), std::string::npos);
  EXPECT_NE(log.find(" конец цикла (2)шт accuracy 90.0 name fish_light_2right \n"), std::string::npos);
}

TEST_F(ContourSearch, NearestToThePreviousPositionWinsOverTheScore) {
  model1.answers = {fish(95), fish(60)};
  // Previous position near the smaller blob (centre 315.5, 210.5).
  auto r = search(frame_with({cv::Rect(100, 100, 41, 31), cv::Rect(300, 200, 31, 21)}), 320, 212, 700);
  EXPECT_TRUE(r.contour_fish_scoring_final);
  EXPECT_EQ((std::array<int, 4>{r.x_out, r.y_out, r.w_out, r.h_out}), (std::array<int, 4>{300, 200, 31, 21}));
  EXPECT_EQ(zorvela::pyrepr::repr(r.area_out), "600.0");
  ASSERT_EQ(state.collectMaxCounturs.size(), 2u);
  EXPECT_EQ(r.predict_socket_json, state.collectMaxCounturs[1].json);
  EXPECT_EQ(zorvela::pyrepr::repr(state.collectMaxCounturs[1].lenght), "5.0");
  EXPECT_NE(log_text().find(": совпало, делаем выбранный контур активным: 600.0\n"), std::string::npos);

  // A candidate exactly on the previous position (distance 0): no nearest choice, the leader stands.
  model1.answers = {fish(95), fish(60)};
  auto same = search(frame_with({cv::Rect(100, 100, 41, 31), cv::Rect(300, 200, 31, 21)}), 315.5, 210.5, 700);
  EXPECT_EQ((std::array<int, 4>{same.x_out, same.y_out}), (std::array<int, 4>{100, 100}));
  EXPECT_EQ(zorvela::pyrepr::repr(same.area_out), "0");
}

TEST_F(ContourSearch, AreaWindowAndEqualAreas) {
  // Three blobs; then the limits are set to the smallest and the largest area exactly.
  const cv::Mat f = frame_with({cv::Rect(100, 100, 21, 21), cv::Rect(200, 100, 31, 31), cv::Rect(300, 100, 41, 41)});
  search(f);
  EXPECT_EQ(model1.seen.size(), 3u);
  model1.seen.clear();
  state.min_area = 400;   // 21 x 21 blob
  state.max_area = 1600;  // 41 x 41 blob
  search(f);
  EXPECT_EQ(model1.seen.size(), 1u);  // only the 31 x 31 blob is strictly inside

  // Equal areas collapse into one proposal holding the later contour.
  model1.seen.clear();
  state.min_area = 19.66;
  state.max_area = 19660.8;
  model1.answers = {fish(90)};
  auto r = search(frame_with({cv::Rect(100, 100, 31, 31), cv::Rect(400, 300, 31, 31)}));
  EXPECT_EQ(model1.seen.size(), 1u);
  EXPECT_TRUE(r.contour_fish_scoring_final);
  // The contour finder lists the lower blob first, so the kept one is the upper.
  EXPECT_EQ((std::array<int, 2>{r.x_out, r.y_out}), (std::array<int, 2>{100, 100}));
}

TEST_F(ContourSearch, AtMostTwentyFiveProposalsLargestFirst) {
  std::vector<cv::Rect> blobs;
  for (int i = 0; i < 30; ++i) blobs.emplace_back(80 + (i % 10) * 48, 80 + (i / 10) * 100, 10 + i, 12 + i % 3);
  // Keep every blob's sides within a ratio of 5 and inside the arena.
  for (auto& b : blobs) b.height = std::max(b.height, b.width / 4);
  search(frame_with(blobs));
  EXPECT_EQ(model1.seen.size(), 25u);
  std::string log = log_text();
  EXPECT_NE(log.find("Contour proposals limited to 25 largest candidates\n"), std::string::npos);
  EXPECT_NE(log.find("25. Анализ контура"), std::string::npos);
  EXPECT_EQ(log.find("26. Анализ контура"), std::string::npos);
  EXPECT_NE(log.find("1. Анализ контура: area 494.0 \n"), std::string::npos);
}

TEST_F(ContourSearch, ShapeAndAreaChangeTests) {
  // w = 5h passes, w = 6h is rejected.
  search(frame_with({cv::Rect(100, 100, 100, 20), cv::Rect(100, 300, 120, 20)}));
  EXPECT_EQ(model1.seen.size(), 1u);
  EXPECT_NE(log_text().find("Плохой контур (w / h) > 5: area 2261.0 h = 20;  w = 120 \n"), std::string::npos);

  // area_prev 100: 1992 passes (19.97), 1995 is rejected (20.0001).
  model1.seen.clear();
  search(frame_with({cv::Rect(100, 100, 25, 84), cv::Rect(300, 100, 36, 58)}), -1, -1, 100);
  EXPECT_EQ(model1.seen.size(), 1u);
  EXPECT_NE(log_text().find("отказ: 20.000125313283206\n"), std::string::npos);

  model1.seen.clear();
  search(frame_with({cv::Rect(100, 100, 25, 84), cv::Rect(300, 100, 36, 58)}), -1, -1, 0);
  EXPECT_EQ(model1.seen.size(), 2u);
}

TEST_F(ContourSearch, ClassifierSwitchesAndEarlyStop) {
  state.enable_sendfragment_counturs = false;
  auto none = search(frame_with({cv::Rect(100, 100, 31, 31)}));
  EXPECT_TRUE(model1.seen.empty());
  EXPECT_FALSE(none.contour_fish_scoring_final);
  state.enable_sendfragment_counturs = true;

  // First classifier rejects; no second model configured: no second attempt.
  search(frame_with({cv::Rect(100, 100, 31, 31)}));
  EXPECT_EQ(model1.seen.size(), 1u);
  EXPECT_TRUE(model2.seen.empty());

  // With a second model, it is asked under its own class names, then the first list is back.
  state.kerasmodel2 = kModel2;
  model2.answers = {scores_for(90, 3, 9)};  // "fish_light_2right" in the 9-class list
  auto r = search(frame_with({cv::Rect(100, 100, 31, 31)}));
  ASSERT_EQ(model2.seen.size(), 1u);
  EXPECT_EQ(model2.first_class_seen[0], "background");
  EXPECT_EQ(sp::class_names().front(), "fiish_light_front");
  EXPECT_TRUE(r.contour_fish_scoring_final);
  state.kerasmodel2.clear();

  // Three proposals and a first score above 99.8: the loop stops after it.
  model1.seen.clear();
  model1.answers = {fish(99.9), fish(90), fish(90)};
  const std::vector<cv::Rect> three = {cv::Rect(100, 100, 41, 41), cv::Rect(200, 100, 31, 31),
                                       cv::Rect(300, 100, 21, 21)};
  search(frame_with(three));
  EXPECT_EQ(model1.seen.size(), 1u);
  EXPECT_NE(log_text().find(" accuracy > 99 ВЫХОД \n"), std::string::npos);
  // Four proposals: no early stop.
  model1.seen.clear();
  model1.answers = {fish(99.9)};
  auto four = three;
  four.emplace_back(400, 100, 25, 25);
  search(frame_with(four));
  EXPECT_EQ(model1.seen.size(), 4u);

  // Equal rounded scores: the first examined (larger) stays the leader.
  model1.answers = {fish(85.2), fish(84.9)};
  auto eq = search(frame_with({cv::Rect(100, 100, 41, 41), cv::Rect(300, 100, 31, 31)}));
  EXPECT_EQ(eq.x_out, 100);
}

TEST_F(ContourSearch, FragmentImagesCarryTheVerdict) {
  state.save_step_counturs_fragments_all = true;
  stdfs::create_directories(state.save_step_counturs_path_try);
  model1.answers = {fish(87), shadow(97)};
  search(frame_with({cv::Rect(100, 100, 41, 41), cv::Rect(300, 100, 31, 31)}));
  EXPECT_TRUE(stdfs::exists("rec_imgs/counturs_try/120_1_sTrue_r1-87.0-fish_light_2right.jpg"));
  EXPECT_TRUE(stdfs::exists("rec_imgs/counturs_try/120_2_sFalse_r1-97.0-shadow.jpg"));
  EXPECT_NE(log_text().find("1600.0:  прошли анализ, сохранили фрагмент 120_1_sTrue_r1-87.0-fish_light_2right \n"),
            std::string::npos);
}

TEST_F(ContourSearch, LogFileIsReplacedPerCallAndSessionIsChecked) {
  search(frame_with({cv::Rect(100, 100, 31, 31)}));
  search(frame_with({}));
  EXPECT_EQ(log_text(),
            "step: 120\n\ncontours: 0\n:  try except NAME noname2 \n конец цикла (0)шт accuracy 0 name noname2 \n");
  state.ident_session = "../escape";
  state.trackStorages["../escape"] = std::make_unique<sp::TrackStorage>("x");
  EXPECT_THROW(search(frame_with({})), std::invalid_argument);
}

TEST_F(ContourSearch, FragmentClassificationRules) {
  cv::Mat fragment(60, 80, CV_8UC3, cv::Scalar::all(200));
  sp::DATASET_CAPTURE() = false;
  model1.answers = {fish(99)};
  auto [ok, record] = st::analize_predict(state, model1, fragment, 10, 20, 80, 60, "counturs");
  EXPECT_TRUE(ok);
  EXPECT_EQ(zorvela::pyrepr::repr(*record.find("x_frame")), "50.0");
  EXPECT_EQ(state.tracker_profiler.stage_calls().at("pose_classifier"), 1);

  model1.answers = {shadow(99)};
  EXPECT_FALSE(st::analize_predict(state, model1, fragment, 10, 20, 80, 60, "memory").first);

  // Exactly the minimum is not enough.
  state.min_accuracy = 30;
  class Fixed : public sp::PoseModel {
   public:
    std::vector<float> predict(const cv::Mat&) override { return {0.0f, 0.0f}; }  // 50 percent
  } half;
  sp::class_names() = {"fish_light_a", "x"};
  state.min_accuracy = 50;
  EXPECT_FALSE(st::analize_predict(state, half, fragment, 0, 0, 80, 60, "counturs").first);
  state.min_accuracy = 49;
  EXPECT_TRUE(st::analize_predict(state, half, fragment, 0, 0, 80, 60, "counturs").first);

  // No storage under the session: the error reaches the caller.
  state.ident_session = "other";
  EXPECT_THROW(st::analize_predict(state, half, fragment, 0, 0, 80, 60, "counturs"), std::out_of_range);
  EXPECT_EQ(state.tracker_profiler.stage_calls().at("pose_classifier"), 4);
}

TEST_F(ContourSearch, DebugImageWindowAndUnreadableScores) {
  state.save_step_counturs = true;
  state.enable_gui_window = true;
  std::vector<std::string> windows;
  state.show_window = [&](const std::string& name, const cv::Mat& image) {
    windows.push_back(name);
    EXPECT_EQ(image.size(), cv::Size(640, 480));
  };
  stdfs::create_directories(state.save_step_counturs_path);
  model1.answers = {fish(90)};
  search(frame_with({cv::Rect(100, 100, 31, 31)}), 50, 50, 0);
  EXPECT_EQ(windows, std::vector<std::string>{"Conturs"});
  EXPECT_TRUE(stdfs::exists("rec_imgs/counturs/120_r1.jpg"));

  // A classifier that fails leaves a record without a score: the fragment is
  // still saved, named with "not accuracy", and the search goes on.
  class Broken : public sp::PoseModel {
   public:
    std::vector<float> predict(const cv::Mat&) override { throw std::runtime_error("no scores"); }
  } broken;
  state.model1 = &broken;
  state.save_step_counturs_fragments_all = true;
  stdfs::create_directories(state.save_step_counturs_path_try);
  auto r = search(frame_with({cv::Rect(100, 100, 31, 31)}));
  EXPECT_FALSE(r.contour_fish_scoring_final);
  std::string log = log_text();
  EXPECT_NE(log.find("900.0:  прошли анализ, ACC ошибка фрагмента  \n"), std::string::npos) << log;
  EXPECT_TRUE(stdfs::exists("rec_imgs/counturs_try/120_1_sFalse_r1-not accuracy-.jpg"));
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Ошибка mypredict в SENT_IMAGE_FISH_v3 no scores");
}

TEST_F(ContourSearch, TraceLinesWhenTracingIsOn) {
  sp::TRACKER_TRACE() = true;
  model1.answers = {fish(90)};
  testing::internal::CaptureStdout();
  search(frame_with({cv::Rect(100, 100, 31, 31)}), 110, 110, 900);
  std::string out = testing::internal::GetCapturedStdout();
  sp::TRACKER_TRACE() = false;
  EXPECT_NE(out.find("900.0 ВЕКТОР: 1 max:384\n900.0 ВЕКТОР ПРИНЯТ\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Контуры: 1\n"), std::string::npos);
  EXPECT_NE(out.find("Отличие 900.0 с предыдущим 900.0: 2.0\n"), std::string::npos);
  EXPECT_NE(out.find("analize_predict imgdata {'num': 120, 'x': 80, 'y': 80, 'w': 71, 'h': 71, 'save': '0', "
                     "'detector': 'counturs'}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          "sorted_accuracy_list: \n> sortarea 0 == 900.0\n[(0, 8.0)]\nсовпало, делаем выбранный контур активным\n"),
      std::string::npos)
      << out;
}

namespace {

// The contour attempts 2 and 3 stretch the same frame with contrast 150 and
// 200; each must see the frame stretched once, whatever ran before.
TEST(BrightnessContrast, LeavesItsInputFrameAsItWas) {
  cv::Mat frame(1, 1, CV_8UC3, cv::Scalar(140, 140, 140));
  struct Case {
    int brightness, contrast, expected;
  } cases[] = {{255, 150, 146}, {255, 200, 173}, {300, 127, 160}, {255, 127, 140}};
  for (const auto& c : cases) {
    cv::Mat out = zorvela::sidepair_tracker::detail::brightness_contrast(frame, c.brightness, c.contrast);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0)[0], c.expected) << c.brightness << "/" << c.contrast;
    EXPECT_EQ(frame.at<cv::Vec3b>(0, 0), cv::Vec3b(140, 140, 140)) << c.brightness << "/" << c.contrast;
  }
}

}  // namespace
