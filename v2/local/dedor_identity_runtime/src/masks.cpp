// The frame's difference from the background, blurred, its threshold and its
// strict and soft masks.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "bodies.h"
#include "common/labelling.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

// Stripes for a whole-image pass: a small image is one stripe on the calling
// thread, since waking the pool for it costs more than the pass.
namespace {
double image_stripes(const cv::Mat& image) {
  return std::max(1.0, std::floor(double(image.total()) * double(image.channels()) / double(1 << 19)));
}
}  // namespace

namespace {

// The blurred difference is also summed up in blocks of this many rows and
// columns, each by its largest value: a threshold's pixels can only lie in
// the blocks that reach it.
constexpr int kBlockRows = 16, kBlockCols = 32;

int blocks_over(int n, int block) { return (n + block - 1) / block; }

// The histogram of an 8-bit image's bytes.
std::array<std::int64_t, 256> histogram_u8(const cv::Mat& image, bool on_calling_thread) {
  // Rows are counted in stripes side by side; the counts add up exactly.
  std::array<std::int64_t, 256> hist{};
  std::mutex merge;
  const int width = image.cols * image.channels();
  cv::parallel_for_(
      cv::Range(0, image.rows),
      [&](const cv::Range& range) {
        // Four tables, so runs of one value do not wait on the same counter.
        std::array<std::array<std::int64_t, 256>, 4> part{};
        for (int r = range.start; r < range.end; ++r) {
          const auto* p = image.ptr<std::uint8_t>(r);
          int c = 0;
          for (; c + 4 <= width; c += 4) {
            ++part[0][p[c]];
            ++part[1][p[c + 1]];
            ++part[2][p[c + 2]];
            ++part[3][p[c + 3]];
          }
          for (; c < width; ++c) ++part[0][p[c]];
        }
        std::lock_guard lock(merge);
        for (std::size_t v = 0; v < 256; ++v) hist[v] += part[0][v] + part[1][v] + part[2][v] + part[3][v];
      },
      on_calling_thread ? 1.0 : image_stripes(image));
  return hist;
}

// Every block's largest value of a one-channel 8-bit image, row of blocks
// after row of blocks (the rows' column maxima kept in column_max while a
// row of blocks is read), and how many of its values are at most `low`.
std::int64_t block_max_and_count_to(const cv::Mat& image, std::uint8_t low, bool on_calling_thread,
                                    std::vector<std::uint8_t>& block_max, std::vector<std::uint8_t>& column_max) {
  CV_Assert(image.type() == CV_8UC1);
  const int width = image.cols;
  const int grid_cols = blocks_over(image.cols, kBlockCols), grid_rows = blocks_over(image.rows, kBlockRows);
  block_max.assign(std::size_t(grid_rows) * std::size_t(grid_cols), 0);
  std::atomic<std::int64_t> total{0};
  const bool one_stripe = on_calling_thread || image_stripes(image) < 1.5;
  cv::parallel_for_(
      cv::Range(0, grid_rows),
      [&](const cv::Range& range) {
        thread_local std::vector<std::uint8_t> own_columns;
        std::vector<std::uint8_t>& columns = one_stripe ? column_max : own_columns;
        columns.resize(std::size_t(width));
        std::int64_t count = 0;
        for (int br = range.start; br < range.end; ++br) {
          std::fill(columns.begin(), columns.end(), std::uint8_t(0));
          for (int r = br * kBlockRows, r1 = std::min(image.rows, r + kBlockRows); r < r1; ++r) {
            const auto* p = image.ptr<std::uint8_t>(r);
            std::uint8_t* m = columns.data();
            int c = 0;
#if CV_SIMD
            // Lane counters of 8 bits, emptied before they could wrap.
            constexpr int w = cv::v_uint8::nlanes;
            const cv::v_uint8 limit = cv::vx_setall_u8(low);
            while (c + w <= width) {
              cv::v_uint8 lanes = cv::vx_setzero_u8();
              for (int k = 0; k < 255 && c + w <= width; ++k, c += w) {
                const cv::v_uint8 v = cv::vx_load(p + c);
                cv::v_store(m + c, cv::v_max(cv::vx_load(m + c), v));
                lanes = cv::v_sub_wrap(lanes, v <= limit);  // a set lane is 255, so one more
              }
              count += cv::v_reduce_sum(lanes);
            }
#endif
            for (; c < width; ++c) {
              m[c] = std::max(m[c], p[c]);
              count += p[c] <= low;
            }
          }
          std::uint8_t* out = block_max.data() + std::size_t(br) * std::size_t(grid_cols);
          for (int b = 0; b < grid_cols; ++b) {
            const int c0 = b * kBlockCols, c1 = std::min(width, c0 + kBlockCols);
            out[b] = *std::max_element(columns.begin() + c0, columns.begin() + c1);
          }
        }
        total += count;
      },
      one_stripe ? 1.0 : image_stripes(image));
  return total;
}

double percentile_of(const std::array<std::int64_t, 256>& hist, double q) {
  std::int64_t n = 0;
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

}  // namespace

double percentile_u8(const cv::Mat& image, double q, bool on_calling_thread) {
  return percentile_of(histogram_u8(image, on_calling_thread), q);
}

namespace {

// The 8-bit Lab of every BGR colour met so far in the process, filled as
// colours are met: a pixel's Lab is a function of its colour alone, and a
// clip's frames hold far fewer colours than pixels, so each colour is
// converted by the library once instead of at every pixel of every frame.
// An entry is 0 until filled, then 1 << 24 | b << 16 | a << 8 | L (the
// bytes L, a, b in memory order on a little-endian machine); entries
// are single words, so threads filling the same one write the same value.
std::uint32_t* lab_table() {
  // Zeroed pages come from the system as they are first touched.
  static std::uint32_t* const table =
      static_cast<std::uint32_t*>(std::calloc(std::size_t(1) << 24, sizeof(std::uint32_t)));
  return table;
}

std::uint32_t colour_key(const std::uint8_t* px) {
  return std::uint32_t(px[0]) | std::uint32_t(px[1]) << 8 | std::uint32_t(px[2]) << 16;
}

// cv::cvtColor(src, dst, COLOR_BGR2Lab) into dst (8-bit, src's size, three
// channels) through the table.
// Columns c0 to c1 of one row of cv::cvtColor(src, dst, COLOR_BGR2Lab)
// through the table, cn bytes a source pixel; the row's other pixels stay.
void lab_run_through_table(const std::uint8_t* s, std::uint8_t* d, int cn, int c0, int c1) {
  std::uint32_t* const table = lab_table();
  thread_local std::vector<int> missing;
  thread_local cv::Mat missing_bgr, missing_lab;
  const auto entry = [table](std::uint32_t key) {
    return std::atomic_ref<std::uint32_t>(table[key]).load(std::memory_order_relaxed);
  };
  missing.clear();
  int c = c0;
  if constexpr (std::endian::native == std::endian::little) {
    // Whole words read and written: a pixel's key from the word at its
    // first byte, its Lab as the entry's word, whose fourth byte the next
    // pixel's Lab then overwrites. The run's last pixel, whose words would
    // reach past the run, goes byte by byte below.
    for (; c + 1 < c1; ++c) {
      std::uint32_t key;
      std::memcpy(&key, s + cn * c, 4);
      const std::uint32_t v = entry(key & 0xffffffu);
      if (!v) {
        missing.push_back(c);
        continue;
      }
      std::memcpy(d + 3 * c, &v, 4);
    }
  }
  for (; c < c1; ++c) {
    const std::uint32_t v = entry(colour_key(s + cn * c));
    if (!v) {
      missing.push_back(c);
      continue;
    }
    d[3 * c] = std::uint8_t(v);
    d[3 * c + 1] = std::uint8_t(v >> 8);
    d[3 * c + 2] = std::uint8_t(v >> 16);
  }
  if (missing.empty()) return;
  const int m = int(missing.size());
  missing_bgr.create(1, m, CV_8UC3);
  auto* mb = missing_bgr.ptr<std::uint8_t>(0);
  for (int k = 0; k < m; ++k) std::memcpy(mb + 3 * k, s + cn * missing[std::size_t(k)], 3);
  cv::cvtColor(missing_bgr, missing_lab, cv::COLOR_BGR2Lab);
  const auto* ml = missing_lab.ptr<std::uint8_t>(0);
  for (int k = 0; k < m; ++k) {
    const int c = missing[std::size_t(k)];
    const std::uint8_t* px = s + cn * c;
    std::memcpy(d + 3 * c, ml + 3 * k, 3);
    const std::uint32_t v =
        1u << 24 | std::uint32_t(ml[3 * k + 2]) << 16 | std::uint32_t(ml[3 * k + 1]) << 8 | ml[3 * k];
    std::atomic_ref<std::uint32_t>(table[colour_key(px)]).store(v, std::memory_order_relaxed);
  }
}

// cv::cvtColor(src, dst, COLOR_BGR2Lab) into dst (8-bit, src's size, three
// channels) through the table.
void lab_through_table(const cv::Mat& src, cv::Mat& dst) {
  if (!lab_table()) {
    cv::cvtColor(src, dst, cv::COLOR_BGR2Lab);
    return;
  }
  for (int r = 0; r < src.rows; ++r)
    lab_run_through_table(src.ptr<std::uint8_t>(r), dst.ptr<std::uint8_t>(r), src.channels(), 0, src.cols);
}

// Columns c0 to c1 of one row of the largest channel difference between two Lab rows.
void difference_run(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* d, int c0, int c1) {
  int c = c0;
#if CV_SIMD
  // A vector's width of pixels at a time, channels taken apart.
  for (constexpr int w = cv::v_uint8::nlanes; c + w <= c1; c += w) {
    cv::v_uint8 a0, a1, a2, b0, b1, b2;
    cv::v_load_deinterleave(a + 3 * c, a0, a1, a2);
    cv::v_load_deinterleave(b + 3 * c, b0, b1, b2);
    cv::v_store(d + c, cv::v_max(cv::v_max(cv::v_absdiff(a0, b0), cv::v_absdiff(a1, b1)), cv::v_absdiff(a2, b2)));
  }
#endif
  for (; c < c1; ++c) {
    const int l = std::abs(int(a[3 * c]) - int(b[3 * c]));
    const int u = std::abs(int(a[3 * c + 1]) - int(b[3 * c + 1]));
    const int v = std::abs(int(a[3 * c + 2]) - int(b[3 * c + 2]));
    d[c] = std::uint8_t(std::max(std::max(l, u), v));
  }
}

}  // namespace

void lab_difference(const cv::Mat& bgr, const cv::Mat& background_lab, cv::Mat& lab, cv::Mat& difference,
                    bool on_calling_thread) {
  CV_Assert(bgr.depth() == CV_8U && (bgr.channels() == 3 || bgr.channels() == 4) && background_lab.type() == CV_8UC3 &&
            bgr.size() == background_lab.size());
  const int rows = bgr.rows, cols = bgr.cols;
  lab.create(bgr.size(), CV_8UC3);
  difference.create(rows, cols, CV_8U);
  // Lab and the largest of the three channels' absolute differences, in 8
  // bits, in one pass: a band of rows is converted and differenced while it
  // is still in cache. The library converts each pixel on its own, so a band
  // gets the same bytes as the whole image would. The conversion costs some
  // nanoseconds a pixel, so even a small arena is worth spreading over the pool.
  constexpr int kBandRows = 16;
  const auto bands = [&](const cv::Range& range) {
    for (int r0 = range.start; r0 < range.end; r0 += kBandRows) {
      const int r1 = std::min(range.end, r0 + kBandRows);
      cv::Mat band = lab.rowRange(r0, r1);
      lab_through_table(bgr.rowRange(r0, r1), band);
      for (int r = r0; r < r1; ++r)
        difference_run(lab.ptr<std::uint8_t>(r), background_lab.ptr<std::uint8_t>(r), difference.ptr<std::uint8_t>(r),
                       0, cols);
    }
  };
  if (on_calling_thread) bands(cv::Range(0, rows));
  else cv::parallel_for_(cv::Range(0, rows), bands, std::max(1.0, std::floor(double(bgr.total()) / double(1 << 14))));
}

void lab_difference_since(const cv::Mat& bgr, const cv::Mat& background_lab, cv::Mat& previous, cv::Mat& lab,
                          cv::Mat& difference, bool on_calling_thread, cv::Mat* changed) {
  CV_Assert(bgr.depth() == CV_8U && (bgr.channels() == 3 || bgr.channels() == 4) && background_lab.type() == CV_8UC3 &&
            bgr.size() == background_lab.size() && previous.type() == bgr.type() && previous.size() == bgr.size() &&
            lab.type() == CV_8UC3 && lab.size() == bgr.size() && difference.type() == CV_8U &&
            difference.size() == bgr.size());
  const int rows = bgr.rows, cols = bgr.cols, cn = bgr.channels();
  constexpr int kRun = kChangedRun;
  if (changed) changed->create(rows, (cols + kRun - 1) / kRun, CV_8U);
  if (!lab_table()) {
    bgr.copyTo(previous);
    lab_difference(bgr, background_lab, lab, difference, on_calling_thread);
    if (changed) changed->setTo(1);
    return;
  }
  // Most of a still camera's pixels come out of the decoder as they were in
  // the frame before: their Lab and difference stand. Pixels are compared a
  // run of kRun at a time; each changed run is converted again and kept.
  const auto changed_rows = [&](const cv::Range& range) {
    for (int r = range.start; r < range.end; ++r) {
      const auto* s = bgr.ptr<std::uint8_t>(r);
      auto* p = previous.ptr<std::uint8_t>(r);
      auto* l = lab.ptr<std::uint8_t>(r);
      const auto* b = background_lab.ptr<std::uint8_t>(r);
      auto* d = difference.ptr<std::uint8_t>(r);
      std::uint8_t* runs = changed ? changed->ptr<std::uint8_t>(r) : nullptr;
      if (runs) std::memset(runs, 0, std::size_t(changed->cols));
      for (int c = 0; c < cols;) {
        const int c1 = std::min(cols, c + kRun);
        const std::size_t bytes = std::size_t(cn) * std::size_t(c1 - c);
        if (std::memcmp(s + cn * c, p + cn * c, bytes) == 0) {
          c = c1;
          continue;
        }
        // Changed runs next to each other go as one.
        int e = c1;
        while (e < cols) {
          const int e1 = std::min(cols, e + kRun);
          if (std::memcmp(s + cn * e, p + cn * e, std::size_t(cn) * std::size_t(e1 - e)) == 0) break;
          e = e1;
        }
        std::memcpy(p + cn * c, s + cn * c, std::size_t(cn) * std::size_t(e - c));
        lab_run_through_table(s, l, cn, c, e);
        difference_run(l, b, d, c, e);
        if (runs) std::memset(runs + c / kRun, 1, std::size_t((e - c + kRun - 1) / kRun));
        c = e;
      }
    }
  };
  if (on_calling_thread) changed_rows(cv::Range(0, rows));
  else
    cv::parallel_for_(cv::Range(0, rows), changed_rows,
                      std::max(1.0, std::floor(double(bgr.total()) / double(1 << 14))));
}

namespace {

// The library's index mirrored at an edge, the edge pixel itself not
// repeated (BORDER_REFLECT_101).
int mirrored(int i, int n) {
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
  return i;
}

// Columns lo to hi of row y of the 5 x 5 blur. For 8 bits the library's
// fixed point adds the weights 1 4 6 4 1 down and across in exact integers
// and rounds the sum over 256 half up; `down` takes the column sums.
void blur_row(const cv::Mat& src, int y, int lo, int hi, std::uint16_t* down, std::uint8_t* out) {
  const int rows = src.rows, cols = src.cols;
  const std::uint8_t* r[5];
  for (int k = 0; k < 5; ++k) r[k] = src.ptr<std::uint8_t>(mirrored(y + k - 2, rows));
  const int from = std::max(0, lo - 2), to = std::min(cols, hi + 2);
  int x = from;
#if CV_SIMD128
  for (; x + 8 <= to; x += 8) {
    const cv::v_uint16x8 p0 = cv::v_load_expand(r[0] + x), p1 = cv::v_load_expand(r[1] + x),
                         p2 = cv::v_load_expand(r[2] + x), p3 = cv::v_load_expand(r[3] + x),
                         p4 = cv::v_load_expand(r[4] + x);
    cv::v_store(down + x, p0 + p4 + ((p1 + p3) << 2) + (p2 << 2) + (p2 << 1));
  }
#endif
  for (; x < to; ++x) down[x] = std::uint16_t(r[0][x] + r[4][x] + 4 * (r[1][x] + r[3][x]) + 6 * r[2][x]);
  const auto edge = [&](int at) {
    const int sum = down[mirrored(at - 2, cols)] + down[mirrored(at + 2, cols)] +
                    4 * (down[mirrored(at - 1, cols)] + down[mirrored(at + 1, cols)]) + 6 * down[at];
    out[at] = std::uint8_t((sum + 128) >> 8);
  };
  x = lo;
  for (; x < hi && x < 2; ++x) edge(x);
  const int inner = std::min(hi, cols - 2);
#if CV_SIMD128
  // At most 16 * 255 * 16 + 128: the sums fit 16 bits.
  const cv::v_uint16x8 half = cv::v_setall_u16(128);
  for (; x + 8 <= inner; x += 8) {
    const cv::v_uint16x8 mid = cv::v_load(down + x);
    const cv::v_uint16x8 sum = cv::v_load(down + x - 2) + cv::v_load(down + x + 2) +
                               ((cv::v_load(down + x - 1) + cv::v_load(down + x + 1)) << 2) + (mid << 2) + (mid << 1);
    cv::v_pack_store(out + x, (sum + half) >> 8);
  }
#endif
  for (; x < inner; ++x) {
    const int sum = down[x - 2] + down[x + 2] + 4 * (down[x - 1] + down[x + 1]) + 6 * down[x];
    out[x] = std::uint8_t((sum + 128) >> 8);
  }
  for (; x < hi; ++x) edge(x);
}

}  // namespace

void blur_5x5(const cv::Mat& src, cv::Mat& dst, const cv::Mat* changed, bool on_calling_thread) {
  constexpr int kRun = kChangedRun;
  CV_Assert(src.type() == CV_8UC1 && (!changed || (changed->type() == CV_8UC1 && changed->rows == src.rows &&
                                                   changed->cols == (src.cols + kRun - 1) / kRun &&
                                                   dst.type() == CV_8UC1 && dst.size() == src.size())));
  CV_Assert(src.data != dst.data || src.empty());
  const int rows = src.rows, cols = src.cols;
  dst.create(src.size(), CV_8UC1);
  const auto stripe = [&](const cv::Range& range) {
    thread_local std::vector<std::uint16_t> down_buffer;
    thread_local std::vector<std::uint8_t> reach_buffer;
    down_buffer.resize(std::size_t(cols) + 8);
    std::uint16_t* const down = down_buffer.data();
    const int runs = changed ? changed->cols : 0;
    reach_buffer.resize(std::size_t(runs) + 8);
    std::uint8_t* const reach = reach_buffer.data();
    for (int y = range.start; y < range.end; ++y) {
      std::uint8_t* out = dst.ptr<std::uint8_t>(y);
      if (!changed) {
        blur_row(src, y, 0, cols, down, out);
        continue;
      }
      // A changed pixel reaches the outputs two rows and columns around it:
      // the runs of the five rows read, each widened by two columns.
      const std::uint8_t* m[5];
      for (int k = 0; k < 5; ++k) m[k] = changed->ptr<std::uint8_t>(mirrored(y + k - 2, rows));
      int j = 0;
      for (; j + 8 <= runs; j += 8) {
        std::uint64_t w = 0;
        for (int k = 0; k < 5; ++k) {
          std::uint64_t v;
          std::memcpy(&v, m[k] + j, 8);
          w |= v;
        }
        std::memcpy(reach + j, &w, 8);
      }
      for (; j < runs; ++j) reach[j] = m[0][j] | m[1][j] | m[2][j] | m[3][j] | m[4][j];
      for (j = 0; j < runs;) {
        if (!reach[j]) {
          ++j;
          continue;
        }
        const int j0 = j;
        while (j < runs && reach[j]) ++j;
        blur_row(src, y, std::max(0, j0 * kRun - 2), std::min(cols, j * kRun + 2), down, out);
      }
    }
  };
  if (on_calling_thread) stripe(cv::Range(0, rows));
  else cv::parallel_for_(cv::Range(0, rows), stripe, image_stripes(src));
}

namespace {

// Pixels around a block that reaches a threshold worked with it, across and
// down: more than any of the masks' passes reaches (the 7 x 5 closing, 3 and
// 2), so the whole-image passes leave every pixel outside the boxes clear.
constexpr int kMarginX = 4, kMarginY = 3;

// Two boxes no further apart than this both ways are worked as one, so the
// passes over one box never read a pixel of another.
constexpr int kBoxGap = 4;

// Past this many boxes, merging them costs more than it saves: the box
// around them all is worked instead.
constexpr std::size_t kMostBoxes = 256;

bool boxes_near(const cv::Rect& a, const cv::Rect& b) {
  const int gap_x = std::max(a.x, b.x) - std::min(a.x + a.width, b.x + b.width);
  const int gap_y = std::max(a.y, b.y) - std::min(a.y + a.height, b.y + b.height);
  return gap_x <= kBoxGap && gap_y <= kBoxGap;
}

cv::Rect bounding_box(const std::vector<cv::Rect>& boxes) {
  cv::Rect all;
  for (const cv::Rect& b : boxes) all = all.empty() ? b : (all | b);
  return all;
}

// The boxes (margins added, within the image) over every block whose largest
// value is at or above threshold, merged until no two lie near each other.
void boxes_reaching(const std::vector<std::uint8_t>& block_max, cv::Size size, double threshold,
                    std::vector<cv::Rect>& boxes) {
  boxes.clear();
  const int grid_cols = blocks_over(size.width, kBlockCols), grid_rows = blocks_over(size.height, kBlockRows);
  const cv::Rect image(0, 0, size.width, size.height);
  for (int br = 0; br < grid_rows; ++br) {
    const std::uint8_t* row = block_max.data() + std::size_t(br) * std::size_t(grid_cols);
    for (int b = 0; b < grid_cols;) {
      if (double(row[b]) < threshold) {
        ++b;
        continue;
      }
      const int b0 = b;
      while (b < grid_cols && double(row[b]) >= threshold) ++b;
      boxes.push_back(cv::Rect(b0 * kBlockCols - kMarginX, br * kBlockRows - kMarginY,
                               (b - b0) * kBlockCols + 2 * kMarginX, kBlockRows + 2 * kMarginY) &
                      image);
    }
  }
  if (boxes.size() > kMostBoxes) {
    boxes = {bounding_box(boxes)};
    return;
  }
  for (bool merged = true; merged;) {
    merged = false;
    for (std::size_t i = 0; i < boxes.size(); ++i)
      for (std::size_t j = i + 1; j < boxes.size();) {
        if (!boxes_near(boxes[i], boxes[j])) {
          ++j;
          continue;
        }
        boxes[i] |= boxes[j];
        boxes[j] = boxes.back();
        boxes.pop_back();
        merged = true;
        j = i + 1;  // the grown box may now be near ones already passed
      }
  }
}

// A buffer of the given size and type, 0 but where the last call wrote
// (`written`), those boxes then cleared unless `keep` covers them.
void clear_written(cv::Mat& image, cv::Size size, int type, const std::vector<cv::Rect>& written,
                   const std::vector<cv::Rect>& keep) {
  if (image.size() != size || image.type() != type) {
    image.create(size, type);
    image.setTo(0);
    return;
  }
  const std::size_t px = image.elemSize();
  for (const cv::Rect& b : written) {
    const bool covered = std::any_of(keep.begin(), keep.end(), [&](const cv::Rect& k) { return (b & k) == b; });
    if (covered) continue;
    for (int r = b.y; r < b.y + b.height; ++r)
      std::memset(image.ptr<std::uint8_t>(r) + px * std::size_t(b.x), 0, px * std::size_t(b.width));
  }
}

// cv::compare(src, threshold, dst, CMP_GE) where dst was all 0 outside boxes
// and src is below threshold there, then the image's outer `border` rows
// and columns cleared, in one pass over each box.
void compare_in(const cv::Mat& src, double threshold, cv::Mat& dst, const std::vector<cv::Rect>& boxes, int border) {
  const int rows = src.rows, cols = src.cols;
  const int left = std::min(border, cols), right = std::max(0, cols - border);
  const int top = std::min(border, rows), bottom = std::max(0, rows - border);
  // Values are whole numbers: at or above threshold is at or above its ceiling.
  const double least = std::ceil(threshold);
  const int at = least > 255 ? 256 : least < 0 ? 0 : int(least);
#if CV_SIMD128
  const cv::v_uint8x16 limit = cv::v_setall_u8(std::uint8_t(std::min(at, 255)));
#endif
  for (const cv::Rect& b : boxes)
    for (int r = b.y; r < b.y + b.height; ++r) {
      std::uint8_t* d = dst.ptr<std::uint8_t>(r);
      const int c0 = std::max(b.x, left), c1 = std::min(b.x + b.width, right);
      if (r < top || r >= bottom || c0 >= c1 || at > 255) {
        std::memset(d + b.x, 0, std::size_t(b.width));
        continue;
      }
      std::memset(d + b.x, 0, std::size_t(c0 - b.x));
      std::memset(d + c1, 0, std::size_t(b.x + b.width - c1));
      const std::uint8_t* p = src.ptr<std::uint8_t>(r);
      int c = c0;
#if CV_SIMD128
      for (; c + 16 <= c1; c += 16) cv::v_store(d + c, cv::v_load(p + c) >= limit);
#endif
      for (; c < c1; ++c) d[c] = p[c] >= at ? 255 : 0;
    }
}

// The library's small ellipses as the masks use them: the middle 2 * inner
// + 1 rows 2 * half + 1 wide, and one row above and below those one pixel
// wide (3 x 3: half 1, inner 0; 7 x 5: 3, 1; 5 x 5: 2, 1).
struct Ellipse {
  int half, inner;
};
constexpr Ellipse kOpenEllipse{1, 0}, kCloseEllipse{3, 1}, kSoftEllipse{2, 1};

// An erosion (or dilation) by the ellipse in place over one box, as the
// library's over the box within the whole image: the box's pixels read
// their neighbours outside it, and past the image's edge a value that
// changes nothing. The box and its reach are copied first, so every pixel
// reads the values from before the pass.
template <bool kErode>
void morph_box(cv::Mat& mask, const cv::Rect& box, Ellipse e) {
  const int reach = e.inner + 1, half = e.half, w = box.width, h = box.height;
  const int pw = w + 2 * half, ph = h + 2 * reach;
  const std::uint8_t outside = kErode ? 255 : 0;
  const auto op = [](std::uint8_t a, std::uint8_t b) { return kErode ? std::min(a, b) : std::max(a, b); };
  thread_local std::vector<std::uint8_t> padded_buffer, across_buffer;
  padded_buffer.resize(std::size_t(pw) * std::size_t(ph));
  across_buffer.resize(std::size_t(w) * std::size_t(ph));
  std::uint8_t* const padded = padded_buffer.data();
  std::uint8_t* const across = across_buffer.data();
  for (int r = 0; r < ph; ++r) {
    const int y = box.y - reach + r, x0 = box.x - half;
    std::uint8_t* p = padded + std::size_t(r) * std::size_t(pw);
    if (y < 0 || y >= mask.rows) {
      std::memset(p, outside, std::size_t(pw));
      continue;
    }
    const int c0 = std::max(0, -x0), c1 = std::min(pw, mask.cols - x0);
    std::memset(p, outside, std::size_t(c0));
    std::memcpy(p + c0, mask.ptr<std::uint8_t>(y) + x0 + c0, std::size_t(c1 - c0));
    std::memset(p + c1, outside, std::size_t(pw - c1));
  }
#if CV_SIMD128
  const auto vop = [](const cv::v_uint8x16& a, const cv::v_uint8x16& b) {
    return kErode ? cv::v_min(a, b) : cv::v_max(a, b);
  };
#endif
  // Each row of the middle rows' reach, taken across the full width.
  for (int r = 1; r + 1 < ph; ++r) {
    const std::uint8_t* p = padded + std::size_t(r) * std::size_t(pw);
    std::uint8_t* a = across + std::size_t(r) * std::size_t(w);
    int x = 0;
#if CV_SIMD128
    for (; x + 16 <= w; x += 16) {
      cv::v_uint8x16 v = cv::v_load(p + x);
      for (int k = 1; k <= 2 * half; ++k) v = vop(v, cv::v_load(p + x + k));
      cv::v_store(a + x, v);
    }
#endif
    for (; x < w; ++x) {
      std::uint8_t v = p[x];
      for (int k = 1; k <= 2 * half; ++k) v = op(v, p[x + k]);
      a[x] = v;
    }
  }
  // Then down: the middle rows across, the outer two at the centre column.
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* top = padded + std::size_t(y) * std::size_t(pw) + half;
    const std::uint8_t* bottom = padded + std::size_t(y + 2 * reach) * std::size_t(pw) + half;
    std::uint8_t* out = mask.ptr<std::uint8_t>(box.y + y) + box.x;
    int x = 0;
#if CV_SIMD128
    for (; x + 16 <= w; x += 16) {
      cv::v_uint8x16 v = vop(cv::v_load(top + x), cv::v_load(bottom + x));
      for (int dy = -e.inner; dy <= e.inner; ++dy)
        v = vop(v, cv::v_load(across + std::size_t(y + reach + dy) * std::size_t(w) + x));
      cv::v_store(out + x, v);
    }
#endif
    for (; x < w; ++x) {
      std::uint8_t v = op(top[x], bottom[x]);
      for (int dy = -e.inner; dy <= e.inner; ++dy) v = op(v, across[std::size_t(y + reach + dy) * std::size_t(w) + x]);
      out[x] = v;
    }
  }
}

// morphologyEx(MORPH_OPEN or MORPH_CLOSE) by the ellipse in place over
// each box: a box's pixels read their neighbours outside it in the whole
// image, where every pass leaves 0.
void morphology_in(cv::Mat& mask, int op, Ellipse e, const std::vector<cv::Rect>& boxes) {
  for (const cv::Rect& b : boxes) {
    if (b.empty()) continue;
    if (op == cv::MORPH_OPEN) morph_box<true>(mask, b, e), morph_box<false>(mask, b, e);
    else morph_box<false>(mask, b, e), morph_box<true>(mask, b, e);
  }
}

}  // namespace

void frame_masks(const cv::Mat& blurred, bool on_calling_thread, FrameMasks& out) {
  CV_Assert(blurred.type() == CV_8UC1);
  const int rows = blurred.rows, cols = blurred.cols;
  const cv::Size size = blurred.size();
  // The threshold is 0.72 of the 96th percentile within [9, 18]: a
  // percentile of at most 12 gives 9, and the pixels at most 12 tell that
  // without the histogram. The same pass takes the blocks' largest values.
  constexpr double kLeast = 9.0;
  constexpr std::uint8_t kLow = 12;
  static_assert(kLow * 0.72 <= kLeast && (kLow + 1) * 0.72 > kLeast);
  const std::int64_t low = block_max_and_count_to(blurred, kLow, on_calling_thread, out.block_max, out.column_max);
  const std::int64_t n = std::int64_t(blurred.total());
  // The percentile lies between the values ranked floor((n - 1) q) and the
  // one after it.
  const std::int64_t upper = std::min<std::int64_t>(n - 1, std::int64_t(std::floor(double(n - 1) * 0.96)) + 1);
  if (n > 0 && low > upper) out.threshold = kLeast;
  else out.threshold = std::max(kLeast, std::min(18.0, percentile_u8(blurred, 0.96, on_calling_thread) * 0.72));
  out.soft_threshold = std::max(4.0, out.threshold * 0.48);
  const int border = std::max(4, int(std::nearbyint(std::min(rows, cols) * 0.012)));

  // The strict mask: its pixels lie in the blocks reaching the threshold.
  boxes_reaching(out.block_max, size, out.threshold, out.next_boxes);
  clear_written(out.mask, size, CV_8U, out.mask_boxes, out.next_boxes);
  std::swap(out.mask_boxes, out.next_boxes);
  compare_in(blurred, out.threshold, out.mask, out.mask_boxes, border);
  morphology_in(out.mask, cv::MORPH_OPEN, kOpenEllipse, out.mask_boxes);
  morphology_in(out.mask, cv::MORPH_CLOSE, kCloseEllipse, out.mask_boxes);
  // Every body lies inside one box, with clear pixels around it. The library
  // starts each outline at its first pixel in the rows and gives the
  // outlines last found first: the boxes' outlines together, in that order,
  // are the whole mask's.
  out.contours.clear();
  for (const cv::Rect& b : out.mask_boxes) {
    cv::findContours(out.mask(b), out.box_contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, b.tl());
    for (auto& c : out.box_contours) out.contours.push_back(std::move(c));
  }
  if (out.mask_boxes.size() > 1)
    std::sort(out.contours.begin(), out.contours.end(), [](const auto& a, const auto& b) {
      return a.front().y != b.front().y ? a.front().y > b.front().y : a.front().x > b.front().x;
    });

  boxes_reaching(out.block_max, size, out.soft_threshold, out.next_boxes);
  clear_written(out.soft_mask, size, CV_8U, out.soft_boxes, out.next_boxes);
  std::swap(out.soft_boxes, out.next_boxes);
  compare_in(blurred, out.soft_threshold, out.soft_mask, out.soft_boxes, border);
  morphology_in(out.soft_mask, cv::MORPH_CLOSE, kSoftEllipse, out.soft_boxes);

  // The labels over the box around the soft boxes, from an even row and
  // column: the shared labelling numbers components by their first 2 x 2
  // block, which such a box keeps. It writes only the components' pixels,
  // all within the soft boxes: the last call's are cleared first.
  cv::Rect soft_all = bounding_box(out.soft_boxes);
  if (!soft_all.empty()) {
    const int x0 = soft_all.x & ~1, y0 = soft_all.y & ~1;
    soft_all = cv::Rect(x0, y0, soft_all.x + soft_all.width - x0, soft_all.y + soft_all.height - y0);
  }
  clear_written(out.soft_labels, size, CV_32S, out.label_boxes, {});
  out.label_boxes = out.soft_boxes;
  cv::Mat& stats = out.soft_stats;
  if (soft_all.empty()) {
    out.label_count = 1;
    stats.create(1, cv::CC_STAT_MAX, CV_32S);
  } else {
    cv::Mat labels = out.soft_labels(soft_all);
    out.label_count = labelling::components_with_stats(out.soft_mask(soft_all), labels, stats, true);
    for (int k = 1; k < out.label_count; ++k) {
      int* st = stats.ptr<int>(k);
      st[cv::CC_STAT_LEFT] += soft_all.x;
      st[cv::CC_STAT_TOP] += soft_all.y;
    }
  }
  // The background's row as over the whole mask: all of it, less the labelled pixels.
  int* st = stats.ptr<int>(0);
  const std::int64_t box_background = soft_all.empty() ? 0 : std::int64_t(st[cv::CC_STAT_AREA]);
  st[cv::CC_STAT_LEFT] = 0;
  st[cv::CC_STAT_TOP] = 0;
  st[cv::CC_STAT_WIDTH] = cols;
  st[cv::CC_STAT_HEIGHT] = rows;
  st[cv::CC_STAT_AREA] = int(std::int64_t(rows) * cols - soft_all.area() + box_background);
}

namespace detail {

// The working image: at the working scale of 1 the crop itself (a resize by
// 1 would only copy it).
cv::Mat working_image(const cv::Mat& original_crop, double scale, DetectScratch& scratch) {
  if (scale == 1.0) return original_crop;
  cv::resize(original_crop, scratch.image, cv::Size(), scale, scale, cv::INTER_AREA);
  return scratch.image;
}

// The image's blurred difference from the background, its masks, and each
// soft component's box.
void difference_and_masks(const cv::Mat& image, const cv::Mat& background_lab, std::uint64_t detector,
                          bool on_calling_thread, DetectScratch& scratch) {
  // The unblurred difference lives in `blurred` from frame to frame, beside
  // the last frame's bytes, so that the next frame converts only what changed.
  // The blurred difference too lives on: only where the difference changed
  // is it blurred again.
  const bool follows = scratch.since == detector && scratch.previous.size() == image.size() &&
                       scratch.previous.type() == image.type() && scratch.lab.size() == image.size() &&
                       scratch.blurred.size() == image.size() && scratch.difference.size() == image.size();
  scratch.since = 0;
  if (follows) {
    lab_difference_since(image, background_lab, scratch.previous, scratch.lab, scratch.blurred, on_calling_thread,
                         &scratch.changed);
    blur_5x5(scratch.blurred, scratch.difference, &scratch.changed, on_calling_thread);
  } else {
    lab_difference(image, background_lab, scratch.lab, scratch.blurred, on_calling_thread);
    image.copyTo(scratch.previous);
    blur_5x5(scratch.blurred, scratch.difference, nullptr, on_calling_thread);
  }
  scratch.since = detector;
  FrameMasks& masks = scratch.masks;
  frame_masks(scratch.difference, on_calling_thread, masks);
  const int label_count = masks.label_count;
  scratch.soft_boxes.assign(std::size_t(std::max(1, label_count)), cv::Rect());
  for (int k = 1; k < label_count; ++k) {
    const int* st = masks.soft_stats.ptr<int>(k);
    scratch.soft_boxes[std::size_t(k)] =
        cv::Rect(st[cv::CC_STAT_LEFT], st[cv::CC_STAT_TOP], st[cv::CC_STAT_WIDTH], st[cv::CC_STAT_HEIGHT]);
  }
}

}  // namespace detail

}  // namespace zorvela::dedor_identity
