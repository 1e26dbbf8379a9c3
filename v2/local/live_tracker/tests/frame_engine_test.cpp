#include <gtest/gtest.h>
#include <algorithm>

#include <deque>
#include <fstream>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "detection_core/detector.h"
#include "fixture.h"
#include "testing/support.h"
#include "testing/thread_starts.h"
#include "track_measure/track_measure.h"

namespace lt = zorvela::live_tracker;
namespace dc = zorvela::detection_core;
namespace zt = zorvela::testing;
namespace pr = zorvela::pyrepr;
using namespace lt::testing;

namespace {

// Boxes (centre x, centre y, width, height, confidence) per call, in arena-crop pixels.
class ScriptedDetector final : public dc::Detector {
 public:
  std::vector<dc::Result> predict(const std::vector<cv::Mat>& frames, double conf) override {
    seen.push_back(frames.at(0).size());
    thresholds.push_back(conf);
    dc::Result r;
    if (!script.empty()) {
      for (const auto& b : script.front()) {
        r.boxes.xywh.push_back({b[0], b[1], b[2], b[3]});
        if (b[4] >= 0) r.boxes.conf.push_back(b[4]);
      }
      script.pop_front();
    }
    if (views.empty()) {
      profile_.erase("detector_views");
    } else {
      profile_["detector_views"] = views.front();
      views.pop_front();
    }
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("detector lost");
    }
    return {r};
  }
  const zorvela::json::Value& last_profile() const override { return profile_; }
  const std::string& provider() const override { return provider_; }
  std::optional<int> cpu_intra_op_threads() const override { return 1; }
  std::int64_t proposal_limit() const override { return 4; }
  std::deque<std::vector<std::array<float, 5>>> script;
  std::vector<cv::Size> seen;
  std::vector<double> thresholds;
  bool fail_next = false;
  std::deque<std::int64_t> views;  // the network views each call reports it ran, when given

 private:
  zorvela::json::Value profile_ = zorvela::json::Value::object();
  std::string provider_ = "CPUExecutionProvider";
};

struct Engine {
  zt::TempDir dir;
  lt::testing::ScopedCwd cwd{dir.path()};
  std::shared_ptr<ScriptedClassifier> classifier = fresh_state_with_classifier();
  std::shared_ptr<ScriptedDetector> detector = std::make_shared<ScriptedDetector>();
  Engine() {
    auto& s = lt::state();
    s.top_x = s.top_y = 0;
    s.zone_width = 640;
    s.zone_height = 480;
    s.zone_ratio = 640.0 / 480.0;
    s.max_area = 30720.0;
    s.min_area = 30.72;
    s.yoloinframe = detector;
    s.bg_subtractor = cv::createBackgroundSubtractorMOG2();
    s.measurement_integrity = std::make_shared<zorvela::track_measure::MeasurementIntegrityFilter>(30.0);
    s.set_yolo_detector_config(
        zorvela::json::Value{{"detection_code", "zfd"}, {"id", "zfd2r1"}, {"runtime_backend", "cpu"}});
    s.model1->runtime_backend = "tensorflow_keras_cpu";
  }
  // All records written so far, in order.
  std::vector<pr::Value> records() const { return records_of(*lt::state().session_storage()); }
  // A run with more than 20 confirmed frames, the last two without a fish,
  // and a remembered box; no contour search.
  void remember_box(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    auto& s = lt::state();
    s.fish_scoring_true = 21;
    s.fish_scoring_fail = 2;
    s.x_prev = x;
    s.y_prev = y;
    s.w_prev = w;
    s.h_prev = h;
    s.enable_counturs = false;
  }
};

cv::Mat camera_frame() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar(90, 100, 110)); }

std::vector<std::string> keys_of(const pr::Value& record) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < record.size(); ++i) keys.push_back(record.key_at(i).as_str());
  return keys;
}

std::string field(const pr::Value& record, const char* key) {
  const pr::Value* v = record.find(key);
  return v ? pr::repr(*v) : "<missing>";
}

const std::vector<std::string> kMeasurementKeys = {"measurement_contract",
                                                   "filter_version",
                                                   "coordinate_source",
                                                   "raw_x",
                                                   "raw_y",
                                                   "analysis_x",
                                                   "analysis_y",
                                                   "display_x",
                                                   "display_y",
                                                   "predicted_x",
                                                   "predicted_y",
                                                   "qc_status",
                                                   "qc_reasons",
                                                   "qc_suspect",
                                                   "kinematics_valid",
                                                   "innovation_mahalanobis",
                                                   "raw_step_px"};

std::vector<std::string> record_keys() {
  std::vector<std::string> k = {"num",
                                "time",
                                "area",
                                "x",
                                "y",
                                "x_prev",
                                "y_prev",
                                "poza",
                                "accuracy",
                                "cm",
                                "w",
                                "h",
                                "cx",
                                "cy",
                                "x_zone",
                                "y_zone",
                                "analysis_x_zone",
                                "analysis_y_zone",
                                "zone_ratio",
                                "z_score",
                                "z_score_semantics",
                                "x_zone_prev",
                                "y_zone_prev",
                                "yoloff",
                                "detection",
                                "detector_confidence",
                                "classifier_confidence",
                                "classifier_supports_detection",
                                "classifier_prediction_label",
                                "classifier_prediction_confidence",
                                "combined_confidence",
                                "detector_confidence_threshold",
                                "detector_runtime_backend",
                                "detector_runtime_device",
                                "detector_runtime_device_name",
                                "detector_requested_device",
                                "tracking_compute_mode",
                                "detector_cpu_intra_op_threads",
                                "classifier_acceptance_threshold",
                                "detector_model_id",
                                "detector_model_sha256",
                                "detector_verifier_model_sha256",
                                "detector_fishness_threshold",
                                "detector_verifier_policy",
                                "detector_verifier_input_size",
                                "detector_verifier_context_scale",
                                "detector_kind",
                                "detector_expected_objects",
                                "detector_proposal_limit",
                                "detect_region_strategy",
                                "detector_validated_scope",
                                "detector_validation_warning_code",
                                "classifier_model_id",
                                "classifier_runtime_backend",
                                "classifier_runtime_artifact_sha256",
                                "tail_points_x",
                                "tail_points_y",
                                "tail_points_semantics",
                                "tail_points_source",
                                "source_tracker",
                                "capture_fps_nominal",
                                "time_source"};
  k.insert(k.end(), kMeasurementKeys.begin(), kMeasurementKeys.end());
  return k;
}

std::vector<std::string> first_frame_keys() {
  std::vector<std::string> k = {"num",
                                "time",
                                "area",
                                "x",
                                "y",
                                "x_prev",
                                "y_prev",
                                "poza",
                                "accuracy",
                                "cm",
                                "w",
                                "h",
                                "cx",
                                "cy",
                                "x_zone",
                                "y_zone",
                                "zone_ratio",
                                "z_score",
                                "detection",
                                "detector_confidence",
                                "classifier_confidence",
                                "classifier_supports_detection",
                                "classifier_prediction_label",
                                "classifier_prediction_confidence",
                                "combined_confidence",
                                "detector_confidence_threshold",
                                "detector_runtime_backend",
                                "detector_runtime_device",
                                "detector_runtime_device_name",
                                "detector_requested_device",
                                "tracking_compute_mode",
                                "detector_cpu_intra_op_threads",
                                "detector_model_id",
                                "detector_model_sha256",
                                "detector_verifier_model_sha256",
                                "detector_fishness_threshold",
                                "detector_verifier_policy",
                                "detector_verifier_input_size",
                                "detector_verifier_context_scale",
                                "detector_kind",
                                "detector_expected_objects",
                                "detector_proposal_limit",
                                "detect_region_strategy",
                                "detector_validated_scope",
                                "detector_validation_warning_code",
                                "classifier_acceptance_threshold",
                                "tail_points_x",
                                "tail_points_y",
                                "tail_points_semantics",
                                "tail_points_source",
                                "source_tracker",
                                "capture_fps_nominal",
                                "time_source"};
  k.insert(k.end(), kMeasurementKeys.begin(), kMeasurementKeys.end());
  return k;
}

}  // namespace

TEST(LiveFrameEngine, WithoutAClassifierTheFrameComesBackUntouched) {
  Engine e;
  lt::state().model1.reset();
  cv::Mat frame = camera_frame();
  cv::Mat& back = lt::process_frame(frame, 1, true);
  EXPECT_EQ(&back, &frame);
  EXPECT_EQ(lt::state().cnt, 0);
  EXPECT_EQ(lt::state()._frame_number, 0);
  EXPECT_TRUE(e.records().empty());
}

TEST(LiveFrameEngine, TheFirstFrameOfARunWritesItsReferenceRecord) {
  Engine e;
  lt::state().set_yolo_detector_config(zorvela::json::Value::object());
  cv::Mat frame = camera_frame();
  const cv::Mat before = frame.clone();
  lt::process_frame(frame, 5, true);
  EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0.0);
  EXPECT_EQ(lt::state().cnt, 1);
  EXPECT_EQ(lt::state()._frame_number, 5);
  EXPECT_TRUE(lt::state().prev_frame);
  EXPECT_TRUE(e.detector->seen.empty());
  auto records = e.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(keys_of(r), first_frame_keys());
  const std::pair<const char*, const char*> want[] = {{"num", "5"},
                                                      {"time", "0.133333"},
                                                      {"x_prev", "-1"},
                                                      {"cm", "'initial_reference_frame'"},
                                                      {"detection", "'none'"},
                                                      {"zone_ratio", "1.333"},
                                                      {"detector_confidence_threshold", "0.25"},
                                                      {"detector_runtime_backend", "'cpu'"},
                                                      {"detector_runtime_device_name", "'CPU'"},
                                                      {"detector_model_id", "''"},
                                                      {"detector_kind", "None"},
                                                      {"classifier_acceptance_threshold", "0.3"},
                                                      {"time_source", "'monotonic_elapsed'"},
                                                      {"coordinate_source", "'missing'"},
                                                      {"qc_reasons", "'no_detection'"},
                                                      {"capture_fps_nominal", "30.0"}};
  for (const auto& [key, value] : want) EXPECT_EQ(field(r, key), value) << key;
}

TEST(LiveFrameEngine, ADetectorFindIsTheFramesFish) {
  Engine e;
  cv::Mat frame = camera_frame();
  lt::process_frame(frame, 1);
  e.detector->script.push_back({{320, 240, 60, 30, 0.75f}});
  e.classifier->answers.push_back(scores_for(kFishUpLeft, 87.5));
  lt::process_frame(frame, 2, true);
  auto& s = lt::state();
  EXPECT_EQ(s._tracking_detection_type, "zfd");
  EXPECT_EQ(s.fish_scoring_true, 1);
  EXPECT_EQ(s.fish_scoring_fail, 0);
  EXPECT_TRUE(s._tracking_fish_found);
  EXPECT_EQ(s._tracking_last_name, "fish_light_up_left");
  EXPECT_NEAR(s._tracking_last_accuracy, 87.5, 0.01);
  ASSERT_EQ(e.detector->thresholds.size(), 1u);
  EXPECT_EQ(e.detector->thresholds[0], 0.25);
  auto records = e.records();
  ASSERT_EQ(records.size(), 2u);
  const auto& r = records[1];
  EXPECT_EQ(keys_of(r), record_keys());
  const std::pair<const char*, const char*> want[] = {{"num", "2"},
                                                      {"time", "0.033"},
                                                      {"x", "320.0"},
                                                      {"y", "240.0"},
                                                      {"x_prev", "-1"},
                                                      {"poza", "'fish_light_up_left'"},
                                                      {"cm", "'*'"},
                                                      {"w", "60"},
                                                      {"h", "30"},
                                                      {"cx", "0"},
                                                      {"x_zone", "50.0"},
                                                      {"y_zone", "50.0"},
                                                      {"detection", "'zfd'"},
                                                      {"detector_confidence", "0.75"},
                                                      {"classifier_supports_detection", "True"},
                                                      {"detector_model_id", "'zfd2r1'"},
                                                      {"classifier_model_id", "'zorvela_fish_LR_74000.keras'"},
                                                      {"classifier_runtime_backend", "'tensorflow_keras_cpu'"},
                                                      {"classifier_runtime_artifact_sha256", "None"},
                                                      {"time_source", "'fps_fallback'"},
                                                      {"qc_status", "'valid'"},
                                                      {"z_score", "0.0"},
                                                      {"area", "0"}};
  for (const auto& [key, value] : want) EXPECT_EQ(field(r, key), value) << key;
  // The candidate marker: a white square with its corner at the box centre.
  EXPECT_EQ(frame.at<cv::Vec3b>(242, 322), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(cv::norm(*s.prev_frame, frame, cv::NORM_INF), 0.0);      // the copy holds the overlay
  EXPECT_EQ(frame.at<cv::Vec3b>(225, 300), cv::Vec3b(0, 255, 255));  // the fish box, yellow
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 300), cv::Vec3b(255, 255, 255));  // the arena outline

  // With the candidate overlay on, the proposal is drawn over the box.
  s.detector_candidate_overlay = true;
  cv::Mat next = camera_frame();
  e.detector->script.push_back({{320, 240, 60, 30, 0.75f}});
  e.classifier->answers.push_back(scores_for(kFishUpLeft, 87.5));
  lt::process_frame(next, 3, true);
  EXPECT_EQ(next.at<cv::Vec3b>(225, 300), cv::Vec3b(255, 180, 0));
  // Without the overlay the frame comes back as it was given.
  cv::Mat plain = camera_frame();
  const cv::Mat copy = plain.clone();
  e.detector->script.push_back({{320, 240, 60, 30, 0.75f}});
  lt::process_frame(plain, 4, false);
  EXPECT_EQ(cv::norm(plain, copy, cv::NORM_INF), 0.0);
}

TEST(LiveFrameEngine, AnUnconfirmedDetectorBoxReportsTheDetectorsConfidence) {
  struct {
    float confidence;
    const char* accuracy;
  } cases[] = {{0.87455f, "87.45"}, {0.99999f, "100.0"}};
  for (const auto& c : cases) {
    Engine e;
    cv::Mat frame = camera_frame();
    lt::process_frame(frame, 1);
    e.detector->script.push_back({{320, 240, 60, 30, c.confidence}});
    e.classifier->answers.push_back(scores_for(kShadow, 90));
    lt::process_frame(frame, 2);
    const auto r = e.records().back();
    EXPECT_EQ(field(r, "poza"), "'fish_pose_unclassified'");
    EXPECT_EQ(field(r, "accuracy"), c.accuracy);
    EXPECT_EQ(field(r, "classifier_confidence"), "None");
    EXPECT_EQ(field(r, "classifier_supports_detection"), "False");
  }
}

TEST(LiveFrameEngine, ContourPassesFindWhatTheDetectorMissed) {
  struct {
    int blob_value;
    const char* detection;
    std::string module_type;
  } cases[] = {{255, "'countur 1'", "contour_1"}, {240, "'countur 2'", "contour_2"}, {160, "'countur 3'", "contour_3"}};
  for (const auto& c : cases) {
    Engine e;
    lt::state().enabled_bg_subtractor = false;  // the given mask goes to the search as it is
    cv::Mat frame = camera_frame();
    cv::Mat mask(480, 640, CV_8UC1, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(300, 200, 70, 40), cv::Scalar(c.blob_value), cv::FILLED);
    lt::process_frame(frame, 1);
    e.classifier->answers.push_back(scores_for(kFishUpLeft, 91));
    lt::process_frame(frame, 2, false, &mask);
    auto& s = lt::state();
    EXPECT_EQ(s._tracking_detection_type, c.module_type);
    const auto r = e.records().back();
    EXPECT_EQ(field(r, "detection"), c.detection);
    EXPECT_EQ(field(r, "detector_confidence"), "None");
    EXPECT_EQ(field(r, "classifier_supports_detection"), "True");
    EXPECT_NE(field(r, "area"), "0");
    EXPECT_GT(s.w_prev, 70);  // the remembered box: the find widened by 80 and 20
    EXPECT_EQ(field(r, "combined_confidence"), field(r, "classifier_confidence"));
  }
}

// A black mask has nothing to find unless the passes' brightness lifts black
// itself: then the second pass sees the whole (small) arena lit.
TEST(LiveFrameEngine, ABlackMaskGoesThroughThePassesBrightnessAndContrast) {
  struct {
    std::int64_t brightness;
    std::string module_type;
  } cases[] = {{255, "none"}, {455, "contour_2"}};
  for (const auto& c : cases) {
    // The given mask as it is, or the background model's of a still scene
    // (black once learnt).
    for (const bool model : {false, true}) {
      Engine e;
      auto& s = lt::state();
      s.enabled_bg_subtractor = model;
      s.top_x = 100;
      s.top_y = 100;
      s.zone_width = 100;
      s.zone_height = 80;
      s.brightness = c.brightness;
      cv::Mat frame = camera_frame();
      const cv::Mat mask(480, 640, CV_8UC1, cv::Scalar(0));
      lt::process_frame(frame, 1);
      const int frames = model ? 6 : 2;
      for (int n = 2; n <= frames; ++n) {
        e.classifier->answers.push_back(scores_for(kFishUpLeft, 91));
        cv::Mat still = frame.clone();
        lt::process_frame(still, n, false, model ? nullptr : &mask);
      }
      EXPECT_EQ(s._tracking_detection_type, c.module_type) << "brightness " << c.brightness << (model ? ", model" : "");
    }
  }
}

// The remembered box is classified only where the search comes to it: once,
// when the contour search finds nothing, and not at all when a contour find
// is accepted (the find wins and becomes the box).
TEST(LiveFrameEngine, TheRememberedBoxIsClassifiedOnlyWhereTheSearchComesToIt) {
  const struct {
    bool blob;
    const char* detection;
  } cases[] = {{false, "memory"}, {true, "contour_1"}};
  for (const auto& c : cases) {
    Engine e;
    auto& s = lt::state();
    s.bg_subtractor = cv::createBackgroundSubtractorMOG2(500, 16, false);  // the fish's pixels 255, no shadow grey
    const cv::Mat background = camera_frame();
    cv::Mat frame = background.clone();
    lt::process_frame(frame, 1);
    frame = background.clone();
    lt::process_frame(frame, 2);  // the model's first look: all background
    e.remember_box(100, 100, 90, 40);
    s.enable_counturs = true;
    e.classifier->answers = {scores_for(kFishUpLeft, 80), scores_for(kFishUpLeft, 80)};
    e.classifier->sizes.clear();
    frame = background.clone();
    if (c.blob) cv::rectangle(frame, cv::Rect(400, 300, 60, 24), cv::Scalar(35, 35, 40), cv::FILLED);
    lt::process_frame(frame, 3);
    EXPECT_EQ(s._tracking_detection_type, c.detection) << c.blob;
    if (c.blob) {
      EXPECT_GT(s.x_prev, 300) << "the accepted find is the remembered box now";
      EXPECT_EQ(e.classifier->calls, 1) << "only the contour find is classified";
    } else {
      EXPECT_EQ(s.x_prev, 100);
      EXPECT_EQ(e.classifier->calls, 1) << "the remembered box is classified once";
    }
  }
}

TEST(LiveFrameEngine, TheRememberedBoxAndTheEmptyFrame) {
  Engine e;
  auto& s = lt::state();
  cv::Mat frame = camera_frame();
  lt::process_frame(frame, 1);
  e.remember_box(100, 100, 90, 40);
  e.classifier->answers.push_back(scores_for(kFishUpLeft, 80));
  lt::process_frame(frame, 2);
  EXPECT_EQ(s._tracking_detection_type, "memory");
  EXPECT_EQ(e.classifier->calls, 1);
  auto r = e.records().back();
  EXPECT_EQ(field(r, "detection"), "'memory'");
  EXPECT_EQ(field(r, "w"), "90");
  EXPECT_EQ(s.fish_scoring_true, 22);

  // Nothing anywhere: the integer zeros and unset values of a frame without a fish.
  s.w_prev = 0;
  lt::process_frame(frame, 3);
  EXPECT_EQ(s._tracking_detection_type, "none");
  EXPECT_FALSE(s._tracking_fish_found);
  EXPECT_EQ(s.fish_scoring_fail, 1);
  r = e.records().back();
  const std::pair<const char*, const char*> want[] = {{"x", "0"},
                                                      {"y", "0"},
                                                      {"accuracy", "0"},
                                                      {"poza", "''"},
                                                      {"x_zone", "0"},
                                                      {"analysis_x_zone", "None"},
                                                      {"detection", "'none'"},
                                                      {"combined_confidence", "None"},
                                                      {"coordinate_source", "'missing'"},
                                                      {"kinematics_valid", "False"},
                                                      {"z_score", "0.0"},
                                                      {"cm", "'*'"}};
  for (const auto& [key, value] : want) EXPECT_EQ(field(r, key), value) << key;
  EXPECT_EQ(keys_of(r), record_keys());
}

TEST(LiveFrameEngine, AFishOutsideTheArenaIsMarked) {
  Engine e;
  auto& s = lt::state();
  s.zone_width = 200;  // the zone ends at x = 200
  cv::Mat frame = camera_frame();
  lt::process_frame(frame, 1);
  // A remembered box right of the zone: its fish lies outside the arena.
  e.remember_box(300, 100, 90, 40);
  e.classifier->answers.push_back(scores_for(kFishUpLeft, 80));
  lt::process_frame(frame, 2);
  auto r = e.records().back();
  EXPECT_EQ(field(r, "cm"), "'*** outzone'");
  EXPECT_EQ(field(r, "qc_reasons").find("outside_tracking_arena") != std::string::npos, true) << field(r, "qc_reasons");
  EXPECT_EQ(e.detector->seen.back(), cv::Size(200, 480));  // the detector sees the arena crop only
}

TEST(LiveFrameEngine, ACropBoxOfNegativeSizeStillGivesAnUnconfirmedCandidate) {
  Engine e;
  auto& s = lt::state();
  // A circle arena much larger than the zone rectangle the crops are clamped to.
  s.zone_width = 100;  // the full height, only 100 px wide
  s.tracking_arena_shape = "circle";
  s.tracking_arena_circle_percent = lt::CirclePercent{50, 50, 45};
  cv::Mat frame = camera_frame();
  lt::process_frame(frame, 1);
  // The box lies in the circle but right of the zone: its crop width is negative.
  e.detector->script.push_back({{200 - 104, 240 - 24, 40, 20, 0.6f}});  // arena crop starts at (104, 24)
  lt::process_frame(frame, 2);
  const auto r = e.records().back();
  EXPECT_EQ(field(r, "poza"), "'fish_pose_unclassified'");
  EXPECT_EQ(field(r, "classifier_supports_detection"), "False");
  EXPECT_EQ(field(r, "detection"), "'zfd'");
}

// A zone that starts left of the frame: the enlarged box's corner lies at a
// negative x, and the classifier is shown the part of the frame the box covers.
TEST(LiveFrameEngine, ACropBoxWithANegativeCornerIsClassified) {
  Engine e;
  auto& s = lt::state();
  s.top_x = -60;
  s.zone_width = 400;
  cv::Mat frame = camera_frame();
  lt::process_frame(frame, 1);
  e.detector->script.push_back({{30, 240, 40, 20, 0.6f}});
  e.classifier->answers.push_back(scores_for(kFishUpLeft, 80));
  lt::process_frame(frame, 2);
  const auto r = e.records().back();
  EXPECT_EQ(field(r, "classifier_supports_detection"), "True");
  EXPECT_EQ(field(r, "detection"), "'zfd'");
  EXPECT_EQ(s._tracking_last_name, "fish_light_up_left");

  // Such a zone can leave the remembered box with a negative corner too; it
  // is classified on the part of the frame it covers.
  e.remember_box(-30, 100, 90, 40);
  e.classifier->answers.push_back(scores_for(kFishUpLeft, 80));
  const int calls = e.classifier->calls;
  lt::process_frame(frame, 3);
  EXPECT_EQ(s._tracking_detection_type, "memory");
  EXPECT_EQ(e.classifier->calls, calls + 1);
  EXPECT_EQ(field(e.records().back(), "detection"), "'memory'");
}

namespace {

// Frames of a fish swimming right and down over a noisy floor.
cv::Mat swimming_frame(cv::RNG& rng, int i) {
  cv::Mat f = camera_frame();
  cv::Mat noise(f.size(), f.type());
  rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
  f += noise;
  cv::ellipse(f, {80 + 25 * i, 60 + 15 * i}, {22, 9}, 0, 0, 360, cv::Scalar(30, 30, 35), cv::FILLED);
  return f;
}

// The arena at (100, 50), 300 x 200, and a background model of history 40
// and variance threshold 25.
void arena_and_model(lt::LiveState& s) {
  s.top_x = 100;
  s.top_y = 50;
  s.zone_width = 300;
  s.zone_height = 200;
  s.bg_subtractor->setHistory(40);
  s.bg_subtractor->setVarThreshold(25);
}

}  // namespace

TEST(LiveFrameEngine, TheBackgroundModelSeesTheArenaAsAWholeFrameModelWould) {
  Engine e;
  auto& s = lt::state();
  arena_and_model(s);
  const auto model = s.bg_subtractor;
  auto whole = cv::createBackgroundSubtractorMOG2(40, 25);
  cv::RNG rng(3);
  const auto frame_at = [&](int i) { return swimming_frame(rng, i); };
  const auto inside = [](const cv::Mat& m, cv::Rect r) { return m(r).clone(); };
  const cv::Rect region(100, 50, 301, 201);  // both corners of the zone are drawn
  cv::Mat first = frame_at(0), expected;
  lt::process_frame(first, 1);  // the reference frame feeds no model
  for (int i = 1; i < 12; ++i) {
    cv::Mat f = frame_at(i);
    whole->apply(f, expected);
    lt::process_frame(f, i + 1);
    ASSERT_EQ(s.bg_subtractor, model);
    const cv::Mat& mask = *s.bg_view.mask;
    EXPECT_EQ(cv::norm(inside(mask, region), inside(expected, region), cv::NORM_INF), 0) << "frame " << i;
    EXPECT_EQ(cv::countNonZero(mask) - cv::countNonZero(mask(region)), 0);
  }
  EXPECT_GT(cv::countNonZero(s.bg_view.mask->operator()(region)), 0);

  // The arena moved: a model with the same settings starts on the new bounds.
  s.top_x = 120;
  cv::Mat f = frame_at(12);
  lt::process_frame(f, 13);
  EXPECT_NE(s.bg_subtractor, model);
  EXPECT_EQ(s.bg_subtractor->getHistory(), 40);
  EXPECT_EQ(s.bg_subtractor->getVarThreshold(), 25);
  cv::createBackgroundSubtractorMOG2(40, 25)->apply(f, expected);
  const cv::Rect moved(120, 50, 301, 201);
  EXPECT_EQ(cv::norm(inside(*s.bg_view.mask, moved), inside(expected, moved), cv::NORM_INF), 0);
}

TEST(LiveFrameEngine, AfterAFishLostLongTheModelLearnsFrameDifferencesAsAWholeFrameModelWould) {
  Engine e;
  auto& s = lt::state();
  arena_and_model(s);
  s.fish_scoring_true = 11;
  s.fish_scoring_fail = 150000001;
  auto whole = cv::createBackgroundSubtractorMOG2(40, 25);
  cv::RNG rng(5);
  const cv::Rect region(100, 50, 301, 201);
  cv::Mat previous = swimming_frame(rng, 0), expected, diff;
  lt::process_frame(previous, 1);
  for (int i = 1; i < 10; ++i) {
    cv::Mat f = swimming_frame(rng, i);
    cv::absdiff(previous, f, diff);
    whole->apply(diff, expected);
    lt::process_frame(f, i + 1);
    const cv::Mat& mask = *s.bg_view.mask;
    EXPECT_EQ(cv::norm(mask(region), expected(region), cv::NORM_INF), 0) << "frame " << i;
    EXPECT_EQ(cv::countNonZero(mask) - cv::countNonZero(mask(region)), 0);
    previous = f.clone();
  }
  EXPECT_GT(cv::countNonZero(s.bg_view.mask->operator()(region)), 0);
}

// An error of the detector or of the background model comes out of the
// frame; the model, which learns before the detector, has learnt the frame
// all the same, and the next frame goes through.
TEST(LiveFrameEngine, AnErrorOfTheDetectorOrTheBackgroundModelComesOutAndTheNextFrameGoesThrough) {
  Engine e;
  auto& s = lt::state();
  s.bg_subtractor->setHistory(40);
  s.bg_subtractor->setVarThreshold(25);
  auto whole = cv::createBackgroundSubtractorMOG2(40, 25);
  cv::RNG rng(7);
  cv::Mat expected;
  cv::Mat first = swimming_frame(rng, 0);
  lt::process_frame(first, 1);
  for (int i = 1; i < 8; ++i) {
    cv::Mat f = swimming_frame(rng, i);
    whole->apply(f, expected);
    e.detector->fail_next = i % 3 == 1;
    if (i % 3 == 1) {
      EXPECT_THROW(lt::process_frame(f, i + 1), std::runtime_error) << "frame " << i;
    } else {
      lt::process_frame(f, i + 1);
    }
    EXPECT_EQ(cv::norm(*s.bg_view.mask, expected, cv::NORM_INF), 0) << "frame " << i;
  }

  // Settings the model cannot start with (more mixtures than it keeps)
  // raise OpenCV's error, whether or not the detector fails
  // too; with its settings mended the model goes on.
  s.bg_subtractor->setNMixtures(300);
  s.top_x = 10;  // an arena elsewhere: the model starts afresh with these settings
  for (bool detector_fails : {false, true}) {
    cv::Mat f = swimming_frame(rng, 8);
    e.detector->fail_next = detector_fails;
    EXPECT_THROW(lt::process_frame(f, 9), cv::Exception) << detector_fails;
  }
  e.detector->fail_next = false;
  s.bg_subtractor->setNMixtures(5);
  cv::Mat again = swimming_frame(rng, 9);
  lt::process_frame(again, 10);
  EXPECT_EQ(s.bg_subtractor->getNMixtures(), 5);
}

// The model has learnt each frame by the time it is handed back, whether the
// detector's candidate or the contour search took it: the caller may write
// its next frame into the same buffer at once.
TEST(LiveFrameEngine, TheModelHasLearntTheFrameWhenItIsHandedBack) {
  Engine e;
  auto& s = lt::state();
  arena_and_model(s);
  auto whole = cv::createBackgroundSubtractorMOG2(40, 25);
  cv::RNG rng(13);
  const cv::Rect region(100, 50, 301, 201);
  cv::Mat buffer = swimming_frame(rng, 0), expected;
  lt::process_frame(buffer, 1);
  for (int i = 1; i < 12; ++i) {
    const bool found = i % 4 != 3;  // every fourth frame the contour search reads the mask
    if (found) {
      e.detector->script.push_back({{200, 150, 60, 30, 0.75f}});
      e.classifier->answers.push_back(scores_for(kFishUpLeft, 87.5));
    }
    swimming_frame(rng, i).copyTo(buffer);
    whole->apply(buffer, expected);
    lt::process_frame(buffer, i + 1, true);
    EXPECT_EQ(s._tracking_detection_type == "zfd", found) << "frame " << i;
    buffer.setTo(cv::Scalar(255, 255, 255));  // the caller's next frame goes into the same pixels
    EXPECT_EQ(cv::norm((*s.bg_view.mask)(region), expected(region), cv::NORM_INF), 0) << "frame " << i;
  }
  EXPECT_GT(cv::countNonZero((*s.bg_view.mask)(region)), 0);

  // A new run starts from a model of its own.
  e.detector->script.push_back({{200, 150, 60, 30, 0.75f}});
  e.classifier->answers.push_back(scores_for(kFishUpLeft, 87.5));
  lt::process_frame(buffer, 13);
  Engine next;
  EXPECT_EQ(s.bg_view.model.lock(), nullptr);
  cv::Mat f = swimming_frame(rng, 0);
  lt::process_frame(f, 1);
  lt::process_frame(f, 2);
  ASSERT_EQ(s.bg_view.model.lock(), s.bg_subtractor);
}

// A frame is worked on the caller's thread alone: the background model, the
// detector, the contour search and the remembered box start no thread of
// ours (OpenCV's own pool is the library's).
TEST(LiveFrameEngine, AFrameStartsNoThreadOfItsOwn) {
  const std::size_t mark = zt::thread_starts::mark();
  Engine e;
  auto& s = lt::state();
  arena_and_model(s);
  cv::RNG rng(19);
  cv::Mat buffer = swimming_frame(rng, 0);
  lt::process_frame(buffer, 1);
  for (int i = 1; i < 6; ++i) {
    const bool found = i % 2 == 1;  // the other frames go to the contour search
    if (found) {
      e.detector->script.push_back({{200, 150, 60, 30, 0.75f}});
      e.classifier->answers.push_back(scores_for(kFishUpLeft, 87.5));
    }
    swimming_frame(rng, i).copyTo(buffer);
    lt::process_frame(buffer, i + 1, true);
    EXPECT_EQ(s._tracking_detection_type == "zfd", found) << "frame " << i;
  }
  std::vector<std::string> own;
  for (const std::string& origin : zt::thread_starts::since(mark))
    if (origin.find("libstdc++") != std::string::npos || origin.find("libzorvela") != std::string::npos)
      own.push_back(origin);
  EXPECT_EQ(own, std::vector<std::string>{});
}

// Whatever the detector ran (none of its views, some, all), the mask is a
// whole-frame model's and the kept copy the returned frame, frame after
// frame, whether the frame reads the mask or not or the detector fails.
TEST(LiveFrameEngine, WhateverTheDetectorRanTheMaskIsAWholeFrameModelsAndTheKeptCopyTheFrame) {
  Engine e;
  auto& s = lt::state();
  arena_and_model(s);
  auto whole = cv::createBackgroundSubtractorMOG2(40, 25);
  cv::RNG rng(17);
  const cv::Rect region(100, 50, 301, 201);
  cv::Mat buffer = swimming_frame(rng, 0), expected;
  lt::process_frame(buffer, 1);
  struct Step {
    std::int64_t views;  // what the detector reports it ran
    bool found, fails;
  };
  const Step steps[] = {{0, false, false}, {0, false, false}, {3, false, false}, {0, true, false}, {3, true, false},
                        {0, false, true},  {2, false, false}, {0, false, false}, {3, true, false}, {0, true, false}};
  int i = 1;
  for (const auto& step : steps) {
    e.detector->views.push_back(step.views);
    e.detector->fail_next = step.fails;
    if (step.found) {
      e.detector->script.push_back({{200, 150, 60, 30, 0.75f}});
      e.classifier->answers.push_back(scores_for(kFishUpLeft, 87.5));
    }
    swimming_frame(rng, i).copyTo(buffer);
    whole->apply(buffer, expected);
    if (step.fails) {
      EXPECT_THROW(lt::process_frame(buffer, i + 1, true), std::runtime_error) << "frame " << i;
    } else {
      lt::process_frame(buffer, i + 1, true);
      EXPECT_EQ(s._tracking_detection_type == "zfd", step.found) << "frame " << i;
      // The kept copy, whoever took it, is the returned frame with its overlay.
      ASSERT_TRUE(s.prev_frame);
      EXPECT_EQ(cv::norm(*s.prev_frame, buffer, cv::NORM_INF), 0) << "frame " << i;
    }
    EXPECT_EQ(cv::norm((*s.bg_view.mask)(region), expected(region), cv::NORM_INF), 0) << "frame " << i;
    EXPECT_EQ(cv::countNonZero(*s.bg_view.mask) - cv::countNonZero((*s.bg_view.mask)(region)), 0) << "frame " << i;
    ++i;
  }
  EXPECT_GT(cv::countNonZero((*s.bg_view.mask)(region)), 0);
}

// The kept frame holds the returned frame's overlay pixel for pixel, on
// noisy frames, with every mark it can have: the arena outline (a rectangle
// away from the corner, or a circle), the fish's box and label, the trail,
// the candidate marker and the proposals with and without a score, a label
// cut off by the frame's top.
TEST(LiveFrameEngine, TheKeptFrameHoldsEveryMarkOfTheOverlay) {
  for (const bool circle : {false, true}) {
    SCOPED_TRACE(circle ? "circle arena" : "rectangle arena");
    Engine e;
    auto& s = lt::state();
    s.top_x = 24;
    s.top_y = 12;
    s.zone_width = 600;
    s.zone_height = 456;
    if (circle) {
      s.tracking_arena_shape = "circle";
      s.tracking_arena_circle_percent = lt::CirclePercent{50, 50, 45};
    }
    s.detector_candidate_overlay = true;
    cv::RNG rng(31);
    const auto noisy = [&] {
      cv::Mat f(480, 640, CV_8UC3);
      rng.fill(f, cv::RNG::UNIFORM, 0, 256);
      return f;
    };
    cv::Mat first = noisy();
    lt::process_frame(first, 1);
    int trail_frames = 0;
    for (int i = 1; i < 24; ++i) {
      SCOPED_TRACE("frame " + std::to_string(i + 1));
      const float x = 200 + 9.0f * static_cast<float>(i), y = 150 + 5.0f * static_cast<float>(i);
      e.detector->script.push_back({{x, y, 60, 30, 0.8f}, {300, 16, 10, 10, -1}});
      e.classifier->answers.push_back(scores_for(kFishUpLeft, 91.5));
      e.classifier->answers.push_back(scores_for(kFishUpLeft, 60));
      cv::Mat f = noisy();
      const cv::Mat given = f.clone();
      lt::process_frame(f, i + 1, true);
      ASSERT_TRUE(s.prev_frame);
      EXPECT_GT(cv::norm(f, given, cv::NORM_INF), 0.0);  // something was drawn
      EXPECT_EQ(cv::norm(*s.prev_frame, f, cv::NORM_INF), 0.0);
      if (s.v_tail_points_x.size() > 5) ++trail_frames;
    }
    EXPECT_GT(trail_frames, 0);  // the trail was drawn too
  }
}

// Each frame's kept copy holds that frame with its overlay, a copy someone
// still holds is never written over, and a frame that fails keeps the last one.
TEST(LiveFrameEngine, TheKeptFrameIsEachFramesOwnAndAHeldOneStaysAsItWas) {
  Engine e;
  auto& s = lt::state();
  cv::RNG rng(11);
  cv::Mat first = swimming_frame(rng, 0);
  lt::process_frame(first, 1);
  std::shared_ptr<cv::Mat> held;
  cv::Mat held_pixels, held_header, held_header_pixels;
  for (int i = 1; i < 7; ++i) {
    cv::Mat f = swimming_frame(rng, i);
    e.detector->script.push_back({{320, 240, 60, 30, 0.75f}});
    e.classifier->answers.push_back(scores_for(kFishUpLeft, 87.5));
    lt::process_frame(f, i + 1, i % 2 == 1);
    ASSERT_TRUE(s.prev_frame);
    EXPECT_NE(s.prev_frame->data, f.data) << "frame " << i;
    EXPECT_EQ(cv::norm(*s.prev_frame, f, cv::NORM_INF), 0.0) << "frame " << i;
    if (i == 2) {
      held = s.prev_frame;
      held_pixels = held->clone();
    }
    if (i == 3) {
      held_header = *s.prev_frame;
      held_header_pixels = held_header.clone();
    }
  }
  EXPECT_EQ(cv::norm(*held, held_pixels, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(held_header, held_header_pixels, cv::NORM_INF), 0.0);

  const cv::Mat last = s.prev_frame->clone();
  cv::Mat failing = swimming_frame(rng, 7);
  e.detector->fail_next = true;
  EXPECT_THROW(lt::process_frame(failing, 8, true), std::runtime_error);
  EXPECT_EQ(cv::norm(*s.prev_frame, last, cv::NORM_INF), 0.0);
}
