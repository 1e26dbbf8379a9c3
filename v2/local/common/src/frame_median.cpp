#include "common/frame_median.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace zorvela::video {

namespace {

// Values of a row handled together: their counters stay in the first cache
// level, and the compiler turns the comparisons into vector operations.
constexpr int kBlock = 512;

// The rank-th smallest (from 0) of the n values at each of len positions,
// found bit by bit from the top: a bit stays set when fewer than rank + 1
// values lie below the prefix with it. Eight counting passes over the stack
// in place of a sort or a histogram per value.
template <class Count>
void select_rank(const std::uint8_t* const* rows, std::size_t n, int offset, int len, std::size_t rank,
                 std::uint8_t* out) {
  std::uint8_t prefix[kBlock], candidate[kBlock];
  Count below[kBlock];
  std::fill(prefix, prefix + len, std::uint8_t{0});
  for (int bit = 128; bit > 0; bit >>= 1) {
    for (int j = 0; j < len; ++j) candidate[j] = static_cast<std::uint8_t>(prefix[j] | bit);
    std::fill(below, below + len, Count{0});
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* v = rows[i] + offset;
      for (int j = 0; j < len; ++j) below[j] = static_cast<Count>(below[j] + (v[j] < candidate[j] ? 1 : 0));
    }
    for (int j = 0; j < len; ++j)
      if (below[j] <= rank) prefix[j] = candidate[j];
  }
  std::copy(prefix, prefix + len, out);
}

template <class Count>
void median_rows(const std::vector<cv::Mat>& frames, cv::Mat& out, const cv::Range& range) {
  const std::size_t n = frames.size(), lo_rank = (n - 1) / 2, hi_rank = n / 2;
  const int width = out.cols * out.channels();
  std::vector<const std::uint8_t*> rows(n);
  std::uint8_t lo[kBlock], hi[kBlock];
  for (int r = range.start; r < range.end; ++r) {
    for (std::size_t i = 0; i < n; ++i) rows[i] = frames[i].ptr<std::uint8_t>(r);
    auto* o = out.ptr<std::uint8_t>(r);
    for (int at = 0; at < width; at += kBlock) {
      const int len = std::min(kBlock, width - at);
      if (lo_rank == hi_rank) {
        select_rank<Count>(rows.data(), n, at, len, lo_rank, o + at);
        continue;
      }
      select_rank<Count>(rows.data(), n, at, len, lo_rank, lo);
      select_rank<Count>(rows.data(), n, at, len, hi_rank, hi);
      for (int j = 0; j < len; ++j) o[at + j] = static_cast<std::uint8_t>((lo[j] + hi[j]) / 2);
    }
  }
}

template <class Count>
void rank_rows(const std::vector<cv::Mat>& frames, std::size_t rank, cv::Mat& out) {
  const int width = out.cols * out.channels();
  std::vector<const std::uint8_t*> rows(frames.size());
  for (int r = 0; r < out.rows; ++r) {
    for (std::size_t i = 0; i < frames.size(); ++i) rows[i] = frames[i].ptr<std::uint8_t>(r);
    auto* o = out.ptr<std::uint8_t>(r);
    for (int at = 0; at < width; at += kBlock)
      select_rank<Count>(rows.data(), frames.size(), at, std::min(kBlock, width - at), rank, o + at);
  }
}

void check_stack(const std::vector<cv::Mat>& frames) {
  if (frames.empty()) throw std::invalid_argument("no frames to take a median of");
  const cv::Mat& first = frames.front();
  if (first.depth() != CV_8U) throw std::invalid_argument("frames for a median must be 8-bit");
  for (const cv::Mat& f : frames)
    if (f.size() != first.size() || f.type() != first.type())
      throw std::invalid_argument("frames of different sizes or types cannot be combined");
}

}  // namespace

cv::Mat rank_frame(const std::vector<cv::Mat>& frames, std::size_t rank) {
  check_stack(frames);
  if (rank >= frames.size()) throw std::invalid_argument("a rank beyond the frames stacked");
  cv::Mat out(frames.front().size(), frames.front().type());
  if (frames.size() <= std::numeric_limits<std::uint16_t>::max())
    rank_rows<std::uint16_t>(frames, rank, out);
  else
    rank_rows<std::uint32_t>(frames, rank, out);
  return out;
}

cv::Mat median_frame(const std::vector<cv::Mat>& frames) {
  check_stack(frames);
  const cv::Mat& first = frames.front();
  cv::Mat out(first.size(), first.type());
  cv::parallel_for_(cv::Range(0, first.rows), [&](const cv::Range& range) {
    if (frames.size() <= std::numeric_limits<std::uint16_t>::max())
      median_rows<std::uint16_t>(frames, out, range);
    else
      median_rows<std::uint32_t>(frames, out, range);
  });
  return out;
}

}  // namespace zorvela::video
