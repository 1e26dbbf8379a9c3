#pragma once
// Shared pieces of the recorder tests.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "base/json.h"
#include "recording_health/recording_health.h"
#include "stamp.h"
#include "testing/support.h"

namespace zorvela::recording_health::testing {

// The OpenCV facility, with writer opens that can be made to fail.
class ScriptedFacility final : public VideoFacility {
 public:
  int fourcc(std::string_view c) const override { return opencv_video_facility()->fourcc(c); }
  std::unique_ptr<VideoWriter> open_writer(const std::string& path, int code, double fps, int w, int h) override;
  std::unique_ptr<VideoReader> open_reader(const std::string& path) override {
    return opencv_video_facility()->open_reader(path);
  }
  std::function<bool(int open_number, const std::string& path)> fail_open;  // true: this open fails
  std::vector<std::string> opened;
};

inline RecorderOptions options_for(const std::filesystem::path& out,
                                   std::shared_ptr<VideoFacility> facility = nullptr) {
  RecorderOptions o;
  o.cv2_module = facility ? facility : opencv_video_facility();
  o.output_path = out;
  o.fps = 30.0;
  o.width = 320;
  o.height = 240;
  o.min_free_bytes = 0;
  return o;
}

inline void write_frames(SegmentedVideoRecorder& r, int first, int last) {
  for (int n = first; n <= last; ++n) r.write(stamped_frame(n));
}

inline json::Value journal_of(const std::filesystem::path& stage) {
  return json::loads(zorvela::testing::read_text(stage / "session.json"));
}

inline bool stamps_ok(const std::filesystem::path& video, int first, int last) {
  return read_stamps(video) == frame_range(first, last);
}

// Names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// A shell script at dir/name, made executable.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace zorvela::recording_health::testing
