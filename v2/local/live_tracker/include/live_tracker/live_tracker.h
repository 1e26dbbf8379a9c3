#pragma once
// The live tracker's set-up operations: control and status files, stop
// signals, arena geometry, runtime helpers, the contour search and the
// tracker initialisation. All read and write the process's LiveState.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "base/json.h"
#include "common/pyrepr.h"
#include "live_tracker/state.h"

namespace zorvela::live_tracker {

// ---- control, status, signals ----

// The decoded document (whatever JSON value it is), or an empty object when
// the file is missing, unreadable or not complete JSON.
json::Value read_control_file(const std::filesystem::path& control_file);
// Indent 2, non-ASCII escaped, no final newline; replaced atomically. A failure
// prints "Error writing status: <error>" and is not raised.
void write_status_file(const std::filesystem::path& status_file, const json::Value& status);
// The same write; the failure's text is handed back (empty on success), not printed.
std::string write_status_file_failure(const std::filesystem::path& status_file, const json::Value& status);
// On the process's main thread: handlers for SIGINT and SIGTERM, true. On any
// other thread nothing is registered and the answer is false.
bool install_signal_handlers();
// Prints "Received signal, stopping tracking..." and sets _stop_event; the run
// loop ends at its next test of the flag. Async-signal-safe.
void signal_handler(int sig);
// Whether signal_handler ran in this process.
bool stop_signal_received();
// Called, async-signal-safely, after signal_handler for each delivered signal
// (the module hands it on to the interpreter's own handler).
using SignalForward = void (*)(int sig);
void set_signal_forward(SignalForward f);
// Whether a delivered signal printed its message since the last call; clears it.
bool take_announced_signal();
bool on_main_thread();
// A host that loads the live tracker into its own process and handles SIGINT
// and SIGTERM itself (the capture feed) calls this when it installs its
// handlers; the live tracker then installs none, as on a worker thread.
void leave_signals_to_host();
// True where install_signal_handlers would register: on the main thread of a
// process whose host keeps no signals of its own.
bool may_install_signal_handlers();

// ---- arena geometry ----

// float(value) when finite, else default (None, containers and bad text too).
std::optional<double> _safe_float(const json::Value& value, std::optional<double> fallback = std::nullopt);
std::string normalize_tracking_arena_shape(const json::Value& value);
// JSON text or an object; nullopt for anything incomplete or a radius <= 0.
std::optional<CirclePercent> parse_tracking_arena_circle(const json::Value& value);

using CirclePx = std::array<std::int64_t, 3>;  // centre x, centre y, radius
std::optional<CirclePx> tracking_arena_circle_px(std::int64_t frame_height, std::int64_t frame_width);
void draw_tracking_arena_mask(cv::Mat& mask);
// draw_tracking_arena_mask on a zero CV_8UC1 picture of rows x cols, kept
// while the frame size and the arena stay; read it, never write it.
cv::Mat tracking_arena_mask(int rows, int cols);
using ArenaBounds = std::array<int, 4>;  // x, y, width, height; all 0 when no pixel is inside
// The smallest rectangle holding every pixel of that mask.
ArenaBounds tracking_arena_bounds(int rows, int cols);
void draw_tracking_arena_overlay(cv::Mat& frame, const Colour& color, int thickness = 2);
bool point_in_tracking_arena(double x, double y, std::int64_t frame_height, std::int64_t frame_width,
                             double margin = 0);

using BoxXYWH = std::array<std::int64_t, 4>;
// A fish box grown by margins into a classifier crop and kept in the zone.
BoxXYWH coord_resize(double x_in, double y_in, double w_in, double h_in, double img_h, double img_w, double x_add,
                     double y_add);

// ---- runtime helpers ----

std::string detector_processing_device();        // "gpu" or "cpu"
std::string detector_processing_device_label();  // "GPU (CUDA)" or "CPU"
double normalize_capture_fps(const json::Value& raw_fps, double fallback = 30.0);
double tracking_elapsed_seconds(std::optional<double> captured_at, double started_at, std::int64_t frame_num,
                                double fps);

// Threads one crop's classification may use: up to 8, never more than the
// machine has.
int classifier_threads();

// Serialises everything that classifies through the shared class-name list.
std::recursive_mutex& classification_mutex();

// (fish flag, prediction record) for one fragment of the frame.
std::pair<bool, pyrepr::Value> analize_predict(sidepair::PoseModel& model, const cv::Mat& fragment,
                                               const pyrepr::Value& x, const pyrepr::Value& y, const pyrepr::Value& w,
                                               const pyrepr::Value& h, const std::string& detector);

// ---- contour search ----

struct ContourResult {
  pyrepr::Value area_out = 0;
  std::int64_t x_out = 0, y_out = 0, w_out = 0, h_out = 0;
  bool contour_fish_scoring_final = false;
  pyrepr::Value predict_socket_json = pyrepr::Value::dict();
};

// The part of a rows x cols picture the contour search reads: the arena's
// pixels and the blur's reach around them; the whole picture for a negative
// threshold or an arena that holds no pixel of the frame.
cv::Rect contour_search_window(int rows, int cols, double thresh_value);
// Outer and inner contours, in frame coordinates, of the arena's part of
// `frame` blurred (5 x 5 Gaussian) and cut at thresh_value.
void arena_contours(const cv::Mat& frame, double thresh_value, std::vector<std::vector<cv::Point>>& contours);

ContourResult check_counturs(const cv::Mat& frame, const pyrepr::Value& prev_x_frame, const pyrepr::Value& prev_y_frame,
                             double area_prev, double thresh_value, const cv::Mat& frame_original);
// check_counturs once arena_contours has found the picture's contours.
ContourResult check_found_contours(const std::vector<std::vector<cv::Point>>& contours, double area_prev,
                                   const cv::Mat& frame_original);

// ---- set-up ----

// Reads the task's first line, loads the classifiers and the detector,
// prepares the session's track storage and the zone geometry. False after a
// handled failure (its line printed); errors of the final steps are raised.
bool initialize_tracker(const std::filesystem::path& task_file, const std::string& project_id,
                        const std::string& group_id, const std::string& stream_id);

// ---- frame engine ----

// Tracks one camera frame: detector pass on the arena, source selection,
// outcome and measurement, one track record, and the overlay drawn into
// frame_original when asked. Returns frame_original itself.
cv::Mat& process_frame(cv::Mat& frame_original, std::int64_t frame_num, bool enable_overlay = false,
                       const cv::Mat* frame_for_bg = nullptr, std::optional<double> captured_at = std::nullopt);

// ---- camera tracking worker ----

// One version of the control file: device, inode, size and change time.
struct ControlStamp {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = 0, mtime_ns = 0;
  bool operator==(const ControlStamp&) const = default;
};
// The control document of one pass (an object, else empty), and the version
// of the file it came from, set only when the file held still while it was read.
struct ControlRead {
  json::Value doc = json::Value::object();
  std::optional<ControlStamp> stamp;
  // A document that is not an object: the error its "action" lookup gives.
  std::optional<std::string> lookup_error;
};
ControlRead read_control_once(const std::filesystem::path& control_file);
// Removes the control file only while it is still the version that was read,
// so a command written during the pass is served by the next one.
void remove_control_if_unchanged(const std::filesystem::path& control_file, const ControlRead& read);

struct WorkerArgs {
  std::int64_t camera_index = 0;
  std::string stream_id, project_id, group_id;
  std::filesystem::path task_file, control_file, status_file;
  // Test setting: runs once the tracker is set up, before the camera opens.
  std::function<void()> after_set_up;
};

// One run on one camera until a stop command, a stop signal or the end of the
// camera's frames; 0 after an ordinary end, 1 when it could not start or failed.
int run_tracking(const WorkerArgs& args);
// The command line ("Camera tracking worker", seven required options).
int worker_main(const std::vector<std::string>& argv, const std::string& prog);

}  // namespace zorvela::live_tracker
