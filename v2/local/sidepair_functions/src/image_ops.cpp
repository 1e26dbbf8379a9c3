/*
 * Brings crops to the classifier's input size and derives points from them. Both resizeAndPad
 * overloads just build the border colour and leave the scaling to letterbox, which returns a new
 * image. The functions that take and return cv::Mat& change the caller's image in place. The
 * contour and line routines are OpenCV pipelines of their own, in which each step feeds the next.
 */
#include "sidepair_functions/image_ops.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"

namespace zorvela::sidepair {

namespace {

// size is (height, width), the reverse of cv::Size.
cv::Mat letterbox(const cv::Mat& img, std::pair<int, int> size, const cv::Scalar& pad) {
  const int h = img.rows, w = img.cols;
  const int sh = size.first, sw = size.second;
  // Area averaging as soon as one side is larger than the target, cubic interpolation when neither
  // is.
  int interp = (h > sh || w > sw) ? cv::INTER_AREA : cv::INTER_CUBIC;
  if (h == 0) throw DivisionByZero();
  double aspect = static_cast<double>(w) / h;
  int new_w, new_h, pad_top = 0, pad_bot = 0, pad_left = 0, pad_right = 0;
  if (aspect > 1) {
    new_w = sw;
    // The long side fills the target and the other follows the aspect. A crop 200 wide and 100
    // high for 180x180 has aspect 2, so new_h is 90 and 45 rows are added above and below.
    new_h = static_cast<int>(round_half_even_int(sw / aspect));
    double pad_vert = (sh - new_h) / 2.0;
    // An odd remainder is split by floor and ceil so the sum still fits: 89 missing rows become 44
    // and 45.
    pad_top = static_cast<int>(std::floor(pad_vert));
    pad_bot = static_cast<int>(std::ceil(pad_vert));
  } else if (aspect < 1) {
    new_h = sh;
    new_w = static_cast<int>(round_half_even_int(sh * aspect));
    double pad_horz = (sw - new_w) / 2.0;
    pad_left = static_cast<int>(std::floor(pad_horz));
    pad_right = static_cast<int>(std::ceil(pad_horz));
  } else {
    new_h = sh;
    new_w = sw;
  }
  cv::Mat scaled;
  cv::resize(img, scaled, cv::Size(new_w, new_h), 0, 0, interp);
  cv::Mat out;
  cv::copyMakeBorder(scaled, out, pad_top, pad_bot, pad_left, pad_right, cv::BORDER_CONSTANT, pad);
  return out;
}

}  // namespace

cv::Mat resizeAndPad(const cv::Mat& img, std::pair<int, int> size, double padColor) {
  // A scalar pad fills every channel of a colour image, and the one channel of a grey one.
  cv::Scalar pad = img.channels() > 1 ? cv::Scalar(padColor, padColor, padColor) : cv::Scalar(padColor);
  return letterbox(img, size, pad);
}

cv::Mat resizeAndPad(const cv::Mat& img, std::pair<int, int> size, const std::vector<double>& padColor) {
  cv::Scalar pad;
  // cv::Scalar has four values; channels without a given colour stay 0.
  for (std::size_t i = 0; i < padColor.size() && i < 4; ++i) pad[static_cast<int>(i)] = padColor[i];
  return letterbox(img, size, pad);
}

// The pixels are not looked at: a crop 60 wide and 40 high gives 30 and 20, and the first value is
// constantly 0.
CropCentre img_counturs_draw(const cv::Mat& crop_img) {
  return CropCentre{0, crop_img.cols / 2.0, crop_img.rows / 2.0};
}

std::pair<double, double> img_frame_counturs(double x, double y, double w, double h, double cx, double cy) {
  return {x + cx, y + cy};
}

OldContourResult img_counturs_draw_old(const cv::Mat& crop_img) {
  cv::Mat gray, blurred, binary;
  cv::cvtColor(crop_img, gray, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(gray, blurred, cv::Size(5, 5), 0);
  cv::threshold(blurred, binary, 100, 255, cv::THRESH_BINARY);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(binary, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  OldContourResult out;
  if (contours.empty()) return out;
  int top_finder_contur = 10000;
  std::size_t index_top_contur = 100;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    for (const auto& p : contours[i]) {
      // Image rows count downward, so the smallest y is the highest point.
      if (p.y < top_finder_contur) {
        top_finder_contur = p.y;
        // Takes contours of at least 6 points: 6 * 2 is above 10, 5 * 2 is not.
        if (contours[i].size() * 2 > 10) index_top_contur = i;
      }
    }
  }
  if (index_top_contur == 100) {
    out.outcome = OldContourResult::Outcome::NoTopContour;
    return out;
  }
  const auto& c = contours[index_top_contur];
  // The outline may deviate by one percent of its length, so 4 pixels for a perimeter of 400.
  double epsilon = 0.01 * cv::arcLength(c, true);
  std::vector<cv::Point> approx;
  cv::approxPolyDP(c, approx, epsilon, true);
  cv::Moments m = cv::moments(approx);
  // m00 is the area; an outline reduced to a line or a point has none, and the centroid below
  // divides by it.
  if (m.m00 == 0) throw DivisionByZero();
  out.outcome = OldContourResult::Outcome::Found;
  for (const auto& p : approx) out.approx.push_back({p.x, p.y});
  out.cx = static_cast<int>(m.m10 / m.m00);
  out.cy = static_cast<int>(m.m01 / m.m00);
  return out;
}

std::pair<int, int> img_frame_counturs_test(double x, double y, double w, double h, double cx, double cy) {
  double size_value_x = 180, size_value_y = 180;
  if (h == 0) throw DivisionByZero();
  double aspect = w / h;
  if (aspect > 1) {
    size_value_y = (180 - h) / 2;
    cy = cy - size_value_y;
    // The horizontal band follows the same test, so a wide crop gets both corrections.
    size_value_x = (180 - w) / 2;
    cx = cx - size_value_x;
  }
  // A wide crop exactly 180 wide or high has a zero band here and throws instead of dividing by
  // it.
  if (size_value_x == 0 || size_value_y == 0) throw DivisionByZero();
  // A tall crop keeps the divisor 180: w = 60, h = 120 and the point (90, 90) give offsets of 0.5,
  // so the result is x + 30 and y + 60.
  double x_offset = round_half_even(cx / size_value_x, 5);
  double y_offset = round_half_even(cy / size_value_y, 5);
  int x_frame = static_cast<int>(static_cast<double>(round_half_even_int(w * x_offset)) + x);
  int y_frame = static_cast<int>(static_cast<double>(round_half_even_int(h * y_offset)) + y);
  return {x_frame, y_frame};
}

cv::Mat& img_normalize_light(cv::Mat& crop_img) {
  cv::normalize(crop_img, crop_img, 0, 255, cv::NORM_MINMAX);
  return crop_img;
}

cv::Mat& img_preprocessing(cv::Mat& crop_img, const std::function<void(const std::string&)>& print_line) {
  cv::Mat canny, edges;
  // The filter cannot work in place, so its output needs a Mat of its own.
  cv::bilateralFilter(crop_img, canny, 9, 75, 75);
  cv::Canny(canny, edges, 50, 200, 3);
  std::vector<cv::Vec4i> linesP;
  cv::HoughLinesP(edges, linesP, 1, CV_PI / 180, 100, 0, 0);
  // Without lines the image goes back unchanged and no count is reported.
  if (linesP.empty()) return crop_img;
  if (print_line) print_line(std::to_string(linesP.size()));
  else std::cout << linesP.size() << std::endl;
  for (const auto& l : linesP)
    cv::line(crop_img, cv::Point(l[0], l[1]), cv::Point(l[2], l[3]), cv::Scalar(40, 40, 40), 2, cv::LINE_AA);
  return crop_img;
}

}  // namespace zorvela::sidepair
