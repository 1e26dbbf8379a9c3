/*
 * Checks whether motion found across a video stays inside a rectangle given in percent, and prints
 * a one-line JSON report. An audit first takes a per-pixel median of spread-out frames as the
 * still background, then compares sampled frames with it to get scored motion boxes. Those boxes
 * are tested against the rectangle in pixels, merged into one envelope, and combined with strong
 * horizontal edges of the background to suggest a bottom border. The background has to exist
 * before any sample is judged, and both passes move the position of the same capture. Bad input
 * travels as exceptions, which the outermost function turns into a stderr line and status 1.
 */
#include "arena_check/arena_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/argparse.h"
#include "common/stats.h"
#include "common/wanted_frames.h"

namespace zorvela::arena_check {

namespace {

// The small excess over 100 absorbs decimal rounding in a sum such as x + w. 100.0001 itself still
// passes, while 100.001 is refused.
constexpr double kRectTolerance = 100.0001;

// Follows Python's int(round(v)), including its two error kinds. The checks come first because
// converting a non-finite double to an integer is undefined in C++. Halves go to the even
// neighbour: 2.5 gives 2 and 7.5 gives 8.
std::int64_t to_pixel(double v) {
  if (std::isnan(v)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(v)) throw std::overflow_error("cannot convert float infinity to integer");
  return round_half_even_int(v);
}

// numpy.percentile(q) of all pixels of an 8-bit single-channel image, through its histogram.
double percentile_u8(const cv::Mat& image, double q) {
  std::array<std::uint64_t, 256> hist{};
  for (int r = 0; r < image.rows; ++r) {
    const std::uint8_t* p = image.ptr<std::uint8_t>(r);
    for (int c = 0; c < image.cols; ++c) ++hist[p[c]];
  }
  // The zero test below must come before any n - 1, which would wrap around in unsigned
  // arithmetic.
  const std::uint64_t n = static_cast<std::uint64_t>(image.total());
  if (n == 0) return std::nan("");
  // The position lies on a zero-based scale of sorted pixels. For 19200 pixels and q = 97 it is
  // 19199 * 0.97 = 18623.03, so the result lies 0.03 of the way from sorted pixel 18623 to the
  // next.
  double index = (static_cast<double>(n) - 1.0) * (q / 100.0);
  double lo = std::floor(index);
  auto i = static_cast<std::uint64_t>(lo);
  // Finds the k-th smallest pixel, counting from zero, as the first value whose running count
  // exceeds k. With three pixels of 0 and one of 5, k = 2 gives 0 and k = 3 gives 5.
  auto order_stat = [&](std::uint64_t k) {
    std::uint64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += hist[v];
      if (seen > k) return static_cast<double>(v);
    }
    return 255.0;
  };
  // At the last pixel there is no i + 1 to interpolate towards. This also covers an image of one
  // pixel.
  if (i >= n - 1) return order_stat(n - 1);
  return stats::lerp_numpy(order_stat(i), order_stat(i + 1), index - lo);
}

// The farthest a sample is read on to from the one before; past it a seek
// decodes less.
constexpr std::int64_t kReadOnFrames = 64;

}  // namespace

// Both corners are rounded on their own from the percent sums, rather than adding a rounded width
// to x1. A very thin rectangle can therefore collapse: x = 50 and width = 0.01 on 640 pixels give
// 320 and 320.064, so x1 and x2 are both 320. Clamping follows the rounding and keeps the corners
// within 0 and the frame size, the size itself included.
PixelRect PercentRect::as_pixels(std::int64_t frame_width, std::int64_t frame_height) const {
  const double fw = static_cast<double>(frame_width), fh = static_cast<double>(frame_height);
  auto clamp = [](std::int64_t v, std::int64_t hi) {
    return static_cast<int>(std::max<std::int64_t>(0, std::min(hi, v)));
  };
  std::int64_t x1 = to_pixel(x * fw / 100.0);
  std::int64_t y1 = to_pixel(y * fh / 100.0);
  std::int64_t x2 = to_pixel((x + width) * fw / 100.0);
  std::int64_t y2 = to_pixel((y + height) * fh / 100.0);
  return {clamp(x1, frame_width), clamp(y1, frame_height), clamp(x2, frame_width), clamp(y2, frame_height)};
}

// Reads "x:y:width:height" and throws std::invalid_argument on anything else. Pieces are converted
// as they are split off, so a malformed number is reported before a wrong count: "a:1:2" complains
// about 'a'. A trailing colon leaves an empty fifth piece, which fails as a number.
PercentRect parse_percent_rect(const std::string& value) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = value.find(':', start);
    std::string piece = value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // A decimal comma is accepted, so "10,5" reads as 10.5. The error text below quotes the piece
    // after this replacement.
    std::replace(piece.begin(), piece.end(), ',', '.');
    auto number = py::parse_float(piece);
    if (!number) throw std::invalid_argument("could not convert string to float: " + argparse::python_str_repr(piece));
    numbers.push_back(*number);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The count has to be settled before the four elements are indexed.
  if (numbers.size() != 4) throw std::invalid_argument("arena rect must contain x:y:width:height");
  const double x = numbers[0], y = numbers[1], w = numbers[2], h = numbers[3];
  // A NaN passes every comparison below; refuse it here rather than at the pixel conversion.
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > kRectTolerance || y + h > kRectTolerance ||
      std::isnan(x + y + w + h))
    throw std::invalid_argument("arena rect must fit inside the 0..100 percent frame");
  return {x, y, w, h};
}

// Returns ascending frame numbers, which the audit relies on when it reads forward from one sample
// to the next. A frame count of zero or less gives an empty list.
std::vector<std::int64_t> sample_indices(std::int64_t frame_count, std::int64_t stride) {
  std::vector<std::int64_t> out;
  if (frame_count <= 0) return out;
  // A stride of zero or less would keep the loop below from ever reaching frame_count.
  const std::int64_t s = std::max<std::int64_t>(1, stride);
  for (std::int64_t i = 0; i < frame_count; i += s) out.push_back(i);
  return out;
}

// Spreads sample_count positions evenly from the first frame to the last, rounds them down and
// removes repeats, so a short clip yields fewer indices than asked for. With 10 frames and 41
// samples the step is 9 / 40 = 0.225, and the result is just 0 to 9.
std::vector<std::int64_t> background_indices(std::int64_t frame_count, std::int64_t sample_count) {
  std::vector<std::int64_t> out;
  if (frame_count <= 0 || sample_count <= 0) return out;
  const std::int64_t last = std::max<std::int64_t>(0, frame_count - 1);
  // One sample has no spacing to divide by; it is the first frame.
  if (sample_count == 1) return {0};
  const double step = static_cast<double>(last) / static_cast<double>(sample_count - 1);
  for (std::int64_t i = 0; i < sample_count; ++i) {
    // The end point is set directly, since i * step may fall a hair below it in floating point and
    // the floor would then lose the last frame.
    double v = i == sample_count - 1 ? static_cast<double>(last) : static_cast<double>(i) * step;
    out.push_back(static_cast<std::int64_t>(std::floor(v)));
  }
  // std::unique drops neighbouring repeats only, so it depends on sorted input.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Seeks, then decodes one frame. Returns false when nothing could be read, which callers treat as
// a frame to skip. After a success the capture stands at the following frame.
bool read_frame(cv::VideoCapture& capture, double frame_index, cv::Mat& frame) {
  capture.set(cv::CAP_PROP_POS_FRAMES, std::trunc(frame_index));
  return capture.read(frame) && !frame.empty();
}

// Builds the still scene as the median over time of each pixel, so an animal disappears wherever
// it covers a pixel in fewer than half of the samples. Unreadable samples are skipped as long as
// enough remain. The capture is left wherever the last read ended.
cv::Mat build_gray_background(cv::VideoCapture& capture, std::int64_t frame_count, std::int64_t sample_count) {
  std::vector<cv::Mat> grays;
  cv::Mat frame;
  for (std::int64_t index : background_indices(frame_count, sample_count)) {
    if (!read_frame(capture, static_cast<double>(index), frame)) continue;
    cv::Mat gray;
    cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
    // The median loop walks every image with the row and column counts of the first one, so a
    // differing size must stop here.
    if (!grays.empty() && gray.size() != grays.front().size())
      throw std::runtime_error("all input arrays must have the same shape");
    grays.push_back(std::move(gray));
  }
  // Half of the requested samples are needed, but at least 1 and at most 15: 41 samples ask for
  // 15, 10 ask for 5. The lower bound of 1 also guarantees that grays.front() exists below. The
  // number is taken from the request, not from the clip, so a 10-frame clip sampled with 41 fails.
  const std::size_t required =
      static_cast<std::size_t>(std::min<std::int64_t>(15, std::max<std::int64_t>(1, sample_count / 2)));
  if (grays.size() < required) throw std::runtime_error("insufficient readable frames for arena check background");
  const int rows = grays.front().rows, cols = grays.front().cols;
  const std::size_t n = grays.size();
  cv::Mat out(rows, cols, CV_8UC1);
  std::vector<std::uint8_t> values(n);
  std::vector<const std::uint8_t*> rowp(n);
  for (int r = 0; r < rows; ++r) {
    for (std::size_t k = 0; k < n; ++k) rowp[k] = grays[k].ptr<std::uint8_t>(r);
    std::uint8_t* dst = out.ptr<std::uint8_t>(r);
    for (int c = 0; c < cols; ++c) {
      // Refilled for every pixel because nth_element reorders the buffer.
      for (std::size_t k = 0; k < n; ++k) values[k] = rowp[k][c];
      auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
      // Puts the upper middle value at n / 2 with nothing larger before it. For an even count the
      // lower middle is therefore the maximum of the front part: eight values of 100 and eight of
      // 110 give 110 and 100, hence 105.
      std::nth_element(values.begin(), mid, values.end());
      unsigned hi = *mid;
      if (n % 2 == 1) {
        dst[c] = static_cast<std::uint8_t>(hi);
      } else {
        unsigned lo = *std::max_element(values.begin(), mid);
        dst[c] = static_cast<std::uint8_t>((lo + hi) / 2);  // the mean's fraction is dropped
      }
    }
  }
  return out;
}

// Finds regions of a BGR frame that differ from the gray background, strongest first. The
// background must have the frame's size, or absdiff throws.
std::vector<MotionBox> motion_boxes(const cv::Mat& frame, const cv::Mat& background) {
  cv::Mat gray, diff, blurred;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);
  cv::absdiff(gray, background, diff);
  cv::GaussianBlur(diff, blurred, cv::Size(5, 5), 0);
  // The threshold adapts to the frame but stays within 10 to 30: a 97th percentile of 40 gives
  // 24.8, one of 100 would give 62 and is cut to 30. The floor of 10 matters on a still frame,
  // where the percentile is 0 and every pixel would otherwise pass the >= test.
  const double threshold = std::max(10.0, std::min(30.0, percentile_u8(blurred, 97) * 0.62));
  cv::Mat mask(blurred.size(), CV_8UC1);
  for (int r = 0; r < blurred.rows; ++r) {
    const std::uint8_t* s = blurred.ptr<std::uint8_t>(r);
    std::uint8_t* m = mask.ptr<std::uint8_t>(r);
    for (int c = 0; c < blurred.cols; ++c) m[c] = static_cast<double>(s[c]) >= threshold ? 255 : 0;
  }
  static const cv::Mat open_kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3));
  static const cv::Mat close_kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 5));
  // Opening comes first so that isolated specks vanish before closing bridges the gaps between
  // what is left; in the other order specks could be joined into a blob.
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, open_kernel);
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, close_kernel);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const double frame_area = static_cast<double>(frame.rows) * static_cast<double>(frame.cols);
  std::vector<MotionBox> out;
  std::optional<double> contrast;
  for (const auto& contour : contours) {
    // contourArea measures the polygon through the border pixels' centres, so it is below the
    // pixel count: a filled block of 8 by 6 has area 7 * 5 = 35.
    const double area = cv::contourArea(contour);
    const cv::Rect box = cv::boundingRect(contour);
    // The upper limit drops changes too large for one animal-sized blob, such as a shift in
    // lighting. At 160 by 120 it is 19200 * 0.035 = 672.
    if (area < 30 || area > frame_area * 0.035) continue;
    if (box.width < 5 || box.height < 3) continue;
    // Computed once, at the first contour that passes the filters, and skipped when none does.
    if (!contrast) {
      // One value for the whole frame: the mean difference under the whole mask.
      std::uint64_t sum = 0, count = 0;
      for (int r = 0; r < blurred.rows; ++r) {
        const std::uint8_t* s = blurred.ptr<std::uint8_t>(r);
        const std::uint8_t* m = mask.ptr<std::uint8_t>(r);
        for (int c = 0; c < blurred.cols; ++c)
          if (m[c]) sum += s[c], ++count;
      }
      contrast = count ? static_cast<double>(sum) / static_cast<double>(count) : std::nan("");
    }
    // Since the contrast is shared, the order within one frame depends on area alone. A contrast
    // of 40 and an area of 144 score 40 * 12 = 480.
    out.push_back({box.x, box.y, box.width, box.height, *contrast * std::sqrt(std::max(1.0, area))});
  }
  std::stable_sort(out.begin(), out.end(), [](const MotionBox& a, const MotionBox& b) { return a.score > b.score; });
  return out;
}

// Finds rows where the brightness jumps across the width of the picture, such as the line where a
// floor begins. It averages the absolute difference between neighbouring rows, keeps the
// differences that stand out, and reports the strongest one of each cluster. Rows come out in
// ascending order.
std::vector<Edge> persistent_horizontal_edges(const cv::Mat& background) {
  std::vector<Edge> out;
  const int rows = background.rows, cols = background.cols;
  if (rows < 2) return out;
  // Integer sums of |row differences| are exact in float32 for any real frame
  // width, so float32(sum / width) is numpy's float32 mean.
  std::vector<float> delta(static_cast<std::size_t>(rows - 1));
  for (int r = 0; r + 1 < rows; ++r) {
    const std::uint8_t* a = background.ptr<std::uint8_t>(r);
    const std::uint8_t* b = background.ptr<std::uint8_t>(r + 1);
    std::uint64_t sum = 0;
    for (int c = 0; c < cols; ++c) sum += static_cast<std::uint64_t>(std::abs(int(b[c]) - int(a[c])));
    delta[static_cast<std::size_t>(r)] = cols ? static_cast<float>(static_cast<double>(static_cast<float>(sum)) /
                                                                   static_cast<double>(static_cast<float>(cols)))
                                              : std::nanf("");
  }
  // A separate copy is sorted because the grouping below needs delta in row order.
  std::vector<double> sorted(delta.begin(), delta.end());
  std::sort(sorted.begin(), sorted.end());
  // The floor of 8 keeps a flat picture from reporting its own noise. With 120 rows there are 119
  // differences, and the percentile sits at position 118 * 0.985 = 116.23; a single strong edge at
  // position 118 leaves it near the noise, so 8 applies.
  const double cutoff = std::max(8.0, stats::percentile_linear_sorted(sorted, 98.5));
  std::vector<std::vector<int>> groups;
  for (int r = 0; r < rows - 1; ++r) {
    // Written as a negated >= so that a NaN mean is skipped too.
    if (!(static_cast<double>(delta[static_cast<std::size_t>(r)]) >= cutoff)) continue;
    // One weaker row may lie inside a group: after row 11, row 13 still joins, while row 14 opens
    // a new group.
    if (groups.empty() || r > groups.back().back() + 2) groups.push_back({r});
    else groups.back().push_back(r);
  }
  for (const auto& g : groups) {
    int strongest = g.front();
    for (int r : g)
      if (delta[static_cast<std::size_t>(r)] > delta[static_cast<std::size_t>(strongest)]) strongest = r;
    // Entry r compares rows r and r + 1, and the edge is named by the lower of them: a jump
    // between rows 99 and 100 is reported as 100.
    out.push_back({strongest + 1, round_half_even(static_cast<double>(delta[static_cast<std::size_t>(strongest)]), 4)});
  }
  return out;
}

// Smallest rectangle around the given boxes, or nullopt when there are none. The maxima are x +
// width and y + height, one past the last covered pixel.
std::optional<Envelope> envelope(const std::vector<MotionBox>& boxes) {
  if (boxes.empty()) return std::nullopt;
  int x_min = boxes[0].x, y_min = boxes[0].y, x_max = boxes[0].x + boxes[0].width, y_max = boxes[0].y + boxes[0].height;
  for (const auto& b : boxes) {
    x_min = std::min(x_min, b.x);
    y_min = std::min(y_min, b.y);
    x_max = std::max(x_max, b.x + b.width);
    y_max = std::max(y_max, b.y + b.height);
  }
  return Envelope{double(x_min), double(y_min), double(x_max), double(y_max)};
}

// Returns whether the centre and whether the whole box lie in the rectangle, borders included. A
// box that fits entirely has its centre inside as well, so a false first value implies a false
// second.
std::pair<bool, bool> bbox_inside(const MotionBox& b, const PixelRect& r) {
  const double cx = b.x + b.width / 2.0, cy = b.y + b.height / 2.0;
  const bool center = r.x1 <= cx && cx <= r.x2 && r.y1 <= cy && cy <= r.y2;
  const bool body = b.x >= r.x1 && b.y >= r.y1 && b.x + b.width <= r.x2 && b.y + b.height <= r.y2;
  return {center, body};
}

json::Value audit_video_arena(const std::string& video_path, const PercentRect& arena, std::int64_t expected_animals,
                              std::int64_t sample_stride_frames) {
  // Only a regular file is opened: the video backends would otherwise take the
  // text as a URL or an image-sequence pattern.
  struct stat st {};
  cv::VideoCapture capture;
  // A picture OpenCV's reader would convert past its planes' ends.
  if (auto refusal = video::cropped_picture_refusal(video_path)) throw std::runtime_error(*refusal);
  if (::stat(video_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !capture.open(video_path, cv::CAP_FFMPEG) ||
      !capture.isOpened())
    throw std::runtime_error("cannot open video: " + video_path);
  // Releases the capture on a normal return and on a throw alike. It holds a reference, so it has
  // to be declared after capture and is destroyed before it.
  struct Release {
    cv::VideoCapture& c;
    ~Release() { c.release(); }
  } release{capture};

  const auto frame_count = static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_COUNT));
  const double fps = capture.get(cv::CAP_PROP_FPS);
  const auto width = static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
  const auto height = static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
  // Besides being meaningless, a height of zero would end up as a divisor in the suggested
  // rectangle.
  if (frame_count <= 0 || width <= 0 || height <= 0) throw std::runtime_error("video geometry is unavailable");

  const cv::Mat background = build_gray_background(capture, frame_count);
  const auto indices = sample_indices(frame_count, sample_stride_frames);
  const PixelRect px = arena.as_pixels(width, height);
  const std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(1, expected_animals));

  std::int64_t readable = 0, frames_with_motion = 0, outside_center = 0, clipped_body = 0;
  std::vector<MotionBox> selected;
  cv::Mat frame;
  // Read on from the sample before rather than seek to each: a seek decodes
  // from the keyframe before the sample, for a long clip many times the
  // frames one plain read of it decodes.
  std::int64_t at = -1;
  for (std::int64_t index : indices) {
    bool read = false;
    // With a stride of 10 the step from frame 0 to frame 10 grabs frames 1 to 9 and decodes the
    // tenth. With a stride of 100 the gap exceeds the limit and each sample is sought.
    if (at >= 0 && index > at && index - at <= kReadOnFrames) {
      read = true;
      for (std::int64_t skip = at + 1; skip < index && read; ++skip) read = capture.grab();
      read = read && capture.read(frame) && !frame.empty();
    } else {
      read = read_frame(capture, static_cast<double>(index), frame);
    }
    // After a failed read the position is unknown, so -1 forces a seek for the next sample.
    at = read ? index : -1;
    if (!read) continue;
    ++readable;
    auto boxes = motion_boxes(frame, background);
    // The boxes arrive sorted by score, so cutting the tail keeps the strongest ones.
    if (boxes.size() > keep) boxes.resize(keep);
    if (!boxes.empty()) ++frames_with_motion;
    for (const auto& b : boxes) {
      selected.push_back(b);
      auto [center_inside, body_inside] = bbox_inside(b, px);
      if (!center_inside) ++outside_center;
      if (!body_inside) ++clipped_body;
    }
  }
  const auto env = envelope(selected);
  const auto edges = persistent_horizontal_edges(background);

  std::int64_t suggested_bottom = px.y2;
  if (env) {
    // The margin below the motion is 1.25 % of the height and at least 8 rows: 120 rows give 8,
    // 1080 rows give 13.5, rounded to 14.
    const std::int64_t safety = std::max<std::int64_t>(8, round_half_even_int(static_cast<double>(height) * 0.0125));
    const std::int64_t required_bottom =
        std::min<std::int64_t>(height, static_cast<std::int64_t>(std::ceil(env->y_max + static_cast<double>(safety))));
    // Holds the smallest row number that qualifies, which is the nearest edge beneath the motion
    // and its margin. Such an edge may lie above the present bottom and then shrinks the
    // rectangle; without one the bottom stays or moves down to required_bottom.
    std::optional<std::int64_t> lowest;
    for (const auto& e : edges)
      if (e.row >= required_bottom && (!lowest || e.row < *lowest)) lowest = e.row;
    suggested_bottom = lowest ? *lowest : std::max<std::int64_t>(px.y2, required_bottom);
  }

  const auto observations = static_cast<std::int64_t>(selected.size());
  // Without observations nothing has been confirmed, so both rates become 1.0 and the status is
  // "failed".
  const double clipped_rate = observations ? double(clipped_body) / double(observations) : 1.0;
  const double outside_rate = observations ? double(outside_center) / double(observations) : 1.0;
  const bool passed = observations > 0 && outside_center == 0 && clipped_body == 0;

  // Keys are written out in the order they are added here, and readers of the report see that
  // order.
  json::Value report = json::Value::object();
  report["schema"] = SCHEMA;
  report["status"] = passed ? "passed" : "failed";
  report["video"] = {
      {"path", video_path}, {"width_px", width}, {"height_px", height}, {"frame_count", frame_count}, {"fps", fps}};
  report["sampling"] = {{"stride_frames", std::max<std::int64_t>(1, sample_stride_frames)},
                        {"requested_frames", static_cast<std::int64_t>(indices.size())},
                        {"readable_frames", readable},
                        {"frames_with_motion", frames_with_motion}};
  report["arena_rect_percent"] = {{"x", arena.x}, {"y", arena.y}, {"width", arena.width}, {"height", arena.height}};
  report["arena_rect_px"] = {{"x1", px.x1}, {"y1", px.y1}, {"x2", px.x2}, {"y2", px.y2}};
  json::Value motion = json::Value::object();
  motion["observations"] = observations;
  motion["outside_center_count"] = outside_center;
  motion["clipped_body_count"] = clipped_body;
  motion["outside_center_rate"] = round_half_even(outside_rate, 6);
  motion["clipped_body_rate"] = round_half_even(clipped_rate, 6);
  motion["envelope_px"] =
      env ? json::Value{{"x_min", env->x_min}, {"y_min", env->y_min}, {"x_max", env->x_max}, {"y_max", env->y_max}}
          : json::Value(nullptr);
  report["motion"] = std::move(motion);
  json::Value edge_list = json::Value::array();
  for (const auto& e : edges) edge_list.push_back({{"row", e.row}, {"strength", e.strength}});
  report["scene"] = {{"persistent_horizontal_edges", std::move(edge_list)}};
  report["suggested_rect_percent"] = {
      {"x", 0.0},
      {"y", 0.0},
      {"width", 100.0},
      {"height", round_half_even(100.0 * static_cast<double>(suggested_bottom) / static_cast<double>(height), 4)}};
  report["confirmation_required"] = true;
  return report;
}

std::string report_line(const json::Value& report) {
  auto options = json::compact(false);
  // The desktop program reads the line strictly; a backend that reports a
  // non-finite rate must not make the whole report unreadable.
  options.non_finite = json::NonFinite::Null;
  return json::dumps(report, options) + "\n";
}

argparse::ArgumentParser build_parser(const std::string& prog) {
  namespace ap = argparse;
  ap::ArgumentParser p(prog, "Audit an arena against sparse whole-video motion");
  p.add_argument(ap::Argument::option({"--video"}).required_option());
  p.add_argument(ap::Argument::option({"--rect"}).required_option().with_help("x:y:width:height in frame percent"));
  p.add_argument(ap::Argument::option({"--expected-animals"}).typed(ap::Type::Int).with_default(std::int64_t{1}));
  p.add_argument(ap::Argument::option({"--sample-stride-frames"}).typed(ap::Type::Int).with_default(std::int64_t{10}));
  return p;
}

// A status is returned here when parsing already settled the run, as for help or a usage error;
// otherwise the parsed options go on to the audit.
int run(const std::vector<std::string>& args, const std::string& prog) {
  argparse::Namespace ns;
  if (auto status = build_parser(prog).parse_or_exit(args, ns)) return *status;
  return run_parsed(ns);
}

// The rectangle is parsed before the video is touched, so a bad rectangle is reported even if the
// file does not exist. The return value is 0 for a "failed" verdict too: the verdict is in the
// report, and the status tells only that the audit ran.
int run_parsed(const argparse::Namespace& ns) {
  // The option becomes a path, as a path prints.
  const std::string video = pure_path_text(ns.str("video"));
  const PercentRect arena = parse_percent_rect(ns.str("rect"));
  auto report = audit_video_arena(video, arena, std::max<std::int64_t>(1, ns.integer("expected_animals")),
                                  std::max<std::int64_t>(1, ns.integer("sample_stride_frames")));
  // Printed after the audit has finished, so an exception leaves stdout empty.
  std::cout << report_line(report) << std::flush;
  return 0;
}

// The two specific handlers must precede std::exception, their common base, or it would catch
// both. Their prefixes are the names of the matching Python exceptions.
int main(const std::vector<std::string>& args, const std::string& prog) {
  try {
    return run(args, prog);
  } catch (const std::invalid_argument& e) {
    std::cerr << "ValueError: " << e.what() << std::endl;
  } catch (const std::overflow_error& e) {
    std::cerr << "OverflowError: " << e.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "RuntimeError: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace zorvela::arena_check
