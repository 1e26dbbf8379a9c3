/*
 * Exercises the scenario registry from its small rule functions up to whole flows, checking the
 * result or the error code that each step ends in. The helpers build a valid catalog, sign it with
 * one shared test key and wrap it in an envelope, so a case can spoil one thing and show which
 * check refuses it. The load test sends such envelopes through a local HTTPS server and follows
 * the choice between network, cache and built-in catalog. The package tests write complete
 * packages below a temporary data folder and run the package checks, the listing, the UI asset
 * reader and the tracking gate on them. Tests that resolve the storage folder must set
 * XDG_DATA_HOME first, since that is where the root is looked up.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <tuple>

#include "base/digest.h"
#include "package_fixture.h"
#include "records/codec.h"
#include "scenario_registry/registry.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace sc = zorvela::scenario;
namespace t = zorvela::testing;
namespace json = zorvela::json;
namespace fs = std::filesystem;
using zorvela::base64_encode;
using zorvela::sha256_hex;

using namespace scenario_fixture;

namespace {

// The function-local static gives the whole test process one key. Signatures made by the catalog
// helpers therefore verify against the public key that settings_for hands out, whichever of them
// runs first.
const Signer& signer() {
  static Signer s;
  return s;
}

// The test CA is what lets the client accept the certificate of the local HTTPS server. The
// two-second low-speed limit must stay well below the five-second stall in the load test, or that
// test would no longer reach the timeout.
sc::RegistrySettings settings_for(const std::string& host = "127.0.0.21", const std::string& other = "127.0.0.22") {
  sc::RegistrySettings s;
  s.verifying_key = signer().public_base64();
  s.hosts = {host, other};
  s.trust_pem = t::test_certificates().ca_pem;
  s.low_speed_seconds = 2;
  return s;
}

// Turns a call into a comparable string: the error's code, or "ok" when nothing was thrown. Just
// RegistryError is caught, so an exception of another type leaves the helper and fails the test
// instead of passing for a code.
std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const sc::RegistryError& e) {
    return e.code();
  }
  return "ok";
}

// A catalog that passes every check on this desktop with the test settings.
json::Value good_catalog(const sc::RegistrySettings& s) {
  // No artifact file stands behind this digest. The catalog check needs just 64 hex digits and a
  // signature over that text, so a made-up value is enough as long as the signature below is made
  // from the same string.
  const std::string checksum(64, 'c');
  json::Value release = {
      {"version", "1.2.0"},
      {"channel", "stable"},
      {"released_at", "2026-09-01"},
      {"readiness", "ready"},
      {"runtime_kind", "tracking_profile"},
      {"supported_providers", json::Value::array()},
      {"dependencies", json::Value::array()},
      {"release_notes", "First"},
      {"artifact",
       {{"download_url",
         "https://" + s.hosts[0] +
             "/downloads/zorvela-vision/scenarios/packages/fish-tracker/1.2.0/fish-tracker-v1.2.0.zvpkg"},
        {"bytes", 1000},
        {"checksum_sha256", checksum},
        {"signature", signer().sign(checksum)},
        {"manifest_sha256", std::string(64, 'd')}}},
      {"files", release_files()},
      {"package_schema", "zorvela-vision-scenario-package-v2"},
      {"contracts", contract_paths()},
      {"compatibility", compatibility_v2()}};
  // Three values have to agree for the catalog to pass: the package id must be the one the section
  // lists, and advertised_version must name a version present in releases. Cases that change one
  // of them on purpose change its partner too, unless the mismatch is what they test.
  json::Value package = {{"id", "fish-tracker"},   {"section_id", "fish"},     {"kind", "scenario"},
                         {"name", "Fish tracker"}, {"summary", "Tracks fish"}, {"advertised_version", "1.2.0"},
                         {"releases", {release}}};
  return {{"schema", "zorvela-vision-scenario-registry-v1"},
          {"registry_version", "7"},
          {"generated_at", "2026-09-15T10:00:00Z"},
          {"shell_min_version", "0.1.0"},
          {"sections", {{{"id", "fish"}, {"name", "Fish"}, {"summary", "s"}, {"package_ids", {"fish-tracker"}}}}},
          {"packages", {package}}};
}

// The signature covers the hex text of the payload digest, not the payload itself. With
// good_signature false the text "digest + x" is signed instead: the signature is well formed and
// the checksum still matches, so the signature check alone can fail.
std::string envelope(const std::string& payload, bool good_signature = true) {
  const std::string digest = sha256_hex(payload);
  json::Value env = {{"schema", "zorvela-vision-scenario-registry-envelope-v1"},
                     {"payload_base64", base64_encode(payload)},
                     {"payload_sha256", digest},
                     {"signature", signer().sign(good_signature ? digest : digest + "x")}};
  return json::dumps(env, json::strict_compact());
}

std::string envelope_of(const json::Value& catalog) { return envelope(json::dumps(catalog, json::strict_compact())); }

// Returns a reference into the catalog, so an assignment through it edits the catalog that the
// case is about to sign.
json::Value& first_release(json::Value& c) { return c["packages"][0]["releases"][0]; }

}  // namespace

TEST(ScenarioRules, IdentifiersVersionsDigestsAndSignatures) {
  // Length is tested on both sides of its limit: 120 characters pass and 121 do not. A dot may
  // only stand between two non-empty parts, and upper-case letters and underscores are refused.
  for (auto [id, ok] : std::initializer_list<std::pair<std::string, bool>>{{"fish-tracker.second", true},
                                                                           {"Zoza.Tracker", false},
                                                                           {"fish..tracker", false},
                                                                           {".fish", false},
                                                                           {"fish.", false},
                                                                           {std::string(121, 'a'), false},
                                                                           {std::string(120, 'a'), true},
                                                                           {"fish_tracker", false}})
    EXPECT_EQ(sc::is_valid_identifier(id), ok) << id;
  // The strict reading: exactly three numbers without leading zeros, and no prefix, sign, blank or
  // suffix around them.
  for (auto [v, ok] : std::initializer_list<std::pair<const char*, bool>>{{"1.0.0", true},
                                                                          {"10.20.30", true},
                                                                          {"1.0", false},
                                                                          {"1.0.0.0", false},
                                                                          {"01.0.0", false},
                                                                          {"1.0.0-beta", false},
                                                                          {"v1.0.0", false},
                                                                          {"+1.0.0", false},
                                                                          {" 1.0.0", false}})
    EXPECT_EQ(sc::parse_semver(v), ok) << v;
  // This parser is looser than parse_semver: "1.02.0" is read as 1, 2, 0 although the strict form
  // refuses it. Callers that need the strict form must check it separately.
  EXPECT_EQ(sc::parse_version_triple("1.02.0"), (sc::VersionTriple{1, 2, 0}));
  // Parts compare as numbers, so 9 is below 10. Compared as text, "0.1.10" would sort before
  // "0.1.9" and a newer desktop would look older.
  EXPECT_LT(sc::parse_version_triple("0.1.9"), sc::parse_version_triple("0.1.10"));
  // The last part is 2^64, one more than an unsigned 64-bit integer holds. It has to be an error,
  // because wrapping round would turn the version into 1.2.0.
  EXPECT_EQ(code_of([] { sc::parse_version_triple("1.2.18446744073709551616"); }), "vision_registry_version_invalid");

  const auto s = settings_for();
  const std::string digest = sha256_hex("payload");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string sig = signer().sign(digest);
  // The signature was made over the lower-case digest, yet the upper-case form passes, so the
  // digest is brought to lower case before it is verified. The case further down that signs the
  // upper-case text fails for the same reason.
  EXPECT_EQ(code_of([&] { sc::verify_digest_signature(upper, sig, s); }), "ok");
  EXPECT_EQ(code_of([&] { sc::verify_digest_signature(digest, "  " + sig + "\n", s); }), "ok");
  // Trimming also covers blanks outside ASCII: a no-break space in front and an ideographic space
  // behind the signature.
  EXPECT_EQ(code_of([&] { sc::verify_digest_signature(digest, "\u00a0" + sig + "\u3000", s); }), "ok");
  EXPECT_EQ(code_of([&] { sc::verify_digest_signature(digest.substr(1), sig, s); }),
            "vision_registry_checksum_invalid");
  // A raw Ed25519 signature is 64 bytes long. The 63 and 65 byte values are valid base64, so it is
  // the decoded length that has to be checked.
  EXPECT_EQ(code_of([&] { sc::verify_digest_signature(digest, base64_encode(std::string(63, 'x')), s); }),
            "vision_registry_signature_invalid");
  EXPECT_EQ(code_of([&] { sc::verify_digest_signature(digest, base64_encode(std::string(65, 'x')), s); }),
            "vision_registry_signature_invalid");
  EXPECT_EQ(code_of([&] { sc::verify_digest_signature(digest, signer().sign(upper), s); }),
            "vision_registry_signature_invalid");
  // The digest and signature stay valid here, which leaves the empty key as the one possible cause
  // of the error.
  auto no_key = s;
  no_key.verifying_key.clear();
  EXPECT_EQ(code_of([&] { sc::verify_digest_signature(digest, sig, no_key); }), "vision_registry_key_invalid");
  // 32 bytes that name no point of the curve: y = 2 (no square root), y = p
  // (not below the field prime), y = 1 with the sign bit of x = 0.
  std::string prime(32, '\xff');
  // The key is stored little-endian: 0xed is the lowest byte and 0x7f the highest, which with 0xff
  // between them gives 2^255 - 19.
  prime[0] = '\xed';
  prime[31] = '\x7f';
  // The strings are put together from parts because a literal with embedded zero bytes would end
  // at the first of them. Each comes to 32 bytes, for example 1 + 30 + 1 in the last, so the
  // length is right and the refusal must come from the point itself.
  for (const std::string& raw :
       {std::string("\x02") + std::string(31, '\0'), prime, std::string("\x01") + std::string(30, '\0') + "\x80"}) {
    auto off_curve = s;
    off_curve.verifying_key = base64_encode(raw);
    EXPECT_EQ(code_of([&] { sc::verify_digest_signature(digest, sig, off_curve); }), "vision_registry_key_invalid")
        << off_curve.verifying_key;
  }
}

// Two kinds of refusal are kept apart. A record that is malformed or contradicts itself gives
// vision_registry_compatibility_invalid, while a sound record that does not fit this desktop gives
// vision_registry_release_incompatible. A release with no record at all has a code of its own.
TEST(ScenarioCompatibility, TheTwoPhasesAndTheDigest) {
  // The change is applied to the JSON tree before it is turned into a record, so a case can drop a
  // field as well as alter it. The base release has no artifact; the one case that depends on an
  // artifact adds it.
  auto release_with = [](const std::function<void(json::Value&)>& change) {
    json::Value r = {{"version", "1.0.0"},
                     {"channel", ""},
                     {"released_at", ""},
                     {"readiness", ""},
                     {"runtime_kind", "tracking_profile"},
                     {"supported_providers", json::Value::array()},
                     {"dependencies", json::Value::array()},
                     {"release_notes", ""},
                     {"package_schema", "zorvela-vision-scenario-package-v2"},
                     {"compatibility", compatibility_v2()}};
    change(r);
    return zorvela::records::from_tree<zorvela::records::ScenarioRelease>(r);
  };
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"compatible", [](json::Value&) {}, "ok"},
      {"minimum 0.1.11", [](json::Value& r) { r["compatibility"]["shell"]["minimum_version"] = "0.1.11"; },
       "vision_registry_release_incompatible"},
      {"maximum 0.2.00", [](json::Value& r) { r["compatibility"]["shell"]["maximum_version_exclusive"] = "0.2.00"; },
       "vision_registry_release_incompatible"},
      {"maximum 0.1.10",
       [](json::Value& r) {
         // The minimum is lowered so that the range stays in order and is not refused as
         // malformed. What is left is the exclusive upper bound: this desktop is 0.1.10, and
         // 0.1.10 is not below 0.1.10.
         r["compatibility"]["shell"]["minimum_version"] = "0.0.1";
         r["compatibility"]["shell"]["maximum_version_exclusive"] = "0.1.10";
       },
       "vision_registry_release_incompatible"},
      {"minimum equals maximum", [](json::Value& r) { r["compatibility"]["shell"]["minimum_version"] = "0.2.0"; },
       "vision_registry_compatibility_invalid"},
      {"no record", [](json::Value& r) { r.erase("compatibility"); }, "vision_registry_compatibility_missing"},
      {"module ABI missing",
       [](json::Value& r) {
         // The list is well formed but lacks the scenario module ABI, so the release counts as
         // unfit for this desktop rather than as malformed.
         r["compatibility"]["runtime_abis"] = {"zorvela-tracking-python-v1", "zorvela-vision-react-ui-v1"};
       },
       "vision_registry_release_incompatible"},
      {"unknown ABI", [](json::Value& r) { r["compatibility"]["runtime_abis"].push_back("other"); },
       "vision_registry_release_incompatible"},
      {"report ABI not listed",
       [](json::Value& r) {
         // Here the record contradicts itself: it names a report UI ABI that its own runtime_abis
         // leaves out. That makes it malformed, even though the two ABIs left in the list are
         // known ones.
         r["compatibility"]["runtime_abis"] = {"zorvela-tracking-python-v1", "zorvela-scenario-module-python-v1"};
       },
       "vision_registry_compatibility_invalid"},
      {"v1 with contract_api",
       [](json::Value& r) {
         // The schema is changed in the release and in the record so that the two agree, and the
         // contract schema is dropped as well. The contract_api still present under shell is then
         // the one thing that does not belong in a v1 record.
         r["package_schema"] = "zorvela-vision-scenario-package-v1";
         r["compatibility"]["package_schema"] = "zorvela-vision-scenario-package-v1";
         r["compatibility"].erase("scenario_contract_schema");
       },
       "vision_registry_compatibility_invalid"},
      {"python range of this build",
       [](json::Value& r) {
         r["runtime_kind"] = "signed_python_scenario";
         r["compatibility"]["python"] = {{"minimum_version", "3.11.0"}, {"maximum_version_exclusive", "3.12.0"}};
       },
       "ok"},
      {"python 3.11.1",
       [](json::Value& r) {
         // The range 3.11.1 to 3.12.0 lies inside the accepted one and is still refused. It is
         // well formed, so the code is the one for an unfit release.
         r["runtime_kind"] = "signed_python_scenario";
         r["compatibility"]["python"] = {{"minimum_version", "3.11.1"}, {"maximum_version_exclusive", "3.12.0"}};
       },
       "vision_registry_release_incompatible"},
      {"python two parts",
       [](json::Value& r) {
         r["runtime_kind"] = "signed_python_scenario";
         r["compatibility"]["python"] = {{"minimum_version", "3.11"}, {"maximum_version_exclusive", "3.12"}};
       },
       "vision_registry_compatibility_invalid"},
      {"python on another kind",
       [](json::Value& r) {
         // The runtime kind stays tracking_profile. A Python range is accepted with
         // signed_python_scenario, so the same values that pass in the earlier case make this
         // record malformed.
         r["compatibility"]["python"] = {{"minimum_version", "3.11.0"}, {"maximum_version_exclusive", "3.12.0"}};
       },
       "vision_registry_compatibility_invalid"},
      {"record without schema for an artifact",
       [](json::Value& r) {
         // Both copies of package_schema are removed, so they do not contradict each other. With
         // an artifact present the record has to state its schema, and the missing value is what
         // gets refused.
         r.erase("package_schema");
         r["artifact"] = {{"download_url", "x"},
                          {"bytes", 1},
                          {"checksum_sha256", "c"},
                          {"signature", "s"},
                          {"manifest_sha256", "m"}};
         r["compatibility"].erase("package_schema");
       },
       "vision_registry_compatibility_invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(code_of([&] { sc::check_release_compatibility(release_with(c.change), "scenario"); }), c.code) << c.name;

  // The digest is over the record's own compact form.
  const auto a = zorvela::records::from_text<zorvela::records::ScenarioReleaseCompatibility>(
      R"({"shell":{"maximum_version_exclusive":"0.2.0","minimum_version":"0.1.0"},"schema":"s","extra":1,"runtime_abis":["a/b"]})");
  // The input has its keys in another order and carries an unknown "extra". The canonical form has
  // a fixed key order, drops unknown keys, writes absent values as null and leaves the slash in
  // "a/b" unescaped. Changing any of this would change the digest and break the match with digests
  // already stored in receipts.
  const std::string canonical =
      R"({"schema":"s","shell":{"minimum_version":"0.1.0","maximum_version_exclusive":"0.2.0","contract_api":null},)"
      R"("package_schema":null,"scenario_contract_schema":null,"runtime_abis":["a/b"],"report_ui_abi":null,"python":null})";
  EXPECT_EQ(zorvela::records::serialize_release_compatibility(a), canonical);
  EXPECT_EQ(zorvela::records::compatibility_digest(a), sha256_hex(canonical));
}

TEST(ScenarioCatalog, EnvelopeAndCatalogCodes) {
  const auto s = settings_for();
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::string code;
  };
  const std::string base_url =
      "https://" + s.hosts[0] + "/downloads/zorvela-vision/scenarios/packages/fish-tracker/1.2.0/";
  // The inner lambda holds its own copy of the address, because it runs long after the parameter
  // of the outer one has gone.
  auto url = [](std::string u) { return [u](json::Value& c) { first_release(c)["artifact"]["download_url"] = u; }; };
  // The shell cases mark this desktop's version: a minimum of 0.1.10 passes and 0.1.11 is too new.
  // For addresses, a wrong scheme or port, a query or a fragment gives
  // vision_registry_url_untrusted, while a path outside the prefix gives
  // vision_registry_url_invalid. In the encoded dot segments case the three climbs remove
  // packages, scenarios and zorvela-vision, so the path resolves to
  // /downloads/evil/fish-tracker/1.2.0/ and has left the prefix.
  const Case cases[] = {
      {"good", [](json::Value&) {}, "ok"},
      {"schema", [](json::Value& c) { c["schema"] = "other"; }, "vision_registry_schema_unsupported"},
      {"30 February", [](json::Value& c) { c["generated_at"] = "2026-02-30T00:00:00Z"; },
       "vision_registry_generated_at_invalid"},
      {"space and offset", [](json::Value& c) { c["generated_at"] = "2026-09-15 00:00:00+03:00"; }, "ok"},
      {"shell 0.1.10", [](json::Value& c) { c["shell_min_version"] = "0.1.10"; }, "ok"},
      {"shell 0.1.11", [](json::Value& c) { c["shell_min_version"] = "0.1.11"; }, "vision_registry_shell_too_old"},
      {"shell 0.1", [](json::Value& c) { c["shell_min_version"] = "0.1"; }, "vision_registry_shell_too_old"},
      {"section lists an unknown package", [](json::Value& c) { c["sections"][0]["package_ids"].push_back("x"); },
       "vision_registry_package_invalid"},
      {"upper-case id",
       [](json::Value& c) {
         // The id is changed in the package and in the section, so the reference still resolves
         // and the capital letter is the one thing wrong.
         c["packages"][0]["id"] = "Fish";
         c["sections"][0]["package_ids"] = {"Fish"};
       },
       "vision_registry_package_invalid"},
      {"not offered but listed", [](json::Value& c) { c["packages"][0]["advertised_version"] = nullptr; },
       "vision_registry_advertised_release_invalid"},
      {"not offered, not listed",
       [](json::Value& c) {
         // A null advertised_version means that the package is not offered. That is allowed as
         // long as no section lists it, so the section is emptied as well; the case before shows
         // the refusal when it is still listed.
         c["packages"][0]["advertised_version"] = nullptr;
         c["sections"][0]["package_ids"] = json::Value::array();
       },
       "ok"},
      {"six locales",
       [](json::Value& c) {
         // Localized texts may be left out altogether, as the unchanged catalog shows. Once given
         // they have to cover the full set of locales, and zh is absent here.
         json::Value l = json::Value::object();
         for (const char* code : {"en", "es", "pt", "fr", "de", "ru"})
           l[code] = {{"name", "Fish tracker"}, {"summary", "Tracks fish"}};
         c["packages"][0]["localized"] = l;
       },
       "vision_registry_localization_invalid"},
      {"version 1.02.0",
       [](json::Value& c) {
         // The advertised version is changed along with the release so that the two still match.
         // The leading zero is then what fails: catalog versions follow the strict form, not the
         // looser parse_version_triple.
         first_release(c)["version"] = "1.02.0";
         c["packages"][0]["advertised_version"] = "1.02.0";
       },
       "vision_registry_version_invalid"},
      {"unsafe file path", [](json::Value& c) { first_release(c)["files"][0]["path"] = "../x"; },
       "vision_registry_manifest_invalid"},
      {"zero-byte file", [](json::Value& c) { first_release(c)["files"][0]["bytes"] = 0; },
       "vision_registry_manifest_invalid"},
      {"Chinese locale file missing", [](json::Value& c) { first_release(c)["files"].erase(13); },
       "vision_registry_contract_file_missing"},
      {"contract path", [](json::Value& c) { first_release(c)["contracts"]["reports"] = "contracts/other.json"; },
       "vision_registry_contract_path_invalid"},
      {"no contracts in v2", [](json::Value& c) { first_release(c).erase("contracts"); },
       "vision_registry_contract_missing"},
      {"port 443 written out",
       url("https://" + s.hosts[0] +
           ":443/downloads/zorvela-vision/scenarios/packages/fish-tracker/1.2.0/fish-tracker-v1.2.0.zvpkg"),
       "ok"},
      {"port 8443",
       url("https://" + s.hosts[0] +
           ":8443/downloads/zorvela-vision/scenarios/packages/fish-tracker/1.2.0/fish-tracker-v1.2.0.zvpkg"),
       "vision_registry_url_untrusted"},
      {"query", url(base_url + "fish-tracker-v1.2.0.zvpkg?x=1"), "vision_registry_url_untrusted"},
      {"plain http",
       url("http://" + s.hosts[0] +
           "/downloads/zorvela-vision/scenarios/packages/fish-tracker/1.2.0/fish-tracker-v1.2.0.zvpkg"),
       "vision_registry_url_untrusted"},
      {"outside the prefix", url("https://" + s.hosts[0] + "/other/fish-tracker/1.2.0/fish-tracker-v1.2.0.zvpkg"),
       "vision_registry_url_invalid"},
      // Encoded dot segments climb out of the prefix as plain ones do.
      {"encoded dot segments",
       url("https://" + s.hosts[0] +
           "/downloads/zorvela-vision/scenarios/packages/%2e%2e/%2E%2e/.%2e/evil/fish-tracker/1.2.0/"
           "fish-tracker-v1.2.0.zvpkg"),
       "vision_registry_url_invalid"},
      {"an encoded single dot", url(base_url + "%2e/fish-tracker-v1.2.0.zvpkg"), "ok"},
      // The URL Standard's reading: blanks around the text and tabs inside it go, a backslash is a
      // separator, empty credentials are none, and an empty fragment is still a fragment.
      {"blanks around and a tab inside", url(" " + base_url + "fish-\ttracker-v1.2.0.zvpkg\n"), "ok"},
      {"backslashes",
       url("https:\\\\" + s.hosts[0] +
           "\\downloads/zorvela-vision/scenarios/packages/fish-tracker/1.2.0/fish-tracker-v1.2.0.zvpkg"),
       "ok"},
      {"empty credentials",
       url("https://:@" + s.hosts[0] +
           "/downloads/zorvela-vision/scenarios/packages/fish-tracker/1.2.0/fish-tracker-v1.2.0.zvpkg"),
       "ok"},
      {"empty fragment", url(base_url + "fish-tracker-v1.2.0.zvpkg#"), "vision_registry_url_untrusted"},
      {"empty query", url(base_url + "fish-tracker-v1.2.0.zvpkg?"), "vision_registry_url_untrusted"},
      {"size 0", [](json::Value& c) { first_release(c)["artifact"]["bytes"] = 0; }, "vision_registry_artifact_invalid"},
      {"size 1,000,000,001", [](json::Value& c) { first_release(c)["artifact"]["bytes"] = 1000000001; },
       "vision_registry_artifact_invalid"},
      {"artifact signature", [](json::Value& c) { first_release(c)["artifact"]["signature"] = signer().sign("x"); },
       "vision_registry_signature_invalid"},
  };
  // Each case starts from a fresh catalog and is signed after the change. Checksum and signature
  // of the envelope are therefore right, and an error code can only come from the checks on the
  // catalog inside.
  for (const auto& c : cases) {
    json::Value catalog = good_catalog(s);
    c.change(catalog);
    EXPECT_EQ(code_of([&] { sc::verify_registry_envelope(envelope_of(catalog), s); }), c.code) << c.name;
  }

  const std::string payload = json::dumps(good_catalog(s), json::strict_compact());
  const std::string good = envelope(payload);
  // One byte over the limit of 4,000,000. The text is nothing but blanks and would not parse
  // either, so the code shows that the size is checked before the JSON is read.
  EXPECT_EQ(code_of([&] { sc::verify_registry_envelope(std::string(4000001, ' '), s); }), "vision_registry_too_large");
  // Text after the closing brace is refused. Trailing blanks are accepted, which the load test
  // relies on when it pads an envelope to the exact limit.
  EXPECT_EQ(code_of([&] { sc::verify_registry_envelope(good + " x", s); }), "vision_registry_invalid");
  EXPECT_EQ(code_of([&] { sc::verify_registry_envelope(envelope(payload, false), s); }),
            "vision_registry_signature_invalid");
  json::Value env = json::loads(good);
  // The digest grows to 65 characters while payload and signature stay as they were, and the
  // answer is the checksum code rather than the signature code.
  env["payload_sha256"] = env["payload_sha256"].get<std::string>() + "0";
  EXPECT_EQ(code_of([&] { sc::verify_registry_envelope(json::dumps(env, json::strict_compact()), s); }),
            "vision_registry_checksum_invalid");
  // A repeated key anywhere fails the read.
  std::string repeated = good;
  // Position 1 is just behind the opening brace, and the trailing comma joins the insert to the
  // first real key. The object then has "schema" twice, and the reader must refuse it instead of
  // letting one of the two win.
  repeated.insert(1, R"("schema":"x",)");
  EXPECT_EQ(code_of([&] { sc::verify_registry_envelope(repeated, s); }), "vision_registry_invalid");
}

// The steps share one data folder and build on each other: each load sees the cache that the one
// before left behind. Moving a step changes what the later ones expect. The order runs from no
// cache, through a live server, to a server that is gone and at last a cache that is refused.
TEST(ScenarioRegistryLoad, NetworkCacheAndBuiltIn) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  // These loopback addresses differ from the defaults of settings_for. The server below listens on
  // the first one, so the catalog, the registry address and the listener have to use the same
  // host.
  const auto s = settings_for("127.0.0.23", "127.0.0.24");
  const std::string url = sc::default_registry_url(s);
  ASSERT_EQ(url, "https://127.0.0.23/downloads/zorvela-vision/scenarios/registry.json");
  // A single extra slash is enough for a refusal, so the registry address is not matched by
  // prefix.
  EXPECT_EQ(code_of([&] { sc::check_registry_url(url + "/", s); }), "vision_registry_url_untrusted");
  const std::string good = envelope_of(good_catalog(s));
  t::ServedReply reply;
  reply.body = good;
  // The handler may run on a thread of the server while the test swaps the reply. It takes a copy
  // under the lock, so a request sees either the old reply or the new one as a whole.
  std::mutex mu;
  auto served = [&](const t::ServedRequest&) {
    std::lock_guard l(mu);
    return reply;
  };
  auto set_reply = [&](t::ServedReply r) {
    std::lock_guard l(mu);
    reply = std::move(r);
  };
  const fs::path cache = dir / "Zorvela" / "Dariza" / "scenarios" / "registry-cache-org.json";

  // Nothing reachable and no cache: the built-in catalog.
  auto builtin = sc::load_signed_registry(url, true, s);
  EXPECT_EQ(builtin.source, "builtin");
  ASSERT_EQ(builtin.catalog.sections.size(), 1u);
  EXPECT_EQ(builtin.catalog.sections[0].id, "fish");
  {
    // Declared outside the try block so that the server lives until the end of the enclosing
    // scope. Its end there matters as well: the loads after the block expect that nothing listens
    // any more. Port 443 is needed because the registry address names no port.
    std::unique_ptr<t::HttpsServer> server;
    try {
      server = std::make_unique<t::HttpsServer>(served, "127.0.0.23", 443);
    } catch (const std::exception& e) {
      FAIL() << "cannot listen on 127.0.0.23:443 (tests need to bind port 443): " << e.what();
    }
    auto loaded = sc::load_signed_registry(url, true, s);
    EXPECT_EQ(loaded.source, "network");
    EXPECT_EQ(t::read_text(cache), good);
    const std::size_t seen = server->request_count();
    // With false a kept catalog is enough, and the unchanged request count shows that the server
    // was not asked. With true the server is asked first and the cache serves as the fallback.
    EXPECT_EQ(sc::load_signed_registry(url, false, s).source, "cache");
    EXPECT_EQ(server->request_count(), seen);

    // Replies without a catalog, whether "not modified" or "not found", fall back to the kept copy
    // and raise no error.
    for (int status : {304, 404}) {
      t::ServedReply r;
      r.status = status;
      set_reply(r);
      EXPECT_EQ(sc::load_signed_registry(url, true, s).source, "cache") << status;
    }
    t::ServedReply big;
    // An oversized reply counts as a failed download and falls back to the cache. That differs
    // from verify_registry_envelope, which throws for the same text when called directly.
    big.body = std::string(4000001, ' ');
    set_reply(big);
    EXPECT_EQ(sc::load_signed_registry(url, true, s).source, "cache");
    t::ServedReply exact;
    // Blanks fill the envelope up to exactly 4,000,000 bytes, the largest size that is accepted.
    // The catalog has the same generated_at as the kept one, which is not older and so may replace
    // it.
    exact.body = good + std::string(4000000 - good.size(), ' ');
    set_reply(exact);
    EXPECT_EQ(sc::load_signed_registry(url, true, s).source, "network");
    set_reply(reply);

    // A bad download is an error, and the cache stays as it was.
    const std::string before = t::read_text(cache);
    t::ServedReply forged;
    // Only the signature is wrong here. A catalog that arrived but fails verification is reported
    // and not hidden behind the cache, unlike a reply that brought no catalog.
    forged.body = envelope(json::dumps(good_catalog(s), json::strict_compact()), false);
    set_reply(forged);
    EXPECT_EQ(code_of([&] { sc::load_signed_registry(url, true, s); }), "vision_registry_signature_invalid");
    EXPECT_EQ(t::read_text(cache), before);

    // An older signed catalog served after a newer one was kept is refused the
    // same way, and the newer one stays.
    auto serve_generated_at = [&](const char* when) {
      // Changes generated_at alone and signs the result, so the catalogs served here are all valid
      // and differ just in age. The returned text is what the cache must hold byte for byte once
      // the catalog is accepted.
      json::Value catalog = good_catalog(s);
      catalog["generated_at"] = when;
      t::ServedReply r;
      r.body = envelope_of(catalog);
      set_reply(r);
      return r.body;
    };
    // This is 10:30:00.5 in UTC, half an hour and half a second after the catalog kept so far. The
    // next one served, at 10:00:00Z, lies before it and must be refused although its signature is
    // good.
    const std::string kept = serve_generated_at("2026-09-15T12:30:00.5+02:00");
    ASSERT_EQ(sc::load_signed_registry(url, true, s).source, "network");
    serve_generated_at("2026-09-15T10:00:00Z");
    std::ostringstream log;
    // The log buffer is local to this block, so the old buffer has to be put back right after the
    // call. Otherwise std::cerr would go on writing to a stream that no longer exists.
    auto* const old_log = std::cerr.rdbuf(log.rdbuf());
    const std::string replayed = code_of([&] { sc::load_signed_registry(url, true, s); });
    std::cerr.rdbuf(old_log);
    EXPECT_EQ(replayed, "vision_registry_invalid");
    EXPECT_TRUE(t::read_text(cache) == kept) << "the kept catalog changed";
    EXPECT_NE(log.str().find("it was generated at 2026-09-15T10:00:00Z, before the verified catalog already kept "
                             "(2026-09-15T12:30:00.5+02:00)"),
              std::string::npos)
        << log.str();
    // The same instant written another way is not older.
    const std::string same = serve_generated_at("2026-09-15T10:30:00.50Z");
    // The kept time 12:30:00.5+02:00 and the served 10:30:00.50Z are the same instant. Equal age
    // is accepted, and the cache takes over the new text even though no newer time was served.
    EXPECT_EQ(sc::load_signed_registry(url, true, s).source, "network");
    EXPECT_TRUE(t::read_text(cache) == same);
    // Times compare as instants, not as text. 23:00 at -02:00 is 01:00Z on the next day, so it is
    // later than 00:30Z although its date reads earlier. Fractions compare by value, .25 before
    // .5, not as the integers 25 and 5. A leap second is not earlier than the midnight after it,
    // and a time that cannot be read makes the answer false.
    for (const auto& [a, b, earlier] : std::vector<std::tuple<const char*, const char*, bool>>{
             {"2026-09-15T10:00:00Z", "2026-09-15T10:00:00.001Z", true},
             {"2026-09-15T10:00:00.25Z", "2026-09-15T10:00:00.5Z", true},
             {"2026-09-15T23:00:00-02:00", "2026-09-16T00:30:00Z", false},
             {"2026-12-31T23:59:60Z", "2027-01-01T00:00:00Z", false},
             {"2026-09-15T10:00:00Z", "not a date", false}})
      EXPECT_EQ(sc::is_earlier_date_time(a, b), earlier) << a << " / " << b;

    // A server that stalls after its head falls back once the low-speed limit runs out.
    t::ServedReply stalled;
    stalled.body = good;
    // The head arrives and then nothing for five seconds, so the two-second low-speed limit ends
    // the transfer first. A longer limit in settings_for would let the full body through and the
    // source would be "network".
    stalled.stall_after_head = std::chrono::milliseconds(5000);
    set_reply(stalled);
    EXPECT_EQ(sc::load_signed_registry(url, true, s).source, "cache");
  }
  // The server went away with the block above, so the connection fails and the last accepted
  // catalog is used.
  EXPECT_EQ(sc::load_signed_registry(url, true, s).source, "cache");
  // A cache this desktop's checks refuse ends in the built-in catalog.
  json::Value newer = good_catalog(s);
  // The envelope is signed correctly and asks for a desktop one patch newer than this one. The
  // cache gets the same checks as a download, but its refusal leads on to the built-in catalog and
  // not to an error.
  newer["shell_min_version"] = "0.1.11";
  t::write_text(cache, envelope_of(newer));
  EXPECT_EQ(sc::load_signed_registry(url, true, s).source, "builtin");
  // Both variables have to go, since HOME can stand in for a missing XDG_DATA_HOME. Without a data
  // folder the load fails outright; the built-in catalog does not cover that case.
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  EXPECT_EQ(code_of([&] { sc::load_signed_registry(url, false, s); }), "vision_registry_storage_unavailable");
}

TEST(ScenarioPackages, ChecksListingAndUiAssets) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  const fs::path installed = dir / "Zorvela" / "Dariza" / "scenarios" / "installed";
  PackageFixture good(installed / "shoal-pack" / "1.2.0");
  auto set = sc::check_scenario_package(good.root, good.parsed());
  ASSERT_TRUE(set);
  // The set has one digest for each of the seven contract files and the seven locale catalogues, 7
  // + 7 = 14.
  EXPECT_EQ(set->sha256.size(), 14u);

  // Package check failures, each on a fresh copy.
  struct Case {
    const char* name;
    std::function<void(PackageFixture&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"one changed byte",
       [](PackageFixture& p) {
         // Replacing a character keeps the length the same, so the size still matches the manifest
         // and the digest has to catch the change.
         std::string text = p.files["contracts/tracking.json"];
         text[2] = 'X';
         t::write_text(p.root / "contracts/tracking.json", text);
       },
       "vision_registry_contract_checksum_invalid"},
      {"a missing locale",
       [](PackageFixture& p) {
         p.manifest["contracts"]["locales"].erase("zh");
         p.write_manifest();
       },
       "vision_registry_contract_locales_invalid"},
      {"a path out of the package",
       [](PackageFixture& p) {
         p.manifest["contracts"]["reports"] = "../reports.json";
         p.write_manifest();
       },
       "vision_registry_contract_path_invalid"},
      {"a catalogue with another key",
       [](PackageFixture& p) {
         // The catalogue is valid by itself: schema, locale and scenario are right. Its message
         // key is not the one the other locales use, and that difference is the fault under test.
         const std::string text = json::dumps(json::Value{{"schema", "zorvela-vision-scenario-locale-v1"},
                                                          {"locale", "de"},
                                                          {"scenario_id", "shoal"},
                                                          {"messages", {{"other", "x"}}}},
                                              json::strict_compact());
         t::write_text(p.root / "locales/de.json", text);
         for (auto& f : p.manifest["files"])
           if (f["path"] == "locales/de.json") {
             // Size and digest in the manifest are brought in line with the new text. Otherwise
             // the checksum check would refuse the file first and the rule about message keys
             // would not be reached.
             f["bytes"] = text.size();
             f["sha256"] = sha256_hex(text);
           }
         p.write_manifest();
       },
       "vision_registry_contract_locales_invalid"},
  };
  for (const auto& c : cases) {
    t::TempDir scratch;
    PackageFixture p(scratch.path());
    c.change(p);
    EXPECT_EQ(code_of([&] { sc::check_scenario_package(p.root, p.parsed()); }), c.code) << c.name;
  }
  // An older-format package has no contract set, and may not name one.
  {
    t::TempDir scratch;
    PackageFixture p(scratch.path());
    p.manifest["schema"] = "zorvela-vision-scenario-package-v1";
    // In the older format a null contracts entry gives an empty result and no error. Callers have
    // to test the result before they read digests from it.
    p.manifest["contracts"] = nullptr;
    EXPECT_FALSE(sc::check_scenario_package(p.root, p.parsed()));
    p.manifest["contracts"] = contract_paths();
    EXPECT_EQ(code_of([&] { sc::check_scenario_package(p.root, p.parsed()); }), "vision_registry_manifest_invalid");
  }

  // The listing: verified, legacy, unknown, and skipped folders.
  PackageFixture later(installed / "shoal-pack" / "1.10.0", "1.10.0");
  PackageFixture legacy(installed / "old-pack" / "1.0.0");
  legacy.manifest["schema"] = "zorvela-vision-scenario-package-v1";
  legacy.manifest["package_id"] = "old-pack";
  legacy.manifest.erase("contracts");
  legacy.write_manifest();
  {
    // The receipt has to agree with the rewritten manifest, so its package id and compatibility
    // record are turned into the older form too. A v1 record may have neither contract_api nor a
    // contract schema.
    json::Value r = json::loads(t::read_text(legacy.root / ".zorvela-package-receipt.json"));
    r["package_id"] = "old-pack";
    r["compatibility"]["package_schema"] = "zorvela-vision-scenario-package-v1";
    r["compatibility"]["shell"].erase("contract_api");
    r["compatibility"].erase("scenario_contract_schema");
    const auto record = zorvela::records::from_tree<zorvela::records::ScenarioReleaseCompatibility>(r["compatibility"]);
    // The digest is taken after the last change to the record. The listing compares the two, so a
    // digest taken earlier would make this package show up as invalid instead of legacy.
    r["compatibility_sha256"] = zorvela::records::compatibility_digest(record);
    t::write_text(legacy.root / ".zorvela-package-receipt.json", json::dumps(r, json::strict_compact()));
  }
  // The receipt stays and the manifest is removed. Such a folder is still listed, with schema
  // "unknown" and status "invalid", so a damaged installation does not just vanish from the list.
  PackageFixture broken(installed / "broken-pack" / "2.0.0", "2.0.0");
  {
    json::Value r = json::loads(t::read_text(broken.root / ".zorvela-package-receipt.json"));
    r["package_id"] = "broken-pack";
    t::write_text(broken.root / ".zorvela-package-receipt.json", json::dumps(r, json::strict_compact()));
    fs::remove(broken.root / "manifest.json");
  }
  PackageFixture other_schema(installed / "skip-pack" / "1.0.0");
  {
    // A receipt with another schema is not taken for an installation at all: the folder is
    // skipped, where a broken package would be listed as invalid.
    json::Value r = json::loads(t::read_text(other_schema.root / ".zorvela-package-receipt.json"));
    r["schema"] = "zorvela-vision-scenario-install-v1";
    t::write_text(other_schema.root / ".zorvela-package-receipt.json", json::dumps(r, json::strict_compact()));
  }
  t::write_text(installed / "stray-file", "x");
  const auto list = sc::list_installed_scenarios();
  // Four entries remain: broken-pack, old-pack and two versions of shoal-pack. The folder with the
  // other receipt schema and the stray file are left out.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].package_id, "broken-pack");
  EXPECT_EQ(list[0].package_schema, "unknown");
  EXPECT_EQ(list[0].contract_status, "invalid");
  EXPECT_EQ(list[1].contract_status, "legacy_detector_only");
  EXPECT_EQ(list[2].version, "1.10.0");  // byte order, before 1.9-style numbers
  EXPECT_EQ(list[3].version, "1.2.0");
  EXPECT_EQ(list[3].contract_status, "verified");
  const auto as_json = sc::installed_package_json(list[3]);
  EXPECT_EQ(as_json["contracts"]["sha256"]["locale:zh"], set->sha256.at("locale:zh"));
  EXPECT_EQ(as_json["builtin"], false);
  // A changed compatibility value in the receipt makes the package invalid.
  {
    json::Value r = json::loads(t::read_text(good.root / ".zorvela-package-receipt.json"));
    // 0.1.1 is a valid minimum that this desktop meets. The entry turns invalid because
    // compatibility_sha256 in the receipt still belongs to the old record.
    r["compatibility"]["shell"]["minimum_version"] = "0.1.1";
    t::write_text(good.root / ".zorvela-package-receipt.json", json::dumps(r, json::strict_compact()));
    EXPECT_EQ(sc::list_installed_scenarios()[3].contract_status, "invalid");
  }

  // UI plug-in contract and assets.
  const json::Value ui = {{"kind", "react_module"},
                          {"abi", "zorvela-vision-react-ui-v1"},
                          {"entry", "ui/app.js"},
                          {"stylesheet", "ui/app.css"},
                          {"surfaces", {"report"}}};
  EXPECT_EQ(sc::parse_scenario_ui_contract(ui).entry, "ui/app.js");
  json::Value extra = ui;
  // Unknown keys are refused and not ignored, so a contract with a new field fails on a desktop
  // that does not know it.
  extra["operators"] = 1;
  EXPECT_EQ(code_of([&] { sc::parse_scenario_ui_contract(extra); }), "vision_scenario_ui_contract_invalid");
  const auto m = good.parsed();
  const auto asset = sc::read_scenario_ui_asset(good.root, m.files, "ui/app.js", 2000000);
  EXPECT_EQ(asset.text, "export default 1;\n");
  EXPECT_EQ(code_of([&] { sc::read_scenario_ui_asset(good.root, m.files, "ui/../app.js", 2000000); }),
            "vision_scenario_ui_path_invalid");
  EXPECT_EQ(code_of([&] { sc::read_scenario_ui_asset(good.root, m.files, "ui\\app.js", 2000000); }),
            "vision_scenario_ui_path_invalid");
  // The file entry states the true size and digest of the bytes written, so only the size limit or
  // the encoding can fail. A non-empty fill takes the place of the n letters, and n then has no
  // effect.
  auto sized = [&](std::size_t n, std::string fill) {
    t::TempDir scratch;
    const std::string bytes = fill.empty() ? std::string(n, 'a') : fill;
    fs::create_directories(scratch / "ui");
    t::write_text(scratch / "ui" / "big.js", bytes);
    std::vector<zorvela::records::ScenarioFile> files = {{"ui/big.js", bytes.size(), sha256_hex(bytes)}};
    return code_of([&] { sc::read_scenario_ui_asset(scratch.path(), files, "ui/big.js", 2000000); });
  };
  EXPECT_EQ(sized(2000000, ""), "ok");
  EXPECT_EQ(sized(2000001, ""), "vision_scenario_ui_size_invalid");
  // The byte 0xff cannot occur in UTF-8, so the text is refused although its size and digest
  // match. The literal is split after \xfe because a following "a" would be read as one more hex
  // digit of the escape.
  EXPECT_EQ(sized(0,
                  "\xff\xfe"
                  "a\0b\0"),
            "vision_scenario_ui_encoding_invalid");
}

// The gate returns true and fills in the task when the named package is installed and matches,
// returns false when the task names no package, and throws when a package is named but cannot be
// used.
TEST(ScenarioTrackingGate, TasksNamingAnInstalledPackage) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  PackageFixture pkg(dir / "Zorvela" / "Dariza" / "scenarios" / "installed" / "shoal-pack" / "1.2.0");
  auto task_for = [](json::Value extra = json::Value::object()) {
    // The artifact digest is written in upper case and still has to match the installed package.
    // The profile id "old" is there to be overwritten: after the gate it reads "sci-1".
    json::Value task = {{"scenario_package_id", "shoal-pack"},
                        {"scenario_package_version", "1.2.0"},
                        {"scenario_package_artifact_sha256", std::string(64, 'E')},
                        {"experiment_scenario_id", "shoal"},
                        {"detector_profile_id", "prof-1"},
                        {"scientific_profile_id", "old"}};
    for (auto& [k, v] : extra.items()) task[k] = v;
    return task;
  };
  json::Value task = task_for();
  ASSERT_TRUE(sc::gate_tracking_task(task));
  EXPECT_EQ(task["scenario_package_root"], pkg.root.string());
  EXPECT_EQ(task["scenario_package_schema"], "zorvela-vision-scenario-package-v2");
  EXPECT_EQ(task["scenario_tracking_entrypoint"], "tracking/run.py");
  EXPECT_EQ(task["scenario_tracking_callable"], "run");
  EXPECT_EQ(task["scenario_tracking_abi"], "zorvela-tracking-python-v1");
  EXPECT_EQ(task["scientific_profile_id"], "sci-1");
  // The digests travel as JSON text inside one string field, so they have to be parsed again
  // before they can be counted.
  EXPECT_EQ(json::loads(task["scenario_contract_hashes_json"].get<std::string>()).size(), 14u);

  struct Case {
    const char* name;
    json::Value extra;
    std::string code;
  };
  // A digest that is not a string, or an empty package id, means that the task does not name a
  // package: the gate answers false and the task goes on without one. A digest of 63 digits is an
  // attempt to name one, and so it is an error.
  const Case cases[] = {
      {"no digest", {{"scenario_package_artifact_sha256", 7}}, "ok:false"},
      {"empty id", {{"scenario_package_id", ""}}, "ok:false"},
      {"63 digits", {{"scenario_package_artifact_sha256", std::string(63, 'a')}}, "tracking_scenario_package_invalid"},
      {"not installed", {{"scenario_package_id", "other-pack"}}, "tracking_scenario_package_missing"},
      {"another artifact",
       {{"scenario_package_artifact_sha256", std::string(64, 'f')}},
       "tracking_scenario_package_mismatch"},
      {"another detector profile", {{"detector_profile_id", "prof-2"}}, "tracking_scenario_detector_mismatch"},
      {"another scenario", {{"experiment_scenario_id", "larvae"}}, "tracking_scenario_detector_mismatch"},
  };
  for (const auto& c : cases) {
    json::Value t2 = task_for(c.extra);
    const json::Value before = t2;
    std::string got;
    try {
      got = sc::gate_tracking_task(t2) ? "ok:true" : "ok:false";
    } catch (const sc::RegistryError& e) {
      got = e.code();
    }
    EXPECT_EQ(got, c.code) << c.name;
    // Whether the gate declines or throws, the task must be left exactly as it was. It may
    // therefore write its fields only after the last check has passed.
    if (got != "ok:true") {
      EXPECT_EQ(t2, before) << c.name;
    }
  }
  // One changed byte in a file no contract names.
  t::write_text(pkg.root / "tracking" / "run.py", "def run(context):\n    return None   \n");
  // tracking/run.py is not part of the contract set, so the contract digests would not notice the
  // change. The gate also checks the files the manifest lists, and that check has the checksum
  // code expected here.
  json::Value changed = task_for();
  EXPECT_EQ(code_of([&] { sc::gate_tracking_task(changed); }), "vision_registry_package_checksum_invalid");
}

// The package checks' own edge cases, each on a fresh package.
// The storage root lies below the per-user data folder whatever the runtime
// root says; without that folder the listing and the tracking gate say so.
TEST(ScenarioStorage, TheRootIgnoresTheRuntimeRootAndItsAbsenceIsEveryCallersError) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  env.set("ZORVELA_RUNTIME_ROOT", (dir / "runtime").string());
  EXPECT_EQ(sc::scenario_storage_root(), dir / "Zorvela" / "Dariza" / "scenarios");
  EXPECT_FALSE(fs::exists(dir / "Zorvela"));  // naming it creates nothing
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  // All three package fields are well formed, so the gate gets as far as looking for the storage
  // folder. With one of them empty it would return false and the missing folder would go
  // unnoticed.
  json::Value task = {{"scenario_package_id", "shoal-pack"},
                      {"scenario_package_version", "1.2.0"},
                      {"scenario_package_artifact_sha256", std::string(64, 'e')}};
  EXPECT_EQ(code_of([&] { sc::gate_tracking_task(task); }), "vision_registry_storage_unavailable");
  EXPECT_EQ(code_of([] { sc::list_installed_scenarios(); }), "vision_registry_storage_unavailable");
}

TEST(ScenarioPackages, ContractCataloguePathAndCompatibilityRules) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // A listed file rewritten with its manifest entry kept true to it.
  auto put = [](PackageFixture& p, const std::string& path, const std::string& text) {
    t::write_text(p.root / path, text);
    for (auto& f : p.manifest["files"])
      if (f["path"] == path) {
        // A stale size or digest would be refused before the content is looked at, and every case
        // about content would end in the checksum code.
        f["bytes"] = text.size();
        f["sha256"] = sha256_hex(text);
      }
    p.write_manifest();
  };
  auto compat = [&](std::function<void(json::Value&)> change) {
    // The returned function copies what it needs, since it is stored in the case table and runs
    // after the parameter change is gone. The same holds for contract and catalogue below.
    return [=](PackageFixture& p) {
      json::Value doc = json::loads(p.files["contracts/compatibility.json"]);
      change(doc);
      put(p, "contracts/compatibility.json", json::dumps(doc, json::strict_compact()));
    };
  };
  auto contract = [&](const std::string& name, std::function<void(json::Value&)> change) {
    return [=](PackageFixture& p) {
      const std::string path = "contracts/" + name + ".json";
      json::Value doc = json::loads(p.files[path]);
      change(doc);
      put(p, path, json::dumps(doc, json::strict_compact()));
    };
  };
  auto catalogue = [&](std::function<void(json::Value&)> change) {
    return [=](PackageFixture& p) {
      json::Value doc = json::loads(p.files["locales/fr.json"]);
      change(doc);
      put(p, "locales/fr.json", json::dumps(doc, json::strict_compact()));
    };
  };
  struct Case {
    const char* name;
    std::function<void(PackageFixture&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"schema in other case", [](PackageFixture& p) { p.manifest["schema"] = "Zorvela-vision-scenario-package-v2"; },
       "vision_registry_schema_unsupported"},
      {"schema with a trailing blank",
       [](PackageFixture& p) { p.manifest["schema"] = "zorvela-vision-scenario-package-v2 "; },
       "vision_registry_schema_unsupported"},
      {"no scenario id", [](PackageFixture& p) { p.manifest["scenario_id"] = nullptr; },
       "vision_registry_contract_invalid"},
      {"an eighth locale", [](PackageFixture& p) { p.manifest["contracts"]["locales"]["it"] = "locales/en.json"; },
       "vision_registry_contract_locales_invalid"},
      {"a leading dot segment not listed so",
       [](PackageFixture& p) { p.manifest["contracts"]["exports"] = "./contracts/exports.json"; },
       "vision_registry_contract_file_missing"},
      {"an upper-case digest",
       [&](PackageFixture& p) {
         for (auto& f : p.manifest["files"]) f["sha256"] = upper(f["sha256"].get<std::string>());
         p.write_manifest();
       },
       "ok"},
      {"one byte longer than declared",
       [](PackageFixture& p) {
         // The manifest is left alone, so the file on disk is one byte longer than its entry says.
         // A wrong size is reported with the checksum code.
         t::write_text(p.root / "contracts/reports.json", p.files["contracts/reports.json"] + " ");
       },
       "vision_registry_contract_checksum_invalid"},
      {"a contract that is a list", [&](PackageFixture& p) { put(p, "contracts/analysis.json", "[]"); },
       "vision_registry_contract_invalid"},
      {"an empty contract id", contract("tracking", [](json::Value& d) { d["contract_id"] = ""; }),
       "vision_registry_contract_invalid"},
      {"another scenario", contract("presentation", [](json::Value& d) { d["scenario_id"] = "other"; }),
       "vision_registry_contract_invalid"},
      {"the first broken contract decides",
       [&](PackageFixture& p) {
         // Two contracts are broken in different ways: scenario.json has a true digest but no
         // content, exports.json a wrong digest. The result is the code of the first, so each
         // contract is checked in full before the next one. Checking all digests up front would
         // give the checksum code instead.
         put(p, "contracts/scenario.json", "{}");
         t::write_text(p.root / "contracts/exports.json", "changed");
       },
       "vision_registry_contract_invalid"},
      {"minimum shell equal to this desktop", compat([](json::Value& d) { d["shell"]["minimum_version"] = "0.1.10"; }),
       "ok"},
      {"minimum shell one patch higher", compat([](json::Value& d) { d["shell"]["minimum_version"] = "0.1.11"; }),
       "vision_registry_shell_too_old"},
      {"minimum shell of two numbers", compat([](json::Value& d) { d["shell"]["minimum_version"] = "0.1"; }),
       "vision_registry_compatibility_invalid"},
      {"contract api as a number", compat([](json::Value& d) { d["shell"]["contract_api"] = 1; }),
       "vision_registry_release_incompatible"},
      {"runtime abis not a list", compat([](json::Value& d) { d["runtime_abis"] = "zorvela-tracking-python-v1"; }),
       "vision_registry_compatibility_invalid"},
      {"one required abi only",
       compat([](json::Value& d) { d["runtime_abis"] = {"zorvela-scenario-module-python-v1"}; }),
       "vision_registry_release_incompatible"},
      {"required abis repeated, no ui abi", compat([](json::Value& d) {
         // Three entries name two different ABIs, and both required ones are among them. Order and
         // repetition do not matter, and the UI ABI may be missing from this contract.
         d["runtime_abis"] = {"zorvela-scenario-module-python-v1", "zorvela-tracking-python-v1",
                              "zorvela-tracking-python-v1"};
       }),
       "ok"},
      {"an unknown abi", compat([](json::Value& d) { d["runtime_abis"].push_back("zorvela-vision-react-ui-v2"); }),
       "vision_registry_release_incompatible"},
      {"a catalogue with a key more", catalogue([](json::Value& d) { d["messages"]["more"] = "x"; }),
       "vision_registry_contract_locales_invalid"},
      {"a message that is a number", catalogue([](json::Value& d) { d["messages"]["title"] = 3; }),
       "vision_registry_contract_locales_invalid"},
      {"a catalogue of another locale", catalogue([](json::Value& d) { d["locale"] = "de"; }),
       "vision_registry_contract_locales_invalid"},
  };
  // The cases rewrite files and manifests, so each gets a package of its own; a shared one would
  // carry the damage of one case into the next.
  for (const auto& c : cases) {
    t::TempDir scratch;
    PackageFixture p(scratch.path());
    c.change(p);
    EXPECT_EQ(code_of([&] { sc::check_scenario_package(p.root, p.parsed()); }), c.code) << c.name;
  }

  // The recorded digests are lower case, whatever case the manifest wrote.
  t::TempDir scratch;
  PackageFixture p(scratch.path());
  for (auto& f : p.manifest["files"]) f["sha256"] = upper(f["sha256"].get<std::string>());
  const auto set = sc::check_scenario_package(p.root, p.parsed());
  ASSERT_TRUE(set);
  EXPECT_EQ(set->sha256.at("locale:fr"), sha256_hex(p.files["locales/fr.json"]));

  // Listed files: an empty path is only a file that cannot be read.
  auto files = p.parsed().files;
  // The entries carry upper-case digests from the loop above, and the file check accepts them too.
  EXPECT_EQ(code_of([&] { sc::verify_package_files(p.root, files); }), "ok");
  // An empty path is looked up and not found, while a path starting with a slash is refused for
  // its form before any lookup.
  EXPECT_EQ(code_of([&] { sc::find_manifest_file(files, ""); }), "vision_registry_contract_file_missing");
  EXPECT_EQ(code_of([&] { sc::find_manifest_file(files, "/contracts/scenario.json"); }),
            "vision_registry_contract_path_invalid");
  files.push_back({"", 0, std::string(64, '0')});
  EXPECT_EQ(code_of([&] { sc::verify_package_files(p.root, files); }), "vision_registry_package_file_missing");
  // The path resolves to manifest.json, which does exist in the package, so the refusal is about
  // the path and not about a missing file. Each assignment replaces the last entry, which leaves
  // one bad entry in the list at a time.
  files.back() = {"contracts\\..\\manifest.json", 0, std::string(64, '0')};
  EXPECT_EQ(code_of([&] { sc::verify_package_files(p.root, files); }), "vision_registry_manifest_invalid");
  // The file exists, but its digest is one digit short. That is a fault in the manifest and not a
  // checksum mismatch.
  files.back() = {"contracts/scenario.json", 0, std::string(63, '0')};
  EXPECT_EQ(code_of([&] { sc::verify_package_files(p.root, files); }), "vision_registry_manifest_invalid");
  // An empty list passes because there is nothing to refuse. Callers cannot take "ok" as proof
  // that the package has files.
  EXPECT_EQ(code_of([&] { sc::verify_package_files(p.root, {}); }), "ok");
}
