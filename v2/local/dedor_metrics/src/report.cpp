// The report from what the frame walk gathered: pair relations and their
// proximity bouts, the individuals, quality control with the publication
// gate, and the report document itself.
#include <algorithm>

#include "analysis.h"
#include "base/pyvalue.h"
#include "detail.h"

namespace zorvela::dedor_metrics::detail {

namespace {

// Gathers the results of all pairs. all_durations pools the single bouts, so the overall duration
// summary weighs each bout equally and not each pair.
struct Pairs {
  json::Value proximity_bouts = json::Value::array();
  json::Value relations = json::Value::array();
  std::vector<double> all_durations;
};

// ---- bouts, pair relations, individuals ----
Pairs pair_relations(const Artifact& a, const Gathered& g) {
  const std::size_t n_ids = a.ids.size();
  std::vector<std::uint64_t> pair_keys;
  pair_keys.reserve(g.pairs.size());
  for (const auto& [key, _] : g.pairs) pair_keys.push_back(key);
  // Sorting fixes the output order by first identity index, then second, whatever order the
  // container iterates in.
  std::sort(pair_keys.begin(), pair_keys.end());
  Pairs out;
  for (std::uint64_t key : pair_keys) {
    const PairState& ps = g.pairs.at(key);
    // The key packs two indexes as first * n_ids + second. With 5 identities, key 13 gives indexes
    // 2 and 3. The unpacking holds only while n_ids is the value the keys were built with.
    const std::string& first = a.ids[key / n_ids];
    const std::string& second = a.ids[key % n_ids];
    std::vector<double> durations;
    std::int64_t bout_count = 0;
    for (auto& bout : bouts(ps.proximity, a.fps, a.p.minimum_bout)) {
      json::Value record = json::Value::object();
      record["identities"] = json::Value::array({first, second});
      // Moves the fields of the bout into the record behind the identities. The duration is read
      // back from the record on the next line because the bout has given up its values by then.
      for (auto& [k, v] : bout.items()) record[k] = std::move(v);
      durations.push_back(record["duration_s"].get<double>());
      ++bout_count;
      out.proximity_bouts.push_back(std::move(record));
    }
    // Copies the durations to the pooled list; the pair still needs its own for the summary below.
    out.all_durations.insert(out.all_durations.end(), durations.begin(), durations.end());
    json::Value relation = json::Value::object();
    relation["identity_a"] = first;
    relation["identity_b"] = second;
    relation["distance_cm"] = summary(ps.distance);
    relation["directional_alignment"] = summary(ps.alignment);
    // shared is the denominator of the proximity fraction, whereas alignment has its own sample
    // count, reported separately as alignment_frames.
    relation["shared_frames"] = ps.shared;
    relation["alignment_frames"] = static_cast<std::int64_t>(ps.alignment.size());
    relation["proximity_fraction_pct"] = pct(ps.close, ps.shared);
    relation["proximity_bout_count"] = bout_count;
    relation["proximity_bout_duration_s"] = summary(durations);
    out.relations.push_back(std::move(relation));
  }
  return out;
}

// Builds the record of one identity from its accumulated state, which it only reads. Series
// without finite values show up as null statistics through summary, so the keys stay the same for
// each identity.
json::Value individual(const Artifact& a, const IdentityState& s, const std::string& id) {
  json::Value rec = json::Value::object();
  rec["identity_id"] = id;
  rec["distance_cm"] = s.distance;
  std::optional<double> net;
  // Net displacement needs both endpoints. With fewer, it is reported as 0 and the straightness
  // below is computed from 0.
  if (s.endpoints.size() == 2) net = norm(sub(s.endpoints[1], s.endpoints[0]));
  if (net) rec["net_displacement_cm"] = *net;
  else rec["net_displacement_cm"] = std::int64_t{0};
  // Net displacement over path length: 3 cm net on a 4 cm path gives 0.75. A path of length 0 has
  // no defined ratio and gives null.
  if (s.distance != 0.0) rec["path_straightness"] = net.value_or(0.0) / s.distance;
  else rec["path_straightness"] = nullptr;
  const IdentitySeries& se = s.series;
  rec["speed_cm_s"] = summary(se.speed);
  rec["acceleration_cm_s2"] = summary(se.acceleration);
  rec["turning_rate_deg_s"] = summary(se.turning);
  rec["height_cm"] = summary(se.height);
  rec["depth_cm"] = summary(se.depth);
  rec["nearest_neighbour_cm"] = summary(se.nearest_neighbour);
  rec["centroid_distance_cm"] = summary(se.centroid_distance);
  rec["confidence"] = summary(se.confidence);
  rec["nearest_boundary_cm"] = summary(se.nearest_boundary);
  json::Value relaxation = autocorrelation_relaxation(s.velocities, a.fps);
  // Adds orientational_relaxation_s and persistence_length_cm at the top level of the record; both
  // are present even when they are null.
  for (auto& [k, v] : relaxation.items()) rec[k] = std::move(v);
  if (const auto& volume = a.volume) {
    // Index 2 is the height axis of the bounds, matching the heights in the series.
    const double low = volume->lower[2], span = volume->upper[2] - volume->lower[2];
    std::int64_t upper_count = 0, lower_count = 0;
    for (double h : se.height) {
      // Both limits are inclusive. For a volume from 0 to 30 cm, a height of 20 counts as upper
      // and 10 as lower, while 15 counts as neither, so the two shares need not add up to 100.
      if (h >= low + (2.0 * span) / 3.0) ++upper_count;
      if (h <= low + span / 3.0) ++lower_count;
    }
    const std::int64_t samples = static_cast<std::int64_t>(se.height.size());
    rec["upper_height_occupancy_pct"] = pct(upper_count, samples);
    rec["lower_height_occupancy_pct"] = pct(lower_count, samples);
  } else {
    // Without a volume the thirds are undefined, so null is written and not 0, which would read as
    // never being there.
    rec["upper_height_occupancy_pct"] = nullptr;
    rec["lower_height_occupancy_pct"] = nullptr;
  }
  // The guard avoids dividing by zero samples. Otherwise the result is the mean of the entries
  // times 100: 1, 0, 0, 1 gives 50.
  if (se.wall_zone.empty()) {
    rec["wall_zone_occupancy_pct"] = nullptr;
  } else {
    double sum = 0.0;
    for (double w : se.wall_zone) sum += w;
    rec["wall_zone_occupancy_pct"] = 100.0 * sum / static_cast<double>(se.wall_zone.size());
  }
  rec["valid_rows"] = s.valid;
  // The denominators differ: coverage is measured against the expected frames, but the stereo and
  // ambiguity shares against the valid rows of this identity.
  rec["valid_3d_coverage_pct"] = pct(s.valid, a.expected_frames);
  rec["stereo_measured_pct"] = pct(s.stereo, s.valid);
  rec["ambiguous_identity_pct"] = pct(s.ambiguous, s.valid);
  return rec;
}

// Records the values the analysis ran with, in body lengths and in centimetres where both exist.
// minimum_event_duration_s is the minimum_bout passed to bouts for both pairs and group states, so
// the stored report explains its own cut-offs.
json::Value parameters_record(const Parameters& p) {
  json::Value parameters = json::Value::object();
  parameters["reference_body_length_cm"] = p.body_length;
  parameters["proximity_threshold_cm"] = p.proximity_threshold;
  parameters["fragmentation_link_threshold_cm"] = p.fragment_threshold;
  parameters["proximity_threshold_body_lengths"] = p.proximity_bl;
  parameters["fragmentation_link_body_lengths"] = p.fragment_bl;
  parameters["compact_nnd_body_lengths"] = p.compact_bl;
  parameters["dispersed_nnd_body_lengths"] = p.dispersed_bl;
  parameters["polarization_threshold"] = p.polarization_threshold;
  parameters["milling_threshold"] = p.milling_threshold;
  parameters["minimum_event_duration_s"] = p.minimum_bout;
  parameters["wall_zone_body_lengths"] = p.wall_zone_bl;
  parameters["wall_zone_threshold_cm"] = p.wall_zone_threshold;
  parameters["maximum_speed_cm_s"] = p.maximum_speed;
  parameters["minimum_complete_group_frame_pct"] = p.minimum_complete_group_frame_pct;
  parameters["volume_boundary_tolerance_cm"] = p.volume_boundary_tolerance;
  return parameters;
}

}  // namespace

// ---- quality control, gate, report ----
json::Value assemble_report(const Artifact& a, Gathered& g) {
  const json::Value& payload = *a.payload;
  const Parameters& p = a.p;
  const Counts& c = g.counts;
  const std::size_t n_ids = a.ids.size();
  Pairs pairs = pair_relations(a, g);
  json::Value individuals = json::Value::array();
  std::int64_t valid_rows = 0;
  for (std::size_t i = 0; i < n_ids; ++i) {
    valid_rows += g.state[i].valid;
    individuals.push_back(individual(a, g.state[i], a.ids[i]));
  }

  std::int64_t expected_rows;
  // Expected rows are frames times identities, for example 1000 * 5 = 5000. The product is checked
  // since it is the denominator of the coverage, and signed overflow would be undefined behaviour.
  if (__builtin_mul_overflow(a.expected_frames, static_cast<std::int64_t>(n_ids), &expected_rows))
    throw std::overflow_error("expected row count out of range");
  // An absent or falsy value gives the fallback, and a value that is not text is rendered by
  // text_of, so the comparisons below can work on a plain string.
  auto text_or = [&](const char* key, const char* fallback) {
    const json::Value* v = member(payload, key);
    return v && py::truthy(*v) ? text_of(*v) : std::string(fallback);
  };
  const std::string calibration_status = text_or("calibration_status", "unknown");
  const double coverage = pct(valid_rows, expected_rows);
  const double stereo_share = pct(c.stereo_rows, valid_rows);
  const double ambiguity_share = pct(c.ambiguous_rows, valid_rows);
  json::Value blockers = json::Value::array(), cautions = json::Value::array();
  // The limits are strict: coverage of exactly 95 or ambiguity of exactly 1 does not block.
  // Blockers decide the gate status; cautions are only listed.
  if (coverage < 95) blockers.push_back("low_3d_coverage");
  if (stereo_share < 80) blockers.push_back("low_stereo_measured_fraction");
  if (ambiguity_share > 1) blockers.push_back("identity_ambiguity_above_one_percent");
  // Exact matches only. A missing status becomes "unknown" and so blocks as well.
  if (calibration_status != "unity_render_camera_model_physical_centimetres" && calibration_status != "physical" &&
      calibration_status != "calibrated_physical_centimetres")
    blockers.push_back("physical_calibration_missing");
  if (c.estimated_rows > 0) cautions.push_back("estimated_axes_present");
  const double complete_group_frame_pct = pct(c.complete_group_frames, a.expected_frames);
  // Measured against the complete group frames, not against all expected frames, so a low group
  // share does not lower this one too.
  const double complete_velocity_frame_pct = pct(c.complete_velocity_frames, c.complete_group_frames);
  const double kinematic_outlier_step_pct = pct(c.kinematic_outlier_steps, c.kinematic_steps);
  if (complete_group_frame_pct < p.minimum_complete_group_frame_pct)
    blockers.push_back("low_complete_group_frame_fraction");
  if (c.outside_volume_rows > 0) blockers.push_back("coordinates_outside_calibrated_volume");
  // One outlier step is enough for the caution; the blocker needs more than one percent. With 200
  // steps, 1 outlier only cautions, and 3 outliers do both.
  if (c.kinematic_outlier_steps > 0) cautions.push_back("kinematic_outlier_steps_excluded");
  if (kinematic_outlier_step_pct > 1) blockers.push_back("kinematic_outlier_steps_above_one_percent");
  const std::string validation_scope = text_or("validation_scope", "not_declared");
  // Tests for a prefix, so any scope that begins with "synthetic" gets the caution.
  if (validation_scope.rfind("synthetic", 0) == 0)
    cautions.push_back("synthetic_technical_validation_not_biological_validation");

  // A state with no samples (no complete group frame) has no bouts at all.
  std::vector<json::Value> event_bouts(kStateCount, json::Value::array());
  // The index k ties states, names and bouts together; the fixed indexes used for the events below
  // depend on that same order.
  for (std::size_t k = 0; k < kStateCount; ++k) event_bouts[k] = bouts(g.states[k], a.fps, p.minimum_bout);

  json::Value summary_doc = json::Value::object();
  for (const auto& [key, values] : g.group_series.lists()) summary_doc[key] = summary(values);
  // Has to be read before g.frame_rows is moved into the report at the end.
  const std::int64_t frame_row_count = static_cast<std::int64_t>(g.frame_rows.size());
  for (std::size_t k : {2u, 3u, 4u}) {
    std::int64_t active = 0;
    // Adds the boolean flag as 0 or 1. The share is then taken over the frame rows, not over the
    // number of samples of this state.
    for (const auto& [_, flag] : g.states[k]) active += flag;
    summary_doc[std::string(kStates[k]) + "_frame_pct"] = pct(active, frame_row_count);
  }
  summary_doc["proximity_bout_count"] = static_cast<std::int64_t>(pairs.proximity_bouts.size());
  summary_doc["proximity_bout_duration_s"] = summary(pairs.all_durations);
  summary_doc["fission_event_count"] = static_cast<std::int64_t>(g.fissions.size());
  summary_doc["fusion_event_count"] = static_cast<std::int64_t>(g.fusions.size());

  // Copies the raw payload value whatever its type, and writes null for a missing key so that the
  // key still appears in the report.
  auto copied = [&](const char* key) {
    const json::Value* v = member(payload, key);
    return v ? *v : json::Value(nullptr);
  };
  json::Value source = json::Value::object();
  source["tracking_schema"] = copied("schema");
  source["runtime_id"] = copied("runtime_id");
  source["identity_count"] = static_cast<std::int64_t>(n_ids);
  source["fps"] = a.fps;
  source["calibration_status"] = calibration_status;
  source["volume_calibration"] = copied("volume_calibration");
  source["validation_scope"] = validation_scope;

  json::Value gate = json::Value::object();
  // Must come before the move on the next line, since a moved-from list no longer tells whether
  // there were blockers. Even without blockers the status asks for a review and never grants
  // approval.
  gate["status"] = blockers.empty() ? "review_required" : "blocked";
  gate["blockers"] = std::move(blockers);
  gate["cautions"] = std::move(cautions);

  json::Value qc = json::Value::object();
  qc["expected_identity_rows"] = expected_rows;
  qc["valid_3d_rows"] = valid_rows;
  qc["valid_3d_coverage_pct"] = coverage;
  qc["stereo_measured_rows"] = c.stereo_rows;
  qc["stereo_measured_pct"] = stereo_share;
  qc["ambiguous_identity_rows"] = c.ambiguous_rows;
  qc["ambiguous_identity_pct"] = ambiguity_share;
  qc["estimated_axis_rows"] = c.estimated_rows;
  // Goes through g because c is a const view of the same counts, and moving from it would copy.
  qc["measurement_mode_counts"] = std::move(g.counts.mode_counts);
  qc["frames_with_two_or_more_identities"] = c.frames_with_two_or_more;
  qc["complete_group_frames"] = c.complete_group_frames;
  qc["complete_group_frame_pct"] = complete_group_frame_pct;
  qc["complete_velocity_frames"] = c.complete_velocity_frames;
  qc["complete_velocity_frame_pct"] = complete_velocity_frame_pct;
  qc["outside_volume_rows"] = c.outside_volume_rows;
  qc["kinematic_steps"] = c.kinematic_steps;
  qc["kinematic_outlier_steps"] = c.kinematic_outlier_steps;
  qc["kinematic_outlier_step_pct"] = kinematic_outlier_step_pct;
  qc["measurement_policy"] = copied("measurement_policy");
  qc["analysis_parameters"] = parameters_record(p);
  qc["publication_gate"] = std::move(gate);

  json::Value events = json::Value::object();
  // The bout count in the summary was taken from this list earlier; moving it any sooner would
  // spoil that count.
  events["proximity_bouts"] = std::move(pairs.proximity_bouts);
  events["schooling_bouts"] = std::move(event_bouts[0]);
  events["milling_bouts"] = std::move(event_bouts[1]);
  events["compact_bouts"] = std::move(event_bouts[2]);
  events["dispersed_bouts"] = std::move(event_bouts[3]);
  events["fragmentation_bouts"] = std::move(event_bouts[4]);
  events["fission_events"] = std::move(g.fissions);
  events["fusion_events"] = std::move(g.fusions);

  json::Value report = json::Value::object();
  report["schema"] = SCHEMA;
  report["source"] = std::move(source);
  report["summary"] = std::move(summary_doc);
  report["individuals"] = std::move(individuals);
  report["pairwise_relations"] = std::move(pairs.relations);
  report["quality_control"] = std::move(qc);
  report["events"] = std::move(events);
  report["time_series"] = std::move(g.frame_rows);
  return report;
}

}  // namespace zorvela::dedor_metrics::detail
