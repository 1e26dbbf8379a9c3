#pragma once
// The multi-zone frame overlay: head, body and tail points of a short run of
// frames, read from the per-zone legacy track files of one source video.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/codec.h"

namespace zorvela::records {

struct ZoneTrackRequest {
  std::string zoneId;
  std::string trackId;
};

struct ZoneOverlayPoint {
  std::string zoneId;
  std::uint64_t frameNum = 0;
  double headX = 0;
  double headY = 0;
  std::optional<double> bodyX, bodyY, tailX, tailY;
};

template <>
struct RecordTraits<ZoneTrackRequest> {
  static constexpr std::string_view name = "ZoneTrackRequest";
  static constexpr auto fields =
      std::make_tuple(field("zoneId", &ZoneTrackRequest::zoneId), field("trackId", &ZoneTrackRequest::trackId));
};

template <>
struct RecordTraits<ZoneOverlayPoint> {
  using P = ZoneOverlayPoint;
  static constexpr std::string_view name = "ZoneOverlayPoint";
  static constexpr auto fields =
      std::make_tuple(field("zoneId", &P::zoneId), field("frameNum", &P::frameNum), field("headX", &P::headX),
                      field("headY", &P::headY), field("bodyX", &P::bodyX), field("bodyY", &P::bodyY),
                      field("tailX", &P::tailX), field("tailY", &P::tailY));
};

// The arguments of `local_get_zone_frame_overlay`, decoded in key order.
struct ZoneFrameOverlayRequest {
  std::string projectId;
  std::string sourceVideoId;
  std::uint64_t frameNum = 0;
  std::uint32_t frameCount = 0;
  std::vector<ZoneTrackRequest> zoneTracks;
};

inline constexpr std::string_view kInvalidOverlayRequest = "Invalid track overlay request";
inline constexpr std::string_view kInvalidZoneTrackId = "Invalid zone track identifier";
inline constexpr std::string_view kOverlayCommand = "local_get_zone_frame_overlay";

class OverlayRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws InvalidArguments for a missing or malformed argument.
ZoneFrameOverlayRequest decode_zone_frame_overlay_args(const json::Value& args);
// Throws OverlayRequestError with one of the two texts above.
void check_zone_frame_overlay_request(const ZoneFrameOverlayRequest& request);

// The finite number a legacy row holds under `key`, if any.
std::optional<double> legacy_row_number(std::string_view row, std::string_view key);

struct TrackFrameIndex {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;  // frame number, line start offset
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// One process-wide map from a track file's path to its index; at most 256
// entries, all dropped at once when full. The lock is held only to look up,
// empty and insert, never while a file is read.
class TrackFrameIndexCache {
 public:
  static constexpr std::size_t kCapacity = 256;
  static TrackFrameIndexCache& instance();
  std::shared_ptr<const TrackFrameIndex> find(const std::string& path);
  void insert(const std::string& path, std::shared_ptr<const TrackFrameIndex> index);
  std::size_t size();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const TrackFrameIndex>> entries_;
};

// The points of one zone track, or none when its file cannot be used.
std::optional<std::vector<ZoneOverlayPoint>> read_zone_track_frames(const std::filesystem::path& track_folder,
                                                                    const ZoneTrackRequest& track,
                                                                    std::uint64_t frame_num, std::uint32_t frame_count);

// Blocking: the points of every zone track in request order, from
// <runtime root>/tracks/<projectId>. Safe to run on any thread pool.
std::vector<ZoneOverlayPoint> read_zone_frame_overlay(const std::filesystem::path& runtime_root,
                                                      const ZoneFrameOverlayRequest& request);

// The whole command: decode, check, read on a worker thread and return the
// compact reply text.
std::string local_get_zone_frame_overlay(const json::Value& args, const std::filesystem::path& runtime_root);

}  // namespace zorvela::records
