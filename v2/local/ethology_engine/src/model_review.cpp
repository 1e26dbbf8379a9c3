/*
 * Lists the detection documents saved under a project, judges a behavior model in a validation
 * report, and renames one prototype in a stored model. The listing and the report only read, while
 * the rename changes files. Records come and go as JSON values, and nothing is kept in memory
 * between calls. The rename reads the model once to settle its path, reads it again under a lock,
 * edits that second copy and hands it to write_behavior_model. Malformed detection files are
 * skipped, but a malformed part of a model that is under report throws.
 */
#include "ethology_engine/model_review.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/status_merge.h"
#include "base/utf8.h"
#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/values.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
namespace stdfs = std::filesystem;

namespace {

std::optional<Value> read_json_document(const stdfs::path& path) {
  return json::try_load_file(path.string(), {.require_utf8 = true, .skip_bom = true});
}

// Compares component by component, so /a/bc does not count as inside /a/b, while a path equal to
// the root does. The test is purely lexical: both paths must already be resolved, or a ".." or a
// symlink would mislead it.
bool inside(const stdfs::path& path, const stdfs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// A record where one is read; absent or empty values read as an empty record.
const Value& record_or_empty(const Value& v, const char* what) {
  // Static because the function returns a reference, which must outlive the call.
  static const Value empty = Value::object();
  if (v.is_object()) return v;
  // Null, zero, empty text and an empty list all read as an empty record; a non-empty list or a
  // non-zero number is a malformed field and throws.
  if (!py::truthy(v)) return empty;
  throw std::invalid_argument(std::string(what) + " is not a record");
}

Value copied(const Value& record, const char* key) { return member(record, key); }

}  // namespace

// Collects the .json files, sorts them newest first and keeps those whose detectionVersion
// matches. A missing folder is no error: the list comes back with no outputs and zero totals.
Value list_behavior_model_detections(const std::string& project_path) {
  const std::string dir = default_detection_dir(project_path);
  Value outputs = Value::array();
  std::int64_t total = 0;
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) {
    // Made absolute and resolved in the same way as each file below, so that a symlinked project
    // folder still compares as the parent of its own files.
    const stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(project_path));
    std::vector<std::pair<stdfs::file_time_type, stdfs::path>> candidates;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
      const auto name = entry.path().filename().string();
      // The length test must come first, since size() - 5 would wrap around for a shorter name.
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      std::error_code tec;
      // A time that cannot be read comes back as the smallest file time, so that file sorts last
      // instead of ending the listing.
      candidates.emplace_back(stdfs::last_write_time(entry.path(), tec), entry.path());
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [when, path] : candidates) {
      const auto doc = read_json_document(path);
      // Anything that is not a detection record is passed over, a stray list or number too.
      if (!doc || !doc->is_object()) continue;
      const Value& version = member(*doc, "detectionVersion");
      if (!version.is_string() || version.get_ref<const std::string&>() != MODEL_DETECTION_VERSION) continue;
      std::error_code cec;
      const stdfs::path resolved = stdfs::weakly_canonical(path, cec);
      Value entry = Value::object();
      // For root /p the file /p/d/a.json is listed as d/a.json, with forward slashes on every
      // platform. A file that resolves outside the root, or cannot be resolved, keeps the path as
      // it was listed.
      if (!cec && inside(resolved, root)) entry["detectionsPath"] = resolved.lexically_relative(root).generic_string();
      else entry["detectionsPath"] = path.string();
      entry["createdAt"] = copied(*doc, "createdAt");
      entry["modelId"] = copied(*doc, "modelId");
      entry["trackId"] = copied(*doc, "trackId");
      entry["detectionCount"] = copied(*doc, "detectionCount");
      total += detail::int_value(entry["detectionCount"]);
      outputs.push_back(std::move(entry));
    }
  }
  Value list = Value::object();
  list["listVersion"] = MODEL_DETECTIONS_LIST_VERSION;
  list["projectPath"] = project_path;
  Value summary = Value::object();
  // Taken before outputs is moved into the list below.
  summary["outputCount"] = static_cast<std::int64_t>(outputs.size());
  summary["detectionCount"] = total;
  list["summary"] = std::move(summary);
  list["outputs"] = std::move(outputs);
  return list;
}

// An inline model record wins over projectPath, modelId and modelPath. Blockers and warnings are
// gathered first and the status follows from them: one blocker gives "blocked", warnings alone
// give "provisional", neither gives "ready".
Value build_motif_validation_report(const Value& request) {
  Value model;
  Value model_path;  // null for an inline model
  const Value& inline_model = member(request, "model");
  if (inline_model.is_object()) {
    model = inline_model;
  } else {
    auto [read, path] =
        read_behavior_model(safe_text(member(request, "projectPath")), safe_text(member(request, "modelId")),
                            safe_text(member(request, "modelPath")));
    model = std::move(read);
    model_path = path;
  }
  if (!model.is_object()) throw std::invalid_argument("behavior model is not a record");
  const Value& training_raw = member(model, "training");
  const Value training = training_raw.is_object() ? training_raw : Value::object();
  const Value& prototypes_raw = member(model, "prototypes");
  const Value prototypes = prototypes_raw.is_array() ? prototypes_raw : Value::array();

  Value blockers = Value::array();
  Value warnings = Value::array();
  const Value& split = record_or_empty(member(training, "split"), "training.split");
  if (!py::truthy(member(split, "testUnitIds")))
    warnings.push_back("No held-out subject/tank units are recorded for this model.");
  bool weak = false;
  for (const Value& p : prototypes) {
    if (!p.is_object()) continue;
    // A "candidate" consensus does not count as weak; just "not_estimated" and "unstable" raise
    // the warning.
    const Value& consensus = member(record_or_empty(member(p, "stability"), "prototype stability"), "consensus");
    if (consensus == "not_estimated" || consensus == "unstable") weak = true;
  }
  if (weak) warnings.push_back("At least one motif lacks stable bootstrap/consensus support.");
  if (prototypes.empty()) blockers.push_back("Model has no prototypes.");

  Value reports = Value::array();
  for (const Value& p : prototypes) {
    if (!p.is_object()) continue;
    Value r = Value::object();
    for (const char* key : {"prototypeId", "label", "supportSamples", "supportTrackCount", "dispersion",
                            "detectionThreshold", "stability", "errorProfile"})
      r[key] = copied(p, key);
    const Value& examples = member(p, "examples");
    Value first = Value::array();
    std::int64_t count = 0;
    if (examples.is_array()) {
      count = static_cast<std::int64_t>(examples.size());
      // exampleCount holds the full length while at most five examples are shown: a prototype with
      // ten examples reports 10 and lists the first five.
      for (std::size_t i = 0; i < examples.size() && i < 5; ++i) first.push_back(examples[i]);
    } else if (py::truthy(examples)) {
      throw std::invalid_argument("prototype examples is not a list");
    }
    r["exampleCount"] = count;
    r["examples"] = std::move(first);
    r["reviewStatus"] = member(record_or_empty(member(p, "errorProfile"), "prototype errorProfile"), "reviewStatus");
    reports.push_back(std::move(r));
  }

  Value summary = Value::object();
  summary["prototypeCount"] = static_cast<std::int64_t>(reports.size());
  const Value& train_count = member(training, "trainSampleCount");
  // A missing or zero trainSampleCount falls back to sampleCount, which training fills with the
  // same number of windows.
  summary["trainSampleCount"] = py::truthy(train_count) ? train_count : member(training, "sampleCount");
  summary["testSampleCount"] = member(training, "testSampleCount");
  summary["stablePrototypeCount"] =
      member(record_or_empty(member(training, "stability"), "training.stability"), "stablePrototypeCount");
  summary["holdoutMatchRate"] =
      member(record_or_empty(member(training, "holdoutEvaluation"), "training.holdoutEvaluation"), "matchRate");

  Value report = Value::object();
  report["reportVersion"] = MOTIF_VALIDATION_REPORT_VERSION;
  report["createdAt"] = utc_now_iso();
  report["modelId"] = member(model, "modelId");
  report["modelPath"] = std::move(model_path);
  // Must be worked out before blockers and warnings are moved into the report, because a
  // moved-from list no longer tells whether it held anything.
  report["status"] = !blockers.empty() ? "blocked" : (!warnings.empty() ? "provisional" : "ready");
  report["summary"] = std::move(summary);
  report["blockers"] = std::move(blockers);
  report["warnings"] = std::move(warnings);
  report["prototypeReports"] = std::move(reports);
  return report;
}

// Changes label, nameHistory and, when asked, description and tags of one prototype. Missing
// arguments are refused before the lock is taken, and an unknown prototype is refused before
// anything is written.
Value rename_behavior_model_prototype(const Value& request) {
  const auto project_path = safe_text(member(request, "projectPath"));
  // The first read settles which file it is (and its failures come first).
  const auto located =
      read_behavior_model(project_path, safe_text(member(request, "modelId")), safe_text(member(request, "modelPath")));
  const std::string path = located.second;
  const auto prototype_id = safe_text(member(request, "prototypeId"));
  const auto label = safe_text(member(request, "label"));
  if (!prototype_id) throw std::invalid_argument("prototypeId is required");
  if (!label) throw std::invalid_argument("label is required");

  // Two renames of one model must not lose either: read again under the lock
  // that every merging writer of this file's folder holds.
  status::FileMergeLock lock(path);
  // Reading by the settled path alone keeps this second read on the file that is locked, even if
  // latest.json has moved on meanwhile.
  Value model = read_behavior_model(std::nullopt, std::nullopt, path).first;
  if (!model.is_object()) throw std::invalid_argument("behavior model is not a record: " + path);
  // Indexing adds a null "prototypes" when the key is missing. That never reaches the disk, since
  // the search then finds nothing and throws.
  Value& prototypes = model["prototypes"];
  Value* target = nullptr;
  if (prototypes.is_array())
    for (Value& p : prototypes)
      if (p.is_object() && safe_text(member(p, "prototypeId")) == prototype_id) {
        target = &p;
        break;
      }
  if (!target) throw std::invalid_argument("prototype not found: " + *prototype_id);

  const auto stored_label = safe_text(member(*target, "label"));
  // Set once, at the first rename. If "A" becomes "B" and later "C", learnedLabel stays "A" and
  // the history holds A to B and B to C. A prototype without a label uses its id as the old name.
  if (!safe_text(member(*target, "learnedLabel"))) (*target)["learnedLabel"] = stored_label.value_or(*prototype_id);
  Value entry = Value::object();
  entry["changedAt"] = utc_now_iso();
  entry["from"] = stored_label.value_or(*prototype_id);
  entry["to"] = *label;
  entry["source"] = safe_text(member(request, "source")).value_or("operator");
  Value history = member(*target, "nameHistory").is_array() ? member(*target, "nameHistory") : Value::array();
  history.push_back(std::move(entry));
  (*target)["nameHistory"] = std::move(history);
  (*target)["label"] = *label;
  if (const auto description = safe_text(member(request, "operatorDescription")))
    (*target)["operatorDescription"] = *description;
  const Value& tags = member(request, "tags");
  // A given list replaces the old tags whole, so an empty list clears them; anything that is not a
  // list leaves them as they were.
  if (tags.is_array()) {
    Value kept = Value::array();
    for (const Value& t : tags)
      if (const auto text = safe_text(t)) kept.push_back(*text);
    (*target)["tags"] = std::move(kept);
  }
  // Copied because target points into model, which is moved into the result below.
  const Value prototype = *target;
  Value saved = write_behavior_model(project_path, path, model);

  Value result = Value::object();
  result["model"] = std::move(model);
  result["prototype"] = prototype;
  for (auto it = saved.begin(); it != saved.end(); ++it) result[it.key()] = it.value();
  return result;
}

}  // namespace zorvela::ethology
