/*
 * Plays video clips in place of cameras and checks what a caller sees when it opens, reads and
 * releases them. Each test writes a short clip and a JSON rig that maps camera indexes to it, then
 * names the rig in the environment variable kRigVariable before it opens a device by index. The
 * rig's options script pacing, failed reads, devices that never open and unplugging. Clip, rig and
 * log live in a temporary directory that belongs to the test.
 */
#include <gtest/gtest.h>

#include <thread>

#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "common/camera_device.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cam = zorvela::camera;
namespace zt = zorvela::testing;
using zorvela::json::Value;

TEST(CameraDevice, ARigIndexPlaysItsClipAndOthersTakeTheCameraPath) {
  zt::TempDir dir;
  {
    // The inner braces end the writer's life before the clip is used: its destructor completes the
    // file, and an unfinished mp4 cannot be opened.
    cv::VideoWriter w((dir / "clip.mp4").string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 20.0, {64, 48});
    for (int i = 0; i < 6; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(i * 40)));
  }
  // Camera 0 gives no rate, so it reports the clip's 20; camera 3 claims 5000, which separates the
  // reported rate from the one used for pacing.
  Value rig = {{"cameras",
                {{"0", {{"clip", (dir / "clip.mp4").string()}, {"paced", false}}},
                 {"3", {{"clip", (dir / "clip.mp4").string()}, {"fps", 5000}, {"paced", true}}}}}};
  zt::write_text(dir / "rig.json", zorvela::json::dumps(rig));
  zt::ScopedEnv env;
  env.set(cam::kRigVariable, (dir / "rig.json").string());

  auto unpaced = cam::open_camera_device(0, cv::CAP_ANY);
  ASSERT_TRUE(unpaced->is_opened());
  EXPECT_EQ(unpaced->backend_name(), "RIG");
  EXPECT_EQ(unpaced->get(cv::CAP_PROP_FPS), 20.0);
  EXPECT_EQ(unpaced->get(cv::CAP_PROP_FRAME_WIDTH), 64.0);
  cv::Mat frame;
  int frames = 0;
  while (unpaced->read(frame)) ++frames;
  // Without the loop option, reading ends after the clip's six frames.
  EXPECT_EQ(frames, 6);
  unpaced->release();
  EXPECT_FALSE(unpaced->is_opened());

  // Paced at the clip's own 20 fps whatever rate it reports.
  auto paced = cam::open_camera_device(3, cv::CAP_ANY);
  EXPECT_EQ(paced->get(cv::CAP_PROP_FPS), 5000.0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(paced->read(frame));
  // Four frames have at least three gaps of 50 ms between them, 150 ms in all, and the bound
  // leaves 10 ms of slack. Pacing at the reported 5000 fps would need less than 1 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));

  // An index the rig does not list is a real camera, and there is none here.
  EXPECT_FALSE(cam::open_camera_device(99, cv::CAP_ANY)->is_opened());
}

TEST(CameraDevice, RigScriptsFaultsAndLogsOpensAndReleases) {
  zt::TempDir dir;
  {
    cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 20.0, {32, 24});
    for (int i = 0; i < 4; ++i) w.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(i * 40)));
  }
  const std::string clip = (dir / "clip.avi").string();
  Value rig = {{"cameras",
                {{"0", {{"clip", clip}, {"paced", false}, {"fail_reads", 2}}},
                 {"1", {{"clip", clip}, {"never_open", true}}},
                 {"2", {{"clip", clip}, {"no_frames", true}}}}},
               {"sysfs_root", (dir / "sys").string()},
               {"log", (dir / "rig.log").string()}};
  zt::write_text(dir / "rig.json", zorvela::json::dumps(rig));
  zt::ScopedEnv env;
  // Must run before the variable is set, as it checks that there is no sysfs root without a rig.
  EXPECT_EQ(cam::rig_sysfs_root(), std::nullopt);
  env.set(cam::kRigVariable, (dir / "rig.json").string());
  EXPECT_EQ(cam::rig_sysfs_root(), (dir / "sys").string());

  cv::Mat frame;
  {
    auto flaky = cam::open_camera_device(0, cv::CAP_ANY);
    ASSERT_TRUE(flaky->is_opened());
    std::vector<bool> reads;
    for (int i = 0; i < 4; ++i) reads.push_back(flaky->read(frame));
    // With fail_reads at 2, the first two reads fail while the device stays open, and the next two
    // deliver frames.
    EXPECT_EQ(reads, (std::vector<bool>{false, false, true, true}));
    flaky->release();
  }
  // The device is a temporary, destroyed at the end of this statement, so its release is logged
  // before camera 2 opens. Even a device that never opened logs both lines.
  EXPECT_FALSE(cam::open_camera_device(1, cv::CAP_ANY)->is_opened());
  auto silent = cam::open_camera_device(2, cv::CAP_ANY);
  EXPECT_TRUE(silent->is_opened());
  EXPECT_FALSE(silent->read(frame));
  silent.reset();  // dropped without release(): still logged once
  // Camera 0 was released by hand and then destroyed, yet has a single release line.
  EXPECT_EQ(zt::read_text(dir / "rig.log"), "open 0\nrelease 0\nopen 1\nrelease 1\nopen 2\nrelease 2\n");
}

TEST(CameraDevice, RigCameraUnplugsAndComesBackAtAnotherIndex) {
  zt::TempDir dir;
  {
    cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 20.0, {32, 24});
    for (int i = 0; i < 2; ++i) w.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(i * 40)));
  }
  // The timeline is three good reads at index 0, then 0.2 s with the camera at neither index, then
  // its return at index 4.
  Value rig = {{"cameras",
                {{"0",
                  {{"clip", (dir / "clip.avi").string()},
                   {"paced", false},
                   {"loop", true},
                   {"unplug_after_reads", 3},
                   {"unplug_seconds", 0.2},
                   {"return_index", 4}}}}}};
  zt::write_text(dir / "rig.json", zorvela::json::dumps(rig));
  zt::ScopedEnv env;
  env.set(cam::kRigVariable, (dir / "rig.json").string());

  auto cam0 = cam::open_camera_device(0, cv::CAP_ANY);
  cv::Mat frame;
  // Looping past the two-frame clip, then gone.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cam0->read(frame)) << i;
  EXPECT_FALSE(cam0->read(frame));
  EXPECT_FALSE(cam0->read(frame));
  EXPECT_FALSE(cam::open_camera_device(0, cv::CAP_ANY)->is_opened());
  EXPECT_FALSE(cam::open_camera_device(4, cv::CAP_ANY)->is_opened());  // not back yet: the camera path
  // The wait of 250 ms outlasts the 200 ms of absence by a small margin.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(cam::open_camera_device(0, cv::CAP_ANY)->is_opened());
  EXPECT_FALSE(cam0->read(frame));  // the old handle stays dead
  auto back = cam::open_camera_device(4, cv::CAP_ANY);
  ASSERT_TRUE(back->is_opened());
  EXPECT_EQ(back->backend_name(), "RIG");
  // Six reads are twice the unplug limit, so they show that the returned camera is not unplugged a
  // second time; they go round the two-frame clip three times.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(back->read(frame)) << i;
}
