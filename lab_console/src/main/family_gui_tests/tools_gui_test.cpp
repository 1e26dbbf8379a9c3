// Outside tools in the window: a probe's findings, the demo project, a sample
// output and the output check's verdict on it, and the project's import lanes.
#include "family_session.h"

namespace family {
namespace {

TEST(FamilyViews, ToolsProbeDemoSampleAndVerdict) {
  zt::VirtualDisplay display;
  Window w(display);
  auto& wd = w.wd();
  make_project(w, "Tools");
  w.press("[data-nav=tools]");

  w.press("#probe-zebrazoom");
  ASSERT_TRUE(w.shown("#probe-zebrazoom-result[data-done='1']", 90s)) << w.body();
  EXPECT_TRUE(w.shown("#probe-zebrazoom-result [data-key=available]")) << w.body();

  w.press("#demo-create");
  ASSERT_TRUE(w.shown("#demo-result[data-done='1']", 120s)) << w.body();
  EXPECT_EQ(wd.execute("return document.querySelector('#demo-result .notice-error') === null"), true) << w.body();

  // A sample output of one tool, then the check on it.
  ASSERT_TRUE(w.shown("#tool-demo #pick-project option"));
  w.fill("#sample-tool", "sleap");
  w.press("#sample-create");
  ASSERT_TRUE(w.shown("#sample-result[data-done='1'] [data-key=import_path]", 120s)) << w.body();
  ASSERT_TRUE(w.wait_for("document.getElementById('check-folder').value.endsWith('sleap_pose_export.csv')") == true)
      << w.body();
  w.press("#check-run");
  EXPECT_EQ(w.text_of("#check-verdict[data-valid='1']", 120s),
            "The output can be imported. sleap output is valid: 6 frames, 2 point labels.")
      << w.body();
  // A folder that holds no output: the verdict says it cannot be imported.
  w.fill("#check-folder", (w.home() / "nothing-here").string());
  w.press("#check-run");
  EXPECT_TRUE(w.shown("#check-verdict[data-valid='0'], #check-result .notice-error", 120s)) << w.body();
  w.screenshot("tools-verdict", "#tool-output-check");

  // The import lanes: the project's outside-tool configuration, saved and read back.
  const std::string lanes =
      R"({"experimentScenarioId":"adult_tank_top","toolSettings":[{"toolId":"sleap","outputRootDir":"/data/sleap"}]})";
  w.fill("#import-lanes-json", lanes);
  w.press("#import-lanes-save");
  ASSERT_TRUE(w.shown("#import-lanes-outcome[data-done='1']", 30s));
  EXPECT_EQ(wd.execute("return document.getElementById('import-lanes-json').value"), lanes) << w.body();
}

}  // namespace
}  // namespace family
