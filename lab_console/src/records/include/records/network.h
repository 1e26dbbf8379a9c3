#pragma once
// A source video prepared for a network or cloud tracking worker, the video
// probe that measures it, and the client identity header of paired workers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/codec.h"

namespace zorvela::records {

struct PreparedTrackingSegment {
  std::uint32_t index = 0;
  std::uint64_t byteLength = 0;
  std::string sha256;
  bool independentlyDecodable = false;
};

struct PreparedTrackingSource {
  std::uint64_t sourceBytes = 0;
  std::string sourceSha256;
  std::optional<std::uint64_t> frameCount;
  std::optional<std::uint32_t> frameWidth;
  std::optional<std::uint32_t> frameHeight;
  std::optional<std::uint64_t> durationMs;
  std::vector<PreparedTrackingSegment> segments;
};

struct VideoProbe {
  std::optional<std::uint64_t> frame_count;
  std::optional<std::uint32_t> frame_width;
  std::optional<std::uint32_t> frame_height;
  std::optional<std::uint64_t> duration_ms;
};

template <>
struct RecordTraits<PreparedTrackingSegment> {
  using S = PreparedTrackingSegment;
  static constexpr std::string_view name = "PreparedTrackingSegment";
  static constexpr auto fields =
      std::make_tuple(field("index", &S::index), field("byteLength", &S::byteLength), field("sha256", &S::sha256),
                      field("independentlyDecodable", &S::independentlyDecodable));
};
template <>
struct RecordTraits<PreparedTrackingSource> {
  using S = PreparedTrackingSource;
  static constexpr std::string_view name = "PreparedTrackingSource";
  static constexpr auto fields = std::make_tuple(
      field("sourceBytes", &S::sourceBytes), field("sourceSha256", &S::sourceSha256),
      field("frameCount", &S::frameCount), field("frameWidth", &S::frameWidth), field("frameHeight", &S::frameHeight),
      field("durationMs", &S::durationMs), field("segments", &S::segments));
};
template <>
struct RecordTraits<VideoProbe> {
  using P = VideoProbe;
  static constexpr std::string_view name = "VideoProbe";
  static constexpr auto fields =
      std::make_tuple(field("frame_count", &P::frame_count), field("frame_width", &P::frame_width),
                      field("frame_height", &P::frame_height), field("duration_ms", &P::duration_ms));
};

inline constexpr std::uint64_t kSourceSegmentBytes = 16777216;  // 16 MiB

// One pass over a file: the whole digest and one digest per 16 MiB range
// (only the last range shorter, none empty). sourceBytes is the length the
// file system reports when the file is opened; the segments cover the bytes
// read, whose count goes to `bytes_read` (they differ only when the file
// changes meanwhile). The probe fields stay absent. Throws
// std::runtime_error when the file cannot be read.
PreparedTrackingSource hash_tracking_source(const std::string& path, std::uint64_t* bytes_read = nullptr);
// The probe's fields onto the prepared source (all absent when it yields nothing).
void apply_video_probe(PreparedTrackingSource& source, const std::optional<VideoProbe>& probe);

// The interpreter's script that prints one VideoProbe for argv[1].
extern const char* const kVideoProbeScript;
// Runs `python` (with its leading arguments) on the probe script; nothing on
// any fault of the child or its output, or when it outlives `limit` (its tree
// is then killed).
std::optional<VideoProbe> probe_video(const std::string& python, const std::vector<std::string>& leading_args,
                                      const std::string& video_path,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Adds "x-zorvela-client-id" once (replacing an earlier one). Throws
// std::invalid_argument when the id holds a control character other than tab.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
inline constexpr std::string_view kClientIdHeader = "x-zorvela-client-id";
void wnet_client_id_header(HeaderList& headers, std::string_view client_instance_id);

}  // namespace zorvela::records
