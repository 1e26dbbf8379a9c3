/*
 * Takes the scenario commands through one life of two installed packages, of which user-pack
 * depends on shoal-pack. It lists the registry while nothing is installed, loads plug-in files by
 * their pin, and then removes packages. The steps share one data folder and build on each other:
 * the packages appear after the empty listing, and the stylesheet is altered once the successful
 * load has been checked.
 */
#include <gtest/gtest.h>

#include "../../scenario_registry/tests/package_fixture.h"
#include "command_harness.h"
#include "testing/scoped_env.h"

namespace c = zorvela::commands::testing;
using namespace scenario_fixture;

TEST(ScenarioCommands, RegistryPluginFilesAndRemoval) {
  t::TempDir dir;
  t::ScopedEnv env;
  // Sends the commands to the temporary folder; the installed path below has to match the layout
  // they use beneath it.
  env.set("XDG_DATA_HOME", dir.str());
  // Offline: the built-in catalog, and no installed package yet.
  const auto offline = c::ok(c::invoke("local_get_scenario_registry", {{"forceRefresh", false}}));
  EXPECT_EQ(offline["source"], "builtin");
  EXPECT_EQ(offline["installed"], json::Value::array());
  EXPECT_EQ(offline["catalog"]["sections"][0]["id"], "fish");
  EXPECT_EQ(
      c::failure(c::invoke("local_get_scenario_registry",
                           {{"forceRefresh", false}, {"registryUrl", "https://elsewhere.example/registry.json"}})),
      "vision_registry_url_untrusted");

  const fs::path installed = dir / "Zorvela" / "Dariza" / "scenarios" / "installed";
  // Created after the first listing, which expects no installed package.
  PackageFixture base(installed / "shoal-pack" / "1.2.0");
  PackageFixture user(installed / "user-pack" / "1.0.0", "1.0.0");
  user.manifest["package_id"] = "user-pack";
  user.manifest["dependencies"] = {{{"package_id", "shoal-pack"}, {"version", "1.2.0"}}};
  // Writes the edited fields to disk; until then they exist in the fixture's memory alone.
  user.write_manifest();
  {
    // The receipt names the package as well, so it is changed to agree with the folder and the
    // manifest.
    json::Value r = json::loads(t::read_text(user.root / ".zorvela-package-receipt.json"));
    r["package_id"] = "user-pack";
    t::write_text(user.root / ".zorvela-package-receipt.json", json::dumps(r, json::strict_compact()));
  }

  const std::string artifact(64, 'E');  // the receipt holds lower case; the pin ignores case
  const auto ui = c::ok(c::invoke("local_load_scenario_ui",
                                  {{"packageId", "shoal-pack"}, {"version", "1.2.0"}, {"artifactSha256", artifact}}));
  EXPECT_EQ(ui["abi"], "zorvela-vision-react-ui-v1");
  EXPECT_EQ(ui["javascript"], "export default 1;\n");
  EXPECT_EQ(ui["stylesheet"], ".report { color: teal; }\n");
  // The reported checksum is that of the JavaScript text returned above.
  EXPECT_EQ(ui["entry_sha256"], sha256_hex("export default 1;\n"));
  // Each request differs from a loadable one in a single respect: a capital in the id, a package
  // that is not installed, a pin of the right length but another value, or a changed manifest.
  struct Case {
    json::Value args;
    std::string error;
  };
  const Case cases[] = {
      {{{"packageId", "Shoal"}, {"version", "1.2.0"}, {"artifactSha256", artifact}},
       "vision_scenario_ui_request_invalid"},
      {{{"packageId", "none-pack"}, {"version", "1.2.0"}, {"artifactSha256", artifact}},
       "vision_scenario_ui_package_missing"},
      {{{"packageId", "shoal-pack"}, {"version", "1.2.0"}, {"artifactSha256", std::string(64, 'f')}},
       "vision_scenario_ui_pin_mismatch"},
      // The other package's manifest was rewritten after its pin was taken.
      {{{"packageId", "user-pack"}, {"version", "1.0.0"}, {"artifactSha256", artifact}},
       "vision_registry_manifest_invalid"},
  };
  for (const auto& k : cases) EXPECT_EQ(c::failure(c::invoke("local_load_scenario_ui", k.args)), k.error) << k.args;
  // A changed plug-in file is refused.
  t::write_text(base.root / "ui" / "app.css", ".report { color: red;  }\n");
  // The new stylesheet is as long as the old one, "red;" with two blanks against "teal;" with one,
  // so its size cannot give the change away.
  EXPECT_EQ(c::failure(c::invoke("local_load_scenario_ui",
                                 {{"packageId", "shoal-pack"}, {"version", "1.2.0"}, {"artifactSha256", artifact}})),
            "vision_scenario_ui_checksum_invalid");

  // user-pack names shoal-pack 1.2.0 as a dependency, so removal is refused while it is installed,
  // and the folder must remain.
  EXPECT_EQ(c::failure(c::invoke("local_remove_scenario_package", {{"packageId", "shoal-pack"}, {"version", "1.2.0"}})),
            "vision_registry_dependency_in_use");
  EXPECT_TRUE(fs::exists(base.root));
  // The dependent package can go, and the reply lists what is still installed.
  const auto after =
      c::ok(c::invoke("local_remove_scenario_package", {{"packageId", "user-pack"}, {"version", "1.0.0"}}));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["package_id"], "shoal-pack");
  EXPECT_FALSE(fs::exists(user.root));
  EXPECT_EQ(c::failure(c::invoke("local_remove_scenario_package", {{"packageId", "x"}, {"version", "1.0"}})),
            "vision_registry_remove_request_invalid");
}
