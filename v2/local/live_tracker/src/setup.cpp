/*
 * Turns a task file into a ready tracker by filling the shared live state stage by stage: task
 * values, classifiers, detector, track storage, and finally the background subtractor, integrity
 * filter and area limits. Each of the first four stages catches its own exceptions, prints the
 * reason and returns false, so later stages can rely on the earlier ones. A failed start does not
 * roll back; whatever was already stored in the state stays there. The last stage has no handler,
 * so an error there reaches the caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>

#include <opencv2/video/background_segm.hpp>

#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/read_error.h"
#include "common/py_error.h"
#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "live_tracker/live_tracker.h"
#include "sidepair_functions/classify.h"
#include "sidepair_functions/track_storage.h"
#include "sidepair_tracker/model_loading.h"
#include "track_measure/track_measure.h"

namespace zorvela::live_tracker {

namespace stdfs = std::filesystem;

namespace {

// std::endl flushes each line, so progress shows up at once even when the output is a pipe.
void line(const std::string& text) { std::cout << text << std::endl; }

// str() of a configuration member, "None" when it is missing.
std::string member_text(const json::Value& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return pyrepr::str(pyrepr::from_json(*it));
}

std::string value_text(const json::Value& v) {
  return v.is_string() ? v.get<std::string>() : pyrepr::str(pyrepr::from_json(v));
}

// The first line as text mode reads it: any of "\n", "\r\n" or "\r" ends it.
// The file's first line as a text-mode readline gives it; an open that fails
// says what the interpreter's open() says ("[Errno 13] Permission denied: ...").
std::string first_line(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fs::os_error_message(errno, path.string()));
  struct stat st {};
  // Opening a directory read-only succeeds on POSIX systems, so it has to be recognised here to
  // report the error at the open rather than at the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error(fs::os_error_message(EISDIR, path.string()));
  }
  std::string out;
  char c;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    // A signal can interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may overwrite errno, so the code is saved before the descriptor is released.
      const int code = errno;
      ::close(fd);
      throw std::runtime_error(fs::os_error_message(code, path.string()));
    }
    if (n == 0) break;
    out += c;
    // The end character stays in the result. For "\r\n" reading stops after the "\r", and the JSON
    // parser sees it as trailing whitespace. An empty file gives empty text.
    if (c == '\n' || c == '\r') break;
  }
  ::close(fd);
  return out;
}

// The fallback replaces a missing key only; a key that is present with a null value comes back as
// null.
json::Value member_or(const json::Value& task, const char* key, json::Value fallback) {
  auto it = task.find(key);
  return it == task.end() ? fallback : *it;
}

// The task values that block 3 loads by name; kept raw so that a value that is
// no text fails where the loading happens.
struct ClassifierNames {
  json::Value keras1, keras2;
};

// Builds the handle from one model file below the folder. The name is checked for being text and
// then for being a plain file name before any path is formed; both failures throw, and the
// caller's handler turns them into a failed start.
ClassifierHandle load_classifier(const stdfs::path& folder, const json::Value& name) {
  if (!name.is_string()) throw std::invalid_argument("classifier file name is not text: " + value_text(name));
  const std::string file = name.get<std::string>();
  // A name from the task must stay inside the classifier folder.
  if (!is_safe_path_component(file))
    throw std::invalid_argument("classifier file name is not a plain file name: " + file);
  auto model = sidepair_tracker::load_pose_model((folder / file).string());
  ClassifierHandle h;
  h.runtime_backend = std::string(model->classifier().runtime_backend());
  h.artifact_sha256 = model->classifier().artifact_sha256();
  h.model_path = (folder / file).string();
  // Ownership moves last, because the lines above still read the backend and the hash through the
  // same pointer.
  h.model = std::shared_ptr<sidepair::PoseModel>(std::move(model));
  return h;
}

}  // namespace

// Returns true only after every stage has finished. It stores through state(), so the
// classification and tracking code finds the models, the zone and the storage there without
// getting them passed in.
bool initialize_tracker(const stdfs::path& task_file, const std::string& project_id, const std::string& group_id,
                        const std::string& stream_id) {
  LiveState& s = state();
  if (!s.TRACKER_AVAILABLE) {
    line("ERROR: Tracker modules not available");
    return false;
  }

  json::Value task;
  ClassifierNames names;
  try {
    task = json::loads(first_line(task_file));
    if (!task.is_object()) throw std::runtime_error("the task is not a JSON object");
    names.keras1 = member_or(task, "keras1", "zorvela_fish_LR_74000.keras");
    names.keras2 = member_or(task, "keras2", "");
    // The state keeps printable text of the names, while the raw values go to load_classifier,
    // which refuses anything that is not a string.
    s.kerasmodel1 = value_text(names.keras1);
    s.kerasmodel2 = value_text(names.keras2);
    const json::Value ramka = member_or(task, "ramka", "0:0:100:100");
    if (!ramka.is_string()) throw std::runtime_error("ramka is not text: " + value_text(ramka));
    const std::string text = ramka.get<std::string>();
    std::vector<std::string> parts;
    // Splits at each colon and keeps empty parts: "5::7" gives "5", "" and "7". The loop ends
    // after the part that has no colon behind it, so even empty text yields one part.
    for (std::size_t start = 0;;) {
      std::size_t colon = text.find(':', start);
      parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // The order of this array defines the order in the text: "10:20:300:200" sets top_x 10, top_y
    // 20, zone_width 300 and zone_height 200.
    std::int64_t* targets[] = {&s.top_x, &s.top_y, &s.zone_width, &s.zone_height};
    // Values are stored as they are parsed, so an error in the third part leaves the first two
    // already changed. Parts after the fourth are ignored.
    for (std::size_t i = 0; i < 4; ++i) {
      if (i >= parts.size()) throw std::out_of_range("ramka has fewer than four parts: '" + text + "'");
      auto v = py::parse_decimal_int(parts[i]);
      if (!v) throw std::invalid_argument("invalid literal for int() with base 10: '" + parts[i] + "'");
      *targets[i] = *v;
    }
    s.tracking_arena_shape = normalize_tracking_arena_shape(member_or(task, "tracking_arena_shape", nullptr));
    s.tracking_arena_circle_percent =
        parse_tracking_arena_circle(member_or(task, "tracking_arena_circle_json", nullptr));
    s.detector_candidate_overlay = py::truthy(member_or(task, "detector_candidate_overlay", false));
  } catch (const std::exception& e) {
    line(std::string("Error reading task file: ") + e.what());
    return false;
  }

  try {
    {
      // The class names are shared with running classifications, which hold the same mutex, so
      // they must not change in the middle of one. The inner block releases the lock before the
      // slow model loading starts.
      std::lock_guard lock(classification_mutex());
      sidepair::set_class_names(s.kerasmodel1);
    }
    const stdfs::path folder = *s.FISH_DIR / "fishmodels";
    line("[TRACKER] Loading pose classifier: " + s.kerasmodel1);
    s.model1 = load_classifier(folder, names.keras1);
    line("[TRACKER] Model1 loaded successfully");
    // The second classifier is optional: an empty name leaves s.model2 as it was and is no error.
    if (!s.kerasmodel2.empty()) {
      line("[TRACKER] Loading secondary pose classifier: " + s.kerasmodel2);
      s.model2 = load_classifier(folder, names.keras2);
      line("[TRACKER] Model2 loaded successfully");
    }
  } catch (const std::exception& e) {
    line(std::string("[TRACKER] Error loading Keras models: ") + e.what());
    std::cerr << "Traceback: " << e.what() << std::endl;
    return false;
  }

  try {
    json::Value config = detection_core::resolve_detector_config(task, s.FISH_DIR->string(), true);
    // The resolved configuration is published before the model loads, so it is what readers see if
    // loading fails. After success the extended copy takes its place.
    s.set_yolo_detector_config(config);
    auto path = config.find("model_path");
    if (path == config.end()) throw std::out_of_range("'model_path'");
    const stdfs::path model_path = value_text(*path);
    line("[TRACKER] Loading detector '" + member_text(config, "label") + "' (" + member_text(config, "kind") +
         ", source=" + member_text(config, "source") + ")");
    line("[TRACKER] Detector path: " + model_path.string());
    if (!stdfs::exists(model_path)) throw std::runtime_error("Detector model does not exist: " + model_path.string());
    // The loader extends a private copy; readers see it only once it is whole.
    json::Value extended = config;
    std::shared_ptr<detection_core::Detector> detector = detection_core::load_detection_core(extended);
    s.yoloinframe = std::move(detector);
    s.set_yolo_detector_config(extended);
    line("[TRACKER] Detector processing device: " + detector_processing_device_label() + " [" +
         member_text(extended, "runtime_device_name") + "]");
    auto backend = extended.find("runtime_backend");
    // A configuration without a backend is treated like a CPU run, in line with
    // detector_processing_device(). The warning does not stop the start.
    if (backend == extended.end() || !(*backend == json::Value("cuda")))
      line(
          "[TRACKER WARNING] The detector runs on the CPU. Tracking will be far slower than on a GPU. Install the "
          "optional NVIDIA runtime (v2/local/requirements-gpu-cu128.txt) to use the graphics card.");
  } catch (const std::exception& e) {
    line(std::string("Error loading detector: ") + e.what());
    return false;
  }

  try {
    // The ids become folder and file names of the track.
    require_safe_path_component(project_id, "project_id");
    require_safe_path_component(group_id, "group_id");
    require_safe_path_component(stream_id, "stream_id");
    const stdfs::path tracks = sidepair::TrackStorage::path_tracks;
    stdfs::create_directories(tracks);
    line("[TRACKER] Tracks directory: " + stdfs::absolute(tracks).string());
    const std::string ident = project_id + "-" + group_id + "-" + stream_id;
    // The session name returned here is also the storage key below. session_storage() looks the
    // storage up by this same name, so the two must stay equal or classification finds no storage.
    s.ident_session =
        sidepair::prepare_storage("local", sidepair::TrackStorage::path_tracks, ident, project_id, stream_id);
    s.put_storage(s.ident_session, std::make_shared<sidepair::TrackStorage>(s.ident_session, project_id, stream_id));
    line("[TRACKER] Storage initialized: " + s.ident_session);
  } catch (const std::exception& e) {
    line(std::string("[TRACKER] Error initializing storage: ") + e.what());
    std::cerr << "Traceback: " << e.what() << std::endl;
    return false;
  }

  s.bg_subtractor = cv::createBackgroundSubtractorMOG2();
  // This filter uses the frame rate held in the state at this point. run_tracking builds a new one
  // once the camera has reported its own rate.
  s.measurement_integrity = std::make_shared<track_measure::MeasurementIntegrityFilter>(s._capture_fps);
  // With a 100 by 100 zone and max_area_koef 0.1 the largest area is 1000 and the smallest is 1000
  // / 1000 = 1. A larger zone moves both limits in proportion.
  const double max_area = static_cast<double>(s.zone_height * s.zone_width) * s.max_area_koef;
  const double min_area = max_area / 1000;
  s.max_area = max_area;
  s.min_area = min_area;
  // A zone without height has no ratio: the caller gets the error, after the
  // area window was set, as a start that failed.
  if (s.zone_height == 0) throw pyerr::Error("ZeroDivisionError", "division by zero");
  s.zone_ratio = static_cast<double>(s.zone_width) / static_cast<double>(s.zone_height);
  line("Tracker initialized: zone=" + std::to_string(s.top_x) + "," + std::to_string(s.top_y) + "," +
       std::to_string(s.zone_width) + "," + std::to_string(s.zone_height) +
       ", area=" + json::python_float_repr(min_area) + "-" + json::python_float_repr(max_area));
  return true;
}

}  // namespace zorvela::live_tracker
