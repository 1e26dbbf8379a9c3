#include "sidepair_tracker/tracker.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "common/onnx_session.h"
#include "common/pyrepr.h"
#include "common/read_ahead.h"
#include "clip_sequence_detector/clip_sequence_detector.h"
#include "common/status_merge.h"
#include "detect_region/detect_region.h"
#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "run_logbook/run_logbook.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/path_math.h"
#include "sidepair_functions/track_storage.h"
#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/contour_search.h"
#include "sidepair_tracker/coord_resize.h"
#include "sidepair_tracker/fragment.h"
#include "sidepair_tracker/model_loading.h"
#include "sidepair_tracker/preview_server.h"
#include "sidepair_tracker/provenance.h"
#include "sidepair_tracker/run_state.h"
#include "sidepair_tracker/school.h"
#include "sidepair_tracker/striped_background.h"
#include "sidepair_tracker/task.h"
#include "track_measure/track_measure.h"

namespace zorvela::sidepair_tracker {
namespace {

namespace stdfs = std::filesystem;
using pyrepr::Value;
using tracker_timing::monotonic_seconds;
namespace sp = zorvela::sidepair;

// A refusal or set-up failure: its lines are already written; the process ends with this status.
struct Exit {
  int status;
};

void line(const std::string& text) { std::cout << text << std::endl; }

std::string pystr(const json::Value& v) { return pyrepr::str(pyrepr::from_json(v)); }
std::string pystr(double v) { return pyrepr::str(Value(v)); }

Value cfg(const json::Value& config, const char* key) { return pyrepr::from_json(json::member(config, key)); }
Value cfg_or(const json::Value& config, const char* key, json::Value fallback) {
  return pyrepr::from_json(json::member_or(config, key, std::move(fallback)));
}
bool json_truthy(const json::Value& v) { return pyrepr::truthy(pyrepr::from_json(v)); }

Value opt(const std::optional<double>& v) { return v ? Value(*v) : Value(); }

cv::Mat brightness_contrast(const cv::Mat& img, int brightness, int contrast) {
  const int b = brightness - 255, c = contrast - 127;
  if (b == 0 && c == 0) return img;
  cv::Mat out = img;
  if (b != 0) {
    double shadow = b > 0 ? b : 0, highlight = b > 0 ? 255 : 255 + b;
    double alpha = (highlight - shadow) / 255;
    cv::addWeighted(img, alpha, img, 0, shadow, out);
  }
  if (c != 0) {
    double alpha = 131.0 * (c + 127) / (127.0 * (131 - c));
    double gamma = 127 * (1 - alpha);
    cv::Mat src = out;
    cv::addWeighted(src, alpha, src, 0, gamma, out);
  }
  return out;
}

const char* kDetectRegionStrategy = "arena_crop_before_inference_v1";

// A run of this many missed frames switches the background model to frame differences.
constexpr long long kDifferenceLaneMisses = 150000000;

// The configuration fields that both record kinds carry, in their order.
void add_detector_fields(Value& d, const json::Value& config, const std::string& model_id,
                         std::optional<double> acceptance_after_threads) {
  d.set("detector_confidence_threshold",
        Value(pyrepr::to_float(cfg_or(config, "confidence_threshold", 0.25)).value_or(0.25)));
  d.set("detector_runtime_backend", cfg_or(config, "runtime_backend", "cpu"));
  d.set("detector_runtime_device", cfg_or(config, "runtime_device", "cpu"));
  d.set("detector_runtime_device_name", cfg_or(config, "runtime_device_name", "CPU"));
  d.set("detector_requested_device", cfg(config, "device"));
  d.set("tracking_compute_mode", cfg(config, "compute_mode"));
  d.set("detector_cpu_intra_op_threads", cfg(config, "cpu_intra_op_threads"));
  if (acceptance_after_threads) d.set("classifier_acceptance_threshold", Value(*acceptance_after_threads));
  d.set("detector_model_id", model_id);
  for (const char* key : {"model_sha256", "verifier_model_sha256", "fishness_threshold", "verifier_policy",
                          "verifier_input_size", "verifier_context_scale", "kind", "expected_objects",
                          "proposal_limit"})
    d.set(std::string("detector_") + key, cfg(config, key));
  d.set("detector_inference_mode", cfg_or(config, "inference_mode", "global"));
  for (const char* key : {"tile_size", "tile_overlap", "duplicate_iou", "tile_edge_margin", "nms_iou"})
    d.set(std::string("detector_") + key, cfg(config, key));
  d.set("detect_region_strategy", kDetectRegionStrategy);
  d.set("detector_validated_scope", cfg(config, "validated_scope"));
  d.set("detector_validation_warning_code", cfg(config, "validation_warning_code"));
}

void add_all(Value& d, const Value& from) {
  for (std::size_t i = 0; i < from.size(); ++i) d.set(from.key_at(i), from.value_at(i));
}

std::string tuple_of_texts(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + pyrepr::repr_str(items[i]);
  if (items.size() == 1) out += ",";
  return out + ")";
}

struct Candidate {
  double score;
  Value detector_confidence;
  Value classifier_confidence;
  bool supports;
  Value label;
  Value prediction;
  int cx, cy;
  Box fragment;
};

struct Proposal {
  int rank;
  Value score;
  int cx, cy, w, h;
};

// A detection whose fragment waits for the classifier.
struct PendingCrop {
  Value det_conf;
  int cx, cy;
  Box fragment, expanded;
};

// The last box the scan saw and the last one inside the arena; the frame
// keeps them (track row, overlays) even when no candidate comes of them.
struct LastBoxes {
  int yolo_x = 0, yolo_y = 0, yolo_w = 0, yolo_h = 0;
  int x_frg = 0, y_frg = 0, w_frg = 0, h_frg = 0;
};

// The detections' fragments for the classifier, in detection order, with the
// proposals inside the arena. Depends on the frame and the fixed arena only,
// so a worker ahead of the frame loop finds exactly what the loop finds.
void scan_fragments(const DetectionSetUp& s, int img_h, int img_w, const cv::Mat& frame,
                    const detect_region::DetectRegionTransform& transform,
                    const std::vector<detection_core::Result>& detections, std::vector<cv::Mat>& fragments,
                    std::vector<PendingCrop>& pending, std::vector<Proposal>* proposals, LastBoxes& last) {
  fragments.clear();
  pending.clear();
  for (const auto& result : detections) {
    const auto& boxes = result.boxes;
    for (std::size_t i = 0; i < boxes.xywh.size(); ++i) {
      Value det_conf = i < boxes.conf.size() ? Value(static_cast<double>(boxes.conf[i])) : Value();
      const auto& b = boxes.xywh[i];
      auto m = transform.map_xywh(b[0], b[1], b[2], b[3]);
      last.yolo_x = static_cast<int>(m[0]);
      last.yolo_y = static_cast<int>(m[1]);
      last.yolo_w = static_cast<int>(m[2]);
      last.yolo_h = static_cast<int>(m[3]);
      if (last.yolo_w == 0 || last.yolo_h == 0) continue;
      if (!detector_candidate_in_tracking_arena(s, last.yolo_x, last.yolo_y, last.yolo_w, last.yolo_h)) continue;
      if (proposals) proposals->push_back({static_cast<int>(i) + 1, det_conf, last.yolo_x, last.yolo_y, last.yolo_w, last.yolo_h});
      last.x_frg = last.yolo_x - static_cast<int>(last.yolo_w / 2.0);
      last.y_frg = last.yolo_y - static_cast<int>(last.yolo_h / 2.0);
      last.w_frg = last.yolo_w;
      last.h_frg = last.yolo_h;
      Box e = s.coord_resize(last.x_frg, last.y_frg, last.w_frg, last.h_frg, img_h, img_w, 40, 40);
      if (e[2] == 0 || e[3] == 0) {
        if (proposals) sp::trace("Некорректный фрагмент детектора w2, h2");
        continue;
      }
      cv::Rect roi = cv::Rect(e[0], e[1], e[2], e[3]) & cv::Rect(0, 0, frame.cols, frame.rows);
      fragments.push_back(frame(roi));
      pending.push_back({det_conf, last.yolo_x, last.yolo_y, {last.x_frg, last.y_frg, last.w_frg, last.h_frg}, e});
    }
  }
}

// One worker's own networks and buffers: OpenCV's networks and the
// classifier keep per-run state, so no two threads share one.
struct DetectorLane {
  detection_core::Detector* detector = nullptr;
  std::unique_ptr<detection_core::Detector> own_detector;
  std::unique_ptr<PoseClassifierModel> model;
  std::unique_ptr<FrameCropScores> scores;
  cv::Mat detector_frame;
  std::vector<cv::Mat> fragments;
  std::vector<PendingCrop> pending;
  cv::Mat adjusted, part;  // the background step's buffers
};

// What a worker found on one frame before the frame loop reached it.
struct FrameAhead {
  bool detected = false;
  detect_region::DetectRegionTransform transform;
  std::vector<detection_core::Result> detections;
  json::Value profile;
  double region_seconds = 0, classifier_seconds = 0;
  bool classifier_ran = false;
  std::unique_ptr<FrameCropScores> scores;  // rows over the loop's own classifier
  bool masked = false;
  cv::Mat mask;  // the background model's mask, when it learned ahead
};

// What the detector set-up loads: the model folders, the detector and its
// device, the contour and background fall-backs, the classifiers.
struct DetectorSetUp {
  std::string fish_dir;
  std::string yolo_model_path;
  std::unique_ptr<detection_core::Detector> yoloinframe;
  std::string yolo_runtime_device = "cpu";
  bool detector_on_gpu = false;
  std::string detector_model_id;
  bool enable_counturs = true;
  bool enabled_bg_subtractor = true, enabled_first_subtractor = true;
  std::unique_ptr<PoseClassifierModel> model1, model2;
  std::unique_ptr<FrameCropScores> frame_scores;  // model1 for the detections of a frame
  std::string model1_path;
};

// The opened video and what reads or shows it.
struct VideoSetUp {
  cv::Ptr<cv::BackgroundSubtractorMOG2> bg_subtractor;
  cv::VideoCapture video_capture;
  double fps = 30.0;
  int fps2 = 0;
  long long total_frame_count = 0;
  std::optional<track_measure::MeasurementIntegrityFilter> measurement_integrity;
  std::unique_ptr<PreviewServer> preview;
  std::optional<cv::Rect> background_box;  // the arena's bounding box in frames of background_box_frame
  cv::Size background_box_frame;
  cv::Mat background_part;  // the model's mask over that box
  // The model the frames learn ahead of the loop with, in bands side by side.
  std::unique_ptr<StripedBackground> striped_background;
};

// What one frame hands to the next: counters, the frames, the last boxes and positions.
struct LoopState {
  long long cnt_start_frame = 0;
  bool tracking_completed = false;
  long long frames_read = 0;
  long long cnt = 0;
  cv::Mat frame, frame_original, prev_frame;
  cv::Mat decoded, foreground, detector_frame;  // buffers kept from frame to frame
  std::vector<cv::Mat> classifier_fragments;
  std::vector<PendingCrop> classifier_pending;
  bool have_prev_frame = false;
  double frame_cycle_started = 0, frame_preprocess_started = 0;
  int brightness = 255, contrast = 130;
  long long fish_scoring_true = 0, fish_scoring_fail = 0;
  std::optional<std::vector<std::string>> v_tail_points_x, v_tail_points_y;
  int x_frg = 0, y_frg = 0, w_frg = 0, h_frg = 0;
  int x_prev = 0, y_prev = 0, w_prev = 0, h_prev = 0;
  int x_control = 0, y_control = 0, w_control = 0, h_control = 0;
  Value prev_v_x_frame = -1, prev_v_y_frame = -1;
  double area_v_prev = 0;
  Value x_zone_prev = -1, y_zone_prev = -1;
  Value v_cx = 0, v_cy = 0;
};

// The current frame's detection: set by the detector pass and the fall-backs,
// read by the track row and the overlays.
struct FrameFinding {
  int yolo_x = 0, yolo_y = 0, yolo_w = 0, yolo_h = 0;
  std::string comment = "*";
  bool yolo_fish_scoring = false, contour_fish_scoring = false, memory_fish_scoring = false, fish_scoring = false;
  Value detector_confidence, classifier_confidence, combined_confidence, classifier_supports_detection,
      classifier_prediction_label, classifier_prediction_confidence;
  Value area_detect = 0;
  bool yolo_found = false;
  std::vector<Proposal> proposals;
  Value detector_temporal_state, detector_predicted_x, detector_predicted_y, detector_motion_score,
      detector_trajectory_score, detector_fused_score;
  Value predict_socket_json = Value::dict();
  int check_counturs_counter = 0;
  Value name = "", accuracy = 0, v_x_frame = 0, v_y_frame = 0, yoloff = 0;
  std::string detection_type = "none";
};

class Tracker {
 public:
  Tracker(const std::vector<std::string>& argv, const TrackerOptions& options) : argv_(argv), options_(options) {}
  int run();

 private:
  void start_up();
  void set_up_detector();
  void set_up_run();
  void open_video();
  bool stop_requested();
  void frame_loop();
  void apply_background(const cv::Mat& image, cv::Mat& mask);
  cv::Rect background_box(cv::Size frame);
  void learn_background_ahead(DetectorLane& lane, FrameAhead& out, long long index, const cv::Mat& frame);
  int detector_workers() const;
  void detect_ahead(DetectorLane& lane, FrameAhead& out, long long index, const cv::Mat& frame);
  void detector_pass();
  void fall_backs();
  void track_row();
  void overlays_and_preview();
  int end_of_run();
  void merge_status(const std::function<void(json::Value&)>& update, bool allow_bom);

  std::vector<std::string> argv_;
  TrackerOptions options_;
  RunState s_;
  json::Value& config_ = s_.yolo_detector_config;

  TrackerTask task_;
  DetectorSetUp det_;
  VideoSetUp video_;
  LoopState loop_;
  FrameFinding now_;
  video::SideJob background_;
  // Set while the frame loop takes frames whose detection ran ahead.
  FrameAhead* ahead_ = nullptr;
  std::exception_ptr ahead_failure_;
  bool background_ahead_ = false;
  // Fixed before the workers start; they only read these.
  json::Value config_snapshot_;
  double confidence_ = 0.25;
  detect_region::DetectRegionOptions region_;
  int worker_threads_ = 1;  // each worker's inference threads
  detect_region::DetectRegionOptions detect_region_options() const;
};

// The arena the detector looks at, as the task set it.
detect_region::DetectRegionOptions Tracker::detect_region_options() const {
  detect_region::DetectRegionOptions region;
  region.shape = s_.tracking_arena_shape;
  region.rectangle = json::Value::array({s_.top_x, s_.top_y, s_.zone_width, s_.zone_height});
  if (s_.tracking_arena_circle_px)
    region.circle = json::Value::array(
        {s_.tracking_arena_circle_px->cx, s_.tracking_arena_circle_px->cy, s_.tracking_arena_circle_px->radius});
  return region;
}

// The shared merge's lock and unique-temporary write, around a strict read of
// our own: an unreadable or foreign status file is reported and left as it is.
std::optional<json::Value> merge_status_file(const std::string& path, const std::function<void(json::Value&)>& update,
                                             bool allow_bom) {
  std::optional<json::Value> merged;
  status::MergeOptions o;
  o.merge = false;
  o.require_existing = true;
  status::merge_json_file(
      path,
      [&](json::Value& record) {
        json::ReadOptions read;
        read.allow_bom = allow_bom;
        record = json::loads(fs::read_file(path), read);
        if (!record.is_object()) throw std::runtime_error("status file does not hold a JSON object");
        update(record);
        merged = record;
      },
      o);
  return merged;
}

void Tracker::merge_status(const std::function<void(json::Value&)>& update, bool allow_bom) {
  merge_status_file((stdfs::path(task_.task_file).parent_path() / "status.json").string(), update, allow_bom);
}

// Task file and command line; refusals end with status 1.
void Tracker::start_up() {
  det_.fish_dir = options_.fish_dir ? *options_.fish_dir : detection_core::module_dir();
  line("[INIT] FISH_DIR: " + det_.fish_dir);
  // Binding the functions library opens its run log, then the tracker opens
  // its own; each once per process, as loading a module is. A run log that
  // cannot be opened ends the run.
  try {
    sp::logger().open();
    static run_logbook::Logger& own_logger = run_logbook::get_logger("sidepair_tracker");
    (void)own_logger;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "Traceback: the run log cannot be opened: " << e.what() << std::endl;
    throw Exit{1};
  }
  try {
    task_ = read_task(argv_, s_);
  } catch (const TaskRefusal& r) {
    throw Exit{r.status};
  }
  s_.kerasmodel1 = task_.kerasmodel1;
  s_.kerasmodel2 = task_.kerasmodel2;
  s_.enable_gui_window = task_.enable_gui_window;
}

void Tracker::set_up_detector() {
  try {
    auto integrity = options_.integrity ? *options_.integrity : detection_core::product_model_integrity();
    config_ = detection_core::resolve_detector_config(task_.datatask, det_.fish_dir, true, integrity);
    if (!config_.contains("model_path")) throw std::out_of_range("'model_path'");
    det_.yolo_model_path = pystr(config_["model_path"]);
    line("[INIT] Loading detector '" + pystr(json::member(config_, "label")) + "' (" + pystr(json::member(config_, "kind")) +
         ", source=" + pystr(json::member(config_, "source")) + ")");
    line("[INIT] Detector path: " + det_.yolo_model_path);
    std::error_code ec;
    if (!stdfs::exists(det_.yolo_model_path, ec)) {
      line("[INIT ERROR] Detector model does not exist: " + det_.yolo_model_path);
      throw Exit{1};
    }
    det_.yoloinframe = detection_core::load_detection_core(config_);
    det_.yolo_runtime_device = pystr(json::member_or(config_, "runtime_device", "cpu"));
    if (!config_.contains("runtime_backend")) throw std::out_of_range("'runtime_backend'");
    det_.detector_on_gpu = config_["runtime_backend"] == "cuda";
    line(std::string("[INIT] Detector processing device: ") + (det_.detector_on_gpu ? "GPU (CUDA)" : "CPU") + " [" +
         pystr(json::member_or(config_, "runtime_device_name", "CPU")) + "]");
    if (!det_.detector_on_gpu)
      line("[INIT WARNING] The detector runs on the CPU. Tracking will be far slower than on a GPU. Install the "
           "optional NVIDIA runtime (v2/local/requirements-gpu-cu128.txt) to use the graphics card.");
  } catch (const Exit&) {
    throw;
  } catch (const std::exception& e) {
    line(std::string("[INIT ERROR] Failed to load detector: ") + e.what());
    std::cerr << "Traceback: " << e.what() << std::endl;
    throw Exit{1};
  }
  json::Value id = json::member(config_, "id");
  det_.detector_model_id = json_truthy(id) ? pystr(id) : stdfs::path(det_.yolo_model_path).filename().string();

  const stdfs::path status = stdfs::path(task_.task_file).parent_path() / "status.json";
  std::error_code ec;
  if (!stdfs::is_regular_file(status, ec)) return;
  try {
    if (!config_.contains("runtime_device")) throw std::out_of_range("'runtime_device'");
    merge_status(
        [&](json::Value& d) {
          auto c = [&](const char* k) { return json::member(config_, k); };
          d["detector_runtime_backend"] = config_["runtime_backend"];
          d["detector_runtime_device"] = config_["runtime_device"];
          d["detector_runtime_device_name"] = json::member_or(config_, "runtime_device_name", "CPU");
          d["detector_requested_device"] = c("device");
          d["tracking_compute_mode"] = c("compute_mode");
          d["detector_cpu_intra_op_threads"] = c("cpu_intra_op_threads");
          d["detector_processing_device"] = det_.detector_on_gpu ? "gpu" : "cpu";
          d["detector_processing_device_label"] = det_.detector_on_gpu ? "GPU (CUDA)" : "CPU";
          d["detector_id"] = c("id");
          for (const char* k : {"model_sha256", "verifier_model_sha256", "fishness_threshold", "verifier_policy",
                                "verifier_input_size", "verifier_context_scale", "kind", "expected_objects",
                                "proposal_limit"})
            d[std::string("detector_") + k] = c(k);
          d["detector_inference_mode"] = json::member_or(config_, "inference_mode", "global");
          for (const char* k : {"tile_size", "tile_overlap", "duplicate_iou", "tile_edge_margin", "nms_iou"})
            d[std::string("detector_") + k] = c(k);
          d["detect_region_strategy"] = kDetectRegionStrategy;
          d["detector_validated_scope"] = c("validated_scope");
          d["detector_validation_warning_code"] = c("validation_warning_code");
          for (const char* k : {"experiment_scenario_id", "scenario_package_id", "scenario_package_version",
                                "scenario_package_artifact_sha256"})
            d[k] = c(k);
          d["detector_fusion_profile"] = c("fusion_profile");
          for (const char* k : {"input_channels", "input_shape", "history_frames", "neural_weight", "motion_weight",
                                "trajectory_weight", "minimum_fused_score", "model_prior_enabled", "detection_code"})
            d[std::string("detector_") + k] = c(k);
          d["detector_contour_fallback_enabled"] = json::member_or(config_, "allow_contour_fallback", true);
        },
        true);
  } catch (const std::exception& e) {
    line(std::string("[INIT WARNING] Failed to record detector runtime status: ") + e.what());
  }
}

// Area limits, switches, start frame, classifiers and track storage. A
// classifier or storage failure ends the run with status 1: no track can follow.
void Tracker::set_up_run() {
  if (s_.zone_height == 0) {
    line("[TASK ERROR] Invalid ramka numeric values: zone height is 0");
    throw Exit{1};
  }
  recompute_area_limits(s_);
  line("Площадь ограничена " + pystr(s_.min_area) + " : " + pystr(s_.max_area) + " ");
  det_.enable_counturs = json_truthy(json::member_or(config_, "allow_contour_fallback", true));
  loop_.cnt_start_frame = 0;
  if (task_.cnt_start_frame_str)
    if (auto v = py::parse_int(*task_.cnt_start_frame_str)) loop_.cnt_start_frame = *v;
  s_.enable_sendfragment_counturs = true;
  det_.enabled_bg_subtractor = det_.enabled_first_subtractor = det_.enable_counturs;
  std::error_code ec;
  stdfs::create_directories("log/counturs", ec);
  stdfs::create_directories("rec_imgs/counturs", ec);
  line("запущен в автономном режиме");
  line(std::to_string(s_.top_x) + " " + std::to_string(s_.top_y) + " " + std::to_string(s_.zone_height) + " " +
       std::to_string(s_.zone_width));
  sp::set_class_names(s_.kerasmodel1);

  stdfs::path fishmodels_dir = stdfs::path(det_.fish_dir) / "fishmodels";
  std::optional<stdfs::path> package_root;  // set when a package's folder holds the models
  try {
    json::Value deps = json::member(task_.datatask, "scenario_package_dependencies_json");
    std::string text = json_truthy(deps) ? (deps.is_string() ? deps.get<std::string>() : json::dumps(deps)) : "[]";
    json::Value list = json::loads(text);
    if (list.is_array()) {
      for (const auto& entry : list) {
        if (!entry.is_object()) {
          // Reading installPath of anything but an object is no guarded type error.
          std::cout << std::flush;
          std::cerr << "Traceback: a scenario package dependency is not an object: " << json::dumps(entry) << std::endl;
          throw Exit{1};
        }
        json::Value root = json::member(entry, "installPath");
        std::string r = json_truthy(root) ? pystr(root) : "";
        stdfs::path candidate = stdfs::path(r) / "fish" / "fishmodels";
        // A model reached through a link out of the package's folder is not the package's.
        if (!s_.kerasmodel1.empty() && stdfs::is_regular_file(candidate / s_.kerasmodel1, ec) &&
            zorvela::is_within(r.empty() ? stdfs::path(".") : stdfs::path(r), candidate / s_.kerasmodel1)) {
          fishmodels_dir = candidate;
          package_root = r.empty() ? stdfs::path(".") : stdfs::path(r);
          break;
        }
      }
    }
  } catch (const std::exception&) {
  }

  auto load = [&](const std::string& name, const char* first, const char* done) {
    const std::string path = (fishmodels_dir / name).string();
    try {
      line(first + path);
      if (package_root && !zorvela::is_within(*package_root, path))
        throw std::runtime_error("the model lies outside its package's folder: " + path);
      auto m = load_pose_model(path);
      line(done);
      return m;
    } catch (const std::exception& e) {
      line("Ошибка загрузки Модели: " + name + " Выход. " + e.what());
      std::cerr << "Traceback: " << e.what() << std::endl;
      throw Exit{1};
    }
  };
  det_.model1_path = (fishmodels_dir / s_.kerasmodel1).string();
  det_.model1 = load(s_.kerasmodel1, "[INIT] Loading pose classifier from: ", "[INIT] Model1 loaded successfully");
  s_.model1 = det_.model1.get();
  det_.frame_scores = std::make_unique<FrameCropScores>(*det_.model1);
  if (!s_.kerasmodel2.empty()) {
    det_.model2 = load(s_.kerasmodel2, "[INIT] Loading secondary pose classifier from: ", "[INIT] Model2 loaded successfully");
    s_.model2 = det_.model2.get();
  }

  try {
    const stdfs::path tracks_dir = sp::TrackStorage::path_tracks;
    stdfs::create_directories(tracks_dir);
    line("[INIT] Tracks directory: " + stdfs::absolute(tracks_dir).string());
    const std::string project = pystr(task_.project_ident), video = pystr(task_.video_ident);
    s_.ident_session = sp::prepare_storage("local", sp::TrackStorage::path_tracks, video, project, video);
    s_.trackStorages[s_.ident_session] = std::make_unique<sp::TrackStorage>(s_.ident_session, project, video);
    line("[INIT] TrackStorage created for project=" + project + ", video=" + video);
    if (task_.school_tracking_enabled) create_school_detections_file(s_, project, video);
  } catch (const std::exception& e) {
    line(std::string("Ошибка при создании сессии prepare_storage: ") + e.what());
    std::cerr << "Traceback: " << e.what() << std::endl;
    throw Exit{1};
  }
  s_.logger->info("start");
}

void Tracker::open_video() {
  if (s_.enable_gui_window) {
    try {
      // The window library ends the process when it finds no display, so look first.
      const char* x11 = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      if ((!x11 || !*x11) && (!wayland || !*wayland)) throw std::runtime_error("no display is available");
      cv::namedWindow("Tracking");
      cv::createTrackbar("Brightness", "Tracking", nullptr, 510);
      cv::setTrackbarPos("Brightness", "Tracking", 255);
      cv::createTrackbar("Contrast", "Tracking", nullptr, 254);
      cv::setTrackbarPos("Contrast", "Tracking", 130);
      cv::createTrackbar("ROIneed", "Tracking", nullptr, 10);
      cv::setTrackbarPos("ROIneed", "Tracking", 5);
    } catch (const std::exception& e) {
      line(std::string("[VIDEO TRACKER] OpenCV GUI is unavailable; continuing headless: ") + e.what());
      s_.enable_gui_window = false;
    }
  }
  video_.bg_subtractor = cv::createBackgroundSubtractorMOG2();
  // Only a regular file, through the file backend: a device (/dev/video0)
  // or any other path would be opened as a camera or a URL. Anything else
  // stays unopened and is reported at the first read.
  struct stat video_stat {};
  if (::stat(task_.video_source.c_str(), &video_stat) == 0 && S_ISREG(video_stat.st_mode))
    video_.video_capture.open(task_.video_source, cv::CAP_FFMPEG);
  double rate = video_.video_capture.get(cv::CAP_PROP_FPS);
  video_.fps = (std::isfinite(rate) && rate > 0) ? rate : 30.0;
  video_.measurement_integrity.emplace(video_.fps);
  line("Фреймов в секунду:  " + pystr(video_.fps) + " FPS");
  double frame_count = video_.video_capture.get(cv::CAP_PROP_FRAME_COUNT);
  line("Количество кадров:  " + pystr(frame_count));
  video_.total_frame_count = (std::isfinite(frame_count) && frame_count > 0) ? static_cast<long long>(frame_count) : 0;
  s_.frame_width = static_cast<int>(video_.video_capture.get(cv::CAP_PROP_FRAME_WIDTH));
  s_.frame_height = static_cast<int>(video_.video_capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  video_.fps2 = std::isfinite(rate) ? static_cast<int>(rate) : 0;
  // An unreadable video ends at the loop's first read and is reported there.
  if (!video_.video_capture.isOpened()) return;
  complete_tracking_arena(s_, s_.frame_width, s_.frame_height);
  if (s_.zone_height == 0) {
    line("[TASK ERROR] Invalid ramka numeric values: zone height is 0 px");
    throw Exit{1};
  }

  if (task_.mode_work == "server" && !s_.enable_gui_window) {
    video_.preview = std::make_unique<PreviewServer>(video_.fps2);
    if (video_.preview->start() <= 0) {
      video_.preview.reset();
      return;
    }
    const std::string mjpeg_url = video_.preview->stream_url(), frame_url = video_.preview->frame_url();
    line("[VIDEO TRACKER] MJPEG URL: " + mjpeg_url);
    line("[VIDEO TRACKER] Frame URL: " + frame_url);
    try {
      merge_status(
          [&](json::Value& d) {
            d["mjpeg_url"] = mjpeg_url;
            d["frame_url"] = frame_url;
          },
          false);
    } catch (const std::exception& e) {
      line(std::string("[VIDEO TRACKER] Failed to update status.json: ") + e.what());
    }
  }
}

bool Tracker::stop_requested() {
  try {
    const stdfs::path control = stdfs::path(task_.task_file).parent_path() / "control.json";
    std::error_code ec;
    if (!stdfs::exists(control, ec) || stdfs::file_size(control, ec) == 0 || ec) return false;
    json::Value c = json::loads(fs::read_file(control.string()));
    return c.is_object() && c.contains("action") && c["action"] == "stop";
  } catch (const std::exception&) {
    return false;
  }
}

// How many workers detect ahead of the frame loop. The temporal detector
// learns from every frame in order and a GPU runs one frame at a time well:
// those stay in the loop.
int Tracker::detector_workers() const {
  if (det_.detector_on_gpu || !video_.video_capture.isOpened()) return 0;
  if (dynamic_cast<const clip_sequence_detector::ZezivoDuridazeRoziDetector*>(det_.yoloinframe.get())) return 0;
  std::optional<int> wanted = options_.detector_workers;
  if (!wanted) {
    const char* raw = std::getenv("ZORVELA_TRACKER_DETECTOR_WORKERS");
    if (raw && *raw)
      if (auto v = py::parse_int(text::py_strip(raw))) wanted = static_cast<int>(std::clamp<long long>(*v, 0, 16));
  }
  if (!wanted) {
    // Each worker takes whole frames on one thread of its own (see
    // frame_loop), so all cores but the loop's and the decoder's go to them;
    // each holds its own networks (about 40 MB with the shipped ones).
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    wanted = static_cast<int>(std::clamp(cores > 2u ? cores - 2u : 1u, 1u, 12u));
  }
  return std::clamp(*wanted, 0, 16);
}

// The frame's detector run and classifier batch, on a worker with its own
// networks: the same steps the frame loop takes, on the untouched frame.
void Tracker::detect_ahead(DetectorLane& lane, FrameAhead& out, long long index, const cv::Mat& frame) {
  out.detected = false;
  out.detections.clear();
  out.classifier_ran = false;
  // The first frame is the reference and frames before the start frame are skipped.
  if (index < 1 || index < loop_.cnt_start_frame) return;
  // A few threads per frame at most: the frames side by side keep the cores busy.
  const onnx::ThreadBudget budget(worker_threads_);
  if (!lane.detector) {
    json::Value config = config_snapshot_;
    lane.own_detector = detection_core::load_detection_core(config);
    lane.detector = lane.own_detector.get();
  }
  if (!lane.model) {
    lane.model = load_pose_model(det_.model1_path);
    lane.scores = std::make_unique<FrameCropScores>(*lane.model);
  }
  const double region_started = monotonic_seconds();
  out.transform = detect_region::extract_detect_region(frame, lane.detector_frame, region_);
  out.region_seconds = monotonic_seconds() - region_started;
  out.detections = lane.detector->predict({lane.detector_frame}, confidence_);
  if (lane.detector_frame.datastart == frame.datastart) lane.detector_frame.release();
  out.profile = lane.detector->last_profile();
  out.detected = true;
  LastBoxes last;
  scan_fragments(s_, frame.rows, frame.cols, frame, out.transform, out.detections, lane.fragments, lane.pending,
                 nullptr, last);
  if (!lane.fragments.empty()) {
    const double started = monotonic_seconds();
    lane.scores->score(lane.fragments);
    out.classifier_seconds = monotonic_seconds() - started;
    out.classifier_ran = true;
    out.scores->swap_rows(*lane.scores);
  }
  lane.fragments.clear();
}

// The background model over the frame. Only the fall-backs read its mask,
// and only inside the arena (they mask the rest away before anything else);
// the model keeps one mixture per pixel, so learning the arena's bounding box
// alone gives exactly the same values there at a fraction of the cost. The
// local window shows the whole mask, so there the model sees the whole frame.
void Tracker::apply_background(const cv::Mat& image, cv::Mat& mask) {
  if (s_.enable_gui_window) {
    video_.bg_subtractor->apply(image, mask);
    return;
  }
  const cv::Rect box = background_box(image.size());
  learn_background_part(*video_.bg_subtractor, image(box), box, image.size(), video_.background_part, mask);
}

// The arena's bounding box, found once for the video's frame size.
cv::Rect Tracker::background_box(cv::Size frame) {
  if (!video_.background_box || video_.background_box_frame != frame) {
    video_.background_box = tracking_arena_box(s_, frame);
    video_.background_box_frame = frame;
  }
  return *video_.background_box;
}

// The background model's step for a frame, ahead of the loop and in frame
// order: what the loop does headless (the fixed brightness and contrast, then
// the model over the arena's box), on a copy of the untouched frame.
void Tracker::learn_background_ahead(DetectorLane& lane, FrameAhead& out, long long index, const cv::Mat& frame) {
  out.masked = false;
  if (!background_ahead_ || index < 1 || index < loop_.cnt_start_frame) return;
  const cv::Rect box = background_box(frame.size());
  frame(box).copyTo(lane.adjusted);
  cv::Mat adjusted = brightness_contrast(lane.adjusted, 255, 130);
  // Written in place only when the loop no longer holds the slot's last mask.
  if (out.mask.u && out.mask.u->refcount != 1) out.mask.release();
  learn_background_part(*video_.striped_background, adjusted, box, frame.size(), lane.part, out.mask);
  out.masked = true;
}

void Tracker::frame_loop() {
  loop_.tracking_completed = false;
  auto& profiler = s_.tracker_profiler;
  // The next frames decode while this one is tracked; "video_decode" is the wait for them.
  video::FrameReadAhead read_ahead(video_.video_capture);
  // With workers, the next frames' detector runs and classifier batches go
  // on ahead too; "detector_wait" is the wait for a frame's results.
  const int workers = detector_workers();
  std::vector<DetectorLane> lanes;
  std::vector<FrameAhead> results;
  // Declared before the workers, so their pool size comes back once they have ended.
  struct PoolSize {
    std::optional<int> threads;
    void emplace(int n) { threads = n; }
    ~PoolSize() {
      if (threads && cv::getNumThreads() != *threads) cv::setNumThreads(*threads);
    }
  } pool_size;
  std::unique_ptr<video::FramesInFlight> in_flight;
  struct ClearAhead {
    FrameAhead*& ahead;
    bool& background;
    ~ClearAhead() {
      ahead = nullptr;
      background = false;
    }
  } clear_ahead{ahead_, background_ahead_};
  if (workers > 0) {
    config_snapshot_ = config_;
    confidence_ = pyrepr::to_float(cfg_or(config_, "confidence_threshold", 0.25)).value_or(0.25);
    region_ = detect_region_options();
    // The cores the workers get (all but the loop's and the decoder's) are
    // shared out among them: a worker's networks run on its share, so the
    // machine is used when workers are few and never oversubscribed.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    worker_threads_ = std::max(1, static_cast<int>(cores > 2u ? cores - 2u : 1u) / workers);
    // Whole frames side by side, each on its worker's share, keep more of the
    // machine busy than parallel loops inside each frame's networks (their
    // threads mostly wait on one another). OpenCV keeps one pool per process:
    // sized to that share here, before the workers start, so no run resizes
    // it under another's parallel loop; the previous size comes back after.
    pool_size.emplace(cv::getNumThreads());
    if (cv::getNumThreads() != worker_threads_) cv::setNumThreads(worker_threads_);
    lanes.resize(static_cast<std::size_t>(workers));
    lanes[0].detector = det_.yoloinframe.get();
    results.resize(static_cast<std::size_t>(workers) + 1);
    for (auto& r : results) r.scores = std::make_unique<FrameCropScores>(*det_.model1);
    // The background model can learn ahead too, in frame order, when nothing
    // the loop finds can change its input: no window (its sliders set the
    // brightness) and fewer frames than the run of misses that switches the
    // model to frame differences.
    background_ahead_ = det_.enabled_bg_subtractor && !s_.enable_gui_window && video_.total_frame_count > 0 &&
                        video_.total_frame_count < kDifferenceLaneMisses;
    video::FramesInFlight::Work in_order;
    // Learned ahead, the model is the one thing done for one frame at a time,
    // so its bands go side by side; it takes the place of the run's model,
    // untouched until now (the same values, band by band).
    if (background_ahead_) {
      const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      video_.striped_background = std::make_unique<StripedBackground>(static_cast<int>(std::clamp(cores / 4u, 1u, 4u)));
    }
    if (background_ahead_)
      in_order = [this, &lanes, &results](int worker, int slot, long long index, const cv::Mat& frame) {
        learn_background_ahead(lanes[static_cast<std::size_t>(worker)], results[static_cast<std::size_t>(slot)], index,
                               frame);
      };
    in_flight = std::make_unique<video::FramesInFlight>(
        read_ahead, workers,
        [this, &lanes, &results](int worker, int slot, long long index, const cv::Mat& frame) {
          detect_ahead(lanes[static_cast<std::size_t>(worker)], results[static_cast<std::size_t>(slot)], index, frame);
        },
        std::move(in_order));
  }
  while (true) {
    loop_.frame_cycle_started = monotonic_seconds();
    if (s_.frame_number % 10 == 0 && stop_requested()) {
      line("[VIDEO TRACKER] Stop command received, exiting...");
      return;
    }
    double read_started = monotonic_seconds();
    bool ret;
    if (in_flight) {
      int slot = -1;
      ret = in_flight->next(loop_.decoded, slot, ahead_failure_);
      ahead_ = slot >= 0 ? &results[static_cast<std::size_t>(slot)] : nullptr;
      profiler.add("detector_wait", monotonic_seconds() - read_started);
    } else {
      ret = read_ahead.read(loop_.decoded);
      profiler.add("video_decode", monotonic_seconds() - read_started);
    }
    loop_.frame = loop_.decoded;
    if (!ret || loop_.frame.empty()) {
      loop_.tracking_completed = true;
      return;
    }
    ++loop_.frames_read;
    loop_.frame_preprocess_started = monotonic_seconds();
    const bool legacy = det_.enable_counturs || s_.enable_gui_window;
    // The copy keeps the detector's pixels from the in-place brightness step
    // on loop_.frame; learned ahead, that step works on a copy of its own and
    // loop_.frame gives way to the mask unwritten, so the frame itself serves.
    if (legacy && !background_ahead_) {
      video::copy_reusing(loop_.frame, loop_.frame_original);
    } else {
      loop_.frame_original = loop_.frame;
    }
    if (s_.enable_gui_window) {
      loop_.brightness = cv::getTrackbarPos("Brightness", "Tracking");
      loop_.contrast = cv::getTrackbarPos("Contrast", "Tracking");
    } else {
      loop_.brightness = 255;
      loop_.contrast = 130;
    }
    // Learned ahead, the model took its adjusted copy already; only the mask is read on.
    if (legacy && !background_ahead_) loop_.frame = brightness_contrast(loop_.frame, loop_.brightness, loop_.contrast);
    if (!loop_.have_prev_frame) {
      loop_.prev_frame = det_.enabled_first_subtractor ? loop_.frame.clone() : loop_.frame;
      loop_.have_prev_frame = true;
      now_.detector_temporal_state = "initial_reference_frame";
      now_.detector_predicted_x = now_.detector_predicted_y = now_.detector_motion_score = now_.detector_trajectory_score =
          now_.detector_fused_score = Value();
      auto initial = video_.measurement_integrity->process(std::nullopt, std::nullopt, false, 0.0);
      Value d = Value::dict({{"num", 0},         {"time", 0.0},  {"area", 0},    {"x", 0},   {"y", 0},
                             {"x_prev", -1},     {"y_prev", -1}, {"poza", ""},   {"accuracy", 0},
                             {"cm", "initial_reference_frame"},  {"w", 0},       {"h", 0},   {"cx", 0},
                             {"cy", 0},          {"x_zone", 0},  {"y_zone", 0}});
      d.set("zone_ratio", Value(round_half_even(s_.zone_ratio, 3)));
      d.set("z_score", 0);
      d.set("detection", "none");
      for (const char* k : {"detector_confidence", "classifier_confidence", "classifier_supports_detection",
                            "classifier_prediction_label", "classifier_prediction_confidence", "combined_confidence"})
        d.set(k, Value());
      add_detector_fields(d, config_, det_.detector_model_id, std::nullopt);
      add_all(d, detector_method_provenance(s_));
      d.set("detector_temporal_state", "initial_reference_frame");
      for (const char* k : {"detector_predicted_x", "detector_predicted_y", "detector_motion_score",
                            "detector_trajectory_score", "detector_fused_score"})
        d.set(k, Value());
      d.set("classifier_acceptance_threshold", Value(s_.min_accuracy / 100.0));
      d.set("tail_points_x", "");
      d.set("tail_points_y", "");
      d.set("tail_points_semantics", "trajectory_trail");
      d.set("tail_points_source", "centroid_history");
      d.set("source_tracker", "zorvela_lr_tracker");
      d.set("fps", Value(video_.fps));
      add_all(d, pyrepr::from_json(initial.as_track_fields()));
      s_.trackStorages.at(s_.ident_session)->track_storage_add(d);
      profiler.finish_frame(loop_.frame_cycle_started);
      continue;
    }
    ++loop_.cnt;
    ++s_.frame_number;
    if (loop_.cnt < loop_.cnt_start_frame) {
      profiler.finish_frame(loop_.frame_cycle_started);
      continue;
    }
    if (s_.frame_number == 1 || s_.frame_number % 5 == 0)
      line("start frame " + std::to_string(s_.frame_number + 1));
    // The difference lane waits for a very long run of misses.
    if (det_.enabled_first_subtractor && det_.enabled_bg_subtractor && loop_.fish_scoring_fail > kDifferenceLaneMisses &&
        loop_.fish_scoring_true > 10) {
      // Learned ahead only for videos too short to get here.
      if (background_ahead_) throw std::logic_error("the video holds more frames than it said");
      cv::Mat diff, mask;
      cv::absdiff(loop_.prev_frame, loop_.frame, diff);
      line("тяжёлая артилерия absdiff");
      apply_background(diff, mask);
      loop_.frame = mask;
    }
    s_.img_h = loop_.frame.rows;
    s_.img_w = loop_.frame.cols;
    // The background model learns from this frame while the detector looks
    // at its untouched copy; only the fall-backs read the mask. Where the two
    // share pixels the model runs first.
    const bool overlap_mask =
        det_.enabled_bg_subtractor && !background_ahead_ && loop_.frame_original.data != loop_.frame.data;
    if (det_.enabled_bg_subtractor && !background_ahead_) {
      // Written in place only when no one else still holds last frame's mask.
      if (loop_.foreground.u && loop_.foreground.u->refcount != 1) loop_.foreground.release();
      if (overlap_mask) {
        background_.start([this] { apply_background(loop_.frame, loop_.foreground); });
      } else {
        apply_background(loop_.frame, loop_.foreground);
        loop_.frame = loop_.foreground;
      }
    }
    sp::trace("Кадр " + std::to_string(s_.img_w) + "/" + std::to_string(s_.img_h));
    s_.frame_original = &loop_.frame_original;
    now_.yolo_x = now_.yolo_y = now_.yolo_w = now_.yolo_h = 0;
    loop_.x_frg = loop_.y_frg = loop_.w_frg = loop_.h_frg = 0;
    loop_.x_control = loop_.y_control = loop_.w_control = loop_.h_control = 0;
    now_.comment = "*";
    now_.yolo_fish_scoring = now_.contour_fish_scoring = now_.memory_fish_scoring = now_.fish_scoring = false;
    now_.detector_confidence = now_.classifier_confidence = now_.combined_confidence = now_.classifier_supports_detection =
        now_.classifier_prediction_label = now_.classifier_prediction_confidence = Value();
    now_.area_detect = 0;

    try {
      detector_pass();
    } catch (...) {
      // The model's job reads this frame: it ends before the frame goes.
      try {
        background_.wait();
      } catch (...) {
      }
      throw;
    }
    if (background_ahead_) {
      if (!ahead_ || !ahead_->masked) throw std::logic_error("the frame's background mask was not learned ahead");
      loop_.frame = ahead_->mask;
    }
    if (overlap_mask) {
      const double wait_started = monotonic_seconds();
      background_.wait();
      profiler.add("background_wait", monotonic_seconds() - wait_started);
      loop_.frame = loop_.foreground;
    }
    fall_backs();
    track_row();
    overlays_and_preview();
    if (auto update = profiler.finish_frame(loop_.frame_cycle_started)) line(tracker_timing::tagged_line(*update));
  }
}

void Tracker::detector_pass() {
  auto& profiler = s_.tracker_profiler;
  profiler.add("frame_preprocess", monotonic_seconds() - loop_.frame_preprocess_started);
  now_.yolo_found = false;
  now_.proposals.clear();
  std::vector<Candidate> candidates;
  now_.detector_temporal_state = now_.detector_predicted_x = now_.detector_predicted_y = now_.detector_motion_score =
      now_.detector_trajectory_score = now_.detector_fused_score = Value();

  detect_region::DetectRegionTransform transform;
  std::vector<detection_core::Result> own_detections;
  FrameAhead* ahead = ahead_;
  if (ahead) {
    // A worker's failure surfaces here, at its frame, as the loop's own would.
    if (ahead_failure_) std::rethrow_exception(std::exchange(ahead_failure_, nullptr));
    if (!ahead->detected) throw std::logic_error("the frame's detection did not run ahead of the loop");
    profiler.add("detect_region", ahead->region_seconds);
    transform = ahead->transform;
    profiler.add_detector_profile(ahead->profile);
  } else {
    double region_started = monotonic_seconds();
    detect_region::DetectRegionOptions region = detect_region_options();
    // Written again each frame unless the detector still holds last frame's image.
    cv::Mat& detector_frame = loop_.detector_frame;
    transform = detect_region::extract_detect_region(loop_.frame_original, detector_frame, region);
    profiler.add("detect_region", monotonic_seconds() - region_started);

    const double conf = pyrepr::to_float(cfg_or(config_, "confidence_threshold", 0.25)).value_or(0.25);
    own_detections = det_.yoloinframe->predict({detector_frame}, conf);
    // A header over the frame itself is let go, so next frame's copy reuses the frame's buffer.
    if (detector_frame.datastart == loop_.frame_original.datastart) detector_frame.release();
    profiler.add_detector_profile(det_.yoloinframe->last_profile());
  }
  const std::vector<detection_core::Result>& detections = ahead ? ahead->detections : own_detections;
  // Only the temporal detector keeps a decision; the single-frame one has none.
  if (const auto* temporal = dynamic_cast<const clip_sequence_detector::ZezivoDuridazeRoziDetector*>(det_.yoloinframe.get())) {
    if (const auto& decision = temporal->last_decision()) {
      now_.detector_temporal_state = decision->state;
      now_.detector_motion_score = decision->motion_score;
      now_.detector_trajectory_score = decision->trajectory_score;
      now_.detector_fused_score = decision->fused_score;
      if (decision->predicted_xy) {
        auto mapped = transform.map_xywh((*decision->predicted_xy)[0], (*decision->predicted_xy)[1], 0.0, 0.0);
        now_.detector_predicted_x = mapped[0];
        now_.detector_predicted_y = mapped[1];
      }
    }
  }

  for (const auto& result : detections) {
    const auto& boxes = result.boxes;
    if (boxes.xywh.empty()) continue;
    for (std::size_t i = 0; i < boxes.xywh.size(); ++i) {
      const auto& b = boxes.xywh[i];
      auto m = transform.map_xywh(b[0], b[1], b[2], b[3]);
      if (s_.school_detections_file) {
        long long sx = static_cast<long long>(m[0]), sy = static_cast<long long>(m[1]),
                  sw = static_cast<long long>(m[2]), sh = static_cast<long long>(m[3]);
        double score = i < boxes.conf.size() ? static_cast<double>(boxes.conf[i]) : 1.0;
        if (sw != 0 && sh != 0 && detector_candidate_in_tracking_arena(s_, sx, sy, sw, sh))
          append_school_detection(s_, s_.frame_number, sx, sy, sw, sh, score,
                                  detection_appearance_signature(s_, &loop_.frame_original, sx, sy, sw, sh));
      }
    }
  }

  // Every fragment that reaches the classifier is found first; their inputs
  // then go through the network as one batch, and each classifier call below
  // takes its own row.
  auto& fragments = loop_.classifier_fragments;
  auto& pending = loop_.classifier_pending;
  LastBoxes last{now_.yolo_x, now_.yolo_y, now_.yolo_w, now_.yolo_h, loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg};
  scan_fragments(s_, s_.img_h, s_.img_w, loop_.frame_original, transform, detections, fragments, pending,
                 &now_.proposals, last);
  now_.yolo_x = last.yolo_x;
  now_.yolo_y = last.yolo_y;
  now_.yolo_w = last.yolo_w;
  now_.yolo_h = last.yolo_h;
  loop_.x_frg = last.x_frg;
  loop_.y_frg = last.y_frg;
  loop_.w_frg = last.w_frg;
  loop_.h_frg = last.h_frg;
  // The rows a worker scored ahead answer for the same fragments here (each
  // classifier call checks its input against the row's before taking it).
  FrameCropScores& frame_scores = ahead ? *ahead->scores : *det_.frame_scores;
  if (!fragments.empty()) {
    if (ahead) {
      if (ahead->classifier_ran) profiler.add("pose_classifier", ahead->classifier_seconds, 0);
    } else {
      const double batch_started = monotonic_seconds();
      det_.frame_scores->score(fragments);
      // Part of the classifier's time, though no call of its own.
      profiler.add("pose_classifier", monotonic_seconds() - batch_started, 0);
    }
  }
  for (std::size_t k = 0; k < pending.size(); ++k) {
    const auto& p = pending[k];
    const Box& e = p.expanded;
    frame_scores.select(k);
    auto [scoring, prediction] = analize_predict(s_, frame_scores, fragments[k], e[0], e[1], e[2], e[3], "yoloinframe");
    const Value* acc = prediction.is_dict() ? prediction.find("accuracy") : nullptr;
    auto cls_conf = acc ? track_measure::normalize_confidence(pyrepr::to_float(*acc)) : std::nullopt;
    auto norm_det = p.det_conf.is_none() ? std::nullopt
                                         : track_measure::normalize_confidence(std::optional<double>(p.det_conf.as_double()));
    const Value* label = prediction.is_dict() ? prediction.find("name") : nullptr;
    candidates.push_back({norm_det.value_or(0.0), p.det_conf, opt(cls_conf), scoring, label ? *label : Value(), prediction,
                          p.cx, p.cy, p.fragment});
  }
  // The views go now, so next frame's copy can reuse the frame's buffer.
  fragments.clear();
  if (candidates.empty()) return;
  const Candidate* best = &candidates[0];
  for (const auto& c : candidates)
    if (c.score > best->score) best = &c;
  now_.yolo_fish_scoring = true;
  now_.yolo_found = true;
  now_.detector_confidence = best->detector_confidence;
  now_.classifier_supports_detection = best->supports;
  now_.classifier_prediction_label = best->label;
  now_.classifier_prediction_confidence = best->classifier_confidence;
  now_.classifier_confidence = best->supports ? now_.classifier_prediction_confidence : Value();
  now_.predict_socket_json = best->prediction.is_dict() ? best->prediction : Value::dict();
  if (!best->supports) {
    now_.predict_socket_json.set("name", "fish_pose_unclassified");
    now_.predict_socket_json.set("accuracy",
                             Value(now_.detector_confidence.is_none() ? 0.0 : now_.detector_confidence.as_double() * 100.0));
  }
  for (const char* k : {"yoloff", "cx", "cy", "x_frame", "y_frame"})
    if (!now_.predict_socket_json.find(k)) now_.predict_socket_json.set(k, 0);
  now_.yolo_x = best->cx;
  now_.yolo_y = best->cy;
  loop_.x_frg = best->fragment[0];
  loop_.y_frg = best->fragment[1];
  loop_.w_frg = best->fragment[2];
  loop_.h_frg = best->fragment[3];
}

void Tracker::fall_backs() {
  if (!now_.yolo_fish_scoring && det_.enable_counturs) {
    now_.check_counturs_counter = 0;
    while (true) {
      ++now_.check_counturs_counter;
      double tresh;
      cv::Mat image;
      if (now_.check_counturs_counter == 1) {
        tresh = 250;
        image = loop_.frame;
      } else if (now_.check_counturs_counter == 4) {
        break;
      } else {
        loop_.contrast = now_.check_counturs_counter == 2 ? 150 : 200;
        tresh = now_.check_counturs_counter == 2 ? 200 : 150;
        image = brightness_contrast(loop_.frame, loop_.brightness, loop_.contrast);
      }
      auto r = check_counturs(s_, image, pyrepr::to_float(loop_.prev_v_x_frame).value_or(-1),
                              pyrepr::to_float(loop_.prev_v_y_frame).value_or(-1), loop_.area_v_prev, tresh);
      if (now_.check_counturs_counter == 1) {
        sp::trace("Результат check_counturs", pyrepr::Value(r.contour_fish_scoring_final));
      } else {
        sp::trace("Результат check_counturs_counter #" + std::to_string(now_.check_counturs_counter),
                  pyrepr::Value(r.contour_fish_scoring_final));
      }
      now_.area_detect = r.area_out;
      loop_.x_frg = r.x_out;
      loop_.y_frg = r.y_out;
      loop_.w_frg = r.w_out;
      loop_.h_frg = r.h_out;
      now_.contour_fish_scoring = r.contour_fish_scoring_final;
      now_.predict_socket_json = r.predict_socket_json;
      sp::trace(now_.predict_socket_json);
      if (now_.contour_fish_scoring && loop_.w_frg > 0 && loop_.h_frg > 0) {
        loop_.x_control = loop_.x_frg;
        loop_.y_control = loop_.y_frg;
        loop_.w_control = loop_.w_frg;
        loop_.h_control = loop_.h_frg;
        Box p = s_.coord_resize(loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg, s_.img_h, s_.img_w, 80, 20);
        loop_.x_prev = p[0];
        loop_.y_prev = p[1];
        loop_.w_prev = p[2];
        loop_.h_prev = p[3];
        double area = pyrepr::to_float(now_.area_detect).value_or(0);
        if (area > 0) loop_.area_v_prev = area;
        Box z = s_.coord_resize(loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg, s_.img_h, s_.img_w, 0, 0);
        loop_.x_frg = z[0];
        loop_.y_frg = z[1];
        loop_.w_frg = z[2];
        loop_.h_frg = z[3];
        break;
      }
    }
  }
  if (!now_.contour_fish_scoring && loop_.fish_scoring_fail > 1 && loop_.w_prev > 10 && loop_.h_prev > 10 && loop_.fish_scoring_true > 20) {
    sp::trace("Проверим последнее известное место", loop_.x_prev, loop_.y_prev, loop_.w_prev, loop_.h_prev);
    loop_.x_frg = loop_.x_prev;
    loop_.y_frg = loop_.y_prev;
    loop_.w_frg = loop_.w_prev;
    loop_.h_frg = loop_.h_prev;
    cv::Rect roi = cv::Rect(loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg) & cv::Rect(0, 0, loop_.frame_original.cols, loop_.frame_original.rows);
    cv::Mat output3 = loop_.frame_original(roi);
    std::tie(now_.memory_fish_scoring, now_.predict_socket_json) =
        analize_predict(s_, *det_.model1, output3, loop_.x_frg, loop_.y_frg, loop_.w_frg, loop_.h_frg, "memory");
  }
  auto field = [&](const char* k) {
    const Value* v = now_.predict_socket_json.find(k);
    return v ? *v : Value(0);
  };
  auto rounded_accuracy = [&] {
    auto a = pyrepr::to_float(field("accuracy"));
    return Value(round_half_even(a.value_or(0.0), 2));
  };
  if (now_.contour_fish_scoring || now_.memory_fish_scoring) {
    now_.name = field("name");
    now_.accuracy = rounded_accuracy();
    loop_.v_cx = field("cx");
    loop_.v_cy = field("cy");
    now_.v_x_frame = field("x_frame");
    now_.v_y_frame = field("y_frame");
    now_.yoloff = field("yoloff");
    now_.fish_scoring = true;
    ++loop_.fish_scoring_true;
    loop_.fish_scoring_fail = 0;
  } else if (now_.yolo_fish_scoring) {
    const Value* n = now_.predict_socket_json.find("name");
    if (!n || !pyrepr::truthy(*n)) now_.predict_socket_json.set("name", "fish_light_inframe");
    now_.name = field("name");
    now_.accuracy = rounded_accuracy();
    now_.yoloff = field("yoloff");
    now_.v_x_frame = now_.yolo_x;
    now_.v_y_frame = now_.yolo_y;
    now_.fish_scoring = true;
    ++loop_.fish_scoring_true;
    loop_.fish_scoring_fail = 0;
  } else {
    ++loop_.fish_scoring_fail;
    sp::trace("объект не определен, подряд", static_cast<long long>(loop_.fish_scoring_fail));
    now_.fish_scoring = false;
    now_.name = "";
    now_.accuracy = 0;
    loop_.v_cx = loop_.v_cy = now_.v_x_frame = now_.v_y_frame = now_.yoloff = 0;
    now_.detection_type = "none";
  }
  if (now_.fish_scoring) {
    if (!now_.yolo_fish_scoring) {
      now_.classifier_confidence = opt(track_measure::normalize_confidence(pyrepr::to_float(now_.accuracy)));
      now_.classifier_supports_detection = true;
      now_.classifier_prediction_label = now_.name;
      now_.classifier_prediction_confidence = now_.classifier_confidence;
    }
    std::vector<double> parts;
    if (!now_.detector_confidence.is_none())
      if (auto d = track_measure::normalize_confidence(std::optional<double>(now_.detector_confidence.as_double()))) parts.push_back(*d);
    if (pyrepr::truthy(now_.classifier_supports_detection) && !now_.classifier_confidence.is_none())
      parts.push_back(now_.classifier_confidence.as_double());
    if (!parts.empty()) {
      double sum = 0;
      for (double p : parts) sum += p;
      now_.combined_confidence = sum / static_cast<double>(parts.size());
    }
    auto x = pyrepr::to_float(now_.v_x_frame).value_or(0), y = pyrepr::to_float(now_.v_y_frame).value_or(0);
    if (!point_in_tracking_arena(s_, x, y))
      now_.comment += " outzone v_x_frame=" + pyrepr::str(now_.v_x_frame) + " v_y_frame=" + pyrepr::str(now_.v_y_frame);
  }
  if (now_.yolo_fish_scoring) {
    json::Value code = json::member(config_, "detection_code");
    now_.detection_type = json_truthy(code) ? pystr(code) : "detector";
    sp::trace("**************************** определен объект ============DETECTOR", now_.accuracy);
  }
  if (now_.contour_fish_scoring) {
    now_.detection_type = "countur " + std::to_string(now_.check_counturs_counter);
    sp::trace("**************************** определен объект ============КОНТУР", now_.accuracy);
  }
  if (now_.memory_fish_scoring) {
    now_.detection_type = "memory";
    sp::trace("********************* определен объект ----------- MEMORY !!!!!!" + pyrepr::str(now_.accuracy));
  }
}

void Tracker::track_row() {
  auto& profiler = s_.tracker_profiler;
  double started = monotonic_seconds();
  std::string tail_x, tail_y;
  auto join = [](const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out;
  };
  if (loop_.v_tail_points_y) tail_y = join(*loop_.v_tail_points_y);
  if (loop_.v_tail_points_x) tail_x = join(*loop_.v_tail_points_x);
  if (now_.comment != "*") now_.comment = "**" + now_.comment;
  const double sample_time = static_cast<double>(s_.frame_number) / video_.fps;
  std::optional<double> mx, my;
  bool in_arena = false;
  if (now_.fish_scoring) {
    mx = pyrepr::to_float(now_.v_x_frame);
    my = pyrepr::to_float(now_.v_y_frame);
    in_arena = point_in_tracking_arena(s_, mx.value_or(0), my.value_or(0));
  }
  std::optional<double> confidence;
  if (!now_.combined_confidence.is_none()) confidence = now_.combined_confidence.as_double();
  auto m = video_.measurement_integrity->process(mx, my, now_.fish_scoring, sample_time, confidence, in_arena);
  Value fields = pyrepr::from_json(m.as_track_fields());
  now_.v_x_frame = m.raw_x ? Value(*m.raw_x) : Value(0);
  now_.v_y_frame = m.raw_y ? Value(*m.raw_y) : Value(0);
  Value x_zone = (m.raw_x && s_.zone_width > 0) ? Value((*m.raw_x - s_.top_x) / s_.zone_width * 100) : Value(0);
  Value y_zone = (m.raw_y && s_.zone_height > 0) ? Value((*m.raw_y - s_.top_y) / s_.zone_height * 100) : Value(0);
  Value ax = (m.analysis_x && s_.zone_width > 0) ? Value((*m.analysis_x - s_.top_x) / s_.zone_width * 100) : Value();
  Value ay = (m.analysis_y && s_.zone_height > 0) ? Value((*m.analysis_y - s_.top_y) / s_.zone_height * 100) : Value();
  const double z = m.innovation_mahalanobis ? std::sqrt(std::max(0.0, *m.innovation_mahalanobis)) : 0.0;

  Value d = Value::dict({{"num", static_cast<long long>(s_.frame_number)},
                         {"time", Value(round_half_even(sample_time, 6))},
                         {"area", now_.area_detect},
                         {"x", now_.v_x_frame},
                         {"y", now_.v_y_frame},
                         {"x_prev", loop_.prev_v_x_frame},
                         {"y_prev", loop_.prev_v_y_frame},
                         {"poza", now_.name},
                         {"accuracy", now_.accuracy},
                         {"cm", now_.comment},
                         {"w", loop_.w_frg},
                         {"h", loop_.h_frg},
                         {"cx", loop_.v_cx},
                         {"cy", loop_.v_cy},
                         {"x_zone", x_zone},
                         {"y_zone", y_zone},
                         {"analysis_x_zone", ax},
                         {"analysis_y_zone", ay},
                         {"zone_ratio", Value(round_half_even(s_.zone_ratio, 3))},
                         {"z_score", Value(round_half_even(z, 3))},
                         {"z_score_semantics", "kalman_innovation_distance"},
                         {"x_zone_prev", loop_.x_zone_prev},
                         {"y_zone_prev", loop_.y_zone_prev},
                         {"yoloff", now_.yoloff},
                         {"detection", now_.detection_type},
                         {"detector_confidence", now_.detector_confidence},
                         {"classifier_confidence", now_.classifier_confidence},
                         {"classifier_supports_detection", now_.classifier_supports_detection},
                         {"classifier_prediction_label", now_.classifier_prediction_label},
                         {"classifier_prediction_confidence", now_.classifier_prediction_confidence},
                         {"combined_confidence", now_.combined_confidence}});
  add_detector_fields(d, config_, det_.detector_model_id, s_.min_accuracy / 100.0);
  add_all(d, detector_method_provenance(s_));
  d.set("detector_temporal_state", now_.detector_temporal_state);
  d.set("detector_predicted_x", now_.detector_predicted_x);
  d.set("detector_predicted_y", now_.detector_predicted_y);
  d.set("detector_motion_score", now_.detector_motion_score);
  d.set("detector_trajectory_score", now_.detector_trajectory_score);
  d.set("detector_fused_score", now_.detector_fused_score);
  d.set("classifier_model_id", s_.kerasmodel1);
  d.set("classifier_runtime_backend", std::string(det_.model1->classifier().runtime_backend()));
  const auto& sha = det_.model1->classifier().artifact_sha256();
  d.set("classifier_runtime_artifact_sha256", sha ? Value(*sha) : Value());
  d.set("tail_points_x", tail_x);
  d.set("tail_points_y", tail_y);
  d.set("tail_points_semantics", "trajectory_trail");
  d.set("tail_points_source", "centroid_history");
  d.set("source_tracker", "zorvela_lr_tracker");
  d.set("fps", Value(video_.fps));
  add_all(d, fields);

  if (m.qc_status == "valid") {
    loop_.x_zone_prev = x_zone;
    loop_.y_zone_prev = y_zone;
    loop_.prev_v_x_frame = now_.v_x_frame;
    loop_.prev_v_y_frame = now_.v_y_frame;
  }
  if (m.qc_status == "suspect")
    line("[TRACK QC] Suspect raw measurement retained at frame " + std::to_string(s_.frame_number) + ": " +
         tuple_of_texts(m.qc_reasons));
  sp::trace("*** track_storage_add:");
  sp::trace(d);
  auto& storage = *s_.trackStorages.at(s_.ident_session);
  try {
    storage.track_storage_add(d);
  } catch (const std::exception& e) {
    s_.logger->error(std::string("Ошибка track_storage_add:") + e.what());
  }
  profiler.add("track_record", monotonic_seconds() - started);
  double tail_started = monotonic_seconds();
  try {
    auto tail = sp::get_tail_points(storage);
    loop_.v_tail_points_x = std::move(tail.first);
    loop_.v_tail_points_y = std::move(tail.second);
  } catch (const std::exception&) {
    loop_.v_tail_points_x = std::vector<std::string>{};
    loop_.v_tail_points_y = std::vector<std::string>{};
    s_.logger->error("Ошибка get_tail_points");
  }
  profiler.add("trajectory_tail", monotonic_seconds() - tail_started);
}

void Tracker::overlays_and_preview() {
  auto& profiler = s_.tracker_profiler;
  const bool server = task_.mode_work == "server";
  const bool due = server && !s_.enable_gui_window && video_.preview && video_.preview->preview_viewer_active() &&
                   video_.preview->preview_frame_due();
  double overlay_started = monotonic_seconds();
  const bool draw = s_.enable_gui_window || due;
  cv::Mat& img = loop_.frame_original;
  const cv::Scalar yellow(0, 255, 255), purple(255, 0, 255), white(255, 255, 255), green(0, 255, 0);
  const double acc = pyrepr::to_float(now_.accuracy).value_or(0);
  const bool light = now_.name.is_str() && now_.name.as_str().find("_light_") != std::string::npos;
  if (draw && now_.fish_scoring && acc > s_.min_accuracy && light) {
    cv::rectangle(img, cv::Point(loop_.x_frg, loop_.y_frg), cv::Point(loop_.x_frg + loop_.w_frg, loop_.y_frg + loop_.h_frg), yellow, 1);
    cv::putText(img, now_.name.as_str() + ": " + pyrepr::str(now_.accuracy), cv::Point(loop_.x_frg, loop_.y_frg - 15),
                cv::FONT_HERSHEY_SIMPLEX, 0.5, purple, 2);
    if (pyrepr::to_float(now_.yoloff).value_or(0) > 0)
      cv::putText(img, "*", cv::Point(loop_.x_frg, loop_.y_frg + 10), cv::FONT_HERSHEY_SIMPLEX, 0.5, green, 2);
  }
  if (draw && now_.yolo_found) {
    cv::rectangle(img, cv::Point(now_.yolo_x, now_.yolo_y), cv::Point(now_.yolo_x + 4, now_.yolo_y + 4), white, 4);
    cv::putText(img, "*", cv::Point(s_.img_w - 40, s_.top_y + 30), cv::FONT_HERSHEY_SIMPLEX, 1, green, 2);
  }
  if (draw && task_.detector_candidate_overlay) {
    const cv::Scalar orange(255, 180, 0);
    for (const auto& p : now_.proposals) {
      int left = static_cast<int>(p.cx - p.w / 2.0), top = static_cast<int>(p.cy - p.h / 2.0);
      int right = static_cast<int>(p.cx + p.w / 2.0), bottom = static_cast<int>(p.cy + p.h / 2.0);
      cv::rectangle(img, cv::Point(left, top), cv::Point(right, bottom), orange, 1);
      char score[32] = "?";
      if (!p.score.is_none()) std::snprintf(score, sizeof score, "%.2f", p.score.as_double());
      cv::putText(img, "#" + std::to_string(p.rank) + " " + score, cv::Point(std::max(2, left), std::max(16, top - 3)),
                  cv::FONT_HERSHEY_SIMPLEX, 0.45, orange, 1, cv::LINE_AA);
    }
  }
  if (draw) {
    const auto& xs = loop_.v_tail_points_x, &ys = loop_.v_tail_points_y;
    if (xs && ys && xs->size() > 5 && xs->size() == ys->size()) {
      cv::Point last;
      for (std::size_t i = 0; i < xs->size(); ++i) {
        cv::Point pt(std::stoi((*xs)[i]), std::stoi((*ys)[i]));
        if (i > 0) cv::line(img, pt, last, cv::Scalar(0, 0, 255), 2, cv::LINE_AA);
        last = pt;
      }
    } else {
      sp::trace("НЕТ КОРРЕКТНОГО TAIL POINTS!!!");
    }
  }
  std::string progress = std::to_string(s_.frame_number);
  if (video_.total_frame_count > 0) {
    double pct = std::clamp(static_cast<double>(s_.frame_number) / video_.total_frame_count * 100.0, 0.0, 100.0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", pct);
    progress += "/" + std::to_string(video_.total_frame_count) + " (" + buf + "%)";
  }
  if (s_.enable_gui_window) {
    draw_tracking_arena_overlay(s_, img, {255, 255, 255}, 2);
    cv::putText(img, progress + " fps:" + std::to_string(video_.fps2) + " / " + pystr(video_.fps),
                cv::Point(s_.top_x + 10, s_.top_y + 30), cv::FONT_HERSHEY_SIMPLEX, 1, white, 2);
  }
  // Only a published preview frame shows the zone; nothing else reads these pixels.
  if (due) {
    draw_tracking_arena_overlay(s_, img, {0, 255, 0}, 4);
    cv::putText(img, "ZONE", cv::Point(s_.top_x, std::max(s_.top_y - 6, 14)), cv::FONT_HERSHEY_SIMPLEX, 0.5, green, 2);
    cv::putText(img, progress, cv::Point(s_.top_x + 10, s_.top_y + 30), cv::FONT_HERSHEY_SIMPLEX, 1, white, 2);
  }
  if (s_.enable_gui_window) cv::imshow("Tracking", img);
  profiler.add("overlay_render", monotonic_seconds() - overlay_started);
  if (due) {
    double encode_started = monotonic_seconds();
    try {
      std::vector<unsigned char> buf;
      if (cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, JPEG_QUALITY}))
        video_.preview->publish(std::make_shared<const std::string>(buf.begin(), buf.end()), s_.frame_number);
    } catch (const std::exception& e) {
      line(std::string("[VIDEO TRACKER] Failed to encode frame for HTTP: ") + e.what());
    }
    profiler.add("preview_encode", monotonic_seconds() - encode_started);
  }
  if (s_.enable_gui_window) {
    if (loop_.w_control > 0 && loop_.h_control > 0)
      cv::rectangle(loop_.frame, cv::Point(loop_.x_control, loop_.y_control), cv::Point(loop_.x_control + loop_.w_control, loop_.y_control + loop_.h_control),
                    white, 2);
    cv::imshow("Control", loop_.frame);
    try {
      if ((cv::waitKey(30) & 0xFF) == 27) throw Exit{-1};
    } catch (const cv::Exception& e) {
      line(std::string("[VIDEO TRACKER] OpenCV waitKey unavailable; disabling GUI controls: ") + e.what());
      s_.enable_gui_window = false;
    }
  }
}

int Tracker::end_of_run() {
  // A video that never gave a frame is no completed run: nothing was tracked.
  const bool unreadable = loop_.tracking_completed && loop_.frames_read == 0;
  std::vector<std::string> published_paths;
  for (auto& [key, storage] : s_.trackStorages) {
    try {
      storage->flush();
      if (loop_.tracking_completed && !unreadable) {
        auto published = storage->publish();
        if (published && !published->empty()) {
          published_paths.push_back(*published);
          line("[VIDEO TRACKER] Track published: " + *published);
        }
      } else {
        line("[VIDEO TRACKER] Tracking did not reach the end of the video; track left unpublished at " +
             storage->full_path_track);
      }
    } catch (const std::exception& e) {
      s_.logger->error(std::string("Failed to finalize track: ") + e.what());
      line(std::string("[VIDEO TRACKER] Failed to finalize track: ") + e.what());
    }
  }
  video_.video_capture.release();
  if (s_.enable_gui_window) cv::destroyAllWindows();
  const std::string performance_path = (stdfs::path(task_.task_file).parent_path() / "performance.json").string();
  json::Value summary;
  try {
    summary = s_.tracker_profiler.write(performance_path);
    line(tracker_timing::tagged_line(summary));
  } catch (const std::exception& e) {
    summary = s_.tracker_profiler.summary();
    line(std::string("[TRACKER PERF] Failed to persist telemetry: ") + e.what());
  }
  if (video_.preview) {
    line("[VIDEO TRACKER] Stopping MJPEG server...");
    video_.preview->shutdown();
    line("[VIDEO TRACKER] MJPEG server stopped");
  }
  if (unreadable) line("[VIDEO TRACKER ERROR] The video could not be opened or held no frame: " + task_.video_source);
  const char* wrapped = std::getenv("ZORVELA_TRACKER_WRAPPED");
  try {
    auto merged = merge_status_file(
        (stdfs::path(task_.task_file).parent_path() / "status.json").string(), [&](json::Value& d) {
          d["track_published"] = !published_paths.empty();
          d["tracker_timing"] = summary;
          d["tracker_timing_path"] = performance_path;
          if (unreadable) {
            d["status"] = "error";
            d["message"] = "The video could not be opened or held no frame";
          } else if (!loop_.tracking_completed) {
            d["status"] = "stopped";
            d["message"] = "Tracking stopped before the end of the video; the incomplete track was not published";
          } else if (wrapped && std::string(wrapped) == "1") {
            d["status"] = "running";
            d["phase"] = "base_track_complete";
            d["message"] = "Base track complete; finalizing derived measurements...";
          } else {
            d["status"] = "completed";
            d["phase"] = "completed";
            d["message"] = "Tracking completed successfully";
          }
        },
        false);
    if (merged) line("[VIDEO TRACKER] Status updated to " + (*merged)["status"].get<std::string>());
  } catch (const std::exception& e) {
    line(std::string("[VIDEO TRACKER] Failed to update status.json: ") + e.what());
  }
  line("[VIDEO TRACKER] Exiting normally");
  return unreadable ? 1 : 0;
}

int Tracker::run() {
  try {
    start_up();
    set_up_detector();
    set_up_run();
    use_coord_resize(s_);
    open_video();
    try {
      frame_loop();
    } catch (const Exit& e) {
      if (e.status != -1) throw;  // Esc in the local window ends the loop only
    }
    return end_of_run();
  } catch (const Exit& e) {
    return e.status;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "[TRACKER ERROR] " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

TrackerTask read_task(const std::vector<std::string>& argv, DetectionSetUp& state) {
  TrackerTask t;
  Value args = Value::list();
  for (const auto& a : argv) args.append(a);
  line(pyrepr::repr(args));
  if (argv.size() == 3) {
    t.task_file = argv[1];
    line("[TASK] Reading task file: " + t.task_file);
    std::error_code ec;
    if (!stdfs::exists(t.task_file, ec)) {
      line("[TASK ERROR] Task file does not exist: " + t.task_file);
      throw TaskRefusal{1};
    }
    try {
      std::string content = fs::read_file(t.task_file);
      // Read as UTF-8 text, as the job's other files are.
      if (auto bad = zorvela::text::utf8_decode_error(content)) throw std::runtime_error(*bad);
      line("[TASK] Task file content: " + content);
      t.datatask = json::loads(content);
    } catch (const std::exception& e) {
      line(std::string("[TASK ERROR] Исключение на загрузке json параметров задания: ") + e.what());
      std::cerr << "Traceback: " << e.what() << std::endl;
      throw TaskRefusal{1};
    }
    try {
      if (!t.datatask.is_object()) throw std::invalid_argument("task.json does not hold an object");
      Value missing = Value::list();
      for (const char* key : {"video_ident", "project_ident", "keras1", "ramka"})
        if (!t.datatask.contains(key)) missing.append(key);
      if (missing.size()) {
        line("[TASK ERROR] Missing required fields in task.json: " + pyrepr::repr(missing));
        throw TaskRefusal{1};
      }
      t.video_ident = t.datatask["video_ident"];
      t.project_ident = t.datatask["project_ident"];
      json::Value mode = json::member(t.datatask, "tracking_subject_mode");
      std::string mode_text = json_truthy(mode) ? pystr(mode) : "single_animal";
      t.tracking_subject_mode = text::py_strip(mode_text);
      json::Value count = json::member(t.datatask, "expected_animal_count");
      if (!json_truthy(count)) count = 1;
      t.expected_animal_count = 1;
      if (count.is_number() || count.is_string()) {
        auto f = pyrepr::to_float(pyrepr::from_json(count));
        if (f && std::isfinite(*f))
          t.expected_animal_count = std::clamp<long long>(static_cast<long long>(std::trunc(*f)), 1, 100);
      }
      t.school_tracking_enabled = t.tracking_subject_mode == "school" && t.expected_animal_count > 1;
      t.detector_candidate_overlay = json_truthy(json::member_or(t.datatask, "detector_candidate_overlay", false));
      line("[TASK] Video ID: " + pystr(t.video_ident) + ", Project ID: " + pystr(t.project_ident));
      line("[TASK] Tracking subject mode: " + t.tracking_subject_mode +
           ", expected animals: " + std::to_string(t.expected_animal_count));
      if (t.datatask.contains("video_path")) {
        const json::Value& vp = t.datatask["video_path"];
        if (!vp.is_string()) throw std::invalid_argument("video_path must be text");
        t.video_source = vp.get<std::string>();
        line("[TASK] Using video_path from task.json: " + t.video_source);
        if (!stdfs::exists(t.video_source.empty() ? "." : t.video_source, ec)) {
          line("[TASK ERROR] Video file does not exist: " + t.video_source);
          throw TaskRefusal{1};
        }
      } else {
        if (!t.video_ident.is_string()) throw std::invalid_argument("can only concatenate str (not \"" +
                                                                   std::string(t.video_ident.type_name()) + "\") to str");
        t.video_source = "./video/upload/" + t.video_ident.get<std::string>();
        line("[TASK] Using legacy video path: " + t.video_source);
      }
      const json::Value& k1 = t.datatask["keras1"];
      t.kerasmodel1 = k1.is_string() ? k1.get<std::string>() : pystr(k1);
      json::Value k2 = json::member_or(t.datatask, "keras2", "");
      t.kerasmodel2 = k2.is_string() ? k2.get<std::string>() : pystr(k2);
      line("[TASK] Keras models: model1=" + t.kerasmodel1 + ", model2=" + t.kerasmodel2);
      // A classifier is one file of the models folder: a name that is a path
      // would open any file of the machine as a model.
      for (const std::string* name : {&t.kerasmodel1, &t.kerasmodel2})
        if (!name->empty() && (!zorvela::is_safe_path_component(*name) || name->find('\\') != std::string::npos))
          throw TaskError("[TASK ERROR] Pose classifier must be a file name inside the models folder: " + *name);
      const json::Value& ramka = t.datatask["ramka"];
      if (!ramka.is_string()) throw std::invalid_argument("ramka must be text");
      setup_tracking_arena(state, ramka.get<std::string>(), json::member(t.datatask, "tracking_arena_shape"),
                           json::member(t.datatask, "tracking_arena_circle_json"));
    } catch (const TaskRefusal&) {
      throw;
    } catch (const TaskError& e) {
      line(e.what());
      throw TaskRefusal{1};
    } catch (const std::exception& e) {
      line(std::string("[TASK ERROR] Исключение на парсинге параметров задания: ") + e.what());
      std::cerr << "Traceback: " << e.what() << std::endl;
      throw TaskRefusal{1};
    }
    t.mode_work = argv[2];
    if (t.mode_work == "local") {
      t.enable_gui_window = true;
      std::cout << "cnt_start_frame:" << std::flush;
      std::string text;
      if (!std::getline(std::cin, text)) {
        std::cerr << "EOFError: EOF when reading a line" << std::endl;
        throw TaskRefusal{1};
      }
      t.cnt_start_frame_str = text;
    } else if (t.mode_work == "server") {
      t.cnt_start_frame_str = "0";
    }
  }
  if (t.kerasmodel1.empty() || t.video_source.empty()) {
    line("[TASK ERROR] Не заданы обязательные параметры. kerasmodel1='" + t.kerasmodel1 + "', video_source='" +
         t.video_source + "'");
    line("[TASK ERROR] Проверьте task.json файл");
    throw TaskRefusal{1};
  }
  return t;
}

int run_tracker(const std::vector<std::string>& argv, const TrackerOptions& options) {
  Tracker tracker(argv, options);
  return tracker.run();
}

}  // namespace zorvela::sidepair_tracker
