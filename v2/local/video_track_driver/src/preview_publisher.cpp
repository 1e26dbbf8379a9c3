/*
 * Offers frames to the preview transport and, for each one it accepts, takes the next number from
 * a mutex-guarded counter and merges that number, the overlay kind and the time into the status
 * file.
 */
#include "video_track_driver/preview_publisher.h"

#include "base/json.h"
#include "video_track_driver/status_file.h"

namespace zorvela::video_track_driver {

TrackPreviewStatusPublisher::TrackPreviewStatusPublisher(track_preview::TrackPreview& preview, std::string status_file)
    : preview_(preview), status_file_(std::move(status_file)) {}

bool TrackPreviewStatusPublisher::publish_lazy(const track_preview::MakeFrame& make_frame) {
  // A frame that is not accepted takes no number and leaves the status file as it was.
  if (!preview_.publish_lazy(make_frame)) return false;
  std::int64_t sequence;
  {
    std::lock_guard<std::mutex> g(lock_);
    sequence = ++published_frames_;
  }
  // Outside the counter's lock: the status merge has its own, shared by every
  // writer of this process.
  json::Value r = json::Value::object();
  r["preview_kind"] = "detector_overlay";
  r["preview_frame_sequence"] = sequence;
  r["preview_frame_published_at"] = utc_now_iso();
  write_status(status_file_, r, true);
  return true;
}

std::int64_t TrackPreviewStatusPublisher::published_frames() const {
  std::lock_guard<std::mutex> g(lock_);
  return published_frames_;
}

}  // namespace zorvela::video_track_driver
