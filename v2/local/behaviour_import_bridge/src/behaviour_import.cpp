/*
 * Imports the results of up to two selected behaviour tools and merges their summaries into the
 * analysis manifest. For each slot the run picks the tool from the task's plan, finds its file,
 * parses it and keeps a record of the outcome. A failed import becomes a warning in the runtime
 * block unless fail_on_error is set. The manifest is saved first and the bench ledger then updates
 * the same file, so that order must hold.
 */
#include "behaviour_import_bridge/behaviour_import.h"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

#include "base/text.h"
#include "behaviour_bench_ledger/behaviour_bench_ledger.h"
#include "common/analysis_manifest.h"
#include "common/pyrepr.h"
#include "common/task_values.h"
#include "freeswim_bridge/helpers.h"
#include "freeswim_bridge/run_config.h"
#include "identity_import_bridge/identity_import.h"
#include "pose_import_bridge/pose_selection.h"

namespace zorvela::behaviour_import_bridge {

namespace sfs = std::filesystem;
namespace fb = freeswim_bridge;
namespace pib = pose_import_bridge;
namespace tv = task_values;
using json::Value;
using tv::member;

const std::set<std::string> SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS = {"simba", "mars", "bonsai"};
const std::set<std::string> SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS = {"keypoint_moseq"};

namespace {

// Returns the first slot entry that matches the name, is in mode "selected" and names a tool from
// the given set. An entry with an unsupported tool does not end the search: if "other" comes
// before "mars" for the classification slot, the answer is "mars".
std::optional<std::string> selected(const Value& task_data, const char* slot_name, const std::set<std::string>& tools) {
  const Value plan = tv::safe_json_loads(member(task_data, "external_tool_plan_json"));
  if (!plan.is_object()) return std::nullopt;
  // "slots" of another kind selects nothing.
  const Value& slots = member(plan, "slots");
  if (!slots.is_array()) return std::nullopt;
  for (const auto& slot : slots) {
    if (!slot.is_object()) continue;
    if (member(slot, "taskSlot") != slot_name || member(slot, "mode") != "selected") continue;
    auto tool = tv::normalize_text(member(slot, "selectedToolId"));
    if (tool && tools.count(*tool)) return tool;
  }
  return std::nullopt;
}

// The message of an error, or its kind when it has none.
std::string error_text(const std::exception& e) {
  const std::string what = e.what();
  if (!what.empty()) return what;
  // typeid on the reference gives the type actually thrown, not std::exception. The spelling of
  // the name depends on the compiler.
  return std::string("error of kind ") + typeid(e).name();
}

}  // namespace

std::optional<std::string> get_selected_behavior_classification_tool(const Value& task_data) {
  return selected(task_data, "behavior_classification", SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS);
}

std::optional<std::string> get_selected_behavior_discovery_tool(const Value& task_data) {
  return selected(task_data, "behavior_discovery", SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS);
}

sfs::path _resolve_import_path(const sfs::path& video_path, const std::string& tool_id, const Value& settings,
                               const std::string& slot) {
  const std::string stem = fb::video_stem(video_path);
  pib::ResultSearch search{"behavior", "CSV/JSON", "an exported behavior file", {}, {"*.csv", "*.json"}, nullptr,
                           nullptr,    {}};
  // The order of exact_names sets the preference. For the stem "clip" and the tool "simba" the
  // classification slot lists clip_simba.csv, clip_simba.json, clip.behavior.csv,
  // clip.behavior.json, clip.classification.csv and last clip.discovery.csv. The discovery slot
  // has clip.discovery.csv in third place instead.
  search.exact_names = {stem + "_" + tool_id + ".csv", stem + "_" + tool_id + ".json"};
  // The discovery slot looks for its own file before the classification file.
  if (slot == "behavior_discovery") search.exact_names.push_back(stem + ".discovery.csv");
  for (const char* ext : {".behavior.csv", ".behavior.json", ".classification.csv"})
    search.exact_names.push_back(stem + ext);
  if (slot != "behavior_discovery") search.exact_names.push_back(stem + ".discovery.csv");
  return pib::resolve_outside_result(video_path, tool_id, settings, search);
}

Value run_external_behavior_imports(const BehaviourImportArgs& args) {
  const Value& task = args.task_data;
  const Value& video_value = member(task, "video_path");
  // Thrown before a slot is looked at, so it ends the run whatever fail_on_error says.
  if (!video_value.is_string()) throw std::runtime_error("task_data.video_path must be text for behavior imports.");
  const sfs::path video_path(video_value.get<std::string>());
  Value result = Value::object();
  // The stored requests are passed on under keys without the "_json" ending, and only when they
  // parse to objects. One of them is enough to make the result non-empty, so the manifest is
  // updated even when no tool is selected.
  for (const auto& [task_key, key] :
       {std::pair<const char*, const char*>{"external_behavior_handoff_request_json",
                                            "external_behavior_handoff_request"},
        {"external_behavior_benchmark_execution_request_json", "external_behavior_benchmark_execution_request"}}) {
    Value parsed = fb::_safe_json_loads(member(task, task_key));
    if (parsed.is_object()) result[key] = std::move(parsed);
  }
  Value slots = Value::array();
  Value warnings = Value::array();
  std::int64_t selected_count = 0, imported_count = 0, failed_count = 0;

  // One row describes one import slot, so both go through the same loop. The two kind texts differ
  // because status_kind stands inside a sentence and warning_kind begins one.
  struct Slot {
    const char* task_slot;
    std::optional<std::string> (*select)(const Value&);
    const char* status_kind;
    Value (*parse)(const sfs::path&, const std::string&);
    const char* result_key;
    const char* warning_kind;
  };
  const Slot kinds[] = {
      {"behavior_classification", &get_selected_behavior_classification_tool, "behavior-classification",
       &_parse_behavior_classification_import, "external_behavior_classification_import", "Behavior-classification"},
      {"behavior_discovery", &get_selected_behavior_discovery_tool, "behavior-discovery",
       &_parse_behavior_discovery_import, "external_behavior_discovery_import", "Behavior-discovery"},
  };
  for (const Slot& kind : kinds) {
    const auto tool = kind.select(task);
    // A slot without a tool leaves no record and is not counted.
    if (!tool || tool->empty()) continue;
    ++selected_count;
    // Looked up outside the try block, so an error here ends the run instead of becoming a slot
    // warning.
    const Value settings = fb::_find_tool_settings(task, *tool);
    Value record = {{"task_slot", kind.task_slot}, {"tool_id", *tool}, {"imported", false},
                    {"status", "pending"},         {"error", nullptr}, {"source_file", nullptr}};
    try {
      // The path is resolved before the status is written, so a failed search goes to the handler
      // without announcing an import.
      const sfs::path import_path = _resolve_import_path(video_path, *tool, settings, kind.task_slot);
      fb::write_status(args.status_file,
                       {{"status", "running"},
                        {"message", std::string("Importing ") + kind.status_kind + " output (" + *tool + ")..."}},
                       true);
      Value summary = kind.parse(import_path, *tool);
      summary["source_file"] = fb::_file_metadata(import_path);
      summary["imported_at"] = fb::_utc_now_iso();
      record["imported"] = true;
      record["status"] = "imported";
      // Copied before the summary is moved into the result on the next line.
      record["source_file"] = summary["source_file"];
      result[kind.result_key] = std::move(summary);
      ++imported_count;
    } catch (const std::exception& e) {
      const std::string text = error_text(e);
      record["status"] = "import_error";
      record["error"] = text;
      warnings.push_back(std::string(kind.warning_kind) + " import (" + *tool + ") failed: " + text);
      ++failed_count;
      // Rethrows the original exception. The run ends before the manifest step, so the records
      // gathered so far are dropped and a later slot is not tried.
      if (args.fail_on_error) throw;
    }
    slots.push_back(std::move(record));
  }
  if (selected_count > 0) {
    // With two slots selected, one import and one failure give "partial_with_warnings", while two
    // failures give "failed".
    const char* status = failed_count == 0 ? "completed" : imported_count > 0 ? "partial_with_warnings" : "failed";
    result["external_behavior_import_runtime"] = {{"runtime_version", BEHAVIOR_IMPORT_RUNTIME_VERSION},
                                                  {"status", status},
                                                  {"selected_slot_count", selected_count},
                                                  {"imported_slot_count", imported_count},
                                                  {"failed_slot_count", failed_count},
                                                  {"warnings", std::move(warnings)},
                                                  {"slots", std::move(slots)},
                                                  {"imported_at", fb::_utc_now_iso()}};
  }
  // A copy, since the result must keep its own block for the manifest and the caller. It is null
  // when no slot was selected.
  const Value runtime_summary =
      result.contains("external_behavior_import_runtime") ? result["external_behavior_import_runtime"] : Value(nullptr);
  if (args.analysis_manifest_path && !result.empty()) {
    const sfs::path& path = *args.analysis_manifest_path;
    // A manifest holding JSON other than an object (and not empty or false)
    // cannot take the update: the run ends and the file stays as it is.
    const Value existing = fb::_read_json_file(path);
    // Null, false, 0, "", [] and {} count as an empty manifest and let the update go on, whereas
    // [1] or "x" stops it.
    const bool falsy = existing.is_null() || (existing.is_boolean() && !existing.get<bool>()) ||
                       (existing.is_number() && existing.get<double>() == 0.0) ||
                       (existing.is_string() && existing.get_ref<const std::string&>().empty()) ||
                       ((existing.is_array() || existing.is_object()) && existing.empty());
    if (!falsy && !existing.is_object())
      throw std::runtime_error("The analysis manifest does not hold a JSON object: " + path.string());
    // Loaded again for the update itself; the value read above serves only the check.
    manifest::Loaded loaded = manifest::load(path);
    if (!loaded.document.is_object()) loaded.document = Value::object();
    // A key that is already there has its whole value replaced, not merged. Keys the result does
    // not name stay in the document.
    for (auto it = result.begin(); it != result.end(); ++it) loaded.document[it.key()] = it.value();
    // Must come before the ledger upsert, which works on the file by its path. Saving this
    // document afterwards would put the older content back over the ledger's block.
    manifest::save(path, loaded);
    // Built after failed imports too, with their records passed along in runtime_summary.
    const Value entries =
        behaviour_bench_ledger::build_external_behavior_benchmark_result_entries(task, runtime_summary, result);
    behaviour_bench_ledger::upsert_behaviour_bench_ledger_manifest(path, task, entries);
  }
  return result;
}

}  // namespace zorvela::behaviour_import_bridge
