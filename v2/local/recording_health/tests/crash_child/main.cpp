// A recorder in a process of its own, so that a test can kill it mid-way.
//   record <output> <frames> <kill_after_frame> <kill_at_segment_close> <release> [ffmpeg]
//     writes stamped frames 1..frames at 30 fps in 1 s segments and prints each
//     frame number once its write returned; it kills itself with SIGKILL after
//     the given frame, or inside the given segment's close (after the rename,
//     before the journal names it); -1 disables a point.
//   recover <recordings_dir> [ffmpeg]
//     prints one line per result: status, segments, discarded, output path.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>

#include "recording_health/recording_health.h"
#include "stamp.h"

namespace rh = zorvela::recording_health;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  try {
    if (mode == "record" && argc >= 7) {
      const int frames = std::atoi(argv[3]);
      const int kill_after = std::atoi(argv[4]);
      const int kill_at_close = std::atoi(argv[5]);
      const bool release = std::atoi(argv[6]) != 0;
      rh::RecorderOptions o;
      o.cv2_module = rh::opencv_video_facility();
      o.output_path = argv[2];
      o.fps = 30.0;
      o.width = 320;
      o.height = 240;
      o.segment_seconds = 1.0;
      o.min_free_bytes = 0;
      if (argc >= 8) o.ffmpeg_path = std::string(argv[7]);
      int closes = 0;
      o.on_segment_finalized = [&](const auto&, std::int64_t, std::int64_t) {
        if (closes++ == kill_at_close) std::raise(SIGKILL);
      };
      rh::SegmentedVideoRecorder r(std::move(o));
      r.start();
      for (int n = 1; n <= frames; ++n) {
        r.write(rh::testing::stamped_frame(n));
        std::printf("%d\n", n);
        std::fflush(stdout);
        if (n == kill_after) std::raise(SIGKILL);
      }
      if (release) r.release();
      return 0;
    }
    if (mode == "recover") {
      rh::RecoveryOptions o;
      o.cv2_module = rh::opencv_video_facility();
      if (argc >= 4) o.ffmpeg_path = std::string(argv[3]);
      for (const auto& r : rh::recover_incomplete_recordings(argv[2], o))
        std::printf("%s %lld %d %s\n", r.status.c_str(), static_cast<long long>(r.recovered_segments),
                    r.discarded_active_segment ? 1 : 0, r.output_path.c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 2;
}
