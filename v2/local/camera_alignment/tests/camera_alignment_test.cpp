/*
 * Exercises the camera alignment library from the bottom up: region of interest to pixels, lag
 * between two series, lag to milliseconds, luminance sampling, the whole estimate on a take, and
 * finally the module's command line. The helpers write small MJPG clips with a known flash
 * position and wrap them in take JSON, so the expected offset follows from frame numbers. One
 * flash two frames later at 30 frames per second must give -66.667 ms wherever it is measured.
 * Expected failures are compared as Python-style "Kind: text" strings, which makes the wording of
 * the errors part of what is tested. The lag test and the command line test also start a Python
 * interpreter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "camera_alignment/camera_alignment.h"
#include "common/py_error.h"
#include "testing/support.h"

namespace ca = zorvela::camera_alignment;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;

namespace {

// The parameters are JSON values rather than doubles so that a test can pass text such as "12.5"
// or "ten" as well as numbers. The figures are percentages of the frame: x = 10 on a 640 wide
// picture is pixel 64.
json::Value roi(json::Value x, json::Value y, json::Value w, json::Value h) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// "Kind: text" of what fn throws.
template <class Fn>
std::string failure(Fn&& fn) {
  // When fn throws nothing the result is an empty string, so comparing it with an expected message
  // fails as well. Something thrown that does not derive from std::exception passes through to the
  // test framework.
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

// An MJPG clip of flat grey frames, frame i at level levels[i].
void write_levels(const stdfs::path& path, const std::vector<int>& levels, double fps = 30.0) {
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, {64, 48});
  // A fatal assertion in a helper leaves just the helper; the calling test goes on and would then
  // fail on the absent clip.
  ASSERT_TRUE(w.isOpened());
  // cv::Mat takes rows before columns, hence 48, 64 here against the writer's width-first {64,
  // 48}. A frame of another size than the writer's would not end up in the clip.
  for (int level : levels) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(level)));
}

// A dark clip with a bright top-left corner (the flash ROI 0..10 %) in frames flash..flash+len-1.
void write_flash(const stdfs::path& path, int frames, int flash, int len, double fps = 30.0) {
  std::vector<int> levels(static_cast<std::size_t>(frames), 20);
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, {64, 48});
  ASSERT_TRUE(w.isOpened());
  for (int f = 0; f < frames; ++f) {
    cv::Mat m(48, 64, CV_8UC3, cv::Scalar::all(20));
    // The lit patch is 16 by 12 pixels, while the 10 % region covers about 6 by 4. The margin
    // keeps the patch's edge, which MJPG smears, out of the measured mean. The range is half open:
    // flash 10 with len 3 lights frames 10, 11 and 12.
    if (f >= flash && f < flash + len) m(cv::Rect(0, 0, 16, 12)).setTo(cv::Scalar::all(240));
    w.write(m);
  }
}

const json::Value kRoi = roi(0, 0, 10, 10);

json::Value take(const std::string& master, std::vector<std::pair<std::string, std::string>> streams) {
  json::Value t = {{"masterCameraId", master}};
  // Both containers get their kind up front, so a take without streams would still hold an empty
  // object and an empty array instead of null.
  json::Value rois = json::Value::object(), list = json::Value::array();
  for (const auto& [id, path] : streams) {
    // Regions are keyed by camera while the streams are a list. A camera named twice therefore has
    // one region but two stream entries, which the repeated-camera check further down depends on.
    rois[id] = kRoi;
    list.push_back({{"cameraId", id}, {"path", path}});
  }
  t["sync"] = {{"flashRoiByCameraId", rois}};
  t["streams"] = list;
  return t;
}

}  // namespace

TEST(RoiToPixels, TruncatesAfterTheDivisionAndClamps) {
  // The third row catches a change in the order of arithmetic: 29 / 100 * 100 is
  // 28.999999999999996 in doubles and truncates to 28, whereas multiplying first would give 29. A
  // zero-sized region still gets one pixel (320 to 321), and one wholly left of or above the frame
  // becomes the first pixel. One starting at 100 % stays empty (640 to 640), because the right
  // edge may not pass the frame. Text is read like Python's float(), surrounding spaces included.
  struct Case {
    std::int64_t w, h;
    json::Value roi;
    ca::PixelBounds want;
  } cases[] = {
      {640, 480, roi(10, 20, 5, 10), {64, 96, 96, 144}},
      {640, 480, roi(90, 90, 20, 20), {576, 432, 640, 480}},
      {100, 100, roi(29, 57, 1, 1), {28, 56, 30, 57}},
      {640, 480, roi(50, 50, 0, 0), {320, 240, 321, 241}},
      {640, 480, roi(-10, -50, 5, 20), {0, 0, 1, 1}},
      {640, 480, roi(100, 0, 10, 10), {640, 0, 640, 48}},
      {640, 480, roi("12.5", " 10 ", "5", 10), {80, 48, 112, 96}},
  };
  for (const auto& c : cases) EXPECT_EQ(ca::roi_to_pixels(c.w, c.h, c.roi), c.want) << json::dumps(c.roi);
  json::Value no_height = roi(1, 1, 1, 1);
  no_height.erase("height");
  EXPECT_EQ(failure([&] { ca::roi_to_pixels(10, 10, no_height); }), "KeyError: 'height'");
  EXPECT_EQ(failure([&] { ca::roi_to_pixels(10, 10, roi("ten", 1, 1, 1)); }),
            "ValueError: could not convert string to float: 'ten'");
}

// The lag equals the first-argmax rule on numpy.correlate(ref, sig, "full"), NaN winning.
TEST(LagFrames, MatchesNumpyFullCorrelation) {
  // The fixed seed gives the same noise on each run of a build, so a failing case can be repeated.
  std::mt19937 gen(7);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::pair<std::vector<double>, std::vector<double>>> cases;
  for (int n : {4, 9, 40, 130}) {
    // The second series is three values longer, which makes the cut to the common length part of
    // the comparison. Length 4 is the shortest that is correlated at all; below it the lag is 0.
    std::vector<double> a(static_cast<std::size_t>(n)), b(static_cast<std::size_t>(n + 3));
    for (auto& v : a) v = noise(gen);
    for (auto& v : b) v = noise(gen);
    cases.emplace_back(a, b);
  }
  std::vector<double> spike_a(60, 0.0), spike_b(60, 0.0);
  // The spike sits at 20 in one series and 23 in the other, so the lag is 3 one way round and -3
  // the other.
  spike_a[20] = 10, spike_b[23] = 10;
  cases.emplace_back(spike_a, spike_b);
  cases.emplace_back(spike_b, spike_a);
  // A constant series is all zeros once its mean is removed, so each correlation value ties and
  // the first index wins. With six values that is lag 5, the far end of the range rather than 0.
  std::vector<double> flat_a(6, 7.0), noisy(6);
  for (auto& v : noisy) v = noise(gen);
  cases.emplace_back(flat_a, noisy);
  cases.emplace_back(noisy, flat_a);
  std::vector<double> with_nan = noisy;
  // One NaN spreads through the mean to the whole series. numpy's argmax returns the first NaN,
  // index 0, which again means lag n - 1.
  with_nan[2] = std::nan("");
  cases.emplace_back(with_nan, noisy);
  cases.emplace_back(std::vector<double>{1, 2, 3}, noisy);
  cases.emplace_back(std::vector<double>(10, 0.0), std::vector<double>(5, 0.0));

  json::Value doc = json::Value::array();
  for (const auto& [a, b] : cases) doc.push_back({a, b});
  zt::TempDir dir;
  zt::write_text(dir / "series.json", json::dumps(doc));
  // The reference answer. In numpy's full correlation of two n-long series index n - 1 is zero
  // shift, and the minus sign makes the lag positive when the second series is late. The 1e-12
  // keeps the division finite for a flat series.
  const char* code = R"(import json, sys
import numpy as np
out = []
for a, b in json.load(open(sys.argv[1])):
    a, b = np.asarray(a, float), np.asarray(b, float)
    n = min(len(a), len(b))
    if n < 4:
        out.append(0); continue
    a = a[:n] - a[:n].mean(); b = b[:n] - b[:n].mean()
    a = a / (np.linalg.norm(a) + 1e-12); b = b / (np.linalg.norm(b) + 1e-12)
    c = np.correlate(a, b, "full")
    out.append(-(int(np.argmax(c)) - (n - 1)))
print(json.dumps(out))
)";
  auto r = zt::run_python(code, {(dir / "series.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto want = json::loads(r.out);
  // The loop below indexes both lists together, so their lengths have to agree first.
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(ca::lag_frames_ref_vs_sig(cases[i].first, cases[i].second), want[i].get<std::int64_t>()) << "case " << i;
  // These two expectations are worked out by hand, so the sign and the tie rule stay pinned even
  // without the Python script's answer.
  EXPECT_EQ(ca::lag_frames_ref_vs_sig(spike_a, spike_b), 3);
  EXPECT_EQ(ca::lag_frames_ref_vs_sig(flat_a, noisy), 5);
}

TEST(OffsetsVsMaster, RatesSignsAndFailures) {
  // The spike is at frame 3 in a and frame 5 in b. Camera b sees the event two frames late, and
  // its offset is negative: the lag is negated and divided by a frame rate. The series are listed
  // b first on purpose, since the result must start with a.
  const std::vector<double> a{0, 0, 0, 10, 0, 0, 0, 0}, b{0, 0, 0, 0, 0, 10, 0, 0};
  ca::ByCamera<std::vector<double>> series{{"b", b}, {"a", a}};
  // The divisor is the mean of both cameras' rates: 30 and 25 give 27.5, so -72.727 ms. A camera
  // without a rate counts as 30 here, also when no rates are given at all. A rate of 0 is not
  // treated as missing: it is averaged in, and 30 with 0 gives 15.
  struct Case {
    ca::ByCamera<double> rates;
    double b_ms;
  } cases[] = {
      {{{"a", 30.0}, {"b", 25.0}}, -2.0 / 27.5 * 1000.0},
      {{{"a", 30.0}}, -2.0 / 30.0 * 1000.0},
      {{}, -2.0 / 30.0 * 1000.0},
      {{{"a", 30.0}, {"b", 0.0}}, -2.0 / 15.0 * 1000.0},
  };
  for (const auto& c : cases) {
    auto out = ca::offsets_ms_vs_master(series, c.rates, "a");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].first, "a");
    EXPECT_EQ(out[0].second, 0.0);
    EXPECT_EQ(out[1].first, "b");
    EXPECT_DOUBLE_EQ(out[1].second, c.b_ms);
  }
  auto same = ca::offsets_ms_vs_master({{"a", a}, {"c", a}}, {}, "a");
  EXPECT_EQ(same[1].second, 0.0);
  // Negating a lag of zero could yield -0.0, which compares equal to 0.0 but would be printed with
  // a minus sign in the report.
  EXPECT_FALSE(std::signbit(same[1].second));
  EXPECT_EQ(failure([&] {
              ca::offsets_ms_vs_master(series, {{"a", 0.0}, {"b", 0.0}}, "a");
            }),
            "ZeroDivisionError: float division by zero");
  EXPECT_EQ(failure([&] {
              ca::offsets_ms_vs_master(series, {{"z", 30.0}}, "z");
            }),
            "ValueError: master z not in series");
}

TEST(SampleLuminance, StrideCapAndEmptyPatch) {
  zt::TempDir dir;
  std::vector<int> levels;
  // Levels run from 10 to 175 in steps of 15. The tolerance of 2 used below absorbs compression
  // loss and still tells neighbouring frames apart, so a sample taken from the wrong frame is
  // noticed.
  for (int i = 0; i < 12; ++i) levels.push_back(10 + 15 * i);
  write_levels(dir / "ramp.avi", levels, 25.0);
  // max_frames limits the samples kept, not the frames read: a limit of 5 with stride 2 reaches
  // frame 8. A limit of 0 still returns the first sample.
  struct Case {
    std::optional<std::int64_t> max_frames;
    std::int64_t stride;
    std::vector<int> frames;
  } cases[] = {
      {std::nullopt, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {std::nullopt, 3, {0, 3, 6, 9}},
      {5, 2, {0, 2, 4, 6, 8}},
      {0, 1, {0}},
  };
  for (const auto& c : cases) {
    auto s = ca::sample_roi_mean_luminance((dir / "ramp.avi").string(), roi(10, 10, 50, 50), c.max_frames, c.stride);
    EXPECT_EQ(s.fps, 25.0);
    ASSERT_EQ(s.samples.size(), c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) EXPECT_NEAR(s.samples[i], levels[c.frames[i]], 2.0) << i;
  }
  // A region starting at 100 % has no pixels. Its mean is NaN, but the frame still counts as a
  // sample, so the series keeps its place in time.
  auto edge = ca::sample_roi_mean_luminance((dir / "ramp.avi").string(), roi(100, 0, 5, 5), 3, 1);
  ASSERT_EQ(edge.samples.size(), 3u);
  EXPECT_TRUE(std::isnan(edge.samples[0]));
  EXPECT_EQ(failure([&] { ca::sample_roi_mean_luminance((dir / "ramp.avi").string(), kRoi, std::nullopt, 0); }),
            "ZeroDivisionError: integer division or modulo by zero");
  // Only an existing regular file reaches the decoder.
  for (std::string path : {(dir / "none.avi").string(), dir.str(), std::string("http://127.0.0.1:9/x.avi")})
    EXPECT_EQ(failure([&] { ca::sample_roi_mean_luminance(path, kRoi); }),
              "FileNotFoundError: cannot open video: " + path);
  // A picture cropped from the top, which OpenCV's reader converts past its
  // planes' ends: refused naming the file before that reader opens it.
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  // With the file absent the next expectation would fail with a misleading "cannot open video"
  // text, so its presence is established first.
  ASSERT_TRUE(std::filesystem::exists(cropped)) << cropped;
  EXPECT_EQ(failure([&] { ca::sample_roi_mean_luminance(cropped, kRoi); }),
            "RuntimeError: Cannot read video: " + cropped +
                ": its picture is cropped from the top or left; re-encode it without cropping");
}

TEST(EstimateOffsets, WarningsSkipsAndFailures) {
  zt::TempDir dir;
  const std::string a = (dir / "a.avi").string(), b = (dir / "b.avi").string();
  const std::string seven = (dir / "seven.avi").string(), eight = (dir / "eight.avi").string();
  const std::string dark = (dir / "dark.avi").string();
  write_flash(a, 40, 10, 3);
  write_flash(b, 40, 12, 3);
  // Seven and eight frames lie on either side of the minimum a stream needs to be used.
  write_flash(seven, 7, 2, 2);
  write_flash(eight, 8, 3, 2);
  write_levels(dark, std::vector<int>(20, 30));

  auto report = ca::estimate_offsets_from_take_dict(take("a", {{"a", a}, {"b", b}}));
  // The whole text is compared, which pins the key order, the two-space indent, the rounding to
  // three decimals (-2 / 30 * 1000 becomes -66.667) and 0.0 staying a float.
  EXPECT_EQ(ca::report_text(report),
            "{\n  \"masterCameraId\": \"a\",\n  \"streamTimeOffsetsMs\": {\n    \"a\": 0.0,\n    \"b\": -66.667\n  },\n"
            "  \"fpsPerCamera\": {\n    \"a\": 30.0,\n    \"b\": 30.0\n  },\n  \"frameCounts\": {\n    \"a\": 40,\n"
            "    \"b\": 40\n  },\n  \"warnings\": []\n}");
  // Samples two frames apart: the lag of one sample is still two frames of time.
  report = ca::estimate_offsets_from_take_dict(take("a", {{"a", a}, {"b", b}}), 5000, 2);
  // With stride 2, camera a is lit in samples 5 and 6 (frames 10 and 12) and b in samples 6 and 7
  // (frames 12 and 14). One sample of lag times the stride gives two frames, hence the same
  // offset. The reported rate remains the file's own, while the frame count is the number of
  // samples, 20.
  EXPECT_EQ(report["streamTimeOffsetsMs"]["b"], -66.667);
  EXPECT_EQ(report["fpsPerCamera"]["b"], 30.0);
  EXPECT_EQ(report["frameCounts"]["b"], 20);

  report = ca::estimate_offsets_from_take_dict(take("a", {{"a", a}, {"b", (dir / "gone.avi").string()}}));
  // A missing file is fatal just for the master; another camera is left out of the results and
  // named in a warning.
  EXPECT_EQ(report["streamTimeOffsetsMs"], json::Value({{"a", 0.0}}));
  EXPECT_EQ(report["frameCounts"], json::Value({{"a", 40}}));
  EXPECT_EQ(report["warnings"], json::Value({"missing file for b: " + (dir / "gone.avi").string()}));

  report = ca::estimate_offsets_from_take_dict(take("a", {{"a", a}, {"s", seven}, {"e", eight}}));
  EXPECT_EQ(report["warnings"], json::Value({"too few frames for s: 7"}));
  EXPECT_EQ(report["frameCounts"]["e"], 8);

  // A view that never sees the flash keeps its entries and is named in a warning.
  report = ca::estimate_offsets_from_take_dict(take("a", {{"a", a}, {"d", dark}}));
  EXPECT_EQ(report["warnings"], json::Value({"no flash signal for d"}));
  EXPECT_EQ(report["frameCounts"]["d"], 20);
  EXPECT_TRUE(report["streamTimeOffsetsMs"].contains("d"));

  // Two entries of one camera: the later one's series at the first one's place.
  report = ca::estimate_offsets_from_take_dict(take("a", {{"b", a}, {"a", a}, {"b", b}}));
  // The first entry of b points at the same clip as a and would give 0.0, so -66.667 proves that
  // the later clip was used.
  EXPECT_EQ(report["streamTimeOffsetsMs"], json::Value({{"a", 0.0}, {"b", -66.667}}));
  EXPECT_EQ(report["frameCounts"].begin().key(), "b");

  // Camera b lacks both its file and its region. The expected error names the region, which fixes
  // that the region is looked up before the file.
  json::Value no_roi = take("a", {{"a", a}, {"b", (dir / "gone.avi").string()}});
  no_roi["sync"]["flashRoiByCameraId"].erase("b");
  json::Value no_sync = take("a", {{"a", a}, {"b", b}});
  no_sync["sync"] = nullptr;
  json::Value empty_path = take("a", {{"a", a}, {"b", b}});
  empty_path["streams"][1]["path"] = "";
  // A master that is missing, not among the streams, or cut below eight samples by a limit of 7
  // ends in one and the same message. A null sync section reads like one without regions, so the
  // first stream, a, is the one reported.
  struct Case {
    json::Value take;
    std::optional<std::int64_t> max_frames;
    std::string error;
  } cases[] = {
      {take("a", {{"a", a}}), 5000, "ValueError: need at least 2 streams"},
      {take("", {{"a", a}, {"b", b}}), 5000, "ValueError: take.masterCameraId required"},
      {take("a", {{"a", (dir / "gone.avi").string()}, {"b", b}}), 5000,
       "ValueError: master stream has no samples (missing file?)"},
      {take("z", {{"a", a}, {"b", b}}), 5000, "ValueError: master stream has no samples (missing file?)"},
      {take("a", {{"a", a}, {"b", b}}), 7, "ValueError: master stream has no samples (missing file?)"},
      {no_roi, 5000, "ValueError: sync.flashRoiByCameraId missing for b"},
      {no_sync, 5000, "ValueError: sync.flashRoiByCameraId missing for a"},
      {empty_path, 5000, "ValueError: stream missing cameraId or path: {\"cameraId\": \"b\", \"path\": \"\"}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { ca::estimate_offsets_from_take_dict(c.take, c.max_frames); }), c.error);
}

// The generated two-camera take through the launch line, as the desktop program starts the module.
TEST(CameraAlignmentCommandLine, GeneratedTakeOutFileAndExitCodes) {
  zt::TempDir dir;
  // The scene generator delays the second camera by two frames, which is where the -66.667 ms for
  // cam_1 below comes from.
  zorvela::proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py",
              dir.str(),
              "--frames",
              "40",
              "--fish",
              "2",
              "--lags",
              "0,2",
              "--flash-frame",
              "12"};
  auto g = zorvela::proc::run(gen);
  ASSERT_EQ(g.exit_code, 0) << g.err;
  const std::string take_path = (dir / "twoview.take.json").string();

  auto r = zt::run_module("camera_alignment", {"--take", take_path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto report = json::loads(r.out);
  EXPECT_EQ(report["streamTimeOffsetsMs"], json::Value({{"cam_0", 0.0}, {"cam_1", -66.667}}));
  EXPECT_EQ(report["warnings"], json::Value::array());
  // The report ends in a newline on standard output but not in the file written by --out. With
  // --out, standard output stays empty.
  EXPECT_EQ(r.out.back(), '\n');

  const auto out = dir / "report.json";
  r = zt::run_module("camera_alignment", {"--take", take_path, "--stride=2", "--out", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string text = zt::read_text(out);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(json::loads(text)["streamTimeOffsetsMs"]["cam_1"], -66.667);
  EXPECT_EQ(json::loads(text)["frameCounts"]["cam_1"], 20);

  // The report never replaces the take.
  const std::string take_text = zt::read_text(take_path);
  r = zt::run_module("camera_alignment", {"--take", take_path, "--out", take_path});
  // The refusal has to come before anything is written, so the take's text is read before and
  // after the run and must be identical.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ValueError: --out is the same file as --take: "), std::string::npos) << r.err;
  EXPECT_EQ(zt::read_text(take_path), take_text);

  json::Value broken = json::load_file(take_path);
  broken["streams"][0]["path"] = (dir / "gone.avi").string();
  zt::write_text(dir / "broken.json", json::dumps(broken));
  r = zt::run_module("camera_alignment", {"--take", (dir / "broken.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1),
            "ValueError: master stream has no samples (missing file?)\n");

  // Searching backwards from the last character but one skips the final newline. If the text is a
  // single line, rfind returns npos, and adding 1 wraps to 0, so the whole text is returned.
  auto last_line = [](const std::string& err) { return err.substr(err.rfind('\n', err.size() - 2) + 1); };
  json::Value lost = json::load_file(take_path);
  lost["streams"][1]["path"] = (dir / "gone \xc3\xa9.avi").string();
  zt::write_text(dir / "lost.json", json::dumps(lost));
  // Copied from the take whose second file is already gone, so the command line shows the same
  // precedence: a missing region is reported ahead of a missing file.
  json::Value no_roi = lost;
  no_roi["sync"]["flashRoiByCameraId"].erase("cam_1");
  zt::write_text(dir / "no_roi.json", json::dumps(no_roi));
  r = zt::run_module("camera_alignment", {"--take", (dir / "lost.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"missing file for cam_1: " + (dir / "gone \xc3\xa9.avi").string() + "\""), std::string::npos)
      << r.out;
  EXPECT_EQ(json::loads(r.out)["streamTimeOffsetsMs"], json::Value({{"cam_0", 0.0}}));
  r = zt::run_module("camera_alignment", {"--take", (dir / "no_roi.json").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_line(r.err), "ValueError: sync.flashRoiByCameraId missing for cam_1\n");
  r = zt::run_module("camera_alignment", {"--take", take_path, "--max-frames", "7"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_line(r.err), "ValueError: master stream has no samples (missing file?)\n");
  r = zt::run_module("camera_alignment", {"--take", take_path, "--max-frames", "8"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::loads(r.out)["frameCounts"], json::Value({{"cam_0", 8}, {"cam_1", 8}}));

  // Misuse of the arguments, here a stride that is no integer and an absent --take, exits with 2
  // and a usage text, apart from the 1 used when the estimate itself fails.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--take", take_path, "--stride", "x"}, {"--max-frames", "9"}}) {
    r = zt::run_module("camera_alignment", args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("usage: "), std::string::npos);
  }
  r = zt::run_module("camera_alignment", {"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Estimate multiview stream time offsets from flash ROI luminance"), std::string::npos);
  EXPECT_NE(r.out.find("Max frames sampled per video (after stride)"), std::string::npos);
}
