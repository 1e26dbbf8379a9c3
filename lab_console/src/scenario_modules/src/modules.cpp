/*
 * Turns a request into a checked child process run and a JSON result. The request is validated
 * first, then the install receipt, manifest, contracts and module file are compared with each
 * other in that order, so each step relies on values the previous ones confirmed. Only then is a
 * job folder created, through which input.json goes to the Python runner and output.json comes
 * back. Failures detected here leave as a RegistryError carrying a code string, and the provenance
 * given to the module is the same object returned to the caller.
 */
#include "scenario_modules/modules.h"

#include <fstream>
#include <random>
#include <sstream>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/process.h"
#include "base/text.h"
#include "records/codec.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"
#include "scenario_registry/registry.h"

namespace zorvela::scenario {

namespace fs = std::filesystem;

namespace {

// Being noreturn, it lets callers dereference an optional right after the check that calls it.
// Calls sit outside the try blocks or inside their handlers, so a specific code is not caught and
// replaced by the surrounding handler.
[[noreturn]] void fail(std::string_view code) { throw RegistryError(std::string(code)); }

// A non-object, a missing key and a non-string value all give an empty string, so a comparison
// with a required non-empty value rejects them alike.
std::string text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The error_code overload keeps a failed deletion from throwing, so cleanup does not replace the
// error about to be reported.
void remove_quietly(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// The first n characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length, so the cut falls between characters of well-formed
    // text: for "aé€" and n = 2, i goes 1, then 3, and three bytes are kept.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A truncated last sequence can push i past the end, hence the clamp.
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

// Accepts a plain ASCII identifier of 1 to 120 characters. "run_1" passes, while "1run" and the
// dotted "a.run" do not.
bool is_module_callable_name(std::string_view t) {
  if (t.empty() || t.size() > 120 || (t[0] >= '0' && t[0] <= '9')) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<json::Value> find_scenario_module_descriptor(const ScenarioContractSet& set, std::string_view operation,
                                                           const std::optional<std::string>& operator_id) {
  // A runtime entry that is absent or not an object counts as undeclared, not as an error.
  auto runtime_of = [](const json::Value& doc) -> std::optional<json::Value> {
    auto it = doc.find("runtime");
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    return *it;
  };
  // Reports and exports have one runtime each, so operator_id matters only for analyze.
  if (operation == "report") return runtime_of(set.reports);
  if (operation == "export") return runtime_of(set.exports);
  if (operation != "analyze") return std::nullopt;
  auto ops = set.analysis.find("operators");
  if (ops == set.analysis.end() || !ops->is_array()) return std::nullopt;
  for (const auto& op : *ops) {
    if (!op.is_object()) continue;
    auto impl = op.find("implementation");
    // Operators implemented some other way are passed over even when their id matches.
    if (impl == op.end() || !impl->is_object() || text_member(*impl, "operation") != "analyze") continue;
    auto id = op.find("id");
    const std::optional<std::string> own =
        id != op.end() && id->is_string() ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
    // Two empty optionals compare equal, so a request without an operator id selects the first
    // analyze operator that has no string id. An operator with an id is never picked by default.
    if (own == operator_id) return *impl;
  }
  return std::nullopt;
}

json::Value execute_scenario_module(const ScenarioModuleRequest& r, const ModuleRunLimits& limits) {
  if (std::find(kSupportedLocales.begin(), kSupportedLocales.end(), r.locale) == kSupportedLocales.end())
    fail("scenario_module_locale_invalid");
  std::optional<std::string> operator_id;
  if (r.payload.is_object()) {
    auto it = r.payload.find("operator_id");
    // A non-string operator_id is treated as absent, which then matches only operators without an
    // id.
    if (it != r.payload.end() && it->is_string()) operator_id = it->get<std::string>();
  }
  // Must come before the folder is built, because package_id and version become path components
  // there.
  if (!is_valid_identifier(r.package_id) || !parse_semver(r.version) || !is_sha256_hex(r.artifact_sha256) ||
      (r.operation != "analyze" && r.operation != "report" && r.operation != "export"))
    fail("scenario_module_request_invalid");
  const fs::path folder = scenario_storage_root() / "installed" / r.package_id / r.version;
  const auto receipt_bytes =
      zorvela::fs::try_read_file((folder / std::string(records::kInstallReceiptFileName)).string());
  if (!receipt_bytes) fail("tracking_scenario_package_missing");
  records::ScenarioInstallReceipt receipt;
  try {
    receipt = parse_install_receipt(*receipt_bytes);
  } catch (const std::exception&) {
    fail("tracking_scenario_package_invalid");
  }
  // The receipt must name the same package as the folder it was read from and the artifact the
  // caller pinned. Digests are compared in lower case, so hex casing does not matter.
  if (receipt.package_id != r.package_id || receipt.version != r.version || receipt.artifact_sha256.size() != 64 ||
      text::lower(receipt.artifact_sha256) != text::lower(r.artifact_sha256))
    fail("tracking_scenario_package_mismatch");
  const auto manifest_bytes = zorvela::fs::try_read_file((folder / "manifest.json").string());
  if (!manifest_bytes) fail("vision_registry_manifest_missing");
  if (!receipt.manifest_sha256) fail("scenario_module_manifest_pin_missing");
  const std::string manifest_pin = text::lower(*receipt.manifest_sha256);
  // The digest covers the raw bytes and is checked before parsing, so only the manifest recorded
  // at install time is interpreted.
  if (sha256_hex(*manifest_bytes) != manifest_pin) fail("vision_registry_manifest_invalid");
  records::ScenarioPackageManifest manifest;
  try {
    manifest = parse_package_manifest(*manifest_bytes);
  } catch (const std::exception&) {
    fail("vision_registry_manifest_invalid");
  }
  check_install_receipt(receipt, manifest);
  const auto set = check_scenario_package(folder, manifest);
  if (!set) fail("scenario_module_contract_required");
  // An empty map in the receipt skips this comparison; otherwise the whole maps must agree, so an
  // extra or missing contract fails as well as a changed digest.
  if (!receipt.contract_sha256.empty() && receipt.contract_sha256 != set->sha256)
    fail("vision_registry_contract_checksum_invalid");
  const auto descriptor = find_scenario_module_descriptor(*set, r.operation, operator_id);
  if (!descriptor) fail("scenario_module_operation_not_declared");
  const std::string module = text_member(*descriptor, "module"), callable = text_member(*descriptor, "callable");
  // The descriptor must repeat the requested operation and match each fixed value exactly; a
  // missing field reads as empty and fails here.
  if (text_member(*descriptor, "kind") != "package_python" ||
      text_member(*descriptor, "abi") != "zorvela-scenario-module-python-v1" ||
      text_member(*descriptor, "operation") != r.operation || text_member(*descriptor, "network") != "denied" ||
      !is_module_callable_name(callable))
    fail("scenario_module_contract_invalid");
  const auto& entry = find_manifest_file(manifest.files, module);
  const auto module_bytes = zorvela::fs::try_read_file((folder / module).string());
  if (!module_bytes) fail("scenario_module_missing");
  const std::string module_digest = sha256_hex(*module_bytes);
  // Both length and digest must match the manifest entry. The computed digest is reused below for
  // the provenance and the runner's arguments.
  if (module_bytes->size() != entry.bytes || module_digest != text::lower(entry.sha256))
    fail("scenario_module_checksum_invalid");

  json::Value provenance = json::Value::object();
  provenance["schema"] = "zorvela-scenario-module-provenance-v1";
  provenance["package_id"] = r.package_id;
  provenance["package_version"] = r.version;
  provenance["package_artifact_sha256"] = text::lower(r.artifact_sha256);
  provenance["operation"] = r.operation;
  provenance["module_path"] = module;
  provenance["module_sha256"] = module_digest;
  json::Value contracts = json::Value::object();
  for (const auto& [k, v] : set->sha256) contracts[k] = v;
  provenance["contract_sha256"] = contracts;
  json::Value input = json::Value::object();
  // Provenance is copied into the input here and must stay intact until it is moved into the
  // result at the end.
  input["context"] = json::Value{{"locale", r.locale}, {"provenance", provenance}};
  input["payload"] = r.payload;
  std::string input_text;
  try {
    input_text = records::write_compact(records::sorted_tree(input));
  } catch (const std::exception&) {
    fail("scenario_module_input_invalid");
  }
  // The limit applies to the serialized text, context included, so a payload slightly under 32 MiB
  // can still be refused. Exactly 33554432 bytes is accepted.
  if (input_text.size() > kModuleJsonLimit) fail("scenario_module_input_too_large");

  fs::path job;
  try {
    const fs::path jobs = runtime::local_data_folder() / "cache" / "scenario-module-jobs";
    fs::create_directories(jobs);
    // A fresh name per call keeps concurrent runs from sharing input or output files.
    job = jobs / uuid4();
    fs::create_directory(job);
    std::ofstream out(job / "input.json", std::ios::binary | std::ios::trunc);
    out.write(input_text.data(), static_cast<std::streamsize>(input_text.size()));
    // Closing before the test flushes the buffer, so a write that fails only at that point, such
    // as on a full disk, is still noticed.
    out.close();
    if (!out) throw std::runtime_error("write");
  } catch (const std::exception&) {
    fail("scenario_module_storage_unavailable");
  }

  proc::SpawnOptions command;
  try {
    const fs::path root = runtime::resolve_runtime_root();
    command = runtime::python_command(runtime::resolve_python(root));
    runtime::launch_protected_python(command, runtime::protected_module_folder(root), "scenario_runner",
                                     root / "local" / "scenario_runner.py");
  } catch (const std::exception&) {
    // The job folder already exists by now, so it is removed before the error leaves.
    remove_quietly(job);
    fail("scenario_runner_missing");
  }
  // Each flag and value is its own argv element, so paths with spaces need no quoting here. The
  // digests passed are the ones verified above.
  for (const std::string& arg :
       {std::string("--package-root"), folder.string(), std::string("--module"), module, std::string("--callable"),
        callable, std::string("--operation"), r.operation, std::string("--expected-sha256"), module_digest,
        std::string("--expected-manifest-sha256"), manifest_pin, std::string("--input"), (job / "input.json").string(),
        std::string("--output"), (job / "output.json").string()})
    command.argv.push_back(arg);
  // Python's standard streams use UTF-8, the user's own site-packages stay off the import path,
  // and imports write no .pyc files.
  command.env["PYTHONIOENCODING"] = "utf-8";
  command.env["PYTHONNOUSERSITE"] = "1";
  command.env["PYTHONDONTWRITEBYTECODE"] = "1";
  // The module gets no standard input; its data travels through the two JSON files, and of the
  // captured streams only stderr is used, for the failure message.
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Pipe;
  command.stderr_mode = proc::Stream::Pipe;
  proc::RunResult run;
  try {
    run = proc::run(command, limits.time_limit);
  } catch (const std::exception&) {
    fail("scenario_runner_failed");
  }
  // Tested before the exit code so that a run ended by the time limit is reported as a timeout and
  // not as a module failure.
  if (run.timed_out) {
    remove_quietly(job);
    fail("scenario_runner_timeout");
  }
  if (run.exit_code != 0) {
    remove_quietly(job);
    // Decoding comes first because first_chars relies on well-formed UTF-8. The limit is 2000
    // characters, which can be up to 8000 bytes.
    fail("scenario_module_execution_failed:" + first_chars(text::decode_replace(run.err), 2000));
  }
  std::error_code ec;
  const fs::path output = job / "output.json";
  const auto size = fs::file_size(output, ec);
  if (ec) fail("scenario_module_output_missing");
  // The size is taken from the file system so that an oversized result is refused before it is
  // loaded into memory.
  if (size > kModuleJsonLimit) {
    remove_quietly(job);
    fail("scenario_module_output_too_large");
  }
  const auto bytes = zorvela::fs::try_read_file(output.string());
  if (!bytes) fail("scenario_module_output_missing");
  // The output is now in memory, so the folder can go before parsing, and the rejections below
  // need no cleanup of their own.
  remove_quietly(job);
  json::Value value;
  try {
    value = json::loads(*bytes);
  } catch (const std::exception&) {
    fail("scenario_module_output_invalid");
  }
  // Valid JSON is not enough: an array, string, number or null at the top level is refused.
  if (!value.is_object()) fail("scenario_module_output_invalid");
  json::Value result = json::Value::object();
  result["output"] = std::move(value);
  result["provenance"] = std::move(provenance);
  return result;
}

}  // namespace zorvela::scenario
