// Head errors of the history orientation rule on rendered larva sequences,
// against the same rule without its two keeps (a decoded head end much
// thicker than the tail; a body that moved more than half its length), in
// one run. The "network" swaps its head and tail peaks in a share of frames.
#include <cmath>
#include <optional>

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "larva_pose_runtime/decoder.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/selection.h"

namespace {

using namespace zorvela;
using namespace zorvela::larva_pose;

// The rule with either keep left out.
bool flips(const OrientationInputs& in, double margin, bool thick_head_keep, bool moved_keep) {
  if (!in.found || !in.previous || !in.has_opposite) return false;
  const bool contradiction = in.widths.size() == 2 && in.widths[1] > 0 && in.widths[0] < 0.55 * in.widths[1];
  if (in.confidence >= 0.35 && !contradiction) return false;
  if (thick_head_keep && in.widths.size() == 2 && in.widths[0] > 0 && in.widths[1] < 0.55 * in.widths[0]) return false;
  cv::Mat previous;
  in.previous->convertTo(previous, CV_32F);
  const auto dist = [](const cv::Mat& a, int i, const cv::Mat& b, int j) {
    const float dx = a.at<float>(i, 0) - b.at<float>(j, 0), dy = a.at<float>(i, 1) - b.at<float>(j, 1);
    return std::sqrt(dx * dx + dy * dy);
  };
  if (moved_keep && dist(in.current, 1, previous, 1) > 0.5 * dist(in.current, 0, in.current, 2)) return false;
  const double current_cost = dist(in.current, 0, previous, 0) + dist(in.current, 2, previous, 2);
  const double opposite_cost = dist(in.opposite, 0, previous, 0) + dist(in.opposite, 2, previous, 2);
  if (opposite_cost + margin >= current_cost) return false;
  if (contradiction && opposite_cost + std::max(6.0, margin * 3.0) >= current_cost) return false;
  return true;
}

float logit(double p) { return static_cast<float>(std::log(p / (1.0 - p))); }

// A tapered body from head to tail, a centre-line ridge, and Gaussian head,
// centre and tail peaks of height `peak` (head and tail exchanged when `swap`).
Planes larva(int size, cv::Point2f head, cv::Point2f centre, cv::Point2f tail, double head_radius, double peak,
             bool swap, cv::Mat& mask) {
  mask = cv::Mat::zeros(size, size, CV_8U);
  for (int s = 0; s <= 60; ++s) {
    const double t = s / 60.0;
    const cv::Point2f p = head + (tail - head) * static_cast<float>(t);
    cv::circle(mask, cv::Point(cvRound(p.x), cvRound(p.y)), cvRound(head_radius + (2.0 - head_radius) * t),
               cv::Scalar(255), cv::FILLED);
  }
  cv::Mat body(size, size, CV_32F, cv::Scalar(-6)), ridge(size, size, CV_32F, cv::Scalar(-6));
  body.setTo(6, mask);
  cv::line(ridge, head, tail, cv::Scalar(4), 2);
  Planes out{body, ridge};
  for (const cv::Point2f& p : {swap ? tail : head, centre, swap ? head : tail}) {
    cv::Mat ch(size, size, CV_32F);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const double g = peak * std::exp(-((x - p.x) * (x - p.x) + (y - p.y) * (y - p.y)) / 8.0);
        ch.at<float>(y, x) = logit(std::clamp(g, 1e-6, 1 - 1e-6));
      }
    out.push_back(ch);
  }
  return out;
}

struct Errors {
  long frames = 0, decoded = 0, without_keeps = 0, thick_head_keep = 0, moved_keep = 0, both = 0;
};

// Larvae 60 px long, head radius 6 (thick head) or 3, cruising at 2 or 10 px a
// frame, bouts of 25 or 40 px a frame, or turning round in place over 2, 4 or
// 8 frames; the network wrong in 10 % or 30 % of frames.
Errors evaluate(int frames_per_sequence) {
  Errors e;
  const int size = 192;
  const double length = 60;
  struct Motion {
    double speed, turn_frames;
  };
  for (double head_radius : {6.0, 3.0})
    for (const Motion m :
         {Motion{2, 0}, Motion{10, 0}, Motion{25, 0}, Motion{40, 0}, Motion{0, 2}, Motion{0, 4}, Motion{0, 8}})
      for (double wrong_share : {0.1, 0.3}) {
        cv::RNG rng(99);
        std::optional<cv::Mat> history[4];
        double heading = rng.uniform(0.0, CV_2PI);
        cv::Point2f c(96, 96);
        for (int frame = 0; frame < frames_per_sequence; ++frame) {
          if (m.turn_frames > 0) {
            if (frame % 20 < m.turn_frames) heading += CV_PI / m.turn_frames;
            heading += rng.gaussian(0.05);
          } else {
            heading += rng.gaussian(0.15);
            const cv::Point2f step(static_cast<float>(std::cos(heading) * m.speed),
                                   static_cast<float>(std::sin(heading) * m.speed));
            c += step;
            if (c.x < 45 || c.x > 147 || c.y < 45 || c.y > 147) {
              c -= step * 2.0f;
              heading += CV_PI;
            }
          }
          const cv::Point2f u(static_cast<float>(std::cos(heading)), static_cast<float>(std::sin(heading)));
          const cv::Point2f head = c + u * static_cast<float>(length / 2 - 4),
                            tail = c - u * static_cast<float>(length / 2 - 4);
          const bool swap = rng.uniform(0.0, 1.0) < wrong_share;
          const double peak = rng.uniform(0.35, 0.9);
          cv::Mat mask;
          const Planes logits = larva(size, head, c, tail, head_radius, peak, swap, mask);
          cv::Mat intensity(size, size, CV_32F, cv::Scalar(0.9)), appearance(size, size, CV_32F, cv::Scalar(0)),
              foreground(size, size, CV_32F, cv::Scalar(0));
          intensity.setTo(0.3, mask);
          appearance.setTo(-0.6, mask);
          foreground.setTo(0.8, mask);
          const cv::Mat head_evidence = head_appearance_from_channel(appearance);
          DecodeOptions o;
          o.foreground_evidence = &foreground;
          o.head_appearance_evidence = &head_evidence;
          o.current_intensity = &intensity;
          const Record r = decode_pose(logits, o);
          if (!r.at("found").truthy()) continue;
          ++e.frames;
          OrientationInputs in;
          in.found = true;
          in.has_opposite = r.find("opposite_keypoints_xy") && !r.at("opposite_keypoints_xy").is_none();
          if (const Value* w = r.find("terminal_widths"); w && w->is_list())
            for (const auto& x : w->as_list()) in.widths.push_back(x.as_double());
          if (const Value* cf = r.find("head_tail_confidence"); cf && !cf->is_none()) in.confidence = cf->as_double();
          r.at("keypoints_xy").as_mat().convertTo(in.current, CV_32F);
          if (in.has_opposite) r.at("opposite_keypoints_xy").as_mat().convertTo(in.opposite, CV_32F);
          const auto wrong = [&](const cv::Mat& k) {
            const cv::Point2f h(k.at<float>(0, 0), k.at<float>(0, 1));
            return cv::norm(h - head) > cv::norm(h - tail);
          };
          e.decoded += wrong(in.current);
          long* counts[4] = {&e.without_keeps, &e.thick_head_keep, &e.moved_keep, &e.both};
          for (int v = 0; v < 4; ++v) {
            OrientationInputs iv = in;
            iv.previous = history[v] ? &*history[v] : nullptr;
            // The last variant is the library's own rule.
            const bool flip = v == 3 ? decide_orientation(iv, kDefaultSwitchMargin).flip
                                     : flips(iv, kDefaultSwitchMargin, v == 1, v == 2);
            const cv::Mat k = flip ? in.opposite : in.current;
            history[v] = k.clone();
            *counts[v] += wrong(k);
          }
        }
      }
  return e;
}

// Counter with_keeps_over_without: the head errors of the rule as built in
// units of those of the rule without its two keeps.
void BM_HistoryOrientationHeadErrors(benchmark::State& state) {
  Errors e;
  for (auto _ : state) e = evaluate(static_cast<int>(state.range(0)));
  state.counters["frames"] = static_cast<double>(e.frames);
  state.counters["decoder_wrong"] = static_cast<double>(e.decoded);
  state.counters["without_keeps_wrong"] = static_cast<double>(e.without_keeps);
  state.counters["thick_head_keep_only_wrong"] = static_cast<double>(e.thick_head_keep);
  state.counters["moved_keep_only_wrong"] = static_cast<double>(e.moved_keep);
  state.counters["with_keeps_wrong"] = static_cast<double>(e.both);
  state.counters["with_keeps_over_without"] =
      e.without_keeps > 0 ? static_cast<double>(e.both) / static_cast<double>(e.without_keeps) : 0.0;
}
BENCHMARK(BM_HistoryOrientationHeadErrors)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
