#include <gtest/gtest.h>
#include <stdlib.h>

#include "command_harness.h"
#include "local_store/projects.h"
#include "testing/support.h"

namespace zj = zorvela::json;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;
using zorvela::testing::TempDir;

namespace {

// The build's runtime has the demo clip but no outside-tool sample module yet.
TEST(PipelineDemoCommands, BootstrapStopsAtTheMissingSampleModule) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", fsys::path(zorvela::testing::runtime_local_dir()).parent_path().c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  const std::string error = failure(invoke("local_bootstrap_pipeline_demo_project", zj::Value::object()));
  EXPECT_EQ(error.rfind("Python entrypoint outside_tool_samples is missing from", 0), 0u) << error;

  const auto project = zorvela::store::create_project_folder(zorvela::store::open_local_store({}), "P", std::string("adult_tank_top")).id;
  EXPECT_EQ(failure(invoke("local_generate_pipeline_sample_output", {{"projectId", project}, {"toolId", ".."}})),
            "invalid tool id: ..");
  EXPECT_EQ(failure(invoke("local_generate_pipeline_sample_output", {{"projectId", "nope"}, {"toolId", "sleap"}})),
            "project not found");
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

}  // namespace
