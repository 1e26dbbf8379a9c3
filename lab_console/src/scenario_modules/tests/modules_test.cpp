/*
 * Runs scenario modules end to end against a fixture package laid out in a temporary data home:
 * first a good run, then a range of refusals told apart by error code. Requests start from one
 * valid default, which the cases alter by a field or by payload mode. The last steps damage the
 * installed package on disk and are never undone, so a check that needs a good package has to come
 * before them.
 */
#include <gtest/gtest.h>

#include "../../scenario_registry/tests/package_fixture.h"
#include "scenario_modules/modules.h"
#include "testing/scoped_env.h"

namespace sc = zorvela::scenario;
using namespace scenario_fixture;

namespace {

// Only RegistryError becomes a string; another exception type escapes and fails the test instead
// of passing for a code.
std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const sc::RegistryError& e) {
    return e.code();
  }
  return "ok";
}

// The digest is upper case while the provenance is expected in lower case, so the good run also
// covers case folding.
sc::ScenarioModuleRequest request(json::Value payload = json::Value::object()) {
  return {"shoal-pack", "1.2.0", std::string(64, 'E'), "report", "de", std::move(payload)};
}

// A folder that was never created counts the same as an empty one.
bool no_job_folders(const fs::path& home) {
  const fs::path jobs = home / "Zorvela" / "Dariza" / "cache" / "scenario-module-jobs";
  std::error_code ec;
  return !fs::exists(jobs, ec) || fs::is_empty(jobs, ec);
}

}  // namespace

// Module runs through the build's own scenario runner.
TEST(ScenarioModules, RunsThroughTheRunnerWithEveryPinChecked) {
  t::TempDir dir;
  t::ScopedEnv env;
  // Must be set before the first run, since the package is laid out below this folder.
  env.set("XDG_DATA_HOME", dir.str());
  PackageFixture pkg(dir / "Zorvela" / "Dariza" / "scenarios" / "installed" / "shoal-pack" / "1.2.0");

  const auto result = sc::execute_scenario_module(request({{"n", 3}}));
  EXPECT_EQ(result["output"]["operation"], "report");
  EXPECT_EQ(result["output"]["echo"]["n"], 3);
  EXPECT_EQ(result["output"]["locale"], "de");
  const auto& p = result["provenance"];
  EXPECT_EQ(p["schema"], "zorvela-scenario-module-provenance-v1");
  EXPECT_EQ(p["package_artifact_sha256"], std::string(64, 'e'));
  EXPECT_EQ(p["module_sha256"], sha256_hex(pkg.files.at("modules/report.py")));
  EXPECT_EQ(p["contract_sha256"].size(), 14u);
  EXPECT_TRUE(no_job_folders(dir.path()));

  struct Case {
    const char* name;
    sc::ScenarioModuleRequest r;
    std::string code;
  };
  auto with = [](std::function<void(sc::ScenarioModuleRequest&)> f) {
    auto r = request();
    f(r);
    return r;
  };
  const Case cases[] = {
      {"upper-case locale", with([](auto& r) {
         // Two fields are wrong at once; expecting the locale code fixes the order, locale before
         // package id.
         r.locale = "DE";
         r.package_id = "Bad";
       }),
       "scenario_module_locale_invalid"},
      {"operation case", with([](auto& r) { r.operation = "Report"; }), "scenario_module_request_invalid"},
      {"undeclared operation", with([](auto& r) { r.operation = "export"; }), "scenario_module_operation_not_declared"},
      {"another artifact", with([](auto& r) { r.artifact_sha256 = std::string(64, 'f'); }),
       "tracking_scenario_package_mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of([&] { sc::execute_scenario_module(c.r); }), c.code) << c.name;

  const std::string failed = code_of([&] { sc::execute_scenario_module(request({{"mode", "fail"}})); });
  ASSERT_TRUE(failed.starts_with("scenario_module_execution_failed:")) << failed.substr(0, 200);
  // The prefix has 33 characters, so the whole message may reach 4033.
  EXPECT_LE(failed.size(), std::string("scenario_module_execution_failed:").size() + 2000 * 2);
  EXPECT_EQ(code_of([&] {
              sc::execute_scenario_module(request({{"mode", "big"}}));
            }),
            "scenario_module_output_too_large");
  sc::ModuleRunLimits quick;
  quick.time_limit = std::chrono::milliseconds(2500);
  EXPECT_EQ(code_of([&] {
              sc::execute_scenario_module(request({{"mode", "hang"}}), quick);
            }),
            "scenario_runner_timeout");
  EXPECT_TRUE(no_job_folders(dir.path()));

  // A changed module byte, and a receipt without its manifest pin.
  std::string module = pkg.files.at("modules/report.py");
  // The length stays the same, so the digest is what gives the change away.
  module[0] = 'I';
  t::write_text(pkg.root / "modules" / "report.py", module);
  EXPECT_EQ(code_of([&] { sc::execute_scenario_module(request()); }), "scenario_module_checksum_invalid");
  json::Value receipt = json::loads(t::read_text(pkg.root / ".zorvela-package-receipt.json"));
  // The module is still altered here, yet the expected code is the missing pin: that check has to
  // come before the module checksum.
  receipt.erase("manifest_sha256");
  t::write_text(pkg.root / ".zorvela-package-receipt.json", json::dumps(receipt, json::strict_compact()));
  EXPECT_EQ(code_of([&] { sc::execute_scenario_module(request()); }), "scenario_module_manifest_pin_missing");
}
