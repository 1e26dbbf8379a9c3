/*
 * Pins the observable behaviour of the desktop shell's parts: exact policy texts, embedded files,
 * menu labels, crash reports, address checks and the single-instance hand-over. Cases often sit in
 * local tables whose loops stream the input into the failure text, so a failing row can be told
 * from its neighbours. Two tests start separate programs, because a fatal signal or a start-up
 * panic has to happen in a process of its own; the others call the functions directly. Tests that
 * change environment variables of this process hold an EnvGuard first, since those variables are
 * shared by whatever runs later in the same process.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "base/process.h"
#include "base/time.h"
#include "commands/args.h"
#include "main/assets.h"
#include "main/crash_log.h"
#include "main/csp.h"
#include "main/embedded.h"
#include "main/instance_guard.h"
#include "main/menu.h"
#include "main/origin.h"
#include "testing/support.h"

namespace zs = zorvela::shell;
namespace zt = zorvela::testing;
namespace zj = zorvela::json;

namespace {

// Expected policy, character for character, including the single space after each semicolon and no
// semicolon at the end. A change to the served policy has to be repeated here and in the length
// check below.
const char* kPolicy =
    "default-src 'self' customprotocol: asset:; script-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost https: http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* "
    "ws://localhost:*; img-src 'self' asset: http://asset.localhost data: blob: https: http://127.0.0.1:* "
    "http://localhost:*; media-src 'self' asset: http://asset.localhost data: blob: https: http://127.0.0.1:* "
    "http://localhost:*; font-src 'self' data:; worker-src 'self' blob:; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// Cuts one directive out of a policy, from its name up to but not including the semicolon; the
// last directive runs to the end of the text. For "script-src" in the policy above that gives
// "script-src 'self' blob:". An absent name gives an empty string. The search is not tied to the
// start of a directive, so pass the full name: "src" would already match inside "default-src".
std::string directive(const std::string& policy, const std::string& name) {
  auto at = policy.find(name + " ");
  if (at == std::string::npos) return "";
  auto end = policy.find(';', at);
  return policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(ContentSecurityPolicy, ConfiguredPolicyIsTheFixedText) {
  EXPECT_EQ(zs::configured_policy(), kPolicy);
  EXPECT_EQ(zs::configured_policy().size(), 555u);
}

TEST(ContentSecurityPolicy, NoncesAndHashesJoinTheirDirectives) {
  // A counter instead of random numbers makes the order of the draws visible. The script
  // placeholder gets 7 although it comes last in the page, and the two style placeholders get 8
  // and 9, so scripts are numbered before styles and each placeholder draws its own number.
  std::uint64_t next = 7;
  auto served = zs::serve_html(
      "<style nonce=\"__ZORVELA_STYLE_NONCE__\"></style><style nonce=\"__ZORVELA_STYLE_NONCE__\">"
      "</style><script nonce=\"__ZORVELA_SCRIPT_NONCE__\"></script>",
      {"'sha256-AAAA'", "'sha256-BBBB'"}, [&] { return next++; });
  EXPECT_EQ(served.html, "<style nonce=\"8\"></style><style nonce=\"9\"></style><script nonce=\"7\"></script>");
  // Additions go after the configured sources, nonces before hashes, and the hashes keep the order
  // in which they were passed in.
  EXPECT_EQ(directive(served.policy, "script-src"), "script-src 'self' blob: 'nonce-7' 'sha256-AAAA' 'sha256-BBBB'");
  EXPECT_EQ(directive(served.policy, "style-src"), "style-src 'self' 'unsafe-inline' 'nonce-8' 'nonce-9'");
  // Nothing to add: the configured policy as it is.
  EXPECT_EQ(zs::serve_html("<p></p>", {}).policy, kPolicy);
}

TEST(EmbeddedFrontEnd, StartPageCarriesOneFreshStyleNonceAndTheScriptHashes) {
  // The bare slash must answer with the start page; the request further down asks for the same
  // page by its file name.
  auto first = zs::answer_asset_request("/");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.mime, "text/html");
  EXPECT_NE(first.body.find("<title>Zorvela Dariza</title>"), std::string::npos);
  EXPECT_NE(first.body.find("id=\"app-loader\""), std::string::npos);
  ASSERT_TRUE(first.policy);
  std::smatch m;
  // The nonce is new for each answer, so it is read out of the page and then looked for in the
  // policy. If the two differed, the browser would not accept the style element by its nonce.
  ASSERT_TRUE(std::regex_search(first.body, m, std::regex("<style nonce=\"([0-9]+)\">")));
  std::string style = directive(*first.policy, "style-src");
  EXPECT_EQ(style, "style-src 'self' 'unsafe-inline' 'nonce-" + m[1].str() + "'");
  auto hashes = zs::script_hashes();
  EXPECT_EQ(hashes.size(), 2u);
  std::string script = directive(*first.policy, "script-src");
  for (const auto& h : hashes) {
    // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one padding sign, 44
    // in all. The single quotes belong to the source expression in the policy.
    EXPECT_TRUE(std::regex_match(h, std::regex("'sha256-[A-Za-z0-9+/]{43}='"))) << h;
    EXPECT_NE(script.find(h), std::string::npos);
  }
  // The start page's scripts are admitted through their hashes, so no script nonce may turn up in
  // the directive.
  EXPECT_EQ(script.find("'nonce-"), std::string::npos);

  // The policies differ because the style nonce inside them does. A policy kept from the first
  // answer and served again would fail here.
  auto second = zs::answer_asset_request("/index.html");
  EXPECT_NE(*second.policy, *first.policy);
}

TEST(EmbeddedFrontEnd, OtherFilesAreServedAsTheyAreWithoutPolicy) {
  // The five files of the bundler's output, the three under /assets/ named
  // with their content hash.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < zs::embedded::kAssetCount; ++i) keys.emplace_back(zs::embedded::kAssets[i].key);
  // Returns the one key that matches the whole pattern. No match leaves the result empty, and a
  // second match turns it into a marker text that does not begin with a slash, so the assertion
  // after the three lookups catches both cases.
  auto key_like = [&](const std::string& pattern) {
    std::string found;
    for (const auto& k : keys)
      if (std::regex_match(k, std::regex(pattern))) found = found.empty() ? k : "<more than one>";
    return found;
  };
  ASSERT_EQ(keys.size(), 5u);
  std::string script = key_like("/assets/index-[A-Za-z0-9_-]{8}\\.js");
  std::string charts = key_like("/assets/ScenarioChartView-[A-Za-z0-9_-]{8}\\.js");
  std::string style = key_like("/assets/index-[A-Za-z0-9_-]{8}\\.css");
  // The empty check has to come first, because the first character is only looked at when there is
  // one.
  for (const auto& k : {script, charts, style}) ASSERT_FALSE(k.empty() || k[0] != '/') << k;

  // The table mixes found and missing paths: a 404 answer still has a MIME type, and like the
  // script, style and image answers it carries no policy.
  struct Case {
    std::string path;
    int status;
    const char* mime;
  } cases[] = {{script, 200, "text/javascript"},   {charts, 200, "text/javascript"},
               {style, 200, "text/css"},           {"/zorvelaLogo.png", 200, "image/png"},
               {"/missing.js", 404, "text/plain"}, {"/../en-ui-dictionary.json", 404, "text/plain"}};
  for (const auto& c : cases) {
    auto r = zs::answer_asset_request(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.mime, c.mime) << c.path;
    EXPECT_FALSE(r.policy) << c.path;
  }
  // The start page names the script and the style sheet by their keys.
  auto page = zs::answer_asset_request("/index.html").body;
  EXPECT_NE(page.find("src=\"" + script + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"" + style + "\""), std::string::npos) << page;
  // Compares the served image byte for byte with the file in the source tree, so an embedding step
  // that altered binary data, or an image changed without embedding it again, shows up.
  auto src =
      zt::read_text(std::filesystem::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console/frontend/public/zorvelaLogo.png");
  EXPECT_EQ(zs::answer_asset_request("/zorvelaLogo.png").body, src);
}

// The served style sheet's vocabulary: the custom properties with their
// values, the animations, and the reduced-motion rules that stop the
// interpreter environment's and the media toolchain's indicators.
TEST(EmbeddedFrontEnd, StyleSheetCarriesItsPropertiesAndAnimations) {
  std::string css;
  // The sheet's name contains a content hash that changes with its content, so the sheet is found
  // by pattern instead of by a fixed key.
  for (std::size_t i = 0; i < zs::embedded::kAssetCount; ++i) {
    const std::string key = zs::embedded::kAssets[i].key;
    if (std::regex_match(key, std::regex("/assets/index-[A-Za-z0-9_-]{8}\\.css")))
      css = zs::answer_asset_request(key).body;
  }
  ASSERT_FALSE(css.empty());
  // Returns the first rule whose selector stands directly before its brace, without the closing
  // brace: ":root{--a:1}" gives ":root{--a:1". The selector and opening brace stay in the result
  // because the pattern below needs the brace in front of a first declaration. An unknown selector
  // gives an empty string, which then fails the property check.
  auto rule_of = [&](const std::string& selector) {
    const auto at = css.find(selector + "{");
    return at == std::string::npos ? std::string() : css.substr(at, css.find('}', at) - at);
  };
  struct Property {
    const char* rule;
    const char* name;
    const char* value;
  };
  const Property properties[] = {
      {":root", "--scientific-gray-50", "#f9fafb"},
      {":root", "--scientific-gray-100", "#f3f4f6"},
      {":root", "--scientific-gray-200", "#e5e7eb"},
      {":root", "--scientific-gray-300", "#d1d5db"},
      {":root", "--scientific-gray-400", "#9ca3af"},
      {":root", "--scientific-gray-500", "#6b7280"},
      {":root", "--scientific-gray-600", "#4b5563"},
      {":root", "--scientific-gray-700", "#374151"},
      {":root", "--scientific-gray-800", "#1f2937"},
      {":root", "--scientific-gray-900", "#111827"},
      {":root", "--scientific-blue", "#2563eb"},
      {":root", "--scientific-blue-light", "#3b82f6"},
      {":root", "--scientific-green", "#059669"},
      {":root", "--scientific-red", "#dc2626"},
      {":root", "--app-status-bar-height", "26px"},
      {".video-panel", "--videos-zone-column-width", "360px"},
      {".project-workflow-navigator-step", "--workflow-current-color", "#2563eb"},
      {".project-workflow-navigator-step", "--workflow-current-bg", "#eff6ff"},
      {".project-workflow-navigator-step", "--workflow-current-shadow", "rgba(37, 99, 235, .16)"},
  };
  for (const auto& p : properties) {
    const std::string rule = rule_of(p.rule);
    // The name must follow a brace or semicolon and be followed by a colon, so "--scientific-blue"
    // cannot be satisfied by "--scientific-blue-light". Parentheses and dots in the value are
    // escaped to match literally: ".16)" becomes "\.16\)". The end of the text also ends a value,
    // since a last declaration may have no semicolon and the closing brace was cut off.
    const std::regex declared(std::string("[{;]") + p.name + ":\\s*" +
                              std::regex_replace(p.value, std::regex("[().]"), "\\$&") + "\\s*(;|$)");
    EXPECT_TRUE(std::regex_search(rule, declared)) << p.name << " in " << rule;
  }
  // A set, so an animation defined more than once counts once. The comparison is exact in both
  // directions: adding an animation to the sheet requires adding its name here.
  std::set<std::string> animations;
  const std::regex keyframes("@keyframes ([A-Za-z0-9_-]+)");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), keyframes); it != std::sregex_iterator(); ++it)
    animations.insert((*it)[1]);
  EXPECT_EQ(animations,
            (std::set<std::string>{"spin", "pulse", "tracking-activity-spin", "behavior-progress-slide",
                                   "python-env-spin", "python-env-progress-sheen", "python-env-progress-indeterminate",
                                   "agent-pulse", "media-toolchain-pulse"}));
  std::vector<std::string> reduced;
  // Matches a reduced-motion block that opens with a rule whose whole body is "animation:none" and
  // captures that rule's selector list. The sheet's order decides the index: the interpreter
  // environment's block comes first, the media toolchain's second.
  const std::regex still("@media\\s*\\(prefers-reduced-motion:\\s*reduce\\)\\s*\\{([^}]*)\\{animation:none\\}");
  for (auto it = std::sregex_iterator(css.begin(), css.end(), still); it != std::sregex_iterator(); ++it)
    reduced.push_back((*it)[1]);
  // Has to stop the test when the count is wrong, because both elements are indexed next.
  ASSERT_EQ(reduced.size(), 2u) << css;
  EXPECT_NE(reduced[0].find("#python-env-status .progress-sweep"), std::string::npos) << reduced[0];
  EXPECT_NE(reduced[0].find(".python-env-panel .progress-fill"), std::string::npos) << reduced[0];
  EXPECT_NE(reduced[1].find("#media-toolchain-status .progress-sweep"), std::string::npos) << reduced[1];
}

TEST(MenuLabels, EnglishLabelsComeFromTheShippedDictionary) {
  auto l = zs::menu_locale_labels();
  EXPECT_EQ(l.home, "Home");
  EXPECT_EQ(l.signIn, "Sign in or create account");
  EXPECT_EQ(l.scenarioRegistry, "Scenario Registry");
  EXPECT_EQ(l.serverCloud, "Server and cloud");
  // The menu namespace holds exactly the twenty keys that the labels read.
  auto dict = zj::loads(zs::en_ui_dictionary());
  std::set<std::string> menu_keys;
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  for (auto it = dict.begin(); it != dict.end(); ++it)
    if (it.key().rfind("menu.", 0) == 0) menu_keys.insert(it.key());
  std::set<std::string> read;
  // Labels whose key lies outside the menu namespace are skipped so that both sets cover the same
  // namespace. Equality then finds a dictionary key that no label reads as well as a label whose
  // key the dictionary lacks.
  for (const auto& f : zs::label_fields())
    if (std::string(f.dictionary_key).rfind("menu.", 0) == 0) read.insert(f.dictionary_key);
  EXPECT_EQ(menu_keys, read);
  EXPECT_EQ(read.size(), 20u);
}

TEST(MenuLabels, MissingOrNonTextMembersFallBackToTheirKey) {
  // Three different outcomes in one input: text is taken, a number falls back to the key, and an
  // empty text is still text and stays empty. Labels not mentioned, such as goHome, also fall back
  // to their key.
  auto l = zs::menu_locale_labels(R"({"menu.home": "Start", "menu.about": 5, "menu.file": ""})");
  EXPECT_EQ(l.home, "Start");
  EXPECT_EQ(l.about, "menu.about");
  EXPECT_EQ(l.file, "");
  EXPECT_EQ(l.goHome, "menu.goHome");
  // Valid JSON that is not an object behaves like an empty dictionary, while text that is not JSON
  // at all ends in a panic.
  EXPECT_EQ(zs::menu_locale_labels("[1]").home, "menu.home");
  EXPECT_THROW(zs::menu_locale_labels("{not json"), zs::Panic);
}

TEST(MenuLabels, JsonFormDecodingTexts) {
  zj::Value full = zj::Value::object();
  // Filling the object from the field list keeps this base value complete when a label is added.
  // The array lengths and the 21 in the expected texts below are fixed numbers and need changing
  // by hand.
  for (const auto& f : zs::label_fields()) full[f.name] = std::string("t-") + f.name;
  // Works on a copy, so the complete object stays intact for the other cases.
  auto without = [&](std::initializer_list<const char*> keys) {
    zj::Value v = full;
    for (auto k : keys) v.erase(k);
    return v;
  };
  zj::Value sign_in_number = full;
  sign_in_number["signIn"] = 3;
  zj::Value short_array = zj::Value::array({"a", "b"});
  zj::Value long_array = zj::Value::array();
  // One element more than the 21 fields, all of the right type, so that only the length can be the
  // reason for the error.
  for (int i = 0; i < 22; ++i) long_array.push_back("x");
  // Unknown members are ignored and empty texts accepted. With two fields missing, the error names
  // just one of them, home.
  struct Case {
    zj::Value value;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {full, nullptr},
      {[&] {
         auto v = full;
         v["extra"] = 1;
         v["signIn"] = "";
         return v;
       }(),
       nullptr},
      {without({"home", "scenarioRegistry"}), "missing field `home`"},
      {sign_in_number, "invalid type: integer `3`, expected a string"},
      {short_array, "invalid length 2, expected struct NativeMenuLabels with 21 elements"},
      {long_array, "invalid length 22, expected fewer elements in array"},
      {zj::Value(nullptr), "invalid type: null, expected struct NativeMenuLabels"},
      {zj::Value("x"), "invalid type: string \"x\", expected struct NativeMenuLabels"},
  };
  for (const auto& c : cases) {
    zs::NativeMenuLabels labels;
    if (!c.error) {
      EXPECT_NO_THROW(labels = zorvela::records::from_tree<zs::NativeMenuLabels>(c.value)) << zj::dumps(c.value);
      continue;
    }
    try {
      labels = zorvela::records::from_tree<zs::NativeMenuLabels>(c.value);
      // Reached only if decoding did not throw; without it a wrongly accepted value would pass
      // unnoticed.
      ADD_FAILURE() << "decoded: " << zj::dumps(c.value);
    } catch (const zorvela::records::DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(NativeMenu, TreeHasFiveMenusAndSixteenFixedItems) {
  auto model = zs::native_menu_model(zs::menu_locale_labels());
  // Item ids are flattened across the menus, so the comparison below also fixes the order of the
  // menus and of the items inside them.
  std::vector<std::string> tops, ids;
  for (const auto& m : model) {
    tops.push_back(m.text);
    for (const auto& i : m.items) ids.push_back(i.id);
  }
  EXPECT_EQ(tops, (std::vector<std::string>{"Home", "File", "Settings", "Help", "Account"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"home", "file:new", "file:open", "file:recent", "file:close",
                                           "vision:scenarios", "settings", "help:welcome", "help:docs", "help:privacy",
                                           "help:license", "help:tracking-setup", "help:check-updates", "help:about",
                                           "account", "account:cloud"}));
  EXPECT_EQ(model[2].items[0].text, "Scenario Registry");
  EXPECT_EQ(model[2].items[1].text, "Application settings");
  // With all labels empty the items keep their ids and only the texts go blank, so event handling
  // that relies on ids does not depend on the language.
  zs::NativeMenuLabels empty;
  auto blank = zs::native_menu_model(empty);
  EXPECT_EQ(blank[4].items[1].id, "account:cloud");
  EXPECT_EQ(blank[4].items[1].text, "");
  // The payload is a JSON string including its quotes, and a quote inside the id is escaped: a"b
  // becomes "a\"b".
  EXPECT_EQ(zs::menu_event_payload("file:new"), "\"file:new\"");
  EXPECT_EQ(zs::menu_event_payload("a\"b"), "\"a\\\"b\"");
}

// Remembers the named variables on construction and puts them back on destruction, also when a
// fatal assertion leaves the test early. It must be created before the first change, and it
// restores only the names it was given.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (auto n : names) {
      const char* v = std::getenv(n);
      // The value is copied because the pointer from getenv may stop being valid once the variable
      // is changed. A missing variable is kept apart from an empty one.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    // A variable that did not exist is removed again instead of being set to an empty text.
    for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CrashLog, FolderFollowsTheDataRootThenTheTemporaryFolder) {
  EnvGuard guard({"XDG_DATA_HOME", "HOME", "TMPDIR"});
  ::setenv("XDG_DATA_HOME", "/data", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(zs::crash_log_path(), "/data/Zorvela Dariza/logs/last-native-crash.txt");
  // Only an absolute data home counts: never a folder relative to where the program started.
  for (const char* ignored : {"", "relative/data"}) {
    ::setenv("XDG_DATA_HOME", ignored, 1);
    // The next choice after the data home is .local/share below the home folder. An empty, a
    // relative and an unset data home all lead there.
    EXPECT_EQ(zs::crash_log_path(), "/home/u/.local/share/Zorvela Dariza/logs/last-native-crash.txt") << ignored;
  }
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(zs::crash_log_path(), "/home/u/.local/share/Zorvela Dariza/logs/last-native-crash.txt");
  ::unsetenv("HOME");
  ::setenv("TMPDIR", "/scratch", 1);
  // With neither a data home nor a home folder left, the temporary folder takes over, and the part
  // from the application folder on stays the same.
  EXPECT_EQ(zs::crash_log_path(), "/scratch/Zorvela Dariza/logs/last-native-crash.txt");
  ::setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(zs::crash_log_path(), "/scratch/Zorvela Dariza/logs/last-native-crash.txt");
}

TEST(CrashLog, EachPanicReplacesTheWholeReport) {
  EnvGuard guard({"XDG_DATA_HOME"});
  zt::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.str().c_str(), 1);
  // Capturing has to begin before the panic, which writes its report to standard error and then
  // throws.
  testing::internal::CaptureStderr();
  EXPECT_THROW(zs::panic("first\nwith a second line"), zs::Panic);
  const std::string report = testing::internal::GetCapturedStderr();
  // The location is that of the call in this test, not of the function that panics. The pattern
  // must match the whole output, so an extra line before or after would fail.
  EXPECT_TRUE(std::regex_match(report, std::regex("lab_console: fatal error at .*shell_test\\.cpp:[0-9]+:[0-9]+: "
                                                  "first\nwith a second line\n")))
      << report;
  auto log = dir / "Zorvela Dariza" / "logs" / "last-native-crash.txt";
  std::string text = zt::read_text(log);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("Zorvela Dariza 0\\.1\\.10\nTime: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\\.[0-9]{3,9})?\\+00:00\n"
                       "Location: .*shell_test\\.cpp:[0-9]+:[0-9]+\nMessage: first\nwith a second line\n")))
      << text;
  zs::write_native_crash_log("a.cpp:1:2", std::nullopt);
  // The time is passed in as text here, so the complete content can be compared exactly, which the
  // file written with the current time does not allow.
  EXPECT_EQ(zs::crash_log_content("a.cpp:1:2", std::nullopt, "T"),
            "Zorvela Dariza 0.1.10\nTime: T\nLocation: a.cpp:1:2\nMessage: Native panic without a string payload\n");
  text = zt::read_text(log);
  // Text from the earlier panic must be gone, which shows that the report is replaced and not
  // appended to.
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("Message: Native panic without a string payload\n"), std::string::npos);
  // No temporary file is left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(log.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // The log is moved over its place: a link there is replaced, the file it
  // pointed to is left as it was.
  zt::write_text(dir / "elsewhere.txt", "kept");
  // The log has to go first, because a link cannot be created where a file already exists.
  std::filesystem::remove(log);
  std::filesystem::create_symlink(dir / "elsewhere.txt", log);
  zs::write_native_crash_log("b.cpp:3:4", std::nullopt);
  // symlink_status looks at the entry itself; the ordinary status would follow a link and could
  // not tell the two apart.
  EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(log)));
  EXPECT_NE(zt::read_text(log).find("Location: b.cpp:3:4\n"), std::string::npos);
  EXPECT_EQ(zt::read_text(dir / "elsewhere.txt"), "kept");
}

// The fatal-signal handler writes the same log, without allocating: also when
// the signal comes while the allocator's lock is held, or when the stack has
// run out.
TEST(CrashLog, FatalSignalLeavesTheLogEvenInsideTheAllocator) {
  // Each mode gets a fresh folder and its own process, since the signal ends the process that
  // receives it.
  for (std::string mode : {"plain", "stack-overflow", "in-allocator"}) {
    zt::TempDir dir;
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_CRASH_PROBE, mode};
    // Set for the child only, so this process's environment stays as it is and needs no guard.
    o.env["XDG_DATA_HOME"] = (dir / "data").string();
    auto r = zorvela::proc::run(o, std::chrono::seconds(60));
    // A negative exit code stands for death by that signal. The handler therefore has to let the
    // process die from it after writing the log, not leave with an ordinary exit code.
    EXPECT_EQ(r.exit_code, -SIGSEGV) << mode << ": " << r.err;
    auto logs = dir / "data" / "Zorvela Dariza" / "logs";
    ASSERT_TRUE(std::filesystem::exists(logs / "last-native-crash.txt")) << mode;
    const std::string text = zt::read_text(logs / "last-native-crash.txt");
    // A signal brings no source position, hence the fixed location with zeros. The fraction of a
    // second is either absent or has exactly three, six or nine digits.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Zorvela Dariza 0\\.1\\.10\nTime: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                         "(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00\n"
                         "Location: <signal>:0:0\nMessage: fatal signal 11 \\(Segmentation fault\\)\n")))
        << mode << ": " << text;
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(logs)) files += e.is_regular_file();
    EXPECT_EQ(files, 1) << mode;
  }
}

// The program that ships reads none of the window-test harness's settings at
// start-up; the harness's own build of it does.
TEST(Startup, TheShippedProgramReadsNoTestSetting) {
  // Both programs get the same settings. The harness run proves that the setting and the searched
  // text really work, so their absence in the shipped program's output means something.
  for (const bool harness : {false, true}) {
    zt::TempDir dir;
    zorvela::proc::SpawnOptions o;
    o.argv = {harness ? ZORVELA_TEST_HARNESS_PROGRAM : ZORVELA_TEST_PROGRAM};
    o.env["XDG_DATA_HOME"] = (dir / "data").string();
    o.env["XDG_RUNTIME_DIR"] = dir.path().string();  // a guard of its own
    o.env["ZORVELA_TEST_PANIC"] = "context";
    // Removes the display variables, so neither program is pointed at the display of the session
    // running the tests.
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.stdout_mode = o.stderr_mode = zorvela::proc::Stream::Pipe;
    const auto r = zorvela::proc::run(o, std::chrono::seconds(60));
    EXPECT_EQ(r.err.find("test failure while building the application context") != std::string::npos, harness) << r.err;
  }
}

TEST(CrashLog, SignalSafeTimeTextIsTheOrdinaryOne) {
  using namespace std::chrono;
  struct Case {
    std::int64_t seconds;
    long nanos;
  };
  // Epoch, leap days, century rules, each fraction width, the last second of a day and of a year.
  const Case cases[] = {{0, 0},          {951782400, 0},          {951868799, 999999999},  {4107542400, 250000000},
                        {1772600767, 0}, {1772600767, 250000000}, {1772600767, 123456000}, {1772600767, 1},
                        {1798761599, 5}, {86399, 999999999},      {9214646399, 999000000}};
  // Two of the rows in dates: 951782400 is 2000-02-29, a leap day in a century year, while
  // 4107542400 is 2100-03-01, which a plain every-fourth-year rule would turn into 29 February.
  for (const auto& c : cases) {
    // The sum is held in nanoseconds, which in 64 bits reach to about 9223372036 seconds. The
    // largest row, 9214646399, is the last second of 2261 and still fits; a much later date would
    // overflow here.
    const auto t = time_point<system_clock, nanoseconds>(seconds(c.seconds) + nanoseconds(c.nanos));
    char out[64];
    const std::size_t n = zs::signal_safe_utc_rfc3339(c.seconds, c.nanos, out, sizeof out);
    EXPECT_EQ(std::string(out, n), zorvela::time::utc_rfc3339(time_point_cast<system_clock::duration>(t)))
        << c.seconds << " " << c.nanos;
    // The returned length leaves out the terminating zero, but the zero must be there.
    EXPECT_EQ(std::strlen(out), n);
  }
  // Even without a fraction the text has 25 characters plus the terminator. A buffer that is too
  // small yields length 0, not a shortened time.
  char small[10];
  EXPECT_EQ(zs::signal_safe_utc_rfc3339(0, 0, small, sizeof small), 0u);
}

TEST(Origin, OnlyTheEmbeddedOriginIsOurs) {
  EXPECT_TRUE(zs::is_app_page("zorvela://localhost/index.html"));
  EXPECT_TRUE(zs::is_app_page("zorvela://localhost"));
  // The host must match as a whole: comparing only the beginning of the address would accept this
  // one. An explicit port or another scheme also makes it a foreign page.
  EXPECT_FALSE(zs::is_app_page("zorvela://localhost.evil/index.html"));
  EXPECT_FALSE(zs::is_app_page("zorvela://localhost:80/"));
  EXPECT_FALSE(zs::is_app_page("http://localhost/"));
  EXPECT_FALSE(zs::is_app_page("about:blank"));
  EXPECT_FALSE(zs::is_app_page(""));
}

TEST(AssetScope, OnlyFilesBelowTheAppDataFolderAndNeitherDatabaseNorAgentBus) {
  zt::TempDir dir;
  auto app = dir / "app";
  std::filesystem::create_directories(app / "streams" / "s1");
  std::filesystem::create_directories(app / "agent-control" / "inbox");
  zt::write_text(app / "streams" / "s1" / "frame.jpg", "x");
  std::filesystem::create_directories(app / "zorvela" / "projects");
  zt::write_text(app / "zorvela" / "projects" / "local.db", "db");
  zt::write_text(dir / "outside.txt", "secret");
  // By its path this link lies inside the application folder, yet it leads outside. The request
  // for it is refused, so the decision has to follow links and not just compare path texts.
  std::filesystem::create_symlink(dir / "outside.txt", app / "streams" / "link.txt");
  auto root = app.string();
  // Percent signs are decoded before the path is judged: "%61" is the letter a and "%2e" a dot, so
  // encoded parent steps are refused like plain ones. Parent steps that end up inside the folder
  // again are fine.
  struct Case {
    std::string request;
    bool allowed;
  } cases[] = {
      {root + "/streams/s1/frame.jpg", true},
      {root + "/streams/s1/fr%61me.jpg", true},
      {root + "/streams/../streams/s1/frame.jpg", true},
      {root + "/zorvela/projects/local.db", false},
      {root + "/zorvela/projects/local.db-wal", false},
      {root + "/zorvela/projects/../projects/local.db-shm", false},
      {root + "/zorvela/projects/trial_1/groups/g/videos/local.db.mp4", true},
      {root + "/agent-control/inbox/r.json", false},
      {root + "/agent/commands/c.json", false},
      {root + "/streams/../../outside.txt", false},
      {root + "/streams/%2e%2e/%2e%2e/outside.txt", false},
      {root + "/streams/link.txt", false},
      {root, false},
      {"streams/s1/frame.jpg", false},
      {dir.str() + "/outside.txt", false},
  };
  // A result means allowed, and the file need not exist: the video below trial_1 is never created
  // here and is still allowed. It also shows that the database is refused by its exact name and
  // side files, not by any name that begins like it.
  for (const auto& c : cases) EXPECT_EQ(zs::resolve_asset_path(app, c.request).has_value(), c.allowed) << c.request;
}

TEST(AssetScope, ByteRangesOfTheMediaPlayer) {
  // Both ends are inclusive, so the last byte of 1000 is 999. An end past the file is cut to it,
  // and "bytes=-100" means the final 100 bytes, 900 to 999. Several ranges, a reversed range, a
  // start at or past the end, an empty file and a number too large for 64 bits all give no partial
  // range.
  struct Case {
    const char* header;
    std::uint64_t size;
    bool partial;
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-", 1000, true, 0, 999},
      {"bytes=100-199", 1000, true, 100, 199},
      {"bytes=900-5000", 1000, true, 900, 999},
      {"bytes=-100", 1000, true, 900, 999},
      {"bytes=-5000", 1000, true, 0, 999},
      {"bytes=1000-", 1000, false, 0, 0},
      {"bytes=5-4", 1000, false, 0, 0},
      {"bytes=0-1,5-6", 1000, false, 0, 0},
      {"bytes=-0", 1000, false, 0, 0},
      {"items=0-1", 1000, false, 0, 0},
      {"bytes=a-", 1000, false, 0, 0},
      {"", 1000, false, 0, 0},
      {"bytes=0-", 0, false, 0, 0},
      {"bytes=99999999999999999999-", 1000, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = zs::asset_range(c.header, c.size);
    EXPECT_EQ(r.partial, c.partial) << c.header;
    // The bounds are compared only for a partial result; the zeros in the other rows are mere
    // fillers.
    if (c.partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(InstanceGuard, SecondLaunchHandsOverItsFolderAndArguments) {
  // A runtime folder of its own keeps the test from meeting an instance of the program that is
  // already running for this user.
  EnvGuard guard({"XDG_RUNTIME_DIR"});
  zt::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.str().c_str(), 1);
  zs::InstanceGuard first("org.example.guard.test");
  ASSERT_EQ(first.acquire({"/one", {}}), zs::InstanceGuard::Outcome::Primary);
  // Masks the socket's permissions with the group bits; none may be left.
  EXPECT_EQ(std::filesystem::status(first.socket_path()).permissions() & std::filesystem::perms::group_all,
            std::filesystem::perms::none);
  std::optional<zs::HandOver> received;
  // The accepting side runs on its own thread so that it can take the hand-over while the second
  // guard's acquire runs on this one.
  std::thread accepter([&] { received = first.accept_hand_over(); });
  zs::InstanceGuard second("org.example.guard.test");
  EXPECT_EQ(second.acquire({"/two", {"--extra", "ünï"}}), zs::InstanceGuard::Outcome::HandedOver);
  // The thread writes to a local variable by reference, so it must have finished before that
  // variable is read.
  accepter.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->cwd, "/two");
  // Arguments arrive in order and unchanged, including a leading dash and letters outside ASCII.
  EXPECT_EQ(received->args, (std::vector<std::string>{"--extra", "ünï"}));
  // Another identifier is another instance.
  zs::InstanceGuard other("org.example.other.test");
  EXPECT_EQ(other.acquire({"/three", {}}), zs::InstanceGuard::Outcome::Primary);
}

}  // namespace
