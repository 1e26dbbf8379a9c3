/*
 * Corrects the head point of a found larva record from the shape and darkness of its body.
 * thickness_head compares the body's radius near both ends of its skeleton and moves the head when
 * it lies nearer the clearly thinner end. rescue_dark_thick_head acts only on rows marked
 * "ambiguous", so it has to run after thickness_head. Both work in crop coordinates, add the box's
 * corner back for the result, and edit the row in place; a check that fails leaves the head as it
 * was. A WellBody passed to both spares them the labelling and a second distance transform.
 */
#include "larva_plate_runtime/head.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/pyvalue.h"
#include "common/labelling.h"
#include "common/stats.h"
#include "larva_plate_runtime/decode.h"
#include "larva_plate_runtime/skeleton.h"

namespace zorvela::larva_plate {

namespace {

// By its truth, as a record's flag is read; a missing flag is false.
bool found(const json::Value& row) { return row.contains("found") && py::truthy(row.at("found")); }

// The corners are the box's, truncated toward zero but not clipped to the map, so body can be
// smaller than the box where the box runs past an edge.
struct Crop {
  int x0, y0, x1, y1;
  cv::Mat body;  // largest component, 0/1
};

// The largest 8-connected component of the crop's body mask, or nullopt.
std::optional<Crop> body_of(const cv::Mat& probability, const std::array<double, 4>& box, const WellBody* known) {
  Crop c{static_cast<int>(std::trunc(box[0])),
         static_cast<int>(std::trunc(box[1])),
         static_cast<int>(std::trunc(box[2])),
         static_cast<int>(std::trunc(box[3])),
         {}};
  if (known) {
    // Label 0 is the background, so a count of 1 means there is no body at all.
    if (known->count <= 1) return std::nullopt;
    c.body = known->body;
    return c;
  }
  // A cv::Rect reaching outside the map would throw, so the box is clipped first; one wholly
  // outside gives no body.
  const int cx0 = std::clamp(c.x0, 0, probability.cols), cx1 = std::clamp(c.x1, 0, probability.cols);
  const int cy0 = std::clamp(c.y0, 0, probability.rows), cy1 = std::clamp(c.y1, 0, probability.rows);
  if (cx1 <= cx0 || cy1 <= cy0) return std::nullopt;
  cv::Mat crop = probability(cv::Rect(cx0, cy0, cx1 - cx0, cy1 - cy0));
  cv::Mat mask = crop >= static_cast<float>(BODY_THRESHOLD);
  // Comparisons yield 0 or 255; this brings the mask down to 0 or 1.
  mask &= cv::Scalar(1);
  cv::Mat labels, stats;
  const int count = labelling::components_with_stats(mask, labels, stats);
  if (count <= 1) return std::nullopt;
  int chosen = 1;
  // Strictly larger wins, so of equal areas the lowest label is kept.
  for (int l = 2; l < count; ++l)
    if (stats.at<int>(l, cv::CC_STAT_AREA) > stats.at<int>(chosen, cv::CC_STAT_AREA)) chosen = l;
  c.body = labels == chosen;
  c.body &= cv::Scalar(1);
  return c;
}

// The body's bounding box grown by one pixel, within the crop. The mask is 0
// all round it (or the crop ends there), so the thinning, the end paths and
// the distance transform over it are the whole crop's, moved by its corner:
// the well's box is many times the larva's.
cv::Rect around_body(const cv::Mat& body, const WellBody* known) {
  const cv::Rect tight = known && !known->box.empty() ? known->box : cv::boundingRect(body);
  if (tight.empty()) return cv::Rect(0, 0, body.cols, body.rows);
  // The intersection cuts growth past the crop: a box at (0, 5) of 10 x 4 grows to (-1, 4) of 12 x
  // 6 and, in a larger crop, ends as (0, 4) of 11 x 6.
  return cv::Rect(tight.x - 1, tight.y - 1, tight.width + 2, tight.height + 2) & cv::Rect(0, 0, body.cols, body.rows);
}

// The body's distance transform (0 off the body), taken once for a known body.
cv::Mat body_radius(const cv::Mat& body, WellBody* known) {
  if (known && !known->radius.empty()) return known->radius;
  const cv::Rect around = around_body(body, known);
  cv::Mat radius = cv::Mat::zeros(body.size(), CV_32F), inside;
  cv::distanceTransform(body(around), inside, cv::DIST_L2, 5);
  // The target already has this size and type, so the copy writes through into radius instead of
  // allocating a new matrix.
  inside.copyTo(radius(around));
  // Matrix headers share their pixels, so the radius returned must be treated as read-only: a
  // write would reach later users of this WellBody.
  if (known) known->radius = radius;
  return radius;
}

}  // namespace

// A fifth of the path, held to 4 to 14 points: 20 points give 4, 50 give 10, 100 give 14.
int end_window(int points) { return std::max(4, std::min(14, points / 5)); }

json::Value& thickness_head(const cv::Mat& probability, const std::array<double, 4>& box, json::Value& row,
                            WellBody* known) {
  if (!found(row)) return row;
  if (body_span(row) < 28) return row;
  const auto crop = body_of(probability, box, known);
  if (!crop) return row;
  const cv::Rect around = around_body(crop->body, known);
  std::vector<cv::Point> path = skeleton_endpoints(crop->body(around)).first;
  // The skeleton was traced inside the cut-out; its points must be moved back to crop coordinates
  // before they index radius.
  for (cv::Point& p : path) p += around.tl();
  // With at least 20 points, the windows at the two ends cannot overlap.
  if (path.size() < 20) return row;
  const cv::Mat radius = body_radius(crop->body, known);
  const int points = static_cast<int>(path.size());
  const int n = end_window(points);
  std::vector<double> first, last;
  // The end points themselves are left out: for 50 points the windows are 1 to 9 and 40 to 48.
  for (int i = 1; i <= n - 1; ++i) first.push_back(radius.at<float>(path[i]));
  for (int i = points - n; i <= points - 2; ++i) last.push_back(radius.at<float>(path[i]));
  const double thick_first = stats::median(first), thick_last = stats::median(last);
  // The floor of 0.1 keeps a zero radius from dividing.
  const double ratio = std::max(thick_first, thick_last) / std::max(0.1, std::min(thick_first, thick_last));
  row["skeleton_length_px"] = points;
  row["end_thickness_ratio"] = ratio;
  row["end_radii_px"] = json::Value::array({thick_first, thick_last});
  // Both tests must pass: radii 3.0 and 2.0 do (ratio 1.5), while 2.0 and 1.6 fail on the ratio of
  // 1.25, and 1.5 and 1.0 fail on size. The measurements above stay in the row either way.
  if (ratio < 1.35 || std::max(thick_first, thick_last) < 1.7) {
    row["thickness_decision"] = "ambiguous";
    return row;
  }
  const bool first_thick = thick_first > thick_last;
  const cv::Point thick_end = first_thick ? path.front() : path.back();
  const cv::Point thin_end = first_thick ? path.back() : path.front();
  std::vector<cv::Point> head_side;
  if (first_thick) head_side.assign(path.begin(), path.begin() + n);
  else head_side.assign(path.end() - n, path.end());
  const float hx = row.at("head").at(0).get<float>() - static_cast<float>(crop->x0);
  const float hy = row.at("head").at(1).get<float>() - static_cast<float>(crop->y0);
  auto distance = [&](cv::Point p) {
    const float dx = hx - static_cast<float>(p.x), dy = hy - static_cast<float>(p.y);
    return static_cast<double>(std::sqrt(dx * dx + dy * dy));
  };
  const double distance_thick = distance(thick_end), distance_thin = distance(thin_end);
  row["distance_to_thick_end_px"] = distance_thick;
  row["distance_to_thin_end_px"] = distance_thin;
  // A tie leaves the head where it is.
  if (distance_thick <= distance_thin) {
    row["thickness_decision"] = "neural_at_thick_end";
    return row;
  }
  cv::Point best = head_side.front();
  for (const auto& p : head_side)
    if (radius.at<float>(p) > radius.at<float>(best)) best = p;
  // Copied before the head is replaced, since the shift is measured from it.
  const json::Value old_head = row.at("head");
  const int nx = best.x + crop->x0, ny = best.y + crop->y0;
  row["head"] = json::Value::array({nx, ny});
  row["thickness_decision"] = "thick_end";
  row["thickness_head_shift_px"] = std::hypot(nx - old_head.at(0).get<double>(), ny - old_head.at(1).get<double>());
  return row;
}

json::Value& rescue_dark_thick_head(const cv::Mat& probability, const std::array<double, 4>& box, json::Value& row,
                                    const cv::Mat& current, const cv::Mat& background, WellBody* known) {
  if (!found(row)) return row;
  const double span = body_span(row);
  if (span < 40) return row;
  // A row that thickness_head left early gets no decision from it, and one it settled is not
  // reopened here.
  if (!row.contains("thickness_decision") || row.at("thickness_decision") != "ambiguous") return row;
  const auto crop = body_of(probability, box, known);
  if (!crop) return row;
  const cv::Mat radius = body_radius(crop->body, known);
  double maximum = 0.0;
  cv::minMaxLoc(radius, nullptr, &maximum);
  if (maximum < 3) return row;
  const int hx = static_cast<int>(std::trunc(row.at("head").at(0).get<double>() - crop->x0));
  const int hy = static_cast<int>(std::trunc(row.at("head").at(1).get<double>() - crop->y0));
  if (!(0 <= hx && hx < crop->x1 - crop->x0 && 0 <= hy && hy < crop->y1 - crop->y0)) return row;
  // The mask may end before the box does, so a head inside the box can still lie past the last
  // column or row.
  if (hx >= radius.cols || hy >= radius.rows) return row;
  // A head already on a thick part stays: with a maximum of 6, a radius of 3.3 or more is enough.
  if (radius.at<float>(hy, hx) >= 0.55 * maximum) return row;
  const cv::Rect roi(std::max(crop->x0, 0), std::max(crop->y0, 0), radius.cols, radius.rows);
  cv::Mat frame16, background16;
  // The loop reads elements as int16_t, so both images must have exactly that type.
  current(roi).convertTo(frame16, CV_16S);
  background(roi).convertTo(background16, CV_16S);
  bool any = false;
  float best_score = -1.0f;
  cv::Point chosen;
  for (int y = 0; y < radius.rows; ++y)
    for (int x = 0; x < radius.cols; ++x) {
      // Positive where the frame is darker than the background; brighter pixels count as 0.
      const int darkness = std::max(0, background16.at<std::int16_t>(y, x) - frame16.at<std::int16_t>(y, x));
      const float r = radius.at<float>(y, x);
      const bool candidate = r >= 0.7 * maximum && darkness >= 30;
      // Thickness and darkness trade off: radius 5 at darkness 40 scores 200 and beats radius 6 at
      // 30, which scores 180. Other pixels get -1, below every candidate.
      const float score = candidate ? r * static_cast<float>(darkness) : -1.0f;
      if (candidate) any = true;
      if ((y == 0 && x == 0) || score > best_score) {
        best_score = score;
        chosen = {x, y};
      }
    }
  if (!any) return row;
  const int cx = chosen.x + crop->x0, cy = chosen.y + crop->y0;
  const double move = std::hypot(cx - row.at("head").at(0).get<double>(), cy - row.at("head").at(1).get<double>());
  // Short moves are dropped: at a span of 60 the new point must be at least 15 pixels away.
  if (move < 0.25 * span) return row;
  // The old head is kept under its own key before being overwritten; thickness_decision remains
  // "ambiguous".
  row["head_before_dark_blob_rescue"] = row.at("head");
  row["head"] = json::Value::array({cx, cy});
  row["dark_blob_rescue"] = true;
  row["head_source"] = "dark_thick_body_blob_unvalidated";
  return row;
}

}  // namespace zorvela::larva_plate
