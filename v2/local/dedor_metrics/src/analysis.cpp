/*
 * Turns a parsed track document into the behaviour report in three steps: read_artifact checks and
 * indexes the document, walk_frames gathers measures from it, and assemble_report builds the
 * result. Reading settles the frame rate, the parameters and the volume before it touches the
 * tracks, so a fault there is reported ahead of a fault in a row. Identities are numbered in track
 * order while they are checked and are mapped to sorted order afterwards. The indexed rows point
 * into the caller's document, which must stay alive and unchanged until the report is assembled.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/pytype.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "common/py_error.h"
#include "dedor_metrics/dedor_metrics.h"
#include "detail.h"

namespace zorvela::dedor_metrics {

namespace detail {

namespace {

// The braces zero the struct, so the three centimetre thresholds stay 0 here until read_artifact
// derives them from the body length.
Parameters read_parameters(const json::Value& values) {
  Parameters p{};
  p.body_length = parameter(values, "reference_body_length_cm", 3.0, 0.01, 1000);
  p.proximity_bl = parameter(values, "proximity_threshold_body_lengths", 0.6666666666666666, 0.01, 100);
  p.fragment_bl = parameter(values, "fragmentation_link_body_lengths", 1.75, 0.01, 100);
  p.compact_bl = parameter(values, "compact_nnd_body_lengths", 1.0, 0.01, 100);
  p.dispersed_bl = parameter(values, "dispersed_nnd_body_lengths", 2.0, 0.01, 100);
  p.polarization_threshold = parameter(values, "polarization_threshold", 0.7, 0, 1);
  p.milling_threshold = parameter(values, "milling_threshold", 0.65, 0, 1);
  p.minimum_bout = parameter(values, "minimum_event_duration_s", 0.5, 0, 3600);
  p.wall_zone_bl = parameter(values, "wall_zone_body_lengths", 0.5, 0.01, 100);
  p.maximum_speed = parameter(values, "maximum_speed_cm_s", 250.0, 0.01, 10000);
  p.minimum_complete_group_frame_pct = parameter(values, "minimum_complete_group_frame_pct", 90.0, 0, 100);
  p.volume_boundary_tolerance = parameter(values, "volume_boundary_tolerance_cm", 0.05, 0, 100);
  return p;
}

std::int64_t integer_of(const json::Value& v, const char* what) {
  auto i = py::to_int(v);
  if (!i)
    throw std::invalid_argument(std::string(what) + " must be an integer, not " + json::dumps(v, json::compact(false)));
  return *i;
}

}  // namespace

// Frame numbers come straight from the document and may lie near the 64-bit limits, where plain
// signed arithmetic would be undefined. The overflow_error thrown here is a different type from
// the invalid_argument used for document faults.
std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("frame numbers out of range");
  return r;
}
std::int64_t checked_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw std::overflow_error("frame numbers out of range");
  return r;
}

// Raising the denominator to 1 makes 0 of 0 come out as 0 instead of NaN; 45 of 60 gives 75.
double pct(std::int64_t count, std::int64_t denominator) {
  return 100.0 * static_cast<double>(count) / static_cast<double>(std::max<std::int64_t>(1, denominator));
}

Artifact read_artifact(const json::Value& payload) {
  // The document is read as a dict; anything else fails at its first read.
  if (!payload.is_object())
    throw pyerr::Error("AttributeError", "'" + py::type_name(payload) + "' object has no attribute 'get'");
  Artifact a;
  a.payload = &payload;
  static const json::Value empty_object = json::Value::object();
  const json::Value* inputs_member = member(payload, "inputs");
  const json::Value& inputs = inputs_member && inputs_member->is_object() ? *inputs_member : empty_object;
  // first_present passes over empty values, so an fps of 0 or null under inputs falls back to the
  // document's top-level fps.
  const json::Value* fps_value = first_present(inputs, {"fps"});
  if (!fps_value) fps_value = first_present(payload, {"fps"});
  if (fps_value) {
    auto f = py::to_float(*fps_value);
    if (!f)
      throw std::invalid_argument("frame rate must be a number, not " + json::dumps(*fps_value, json::compact(false)));
    a.fps = *f;
  }
  const json::Value* tracks = member(payload, "tracks");
  // With no fps found the field is still 0.0 and is refused here, together with NaN, infinite and
  // negative rates, so later divisions by fps are sound.
  if (!std::isfinite(a.fps) || a.fps <= 0.0)
    throw std::invalid_argument("Tracking artifact must declare a positive frame rate");
  if (!tracks || !tracks->is_array() || tracks->size() < 2)
    throw std::invalid_argument("A shoal report requires at least two identities");
  const json::Value* parameters_member = member(payload, "analysis_parameters");
  const json::Value& parameter_values =
      parameters_member && parameters_member->is_object() ? *parameters_member : empty_object;
  Parameters& p = a.p;
  p = read_parameters(parameter_values);
  if (p.compact_bl >= p.dispersed_bl)
    throw std::invalid_argument("compact_nnd_body_lengths must be below dispersed_nnd_body_lengths");
  // With the default parameters this is 3.0 * 0.6667 = 2.0 cm; the wall zone comes to 1.5 cm and
  // the fragment link to 5.25 cm.
  p.proximity_threshold = p.body_length * p.proximity_bl;
  a.volume = volume_bounds(member(payload, "volume_calibration"));
  p.wall_zone_threshold = p.body_length * p.wall_zone_bl;
  p.fragment_threshold = p.body_length * p.fragment_bl;

  // Identities in track order first (the checks run in that order), sorted afterwards.
  std::vector<std::string> ids_in_order;
  std::unordered_map<std::string, std::size_t> id_index;
  for (const json::Value& track : *tracks) {
    if (!track.is_object()) throw std::invalid_argument("Each identity track must be an object");
    const json::Value* id_value = first_present(track, {"identity_id", "identityId"});
    // Stripping comes before the uniqueness test, so "a" and " a " clash, and an ID of spaces
    // counts as missing.
    std::string id = id_value ? std::string(text::py_strip(text_of(*id_value))) : std::string();
    if (id.empty() || id_index.count(id)) throw std::invalid_argument("Identity IDs must be unique");
    const std::size_t index = ids_in_order.size();
    id_index.emplace(id, index);
    ids_in_order.push_back(id);
    const json::Value* rows = first_present(track, {"rows", "track_data"});
    // An identity without usable rows stays registered. It still counts towards the full group, so
    // no frame can then be complete.
    if (!rows || rows->is_string() || rows->is_object()) continue;
    if (!rows->is_array()) throw std::invalid_argument("identity rows must be a list, not " + json::dumps(*rows));
    std::int64_t position = 0;
    for (const json::Value& row : *rows) {
      // Counted before the object test, so a skipped entry keeps its place: a third row with
      // neither frame key is frame 3 even if the second was not an object.
      ++position;
      if (!row.is_object()) continue;
      std::int64_t frame = position;
      if (const json::Value* f = member(row, "frame")) frame = integer_of(*f, "frame");
      else if (const json::Value* n = member(row, "num")) frame = integer_of(*n, "num");
      auto& at_frame = a.rows_by_frame[frame];
      for (const auto& [other, _] : at_frame)
        if (other == index)
          throw std::invalid_argument("Duplicate frame " + std::to_string(frame) + " for identity " + id);
      at_frame.emplace_back(index, &row);
    }
  }
  // Sorts places instead of the IDs, since the rows already refer to track order. Tracks c, a, b
  // give order {1, 2, 0}, ids {a, b, c} and rank {2, 0, 1}, so track 0 ("c") ends at place 2.
  std::vector<std::size_t> order(ids_in_order.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return ids_in_order[x] < ids_in_order[y]; });
  a.rank.resize(order.size());
  a.ids.resize(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) a.rank[order[r]] = r, a.ids[r] = ids_in_order[order[r]];

  std::int64_t observed_span = 0;
  if (!a.rows_by_frame.empty()) {
    a.frame_origin = a.rows_by_frame.begin()->first;
    // The span includes both ends: frames 10 to 19 make 10.
    observed_span = checked_add(checked_sub(a.rows_by_frame.rbegin()->first, a.frame_origin), 1);
  }
  a.expected_frames = observed_span;
  if (const json::Value* v = first_present(payload, {"processed_frames"}))
    a.expected_frames = integer_of(*v, "processed_frames");
  else if (const json::Value* c = first_present(inputs, {"frame_count"}))
    a.expected_frames = integer_of(*c, "frame_count");
  // A document without rows has a span of 0, so it passes only with a positive declared count. A
  // declared count may exceed the span but not fall short of it.
  if (a.expected_frames <= 0 || a.expected_frames < observed_span)
    throw std::invalid_argument("Processed frame count must cover the observed frame span");
  return a;
}

}  // namespace detail

json::Value analyse_dedor_artifact(const json::Value& payload) {
  const detail::Artifact artifact = detail::read_artifact(payload);
  detail::Gathered gathered = detail::walk_frames(artifact);
  return detail::assemble_report(artifact, gathered);
}

}  // namespace zorvela::dedor_metrics
