// The linking run: the detections linked frame by frame, the tracks repaired,
// listed with their QC and the identity audit, and the document published.
#include "group_tracker/linking.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/cpu_count.h"
#include "base/digest.h"
#include "base/lanes.h"
#include "base/track_paths.h"
#include "base/track_reader.h"
#include "identity_audit/audit_stages.h"
#include "identity_audit/identity_audit.h"
#include "link_stages.h"

namespace zorvela::group_tracker {

Value qc_for_track(const TrackState& track) {
  std::vector<double> costs;
  std::vector<std::int64_t> frames;
  std::set<std::int64_t> occlusion, swap;
  std::int64_t ambiguous = 0;
  for (const auto& r : track.rows) {
    const std::optional<Value> own = r->own(kAssignmentCost);
    const Value* cost = own ? &*own : member_of(*r, kAssignmentCost);
    double c = 0.0;
    if (cost && py::truthy(*cost)) {
      auto v = py::to_float(*cost);
      if (!v) throw std::invalid_argument("row assignment_cost cannot be read as a number");
      c = *v;
    }
    costs.push_back(c);
    if (!has_frame(*r)) throw std::out_of_range("row without a frame");
    const std::int64_t f = frame_of(*r);
    frames.push_back(f);
    if (flag(*r, kOcclusionRisk)) occlusion.insert(f);
    if (flag(*r, kSwapRisk) || flag(*r, kAmbiguity)) swap.insert(f);
    if (flag(*r, kAmbiguity)) ++ambiguous;
  }
  if (costs.empty()) costs.push_back(0.0);
  double sum = 0.0;
  for (double c : costs) sum += c;
  Value q = Value::object();
  q["identityId"] = track.identity_id;
  q["rowCount"] = static_cast<std::int64_t>(track.rows.size());
  q["firstFrame"] = frames.empty() ? Value() : Value(*std::min_element(frames.begin(), frames.end()));
  q["lastFrame"] = frames.empty() ? Value() : Value(*std::max_element(frames.begin(), frames.end()));
  q["meanAssignmentCost"] = sum / static_cast<double>(costs.size());
  q["maxAssignmentCost"] = *std::max_element(costs.begin(), costs.end());
  q["occlusionRiskFrames"] = std::vector<std::int64_t>(occlusion.begin(), occlusion.end());
  q["swapRiskFrames"] = std::vector<std::int64_t>(swap.begin(), swap.end());
  q["ambiguousAssignmentFrameCount"] = ambiguous;
  return q;
}

std::optional<std::string> primary_identity_id(const std::vector<TrackState>& tracks) {
  const TrackState* best = nullptr;
  for (const auto& t : tracks)
    if (!best || t.rows.size() > best->rows.size() ||
        (t.rows.size() == best->rows.size() && t.started_frame < best->started_frame))
      best = &t;
  if (!best) return std::nullopt;
  return best->identity_id;
}

namespace {

namespace stdfs = std::filesystem;

// Threads that list the identities' QC and audit rows side by side.
constexpr std::size_t kListingLanes = 8;
// The largest gap within one of the audit's tracklets, as add_continuity_qc runs it.
const std::int64_t kAuditGap = std::max<std::int64_t>(1, identity_audit::AnalyzeOptions{}.max_tracklet_gap_frames);

Value tracking_config_block(const SchoolTrackingConfig& c) {
  Value o = Value::object();
  const auto put = [&](const char* key, const char* field, Value typed) {
    const auto it = c.held.find(field);
    o[key] = it != c.held.end() ? *it : std::move(typed);
  };
  o["runtimeVersion"] = RUNTIME_VERSION;
  put("expectedAnimalCount", "expected_animal_count",
      c.expected_animal_count ? Value(*c.expected_animal_count) : Value());
  put("fps", "fps", c.fps);
  put("maxAssignmentDistancePx", "max_assignment_distance_px", c.max_assignment_distance_px);
  put("trackBufferFrames", "track_buffer_frames", c.track_buffer_frames);
  put("maxPredictionHorizonFrames", "max_prediction_horizon_frames", c.max_prediction_horizon_frames);
  o["incompleteObservationPolicy"] = "withhold_composite_and_translate_latent_group";
  put("velocityWeight", "velocity_weight", c.velocity_weight);
  put("distanceWeight", "distance_weight", c.distance_weight);
  put("sizeWeight", "size_weight", c.size_weight);
  put("confidenceWeight", "confidence_weight", c.confidence_weight);
  put("appearanceWeight", "appearance_weight", c.appearance_weight);
  put("velocitySmoothing", "velocity_smoothing", c.velocity_smoothing);
  put("ambiguousVelocitySmoothingFactor", "ambiguous_velocity_smoothing_factor", c.ambiguous_velocity_smoothing_factor);
  put("occlusionDistancePx", "occlusion_distance_px", c.occlusion_distance_px);
  put("occlusionLockFrames", "occlusion_lock_frames", c.occlusion_lock_frames);
  put("missedAssignmentCost", "missed_assignment_cost", c.missed_assignment_cost);
  put("ambiguityCostMargin", "ambiguity_cost_margin", c.ambiguity_cost_margin);
  put("antiSwapWindowFrames", "anti_swap_window_frames", c.anti_swap_window_frames);
  put("antiSwapAlignmentMargin", "anti_swap_alignment_margin", c.anti_swap_alignment_margin);
  put("minDetectionScore", "min_detection_score", c.min_detection_score);
  o["assignmentSolver"] = ASSIGNMENT_SOLVER;
  return o;
}

// A row as the identity audit reads it, handed over as its measures: the
// audit never needs a long session's rows as a document of their own, nor
// their names (its entry holds the identity's; they are never written out).
// The row's looks as the audit reads them.
identity_audit::Appearance audit_looks(const Row& row) {
  // With 16 values of the embedding at hand, those are what the audit reads;
  // the row's other members count only when the first of them is no number.
  if (row.appearance && row.appearance->size() >= 16) {
    std::vector<double> first;
    first.reserve(16);
    for (std::size_t i = 0; i < 16; ++i) {
      const auto v = identity_audit::safe_float(Value((*row.appearance)[i]));
      if (!v) break;
      first.push_back(*v);
    }
    if (!first.empty()) return identity_audit::Appearance(first);
  }
  Value looks = Value::object();
  for (auto it = row.begin(); it != row.end(); ++it)
    if (identity_audit::analysis_reads_row_member(it.key())) looks[it.key()] = it.value();
  if (row.appearance)
    for (std::size_t i = 0; i < row.appearance->size() && i < 16; ++i)
      looks["appearance_" + std::to_string(i)] = (*row.appearance)[i];
  return identity_audit::Appearance(identity_audit::row_appearance(looks));
}

// The audit's record of a row, its looks aside.
std::optional<identity_audit::Row> audit_row(const Row& row, std::uint32_t holder) {
  // A row the link made reads its made members too, as the written row holds them.
  const Value made = row.made_members ? row.indexed() : Value();
  const identity_audit::RowMeasures m =
      identity_audit::measure_row(row.made_members ? made : static_cast<const Value&>(row));
  if (!m.observed) return std::nullopt;
  identity_audit::Row r;
  r.frame = m.frame;
  r.xy = m.xy;
  r.flags = m.flags;
  r.assignment_cost = m.assignment_cost;
  r.holder = holder;
  return r;
}

// No stage adds members to a row from here on: the room each was given for
// them goes (a long session holds hundreds of thousands of rows).
void release_row_room(std::vector<TrackState>& tracks) {
  for (auto& t : tracks)
    for (auto& r : t.rows)
      if (r->is_object()) r->get_ref<Value::object_t&>().shrink_to_fit();
}

std::vector<TrackState*> by_identity(std::vector<TrackState>& tracks) {
  std::vector<TrackState*> ordered;
  for (auto& t : tracks) ordered.push_back(&t);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TrackState* a, const TrackState* b) { return a->identity_id < b->identity_id; });
  return ordered;
}

// The document's identities (their rows as markers) and QC, and the audit's
// rows of each.
struct ListedIdentities {
  Value identities = Value::array(), identity_qc = Value::array();
  identity_audit::ByIdentity audited;
};

ListedIdentities list_identities(Linked& linked, const std::vector<TrackState*>& ordered,
                                 const std::optional<std::string>& primary) {
  ListedIdentities listed;
  const std::size_t n = ordered.size();
  // Each identity's QC and audit rows read its own rows only, so they are
  // made side by side (a long session's rows take a tenth of its link), and
  // then listed in the identities' order. The audit's holders go by that
  // order, so they are numbered first.
  std::vector<std::uint32_t> holders(n);
  for (std::size_t k = 0; k < n; ++k)
    holders[k] = static_cast<std::uint32_t>(listed.audited.index_of(listed.audited.get(ordered[k]->identity_id)));
  std::vector<Value> qcs(n);
  std::vector<std::vector<identity_audit::Row>> rows(n);
  each_side_by_side(n, kListingLanes, [&](std::size_t k) {
    const TrackState* t = ordered[k];
    qcs[k] = qc_for_track(*t);
    // The rows the track holds, in frame order: the rows of its gaps are
    // never observed, so the audit is handed none of them.
    const auto in_order = rows_in_frame_order(*t);
    auto& listed_rows = rows[k];
    listed_rows.reserve(in_order.size());
    std::vector<const Row*> made_from;
    made_from.reserve(in_order.size());
    for (const RowPtr* r : in_order)
      if (auto row = audit_row(**r, holders[k])) {
        listed_rows.push_back(std::move(*row));
        made_from.push_back(r->get());
      }
    // The audit reads the looks only where a run of rows no more than its
    // gap apart (a tracklet) begins or ends, to stitch the runs: only those
    // rows are handed their looks.
    for (std::size_t i = 0; i < listed_rows.size(); ++i) {
      const bool begins = i == 0 || listed_rows[i].frame - listed_rows[i - 1].frame > kAuditGap;
      const bool ends = i + 1 == listed_rows.size() || listed_rows[i + 1].frame - listed_rows[i].frame > kAuditGap;
      if (begins || ends) listed_rows[i].appearance = audit_looks(*made_from[i]);
    }
  });
  for (std::size_t k = 0; k < n; ++k) {
    const TrackState* t = ordered[k];
    Value e = Value::object();
    e["identityId"] = t->identity_id;
    e["track_data"] = rows_marker(linked, k);
    e["qc"] = qcs[k];
    listed.identities.push_back(std::move(e));
    listed.identity_qc.push_back(std::move(qcs[k]));
    if (primary && !linked.primary && t->identity_id == *primary) linked.primary = k;
    auto& entry = listed.audited.get(t->identity_id);
    entry.rows.clear();
    entry.rows.reserve(rows[k].size());
    for (auto& row : rows[k]) entry.rows.push_back(&row);
    listed.audited.adopt_rows(std::move(rows[k]));
  }
  return listed;
}

Value link_provenance(const std::vector<const Detection*>& kept) {
  if (!kept.empty()) return detector_provenance_from_detection(*kept.front());
  Value provenance = Value::object();
  provenance["detector_validated_scope"] = MULTI_FISH_VALIDATION_SCOPE;
  provenance["detector_validation_warning_code"] = MULTI_FISH_VALIDATION_WARNING;
  return provenance;
}

// The link's summary: its counts of bodies, identities, frames and risks.
Value school_summary(const SchoolLink& s, std::size_t kept, std::int64_t correction_count, const Value& primary) {
  const auto expected = s.config.expected_animal_count;
  const auto& visible_counts = s.visible_counts;
  const bool counting = expected && *expected != 0;
  std::int64_t at_or_above = 0;
  double visible_sum = 0.0;
  for (auto v : visible_counts) {
    visible_sum += static_cast<double>(v);
    if (counting && v >= *expected) ++at_or_above;
  }
  // Each track's risk frames are read side by side (a long session's rows
  // are a tenth of a second of this, serially), then joined; a row that
  // cannot be read fails as reading the tracks in turn would: its track's
  // first, the lowest track's.
  const std::size_t n = s.tracks.size();
  std::vector<std::set<std::int64_t>> occlusion(n), swap(n);
  std::vector<std::int64_t> ambiguous(n, 0);
  each_side_by_side(n, kListingLanes, [&](std::size_t k) {
    for (const auto& r : s.tracks[k].rows) {
      const std::int64_t f = frame_of(*r);
      if (flag(*r, kOcclusionRisk)) occlusion[k].insert(f);
      if (flag(*r, kSwapRisk) || flag(*r, kAmbiguity)) swap[k].insert(f);
      if (flag(*r, kAmbiguity)) ++ambiguous[k];
    }
  });
  std::set<std::int64_t> occlusion_frames, swap_frames;
  std::int64_t ambiguous_rows = 0;
  for (std::size_t k = 0; k < n; ++k) {
    occlusion_frames.insert(occlusion[k].begin(), occlusion[k].end());
    swap_frames.insert(swap[k].begin(), swap[k].end());
    ambiguous_rows += ambiguous[k];
  }
  Value summary = Value::object();
  summary["runtimeVersion"] = RUNTIME_VERSION;
  summary["inputDetectionCount"] = static_cast<std::int64_t>(kept);
  summary["observedIdentityCount"] = static_cast<std::int64_t>(s.tracks.size());
  summary["expectedAnimalCount"] = expected ? Value(*expected) : Value();
  summary["frameCountWithDetections"] = static_cast<std::int64_t>(visible_counts.size());
  summary["meanVisibleIdentityCount"] =
      visible_counts.empty() ? 0.0 : visible_sum / static_cast<double>(visible_counts.size());
  summary["framesAtOrAboveExpectedCountPct"] =
      counting && !visible_counts.empty()
          ? Value(100.0 * static_cast<double>(at_or_above) / static_cast<double>(visible_counts.size()))
          : Value();
  summary["unassignedDetectionCount"] = s.unassigned;
  summary["incompleteObservationFrameCount"] = s.incomplete_frames;
  summary["occlusionRiskFrameCount"] = static_cast<std::int64_t>(occlusion_frames.size());
  summary["swapRiskFrameCount"] = static_cast<std::int64_t>(swap_frames.size());
  summary["ambiguousAssignmentFrameCount"] = ambiguous_rows;
  summary["antiSwapCorrectionCount"] = correction_count;
  summary["assignmentSolver"] = ASSIGNMENT_SOLVER;
  summary["primaryIdentityId"] = primary;
  return summary;
}

// The identity audit over the listed rows, its figures added to the summary.
void add_continuity_qc(Value& doc, identity_audit::ByIdentity&& audited, const SchoolTrackingConfig& config) {
  identity_audit::AnalyzeOptions audit;
  audit.expected_animal_count = config.expected_animal_count;
  audit.occlusion_distance_px = config.occlusion_distance_px;
  Value qc = identity_audit::analyze_identity_rows(std::move(audited), doc, audit);
  Value& summary = doc["schoolTrackingSummary"];
  summary["identityReliabilityScore"] = qc.at("overallReliabilityScore");
  summary["identityReviewTargetCount"] = static_cast<std::int64_t>(qc.at("reviewTargets").size());
  summary["trackletGraphCandidateCount"] = qc.at("trackletGraph").at("candidateCount");
  doc["nativeIdentityContinuityQc"] = std::move(qc);
}

// What the heap freed given back to the system: the stages free much of a
// long session's records on many threads, whose heaps keep the pages, and
// the next stage's records would otherwise add up with them.
void give_back_freed_pages() { malloc_trim(0); }

// With `spent` (the detections `all` is), they go once linked: no stage
// after the frame link reads them, and a long session holds hundreds of
// thousands.
Linked link_school(const std::vector<Detection>& all, const std::string& project_id, const std::string& video_id,
                   const std::optional<std::string>& relative_path, const SchoolTrackingConfig& config,
                   std::vector<Detection>* spent = nullptr) {
  std::vector<const Detection*> kept = kept_detections(all, config);
  // The sidecar's rows come in frame order, and then each frame's kept
  // detections are a run of them: a long session's lists by frame took
  // some 35 MB beside its rows. Others are grouped by frame.
  const bool in_order = std::is_sorted(kept.begin(), kept.end(),
                                       [](const Detection* a, const Detection* b) { return a->frame < b->frame; });
  std::map<std::int64_t, std::vector<const Detection*>> by_frame;
  if (!in_order) by_frame = frames_of(kept);
  else if (!kept.empty()) check_frame_span(kept.front()->frame, kept.back()->frame);
  SchoolLink s(config);
  s.tracks.reserve(16);
  s.body_length = median_body_length(kept);
  Value provenance = link_provenance(kept);
  if (in_order) {
    std::vector<const Detection*> list;
    for (std::size_t i = 0; i < kept.size();) {
      std::size_t end = i;
      while (end < kept.size() && kept[end]->frame == kept[i]->frame) ++end;
      list.assign(kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + static_cast<std::ptrdiff_t>(end));
      link_frame(s, kept[i]->frame, list);
      i = end;
    }
  } else {
    for (const auto& [f, list] : by_frame) link_frame(s, f, list);
  }
  const std::size_t kept_count = kept.size();
  // What the frame link kept of each track beside its rows, their costs and
  // risk frames (the rows carry both), no later stage reads.
  for (auto& t : s.tracks) {
    std::vector<double>().swap(t.assignment_costs);
    std::set<std::int64_t>().swap(t.occlusion_risk_frames);
    std::set<std::int64_t>().swap(t.swap_risk_frames);
  }
  if (spent) {
    decltype(by_frame)().swap(by_frame);
    std::vector<const Detection*>().swap(kept);
    std::vector<Detection>().swap(*spent);
    give_back_freed_pages();
  }

  Value corrections = repair_swaps(s.tracks, config);
  release_row_room(s.tracks);
  give_back_freed_pages();
  std::vector<TrackState*> ordered = by_identity(s.tracks);
  Linked linked;
  linked.marker = "zorvela-rows-" + uuid4() + "-";
  linked.fps = config.fps;
  const auto primary = primary_identity_id(s.tracks);
  ListedIdentities listed = list_identities(linked, ordered, primary);
  Value primary_rows = linked.primary ? Value(rows_marker(linked, *linked.primary)) : Value::array();

  Value doc = Value::object();
  doc["format"] = TRACK_FORMAT;
  doc["recordingId"] = video_id;
  doc["experimentId"] = project_id;
  doc["experimentScenarioId"] =
      provenance.contains("experiment_scenario_id") ? provenance["experiment_scenario_id"] : Value();
  doc["scientificProfileId"] = "adult-side-shoal-v1";
  doc["relativePath"] = relative_path && !relative_path->empty()
                            ? *relative_path
                            : track_paths::relative_track_text(project_id, video_id);
  doc["createdAt"] = utc_now();
  doc["sourceToolId"] = "zorvela-native-school-tracker";
  doc["importFormat"] = "native_detection_linking_v2";
  doc["selectionStrategy"] = "expected_count_then_longest_track";
  doc["detectorProvenance"] = provenance;
  doc["validationScope"] = provenance.value("detector_validated_scope", std::string(MULTI_FISH_VALIDATION_SCOPE));
  doc["validationWarningCode"] =
      provenance.value("detector_validation_warning_code", std::string(MULTI_FISH_VALIDATION_WARNING));
  doc["primaryIdentityId"] = primary ? Value(*primary) : Value();
  doc["track_data"] = std::move(primary_rows);
  doc["identities"] = std::move(listed.identities);
  doc["trackingConfig"] = tracking_config_block(config);
  doc["identityQc"] = listed.identity_qc;
  const auto correction_count = static_cast<std::int64_t>(corrections.size());
  doc["antiSwapCorrections"] = std::move(corrections);
  Value summary = school_summary(s, kept_count, correction_count, doc["primaryIdentityId"]);
  doc["schoolTrackingSummary"] = std::move(summary);
  add_continuity_qc(doc, std::move(listed.audited), config);
  give_back_freed_pages();
  linked.doc = std::move(doc);
  linked.tracks = std::move(s.tracks);  // the elements stay where `ordered` points
  linked.ordered = std::move(ordered);
  return linked;
}

}  // namespace

Value link_school_detections_to_tracks(const std::vector<Detection>& all, const std::string& project_id,
                                       const std::string& video_id, const std::optional<std::string>& relative_path,
                                       const SchoolTrackingConfig& config) {
  return whole_document(link_school(all, project_id, video_id, relative_path, config));
}

Value run_native_school_tracking_from_detections(const RunOptions& o) {
  std::int64_t rows_read = 0;
  auto detections = load_detections(o.detections_path, &rows_read, false);
  // Rows of which not one could be read are a broken file, not a video
  // without fish: linking them would publish an empty track as a success.
  if (detections.empty() && rows_read > 0)
    throw std::invalid_argument("detections file " + o.detections_path + " holds " + std::to_string(rows_read) +
                                (rows_read == 1 ? " row" : " rows") + " and not one with a usable centre");
  // The rows are in frame order: the first and the last say the span.
  if (o.video_frames && !detections.empty()) {
    const std::int64_t first = detections.front().frame, last = detections.back().frame;
    if (first < 0 || last > *o.video_frames)
      throw std::invalid_argument("detections file " + o.detections_path + " holds a row at frame " +
                                  std::to_string(first < 0 ? first : last) + ", outside the " +
                                  std::to_string(*o.video_frames) +
                                  " frames of its video; a frame number beyond the video is taken as corrupt");
  }
  if (!o.video_frames && !detections.empty()) {
    const std::int64_t first = detections.front().frame, last = detections.back().frame;
    const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    const std::uint64_t rows = detections.size();
    const bool clip = o.clip_frames && *o.clip_frames > 0;
    const std::uint64_t by_rows = rows * static_cast<std::uint64_t>(kFramesPerRow);
    // A header's count is an estimate: twice it still tells frames from milliseconds.
    const std::uint64_t paid = clip ? std::max(by_rows, 2 * static_cast<std::uint64_t>(*o.clip_frames) + 1000)
                                    : static_cast<std::uint64_t>(kFreeFrameSpan) + by_rows;
    if (span > paid)
      throw std::invalid_argument(
          "detections file " + o.detections_path + " holds " + std::to_string(rows) + (rows == 1 ? " row" : " rows") +
          " spanning frames " + std::to_string(first) + " to " + std::to_string(last) +
          (clip ? ", far more than the " + std::to_string(*o.clip_frames) + " frames of its video"
                : ", far more frames than its rows give") +
          "; frame numbers that far apart (times in milliseconds?) are taken as corrupt");
  }
  SchoolTrackingConfig config;
  // A count of 0 would start no identity and publish an empty track as a
  // success; it means "no count" here as everywhere else.
  config.expected_animal_count =
      o.expected_animal_count && *o.expected_animal_count != 0 ? o.expected_animal_count : std::nullopt;
  config.fps = o.fps;
  config.max_assignment_distance_px = o.max_assignment_distance_px;
  config.track_buffer_frames = o.track_buffer_frames;
  config.occlusion_distance_px = o.occlusion_distance_px;
  config.occlusion_lock_frames = o.occlusion_lock_frames;
  config.ambiguity_cost_margin = o.ambiguity_cost_margin;
  config.anti_swap_window_frames = o.anti_swap_window_frames;
  config.anti_swap_alignment_margin = o.anti_swap_alignment_margin;
  config.appearance_weight = o.appearance_weight;
  config.min_detection_score = o.min_detection_score;
  config.held = o.held;
  // A count of 0 is linked as none, and written so.
  if (!config.expected_animal_count) config.held.erase("expected_animal_count");
  if (o.gates_from_body_length) {
    std::vector<const Detection*> all;
    all.reserve(detections.size());
    for (const auto& d : detections) all.push_back(&d);
    // Distances in pixels fit one size of animal only: at every size the
    // gate and the near-duplicate distance are the bodies' own multiples.
    if (const double body = median_body_length(all); body > 0) {
      const double duplicate = std::max(2.0, kOcclusionBodyShare * body);
      config.near_duplicate_distance_px = duplicate;
      config.max_assignment_distance_px = std::max(4.0, kGateBodyLengths * body);
      if (body < kSmallBodyPx) config.occlusion_distance_px = std::min(config.occlusion_distance_px, duplicate);
      // The distances linked by are the ones written.
      config.held.erase("max_assignment_distance_px");
      config.held.erase("occlusion_distance_px");
    }
  }
  const stdfs::path out(o.output_track_path);
  Linked linked = link_school(detections, o.project_id, o.video_id, o.project_id + "/" + out.filename().string(),
                              config, &detections);
  Value result = Value::object();
  result["track_artifact_path"] = o.output_track_path;
  result["detections_path"] = o.detections_path;
  result["format"] = TRACK_FORMAT;
  result["runtime_version"] = RUNTIME_VERSION;
  result["summary"] = linked.doc["schoolTrackingSummary"];
  result["identity_qc"] = linked.doc["identityQc"];
  // Written out in pieces: a long session's text is as large as the document
  // itself. The rows go as they are written; what is left of the link's
  // records goes while the disk takes the last of the text.
  // The track's index is made as its text goes: a long track is not read back for it.
  // The staged file is renamed onto the output path, so a link there is
  // replaced and the file it pointed to is left alone.
  track_reader::WrittenIndex index(o.index_at_bytes);
  track_paths::write_track_file_pieces(
      out, [&](const fs::AtomicPieceSink& sink) { write_document(linked, sink, &index); },
      [&] {
        { const Linked written = std::move(linked); }
        // The rows were let go a few at a time among the index's entries:
        // their pages go back before the index is published beside them.
        give_back_freed_pages();
      },
      &index, track_paths::LinkAtTarget::Replace);
  return result;
}

}  // namespace zorvela::group_tracker
