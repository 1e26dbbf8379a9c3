/*
 * Turns a body mask into head, center and tail keypoints with a pose derived from them. The mask
 * is cut to its largest component and thinned to an axis, whose two ends are compared by width and
 * optional evidence maps so that it can be ordered head first. The result also carries the
 * keypoints of the reverse reading, which a later step swaps in when the previous frame's
 * keypoints fit them clearly better. A separate step lengthens a short body mask along a line
 * segment detected in the intensity image. No state is held here between calls, so the caller
 * supplies the previous keypoints.
 */
#include "larva_pose_runtime/pose.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/rounding.h"
#include "mask_ops.h"
#include "numeric.h"

namespace zorvela::larva_pose {

using detail::numpy_sum;
using detail::read_double;

namespace {

constexpr double kDegrees = 180.0 / std::numbers::pi;

float round_coordinate(float v) { return std::nearbyint(v); }  // half to even (default rounding mode)

// Rows keep the order of the array, and columns are x then y: the 3 x 2 float32 layout that
// pose_from_keypoints and decide_orientation read by index.
cv::Mat keypoints_mat(const std::array<cv::Point2f, 3>& points) {
  cv::Mat out(3, 2, CV_32F);
  for (int i = 0; i < 3; ++i) {
    out.at<float>(i, 0) = points[i].x;
    out.at<float>(i, 1) = points[i].y;
  }
  return out;
}

}  // namespace

// Lower bounds are inclusive: a bend of 15 is already a bend and 55 already a C-bend. A cross of
// exactly 0 counts as right, so a tail folded straight back over the head (bend 180, cross 0)
// gives right_c_bend.
const char* pose_class_for(double bend, double cross) {
  if (bend < 15.0) return "straight";
  if (bend < 55.0) return cross > 0 ? "left_bend" : "right_bend";
  return cross > 0 ? "left_c_bend" : "right_c_bend";
}

// Expects head, center and tail rows of x, y. Head (3, 0), center (0, 0) and tail (-4, 0) give a
// dot of 12 over norms 3 x 4, so cosine 1, bend 0 and length 7. As y grows down the image, a
// heading of 90 degrees points down.
Record pose_from_keypoints(const cv::Mat& keypoints_xy) {
  static const char* kMessage = "Pose requires finite head, center and tail points";
  if (keypoints_xy.empty() || keypoints_xy.channels() != 1 || keypoints_xy.rows != 3 || keypoints_xy.cols != 2)
    throw InvalidArgument(kMessage);
  cv::Mat points;
  // The finite test runs on the float32 values, so a double too large for float32 is refused as
  // well.
  keypoints_xy.convertTo(points, CV_32F);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      if (!std::isfinite(points.at<float>(i, j))) throw InvalidArgument(kMessage);
  const float hx = points.at<float>(0, 0) - points.at<float>(1, 0);
  const float hy = points.at<float>(0, 1) - points.at<float>(1, 1);
  const float tx = points.at<float>(2, 0) - points.at<float>(1, 0);
  const float ty = points.at<float>(2, 1) - points.at<float>(1, 1);
  // Norms stay float32 unless the 1e-06 floor applies (then a double).
  const float head_norm32 = std::sqrt(hx * hx + hy * hy);
  const float tail_norm32 = std::sqrt(tx * tx + ty * ty);
  // When the head lies on the center, the floor avoids dividing zero by zero: the cosine becomes
  // 0, the bend 90 degrees and the cross 0, hence right_c_bend.
  const bool head_floor = 1e-06 > head_norm32, tail_floor = 1e-06 > tail_norm32;
  const double head_norm = head_floor ? 1e-06 : head_norm32;
  const double tail_norm = tail_floor ? 1e-06 : tail_norm32;
  // The tail vector is negated so that a straight body, whose two vectors point opposite ways, has
  // an angle of 0 rather than 180 degrees.
  const float dot = hx * -tx + hy * -ty;
  double cosine;
  double length;
  if (!head_floor && !tail_floor) {
    cosine = static_cast<double>(dot / (head_norm32 * tail_norm32));
    length = static_cast<double>(head_norm32 + tail_norm32);
  } else {
    cosine = static_cast<double>(dot) / (head_norm * tail_norm);
    length = head_norm + tail_norm;
  }
  // Rounding can push the ratio just past 1 or -1, where acos would return NaN.
  cosine = std::clamp(cosine, -1.0, 1.0);
  const double heading = std::atan2(static_cast<double>(hy), static_cast<double>(hx)) * kDegrees;
  const double bend = std::acos(cosine) * kDegrees;
  const float cross = hx * ty - hy * tx;
  Record out;
  out.set("heading_degrees", heading);
  out.set("bend_degrees", bend);
  out.set("body_axis_length_pixels", length);
  out.set("pose_class", pose_class_for(bend, cross));
  return out;
}

// Describes one end of the axis. Values and points must run from the tip inward, since the first
// sample weighs most: widths 4 and 2 score (4 x 1 + 2 x 0.55) / 1.55, about 3.29. Points must
// round to pixels inside each evidence image supplied, and evidence that is absent leaves its
// field at the default.
TerminalFeatures terminal_features(const std::vector<float>& values, const std::vector<cv::Point2f>& points,
                                   const Evidence& evidence) {
  TerminalFeatures out;
  const std::size_t k = values.size();
  if (k == 0) return out;
  // np.linspace(1.0, 0.55, k) stored as float32.
  std::vector<float> weights(k), products(k);
  // A single sample has no step; zero here avoids dividing by k - 1 = 0 and leaves its weight at
  // 1.
  const double step = k > 1 ? (0.55 - 1.0) / static_cast<double>(k - 1) : 0.0;
  for (std::size_t i = 0; i < k; ++i) weights[i] = static_cast<float>(static_cast<double>(i) * step + 1.0);
  // Set outright, as linspace does with its end point, so that rounding in i * step + 1 cannot
  // shift it.
  if (k > 1) weights[k - 1] = 0.55f;
  for (std::size_t i = 0; i < k; ++i) products[i] = values[i] * weights[i];
  out.width_score = static_cast<double>(numpy_sum(products.data(), k) / numpy_sum(weights.data(), k));

  std::vector<cv::Point> at(k);
  for (std::size_t i = 0; i < k; ++i)
    at[i] = cv::Point(static_cast<int>(round_coordinate(points[i].x)), static_cast<int>(round_coordinate(points[i].y)));
  // Means in the image's precision: float32 images sum in float32, others in double.
  auto mean = [&](const cv::Mat& image, bool inverted) -> double {
    if (image.depth() == CV_32F) {
      std::vector<float> s(k);
      for (std::size_t i = 0; i < k; ++i) {
        const float v = image.at<float>(at[i].y, at[i].x);
        s[i] = inverted ? 1.0f - v : v;
      }
      return static_cast<double>(numpy_sum(s.data(), k) / static_cast<float>(k));
    }
    std::vector<double> s(k);
    for (std::size_t i = 0; i < k; ++i) {
      const double v = read_double(image, at[i].y, at[i].x);
      s[i] = inverted ? 1.0 - v : v;
    }
    return numpy_sum(s.data(), k) / static_cast<double>(k);
  };
  if (evidence.head_probability) {
    // The evidence is the strongest sample, not the mean. Starting at 0 with the running peak as
    // the first argument of max means negative and NaN samples leave it unchanged.
    double peak = 0.0;
    for (std::size_t i = 0; i < k; ++i)
      peak = std::max(peak, read_double(*evidence.head_probability, at[i].y, at[i].x));
    out.neural_evidence = peak;
  }
  if (evidence.foreground_evidence) out.contrast_evidence = mean(*evidence.foreground_evidence, false);
  if (evidence.head_appearance_evidence) out.appearance_evidence = mean(*evidence.head_appearance_evidence, false);
  // Inverted as 1 - v, so a darker end scores higher; intensities in [0, 1] give a darkness in [0,
  // 1].
  if (evidence.current_intensity) out.darkness_evidence = mean(*evidence.current_intensity, true);
  return out;
}

namespace {

// A record without a pose or opposite keypoints; stabilize_pose_orientation returns early on its
// false "found".
Record not_found(const cv::Mat& clean) {
  Record r;
  r.set("found", false);
  r.set("mask", clean);
  r.set("keypoints_xy", None{});
  return r;
}

// Head scores of the first `window` axis points: width, pulled toward the
// network's head evidence by weight × reliability.
std::size_t best_head_index(const std::vector<cv::Point2f>& path, const std::vector<float>& widths, std::size_t window,
                            const cv::Mat* head_probability, double head_neural_weight, double neural_reliability) {
  // The window may be larger than the path (head_window_size gives at least 2), so it is cut here.
  // Widths must be as long as the path and in the same order.
  window = std::min(window, path.size());
  float peak = 0.0f;
  bool any = false;
  for (std::size_t i = 0; i < window; ++i) {
    peak = any ? std::max(peak, widths[i]) : widths[i];
    any = true;
  }
  // Widths are made relative to the widest point in the window, so they can be mixed with the head
  // evidence, scaled the same way below. The floor keeps an all-zero window from dividing by zero.
  const float denominator = static_cast<float>(std::max(static_cast<double>(any ? peak : 0.0f), 1e-06));
  std::vector<float> scores(window);
  for (std::size_t i = 0; i < window; ++i) scores[i] = widths[i] / denominator;
  if (head_probability && neural_reliability > 0) {
    std::vector<float> neural(window);
    double neural_peak = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
      const int x = static_cast<int>(round_coordinate(path[i].x));
      const int y = static_cast<int>(round_coordinate(path[i].y));
      neural[i] = static_cast<float>(read_double(*head_probability, y, x));
      neural_peak = std::max(neural_peak, static_cast<double>(neural[i]));
    }
    // The evidence is scaled by its own peak in the window, so even a faint response reaches 1. It
    // is the reliability in the pull that keeps faint responses from deciding.
    const float neural_denominator = static_cast<float>(std::max(neural_peak, 1e-06));
    // A weight of 0.65 at reliability 0.5 pulls by 0.325: the score is 0.675 of the relative width
    // plus 0.325 of the relative evidence.
    const double pull = head_neural_weight * neural_reliability;
    const float keep = static_cast<float>(1.0 - pull);
    const float take = static_cast<float>(pull);
    for (std::size_t i = 0; i < window; ++i) {
      const float n = neural[i] / neural_denominator;
      const float a = keep * scores[i];
      const float b = take * n;
      scores[i] = a + b;
    }
  }
  // The strict comparison keeps the earliest of equal scores, the point nearest the end of the
  // axis: widths 1, 2, 2 without evidence choose index 1.
  std::size_t best = 0;
  for (std::size_t i = 1; i < window; ++i)
    if (scores[i] > scores[best]) best = i;
  return best;
}

// The first three weigh the comparison of the two ends and sum to 1 in each set used below;
// head_neural acts only inside best_head_index, on where along the chosen end the head is placed.
// The sets are filled by position, so the field order matters.
struct ProfileWeights {
  double width, appearance, neural, head_neural;
};

}  // namespace

// An axis of 40 points gives min(13, 11) = 11 samples per end. The floor of 3 can exceed n, so the
// caller limits the result to the axis length.
std::size_t terminal_sample_count(std::size_t n) {
  return static_cast<std::size_t>(std::max<std::int64_t>(
      3, std::min<std::int64_t>(static_cast<std::int64_t>(n / 3), round_half_even_int(0.28 * static_cast<double>(n)))));
}

// 50 points give a window of 6. The floor of 2 lets a short axis still choose between its first
// two points.
std::size_t head_window_size(std::size_t n) {
  return static_cast<std::size_t>(std::max<std::int64_t>(
      2, std::min<std::int64_t>(static_cast<std::int64_t>(n), round_half_even_int(0.12 * static_cast<double>(n)))));
}

// A body axis of 50 points asks for 34. The floor of 3 holds even when thinning the body gave no
// points or one.
std::size_t neural_path_needed(std::size_t n) {
  return static_cast<std::size_t>(std::max<std::int64_t>(3, round_half_even_int(0.68 * static_cast<double>(n))));
}

// Coordinates change frame on the way: axis points are (y, x) pairs inside the work box, then (y,
// x) in the whole image, then (x, y) floats. Evidence maps are indexed in whole-image coordinates
// throughout, so they must cover the mask.
Record anatomical_pose_from_mask(const cv::Mat& mask, const AnatomicalOptions& options) {
  const Evidence& ev = options.evidence;
  cv::Mat clean = binarize(mask, 255);
  // Up to the axis every step works on the box of the set pixels with a clear
  // ring of two around it (the closing and the thinning look one pixel
  // further, no more) and an even origin (components numbered as on the
  // whole mask); its coordinates are shifted back once the axis is chosen.
  const cv::Rect work = detail::padded_box(detail::set_box(clean), 2, clean.size());
  if (work.empty()) {
    if (detail::label_components(clean).count <= 1) return not_found(clean);
  }
  // This is a view, not a copy: clearing the smaller components through it also clears them in
  // `clean`, which the contour fallback, the distance transform and the returned mask all rely on.
  cv::Mat body = clean(work);
  const detail::Labelled c = detail::label_components(body);
  // The count includes the background label 0, so 1 or less means no component at all.
  const int count = c.count;
  if (count <= 1) return not_found(clean);
  // Equal areas keep the lower label, which is why the numbering has to agree with that of the
  // whole mask.
  int component = 1;
  for (int l = 2; l < count; ++l)
    if (c.areas[static_cast<std::size_t>(l)] > c.areas[static_cast<std::size_t>(component)]) component = l;
  // Only the largest component stays (255); outside the labelled box the mask is already clear.
  for (int y = 0; y < c.box.height; ++y) {
    // Labels are stored for the labelled box only, so both the row and the column of the body are
    // offset by the box origin.
    const int* __restrict l = c.labels.ptr<int>(y);
    std::uint8_t* __restrict m = body.ptr<std::uint8_t>(c.box.y + y) + c.box.x;
    for (int x = 0; x < c.box.width; ++x) m[x] = static_cast<std::uint8_t>(l[x] == component ? 255 : 0);
  }
  if (c.areas[static_cast<std::size_t>(component)] < 4) return not_found(clean);

  // Thinning must follow the clearing above, or the longest path could belong to a smaller
  // component.
  std::vector<Pixel> path_yx = thinned_diameter_path(body);
  const char* centerline_source = "body_mask";
  if (options.centerline_probability) {
    const cv::Mat& probability = *options.centerline_probability;
    cv::Mat candidate;
    if (probability.type() == CV_32FC1) {
      // At least 0.35 (in float32; NaN is not) and on the body, in one pass.
      candidate.create(work.size(), CV_8U);
      const float t32 = 0.35f;
      for (int y = 0; y < work.height; ++y) {
        const float* __restrict p = probability.ptr<float>(work.y + y) + work.x;
        const std::uint8_t* __restrict b = body.ptr<std::uint8_t>(y);
        std::uint8_t* __restrict o = candidate.ptr<std::uint8_t>(y);
        for (int x = 0; x < work.width; ++x) o[x] = static_cast<std::uint8_t>((p[x] >= t32 ? 255 : 0) & b[x]);
      }
    } else {
      candidate = detail::at_least(probability(work), 0.35);
      candidate &= body;
    }
    // Closing after the cut to the body bridges gaps of up to two pixels along a line, which would
    // otherwise split the axis. It may also set pixels just outside the body.
    const cv::Mat closed = detail::close3x3(candidate);
    std::vector<Pixel> neural_path = thinned_diameter_path(closed);
    // The network's axis replaces the body's only when it is long enough beside it; a fragment
    // would put a false end in the middle of the body. Otherwise the body axis stays and the
    // source name records that the network's line was too short.
    if (neural_path.size() >= neural_path_needed(path_yx.size())) {
      path_yx = std::move(neural_path);
      centerline_source = "neural_centerline_constrained_to_body";
    } else {
      centerline_source = "body_mask_incomplete_neural_centerline";
    }
  }
  // Both candidate axes are relative to the work box, so one shift serves whichever was chosen. It
  // has to come before the fallback, whose contour points are already in image coordinates.
  for (auto& [y, x] : path_yx) {
    y += work.y;
    x += work.x;
  }
  if (path_yx.size() < 2) {
    // Farthest pair of points of the largest outer contour.
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(clean, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    std::size_t largest = 0;
    // Starts below zero so that a contour enclosing no area, such as a line one pixel wide, can
    // still be chosen.
    double largest_area = -1.0;
    for (std::size_t i = 0; i < contours.size(); ++i) {
      const double area = cv::contourArea(contours[i]);
      if (area > largest_area) {
        largest = i;
        largest_area = area;
      }
    }
    const auto& pts = contours[largest];
    // Integer coordinates: squared distances order exactly as their float32 roots do.
    std::size_t first = 0, second = 0;
    // Each pair is visited in both orders, and the strict comparison keeps the first. The work
    // grows with the square of the contour length, which suits the small blobs that thin to fewer
    // than two points.
    std::int64_t best = -1;
    for (std::size_t i = 0; i < pts.size(); ++i)
      for (std::size_t j = 0; j < pts.size(); ++j) {
        const std::int64_t dx = pts[i].x - pts[j].x, dy = pts[i].y - pts[j].y;
        const std::int64_t d = dx * dx + dy * dy;
        if (d > best) {
          best = d;
          first = i;
          second = j;
        }
      }
    path_yx = {{pts[first].y, pts[first].x}, {pts[second].y, pts[second].x}};
  }
  // The same order as path_yx with the coordinates swapped to x, y. Widths are looked up through
  // path_yx, so this must happen before any reversal.
  std::vector<cv::Point2f> path;
  path.reserve(path_yx.size());
  for (const auto& [y, x] : path_yx) path.emplace_back(static_cast<float>(x), static_cast<float>(y));
  const std::size_t n = path.size();

  // Inside a ring of two clear pixels around the body the transform gives
  // what it gives on the whole mask (its steps reach two pixels); the path
  // lies within one pixel of the body.
  const cv::Rect set = detail::set_box(body) + work.tl();
  const cv::Rect box =
      cv::Rect(set.x - 2, set.y - 2, set.width + 4, set.height + 4) & cv::Rect(0, 0, clean.cols, clean.rows);
  cv::Mat distance;
  // A width is the distance to the nearest clear pixel, about half the body's thickness. An axis
  // point that the closing placed outside the body reads 0.
  cv::distanceTransform(clean(box), distance, cv::DIST_L2, 5);
  std::vector<float> widths(n);
  for (std::size_t i = 0; i < n; ++i)
    widths[i] = distance.at<float>(path_yx[i].first - box.y, path_yx[i].second - box.x);
  const std::size_t take = std::min(terminal_sample_count(n), n);
  std::vector<float> values_a(widths.begin(), widths.begin() + take);
  std::vector<cv::Point2f> points_a(path.begin(), path.begin() + take);
  // The far end is sampled backwards so that both ends start at their tip, where the weights are
  // greatest. On a short axis the samples overlap: with 5 points, both include the middle one.
  std::vector<float> values_b(widths.rbegin(), widths.rbegin() + take);
  std::vector<cv::Point2f> points_b(path.rbegin(), path.rbegin() + take);
  TerminalFeatures a = terminal_features(values_a, points_a, ev);
  TerminalFeatures b = terminal_features(values_b, points_b, ev);

  // A relative difference, positive when the first end is stronger: 3 against 1 gives 0.5. The
  // floor turns 0 against 0 into 0, no preference.
  auto preference = [](double x, double y) { return (x - y) / std::max(x + y, 1e-06); };
  const double width_preference = preference(a.width_score, b.width_score);
  const double neural_preference = preference(a.neural_evidence, b.neural_evidence);
  const double appearance_preference = preference(a.appearance_evidence, b.appearance_evidence);
  const double neural_peak = std::max(a.neural_evidence, b.neural_evidence);
  // Evidence counts in full from a peak of 0.01 upwards; a peak of 0.004 gives a reliability of
  // 0.4.
  const double neural_reliability = std::clamp(neural_peak / 0.01, 0.0, 1.0);

  // Names are checked first because the last branch below accepts whatever the two before it did
  // not match.
  const std::string& profile = options.orientation_profile;
  if (std::find(ORIENTATION_PROFILES.begin(), ORIENTATION_PROFILES.end(), profile) == ORIENTATION_PROFILES.end())
    throw InvalidArgument("Unknown orientation profile: " + profile);
  ProfileWeights w;
  const char* orientation_source;
  if (profile == "neural_head_priority_v1") {
    w = {0.15, 0.2, 0.65, 0.65};
    orientation_source = "neural_head_priority";
  } else if (profile == "anatomical_appearance_v1") {
    w = {0.3, 0.6, 0.1, 0.28};
    orientation_source = "terminal_thickness";
  } else {
    // Thickness and appearance agree only when they favour the same end by at least 0.08 each: 0.2
    // and 0.1 agree, 0.2 and 0.05 do not. Agreement moves weight from the head evidence to these
    // two.
    const bool agreement = width_preference * appearance_preference > 0 && std::abs(width_preference) >= 0.08 &&
                           std::abs(appearance_preference) >= 0.08;
    w = agreement ? ProfileWeights{0.35, 0.55, 0.1, 0.5} : ProfileWeights{0.2, 0.25, 0.55, 0.5};
    orientation_source = "structural_neural_consensus";
  }
  // A missing map drops its term without rescaling the rest, so less evidence also means less
  // confidence. Width alone at 0.4 under the 0.15 weight gives 0.06, a confidence of 0.144 that is
  // marked ambiguous.
  double combined = w.width * width_preference;
  if (ev.head_appearance_evidence) {
    combined += w.appearance * appearance_preference;
    if (profile == "anatomical_appearance_v1") orientation_source = "terminal_thickness_and_head_appearance";
  }
  if (ev.head_probability) combined += w.neural * neural_preference * neural_reliability;
  // From here index 0 is the head end and `a` describes it. Path, widths and the two feature sets
  // must turn together; path_yx keeps its old order and no longer matches them. A sum of exactly 0
  // leaves the order as thinned.
  if (combined < 0) {
    std::reverse(path.begin(), path.end());
    std::reverse(widths.begin(), widths.end());
    std::swap(a, b);
  }

  const std::size_t window = head_window_size(n);
  const std::size_t head_index =
      best_head_index(path, widths, window, ev.head_probability, w.head_neural, neural_reliability);
  const cv::Point2f head = path[head_index];
  // A found pose never has head and tail on one point: on a two-point axis
  // whose head took the far point, the tail is the other one.
  const cv::Point2f tail = head_index == n - 1 ? path.front() : path.back();

  // The center is the axis point nearest half the arc length, not the middle index, since diagonal
  // steps are longer. Lengths 0, 1, 2, 3 have their half at 1.5, and the tie goes to the earlier
  // point, index 1. On a two-point axis the center therefore coincides with the head or the tail,
  // a case the norm floor in pose_from_keypoints covers.
  std::vector<float> cumulative(n, 0.0f);
  for (std::size_t i = 1; i < n; ++i) {
    const float dx = path[i].x - path[i - 1].x, dy = path[i].y - path[i - 1].y;
    cumulative[i] = cumulative[i - 1] + std::sqrt(dx * dx + dy * dy);
  }
  const float half = static_cast<float>(static_cast<double>(cumulative.back()) * 0.5);
  std::size_t center_index = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (std::abs(cumulative[i] - half) < std::abs(cumulative[center_index] - half)) center_index = i;
  const cv::Point2f center = path[center_index];

  // The same head search from the other end, so that a later flip needs no second look at the
  // mask. The center is shared by both readings.
  std::vector<cv::Point2f> opposite_path(path.rbegin(), path.rend());
  std::vector<float> opposite_widths(widths.rbegin(), widths.rend());
  const std::size_t opposite_index =
      best_head_index(opposite_path, opposite_widths, window, ev.head_probability, w.head_neural, neural_reliability);
  const cv::Point2f opposite_head = opposite_path[opposite_index];
  const cv::Point2f opposite_tail = opposite_index == n - 1 ? opposite_path.front() : path.front();

  cv::Mat centerline = cv::Mat::zeros(clean.size(), CV_8U);
  for (const auto& p : path) centerline.at<std::uint8_t>(static_cast<int>(p.y), static_cast<int>(p.x)) = 255;

  const cv::Mat keypoints = keypoints_mat({head, center, tail});
  auto pair = [](double x, double y) { return List{Value(x), Value(y)}; };
  Record out;
  out.set("found", true);
  out.set("mask", clean);
  out.set("centerline_mask", centerline);
  out.set("centerline_source", centerline_source);
  out.set("keypoints_xy", keypoints);
  out.set("opposite_keypoints_xy", keypoints_mat({opposite_head, center, opposite_tail}));
  // Confidence reaches 1 at a sum of about 0.417, and the ambiguity limit of 0.075 corresponds to
  // 0.18. Rescaling it would also move the 0.35 threshold in decide_orientation.
  out.set("head_tail_confidence", std::min(1.0, std::abs(combined) * 2.4));
  out.set("head_tail_ambiguous", std::abs(combined) < 0.075);
  out.set("orientation_source", orientation_source);
  out.set("orientation_profile", profile);
  // In each of these pairs the head end comes first, the order that decide_orientation expects and
  // a flip reverses.
  out.set("terminal_widths", pair(a.width_score, b.width_score));
  out.set("terminal_head_evidence", pair(a.neural_evidence, b.neural_evidence));
  out.set("terminal_neural_reliability", neural_reliability);
  out.set("terminal_foreground_evidence", pair(a.contrast_evidence, b.contrast_evidence));
  out.set("terminal_head_appearance_evidence", pair(a.appearance_evidence, b.appearance_evidence));
  out.set("terminal_current_darkness", pair(a.darkness_evidence, b.darkness_evidence));
  out.set("pose", pose_from_keypoints(keypoints));
  return out;
}

// Decides whether the previous keypoints justify exchanging head and tail. Each doubtful case
// returns `keep`, so a flip has to pass every test. `current` and `opposite` must already be
// float32, while `previous` is converted here.
OrientationDecision decide_orientation(const OrientationInputs& in, double margin) {
  OrientationDecision keep;
  if (!in.found || !in.previous || !in.has_opposite) return keep;
  // Head-end width 2 against tail-end width 5 is a contradiction, as 2 < 2.75. It opens a
  // confident decision to the history, but also raises the gain that a flip needs below.
  const bool contradiction = in.widths.size() == 2 && in.widths[1] > 0 && in.widths[0] < 0.55 * in.widths[1];
  if (in.confidence >= 0.35 && !contradiction) return keep;
  // The mirror of the contradiction: a decoded head end nearly twice as thick
  // as the tail end is the larva's thick head, and a flip by history would
  // make it the tail (a larva that turned round in place, where the nearer
  // ends are the wrong ones, or a history flipped once before).
  if (in.widths.size() == 2 && in.widths[0] > 0 && in.widths[1] < 0.55 * in.widths[0]) return keep;
  cv::Mat previous;
  in.previous->convertTo(previous, CV_32F);
  if (previous.channels() != 1 || previous.rows != 3 || previous.cols != 2) return keep;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      if (!std::isfinite(previous.at<float>(i, j))) return keep;
  // Only head and tail distances count: the center is the same in both readings and would add an
  // equal amount to each.
  auto cost = [&](const cv::Mat& k) {
    auto d = [&](int row) {
      const float dx = k.at<float>(row, 0) - previous.at<float>(row, 0);
      const float dy = k.at<float>(row, 1) - previous.at<float>(row, 1);
      return std::sqrt(dx * dx + dy * dy);
    };
    const float sum = d(0) + d(2);
    return static_cast<double>(sum);
  };
  if (in.current.rows < 3 || in.opposite.rows < 3) throw std::out_of_range("keypoints need three rows");
  // Once the body has moved by more than half its length since the previous
  // frame (a bout at a low frame rate), either end may lie nearer the old
  // head: the history cannot tell them apart, and the decoded ends stay.
  const auto moved = [](const cv::Mat& a, int i, const cv::Mat& b, int j) {
    return std::hypot(static_cast<double>(a.at<float>(i, 0) - b.at<float>(j, 0)),
                      static_cast<double>(a.at<float>(i, 1) - b.at<float>(j, 1)));
  };
  // The length here is the straight line from head to tail. With the ends 40 apart, a center that
  // moved 21 pixels keeps the decoded ends.
  if (moved(in.current, 1, previous, 1) > 0.5 * moved(in.current, 0, in.current, 2)) return keep;
  const double current_cost = cost(in.current);
  const double opposite_cost = cost(in.opposite);
  // The opposite reading must be cheaper by more than the margin. With margin 4, costs of 50 and
  // 40 pass this test (44 < 50), but under a contradiction the required gain is max(6, 12) = 12
  // and 52 >= 50 keeps the pose.
  if (opposite_cost + margin >= current_cost) return keep;
  if (contradiction && opposite_cost + std::max(6.0, margin * 3.0) >= current_cost) return keep;
  return {true, contradiction};
}

// Returns nothing when the pose stands, so the caller goes on with its own record; a flip returns
// a changed copy and leaves `result` as it was.
std::optional<Record> stabilize_pose_orientation(const Record& result, const cv::Mat* previous, double margin) {
  OrientationInputs in;
  const Value* found = result.find("found");
  in.found = found && found->truthy();
  const Value* opposite = result.find("opposite_keypoints_xy");
  in.has_opposite = opposite && !opposite->is_none();
  in.previous = previous;
  if (!in.found || !previous || !in.has_opposite) return std::nullopt;
  if (const Value* widths = result.find("terminal_widths"); widths && widths->is_list())
    for (const auto& w : widths->as_list()) in.widths.push_back(w.as_double());
  if (const Value* c = result.find("head_tail_confidence"); c && !c->is_none()) in.confidence = c->as_double();
  // The same gate as at the start of decide_orientation, applied before the keypoints are read and
  // converted. The two conditions have to change together.
  if (in.confidence >= 0.35 && !(in.widths.size() == 2 && in.widths[1] > 0 && in.widths[0] < 0.55 * in.widths[1]))
    return std::nullopt;
  result.at("keypoints_xy").as_mat().convertTo(in.current, CV_32F);
  opposite->as_mat().convertTo(in.opposite, CV_32F);
  const OrientationDecision decision = decide_orientation(in, margin);
  if (!decision.flip) return std::nullopt;
  Record out = result;
  // The two readings trade places, so the record still holds both. The pose is computed again
  // because heading and bend side depend on which end is the head. The confidence and ambiguity
  // entries stay those of the single-frame decision.
  out.set("keypoints_xy", in.opposite);
  out.set("opposite_keypoints_xy", in.current);
  out.set("pose", pose_from_keypoints(in.opposite));
  out.set("orientation_source", "contiguous_temporal_history");
  out.set("orientation_flipped_by_history", true);
  out.set("orientation_extreme_thickness_veto", decision.extreme_thickness_contradiction);
  for (const char* key : kTerminalListKeys) {
    const Value* v = out.find(key);
    if (v && v->is_list() && v->as_list().size() == 2) {
      // The reversed list is built in full before set() replaces the entry that `v` points to.
      List reversed{v->as_list()[1], v->as_list()[0]};
      out.set(key, std::move(reversed));
    }
  }
  return out;
}

// A short side of 500 gives 7 pixels; one of 100 gives 1.4, raised to the minimum of 2.
int dark_line_thickness(int short_side) {
  return static_cast<int>(std::max<std::int64_t>(2, round_half_even_int(0.014 * short_side)));
}

// Takes the best-scoring detected segment that touches the body and runs along its axis, draws it
// into the mask and keeps one component. Every early exit returns the binarized mask as 0 and 255
// without a record. The intensity image must cover the mask, pixel for pixel.
Pruning extend_short_edge_body_with_dark_line(const cv::Mat& mask, const cv::Mat* current_intensity) {
  const cv::Mat clean = binarize(mask, 1);
  cv::Mat clean255;
  clean.convertTo(clean255, CV_8U, 255.0);
  const Pruning unchanged{clean255, std::nullopt};
  if (!current_intensity || cv::countNonZero(clean) == 0) return unchanged;
  const int H = clean.rows, W = clean.cols;
  const double S = std::min(H, W);
  const std::vector<Pixel> axis = thinned_diameter_path(clean255);
  // With a short side of 400, an axis of 42 or more points needs no extension; one of fewer than
  // two points has no direction to compare lines with.
  if (static_cast<double>(axis.size()) >= 0.105 * S || axis.size() < 2) return unchanged;
  const float vx = static_cast<float>(axis.back().second - axis.front().second);
  const float vy = static_cast<float>(axis.back().first - axis.front().first);
  // If the two ends coincided, the floor would leave a zero axis, and the alignment test below
  // would then reject every segment.
  const float vnorm = std::max(std::sqrt(vx * vx + vy * vy), 1e-06f);
  const cv::Point2f seed_axis(vx / vnorm, vy / vnorm);

  cv::Mat intensity;
  current_intensity->convertTo(intensity, CV_32F);
  double maximum = 0.0;
  cv::minMaxLoc(intensity, nullptr, &maximum);
  maximum = std::max(maximum, 0.0);
  // A maximum of 1.5 or less is taken to mean a 0 to 1 scale and is stretched to 8 bits; larger
  // values are used as they are.
  if (maximum <= 1.5) intensity *= 255.0f;
  cv::Mat image8(H, W, CV_8U);
  for (int r = 0; r < H; ++r) {
    const auto* in = intensity.ptr<float>(r);
    auto* out = image8.ptr<std::uint8_t>(r);
    for (int c = 0; c < W; ++c) {
      const float v = std::nearbyint(in[c]);
      // NaN needs its own case: clamp would pass it through, and converting it to an integer is
      // undefined.
      out[c] = static_cast<std::uint8_t>(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 255.0f));
    }
  }
  std::vector<cv::Vec4f> segments;
  cv::createLineSegmentDetector(cv::LSD_REFINE_STD)->detect(image8, segments);
  if (segments.empty()) return unchanged;

  // The transform measures the distance to the nearest zero, so the mask is inverted to make body
  // pixels the zeros. The map then gives every pixel's distance to the body, 0 on it.
  cv::Mat background = 1 - clean;
  cv::Mat distance_to_seed;
  cv::distanceTransform(background, distance_to_seed, cv::DIST_L2, 5);
  // An axis of 20 points asks for a segment of at least 24 pixels, one that reaches further than
  // the body already does.
  const double min_length = std::max(8.0, 1.2 * static_cast<double>(axis.size()));
  const double max_length = 0.42 * S;
  const double cx = (W - 1) * 0.5, cy = (H - 1) * 0.5;
  auto touch = [&](cv::Point2f p) {
    // Segment ends are subpixel positions that may round to just outside the image, so they are
    // clamped before the lookup.
    const int x = std::clamp(static_cast<int>(std::nearbyint(p.x)), 0, W - 1);
    const int y = std::clamp(static_cast<int>(std::nearbyint(p.y)), 0, H - 1);
    return static_cast<double>(distance_to_seed.at<float>(y, x));
  };
  struct Candidate {
    double score;
    cv::Vec4f segment;
    double length, touch_distance;
  };
  std::vector<Candidate> candidates;
  for (const auto& s : segments) {
    const cv::Point2f a(s[0], s[1]), b(s[2], s[3]);
    const float dxf = b.x - a.x, dyf = b.y - a.y;
    const double length = std::sqrt(dxf * dxf + dyf * dyf);
    if (length < min_length || length > max_length) continue;
    const double touch_distance = std::min(touch(a), touch(b));
    if (touch_distance > 0.03 * S) continue;
    const double mx = (static_cast<double>(a.x) + b.x) * 0.5, my = (static_cast<double>(a.y) + b.y) * 0.5;
    const double radial = std::hypot(mx - cx, my - cy);
    // Measured in short sides from the image center, where the nearest border lies at about 0.5.
    const double midpoint_radius = radial / S;
    if (midpoint_radius > 0.45) continue;
    const double l = std::max(length, 1e-06);
    const double dx = dxf / l, dy = dyf / l;
    // A segment's direction has no preferred sign, hence the absolute value. The limit of 0.72
    // allows about 44 degrees between segment and body axis.
    const double axis_alignment = std::abs(dx * seed_axis.x + dy * seed_axis.y);
    if (axis_alignment < 0.72) continue;
    const double rn = std::max(radial, 1e-06);
    const double radial_alignment = std::abs(dx * (mx - cx) / rn + dy * (my - cy) / rn);
    // Far from the center, a segment running nearly around it instead of towards it is dropped;
    // 0.2 is about 78 degrees off the radial direction.
    if (midpoint_radius > 0.33 && radial_alignment < 0.2) continue;
    // Each pixel of gap costs four pixels of length, while alignment adds at most 8: length 50,
    // gap 3 and alignment 0.9 score 50 - 12 + 7.2 = 45.2.
    const double score = (length - 4.0 * touch_distance) + 8.0 * axis_alignment;
    candidates.push_back({score, s, length, touch_distance});
  }
  if (candidates.empty()) return unchanged;
  std::size_t chosen = 0;
  for (std::size_t i = 1; i < candidates.size(); ++i)
    if (candidates[i].score > candidates[chosen].score) chosen = i;
  const Candidate& best = candidates[chosen];
  if (best.score <= 0) return unchanged;

  cv::Point2d A(best.segment[0], best.segment[1]), B(best.segment[2], best.segment[3]);
  const double distance_a = touch(cv::Point2f(A)), distance_b = touch(cv::Point2f(B));
  double extrapolated = 0.0;
  // A short segment is lengthened at the end farther from the body. With a short side of 400, a
  // length of 40 grows by min(24, 32) = 24.
  if (best.length < 0.16 * S) {
    const bool a_near = distance_a <= distance_b;
    const cv::Point2d near = a_near ? A : B, far = a_near ? B : A;
    const cv::Point2d delta = far - near;
    const cv::Point2d outward = delta / std::max(std::hypot(delta.x, delta.y), 1e-06);
    extrapolated = std::min(0.6 * best.length, 0.08 * S);
    const cv::Point2d proposed = far + outward * extrapolated;
    if (std::hypot(proposed.x - cx, proposed.y - cy) / S <= 0.45) {
      (a_near ? B : A) = proposed;
    } else {
      // Reset so that the record reports no extrapolation when the longer end would lie too far
      // out and the segment is drawn as detected.
      extrapolated = 0.0;
    }
  }
  cv::Mat drawn = clean.clone();
  const cv::Point pa(static_cast<int>(std::nearbyint(A.x)), static_cast<int>(std::nearbyint(A.y)));
  const cv::Point pb(static_cast<int>(std::nearbyint(B.x)), static_cast<int>(std::nearbyint(B.y)));
  // Drawn with value 1 to keep the mask at 0 and 1, which the final scaling by 255 depends on.
  cv::line(drawn, pa, pb, cv::Scalar(1), dark_line_thickness(static_cast<int>(S)), cv::LINE_AA);
  const cv::Mat closed = detail::close3x3(drawn);
  const detail::Labelled c = detail::label_components(closed);
  const int count = c.count;
  cv::Mat result;
  if (count > 2) {
    // With several components, the one covering most of the original body stays; a drawn line that
    // the closing did not join to the body is dropped here.
    std::vector<int> overlap(count, 0);
    for (int r = 0; r < H; ++r) {
      const auto* m = clean.ptr<std::uint8_t>(r);
      for (int x = 0; x < W; ++x)
        if (m[x]) ++overlap[c.at(r, x)];
    }
    int keep = 1;
    for (int l = 2; l < count; ++l)
      if (overlap[l] > overlap[keep]) keep = l;
    // Outside the labelled box every label is 0, never `keep`.
    result = cv::Mat::zeros(closed.size(), CV_8U);
    // A view into `result`: the comparison writes through it because size and type already match.
    // It writes 255, which the mask with 1 brings back to the 0 and 1 scale.
    cv::Mat inside = result(c.box);
    cv::compare(c.labels, cv::Scalar(keep), inside, cv::CMP_EQ);
    result &= cv::Scalar(1);
  } else {
    result = closed;
  }
  cv::Mat out;
  result.convertTo(out, CV_8U, 255.0);
  Record record;
  record.set("source", "current_frame_dark_line_extension");
  // The length as detected; the added part is reported separately under extrapolated_pixels.
  record.set("length_pixels", best.length);
  record.set("touch_distance_pixels", best.touch_distance);
  record.set("extrapolated_pixels", extrapolated);
  record.set("score", best.score);
  return {out, std::move(record)};
}

}  // namespace zorvela::larva_pose
