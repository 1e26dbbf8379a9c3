/*
 * Builds a telemetry record from the task's run request and the caller's arguments, and stores it
 * in the analysis manifest. Building reads the clock but no files; storing loads the manifest,
 * fills in absent fields, applies the caller's extras and saves it. A later store replaces the
 * earlier record, so the manifest holds one at a time.
 */
#include "body_state_telemetry/body_state_telemetry.h"

#include <string>

#include "base/rounding.h"
#include "base/time.h"
#include "common/analysis_manifest.h"
#include "common/task_values.h"

namespace zorvela::body_state_telemetry {

using task_values::member;

namespace tv = task_values;
using json::Value;

namespace {

// Turns an ISO text into a parsed stamp, with nullopt for anything that is not a non-empty string.
std::optional<time::IsoStamp> stamp_of(const Value& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return std::nullopt;
  std::string text = v.get<std::string>();
  // Writes Z as an explicit offset before parsing, so 10:00:00Z becomes 10:00:00+00:00. The search
  // resumes 6 characters on, the length of the inserted text.
  for (std::size_t at = text.find('Z'); at != std::string::npos; at = text.find('Z', at + 6))
    text.replace(at, 1, "+00:00");
  return time::parse_iso_stamp(text);
}

}  // namespace

Value _parse_run_request(const Value& task_data) {
  return tv::read_request(task_data, "body_state_enrichment_run_request_json");
}

std::optional<std::int64_t> _duration_ms(const Value& started_at, const Value& finished_at) {
  auto start = stamp_of(started_at);
  auto finish = stamp_of(finished_at);
  if (!start || !finish) return std::nullopt;
  auto micros = time::iso_span_micros(*start, *finish);
  if (!micros) return std::nullopt;
  // timedelta.total_seconds() * 1000, then round(): the double steps matter for halves.
  const double seconds = static_cast<double>(*micros) / 1e6;
  // A span of 2500 microseconds is 2.5 ms and rounds to the even 2. The sign is tested after
  // rounding, so -400 microseconds gives 0, while -2000 gives nullopt.
  const std::int64_t ms = round_half_even_int(seconds * 1000.0);
  if (ms < 0) return std::nullopt;
  return ms;
}

Value build_body_state_telemetry(const Value& task_data, const TelemetryArgs& a) {
  const Value request = _parse_run_request(task_data);
  const bool requested = request.is_object();
  // Without a request object the four requested fields are null, but their keys are still written,
  // so the record keeps the same shape.
  auto from_request = [&](const char* key) {
    return requested ? tv::normalized(member(request, key)) : Value(nullptr);
  };
  const auto duration = _duration_ms(a.started_at, a.finished_at);
  Value record = Value::object();
  record["telemetryVersion"] = "zorvela-body-state-telemetry-v1";
  record["recordedAt"] = tv::utc_now_iso();
  record["status"] = a.status;
  record["executionMode"] = a.execution_mode;
  record["executorToolId"] = tv::normalized(a.executor_tool_id);
  record["requested"] = requested;
  record["requestedToolId"] = from_request("toolId");
  record["requestedTaskSlot"] = from_request("taskSlot");
  record["requestedRuntimeKind"] = from_request("runtimeKind");
  record["requestedTargetRepresentation"] = from_request("targetRepresentation");
  // Both stamps are stored as given, even when they cannot be parsed and durationMs is therefore
  // null.
  record["startedAt"] = a.started_at;
  record["finishedAt"] = a.finished_at;
  record["durationMs"] = duration ? Value(*duration) : Value(nullptr);
  record["importSourcePath"] = a.import_source_path;
  record["trackArtifactPath"] = a.track_artifact_path;
  record["errorMessage"] = tv::normalized(a.error_message);
  // Only an object is kept as detail; a plain text passed here becomes null.
  record["detail"] = a.detail.is_object() ? a.detail : Value(nullptr);
  return record;
}

void upsert_body_state_telemetry_manifest(const std::optional<std::filesystem::path>& analysis_manifest_path,
                                          const Value& task_data, const Value& telemetry,
                                          const Value& extra_manifest_fields) {
  if (!analysis_manifest_path) return;
  manifest::Loaded loaded = manifest::load(*analysis_manifest_path);
  Value& doc = loaded.document;
  // Fills a key only when it is absent, and only then calls make. A key holding null counts as
  // present, so a null seeded by one run is not filled by a later one, though extra fields can
  // still replace it.
  auto seed = [&](const char* key, auto&& make) {
    if (!doc.contains(key)) doc[key] = make();
  };
  seed("analysis_kind", [] { return Value("track_video_file"); });
  seed("created_at", [] { return Value(tv::utc_now_iso()); });
  seed("project_id", [&] { return tv::normalized(member(task_data, "project_ident")); });
  seed("video_id", [&] { return tv::normalized(member(task_data, "video_ident")); });
  seed("tracker_profile_id", [&] { return tv::normalized(member(task_data, "tracker_profile_id")); });
  static const char* const kRequestSeeds[] = {
      "external_tool_config",
      "external_tool_plan",
      "external_identity_run_request",
      "external_identity_benchmark_request",
      "external_identity_benchmark_execution_request",
      "external_behavior_handoff_request",
      "external_behavior_benchmark_execution_request",
      "body_state_enrichment_runtime",
      "body_state_enrichment_run_request",
      "body_state_enrichment_benchmark_request",
      "body_state_enrichment_benchmark_execution_request",
  };
  for (const char* key : kRequestSeeds) {
    // The manifest key is the task key without its suffix: external_tool_plan is read from
    // external_tool_plan_json, and its text is stored parsed.
    const std::string task_key = std::string(key) + "_json";
    seed(key, [&] { return tv::safe_json_loads(member(task_data, task_key.c_str())); });
  }
  // Runs after the seeds, so extras overwrite both seeded and older values. The telemetry is set
  // last, so an extra field with the same key cannot displace it.
  if (extra_manifest_fields.is_object())
    for (auto it = extra_manifest_fields.begin(); it != extra_manifest_fields.end(); ++it) doc[it.key()] = it.value();
  doc["body_state_telemetry"] = telemetry;
  manifest::save(*analysis_manifest_path, loaded);
}

}  // namespace zorvela::body_state_telemetry
