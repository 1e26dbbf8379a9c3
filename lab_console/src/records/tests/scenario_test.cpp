/*
 * Pins how scenario registry records are decoded, written back and digested, and how the rule
 * queries on them answer. Most decoding cases pass through run_cases, so the text and tree paths
 * are held to the same result except where a case spells out a difference. Expected outputs are
 * whole JSON texts, which makes field order, filled-in defaults and error columns part of the
 * contract. The digest and receipt tests build on that exact written form: a change in how a
 * compatibility record is written also changes its digest. The base texts at the top are shared
 * constants, and the cases extend copies of them.
 */
#include <gtest/gtest.h>

#include "record_cases.h"
#include "records/scenario.h"
#include "testing/support.h"

namespace json = zorvela::json;
namespace rec = zorvela::records;
namespace zt = zorvela::testing;
using rec::testing::run_cases;

namespace {

// Leaves out the members that have a default; the Out text below shows what they become: null for
// single values, {} for localized and [] for files. A new field in the record has to be added to
// the Out text at its written position.
const std::string kMinimalRelease =
    R"({"version":"1.0.0","channel":"stable","released_at":"t","readiness":"ready","runtime_kind":"k",)"
    R"("supported_providers":["cpu"],"dependencies":[],"release_notes":"n"})";
const std::string kMinimalReleaseOut =
    R"({"version":"1.0.0","channel":"stable","released_at":"t","readiness":"ready","runtime_kind":"k",)"
    R"("detector_profile_id":null,"supported_providers":["cpu"],"dependencies":[],"release_notes":"n","localized":{},)"
    R"("artifact":null,"files":[],"package_schema":null,"contracts":null,"compatibility":null})";
const std::string kCompat = R"({"schema":"zorvela-vision-release-compatibility-v1","shell":{"minimum_version":"0.1.0",)"
                            R"("maximum_version_exclusive":"0.2.0"}})";
const std::string kCompatOut =
    R"({"schema":"zorvela-vision-release-compatibility-v1","shell":{"minimum_version":"0.1.0",)"
    R"("maximum_version_exclusive":"0.2.0","contract_api":null},"package_schema":null,"scenario_contract_schema":null,)"
    R"("runtime_abis":[],"report_ui_abi":null,"python":null})";

// Appends a member by cutting the closing brace, so object must end in "}" with nothing after it
// and must already hold a member, or the added comma would break the JSON. Repeating an existing
// key is allowed and is how the duplicate cases are made.
std::string with(const std::string& object, const std::string& member) {
  return object.substr(0, object.size() - 1) + "," + member + "}";
}

}  // namespace

TEST(ScenarioRecords, ReleasesDecodeByTheirRules) {
  // Columns follow from the base text: without its brace it has 162 characters, the comma is 163,
  // and the 12 characters of "files":null end at 175. An absent files or localized gets a default,
  // but an explicit null is refused. On a repeated key the text path stops at the second name,
  // while the tree has already kept the later value: channel becomes beta, and a repeated version
  // fails on its null instead. Locales are written sorted by code, whatever their input order.
  run_cases<rec::ScenarioRelease>({
      {kMinimalRelease, kMinimalReleaseOut, "="},
      {with(kMinimalRelease, R"("files":null)"), "invalid type: null, expected a sequence at line 1 column 175",
       "invalid type: null, expected a sequence"},
      {with(kMinimalRelease, R"("artifact":null,"unknown":{"deep":[{"x":[1,{"y":2}]}]},"channel":"beta")"),
       "duplicate field `channel` at line 1 column 227",
       R"({"version":"1.0.0","channel":"beta","released_at":"t","readiness":"ready","runtime_kind":"k",)"
       R"("detector_profile_id":null,"supported_providers":["cpu"],"dependencies":[],"release_notes":"n","localized":{},)"
       R"("artifact":null,"files":[],"package_schema":null,"contracts":null,"compatibility":null})"},
      {R"({"version":"1.0.0","channel":"s","released_at":"t","readiness":"r","runtime_kind":"k","dependencies":[],"release_notes":"n"})",
       "missing field `supported_providers` at line 1 column 124", "missing field `supported_providers`"},
      {with(kMinimalRelease, R"("localized":{"ru":{"release_notes":"r"},"en":{"release_notes":"e","x":1}})"),
       R"({"version":"1.0.0","channel":"stable","released_at":"t","readiness":"ready","runtime_kind":"k",)"
       R"("detector_profile_id":null,"supported_providers":["cpu"],"dependencies":[],"release_notes":"n",)"
       R"("localized":{"en":{"release_notes":"e"},"ru":{"release_notes":"r"}},)"
       R"("artifact":null,"files":[],"package_schema":null,"contracts":null,"compatibility":null})",
       "="},
      // A locale given twice keeps the later entry (a map, not a record's field).
      {with(kMinimalRelease,
            R"("localized":{"ru":{"release_notes":"r"},"en":{"release_notes":"e"},"en":{"release_notes":"E"}})"),
       R"({"version":"1.0.0","channel":"stable","released_at":"t","readiness":"ready","runtime_kind":"k",)"
       R"("detector_profile_id":null,"supported_providers":["cpu"],"dependencies":[],"release_notes":"n",)"
       R"("localized":{"en":{"release_notes":"E"},"ru":{"release_notes":"r"}},)"
       R"("artifact":null,"files":[],"package_schema":null,"contracts":null,"compatibility":null})",
       "="},
      {with(kMinimalRelease, R"("files":[{"path":"a","bytes":12.0,"sha256":"x"}])"),
       "invalid type: floating point `12.0`, expected u64 at line 1 column 196",
       "invalid type: floating point `12.0`, expected u64"},
      {with(kMinimalRelease,
            R"("artifact":{"download_url":"u","bytes":1,"checksum_sha256":"c","manifest_sha256":"m"})"),
       "missing field `signature` at line 1 column 248", "missing field `signature`"},
      {with(kMinimalRelease, R"("contracts":{})"), "missing field `scenario` at line 1 column 177",
       "missing field `scenario`"},
      {with(kMinimalRelease, R"("version":null)"), "duplicate field `version` at line 1 column 172",
       "invalid type: null, expected a string"},
      {with(kMinimalRelease, R"("localized":null)"), "invalid type: null, expected a map at line 1 column 179",
       "invalid type: null, expected a map"},
      {with(kMinimalRelease, R"("artifact":null,"files":[{"path":"a","bytes":0,"sha256":"x"}])"),
       R"({"version":"1.0.0","channel":"stable","released_at":"t","readiness":"ready","runtime_kind":"k",)"
       R"("detector_profile_id":null,"supported_providers":["cpu"],"dependencies":[],"release_notes":"n","localized":{},)"
       R"("artifact":null,"files":[{"path":"a","bytes":0,"sha256":"x"}],"package_schema":null,"contracts":null,)"
       R"("compatibility":null})",
       "="},
  });
}

TEST(ScenarioRecords, CompatibilityCompactFormAndDigest) {
  // runtime_abis follows the same rule as the lists of a release: absent gives [], null is an
  // error. In the last case python comes before runtime_abis in the input but after it in the
  // output, so the order of the input cannot affect the digest.
  run_cases<rec::ScenarioReleaseCompatibility>({
      {kCompat, kCompatOut, "="},
      {with(kCompat, R"("runtime_abis":null)"), "invalid type: null, expected a sequence at line 1 column 143",
       "invalid type: null, expected a sequence"},
      {with(
           kCompat,
           R"("python":{"minimum_version":"3.11.0","maximum_version_exclusive":"3.12.0"},"runtime_abis":["zorvela-tracking-python-v1"])"),
       R"({"schema":"zorvela-vision-release-compatibility-v1","shell":{"minimum_version":"0.1.0",)"
       R"("maximum_version_exclusive":"0.2.0","contract_api":null},"package_schema":null,"scenario_contract_schema":null,)"
       R"("runtime_abis":["zorvela-tracking-python-v1"],"report_ui_abi":null,)"
       R"("python":{"minimum_version":"3.11.0","maximum_version_exclusive":"3.12.0"}})",
       "="},
  });
  auto c = rec::from_text<rec::ScenarioReleaseCompatibility>(kCompat);
  const std::string digest = rec::compatibility_digest(c);
  // The digest is SHA-256 over the compact written form with defaults filled in, not over the text
  // that was read. Python computes it independently; json::quote turns the expected text into a
  // literal that Python reads back to the same characters.
  EXPECT_EQ(digest,
            zt::python_print("__import__('hashlib').sha256(" + json::quote(kCompatOut) + ".encode()).hexdigest()"));
  std::string upper = digest;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Hex case is ignored when digests are compared, so a receipt that stores capitals still
  // matches.
  EXPECT_TRUE(rec::compatibility_digest_matches(c, upper));
  // A digest cut to 63 characters must not match, and neither must one of 64 characters that ends
  // in a non-hex letter.
  EXPECT_FALSE(rec::compatibility_digest_matches(c, digest.substr(1)));
  EXPECT_FALSE(rec::compatibility_digest_matches(c, std::string(63, '0') + "g"));
}

TEST(ScenarioRecords, CatalogAndPackages) {
  const std::string package =
      R"({"id":"p","section_id":"fish","kind":"scenario","name":"P","summary":"S","advertised_version":null,"releases":[]})";
  const std::string package_out =
      R"({"id":"p","section_id":"fish","kind":"scenario","name":"P","summary":"S","localized":{},"scenario_id":null,)"
      R"("advertised_version":null,"releases":[]})";
  // advertised_version must be present but may be null, while scenario_id may be absent and is
  // then written as null. An empty string is a valid advertised version and is kept as such, but
  // the number 3 fits no variant. The message for that names the enum instead of the type found,
  // with the column at the end of the value.
  run_cases<rec::ScenarioPackage>({
      {package, package_out, "="},
      {R"({"id":"p","section_id":"f","kind":"k","name":"P","summary":"S","advertised_version":3,"releases":[]})",
       "data did not match any variant of untagged enum ScenarioAdvertisedVersion at line 1 column 85",
       "data did not match any variant of untagged enum ScenarioAdvertisedVersion"},
      {R"({"id":"p","section_id":"f","kind":"k","name":"P","summary":"S","releases":[]})",
       "missing field `advertised_version` at line 1 column 77", "missing field `advertised_version`"},
      {R"({"id":"p","section_id":"f","kind":"k","name":"P","summary":"S","advertised_version":"","releases":[],)"
       R"("localized":{"ru":{"name":"n","summary":"s"},"en":{"summary":"s","name":"n"}}})",
       R"({"id":"p","section_id":"f","kind":"k","name":"P","summary":"S","localized":{"en":{"name":"n","summary":"s"},)"
       R"("ru":{"name":"n","summary":"s"}},"scenario_id":null,"advertised_version":"","releases":[]})",
       "="},
      // A locale given twice keeps the later entry (a map, not a record's field).
      {R"({"id":"p","section_id":"f","kind":"k","name":"P","summary":"S","advertised_version":null,"releases":[],)"
       R"("localized":{"en":{"name":"a","summary":"b"},"en":{"name":"c","summary":"d"}}})",
       R"({"id":"p","section_id":"f","kind":"k","name":"P","summary":"S","localized":{"en":{"name":"c","summary":"d"}},)"
       R"("scenario_id":null,"advertised_version":null,"releases":[]})",
       "="},
      {R"({"id":"p","section_id":"f","kind":"k","name":"P","summary":"S","advertised_version":null,"releases":[],"localized":null})",
       "invalid type: null, expected a map at line 1 column 119", "invalid type: null, expected a map"},
  });
  run_cases<rec::ScenarioSection>({
      {R"({"id":"s","name":"n","summary":"m","package_ids":[]})",
       R"({"id":"s","name":"n","summary":"m","package_ids":[]})", "="},
      {R"({"id":"s","name":"n","summary":"m","package_ids":null})",
       "invalid type: null, expected a sequence at line 1 column 53", "invalid type: null, expected a sequence"},
  });
  // The wrong type is reported as soon as it is read, before the check for missing fields,
  // although generated_at and others are absent here.
  run_cases<rec::ScenarioRegistryCatalog>({
      {R"({"schema":"s","registry_version":12})", "invalid type: integer `12`, expected a string at line 1 column 35",
       "invalid type: integer `12`, expected a string"},
  });
  // The expected text is entirely literal, generated_at included, so the built-in catalog must not
  // depend on the clock or on the environment.
  EXPECT_EQ(
      rec::to_text(rec::builtin_scenario_catalog()),
      R"({"schema":"zorvela-vision-scenario-registry-v1","registry_version":"builtin-1",)"
      R"("generated_at":"2026-09-15T00:00:00Z","shell_min_version":"0.1.0","sections":[{"id":"fish","name":"Zoza",)"
      R"("summary":"Connect to the signed registry to browse Zoza scenarios.","package_ids":[]}],"packages":[]})");
  // The package is read without localized and scenario_id, so the state text below must show
  // package_out: defaults are filled in for nested records too.
  auto catalog = rec::from_text<rec::ScenarioRegistryCatalog>(
      R"({"schema":"s","registry_version":"1","generated_at":"g","shell_min_version":"0.1.0","sections":[],"packages":[)" +
      package + "]}");
  // The installed list is passed as a ready JSON value and placed between the catalog and its
  // source; an empty array stays [] in the result.
  EXPECT_EQ(rec::serialize_registry_state(catalog, json::Value::array(), "network", "https://r/x"),
            R"({"catalog":{"schema":"s","registry_version":"1","generated_at":"g","shell_min_version":"0.1.0",)"
            R"("sections":[],"packages":[)" +
                package_out + R"(]},"installed":[],"source":"network","registry_url":"https://r/x"})");
}

TEST(ScenarioRecords, ManifestAndReceipt) {
  const std::string manifest = R"({"schema":"zorvela-vision-scenario-package-v2","package_id":"p","section_id":"s",)"
                               R"("kind":"k","version":"1.0.0","runtime_kind":"r","dependencies":[],"files":[]})";
  // Here contracts may be null or absent. The positional form has 11 places, and the array of 10
  // passes because just the trailing contracts is left out. Optional fields in the middle cannot
  // be skipped: in the last case "1" lands in scenario_id and "r" in version, so the list meets
  // runtime_kind, which wants a string. For a list the column is that of the character before its
  // bracket, here the comma at 25.
  run_cases<rec::ScenarioPackageManifest>({
      {with(manifest, R"("contracts":null)"),
       R"({"schema":"zorvela-vision-scenario-package-v2","package_id":"p","section_id":"s","kind":"k","scenario_id":null,)"
       R"("version":"1.0.0","runtime_kind":"r","detector_profile_id":null,"dependencies":[],"files":[],"contracts":null})",
       "="},
      {R"({"schema":"s","package_id":"p","section_id":"s","kind":"k","version":"1","runtime_kind":"r","dependencies":[]})",
       "missing field `files` at line 1 column 110", "missing field `files`"},
      {R"(["s","p","s","k",null,"1","r",null,[],[]])",
       R"({"schema":"s","package_id":"p","section_id":"s","kind":"k","scenario_id":null,"version":"1","runtime_kind":"r",)"
       R"("detector_profile_id":null,"dependencies":[],"files":[],"contracts":null})",
       "="},
      {R"(["s","p","s","k","1","r",[],[]])", "invalid type: sequence, expected a string at line 1 column 25",
       "invalid type: sequence, expected a string"},
  });

  // Fields not set below, such as scenario_id, manifest_sha256 and contract_sha256, keep their
  // defaults and must still appear in the written receipt as null or {}.
  rec::ScenarioInstallReceipt receipt;
  receipt.schema = std::string(rec::kInstallReceiptSchema);
  receipt.package_id = "p";
  receipt.version = "1.0.0";
  receipt.artifact_sha256 = "a";
  receipt.installed_at = "2025-03-01T10:20:30.123456700+00:00";
  receipt.compatibility = rec::from_text<rec::ScenarioReleaseCompatibility>(kCompat);
  // Must follow the assignment of compatibility, since the digest is computed from the record as
  // it stands at this moment.
  receipt.compatibility_sha256 = rec::compatibility_digest(receipt.compatibility);
  const std::string text = rec::serialize_install_receipt(receipt);
  // A receipt is indented by two spaces and has no newline at the end; empty lists and maps stay
  // on one line. The timestamp is kept as text, so its trailing zeros and offset survive.
  EXPECT_EQ(text,
            "{\n  \"schema\": \"zorvela-vision-scenario-install-v2\",\n  \"package_id\": \"p\",\n"
            "  \"scenario_id\": null,\n  \"version\": \"1.0.0\",\n  \"detector_profile_id\": null,\n"
            "  \"artifact_sha256\": \"a\",\n"
            "  \"installed_at\": \"2025-03-01T10:20:30.123456700+00:00\",\n  \"package_schema\": null,\n"
            "  \"manifest_sha256\": null,\n  \"contract_sha256\": {},\n  \"compatibility\": {\n"
            "    \"schema\": \"zorvela-vision-release-compatibility-v1\",\n    \"shell\": {\n"
            "      \"minimum_version\": \"0.1.0\",\n      \"maximum_version_exclusive\": \"0.2.0\",\n"
            "      \"contract_api\": null\n    },\n    \"package_schema\": null,\n"
            "    \"scenario_contract_schema\": null,\n    \"runtime_abis\": [],\n    \"report_ui_abi\": null,\n"
            "    \"python\": null\n  },\n  \"compatibility_sha256\": \"" +
                receipt.compatibility_sha256 + "\"\n}");
  // Reading the receipt back must leave the digest valid. The digest covers the compact form, so
  // the indentation of the stored receipt has no effect on it.
  auto back = rec::from_text<rec::ScenarioInstallReceipt>(text);
  EXPECT_TRUE(rec::compatibility_digest_matches(back.compatibility, back.compatibility_sha256));
  EXPECT_EQ(rec::serialize_install_receipt(back), text);
  // Splices null in place of the empty map; 21 is the length of "contract_sha256": {} with its
  // quotes and the space. Like the other maps, this one may be empty but not null.
  EXPECT_THROW(rec::from_text<rec::ScenarioInstallReceipt>(text.substr(0, text.find("\"contract_sha256\": {}")) +
                                                           "\"contract_sha256\": null" +
                                                           text.substr(text.find("\"contract_sha256\": {}") + 21)),
               rec::DecodeError);
  // A contract named twice makes the receipt unreadable; a tree has already kept the later digest.
  const std::string twice = text.substr(0, text.find("\"contract_sha256\": {}")) +
                            R"("contract_sha256": {"scenario": "a", "scenario": "b"})" +
                            text.substr(text.find("\"contract_sha256\": {}") + 21);
  EXPECT_EQ(rec::testing::decode_text<rec::ScenarioInstallReceipt>(twice),
            "duplicate field `scenario` at line 11 column 49");
}

TEST(ScenarioRecords, UiContractIsClosed) {
  const std::string ok =
      R"({"kind":"react_module","abi":"zorvela-vision-react-ui-v1","entry":"ui/a.js","stylesheet":"ui/a.css","surfaces":["report"]})";
  const std::string keys = "expected one of `kind`, `abi`, `entry`, `stylesheet`, `surfaces`";
  // Other records skip keys they do not know, but this one fails on them, even when the value is
  // null, and lists the accepted names in the message.
  EXPECT_EQ(rec::testing::decode_tree<rec::ScenarioUiContract>(with(ok, R"("extra":null)")),
            "unknown field `extra`, " + keys);
  EXPECT_TRUE(rec::ui_contract_is_valid(rec::from_tree<rec::ScenarioUiContract>(json::loads_strict(ok))));
  struct Case {
    const char* text;
    bool valid;
  };
  // These texts are well-formed records that break a rule on their values: an extension in
  // capitals, a surface listed twice, a stylesheet name given as the entry, and a different kind.
  const Case cases[] = {
      {R"({"kind":"react_module","abi":"zorvela-vision-react-ui-v1","entry":"a.JS","stylesheet":"a.css","surfaces":["report"]})",
       false},
      {R"({"kind":"react_module","abi":"zorvela-vision-react-ui-v1","entry":"a.js","stylesheet":"a.css","surfaces":["report","report"]})",
       false},
      {R"({"kind":"react_module","abi":"zorvela-vision-react-ui-v1","entry":".css","stylesheet":".css","surfaces":["report"]})",
       false},
      {R"({"kind":"module","abi":"zorvela-vision-react-ui-v1","entry":"a.js","stylesheet":"a.css","surfaces":["report"]})",
       false},
  };
  // Decoding has to succeed for these cases, since a DecodeError thrown here would fail the test;
  // the refusal must come from ui_contract_is_valid alone.
  for (const auto& c : cases)
    EXPECT_EQ(rec::ui_contract_is_valid(rec::from_tree<rec::ScenarioUiContract>(json::loads_strict(c.text))), c.valid)
        << c.text;
}

TEST(ScenarioRecords, RuntimeManifestFiles) {
  // The error comes from the inner array, so it names the nested record, and column 44 is the
  // bracket that closes the short entry, not the end of the files list.
  EXPECT_EQ(rec::testing::decode_text<rec::RuntimeManifest>(R"({"schema":"s","version":"1","files":[["a",1]]})"),
            "invalid length 2, expected struct RuntimeManifestFile with 3 elements at line 1 column 44");
  EXPECT_EQ(rec::testing::decode_text<rec::ScenarioFile>(R"(["a",1])"),
            "invalid length 2, expected struct ScenarioFile with 3 elements at line 1 column 7");
}

TEST(ScenarioQueries, AnswerByTheirRules) {
  // 64 characters is the length of a SHA-256 digest in hex; the two strings cover lower and upper
  // case.
  const std::string hex(64, 'a'), HEX(64, 'F');
  // Gives the braced lists below a concrete type, so that entries can be written as path, size and
  // digest.
  auto files = [](std::vector<rec::ScenarioFile> f) { return f; };
  EXPECT_FALSE(rec::has_invalid_file_entry({}));
  // Dot segments, doubled slashes and inner backslashes are tolerated, as are capitals in the
  // digest.
  EXPECT_FALSE(rec::has_invalid_file_entry(files({{"a/./b//c\\d.py", 1, hex}, {"x", 2, HEX}})));
  // A path is refused if it has a parent segment in any position, starts with a slash or
  // backslash, or starts with a drive letter, even without a separator after it. Backslash counts
  // as a separator, which is why a\..\b is caught.
  for (const char* bad : {"../a", "a/../b", "/a", "\\a", "C:a", "c:\\a", "a\\..\\b"})
    EXPECT_TRUE(rec::has_invalid_file_entry(files({{bad, 1, hex}}))) << bad;
  // A size of zero is an invalid entry here although it decodes: the release cases above read and
  // write "bytes":0 without an error.
  EXPECT_TRUE(rec::has_invalid_file_entry(files({{"a", 0, hex}})));
  // The digest must have exactly 64 hex digits: 63, 65 and a 64-character string ending in g are
  // all refused.
  EXPECT_TRUE(rec::has_invalid_file_entry(files({{"a", 1, hex.substr(1)}})));
  EXPECT_TRUE(rec::has_invalid_file_entry(files({{"a", 1, hex + "a"}})));
  EXPECT_TRUE(rec::has_invalid_file_entry(files({{"a", 1, std::string(63, 'a') + "g"}})));
  EXPECT_TRUE(rec::files_contain_path(files({{"a", 1, hex}}), "a"));
  EXPECT_FALSE(rec::files_contain_path(files({{"a", 1, hex}}), "A"));

  EXPECT_FALSE(rec::has_unknown_runtime_abi({"zorvela-tracking-python-v1"}));
  // One unknown name is enough, even next to a known one.
  EXPECT_TRUE(rec::has_unknown_runtime_abi({"zorvela-tracking-python-v1", "x"}));
  // The variant for raw JSON has to cope with elements that are not strings; the number 1 counts
  // as an unknown ABI instead of raising an error.
  EXPECT_TRUE(rec::has_unknown_runtime_abi_value(json::loads_strict(R"(["zorvela-vision-react-ui-v1",1])")));
  EXPECT_FALSE(rec::has_unknown_runtime_abi_value(json::loads_strict("[]")));
  // The declares queries look for their own name and ignore other entries, so an unknown x does
  // not hide the match. Names are compared with case, as the capital Z below shows.
  EXPECT_TRUE(rec::declares_tracking_abi({"x", "zorvela-tracking-python-v1"}));
  EXPECT_TRUE(rec::declares_module_abi({"zorvela-scenario-module-python-v1"}));
  EXPECT_FALSE(rec::declares_report_ui_abi({"Zorvela-vision-react-ui-v1"}));
  rec::ScenarioReleaseCompatibility c;
  // The answer turns true just when report_ui_abi is set and also listed in runtime_abis. The
  // three steps build on the same record: nothing set, name set but not listed, then both.
  EXPECT_FALSE(rec::runtime_abis_contain(c));
  c.report_ui_abi = "zorvela-vision-react-ui-v1";
  EXPECT_FALSE(rec::runtime_abis_contain(c));
  c.runtime_abis = {"zorvela-vision-react-ui-v1"};
  EXPECT_TRUE(rec::runtime_abis_contain(c));

  const std::vector<std::string> codes = {"en", "es", "pt", "fr", "de", "ru", "zh"};
  std::map<std::string, std::string> locales;
  for (const auto& code : codes) locales[code] = "locales/" + code + ".json";
  EXPECT_FALSE(rec::locale_paths_differ(codes, locales));
  EXPECT_FALSE(rec::locale_codes_missing(codes, locales));
  // Changing the case of one path makes the paths differ, but en still has an entry, so no code is
  // missing. The two queries are independent.
  locales["en"] = "locales/EN.json";
  EXPECT_TRUE(rec::locale_paths_differ(codes, locales));
  EXPECT_FALSE(rec::locale_codes_missing(codes, locales));
  // With zh gone, six of the seven codes remain, and a single absent code is enough to report a
  // gap.
  locales.erase("zh");
  EXPECT_TRUE(rec::locale_codes_missing(codes, locales));
  // One unequal pair is enough, although a matches; two empty maps or lists have nothing to differ
  // in, so the answer is false.
  EXPECT_TRUE(rec::contract_paths_differ({{"a", "a"}, {"b", "c"}}));
  EXPECT_FALSE(rec::contract_paths_differ({}));
  // The version is looked up among decoded releases, and an empty list contains none.
  EXPECT_TRUE(rec::releases_contain_version({rec::from_text<rec::ScenarioRelease>(kMinimalRelease)}, "1.0.0"));
  EXPECT_FALSE(rec::releases_contain_version({}, "1.0.0"));
}
