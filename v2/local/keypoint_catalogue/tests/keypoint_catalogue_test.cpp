/*
 * Exercises a registry of keypoint data sets end to end: reading and repairing the registry
 * document, summarising a data set folder, registering it, and exporting the redistributable ones
 * to a bundle. Tests call the C++ functions directly on files in a temporary folder of their own,
 * or run the module and its Python interface as a child process and compare the output. Within a
 * test the steps build on each other, since later checks read the registry, folders and copies
 * that earlier calls left. Many checks compare dumped JSON text instead of values, so member order
 * and number form count as part of the result.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "keypoint_catalogue/keypoint_catalogue.h"
#include "testing/support.h"

namespace kc = zorvela::keypoint_catalogue;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace fs = std::filesystem;

namespace {

// Member order in the literal matters, because callers often compare the dumped text of the parsed
// value with a result.
json::Value J(const char* text) { return json::loads(text); }

// Parent folders come first, so a caller may name a file in a folder that does not exist yet.
void write_json_file(const fs::path& p, const json::Value& v) {
  fs::create_directories(p.parent_path());
  zt::write_text(p, json::dumps(v));
}

// A small built data set folder.
fs::path make_dataset(const fs::path& root, const std::string& name, const json::Value& manifest = J("{}")) {
  // The folder is sparse on purpose of the checks below: two samples but one image, and no
  // samples.jsonl, labeler.html, contact sheet or QC files. The file tables expected later still
  // list those names.
  fs::path dir = root / name;
  fs::create_directories(dir / "images" / "g");
  write_json_file(dir / "manifest.json", manifest);
  write_json_file(dir / "samples.json", J(R"([{"sample_id": "a"}, {"sample_id": "b"}])"));
  zt::write_text(dir / "images" / "g" / "a.jpg", "jpeg-a");
  return dir;
}

// Sets just the two paths, so every other request field keeps its default and a test shows only
// the fields it is about.
kc::RegisterRequest request_for(const fs::path& dir, const fs::path& registry) {
  kc::RegisterRequest r;
  r.dataset_dir = dir.string();
  r.registry_path = registry.string();
  return r;
}

}  // namespace

TEST(KeypointCatalogue, RegistryReadingIsLenientAndKeepsMembers) {
  zt::TempDir tmp;
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    bool fresh;        // a new empty document
  };
  const std::vector<Case> cases = {
      {"missing", "", true},
      {"list", "[]", true},
      {"no schema", R"({"datasets": []})", true},
      {"other schema", R"({"schema": "x", "datasets": [1]})", true},
      {"bom", "\xEF\xBB\xBF{\"schema\": \"zorvela-keypoint-dataset-registry-v1\", \"datasets\": [1]}", true},
      {"not json", "{", true},
      {"not utf-8",
       "{\"schema\": \"zorvela-keypoint-dataset-registry-v1\", \"datasets\": [{\"dataset_id\": \"\xff\"}]}", true},
  };
  // Each unusable file must yield the same fresh document. Three of the cases hold a non-empty
  // list, which shows that nothing is carried over: "other schema" has [1], and the result still
  // has an empty datasets list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = tmp / (std::string(c.name) + ".json");
    if (!c.text.empty()) zt::write_text(p, c.text);
    json::Value doc = kc::load_registry(p.string());
    EXPECT_EQ(doc["schema"], kc::REGISTRY_SCHEMA);
    EXPECT_EQ(doc["datasets"], json::Value::array());
    std::vector<std::string> keys;
    // Iteration order goes into the vector, so the comparison checks the order of the five members
    // as well as their names.
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "created_at", "updated_at", "description", "datasets"}));
    // Reading must not write. The "missing" case has no file before the call and must have none
    // after it, while the other files must still be there.
    EXPECT_EQ(fs::exists(p), !c.text.empty());
  }
  // datasets repaired in place, or appended last; other members untouched.
  fs::path p = tmp / "null.json";
  // The schema matches here, so the document is kept and not replaced by a fresh one: no
  // created_at or description is added. The null becomes an empty list at its old position, before
  // "extra", which only a comparison of dumped text can show.
  zt::write_text(p, R"({"schema": "zorvela-keypoint-dataset-registry-v1", "datasets": null, "extra": 1})");
  EXPECT_EQ(json::dumps(kc::load_registry(p.string())),
            R"({"schema": "zorvela-keypoint-dataset-registry-v1", "datasets": [], "extra": 1})");
  zt::write_text(p, R"({"schema": "zorvela-keypoint-dataset-registry-v1", "extra": {"a": 1}})");
  EXPECT_EQ(json::dumps(kc::load_registry(p.string())),
            R"({"schema": "zorvela-keypoint-dataset-registry-v1", "extra": {"a": 1}, "datasets": []})");
}

TEST(KeypointCatalogue, WriteJsonUpsertAndPathForms) {
  zt::TempDir tmp;
  fs::path out = tmp / "a" / "b" / "r.json";
  // The exact text is the contract: missing parent folders are created, members are indented by
  // two spaces, an empty list stays on one line, "ü" is written unescaped, 12.0 keeps its
  // fraction, and a newline ends the file.
  kc::write_json(out.string(), J(R"({"x": [], "n": "ü", "f": 12.0})"));
  EXPECT_EQ(zt::read_text(out), "{\n  \"x\": [],\n  \"n\": \"ü\",\n  \"f\": 12.0\n}\n");

  // The list mixes a non-object that must survive untouched, two entries with the same id, and one
  // entry whose registered_at is empty.
  json::Value reg = J(R"({"schema": "s", "updated_at": "old", "datasets": [
      "junk", {"dataset_id": "a", "registered_at": "first-a", "only_old": 1},
      {"dataset_id": "b", "registered_at": ""}, {"dataset_id": "a", "registered_at": "second-a"}]})");
  // The first "a" is replaced whole, so "only_old" disappears, but its registered_at stays
  // "first-a" and not "new". The second "a" keeps "second-a", because the search stops at the
  // first match.
  kc::upsert_entry(reg, J(R"({"dataset_id": "a", "registered_at": "new"})"));
  // An empty stored time counts as no time, so the new entry's "new-b" stands.
  kc::upsert_entry(reg, J(R"({"dataset_id": "b", "registered_at": "new-b"})"));
  // No entry has this id, so it goes to the end of the list and keeps its own time.
  kc::upsert_entry(reg, J(R"({"dataset_id": "c", "registered_at": "new-c"})"));
  EXPECT_EQ(
      json::dumps(reg["datasets"]),
      R"(["junk", {"dataset_id": "a", "registered_at": "first-a"}, {"dataset_id": "b", "registered_at": "new-b"}, )"
      R"({"dataset_id": "a", "registered_at": "second-a"}, {"dataset_id": "c", "registered_at": "new-c"}])");
  // The upsert also stamps the registry itself, not just the entry.
  EXPECT_NE(reg["updated_at"], "old");
  // A datasets member of the wrong kind is replaced by a list, and an entry without a dataset_id
  // is simply appended.
  json::Value bare = J(R"({"datasets": {}})");
  kc::upsert_entry(bare, J(R"({"x": 1})"));
  EXPECT_EQ(bare["datasets"], J(R"([{"x": 1}])"));

  std::string registry = (tmp / "reg" / "registry.json").string();
  fs::create_directories(tmp / "reg" / "sub");
  // Stored paths are relative to the folder that holds the registry file, not to the file itself,
  // so that folder becomes ".".
  EXPECT_EQ(kc::path_for_registry((tmp / "reg").string(), registry), ".");
  // Only reg/sub was created, so the path being stored does not have to exist.
  EXPECT_EQ(kc::path_for_registry((tmp / "reg" / "sub" / "deeper" / "f.json").string(), registry), "sub/deeper/f.json");
  // After normalising, reg/../other lies outside the registry's folder. Such a path is stored in
  // absolute form instead of with a leading "..".
  EXPECT_EQ(kc::path_for_registry((tmp / "reg" / ".." / "other").string(), registry), (tmp.path() / "other").string());
  // Blank text, a number and null all mean that no path was registered. Callers have to handle the
  // empty optional.
  EXPECT_EQ(kc::resolve_registered_path(J(R"("  ")"), registry), std::nullopt);
  EXPECT_EQ(kc::resolve_registered_path(J("3"), registry), std::nullopt);
  EXPECT_EQ(kc::resolve_registered_path(nullptr, registry), std::nullopt);
  // A relative path is joined to the registry's folder and normalised, so "sub/./x" ends in sub/x.
  // An absolute path, as in the next check, comes back exactly as stored, with its ".." still in
  // it.
  EXPECT_EQ(kc::resolve_registered_path(J(R"("sub/./x")"), registry), (tmp.path() / "reg" / "sub" / "x").string());
  EXPECT_EQ(kc::resolve_registered_path(J(R"("/abs/../y")"), registry), "/abs/../y");
  EXPECT_EQ(kc::default_registry_path(std::string("root")), "root/.zorvela/keypoint/registry.json");
  EXPECT_EQ(kc::default_bundle_registry_path(std::string("root")), "root/local/assets/keypoint/registry.json");
  // The runtime root holds local/ with this module's launcher.
  EXPECT_TRUE(fs::exists(fs::path(kc::module_v2_root()) / "local" / "keypoint_catalogue.py"));
}

// The summary is built up in layers. Each object entry is counted under its status; an "ok" entry
// with numeric x and y for both head and tail tip adds to the head-tail count; if its centerline
// is also a list of at least five points, it adds to the strict count.
TEST(KeypointCatalogue, AnnotationSummaryCounts) {
  zt::TempDir tmp;
  struct Case {
    const char* annotations;
    const char* status_counts;
    int headtail, strict;
  };
  // Empty, null, false and absent statuses share the key "missing", while "OK" and "ok " stay
  // separate keys and do not count as ok. In the fifth case only "a" passes: true is accepted as a
  // coordinate, but the text "10" and a list as head are not. In the last case "a" and "b" give a
  // head-tail count of 2, yet four points and an object as centerline leave the strict count at 0.
  const std::vector<Case> cases = {
      {R"({})", "{}", 0, 0},
      {R"({"a": {"status": "ok"}, "b": "text"})", R"({"ok": 1})", 0, 0},
      {R"({"a": {"status": "ok"}, "b": {"status": "bad"}, "c": {"status": "ok"}})", R"({"ok": 2, "bad": 1})", 0, 0},
      {R"({"a": {"status": ""}, "b": {"status": null}, "c": {"status": false}, "d": {}, "e": {"status": "OK"}, "f": {"status": "ok "}})",
       R"({"missing": 4, "OK": 1, "ok ": 1})", 0, 0},
      // both key orders of a point, x true, text x, list points
      {R"({"a": {"status": "ok", "head": {"y": 12.5, "x": 10}, "tail_tip": {"x": true, "y": 0}, "centerline": [1, 2, 3, 4, 5]},
           "b": {"status": "ok", "head": {"x": "10", "y": 1}, "tail_tip": {"x": 1, "y": 1}, "centerline": [1, 2, 3, 4, 5]},
           "c": {"status": "ok", "head": [1, 2], "tail_tip": {"x": 1, "y": 1}}})",
       R"({"ok": 3})", 1, 1},
      {R"({"a": {"status": "ok", "head": {"x": 1, "y": 1}, "tail_tip": {"x": 1, "y": 1}, "centerline": [1, 2, 3, 4]},
           "b": {"status": "ok", "head": {"x": 1, "y": 1}, "tail_tip": {"x": 1, "y": 1}, "centerline": {"a": 1}},
           "c": {"status": "ok", "head": {"x": 1, "y": 1}},
           "d": {"status": "uncertain", "head": {"x": 1, "y": 1}, "tail_tip": {"x": 1, "y": 1}, "centerline": [1, 2, 3, 4, 5]}})",
       R"({"ok": 3, "uncertain": 1})", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.annotations);
    fs::path p = tmp / "ann.json";
    // The three embedded samples are unrelated to the annotations, so a mix-up of the two counts
    // would show in the checks below.
    write_json_file(p, json::Value{{"schema", "s"}, {"samples", {1, 2, 3}}, {"annotations", J(c.annotations)}});
    json::Value s = kc::annotation_summary(p.string());
    EXPECT_EQ(s["available"], true);
    EXPECT_EQ(s["schema"], "s");
    EXPECT_EQ(s["sample_count_embedded"], 3);
    // The total covers entries of any kind. In the second case the plain text "b" is counted here,
    // giving 2, but has no place in status_counts, which holds a single ok.
    EXPECT_EQ(s["annotation_entries"], J(c.annotations).size());
    // Dumped text also fixes the order of the statuses, which follows their first appearance: "ok"
    // before "bad" in the third case.
    EXPECT_EQ(json::dumps(s["status_counts"]), json::dumps(J(c.status_counts)));
    EXPECT_EQ(s["headtail_ok"], c.headtail);
    EXPECT_EQ(s["strict_ok_head_tail_centerline_5plus"], c.strict);
  }
  // No path, a missing file and annotations that are not an object all give this one block. It has
  // no schema or sample_count_embedded member, so readers should look at "available" first.
  const char* empty = R"({"available": false, "annotation_entries": 0, "status_counts": {}, )"
                      R"("strict_ok_head_tail_centerline_5plus": 0, "headtail_ok": 0})";
  EXPECT_EQ(json::dumps(kc::annotation_summary(std::nullopt)), empty);
  EXPECT_EQ(json::dumps(kc::annotation_summary((tmp / "none.json").string())), empty);
  write_json_file(tmp / "list.json", J(R"({"annotations": []})"));
  EXPECT_EQ(json::dumps(kc::annotation_summary((tmp / "list.json").string())), empty);
}

TEST(KeypointCatalogue, DatasetSummaryCountsAndQcForms) {
  zt::TempDir tmp;
  fs::path dir = tmp / "ds";
  fs::create_directories(dir);
  // Marks a case that must throw. It cannot be confused with a real expectation, since none of the
  // cases expects this number as a count.
  constexpr std::int64_t kFails = INT64_MIN;
  struct Case {
    const char* manifest;
    const char* samples;    // nullptr: no samples.json
    std::int64_t expected;  // kFails: the call fails
  };
  // A list in samples.json wins over the manifest, so the first case gives 12 and not 3. Without a
  // list, sample_count is converted: 7.9 is cut to 7, " -4 " is trimmed to -4, true is 1 and empty
  // text is 0. An object in samples.json does not count as a list, and a manifest that is not an
  // object acts as an empty one.
  const std::vector<Case> cases = {
      {R"({"sample_count": 3})", "[1,2,3,4,5,6,7,8,9,10,11,12]", 12},
      {R"({"sample_count": 7.9})", nullptr, 7},
      {R"({"sample_count": "12"})", nullptr, 12},
      {R"({"sample_count": " -4 "})", "{}", -4},
      {R"({"sample_count": true})", nullptr, 1},
      {R"({"sample_count": ""})", nullptr, 0},
      {R"([1])", nullptr, 0},
      {R"({"sample_count": "12.5"})", nullptr, kFails},
      // A whole decimal text only: no digit-group underscores.
      {R"({"sample_count": "1_2"})", nullptr, kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    zt::write_text(dir / "manifest.json", c.manifest);
    // A samples.json left by the previous case would override the manifest count under test, so it
    // goes first. Removing a file that is not there is no error.
    fs::remove(dir / "samples.json");
    if (c.samples) zt::write_text(dir / "samples.json", c.samples);
    if (c.expected == kFails) {
      // The message quotes the manifest's text unchanged, for example "invalid integer for
      // sample_count: 12.5", so a user can find the bad value.
      EXPECT_EQ(zt::failure_of<std::invalid_argument>([&] { kc::read_dataset_summary(dir.string(), std::nullopt); }),
                "invalid integer for sample_count: " + json::loads(c.manifest)["sample_count"].get<std::string>());
      continue;
    }
    EXPECT_EQ(kc::read_dataset_summary(dir.string(), std::nullopt)["dataset_samples"], c.expected);
  }
  zt::write_text(dir / "manifest.json", R"({"project_id": "p", "created_at": "t", "video_count_available": 2.0})");
  struct Qc {
    const char* report;  // nullptr: none
    const char* block;
  };
  // The schema alone decides "available": a report with another schema still passes its 4 visited
  // entries through, but is marked unavailable. The labeller's names are mapped, invalidCount to
  // needs_work_count and strictOkCenterlineCount to the strict count, and what it does not report
  // stays null.
  const std::vector<Qc> qcs = {
      {nullptr,
       R"({"available": false, "visited_entries": null, "missing_entries": null, "needs_work_count": null, "status_counts": null, "strict_ok_head_tail_centerline_5plus": null})"},
      {R"({"schema": "zorvela-keypoint-annotation-qc-v1", "visited_entries": 4, "missing_entries": 1, "needs_work_count": 2, "status_counts": {"ok": 3}, "strict_ok_head_tail_centerline_5plus": 3})",
       R"({"available": true, "visited_entries": 4, "missing_entries": 1, "needs_work_count": 2, "status_counts": {"ok": 3}, "strict_ok_head_tail_centerline_5plus": 3})"},
      {R"({"schema": "other", "visited_entries": 4})",
       R"({"available": false, "visited_entries": 4, "missing_entries": null, "needs_work_count": null, "status_counts": null, "strict_ok_head_tail_centerline_5plus": null})"},
      // the labeller's own report
      {R"({"schema": "zorvela-keypoint-annotator-qc-v1", "statusCounts": {"bad": 1, "ok": 2}, "strictOkCenterlineCount": 2, "invalidCount": 1})",
       R"({"available": true, "visited_entries": null, "missing_entries": null, "needs_work_count": 1, "status_counts": {"bad": 1, "ok": 2}, "strict_ok_head_tail_centerline_5plus": 2})"},
  };
  for (const auto& q : qcs) {
    SCOPED_TRACE(q.report ? q.report : "none");
    // Cleared for each round, so the round without a report does not read the one before it.
    fs::remove(dir / "annotation_qc_report.json");
    if (q.report) zt::write_text(dir / "annotation_qc_report.json", q.report);
    json::Value s = kc::read_dataset_summary(dir.string(), std::nullopt);
    EXPECT_EQ(json::dumps(s["qc"]), q.block);
    EXPECT_EQ(s["video_count_available"], 2);
    EXPECT_EQ(s["project_id"], "p");
    EXPECT_EQ(s["created_at"], "t");
  }
  // The id is the folder's name with surrounding white space trimmed.
  EXPECT_EQ(kc::dataset_id_from_dir(" named \t"), "named");
  // The root folder has no name to use, so an id is generated: the eight characters "dataset-"
  // plus fourteen more make the 22 checked below. The generated part itself is not pinned.
  std::string fallback = kc::dataset_id_from_dir("/");
  EXPECT_EQ(fallback.substr(0, 8), "dataset-");
  EXPECT_EQ(fallback.size(), 22u);
}

TEST(KeypointCatalogue, RegistrationEntriesAndReRegistration) {
  zt::TempDir tmp;
  fs::path dir = make_dataset(tmp.path(), "set-a", J(R"({"project_id": "409d078b-6893-44ee-9863-4b3e334b9e68"})"));
  fs::path registry = tmp / "registry.json";
  fs::path ann = tmp / "labels.json";
  write_json_file(
      ann,
      J(R"({"annotations": {"a": {"status": "ok", "head": {"x": 1, "y": 1}, "tail_tip": {"x": 9, "y": 9}, "centerline": [1,2,3,4,5]}}})"));

  auto r = request_for(dir, registry);
  r.annotations_path = ann.string();
  // Empty values count as not given. The display name falls back to the data set id, which itself
  // comes from the folder name "set-a", and the empty use list becomes the four default uses.
  r.fields.display_name = "";
  r.fields.allowed_use = std::vector<std::string>{};
  json::Value first = kc::register_dataset(r);
  // The strict count and the entry count both come from the one annotation in labels.json, which
  // has status ok, two numeric points and a five-point centerline.
  EXPECT_EQ(json::dumps(first), json::dumps(json::Value{{"schema", "zorvela-keypoint-register-result-v1"},
                                                        {"status", "registered"},
                                                        {"registry_path", registry.string()},
                                                        {"dataset_id", "set-a"},
                                                        {"redistributable", false},
                                                        {"strict_ok_head_tail_centerline_5plus", 1},
                                                        {"annotation_entries", 1}}));
  // The document is copied byte for byte into the data set under a fixed name, whatever the source
  // file was called.
  EXPECT_EQ(zt::read_text(dir / "annotations" / "fish-pose-annotations.json"), zt::read_text(ann));
  json::Value entry = kc::load_registry(registry.string())["datasets"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : entry.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "dataset_id", "display_name", "version", "registered_at",
                                            "updated_at", "role", "species", "assay", "project_id",
                                            "source_project_name", "data_policy", "summary", "files", "notes"}));
  EXPECT_EQ(entry["display_name"], "set-a");
  EXPECT_EQ(entry["source_project_name"], "Compressed_All_20fps_720p");
  EXPECT_EQ(entry["data_policy"]["allowed_use"], J(R"(["training", "validation", "benchmark", "demo"])"));
  EXPECT_EQ(entry["data_policy"]["distribution"], "local_private");
  // The table is composed from fixed names relative to the registry's folder and does not say that
  // a file exists: make_dataset wrote no samples.jsonl or labeler.html, yet both are listed.
  EXPECT_EQ(
      json::dumps(entry["files"]),
      R"({"dataset_dir": "set-a", "manifest": "set-a/manifest.json", "samples": "set-a/samples.json", )"
      R"("samples_jsonl": "set-a/samples.jsonl", "labeler": "set-a/labeler.html", "contact_sheet": "set-a/contact_sheet.jpg", )"
      R"("qc_report": "set-a/annotation_qc_report.json", "qc_todo": "set-a/annotation_qc_todo.csv", )"
      R"("annotations": "set-a/annotations/fish-pose-annotations.json"})");
  // Kept for the second registration, which must carry this time over while updated_at moves on.
  std::string registered_at = entry["registered_at"];

  // Again without annotations: one entry, first time kept, new policy.
  auto again = request_for(dir, registry);
  again.fields.redistributable = true;
  again.fields.allowed_use = std::vector<std::string>{"demo"};
  json::Value second = kc::register_dataset(again);
  EXPECT_EQ(second["annotation_entries"], 0);
  json::Value doc = kc::load_registry(registry.string());
  ASSERT_EQ(doc["datasets"].size(), 1u);
  // This is the upsert's rule seen from the outside: the same id replaces the entry but not the
  // time of its first registration.
  EXPECT_EQ(doc["datasets"][0]["registered_at"], registered_at);
  // The two calls follow each other closely, so the time text has to be fine enough to tell them
  // apart.
  EXPECT_NE(doc["datasets"][0]["updated_at"], entry["updated_at"]);
  EXPECT_EQ(doc["datasets"][0]["data_policy"]["allowed_use"], J(R"(["demo"])"));
  // The distribution follows the redistributable flag: it was "local_private" in the first
  // registration, where the flag was false.
  EXPECT_EQ(doc["datasets"][0]["data_policy"]["distribution"], "bundled_with_zorvela");
  // The entry is rebuilt from the new request and not merged with the old one, so the annotations
  // path from the first registration is gone.
  EXPECT_FALSE(doc["datasets"][0]["files"].contains("annotations"));

  // Copying off: the file table names the source document.
  auto nocopy = request_for(dir, registry);
  nocopy.annotations_path = ann.string();
  nocopy.copy_annotations = false;
  // A different id for the same folder adds a second entry, read at index 1 below, since entries
  // are matched by id and not by directory.
  nocopy.fields.dataset_id = "other";
  kc::register_dataset(nocopy);
  // labels.json lies beside the registry, so its relative path is the bare file name.
  EXPECT_EQ(kc::load_registry(registry.string())["datasets"][1]["files"]["annotations"], "labels.json");

  // A registry outside the folder's tree stores absolute paths.
  fs::path elsewhere = tmp / "elsewhere" / "registry.json";
  kc::register_dataset(request_for(dir, elsewhere));
  EXPECT_EQ(kc::load_registry(elsewhere.string())["datasets"][0]["files"]["manifest"],
            (dir / "manifest.json").string());
}

// Registration is stricter than load_registry, which turns these same kinds of files into a fresh
// document. Writing that document back would erase the user's entries, so registration must refuse
// instead.
TEST(KeypointCatalogue, RegistrationRefusalsLoseNothing) {
  zt::TempDir tmp;
  fs::path dir = make_dataset(tmp.path(), "set");
  struct Case {
    const char* name;
    std::string registry_text;
  };
  for (const Case& c : std::vector<Case>{
           {"corrupt", "{\"schema\": \"zorvela-keypoint-dataset-registry-v1\", "},
           {"bom", "\xEF\xBB\xBF{\"schema\": \"zorvela-keypoint-dataset-registry-v1\"}"},
           {"foreign",
            R"({"schema": "zorvela-keypoint-dataset-registry-v2", "datasets": [{"dataset_id": "keep"}]})"}}) {
    SCOPED_TRACE(c.name);
    fs::path registry = tmp / (std::string(c.name) + ".json");
    zt::write_text(registry, c.registry_text);
    auto r = request_for(dir, registry);
    // Any existing file will do as the annotations source. With a copy requested, the missing
    // annotations folder below proves that the registry is checked before anything is copied.
    r.annotations_path = (dir / "samples.json").string();
    EXPECT_EQ(zt::failure_of<kc::UnusableRegistry>([&] { kc::register_dataset(r); }),
              "Refusing to overwrite unreadable or foreign registry file: " + registry.string());
    EXPECT_EQ(zt::read_text(registry), c.registry_text);
    EXPECT_FALSE(fs::exists(dir / "annotations"));
    // Listing stays lenient.
    EXPECT_EQ(kc::list_registry(registry.string())["dataset_count"], 0);
  }
  fs::path registry = tmp / "r.json";
  // The message shows the normalised path: x/../gone is reported as gone, even though x does not
  // exist.
  EXPECT_EQ(zt::failure_of([&] { kc::register_dataset(request_for(tmp / "x" / ".." / "gone", registry)); }),
            "Dataset directory does not exist: " + (tmp.path() / "gone").string());
  auto r = request_for(dir, registry);
  r.annotations_path = (tmp / "missing.json").string();
  EXPECT_EQ(zt::failure_of([&] { kc::register_dataset(r); }),
            "Annotations file does not exist: " + (tmp.path() / "missing.json").string());
  // Neither refusal leaves a trace: both input paths are checked before the registry or the copied
  // annotations are written.
  EXPECT_FALSE(fs::exists(registry));
  EXPECT_FALSE(fs::exists(dir / "annotations"));
}

TEST(KeypointCatalogue, BundleExport) {
  zt::TempDir tmp;
  fs::path src = tmp / "src";
  fs::path yes = make_dataset(src, "yes");
  // These two folders exist, so only the kind of their redistributable value can keep them out of
  // the bundle.
  make_dataset(src, "as-text");
  make_dataset(src, "as-one");
  fs::path secret = tmp / "secret.txt";
  zt::write_text(secret, "private");
  // One link leads out of the data set folder and the other stays within it. The export must leave
  // out the first, or private content would reach the bundle, and copy what the second points to.
  fs::create_symlink(secret, yes / "outside-link");
  fs::create_symlink(yes / "images" / "g" / "a.jpg", yes / "inside-link.jpg");
  ::chmod((yes / "images" / "g" / "a.jpg").c_str(), 0640);
  fs::path registry = src / "registry.json";
  json::Value entries = json::Value::array();
  // The "extra" member shows later whether an entry's file table was rebuilt or kept.
  auto entry = [&](const std::string& id, const json::Value& redistributable, const json::Value& dir) {
    json::Value e = {{"dataset_id", id},
                     {"data_policy", {{"redistributable", redistributable}}},
                     {"files", {{"dataset_dir", dir}, {"extra", "x"}}}};
    entries.push_back(e);
  };
  // Of the six entries, the ones with the text "true" and the number 1 are dropped, as only the
  // JSON value true qualifies. That leaves a dataset_count of 4. Just "yes" can be copied: "gone"
  // has no folder, "../x" has a valid source but an id that would leave the bundle, and "nodir"
  // names no directory.
  entry("yes", true, "yes");
  entry("as-text", "true", "as-text");
  entry("as-one", 1, "as-one");
  entry("gone", true, "gone");
  entry("../x", true, "yes");
  entry("nodir", true, "");
  write_json_file(registry, json::Value{{"schema", kc::REGISTRY_SCHEMA}, {"created_at", "c0"}, {"datasets", entries}});

  fs::path bundle = tmp / "bundle" / "registry.json";
  json::Value result = kc::export_bundle_registry(registry.string(), bundle.string());
  EXPECT_EQ(json::dumps(result), json::dumps(json::Value{{"schema", "zorvela-keypoint-bundle-registry-export-v1"},
                                                         {"status", "exported"},
                                                         {"registry_path", registry.string()},
                                                         {"bundle_registry_path", bundle.string()},
                                                         {"dataset_count", 4},
                                                         {"copied_dataset_count", 1}}));
  json::Value doc = json::loads(zt::read_text(bundle));
  EXPECT_EQ(doc["created_at"], "c0");
  EXPECT_EQ(doc["description"], "Bundled redistributable Zorvela native fish-pose annotation datasets.");
  EXPECT_EQ(doc["distribution_scope"], "bundled_with_zorvela");
  const json::Value& copied = doc["datasets"][0];
  // For a copied data set the table is built anew relative to the bundle's folder. "extra" is
  // gone, and annotations is listed although the source entry had none.
  EXPECT_EQ(
      json::dumps(copied["files"]),
      R"({"dataset_dir": "datasets/yes", "manifest": "datasets/yes/manifest.json", "samples": "datasets/yes/samples.json", )"
      R"("samples_jsonl": "datasets/yes/samples.jsonl", "labeler": "datasets/yes/labeler.html", )"
      R"("contact_sheet": "datasets/yes/contact_sheet.jpg", "qc_report": "datasets/yes/annotation_qc_report.json", )"
      R"("qc_todo": "datasets/yes/annotation_qc_todo.csv", "annotations": "datasets/yes/annotations/fish-pose-annotations.json"})");
  EXPECT_EQ(copied["bundle_packaging"]["packaged_dataset_dir"], "datasets/yes");
  EXPECT_EQ(copied["bundle_packaging"]["source_registry_path"], registry.string());
  // The relative "gone" was resolved against the source registry's folder. An entry that could not
  // be copied stays in the bundle with a warning and its old file table.
  EXPECT_EQ(doc["datasets"][1]["bundle_warning"],
            "Source dataset directory was not found during export: " + (src / "gone").string());
  EXPECT_EQ(doc["datasets"][1]["files"]["extra"], "x");
  EXPECT_EQ(doc["datasets"][2]["bundle_warning"], "Dataset id cannot name a folder inside the bundle: ../x");
  // An empty dataset_dir resolves to no path at all, which the message prints as None.
  EXPECT_EQ(doc["datasets"][3]["bundle_warning"], "Source dataset directory was not found during export: None");
  // Joining datasets and "../x" would land exactly here, one level above the folder for data sets.
  EXPECT_FALSE(fs::exists(tmp / "bundle" / "x"));

  fs::path copy = tmp / "bundle" / "datasets" / "yes";
  EXPECT_EQ(zt::read_text(copy / "images" / "g" / "a.jpg"), "jpeg-a");
  EXPECT_EQ(zt::read_text(copy / "inside-link.jpg"), "jpeg-a");
  // symlink_status looks at the link itself. A plain exists follows links, so it would miss a
  // copied link whose target cannot be reached.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "outside-link")));
  // The mode 0640 set on the source must survive the copy: read and write for the owner, read for
  // the group.
  EXPECT_EQ(fs::status(copy / "images" / "g" / "a.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::last_write_time(copy / "manifest.json"), fs::last_write_time(yes / "manifest.json"));

  // A second export merges into the copy and deletes nothing.
  fs::remove(yes / "samples.json");
  zt::write_text(yes / "new.txt", "n");
  kc::export_bundle_registry(registry.string(), bundle.string());
  EXPECT_TRUE(fs::exists(copy / "samples.json"));
  EXPECT_TRUE(fs::exists(copy / "new.txt"));

  // Source and bundle naming one file: refused, the registry stays as it was.
  std::string before = zt::read_text(registry);
  // The added "." makes the two paths differ as text, so the refusal cannot rest on comparing the
  // strings as given.
  EXPECT_EQ(zt::failure_of<std::invalid_argument>(
                [&] { kc::export_bundle_registry(registry.string(), (src / "." / "registry.json").string()); }),
            "Refusing to export the bundle registry over its source registry: " + registry.string());
  EXPECT_EQ(zt::read_text(registry), before);
}

// Python's own argparse is the reference here. The script builds a parser with the same options
// and reports exit status, stdout, stderr and parsed values for each command line; the C++ parser
// must match all of them. A change to an option, default or help text has to be made in this
// script as well.
TEST(KeypointCatalogue, CommandLineParsesLikePythonArgparse) {
  const char* python = R"PY(
import argparse, contextlib, io, json, sys
def build():
    p = argparse.ArgumentParser(prog="keypoint_catalogue.py", description="Manage Zorvela native fish-pose annotation dataset registry.")
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("register")
    r.add_argument("--dataset-dir", required=True)
    for o in ("--annotations", "--registry", "--bundle-registry", "--dataset-id", "--display-name"):
        r.add_argument(o, default="")
    r.add_argument("--role", default="seed_train")
    r.add_argument("--owner", default="Zorvela project")
    r.add_argument("--license", default="Zorvela-Redistributable-Research-Asset-1.0")
    r.add_argument("--redistributable", action="store_true")
    r.add_argument("--allowed-use", nargs="+", default=["training", "validation", "benchmark", "demo"])
    r.add_argument("--species", default="fish")
    r.add_argument("--assay", default="top-view single-fish behavior tracking")
    r.add_argument("--notes", default="")
    r.add_argument("--no-copy-annotations", action="store_true")
    l = sub.add_parser("list")
    l.add_argument("--registry", default="")
    e = sub.add_parser("export-bundle")
    e.add_argument("--registry", default="")
    e.add_argument("--bundle-registry", default="")
    return p
out = []
for case in json.loads(sys.argv[1]):
    o, e = io.StringIO(), io.StringIO()
    status, values = None, None
    with contextlib.redirect_stdout(o), contextlib.redirect_stderr(e):
        try:
            values = vars(build().parse_args(case))
        except SystemExit as x:
            status = x.code
    out.append([status, o.getvalue(), e.getvalue(), values])
sys.stdout.write(json.dumps(out))
)PY";
  // Besides plain use, the lines cover shortened options. "--red", "--reg" and "--b" each fit one
  // option, while "--data" fits both --dataset-dir and --dataset-id and is an error. Others give
  // empty values, options without their value, a repeated option and a stray argument.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-h"},
      {"bogus"},
      {"register"},
      {"register", "-h"},
      {"register", "--dataset-dir", "d"},
      {"register", "--dataset-dir", "d", "--allowed-use", "demo"},
      {"register", "--dataset-dir", "d", "--allowed-use"},
      {"register", "--dataset-dir", "d", "--allowed-use", "a", "b", "--red", "--no-copy"},
      {"register", "--dataset-dir=d", "--allowed-use=x", "--dataset-id", "", "--role", "", "--notes", "ü"},
      {"register", "--data", "d", "--reg", "r"},
      {"register", "--dataset-dir", "d", "--dataset-dir", "e", "extra"},
      {"list"},
      {"list", "--registry", ""},
      {"list", "--bogus"},
      {"export-bundle", "--b", "b"},
      {"export-bundle", "--registry"},
  };
  // All command lines travel as one JSON argument, so a single Python run per width answers them
  // all, in the same order.
  json::Value arg = json::Value::array();
  for (const auto& c : cases) arg.push_back(c);
  // argparse wraps usage and help to the terminal width, which it takes from COLUMNS. The C++
  // parser must be given the same number, and two widths check the wrapping itself and not just
  // one layout.
  for (int columns : {80, 50}) {
    SCOPED_TRACE(columns);
    auto r = zt::run_python(python, {json::dumps(arg)}, {{"COLUMNS", std::to_string(columns)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json::Value expected = json::loads(r.out);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(json::dumps(arg[i]));
      auto parser = kc::command_parser("keypoint_catalogue.py");
      parser.set_width(columns);
      const auto& want = expected[i];
      try {
        auto ns = parser.parse(cases[i]);
        // A null status means that Python parsed the line without exiting. If the C++ parser
        // accepts a line that Python refused, the test stops here.
        ASSERT_TRUE(want[0].is_null()) << "Python exited with " << want[0];
        json::Value got = json::Value::object();
        for (const auto& [dest, value] : ns.values()) {
          // A value may be one of several types. The empty alternative becomes null, the
          // counterpart of Python's None.
          std::visit(
              [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, std::monostate>) got[dest] = nullptr;
                else got[dest] = x;
              },
              value);
        }
        // Same members and values; the namespace keeps no order of its own.
        const json::Value& values = want[3];
        json::Value in_python_order = json::Value::object();
        for (const auto& [k, v] : values.items()) in_python_order[k] = json::member(got, k);
        // The loop above visits only the members Python has, so a surplus member on the C++ side
        // shows up only in this count.
        EXPECT_EQ(got.size(), values.size());
        EXPECT_EQ(json::dumps(in_python_order), json::dumps(values));
      } catch (const zorvela::argparse::ParseExit& e) {
        // Help and errors both arrive as ParseExit: help has status 0 and its text on stdout, a
        // bad line has status 2 and its text on stderr.
        EXPECT_EQ(e.status, want[0].get<int>());
        EXPECT_EQ(e.out, want[1].get<std::string>());
        EXPECT_EQ(e.err, want[2].get<std::string>());
      }
    }
  }
}

TEST(KeypointCatalogue, LaunchLineAndPythonCalls) {
  zt::TempDir tmp;
  fs::path dir = make_dataset(tmp.path(), "set");
  std::string registry = (tmp / "reg" / "registry.json").string();
  // Without a subcommand the process exits with 2 and prints usage to stderr. stdout stays empty,
  // so a script reading JSON from it gets no stray text.
  auto none = zt::run_module("keypoint_catalogue", {});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("usage: "), std::string::npos);
  // A well-formed command that fails exits with 1 instead of 2, and no registry is created for it.
  auto missing = zt::run_module("keypoint_catalogue",
                                {"register", "--dataset-dir", (tmp / "nope").string(), "--registry", registry});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Dataset directory does not exist: "), std::string::npos);
  EXPECT_FALSE(fs::exists(registry));

  auto reg = zt::run_module("keypoint_catalogue", {"register", "--dataset-dir", dir.string(), "--reg", registry,
                                                   "--display-name", "Fisch ü", "--allowed-use", "demo", "--red"});
  ASSERT_EQ(reg.exit_code, 0) << reg.err;
  json::Value result = json::loads(reg.out);
  EXPECT_EQ(result["dataset_id"], "set");
  EXPECT_EQ(result["redistributable"], true);
  auto list = zt::run_module("keypoint_catalogue", {"list", "--registry", registry});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The raw output is searched before parsing, because parsing would accept an escaped "ü" too.
  // The name has to come out unescaped.
  EXPECT_NE(list.out.find("\"display_name\": \"Fisch ü\""), std::string::npos);
  EXPECT_EQ(json::loads(list.out)["datasets"][0]["data_policy"]["allowed_use"], J(R"(["demo"])"));

  // From Python: keyword-only arguments, the kinds of the errors.
  auto py = zt::run_python(R"PY(
import sys, keypoint_catalogue as k
reg = sys.argv[1]
r = k.register_dataset(dataset_dir=sys.argv[2], registry_path=reg, dataset_id="py", notes="n")
print(r["status"], r["dataset_id"], k.list_registry(registry_path=reg)["dataset_count"])
for call in (lambda: k.register_dataset(sys.argv[2]), lambda: k.list_registry(reg)):
    try:
        call()
    except TypeError:
        print("positional refused")
try:
    k.register_dataset(dataset_dir=sys.argv[2] + "/missing", registry_path=reg)
except RuntimeError as e:
    print("RuntimeError")
print(k.export_bundle_registry(registry_path=reg, bundle_registry_path=sys.argv[3])["copied_dataset_count"])
print(type(k.default_registry_path()).__name__, k.REGISTRY_SCHEMA)
# main(): SystemExit(2) for a bad command line, a failed register's own error.
for argv in (["bogus"], ["register", "--dataset-dir", sys.argv[2] + "/missing", "--registry", reg]):
    sys.argv = ["keypoint_catalogue.py"] + argv
    try:
        k.main()
    except SystemExit as e:
        print("SystemExit", e.code)
    except RuntimeError as e:
        print("RuntimeError", str(e).startswith("Dataset directory does not exist: "))
)PY",
                           {registry, dir.string(), (tmp / "bundle" / "registry.json").string()});
  // Checked before the output, so a failing script shows its stderr instead of a mere text
  // mismatch.
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // The last two lines show that main() exits with 2 for a bad command line but lets the error of
  // a failed register reach the caller.
  EXPECT_EQ(py.out,
            "registered py 2\npositional refused\npositional refused\nRuntimeError\n1\nPosixPath "
            "zorvela-keypoint-dataset-registry-v1\nSystemExit 2\nRuntimeError True\n");
}

// The flag is stored as the caller gave it; a set value marks the data set
// for bundling, but only the value true is exported.
TEST(KeypointCatalogue, RedistributableFlagIsStoredAsPassed) {
  zt::TempDir tmp;
  fs::path dir = make_dataset(tmp.path(), "set");
  // The six values are registered under the same id, so entry 0 is replaced each time. Python
  // truthiness picks the distribution: 1, "true" and True give the bundled one, 0, "" and None the
  // private one. The export count is 1 for True alone, and returns to 0 afterwards although the
  // earlier copy was made, as it counts the current export.
  auto py =
      zt::run_python(R"PY(
import json, sys, keypoint_catalogue as k
reg, bundle = sys.argv[1], sys.argv[2]
for value in (1, "true", True, 0, "", None):
    r = k.register_dataset(dataset_dir=sys.argv[3], registry_path=reg, redistributable=value)
    policy = k.load_registry(reg)["datasets"][0]["data_policy"]
    copied = k.export_bundle_registry(registry_path=reg, bundle_registry_path=bundle)["copied_dataset_count"]
    print(json.dumps([r["redistributable"], policy["redistributable"], policy["distribution"], copied]))
)PY",
                     {(tmp / "registry.json").string(), (tmp / "bundle" / "registry.json").string(), dir.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // The JSON text tells 1 from true, which a comparison in Python would not, since 1 == True
  // there.
  EXPECT_EQ(py.out,
            "[1, 1, \"bundled_with_zorvela\", 0]\n"
            "[\"true\", \"true\", \"bundled_with_zorvela\", 0]\n"
            "[true, true, \"bundled_with_zorvela\", 1]\n"
            "[0, 0, \"local_private\", 0]\n"
            "[\"\", \"\", \"local_private\", 0]\n"
            "[null, null, \"local_private\", 0]\n");
}

// From Python the upsert works on the caller's own objects, the reader gives
// the caller's default object itself for an unusable file, and the writer
// writes what json.dump would: an int of any size with its digits, the keys
// json takes (None, True, 1.5) as their JSON texts, others refused.
TEST(KeypointCatalogue, UpsertAndWriteFromPythonAsPythonObjects) {
  zt::TempDir tmp;
  // A new entry is put in the list as the caller's own object. A replacing entry is a shallow
  // copy, because it needs the old registered_at: the stored one gets "T0" and still shares the
  // "files" object, while the caller's dict keeps "NEW".
  auto py = zt::run_python(R"PY(
import json, sys, keypoint_catalogue as k
r = k._empty_registry()
listed, kept = {"dataset_id": "x", "registered_at": "T0", "only": 1}, {"dataset_id": "y"}
datasets = r["datasets"]
datasets += [listed, 3, kept]
new = {"dataset_id": "c", "files": {}}
print(k._upsert_entry(r, new) is r, r["datasets"] is datasets, r["datasets"][-1] is new, r["datasets"][2] is kept)
again = {"dataset_id": "x", "registered_at": "NEW", "files": {"q": 1}}
k._upsert_entry(r, again)
first = r["datasets"][0]
print(first is again, first["files"] is again["files"], json.dumps(first), again["registered_at"])
path = sys.argv[1] + "/w.json"
k._write_json(path, {"n": 10**30, None: 1, True: 2, 1.5: 3})
print(open(path).read() == json.dumps({"n": 10**30, None: 1, True: 2, 1.5: 3}, indent=2, ensure_ascii=False) + "\n")
try:
    k._write_json(path, {(1,): 1})
except TypeError as e:
    print("TypeError", json.load(open(path))["n"] == 10**30)
marker = object()
open(sys.argv[1] + "/cut.json", "w").write("{")
print(k._read_json(sys.argv[1] + "/none.json", marker) is marker, k._read_json(sys.argv[1] + "/cut.json", marker) is marker,
      k._read_json(path, marker)["true"], k._read_json(sys.argv[1] + "/none.json"))
# A stored int past 64 bits reads back whole, through the registry reader too.
reg = sys.argv[1] + "/reg.json"
k._write_json(reg, dict(k._empty_registry(), datasets=[{"dataset_id": "w", "frames": 2**70 + 3}]))
print(k._read_json(reg)["datasets"][0]["frames"] == 2**70 + 3, k.load_registry(reg)["datasets"][0]["frames"] == 2**70 + 3)
)PY",
                           {tmp.str()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // The fourth line shows that a refused key, here a tuple, raises TypeError and leaves the
  // earlier file readable, with 10**30 intact. The fifth covers the reader: a missing or cut-off
  // file returns the very default object passed in, or None without one, and the key True reads
  // back as "true".
  EXPECT_EQ(py.out,
            "True True True True\n"
            "False True {\"dataset_id\": \"x\", \"registered_at\": \"T0\", \"files\": {\"q\": 1}} NEW\n"
            "True\n"
            "TypeError True\n"
            "True True 2 None\n"
            "True True\n");
}
