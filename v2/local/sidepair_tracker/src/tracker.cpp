// The run from the command line to its end: task, detector and classifier
// set-up, the opened video, the end of run. The frame loop and its parts are
// in frame_loop.cpp, crop_queue.cpp and box_memory.cpp.
#include "sidepair_tracker/tracker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "base/json.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/status_merge.h"
#include "base/stop_signal.h"
#include "base/text.h"
#include "base/utf8.h"
#include "common/pyrepr.h"
#include "common/tracker_report.h"
#include "common/wanted_frames.h"
#include "detect_region/detect_region.h"
#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "run_logbook/run_logbook.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/track_storage.h"
#include "sidepair_tracker/arena.h"
#include "sidepair_tracker/coord_resize.h"
#include "sidepair_tracker/model_loading.h"
#include "sidepair_tracker/preview_server.h"
#include "sidepair_tracker/run_state.h"
#include "sidepair_tracker/school.h"
#include "sidepair_tracker/task.h"
#include "tracker_run.h"

namespace zorvela::sidepair_tracker::detail {

// The arena the detector looks at, as the task set it.
detect_region::DetectRegionOptions Tracker::detect_region_options() const {
  detect_region::DetectRegionOptions region;
  region.shape = s_.tracking_arena_shape;
  region.rectangle = json::Value::array({s_.top_x, s_.top_y, s_.zone_width, s_.zone_height});
  // The circle is handed over only once it is known in pixels; for a zone given in percent that
  // takes the frame size, which open_video supplies.
  if (s_.tracking_arena_circle_px)
    region.circle = json::Value::array(
        {s_.tracking_arena_circle_px->cx, s_.tracking_arena_circle_px->cy, s_.tracking_arena_circle_px->radius});
  return region;
}

namespace {

// The shared merge's lock and unique-temporary write, around a strict read of
// our own: an unreadable or foreign status file is reported and left as it is.
std::optional<json::Value> merge_status_file(const std::string& path, const std::function<void(json::Value&)>& update,
                                             bool allow_bom) {
  // Filled as the last step of the callback, so it stays empty when reading, parsing or updating
  // throws, and a caller can tell whether a merged record exists.
  std::optional<json::Value> merged;
  status::MergeOptions o;
  o.merge = false;
  o.require_existing = true;
  status::merge_json_file(
      path,
      [&](json::Value& record) {
        json::ReadOptions read;
        read.allow_bom = allow_bom;
        // The file is read and parsed here, replacing whatever record came in, so that a damaged
        // file raises an error instead of being overwritten by a fresh object.
        record = json::loads(fs::read_file(path), read);
        if (!record.is_object()) throw std::runtime_error("status file does not hold a JSON object");
        update(record);
        merged = record;
      },
      o);
  return merged;
}

}  // namespace

// Drops the merged record, which suits updates made during set-up. end_of_run needs the record
// itself and calls merge_status_file directly.
void Tracker::merge_status(const std::function<void(json::Value&)>& update, bool allow_bom) {
  merge_status_file(zorvela::job_folder::status_file_beside(task_.task_file).string(), update, allow_bom);
}

// Task file and command line; refusals end with status 1.
void Tracker::start_up() {
  // Binding the functions library opens its run log before anything is
  // written; the tracker opens its own after the FISH_DIR line. Each opens
  // once per process, as loading a module does. A run log that cannot be
  // opened ends the run.
  const auto open_run_log = [](const auto& open) {
    try {
      open();
    } catch (const std::exception& e) {
      // Standard output is flushed first so that the lines already printed come before the error
      // when both streams go to one log.
      std::cout << std::flush;
      std::cerr << "Traceback: the run log cannot be opened: " << e.what() << std::endl;
      throw Exit{1};
    }
  };
  open_run_log([] { sp::logger().open(); });
  // A folder given in the options wins over the module's own. The detector config and the default
  // classifier folder are both looked up from it, so it has to be set before set_up_detector.
  det_.fish_dir = options_.fish_dir ? *options_.fish_dir : detection_core::module_dir();
  line("[INIT] FISH_DIR: " + det_.fish_dir);
  open_run_log([] {
    static run_logbook::Logger& own_logger = run_logbook::get_logger("sidepair_tracker");
    (void)own_logger;
  });
  try {
    // Besides returning the task, read_task writes the tracking arena into s_, which set_up_run
    // and open_video build on.
    task_ = read_task(argv_, s_);
  } catch (const TaskRefusal& r) {
    // The reader has already printed its reason, so only the status is carried on, as the Exit
    // that run turns into its return value.
    throw Exit{r.status};
  }
  s_.kerasmodel1 = task_.kerasmodel1;
  s_.kerasmodel2 = task_.kerasmodel2;
  // This copy may later be switched off when no window can be opened, while the task's own flag
  // keeps what was asked for. Code after open_video has to read the copy in s_.
  s_.enable_gui_window = task_.enable_gui_window;
}

// Resolves the detector's config, loads the detector and records the outcome in the job's status
// file. A failure to resolve or load ends the run with status 1; a failure to record it is printed
// as a warning and tracking continues.
void Tracker::set_up_detector() {
  try {
    auto integrity = options_.integrity ? *options_.integrity : detection_core::product_model_integrity();
    config_ = detection_core::resolve_detector_config(task_.datatask, det_.fish_dir, true, integrity);
    // Checked before the lookup, so a config without the key fails at this point with the key's
    // name in the message.
    if (!config_.contains("model_path")) throw std::out_of_range("'model_path'");
    det_.yolo_model_path = pystr(config_["model_path"]);
    line("[INIT] Loading detector '" + pystr(json::member(config_, "label")) + "' (" +
         pystr(json::member(config_, "kind")) + ", source=" + pystr(json::member(config_, "source")) + ")");
    line("[INIT] Detector path: " + det_.yolo_model_path);
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined counts as
    // absent and gets the same plain message.
    if (!stdfs::exists(det_.yolo_model_path, ec)) {
      line("[INIT ERROR] Detector model does not exist: " + det_.yolo_model_path);
      throw Exit{1};
    }
    det_.yoloinframe = detection_core::load_detection_core(config_);
    keep_results_exact(*det_.yoloinframe);
    det_.yolo_runtime_device = pystr(json::member_or(config_, "runtime_device", "cpu"));
    if (!config_.contains("runtime_backend")) throw std::out_of_range("'runtime_backend'");
    // Just the exact backend name "cuda" counts as GPU. Any other value is reported as CPU, here
    // and in the status file, and brings the warning below.
    det_.detector_on_gpu = config_["runtime_backend"] == "cuda";
    line(std::string("[INIT] Detector processing device: ") + (det_.detector_on_gpu ? "GPU (CUDA)" : "CPU") + " [" +
         pystr(json::member_or(config_, "runtime_device_name", "CPU")) + "]");
    if (!det_.detector_on_gpu)
      line(
          "[INIT WARNING] The detector runs on the CPU. Tracking will be far slower than on a GPU. Install the "
          "optional NVIDIA runtime (v2/local/requirements-gpu-cu128.txt) to use the graphics card.");
  } catch (const Exit&) {
    // Passed on unchanged, so that an absent model, already reported above, is not reported a
    // second time as a failure to load.
    throw;
  } catch (const std::exception& e) {
    line(std::string("[INIT ERROR] Failed to load detector: ") + e.what());
    std::cerr << "Traceback: " << e.what() << std::endl;
    throw Exit{1};
  }
  json::Value id = json::member(config_, "id");
  // Without a usable id the model's file name stands in: a path ending in models/fish.onnx gives
  // "fish.onnx".
  det_.detector_model_id = json_truthy(id) ? pystr(id) : stdfs::path(det_.yolo_model_path).filename().string();

  const stdfs::path status = zorvela::job_folder::status_file_beside(task_.task_file);
  std::error_code ec;
  // A run without a status file beside its task has nothing to update. This leaves the whole
  // method, so set-up that must happen in each run belongs above this line.
  if (!stdfs::is_regular_file(status, ec)) return;
  try {
    // Loading accepted a config without this key by falling back to "cpu". The record asks for the
    // real value, and its absence costs the status update but not the run.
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
          // These keys gain a prefix, so "kind" is stored as "detector_kind". The scenario keys
          // further down keep their names unchanged.
          for (const char* k :
               {"model_sha256", "verifier_model_sha256", "fishness_threshold", "verifier_policy", "verifier_input_size",
                "verifier_context_scale", "kind", "expected_objects", "proposal_limit"})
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
          // The default of true has to match the one set_up_run uses for the same key, or the
          // status would report a different setting from the one in force.
          d["detector_contour_fallback_enabled"] = json::member_or(config_, "allow_contour_fallback", true);
        },
        true);
  } catch (const std::exception& e) {
    // The status record is information for others, so failing to write it does not stop a detector
    // that has loaded.
    line(std::string("[INIT WARNING] Failed to record detector runtime status: ") + e.what());
  }
}

// Area limits, switches, start frame, classifiers and track storage. A
// classifier or storage failure ends the run with status 1: no track can follow.
void Tracker::set_up_run() {
  // Tests the height as the task gave it, before the area limits are derived from the zone.
  // open_video tests it again once the zone has been fitted to the frame.
  if (s_.zone_height == 0) {
    line("[TASK ERROR] Invalid ramka numeric values: zone height is 0");
    throw Exit{1};
  }
  recompute_area_limits(s_);
  line("Площадь ограничена " + pystr(s_.min_area) + " : " + pystr(s_.max_area) + " ");
  det_.enable_counturs = json_truthy(json::member_or(config_, "allow_contour_fallback", true));
  loop_.cnt_start_frame = 0;
  // Text that is absent or does not parse leaves the start at frame 0: "120" starts at 120 and
  // "abc" at 0.
  if (task_.cnt_start_frame_str)
    if (auto v = py::parse_int(*task_.cnt_start_frame_str)) loop_.cnt_start_frame = *v;
  s_.enable_sendfragment_counturs = true;
  // The config's contour fallback setting drives both subtractor switches as well, so a detector
  // that forbids the fallback turns all three off together.
  det_.enabled_bg_subtractor = det_.enabled_first_subtractor = det_.enable_counturs;
  // The paths are relative, so the folders appear under the directory the process was started in.
  for (const char* folder : {"log/counturs", "rec_imgs/counturs"}) {
    try {
      stdfs::create_directories(folder);
    } catch (const std::exception& e) {
      std::cerr << "Traceback: " << e.what() << std::endl;
      throw Exit{1};
    }
  }
  std::error_code ec;
  line("запущен в автономном режиме");
  line(std::to_string(s_.top_x) + " " + std::to_string(s_.top_y) + " " + std::to_string(s_.zone_height) + " " +
       std::to_string(s_.zone_width));
  sp::set_class_names(s_.kerasmodel1);

  // The default place for the classifiers. The search below may replace it with the folder of a
  // scenario package, and then both classifiers are loaded from there.
  stdfs::path fishmodels_dir = stdfs::path(det_.fish_dir) / "fishmodels";
  std::optional<stdfs::path> package_root;  // set when a package's folder holds the models
  try {
    json::Value deps = json::member(task_.datatask, "scenario_package_dependencies_json");
    // The list may arrive as JSON text or as a value already parsed. The latter is dumped to text
    // so both take one path, and an absent or empty value counts as an empty list.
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
        // An entry without an install path is looked up relative to the working directory, which
        // is why its root becomes "." further down.
        std::string r = json_truthy(root) ? pystr(root) : "";
        stdfs::path candidate = stdfs::path(r) / "fish" / "fishmodels";
        // A model reached through a link out of the package's folder is not the package's.
        if (!s_.kerasmodel1.empty() && stdfs::is_regular_file(candidate / s_.kerasmodel1, ec) &&
            zorvela::is_within(r.empty() ? stdfs::path(".") : stdfs::path(r), candidate / s_.kerasmodel1)) {
          // The first package that holds the first classifier wins, and later entries are not
          // looked at.
          fishmodels_dir = candidate;
          package_root = r.empty() ? stdfs::path(".") : stdfs::path(r);
          break;
        }
      }
    }
  } catch (const std::exception&) {
  }

  // Loads one classifier and ends the run with status 1 on failure. Both classifiers go through
  // it, so they share the folder, the package check and the error text.
  auto load = [&](const std::string& name, const char* first, const char* done) {
    const std::string path = (fishmodels_dir / name).string();
    try {
      line(first + path);
      // The search above tested the first classifier only. Checking again at load time covers the
      // second one, whose name may lead through a link to a place outside the package.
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
  det_.model1 = load(s_.kerasmodel1, "[INIT] Loading pose classifier from: ", "[INIT] Model1 loaded successfully");
  // det_ owns the model and s_ borrows a plain pointer, as does the line for the second model.
  // Replacing or freeing a model in det_ means renewing the pointer in s_ too.
  s_.model1 = det_.model1.get();
  det_.frame_scores = std::make_unique<FrameCropScores>(*det_.model1);
  // The second classifier is optional: an empty name skips the load and leaves the pointer in s_
  // as it was.
  if (!s_.kerasmodel2.empty()) {
    det_.model2 =
        load(s_.kerasmodel2, "[INIT] Loading secondary pose classifier from: ", "[INIT] Model2 loaded successfully");
    s_.model2 = det_.model2.get();
  }

  try {
    const stdfs::path tracks_dir = sp::TrackStorage::path_tracks;
    stdfs::create_directories(tracks_dir);
    line("[INIT] Tracks directory: " + stdfs::absolute(tracks_dir).string());
    const std::string project = pystr(task_.project_ident), video = pystr(task_.video_ident);
    // The session ident returned here is the key under which the storage is kept. publish_tracks
    // later walks the same map to flush and publish.
    s_.ident_session = sp::prepare_storage("local", sp::TrackStorage::path_tracks, video, project, video);
    s_.trackStorages[s_.ident_session] = std::make_unique<sp::TrackStorage>(s_.ident_session, project, video);
    line("[INIT] TrackStorage created for project=" + project + ", video=" + video);
    // Creating the sidecar inside this block means that an unusable id or an unwritable folder
    // ends the run now, before any frame has been tracked.
    if (task_.school_tracking_enabled) create_school_detections_file(s_, project, video);
  } catch (const std::exception& e) {
    line(std::string("Ошибка при создании сессии prepare_storage: ") + e.what());
    std::cerr << "Traceback: " << e.what() << std::endl;
    throw Exit{1};
  }
  s_.logger->info("start");
}

// Opens the window if one is wanted, then the video, and derives the rate, frame count and sizes
// the loop works with. The zone is completed only after the capture is open because it needs the
// frame size. The preview server comes last, as it takes the frame rate.
void Tracker::open_video() {
  if (s_.enable_gui_window) {
    try {
      // The window library ends the process when it finds no display, so look first.
      const char* x11 = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      // One of the two variables is enough, and a variable that is set but empty counts as absent.
      if ((!x11 || !*x11) && (!wayland || !*wayland)) throw std::runtime_error("no display is available");
      cv::namedWindow("Tracking");
      cv::createTrackbar("Brightness", "Tracking", nullptr, 510);
      cv::setTrackbarPos("Brightness", "Tracking", loop_.start_value_Brightness);
      cv::createTrackbar("Contrast", "Tracking", nullptr, 254);
      cv::setTrackbarPos("Contrast", "Tracking", loop_.start_value_Contrast);
      cv::createTrackbar("ROIneed", "Tracking", nullptr, 10);
      cv::setTrackbarPos("ROIneed", "Tracking", 5);
    } catch (const std::exception& e) {
      line(std::string("[VIDEO TRACKER] OpenCV GUI is unavailable; continuing headless: ") + e.what());
      // The run goes on without a window. Clearing this flag also keeps end_of_run from closing
      // windows that could not be set up.
      s_.enable_gui_window = false;
    }
  }
  video_.bg_subtractor = cv::createBackgroundSubtractorMOG2();
  open_capture();
  const double rate = video_.rate;
  // A container may report no rate, or one that is zero or not finite; 30 is then assumed. A rate
  // of 29.97 is kept as it is.
  video_.fps = (std::isfinite(rate) && rate > 0) ? rate : 30.0;
  video_.effective_fps = video_.fps;
  // Built from the effective rate, so the assignment above has to come first.
  video_.measurement_integrity.emplace(video_.effective_fps);
  line("Фреймов в секунду:  " + pystr(video_.fps) + " FPS");
  const double frame_count = video_.frame_count;
  line("Количество кадров:  " + pystr(frame_count));
  // Zero stands for an unknown length: a count that is zero, negative or not finite cannot be used
  // as a total.
  video_.total_frame_count = (std::isfinite(frame_count) && frame_count > 0) ? static_cast<long long>(frame_count) : 0;
  s_.frame_width = static_cast<int>(video_.width);
  s_.frame_height = static_cast<int>(video_.height);
  // The whole-number rate is cut, not rounded, so 29.97 gives 29. It comes from the reported rate
  // and not from the fallback, so a reported 0 stays 0 here while fps is 30.
  video_.fps2 = std::isfinite(rate) ? static_cast<int>(rate) : 0;
  // An unreadable video ends at the loop's first read and is reported there;
  // up to then its run is set up as any other, but a zone in percent of its
  // frame of no size would be no zone at all, so that one stays as given.
  if (video_.opened || !s_.ramka_is_percent) {
    complete_tracking_arena(s_, s_.frame_width, s_.frame_height);
    // A height that was not zero as given can still come to 0 px once it is scaled to the frame,
    // so the test made in set_up_run is repeated on the result.
    if (s_.zone_height == 0) {
      line("[TASK ERROR] Invalid ramka numeric values: zone height is 0 px");
      throw Exit{1};
    }
  } else {
    sync_tracking_arena_circle_px(s_, s_.frame_width, s_.frame_height);
    line("[TASK] Tracking arena shape: " + s_.tracking_arena_shape);
  }

  // The stream replaces the local window: it is started in server mode and not while a window is
  // in use.
  if (task_.mode_work == "server" && !s_.enable_gui_window) {
    video_.preview = std::make_unique<PreviewServer>(video_.fps2);
    video_.mjpeg_port = video_.preview->start();
    // Without a usable port the server object is dropped, so end_of_run does not try to stop it,
    // and no URLs are published. Tracking itself goes on.
    if (*video_.mjpeg_port <= 0) {
      video_.preview.reset();
      return;
    }
    const std::string mjpeg_url = video_.preview->stream_url(), frame_url = video_.preview->frame_url();
    video_.mjpeg_url = mjpeg_url;
    video_.frame_url = frame_url;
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
      // The preview works without being announced in the status file, so a failed update is
      // reported and no more.
      line("[VIDEO TRACKER] Failed to update " + std::string(zorvela::job_folder::kStatusFile) + ": " + e.what());
    }
  }
}

// Only a regular file, through the file backend: a device (/dev/video0) or
// any other path would be opened as a camera or a URL. Anything else stays
// unopened and is reported at the first read.
void Tracker::open_capture() {
  struct stat video_stat {};
  // stat follows links, so a link to a regular file is accepted, while a link to a device is
  // refused like the device itself.
  if (::stat(task_.video_source.c_str(), &video_stat) == 0 && S_ISREG(video_stat.st_mode)) {
    // A picture OpenCV's reader would convert past its planes' ends.
    if (auto refusal = video::cropped_picture_refusal(task_.video_source)) video_.refusal = std::move(*refusal);
    else video_.video_capture.open(task_.video_source, cv::CAP_FFMPEG);
  }
  // An unopened capture answers 0 to these queries. open_video then sets 30 frames per second, an
  // unknown length and a frame of 0 by 0, and the failure shows at the first read.
  video_.rate = video_.video_capture.get(cv::CAP_PROP_FPS);
  video_.frame_count = video_.video_capture.get(cv::CAP_PROP_FRAME_COUNT);
  video_.width = video_.video_capture.get(cv::CAP_PROP_FRAME_WIDTH);
  video_.height = video_.video_capture.get(cv::CAP_PROP_FRAME_HEIGHT);
  video_.opened = video_.video_capture.isOpened();
}

// Looks for a stop request in the control file beside the task. Whatever cannot be read as one
// counts as no request, so a file caught half written does not end the run and can still be
// understood at a later call.
bool Tracker::stop_requested() {
  try {
    const stdfs::path control = zorvela::job_folder::control_file_beside(task_.task_file);
    std::error_code ec;
    // An empty file is no request. The error code is tested last because a failing file_size
    // returns a huge number rather than 0 and shows its failure there.
    if (!stdfs::exists(control, ec) || stdfs::file_size(control, ec) == 0 || ec) return false;
    const std::string text = fs::read_file(control.string());
    // Read as UTF-8 text: bytes that are no UTF-8 make no request.
    if (!utf8::valid(text)) return false;
    json::Value c = json::loads(text);
    // Just an object whose action is exactly "stop" counts; other keys beside it are ignored.
    return c.is_object() && c.contains("action") && c["action"] == "stop";
  } catch (const std::exception&) {
    return false;
  }
}

// Flushes each storage and publishes it when the run reached the end of a readable video. The
// result lists the paths published, so it may be empty after a run that otherwise went well.
std::vector<std::string> Tracker::publish_tracks(bool unreadable) {
  std::vector<std::string> published_paths;
  for (auto& [key, storage] : s_.trackStorages) {
    // The guard sits inside the loop so that one storage that fails to flush or publish does not
    // keep the others from being finished.
    try {
      storage->flush();
      if (loop_.tracking_completed && !unreadable) {
        auto published = storage->publish();
        // No path, or an empty one, means nothing was published: no line is printed for the job
        // script and the path is left out of the result.
        if (published && !published->empty()) {
          published_paths.push_back(*published);
          // The job script learns the run's result from this line.
          line(std::string(tracker_report::kTrackPublished) + *published);
        }
      } else {
        // The rows tracked so far stay in the working file, named for whoever takes them up.
        line("[VIDEO TRACKER] Tracking did not reach the end of the video; track left unpublished at " +
             storage->full_path_track);
      }
    } catch (const std::exception& e) {
      s_.logger->error(std::string("Failed to finalize track: ") + e.what());
      line(std::string("[VIDEO TRACKER] Failed to finalize track: ") + e.what());
    }
  }
  return published_paths;
}

// Closes the run: tracks, video, windows, timings, preview and then the status file, which has to
// come late because it records what was published and measured. A run stopped before its first
// frame is not unreadable, since it did not complete; it ends as "stopped" with status 0.
int Tracker::end_of_run() {
  // A video that never gave a frame is no completed run: nothing was tracked.
  const bool unreadable = loop_.tracking_completed && loop_.frames_read == 0;
  const std::vector<std::string> published_paths = publish_tracks(unreadable);
  video_.video_capture.release();
  if (s_.enable_gui_window) cv::destroyAllWindows();
  const std::string performance_path = (stdfs::path(task_.task_file).parent_path() / "performance.json").string();
  json::Value summary;
  try {
    summary = s_.tracker_profiler.write(performance_path);
    line(tracker_timing::tagged_line(summary));
  } catch (const std::exception& e) {
    // When the timings cannot be saved, they are taken from memory, so the status file still
    // receives them.
    summary = s_.tracker_profiler.summary();
    line(std::string("[TRACKER PERF] Failed to persist telemetry: ") + e.what());
  }
  if (video_.preview) {
    line("[VIDEO TRACKER] Stopping MJPEG server...");
    video_.preview->shutdown();
    line("[VIDEO TRACKER] MJPEG server stopped");
  }
  if (unreadable)
    line("[VIDEO TRACKER ERROR] " + (video_.refusal.empty()
                                         ? "The video could not be opened or held no frame: " + task_.video_source
                                         : video_.refusal));
  loop_.published_track_paths = Value::list(std::vector<Value>(published_paths.begin(), published_paths.end()));
  loop_.tracker_timing_summary = pyrepr::from_json(summary);
  loop_.performance_path = performance_path;
  loop_.status_file = zorvela::job_folder::status_file_beside(task_.task_file).string();
  // Set to "1" when further steps follow the tracker in the same job; the status must then stay
  // "running" although the base track is done.
  const char* wrapped = std::getenv("ZORVELA_TRACKER_WRAPPED");
  try {
    auto merged = merge_status_file(
        *loop_.status_file,
        [&](json::Value& d) {
          // The branches below go by rank: unreadable, then stopped, then wrapped, then completed.
          // A wrapped run that was stopped is therefore marked "stopped" and not "running". The
          // first two leave the phase as it stood in the file.
          d["track_published"] = !published_paths.empty();
          d["tracker_timing"] = summary;
          d["tracker_timing_path"] = performance_path;
          if (unreadable) {
            d["status"] = "error";
            d["message"] =
                video_.refusal.empty() ? std::string("The video could not be opened or held no frame") : video_.refusal;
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
    // Without a merged record there is no new status to report, and status_data keeps its former
    // value.
    if (merged) {
      loop_.status_data = pyrepr::from_json(*merged);
      line("[VIDEO TRACKER] Status updated to " + (*merged)["status"].get<std::string>());
    }
  } catch (const std::exception& e) {
    line("[VIDEO TRACKER] Failed to update " + std::string(zorvela::job_folder::kStatusFile) + ": " + e.what());
  }
  // Printed after the status update has been tried, so whoever waits for this line does not read
  // the file too early.
  line(std::string(tracker_report::kRunEnded));
  return unreadable ? 1 : 0;
}

int Tracker::run() {
  // SIGTERM and SIGINT (the job's stop, or a stop of this process alone) end
  // the frame loop as a stop request does; wakes of an earlier run in this
  // process are let go.
  stop_signal::StopSignals stop_signals;
  stop_signal::take_wakes();
  // Held from here to the end of the run, unless released through variables_lock_, because the run
  // variables are shared by the whole process.
  std::unique_lock<std::mutex> variables(RunVariables::mutex());
  variables_lock_ = &variables;
  RunVariables::begin(*this);
  // Undoes the registration on each way out, exceptions included. Being declared after the lock,
  // it is destroyed first, so the pointer to that local lock is cleared before the lock itself
  // goes.
  struct Ended {
    Tracker& run;
    ~Ended() {
      RunVariables::end(run);
      run.variables_lock_ = nullptr;
    }
  } ended{*this};
  try {
    // The order matters: the detector needs the task and the model folder from start_up,
    // set_up_run reads the resolved config, and open_video needs the arena and the switches from
    // both.
    start_up();
    set_up_detector();
    set_up_run();
    use_coord_resize(s_);
    open_video();
    try {
      frame_loop();
    } catch (const Exit& e) {
      // Status -1 falls through to end_of_run, so the rows are still flushed and the status
      // updated. Any other Exit skips that and becomes the return value below.
      if (e.status != -1) throw;  // Esc in the local window ends the loop only
    }
    return end_of_run();
  } catch (const Exit& e) {
    // Whoever threw the Exit has already printed the reason, so nothing more is said here.
    return e.status;
  } catch (const std::exception& e) {
    std::cout << std::flush;
    std::cerr << "[TRACKER ERROR] " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace zorvela::sidepair_tracker::detail

namespace zorvela::sidepair_tracker {

// The task reader and the entry point share the run's helpers.
using namespace detail;

// Turns the command line and the task file into a TrackerTask and writes the arena into state.
// Refusals print their reason and throw TaskRefusal with status 1, so a returned task has a first
// classifier and a video source.
TrackerTask read_task(const std::vector<std::string>& argv, DetectionSetUp& state) {
  TrackerTask t;
  Value args = Value::list();
  for (const auto& a : argv) args.append(a);
  line(pyrepr::repr(args));
  // Expects the program name, the task file and the mode. With any other number of arguments the
  // whole block is skipped, and the check at the end refuses the run because both required names
  // are still empty.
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
      if (!t.datatask.is_object())
        throw std::invalid_argument(std::string(zorvela::job_folder::kTaskFile) + " does not hold an object");
      // All absent keys are gathered first, so that one message names them together.
      Value missing = Value::list();
      for (const char* key : {"video_ident", "project_ident", "keras1", "ramka"})
        if (!t.datatask.contains(key)) missing.append(key);
      if (missing.size()) {
        line("[TASK ERROR] Missing required fields in " + std::string(zorvela::job_folder::kTaskFile) + ": " +
             pyrepr::repr(missing));
        throw TaskRefusal{1};
      }
      t.video_ident = t.datatask["video_ident"];
      t.project_ident = t.datatask["project_ident"];
      json::Value mode = json::member(t.datatask, "tracking_subject_mode");
      std::string mode_text = json_truthy(mode) ? pystr(mode) : "single_animal";
      t.tracking_subject_mode = text::py_strip(mode_text);
      json::Value count = json::member(t.datatask, "expected_animal_count");
      // A count that is null, 0 or empty text is taken as 1.
      if (!json_truthy(count)) count = 1;
      t.expected_animal_count = 1;
      if (count.is_number() || count.is_string()) {
        auto f = pyrepr::to_float(pyrepr::from_json(count));
        // The fraction is cut and the result held between 1 and 100: 2.9 gives 2, 250 gives 100
        // and -3 gives 1. A value that is not a finite number leaves the 1 set above.
        if (f && std::isfinite(*f))
          t.expected_animal_count = std::clamp<long long>(static_cast<long long>(std::trunc(*f)), 1, 100);
      }
      // Both conditions are needed: mode "school" with a count of 1 is tracked as a single animal
      // and gets no detections sidecar.
      t.school_tracking_enabled = t.tracking_subject_mode == "school" && t.expected_animal_count > 1;
      t.detector_candidate_overlay = json_truthy(json::member_or(t.datatask, "detector_candidate_overlay", false));
      line("[TASK] Video ID: " + pystr(t.video_ident) + ", Project ID: " + pystr(t.project_ident));
      line("[TASK] Tracking subject mode: " + t.tracking_subject_mode +
           ", expected animals: " + std::to_string(t.expected_animal_count));
      if (t.datatask.contains("video_path")) {
        const json::Value& vp = t.datatask["video_path"];
        if (!vp.is_string()) throw std::invalid_argument("video_path must be text");
        t.video_source = vp.get<std::string>();
        line("[TASK] Using video_path from " + std::string(zorvela::job_folder::kTaskFile) + ": " + t.video_source);
        // An empty path is looked up as ".", which exists, and so passes here; the check for
        // required values at the end refuses it.
        if (!stdfs::exists(t.video_source.empty() ? "." : t.video_source, ec)) {
          line("[TASK ERROR] Video file does not exist: " + t.video_source);
          throw TaskRefusal{1};
        }
      } else {
        // The older layout builds the path from the video ident, which must be text for that; a
        // number is refused instead of being converted.
        if (!t.video_ident.is_string())
          throw std::invalid_argument("can only concatenate str (not \"" + std::string(t.video_ident.type_name()) +
                                      "\") to str");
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
      // The arena goes straight into the caller's state and not into the returned task. A shape or
      // circle absent from the task is passed on as it is for that function to settle.
      setup_tracking_arena(state, ramka.get<std::string>(), json::member(t.datatask, "tracking_arena_shape"),
                           json::member(t.datatask, "tracking_arena_circle_json"));
    } catch (const TaskRefusal&) {
      // Already reported where it was thrown, so it passes without a second message.
      throw;
    } catch (const TaskError& e) {
      // A TaskError carries its complete message, tag included, and is printed as it stands,
      // without the parsing prefix used below.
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
      // End of input, as when no terminal is attached, refuses the run rather than assuming a
      // start frame. An empty line is accepted and later leaves the start at 0.
      if (!std::getline(std::cin, text)) {
        std::cerr << "EOFError: EOF when reading a line" << std::endl;
        throw TaskRefusal{1};
      }
      t.cnt_start_frame_str = text;
    } else if (t.mode_work == "server") {
      t.cnt_start_frame_str = "0";
    }
  }
  // Also catches a task whose first classifier or video path is present but empty, which the test
  // for absent keys lets through.
  if (t.kerasmodel1.empty() || t.video_source.empty()) {
    line("[TASK ERROR] Не заданы обязательные параметры. kerasmodel1='" + t.kerasmodel1 + "', video_source='" +
         t.video_source + "'");
    line("[TASK ERROR] Проверьте " + std::string(zorvela::job_folder::kTaskFile) + " файл");
    throw TaskRefusal{1};
  }
  return t;
}

int run_tracker(const std::vector<std::string>& argv, const TrackerOptions& options) {
  // A new Tracker is made for each call, so the members of one run are not carried into the next.
  Tracker tracker(argv, options);
  return tracker.run();
}

}  // namespace zorvela::sidepair_tracker
