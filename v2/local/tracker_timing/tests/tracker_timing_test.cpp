/*
 * Drives the timing profiler with a clock that moves only when a test moves it, so expected
 * durations are known in advance and no test sleeps. Tests feed stage times and frames into a
 * profiler, then compare its summary, tagged line, file or raw counters with worked values. A
 * frame's start must be read before the clock advances, because the profiler takes the end from
 * the clock when the frame is finished. The last test hands the same raw times to a Python script
 * and expects identical text from both sides.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "base/json.h"
#include "testing/support.h"
#include "tracker_timing/tracker_timing.h"

namespace tt = zorvela::tracker_timing;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

// A hand-driven clock, in seconds.
struct FakeClock {
  double now = 1000.0;
  tt::TrackerTimingProfiler::Clock fn() {
    // The function holds a pointer to this object, not a copy of the time, so a later change to
    // now is seen at the profiler's next read. The FakeClock must therefore stay in place and
    // outlive each profiler built from it.
    return [this] { return now; };
  }
};

// Closes one frame of the given length.
void frame(tt::TrackerTimingProfiler& p, FakeClock& clock, double ms) {
  // The start is saved before the clock moves. With now at 1000.0 and ms at 25.0, the clock goes
  // to 1000.025 and the frame closes as 25 ms, up to floating-point error.
  const double start = clock.now;
  clock.now += ms / 1000.0;
  p.finish_frame(start);
}

}  // namespace

TEST(TrackerTiming, Percentiles) {
  struct Case {
    std::vector<double> values;
    double p50, p95;
  };
  // The expected values interpolate linearly at rank (n - 1) * q of the sorted values. For four
  // values and q = 0.95 the rank is 2.85, so 30 * 0.15 + 40 * 0.85 = 38.5. For {5, 1, 3} the rank
  // is 1.9, giving 3 * 0.1 + 5 * 0.9 = 4.8. The second row shows that input order does not matter,
  // and the last that an empty list gives 0.0.
  for (const auto& c : std::vector<Case>{{{10, 20, 30, 40}, 25.0, 38.5},
                                         {{40, 10, 30, 20}, 25.0, 38.5},
                                         {{5, 1, 3}, 3.0, 4.8},
                                         {{10}, 10.0, 10.0},
                                         {{}, 0.0, 0.0}}) {
    EXPECT_DOUBLE_EQ(tt::TrackerTimingProfiler::_percentile(c.values, 0.5), c.p50);
    EXPECT_DOUBLE_EQ(tt::TrackerTimingProfiler::_percentile(c.values, 0.95), c.p95);
    FakeClock clock;
    tt::TrackerTimingProfiler p(150, clock.fn());
    for (double ms : c.values) frame(p, clock, ms);
    auto s = p.summary();
    // Exact equality works here although the frame lengths come from subtracting clock readings:
    // the summary rounds to three decimals, which removes the tiny differences.
    EXPECT_EQ(s["frame_ms_p50"].get<double>(), c.p50);
    EXPECT_EQ(s["frame_ms_p95"].get<double>(), c.p95);
  }
  // The examples agree with NumPy's linear percentile too.
  EXPECT_EQ(zt::python_print("__import__('numpy').percentile([10, 20, 30, 40], [50, 95]).tolist()"), "[25.0, 38.5]");
  EXPECT_EQ(zt::python_print("[round(v, 3) for v in __import__('numpy').percentile([5, 1, 3], [50, 95]).tolist()]"),
            "[3.0, 4.8]");
}

TEST(TrackerTiming, SummaryBeforeAnyFrame) {
  FakeClock clock;
  tt::TrackerTimingProfiler p(150, clock.fn());
  // A stage is recorded but no frame is closed, so the per-frame mean has to divide by at least 1:
  // 12.5 ms / 1 = 12.5. The frame figures stay 0.0, and the 2.0 elapsed seconds come purely from
  // moving the clock.
  p.add("video_decode", 0.0125);
  clock.now += 2.0;
  EXPECT_EQ(tt::tagged_line(p.summary()),
            "[TRACKER PERF] {\"schema\":\"zorvela-tracker-timing-v1\",\"frames\":0,\"elapsed_seconds\":2.0,"
            "\"effective_fps\":0.0,\"frame_ms_mean\":0.0,\"frame_ms_p50\":0.0,\"frame_ms_p95\":0.0,"
            "\"unattributed_ms_mean\":0.0,\"stage_ms_mean\":{\"video_decode\":12.5},"
            "\"stage_call_ms_mean\":{\"video_decode\":12.5},\"stage_calls\":{\"video_decode\":1}}");
  // The clock does not move between construction and summary. Elapsed time has a tiny floor, so
  // the frame rate never divides by zero, and that floor disappears in rounding.
  tt::TrackerTimingProfiler at_once(150, clock.fn());
  EXPECT_EQ(at_once.summary()["elapsed_seconds"].get<double>(), 0.0);  // 1e-09 s rounds to 0.0
}

TEST(TrackerTiming, ReportPeriod) {
  struct Case {
    std::int64_t period;
    std::int64_t effective;
    std::vector<std::int64_t> reporting;  // frames 1..300 that return a summary
  };
  // Periods of 0 and -5 are raised to 1, which makes every frame report. Their expected lists stay
  // empty because the check below compares just the count of 300 for them.
  for (const auto& c :
       std::vector<Case>{{150, 150, {150, 300}}, {0, 1, {}}, {-5, 1, {}}, {100, 100, {100, 200, 300}}}) {
    FakeClock clock;
    tt::TrackerTimingProfiler p(c.period, clock.fn());
    EXPECT_EQ(p.report_every_frames(), c.effective);
    std::vector<std::int64_t> got;
    for (int i = 1; i <= 300; ++i) {
      // Passing the current time as the start closes a frame of zero length; only the number of
      // frames matters here. The result is empty except on a reporting frame.
      auto s = p.finish_frame(clock.now);
      if (s) {
        EXPECT_EQ((*s)["frames"].get<std::int64_t>(), i);
        got.push_back(i);
      }
    }
    if (c.effective == 1) EXPECT_EQ(got.size(), 300u);
    else EXPECT_EQ(got, c.reporting);
    // Reporting does not clear the stored frame times: all 300 remain, so a later summary still
    // covers the whole run.
    EXPECT_EQ(p.frame_ms().size(), 300u);
  }
}

TEST(TrackerTiming, StageAccounting) {
  const double inf = std::numeric_limits<double>::infinity();
  FakeClock clock;
  tt::TrackerTimingProfiler p(150, clock.fn());
  for (int i = 0; i < 4; ++i) {
    p.add("video_decode", 0.005);
    frame(p, clock, 25.0);
  }
  auto s = p.summary();
  EXPECT_EQ(s["frame_ms_mean"].get<double>(), 25.0);
  EXPECT_EQ(s["stage_ms_mean"]["video_decode"].get<double>(), 5.0);
  EXPECT_EQ(s["stage_call_ms_mean"]["video_decode"].get<double>(), 5.0);
  EXPECT_EQ(s["stage_calls"]["video_decode"].get<std::int64_t>(), 4);
  // Four frames of 25 ms make 100 ms, and four stage entries of 5 ms make 20 ms. The remaining 80
  // ms spread over four frames leave 20 ms each.
  EXPECT_EQ(s["unattributed_ms_mean"].get<double>(), 20.0);

  struct Case {
    const char* name;
    double seconds;
    std::int64_t calls;
    double total_ms;
    std::int64_t count;
  };
  // Negative, NaN and minus-infinite times count as 0.0 ms but still count their call. Call counts
  // below zero become 0 while the time is kept. The seconds are the total for all the calls, so
  // 0.003 with 3 calls adds 3.0 ms, not 9.0.
  for (const auto& c : std::vector<Case>{{"negative time", -0.5, 1, 0.0, 1},
                                         {"NaN time", std::nan(""), 1, 0.0, 1},
                                         {"-inf time", -inf, 1, 0.0, 1},
                                         {"no calls", 0.002, 0, 2.0, 0},
                                         {"negative calls", 0.002, -3, 2.0, 0},
                                         {"three calls", 0.003, 3, 3.0, 3}}) {
    tt::TrackerTimingProfiler q(150, clock.fn());
    q.add("stage", c.seconds, c.calls);
    EXPECT_EQ(q.stage_ms().at("stage"), c.total_ms) << c.name;
    EXPECT_EQ(q.stage_calls().at("stage"), c.count) << c.name;
    auto qs = q.summary();
    // A per-call mean exists only where there is a call to divide by. The stage still appears in
    // stage_calls, with a count of 0, so its recorded time can be explained.
    EXPECT_EQ(qs["stage_call_ms_mean"].contains("stage"), c.count > 0) << c.name;
    EXPECT_TRUE(qs["stage_calls"].contains("stage")) << c.name;
  }

  // Stages listed by name, whatever order they came in; more stage time than frame time leaves nothing unattributed.
  tt::TrackerTimingProfiler order(150, clock.fn());
  for (const char* stage : {"track_record", "detect_region", "video_decode", "Zeta", "\xc3\xa9tape"})
    order.add(stage, 1.0);
  frame(order, clock, 10.0);
  auto os = order.summary();
  std::vector<std::string> names;
  for (auto it = os["stage_calls"].begin(); it != os["stage_calls"].end(); ++it) names.push_back(it.key());
  // The order is by bytes, not by language: capital Z sorts before the lower-case letters, and the
  // first UTF-8 byte of the accented name, 0xC3, sorts after all of ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "detect_region", "track_record", "video_decode", "\xc3\xa9tape"}));
  EXPECT_EQ(os["unattributed_ms_mean"].get<double>(), 0.0);

  // A frame whose start lies after its end counts as 0.0 ms.
  tt::TrackerTimingProfiler late(150, clock.fn());
  // The difference would be -5000 ms. The frame is still recorded, so it counts towards the number
  // of frames.
  late.finish_frame(clock.now + 5.0);
  EXPECT_EQ(late.frame_ms(), std::vector<double>{0.0});
}

TEST(TrackerTiming, DetectorProfile) {
  FakeClock clock;
  tt::TrackerTimingProfiler p(150, clock.fn());
  // Values here are already milliseconds, so the text "12.5" becomes 12.5 ms and one call, without
  // the factor of 1000 that add applies. The null, the word and the list are skipped without an
  // error, and the two plain counts make no stage either.
  p.add_detector_profile(json::loads(
      R"({"detector_inference_ms": "12.5", "detector_decode_ms": null, "detector_views": 2,
          "fishness_verifier_ms": "fast", "detector_batches": 1, "detector_prepare_ms": [1]})"));
  // A profile that is not an object, whether null or an array, adds nothing and does not throw.
  p.add_detector_profile(nullptr);
  p.add_detector_profile(json::loads("[1, 2]"));
  EXPECT_EQ(p.stage_ms(), (std::map<std::string, double, std::less<>>{{"detector_inference_ms", 12.5}}));
  EXPECT_EQ(p.stage_calls(), (std::map<std::string, std::int64_t, std::less<>>{{"detector_inference_ms", 1}}));
}

TEST(TrackerTiming, LineAndFile) {
  FakeClock clock;
  tt::TrackerTimingProfiler p(150, clock.fn());
  p.add("\xc3\xa9tape \xf0\x9f\x90\x9f", 0.001);  // "étape 🐟"
  // Positive infinity is kept, unlike minus infinity, and has to survive as the word Infinity,
  // which Python's json module reads although standard JSON has no such value.
  p.add("overflow", std::numeric_limits<double>::infinity());
  frame(p, clock, 4.0);

  std::ostringstream out;
  auto payload = p.emit(out);
  const std::string line = out.str();
  EXPECT_EQ(line.substr(0, 15), "[TRACKER PERF] ");
  EXPECT_EQ(line.back(), '\n');
  // The line is pure ASCII: the accented letter becomes one escape and the fish, which lies beyond
  // U+FFFF, becomes a surrogate pair. The file written below keeps both as raw UTF-8.
  EXPECT_NE(line.find("\"\\u00e9tape \\ud83d\\udc1f\":1.0"), std::string::npos) << line;
  EXPECT_NE(line.find("\"overflow\":Infinity"), std::string::npos) << line;
  // The tag takes 15 characters and the newline one more, hence the 16 subtracted from the length
  // to leave the JSON alone.
  EXPECT_EQ(line.substr(15, line.size() - 16), json::dumps(payload, json::compact(true)));

  zt::TempDir dir;
  // Neither folder exists yet, so the write has to create both.
  const auto target = dir / "job" / "nested" / "performance.json";
  auto written = p.write(target.string());
  // The clock has not moved since emit, so even the elapsed time is equal.
  EXPECT_EQ(written, payload);
  const std::string text = zt::read_text(target);
  EXPECT_NE(text.find("\"\xc3\xa9tape \xf0\x9f\x90\x9f\": 1.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"overflow\": Infinity"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_FALSE(std::filesystem::exists(dir / "job" / "nested" / "performance.json.tmp"));

  // A second write replaces the file whole.
  for (int i = 0; i < 20; ++i) p.add(std::string("stage_") + std::to_string(i), 0.001);
  // The twenty extra stages make this file longer than the one that follows. If the next write did
  // not replace the whole file, leftover text would break the parse.
  p.write(target.string());
  tt::TrackerTimingProfiler small(150, clock.fn());
  small.write(target.string());
  EXPECT_EQ(json::loads(zt::read_text(target)), small.summary());

  // The rename replaces a link at the destination; the file it pointed to stays as it was.
  zt::write_text(dir / "elsewhere.json", "kept");
  const auto linked = dir / "job" / "linked.json";
  std::filesystem::create_symlink(dir / "elsewhere.json", linked);
  small.write(linked.string());
  EXPECT_FALSE(std::filesystem::is_symlink(linked));
  EXPECT_EQ(json::loads(zt::read_text(linked)), small.summary());
  EXPECT_EQ(zt::read_text(dir / "elsewhere.json"), "kept");

  // The temporary is performance.json.tmp: when that name is taken by a folder the write
  // fails and the file keeps its content.
  std::filesystem::create_directories(dir / "job" / "nested" / "performance.json.tmp" / "x");
  // The folder standing in for the temporary has a child, so it can neither be opened as a file
  // nor be replaced as an empty folder.
  const std::string before = zt::read_text(target);
  EXPECT_THROW(p.write(target.string()), std::runtime_error);
  EXPECT_EQ(zt::read_text(target), before);
  // A name without a suffix gets ".tmp" too.
  std::filesystem::create_directories(dir / "plain.tmp" / "x");
  EXPECT_THROW(p.write((dir / "plain").string()), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "plain"));
}

// Means, rounding, percentiles and the JSON text against the same summary built by the interpreter.
TEST(TrackerTiming, SummaryMatchesPython) {
  FakeClock clock;
  clock.now = 12345.678901;
  tt::TrackerTimingProfiler p(150, clock.fn());
  // Taken before the clock first moves, so it equals the time at which the profiler was built; the
  // reference needs it for the elapsed seconds.
  const double started = clock.now;
  json::Value starts = json::Value::array(), ends = json::Value::array(), stages = json::Value::array();
  const char* names[] = {"video_decode", "detect_region", "pose_classifier", "overlay_render"};
  for (int i = 0; i < 37; ++i) {
    const double start = clock.now;
    for (int k = 0; k < 4; ++k) {
      // Skips one or two of the four stages in each frame, so call counts differ from the frame
      // count: over 37 frames they are 24, 25, 25 and 24. That keeps per-call and per-frame means
      // apart.
      if ((i + k) % 3 == 0) continue;
      const double seconds = 0.0001 * ((i * 37 + k * 11) % 97) + 0.0000123 * k;
      p.add(names[k], seconds);
      // Kept in the order of the add calls, so the reference sums the floating-point values in the
      // same sequence.
      stages.push_back(json::Value::array({names[k], seconds}));
    }
    clock.now += 0.001 * ((i * 53) % 41) + 0.0004567 * (i % 5) + 0.0123;
    p.finish_frame(start);
    starts.push_back(start);
    ends.push_back(clock.now);
  }
  // Elapsed time runs to the moment of the summary, not to the end of the last frame, and this gap
  // would expose a mix-up of the two.
  clock.now += 0.25;
  const std::string ours = tt::tagged_line(p.summary());
  const std::string reference = R"PY(
import json, sys
import numpy as np
started, now, starts, ends, stages = json.loads(sys.argv[1])
frame_ms = [max(0.0, (e - s) * 1000.0) for s, e in zip(starts, ends)]
stage_ms, calls = {}, {}
for name, seconds in stages:
    stage_ms[name] = stage_ms.get(name, 0.0) + max(0.0, seconds * 1000.0)
    calls[name] = calls.get(name, 0) + 1
def pct(values, q):
    o = sorted(values); n = len(o); pos = (n - 1) * q; lo = int(pos); hi = min(n - 1, lo + 1); f = pos - lo
    return o[lo] * (1.0 - f) + o[hi] * f
for q in (0.5, 0.95):
    assert round(pct(frame_ms, q), 3) == round(float(np.percentile(frame_ms, q * 100)), 3)
elapsed = max(now - started, 1e-09)
frames = len(frame_ms)
names = sorted(stage_ms)
payload = {
    "schema": "zorvela-tracker-timing-v1", "frames": frames, "elapsed_seconds": round(elapsed, 3),
    "effective_fps": round(frames / elapsed, 3), "frame_ms_mean": round(sum(frame_ms) / frames, 3),
    "frame_ms_p50": round(pct(frame_ms, 0.5), 3), "frame_ms_p95": round(pct(frame_ms, 0.95), 3),
    "unattributed_ms_mean": round(max(0.0, sum(frame_ms) - sum(stage_ms[k] for k in names)) / max(1, frames), 3),
    "stage_ms_mean": {k: round(stage_ms[k] / max(1, frames), 3) for k in names},
    "stage_call_ms_mean": {k: round(stage_ms[k] / calls[k], 3) for k in names if calls[k] > 0},
    "stage_calls": {k: calls[k] for k in names},
}
sys.stdout.write("[TRACKER PERF] " + json.dumps(payload, separators=(",", ":")))
)PY";
  auto r = zt::run_python(reference, {json::dumps(json::Value::array({started, clock.now, starts, ends, stages}))});
  // Stops at a failed script and shows its error output, which includes the check against NumPy,
  // instead of going on to a meaningless text comparison.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ours, r.out);
}
