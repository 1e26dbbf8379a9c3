/*
 * Chooses which frames of a track become samples and where each crop lies. valid_track_rows
 * filters the rows and sorts them by frame number; row_speed, pick_sample_indices and
 * movement_axis then treat neighbouring indices as neighbours in time, so they depend on that
 * order. Rows are loosely typed, and lookups yield an empty optional for a missing value instead
 * of throwing. Given the same rows, count and generator state, the choice of frames is repeatable.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "base/rounding.h"
#include "base/track_reader.h"
#include "keypoint_corpus/corpus.h"
#include "posture_annotate/track_rows.h"

namespace zorvela::keypoint_corpus {

namespace {

// Answers null for a row that is not a dict, so callers need no type check of their own.
const Row* member(const Row& row, std::string_view key) { return row.is_dict() ? row.find(key) : nullptr; }

std::optional<double> number(const Row& row, std::string_view key) {
  const Row* v = member(row, key);
  return v ? finite_float(*v) : std::nullopt;
}

// The fallback key is read only when the first key is absent or None. A first value that is
// present but unusable leaves the row without a position, whatever the fallback holds.
std::optional<double> position(const Row& row, std::string_view key, std::string_view fallback_key) {
  const Row* v = member(row, key);
  if (v && !v->is_none()) return finite_float(*v);
  return number(row, fallback_key);
}

}  // namespace

std::optional<double> finite_float(const Row& value, std::optional<double> fallback) {
  return posture_annotate::finite_float(value, fallback);
}

std::int64_t finite_int(const Row& value, std::int64_t fallback) {
  return posture_annotate::finite_int(value, fallback);
}

std::optional<double> row_x(const Row& row) { return position(row, "x", "coord_x"); }
std::optional<double> row_y(const Row& row) { return position(row, "y", "coord_y"); }

namespace {

// A row declared missing keeps a placeholder (a gap's zeros, a merged body's
// centre) where a position would stand: no place to cut a sample from.
bool declared_missing(const Row& row) {
  // A missing or non-string mark counts as an empty word.
  auto word = [&](std::string_view key) {
    const Row* v = member(row, key);
    return v && v->is_str() ? std::string_view(v->as_str()) : std::string_view();
  };
  namespace tr = track_reader;
  return !tr::measured(tr::unmeasured_marks({word("qc_status"), word("coordinate_source"), ""}), tr::rule::kGapRow);
}

}  // namespace

// Keeps rows that have a position and a frame number above zero. With a warm-up of 5, frame 5 is
// the first one kept; zero or less turns the warm-up off.
std::vector<Row> valid_track_rows(const std::string& track_path, std::int64_t warmup_frames) {
  posture_annotate::TrackRows read = posture_annotate::load_track_rows(track_path);
  std::vector<std::pair<std::int64_t, Row>> kept;
  for (auto& row : read.rows) {
    if (declared_missing(row) || !row_x(row) || !row_y(row)) continue;
    const Row* n = member(row, "num");
    std::int64_t num = n ? finite_int(*n, 0) : 0;
    if (num <= 0) continue;
    if (warmup_frames > 0 && num < warmup_frames) continue;
    // n points into row, so the number has to be read before the row is moved away.
    kept.emplace_back(num, std::move(row));
  }
  // The stable sort leaves rows with the same frame number in file order, so repeated numbers do
  // not make the result vary.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Row> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

// Measures pixels per unit of time between the neighbours, not from the row itself. A missing
// neighbour is replaced by the row, which makes the slope one-sided at either end. From (0, 0) at
// 0.0 to (3, 4) at 0.1 the speed is 50.
double row_speed(const Row* prev_row, const Row& row, const Row* next_row) {
  const Row& left = (prev_row && prev_row->is_dict() && prev_row->size() > 0) ? *prev_row : row;
  const Row& right = (next_row && next_row->is_dict() && next_row->size() > 0) ? *next_row : row;
  auto lx = row_x(left), ly = row_y(left), rx = row_x(right), ry = row_y(right);
  double lt = number(left, "time").value_or(0.0), rt = number(right, "time").value_or(0.0);
  if (!lx || !ly || !rx || !ry) return 0.0;
  double dt = std::fabs(rt - lt);
  // Rows with equal or absent times would otherwise divide by zero.
  if (dt <= 1e-06) return 0.0;
  return std::hypot(*rx - *lx, *ry - *ly) / dt;
}

// Mixes three sources: evenly spaced frames, the highest scores and random fill. For 60 rows and a
// count of 6 these give up to 3, 2 and the remainder. Indices come back ascending and without
// repeats.
std::vector<std::int64_t> pick_sample_indices(const std::vector<Row>& rows, std::int64_t count, random::PyRandom& rng) {
  std::vector<std::int64_t> out;
  const auto n = static_cast<std::int64_t>(rows.size());
  if (count <= 0 || n == 0) return out;
  // Every row is taken here without drawing from rng, so the generator's state stays as it was.
  if (count >= n) {
    for (std::int64_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  std::vector<std::pair<double, std::int64_t>> scores;
  scores.reserve(rows.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const Row* prev = i > 0 ? &rows[i - 1] : nullptr;
    const Row* next = i + 1 < n ? &rows[i + 1] : nullptr;
    double speed = row_speed(prev, rows[i], next);
    double z = std::fabs(number(rows[i], "z_score").value_or(0.0));
    double accuracy = number(rows[i], "accuracy").value_or(0.0);
    // Speed 50, z-score 2 and accuracy 90 give 50 + 20 + 0.5 = 70.5. A row without accuracy counts
    // as 0 and gains 5.
    double score = (speed + z * 10.0) + std::max(0.0, 100.0 - accuracy) * 0.05;
    scores.emplace_back(score, i);
  }
  std::set<std::int64_t> selected;
  const std::int64_t even_count = std::max<std::int64_t>(1, count / 2);
  for (std::int64_t slot = 0; slot < even_count; ++slot) {
    // Leaves out both ends of the track. With 60 rows and 3 slots the positions 14.75, 29.5 and
    // 44.25 round to 15, 30 and 44.
    double at = static_cast<double>((slot + 1) * (n - 1)) / static_cast<double>(even_count + 1);
    selected.insert(round_half_even_int(at));
  }
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    // Equal scores put the later row first, which fixes the order completely.
    return a.second > b.second;
  });
  const std::int64_t best = std::max<std::int64_t>(1, count / 3);
  for (std::int64_t k = 0; k < best && k < n; ++k) {
    selected.insert(scores[k].second);
    if (static_cast<std::int64_t>(selected.size()) >= count) break;
  }
  // Random draws may hit indices already selected. The limit of 20 tries per requested sample ends
  // the loop, so the result can hold fewer than count.
  for (std::int64_t attempts = 0; static_cast<std::int64_t>(selected.size()) < count && attempts < count * 20;
       ++attempts)
    selected.insert(static_cast<std::int64_t>(rng.randbelow(static_cast<std::uint64_t>(n))));
  for (std::int64_t i : selected) {
    // A count of 1 still gets one even slot and one top score, so two indices may be selected; the
    // lower one is returned.
    if (static_cast<std::int64_t>(out.size()) >= count) break;
    out.push_back(i);
  }
  return out;
}

// Returns left, top, right and bottom, the last two exclusive. In a 640x480 frame, a 44x14 body at
// (120, 240) with crop size 160 and margin 2.4 widens to 105, so 160 wins and the result is (40,
// 160, 200, 320).
CropRect crop_rect(std::int64_t frame_width, std::int64_t frame_height, double x, double y, std::optional<double> w,
                   std::optional<double> h, std::int64_t crop_size, double margin) {
  double box = std::max({w.value_or(0.0), h.value_or(0.0), 1.0});
  auto widened = static_cast<std::int64_t>(std::trunc(box * margin));
  std::int64_t base = std::max(crop_size, widened);
  base = std::max<std::int64_t>(64, std::min(base, std::max(frame_width, frame_height)));
  std::int64_t left = round_half_even_int(x - static_cast<double>(base) / 2.0);
  std::int64_t top = round_half_even_int(y - static_cast<double>(base) / 2.0);
  std::int64_t right = left + base, bottom = top + base;
  // A crop over the edge is shifted, not shortened: at x = 30 the span -50..110 becomes 0..160.
  // The far edge must be adjusted before the near one is zeroed.
  if (left < 0) right -= left, left = 0;
  if (top < 0) bottom -= top, top = 0;
  if (right > frame_width) left -= right - frame_width, right = frame_width;
  if (bottom > frame_height) top -= bottom - frame_height, bottom = frame_height;
  // A square larger than the frame's shorter side is pushed below zero by the shift above;
  // clamping here reduces it to the frame on that axis.
  left = std::max<std::int64_t>(0, left);
  top = std::max<std::int64_t>(0, top);
  return {left, top, std::max(left + 1, right), std::max(top + 1, bottom)};
}

// Gives the unit direction of travel around the row; index must be within rows. Wider windows are
// tried only while the narrower ones show no movement, so a briefly resting body still gets an
// axis. A step of (3, 4) yields (0.6, 0.8). Without movement in any window the result is empty,
// and draw_overlay then marks the centroid alone.
std::optional<std::pair<double, double>> movement_axis(const std::vector<Row>& rows, std::size_t index) {
  if (!row_x(rows[index]) || !row_y(rows[index])) return std::nullopt;
  for (std::size_t radius : {1u, 2u, 3u, 5u, 8u}) {
    // The window is clipped at the ends of the track, so the first and last rows use a one-sided
    // difference.
    std::size_t li = index >= radius ? index - radius : 0;
    std::size_t ri = std::min(rows.size() - 1, index + radius);
    auto lx = row_x(rows[li]), ly = row_y(rows[li]), rx = row_x(rows[ri]), ry = row_y(rows[ri]);
    if (!lx || !ly || !rx || !ry) continue;
    double dx = *rx - *lx, dy = *ry - *ly;
    double norm = std::hypot(dx, dy);
    if (norm > 0.000001) return std::make_pair(dx / norm, dy / norm);
  }
  return std::nullopt;
}

}  // namespace zorvela::keypoint_corpus
