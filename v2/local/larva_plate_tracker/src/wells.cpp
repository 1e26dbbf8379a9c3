/*
 * Turns a plate task's arenas, given as rectangles in percent of the frame, into square wells in
 * frame pixels, and maps between those squares and crops of INPUT_SIZE. parse_wells comes first,
 * since the other functions work from the centre and side it stores in a Well. crop goes from
 * frame to crop, and point_to_frame and mask_bbox carry results in crop pixels back through the
 * same centre and side. Task values that fail its checks end in std::invalid_argument.
 */
#include "larva_plate_tracker/wells.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "larva_plate_tracker/entry.h"

namespace zorvela::larva_plate_tracker {

namespace {

// A missing key counts as 0: without x the rect starts at the left edge, without width it fails
// the size check in parse_wells.
double rect_value(const json::Value& rect, const char* key) {
  if (!rect.contains(key)) return 0.0;
  const auto v = py::to_float(rect.at(key));
  if (!v) throw std::invalid_argument(std::string("could not convert rect ") + key + " to float");
  return *v;
}

std::optional<std::int64_t> grid_value(const json::Value& grid, const char* key) {
  if (!grid.contains(key)) return std::nullopt;
  const auto v = py::to_int(grid.at(key));
  if (!v) throw std::invalid_argument(std::string("could not convert grid ") + key + " to an integer");
  return v;
}

std::string text_or(const json::Value& arena, const char* key, const std::string& fallback) {
  if (!arena.contains(key) || !py::truthy(arena.at(key))) return fallback;
  return task_text(arena.at(key));
}

}  // namespace

std::vector<Well> parse_wells(const json::Value& task, std::int64_t width, std::int64_t height) {
  json::Value arenas = task.is_object() && task.contains("tracking_arenas_json") ? task.at("tracking_arenas_json")
                                                                                 : json::Value(nullptr);
  if (arenas.is_string()) {
    // Text that is no JSON is a bad value of the task, with the reader's own words.
    try {
      arenas = json::loads(arenas.get<std::string>());
    } catch (const json::ParseError& e) {
      throw std::invalid_argument(e.what());
    }
  }
  if (!arenas.is_array() || arenas.empty()) throw std::invalid_argument("fry_plate_top_requires_tracking_arenas");
  std::vector<Well> wells;
  for (std::size_t index = 0; index < arenas.size(); ++index) {
    const json::Value& arena = arenas[index];
    if (!arena.is_object() || !arena.contains("rect") || !arena.at("rect").is_object())
      throw std::invalid_argument("fry_plate_top_tracking_arena_invalid");
    const json::Value& rect = arena.at("rect");
    const double x = rect_value(rect, "x") / 100.0 * static_cast<double>(width);
    const double y = rect_value(rect, "y") / 100.0 * static_cast<double>(height);
    const double w = rect_value(rect, "width") / 100.0 * static_cast<double>(width);
    const double h = rect_value(rect, "height") / 100.0 * static_cast<double>(height);
    // One arena under 8 pixels either way rejects the whole task; no partial list is returned.
    if (w < 8 || h < 8) throw std::invalid_argument("fry_plate_top_tracking_arena_too_small");
    Well well;
    well.source_shape = text_or(arena, "shape", "circle");
    well.radius = std::min(w, h) * 0.5;
    // A circle's radius is 0.43 of the side, which leaves a margin around it: a 100 x 80 pixel
    // rect has radius 40 and side about 93. Any other shape takes the longer edge, here 100.
    const double raw_side = well.source_shape == "circle" ? well.radius / 0.43 : std::max(w, h);
    const json::Value grid =
        arena.contains("grid") && arena.at("grid").is_object() ? arena.at("grid") : json::Value::object();
    // Fallback ids count 100 columns a row: index 0 is well-r1-c1, index 100 is well-r2-c1.
    well.id = text_or(arena, "id", "well-r" + std::to_string(index / 100 + 1) + "-c" + std::to_string(index % 100 + 1));
    well.name = text_or(arena, "name", "Well " + std::to_string(index + 1));
    well.row = grid_value(grid, "row");
    well.column = grid_value(grid, "column");
    well.center_x = x + w * 0.5;
    well.center_y = y + h * 0.5;
    well.side = std::max(8.0, raw_side);
    wells.push_back(std::move(well));
  }
  return wells;
}

cv::Mat crop(const cv::Mat& image, const Well& well) {
  cv::Mat out;
  crop(image, well, out);
  return out;
}

void crop(const cv::Mat& image, const Well& well, cv::Mat& out) {
  const int s = static_cast<int>(std::max<std::int64_t>(8, round_half_even_int(well.side)));
  cv::Mat patch;
  // The centre keeps its fraction, and pixels beyond the frame repeat its border, so a well at the
  // edge still fills its patch.
  cv::getRectSubPix(image, cv::Size(s, s),
                    cv::Point2f(static_cast<float>(well.center_x), static_cast<float>(well.center_y)), patch);
  cv::resize(patch, out, cv::Size(INPUT_SIZE, INPUT_SIZE), 0, 0, cv::INTER_AREA);
}

std::pair<double, double> point_to_frame(double u, double v, const Well& well) {
  return {well.center_x + (u / INPUT_SIZE - 0.5) * well.side, well.center_y + (v / INPUT_SIZE - 0.5) * well.side};
}

// Returns centre x, centre y, width and height in frame pixels; a mask with nothing above 0 gives
// a box of no size at the well's centre.
std::array<double, 4> mask_bbox(const cv::Mat& mask, const Well& well) {
  cv::Rect r;
  if (mask.type() == CV_8UC1) {
    // Above 0 is set for bytes: the box comes from the mask itself, with no
    // list of its pixels.
    r = cv::boundingRect(mask);
  } else {
    cv::Mat body;
    cv::compare(mask, 0, body, cv::CMP_GT);
    std::vector<cv::Point> points;
    cv::findNonZero(body, points);
    if (!points.empty()) r = cv::boundingRect(points);
  }
  if (r.empty()) return {well.center_x, well.center_y, 0.0, 0.0};
  // x2 and y2 lie one past the last set pixel. With INPUT_SIZE 192 and side 96, columns 48 to 143
  // give x1 48 and x2 144: centred on the well, 48 frame pixels wide.
  const double x1 = r.x, x2 = r.x + r.width, y1 = r.y, y2 = r.y + r.height;
  const double scale = well.side / INPUT_SIZE;
  return {well.center_x + ((x1 + x2) * 0.5 / INPUT_SIZE - 0.5) * well.side,
          well.center_y + ((y1 + y2) * 0.5 / INPUT_SIZE - 0.5) * well.side, (x2 - x1) * scale, (y2 - y1) * scale};
}

}  // namespace zorvela::larva_plate_tracker
