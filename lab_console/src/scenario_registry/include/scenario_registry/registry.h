#pragma once
// The signed scenario registry: the shared rules (identifiers, versions,
// digests, signatures), release compatibility, catalog checks, the envelope
// with its cache and fallbacks, installed packages with their receipts, the
// package and contract checks, and the report UI plug-in files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "records/scenario.h"

namespace zorvela::scenario {

// Every failure is one snake_case code, carried as the message.
class RegistryError : public std::runtime_error {
 public:
  explicit RegistryError(const std::string& code) : std::runtime_error(code) {}
  std::string code() const { return what(); }
};

// ---- Shared rules ----
std::string_view desktop_version();                       // "0.1.10"
extern const std::vector<std::string> kSupportedLocales;  // en es pt fr de ru zh
extern const std::vector<std::string> kKnownRuntimeAbis;
extern const std::vector<std::string> kRequiredRuntimeAbis;
inline constexpr std::string_view kPackageV1 = "zorvela-vision-scenario-package-v1";
inline constexpr std::string_view kPackageV2 = "zorvela-vision-scenario-package-v2";
// "3.11.0" to "3.12.0": the interpreter the runtime is built for.
std::string_view python_minimum();
std::string_view python_maximum_exclusive();

bool is_valid_identifier(std::string_view text);
bool parse_semver(std::string_view text);
struct VersionTriple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};
// Throws "vision_registry_version_invalid".
VersionTriple parse_version_triple(std::string_view text);

// The build's registry key unless a test names its own (standard Base64, 44 characters).
struct RegistrySettings {
  std::string verifying_key;
  std::vector<std::string> hosts;  // the two trusted hosts: registry and artifacts
  std::string trust_pem;           // empty: the built-in roots
  long low_speed_seconds = 30;     // a fetch with no byte for this long ends
  RegistrySettings();
};

// Throws vision_registry_checksum_invalid / _key_invalid / _signature_invalid.
void verify_digest_signature(std::string_view digest, std::string_view signature, const RegistrySettings& settings);

// ---- Release compatibility ----
void validate_release_compatibility(const records::ScenarioRelease& release, std::string_view package_kind);
void check_release_compatibility(const records::ScenarioRelease& release, std::string_view package_kind);

// ---- Catalog ----
struct ParsedUrl {
  std::string scheme, host, path;
  std::string text;  // the whole URL as the parser writes it: what a download fetches
};
ParsedUrl check_package_download_url(std::string_view url, std::string_view package_id, std::string_view version,
                                     const RegistrySettings& settings);
void check_package_localization(const records::ScenarioPackage& package);
void check_release_localization(const records::ScenarioRelease& release);
bool is_rfc3339_date_time(std::string_view text);
// Whether date-time a is an earlier instant than b (offsets and fractions
// weighed); false when either is not an RFC 3339 date-time.
bool is_earlier_date_time(std::string_view a, std::string_view b);
void validate_registry_catalog(const records::ScenarioRegistryCatalog& catalog, const RegistrySettings& settings);

// ---- Envelope, cache, load ----
inline constexpr std::size_t kRegistryEnvelopeLimit = 4000000;
struct ScenarioRegistryEnvelope {
  std::string schema;
  std::string payload_base64;
  std::string payload_sha256;
  std::string signature;
};
std::string default_registry_url(const RegistrySettings& settings);
std::string alternate_registry_url(const RegistrySettings& settings);
// "vision_registry_url_untrusted" unless the URL is one of the two, byte for byte.
void check_registry_url(std::string_view url, const RegistrySettings& settings);
records::ScenarioRegistryCatalog verify_registry_envelope(std::string_view bytes, const RegistrySettings& settings);
std::filesystem::path registry_cache_path(std::string_view url, const RegistrySettings& settings);

struct LoadedRegistry {
  records::ScenarioRegistryCatalog catalog;
  std::string source;  // "network", "cache" or "builtin"
};
LoadedRegistry load_signed_registry(const std::string& url, bool allow_network, const RegistrySettings& settings);

// ---- Package checks ----
struct ScenarioContractSet {
  json::Value scenario, tracking, analysis, presentation, reports, exports, compatibility;
  std::map<std::string, json::Value> locales;
  std::map<std::string, std::string> sha256;
};
json::Value contract_set_json(const ScenarioContractSet& set);

records::ScenarioPackageManifest parse_package_manifest(std::string_view bytes);
// Relative, no drive or root, no ".." between "/" or "\\" separators.
bool is_safe_package_path(std::string_view path);
const records::ScenarioFile& find_manifest_file(const std::vector<records::ScenarioFile>& files, std::string_view path);
struct ContractFile {
  json::Value document;
  std::string sha256;  // declared digest, lower case
};
ContractFile read_package_contract_file(const std::filesystem::path& root,
                                        const std::vector<records::ScenarioFile>& files, std::string_view path);
// None for an older-format package (no contracts).
std::optional<ScenarioContractSet> check_scenario_package(const std::filesystem::path& root,
                                                          const records::ScenarioPackageManifest& manifest);
void verify_package_files(const std::filesystem::path& root, const std::vector<records::ScenarioFile>& files);

// ---- Installed packages ----
struct InstalledScenarioPackage {
  std::string package_id;
  std::optional<std::string> scenario_id;
  std::string version;
  std::optional<std::string> detector_profile_id;
  std::string artifact_sha256;
  std::string installed_at;
  std::string install_path;
  bool builtin = false;
  std::string package_schema;
  std::string contract_status;  // "verified", "legacy_detector_only" or "invalid"
  std::optional<ScenarioContractSet> contracts;
};
json::Value installed_package_json(const InstalledScenarioPackage& package);
json::Value installed_packages_json(const std::vector<InstalledScenarioPackage>& packages);

// Throws records::DecodeError when unreadable.
records::ScenarioInstallReceipt parse_install_receipt(std::string_view bytes);
void check_install_receipt(const records::ScenarioInstallReceipt& receipt,
                           const records::ScenarioPackageManifest& manifest);
std::filesystem::path scenario_storage_root();  // throws "vision_registry_storage_unavailable"
std::vector<InstalledScenarioPackage> list_installed_scenarios();

// ---- Installing ----
struct InstallEvents {
  // Payloads as compact JSON; a throwing sink never fails the install.
  std::function<void(const std::string&)> progress;  // "vision-scenario-download-progress"
  std::function<void(const std::string&)> changed;   // "vision-scenario-registry-changed"
};
// The archive verified against its manifest pin and the registry, the listed
// files extracted into staging, the receipt written, staging renamed into place.
records::ScenarioInstallReceipt install_package_archive(std::string_view archive, const std::filesystem::path& staging,
                                                        const records::ScenarioPackage& package,
                                                        const records::ScenarioRelease& release,
                                                        const records::ScenarioArtifact& artifact,
                                                        const std::string& package_id, const std::string& version,
                                                        const std::filesystem::path& install_folder);
InstalledScenarioPackage install_scenario_package(const std::string& package_id, const std::string& version,
                                                  const std::optional<std::string>& registry_url,
                                                  const RegistrySettings& settings, const InstallEvents& events);

// ---- Tracking tasks naming a package ----
// False: no package named (or an older-format one), the task unchanged. True:
// the installed package re-verified and its seven task keys added.
bool gate_tracking_task(json::Value& task);

// ---- Report UI plug-in ----
records::ScenarioUiContract parse_scenario_ui_contract(const json::Value& value);
struct UiAsset {
  std::string text;
  std::string sha256;
};
UiAsset read_scenario_ui_asset(const std::filesystem::path& root, const std::vector<records::ScenarioFile>& files,
                               std::string_view path, std::uint64_t limit);

}  // namespace zorvela::scenario
