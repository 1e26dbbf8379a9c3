// The identity QC report, the suggested ledger and applying corrections.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/atomic_file.h"
#include "base/large_files.h"
#include "base/pyvalue.h"
#include "base/read_error.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "base/track_reader.h"
#include "base/whole_number.h"
#include "common/csv.h"
#include "common/py_error.h"
#include "identity_audit/audit_stages.h"
#include "identity_audit/identity_audit.h"

namespace zorvela::identity_audit {

namespace {

namespace stdfs = std::filesystem;

// The shared target for references to absent members; it lives as long as the program, so
// `member()` can return a reference to it at no risk of dangling.
const Value kNull;

// Reads a member without throwing: both a value that is no object and an absent key give null, so
// lookups can be chained, as with `trackingConfig` below. The reference points into `obj`, so it
// must not be used after `obj` changes or goes.
const Value& member(const Value& obj, const char* key) {
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// A copy rather than a reference, for values that are stored in a result of their own.
Value member_or_null(const Value& obj, const char* key) { return member(obj, key); }

// A large value let go without allocating, should memory run out on the way.
struct Released {
  // The destructor hands whatever is still held to `json::release`, on normal return and during
  // unwinding alike. Moving `value` out beforehand is allowed; the destructor then sees just what
  // the move left. With copying deleted and no move declared, one holder answers for one value.
  Value value;
  Released(Value v) : value(std::move(v)) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() { json::release(value); }
};

}  // namespace

// The rows read here point into `artifact`, which the caller's reference keeps alive until the
// report is finished.
Value analyze_identity_artifact(const Value& artifact, const AnalyzeOptions& options) {
  return analyze_identity_rows(identity_rows_from_artifact(artifact), artifact, options);
}

// Builds the report in dependent steps: settings, frame span, tracklets and summaries per
// identity, then crossings and stitch candidates, review targets from both, visibility, and last
// the gate that weighs them. The suggested ledger comes at the very end because it reads the
// report itself.
Value analyze_identity_rows(ByIdentity&& rows, const Value& artifact, const AnalyzeOptions& options) {
  // Takes ownership, so the Row records outlive the tracklets and crossings below, which refer to
  // them by pointer.
  ByIdentity by = std::move(rows);
  const Value& config = member(artifact, "trackingConfig");

  // A count given in the options wins, even 0. A 0 from the document counts as not configured and
  // is reported as null, while a 0 from the options is reported as 0. Both turn the count checks
  // off.
  std::optional<std::int64_t> expected = options.expected_animal_count;
  if (!expected) {
    const std::int64_t r = safe_int(member(config, "expectedAnimalCount"), 0);
    if (r != 0) expected = r;
  }
  double occlusion = 24.0;
  // An option is used exactly as given, 0 included, whereas a 0 in the document means the default
  // of 24.0. The dereference below relies on the fallback handed to `safe_float`.
  if (options.occlusion_distance_px) {
    occlusion = *options.occlusion_distance_px;
  } else {
    const double d = *safe_float(member(config, "occlusionDistancePx"), 24.0);
    occlusion = d != 0.0 ? d : 24.0;
  }

  // Without rows the span stays (0, 0) and the frame count 0.
  std::pair<std::int64_t, std::int64_t> span{0, 0};
  std::int64_t frame_count = 0;
  bool any = false;
  for (const auto& e : by.entries)
    for (const Row* r : e.rows) {
      // The first row seeds both ends; starting from the initial zeros would pull every span down
      // to frame 0. Rows at frames 5 and 9 give the span (5, 9).
      if (!any) span = {r->frame, r->frame};
      span.first = std::min(span.first, r->frame);
      span.second = std::max(span.second, r->frame);
      any = true;
    }
  // Both ends count, so the span (5, 9) holds 9 - 5 + 1 = 5 frames, whether or not each has rows.
  if (any) frame_count = std::max<std::int64_t>(0, span.second - span.first + 1);

  // Identities in code-point order for tracklets and summaries.
  std::vector<std::size_t> order(by.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted, not the entries: row holders and frame positions refer to entries by
  // index, and moving the entries would make those point at other identities. std::string compares
  // bytes as unsigned, which for UTF-8 text is code-point order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return by.entries[a].id < by.entries[b].id; });
  std::vector<std::vector<Tracklet>> tracklets_of(by.size());
  std::vector<const Tracklet*> all_tracklets;
  Value summaries = Value::array();
  std::vector<double> reliability_values;
  for (std::size_t i : order) {
    const auto& e = by.entries[i];
    // Each slot is filled once, before addresses of its tracklets are taken. Assigning to it again
    // later would leave `all_tracklets` with dangling pointers.
    tracklets_of[i] = split_tracklets(e.id, e.rows, options.max_tracklet_gap_frames);
    for (const auto& t : tracklets_of[i]) all_tracklets.push_back(&t);
    // The span passed is that of the whole document, not of this identity, so an identity is
    // measured against the full recording.
    Value s = identity_summary(e.id, e.rows, tracklets_of[i].size(), span);
    // Read before the summary is moved into the list on the next line.
    reliability_values.push_back(s["reliabilityScore"].get<double>());
    summaries.push_back(std::move(s));
  }

  // The distance used here is the resolved one, and it is also what the report publishes as
  // `occlusionDistancePx`.
  const auto events = crossing_events(by, occlusion);
  const auto candidates =
      build_stitch_candidates(all_tracklets, options.max_stitch_gap_frames, options.max_stitch_distance_px);
  // Targets draw on both the crossings and the candidates, so they are made after the two.
  const auto targets = review_targets(by, events, candidates, options.review_window_frames);

  // Visible entries per frame, the frames a walk in order gives.
  std::int64_t visible_total = 0;
  // The total of observed rows over all identities; divided by the frame count further down it
  // gives the mean number visible.
  for (const auto& e : by.entries) visible_total += static_cast<std::int64_t>(e.rows.size());
  std::vector<std::int64_t> under_expected;
  std::int64_t under_expected_count = 0;
  // A negative count passes this test but yields no frames: `without_rows` returns at once and no
  // frame has fewer than a negative number of entries. It still blocks in the gate, since no
  // identity count equals it.
  if (expected && *expected != 0) {
    // Frames from `from` up to the next frame with rows hold none. A corrupt
    // frame number can make the span huge: they are counted arithmetically
    // and only the first 250 listed.
    std::int64_t from = span.first;
    // Accounts for the empty frames from `from` up to, but not including, `to`. With 2 expected
    // and one row each at frames 3 and 7, frame 3 counts 1, the gap 4 to 6 counts 3 when the walk
    // reaches 7, and frame 7 counts 1: five in all.
    const auto without_rows = [&](std::int64_t to) {
      if (*expected <= 0 || to <= from) return;
      under_expected_count += to - from;
      // The list's size is part of the loop condition, so a gap of billions of frames costs at
      // most 250 steps.
      for (std::int64_t f = from; f < to && under_expected.size() < 250; ++f) under_expected.push_back(f);
    };
    // Frames must arrive in ascending order, as `each_frame_position` gives them; the gap
    // arithmetic depends on it.
    each_frame_position(by, [&](const std::vector<FramePosition>& frame) {
      const std::int64_t f = frame.front().frame;
      without_rows(f);
      if (static_cast<std::int64_t>(frame.size()) < *expected) {
        ++under_expected_count;
        // The count goes on past the cap; the list stops at 250 frames.
        if (under_expected.size() < 250) under_expected.push_back(f);
      }
      // This frame is now settled, whether it had enough entries or not, so the next gap starts
      // behind it.
      from = f + 1;
    });
    // The span is examined even without rows: (0, 0) holds one frame.
    without_rows(span.second + 1);
  }

  // Stays 0 when there is no identity, which falls under the limit of 70 below and blocks
  // publication.
  double overall = 0.0;
  if (!reliability_values.empty()) {
    // A plain mean: an identity with ten rows weighs as much as one with ten thousand. Scores of
    // 90 and 60 give 75, a caution; 90 and 40 give 65, a blocker.
    double sum = 0.0;
    for (double v : reliability_values) sum += v;
    overall = sum / static_cast<double>(reliability_values.size());
  }
  std::int64_t cross_candidates = 0;
  for (const auto& c : candidates) cross_candidates += c.cross_identity ? 1 : 0;

  Value blockers = Value::array(), cautions = Value::array();
  // Null and 0 both mean that no count was configured, so neither check of numbers applies.
  const bool counting = expected && *expected != 0;
  // `by.size()` counts entries, so an identity whose row list is empty is counted as well.
  if (counting && static_cast<std::int64_t>(by.size()) != *expected)
    blockers.push_back("Observed identity count does not match expected animal count.");
  if (counting && under_expected_count > 0)
    cautions.push_back("Some frames have fewer visible identities than the configured animal count.");
  if (!events.empty())
    cautions.push_back("Close crossings/occlusions require review before identity-critical statistics.");
  if (cross_candidates > 0) cautions.push_back("Tracklet graph contains plausible cross-identity stitch candidates.");
  // Tested on the unrounded mean: 69.996 is published as 70.0 but still blocks. Exactly 70 is a
  // caution and exactly 85 raises nothing.
  if (overall < 70)
    blockers.push_back("Identity reliability score is low; use group-level statistics or manual review.");
  else if (overall < 85)
    cautions.push_back("Identity reliability is moderate; report identity uncertainty in exported results.");

  Value report = Value::object();
  report["schema"] = IDENTITY_QC_VERSION;
  report["createdAt"] = utc_now();
  report["recordingId"] = member_or_null(artifact, "recordingId");
  report["experimentId"] = member_or_null(artifact, "experimentId");
  report["expectedAnimalCount"] = expected ? Value(*expected) : Value();
  report["observedIdentityCount"] = static_cast<std::int64_t>(by.size());
  report["frameSpan"] = Value::object();
  report["frameSpan"]["startFrame"] = span.first;
  report["frameSpan"]["endFrame"] = span.second;
  report["frameSpan"]["frameCount"] = frame_count;
  // Rounding is for the published figure; the gate above has already used the full value.
  report["overallReliabilityScore"] = round_half_even(overall, 2);
  report["identitySummaries"] = std::move(summaries);
  Value published = Value::array();
  // `published_tracklet` makes the output form, without the row pointers a Tracklet carries.
  for (const Tracklet* t : all_tracklets) published.push_back(published_tracklet(*t));
  report["tracklets"] = std::move(published);
  Value graph = Value::object();
  graph["maxGapFrames"] = options.max_stitch_gap_frames;
  graph["maxDistancePx"] = options.max_stitch_distance_px;
  // The number of candidates of either kind; those that join two different identities are counted
  // again on their own in the next member.
  graph["candidateCount"] = static_cast<std::int64_t>(candidates.size());
  graph["crossIdentityCandidateCount"] = cross_candidates;
  Value list = Value::array();
  for (const auto& c : candidates) list.push_back(c.to_json());
  graph["candidates"] = std::move(list);
  report["trackletGraph"] = std::move(graph);
  Value crossings = Value::object();
  crossings["occlusionDistancePx"] = occlusion;
  crossings["eventCount"] = static_cast<std::int64_t>(events.size());
  Value event_list = Value::array();
  // At most 250 events are written out, while `eventCount` above holds the full number.
  for (std::size_t i = 0; i < events.size() && i < 250; ++i) event_list.push_back(events[i].to_json());
  crossings["events"] = std::move(event_list);
  report["crossingEvents"] = std::move(crossings);
  Value target_list = Value::array();
  for (const auto& t : targets) target_list.push_back(t.to_json());
  report["reviewTargets"] = std::move(target_list);
  Value visibility = Value::object();
  visibility["underExpectedFrameCount"] = under_expected_count;
  visibility["underExpectedFrames"] = under_expected;
  // Averaged over every frame of the span, empty ones included: one row at frame 3 and one at
  // frame 7 give 2 / 5 = 0.4. Without rows the frame count is 0 and the division is skipped.
  visibility["meanVisibleIdentityCount"] =
      frame_count > 0 ? static_cast<double>(visible_total) / static_cast<double>(frame_count) : 0.0;
  report["visibility"] = std::move(visibility);
  Value gate = Value::object();
  // Chosen before the two lists are moved into the gate, because after the moves they can no
  // longer be asked whether they are empty. A single blocker outranks any number of cautions.
  gate["status"] = !blockers.empty() ? "blocked" : !cautions.empty() ? "caution" : "pass";
  gate["blockers"] = std::move(blockers);
  gate["cautions"] = std::move(cautions);
  report["publicationGate"] = std::move(gate);
  // Reads the graph, the schema and the score out of `report`, so those must be set by now. The
  // ledger is attached only afterwards and therefore does not appear inside itself. Its threshold
  // here is fixed at 0.72, whatever the options say.
  Value ledger = build_suggested_correction_ledger(artifact, report, 0.72);
  report["suggestedCorrectionLedger"] = std::move(ledger);
  return report;
}

// ---- suggested ledger ----

Value build_suggested_correction_ledger(const Value& artifact, const Value& qc, double min_stitch_confidence,
                                        const std::optional<Value>& as_given) {
  // `qc` may come from a caller, so nothing in it is taken for granted: without a graph or a
  // candidate list the lookups give null and the ledger holds no operations.
  const Value& graph = member(qc, "trackletGraph");
  const Value& candidates = member(graph, "candidates");
  Value operations = Value::array();
  if (py::truthy(candidates) && candidates.is_array()) {
    std::size_t number = 0;
    for (const Value& c : candidates) {
      // Advanced before any candidate is skipped, so the id keeps the candidate's place in the
      // report. If the first and third of three qualify, their ids end in 0001 and 0003.
      ++number;
      if (!c.is_object()) continue;
      double confidence = *safe_float(member(c, "stitchConfidence"), 0.0);
      // Not a no-op: -0.0 compares equal to 0.0, and the assignment replaces it with plain zero so
      // that no minus sign reaches the ledger.
      if (confidence == 0.0) confidence = 0.0;
      // A confidence equal to the threshold is kept.
      if (confidence < min_stitch_confidence) continue;
      const bool cross = py::truthy(member(c, "crossIdentity"));
      std::string digits = std::to_string(number);
      // Pads to four digits: 7 becomes "0007", while 12345 stays as it is.
      if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
      Value op = Value::object();
      op["operationId"] = "identity-correction-" + digits;
      op["status"] = "suggested";
      op["operationType"] = cross ? "reassign_tracklet_identity" : "confirm_within_identity_gap";
      const Value& kind = member(c, "candidateKind");
      // Null and the empty string both give way to the general reason.
      op["reason"] = py::truthy(kind) ? kind : Value("tracklet_graph_candidate");
      op["confidence"] = confidence;
      op["fromTrackletId"] = member(c, "fromTrackletId");
      op["toTrackletId"] = member(c, "toTrackletId");
      // For a cross-identity candidate the roles are swapped, because it is the later tracklet
      // that moves. If a tracklet of A is followed by one of B, the operation takes B's tracklet
      // from source B to target A, which matches `apply_reassign_tracklet_operation` moving
      // `toTrackletId`. Within one identity the order is left alone.
      op["sourceIdentityId"] = member(c, cross ? "toIdentityId" : "fromIdentityId");
      op["targetIdentityId"] = member(c, cross ? "fromIdentityId" : "toIdentityId");
      op["gapFrames"] = member(c, "gapFrames");
      op["predictedDistancePx"] = member(c, "predictedDistancePx");
      op["stitchCost"] = member(c, "stitchCost");
      op["requiresManualApproval"] = true;
      op["notes"] = cross
                        ? "Cross-identity tracklet reassign suggested; approve only after replay review."
                        : "Within-identity gap candidate; approve after checking missing frames if identity-critical.";
      operations.push_back(std::move(op));
    }
  }
  Value ledger = Value::object();
  ledger["schema"] = IDENTITY_CORRECTION_LEDGER_VERSION;
  ledger["createdAt"] = utc_now();
  ledger["recordingId"] = member(artifact, "recordingId");
  ledger["experimentId"] = member(artifact, "experimentId");
  ledger["sourceQcSchema"] = member(qc, "schema");
  ledger["sourceReliabilityScore"] = member(qc, "overallReliabilityScore");
  // Keeps the caller's own form of the number where there is one, so a threshold of 1 is written
  // as 1 and not as 1.0. The comparison above uses the double either way.
  ledger["minStitchConfidence"] = as_given ? *as_given : Value(min_stitch_confidence);
  // Taken before `operations` is moved into the ledger two lines down.
  ledger["operationCount"] = static_cast<std::int64_t>(operations.size());
  // Every operation above starts as "suggested", so none can be approved yet.
  ledger["approvedOperationCount"] = 0;
  ledger["operations"] = std::move(operations);
  Value safety = Value::object();
  safety["rawTrackIsNeverOverwritten"] = true;
  safety["applyOnlyApprovedOperationsByDefault"] = true;
  safety["manualReplayReviewRequired"] = true;
  ledger["safety"] = std::move(safety);
  return ledger;
}

Value build_identity_correction_ledger(const Value& artifact, double min_stitch_confidence,
                                       const std::optional<Value>& as_given) {
  // The report already carries a ledger made at 0.72; it is dropped, and a new one is built from
  // the same candidates with the caller's threshold.
  const Value qc = analyze_identity_artifact(artifact);
  return build_suggested_correction_ledger(artifact, qc, min_stitch_confidence, as_given);
}

// ---- applying corrections ----

namespace {

// The text of a value that counts as true, stripped; empty otherwise.
std::string operation_text(const Value& op, const char* key) {
  // Absent, null, false, 0 and "" all come back as the empty string, so callers need a single
  // test. An integer id 7 becomes "7" and " A " becomes "A".
  const Value& v = member(op, key);
  return py::truthy(v) ? strip_text(value_text(v)) : std::string();
}

// Stable, so rows of the same frame keep their order in the list; rows appended by a move come
// after those the identity already held.
void sort_by_frame(RowList& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->frame < b->frame; });
}

}  // namespace

// Checks everything before changing anything: on each of the failed results `by` is exactly as it
// was. `resolved` must have been made from this same `by`, since its tracklets point at the rows
// that are moved here.
Value apply_reassign_tracklet_operation(ByIdentity& by, const TrackletIndex& resolved, const Value& operation) {
  // The tracklet to move is the one under `toTrackletId`. The operation's own `sourceIdentityId`
  // is not consulted; the source is taken from the rows.
  const std::string tracklet_id = operation_text(operation, "toTrackletId");
  const std::string target = operation_text(operation, "targetIdentityId");
  Value result = Value::object();
  if (tracklet_id.empty() || target.empty()) {
    result["applied"] = false;
    result["reason"] = "missing_tracklet_or_target_identity";
    return result;
  }
  const Tracklet* t = resolved.find(tracklet_id);
  if (!t) {
    result["applied"] = false;
    result["reason"] = "tracklet_not_found";
    result["trackletId"] = tracklet_id;
    return result;
  }
  // The review's trade of two animals names the frames both were seen in
  // (the track's own frame numbers): only those rows of the tracklet move.
  const Value& start = member(operation, "startFrame");
  const Value& end = member(operation, "endFrame");
  // The range applies when both ends are integers. With one of them absent, or written as 10.0,
  // the whole tracklet moves.
  const bool ranged = start.is_number_integer() && end.is_number_integer();
  std::vector<Row*> rows;
  // Both ends belong to the range: 10 to 12 moves the rows of frames 10, 11 and 12. The tracklet's
  // own list is left untouched, so a later operation can resolve it again.
  for (Row* r : t->rows)
    if (!ranged || (r->frame >= start.get<std::int64_t>() && r->frame <= end.get<std::int64_t>())) rows.push_back(r);
  // Reached when the range lies outside the tracklet's frames.
  if (rows.empty()) {
    result["applied"] = false;
    result["reason"] = "tracklet_has_no_rows";
    result["trackletId"] = tracklet_id;
    return result;
  }
  // Each row leaves the identity that holds it now: the one the ledger
  // named, or the one an earlier operation moved it to (a part of a tracklet
  // may have moved on its own).
  const std::string source_id = by.entries[rows.front()->holder].id;
  // Grouped by holder so that each identity's list is filtered in one pass, with a set lookup per
  // row instead of a search through the moved rows.
  std::unordered_map<std::size_t, std::unordered_set<const Row*>> leaving;
  for (const Row* r : rows) leaving[r->holder].insert(r);
  // Removal comes before the append below. When the target already holds some of the rows, they
  // are taken out and put back once, rather than appearing twice.
  for (auto& [from, set] : leaving)
    std::erase_if(by.entries[from].rows, [&set](const Row* r) { return set.count(r) > 0; });
  auto& dest = by.get(target);  // may add an entry
  // An index and not a pointer, since entries can change address whenever a new identity is added.
  const auto holder = static_cast<std::uint32_t>(by.index_of(dest));
  // One record serves all the rows and is owned by `by`, so the pointers set below last as long as
  // the rows do.
  const RowMove* move = by.add_move(RowMove{target, member(operation, "operationId")});
  for (Row* r : rows) {
    // Replaces the record of any earlier move: a row moved from B to A and then to C carries only
    // the move to C.
    r->move = move;
    r->holder = holder;
    dest.rows.push_back(r);
  }
  // The moved rows were added at the end, so the list is out of frame order until this runs.
  // Moving frames 4 and 5 into a list of 1, 2 and 8 gives 1, 2, 8, 4, 5 first.
  sort_by_frame(dest.rows);
  result["applied"] = true;
  result["operationType"] = "reassign_tracklet_identity";
  result["trackletId"] = tracklet_id;
  result["sourceIdentityId"] = source_id;
  result["targetIdentityId"] = target;
  result["movedRowCount"] = static_cast<std::int64_t>(rows.size());
  return result;
}

namespace {

// A row of the corrected document: the row as read and its record, which
// carries its identity and any move.
struct OutRow {
  // The row object in the document as read; its address is also the key under which the piecewise
  // writer finds the row's place in the file.
  const Value* source;
  const Row* row;
};
// The rows of one identity to be written, in frame order. They point to records owned by
// `Corrections::by`, so the two have to stay together.
struct OutIdentity {
  std::size_t entry;  // into Corrections::by
  std::vector<OutRow> rows;
};
// What applying a ledger makes of a document, before any of it is written.
struct Corrections {
  // Owns the Row records and the move records; moving the whole struct keeps their addresses,
  // because the containers hand over their storage.
  ByIdentity by;
  std::vector<OutIdentity> identities;    // in code-point order of their ids
  Value primary;                          // the corrected "primaryIdentityId"
  // An index into `identities`, not into `by.entries`; unset when no identity has rows.
  std::optional<std::size_t> primary_at;  // the identity whose rows go under "track_data"
  Value applied = Value::array(), skipped = Value::array();
};

// Reads the rows, runs the ledger's operations in order, then settles which identities are written
// and which is primary. The result points into `artifact`, which must outlive it. Tracklets are
// cut with the default gap of one frame, so the ids in a ledger fit when its report was made with
// the same gap.
Corrections plan_corrections(const Value& artifact, const Value& ledger, bool approved_only) {
  if (!artifact.is_object()) throw std::invalid_argument("the track document is not a JSON object");
  if (!ledger.is_object()) throw std::invalid_argument("the correction ledger is not a JSON object");
  Corrections c;
  c.by = identity_rows_from_artifact(artifact);
  ByIdentity& by = c.by;
  // Tracklet ids mean what they meant when the ledger was made: resolve every
  // operation against the cut before the first move, so a later operation
  // cannot pick up a renumbered run of rows that nobody approved.
  const TrackletIndex resolved = tracklets_by_id(by);

  const Value& ops = member(ledger, "operations");
  if (py::truthy(ops) && ops.is_array()) {
    for (const Value& op : ops) {
      // Entries that are no objects leave no trace, neither among the applied nor among the
      // skipped.
      if (!op.is_object()) continue;
      const Value operation_id = member(op, "operationId");
      if (approved_only) {
        // Stripped and lower-cased, so " Approved " passes as approved.
        const std::string status = lower_text(operation_text(op, "status"));
        if (status != "approved") {
          Value r = Value::object();
          r["operationId"] = operation_id;
          r["reason"] = "not_approved";
          // An absent or empty status is reported as "missing", which tells it apart from one such
          // as "suggested".
          r["status"] = status.empty() ? std::string("missing") : status;
          c.skipped.push_back(std::move(r));
          continue;
        }
      }
      const std::string type = operation_text(op, "operationType");
      Value r;
      if (type == "reassign_tracklet_identity") {
        r = apply_reassign_tracklet_operation(by, resolved, op);
        // Added here because the function's result does not carry it, on success or on failure.
        r["operationId"] = operation_id;
      } else if (type == "confirm_within_identity_gap") {
        r = Value::object();
        // Counts as applied although no row changes: the approval itself is what is recorded.
        r["applied"] = true;
        r["operationType"] = "confirm_within_identity_gap";
        r["operationId"] = operation_id;
        r["effect"] = "provenance_only";
      } else {
        r = Value::object();
        r["applied"] = false;
        // The type as stripped text, so it is empty when the operation names none.
        r["operationType"] = type;
        r["operationId"] = operation_id;
        r["reason"] = "unsupported_operation_type";
      }
      (py::truthy(member(r, "applied")) ? c.applied : c.skipped).push_back(std::move(r));
    }
  }

  // The identities in code-point order, each with its observations only:
  // gap rows and members the audit does not read stay in the input file.
  std::vector<std::size_t> order;
  // An identity whose rows have all moved away is dropped. If B consisted of one tracklet and it
  // went to A, the corrected document has no B.
  for (std::size_t i = 0; i < by.size(); ++i)
    if (!by.entries[i].rows.empty()) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return by.entries[a].id < by.entries[b].id; });
  for (std::size_t i : order) {
    auto& e = by.entries[i];
    sort_by_frame(e.rows);
    OutIdentity out{i, {}};
    out.rows.reserve(e.rows.size());
    // The record goes along with the source row because the new identity and the move are held
    // there, not in the source.
    for (const Row* r : e.rows) out.rows.push_back(OutRow{r->source, r});
    c.identities.push_back(std::move(out));
  }

  // The document's primary identity is kept if it is a string and that identity still has rows.
  // Otherwise the first identity in code-point order takes its place, and with no identities at
  // all it stays null.
  const Value& wanted = member(artifact, "primaryIdentityId");
  for (std::size_t k = 0; k < c.identities.size() && !c.primary_at; ++k)
    if (wanted.is_string() && by.entries[c.identities[k].entry].id == wanted.get_ref<const std::string&>()) {
      c.primary = wanted;
      c.primary_at = k;
    }
  if (!c.primary_at && !c.identities.empty()) {
    c.primary = by.entries[c.identities.front().entry].id;
    c.primary_at = 0;
  }
  return c;
}

// An identity of the corrected document: its id and its rows, nothing else.
Value identity_entry(const ByIdentity::Entry& e, Value rows) {
  // Also called with a null in place of the rows, by the writer in pieces, which takes the member
  // names and their order from here.
  Value entry = Value::object();
  entry["identityId"] = e.id;
  entry["track_data"] = std::move(rows);
  return entry;
}

// The document's own members with the corrected ones set; `identities` and
// `rows` stand for the identities and the primary identity's rows.
Value corrected_members(const Value& artifact, Value identities, Value rows, const Corrections& c, const Value& ledger,
                        bool approved_only) {
  // Starts from a copy of the document, so members not named below are carried over as they are
  // and the input is not touched.
  Value corrected = artifact;
  corrected["identities"] = std::move(identities);
  corrected["primaryIdentityId"] = c.primary;
  corrected["track_data"] = std::move(rows);
  Value applied_ledger = ledger;
  applied_ledger["appliedAt"] = utc_now();
  applied_ledger["approvedOnly"] = approved_only;
  // Counts the operations that took effect, confirmations included. An approved reassignment whose
  // tracklet was not found is not among them, and with `approved_only` off, ones nobody approved
  // are.
  applied_ledger["approvedOperationCount"] = static_cast<std::int64_t>(c.applied.size());
  applied_ledger["appliedOperations"] = c.applied;
  applied_ledger["skippedOperations"] = c.skipped;
  corrected["identityCorrectionLedger"] = std::move(applied_ledger);
  return corrected;
}

// Sets the check of the corrected rows and the summary's figures; returns
// the application report.
Value finish_corrected(Value& corrected, Value qc, const Corrections& c) {
  // Called last, on a corrected document whose QC report is already made; `qc` must describe the
  // corrected rows, as its score becomes the output score.
  const auto applied_count = static_cast<std::int64_t>(c.applied.size());
  // The score and the target count are read before `qc` is moved into the document.
  const Value score = qc["overallReliabilityScore"];
  const auto target_count = static_cast<std::int64_t>(qc["reviewTargets"].size());
  corrected["nativeIdentityContinuityQc"] = std::move(qc);
  if (!corrected.contains("schoolTrackingSummary")) corrected["schoolTrackingSummary"] = Value::object();
  Value& summary = corrected["schoolTrackingSummary"];
  // A summary that exists but is no object is left as it is; the figures are then found in the QC
  // report alone.
  if (summary.is_object()) {
    summary["identityReliabilityScore"] = score;
    summary["identityReviewTargetCount"] = target_count;
    summary["identityCorrectionAppliedCount"] = applied_count;
  }

  Value report = Value::object();
  report["schema"] = IDENTITY_CORRECTION_APPLICATION_VERSION;
  report["createdAt"] = utc_now();
  report["appliedOperationCount"] = applied_count;
  report["skippedOperationCount"] = static_cast<std::int64_t>(c.skipped.size());
  report["appliedOperations"] = c.applied;
  report["skippedOperations"] = c.skipped;
  report["outputReliabilityScore"] = score;
  return report;
}

// The corrected document whole, its rows copied from the rows read.
Value corrected_document(const Value& artifact, const Corrections& c, const Value& ledger, bool approved_only) {
  Value identities = Value::array();
  for (const auto& out : c.identities) {
    Value rows = Value::array();
    // `row_object` applies the row's identity and any correction members to a copy of the source
    // row.
    for (const auto& r : out.rows) rows.push_back(r.row ? row_object(*r.row) : *r.source);
    identities.push_back(identity_entry(c.by.entries[out.entry], std::move(rows)));
  }
  // Copied out before `identities` is moved on the next line. The primary identity's rows stand in
  // the document twice, under the identity and at the top.
  Value primary_rows = c.primary_at ? identities[*c.primary_at]["track_data"] : Value::array();
  return corrected_members(artifact, std::move(identities), std::move(primary_rows), c, ledger, approved_only);
}

}  // namespace

std::pair<Value, Value> apply_identity_correction_ledger(const Value& artifact, const Value& ledger,
                                                         bool approved_only) {
  // The plan refers to rows inside `artifact`, so the corrected document is built while both are
  // alive.
  const Corrections c = plan_corrections(artifact, ledger, approved_only);
  Released corrected(corrected_document(artifact, c, ledger, approved_only));
  // The QC report is made from the corrected document with default options and is complete before
  // `finish_corrected` changes that document.
  Value report = finish_corrected(corrected.value, analyze_identity_artifact(corrected.value), c);
  return {std::move(corrected.value), std::move(report)};
}

// ---- files ----

namespace {

// Shifting by 20 divides by 1048576: 3500000000 bytes are shown as 3337 MB. If the size cannot be
// had, the message leaves it out instead of failing.
std::string too_large(const std::string& what, const std::string& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return what + " file " + path + (ec ? std::string() : " (" + std::to_string(size >> 20) + " MB)") +
         " is too large to read in the memory this process may use";
}

// A row of an identity, or of the document's own list of rows.
bool rows_place(track_reader::RowPlace place) {
  using track_reader::RowPlace;
  return place == RowPlace::TrackData || place == RowPlace::Identity || place == RowPlace::IdentityRowsAlias;
}
// `path` leads to the object whose member is being read, so the test tells whether that object is
// a row.
bool in_rows(const std::vector<std::string>& path) { return rows_place(track_reader::row_place(path)); }

// Sets up the shared reader: `keep` decides member by member what is held, and the callbacks turn
// its failures into this module's errors. They capture `what` and `path` by reference, which is
// sound because `reading` does not outlive the call.
Value read_document_kept(const std::string& path, const std::string& what, const json::KeepMember& keep) {
  track_reader::DocumentReading reading;
  reading.keep = keep;
  reading.object_only = true;
  reading.whole_numbers = true;
  reading.whole = [&what](const std::string& file) {
    int error = 0;
    // Declared outside the try block so that the checks after it can still see the result.
    std::optional<std::string> read;
    try {
      read = fs::try_read_file(file, &error);
    } catch (const std::bad_alloc&) {
      // Running out of memory while the file is loaded is reported as a file that is too large,
      // with its name and size.
      throw FileError(too_large(what, file));
    }
    // The file's read, its decoding and its parse fail as open() and json.load
    // do, in their words: a caller of the file operations gets what the
    // interpreter's own reader would give.
    if (!read) {
      // With no system error behind the failure there is no system message to quote, so a plain
      // message is used.
      if (error == 0) throw FileError("cannot read " + what + " file " + file, error);
      throw fs::ReadError(fs::os_error_message(error, file), file, error);
    }
    // The explicit move matters: returning `*read` alone would copy the whole text of the file.
    return std::move(*read);
  };
  reading.fault = [&what, &path](track_reader::DocumentFault fault, const json::ParseError* e, std::string_view text) {
    using F = track_reader::DocumentFault;
    switch (fault) {
      case F::ByteOrderMark:
        // The decoder reads the whole file before the parser meets the mark.
        if (auto why = text::utf8_decode_error(text)) throw csv::Utf8Error(*why, std::string(text));
        throw pyerr::Error("json.decoder.JSONDecodeError",
                           "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
      case F::NotUtf8: {
        // The decoder's own explanation is preferred; the general sentence stands in when it has
        // none.
        std::string message = text::utf8_decode_error(text).value_or(what + " file " + path + " is not valid UTF-8");
        throw csv::Utf8Error(message, std::string(text));
      }
      case F::NotJson: throw pyerr::Error("json.decoder.JSONDecodeError", e->what());
      case F::NotObject: throw std::invalid_argument(what + " file " + path + " does not hold a JSON object");
    }
  };
  reading.out_of_memory = [&what, &path] { throw FileError(too_large(what, path)); };
  return track_reader::read_track_document(path, reading);
}

// The track as the analysis reads it: every row without the members it
// never looks at, which are most of a wide row.
Value read_track_for_analysis(const std::string& path) {
  // An object without identities is a track of none: its report is blocked
  // and its ledger holds no operation.
  return read_document_kept(path, "track", [](const std::vector<std::string>& at, std::string_view key, const Value&) {
    // Members outside the rows are all kept, since the analysis needs the settings and ids there.
    // The filter drops only row members, so a document read this way must not be written out as a
    // corrected track.
    return !in_rows(at) || analysis_reads_row_member(key);
  });
}

}  // namespace

Value read_document(const std::string& path, const std::string& what) {
  return read_document_kept(path, what,
                            [](const std::vector<std::string>&, std::string_view, const Value&) { return true; });
}

std::string document_text(const Value& value) { return json::dumps(value, json::indented(2, false)); }

namespace {

void ensure_parent(const std::string& path) {
  // A bare file name has no parent path, and there is then nothing to create. Folders that already
  // exist are no error.
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) throw FileError("cannot create folder " + parent.string() + ": " + fs::os_error_text(ec.value()), ec.value());
}

// Whether two paths name one file, links and hard links included.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Identity is asked of the file system when both files exist, which is what finds links.
  if (stdfs::exists(a, ec) && stdfs::exists(b, ec)) {
    bool same = stdfs::equivalent(a, b, ec);
    if (!ec) return same;
  }
  // An output that does not exist yet can only be compared by its path. Resolving the parts that
  // do exist makes "out/../track.json" and "track.json" the same when `out` is a real folder.
  return stdfs::weakly_canonical(a, ec) == stdfs::weakly_canonical(b, ec);
}

void refuse_overwriting_input(const std::string& output, const std::string& input, const char* what) {
  if (same_file(output, input))
    throw std::invalid_argument(std::string(what) + " path " + output + " is the input file " + input +
                                "; the raw track and the ledger are never overwritten");
}

// In place, as the report and ledger files have always been written.
void write_in_place(const std::string& path, const std::string& text) {
  ensure_parent(path);
  auto fail = [&path] {
    // errno is saved first, because building the message could overwrite it.
    const int code = errno;
    throw FileError("cannot write " + path + ": " + fs::os_error_text(code), code);
  };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail();
  out << text;
  // A buffered stream may report a full disk only once its data goes out; flushing brings that
  // failure forward to the check below.
  out.flush();
  if (!out) fail();
}

}  // namespace

Value analyze_identity_track_file(const std::string& track_path, const std::optional<std::string>& output_path,
                                  std::optional<std::int64_t> expected_animal_count,
                                  std::optional<double> occlusion_distance_px) {
  // Checked before the track is read, so a wrong output path costs no long read.
  if (output_path) refuse_overwriting_input(*output_path, track_path, "output report");
  const Value doc = read_track_for_analysis(track_path);
  // Absent arguments stay absent, which lets the document's own settings apply; the remaining
  // limits keep their defaults.
  AnalyzeOptions options;
  options.expected_animal_count = expected_animal_count;
  options.occlusion_distance_px = occlusion_distance_px;
  Value report = analyze_identity_artifact(doc, options);
  if (output_path) write_in_place(*output_path, document_text(report));
  return report;
}

Value build_identity_correction_ledger_file(const std::string& track_path, const std::string& output_path,
                                            double min_stitch_confidence, const std::optional<Value>& as_given) {
  // The output is opened with truncation later on, so this has to come before any writing.
  refuse_overwriting_input(output_path, track_path, "output ledger");
  const Value doc = read_track_for_analysis(track_path);
  Value ledger = build_identity_correction_ledger(doc, min_stitch_confidence, as_given);
  write_in_place(output_path, document_text(ledger));
  return ledger;
}

namespace {

// The QC report of the corrected document made from the rows as they now
// stand, without the document: what reading it back would give. None where
// the ids would not read back as they are written.
std::optional<Value> corrected_rows_qc(const Corrections& c, const Value& artifact) {
  // Fresh records are needed because the analysis takes its rows over, while `c` is still required
  // for writing the track.
  ByIdentity again;
  for (const auto& out : c.identities) {
    const auto& e = c.by.entries[out.entry];
    // An id that is empty, has outer blanks or occurs twice would be read back differently from
    // how it is held here. Such a document takes the longer route through `corrected_document`.
    if (e.id.empty() || strip_text(e.id) != e.id || again.find(e.id)) return std::nullopt;
    auto& entry = again.get(e.id);
    const auto holder = static_cast<std::uint32_t>(again.index_of(entry));
    for (const Row* r : e.rows) {
      Row copy;
      copy.source = r->source;
      copy.appearance = r->appearance;
      // The row's "identity_id" as written, which always counts as true.
      copy.identity_id = r->move ? Value(r->move->to) : r->identity_id;
      copy.frame = r->frame;
      copy.xy = r->xy;
      copy.flags = r->flags;
      copy.assignment_cost = r->assignment_cost;
      // The index within `again`, which differs from the one in `c.by` whenever identities were
      // dropped or reordered.
      copy.holder = holder;
      entry.rows.push_back(again.add_row(std::move(copy)));
    }
  }
  // Default options, the same as the whole-document route uses, so both give the same report.
  return analyze_identity_rows(std::move(again), artifact, AnalyzeOptions{});
}

// A track read for correcting: its rows hold only what the audit reads, and
// each row's place in the file is known so that it can be read again whole
// when it is written out.
using SpannedTrack = track_reader::SpannedDocument;
using Span = track_reader::RowSpan;

std::unique_ptr<SpannedTrack> read_spanned_track(const std::string& path) {
  return track_reader::read_spanned_document(
      path,
      [](const std::vector<std::string>& at, std::string_view key, const Value&) {
        // Applies the same filter as `read_track_for_analysis`; what it drops is recovered from
        // the file by the recorded spans.
        return !in_rows(at) || analysis_reads_row_member(key);
      },
      rows_place);
}

// Writes the corrected document in pieces: the members from `corrected`,
// whose "identities" and "track_data" stand empty, and every row read again
// from the track file as it is written. The text is document_text() of the
// whole corrected document.
void write_corrected_in_pieces(const std::string& track_path, const SpannedTrack& track, const Corrections& c,
                               const Value& corrected, const std::string& output_path) {
  // The track is opened before the output is begun, so an unreadable input fails without starting
  // a new file.
  std::ifstream in(track_path, std::ios::binary);
  if (!in) {
    const int code = errno;
    if (code == 0) throw FileError("cannot read track file " + track_path, code);
    throw fs::ReadError(fs::os_error_message(code, track_path), track_path, code);
  }
  const json::WriteOptions form = json::indented(2, false);
  track_paths::write_track_file_pieces(output_path, [&](const fs::AtomicPieceSink& sink) {
    std::string piece;
    // Collects text and passes it on once a mebibyte has gathered. The helpers that append to
    // `piece` directly add little at a time, and the next `put` takes their text along.
    auto put = [&](std::string_view text) {
      piece += text;
      if (piece.size() >= (std::size_t{1} << 20)) {
        sink(piece);
        piece.clear();
      }
    };
    auto newline = [&](int depth) {
      piece += '\n';
      piece.append(static_cast<std::size_t>(2 * depth), ' ');
    };
    // The depth makes nested lines indent as they would inside the whole document.
    auto value_at = [&](const Value& value, int depth) { json::dump_pieces(value, form, put, depth); };
    auto key = [&](bool first, const std::string& name, int depth) {
      if (!first) piece += ',';
      newline(depth);
      // Written by the JSON writer, so names with quotes or non-ASCII letters come out as in
      // `document_text`.
      piece += json::dumps(Value(name), form);
      piece += ": ";
    };
    // Reused for every row, so its memory need not be obtained anew each time.
    std::string text;
    auto rows_at = [&](const OutIdentity& out, int depth) {
      // An empty array is written as "[]" on the same line, with no line break inside.
      if (out.rows.empty()) {
        put("[]");
        return;
      }
      piece += '[';
      for (std::size_t k = 0; k < out.rows.size(); ++k) {
        if (k) piece += ',';
        newline(depth + 1);
        const Span& span = track.spans.at(out.rows[k].source);
        // A span that no longer yields its text means that the file was altered after the first
        // reading; going on could mix two versions of the track.
        if (!track_reader::read_span_text(in, span, text))
          throw FileError("track file " + track_path + " changed while it was read");
        // The row is parsed with all its members, those left out of the first reading included;
        // one row at a time is held this way.
        Value row = json::loads_whole(text);
        // The id and the correction members come from the record, the rest from the text just
        // read.
        if (out.rows[k].row) row = row_object(std::move(row), *out.rows[k].row);
        value_at(row, depth + 1);
      }
      newline(depth);
      put("]");
    };
    piece += '{';
    bool first = true;
    for (auto it = corrected.begin(); it != corrected.end(); ++it) {
      key(first, it.key(), 1);
      first = false;
      if (it.key() == "track_data") {
        // The primary identity's rows are read from the file a second time here, apart from their
        // place under `identities`, so neither list is held in memory.
        if (c.primary_at) rows_at(c.identities[*c.primary_at], 1);
        else put("[]");
      } else if (it.key() == "identities" && !c.identities.empty()) {
        piece += '[';
        for (std::size_t k = 0; k < c.identities.size(); ++k) {
          if (k) piece += ',';
          newline(2);
          // The null stands where the rows go; the loop below writes them from the file when it
          // meets `track_data`.
          const Value entry = identity_entry(c.by.entries[c.identities[k].entry], Value());
          piece += '{';
          bool first_member = true;
          for (auto m = entry.begin(); m != entry.end(); ++m) {
            key(first_member, m.key(), 3);
            first_member = false;
            if (m.key() == "track_data") rows_at(c.identities[k], 3);
            else value_at(m.value(), 3);
          }
          newline(2);
          piece += '}';
        }
        newline(1);
        put("]");
      } else if (it.key() == "identities") {
        put("[]");
      } else {
        value_at(it.value(), 1);
      }
    }
    newline(0);
    piece += '}';
    // Hands over the remainder that never reached the size limit; without it the end of the
    // document would be lost.
    sink(piece);
  });
}

// Applying the ledger to a track read in pieces and written in pieces; false
// where the track is left to the whole-text reading.
std::optional<Value> apply_in_pieces(const std::string& track_path, const std::string& ledger_path,
                                     const std::string& output_track_path,
                                     const std::optional<std::string>& output_report_path, bool approved_only) {
  const std::unique_ptr<SpannedTrack> track = read_spanned_track(track_path);
  // No spans were recorded, so the caller falls back to reading the whole text. Nothing has been
  // written at this point.
  if (!track) return std::nullopt;
  const Value ledger = read_document(ledger_path, "ledger");
  // The plan points into `track->doc`, and the spans are keyed by those same row objects, so
  // `track` has to stay alive and unchanged until the writing is done.
  const Corrections c = plan_corrections(track->doc, ledger, approved_only);
  std::optional<Value> qc = corrected_rows_qc(c, track->doc);
  if (!qc) {
    // Builds the document from the shortened rows, which hold what the analysis needs, and
    // releases it as soon as the report is made.
    Released whole(corrected_document(track->doc, c, ledger, approved_only));
    qc = analyze_identity_artifact(whole.value);
  }
  // The document's own members, the rows' places left empty.
  Value members = Value::object();
  // The rows are replaced by null before `corrected_members` copies the members, so the large
  // lists are never duplicated.
  for (auto it = track->doc.begin(); it != track->doc.end(); ++it)
    members[it.key()] = it.key() == "identities" || it.key() == "track_data" ? Value() : it.value();
  Released corrected(corrected_members(members, Value(), Value(), c, ledger, approved_only));
  Value report = finish_corrected(corrected.value, std::move(*qc), c);
  ensure_parent(output_track_path);
  try {
    write_corrected_in_pieces(track_path, *track, c, corrected.value, output_track_path);
  } catch (const fs::AtomicWriteError& e) {
    // Translated so that callers meet one error type for files, with the output path in its
    // message.
    throw FileError("cannot write " + output_track_path + ": " + e.what());
  }
  // The report comes after the track, so it is not written when writing the track failed.
  if (output_report_path) write_in_place(*output_report_path, document_text(report));
  return report;
}

}  // namespace

Value apply_identity_correction_ledger_file(const std::string& track_path, const std::string& ledger_path,
                                            const std::string& output_track_path,
                                            const std::optional<std::string>& output_report_path, bool approved_only) {
  // Memory running out at any step ends in this error, never in an abort:
  // the large values are let go without allocating.
  try {
    // The usual route. Errors thrown inside it are passed on and do not lead to the fallback; just
    // an empty result does.
    if (auto report = apply_in_pieces(track_path, ledger_path, output_track_path, output_report_path, approved_only))
      return std::move(*report);
    Released doc(read_document(track_path, "track"));
    const Value ledger = read_document(ledger_path, "ledger");
    auto applied = apply_identity_correction_ledger(doc.value, ledger, approved_only);
    // The input document is let go before the output begins, because the corrected one holds its
    // own copies and the two need not be in memory together.
    json::release(doc.value);
    Released corrected(std::move(applied.first));
    const Value report = std::move(applied.second);
    ensure_parent(output_track_path);
    try {
      // Produces the text piece by piece, so the serialized document never exists as one string
      // beside the values.
      track_paths::write_track_file_pieces(output_track_path, [&](const fs::AtomicPieceSink& sink) {
        json::dump_pieces(corrected.value, json::indented(2, false), sink);
      });
    } catch (const fs::AtomicWriteError& e) {
      throw FileError("cannot write " + output_track_path + ": " + e.what());
    }
    if (output_report_path) write_in_place(*output_report_path, document_text(report));
    return report;
  } catch (const std::bad_alloc&) {
    // Every large value made inside the try block has been released by the time this message is
    // built, which leaves room for it.
    throw FileError(too_large("track", track_path));
  }
}

}  // namespace zorvela::identity_audit
