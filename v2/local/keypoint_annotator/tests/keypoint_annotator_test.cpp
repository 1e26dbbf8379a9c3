/*
 * Exercises the keypoint annotator through its C++ functions and once through its Python module,
 * using real files in temporary folders. The tests climb from single value readers through
 * registry lookup, dataset listing, sample merging and quality checks to whole reads and saves.
 * The larger tests start from a Project, which writes a sample list, registers it and keeps a
 * ready request; each test copies that request and adds its own options. Many checks compare
 * dumped JSON text instead of values, so member order and number format are part of what is
 * pinned. The save test is one long sequence in which each step relies on the files left by the
 * steps before it.
 */
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/path_id.h"
#include "keypoint_annotator/keypoint_annotator.h"
#include "keypoint_catalogue/keypoint_catalogue.h"
#include "testing/support.h"

namespace ka = zorvela::keypoint_annotator;
namespace kc = zorvela::keypoint_catalogue;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace fs = std::filesystem;

namespace {

// Takes bare scalars and the NaN token as well as objects and arrays, which lets the tables below
// write each input as plain JSON text.
json::Value J(const char* text) { return json::loads(text); }

void write_json_file(const fs::path& p, const json::Value& v) {
  fs::create_directories(p.parent_path());
  zt::write_text(p, json::dumps(v));
}

// Flattens a folder into one string, with the relative path of each entry and, for regular files,
// the content. Two equal listings mean that no file was added, removed or altered in between,
// which is how the refused saves are checked.
std::string listing(const fs::path& dir) {
  std::string out;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  // Directory iteration order is unspecified, so without the sort two listings of an unchanged
  // folder could differ.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    out += n;
    if (fs::is_regular_file(dir / n)) out += "=" + zt::read_text(dir / n);
    out += "\n";
  }
  return out;
}

// A project folder with its own registry and one data set of `count` samples.
struct Project {
  // Declared before the paths because the constructor derives both of them from this folder.
  zt::TempDir tmp;
  fs::path dataset;
  fs::path registry;
  json::Value request;

  // Builds the data set at pose/<name> under the temporary folder. The name doubles as the dataset
  // id that the request asks for, so the two must stay the same.
  explicit Project(int count = 3, const std::string& name = "set") {
    dataset = tmp / "pose" / name;
    json::Value samples = json::Value::array();
    for (int i = 0; i < count; ++i) {
      char id[16];
      // Two digits with zero padding make text order equal numeric order up to s99; s02 sorts
      // before s10, whereas s2 would not.
      std::snprintf(id, sizeof id, "s%02d", i);
      samples.push_back({{"sample_id", id},
                         {"group", "g"},
                         {"filename", "v.mp4"},
                         {"frame_num", i},
                         {"crop_image", std::string("images/g/") + id + ".jpg"},
                         {"crop_width", 100},
                         {"crop_height", 80},
                         {"crop_origin_x", 5},
                         {"crop_origin_y", 6},
                         {"time", 0.5}});
    }
    write_json_file(dataset / "samples.json", samples);
    // The count here is 3 whatever `count` is. The reading test uses ten samples and expects a
    // sampleCount of 10, so that figure has to come from the sample list and not from this
    // manifest.
    write_json_file(dataset / "manifest.json", J(R"({"sample_count": 3})"));
    kc::RegisterRequest r;
    r.dataset_dir = dataset.string();
    // The registry goes where the annotator looks for a project's own one. Passing the same folder
    // as projectPath is then enough to find it, with scope "project".
    registry = kc::default_registry_path(tmp.str());
    r.registry_path = registry.string();
    kc::register_dataset(r);
    // The bundled registry is switched off so that its entries cannot mix with the one registered
    // here.
    request = {{"projectPath", tmp.str()}, {"includeBundledRegistry", false}, {"datasetId", name}};
  }
};

// An annotation that passes every quality rule for a 100 by 80 crop. Its five centerline points
// just meet the default minimum and run from head to tail: with the defaults, x goes 11, 20, 30,
// 40, 59 between a head at 10 and a tail tip at 60. Tests copy it and spoil one thing at a time.
json::Value good(double hx = 10, double tx = 60) {
  return {{"status", "ok"},
          {"head", {{"x", hx}, {"y", 10}}},
          {"tail_tip", {{"x", tx}, {"y", 10}}},
          {"centerline", json::Value::array({{{"x", hx + 1}, {"y", 10}},
                                             {{"x", 20}, {"y", 10}},
                                             {{"x", 30}, {"y", 10}},
                                             {{"x", 40}, {"y", 10}},
                                             {{"x", tx - 1}, {"y", 10}}})}};
}

}  // namespace

TEST(KeypointAnnotator, ValueReaders) {
  struct TextCase {
    const char* value;
    const char* text;
  };
  // Values that Python counts as false give empty text, so the number 0 reads as "" and not "0".
  // Other scalars take Python's spelling: true becomes "True", 12.0 keeps its fraction and 0.00001
  // turns into 1e-05. Trimming also removes the no-break space.
  for (const auto& c : std::vector<TextCase>{{"null", ""},
                                             {"false", ""},
                                             {"0", ""},
                                             {"0.0", ""},
                                             {"\"\"", ""},
                                             {"[]", ""},
                                             {"{}", ""},
                                             {"\" \\t ok\\n\\u00a0\"", "ok"},
                                             {"true", "True"},
                                             {"12", "12"},
                                             {"12.0", "12.0"},
                                             {"0.00001", "1e-05"},
                                             {"1e16", "1e+16"},
                                             {"\"a b\"", "a b"}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ka::safe_text(J(c.value)), c.text);
  }
  struct FloatCase {
    const char* value;
    std::optional<double> expected;
  };
  // The reader is narrower than Python's float(), which would take "nan", "inf" and "1_000"; here
  // they give no value, as does a NaN number. It is also narrower than C's strtod, which would
  // read "0x10" as 16. A boolean counts as a number, so true is 1.0.
  for (const auto& c : std::vector<FloatCase>{{"\"3.7\"", 3.7},
                                              {"\" 2.5 \"", 2.5},
                                              {"\"1e3\"", 1000.0},
                                              {"\"5.\"", 5.0},
                                              {"\".5\"", 0.5},
                                              {"\"nan\"", std::nullopt},
                                              {"\"inf\"", std::nullopt},
                                              {"\"-Infinity\"", std::nullopt},
                                              {"\"abc\"", std::nullopt},
                                              {"\"1,5\"", std::nullopt},
                                              {"\"\"", std::nullopt},
                                              {"\"0x10\"", std::nullopt},
                                              {"\"1_000\"", std::nullopt},
                                              {"[1]", std::nullopt},
                                              {"{}", std::nullopt},
                                              {"true", 1.0},
                                              {"NaN", std::nullopt},
                                              {"null", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ka::safe_float(J(c.value)), c.expected);
  }
  // Text is read as a decimal number first and then cut toward zero, so "3.7" gives 3 and -3.7
  // gives -3, where rounding down would give -4. Unusable input yields the fallback, which is 0
  // unless the caller passes one.
  EXPECT_EQ(ka::safe_int(J("\"3.7\"")), 3);
  EXPECT_EQ(ka::safe_int(J("-3.7")), -3);
  EXPECT_EQ(ka::safe_int(J("\"1e3\"")), 1000);
  EXPECT_EQ(ka::safe_int(J("\"x\"")), 0);
  EXPECT_EQ(ka::safe_int(J("null"), 5), 5);
  EXPECT_EQ(ka::safe_int(J("\"nan\"")), 0);

  struct PointCase {
    const char* value;
    const char* point;
  };
  // A point needs an object with two finite coordinates; a pair in an array is refused. The result
  // holds x then y, whatever the input order, and drops extras such as z. Coordinates are rounded
  // to four decimals from the stored double: 2.00005 gives 2.0 while 1.00005 gives 1.0001, which
  // no tie rule applied to the written digits would produce.
  for (const auto& c : std::vector<PointCase>{{"[10, 20]", "null"},
                                              {R"({"x": "10.123456", "y": 2, "z": 1})", R"({"x": 10.1235, "y": 2.0})"},
                                              {R"({"x": 1})", "null"},
                                              {R"({"x": "nan", "y": 1})", "null"},
                                              {R"({"y": false, "x": true})", R"({"x": 1.0, "y": 0.0})"},
                                              {R"({"x": 2.00005, "y": 1.00005})", R"({"x": 2.0, "y": 1.0001})"}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(json::dumps(ka::point_from_value(J(c.value))), c.point);
  }

  // Input that is not an object becomes a blank annotation instead of an error, with the default
  // author filled in.
  json::Value blank = ka::normalize_annotation(J("[1]"));
  EXPECT_EQ(blank["status"], "unlabeled");
  EXPECT_EQ(blank["updatedBy"], "zorvela_native_labeler");
  // The stamp is made during the call, so only its minimum length can be checked.
  EXPECT_EQ(blank["updatedAt"].get<std::string>().size() >= 25, true);
  struct StatusCase {
    const char* status;
    const char* normalised;
  };
  // Status is trimmed but matched by exact case. An unknown word such as "OK" becomes "uncertain",
  // which keeps the sign that someone labelled the sample, while empty or false input becomes
  // "unlabeled".
  for (const auto& c : std::vector<StatusCase>{{"\" ok \"", "ok"},
                                               {"\"OK\"", "uncertain"},
                                               {"\"maybe\"", "uncertain"},
                                               {"\"\"", "unlabeled"},
                                               {"false", "unlabeled"},
                                               {"\"bad\"", "bad"}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(ka::normalize_annotation(json::Value{{"status", J(c.status)}})["status"], c.normalised);
  }
  // Flags follow Python truth: the text "false" is not empty and so counts as true, while 0 is
  // false. Centerline entries that are not full points are dropped, leaving one of four. A given
  // updatedAt is kept as it stands, even when it is not a time, and sample_id is not carried over.
  json::Value r = ka::normalize_annotation(J(R"({"sample_id": "x", "occlusion": "false", "body_mask_ok": 0,
      "centerline": [{"x": 1, "y": 2}, [1, 2], null, {"x": 1}], "updatedAt": "whenever", "updatedBy": " me "})"));
  EXPECT_EQ(json::dumps(r),
            R"({"status": "unlabeled", "head": null, "tail_tip": null, "centerline": [{"x": 1.0, "y": 2.0}], )"
            R"("occlusion": true, "body_mask_ok": false, "notes": "", "updatedAt": "whenever", "updatedBy": "me"})");
  // A second pass must change nothing, so an annotation that is loaded and normalised again does
  // not drift.
  EXPECT_EQ(ka::normalize_annotation(r), r);
  // A string or an object can be iterated in Python, giving characters or keys, none of which is a
  // point; the centerline ends up empty. A number or boolean cannot be iterated and raises the
  // TypeError below, with Python's wording.
  EXPECT_EQ(ka::normalize_annotation(J(R"({"centerline": "abc"})"))["centerline"], json::Value::array());
  EXPECT_EQ(ka::normalize_annotation(J(R"({"centerline": {"x": 1, "y": 1}})"))["centerline"], json::Value::array());
  EXPECT_EQ(zt::failure_of<ka::TypeError>([] { ka::normalize_annotation(J(R"({"centerline": 5})")); }),
            "'int' object is not iterable");
  EXPECT_EQ(zt::failure_of<ka::TypeError>([] { ka::normalize_annotation(J(R"({"centerline": true})")); }),
            "'bool' object is not iterable");

  zt::TempDir tmp;
  // A leading byte order mark is skipped, and the NaN token, which strict JSON forbids, is read
  // and written back.
  zt::write_text(tmp / "bom.json", "\xEF\xBB\xBF[1, NaN]");
  EXPECT_EQ(json::dumps(ka::read_json((tmp / "bom.json").string())), "[1, NaN]");
  zt::write_text(tmp / "empty.json", "");
  // An empty file and a path that is a folder both yield the caller's fallback, not an error.
  EXPECT_EQ(ka::read_json((tmp / "empty.json").string(), 7), 7);
  EXPECT_EQ(ka::read_json(tmp.str(), 7), 7);
  // Bytes that are not UTF-8 make a file unusable, even in a string.
  zt::write_text(tmp / "latin.json", "{\"dataset_id\": \"\xff\"}");
  EXPECT_EQ(ka::read_json((tmp / "latin.json").string(), 7), 7);
  // Missing parent folders are created. The layout is exact: two-space indent, non-ASCII text left
  // unescaped, an empty object on one line and a newline at the end.
  ka::write_json((tmp / "new" / "d" / "x.json").string(), J(R"({"n": "ü", "v": NaN, "e": {}})"));
  EXPECT_EQ(zt::read_text(tmp / "new" / "d" / "x.json"), "{\n  \"n\": \"ü\",\n  \"v\": NaN,\n  \"e\": {}\n}\n");
}

TEST(KeypointAnnotator, RegistryCandidatesAndLookup) {
  zt::TempDir tmp;
  // Expected paths come from the catalogue's own defaults and are resolved, because the candidates
  // report resolved paths. The test then does not depend on where it is run.
  std::string project = zorvela::resolve_path_text(kc::default_registry_path(std::nullopt));
  std::string bundled = zorvela::resolve_path_text(kc::default_bundle_registry_path(std::nullopt));
  // Joins scope and path of each candidate in order, so one string comparison covers which
  // registries are searched, their order and the absence of extra ones.
  auto scopes = [](const json::Value& request) {
    std::string out;
    for (const auto& c : ka::registry_candidates(request)) out += c.scope + "=" + c.path + ";";
    return out;
  };
  std::string custom = (tmp / "r.json").string();
  // A null request acts like one without options: the project registry first, then the bundled
  // one. An explicit registryPath goes ahead of both.
  EXPECT_EQ(scopes(nullptr), "project=" + project + ";bundled=" + bundled + ";");
  EXPECT_EQ(scopes(json::Value{{"registryPath", custom}}),
            "custom=" + custom + ";project=" + project + ";bundled=" + bundled + ";");
  EXPECT_EQ(
      scopes(json::Value{{"registryPath", custom}, {"includeProjectRegistry", false}, {"includeBundledRegistry", 0}}),
      "custom=" + custom + ";");
  // A member that is present but null switches its registry off, although leaving it out keeps it
  // on. The text "false" is not empty, so it leaves the bundled registry on.
  EXPECT_EQ(scopes(J(R"({"includeProjectRegistry": null, "includeBundledRegistry": "false"})")),
            "bundled=" + bundled + ";");
  // v2Root can name the project root as well; the registry is then looked for in .zorvela/keypoint
  // beneath it.
  EXPECT_EQ(scopes(json::Value{{"v2Root", tmp.str()}, {"includeBundledRegistry", false}}),
            "project=" + tmp.str() + "/.zorvela/keypoint/registry.json;");
  // The same file twice keeps the first; another letter case is another file here.
  EXPECT_EQ(scopes(json::Value{{"registryPath", project}, {"includeBundledRegistry", false}}),
            "custom=" + project + ";");
  std::string upper = project;
  // 13 is the length of "registry.json". Searching from the end changes the file name and not a
  // folder that happens to contain the same text.
  upper.replace(upper.rfind("registry.json"), 13, "REGISTRY.json");
  EXPECT_EQ(scopes(json::Value{{"registryPath", upper}, {"includeBundledRegistry", false}}),
            "custom=" + upper + ";project=" + project + ";");

  // Lookup: exact ids, entries without a folder passed over, earlier registries first.
  fs::path a = tmp / "a" / "registry.json", b = tmp / "b" / "registry.json";
  // None of these entries may answer a request for "abc": the first has no folder, the second has
  // a numeric id and the third differs in letter case.
  write_json_file(
      a, J(R"({"datasets": [{"dataset_id": "abc", "files": {}}, {"dataset_id": 7, "files": {"dataset_dir": "x"}},
                                       {"dataset_id": "ABC", "files": {"dataset_dir": "upper"}}]})"));
  // This file sits directly in the project folder, where it is not searched. If it were read, the
  // lookup below would return /abs/set instead of rel/set.
  write_json_file(
      b,
      J(R"({"datasets": [{"dataset_id": "abc", "files": {"dataset_dir": "/abs/set", "annotations": "notes.json"}}]})"));
  // The request carries spaces around the id and a ".." in the project path. Both have to be
  // cleaned up, as the expected folder below is the plain resolved one.
  json::Value request = {{"registryPath", a.string()},
                         {"projectPath", (tmp / "b" / ".." / "b").string()},
                         {"includeBundledRegistry", false},
                         {"datasetId", " abc "}};
  write_json_file(tmp / "b" / ".zorvela" / "keypoint" / "registry.json",
                  J(R"({"datasets": [{"dataset_id": "abc", "files": {"dataset_dir": "rel/set"}}]})"));
  auto found = ka::load_dataset_entry(request);
  EXPECT_EQ(found.scope, "project");
  // A relative dataset_dir is taken from the folder of the registry that lists it, not from the
  // project root or the working directory.
  EXPECT_EQ(found.dataset_dir, (tmp / "b" / ".zorvela" / "keypoint" / "rel" / "set").string());
  // The entry names no annotations file, so the path falls back to a fixed place inside the data
  // set folder.
  EXPECT_EQ(ka::annotations_path_for_entry(found.entry, found.registry_path, found.dataset_dir),
            found.dataset_dir + "/annotations/fish-pose-annotations.json");
  // The first registry stores this id as the number 7. The text "7" does not match it, so the
  // lookup fails even though that entry has a folder.
  request["datasetId"] = "7";
  EXPECT_EQ(zt::failure_of<std::runtime_error>([&] { ka::load_dataset_entry(request); }),
            "Zoza-pose dataset not found: 7");
  // With both registries off and no custom path there is nothing to search, which is reported
  // differently from an id that was not found.
  EXPECT_EQ(zt::failure_of<std::runtime_error>([&] {
              ka::load_dataset_entry(J(R"({"includeProjectRegistry": false, "includeBundledRegistry": false})"));
            }),
            "No fish-pose annotation datasets are registered.");
  // Annotation paths: data set folder, then registry folder.
  fs::create_directories(tmp / "ds");
  zt::write_text(tmp / "ds" / "own.json", "{}");
  EXPECT_EQ(ka::resolve_registry_file("own.json", a.string(), (tmp / "ds").string()),
            (tmp / "ds" / "own.json").string());
  // The file exists in neither folder. The data set folder wins only if the file is there;
  // otherwise the path under the registry folder is returned without needing to exist.
  EXPECT_EQ(ka::resolve_registry_file("none.json", a.string(), (tmp / "ds").string()),
            (tmp / "a" / "none.json").string());
  // A blank name means that no file is given, so the result is empty and not the folder itself.
  EXPECT_EQ(ka::resolve_registry_file("  ", a.string()), std::nullopt);
}

TEST(KeypointAnnotator, ListingRowsAndOrder) {
  zt::TempDir tmp;
  fs::path custom = tmp / "c" / "registry.json";
  // The second entry gives its data_policy as plain text and not an object, which must read as not
  // redistributable instead of failing.
  write_json_file(custom, J(R"({"datasets": [{"dataset_id": "c1", "display_name": "a", "files": {"dataset_dir": "d"}},
      {"dataset_id": "z", "display_name": "Zebra", "data_policy": "text"}]})"));
  // The first entry has an empty status_counts and a strict count of 0 under annotations, with
  // filled values under qc. The row is expected to show the qc values, so empty and zero count as
  // absent there.
  write_json_file(
      tmp / "p" / ".zorvela" / "keypoint" / "registry.json",
      J(R"({"datasets": [{"dataset_id": "pb", "display_name": "b", "data_policy": {"redistributable": "yes"},
        "summary": {"dataset_samples": 4, "annotations": {"annotation_entries": 2, "status_counts": {}, "strict_ok_head_tail_centerline_5plus": 0},
                    "qc": {"status_counts": {"ok": 1}, "strict_ok_head_tail_centerline_5plus": 4}}},
      "junk", {"dataset_id": "pA", "display_name": "", "notes": "n"}, {"dataset_id": "pa2", "display_name": "A"}]})"));
  json::Value reply = ka::list_pose_datasets(json::Value{
      {"registryPath", custom.string()}, {"projectPath", (tmp / "p").string()}, {"includeBundledRegistry", false}});
  EXPECT_EQ(reply["schema"], "zorvela-keypoint-corpus-list-v1");
  // Two custom entries and three project entries; the "junk" string in the project list is passed
  // over.
  EXPECT_EQ(reply["datasetCount"], 5);
  std::string order;
  for (const auto& r : reply["datasets"])
    order += r["scope"].get<std::string>() + ":" + r["displayName"].get<std::string>() + " ";
  // Project rows come before custom ones, the reverse of the search order. Within a scope names
  // sort without regard to case: plain byte order would put "Zebra" before "a".
  EXPECT_EQ(order, "project:A project:b project:pA custom:a custom:Zebra ");
  const json::Value& b = reply["datasets"][1];
  // Comparing the dumped text pins the order of the members along with their values. Unknown
  // details stay in the row as null, and "yes" counts as true for redistributable.
  EXPECT_EQ(json::dumps(b),
            json::dumps(json::Value{{"datasetId", "pb"},
                                    {"displayName", "b"},
                                    {"scope", "project"},
                                    {"registryPath", (tmp / "p" / ".zorvela" / "keypoint" / "registry.json").string()},
                                    {"datasetDir", nullptr},
                                    {"role", nullptr},
                                    {"species", nullptr},
                                    {"assay", nullptr},
                                    {"redistributable", true},
                                    {"sampleCount", 4},
                                    {"annotationEntries", 2},
                                    {"statusCounts", {{"ok", 1}}},
                                    {"strictOkCenterlineCount", 4},
                                    {"notes", nullptr}}));
  // An empty display name falls back to the dataset id.
  EXPECT_EQ(reply["datasets"][2]["displayName"], "pA");
  // Without a summary the sample count is unknown and stays null, while the status counts and the
  // strict count fall back to an empty object and 0.
  EXPECT_EQ(reply["datasets"][2]["sampleCount"], nullptr);
  EXPECT_EQ(reply["datasets"][2]["statusCounts"], json::Value::object());
  EXPECT_EQ(reply["datasets"][2]["strictOkCenterlineCount"], 0);
  EXPECT_EQ(reply["datasets"][3]["datasetDir"], (tmp / "c" / "d").string());
  EXPECT_EQ(reply["datasets"][4]["redistributable"], false);
}

TEST(KeypointAnnotator, MergeSamplesPrecedenceAndOrder) {
  zt::TempDir tmp;
  fs::path dir = tmp / "root" / "pose" / "set";
  fs::create_directories(dir / "images");
  // Only this image exists on disk. It shows the difference between paths found in the data set
  // folder and those that are merely assumed.
  zt::write_text(dir / "images" / "only-here.jpg", "x");
  // Rows that are not objects, or whose id is 0 or empty, must vanish; the number 17 becomes the
  // text "17". "dup" appears twice so that the later row can be seen to win within this file.
  write_json_file(dir / "samples.json", J(R"([
      {"sample_id": "s1", "crop_image": "images/a.jpg", "group": "A", "filename": "f", "frame_num": 1, "crop_width": 0, "width": 200},
      {"sample_id": "dup", "group": "A", "filename": "f", "frame_num": 2},
      {"sample_id": "dup", "group": "B", "filename": "f", "frame_num": 2, "crop_width": "abc", "width": "200.7"},
      {"sample_id": 17, "group": "a", "filename": "f", "frame_num": "x", "crop_image": "images/only-here.jpg"},
      {"sample_id": 0}, {"sample_id": ""}, "junk",
      {"sample_id": "t12", "group": "a", "filename": "f", "frame_num": 12, "crop_image": "", "image": "/abs/x.jpg"},
      {"sample_id": "t3", "group": "a", "filename": "f", "frame_num": "3"},
      {"sample_id": "t7", "group": "", "filename": "f", "frame_num": 7.9, "crop_width": "nan", "width": 9}])"));
  // Stands for the samples stored in an annotation document. These rows may fill gaps in the
  // sample list and add ids that it lacks, but may not override it.
  json::Value payload = J(R"({"samples": [{"sample_id": "s1", "image": "old/a.jpg", "group": "B", "time": 1.5},
      {"sample_id": "new", "image": "images/b.jpg", "group": "A", "filename": "f", "frame_num": 1},
      {"sample_id": "new", "image": "later.jpg", "extra": true}]})");
  json::Value merged = ka::merge_samples(dir.string(), payload);
  std::string order;
  for (const auto& r : merged) order += r["sample_id"].get<std::string>() + " ";
  // Sorted by group, file name and frame as a whole number. Groups compare by bytes, so "" comes
  // before "A", "B" and "a". Frame "x" counts as 0, which puts 17 ahead of t3, and 3 sorts before
  // 12 because frames are not compared as text. s1 and new tie on A, f and 1 and keep the order in
  // which they were first seen.
  EXPECT_EQ(order, "t7 s1 new dup 17 t3 t12 ");
  const json::Value& s1 = merged[1];
  // The sample list wins for image and group, while time, which only the payload has, is filled
  // in.
  EXPECT_EQ(s1["image"], "images/a.jpg");
  EXPECT_EQ(s1["crop_image"], "images/a.jpg");
  EXPECT_EQ(s1["group"], "A");
  EXPECT_EQ(s1["time"], 1.5);
  // A stored width of 0 is a usable number and stays; the fallback to "width" (200 here) is only
  // for values that cannot be read.
  EXPECT_EQ(s1["crop_width"], 0);
  // images/a.jpg is not on disk, so the path is built from the folder two levels above the data
  // set, tmp/root. The file in the check for sample 17 does exist in the data set folder, and that
  // place is used instead.
  EXPECT_EQ(s1["imagePath"], (tmp / "root" / "images" / "a.jpg").string());
  EXPECT_EQ(s1["enhancedPath"], nullptr);
  // "new" occurs twice in the payload. The first row keeps its image, and the second only adds the
  // member that was still missing.
  EXPECT_EQ(merged[2]["image"], "images/b.jpg");
  EXPECT_EQ(merged[2]["extra"], true);
  EXPECT_EQ(merged[3]["group"], "B");
  // "abc" is unusable, so "width" is read instead and "200.7" is cut to 200. The same happens for
  // t7, where "nan" gives way to 9.
  EXPECT_EQ(merged[3]["crop_width"], 200);
  EXPECT_FALSE(merged[3].contains("crop_image"));
  EXPECT_EQ(merged[4]["imagePath"], (dir / "images" / "only-here.jpg").string());
  // The empty crop_image is passed over in favour of image, and an absolute path is kept
  // unchanged.
  EXPECT_EQ(merged[6]["image"], "/abs/x.jpg");
  EXPECT_EQ(merged[6]["imagePath"], "/abs/x.jpg");
  EXPECT_EQ(merged[0]["crop_width"], 9);
  // Stored members first, the nine after them in their order.
  std::vector<std::string> keys;
  for (auto& [k, v] : merged[5].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"sample_id", "group", "filename", "frame_num", "image", "enhanced", "overlay",
                                      "imagePath", "enhancedPath", "overlayPath", "crop_width", "crop_height"}));
  // The same folder written with a trailing separator or a "." part.
  for (const std::string& spelled : {dir.string() + "/", dir.string() + "/.", dir.string() + "//"})
    EXPECT_EQ(ka::merge_samples(spelled, payload), merged) << spelled;
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_EQ(ka::merge_samples((tmp / "none").string(), J("{}")), json::Value::array());
}

TEST(KeypointAnnotator, QualityRulesAndReadiness) {
  json::Value sample = {{"sample_id", "s"}, {"crop_width", 100}, {"crop_height", 80}};
  // issues is the full expected list, in order. headtail and strict are the expected counts, 0 or
  // 1, since only one sample is checked.
  struct Case {
    const char* name;
    json::Value annotation;
    const char* issues;  // JSON array of issue texts
    int headtail, strict;
  };
  json::Value close = good();
  // 2.9999 from the head, just under the limit of 3. The head-tail count drops to 0 but the strict
  // count stays 1, so the strict count does not depend on this distance.
  close["tail_tip"] = {{"x", 12.9999}, {"y", 10}};
  json::Value three = good();
  // Exactly 3 from the head, which is allowed. The centerline is squeezed in between the two ends,
  // as the default one would run past the tail tip and break the order rule.
  three["tail_tip"] = {{"x", 13}, {"y", 10}};
  three["centerline"] = json::Value::array({{{"x", 11}, {"y", 10}},
                                            {{"x", 11.5}, {"y", 10}},
                                            {{"x", 12}, {"y", 10}},
                                            {{"x", 12.2}, {"y", 10}},
                                            {{"x", 12.5}, {"y", 10}}});
  json::Value border = good(0, 100);
  // The point lies on the far corner of the 100 by 80 crop, and the bounds include their edges.
  border["centerline"][4] = {{"x", 100}, {"y", 80}};
  json::Value outside = good(0, 100);
  // Two points are outside here, yet the issue is expected once per annotation and not once per
  // point. Both counts stay at 1 despite the issue.
  outside["tail_tip"] = {{"x", 100.0001}, {"y", 10}};
  outside["head"] = {{"x", -1}, {"y", 10}};
  json::Value one_point = good();
  // A lone point is both first and last in the line. At (20, 10) it is 10 from the head and 40
  // from the tail tip, so as a last point it is at the wrong end and the order issue appears.
  one_point["centerline"] = json::Value::array({{{"x", 20}, {"y", 10}}});
  json::Value one_even = one_point;
  // (35, 15) is equally far from head and tail tip, so neither end is nearer and no order issue is
  // raised.
  one_even["centerline"] = json::Value::array({{{"x", 35}, {"y", 15}}});
  json::Value reversed = good();
  std::reverse(reversed["centerline"].begin(), reversed["centerline"].end());
  // Bounds are checked whatever the status, while missing points and short centerlines count only
  // against "ok". This annotation therefore gets one issue even though it has no tail tip.
  json::Value bad_out = {{"status", "bad"}, {"head", {{"x", 500}, {"y", 1}}}};
  const std::vector<Case> cases = {
      {"clean", good(), "[]", 1, 1},
      {"distance 3", three, "[]", 1, 1},
      {"too close", close, R"(["head and tail tip are too close"])", 0, 1},
      {"border", border, "[]", 1, 1},
      {"outside once", outside, R"(["point outside crop bounds"])", 1, 1},
      {"one point", one_point,
       R"(["centerline has fewer than 5 points", "centerline order should run from head toward tail"])", 1, 0},
      {"one point halfway", one_even, R"(["centerline has fewer than 5 points"])", 1, 0},
      {"reversed", reversed, R"(["centerline order should run from head toward tail"])", 1, 1},
      {"nothing", J(R"({"status": "ok", "centerline": [{"x": 1, "y": 1}, {"x": 2, "y": 2}, {"x": 3, "y": 3}]})"),
       R"(["ok annotation has no head point", "ok annotation has no tail tip point", "centerline has fewer than 5 points"])",
       0, 0},
      {"bad outside", bad_out, R"(["point outside crop bounds"])", 0, 0},
      {"capitals", J(R"({"status": "OK"})"), "[]", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "other" has no matching sample. It still counts as an annotation entry, giving 2, but its
    // good points add nothing to the other counts.
    json::Value report =
        ka::qc_pose_annotations(json::Value::array({sample}), json::Value{{"s", c.annotation}, {"other", good()}});
    // Samples without issues are not listed, so the list must be tested for emptiness before its
    // first item is read.
    json::Value issues = report["invalidItems"].empty() ? json::Value::array() : report["invalidItems"][0]["issues"];
    EXPECT_EQ(json::dumps(issues), json::dumps(J(c.issues)));
    EXPECT_EQ(report["okHeadTailCount"], c.headtail);
    EXPECT_EQ(report["strictOkCenterlineCount"], c.strict);
    EXPECT_EQ(report["annotationEntryCount"], 2);
    // Any issue blocks the data set. One clean sample is too few for "ready", so the best result
    // in this table is "provisional".
    EXPECT_EQ(report["status"], issues.empty() ? "provisional" : "blocked");
  }
  // 51 invalid samples, sorted status counts, the blocker text.
  json::Value samples = json::Value::array();
  json::Value annotations = json::Value::object();
  // 51 is one more than the 50 items the report lists. invalidCount must give the full number
  // while the list stops at x149, the 50th id counting from x100.
  for (int i = 0; i < 51; ++i) {
    std::string id = "x" + std::to_string(100 + i);
    samples.push_back({{"sample_id", id}});
    annotations[id] = {{"status", "ok"}};
  }
  // No annotation is added for this sample, so it has to be counted as unlabeled.
  samples.push_back({{"sample_id", "u"}});
  samples.push_back({{"sample_id", "b"}});
  annotations["b"] = {{"status", "bad"}};
  json::Value report = ka::qc_pose_annotations(samples, annotations);
  EXPECT_EQ(report["invalidCount"], 51);
  EXPECT_EQ(report["invalidItems"].size(), 50u);
  EXPECT_EQ(report["invalidItems"][49]["sampleId"], "x149");
  EXPECT_EQ(json::dumps(report["statusCounts"]), R"({"bad": 1, "ok": 51, "unlabeled": 1})");
  EXPECT_EQ(report["blockers"], J(R"(["51 annotation(s) need correction before production pose training."])"));
  EXPECT_EQ(report["nextSteps"][0], "Correct invalid ok annotations.");
  // Twenty clean ones are ready; an unlabeled sample makes them provisional.
  json::Value ready_samples = json::Value::array();
  json::Value ready = json::Value::object();
  for (int i = 0; i < 20; ++i) {
    std::string id = "r" + std::to_string(i);
    ready_samples.push_back({{"sample_id", id}, {"crop_width", 100}, {"crop_height", 80}});
    ready[id] = good();
  }
  json::Value r = ka::qc_pose_annotations(ready_samples, ready);
  EXPECT_EQ(r["status"], "ready");
  EXPECT_EQ(r["warnings"], json::Value::array());
  ready_samples.push_back({{"sample_id", "extra"}});
  EXPECT_EQ(ka::qc_pose_annotations(ready_samples, ready)["status"], "provisional");
  // The annotation has no sample to belong to. With nothing to check, the result is "provisional"
  // and not "ready" or "blocked".
  json::Value empty = ka::qc_pose_annotations(json::Value::array(), J(R"({"a": {}})"));
  EXPECT_EQ(empty["status"], "provisional");
  EXPECT_EQ(empty["warnings"].size(), 2u);
  EXPECT_EQ(empty["nextSteps"][0], "Keep adding strict head-to-tail centerlines.");
  // The minimum number of centerline points is a parameter and appears in the message; five points
  // are too few once it is 6.
  EXPECT_EQ(ka::qc_pose_annotations(json::Value::array({sample}), json::Value{{"s", good()}},
                                    6)["invalidItems"][0]["issues"][0],
            "centerline has fewer than 6 points");
}

TEST(KeypointAnnotator, ReadingLimitsSamplesButChecksAll) {
  Project p(10);
  // " s01 " and "s01" become the same id after trimming, and the later one wins, so its status is
  // "ok". The blank id is dropped. "ghost" has no sample but is kept, which leaves two
  // annotations.
  write_json_file(
      p.dataset / "annotations" / "fish-pose-annotations.json",
      J(R"({"annotations": {" s01 ": {"status": "bad"}, "s01": {"status": "ok"}, "  ": {}, "ghost": {"status": "bad"}}})"));
  struct Case {
    json::Value max;
    std::size_t listed;
  };
  // The limit is read as a whole number, so "3.9" allows 3. Zero, negative, null and unreadable
  // values mean no limit, and 50 cannot yield more than the ten that exist.
  for (const auto& c : std::vector<Case>{{3, 3}, {"3.9", 3}, {50, 10}, {0, 10}, {-3, 10}, {nullptr, 10}, {"x", 10}}) {
    SCOPED_TRACE(json::dumps(c.max));
    json::Value request = p.request;
    request["maxSamples"] = c.max;
    json::Value reply = ka::read_pose_dataset(request);
    EXPECT_EQ(reply["samples"].size(), c.listed);
    EXPECT_EQ(reply["sampleCount"], 10);
    // Only the returned list is shortened. The quality check runs over all ten samples, so a small
    // page cannot make the data set look better or worse.
    EXPECT_EQ(reply["qc"]["sampleCount"], 10);
  }
  json::Value reply = ka::read_pose_dataset(p.request);
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  // The order of the reply's members is part of the check, since the keys are compared in
  // sequence.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "createdAt", "datasetId", "displayName", "scope", "registryPath",
                                            "datasetDir", "annotationsPath", "sampleCount", "samples", "annotations",
                                            "qc", "dataPolicy", "summary"}));
  EXPECT_EQ(reply["samples"][0]["sample_id"], "s00");
  EXPECT_EQ(reply["annotations"].size(), 2u);
  EXPECT_EQ(reply["annotations"].begin().key(), "s01");
  EXPECT_EQ(reply["annotations"]["s01"]["status"], "ok");
  EXPECT_EQ(reply["scope"], "project");
  EXPECT_EQ(reply["dataPolicy"]["owner"], "Zorvela project");
}

TEST(KeypointAnnotator, SavingRoundTripBackupsHistoryAndRefusals) {
  Project p(3);
  fs::path ann = p.dataset / "annotations" / "fish-pose-annotations.json";
  json::Value request = p.request;
  json::Value first = good();
  first["notes"] = "Kopf ü";
  request["annotations"] = {{"s00", first}, {"s01", {{"status", "bad"}}}};
  // A blank name is treated like a missing one, so the file must show the default author.
  request["updatedBy"] = "   ";
  json::Value reply = ka::write_pose_annotations(request);
  EXPECT_EQ(reply["annotationCount"], 2);
  EXPECT_EQ(reply["annotationsPath"], ann.string());
  EXPECT_EQ(reply["qc"]["status"], "provisional");
  std::string text = zt::read_text(ann);
  EXPECT_NE(text.find("Kopf ü"), std::string::npos);
  json::Value doc = json::loads(text);
  EXPECT_EQ(doc["updatedBy"], "zorvela_native_labeler");
  // Saved samples are cut down to a fixed set of members in a fixed order. crop_image is stored as
  // image, and the resolved paths, which hold only on this machine, are left out.
  EXPECT_EQ(
      json::dumps(doc["samples"][0]),
      R"({"sample_id": "s00", "image": "images/g/s00.jpg", "enhanced": null, "overlay": null, "group": "g", )"
      R"("filename": "v.mp4", "frame_num": 0, "time": 0.5, "crop_origin_x": 5, "crop_origin_y": 6, "crop_width": 100, "crop_height": 80})");
  EXPECT_FALSE(fs::exists(ann.string() + ".bak"));

  // Merge: stored a, b; incoming b, c; two saves in one second keep two backups.
  json::Value merge = p.request;
  // The mode is trimmed before it is compared. A merge replaces whole annotations by id and keeps
  // the ids that the request does not mention.
  merge["mode"] = " merge ";
  merge["annotations"] = {{"s01", {{"status", "uncertain"}}}, {"s02", {{"status", "ok"}, {"notes", "x"}}}};
  ka::write_pose_annotations(merge);
  merge["annotations"] = {{"s02", {{"status", "bad"}}}};
  ka::write_pose_annotations(merge);
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(ann.parent_path()))
    if (e.path().extension() == ".bak") backups.push_back(e.path().filename().string());
  EXPECT_GE(backups.size(), 2u);
  // A backup name already taken that second gets "-2", "-3" before ".bak".
  auto stamp_of = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    // Backup names use UTC, so the local time zone must not enter here.
    gmtime_r(&tt, &utc);
    char buf[32];
    // This must match the writer's stamp format exactly. Otherwise the names planted below would
    // not collide and no "-3" file would appear.
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(buf);
  };
  auto now = std::chrono::system_clock::now();
  // The save may fall in the current second or the next, so the plain name and the "-2" name are
  // taken for both.
  for (auto t : {now, now + std::chrono::seconds(1)}) {
    zt::write_text(ann.string() + "." + stamp_of(t) + ".bak", "taken");
    zt::write_text(ann.string() + "." + stamp_of(t) + "-2.bak", "taken");
  }
  // Read before the save, because the backup must hold the content that the save is about to
  // replace.
  std::string current = zt::read_text(ann);
  ka::write_pose_annotations(merge);
  bool third = false;
  for (auto t : {now, now + std::chrono::seconds(1)}) {
    fs::path p3 = ann.string() + "." + stamp_of(t) + "-3.bak";
    // Only the second in which the save really ran has a "-3" file, so one hit is enough. The
    // planted files must still read "taken", which shows that no existing backup is overwritten.
    if (fs::exists(p3)) third = zt::read_text(p3) == current;
    EXPECT_EQ(zt::read_text(ann.string() + "." + stamp_of(t) + ".bak"), "taken");
  }
  EXPECT_TRUE(third);
  doc = json::loads(zt::read_text(ann));
  std::string order;
  for (auto& [k, v] : doc["annotations"].items()) order += k + "=" + v["status"].get<std::string>() + " ";
  // Stored ids keep their place and a new id goes to the end.
  EXPECT_EQ(order, "s00=ok s01=uncertain s02=bad ");
  EXPECT_EQ(doc["annotations"]["s00"]["notes"], "Kopf ü");
  // s02 had the note "x" from the first merge. The second merge sent no notes and the field is now
  // empty, so a merge does not combine the members of a single annotation.
  EXPECT_EQ(doc["annotations"]["s02"]["notes"], "");

  // History: one line per save, bare LF, unescaped text.
  std::string history = zt::read_text(p.dataset / "annotations" / "fish-pose-annotation-history.jsonl");
  // Four saves so far: the first one, the two merges and the one with the taken backup names.
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 4);
  EXPECT_EQ(history.find('\r'), std::string::npos);
  EXPECT_EQ(history.back(), '\n');
  // rfind with position 0 can match only at the start, so this tests a prefix. The time that
  // follows differs on each run and is left out.
  EXPECT_EQ(history.substr(0, history.find('\n'))
                .rfind("{\"schema\": \"zorvela-keypoint-annotator-write-v1\", \"savedAt\": ", 0),
            0u);

  // NaN tokens in the sample list survive a save.
  json::Value sample_list = json::loads(zt::read_text(p.dataset / "samples.json"));
  sample_list[0]["time"] = std::numeric_limits<double>::quiet_NaN();
  zt::write_text(p.dataset / "samples.json", json::dumps(sample_list));
  // An empty object is accepted, unlike a missing one, so this save changes no annotation and only
  // takes in the edited sample list.
  merge["annotations"] = json::Value::object();
  ka::write_pose_annotations(merge);
  EXPECT_NE(zt::read_text(ann).find("\"time\": NaN"), std::string::npos);

  // A demanded clean check that fails leaves every file as it was.
  std::string before = listing(p.dataset);
  json::Value strict = p.request;
  // The text "false" is not empty and therefore switches the demand on. An "ok" annotation without
  // points then blocks the save.
  strict["requireQcPass"] = "false";
  strict["annotations"] = {{"s00", {{"status", "ok"}}}};
  EXPECT_EQ(zt::failure_of<std::runtime_error>([&] { ka::write_pose_annotations(strict); }),
            "Refusing to save pose annotations with QC blockers.");
  // The listing covers backups and history too, so the quality check has to come before the first
  // write of any kind.
  EXPECT_EQ(listing(p.dataset), before);
  // The plain request has no annotations member. That is an argument error, raised before anything
  // is written.
  json::Value missing = p.request;
  EXPECT_EQ(zt::failure_of<std::invalid_argument>([&] { ka::write_pose_annotations(missing); }),
            "annotations object is required");
  EXPECT_EQ(listing(p.dataset), before);
  // Merging over a stored file that cannot be read changes nothing.
  zt::write_text(ann, "{ torn");
  // Taken again, because the file was just damaged on purpose and the earlier listing no longer
  // applies.
  before = listing(p.dataset);
  merge["annotations"] = {{"s00", good()}};
  // Treating the unreadable file as empty would silently discard all stored annotations, so a
  // merge stops and names the file.
  EXPECT_EQ(zt::failure_of<std::runtime_error>([&] { ka::write_pose_annotations(merge); }),
            "Refusing to merge into unreadable annotations file: " + ann.string());
  EXPECT_EQ(listing(p.dataset), before);
  // A replace save over it still works and backs it up.
  json::Value replace = p.request;
  replace["annotations"] = {{"s00", good()}};
  replace["backup"] = nullptr;
  ka::write_pose_annotations(replace);
  // The default mode replaces everything, so only the one annotation sent remains.
  EXPECT_EQ(json::loads(zt::read_text(ann))["annotations"].size(), 1u);

  // The registry then shows the labeller's QC report.
  kc::RegisterRequest again;
  // The registry keeps a summary made at registration, so the data set is registered again, now
  // with its annotations file, before the counts are read.
  again.dataset_dir = p.dataset.string();
  again.registry_path = p.registry.string();
  again.annotations_path = ann.string();
  kc::register_dataset(again);
  json::Value qc = kc::load_registry(p.registry.string())["datasets"][0]["summary"]["qc"];
  EXPECT_EQ(qc["available"], true);
  // Three samples with one annotation: one ok, and the other two counted as unlabeled. Unlabeled
  // samples do not count as needing work, as the check on needs_work_count shows.
  EXPECT_EQ(json::dumps(qc["status_counts"]), R"({"ok": 1, "unlabeled": 2})");
  EXPECT_EQ(qc["strict_ok_head_tail_centerline_5plus"], 1);
  EXPECT_EQ(qc["needs_work_count"], 0);
  json::Value listed = ka::list_pose_datasets(p.request);
  EXPECT_EQ(listed["datasets"][0]["annotationEntries"], 1);
}

TEST(KeypointAnnotator, PythonBindingKinds) {
  Project p(2);
  // The script gets the request as JSON in its first argument and prints each result, so a single
  // comparison of the output covers the whole binding. It also checks how errors arrive in Python:
  // a missing annotations object as ValueError, an unknown data set as RuntimeError. Unlike the
  // C++ functions, which take a null request, the binding insists on a dict and names the type it
  // was given.
  auto r = zt::run_python(R"PY(
import json, sys, keypoint_annotator as a
req = json.loads(sys.argv[1])
print(a.POSE_LABELER_QC_SCHEMA, a.default_registry_path.__module__)
print(a.list_pose_datasets(req)["datasetCount"], a.read_pose_dataset(req)["sampleCount"])
for bad, kind in (({"s00": {"centerline": 5}}, TypeError), (None, ValueError)):
    try:
        a.write_pose_annotations(dict(req, annotations=bad))
    except kind as e:
        print(kind.__name__, e)
try:
    a.read_pose_dataset(dict(req, datasetId="nope"))
except RuntimeError as e:
    print("RuntimeError", e)
for request in (None, [req]):
    try:
        a.load_dataset_entry(request)
    except TypeError as e:
        print("TypeError", e)
print(a.qc_pose_annotations([], {}, min_centerline_points=3)["status"])
print(a.registry_candidates({"includeProjectRegistry": False})[0][0], a.safe_float("x", 4), a.safe_int(None, 5))
print(a.read_json("/nonexistent", {"d": 1}))
print(a.safe_int(1e30), a.safe_int("-1e20"), a.safe_int("2.9"))
print(a.safe_text(10**30), a.safe_text(-2**64), a.safe_text(2**63 - 1), a.safe_text(1e30))
# Whole numbers past 64 bits are kept to the digit, as stored and as handed back.
import os, tempfile
d = tempfile.mkdtemp()
a.write_json(os.path.join(d, "big.json"), {"n": 10**30, "m": [-(2**70)]})
print("".join(open(os.path.join(d, "big.json")).read().split()), a.read_json(os.path.join(d, "big.json"), {})["m"][0] == -(2**70))
with open(os.path.join(d, "samples.json"), "w") as f:
    f.write('[{"sample_id": "s1", "frame_num": 123456789012345678901234567890}, '
            '{"sample_id": "s0", "frame_num": 99999999999999999999}]')
merged = a.merge_samples(d, {})
print([s["sample_id"] for s in merged], merged[1]["frame_num"] == 123456789012345678901234567890, a.safe_float(10**30))
with open(os.path.join(d, "samples.json"), "w") as f:
    f.write('[{"sample_id": "s1", "frame_num": 1' + "0" * 400 + '}]')
try:
    a.merge_samples(d, {})
except OverflowError as e:
    print("OverflowError", e)
# Crop sizes past 64 bits are ints too, and bound the points as such.
with open(os.path.join(d, "samples.json"), "w") as f:
    f.write('[{"sample_id": "w", "crop_width": 1e30, "height": "-1e20"}, {"sample_id": "v", "width": 1e19, "crop_height": 1e19}]')
crops = a.merge_samples(d, {})
print([(s["crop_width"], s["crop_height"]) for s in crops])
inside, outside = ({"status": "unlabeled", "head": {"x": x, "y": 1e19}} for x in (9e18, 2e19))
for v in (inside, outside):
    qc = a.qc_pose_annotations(crops, {"w": outside, "v": v}, min_centerline_points=0)
    print([(i["sampleId"], i["issues"]) for i in qc["invalidItems"]])
)PY",
                          {json::dumps(p.request)});
  // Stops here if the script failed and shows its error output, since comparing partial output
  // would only hide the cause.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 1e30 as an int shows the exact value of the double, 1000000000000000019884624838656, while
  // 10**30 stays a whole number to the last digit. Sample s0 sorts first because its 20-digit
  // frame is smaller than the 30-digit one of s1. A 1 followed by 400 zeros exceeds the largest
  // double and raises OverflowError. In the crop check 9e18 lies within the width of 1e19 and 2e19
  // does not; sample w has a negative height and gets no bounds issue at all.
  EXPECT_EQ(r.out,
            "zorvela-keypoint-annotator-qc-v1 keypoint_catalogue\n1 2\nTypeError 'int' object is not iterable\n"
            "ValueError annotations object is required\nRuntimeError Zoza-pose dataset not found: nope\n"
            "TypeError request must be a dict, not NoneType\nTypeError request must be a dict, not list\n"
            "provisional\nbundled 4 5\n{'d': 1}\n1000000000000000019884624838656 -100000000000000000000 2\n"
            "1000000000000000000000000000000 -18446744073709551616 9223372036854775807 1e+30\n"
            "{\"n\":1000000000000000000000000000000,\"m\":[-1180591620717411303424]} True\n"
            "['s0', 's1'] True 1e+30\n"
            "OverflowError int too large to convert to float\n"
            "[(1000000000000000019884624838656, -100000000000000000000), (10000000000000000000, "
            "10000000000000000000)]\n"
            "[]\n[('v', ['point outside crop bounds'])]\n");
}
