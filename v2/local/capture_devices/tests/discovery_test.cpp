#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "capture_devices/capture_devices.h"
#include "common/camera_device.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cd = zorvela::capture_devices;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

void make_clip(const stdfs::path& path, int width, int height, double fps) {
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, {width, height});
  for (int i = 0; i < 3; ++i) w.write(cv::Mat(height, width, CV_8UC3, cv::Scalar::all(40 * i)));
}

// video0: serial on the USB device above the interface; video1: no serial
// anywhere, vendor and product only; video2: no device link, empty name;
// video10: serial in its own folder.
stdfs::path make_sysfs(const stdfs::path& base) {
  const stdfs::path cls = base / "class", dev = base / "devices";
  stdfs::create_directories(dev / "usb1/1-1/1-1:1.0");
  stdfs::create_directories(dev / "usb1/1-2/1-2:1.0");
  stdfs::create_directories(dev / "usb2/2-1");
  zt::write_text(dev / "usb1/1-1/serial", "SN-AAA\n");
  zt::write_text(dev / "usb1/1-1/idVendor", "046d\n");
  zt::write_text(dev / "usb1/1-1/idProduct", "0825\n");
  zt::write_text(dev / "usb1/1-2/idVendor", "0c45\n");
  zt::write_text(dev / "usb1/1-2/idProduct", "64ab\n");
  zt::write_text(dev / "usb1/1-2/serial", "   \n");  // blank: passed over
  zt::write_text(dev / "usb2/2-1/serial", "SN10");
  const std::pair<const char*, const char*> links[] = {
      {"video0", "usb1/1-1/1-1:1.0"}, {"video1", "usb1/1-2/1-2:1.0"}, {"video10", "usb2/2-1"}};
  for (const auto& [name, target] : links) {
    stdfs::create_directories(cls / name);
    stdfs::create_directory_symlink(dev / target, cls / name / "device");
  }
  stdfs::create_directories(cls / "video2");
  zt::write_text(cls / "video0/name", " Logi Cam \n");
  zt::write_text(cls / "video1/name", "Logi Cam");
  zt::write_text(cls / "video2/name", "");
  zt::write_text(cls / "video10/name", "Side cam");
  stdfs::create_directories(cls / "media0");  // not a video node
  return cls;
}

struct Rig {
  zt::TempDir dir;
  zt::ScopedEnv env;
  Value cameras = Value::object();
  Value extra = Value::object();
  void add(int index, Value entry) { cameras[std::to_string(index)] = std::move(entry); }
  void write() {
    Value rig = extra;
    rig["cameras"] = cameras;
    rig["log"] = (dir / "rig.log").string();
    zt::write_text(dir / "rig.json", zorvela::json::dumps(rig));
    env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  }
  std::string log() const { return zt::read_text(dir / "rig.log"); }
};

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

TEST(LinuxInventory, RowsLabelsAndIdentityQuality) {
  zt::TempDir dir;
  const auto cls = make_sysfs(dir.path());
  cd::InventorySettings s;
  s.sysfs_root = cls.string();
  const auto rows = cd::linux_devices(s);
  ASSERT_EQ(rows.size(), 4u);
  const auto real = [&](const char* p) { return stdfs::canonical(dir / "devices" / p).string(); };
  // Text order of the node names.
  EXPECT_EQ(rows[0].dump(), Value({{"label", "Logi Cam"},
                                   {"hardware_path", "SN-AAA"},
                                   {"location_path", real("usb1/1-1/1-1:1.0")},
                                   {"serial_number", "SN-AAA"},
                                   {"vendor_id", "046D"},
                                   {"product_id", "0825"},
                                   {"identity_quality", "hardware"}})
                                .dump());
  EXPECT_EQ(text_of(rows[1]["hardware_path"]), real("usb1/1-2/1-2:1.0"));
  EXPECT_EQ(text_of(rows[1]["location_path"]), real("usb1/1-2/1-2:1.0"));
  EXPECT_EQ(text_of(rows[1]["serial_number"]), "");
  EXPECT_EQ(text_of(rows[1]["vendor_id"]), "0C45");
  EXPECT_EQ(text_of(rows[1]["identity_quality"]), "port");
  EXPECT_EQ(text_of(rows[2]["label"]), "Side cam");
  EXPECT_EQ(text_of(rows[2]["hardware_path"]), "SN10");
  EXPECT_EQ(text_of(rows[3]["label"]), "video2");
  EXPECT_EQ(text_of(rows[3]["location_path"]), (cls / "video2").string());
  EXPECT_EQ(text_of(rows[3]["identity_quality"]), "port");

  EXPECT_EQ(cd::linux_friendly_names(s), (std::vector<std::string>{"Logi Cam", "Logi Cam", "Side cam", "video2"}));
  zt::write_text(cls / "video2/name", "bad \xff");
  EXPECT_THROW(cd::linux_friendly_names(s), std::runtime_error);
  EXPECT_EQ(text_of(cd::linux_devices(s)[3]["label"]), "bad \xEF\xBF\xBD");

  s.sysfs_root = (dir / "missing").string();
  EXPECT_TRUE(cd::linux_devices(s).empty());
  EXPECT_TRUE(cd::linux_friendly_names(s).empty());
}

TEST(Discovery, RigCamerasTakeTheRowOfTheirOwnNode) {
  Rig rig;
  const auto cls = make_sysfs(rig.dir.path());
  make_clip(rig.dir / "a.avi", 64, 48, 25.0);
  for (int i : {0, 1, 2, 10}) rig.add(i, {{"clip", (rig.dir / "a.avi").string()}, {"paced", false}});
  rig.add(3, {{"clip", (rig.dir / "a.avi").string()}, {"never_open", true}});
  rig.extra["sysfs_root"] = cls.string();
  rig.write();

  const auto found = cd::discover_cameras_on("Linux", 10, std::nullopt, std::nullopt);
  ASSERT_EQ(found.size(), 4u);
  std::vector<std::string> keys;
  for (auto it = found[0].begin(); it != found[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "device_id", "label", "hardware_path", "location_path",
                                            "container_id", "serial_number", "vendor_id", "product_id",
                                            "identity_quality", "backend", "width", "height", "fps", "is_virtual"}));
  EXPECT_EQ(found[0]["index"], 0);
  EXPECT_EQ(found[0]["device_id"], cd::stable_device_id("Linux", "", 0, std::string("SN-AAA")));
  EXPECT_EQ(found[0]["label"], "Logi Cam");
  EXPECT_EQ(found[0]["backend"], "RIG");
  EXPECT_EQ(found[0]["width"], 64);
  EXPECT_EQ(found[0]["height"], 48);
  EXPECT_EQ(found[0]["fps"], 25.0);
  EXPECT_EQ(found[0]["is_virtual"], false);
  EXPECT_TRUE(found[0]["container_id"].is_null());
  EXPECT_EQ(found[1]["identity_quality"], "port");
  EXPECT_EQ(found[2]["index"], 2);
  EXPECT_EQ(found[2]["label"], "video2");
  EXPECT_EQ(found[3]["index"], 10);
  EXPECT_EQ(found[3]["label"], "Side cam");
  EXPECT_EQ(found[3]["hardware_path"], "SN10");
  // Every index opened once and released once, one at a time.
  std::string expected;
  for (int i = 0; i <= 10; ++i) {
    if (i == 0 || i == 1 || i == 2 || i == 3 || i == 10)
      expected += "open " + std::to_string(i) + "\nrelease " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(rig.log(), expected);

  // The same through the rig's root, as the reconnection calls it.
  EXPECT_EQ(cd::discover_cameras(10).size(), 4u);
}

TEST(Discovery, LabelsOccurrencesAndGivenLists) {
  Rig rig;
  make_clip(rig.dir / "a.avi", 32, 24, 10.0);
  for (int i : {0, 2, 3, 4}) rig.add(i, {{"clip", (rig.dir / "a.avi").string()}, {"paced", false}});
  rig.add(1, {{"never_open", true}});
  rig.write();

  const std::vector<cd::Row> rows = {
      {{"label", "USB Camera"}},
      {{"label", "Skipped"}, {"hardware_path", "HW-1"}},
      {{"label", " USB Camera "}, {"identity_quality", ""}},
      {{"label", "USB Camera"}, {"hardware_path", "   "}, {"identity_quality", "hardware"}, {"vendor_id", 7}},
  };
  const auto found = cd::discover_cameras_on("Windows", 8, std::nullopt, rows);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0]["device_id"], "camera-15c7e48ea3cbb862");
  // The row of index 1 is left aside when index 1 does not open.
  EXPECT_EQ(found[1]["label"], "USB Camera");
  EXPECT_EQ(found[1]["identity_quality"], "label");
  EXPECT_EQ(found[1]["device_id"], "camera-9cc60e6c0b00d2da");
  EXPECT_EQ(found[2]["identity_quality"], "hardware");
  EXPECT_TRUE(found[2]["hardware_path"].is_null());
  EXPECT_EQ(found[2]["vendor_id"], 7);
  EXPECT_EQ(found[2]["device_id"], cd::stable_device_id("Windows", "USB Camera", 2, std::nullopt));
  // Past the last row: no row, and a numbered label.
  EXPECT_EQ(found[3]["label"], "Camera 5");
  EXPECT_EQ(found[3]["identity_quality"], "label");

  // Friendly names without rows: the inventory is not asked.
  const auto named =
      cd::discover_cameras_on("Linux", 2, std::vector<std::string>{"OBS Virtual", "x", ""}, std::nullopt);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0]["is_virtual"], true);
  EXPECT_EQ(named[1]["label"], "Camera 3");
  EXPECT_EQ(cd::discover_cameras_on("Linux", 0, std::nullopt, std::vector<cd::Row>{}).at(0)["label"], "Camera 1");
  EXPECT_TRUE(cd::discover_cameras_on("Linux", -1, std::nullopt, std::nullopt).empty());
}

TEST(Discovery, NoCameraGivesNothingAndReleasesEverySource) {
  Rig rig;
  make_clip(rig.dir / "a.avi", 32, 24, 10.0);
  for (int i = 0; i <= 8; ++i) rig.add(i, {{"clip", (rig.dir / "a.avi").string()}, {"never_open", true}});
  rig.extra["sysfs_root"] = (rig.dir / "none").string();
  rig.write();
  EXPECT_TRUE(cd::discover_cameras().empty());
  const std::string log = rig.log();
  for (int i = 0; i <= 8; ++i) {
    EXPECT_NE(log.find("open " + std::to_string(i) + "\nrelease " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

namespace {
void write_script(const stdfs::path& path, const std::string& body) {
  zt::write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}
}  // namespace

TEST(ToolInventories, FfmpegAndPowerShellListings) {
  zt::TempDir dir;
  zt::ScopedEnv env;
  const auto bin = dir / "bin";
  stdfs::create_directories(bin);
  env.set("PATH", bin.string());
  cd::InventorySettings s;
  s.child_timeout = std::chrono::milliseconds(300);

  // No tools on the search path.
  EXPECT_TRUE(cd::ffmpeg_device_lines({"-x"}, s).empty());
  EXPECT_TRUE(cd::camera_device_identities("Windows", s).empty());
  EXPECT_TRUE(cd::friendly_camera_names("Darwin", s).empty());

  // An ffmpeg that lists two cameras on standard error and fails.
  write_script(bin / "ffmpeg", "printf '%s\\n' \"$@\" > \"" + (dir / "args").string() +
                                   "\"\n"
                                   "echo 'noise on stdout'\n"
                                   "printf '[dshow] \"Cam\" (video)\\r\\n[dshow]  Alternative name "
                                   "\"@pnp#1\"\\n[dshow] \"Cam\" (video)\\n' >&2\n"
                                   "exit 1\n");
  write_script(
      bin / "powershell",
      "printf '%s|%s|%s|' \"$1\" \"$2\" \"$3\" > \"" + (dir / "ps").string() + "\"\nprintf '%s\\n' \"${#4}\" >> \"" +
          (dir / "ps").string() +
          "\"\n"
          "printf '%s\\n' '[{\"FriendlyName\":\"PnP Cam\",\"InstanceId\":\"USB\\\\VID_1234&PID_ABCD\\\\S1\"}]'\n");
  auto rows = cd::camera_device_identities("Windows", s);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["hardware_path"], "@pnp#1");
  EXPECT_EQ(rows[1]["identity_quality"], "label");
  EXPECT_EQ(zt::read_text(dir / "args"), "-hide_banner\n-list_devices\ntrue\n-f\ndshow\n-i\ndummy\n");
  EXPECT_EQ(cd::friendly_camera_names("Windows", s), (std::vector<std::string>{"Cam", "Cam"}));

  // No camera in the DirectShow listing: Plug and Play answers.
  write_script(bin / "ffmpeg", "echo '[dshow] \"Mic\" (audio)' >&2\n");
  rows = cd::camera_device_identities("Windows", s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["label"], "PnP Cam");
  EXPECT_EQ(rows[0]["serial_number"], "S1");
  EXPECT_EQ(rows[0]["product_id"], "ABCD");
  EXPECT_EQ(zt::read_text(dir / "ps"), "-NoProfile|-NonInteractive|-Command|625\n");

  // macOS names, and the label-only rows made of them.
  write_script(
      bin / "ffmpeg",
      "printf '%s|' \"$@\" > \"" + (dir / "args").string() +
          "\"\n"
          "printf 'AVFoundation video devices:\\n[0] Mac Cam\\nAVFoundation audio devices:\\n[0] Mic\\n' >&2\n");
  EXPECT_EQ(cd::friendly_camera_names("Darwin", s), std::vector<std::string>{"Mac Cam"});
  EXPECT_EQ(zt::read_text(dir / "args"), "-hide_banner|-f|avfoundation|-list_devices|true|-i||");
  rows = cd::camera_device_identities("Darwin", s);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      rows[0].dump(),
      R"({"label":"Mac Cam","hardware_path":null,"serial_number":null,"vendor_id":null,"product_id":null,"identity_quality":"label"})");

  // A listing tool that hangs is cut off at the limit.
  write_script(bin / "ffmpeg", "echo '[0] x' >&2\nwhile :; do :; done\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(cd::ffmpeg_device_lines({}, s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // Exact system names only.
  EXPECT_TRUE(cd::camera_device_identities("windows", s).empty());
  EXPECT_TRUE(cd::friendly_camera_names("BeOS", s).empty());
}
