#pragma once
// The cameras this computer offers through video4linux.
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::frame_source {

struct Camera {
  int index = 0;       // the N of /dev/videoN, as a capture opens it
  std::string name;    // the driver's name for the device, else "Camera N"
  std::string device;  // /dev/videoN
};

// Every /dev/videoN under dev_dir that opens for capture, in index order.
// Metadata nodes and busy devices do not open and are left out.
std::vector<Camera> list_cameras(const std::filesystem::path& dev_dir = "/dev",
                                 const std::filesystem::path& sys_dir = "/sys/class/video4linux");

// The desktop's camera list: the discovery records (stable device id, label,
// size, rate, back end), so a camera keeps its id when it is renumbered.
std::vector<json::Value> camera_records();

// The video node indices found under dev_dir, ascending.
std::vector<int> video_node_indices(const std::filesystem::path& dev_dir);

}  // namespace zorvela::frame_source
