/*
 * Decides whether a tracking task may run with the installed package it names, and fills in what
 * the tracker needs to load it. The task's id, version and digest lead to an install folder, whose
 * receipt is matched with the task, then the manifest with the receipt, then the files and
 * contracts with the manifest. Each stage relies on the one before it, so their order matters. The
 * task is written to only after the last check, which leaves it as it was on a refusal.
 */
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/text.h"
#include "records/codec.h"
#include "scenario_registry/registry.h"

namespace zorvela::scenario {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view code) { throw RegistryError(std::string(code)); }

// A non-object, a missing key and a non-string value all come back as an empty string, so callers
// need just one test for absence.
std::string text_member(const json::Value& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Follows the keys down nested objects and gives null at the first gap. The pointer refers into v,
// which has to outlive it.
const json::Value* at(const json::Value& v, std::initializer_list<const char*> keys) {
  const json::Value* p = &v;
  for (const char* k : keys) {
    if (!p->is_object()) return nullptr;
    auto it = p->find(k);
    if (it == p->end()) return nullptr;
    p = &*it;
  }
  return p;
}

}  // namespace

bool gate_tracking_task(json::Value& task) {
  if (!task.is_object()) return false;
  auto digest_it = task.find("scenario_package_artifact_sha256");
  if (digest_it == task.end() || !digest_it->is_string()) return false;
  const std::string id = text_member(task, "scenario_package_id");
  const std::string version = text_member(task, "scenario_package_version");
  const std::string digest = digest_it->get<std::string>();
  if (id.empty() || version.empty() || digest.empty()) return false;
  // Must come before the folder is built, because id and version become path components.
  if (!is_valid_identifier(id) || !parse_semver(version) || !is_sha256_hex(digest))
    fail("tracking_scenario_package_invalid");
  const fs::path folder = scenario_storage_root() / "installed" / id / version;
  const auto receipt_bytes =
      zorvela::fs::try_read_file((folder / std::string(records::kInstallReceiptFileName)).string());
  if (!receipt_bytes) fail("tracking_scenario_package_missing");
  records::ScenarioInstallReceipt receipt;
  try {
    receipt = parse_install_receipt(*receipt_bytes);
  } catch (const std::exception&) {
    fail("tracking_scenario_package_invalid");
  }
  // Ties the folder's receipt to the task: a task naming digest A is refused when the same id and
  // version were installed from digest B. Letter case does not count.
  if (receipt.package_id != id || receipt.version != version || receipt.artifact_sha256.size() != 64 ||
      text::lower(receipt.artifact_sha256) != text::lower(digest))
    fail("tracking_scenario_package_mismatch");
  const auto manifest_bytes = zorvela::fs::try_read_file((folder / "manifest.json").string());
  if (!manifest_bytes) fail("vision_registry_manifest_missing");
  // The hash covers the raw bytes, so it is taken before parsing.
  if (receipt.manifest_sha256 && sha256_hex(*manifest_bytes) != text::lower(*receipt.manifest_sha256))
    fail("vision_registry_manifest_invalid");
  records::ScenarioPackageManifest manifest;
  try {
    manifest = parse_package_manifest(*manifest_bytes);
  } catch (const std::exception&) {
    fail("vision_registry_manifest_invalid");
  }
  check_install_receipt(receipt, manifest);
  if (manifest.package_id != id || manifest.version != version || manifest.schema == kPackageV1) return false;
  // The files are verified first because the contract check reads some of them.
  verify_package_files(folder, manifest.files);
  const auto set = check_scenario_package(folder, manifest);
  if (!set) return false;
  if (!receipt.contract_sha256.empty() && receipt.contract_sha256 != set->sha256)
    fail("vision_registry_contract_checksum_invalid");
  // A package without a profile id gives an empty string here, which matches only a task whose
  // detector_profile_id is absent, empty or not a string.
  const json::Value* profile = at(set->tracking, {"detector", "profile_id"});
  const std::string package_profile = profile && profile->is_string() ? profile->get<std::string>() : std::string();
  if (text_member(set->scenario, "scenario_id") != text_member(task, "experiment_scenario_id") ||
      package_profile != text_member(task, "detector_profile_id"))
    fail("tracking_scenario_detector_mismatch");
  const json::Value* runtime = at(set->tracking, {"runtime"});
  if (!runtime || !runtime->is_object()) fail("vision_registry_tracking_contract_invalid");
  const std::string kind = text_member(*runtime, "kind"), abi = text_member(*runtime, "abi"),
                    entrypoint = text_member(*runtime, "entrypoint"), callable = text_member(*runtime, "callable");
  if (kind != "signed_python_callable" || abi != "zorvela-tracking-python-v1" || callable.empty())
    fail("vision_registry_tracking_contract_invalid");
  try {
    // Called only for its exception: an entrypoint the manifest does not list was not covered by
    // the file check above.
    find_manifest_file(manifest.files, entrypoint);
  } catch (const RegistryError&) {
    fail("vision_registry_tracking_contract_invalid");
  }
  const json::Value* scientific = at(set->analysis, {"scientific_profile", "id"});
  if (!scientific || !scientific->is_string()) fail("vision_registry_analysis_contract_invalid");
  json::Value hashes = json::Value::object();
  for (const auto& [k, v] : set->sha256) hashes[k] = v;
  // Nothing below refuses the task, so a caller does not see it half filled.
  task["scenario_package_root"] = text::decode_replace(folder.string());
  task["scenario_package_schema"] = manifest.schema;
  task["scenario_contract_hashes_json"] = records::write_compact(hashes);
  task["scenario_tracking_abi"] = abi;
  task["scenario_tracking_entrypoint"] = entrypoint;
  task["scenario_tracking_callable"] = callable;
  task["scientific_profile_id"] = scientific->get<std::string>();
  return true;
}

}  // namespace zorvela::scenario
