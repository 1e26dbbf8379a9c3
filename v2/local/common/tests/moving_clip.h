#pragma once

// Test clips for the video readers: a moving square on a shade that changes
// every frame, so every frame differs, and the frames a plain capture reads.

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/video_file.h"

namespace zorvela::video::test_clips {

inline std::string write_moving_clip(const std::string& path, int frames,
                                     int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G')) {
  cv::VideoWriter writer(path, fourcc, 25.0, cv::Size(160, 120));
  cv::Mat frame(120, 160, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(40 + 7 * i, 100, 200 - 5 * i));
    cv::rectangle(frame, cv::Rect(4 * i, 2 * i, 20, 20), cv::Scalar(255, 255, 255), cv::FILLED);
    writer.write(frame);
  }
  return path;
}

inline std::vector<cv::Mat> plain_read(const std::string& path) {
  std::vector<cv::Mat> out;
  cv::VideoCapture capture;
  if (!open_video_file(capture, path)) return out;
  cv::Mat frame;
  while (capture.read(frame)) out.push_back(frame.clone());
  return out;
}

inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

}  // namespace zorvela::video::test_clips
