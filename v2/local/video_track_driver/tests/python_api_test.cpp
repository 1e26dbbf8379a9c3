// The module's operations as Python code calls them, with their keyword arguments.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

TEST(PythonApi, OperationsAndKeywords) {
  auto r = zorvela::testing::run_python(R"(
import json, os, tempfile
import video_track_driver as d
m = d.TrackingProgressMeter(started_at=0.0, window_seconds="7")
print(m.window_seconds)
m.observe(10, 100, now=2.0)
m.set_source_fps(source_fps=25)
print(json.dumps(m.observe(frame_count=30, total_frames=100, now=4.0)["realtime_factor"]))
print(json.dumps(d.tracking_progress_payload(frame_count=1, total_frames=3)))
print(d.parse_last_number(text="1,5"), d.parse_last_number("none"))
print(d.external_compatibility_execution_authorized(task_data={"external_compatibility_execution_authorized": " yes "}))
p = os.path.join(tempfile.mkdtemp(), "status.json")
d.write_status(status_file=p, data={"status": "running", "track_published": False}, merge=True)
print(json.load(open(p))["status"], d.tracker_published_track(status_file=p))
v2, fish = d.resolve_tracker_runtime_layout()
print(fish.name, (v2 / "local").is_dir())
print(d.utc_now_iso().endswith("+00:00"), bool(d.__version__))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "7.0\n0.4\n{\"frames\": 1, \"total_frames\": 3, \"progress_percent\": 33.3}\n5.0 None\nTrue\n"
            "running False\nfish True\nTrue True\n");
}

}  // namespace
