#pragma once
// On-demand, loopback-only preview of a running tracking job: the latest frame
// as a motion-JPEG stream and as a single JPEG, both behind a per-instance token.
// Frames are made, scaled and encoded only while somebody watches.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/loopback_http.h"

namespace cv {
class Mat;
class VideoCapture;
}  // namespace cv

namespace zorvela::track_preview {

// Seconds on a monotonic clock; tests may hand in their own.
using Clock = std::function<double()>;
// Makes the frame to publish (8-bit BGR, height x width x 3), or nullptr for none.
// The pointer may carry an owner (e.g. a NumPy array) in its deleter.
using MakeFrame = std::function<std::shared_ptr<const cv::Mat>()>;

struct PreviewUrls {
  std::string mjpeg_url;
  std::string frame_url;
};

class TrackPreview {
 public:
  explicit TrackPreview(double max_fps = 8.0, std::int64_t max_edge = 960, Clock clock = {});
  ~TrackPreview();
  TrackPreview(const TrackPreview&) = delete;
  TrackPreview& operator=(const TrackPreview&) = delete;

  // Binds 127.0.0.1 on a port the system picks and starts serving; throws std::system_error.
  PreviewUrls start();
  // True exactly when a new frame was encoded and became the current one.
  bool publish_lazy(const MakeFrame& make_frame);
  // Final: ends open streams, stops the server; a second call does nothing.
  void close();

  double max_fps() const;
  int max_edge() const;
  const std::string& token() const;
  int viewers() const;
  std::int64_t sequence() const;
  // The current encoded frame (a whole JPEG file), or nullptr before the first.
  std::shared_ptr<const std::string> jpeg() const;
  double last_pull() const;
  double last_encoded() const;
  bool closed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Single frames of a source video by index, for jobs without a frame callback.
class SourceFrameSampler {
 public:
  explicit SourceFrameSampler(std::string video_path);
  ~SourceFrameSampler();
  // The frame at that index (negative reads the first), or false.
  bool frame_at(std::int64_t frame_index, cv::Mat& frame);
  void close();
  const std::string& video_path() const { return video_path_; }
  // Why the video was not opened, when the reader was kept from it; empty otherwise.
  const std::string& refusal() const { return refusal_; }

 private:
  std::string video_path_;
  std::string refusal_;
  std::unique_ptr<cv::VideoCapture> capture_;
};

// The form-data query parse of the token check: pairs split on "&", "+" as
// space, percent escapes decoded, pairs with an empty value dropped; the first
// value of key, or nullopt. Bytes are returned as decoded.
using loopback_http::first_query_value;

}  // namespace zorvela::track_preview
