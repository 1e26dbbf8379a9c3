/*
 * Draws a number into a frame as black and white blocks and reads it back from decoded video, so
 * tests can tell which frames a file holds.
 */
#include "stamp.h"

#include <numeric>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace zorvela::recording_health::testing {

namespace {
constexpr int kBits = 16;
// For 320 x 240 a block is 20 x 120, so bit 5 in band 1 starts at (100, 120).
cv::Rect block(int bit, int band, int width, int height) {
  const int bw = width / kBits, bh = height / 2;
  return {bit * bw, band * bh, bw, bh};
}
}  // namespace

cv::Mat stamped_frame(int number, int width, int height) {
  cv::Mat f(height, width, CV_8UC3, cv::Scalar::all(0));
  for (int b = 0; b < kBits; ++b) {
    const bool on = (number >> b) & 1;
    f(block(b, 0, width, height)).setTo(cv::Scalar::all(on ? 255 : 0));
    f(block(b, 1, width, height)).setTo(cv::Scalar::all(on ? 0 : 255));
  }
  return f;
}

int read_stamp(const cv::Mat& frame) {
  if (frame.empty()) return -1;
  cv::Mat gray;
  if (frame.channels() == 3) cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  else gray = frame;
  int number = 0;
  for (int b = 0; b < kBits; ++b) {
    // Averages only the middle half of a block, since compression blurs its edges.
    auto inner = [&](cv::Rect r) { return cv::Rect(r.x + r.width / 4, r.y + r.height / 4, r.width / 2, r.height / 2); };
    const double top = cv::mean(gray(inner(block(b, 0, gray.cols, gray.rows))))[0];
    const double bottom = cv::mean(gray(inner(block(b, 1, gray.cols, gray.rows))))[0];
    const bool on = top > 128, off = bottom > 128;
    // A bit counts only if exactly one band is bright and the means differ by at least 100.
    if (on == off || std::abs(top - bottom) < 100) return -1;
    if (on) number |= 1 << b;
  }
  return number;
}

// A file that cannot be opened gives an empty list, while an unreadable frame adds -1.
std::vector<int> read_stamps(const std::filesystem::path& video) {
  std::vector<int> out;
  cv::VideoCapture cap(video.string());
  cv::Mat f;
  while (cap.read(f) && !f.empty()) out.push_back(read_stamp(f));
  return out;
}

std::vector<int> frame_range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

}  // namespace zorvela::recording_health::testing
