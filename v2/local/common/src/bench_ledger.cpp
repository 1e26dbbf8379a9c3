/*
 * Turns the outcome of benchmark tool runs into ledger entries and keeps the ledger inside an
 * analysis manifest on disk. One step builds a single entry from task data and telemetry; a later
 * step merges that entry into the stored ones, sorts them and rebuilds the whole ledger around
 * them. Counts, status, blockers and next actions are derived afresh from the entries on each
 * rebuild, never patched in place. The manifest is the only state that lasts between calls, and
 * the roles argument supplies its key names and much of its wording.
 */
#include "common/bench_ledger.h"

#include <algorithm>
#include <unordered_set>

#include "common/analysis_manifest.h"
#include "common/task_values.h"

namespace zorvela::bench_ledger {

using task_values::member;

namespace tv = task_values;
using json::Value;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::string spaced(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

// Joins the ids with commas and closes with a full stop: opening "Missing " with ids a and b gives
// "Missing a, b." An empty list would leave just the opening and the stop, so assemble_ledger
// tests for emptiness before each call.
std::string naming(const std::string& opening, const std::vector<std::string>& ids) {
  std::string s = opening;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += ids[i];
  }
  return s + ".";
}

// Sorts the tools of the entries into returned and failed, then compares the returned ones with
// the expected list. With a and b expected, a imported and b failed, the result is returned {a},
// failed {b} and missing {b}: a failed tool still counts as missing, since missing looks only at
// what returned.
Tally tally(const Value& entries, std::vector<std::string> expected) {
  Tally t;
  t.expected = std::move(expected);
  std::vector<std::string> returned, failed;
  for (const auto& entry : entries) {
    auto tool = tv::normalize_text(member(entry, "toolId"));
    // An entry without a usable tool id is left out of every list here, though it still counts in
    // the ledger's entryCount.
    if (!tool) continue;
    const Value& status = member(entry, "resultStatus");
    const Value& imported = member(entry, "imported");
    // Both the status and the boolean flag must agree. An entry with status "imported" but a flag
    // of false lands in neither list, so its tool shows up as missing if it was expected.
    if (status == "imported" && imported.is_boolean() && imported.get<bool>()) returned.push_back(*tool);
    if (status == "blocked" || status == "failed") failed.push_back(*tool);
  }
  t.returned = tv::unique(returned);
  t.failed = tv::unique(failed);
  // With no expected list there is nothing to measure against, so no tool is called unexpected.
  // Without this test every returned tool would be, and the ledger could never become ready.
  if (!t.expected.empty()) {
    std::vector<std::string> unexpected;
    for (const auto& id : t.returned)
      if (!contains(t.expected, id)) unexpected.push_back(id);
    t.unexpected = tv::unique(unexpected);
  }
  for (const auto& id : t.expected)
    if (!contains(t.returned, id)) t.missing.push_back(id);
  return t;
}

// The order of the tests decides the answer. A block wins over any results, and the empty case
// must come before the partial one: with a expected and no entries yet, missing is {a}, and
// testing that first would report partial_results instead of awaiting_results.
std::string intake_status(bool blocked, const Tally& t) {
  if (blocked) return "blocked";
  if (t.returned.empty() && t.failed.empty()) return "awaiting_results";
  if (!t.missing.empty() || !t.failed.empty() || !t.unexpected.empty()) return "partial_results";
  return "results_imported";
}

// The counts come from the tally lists, so they count tools and not entries. Unexpected tools are
// not given in the sentence, though they still turn the intake status to partial.
std::string summary_sentence(const std::string& opening, const std::string& intake, const Tally& t) {
  return opening + spaced(intake) + " (expected=" + std::to_string(t.expected.size()) +
         ", returned=" + std::to_string(t.returned.size()) + ", failed=" + std::to_string(t.failed.size()) +
         ", missing=" + std::to_string(t.missing.size()) + ").";
}

Value parse_benchmark_request(const Roles& roles, const Value& task_data) {
  return tv::read_request(task_data, roles.benchmark_request_task_key);
}

Value parse_benchmark_execution_request(const Roles& roles, const Value& task_data) {
  return tv::read_request(task_data, roles.execution_request_task_key);
}

// The dispatch list takes precedence, and the single selected tool is used only when that list is
// empty. An empty result means that no expectation is known, which turns off the unexpected check
// in tally and in build_result_entry.
std::vector<std::string> expected_tool_ids(const Value& execution_request) {
  if (!execution_request.is_object()) return {};
  auto ids = tv::parse_text_list(member(execution_request, "dispatchToolIds"));
  if (!ids.empty()) return tv::unique(ids);
  if (auto selected = tv::normalize_text(member(execution_request, "selectedToolId"))) return {*selected};
  return {};
}

// Builds the entry for one run, or null when the task data holds no execution request.
// upsert_ledger ignores anything but an object, so that null can be handed straight on to it.
Value build_result_entry(const Roles& roles, const Value& task_data, const Value& telemetry, const Value& result_status,
                         const Value& tool_id, const Value& imported, const Value& detail) {
  const Value benchmark_request = parse_benchmark_request(roles, task_data);
  const Value execution_request = parse_benchmark_execution_request(roles, task_data);
  if (!execution_request.is_object()) return nullptr;

  // The tool id given by the caller wins, then the tool that ran, then the tool that was asked
  // for. If all three are absent, the entry keeps a null toolId and its runId starts with
  // "unknown:".
  auto tool = tv::normalize_text(tool_id);
  if (!tool) tool = tv::normalize_text(member(telemetry, "executorToolId"));
  if (!tool) tool = tv::normalize_text(member(telemetry, "requestedToolId"));
  const auto expected = expected_tool_ids(execution_request);
  const auto finished_at = tv::normalize_text(member(telemetry, "finishedAt"));
  // The stamp makes up the second half of runId. Only the last fallback reads the clock, so
  // telemetry with a finish or record time gives the same runId each time the entry is built.
  std::string run_stamp;
  if (finished_at) {
    run_stamp = *finished_at;
  } else {
    auto recorded_at = tv::normalize_text(member(telemetry, "recordedAt"));
    run_stamp = recorded_at ? *recorded_at : tv::utc_now_iso();
  }
  const std::string status = tv::normalize_text(result_status).value_or("awaiting_results");
  // An explicit boolean overrides the status; anything else lets the status decide. Status
  // "imported" with a null flag gives true and counts as returned in tally, while the same status
  // with false does not.
  const bool is_imported = imported.is_boolean() ? imported.get<bool>() : status == "imported";
  const bool expected_by_benchmark = tool && contains(expected, *tool);
  // This is not the plain opposite of expected_by_benchmark: both are false when the tool is
  // unknown or when nothing was expected.
  const bool unexpected = tool && !expected.empty() && !contains(expected, *tool);
  const Value& duration = member(telemetry, "durationMs");

  Value entry = Value::object();
  entry["resultVersion"] = roles.entry_version;
  entry["runId"] = (tool ? *tool + ":" : std::string("unknown:")) + run_stamp;
  entry["toolId"] = tool ? Value(*tool) : Value(nullptr);
  entry["requestStatus"] =
      benchmark_request.is_object() ? tv::normalized(member(benchmark_request, "requestStatus")) : Value(nullptr);
  entry["executionStatus"] = tv::normalized(member(execution_request, "executionStatus"));
  entry["resultStatus"] = status;
  entry["expectedByBenchmark"] = expected_by_benchmark;
  entry["unexpectedTool"] = unexpected;
  entry["imported"] = is_imported;
  entry["executionMode"] = tv::normalized(member(telemetry, "executionMode"));
  entry["startedAt"] = tv::normalized(member(telemetry, "startedAt"));
  entry["finishedAt"] = finished_at ? Value(*finished_at) : Value(nullptr);
  // A boolean passes as a number here, as it does for the Python callers' isinstance(v, (int, float)).
  entry["durationMs"] = duration.is_number() || duration.is_boolean() ? duration : Value(nullptr);
  entry["importSourcePath"] = tv::normalized(member(telemetry, "importSourcePath"));
  entry["trackArtifactPath"] = tv::normalized(member(telemetry, "trackArtifactPath"));
  entry["errorMessage"] = tv::normalized(member(telemetry, "errorMessage"));
  // A detail object from the caller replaces the one in the telemetry as a whole; the two are not
  // merged.
  entry["detail"] = detail.is_object() ? detail : member(telemetry, "detail");
  entry["primarySummary"] = std::string(roles.entry_summary_opening) + (tool ? *tool : std::string("unknown tool")) +
                            " is " + spaced(status) + ".";
  return entry;
}

// Derives every ledger field from the entries and the two requests. Entries are stored in the
// order given, so the caller sorts them first. The texts argument also names the key under which
// the request status is written.
Value assemble_ledger(const LedgerTexts& texts, Value entries, const std::vector<std::string>& expected,
                      const Value& request, const Value& request_status, const Value& execution_request,
                      bool every_expected) {
  const Tally t = tally(entries, expected);
  const Value execution_status = tv::normalized(member(execution_request, "executionStatus"));
  const std::string intake = intake_status(execution_status == "blocked" || request_status == "blocked", t);
  // every_expected picks the stricter rule. With a and b expected and only a returned cleanly, the
  // strict rule gives false because b is missing, while the loose one gives true because one
  // result is enough. A failed or unexpected tool prevents readiness under both.
  const bool ready = every_expected
                         ? !t.expected.empty() && t.missing.empty() && t.failed.empty() && t.unexpected.empty()
                         : !t.returned.empty() && t.failed.empty() && t.unexpected.empty();

  // Texts carried by the requests go in ahead of those derived from the tally, and the lists pass
  // through tv::unique when stored, as both requests may hold the same text.
  std::vector<std::string> blockers, cautions, next_actions;
  if (request.is_object()) append(blockers, tv::parse_text_list(member(request, "blockers")));
  append(blockers, tv::parse_text_list(member(execution_request, "blockers")));
  if (!t.failed.empty()) blockers.push_back(naming("Benchmark result failures recorded for ", t.failed));
  if (!t.unexpected.empty()) blockers.push_back(naming(texts.unexpected_blocker, t.unexpected));
  if (request.is_object()) append(cautions, tv::parse_text_list(member(request, "cautions")));
  append(cautions, tv::parse_text_list(member(execution_request, "cautions")));
  if (!t.missing.empty()) cautions.push_back(naming(texts.missing_caution, t.missing));
  append(next_actions, tv::parse_text_list(member(execution_request, "nextActions")));
  if (!t.missing.empty()) next_actions.push_back(texts.missing_next_action);
  if (!t.failed.empty()) next_actions.push_back(texts.failed_next_action);

  // Taken before entries is moved into the ledger below; its size could not be relied on after
  // that.
  const std::size_t count = entries.size();
  Value ledger = Value::object();
  ledger["ledgerVersion"] = texts.ledger_version;
  ledger[texts.status_key] = request_status;
  ledger["executionStatus"] = execution_status;
  ledger["expectedToolIds"] = tv::text_array(t.expected);
  ledger["returnedToolIds"] = tv::text_array(t.returned);
  ledger["failedToolIds"] = tv::text_array(t.failed);
  ledger["missingToolIds"] = tv::text_array(t.missing);
  ledger["unexpectedToolIds"] = tv::text_array(t.unexpected);
  ledger["entryCount"] = count;
  ledger["readyForComparativeReview"] = ready;
  ledger["intakeStatus"] = intake;
  ledger["lastUpdatedAt"] = tv::utc_now_iso();
  ledger["entries"] = std::move(entries);
  ledger["primarySummary"] = summary_sentence(texts.summary_opening, intake, t);
  ledger["blockers"] = tv::text_array(tv::unique(blockers));
  ledger["cautions"] = tv::text_array(tv::unique(cautions));
  ledger["nextActions"] = tv::text_array(tv::unique(next_actions));
  return ledger;
}

// Loads the manifest, merges one entry and saves it again. Without a path, an entry object or an
// execution request it returns before the save, leaving the file untouched.
void upsert_ledger(const Roles& roles, const std::optional<std::filesystem::path>& analysis_manifest_path,
                   const Value& task_data, const Value& result_entry) {
  if (!analysis_manifest_path || !result_entry.is_object()) return;
  manifest::Loaded loaded = manifest::load(*analysis_manifest_path);
  Value& doc = loaded.document;

  const Value& stored_benchmark = member(doc, roles.stored_benchmark_request_key);
  // Requests already stored in the manifest win over those in the task data, so later results are
  // measured against the same expectations. The value is held as a copy because the seed calls
  // below work on doc itself.
  const Value benchmark_request =
      stored_benchmark.is_object() ? stored_benchmark : parse_benchmark_request(roles, task_data);
  const Value& stored_execution = member(doc, roles.stored_execution_request_key);
  const Value execution_request =
      stored_execution.is_object() ? stored_execution : parse_benchmark_execution_request(roles, task_data);
  if (!execution_request.is_object()) return;

  manifest::seed(doc, "analysis_kind", "track_video_file");
  manifest::seed(doc, "created_at", tv::utc_now_iso());
  manifest::seed(doc, "project_id", tv::normalized(member(task_data, "project_ident")));
  manifest::seed(doc, "video_id", tv::normalized(member(task_data, "video_ident")));
  manifest::seed(doc, roles.stored_benchmark_request_key, benchmark_request);
  manifest::seed(doc, roles.stored_execution_request_key, execution_request);

  // Merge: the new entry takes the place of every entry of its tool.
  Value entries = Value::array();
  const auto new_tool = tv::normalize_text(member(result_entry, "toolId"));
  bool replaced = false;
  const Value& previous = member(member(doc, roles.ledger_key), "entries");
  if (previous.is_array()) {
    for (const auto& e : previous) {
      if (!e.is_object()) continue;
      // The test on new_tool matters: two absent ids would compare equal, and a result without a
      // tool would then overwrite other results without one. As it stands, such a result is
      // appended.
      if (new_tool && tv::normalize_text(member(e, "toolId")) == new_tool) {
        entries.push_back(result_entry);
        replaced = true;
      } else {
        entries.push_back(e);
      }
    }
  }
  if (!replaced) entries.push_back(result_entry);

  // Sort keys are worked out once per entry, with the index leading back to it, so the comparison
  // need not normalize text again and whole JSON values are not shuffled about.
  struct Keyed {
    std::string tool, time;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& e = entries[i];
    auto time = tv::normalize_text(member(e, "finishedAt"));
    if (!time) time = tv::normalize_text(member(e, "startedAt"));
    // Entries without a tool are filed under "zzzz", which puts them after ids that compare lower,
    // such as "alpha". An entry with no time gets an empty string and comes first within its tool.
    keys.push_back({tv::normalize_text(member(e, "toolId")).value_or("zzzz"), time.value_or(""), i});
  }
  // UTF-8 byte order is code point order.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Keyed& a, const Keyed& b) { return a.tool != b.tool ? a.tool < b.tool : a.time < b.time; });
  Value sorted = Value::array();
  // Each index occurs once in keys, so no entry is read after it has been moved out.
  for (auto& k : keys) sorted.push_back(std::move(entries[k.index]));

  const Value request_status =
      benchmark_request.is_object() ? tv::normalized(member(benchmark_request, "requestStatus")) : Value(nullptr);
  // The values are matched to the fields by position, so their order must follow the declaration
  // of LedgerTexts.
  const LedgerTexts texts{roles.ledger_version,     "requestStatus",       roles.ledger_summary_opening,
                          roles.unexpected_blocker, roles.missing_caution, roles.missing_next_action,
                          roles.failed_next_action};
  // Only a request status of "benchmark_comparison" demands that every expected tool has returned;
  // other statuses are ready with one clean result.
  Value ledger = assemble_ledger(texts, std::move(sorted), expected_tool_ids(execution_request), benchmark_request,
                                 request_status, execution_request, request_status == "benchmark_comparison");
  doc[roles.ledger_key] = std::move(ledger);
  manifest::save(*analysis_manifest_path, loaded);
}

}  // namespace zorvela::bench_ledger
