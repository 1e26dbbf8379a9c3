#include "larva_plate_tracker/fast_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "base/angles.h"
#include "base/rounding.h"
#include "common/labelling.h"
#include "common/onnx_session.h"
#include "larva_plate_tracker/background.h"
#include "larva_plate_tracker/entry.h"

namespace zorvela::larva_plate_tracker {

namespace {

// One plane (well, channel) of an N x C x S x S float32 array, as an S x S Mat.
cv::Mat plane(const cv::Mat& batch, int well, int channel) {
  const int s = batch.size[2];
  auto* data = const_cast<float*>(batch.ptr<float>()) +
               (static_cast<std::size_t>(well) * batch.size[1] + channel) * static_cast<std::size_t>(s) * s;
  return cv::Mat(s, batch.size[3], CV_32F, data);
}

float sigmoid(float z) {
  z = std::clamp(z, -30.0f, 30.0f);
  return 1.0f / (1.0f + std::exp(-z));
}

// Mean of a float plane over the mask, in double precision; the mask is
// empty outside `box`.
double masked_mean(const cv::Mat& values, const cv::Mat& mask, const cv::Rect& box) {
  double sum = 0.0;
  std::size_t n = 0;
  for (int y = box.y; y < box.y + box.height; ++y) {
    const float* v = values.ptr<float>(y);
    const auto* m = mask.ptr<std::uint8_t>(y);
    for (int x = box.x; x < box.x + box.width; ++x)
      if (m[x]) {
        sum += v[x];
        ++n;
      }
  }
  return n ? sum / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

larva_pose::Record fast_pose_from_points(const Points3& p) {
  const double hx = static_cast<double>(p[0][0]) - p[1][0], hy = static_cast<double>(p[0][1]) - p[1][1];
  const double tx = static_cast<double>(p[2][0]) - p[1][0], ty = static_cast<double>(p[2][1]) - p[1][1];
  const double heading = zorvela::degrees(std::atan2(hy, hx));
  const double first = std::hypot(hx, hy), second = std::hypot(tx, ty);
  const double cosine = (hx * tx + hy * ty) / std::max(first * second, 1e-06);
  const double bend = 180.0 - zorvela::degrees(std::acos(std::clamp(cosine, -1.0, 1.0)));
  const char* pose_class = bend < 25 ? "straight" : bend < 70 ? "curved" : "coiled";
  return larva_pose::Record{{"heading_degrees", heading},
                            {"bend_degrees", bend},
                            {"body_axis_length_pixels", first + second},
                            {"pose_class", pose_class}};
}

std::array<float, 2> nearest_mask_point(const cv::Mat& mask, double px, double py) {
  const int width = mask.cols, height = mask.rows;
  const int x = static_cast<int>(std::clamp<std::int64_t>(round_half_even_int(px), 0, width - 1));
  const int y = static_cast<int>(std::clamp<std::int64_t>(round_half_even_int(py), 0, height - 1));
  cv::Mat m;
  if (mask.type() == CV_8U) m = mask;
  else cv::compare(mask, 0, m, cv::CMP_NE);
  if (m.at<std::uint8_t>(y, x)) return {static_cast<float>(x), static_cast<float>(y)};
  long long best = -1;
  int bx = x, by = y;
  for (int r = 0; r < height; ++r) {
    const auto* row = m.ptr<std::uint8_t>(r);
    for (int c = 0; c < width; ++c) {
      if (!row[c]) continue;
      const long long d = static_cast<long long>(c - x) * (c - x) + static_cast<long long>(r - y) * (r - y);
      if (best < 0 || d < best) {
        best = d;
        bx = c;
        by = r;
      }
    }
  }
  return {static_cast<float>(bx), static_cast<float>(by)};
}

namespace {

// What one well's decode writes and then lets go: kept for the next well.
struct WellScratch {
  cv::Mat probability[5];  // channels 2-4 as probabilities, filled on labelled pixels only
  cv::Mat body_mask, labels, stats;
};

void check_logits(const cv::Mat& inputs, const cv::Mat& logits, int contrast) {
  if (logits.dims != 4 || logits.size[1] < 5) throw std::invalid_argument("the pose network needs 5 output channels");
  if (inputs.dims != 4 || contrast < 0 || inputs.size[1] <= contrast || logits.size[2] != inputs.size[2] ||
      logits.size[3] != inputs.size[3])
    throw std::invalid_argument("the pose network's output does not match its input size");
}

// A well from its contrast plane and item i of the logits (float32, checked by check_logits).
larva_pose::Record decode_well(const cv::Mat& difference, const cv::Mat& logits, int i, WellScratch& k) {
  const int s = difference.rows, w = difference.cols;
  cv::Mat* probability = k.probability;
  for (int c = 2; c < 5; ++c) probability[c].create(s, w, CV_32F);
  k.body_mask.create(s, w, CV_8U);
  cv::Mat &body_mask = k.body_mask, &labels = k.labels, &stats = k.stats;
  // The body threshold is the only use of channel 0, and below -1 the
  // logistic is far under it, so most pixels need no exponential.
  // Above 1 it is far over it: only logits between the two need the
  // exponential, marked 2 by a first pass that has no branches.
  const cv::Mat z0 = plane(logits, i, 0);
  for (int y = 0; y < s; ++y) {
    const float* zi = z0.ptr<float>(y);
    auto* m = body_mask.ptr<std::uint8_t>(y);
    std::uint8_t marks = 0;
    int x = 0;
#if CV_SIMD128
    // The same marks sixteen at a time: 2 where z >= -1, less 1 where also
    // z >= 1 (NaN is neither).
    const cv::v_float32x4 high = cv::v_setall_f32(1.0f), low = cv::v_setall_f32(FAST_BODY_LOGIT_FLOOR);
    const cv::v_uint8x16 one = cv::v_setall_u8(1), two = cv::v_setall_u8(2);
    cv::v_uint8x16 seen = cv::v_setzero_u8();
    for (; x + 16 <= w; x += 16) {
      const auto at_least = [&](const cv::v_float32x4& bound, int k) {
        return cv::v_reinterpret_as_u32(cv::v_load(zi + x + 4 * k) >= bound);
      };
      const cv::v_uint8x16 above =
          cv::v_pack_b(at_least(high, 0), at_least(high, 1), at_least(high, 2), at_least(high, 3));
      const cv::v_uint8x16 near = cv::v_pack_b(at_least(low, 0), at_least(low, 1), at_least(low, 2), at_least(low, 3));
      const cv::v_uint8x16 v = (near & two) - (above & one);
      cv::v_store(m + x, v);
      seen = seen | v;
    }
    std::uint8_t lanes[16];
    cv::v_store(lanes, seen);
    for (const std::uint8_t lane : lanes) marks |= lane;
#endif
    for (; x < w; ++x) {
      const std::uint8_t v = zi[x] >= 1.0f ? 1 : (zi[x] >= FAST_BODY_LOGIT_FLOOR ? 2 : 0);
      m[x] = v;
      marks |= v;
    }
    if (marks & 2)
      for (int x = 0; x < w; ++x)
        if (m[x] == 2) m[x] = sigmoid(zi[x]) >= static_cast<float>(BODY_THRESHOLD) ? 1 : 0;
  }
  const int count = labelling::components_with_stats(body_mask, labels, stats);
  // Channels 2-4 are read on labelled pixels only, so only those are converted.
  const cv::Mat z2 = plane(logits, i, 2), z3 = plane(logits, i, 3), z4 = plane(logits, i, 4);
  // Per label: the largest probability of channels 2-4 and the sum of channel 2 of the input.
  std::vector<std::array<float, 3>> peak(static_cast<std::size_t>(count), {0.0f, 0.0f, 0.0f});
  std::vector<double> foreground(static_cast<std::size_t>(count), 0.0);
  // Only the rows of the components' boxes hold labels.
  int top = s, bottom = 0;
  for (int label = 1; label < count; ++label) {
    top = std::min(top, stats.at<int>(label, cv::CC_STAT_TOP));
    bottom = std::max(bottom, stats.at<int>(label, cv::CC_STAT_TOP) + stats.at<int>(label, cv::CC_STAT_HEIGHT));
  }
  for (int y = top; y < bottom; ++y) {
    const int* l = labels.ptr<int>(y);
    const float* d = difference.ptr<float>(y);
    const float* zr[3] = {z2.ptr<float>(y), z3.ptr<float>(y), z4.ptr<float>(y)};
    float* pr[3] = {probability[2].ptr<float>(y), probability[3].ptr<float>(y), probability[4].ptr<float>(y)};
    const auto visit = [&](int x) {
      if (!l[x]) return;
      auto& pk = peak[static_cast<std::size_t>(l[x])];
      for (int c = 0; c < 3; ++c) {
        pr[c][x] = sigmoid(zr[c][x]);
        pk[c] = std::max(pk[c], pr[c][x]);
      }
      foreground[static_cast<std::size_t>(l[x])] += d[x];
    };
    int x = 0;
#if CV_SIMD128
    // Most of a row is unlabelled: eight places at a time are passed over.
    const cv::v_int32x4 none = cv::v_setzero_s32();
    for (; x + 8 <= w; x += 8) {
      if (!cv::v_check_any((cv::v_load(l + x) != none) | (cv::v_load(l + x + 4) != none))) continue;
      for (int k = x; k < x + 8; ++k) visit(k);
    }
#endif
    for (; x < w; ++x) visit(x);
  }
  int chosen = 0;
  double chosen_score = 0.0;
  for (int label = 1; label < count; ++label) {
    const int area = stats.at<int>(label, cv::CC_STAT_AREA);
    if (area < 4) continue;
    const auto& pk = peak[static_cast<std::size_t>(label)];
    const double keypoint_peak = (static_cast<double>(pk[0]) + pk[1] + pk[2]) / 3.0;
    const double fg = foreground[static_cast<std::size_t>(label)] / area;
    const double score = keypoint_peak + 0.08 * std::min(area / 220.0, 1.0) + 0.12 * fg;
    // Ties go to the larger label.
    if (!chosen || score >= chosen_score) {
      chosen = label;
      chosen_score = score;
    }
  }
  if (!chosen) return larva_pose::Record{{"found", false}, {"mask", cv::Mat(cv::Mat::zeros(s, w, CV_8U))}};
  cv::Mat body;
  cv::compare(labels, chosen, body, cv::CMP_EQ);  // 255 on the body
  const cv::Rect box(stats.at<int>(chosen, cv::CC_STAT_LEFT), stats.at<int>(chosen, cv::CC_STAT_TOP),
                     stats.at<int>(chosen, cv::CC_STAT_WIDTH), stats.at<int>(chosen, cv::CC_STAT_HEIGHT));
  Points3 points{};
  double peaks[3] = {0, 0, 0};
  for (int c = 0; c < 3; ++c) {
    // First occurrence of the largest value inside the body, row-major,
    // starting from the first pixel whatever it holds (-1 off the body,
    // so a NaN there wins). Off the body nothing beats -1, so only the
    // body's box is searched.
    const cv::Mat& p = probability[c + 2];
    float best = body.at<std::uint8_t>(0, 0) ? p.at<float>(0, 0) : -1.0f;
    int bx = 0, by = 0;
    for (int y = box.y; y < box.y + box.height; ++y) {
      const float* pr = p.ptr<float>(y);
      const auto* m = body.ptr<std::uint8_t>(y);
      for (int x = box.x; x < box.x + box.width; ++x)
        if (m[x] && pr[x] > best) {
          best = pr[x];
          bx = x;
          by = y;
        }
    }
    points[static_cast<std::size_t>(c)] = nearest_mask_point(body, bx, by);
    peaks[c] = sigmoid(plane(logits, i, c + 2).at<float>(by, bx));  // (by, bx) may lie off the labels
  }
  const double confidence = std::min({peaks[0], peaks[1], peaks[2]});
  const double support = masked_mean(difference, body, box);
  const larva_pose::Record pose = fast_pose_from_points(points);
  const double axis_length = pose.at("body_axis_length_pixels").as_double();
  const double ratio = axis_length / INPUT_SIZE;
  const bool plausible = ratio >= 0.07 && ratio <= 0.76 && confidence >= 0.08;
  if (!plausible) {
    cv::Mat closed;
    cv::morphologyEx(body, closed, cv::MORPH_CLOSE, cv::Mat::ones(3, 3, CV_8U));
    body = closed;
  }
  cv::Mat keypoints(3, 2, CV_32F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c)
      keypoints.at<float>(r, c) = points[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  larva_pose::Record r;
  r.set("found", plausible);
  r.set("mask", body);
  r.set("keypoints_xy", keypoints);
  r.set("confidence", confidence);
  r.set("presence_score", chosen_score);
  r.set("foreground_support", support);
  r.set("head_tail_confidence", std::abs(peaks[0] - peaks[2]) + std::min(peaks[0], peaks[2]));
  r.set("head_tail_ambiguous", confidence < 0.25);
  r.set("background_source", "local_temporal_background");
  r.set("orientation_source", "supervised_head_tail_heatmaps");
  r.set("pose", pose);
  return r;
}

}  // namespace

std::vector<larva_pose::Record> fast_decode_logits(const cv::Mat& inputs, const cv::Mat& logits_in, int contrast) {
  cv::Mat logits = logits_in;
  if (logits.depth() != CV_32F) logits_in.convertTo(logits, CV_32F);
  check_logits(inputs, logits, contrast);
  const int wells = std::min(inputs.size[0], logits.size[0]);
  std::vector<larva_pose::Record> out;
  out.reserve(static_cast<std::size_t>(wells));
  WellScratch scratch;
  for (int i = 0; i < wells; ++i) out.push_back(decode_well(plane(inputs, i, contrast), logits, i, scratch));
  return out;
}

std::vector<larva_pose::Record> fast_decode_batch(onnx::InferenceSession& session, const cv::Mat& inputs) {
  const std::string input_name = session.get_inputs().at(0).name;
  std::vector<cv::Mat> outputs = session.run(input_name, inputs);
  if (outputs.empty()) throw std::runtime_error("the pose network returned no output");
  return fast_decode_logits(inputs, outputs[0]);
}

std::vector<larva_pose::Record> fast_decode_crops(onnx::InferenceSession& session,
                                                  const std::vector<cv::Mat>& current_crops,
                                                  const std::vector<cv::Mat>& background_crops, cv::Mat& contrasts) {
  if (current_crops.size() != background_crops.size())
    throw std::invalid_argument("the frame and its background have different numbers of well crops");
  const int wells = static_cast<int>(current_crops.size());
  const int sizes[] = {wells, 1, INPUT_SIZE, INPUT_SIZE};
  contrasts.create(4, sizes, CV_32F);
  const std::size_t places = static_cast<std::size_t>(INPUT_SIZE) * INPUT_SIZE;
  const auto fill = [&](int i, float* out) {
    make_input(current_crops[static_cast<std::size_t>(i)], background_crops[static_cast<std::size_t>(i)], out);
    std::memcpy(contrasts.ptr<float>() + static_cast<std::size_t>(i) * places, out + 2 * places,
                places * sizeof(float));
  };
  // Each well is decoded right after the network runs it, from its own
  // logits while they are still in the core's cache.
  std::vector<larva_pose::Record> records(static_cast<std::size_t>(wells));
  std::vector<char> decoded(static_cast<std::size_t>(wells), 0);
  const auto done = [&](int i, const std::vector<cv::Mat>& outputs) {
    if (outputs.empty()) throw std::runtime_error("the pose network returned no output");
    cv::Mat logits = outputs[0];
    if (logits.depth() != CV_32F) outputs[0].convertTo(logits, CV_32F);
    check_logits(contrasts, logits, 0);
    thread_local WellScratch scratch;
    records[static_cast<std::size_t>(i)] = decode_well(plane(contrasts, i, 0), logits, 0, scratch);
    decoded[static_cast<std::size_t>(i)] = 1;
  };
  const std::string input_name = session.get_inputs().at(0).name;
  // Every well may go side by side: the session's thread budget bounds them.
  session.run_filled_items_alone(input_name, {wells, 3, INPUT_SIZE, INPUT_SIZE}, fill, wells, done);
  if (std::find(decoded.begin(), decoded.end(), 0) != decoded.end())
    throw std::runtime_error("the pose network returned no output for a well");
  return records;
}

}  // namespace zorvela::larva_plate_tracker
