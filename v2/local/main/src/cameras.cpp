/*
 * Turns the names of video nodes into sorted numbers, and list_cameras then probes each number by
 * opening it through V4L2. camera_records does not use that scan here but forwards to
 * capture_devices.
 */
#include "frame_source/cameras.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include <opencv2/videoio.hpp>

#include "capture_devices/capture_devices.h"

namespace zorvela::frame_source {

namespace fs = std::filesystem;

std::vector<int> video_node_indices(const fs::path& dev_dir) {
  std::vector<int> out;
  std::error_code ec;
  // The error_code overloads make a missing or unreadable directory yield an empty list instead of
  // an exception.
  for (fs::directory_iterator it(dev_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
    int n = -1;
    // The digits must reach the end of the name: "video10" gives 10, "video1a" stops early, and
    // "video-1" parses but fails n >= 0.
    auto [p, err] = std::from_chars(name.data() + 5, name.data() + name.size(), n);
    if (err == std::errc() && p == name.data() + name.size() && n >= 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Camera> list_cameras(const fs::path& dev_dir, const fs::path& sys_dir) {
  std::vector<Camera> out;
  for (int n : video_node_indices(dev_dir)) {
    const std::string device = (dev_dir / ("video" + std::to_string(n))).string();
    cv::VideoCapture capture(device, cv::CAP_V4L2);
    if (!capture.isOpened()) continue;
    // Opening was only a probe, so the device is freed at once.
    capture.release();
    Camera camera{n, "Camera " + std::to_string(n), device};
    std::ifstream name_file(sys_dir / ("video" + std::to_string(n)) / "name");
    std::string name;
    if (std::getline(name_file, name) && !name.empty()) camera.name = name;
    out.push_back(std::move(camera));
  }
  return out;
}

std::vector<json::Value> camera_records() { return capture_devices::discover_cameras(); }

}  // namespace zorvela::frame_source
