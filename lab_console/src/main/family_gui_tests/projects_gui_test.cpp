// Projects in the window: a project folder made elsewhere opens by the path
// as typed, white space at its end included (a folder may be named so).
#include "family_session.h"

namespace family {
namespace {

TEST(FamilyViews, ProjectsFolderOpensByThePathAsTyped) {
  zt::VirtualDisplay display;
  Window w(display);
  const zj::Value made = w.call("local_create_project", {{"name", "Copied"}, {"scenarioId", "adult_tank_top"}});
  const stdfs::path copied = w.home() / "copied project ";
  stdfs::rename(made["path"].get<std::string>(), copied);

  w.press("[data-nav=projects]");
  w.fill("#project-open-path", copied.string());
  w.press("#project-open");
  std::string path;
  for (int i = 0; i < 300 && path != copied.string(); ++i) {
    std::this_thread::sleep_for(100ms);
    for (const auto& p : w.call("local_list_projects", zj::Value::object()))
      if (p["id"] == made["id"]) path = p["path"].get<std::string>();
  }
  EXPECT_EQ(path, copied.string()) << w.body();
  w.screenshot("projects-typed-folder-opened");
  EXPECT_EQ(w.wd().execute("return document.querySelector('#project-open-path') ? 1 : 0"), 0) << w.body();
}

}  // namespace
}  // namespace family
