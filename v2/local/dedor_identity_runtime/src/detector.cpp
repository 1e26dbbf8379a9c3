#include <algorithm>
#include <cmath>
#include <map>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace {

cv::Mat to_lab(const cv::Mat& bgr) {
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  return lab;
}

void clear_border(cv::Mat& mask, int border) {
  const int b_rows = std::min(border, mask.rows), b_cols = std::min(border, mask.cols);
  mask.rowRange(0, b_rows).setTo(0);
  mask.rowRange(mask.rows - b_rows, mask.rows).setTo(0);
  mask.colRange(0, b_cols).setTo(0);
  mask.colRange(mask.cols - b_cols, mask.cols).setTo(0);
}

}  // namespace

double percentile_u8(const cv::Mat& image, double q) {
  std::array<std::int64_t, 256> hist{};
  std::int64_t n = 0;
  for (int r = 0; r < image.rows; ++r) {
    const auto* p = image.ptr<std::uint8_t>(r);
    for (int c = 0; c < image.cols * image.channels(); ++c) ++hist[p[c]];
  }
  for (auto h : hist) n += h;
  if (n == 0) return std::nan("");
  // The k-th smallest value (0-based) from the histogram.
  auto kth = [&](std::int64_t k) {
    std::int64_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += hist[v];
      if (seen > k) return double(v);
    }
    return 255.0;
  };
  const double index = double(n - 1) * q;
  const double lo = std::floor(index);
  const double gamma = index - lo;
  const double a = kth(std::int64_t(lo));
  const double b = kth(std::min<std::int64_t>(n - 1, std::int64_t(lo) + 1));
  // NumPy's lerp: from the upper neighbour once past the middle.
  const double diff = b - a;
  return gamma >= 0.5 ? b - diff * (1.0 - gamma) : a + diff * gamma;
}

BackgroundBodyDetector::BackgroundBodyDetector(const cv::Mat& background, std::int64_t expected_animals, double scale)
    : scale_(scale), expected_animals_(std::max<std::int64_t>(2, expected_animals)) {
  cv::resize(background, background_, cv::Size(), scale_, scale_, cv::INTER_AREA);
  // Kept in 8-bit Lab; the difference is taken in int, so nothing wraps.
  background_lab_ = to_lab(background_);
}

std::vector<BodyCandidate> BackgroundBodyDetector::detect(const cv::Mat& original_crop) const {
  cv::Mat image;
  cv::resize(original_crop, image, cv::Size(), scale_, scale_, cv::INTER_AREA);
  const cv::Mat lab = to_lab(image);
  if (lab.size() != background_lab_.size())
    throw std::invalid_argument("The arena crop does not match the background size");
  const int rows = image.rows, cols = image.cols;
  cv::Mat difference(rows, cols, CV_8U);
  for (int r = 0; r < rows; ++r) {
    const auto* a = lab.ptr<std::uint8_t>(r);
    const auto* b = background_lab_.ptr<std::uint8_t>(r);
    auto* d = difference.ptr<std::uint8_t>(r);
    for (int c = 0; c < cols; ++c) {
      int m = std::abs(int(a[3 * c]) - int(b[3 * c]));
      m = std::max(m, std::abs(int(a[3 * c + 1]) - int(b[3 * c + 1])));
      m = std::max(m, std::abs(int(a[3 * c + 2]) - int(b[3 * c + 2])));
      d[c] = static_cast<std::uint8_t>(m);
    }
  }
  cv::GaussianBlur(difference, difference, cv::Size(5, 5), 0);
  const double p = percentile_u8(difference, 0.96);
  const double threshold = std::max(9.0, std::min(18.0, p * 0.72));
  cv::Mat mask = difference >= threshold;  // 255 / 0
  const int border = std::max(4, int(std::nearbyint(std::min(rows, cols) * 0.012)));
  clear_border(mask, border);
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 5)));
  const double soft_threshold = std::max(4.0, threshold * 0.48);
  cv::Mat soft_mask = difference >= soft_threshold;
  clear_border(soft_mask, border);
  cv::morphologyEx(soft_mask, soft_mask, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
  cv::Mat soft_labels;
  cv::connectedComponents(soft_mask, soft_labels, 8, CV_32S);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const double scale_back = 1.0 / scale_;
  std::vector<std::pair<double, BodyCandidate>> candidates;
  const double max_area = double(rows) * double(cols) * 0.035;
  for (const auto& strict : contours) {
    std::vector<cv::Point> contour = strict;
    double area = cv::contourArea(contour);
    cv::Rect box = cv::boundingRect(contour);
    if (area < 35 || area > max_area || box.width < 5 || box.height < 3 || box.width > cols * 0.28 ||
        box.height > rows * 0.28)
      continue;
    cv::Mat component = cv::Mat::zeros(rows, cols, CV_8U);
    cv::drawContours(component, std::vector<std::vector<cv::Point>>{contour}, -1, cv::Scalar(255), -1);
    // The filled contour lies inside its box, so the soft labels under it are counted there.
    std::map<int, std::int64_t> counts;
    for (int r = box.y; r < box.y + box.height; ++r) {
      const auto* m = component.ptr<std::uint8_t>(r);
      const auto* l = soft_labels.ptr<int>(r);
      for (int c = box.x; c < box.x + box.width; ++c)
        if (m[c] && l[c]) ++counts[l[c]];
    }
    if (!counts.empty()) {
      int label = counts.begin()->first;
      std::int64_t best = counts.begin()->second;
      for (const auto& [l, n] : counts)
        if (n > best) label = l, best = n;
      cv::Mat expanded = soft_labels == label;
      std::vector<std::vector<cv::Point>> expanded_contours;
      cv::findContours(expanded.clone(), expanded_contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
      if (!expanded_contours.empty()) {
        std::size_t pick = 0;
        double expanded_area = cv::contourArea(expanded_contours[0]);
        for (std::size_t i = 1; i < expanded_contours.size(); ++i) {
          const double a = cv::contourArea(expanded_contours[i]);
          if (a > expanded_area) pick = i, expanded_area = a;
        }
        const cv::Rect ebox = cv::boundingRect(expanded_contours[pick]);
        if (expanded_area <= std::max(120.0, area * 2.6) && ebox.width <= cols * 0.32 && ebox.height <= rows * 0.32) {
          contour = expanded_contours[pick];
          component = expanded;
          area = expanded_area;
          box = ebox;
        }
      }
    }
    // Every pixel of the component lies inside its box; the mean of none is 0.
    const double contrast = cv::mean(difference(box), component(box))[0];
    const double fill = area / std::max(1.0, double(box.width) * double(box.height));
    const cv::RotatedRect rect = cv::minAreaRect(contour);
    const double long_axis = std::max(rect.size.width, rect.size.height);
    const double short_axis = std::max(1.0, double(std::min(rect.size.width, rect.size.height)));
    const double elongation = long_axis / short_axis;
    const double shape_score = clamp01((elongation - 1.0) / 2.5) * 0.45 + clamp01(fill / 0.42) * 0.25 + 0.3;
    const double contrast_score = clamp01((contrast - 7.0) / 23.0);
    const double resolution_score = clamp01(long_axis / 42.0);
    const double score = std::pow(std::max(1e-06, shape_score * contrast_score * resolution_score), 0.3333333333333333);
    const cv::Moments mo = cv::moments(contour);
    double cx, cy;
    if (std::fabs(mo.m00) > 1e-09) {
      cx = mo.m10 / mo.m00;
      cy = mo.m01 / mo.m00;
    } else {
      cx = box.x + box.width / 2.0;
      cy = box.y + box.height / 2.0;
    }
    BodyCandidate cand;
    cand.x = box.x * scale_back;
    cand.y = box.y * scale_back;
    cand.width = box.width * scale_back;
    cand.height = box.height * scale_back;
    cand.center_x = cx * scale_back;
    cand.center_y = cy * scale_back;
    cand.score = score;
    cand.appearance_image = appearance_image(image, component, contour);
    candidates.emplace_back(score * std::sqrt(std::max(1.0, area)), std::move(cand));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  const std::size_t limit = std::size_t(std::max<std::int64_t>(12, 3 * expected_animals_));
  std::vector<BodyCandidate> out;
  out.reserve(std::min(limit, candidates.size()));
  for (auto& [key, cand] : candidates) {
    if (out.size() == limit) break;
    out.push_back(std::move(cand));
  }
  return out;
}

cv::Mat BackgroundBodyDetector::appearance_image(const cv::Mat& image, const cv::Mat& component,
                                                 const std::vector<cv::Point>& contour) {
  const cv::RotatedRect rr = cv::minAreaRect(contour);
  cv::Mat corners;
  cv::boxPoints(rr, corners);  // 4 x 2 float
  cv::Point2f pts[4];
  for (int i = 0; i < 4; ++i) pts[i] = {corners.at<float>(i, 0), corners.at<float>(i, 1)};
  int best = 0;
  double best_len = -1;
  cv::Point2f long_edge;
  for (int i = 0; i < 4; ++i) {
    const float dx = pts[(i + 1) % 4].x - pts[i].x, dy = pts[(i + 1) % 4].y - pts[i].y;
    const float len = std::sqrt(dx * dx + dy * dy);
    if (double(len) > best_len) best = i, best_len = len, long_edge = {dx, dy};
  }
  (void)best;
  const double angle = std::atan2(double(long_edge.y), double(long_edge.x)) * 180.0 / M_PI;
  const cv::Mat transform = cv::getRotationMatrix2D(rr.center, angle, 1.0);
  cv::Mat target(224, 224, CV_8UC3, cv::Scalar(127, 127, 127));
  // Only the turned body and its margin are used, so only that part of the
  // frame-sized rotation is computed: first the mask around where the body's
  // box lands, then image and mask over the cut-out window.
  const cv::Rect frame_rect(0, 0, image.cols, image.rows);
  const cv::Rect source_box = cv::boundingRect(component);
  if (source_box.empty()) return target;
  std::vector<cv::Point2f> corners_in{{float(source_box.x - 1), float(source_box.y - 1)},
                                      {float(source_box.br().x + 1), float(source_box.y - 1)},
                                      {float(source_box.x - 1), float(source_box.br().y + 1)},
                                      {float(source_box.br().x + 1), float(source_box.br().y + 1)}};
  std::vector<cv::Point2f> corners_out;
  cv::transform(corners_in, corners_out, transform);
  const cv::Rect landing = (cv::boundingRect(corners_out) + cv::Size(4, 4) - cv::Point(2, 2)) & frame_rect;
  auto warp_window = [&](const cv::Mat& src, const cv::Rect& window, int flags, const cv::Scalar& fill) {
    cv::Mat m = transform.clone();
    m.at<double>(0, 2) -= window.x;
    m.at<double>(1, 2) -= window.y;
    cv::Mat out;
    cv::warpAffine(src, out, m, window.size(), flags, cv::BORDER_CONSTANT, fill);
    return out;
  };
  if (landing.empty()) return target;
  std::vector<cv::Point> points;
  cv::findNonZero(warp_window(component, landing, cv::INTER_NEAREST, cv::Scalar(0)), points);
  if (points.empty()) return target;
  const cv::Rect b = cv::boundingRect(points) + landing.tl();
  const int pad = std::max(6, int(std::nearbyint(std::max(b.width, b.height) * 0.32)));
  const int left = std::max(0, b.x - pad), top = std::max(0, b.y - pad);
  const int right = std::min(image.cols, b.x + b.width + pad);
  const int bottom = std::min(image.rows, b.y + b.height + pad);
  if (right <= left || bottom <= top) return target;
  const cv::Rect window(left, top, right - left, bottom - top);
  const cv::Mat aligned_image = warp_window(image, window, cv::INTER_CUBIC, cv::Scalar(127, 127, 127));
  const cv::Mat aligned_mask = warp_window(component, window, cv::INTER_NEAREST, cv::Scalar(0));
  cv::Mat canvas(window.size(), image.type(), cv::Scalar(127, 127, 127));
  aligned_image.copyTo(canvas, aligned_mask);
  const double s = std::min(196.0 / canvas.cols, 196.0 / canvas.rows);
  const int nw = std::max(1, int(std::nearbyint(canvas.cols * s)));
  const int nh = std::max(1, int(std::nearbyint(canvas.rows * s)));
  cv::Mat resized;
  cv::resize(canvas, resized, cv::Size(nw, nh), 0, 0, s > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
  const int y0 = (224 - nh) / 2, x0 = (224 - nw) / 2;
  resized.copyTo(target(cv::Rect(x0, y0, nw, nh)));
  return target;
}

std::vector<std::int64_t> background_positions(std::int64_t frame_count, int sample_count) {
  const std::int64_t last = std::max<std::int64_t>(0, frame_count - 1);
  std::vector<std::int64_t> out;
  if (sample_count <= 0) return out;
  if (sample_count == 1) return {0};
  const double step = double(last) / double(sample_count - 1);
  out.reserve(std::size_t(sample_count));
  for (int i = 0; i < sample_count; ++i) out.push_back(std::int64_t(std::floor(i * step)));
  out.back() = last;
  return out;
}

cv::Mat median_of(const std::vector<cv::Mat>& crops) {
  const cv::Mat& first = crops.front();
  for (const auto& c : crops)
    if (c.size() != first.size() || c.type() != first.type())
      throw std::invalid_argument("Arena crops of different sizes cannot be combined");
  cv::Mat out(first.size(), first.type());
  const int width = first.cols * first.channels();
  const std::size_t k = crops.size();
  cv::parallel_for_(cv::Range(0, first.rows), [&](const cv::Range& range) {
    std::vector<std::uint8_t> values(k);
    std::vector<const std::uint8_t*> rows(k);
    for (int r = range.start; r < range.end; ++r) {
      for (std::size_t i = 0; i < k; ++i) rows[i] = crops[i].ptr<std::uint8_t>(r);
      auto* o = out.ptr<std::uint8_t>(r);
      for (int c = 0; c < width; ++c) {
        for (std::size_t i = 0; i < k; ++i) values[i] = rows[i][c];
        const std::size_t mid = k / 2;
        std::nth_element(values.begin(), values.begin() + mid, values.end());
        if (k % 2) {
          o[c] = values[mid];
        } else {
          const int upper = values[mid];
          const int lower = *std::max_element(values.begin(), values.begin() + mid);
          o[c] = static_cast<std::uint8_t>((lower + upper) / 2);  // mean of the middle two, truncated
        }
      }
    }
  });
  return out;
}

namespace {

// Crops held at once: the median of this many frames spread over the clip
// keeps moving fish out as well as the full sample does.
constexpr std::size_t kKeptCrops = 7;
// Further apart than this, seeking is cheaper than decoding the frames between.
constexpr std::int64_t kSeekGap = 300;

}  // namespace

cv::Mat build_background(cv::VideoCapture& capture, const ArenaRect& rect, std::int64_t frame_count,
                         int sample_count) {
  const auto positions = background_positions(frame_count, sample_count);
  std::vector<std::int64_t> wanted;
  const std::size_t n = positions.size(), k = std::min(kKeptCrops, n);
  for (std::size_t i = 0; i < k; ++i) {
    const std::int64_t p = positions[k == 1 ? 0 : i * (n - 1) / (k - 1)];
    if (wanted.empty() || wanted.back() != p) wanted.push_back(p);
  }
  std::vector<cv::Mat> crops;
  crops.reserve(wanted.size());
  cv::Mat frame;
  const cv::Rect want(rect.x1, rect.y1, rect.x2 - rect.x1, rect.y2 - rect.y1);
  std::int64_t at = -1;       // index of the frame the next read returns; -1 when unknown
  std::int64_t reached = -1;  // the furthest frame read
  for (const std::int64_t target : wanted) {
    if (at < 0 || at > target || target - at > kSeekGap) {
      capture.set(cv::CAP_PROP_POS_FRAMES, double(target));
      at = target;
    }
    while (at < target && capture.grab()) reached = at++;
    if (at < target || !capture.read(frame) || frame.empty()) {
      at = -1;
      continue;
    }
    reached = at++;
    // Slicing semantics: a frame smaller than the arena gives a smaller crop, which then cannot be combined.
    crops.push_back(frame(want & cv::Rect(0, 0, frame.cols, frame.rows)).clone());
  }
  // Every sample position up to the furthest frame read counts as read.
  const auto readable = std::count_if(positions.begin(), positions.end(), [&](std::int64_t p) { return p <= reached; });
  const std::size_t needed = std::size_t(std::max(15, sample_count / 3));
  if (crops.empty() || std::size_t(readable) < needed)
    throw std::runtime_error("Insufficient readable frames to build the arena background");
  return median_of(crops);
}

}  // namespace zorvela::dedor_identity
