/*
 * Adds heading, speed, turning and a head-to-tail axis to track rows. Enricher::step takes one row
 * at a time and measures movement from the last row with a position, so rows must arrive in frame
 * order; enrich_track_rows sorts them first, and a direct caller of step has to do so itself. The
 * axis comes from an anatomical centre line when the row carries one, otherwise it is laid along
 * the heading. Counters kept by step feed the summary.
 */
#include "posture_annotate/enrich.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string_view>

#include "base/angles.h"
#include "base/rounding.h"
#include "base/track_reader.h"

namespace zorvela::posture_annotate {

namespace {

// Entries here and in the next list are compared whole with what normalize_text returns, so one
// not written in that form would never match.
constexpr std::array<std::string_view, 5> kAnatomicalSemantics = {"body_centerline", "tail_midline", "pose_centerline",
                                                                  "anatomical_tail", "fish_pose_centerline"};
constexpr std::array<std::string_view, 7> kAnatomicalTrackers = {
    "deeplabcut", "fish_pose", "sleap", "zorvela_native_pose", "zorvela_keypoint", "apt", "zebrazoom"};

constexpr const char* kCautionProxy =
    "Motion-axis proxy estimates head/tail orientation from movement direction; validate visually before "
    "posture-specific claims.";
constexpr const char* kCautionTrail =
    "Legacy tail_points_x/y from the base tracker are trajectory trails unless tail_points_semantics/source_tracker "
    "marks them as anatomical pose centerline.";

// Lives at namespace scope so that get can return a reference to it for an absent key.
const Row kNone;

const Row& get(const Row& row, std::string_view key) {
  const Row* v = row.find(key);
  return v ? *v : kNone;
}

// Present and not None.
bool has(const Row& row, std::string_view key) {
  const Row* v = row.find(key);
  return v && !v->is_none();
}

std::optional<double> number(const Row& row, std::string_view key) {
  const Row* v = row.find(key);
  return v ? finite_float(*v) : std::nullopt;
}

std::string text_of(const Row& row, std::string_view key) { return normalize_text(get(row, key)); }

template <std::size_t N>
bool one_of(const std::string& s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// The first key that is present decides, even when its value is no number: an unreadable raw_x
// gives no position, and x is not tried. A None value is passed over.
std::optional<double> first_present(const Row& row, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (has(row, key)) return number(row, key);
  return std::nullopt;
}

double r4(double v) { return round_half_even(v, 4); }

// An empty track gives 0 and avoids dividing by zero; 1 row of 3 gives 33.33.
double coverage(long long n, long long total) {
  if (total == 0) return 0.0;
  return round_half_even(static_cast<double>(n) / static_cast<double>(total) * 100.0, 2);
}

}  // namespace

bool row_has_anatomical_tail_series(const Row& row) {
  if (one_of(text_of(row, "tail_points_semantics"), kAnatomicalSemantics)) return true;
  if (one_of(text_of(row, "source_tracker"), kAnatomicalTrackers)) return true;
  // Unlike the two fields above, detection matches on a part of the text, so pose_2pt is enough.
  std::string detection = text_of(row, "detection");
  return detection.find("head_tail") != std::string::npos || detection.find("pose") != std::string::npos ||
         detection.find("centerline") != std::string::npos;
}

BodyAxisEstimate head_tail_from_tail_series(const Row& row, std::optional<double> heading_deg) {
  BodyAxisEstimate out;
  std::vector<double> xs = parse_csv_number_list(get(row, "tail_points_x"));
  std::vector<double> ys = parse_csv_number_list(get(row, "tail_points_y"));
  // The series must run from head to tail, since its first point becomes the head and its last the
  // tail. Lists of unequal length are not trimmed to fit; they fall through to the motion axis.
  if (xs.size() >= 2 && ys.size() == xs.size() && row_has_anatomical_tail_series(row)) {
    out.head = Point{xs.front(), ys.front()};
    out.tail = Point{xs.back(), ys.back()};
    out.tail_point_count = static_cast<long long>(xs.size());
    out.source = "pose_tail_centerline";
    return out;
  }
  std::optional<double> cx = has(row, "x") ? number(row, "x") : number(row, "coord_x");
  std::optional<double> cy = has(row, "y") ? number(row, "y") : number(row, "coord_y");
  // Without a centre or a heading the estimate keeps its source missing and has no points, and
  // step then writes no axis fields.
  if (!cx || !cy || !heading_deg) return out;
  double area = number(row, "area").value_or(0.0);
  std::optional<double> width = number(row, "w"), height = number(row, "h");
  // The longer side of the box comes first, so w 20 and h 10 give 20. Without a box, area 100
  // gives 10 * 1.8 = 18, and area 4 gives 3.6, raised to 6. With neither, the length is 8.
  double length;
  if (width && height && *width > 0 && *height > 0) length = std::max(*width, *height);
  else if (area > 0) length = std::max(6.0, std::sqrt(area) * 1.8);
  else length = 8.0;
  double theta = radians(*heading_deg);
  double half = length / 2.0;
  // The head lies half a length ahead of the centre along the heading and the tail as far behind:
  // centre (50, 50), heading 0 and length 20 give head (60, 50) and tail (40, 50).
  double dx = std::cos(theta) * half, dy = std::sin(theta) * half;
  out.head = Point{*cx + dx, *cy + dy};
  out.tail = Point{*cx - dx, *cy - dy};
  out.tail_point_count = 2;
  out.source = "motion_axis_proxy";
  return out;
}

// Sorts indexes, not rows, so the input stays untouched and each row is copied once on its way
// into step. Rows with equal numbers keep their input order, as do rows without a number, which
// count as 0.
Enriched enrich_track_rows(const std::vector<Row>& rows, double fps_fallback) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<std::int64_t> frame_keys(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) frame_keys[i] = finite_int(get(rows[i], "num"), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return frame_keys[a] < frame_keys[b]; });
  Enricher enricher(fps_fallback);
  Enriched out;
  out.rows.reserve(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) out.rows.push_back(enricher.step(rows[order[i]], i));
  out.summary = enricher.summary();
  return out;
}

// The lower bound keeps the division by fps_ in step defined when the fallback is zero or
// negative.
Enricher::Enricher(double fps_fallback) : fps_(std::max(fps_fallback, 1e-06)) {}

Row Enricher::step(Row row, std::size_t i) {
  // Counted before the early return below, so lost rows still lower the coverage percentages.
  ++total_;
  // The last row with a position; reset by an unusable row.
  const std::string status = text_of(row, "qc_status"), detection = text_of(row, "detection");
  // Dropping both position and heading keeps movement from being measured across the gap: the next
  // good row has no speed or turn, and no heading until the animal moves again.
  if (!track_reader::measured(track_reader::unmeasured_marks({status, "", detection}),
                              track_reader::rule::kLostFrame)) {
    have_prev_ = false;
    prev_heading_.reset();
    return row;
  }
  std::size_t raw_tail_count = std::min(parse_csv_number_list(get(row, "tail_points_x")).size(),
                                        parse_csv_number_list(get(row, "tail_points_y")).size());
  if (raw_tail_count >= 2 && !row_has_anatomical_tail_series(row)) ++with_trail_;
  std::optional<double> x = first_present(row, {"raw_x", "x", "coord_x"});
  std::optional<double> y = first_present(row, {"raw_y", "y", "coord_y"});
  std::optional<double> t = number(row, "time");
  if (!t) {
    // A missing or zero frame number is replaced by the row's place counted from 1. Frame 31 at 30
    // fps then gives (31 - 1) / 30 = 1 second.
    std::optional<double> f = number(row, "num");
    double frame = (f && *f != 0.0) ? *f : static_cast<double>(i + 1);
    t = std::max(frame - 1.0, 0.0) / fps_;
  }
  // Starts from the last known heading, so a row that stands still or has no position keeps it,
  // while speed and turn stay empty.
  std::optional<double> heading = prev_heading_, speed, turn, angular;
  if (x && y) {
    ++usable_positions_;
    if (have_prev_) {
      // Equal or backward times are raised to a tiny positive step, so the divisions below stay
      // defined.
      double dt = std::max(*t - prev_time_, 1e-06);
      double dx = *x - prev_x_, dy = *y - prev_y_;
      double distance = std::hypot(dx, dy);
      // Without real movement atan2 would report a direction of 0 or of mere noise. A step of (3,
      // 4) in 0.5 seconds has distance 5 and speed 10.
      if (distance > 1e-06) {
        heading = degrees(std::atan2(dy, dx));
        speed = distance / dt;
        // Needs the earlier heading, so prev_heading_ may be overwritten only after this.
        turn = angle_delta_degrees(prev_heading_, heading);
        if (turn) angular = *turn / dt;
      }
    }
    // Reached only by rows with a position; after a row without one, the next speed spans the
    // whole time since the last known place.
    have_prev_ = true;
    prev_x_ = *x, prev_y_ = *y, prev_time_ = *t;
    if (heading) prev_heading_ = heading;
  }
  BodyAxisEstimate estimate = head_tail_from_tail_series(row, heading);
  if (heading) {
    ++with_heading_;
    row.set("heading_deg", r4(*heading));
  }
  if (speed) {
    ++with_speed_;
    row.set("speed_px_s", r4(*speed));
  }
  if (turn) row.set("turn_angle_deg", r4(*turn));
  if (angular) row.set("angular_speed_deg_s", r4(*angular));
  if (estimate.head && estimate.tail) {
    row.set("head_x", r4(estimate.head->x));
    row.set("head_y", r4(estimate.head->y));
    row.set("tail_tip_x", r4(estimate.tail->x));
    row.set("tail_tip_y", r4(estimate.tail->y));
    row.set("body_axis_source", estimate.source);
    // The confidence is a fixed value for each source, not a measure of this row.
    row.set("body_axis_confidence", estimate.source == "pose_tail_centerline" ? 0.85 : 0.45);
    row.set("tail_point_count", estimate.tail_point_count);
    if (estimate.source == "pose_tail_centerline") {
      ++with_pose_;
      const Row& semantics = get(row, "tail_points_semantics");
      // The conditional yields a copy, so set does not read from the entry it replaces. A value
      // already there is kept unless it is falsy.
      row.set("tail_points_semantics", pyrepr::truthy(semantics) ? semantics : Row("body_centerline"));
    } else if (estimate.source == "motion_axis_proxy") {
      ++with_proxy_;
    }
  }
  return row;
}

json::Value Enricher::summary() const {
  const long long total = total_;
  json::Value s = json::Value::object();
  s["runtime_version"] = NATIVE_BODY_STATE_VERSION;
  // The status depends on rows seen, not on rows used, so a track with no positions at all is
  // still completed.
  s["status"] = total > 0 ? "completed" : "empty_track";
  s["row_count"] = total;
  s["usable_position_rows"] = usable_positions_;
  s["frames_with_heading"] = with_heading_;
  s["frames_with_speed"] = with_speed_;
  s["frames_with_pose_tail_centerline"] = with_pose_;
  s["frames_with_trajectory_tail_trail"] = with_trail_;
  s["frames_with_motion_axis_proxy"] = with_proxy_;
  // One row can count both as a trail and as a motion-axis proxy, so these percentages need not
  // add up to 100.
  s["heading_coverage_pct"] = coverage(with_heading_, total);
  s["pose_tail_centerline_coverage_pct"] = coverage(with_pose_, total);
  s["trajectory_tail_trail_coverage_pct"] = coverage(with_trail_, total);
  s["proxy_axis_coverage_pct"] = coverage(with_proxy_, total);
  s["native_algorithm"] = "pose_centerline_or_motion_axis_proxy";
  s["scientific_cautions"] = json::Value::array({kCautionProxy, kCautionTrail});
  s["created_at"] = utc_now_iso();
  return s;
}

}  // namespace zorvela::posture_annotate
