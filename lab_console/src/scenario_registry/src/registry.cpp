/*
 * Holds the rules for identifiers, versions and release compatibility, and loads the signed
 * scenario catalog. load_signed_registry tries a download, then the cache file, then the built-in
 * catalog. Downloaded and cached bytes both pass through verify_registry_envelope, which checks
 * size, digest and signature before it parses the payload and hands it to
 * validate_registry_catalog. A failed fetch just leads on to the cache, but a download that
 * arrives and fails a check throws RegistryError. Release checks have two levels: whether the
 * record agrees with itself, and whether this desktop can run it.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <set>

#include "base/atomic_file.h"
#include "base/data_home.h"
#include "base/digest.h"
#include "base/https.h"
#include "base/signing.h"
#include "base/text.h"
#include "base/url.h"
#include "scenario_registry/registry.h"

namespace zorvela::scenario {

namespace fs = std::filesystem;
using records::ScenarioRelease;

namespace {

[[noreturn]] void fail(std::string_view code) { throw RegistryError(std::string(code)); }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// version parsers rely on this to refuse "1.2.", whose third part is empty. The views point into
// s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Empty parts are dropped here, so an empty setting gives no hosts at all and not one host with an
// empty name.
std::vector<std::string> split_hosts(std::string_view list) {
  std::vector<std::string> hosts;
  for (auto part : split(list, ','))
    if (!part.empty()) hosts.emplace_back(part);
  return hosts;
}

}  // namespace

// ---- Shared rules ----

std::string_view desktop_version() { return ZORVELA_DESKTOP_VERSION; }
// The localization and contract checks compare a map's size with this list and then look up each
// code. That proves an exact match only while no code appears twice. "en" must stay in the list,
// as the localization checks read it as the reference text.
const std::vector<std::string> kSupportedLocales = {"en", "es", "pt", "fr", "de", "ru", "zh"};
const std::vector<std::string> kKnownRuntimeAbis = {"zorvela-scenario-module-python-v1", "zorvela-tracking-python-v1",
                                                    "zorvela-vision-react-ui-v1"};
// Each entry must also be in kKnownRuntimeAbis. A package would otherwise have to list an ABI that
// the known-ABI check refuses.
const std::vector<std::string> kRequiredRuntimeAbis = {"zorvela-tracking-python-v1",
                                                       "zorvela-scenario-module-python-v1"};
std::string_view python_minimum() { return ZORVELA_SCENARIO_PYTHON_MIN; }
std::string_view python_maximum_exclusive() { return ZORVELA_SCENARIO_PYTHON_MAX; }

// An identifier becomes a segment of the download path, and no slash can get in. "a.b-2" passes;
// "A", ".a" and "a..b" do not.
bool is_valid_identifier(std::string_view t) {
  if (t.empty() || t.size() > 120 || t.front() == '.' || t.back() == '.' || t.find("..") != std::string_view::npos)
    return false;
  return std::all_of(t.begin(), t.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// Three plain decimal numbers without leading zeros: "1.0.10" passes, "1.01.0" and "1.0.0-beta"
// fail. The size of a number is not limited here; one that does not fit 64 bits is refused later
// by parse_version_triple.
bool parse_semver(std::string_view t) {
  const auto parts = split(t, '.');
  if (parts.size() != 3) return false;
  for (auto p : parts) {
    if (p.empty() || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (p.size() > 1 && p[0] == '0') return false;
  }
  return true;
}

// Looser than parse_semver about form: one leading plus and leading zeros are accepted, so
// "+1.02.3" gives 1, 2, 3. Where the strict form matters, callers run parse_semver first.
VersionTriple parse_version_triple(std::string_view t) {
  const auto parts = split(t, '.');
  if (parts.size() != 3) fail("vision_registry_version_invalid");
  std::uint64_t v[3];
  for (int i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    if (p.empty()) fail("vision_registry_version_invalid");
    std::uint64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') fail("vision_registry_version_invalid");
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With
      // n at 1844674407370955161, the digit 5 still fits and gives the largest 64-bit value, while
      // 6 is refused.
      if (n > (UINT64_MAX - d) / 10) fail("vision_registry_version_invalid");
      n = n * 10 + d;
    }
    v[i] = n;
  }
  return {v[0], v[1], v[2]};
}

// The order of the hosts has meaning: the first serves the default registry address and the second
// the alternate one.
RegistrySettings::RegistrySettings()
    : verifying_key(ZORVELA_REGISTRY_VERIFYING_KEY), hosts(split_hosts(ZORVELA_SCENARIO_HOSTS)) {}

// The signed message is the digest's lower-case hex text, not its raw bytes, so the digest is
// lowered first and either spelling verifies alike. Digest, key and signature are checked in that
// order, each with its own error code.
void verify_digest_signature(std::string_view digest, std::string_view signature, const RegistrySettings& settings) {
  if (!is_sha256_hex(digest)) fail("vision_registry_checksum_invalid");
  const auto key = signing::decode_standard_base64(settings.verifying_key);
  if (!key || !signing::ed25519_key_valid(*key)) fail("vision_registry_key_invalid");
  // White space around the signature is tolerated. An Ed25519 signature is 64 bytes long, so any
  // other decoded length is refused before the verify call.
  const auto sig = signing::decode_standard_base64(text::trim_unicode(signature));
  if (!sig || sig->size() != 64) fail("vision_registry_signature_invalid");
  if (!signing::ed25519_verify(*key, *sig, text::lower(digest))) fail("vision_registry_signature_invalid");
}

// ---- Release compatibility ----

namespace {

// An explicit schema wins; an artifact without one counts as v1; a release with neither has no
// schema.
std::optional<std::string> effective_package_schema(const ScenarioRelease& r) {
  if (r.package_schema) return r.package_schema;
  if (r.artifact) return std::string(kPackageV1);
  return std::nullopt;
}

// A version that does not parse makes this false, so the caller reports its own compatibility
// code. Equal versions are false too, which refuses an empty range such as 0.1.0 to 0.1.0.
bool lower_than(std::string_view a, std::string_view b) {
  try {
    return parse_version_triple(a) < parse_version_triple(b);
  } catch (const RegistryError&) {
    return false;
  }
}

}  // namespace

// Compares the record only with itself and not with the desktop version, so a catalog may hold
// releases meant for other shells.
void validate_release_compatibility(const ScenarioRelease& r, std::string_view kind) {
  if (!r.compatibility) fail("vision_registry_compatibility_missing");
  const auto& c = *r.compatibility;
  constexpr std::string_view invalid = "vision_registry_compatibility_invalid";
  if (c.schema != "zorvela-vision-release-compatibility-v1") fail(invalid);
  if (!lower_than(c.shell.minimum_version, c.shell.maximum_version_exclusive)) fail(invalid);
  // The two sides must agree in both directions. A release with an artifact but no schema needs v1
  // here, and one with neither must leave this field out.
  if (c.package_schema) {
    const auto effective = effective_package_schema(r);
    if (!effective || *effective != *c.package_schema) fail(invalid);
  } else if (r.package_schema || r.artifact) {
    fail(invalid);
  }
  // A named UI ABI must also be in the general ABI list, because the known-ABI check walks that
  // list.
  if (c.report_ui_abi && !contains(c.runtime_abis, *c.report_ui_abi)) fail(invalid);
  if (c.python && !lower_than(c.python->minimum_version, c.python->maximum_version_exclusive)) fail(invalid);
  if (kind == "bundle" && r.artifact) fail(invalid);
}

// Runs the self-consistency check first and builds on it: after that call compatibility is set and
// both shell versions have parsed, so parsing them again below cannot throw.
void check_release_compatibility(const ScenarioRelease& r, std::string_view kind) {
  validate_release_compatibility(r, kind);
  const auto& c = *r.compatibility;
  constexpr std::string_view invalid = "vision_registry_compatibility_invalid";
  constexpr std::string_view incompatible = "vision_registry_release_incompatible";
  const auto desktop = parse_version_triple(desktop_version());
  // The range includes its minimum and excludes its maximum: with 0.1.0 to 0.2.0, a desktop at
  // 0.1.9 fits and one at 0.2.0 does not. The upper bound must also be spelled exactly "0.2.0", so
  // a wider range is refused even when it covers the desktop.
  if (!(parse_version_triple(c.shell.minimum_version) <= desktop &&
        desktop < parse_version_triple(c.shell.maximum_version_exclusive)) ||
      c.shell.maximum_version_exclusive != "0.2.0")
    fail(incompatible);
  if (c.package_schema && *c.package_schema != kPackageV1 && *c.package_schema != kPackageV2) fail(invalid);
  for (const auto& abi : c.runtime_abis)
    if (!contains(kKnownRuntimeAbis, abi)) fail(incompatible);
  if (c.report_ui_abi && *c.report_ui_abi != "zorvela-vision-react-ui-v1") fail(incompatible);
  // A v2 release must give both contract fields, since an unset optional is unequal to any text.
  // Any other release must leave both unset.
  if (c.package_schema && *c.package_schema == kPackageV2) {
    if (c.shell.contract_api != "1" || c.scenario_contract_schema != "zorvela-vision-scenario-contract-v1")
      fail(incompatible);
    for (const auto& abi : kRequiredRuntimeAbis)
      if (!contains(c.runtime_abis, abi)) fail(incompatible);
  } else if (c.shell.contract_api || c.scenario_contract_schema) {
    fail(invalid);
  }
  // The Python range must equal the build's own two bounds as text; a range that merely overlaps
  // them is refused. Releases of another runtime kind must not carry a Python range.
  if (r.runtime_kind == "signed_python_scenario") {
    if (!c.python || c.python->minimum_version != python_minimum() ||
        c.python->maximum_version_exclusive != python_maximum_exclusive())
      fail(incompatible);
  } else if (c.python) {
    fail(invalid);
  }
  if (kind == "bundle" && r.artifact) fail(invalid);
}

// ---- Catalog ----

ParsedUrl check_package_download_url(std::string_view text_url, std::string_view id, std::string_view version,
                                     const RegistrySettings& settings) {
  const auto u = url::parse_url(text_url);
  if (!u) fail("vision_registry_url_invalid");
  // The parser drops the scheme's default port; empty credentials are none.
  if (u->scheme != "https" || !u->has_host || !contains(settings.hosts, u->host) || !u->port.empty() ||
      !u->username.empty() || !u->password.empty() || u->has_query || u->has_fragment)
    fail("vision_registry_url_untrusted");
  // For id "demo" and version "1.2.0" the path has to end in "/demo/1.2.0/demo-v1.2.0.zvpkg",
  // which ties the address to the release that lists it.
  const std::string suffix = "/" + std::string(id) + "/" + std::string(version) + "/" + std::string(id) + "-v" +
                             std::string(version) + ".zvpkg";
  const std::string prefix = "/downloads/zorvela-vision/scenarios/packages/";
  // The prefix ends with a slash and the suffix starts with one, and in the shortest valid path
  // they are the same character. The + 1 allows for that single shared slash; a larger overlap
  // fails.
  if (!u->path.ends_with(suffix) || !u->path.starts_with(prefix) || u->path.size() + 1 < prefix.size() + suffix.size())
    fail("vision_registry_url_invalid");
  return ParsedUrl{u->scheme, u->host, u->path, u->serialize()};
}

// Having no localization is allowed. Once there is some, it must cover every supported language
// with a name and summary that are not blank.
void check_package_localization(const records::ScenarioPackage& pkg) {
  if (pkg.localized.empty()) return;
  constexpr std::string_view bad = "vision_registry_localization_invalid";
  if (pkg.localized.size() != kSupportedLocales.size()) fail(bad);
  for (const auto& code : kSupportedLocales) {
    const auto it = pkg.localized.find(code);
    if (it == pkg.localized.end()) fail(bad);
    if (text::py_strip(it->second.name).empty() || text::py_strip(it->second.summary).empty()) fail(bad);
  }
  // The English entry must repeat the plain fields exactly, so the two sources of the same text
  // cannot drift apart.
  const auto& en = pkg.localized.at("en");
  if (en.name != pkg.name || en.summary != pkg.summary) fail(bad);
}

// The package rule applied to release notes: none at all, or every language filled in and English
// equal to the plain notes.
void check_release_localization(const ScenarioRelease& r) {
  if (r.localized.empty()) return;
  constexpr std::string_view bad = "vision_registry_localization_invalid";
  if (r.localized.size() != kSupportedLocales.size()) fail(bad);
  for (const auto& code : kSupportedLocales) {
    const auto it = r.localized.find(code);
    if (it == r.localized.end() || text::py_strip(it->second.release_notes).empty()) fail(bad);
  }
  if (r.localized.at("en").release_notes != r.release_notes) fail(bad);
}

// Reads fields by fixed position up to the seconds, then an optional fraction, then a zone that
// must end the text.
bool is_rfc3339_date_time(std::string_view s) {
  // Gives -1 both for a non-digit and for a field that runs past the end, and the range tests
  // below refuse that value.
  auto digits = [&](std::size_t at, std::size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The shortest valid form, such as "2024-05-01T12:00:00Z", has 20 characters. This bound is what
  // makes the direct indexing up to s[19] valid.
  if (s.size() < 20) return false;
  const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  // The month must be proven to lie in 1 to 12 here, because it indexes the days table next.
  if (year < 0 || month < 1 || month > 12 || day < 1 || s[4] != '-' || s[7] != '-') return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 1900 does not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  // Second 60 is accepted because RFC 3339 allows leap seconds.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 || s[13] != ':' || s[16] != ':')
    return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // The zone is mandatory, so a time that stops after its seconds or fraction is refused.
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  // With i at the sign of "+05:30", the hours start at i + 1, the colon is at i + 3 and the
  // minutes start at i + 4. The length is tested before s[i + 3] is read.
  const int oh = digits(i + 1, 2), om = digits(i + 4, 2);
  if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':' || i + 6 != s.size()) return false;
  return oh < 24 && om < 60;
}

namespace {

// A date-time that passed is_rfc3339_date_time as whole seconds since the
// epoch and its fraction digits without trailing zeros.
std::pair<std::int64_t, std::string> rfc3339_instant(std::string_view s) {
  // Has no digit or bounds checks, so the text must have passed is_rfc3339_date_time first.
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  namespace chr = std::chrono;
  const chr::sys_days day{chr::year{number(0, 4)} / chr::month{static_cast<unsigned>(number(5, 2))} /
                          chr::day{static_cast<unsigned>(number(8, 2))}};
  // A second of 60 simply carries over: 23:59:60 gives the same count as 00:00:00 on the next day.
  std::int64_t seconds =
      std::int64_t{day.time_since_epoch().count()} * 86400 + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
  std::size_t i = 19;
  // Kept as text, so any number of digits is compared without rounding. Without trailing zeros,
  // text order equals numeric order: "25" sorts before "5" as .25 is below .5, and .5 equals .50.
  // The scan needs no bounds test because a zone always follows the digits.
  std::string fraction;
  if (s[i] == '.')
    for (++i; s[i] >= '0' && s[i] <= '9'; ++i) fraction += s[i];
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (s[i] == '+' || s[i] == '-') {
    const int offset = number(i + 1, 2) * 3600 + number(i + 4, 2) * 60;
    // A plus offset means local time is ahead of UTC, so it is taken off: 12:00:00+02:00 becomes
    // 10:00:00 UTC.
    seconds += s[i] == '+' ? -offset : offset;
  }
  return {seconds, fraction};
}

}  // namespace

// Compares instants and not text, seconds first and then the fraction. Equal times give false, and
// so does a text that is no valid date-time, so false does not mean that b is earlier.
bool is_earlier_date_time(std::string_view a, std::string_view b) {
  if (!is_rfc3339_date_time(a) || !is_rfc3339_date_time(b)) return false;
  return rfc3339_instant(a) < rfc3339_instant(b);
}

// The first rule broken throws, so one bad release refuses the whole catalog.
void validate_registry_catalog(const records::ScenarioRegistryCatalog& c, const RegistrySettings& settings) {
  if (c.schema != "zorvela-vision-scenario-registry-v1") fail("vision_registry_schema_unsupported");
  if (!is_rfc3339_date_time(c.generated_at)) fail("vision_registry_generated_at_invalid");
  if (!parse_semver(c.shell_min_version)) fail("vision_registry_shell_too_old");
  if (parse_version_triple(desktop_version()) < parse_version_triple(c.shell_min_version))
    fail("vision_registry_shell_too_old");
  // ids holds every package, and listed those that some section names. Both are filled before the
  // package loop, which needs to know whether a package is listed.
  std::set<std::string> listed, ids;
  for (const auto& p : c.packages) ids.insert(p.id);
  for (const auto& s : c.sections)
    for (const auto& id : s.package_ids) {
      if (!ids.count(id)) fail("vision_registry_package_invalid");
      listed.insert(id);
    }
  // The order matters: the list of given paths further down picks its expected path from here by
  // position, 0 to 6.
  static const std::vector<std::pair<std::string, std::string>> contract_names = {
      {"scenario", "contracts/scenario.json"},
      {"tracking", "contracts/tracking.json"},
      {"analysis", "contracts/analysis.json"},
      {"presentation", "contracts/presentation.json"},
      {"reports", "contracts/reports.json"},
      {"exports", "contracts/exports.json"},
      {"compatibility", "contracts/compatibility.json"}};
  for (const auto& pkg : c.packages) {
    if (!is_valid_identifier(pkg.id)) fail("vision_registry_package_invalid");
    check_package_localization(pkg);
    const auto& advertised = pkg.advertised_version.version;
    // Being listed and being advertised go together. A package without an advertised version must
    // be in no section; one with it must be in a section and have a release of that version.
    if (!advertised) {
      if (listed.count(pkg.id)) fail("vision_registry_advertised_release_invalid");
    } else if (!listed.count(pkg.id) || !records::releases_contain_version(pkg.releases, *advertised)) {
      fail("vision_registry_advertised_release_invalid");
    }
    for (const auto& r : pkg.releases) {
      check_release_localization(r);
      if (!parse_semver(r.version)) fail("vision_registry_version_invalid");
      validate_release_compatibility(r, pkg.kind);
      // Only the advertised release has to run on this desktop. The others need just a consistent
      // record, so releases for other shells can stay in the catalog.
      if (advertised && r.version == *advertised) check_release_compatibility(r, pkg.kind);
      if (records::has_invalid_file_entry(r.files)) fail("vision_registry_manifest_invalid");
      // A missing schema counts as v1, the same default effective_package_schema uses when there
      // is an artifact.
      const std::string schema = r.package_schema.value_or(std::string(kPackageV1));
      if (schema.size() != 34 || (schema != kPackageV1 && schema != kPackageV2))
        fail("vision_registry_schema_unsupported");
      if (schema == kPackageV1) {
        if (r.contracts) fail("vision_registry_schema_unsupported");
      } else {
        if (!r.contracts) fail("vision_registry_contract_missing");
        const auto& k = *r.contracts;
        const std::vector<std::pair<std::string, std::string>> given = {
            {k.scenario, contract_names[0].second},     {k.tracking, contract_names[1].second},
            {k.analysis, contract_names[2].second},     {k.presentation, contract_names[3].second},
            {k.reports, contract_names[4].second},      {k.exports, contract_names[5].second},
            {k.compatibility, contract_names[6].second}};
        if (records::contract_paths_differ(given)) fail("vision_registry_contract_path_invalid");
        if (k.locales.size() != kSupportedLocales.size()) fail("vision_registry_contract_path_invalid");
        // Locale paths are fixed like the contract paths: "fr" must map to "locales/fr.json".
        for (const auto& code : kSupportedLocales) {
          const auto it = k.locales.find(code);
          if (it == k.locales.end() || it->second != "locales/" + code + ".json")
            fail("vision_registry_contract_path_invalid");
        }
        // Naming a contract path is not enough. It must also be in the release's file list, whose
        // entries carry the size and digest that package files are checked against.
        for (const auto& [have, want] : given)
          if (!records::files_contain_path(r.files, want)) fail("vision_registry_contract_file_missing");
        for (const auto& code : kSupportedLocales)
          if (!records::files_contain_path(r.files, "locales/" + code + ".json"))
            fail("vision_registry_contract_file_missing");
      }
      if (r.artifact) {
        const auto& a = *r.artifact;
        check_package_download_url(a.download_url, pkg.id, r.version, settings);
        if (a.bytes < 1 || a.bytes > 1000000000 || !is_sha256_hex(a.checksum_sha256) ||
            !is_sha256_hex(a.manifest_sha256))
          fail("vision_registry_artifact_invalid");
        // An artifact has a signature of its own over its checksum, separate from the envelope's
        // but checked with the same key.
        verify_digest_signature(a.checksum_sha256, a.signature, settings);
      }
    }
  }
}

// ---- Envelope, cache, load ----

}  // namespace zorvela::scenario

namespace zorvela::records {
// C++ wants this specialization in a namespace that encloses the template, hence the break in the
// scenario namespace. It must also come before verify_registry_envelope, whose from_text call uses
// it.
template <>
struct RecordTraits<scenario::ScenarioRegistryEnvelope> {
  using R = scenario::ScenarioRegistryEnvelope;
  static constexpr std::string_view name = "ScenarioRegistryEnvelope";
  static constexpr auto fields =
      std::make_tuple(field("schema", &R::schema), field("payload_base64", &R::payload_base64),
                      field("payload_sha256", &R::payload_sha256), field("signature", &R::signature));
};
}  // namespace zorvela::records

namespace zorvela::scenario {

std::string default_registry_url(const RegistrySettings& s) {
  return "https://" + (s.hosts.empty() ? std::string() : s.hosts[0]) +
         "/downloads/zorvela-vision/scenarios/registry.json";
}
std::string alternate_registry_url(const RegistrySettings& s) {
  return "https://" + (s.hosts.size() < 2 ? std::string() : s.hosts[1]) +
         "/downloads/zorvela-vision/scenarios/registry.json";
}

// The whole text must match one of the two addresses, so an added query or trailing slash is
// refused.
void check_registry_url(std::string_view url, const RegistrySettings& s) {
  if (url != default_registry_url(s) && url != alternate_registry_url(s)) fail("vision_registry_url_untrusted");
}

// The signature covers the digest and the digest covers the payload, so both must hold before the
// payload is parsed as a catalog.
records::ScenarioRegistryCatalog verify_registry_envelope(std::string_view bytes, const RegistrySettings& settings) {
  // The fetch has the same limit, but bytes from the cache file meet it only here.
  if (bytes.size() > kRegistryEnvelopeLimit) fail("vision_registry_too_large");
  ScenarioRegistryEnvelope env;
  try {
    env = records::from_text<ScenarioRegistryEnvelope>(bytes);
  } catch (const std::exception&) {
    fail("vision_registry_invalid");
  }
  if (env.schema != "zorvela-vision-scenario-registry-envelope-v1") fail("vision_registry_schema_unsupported");
  const auto payload = signing::decode_standard_base64(env.payload_base64);
  if (!payload) fail("vision_registry_invalid");
  if (sha256_hex(*payload) != text::lower(env.payload_sha256)) fail("vision_registry_checksum_invalid");
  verify_digest_signature(env.payload_sha256, env.signature, settings);
  records::ScenarioRegistryCatalog catalog;
  try {
    catalog = records::from_text<records::ScenarioRegistryCatalog>(*payload);
  } catch (const std::exception&) {
    fail("vision_registry_invalid");
  }
  // Runs on each load, so a cached catalog must also satisfy the desktop that reads it now, not
  // just the one that stored it.
  validate_registry_catalog(catalog, settings);
  return catalog;
}

// Throws when there is no folder, so the callers here do not have to deal with an empty root.
fs::path scenario_storage_root() {
  auto root = folders::scenario_storage_root();
  if (!root) fail("vision_registry_storage_unavailable");
  return *root;
}

// Each address has its own cache file. The age check in load_signed_registry therefore compares a
// download with the last catalog kept for the same address.
fs::path registry_cache_path(std::string_view url, const RegistrySettings& settings) {
  const std::string tag = url == alternate_registry_url(settings) ? "ru" : "org";
  return scenario_storage_root() / ("registry-cache-" + tag + ".json");
}

namespace {

// Thrown inside the callbacks to break off a transfer; fetch_envelope catches it and turns it into
// an empty result.
struct StopFetch {};

// A transport error, a status outside 200 to 299 and an oversized body all give an empty result,
// which the caller treats as having no download.
std::optional<std::string> fetch_envelope(const std::string& url, const RegistrySettings& settings) {
  https::ClientOptions o;
  o.trust_pem = settings.trust_pem;
  o.low_speed_seconds = settings.low_speed_seconds;
  std::string body;
  long status = 0;
  try {
    https::Request request;
    request.url = url;
    https::Client(o).send(
        request,
        [&](const https::ResponseHead& head) {
          status = head.status;
          if (status < 200 || status > 299) throw StopFetch{};
          // A declared length over the limit ends the transfer before any of the body is stored.
          if (head.content_length && *head.content_length > kRegistryEnvelopeLimit) throw StopFetch{};
        },
        [&](std::string_view chunk) {
          // The length header may be absent or wrong, so the bytes are counted as well. The test
          // comes before the append, so body does not grow past the limit.
          if (body.size() + chunk.size() > kRegistryEnvelopeLimit) throw StopFetch{};
          body.append(chunk);
        });
  } catch (const StopFetch&) {
    return std::nullopt;
  } catch (const https::Error&) {
    return std::nullopt;
  }
  // status is still 0 if no response head was delivered, and that is refused here too.
  if (status < 200 || status > 299) return std::nullopt;
  return body;
}

// Writes a temporary file in the same folder and renames it into place, so a failed write leaves
// the old cache untouched. The random name keeps two writers from sharing a temporary file.
void write_cache(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) fail("vision_registry_storage_unavailable");
  const fs::path tmp = path.parent_path() / (".registry-" + uuid4() + ".tmp");
  {
    // The inner block closes the stream before the rename. The flush comes before the state test
    // so that an error in writing buffered data shows up there.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      fail("vision_registry_storage_unavailable");
    }
  }
  // Renamed over the old file, never deleted first: a reader always finds one.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    fail("vision_registry_storage_unavailable");
  }
}

// The cache file's catalog when it can be read and passes every check.
std::optional<records::ScenarioRegistryCatalog> read_verified_cache(const fs::path& cache,
                                                                    const RegistrySettings& settings) {
  const auto text = zorvela::fs::try_read_file(cache.string());
  if (!text) return std::nullopt;
  // A damaged or outdated cache counts as no cache, so the caller moves on to its next source
  // instead of failing.
  try {
    return verify_registry_envelope(*text, settings);
  } catch (const RegistryError&) {
    return std::nullopt;
  }
}

}  // namespace

// The second field of the result names the source used: "network", "cache" or "builtin".
LoadedRegistry load_signed_registry(const std::string& url, bool allow_network, const RegistrySettings& settings) {
  if (allow_network) {
    if (auto body = fetch_envelope(url, settings)) {
      // A throw here leaves the function before anything is written, so a refused download does
      // not replace the cache.
      auto catalog = verify_registry_envelope(*body, settings);
      const fs::path cache = registry_cache_path(url, settings);
      // An older signed catalog served again could bring back a withdrawn
      // package: a download never goes back behind the verified cache.
      if (auto cached = read_verified_cache(cache, settings);
          cached && is_earlier_date_time(catalog.generated_at, cached->generated_at)) {
        std::cerr << "scenario registry: refused the catalog downloaded from " << url << ": it was generated at "
                  << catalog.generated_at << ", before the verified catalog already kept (" << cached->generated_at
                  << ")" << std::endl;
        fail("vision_registry_invalid");
      }
      // Stores the envelope as it was received, not the parsed catalog, so the next load can check
      // digest and signature again. A download with the same generation time as the cache gets
      // this far and is written too.
      write_cache(cache, *body);
      return {std::move(catalog), "network"};
    }
  }
  // Reached when the network is not allowed or the fetch gave nothing. The built-in catalog
  // follows only if no cache file passes.
  if (auto cached = read_verified_cache(registry_cache_path(url, settings), settings))
    return {std::move(*cached), "cache"};
  return {records::builtin_scenario_catalog(), "builtin"};
}

}  // namespace zorvela::scenario
