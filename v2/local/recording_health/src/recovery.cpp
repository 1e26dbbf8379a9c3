#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/read_error.h"
#include "base/utf8.h"
#include "recording_health/recording_health.h"

namespace zorvela::recording_health {

namespace stdfs = std::filesystem;

namespace {

// float(journal.get(key) or fallback)
double journal_float(const json::Value& doc, const char* key, double fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || !py::truthy(*it)) return fallback;
  auto v = py::to_float(*it);
  if (!v) throw std::invalid_argument(std::string("journal value ") + key + " is not a number");
  return *v;
}

std::int64_t journal_int(const json::Value& doc, const char* key, std::int64_t fallback) {
  auto it = doc.find(key);
  if (it == doc.end() || !py::truthy(*it)) return fallback;
  auto v = py::to_int(*it);
  if (!v) throw std::invalid_argument(std::string("journal value ") + key + " is not a whole number");
  return *v;
}

// The journal's output file name, or nothing when it names no file.
std::optional<std::string> journal_output_name(const json::Value& doc) {
  auto it = doc.find("output_path");
  if (it == doc.end() || !py::truthy(*it)) return std::nullopt;
  const std::string text = it->is_string() ? it->get<std::string>() : json::dumps(*it);
  const std::string name = stdfs::path(text).filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// A folder the file system will not list, in Python's words for its errno
// and path, as os.scandir raises it.
[[noreturn]] void throw_listing(const std::error_code& ec, const stdfs::path& dir) {
  throw fs::ReadError(fs::os_error_message(ec.value(), dir.string()), dir.string(), ec.value());
}

}  // namespace

std::vector<RecoveredRecording> recover_incomplete_recordings(const stdfs::path& recordings_dir,
                                                              const RecoveryOptions& options) {
  std::vector<RecoveredRecording> results;
  std::error_code ec;
  if (!stdfs::exists(recordings_dir, ec)) {
    // As Path.exists: only a missing folder is no folder; any other failure
    // to look (a name too long, no access) is the file system's error.
    const int code = ec.value();
    if (!ec || code == ENOENT || code == ENOTDIR || code == EBADF || code == ELOOP) return results;
    throw_listing(ec, recordings_dir);
  }
  stdfs::directory_iterator it(recordings_dir, ec);
  if (ec) throw_listing(ec, recordings_dir);
  for (auto end = stdfs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) throw_listing(ec, recordings_dir);
    const stdfs::path entry = it->path();
    if (!entry.filename().string().ends_with(".mp4.capture")) continue;
    const stdfs::path journal_path = entry / "session.json";

    std::string text;
    try {
      text = fs::read_file(journal_path.string());
    } catch (const std::exception&) {
      continue;  // no journal, not a folder, no access: not ours to judge
    }
    json::Value doc;
    bool parsed = utf8::valid(text);
    if (parsed) {
      try {
        doc = json::loads(text);
      } catch (const std::exception&) {
        continue;
      }
    }
    if (parsed && doc.is_object()) {
      auto state = doc.find("state");
      if (state != doc.end() && state->is_string() && state->get<std::string>() == "completed") continue;
    }
    // The rebuilt file always goes into the recordings folder under the
    // journal's file name: a journal is outside input and must not choose
    // which file elsewhere gets replaced.
    std::optional<std::string> name = parsed && doc.is_object() ? journal_output_name(doc) : std::nullopt;
    if (parsed && doc.is_object() && !name) continue;
    const stdfs::path output = name ? recordings_dir / *name : recordings_dir / entry.filename().stem();

    std::vector<stdfs::path> finalized, parts;
    std::error_code lec;
    for (stdfs::directory_iterator f(entry, lec), fend; !lec && f != fend; f.increment(lec)) {
      const std::string n = f->path().filename().string();
      if (n.rfind("segment-", 0) != 0 || !n.ends_with(".mp4")) continue;
      (n.ends_with(".part.mp4") ? parts : finalized).push_back(f->path());
    }
    std::sort(finalized.begin(), finalized.end());
    const bool discarded = !parts.empty();
    const auto found = static_cast<std::int64_t>(finalized.size());

    // Each folder stands alone: one that cannot be rebuilt is reported and
    // left as it is, and the scan goes on with the others.
    try {
      if (!parsed) throw std::runtime_error("journal is not valid UTF-8");
      if (!doc.is_object()) throw std::runtime_error("journal is not a JSON object");
      if (lec) throw_listing(lec, entry);
      if (finalized.empty()) {
        results.push_back({output, 0, discarded, "unrecoverable"});
        continue;
      }
      RecorderOptions ro;
      ro.cv2_module = options.cv2_module;
      ro.output_path = output;
      ro.fps = journal_float(doc, "fps", 30.0);
      ro.width = journal_int(doc, "width", 640);
      ro.height = journal_int(doc, "height", 480);
      ro.min_free_bytes = 0;
      ro.ffmpeg_path = options.ffmpeg_path;
      const std::int64_t total = journal_int(doc, "total_frames", 0);
      SegmentedVideoRecorder recorder(std::move(ro));
      recorder.ffmpeg_timeout = options.ffmpeg_timeout;
      recorder.stage_dir = entry;
      recorder.journal_path = journal_path;
      recorder._segments.clear();
      for (const auto& f : finalized) {
        json::Value s = json::Value::object();
        s["path"] = f.filename().string();
        s["frames"] = 0;
        s["start_frame"] = 0;
        s["end_frame"] = 0;
        recorder._segments.push_back(std::move(s));
      }
      recorder.total_frames = total;
      recorder._closed = false;
      recorder.release();
      for (const auto& p : parts) {
        std::error_code rec;
        stdfs::remove(p, rec);
      }
      results.push_back({output, found, discarded, "recovered"});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Recording recovery failed for %s: %s\n", entry.string().c_str(), e.what());
      results.push_back({output, found, discarded, "unrecoverable"});
    }
  }
  return results;
}

}  // namespace zorvela::recording_health
