#include "larva_pose_runtime/skeleton.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <tuple>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "mask_ops.h"
#include "numeric.h"

namespace zorvela::larva_pose {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

std::array<std::array<std::uint8_t, 512>, 2> build_thinning_table() {
  std::array<std::array<std::uint8_t, 512>, 2> table{};
  for (int code = 0; code < 512; ++code) {
    const int center = (code >> 8) & 1;
    int p[10];  // p[2] .. p[9]
    for (int k = 0; k < 8; ++k) p[k + 2] = (code >> k) & 1;
    int neighbours = 0;
    for (int k = 2; k <= 9; ++k) neighbours += p[k];
    int transitions = 0;
    for (int k = 2; k <= 9; ++k) {
      const int next = k == 9 ? p[2] : p[k + 1];
      if (p[k] == 0 && next == 1) ++transitions;
    }
    if (center == 0 || neighbours < 2 || neighbours > 6 || transitions != 1) continue;
    table[0][code] = (p[2] * p[4] * p[6] == 0 && p[4] * p[6] * p[8] == 0) ? 1 : 0;
    table[1][code] = (p[2] * p[4] * p[8] == 0 && p[2] * p[6] * p[8] == 0) ? 1 : 0;
  }
  return table;
}

// The skeleton pixels of one call: a grid of ids over a box holding the set
// pixels, the pixels in row-major order (so ids order as (row, column) do)
// and each pixel's neighbours in the fixed order.
struct PixelGraph {
  cv::Rect box;
  std::vector<Pixel> pixels;
  std::vector<int> id;  // box.height * box.width, -1 off the skeleton
  // Neighbours of pixel p: adjacent[first[p] .. first[p + 1]), an id and
  // whether the step is diagonal, row offset outer, column offset inner.
  std::vector<int> first;
  std::vector<std::pair<int, bool>> adjacent;

  explicit PixelGraph(const cv::Mat& skeleton) {
    const cv::Mat on = binarize(skeleton, 1);
    box = detail::set_box(on);
    id.assign(static_cast<std::size_t>(box.height) * box.width, -1);
    for (int r = box.y; r < box.y + box.height; ++r) {
      const auto* row = on.ptr<std::uint8_t>(r);
      for (int c = box.x; c < box.x + box.width; ++c) {
        if (row[c]) {
          id[static_cast<std::size_t>(r - box.y) * box.width + (c - box.x)] = static_cast<int>(pixels.size());
          pixels.emplace_back(r, c);
        }
      }
    }
    link();
  }
  // From a thinning's bit rows: row r of `set` is bits[(r + 1) * words ..].
  PixelGraph(const std::vector<std::uint64_t>& bits, int words, const cv::Rect& set) : box(set) {
    id.assign(static_cast<std::size_t>(box.height) * box.width, -1);
    for (int r = 0; r < box.height; ++r) {
      const std::uint64_t* w = &bits[static_cast<std::size_t>(r + 1) * words];
      for (int k = 0; k < words; ++k)
        for (std::uint64_t left = w[k]; left; left &= left - 1) {
          const int c = 64 * k + std::countr_zero(left);
          id[static_cast<std::size_t>(r) * box.width + c] = static_cast<int>(pixels.size());
          pixels.emplace_back(box.y + r, box.x + c);
        }
    }
    link();
  }

  int at(int r, int c) const {
    r -= box.y;
    c -= box.x;
    if (r < 0 || c < 0 || r >= box.height || c >= box.width) return -1;
    return id[static_cast<std::size_t>(r) * box.width + c];
  }

  // Looked up once: every search from every endpoint walks the same lists.
  void link() {
    first.resize(pixels.size() + 1);
    adjacent.clear();
    adjacent.reserve(pixels.size() * 2);
    for (std::size_t p = 0; p < pixels.size(); ++p) {
      first[p] = static_cast<int>(adjacent.size());
      const auto [r, c] = pixels[p];
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dy == 0 && dx == 0) continue;
          const int q = at(r + dy, c + dx);
          if (q >= 0) adjacent.emplace_back(q, dy != 0 && dx != 0);
        }
    }
    first[pixels.size()] = static_cast<int>(adjacent.size());
  }

  template <class F>
  void for_neighbours(int p, F&& f) const {
    for (int k = first[static_cast<std::size_t>(p)]; k < first[static_cast<std::size_t>(p) + 1]; ++k)
      f(adjacent[static_cast<std::size_t>(k)].first, adjacent[static_cast<std::size_t>(k)].second);
  }

  int neighbour_count(int p) const {
    return first[static_cast<std::size_t>(p) + 1] - first[static_cast<std::size_t>(p)];
  }
};

// Shortest skeleton routes from one start, lazy deletion, heap order
// (distance, row, column). Stops once `stop_at` is taken when it is >= 0.
struct Search {
  std::vector<double> distance;
  std::vector<int> parent;
  std::vector<int> reached;                     // insertion order of first distances
  std::vector<std::pair<double, int>> pending;  // a heap, kept from search to search

  void run(const PixelGraph& g, int start, int stop_at = -1) {
    const std::size_t n = g.pixels.size();
    distance.assign(n, kInf);
    parent.assign(n, -1);
    reached.clear();
    // Ids are numbered in row-major order, so (distance, id) is the order
    // of (distance, row, column).
    using Entry = std::pair<double, int>;
    pending.clear();
    const auto later = std::greater<Entry>();
    distance[start] = 0.0;
    reached.push_back(start);
    pending.emplace_back(0.0, start);
    while (!pending.empty()) {
      std::pop_heap(pending.begin(), pending.end(), later);
      const auto [current_distance, current] = pending.back();
      pending.pop_back();
      if (current_distance != distance[current]) continue;
      if (current == stop_at) break;
      g.for_neighbours(current, [&](int adjacent, bool diagonal) {
        const double candidate = current_distance + (diagonal ? kDiagonalStep : kStraightStep);
        if (candidate < distance[adjacent]) {
          if (distance[adjacent] == kInf) reached.push_back(adjacent);
          distance[adjacent] = candidate;
          parent[adjacent] = current;
          pending.emplace_back(candidate, adjacent);
          std::push_heap(pending.begin(), pending.end(), later);
        }
      });
    }
  }

  bool has(int p) const { return distance[p] != kInf; }

  // From `start` to `end` through the parents.
  std::vector<int> route(int start, int end) const {
    std::vector<int> path{end};
    while (path.back() != start && parent[path.back()] >= 0) path.push_back(parent[path.back()]);
    std::reverse(path.begin(), path.end());
    return path;
  }
};

cv::Mat scaled(const cv::Mat& binary01) {
  cv::Mat out;
  binary01.convertTo(out, CV_8U, 255.0);
  return out;
}

// Discs along the route, radius from the body's half-thickness; returns the
// kept body pixels (0/1).
cv::Mat corridor_cut(const cv::Mat& clean, const PixelGraph& g, const std::vector<int>& path) {
  cv::Mat thickness;
  cv::distanceTransform(scaled(clean), thickness, cv::DIST_L2, 5);
  cv::Mat corridor = cv::Mat::zeros(clean.size(), CV_8U);
  for (int p : path) {
    const auto [y, x] = g.pixels[p];
    const int radius = corridor_radius(static_cast<double>(thickness.at<float>(y, x)));
    cv::circle(corridor, cv::Point(x, y), radius, cv::Scalar(1), cv::FILLED, cv::LINE_AA);
  }
  cv::Mat pruned;
  cv::bitwise_and(clean, corridor, pruned);
  return pruned;
}

Record corridor_record(const char* source, int original_area, int retained_area, std::size_t path_pixels) {
  Record record;
  record.set("source", source);
  record.set("original_area", original_area);
  record.set("retained_area", retained_area);
  record.set("retained_fraction", static_cast<double>(retained_area) / static_cast<double>(std::max(1, original_area)));
  record.set("path_length_pixels", static_cast<std::int64_t>(path_pixels));
  return record;
}

using detail::read_double;

// Greatest value over the body, starting from 0.0; NaN propagates.
double body_peak(const cv::Mat& image, const cv::Mat& clean) {
  double peak = 0.0;
  for (int r = 0; r < clean.rows; ++r) {
    const auto* row = clean.ptr<std::uint8_t>(r);
    for (int c = 0; c < clean.cols; ++c) {
      if (!row[c]) continue;
      const double v = read_double(image, r, c);
      if (std::isnan(v) || std::isnan(peak)) peak = std::numeric_limits<double>::quiet_NaN();
      else if (v > peak) peak = v;
    }
  }
  return peak;
}

}  // namespace

int corridor_radius(double thickness) { return std::max(2, static_cast<int>(std::ceil(thickness + 1.0))); }

const std::array<std::array<std::uint8_t, 512>, 2>& thinning_table() {
  // A function-local static is built once, safely under concurrent first calls.
  static const auto table = build_thinning_table();
  return table;
}

cv::Mat binarize(const cv::Mat& mask, std::uint8_t on) {
  CV_Assert(mask.channels() == 1);
  cv::Mat out;
  if (mask.empty()) return cv::Mat::zeros(mask.size(), CV_8U);
  if (mask.depth() == CV_8U && mask.dims == 2) {
    // Masks are 8-bit nearly always: one pass, no OpenCV call per mask.
    out.create(mask.size(), CV_8U);
    const int rows = mask.rows, cols = mask.cols;
    for (int r = 0; r < rows; ++r) {
      const std::uint8_t* __restrict in = mask.ptr<std::uint8_t>(r);
      std::uint8_t* __restrict o = out.ptr<std::uint8_t>(r);
      for (int c = 0; c < cols; ++c) o[c] = static_cast<std::uint8_t>(in[c] ? on : 0);
    }
    return out;
  }
  cv::compare(mask, cv::Scalar(0), out, cv::CMP_GT);  // NaN compares false
  if (on != 255) out &= cv::Scalar(on);
  return out;
}

std::vector<Pixel> skeleton_pixels(const cv::Mat& skeleton) { return PixelGraph(skeleton).pixels; }

namespace {

// Whether at most one of the eight bit planes has a bit set, bit by bit.
struct AtMostOne {
  std::uint64_t seen = 0, twice = 0;
  void add(std::uint64_t bits) {
    twice |= seen & bits;
    seen |= bits;
  }
};

// The pixels of a word a phase removes, from the word (`centre`) and its
// eight neighbour words p2 .. p9: north, north-east, east, south-east, south,
// south-west, west, north-west.
inline std::uint64_t removal(std::uint64_t centre, std::uint64_t p2, std::uint64_t p3, std::uint64_t p4,
                             std::uint64_t p5, std::uint64_t p6, std::uint64_t p7, std::uint64_t p8, std::uint64_t p9,
                             int phase) {
  const std::uint64_t p[8] = {p2, p3, p4, p5, p6, p7, p8, p9};
  AtMostOne set_bits, clear_bits, rises;
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    set_bits.add(p[j]);
    clear_bits.add(~p[j]);
    rises.add(~p[j] & p[(j + 1) & 7]);
  }
  // 2 <= neighbours <= 6: not at most one set nor at most one clear;
  // exactly one 0 -> 1 step around the ring.
  const std::uint64_t neighbours_ok = set_bits.twice & clear_bits.twice;
  const std::uint64_t one_rise = rises.seen & ~rises.twice;
  const std::uint64_t sides = phase == 0 ? ~(p2 & p4 & p6) & ~(p4 & p6 & p8) : ~(p2 & p4 & p8) & ~(p2 & p6 & p8);
  return centre & neighbours_ok & one_rise & sides;
}

}  // namespace

namespace {

// A thinning's result: the box of the mask's set pixels and its rows of
// bits, 64 columns to a word, with a clear row above and below.
struct Thinned {
  cv::Rect set;
  int words = 0;
  std::vector<std::uint64_t> bits;
};

Thinned thin_bits(const cv::Mat& image) {
  Thinned t;
  const cv::Rect set = t.set = detail::set_box(image);
  if (set.empty()) return t;
  // The box of the set pixels, 64 columns to a word (bit b of word k is
  // column 64k + b), with a clear row above and below: every pixel's removal
  // rule is worked out for a whole word at once from the words of its row
  // and of the rows next to it, a phase's removals all from the image as it
  // was before them. Outside the box, as outside the image, is background.
  const int words = t.words = (set.width + 63) / 64, height = set.height;
  std::vector<std::uint64_t>& bits = t.bits;
  bits.assign(static_cast<std::size_t>(height + 2) * words, 0);
  thread_local std::vector<std::uint64_t> removals;
  removals.assign(bits.size(), 0);
  for (int r = 0; r < height; ++r) {
    const auto* row = image.ptr<std::uint8_t>(set.y + r) + set.x;
    std::uint64_t* w = &bits[static_cast<std::size_t>(r + 1) * words];
    int c = 0;
#ifdef __SSE2__
    // Sixteen bytes to sixteen bits at a time.
    const __m128i zero = _mm_setzero_si128();
    for (; c + 16 <= set.width; c += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
      const auto on = static_cast<std::uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xffff);
      w[c >> 6] |= on << (c & 63);
    }
    if (c + 8 <= set.width) {
      // Eight more after a multiple of sixteen: still inside one word.
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + c));
      const auto on = static_cast<std::uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xff);
      w[c >> 6] |= on << (c & 63);
      c += 8;
    }
#endif
    for (; c < set.width; ++c) w[c >> 6] |= static_cast<std::uint64_t>(row[c] != 0) << (c & 63);
  }
  // The neighbour to the east (column + 1) and west (column - 1) of each bit.
  const auto east = [&](const std::uint64_t* w, int k) { return (w[k] >> 1) | (k + 1 < words ? w[k + 1] << 63 : 0); };
  const auto west = [&](const std::uint64_t* w, int k) { return (w[k] << 1) | (k > 0 ? w[k - 1] >> 63 : 0); };
  // A row's removals in a phase follow from its own and its neighbours'
  // rows alone: a row that removed nothing in a phase removes nothing there
  // again until one of those three rows has changed, so it is not looked at
  // again until then (its removals stay clear).
  thread_local std::vector<int> changed_at, looked_at[2];
  changed_at.assign(static_cast<std::size_t>(height + 2), 0);
  looked_at[0].assign(static_cast<std::size_t>(height + 2), -1);
  looked_at[1].assign(static_cast<std::size_t>(height + 2), -1);
  thread_local std::vector<std::uint8_t> removed;
  removed.assign(static_cast<std::size_t>(height + 2), 0);
  // The scratch through plain pointers: a thread's own variable is looked up
  // again at each use.
  std::uint64_t* const gone_bits = removals.data();
  int* const changed_in = changed_at.data();
  int* const looked_in[2] = {looked_at[0].data(), looked_at[1].data()};
  std::uint8_t* const removed_in = removed.data();
  int step = 0;  // removals applied so far
  bool changed = true;
  while (changed) {
    changed = false;
    for (int phase = 0; phase < 2; ++phase) {
      bool any = false;
      int* const looked = looked_in[phase];
      for (int r = 1; r <= height; ++r) {
        std::uint64_t* out_row = gone_bits + static_cast<std::size_t>(r) * words;
        const auto u = static_cast<std::size_t>(r);
        if (looked[u] >= changed_in[u - 1] && looked[u] >= changed_in[u] && looked[u] >= changed_in[u + 1]) {
          for (int k = 0; k < words; ++k) out_row[k] = 0;
          removed_in[u] = 0;
          continue;
        }
        looked[u] = step;
        const std::uint64_t* up = &bits[static_cast<std::size_t>(r - 1) * words];
        const std::uint64_t* here = up + words;
        const std::uint64_t* down = here + words;
        std::uint64_t row_removals = 0;
        if (words == 1) {
          // A body narrower than a word (nearly every one): no word beside it.
          const std::uint64_t centre = here[0];
          const std::uint64_t remove = centre ? removal(centre, up[0], up[0] >> 1, centre >> 1, down[0] >> 1, down[0],
                                                        down[0] << 1, centre << 1, up[0] << 1, phase)
                                              : 0;
          out_row[0] = remove;
          row_removals = remove;
        } else {
          for (int k = 0; k < words; ++k) {
            const std::uint64_t centre = here[k];
            if (!centre) {
              out_row[k] = 0;
              continue;
            }
            const std::uint64_t remove = removal(centre, up[k], east(up, k), east(here, k), east(down, k), down[k],
                                                 west(down, k), west(here, k), west(up, k), phase);
            out_row[k] = remove;
            row_removals |= remove;
          }
        }
        removed_in[u] = row_removals != 0;
        any |= row_removals != 0;
      }
      if (!any) continue;
      changed = true;
      ++step;
      for (int r = 1; r <= height; ++r) {
        const auto u = static_cast<std::size_t>(r);
        if (!removed_in[u]) continue;
        changed_in[u] = step;
        std::uint64_t* w = &bits[u * words];
        const std::uint64_t* gone = gone_bits + u * words;
        for (int k = 0; k < words; ++k) w[k] &= ~gone[k];
      }
    }
  }
  return t;
}

}  // namespace

cv::Mat thin_binary_mask(const cv::Mat& mask) {
  const cv::Mat image = mask.type() == CV_8UC1 && mask.dims == 2 ? mask : binarize(mask, 1);
  cv::Mat out = cv::Mat::zeros(image.rows, image.cols, CV_8U);
  const Thinned t = thin_bits(image);
  if (t.set.empty()) return out;
  const cv::Rect& set = t.set;
  const int words = t.words, height = set.height;
  const std::vector<std::uint64_t>& bits = t.bits;
  for (int r = 0; r < height; ++r) {
    const std::uint64_t* w = &bits[static_cast<std::size_t>(r + 1) * words];
    auto* o = out.ptr<std::uint8_t>(set.y + r) + set.x;
    // A skeleton is sparse: only its bits are written.
    for (int k = 0; k < words; ++k)
      for (std::uint64_t left = w[k]; left; left &= left - 1) o[64 * k + std::countr_zero(left)] = 1;
  }
  return out;
}

namespace {

std::vector<Pixel> diameter_path(const PixelGraph& g) {
  if (g.pixels.empty()) return {};
  const int n = static_cast<int>(g.pixels.size());
  std::vector<int> endpoints;
  for (int p = 0; p < n; ++p)
    if (g.neighbour_count(p) == 1) endpoints.push_back(p);
  std::vector<int> starts = endpoints;
  if (starts.empty()) {
    starts.resize(n);
    for (int p = 0; p < n; ++p) starts[p] = p;
  }
  std::vector<int> best{0};
  Search search;
  for (int start : starts) {
    search.run(g, start);
    const std::vector<int>& destinations = endpoints.size() >= 2 ? endpoints : search.reached;
    int destination = -1;
    double best_distance = 0.0;
    for (int d : destinations) {
      const double value = search.has(d) ? search.distance[d] : -1.0;
      if (destination < 0 || value > best_distance) {
        destination = d;
        best_distance = value;
      }
    }
    std::vector<int> path = search.route(start, destination);
    if (path.size() > best.size()) best = std::move(path);
  }
  std::vector<Pixel> out;
  out.reserve(best.size());
  for (int p : best) out.push_back(g.pixels[p]);
  return out;
}

}  // namespace

std::vector<Pixel> skeleton_diameter_path(const cv::Mat& skeleton) { return diameter_path(PixelGraph(skeleton)); }

std::vector<Pixel> thinned_diameter_path(const cv::Mat& mask) {
  const cv::Mat image = mask.type() == CV_8UC1 && mask.dims == 2 ? mask : binarize(mask, 1);
  const Thinned t = thin_bits(image);
  if (t.set.empty()) return {};
  // The skeleton's pixels read straight off the thinning's bits.
  return diameter_path(PixelGraph(t.bits, t.words, t.set));
}

Pruning prune_mask_to_neural_axis(const cv::Mat& mask, const cv::Mat& head_probability, const cv::Mat& tail_probability,
                                  const NeuralAxisOptions& options) {
  const cv::Mat clean = binarize(mask, 1);
  const Pruning unpruned{scaled(clean), std::nullopt};
  const double head_peak = body_peak(head_probability, clean);
  const double tail_peak = body_peak(tail_probability, clean);
  if (head_peak < 0.15 || tail_peak < 0.15) return unpruned;
  const cv::Mat skeleton = thin_binary_mask(clean);
  const PixelGraph g(skeleton);
  const int n = static_cast<int>(g.pixels.size());
  if (n < 4) return unpruned;
  int endpoint_count = 0;
  for (int p = 0; p < n; ++p)
    if (g.neighbour_count(p) <= 1) ++endpoint_count;
  auto head_value = [&](int p) { return read_double(head_probability, g.pixels[p].first, g.pixels[p].second); };
  auto tail_value = [&](int p) { return read_double(tail_probability, g.pixels[p].first, g.pixels[p].second); };
  int head = 0;
  for (int p = 1; p < n; ++p)
    if (head_value(p) > head_value(head)) head = p;
  Search search;
  search.run(g, head);
  auto dist0 = [&](int p) { return search.has(p) ? search.distance[p] : 0.0; };
  const double diameter = static_cast<double>(skeleton_diameter_path(skeleton).size());
  const double minimum_separation = std::max(3.0, 0.35 * diameter);
  std::vector<int> separated, tail_candidates;
  for (int p = 0; p < n; ++p) {
    if (dist0(p) >= minimum_separation) separated.push_back(p);
    if (dist0(p) >= 3.0) tail_candidates.push_back(p);
  }
  if (separated.empty()) return unpruned;
  double maximum_distance = -kInf;
  for (int p : separated) maximum_distance = std::max(maximum_distance, search.distance[p]);
  int learned_tail = tail_candidates.front();
  for (int p : tail_candidates)
    if (tail_value(p) > tail_value(learned_tail)) learned_tail = p;
  const double learned_tail_probability = tail_value(learned_tail);
  const double learned_tail_distance = search.distance[learned_tail];
  const double learned_minimum_fraction = (options.rim_fraction >= 0.15 || endpoint_count >= 3) ? 0.25 : 0.55;
  const bool plausible = learned_tail_distance >= std::max(3.0, learned_minimum_fraction * diameter);
  int tail;
  const char* terminal_source;
  if (learned_tail_probability >= 0.35 && plausible) {
    tail = learned_tail;
    terminal_source = "learned_tail_heatmap";
  } else {
    const double normaliser = std::max(maximum_distance, 1e-06);
    tail = -1;
    double best = 0.0;
    for (int p : separated) {
      const double a = 0.72 * tail_value(p);
      const double b = 0.28 * search.distance[p];
      const double score = a + b / normaliser;
      if (tail < 0 || score > best) {
        tail = p;
        best = score;
      }
    }
    terminal_source = "distance_weighted_tail";
  }
  const std::vector<int> path = search.route(head, tail);
  const auto least_route = std::max<std::int64_t>(4, round_half_even_int(0.38 * diameter));
  if (std::string_view(terminal_source) != "learned_tail_heatmap" &&
      static_cast<std::int64_t>(path.size()) < least_route)
    return unpruned;
  const cv::Mat pruned = corridor_cut(clean, g, path);
  const int original_area = cv::countNonZero(clean);
  const int retained_area = cv::countNonZero(pruned);
  const double retained_fraction = static_cast<double>(retained_area) / std::max(1, original_area);
  if (retained_fraction < 0.38) return unpruned;
  Record record = corridor_record("neural_head_tail_axis_corridor", original_area, retained_area, path.size());
  record.set("terminal_source", terminal_source);
  record.set("learned_tail_probability", learned_tail_probability);
  record.set("learned_tail_distance", learned_tail_distance);
  record.set("learned_minimum_fraction", learned_minimum_fraction);
  record.set("skeleton_endpoint_count", endpoint_count);
  return {scaled(pruned), std::move(record)};
}

Pruning prune_mask_to_endpoint_corridor(const cv::Mat& mask, const PointXY& start_xy, const PointXY& end_xy) {
  const cv::Mat clean = binarize(mask, 1);
  const Pruning unpruned{scaled(clean), std::nullopt};
  const PixelGraph g(thin_binary_mask(clean));
  const int n = static_cast<int>(g.pixels.size());
  if (n < 4) return unpruned;
  auto snap = [&](const PointXY& point) {
    int best = 0;
    if (point.single_precision) {
      const float px = static_cast<float>(point.x), py = static_cast<float>(point.y);
      float best_d = 0.0f;
      for (int p = 0; p < n; ++p) {
        const float dx = static_cast<float>(g.pixels[p].second) - px;
        const float dy = static_cast<float>(g.pixels[p].first) - py;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (p == 0 || d < best_d) {
          best = p;
          best_d = d;
        }
      }
    } else {
      double best_d = 0.0;
      for (int p = 0; p < n; ++p) {
        const double dx = static_cast<double>(static_cast<float>(g.pixels[p].second)) - point.x;
        const double dy = static_cast<double>(static_cast<float>(g.pixels[p].first)) - point.y;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (p == 0 || d < best_d) {
          best = p;
          best_d = d;
        }
      }
    }
    return best;
  };
  const int start = snap(start_xy);
  const int end = snap(end_xy);
  Search search;
  search.run(g, start, end);
  if (!search.has(end)) return unpruned;
  const std::vector<int> path = search.route(start, end);
  const cv::Mat pruned = corridor_cut(clean, g, path);
  const int retained_area = cv::countNonZero(pruned);
  if (retained_area < 7) return unpruned;
  const int original_area = cv::countNonZero(clean);
  return {scaled(pruned),
          corridor_record("cross_background_endpoint_corridor", original_area, retained_area, path.size())};
}

}  // namespace zorvela::larva_pose
