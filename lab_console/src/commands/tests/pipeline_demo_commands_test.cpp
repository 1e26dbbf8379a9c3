#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "command_harness.h"
#include "local_store/projects.h"
#include "testing/support.h"

namespace zj = zorvela::json;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;
using zorvela::testing::TempDir;

namespace {

// The build's runtime: its demo clip and the built sample and check modules.
TEST(PipelineDemoCommands, BootstrapSampleAndValidationRunTheBuiltModules) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", fsys::path(zorvela::testing::runtime_local_dir()).parent_path().c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  const zj::Value demo = ok(invoke("local_bootstrap_pipeline_demo_project", zj::Value::object()));
  const fsys::path demo_path = demo["project"]["path"].get<std::string>();
  EXPECT_TRUE(fsys::exists(demo_path / ".zorvela/pipeline/samples/trex/samples/data/zorvela_demo_fish1.npz"));

  const auto project =
      zorvela::store::create_project_folder(zorvela::store::open_local_store({}), "P", std::string("adult_tank_top"))
          .id;
  const zj::Value sample =
      ok(invoke("local_generate_pipeline_sample_output", {{"projectId", project}, {"toolId", "sleap"}}));
  EXPECT_EQ(sample["validation"]["valid"], true);
  EXPECT_EQ(sample["sample_kind"], "portable SLEAP-style long pose CSV sample");
  const std::string import_path = sample["import_path"].get<std::string>();
  EXPECT_NE(import_path.find("/.zorvela/pipeline/samples/sleap/outputs/sleap_pose_export.csv"), std::string::npos)
      << import_path;
  const zj::Value checked =
      ok(invoke("local_validate_pipeline_output", {{"toolId", "sleap"}, {"importPath", import_path}}));
  EXPECT_EQ(checked["valid"], true);
  EXPECT_EQ(checked["detail"]["summary"], "sleap output is valid: 6 frames, 2 point labels.");
  // The modules' values go to the page with every object's members in key order.
  for (const zj::Value* object : {&sample, &checked, &checked["detail"]}) {
    std::vector<std::string> keys;
    for (auto it = object->begin(); it != object->end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << zj::dumps(*object, zj::compact());
  }
  const zj::Value unknown =
      ok(invoke("local_generate_pipeline_sample_output", {{"projectId", project}, {"toolId", "fishnet"}}));
  EXPECT_EQ(unknown["valid"], false);
  EXPECT_EQ(unknown["error"], "No sample output generator is registered for fishnet.");

  EXPECT_EQ(failure(invoke("local_generate_pipeline_sample_output", {{"projectId", project}, {"toolId", ".."}})),
            "invalid tool id: ..");
  EXPECT_EQ(failure(invoke("local_generate_pipeline_sample_output", {{"projectId", "nope"}, {"toolId", "sleap"}})),
            "project not found");
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

// A runtime root that holds neither the modules nor the demo clip.
TEST(PipelineDemoCommands, EmptyRuntimeNamesTheMissingModuleAndClip) {
  TempDir dir;
  const fsys::path root = dir / "runtime";
  fsys::create_directories(root / "local");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", root.c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  const std::string failed = failure(invoke("local_bootstrap_pipeline_demo_project", zj::Value::object()));
  EXPECT_EQ(failed,
            "demo source video 1_2019-12-23_16-57-45.mp4 was not found in the bundled demo assets or expected "
            "development upload_temp directories");
  // The project and its group stay behind.
  const auto projects = zorvela::store::list_projects(zorvela::store::open_local_store({}));
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].name.rfind("Pipeline Demo ", 0), 0u) << projects[0].name;
  const zj::Value groups = ok(invoke("local_list_groups", {{"projectId", projects[0].id}}));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "Pipeline Demo Cohort");

  const std::string missing = " is missing from " + (root / "local").string();
  EXPECT_EQ(
      failure(invoke("local_generate_pipeline_sample_output", {{"projectId", projects[0].id}, {"toolId", "sleap"}})),
      "Failed to generate pipeline sample output: Python entrypoint outside_tool_samples" + missing);
  EXPECT_EQ(failure(invoke("local_validate_pipeline_output", {{"toolId", "sleap"}, {"importPath", "x.csv"}})),
            "Failed to validate pipeline output: Python entrypoint outside_tool_check" + missing);
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

// An import path holding a NUL cannot be handed to the module whole: the
// module is not started, rather than asked about the path cut at the NUL.
TEST(PipelineDemoCommands, AnImportPathThatCannotBePassedWholeIsNotCut) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", fsys::path(zorvela::testing::runtime_local_dir()).parent_path().c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  const fsys::path csv = dir / "x.csv";
  zorvela::testing::write_text(csv, "frame,x,y\n");
  const std::string cut = csv.string() + std::string(1, '\0') + "/elsewhere.csv";
  EXPECT_EQ(failure(invoke("local_validate_pipeline_output", {{"toolId", "sleap"}, {"importPath", cut}})),
            "Failed to validate pipeline output: Invalid argument (os error 22)");
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

}  // namespace

namespace {

// Both module answers are read by the program's own JSON reader: what it
// refuses (a bare NaN, a word) fails the command with that reader's message.
TEST(PipelineDemoCommands, ModuleAnswersAreReadByTheProgramsJsonReader) {
  TempDir dir;
  const fsys::path root = dir / "runtime";
  fsys::create_directories(root / "local");
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", root.c_str(), 1);
  ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
  const auto project =
      zorvela::store::create_project_folder(zorvela::store::open_local_store({}), "P", std::string("adult_tank_top"))
          .id;
  struct Case {
    const char* printed;
    const char* reply;   // the answer, or empty when the command fails
    const char* reason;  // the reader's message after the command's prefix
  };
  const Case cases[] = {
      {"{\"b\": 1, \"a\": [true, null]}", R"({"a":[true,null],"b":1})", ""},
      {"{\"a\": 1, \"a\": 2}", R"({"a":2})", ""},
      {"{\"a\": NaN}", "", "expected value at line 1 column 7"},
      {"nope", "", "expected ident at line 1 column 2"},
      {"[1, 2", "", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& c : cases) {
    const std::string script = std::string("import sys\nsys.stdout.write(") + zj::quote(c.printed, false) + ")\n";
    for (const char* module : {"outside_tool_samples.py", "outside_tool_check.py"})
      zorvela::testing::write_text(root / "local" / module, script);
    const auto sample = invoke("local_generate_pipeline_sample_output", {{"projectId", project}, {"toolId", "sleap"}});
    const auto check = invoke("local_validate_pipeline_output", {{"toolId", "sleap"}, {"importPath", "x"}});
    if (*c.reply) {
      EXPECT_EQ(ok(sample), zj::loads(c.reply)) << c.printed;
      EXPECT_EQ(ok(check), zj::loads(c.reply)) << c.printed;
    } else {
      EXPECT_EQ(failure(sample), std::string("Failed to parse pipeline sample output: ") + c.reason) << c.printed;
      EXPECT_EQ(failure(check), std::string("Failed to parse pipeline validation output: ") + c.reason) << c.printed;
    }
  }
  for (const char* name : {"XDG_DATA_HOME", "ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}

}  // namespace
