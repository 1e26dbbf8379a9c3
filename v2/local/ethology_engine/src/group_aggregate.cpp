/*
 * Applies a frozen motif model to a set of tracks and turns the detections into one report that
 * compares groups. Each track becomes a rate record, the records are bucketed by group, and each
 * bucket becomes a summary that feeds both the contrasts and the similarities. Control tracks are
 * pooled across groups into a single reference. The summaries carry their tracks in a private
 * _tracks field for the contrasts, and the copies placed in the report lose it. Missing paths or
 * mismatched ids throw, while thin data only adds warnings or blockers.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pyvalue.h"
#include "common/unicode_case.h"
#include "ethology_engine/group_patterns.h"
#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/values.h"
#include "record_access.h"

namespace zorvela::ethology {

using detail::member;

namespace {

std::string text_of(const Value& v) {
  if (v.is_null()) return {};
  const std::string t = detail::text_form(v);
  return t;
}

// Empty and absent values read as empty text.
std::string name_text(const Value& record, const char* key) {
  const Value& v = member(record, key);
  return py::truthy(v) ? text_of(v) : std::string();
}

// One hit in either field is enough, and it is a lower-cased substring match: a role of
// experimental with the name "Controls 2" still counts as control. The test serves tracks and
// summaries alike, since both carry these two fields.
bool counts_as_control(const Value& record) {
  for (const char* key : {"groupRole", "groupName"})
    if (unicode::lower(name_text(record, key)).find("control") != std::string::npos) return true;
  return false;
}

// The id wins over the name, so tracks that share an id form one group even when their names
// differ.
std::string group_key(const Value& record) {
  if (const std::string id = name_text(record, "groupId"); !id.empty()) return id;
  if (const std::string name = name_text(record, "groupName"); !name.empty()) return name;
  return "ungrouped";
}

Value audit_entry(const char* id, const char* severity, std::string detail) {
  Value e = Value::object();
  e["id"] = id;
  e["severity"] = severity;
  e["detail"] = std::move(detail);
  return e;
}

void add_once(Value& list, const std::string& text) {
  for (const Value& v : list)
    if (v == text) return;
  list.push_back(text);
}

}  // namespace

Value aggregate_behavior_model_group_patterns(const Value& request) {
  const auto project = safe_text(member(request, "projectPath"));
  if (!project) throw std::invalid_argument("projectPath is required");
  const std::vector<std::string> files = request_track_files(request);
  if (files.empty()) throw std::invalid_argument("trackFile or trackFiles is required");
  const std::vector<std::string> ids = request_track_ids(request, files);
  // Files and ids are paired by index in the loop below, so a shorter id list would be read past
  // its end.
  if (ids.size() != files.size()) throw std::invalid_argument("trackFiles and trackIds must have the same length");
  const Value& md_raw = member(request, "trackMetadataById");
  // Anything but an object reads as an empty mapping; group_metadata_for_track then puts the
  // tracks in its ungrouped group.
  const Value metadata = md_raw.is_object() ? md_raw : Value::object();

  Value model;
  Value model_path;
  // An inline model wins over modelId and modelPath, and it leaves model_path null in the report.
  if (const Value& inline_model = member(request, "model"); inline_model.is_object()) {
    model = inline_model;
  } else {
    auto [read, path] =
        read_behavior_model(project, safe_text(member(request, "modelId")), safe_text(member(request, "modelPath")));
    model = std::move(read);
    model_path = path;
  }
  const double min_score = safe_float(member(request, "minScore"), 0.25).value_or(0.25);

  std::vector<Value> tracks;
  tracks.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Value detection = detect_behavior_model_patterns(files[i], model, ids[i], min_score);
    const Value md = group_metadata_for_track(ids[i], metadata);
    Value rates = per_track_pattern_rates(detection, model, md);
    tracks.push_back(std::move(rates));
  }

  // keys[n] names the bucket grouped[n], so both vectors must grow together. Tracks keyed b, a, b
  // give the keys b, a with buckets of 2 and 1 tracks.
  std::vector<std::string> keys;
  std::vector<std::vector<Value>> grouped;
  for (const Value& t : tracks) {
    const std::string key = group_key(t);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      keys.push_back(key);
      grouped.emplace_back();
      it = keys.end() - 1;
    }
    grouped[static_cast<std::size_t>(it - keys.begin())].push_back(t);
  }
  std::vector<Value> summaries;
  for (auto& members : grouped) {
    Value s = summarize_group_patterns(members, model);
    // compare_group_patterns reads the per-track rates from this field, since the group means
    // alone do not show the spread. It has to be set before the contrasts are computed.
    s["_tracks"] = Value(members);
    summaries.push_back(std::move(s));
  }
  // Stable, so groups with equal names stay in order of first appearance. The groups, the
  // contrasts and the similarity matrix follow this order in the report.
  std::stable_sort(summaries.begin(), summaries.end(), [](const Value& a, const Value& b) {
    return name_text(a, "groupName") < name_text(b, "groupName");  // UTF-8 byte order is code point order
  });

  // Pooling works on tracks, not on summaries: two control groups of 3 and 4 tracks make one
  // reference of 7.
  std::vector<Value> controls;
  for (const Value& t : tracks)
    if (counts_as_control(t)) controls.push_back(t);
  Value contrasts = Value::array();
  // Control groups are skipped, as their own tracks are part of the pool. Without controls the
  // list stays empty, and a warning and an audit entry say so.
  if (!controls.empty())
    for (const Value& s : summaries)
      if (!counts_as_control(s)) contrasts.push_back(compare_group_patterns(s, "pooled controls", controls, model));
  Value similarities = compute_group_pattern_similarities(summaries, model);
  std::int64_t fallback = 0;
  for (const Value& t : tracks)
    if (member(t, "independentUnitKind") == "fallback_track") ++fallback;

  Value warnings = Value::array();
  Value blockers = Value::array();
  if (controls.empty())
    add_once(
        warnings,
        "No control tracks were identified from group role/name metadata; contrasts vs control were not computed.");
  if (fallback > 0)
    add_once(warnings,
             std::to_string(fallback) +
                 " track(s) lack subject/tank metadata; group report falls back to track identity for those units.");
  const auto below = [&](const char* key) {
    return std::any_of(summaries.begin(), summaries.end(),
                       [&](const Value& s) { return detail::int_value(member(s, key)) < 3; });
  };
  if (below("trackCount"))
    add_once(warnings, "At least one group has fewer than 3 tracks; group means should be treated as screening-only.");
  if (below("independentUnitCount"))
    add_once(warnings, "At least one group has fewer than 3 independent subject/tank units.");
  // A blocker does not stop the work: the report is still filled in, returned and, if asked for,
  // saved.
  if (summaries.size() < 2) add_once(blockers, "At least two groups are required for group pattern comparison.");
  const bool blocked = !blockers.empty();
  Value readiness = Value::object();
  readiness["status"] = blocked ? "blocked" : "screening_ready";
  readiness["summary"] =
      blocked ? "Group motif pattern aggregation is blocked."
              : "Frozen motif detector rates were aggregated with subject/tank units tracked separately.";
  readiness["warnings"] = std::move(warnings);
  readiness["blockers"] = std::move(blockers);

  Value audit = Value::array();
  audit.push_back(fallback > 0 ? audit_entry("independent_unit", "warn",
                                             "Some tracks lack subject/tank metadata and fall back to track_file.")
                               : audit_entry("independent_unit", "pass",
                                             "Subject/tank metadata was available for independent-unit accounting."));
  audit.push_back(
      audit_entry("frozen_detector", "pass",
                  "Known-pattern rates are produced by applying the saved frozen prototype detector; motifs "
                  "are not rediscovered during group reporting."));
  audit.push_back(!metadata.empty()
                      ? audit_entry("group_metadata", "pass", "Group names and roles were supplied for tracks.")
                      : audit_entry("group_metadata", "warn", "No group metadata was supplied."));
  audit.push_back(
      audit_entry("control_contrast", controls.empty() ? "warn" : "pass",
                  std::to_string(controls.size()) + " control track(s) were used for pooled-control contrasts."));

  Value groups = Value::array();
  for (const Value& s : summaries) {
    Value copy = s;
    copy.erase("_tracks");
    groups.push_back(std::move(copy));
  }
  Value report = Value::object();
  report["reportVersion"] = GROUP_PATTERN_VERSION;
  report["generatedAt"] = utc_now_iso();
  report["modelId"] = member(model, "modelId");
  report["modelPath"] = model_path;
  report["modelVersion"] = member(model, "manifestVersion");
  report["projectPath"] = *project;
  report["minScore"] = min_score;
  report["trackCount"] = static_cast<std::int64_t>(files.size());
  report["groupCount"] = static_cast<std::int64_t>(summaries.size());
  report["readiness"] = std::move(readiness);
  report["leakageAudit"] = std::move(audit);
  report["groups"] = std::move(groups);
  report["groupSimilarities"] = std::move(similarities);
  report["controlContrasts"] = std::move(contrasts);
  Value listed = Value::array();
  // This is the last use of tracks, so its records can be moved out. Without the flag the key is
  // still present and holds an empty list.
  if (py::truthy(member(request, "includeTracks")))
    for (Value& t : tracks) listed.push_back(std::move(t));
  report["tracks"] = std::move(listed);

  Value result = Value::object();
  const bool save = py::truthy(member(request, "saveReport"));
  if (save) {
    // Saving comes before the move, as the writer needs the whole report. The artifact paths go
    // beside the report in the result, so the saved files do not contain them.
    Value paths = save_group_pattern_artifacts(*project, report);
    result["report"] = std::move(report);
    result["artifactPaths"] = std::move(paths);
  } else {
    result["report"] = std::move(report);
  }
  return result;
}

}  // namespace zorvela::ethology
