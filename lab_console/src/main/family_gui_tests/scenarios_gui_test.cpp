// Scenario packages in the window: the built-in catalog's sections, an
// installed package's report plug-in and module, the refusals of a package
// whose files changed after install (the plug-in's and the tracking gate's),
// and its removal.
#include "family_session.h"
#include "package_fixture.h"

namespace family {
namespace {

TEST(FamilyViews, ScenariosCatalogPluginModuleGateAndRemoval) {
  zt::VirtualDisplay display;
  Window w(display);
  auto& wd = w.wd();
  scenario_fixture::PackageFixture pkg(w.home() / "data" / "Zorvela" / "Dariza" / "scenarios" / "installed" /
                                       "shoal-pack" / "1.2.0");
  pkg.files["ui/app.js"] =
      "export default function Report({ h, packageId }) { return h('p', { id: 'plugin-says' }, 'report of ' + "
      "packageId); }\n";
  // The plug-in's entry as shipped: the manifest and receipt follow it.
  {
    zj::Value listed = zj::Value::array();
    for (const auto& [path, bytes] : pkg.files) {
      zt::write_text(pkg.root / path, bytes);
      listed.push_back({{"path", path}, {"bytes", bytes.size()}, {"sha256", zorvela::sha256_hex(bytes)}});
    }
    pkg.manifest["files"] = listed;
    pkg.write_manifest();
    zj::Value receipt = zj::loads(zt::read_text(pkg.root / ".zorvela-package-receipt.json"));
    receipt["manifest_sha256"] = zorvela::sha256_hex(zj::dumps(pkg.manifest, zj::strict_compact()));
    zt::write_text(pkg.root / ".zorvela-package-receipt.json", zj::dumps(receipt, zj::strict_compact()));
  }
  const auto ids = make_project(w, "Packages");
  const stdfs::path clip = w.home() / "clip.avi";
  write_clip(clip);
  w.call("local_import_videos",
         {{"projectId", ids.project}, {"groupId", ids.group}, {"sourcePaths", zj::Value::array({clip.string()})}});

  w.menu("vision:scenarios");
  ASSERT_TRUE(w.shown("#scenarios-view")) << w.body();
  ASSERT_TRUE(w.shown("#scenario-source", 60s)) << w.body();
  EXPECT_EQ(wd.execute("return document.getElementById('scenario-source').dataset.source"), "builtin");
  EXPECT_TRUE(w.shown(".scenario-section[data-section-id=fish]"));
  const std::string item = "#scenario-installed-list [data-package-id=shoal-pack]";
  ASSERT_TRUE(w.shown(item)) << w.body();

  // A refresh asks the signed registry, which this build cannot reach: the
  // built-in catalog stays, and so does the installed package.
  w.press("#scenario-refresh");
  ASSERT_TRUE(w.shown("#scenario-source[data-source=builtin]", 90s)) << w.body();
  EXPECT_TRUE(w.shown(item));

  // Its report plug-in, mounted by the page.
  w.press(item + " [data-act=scenario-ui]");
  EXPECT_EQ(w.text_of(item + " #plugin-says", 30s), "report of shoal-pack") << w.body();
  // Its report module, run in the package's own runtime.
  w.fill(item + " #scenario-operation-shoal-pack", "report");
  w.fill(item + " #scenario-payload-shoal-pack", R"({"mode": "echo", "n": 3})");
  w.press(item + " [data-act=scenario-run]");
  ASSERT_TRUE(w.wait_for("[...document.querySelectorAll('" + item +
                             " .outcome[data-done=\"1\"]')].some(o => o.innerText.includes('echo'))",
                         120s) == true)
      << w.body();
  w.screenshot("scenarios-plugin-and-module");

  // The style sheet changed after install: the plug-in and the tracking gate refuse.
  zt::write_text(pkg.root / "ui" / "app.css", ".report { color: red; }\n");
  w.press(item + " [data-act=scenario-ui]");
  EXPECT_TRUE(w.wait_for("document.querySelector('" + item + " .notice-error') && document.querySelector('" + item +
                         " .notice-error').innerText === 'vision_scenario_ui_checksum_invalid'") == true)
      << w.body();
  ASSERT_TRUE(w.shown(item + " [data-act=scenario-track]:not([disabled])"));
  w.press(item + " [data-act=scenario-track]");
  const zj::Value gate =
      w.wait_for("[...document.querySelectorAll('" + item +
                     " .outcome .notice-error')].map(e => e.innerText).find(t => t.startsWith('vision_'))",
                 60s);
  ASSERT_TRUE(gate.is_string()) << w.body();
  const zj::Value tracked = w.wd().execute_async(
      "const [a] = arguments; const done = arguments[arguments.length - 1];"
      "window.__ZORVELA_IPC__.invoke('local_list_video_tracking_jobs', a).then(done, e => done(String(e)));",
      zj::Value::array({{{"projectId", ids.project}}}));
  // Nothing was started for the video.
  for (const auto& job : tracked) {
    EXPECT_EQ(job["active"], false) << job;
    EXPECT_EQ(job["process_registered"], false) << job;
    EXPECT_EQ(job["status"], "idle") << job;
  }
  w.screenshot("scenarios-refusals", item + " [data-act=scenario-run]");

  // Removed: gone from the list and from the disk.
  w.press(item + " [data-act=scenario-remove]");
  ASSERT_TRUE(w.wait_for("!document.querySelector('" + item + "')", 30s) == true) << w.body();
  EXPECT_FALSE(stdfs::exists(pkg.root));
  EXPECT_EQ(w.violations(), zj::Value::array());
}

}  // namespace
}  // namespace family
