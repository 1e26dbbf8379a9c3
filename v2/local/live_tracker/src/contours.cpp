#include <map>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "live_tracker/live_tracker.h"
#include "sidepair_functions/classify.h"

namespace zorvela::live_tracker {

namespace {
constexpr std::size_t kMostCandidates = 25;
constexpr double kMostAreaChange = 20;
constexpr double kMostSideRatio = 5;
}  // namespace

cv::Rect contour_search_window(int rows, int cols, double thresh_value) {
  const cv::Rect whole(0, 0, cols, rows);
  // Below zero the threshold keeps the blacked-out surroundings too; with no
  // arena pixel in the frame the whole (black) picture goes through as before,
  // so a picture the search cannot take still raises the same error.
  if (thresh_value < 0) return whole;
  const auto [x, y, w, h] = tracking_arena_bounds(rows, cols);
  if (w == 0 || h == 0) return whole;
  // Outside the arena the masked picture is black, so its blur and threshold
  // are too, except within the blur's reach (2) of the arena's pixels; one
  // more black pixel keeps the window's own edge from mattering.
  constexpr int kReach = 3;
  return cv::Rect(x - kReach, y - kReach, w + 2 * kReach, h + 2 * kReach) & whole;
}

void arena_contours(const cv::Mat& frame, double thresh_value, std::vector<std::vector<cv::Point>>& contours) {
  contours.clear();
  const cv::Rect window = contour_search_window(frame.rows, frame.cols, thresh_value);
  // Three passes a frame over the same window: the pictures keep their pages.
  thread_local cv::Mat masked, blurred, binary;
  const cv::Mat arena = tracking_arena_mask(frame.rows, frame.cols)(window);
  if (frame.type() == CV_8UC1) {
    // The mask holds 0 and 255 only: and-ing with it keeps or blacks out each
    // pixel as the masked copy does, in one pass.
    cv::bitwise_and(frame(window), arena, masked);
  } else {
    cv::bitwise_and(frame(window), frame(window), masked, arena);
  }
  // A foreground mask is often black all over, and black stays black through
  // the blur and a threshold of zero or more: no contours. (Blurring only the
  // lit part would not do: OpenCV's blur of a part of a picture may differ by
  // one from its blur of the whole.)
  if (masked.type() == CV_8UC1 && thresh_value >= 0 && cv::countNonZero(masked) == 0) return;
  cv::GaussianBlur(masked, blurred, cv::Size(5, 5), 0);
  cv::threshold(blurred, binary, thresh_value, 255, cv::THRESH_BINARY);
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(binary, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE, window.tl());
}

ContourResult check_counturs(const cv::Mat& frame, const pyrepr::Value&, const pyrepr::Value&, double area_prev,
                             double thresh_value, const cv::Mat& frame_original) {
  std::lock_guard lock(classification_mutex());
  std::vector<std::vector<cv::Point>> contours;
  arena_contours(frame, thresh_value, contours);
  return check_found_contours(contours, area_prev, frame_original);
}

ContourResult check_found_contours(const std::vector<std::vector<cv::Point>>& contours, double area_prev,
                                   const cv::Mat& frame_original) {
  // The search switches the shared class names around a second opinion, so no
  // other classification may run meanwhile.
  std::lock_guard lock(classification_mutex());
  LiveState& s = state();

  const double min_area = pyrepr::to_float(s.min_area).value_or(0.0);
  const double max_area = pyrepr::to_float(s.max_area).value_or(0.0);
  // Keyed by area: of equal areas the later contour stays.
  std::map<double, std::size_t> table;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const double area = cv::contourArea(contours[i]);
    if (min_area < area && area < max_area) table[area] = i;
  }

  ContourResult result;
  std::int64_t best = 0;
  std::size_t taken = 0;
  for (auto it = table.rbegin(); it != table.rend() && taken < kMostCandidates; ++it, ++taken) {
    const double area = it->first;
    const cv::Rect r = cv::boundingRect(contours[it->second]);
    const double w = r.width, h = r.height;
    if ((w > h && w / h > kMostSideRatio) || (h > w && h / w > kMostSideRatio)) continue;
    const double change = area_prev > 0 ? area / area_prev + area_prev / area : 1;
    if (change > kMostAreaChange) continue;
    const auto [x2, y2, w2, h2] = coord_resize(r.x, r.y, w, h, frame_original.rows, frame_original.cols, 40, 40);
    if (!(y2 + h2 <= frame_original.rows && x2 + w2 <= frame_original.cols && w2 > 0 && h2 > 0)) continue;
    if (x2 < 0 || y2 < 0) continue;  // a slice would wrap around in the array; nothing to classify here
    const cv::Mat crop = frame_original(
        cv::Rect(static_cast<int>(x2), static_cast<int>(y2), static_cast<int>(w2), static_cast<int>(h2)));
    if (!s.model1) throw std::runtime_error("the primary pose classifier is not loaded");
    auto [fish, record] = analize_predict(*s.model1->model, crop, x2, y2, w2, h2, "counturs");
    if (!fish && !s.kerasmodel2.empty()) {
      if (!s.model2) throw std::runtime_error("the secondary pose classifier is not loaded");
      sidepair::set_class_names(s.kerasmodel2);
      std::tie(fish, record) = analize_predict(*s.model2->model, crop, x2, y2, w2, h2, "counturs");
      sidepair::set_class_names(s.kerasmodel1);
    }
    if (!fish) continue;
    const pyrepr::Value* acc = record.find("accuracy");
    auto value = acc ? pyrepr::to_float(*acc) : std::optional<double>(0.0);
    if (!value) throw std::invalid_argument("could not convert string to float: " + pyrepr::repr(*acc));
    const std::int64_t accuracy = round_half_even_int(*value);
    if (accuracy > best) {
      best = accuracy;
      result.area_out = area;
      result.x_out = r.x;
      result.y_out = r.y;
      result.w_out = r.width;
      result.h_out = r.height;
      result.contour_fish_scoring_final = true;
      result.predict_socket_json = record;
    }
  }
  return result;
}

}  // namespace zorvela::live_tracker
