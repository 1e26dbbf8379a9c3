/*
 * Produces the pictures of the dataset: a contrast-enhanced crop, a crop with the motion hint
 * drawn on it, and a contact sheet of thumbnails. overlay_points does the geometry apart from the
 * drawing, and draw_overlay paints what it returns. write_contact_sheet works from files instead
 * of matrices, so the enhanced images must be on disk before it runs. Colours are in OpenCV's
 * blue, green, red order throughout.
 */
#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "keypoint_corpus/corpus.h"

namespace zorvela::keypoint_corpus {

namespace {

// Halves go to the even neighbour, as in Python's round(): 2.5 gives 2 and 3.5 gives 4.
int rint_even(double v) { return static_cast<int>(round_half_even_int(v)); }

}  // namespace

// Takes a BGR image and equalizes the lightness plane alone, in Lab space, so local contrast rises
// without the colour planes being touched at that step.
cv::Mat enhance_crop(const cv::Mat& image) {
  cv::Mat lab;
  cv::cvtColor(image, lab, cv::COLOR_BGR2Lab);
  std::vector<cv::Mat> planes;
  cv::split(lab, planes);
  cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
  cv::Mat l;
  clahe->apply(planes[0], l);
  planes[0] = l;
  cv::Mat merged, bgr, out;
  cv::merge(planes, merged);
  cv::cvtColor(merged, bgr, cv::COLOR_Lab2BGR);
  // Each channel becomes 1.25 * v + 8, saturated to 255: 100 turns into 133, and values from 198
  // up become 255.
  cv::convertScaleAbs(bgr, out, 1.25, 8);
  return out;
}

// Converts full-frame positions to crop pixels. With centroid (320.5, 200), origin (100, 50), axis
// (1, 0) and body length 44, the centre is (220, 150), the head (242, 150) and the tail (198,
// 150).
OverlayPoints overlay_points(std::pair<double, double> centroid, std::optional<std::pair<double, double>> pseudo_axis,
                             std::pair<std::int64_t, std::int64_t> origin, double body_length) {
  OverlayPoints p;
  const int cx = rint_even(centroid.first - static_cast<double>(origin.first));
  const int cy = rint_even(centroid.second - static_cast<double>(origin.second));
  p.centroid = {cx, cy};
  // putText takes the lower left corner of the text, so the minimum y of 14 leaves room for the
  // letters at the top edge.
  p.caption = {std::max(2, cx + 6), std::max(14, cy - 6)};
  if (pseudo_axis) {
    // Bodies shorter than 24 pixels still get an arrow reaching 12 pixels to each side.
    const double half = std::max(12.0, body_length / 2.0);
    const auto [dx, dy] = *pseudo_axis;
    p.head = std::array<int, 2>{rint_even(cx + dx * half), rint_even(cy + dy * half)};
    p.tail = std::array<int, 2>{rint_even(cx - dx * half), rint_even(cy - dy * half)};
  }
  return p;
}

cv::Mat draw_overlay(const cv::Mat& image, std::pair<double, double> centroid,
                     std::optional<std::pair<double, double>> pseudo_axis, std::pair<std::int64_t, std::int64_t> origin,
                     double body_length) {
  // cv::Mat copies share pixels; without the clone the marks would be drawn into the caller's
  // crop.
  cv::Mat out = image.clone();
  const OverlayPoints p = overlay_points(centroid, pseudo_axis, origin, body_length);
  const cv::Scalar yellow(0, 255, 255), orange(0, 80, 255), red(0, 0, 255), blue(255, 0, 0);
  cv::circle(out, {p.centroid[0], p.centroid[1]}, 4, yellow, -1);
  cv::putText(out, "track centroid", {p.caption[0], p.caption[1]}, cv::FONT_HERSHEY_SIMPLEX, 0.38, yellow, 1);
  // overlay_points sets head and tail together, so this one test also covers reading p.tail below.
  if (!p.head) return out;
  cv::Point head((*p.head)[0], (*p.head)[1]), tail((*p.tail)[0], (*p.tail)[1]);
  cv::arrowedLine(out, tail, head, orange, 2, cv::LINE_8, 0, 0.2);
  cv::circle(out, head, 5, red, -1);
  cv::circle(out, tail, 5, blue, -1);
  cv::putText(out, "motion-axis hint only", {6, 16}, cv::FONT_HERSHEY_SIMPLEX, 0.45, orange, 1);
  return out;
}

std::optional<std::filesystem::path> write_contact_sheet(const std::filesystem::path& output_dir,
                                                         const json::Value& samples, std::size_t max_items) {
  if (!samples.is_array() || samples.empty()) return std::nullopt;
  constexpr int kTile = 160, kLabel = 26, kColumns = 8;
  const std::size_t taken = std::min(samples.size(), max_items);
  // Rounds up to whole rows: 9 samples need 2 rows, a sheet of 1280 by 372 pixels.
  const int rows = static_cast<int>((taken + kColumns - 1) / kColumns);
  cv::Mat sheet(rows * (kTile + kLabel), kColumns * kTile, CV_8UC3, cv::Scalar(20, 24, 32));
  for (std::size_t i = 0; i < taken; ++i) {
    const json::Value& s = samples[i];
    const std::filesystem::path image_path = output_dir / s.at("enhanced_image").get<std::string>();
    cv::Mat image = cv::imread(image_path.string(), cv::IMREAD_COLOR);
    // An unreadable image leaves its tile blank. Positions come from i, so later tiles do not move
    // up.
    if (image.empty()) continue;
    const int w = image.cols, h = image.rows;
    // Fits the longer side to the tile, enlarging small crops as well. A 320x200 image scales by
    // 0.5 to 160x100 and sits 30 pixels below the tile's top.
    const double scale = std::min(160.0 / std::max(w, 1), 160.0 / std::max(h, 1));
    // A very narrow image could truncate to zero pixels, which cv::resize refuses; 1000x2 would
    // give a height of 0.
    const int tw = std::max(1, static_cast<int>(w * scale)), th = std::max(1, static_cast<int>(h * scale));
    cv::Mat thumb;
    cv::resize(image, thumb, cv::Size(tw, th));
    const int x0 = static_cast<int>(i % kColumns) * kTile, y0 = static_cast<int>(i / kColumns) * (kTile + kLabel);
    // The rectangle has exactly the thumbnail's size and type, so copyTo writes into the sheet; on
    // a mismatch it would allocate a new matrix and leave the sheet unchanged.
    thumb.copyTo(sheet(cv::Rect(x0 + (kTile - tw) / 2, y0 + (kTile - th) / 2, tw, th)));
    const json::Value& group = s.at("group");
    std::string caption =
        (group.is_string() ? group.get<std::string>() : json::dumps(group)) + " f" + json::dumps(s.at("frame_num"));
    // First 22 code points, not bytes.
    std::size_t cut = 0, points = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so they are stepped over with their
    // lead byte and the cut falls between characters.
    while (cut < caption.size() && points < 22) {
      ++points;
      ++cut;
      while (cut < caption.size() && (static_cast<unsigned char>(caption[cut]) & 0xC0) == 0x80) ++cut;
    }
    caption.resize(cut);
    cv::putText(sheet, caption, {x0 + 4, y0 + kTile + 18}, cv::FONT_HERSHEY_SIMPLEX, 0.42, cv::Scalar(220, 230, 240), 1,
                cv::LINE_AA);
  }
  const std::filesystem::path path = output_dir / "contact_sheet.jpg";
  cv::imwrite(path.string(), sheet, {cv::IMWRITE_JPEG_QUALITY, 90});
  return path;
}

}  // namespace zorvela::keypoint_corpus
