#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "common/camera_device.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace zt = zorvela::testing;

TEST(CaptureDevicesModule, DiscoversRigCamerasFromTheInterpreter) {
  zt::TempDir dir;
  {
    cv::VideoWriter w((dir / "c.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 15.0, {40, 30});
    w.write(cv::Mat(30, 40, CV_8UC3, cv::Scalar::all(9)));
  }
  zt::write_text(dir / "rig.json", R"({"sysfs_root": ")" + (dir / "none").string() +
                                       R"(", "cameras": {"1": {"clip": ")" + (dir / "c.avi").string() +
                                       R"(", "paced": false}}})");
  zt::ScopedEnv env;
  env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  const std::string code = R"PY(
import capture_devices as cd
print(sorted(cd.__all__))
print(cd._stable_device_id("Windows", "USB Camera", 1), cd._is_virtual_camera("OBS"))
print(cd.discover_cameras(max_index=2))
print(cd.discover_cameras(2, friendly_names=["a", "b"], identities=[{}, {"label": "x", "hardware_path": "HW"}])[0]["device_id"] == cd._stable_device_id("Linux", "b", 0, "hw"))
print(cd.camera_device_identities(), cd.friendly_camera_names(""), cd.camera_device_identities("linux"))
)PY";
  auto r = zt::run_python(code);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "['camera_device_identities', 'discover_cameras', 'friendly_camera_names']\n"
            "camera-9cc60e6c0b00d2da True\n"
            "[{'index': 1, 'device_id': '" +
                std::string("camera-ede647ce5387cd4d") +
                "', 'label': 'Camera 2', 'hardware_path': None, 'location_path': None, 'container_id': None, "
                "'serial_number': None, 'vendor_id': None, 'product_id': None, 'identity_quality': 'label', "
                "'backend': 'RIG', 'width': 40, 'height': 30, 'fps': 15.0, 'is_virtual': False}]\n"
                "True\n"
                "[] [] []\n");
}

// A camera name file that is not UTF-8 fails the label list as the
// interpreter's strict decoding fails on it; the identity rows still read it.
TEST(CaptureDevicesModule, ANameThatIsNotUtf8IsTheInterpretersDecodingError) {
  zt::TempDir dir;
  const auto cls = dir / "class";
  std::filesystem::create_directories(cls / "video0");
  zt::write_text(cls / "video0" / "name", "Cam \xff\n");
  zt::write_text(dir / "rig.json", R"({"sysfs_root": ")" + cls.string() + R"("})");
  zt::ScopedEnv env;
  env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  auto r = zt::run_python(R"PY(
import capture_devices as cd
print(cd.camera_device_identities("Linux")[0]["label"] == "Cam \ufffd")
try:
    cd.friendly_camera_names("Linux")
except UnicodeDecodeError as e:
    print(e.encoding, e.object, e.start, e.end, e.reason)
    print(e)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "True\n"
            "utf-8 b'Cam \\xff\\n' 4 5 invalid start byte\n"
            "'utf-8' codec can't decode byte 0xff in position 4: invalid start byte\n");
}
