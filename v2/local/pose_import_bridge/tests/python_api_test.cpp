// The pose import operations and the shared bridge helpers as Python code calls them.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

TEST(PoseImportPython, OperationsThroughTheInterpreter) {
  zorvela::testing::TempDir dir;
  auto r = zorvela::testing::run_python(R"(
import json, pathlib, sys
import pose_import_bridge as p, freeswim_bridge as fb
d = pathlib.Path(sys.argv[1])
print(sorted(p.SUPPORTED_POSE_IMPORT_TOOLS), p.FRAME_COLUMN_CANDIDATES[3])
print(p.get_selected_pose_import_tool(task_data={"tracking_backend_id": " sleap "}))
(d / "v").mkdir()
(d / "v" / "fish1.mp4").write_text("")
(d / "v" / "fish1.csv").write_text("frame,node,x,y\n0,nose,1,2\n")
found = p._resolve_import_path(video_path=d / "v" / "fish1.mp4", tool_id="apt", settings=None)
frames, meta = p._parse_long_format_csv(path=found)
print(found.name, frames[0]["frame_num"], meta["import_format"])
print(p._split_wide_header(header="Nose.X"), p._coerce_frame_number(value="3", fallback_index=0))
try:
    p._coerce_frame_number(value="nan", fallback_index=0)
except ValueError:
    print("nan refused")
fb.write_status(status_file=d / "s.json", data={"status": "running", "v": float("nan")}, merge=True)
print(json.load(open(d / "s.json"))["v"])
print(fb._serialize_legacy_track_rows(rows=[{"num": 1, "t": (1, "a")}, {"x": None}]))
print(p._classify_sleap_dim(token="n_instances"), p._parse_sleap_analysis_hdf(path=d / "v" / "fish1.csv"),
      p._rank_point_name(name="Spine3"), p._pick_tail_label(point_names=["tail", "spine90"]))
print(fb._find_tool_settings(task_data={"external_tool_config_json": '{"toolSettings": [{"toolId": "dlc"}]}'}, tool_id="dlc"))
)", {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "['anipose', 'apt', 'dannce', 'deeplabcut', 'sleap', 'zebrazoom'] index\n"
            "sleap\n"
            "fish1.csv 1 long_format_csv\n"
            "('nose', 'x') 3\n"
            "nan refused\n"
            "None\n"
            "\"{'num': 1, 't': '[1, \\'a\\']'}\", \"{'x': nan}\"\n"
            "track None (23, 'spine3') tail\n"
            "{'toolId': 'dlc'}\n");
}

}  // namespace
