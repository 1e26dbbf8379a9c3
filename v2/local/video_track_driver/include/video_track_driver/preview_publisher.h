#pragma once
// Forwards a runtime's lazily rendered overlay frames to the job's preview
// transport and notes in the status file once a frame really went out.
#include <cstdint>
#include <mutex>
#include <string>

#include "track_preview/track_preview.h"

namespace zorvela::video_track_driver {

class TrackPreviewStatusPublisher {
 public:
  // Keeps a reference to the transport, which outlives the publisher.
  TrackPreviewStatusPublisher(track_preview::TrackPreview& preview, std::string status_file);

  // The transport's publish_lazy; on success merges "preview_kind"
  // "detector_overlay", the frame's sequence number and its time into the
  // status file. Runtime threads may call this concurrently.
  bool publish_lazy(const track_preview::MakeFrame& make_frame);

  std::int64_t published_frames() const;
  const std::string& status_file() const { return status_file_; }

 private:
  track_preview::TrackPreview& preview_;
  std::string status_file_;
  mutable std::mutex lock_;
  std::int64_t published_frames_ = 0;
};

}  // namespace zorvela::video_track_driver
