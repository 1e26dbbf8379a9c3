/*
 * Tests the arena audit at three levels: its helper functions on small hand-made values and
 * images, the whole command on generated clips, and the Python module against the same results.
 * The clips show a dark ellipse moving over a fixed noisy scene, with a path chosen so that it
 * stays inside, crosses or leaves the rectangle 10:10:80:80. A shared fixture writes them once
 * into a temporary directory, and the tests run the module on them and inspect exit status,
 * streams and parsed JSON. One test recomputes the edge detection in numpy and compares the
 * printed text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <random>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "arena_check/arena_check.h"
#include "base/json.h"
#include "common/argparse.h"
#include "testing/support.h"

namespace ac = zorvela::arena_check;
namespace zt = zorvela::testing;
namespace json = zorvela::json;

namespace {

// Expected pixel numbers below follow from this size: 10:10:80:80 becomes columns 16 to 144 and
// rows 12 to 108.
constexpr int kW = 160, kH = 120;

// A still scene: a soft gradient with a brighter floor from row 100 down.
cv::Mat scene() {
  cv::Mat bg(kH, kW, CV_8UC3);
  // The fixed seed gives every clip of a run the same background noise.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-3, 3);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      // The jump from 110 to 190 at row 100 is the one horizontal edge the audit should find, with
      // a strength near 80. Values run from 107 to 202, so they fit in 8 bits, and equal channels
      // make the gray value equal to v.
      int v = (r >= 100 ? 190 : 110) + c / 16 + noise(rng);
      bg.at<cv::Vec3b>(r, c) = cv::Vec3b(v, v, v);
    }
  return bg;
}

// Writes an MJPG clip; blob(i) gives the centre of a dark ellipse in frame i, or (-1, -1) for none.
void write_clip(const std::filesystem::path& path, int frames, const std::function<cv::Point(int)>& blob) {
  // The writer is closed when the function returns, which completes the file before anyone opens
  // or cuts it.
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(kW, kH));
  // A fatal assertion leaves this function only; the caller carries on.
  ASSERT_TRUE(writer.isOpened());
  const cv::Mat bg = scene();
  for (int i = 0; i < frames; ++i) {
    // A cloned frame is needed because cv::Mat copies share their pixels, and drawing on a plain
    // copy would leave a trail of ellipses in bg.
    cv::Mat f = bg.clone();
    cv::Point p = blob(i);
    if (p.x >= 0) cv::ellipse(f, p, cv::Size(7, 5), 0, 0, 360, cv::Scalar(25, 25, 25), cv::FILLED);
    writer.write(f);
  }
}

// Back and forth between a and b over the clip.
int sweep(int i, int frames, int a, int b) {
  // t falls from 1 to 0 and rises again over the clip. With 60 frames from 30 to 130, frame 0
  // gives 30, frame 15 gives 80, frame 30 gives 130, and the way back follows.
  double t = std::fabs(std::fmod(2.0 * i / frames, 2.0) - 1.0);
  return static_cast<int>(std::lround(a + (b - a) * (1.0 - t)));
}

// Runs the command on a clip and returns its parsed report. It expects exit code 0 for any
// verdict, since a failed arena is still a completed audit, so callers must look at "status".
json::Value run_report(const std::filesystem::path& clip) {
  auto r = zt::run_module("arena_check", {"--video", clip.string(), "--rect", "10:10:80:80"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The report has to be a single line, because its consumer reads it by line.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  return json::loads(r.out);
}

}  // namespace

TEST(ArenaRect, ParseTable) {
  // A case holds either the expected rectangle or, with rect empty, the exact error text.
  struct Case {
    std::string text;
    std::optional<ac::PercentRect> rect;
    std::string error;
  };
  const std::string fit = "arena rect must fit inside the 0..100 percent frame";
  const std::string count = "arena rect must contain x:y:width:height";
  // The boundary cases are 100.0001, which equals the tolerance and passes, and 100.001, which
  // does not. In "10:20:30:40:" and "a:1:2" the count is off as well, but the unreadable number is
  // met first and decides the message.
  const std::vector<Case> cases = {
      {"10:20:30:40", ac::PercentRect{10, 20, 30, 40}, ""},
      {"10,5:20:30:40", ac::PercentRect{10.5, 20, 30, 40}, ""},
      {" 10 : 20 :\t30 : 40 ", ac::PercentRect{10, 20, 30, 40}, ""},
      {"0:0:100:100", ac::PercentRect{0, 0, 100, 100}, ""},
      {"0:0:100.0001:100", ac::PercentRect{0, 0, 100.0001, 100}, ""},
      {"-0:0:50:50", ac::PercentRect{0, 0, 50, 50}, ""},
      {"1e1:0:5E1:50", ac::PercentRect{10, 0, 50, 50}, ""},
      {"0:0:100.001:100", std::nullopt, fit},
      {"50:50:0:10", std::nullopt, fit},
      {"-1:0:50:50", std::nullopt, fit},
      {"inf:0:10:10", std::nullopt, fit},
      {"-inf:0:10:10", std::nullopt, fit},
      {"nan:0:10:10", std::nullopt, fit},
      {"10:20:30", std::nullopt, count},
      {"10:20:30:40:50", std::nullopt, count},
      {"10:20:30:40:", std::nullopt, "could not convert string to float: ''"},
      {"", std::nullopt, "could not convert string to float: ''"},
      {"a:1:2", std::nullopt, "could not convert string to float: 'a'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.rect) {
      EXPECT_EQ(ac::parse_percent_rect(c.text), *c.rect);
    } else {
      // The exact text matters here, so the exception is caught by hand; if the call returns,
      // ADD_FAILURE reports the missing error.
      try {
        ac::parse_percent_rect(c.text);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

TEST(ArenaRect, PixelCornersRoundHalfEvenAndClamp) {
  // The right corner comes from the sum: (10 + 30) % of 640 is 256, and (20 + 40) % of 480 is 288.
  EXPECT_EQ((ac::PercentRect{10, 20, 30, 40}.as_pixels(640, 480)), (ac::PixelRect{64, 96, 256, 288}));
  // 12.5 % of 20 is 2.5 and 37.5 % is 7.5. Rounding to even gives 2 and 8, whereas rounding halves
  // up would give 3 for the first.
  EXPECT_EQ(ac::PercentRect({12.5, 0, 10, 10}).as_pixels(20, 20).x1, 2);
  EXPECT_EQ(ac::PercentRect({37.5, 0, 10, 10}).as_pixels(20, 20).x1, 8);
  // 50.01 % of 640 is 320.064, so both corners land on 320 and the rectangle has no width.
  auto thin = ac::PercentRect{50, 50, 0.01, 10}.as_pixels(640, 480);
  EXPECT_EQ(thin.x1, 320);
  EXPECT_EQ(thin.x2, 320);
  // 80 + 70 reaches 150 pixels and is cut to the frame's 100. Such a rectangle can be built
  // directly, although the parser would refuse it.
  EXPECT_EQ(ac::PercentRect({80, 0, 70, 100}).as_pixels(100, 100).x2, 100);
  EXPECT_THROW(ac::PercentRect({NAN, 0, 1, 1}).as_pixels(10, 10), std::invalid_argument);
}

TEST(ArenaPlans, SampleAndBackgroundIndices) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ac::sample_indices(10, 3), (V{0, 3, 6, 9}));
  // A stride of 0 is treated as 1 and must not loop forever.
  EXPECT_EQ(ac::sample_indices(10, 0), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ac::sample_indices(5, 10), (V{0}));
  EXPECT_EQ(ac::sample_indices(0, 5), V{});
  EXPECT_EQ(ac::background_indices(1), (V{0}));
  // There are more samples than frames here, so repeated positions collapse and each frame appears
  // once.
  EXPECT_EQ(ac::background_indices(10).size(), 10u);
  EXPECT_EQ(ac::background_indices(41).back(), 40);
  EXPECT_EQ(ac::background_indices(41).size(), 41u);
  V every_ten;
  for (int i = 0; i <= 400; i += 10) every_ten.push_back(i);
  // The spacing is (401 - 1) / 40 = 10 exactly, so no position is lost to rounding down.
  EXPECT_EQ(ac::background_indices(401), every_ten);
  EXPECT_EQ(ac::background_indices(0), V{});
  // A single sample has no spacing: the first frame.
  EXPECT_EQ(ac::background_indices(50, 1), (V{0}));
  EXPECT_EQ(ac::background_indices(50, 0), V{});
}

TEST(ArenaImage, MotionBoxesAndEdges) {
  cv::Mat bg(120, 160, CV_8UC1, cv::Scalar(100));
  bg.rowRange(100, 120).setTo(180);
  cv::Mat frame;
  cv::cvtColor(bg, frame, cv::COLOR_GRAY2BGR);
  // An unchanged frame has a zero difference everywhere. The lower limit on the threshold is what
  // keeps the mask empty, since 0 >= 0 would mark the whole picture.
  EXPECT_TRUE(ac::motion_boxes(frame, bg).empty());

  // Two blobs: the larger comes first, whatever its contrast.
  cv::rectangle(frame, cv::Rect(20, 20, 8, 6), cv::Scalar(250, 250, 250), cv::FILLED);
  // This blob differs from the background by 40 and the smaller one by 150. It still ranks first,
  // because one contrast value is shared by the frame and the area decides.
  cv::rectangle(frame, cv::Rect(80, 40, 16, 12), cv::Scalar(60, 60, 60), cv::FILLED);
  auto boxes = ac::motion_boxes(frame, bg);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_GT(boxes[0].width * boxes[0].height, boxes[1].width * boxes[1].height);
  EXPECT_GT(boxes[0].score, boxes[1].score);
  // The 5 by 5 blur spreads a blob by up to two pixels on each side, hence the tolerance.
  EXPECT_NEAR(boxes[0].x, 80, 2);

  // A jump from 100 to 180 across the full width has a mean of exactly 80, and the edge is named
  // by the first row below it.
  auto edges = ac::persistent_horizontal_edges(bg);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].row, 100);
  EXPECT_EQ(edges[0].strength, 80.0);
  // One row has no neighbour to compare with. The flat image on the next line has neighbours, but
  // its differences of 0 stay under the minimum of 8.
  EXPECT_TRUE(ac::persistent_horizontal_edges(cv::Mat(1, 10, CV_8UC1, cv::Scalar(5))).empty());
  EXPECT_TRUE(ac::persistent_horizontal_edges(cv::Mat(50, 10, CV_8UC1, cv::Scalar(5))).empty());

  // Candidate rows 10, 11, 13 are one group; its strongest member wins, the first among equals.
  cv::Mat steps(40, 4, CV_8UC1, cv::Scalar(0));
  // The brightness rises by 20 at row 11, by 40 at row 12 and by 40 at row 14. The two jumps of 40
  // are differences 11 and 13, close enough to share a group; the tie goes to the earlier one,
  // which is reported as row 12.
  steps.rowRange(11, 40).setTo(20);
  steps.rowRange(12, 40).setTo(60);
  steps.rowRange(14, 40).setTo(100);
  auto grouped = ac::persistent_horizontal_edges(steps);
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].row, 12);
}

TEST(ArenaImage, EnvelopeAndInsideTest) {
  EXPECT_FALSE(ac::envelope({}).has_value());
  auto e = ac::envelope({{10, 20, 30, 40, 1.0}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->x_min, 10.0);
  // The lower border is y + height = 20 + 40, one past the last row of the box.
  EXPECT_EQ(e->y_max, 60.0);
  // The box fills the rectangle exactly, which shows that touching the borders counts as inside.
  EXPECT_EQ(ac::bbox_inside({10, 10, 20, 20, 0}, {10, 10, 30, 30}), std::make_pair(true, true));
  // The centre is at x = 10, right on the left border, and counts as inside, while the body begins
  // at 0 and does not. In the next case the centre is at 35, past the border at 30.
  EXPECT_EQ(ac::bbox_inside({0, 10, 20, 20, 0}, {10, 10, 30, 30}), std::make_pair(true, false));
  EXPECT_EQ(ac::bbox_inside({25, 25, 20, 20, 0}, {10, 10, 30, 30}), std::make_pair(false, false));
}

TEST(ArenaImage, EvenMedianDropsTheFraction) {
  zt::TempDir dir;
  auto path = dir / "two.avi";
  {
    // The enclosing block ends the writer's life, so the file is complete before the capture opens
    // it.
    cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(16, 16));
    for (int i = 0; i < 16; ++i) w.write(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(i % 2 ? 110 : 100)));
  }
  cv::VideoCapture cap(path.string(), cv::CAP_FFMPEG);
  ASSERT_TRUE(cap.isOpened());
  // All 16 frames are sampled, one more than the 15 the background needs here. An even number of
  // samples is what leads into the branch that averages the two middle values.
  cv::Mat bg = ac::build_gray_background(cap, 16);
  // Eight frames of each value; the median 105 +- jpeg noise stays between the two.
  EXPECT_GE(bg.at<std::uint8_t>(8, 8), 100);
  EXPECT_LE(bg.at<std::uint8_t>(8, 8), 110);
  cv::Mat f;
  // The last frame has index 15, so a read at 16 must report failure instead of handing back an
  // old picture.
  EXPECT_FALSE(ac::read_frame(cap, 16, f));
}

// The clips are costly to write, so they are made once for the suite and shared. Tests must leave
// them unchanged; those that need other files add them under new names.
class ArenaClips : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first, since path() dereferences dir_.
    dir_ = new zt::TempDir();
    const int n = 60;
    // With half axes of 7 and 5 the ellipse covers columns 23 to 137 at its extremes, well within
    // 16 to 144.
    write_clip(path("inside.avi"), n, [](int i) { return cv::Point(sweep(i, 60, 30, 130), 50); });
    // The centre column 141 is inside the border at 144, but the body reaches 148: clipped, yet
    // not outside.
    write_clip(path("crossing.avi"), n, [](int i) { return cv::Point(141, sweep(i, 60, 25, 90)); });
    // The body spans columns 145 to 159, wholly beyond the border and still just within the
    // picture.
    write_clip(path("outside.avi"), n, [](int i) { return cv::Point(152, sweep(i, 60, 25, 90)); });
    // Rows 109 to 119 lie below the arena's bottom at 108 and end at the last row of the picture.
    write_clip(path("bottom.avi"), n, [](int i) { return cv::Point(sweep(i, 60, 30, 130), 114); });
    write_clip(path("still.avi"), n, [](int) { return cv::Point(-1, -1); });
    // Ten frames are too few for the background, which needs 15 readable ones at the default
    // sample count.
    write_clip(path("short.avi"), 10, [](int i) { return cv::Point(30 + 8 * i, 50); });
    // A clip cut off in the middle of its frames.
    write_clip(path("truncated.avi"), n, [](int i) { return cv::Point(sweep(i, 60, 30, 130), 50); });
    // Cutting works on the finished file, so it has to follow write_clip. Half of the bytes leaves
    // some frames readable at the start and loses the later ones.
    auto size = std::filesystem::file_size(path("truncated.avi"));
    std::filesystem::resize_file(path("truncated.avi"), size / 2);
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path path(const std::string& name) { return *dir_ / name; }
  // A pointer, so that the directory is created during suite setup and removed in teardown, and
  // not at program start and exit.
  static zt::TempDir* dir_;
};
zt::TempDir* ArenaClips::dir_ = nullptr;

TEST_F(ArenaClips, ReportSchemaAndKeyOrder) {
  auto r = zt::run_module("arena_check", {"--video", path("inside.avi").string(), "--rect", "10:10:80:80"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  // Compact output has no space after a comma or a colon. Looking for those pairs in the whole
  // line works because the report's texts contain neither.
  EXPECT_EQ(r.out.find(", "), std::string::npos);
  EXPECT_EQ(r.out.find(": "), std::string::npos);
  auto rep = json::loads(r.out);
  std::vector<std::string> keys;
  // Iteration follows the order of the keys in the line, so the comparison below checks their
  // order and not just their presence.
  for (auto it = rep.begin(); it != rep.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema", "status", "video", "sampling", "arena_rect_percent", "arena_rect_px",
                                      "motion", "scene", "suggested_rect_percent", "confirmation_required"}));
  EXPECT_EQ(rep["schema"], "zorvela-arena-check-v1");
  EXPECT_EQ(json::dumps(rep["video"], json::compact()),
            "{\"path\":" + json::quote(path("inside.avi").string()) +
                ",\"width_px\":160,\"height_px\":120,\"frame_count\":60,\"fps\":10.0}");
  // Sixty frames at the default stride of 10 are sampled at 0, 10, 20, 30, 40 and 50.
  EXPECT_EQ(json::dumps(rep["sampling"], json::compact()),
            R"({"stride_frames":10,"requested_frames":6,"readable_frames":6,"frames_with_motion":6})");
  EXPECT_EQ(json::dumps(rep["arena_rect_percent"], json::compact()),
            R"({"x":10.0,"y":10.0,"width":80.0,"height":80.0})");
  // The far corners are 90 % of 160 and of 120, which is 144 and 108.
  EXPECT_EQ(json::dumps(rep["arena_rect_px"], json::compact()), R"({"x1":16,"y1":12,"x2":144,"y2":108})");
  std::vector<std::string> motion_keys;
  for (auto it = rep["motion"].begin(); it != rep["motion"].end(); ++it) motion_keys.push_back(it.key());
  EXPECT_EQ(motion_keys, (std::vector<std::string>{"observations", "outside_center_count", "clipped_body_count",
                                                   "outside_center_rate", "clipped_body_rate", "envelope_px"}));
  EXPECT_EQ(rep["confirmation_required"], true);
}

TEST_F(ArenaClips, EachClipGetsItsVerdict) {
  struct Case {
    std::string clip;
    std::string status;
    bool outside, clipped;
    std::optional<double> suggested_height;
  };
  // The floor edge lies at row 100 (83.3333 % of 120 rows). Motion reaching
  // row 97 needs 8 rows of margin, which passes the edge: the arena's own
  // bottom (row 108, 90 %) is then the suggestion.
  const std::vector<Case> cases = {
      {"inside.avi", "passed", false, false, 83.3333}, {"crossing.avi", "failed", false, true, 90.0},
      {"outside.avi", "failed", true, true, 90.0},     {"bottom.avi", "failed", true, true, 100.0},
      {"still.avi", "failed", false, false, 90.0},
  };
  // In "inside.avi" the motion stays near row 50, so the floor edge at row 100 lies below the
  // margin and becomes the suggestion. In "bottom.avi" the motion ends near the last row; the
  // margin is cut at the frame height, which gives 100 %.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    auto rep = run_report(path(c.clip));
    const auto& m = rep["motion"];
    EXPECT_EQ(rep["status"], c.status);
    EXPECT_EQ(m["outside_center_count"].get<int>() > 0, c.outside) << m;
    EXPECT_EQ(m["clipped_body_count"].get<int>() > 0, c.clipped) << m;
    EXPECT_EQ(rep["suggested_rect_percent"]["height"].get<double>(), *c.suggested_height);
    const auto& edges = rep["scene"]["persistent_horizontal_edges"];
    ASSERT_EQ(edges.size(), 1u) << edges;
    EXPECT_EQ(edges[0]["row"], 100);
    // The margin of 2 covers the scene's noise and the loss from JPEG compression.
    EXPECT_NEAR(edges[0]["strength"].get<double>(), 80.0, 2.0);
    // No motion means no evidence: both counts are 0, yet the rates are 1.0 and the verdict is
    // "failed". The arena's own bottom stays as the suggestion.
    if (c.clip == "still.avi") {
      EXPECT_EQ(m["observations"], 0);
      EXPECT_EQ(m["outside_center_rate"].get<double>(), 1.0);
      EXPECT_EQ(m["clipped_body_rate"].get<double>(), 1.0);
      EXPECT_TRUE(m["envelope_px"].is_null());
    } else {
      // One animal is expected by default, so each of the six sampled frames contributes its
      // strongest box and no more.
      EXPECT_EQ(m["observations"], 6);
    }
  }
}

TEST_F(ArenaClips, ErrorsAndUsage) {
  // A missing option: argparse's usage and error line under the module's own
  // name (the launch line's sys.argv[0] is "-c"), exit 2, nothing on stdout.
  auto usage = zt::run_module("arena_check", {"--video", path("inside.avi").string()});
  // Usage errors end with 2, errors raised by the audit with 1; the loop at the end of this test
  // checks the latter.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err,
            "usage: arena_check [-h] --video VIDEO --rect RECT\n"
            "                   [--expected-animals EXPECTED_ANIMALS]\n"
            "                   [--sample-stride-frames SAMPLE_STRIDE_FRAMES]\n"
            "arena_check: error: the following arguments are required: --rect\n");
  // The option's type is checked while parsing, so the video "x" is never looked for.
  auto bad_int = zt::run_module("arena_check", {"--video", "x", "--rect", "1:1:1:1", "--expected-animals", "two"});
  EXPECT_EQ(bad_int.exit_code, 2);
  EXPECT_NE(bad_int.err.find("arena_check: error: argument --expected-animals: invalid int value: 'two'\n"),
            std::string::npos);
  auto help = zt::run_module("arena_check", {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Audit an arena against sparse whole-video motion"), std::string::npos);

  // Video backends may print their own messages to stderr first, so just the last non-empty line
  // is compared. If no newline remains, the whole text is that line.
  auto last_line = [](const std::string& err) {
    std::string s = err;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string missing = (*dir_ / "missing.avi").string();
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  const std::vector<Case> cases = {
      {{"--video", missing, "--rect", "10:10:80:80"}, "cannot open video: " + missing},
      // Not a file: never handed to a backend as a URL or an image pattern.
      {{"--video", dir_->str(), "--rect", "10:10:80:80"}, "cannot open video: " + dir_->str()},
      {{"--video", (*dir_ / "frame%03d.png").string(), "--rect", "10:10:80:80"},
       "cannot open video: " + (*dir_ / "frame%03d.png").string()},
      {{"--video", path("short.avi").string(), "--rect", "10:10:80:80"},
       "insufficient readable frames for arena check background"},
      // A picture OpenCV's reader would convert past its planes' ends.
      {{"--video", cropped, "--rect", "10:10:80:80"},
       "Cannot read video: " + cropped +
           ": its picture is cropped from the top or left; re-encode it without cropping"},
      // The rectangle is checked before the video is opened.
      {{"--video", missing, "--rect", "10:10:95:80"}, "arena rect must fit inside the 0..100 percent frame"},
  };
  for (const auto& c : cases) {
    auto r = zt::run_module("arena_check", c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, "");
    // A search rather than an equality, because the line begins with the kind of the error.
    EXPECT_NE(last_line(r.err).find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(ArenaClips, TruncatedClipAndStrideOptions) {
  // Both numbers are out of range on purpose and are raised to 1 instead of being refused.
  auto r = zt::run_module("arena_check", {"--video", path("truncated.avi").string(), "--rect", "10:10:80:80",
                                          "--sample-stride-frames", "0", "--expected-animals", "-4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto rep = json::loads(r.out);
  EXPECT_EQ(rep["sampling"]["stride_frames"], 1);
  // At stride 1 every frame the container announces is requested. In a cut file that is more than
  // can be decoded, and the missing frames lower readable_frames without failing the run.
  EXPECT_EQ(rep["sampling"]["requested_frames"], rep["video"]["frame_count"]);
  EXPECT_LT(rep["sampling"]["readable_frames"].get<int>(), rep["sampling"]["requested_frames"].get<int>());
  // With one box kept per frame, the number of observations equals the number of frames that
  // showed motion.
  EXPECT_EQ(rep["motion"]["observations"], rep["sampling"]["frames_with_motion"]);
}

TEST(ArenaReport, NonFiniteNumbersStayReadable) {
  json::Value rep = {{"schema", ac::SCHEMA}, {"video", {{"path", "caf\xc3\xa9.avi"}, {"fps", NAN}}}};
  EXPECT_EQ(ac::report_line(rep),
            "{\"schema\":\"zorvela-arena-check-v1\",\"video\":{\"path\":\"caf\xc3\xa9.avi\",\"fps\":null}}\n");
}

TEST_F(ArenaClips, NonAsciiPathIsWrittenAsItIs) {
  // The name contains a space as well as two-byte UTF-8 letters, and both must survive in the
  // report.
  const auto named = *dir_ / "caf\xc3\xa9 \xc3\xbc.avi";
  std::filesystem::copy_file(path("still.avi"), named, std::filesystem::copy_options::overwrite_existing);
  auto r = zt::run_module("arena_check", {"--video", named.string(), "--rect", "10:10:80:80"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"path\":\"" + named.string() + "\""), std::string::npos) << r.out;
}

// The command line turns --video into a path first: the report names the
// path as such, and a trailing separator does not keep the video from opening.
TEST_F(ArenaClips, VideoOptionIsTakenAsAPath) {
  // Pairs of the text as written and the text as reported. Doubled slashes, "." parts and the
  // trailing slash disappear, while ".." stays, because removing it could lead elsewhere if "sub"
  // were a symbolic link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./inside.avi", "inside.avi"},
      {"sub//../inside.avi/", "sub/../inside.avi"},
      {"././inside.avi", "inside.avi"},
  };
  // The system resolves "sub/.." by passing through the directory, so it has to exist.
  std::filesystem::create_directories(*dir_ / "sub");
  for (const auto& [written, named] : cases) {
    SCOPED_TRACE(written);
    // The last argument makes the fixture's directory the working directory, which the relative
    // paths need.
    auto r = zt::run_module("arena_check", {"--video", written, "--rect", "10:10:80:80"}, {}, dir_->str());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::loads(r.out)["video"]["path"], named);
  }
}

TEST_F(ArenaClips, PythonInterface) {
  // Checks that the Python rectangle is immutable, hashable and compared by value, and that paths
  // may be given as pathlib objects. The pixel corners follow from 10.5 % of 640 = 67.2 and 40.5 %
  // = 259.2, rounded to 67 and 259. Sixty frames at stride 20 give the three requested frames 0,
  // 20 and 40.
  auto r = zt::run_python(R"PY(
import sys, pathlib, arena_check as ac
assert ac.SCHEMA == "zorvela-arena-check-v1"
r = ac.parse_percent_rect("10,5:20:30:40")
assert r == ac.PercentRect(10.5, 20.0, 30.0, 40.0) and hash(r) == hash(ac.PercentRect(10.5, 20, 30, 40))
assert r.as_pixels(640, 480) == (67, 96, 259, 288)
try:
    r.x = 1.0
    raise SystemExit("mutable")
except AttributeError:
    pass
for text, kind in (("1:2:3", ValueError), ("a:1:1:1", ValueError), ("0:0:101:1", ValueError)):
    try:
        ac.parse_percent_rect(text)
        raise SystemExit("accepted " + text)
    except kind:
        pass
assert ac._bbox_inside((0, 10, 20, 20, 0.5), (10, 10, 30, 30)) == (True, False)
assert ac._envelope(iter([(10, 20, 30, 40, 1.0)])) == {"x_min": 10.0, "y_min": 20.0, "x_max": 40.0, "y_max": 60.0}
report = ac.audit_video_arena(pathlib.Path(sys.argv[1]), r, expected_animals=2, sample_stride_frames=20)
assert list(report)[:2] == ["schema", "status"] and report["sampling"]["requested_frames"] == 3, report
try:
    ac.audit_video_arena(sys.argv[1] + ".missing", r)
except RuntimeError as e:
    assert str(e) == "cannot open video: " + sys.argv[1] + ".missing"
print("ok")
)PY",
                          {path("inside.avi").string()});
  // A failed assert in the script gives a nonzero exit code, and the attached stderr shows which
  // one it was.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST(ArenaImage, EdgesMatchNumpyFloat32) {
  // Rows with random brightness steps and noise, so the float32 means and the
  // 98.5th percentile decide which rows qualify.
  cv::Mat bg(300, 333, CV_8UC1);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> step(0, 40), noise(0, 9);
  int level = 100;
  for (int r = 0; r < bg.rows; ++r) {
    // The level changes at irregular rows and a new level may be close to the old one, so some
    // steps are strong and others weak. The highest value is 200 + 9, which fits in 8 bits.
    if (r % 37 == 0 || r % 53 == 1) level = 40 + step(rng) * 4;
    for (int c = 0; c < bg.cols; ++c) bg.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(level + noise(rng));
  }
  zt::TempDir dir;
  const auto raw = dir / "bg.raw";
  // The matrix was allocated in one piece with one byte per pixel, so total() bytes from data are
  // the rows without gaps, as the reshape in the script expects.
  zt::write_text(raw, std::string(reinterpret_cast<const char*>(bg.data), bg.total()));
  // The script repeats the steps in numpy's float32. Its key (d, -i) prefers the smaller row among
  // equal strengths, which matches the strict comparison in the C++ loop.
  auto r = zt::run_python(R"PY(
import json, sys, numpy as np
bg = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(300, 333)
d = np.abs(np.diff(bg.astype(np.float32), axis=0)).mean(axis=1)
cutoff = max(8.0, float(np.percentile(d, 98.5)))
groups = []
for i in np.flatnonzero(d >= cutoff):
    if not groups or i > groups[-1][-1] + 2: groups.append([int(i)])
    else: groups[-1].append(int(i))
out = []
for g in groups:
    best = max(g, key=lambda i: (float(d[i]), -i))
    out.append({"row": best + 1, "strength": round(float(d[best]), 4)})
print(json.dumps(out))
)PY",
                          {raw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value ours = json::Value::array();
  for (const auto& e : ac::persistent_horizontal_edges(bg)) ours.push_back({{"row", e.row}, {"strength", e.strength}});
  // Comparing the text also checks key order and number formatting; the newline is the one print
  // adds.
  EXPECT_EQ(json::dumps(ours) + "\n", r.out);
  // Two empty lists would agree as well, so at least two edges are required.
  EXPECT_GE(ours.size(), 2u);
}

// From Python: the parser build_parser gives, and main raising the audit's
// error to an in-process starter rather than turning it into a status.
TEST(ArenaCommandLine, ParserAndMainFromPython) {
  // The script prints a line for each outcome, and the whole output is compared below. The
  // rectangle 0:0:101:1 is refused before the missing video is looked at, so main raises
  // ValueError. In the last loop the real streams are restored in finally, before the result is
  // printed.
  auto r = zt::run_python(R"(
import sys, arena_check as a
ns = a.build_parser().parse_args(["--video", "v.mp4", "--rect", "1:2:3:4"])
print(ns.video, ns.rect, ns.expected_animals, ns.sample_stride_frames)
try:
    a.build_parser().parse_args(["--rect", "1:2:3:4"])
except SystemExit as e:
    print("exit", e.code)
sys.argv = ["arena_check", "--video", "/nonexistent.mp4", "--rect", "0:0:101:1"]
try:
    a.main()
except ValueError as e:
    print("ValueError", e)
import io
for argv in (["arena_check", "--rect", "1:2:3:4"], ["arena_check", "--video", "v", "--rect", "1:2:3:4", "--expected-animals", "x"], ["arena_check", "-h"]):
    sys.argv = argv
    out, err = io.StringIO(), io.StringIO()
    sys.stdout, sys.stderr = out, err
    try:
        got = ("returned", a.main())
    except SystemExit as e:
        got = ("exit", e.code)
    finally:
        sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
    print(*got, err.getvalue().startswith("usage: arena_check"), out.getvalue().startswith("usage: arena_check"))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first line shows the defaults 1 and 10. The last three show where the usage text goes: to
  // stderr with exit code 2 for a missing or malformed option, to stdout with 0 for -h.
  EXPECT_EQ(r.out,
            "v.mp4 1:2:3:4 1 10\nexit 2\nValueError arena rect must fit inside the 0..100 percent frame\n"
            "exit 2 True False\nexit 2 True False\nexit 0 False True\n");
}
