/*
 * Decides from the task data whether the larva tool's lane is chosen, and turns the task's zone
 * text into a cropped video for it. The zone goes from text to percentages, then to a pixel
 * rectangle clamped to the frame, and that rectangle drives the copy. Each step passes on an empty
 * optional when there is nothing to crop, so the last one hands back the source video itself. The
 * functions share no state in memory; the copy reports progress through the job status file.
 */
#include "freeswim_bridge/arena.h"

#include "common/py_error.h"
#include "common/task_values.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "common/wanted_frames.h"
#include "freeswim_bridge/helpers.h"

namespace zorvela::freeswim_bridge {

using task_values::member;

namespace sfs = std::filesystem;
using json::Value;

namespace {

// round() of a value that is not finite fails with the interpreter's errors.
std::int64_t to_pixels(double v) {
  // Zone texts such as "nan" and "inf" pass the parser, so they are caught here, each with its own
  // error type.
  if (std::isnan(v)) throw pyerr::value_error("cannot convert float NaN to integer");
  if (std::isinf(v)) throw pyerr::Error("OverflowError", "cannot convert float infinity to integer");
  return round_half_even_int(v);
}

}  // namespace

// A tracking_backend_id with usable text decides alone, even when it names another backend. The
// tool plan is read only without one, and there one selected pose_2d slot naming the tool is
// enough.
bool zebrazoom_selected(const Value& task_data) {
  if (auto backend = _normalize_text(member(task_data, "tracking_backend_id"))) return *backend == "zebrazoom";
  const Value plan = _safe_json_loads(member(task_data, "external_tool_plan_json"));
  if (!plan.is_object()) return false;
  // A missing key walks as an empty list; a null, number or boolean fails the
  // call; a text or a mapping holds no slot mapping.
  if (!plan.contains("slots")) return false;
  const Value& slots = task_values::walkable(plan["slots"]);
  if (!slots.is_array()) return false;
  for (const auto& slot : slots) {
    if (!slot.is_object() || member(slot, "taskSlot") != "pose_2d") continue;
    if (member(slot, "mode") == "selected" && _normalize_text(member(slot, "selectedToolId")) == "zebrazoom")
      return true;
  }
  return false;
}

// Reads "x:y:width:height", so "25:10:50:80" gives x 25, y 10, width 50, height 80. Ranges are not
// checked here; negative or oversized numbers are left to the pixel clamping.
std::optional<ZoneRect> _parse_zone_rect(const Value& ramka) {
  if (!ramka.is_string()) return std::nullopt;
  const std::string& text = ramka.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  double parts[4];
  std::size_t n = 0, start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    const std::string part(text::py_strip(
        std::string_view(text).substr(start, colon == std::string::npos ? std::string::npos : colon - start)));
    // Tested before the store below, so a fifth part, even the empty one after a trailing colon,
    // cannot write past parts[3].
    if (n == 4) return std::nullopt;
    // A zone number is sign, digits, point and exponent (or inf/nan): no
    // digit-group underscores, which float() alone would accept.
    if (part.find('_') != std::string::npos) return std::nullopt;
    auto v = py::parse_float(part);
    if (!v || part.empty()) return std::nullopt;
    parts[n++] = *v;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (n != 4) return std::nullopt;
  return ZoneRect{parts[0], parts[1], parts[2], parts[3]};
}

// For a 1920x1080 frame, the zone 25:10:50:80 becomes x 480, y 108, width 960, height 864.
std::optional<ArenaRect> _zone_rect_to_pixels(const std::optional<ZoneRect>& zone,
                                              const std::optional<VideoInfo>& info) {
  if (!zone || !info) return std::nullopt;
  const std::int64_t W = info->width, H = info->height;
  if (W <= 0 || H <= 0) return std::nullopt;
  std::int64_t x = to_pixels(zone->x / 100.0 * static_cast<double>(W));
  std::int64_t y = to_pixels(zone->y / 100.0 * static_cast<double>(H));
  std::int64_t w = to_pixels(zone->width / 100.0 * static_cast<double>(W));
  std::int64_t h = to_pixels(zone->height / 100.0 * static_cast<double>(H));
  // The origin is clamped first and kept inside the frame, so W - x and H - y are at least 1 and
  // the size clamps have a valid range. With W 640, x 576 and width 320, the width is cut to 64.
  x = std::clamp<std::int64_t>(x, 0, W - 1);
  y = std::clamp<std::int64_t>(y, 0, H - 1);
  w = std::clamp<std::int64_t>(w, 1, W - x);
  h = std::clamp<std::int64_t>(h, 1, H - y);
  // One missing pixel per axis still counts as the whole frame, so 1919x1079 of 1920x1080 gives no
  // crop.
  if (w >= W - 1 && h >= H - 1) return std::nullopt;
  return ArenaRect{x, y, w, h};
}

// Both forms use the same keys, but this one holds percentages and the next holds pixels.
Value to_json(const ZoneRect& z) { return {{"x", z.x}, {"y", z.y}, {"width", z.width}, {"height", z.height}}; }
Value to_json(const ArenaRect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

std::pair<sfs::path, Value> _prepare_arena_crop_video(const sfs::path& source_video_path, const sfs::path& track_dir,
                                                      const std::string& video_id, const std::string& run_token,
                                                      const std::optional<ArenaRect>& rect,
                                                      const sfs::path& status_file) {
  if (!rect) return {source_video_path, nullptr};
  const sfs::path crop_path = track_dir / (video_id + ".zebrazoom." + run_token + ".arena-crop.mp4");
  // A picture OpenCV's reader would convert past its planes' ends.
  if (auto refusal = video::cropped_picture_refusal(source_video_path.string())) throw std::runtime_error(*refusal);
  cv::VideoCapture cap(source_video_path.string());
  if (!cap.isOpened()) {
    cap.release();
    throw std::runtime_error("Failed to open source video for fish pose arena crop: " + source_video_path.string());
  }
  const double reported_fps = cap.get(cv::CAP_PROP_FPS);
  const double count = cap.get(cv::CAP_PROP_FRAME_COUNT);
  // Converting a non-finite double to an integer is undefined, so such a count becomes 0, which
  // means unknown below.
  const std::int64_t total_frames = std::isfinite(count) ? static_cast<std::int64_t>(count) : 0;
  // A rate of zero, below zero or NaN fails the comparison and becomes 30.
  const double fps = reported_fps > 0 ? reported_fps : 30.0;
  const cv::Rect roi(static_cast<int>(rect->x), static_cast<int>(rect->y), static_cast<int>(rect->width),
                     static_cast<int>(rect->height));
  // The writer is opened for exactly the rectangle's size, which every frame passed to it must
  // have.
  cv::VideoWriter writer(crop_path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, roi.size());
  if (!writer.isOpened()) {
    cap.release();
    throw std::runtime_error("Failed to create fish pose arena crop video: " + crop_path.string());
  }
  // A null percent stands for progress that cannot be computed because the total is unknown.
  auto status = [&](std::int64_t frames, Value percent) {
    Value s = Value::object();
    s["status"] = "initializing";
    s["video_id"] = video_id;
    s["frames"] = frames;
    s["total_frames"] = total_frames;
    s["progress_percent"] = std::move(percent);
    s["message"] = "Preparing selected arena crop for fish pose enrichment...";
    s["engine"] = "zebrazoom";
    write_status(status_file, s, true);
  };
  std::int64_t written = 0;
  try {
    // Inside the try block, so a failing status write also releases the reader and the writer.
    status(0, 0);
    cv::Mat frame;
    while (cap.read(frame)) {
      // A frame that does not hold the whole rectangle ends the copy.
      if (roi.x + roi.width > frame.cols || roi.y + roi.height > frame.rows) break;
      writer.write(frame(roi));  // a view: no copy of the cut-out
      ++written;
      if (written % 300 == 0) {
        Value percent = nullptr;
        // 300 of 900 frames gives 33.3. The cap at 100 covers a container that reports fewer
        // frames than it delivers.
        if (total_frames > 0)
          percent = round_half_even(
              std::min(100.0, static_cast<double>(written) / static_cast<double>(total_frames) * 100.0), 1);
        status(written, std::move(percent));
      }
    }
  } catch (...) {
    cap.release();
    writer.release();
    throw;
  }
  cap.release();
  // Releasing the writer finishes the MP4, which must happen before the path is returned for
  // reading.
  writer.release();
  Value summary = Value::object();
  summary["path"] = crop_path.string();
  summary["source_path"] = source_video_path.string();
  // x and y are the crop's offset in the source: with 480 and 108, crop point (10, 20) is source
  // point (490, 128).
  summary["x"] = rect->x;
  summary["y"] = rect->y;
  summary["width"] = rect->width;
  summary["height"] = rect->height;
  summary["fps"] = fps;
  // The count actually written, which can differ from the total the container reported.
  summary["frames"] = written;
  return {crop_path, summary};
}

}  // namespace zorvela::freeswim_bridge
