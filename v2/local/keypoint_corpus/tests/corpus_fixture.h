/*
 * Generates the inputs so that picture and track agree: write_video paints the body where body_at
 * puts it, and write_track records the same positions, so a test can check a crop with body_at
 * alone.
 */
#pragma once
// A short video of one dark fish-like body swimming a known path over a
// textured tank, with its track in both track forms and a tracking summary.
#include <cmath>
#include <filesystem>
#include <string>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "testing/support.h"

namespace corpus_fixture {

namespace json = zorvela::json;
namespace zt = zorvela::testing;

inline constexpr int kFrames = 60;

// Frame numbers count from 1.
inline cv::Point2d body_at(int frame) {
  // Frame 1 lies at (120, 240), frame 16 at (220, 360) and frame 31 at about (320, 240).
  const double t = (frame - 1) / double(kFrames);
  return {120.0 + 400.0 * t, 240.0 + 120.0 * std::sin(t * 2.0 * M_PI)};
}

inline void write_video(const std::filesystem::path& path) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, cv::Size(640, 480));
  for (int f = 1; f <= kFrames; ++f) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(170, 180, 175));
    for (int y = 0; y < 480; y += 16) cv::line(frame, {0, y}, {639, y}, cv::Scalar(150, 160, 158), 1);
    const cv::Point2d c = body_at(f);
    // The heading comes from the next position. body_at is a formula, so it also answers for the
    // frame after the last.
    const cv::Point2d n = body_at(f + 1);
    const double angle = std::atan2(n.y - c.y, n.x - c.x) * 180.0 / M_PI;
    // OpenCV takes half axes, so 22 and 7 match the width 44 and height 14 in the track.
    cv::ellipse(frame, cv::Point(cvRound(c.x), cvRound(c.y)), cv::Size(22, 7), angle, 0, 360, cv::Scalar(30, 30, 35),
                -1);
    writer.write(frame);
  }
}

// Legacy literal records, or a JSON document with track_data.
inline void write_track(const std::filesystem::path& path, bool as_document) {
  json::Value rows = json::Value::array();
  std::string legacy;
  for (int f = 1; f <= kFrames; ++f) {
    const cv::Point2d c = body_at(f);
    json::Value r = json::Value::object();
    r["num"] = f;
    r["time"] = (f - 1) / 30.0;
    r["x"] = c.x;
    r["y"] = c.y;
    r["w"] = 44.0;
    r["h"] = 14.0;
    // One outlier at frame 31 adds 90 to that row's sampling score, where the other rows get 5.
    r["z_score"] = f == 31 ? 9.0 : 0.5;
    r["accuracy"] = 90.0;
    rows.push_back(r);
    legacy += "\"{'num': " + std::to_string(f) + ", 'time': " + json::python_float_repr((f - 1) / 30.0) +
              ", 'x': " + json::python_float_repr(c.x) + ", 'y': " + json::python_float_repr(c.y) +
              ", 'w': 44.0, 'h': 14.0, 'z_score': " + (f == 31 ? "9.0" : "0.5") + ", 'accuracy': 90.0}\",\n";
  }
  if (as_document) {
    json::Value doc = json::Value::object();
    doc["track_data"] = rows;
    zt::write_text(path, json::dumps(doc));
  } else {
    zt::write_text(path, legacy);
  }
}

}  // namespace corpus_fixture
