#pragma once
// Crash-tolerant camera recording: frames go into short MP4 segments that are
// finished one by one beside a journal that is only ever replaced whole, so a
// crash loses at most the segment being written.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "recording_health/video_io.h"

namespace zorvela::recording_health {

inline constexpr double DEFAULT_SEGMENT_SECONDS = 10.0;
inline constexpr std::int64_t DEFAULT_MIN_FREE_BYTES = 536870912;  // 512 MiB

inline constexpr const char* kJournalSchema = "zorvela-camera-segment-journal-v1";

// Raised when the free space would fall below the reserve; callers stop the
// recording safely on it.
class DiskSpaceLowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RecoveredRecording {
  std::filesystem::path output_path;
  std::int64_t recovered_segments = 0;
  bool discarded_active_segment = false;
  std::string status;  // "recovered" or "unrecoverable"
  bool operator==(const RecoveredRecording&) const = default;
};

using SegmentFinalized =
    std::function<void(const std::filesystem::path& segment, std::int64_t first_frame, std::int64_t last_frame)>;

// Construction arguments; the constructor applies the floors.
struct RecorderOptions {
  std::shared_ptr<VideoFacility> cv2_module;
  std::filesystem::path output_path;
  double fps = 0.0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  double segment_seconds = DEFAULT_SEGMENT_SECONDS;
  std::int64_t min_free_bytes = DEFAULT_MIN_FREE_BYTES;
  std::int64_t disk_check_interval_frames = 30;
  std::optional<std::filesystem::path> ffmpeg_path;  // an empty path counts as none
  SegmentFinalized on_segment_finalized;
};

class SegmentedVideoRecorder {
 public:
  explicit SegmentedVideoRecorder(RecorderOptions options);
  ~SegmentedVideoRecorder();
  SegmentedVideoRecorder(const SegmentedVideoRecorder&) = delete;
  SegmentedVideoRecorder& operator=(const SegmentedVideoRecorder&) = delete;

  void start();
  void write(const cv::Mat& frame);
  bool isOpened() const;
  // Joins the segments into output_path and returns it. A later call returns
  // the path again, or raises the first call's failure again. A last segment
  // that could not be written whole is dropped; its failure is raised once
  // the finished segments are joined. A join that comes out incomplete
  // replaces nothing and keeps the segments.
  std::filesystem::path release();

  // Bytes the recording occupies now; safe to read from another thread.
  std::int64_t bytes_written() const;

  // Settings (after the floors) and derived paths.
  std::shared_ptr<VideoFacility> cv2;
  std::filesystem::path output_path;
  double fps;
  std::int64_t width;
  std::int64_t height;
  double segment_seconds;
  std::int64_t min_free_bytes;
  std::int64_t disk_check_interval_frames;
  std::optional<std::filesystem::path> ffmpeg_path;
  SegmentFinalized on_segment_finalized;
  std::filesystem::path stage_dir;
  std::filesystem::path journal_path;
  std::int64_t segment_frame_limit;

  // Recording state; the recovery sets some of these before it releases.
  std::int64_t segment_index = 0;
  std::int64_t segment_frame_count = 0;
  std::int64_t total_frames = 0;
  std::vector<json::Value> _segments;
  double _started_at = 0.0;
  bool _closed = false;

  // Test settings: FFmpeg's run limit, and the free-space query.
  std::chrono::milliseconds ffmpeg_timeout{std::chrono::seconds(120)};
  std::function<std::int64_t(const std::filesystem::path&)> free_space_probe;

  const std::optional<std::filesystem::path>& active_part_path() const { return _active_part_path; }

  // Steps, public for tests.
  void _assert_disk_headroom();
  void _open_segment();
  void _close_segment();
  std::optional<std::string> _ffmpeg_executable() const;
  void _journal(const std::string& state, const json::Value& extra = json::Value::object());
  bool _concat_with_ffmpeg(const std::vector<std::filesystem::path>& segment_paths,
                           const std::filesystem::path& destination);
  void _concat_with_opencv(const std::vector<std::filesystem::path>& segment_paths,
                           const std::filesystem::path& destination);

 private:
  std::filesystem::path release_impl();

  std::unique_ptr<VideoWriter> _writer;
  std::optional<std::filesystem::path> _active_part_path;
  std::exception_ptr release_failure_;
};

// Free bytes for an unprivileged writer on the volume holding the folder.
std::int64_t available_bytes(const std::filesystem::path& path);

// Replaces path with payload's JSON (indent 2, UTF-8 as is, no final newline)
// through "<name>.tmp", retrying a refused rename up to six times.
void atomic_json_write(const std::filesystem::path& path, const json::Value& payload);

// The concat-list line for one segment path.
std::string concat_list_line(const std::filesystem::path& segment);

struct RecoveryOptions {
  std::shared_ptr<VideoFacility> cv2_module;
  std::optional<std::filesystem::path> ffmpeg_path;
  std::chrono::milliseconds ffmpeg_timeout{std::chrono::seconds(120)};
};

// Rebuilds every recording under recordings_dir that a crash left unfinished.
std::vector<RecoveredRecording> recover_incomplete_recordings(const std::filesystem::path& recordings_dir,
                                                              const RecoveryOptions& options);

}  // namespace zorvela::recording_health
