// Whether the frame shows a body now: it stands out from the ring around it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>

#include "bodies.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

BodyAndRing body_and_ring_means(const cv::Mat& first, const cv::Mat& second, const cv::Rect& box,
                                const cv::Mat& component, const cv::Rect& ring, const cv::Scalar* floor_like,
                                double tolerance) {
  CV_Assert(first.type() == CV_8UC3 && second.type() == CV_8UC3 && first.size() == second.size() &&
            component.type() == CV_8UC1 && component.size() == box.size() && (box & ring) == box &&
            (ring & cv::Rect(0, 0, first.cols, first.rows)) == ring);
  const int rw = ring.width, rh = ring.height, bx = box.x - ring.x, by = box.y - ring.y;
  // A ring pixel is near the body when a component pixel of 255 lies in
  // its ellipse: the middle three rows five wide, the outer two one wide.
  // A component row's pixels of 255 widened by two each way come first.
  thread_local std::vector<std::uint8_t> near, wide;
  near.assign(std::size_t(rw) * std::size_t(rh), 0);
  wide.assign(std::size_t(box.width) * std::size_t(box.height) + 4 * std::size_t(box.height), 0);
  const int ww = box.width + 4;
  for (int r = 0; r < box.height; ++r) {
    const std::uint8_t* m = component.ptr<std::uint8_t>(r);
    std::uint8_t* w = wide.data() + std::size_t(r) * std::size_t(ww);
    for (int c = 0; c < box.width; ++c)
      if (m[c] == 255) std::memset(w + c, 1, 5);
  }
  for (int r = 0; r < box.height; ++r) {
    const std::uint8_t* m = component.ptr<std::uint8_t>(r);
    const std::uint8_t* w = wide.data() + std::size_t(r) * std::size_t(ww);
    for (int dy = -2; dy <= 2; ++dy) {
      const int y = by + r + dy;
      if (y < 0 || y >= rh) continue;
      std::uint8_t* n = near.data() + std::size_t(y) * std::size_t(rw);
      if (dy == -2 || dy == 2) {
        for (int c = 0; c < box.width; ++c) n[bx + c] |= std::uint8_t(m[c] == 255);
        continue;
      }
      // Widened column k lies at box column k - 2.
      for (int k = 0; k < ww; ++k) {
        const int x = bx + k - 2;
        if (x >= 0 && x < rw) n[x] |= w[k];
      }
    }
  }
  // Each row's sums in locals, which stay in registers, added up after it.
  std::int64_t body_sum[2][3] = {}, ring_sum[2][3] = {}, body_n = 0, ring_n = 0;
  const auto add_row = [](std::int64_t(&to)[2][3], const int(&row)[6]) {
    for (int i = 0; i < 2; ++i)
      for (int k = 0; k < 3; ++k) to[i][k] += row[3 * i + k];
  };
  for (int y = 0; y < rh; ++y) {
    const std::uint8_t* p = first.ptr<std::uint8_t>(ring.y + y) + 3 * ring.x;
    const std::uint8_t* q = second.ptr<std::uint8_t>(ring.y + y) + 3 * ring.x;
    const std::uint8_t* n = near.data() + std::size_t(y) * std::size_t(rw);
    int p0 = 0, p1 = 0, p2 = 0, q0 = 0, q1 = 0, q2 = 0, count = 0;
    for (int x = 0; x < rw; ++x) {
      if (n[x]) continue;
      if (floor_like && (std::fabs(q[3 * x] - (*floor_like)[0]) > tolerance ||
                         std::fabs(q[3 * x + 1] - (*floor_like)[1]) > tolerance ||
                         std::fabs(q[3 * x + 2] - (*floor_like)[2]) > tolerance))
        continue;
      ++count;
      p0 += p[3 * x], p1 += p[3 * x + 1], p2 += p[3 * x + 2];
      q0 += q[3 * x], q1 += q[3 * x + 1], q2 += q[3 * x + 2];
    }
    ring_n += count;
    add_row(ring_sum, {p0, p1, p2, q0, q1, q2});
    if (y < by || y >= by + box.height) continue;
    const std::uint8_t* m = component.ptr<std::uint8_t>(y - by);
    p0 = p1 = p2 = q0 = q1 = q2 = count = 0;
    for (int c = 0; c < box.width; ++c) {
      if (!m[c]) continue;
      ++count;
      const int x = 3 * (bx + c);
      p0 += p[x], p1 += p[x + 1], p2 += p[x + 2];
      q0 += q[x], q1 += q[x + 1], q2 += q[x + 2];
    }
    body_n += count;
    add_row(body_sum, {p0, p1, p2, q0, q1, q2});
  }
  // The library's mean: the integer sum times the count's reciprocal.
  BodyAndRing out;
  out.ring_pixels = ring_n;
  const double body_scale = body_n ? 1. / double(body_n) : 0, ring_scale = ring_n ? 1. / double(ring_n) : 0;
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) {
      out.body[i][k] = double(body_sum[i][k]) * body_scale;
      out.ring[i][k] = double(ring_sum[i][k]) * ring_scale;
    }
  return out;
}

namespace {

// How far a body's mean stands out from its ring's: in the frame (0) or in
// the background (1), by the largest channel difference.
double standout(const BodyAndRing& r, int i) {
  const cv::Scalar& a = r.body[i];
  const cv::Scalar& b = r.ring[i];
  return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
}

// The ring test: a body stands out from the ring around it now at least half
// as much as the background does there. Mends a fish the background holds
// where it rested and has left, kept as a body (no figure recorded).
bool stands_out_from_ring(const BodyAndRing& m) { return standout(m, 0) >= 0.5 * standout(m, 1); }

// Beside a dish wall the ring takes in wall pixels, which stand out from
// the floor under the body in the background as much as the body does in
// the frame. Measured against the ring's floor alone - the pixels whose
// background matches the background under the body - a body lying on the
// floor now passes. A place where the background alone held a fish has
// little such floor around it and stays rejected.
// Mends larvae at a dark dish wall rejected for the wall in their ring (a
// real dish of 14 larvae: 23 % of positions near the wall missed, 3 % elsewhere).
bool stands_out_from_the_floor(const cv::Mat& lab, const cv::Mat& background_lab, const cv::Rect& box,
                               const cv::Mat& component, const cv::Rect& ring, const BodyAndRing& m) {
  const cv::Scalar& under = m.body[1];
  const double now = std::max(
      {std::fabs(m.body[0][0] - under[0]), std::fabs(m.body[0][1] - under[1]), std::fabs(m.body[0][2] - under[2])});
  const BodyAndRing f = body_and_ring_means(lab, background_lab, box, component, ring, &under, 0.5 * now);
  if (f.ring_pixels < std::max<std::int64_t>(8, m.ring_pixels / 4)) return false;
  return stands_out_from_ring(f);
}

}  // namespace

bool BackgroundBodyDetector::seen_now(const cv::Mat& lab, const cv::Rect& box, const cv::Mat& component) const {
  // A body is what the frame shows now: it stands out from the ring around
  // it in this frame. Where the background alone holds that contrast, a
  // fish rested while the background was sampled and has left since.
  const int pad = std::max(3, std::min(box.width, box.height) / 2);
  const cv::Rect ring = cv::Rect(box.x - pad, box.y - pad, box.width + 2 * pad, box.height + 2 * pad) &
                        cv::Rect(0, 0, lab.cols, lab.rows);
  const BodyAndRing m = body_and_ring_means(lab, background_lab_, box, component, ring);
  if (darker_only_ && detail::lighter_than_under(m)) return false;
  if (m.ring_pixels == 0) return true;
  if (stands_out_from_ring(m)) return true;
  return stands_out_from_the_floor(lab, background_lab_, box, component, ring, m);
}

}  // namespace zorvela::dedor_identity
