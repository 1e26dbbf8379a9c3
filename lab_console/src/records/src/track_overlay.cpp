/*
 * Answers a request for the tracked points of several zones over a short run of video frames. The
 * arguments are decoded, checked, and then read track by track on a separate task, with the points
 * joined into one JSON list in request order. Each track file is entered through a sparse index of
 * frame numbers, kept in a process-wide cache guarded by a mutex and rebuilt when the file's size
 * or modification time differs. The checks must run before the reading, since ids from the request
 * become parts of file paths.
 */
#include "records/track_overlay.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <future>

#include "base/text.h"
#include "base/track_paths.h"
#include "base/track_reader.h"

namespace zorvela::records {

// ---- Request ----

ZoneFrameOverlayRequest decode_zone_frame_overlay_args(const json::Value& args) {
  ZoneFrameOverlayRequest r;
  r.projectId = argument<std::string>(args, kOverlayCommand, "projectId");
  r.sourceVideoId = argument<std::string>(args, kOverlayCommand, "sourceVideoId");
  r.frameNum = argument<std::uint64_t>(args, kOverlayCommand, "frameNum");
  r.frameCount = argument<std::uint32_t>(args, kOverlayCommand, "frameCount");
  r.zoneTracks = argument<std::vector<ZoneTrackRequest>>(args, kOverlayCommand, "zoneTracks");
  return r;
}

namespace {

// Only ASCII letters, digits, "-" and "_" pass, up to 192 bytes, which keeps "/" and "." out of
// the paths built from these ids.
bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > 192) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// Zone ids may hold any script, as they are just passed back with the points; control characters
// (below U+0020 and U+007F to U+009F) are refused. The limit of 192 counts bytes, not characters.
bool is_valid_zone_id(std::string_view id) {
  if (id.empty() || id.size() > 192) return false;
  std::size_t i = 0;
  while (i < id.size()) {
    char32_t cp = text::next_replacing(id, i);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

void check_zone_frame_overlay_request(const ZoneFrameOverlayRequest& request) {
  if (!is_plain_id(request.projectId) || !is_plain_id(request.sourceVideoId) || request.frameCount < 1 ||
      request.frameCount > 64 || request.zoneTracks.size() > 192)
    throw OverlayRequestError(std::string(kInvalidOverlayRequest));
  // A track has to belong to the requested video: for source "v1" the track id must begin with
  // "v1__zone__".
  const std::string prefix = request.sourceVideoId + "__zone__";
  for (const auto& track : request.zoneTracks) {
    if (!is_valid_zone_id(track.zoneId) || !is_plain_id(track.trackId) ||
        track.trackId.compare(0, prefix.size(), prefix) != 0)
      throw OverlayRequestError(std::string(kInvalidZoneTrackId));
  }
}

// ---- Row values ----

namespace {

std::optional<std::uint64_t> frame_number(std::string_view row) {
  auto v = legacy_row_number(row, "num");
  // NaN is refused too, as it never equals its own truncation.
  if (!v || *v < 0 || *v != std::trunc(*v)) return std::nullopt;
  // 2^64 and above, infinity included, is capped because casting such a double to uint64_t is
  // undefined.
  if (*v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(*v);
}

// A line holds one record (the plate trackers' rows, one a line) or a whole
// batch of them (the two-sided tracker's storage: quoted records separated by
// ", "), so each line is read record by record; a line without a record
// (an opening "[") holds none. A quoted record is its row text with the
// quote's escapes (a row holding a double quote is single-quoted with its
// single quotes escaped), so it is read back without them.
std::vector<std::string> line_records(std::string_view line) {
  std::vector<std::string> out;
  for (std::string_view record : track_reader::balanced_brace_records(line)) {
    // The subtraction relies on each record being a view into `line`; the character before it
    // tells whether the record is quoted.
    const std::size_t at = static_cast<std::size_t>(record.data() - line.data());
    const bool quoted = at > 0 && (line[at - 1] == '\'' || line[at - 1] == '"');
    if (!quoted || record.find('\\') == std::string_view::npos) {
      out.emplace_back(record);
      continue;
    }
    std::string row;
    for (std::size_t i = 0; i < record.size(); ++i) {
      const char c = record[i];
      // Only an escaped backslash or quote loses its backslash: \' becomes ', while \n stays as
      // two characters.
      if (c == '\\' && i + 1 < record.size() &&
          (record[i + 1] == '\\' || record[i + 1] == '\'' || record[i + 1] == '"'))
        row += record[++i];
      else row += c;
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::uint64_t> line_frame(std::string_view line) {
  for (const std::string& record : line_records(line))
    if (auto frame = frame_number(record)) return frame;
  return std::nullopt;
}

}  // namespace

std::optional<double> legacy_row_number(std::string_view row, std::string_view key) {
  return track_reader::legacy_number(row, key);
}

// ---- Files ----

namespace {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

std::optional<FileStamp> stamp_of(const std::string& path, bool require_regular) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (require_regular && !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// One pair per 32-line block: the first line of the block that has a usable
// frame number. Taking only the block's first line would leave a file that
// opens with "[" without any pair for its first 31 rows.
std::shared_ptr<const TrackFrameIndex> build_index(const std::string& path) {
  // The stamp is taken before the file is read. Should the file change meanwhile, the index
  // carries the older stamp and the next comparison rebuilds it.
  auto stamp = stamp_of(path, true);
  if (!stamp) return nullptr;
  auto entries = track_reader::line_frame_index(path, 32, line_frame);
  if (!entries) return nullptr;
  auto index = std::make_shared<TrackFrameIndex>();
  index->size = stamp->size;
  index->mtime_ns = stamp->mtime_ns;
  index->entries = std::move(*entries);
  return index;
}

}  // namespace

TrackFrameIndexCache& TrackFrameIndexCache::instance() {
  static TrackFrameIndexCache cache;
  return cache;
}

// The shared pointer keeps the index alive for its user even if another thread's insert empties
// the cache.
std::shared_ptr<const TrackFrameIndex> TrackFrameIndexCache::find(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second;
}

void TrackFrameIndexCache::insert(const std::string& path, std::shared_ptr<const TrackFrameIndex> index) {
  std::unordered_map<std::string, std::shared_ptr<const TrackFrameIndex>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A full cache is emptied whole rather than by age, even when `path` is already in it.
    if (entries_.size() >= kCapacity) dropped.swap(entries_);
    entries_[path] = std::move(index);
  }
  // `dropped` releases its indexes here, outside the lock.
}

std::size_t TrackFrameIndexCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// An empty optional means the file could not be read or indexed; an empty list means it was
// indexed but gave no point for the frames asked for.
std::optional<std::vector<ZoneOverlayPoint>> read_zone_track_frames(const std::filesystem::path& track_folder,
                                                                    const ZoneTrackRequest& track,
                                                                    std::uint64_t frame_num,
                                                                    std::uint32_t frame_count) {
  const std::string path = track_paths::track_file_at(track_folder, track.trackId).string();
  auto stamp = stamp_of(path, true);
  if (!stamp) return std::nullopt;
  auto& cache = TrackFrameIndexCache::instance();
  auto index = cache.find(path);
  if (!index || index->size != stamp->size || index->mtime_ns != stamp->mtime_ns) {
    index = build_index(path);
    if (!index) return std::nullopt;
    cache.insert(path, index);
  }

  const std::pair<std::uint64_t, std::uint64_t>* start = nullptr;
  // Searched from the back for the last index pair at or before the frame wanted. With pairs at
  // frames 0, 32 and 64, a request for frame 40 starts at 32, and the rows before 40 are then
  // skipped.
  for (auto it = index->entries.rbegin(); it != index->entries.rend(); ++it) {
    if (it->first <= frame_num) {
      start = &*it;
      break;
    }
  }
  std::vector<ZoneOverlayPoint> points;
  if (!start) return points;
  // The end is exclusive, so frame 100 with a count of 5 covers 100 to 104. A sum past UINT64_MAX
  // is capped instead of wrapping to a small number, which would end the reading at once.
  const std::uint64_t end_frame = frame_num > UINT64_MAX - frame_count ? UINT64_MAX : frame_num + frame_count;

  const std::uint64_t budget = static_cast<std::uint64_t>(frame_count) + 33;
  // False at the first row past the frames asked for.
  auto add_point = [&](std::string_view row) {
    auto frame = frame_number(row);
    if (!frame) return true;
    // Stopping here relies on rows standing in ascending frame order.
    if (*frame >= end_frame) return false;
    if (*frame < frame_num) return true;
    // Each axis falls back on its own from the head to the coord value.
    auto x = legacy_row_number(row, "head_x");
    if (!x) x = legacy_row_number(row, "coord_x");
    auto y = legacy_row_number(row, "head_y");
    if (!y) y = legacy_row_number(row, "coord_y");
    // The overlay's two markers are exact texts of the row, not its values.
    const bool none = row.find("'detection': 'none'") != std::string_view::npos;
    const bool missing = row.find("'qc_status': 'missing'") != std::string_view::npos;
    const std::uint32_t marks =
        track_reader::unmeasured_marks({missing ? "missing" : "", "", none ? "none" : "", false, x && y});
    // `*x` and `*y` below depend on this rule turning away rows that lack either one.
    if (!track_reader::measured(marks, track_reader::rule::kZoneOverlay)) return true;
    points.push_back(ZoneOverlayPoint{track.zoneId, *frame, *x, *y, legacy_row_number(row, "body_center_x"),
                                      legacy_row_number(row, "body_center_y"), legacy_row_number(row, "tail_x"),
                                      legacy_row_number(row, "tail_y")});
    return true;
  };
  const bool read = track_reader::read_line_rows(path, start->second, budget, [&](std::string_view line) {
    for (const std::string& row : line_records(line))
      if (!add_point(row)) return false;
    return true;
  });
  if (!read) return std::nullopt;
  return points;
}

std::vector<ZoneOverlayPoint> read_zone_frame_overlay(const std::filesystem::path& runtime_root,
                                                      const ZoneFrameOverlayRequest& request) {
  const std::filesystem::path folder = track_paths::project_folder(runtime_root, request.projectId);
  std::vector<ZoneOverlayPoint> out;
  for (const auto& track : request.zoneTracks) {
    auto points = read_zone_track_frames(folder, track, request.frameNum, request.frameCount);
    // A track that can't be read adds nothing, and the other tracks still count.
    if (points) out.insert(out.end(), std::make_move_iterator(points->begin()), std::make_move_iterator(points->end()));
  }
  return out;
}

std::string local_get_zone_frame_overlay(const json::Value& args, const std::filesystem::path& runtime_root) {
  ZoneFrameOverlayRequest request = decode_zone_frame_overlay_args(args);
  check_zone_frame_overlay_request(request);
  // Capturing by reference holds because get() waits for the task before the locals go. Faults of
  // decoding and checking arise before this and keep their own type; those of the reading are
  // rethrown as std::runtime_error with a prefix.
  auto task = std::async(std::launch::async, [&] { return read_zone_frame_overlay(runtime_root, request); });
  std::vector<ZoneOverlayPoint> points;
  try {
    points = task.get();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("overlay reading task failed: ") + e.what());
  }
  return to_text(points);
}

}  // namespace zorvela::records
