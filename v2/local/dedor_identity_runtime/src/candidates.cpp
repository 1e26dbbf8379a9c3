// How much a body looks like a fish, its candidate and their ranking.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "bodies.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace detail {

// How much a body looks like a fish: its shape, its contrast and its size.
double body_score(const Body& body, const cv::Mat& difference) {
  // Every pixel of the component lies inside its box; the mean of none is
  // 0. The library's mean: the integer sum times the count's reciprocal.
  std::int64_t sum = 0, n = 0;
  for (int r = 0; r < body.box.height; ++r) {
    const std::uint8_t* m = body.component.ptr<std::uint8_t>(r);
    const std::uint8_t* d = difference.ptr<std::uint8_t>(body.box.y + r) + body.box.x;
    for (int c = 0; c < body.box.width; ++c)
      if (m[c]) sum += d[c], ++n;
  }
  const double contrast = double(sum) * (n ? 1. / double(n) : 0);
  const double fill = body.area / std::max(1.0, double(body.box.width) * double(body.box.height));
  const cv::RotatedRect rect = cv::minAreaRect(body.contour);
  const double long_axis = std::max(rect.size.width, rect.size.height);
  const double short_axis = std::max(1.0, double(std::min(rect.size.width, rect.size.height)));
  const double elongation = long_axis / short_axis;
  const double shape_score =
      zorvela::clamp01((elongation - 1.0) / 2.5) * 0.45 + zorvela::clamp01(fill / 0.42) * 0.25 + 0.3;
  const double contrast_score = zorvela::clamp01((contrast - 7.0) / 23.0);
  const double resolution_score = zorvela::clamp01(long_axis / 42.0);
  return std::pow(std::max(1e-06, shape_score * contrast_score * resolution_score), 0.3333333333333333);
}

// A body's candidate at the caller's scale with its crop or crop means, and
// its ranking key; none when too faint, small or round to be a fish body: a
// speck of dirt or a change of light.
std::optional<BodyCandidate> candidate_of(const Body& body, const CandidateSource& from, double& key) {
  const cv::Rect& box = body.box;
  const std::vector<cv::Point>& contour = body.contour;
  const double scale_back = from.scale_back;
  const double score = std::isnan(body.score) ? body_score(body, from.difference) : body.score;
  if (score < kMinBodyScore) return std::nullopt;
  // The body's own centre: the widened outline's, pulled towards the faint
  // tail, lost the real guppies IDF1 0.933 -> 0.850 (shoal lane bench notes,
  // "A body's centre").
  const double cx = body.centre.x, cy = body.centre.y;
  BodyCandidate cand;
  cand.x = box.x * scale_back;
  cand.y = box.y * scale_back;
  cand.width = box.width * scale_back;
  cand.height = box.height * scale_back;
  cand.center_x = cx * scale_back;
  cand.center_y = cy * scale_back;
  cand.score = score;
  // The crop is cut from a window around the body wide enough for its turned box and margin.
  const cv::Mat& image = from.image;
  const cv::Rect image_rect(0, 0, image.cols, image.rows);
  const int margin = int(1.5 * std::max(box.width, box.height)) + 16;
  const cv::Rect window =
      cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) & image_rect;
  cv::Mat window_component = cv::Mat::zeros(window.size(), CV_8U);
  body.component.copyTo(window_component(box - window.tl()));
  std::vector<cv::Point> shifted(contour.size());
  for (std::size_t i = 0; i < contour.size(); ++i) shifted[i] = contour[i] - window.tl();
  if (from.mean_window && image.type() == CV_8UC3)
    cand.crop_means = std::make_shared<const CropMeans>(BackgroundBodyDetector::appearance_means(
        image(window), window_component, shifted, from.mean_window->first, from.mean_window->second));
  else cand.appearance_image = BackgroundBodyDetector::appearance_image(image(window), window_component, shifted);
  key = score * std::sqrt(std::max(1.0, body.area));
  return cand;
}

// The candidates by falling key, ties in the bodies' order, at most limit.
std::vector<BodyCandidate> ranked(std::vector<std::optional<BodyCandidate>>& made, const std::vector<double>& keys,
                                  std::size_t limit) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < made.size(); ++i)
    if (made[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
  if (order.size() > limit) order.resize(limit);
  std::vector<BodyCandidate> out;
  out.reserve(order.size());
  for (const std::size_t i : order) out.push_back(std::move(*made[i]));
  return out;
}

}  // namespace detail

}  // namespace zorvela::dedor_identity
