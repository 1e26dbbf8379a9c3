/*
 * Gives the registry's JSON documents typed records and offers yes-or-no queries over them. A
 * catalog holds sections and packages, a package holds its releases, and a release carries its
 * artifact, files, contract paths and compatibility. An install receipt repeats the compatibility
 * record beside a digest of it, so that compatibility_digest_matches can later tell whether the
 * two still belong together. Records are mapped by key lists in RecordTraits, while KeyedOnceMap
 * and ScenarioAdvertisedVersion have Codec specialisations of their own because a key list cannot
 * express their JSON form.
 */
#pragma once
// The signed scenario registry's catalog, its releases and the records a
// release carries, the package manifest and install receipt, the UI
// contract of a report plug-in, and the queries the registry's checks use.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/codec.h"

namespace zorvela::records {

// The install receipt's digest map: read straight from text, a key given
// twice makes the receipt unreadable as a record's repeated key does (a tree
// has already kept the later value). The catalog's maps keep the later entry.
template <class T>
struct KeyedOnceMap : std::map<std::string, T> {
  using std::map<std::string, T>::map;
  // Has to be spelled out: the converting constructor below suppresses the implicit default one,
  // and inheriting the base's constructors does not bring it back. Codec::read and the receipt's
  // member both start from an empty map.
  KeyedOnceMap() = default;
  // Inherited constructors leave out the base's copy and move, so without this a plain std::map
  // could not be turned into a KeyedOnceMap. The argument is taken by value and moved on, so a
  // temporary is not copied.
  KeyedOnceMap(std::map<std::string, T> m) : std::map<std::string, T>(std::move(m)) {}
};

// Reads by hand to catch repeated keys, but writes through the codec of the base map, since a
// std::map cannot hold a key twice and needs no check on the way out.
template <class T>
struct Codec<KeyedOnceMap<T>> {
  static KeyedOnceMap<T> read(Source& s) {
    // The kind is tested before the object is opened, so null, an array or a string is reported as
    // not being a map. An empty object passes and gives an empty map.
    if (s.peek() != Kind::Object) s.fail_invalid_type("a map");
    KeyedOnceMap<T> out;
    s.begin_object();
    std::string key;
    while (s.next_key(key)) {
      // The test comes before the value is read and stored. With {"a":"1","a":"2"} the first "a"
      // is kept in out, and the second fails the whole read instead of replacing "1".
      if (out.contains(key)) s.fail_record(duplicate_field_message(key));
      // In an assignment the right side is evaluated first, so the entry is created only after its
      // value has been read. T needs a default constructor for operator[].
      out[key] = Codec<T>::read(s);
    }
    s.end_object();
    return out;
  }
  static json::Value write(const KeyedOnceMap<T>& v) { return Codec<std::map<std::string, T>>::write(v); }
  static void append(std::string& out, const KeyedOnceMap<T>& v) { Codec<std::map<std::string, T>>::append(out, v); }
};

// A half-open range by its key names: from 1.2.0 to 2.0.0 takes in 1.2.0 but not 2.0.0. The bounds
// are plain texts, and std::string's own order puts "1.10.0" before "1.9.0", so it cannot be used
// to compare versions.
struct ScenarioVersionRange {
  std::string minimum_version;
  std::string maximum_version_exclusive;
};

struct ScenarioShellCompatibility {
  std::string minimum_version;
  std::string maximum_version_exclusive;
  std::optional<std::string> contract_api;
};

// compatibility_digest hashes the compact text of this record together with its nested shell and
// python parts. Any change that alters that text also alters the digest, and receipts stored
// earlier then stop matching.
struct ScenarioReleaseCompatibility {
  std::string schema;
  ScenarioShellCompatibility shell;
  std::optional<std::string> package_schema;
  std::optional<std::string> scenario_contract_schema;
  std::vector<std::string> runtime_abis;
  std::optional<std::string> report_ui_abi;
  // Only this range may be missing as a whole; shell is a plain member and its two bounds are
  // plain strings.
  std::optional<ScenarioVersionRange> python;
};

struct ScenarioContractPaths {
  std::string scenario, tracking, analysis, presentation, reports, exports, compatibility;
  // Keyed by locale code, with the path as the value; locale_codes_missing and locale_paths_differ
  // take a map of this form.
  std::map<std::string, std::string> locales;
};

struct ScenarioFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// The same entry in the self-update's runtime manifest.
struct RuntimeManifestFile {
  // The members equal those of ScenarioFile, but the types do not convert into each other, so
  // has_invalid_file_entry and files_contain_path cannot be given a list of these.
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct RuntimeManifest {
  std::string schema;
  std::string version;
  std::vector<RuntimeManifestFile> files;
};

struct ScenarioDependency {
  std::string package_id;
  std::string version;
};

struct ScenarioArtifact {
  std::string download_url;
  // 64 bits wide, so a size of 5 GiB (5368709120) fits, which a 32-bit count could not hold.
  std::uint64_t bytes = 0;
  std::string checksum_sha256;
  std::string signature;
  std::string manifest_sha256;
};

// Although it has a single member, this is an object in JSON, {"release_notes":"..."}, unlike
// ScenarioAdvertisedVersion, which is a bare value.
struct ScenarioReleaseLocalizedMetadata {
  std::string release_notes;
};

struct ScenarioRelease {
  std::string version;
  std::string channel;
  std::string released_at;
  std::string readiness;
  std::string runtime_kind;
  std::optional<std::string> detector_profile_id;
  std::vector<std::string> supported_providers;
  std::vector<ScenarioDependency> dependencies;
  std::string release_notes;
  std::map<std::string, ScenarioReleaseLocalizedMetadata> localized;
  // A release can be listed without an artifact, so test this before reaching for the download
  // address or the digests.
  std::optional<ScenarioArtifact> artifact;
  std::vector<ScenarioFile> files;
  std::optional<std::string> package_schema;
  std::optional<ScenarioContractPaths> contracts;
  std::optional<ScenarioReleaseCompatibility> compatibility;
};

struct ScenarioPackageLocalizedMetadata {
  std::string name;
  std::string summary;
};

// A version text or nothing; decoded by shape (a string, or null).
struct ScenarioAdvertisedVersion {
  // No value stands for null. An empty string is a present value and is not turned into null on
  // reading or writing.
  std::optional<std::string> version;
};

struct ScenarioPackage {
  std::string id;
  std::string section_id;
  std::string kind;
  std::string name;
  std::string summary;
  std::map<std::string, ScenarioPackageLocalizedMetadata> localized;
  std::optional<std::string> scenario_id;
  ScenarioAdvertisedVersion advertised_version;
  std::vector<ScenarioRelease> releases;
};

struct ScenarioSection {
  std::string id;
  std::string name;
  std::string summary;
  // Sections name packages by id while ScenarioPackage::section_id points the other way, so moving
  // a package to another section means editing both sides.
  std::vector<std::string> package_ids;
};

struct ScenarioRegistryCatalog {
  std::string schema;
  std::string registry_version;
  std::string generated_at;
  std::string shell_min_version;
  std::vector<ScenarioSection> sections;
  std::vector<ScenarioPackage> packages;
};

struct ScenarioPackageManifest {
  std::string schema;
  std::string package_id;
  std::string section_id;
  std::string kind;
  std::optional<std::string> scenario_id;
  std::string version;
  std::string runtime_kind;
  std::optional<std::string> detector_profile_id;
  std::vector<ScenarioDependency> dependencies;
  std::vector<ScenarioFile> files;
  std::optional<ScenarioContractPaths> contracts;
};

struct ScenarioInstallReceipt {
  std::string schema;
  std::string package_id;
  std::optional<std::string> scenario_id;
  std::string version;
  std::optional<std::string> detector_profile_id;
  std::string artifact_sha256;
  std::optional<std::string> manifest_sha256;
  std::string installed_at;
  std::optional<std::string> package_schema;
  KeyedOnceMap<std::string> contract_sha256;
  // A plain member here but optional in ScenarioRelease: code that fills a receipt from a release
  // must deal with the missing case before it dereferences the optional.
  ScenarioReleaseCompatibility compatibility;
  // Belongs to the compatibility member as it stood when the digest was taken. Compute it after
  // that member has its final content, or compatibility_digest_matches will refuse the receipt.
  std::string compatibility_sha256;
};

// Closed: any key outside the five is refused.
struct ScenarioUiContract {
  std::string kind;
  std::string abi;
  std::string entry;
  std::string stylesheet;
  std::vector<std::string> surfaces;
};

// Stands for the head of a RecordTraits specialisation; the braces and the closing semicolon
// follow at the place of use. It works only where RecordTraits can be specialised, inside this
// namespace, and is undefined again after the last record so that it does not leak into including
// files.
#define ZORVELA_RECORD(T) \
  template <>             \
  struct RecordTraits<T>

ZORVELA_RECORD(ScenarioVersionRange) {
  using R = ScenarioVersionRange;
  static constexpr std::string_view name = "ScenarioVersionRange";
  static constexpr auto fields = std::make_tuple(field("minimum_version", &R::minimum_version),
                                                 field("maximum_version_exclusive", &R::maximum_version_exclusive));
};
ZORVELA_RECORD(ScenarioShellCompatibility) {
  using R = ScenarioShellCompatibility;
  static constexpr std::string_view name = "ScenarioShellCompatibility";
  static constexpr auto fields = std::make_tuple(field("minimum_version", &R::minimum_version),
                                                 field("maximum_version_exclusive", &R::maximum_version_exclusive),
                                                 field("contract_api", &R::contract_api));
};
ZORVELA_RECORD(ScenarioReleaseCompatibility) {
  using R = ScenarioReleaseCompatibility;
  static constexpr std::string_view name = "ScenarioReleaseCompatibility";
  static constexpr auto fields = std::make_tuple(
      field("schema", &R::schema), field("shell", &R::shell), field("package_schema", &R::package_schema),
      field("scenario_contract_schema", &R::scenario_contract_schema),
      field("runtime_abis", &R::runtime_abis, kDefault), field("report_ui_abi", &R::report_ui_abi),
      field("python", &R::python));
};
ZORVELA_RECORD(ScenarioContractPaths) {
  using R = ScenarioContractPaths;
  static constexpr std::string_view name = "ScenarioContractPaths";
  static constexpr auto fields = std::make_tuple(
      field("scenario", &R::scenario), field("tracking", &R::tracking), field("analysis", &R::analysis),
      field("presentation", &R::presentation), field("reports", &R::reports), field("exports", &R::exports),
      field("compatibility", &R::compatibility), field("locales", &R::locales));
};
ZORVELA_RECORD(ScenarioFile) {
  using R = ScenarioFile;
  static constexpr std::string_view name = "ScenarioFile";
  static constexpr auto fields =
      std::make_tuple(field("path", &R::path), field("bytes", &R::bytes), field("sha256", &R::sha256));
};
ZORVELA_RECORD(RuntimeManifestFile) {
  using R = RuntimeManifestFile;
  static constexpr std::string_view name = "RuntimeManifestFile";
  static constexpr auto fields =
      std::make_tuple(field("path", &R::path), field("bytes", &R::bytes), field("sha256", &R::sha256));
};
ZORVELA_RECORD(RuntimeManifest) {
  using R = RuntimeManifest;
  static constexpr std::string_view name = "RuntimeManifest";
  static constexpr auto fields =
      std::make_tuple(field("schema", &R::schema), field("version", &R::version), field("files", &R::files));
};
ZORVELA_RECORD(ScenarioDependency) {
  using R = ScenarioDependency;
  static constexpr std::string_view name = "ScenarioDependency";
  static constexpr auto fields = std::make_tuple(field("package_id", &R::package_id), field("version", &R::version));
};
ZORVELA_RECORD(ScenarioArtifact) {
  using R = ScenarioArtifact;
  static constexpr std::string_view name = "ScenarioArtifact";
  static constexpr auto fields = std::make_tuple(
      field("download_url", &R::download_url), field("bytes", &R::bytes), field("checksum_sha256", &R::checksum_sha256),
      field("signature", &R::signature), field("manifest_sha256", &R::manifest_sha256));
};
ZORVELA_RECORD(ScenarioReleaseLocalizedMetadata) {
  static constexpr std::string_view name = "ScenarioReleaseLocalizedMetadata";
  static constexpr auto fields =
      std::make_tuple(field("release_notes", &ScenarioReleaseLocalizedMetadata::release_notes));
};
ZORVELA_RECORD(ScenarioRelease) {
  using R = ScenarioRelease;
  static constexpr std::string_view name = "ScenarioRelease";
  // The tags differ from the manifest's list: localized and files carry kDefault here, while
  // contracts does not.
  static constexpr auto fields = std::make_tuple(
      field("version", &R::version), field("channel", &R::channel), field("released_at", &R::released_at),
      field("readiness", &R::readiness), field("runtime_kind", &R::runtime_kind),
      field("detector_profile_id", &R::detector_profile_id), field("supported_providers", &R::supported_providers),
      field("dependencies", &R::dependencies), field("release_notes", &R::release_notes),
      field("localized", &R::localized, kDefault), field("artifact", &R::artifact), field("files", &R::files, kDefault),
      field("package_schema", &R::package_schema), field("contracts", &R::contracts),
      field("compatibility", &R::compatibility));
};
ZORVELA_RECORD(ScenarioPackageLocalizedMetadata) {
  using R = ScenarioPackageLocalizedMetadata;
  static constexpr std::string_view name = "ScenarioPackageLocalizedMetadata";
  static constexpr auto fields = std::make_tuple(field("name", &R::name), field("summary", &R::summary));
};
ZORVELA_RECORD(ScenarioPackage) {
  using R = ScenarioPackage;
  static constexpr std::string_view name = "ScenarioPackage";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("section_id", &R::section_id), field("kind", &R::kind), field("name", &R::name),
      field("summary", &R::summary), field("localized", &R::localized, kDefault), field("scenario_id", &R::scenario_id),
      field("advertised_version", &R::advertised_version), field("releases", &R::releases));
};
ZORVELA_RECORD(ScenarioSection) {
  using R = ScenarioSection;
  static constexpr std::string_view name = "ScenarioSection";
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("name", &R::name),
                                                 field("summary", &R::summary), field("package_ids", &R::package_ids));
};
ZORVELA_RECORD(ScenarioRegistryCatalog) {
  using R = ScenarioRegistryCatalog;
  static constexpr std::string_view name = "ScenarioRegistryCatalog";
  static constexpr auto fields =
      std::make_tuple(field("schema", &R::schema), field("registry_version", &R::registry_version),
                      field("generated_at", &R::generated_at), field("shell_min_version", &R::shell_min_version),
                      field("sections", &R::sections), field("packages", &R::packages));
};
ZORVELA_RECORD(ScenarioPackageManifest) {
  using R = ScenarioPackageManifest;
  static constexpr std::string_view name = "ScenarioPackageManifest";
  // Here contracts is the only tagged entry and files is untagged, the reverse of ScenarioRelease.
  // Do not copy one list over the other.
  static constexpr auto fields = std::make_tuple(
      field("schema", &R::schema), field("package_id", &R::package_id), field("section_id", &R::section_id),
      field("kind", &R::kind), field("scenario_id", &R::scenario_id), field("version", &R::version),
      field("runtime_kind", &R::runtime_kind), field("detector_profile_id", &R::detector_profile_id),
      field("dependencies", &R::dependencies), field("files", &R::files), field("contracts", &R::contracts, kDefault));
};
ZORVELA_RECORD(ScenarioInstallReceipt) {
  using R = ScenarioInstallReceipt;
  static constexpr std::string_view name = "ScenarioInstallReceipt";
  static constexpr auto fields = std::make_tuple(
      field("schema", &R::schema), field("package_id", &R::package_id), field("scenario_id", &R::scenario_id),
      field("version", &R::version), field("detector_profile_id", &R::detector_profile_id),
      field("artifact_sha256", &R::artifact_sha256), field("manifest_sha256", &R::manifest_sha256),
      field("installed_at", &R::installed_at), field("package_schema", &R::package_schema),
      field("contract_sha256", &R::contract_sha256, kDefault), field("compatibility", &R::compatibility),
      field("compatibility_sha256", &R::compatibility_sha256));
};
ZORVELA_RECORD(ScenarioUiContract) {
  using R = ScenarioUiContract;
  static constexpr std::string_view name = "ScenarioUiContract";
  // The only record in this header that sets closed. A new key in the UI contract therefore has to
  // be added to fields before any document may use it.
  static constexpr bool closed = true;
  static constexpr auto fields =
      std::make_tuple(field("kind", &R::kind), field("abi", &R::abi), field("entry", &R::entry),
                      field("stylesheet", &R::stylesheet), field("surfaces", &R::surfaces));
};

#undef ZORVELA_RECORD

inline constexpr std::string_view kScenarioAdvertisedVersion = "ScenarioAdvertisedVersion";

// The value is a bare string or null, so "1.2.0" becomes a present version and null an absent one,
// with no object around it. As an explicit specialisation it must be visible before the first code
// that decodes or encodes a ScenarioPackage.
template <>
struct Codec<ScenarioAdvertisedVersion> {
  static ScenarioAdvertisedVersion read(Source& s) {
    Kind kind = s.peek();
    if (kind == Kind::String) return {s.take_string()};
    if (kind == Kind::Null) {
      s.take_null();
      return {};
    }
    // Any other kind, such as 7 or {"version":"1.2.0"}, is first consumed whole, so the failure is
    // raised with the source already past the value. fail_record must not return: the statement
    // after it is marked unreachable.
    s.take_any();
    s.fail_record(untagged_message(kScenarioAdvertisedVersion));
    __builtin_unreachable();
  }
  // Writes the inner optional directly, the mirror of read, so that the member name version does
  // not appear in the JSON.
  static json::Value write(const ScenarioAdvertisedVersion& v) {
    return Codec<std::optional<std::string>>::write(v.version);
  }
};

// These names are compared exactly, letter case included, so "Zorvela-tracking-python-v1" is a
// different ABI. Changing one of them makes packages that declare the old text unknown.
inline constexpr std::string_view kTrackingPythonAbi = "zorvela-tracking-python-v1";
inline constexpr std::string_view kScenarioModulePythonAbi = "zorvela-scenario-module-python-v1";
inline constexpr std::string_view kReactUiAbi = "zorvela-vision-react-ui-v1";
inline constexpr std::string_view kInstallReceiptSchema = "zorvela-vision-scenario-install-v2";
// The leading dot hides the file in ordinary directory listings on Unix-like systems.
inline constexpr std::string_view kInstallReceiptFileName = ".zorvela-package-receipt.json";

// The catalog offered when no signed one is available.
ScenarioRegistryCatalog builtin_scenario_catalog();

// Compact form of a compatibility record and the SHA-256 over it (lower-case hex).
std::string serialize_release_compatibility(const ScenarioReleaseCompatibility& compatibility);
// The result has 64 digits, four bits each. Compare a stored digest through
// compatibility_digest_matches and not with ==, since an upper-case copy of the same digest would
// differ as text.
std::string compatibility_digest(const ScenarioReleaseCompatibility& compatibility);
// A stored digest: 64 hex digits of either case that match the record.
bool compatibility_digest_matches(const ScenarioReleaseCompatibility& compatibility, std::string_view stored);
// The receipt file's text: indented, keys in order.
std::string serialize_install_receipt(const ScenarioInstallReceipt& receipt);
// The reply of the registry view: catalog, installed list (already written
// records, in order), source and address.
std::string serialize_registry_state(const ScenarioRegistryCatalog& catalog, const json::Value& installed,
                                     std::string_view source, std::string_view registry_url);

// Rules of a decoded UI contract; false means "vision_scenario_ui_contract_invalid".
bool ui_contract_is_valid(const ScenarioUiContract& contract);

// Queries of the registry's checks (exact, case-sensitive comparisons).
bool has_unknown_runtime_abi(const std::vector<std::string>& abis);
// Takes the list as a JSON value, for callers that hold a tree and not a decoded record.
bool has_unknown_runtime_abi_value(const json::Value& abis);
bool declares_tracking_abi(const std::vector<std::string>& abis);
bool declares_module_abi(const std::vector<std::string>& abis);
bool declares_report_ui_abi(const std::vector<std::string>& abis);
bool runtime_abis_contain(const ScenarioReleaseCompatibility& compatibility);
bool has_invalid_file_entry(const std::vector<ScenarioFile>& files);
// Exact comparison means that "a/b" and "./a/b" are two different paths; bring both sides to one
// form before asking.
bool files_contain_path(const std::vector<ScenarioFile>& files, std::string_view path);
// Versions are compared as texts, so "1.0" does not match "1.0.0".
bool releases_contain_version(const std::vector<ScenarioRelease>& releases, std::string_view version);
// Each pair sets two paths side by side, so the caller decides which one is held against which.
bool contract_paths_differ(const std::vector<std::pair<std::string, std::string>>& pairs);
// Codes must agree in case as well: "en-US" in the list is not met by "en-us" in the map.
bool locale_codes_missing(const std::vector<std::string>& codes, const std::map<std::string, std::string>& locales);
bool locale_paths_differ(const std::vector<std::string>& codes, const std::map<std::string, std::string>& locales);

}  // namespace zorvela::records
