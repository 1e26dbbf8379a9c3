// Fish that went into one blob, cut out of it again where the frames before
// say which fish it holds and where each is heading (MergeFollower), each
// share a body of its own (BackgroundBodyDetector::cut_between).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bodies.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

using namespace detail;

namespace {

using BodyLine = BackgroundBodyDetector::BodyLine;

// How deep p lies in the ellipse (below 1: inside).
double ellipse_depth(double px, double py, const BodyLine& e) {
  const double dx = px - e.centre.x, dy = py - e.centre.y;
  const double u = dx * e.dir.x + dy * e.dir.y, v = -dx * e.dir.y + dy * e.dir.x;
  return u * u / (e.half * e.half) + v * v / (e.half_width * e.half_width);
}

// How badly the ellipses together cover the blob's strict pixels (box
// coordinates): pixels of one left out and pixels of neither covered, and
// each ellipse's squared distance from where it was thought to be. Only
// the pixels in the ellipses' boxes are read: the blob's pixels outside all
// of them count as left out.
constexpr double kFromThought = 1.0;

double misfit(const cv::Mat& strict, int strict_count, const std::vector<BodyLine>& at,
              const std::vector<BodyLine>& thought) {
  std::int64_t covered = 0, covered_blob = 0;
  for (std::size_t j = 0; j < at.size(); ++j) {
    const BodyLine& e = at[j];
    const double ex = std::hypot(e.half * e.dir.x, e.half_width * e.dir.y);
    const double ey = std::hypot(e.half * e.dir.y, e.half_width * e.dir.x);
    const int x0 = int(std::floor(e.centre.x - ex)), x1 = int(std::ceil(e.centre.x + ex));
    const int y0 = int(std::floor(e.centre.y - ey)), y1 = int(std::ceil(e.centre.y + ey));
    for (int y = y0; y <= y1; ++y) {
      const bool row_in = y >= 0 && y < strict.rows;
      const std::uint8_t* m = row_in ? strict.ptr<std::uint8_t>(y) : nullptr;
      for (int x = x0; x <= x1; ++x) {
        if (ellipse_depth(x, y, e) > 1.0) continue;
        // Counted once, by the first ellipse that covers it.
        bool earlier = false;
        for (std::size_t i = 0; i < j && !earlier; ++i) earlier = ellipse_depth(x, y, at[i]) <= 1.0;
        if (earlier) continue;
        ++covered;
        covered_blob += row_in && x >= 0 && x < strict.cols && m[x];
      }
    }
  }
  double cost = double(strict_count) + double(covered) - 2.0 * double(covered_blob);
  for (std::size_t j = 0; j < at.size(); ++j) {
    const cv::Point2d d = at[j].centre - thought[j].centre;
    cost += kFromThought * d.dot(d);
  }
  return cost;
}

// The ellipses moved and turned a step at a time while that covers the
// blob better, in ever smaller steps.
void fit_ellipses(const cv::Mat& strict, std::vector<BodyLine>& at) {
  const std::vector<BodyLine> thought = at;
  const int count = cv::countNonZero(strict);
  double best = misfit(strict, count, at, thought);
  for (const auto& [move, turn] : {std::pair{2.0, 0.16}, std::pair{1.0, 0.08}, std::pair{0.5, 0.04}})
    for (int round = 0; round < 12; ++round) {
      bool better = false;
      for (std::size_t j = 0; j < at.size(); ++j)
        for (int kind = 0; kind < 6; ++kind) {
          BodyLine& e = at[j];
          const BodyLine was = e;
          const double sign = kind % 2 ? -1.0 : 1.0;
          if (kind < 2) e.centre.x += sign * move;
          else if (kind < 4) e.centre.y += sign * move;
          else {
            const double c = std::cos(sign * turn), s = std::sin(sign * turn);
            e.dir = cv::Point2d(e.dir.x * c - e.dir.y * s, e.dir.x * s + e.dir.y * c);
          }
          const double cost = misfit(strict, count, at, thought);
          if (cost < best) best = cost, better = true;
          else e = was;
        }
      if (!better) break;
    }
}

}  // namespace

std::vector<BodyCandidate> BackgroundBodyDetector::cut_between(const cv::Mat& original_crop, const BodyCandidate& blob,
                                                               const std::vector<BodyLine>& lines,
                                                               std::vector<BodyLine>* fitted,
                                                               const std::vector<int>* groups) const {
  std::vector<BodyCandidate> out;
  if (!blob.pixels || lines.size() < 2) return out;
  const BodyPixels& px = *blob.pixels;
  const cv::Rect& box = px.box;
  // The ellipses in the blob box's pixels of the working image.
  std::vector<BodyLine> at(lines);
  for (auto& l : at) {
    l.centre = l.centre * scale_ - cv::Point2d(box.tl());
    l.half = std::max(2.0, l.half * scale_);
    l.half_width = std::max(1.5, l.half_width * scale_);
  }
  const cv::Mat strict = px.strict & px.component;
  fit_ellipses(strict, at);
  const int k = int(at.size());
  const auto group = [&](int j) { return groups ? (*groups)[std::size_t(j)] : j; };
  const int g_count = groups ? *std::max_element(groups->begin(), groups->end()) + 1 : k;
  std::vector<int> members(std::size_t(g_count), 0);
  for (int j = 0; j < k; ++j) ++members[std::size_t(group(j))];
  std::vector<cv::Mat> shares(static_cast<std::size_t>(g_count));
  for (auto& m : shares) m = cv::Mat::zeros(box.size(), CV_8U);
  int total = 0;
  for (int r = 0; r < box.height; ++r) {
    const auto* m = px.component.ptr<std::uint8_t>(r);
    for (int c = 0; c < box.width; ++c) {
      if (!m[c]) continue;
      ++total;
      int best = 0;
      double best_d = ellipse_depth(c, r, at[0]);
      for (int j = 1; j < k; ++j)
        if (const double d = ellipse_depth(c, r, at[std::size_t(j)]); d < best_d) best_d = d, best = j;
      shares[std::size_t(group(best))].at<std::uint8_t>(r, c) = 255;
    }
  }
  thread_local DetectScratch scratch;
  const cv::Mat image = working_image(original_crop, scale_, scratch);
  const CandidateSource source{image, px.difference, 1.0 / scale_, mean_window_};
  for (int j = 0; j < g_count; ++j) {
    const cv::Mat& share = shares[std::size_t(j)];
    Body part;
    // A share too small to be a fish: the ellipses did not each hold one.
    if (!part_from(share, box.tl(), part) || part.area < 0.1 * double(total)) return {};
    const cv::Mat own = part.component;
    const cv::Rect in_box = part.box - box.tl();
    if (members[std::size_t(j)] == 1) {
      for (int e = 0; e < k; ++e)
        if (group(e) == j) part.centre = at[std::size_t(e)].centre + cv::Point2d(box.tl());
    } else {
      const cv::Moments mo = cv::moments(share, true);
      part.centre = cv::Point2d(box.tl()) + cv::Point2d(mo.m10 / mo.m00, mo.m01 / mo.m00);
    }
    // Its score over its own pixels, read from the blob's difference.
    Body scored = part;
    scored.box = in_box;
    for (auto& q : scored.contour) q -= box.tl();
    part.score = body_score(scored, px.difference);
    double key = 0;
    std::optional<BodyCandidate> cand = candidate_of(part, source, key);
    if (!cand) return {};
    auto kept = std::make_shared<BodyPixels>();
    kept->box = part.box;
    kept->component = own.clone();
    kept->strict = px.strict(in_box).clone();
    kept->difference = px.difference(in_box).clone();
    cand->pixels = std::move(kept);
    out.push_back(std::move(*cand));
  }
  if (fitted) {
    *fitted = at;
    for (auto& l : *fitted) {
      l.centre = (l.centre + cv::Point2d(box.tl())) / scale_;
      l.half /= scale_, l.half_width /= scale_;
    }
  }
  return out;
}

namespace {

using Measure = MergeFollower::Measure;

Measure measure_of(const BodyCandidate& c, double scale) {
  Measure m;
  m.centre = {c.center_x, c.center_y};
  if (!c.pixels) {
    m.area = c.width * c.height * 0.5;
    m.half = 0.5 * std::max(c.width, c.height);
    m.half_width = 0.25 * std::min(c.width, c.height);
    return m;
  }
  m.area = double(cv::countNonZero(c.pixels->component)) / (scale * scale);
  const cv::Moments mo = cv::moments(c.pixels->strict & c.pixels->component, true);
  if (mo.m00 <= 0) return m;
  const double xx = mo.mu20 / mo.m00, yy = mo.mu02 / mo.m00, xy = mo.mu11 / mo.m00;
  const double theta = 0.5 * std::atan2(2 * xy, xx - yy);
  const double spread = std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
  m.dir = {std::cos(theta), std::sin(theta)};
  // A filled ellipse of half axes a and b spreads a^2 / 4 and b^2 / 4.
  m.half = 2.0 * std::sqrt(std::max(0.0, 0.5 * (xx + yy) + spread)) / scale;
  m.half_width = 2.0 * std::sqrt(std::max(0.0, 0.5 * (xx + yy) - spread)) / scale;
  return m;
}

// Whether the candidate's pixels hold p (crop pixels), within 2 px.
bool holds(const BodyCandidate& c, const cv::Point2d& p, double scale) {
  if (!c.pixels) return false;
  const BodyPixels& px = *c.pixels;
  const int x = int(std::lround(p.x * scale)) - px.box.x, y = int(std::lround(p.y * scale)) - px.box.y;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const int xx = x + dx, yy = y + dy;
      if (xx >= 0 && yy >= 0 && xx < px.box.width && yy < px.box.height && px.component.at<std::uint8_t>(yy, xx))
        return true;
    }
  return false;
}

// Two bodies heading within about 18 degrees of each other whose centres
// lie within this share of their lengths along that heading lie abreast.
constexpr double kAbreastAlong = 0.15;
constexpr double kAbreastTurn = 0.95;  // cosine of the angle between them

bool abreast(const BackgroundBodyDetector::BodyLine& a, const BackgroundBodyDetector::BodyLine& b) {
  const double cos_ab = a.dir.dot(b.dir);
  if (std::abs(cos_ab) <= kAbreastTurn) return false;
  const cv::Point2d axis = a.dir + (cos_ab < 0 ? -b.dir : b.dir);
  const double along = std::abs((b.centre - a.centre).dot(axis)) / std::max(1e-9, cv::norm(axis));
  return along < kAbreastAlong * (a.half + b.half);
}

// A blob cut between followed bodies is at least this much larger than the
// largest of them alone: two fish over each other add little to one's area.
constexpr double kMergedArea = 1.2;
// A body is cut out of a blob only once it was followed this many frames:
// a fish, not a fragment of one or a passing shade.
constexpr int kFoundFrames = 5;
// Frames bodies are followed inside a blob left whole before they are let go.
constexpr int kHiddenFrames = 15;
// How much a fitted place inside a blob moves a body's velocity.
constexpr double kInsideGain = 0.0;
// Frames a body is kept without being found (hidden in a blob not cut).
constexpr int kUnseenFrames = 2;

}  // namespace

std::vector<MergeFollower::Measure> MergeFollower::measure(const BackgroundBodyDetector& detector,
                                                           const std::vector<BodyCandidate>& candidates) {
  std::vector<Measure> seen(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) seen[i] = measure_of(candidates[i], detector.scale());
  return seen;
}

bool MergeFollower::follow(const BackgroundBodyDetector& detector, const cv::Mat& original_crop,
                           std::vector<BodyCandidate>& candidates, std::vector<int>& from,
                           const std::vector<Measure>* measured) {
  from.clear();
  // Seen from above, the frame's own cuts along the bodies' axes part
  // touching fish (the crowded larvae: IDF1 0.880 -> 0.864 with these too).
  if (detector.from_above()) return false;
  const double scale = detector.scale();
  const std::size_t n = candidates.size();
  const std::vector<Measure> seen = measured && measured->size() == n ? *measured : measure(detector, candidates);
  if (std::int64_t(n) == expected_ && n > 0) {
    std::vector<double> areas;
    for (const auto& s : seen) areas.push_back(s.area);
    std::nth_element(areas.begin(), areas.begin() + std::ptrdiff_t(n / 2), areas.end());
    const double median = areas[n / 2];
    typical_area_ = typical_area_ > 0 ? 0.9 * typical_area_ + 0.1 * median : median;
  }
  // Where each followed body is heading, and which candidate holds that place.
  const std::size_t f_count = followed_.size();
  std::vector<cv::Point2d> ahead(f_count);
  std::vector<int> holder(f_count, -1);
  for (std::size_t f = 0; f < f_count; ++f) {
    const Followed& b = followed_[f];
    ahead[f] = b.centre + b.velocity * double(1 + b.unseen);
    double best = 1e300;
    for (std::size_t i = 0; i < n; ++i)
      if (holds(candidates[i], ahead[f], scale)) {
        const cv::Point2d d = seen[i].centre - ahead[f];
        if (d.dot(d) < best) best = d.dot(d), holder[f] = int(i);
      }
  }
  // The blobs to cut, each with the bodies it holds.
  std::vector<std::vector<std::size_t>> inside(n);
  for (std::size_t f = 0; f < f_count; ++f)
    if (holder[f] >= 0) inside[std::size_t(holder[f])].push_back(f);
  std::vector<std::vector<BodyCandidate>> parts(n);
  std::vector<std::vector<std::size_t>> part_of(n);
  // Per blob cut: which of its parts each body it held went into.
  std::vector<std::vector<int>> share_of(n);
  std::int64_t short_by = expected_ - std::int64_t(n);
  std::vector<cv::Point2d> fitted_dir(f_count), fitted_centre(f_count);
  bool any = false;
  for (std::size_t i = 0; i < n && short_by > 0 && typical_area_ > 0; ++i) {
    std::vector<std::size_t> held = inside[i];
    if (held.size() < 2) continue;
    std::stable_sort(held.begin(), held.end(),
                     [&](std::size_t a, std::size_t b) { return followed_[a].alone_area > followed_[b].alone_area; });
    held.resize(std::size_t(std::min<std::int64_t>({3, std::int64_t(held.size()), short_by + 1})));
    bool whole = true;
    double largest = 0;
    for (const std::size_t f : held) {
      const double a = followed_[f].alone_area;
      whole = whole && a >= 0.5 * typical_area_ && a <= 1.6 * typical_area_ && followed_[f].found >= kFoundFrames;
      largest = std::max(largest, a);
    }
    // Bodies already followed into the blob are followed on through it
    // while it shrinks (one fish over the other), but for a while only.
    bool inside_before = true;
    for (const std::size_t f : held) {
      inside_before = inside_before && followed_[f].hidden + followed_[f].cut > 0;
      whole = whole && followed_[f].hidden < kHiddenFrames;
    }
    if (!whole || (seen[i].area < kMergedArea * largest && !inside_before)) continue;
    std::vector<BodyLine> lines, fit;
    for (const std::size_t f : held)
      lines.push_back({ahead[f], followed_[f].dir, followed_[f].half, followed_[f].half_width});
    std::vector<BodyCandidate> cut = detector.cut_between(original_crop, candidates[i], lines, &fit);
    if (cut.size() != held.size()) continue;
    for (std::size_t j = 0; j < held.size(); ++j) fitted_dir[held[j]] = fit[j].dir;
    // Fish lying within a quarter of a length of each other are not told
    // apart by the pixels: the blob stays one body, and they are followed
    // on to where they part.
    // Nor are two lying abreast, heading the same way: nothing but their
    // places tells which share is which fish, and the link pairs them
    // better from the frames around (the real guppies: IDF1 0.840 -> 0.918).
    bool apart = seen[i].area >= kMergedArea * largest;
    for (std::size_t a = 0; a < fit.size(); ++a)
      for (std::size_t b = a + 1; b < fit.size(); ++b)
        apart = apart && cv::norm(fit[a].centre - fit[b].centre) >= 0.25 * (fit[a].half + fit[b].half) &&
                !abreast(fit[a], fit[b]);
    part_of[i] = held;
    // Three in one blob, two of them not told apart: the third is still cut
    // off, the two stay one share followed on through it.
    if (!apart && held.size() == 3 && seen[i].area >= kMergedArea * largest) {
      const auto near = [&](std::size_t a, std::size_t b) {
        return cv::norm(fit[a].centre - fit[b].centre) < 0.25 * (fit[a].half + fit[b].half) || abreast(fit[a], fit[b]);
      };
      for (std::size_t lone = 0; lone < 3; ++lone) {
        const std::size_t a = (lone + 1) % 3, b = (lone + 2) % 3;
        if (!near(a, b) || near(lone, a) || near(lone, b)) continue;
        std::vector<int> groups(3, 0);
        groups[lone] = 1;
        std::vector<BodyCandidate> two = detector.cut_between(original_crop, candidates[i], lines, nullptr, &groups);
        if (two.size() != 2) break;
        for (std::size_t j = 0; j < 3; ++j) fitted_centre[held[j]] = fit[j].centre;
        share_of[i] = groups;
        short_by -= 1;
        parts[i] = std::move(two);
        any = true;
        break;
      }
      if (!parts[i].empty()) continue;
    }
    if (!apart) {
      for (std::size_t j = 0; j < held.size(); ++j) fitted_centre[held[j]] = fit[j].centre;
      continue;
    }
    short_by -= std::int64_t(cut.size()) - 1;
    share_of[i].resize(held.size());
    std::iota(share_of[i].begin(), share_of[i].end(), 0);
    parts[i] = std::move(cut);
    any = true;
  }

  // The bodies followed into the next frame: each cut share goes on as the
  // body it was cut for, the others are paired nearest first.
  std::vector<Followed> next;
  std::vector<char> taken(f_count, 0);
  std::vector<BodyCandidate> out;
  from.clear();
  // Inside a blob the fitted places say little of how a fish moves: two
  // passing head to head fit as well either way round, so the way each
  // swam before the blob carries them through it.
  const auto moved = [](Followed& b, const cv::Point2d& to, double gain = 0.5) {
    const cv::Point2d step = (to - b.centre) / double(1 + b.unseen);
    b.velocity = (1 - gain) * b.velocity + gain * step;
    b.centre = to;
    b.unseen = 0;
    ++b.found;
  };
  std::vector<std::size_t> free_candidates;
  std::vector<char> used(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (part_of[i].empty()) {
      free_candidates.push_back(i);
      continue;
    }
    used[i] = 1;
    for (std::size_t j = 0; j < part_of[i].size(); ++j) {
      const std::size_t f = part_of[i][j];
      // Cut out alone: its own share; else followed inside on its fitted place.
      bool cut = !parts[i].empty();
      if (cut)
        for (std::size_t o = 0; o < part_of[i].size(); ++o) cut = cut && (o == j || share_of[i][o] != share_of[i][j]);
      Followed b = followed_[f];
      const BodyCandidate* own = cut ? &parts[i][std::size_t(share_of[i][j])] : nullptr;
      moved(b, own ? cv::Point2d(own->center_x, own->center_y) : fitted_centre[f], kInsideGain);
      b.dir = fitted_dir[f];
      b.hidden = cut ? 0 : b.hidden + 1;
      b.cut = cut ? 1 : 0;
      taken[f] = 1;
      next.push_back(b);
    }
  }
  struct Pair {
    double d;
    std::size_t f, i;
  };
  std::vector<Pair> pairs;
  for (std::size_t f = 0; f < f_count; ++f) {
    if (taken[f]) continue;
    const double reach = std::max(10.0, 2.0 * followed_[f].half);
    for (const std::size_t i : free_candidates) {
      const double d = cv::norm(seen[i].centre - ahead[f]);
      if (d <= reach) pairs.push_back({d, f, i});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.d < b.d; });
  for (const Pair& p : pairs) {
    if (taken[p.f] || used[p.i]) continue;
    taken[p.f] = 1, used[p.i] = 1;
    Followed b = followed_[p.f];
    moved(b, seen[p.i].centre);
    b.hidden = 0, b.cut = 0;
    // A body alone, of a fish's size, gives its own shape.
    if (inside[p.i].size() <= 1 && (typical_area_ <= 0 || seen[p.i].area <= 1.3 * typical_area_)) {
      b.dir = seen[p.i].dir, b.half = seen[p.i].half, b.half_width = seen[p.i].half_width;
      b.alone_area = 0.8 * b.alone_area + 0.2 * seen[p.i].area;
    }
    next.push_back(b);
  }
  for (const std::size_t i : free_candidates)
    if (!used[i]) {
      Followed b;
      b.centre = seen[i].centre, b.dir = seen[i].dir, b.half = seen[i].half, b.half_width = seen[i].half_width;
      b.alone_area = seen[i].area;
      next.push_back(b);
    }
  for (std::size_t f = 0; f < f_count; ++f)
    if (!taken[f] && followed_[f].unseen < kUnseenFrames) {
      Followed b = followed_[f];
      ++b.unseen;
      next.push_back(b);
    }
  followed_ = std::move(next);
  if (!any) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (parts[i].empty()) {
      out.push_back(std::move(candidates[i]));
      from.push_back(int(i));
      continue;
    }
    for (auto& part : parts[i]) {
      out.push_back(std::move(part));
      from.push_back(-1);
    }
  }
  candidates = std::move(out);
  return true;
}

}  // namespace zorvela::dedor_identity
