/*
 * Turns the runtime summary of one import run into benchmark result entries and merges such
 * entries into the ledger block of an analysis manifest. Both halves start from the execution and
 * handoff requests that the task dict carries. The builder indexes the request slots by task slot
 * and by tool id, joins each runtime slot to them, and falls back to failed entries when a failed
 * run yields none. The upsert replaces stored entries by slot and tool, sorts the result and
 * rebuilds the whole ledger block before saving. No state is kept between calls, so the manifest
 * file is the only memory.
 */
#include "behaviour_bench_ledger/behaviour_bench_ledger.h"

#include <algorithm>

#include "common/analysis_manifest.h"
#include "common/bench_ledger.h"
#include "common/task_values.h"

namespace zorvela::behaviour_bench_ledger {

using task_values::member;

namespace tv = task_values;
using json::Value;

namespace {

// An absent key and an unknown key both give null, so callers need only test whether the result is
// an object.
Value lookup(const std::map<std::string, Value>& index, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  auto it = index.find(*key);
  return it == index.end() ? Value(nullptr) : it->second;
}

// The two request kinds differ only in the name of their tool list, which is passed as tools_key.
// Slots that are not objects are skipped, and a request without a slots array gives an empty
// index.
SlotIndex index_slots(const Value& request, const char* tools_key) {
  SlotIndex index;
  const Value& slots = member(request, "slots");
  if (!slots.is_array()) return index;
  auto enter_tool = [&](const std::string& id, const Value& slot) {
    // The check must come before the assignment below, which creates the key. A tool seen again
    // keeps its first place in the order but points to the later slot.
    if (!index.by_tool_id.count(id)) index.tool_order.push_back(id);
    index.by_tool_id[id] = slot;
  };
  for (const auto& slot : slots) {
    if (!slot.is_object()) continue;
    if (auto t = tv::normalize_text(member(slot, "taskSlot"))) index.by_task_slot[*t] = slot;
    // The selected tool is entered before the listed ones, so it comes first in tool_order for its
    // slot.
    if (auto t = tv::normalize_text(member(slot, "selectedToolId"))) enter_tool(*t, slot);
    const Value& tools = member(slot, tools_key);
    if (tools.is_array()) {
      for (const auto& item : tools)
        if (auto t = tv::normalize_text(item)) enter_tool(*t, slot);
    }
  }
  return index;
}

// The slot's field when the slot is an object, else the other slot's when
// that is an object, else `fallback`.
Value from_slots(const Value& first, const Value& second, const char* key, const Value& fallback) {
  if (first.is_object()) return tv::normalized(member(first, key));
  if (second.is_object()) return tv::normalized(member(second, key));
  return fallback;
}

// Unlike from_slots this has no second source: a slot that was not found simply gives null.
Value field_of(const Value& slot, const char* key) {
  return slot.is_object() ? tv::normalized(member(slot, key)) : Value(nullptr);
}

}  // namespace

Value _parse_handoff_request(const Value& task_data) {
  return tv::read_request(task_data, "external_behavior_handoff_request_json");
}

Value _parse_execution_request(const Value& task_data) {
  return tv::read_request(task_data, "external_behavior_benchmark_execution_request_json");
}

// Order is kept, because the failed-run fallback emits its entries in this order. For example [" A
// ", "A", "", 7, "B"] gives A, B.
std::vector<std::string> _expected_tool_ids(const Value& execution_request) {
  return tv::unique(tv::parse_text_list(member(execution_request, "dispatchToolIds")));
}

SlotIndex _execution_slots_by_key(const Value& execution_request) {
  return index_slots(execution_request, "dispatchToolIds");
}

SlotIndex _handoff_slots_by_key(const Value& handoff_request) {
  return index_slots(handoff_request, "comparisonToolIds");
}

// Any task slot other than behavior_discovery, a null one included, reads the classification
// block. A block that is not an object counts as absent, which makes the builder use the runtime
// slot's own values.
Value _slot_import_summary(const Value& task_slot, const Value& manifest_updates) {
  if (!manifest_updates.is_object()) return nullptr;
  const char* key = task_slot == "behavior_discovery" ? "external_behavior_discovery_import"
                                                      : "external_behavior_classification_import";
  const Value& block = member(manifest_updates, key);
  return block.is_object() ? block : Value(nullptr);
}

// Reduces a runtime slot to one of four statuses. The text is trimmed but case matters, so
// "Imported" ends up as awaiting_results.
std::string _result_status_from_slot(const Value& slot_runtime) {
  auto status = tv::normalize_text(member(slot_runtime, "status"));
  const Value& imported = member(slot_runtime, "imported");
  // The status text alone is not enough: the flag must be a real boolean true. With "imported": 1
  // the slot falls through to awaiting_results.
  if (status == "imported" && imported.is_boolean() && imported.get<bool>()) return "imported";
  if (status == "import_error" || status == "failed") return "failed";
  if (status == "blocked") return "blocked";
  return "awaiting_results";
}

Value _build_result_entry(const EntryFields& f) {
  auto tool = tv::normalize_text(f.tool_id);
  auto slot = tv::normalize_text(f.task_slot);
  // A null return tells the caller to drop the entry. Past this point at least one of the two
  // names is set, which the choice of `named` below relies on.
  if (!tool && !slot) return nullptr;
  // One stamp serves both runId and importedAt, so the two agree even when the current time has to
  // stand in for a missing or empty recorded_at.
  const std::string stamp = f.recorded_at.is_string() && !f.recorded_at.get_ref<const std::string&>().empty()
                                ? f.recorded_at.get<std::string>()
                                : tv::utc_now_iso();
  const std::string& named = tool ? *tool : *slot;
  const bool expected =
      tool && std::find(f.expected_tool_ids.begin(), f.expected_tool_ids.end(), *tool) != f.expected_tool_ids.end();
  Value entry = Value::object();
  entry["resultVersion"] = "zorvela-external-behavior-benchmark-result-v1";
  entry["runId"] = named + ":" + stamp;
  entry["taskSlot"] = slot ? Value(*slot) : Value(nullptr);
  entry["taskLabel"] = tv::normalized(f.task_label);
  entry["toolId"] = tool ? Value(*tool) : Value(nullptr);
  entry["requestStatus"] = f.request_status;
  entry["executionStatus"] = f.execution_status;
  entry["resultStatus"] = f.result_status;
  entry["expectedByBenchmark"] = expected;
  // With an empty expected list nothing counts as unexpected, so a request that names no tools
  // does not flag every result. An entry without a tool is neither expected nor unexpected.
  entry["unexpectedTool"] = tool && !f.expected_tool_ids.empty() && !expected;
  entry["imported"] = f.imported;
  entry["expectedImportArtifactKind"] = tv::normalized(f.expected_import_artifact_kind);
  entry["importedAt"] = stamp;
  entry["importSourcePath"] = tv::normalized(f.import_source_path);
  entry["errorMessage"] = tv::normalized(f.error_message);
  entry["detail"] = f.detail.is_object() ? f.detail : Value(nullptr);
  // The status is written with spaces here, so awaiting_results reads "awaiting results", while
  // resultStatus keeps the underscore form.
  entry["primarySummary"] =
      "External behavior benchmark result for " + named + " is " + bench_ledger::spaced(f.result_status) + ".";
  return entry;
}

// Works in two stages: one entry per usable runtime slot, then, only if that gave nothing and the
// run failed, one failed entry per tool the request names. A null or non-array slots value goes
// straight to the second stage.
Value build_external_behavior_benchmark_result_entries(const Value& task_data, const Value& runtime_summary,
                                                       const Value& manifest_updates) {
  const Value handoff = _parse_handoff_request(task_data);
  const Value execution = _parse_execution_request(task_data);
  const auto expected = _expected_tool_ids(execution);
  const SlotIndex exec_index = _execution_slots_by_key(execution);
  const SlotIndex hand_index = _handoff_slots_by_key(handoff);

  Value entries = Value::array();
  const Value& slots = member(runtime_summary, "slots");
  if (slots.is_array()) {
    for (const auto& slot_runtime : slots) {
      if (!slot_runtime.is_object()) continue;
      const auto task_slot = tv::normalize_text(member(slot_runtime, "task_slot"));
      const auto tool_id = tv::normalize_text(member(slot_runtime, "tool_id"));
      // The task slot decides alone when it is present. If no request slot has that name the
      // result stays null, even when the tool id would have matched; the tool index serves only
      // runtime slots without a task slot.
      const Value exec_slot =
          task_slot ? lookup(exec_index.by_task_slot, task_slot) : lookup(exec_index.by_tool_id, tool_id);
      const Value hand_slot =
          task_slot ? lookup(hand_index.by_task_slot, task_slot) : lookup(hand_index.by_tool_id, tool_id);
      const Value task_slot_value = task_slot ? Value(*task_slot) : Value(nullptr);
      const Value summary = _slot_import_summary(task_slot_value, manifest_updates);
      // Once an import block exists it is the only source for the path. A block without
      // source_file gives a null path even if the runtime slot names a file.
      const Value& source_file =
          summary.is_object() ? member(summary, "source_file") : member(slot_runtime, "source_file");
      const Value import_source_path = source_file.is_object() ? member(source_file, "path") : Value(nullptr);
      // The import block's own time comes first, then the run's. If both are missing the value
      // stays null and _build_result_entry uses the current time.
      Value recorded_at = summary.is_object() ? tv::normalized(member(summary, "imported_at")) : Value(nullptr);
      if (recorded_at.is_null() && runtime_summary.is_object())
        recorded_at = tv::normalized(member(runtime_summary, "imported_at"));
      const Value& imported = member(slot_runtime, "imported");

      EntryFields f;
      f.tool_id = tool_id ? Value(*tool_id) : Value(nullptr);
      f.task_slot = task_slot_value;
      // The execution slot's label wins over the handoff slot's, and the task slot name stands in
      // when neither slot was found.
      f.task_label = from_slots(exec_slot, hand_slot, "taskLabel", task_slot_value);
      f.request_status = field_of(hand_slot, "requestStatus");
      f.execution_status = field_of(exec_slot, "executionStatus");
      f.expected_import_artifact_kind = field_of(exec_slot, "expectedImportArtifactKind");
      f.result_status = _result_status_from_slot(slot_runtime);
      f.expected_tool_ids = expected;
      f.recorded_at = recorded_at;
      f.import_source_path = import_source_path;
      f.error_message = tv::normalized(member(slot_runtime, "error"));
      f.detail = summary.is_object() ? summary : slot_runtime;
      // This flag is read apart from the status, so a slot with status "failed" and imported true
      // gives a failed entry whose imported field is true.
      f.imported = imported.is_boolean() && imported.get<bool>();
      Value entry = _build_result_entry(f);
      // Runtime slots with neither a task slot nor a tool id come back as null and leave no entry.
      if (entry.is_object()) entries.push_back(std::move(entry));
    }
  }
  if (!entries.empty()) return entries;
  // A missing status also differs from "failed", so the empty array is returned for it too.
  if (tv::normalize_text(member(runtime_summary, "status")) != "failed") return entries;

  // A failed run without slot results: one failed entry per expected tool.
  auto recorded = tv::normalize_text(member(runtime_summary, "imported_at"));
  // The time is fixed once before the loop, so all fallback entries of a run share the same
  // importedAt.
  const std::string recorded_at = recorded ? *recorded : tv::utc_now_iso();
  const Value& warnings = member(runtime_summary, "warnings");
  // Only the first warning is used. If it is not text the message is null, and later warnings are
  // not tried.
  const Value warning_message =
      warnings.is_array() && !warnings.empty() ? tv::normalized(warnings.front()) : Value(nullptr);
  // Without dispatch tools the tools named by the execution slots take over, in first-seen order.
  // The expected list passed on is then still empty, so these entries are marked neither expected
  // nor unexpected.
  const std::vector<std::string>& fallback = expected.empty() ? exec_index.tool_order : expected;
  for (const auto& id : fallback) {
    const Value exec_slot = lookup(exec_index.by_tool_id, id);
    const Value hand_slot = lookup(hand_index.by_tool_id, id);
    EntryFields f;
    f.tool_id = id;
    f.task_slot = from_slots(exec_slot, hand_slot, "taskSlot", nullptr);
    f.task_label = from_slots(exec_slot, hand_slot, "taskLabel", nullptr);
    f.request_status = field_of(hand_slot, "requestStatus");
    f.execution_status = field_of(exec_slot, "executionStatus");
    f.expected_import_artifact_kind = field_of(exec_slot, "expectedImportArtifactKind");
    f.result_status = "failed";
    f.expected_tool_ids = expected;
    f.recorded_at = recorded_at;
    f.error_message = warning_message;
    f.detail = runtime_summary;
    f.imported = false;
    Value entry = _build_result_entry(f);
    if (entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

// Reads the manifest, merges, and writes it back as a whole. The steps take no lock here, so
// callers must not run two upserts on the same path at once.
void upsert_behaviour_bench_ledger_manifest(const std::optional<std::filesystem::path>& analysis_manifest_path,
                                            const Value& task_data, const Value& result_entries) {
  if (!analysis_manifest_path) return;
  const Value task_execution = _parse_execution_request(task_data);
  // The task's own request decides whether anything happens, even if the manifest already stores
  // one. Returning before the load leaves the file untouched.
  if (!task_execution.is_object()) return;
  manifest::Loaded loaded = manifest::load(*analysis_manifest_path);
  Value& doc = loaded.document;

  const Value& stored_handoff = member(doc, "external_behavior_handoff_request");
  // A request already stored in the manifest wins over the task's. Both are copied into locals
  // here, so later steps do not depend on references into doc, which the seeding below changes.
  const Value handoff = stored_handoff.is_object() ? stored_handoff : _parse_handoff_request(task_data);
  const Value& stored_execution = member(doc, "external_behavior_benchmark_execution_request");
  const Value execution = stored_execution.is_object() ? stored_execution : task_execution;

  // The order of these calls is the key order of a newly created manifest.
  manifest::seed(doc, "analysis_kind", "track_video_file");
  manifest::seed(doc, "created_at", tv::utc_now_iso());
  manifest::seed(doc, "project_id", tv::normalized(member(task_data, "project_ident")));
  manifest::seed(doc, "video_id", tv::normalized(member(task_data, "video_ident")));
  manifest::seed(doc, "external_behavior_handoff_request", handoff);
  manifest::seed(doc, "external_behavior_benchmark_execution_request", execution);

  // The identity of an entry is its trimmed slot and tool, with a missing name read as an empty
  // text. " s2 " and "s2" are therefore the same slot.
  auto key_of = [](const Value& e) {
    return std::make_pair(tv::normalize_text(member(e, "taskSlot")).value_or(""),
                          tv::normalize_text(member(e, "toolId")).value_or(""));
  };
  // Holds pointers into result_entries, so that array must stay unchanged until the entries are
  // copied into merged.
  std::vector<const Value*> incoming;
  if (result_entries.is_array())
    for (const auto& e : result_entries)
      if (e.is_object()) incoming.push_back(&e);
  std::vector<std::pair<std::string, std::string>> incoming_keys;
  for (const Value* e : incoming) incoming_keys.push_back(key_of(*e));

  Value merged = Value::array();
  const Value& previous = member(member(doc, "behaviour_bench_ledger"), "entries");
  if (previous.is_array()) {
    for (const auto& e : previous) {
      if (!e.is_object()) continue;
      // A stored entry survives only if no incoming entry has its key. With null or empty
      // result_entries all stored objects survive and the ledger is just recomputed.
      if (std::find(incoming_keys.begin(), incoming_keys.end(), key_of(e)) == incoming_keys.end()) merged.push_back(e);
    }
  }
  for (const Value* e : incoming) merged.push_back(*e);

  struct Keyed {
    std::string slot, tool;
    std::size_t index;
  };
  // Sorts small key records rather than the entries, so the names are normalized once per entry.
  // The index leads back to the entry in merged.
  std::vector<Keyed> keys;
  // A missing name sorts as "zzzz", which puts it after names such as s0 or s2. The empty text
  // used by key_of would put it first.
  for (std::size_t i = 0; i < merged.size(); ++i)
    keys.push_back({tv::normalize_text(member(merged[i], "taskSlot")).value_or("zzzz"),
                    tv::normalize_text(member(merged[i], "toolId")).value_or("zzzz"), i});
  // Stability keeps stored entries before incoming ones, and incoming ones in their given order,
  // where slot and tool are equal.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Keyed& a, const Keyed& b) { return a.slot != b.slot ? a.slot < b.slot : a.tool < b.tool; });
  Value sorted = Value::array();
  // Each index occurs once in keys, so every entry is moved out exactly once; merged must not be
  // read after this loop.
  for (auto& k : keys) sorted.push_back(std::move(merged[k.index]));

  const Value overall_status = handoff.is_object() ? tv::normalized(member(handoff, "overallStatus")) : Value(nullptr);
  // The fields are filled by position, so their order must match the declaration of LedgerTexts.
  static const bench_ledger::LedgerTexts texts{
      "zorvela-behaviour-bench-ledger-v1",
      "overallStatus",
      "External behavior benchmark result ledger is ",
      "Unexpected benchmark behavior evidence returned by ",
      "Missing benchmark behavior evidence for ",
      "Return remaining expected behavior benchmark tools before phenotype/release claims.",
      "Re-run or repair failed behavior benchmark backends before phenotype/release claims.",
  };
  Value ledger = bench_ledger::assemble_ledger(texts, std::move(sorted), _expected_tool_ids(execution), handoff,
                                               overall_status, execution, true);
  // The old block is replaced only now, because `previous` refers into it while the entries are
  // merged.
  doc["behaviour_bench_ledger"] = std::move(ledger);
  manifest::save(*analysis_manifest_path, loaded);
}

}  // namespace zorvela::behaviour_bench_ledger
