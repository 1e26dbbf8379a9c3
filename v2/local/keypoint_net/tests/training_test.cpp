/*
 * Trains the template model on small data sets in temporary folders and checks its medians,
 * counts, hold-out, quality flags, model file and error texts. write_set lays out registry,
 * annotations and samples and returns the registry path that train_pose_template_model then reads.
 * annotation_features, load_annotations and status_counts are also called directly, so a failure
 * in the long training test can be narrowed to one step.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "keypoint_net/keypoint_net.h"
#include "testing/support.h"

namespace kn = zorvela::keypoint_net;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using json::Value;

namespace {

Value annotation(double hx, double hy, double tx, double ty, Value centerline = Value::array(),
                 const char* status = "ok") {
  return {{"status", status},
          {"head", {{"x", hx}, {"y", hy}}},
          {"tail_tip", {{"x", tx}, {"y", ty}}},
          {"centerline", centerline}};
}

Value points(std::initializer_list<std::pair<double, double>> pts) {
  Value out = Value::array();
  for (auto [x, y] : pts) out.push_back({{"x", x}, {"y", y}});
  return out;
}

// A registry with one data set whose annotations and samples the test gives.
std::string write_set(const zt::TempDir& dir, const Value& annotations, const Value& samples,
                      const Value& id = "set-1") {
  stdfs::create_directories(dir / "datasets" / "d1" / "annotations");
  zt::write_text(dir / "datasets" / "d1" / "annotations" / "fish-pose-annotations.json",
                 json::dumps(Value{{"schema", "zorvela-keypoint-annotations-v1"}, {"annotations", annotations}}));
  zt::write_text(dir / "datasets" / "d1" / "samples.json", json::dumps(samples));
  // The entry names no annotations file, so the loader has to find the one written above at its
  // default place. dataset_dir is relative and resolves against the registry's folder.
  Value entry = {{"files", {{"dataset_dir", "datasets/d1"}}}};
  // A null id leaves dataset_id out, which makes the model id fall back to
  // fish-pose-template-baseline.
  if (!id.is_null()) entry["dataset_id"] = id;
  zt::write_text(dir / "registry.json", json::dumps(Value{{"datasets", Value::array({entry})}}));
  return (dir / "registry.json").string();
}

}  // namespace

TEST(PoseModelTraining, WorkedFeatures) {
  const Value sample = {{"crop_width", 180}, {"crop_height", 120}, {"group", "g"}, {"filename", "a.mp4"}};
  // The body runs 90 px, from x 10 to x 100, and 90 over the crop width of 180 gives the scale
  // 0.5. The offsets from the axis are 0, 5, 5, 0 and 0, a mean of 2, and 2 / 90 = 1/45. The
  // points reach from 0 to 90 along the axis, so the coverage is 1.
  auto f = kn::annotation_features(
      "s1", annotation(10, 90, 100, 90, points({{10, 90}, {40, 95}, {70, 85}, {100, 90}, {55, 90}})), &sample);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["bodyLengthCropPx"], 90.0);
  EXPECT_EQ((*f)["bodyLengthToCropScale"], 0.5);
  EXPECT_EQ((*f)["axisAngleDeg"], 0.0);
  EXPECT_EQ((*f)["centerlinePointCount"], 5);
  EXPECT_DOUBLE_EQ((*f)["meanAbsLateralOffset"].get<double>(), 1.0 / 45.0);
  EXPECT_EQ((*f)["longitudinalCoverage"], 1.0);
  EXPECT_EQ((*f)["strictCenterline"], true);
  EXPECT_EQ(
      (*kn::annotation_features("s", annotation(10, 90, 100, 90, points({{10, 90}, {40, 95}, {70, 85}, {100, 90}})),
                                &sample))["strictCenterline"],
      false);
  // With neither centerline nor sample the offset is 0, the coverage 1, and the length is divided
  // by 1, so the scale stays 90.
  auto none = kn::annotation_features("s", annotation(10, 90, 100, 90), nullptr);
  EXPECT_EQ((*none)["meanAbsLateralOffset"], 0.0);
  EXPECT_EQ((*none)["longitudinalCoverage"], 1.0);
  EXPECT_EQ((*none)["bodyLengthToCropScale"], 90.0);
  // The axis points from head to tail: going from y 90 to y 50 gives -90, and swapped ends would
  // give 90.
  EXPECT_EQ((*kn::annotation_features("s", annotation(10, 90, 10, 50), nullptr))["axisAngleDeg"], -90.0);
  EXPECT_FALSE(kn::annotation_features("s", annotation(10, 90, 100, 90, Value::array(), "OK"), nullptr));
  EXPECT_FALSE(kn::annotation_features("s", annotation(10, 90, 100, 90, Value::array(), "uncertain"), nullptr));
  // A body of 1.5 px is too short to use, while exactly 2.0 is accepted.
  EXPECT_FALSE(kn::annotation_features("s", annotation(0, 0, 1.5, 0), nullptr));
  EXPECT_TRUE(kn::annotation_features("s", annotation(0, 0, 2.0, 0), nullptr));
}

TEST(PoseModelTraining, MediansHoldOutFlagsAndTheModelFile) {
  struct Tie {
    std::vector<int> counts;
    int want;
  };
  // A median that falls on a half goes to the even number: 4 and 5 give 4.5 and then 4, 5 and 6
  // give 5.5 and then 6. Records without points stay out, so 0, 0, 7 gives 7, and when no record
  // has points the default is 5.
  for (const Tie& t : std::vector<Tie>{{{4, 5}, 4}, {{5, 6}, 6}, {{0, 0, 7}, 7}, {{0}, 5}}) {
    zt::TempDir dir;
    Value anns = Value::object();
    for (std::size_t i = 0; i < t.counts.size(); ++i) {
      Value line = Value::array();
      for (int k = 0; k < t.counts[i]; ++k) line.push_back({{"x", 10 + k}, {"y", 90}});
      anns["s" + std::to_string(i)] = annotation(10, 90, 100, 90, line);
    }
    Value m = kn::train_pose_template_model(write_set(dir, anns, Value::array()));
    EXPECT_EQ(m["template"]["centerlinePointCountMedian"], t.want);
  }
  zt::TempDir dir;
  Value anns = Value::object(), samples = Value::array();
  const std::string files = "abcdefg";
  // Record 19 has no centerline, so 19 of the 20 are strict. i % 7 spreads the records over seven
  // videos: a to f get three each, g gets two.
  for (int i = 0; i < 20; ++i) {
    Value line = Value::array();
    for (int k = 0; k < 5; ++k) line.push_back({{"x", 10 + 18 * k}, {"y", 90}});
    anns["s" + std::to_string(i)] = annotation(10, 90, 100, 90, i < 19 ? line : Value::array());
    samples.push_back({{"sample_id", "s" + std::to_string(i)},
                       {"group", i % 2 ? "Ünter" : "b"},
                       {"filename", std::string(1, files[i % 7]) + ".mp4"}});
  }
  // A value that is no object counts in annotationCount but has no status, while the bad record
  // counts in both. Hence 22 annotations but 21 statuses.
  anns["odd"] = 3;
  anns["bad"] = annotation(1, 1, 50, 50, Value::array(), "bad");
  const std::string reg = write_set(dir, anns, samples);
  const auto out = dir / "models" / "new" / "m.json";
  Value m = kn::train_pose_template_model(reg, std::nullopt, out.string());
  EXPECT_EQ(m["modelId"], "set-1-template-baseline");
  EXPECT_EQ(m["training"]["annotationCount"], 22);
  EXPECT_EQ(m["training"]["okHeadTailCount"], 20);
  EXPECT_EQ(m["training"]["strictCenterlineCount"], 19);
  EXPECT_EQ(m["training"]["statusCounts"].dump(), R"({"ok":20,"bad":1})");
  EXPECT_EQ(m["training"]["groups"].dump(), "[\"b\",\"\xC3\x9Cnter\"]");
  EXPECT_EQ(m["training"]["videoCount"], 7);
  // Sorted a..g: a and f are held out (three records each).
  EXPECT_EQ(m["training"]["holdoutCount"], 6);
  // The hold-out takes whole videos, places 0 and 5 of the sorted names, which leaves 20 - 6 = 14
  // records.
  EXPECT_EQ(m["training"]["trainCount"], 14);
  EXPECT_EQ(m["qc"]["usableForBodyAxis"], true);
  // Twenty strict centerlines are needed and there are 19; the retraining below supplies the last
  // one.
  EXPECT_EQ(m["qc"]["usableForCenterline"], false);
  const std::string text = zt::read_text(out);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\xC3\x9Cnter"), std::string::npos);
  EXPECT_EQ(json::loads(text), m);
  // The twentieth strict record.
  Value line = Value::array();
  for (int k = 0; k < 5; ++k) line.push_back({{"x", 10 + 18 * k}, {"y", 90}});
  anns["s19"] = annotation(10, 90, 100, 90, line);
  EXPECT_EQ(kn::train_pose_template_model(write_set(dir, anns, samples))["qc"]["usableForCenterline"], true);

  // Nine records, twenty strict ones: the two flags at their edges.
  zt::TempDir nine;
  Value nine_anns = Value::object();
  for (int i = 0; i < 9; ++i) nine_anns["s" + std::to_string(i)] = annotation(10, 90, 100, 90);
  EXPECT_EQ(
      kn::train_pose_template_model(write_set(nine, nine_anns, Value::array(), nullptr))["qc"]["usableForBodyAxis"],
      false);
  EXPECT_EQ(kn::train_pose_template_model(write_set(nine, nine_anns, Value::array(), nullptr))["modelId"],
            "fish-pose-template-baseline");
  // The tenth record turns usableForBodyAxis true where nine gave false, and none of them has a
  // centerline.
  nine_anns["s9"] = annotation(10, 90, 100, 90);
  EXPECT_EQ(kn::train_pose_template_model(write_set(nine, nine_anns, Value::array()))["qc"]["usableForBodyAxis"], true);
}

TEST(PoseModelTraining, ErrorTexts) {
  zt::TempDir dir;
  const std::string reg = write_set(dir, Value{{"a", annotation(1, 1, 2, 1, Value::array(), "bad")}}, Value::array());
  EXPECT_EQ(zt::failure_of([&] { kn::train_pose_template_model(reg); }),
            "No usable ok head/tail annotations found for native fish-pose template model.");
  // Ids are quoted as Python's repr does it: in double quotes when the text holds an apostrophe,
  // in single ones otherwise.
  EXPECT_EQ(zt::failure_of([&] { kn::train_pose_template_model(reg, std::string("it's")); }),
            "Dataset \"it's\" not found in " + reg);
  EXPECT_EQ(zt::failure_of([&] { kn::train_pose_template_model(reg, std::string("abc")); }),
            "Dataset 'abc' not found in " + reg);
  // Entries that are no objects cannot be chosen, but the list is not empty, so the refusal says
  // that None was not found, not that no data set is registered.
  zt::write_text(dir / "registry.json", R"({"datasets": [1, "x"]})");
  EXPECT_EQ(zt::failure_of([&] { kn::train_pose_template_model(reg); }), "Dataset None not found in " + reg);
  zt::write_text(dir / "registry.json", R"({"datasets": []})");
  EXPECT_EQ(zt::failure_of([&] { kn::train_pose_template_model(reg); }), "No fish-pose datasets registered in " + reg);
  zt::write_text(dir / "registry.json", R"({"datasets": [{"files": {"dataset_dir": 3}}]})");
  EXPECT_EQ(zt::failure_of([&] { kn::train_pose_template_model(reg); }),
            "Selected fish-pose dataset has no dataset_dir in registry.");
  EXPECT_FALSE(stdfs::exists(dir / "m.json"));
}

TEST(PoseModelTraining, EmbeddedSamplesWinOverTheSampleFile) {
  zt::TempDir dir;
  stdfs::create_directories(dir / "datasets" / "d1");
  zt::write_text(
      dir / "datasets" / "d1" / "samples.json",
      R"([{"sample_id": "a", "crop_width": 180, "frame_num": 12}, {"sample_id": 0}, {"sample_id": 12, "x": 1}])");
  zt::write_text(dir / "datasets" / "d1" / "labels.json",
                 R"({"samples": [{"sample_id": "a", "crop_width": 200, "image": "i.jpg"}], "annotations": {}})");
  const Value entry = json::loads(R"({"files": {"dataset_dir": "datasets/d1", "annotations": "labels.json"}})");
  auto loaded = kn::load_annotations(entry, (dir / "datasets" / "d1").string());
  // The two records with id a are merged key by key: crop_width 200 replaces 180, frame_num stays
  // from the sample file, and image is added at the end.
  EXPECT_EQ(loaded.samples["a"].dump(), R"({"sample_id":"a","crop_width":200,"frame_num":12,"image":"i.jpg"})");
  EXPECT_TRUE(loaded.samples.contains("12"));
  // A record without a status counts as unlabeled, e is no object and is skipped, and the keys
  // keep the order in which they were first met.
  EXPECT_EQ(
      kn::status_counts(
          json::loads(R"({"a": {"status": "ok"}, "b": {}, "c": {"status": "bad"}, "d": {"status": "ok"}, "e": 1})"))
          .dump(),
      R"({"ok":2,"unlabeled":1,"bad":1})");
  // A status that is not text is counted under its str() form.
  EXPECT_EQ(kn::status_counts(json::loads(R"({"a": {"status": ["x", null]}, "b": {"status": {"k": true}}})")).dump(),
            R"({"['x', None]":1,"{'k': True}":1})");
}
