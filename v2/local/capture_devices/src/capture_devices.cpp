/*
 * Finds the cameras of a machine and gives each a device id that does not depend on its index.
 * Identity rows come from the listings of ffmpeg or PowerShell, or on Linux from the video4linux
 * class folder. discover_cameras_on then opens one index after another and joins each opened
 * camera with the row at the same position, so position in the row list must mean capture index.
 * stable_device_id hashes the row's hardware path, or label and occurrence where there is none.
 * find_by_device_id goes the other way on Linux, hashing the rows again until one yields the
 * wanted id, without opening a device. A tool that is absent, fails to start or times out gives an
 * empty list instead of an error.
 */
#include "capture_devices/capture_devices.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/process.h"
#include "base/text.h"
#include "common/camera_device.h"
#include "common/unicode_case.h"

namespace zorvela::capture_devices {

namespace stdfs = std::filesystem;

namespace {

std::string strip(std::string_view s) { return std::string(text::py_strip(s)); }

// str(value) for the scalar values rows carry; null reads as empty.
std::string value_text(const json::Value& v) {
  // Booleans are spelled as Python spells them, and strings come out without the quotes that
  // dump() would add.
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::optional<std::string> read_first_text(const std::vector<stdfs::path>& paths) {
  for (const auto& p : paths) {
    // An unreadable file and one holding just white space are treated alike: the next path is
    // tried. Invalid UTF-8 is replaced rather than refused, unlike in linux_friendly_names.
    auto content = fs::try_read_file(p.string());
    if (!content) continue;
    std::string t = strip(text::decode_replace(*content));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// The video* entries of the class folder, by name (video10 before video2).
std::vector<stdfs::path> video_entries(const std::string& root) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  // The error_code form keeps a machine without this folder from throwing; it simply has no
  // entries.
  stdfs::directory_iterator it(root, ec);
  if (ec) return out;
  for (const auto& e : it) {
    if (e.path().filename().string().rfind("video", 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const stdfs::path& x, const stdfs::path& y) { return x.string() < y.string(); });
  });
  return out;
}

// The nearest ancestor's readable, non-empty file of that name.
std::optional<std::string> nearest_attribute(const std::vector<stdfs::path>& ancestors, const char* name) {
  // The list runs from the device folder upwards, so the closest file wins. For a USB camera the
  // device link leads to an interface folder, and serial, idVendor and idProduct lie in a folder
  // above it.
  for (const auto& dir : ancestors) {
    if (auto t = read_first_text({dir / name})) return t;
  }
  return std::nullopt;
}

std::string upper_ascii(std::string s) {
  // Touches just the bytes a to z, whatever the locale, so multi-byte characters pass through
  // unchanged.
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

Row linux_row(const stdfs::path& entry) {
  std::error_code ec;
  // The device entry is a link; resolving it gives the real place in the device tree, whose
  // parents can then be walked. If that fails, the class entry itself stands in.
  stdfs::path device = stdfs::canonical(entry / "device", ec);
  if (ec) device = entry;
  std::vector<stdfs::path> ancestors;
  for (stdfs::path p = device;; p = p.parent_path()) {
    ancestors.push_back(p);
    // The root folder is its own parent, which ends the walk; the test for an empty path ends it
    // for a relative one.
    if (p == p.parent_path() || p.empty()) break;
  }
  std::string label = read_first_text({entry / "name"}).value_or(entry.filename().string());
  auto serial = nearest_attribute(ancestors, "serial");
  auto vendor = nearest_attribute(ancestors, "idVendor");
  auto product = nearest_attribute(ancestors, "idProduct");
  Row row = Row::object();
  row["label"] = label;
  // With a serial number the identity follows the camera to another socket. Without one it is the
  // resolved device path, which describes where the camera is attached, and the quality is
  // therefore "port".
  row["hardware_path"] = serial ? *serial : device.string();
  row["location_path"] = device.string();
  row["serial_number"] = serial.value_or("");
  row["vendor_id"] = vendor ? upper_ascii(*vendor) : "";
  row["product_id"] = product ? upper_ascii(*product) : "";
  row["identity_quality"] = serial ? "hardware" : "port";
  return row;
}

proc::RunResult run_tool(const std::string& path, std::vector<std::string> args, const InventorySettings& settings,
                         bool& ok) {
  ok = false;
  proc::SpawnOptions o;
  o.argv.push_back(path);
  for (auto& a : args) o.argv.push_back(std::move(a));
  try {
    auto r = proc::run(std::move(o), settings.child_timeout);
    // Only a timeout counts as failure here; the exit code is not consulted. ffmpeg ends with an
    // error code even after a successful device listing, so testing the code would discard good
    // output.
    ok = !r.timed_out;
    return r;
  } catch (const std::exception&) {
    return {};
  }
}

// Index i is the node video<i>: the text-sorted list puts video10 before
// video2, and a missing node would shift every later row.
std::vector<std::pair<int, Row>> linux_rows_by_index(const InventorySettings& settings) {
  std::vector<std::pair<int, Row>> out;
  for (const auto& entry : video_entries(settings.effective_sysfs_root())) {
    const std::string name = entry.filename().string();
    const std::string digits = name.substr(5);
    // Four digits at most keep std::stoi within range. Names like "video" or "video1a" have no
    // usable number and are skipped.
    if (digits.empty() || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    out.emplace_back(std::stoi(digits), linux_row(entry));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::string InventorySettings::effective_sysfs_root() const {
  // A root set by the caller comes first, then the camera rig's tree, and the real class folder
  // last.
  if (!sysfs_root.empty()) return sysfs_root;
  return camera::rig_sysfs_root().value_or(kVideo4LinuxRoot);
}

std::string stable_device_id(std::string_view system, std::string_view label, long long occurrence,
                             const std::optional<std::string>& hardware_path) {
  std::string identity;
  // An empty hardware path counts as none. The identity is then the label in lower case plus its
  // occurrence: " HD Cam " seen for the second time gives "hd cam|1". With a hardware path, label
  // and occurrence have no influence on the id.
  if (hardware_path && !hardware_path->empty()) {
    identity = *hardware_path;
  } else {
    identity = unicode::lower(text::py_strip(label)) + "|" + std::to_string(occurrence);
  }
  // Case and outer spaces are levelled before hashing, so "Linux" and "linux" lead to the same id.
  // Any change to this text or to the separator changes the ids that callers may have stored.
  const std::string hashed = unicode::lower(system) + "|" + unicode::lower(text::py_strip(identity));
  return "camera-" + sha256_hex(hashed).substr(0, 16);
}

bool is_virtual_camera(std::string_view label) {
  // The tokens may occur anywhere in the lowered label, so "OBS Virtual Camera" is already caught
  // by the first one.
  const std::string low = unicode::lower(label);
  for (const char* token : {"virtual", "obs", "manycam", "snap camera"}) {
    if (low.find(token) != std::string::npos) return true;
  }
  return false;
}

std::string platform_system() {
  struct utsname u {};
  // An empty name matches none of the known systems, so the listings come back empty and the back
  // end is CAP_ANY.
  if (::uname(&u) != 0) return "";
  return u.sysname;
}

int preferred_backend(std::string_view system) {
  if (system == "Windows") return cv::CAP_DSHOW;
  if (system == "Linux") return cv::CAP_V4L2;
  if (system == "Darwin") return cv::CAP_AVFOUNDATION;
  return cv::CAP_ANY;
}

std::vector<std::string> split_lines(std::string_view raw) {
  const std::string t = text::decode_replace(raw);
  std::vector<std::string> out;
  std::string line;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t start = i;
    // next_replacing moves i past a whole character. That is needed because U+0085, U+2028 and
    // U+2029 take several bytes in UTF-8.
    const char32_t c = text::next_replacing(t, i);
    const bool brk = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1c || c == 0x1d || c == 0x1e ||
                     c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!brk) {
      line.append(t, start, i - start);
      continue;
    }
    // A carriage return followed by a line feed is one break, so "a\r\nb" gives two lines and not
    // an empty one between them.
    if (c == U'\r' && i < t.size() && t[i] == '\n') ++i;
    out.push_back(std::move(line));
    // A moved-from string has an unspecified value; clearing it makes it a fresh line again.
    line.clear();
  }
  // Text that ends in a break gets no extra empty line: "a\n" is one line, "a\n\n" is two.
  if (!line.empty()) out.push_back(std::move(line));
  return out;
}

std::vector<std::string> ffmpeg_device_lines(const std::vector<std::string>& args, const InventorySettings& settings) {
  const std::string path = proc::which("ffmpeg");
  if (path.empty()) return {};
  std::vector<std::string> full{"-hide_banner"};
  full.insert(full.end(), args.begin(), args.end());
  bool ok = false;
  auto r = run_tool(path, full, settings, ok);
  if (!ok) return {};
  return split_lines(r.err);
}

namespace {

// The line with every character that Python's re reads as \s turned into
// tabs (a space stays: the patterns' own spaces match it alone) and every one
// it reads as \d into ASCII zeros, byte for byte in place: std::regex's ASCII
// classes then match where Python's match, and the captured text is cut from
// the line itself at the same places.
std::string python_classes(std::string_view line) {
  std::string out(line);
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t start = i;
    const char32_t c = text::next_replacing(line, i);
    // The zero character means "leave as it is" and is never written.
    const char as = c == ' ' ? '\0' : text::is_py_space(c) ? '\t' : text::py_decimal_value(c) >= 0 ? '0' : '\0';
    // All bytes of the character are overwritten, so the length stays the same: a no-break space
    // of two bytes becomes two tabs, and offsets behind it still fit the original line.
    if (as)
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(i), as);
  }
  return out;
}

// regex_search on the mapped line; the groups as text of the line.
std::optional<std::vector<std::string>> search_as_python(const std::string& line, const std::regex& pattern) {
  // The match object holds iterators into this string, so it must stay a named variable that lives
  // as long as m.
  const std::string mapped = python_classes(line);
  std::smatch m;
  if (!std::regex_search(mapped, m, pattern)) return std::nullopt;
  std::vector<std::string> groups;
  for (std::size_t g = 1; g < m.size(); ++g)
    groups.push_back(line.substr(static_cast<std::size_t>(m.position(g)), static_cast<std::size_t>(m.length(g))));
  return groups;
}

}  // namespace

std::vector<Row> parse_dshow_lines(const std::vector<std::string>& lines) {
  static const std::regex device(R"RE("([^"]+)"\s+\(video\))RE");
  static const std::regex alternative(R"RE(Alternative name\s+"([^"]+)")RE");
  std::vector<Row> rows;
  // The row made by the line just before; an alternative name belongs to it
  // only, never to a video row further up (that would give a camera another
  // device's identity).
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Index of the row that may still receive an alternative name. A line `"HD Cam" (video)` sets
  // it, and a directly following `Alternative name "..."` fills in that row's hardware path. Any
  // line in between, or a second alternative name, finds it reset.
  std::size_t pending = kNone;
  for (const auto& line : lines) {
    const bool alt = line.find("Alternative name") != std::string::npos;
    if (alt) {
      if (pending != kNone) {
        if (auto m = search_as_python(line, alternative)) {
          rows[pending]["hardware_path"] = strip((*m)[0]);
          rows[pending]["identity_quality"] = "hardware";
        }
      }
      pending = kNone;
      continue;
    }
    pending = kNone;
    // The pattern needs this literal text too, so the plain search drops no match and saves
    // running the regular expression on most lines.
    if (line.find("(video)") == std::string::npos) continue;
    const auto m = search_as_python(line, device);
    if (!m) continue;
    Row row = Row::object();
    row["label"] = strip((*m)[0]);
    row["hardware_path"] = "";
    row["serial_number"] = "";
    row["vendor_id"] = "";
    row["product_id"] = "";
    // The row starts out resting on its label alone; the next line may raise it to "hardware".
    row["identity_quality"] = "label";
    rows.push_back(std::move(row));
    pending = rows.size() - 1;
  }
  return rows;
}

std::vector<Row> parse_pnp_output(std::string_view stdout_text) {
  std::string t = strip(text::decode_replace(stdout_text));
  // No output is read as an empty list, not as broken JSON.
  if (t.empty()) t = "[]";
  json::Value parsed;
  try {
    parsed = json::loads(t);
  } catch (const std::exception&) {
    return {};
  }
  // ConvertTo-Json writes a single piped device as a bare object, so one camera has to be wrapped
  // to look like a list of one.
  if (parsed.is_object()) parsed = json::Value::array({parsed});
  if (!parsed.is_array()) return {};
  static const std::regex vid("VID_([0-9A-F]{4})", std::regex::icase);
  static const std::regex pid("PID_([0-9A-F]{4})", std::regex::icase);
  std::vector<Row> rows;
  for (const auto& e : parsed) {
    if (!e.is_object()) continue;
    const std::string label = strip(value_text(json::member(e, "FriendlyName")));
    const std::string instance = strip(value_text(json::member(e, "InstanceId")));
    const std::string container = strip(value_text(json::member(e, "ContainerId")));
    const std::string location = strip(value_text(json::member(e, "LocationPath")));
    if (label.empty()) continue;
    // The instance id is preferred, then the container, then the location. If all three are empty,
    // the row is kept with quality "label".
    const std::string hardware = !instance.empty() ? instance : !container.empty() ? container : location;
    std::smatch m;
    // For the instance `USB\VID_12AB&PID_34CD\SN001` this gives vendor "12AB", and the lines below
    // product "34CD" and serial "SN001".
    const std::string vendor = std::regex_search(instance, m, vid) ? upper_ascii(m[1].str()) : "";
    const std::string product = std::regex_search(instance, m, pid) ? upper_ascii(m[1].str()) : "";
    std::string serial;
    if (auto slash = instance.rfind('\\'); slash != std::string::npos) {
      std::string last = strip(std::string_view(instance).substr(slash + 1));
      // Windows makes up a last part with ampersands, such as "6&1A2B&0&0000", when a device
      // reports no serial number of its own. Such a value is not passed on as a serial.
      if (!last.empty() && last.find('&') == std::string::npos) serial = last;
    }
    Row row = Row::object();
    row["label"] = label;
    row["hardware_path"] = hardware;
    row["location_path"] = location;
    row["container_id"] = container;
    row["serial_number"] = serial;
    row["vendor_id"] = vendor;
    row["product_id"] = product;
    row["identity_quality"] = hardware.empty() ? "label" : "hardware";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> parse_avfoundation_lines(const std::vector<std::string>& lines) {
  static const std::regex device(R"RE(\[(\d+)\]\s+(.+)$)RE");
  std::vector<std::string> names;
  // Names count only between the video heading and the audio heading; the break at the latter
  // keeps microphones out. From "[0] Desk Cam" the second group, the name, is kept. The printed
  // number is dropped, so list order stands for the index.
  bool in_video = false;
  for (const auto& line : lines) {
    if (line.find("AVFoundation video devices") != std::string::npos) {
      in_video = true;
      continue;
    }
    if (line.find("AVFoundation audio devices") != std::string::npos) break;
    if (!in_video) continue;
    if (auto m = search_as_python(line, device)) names.push_back(strip((*m)[1]));
  }
  return names;
}

std::vector<Row> windows_dshow_devices(const InventorySettings& settings) {
  // ffmpeg insists on an input even when it just lists devices; "dummy" fills that place.
  return parse_dshow_lines(ffmpeg_device_lines({"-list_devices", "true", "-f", "dshow", "-i", "dummy"}, settings));
}

// The Plug and Play listing, passed to PowerShell as one argument.
static const char* const kPnpCommand =
    "[Console]::OutputEncoding=[Text.UTF8Encoding]::new();@(Get-PnpDevice -PresentOnly | Where-Object {$_.Class -in "
    "@('Camera','Image')} | ForEach-Object {$p=$_; $container=(Get-PnpDeviceProperty -InstanceId $p.InstanceId "
    "-KeyName 'DEVPKEY_Device_ContainerId' -ErrorAction SilentlyContinue).Data;$location=(Get-PnpDeviceProperty "
    "-InstanceId $p.InstanceId -KeyName 'DEVPKEY_Device_LocationPaths' -ErrorAction SilentlyContinue).Data;"
    "[pscustomobject]@{FriendlyName=$p.FriendlyName;InstanceId=$p.InstanceId;ContainerId=[string]$container;"
    "LocationPath=[string]($location | Select-Object -First 1)}}) | ConvertTo-Json -Compress -Depth 3";

std::vector<Row> windows_pnp_devices(const InventorySettings& settings) {
  std::string path = proc::which("powershell.exe");
  if (path.empty()) path = proc::which("powershell");
  if (path.empty()) return {};
  bool ok = false;
  auto r = run_tool(path, {"-NoProfile", "-NonInteractive", "-Command", kPnpCommand}, settings, ok);
  if (!ok) return {};
  return parse_pnp_output(r.out);
}

std::vector<std::string> windows_friendly_names(const InventorySettings& settings) {
  auto rows = windows_dshow_devices(settings);
  // The same order of sources as in camera_device_identities, so that names and rows obtained
  // separately come from the same kind of listing.
  if (rows.empty()) rows = windows_pnp_devices(settings);
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(strip(value_text(json::member(r, "label"))));
  return out;
}

std::vector<Row> linux_devices(const InventorySettings& settings) {
  std::vector<Row> rows;
  // Rows follow the text order of the entries, so position is not the video number here: video10
  // comes before video2. Code that needs the number uses linux_rows_by_index.
  for (const auto& entry : video_entries(settings.effective_sysfs_root())) rows.push_back(linux_row(entry));
  return rows;
}

std::vector<std::string> linux_friendly_names(const InventorySettings& settings) {
  std::vector<std::string> out;
  for (const auto& entry : video_entries(settings.effective_sysfs_root())) {
    std::string label;
    if (auto content = fs::try_read_file((entry / "name").string())) {
      // Strict on purpose in contrast to linux_row: one undecodable name fails the whole list, and
      // the raw bytes travel with the exception so that the Python binding can raise its own
      // decoding error.
      if (auto why = text::utf8_decode_error(*content)) throw NameNotUtf8(*why, *content);
      label = strip(*content);
    }
    out.push_back(label.empty() ? entry.filename().string() : label);
  }
  return out;
}

std::vector<std::string> macos_friendly_names(const InventorySettings& settings) {
  return parse_avfoundation_lines(
      ffmpeg_device_lines({"-f", "avfoundation", "-list_devices", "true", "-i", ""}, settings));
}

std::vector<std::string> friendly_camera_names(std::string_view system, const InventorySettings& settings) {
  const std::string sys = system.empty() ? platform_system() : std::string(system);
  if (sys == "Windows") return windows_friendly_names(settings);
  if (sys == "Linux") return linux_friendly_names(settings);
  if (sys == "Darwin") return macos_friendly_names(settings);
  return {};
}

std::vector<Row> camera_device_identities(std::string_view system, const InventorySettings& settings) {
  const std::string sys = system.empty() ? platform_system() : std::string(system);
  if (sys == "Windows") {
    auto rows = windows_dshow_devices(settings);
    return rows.empty() ? windows_pnp_devices(settings) : rows;
  }
  if (sys == "Linux") return linux_devices(settings);
  if (sys == "Darwin") {
    std::vector<Row> rows;
    for (const auto& name : macos_friendly_names(settings)) {
      Row row = Row::object();
      row["label"] = name;
      // ffmpeg's listing gives macOS cameras no hardware identity, so these ids rest on label and
      // occurrence.
      row["hardware_path"] = nullptr;
      row["serial_number"] = nullptr;
      row["vendor_id"] = nullptr;
      row["product_id"] = nullptr;
      row["identity_quality"] = "label";
      rows.push_back(std::move(row));
    }
    return rows;
  }
  return {};
}

IdentityLookup find_by_device_id(std::string_view system, const std::string& device_id,
                                 const InventorySettings& settings) {
  IdentityLookup out;
  // Leaves searchable false, which tells the caller that no match was looked for, as opposed to
  // none found.
  if (system != "Linux") return out;
  out.searchable = true;
  for (const auto& [index, row] : linux_rows_by_index(settings)) {
    const std::string hardware = strip(value_text(json::member(row, "hardware_path")));
    if (hardware.empty()) continue;
    // Label and occurrence do not enter the hash once there is a hardware path, so an empty label
    // and 0 serve for any row.
    if (stable_device_id(system, "", 0, hardware) == device_id) {
      // Rows with the same serial number hash to the same id; as they come in ascending order, the
      // lowest video number is returned.
      out.index = index;
      break;
    }
  }
  return out;
}

std::vector<Row> discover_cameras(int max_index, const std::optional<std::vector<std::string>>& friendly_names,
                                  const std::optional<std::vector<Row>>& identities,
                                  const InventorySettings& settings) {
  return discover_cameras_on(platform_system(), max_index, friendly_names, identities, settings);
}

std::vector<Row> discover_cameras_on(std::string_view system, int max_index,
                                     const std::optional<std::vector<std::string>>& friendly_names,
                                     const std::optional<std::vector<Row>>& identities,
                                     const InventorySettings& settings) {
  const std::string sys(system);
  std::vector<Row> rows;
  // Rows given by the caller are used as they are. With names alone no rows are fetched, so the
  // ids then rest on labels. The system is asked just when neither is given.
  if (identities) {
    rows = *identities;
  } else if (!friendly_names) {
    if (sys == "Linux") {
      for (auto& [index, row] : linux_rows_by_index(settings)) {
        // Missing numbers are filled with empty objects to keep position equal to video number.
        // With video0 and video2 the list has three rows, the middle one empty.
        if (rows.size() <= static_cast<std::size_t>(index)) rows.resize(index + 1, Row::object());
        rows[index] = std::move(row);
      }
    } else {
      rows = camera_device_identities(sys, settings);
    }
  }
  std::vector<std::string> labels;
  // Given names take precedence over the labels inside the rows, even when rows were given as
  // well.
  if (friendly_names) {
    labels = *friendly_names;
  } else {
    for (const auto& r : rows) labels.push_back(strip(value_text(json::member(r, "label"))));
  }

  const int api = preferred_backend(sys);
  // Counts equal labels among cameras that opened, since an index that fails is skipped before
  // this is touched. Two cameras named "HD Cam" get occurrences 0 and 1 and so different ids even
  // without hardware paths.
  std::map<std::string, long long> occurrences;
  std::vector<Row> result;
  // max_index is included, so 8 means nine attempts; a negative value opens nothing.
  for (int index = 0; index <= max_index; ++index) {
    auto cap = camera::open_camera_device(index, api);
    try {
      if (!cap->is_opened()) {
        cap->release();
        continue;
      }
      const auto at = static_cast<std::size_t>(index);
      // The fallback name counts from one: index 0 without a label is "Camera 1".
      const std::string label =
          at < labels.size() && !labels[at].empty() ? labels[at] : "Camera " + std::to_string(index + 1);
      // Being static, the empty row gives the reference below something to bind to when there is
      // no row at this index.
      static const Row empty_row = Row::object();
      const Row& row = at < rows.size() && rows[at].is_object() ? rows[at] : empty_row;
      const long long occurrence = occurrences[label]++;
      std::optional<std::string> hardware;
      if (const auto& h = json::member(row, "hardware_path"); !h.is_null()) {
        // A path of nothing but spaces is dropped here, so the record shows null and the id falls
        // back to the label.
        std::string t = strip(value_text(h));
        if (!t.empty()) hardware = t;
      }
      const double w = cap->get(cv::CAP_PROP_FRAME_WIDTH);
      const double h = cap->get(cv::CAP_PROP_FRAME_HEIGHT);
      const double fps = cap->get(cv::CAP_PROP_FPS);
      const auto whole = [](double v) -> json::Value {
        // Must come before the cast, as converting NaN or infinity to an integer is undefined. A
        // size that truncates to 0 is reported as null: 640.0 becomes 640, 0.5 becomes null.
        if (!std::isfinite(v)) return nullptr;
        const auto n = static_cast<long long>(std::trunc(v));
        return n == 0 ? json::Value(nullptr) : json::Value(n);
      };
      const json::Value& quality = json::member(row, "identity_quality");
      std::string backend = cap->backend_name();
      Row rec = Row::object();
      rec["index"] = index;
      rec["device_id"] = stable_device_id(sys, label, occurrence, hardware);
      rec["label"] = label;
      rec["hardware_path"] = hardware ? json::Value(*hardware) : json::Value(nullptr);
      for (const char* key : {"location_path", "container_id", "serial_number", "vendor_id", "product_id"}) {
        rec[key] = json::member(row, key);
      }
      // Null and empty text both turn into "label", the weakest quality, so the field is always
      // filled.
      rec["identity_quality"] = quality.is_null() || (quality.is_string() && quality.get<std::string>().empty())
                                    ? json::Value("label")
                                    : quality;
      rec["backend"] = backend.empty() ? "OpenCV" : backend;
      rec["width"] = whole(w);
      rec["height"] = whole(h);
      rec["fps"] = std::isfinite(fps) && fps > 0 ? json::Value(fps) : json::Value(nullptr);
      rec["is_virtual"] = is_virtual_camera(label);
      cap->release();
      result.push_back(std::move(rec));
    } catch (...) {
      cap->release();
      throw;
    }
  }
  return result;
}

}  // namespace zorvela::capture_devices
