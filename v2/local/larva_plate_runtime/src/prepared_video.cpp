/*
 * Finds in a cache, or encodes with FFmpeg, a copy of a source video scaled and padded onto the
 * detector's canvas. prepare_exact_detector_video first settles which program may be used, then
 * names the entry by a hash of everything that shapes the result, and takes an existing entry only
 * after hashing its video again. On a miss it encodes to a partial file, renames that into place
 * and writes the JSON manifest last, so a video without its manifest counts as a miss. Small
 * helpers read the task's settings, decode program output and wait on the child process.
 */
#include "larva_plate_runtime/prepared_video.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/process.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "base/utf8.h"
#include "common/unicode_case.h"

#ifndef ZORVELA_FFMPEG_VERSION_PREFIX
#define ZORVELA_FFMPEG_VERSION_PREFIX ""
#endif

namespace zorvela::larva_plate {

namespace stdfs = std::filesystem;

namespace {

// The timeout message in ffmpeg_version spells out this number, so the two have to change
// together.
constexpr auto kQueryLimit = std::chrono::seconds(15);

// UTF-8 with every undecodable byte replaced by U+FFFD.
std::string decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    if (const auto cp = utf8::next(bytes, i)) {
      utf8::append(out, *cp);
    } else {
      utf8::append(out, 0xFFFD);
      // Decoding resumes one byte after the failed start, wherever `next` left the index. That way
      // a valid character behind a bad byte survives and the loop moves on each time.
      i = start + 1;
    }
  }
  return out;
}

// A task setting as stripped text; "" when missing, empty or blank.
std::string setting(const json::Value& task, const char* key) {
  if (!task.is_object() || !task.contains(key) || !py::truthy(task.at(key))) return {};
  return std::string(text::py_strip(task_text(task.at(key))));
}

// FFmpeg is always given absolute paths, so a name like "concat:a.mp4" is a file.
std::string absolute_text(const std::string& path) {
  // Relative paths are taken from the working directory, and ".." is folded in the text alone,
  // without asking the disk about symbolic links.
  return stdfs::absolute(stdfs::path(path)).lexically_normal().string();
}

void remove_if_present(const stdfs::path& p) {
  // The error is dropped on purpose: this runs inside a destructor, where an exception would end
  // the process.
  std::error_code ec;
  stdfs::remove(p, ec);
}

// Deletes the partial video and the error log however the encode ends.
struct EncodeCleanup {
  stdfs::path partial, log;
  ~EncodeCleanup() {
    remove_if_present(partial);
    remove_if_present(log);
  }
};

// Polls every 0.1 s until it exits; on false from `still_waiting` or the deadline returns false.
bool wait_for(proc::Child& child, std::chrono::milliseconds limit) {
  // The child is asked before the clock, so one that has just exited counts as finished even when
  // the limit has passed. The steady clock keeps the limit right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!child.try_wait()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

const std::string& validated_ffmpeg_version_prefix() {
  static const std::string prefix = ZORVELA_FFMPEG_VERSION_PREFIX;
  return prefix;
}

// A picture resized to 1280 by 960 on a 1280 by 1024 canvas at offset 0, 32 gives
// "scale=1280:960:flags=lanczos,pad=1280:1024:0:32:black". The text enters the cache key and the
// manifest, so even a change of spelling turns existing entries into misses.
std::string exact_filter_graph(const FrameTransform& t) {
  return "scale=" + std::to_string(t.resized_width) + ":" + std::to_string(t.resized_height) +
         ":flags=lanczos,pad=" + std::to_string(t.canvas_width) + ":" + std::to_string(t.canvas_height) + ":" +
         std::to_string(t.offset_x) + ":" + std::to_string(t.offset_y) + ":black";
}

bool supports_libx264(const std::string& executable) {
  proc::SpawnOptions o;
  o.argv = {executable, "-hide_banner", "-encoders"};
  try {
    const auto r = proc::run(o, kQueryLimit);
    if (r.timed_out) return false;
    return r.exit_code == 0 && decode_replace(r.out).find("libx264") != std::string::npos;
  } catch (const std::exception&) {
    return false;  // the program could not start
  }
}

// A failed or silent program gives "", but a timeout throws, and resolve_exact_ffmpeg does not
// catch it, so the search ends there instead of going on to the next candidate.
std::string ffmpeg_version(const std::string& executable) {
  proc::SpawnOptions o;
  o.argv = {executable, "-version"};
  const auto r = proc::run(o, kQueryLimit);
  if (r.timed_out) throw std::runtime_error("ffmpeg -version timed out after 15 seconds: " + executable);
  if (r.exit_code != 0 || r.out.empty()) return {};
  const std::string text = decode_replace(r.out);
  // The first line ends at any Unicode line break, the two- and three-byte
  // ones (U+0085, U+2028, U+2029) included.
  std::size_t end = text.find_first_of("\r\n\v\f\x1c\x1d\x1e");
  // `find` gives npos, the largest size, for a break that is absent, so the minimum ignores it;
  // with no break at all the whole text is kept.
  for (const char* wide : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) end = std::min(end, text.find(wide));
  return std::string(text::py_strip(std::string_view(text).substr(0, end)));
}

// Tries the task's own program first and then the one on the search path; the first that has
// libx264 and a version starting with the prefix wins.
std::pair<std::string, std::string> resolve_exact_ffmpeg(const json::Value& task, const std::string& prefix) {
  std::vector<std::string> candidates;
  if (const std::string configured = setting(task, "ffmpeg_path"); !configured.empty())
    candidates.push_back(configured);
  if (const std::string found = proc::which("ffmpeg"); !found.empty()) candidates.push_back(found);
  std::set<std::string> seen;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The key serves only to spot repeats. The candidate is run and returned in the spelling it
    // was given, and one that cannot be resolved is keyed by that spelling.
    std::string key = candidate;
    if (stdfs::exists(candidate, ec)) {
      const auto resolved = stdfs::canonical(candidate, ec);
      if (!ec) key = resolved.string();
    }
    // Fully case folded: one program spelled in another letter case is one candidate.
    if (!seen.insert(unicode::casefold(key)).second) continue;
    if (!supports_libx264(candidate)) continue;
    const std::string version = ffmpeg_version(candidate);
    // Without a validated build nothing is accepted.
    if (!prefix.empty() && version.compare(0, prefix.size(), prefix) == 0) return {candidate, version};
  }
  throw std::runtime_error("fry_plate_v57_exact_libx264_preprocessor_unavailable");
}

PreparedVideo prepare_exact_detector_video(const PrepareRequest& rq) {
  const auto [program, version] = resolve_exact_ffmpeg(rq.task, rq.version_prefix);
  const std::string source_sha256 = sha256_file_hex(rq.source);
  const std::string filter_graph = exact_filter_graph(rq.transform);
  // The encoder settings enter the key only through FRAME_PREPROCESSING_ENCODER. A change to the
  // preset, CRF or pixel format in the argument list below needs a new value there, or entries
  // made with the former settings would still be served.
  const std::string key =
      sha256_hex(source_sha256 + "\n" + filter_graph + "\n" + FRAME_PREPROCESSING_ENCODER + "\n" + version);
  std::string root = setting(rq.task, "frame_preprocessing_cache_root");
  const stdfs::path cache =
      root.empty() ? stdfs::path(rq.v2_root) / "cache" / "fry_plate_v57_preprocessing" : stdfs::path(root);
  stdfs::create_directories(cache);
  const stdfs::path target = cache / (key + ".mp4");
  const stdfs::path manifest_path = cache / (key + ".json");
  PreparedVideo out{target.string(), source_sha256, "", version, filter_graph, FRAME_PREPROCESSING_ENCODER, false};

  if (stdfs::is_regular_file(target) && stdfs::is_regular_file(manifest_path)) {
    try {
      const std::string text = fs::read_file(manifest_path.string());
      if (utf8::valid(text)) {
        const json::Value doc = json::loads(text);
        if (doc.is_object() && doc.contains("prepared_sha256")) {
          const std::string recorded = task_text(doc.at("prepared_sha256"));
          // A member of another type counts as a mismatch and not as an error. The FFmpeg version
          // is not compared because it is already part of the key in the file name.
          auto equals = [&](const char* k, const std::string& want) {
            return doc.contains(k) && doc.at(k).is_string() && doc.at(k).get<std::string>() == want;
          };
          if (equals("source_sha256", source_sha256) && equals("filter_graph", filter_graph) &&
              equals("encoder", FRAME_PREPROCESSING_ENCODER) && sha256_file_hex(target.string()) == recorded) {
            out.prepared_sha256 = recorded;
            out.cache_hit = true;
            return out;
          }
        }
      }
    } catch (const std::exception&) {
      // An unreadable or broken entry is a miss; the encode below replaces it.
    }
  }

  // The process id keeps two processes that encode the same entry from writing into one partial
  // video or one log.
  const std::string pid = std::to_string(::getpid());
  const stdfs::path partial = cache / (key + "." + pid + ".partial.mp4");
  const stdfs::path error_log = cache / (key + "." + pid + ".ffmpeg-error.log");
  const stdfs::path temporary_manifest = cache / (key + ".json.partial");
  stdfs::remove(partial);
  proc::SpawnOptions o;
  // Passthrough stops FFmpeg from duplicating or dropping frames to hold a steady rate, so frame
  // indices in the copy keep to those of the source.
  o.argv = {program,
            "-hide_banner",
            "-loglevel",
            "error",
            "-y",
            "-i",
            absolute_text(rq.source),
            "-map",
            "0:v:0",
            "-vf",
            filter_graph,
            "-fps_mode",
            "passthrough",
            "-an",
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-crf",
            "16",
            "-pix_fmt",
            "yuv420p",
            "-movflags",
            "+faststart",
            absolute_text(partial.string())};
  // With no input to read, FFmpeg cannot take keystrokes from the parent's terminal. Its errors go
  // to a file, so there is no pipe that could fill up while the loop below only polls.
  o.stdin_mode = proc::Stream::Null;
  o.stdout_mode = proc::Stream::Null;
  o.stderr_mode = proc::Stream::File;
  o.stderr_path = error_log.string();
  {
    // Declared before the child, so it is destroyed after it on every way out. Once the partial
    // video has been renamed there is nothing left under that name to delete.
    EncodeCleanup cleanup{partial, error_log};
    { std::ofstream truncate(error_log, std::ios::binary | std::ios::trunc); }
    proc::Child child = proc::spawn(o);
    while (!child.try_wait()) {
      // Cancelling asks the whole process group to stop, waits up to 10 seconds, then kills it and
      // waits up to 10 more before Interrupted is thrown.
      if (rq.cancelled && rq.cancelled()) {
        child.signal_group(SIGTERM);
        if (!wait_for(child, std::chrono::seconds(10))) {
          child.signal_group(SIGKILL);
          if (!wait_for(child, std::chrono::seconds(10)))
            throw std::runtime_error("ffmpeg did not exit within 10 seconds of being killed");
        }
        throw Interrupted("Zoza-larva plate preprocessing cancelled");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const int status = child.wait();
    const std::string log = decode_replace(fs::read_file(error_log.string()));
    // An exit status of 0 without an output file is a failure too. The message carries FFmpeg's
    // own text or, when the log is blank, the status, as in "ffmpeg_exit_1".
    if (status != 0 || !stdfs::is_regular_file(partial)) {
      const std::string_view stripped = text::py_strip(log);
      throw std::runtime_error("fry_plate_v57_exact_preprocessing_failed: " +
                               (stripped.empty() ? "ffmpeg_exit_" + std::to_string(status) : std::string(stripped)));
    }
    out.prepared_sha256 = sha256_file_hex(partial.string());
    // Between this rename and the manifest's, a lookup finds no manifest or one with another
    // video's hash, unless the bytes are the same; either mismatch is a miss.
    stdfs::rename(partial, target);
    json::Value manifest = json::Value::object();
    manifest["schema"] = PREPROCESSING_CACHE_SCHEMA;
    manifest["source_sha256"] = source_sha256;
    manifest["prepared_sha256"] = out.prepared_sha256;
    manifest["filter_graph"] = filter_graph;
    manifest["encoder"] = FRAME_PREPROCESSING_ENCODER;
    manifest["ffmpeg_version"] = version;
    {
      // The inner scope closes the stream, so the text is flushed before the manifest gets its
      // final name.
      std::ofstream f(temporary_manifest, std::ios::binary | std::ios::trunc);
      f << json::dumps(manifest, json::indented(2, false)) << "\n";
      if (!f) throw std::runtime_error("cannot write " + temporary_manifest.string());
    }
    stdfs::rename(temporary_manifest, manifest_path);
  }
  return out;
}

}  // namespace zorvela::larva_plate
