/*
 * Exercises camera discovery at three depths: the directory scan on made-up names, the Python
 * module imported from the runtime root, and the same import with a rig file describing clips as
 * cameras.
 */
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "capture_devices/capture_devices.h"
#include "common/camera_device.h"
#include "frame_source/cameras.h"
#include "testing/support.h"

namespace fsrc = zorvela::frame_source;
using zorvela::testing::TempDir;

// video10 is written before video2 to prove numeric order, as text order would put 10 first. The
// four bad names each fail a different check: vbi0 the prefix, video the length, videox the
// parsing and video-1 the sign.
TEST(FrameSourceCameras, NodesInIndexOrderAndOnlyThoseThatOpen) {
  TempDir dev;
  for (const char* name : {"video10", "video2", "video0", "videox", "video", "vbi0", "video-1"})
    zorvela::testing::write_text(dev.path() / name, "");
  EXPECT_EQ(fsrc::video_node_indices(dev.path()), (std::vector<int>{0, 2, 10}));
  // Plain files are no capture devices.
  EXPECT_TRUE(fsrc::list_cameras(dev.path(), dev.path()).empty());
  // A missing directory must give an empty list, not a filesystem exception.
  EXPECT_TRUE(fsrc::video_node_indices(dev.path() / "missing").empty());
}

// The desktop's discovery line, run from the runtime root as the desktop runs it.
TEST(FrameSourceCameras, ImportedFromTheRuntimeRootAsLocalMain) {
  // Python starts in the parent of the local folder so that "local.main" resolves as a package
  // path.
  const auto root = std::filesystem::path(zorvela::testing::runtime_local_dir()).parent_path();
  auto run = zorvela::testing::run_python(
      "import json; from local.main import list_cameras; print(json.dumps(list_cameras()))", {}, {}, root.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The result depends on the machine. Without video nodes it must be exactly an empty list; with
  // some, only the opening bracket is certain, since a node may refuse to open.
  if (fsrc::video_node_indices("/dev").empty()) EXPECT_EQ(run.out, "[]\n");
  else EXPECT_EQ(run.out.front(), '[');
}

// With the test camera rig, the desktop's line lists the rig's cameras with
// their stable ids, as the capture feed will look them up.
TEST(FrameSourceCameras, TheDesktopLineListsRigCamerasWithStableIds) {
  TempDir dir;
  {
    // The inner scope destroys the writer, which finishes the AVI file before the Python process
    // opens it. The size is width first here, but rows first in the Mat below.
    cv::VideoWriter w((dir / "c.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 15.0, {40, 30});
    w.write(cv::Mat(30, 40, CV_8UC3, cv::Scalar::all(9)));
  }
  // Indices 0 and 2 leave a gap, which shows that cameras keep their own index instead of being
  // renumbered by position.
  zorvela::testing::write_text(dir / "rig.json", R"({"sysfs_root": ")" + (dir / "none").string() +
                                                     R"(", "cameras": {"0": {"clip": ")" + (dir / "c.avi").string() +
                                                     R"(", "paced": false}, "2": {"clip": ")" +
                                                     (dir / "c.avi").string() + R"(", "paced": false}}})");
  const auto root = std::filesystem::path(zorvela::testing::runtime_local_dir()).parent_path();
  auto run = zorvela::testing::run_python(
      "import json; from local.main import list_cameras; "
      "print(json.dumps([(c['index'], c['device_id'], c['label'], c['backend']) for c in list_cameras()]))",
      {}, {{zorvela::camera::kRigVariable, (dir / "rig.json").string()}}, root.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The expected labels count from one, so index 2 appears as "Camera 3".
  EXPECT_EQ(run.out, R"([[0, ")" + zorvela::capture_devices::stable_device_id("Linux", "Camera 1", 0, std::nullopt) +
                         R"(", "Camera 1", "RIG"], [2, ")" +
                         zorvela::capture_devices::stable_device_id("Linux", "Camera 3", 0, std::nullopt) +
                         R"(", "Camera 3", "RIG"]])"
                         "\n");
}
