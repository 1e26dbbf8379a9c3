/*
 * Checks scenario packages on disk against their manifests and turns the results into records and
 * JSON. A manifest entry gives a file's size and SHA-256, and a contract file is parsed only after
 * its bytes match that entry. check_scenario_package runs the contract checks;
 * list_installed_scenarios calls it for an install folder once receipt and manifest agree, and
 * keeps a package that fails as "invalid" instead of dropping it. A failed check throws
 * RegistryError with a code string, which is what the listing catches.
 */
#include <algorithm>
#include <set>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/text.h"
#include "base/utf8.h"
#include "scenario_registry/registry.h"

namespace zorvela::scenario {

namespace fs = std::filesystem;
using records::ScenarioFile;

namespace {

[[noreturn]] void fail(std::string_view code) { throw RegistryError(std::string(code)); }

// Returns null as soon as a level is not an object or lacks the key, so callers test one pointer
// instead of every level. With {"shell", "minimum_version"}, a document whose "shell" is a string
// gives null at the second step. The result points into v and must not outlive it.
const json::Value* pointer(const json::Value& v, std::initializer_list<const char*> keys) {
  const json::Value* at = &v;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// A package's paths name files: never empty.
bool is_safe_package_path(std::string_view path) { return !path.empty() && is_safe_relative_path(path); }

records::ScenarioPackageManifest parse_package_manifest(std::string_view bytes) {
  return records::from_text<records::ScenarioPackageManifest>(bytes);
}

// The first entry with the path wins. The reference points into files, so the list must outlive
// it.
const ScenarioFile& find_manifest_file(const std::vector<ScenarioFile>& files, std::string_view path) {
  // An empty path is no unsafe one: it is a file that is not listed or cannot be read.
  if (!is_safe_relative_path(path)) fail("vision_registry_contract_path_invalid");
  for (const auto& f : files)
    if (f.path == path) return f;
  fail("vision_registry_contract_file_missing");
}

// The order matters: the file must be listed, then readable, then match size and digest, and only
// then is it parsed, so the JSON parser sees no bytes that differ from the manifest.
ContractFile read_package_contract_file(const fs::path& root, const std::vector<ScenarioFile>& files,
                                        std::string_view path) {
  const ScenarioFile& entry = find_manifest_file(files, path);
  const auto bytes = zorvela::fs::try_read_file((root / std::string(path)).string());
  if (!bytes) fail("vision_registry_contract_file_missing");
  // A manifest may spell the digest in upper case. The lowered form is used for the comparison and
  // is also what the caller gets back.
  const std::string declared = text::lower(entry.sha256);
  if (bytes->size() != entry.bytes || sha256_hex(*bytes) != declared) fail("vision_registry_contract_checksum_invalid");
  json::Value doc;
  try {
    doc = records::from_text<json::Value>(*bytes);
  } catch (const std::exception&) {
    fail("vision_registry_contract_invalid");
  }
  // A JSON array or bare string parses without error, but the callers look up keys, so only an
  // object is let through.
  if (!doc.is_object()) fail("vision_registry_contract_invalid");
  return {std::move(doc), declared};
}

// An empty result means a v1 package, which has no contracts; a v2 package gives a full set or
// throws. Callers tell the two kinds apart by whether a value is present.
std::optional<ScenarioContractSet> check_scenario_package(const fs::path& root,
                                                          const records::ScenarioPackageManifest& m) {
  if (m.schema != kPackageV1 && m.schema != kPackageV2) fail("vision_registry_schema_unsupported");
  if (m.schema == kPackageV1) {
    if (m.contracts) fail("vision_registry_manifest_invalid");
    return std::nullopt;
  }
  // Both optionals are tested before use: the contract and locale loops below dereference
  // scenario_id, and k refers into contracts.
  if (!m.scenario_id) fail("vision_registry_contract_invalid");
  if (!m.contracts) fail("vision_registry_contract_missing");
  const auto& k = *m.contracts;
  // The supported codes are distinct, so an equal count plus every code found means the map holds
  // exactly those codes. It also means the at(code) lookup further down cannot throw.
  if (k.locales.size() != kSupportedLocales.size()) fail("vision_registry_contract_locales_invalid");
  for (const auto& code : kSupportedLocales)
    if (!k.locales.count(code)) fail("vision_registry_contract_locales_invalid");

  ScenarioContractSet set;
  // Each row ties a contract's name to its path in the manifest, the schema its document must
  // declare and the slot it fills. The pointers refer to m's contracts and to set, and both
  // outlive the loop.
  const std::vector<std::tuple<const char*, const std::string*, const char*, json::Value*>> docs = {
      {"scenario", &k.scenario, "zorvela-vision-scenario-contract-v1", &set.scenario},
      {"tracking", &k.tracking, "zorvela-vision-tracking-contract-v1", &set.tracking},
      {"analysis", &k.analysis, "zorvela-vision-analysis-contract-v1", &set.analysis},
      {"presentation", &k.presentation, "zorvela-vision-presentation-contract-v1", &set.presentation},
      {"reports", &k.reports, "zorvela-vision-reports-contract-v1", &set.reports},
      {"exports", &k.exports, "zorvela-vision-exports-contract-v1", &set.exports},
      {"compatibility", &k.compatibility, "zorvela-vision-compatibility-contract-v1", &set.compatibility},
  };
  for (const auto& [name, path, schema, slot] : docs) {
    auto file = read_package_contract_file(root, m.files, *path);
    const auto& d = file.document;
    // Gives null for a missing key and for a value that is not a string, so one null test covers
    // both. The pointer refers into file.document and must not be used after the move at the end
    // of the loop body.
    auto text_at = [&](const char* key) -> const std::string* {
      auto it = d.find(key);
      return it != d.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const auto* s = text_at("schema");
    const auto* sid = text_at("scenario_id");
    const auto* cid = text_at("contract_id");
    const auto* ver = text_at("version");
    if (!s || *s != schema || !sid || *sid != *m.scenario_id || !cid || cid->empty() || !ver || !parse_semver(*ver))
      fail("vision_registry_contract_invalid");
    // Contracts are keyed by bare name and catalogues by "locale:" plus the code, so "scenario"
    // and "locale:en" share one map without clashing.
    set.sha256[name] = file.sha256;
    *slot = std::move(file.document);
  }

  // The compatibility contract against this desktop.
  const auto* minimum = pointer(set.compatibility, {"shell", "minimum_version"});
  // The form is checked before the version is parsed, so a malformed minimum is reported as bad
  // compatibility data and not as a desktop that is too old.
  if (!minimum || !minimum->is_string() || !parse_semver(minimum->get<std::string>()))
    fail("vision_registry_compatibility_invalid");
  if (parse_version_triple(desktop_version()) < parse_version_triple(minimum->get<std::string>()))
    fail("vision_registry_shell_too_old");
  const auto* api = pointer(set.compatibility, {"shell", "contract_api"});
  // The value must be the JSON string "1"; the number 1 is refused.
  if (!api || !api->is_string() || api->get<std::string>() != "1") fail("vision_registry_release_incompatible");
  const auto* abis = pointer(set.compatibility, {"runtime_abis"});
  if (!abis || !abis->is_array()) fail("vision_registry_compatibility_invalid");
  std::vector<std::string> listed;
  // The list is checked both ways: each entry must be a known ABI, and the loop after this one
  // wants every required ABI present. The React UI ABI is known but not required, so a package may
  // leave it out.
  for (const auto& a : *abis) {
    if (!a.is_string() || !contains(kKnownRuntimeAbis, a.get<std::string>()))
      fail("vision_registry_release_incompatible");
    listed.push_back(a.get<std::string>());
  }
  for (const auto& need : kRequiredRuntimeAbis)
    if (!contains(listed, need)) fail("vision_registry_release_incompatible");

  // Message catalogues: the same keys in every language.
  std::optional<std::set<std::string>> keys;
  // The first language, "en", supplies the reference key set and each later one is compared with
  // it. A key that only "fr" has, or that only "fr" lacks, fails the package.
  for (const auto& code : kSupportedLocales) {
    auto file = read_package_contract_file(root, m.files, k.locales.at(code));
    const auto& d = file.document;
    const auto* messages = pointer(d, {"messages"});
    const auto* schema = pointer(d, {"schema"});
    const auto* locale = pointer(d, {"locale"});
    const auto* sid = pointer(d, {"scenario_id"});
    constexpr std::string_view bad = "vision_registry_contract_locales_invalid";
    // A JSON value of another type is unequal to a string, so a numeric schema or a null locale
    // fails here without a separate type test.
    if (!messages || !messages->is_object() || !schema || *schema != "zorvela-vision-scenario-locale-v1" || !locale ||
        *locale != code || !sid || *sid != *m.scenario_id)
      fail(bad);
    // Only the keys are compared, not the texts or their order. They are copied, so the set stays
    // usable after the document is moved away.
    std::set<std::string> these;
    for (auto it = messages->begin(); it != messages->end(); ++it) {
      if (!it.value().is_string()) fail(bad);
      these.insert(it.key());
    }
    if (!keys) keys = these;
    else if (*keys != these) fail(bad);
    set.sha256["locale:" + code] = file.sha256;
    set.locales[code] = std::move(file.document);
  }
  return set;
}

// The path is checked before it is joined to root, because joining an absolute path with operator/
// discards the left side. The first file that fails ends the run.
void verify_package_files(const fs::path& root, const std::vector<ScenarioFile>& files) {
  for (const auto& f : files) {
    if (!is_safe_relative_path(f.path) || !is_sha256_hex(f.sha256)) fail("vision_registry_manifest_invalid");
    const auto bytes = zorvela::fs::try_read_file((root / f.path).string());
    if (!bytes) fail("vision_registry_package_file_missing");
    // The size is compared first, so a 10-byte file declared as 12 bytes fails without being
    // hashed.
    if (bytes->size() != f.bytes || sha256_hex(*bytes) != text::lower(f.sha256))
      fail("vision_registry_package_checksum_invalid");
  }
}

json::Value contract_set_json(const ScenarioContractSet& s) {
  json::Value out = json::Value::object();
  out["scenario"] = s.scenario;
  out["tracking"] = s.tracking;
  out["analysis"] = s.analysis;
  out["presentation"] = s.presentation;
  out["reports"] = s.reports;
  out["exports"] = s.exports;
  out["compatibility"] = s.compatibility;
  json::Value locales = json::Value::object();
  for (const auto& [k, v] : s.locales) locales[k] = v;
  out["locales"] = std::move(locales);
  json::Value digests = json::Value::object();
  for (const auto& [k, v] : s.sha256) digests[k] = v;
  out["sha256"] = std::move(digests);
  return out;
}

// ---- Installed packages ----

records::ScenarioInstallReceipt parse_install_receipt(std::string_view bytes) {
  return records::from_text<records::ScenarioInstallReceipt>(bytes);
}

// Rebuilds a release from the manifest and the receipt's compatibility block, so an installed
// package goes through the same check as an advertised catalog release.
void check_install_receipt(const records::ScenarioInstallReceipt& receipt,
                           const records::ScenarioPackageManifest& manifest) {
  if (receipt.schema != records::kInstallReceiptSchema || !is_sha256_hex(receipt.compatibility_sha256))
    fail("vision_registry_compatibility_invalid");
  // The digest is computed again from the parsed block, so a change to the block alone no longer
  // matches the stored value.
  if (text::lower(receipt.compatibility_sha256) != records::compatibility_digest(receipt.compatibility))
    fail("vision_registry_compatibility_invalid");
  records::ScenarioRelease r;
  r.version = manifest.version;
  r.runtime_kind = manifest.runtime_kind;
  r.dependencies = manifest.dependencies;
  r.files = manifest.files;
  r.detector_profile_id = manifest.detector_profile_id;
  r.contracts = manifest.contracts;
  // The manifest's schema is set here, so the receipt's compatibility block must name that same
  // package schema to pass. The artifact stays unset, as there is no download to describe.
  r.package_schema = manifest.schema;
  r.compatibility = receipt.compatibility;
  check_release_compatibility(r, manifest.kind);
}

// Absent optionals become null instead of missing keys, so the object has the same keys for every
// package.
json::Value installed_package_json(const InstalledScenarioPackage& p) {
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  json::Value out = json::Value::object();
  out["package_id"] = p.package_id;
  out["scenario_id"] = opt(p.scenario_id);
  out["version"] = p.version;
  out["detector_profile_id"] = opt(p.detector_profile_id);
  out["artifact_sha256"] = p.artifact_sha256;
  out["installed_at"] = p.installed_at;
  out["install_path"] = p.install_path;
  out["builtin"] = p.builtin;
  out["package_schema"] = p.package_schema;
  out["contract_status"] = p.contract_status;
  out["contracts"] = p.contracts ? contract_set_json(*p.contracts) : json::Value(nullptr);
  return out;
}

json::Value installed_packages_json(const std::vector<InstalledScenarioPackage>& packages) {
  json::Value out = json::Value::array();
  for (const auto& p : packages) out.push_back(installed_package_json(p));
  return out;
}

// Walks installed/, then one folder per package and one per version. A folder without a usable
// receipt is skipped, while one with a usable receipt but a bad manifest is still listed.
std::vector<InstalledScenarioPackage> list_installed_scenarios() {
  const fs::path root = scenario_storage_root();
  std::vector<InstalledScenarioPackage> out;
  std::error_code ec;
  // A missing "installed" folder sets ec and gives an empty list, not an exception. The
  // default-constructed end closes both loops.
  fs::directory_iterator packages(root / "installed", ec), end;
  if (ec) return out;
  for (; packages != end; packages.increment(ec)) {
    if (ec) break;
    std::error_code inner;
    // A plain file lying among the package folders cannot be opened as a directory and is passed
    // over.
    fs::directory_iterator versions(packages->path(), inner);
    if (inner) continue;
    for (; versions != end; versions.increment(inner)) {
      if (inner) break;
      const fs::path v = versions->path();
      const auto receipt_bytes =
          zorvela::fs::try_read_file((v / std::string(records::kInstallReceiptFileName)).string());
      if (!receipt_bytes) continue;
      records::ScenarioInstallReceipt receipt;
      try {
        receipt = parse_install_receipt(*receipt_bytes);
      } catch (const std::exception&) {
        continue;
      }
      if (receipt.schema != records::kInstallReceiptSchema || !is_valid_identifier(receipt.package_id) ||
          !parse_semver(receipt.version))
        continue;
      InstalledScenarioPackage p;
      p.package_id = receipt.package_id;
      p.scenario_id = receipt.scenario_id;
      p.version = receipt.version;
      p.detector_profile_id = receipt.detector_profile_id;
      p.artifact_sha256 = receipt.artifact_sha256;
      p.installed_at = receipt.installed_at;
      p.install_path = text::decode_replace(v.string());
      // These two values stand until a check replaces them, so a missing or unreadable manifest
      // leaves "unknown" and "invalid".
      p.package_schema = "unknown";
      p.contract_status = "invalid";
      std::optional<records::ScenarioPackageManifest> manifest;
      if (const auto bytes = zorvela::fs::try_read_file((v / "manifest.json").string())) {
        try {
          manifest = parse_package_manifest(*bytes);
        } catch (const std::exception&) {
        }
      }
      // A manifest that names another package, version or scenario says nothing about this
      // receipt. A receipt for 1.2.0 beside a manifest for 1.3.0 keeps the defaults above.
      if (manifest && manifest->package_id == receipt.package_id && manifest->version == receipt.version &&
          manifest->scenario_id == receipt.scenario_id) {
        p.package_schema = manifest->schema;
        try {
          check_install_receipt(receipt, *manifest);
          p.contracts = check_scenario_package(v, *manifest);
          // Only a v1 manifest gives an empty result without throwing, so no contracts at this
          // point means the older package kind, not a failure.
          p.contract_status = p.contracts ? "verified" : "legacy_detector_only";
        } catch (const RegistryError&) {
          p.contracts.reset();
          p.contract_status = "invalid";
        }
      }
      out.push_back(std::move(p));
    }
  }
  // Directory iteration has no specified order; sorting keeps the listing the same from one call
  // to the next.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.package_id != b.package_id ? a.package_id < b.package_id : a.version < b.version;
  });
  return out;
}

// ---- Report UI plug-in ----

records::ScenarioUiContract parse_scenario_ui_contract(const json::Value& value) {
  records::ScenarioUiContract c;
  try {
    c = records::from_tree<records::ScenarioUiContract>(value);
  } catch (const std::exception&) {
    fail("vision_scenario_ui_contract_invalid");
  }
  if (!records::ui_contract_is_valid(c)) fail("vision_scenario_ui_contract_invalid");
  return c;
}

// Narrower than the contract reader: the path must lie under ui/, the size must be from 1 to
// limit, and the content must be UTF-8.
UiAsset read_scenario_ui_asset(const fs::path& root, const std::vector<ScenarioFile>& files, std::string_view path,
                               std::uint64_t limit) {
  if (!path.starts_with("ui/") || !is_safe_package_path(path)) fail("vision_scenario_ui_path_invalid");
  const ScenarioFile& entry = find_manifest_file(files, path);
  // Tested on the declared size before the file is read, so an entry over the limit costs no read.
  // The size comparison below then holds the real file to that figure.
  if (entry.bytes < 1 || entry.bytes > limit) fail("vision_scenario_ui_size_invalid");
  const auto bytes = zorvela::fs::try_read_file((root / std::string(path)).string());
  if (!bytes) fail("vision_scenario_ui_asset_missing");
  const std::string digest = sha256_hex(*bytes);
  if (bytes->size() != entry.bytes || digest != text::lower(entry.sha256)) fail("vision_scenario_ui_checksum_invalid");
  // This comes after the checksum, so the encoding code means the file is the one listed but is
  // not valid text.
  if (!utf8::valid(*bytes)) fail("vision_scenario_ui_encoding_invalid");
  return {*bytes, digest};
}

}  // namespace zorvela::scenario
