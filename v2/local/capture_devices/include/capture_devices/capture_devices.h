#pragma once
// Which cameras this machine can open, and a device id for each that rests on
// the operating system's hardware identity wherever it gives one, so a camera
// is found again after the system renumbers its devices.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::capture_devices {

// One identity row or camera record: a JSON object in its documented key order.
using Row = json::Value;

inline constexpr const char* kVideo4LinuxRoot = "/sys/class/video4linux";

// Where the inventories look and how long a listing tool may run.
struct InventorySettings {
  std::string sysfs_root;  // empty: the camera rig's fake tree, else the real class folder
  std::chrono::milliseconds child_timeout{8000};
  std::string effective_sysfs_root() const;
};

// "camera-" and the first 16 hex digits of SHA-256 over "<system>|<identity>".
std::string stable_device_id(std::string_view system, std::string_view label, long long occurrence,
                             const std::optional<std::string>& hardware_path);
bool is_virtual_camera(std::string_view label);
// The running system's name: "Linux", "Darwin", "Windows" or what uname says.
std::string platform_system();
// The capture back end preferred on a system, CAP_ANY for an unknown one.
int preferred_backend(std::string_view system);

// str.splitlines() on text.
std::vector<std::string> split_lines(std::string_view text);

// The standard-error lines of "ffmpeg -hide_banner <args>"; empty when ffmpeg
// is not on PATH, cannot start or outlives the limit.
std::vector<std::string> ffmpeg_device_lines(const std::vector<std::string>& args, const InventorySettings& settings);

// The parsers, apart from the tools, for the listings' own text.
std::vector<Row> parse_dshow_lines(const std::vector<std::string>& lines);
std::vector<Row> parse_pnp_output(std::string_view stdout_text);
std::vector<std::string> parse_avfoundation_lines(const std::vector<std::string>& lines);

std::vector<Row> windows_dshow_devices(const InventorySettings& settings);
std::vector<Row> windows_pnp_devices(const InventorySettings& settings);
std::vector<std::string> windows_friendly_names(const InventorySettings& settings);
std::vector<Row> linux_devices(const InventorySettings& settings);
// Throws std::runtime_error when a "name" file is not UTF-8.
// A "name" file that is not UTF-8 fails the list strictly, with its bytes
// so a caller can give the failure in its own terms.
struct NameNotUtf8 : std::runtime_error {
  NameNotUtf8(const std::string& message, std::string content)
      : std::runtime_error(message), bytes(std::move(content)) {}
  std::string bytes;
};
std::vector<std::string> linux_friendly_names(const InventorySettings& settings);
std::vector<std::string> macos_friendly_names(const InventorySettings& settings);

// Empty system: the running one.
std::vector<std::string> friendly_camera_names(std::string_view system = {}, const InventorySettings& settings = {});
std::vector<Row> camera_device_identities(std::string_view system = {}, const InventorySettings& settings = {});

// Opens indexes 0..max_index one at a time through the camera interface and
// returns a 15-key record per camera that opened, in index order.
std::vector<Row> discover_cameras(int max_index = 8,
                                  const std::optional<std::vector<std::string>>& friendly_names = std::nullopt,
                                  const std::optional<std::vector<Row>>& identities = std::nullopt,
                                  const InventorySettings& settings = {});
// The same with the system named by the caller (tests, the desktop's mirror).
std::vector<Row> discover_cameras_on(std::string_view system, int max_index,
                                     const std::optional<std::vector<std::string>>& friendly_names,
                                     const std::optional<std::vector<Row>>& identities,
                                     const InventorySettings& settings = {});

// Where the camera with this device id is, found in the identity rows alone
// (no device opened), for systems whose rows carry hardware paths: Linux, where
// every row has one. nullopt when no row matches; `searchable` false when the
// rows cannot decide (label-only rows), and the caller must probe instead.
struct IdentityLookup {
  bool searchable = false;
  std::optional<int> index;
};
IdentityLookup find_by_device_id(std::string_view system, const std::string& device_id,
                                 const InventorySettings& settings = {});

}  // namespace zorvela::capture_devices
