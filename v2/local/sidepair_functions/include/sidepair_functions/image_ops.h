#pragma once
// Crop functions: letterbox, crop centre, the older contour finder, the light
// stretch and the line overlay.
#include <array>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace zorvela::sidepair {

// A division by zero inside these functions; Python sees ZeroDivisionError.
struct DivisionByZero : std::domain_error {
  DivisionByZero() : std::domain_error("float division by zero") {}
};

// size is (height, width). A scalar pad colour fills every channel.
cv::Mat resizeAndPad(const cv::Mat& img, std::pair<int, int> size, double padColor = 0);
cv::Mat resizeAndPad(const cv::Mat& img, std::pair<int, int> size, const std::vector<double>& padColor);

struct CropCentre {
  int found = 0;  // always 0: no second detection inside a crop
  double point_x = 0;
  double point_y = 0;
};
CropCentre img_counturs_draw(const cv::Mat& crop_img);

std::pair<double, double> img_frame_counturs(double x, double y, double w, double h, double cx, double cy);

struct OldContourResult {
  enum class Outcome { NoContour, NoTopContour, Found } outcome = Outcome::NoContour;
  std::vector<std::array<int, 2>> approx;
  int cx = 0;
  int cy = 0;
};
OldContourResult img_counturs_draw_old(const cv::Mat& crop_img);

std::pair<int, int> img_frame_counturs_test(double x, double y, double w, double h, double cx, double cy);

// Stretches the image in place to 0..255 and returns the same image.
cv::Mat& img_normalize_light(cv::Mat& crop_img);

// Draws the straight edge segments onto the crop in place and returns it.
// The segment count goes to print_line (standard output when none is given).
cv::Mat& img_preprocessing(cv::Mat& crop_img, const std::function<void(const std::string&)>& print_line = {});

}  // namespace zorvela::sidepair
