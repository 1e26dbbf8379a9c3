#include "common/labelling.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <opencv2/imgproc.hpp>

namespace zorvela::labelling {

namespace {

// A row's run of set pixels [x0, x1], in the mask's coordinates.
struct Run {
  int y, x0, x1;
};

int root_of(std::vector<int>& parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// The runs of set bytes of each row of `mask`, row after row; starts[y] is
// the first run of row y. Each row is first made a bit per byte (set for a
// set byte, the bits past the row clear), the runs then read off the bits.
void runs_in(const cv::Mat& mask, std::vector<Run>& runs, std::vector<int>& starts) {
  const int rows = mask.rows, cols = mask.cols;
  const int words = (cols + 63) / 64;
  runs.clear();
  starts.assign(static_cast<std::size_t>(rows) + 1, 0);
  thread_local std::vector<std::uint64_t> bits;
  bits.assign(static_cast<std::size_t>(words), 0);
  std::uint64_t* w = bits.data();
  for (int y = 0; y < rows; ++y) {
    starts[static_cast<std::size_t>(y)] = static_cast<int>(runs.size());
    const auto* row = mask.ptr<std::uint8_t>(y);
    std::uint64_t any = 0;
    int x = 0;
    for (int k = 0; k < words; ++k) w[k] = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= cols; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const auto on = static_cast<std::uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xffff);
      w[x >> 6] |= on << (x & 63);  // sixteen bits never straddle two words
      any |= on;
    }
#endif
    for (; x < cols; ++x) {
      const std::uint64_t on = row[x] != 0;
      w[x >> 6] |= on << (x & 63);
      any |= on;
    }
    if (!any) continue;
    // The next set bit at or after `from` (cols when none), and the next clear one.
    const auto next = [&](int from, bool set) {
      int k = from >> 6;
      if (k >= words) return cols;
      std::uint64_t v = (set ? w[k] : ~w[k]) & (~std::uint64_t{0} << (from & 63));
      while (!v) {
        if (++k == words) return cols;
        v = set ? w[k] : ~w[k];
      }
      return std::min(cols, 64 * k + std::countr_zero(v));
    };
    for (int at = next(0, true); at < cols;) {
      const int end = next(at, false);
      runs.push_back({y, at, end - 1});
      at = end < cols ? next(end, true) : cols;
    }
  }
  starts[static_cast<std::size_t>(rows)] = static_cast<int>(runs.size());
}

}  // namespace

namespace {

// label_components(); with whole (the mask's size, CV_32S, all 0) the labels
// are written straight into it, `labels` then being its part over `box`.
Labelled label_into(const cv::Mat& mask, cv::Mat* whole) {
  Labelled out;
  out.size = mask.size();
  if (mask.type() != CV_8UC1 || mask.empty()) {
    cv::Mat stats, centroids;
    out.count = cv::connectedComponentsWithStats(mask, out.labels, stats, centroids, 8, CV_32S);
    out.box = cv::Rect(0, 0, mask.cols, mask.rows);
    out.areas.resize(static_cast<std::size_t>(out.count));
    out.boxes.resize(static_cast<std::size_t>(out.count));
    for (int l = 0; l < out.count; ++l) {
      out.areas[static_cast<std::size_t>(l)] = stats.at<int>(l, cv::CC_STAT_AREA);
      out.boxes[static_cast<std::size_t>(l)] = {stats.at<int>(l, cv::CC_STAT_LEFT), stats.at<int>(l, cv::CC_STAT_TOP),
                                                stats.at<int>(l, cv::CC_STAT_WIDTH),
                                                stats.at<int>(l, cv::CC_STAT_HEIGHT)};
    }
    out.boxes[0] = out.box;
    return out;
  }
  // Scratch kept from call to call: a decode labels many masks.
  thread_local std::vector<Run> runs;
  thread_local std::vector<int> starts, parent, area, label_of, roots;
  thread_local std::vector<std::int64_t> first;
  runs_in(mask, runs, starts);
  const int n = static_cast<int>(runs.size());
  if (n == 0) {
    out.count = 1;
    out.areas = {static_cast<int>(mask.total())};
    out.boxes = {out.box};
    return out;
  }
  // Bodies fill a small part of a well: only the box around the set pixels
  // is labelled, from an even row and column. Runs joined row to row
  // (8-connected) make the components; they are numbered in the order their
  // first 2 x 2 block comes in a scan of the blocks, row of blocks after row
  // of blocks, as OpenCV's labelling of the whole mask numbers them.
  int left = mask.cols, right = -1;
  for (const Run& run : runs) {
    left = std::min(left, run.x0);
    right = std::max(right, run.x1);
  }
  const int top = runs.front().y, bottom = runs.back().y;
  const int x0 = left & ~1, y0 = top & ~1;
  const cv::Rect box(x0, y0, right + 1 - x0, bottom + 1 - y0);
  out.box = box;
  if (whole) out.labels = (*whole)(box);
  else out.labels = cv::Mat::zeros(box.size(), CV_32S);
  parent.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) parent[static_cast<std::size_t>(i)] = i;
  for (int r = top + 1; r <= bottom; ++r) {
    int i = starts[static_cast<std::size_t>(r) - 1], j = starts[static_cast<std::size_t>(r)];
    const int i_end = j, j_end = starts[static_cast<std::size_t>(r) + 1];
    while (i < i_end && j < j_end) {
      const Run& above = runs[static_cast<std::size_t>(i)];
      const Run& here = runs[static_cast<std::size_t>(j)];
      if (above.x1 + 1 < here.x0) {
        ++i;
        continue;
      }
      if (here.x1 + 1 < above.x0) {
        ++j;
        continue;
      }
      const int a = root_of(parent, i), b = root_of(parent, j);
      if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
      if (above.x1 < here.x1) ++i;
      else ++j;
    }
  }
  // A component's first block: the least (block row, block column) of its
  // runs' first blocks (the box's origin is even, so blocks of the mask and
  // of the box are the same).
  first.assign(static_cast<std::size_t>(n), std::numeric_limits<std::int64_t>::max());
  area.assign(static_cast<std::size_t>(n), 0);
  for (int i = 0; i < n; ++i) {
    const Run& run = runs[static_cast<std::size_t>(i)];
    const int root = root_of(parent, i);
    const std::int64_t key = (static_cast<std::int64_t>(run.y >> 1) << 32) | (run.x0 >> 1);
    first[static_cast<std::size_t>(root)] = std::min(first[static_cast<std::size_t>(root)], key);
    area[static_cast<std::size_t>(root)] += run.x1 - run.x0 + 1;
  }
  roots.clear();
  for (int i = 0; i < n; ++i)
    if (parent[static_cast<std::size_t>(i)] == i) roots.push_back(i);
  std::sort(roots.begin(), roots.end(),
            [&](int a, int b) { return first[static_cast<std::size_t>(a)] < first[static_cast<std::size_t>(b)]; });
  label_of.assign(static_cast<std::size_t>(n), 0);
  out.count = static_cast<int>(roots.size()) + 1;
  out.areas.assign(static_cast<std::size_t>(out.count), 0);
  int labelled = 0;
  for (std::size_t k = 0; k < roots.size(); ++k) {
    label_of[static_cast<std::size_t>(roots[k])] = static_cast<int>(k) + 1;
    out.areas[k + 1] = area[static_cast<std::size_t>(roots[k])];
    labelled += out.areas[k + 1];
  }
  out.areas[0] = static_cast<int>(mask.total()) - labelled;
  // Each label's box as [x0, x1] x [y0, y1] first.
  std::vector<cv::Vec4i> spans(static_cast<std::size_t>(out.count), cv::Vec4i(mask.cols, -1, mask.rows, -1));
  for (int i = 0; i < n; ++i) {
    const Run& run = runs[static_cast<std::size_t>(i)];
    const int label = label_of[static_cast<std::size_t>(root_of(parent, i))];
    int* row = out.labels.ptr<int>(run.y - box.y) - box.x;
    std::fill(row + run.x0, row + run.x1 + 1, label);
    cv::Vec4i& span = spans[static_cast<std::size_t>(label)];
    span[0] = std::min(span[0], run.x0);
    span[1] = std::max(span[1], run.x1);
    span[2] = std::min(span[2], run.y);
    span[3] = std::max(span[3], run.y);
  }
  out.boxes.resize(static_cast<std::size_t>(out.count));
  out.boxes[0] = box;
  for (int l = 1; l < out.count; ++l) {
    const cv::Vec4i& span = spans[static_cast<std::size_t>(l)];
    out.boxes[static_cast<std::size_t>(l)] = {span[0], span[2], span[1] - span[0] + 1, span[3] - span[2] + 1};
  }
  return out;
}

}  // namespace

Labelled label_components(const cv::Mat& mask) { return label_into(mask, nullptr); }

int components_with_stats(const cv::Mat& mask, cv::Mat& labels, cv::Mat& stats, bool labels_clear) {
  if (mask.type() != CV_8UC1 || mask.empty()) {
    cv::Mat centroids;
    return cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  }
  // The caller's labels are cleared in place and the runs written into them:
  // no box of labels of its own made, cleared and copied over every call.
  if (labels_clear) {
    CV_Assert(labels.size() == mask.size() && labels.type() == CV_32S);
  } else {
    labels.create(mask.size(), CV_32S);
    labels.setTo(0);
  }
  const Labelled l = label_into(mask, &labels);
  stats.create(l.count, cv::CC_STAT_MAX, CV_32S);
  for (int k = 0; k < l.count; ++k) {
    const cv::Rect& b = k == 0 ? cv::Rect(0, 0, mask.cols, mask.rows) : l.boxes[static_cast<std::size_t>(k)];
    int* row = stats.ptr<int>(k);
    row[cv::CC_STAT_LEFT] = b.x;
    row[cv::CC_STAT_TOP] = b.y;
    row[cv::CC_STAT_WIDTH] = b.width;
    row[cv::CC_STAT_HEIGHT] = b.height;
    row[cv::CC_STAT_AREA] = l.areas[static_cast<std::size_t>(k)];
  }
  return l.count;
}

}  // namespace zorvela::labelling
