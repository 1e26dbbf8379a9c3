/*
 * Picks the head position that continues a track in one frame and says whether it joins the
 * previous point or starts a new segment. v55_anchor weighs the detected head against the flowed
 * point with a step gate scaled by body span. choose_motion_guarded_anchor starts from that
 * answer, admits longer steps when the row's thickness evidence is strong, and lets
 * reject_instant_reversal cut sharp turnarounds. No state is kept between calls: the caller
 * supplies the prior head and motion. local_body_radii stands apart and measures body thickness
 * around given points.
 */
#include "larva_plate_runtime/motion_guard.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "larva_plate_runtime/skeleton.h"

namespace zorvela::larva_plate {

namespace {

using Point = std::array<double, 2>;

bool truthy(const json::Value& row, const char* key) {
  if (!row.is_object()) return false;
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return !it->empty();
}

// A missing key reads as no match, so a negated test passes on a row without it; anatomical
// therefore demands an explicit "not_triggered".
bool text_is(const json::Value& row, const char* key, const char* value) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() && it->get<std::string>() == value;
}

double distance(const Point& a, const Point& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

Point candidate_of(const json::Value& row) {
  const json::Value& head = row.at("head");
  return {head.at(0).get<double>(), head.at(1).get<double>()};
}

// Losing the head is a boundary only if there was a prior point to break from.
AnchorAnswer unknown(const Head& prior) { return {std::nullopt, "unknown", prior.has_value(), std::nullopt, false}; }

AnchorAnswer with_candidate(const Point& p, const char* source, bool boundary, double gate) {
  return {p, source, boundary, gate, false};
}

AnchorAnswer with_flowed(const Point& p, const char* source, bool boundary, double gate) {
  return {p, source, boundary, gate, true};
}

bool anatomical(const json::Value& row) {
  if (!text_is(row, "thickness_decision", "neural_at_thick_end") && !text_is(row, "thickness_decision", "thick_end"))
    return false;
  const auto ratio = row.find("end_thickness_ratio");
  const double r = ratio == row.end() || ratio->is_null() ? 0.0 : ratio->get<double>();
  // The negated comparison makes NaN fail too; a missing ratio became 0 and also fails.
  if (!(r >= 1.35)) return false;
  if (!text_is(row, "ring_guard", "not_triggered")) return false;
  const auto flash = row.find("flash_guard");
  return flash == row.end() || flash->is_null();
}

}  // namespace

double base_step_gate(double span) {
  return std::min(MAX_ANCHOR_STEP_PX, std::max(MIN_ANCHOR_STEP_PX, span * ANCHOR_SPAN_FRACTION));
}

// Span 60 gives 33 unless the base gate is larger, while span 80 gives 44, cut to 38.
double anatomical_fast_gate(double span) { return std::min(38.0, std::max(base_step_gate(span), 0.55 * span)); }

AnchorAnswer v55_anchor(const json::Value& row, const Head& flowed, const Head& prior) {
  if (!truthy(row, "found")) return unknown(prior);
  const Point candidate = candidate_of(row);
  const double span = body_span(row);
  const double gate = base_step_gate(span);
  if (!prior) return with_candidate(candidate, "neural_reacquired", true, gate);
  const double candidate_step = distance(*prior, candidate);
  if (!flowed) {
    if (candidate_step <= gate) return with_candidate(candidate, "neural_connected", false, gate);
    return with_candidate(candidate, "neural_reacquired", true, gate);
  }
  const double flow_step = distance(*prior, *flowed);
  if (candidate_step > gate) {
    // A longer step needs flow to agree within 8 px and to lie on the body. With span 80 and a
    // base gate of 24 the limit is 36, so steps of 30 and 28 can pass.
    const double fast_gate = std::min(45.0, std::max(gate, 0.45 * span));
    if (candidate_step <= fast_gate && flow_step <= fast_gate && distance(candidate, *flowed) <= 8.0 &&
        point_on_body(flowed, row) && !text_is(row, "ring_guard", "cut_rejected"))
      return with_candidate(candidate, "neural_flow_fast", false, fast_gate);
    if (flow_step <= gate && point_on_body(flowed, row))
      return with_flowed(*flowed, "flow_anchor_conflict", false, gate);
    return with_candidate(candidate, "neural_reacquired", true, gate);
  }
  if (distance(candidate, *flowed) <= gate) return with_candidate(candidate, "neural_connected", false, gate);
  // Both points can be near the prior yet far apart: with a gate of 20, a candidate 18 px to one
  // side and flow 15 px to the other are 33 apart, and the flowed point wins if it is on the body.
  if (point_on_body(flowed, row) && flow_step <= gate) return with_flowed(*flowed, "flow_anchor_conflict", false, gate);
  return with_candidate(candidate, "neural_connected", false, gate);
}

AnchorAnswer reject_instant_reversal(const AnchorAnswer& answer, const Head& prior, const Head& prior_motion) {
  if (!answer.head || answer.boundary || !prior_motion || !prior) return answer;
  const double dx = (*answer.head)[0] - (*prior)[0], dy = (*answer.head)[1] - (*prior)[1];
  const double px = (*prior_motion)[0], py = (*prior_motion)[1];
  const double step = std::hypot(dx, dy), previous_step = std::hypot(px, py);
  // The dot product test means a cosine below -0.75, a turn of more than about 139 degrees. After
  // a motion of (20, 0), a step of (-20, 0) gives -400 against -300: the head is kept and only the
  // join is dropped.
  if (step > 18 && previous_step > 18 && dx * px + dy * py < -0.75 * step * previous_step) {
    AnchorAnswer out = answer;
    out.source = "neural_reacquired";
    out.boundary = true;
    return out;
  }
  return answer;
}

AnchorAnswer choose_motion_guarded_anchor(const json::Value& row, const Head& flowed, const Head& prior,
                                          const Head& prior_motion) {
  if (!truthy(row, "found")) return unknown(prior);
  if (!prior) return v55_anchor(row, flowed, std::nullopt);
  const Point candidate = candidate_of(row);
  const double dx = candidate[0] - (*prior)[0], dy = candidate[1] - (*prior)[1];
  const double step = std::hypot(dx, dy);
  const double span = body_span(row);
  const double gate = base_step_gate(span), fast_gate = anatomical_fast_gate(span);
  AnchorAnswer baseline = v55_anchor(row, flowed, prior);
  const auto check = [&](const AnchorAnswer& a) { return reject_instant_reversal(a, prior, prior_motion); };
  if (!anatomical(row) || step > fast_gate) return check(baseline);
  // Strong anatomy overrules flow here without the motion test below, since the step is already
  // known to be within the fast gate.
  if (baseline.source == "flow_anchor_conflict" && flowed)
    baseline = step <= gate ? with_candidate(candidate, "neural_connected", false, gate)
                            : with_candidate(candidate, "anatomical_fast", false, fast_gate);
  if (step <= gate) return check(with_candidate(candidate, "neural_connected", false, gate));
  if (!prior_motion) return check(baseline);
  const double px = (*prior_motion)[0], py = (*prior_motion)[1];
  const double previous_step = std::hypot(px, py);
  // The step must carry on the previous motion. With a gate of 20 the previous step has to be at
  // least 7; one of 10 allows up to 26, within about 70 degrees of its direction.
  if (previous_step < std::max(5.0, 0.35 * gate) || step > 2.2 * previous_step + 4.0 ||
      dx * px + dy * py < 0.35 * step * previous_step)
    return check(baseline);
  return check(with_candidate(candidate, "anatomical_fast", false, fast_gate));
}

std::vector<double> local_body_radii(const json::Value& row, const std::vector<std::array<double, 2>>& points) {
  std::vector<cv::Point> polygon;
  for (const auto& p : row.at("contour")) polygon.emplace_back(p.at(0).get<int>(), p.at(1).get<int>());
  if (polygon.empty()) throw std::invalid_argument("a body contour needs at least one point");
  int x0 = polygon[0].x, y0 = polygon[0].y, x1 = x0, y1 = y0;
  for (const auto& p : polygon)
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
  std::vector<std::vector<cv::Point>> polygons{polygon};
  cv::fillPoly(mask, polygons, cv::Scalar(255), cv::LINE_8, 0, cv::Point(-x0, -y0));
  cv::Mat padded, widths;
  // The zero border gives distanceTransform background to measure to even where the body touches
  // the crop's edge.
  cv::copyMakeBorder(mask, padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  cv::distanceTransform(padded, widths, cv::DIST_L2, 3);
  std::vector<double> radii;
  radii.reserve(points.size());
  for (const auto& p : points) {
    // The added 1 accounts for that border: with x0 = 10, an x of 12.4 maps to column 3.
    const int xi = static_cast<int>(std::nearbyint(p[0] - x0 + 1)),
              yi = static_cast<int>(std::nearbyint(p[1] - y0 + 1));
    const int c0 = std::max(0, xi - 4), c1 = std::min(widths.cols, xi + 5);
    const int r0 = std::max(0, yi - 4), r1 = std::min(widths.rows, yi + 5);
    // A point whose window misses the mask gets 0.0, so the results stay aligned with the points.
    if (c0 >= c1 || r0 >= r1) {
      radii.push_back(0.0);
      continue;
    }
    double best = 0.0;
    // Taking the peak of a window up to 9 by 9 lets a point off the midline still report the
    // thickness beside it.
    cv::minMaxLoc(widths(cv::Rect(c0, r0, c1 - c0, r1 - r0)), nullptr, &best);
    radii.push_back(best);
  }
  return radii;
}

}  // namespace zorvela::larva_plate
