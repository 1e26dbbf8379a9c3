/*
 * Turns a finished group report into a Markdown page and stores it on disk in several forms.
 * save_group_pattern_artifacts flattens groups and similarity pairs into CSV rows, writes the
 * report as JSON under a stamped name and as latest.json, and calls group_pattern_markdown for the
 * readable page. The report is treated as loosely typed: empty lists leave their tables bare or
 * drop the section, while lists of the wrong shape throw std::invalid_argument. The tables rely on
 * the order the report already has, since nothing is sorted here.
 */
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "base/time.h"
#include "common/write_error.h"
#include "ethology_engine/group_patterns.h"
#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
using detail::text_form;
using json::Value;

namespace {

// Rates, deltas and similarities: empty and zero values (either sign) read as 0.
std::string three(const Value& v) { return detail::fixed3(py::truthy(v) ? detail::number_value(v) : 0.0); }

// The d cell keeps a negative zero; a missing d leaves the cell empty.
std::string d_cell(const Value& v) { return v.is_null() ? std::string() : detail::fixed3(detail::number_value(v)); }

// A list of records, or nothing for an empty value; anything else breaks the report's shape.
const Value& records(const Value& v, const char* what) {
  // The static empty list lets the function return a reference on this path too. Otherwise the
  // caller's own value comes back, so it must outlive the use of the reference.
  static const Value none = Value::array();
  if (!py::truthy(v)) return none;
  if (!v.is_array()) throw std::invalid_argument(std::string(what) + " is not a list");
  // Entries are checked up front so that the loops over the result can look up keys in them
  // directly.
  for (const Value& e : v)
    if (!e.is_object()) throw std::invalid_argument(std::string(what) + " holds an entry that is not a record");
  return v;
}

}  // namespace

std::string group_pattern_markdown(const Value& report) {
  std::vector<std::string> lines;
  const Value& groups = records(member(report, "groups"), "groups");
  lines.push_back("# Behavior model group patterns");
  lines.push_back("");
  lines.push_back("- Model: `" + text_form(member(report, "modelId")) + "`");
  lines.push_back("- Tracks: " + text_form(member(report, "trackCount")));
  // Counted from the list itself, not read from groupCount, so the number matches the sections
  // below.
  lines.push_back("- Groups: " + std::to_string(groups.size()));
  lines.push_back("- Min score: " + text_form(member(report, "minScore")));
  lines.push_back("- Independent unit: subject_tank with track_file fallback when metadata is missing");
  lines.push_back("");
  lines.push_back("## Readiness");
  lines.push_back("");
  const Value& readiness_raw = member(report, "readiness");
  // A missing readiness is accepted and gives an empty summary line; a present one must be a
  // record.
  if (!readiness_raw.is_null() && !readiness_raw.is_object()) throw std::invalid_argument("readiness is not a record");
  const Value& summary = member(readiness_raw, "summary");
  if (!summary.is_null() && !summary.is_string()) throw std::invalid_argument("readiness summary is not text");
  lines.push_back(summary.is_string() ? summary.get<std::string>() : std::string());
  lines.push_back("");
  for (const auto& [key, title] : {std::pair{"blockers", "Blockers:"}, std::pair{"warnings", "Warnings:"}}) {
    const Value& list = member(readiness_raw, key);
    if (!py::truthy(list)) continue;
    if (!list.is_array()) throw std::invalid_argument(std::string("readiness ") + key + " is not a list");
    lines.push_back(title);
    lines.push_back("");
    for (const Value& item : list) lines.push_back("- " + text_form(item));
    lines.push_back("");
  }
  for (const Value& g : groups) {
    lines.push_back("## " + text_form(member(g, "groupName")) + " (" + text_form(member(g, "groupRole")) + ")");
    lines.push_back("");
    lines.push_back("| motif | mean/min | support tracks | total detections |");
    lines.push_back("|---|---:|---:|---:|");
    // A motif seen in 3 of 4 tracks shows 3/4 as its support. The rows keep the order of
    // topPatterns, which summarize_group_patterns sorts by mean rate and caps at 12.
    for (const Value& p : records(member(g, "topPatterns"), "topPatterns"))
      lines.push_back("| " + text_form(member(p, "prototypeLabel")) + " | " + three(member(p, "meanRatePerMin")) +
                      " | " + text_form(member(p, "trackSupportCount")) + "/" + text_form(member(p, "trackCount")) +
                      " | " + text_form(member(p, "totalDetectionCount")) + " |");
    lines.push_back("");
  }
  const Value& similarity = member(report, "groupSimilarities");
  const Value& pairs = records(member(similarity, "pairs"), "pairs");
  if (!pairs.empty()) {
    lines.push_back("## Group similarity by motif profile");
    lines.push_back("");
    lines.push_back("Method: `" + text_form(member(similarity, "method")) +
                    "`; unit: " + text_form(member(similarity, "unit")) +
                    "; motifs: " + text_form(member(similarity, "motifCount")) + ".");
    lines.push_back("");
    lines.push_back("| group A | group B | similarity | relationship |");
    lines.push_back("|---|---|---:|---|");
    // Pairs arrive with the most similar first, so the cap drops the least similar. Six groups
    // give 15 pairs and all are shown; seven give 21 and the last is dropped. The similarity CSV
    // has no such cap.
    for (std::size_t i = 0; i < pairs.size() && i < 20; ++i) {
      const Value& p = pairs[i];
      lines.push_back("| " + text_form(member(p, "leftGroupName")) + " | " + text_form(member(p, "rightGroupName")) +
                      " | " + three(member(p, "similarity")) + " | " + text_form(member(p, "relationship")) + " |");
    }
    lines.push_back("");
  }
  const Value& contrasts = records(member(report, "controlContrasts"), "controlContrasts");
  // With no contrasts the heading is left out too, for instance when no control tracks were found.
  if (!contrasts.empty()) {
    lines.push_back("## Top contrasts vs pooled controls");
    lines.push_back("");
    for (const Value& c : contrasts) {
      lines.push_back("### " + text_form(member(c, "groupName")) + " vs " + text_form(member(c, "controlName")));
      lines.push_back("");
      lines.push_back("| motif | group mean/min | control mean/min | delta | d |");
      lines.push_back("|---|---:|---:|---:|---:|");
      for (const Value& r : records(member(c, "topContrasts"), "topContrasts"))
        lines.push_back("| " + text_form(member(r, "prototypeLabel")) + " | " +
                        three(member(r, "groupMeanRatePerMin")) + " | " + three(member(r, "controlMeanRatePerMin")) +
                        " | " + three(member(r, "deltaRatePerMin")) + " | " + d_cell(member(r, "cohensD")) + " |");
      lines.push_back("");
    }
  }
  std::string text;
  // The newline goes between entries, so an empty entry in lines becomes a blank line in the page.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  // Trailing white space of any kind goes; the title line keeps the start from being trimmed.
  const std::string_view kept = text::py_strip(text);
  text.resize(kept.size());
  // The sections above end in an empty entry, which the strip removes, so the page ends in exactly
  // one newline.
  text += '\n';
  return text;
}

Value save_group_pattern_artifacts(const std::string& project_path, const Value& report) {
  // Taken once so that the stamped files of one save share a stem. It counts whole seconds, so two
  // saves of one model within the same second get the same names.
  const std::string stamp = time::format_utc(time::Clock::now(), "%Y%m%dT%H%M%SZ");
  const std::string model_id = safe_text(member(report, "modelId")).value_or("model");
  // The id sits between a prefix and the stamp in one file name.
  require_no_separator(model_id, "modelId");
  const std::filesystem::path dir =
      resolve_project_relative_path(project_path, ".zorvela/behavior-models/group-patterns");
  zorvela::pyerr::make_folders(dir.string());
  const std::string stem = "group-patterns-" + model_id + "-" + stamp;
  Value paths = Value::object();
  paths["jsonPath"] = (dir / (stem + ".json")).string();
  paths["markdownPath"] = (dir / (stem + ".md")).string();
  paths["csvPath"] = (dir / (stem + ".csv")).string();
  paths["similarityCsvPath"] = (dir / (stem + "-similarities.csv")).string();
  paths["latestPath"] = (dir / "latest.json").string();

  std::vector<Value> motif_rows;
  // Rows are gathered before the first write, so a malformed groups or patterns list throws with
  // no report file written. One row stands for one motif in one group: 3 groups with 5 motifs give
  // 15 rows. This reads patterns, not the capped topPatterns.
  for (const Value& g : records(member(report, "groups"), "groups"))
    for (const Value& p : records(member(g, "patterns"), "patterns")) {
      Value row = Value::object();
      // trackCount exists in both records and is taken from the group. Missing keys are left out
      // of the row rather than set to null.
      for (const char* key : {"groupName", "groupRole", "trackCount", "independentUnitCount"})
        if (g.contains(key)) row[key] = g[key];
      for (const char* key :
           {"prototypeId", "prototypeLabel", "trackSupportCount", "trackSupportPct", "totalDetectionCount",
            "meanRatePerMin", "medianRatePerMin", "stdRatePerMin", "meanScore", "patternStatus"})
        if (p.contains(key)) row[key] = p[key];
      motif_rows.push_back(std::move(row));
    }
  const std::string json_text = json::dumps(report, json::indented(2, false));
  // Each file through a temporary sibling: a failed write keeps the earlier latest.json whole.
  fs::atomic_write(paths["jsonPath"].get<std::string>(), json_text);
  // Same text as the stamped file, so latest.json is a full copy and not a pointer to it.
  fs::atomic_write(paths["latestPath"].get<std::string>(), json_text);
  fs::atomic_write(paths["markdownPath"].get<std::string>(), group_pattern_markdown(report));
  fs::atomic_write(
      paths["csvPath"].get<std::string>(),
      csv_rows(motif_rows, {"groupName", "groupRole", "trackCount", "independentUnitCount", "prototypeId",
                            "prototypeLabel", "trackSupportCount", "trackSupportPct", "totalDetectionCount",
                            "meanRatePerMin", "medianRatePerMin", "stdRatePerMin", "meanScore", "patternStatus"}));
  std::vector<Value> pair_rows;
  const Value& similarity = member(report, "groupSimilarities");
  const Value& pairs = member(similarity, "pairs");
  // The Markdown step above has already thrown if a non-empty pairs value is not a list of
  // records. With no pairs there are no rows, but the file is still written.
  if (pairs.is_array())
    for (const Value& p : pairs)
      if (p.is_object()) pair_rows.push_back(p);
  fs::atomic_write(
      paths["similarityCsvPath"].get<std::string>(),
      csv_rows(pair_rows, {"leftGroupName", "rightGroupName", "similarity", "distance", "relationship", "motifCount"}));
  return paths;
}

}  // namespace zorvela::ethology
