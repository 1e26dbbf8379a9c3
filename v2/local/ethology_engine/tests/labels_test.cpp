/*
 * Checks the label code step by step against hand-worked values. A request or a label file becomes
 * normalised records, the records label samples by their overlap in seconds or frames, labelled
 * samples become prototypes, and prototypes score held-out samples and drive detection on a track.
 * Inputs are mostly JSON text, and several results are compared as compact JSON, so key order and
 * number form count too. Training and detection are exercised through their request checks and
 * file handling, on empty tracks. Each test builds its own data, and those that need files use a
 * temporary folder, so no test depends on another.
 */
#include "ethology_engine/labels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "ethology_engine/motif_model.h"
#include "ethology_engine/values.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

Value J(const std::string& text) { return json::loads(text); }

// Returns the message of the std::exception that f throws, or an empty string if f returns
// normally. No message expected in this file is empty, so a call that fails to throw shows up as a
// mismatch.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// (labelRecordId, trackId, label, startSec, endSec, startFrame, endFrame, status) of each record, compact.
std::string records_text(const Value& request) {
  std::string out;
  for (const Value& r : eth::request_label_records(request)) {
    if (!out.empty()) out += " | ";
    out += json::dumps(r, json::compact(false));
  }
  return out;
}

// Iteration follows the order in which the keys were inserted, so comparing this list pins the
// order in which they are written out.
std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

// The full text of the records is compared, so a changed default, null or number form shows at
// once: startSec 1 must come out as 1.0. An item without a text label or a usable time is dropped,
// except that a frame key keeps it even when its value is unusable, as with startFrame "x". Start
// and end are not put in order either: a start of 4.0 with an end of 2.5 stays as given.
TEST(LabelRecords, EveryItemShapeNormalisesAsTheTableSays) {
  const std::string dart =
      R"({"labelRecordId":"label:1","trackId":"t1","label":"dart","startSec":1.0,"endSec":2.0,"startFrame":null,)"
      R"("endFrame":null,"status":"accepted","source":"operator_label"})";
  struct Case {
    const char* request;
    std::string want;
  } cases[] = {
      {R"({"labelRecords":[{"label":"dart","trackId":"t1","startSec":1,"endSec":2}]})", dart},
      // positions count every element, also skipped ones
      {R"({"labelRecords":[7,{"label":"dart","trackId":"t1","startSec":1,"endSec":2}]})",
       R"({"labelRecordId":"label:2","trackId":"t1","label":"dart","startSec":1.0,"endSec":2.0,"startFrame":null,)"
       R"("endFrame":null,"status":"accepted","source":"operator_label"})"},
      // statuses: exact and case-sensitive; the text "false" is a truthy flag
      {R"({"labelRecords":[{"label":"a","trackId":"t","startSec":1,"status":"rejected"},)"
       R"({"label":"a","trackId":"t","startSec":1,"status":"Confirmed"}]})",
       ""},
      {R"({"includeRejectedLabels":"false","labelRecords":[{"label":"a","trackId":"t","startSec":1,"status":" rejected "}]})",
       R"({"labelRecordId":"label:1","trackId":"t","label":"a","startSec":1.0,"endSec":null,"startFrame":null,)"
       R"("endFrame":null,"status":"rejected","source":"operator_label"})"},
      // non-text ids, labels, statuses and sources count as absent
      {R"({"labelRecords":[{"label":"a","trackId":3,"videoId":"v","startSec":1,"status":5,"id":9,"source":1}]})",
       R"({"labelRecordId":"label:1","trackId":"v","label":"a","startSec":1.0,"endSec":null,"startFrame":null,)"
       R"("endFrame":null,"status":"accepted","source":"operator_label"})"},
      {R"({"labelRecords":[{"label":4,"trackId":"t","startSec":1}]})", ""},
      // second keys take over from unusable first ones
      {R"({"labelRecords":[{"behaviorLabel":"b","track_id":"t","startSec":"abc","start_time_sec":4,"endTime":" 2.5 "}]})",
       R"({"labelRecordId":"label:1","trackId":"t","label":"b","startSec":4.0,"endSec":2.5,"startFrame":null,)"
       R"("endFrame":null,"status":"accepted","source":"operator_label"})"},
      {R"({"labelRecords":[{"label":"a","trackId":"t","startSec":"NaN","endSec":true}]})", ""},
      // frames: half to even, negatives null, unusable frames keep the item with no times at all
      {R"({"labelRecords":[{"label":"a","trackId":"t","startFrame":12.5,"endFrame":13.5},)"
       R"({"label":"a","trackId":"t","startFrame":-3},{"label":"a","trackId":"t","startFrame":"x"},)"
       R"({"label":"a","trackId":"t","startSec":null,"endFrame":null}]})",
       R"({"labelRecordId":"label:1","trackId":"t","label":"a","startSec":null,"endSec":null,"startFrame":12,)"
       R"("endFrame":14,"status":"accepted","source":"operator_label"} | )"
       R"({"labelRecordId":"label:2","trackId":"t","label":"a","startSec":null,"endSec":null,"startFrame":null,)"
       R"("endFrame":null,"status":"accepted","source":"operator_label"} | )"
       R"({"labelRecordId":"label:3","trackId":"t","label":"a","startSec":null,"endSec":null,"startFrame":null,)"
       R"("endFrame":null,"status":"accepted","source":"operator_label"})"},
      // the map form belongs to label files only; an empty list never opens the file
      {R"({"labelRecords":{"records":[{"label":"a","trackId":"t","startSec":1}]}})", ""},
      {R"({"labelRecords":[],"labelFile":"/no/such/file.json"})", ""},
      {R"({"labelRecords":null,"labelFile":"   "})", ""},
      {R"({"labelFile":5})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(records_text(J(c.request)), c.want) << c.request;
}

// A file may hold a bare list or a map that wraps one. In the map, an empty list or a value that
// is no list is passed over for another known key: "records":[] gives way to "labels", and
// "labelRecords":{} to "items". An unknown key, a number or a text yields no records and no error.
// Equal ids are not merged, so bom.json, with the same item twice, gives 2.
TEST(LabelRecords, LabelFilesInEveryForm) {
  zt::TempDir dir;
  const std::string item = R"({"label":"dart","trackId":"t1","startSec":1,"endSec":2,"id":"r1"})";
  struct Case {
    const char* name;
    std::string text;
    std::size_t count;
  } cases[] = {
      {"list.json", "[" + item + "]", 1},
      {"bom.json", "\xEF\xBB\xBF[" + item + "," + item + "]", 2},
      {"records_then_labels.json", R"({"records":[],"labels":[)" + item + "]}", 1},
      {"items.json", R"({"labelRecords":{},"items":[)" + item + "]}", 1},
      {"none.json", R"({"other":[)" + item + "]}", 0},
      {"number.json", "5", 0},
      {"text.json", "\"labels\"", 0},
  };
  for (const auto& c : cases) {
    zt::write_text(dir / c.name, c.text);
    // A null labelRecords counts as absent and lets the file be used, unlike an empty list. The
    // blanks around the path must be trimmed, or the file would not be found.
    Value request = Value::object({{"labelRecords", nullptr}, {"labelFile", " " + (dir / c.name).string() + " "}});
    EXPECT_EQ(eth::request_label_records(request).size(), c.count) << c.name;
  }
  zt::write_text(dir / "bad.json", "[{");
  EXPECT_NE(error_of([&] {
              eth::request_label_records(Value::object({{"labelFile", (dir / "bad.json").string()}}));
            }).find("Expecting property name enclosed in double quotes: line 1 column 3 (char 2)"),
            std::string::npos);
  EXPECT_NE(error_of([&] {
              eth::request_label_records(Value::object({{"labelFile", (dir / "missing.json").string()}}));
            }).find("missing.json"),
            std::string::npos);
}

// The fraction is the shared length over the sample's length, not the record's: 0 to 10 against 5
// to 20 shares 5 and gives 0.5, while a sample wholly inside a longer record gives 1. A sample of
// zero or negative length in seconds gives 0. Frames stand in when one side lacks its seconds, and
// they include both ends: 0 to 9 is ten frames, shares 5 to 9 with 5 to 14, and gives 5 / 10; a
// single frame against itself gives 1.
TEST(LabelRecords, IntervalOverlapFractionAndOverlapTest) {
  struct Case {
    const char* sample;
    const char* record;
    double want;
  } fractions[] = {
      {R"({"startSec":0,"endSec":10})", R"({"startSec":5,"endSec":20})", 0.5},
      {R"({"startSec":2,"endSec":4})", R"({"startSec":0,"endSec":10})", 1.0},
      {R"({"startSec":3,"endSec":3})", R"({"startSec":0,"endSec":10})", 0.0},
      {R"({"startSec":4,"endSec":2})", R"({"startSec":0,"endSec":10})", 0.0},
      {R"({"startSec":0,"endSec":1,"startFrame":0,"endFrame":9})", R"({"startFrame":5,"endFrame":14})", 0.5},
      {R"({"startSec":0,"endSec":1,"startFrame":0,"endFrame":9})", R"({"startFrame":5})", 0.0},
      {R"({"startSec":"0","endSec":"10"})", R"({"startSec":"5","endSec":20})", 0.5},
      {R"({"startFrame":10,"endFrame":10})", R"({"startFrame":10,"endFrame":10})", 1.0},
  };
  for (const auto& c : fractions)
    EXPECT_DOUBLE_EQ(eth::interval_overlap_fraction(J(c.sample), J(c.record)), c.want) << c.sample << " " << c.record;
  // The yes-or-no test goes by seconds and is strict at the edges. Against 2.0 to 3.0, a record
  // that ends at 2 only touches and does not count, and one without endSec does not count even
  // though its frames reach from 0 to 1000.
  struct Overlap {
    const char* record;
    bool want;
  } overlaps[] = {
      {R"({"startSec":1,"endSec":2})", false},
      {R"({"startSec":1,"endSec":2.5})", true},
      {R"({"startSec":1,"startFrame":0,"endFrame":1000})", false},
  };
  for (const auto& c : overlaps)
    EXPECT_EQ(eth::label_record_overlaps_interval(J(c.record), 2.0, 3.0), c.want) << c.record;
}

// Sample s1 is half covered by record a and half by record b; an equal fraction does not displace
// the earlier record, so a gives the label. Sample s2 shares 25 to 30 with c, also 0.5. s3 has no
// trackId, and the only record on the track of s4 lies elsewhere, so neither is returned at any of
// the floors.
TEST(LabelAttachment, BestStrictlyLargerOverlapWinsAndTheFloorCounts) {
  const auto samples = J(R"([
    {"sampleId":"s1","trackId":"t","startSec":0,"endSec":10},
    {"sampleId":"s2","trackId":"t","startSec":20,"endSec":30},
    {"sampleId":"s3","startSec":0,"endSec":10},
    {"sampleId":"s4","trackId":"u","startSec":0,"endSec":10}])");
  const auto records = J(R"([
    {"labelRecordId":"a","trackId":"t","label":"first","startSec":5,"endSec":10},
    {"labelRecordId":"b","trackId":"t","label":"tie","startSec":0,"endSec":5},
    {"labelRecordId":"c","trackId":"t","label":"far","startSec":25,"endSec":40},
    {"labelRecordId":"d","trackId":"u","label":"none","startSec":50,"endSec":60}])");
  const std::vector<Value> s(samples.begin(), samples.end()), r(records.begin(), records.end());
  auto labels = [&](double floor) {
    std::string out;
    for (const Value& l : eth::attach_supervised_labels(s, r, floor))
      out += l["sampleId"].get<std::string>() + "=" + l["supervisedLabel"].get<std::string>() + "@" +
             json::dumps(l["labelOverlapFraction"]) + " ";
    return out;
  };
  // The floor is inclusive: a fraction of 0.5 passes at 0.5, and both samples are gone at 0.51.
  EXPECT_EQ(labels(0.5), "s1=first@0.5 s2=far@0.5 ");
  EXPECT_EQ(labels(0.51), "");
  EXPECT_EQ(labels(-1.0), "s1=first@0.5 s2=far@0.5 ");  // a zero fraction never labels
  EXPECT_FALSE(s[0].contains("supervisedLabel"));       // the inputs stay as they were
}

// With mean 0 and deviation 2 a value f normalises to f / 2, so the twenty "b" samples at 0, 2 and
// so on up to 38 become 0 to 19. Their centre is 9.5 normalised and 19 raw. The distances 0.5 to
// 9.5, each occurring twice, average 5, which is the dispersion.
TEST(LabelPrototypes, OrderSupportThresholdsAndExamples) {
  const std::vector<std::string> keys = {"f"};
  const Value stats = J(R"({"f":{"mean":0.0,"std":2.0}})");
  std::vector<Value> samples;
  // The id is the label plus the sample's position, which makes the first twenty b0 to b19, so
  // that the examples can be checked by name. Frames and seconds are all 1, as no expectation here
  // depends on them.
  auto add = [&](const std::string& label, double f, const std::string& track) {
    Value s = Value::object();
    s["sampleId"] = label + std::to_string(samples.size());
    s["trackId"] = track;
    for (const char* k : {"startFrame", "endFrame", "startSec", "endSec"}) s[k] = 1;
    s["stateSequenceLabel"] = "Cruise";
    s["featureMap"] = Value::object({{"f", f}});
    s["supervisedLabel"] = label;
    samples.push_back(std::move(s));
  };
  // twenty "b" members on 60 tracks' worth of ids: distances 0..19 from the centre at 9.5 (normalised)
  for (int i = 0; i < 20; ++i) add("b", 2.0 * i, "track" + std::to_string(100 + i));
  add("Zed", 4.0, "t");  // a single member
  add("a", 1.0, "t");
  add("zed", 3.0, "t");
  // The call also writes to its input: the normalised vector is stored in the samples and read
  // back below, so unlike attach_supervised_labels it does not leave them as they were.
  const auto prototypes = eth::supervised_label_prototypes(samples, stats, keys);
  std::vector<std::string> order;
  for (const Value& p : prototypes) order.push_back(p["label"].get<std::string>());
  // Larger support comes first. Labels with equal support follow in plain character order, where
  // capitals precede small letters, hence Zed before a.
  EXPECT_EQ(order, (std::vector<std::string>{"b", "Zed", "a", "zed"}));
  const Value& b = prototypes[0];
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"labelPrototypeId", "label", "type", "method", "supportSamples",
                                                  "supportTrackCount", "supportTrackIds", "center", "centerNormalized",
                                                  "dispersion", "detectionThreshold", "examples"}));
  EXPECT_EQ(b["supportSamples"], 20);
  EXPECT_EQ(b["center"]["f"], 19.0);
  EXPECT_EQ(b["centerNormalized"][0], 9.5);
  EXPECT_EQ(b["dispersion"], 5.0);
  // n = 20: nearest rank index 18 of the sorted distances 0.5, 0.5, 1.5, 1.5, ... 9.5, 9.5
  EXPECT_EQ(b["detectionThreshold"]["distance"], 9.5);
  EXPECT_EQ(b["detectionThreshold"]["score"], eth::round_to(1.0 / 10.5, 6));
  EXPECT_EQ(b["examples"].size(), 10u);
  EXPECT_EQ(b["examples"][0]["sampleId"], "b9");  // nearest first, ties in member order
  EXPECT_EQ(b["examples"][1]["sampleId"], "b10");
  EXPECT_EQ(b["examples"][0]["labelRecordId"], nullptr);
  // With one member the centre is that member, so distance and dispersion are 0 and the threshold
  // score is 1 / (1 + 0).
  const Value& single = prototypes[1];
  // The id is built from the label in lower case, so Zed and zed share one; only the label field
  // tells them apart.
  EXPECT_EQ(single["labelPrototypeId"], "label_zed");
  EXPECT_EQ(prototypes[3]["labelPrototypeId"], "label_zed");  // ids are not made unique
  EXPECT_EQ(single["dispersion"], 0.0);
  EXPECT_EQ(single["detectionThreshold"]["score"], 1.0);
  EXPECT_EQ(samples[0]["supervisedNormalizedVector"], Value::array({0.0}));

  // more than 50 tracks: the 50 smallest ids are listed, all are counted
  std::vector<Value> many;
  // The ids run from t10 to t69, all with two digits, so text order agrees with number order and
  // the 50th is t59.
  for (int i = 0; i < 60; ++i) {
    Value s = samples[0];
    s["trackId"] = "t" + std::to_string(10 + i);
    many.push_back(std::move(s));
  }
  const auto wide = eth::supervised_label_prototypes(many, stats, keys);
  EXPECT_EQ(wide[0]["supportTrackCount"], 60);
  EXPECT_EQ(wide[0]["supportTrackIds"].size(), 50u);
  EXPECT_EQ(wide[0]["supportTrackIds"][49], "t59");

  // a centre of the wrong width never wins
  const auto bad = J(R"([{"label":"x","centerNormalized":[0,0]},{"label":"y","centerNormalized":["3"]},
                        {"label":"z","centerNormalized":[3]}])");
  const std::vector<Value> protos(bad.begin(), bad.end());
  // The first centre has two values for one key and is skipped. The text "3" is read as a number,
  // so the second and third are both at distance 3, and the earlier index, 1, is kept.
  const auto nearest = eth::nearest_label_prototype({0.0}, protos, keys);
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->first, 1u);
  EXPECT_EQ(nearest->second, 3.0);
  EXPECT_FALSE(eth::nearest_label_prototype({0.0}, {protos[0]}, keys));

  // The statistics are read for the members: without a label nothing is read,
  // with one a statistics entry that is no record fails.
  const Value bad_stats = J(R"({"f": 3})");
  // A label of blanks counts as no label, so both samples are left out and the broken statistics
  // entry does no harm.
  std::vector<Value> unlabelled = {Value::object(), J(R"({"supervisedLabel": "  "})")};
  EXPECT_TRUE(eth::supervised_label_prototypes(unlabelled, bad_stats, keys).empty());
  EXPECT_THROW(eth::supervised_label_prototypes(samples, bad_stats, keys), std::invalid_argument);
}

// The score is 1 / (1 + distance), so the floor 0.25 admits distances up to 3: the sample at 3
// matches, the one at 3.001 scores about 0.24994 and is "unmatched". The sample without a label is
// tallied under "unknown", and "c", which has no prototype, falls to "a". Four of five match, but
// only the first and third are right, so the accuracy is 2 / 5, taken over all samples and not
// just the matched ones.
TEST(LabelHoldout, MatchesAtTheFloorAndTalliesUnknownAndUnmatched) {
  const std::vector<std::string> keys = {"f"};
  const Value stats = J(R"({"f":{"mean":0,"std":1}})");
  const auto protos_json = J(R"([{"label":"a","centerNormalized":[0]},{"label":"b","centerNormalized":[10]}])");
  const std::vector<Value> prototypes(protos_json.begin(), protos_json.end());
  const auto samples_json = J(R"([
    {"supervisedLabel":"a","featureVector":[3]},
    {"supervisedLabel":"a","featureVector":[3.001]},
    {"supervisedLabel":"b","featureVector":[9]},
    {"featureVector":[10]},
    {"supervisedLabel":"c","featureVector":[0]}])");
  const std::vector<Value> samples(samples_json.begin(), samples_json.end());
  const Value h = eth::evaluate_supervised_label_holdout(samples, stats, prototypes, keys, 0.25);
  EXPECT_EQ(json::dumps(h, json::compact(false)),
            R"({"sampleCount":5,"matchedSampleCount":4,"accuracyOnMatchedAndUnmatched":0.4,)"
            R"("confusion":{"a":{"a":1,"unmatched":1},"b":{"b":1},"c":{"a":1},"unknown":{"b":1}}})");
  // Without samples the accuracy is null and not 0, since there is nothing to divide by.
  const Value empty = eth::evaluate_supervised_label_holdout({}, stats, prototypes, keys, 0.25);
  EXPECT_EQ(json::dumps(empty, json::compact(false)),
            R"({"sampleCount":0,"matchedSampleCount":0,"accuracyOnMatchedAndUnmatched":null,"confusion":{}})");
}

// The rows follow the order of the checks: tracks named, accepted labels present, files found,
// samples overlapped. In the second row the track file is missing too, yet the complaint is about
// labels, so the labels must be checked before the tracks. An empty trackFiles does not fall back
// to trackFile, and a list of rejected records counts as having none.
TEST(LabelModel, RequestChecksComeInOrderAndPathsStayInTheProject) {
  zt::TempDir dir;
  const std::string track = (dir / "fish.json").string();
  // An empty track can be read but yields no samples, which lets the last row get past the file
  // check and fail on the overlap.
  zt::write_text(track, "[]");
  struct Case {
    Value request;
    std::string want;
  } cases[] = {
      {J(R"({"trackFiles":[],"trackFile":"x"})"), "trackFile or trackFiles is required"},
      {Value::object({{"trackFile", "missing.json"}}), "labelRecords or labelFile with accepted labels is required"},
      {Value::object({{"trackFile", "missing.json"},
                      {"labelRecords", J(R"([{"label":"a","trackId":"t","startSec":1,"status":"rejected"}])")}}),
       "labelRecords or labelFile with accepted labels is required"},
      {Value::object({{"trackFiles", Value::array({track, "missing.json"})},
                      {"labelRecords", J(R"([{"label":"a","trackId":"t","startSec":1}])")}}),
       "track file not found: missing.json"},
      {Value::object({{"trackFile", track}, {"labelRecords", J(R"([{"label":"a","trackId":"fish","startSec":1}])")}}),
       "no trainable samples overlap accepted behavior labels"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { eth::train_supervised_behavior_label_model(c.request); }), c.want)
        << json::dumps(c.request);

  const std::string project = dir.str();
  EXPECT_EQ(error_of([&] { eth::read_supervised_behavior_label_model(std::nullopt, "m1", std::nullopt); }),
            "projectPath or modelPath is required");
  EXPECT_EQ(error_of([&] { eth::read_supervised_behavior_label_model(project, "../x", std::nullopt); }),
            "modelId must be a plain file name: ../x");
  const std::string latest = eth::default_latest_label_model_path(project);
  EXPECT_EQ(error_of([&] { eth::read_supervised_behavior_label_model(project, std::nullopt, std::nullopt); }),
            "supervised behavior label model not found: " + latest);
  stdfs::create_directories(stdfs::path(latest).parent_path());
  zt::write_text(stdfs::path(latest).parent_path() / "m1.json", "\xEF\xBB\xBF{\"modelId\":\"m1\"}");
  // This holds a list, not a model. It shows that an explicit modelPath wins over modelId and that
  // the content comes back as parsed, whatever its shape.
  zt::write_text(dir / "own.json", "[1]");
  EXPECT_EQ(eth::read_supervised_behavior_label_model(project, "m1", std::nullopt).first["modelId"], "m1");
  EXPECT_EQ(eth::read_supervised_behavior_label_model(project, "m1", (dir / "own.json").string()).first,
            Value::array({1}));
  // A colon is an ordinary file-name character for label models.
  zt::write_text(stdfs::path(latest).parent_path() / "a:b.json", "{\"modelId\":\"a:b\"}");
  EXPECT_EQ(eth::read_supervised_behavior_label_model(project, "a:b", std::nullopt).first["modelId"], "a:b");
}

// Compares the attachment with a plain scan over every record of the sample's track, measured by
// interval_overlap_fraction. A search that skips records must still find the same winner, also for
// ties, reversed intervals and records with frames only, so this test matters when the way
// candidates are found is changed.
TEST(LabelAttachment, IndexedSearchAgreesWithTheOverlapOfEveryRecord) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> at(0.0, 100.0), len(-2.0, 15.0);
  std::uniform_int_distribution<int> kind(0, 9);
  // Of the ten kinds, 0 gives a record frames without seconds, 1 and 2 give frames beside the
  // seconds, and the others give seconds only. A sample always gets seconds first, but at kind 1
  // it loses endSec, which leaves frames as its only complete pair. Frames run at ten to the
  // second.
  auto bounds = [&](Value& v, bool sample) {
    const double s = std::round(at(rng) * 4) / 4, l = std::round(len(rng) * 4) / 4;  // ties on purpose
    const int k = kind(rng);
    if (k != 0 || sample) v["startSec"] = s, v["endSec"] = s + l;
    if (k <= 2) v["startFrame"] = std::floor(s * 10), v["endFrame"] = std::floor((s + l) * 10);
    if (sample && k == 1) v.erase("endSec");
  };
  std::vector<Value> records, samples;
  for (int i = 0; i < 300; ++i) {
    Value r = Value::object({{"labelRecordId", "r" + std::to_string(i)},
                             {"trackId", i % 3 ? "a" : "b"},
                             {"label", "l" + std::to_string(i % 7)}});
    bounds(r, false);
    records.push_back(std::move(r));
  }
  for (int i = 0; i < 400; ++i) {
    Value s = Value::object({{"sampleId", i}, {"trackId", i % 4 ? "a" : "b"}});
    bounds(s, true);
    samples.push_back(std::move(s));
  }
  for (double floor : {0.0, 0.3, 1.0}) {
    const auto got = eth::attach_supervised_labels(samples, records, floor);
    std::vector<std::string> want;
    for (const Value& s : samples) {
      const Value* best = nullptr;
      double fraction = 0.0;
      for (const Value& r : records) {
        if (r["trackId"] != s["trackId"]) continue;
        const double f = eth::interval_overlap_fraction(s, r);
        // Strictly greater keeps the earliest record on a tie, and starting from 0 means that a
        // record without overlap is not chosen even at floor 0.0.
        if (f > fraction) best = &r, fraction = f;
      }
      if (best && fraction >= floor)
        want.push_back(json::dumps(s["sampleId"]) + ":" + (*best)["labelRecordId"].get<std::string>());
    }
    std::vector<std::string> seen;
    for (const Value& s : got) seen.push_back(json::dumps(s["sampleId"]) + ":" + s["labelRecordId"].get<std::string>());
    EXPECT_EQ(seen, want) << floor;
    // Guards against comparing two nearly empty lists, which would agree without proving much.
    EXPECT_GT(want.size(), 50u);
  }
}

// The track is empty and the model has no prototypes, so there is nothing to detect, and what
// remains under test is the request checks, the naming and the saving.
TEST(LabelDetection, CommandChecksAndSavesInsideTheProject) {
  zt::TempDir dir;
  const std::string project = dir.str();
  const std::string track = (dir / "fish01.json").string();
  zt::write_text(track, "[]");
  const Value model =
      J(R"({"modelId":"m1","manifestVersion":"zorvela-supervised-behavior-label-model-v1","labelPrototypes":[]})");
  struct Case {
    Value request;
    std::string want;
  } cases[] = {
      {Value::object({{"trackFile", "  "}}), "trackFile is required"},
      {Value::object({{"trackFile", track}}), "projectPath or modelPath is required"},
      {Value::object({{"trackFile", track}, {"model", model}, {"saveDetections", true}}),
       "projectPath is required when saveDetections is true"},
      {Value::object({{"trackFile", track},
                      {"model", model},
                      {"saveDetections", true},
                      {"projectPath", project},
                      {"detectionsRelativePath", "../out.json"}}),
       "relative path must stay inside project"},
      {Value::object({{"trackFile", track},
                      {"model", model},
                      {"saveDetections", true},
                      {"projectPath", project},
                      {"trackId", "../../../x"}}),
       "relative path must stay inside project"},
  };
  // The trackId of the last row climbs three levels, exactly the depth of
  // .zorvela/behavior-label-models/detections, so the file would land in the project's own root.
  // It must be refused all the same, like the explicit path that leads out of the project.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { eth::detect_supervised_behavior_labels_command(c.request); }), c.want)
        << json::dumps(c.request);
  // Checked before the first successful save: a refused request must not leave even the folder
  // behind.
  EXPECT_FALSE(stdfs::exists(dir / ".zorvela"));

  // saveDetections goes by truthiness, so the text "no" still saves. The backslash in the relative
  // path becomes a slash, and a minScore of 0 is a given value that must come back as 0.0 and not
  // give way to a default.
  const Value saved =
      eth::detect_supervised_behavior_labels_command(Value::object({{"trackFile", track},
                                                                    {"model", model},
                                                                    {"saveDetections", "no"},
                                                                    {"projectPath", project},
                                                                    {"detectionsRelativePath", "runs\\first.json"},
                                                                    {"minScore", 0}}));
  EXPECT_EQ(saved["detectionsPath"], "runs/first.json");
  EXPECT_EQ(saved["detectionCount"], 0);
  EXPECT_EQ(saved["minScore"], 0.0);
  EXPECT_FALSE(saved.contains("modelPath"));
  const Value stored = json::loads(zt::read_text(saved["absoluteDetectionsPath"].get<std::string>()));
  EXPECT_FALSE(stored.contains("detectionsPath"));
  EXPECT_EQ(stored["analysis"], saved["analysis"]);

  Value colon_model = model;
  colon_model["modelId"] = "a:b";
  const Value named = eth::detect_supervised_behavior_labels_command(Value::object(
      {{"trackFile", track}, {"model", colon_model}, {"saveDetections", true}, {"projectPath", project}}));
  // rfind with position 0 tests for a prefix. The name starts with the track id, here taken from
  // the file name, then the model id; what follows the last dash is left open.
  EXPECT_EQ(
      named["detectionsPath"].get<std::string>().rfind(".zorvela/behavior-label-models/detections/fish01-a:b-", 0), 0u)
      << named["detectionsPath"];
  EXPECT_TRUE(stdfs::is_regular_file(named["absoluteDetectionsPath"].get<std::string>()));

  // The default name takes both ids as they are; the project guard alone decides where it may go.
  for (const char* id : {".", "..", "a/b"}) {
    Value dotted = model;
    dotted["modelId"] = id;
    // The ids . and .. end up inside longer names such as ..-..-, which are ordinary file names
    // and no steps in the path. With a/b the slash still separates, so the file lies in subfolders
    // that the save has to create.
    const Value both = eth::detect_supervised_behavior_labels_command(Value::object({{"trackFile", track},
                                                                                     {"trackId", id},
                                                                                     {"model", dotted},
                                                                                     {"saveDetections", true},
                                                                                     {"projectPath", project}}));
    const std::string prefix = std::string(".zorvela/behavior-label-models/detections/") + id + "-" + id + "-";
    EXPECT_EQ(both["detectionsPath"].get<std::string>().rfind(prefix, 0), 0u) << both["detectionsPath"];
    EXPECT_TRUE(stdfs::is_regular_file(both["absoluteDetectionsPath"].get<std::string>()));
  }
}
