#include <gtest/gtest.h>

#include "capture_devices/capture_devices.h"

namespace cd = zorvela::capture_devices;

TEST(StableDeviceId, FollowsTheRecipe) {
  struct Case {
    const char* system;
    const char* label;
    long long occurrence;
    std::optional<std::string> hardware;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"Windows", "USB Camera", 0, std::nullopt, "camera-15c7e48ea3cbb862"},
      {"Windows", "USB Camera", 1, std::nullopt, "camera-9cc60e6c0b00d2da"},
      // Case and surrounding blanks of the label do not enter the id.
      {"Windows", "  usb CAMERA \t", 0, std::nullopt, "camera-15c7e48ea3cbb862"},
      {"WINDOWS", "USB Camera", 1, std::nullopt, "camera-9cc60e6c0b00d2da"},
      // An empty hardware path is none.
      {"Windows", "USB Camera", 0, std::string(), "camera-15c7e48ea3cbb862"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cd::stable_device_id(c.system, c.label, c.occurrence, c.hardware), c.id) << c.label << c.occurrence;
  }
  // A hardware path overrides label and occurrence, whatever its letter case.
  const auto a = cd::stable_device_id("Linux", "Cam A", 0, std::string("SN123"));
  EXPECT_EQ(a, cd::stable_device_id("Linux", "Other", 7, std::string("sn123")));
  EXPECT_EQ(a, cd::stable_device_id("Linux", "x", 0, std::string(" SN123 ")));
  EXPECT_NE(a, cd::stable_device_id("Windows", "Cam A", 0, std::string("SN123")));
  EXPECT_NE(a, cd::stable_device_id("Linux", "Cam A", 0, std::nullopt));
  EXPECT_EQ(a.size(), 23u);
  // Full Unicode lower-casing: the dotted capital I is two characters lower-cased.
  EXPECT_EQ(cd::stable_device_id("Linux", "\xC4\xB0", 0, std::nullopt),
            cd::stable_device_id("Linux", "i\xCC\x87", 0, std::nullopt));
}

TEST(StableDeviceId, VirtualCameraTokens) {
  for (const char* label : {"OBS Virtual Camera", "ManyCam Video Source", "Snap Camera", "Globs of light", "VIRTUAL"})
    EXPECT_TRUE(cd::is_virtual_camera(label)) << label;
  for (const char* label : {"USB Camera", "Snapcamera", "HD Webcam"})
    EXPECT_FALSE(cd::is_virtual_camera(label)) << label;
}

TEST(Backends, ByExactSystemName) {
  EXPECT_NE(cd::preferred_backend("Linux"), cd::preferred_backend("linux"));
  EXPECT_EQ(cd::preferred_backend("Plan9"), cd::preferred_backend("windows"));
  EXPECT_EQ(cd::platform_system(), "Linux");
}
