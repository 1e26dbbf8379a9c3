// The profiler through the real interpreter, fed the way the two-sided tracker feeds it.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support.h"

namespace zt = zorvela::testing;

// Runs 300 frames with a period of 150, so finish_frame returns a summary at frames 150 and 300,
// and the script emits a line for each. The detector profile adds 1.5 ms per frame under one
// stage, giving 300 calls and a mean of 1.5. Its view count and its None value leave no stage
// behind.
TEST(TrackerTimingBinding, ThreeHundredFrameRun) {
  zt::TempDir dir;
  // The target lies in a "job" directory that does not exist yet, so write has to create it. The
  // script also checks that the file matches the returned dict byte for byte and that no temporary
  // sibling remains.
  auto r = zt::run_python(R"PY(
import json, os, sys, time
import tracker_timing as t
destination = sys.argv[1]
p = t.TrackerTimingProfiler(report_every_frames=150)
assert p.schema == t.TrackerTimingProfiler.schema == "zorvela-tracker-timing-v1"
summaries = []
for i in range(300):
    began = time.perf_counter()
    for stage in ("video_decode", "frame_preprocess", "detect_region", "track_record"):
        s0 = time.perf_counter()
        sum(range(50))
        p.add(stage, time.perf_counter() - s0)
    p.add_detector_profile({"detector_inference_ms": 1.5, "detector_views": 2, "detector_decode_ms": None})
    summary = p.finish_frame(began)
    if summary is not None:
        summaries.append(p.emit())
final = p.write(destination)
assert [s["frames"] for s in summaries] == [150, 300]
assert list(final) == ["schema", "frames", "elapsed_seconds", "effective_fps", "frame_ms_mean", "frame_ms_p50",
                       "frame_ms_p95", "unattributed_ms_mean", "stage_ms_mean", "stage_call_ms_mean", "stage_calls"]
assert final["stage_calls"]["detector_inference_ms"] == 300 and final["stage_ms_mean"]["detector_inference_ms"] == 1.5
# Frame starts read with time.perf_counter share the profiler's clock.
assert all(0.0 < ms < 60000.0 for ms in p.frame_ms), p.frame_ms[:5]
with open(destination, encoding="utf-8") as f:
    text = f.read()
assert text == json.dumps(final, indent=2, ensure_ascii=False), text
assert not os.path.exists(destination + ".tmp")
sys.stderr.write("done\n")
)PY",
                          {(dir / "job" / "performance.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The word is written after the last assertion, so it shows that the script reached its end. It
  // goes to standard error because standard output is reserved for the timing lines counted below.
  EXPECT_EQ(r.err, "done\n");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Takes only text that ends in a line break, so an unfinished last line would be missing from
  // the count.
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(r.out.substr(start, nl - start));
  // Only the two emit calls print; summary, finish_frame and write add nothing to standard output.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The payload has no spaces after its colons and commas because the line is compact JSON.
  for (const auto& line : lines)
    EXPECT_EQ(line.rfind("[TRACKER PERF] {\"schema\":\"zorvela-tracker-timing-v1\",", 0), 0u);
  // The trailing comma ends the number, so 1500 would not match.
  EXPECT_NE(lines[0].find("\"frames\":150,"), std::string::npos);
  EXPECT_NE(lines[1].find("\"frames\":300,"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "job" / "performance.json"));
}

TEST(TrackerTimingBinding, ConversionsAndErrors) {
  zt::TempDir dir;
  // Arguments follow Python's float() and int(): "0.002" seconds become 2.0 ms, "3" calls become
  // 3, and text that is no number raises. A detector profile is more lenient, as values that do
  // not convert are skipped, but a key that is not text raises AttributeError. With a period of 2
  // the single finish_frame returns None, and its start of -inf is stored as an infinite time. The
  // last case needs a directory where a plain file named "blocked" already stands, which must
  // surface as OSError.
  auto r = zt::run_python(R"PY(
import pathlib, sys
import tracker_timing as t
p = t.TrackerTimingProfiler(report_every_frames="2")
assert p.report_every_frames == 2 and t.TrackerTimingProfiler(report_every_frames=2.9).report_every_frames == 2
assert t.TrackerTimingProfiler(report_every_frames=-5).report_every_frames == 1
for bad, kind in [("x", ValueError), (None, TypeError), ("2.5", ValueError)]:
    try:
        t.TrackerTimingProfiler(report_every_frames=bad)
    except kind:
        pass
    else:
        raise AssertionError(bad)
p.add("a", "0.002", calls="3")
p.add_milliseconds("b", 4, calls=0)
assert p.stage_ms == {"a": 2.0, "b": 4.0} and p.stage_calls == {"a": 3, "b": 0}
for call in (lambda: p.add("a", "soon"), lambda: p.add("a", None), lambda: p.add("a", 1, calls="many")):
    try:
        call()
    except (TypeError, ValueError):
        pass
    else:
        raise AssertionError("conversion")
p.add_detector_profile(None)
p.add_detector_profile([("x_ms", 1)])
p.add_detector_profile({"x_ms": "12.5", "y_ms": object(), "z_ms": "fast", "views": 2})
assert p.stage_ms["x_ms"] == 12.5 and "y_ms" not in p.stage_ms and "z_ms" not in p.stage_ms
try:
    p.add_detector_profile({3: 1.0})
except AttributeError:
    pass
else:
    raise AssertionError("key of another kind")
assert t.TrackerTimingProfiler._percentile([10, 20, 30, 40], 0.95) == 38.5
assert t.TrackerTimingProfiler._percentile([], 0.5) == 0.0
assert p.finish_frame(frame_started_at=float("-inf")) is None and p.frame_ms == [float("inf")]
summary = p.summary()
assert summary["frames"] == 1 and p.summary()["schema"] == "zorvela-tracker-timing-v1"
destination = pathlib.Path(sys.argv[1]) / "deeper" / "performance.json"
assert p.write(destination)["frames"] == 1 and destination.exists()
(destination.parent / "blocked").write_text("x")
try:
    p.write(destination.parent / "blocked" / "performance.json")
except OSError:
    pass
else:
    raise AssertionError("write into a file")
print("ok")
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Printed last, so it shows that no assertion stopped the script early.
  EXPECT_EQ(r.out, "ok\n");
}

// The six fields are the profiler's own: the same objects on every read,
// changed in place or replaced, and the next summary is built from them.
TEST(TrackerTimingBinding, FieldsAreThePlainState) {
  // The 4 ms added and the 6 ms put in by hand make 10 ms over two frames and two calls, so both
  // stage means are 5.0. Frames of 10 and 30 ms average 20.0 and leave (40 - 10) / 2 = 15.0
  // unattributed. With the period changed to 4, frame 3 returns None and frame 4 reports.
  // Replacing stage_ms by an empty dict leaves video_decode counted without a time, so summary
  // raises KeyError with that name.
  auto r = zt::run_python(R"PY(
import time
import tracker_timing as t
p = t.TrackerTimingProfiler(report_every_frames=2)
assert p.stage_ms is p.stage_ms and p.stage_calls is p.stage_calls and p.frame_ms is p.frame_ms
assert type(p.stage_ms) is dict and type(p.frame_ms) is list and type(p.frames) is int
assert type(p.started_at) is float and p.started_at <= time.perf_counter()
p.add("video_decode", 0.004)
p.stage_ms["video_decode"] += 6.0
p.stage_calls["video_decode"] += 1
p.frame_ms.extend([10.0, 30.0])
p.frames = 2
s = p.summary()
assert s["frames"] == 2 and s["frame_ms_mean"] == 20.0, s
assert s["stage_ms_mean"] == {"video_decode": 5.0} and s["stage_call_ms_mean"] == {"video_decode": 5.0}, s
assert s["unattributed_ms_mean"] == 15.0, s
# A period set after construction decides the next report.
p.report_every_frames = 4
assert p.finish_frame(time.perf_counter()) is None and p.frames == 3 and len(p.frame_ms) == 3
assert p.finish_frame(time.perf_counter())["frames"] == 4
p.started_at = time.perf_counter() - 2.0
assert p.summary()["elapsed_seconds"] >= 2.0
p.stage_ms = {}
try:
    p.summary()
except KeyError as e:
    assert e.args == ("video_decode",), e.args
else:
    raise AssertionError("a stage counted without its time")
print("ok")
)PY");
  // The script's error output is attached, so a failed assertion inside Python can be read from
  // the test log.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}
