/*
 * Builds and serializes scenario registry data and holds the predicates that test a release's
 * contracts. Serialization goes through the record codec, with the install receipt rearranged
 * afterwards. The predicates are independent of each other and keep no state; they answer true or
 * false and leave the error text to the caller. Some report a problem and others report a match,
 * so the meaning of true has to be checked for each one.
 */
#include "records/scenario.h"

#include "base/digest.h"
#include "base/path_id.h"
#include "base/text.h"

namespace zorvela::records {

// Built from constants alone, with no clock or network, so every call returns the same catalog.
ScenarioRegistryCatalog builtin_scenario_catalog() {
  ScenarioRegistryCatalog c;
  c.schema = "zorvela-vision-scenario-registry-v1";
  c.registry_version = "builtin-1";
  c.generated_at = "2026-09-15T00:00:00Z";
  c.shell_min_version = "0.1.0";
  c.sections.push_back({"fish", "Zoza", "Connect to the signed registry to browse Zoza scenarios.", {}});
  return c;
}

std::string serialize_release_compatibility(const ScenarioReleaseCompatibility& compatibility) {
  return to_text(compatibility);
}

// Hashes the serialized text, so a change to the key names, their order or the formatting changes
// the digest and stored ones stop matching.
std::string compatibility_digest(const ScenarioReleaseCompatibility& compatibility) {
  return sha256_hex(serialize_release_compatibility(compatibility));
}

// Tests the form first, then lowers the case, so a stored digest in capitals still matches.
bool compatibility_digest_matches(const ScenarioReleaseCompatibility& compatibility, std::string_view stored) {
  return is_sha256_hex(stored) && text::lower(stored) == compatibility_digest(compatibility);
}

std::string serialize_install_receipt(const ScenarioInstallReceipt& receipt) {
  // The file lists the manifest pin after the package schema, as the installer
  // writes it; readers match keys, and the positional form keeps the record's order.
  const json::Value tree = to_tree(receipt);
  json::Value file = json::Value::object();
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    // The pin is skipped at its own place and written only on meeting `package_schema`, so the
    // tree must contain both keys.
    if (it.key() == "manifest_sha256") continue;
    file[it.key()] = it.value();
    if (it.key() == "package_schema") file["manifest_sha256"] = tree["manifest_sha256"];
  }
  return write_indented(file);
}

std::string serialize_registry_state(const ScenarioRegistryCatalog& catalog, const json::Value& installed,
                                     std::string_view source, std::string_view registry_url) {
  json::Value state = json::Value::object();
  state["catalog"] = to_tree(catalog);
  // Anything but an array, null included, becomes an empty array, so readers can iterate without a
  // type check.
  state["installed"] = installed.is_array() ? installed : json::Value::array();
  state["source"] = std::string(source);
  state["registry_url"] = std::string(registry_url);
  return write_compact(state);
}

namespace {

bool is_known_abi(std::string_view abi) {
  return abi == kTrackingPythonAbi || abi == kScenarioModulePythonAbi || abi == kReactUiAbi;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& item : list)
    if (item == value) return true;
  return false;
}

}  // namespace

// Every condition must hold. Entry "ui.js" with stylesheet "ui.css" and the single surface
// "report" meets the path and surface rules; a second surface fails.
bool ui_contract_is_valid(const ScenarioUiContract& c) {
  return c.kind == "react_module" && c.abi == kReactUiAbi && c.entry.ends_with(".js") &&
         c.stylesheet.ends_with(".css") && c.stylesheet != c.entry && c.surfaces.size() == 1 &&
         c.surfaces[0] == "report";
}

bool has_unknown_runtime_abi(const std::vector<std::string>& abis) {
  for (const auto& abi : abis)
    if (!is_known_abi(abi)) return true;
  return false;
}

// A value that is not an array gives false, so its shape has to be tested elsewhere. Inside an
// array, an element that is not a string counts as unknown, and is_string runs first because
// get_ref needs a string.
bool has_unknown_runtime_abi_value(const json::Value& abis) {
  if (!abis.is_array()) return false;
  for (const auto& abi : abis)
    if (!abi.is_string() || !is_known_abi(abi.get_ref<const std::string&>())) return true;
  return false;
}

bool declares_tracking_abi(const std::vector<std::string>& abis) { return contains(abis, kTrackingPythonAbi); }
bool declares_module_abi(const std::vector<std::string>& abis) { return contains(abis, kScenarioModulePythonAbi); }
bool declares_report_ui_abi(const std::vector<std::string>& abis) { return contains(abis, kReactUiAbi); }

// Looks only for the release's own report UI ABI in its runtime list; a release that names none
// gives false.
bool runtime_abis_contain(const ScenarioReleaseCompatibility& compatibility) {
  return compatibility.report_ui_abi && contains(compatibility.runtime_abis, *compatibility.report_ui_abi);
}

// One entry with zero bytes, a malformed digest or an unsafe path is enough. An empty list gives
// false.
bool has_invalid_file_entry(const std::vector<ScenarioFile>& files) {
  for (const auto& f : files)
    if (f.bytes == 0 || !is_sha256_hex(f.sha256) || !is_safe_relative_path(f.path)) return true;
  return false;
}

bool files_contain_path(const std::vector<ScenarioFile>& files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return true;
  return false;
}

// Compares text, not version numbers: "1.0" does not match "1.0.0".
bool releases_contain_version(const std::vector<ScenarioRelease>& releases, std::string_view version) {
  for (const auto& r : releases)
    if (r.version == version) return true;
  return false;
}

// Each pair is compared within itself, and no pairs at all means no difference.
bool contract_paths_differ(const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [a, b] : pairs)
    if (a != b) return true;
  return false;
}

// Checks one direction only: locales whose code is not in `codes` go unnoticed.
bool locale_codes_missing(const std::vector<std::string>& codes, const std::map<std::string, std::string>& locales) {
  for (const auto& code : codes)
    if (!locales.count(code)) return true;
  return false;
}

// The code "en" must map to exactly "locales/en.json". A code with no entry also counts as
// differing, and the end test must precede the use of `it`.
bool locale_paths_differ(const std::vector<std::string>& codes, const std::map<std::string, std::string>& locales) {
  for (const auto& code : codes) {
    auto it = locales.find(code);
    if (it == locales.end() || it->second != "locales/" + code + ".json") return true;
  }
  return false;
}

}  // namespace zorvela::records
