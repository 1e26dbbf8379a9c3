/*
 * Prepares a source video for tracking and sets the client id header of a request. One pass over
 * the file yields its size, its whole digest and a digest per segment. Separately, a Python child
 * process may report the frame count, dimensions and duration, which are then copied into the same
 * PreparedTrackingSource. Hashing failures throw, while a failed probe only leaves the video facts
 * empty.
 */
#include "records/network.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/process.h"

namespace zorvela::records {

// Feeds every byte to two hashers, one for the whole file and one restarted at each segment
// border. With a segment size S, a file of 2S + 5 bytes gives segments of S, S and 5 bytes. An
// empty file gives no segments and the digest of empty input.
PreparedTrackingSource hash_tracking_source(const std::string& path, std::uint64_t* bytes_read) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fs::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the code is saved first.
    int code = errno;
    ::close(fd);
    throw std::runtime_error(fs::os_error_text(code));
  }
  PreparedTrackingSource source;
  // The size at opening time. `bytes_read` reports what was really read, so a caller can notice a
  // file that changed length in between.
  source.sourceBytes = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  Sha256 whole;
  std::optional<Sha256> part;
  std::uint64_t in_part = 0;
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      throw std::runtime_error(fs::os_error_text(code));
    }
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      if (!part) part.emplace();
      // Never crosses a segment border: with 3 bytes left in the segment and 10 in the buffer,
      // this takes 3, closes the segment and starts the next with the other 7.
      std::size_t take = std::min<std::uint64_t>(kSourceSegmentBytes - in_part, static_cast<std::size_t>(n) - done);
      whole.update(std::string_view(buf.data() + done, take));
      part->update(std::string_view(buf.data() + done, take));
      done += take;
      in_part += take;
      total += take;
      if (in_part == kSourceSegmentBytes) {
        source.segments.push_back({static_cast<std::uint32_t>(source.segments.size()), in_part, part->hex(), false});
        part.reset();
        in_part = 0;
      }
    }
  }
  ::close(fd);
  // Adds the short last segment. A file that ends exactly on a border has already reset `part`, so
  // no empty segment follows.
  if (part && in_part > 0)
    source.segments.push_back({static_cast<std::uint32_t>(source.segments.size()), in_part, part->hex(), false});
  source.sourceSha256 = whole.hex();
  if (bytes_read) *bytes_read = total;
  return source;
}

// Overwrites all four values, so an absent probe also clears what an earlier one had set.
void apply_video_probe(PreparedTrackingSource& source, const std::optional<VideoProbe>& probe) {
  source.frameCount = probe ? probe->frame_count : std::nullopt;
  source.frameWidth = probe ? probe->frame_width : std::nullopt;
  source.frameHeight = probe ? probe->frame_height : std::nullopt;
  source.durationMs = probe ? probe->duration_ms : std::nullopt;
}

// The video path is the script's argument, never part of the script text.
const char* const kVideoProbeScript = R"PY(import json, math, sys
import cv2

def whole(value):
    try:
        value = float(value)
    except (TypeError, ValueError):
        return 0
    if not math.isfinite(value):
        return 0
    return int(value)

capture = cv2.VideoCapture(sys.argv[1])
frames = whole(capture.get(cv2.CAP_PROP_FRAME_COUNT))
width = whole(capture.get(cv2.CAP_PROP_FRAME_WIDTH))
height = whole(capture.get(cv2.CAP_PROP_FRAME_HEIGHT))
try:
    fps = float(capture.get(cv2.CAP_PROP_FPS) or 0.0)
except (TypeError, ValueError):
    fps = 0.0
if not math.isfinite(fps):
    fps = 0.0
capture.release()
print(json.dumps({
    "frame_count": frames or None,
    "frame_width": width or None,
    "frame_height": height or None,
    "duration_ms": round(frames * 1000 / fps) if frames and fps > 0 else None,
}))
)PY";

// Runs the script as `python <leading args> -c <script> <path>`, which makes the path sys.argv[1].
// For 300 frames at 30 fps the script prints a duration of 10000 ms; zero values come out as null.
// A non-zero exit, a timeout, unreadable output or a failed start all end in nullopt.
std::optional<VideoProbe> probe_video(const std::string& python, const std::vector<std::string>& leading_args,
                                      const std::string& video_path, std::optional<std::chrono::milliseconds> limit) {
  proc::SpawnOptions options;
  options.argv.push_back(python);
  options.argv.insert(options.argv.end(), leading_args.begin(), leading_args.end());
  options.argv.push_back("-c");
  options.argv.push_back(kVideoProbeScript);
  options.argv.push_back(video_path);
  try {
    proc::RunResult r = proc::run(options, limit);
    if (r.exit_code != 0 || r.timed_out) return std::nullopt;
    return from_text<VideoProbe>(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Checks the whole id before touching the list, so a rejected id leaves the headers as they were.
void wnet_client_id_header(HeaderList& headers, std::string_view client_instance_id) {
  for (char c : client_instance_id) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // fail the control character test.
    unsigned char b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) throw std::invalid_argument("invalid HTTP header value");
  }
  // Drops earlier entries with this name, so repeated calls leave one header and not a growing
  // list.
  for (auto it = headers.begin(); it != headers.end();) {
    if (it->first == kClientIdHeader) it = headers.erase(it);
    else ++it;
  }
  headers.emplace_back(std::string(kClientIdHeader), std::string(client_instance_id));
}

}  // namespace zorvela::records
