// Building and registering a pose data set from a project's videos and
// tracks through the agent command, then labelling and reading it back.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../../keypoint_corpus/tests/corpus_fixture.h"
#include "agent_entry/agent.h"
#include "base/json.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
namespace fx = corpus_fixture;
using json::Value;

TEST(AgentPoseDataSet, CreateOnAScratchProjectThenLabelAndRead) {
  zt::TempDir dir;
  const stdfs::path project = dir / "project";
  stdfs::create_directories(project);
  fx::write_video(dir / "day1.avi");
  fx::write_track(dir / "day1.track", false);
  // The second row names a video that does not exist. It is skipped rather than failing the
  // command, so videoCount is 1, while the saved build input still holds both rows as they were
  // sent.
  const Value rows = Value::array(
      {Value{{"source", (dir / "day1.avi").string()}, {"trackPath", (dir / "day1.track").string()}, {"group", "WT"}},
       Value{{"source", (dir / "gone.avi").string()}, {"trackPath", (dir / "day1.track").string()}}});
  // The numbers are out of range or odd and the command adjusts them instead of refusing: the
  // manifest shows 50 samples as 12, a warm-up of -1 as 0 and a margin of 0 as 2.4.
  const Value reply = eth::run_agent_command({{"command", "fish_pose.dataset.create"},
                                              {"projectPath", project.string()},
                                              {"rows", rows},
                                              {"datasetName", "  WT/Day 1 (pilot) "},
                                              {"samplesPerVideo", 50},
                                              {"warmupFrames", -1},
                                              {"margin", 0}});
  // Fatal, because the checks below read fields of a result that a failed reply need not have.
  ASSERT_EQ(reply["ok"], true) << json::dumps(reply);
  const Value& r = reply["result"];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "datasetId", "datasetDir", "registryPath", "sampleCount",
                                            "videoCount", "skippedCount"}));
  const std::string id = r["datasetId"].get<std::string>();
  // The id starts with the data set name in lower case, with outer spaces gone and each run of
  // other characters turned into one hyphen, so "  WT/Day 1 (pilot) " gives "wt-day-1-pilot-".
  // What follows the last hyphen is left open, and rfind with position 0 tests the beginning
  // alone.
  EXPECT_EQ(id.rfind("wt-day-1-pilot-", 0), 0u) << id;
  EXPECT_EQ(r["videoCount"], 1);
  EXPECT_EQ(r["sampleCount"], 12);
  // The reply holds a resolved path, so the expected one is resolved as well; otherwise the two
  // would differ wherever the temporary folder is reached through a symbolic link.
  const stdfs::path set = stdfs::weakly_canonical(project) / ".zorvela" / "keypoint" / "datasets" / id;
  EXPECT_EQ(r["datasetDir"], set.string());
  const Value manifest = json::loads(zt::read_text(set / "manifest.json"));
  EXPECT_EQ(manifest["samples_per_video"], 12);
  EXPECT_EQ(manifest["warmup_frames"], 0);
  EXPECT_EQ(manifest["margin"], 2.4);
  const Value input = json::loads(zt::read_text(project / ".zorvela" / "keypoint" / "build-inputs" / (id + ".json")));
  EXPECT_EQ(input["rows"], rows);

  // A label as the page would download it, written through the labeller and read back.
  const Value samples = json::loads(zt::read_text(set / "samples.json"));
  // Annotations are keyed by sample id, so the label has to use an id that the build really
  // produced.
  const std::string first = samples[0]["sample_id"].get<std::string>();
  const Value saved = eth::run_agent_command(
      {{"command", "fish_pose.annotations.write"},
       {"projectPath", project.string()},
       {"includeBundledRegistry", false},
       {"datasetId", id},
       {"annotations",
        {{first, {{"status", "ok"}, {"head", {{"x", 21}, {"y", 42}}}, {"tail_tip", {{"x", 90}, {"y", 50}}}}}}}});
  ASSERT_EQ(saved["ok"], true) << json::dumps(saved);
  const Value read = eth::run_agent_command({{"command", "fish_pose.dataset.read"},
                                             {"projectPath", project.string()},
                                             {"includeBundledRegistry", false},
                                             {"datasetId", id}});
  ASSERT_EQ(read["ok"], true) << json::dumps(read);
  // The whole numbers 21 and 42 come back as 21.0 and 42.0, so coordinates are held as floating
  // point. The search runs over the dumped text and therefore depends on the spacing that
  // json::dumps puts after colons and commas.
  EXPECT_NE(json::dumps(read).find("\"head\": {\"x\": 21.0, \"y\": 42.0}"), std::string::npos) << json::dumps(read);
}

TEST(AgentPoseModel, ListReadAndApplyTheShippedModel) {
  zt::TempDir dir;
  const stdfs::path project = dir / "project";
  stdfs::create_directories(project);
  Value rows = Value::array();
  // Twelve frames numbered from 1, moving right by 10 a frame at a constant height with a 30 by 9
  // box. The count returns below as totalPoseFrameCount.
  for (int f = 1; f <= 12; ++f) rows.push_back({{"num", f}, {"x", 10.0 * f}, {"y", 40.0}, {"w", 30}, {"h", 9}});
  const std::string track_text = json::dumps(Value{{"track_data", rows}});
  zt::write_text(dir / "day1.track", track_text);

  // The extra key shows that a field the command does not know is no reason to refuse.
  const Value listed = eth::run_agent_command({{"command", "fish_pose.models.list"}, {"ignored", 1}});
  ASSERT_EQ(listed["ok"], true) << json::dumps(listed);
  const Value model_id = listed["result"]["defaultModelId"];
  // A model id of nothing but spaces counts as not given, so the default model from the list above
  // has to come back.
  const Value read = eth::run_agent_command({{"command", "fish_pose.model.read"}, {"modelId", "   "}});
  ASSERT_EQ(read["ok"], true) << json::dumps(read);
  EXPECT_EQ(read["result"]["model"]["modelId"], model_id);
  std::vector<std::string> keys;
  for (auto it = read["result"].begin(); it != read["result"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "registryEntry", "artifactPath"}));

  // No model is named here either; the summary file has to show that the default one was applied.
  const Value applied = eth::run_agent_command({{"command", "fish_pose.model.apply"},
                                                {"projectPath", project.string()},
                                                {"trackFile", (dir / "day1.track").string()}});
  ASSERT_EQ(applied["ok"], true) << json::dumps(applied);
  const Value& r = applied["result"];
  // Both outputs take the track's file name without its extension, so day1.track leads to
  // day1.fish-pose.json and day1.fish-pose-summary.json.
  const stdfs::path out = stdfs::weakly_canonical(project) / ".zorvela" / "keypoint" / "enriched-tracks";
  EXPECT_EQ(r["outputTrackPath"], (out / "day1.fish-pose.json").string());
  EXPECT_EQ(r["outputSummaryPath"], (out / "day1.fish-pose-summary.json").string());
  EXPECT_EQ(r["sourceTrackUnchanged"], true);
  EXPECT_EQ(r["modelReleaseStatus"], "bundled_baseline");
  EXPECT_EQ(r["modelPath"], "bundled-model-registry");
  EXPECT_EQ(r["totalPoseFrameCount"], 12);
  // Checks the source file itself instead of relying on the reply's sourceTrackUnchanged flag.
  EXPECT_EQ(zt::read_text(dir / "day1.track"), track_text);
  const Value written = json::loads(zt::read_text(out / "day1.fish-pose-summary.json"));
  EXPECT_EQ(written["modelId"], model_id);
  // Index 3 is the fourth row, frame 4; the status says its pose is an estimate from a template.
  EXPECT_EQ(json::loads(zt::read_text(out / "day1.fish-pose.json"))["track_data"][3]["native_pose_status"],
            "template_estimate");
}
