/*
 * Turns frames into short MP4 segments and joins them into one file at release. write() starts the
 * recorder on demand and feeds the active part file; at the frame limit _close_segment() checks
 * the part, renames it and lists it, and _open_segment() takes the next index. The journal is
 * rewritten whole at these changes of state, so it can be read at any moment. release() closes the
 * last segment, joins the listed ones with FFmpeg or else OpenCV, and deletes them only after the
 * result is in place and journaled. Recovery reuses that same join by filling _segments itself and
 * calling release().
 */
#include "recording_health/recording_health.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/process.h"
#include "base/read_error.h"
#include "base/rounding.h"
#include "base/time.h"
#include "common/write_error.h"

namespace zorvela::recording_health {

namespace stdfs = std::filesystem;

namespace {

// The file system's refusal in Python's words, errno and path kept, so a
// caller from Python gets the OSError the interpreter itself would raise.
[[noreturn]] void throw_os(int code, const stdfs::path& path) {
  throw fs::ReadError(fs::os_error_message(code, path.string()), path.string(), code);
}

// As os.makedirs(path, exist_ok=True): a file where a folder should be is EEXIST.
void make_dirs(const stdfs::path& path) {
  try {
    pyerr::make_folders(path.string());
  } catch (const stdfs::filesystem_error& e) {
    throw_os(e.code().value(), e.path1());
  }
}

// Cuts toward zero instead of rounding: 12.3456 seconds gives 12345.
std::int64_t whole_millis(double seconds) { return static_cast<std::int64_t>(std::trunc(seconds * 1000.0)); }

// The zero padding makes name order equal frame order up to index 999999, and recovery depends on
// that when it sorts the files it finds. Index 7 gives "segment-000007.part.mp4". The buffer holds
// even the longest 64-bit number.
std::string part_name(std::int64_t index) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "segment-%06lld.part.mp4", static_cast<long long>(index));
  return buf;
}

// Only the ending changes, so "segment-000007.part.mp4" becomes "segment-000007.mp4"; a name
// without the part ending comes back as it was.
std::string finalized_name_of(const std::string& part) {
  static const std::string suffix = ".part.mp4";
  if (part.size() >= suffix.size() && part.compare(part.size() - suffix.size(), suffix.size(), suffix) == 0)
    return part.substr(0, part.size() - suffix.size()) + ".mp4";
  return part;
}

// Matches parts as well as finished segments, since both end in ".mp4"; a caller that wants only
// finished ones has to rule out ".part.mp4" itself.
bool is_segment_name(const std::string& name) { return name.rfind("segment-", 0) == 0 && name.ends_with(".mp4"); }

// A file that is missing or cannot be queried counts as empty, so a size tally never fails because
// of one file.
std::int64_t size_or_zero(const stdfs::path& p) {
  std::error_code ec;
  auto s = stdfs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(s);
}

// rec.mp4 -> rec.part.mp4; a name without a suffix gains ".part".
stdfs::path temporary_output(const stdfs::path& output) {
  // The real extension stays last because FFmpeg picks the output container from it.
  stdfs::path ext = output.extension();
  if (ext.empty()) return stdfs::path(output.string() + ".part");
  stdfs::path out = output;
  out.replace_extension(".part" + ext.string());
  return out;
}

// A file that is already gone is a success; only a real refusal is raised.
void remove_if_present(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) throw_os(ec.value(), p);
}

// An MP4 is whole when its top-level boxes tile the file exactly and one of
// them is the index ("moov"). A writer that hit a full disk leaves the media
// box claiming more than the file holds, or no index at all.
bool mp4_is_whole(const stdfs::path& path) {
  // Walks from box to box by their declared sizes without reading the contents. With boxes of 32,
  // 1000 and 200 bytes in a 1232-byte file, the position goes 0, 32, 1032, 1232 and ends exactly
  // on the file's end. If the second box claimed 5000 bytes, it would exceed the 1200 left and the
  // file would be refused.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  const long long end = std::ftell(f);
  if (end <= 0) return false;
  long long at = 0;
  bool index = false;
  while (at < end) {
    unsigned char head[16];
    if (end - at < 8 || std::fseek(f, static_cast<long>(at), SEEK_SET) != 0 || std::fread(head, 1, 8, f) != 8)
      return false;
    // A box starts with a four-byte big-endian size that counts the header itself, then a
    // four-byte type: 00 00 00 20 means 32 bytes in all.
    unsigned long long size =
        (static_cast<unsigned long long>(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    // Size 1 says the real size is the 64-bit number right after the type. The file position
    // already stands there after the first read, so no seek is needed.
    if (size == 1) {
      if (end - at < 16 || std::fread(head + 8, 1, 8, f) != 8) return false;
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
    } else if (size == 0) {
      size = static_cast<unsigned long long>(end - at);  // runs to the end of the file
    }
    // The lower bound guarantees that each turn moves forward, so the loop ends; the upper bound
    // keeps the position inside the file and the cast below in range.
    if (size < 8 || size > static_cast<unsigned long long>(end - at)) return false;
    if (std::memcmp(head + 4, "moov", 4) == 0) index = true;
    at += static_cast<long long>(size);
  }
  return index;
}

// Why a file came out short: the volume is full, or its writer failed.
std::string short_file_reason(const stdfs::path& path) {
  // Asks about the volume at the moment of the call, so callers must ask before they delete the
  // short file and free its blocks.
  struct statvfs st {};
  if (::statvfs(path.parent_path().c_str(), &st) == 0 && st.f_bavail == 0) return std::strerror(ENOSPC);
  return "the file is incomplete";
}

class CvWriter final : public VideoWriter {
 public:
  CvWriter(const std::string& path, int fourcc, double fps, int width, int height)
      : writer_(path, fourcc, fps, cv::Size(width, height)) {}
  bool isOpened() const override { return writer_.isOpened(); }
  void write(const cv::Mat& frame) override { writer_.write(frame); }
  void release() override { writer_.release(); }

 private:
  cv::VideoWriter writer_;
};

class CvReader final : public VideoReader {
 public:
  explicit CvReader(const std::string& path) : capture_(path) {}
  bool read(cv::Mat& frame) override { return capture_.read(frame); }
  void release() override { capture_.release(); }

 private:
  cv::VideoCapture capture_;
};

class CvFacility final : public VideoFacility {
 public:
  // Codes shorter than four characters are padded with spaces and characters past the fourth are
  // ignored.
  int fourcc(std::string_view c) const override {
    return cv::VideoWriter::fourcc(c.size() > 0 ? c[0] : ' ', c.size() > 1 ? c[1] : ' ', c.size() > 2 ? c[2] : ' ',
                                   c.size() > 3 ? c[3] : ' ');
  }
  std::unique_ptr<VideoWriter> open_writer(const std::string& path, int code, double fps, int width,
                                           int height) override {
    return std::make_unique<CvWriter>(path, code, fps, width, height);
  }
  std::unique_ptr<VideoReader> open_reader(const std::string& path) override {
    return std::make_unique<CvReader>(path);
  }
};

}  // namespace

// Every caller shares one instance; it holds no state, and the language makes its first
// construction thread-safe.
std::shared_ptr<VideoFacility> opencv_video_facility() {
  static std::shared_ptr<VideoFacility> facility = std::make_shared<CvFacility>();
  return facility;
}

// ---- support functions ----

std::int64_t available_bytes(const stdfs::path& path) {
  std::error_code ec;
  // The stage folder does not exist yet at the first check, so its parent is asked instead. The
  // parent is created if needed, because statvfs needs an existing path; the stage folder itself
  // is not.
  stdfs::path probe = stdfs::exists(path, ec) ? path : path.parent_path();
  if (probe.empty()) probe = ".";
  make_dirs(probe);
  struct statvfs st {};
  if (::statvfs(probe.c_str(), &st) != 0) throw_os(errno, probe);
  // Block counts are in units of f_frsize: 1000 available blocks of 4096 bytes are 4,096,000
  // bytes.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

void atomic_json_write(const stdfs::path& path, const json::Value& payload) {
  if (path.has_parent_path()) make_dirs(path.parent_path());
  // The temporary file sits in the same folder, hence normally on the same volume, where a rename
  // swaps the content in one step and a reader sees either the old document or the new one.
  const stdfs::path tmp = path.string() + ".tmp";
  const std::string text = json::dumps(payload, json::indented(2, false));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_os(errno, tmp);
  if (const int code = fs::write_all(fd, text)) {
    ::close(fd);
    throw_os(code, tmp);
  }
  // Closing can be the first call to report a failed write, so it is checked before the rename;
  // otherwise a short document could replace a good one.
  if (::close(fd) != 0) throw_os(errno, tmp);
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return;
    int code = errno;
    // Only a refusal for lack of permission is retried, as it may pass; any other error is raised
    // at once. The waits are 20, 40, 60, 80 and 100 ms, 300 ms in all before the sixth and last
    // attempt.
    if ((code != EACCES && code != EPERM) || attempt == 5) throw_os(code, tmp);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (attempt + 1)));
  }
}

// Nothing can be escaped inside single quotes in a concat list, so each quote closes the string,
// adds an escaped quote and opens it again: it's.mp4 becomes 'it'\''s.mp4'.
std::string concat_list_line(const stdfs::path& segment) {
  std::string p = segment.generic_string();
  std::string quoted;
  for (char c : p) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return "file '" + quoted + "'\n";
}

// ---- the recorder ----

SegmentedVideoRecorder::SegmentedVideoRecorder(RecorderOptions o)
    : cv2(std::move(o.cv2_module)),
      output_path(std::move(o.output_path)),
      fps(std::max(1.0, o.fps)),
      width(o.width),
      height(o.height),
      segment_seconds(std::max(1.0, o.segment_seconds)),
      min_free_bytes(std::max<std::int64_t>(0, o.min_free_bytes)),
      disk_check_interval_frames(std::max<std::int64_t>(1, o.disk_check_interval_frames)),
      on_segment_finalized(std::move(o.on_segment_finalized)) {
  if (!cv2) throw std::invalid_argument("a video facility is required");
  if (o.ffmpeg_path && !o.ffmpeg_path->empty()) ffmpeg_path = *o.ffmpeg_path;
  // rec.mp4 is staged in rec.mp4.capture beside it. Recovery finds folders by the ".mp4.capture"
  // ending and reads session.json inside, so these names must change in both places together.
  stage_dir = stdfs::path(output_path.string() + ".capture");
  journal_path = stage_dir / "session.json";
  const double product = fps * segment_seconds;
  // The bound stays just under the largest 64-bit integer, so the conversion below cannot
  // overflow.
  if (!std::isfinite(product) || product >= 9.2e18)
    throw std::overflow_error("cannot convert float infinity to integer");
  // Segments are cut by frame count, not by clock: 29.97 fps for 10 seconds is 299.7, so 300
  // frames. An exact half goes to the even neighbour.
  segment_frame_limit = std::max<std::int64_t>(1, round_half_even_int(product));
  _started_at = time::unix_seconds();
}

SegmentedVideoRecorder::~SegmentedVideoRecorder() {
  // An abandoned recorder still lets go of its file; what it wrote stays for the recovery.
  if (_writer) {
    // An exception leaving a destructor would end the process. The journal is not touched, so its
    // state stays unfinished and recovery will pick the folder up.
    try {
      _writer->release();
    } catch (...) {
    }
  }
}

std::int64_t SegmentedVideoRecorder::bytes_written() const {
  std::int64_t total = 0;
  std::error_code ec;
  stdfs::directory_iterator it(stage_dir, ec);
  if (!ec) {
    for (auto end = stdfs::directory_iterator(); it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      // Parts are skipped here because the active one is added below by its own path and would
      // otherwise count twice.
      if (!is_segment_name(name) || name.ends_with(".part.mp4")) continue;
      total += size_or_zero(it->path());
    }
  }
  if (_active_part_path) total += size_or_zero(*_active_part_path);
  total += size_or_zero(output_path);
  return total;
}

// Builds the full document from the current members each time, so callers must update those
// members first. Names in it are relative to the stage folder. Recovery skips a folder only when
// the state is "completed"; "recording" and "error" are both tried again.
void SegmentedVideoRecorder::_journal(const std::string& state, const json::Value& extra) {
  json::Value doc = json::Value::object();
  doc["schema"] = kJournalSchema;
  doc["state"] = state;
  doc["output_path"] = output_path.string();
  doc["fps"] = fps;
  doc["width"] = width;
  doc["height"] = height;
  doc["segment_seconds"] = segment_seconds;
  doc["total_frames"] = total_frames;
  doc["segments"] = json::Value::array();
  for (const auto& s : _segments) doc["segments"].push_back(s);
  doc["active_part"] = _active_part_path ? json::Value(_active_part_path->filename().string()) : json::Value(nullptr);
  doc["started_at_unix_ms"] = whole_millis(_started_at);
  doc["updated_at_unix_ms"] = whole_millis(time::unix_seconds());
  // Applied last, so an extra key can also override one set above.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) doc[it.key()] = it.value();
  atomic_json_write(journal_path, doc);
}

void SegmentedVideoRecorder::_assert_disk_headroom() {
  const std::int64_t free = free_space_probe ? free_space_probe(stage_dir) : available_bytes(stage_dir);
  // The join writes a second copy of the recording while the segments still exist, so room for
  // that copy is needed on top of the reserve. With 512 MiB reserved and 300 MiB recorded, at
  // least 812 MiB must be free.
  const std::int64_t required = min_free_bytes + bytes_written();
  if (free < required)
    throw DiskSpaceLowError("Recording stopped before the disk reserve was exhausted (" + std::to_string(free) +
                            " bytes free; " + std::to_string(required) + " bytes required for safe finalization).");
}

void SegmentedVideoRecorder::start() {
  if (_writer) return;
  // Checked before the stage folder is made, so a start refused for lack of space leaves no
  // capture folder behind. The journal then precedes the first segment, so that segment never
  // exists without one.
  _assert_disk_headroom();
  make_dirs(stage_dir);
  _journal("recording");
  _open_segment();
}

void SegmentedVideoRecorder::_open_segment() {
  segment_frame_count = 0;
  // A close that failed half way may have left this index's file finished or
  // still named as a part: never write over either, take the next index.
  for (;;) {
    const std::string part = part_name(segment_index);
    const std::string done = finalized_name_of(part);
    // An index is free only if it is neither listed nor on disk under either name. With
    // segment-000003.part.mp4 left behind, index 3 is passed over and 4 is used.
    bool listed = std::any_of(_segments.begin(), _segments.end(), [&](const json::Value& s) {
      return s.contains("path") && s["path"].is_string() && s["path"].get<std::string>() == done;
    });
    std::error_code ec;
    if (!listed && !stdfs::exists(stage_dir / part, ec) && !stdfs::exists(stage_dir / done, ec)) break;
    ++segment_index;
  }
  _active_part_path = stage_dir / part_name(segment_index);
  const int code = cv2->fourcc("mp4v");
  auto writer =
      cv2->open_writer(_active_part_path->string(), code, fps, static_cast<int>(width), static_cast<int>(height));
  // The active path is cleared on failure and the writer is stored only once open, so a set
  // _writer means a segment is ready for frames, and a later write() tries to start again.
  if (!writer || !writer->isOpened()) {
    if (writer) writer->release();
    _active_part_path.reset();
    throw std::runtime_error("Video segment writer could not open in " + stage_dir.string());
  }
  _writer = std::move(writer);
  _journal("recording");
}

void SegmentedVideoRecorder::_close_segment() {
  if (!_writer || !_active_part_path) return;
  // Taken out of the member first, so whatever fails below, a second close does nothing and the
  // next write() opens a new segment instead of using a released writer.
  auto writer = std::move(_writer);
  // Releasing is what makes the writer finish the file, index included, so it has to come before
  // the check for wholeness.
  writer->release();
  const stdfs::path part = *_active_part_path;
  const stdfs::path finalized = part.parent_path() / finalized_name_of(part.filename().string());
  std::error_code ec;
  const bool exists = stdfs::exists(part, ec);
  if (segment_frame_count > 0 && exists && !mp4_is_whole(part)) {
    // A segment cut short (a full disk) is never given its finished name or
    // listed, and what was finished before stays whole. Without its index
    // nothing can play it, and left in place it would keep the disk full
    // for the journal and the join: it goes.
    _active_part_path.reset();
    // The reason is worked out before the part is removed, since removing it could free the very
    // space whose lack is being reported.
    const std::string failure =
        "Video segment could not be written whole (" + short_file_reason(part) + "): " + part.string();
    std::error_code removed;
    stdfs::remove(part, removed);
    try {
      _journal("recording");
    } catch (...) {
    }
    // total_frames still counts the dropped frames, so later segments keep their true numbers and
    // the gap shows in the journal.
    throw std::runtime_error(failure);
  }
  if (segment_frame_count > 0 && exists) {
    if (::rename(part.c_str(), finalized.c_str()) != 0) {
      // As os.replace words it: both paths, the source first.
      throw stdfs::filesystem_error("rename", part, finalized, std::error_code(errno, std::generic_category()));
    }
    // Frame numbers start at 1 and both ends are included: with 600 frames in total and 300 in
    // this segment, it covers 301 to 600.
    const std::int64_t start_frame = total_frames - segment_frame_count + 1;
    json::Value entry = json::Value::object();
    entry["path"] = finalized.filename().string();
    entry["start_frame"] = start_frame;
    entry["end_frame"] = total_frames;
    entry["frames"] = segment_frame_count;
    std::error_code size_error;
    const auto bytes = stdfs::file_size(finalized, size_error);
    if (size_error) throw_os(size_error.value(), finalized);
    entry["bytes"] = static_cast<std::int64_t>(bytes);
    _segments.push_back(std::move(entry));
    // The segment is listed and no part is active before the callback runs, so if the callback
    // throws, release() still joins this segment.
    _active_part_path.reset();
    if (on_segment_finalized) on_segment_finalized(finalized, start_frame, total_frames);
  } else if (exists && ::unlink(part.c_str()) != 0 && errno != ENOENT) {
    throw_os(errno, part);
  }
  _active_part_path.reset();
  _journal("recording");
}

void SegmentedVideoRecorder::write(const cv::Mat& frame) {
  if (_closed) throw std::runtime_error("Recording is already finalized");
  if (!_writer) start();
  // Runs before frames 1, 31, 61 and so on with the default interval. When it throws, the frame is
  // not written but the segment stays open, so release() can still finish it.
  if (total_frames % disk_check_interval_frames == 0) _assert_disk_headroom();
  _writer->write(frame);
  ++segment_frame_count;
  ++total_frames;
  // The next segment opens at once, so a recording that stops exactly at the limit leaves an empty
  // one, which _close_segment() deletes. If the close throws, the index has not moved on, and
  // _open_segment() searches for a free one.
  if (segment_frame_count >= segment_frame_limit) {
    _close_segment();
    ++segment_index;
    _open_segment();
  }
}

// False until start() or the first write(), and false again after release().
bool SegmentedVideoRecorder::isOpened() const { return _writer && _writer->isOpened() && !_closed; }

std::optional<std::string> SegmentedVideoRecorder::_ffmpeg_executable() const {
  // A configured path that is not a regular file is passed over without an error, and the search
  // path is tried instead.
  if (ffmpeg_path) {
    std::error_code ec;
    if (stdfs::is_regular_file(*ffmpeg_path, ec)) return ffmpeg_path->string();
  }
  for (const char* name : {"ffmpeg", "ffmpeg.exe"}) {
    std::string found = proc::which(name);
    if (!found.empty()) return found;
  }
  return std::nullopt;
}

bool SegmentedVideoRecorder::_concat_with_ffmpeg(const std::vector<stdfs::path>& segment_paths,
                                                 const stdfs::path& destination) {
  auto exe = _ffmpeg_executable();
  // Returning false tells release_impl() to join with OpenCV instead; a timeout throws, so it gets
  // no second try that way.
  if (!exe) return false;
  const stdfs::path list = stage_dir / "concat.txt";
  std::string text;
  for (const auto& p : segment_paths) text += concat_list_line(p);
  fs::atomic_write(list.string(), text, {.temp_name = "concat.txt.tmp"});
  proc::SpawnOptions o;
  // Streams are copied without encoding them again, "-safe 0" admits absolute paths in the list,
  // and "+faststart" moves the index to the front of the file.
  o.argv = {*exe, "-hide_banner", "-loglevel", "error", "-f",        "concat",     "-safe", "0",
            "-i", list.string(),  "-c",        "copy",  "-movflags", "+faststart", "-y",    destination.string()};
  auto r = proc::run(std::move(o), ffmpeg_timeout);
  if (r.timed_out) {
    const auto ms = ffmpeg_timeout.count();
    // Whole seconds print without a fraction: 120000 ms gives "120", 1500 ms gives "1.5".
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) : json::python_float_repr(ms / 1000.0);
    throw std::runtime_error("FFmpeg join timed out after " + limit + " seconds");
  }
  if (r.exit_code != 0) return false;
  std::error_code ec;
  if (!stdfs::exists(destination, ec)) return false;
  // An exit code of zero is not enough: the file must also pass the box check, or the OpenCV join
  // writes it anew.
  return size_or_zero(destination) > 0 && mp4_is_whole(destination);
}

// Decodes and encodes each frame again, so it is slower and loses some quality, but it needs no
// FFmpeg program.
void SegmentedVideoRecorder::_concat_with_opencv(const std::vector<stdfs::path>& segment_paths,
                                                 const stdfs::path& destination) {
  const int code = cv2->fourcc("mp4v");
  auto writer = cv2->open_writer(destination.string(), code, fps, static_cast<int>(width), static_cast<int>(height));
  if (!writer || !writer->isOpened()) {
    if (writer) writer->release();
    throw std::runtime_error("Could not create recovered recording: " + destination.string());
  }
  // Releases on every way out, exceptions included, and before the caller checks the result, which
  // needs the finished index.
  struct Releaser {
    VideoWriter& w;
    ~Releaser() { w.release(); }
  } release_writer{*writer};
  cv::Mat frame;
  for (const auto& p : segment_paths) {
    auto reader = cv2->open_reader(p.string());
    if (!reader) continue;
    struct ReaderReleaser {
      VideoReader& r;
      ~ReaderReleaser() { r.release(); }
    } release_reader{*reader};
    for (;;) {
      if (!reader->read(frame) || frame.empty()) break;
      writer->write(frame);
    }
  }
}

stdfs::path SegmentedVideoRecorder::release() {
  if (_closed) {
    // The join runs at most once per recorder. After a failure the journal does not say
    // "completed", so a later recovery can try again with a new recorder.
    if (release_failure_) std::rethrow_exception(release_failure_);
    return output_path;
  }
  try {
    return release_impl();
  } catch (...) {
    release_failure_ = std::current_exception();
    _closed = true;
    throw;
  }
}

stdfs::path SegmentedVideoRecorder::release_impl() {
  // A last segment that could not be closed whole does not stop the join of
  // the finished ones; its failure is raised once they are in place.
  std::exception_ptr close_failure;
  try {
    _close_segment();
  } catch (...) {
    close_failure = std::current_exception();
  }
  _closed = true;
  std::vector<stdfs::path> usable;
  for (const auto& s : _segments) {
    if (!s.contains("path")) continue;
    const auto& v = s["path"];
    stdfs::path p = stage_dir / (v.is_string() ? v.get<std::string>() : json::dumps(v));
    std::error_code ec;
    // Listed segments that have vanished or are empty are left out, so the join uses what is
    // really on disk.
    if (stdfs::exists(p, ec) && size_or_zero(p) > 0) usable.push_back(p);
  }
  if (usable.empty()) {
    try {
      _journal("error", json::Value{{"error", "No finalized recording segments"}});
    } catch (...) {
      // A failed journal write is raised only when there is no earlier close failure, which
      // explains more.
      if (!close_failure) throw;
    }
    if (close_failure) std::rethrow_exception(close_failure);
    throw std::runtime_error("No finalized recording segments were produced");
  }
  if (usable.size() == 1) {
    // A finalized segment is a whole file already: one rename puts it in
    // place. Moved to the temporary name first, a stop between the two
    // renames would leave the frames where recovery never looks.
    stdfs::rename(usable.front(), output_path);
  } else {
    const stdfs::path tmp = temporary_output(output_path);
    // Clears what an interrupted join left, so the checks below judge only this attempt.
    remove_if_present(tmp);
    if (!_concat_with_ffmpeg(usable, tmp)) _concat_with_opencv(usable, tmp);
    std::error_code ec;
    if (!stdfs::exists(tmp, ec) || size_or_zero(tmp) <= 0) {
      _journal("error", json::Value{{"error", "Final recording artifact is empty"}});
      throw std::runtime_error("Final recording artifact is empty");
    }
    if (!mp4_is_whole(tmp)) {
      // A join cut short (a full disk) never replaces anything and never
      // costs the segments; its space is given back for the next attempt.
      const std::string reason = short_file_reason(tmp);
      remove_if_present(tmp);
      try {
        _journal("error", json::Value{{"error", "Final recording artifact is incomplete"}});
      } catch (...) {
      }
      throw std::runtime_error("Final recording artifact is incomplete (" + reason + ")");
    }
    // The temporary file lies beside the output, so the rename replaces an earlier output in one
    // step.
    stdfs::rename(tmp, output_path);
  }
  json::Value extra = json::Value::object();
  extra["finalized_at_unix_ms"] = whole_millis(time::unix_seconds());
  extra["output_bytes"] = static_cast<std::int64_t>(stdfs::file_size(output_path));
  // Must come before the segments are deleted. After a crash before this line, a joined recording
  // can be rebuilt from its segments; after it, recovery skips the folder and at worst leaves
  // spare segments.
  _journal("completed", extra);
  // With a single segment the file has already been moved, so this finds nothing to delete.
  for (const auto& p : usable) remove_if_present(p);
  if (close_failure) std::rethrow_exception(close_failure);
  return output_path;
}

}  // namespace zorvela::recording_health
