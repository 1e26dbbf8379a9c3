/*
 * Follows head points from one frame to the next with OpenCV's pyramidal Lucas-Kanade flow and
 * keeps a point only if tracking it back lands near where it began. Both propagate overloads end
 * in propagate_over, one with plain frames, the other with pyramids built beforehand by
 * flow_pyramid_into. The builder, its bordered buffers and the tracker share kWindow and kLevels,
 * so these must change together. Gradients come from scharr_gradients, which uses AVX2 where the
 * processor has it and finishes each row in scalar code. point_on_body stands apart and tests a
 * point against a decoded contour.
 */
#include "larva_plate_runtime/flow.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace zorvela::larva_plate {

namespace {

// Sets both the patch the tracker compares and the border round each pyramid level: OpenCV asserts
// that a ready-made level has a full window of margin on every side.
const cv::Size kWindow(15, 15);
// The highest level index, not a count: 2 allows three images, at full, half and quarter size.
constexpr int kLevels = 2;

// Frames or pyramids alike.
Propagation propagate_over(cv::InputArray previous, cv::InputArray current, const std::vector<Head>& heads,
                           const std::vector<Box>& boxes) {
  // Both lists run parallel to heads; an entry stays empty where there was no head or its track
  // was not accepted.
  Propagation out{std::vector<Head>(heads.size()), std::vector<std::optional<double>>(heads.size())};
  // Maps each packed position k back to its index in heads. With only heads 0 and 2 present it
  // holds {0, 2}, so the result for k = 1 goes to entry 2.
  std::vector<std::size_t> tracked;
  std::vector<cv::Point2f> start;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    if (!heads[i]) continue;
    // Boxes are matched by index and only a present head needs one, so empty heads beyond the end
    // of boxes are accepted.
    if (i >= boxes.size()) throw std::invalid_argument("fewer well boxes than heads");
    tracked.push_back(i);
    start.emplace_back(static_cast<float>((*heads[i])[0]), static_cast<float>((*heads[i])[1]));
  }
  if (tracked.empty()) return out;
  const cv::Size window = kWindow;
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03);
  std::vector<cv::Point2f> forward, back;
  std::vector<std::uint8_t> forward_status, back_status;
  std::vector<float> ignored;
  cv::calcOpticalFlowPyrLK(previous, current, start, forward, forward_status, ignored, window, kLevels, criteria, 0,
                           1e-4);
  if (forward.size() != start.size() || forward_status.size() != start.size()) return out;
  // With flags at 0 the return search begins at the forward points and is given no hint of the
  // true start, which keeps the round trip an honest check.
  cv::calcOpticalFlowPyrLK(current, previous, forward, back, back_status, ignored, window, kLevels, criteria, 0, 1e-4);
  if (back.size() != start.size() || back_status.size() != start.size()) return out;
  for (std::size_t k = 0; k < tracked.size(); ++k) {
    if (!forward_status[k] || !back_status[k]) continue;
    const double x = forward[k].x, y = forward[k].y;
    const cv::Point2f round_trip = back[k] - start[k];
    // A start of (10, 10) that comes back as (10.3, 10.4) has an error of 0.5 pixel.
    const double fb = static_cast<double>(std::sqrt(round_trip.x * round_trip.x + round_trip.y * round_trip.y));
    const auto& b = boxes[tracked[k]];
    const cv::Point2f step = forward[k] - start[k];
    const float moved = std::sqrt(step.x * step.x + step.y * step.y);
    // Written as !(fb <= limit) so that a NaN is refused too; fb > limit would let it through.
    if (!std::isfinite(x) || !std::isfinite(y) || !(fb <= FLOW_FORWARD_BACKWARD_LIMIT_PX)) continue;
    // The box is half-open, so a point on an edge shared by two boxes belongs to one of them. A
    // move of (12, 16) is exactly 20 pixels and passes; (15, 15), about 21.2, does not.
    if (!(b[0] <= x && x < b[2] && b[1] <= y && y < b[3]) || !(moved <= 20.0f)) continue;
    out.flowed[tracked[k]] = std::array<double, 2>{x, y};
    out.errors[tracked[k]] = fb;
  }
  return out;
}

}  // namespace

// Given plain frames, OpenCV builds their pyramids anew in both the forward and the backward pass;
// the overload for pyramids avoids that.
Propagation propagate(const cv::Mat& previous, const cv::Mat& current, const std::vector<Head>& heads,
                      const std::vector<Box>& boxes) {
  return propagate_over(previous, current, heads, boxes);
}

FlowPyramid flow_pyramid(const cv::Mat& frame) {
  FlowPyramid pyramid;
  flow_pyramid_into(frame, pyramid);
  return pyramid;
}

namespace {

// The Scharr gradients of an 8-bit plane as the flow takes them (OpenCV's
// own pass, eight pixels at a time on this build): for each pixel dx and dy
// side by side in 16 bits, the rows and columns past the edges mirrored
// about it (as -1 -> 1). All sums are whole numbers far inside 16 bits, so
// any grouping gives the same values.
void scalar_rows(const std::uint8_t* s0, const std::uint8_t* s1, const std::uint8_t* s2, std::int16_t* t0,
                 std::int16_t* t1, int from, int cols) {
  // The largest sum is (255 + 255) * 3 + 255 * 10 = 4080, so the narrowing casts lose nothing.
  for (int x = from; x < cols; ++x) {
    t0[x] = static_cast<std::int16_t>((s0[x] + s2[x]) * 3 + s1[x] * 10);
    t1[x] = static_cast<std::int16_t>(s2[x] - s0[x]);
  }
}

void scalar_columns(const std::int16_t* t0, const std::int16_t* t1, std::int16_t* d, int from, int cols) {
  // Reads t0 and t1 from index -1 up to cols, so their mirrored end entries must be set first.
  for (int x = from; x < cols; ++x) {
    d[2 * x] = static_cast<std::int16_t>(t0[x + 1] - t0[x - 1]);
    d[2 * x + 1] = static_cast<std::int16_t>((t1[x + 1] + t1[x - 1]) * 3 + t1[x] * 10);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int rows_avx2(const std::uint8_t* s0, const std::uint8_t* s1, const std::uint8_t* s2,
                                              std::int16_t* t0, std::int16_t* t1, int cols) {
  const __m256i three = _mm256_set1_epi16(3), ten = _mm256_set1_epi16(10);
  int x = 0;
  // Only whole groups of 16 are done, so no load passes the row's end. With 37 columns it covers 0
  // to 31 and returns 32, where scalar_rows goes on.
  for (; x + 16 <= cols; x += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + x)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + x)));
    const __m256i c = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s2 + x)));
    const __m256i sum = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(a, c), three), _mm256_mullo_epi16(b, ten));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t0 + x), sum);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t1 + x), _mm256_sub_epi16(c, a));
  }
  return x;
}

__attribute__((target("avx2"))) int columns_avx2(const std::int16_t* t0, const std::int16_t* t1, std::int16_t* d,
                                                 int cols) {
  const __m256i three = _mm256_set1_epi16(3), ten = _mm256_set1_epi16(10);
  int x = 0;
  // The loads at x - 1 and x + 1 touch t0[-1] and may reach t0[cols]; the spare entries at both
  // ends of the buffer make that valid.
  for (; x + 16 <= cols; x += 16) {
    const __m256i before0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t0 + x - 1));
    const __m256i after0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t0 + x + 1));
    const __m256i before1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t1 + x - 1));
    const __m256i at1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t1 + x));
    const __m256i after1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t1 + x + 1));
    const __m256i dx = _mm256_sub_epi16(after0, before0);
    const __m256i dy =
        _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(before1, after1), three), _mm256_mullo_epi16(at1, ten));
    // dx and dy of each pixel side by side, in the pixels' order.
    const __m256i low = _mm256_unpacklo_epi16(dx, dy), high = _mm256_unpackhi_epi16(dx, dy);
    // The unpacks work within 128-bit halves: low holds pixels 0-3 and 8-11, high holds 4-7 and
    // 12-15. Selector 0x20 joins the lower halves into pixels 0-7, and 0x31 the upper ones into
    // 8-15.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * x), _mm256_permute2x128_si256(low, high, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * x + 16), _mm256_permute2x128_si256(low, high, 0x31));
  }
  return x;
}

// Must be asked before either AVX2 function is called, since a processor without those
// instructions would fault on them. The answer is looked up once and kept.
bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

// src: rows x cols, 8-bit, one channel; dst: rows x cols, CV_16SC2 (a view
// the caller placed).
void scharr_gradients(const cv::Mat& src, cv::Mat& dst) {
  const int rows = src.rows, cols = src.cols;
  thread_local std::vector<std::int16_t> buffer;
  // Two rows of cols + 2 entries, each with a spare one before and after its pixels. The buffer is
  // per thread, so concurrent calls do not overwrite each other's sums.
  buffer.assign(2 * static_cast<std::size_t>(cols + 2), 0);
  std::int16_t* t0 = buffer.data() + 1;
  std::int16_t* t1 = t0 + cols + 2;
  for (int y = 0; y < rows; ++y) {
    // Row 0 uses row 1 as the row above it and the last row uses the one before it as the row
    // below; a single row is its own neighbour.
    const std::uint8_t* s0 = src.ptr<std::uint8_t>(y > 0 ? y - 1 : rows > 1 ? 1 : 0);
    const std::uint8_t* s1 = src.ptr<std::uint8_t>(y);
    const std::uint8_t* s2 = src.ptr<std::uint8_t>(y < rows - 1 ? y + 1 : rows > 1 ? rows - 2 : 0);
    std::int16_t* d = dst.ptr<std::int16_t>(y);
    int x = 0;
#if defined(__x86_64__)
    if (has_avx2()) x = rows_avx2(s0, s1, s2, t0, t1, cols);
#endif
    scalar_rows(s0, s1, s2, t0, t1, x, cols);
    const int x0 = cols > 1 ? 1 : 0, x1 = cols > 1 ? cols - 2 : 0;
    // Copies finished sums, so it follows both row passes, and comes before the column passes that
    // read it. With 5 columns, t0[-1] takes t0[1] and t0[5] takes t0[3].
    t0[-1] = t0[x0];
    t0[cols] = t0[x1];
    t1[-1] = t1[x0];
    t1[cols] = t1[x1];
    x = 0;
#if defined(__x86_64__)
    if (has_avx2()) x = columns_avx2(t0, t1, d, cols);
#endif
    scalar_columns(t0, t1, d, x, cols);
  }
}

// `m` as the ROI `size` of a buffer with the window's border all round,
// over the buffer it has where that fits (nobody else may hold it).
void bordered_place(cv::Mat& m, cv::Size size, int type) {
  // A placed Mat is left as its inner view, so it is widened to the whole buffer before its size
  // is compared. On return m includes the border: the caller fills it and shrinks the view again.
  if (!m.empty()) m.adjustROI(kWindow.height, kWindow.height, kWindow.width, kWindow.width);
  if (m.type() != type || m.cols != size.width + 2 * kWindow.width || m.rows != size.height + 2 * kWindow.height)
    m.create(size.height + 2 * kWindow.height, size.width + 2 * kWindow.width, type);
}

}  // namespace

void flow_pyramid_into(const cv::Mat& frame, FlowPyramid& pyramid) {
  // OpenCV's pyramid for the flow (each level with its border mirrored, its
  // gradients with a border of zeros), built as OpenCV builds it but for the
  // gradients' pass, which here goes sixteen pixels at a time.
  if (frame.type() != CV_8UC1 || frame.empty()) {
    cv::buildOpticalFlowPyramid(frame, pyramid, kWindow, kLevels, true);
    return;
  }
  const int w = kWindow.width, h = kWindow.height;
  // Even entries hold images and odd ones their gradients. resize keeps the Mats already there, so
  // their buffers can serve the next frame.
  pyramid.resize(2 * (kLevels + 1));
  cv::Size size = frame.size();
  // A frame with room for the border around it is its own first level.
  bool reused = false;
  if (frame.isSubmatrix()) {
    cv::Size whole;
    cv::Point at;
    frame.locateROI(whole, at);
    // A frame 100 pixels wide at x = 15 needs a whole image of at least 130 columns. The level
    // then shares the frame's memory, so the frame must not change while the pyramid is in use.
    if (at.x >= w && at.y >= h && at.x + frame.cols + w <= whole.width && at.y + frame.rows + h <= whole.height) {
      pyramid[0] = frame;
      reused = true;
    }
  }
  if (!reused) {
    cv::Mat& first = pyramid[0];
    bordered_place(first, size, frame.type());
    cv::copyMakeBorder(frame, first, h, h, w, w, cv::BORDER_REFLECT_101);
    first.adjustROI(-h, -h, -w, -w);
  }
  cv::Mat previous = pyramid[0];
  for (int level = 0; level <= kLevels; ++level) {
    cv::Mat image = pyramid[static_cast<std::size_t>(2 * level)];
    if (level != 0) {
      cv::Mat& place = pyramid[static_cast<std::size_t>(2 * level)];
      bordered_place(place, size, frame.type());
      cv::Mat inside = place(cv::Rect(w, h, size.width, size.height));
      cv::pyrDown(previous, inside, size);
      // inside is a view into place, and without BORDER_ISOLATED OpenCV would take the old pixels
      // around it for real image content instead of mirroring.
      cv::copyMakeBorder(inside, place, h, h, w, w, cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
      place.adjustROI(-h, -h, -w, -w);
      image = place;
    }
    cv::Mat& gradients = pyramid[static_cast<std::size_t>(2 * level + 1)];
    bordered_place(gradients, size, CV_16SC2);
    cv::Mat inside = gradients(cv::Rect(w, h, size.width, size.height));
    scharr_gradients(image, inside);
    cv::copyMakeBorder(inside, gradients, h, h, w, w, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED);
    gradients.adjustROI(-h, -h, -w, -w);
    size = cv::Size((size.width + 1) / 2, (size.height + 1) / 2);
    // Stops before a level no larger than the window. A 100 x 60 frame gives 100 x 60 and 50 x 30;
    // the next, 25 x 15, is too low, so four entries remain.
    if (size.width <= w || size.height <= h) {
      pyramid.resize(static_cast<std::size_t>(2 * (level + 1)));
      return;
    }
    previous = image;
  }
}

Propagation propagate(const FlowPyramid& previous, const FlowPyramid& current, const std::vector<Head>& heads,
                      const std::vector<Box>& boxes) {
  return propagate_over(previous, current, heads, boxes);
}

bool point_on_body(const Head& point, const json::Value& row, double tolerance) {
  if (!point || !row.is_object()) return false;
  const auto found = row.find("found");
  // Counts as found unless the entry is missing, null or false.
  if (found == row.end() || found->is_null() || (found->is_boolean() && !found->get<bool>())) return false;
  std::vector<cv::Point2f> contour;
  for (const auto& p : row.at("contour"))
    contour.emplace_back(static_cast<float>(p.at(0).get<double>()), static_cast<float>(p.at(1).get<double>()));
  // The signed distance is positive inside and negative outside. With a tolerance of 2, a point
  // 1.5 pixels outside passes and one 3 pixels outside fails.
  return cv::pointPolygonTest(contour, cv::Point2f(static_cast<float>((*point)[0]), static_cast<float>((*point)[1])),
                              true) >= -tolerance;
}

}  // namespace zorvela::larva_plate
