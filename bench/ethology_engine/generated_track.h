/*
 * Simulates one animal moving in a 640 by 480 field and returns a fixed number of track points. A
 * single seeded generator supplies the random draws in code order, so adding, removing or
 * reordering a draw changes the rest of the track for the same seed. Each pass picks the motion,
 * advances the position, then derives zones, head, tail and centre line from it.
 */
#pragma once
// A generated one-hour track at 30 frames per second for the benchmarks.
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "ethology_engine/track.h"

namespace bench_track {

namespace eth = zorvela::ethology;

inline constexpr int kFrames = 108000;

// Still, cruise and burst stretches with turns, a frame gap now and then, and
// a five-point centre line on every sample.
inline std::vector<eth::TrackPoint> generated_track(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<eth::TrackPoint> out;
  out.reserve(kFrames);
  double x = 320, y = 240, heading = 0.0, speed = 0.0;
  int left = 0, frame = 0;
  while (static_cast<int>(out.size()) < kFrames) {
    if (left-- <= 0) {
      const double pick = unit(rng);
      speed = pick < 0.35 ? 0.0 : pick < 0.8 ? 55.0 + 15.0 * unit(rng) : 250.0 + 100.0 * unit(rng);
      // Drawing 6 gives a stretch of 7 frames: the current one and six more before the counter
      // reaches zero.
      left = 6 + static_cast<int>(unit(rng) * 80);
      if (unit(rng) < 0.2) heading += (unit(rng) - 0.5) * 3.0;
    }
    frame += unit(rng) < 0.0005 ? 4 : 1;
    heading += noise(rng) * 0.05;
    const double step = (speed + (speed > 0 ? noise(rng) * 3.0 : std::fabs(noise(rng)) * 0.3)) / 30.0;
    x += std::cos(heading) * step;
    y += std::sin(heading) * step;
    // Pi minus the heading flips the cosine and keeps the sine, so the track turns back at a side
    // wall.
    if (x < 0 || x > 640) heading = 3.14159265358979 - heading, x = std::clamp(x, 0.0, 640.0);
    if (y < 0 || y > 480) heading = -heading, y = std::clamp(y, 0.0, 480.0);
    eth::TrackPoint p;
    p.frame = frame;
    // Time follows the frame number, so a step of 4 frames also moves the time by 4/30 s.
    p.time_sec = (frame - 1) / 30.0;
    p.x = x, p.y = y;
    p.x_zone = x / 640.0 * 100.0;
    p.y_zone = y / 480.0 * 100.0;
    const double c = std::cos(heading), s = std::sin(heading);
    p.head_x = x + 10 * c, p.head_y = y + 10 * s, p.tail_tip_x = x - 10 * c, p.tail_tip_y = y - 10 * s;
    for (int k = 0; k < 5; ++k) {
      // The offset along the body runs 10, 5, 0, -5, -10, from head to tail.
      const double along = 10.0 - 5.0 * k, side = 2.0 * std::sin(frame * 0.7 + k);
      p.tail_points_x.push_back(x + along * c - side * s);
      p.tail_points_y.push_back(y + along * s + side * c);
    }
    p.tail_points_semantics = "body_centerline";
    p.native_pose_confidence = 0.9;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace bench_track
