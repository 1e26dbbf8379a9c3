/*
 * Draws one frame's tracking onto a colour copy of the grey image: an outline for each well, then
 * the contour, head, centre and tail of each found row, and last the frame number. Parts a row
 * lacks are left out, but a contour whose points differ in form throws. The head comes from the
 * separate `heads` list and not from the row, so the picture can differ from what the row says.
 */
#include "larva_plate_runtime/preview.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "base/pyvalue.h"

namespace zorvela::larva_plate {

namespace {

// Halves go to the even neighbour under the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
int half_even(double v) { return static_cast<int>(std::nearbyint(v)); }

// The flag is read for its truth, whatever its type, as the decoded record's other readers test it.
bool found(const json::Value& row) {
  if (!row.is_object()) return false;
  const auto it = row.find("found");
  return it != row.end() && py::truthy(*it);
}

void disc(cv::Mat& image, const json::Value& point, int radius, const cv::Scalar& colour) {
  cv::circle(image, {half_even(point.at(0).get<double>()), half_even(point.at(1).get<double>())}, radius, colour,
             cv::FILLED, cv::LINE_AA);
}

// A contour is drawn when it is a list of [x, y] pairs. Points that differ
// in form among themselves make no array at all: the caller's input is bad.
enum class ContourForm { Pairs, Other };

ContourForm contour_form(const json::Value& contour) {
  // The first point sets the form, array or not and its length, that the others must match. [[1,
  // 2], [3, 4]] is Pairs, [[1, 2, 3], [4, 5, 6]] is Other, and [[1, 2], [3]] throws.
  std::optional<std::pair<bool, std::size_t>> first;
  bool pairs = true;
  for (const auto& p : contour) {
    const std::pair<bool, std::size_t> form(p.is_array(), p.is_array() ? p.size() : 0);
    if (!first) first = form;
    else if (*first != form) throw std::invalid_argument("the points of a contour differ in length");
    if (!p.is_array() || p.size() != 2 || !p.at(0).is_number() || !p.at(1).is_number()) pairs = false;
  }
  return pairs ? ContourForm::Pairs : ContourForm::Other;
}

}  // namespace

cv::Mat render_track_preview(const cv::Mat& gray, const std::vector<Box>& boxes, const std::vector<json::Value>& rows,
                             const std::vector<Head>& heads, long long frame_index) {
  cv::Mat image;
  cv::cvtColor(gray, image, cv::COLOR_GRAY2BGR);
  // The shortest list sets the number of wells drawn, so no index runs past any of the three.
  const std::size_t n = std::min({boxes.size(), rows.size(), heads.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [x0, y0, x1, y1] = boxes[i];
    const cv::Point centre(half_even((x0 + x1) / 2.0), half_even((y0 + y1) / 2.0));
    // The floor of 1 keeps a visible outline for a box with no width or height.
    const cv::Size axes(std::max(1, half_even((x1 - x0) / 2.0)), std::max(1, half_even((y1 - y0) / 2.0)));
    cv::ellipse(image, centre, axes, 0, 0, 360, cv::Scalar(180, 145, 85), 1, cv::LINE_AA);
    const json::Value& row = rows[i];
    if (!found(row)) continue;
    const auto contour = row.find("contour");
    if (contour != row.end() && contour->is_array() && contour->size() >= 2 &&
        contour_form(*contour) == ContourForm::Pairs) {
      std::vector<cv::Point> points;
      // Contour points are cut toward zero while the discs are rounded, so 3.7 is drawn at 3 in
      // the line and at 4 as a disc.
      for (const auto& p : *contour)
        points.emplace_back(static_cast<int>(std::trunc(p.at(0).get<double>())),
                            static_cast<int>(std::trunc(p.at(1).get<double>())));
      cv::polylines(image, points, false, cv::Scalar(240, 205, 40), 1, cv::LINE_AA);
    }
    if (heads[i])
      cv::circle(image, {half_even((*heads[i])[0]), half_even((*heads[i])[1])}, 4, cv::Scalar(40, 65, 245), cv::FILLED,
                 cv::LINE_AA);
    if (const auto c = row.find("center"); c != row.end() && !c->is_null())
      disc(image, *c, 2, cv::Scalar(55, 210, 230));
    if (const auto t = row.find("tail"); t != row.end() && !t->is_null()) disc(image, *t, 2, cv::Scalar(225, 150, 80));
  }
  // Frame indices start at 0 and the number shown starts at 1.
  cv::putText(image, std::to_string(frame_index + 1), {12, 24}, cv::FONT_HERSHEY_SIMPLEX, 0.65,
              cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
  return image;
}

}  // namespace zorvela::larva_plate
