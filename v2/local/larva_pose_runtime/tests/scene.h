#pragma once
// Synthetic network output and crop channels for one well.
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "larva_pose_runtime/selection.h"

namespace zorvela::larva_pose::testing {

struct Scene {
  Planes logits;    // body, centre line, head, centre, tail
  Planes channels;  // intensity (0..1), signed appearance, foreground
  cv::Point2f head, center, tail;
};

inline float logit(double p) { return static_cast<float>(std::log(p / (1.0 - p))); }

// A larva of `length` pixels at `angle` through (cx, cy): a body ellipse at
// +-6, a centre-line ridge, Gaussian head, centre and tail peaks of height `peak`.
inline Scene larva_scene(int size, double cx, double cy, double angle, double length, double peak = 0.9) {
  Scene s;
  const double ux = std::cos(angle), uy = std::sin(angle);
  s.head = cv::Point2f(static_cast<float>(cx - ux * (length / 2 - 3)), static_cast<float>(cy - uy * (length / 2 - 3)));
  s.center = cv::Point2f(static_cast<float>(cx), static_cast<float>(cy));
  s.tail = cv::Point2f(static_cast<float>(cx + ux * (length / 2 - 3)), static_cast<float>(cy + uy * (length / 2 - 3)));
  cv::Mat body(size, size, CV_32F, cv::Scalar(-6)), ridge(size, size, CV_32F, cv::Scalar(-6));
  cv::ellipse(body, cv::Point2f(static_cast<float>(cx), static_cast<float>(cy)), cv::Size(cvRound(length / 2), 4),
              angle * 180.0 / CV_PI, 0, 360, cv::Scalar(6), cv::FILLED);
  cv::line(ridge, s.head, s.tail, cv::Scalar(4), 2);
  s.logits = {body, ridge};
  for (const cv::Point2f& p : {s.head, s.center, s.tail}) {
    cv::Mat ch(size, size, CV_32F);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const double g = peak * std::exp(-((x - p.x) * (x - p.x) + (y - p.y) * (y - p.y)) / 8.0);
        ch.at<float>(y, x) = logit(std::clamp(g, 1e-6, 1 - 1e-6));
      }
    s.logits.push_back(ch);
  }
  cv::Mat mask = body > 0;
  cv::Mat intensity(size, size, CV_32F, cv::Scalar(0.9)), appearance(size, size, CV_32F, cv::Scalar(0)),
      foreground(size, size, CV_32F, cv::Scalar(0));
  intensity.setTo(0.3, mask);
  appearance.setTo(-0.6, mask);
  foreground.setTo(0.8, mask);
  s.channels = {intensity, appearance, foreground};
  return s;
}

inline cv::Mat head_appearance(const Scene& s) { return head_appearance_from_channel(s.channels[1]); }

}  // namespace zorvela::larva_pose::testing
