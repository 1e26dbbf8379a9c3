// The joined-blob splitter's measures of one body and its cuts at the blobs'
// darker cores.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bodies.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace detail {

void JoinedSplitter::run() {
  measure_typical();
  if (small_) measure_strict_line();
  split_at_cores_pass();
  if (!small_) split_implied();
  const std::int64_t fish_like = retry_while_missing();
  if (cuts_along_axes_while_short() && fish_like < expected_animals_) cut_along_axes(fish_like);
}

// Mends crowds whose median blob is a touching pair, where no pair stood out
// as joined, and larvae of real size taken for adult fish by an area of 200 px
// (no figure of their own; the width's with the cuts at any scale below).
// The area of one body, whether the animals are small, and from it the
// area past which a blob is taken for joined and the least area of a core.
void JoinedSplitter::measure_typical() {
  std::vector<double> areas;
  for (const auto& b : bodies_) areas.push_back(b.area);
  std::nth_element(areas.begin(), areas.begin() + areas.size() / 2, areas.end());
  typical_ = areas[areas.size() / 2];
  // In a crowded group most blobs can be touching pairs: their median is
  // then a pair's area and no pair would stand out as joined. Once the
  // bodies missing could make up half the blobs, the area the animals
  // share is the single body; with fewer missing the median stays, which
  // suits fish of mixed sizes better.
  const auto missing_bodies = expected_animals_ - std::int64_t(bodies_.size());
  double total = 0;
  for (double a : areas) total += a;
  const double per_animal = total / double(expected_animals_);
  if (missing_bodies > 0 && 2 * missing_bodies >= std::int64_t(bodies_.size()))
    typical_ = std::min(typical_, per_animal);
  // Small animals are thin ones, larvae a few pixels wide, whatever their
  // length: they touch along faint tails, so a pair adds less than a
  // whole body's area, each one's dark core is small, and an opening
  // would wipe it out; wider animals keep the stricter test. Their width
  // is the area each animal has over a body's length (touching pairs can
  // lift the median blob of a crowd of larvae past one larva's area, the
  // area each animal has among all blobs stays a larva's); with no blob
  // of a single body's area, a larva's shape gives it.
  const double one = std::min(typical_, per_animal);
  measure_body_length();
  const double width = body_length_ > 0 ? one / body_length_ : std::sqrt(one / kThinShape);
  small_ = width < kThinWidth;
  joined_ = small_ ? 1.35 : 1.7;
  least_core_ = small_ ? std::max(8.0, 0.2 * typical_) : std::max(35.0, 0.25 * typical_);
}

// An animal's length: the median long side of the blobs about one
// body's area (an axis much longer is two bodies end to end), and its
// mean width, its area over that length.
void JoinedSplitter::measure_body_length() {
  std::vector<double> lengths;
  for (const auto& b : bodies_)
    if (b.area >= 0.6 * typical_ && b.area <= 1.25 * typical_) {
      const cv::RotatedRect rr = cv::minAreaRect(b.contour);
      lengths.push_back(std::max(rr.size.width, rr.size.height));
    }
  if (!lengths.empty()) {
    std::nth_element(lengths.begin(), lengths.begin() + std::ptrdiff_t(lengths.size() / 2), lengths.end());
    body_length_ = lengths[lengths.size() / 2];
    body_width_ = typical_ / std::max(1.0, body_length_);
  }
}

// Mends a cut fish placed at its dark head, not its middle (bench
// BodyPlacement: 88 % of touching larvae within a tenth of a length of alone).
// Each core takes the blob's pixels next to it, a ring at a time, until
// the blob is shared out; the part's centre is that of its share of the
// strict outline, as a fish alone has it.
void JoinedSplitter::grow_cores(const Body& body, const std::vector<std::vector<cv::Point>>& seeds,
                                std::vector<Body>& out) const {
  const cv::Size size = body.box.size();
  cv::Mat label = cv::Mat::zeros(size, CV_32S);
  for (std::size_t j = 0; j < seeds.size(); ++j)
    cv::drawContours(label, seeds, int(j), cv::Scalar(int(j) + 1), -1, cv::LINE_8, cv::noArray(), INT_MAX,
                     -body.box.tl());
  label.setTo(0, body.component == 0);
  // A ring at a time: each clear pixel of the blob next to one labelled
  // in the ring before takes its left, right, upper or lower neighbour's
  // label, the first of them labelled before this ring. Only the pixels
  // next to the last ring are looked at.
  const int w = size.width, h = size.height;
  int* const l = label.ptr<int>(0);
  const std::uint8_t* const m = body.component.data;
  const std::size_t m_step = body.component.step[0];
  const auto in_blob = [&](int r, int c) { return m[std::size_t(r) * m_step + std::size_t(c)] != 0; };
  std::vector<int> ring, next_ring, takes;
  std::vector<char> queued(std::size_t(w) * std::size_t(h), 0);
  for (int i = 0; i < w * h; ++i)
    if (l[i]) ring.push_back(i);
  while (!ring.empty()) {
    next_ring.clear();
    for (const int i : ring) {
      const int r = i / w, c = i % w;
      const auto consider = [&](int rr, int cc) {
        const int j = rr * w + cc;
        if (!l[j] && !queued[std::size_t(j)] && in_blob(rr, cc)) queued[std::size_t(j)] = 1, next_ring.push_back(j);
      };
      if (c > 0) consider(r, c - 1);
      if (c + 1 < w) consider(r, c + 1);
      if (r > 0) consider(r - 1, c);
      if (r + 1 < h) consider(r + 1, c);
    }
    takes.resize(next_ring.size());
    for (std::size_t k = 0; k < next_ring.size(); ++k) {
      const int j = next_ring[k], r = j / w, c = j % w;
      int take = 0;
      if (c > 0 && l[j - 1]) take = l[j - 1];
      else if (c + 1 < w && l[j + 1]) take = l[j + 1];
      else if (r > 0 && l[j - w]) take = l[j - w];
      else if (r + 1 < h && l[j + w]) take = l[j + w];
      takes[k] = take;
    }
    for (std::size_t k = 0; k < next_ring.size(); ++k) l[next_ring[k]] = takes[k];
    std::swap(ring, next_ring);
  }
  const cv::Mat strict = mask_(body.box);
  for (std::size_t j = 0; j < seeds.size(); ++j) {
    const cv::Mat share = label == int(j) + 1;
    Body part;
    if (!part_from(share, body.box.tl(), part)) continue;
    const cv::Moments mo = cv::moments(share & strict, true);
    part.centre = mo.m00 > 0 ? cv::Point2d(body.box.x + mo.m10 / mo.m00, body.box.y + mo.m01 / mo.m00)
                             : contour_centre(part.contour, part.box);
    out.push_back(std::move(part));
  }
}

// The blobs marked cut give way to their parts, which come last.
void JoinedSplitter::replace_cut(const std::vector<char>& cut, std::vector<Body>& parts) {
  if (parts.empty()) return;
  std::vector<Body> kept;
  for (std::size_t i = 0; i < bodies_.size(); ++i)
    if (!cut[i]) kept.push_back(std::move(bodies_[i]));
  for (auto& part : parts) kept.push_back(std::move(part));
  bodies_ = std::move(kept);
}

// Cuts at cores. Mends touching fish left as one blob much larger than one
// body (no figure recorded: the lane's first cut).
// The darker cores of a blob at rising levels above the threshold: the
// first level that shows between two and most_cores cores of at least
// least_area each gives one body per core. With whole, and always for
// small animals, each core grows through the blob until the cores meet,
// so a part is its fish's whole body and its centre lies where a fish
// alone would have it (a larva's darkest core is its eyes, a fifth of a
// length ahead of its middle).
bool JoinedSplitter::split_at_cores(const Body& body, double least_area, std::size_t most_cores, std::vector<Body>& out,
                                    bool whole, const std::vector<double>* levels) {
  double peak = 0;
  cv::minMaxLoc(difference_(body.box), nullptr, &peak, nullptr, nullptr, body.component);
  static const std::vector<double> kSmallLevels = {0.15, 0.3, 0.45, 0.6, 0.75, 0.85}, kLevels = {0.3, 0.5, 0.7, 0.85};
  for (double level : levels ? *levels : small_ ? kSmallLevels : kLevels) {
    // The blob's pixels at or above the level, in one pass.
    const double at = threshold_ + level * (peak - threshold_);
    cv::Mat core(body.box.size(), CV_8U);
    for (int r = 0; r < body.box.height; ++r) {
      const std::uint8_t* d = difference_.ptr<std::uint8_t>(body.box.y + r) + body.box.x;
      const std::uint8_t* m = body.component.ptr<std::uint8_t>(r);
      std::uint8_t* o = core.ptr<std::uint8_t>(r);
      for (int c = 0; c < body.box.width; ++c) o[c] = double(d[c]) >= at ? std::uint8_t(255 & m[c]) : 0;
    }
    // An opening would wipe out a body only a few pixels wide.
    if (!small_)
      cv::morphologyEx(core, core, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
    cv::findContours(core, cores_, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, body.box.tl());
    std::erase_if(cores_, [&](const auto& c) { return cv::contourArea(c) < least_area; });
    if (cores_.size() < 2 || cores_.size() > most_cores) continue;
    if (whole || small_) {
      const std::size_t before = out.size();
      // Cores at both ends of two larvae in line meet halfway, where
      // neither larva's middle lies: each end's body is then taken instead.
      if (!(small_ && cores_.size() == 2 && cut_in_line(body, out))) grow_cores(body, cores_, out);
      for (std::size_t q = before; q < out.size(); ++q) out[q].grown = true;
      if (out.size() - before >= 2) return true;
      out.resize(before);
      continue;
    }
    for (auto& c : cores_) {
      Body part;
      part.area = cv::contourArea(c);
      part.box = cv::boundingRect(c);
      part.component = cv::Mat::zeros(part.box.size(), CV_8U);
      cv::drawContours(part.component, std::vector<std::vector<cv::Point>>{c}, -1, cv::Scalar(255), -1, cv::LINE_8,
                       cv::noArray(), INT_MAX, -part.box.tl());
      part.centre = contour_centre(c, part.box);
      part.contour = std::move(c);
      out.push_back(std::move(part));  // no soft label: a core is not widened
    }
    return true;
  }
  return false;
}

void JoinedSplitter::split_at_cores_pass() {
  std::vector<Body> split;
  for (auto& body : bodies_)
    if (!(body.area > joined_ * typical_ &&
          split_at_cores(body, least_core_, std::numeric_limits<std::size_t>::max(), split)))
      split.push_back(std::move(body));
  bodies_ = std::move(split);
}

// The bodies a blob's area and shape imply: one per typical body's area,
// and at least two in a blob longer or wider than one body (end to end,
// side by side) whose area exceeds one.
int JoinedSplitter::implied_bodies(const Body& body) const {
  const double by_area = body.area / typical_;
  int k = int(std::floor(by_area + 0.3));
  if (by_area >= 1.15) {
    const cv::RotatedRect rr = cv::minAreaRect(body.contour);
    const double longest = std::max(rr.size.width, rr.size.height);
    const double wide = body.area / std::max(1.0, longest);
    if (longest > 1.35 * body_length_ || wide > 1.5 * body_width_) k = std::max(k, 2);
  }
  return std::min(k, 4);
}

// Cuts at any scale. Mends larvae of real size joined by faint tails, one body
// (dish validation seeds, with small told by width: misses 1073 -> 970, switches 83 -> 78).
// Larger animals that touch are joined by faint tails and fins where the
// threshold sits far below their own contrast, and the paler of two shows
// a smaller core than the darker one at any level. A blob the first pass
// left whole, though its area or shape imply more than one body, is cut
// where it shows that many cores of a body's size at a level set from its
// own darkest value, from near the threshold up, each core grown back
// through the blob. Dark heads alone are too small to count: two fish
// whose bodies merge are then cut only while the count is short.
void JoinedSplitter::split_implied() {
  if (body_length_ <= 0) return;
  static const std::vector<double> kLevels = {0.15, 0.22, 0.3, 0.45};
  std::vector<Body> out;
  for (auto& body : bodies_) {
    const int k = body.grown ? 1 : implied_bodies(body);
    if (!(k >= 2 && split_at_cores(body, least_core_, std::size_t(k), out, true, &kLevels)))
      out.push_back(std::move(body));
  }
  bodies_ = std::move(out);
}

// Whether a body meets the count: it scores as a fish. Mends specks of dirt
// that hid the fish inside a touching pair (no figure recorded).
bool JoinedSplitter::counts_as_fish(const Body& body) { return body.score >= kMinBodyScore; }

// The bodies in falling order of area, ties in their order.
std::vector<std::size_t> JoinedSplitter::largest_first() const {
  std::vector<std::size_t> order(bodies_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return bodies_[a].area > bodies_[b].area; });
  return order;
}

// Mends pairs head to tail, pairs kept to their own outline, overlapping heads
// and small larvae end to end left as one body (no figure recorded).
// Still short of the count: two fish that touch head to tail add less
// than two bodies' area, one that keeps its own outline beside a third
// is measured without its faint fins, and two heads that overlap leave
// only small cores; two larvae end to end add little more than one body.
// While bodies are missing, the largest blobs over 1.35 bodies (1.1 for
// small animals) are tried again for cores, smaller ones for larger fish,
// never for more bodies than are missing, and each core takes its share
// of the blob. Specks of dirt and changes of light count for no fish:
// they would hide that fish are missing. Returns the fish-like count.
std::int64_t JoinedSplitter::retry_while_missing() {
  std::int64_t fish_like = 0;
  for (auto& b : bodies_) {
    b.score = body_score(b, difference_);
    fish_like += counts_as_fish(b);
  }
  if (fish_like < expected_animals_) {
    std::int64_t missing = expected_animals_ - fish_like;
    const double retry_above = small_ ? 1.1 : 1.35;
    const double retry_core = small_ ? least_core_ : std::max(20.0, 0.1 * typical_);
    const std::vector<std::size_t> order = largest_first();
    std::vector<char> cut(bodies_.size(), 0);
    std::vector<Body> extra;
    for (std::size_t i : order) {
      if (missing <= 0 || bodies_[i].area <= retry_above * typical_) break;
      const std::size_t before = extra.size();
      if (!split_at_cores(bodies_[i], retry_core, std::size_t(missing + 1), extra, true)) continue;
      cut[i] = 1;
      missing -= std::int64_t(extra.size() - before) - 1;
    }
    replace_cut(cut, extra);
    fish_like = expected_animals_ - missing;
  }
  return fish_like;
}

}  // namespace detail

}  // namespace zorvela::dedor_identity
