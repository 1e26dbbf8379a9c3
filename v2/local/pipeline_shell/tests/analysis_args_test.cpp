// What each analysis subcommand hands its neighbour: defaults, negated flags,
// none kept apart from 0 and "", paths made absolute; and the label-record
// loader's accepted and refused shapes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "pipeline_shell/analysis.h"
#include "pipeline_shell/pose_commands.h"
#include "pipeline_shell/shell.h"
#include "testing/support.h"

namespace {

namespace ps = zorvela::pipeline_shell;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace sfs = std::filesystem;

// Runs the argument list through the command's own parser, so defaults and number conversion come
// from the grammar and not from this test. The list starts with the subcommand word; no program
// name precedes it.
zorvela::argparse::Namespace parsed(const std::vector<std::string>& argv) { return ps::build_parser().parse(argv); }

// Keeps an absent value apart from a present zero: an empty optional prints "none", while an
// expected animal count of 0 prints "0". Without that, the rows giving "--expected-animals 0"
// would look like the rows leaving it out.
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "none";
  std::ostringstream s;
  s << *v;
  return s.str();
}

// Paths under the working folder print relative to it, so the table stays readable.
std::string rel(const std::string& p) {
  // The trailing slash makes the prefix test stop at a folder boundary: with "/work" as working
  // folder, "/work/a" becomes "<cwd>/a" but "/workshop/a" is left as it is.
  const std::string cwd = sfs::current_path().string() + "/";
  // The working folder itself carries no trailing slash, so the prefix test below would miss it.
  // The identity-resolve row with an empty --output-ledger depends on this: the empty path comes
  // out as plain "<cwd>".
  if (p + "/" == cwd) return "<cwd>";
  return p.rfind(cwd, 0) == 0 ? "<cwd>/" + p.substr(cwd.size()) : p;
}
// Shows an option that was left out as "none" instead of as a path, so an absent output can't be
// mistaken for one resolved to the working folder.
std::string rel(const std::optional<std::string>& p) { return p ? rel(*p) : "none"; }

// Picks the branch by the subcommand word, calls the matching argument builder and flattens its
// result into one line. The order of the fields here is the order of the numbers in the table's
// expected texts, so the two must change together. Numbers go through a plain stream: 30.0 prints
// as 30 and 0.08 as 0.08.
std::string described(const zorvela::argparse::Namespace& a) {
  std::ostringstream s;
  const std::string& word = a.str("command");
  if (word == "school-track-link") {
    auto c = ps::school_track_link_call(a);
    s << rel(c.detections_path) << " " << rel(c.output_track_path) << " " << c.project_id << " " << c.video_id << " "
      << opt(c.expected_animal_count) << " " << c.fps << " " << c.max_assignment_distance_px << " "
      << c.track_buffer_frames << " " << c.occlusion_distance_px << " " << c.occlusion_lock_frames << " "
      << c.ambiguity_cost_margin << " " << c.anti_swap_window_frames << " " << c.anti_swap_alignment_margin << " "
      << c.appearance_weight << " " << c.min_detection_score;
  } else if (word == "body-state") {
    auto c = ps::body_state_call(a);
    s << rel(c.track_path) << " " << rel(c.output_path) << " " << rel(c.manifest_path) << " " << c.fps_fallback;
  } else if (word == "identity-qc") {
    // Both numbers are optional here, unlike the linker's distance, which has a default of 24. The
    // rows check both sides: "none none" when left out, "0 0" when given as 0.
    auto c = ps::identity_qc_call(a);
    s << rel(c.track_path) << " " << rel(c.output_path) << " " << opt(c.expected_animal_count) << " "
      << opt(c.occlusion_distance_px);
  } else if (word == "identity-resolve") {
    auto c = ps::identity_resolve_call(a);
    s << rel(c.track_path) << " " << rel(c.output_path) << " " << c.min_stitch_confidence;
  } else if (word == "identity-apply-corrections") {
    // The flag is turned round on the way: --include-suggested makes approved_only false and
    // prints "all"; without it the line ends in "approved_only".
    auto c = ps::identity_apply_call(a);
    s << rel(c.track_path) << " " << rel(c.ledger_path) << " " << rel(c.output_track_path) << " "
      << rel(c.output_report_path) << " " << (c.approved_only ? "approved_only" : "all");
  } else if (word == "fish-pose-dataset") {
    auto c = ps::fish_pose_dataset_call(a);
    s << rel(c.summary_path) << " " << rel(c.output_dir) << " " << c.samples_per_video << " " << c.max_videos << " "
      << c.crop_size << " " << c.margin << " " << c.warmup_frames << " " << c.seed;
  } else if (word == "fish-pose-datasets-list") {
    // Printed as JSON without shortening any path, because the registry path stays as typed in
    // this request: "rel/r.json" goes in and comes out, where the train-baseline branch turns
    // "r.json" into "<cwd>/r.json".
    s << json::dumps(ps::fish_pose_datasets_list_request(a));
  } else if (word == "fish-pose-dataset-read") {
    s << json::dumps(ps::fish_pose_dataset_read_request(a));
  } else if (word == "fish-pose-train-baseline") {
    auto c = ps::fish_pose_train_baseline_call(a);
    s << rel(c.registry_path) << " " << opt(c.dataset_id) << " " << rel(c.output_model_path);
  } else if (word == "fish-pose-apply-baseline") {
    // The builder hands over the model's path and no loaded model, which both rows pin down as
    // "no-model".
    auto c = ps::fish_pose_apply_baseline_call(a);
    s << rel(c.track_path) << " " << rel(c.model_path) << " " << (c.model ? "model" : "no-model") << " "
      << rel(c.output_track_path) << " " << rel(c.output_summary_path);
  } else if (word == "fish-pose-register") {
    auto c = ps::fish_pose_register_call(a);
    // The text fields hold spaces, so bars separate them. No boolalpha is set on the stream, so
    // copy_annotations prints as 1 or 0, whereas redistributable shows up as the word "true" or
    // "false" in the expected lines.
    const auto& f = c.fields;
    s << rel(c.dataset_dir) << " " << rel(c.annotations_path) << " " << rel(c.registry_path) << " "
      << rel(c.bundle_registry_path) << " " << opt(f.dataset_id) << " " << opt(f.display_name) << " " << f.role << "|"
      << f.owner << "|" << f.license_name << "|" << f.redistributable << "|";
    // A comma follows each use, the last one included, so "demo training" prints as
    // "demo,training,". The order given on the command line is kept.
    for (const auto& u : *f.allowed_use) s << u << ",";
    s << "|" << f.species << "|" << f.assay << "|" << f.notes << "|" << c.copy_annotations;
  } else if (word == "fish-pose-registry-list" || word == "fish-pose-registry-export-bundle") {
    // Two subcommands share this pair of paths. The list rows give no bundle registry, so their
    // second value is "none".
    auto [registry, bundle] = ps::fish_pose_registry_paths(a);
    s << rel(registry) << " " << rel(bundle);
  } else {
    // Whatever word has no branch above ends here as a behaviour request. A new subcommand outside
    // the behaviour family therefore needs its own branch before this one.
    s << json::dumps(ps::behavior_request(a));
  }
  return s.str();
}

// One table row: the command line as typed, and the text that described() must give for it.
struct Case {
  std::vector<std::string> argv;
  std::string expected;
};

// Most subcommands have a row with little more than the required options, which pins the defaults,
// and a row that sets the options to other values, which shows that each one reaches its own
// field. A changed default in the parser or in a builder fails here.
TEST(PipelineAnalysisArgs, EachSubcommandPassesItsNeighbourTheseValues) {
  // Rules the rows fix: "out/../o.track" is reduced to "<cwd>/o.track"; a missing track id is the
  // file name less its last extension, so "a.b.track" gives "a.b"; an empty model label falls back
  // to the default label; an empty registry becomes null; and in the two training rows saveModel
  // is true in the one with a project path.
  const Case cases[] = {
      {{"school-track-link", "--detections", "in/d.csv", "--output-track", "out/../o.track", "--project-id", "p",
        "--video-id", "v"},
       "<cwd>/in/d.csv <cwd>/o.track p v none 30 80 18 24 12 0.08 5 0.35 0.1 0"},
      {{"school-track-link",
        "--detections",
        "/x/d.json",
        "--output-track",
        "/x/o.track",
        "--project-id",
        "p",
        "--video-id",
        "v",
        "--expected-animals",
        "0",
        "--fps",
        "25",
        "--max-assignment-distance-px",
        "40",
        "--track-buffer-frames",
        "3",
        "--occlusion-distance-px",
        "0",
        "--occlusion-lock-frames",
        "2",
        "--ambiguity-cost-margin",
        "0.5",
        "--anti-swap-window-frames",
        "7",
        "--anti-swap-alignment-margin",
        "0.2",
        "--appearance-weight",
        "0",
        "--min-detection-score",
        "0.4"},
       "/x/d.json /x/o.track p v 0 25 40 3 0 2 0.5 7 0.2 0 0.4"},
      {{"body-state", "--track", "t.track"}, "<cwd>/t.track none none 30"},
      {{"body-state", "--track", "/a/t.track", "--output-track", "/a/o.track", "--manifest", "/a/m.json",
        "--fps-fallback", "12.5"},
       "/a/t.track /a/o.track /a/m.json 12.5"},
      {{"identity-qc", "--track", "/a/t.track"}, "/a/t.track none none none"},
      {{"identity-qc", "--track", "/a/t.track", "--output-qc", "q.json", "--expected-animals", "0",
        "--occlusion-distance-px", "0"},
       "/a/t.track <cwd>/q.json 0 0"},
      {{"identity-resolve", "--track", "/a/t.track", "--output-ledger", "l.json"}, "/a/t.track <cwd>/l.json 0.72"},
      {{"identity-resolve", "--track", "/a/t.track", "--output-ledger", "", "--min-stitch-confidence", "0.9"},
       "/a/t.track <cwd> 0.9"},
      {{"identity-apply-corrections", "--track", "/a/t", "--ledger", "/a/l", "--output-track", "/a/o"},
       "/a/t /a/l /a/o none approved_only"},
      {{"identity-apply-corrections", "--track", "/a/t", "--ledger", "/a/l", "--output-track", "/a/o",
        "--output-report", "/a/r", "--include-suggested"},
       "/a/t /a/l /a/o /a/r all"},
      {{"behavior-labels-train", "--track", "/r/fish01.track", "--label-records-json", "[{\"a\": 1}]"},
       R"({"command": "behavior.labels.train", "projectPath": null, "projectId": null, "trackFile": "/r/fish01.track", )"
       R"("trackId": "fish01", "modelLabel": "Accepted behavior label detector", "windowEpisodeCount": 1, )"
       R"("minLabelOverlap": 0.5, "minScore": 0.25, "labelRecords": [{"a": 1}], "saveModel": false})"},
      {{"behavior-labels-train", "--track", "/r/a.b.track", "--track-id", "other", "--project-path", "/p",
        "--project-id", "P", "--model-label", "", "--window-episode-count", "4", "--min-label-overlap", "0.1",
        "--min-score", "0.9", "--label-records-json", "{\"records\": [{\"b\": 2}]}"},
       R"({"command": "behavior.labels.train", "projectPath": "/p", "projectId": "P", "trackFile": "/r/a.b.track", )"
       R"("trackId": "other", "modelLabel": "Accepted behavior label detector", "windowEpisodeCount": 4, )"
       R"("minLabelOverlap": 0.1, "minScore": 0.9, "labelRecords": [{"b": 2}], "saveModel": true})"},
      {{"behavior-labels-detect", "--track", "runs/a.b.track"},
       R"({"command": "behavior.labels.detect", "projectPath": null, "modelPath": null, "modelId": null, )"
       R"("trackFile": "<cwd>/runs/a.b.track", "trackId": "a.b", "minScore": 0.25, "saveDetections": false})"},
      {{"behavior-labels-detect", "--track", "/t.track", "--project-path", "/p", "--model-path", "/m.json",
        "--model-id", "m1", "--min-score", "0.5", "--save-detections"},
       R"({"command": "behavior.labels.detect", "projectPath": "/p", "modelPath": "/m.json", "modelId": "m1", )"
       R"("trackFile": "/t.track", "trackId": "t", "minScore": 0.5, "saveDetections": true})"},
      {{"behavior-ethogram-read"}, R"({"command": "behavior.ethogram.read", "projectPath": null, "ledgerPath": null})"},
      {{"behavior-ethogram-write", "--project-path", "/p", "--ledger-path", "/l.json", "--mode", "append",
        "--label-records-json", "[]"},
       R"({"command": "behavior.ethogram.write", "projectPath": "/p", "projectId": null, "ledgerPath": "/l.json", )"
       R"("mode": "append", "labelRecords": []})"},
      {{"behavior-labels-suggest-queue", "--track", "/t.track"},
       R"({"command": "behavior.labels.suggest_queue", "projectPath": null, "trackFile": "/t.track", "trackId": "t", )"
       R"("labelRecords": [], "maxItems": 20, "saveQueue": false})"},
      {{"behavior-qc-dashboard", "--track", "/t.track", "--project-path", "/p", "--save-dashboard",
        "--label-records-json", "[{\"x\": 1}]"},
       R"({"command": "behavior.qc.dashboard", "projectPath": "/p", "trackFile": "/t.track", "trackId": "t", )"
       R"("labelRecords": [{"x": 1}], "saveDashboard": true})"},
      {{"behavior-sequence-report", "--track", "/t.track"},
       R"({"command": "behavior.sequence.report", "trackFile": "/t.track", "trackId": "t"})"},
      {{"behavior-social-metrics", "--track", "/t.track", "--track-id", "s"},
       R"({"command": "behavior.social.metrics", "trackFile": "/t.track", "trackId": "s"})"},
      {{"fish-pose-dataset", "--summary", "s.json", "--output-dir", "out"},
       "<cwd>/s.json <cwd>/out 3 0 180 2.4 100 11"},
      {{"fish-pose-dataset", "--summary", "/s.json", "--output-dir", "/o", "--samples-per-video", "9", "--max-videos",
        "2", "--crop-size", "64", "--margin", "1.5", "--warmup-frames", "0", "--seed", "3"},
       "/s.json /o 9 2 64 1.5 0 3"},
      {{"fish-pose-datasets-list"},
       R"({"registryPath": null, "includeBundledRegistry": true, "includeProjectRegistry": true})"},
      {{"fish-pose-datasets-list", "--registry", "rel/r.json", "--no-bundled", "--no-project"},
       R"({"registryPath": "rel/r.json", "includeBundledRegistry": false, "includeProjectRegistry": false})"},
      {{"fish-pose-dataset-read", "--registry", ""}, R"({"datasetId": null, "registryPath": null, "maxSamples": 0})"},
      {{"fish-pose-dataset-read", "--dataset-id", "d1", "--max-samples", "5"},
       R"({"datasetId": "d1", "registryPath": null, "maxSamples": 5})"},
      {{"fish-pose-train-baseline", "--output-model", "m.json"}, "none none <cwd>/m.json"},
      {{"fish-pose-train-baseline", "--registry", "r.json", "--dataset-id", "d1", "--output-model", "/m.json"},
       "<cwd>/r.json d1 /m.json"},
      {{"fish-pose-apply-baseline", "--track", "t.track", "--model", "/m.json", "--output-track", "/o.track"},
       "<cwd>/t.track /m.json no-model /o.track none"},
      {{"fish-pose-apply-baseline", "--track", "/t", "--model", "/m", "--output-track", "/o", "--output-summary",
        "s.json"},
       "/t /m no-model /o <cwd>/s.json"},
      {{"fish-pose-register", "--dataset-dir", "set"},
       "<cwd>/set none none none none none seed_train|Zorvela project|Zorvela-Redistributable-Research-Asset-1.0|false|"
       "training,validation,benchmark,demo,|fish|top-view single-fish behavior tracking||1"},
      {{"fish-pose-register",
        "--dataset-dir",
        "/set",
        "--annotations",
        "a.json",
        "--registry",
        "/r.json",
        "--bundle-registry",
        "/b.json",
        "--dataset-id",
        "d",
        "--display-name",
        "D",
        "--role",
        "val",
        "--owner",
        "lab",
        "--license",
        "L",
        "--redistributable",
        "--allowed-use",
        "demo",
        "training",
        "--species",
        "zebrafish",
        "--assay",
        "a",
        "--notes",
        "n",
        "--no-copy-annotations"},
       "/set <cwd>/a.json /r.json /b.json d D val|lab|L|true|demo,training,|zebrafish|a|n|0"},
      {{"fish-pose-registry-list"}, "none none"},
      {{"fish-pose-registry-list", "--registry", "r.json"}, "<cwd>/r.json none"},
      {{"fish-pose-registry-export-bundle", "--registry", "/r.json", "--bundle-registry", "b.json"},
       "/r.json <cwd>/b.json"},
      {{"behavior-motif-validation", "--model-id", "m"},
       R"({"command": "behavior.model.validation_report", "projectPath": null, "modelPath": null, "modelId": "m"})"},
  };
  for (const auto& c : cases) {
    std::string got = described(parsed(c.argv));
    // The working folder inside JSON texts is shown the same way as in paths.
    const std::string cwd = sfs::current_path().string() + "/";
    // Starts over from the front after each replacement and ends because "<cwd>/" doesn't contain
    // the folder's own path. Lines already shortened by rel() have nothing left to find.
    for (std::size_t at; (at = got.find(cwd)) != std::string::npos;) got.replace(at, cwd.size(), "<cwd>/");
    // Names the subcommand and the value of its first option, which tells apart rows of the same
    // subcommand. The size check covers rows that are a bare word, such as
    // "behavior-ethogram-read".
    EXPECT_EQ(got, c.expected) << c.argv[0] << " " << (c.argv.size() > 2 ? c.argv[2] : "");
  }
}

// Feeds the loader through a real training command line, with the records inline, in a file, in
// both or in neither. Results and refusals are folded into one string so that a single comparison
// covers them.
TEST(PipelineAnalysisArgs, LabelRecordShapes) {
  zt::TempDir dir;
  const auto bom_file = dir.path() / "bom.json";
  // The three leading bytes are a UTF-8 byte order mark. The row using this file expects its one
  // record back, so the mark must be skipped before the JSON is read.
  zt::write_text(bom_file, "\xEF\xBB\xBF{\"labels\": [{\"k\": 1}]}");
  // No file is ever written here. The first row passes it together with inline text, so that row
  // can succeed only if the inline text wins and the file is left alone.
  const std::string missing = (dir.path() / "missing.json").string();
  const std::string refused = "label records must be a JSON array or an object with labelRecords/records/labels/items";
  struct Shape {
    std::string inline_text, file, expected;  // expected: records, or "!" and the error
  };
  // Array items that are not objects are dropped, so seven items give two records. In an object
  // the keys are tried as labelRecords, records, labels, items, and an empty or zero value passes
  // the turn on. The last key's value stands even when empty: labelRecords [] with items [] gives
  // [], while labelRecords [] alone finds no items and is refused.
  const Shape shapes[] = {
      {"[1, \"a\", null, [2], {\"a\": 1}, true, {\"b\": 2}]", missing, R"([{"a": 1}, {"b": 2}])"},
      {"", bom_file.string(), R"([{"k": 1}])"},
      {"[]", "", "[]"},
      {"{\"labelRecords\": []}", "", "!" + refused},
      {"{\"labelRecords\": [], \"items\": []}", "", "[]"},
      {"{\"labelRecords\": [{\"l\": 1}], \"records\": [{\"r\": 1}]}", "", R"([{"l": 1}])"},
      {"{\"labelRecords\": [], \"records\": [{\"r\": 1}]}", "", R"([{"r": 1}])"},
      {"{\"labelRecords\": 0, \"records\": \"\", \"labels\": {}, \"items\": [{\"i\": 1}]}", "", R"([{"i": 1}])"},
      {"3", "", "!" + refused},
      {"\"text\"", "", "!" + refused},
      {"true", "", "!" + refused},
      {"", "", "!--label-records or --label-records-json is required"},
  };
  for (const auto& s : shapes) {
    std::vector<std::string> argv = {"behavior-labels-train", "--track", "/t.track"};
    // An empty string in the table means the option is left off the command line. The last row
    // thus passes neither option and must get the "is required" message.
    if (!s.inline_text.empty()) argv.insert(argv.end(), {"--label-records-json", s.inline_text});
    if (!s.file.empty()) argv.insert(argv.end(), {"--label-records", s.file});
    std::string got;
    try {
      got = json::dumps(ps::_load_label_records(parsed(argv)));
    } catch (const std::exception& e) {
      // The exclamation mark keeps an error apart from a loaded list, whose text starts with a
      // bracket.
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, s.expected) << s.inline_text;
  }
  // Malformed JSON, inline or in a file, fails with the JSON reader's own error.
  zt::write_text(dir.path() / "bad.json", "[{");
  const std::string bad = (dir.path() / "bad.json").string();
  // The text "[{" is two characters long, so the reader misses the property name at offset 2,
  // which it reports as column 3.
  const std::string reader = "Expecting property name enclosed in double quotes: line 1 column 3 (char 2)";
  for (const auto& argv :
       {std::vector<std::string>{"behavior-labels-suggest-queue", "--track", "/t", "--label-records-json", "[{"},
        std::vector<std::string>{"behavior-qc-dashboard", "--track", "/t", "--label-records", bad}}) {
    try {
      ps::_load_optional_label_records(parsed(argv));
      // Reached when no error was raised. Only the interpreter-style error is caught below, so an
      // exception of another type fails the test as well.
      ADD_FAILURE() << argv[0] << " took malformed JSON";
    } catch (const zorvela::pyerr::Error& e) {
      EXPECT_EQ(e.kind(), "json.decoder.JSONDecodeError") << argv[0];
      EXPECT_EQ(std::string(e.what()), reader) << argv[0];
    }
  }
  // With neither option given, the optional loader returns an empty list, where the required
  // loader tested above refuses.
  EXPECT_EQ(json::dumps(ps::_load_optional_label_records(parsed({"behavior-qc-dashboard", "--track", "/t"}))), "[]");
}

// Covers the annotations file first, then the whole request built around it.
TEST(PipelineAnalysisArgs, AnnotationsFileShapesAndWriteRequest) {
  zt::TempDir dir;
  const std::string refused = "!--annotations must contain a JSON object or an object with annotations";
  struct Shape {
    std::string text, expected;
  };
  // Once the key "annotations" is present its value must be an object: null is refused and doesn't
  // fall back to the outer object. Without the key the whole object is the set of annotations, as
  // in the second row.
  const Shape shapes[] = {
      {"\xEF\xBB\xBF{\"annotations\": {\"s1\": {\"status\": \"ok\"}}}", R"({"s1": {"status": "ok"}})"},
      {"{\"s1\": {\"status\": \"bad\"}}", R"({"s1": {"status": "bad"}})"},
      {"[{\"s1\": {}}]", refused},
      {"{\"annotations\": null}", refused},
      {"{\"annotations\": [1]}", refused},
      {"7", refused},
  };
  for (const auto& s : shapes) {
    zt::write_text(dir / "a.json", s.text);
    std::string got;
    try {
      // Looks at the annotations alone; the other fields of the request are compared after the
      // loop.
      got = json::dumps(ps::fish_pose_annotations_write_request(
          parsed({"fish-pose-annotations-write", "--annotations", (dir / "a.json").string()}))["annotations"]);
    } catch (const std::exception& e) {
      got = std::string("!") + e.what();
    }
    EXPECT_EQ(got, s.expected) << s.text;
  }
  // An empty object counts as a valid, empty set of annotations, which leaves the request's
  // defaults to be seen by themselves.
  zt::write_text(dir / "a.json", "{}");
  EXPECT_EQ(json::dumps(ps::fish_pose_annotations_write_request(
                parsed({"fish-pose-annotations-write", "--annotations", (dir / "a.json").string()}))),
            R"({"datasetId": null, "registryPath": null, "annotationsPath": null, "annotations": {}, )"
            R"("mode": "replace", "backup": true, "requireQcPass": false, "updatedBy": "zorvela_cli"})");
  // Options that were left out came through above as null, but an empty --updated-by stays an
  // empty string here. The registry and annotations paths are passed on as typed, and --no-backup
  // appears reversed as "backup": false.
  EXPECT_EQ(json::dumps(ps::fish_pose_annotations_write_request(
                parsed({"fish-pose-annotations-write", "--annotations", (dir / "a.json").string(), "--dataset-id", "d",
                        "--registry", "r.json", "--annotations-path", "x/a.json", "--mode", "merge", "--no-backup",
                        "--require-qc-pass", "--updated-by", ""}))),
            R"({"datasetId": "d", "registryPath": "r.json", "annotationsPath": "x/a.json", "annotations": {}, )"
            R"("mode": "merge", "backup": false, "requireQcPass": true, "updatedBy": ""})");
}

}  // namespace
