/*
 * Checks the steps that turn motion samples into a stored model, each called directly: clustering,
 * splitting by independent unit, building and labeling prototypes, testing a frozen detector, and
 * finding models on disk. Most inputs are made so that a distance or an index can be read straight
 * from the result, for example vectors with a single nonzero coordinate. Some functions write into
 * the records they are given, so several tests look at the arguments after the call as well as at
 * the result. The last test runs the training entry point with requests that it must refuse.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;
using Vectors = std::vector<std::vector<double>>;

namespace {

// Gives the message of a standard exception and an empty text when nothing is thrown. Anything
// else that is thrown passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The vector has a single value, so against a center of 0 the distance of a sample is simply the
// number passed in. Frames and states are the same for each sample, which the episode count below
// depends on.
Value member_sample(const std::string& id, const std::string& track, double distance) {
  Value s = Value::object();
  s["sampleId"] = id;
  s["trackId"] = track;
  s["startFrame"] = 1;
  s["endFrame"] = 9;
  s["startSec"] = 0.0;
  s["endSec"] = 0.3;
  s["stateSequenceLabel"] = "Cruise -> Pause";
  s["stateSequence"] = Value::array({"cruise", "pause"});
  s["zoneSequence"] = Value::array({"left_zone", "left_zone"});
  s["normalizedVector"] = Value::array({distance});
  s["featureVector"] = Value(std::vector<double>(17, 1.0));
  return s;
}

// With zero passes the centers are still the seeds. Vector i holds the value i, so the returned
// numbers are the positions chosen as seeds.
std::vector<double> seeds(std::size_t n, std::int64_t k) {
  Vectors v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({static_cast<double>(i)});
  std::vector<double> out;
  for (const auto& c : eth::train_kmeans(v, k, 0).second) out.push_back(c[0]);
  return out;
}

}  // namespace

TEST(KMeans, SeedsTiesEmptyClustersAndLimits) {
  // Seeds are spread evenly from the first to the last vector and halves round to the even
  // position. Here the middle is 2.5 and becomes 2; for 4 vectors and 3 clusters it is 1.5 and
  // also becomes 2.
  EXPECT_EQ(seeds(6, 3), (std::vector<double>{0, 2, 5}));
  EXPECT_EQ(seeds(10, 4), (std::vector<double>{0, 3, 6, 9}));
  EXPECT_EQ(seeds(4, 3), (std::vector<double>{0, 2, 3}));
  EXPECT_EQ(seeds(8, 5), (std::vector<double>{0, 2, 4, 5, 7}));

  auto [a, c] = eth::train_kmeans({{0, 0}, {0, 0}, {0, 0}, {10, 10}}, 3);
  // The seeds are positions 0, 2 and 3, so clusters 0 and 1 start at the same point. Ties go to
  // the lower number, which leaves cluster 1 empty.
  EXPECT_EQ(a, (std::vector<std::int64_t>{0, 0, 0, 2}));
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1], (std::vector<double>{0, 0}));  // no members: keeps its seed
  EXPECT_EQ(c[2], (std::vector<double>{10, 10}));

  EXPECT_TRUE(eth::train_kmeans({}, 3).first.empty());
  // A cluster count of 0 is raised to 1. A single cluster gets its mean and assignments even
  // though zero passes are asked for.
  auto one = eth::train_kmeans({{1, 2}, {3, 4}}, 0, 0);
  EXPECT_EQ(one.first, (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(one.second, (Vectors{{2, 3}}));
  // Ten clusters are cut down to the three vectors there are, and each vector becomes its own
  // cluster.
  auto each = eth::train_kmeans({{0}, {5}, {9}}, 10);
  EXPECT_EQ(each.first, (std::vector<std::int64_t>{0, 1, 2}));
  auto none = eth::train_kmeans({{0}, {5}, {9}}, 2, 0);
  // With more than one cluster, zero passes leave -1 as the mark for a vector that was never
  // assigned.
  EXPECT_EQ(none.first, (std::vector<std::int64_t>{-1, -1, -1}));
  // One pass: centers are the means of that pass.
  auto pass = eth::train_kmeans({{0}, {1}, {9}, {10}}, 2, 1);
  // The seeds are 0 and 10, so the pass groups 0 with 1 and 9 with 10, and the new centers replace
  // the seeds.
  EXPECT_EQ(pass.second, (Vectors{{0.5}, {9.5}}));
  // Equal distance to clusters 1 and 2 goes to 1.
  auto tie = eth::train_kmeans({{0}, {5}, {4}, {9}, {6}}, 3, 1);  // seeds 0, 4, 6
  EXPECT_EQ(tie.first[1], 1);

  EXPECT_EQ(eth::most_common_text({}), "unknown");
  // A tie goes to the text that sorts first, not to the one seen first. An empty text competes
  // like the others, as the last case shows.
  EXPECT_EQ(eth::most_common_text({"B", "A", "B", "A"}), "A");
  EXPECT_EQ(eth::most_common_text({"A", "B", "B"}), "B");
  EXPECT_EQ(eth::most_common_text({"", "", "x"}), "");
}

TEST(IndependentUnits, UnitsFromMetadataAndSplits) {
  // Subject and tank together form the unit's id, with the tank first and trimmed. The session is
  // recorded but takes no part in the id.
  const Value u = eth::scientific_unit_from_metadata(
      "t", Value::object({{"tankId", " T1 "}, {"rodiZa", "F3"}, {"sessionId", "S9"}}));
  EXPECT_EQ(json::dumps(u),
            "{\"independentUnitId\": \"T1::F3\", \"independentUnitKind\": \"subject_tank\", "
            "\"subjectId\": \"F3\", \"tankId\": \"T1\", \"sessionId\": \"S9\"}");
  // A blank value counts as missing, so the search goes on to the next key. A subject without a
  // tank is a weaker kind of unit.
  const Value partial =
      eth::scientific_unit_from_metadata("t", Value::object({{"subject_id", ""}, {"animalId", "A4"}}));
  EXPECT_EQ(partial["independentUnitId"], "A4");
  EXPECT_EQ(partial["independentUnitKind"], "partial_subject_or_tank");
  // A number is not accepted as a subject. The fallback is the track id, taken with its spaces.
  EXPECT_EQ(eth::scientific_unit_from_metadata(" t ", Value::object({{"subjectId", 4}}))["independentUnitId"], " t ");
  EXPECT_EQ(eth::scientific_unit_from_metadata("t", Value::array())["independentUnitKind"], "fallback_track");

  // Zero-padded ids sort as text in the same order as by number, so the expected test units can be
  // read off by position.
  auto split_of = [](int units) {
    std::vector<Value> summaries;
    for (int i = 0; i < units; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "u%02d", i);
      summaries.push_back(Value::object(
          {{"trackId", std::string("t") + id}, {"independentUnitId", id}, {"independentUnitKind", "subject_tank"}}));
    }
    return eth::build_independent_unit_split(summaries);
  };
  EXPECT_EQ(json::dumps(split_of(4)["testUnitIds"]), "[]");
  EXPECT_EQ(split_of(4)["cautions"].size(), 1u);
  // From five units on, every fifth one is held out: nine units still give one, and the tenth adds
  // u09.
  EXPECT_EQ(json::dumps(split_of(5)["testUnitIds"]), "[\"u04\"]");
  EXPECT_EQ(json::dumps(split_of(9)["testUnitIds"]), "[\"u04\"]");
  EXPECT_EQ(json::dumps(split_of(10)["testUnitIds"]), "[\"u04\", \"u09\"]");
  EXPECT_EQ(json::dumps(split_of(15)["testUnitIds"]), "[\"u04\", \"u09\", \"u14\"]");
  EXPECT_TRUE(split_of(15)["cautions"].empty());
  EXPECT_EQ(split_of(10)["trainTrackIds"].size(), 8u);

  // Two tracks share unit x and must land on the same side of the split. The empty record becomes
  // an unknown track and unit, and the kind shown for x is that of its second record.
  const Value shared = eth::build_independent_unit_split(
      {Value::object({{"trackId", "b"}, {"independentUnitId", "x"}, {"independentUnitKind", "subject_tank"}}),
       Value::object(
           {{"trackId", "a"}, {"independentUnitId", "x"}, {"independentUnitKind", "partial_subject_or_tank"}}),
       Value::object()});
  EXPECT_EQ(json::dumps(shared["trainTrackIds"]), "[\"a\", \"b\", \"unknown\"]");
  EXPECT_EQ(json::dumps(shared["unitKinds"]), "{\"unknown\": \"fallback_track\", \"x\": \"partial_subject_or_tank\"}");
  EXPECT_EQ(shared["cautions"].size(), 2u);
  const Value empty = eth::build_independent_unit_split({});
  EXPECT_EQ(empty["unitCount"], 0);
  EXPECT_EQ(json::dumps(empty["cautions"]),
            "[\"Fewer than 5 independent subject/tank units; no held-out test unit was created.\"]");
}

TEST(Prototypes, RecordsPercentilesLabelsAndDescriptors) {
  // The distances are 1 to n, so the percentile directly shows which rank was picked; it is a
  // distance that occurs, not one interpolated between two.
  auto p95_of = [](int n) {
    std::vector<Value> members;
    for (int i = 0; i < n; ++i)
      members.push_back(member_sample("s" + std::to_string(i), "t" + std::to_string(i % 4), i + 1.0));
    return eth::prototype_from_members(2, members, {0.0})["distanceStats"]["p95"].get<double>();
  };
  EXPECT_EQ(p95_of(19), 19.0);  // the largest
  EXPECT_EQ(p95_of(20), 19.0);  // index 18
  EXPECT_EQ(p95_of(1), 1.0);

  std::vector<Value> members;
  // Six samples on each of two tracks, with distances that repeat 0, 1, 2, so each distance occurs
  // four times.
  for (int i = 0; i < 12; ++i) members.push_back(member_sample("s" + std::to_string(i), i < 6 ? "a" : "b", i % 3));
  const Value p = eth::prototype_from_members(0, members, {0.0});
  EXPECT_EQ(p["prototypeId"], "motif_01");
  EXPECT_EQ(p["label"], "Cruise -> Pause");
  // The samples on a track cover the same frames, so twelve windows count as just one episode per
  // track.
  EXPECT_EQ(p["windowEpisodeCount"], 2);
  EXPECT_EQ(p["supportTrackCount"], 2);
  EXPECT_EQ(p["errorProfile"]["reviewStatus"], "needs_review");
  // Twelve members, but the list of examples stops at ten, nearest first.
  EXPECT_EQ(p["examples"].size(), 10u);
  EXPECT_EQ(p["examples"][0]["sampleId"], "s0");
  EXPECT_EQ(p["examples"][1]["sampleId"], "s3");  // equal distances keep member order
  EXPECT_EQ(p["distanceStats"]["median"], 1.0);
  EXPECT_EQ(p["dispersion"], 1.0);
  // 0.333333 equals 1 / (1 + 2), where 2 is the largest distance among these members.
  EXPECT_EQ(p["detectionThreshold"]["score"], 0.333333);
  EXPECT_TRUE(p["examples"][0]["videoFilename"].is_null());

  Value blank = member_sample("x", "t", 0);
  blank["stateSequence"] = Value::array();
  // The label depends on the state list and not on the ready-made label text, which this sample
  // still has. Index 2 gives the number 3.
  EXPECT_EQ(eth::prototype_from_members(2, {blank}, {0.0})["label"], "Motif 3");
  // Ids are numbered from 1 and padded to two digits, so index 99 simply grows to three.
  EXPECT_EQ(eth::prototype_from_members(99, {blank}, {0.0})["prototypeId"], "motif_100");

  auto descriptor = [](double speed, double turning, double duration, double burst, double pause = 0) {
    Value c = Value::object({{"mean_speed_px_per_sec", speed},
                             {"mean_angular_speed_deg_per_sec", turning},
                             {"duration_total_sec", duration},
                             {"burst_swim_fraction", burst},
                             {"pause_fraction", pause}});
    return eth::prototype_label_descriptor(Value::object({{"center", c}}));
  };
  EXPECT_EQ(descriptor(320, 260, 1.5, 0.1), "very fast, high turning, long window");
  // Descriptions stop at three parts. A burst share of 0.08 is enough for "burst-rich" in the next
  // case, but here speed, turning and window have already used the three places.
  EXPECT_EQ(descriptor(300, 130, 0.7, 0.08), "very fast, straighter, short window");
  EXPECT_EQ(descriptor(170, 200, 1.0, 0.08, 0.15), "moderate speed, burst-rich, pause-rich");
  // A record without a center reads as all zeros.
  EXPECT_EQ(eth::prototype_label_descriptor(Value::object()), "slow, straighter, short window");

  // None of these has a center, so their descriptors are equal. The first two labels clash once
  // trimmed and still clash with the descriptor added, which forces the "2".
  std::vector<Value> records = {Value::object({{"prototypeId", "motif_01"}, {"label", "A"}}),
                                Value::object({{"prototypeId", "motif_02"}, {"label", " A "}}),
                                Value::object({{"prototypeId", "motif_03"}, {"label", "B"}}),
                                Value::object({{"prototypeId", "motif_04"}, {"label", " "}})};
  eth::disambiguate_prototype_labels(records);
  EXPECT_EQ(records[0]["label"], "A (slow, straighter, short window)");
  EXPECT_EQ(records[1]["label"], "A (slow, straighter, short window 2)");
  EXPECT_EQ(records[1]["baseLabel"], "A");
  // A label that is already unique stays unchanged and gets no baseLabel; a blank one is not
  // treated as a label to repair.
  EXPECT_FALSE(records[2].contains("baseLabel"));
  EXPECT_EQ(records[3]["label"], " ");
}

TEST(FrozenDetector, HoldoutAndStability) {
  // Only the first of the 17 coordinates varies, so the distance between two vectors is the
  // difference of their x values.
  auto proto = [](const char* id, double x) {
    std::vector<double> c(17, 0.0);
    c[0] = x;
    return Value::object({{"prototypeId", id}, {"centerNormalized", Value(c)}});
  };
  // The last prototype has a center of the wrong length and must be passed over, not compared by
  // its one coordinate.
  std::vector<Value> protos = {proto("m1", 0.0), proto("m2", 0.0), proto("m3", 10.0),
                               Value::object({{"prototypeId", "short"}, {"centerNormalized", Value::array({1})}})};
  const auto nearest = eth::nearest_prototype_for_vector(std::vector<double>(17, 0.0), protos);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->first, 0u);  // ties: the first
  EXPECT_FALSE(eth::nearest_prototype_for_vector({}, {protos[3]}));

  const Value stats = Value::object();
  std::vector<Value> held;
  for (double x : {0.0, 9.0, 30.0}) {
    std::vector<double> f(17, 0.0);
    f[0] = x;
    held.push_back(Value::object({{"featureVector", Value(f)}}));
  }
  const Value eval = eth::evaluate_frozen_detector_samples(held, stats, protos, 0.5);
  // 0 hits m1 exactly, 9 is 1 away from m3 and still matches, and 30 is 20 away and doesn't. The
  // mean covers the matches alone: (0 + 1) / 2.
  EXPECT_EQ(json::dumps(eval),
            "{\"sampleCount\": 3, \"matchCount\": 2, \"matchRate\": 0.666667, \"meanDistance\": 0.5, "
            "\"matchesByPrototype\": {\"m1\": 1, \"m3\": 1}}");
  // With no samples the rate is 0.0 but the mean is null, so no division by zero takes place.
  EXPECT_EQ(json::dumps(eth::evaluate_frozen_detector_samples({}, stats, protos, 0.5)),
            "{\"sampleCount\": 0, \"matchCount\": 0, \"matchRate\": 0.0, \"meanDistance\": null, "
            "\"matchesByPrototype\": {}}");

  // Two units are not enough; three are.
  std::vector<Value> train;
  // Units repeat every three samples and values every two, so each unit holds both 0 and 10.
  // Whatever units a resample draws, both clusters are there to be found again.
  for (int i = 0; i < 9; ++i) {
    std::vector<double> v(17, 0.0);
    v[0] = i % 2 ? 10.0 : 0.0;
    train.push_back(Value::object({{"independentUnitId", "u" + std::to_string(i % (i < 100 ? 3 : 2))},
                                   {"trackId", "t"},
                                   {"normalizedVector", Value(v)}}));
  }
  std::vector<Value> two_units = {train[0], train[1]};
  std::vector<Value> few = {proto("m1", 0.0)};
  EXPECT_EQ(eth::attach_bootstrap_stability(few, two_units, 1)["status"], "insufficient_units");
  // Even when there are too few units, each prototype still receives a stability record, so
  // readers can rely on finding one.
  EXPECT_EQ(few[0]["stability"]["consensus"], "not_estimated");

  std::vector<Value> pair = {proto("m1", 0.0), proto("m3", 10.0)};
  const Value summary = eth::attach_bootstrap_stability(pair, train, 2);
  EXPECT_EQ(summary["status"], "estimated");
  EXPECT_EQ(summary["bootstrapIterations"], 24);
  EXPECT_EQ(summary["summary"], "2/2 prototypes reproduced in >=70% bootstrap resamples.");
  // Both centers come back exactly in all 24 resamples, hence a frequency of 1 and no drift.
  EXPECT_EQ(pair[0]["stability"]["selectionFrequency"], 1.0);
  EXPECT_EQ(pair[0]["stability"]["meanCenterDrift"], 0.0);
  // Zero iterations overwrite the earlier records: nothing was reproduced, and with no match to
  // average the drift is null and not 0.
  const Value zero = eth::attach_bootstrap_stability(pair, train, 2, 0);
  EXPECT_EQ(zero["summary"], "0/2 prototypes reproduced in >=70% bootstrap resamples.");
  EXPECT_EQ(pair[1]["stability"]["consensus"], "unstable");
  EXPECT_TRUE(pair[1]["stability"]["meanCenterDrift"].is_null());
}

TEST(ModelStore, PathsIdsVectorsAndRefusals) {
  zt::TempDir dir;
  const std::string project = (dir.path() / "p").string();
  // The path is resolved although the project doesn't exist yet, which weakly_canonical allows.
  EXPECT_EQ(eth::default_latest_model_path(project),
            stdfs::weakly_canonical(project).string() + "/.zorvela/behavior-models/latest.json");
  EXPECT_EQ(eth::default_behavior_qc_dashboard_path(project).substr(project.size()),
            "/.zorvela/behavior-qc/dashboard.json");
  const std::string id = eth::model_id_from_label("Fast swim");
  // The label part is checked by its text and the ending just by its length of 16 characters.
  EXPECT_EQ(id.substr(0, 10), "fast_swim-");
  EXPECT_EQ(id.size(), 10u + 16u);
  EXPECT_EQ(eth::model_id_from_label(std::nullopt).substr(0, 15), "behavior_model-");
  EXPECT_EQ(eth::model_id_from_label("   ").substr(0, 8), "pattern-");

  EXPECT_EQ(eth::feature_keys_from_model(Value::object()).size(), 17u);
  // A key list that is present but holds nothing usable gives no keys at all; the 17 defaults are
  // for a model without such a list.
  EXPECT_TRUE(eth::feature_keys_from_model(
                  Value::object({{"training", Value::object({{"featureKeys", Value::array({" ", 3})}})}}))
                  .empty());
  EXPECT_EQ(eth::feature_keys_from_model(
                Value::object({{"training", Value::object({{"featureKeys", Value::array({" a "})}})}})),
            (std::vector<std::string>{"a"}));
  // When there is a feature map it wins over the vector, and a key it lacks becomes 0.
  EXPECT_EQ(eth::sample_vector_for_feature_keys(
                Value::object({{"featureMap", Value::object({{"a", 2}})}, {"featureVector", Value::array({9, 9})}}),
                {"a", "b"}),
            (std::vector<double>{2.0, 0.0}));
  // Without a map, values go to keys by position. True becomes 1, the padded text is parsed, and
  // the third value is dropped because there are just two keys.
  EXPECT_EQ(eth::sample_vector_for_feature_keys(Value::object({{"featureVector", Value::array({true, " 3 ", 4})}}),
                                                {"a", "b"}),
            (std::vector<double>{1.0, 3.0}));
  EXPECT_EQ(eth::sample_vector_for_feature_keys(Value::object({{"featureVector", Value::array({1})}}), {"a", "b"}),
            (std::vector<double>{1.0, 0.0}));

  EXPECT_EQ(error_of([] { eth::read_behavior_model(std::nullopt, std::string("m"), std::nullopt); }),
            "projectPath or modelPath is required");
  EXPECT_EQ(error_of([&] { eth::read_behavior_model(project, std::string("../../x"), std::nullopt); }),
            "modelId must be a plain file name: ../../x");
  // A colon is allowed in an id, so this fails later than the one above: the file is looked for
  // and not found.
  EXPECT_EQ(error_of([&] { eth::read_behavior_model(project, std::string("a:b"), std::nullopt); }),
            "behavior model not found: " + (stdfs::path(eth::default_model_dir(project)) / "a:b.json").string());
  EXPECT_EQ(error_of([&] { eth::read_behavior_model(project, std::nullopt, std::nullopt); }),
            "behavior model not found: " + eth::default_latest_model_path(project));
  EXPECT_EQ(eth::list_behavior_models(project)["modelCount"], 0);

  // Stray files are passed over; a valid model is listed once although latest.json holds it too.
  const std::string models = eth::default_model_dir(project);
  // The folder for detections sits inside the one for models, so the listing must stay on the top
  // level or d.json would count as another model.
  stdfs::create_directories(models + "/detections");
  const std::string doc =
      "{\"manifestVersion\": \"zorvela-behavior-model-v1\", \"modelId\": \"m1\", \"training\": {\"trackCount\": 2}, "
      "\"prototypes\": [1, 2]}";
  zt::write_text(models + "/m1.json", doc);
  zt::write_text(models + "/latest.json", doc);
  zt::write_text(models + "/broken.json", "{");
  zt::write_text(models + "/array.json", "[1]");
  // The version is right but the fields have the wrong types. It must be left out without making
  // the listing fail.
  zt::write_text(models + "/odd.json",
                 "{\"manifestVersion\": \"zorvela-behavior-model-v1\", \"training\": 5, \"prototypes\": true}");
  zt::write_text(models + "/label.json", "{\"manifestVersion\": \"zorvela-behavior-label-model-v1\"}");
  zt::write_text(models + "/detections/d.json", doc);
  const Value list = eth::list_behavior_models(project);
  EXPECT_EQ(list["listVersion"], "zorvela-behavior-model-list-v1");
  // An assertion, because the checks that follow read the first model and need it to exist.
  ASSERT_EQ(list["modelCount"], 1) << json::dumps(list);
  EXPECT_EQ(json::dumps(list["models"][0]["prototypeCount"]), "2");
  EXPECT_EQ(list["models"][0]["trackCount"], 2);
  EXPECT_TRUE(list["models"][0]["sampleCount"].is_null());
  EXPECT_EQ(list["projectPath"], project);
  const auto [model, path] = eth::read_behavior_model(project, std::string("m1"), std::nullopt);
  EXPECT_EQ(model["modelId"], "m1");
  EXPECT_EQ(eth::read_behavior_model(std::nullopt, std::nullopt, models + "/m1.json").second, models + "/m1.json");
  // A folder with this name exists, but the id always gets .json added, so the folder is not
  // mistaken for a model.
  EXPECT_EQ(error_of([&] { eth::read_behavior_model(project, std::string("detections"), std::nullopt); }),
            "behavior model not found: " + models + "/detections.json");

  // A .zorvela that links outside the project.
  const std::string linked = (dir.path() / "linked").string();
  stdfs::create_directories(linked);
  stdfs::create_directories(dir.path() / "outside");
  // The link is followed before the check, so a folder that looks local but leads elsewhere is
  // refused and not listed.
  stdfs::create_directory_symlink(dir.path() / "outside", stdfs::path(linked) / ".zorvela");
  EXPECT_EQ(error_of([&] { eth::list_behavior_models(linked); }), "relative path escapes project");
}

TEST(TrainingDriver, RefusesBadRequestsBeforeReading) {
  zt::TempDir dir;
  EXPECT_EQ(error_of([] { eth::train_behavior_model(Value::object()); }), "trackFile or trackFiles is required");
  const std::string a = (dir.path() / "a.json").string(), missing = (dir.path() / "missing.json").string();
  // The content is valid JSON but holds no tracks, so the file passes the existence check and is
  // refused in the last case for having no windows.
  zt::write_text(a, "[]");
  EXPECT_EQ(error_of([&] {
              eth::train_behavior_model(Value::object({{"trackFiles", Value::array({a, missing, a})}}));
            }),
            "track file not found: " + missing);
  // The same failure again, this time for its type, so that callers can tell a missing file from a
  // bad request.
  EXPECT_THROW(eth::train_behavior_model(Value::object({{"trackFiles", Value::array({a, missing})}})),
               eth::NotFoundError);
  EXPECT_EQ(error_of([&] {
              eth::train_behavior_model(Value::object({{"trackFile", a}}));
            }),
            "no trainable episode windows found in provided tracks");
}
