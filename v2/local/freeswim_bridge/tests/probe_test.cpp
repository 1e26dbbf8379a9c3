// The probe command through the launch line, with and without a stand-in of
// the outside tool's package on the interpreter's path.
#include <gtest/gtest.h>

#include "base/json.h"
#include "testing/support.h"

namespace {

namespace zt = zorvela::testing;
namespace json = zorvela::json;

TEST(ProbeCommand, ReportsTheToolMissingOrFound) {
  auto missing = zt::run_module("freeswim_bridge", {"probe", "extra"});
  ASSERT_EQ(missing.exit_code, 0) << missing.err;
  auto record = json::loads(missing.out);
  EXPECT_EQ(missing.out.back(), '\n');
  EXPECT_EQ(record["available"], false);
  EXPECT_TRUE(record["version"].is_null());
  EXPECT_TRUE(record["package_spec"].is_null());
  EXPECT_FALSE(record["python_executable"].get<std::string>().empty());
  EXPECT_EQ(record["install_hint"],
            "Install the fish pose runtime into the same Python environment that runs Zorvela local tools.");

  zt::TempDir dir;
  std::filesystem::create_directories(dir / "site" / "zebrazoom");
  zt::write_text(dir / "site" / "zebrazoom" / "__init__.py", "");
  auto found = zt::run_module("freeswim_bridge", {"probe"},
                              {{"PYTHONPATH", (dir / "site").string() + ":" + zt::runtime_local_dir()}});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  auto present = json::loads(found.out);
  EXPECT_EQ(present["available"], true);
  EXPECT_TRUE(present["version"].is_null());  // no distribution metadata
  EXPECT_EQ(present["package_spec"], (dir / "site" / "zebrazoom" / "__init__.py").string());
  EXPECT_TRUE(present["install_hint"].is_null());
  std::vector<std::string> keys;
  for (auto it = present.begin(); it != present.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"available", "version", "package_spec", "python_executable", "install_hint"}));

  // The command line has no help option: -h and --help are first arguments other than "probe".
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"Probe"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"-h", "probe"}}) {
    auto usage = zt::run_module("freeswim_bridge", args);
    EXPECT_EQ(usage.exit_code, 1);
    EXPECT_EQ(usage.out, "Usage: freeswim_bridge.py probe\n");
  }
}

}  // namespace
