#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "fixture.h"

namespace lt = zorvela::live_tracker;
using namespace lt::testing;

namespace {

// A foreground image with white boxes (left, top, width, height) on black,
// and a camera frame of the same size.
struct Scene {
  cv::Mat foreground, camera;
  Scene(int height, int width)
      : foreground(height, width, CV_8UC1, cv::Scalar(0)), camera(height, width, CV_8UC3, cv::Scalar::all(120)) {}
  void box(int x, int y, int w, int h) { cv::rectangle(foreground, cv::Rect(x, y, w, h), cv::Scalar(255), cv::FILLED); }
};

std::shared_ptr<ScriptedClassifier> zone_640x480() {
  auto model = fresh_state_with_classifier();
  auto& s = lt::state();
  s.top_x = s.top_y = 0;
  s.zone_width = 640;
  s.zone_height = 480;
  s.max_area = 30720.0;
  s.min_area = 30.72;
  return model;
}

lt::ContourResult search(const Scene& scene, double area_prev = 0) {
  return lt::check_counturs(scene.foreground, -1, -1, area_prev, 127, scene.camera);
}

}  // namespace

TEST(LiveContourSearch, NothingInTheWindowClassifiesNothing) {
  auto model = zone_640x480();
  Scene scene(480, 640);
  scene.box(10, 10, 3, 3);        // below min_area
  scene.box(100, 100, 300, 300);  // above max_area
  auto r = search(scene);
  EXPECT_EQ(model->calls, 0);
  EXPECT_FALSE(r.contour_fish_scoring_final);
  EXPECT_EQ(zorvela::pyrepr::repr(r.area_out), "0");
  EXPECT_EQ(r.w_out + r.h_out + r.x_out + r.y_out, 0);
  EXPECT_EQ(zorvela::pyrepr::repr(r.predict_socket_json), "{}");
}

TEST(LiveContourSearch, OnlyTheTwentyFiveLargestAreTried) {
  auto model = zone_640x480();
  Scene scene(480, 640);
  for (int i = 0; i < 30; ++i) scene.box(20 + (i % 6) * 100, 20 + (i / 6) * 90, 20 + i, 20 + i);
  search(scene);
  EXPECT_EQ(model->calls, 25);

  // When the 25 largest all fail the shape test, the smaller ones are never tried.
  model = zone_640x480();
  Scene thin(480, 640);
  for (int i = 0; i < 25; ++i) thin.box(5 + (i % 5) * 125, 10 + (i / 5) * 90, 110 - i, 12);  // ratio above 5
  for (int i = 0; i < 5; ++i) thin.box(40 + i * 120, 455, 12, 12);
  auto r = search(thin);
  EXPECT_EQ(model->calls, 0);
  EXPECT_FALSE(r.contour_fish_scoring_final);
}

TEST(LiveContourSearch, EqualAreasAndTheSideRatioLimit) {
  auto model = zone_640x480();
  Scene twins(480, 640);
  twins.box(100, 100, 40, 40);
  twins.box(300, 300, 40, 40);
  search(twins);
  EXPECT_EQ(model->calls, 1);  // one of the two equal areas is left

  struct {
    int w, h;
    int calls;
  } ratios[] = {{50, 10, 1}, {51, 10, 0}, {10, 50, 1}, {10, 51, 0}};
  for (const auto& c : ratios) {
    model = zone_640x480();
    Scene scene(480, 640);
    scene.box(200, 200, c.w, c.h);
    search(scene);
    EXPECT_EQ(model->calls, c.calls) << c.w << "x" << c.h;
  }
}

TEST(LiveContourSearch, AreaChangeLimit) {
  auto model = zone_640x480();
  Scene scene(480, 640);
  scene.box(200, 200, 30, 30);
  model->answers.push_back(scores_for(kFishUpLeft, 90));
  const double area = search(scene).area_out.as_double();
  struct {
    double area_prev;
    int calls;
  } cases[] = {{area * 19.96, 0}, {area * 19.9, 1}, {area / 19.96, 0}, {area / 19.9, 1}, {0, 1}};
  for (const auto& c : cases) {
    model = zone_640x480();
    search(scene, c.area_prev);
    EXPECT_EQ(model->calls, c.calls) << c.area_prev;
  }
}

TEST(LiveContourSearch, TheCropMayEndOnTheFramesBottomEdgeButNotBeyond) {
  // A zone taller than the frame lets the grown crop run past the bottom.
  for (int overshoot : {0, 1}) {
    auto model = zone_640x480();
    Scene scene(200, 640);
    // Grown crop: top moves up 20, height grows 40, so its bottom is y + h + 20.
    scene.box(300, 200 - 20 - 40 + overshoot, 80, 40);
    auto r = search(scene);
    EXPECT_EQ(model->calls, overshoot == 0 ? 1 : 0) << overshoot;
    if (overshoot == 0) {
      ASSERT_EQ(model->sizes.size(), 1u);
    }
  }
}

TEST(LiveContourSearch, TheHighestRoundedAccuracyWinsAndTiesKeepTheLarger) {
  auto model = zone_640x480();
  Scene scene(480, 640);
  scene.box(100, 100, 70, 60);  // larger: classified first
  scene.box(400, 300, 60, 50);
  model->answers = {scores_for(kFishUpLeft, 87.4), scores_for(kFishUpLeft, 86.6)};
  auto r = search(scene);
  EXPECT_EQ(model->calls, 2);
  ASSERT_TRUE(r.contour_fish_scoring_final);
  EXPECT_EQ(r.x_out, 100);
  EXPECT_EQ(r.y_out, 100);
  EXPECT_EQ(r.w_out, 70);
  EXPECT_EQ(r.h_out, 60);
  EXPECT_GT(r.area_out.as_double(), 3000);

  // A strictly higher rounded accuracy on the smaller one wins.
  model = zone_640x480();
  model->answers = {scores_for(kFishUpLeft, 40.2), scores_for(kFishUpLeft, 41.3)};
  r = search(scene);
  EXPECT_EQ(r.x_out, 400);
  EXPECT_EQ(r.w_out, 60);
}

TEST(LiveContourSearch, ASecondOpinionSwitchesTheClassNamesAndBack) {
  auto model = zone_640x480();
  auto second = std::make_shared<ScriptedClassifier>();
  auto& s = lt::state();
  s.kerasmodel2 = "zorvela_fish_LR_37000.keras";  // nine names: index 1 is "fiish_light_front"
  s.model2 = lt::ClassifierHandle{second, "scripted", std::nullopt, ""};
  Scene scene(480, 640);
  scene.box(100, 100, 70, 60);
  model->answers = {scores_for(kShadow, 90)};
  std::vector<float> nine(9, 0.0f);
  nine[1] = 5.0f;
  second->answers = {nine};
  auto r = search(scene);
  EXPECT_EQ(model->calls, 1);
  EXPECT_EQ(second->calls, 1);
  ASSERT_TRUE(r.contour_fish_scoring_final);
  EXPECT_EQ(zorvela::pyrepr::str(*r.predict_socket_json.find("name")), "fiish_light_front");
  EXPECT_EQ(zorvela::sidepair::class_names().size(), 11u);  // back to the primary's list

  // Without a second model name there is no second classification.
  s.kerasmodel2.clear();
  model->answers = {scores_for(kShadow, 90)};
  r = search(scene);
  EXPECT_EQ(second->calls, 1);
  EXPECT_FALSE(r.contour_fish_scoring_final);
}

namespace {

// The search as it reads the whole picture: the arena's mask drawn on black,
// blurred, thresholded, every contour with its nesting.
std::vector<std::vector<cv::Point>> whole_picture_contours(const cv::Mat& frame, double thresh) {
  cv::Mat mask = cv::Mat::zeros(frame.rows, frame.cols, CV_8UC1);
  lt::draw_tracking_arena_mask(mask);
  cv::Mat masked, blurred, binary;
  cv::bitwise_and(frame, frame, masked, mask);
  cv::GaussianBlur(masked, blurred, cv::Size(5, 5), 0);
  cv::threshold(blurred, binary, thresh, 255, cv::THRESH_BINARY);
  std::vector<std::vector<cv::Point>> contours;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  return contours;
}

}  // namespace

TEST(LiveContourSearch, TheArenaWindowFindsWhatTheWholePictureDoes) {
  // Blobs of the background model's values (and others) crossing the arena's
  // edges, nested ones, and single pixels, on a picture bright outside the arena.
  cv::Mat picture(240, 320, CV_8UC1, cv::Scalar(0));
  cv::RNG rng(7);
  for (int i = 0; i < 60; ++i) {
    const int v = i % 3 == 0 ? 255 : i % 3 == 1 ? 127 : rng.uniform(0, 256);
    cv::ellipse(picture, {rng.uniform(0, 320), rng.uniform(0, 240)}, {rng.uniform(1, 30), rng.uniform(1, 20)},
                rng.uniform(0, 180), 0, 360, cv::Scalar(v), cv::FILLED);
  }
  cv::rectangle(picture, cv::Rect(100, 60, 80, 60), cv::Scalar(255), 3);
  cv::circle(picture, {140, 90}, 12, cv::Scalar(255), cv::FILLED);
  for (int i = 0; i < 40; ++i) picture.at<uchar>(rng.uniform(0, 240), rng.uniform(0, 320)) = 255;
  // Mostly black pictures, as a foreground mask is: only the lit part is
  // blurred and cut, so blobs at the frame's and the arenas' edges and
  // corners, lone pixels and a black picture.
  cv::Mat sparse(240, 320, CV_8UC1, cv::Scalar(0));
  cv::circle(sparse, {1, 1}, 3, cv::Scalar(255), cv::FILLED);
  cv::circle(sparse, {318, 238}, 4, cv::Scalar(127), cv::FILLED);
  cv::rectangle(sparse, cv::Rect(48, 38, 8, 6), cv::Scalar(255), 2);
  cv::circle(sparse, {52, 41}, 1, cv::Scalar(255), cv::FILLED);
  cv::ellipse(sparse, {199, 159}, {6, 3}, 30, 0, 360, cv::Scalar(200), cv::FILLED);
  sparse.at<uchar>(120, 90) = 255;
  sparse.at<uchar>(0, 200) = 255;
  cv::Mat one_pixel(240, 320, CV_8UC1, cv::Scalar(0));
  one_pixel.at<uchar>(60, 141) = 255;
  const std::pair<const char*, cv::Mat> pictures[] = {{"dense", picture},
                                                      {"sparse", sparse},
                                                      {"one pixel", one_pixel},
                                                      {"black", cv::Mat(240, 320, CV_8UC1, cv::Scalar(0))}};
  struct {
    const char* arena;
    int x, y, w, h;
    const char* circle;  // percent of the width, height and smaller side
  } cases[] = {
      {"inside", 50, 40, 150, 120, nullptr},
      {"the whole frame", 0, 0, 320, 240, nullptr},
      {"on the left and top edges", 0, 0, 90, 70, nullptr},
      {"past the right and bottom edges", 250, 180, 200, 200, nullptr},
      {"one pixel column", 140, 0, 0, 240, nullptr},
      {"outside the frame", 400, 300, 50, 50, nullptr},
      {"a circle", 0, 0, 0, 0, R"({"x": 45, "y": 40, "radius": 30})"},
      {"a circle past the edge", 0, 0, 0, 0, R"({"x": 95, "y": 10, "radius": 40})"},
  };
  for (const auto& c : cases) {
    zone_640x480();
    auto& s = lt::state();
    s.top_x = c.x;
    s.top_y = c.y;
    s.zone_width = c.w;
    s.zone_height = c.h;
    if (c.circle) {
      s.tracking_arena_shape = "circle";
      s.tracking_arena_circle_percent = lt::parse_tracking_arena_circle(zorvela::json::Value(c.circle));
    }
    for (const auto& [name, p] : pictures) {
      for (double thresh : {250.0, 200.0, 126.0, 0.0, -1.0}) {
        std::vector<std::vector<cv::Point>> found;
        lt::arena_contours(p, thresh, found);
        EXPECT_EQ(found, whole_picture_contours(p, thresh)) << name << " picture, " << c.arena << " at " << thresh;
      }
    }
    // A colour picture too (the search is handed the frame when no model runs).
    cv::Mat colour;
    cv::cvtColor(picture, colour, cv::COLOR_GRAY2BGR);
    std::vector<std::vector<cv::Point>> found;
    EXPECT_THROW(whole_picture_contours(colour, 127), cv::Exception);
    EXPECT_THROW(lt::arena_contours(colour, 127, found), cv::Exception) << c.arena;
  }
}

TEST(LiveContourSearch, TheArenaMaskFollowsTheArenaAndTheFrameSize) {
  zone_640x480();
  auto& s = lt::state();
  const auto drawn = [](int rows, int cols) {
    cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
    lt::draw_tracking_arena_mask(mask);
    return mask;
  };
  const auto same = [&](int rows, int cols) {
    const cv::Mat kept = lt::tracking_arena_mask(rows, cols);
    return kept.size() == cv::Size(cols, rows) && cv::norm(kept, drawn(rows, cols), cv::NORM_INF) == 0;
  };
  s.top_x = 10;
  s.top_y = 20;
  s.zone_width = 30;
  s.zone_height = 40;
  EXPECT_TRUE(same(100, 120));
  EXPECT_EQ(lt::tracking_arena_bounds(100, 120), (lt::ArenaBounds{10, 20, 31, 41}));  // both corners drawn
  const cv::Mat before = lt::tracking_arena_mask(100, 120);
  s.top_x = 11;
  EXPECT_TRUE(same(100, 120));
  EXPECT_EQ(cv::countNonZero(before != drawn(100, 120)), 2 * 41) << "a mask handed out before stays as it was";
  s.zone_height = 500;
  EXPECT_TRUE(same(100, 120));
  EXPECT_EQ(lt::tracking_arena_bounds(100, 120), (lt::ArenaBounds{11, 20, 31, 80}));
  EXPECT_TRUE(same(50, 60));
  s.tracking_arena_shape = "circle";
  s.tracking_arena_circle_percent = lt::CirclePercent{50, 50, 20};
  EXPECT_TRUE(same(50, 60));
  EXPECT_TRUE(same(100, 120));  // the circle scales with the frame
  s.tracking_arena_circle_percent = lt::CirclePercent{50, 50, 30};
  EXPECT_TRUE(same(100, 120));
  s.top_x = 400;
  s.tracking_arena_shape = "rect";
  EXPECT_TRUE(same(100, 120));
  EXPECT_EQ(lt::tracking_arena_bounds(100, 120), (lt::ArenaBounds{0, 0, 0, 0}));
}

// A pass's contours found on their own and handed in later: the same
// candidates go to the classifier in the same order and the same one is kept
// as when the search cuts the picture itself.
TEST(LiveContourSearch, ContoursFoundAheadGiveTheSearchsOwnResult) {
  Scene scene(480, 640);
  scene.box(60, 60, 30, 14);
  scene.box(200, 150, 44, 20);
  scene.box(400, 300, 25, 25);
  scene.box(630, 470, 20, 20);  // cut by the zone's edge
  auto answers = [] {
    return std::deque<std::vector<float>>{scores_for(kShadow, 90), scores_for(kFishUpLeft, 70),
                                          scores_for(kFishUpLeft, 95)};
  };
  auto model = zone_640x480();
  model->answers = answers();
  const auto own = search(scene, 500);
  const auto own_sizes = model->sizes;

  model = zone_640x480();
  model->answers = answers();
  std::vector<std::vector<cv::Point>> contours;
  lt::arena_contours(scene.foreground, 127, contours);
  const auto ahead = lt::check_found_contours(contours, 500, scene.camera);
  EXPECT_EQ(model->sizes, own_sizes);
  EXPECT_TRUE(own.contour_fish_scoring_final);
  EXPECT_EQ(ahead.contour_fish_scoring_final, own.contour_fish_scoring_final);
  EXPECT_EQ(zorvela::pyrepr::repr(ahead.area_out), zorvela::pyrepr::repr(own.area_out));
  EXPECT_EQ(std::vector<std::int64_t>({ahead.x_out, ahead.y_out, ahead.w_out, ahead.h_out}),
            std::vector<std::int64_t>({own.x_out, own.y_out, own.w_out, own.h_out}));
  EXPECT_EQ(zorvela::pyrepr::repr(ahead.predict_socket_json), zorvela::pyrepr::repr(own.predict_socket_json));
}
