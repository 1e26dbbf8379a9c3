#include "common/frame_median.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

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

// Stacks up to this many frames deep are ranked by a compare-exchange network
// (a few dozen byte min/max passes over a block held in the first cache
// level); deeper ones by the counting passes.
constexpr std::size_t kNetworkDepth = 64;
constexpr int kNetworkBlock = 256;

// The compare-exchanges of an odd-even merge sort of n values that the wanted
// ranks depend on, over the rows of a block: after them, rank k of each
// column lies in row `rows[k-th wanted]`. The sort runs over a power of two,
// its places beyond n standing for values above all others: an exchange
// with such a place keeps nothing or only moves a row, so none is done on
// data; and exchanges no wanted rank depends on are left out.
struct RankNetwork {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> exchanges;  // (row given the smaller, row given the larger)
  std::vector<std::uint8_t> rows;
};

RankNetwork rank_network(std::size_t n, const std::vector<std::size_t>& ranks) {
  std::size_t size = 1;
  while (size < n) size <<= 1;
  // row[p]: the block row holding place p of the sort; -1 for a place above all values.
  std::vector<int> row(size, -1);
  for (std::size_t p = 0; p < n; ++p) row[p] = static_cast<int>(p);
  std::vector<std::pair<std::uint8_t, std::uint8_t>> all;
  const auto exchange = [&](std::size_t lo, std::size_t hi) {
    if (row[hi] < 0) return;  // the larger place already holds the larger value
    if (row[lo] < 0) {
      std::swap(row[lo], row[hi]);  // the real value moves down: rows renamed, no data moved
      return;
    }
    all.emplace_back(static_cast<std::uint8_t>(row[lo]), static_cast<std::uint8_t>(row[hi]));
  };
  for (std::size_t p = 1; p < size; p <<= 1)
    for (std::size_t k = p; k >= 1; k >>= 1)
      for (std::size_t j = k % p; j + k < size; j += 2 * k)
        for (std::size_t i = 0; i < k && i + j + k < size; ++i)
          if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) exchange(i + j, i + j + k);
  RankNetwork out;
  std::vector<bool> needed(n, false);
  for (const std::size_t r : ranks) {
    out.rows.push_back(static_cast<std::uint8_t>(row[r]));
    needed[static_cast<std::size_t>(row[r])] = true;
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (needed[it->first] || needed[it->second]) {
      needed[it->first] = needed[it->second] = true;
      out.exchanges.push_back(*it);
    }
  std::reverse(out.exchanges.begin(), out.exchanges.end());
  return out;
}

// The network's ranks of columns [offset, offset + len) of n rows (len at
// most kNetworkBlock): the k-th rank wanted into block row network.rows[k].
void network_ranks(const std::uint8_t* const* rows, std::size_t n, int offset, int len, const RankNetwork& network,
                   std::uint8_t (*block)[kNetworkBlock]) {
  for (std::size_t i = 0; i < n; ++i) std::copy(rows[i] + offset, rows[i] + offset + len, block[i]);
  for (const auto& [a, b] : network.exchanges) {
    std::uint8_t* lo = block[a];
    std::uint8_t* hi = block[b];
    int j = 0;
#if CV_SIMD128
    // At -O2 the compiler leaves the loop below scalar.
    for (; j + 16 <= len; j += 16) {
      const cv::v_uint8x16 x = cv::v_load(lo + j), y = cv::v_load(hi + j);
      cv::v_store(lo + j, cv::v_min(x, y));
      cv::v_store(hi + j, cv::v_max(x, y));
    }
#endif
    for (; j < len; ++j) {
      const std::uint8_t x = lo[j], y = hi[j];
      lo[j] = std::min(x, y);
      hi[j] = std::max(x, y);
    }
  }
}

void network_median_rows(const std::vector<cv::Mat>& frames, cv::Mat& out, const cv::Range& range,
                         const RankNetwork& network) {
  const std::size_t n = frames.size();
  const int width = out.cols * out.channels();
  std::vector<const std::uint8_t*> rows(n);
  alignas(64) std::uint8_t block[kNetworkDepth][kNetworkBlock];
  const std::uint8_t* lo = block[network.rows[0]];
  const std::uint8_t* hi = block[network.rows[1]];
  for (int r = range.start; r < range.end; ++r) {
    for (std::size_t i = 0; i < n; ++i) rows[i] = frames[i].ptr<std::uint8_t>(r);
    auto* o = out.ptr<std::uint8_t>(r);
    for (int at = 0; at < width; at += kNetworkBlock) {
      const int len = std::min(kNetworkBlock, width - at);
      network_ranks(rows.data(), n, at, len, network, block);
      for (int j = 0; j < len; ++j) o[at + j] = static_cast<std::uint8_t>((lo[j] + hi[j]) / 2);
    }
  }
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

// Rows [range) of the network's ranks, rank k-th wanted into out[k].
void network_rank_rows(const std::vector<cv::Mat>& frames, const RankNetwork& network, std::vector<cv::Mat>& out,
                       const cv::Range& range) {
  const int width = out[0].cols * out[0].channels();
  std::vector<const std::uint8_t*> rows(frames.size());
  alignas(64) std::uint8_t block[kNetworkDepth][kNetworkBlock];
  for (int r = range.start; r < range.end; ++r) {
    for (std::size_t i = 0; i < frames.size(); ++i) rows[i] = frames[i].ptr<std::uint8_t>(r);
    for (int at = 0; at < width; at += kNetworkBlock) {
      const int len = std::min(kNetworkBlock, width - at);
      network_ranks(rows.data(), frames.size(), at, len, network, block);
      for (std::size_t k = 0; k < out.size(); ++k)
        std::copy(block[network.rows[k]], block[network.rows[k]] + len, out[k].ptr<std::uint8_t>(r) + at);
    }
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
  if (frames.size() <= kNetworkDepth) {
    std::vector<cv::Mat> one{out};
    network_rank_rows(frames, rank_network(frames.size(), {rank}), one, cv::Range(0, out.rows));
  } else if (frames.size() <= std::numeric_limits<std::uint16_t>::max()) {
    rank_rows<std::uint16_t>(frames, rank, out);
  } else {
    rank_rows<std::uint32_t>(frames, rank, out);
  }
  return out;
}

std::vector<cv::Mat> rank_frames(const std::vector<cv::Mat>& frames, const std::vector<std::size_t>& ranks) {
  check_stack(frames);
  for (const std::size_t rank : ranks)
    if (rank >= frames.size()) throw std::invalid_argument("a rank beyond the frames stacked");
  std::vector<cv::Mat> out;
  if (frames.size() > kNetworkDepth) {
    for (const std::size_t rank : ranks) out.push_back(rank_frame(frames, rank));
    return out;
  }
  for (std::size_t k = 0; k < ranks.size(); ++k) out.emplace_back(frames.front().size(), frames.front().type());
  if (out.empty()) return out;
  const RankNetwork network = rank_network(frames.size(), ranks);
  cv::parallel_for_(cv::Range(0, frames.front().rows),
                    [&](const cv::Range& range) { network_rank_rows(frames, network, out, range); });
  return out;
}

cv::Mat median_frame(const std::vector<cv::Mat>& frames) {
  check_stack(frames);
  const cv::Mat& first = frames.front();
  cv::Mat out(first.size(), first.type());
  const std::size_t n = frames.size();
  if (n <= kNetworkDepth) {
    const RankNetwork network = rank_network(n, {(n - 1) / 2, n / 2});
    cv::parallel_for_(cv::Range(0, first.rows),
                      [&](const cv::Range& range) { network_median_rows(frames, out, range, network); });
    return out;
  }
  cv::parallel_for_(cv::Range(0, first.rows), [&](const cv::Range& range) {
    if (frames.size() <= std::numeric_limits<std::uint16_t>::max()) median_rows<std::uint16_t>(frames, out, range);
    else median_rows<std::uint32_t>(frames, out, range);
  });
  return out;
}

}  // namespace zorvela::video
