/*
 * Checks which paths count as an installed scenario package, using a temporary data home with real
 * folders and links. Cases cover links in both directions, "..", the installed folder itself and
 * an environment that names no home.
 */
#include "base/data_home.h"

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/support.h"

namespace zorvela::folders {
namespace {

namespace stdfs = std::filesystem;

TEST(InstalledScenarioPackage, OnlyFoldersBelowTheInstalledFolderCount) {
  zorvela::testing::TempDir dir;
  // Declared after the folder, so the environment is restored before the folder is removed.
  zorvela::testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  const auto installed = dir.path() / "Zorvela" / "Dariza" / "scenarios" / "installed";
  // Stops here if the data home is not taken from the variable, as the cases below rely on it.
  ASSERT_EQ(installed_scenarios_folder(), installed);
  stdfs::create_directories(installed / "pkg" / "1.0.0");
  stdfs::create_directories(dir.path() / "elsewhere");
  stdfs::create_directory_symlink(dir.path() / "elsewhere", installed / "link_out");
  stdfs::create_directory_symlink(installed / "pkg" / "1.0.0", dir.path() / "link_in");
  struct Case {
    stdfs::path root;
    bool inside;
  };
  for (const auto& c : std::vector<Case>{
           {installed / "pkg" / "1.0.0", true},
           {dir.path() / "link_in", true},  // a link that resolves inside
           {installed / "pkg" / ".." / ".." / "elsewhere", false},
           {installed / "link_out", false},  // a link that leads out
           {installed, false},               // the folder itself
           {dir.path() / "Zorvela" / "Dariza" / "scenarios", false},
           {dir.path() / "elsewhere", false},
           {"", false},  // the working folder
       })
    EXPECT_EQ(is_installed_scenario_package(c.root), c.inside) << c.root;

  // With neither variable there is no installed folder, so even the package accepted above is
  // refused, though it still exists on disk.
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  EXPECT_FALSE(installed_scenarios_folder());
  EXPECT_FALSE(is_installed_scenario_package(installed / "pkg" / "1.0.0"));
}

}  // namespace
}  // namespace zorvela::folders
