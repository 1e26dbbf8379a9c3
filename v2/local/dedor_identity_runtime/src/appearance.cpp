// A body's appearance crop, or its crop's window means: the turn, the cut-out
// and the resize.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace {

// The library's inverse of a forward affine matrix, in its order of operations.
void inverse_affine(const cv::Mat& forward, double (&m)[6]) {
  for (int i = 0; i < 6; ++i) m[i] = forward.at<double>(i / 3, i % 3);
  double d = m[0] * m[4] - m[1] * m[3];
  d = d != 0 ? 1. / d : 0;
  const double a11 = m[4] * d, a22 = m[0] * d;
  m[0] = a11;
  m[1] *= -d;
  m[3] *= -d;
  m[4] = a22;
  const double b1 = -m[0] * m[2] - m[1] * m[5];
  const double b2 = -m[3] * m[2] - m[4] * m[5];
  m[2] = b1;
  m[5] = b2;
}

}  // namespace

void warp_cubic_under_mask(const cv::Mat& src, const cv::Mat& forward, const cv::Mat& mask, const cv::Scalar& fill,
                           cv::Mat& dst, cv::Point origin) {
  CV_Assert(mask.type() == CV_8UC1 && dst.size() == mask.size() && dst.type() == src.type() && forward.rows == 2 &&
            forward.cols == 3);
  double m[6];
  inverse_affine(forward, m);
  // Source positions in the library's fixed point: 10 bits per row and
  // column term, rounded separately, then 5 bits of sub-pixel position.
  constexpr int kAbBits = 10, kAbScale = 1 << kAbBits, kInterBits = 5, kTab = 1 << kInterBits;
  constexpr int kRoundDelta = kAbScale / kTab / 2;
  thread_local std::vector<cv::Point> at;
  at.clear();
  for (int y = 0; y < mask.rows; ++y) {
    const auto* mr = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x)
      if (mr[x]) at.emplace_back(x, y);
  }
  if (at.empty()) return;
  const int k = int(at.size());
  thread_local cv::Mat xy, frac, sampled;
  xy.create(1, k, CV_16SC2);
  frac.create(1, k, CV_16UC1);
  auto* xyp = xy.ptr<short>(0);
  auto* fp = frac.ptr<std::uint16_t>(0);
  for (int i = 0; i < k; ++i) {
    // Positions in the whole warp's grid: each term is rounded as the library rounds it there.
    const int x = at[std::size_t(i)].x + origin.x, y = at[std::size_t(i)].y + origin.y;
    const int x0 = cv::saturate_cast<int>((m[1] * y + m[2]) * kAbScale) + kRoundDelta;
    const int y0 = cv::saturate_cast<int>((m[4] * y + m[5]) * kAbScale) + kRoundDelta;
    const int ax = cv::saturate_cast<int>(m[0] * x * kAbScale), bx = cv::saturate_cast<int>(m[3] * x * kAbScale);
    const int sx = (x0 + ax) >> (kAbBits - kInterBits), sy = (y0 + bx) >> (kAbBits - kInterBits);
    xyp[2 * i] = cv::saturate_cast<short>(sx >> kInterBits);
    xyp[2 * i + 1] = cv::saturate_cast<short>(sy >> kInterBits);
    fp[i] = std::uint16_t((sy & (kTab - 1)) * kTab + (sx & (kTab - 1)));
  }
  cv::remap(src, sampled, xy, frac, cv::INTER_CUBIC, cv::BORDER_CONSTANT, fill);
  const std::size_t px = src.elemSize();
  const auto* out = sampled.ptr<std::uint8_t>(0);
  for (int i = 0; i < k; ++i)
    std::memcpy(dst.ptr<std::uint8_t>(at[std::size_t(i)].y) + px * std::size_t(at[std::size_t(i)].x),
                out + px * std::size_t(i), px);
}

void warp_nearest_u8(const cv::Mat& src, const cv::Mat& forward, cv::Size size, cv::Mat& dst, cv::Rect* set,
                     cv::Point origin) {
  CV_Assert(src.type() == CV_8UC1 && forward.type() == CV_64F && forward.rows == 2 && forward.cols == 3);
  double m[6];
  inverse_affine(forward, m);
  // Source positions in the library's fixed point: 10 bits, each row's and
  // each column's term rounded on its own, the half added to the row's.
  constexpr int kAbBits = 10, kAbScale = 1 << kAbBits, kRoundDelta = kAbScale / 2;
  thread_local std::vector<int> adelta, bdelta;
  adelta.resize(std::size_t(size.width));
  bdelta.resize(std::size_t(size.width));
  for (int x = 0; x < size.width; ++x) {
    adelta[std::size_t(x)] = cv::saturate_cast<int>(m[0] * (x + origin.x) * kAbScale);
    bdelta[std::size_t(x)] = cv::saturate_cast<int>(m[3] * (x + origin.x) * kAbScale);
  }
  if (set) *set = {};
  else dst.create(size, CV_8UC1);
  int top = size.height, bottom = -1, left = size.width, right = -1;
  for (int y = 0; y < size.height; ++y) {
    const int gy = y + origin.y;
    const int x0 = cv::saturate_cast<int>((m[1] * gy + m[2]) * kAbScale) + kRoundDelta;
    const int y0 = cv::saturate_cast<int>((m[4] * gy + m[5]) * kAbScale) + kRoundDelta;
    std::uint8_t* out = set ? nullptr : dst.ptr<std::uint8_t>(y);
    for (int x = 0; x < size.width; ++x) {
      // The library keeps positions as 16-bit integers.
      const int sx = cv::saturate_cast<short>((x0 + adelta[std::size_t(x)]) >> kAbBits);
      const int sy = cv::saturate_cast<short>((y0 + bdelta[std::size_t(x)]) >> kAbBits);
      const std::uint8_t v =
          unsigned(sx) < unsigned(src.cols) && unsigned(sy) < unsigned(src.rows) ? src.ptr<std::uint8_t>(sy)[sx] : 0;
      if (out) out[x] = v;
      else if (v) top = std::min(top, y), bottom = y, left = std::min(left, x), right = std::max(right, x);
    }
  }
  if (set && bottom >= 0) *set = {left, top, right - left + 1, bottom - top + 1};
}

namespace {

// The library's cubic weights at a fraction, as 11-bit integers.
void cubic_weights(float x, short* w) {
  constexpr float a = -0.75f;
  float c[4];
  c[0] = ((a * (x + 1) - 5 * a) * (x + 1) + 8 * a) * (x + 1) - 4 * a;
  c[1] = ((a + 2) * x - (a + 3)) * x * x + 1;
  c[2] = ((a + 2) * (1 - x) - (a + 3)) * (1 - x) * (1 - x) + 1;
  c[3] = 1.f - c[0] - c[1] - c[2];
  for (int k = 0; k < 4; ++k) w[k] = cv::saturate_cast<short>(c[k] * 2048);
}

}  // namespace

void resize_cubic_over_grey(const cv::Mat& src, cv::Size size, std::uint8_t grey, cv::Mat& dst) {
  CV_Assert(src.depth() == CV_8U && !src.empty() && size.width > 0 && size.height > 0);
  const int cn = src.channels(), sw = src.cols, sh = src.rows, dw = size.width, dh = size.height;
  const int width = dw * cn;
  dst.create(size, src.type());
  // Source position and weights of every column and row, as the library
  // computes them: (d + 0.5) * scale - 0.5 in double, then float.
  const double scale_x = 1. / (double(dw) / sw), scale_y = 1. / (double(dh) / sh);
  thread_local std::vector<int> xofs, yofs;
  thread_local std::vector<short> alpha, beta;
  auto place = [](int n, double scale, std::vector<int>& ofs, std::vector<short>& weights) {
    ofs.resize(std::size_t(n));
    weights.resize(std::size_t(4 * n));
    for (int d = 0; d < n; ++d) {
      float f = float((d + 0.5) * scale - 0.5);
      const int at = cvFloor(f);
      f -= float(at);
      ofs[std::size_t(d)] = at;
      cubic_weights(f, &weights[std::size_t(4 * d)]);
    }
  };
  place(dw, scale_x, xofs, alpha);
  place(dh, scale_y, yofs, beta);
  // The horizontal pass of every source row, in exact integers. Most of a
  // crop is the grey it lies on: a column whose four taps are all grey gets
  // grey times its weights' sum, computed once, and only the columns that
  // reach a row's non-grey run are summed tap by tap.
  thread_local std::vector<int> grey_row, rows;
  grey_row.resize(std::size_t(width));
  for (int d = 0; d < dw; ++d) {
    const short* a = &alpha[std::size_t(4 * d)];
    const int v = int(grey) * (a[0] + a[1] + a[2] + a[3]);
    for (int c = 0; c < cn; ++c) grey_row[std::size_t(d * cn + c)] = v;
  }
  rows.resize(std::size_t(sh) * std::size_t(width));
  thread_local std::vector<char> all_grey;
  all_grey.assign(std::size_t(sh), 0);
  // Each source row's values that its non-grey run reaches: the others are
  // grey_row's own.
  thread_local std::vector<int> reached_from, reached_to;
  reached_from.assign(std::size_t(sh), 0);
  reached_to.assign(std::size_t(sh), 0);
  auto clamp_x = [sw](int x) { return x < 0 ? 0 : x >= sw ? sw - 1 : x; };
  for (int r = 0; r < sh; ++r) {
    const std::uint8_t* p = src.ptr<std::uint8_t>(r);
    // The grey is one byte in every channel: the row's first and last
    // pixels that are not grey hold its first and last bytes that are not,
    // found a word at a time.
    int lo = 0, hi = sw;
    {
      const int bytes = sw * cn;
      std::uint64_t grey_word;
      std::memset(&grey_word, grey, sizeof grey_word);
      int first = 0, last = bytes;
      while (first + 8 <= bytes && std::memcmp(p + first, &grey_word, 8) == 0) first += 8;
      while (first < bytes && p[first] == grey) ++first;
      while (last - 8 >= first && std::memcmp(p + last - 8, &grey_word, 8) == 0) last -= 8;
      while (last > first && p[last - 1] == grey) --last;
      if (first == last) lo = hi = sw;
      else lo = first / cn, hi = (last - 1) / cn + 1;
    }
    int* out = &rows[std::size_t(r) * std::size_t(width)];
    if (lo == hi) {
      all_grey[std::size_t(r)] = 1;
      continue;
    }
    int first = -1, last = -1;
    for (int d = 0; d < dw; ++d) {
      const int sx = xofs[std::size_t(d)];
      if (clamp_x(sx + 2) < lo || clamp_x(sx - 1) >= hi) {
        for (int c = 0; c < cn; ++c) out[d * cn + c] = grey_row[std::size_t(d * cn + c)];
        continue;
      }
      if (first < 0) first = d;
      last = d;
      const short* a = &alpha[std::size_t(4 * d)];
      const int x0 = clamp_x(sx - 1) * cn, x1 = clamp_x(sx) * cn, x2 = clamp_x(sx + 1) * cn, x3 = clamp_x(sx + 2) * cn;
      for (int c = 0; c < cn; ++c)
        out[d * cn + c] = p[x0 + c] * a[0] + p[x1 + c] * a[1] + p[x2 + c] * a[2] + p[x3 + c] * a[3];
    }
    if (first >= 0) reached_from[std::size_t(r)] = first * cn, reached_to[std::size_t(r)] = (last + 1) * cn;
  }
  // The grey's horizontal sums take a few values only (the weights' sums
  // differ by their rounding): where all of them come out of an output row's
  // weights as one byte, the values of that row that no non-grey run reaches
  // are that byte. More than a vector's width of them: no shortcut.
  int grey_values[8];
  int distinct = 0;
  // Every channel of a column holds the same value: one a column is read.
  for (int d = 0; d < dw; ++d) {
    const int v = grey_row[std::size_t(d * cn)];
    if (distinct > 0 && v == grey_values[distinct - 1]) continue;
    if (std::find(grey_values, grey_values + distinct, v) != grey_values + distinct) continue;
    if (distinct == 8) {
      distinct = 0;
      break;
    }
    grey_values[distinct++] = v;
  }
  for (int i = distinct; i > 0 && i < 8; ++i) grey_values[i] = grey_values[0];
  // The vertical pass as the library's: eight values at a time in float
  // (weights over 2^22, summed from the last row back, rounded to nearest
  // even, packed with saturation), the rest of a row in 22-bit fixed point.
  const float unit = 1.f / float(2048 * 2048);
  for (int d = 0; d < dh; ++d) {
    const int* s[4];
    for (int k = 0; k < 4; ++k) {
      const int r = std::clamp(yofs[std::size_t(d)] - 1 + k, 0, sh - 1);
      s[k] = all_grey[std::size_t(r)] ? grey_row.data() : &rows[std::size_t(r) * std::size_t(width)];
    }
    const short* b = &beta[std::size_t(4 * d)];
    std::uint8_t* out = dst.ptr<std::uint8_t>(d);
    int x = 0;
#if CV_SIMD128
    const cv::v_float32x4 b0 = cv::v_setall_f32(b[0] * unit), b1 = cv::v_setall_f32(b[1] * unit),
                          b2 = cv::v_setall_f32(b[2] * unit), b3 = cv::v_setall_f32(b[3] * unit);
    auto eight = [&](const int* const* from, int at, std::uint8_t* to) {
      auto four = [&](int k) {
        const cv::v_float32x4 v0 = cv::v_cvt_f32(cv::v_load(from[0] + k)), v1 = cv::v_cvt_f32(cv::v_load(from[1] + k));
        const cv::v_float32x4 v2 = cv::v_cvt_f32(cv::v_load(from[2] + k)), v3 = cv::v_cvt_f32(cv::v_load(from[3] + k));
        return cv::v_round(v0 * b0 + (v1 * b1 + (v2 * b2 + v3 * b3)));
      };
      cv::v_pack_u_store(to, cv::v_pack(four(at), four(at + 4)));
    };
    const int vectors_end = width - width % 8;
    std::uint8_t grey_out[8];
    bool one_grey = false;
    if (distinct > 0 && vectors_end > 0) {
      const int* const greys[4] = {grey_values, grey_values, grey_values, grey_values};
      eight(greys, 0, grey_out);
      one_grey = std::all_of(grey_out, grey_out + 8, [&](std::uint8_t v) { return v == grey_out[0]; });
    }
    if (one_grey) {
      int from = vectors_end, to = 0;
      for (int k = 0; k < 4; ++k) {
        const auto r = std::size_t(std::clamp(yofs[std::size_t(d)] - 1 + k, 0, sh - 1));
        if (all_grey[r] || reached_to[r] <= reached_from[r]) continue;
        from = std::min(from, reached_from[r]);
        to = std::max(to, reached_to[r]);
      }
      const int block_from = from >= to ? vectors_end : std::min(vectors_end, from / 8 * 8);
      const int block_to = from >= to ? vectors_end : std::min(vectors_end, (to + 7) / 8 * 8);
      std::memset(out, grey_out[0], std::size_t(block_from));
      for (x = block_from; x < block_to; x += 8) eight(s, x, out + x);
      std::memset(out + block_to, grey_out[0], std::size_t(vectors_end - block_to));
      x = vectors_end;
    }
    for (; x + 8 <= width; x += 8) eight(s, x, out + x);
#endif
    for (; x < width; ++x)
      out[x] = cv::saturate_cast<std::uint8_t>(
          (s[0][x] * b[0] + s[1][x] * b[1] + s[2][x] * b[2] + s[3][x] * b[3] + (1 << 21)) >> 22);
  }
}

namespace {

// The box around an 8-bit image's pixels above 0, empty when there are
// none. A body's mask touches every side of its own box, so that is
// checked first, from its outer rows and columns.
cv::Rect nonzero_box(const cv::Mat& mask) {
  CV_Assert(mask.type() == CV_8UC1);
  const int rows = mask.rows, cols = mask.cols;
  if (rows == 0 || cols == 0) return {};
  auto row_set = [&](int r) {
    const std::uint8_t* p = mask.ptr<std::uint8_t>(r);
    return std::any_of(p, p + cols, [](std::uint8_t v) { return v != 0; });
  };
  auto col_set = [&](int c) {
    for (int r = 0; r < rows; ++r)
      if (mask.ptr<std::uint8_t>(r)[c]) return true;
    return false;
  };
  if (row_set(0) && row_set(rows - 1) && col_set(0) && col_set(cols - 1)) return {0, 0, cols, rows};
  // Otherwise row by row, eight bytes at a time over the clear runs.
  int top = rows, bottom = -1, left = cols, right = -1;
  auto clear8 = [](const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w == 0;
  };
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* p = mask.ptr<std::uint8_t>(r);
    int c0 = 0;
    while (c0 + 8 <= cols && clear8(p + c0)) c0 += 8;
    while (c0 < cols && !p[c0]) ++c0;
    if (c0 == cols) continue;
    int c1 = cols;
    while (c1 - 8 >= c0 && clear8(p + c1 - 8)) c1 -= 8;
    while (!p[c1 - 1]) --c1;
    top = std::min(top, r), bottom = r;
    left = std::min(left, c0), right = std::max(right, c1 - 1);
  }
  if (bottom < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

}  // namespace

namespace {

// The body turned long side horizontal and cut out with its margin, only its
// own pixels kept on grey: what the crop is resized from. Empty when the crop
// is all grey.
cv::Mat appearance_cutout(const cv::Mat& image, const cv::Mat& component, const std::vector<cv::Point>& contour) {
  const cv::RotatedRect rr = cv::minAreaRect(contour);
  cv::Mat corners;
  cv::boxPoints(rr, corners);  // 4 x 2 float
  cv::Point2f pts[4];
  for (int i = 0; i < 4; ++i) pts[i] = {corners.at<float>(i, 0), corners.at<float>(i, 1)};
  double best_len = -1;
  cv::Point2f long_edge;
  for (int i = 0; i < 4; ++i) {
    const float dx = pts[(i + 1) % 4].x - pts[i].x, dy = pts[(i + 1) % 4].y - pts[i].y;
    const float len = std::sqrt(dx * dx + dy * dy);
    if (double(len) > best_len) best_len = len, long_edge = {dx, dy};
  }
  const double angle = std::atan2(double(long_edge.y), double(long_edge.x)) * 180.0 / M_PI;
  const cv::Mat transform = cv::getRotationMatrix2D(rr.center, angle, 1.0);
  // Only the turned body and its margin are used, so only that part of the
  // frame-sized rotation is computed: first the mask around where the body's
  // box lands, then image and mask over the cut-out window.
  const cv::Rect frame_rect(0, 0, image.cols, image.rows);
  const cv::Rect source_box = nonzero_box(component);
  if (source_box.empty()) return {};
  std::vector<cv::Point2f> corners_in{{float(source_box.x - 1), float(source_box.y - 1)},
                                      {float(source_box.br().x + 1), float(source_box.y - 1)},
                                      {float(source_box.x - 1), float(source_box.br().y + 1)},
                                      {float(source_box.br().x + 1), float(source_box.br().y + 1)}};
  std::vector<cv::Point2f> corners_out;
  cv::transform(corners_in, corners_out, transform);
  const cv::Rect landing = (cv::boundingRect(corners_out) + cv::Size(4, 4) - cv::Point(2, 2)) & frame_rect;
  // The mask turned over a window of the frame by nearest pixels; given
  // set, only the box around its pixels above 0, no image.
  auto warp_window = [&](const cv::Rect& window, cv::Rect* set) {
    cv::Mat out;
    warp_nearest_u8(component, transform, window.size(), out, set, window.tl());
    return out;
  };
  if (landing.empty()) return {};
  cv::Rect turned;
  warp_window(landing, &turned);
  if (turned.empty()) return {};
  const cv::Rect b = turned + landing.tl();
  const int pad = std::max(6, int(std::nearbyint(std::max(b.width, b.height) * 0.32)));
  const int left = std::max(0, b.x - pad), top = std::max(0, b.y - pad);
  const int right = std::min(image.cols, b.x + b.width + pad);
  const int bottom = std::min(image.rows, b.y + b.height + pad);
  if (right <= left || bottom <= top) return {};
  const cv::Rect window(left, top, right - left, bottom - top);
  const cv::Mat aligned_mask = warp_window(window, nullptr);
  cv::Mat canvas;
  if (image.type() == CV_8UC3) {
    canvas.create(window.size(), CV_8UC3);
    std::memset(canvas.data, 127, canvas.total() * canvas.elemSize());
  } else {
    canvas = cv::Mat(window.size(), image.type(), cv::Scalar(127, 127, 127));
  }
  // Only the body's pixels of the turned image reach the canvas, so only
  // they are sampled: the same bytes as the turned window copied through the mask.
  warp_cubic_under_mask(image, transform, aligned_mask, cv::Scalar(127, 127, 127), canvas, window.tl());
  return canvas;
}

// The size a cut-out is resized to: 196 on its larger side.
cv::Size resized_size(const cv::Mat& canvas, double& scale) {
  scale = std::min(196.0 / canvas.cols, 196.0 / canvas.rows);
  return {std::max(1, int(std::nearbyint(canvas.cols * scale))), std::max(1, int(std::nearbyint(canvas.rows * scale)))};
}

// The 224 x 224 crop of a cut-out: resized, centred on grey.
cv::Mat crop_of_cutout(const cv::Mat& canvas) {
  // Grey where the resized body does not land: the body's part is written
  // once, by the resize itself, rather than filled and then overwritten.
  // The grey is one byte in all three channels: its runs are set byte by
  // byte, where the library repeats a three-byte pattern.
  cv::Mat target(224, 224, CV_8UC3);
  const auto grey_rows = [&](int from, int to) {
    if (to > from) std::memset(target.ptr(from), 127, std::size_t(to - from) * target.step[0]);
  };
  if (canvas.empty()) {
    grey_rows(0, 224);
    return target;
  }
  double s = 1;
  const cv::Size size = resized_size(canvas, s);
  const int nw = size.width, nh = size.height;
  const int y0 = (224 - nh) / 2, x0 = (224 - nw) / 2;
  grey_rows(0, y0);
  grey_rows(y0 + nh, 224);
  for (int r = y0; r < y0 + nh; ++r) {
    std::uint8_t* row = target.ptr(r);
    std::memset(row, 127, std::size_t(3 * x0));
    std::memset(row + 3 * (x0 + nw), 127, std::size_t(3 * (224 - x0 - nw)));
  }
  // Its own size and type already: the resize writes into the window in place.
  cv::Mat resized = target(cv::Rect(x0, y0, nw, nh));
  if (s > 1 && canvas.depth() == CV_8U) resize_cubic_over_grey(canvas, cv::Size(nw, nh), 127, resized);
  else cv::resize(canvas, resized, cv::Size(nw, nh), 0, 0, s > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
  if (resized.data != target.ptr(y0, x0)) resized.copyTo(target(cv::Rect(x0, y0, nw, nh)));
  return target;
}

// Along one side of the crop, for each pool window over it: the weight of
// every cut-out pixel in the sum of the resized values the window holds
// (windows x src), those weights' total, how many of the window's pixels
// lie on the resized part, and per cut-out pixel the windows it reaches. The
// resize's own weights: the library's 11-bit cubic ones when enlarging
// (outside taps on the edge pixel), the area overlaps otherwise.
struct SideWeights {
  std::vector<double> weights, mass;
  std::vector<int> inside, first, last;
};

// Into w.
void side_weights(int src, int dst, int window, bool cubic, SideWeights& w) {
  const int windows = 224 / window, offset = (224 - dst) / 2;
  w.weights.assign(std::size_t(windows) * std::size_t(src), 0.0);
  w.mass.assign(std::size_t(windows), 0.0);
  w.inside.assign(std::size_t(windows), 0);
  w.first.assign(std::size_t(src), windows);
  w.last.assign(std::size_t(src), -1);
  const double scale = 1. / (double(dst) / src);
  auto add = [&](int win, int at, double weight) {
    if (weight == 0) return;
    w.weights[std::size_t(win) * std::size_t(src) + std::size_t(at)] += weight;
    w.mass[std::size_t(win)] += weight;
    w.first[std::size_t(at)] = std::min(w.first[std::size_t(at)], win);
    w.last[std::size_t(at)] = std::max(w.last[std::size_t(at)], win);
  };
  for (int d = 0; d < dst; ++d) {
    const int win = (offset + d) / window;
    ++w.inside[std::size_t(win)];
    if (cubic) {
      float f = float((d + 0.5) * scale - 0.5);
      const int at = cvFloor(f);
      f -= float(at);
      short k[4];
      cubic_weights(f, k);
      for (int t = 0; t < 4; ++t) add(win, std::clamp(at - 1 + t, 0, src - 1), k[t] / 2048.0);
    } else {
      const double from = d * scale, to = std::min(double(src), (d + 1) * scale);
      for (int at = int(std::floor(from)); at < src && at < to; ++at)
        add(win, at, (std::min(to, at + 1.0) - std::max(from, double(at))) / scale);
    }
  }
}

}  // namespace

cv::Mat BackgroundBodyDetector::appearance_image(const cv::Mat& image, const cv::Mat& component,
                                                 const std::vector<cv::Point>& contour) {
  return crop_of_cutout(appearance_cutout(image, component, contour));
}

// The crop's bytes over a window are the grey outside the resized part and,
// inside it, the resize's weighted sums of cut-out pixels, separable by rows
// and columns; grey pixels of the cut-out weigh in through the weights'
// totals, so only the body's own pixels are visited.
CropMeans BackgroundBodyDetector::appearance_means(const cv::Mat& image, const cv::Mat& component,
                                                   const std::vector<cv::Point>& contour, int rows, int cols) {
  if (rows <= 0 || cols <= 0 || 224 % rows != 0 || 224 % cols != 0)
    throw std::invalid_argument("crop means need windows that tile the crop");
  if (image.type() != CV_8UC3) throw std::invalid_argument("crop means need an 8-bit three-channel image");
  CropMeans out;
  out.rows = rows, out.cols = cols;
  const int oh = 224 / rows, ow = 224 / cols;
  const std::size_t plane = std::size_t(oh) * std::size_t(ow);
  out.means.assign(3 * plane, 127.f);
  out.cutout = appearance_cutout(image, component, contour);
  const cv::Mat& canvas = out.cutout;
  if (canvas.empty()) return out;
  double s = 1;
  const cv::Size size = resized_size(canvas, s);
  // A side's weights depend on its sizes alone, and bodies of a clip come
  // in a few sizes: each thread keeps those it has made.
  thread_local std::map<std::tuple<int, int, int, bool>, SideWeights> made;
  if (made.size() > 1024) made.clear();
  const auto weights_of = [](int src, int dst, int window, bool cubic) -> const SideWeights& {
    auto [at, fresh] = made.try_emplace({src, dst, window, cubic});
    if (fresh) side_weights(src, dst, window, cubic, at->second);
    return at->second;
  };
  const SideWeights& wy = weights_of(canvas.rows, size.height, rows, s > 1);
  const SideWeights& wx = weights_of(canvas.cols, size.width, cols, s > 1);
  const std::size_t src_rows = std::size_t(canvas.rows), src_cols = std::size_t(canvas.cols);
  thread_local std::vector<double> acc;  // R, G, B: the body's differences from grey, weighted
  acc.assign(3 * plane, 0.0);
  // A row's weighted sums over the column windows first, then those spread
  // over the row windows the row reaches.
  thread_local std::vector<double> row_acc;
  for (int r = 0; r < canvas.rows; ++r) {
    const int oy0 = wy.first[std::size_t(r)], oy1 = wy.last[std::size_t(r)];
    if (oy0 > oy1) continue;
    const std::uint8_t* p = canvas.ptr<std::uint8_t>(r);
    row_acc.assign(3 * std::size_t(ow), 0.0);
    int ox_lo = ow, ox_hi = -1;
    for (int c = 0; c < canvas.cols; ++c) {
      const std::uint8_t* px = p + 3 * c;
      if (px[0] == 127 && px[1] == 127 && px[2] == 127) continue;
      const double diff[3] = {double(px[2]) - 127, double(px[1]) - 127, double(px[0]) - 127};
      const int ox0 = wx.first[std::size_t(c)], ox1 = wx.last[std::size_t(c)];
      ox_lo = std::min(ox_lo, ox0), ox_hi = std::max(ox_hi, ox1);
      for (int ox = ox0; ox <= ox1; ++ox) {
        const double weight = wx.weights[std::size_t(ox) * src_cols + std::size_t(c)];
        for (int ch = 0; ch < 3; ++ch) row_acc[std::size_t(ch * ow + ox)] += weight * diff[ch];
      }
    }
    for (int oy = oy0; oy <= oy1 && ox_lo <= ox_hi; ++oy) {
      const double a = wy.weights[std::size_t(oy) * src_rows + std::size_t(r)];
      if (a == 0) continue;
      for (int ch = 0; ch < 3; ++ch) {
        double* to = &acc[std::size_t(ch) * plane + std::size_t(oy) * std::size_t(ow)];
        const double* from = &row_acc[std::size_t(ch * ow)];
        for (int ox = ox_lo; ox <= ox_hi; ++ox) to[ox] += a * from[ox];
      }
    }
  }
  const double count = double(rows) * double(cols);
  for (int oy = 0; oy < oh; ++oy)
    for (int ox = 0; ox < ow; ++ox) {
      const std::size_t at = std::size_t(oy) * std::size_t(ow) + std::size_t(ox);
      const double in = double(wy.inside[std::size_t(oy)]) * double(wx.inside[std::size_t(ox)]);
      const double grey = 127.0 * (wy.mass[std::size_t(oy)] * wx.mass[std::size_t(ox)] + count - in);
      for (int ch = 0; ch < 3; ++ch)
        out.means[std::size_t(ch) * plane + at] = float((grey + acc[std::size_t(ch) * plane + at]) / count);
    }
  return out;
}

cv::Mat BodyCandidate::appearance() const {
  if (!appearance_image.empty() || !crop_means) return appearance_image;
  return crop_of_cutout(crop_means->cutout);
}

void BackgroundBodyDetector::keep_crop_means(std::optional<std::pair<int, int>> window) {
  if (window && (window->first <= 0 || window->second <= 0 || 224 % window->first != 0 || 224 % window->second != 0))
    throw std::invalid_argument("crop means need windows that tile the crop");
  mean_window_ = window;
}

}  // namespace zorvela::dedor_identity
