// The joined-blob splitter's cuts of a pair in line at its ends and of
// touching bodies along their axes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bodies.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace detail {

namespace {

// Every body's axis at once, one pass over the pixels per sum: each body's
// sums still add its own pixels in their order. False when a body holds
// fewer than 3 pixels.
bool fit_axes(const std::vector<cv::Point2f>& pts, const std::vector<int>& label, int k, std::vector<Axis>& axes) {
  thread_local std::vector<double> acc;
  acc.assign(std::size_t(6 * k), 0.0);
  double* const sx = acc.data();
  double* const sy = sx + k;
  double* const n = sy + k;
  for (std::size_t p = 0; p < pts.size(); ++p) {
    const int j = label[p];
    sx[j] += pts[p].x, sy[j] += pts[p].y, ++n[j];
  }
  for (int j = 0; j < k; ++j)
    if (n[j] < 3) return false;
  double* const mx = n + k;
  double* const my = mx + k;
  for (int j = 0; j < k; ++j) mx[j] = sx[j] / n[j], my[j] = sy[j] / n[j];
  // The sums of the first pass are spent: their room takes the spreads.
  double* const xx = sx;
  double* const yy = sy;
  double* const xy = n;
  for (int j = 0; j < k; ++j) xx[j] = yy[j] = xy[j] = 0;
  for (std::size_t p = 0; p < pts.size(); ++p) {
    const int j = label[p];
    const double dx = pts[p].x - mx[j], dy = pts[p].y - my[j];
    xx[j] += dx * dx, yy[j] += dy * dy, xy[j] += dx * dy;
  }
  for (int j = 0; j < k; ++j) {
    Axis& out = axes[std::size_t(j)];
    const double theta = 0.5 * std::atan2(2.0 * xy[j], xx[j] - yy[j]);
    out.mean = cv::Point2f(float(mx[j]), float(my[j]));
    out.dir = cv::Point2f(float(std::cos(theta)), float(std::sin(theta)));
    out.lo = 1e30f, out.hi = -1e30f;
  }
  for (std::size_t p = 0; p < pts.size(); ++p) {
    Axis& a = axes[std::size_t(label[p])];
    const float t = (pts[p] - a.mean).dot(a.dir);
    a.lo = std::min(a.lo, t), a.hi = std::max(a.hi, t);
  }
  return true;
}

// Thin bodies that cross, touch end to end or lie side by side are lines,
// not round clusters: each pixel goes to the nearest of k body axes (as
// segments) and each axis is refitted to its pixels. Returns the summed
// squared distance, or infinity when a body lost its pixels.
double split_along_axes(const std::vector<cv::Point2f>& pts, int k, std::vector<int>& label, std::vector<Axis>& axes) {
  axes.assign(std::size_t(k), Axis{});
  double residual = std::numeric_limits<double>::infinity();
  for (int iteration = 0; iteration < 8; ++iteration) {
    if (!fit_axes(pts, label, k, axes)) return std::numeric_limits<double>::infinity();
    double sum = 0;
    bool changed = false;
    for (std::size_t p = 0; p < pts.size(); ++p) {
      int best = 0;
      float best_d = 1e30f;
      for (int j = 0; j < k; ++j) {
        const Axis& a = axes[std::size_t(j)];
        const float t = std::clamp((pts[p] - a.mean).dot(a.dir), a.lo, a.hi);
        const cv::Point2f d = pts[p] - (a.mean + a.dir * t);
        if (d.dot(d) < best_d) best_d = d.dot(d), best = j;
      }
      sum += best_d;
      if (label[p] != best) changed = true, label[p] = best;
    }
    residual = sum;
    if (!changed) break;
  }
  if (!fit_axes(pts, label, k, axes)) return std::numeric_limits<double>::infinity();
  return residual;
}

// Whether two of the axes run alongside each other (within 20 degrees) with
// their middles less than width apart across them.
bool halves_one_body(const std::vector<Axis>& axes, double width) {
  const double parallel = std::cos(20.0 * CV_PI / 180.0);
  for (std::size_t a = 0; a < axes.size(); ++a)
    for (std::size_t b = a + 1; b < axes.size(); ++b) {
      const Axis& p = axes[a];
      const Axis& q = axes[b];
      if (std::fabs(p.dir.dot(q.dir)) < parallel) continue;
      const cv::Point2f mp = p.mean + p.dir * (0.5f * (p.lo + p.hi)), mq = q.mean + q.dir * (0.5f * (q.lo + q.hi));
      if (std::fabs((mq - mp).dot(cv::Point2f(-p.dir.y, p.dir.x))) < width) return true;
    }
  return false;
}

// Up to 10 rounds of k-means from the given centres: each point to its
// nearest centre, each centre to the mean of its points. A round that
// moves no point leaves the centres as they were, and so would every round
// after it: the rounds stop there.
void nearest_centres(const std::vector<cv::Point2f>& pts, std::vector<cv::Point2f>& centre, std::vector<int>& label) {
  const std::size_t k = centre.size();
  thread_local std::vector<cv::Point2f> sum;
  thread_local std::vector<int> n;
  for (int iteration = 0; iteration < 10; ++iteration) {
    sum.assign(k, {0.f, 0.f});
    n.assign(k, 0);
    bool changed = false;
    for (std::size_t p = 0; p < pts.size(); ++p) {
      int best = 0;
      float best_d = 1e30f;
      for (std::size_t j = 0; j < k; ++j) {
        const cv::Point2f d = pts[p] - centre[j];
        if (d.dot(d) < best_d) best_d = d.dot(d), best = int(j);
      }
      if (label[p] != best) changed = true, label[p] = best;
      sum[std::size_t(best)] += pts[p];
      ++n[std::size_t(best)];
    }
    // The first round starts from centres no labels gave.
    if (iteration > 0 && !changed) break;
    for (std::size_t j = 0; j < k; ++j)
      if (n[j]) centre[j] = sum[j] / float(n[j]);
  }
}

// Labels by the direction pixels run in: each pixel's direction from the
// spread of the pixels within 3 px of it, the doubled angles grouped into k
// by their nearest of k directions (started from the most clearly directed
// pixel and then the ones least like those taken). Two thin bodies that
// cross or meet at an angle run in two directions wherever they do not
// overlap, where their nearest centres would cut both across.
void label_by_direction(const std::vector<cv::Point2f>& pts, const cv::Size& size, int k, std::vector<int>& label) {
  // Each window's sums from summed tables of the pixels and their powers of
  // x and y: every sum is a whole number, so it comes out exactly as added
  // up pixel by pixel, at a few reads per pixel instead of a whole window.
  const int w = size.width, h = size.height, stride = w + 1;
  thread_local std::vector<std::int64_t> table;
  table.assign(std::size_t(6) * std::size_t(stride) * std::size_t(h + 1), 0);
  const std::size_t plane = std::size_t(stride) * std::size_t(h + 1);
  auto at = [&](int q, int x, int y) -> std::int64_t& {
    return table[std::size_t(q) * plane + std::size_t(y) * std::size_t(stride) + std::size_t(x)];
  };
  for (const auto& pt : pts) {
    const std::int64_t x = std::int64_t(pt.x), y = std::int64_t(pt.y);
    const int tx = int(x) + 1, ty = int(y) + 1;
    at(0, tx, ty) = 1, at(1, tx, ty) = x, at(2, tx, ty) = y, at(3, tx, ty) = x * x, at(4, tx, ty) = y * y,
              at(5, tx, ty) = x * y;
  }
  for (int q = 0; q < 6; ++q)
    for (int y = 1; y <= h; ++y) {
      std::int64_t run = 0;
      for (int x = 1; x <= w; ++x) {
        run += at(q, x, y);
        at(q, x, y) = run + at(q, x, y - 1);
      }
    }
  constexpr int r = 3;
  std::vector<cv::Point2f> dir(pts.size());
  for (std::size_t p = 0; p < pts.size(); ++p) {
    const int x = int(pts[p].x), y = int(pts[p].y);
    const int x0 = std::max(0, x - r), x1 = std::min(w - 1, x + r) + 1;
    const int y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r) + 1;
    std::int64_t s[6];
    for (int q = 0; q < 6; ++q) s[q] = at(q, x1, y1) - at(q, x0, y1) - at(q, x1, y0) + at(q, x0, y0);
    // The same sums about the pixel itself.
    const std::int64_t X = x, Y = y, m = s[0];
    const double n = double(m), sx = double(s[1] - m * X), sy = double(s[2] - m * Y),
                 xx = double(s[3] - 2 * X * s[1] + m * X * X), yy = double(s[4] - 2 * Y * s[2] + m * Y * Y),
                 xy = double(s[5] - X * s[2] - Y * s[1] + m * X * Y);
    const double cxx = xx / n - (sx / n) * (sx / n), cyy = yy / n - (sy / n) * (sy / n),
                 cxy = xy / n - (sx / n) * (sy / n);
    // The doubled angle, as long as the spread is one-sided.
    const double lean = std::hypot(cxx - cyy, 2 * cxy) / std::max(1e-9, cxx + cyy);
    const double theta = std::atan2(2 * cxy, cxx - cyy);
    dir[p] = cv::Point2f(float(lean * std::cos(theta)), float(lean * std::sin(theta)));
  }
  std::vector<cv::Point2f> centre;
  std::size_t first = 0;
  for (std::size_t p = 1; p < pts.size(); ++p)
    if (dir[p].dot(dir[p]) > dir[first].dot(dir[first])) first = p;
  centre.push_back(dir[first]);
  while (int(centre.size()) < k) {
    std::size_t far = 0;
    float far_d = -1;
    for (std::size_t p = 0; p < pts.size(); ++p) {
      float d = 1e30f;
      for (const auto& c : centre) d = std::min(d, (dir[p] - c).dot(dir[p] - c));
      if (d > far_d) far_d = d, far = p;
    }
    centre.push_back(dir[far]);
  }
  label.assign(pts.size(), 0);
  nearest_centres(dir, centre, label);
}

}  // namespace

JoinedSplitter::StrictScratch& JoinedSplitter::strict_scratch() {
  thread_local StrictScratch scratch;
  return scratch;
}

// The strict line of a body, for the in-line cut (cut_in_line).
// Two larvae lying lengthwise over each other, one ahead of the other,
// add little to one's area but lengthen the blob: one whose strict
// outline is longer than 1.3 bodies and no wider than one holds a larva
// at each end, each reaching a body's length in from its end, over the
// other in the middle. Lengths are the strict outline's: the faint
// tails the soft outline takes in hide how much longer the pair is.
bool JoinedSplitter::strict_line(const Body& body, Line& line) const {
  StrictScratch& s = strict_;
  s.pts.clear();
  for (int r = 0; r < body.box.height; ++r) {
    const auto* m = body.component.ptr<std::uint8_t>(r);
    const auto* p = mask_.ptr<std::uint8_t>(body.box.y + r) + body.box.x;
    for (int c = 0; c < body.box.width; ++c)
      if (m[c] && p[c]) s.pts.emplace_back(float(c), float(r));
  }
  if (s.pts.size() < 8) return false;
  s.one_label.assign(s.pts.size(), 0);
  thread_local std::vector<Axis> fitted(1);
  if (!fit_axes(s.pts, s.one_label, 1, fitted)) return false;
  line.axis = fitted[0];
  const cv::Point2f normal(-line.axis.dir.y, line.axis.dir.x);
  s.along.resize(s.pts.size());
  double across = 0;
  for (std::size_t p = 0; p < s.pts.size(); ++p) {
    const cv::Point2f d = s.pts[p] - line.axis.mean;
    s.along[p] = d.dot(line.axis.dir);
    across += double(d.dot(normal)) * double(d.dot(normal));
  }
  line.across = std::sqrt(across / double(s.pts.size()));
  return true;
}

// The median strict length, width and spread across of the blobs about
// one body's area.
void JoinedSplitter::measure_strict_line() {
  thread_local std::vector<double> lengths, widths, across;
  lengths.clear(), widths.clear(), across.clear();
  Line line;
  for (const auto& b : bodies_)
    if (b.area >= 0.6 * typical_ && b.area <= 1.25 * typical_ && strict_line(b, line) && line.axis.hi > line.axis.lo) {
      const double span = line.axis.hi - line.axis.lo;
      lengths.push_back(span);
      widths.push_back(double(strict_.pts.size()) / span);
      across.push_back(line.across);
    }
  if (!lengths.empty()) {
    const auto mid = std::ptrdiff_t(lengths.size() / 2);
    std::nth_element(lengths.begin(), lengths.begin() + mid, lengths.end());
    std::nth_element(widths.begin(), widths.begin() + mid, widths.end());
    std::nth_element(across.begin(), across.begin() + mid, across.end());
    strict_length_ = lengths[std::size_t(mid)], strict_width_ = widths[std::size_t(mid)];
    strict_across_ = across[std::size_t(mid)];
  }
}

// In-line cut. Mends two larvae in line, one over the other's tail, whose
// cores met halfway where neither larva's middle lies (no figure recorded).
// Each part's centre is that of the strict pixels within a body's length
// of its end; its outline the blob's half on its side, so that neither
// part holds the other's end and looks like two again. A blob much wider
// than one body, or spread further across its axis, is two side by side
// or at an angle, not in line.
bool JoinedSplitter::cut_in_line(const Body& body, std::vector<Body>& out) const {
  Line line;
  if (strict_length_ <= 0 || !strict_line(body, line)) return false;
  const StrictScratch& s = strict_;
  const Axis& axis = line.axis;
  const float span = axis.hi - axis.lo;
  if (span <= kLongest * strict_length_ || double(s.pts.size()) > 1.5 * strict_width_ * span ||
      line.across > 1.6 * strict_across_)
    return false;
  const float reach = float(strict_length_), middle = 0.5f * (axis.lo + axis.hi);
  const std::size_t before = out.size();
  for (const bool first : {true, false}) {
    cv::Mat part_mask = cv::Mat::zeros(body.box.size(), CV_8U);
    for (int r = 0; r < body.box.height; ++r) {
      const auto* m = body.component.ptr<std::uint8_t>(r);
      auto* o = part_mask.ptr<std::uint8_t>(r);
      for (int c = 0; c < body.box.width; ++c) {
        const float t = (cv::Point2f(float(c), float(r)) - axis.mean).dot(axis.dir);
        if (m[c] && (t <= middle) == first) o[c] = 255;
      }
    }
    const float from = first ? axis.lo : axis.hi - reach, to = first ? axis.lo + reach : axis.hi;
    cv::Point2d sum(0, 0);
    std::size_t n = 0;
    for (std::size_t p = 0; p < s.pts.size(); ++p)
      if (s.along[p] >= from && s.along[p] <= to) sum += cv::Point2d(s.pts[p]), ++n;
    Body part;
    if (n == 0 || !part_from(part_mask, body.box.tl(), part)) break;
    part.centre = cv::Point2d(body.box.x + sum.x / double(n), body.box.y + sum.y / double(n));
    out.push_back(std::move(part));
  }
  if (out.size() - before == 2) return true;
  out.resize(before);
  return false;
}

// Mends a larger larva alone halved lengthwise while the count was short
// (dish validation seeds: switches 19 -> 13).
// Larvae of one clip differ in size by a third: a larger one alone is
// over a body's area but no longer and no wider than a larger larva, where
// two that overlap stick out one way or the other.
bool JoinedSplitter::looks_one_body(const Body& body) const {
  if (small_ || body_length_ <= 0 || body_width_ <= 0) return false;
  const cv::RotatedRect rr = cv::minAreaRect(body.contour);
  const double longest = std::max(rr.size.width, rr.size.height);
  return longest <= kOneLength * body_length_ && body.area / std::max(1.0, longest) <= kOneWidth * body_width_;
}

// Mends larvae end to end halved lengthwise by a start across the long axis,
// and a core's share halved again (no figure recorded).
// The closer of two cuts of a blob's k parts along their bodies' axes,
// started from the nearest-centre labels; false when the cut must not
// stand (it halves one larva lengthwise). On a finite fit the labels and
// centres become the fit's.
bool JoinedSplitter::fit_body_axes(const Body& body, const std::vector<cv::Point2f>& pts, int k,
                                   std::vector<int>& label, std::vector<cv::Point2f>& centres) const {
  // The nearest centre cuts a crossing or a T across both bodies; the
  // nearest body axis, started from that cut, follows each body. (A
  // start across the long axis would always fit closer, halving any
  // thick blob lengthwise, so two larvae end to end would come out as
  // two long halves.) Bodies that cross or meet at an angle are
  // started from the directions their pixels run in as well, and the
  // closer fit of the two is kept, unless an axis of it is longer than
  // a body: that fit halved the blob lengthwise.
  auto body_long = [&](const std::vector<Axis>& fit) {
    if (body_length_ <= 0) return true;
    for (const auto& a : fit)
      if (a.hi - a.lo > kLongest * body_length_) return false;
    return true;
  };
  std::vector<Axis> axes;
  std::vector<int> trial = label;
  double residual = split_along_axes(pts, k, trial, axes);
  std::vector<int> turned;
  std::vector<Axis> turned_axes;
  label_by_direction(pts, body.box.size(), k, turned);
  const double turned_residual = split_along_axes(pts, k, turned, turned_axes);
  if (std::isfinite(turned_residual) && body_long(turned_axes) &&
      (!(std::isfinite(residual) && body_long(axes)) || turned_residual < residual)) {
    residual = turned_residual;
    trial = std::move(turned);
    axes = std::move(turned_axes);
  }
  // A core's share holds its own larva and the fins and tails of
  // the others, which add to its area: two axes side by side
  // closer than a body is wide halve that one larva lengthwise.
  if (body.grown && body_width_ > 0 && std::isfinite(residual) && halves_one_body(axes, body_width_)) return false;
  // A blob under 1.3 bodies may be one large larva: its cut stands
  // only where each part is most of a body long and none lies
  // alongside another (one larva halved lengthwise).
  if (body.area < kPairArea * typical_) {
    if (!std::isfinite(residual) || body_length_ <= 0) return false;
    bool whole = true;
    for (const auto& a : axes) whole = whole && a.hi - a.lo >= 0.7 * body_length_;
    if (!whole || halves_one_body(axes, body_width_)) return false;
  }
  if (std::isfinite(residual)) {
    label = std::move(trial);
    for (int j = 0; j < k; ++j) {
      const Axis& a = axes[std::size_t(j)];
      centres[std::size_t(j)] = a.mean + a.dir * (0.5f * (a.lo + a.hi));
    }
  }
  return true;
}

// A blob's pixels cut into parts by label; false unless all k hold pixels.
bool JoinedSplitter::parts_by_label(const Body& body, const std::vector<cv::Point2f>& pts, int k,
                                    const std::vector<int>& label, const std::vector<cv::Point2f>& centres,
                                    std::vector<Body>& parts) const {
  for (int j = 0; j < k; ++j) {
    cv::Mat part_mask = cv::Mat::zeros(body.box.size(), CV_8U);
    for (std::size_t p = 0; p < pts.size(); ++p)
      if (label[p] == j) part_mask.at<std::uint8_t>(int(pts[p].y), int(pts[p].x)) = 255;
    Body part;
    if (!part_from(part_mask, body.box.tl(), part)) continue;
    part.centre = cv::Point2d(body.box.x + centres[std::size_t(j)].x, body.box.y + centres[std::size_t(j)].y);
    // The centre of its share of the strict outline, as a larva alone has it.
    const cv::Moments mo = cv::moments(part_mask & mask_(body.box), true);
    if (mo.m00 > 0) part.centre = cv::Point2d(body.box.x + mo.m10 / mo.m00, body.box.y + mo.m01 / mo.m00);
    parts.push_back(std::move(part));
  }
  return int(parts.size()) == k;
}

// Flank cuts: small animals are cut along their axes while the count is
// short, larger ones too when seen from above, where two lying flank to flank
// are both whole in their blob (dish validation seeds: misses 416 -> 252,
// switches 47 -> 40); from the side one fish hides part of another (the real
// guppies: IDF1 0.925 -> 0.841 with it).
bool JoinedSplitter::cuts_along_axes_while_short() const { return small_ || from_above_; }

// Axis cuts. Mends touching larvae that show no separate cores: crossings
// followed along each body's axis (no figure recorded).
// Still fewer bodies than animals: small animals that overlap, and larger
// ones lying flank to flank, show no separate cores at any level. A blob of about k bodies' area is cut into k parts
// by its pixels' nearest of k centres, started evenly along its long axis; the largest blobs go first, until the
// count is reached. Two larvae lying mostly over each other add little to one's area, so any blob over 1.3 bodies is
// cut in two at least, and one over 1.1 where the two parts are each a larva's length; one in line, whatever its
// area, is cut at its ends.
void JoinedSplitter::cut_along_axes(std::int64_t fish_like) {
  const std::vector<std::size_t> order = largest_first();
  std::int64_t missing = expected_animals_ - fish_like;
  std::vector<Body> extra;
  std::vector<char> cut(bodies_.size(), 0);
  for (std::size_t i : order) {
    if (missing <= 0) break;
    Body& body = bodies_[i];
    if (cut_in_line(body, extra)) {
      cut[i] = 1, --missing;
      continue;
    }
    if (body.area < 1.1 * typical_) continue;
    if (looks_one_body(body)) continue;
    const int most =
        int(std::min<std::int64_t>({3, missing + 1, std::max<std::int64_t>(2, std::lround(body.area / typical_))}));
    if (most < 2) continue;
    std::vector<cv::Point2f> pts;
    for (int r = 0; r < body.box.height; ++r) {
      const auto* m = body.component.ptr<std::uint8_t>(r);
      for (int c = 0; c < body.box.width; ++c)
        if (m[c]) pts.emplace_back(float(c), float(r));
    }
    if (int(pts.size()) < 8) continue;
    cv::PCA pca(cv::Mat(pts).reshape(1), cv::noArray(), cv::PCA::DATA_AS_ROW);
    const cv::Point2f mean(pca.mean.at<float>(0), pca.mean.at<float>(1));
    const cv::Point2f axis(pca.eigenvectors.at<float>(0, 0), pca.eigenvectors.at<float>(0, 1));
    float lo = 1e30f, hi = -1e30f;
    for (const auto& p : pts) {
      const float t = (p - mean).dot(axis);
      lo = std::min(lo, t), hi = std::max(hi, t);
    }
    // From the most bodies the area allows down to two: a cut that
    // fails, or halves one larva lengthwise, tries one body fewer.
    for (int k = most; k >= 2; --k) {
      if (int(pts.size()) < 4 * k) continue;
      std::vector<cv::Point2f> centres(static_cast<std::size_t>(k));
      for (int j = 0; j < k; ++j)
        centres[std::size_t(j)] = mean + axis * (lo + (hi - lo) * (float(j) + 0.5f) / float(k));
      std::vector<int> label(pts.size(), 0);
      nearest_centres(pts, centres, label);
      if (!fit_body_axes(body, pts, k, label, centres)) continue;
      std::vector<Body> parts;
      if (!parts_by_label(body, pts, k, label, centres, parts)) continue;
      cut[i] = 1;
      missing -= k - 1;
      for (auto& part : parts) extra.push_back(std::move(part));
      break;
    }
  }
  replace_cut(cut, extra);
}

}  // namespace detail

}  // namespace zorvela::dedor_identity
