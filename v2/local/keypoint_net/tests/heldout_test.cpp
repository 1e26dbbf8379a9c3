// The shipped template on held-out renders: rows measured from each fish's
// blob as a tracker would give them, scored against the renderer's own head
// and tail tip, beside the body-state enrichment's motion-axis proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/process.h"
#include "keypoint_net/keypoint_net.h"
#include "posture_annotate/enrich.h"
#include "testing/support.h"

namespace kn = zorvela::keypoint_net;
namespace pa = zorvela::posture_annotate;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;

namespace {

// Sent to the renderer, used as the loop bound for clip-00 to clip-05, and a factor in the least
// number of scored rows.
constexpr int kClips = 6;
// Today's figures, with a little room (the test prints the full table):
// head median 0.150 / p90 0.502 body lengths with boxes, median 0.228
// without, 0.089 and 0.106 of the rows with swapped ends.
constexpr double HELDOUT_BOXED_HEAD_MEDIAN_BL = 0.17;
constexpr double HELDOUT_BOXED_HEAD_P90_BL = 0.55;
constexpr double HELDOUT_BOXLESS_HEAD_MEDIAN_BL = 0.25;
// One limit for rows with and without boxes, so it has to leave room above the larger share,
// 0.106.
constexpr double HELDOUT_SWAPPED_SHARE = 0.12;

// Collects head and tail errors for one method, in pixels and in body lengths, so that fish of
// different sizes can be compared.
struct Scores {
  std::vector<double> head_px, tail_px, head_bl, tail_bl;
  int swapped = 0, rows = 0;
  void add(double hx, double hy, double tx, double ty, const json::Value& truth) {
    const double thx = truth["head"][0].get<double>(), thy = truth["head"][1].get<double>();
    const double ttx = truth["tail_tip"][0].get<double>(), tty = truth["tail_tip"][1].get<double>();
    const double length = truth["length"].get<double>();
    const double head = std::hypot(hx - thx, hy - thy), tail = std::hypot(tx - ttx, ty - tty);
    head_px.push_back(head), tail_px.push_back(tail), head_bl.push_back(head / length),
        tail_bl.push_back(tail / length);
    // Ends count as swapped when the estimated head lies nearer to the true tail tip than to the
    // true head; a tie does not count.
    if (std::hypot(hx - ttx, hy - tty) < head) ++swapped;
    ++rows;
  }
  // Takes the vector by value because it sorts it. The result is interpolated between neighbours:
  // with 4 values and q 0.9 the position is 2.7, so it lies 0.7 of the way from the third value to
  // the fourth.
  static double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(at);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
  }
  // With no rows the share is 1.0, so an empty score fails the limit instead of passing it.
  double swapped_share() const { return rows ? static_cast<double>(swapped) / rows : 1.0; }
  std::string line(const char* name) const {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%-22s rows %4d  head px median %6.2f p90 %6.2f (BL %.3f / %.3f)  tail px median %6.2f p90 %6.2f "
                  "(BL %.3f / %.3f)  swapped %.3f",
                  name, rows, quantile(head_px, 0.5), quantile(head_px, 0.9), quantile(head_bl, 0.5),
                  quantile(head_bl, 0.9), quantile(tail_px, 0.5), quantile(tail_px, 0.9), quantile(tail_bl, 0.5),
                  quantile(tail_bl, 0.9), swapped_share());
    return buf;
  }
};

// Rows of one clip: centroid, box and area of the largest blob darker than
// the clip's median background.
json::Value measured_rows(const stdfs::path& video, double fps, bool with_boxes) {
  cv::VideoCapture capture(video.string());
  std::vector<cv::Mat> frames;
  cv::Mat frame, grey;
  while (capture.read(frame)) {
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    // A cv::Mat copy shares its pixels, and grey is written again for the next frame, so each
    // stored frame needs its own clone.
    frames.push_back(grey.clone());
  }
  cv::Mat background(frames[0].size(), CV_8UC1);
  std::vector<uchar> column(frames.size());
  // The background is the median of each pixel over time. A moving fish drops out wherever it
  // covers a pixel in less than half of the frames.
  for (int y = 0; y < background.rows; ++y)
    for (int x = 0; x < background.cols; ++x) {
      for (std::size_t k = 0; k < frames.size(); ++k) column[k] = frames[k].at<uchar>(y, x);
      // Puts just the middle element in its sorted place, which is enough for a median. For an
      // even count this is the upper of the two middle values.
      std::nth_element(column.begin(), column.begin() + column.size() / 2, column.end());
      background.at<uchar>(y, x) = column[column.size() / 2];
    }
  json::Value rows = json::Value::array();
  for (std::size_t k = 0; k < frames.size(); ++k) {
    cv::Mat diff, mask;
    // The subtraction stops at 0, so brighter pixels vanish. Background 200 and frame 150 give 50,
    // which passes the threshold of 25; frame 220 gives 0.
    cv::subtract(background, frames[k], diff);
    cv::threshold(diff, mask, 25, 255, cv::THRESH_BINARY);
    // Opening removes specks smaller than the 3 by 3 element before contours are taken.
    cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    // The num starts at 1 while time starts at 0; the scoring below subtracts 1 to find the
    // matching truth frame.
    json::Value row = {{"num", static_cast<int>(k) + 1}, {"time", static_cast<double>(k) / fps}};
    const auto best = std::max_element(contours.begin(), contours.end(), [](const auto& a, const auto& b) {
      return cv::contourArea(a) < cv::contourArea(b);
    });
    // The end check must come first, as a frame without contours has nothing to dereference. The
    // area limit also keeps m00 above zero for the divisions below.
    if (best != contours.end() && cv::contourArea(*best) > 10) {
      const cv::Moments m = cv::moments(*best);
      const cv::Rect box = cv::boundingRect(*best);
      row["x"] = m.m10 / m.m00;
      row["y"] = m.m01 / m.m00;
      row["area"] = m.m00;
      // Area is written either way, so the boxless run lacks just the width and height.
      if (with_boxes) {
        row["w"] = box.width;
        row["h"] = box.height;
      }
    }
    // A frame without a blob still adds a row, with num and time alone, so the rows stay one per
    // frame.
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Renders the clips, measures their rows, and scores the template with and without boxes next to
// the enrichment's proxy.
TEST(PoseModelHeldOut, TemplateAgainstRenderedTruth) {
  zt::TempDir dir;
  zorvela::proc::SpawnOptions o;
  o.argv = {zt::python_executable(), std::string(ZORVELA_RENDER_DIR) + "/fish_pose_heldout.py", dir.str(),
            std::to_string(kClips)};
  auto rendered = zorvela::proc::run(o, std::chrono::minutes(3));
  // Stops the test here, because the steps below read the files the renderer writes; its error
  // output is shown.
  ASSERT_EQ(rendered.exit_code, 0) << rendered.err;
  const json::Value model = kn::load_bundled_pose_model().model;
  Scores boxed, boxless, proxy;
  for (int c = 0; c < kClips; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "clip-%02d", c);
    const json::Value truth = json::loads(zt::read_text(dir / (std::string(name) + ".json")));
    const double fps = truth["fps"].get<double>();
    for (bool with_boxes : {true, false}) {
      const json::Value rows = measured_rows(dir / (std::string(name) + ".avi"), fps, with_boxes);
      const kn::Applied applied = kn::apply_pose_template_to_rows(rows, model);
      for (const auto& row : applied.rows) {
        // Rows without a pose are left out of the error figures, so they show up as a lower row
        // count instead.
        if (row["native_pose_status"] != "template_estimate") continue;
        const json::Value& t = truth["frames"][row["num"].get<int>() - 1];
        (with_boxes ? boxed : boxless)
            .add(row["head_x"].get<double>(), row["head_y"].get<double>(), row["tail_tip_x"].get<double>(),
                 row["tail_tip_y"].get<double>(), t);
      }
      // The proxy is scored once per clip, from the rows with boxes.
      if (!with_boxes) continue;
      // The enrichment works on pyrepr values, so the JSON rows are converted first.
      std::vector<zorvela::pyrepr::Value> literal;
      for (const auto& row : rows) literal.push_back(zorvela::pyrepr::from_json(row));
      for (const auto& row : pa::enrich_track_rows(literal, fps).rows) {
        // The enrichment may leave a row without a head, and such rows are not scored.
        if (!row.contains("head_x")) continue;
        const json::Value& t = truth["frames"][static_cast<int>(row.find("num")->as_int()) - 1];
        proxy.add(row.find("head_x")->as_double(), row.find("head_y")->as_double(), row.find("tail_tip_x")->as_double(),
                  row.find("tail_tip_y")->as_double(), t);
      }
    }
  }
  // Printed before the checks, so the full table is there to read when a limit fails.
  std::printf("%s\n%s\n%s\n", boxed.line("template, with boxes").c_str(), boxless.line("template, no boxes").c_str(),
              proxy.line("motion-axis proxy").c_str());
  // More than 180 rows, an average of over 30 per clip, must be scored, so good figures cannot
  // come from a handful of easy rows.
  ASSERT_GT(boxed.rows, kClips * 30);
  // The proxy is there for comparison: it needs enough rows, but its errors have no limit.
  ASSERT_GT(proxy.rows, kClips * 30);
  // Floors at the figures measured when the shipped model was made.
  EXPECT_LT(Scores::quantile(boxed.head_bl, 0.5), HELDOUT_BOXED_HEAD_MEDIAN_BL);
  // The 90th percentile guards the poor rows, where swapped ends give large errors that a median
  // would hide.
  EXPECT_LT(Scores::quantile(boxed.head_bl, 0.9), HELDOUT_BOXED_HEAD_P90_BL);
  EXPECT_LT(Scores::quantile(boxless.head_bl, 0.5), HELDOUT_BOXLESS_HEAD_MEDIAN_BL);
  EXPECT_LT(boxed.swapped_share(), HELDOUT_SWAPPED_SHARE);
  EXPECT_LT(boxless.swapped_share(), HELDOUT_SWAPPED_SHARE);
}
