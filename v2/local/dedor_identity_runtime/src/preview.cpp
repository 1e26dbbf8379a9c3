/*
 * Follows detected bodies from frame to frame and draws the result over a copy of the frame. The
 * tracker prices each pair of track and observation within reach, matches the cheapest first, ages
 * the tracks left over and starts new ones for unmatched observations. Its centres and trails are
 * in frame coordinates, while the candidates stay relative to the arena, so drawing shifts only
 * the candidates. Frames must come in order, because velocity, blended embedding and missed count
 * carry over between updates.
 */
#include <algorithm>
#include <cmath>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

const std::array<cv::Scalar, 8> LivePreviewIdentityTracker::COLORS = {
    cv::Scalar(255, 196, 32), cv::Scalar(48, 214, 255),  cv::Scalar(255, 92, 184), cv::Scalar(72, 224, 112),
    cv::Scalar(255, 132, 56), cv::Scalar(176, 104, 255), cv::Scalar(64, 184, 255), cv::Scalar(232, 220, 72)};

namespace {

cv::Point round_point(cv::Point2d p) { return {int(std::nearbyint(p.x)), int(std::nearbyint(p.y))}; }

// Runs over the length of a, so b must be at least as long; update() compares the lengths first.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float s = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
  return s;
}

}  // namespace

// The gate is 11 % of the arena's diagonal but at least 48 pixels: 640 by 480 has a diagonal of
// 800 and gives 88.
LivePreviewIdentityTracker::LivePreviewIdentityTracker(const ArenaRect& r, std::int64_t expected_animals,
                                                       std::int64_t max_missed, std::int64_t trail_length)
    : distance_gate_(std::max(48.0, std::hypot(double(r.x2 - r.x1), double(r.y2 - r.y1)) * 0.11)),
      expected_animals_(std::max<std::int64_t>(2, expected_animals)),
      max_missed_(std::max<std::int64_t>(2, max_missed)),
      trail_length_(std::max<std::int64_t>(8, trail_length)) {}

// Colours repeat after eight ids, so 1 and 9 look alike; ids below 1 take the first colour.
cv::Scalar LivePreviewIdentityTracker::color(std::int64_t track_id) {
  return COLORS[std::size_t((std::max<std::int64_t>(1, track_id) - 1) % 8)];
}

// A vector of almost no length is returned undivided, which avoids dividing by zero.
std::vector<float> LivePreviewIdentityTracker::normalise_embedding(const float* row, std::size_t n) {
  std::vector<float> v(row, row + n);
  const double norm = std::sqrt(double(dot(v, v)));
  if (norm > 1e-08) {
    const float f = float(norm);
    for (float& x : v) x /= f;
  }
  return v;
}

std::shared_ptr<PreviewTrack> LivePreviewIdentityTracker::new_track(cv::Point2d center, std::vector<float> embedding) {
  auto t = std::make_shared<PreviewTrack>();
  t->track_id = next_track_id_++;
  t->center = center;
  t->embedding = normalise_embedding(embedding.data(), embedding.size());
  t->trail = {round_point(center)};
  tracks_[t->track_id] = t;
  return t;
}

// The result points into candidates, so that vector must outlive it unchanged. Without embeddings
// there are no observations: nothing is returned and every track counts a miss.
std::vector<PreviewAssignment> LivePreviewIdentityTracker::update(const std::vector<BodyCandidate>& candidates,
                                                                  const cv::Mat& embeddings, cv::Point offset) {
  cv::Mat rows = embeddings;
  if (!rows.empty() && rows.type() != CV_32F) rows.convertTo(rows, CV_32F);
  if (!rows.empty() && !rows.isContinuous()) rows = rows.clone();
  // Candidates beyond the last embedding row are dropped.
  const std::size_t n = std::min(candidates.size(), std::size_t(rows.empty() ? 0 : rows.rows));
  struct Observation {
    cv::Point2d center;
    std::vector<float> embedding;
  };
  std::vector<Observation> obs;
  obs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = candidates[i];
    obs.push_back({{c.center_x + offset.x, c.center_y + offset.y},
                   normalise_embedding(rows.ptr<float>(int(i)), std::size_t(rows.cols) * rows.channels())});
  }
  std::vector<std::tuple<double, std::int64_t, std::size_t>> pairs;
  for (const auto& [id, track] : tracks_) {
    // The prediction is one step ahead, however many frames the track has missed.
    const cv::Point2d predicted = track->center + track->velocity;
    for (std::size_t i = 0; i < obs.size(); ++i) {
      const double distance = std::hypot(obs[i].center.x - predicted.x, obs[i].center.y - predicted.y);
      // Runs from 0 for the same direction to 2 for the opposite; 1 stands when the embeddings
      // cannot be compared.
      double appearance = 1.0;
      if (!track->embedding.empty() && track->embedding.size() == obs[i].embedding.size())
        appearance = 1.0 - std::clamp(double(dot(track->embedding, obs[i].embedding)), -1.0, 1.0);
      // A close likeness, cosine above 0.82, widens the reach: 88 pixels become 145.2.
      const double gate = distance_gate_ * (appearance < 0.18 ? 1.65 : 1.0);
      // With a gate of 88, a body 44 away at appearance 0.1 costs 0.555 and beats one 22 away at
      // appearance 1, which costs 0.8.
      if (distance <= gate) pairs.emplace_back(distance / distance_gate_ + appearance * 0.55, id, i);
    }
  }
  // Equal costs fall to the lower track id, then the lower observation index, so the order is
  // repeatable.
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::shared_ptr<PreviewTrack>> assignment(obs.size());
  std::vector<std::int64_t> used_tracks;
  for (const auto& [cost, id, i] : pairs) {
    if (assignment[i] || std::find(used_tracks.begin(), used_tracks.end(), id) != used_tracks.end()) continue;
    auto& t = tracks_.at(id);
    // Must be taken before the centre moves, or the step would be zero.
    const cv::Point2d raw = obs[i].center - t->center;
    t->velocity = {t->velocity.x * 0.45 + raw.x * 0.55, t->velocity.y * 0.45 + raw.y * 0.55};
    t->center = obs[i].center;
    if (t->embedding.size() == obs[i].embedding.size()) {
      std::vector<float> blend(t->embedding.size());
      // A blend of two differing unit vectors is shorter than one, so it is normalised again for
      // the next cosine.
      for (std::size_t k = 0; k < blend.size(); ++k) blend[k] = t->embedding[k] * 0.8f + obs[i].embedding[k] * 0.2f;
      t->embedding = normalise_embedding(blend.data(), blend.size());
    }  // a length mismatch keeps the track's embedding
    t->missed = 0;
    t->trail.push_back(round_point(t->center));
    if (std::int64_t(t->trail.size()) > trail_length_) t->trail.erase(t->trail.begin(), t->trail.end() - trail_length_);
    used_tracks.push_back(id);
    assignment[i] = t;
  }
  // The miss is counted only for unmatched tracks, as the first condition guards the increment.
  // With a limit of 2, the third miss in a row erases the track. New tracks are added afterwards,
  // so they start without a miss.
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    if (std::find(used_tracks.begin(), used_tracks.end(), it->first) == used_tracks.end() &&
        ++it->second->missed > max_missed_)
      it = tracks_.erase(it);
    else ++it;
  }
  std::vector<PreviewAssignment> out;
  out.reserve(obs.size());
  for (std::size_t i = 0; i < obs.size(); ++i) {
    if (!assignment[i]) assignment[i] = new_track(obs[i].center, obs[i].embedding);
  }
  for (std::size_t i = 0; i < obs.size(); ++i) out.emplace_back(&candidates[i], assignment[i]);
  return out;
}

cv::Mat draw_live_preview(const cv::Mat& frame, const ArenaRect& rect,
                          const std::vector<PreviewAssignment>& assignments, std::int64_t frame_number) {
  cv::Mat image = frame.clone();
  const int x1 = rect.x1, y1 = rect.y1;
  cv::rectangle(image, {rect.x1, rect.y1}, {rect.x2, rect.y2}, cv::Scalar(180, 145, 85), 1, cv::LINE_AA);
  cv::rectangle(image, {10, 8}, {165, 36}, cv::Scalar(18, 24, 38), -1);
  const cv::Scalar text_colour(245, 245, 245);
  cv::putText(image, "LIVE  |  P#", {18, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.52, text_colour, 1, cv::LINE_AA);
  cv::putText(image, "#" + std::to_string(frame_number), {176, 28}, cv::FONT_HERSHEY_SIMPLEX, 0.52, text_colour, 1,
              cv::LINE_AA);
  for (const auto& [cand, track] : assignments) {
    const cv::Scalar colour = LivePreviewIdentityTracker::color(track->track_id);
    if (track->trail.size() >= 2)
      cv::polylines(image, std::vector<std::vector<cv::Point>>{track->trail}, false, colour, 2, cv::LINE_AA);
    const int left = int(std::nearbyint(cand->x + x1));
    const int top = int(std::nearbyint(cand->y + y1));
    // The far edge is rounded from the sum: 10.4 plus 5.4 gives 16, where rounding each would give
    // 15.
    const int right = int(std::nearbyint((cand->x + cand->width) + x1));
    const int bottom = int(std::nearbyint((cand->y + cand->height) + y1));
    cv::rectangle(image, {left, top}, {right, bottom}, colour, 2, cv::LINE_AA);
    cv::circle(image, {int(std::nearbyint(cand->center_x + x1)), int(std::nearbyint(cand->center_y + y1))}, 4, colour,
               -1, cv::LINE_AA);
    const std::string label = "P" + std::to_string(track->track_id);
    const int label_width = std::max(34, 10 * int(label.size()) + 12);
    // Near the frame's top the label is held inside the picture, and its text baseline stays at 14
    // or lower down.
    const int label_top = std::max(0, top - 22);
    cv::rectangle(image, {left, label_top}, {left + label_width, top}, colour, -1);
    cv::putText(image, label, {left + 5, std::max(14, top - 6)}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(12, 18, 28),
                1, cv::LINE_AA);
  }
  return image;
}

}  // namespace zorvela::dedor_identity
