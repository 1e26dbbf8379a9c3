// The front end against what the program offers: its texts against the
// dictionary's rules, and the command names its bundle calls against the
// dispatcher's table.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "commands/dispatch.h"
#include "main/assets.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace zj = zorvela::json;
namespace stdfs = std::filesystem;

namespace {

// The tests read the front end from the source tree, so they need that tree at run time.
const stdfs::path kFrontend = stdfs::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console" / "frontend";

// The interface parts a key may name, as the dictionary's namespaces.
const std::set<std::string> kNamespaces = {"runtime",
                                           "behavior-studio",
                                           "stats-modal",
                                           "tracks-view",
                                           "cameras-modal",
                                           "lib",
                                           "video-library-modal",
                                           "tracking-data-viewer",
                                           "track-cohort-graphs",
                                           "cloud-integration",
                                           "settings-view",
                                           "track-cohort-analysis-view",
                                           "project-workspace",
                                           "app",
                                           "assay-sessions-board",
                                           "home-tab",
                                           "multiview-rig-panel",
                                           "tracking-activity",
                                           "agent-chat-panel",
                                           "vision",
                                           "application-settings",
                                           "project-workflow-navigator",
                                           "experiment-metadata-form",
                                           "python-env-panel",
                                           "runtime-status",
                                           "analysis-jobs-panel-cloud",
                                           "plate-grid",
                                           "project-cloud-research-panel",
                                           "llm-provider-settings",
                                           "track-charts-view",
                                           "zone-editor",
                                           "scenario-science",
                                           "closure-operator-cadence-panel",
                                           "protocols-manager-modal",
                                           "agent-tools",
                                           "export-menu",
                                           "auth-modal",
                                           "statistical-analysis",
                                           "groups-view",
                                           "manual-video-sync",
                                           "agent-control-runtime",
                                           "closure-cadence-handoff-panel",
                                           "protocol-form",
                                           "subject-form",
                                           "publication-release-accountability-journal-panel",
                                           "capture-panel",
                                           "experiment-scenario",
                                           "scenario-package",
                                           "publication-release-ownership-packet-panel",
                                           "tracks-list-panel",
                                           "agent-project-setup",
                                           "menu",
                                           "dashboard",
                                           "track-phase-panel",
                                           "projects-panel",
                                           "publication-signoff-history-panel",
                                           "release-exception-journal-panel",
                                           "subjects-view",
                                           "track-mode-tabs",
                                           "track-visual-overlays",
                                           "agent-tracking-batch",
                                           "closure-activity-timeline-panel",
                                           "project-tracking-action-center",
                                           "track-video-view",
                                           "fry-plate-summary",
                                           "about-components",
                                           "distributed-tracking",
                                           "recording-save-dialog",
                                           "scenario-track3d",
                                           "closure-activity-feed-panel",
                                           "project-modules-menu",
                                           "workspace-manager",
                                           "media-toolchain",
                                           "app-error-boundary",
                                           "help-center",
                                           "language",
                                           "agent-runtime",
                                           "closure-operator-journal-panel",
                                           "llm-provider-probe",
                                           "agent-dialogue-probe",
                                           "desktop-context-menu",
                                           "media-playback",
                                           "status-bar",
                                           "settings",
                                           "platform-switch",
                                           "arena-validation",
                                           "background-processes-panel",
                                           "e2-ecameras-harness",
                                           "track-analytics-content",
                                           "credits-balance",
                                           "external-navigation"};

// Empty when the key follows the grammar, else why not.
std::string key_fault(const std::string& key) {
  if (key.empty()) return "empty";
  if (key.size() > 139) return "longer than 139 characters";
  // The split is at the first dot, so a namespace never holds one: "menu.go.home" has the
  // namespace "menu" and the rest "go.home".
  auto dot = key.find('.');
  if (dot == std::string::npos) return "no namespace";
  std::string ns = key.substr(0, dot), rest = key.substr(dot + 1);
  if (!kNamespaces.count(ns)) return "unknown namespace " + ns;
  // Every part needs at least one character, so the rest ".x" of "app..x" fails. The patterns are
  // static because compiling a regex is slow and this function runs for every key.
  static const std::regex plain("[a-z0-9]+(\\.[a-z0-9]+)*");
  // A lower-case word, then capitalised ones: "goHome" is "go" and "Home". Dots, digits and
  // hyphens do not match.
  static const std::regex camel("[a-z]+([A-Z][a-z]*)*");
  // Underscores join the words here, as in "needs_review"; one at either end, or two in a row,
  // does not match.
  static const std::regex status("[a-z0-9]+(_[a-z0-9]+)*");
  if (ns == "menu") return std::regex_match(rest, camel) ? "" : "menu keys are camel-case words";
  if (ns == "runtime-status") return std::regex_match(rest, status) ? "" : "status keys end in a snake-case word";
  // regex_match must cover the whole text, so the patterns need no anchors.
  return std::regex_match(rest, plain) ? "" : "parts must be dot-separated lower-case words";
}

// The pattern is held against the file name alone, not its folders. The order of the result is
// unspecified, and a missing folder throws, which fails the calling test.
std::vector<stdfs::path> files_under(const stdfs::path& folder, const std::regex& name) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && std::regex_match(e.path().filename().string(), name)) out.push_back(e.path());
  return out;
}

// Collects what the first group captured, not the whole match, so the pattern must have a group.
// Repeated finds fall together in the set.
std::set<std::string> matches(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

// Tries the checker itself on keys of known standing, so the dictionary test below can rely on it.
// The same shape can be right in one namespace and wrong in another: words joined by dots suit
// "zone-editor" but not "menu".
TEST(FrontEndDictionary, KeysFollowTheGrammar) {
  struct Case {
    const char* key;
    bool ok;
  } cases[] = {{"menu.goHome", true},
               {"menu.go.home", false},
               {"runtime-status.needs_review", true},
               {"zone-editor.save.zones", true},
               {"zone-editor.Save", false},
               {"nowhere.save", false},
               {"app", false},
               {"track-cohort-graphs.value.value.value.6b89b6a", true},
               {"app..x", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(key_fault(c.key).empty(), c.ok) << c.key << ": " << key_fault(c.key);
  // 144 characters in all. The rest is a plain lower-case word in a known namespace, so only the
  // length rule can refuse it.
  EXPECT_FALSE(key_fault("app." + std::string(140, 'a')).empty());
}

TEST(FrontEndDictionary, ShippedDictionaryHasItsFormAndGrammar) {
  std::string text(zorvela::shell::en_ui_dictionary());
  // The dictionary built into the program must equal the source file byte for byte; a stale build
  // fails here.
  EXPECT_EQ(text, zt::read_text(kFrontend / "en-ui-dictionary.json"));
  // One object, one member per line, duplicates refused.
  zj::Value dict = zj::loads(text, zj::ReadOptions{false, false, true});
  // Fatal, because the member count and the loop at the end need an object.
  ASSERT_TRUE(dict.is_object());
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // The two brace lines must be there before front and back are read and the count is compared.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front(), "{");
  EXPECT_EQ(all.back(), "}");
  // Tested on the text itself, because getline yields the same lines with or without a final
  // newline.
  EXPECT_EQ(text.back(), '\n');
  // One line per member plus the two braces. A blank line, or two members on one line, upsets the
  // count.
  EXPECT_EQ(all.size(), dict.size() + 2);
  // Two spaces, a quoted key, a colon and one space, a quoted value, and perhaps a comma. The
  // value part is greedy, so escaped quotes inside it are allowed.
  static const std::regex member("  (\"[^\"]+\"): (\".*\"),?");
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(all[i], m, member)) << all[i];
    // Every member line but the last ends in a comma. With five lines the members are 1 to 3: i +
    // 2 < 5 holds for 1 and 2 but not for 3.
    EXPECT_EQ(all[i].back() == ',', i + 2 < all.size()) << all[i];
  }
  for (auto it = dict.begin(); it != dict.end(); ++it) {
    // Compared with the empty string rather than tested for emptiness, so that a failure prints
    // the reason.
    EXPECT_EQ(key_fault(it.key()), "") << it.key();
    // Fatal, since the value is read as a string next.
    ASSERT_TRUE(it->is_string()) << it.key();
    std::string value = it->get<std::string>();
    EXPECT_FALSE(value.empty()) << it.key();
    // Placeholders count from 0 in the order of the values given.
    auto used = matches(value, std::regex("\\{\\{value(\\d)\\}\\}"));
    // The set holds distinct digits, so its size says which must occur: {0, 1} passes, while {0,
    // 2} has size 2 and fails for want of 1. Using one placeholder twice is allowed.
    for (std::size_t n = 0; n < used.size(); ++n) EXPECT_TRUE(used.count(std::to_string(n))) << it.key();
  }
}

// Runs one way only: a key the code uses must exist, but a dictionary entry nobody uses is not
// reported.
TEST(FrontEndDictionary, EveryKeyTheCodeUsesExists) {
  zj::Value dict = zj::loads(zt::read_text(kFrontend / "en-ui-dictionary.json"));
  std::set<std::string> used;
  for (const auto& f : files_under(kFrontend / "src", std::regex(".*\\.(js|jsx)"))) {
    // Sees only calls whose first argument is a literal in double quotes; a key put together at
    // run time goes unnoticed. The word boundary keeps names that merely end in t, such as
    // set("x"), from matching.
    auto found = matches(zt::read_text(f), std::regex("\\bt\\(\\s*\"([^\"]+)\""));
    used.insert(found.begin(), found.end());
  }
  // Guards the loop below, which would pass without checking anything if the pattern or the folder
  // stopped yielding keys.
  EXPECT_GT(used.size(), 30u);
  for (const auto& key : used) EXPECT_TRUE(dict.contains(key)) << key << " is used but not in the dictionary";
}

// Reads the built bundle, not the sources, so the front end must have been built before this test
// runs.
TEST(FrontEndBundle, EveryInvokedCommandIsInTheTable) {
  auto table = zorvela::commands::CommandTable::standard();
  std::set<std::string> invoked;
  auto scripts = files_under(stdfs::path(ZORVELA_TEST_FRONTEND_DIST) / "assets", std::regex(".*\\.js"));
  // Fatal on any other number, so a leftover script from an earlier build or a changed split of
  // the bundle is noticed before the scan.
  ASSERT_EQ(scripts.size(), 2u);
  for (const auto& f : scripts) {
    std::string code = zt::read_text(f);
    // Every command name the bundle carries, whatever the minifier made of the call.
    auto found = matches(code, std::regex("[\"'`]((?:local|platform)_[a-z0-9_]+)[\"'`]"));
    invoked.insert(found.begin(), found.end());
    // Both make code out of strings, which a browser refuses under a script-src without
    // 'unsafe-eval', such as the one in csp.cpp.
    for (const char* banned : {"eval(", "new Function"})
      EXPECT_EQ(code.find(banned), std::string::npos) << f << " holds " << banned;
  }
  // Names the bundle is known to need. Their presence also shows that the pattern above still
  // finds commands, without which the last loop would have nothing to check.
  for (const char* expected :
       {"local_list_projects", "local_create_project", "local_create_group", "local_pick_video_files",
        "local_import_videos", "local_set_video_zones", "local_start_video_tracking", "local_runtime_snapshot",
        "local_read_tracking_file", "local_agent_command", "local_agent_bus_poll", "local_agent_bus_complete",
        "local_agent_bus_heartbeat", "platform_format_versions"})
    EXPECT_TRUE(invoked.count(expected)) << expected << " is not called by the bundle";
  // Any quoted text of this shape counts as a command, called or not, so an unrelated string
  // starting with local_ or platform_ has to be avoided in the front end.
  for (const auto& name : invoked) EXPECT_NE(table.find(name), nullptr) << name << " is not in the command table";
}

TEST(FrontEndBundle, PageAddsNoStyleOrScriptOfItsOwn) {
  // The policy's style nonce leaves no room for style attributes or elements
  // made by the page, and scripts come only from the bundle's own files.
  for (const auto& f : files_under(kFrontend / "src", std::regex(".*\\.(js|jsx)"))) {
    std::string code = zt::read_text(f);
    // A plain text search, so a banned form is also reported inside a comment or a string. Web
    // addresses are on the list as well, which keeps sources from naming an outside host directly.
    for (const char* banned : {"style=", "createElement(\"style\")", "createElement('style')", "innerHTML", "eval(",
                               "new Function", "http://", "https://", ".style."})
      EXPECT_EQ(code.find(banned), std::string::npos) << f.filename() << " holds " << banned;
  }
}

// What npm ci makes of the committed package files, in a fresh folder with
// an empty cache: the lockfile alone decides, and a lockfile that does not
// hold is an error rather than a new resolution.
TEST(FrontEndPackages, CleanInstallFollowsTheLockfileOrFails) {
  // Both files are read once and each case changes only a copy in memory; the committed files are
  // not written.
  const std::string package = zt::read_text(kFrontend / "package.json");
  const std::string lock = zt::read_text(kFrontend / "package-lock.json");
  zj::Value lock_tree = zj::loads(lock);
  // Taken from the lockfile instead of being written out here, so an ordinary upgrade of these
  // packages needs no change to the test.
  const std::string preact_integrity = lock_tree["packages"]["node_modules/preact"]["integrity"];
  const std::string other_integrity = lock_tree["packages"]["node_modules/esbuild"]["integrity"];
  const std::string preact_version = lock_tree["packages"]["node_modules/preact"]["version"];
  // Replaces the first occurrence only. When the text is not found it comes back unchanged, so a
  // case meant to fail would install after all and be reported.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // The second case swaps in another package's integrity: well formed, but not that of the
  // downloaded archive. The third leaves the lockfile alone and lets package.json ask for 10.0.0,
  // so it needs a committed version other than that one.
  struct Case {
    const char* name;
    std::string package_json, lock_json;
    bool installs;
    // Left empty for the case that succeeds; searching for an empty string finds it at 0, so the
    // check on the error text passes there.
    const char* error = "";
  } cases[] = {
      {"as committed", package, lock, true},
      {"a tampered integrity", package, replaced(lock, preact_integrity, other_integrity), false, "EINTEGRITY"},
      {"package.json asking for another version",
       replaced(package, "\"preact\": \"" + preact_version + "\"", "\"preact\": \"10.0.0\""), lock, false, "in sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, removed with the object, so no case sees node_modules from another.
    zt::TempDir dir;
    zt::write_text(dir / "package.json", c.package_json);
    zt::write_text(dir / "package-lock.json", c.lock_json);
    zorvela::proc::SpawnOptions o;
    // Needs npm on the path and, with the cache empty, a reachable registry. Install scripts are
    // switched off, so no package's own code runs during the test.
    o.argv = {"npm", "ci", "--no-audit", "--no-fund", "--ignore-scripts", "--cache", (dir / "cache").string()};
    o.cwd = dir.str();
    // The limit is generous because the packages are downloaded anew in each case that gets that
    // far.
    auto r = zorvela::proc::run(o, std::chrono::minutes(3));
    // Compares two truth values, so an install that succeeds when it should fail is reported as
    // well; npm's own error output is printed with it.
    EXPECT_EQ(r.exit_code == 0, c.installs) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    // One package's file stands for the whole tree. It must also be absent after a failure, so a
    // half-finished install does not pass.
    EXPECT_EQ(stdfs::exists(dir / "node_modules" / "preact" / "package.json"), c.installs);
    // The lockfile is never rewritten.
    EXPECT_EQ(zt::read_text(dir / "package-lock.json"), c.lock_json);
    if (c.installs) {
      // Read from the installed package itself, which shows that the version in the lockfile is
      // the one that arrived.
      auto installed = zj::loads(zt::read_text(dir / "node_modules" / "preact" / "package.json"));
      EXPECT_EQ(installed["version"], preact_version);
    }
  }
}

}  // namespace
