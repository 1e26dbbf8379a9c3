#include "larva_pose_runtime/selection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/same_pixels.h"
#include "common/stats.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/skeleton.h"
#include "mask_ops.h"
#include "numeric.h"

namespace zorvela::larva_pose {

namespace {

double falsy_zero(const Record* r, const char* key) {
  if (!r) return 0.0;
  const Value* v = r->find(key);
  if (!v || !v->truthy()) return 0.0;
  return v->as_double();
}

const Record* nested(const Record& r, const char* key) {
  const Value* v = r.find(key);
  return v && v->is_record() ? &v->as_record() : nullptr;
}

bool found_of(const Record& r) {
  const Value* v = r.find("found");
  return v && v->truthy();
}

// Plane c of a channel-first H x W stack held as one Mat: 3-D (C, H, W), or a
// 2-D Mat that is a single plane.
Planes planes_of(const cv::Mat& stack) {
  Planes out;
  if (stack.dims == 3) {
    for (int c = 0; c < stack.size[0]; ++c)
      out.emplace_back(stack.size[1], stack.size[2], stack.type(), const_cast<uchar*>(stack.ptr(c)));
  } else {
    out.push_back(stack);
  }
  return out;
}

cv::Mat as_float(const cv::Mat& m) {
  if (m.depth() == CV_32F) return m;
  cv::Mat out;
  m.convertTo(out, CV_32F);
  return out;
}

const cv::Mat& plane(const Planes& p, std::size_t i, const char* what) {
  if (p.size() <= i)
    throw std::out_of_range(std::string(what) + " needs at least " + std::to_string(i + 1) + " channels");
  return p[i];
}

}  // namespace

PoseEvidence pose_evidence(const Record& r) {
  PoseEvidence e;
  e.found = found_of(r);
  if (const Value* x = r.find("body_axis_length_fraction_of_crop"); x && !x->is_none())
    e.explicit_axis_fraction = x->as_double();
  if (const Value* m = r.find("mask"); m && !m->is_none()) {
    const cv::Mat& mask = m->as_mat();
    e.has_mask = true;
    if (!mask.empty()) {  // an empty image counts as 0 x 0
      e.mask_height = mask.size[0];
      e.mask_width = mask.size[1];
    }
  }
  e.axis_length_pixels = falsy_zero(nested(r, "pose"), "body_axis_length_pixels");
  const Record* c = nested(r, "selected_component");
  e.semantic_owner_score = falsy_zero(c, "semantic_owner_score");
  e.angular_coverage = falsy_zero(c, "angular_coverage");
  e.inner_annular_penalty = falsy_zero(c, "inner_annular_penalty");
  e.oversized_penalty = falsy_zero(c, "oversized_penalty");
  e.foreground_support = falsy_zero(&r, "foreground_support");
  e.confidence = falsy_zero(&r, "confidence");
  return e;
}

double pose_axis_fraction(const PoseEvidence& e) {
  if (e.explicit_axis_fraction) return *e.explicit_axis_fraction;
  if (!e.has_mask) return 0.0;
  return e.axis_length_pixels / static_cast<double>(std::max({e.mask_height, e.mask_width, 1}));
}

double pose_completeness_score(const PoseEvidence& e) {
  if (!e.found) return -std::numeric_limits<double>::infinity();
  const double axis = pose_axis_fraction(e);
  return 1.6 * std::min(axis / 0.35, 1.0) + 1.0 * e.semantic_owner_score + 0.4 * e.foreground_support +
         0.2 * e.confidence - 1.2 * std::max(0.0, e.angular_coverage - 0.55) - 1.5 * e.inner_annular_penalty -
         1.0 * e.oversized_penalty;
}

bool pose_requires_global_fallback(const PoseEvidence& e) {
  if (!e.found) return true;
  if (pose_axis_fraction(e) < 0.12) return true;
  return e.semantic_owner_score < 0.55;
}

PoseChoice choose_local_or_global(const PoseEvidence& local, const PoseEvidence& global) {
  const double global_axis = pose_axis_fraction(global);
  const bool plausible = global.found && 0.1 <= global_axis && global_axis <= 0.72;
  PoseChoice choice;
  Record& alt = choice.background_alternatives;
  alt.set("local_found", local.found);
  alt.set("local_completeness_score", pose_completeness_score(local));
  alt.set("global_found", global.found);
  alt.set("global_completeness_score", pose_completeness_score(global));
  if (!plausible) {
    alt.set("global_rejected_as_implausible", global.found);
    return choice;
  }
  bool global_wins;
  if (local.found) {
    if (pose_axis_fraction(local) >= 0.12 && local.semantic_owner_score >= 0.55) global_wins = false;
    else global_wins = !(pose_completeness_score(local) >= pose_completeness_score(global));
  } else {
    global_wins = true;
  }
  if (global_wins) {
    choice.global = true;
    choice.background_source = "long_term_background_fallback";
  }
  return choice;
}

Record choose_local_or_global_pose(const Record& local_result, const Record& global_result) {
  const PoseEvidence global = pose_evidence(global_result);
  const PoseEvidence local = pose_evidence(local_result);
  PoseChoice choice = choose_local_or_global(local, global);
  Record out = choice.global ? global_result : local_result;
  out.set("background_source", choice.background_source);
  out.set("background_alternatives", std::move(choice.background_alternatives));
  return out;
}

bool refinement_level_accepted(double axis_fraction, int area) {
  return 0.1 <= axis_fraction && axis_fraction <= 0.72 && area >= 18;
}

cv::Mat head_appearance_from_channel(const cv::Mat& signed_appearance) {
  const cv::Mat in = as_float(signed_appearance);
  cv::Mat out(in.size(), in.type());
  const int width = in.cols * in.channels();
  // One pass of what negating, then cv::max with 0 and cv::min with 1 give
  // (a zero or NaN becomes +0).
  for (int y = 0; y < in.rows; ++y) {
    const float* __restrict a = in.ptr<float>(y);
    float* __restrict o = out.ptr<float>(y);
    int x = 0;
#ifdef __SSE2__
    // Four at a time: maxps gives its second operand (+0) for NaN and for
    // either zero, minps its second (1) unless the value is below 1.
    const __m128 sign = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    for (; x + 4 <= width; x += 4)
      _mm_storeu_ps(o + x, _mm_min_ps(_mm_max_ps(_mm_xor_ps(_mm_loadu_ps(a + x), sign), zero), one));
#endif
    for (; x < width; ++x) {
      const float v = -a[x];
      o[x] = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    }
  }
  return out;
}

namespace {

// The overlay's inner disc, centred on (width / 2, height / 2), not on the
// middle pixel: its mask and its pixels' row-major offsets. Every well of a
// run has one size, so it is made once and shared read only.
struct InnerDisc {
  cv::Mat mask;
  std::vector<int> offsets;
  // The same pixels as runs along the rows: (first offset, length).
  std::vector<std::pair<int, int>> runs;
};

const InnerDisc& inner_disc(int height, int width) {
  static std::mutex guard;
  static std::map<std::pair<int, int>, InnerDisc> made;
  const std::lock_guard<std::mutex> lock(guard);
  auto [at, fresh] = made.try_emplace({height, width});
  InnerDisc& d = at->second;
  if (!fresh) return d;
  const double cx = width * 0.5, cy = height * 0.5;
  const double radius = std::min(height, width) * 0.405;
  d.mask = cv::Mat(height, width, CV_8U, cv::Scalar(0));
  for (int y = 0; y < height; ++y) {
    auto* in = d.mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) {
        in[x] = 1;
        const int at = y * width + x;
        if (!d.runs.empty() && d.offsets.back() == at - 1 && x > 0) ++d.runs.back().second;
        else d.runs.emplace_back(at, 1);
        d.offsets.push_back(at);
      }
  }
  return d;
}

}  // namespace

std::optional<Record> dark_foreground_overlay(const cv::Mat& mask, const Planes& probabilities, const Planes& channels,
                                              const std::string& orientation_profile, const cv::Mat* head_appearance) {
  cv::Mat current = as_float(plane(channels, 0, "channels"));
  if (!current.isContinuous()) current = current.clone();
  const int height = current.rows, width = current.cols;
  const InnerDisc& disc = inner_disc(height, width);
  const cv::Mat& inner = disc.mask;
  thread_local std::vector<float> inner_values;
  inner_values.resize(disc.offsets.size());
  const float* cur0 = current.ptr<float>();
  // Row by row: each run of the disc is one copy, in the offsets' order.
  float* to = inner_values.data();
  for (const auto& [at, length] : disc.runs) {
    std::memcpy(to, cur0 + at, static_cast<std::size_t>(length) * sizeof(float));
    to += length;
  }
  // A crop too thin for any inner pixel has no reference brightness: keep the pose.
  if (inner_values.empty()) return std::nullopt;
  cv::Mat mask8;
  mask.convertTo(mask8, CV_8U);
  const cv::Mat original = binarize(mask8, 1);
  const cv::Rect body_box = detail::set_box(original);
  // Without a body no level has a dark part: keep the pose.
  if (body_box.empty()) return std::nullopt;
  const double reference_level = detail::percentile_linear_of_unit(inner_values.data(), inner_values.size(), 68.0);
  const float reference32 = static_cast<float>(reference_level);
  // Each level's dark part lies in the body, its closing and the seed's
  // dilation one pixel further each: the box of the body with a clear ring of
  // two holds all of them (at an even origin, components numbered as on the
  // whole crop).
  const cv::Rect work = detail::padded_box(body_box, 2, cv::Size(width, height));
  cv::Mat contrast(work.size(), CV_32F);
  for (int y = 0; y < work.height; ++y) {
    const float* cur = current.ptr<float>(y + work.y) + work.x;
    float* out = contrast.ptr<float>(y);
    for (int x = 0; x < work.width; ++x) out[x] = std::clamp(reference32 - cur[x], 0.0f, 1.0f);
  }
  const cv::Mat head = as_float(plane(probabilities, 2, "probabilities"));
  const cv::Mat centerline = as_float(plane(probabilities, 1, "probabilities"));
  const cv::Mat foreground = plane(channels, 2, "channels");
  const cv::Mat appearance =
      head_appearance ? *head_appearance : head_appearance_from_channel(plane(channels, 1, "channels"));
  const double longer = std::max(height, width);
  const cv::Mat original_work = original(work), inner_work = inner(work);

  std::optional<Record> best;
  double best_score = 0.0;
  // A level whose dark part, or refined mask, is the level before's gives
  // that level's pose and score again, which never beats the best so far
  // (only a greater score does) and is refused where that one was: it is
  // passed over. A strongly dark body gives one dark part at every level.
  cv::Mat raw(work.size(), CV_8U), raw_before(work.size(), CV_8U), seed(work.size(), CV_8U), expanded;
  cv::Mat refined_before;
  bool any_before = false;
  std::vector<float> inside;
  // An unknown profile is the pose's to refuse, at whichever level reaches it.
  const bool known_profile = std::find(ORIENTATION_PROFILES.begin(), ORIENTATION_PROFILES.end(), orientation_profile) !=
                             ORIENTATION_PROFILES.end();
  for (const double threshold : {0.035, 0.05, 0.07, 0.1, 0.14}) {
    const float t32 = static_cast<float>(threshold);
    for (int y = 0; y < work.height; ++y) {
      const auto* o = original_work.ptr<std::uint8_t>(y);
      const auto* in = inner_work.ptr<std::uint8_t>(y);
      const float* con = contrast.ptr<float>(y);
      auto* d = raw.ptr<std::uint8_t>(y);
      // Without branches: the masks change from pixel to pixel.
      int x = 0;
#ifdef __SSE2__
      // Sixteen at a time: the ordered comparison (NaN fails it) packed to
      // bytes, kept where both masks are set.
      const __m128 t = _mm_set1_ps(t32);
      const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
      const auto at_least = [&](int at) { return _mm_castps_si128(_mm_cmpge_ps(_mm_loadu_ps(con + at), t)); };
      for (; x + 16 <= work.width; x += 16) {
        const __m128i dark = _mm_packs_epi16(_mm_packs_epi32(at_least(x), at_least(x + 4)),
                                             _mm_packs_epi32(at_least(x + 8), at_least(x + 12)));
        const __m128i set_o = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x)), zero);
        const __m128i set_in = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)), zero);
        // dark and not (o clear) and not (in clear), as 0 or 1.
        const __m128i kept = _mm_andnot_si128(_mm_or_si128(set_o, set_in), dark);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm_and_si128(kept, one));
      }
#endif
      for (; x < work.width; ++x) d[x] = static_cast<std::uint8_t>((o[x] != 0) & (in[x] != 0) & (con[x] >= t32));
    }
    if (any_before && zorvela::video::same_pixels(raw, raw_before)) continue;
    std::swap(raw, raw_before);
    any_before = true;
    const cv::Mat dark = detail::close3x3(raw_before);
    const detail::Labelled c = detail::label_components(dark);
    const int count = c.count;
    if (count <= 1) continue;
    std::vector<double> peak(count, 0.0);
    // Every label lies inside the labelled box.
    for (int y = c.box.y; y < c.box.y + c.box.height; ++y) {
      const int* row = c.labels.ptr<int>(y - c.box.y) - c.box.x;
      const float* h = head.ptr<float>(y + work.y) + work.x;
      for (int x = c.box.x; x < c.box.x + c.box.width; ++x) {
        // The background's peak (label 0) is kept too, never read: no branch.
        const int l = row[x];
        peak[l] = std::max(peak[l], static_cast<double>(h[x]));
      }
    }
    int component = 1;
    for (int l = 2; l < count; ++l) {
      const bool better = peak[l] > peak[component] ||
                          (peak[l] == peak[component] &&
                           c.areas[static_cast<std::size_t>(l)] > c.areas[static_cast<std::size_t>(component)]);
      if (better) component = l;
    }
    seed.setTo(0);
    for (int y = 0; y < c.box.height; ++y) {
      const int* __restrict l = c.labels.ptr<int>(y);
      std::uint8_t* __restrict d = seed.ptr<std::uint8_t>(c.box.y + y) + c.box.x;
      for (int x = 0; x < c.box.width; ++x) d[x] = static_cast<std::uint8_t>(l[x] == component);
    }
    detail::dilate3x3(seed, expanded);
    cv::Mat refined = cv::Mat::zeros(height, width, CV_8U);
    for (int y = 0; y < work.height; ++y) {
      const auto* e = expanded.ptr<std::uint8_t>(y);
      const auto* o = original_work.ptr<std::uint8_t>(y);
      auto* r = refined.ptr<std::uint8_t>(y + work.y) + work.x;
      int x = 0;
#ifdef __SSE2__
      // Sixteen at a time: 255 where neither is clear.
      const __m128i zero = _mm_setzero_si128();
      for (; x + 16 <= work.width; x += 16) {
        const __m128i ce = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e + x)), zero);
        const __m128i co = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(o + x)), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), _mm_andnot_si128(_mm_or_si128(ce, co), _mm_set1_epi8(-1)));
      }
#endif
      for (; x < work.width; ++x) r[x] = static_cast<std::uint8_t>(-static_cast<int>((e[x] != 0) & (o[x] != 0)));
    }
    if (!refined_before.empty() && zorvela::video::same_pixels(refined(work), refined_before(work))) continue;
    refined_before = refined;
    const int area = cv::countNonZero(refined(work));
    inside.clear();
    // The refined mask lies inside the body's box.
    for (int y = body_box.y; y < body_box.y + body_box.height; ++y) {
      const auto* r = refined.ptr<std::uint8_t>(y);
      const float* con = contrast.ptr<float>(y - work.y) - work.x;
      for (int x = body_box.x; x < body_box.x + body_box.width; ++x)
        if (r[x]) inside.push_back(con[x]);
    }
    // Row-major order, NumPy's pairwise float32 sum.
    const double mean_contrast =
        static_cast<double>(detail::numpy_sum(inside.data(), inside.size()) / static_cast<float>(inside.size()));
    // The pose is worked out only for a level it can make the best: the
    // mask's area and contrast alone refuse it when it is too small, or when
    // even an axis of full credit (the first term is at most 1) would not
    // beat the best score so far.
    if (known_profile && (area < 18 || (best && !(1.0 + 0.6 * mean_contrast > best_score)))) continue;
    AnatomicalOptions o;
    o.evidence = {&head, &foreground, &appearance, &current};
    o.centerline_probability = &centerline;
    o.orientation_profile = orientation_profile;
    Record anatomy = anatomical_pose_from_mask(refined, o);
    if (!found_of(anatomy)) continue;
    const double axis_fraction = anatomy.at("pose").as_record().at("body_axis_length_pixels").as_double() / longer;
    if (!refinement_level_accepted(axis_fraction, area)) continue;
    const double score = std::min(axis_fraction / 0.38, 1.0) + 0.6 * mean_contrast;
    if (best && !(score > best_score)) continue;
    Record refinement;
    refinement.set("threshold", threshold);
    refinement.set("reference_level", reference_level);
    refinement.set("area", area);
    refinement.set("axis_fraction", axis_fraction);
    refinement.set("mean_contrast", mean_contrast);
    anatomy.set("orientation_source", "dark_foreground_global_fallback");
    anatomy.set("dark_foreground_refinement", std::move(refinement));
    best = std::move(anatomy);
    best_score = score;
  }
  return best;
}

std::optional<Record> refine_pose_with_dark_foreground(const Record& result, const Planes& channels,
                                                       const std::string& orientation_profile,
                                                       const cv::Mat* head_appearance) {
  if (!found_of(result)) return std::nullopt;
  const auto overlay =
      dark_foreground_overlay(result.at("mask").as_mat(), planes_of(result.at("probabilities").as_mat()), channels,
                              orientation_profile, head_appearance);
  if (!overlay) return std::nullopt;
  Record out = result;
  out.update(*overlay);
  return out;
}

std::optional<Record> closed_loop_overlay(const cv::Mat& local_keypoints, const cv::Mat& global_keypoints,
                                          const cv::Mat& global_mask, const Planes& probabilities,
                                          const Planes& global_channels, const std::string& orientation_profile) {
  cv::Mat global_points = as_float(global_keypoints), local_points = as_float(local_keypoints);
  const cv::Point2f head(global_points.at<float>(0, 0), global_points.at<float>(0, 1));
  const cv::Point2f local_head(local_points.at<float>(0, 0), local_points.at<float>(0, 1));
  const cv::Point2f local_tail(local_points.at<float>(2, 0), local_points.at<float>(2, 1));
  auto distance = [&](cv::Point2f p) {
    const float dx = p.x - head.x, dy = p.y - head.y;
    return std::sqrt(dx * dx + dy * dy);
  };
  const cv::Point2f tail = distance(local_tail) > distance(local_head) ? local_tail : local_head;
  cv::Mat mask8;
  global_mask.convertTo(mask8, CV_8U);
  const Pruning cut = prune_mask_to_endpoint_corridor(mask8, {head.x, head.y, true}, {tail.x, tail.y, true});
  if (!cut.record) return std::nullopt;
  const cv::Mat head_probability = as_float(plane(probabilities, 2, "probabilities"));
  const cv::Mat centerline = as_float(plane(probabilities, 1, "probabilities"));
  const cv::Mat appearance = head_appearance_from_channel(plane(global_channels, 1, "global_channels"));
  AnatomicalOptions o;
  o.evidence = {&head_probability, &plane(global_channels, 2, "global_channels"), &appearance,
                &plane(global_channels, 0, "global_channels")};
  o.centerline_probability = &centerline;
  o.orientation_profile = orientation_profile;
  Record anatomy = anatomical_pose_from_mask(cut.mask, o);
  if (!found_of(anatomy)) return std::nullopt;
  anatomy.set("axis_pruning", *cut.record);
  anatomy.set("orientation_source", "cross_background_endpoint_consensus");
  return anatomy;
}

std::optional<Record> reconcile_closed_loop_with_local_endpoint(const Record& local_result, const Record& global_result,
                                                                const Planes& global_channels,
                                                                const std::string& orientation_profile) {
  if (!found_of(local_result) || !found_of(global_result)) return std::nullopt;
  if (pose_axis_fraction(pose_evidence(global_result)) <= 0.72) return std::nullopt;
  const auto overlay =
      closed_loop_overlay(local_result.at("keypoints_xy").as_mat(), global_result.at("keypoints_xy").as_mat(),
                          global_result.at("mask").as_mat(), planes_of(global_result.at("probabilities").as_mat()),
                          global_channels, orientation_profile);
  if (!overlay) return std::nullopt;
  Record out = global_result;
  out.update(*overlay);
  return out;
}

}  // namespace zorvela::larva_pose
