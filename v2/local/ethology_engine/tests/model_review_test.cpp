/*
 * Exercises three services over behavior models: listing saved detections, building a validation
 * report and renaming a prototype. The tests build JSON documents with the small helpers below,
 * write them to a temporary folder, call the service and compare its returned value, often as
 * dumped text so that key order and number form count too. Several tests build on themselves:
 * later calls reuse the model or file that earlier steps changed, so the order of their steps
 * matters. The rename tests go further and read the file back, after success, after failure and
 * after two processes have written to it in turn.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ethology_engine/model_review.h"
#include "ethology_engine/motif_model.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// A null count leaves the key out instead of storing a null, so the listing has to cope with a
// document that has no detectionCount. The count is a raw Value because the listing test also
// passes a fraction and a text.
Value detection(const Value& count, const char* version = "zorvela-behavior-model-detection-v1") {
  Value d = Value::object(
      {{"detectionVersion", version}, {"createdAt", "2026-01-01T00:00:00Z"}, {"modelId", "m1"}, {"trackId", "t"}});
  if (!count.is_null()) d["detectionCount"] = count;
  return d;
}

// The time is set after the text is written, since writing would move it to now again. Explicit
// ages give a fixed newest-first order without any sleeping between files.
void write_aged(const stdfs::path& path, const std::string& text, int age_seconds) {
  zt::write_text(path, text);
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

// A null label leaves the key out, which makes the rename code fall back on the prototype's id.
Value prototype(const char* id, const char* label) {
  Value p = Value::object({{"prototypeId", id}});
  if (label) p["label"] = label;
  return p;
}

Value model_with(Value prototypes) {
  return Value::object(
      {{"manifestVersion", "zorvela-behavior-model-v1"}, {"modelId", "m1"}, {"prototypes", std::move(prototypes)}});
}

}  // namespace

TEST(DetectionListing, NewestFirstSkippingWhatIsNoCurrentDetection) {
  zt::TempDir dir;
  // Nothing has created this folder yet, so the first listing shows that a missing project gives a
  // complete document with zero counts and not an error.
  const stdfs::path project = dir.path() / "p";
  const Value empty = eth::list_behavior_model_detections(project.string());
  EXPECT_EQ(json::dumps(empty), "{\"listVersion\": \"zorvela-behavior-model-detections-list-v1\", \"projectPath\": \"" +
                                    project.string() +
                                    "\", \"summary\": {\"outputCount\": 0, \"detectionCount\": 0}, \"outputs\": []}");

  const stdfs::path det = project / ".zorvela/behavior-models/detections";
  stdfs::create_directories(det / "sub");
  // A fractional count tells the two uses apart: the entry shows 2.7 unchanged, while the summary
  // adds just 2.
  write_aged(det / "a_old.json", json::dumps(detection(2.7)), 300);
  // The three leading bytes are a UTF-8 byte order mark. The reader must skip it, or this newest
  // document would fail to parse and drop out.
  write_aged(det / "z_new.json", "\xEF\xBB\xBF" + json::dumps(detection(Value(3))), 10);
  write_aged(det / "m_none.json", json::dumps(detection(Value())), 200);
  write_aged(det / "broken.json", "{not json", 100);
  write_aged(det / "list.json", "[1, 2]", 100);
  // This one parses and has a count of 5, but its version names another kind of detection, so
  // neither the entry nor its count may appear.
  write_aged(det / "other.json", json::dumps(detection(Value(5), "zorvela-behavior-pattern-detection-v1")), 50);
  write_aged(det / "unversioned.json", "{\"detectionCount\": 9}", 50);
  write_aged(det / "wrong.txt", json::dumps(detection(Value(7))), 5);
  // Its own content is valid, so only its place in a subfolder keeps it out: the listing doesn't
  // descend.
  write_aged(det / "sub" / "deep.json", json::dumps(detection(Value(11))), 5);
  // A folder whose name ends in .json shows that the extension alone doesn't make an entry; trying
  // to read it as a document would fail.
  stdfs::create_directories(det / "folder.json");
  // A link to a document outside the project keeps the path as found.
  write_aged(dir.path() / "outside.json", json::dumps(detection(Value(1))), 250);
  stdfs::create_symlink(dir.path() / "outside.json", det / "linked.json");
  // last_write_time follows links, so this sets the age of the target. 250 seconds puts the link
  // between m_none at 200 and a_old at 300.
  stdfs::last_write_time(det / "linked.json", stdfs::file_time_type::clock::now() - std::chrono::seconds(250));

  const Value list = eth::list_behavior_model_detections(project.string());
  EXPECT_EQ(list["summary"]["outputCount"], 4);
  // Terms in file order: z_new gives 3, m_none has no count and gives 0, the link gives 1 and
  // a_old is cut from 2.7 to 2, which makes 6.
  EXPECT_EQ(list["summary"]["detectionCount"], 3 + 0 + 1 + 2);
  std::vector<std::string> paths;
  for (const Value& e : list["outputs"]) paths.push_back(e["detectionsPath"]);
  // Ages of 10, 200, 250 and 300 seconds fix this order. Names would sort differently, so an order
  // by name would show up here.
  EXPECT_EQ(paths,
            (std::vector<std::string>{".zorvela/behavior-models/detections/z_new.json",
                                      ".zorvela/behavior-models/detections/m_none.json", (det / "linked.json").string(),
                                      ".zorvela/behavior-models/detections/a_old.json"}));
  EXPECT_TRUE(list["outputs"][1]["detectionCount"].is_null());
  EXPECT_EQ(json::dumps(list["outputs"][3]["detectionCount"]), "2.7");
  std::vector<std::string> keys;
  for (auto it = list["outputs"][0].begin(); it != list["outputs"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"detectionsPath", "createdAt", "modelId", "trackId", "detectionCount"}));

  // A text as count makes the whole listing fail; it is not passed over like the stray files
  // above. It comes last because the bad file would break each earlier check.
  write_aged(det / "bad_count.json", json::dumps(detection(Value("many"))), 1);
  EXPECT_NE(zt::failure_of([&] { eth::list_behavior_model_detections(project.string()); }), "");
}

TEST(ValidationReport, StatusRulesAndReviewRecords) {
  Value examples = Value::array();
  for (int i = 0; i < 10; ++i) examples.push_back(i);
  Value stable = prototype("p1", "Burst");
  stable["stability"] = Value::object({{"consensus", "stable"}});
  stable["examples"] = examples;
  stable["errorProfile"] = Value::object({{"reviewStatus", "needs_review"}});
  Value candidate = prototype("p2", "Glide");
  candidate["stability"] = Value::object({{"consensus", "candidate"}});
  // The bare text among the prototypes is passed over, which is why the summary counts 2 and not
  // 3.
  Value model = model_with(Value::array({stable, candidate, "not a record"}));
  // A trainSampleCount of 0 counts as not given, so the report shows sampleCount, 120, in its
  // place. The empty stability object has no stable count to offer and gives null.
  model["training"] = Value::object({{"split", Value::object({{"testUnitIds", Value::array({"u1"})}})},
                                     {"trainSampleCount", 0},
                                     {"sampleCount", 120},
                                     {"testSampleCount", 30},
                                     {"stability", Value::object()},
                                     {"holdoutEvaluation", Value::object({{"matchRate", 0.8}})}});

  const Value ready =
      eth::build_motif_validation_report(Value::object({{"model", model}, {"modelPath", "/nowhere.json"}}));
  // A prototype that is merely a candidate doesn't hold the status back, as long as held-out units
  // are recorded.
  EXPECT_EQ(ready["status"], "ready");
  // With a usable inline model the given path is neither opened nor echoed. The path doesn't
  // exist, so an attempt to read it would fail.
  EXPECT_TRUE(ready["modelPath"].is_null());
  EXPECT_EQ(
      json::dumps(ready["summary"]),
      "{\"prototypeCount\": 2, \"trainSampleCount\": 120, \"testSampleCount\": 30, \"stablePrototypeCount\": null, "
      "\"holdoutMatchRate\": 0.8}");
  // The count covers all ten examples although the report lists just the first five.
  EXPECT_EQ(ready["prototypeReports"][0]["exampleCount"], 10);
  EXPECT_EQ(json::dumps(ready["prototypeReports"][0]["examples"]), "[0, 1, 2, 3, 4]");
  EXPECT_EQ(ready["prototypeReports"][0]["reviewStatus"], "needs_review");
  EXPECT_EQ(json::dumps(ready["prototypeReports"][1]["examples"]), "[]");
  EXPECT_TRUE(ready["prototypeReports"][1]["errorProfile"].is_null());
  EXPECT_TRUE(ready["prototypeReports"][1]["reviewStatus"].is_null());

  // Removing the split causes the first warning. The second appears once although two prototypes
  // cause it: p2 is now unstable and p3 is not_estimated.
  Value weak = model;
  weak["training"].erase("split");
  weak["prototypes"][1]["stability"]["consensus"] = "unstable";
  weak["prototypes"].push_back(
      Value::object({{"prototypeId", "p3"}, {"stability", Value::object({{"consensus", "not_estimated"}})}}));
  const Value provisional = eth::build_motif_validation_report(Value::object({{"model", weak}}));
  EXPECT_EQ(provisional["status"], "provisional");
  EXPECT_EQ(json::dumps(provisional["warnings"]),
            "[\"No held-out subject/tank units are recorded for this model.\", "
            "\"At least one motif lacks stable bootstrap/consensus support.\"]");

  const Value blocked = eth::build_motif_validation_report(Value::object({{"model", model_with(Value::array())}}));
  EXPECT_EQ(blocked["status"], "blocked");
  EXPECT_EQ(json::dumps(blocked["blockers"]), "[\"Model has no prototypes.\"]");
  // An empty prototype list is counted as 0, whereas the sample count is null because this model
  // has no training record at all.
  EXPECT_EQ(blocked["summary"]["prototypeCount"], 0);
  EXPECT_TRUE(blocked["summary"]["trainSampleCount"].is_null());

  // From the project store when the inline model is no record.
  zt::TempDir dir;
  const std::string project = (dir.path() / "p").string();
  // An inline model that is a text is ignored as if absent, so the request then lacks a source.
  EXPECT_EQ(zt::failure_of([] {
              eth::build_motif_validation_report(Value::object({{"model", "text"}}));
            }),
            "projectPath or modelPath is required");
  EXPECT_EQ(zt::failure_of([&] {
              eth::build_motif_validation_report(Value::object({{"projectPath", project}}));
            }),
            "behavior model not found: " + eth::default_latest_model_path(project));
  stdfs::create_directories(eth::default_model_dir(project));
  zt::write_text(eth::default_model_dir(project) + "/m1.json", json::dumps(model));
  // The id is trimmed before it becomes a file name, and the unusable inline model doesn't stop
  // the stored one from being read.
  const Value stored = eth::build_motif_validation_report(
      Value::object({{"projectPath", project}, {"modelId", " m1 "}, {"model", "text"}}));
  EXPECT_EQ(stored["modelPath"], eth::default_model_dir(project) + "/m1.json");
  EXPECT_EQ(stored["modelId"], "m1");

  Value odd = model;
  // A split of the wrong type is an error. Were it treated as missing, the report would come back
  // as provisional instead.
  odd["training"]["split"] = Value::array({"u1"});
  EXPECT_NE(zt::failure_of([&] { eth::build_motif_validation_report(Value::object({{"model", odd}})); }), "");
}

TEST(PrototypeRename, KeepsLearnedLabelAndHistory) {
  zt::TempDir dir;
  const std::string project = (dir.path() / "p").string();
  const std::string path = eth::default_model_dir(project) + "/m1.json";
  Value unlabeled = prototype("p2", nullptr);
  // This text stands where a list of renames belongs; the third rename below has to replace it and
  // not append to it.
  unlabeled["nameHistory"] = "garbage";
  stdfs::create_directories(eth::default_model_dir(project));
  unlabeled["tags"] = Value::array({"old"});
  zt::write_text(path,
                 json::dumps(model_with(Value::array({prototype("p1", "Burst"), unlabeled, prototype("p1", "Twin")}))));

  // Id and label are trimmed, a blank source becomes "operator", and of the four tags the blank
  // and the number are dropped.
  const Value first =
      eth::rename_behavior_model_prototype(Value::object({{"projectPath", project},
                                                          {"modelId", "m1"},
                                                          {"prototypeId", " p1 "},
                                                          {"label", " Fast burst "},
                                                          {"source", " "},
                                                          {"tags", Value::array({"a", " ", 3, " b "})}}));
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"model", "prototype", "modelPath", "specificModelPath", "latestModelPath"}));
  EXPECT_EQ(first["prototype"]["learnedLabel"], "Burst");
  EXPECT_EQ(first["prototype"]["label"], "Fast burst");
  EXPECT_EQ(json::dumps(first["prototype"]["tags"]), "[\"a\", \"b\"]");
  EXPECT_EQ(first["prototype"]["nameHistory"][0]["from"], "Burst");
  EXPECT_EQ(first["prototype"]["nameHistory"][0]["source"], "operator");
  EXPECT_EQ(first["model"]["prototypes"][2]["label"], "Twin");  // only the first match
  // Naming the model by project and id writes both the specific file and the latest copy, byte for
  // byte the same.
  EXPECT_EQ(zt::read_text(path), zt::read_text(eth::default_latest_model_path(project)));

  // Naming it by path alone updates just that file. Tags that are not a list leave the earlier
  // ones in place.
  const Value second = eth::rename_behavior_model_prototype(Value::object({{"modelPath", path},
                                                                           {"prototypeId", "p1"},
                                                                           {"label", "Dart"},
                                                                           {"source", "curator"},
                                                                           {"operatorDescription", "quick turn"},
                                                                           {"tags", "single"}}));
  EXPECT_EQ(json::dumps(second).find("latestModelPath"), std::string::npos);
  const Value& p1 = second["prototype"];
  // The learned label is fixed by the first rename. Later ones record the previous label in the
  // history, here "Fast burst", and leave this one alone.
  EXPECT_EQ(p1["learnedLabel"], "Burst");
  EXPECT_EQ(p1["nameHistory"].size(), 2u);
  EXPECT_EQ(p1["nameHistory"][1]["from"], "Fast burst");
  EXPECT_EQ(p1["nameHistory"][1]["to"], "Dart");
  EXPECT_EQ(p1["nameHistory"][1]["source"], "curator");
  EXPECT_EQ(json::dumps(p1["tags"]), "[\"a\", \"b\"]");
  EXPECT_EQ(p1["operatorDescription"], "quick turn");

  // With no label to start from, the id serves as both the learned label and the history's "from".
  const Value third = eth::rename_behavior_model_prototype(
      Value::object({{"modelPath", path}, {"prototypeId", "p2"}, {"label", "Hover"}}));
  EXPECT_EQ(third["prototype"]["learnedLabel"], "p2");
  EXPECT_EQ(third["prototype"]["nameHistory"].size(), 1u);
  EXPECT_EQ(third["prototype"]["nameHistory"][0]["from"], "p2");
  keys.clear();
  for (auto it = third["prototype"].begin(); it != third["prototype"].end(); ++it) keys.push_back(it.key());
  // Existing keys keep their place and new ones go to the end, learnedLabel before label.
  EXPECT_EQ(keys, (std::vector<std::string>{"prototypeId", "nameHistory", "tags", "learnedLabel", "label"}));
}

TEST(PrototypeRename, FailuresLeaveTheFileAsItWas) {
  zt::TempDir dir;
  const std::string path = (dir.path() / "m.json").string();
  // The second id is the number 7, so that the request for "7" below proves ids are not converted
  // to text before they are compared.
  const std::string text =
      json::dumps(model_with(Value::array({prototype("p1", "Burst"), Value::object({{"prototypeId", 7}})})));
  zt::write_text(path, text);
  struct Case {
    Value request;
    std::string message;
  };
  // Requests with several gaps pin the order of the checks: the second lacks an id and a label
  // too, yet the missing file is reported first. A label of 5 counts as no label.
  const std::vector<Case> cases = {
      {Value::object({{"prototypeId", "p1"}, {"label", "x"}}), "projectPath or modelPath is required"},
      {Value::object({{"modelPath", path + ".missing"}}), "behavior model not found: " + path + ".missing"},
      {Value::object({{"modelPath", path}, {"label", "x"}}), "prototypeId is required"},
      {Value::object({{"modelPath", path}, {"prototypeId", "p1"}, {"label", 5}}), "label is required"},
      {Value::object({{"modelPath", path}, {"prototypeId", "nope"}, {"label", "x"}}), "prototype not found: nope"},
      {Value::object({{"modelPath", path}, {"prototypeId", "7"}, {"label", "x"}}), "prototype not found: 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zt::failure_of([&] { eth::rename_behavior_model_prototype(c.request); }), c.message)
        << json::dumps(c.request);
    // Compared after each case, because the cases share one file and a stray write would distort
    // those that follow.
    EXPECT_EQ(zt::read_text(path), text);
  }
  const std::string broken = (dir.path() / "broken.json").string();
  zt::write_text(broken, "{\"prototypes\": [");
  EXPECT_NE(zt::failure_of([&] {
              eth::rename_behavior_model_prototype(
                  Value::object({{"modelPath", broken}, {"prototypeId", "p1"}, {"label", "x"}}));
            }),
            "");
  EXPECT_EQ(zt::read_text(broken), "{\"prototypes\": [");
}

// Each rename reads the whole file, changes one prototype and writes everything back. Without
// exclusion across processes, one side would overwrite the other's prototype with an older state.
TEST(PrototypeRename, TwoProcessesRenamingOneModelLoseNothing) {
  zt::TempDir dir;
  const std::string path = (dir.path() / "m.json").string();
  zt::write_text(path, json::dumps(model_with(Value::array({prototype("p1", "A"), prototype("p2", "B")}))));
  constexpr int kRounds = 25;
  const auto rename_many = [&](const char* id) {
    for (int i = 0; i < kRounds; ++i)
      eth::rename_behavior_model_prototype(Value::object(
          {{"modelPath", path}, {"prototypeId", id}, {"label", std::string(id) + "-" + std::to_string(i)}}));
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit in all cases. Returning would run the rest of the test program
  // a second time, and normal unwinding would run the destructor of dir while the parent still
  // works in it.
  if (child == 0) {
    int code = 0;
    try {
      rename_many("p1");
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  rename_many("p2");
  int status = 0;
  // The parent waits before reading, since the child may still be writing after the parent's own
  // loop has ended.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const Value model = json::loads(zt::read_text(path));
  EXPECT_EQ(model["prototypes"][0]["label"], "p1-24");
  EXPECT_EQ(model["prototypes"][1]["label"], "p2-24");
  // The final labels alone could hide a loss in the middle of the run; 25 history entries for each
  // prototype show that each rename survived.
  EXPECT_EQ(model["prototypes"][0]["nameHistory"].size(), static_cast<std::size_t>(kRounds));
  EXPECT_EQ(model["prototypes"][1]["nameHistory"].size(), static_cast<std::size_t>(kRounds));
}
