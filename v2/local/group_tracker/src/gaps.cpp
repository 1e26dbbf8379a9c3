// A track's rows one a frame from its first frame to its last, the frames it
// was not seen in filled with rows that say so.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {

// A track's rows by frame: its frames in order, one row each (of two in a
// frame the last counts), checked against the span a run may have.
struct FrameRows {
  std::vector<std::int64_t> frames;  // in the rows' order
  bool in_order = true;
  std::map<std::int64_t, const RowPtr*> by_frame;  // rows out of order only
  std::int64_t first = 0, last = 0;
};

FrameRows frame_rows(const TrackState& track) {
  FrameRows out;
  // A track's rows come one a frame in frame order: then each frame's row is
  // the next one. Rows out of order, or two in a frame (the last counts), go
  // through a map of the frames.
  out.frames.reserve(track.rows.size());
  for (const auto& r : track.rows) {
    const std::int64_t f = frame_of(*r);
    if (!out.frames.empty() && f <= out.frames.back()) out.in_order = false;
    out.frames.push_back(f);
  }
  if (!out.in_order)
    for (std::size_t i = 0; i < out.frames.size(); ++i) out.by_frame[out.frames[i]] = &track.rows[i];
  out.first = out.in_order ? out.frames.front() : out.by_frame.begin()->first;
  out.last = out.in_order ? out.frames.back() : out.by_frame.rbegin()->first;
  if (static_cast<std::uint64_t>(out.last) - static_cast<std::uint64_t>(out.first) >= std::uint64_t(kMaxFrameSpan))
    throw std::invalid_argument("identity " + track.identity_id + " would span frames " + std::to_string(out.first) +
                                " to " + std::to_string(out.last) +
                                "; a frame number that far off is taken as corrupt");
  return out;
}

}  // namespace

// The rows rows_with_explicit_gaps gives other than its gaps' own, in its
// order: the rows the track holds, none of them made anew.
std::vector<const RowPtr*> rows_in_frame_order(const TrackState& track) {
  std::vector<const RowPtr*> out;
  if (track.rows.empty()) return out;
  const FrameRows rows = frame_rows(track);
  out.reserve(track.rows.size());
  if (rows.in_order) {
    for (const auto& r : track.rows) out.push_back(&r);
  } else {
    for (const auto& [frame, row] : rows.by_frame) out.push_back(row);
  }
  return out;
}

struct ExplicitGaps::Frames : FrameRows {};

ExplicitGaps::ExplicitGaps(const TrackState& track, double fps) : track_(track), fps_(fps) {
  if (track.rows.empty()) return;
  rows_ = std::make_unique<Frames>(Frames{frame_rows(track)});
  next_frame_ = rows_->first;
  // Each provenance member from the first row that gives it: the rows are
  // read once, their own members by one pass and the provenance they share
  // once per run of rows that share it.
  const std::size_t names = DETECTOR_PROVENANCE_FIELDS.size();
  static const std::unordered_map<std::string_view, std::size_t> name_index = [] {
    std::unordered_map<std::string_view, std::size_t> m;
    for (std::size_t i = 0; i < DETECTOR_PROVENANCE_FIELDS.size(); ++i) m.emplace(DETECTOR_PROVENANCE_FIELDS[i], i);
    return m;
  }();
  // A row's own members are mostly not provenance, and some provenance is
  // in no row, so every member of every row is tried: a name whose length
  // and last letter no field has is passed over without its hash.
  constexpr std::size_t kLengths = 64;
  auto signature = [](std::string_view name) {
    return std::min(name.size(), kLengths - 1) * 128 + (name.empty() ? 0 : std::size_t(name.back() & 127));
  };
  static const std::vector<char> may_be_field = [&] {
    std::vector<char> table(kLengths * 128, 0);
    for (const auto& f : DETECTOR_PROVENANCE_FIELDS) table[signature(f)] = 1;
    return table;
  }();
  auto given = [](const Value* v) {
    return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
  };
  std::vector<const Value*> found(names, nullptr), own(names), shared(names, nullptr);
  std::vector<char> has_own(names);
  const Value* shared_of = nullptr;
  std::size_t missing = names;
  for (const auto& r : track.rows) {
    if (missing == 0) break;
    std::fill(has_own.begin(), has_own.end(), 0);
    if (r->is_object())
      for (auto it = r->begin(); it != r->end(); ++it) {
        if (!may_be_field[signature(it.key())]) continue;
        auto at = name_index.find(std::string_view(it.key()));
        if (at != name_index.end() && !has_own[at->second]) has_own[at->second] = 1, own[at->second] = &it.value();
      }
    if (r->provenance && r->provenance.get() != shared_of) {
      shared_of = r->provenance.get();
      for (std::size_t i = 0; i < names; ++i) {
        auto p = r->provenance->find(DETECTOR_PROVENANCE_FIELDS[i]);
        shared[i] = p == r->provenance->end() ? nullptr : &*p;
      }
    }
    for (std::size_t i = 0; i < names; ++i) {
      if (found[i]) continue;
      const Value* v = has_own[i] ? own[i] : r->provenance ? shared[i] : nullptr;
      if (given(v)) found[i] = v, --missing;
    }
  }
  for (std::size_t i = 0; i < names; ++i)
    if (found[i]) carried_[DETECTOR_PROVENANCE_FIELDS[i]] = *found[i];
  carried_["detector_validated_scope"] = MULTI_FISH_VALIDATION_SCOPE;
  carried_["detector_validation_warning_code"] = MULTI_FISH_VALIDATION_WARNING;
}

ExplicitGaps::~ExplicitGaps() = default;

std::size_t ExplicitGaps::size() const { return rows_ ? static_cast<std::size_t>(rows_->last - rows_->first + 1) : 0; }

void ExplicitGaps::next(std::size_t count, std::vector<RowPtr>& out) {
  if (!rows_) return;
  const FrameRows& rows = *rows_;
  for (; count > 0 && next_frame_ <= rows.last; --count) {
    const std::int64_t f = next_frame_++;
    const RowPtr* row = nullptr;
    if (rows.in_order) {
      if (next_row_ < rows.frames.size() && rows.frames[next_row_] == f) row = &track_.rows[next_row_++];
    } else if (auto found = rows.by_frame.find(f); found != rows.by_frame.end()) {
      row = found->second;
    }
    if (row) {
      out.push_back(*row);
      continue;
    }
    Value g = Value::object();
    g["num"] = f;
    g["frame"] = f;
    g["time"] = static_cast<double>(f) / (fps_ > 1e-06 ? fps_ : 1e-06);
    g["x"] = 0.0;
    g["y"] = 0.0;
    g["coord_x"] = 0.0;
    g["coord_y"] = 0.0;
    for (const char* k : {"raw_x", "raw_y", "analysis_x", "analysis_y", "display_x", "display_y"}) g[k] = nullptr;
    g["coordinate_source"] = "missing";
    g["measurement_contract"] = "zorvela-track-measure-v2";
    g["filter_version"] = "none_identity_linker_uses_raw_centroids";
    g["qc_status"] = "missing";
    g["qc_reasons"] = "no_identity_assignment";
    g["qc_suspect"] = false;
    g["kinematics_valid"] = false;
    g["accuracy"] = 0.0;
    g["detector_confidence"] = nullptr;
    g["classifier_confidence"] = nullptr;
    g["combined_confidence"] = nullptr;
    g["detection"] = "none";
    g["identity_id"] = track_.identity_id;
    g["track_id"] = track_.identity_id;
    g["animal_id"] = track_.identity_id;
    g["identity_source_tool"] = "zorvela_native_school_tracker";
    g["assignment_solver"] = ASSIGNMENT_SOLVER;
    g["identity_ambiguity"] = false;
    g["occlusion_risk"] = false;
    g["swap_risk"] = false;
    g["tail_points_semantics"] = "none";
    g["source_tracker"] = "zorvela_native_school_tracker";
    for (auto it = carried_.begin(); it != carried_.end(); ++it) g[it.key()] = it.value();
    out.push_back(std::make_shared<Row>(std::move(g)));
  }
}

std::vector<RowPtr> rows_with_explicit_gaps(const TrackState& track, double fps) {
  ExplicitGaps gaps(track, fps);
  std::vector<RowPtr> out;
  out.reserve(gaps.size());
  gaps.next(gaps.size(), out);
  return out;
}

}  // namespace zorvela::group_tracker
