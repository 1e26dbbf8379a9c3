#include <gtest/gtest.h>

#include <filesystem>

#include "local_store/pipeline_demo.h"
#include "local_store/projects.h"
#include "local_store/video_edits.h"
#include "records/codec.h"
#include "store_test_util.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

using namespace zorvela::store;
namespace zt = zorvela::testing;
using zorvela::store::testing::error_of;
namespace stdfs = std::filesystem;
namespace json = zorvela::json;

namespace {
// A sample module of our own, in place of the outside-tool sample module.
const char* kSampleScript = R"(import json, os, sys
args = sys.argv[1:]
tool = args[args.index('--tool-id') + 1]
out = args[args.index('--output-dir') + 1]
path = os.path.join(out, tool + '.json')
open(path, 'w').write('{}')
reply = {'import_path': path, 'validation': {'valid': True}, 'generated_files': [path, 7, path]}
if tool == 'trex':
    reply['sample_kind'] = ''
    reply['demo_manifest_path'] = ' '
print(json.dumps(reply))
)";
}  // namespace

// The tool id passed in goes into every error text, which is how a user learns which of the
// generators failed.
TEST(PipelineDemo, SampleReplyChecks) {
  struct Case {
    std::string reply, error;
  };
  // The smallest reply that passes, without braces so that cases can append further fields.
  std::string ok = R"("import_path": "/x", "validation": {"valid": true})";
  // An error that is not a string is ignored, a reply that is not an object counts as one without
  // import_path, and valid must be the JSON boolean: the string "true" fails. When the validator
  // gives no reason, a default one is used.
  for (const auto& c : std::vector<Case>{
           {"{" + ok + "}", ""},
           {"{" + ok + R"(, "error": "boom"})", "failed to generate sleap sample output: boom"},
           {"{" + ok + R"(, "error": 3})", ""},
           {R"({"import_path": "  ", "validation": {"valid": true}})",
            "sleap sample generator did not return import_path"},
           {"[1]", "sleap sample generator did not return import_path"},
           {R"({"import_path": "/x"})",
            "sleap sample output failed validation: validator rejected the generated sample"},
           {R"({"import_path": "/x", "validation": {"valid": "true", "error": "bad"}})",
            "sleap sample output failed validation: bad"},
       })
    EXPECT_EQ(error_of([&] { parse_pipeline_sample_reply("sleap", c.reply); }),
              c.error.empty() ? "(no error)" : c.error)
        << c.reply;
  // Finding the prefix at position 0 leaves the JSON parser's own message free to change.
  EXPECT_EQ(error_of([&] {
              parse_pipeline_sample_reply("sleap", "not json");
            }).rfind("failed to parse sleap sample output generator response: ", 0),
            0u);
  // Optional fields are read leniently: the number in generated_files is dropped, which leaves 2
  // names, an absent sample_kind gets the default text, and a blank manifest path counts as none.
  auto s = parse_pipeline_sample_reply(
      "apt",
      R"({"import_path": "/x", "validation": {"valid": true}, "generated_files": ["a", 1, "b"], "demo_manifest_path": " "})");
  EXPECT_EQ(s.sample_kind, "pipeline sample output");
  EXPECT_EQ(s.generated_files.size(), 2u);
  EXPECT_FALSE(s.demo_manifest_path);
  // Blank is blank in any script: a no-break space is no path either.
  EXPECT_EQ(error_of([&] { parse_pipeline_sample_reply("apt", R"({"import_path": "\u00a0\u3000"})"); }),
            "apt sample generator did not return import_path");
  EXPECT_FALSE(parse_pipeline_sample_reply(
                   "apt", R"({"import_path": "/x", "validation": {"valid": true}, "demo_manifest_path": "\u00a0"})")
                   .demo_manifest_path);
}

TEST(PipelineDemo, BootstrapBuildsTheWholeProject) {
  zt::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  stdfs::path runtime = dir / "runtime";
  stdfs::create_directories(runtime / "local");

  // Without a clip the command stops at the search, leaving the project.
  EXPECT_EQ(error_of([&] { bootstrap_pipeline_demo_project(LocalStore{}, runtime); }),
            "demo source video 1_2019-12-23_16-57-45.mp4 was not found in the bundled demo assets or expected "
            "development upload_temp directories");
  // The project row is created before the clip is searched for and is not rolled back when the
  // search fails.
  EXPECT_EQ(list_projects(open_local_store(LocalStore{})).size(), 1u);

  stdfs::create_directories(runtime / "local/assets/demo");
  stdfs::copy_file(stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "assets/demo/pipeline-demo.mp4",
                   runtime / "local/assets/demo/pipeline-demo.mp4");
  // With the clip in place the run gets as far as the Python module, which is still missing.
  EXPECT_EQ(error_of([&] {
              bootstrap_pipeline_demo_project(LocalStore{}, runtime);
            }).rfind("Python entrypoint outside_tool_samples is missing from", 0),
            0u);

  zt::write_text(runtime / "local" / "outside_tool_samples.py", kSampleScript);
  {
    // No interpreter to start: the system's text after the tool's prefix.
    zt::ScopedEnv env;
    // Both ways to an interpreter are closed: the override variable and the search path, which
    // names a folder that does not exist. The block keeps this away from the next call, which
    // needs a real Python.
    env.unset("ZORVELA_PYTHON");
    env.set("PATH", (dir / "no-programs").string());
    EXPECT_EQ(error_of([&] { bootstrap_pipeline_demo_project(LocalStore{}, runtime); }),
              "failed to generate idtrackerai sample output: No such file or directory (os error 2)");
  }
  json::Value reply = bootstrap_pipeline_demo_project(LocalStore{}, runtime);
  std::string fixture_readme =
      zt::read_text(stdfs::path(reply["project"]["path"].get<std::string>()) / ".zorvela/demo/README.txt");
  EXPECT_NE(fixture_readme.find("- trex:  at .zorvela/pipeline/samples/trex/samples/trex.json (manifest: manifest not "
                                "generated; 2 generated file(s))\n"),
            std::string::npos)
      << fixture_readme;

  // The built sample module (copied: its libraries are found beside it).
  const stdfs::path built = ZORVELA_TEST_LOCAL_DIR;
  // Matches names with a platform tag between the stem and .so. Python's import looks for
  // extension modules before .py sources in a folder, so the script written earlier can stay.
  for (const auto& e : stdfs::directory_iterator(built))
    if (e.path().filename().string().rfind("outside_tool_samples.", 0) == 0 && e.path().extension() == ".so")
      stdfs::copy_file(e.path(), runtime / "local" / e.path().filename());
  stdfs::create_directory_symlink(built / "lib", runtime / "local" / "lib");
  reply = bootstrap_pipeline_demo_project(LocalStore{}, runtime);
  EXPECT_EQ(reply["group_name"], "Pipeline Demo Cohort");
  EXPECT_EQ(reply["video_filename"], "pipeline-demo.mp4");
  EXPECT_EQ(reply["tool_id"], "all_tools");
  EXPECT_EQ(reply["instructions"].size(), 3u);
  // Each bootstrap makes its own project, so the path is taken from this reply and not from the
  // earlier one.
  stdfs::path p = reply["project"]["path"].get<std::string>();
  EXPECT_EQ(reply["project"]["name"].get<std::string>().rfind("Pipeline Demo ", 0), 0u);

  std::string config = zt::read_text(p / ".zorvela/pipeline/fish-pose/config-single-fish-nowell.json");
  // Pins the two-space indentation and the first key together.
  EXPECT_EQ(config.rfind("{\n  \"backgroundExtractionForceUseAllVideoFrames\": 1,", 0), 0u);
  EXPECT_EQ(config.back(), '\n');
  EXPECT_TRUE(stdfs::is_directory(p / ".zorvela/pipeline/fish-pose/native-output"));

  std::string readme = zt::read_text(p / ".zorvela/demo/README.txt");
  // Each line must appear word for word, with paths relative to the project. The import path may
  // be a folder, as for trex, and not just a file.
  for (const char* line :
       {"- idtrackerai: identity trajectories/without_gaps.npy sample at "
        ".zorvela/pipeline/samples/idtrackerai/samples/session_zorvela_demo/trajectories/without_gaps.npy (manifest: "
        ".zorvela/pipeline/samples/idtrackerai/samples/zorvela-sample-manifest.json; 3 generated file(s))\n",
        "- trex: per-fish data/<video>_fishN.npz identity export sample at .zorvela/pipeline/samples/trex/samples/data "
        "(manifest: .zorvela/pipeline/samples/trex/samples/zorvela-sample-manifest.json; 3 generated file(s))\n",
        "- deeplabcut: pose pandas MultiIndex HDF5 sample at "
        ".zorvela/pipeline/samples/deeplabcut/samples/deeplabcut_predictions.h5 (manifest: "
        ".zorvela/pipeline/samples/deeplabcut/samples/zorvela-sample-manifest.json; 2 generated file(s))\n",
        "- bonsai: timestamped event log sample at .zorvela/pipeline/samples/bonsai/samples/bonsai_event_log.csv "
        "(manifest: .zorvela/pipeline/samples/bonsai/samples/zorvela-sample-manifest.json; 2 generated file(s))\n"})
    EXPECT_NE(readme.find(line), std::string::npos) << line << readme;
  std::size_t listed = 0;
  // Counts the lines by the phrase they share, moving one character past each hit. The total of 13
  // equals the number of tool settings checked below.
  for (std::size_t at = readme.find(" sample at "); at != std::string::npos; at = readme.find(" sample at ", at + 1))
    ++listed;
  EXPECT_EQ(listed, 13u) << readme;
  const std::string manifest =
      zt::read_text(p / ".zorvela/pipeline/samples/sleap/samples/zorvela-sample-manifest.json");
  // The manifest on disk carries the validation result too, not just the reply.
  EXPECT_EQ(json::loads(manifest)["validation"]["valid"], true);
  EXPECT_NE(readme.find("- Zoza pose config: .zorvela/pipeline/fish-pose/config-single-fish-nowell.json\n"),
            std::string::npos);

  auto meta = read_project_json(p);
  EXPECT_EQ(meta.tracker_profile_id, "fish_basic");
  // The tool configuration is JSON text stored inside the project's JSON, so it needs a parse of
  // its own.
  json::Value tools = json::loads(*meta.external_tool_config_json);
  ASSERT_EQ(tools["toolSettings"].size(), 13u);
  // Checked both ways: zebrazoom must have a configPath and each other tool must not.
  for (const auto& t : tools["toolSettings"]) EXPECT_EQ(t.contains("configPath"), t["toolId"] == "zebrazoom");
  EXPECT_EQ(tools["slots"][2]["taskSlot"], "pose_3d");

  // Reads the video back through a newly opened store with the ids from the reply, which proves
  // that they were saved.
  auto detail =
      load_video_detail(open_local_store(LocalStore{}), reply["project"]["id"], reply["group_id"], reply["video_id"]);
  ASSERT_EQ(detail.zones.size(), 1u);
  EXPECT_EQ(detail.zones[0].id, "demo-zone-main");
  std::string zone_text = zorvela::records::write_compact(zorvela::records::to_tree(detail.zones[0]));
  // Whole percentages must keep their decimal point, 58.0 and not 58, with the keys in this order.
  EXPECT_NE(zone_text.find(R"("arena_rect_percent":{"height":58.0,"width":72.0,"x":12.0,"y":18.0})"), std::string::npos)
      << zone_text;
}
