#include "records/track_overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>

#include "base/text.h"
#include "base/track_paths.h"
#include "base/track_reader.h"
#include "base/utf8.h"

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

bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > 192) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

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
  if (!v || *v < 0 || *v != std::trunc(*v)) return std::nullopt;
  if (*v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(*v);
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

// Reads lines through an 8 KiB buffer; a line keeps its line feed.
class LineReader {
 public:
  explicit LineReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool seek(std::uint64_t offset) {
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
  }
  enum class Result { Line, End, Error };
  Result next(std::string& line) {
    line.clear();
    while (true) {
      if (pos_ == len_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Result::Error;
        if (n == 0) return line.empty() ? Result::End : Result::Line;
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        std::size_t take = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
        line.append(start, take);
        pos_ += take;
        return Result::Line;
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

std::string_view row_text(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// One pair per 32-line block: the first line of the block that has a usable
// frame number. Taking only the block's first line would leave a file that
// opens with "[" without any pair for its first 31 rows.
std::shared_ptr<const TrackFrameIndex> build_index(const std::string& path) {
  auto stamp = stamp_of(path, true);
  if (!stamp) return nullptr;
  LineReader reader(path);
  if (!reader.ok()) return nullptr;
  auto index = std::make_shared<TrackFrameIndex>();
  index->size = stamp->size;
  index->mtime_ns = stamp->mtime_ns;
  std::string line;
  std::uint64_t offset = 0, line_no = 0, indexed_block = UINT64_MAX;
  while (true) {
    auto r = reader.next(line);
    if (r == LineReader::Result::End) break;
    if (r == LineReader::Result::Error || !utf8::valid(line)) return nullptr;
    const std::uint64_t block = line_no / 32;
    if (block != indexed_block) {
      if (auto frame = frame_number(row_text(line))) {
        index->entries.emplace_back(*frame, offset);
        indexed_block = block;
      }
    }
    offset += line.size();
    ++line_no;
  }
  return index;
}

}  // namespace

TrackFrameIndexCache& TrackFrameIndexCache::instance() {
  static TrackFrameIndexCache cache;
  return cache;
}

std::shared_ptr<const TrackFrameIndex> TrackFrameIndexCache::find(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second;
}

void TrackFrameIndexCache::insert(const std::string& path, std::shared_ptr<const TrackFrameIndex> index) {
  std::unordered_map<std::string, std::shared_ptr<const TrackFrameIndex>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kCapacity) dropped.swap(entries_);
    entries_[path] = std::move(index);
  }
  // `dropped` releases its indexes here, outside the lock.
}

std::size_t TrackFrameIndexCache::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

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
  for (auto it = index->entries.rbegin(); it != index->entries.rend(); ++it) {
    if (it->first <= frame_num) {
      start = &*it;
      break;
    }
  }
  std::vector<ZoneOverlayPoint> points;
  if (!start) return points;
  const std::uint64_t end_frame = frame_num > UINT64_MAX - frame_count ? UINT64_MAX : frame_num + frame_count;

  LineReader reader(path);
  if (!reader.ok() || !reader.seek(start->second)) return std::nullopt;
  std::string line;
  const std::uint64_t budget = static_cast<std::uint64_t>(frame_count) + 33;
  for (std::uint64_t n = 0; n < budget; ++n) {
    auto r = reader.next(line);
    if (r == LineReader::Result::End) break;
    if (r == LineReader::Result::Error || !utf8::valid(line)) return std::nullopt;
    std::string_view row = row_text(line);
    auto frame = frame_number(row);
    if (!frame) continue;
    if (*frame >= end_frame) break;
    if (*frame < frame_num) continue;
    auto x = legacy_row_number(row, "head_x");
    if (!x) x = legacy_row_number(row, "coord_x");
    auto y = legacy_row_number(row, "head_y");
    if (!y) y = legacy_row_number(row, "coord_y");
    // The overlay's two markers are exact texts of the row, not its values.
    const bool none = row.find("'detection': 'none'") != std::string_view::npos;
    const bool missing = row.find("'qc_status': 'missing'") != std::string_view::npos;
    const std::uint32_t marks =
        track_reader::unmeasured_marks({missing ? "missing" : "", "", none ? "none" : "", false, x && y});
    if (!track_reader::measured(marks, track_reader::rule::kZoneOverlay)) continue;
    points.push_back(ZoneOverlayPoint{track.zoneId, *frame, *x, *y, legacy_row_number(row, "body_center_x"),
                                      legacy_row_number(row, "body_center_y"), legacy_row_number(row, "tail_x"),
                                      legacy_row_number(row, "tail_y")});
  }
  return points;
}

std::vector<ZoneOverlayPoint> read_zone_frame_overlay(const std::filesystem::path& runtime_root,
                                                      const ZoneFrameOverlayRequest& request) {
  const std::filesystem::path folder = track_paths::project_folder(runtime_root, request.projectId);
  std::vector<ZoneOverlayPoint> out;
  for (const auto& track : request.zoneTracks) {
    auto points = read_zone_track_frames(folder, track, request.frameNum, request.frameCount);
    if (points) out.insert(out.end(), std::make_move_iterator(points->begin()), std::make_move_iterator(points->end()));
  }
  return out;
}

std::string local_get_zone_frame_overlay(const json::Value& args, const std::filesystem::path& runtime_root) {
  ZoneFrameOverlayRequest request = decode_zone_frame_overlay_args(args);
  check_zone_frame_overlay_request(request);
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
