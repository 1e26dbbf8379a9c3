#include <gtest/gtest.h>

#include "capture_devices/capture_devices.h"

namespace cd = zorvela::capture_devices;
using zorvela::json::Value;

namespace {
std::string field(const cd::Row& r, const char* k) { return r.at(k).get<std::string>(); }
}  // namespace

TEST(Listings, SplitLinesLikePython) {
  EXPECT_EQ(cd::split_lines("a\nb\r\nc\rd\xe2\x80\xa8"
                            "e\n"),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(cd::split_lines(""), std::vector<std::string>{});
  EXPECT_EQ(cd::split_lines("x\n\ny"), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(cd::split_lines("bad\xff"), std::vector<std::string>{"bad\xEF\xBF\xBD"});
}

TEST(Listings, DirectShow) {
  const std::vector<std::string> lines = {
      R"([dshow @ 0x1] "Mic" (audio))",
      R"([dshow @ 0x1]   Alternative name "@device_cm_{mic}")",
      R"([dshow @ 0x1] "USB Camera" (video))",
      R"([dshow @ 0x1]   Alternative name " @device_pnp_\\?\usb#vid_046d&pid_0825#A " )",
      R"([dshow @ 0x1] "USB Camera" (video))",
      R"([dshow @ 0x1]   Alternative name "@device_pnp_\\?\usb#vid_046d&pid_0825#B")",
      R"([dshow @ 0x1] "Capture Card" (audio, video))",
      R"([dshow @ 0x1]   Alternative name "@device_pnp_card")",
      R"([dshow @ 0x1] " Plain Cam " (video))",
      R"([dshow @ 0x1] "Speaker" (audio))",
      R"([dshow @ 0x1]   Alternative name "@device_speaker")",
  };
  const auto rows = cd::parse_dshow_lines(lines);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(field(rows[0], "label"), "USB Camera");
  EXPECT_EQ(field(rows[0], "hardware_path"), R"(@device_pnp_\\?\usb#vid_046d&pid_0825#A)");
  EXPECT_EQ(field(rows[1], "hardware_path"), R"(@device_pnp_\\?\usb#vid_046d&pid_0825#B)");
  EXPECT_EQ(field(rows[1], "identity_quality"), "hardware");
  // A camera without its own alternative name keeps none: the names of
  // devices that are not cameras never land on it.
  EXPECT_EQ(field(rows[2], "label"), "Plain Cam");
  EXPECT_EQ(field(rows[2], "hardware_path"), "");
  EXPECT_EQ(field(rows[2], "identity_quality"), "label");
  EXPECT_EQ(
      rows[2].dump(),
      R"({"label":"Plain Cam","hardware_path":"","serial_number":"","vendor_id":"","product_id":"","identity_quality":"label"})");
  EXPECT_TRUE(cd::parse_dshow_lines({R"("Mic" (audio))", "nothing"}).empty());
}

TEST(Listings, PlugAndPlay) {
  EXPECT_TRUE(cd::parse_pnp_output("").empty());
  EXPECT_TRUE(cd::parse_pnp_output("  \n").empty());
  EXPECT_TRUE(cd::parse_pnp_output("not json").empty());
  EXPECT_TRUE(cd::parse_pnp_output("42").empty());
  auto one = cd::parse_pnp_output(
      R"({"FriendlyName":" HD Cam ","InstanceId":"usb\\vid_0c45&pid_64ab&mi_00\\6&2A&0&0000","ContainerId":"{c}","LocationPath":null})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(
      one[0].dump(),
      R"({"label":"HD Cam","hardware_path":"usb\\vid_0c45&pid_64ab&mi_00\\6&2A&0&0000","location_path":"",)"
      R"("container_id":"{c}","serial_number":"","vendor_id":"0C45","product_id":"64AB","identity_quality":"hardware"})");
  auto many = cd::parse_pnp_output(R"([
    {"FriendlyName":"A","InstanceId":"USB\\VID_046D&PID_0825\\SERIAL42"},
    {"FriendlyName":"  ","InstanceId":"USB\\VID_1&PID_2\\X"},
    7,
    {"FriendlyName":"B","InstanceId":"","ContainerId":"{box}"},
    {"FriendlyName":"C","InstanceId":"NOSLASH"},
    {"FriendlyName":"D"}
  ])");
  ASSERT_EQ(many.size(), 4u);
  EXPECT_EQ(field(many[0], "serial_number"), "SERIAL42");
  EXPECT_EQ(field(many[0], "vendor_id"), "046D");
  EXPECT_EQ(field(many[1], "hardware_path"), "{box}");
  EXPECT_EQ(field(many[1], "identity_quality"), "hardware");
  EXPECT_EQ(field(many[2], "serial_number"), "");
  EXPECT_EQ(field(many[3], "identity_quality"), "label");
}

TEST(Listings, AvFoundation) {
  const std::vector<std::string> lines = {
      "[AVFoundation indev @ 0x1] [9] Before section",      "[AVFoundation indev @ 0x1] AVFoundation video devices:",
      "[AVFoundation indev @ 0x1] [0] FaceTime HD Camera ", "[AVFoundation indev @ 0x1] not a device",
      "[AVFoundation indev @ 0x1] [1] Capture screen 0",    "[AVFoundation indev @ 0x1] AVFoundation audio devices:",
      "[AVFoundation indev @ 0x1] [0] Built-in Microphone",
  };
  EXPECT_EQ(cd::parse_avfoundation_lines(lines), (std::vector<std::string>{"FaceTime HD Camera", "Capture screen 0"}));
}

// The listings' patterns read white space and digits as Python's re does on
// text: any character str.isspace() or str.isdecimal() accepts, not ASCII only.
TEST(Listings, UnicodeSpacesAndDigitsMatchAsInPython) {
  struct Case {
    std::string line;
    std::vector<std::string> labels;
  };
  const std::vector<Case> dshow = {
      {"\"Cam A\"\xC2\xA0(video)", {"Cam A"}},
      {"\"Cam\xC2\xA0"
       "B\" (video)",
       {"Cam\xC2\xA0"
        "B"}},
      {"\"X\"\x1F(video)", {"X"}},
      {"\"Y\"\xE2\x80\x8B(video)", {}},  // a zero-width space is no white space
  };
  for (const auto& c : dshow) {
    std::vector<std::string> labels;
    for (const auto& r : cd::parse_dshow_lines({c.line})) labels.push_back(field(r, "label"));
    EXPECT_EQ(labels, c.labels) << c.line;
  }
  const std::vector<std::pair<std::string, std::string>> alternatives = {
      {"Alternative name\xE3\x80\x80\"@dev\"", "@dev"},
      {"Alternative name\xC2\x85\"@dev\"", "@dev"},
      // The pattern's own space is a space only.
      {"Alternative name \"@a\" Alternative\xC2\xA0name \"@b\"", "@a"},
      {"Alternative name; Alternative\xC2\xA0name \"@b\"", ""},
  };
  for (const auto& [alternative, path] : alternatives) {
    const auto rows = cd::parse_dshow_lines({"\"Cam\" (video)", alternative});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(field(rows[0], "hardware_path"), path) << alternative;
  }
  const std::vector<Case> avfoundation = {
      {"[\xD9\xA3]\xE2\x80\x83Side Cam", {"Side Cam"}},
      {"[\xF0\x9D\x9F\x98] Math cam", {"Math cam"}},
      {"[7]\xC2\xA0\xC2\xA0Two\xC2\xA0spaces\xC2\xA0", {"Two\xC2\xA0spaces"}},
      {"[1]x", {}},
      {"[\xC2\xB2] superscript", {}},  // a digit that is no decimal
  };
  for (const auto& c : avfoundation)
    EXPECT_EQ(cd::parse_avfoundation_lines({"AVFoundation video devices:", c.line}), c.labels) << c.line;
}
