/*
 * Builds the runtime record by running the inventory script with Python and condensing the JSON
 * line it prints. probe_runtime_manifest checks that the script exists, runs it under a deadline,
 * gives its output to parse_runtime_manifest and asks for the GPU name last. Parsing reports bad
 * output by throwing, and the probe turns that, like its other failures, into a logged record
 * without detectors. runtime_manifest_json writes either kind of record as JSON.
 */
#include "worker/manifest.h"

#include <filesystem>
#include <system_error>

#include "base/process.h"
#include "base/text.h"
#include "worker/context.h"
#include "worker/error.h"
#include "worker/logging.h"
#include "worker/runner.h"

namespace zorvela::worker {
namespace {

constexpr std::string_view kTarget = "wcloud";

// A JSON string, trimmed, non-empty; anything else is absent.
std::optional<std::string> text_of(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string t = trim_white_space(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

const json::Value& at(const json::Value& v, std::string_view key) { return json::member(v, key); }

json::Value nullable(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// Searches backwards for a line that starts with '{' once trimmed, so other text around the report
// is passed over: "loading\n{...}\n" splits into "loading", "{...}" and "", and the middle one is
// returned. The report must therefore stand on one line; spread over several, only a fragment
// would be found.
std::string find_report_line(std::string_view output) {
  // The views collected in lines point into this string, so it has to live until the search ends.
  const std::string text = text::decode_replace(output);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Tested after the push, so a last line without a newline is still a candidate.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string t = trim_white_space(*it);
    if (!t.empty() && t.front() == '{') return t;
  }
  throw error_from_message("the runtime manifest probe produced no report");
}

}  // namespace

// Fields not set here keep their defaults: runtime_device and worker_compute_mode are absent too,
// unlike in a parsed record, while worker_version is still filled.
RuntimeManifestRecord failed_runtime_manifest(std::string detail, std::optional<std::string> gpu_name) {
  RuntimeManifestRecord r;
  r.gpu_name = std::move(gpu_name);
  r.detail = std::move(detail);
  return r;
}

RuntimeManifestRecord parse_runtime_manifest(std::string_view output, ComputeMode mode,
                                             std::optional<std::string> gpu_name) {
  const std::string line = find_report_line(output);
  json::Value report;
  try {
    report = json::loads(line);
  } catch (const std::exception& e) {
    throw error_from_message("unreadable runtime manifest: " + std::string(e.what()));
  }

  RuntimeManifestRecord r;
  // Entries that are not strings are skipped; order and duplicates are kept, and the order matters
  // for the fallback below.
  if (const auto& ids = at(report, "detector_ids"); ids.is_array())
    for (const auto& id : ids)
      if (id.is_string()) r.detector_ids.push_back(id.get<std::string>());

  auto listed = [&](const std::string& id) {
    for (const auto& d : r.detector_ids)
      if (d == id) return true;
    return false;
  };
  // The chosen detector is one of detector_ids or absent. A default counts only if it is listed;
  // next comes the product detector, then the first entry. With ids "a" and "b" and default "c",
  // the result is "a"; with no ids, none is chosen even if a default is named.
  if (auto preferred = text_of(at(report, "default_detector_id")); preferred && listed(*preferred))
    r.detector_id = *preferred;
  else if (r.detector_ids.empty()) r.detector_id.reset();
  else if (listed(std::string(kProductDetectorId))) r.detector_id = std::string(kProductDetectorId);
  else r.detector_id = r.detector_ids.front();

  if (r.detector_id) {
    const auto& profiles = at(report, "detector_profiles");
    if (profiles.is_array())
      for (const auto& p : profiles) {
        const auto& id = at(p, "id");
        // The first profile with the chosen id supplies both hashes; if none matches, they stay
        // absent.
        if (!p.is_object() || !id.is_string() || id.get_ref<const std::string&>() != *r.detector_id) continue;
        r.detector_sha256 = text_of(at(at(p, "model"), "sha256"));
        r.verifier_sha256 = text_of(at(at(p, "verifier"), "sha256"));
        break;
      }
  }

  const auto& compute = at(report, "compute");
  const auto& gpu = at(compute, "gpu_available");
  r.runtime_version = text_of(at(report, "runtime_version"));
  r.pose_model_sha256 = text_of(at(at(report, "pose_model"), "sha256"));
  r.python_version = text_of(at(report, "python_version"));
  // Only a JSON true gives "cuda"; a missing value or the string "true" gives "cpu".
  r.runtime_device = gpu.is_boolean() && gpu.get<bool>() ? "cuda" : "cpu";
  r.compute_provider = text_of(at(compute, "active_provider"));
  r.runtime_fingerprint = text_of(at(report, "runtime_fingerprint"));
  r.worker_compute_mode = std::string(compute_mode_text(mode));
  r.gpu_name = std::move(gpu_name);
  r.detail = text_of(at(report, "detail"));
  // The compute section's detail is used only when the report has none of its own.
  if (!r.detail) r.detail = text_of(at(compute, "detail"));
  return r;
}

json::Value runtime_manifest_json(const RuntimeManifestRecord& r) {
  // Filled in ascending key order: the value keeps insertion order and the
  // cloud reads the text with the keys sorted, as every object the worker builds.
  json::Value out = json::Value::object();
  out["compute_provider"] = nullable(r.compute_provider);
  out["detail"] = nullable(r.detail);
  out["detector_id"] = nullable(r.detector_id);
  // Created before the loop so that a record without detectors carries an empty array rather than
  // no key.
  out["detector_ids"] = json::Value::array();
  for (const auto& id : r.detector_ids) out["detector_ids"].push_back(id);
  out["detector_sha256"] = nullable(r.detector_sha256);
  out["gpu_name"] = nullable(r.gpu_name);
  out["pose_model_sha256"] = nullable(r.pose_model_sha256);
  out["python_version"] = nullable(r.python_version);
  out["runtime_device"] = nullable(r.runtime_device);
  out["runtime_fingerprint"] = nullable(r.runtime_fingerprint);
  out["runtime_version"] = nullable(r.runtime_version);
  out["verifier_sha256"] = nullable(r.verifier_sha256);
  out["worker_compute_mode"] = nullable(r.worker_compute_mode);
  out["worker_version"] = r.worker_version;
  return out;
}

std::optional<std::string> query_gpu_name(const ProbeLimits& limits) {
  proc::SpawnOptions o;
  o.argv = {limits.gpu_program, "--query-gpu=name", "--format=csv,noheader"};
  o.stderr_mode = proc::Stream::Null;
  proc::RunResult result;
  try {
    // A hung driver query must not hold the worker's start for good.
    result = proc::run(o, limits.gpu_query);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Output of a failed or timed-out query is dropped, even if it holds a name.
  if (result.timed_out || result.exit_code != 0) return std::nullopt;
  // Read as the probe's report is: bytes that are no UTF-8 become U+FFFD.
  const std::string text = text::decode_replace(result.out);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string t = trim_white_space(rest.substr(0, nl));
    if (!t.empty()) return t;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

RuntimeManifestRecord probe_runtime_manifest(const WorkerContext& context, const ProbeLimits& limits) {
  // Still queries the GPU, so a failed record can carry its name; this may add up to
  // limits.gpu_query to the time taken.
  auto fail = [&](const std::string& detail) {
    log_event(LogLevel::Error, kTarget,
              "the scientific runtime could not be verified; this worker declares no detector and the server "
              "will not assign it tracking work",
              {{"detail", detail}});
    return failed_runtime_manifest(detail, query_gpu_name(limits));
  };

  const std::filesystem::path script = std::filesystem::path(context.runtime_root) / "local" / "env_inventory.py";
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::is_regular_file(script, ec))
    return fail("runtime manifest probe is missing: " + script.string());

  proc::SpawnOptions o;
  o.argv = {context.python, "-u", script.string()};
  o.cwd = context.runtime_root;
  o.env["PYTHONIOENCODING"] = "utf-8";
  o.stdin_mode = proc::Stream::Null;
  o.stdout_mode = proc::Stream::Pipe;
  // Error output is discarded, so it cannot mix with the report; a script that crashes leaves only
  // its exit status as detail.
  o.stderr_mode = proc::Stream::Null;
  proc::RunResult result;
  try {
    // Output is drained while the probe runs, so a long report cannot stall it on a full pipe.
    result = proc::run(o, limits.deadline);
  } catch (const std::exception& e) {
    std::string reason = e.what();
    // Drops the text up to the first ": ", so "spawn: not found" becomes "not found"; a message
    // without it is kept whole.
    if (auto colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return fail("could not start the runtime manifest probe: " + reason);
  }
  // Tested before the exit code, so a probe that ran out of time is reported as such whatever its
  // status.
  if (result.timed_out) return fail("the runtime manifest probe timed out");
  if (result.exit_code != 0) return fail("runtime manifest probe exited with " + exit_status_text(result.exit_code));

  RuntimeManifestRecord record;
  try {
    // No GPU name is passed yet: it is queried only after parsing succeeds, because fail runs that
    // query itself and would otherwise repeat it.
    record = parse_runtime_manifest(result.out, context.compute_mode, std::nullopt);
  } catch (const WorkerError& e) {
    return fail(short_text(e));
  }
  record.gpu_name = query_gpu_name(limits);
  // A report without detectors is logged as an error, yet its record is returned as parsed, with
  // versions, device and detail kept.
  if (!record.detector_ids.empty()) {
    std::string detectors;
    for (const auto& id : record.detector_ids) detectors += (detectors.empty() ? "" : ",") + id;
    log_event(LogLevel::Info, kTarget, "verified scientific runtime",
              {{"runtime_version", record.runtime_version.value_or("")},
               {"detectors", detectors},
               {"device", record.runtime_device.value_or("")},
               {"provider", record.compute_provider.value_or("")}});
  } else {
    log_event(LogLevel::Error, kTarget,
              "no product detector build could be verified; install the tracking runtime and its detector models "
              "beside the runtime root",
              {{"detail", record.detail.value_or("")}});
  }
  return record;
}

}  // namespace zorvela::worker
