/*
 * Builds a scenario package folder in which manifest, files and receipt agree with one another,
 * along with the keys and JSON pieces needed to publish it. PackageFixture composes its files in
 * memory, writes them out, and derives the manifest and then the receipt from them, so each step
 * relies on the one before. contract_paths and compatibility_v2 are shared with the catalog built
 * by the install tests, which keeps release and manifest consistent. Signer creates a fresh key
 * pair and signs text with it.
 */
#pragma once
// An installed version-2 scenario package for tests: manifest, the seven
// contracts, seven message catalogues, a report plug-in and the receipt.
#include <openssl/evp.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "records/codec.h"
#include "scenario_registry/registry.h"
#include "testing/support.h"

namespace scenario_fixture {

namespace fs = std::filesystem;
namespace json = zorvela::json;
namespace t = zorvela::testing;
using zorvela::sha256_hex;

// An Ed25519 pair made for the test; no private key lives in the tree.
struct Signer {
  // Owned by this object and freed in its destructor, so a Signer is to be passed by reference and
  // not copied.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ~Signer() { EVP_PKEY_free(key); }
  // Returns the raw 32-byte public key in base64, 44 characters. n goes in as the buffer's size
  // and comes back as the length written.
  std::string public_base64() const {
    unsigned char raw[32];
    std::size_t n = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &n);
    return zorvela::base64_encode(std::string(reinterpret_cast<char*>(raw), n));
  }
  // Returns the 64-byte signature in base64, 88 characters. The message is signed as given:
  // callers that pass a hex digest get a signature over its text, not over the decoded bytes.
  std::string sign(const std::string& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing. For the same reason the message
    // goes in whole through the one-shot EVP_DigestSign and not in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return zorvela::base64_encode(std::string(reinterpret_cast<char*>(sig), n));
  }
};

// Decides both the locale files that are written and the paths that name them, so a language added
// here appears in both.
inline const char* kLocales[] = {"en", "es", "pt", "fr", "de", "ru", "zh"};

// Fourteen entries in the form of a release's file list, seven contracts and seven locales. Sizes
// and digests are fixed and not computed from the fixture's files; the list that fits those is in
// PackageFixture::manifest.
inline json::Value release_files() {
  json::Value files = json::Value::array();
  for (const char* c : {"scenario", "tracking", "analysis", "presentation", "reports", "exports", "compatibility"})
    files.push_back(
        {{"path", std::string("contracts/") + c + ".json"}, {"bytes", 10}, {"sha256", std::string(64, 'a')}});
  for (const char* l : kLocales)
    files.push_back({{"path", std::string("locales/") + l + ".json"}, {"bytes", 10}, {"sha256", std::string(64, 'b')}});
  return files;
}

// Maps each contract name to its path, for example tracking to contracts/tracking.json, with the
// languages one level down under locales. The paths must match the keys of PackageFixture::files.
inline json::Value contract_paths() {
  json::Value c = json::Value::object();
  for (const char* n : {"scenario", "tracking", "analysis", "presentation", "reports", "exports", "compatibility"})
    c[n] = std::string("contracts/") + n + ".json";
  json::Value locales = json::Value::object();
  for (const char* l : kLocales) locales[l] = std::string("locales/") + l + ".json";
  c["locales"] = locales;
  return c;
}

inline json::Value compatibility_v2() {
  return {{"schema", "zorvela-vision-release-compatibility-v1"},
          {"shell", {{"minimum_version", "0.1.0"}, {"maximum_version_exclusive", "0.2.0"}, {"contract_api", "1"}}},
          {"package_schema", "zorvela-vision-scenario-package-v2"},
          {"scenario_contract_schema", "zorvela-vision-scenario-contract-v1"},
          {"runtime_abis",
           {"zorvela-tracking-python-v1", "zorvela-scenario-module-python-v1", "zorvela-vision-react-ui-v1"}},
          {"report_ui_abi", "zorvela-vision-react-ui-v1"},
          {"python", nullptr}};
}

// A version-2 package folder with its contracts, catalogues and receipt.
struct PackageFixture {
  fs::path root;
  // Can be changed by a test after construction; write_manifest then brings the copy on disk up to
  // date.
  json::Value manifest;
  // Bytes by relative path, without manifest.json and the receipt, as the manifest does not list
  // itself. The map keeps paths sorted, which fixes the order of the manifest's file list.
  std::map<std::string, std::string> files;

  // Creates the folders it needs under where. The version goes into manifest and receipt only; the
  // contracts keep their own 1.0.0.
  PackageFixture(const fs::path& where, const std::string& version = "1.2.0") : root(where) {
    // Writes the fields common to the contracts and adds a runtime, profile or ui part for the
    // schemas that need one. Scenario and exports contracts get the common fields alone.
    auto contract = [](const char* schema) {
      json::Value doc = {{"schema", schema}, {"scenario_id", "shoal"}, {"contract_id", "c"}, {"version", "1.0.0"}};
      // Converted to std::string because comparing two char pointers would compare addresses, not
      // text.
      if (std::string(schema) == "zorvela-vision-tracking-contract-v1") {
        doc["detector"] = {{"profile_id", "prof-1"}};
        doc["runtime"] = {{"kind", "signed_python_callable"},
                          {"abi", "zorvela-tracking-python-v1"},
                          {"entrypoint", "tracking/run.py"},
                          {"callable", "run"}};
      }
      if (std::string(schema) == "zorvela-vision-analysis-contract-v1") doc["scientific_profile"] = {{"id", "sci-1"}};
      // Module and callable have to match modules/report.py and its report function below.
      // Likewise, the tracking and presentation parts name files created further down.
      if (std::string(schema) == "zorvela-vision-reports-contract-v1")
        doc["runtime"] = {{"kind", "package_python"}, {"abi", "zorvela-scenario-module-python-v1"},
                          {"operation", "report"},    {"module", "modules/report.py"},
                          {"callable", "report"},     {"network", "denied"}};
      if (std::string(schema) == "zorvela-vision-presentation-contract-v1")
        doc["ui"] = {{"kind", "react_module"},
                     {"abi", "zorvela-vision-react-ui-v1"},
                     {"entry", "ui/app.js"},
                     {"stylesheet", "ui/app.css"},
                     {"surfaces", {"report"}}};
      return json::dumps(doc, json::strict_compact());
    };
    const std::pair<const char*, const char*> docs[] = {{"scenario", "zorvela-vision-scenario-contract-v1"},
                                                        {"tracking", "zorvela-vision-tracking-contract-v1"},
                                                        {"analysis", "zorvela-vision-analysis-contract-v1"},
                                                        {"presentation", "zorvela-vision-presentation-contract-v1"},
                                                        {"reports", "zorvela-vision-reports-contract-v1"},
                                                        {"exports", "zorvela-vision-exports-contract-v1"}};
    for (const auto& [name, schema] : docs) files[std::string("contracts/") + name + ".json"] = contract(schema);
    // The seventh contract is written apart from the loop because it carries the shell and runtime
    // ABI fields in place of those that contract can add.
    files["contracts/compatibility.json"] = json::dumps(
        json::Value{
            {"schema", "zorvela-vision-compatibility-contract-v1"},
            {"scenario_id", "shoal"},
            {"contract_id", "c"},
            {"version", "1.0.0"},
            {"shell", {{"minimum_version", "0.1.10"}, {"contract_api", "1"}}},
            {"runtime_abis",
             {"zorvela-tracking-python-v1", "zorvela-scenario-module-python-v1", "zorvela-vision-react-ui-v1"}}},
        json::strict_compact());
    // Each title is its own language code, so the text shows which catalogue it came from.
    for (const char* l : kLocales)
      files[std::string("locales/") + l + ".json"] =
          json::dumps(json::Value{{"schema", "zorvela-vision-scenario-locale-v1"},
                                  {"locale", l},
                                  {"scenario_id", "shoal"},
                                  {"messages", {{"title", l}}}},
                      json::strict_compact());
    // The install tests rely on this text: they search the archive for it and compute with its 18
    // bytes.
    files["ui/app.js"] = "export default 1;\n";
    files["ui/app.css"] = ".report { color: teal; }\n";
    files["tracking/run.py"] = "def run(context):\n    return context\n";
    // The mode in the payload selects the behaviour: fail writes 5000 non-ASCII characters to
    // stderr and exits with 1, hang sleeps for a minute, and big returns a string one character
    // over 32 MiB. Any other mode echoes the payload with the locale and module path.
    files["modules/report.py"] =
        "import sys, time\n"
        "def report(operation, payload, context):\n"
        "    mode = payload.get('mode')\n"
        "    if mode == 'fail':\n"
        "        sys.stderr.write('\u00e9' * 5000)\n"
        "        sys.stderr.flush()\n"
        "        raise SystemExit(1)\n"
        "    if mode == 'hang':\n"
        "        time.sleep(60)\n"
        "    if mode == 'big':\n"
        "        return {'big': 'x' * 33554433}\n"
        "    return {'operation': operation, 'echo': payload, 'locale': context['locale'],\n"
        "            'module': context['provenance']['module_path']}\n";
    // Size and digest come from the same bytes that are written, so the manifest fits the folder.
    // files must be complete before this loop, as a later addition would be neither written nor
    // listed.
    json::Value listed = json::Value::array();
    for (const auto& [path, bytes] : files) {
      fs::create_directories((root / path).parent_path());
      t::write_text(root / path, bytes);
      listed.push_back({{"path", path}, {"bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}});
    }
    manifest = {{"schema", "zorvela-vision-scenario-package-v2"},
                {"package_id", "shoal-pack"},
                {"section_id", "fish"},
                {"kind", "scenario"},
                {"scenario_id", "shoal"},
                {"version", version},
                {"runtime_kind", "tracking_profile"},
                {"dependencies", json::Value::array()},
                {"files", listed},
                {"contracts", contract_paths()}};
    write_manifest();
    json::Value compat = compatibility_v2();
    // The digest is taken from the parsed record and not from the JSON text, so compat has to be
    // convertible to that type.
    const auto record = zorvela::records::from_tree<zorvela::records::ScenarioReleaseCompatibility>(compat);
    // manifest_sha256 is the digest of the compact text that write_manifest puts on disk. It is
    // fixed here: changing the manifest later leaves the receipt with the old digest.
    json::Value receipt = {{"schema", "zorvela-vision-scenario-install-v2"},
                           {"package_id", "shoal-pack"},
                           {"scenario_id", "shoal"},
                           {"version", version},
                           {"artifact_sha256", std::string(64, 'e')},
                           {"installed_at", "2026-12-01T00:00:00+00:00"},
                           {"compatibility", compat},
                           {"compatibility_sha256", zorvela::records::compatibility_digest(record)},
                           {"manifest_sha256", sha256_hex(json::dumps(manifest, json::strict_compact()))}};
    t::write_text(root / ".zorvela-package-receipt.json", json::dumps(receipt, json::strict_compact()));
  }
  // Writes the manifest as it now stands and leaves the receipt alone, so a test can make the two
  // disagree on purpose.
  void write_manifest() const { t::write_text(root / "manifest.json", json::dumps(manifest, json::strict_compact())); }
  // Parses the manifest held in memory, including changes not yet written to disk.
  zorvela::records::ScenarioPackageManifest parsed() const {
    return zorvela::scenario::parse_package_manifest(json::dumps(manifest, json::strict_compact()));
  }
};

}  // namespace scenario_fixture
