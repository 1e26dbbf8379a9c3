#include <gtest/gtest.h>

#include "frame_source/cameras.h"
#include "testing/support.h"

namespace fsrc = zorvela::frame_source;
using zorvela::testing::TempDir;

TEST(FrameSourceCameras, NodesInIndexOrderAndOnlyThoseThatOpen) {
  TempDir dev;
  for (const char* name : {"video10", "video2", "video0", "videox", "video", "vbi0", "video-1"})
    zorvela::testing::write_text(dev.path() / name, "");
  EXPECT_EQ(fsrc::video_node_indices(dev.path()), (std::vector<int>{0, 2, 10}));
  // Plain files are no capture devices.
  EXPECT_TRUE(fsrc::list_cameras(dev.path(), dev.path()).empty());
  EXPECT_TRUE(fsrc::video_node_indices(dev.path() / "missing").empty());
}

// The desktop's discovery line, run from the runtime root as the desktop runs it.
TEST(FrameSourceCameras, ImportedFromTheRuntimeRootAsLocalMain) {
  const auto root = std::filesystem::path(zorvela::testing::runtime_local_dir()).parent_path();
  auto run = zorvela::testing::run_python(
      "import json; from local.main import list_cameras; print(json.dumps(list_cameras()))", {}, {}, root.string());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  if (fsrc::video_node_indices("/dev").empty()) EXPECT_EQ(run.out, "[]\n");
  else EXPECT_EQ(run.out.front(), '[');
}
