/*
 * Checks the fish view detector's helpers against fixed numbers and against Python. Small pure
 * functions are compared with values worked out by hand. Signatures, percentiles and backgrounds
 * are computed a second time by a Python script that reads the same input from a temporary folder
 * and prints JSON for run_json to parse. Inputs come from fixed seeds or simple drawings, and
 * clips are written, and in some tests cut, before they are read back. Error cases go through
 * failure(), which turns an exception into the last line of its Python-style message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "clip_surgery.h"
#include "common/py_error.h"
#include "dedor_view_runtime/appearance.h"
#include "dedor_view_runtime/view_detector.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// Returns an empty string when fn finishes without throwing, so a comparison with "" asserts
// success. Only types derived from std::exception are caught; others go on to the test runner.
template <class Fn>
std::string failure(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

// The exit status is checked with EXPECT because ASSERT needs a function returning void. After a
// failed script the parse therefore still runs, on whatever the script printed, and its error
// output is attached to the failure.
json::Value run_json(const std::string& code, const std::vector<std::string>& args = {}) {
  auto r = zt::run_python(code, args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::loads(r.out);
}

// Writes bare pixels with no header, so the reader must know shape and element type. A matrix with
// gaps between its rows is cloned first, because the single write takes total() * elemSize() bytes
// in one run.
void write_raw(const std::filesystem::path& path, const cv::Mat& m) {
  std::ofstream out(path, std::ios::binary);
  cv::Mat c = m.isContinuous() ? m : m.clone();
  out.write(reinterpret_cast<const char*>(c.data), static_cast<std::streamsize>(c.total() * c.elemSize()));
}

}  // namespace

TEST(ViewDescriptors, AxisClampBlindingHuesAndCosts) {
  struct Axis {
    dv::RotatedRectangle r;
    double x, y;
  } axes[] = {
      {{10, 4, 30}, 0.8660254037844387, 0.5},
      {{4, 10, 30}, 0.5, -0.8660254037844387},
      {{4, 10, 0}, 6.123233995736766e-17, 1.0},
      {{10, 4, 180}, 1.0, -1.2246467991473532e-16},
      {{5, 5, 45}, 0.7071067811865476, 0.7071067811865476},
  };
  // The axis follows the longer side, and its sign is chosen so that x is not negative. For 4 x 10
  // at 30 degrees the long side points to 120 degrees, (-0.5, 0.866), which is flipped to (0.5,
  // -0.866). A square keeps its own angle.
  for (const auto& a : axes) {
    auto [x, y] = dv::rectangle_axis(a.r);
    EXPECT_NEAR(x, a.x, 1e-15);
    EXPECT_NEAR(y, a.y, 1e-15);
  }
  // The axis is written to the document unrounded: the angle goes to radians
  // as math.radians does (values from Python's own arithmetic).
  const auto [x38, y38] = dv::rectangle_axis({10, 4, 38});
  EXPECT_EQ(json::dumps(json::Value::array({x38, y38})), "[0.7880107536067219, 0.6156614753256583]");
  struct Clamp {
    json::Value in;
    double out;
  } clamps[] = {{-0.5, 0.0}, {1.7, 1.0}, {std::nan(""), 1.0}, {"0.25", 0.25}, {"-inf", 0.0}, {0.5, 0.5}};
  // NaN gives 1.0, as Python's max(0.0, min(1.0, nan)) does, because min keeps its first argument
  // when the comparison is false. Numbers given as text are parsed before clamping.
  for (const auto& c : clamps) EXPECT_EQ(dv::clamp01(c.in), c.out) << json::dumps(c.in);

  cv::Mat red(1, 1, CV_8UC3, cv::Scalar(0, 0, 255));
  // Pure red has grey level 0.299 * 255 = 76.2, rounded to 76 and repeated in three channels, so
  // the result still fits code that expects a BGR image.
  EXPECT_EQ(dv::blind_chromatic_identity_marks(red).at<cv::Vec3b>(0, 0), cv::Vec3b(76, 76, 76));

  const cv::Mat bg(8, 8, CV_8UC3, cv::Scalar(90, 100, 110));
  json::Value profiles = json::Value::array();
  for (auto bgr : {json::Value{0, 0, 255}, json::Value{0, 255, 0}, json::Value{255, 0, 0}, json::Value{128, 128, 128}})
    profiles.push_back({{"target_bgr", bgr}, {"name", "x"}});
  dv::RobustFishViewDetector det(bg, "top", 2, 0.5, profiles);
  // Hues are on OpenCV's 8-bit scale of half degrees: green at 120 degrees is 60 and blue at 240
  // is 120. Grey has no hue and reads 0, the same as red.
  EXPECT_EQ(det.profile_hues, (std::vector<float>{0.0f, 60.0f, 120.0f, 0.0f}));
  // Equal data pointers mean that the detector shares the caller's pixels instead of copying them,
  // so writing into bg later would also change the detector's background.
  EXPECT_EQ(det.background.data, bg.data);
  // Signed 16-bit planes can hold a negative difference such as 90 - 110 = -20, which 8-bit
  // arithmetic would saturate to 0.
  EXPECT_EQ(det.background_gray.type(), CV_16S);
  EXPECT_EQ(det.background_lab.type(), CV_16SC3);
  EXPECT_EQ(det.identity_profiles.size(), 4u);
  struct Animals {
    json::Value in;
    std::int64_t out;
  } animals[] = {{0, 1}, {-3, 1}, {2.9, 2}, {"2", 2}};
  // The count is converted as by Python's int() and then raised to at least 1: 2.9 truncates to 2
  // and -3 becomes 1. Text must spell a whole number, so "2.9" is refused below while the number
  // 2.9 is accepted.
  for (const auto& a : animals) EXPECT_EQ(dv::RobustFishViewDetector(bg, "side", a.in).expected_animals, a.out);
  EXPECT_TRUE(dv::RobustFishViewDetector(bg, "side").profile_hues.empty());
  EXPECT_EQ(failure([&] { dv::RobustFishViewDetector(bg, "Side"); }), "ValueError: view must be side or top");
  EXPECT_EQ(failure([&] { dv::RobustFishViewDetector(bg, "top", "2.9"); }),
            "ValueError: invalid literal for int() with base 10: '2.9'");

  // The costs add up from hue, saturation and brightness. Grey 128 against blue gives 1.2 for hue,
  // 0.28 for saturation 0 against 1, and 0.08 * 127 / 255 for brightness. Hue counts less between
  // pale colours: red against blue costs 1.2 at full saturation but 0.75 at saturation 0.25.
  struct Cost {
    std::vector<double> a, b;
    double want;
  } costs[] = {
      {{0, 0, 255}, {255, 0, 0}, 1.2},
      {{60, 60, 80}, {80, 60, 60}, 0.75},
      {{0, 0, 0}, {255, 255, 0}, 2.16},
      {{100, 100, 100}, {200, 200, 200}, 0.08 * 100.0 / 255.0},
      {{128, 128, 128}, {255, 0, 0}, 1.2 + 0.28 + 0.08 * 127.0 / 255.0},
      {{10, 20, 30}, {10, 20, 30}, 0.0},
  };
  for (const auto& c : costs) {
    EXPECT_NEAR(dv::chromatic_cost(c.a, c.b), c.want, 1e-12);
    // Exact equality is intended here: swapping the arguments must not change even the last bit.
    EXPECT_EQ(dv::chromatic_cost(c.a, c.b), dv::chromatic_cost(c.b, c.a));
  }
  // A NaN channel is clamped to 255, not 0, so this colour has the signature of pure blue.
  auto bad = dv::hsv_signature({std::nan(""), 0, 0});
  EXPECT_EQ(bad, dv::hsv_signature({255, 0, 0}));
  // The channels clamp to 255, 0 and 128. With blue the largest, the hue is (4 + 128/255) / 6 =
  // 0.7503.
  EXPECT_NEAR(dv::hsv_signature({300, -5, 128})[0], 0.7503, 5e-5);
  EXPECT_EQ(failure([&] { dv::hsv_signature({1, 2}); }), "ValueError: not enough values to unpack (expected 3, got 2)");
  EXPECT_EQ(failure([&] { dv::hsv_signature({1, 2, 3, 4}); }), "ValueError: too many values to unpack (expected 3)");

  auto box = [](double w, double h) {
    dv::ViewState s;
    s.width = w, s.height = h;
    dv::ViewDetection d;
    d.width = w, d.height = h;
    return std::make_pair(s, d);
  };
  // Doubling the width costs log 2 in either direction. Ten times the size on both sides would
  // exceed 2.0 even as log 10 = 2.30, so it shows the cap. Two empty boxes cost nothing, an empty
  // one against a real one costs the cap, and NaN costs 0.
  struct Size {
    double sw, sh, dw, dh, want;
  } sizes[] = {{20, 10, 40, 10, std::log(2.0)},
               {40, 10, 20, 10, std::log(2.0)},
               {10, 10, 100, 100, 2.0},
               {0, 0, 0, 0, 0.0},
               {0, 0, 5, 5, 2.0},
               {std::nan(""), 1, 1, 1, 0.0}};
  for (const auto& s : sizes)
    EXPECT_NEAR(dv::appearance_cost(box(s.sw, s.sh).first, box(s.dw, s.dh).second), s.want, 1e-12);
}

// The HSV triple equals colorsys.rgb_to_hsv after the same clamps.
TEST(ViewDescriptors, HsvMatchesColorsys) {
  std::mt19937 gen(11);
  // The range passes both ends of 0 to 255 so that random channels reach the clamps as well.
  std::uniform_real_distribution<double> channel(-40, 300);
  json::Value colours = json::Value::array();
  for (int i = 0; i < 200; ++i) colours.push_back({channel(gen), channel(gen), channel(gen)});
  // Random draws hardly ever give these cases: a grey with zero saturation, and colours whose two
  // largest channels tie, where the order of the comparisons decides the hue formula.
  colours.push_back({12, 12, 12});
  colours.push_back({255, 255, 0});
  colours.push_back({0, 255, 255});
  zt::TempDir dir;
  // The colours must read back from JSON as the same doubles, because the hues are compared below
  // with no tolerance.
  zt::write_text(dir / "c.json", json::dumps(colours));
  const auto want = run_json(R"(import colorsys, json, sys
out = []
for b, g, r in json.load(open(sys.argv[1])):
    b, g, r = (max(0.0, min(255.0, float(c))) / 255.0 for c in (b, g, r))
    out.append(colorsys.rgb_to_hsv(r, g, b))
print(json.dumps(out))
)",
                             {(dir / "c.json").string()});
  ASSERT_EQ(want.size(), colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const auto got = dv::hsv_signature(colours[i].get<std::vector<double>>());
    for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[i][k].get<double>()) << i << " " << k;
  }
}

TEST(TextureSignature, EdgeCasesAndNumpyFloat32Reference) {
  cv::Mat image(40, 60, CV_8UC3, cv::Scalar(80, 90, 100)), comp = cv::Mat::zeros(40, 60, CV_8U);
  comp(cv::Rect(10, 10, 32, 16)).setTo(255);
  auto uniform = dv::component_texture_signature(image, comp, {10, 10, 32, 16});
  ASSERT_EQ(uniform.size(), 64u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(uniform[static_cast<std::size_t>(i)], 0.0);
  // The first 32 values describe texture and are 0 on a flat surface. The last 32 describe the
  // mask's shape; each is 1 in a full box, so normalising gives 1 / sqrt(32) = 0.1767767.
  for (int i = 32; i < 64; ++i) EXPECT_NEAR(uniform[static_cast<std::size_t>(i)], 0.1767767, 1e-7);
  // An empty vector means that no signature exists: here for a box one pixel wide, then for a box
  // outside the image, then for a mask of only eleven pixels.
  EXPECT_TRUE(dv::component_texture_signature(image, comp, {10, 10, 1, 16}).empty());
  EXPECT_TRUE(dv::component_texture_signature(image, comp, {100, 100, 20, 20}).empty());
  cv::Mat eleven = cv::Mat::zeros(40, 60, CV_8U);
  eleven(cv::Rect(5, 5, 11, 1)).setTo(255);
  EXPECT_TRUE(dv::component_texture_signature(image, eleven, {5, 5, 11, 3}).empty());

  std::mt19937 gen(5);
  std::uniform_int_distribution<int> level(30, 200);
  cv::Mat textured(40, 60, CV_8UC3);
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 60; ++c) textured.at<cv::Vec3b>(r, c) = cv::Vec3b(level(gen), level(gen), level(gen));
  cv::Mat blob = cv::Mat::zeros(40, 60, CV_8U);
  cv::ellipse(blob, {30, 20}, {22, 9}, 15, 0, 360, cv::Scalar(255), cv::FILLED);
  const cv::Rect bounds = cv::boundingRect(blob);
  const auto sig = dv::component_texture_signature(textured, blob, bounds);
  ASSERT_EQ(sig.size(), 64u);
  // Brightness shifts of a 32 x 16 box leave it unchanged.
  cv::Mat shifted = textured.clone();
  // The highest level is 200, so adding 20 cannot saturate, and every grey value rises by the same
  // 20, which subtracting the mean removes. At 32 x 16 the box already has the signature's working
  // size, so no resampling disturbs the comparison.
  shifted(cv::Rect(10, 10, 32, 16)) += cv::Scalar::all(20);
  cv::Mat inside = cv::Mat::zeros(40, 60, CV_8U);
  cv::ellipse(inside, {26, 18}, {15, 7}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  const auto plain = dv::component_texture_signature(textured, inside, {10, 10, 32, 16});
  const auto brighter = dv::component_texture_signature(shifted, inside, {10, 10, 32, 16});
  ASSERT_EQ(plain.size(), 64u);
  ASSERT_EQ(brighter.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(plain[i], brighter[i], 1e-6) << i;  // float32 sums

  zt::TempDir dir;
  write_raw(dir / "image.raw", textured);
  write_raw(dir / "mask.raw", blob);
  // The script shrinks the box to 32 x 16 and standardises the grey values under the mask. The
  // deviation is at least 6, so faint noise is not blown up, and results are clipped at 2.5
  // deviations. Averaging 4 x 4 cells gives 4 rows of 8 values for texture and as many for shape.
  const auto want = run_json(R"(import json, sys
import cv2
import numpy as np
img = np.fromfile(sys.argv[1], np.uint8).reshape(40, 60, 3)
comp = np.fromfile(sys.argv[2], np.uint8).reshape(40, 60)
x, y, w, h = (int(v) for v in sys.argv[3:7])
gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)[y:y + h, x:x + w]
mask = comp[y:y + h, x:x + w]
gs = cv2.resize(gray, (32, 16), interpolation=cv2.INTER_AREA).astype(np.float32)
ms = cv2.resize(mask, (32, 16), interpolation=cv2.INTER_NEAREST) > 0
vals = gs[ms]
m = np.float32(vals.mean()); s = np.float32(vals.std()); d = max(6.0, s)
norm = np.zeros((16, 32), np.float32)
norm[ms] = np.clip((vals - m) / d, -2.5, 2.5) / 2.5
tex = norm.reshape(4, 4, 8, 4).mean(axis=(1, 3)).reshape(-1)
shape = ms.astype(np.float32).reshape(4, 4, 8, 4).mean(axis=(1, 3)).reshape(-1)
desc = np.concatenate([tex, shape]).astype(np.float32)
print(json.dumps((desc / np.linalg.norm(desc)).astype(np.float64).tolist()))
)",
                             {(dir / "image.raw").string(), (dir / "mask.raw").string(), std::to_string(bounds.x),
                              std::to_string(bounds.y), std::to_string(bounds.width), std::to_string(bounds.height)});
  ASSERT_EQ(want.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(sig[i], want[i].get<double>(), 2e-7) << i;
}

// The median of the samples as the reference takes them: each position
// sought alone, numpy's median truncated to 8 bits; the count of values of
// bg that differ from it.
int differs_from_seeking_each(const cv::Mat& bg, const std::string& path, std::int64_t samples) {
  // Sample k sits at int(k * (frames - 1) / (n - 1)), so n must be at least 2. With 40 frames and
  // 61 samples, k = 1 gives 0.65 and repeats frame 0, while k = 60 gives the last frame, 39.
  const auto want = run_json(R"(import json, sys
import cv2
import numpy as np
path, n = sys.argv[1], int(sys.argv[2])
cap = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
frames = int(cap.get(cv2.CAP_PROP_FRAME_COUNT))
got = []
for k in range(n):
    cap.set(cv2.CAP_PROP_POS_FRAMES, int(k * (frames - 1) / (n - 1)))
    ok, f = cap.read()
    if ok:
        got.append(cv2.resize(f, None, fx=0.5, fy=0.5, interpolation=cv2.INTER_AREA))
print(json.dumps(np.median(np.stack(got), axis=0).astype(np.uint8).reshape(-1).tolist()))
)",
                             {path, std::to_string(samples)});
  // A size mismatch returns -1, which no real count can equal, so the callers' comparison with 0
  // fails.
  if (want.size() != bg.total() * 3) return -1;
  const cv::Mat flat = bg.reshape(1, 1);
  int differ = 0;
  for (std::size_t i = 0; i < want.size(); ++i)
    differ += flat.at<std::uint8_t>(0, static_cast<int>(i)) != want[i].get<int>();
  return differ;
}

TEST(Background, MedianOfSeekedSamplesAndFailures) {
  zt::TempDir dir;
  // An intra-only clip and one of predicted frames; few samples lie further
  // apart than a decoder's seek reaches back, many are next to each other or
  // repeat.
  struct Clip {
    const char* name;
    int fourcc, frames;
    std::vector<std::int64_t> samples;
  };
  // Over 600 frames, 22 samples lie about 28.5 frames apart, 61 about 10 and 300 about 2. Over 40
  // frames, 61 samples must repeat some positions.
  const Clip clips[] = {{"clip.avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 40, {61, 20}},
                        {"predicted.mp4", cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 600, {22, 30, 61, 300}}};
  for (const Clip& c : clips) {
    const auto path = (dir / c.name).string();
    cv::VideoWriter w(path, c.fourcc, 25.0, {64, 48});
    ASSERT_TRUE(w.isOpened()) << c.name;
    std::mt19937 gen(2);
    std::uniform_int_distribution<int> level(0, 255);
    for (int f = 0; f < c.frames; ++f) {
      cv::Mat m(48, 64, CV_8UC3, cv::Scalar(60, 70, 80));
      // The disc moves and changes colour with every frame, so reading a neighbouring frame by
      // mistake can show up in the median.
      cv::circle(m, {5 + f % 50, 24}, 6, cv::Scalar(level(gen), level(gen), level(gen)), cv::FILLED);
      w.write(m);
    }
  }
  const auto clip = (dir / "clip.avi").string();
  const auto meta = dv::video_metadata(clip);
  EXPECT_EQ(meta.width, 64);
  EXPECT_EQ(meta.height, 48);
  EXPECT_EQ(meta.frame_count, 40);
  EXPECT_EQ(meta.fps, 25.0);
  for (const Clip& c : clips)
    for (std::int64_t samples : c.samples) {
      const auto path = (dir / c.name).string();
      const cv::Mat bg = dv::build_background(path, samples, 0.5);
      ASSERT_EQ(bg.size(), cv::Size(32, 24));
      EXPECT_EQ(differs_from_seeking_each(bg, path, samples), 0) << c.name << " " << samples;
    }
  EXPECT_EQ(dv::build_background(clip, 61, 1.0).size(), cv::Size(64, 48));
  const auto missing = (dir / "none.avi").string();
  EXPECT_EQ(failure([&] { dv::video_metadata(missing); }), "RuntimeError: Cannot open video: " + missing);
  // All 40 frames are readable, yet 14 samples are too few for a background, while 20 pass above.
  EXPECT_EQ(failure([&] { dv::build_background(clip, 14, 0.5); }),
            "RuntimeError: Not enough frames to estimate a background: " + clip);
}

// Clips cut short behind their header: the positions past the cut cannot be read.
TEST(Background, ReadablePositionsAgainstTheMinimum) {
  zt::TempDir dir;
  const auto full = (dir / "full.avi").string();
  {
    // The inner block destroys the writer, which completes and closes the file before its bytes
    // are read.
    cv::VideoWriter w(full, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, {64, 48});
    for (int f = 0; f < 60; ++f) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(100)));
  }
  const std::string bytes = zt::read_text(full);
  std::vector<std::size_t> chunks;
  for (auto i = bytes.find("00dc"); i != std::string::npos; i = bytes.find("00dc", i + 1)) chunks.push_back(i);
  // The header and the 60 frames make 61 mentions; the index at the end of the file adds more. The
  // check also keeps chunks[frames + 1] in range.
  ASSERT_GT(chunks.size(), 61u);
  // The first mention is the header's; frame k's chunk is mention k + 1. Keeping
  // 29 frames leaves 30 of 61 positions readable, 28 leaves 29.
  for (auto [frames, ok] : {std::pair<std::size_t, bool>{29, true}, std::pair<std::size_t, bool>{28, false}}) {
    const auto cut = (dir / ("cut" + std::to_string(frames) + ".avi")).string();
    // The cut falls at the start of the first dropped frame. Positions are int(k * 59 / 60): with
    // frames 0 to 28 kept, k = 0 to 29 can be read, which makes 30 samples; without frame 28, k =
    // 29 is lost too.
    zt::write_text(cut, bytes.substr(0, chunks[frames + 1]));
    // The header still reports 60 frames after the cut, so the sample positions are spread over
    // the full length and the later ones fail to read.
    ASSERT_EQ(dv::video_metadata(cut).frame_count, 60);
    const auto err = failure([&] { dv::build_background(cut, 61, 0.5); });
    EXPECT_EQ(err, ok ? "" : "RuntimeError: Not enough frames to estimate a background: " + cut);
  }
  const auto empty = (dir / "empty.avi").string();
  { cv::VideoWriter w(empty, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, {64, 48}); }
  EXPECT_EQ(failure([&] { dv::build_background(empty); }), "RuntimeError: Video metadata is incomplete: " + empty);
  // A ten-frame clip serves 61 samples, its positions repeating.
  const auto ten = (dir / "ten.avi").string();
  {
    cv::VideoWriter w(ten, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, {64, 48});
    for (int f = 0; f < 10; ++f) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(f < 6 ? 100 : 101)));
  }
  // Positions advance by 9 / 60 = 0.15 frames, so samples 0 to 39 read the frames of level 100 and
  // the other 21 read level 101. The median is therefore 100.
  EXPECT_EQ(dv::build_background(ten, 61, 1.0).at<cv::Vec3b>(5, 5), cv::Vec3b(100, 100, 100));
}

// Clips whose data stops while their index goes on (sending later seeks to
// kept frames): the frame before the stop lies early, between two sampled
// positions halfway, and late; the background is the one that seeking each
// position gives.
TEST(Background, ClipsThatStopDecodingMidway) {
  zt::TempDir dir;
  const auto path = (dir / "clip.avi").string();
  // Samples lie 299 / 60 = 4.98 frames apart. Sample 29 is frame 144 and sample 30 is frame 149,
  // so 146 and 147 fall on either side of the midpoint, 146.5.
  for (int keep : {120, 146, 147, 200, 299}) {
    {
      // Each pass writes the whole clip anew, so one stop never builds on the previous one.
      cv::VideoWriter w(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, {64, 48});
      ASSERT_TRUE(w.isOpened());
      for (int f = 0; f < 300; ++f) {
        cv::Mat m(48, 64, CV_8UC3, cv::Scalar(60, 70, 80));
        cv::circle(m, {5 + f % 50, 24}, 6, cv::Scalar(f % 256, (3 * f) % 256, 40), cv::FILLED);
        w.write(m);
      }
    }
    dv::testing::stop_decoding_after(path, keep);
    EXPECT_EQ(differs_from_seeking_each(dv::build_background(path, 61, 0.5), path, 61), 0) << keep;
  }
}

TEST(ForegroundMask, EvidenceThresholdAndMorphology) {
  cv::Mat bg(120, 160, CV_8UC3);
  cv::randu(bg, 90, 110);
  for (const char* view : {"side", "top"}) {
    dv::RobustFishViewDetector det(bg, view);
    auto [mask, evidence] = det.foreground_mask(bg);
    EXPECT_EQ(cv::countNonZero(mask), 0);
    EXPECT_EQ(cv::countNonZero(evidence), 0);
    // With no evidence at all the threshold rests on its lower bound, which is 12 for the top view
    // and 10 for the side view.
    EXPECT_EQ(dv::evidence_threshold(evidence, view), std::string(view) == "top" ? 12.0 : 10.0);

    cv::Mat frame = bg.clone();
    cv::ellipse(frame, {80, 60}, {25, 7}, 20, 0, 360, cv::Scalar(30, 35, 40), cv::FILLED);
    frame.at<cv::Vec3b>(10, 10) = cv::Vec3b(0, 0, 0);  // a lone pixel the opening removes
    std::tie(mask, evidence) = det.foreground_mask(frame);
    EXPECT_EQ(mask.type(), CV_8U);
    EXPECT_EQ(evidence.type(), CV_32F);
    EXPECT_EQ(mask.at<std::uint8_t>(60, 80), 255);
    EXPECT_EQ(mask.at<std::uint8_t>(10, 10), 0);
    EXPECT_EQ(mask.at<std::uint8_t>(110, 10), 0);
    cv::Mat values;
    mask.convertTo(values, CV_32S);
    // The mask is strictly binary: the pixels at 255 and those at 0 together make up the whole
    // image.
    EXPECT_EQ(cv::countNonZero(mask == 255) + cv::countNonZero(mask == 0), static_cast<int>(mask.total()));
  }
  // The threshold's percentile is NumPy's default percentile of the evidence.
  cv::Mat evidence(90, 70, CV_32F);
  cv::randu(evidence, 0.0f, 80.0f);
  zt::TempDir dir;
  write_raw(dir / "e.raw", evidence);
  const auto want = run_json(R"(import json, sys
import numpy as np
e = np.fromfile(sys.argv[1], np.float32)
print(json.dumps([float(np.percentile(e, 99.2)), float(np.percentile(e, 99.1))]))
)",
                             {(dir / "e.raw").string()});
  // Evidence is spread evenly up to 80, so its 99.2 percentile is near 79 and 0.42 of that is
  // about 33. This case therefore checks the upper bound of 26.
  EXPECT_NEAR(dv::evidence_threshold(evidence, "side"), std::max(10.0, std::min(26.0, want[0].get<double>() * 0.42)),
              1e-5);
  // Scaling to a top of 32 puts 0.46 of the 99.1 percentile near 14.6, between the bounds 12 and
  // 30. The percentile itself is then compared, and the last two checks confirm that neither bound
  // took over.
  cv::Mat low = evidence * 0.4;
  write_raw(dir / "e.raw", low);
  const auto low_want = run_json(R"(import json, sys
import numpy as np
e = np.fromfile(sys.argv[1], np.float32)
print(json.dumps([float(np.percentile(e, 99.2)), float(np.percentile(e, 99.1))]))
)",
                                 {(dir / "e.raw").string()});
  EXPECT_NEAR(dv::evidence_threshold(low, "top"), std::max(12.0, std::min(30.0, low_want[1].get<double>() * 0.46)),
              1e-5);
  EXPECT_GT(dv::evidence_threshold(low, "top"), 12.0);
  EXPECT_LT(dv::evidence_threshold(low, "top"), 30.0);
}
