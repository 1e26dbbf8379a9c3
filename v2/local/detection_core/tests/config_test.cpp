/*
 * Checks three layers: the lenient JSON readers, the profile records built from an id, a fish
 * folder and an animal count, and resolve_detector_config, which brings them together for a whole
 * task. The resolver is covered mainly by a table of task texts that a single loop runs through,
 * comparing either the resulting record or the error text. Tests that depend on folders create
 * them in a temporary directory, while paths such as "/fish" are only compared as text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "detection_core/config.h"
#include "detection_core/profiles.h"
#include "detection_core/task_values.h"
#include "testing/support.h"

namespace dc = zorvela::detection_core;
namespace zt = zorvela::testing;
using zorvela::json::Value;

namespace {
// Uses json::loads, the same parser json_record calls, so test text and task text are read by the
// same rules.
Value J(const std::string& text) { return zorvela::json::loads(text); }
}  // namespace

// The fallbacks 7 and 9.0 differ from what the accepted inputs convert to, so getting one back
// proves that the input was rejected.
TEST(TaskValues, LenientReaders) {
  EXPECT_EQ(dc::as_text(Value(" \t ")), std::nullopt);
  EXPECT_EQ(dc::as_text(Value("  abc  ")), "abc");
  EXPECT_EQ(dc::as_text(Value("\u3000abc\u00a0")), "abc");  // Unicode white space
  EXPECT_EQ(dc::as_text(Value(5)), std::nullopt);
  EXPECT_EQ(dc::as_text(Value(true)), std::nullopt);

  EXPECT_EQ(dc::as_int(Value(" 12 "), 7), 12);
  // Text must spell a whole number, so "12.0" is rejected, while the number 12.9 below is accepted
  // and cut to 12.
  EXPECT_EQ(dc::as_int(Value("12.0"), 7), 7);
  EXPECT_EQ(dc::as_int(Value(12.9), 7), 12);
  // Conversion cuts toward zero; rounding down would give -1 here.
  EXPECT_EQ(dc::as_int(Value(-0.5), 7), 0);
  EXPECT_EQ(dc::as_int(Value(true), 7), 1);
  EXPECT_EQ(dc::as_int(Value(), 7), 7);
  EXPECT_EQ(dc::as_int(J("[1]"), 7), 7);
  EXPECT_EQ(dc::as_int(J("{}"), 7), 7);
  // NaN yields the fallback, but infinity on the next line throws, because as_int tests for it
  // before converting.
  EXPECT_EQ(dc::as_int(Value(std::nan("")), 7), 7);
  EXPECT_THROW(dc::as_int(Value(INFINITY), 7), std::overflow_error);

  EXPECT_EQ(dc::as_float(Value(" 0.25 "), 9.0), 0.25);
  EXPECT_EQ(dc::as_float(Value("abc"), 9.0), 9.0);
  // The text "nan" is a valid number for this reader, so the fallback is not used. NaN is unequal
  // to itself, which is why isnan does the check.
  EXPECT_TRUE(std::isnan(dc::as_float(Value("nan"), 9.0)));
  EXPECT_EQ(dc::as_float(Value(true), 9.0), 1.0);
  EXPECT_EQ(dc::as_float(J("[]"), 9.0), 9.0);

  EXPECT_EQ(dc::json_record(Value("[1, 2]")), Value::object());
  // When a key is repeated the last value wins.
  EXPECT_EQ(dc::json_record(Value(R"({"a": 1, "a": 2})")), J(R"({"a": 2})"));
  // The text breaks off in the middle, so the parser throws and json_record answers with an empty
  // record.
  EXPECT_EQ(dc::json_record(Value(R"({"a": )")), Value::object());
  EXPECT_EQ(dc::json_record(Value("   ")), Value::object());
  EXPECT_EQ(dc::json_record(J(R"({"b": 1})")), J(R"({"b": 1})"));
  EXPECT_EQ(dc::json_record(Value(3)), Value::object());
  EXPECT_EQ(dc::as_record(J("[1]")), Value::object());
}

TEST(Profiles, RecordsFollowTheTable) {
  auto zfd2 = dc::profile_config(std::string(dc::ZFD2R1_ID), std::string("/f"), 1);
  // Empty, unknown and absent ids must all give the very same record as the ZFD2R1 id, not an
  // error.
  EXPECT_EQ(dc::profile_config(std::string(""), std::string("/f"), 1), zfd2);
  EXPECT_EQ(dc::profile_config(std::string("other"), std::string("/f"), 1), zfd2);
  EXPECT_EQ(dc::profile_config(std::nullopt, std::string("/f"), 1), zfd2);
  // The key count catches a key added to or dropped from the record even when no line below names
  // it.
  EXPECT_EQ(zfd2.size(), 24u);
  EXPECT_EQ(zfd2["model_path"], "/f/detectors/zorvela-fish-detector-zfd2r1.onnx");
  EXPECT_EQ(zfd2["verifier_model_path"], "/f/detectors/zorvela-fishness-verifier-zfd2.onnx");
  EXPECT_EQ(zfd2["validation_warning_code"], "zfd2r1_new_acquisition_requires_qc");

  auto zfd1 = dc::profile_config(std::string(dc::ZFD1_ID), std::nullopt, 1);
  EXPECT_EQ(zfd1.size(), 13u);
  // For ZFD1 the threshold depends on the animal count: 0.125 for exactly one animal, and 0.25 for
  // the counts 2 and 0 tested below.
  EXPECT_EQ(zfd1["confidence_threshold"], 0.125);
  EXPECT_EQ(zfd1["proposal_limit"], 10);
  EXPECT_EQ(zfd1["validated_scope"], "single_fish");
  // The key has to be present with a null value; a record that merely lacks it must fail, so
  // presence is tested first.
  EXPECT_TRUE(zfd1.contains("validation_warning_code") && zfd1["validation_warning_code"].is_null());
  EXPECT_EQ(zfd1["model_path"], dc::module_dir() + "/detectors/zorvela-fish-detector-zfd1.onnx");
  auto zfd1_two = dc::profile_config(std::string(dc::ZFD1_ID), std::nullopt, 2);
  EXPECT_EQ(zfd1_two["confidence_threshold"], 0.25);
  EXPECT_EQ(zfd1_two["validation_warning_code"], "zfd1_multi_fish_not_validated");
  // The proposal limit grows with the animal count but has a floor: ZFD1 gives 10 for one animal
  // and 25 for 25.
  EXPECT_EQ(dc::profile_config(std::string(dc::ZFD1_ID), std::nullopt, 25)["proposal_limit"], 25);
  EXPECT_EQ(dc::profile_config(std::string(dc::ZFD1_ID), std::nullopt, 0)["confidence_threshold"], 0.25);
  auto zfd2_three = dc::profile_config(std::string(dc::ZFD2R1_ID), std::nullopt, 3);
  // The floor for ZFD2R1 is 16, so 3 animals still give 16, while 40 animals give 40.
  EXPECT_EQ(zfd2_three["proposal_limit"], 16);
  EXPECT_EQ(zfd2_three["validation_warning_code"], "zfd2r1_overlapping_multi_fish_not_validated");
  EXPECT_EQ(dc::profile_config(std::string(dc::ZFD2R1_ID), std::nullopt, 40)["proposal_limit"], 40);

  auto side = dc::profile_config(std::string(dc::MOBILE_TEMPORAL_V2_SIDE_ID), std::nullopt, 1);
  auto top = dc::profile_config(std::string(dc::MOBILE_TEMPORAL_V1_TOP_ID), std::nullopt, 1);
  EXPECT_EQ(side.size(), 20u);
  EXPECT_EQ(top.size(), 25u);
  // Here the key is left out altogether, unlike the null warning code of ZFD1.
  EXPECT_FALSE(side.contains("input_shape"));
  EXPECT_EQ(top["input_shape"], J("[320, 320]"));
  EXPECT_EQ(side["kind"], "zorvela_mobile_temporal_v2_onnx");
  EXPECT_EQ(top["kind"], "zorvela_mobile_temporal_v2_onnx");
  EXPECT_EQ(side["label"], "ZezivoDuridazeRozi V2 \u00b7 adult side view");
  auto v57 = dc::profile_config(std::string(dc::FRY_PLATE_POSE_V57_ID), std::nullopt, 1);
  EXPECT_EQ(v57.size(), 17u);
  // This profile ignores the animal count: the records for 1 and 96 must match in full.
  EXPECT_EQ(v57, dc::profile_config(std::string(dc::FRY_PLATE_POSE_V57_ID), std::nullopt, 96));
  EXPECT_EQ(dc::profile_config(std::string(dc::FRY_PLATE_POSE_V17_ID), std::nullopt, 1)["proposal_limit"], 1);
  // An empty fish folder text stands for the working folder.
  EXPECT_EQ(dc::profile_config(std::string(dc::ZFD1_ID), std::string(""), 1)["model_path"],
            "detectors/zorvela-fish-detector-zfd1.onnx");

  // The integrity table is a parameter.
  dc::ModelIntegrityTable table = dc::product_model_integrity();
  // The table is a local copy, so these edits do not reach other tests. Short made-up entries make
  // it plain that the record takes its hashes and sizes from the argument.
  table.zfd2r1 = {"ab", 12};
  table.zfd2_verifier = {"cd", 34};
  auto custom = dc::profile_config(std::string(dc::ZFD2R1_ID), std::nullopt, 1, table);
  EXPECT_EQ(custom["expected_model_sha256"], "ab");
  EXPECT_EQ(custom["expected_model_bytes"], 12);
  EXPECT_EQ(custom["expected_verifier_sha256"], "cd");
  EXPECT_EQ(custom["expected_verifier_bytes"], 34);

  EXPECT_EQ(dc::trusted_detector_profile_ids().size(), 6u);
  // The legacy scenario is tied to no profile of its own; the table rows below show the resolver
  // taking the profile from the task instead.
  EXPECT_FALSE(dc::scenario_profile_for(std::string("legacy_custom")));
}

TEST(Profiles, ScenarioFishRoot) {
  zt::TempDir dir;
  // Two packages are set up: in "pkg" the entry "fish" is a folder, in "filepkg" it is an ordinary
  // file.
  std::filesystem::create_directories(dir / "pkg" / "fish");
  std::filesystem::create_directories(dir / "filepkg");
  zt::write_text(dir / "filepkg" / "fish", "x");
  std::optional<std::string> fallback = "fallback";
  EXPECT_EQ(dc::scenario_fish_root(Value::object(), fallback), fallback);
  // A root of blanks counts as not given, so the fallback is passed through, even when it is
  // itself empty.
  EXPECT_EQ(dc::scenario_fish_root(J(R"({"scenario_package_root": "  "})"), std::nullopt), std::nullopt);
  // The blanks around the path must be stripped, or the folder would not be found and the fallback
  // would come back.
  Value task = {{"scenario_package_root", " " + (dir / "pkg").string() + " "}};
  EXPECT_EQ(dc::scenario_fish_root(task, fallback), (dir / "pkg" / "fish").string());
  task["scenario_package_root"] = (dir / "filepkg").string();
  // The path exists but is a file, and only a folder is accepted as the fish root.
  EXPECT_EQ(dc::scenario_fish_root(task, fallback), fallback);
  // A value that is not text is treated like a missing one rather than raising an error.
  task["scenario_package_root"] = 5;
  EXPECT_EQ(dc::scenario_fish_root(task, fallback), fallback);
}

namespace {

// One resolver call and its outcome. The profile field selects how source_or_error is read: with
// an id it is the expected "source" value, with nullptr it is the exact text of the exception.
struct Case {
  const char* name;
  const char* task;
  // Passed on as the resolver's third argument. With it on, a missing, unknown or mismatched
  // scenario is an error; with it off, the same task still resolves to some profile.
  bool gate;
  const char* profile;  // expected id, or nullptr when the call fails
  const char* source_or_error;
  // Count rows use this to show the clamp to 1..100: 0 gives 1, 250 gives 100, the number 2.5
  // gives 2. The text "2.5" is no whole number and gives 1, and values past 64 bits go to the
  // bound on their side.
  const char* extra;  // JSON object of further keys the result must hold ("{}" for none)
};

// Rows often come in pairs that differ in one respect. A plate profile under the legacy scenario
// is refused with the gate on and replaced by ZFD2R1 with it off. A profile named only in
// external_tool_config_json is enough for the legacy scenario but not for the side scenario. A
// detector path ending in .pt, in either letter case, is reported as legacy; an .onnx path is
// reported as untrusted unless the kind names a legacy tool. A row expecting an error leaves its
// last field as "{}", since there is no record to compare.
const Case kCases[] = {
    {"absent task, gate off", "null", false, dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default",
     R"({"device": "auto", "compute_mode": "gpu", "expected_objects": 1, "experiment_scenario_id": null,
         "scenario_package_id": null})"},
    {"absent task, gate on", "null", true, nullptr, "tracking_scenario_required", "{}"},
    {"legacy scenario", R"({"experiment_scenario_id": "legacy_custom"})", true, dc::ZFD2R1_ID, "legacy_project_profile",
     R"({"experiment_scenario_id": "legacy_custom"})"},
    {"legacy scenario names ZFD1 externally",
     R"({"experiment_scenario_id": "legacy_custom", "external_tool_config_json": "{\"detectorProfileId\": \"zorvela-fish-detector-zfd1\"}"})",
     true, dc::ZFD1_ID, "legacy_project_profile", "{}"},
    {"legacy scenario with a plate profile, gate on",
     R"({"experiment_scenario_id": "legacy_custom", "detector_profile_id": "zorvela-fry-plate-pose-v17"})", true,
     nullptr, "tracking_scenario_detector_mismatch", "{}"},
    {"legacy scenario with a plate profile, gate off",
     R"({"experiment_scenario_id": "legacy_custom", "detector_profile_id": "zorvela-fry-plate-pose-v17"})", false,
     dc::ZFD2R1_ID, "legacy_project_profile", "{}"},
    {"side scenario names its profile",
     R"({"experiment_scenario_id": "adult_tank_side", "detector_profile_id": "zorvela-zezivo-duridaze-rozi-v2-adult-side"})",
     true, dc::MOBILE_TEMPORAL_V2_SIDE_ID, "experiment_scenario", "{}"},
    {"side scenario names it only externally",
     R"({"experiment_scenario_id": "adult_tank_side", "external_tool_config_json": {"detectorProfileId": "zorvela-zezivo-duridaze-rozi-v2-adult-side"}})",
     true, nullptr, "tracking_scenario_detector_mismatch", "{}"},
    {"side scenario, gate off, other profile",
     R"({"experiment_scenario_id": "adult_tank_side", "detector_profile_id": "zorvela-fish-detector-zfd1"})", false,
     dc::MOBILE_TEMPORAL_V2_SIDE_ID, "experiment_scenario", "{}"},
    {"plate scenario names V17",
     R"({"experiment_scenario_id": "fry_plate_top", "detector_profile_id": "zorvela-fry-plate-pose-v17"})", true,
     dc::FRY_PLATE_POSE_V17_ID, "experiment_scenario", "{}"},
    {"plate scenario without id, gate on", R"({"experiment_scenario_id": "fry_plate_top"})", true, nullptr,
     "tracking_scenario_detector_mismatch", "{}"},
    {"plate scenario without id, gate off", R"({"experiment_scenario_id": "fry_plate_top"})", false,
     dc::FRY_PLATE_POSE_V57_ID, "experiment_scenario", "{}"},
    {"unknown scenario, gate off", R"({"experiment_scenario_id": "aquarium"})", false, dc::DEFAULT_DETECTOR_PROFILE_ID,
     "product_default", R"({"experiment_scenario_id": "aquarium"})"},
    {"unknown scenario, gate on", R"({"experiment_scenario_id": "aquarium"})", true, nullptr,
     "tracking_scenario_required", "{}"},
    {"blanks around ids",
     R"({"experiment_scenario_id": "  adult_tank_top ", "detector_profile_id": " zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top "})",
     true, dc::MOBILE_TEMPORAL_V1_TOP_ID, "experiment_scenario", R"({"experiment_scenario_id": "adult_tank_top"})"},
    {"letter case matters", R"({"experiment_scenario_id": "Legacy_Custom"})", true, nullptr,
     "tracking_scenario_required", "{}"},
    {"count text", R"({"expected_animal_count": "12"})", false, dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default",
     R"({"expected_objects": 12, "unsupported_expected_objects": 12})"},
    {"count 0", R"({"expected_animal_count": 0})", false, dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default",
     R"({"expected_objects": 1})"},
    {"count 250", R"({"expected_animal_count": 250, "detector_profile_id": "zorvela-fish-detector-zfd1"})", false,
     dc::ZFD1_ID, "product_default", R"({"expected_objects": 100, "proposal_limit": 100})"},
    {"count text 2.5", R"({"expected_animal_count": "2.5"})", false, dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default",
     R"({"expected_objects": 1})"},
    {"count text past 64 bits", R"({"expected_animal_count": "99999999999999999999999"})", false,
     dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default", R"({"expected_objects": 100})"},
    {"count number past 64 bits", R"({"expected_animal_count": 1e30})", false, dc::DEFAULT_DETECTOR_PROFILE_ID,
     "product_default", R"({"expected_objects": 100})"},
    {"negative count text past 64 bits", R"({"expected_animal_count": "-99999999999999999999999"})", false,
     dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default", R"({"expected_objects": 1})"},
    {"count number 2.5", R"({"expected_animal_count": 2.5, "detector_profile_id": "zorvela-fish-detector-zfd2r1"})",
     false, dc::ZFD2R1_ID, "product_default", R"({"expected_objects": 2})"},
    {"cpu device", R"({"detector_device": "cpu"})", false, dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default",
     R"({"device": "cpu", "compute_mode": "cpu"})"},
    {"compute mode copied", R"({"detector_device": "cpu", "tracking_compute_mode": "turbo"})", false,
     dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default", R"({"device": "cpu", "compute_mode": "turbo"})"},
    {"yolo task path", R"({"yolo_detector_model_path": "a.pt"})", false, dc::DEFAULT_DETECTOR_PROFILE_ID,
     "product_default", R"({"ignored_legacy_task_detector": true})"},
    {"task path .PT", R"({"detector_model_path": "m/best.PT"})", false, dc::DEFAULT_DETECTOR_PROFILE_ID,
     "product_default", R"({"ignored_legacy_task_detector": true})"},
    {"task path onnx", R"({"detector_model_path": "m/best.onnx"})", false, dc::DEFAULT_DETECTOR_PROFILE_ID,
     "product_default", R"({"ignored_untrusted_task_detector": true})"},
    {"task path onnx ultralytics kind", R"({"detector_model_path": "m/best.onnx", "detector_kind": "UltraLytics"})",
     false, dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default", R"({"ignored_legacy_task_detector": true})"},
    {"project detector yolo",
     R"({"external_tool_config_json": "{\"builtinDetector\": {\"modelPath\": \"x.onnx\", \"kind\": \"YOLOv8\"}}"})",
     false, dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default", R"({"ignored_legacy_project_detector": true})"},
    {"project detector other",
     R"({"external_tool_config_json": "{\"builtinDetector\": {\"weights_path\": \"x.onnx\"}}"})", false,
     dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default", R"({"ignored_untrusted_project_detector": true})"},
    {"project threshold differs",
     R"({"detector_profile_id": "zorvela-fish-detector-zfd2r1", "external_tool_config_json": "{\"builtinDetector\": {\"confidenceThreshold\": \"0.4\"}}"})",
     false, dc::ZFD2R1_ID, "product_default",
     R"({"ignored_unvalidated_confidence_threshold": true, "confidence_threshold": 0.15})"},
    {"task threshold wins",
     R"({"detector_profile_id": "zorvela-fish-detector-zfd2r1", "detector_confidence_threshold": 0.15,
       "external_tool_config_json": {"builtinDetector": {"confidenceThreshold": 0.9}}})",
     false, dc::ZFD2R1_ID, "product_default", "{}"},
    {"untrusted profile id", R"({"detector_profile_id": " custom-net "})", false, dc::DEFAULT_DETECTOR_PROFILE_ID,
     "product_default", R"({"ignored_untrusted_detector_profile": "custom-net"})"},
    {"package fields",
     R"({"scenario_package_id": " p ", "scenario_package_version": "1.2", "scenario_package_artifact_sha256": "ff"})",
     false, dc::DEFAULT_DETECTOR_PROFILE_ID, "product_default",
     R"({"scenario_package_id": "p", "scenario_package_version": "1.2", "scenario_package_artifact_sha256": "ff"})"},
};

// The resolver adds these keys only when it has set aside something the task asked for. A row that
// expects one must list it in its extra field. In "task threshold wins" none is listed, which
// proves that the task's 0.15 was compared and the project's 0.9 was not.
const char* kNeverIgnored[] = {"ignored_legacy_task_detector",
                               "ignored_legacy_project_detector",
                               "ignored_untrusted_project_detector",
                               "ignored_untrusted_task_detector",
                               "ignored_unvalidated_confidence_threshold",
                               "ignored_untrusted_detector_profile"};

}  // namespace

TEST(ResolveDetectorConfig, TaskCases) {
  for (const auto& c : kCases) {
    // All rows share the same assertion lines, so the row name is attached to each failure
    // message.
    SCOPED_TRACE(c.name);
    Value task = J(c.task);
    // Kept to show after the call that the resolver has not changed its input.
    Value before = task;
    if (!c.profile) {
      try {
        dc::resolve_detector_config(task, std::string("/fish"), c.gate);
        // Without this line a row that expects an error would pass when the resolver returns
        // normally.
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        // Both sides are C strings, so the text has to be compared; a plain equality check would
        // compare pointers.
        EXPECT_STREQ(e.what(), c.source_or_error);
      }
      // A failing row yields no record, so the checks below do not apply to it.
      continue;
    }
    Value r = dc::resolve_detector_config(task, std::string("/fish"), c.gate);
    EXPECT_EQ(task, before);
    EXPECT_EQ(r["id"], c.profile);
    EXPECT_EQ(r["source"], c.source_or_error);
    Value extra = J(c.extra);
    for (auto it = extra.begin(); it != extra.end(); ++it) {
      // Only the listed keys are compared; a row need not spell out the whole record.
      EXPECT_EQ(r[it.key()], it.value()) << it.key();
    }
    // Complements the loop above: an ignored_ key that the row does not list must be absent, so an
    // unexpected notice fails the test too.
    for (const char* key : kNeverIgnored) {
      if (!extra.contains(key)) {
        EXPECT_FALSE(r.contains(key)) << key;
      }
    }
  }
}

// Fixes the key order as well as the content: the profile's keys come first, then the eight keys
// the resolver adds. The task's unrelated "other" key must not show up in the result.
TEST(ResolveDetectorConfig, LegacyScenarioRecordLayout) {
  Value r = dc::resolve_detector_config(J(R"({"experiment_scenario_id": "legacy_custom", "other": 1})"),
                                        std::string("/fish"), true);
  Value profile = dc::profile_config(std::string(dc::ZFD2R1_ID), std::string("/fish"), 1);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> expected;
  for (auto it = profile.begin(); it != profile.end(); ++it) expected.push_back(it.key());
  for (const char* k : {"source", "experiment_scenario_id", "expected_objects", "device", "compute_mode",
                        "scenario_package_id", "scenario_package_version", "scenario_package_artifact_sha256"}) {
    expected.push_back(k);
  }
  // Comparing the vectors fails on a missing, extra or reordered key alike.
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(r["model_path"], "/fish/detectors/zorvela-fish-detector-zfd2r1.onnx");

  // The scenario package's fish folder wins over the caller's.
  zt::TempDir dir;
  std::filesystem::create_directories(dir / "fish");
  // The temporary directory itself serves as the package root, and since its "fish" folder exists,
  // that path replaces "/fish" in model_path.
  Value task = {{"experiment_scenario_id", "legacy_custom"}, {"scenario_package_root", dir.str()}};
  EXPECT_EQ(dc::resolve_detector_config(task, std::string("/fish"), true)["model_path"],
            (dir / "fish" / "detectors" / "zorvela-fish-detector-zfd2r1.onnx").string());
}

// Infinity is not clamped to 100 like the finite 1e30 in the table. The integer readers throw on
// it, and the resolver must let that exception through instead of falling back to a default count.
TEST(ResolveDetectorConfig, NumberOverflowReachesTheCaller) {
  Value task = {{"expected_animal_count", INFINITY}};
  EXPECT_THROW(dc::resolve_detector_config(task), std::overflow_error);
}
