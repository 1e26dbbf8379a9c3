/*
 * Fixes the JSON contract of zones, calibration, projects, groups and videos: accepted input,
 * exact output and exact error texts. Tables run through the shared case runner, which covers
 * reading from text and from a parsed tree; the remaining checks go through command arguments,
 * plate ids and files in a temporary folder. Zones are nested in group and video records, and
 * calibration in projects, so a change to how the inner records are read can show up in the outer
 * ones' tests as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "record_cases.h"
#include "records/project.h"
#include "records/zones.h"
#include "testing/support.h"

namespace json = zorvela::json;
namespace rec = zorvela::records;
namespace zt = zorvela::testing;
using rec::testing::run_cases;

namespace {
// The form a zone takes with its optional parts unset: rect, circle and points appear as null,
// while grid and arena_validation are left out.
const std::string kBareZone = R"({"id":"z","name":"Z","shape":"rect","rect":null,"circle":null,"points":null})";
}

// Each case holds the input, the outcome of reading it as text, and the outcome of reading it as a
// parsed tree, with "=" for the same outcome and "<parse>" for input that can't become a tree.
// Text faults add the place where reading stopped: `{"id":"z"}` is found to lack its name at the
// closing brace, the tenth character, hence column 10. A tree no longer knows positions, so its
// message ends before them.
TEST(ZoneRecords, DecodeAndEncodeByTheirRules) {
  // The two ways of reading part where a tree has already lost something. A second `rect` key is a
  // duplicate fault in text, but a tree keeps the last value, so null wins. A ninth list element
  // is "trailing characters" in text and "invalid length 9" in a tree. In both, unknown keys such
  // as `colour` are dropped, a list in field order may omit the last two fields, and 16777217
  // comes back as 16777216.0 because a 32-bit float has 24 significant bits.
  run_cases<rec::Zone>({
      {R"({"id":"z","name":"Z","shape":"rect","rect":{"x":10,"y":20.5,"width":30,"height":40}})",
       R"({"id":"z","name":"Z","shape":"rect","rect":{"x":10.0,"y":20.5,"width":30.0,"height":40.0},)"
       R"("circle":null,"points":null})",
       "="},
      {R"({"id":"z","name":"Z","shape":"rect","rect":null,"colour":"red","grid":null,"arena_validation":null})",
       kBareZone, "="},
      {R"({"id":"z"})", "missing field `name` at line 1 column 10", "missing field `name`"},
      {R"({"name":"Z"})", "missing field `id` at line 1 column 12", "missing field `id`"},
      {R"({"id":"z","name":"Z"})", "missing field `shape` at line 1 column 21", "missing field `shape`"},
      {R"({"id":null,"name":"Z","shape":"s"})", "invalid type: null, expected a string at line 1 column 10",
       "invalid type: null, expected a string"},
      {R"({"id":"z","name":"Z","shape":"s","rect":{"x":1,"y":1,"width":1,"height":1},"rect":null})",
       "duplicate field `rect` at line 1 column 81",
       R"({"id":"z","name":"Z","shape":"s","rect":null,"circle":null,"points":null})"},
      {R"({"id":"z","name":"Z","shape":"c","circle":{"x":1,"y":2}})", "missing field `radius` at line 1 column 55",
       "missing field `radius`"},
      {R"({"id":"z","name":"Z","shape":"g","grid":{"template":"96","row":-1,"column":0}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 65", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"z","name":"Z","shape":"g","grid":{"template":"96","row":1.5,"column":0}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 66",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"id":"z","name":"Z","shape":"g","grid":{"template":"24","row":0,"column":3}})",
       R"({"id":"z","name":"Z","shape":"g","rect":null,"circle":null,"points":null,)"
       R"("grid":{"template":"24","row":0,"column":3}})",
       "="},
      {R"({"id":"z","name":"Z","shape":"p","points":[{"x":1,"y":2},[3,4]],)"
       R"("arena_validation":{"status":"confirmed","schema":"zorvela-arena-validation-v2","source_geometry":{"width_px":640,"height_px":480}}})",
       R"({"id":"z","name":"Z","shape":"p","rect":null,"circle":null,"points":[{"x":1.0,"y":2.0},{"x":3.0,"y":4.0}],)"
       R"("arena_validation":{"schema":"zorvela-arena-validation-v2","source_geometry":{"height_px":480,"width_px":640},)"
       R"("status":"confirmed"}})",
       "="},
      {R"({"id":"z","name":"Z","shape":"p","points":[]})",
       R"({"id":"z","name":"Z","shape":"p","rect":null,"circle":null,"points":[]})", "="},
      {R"({"id":"z","name":"Z","shape":"p","points":{}})", "invalid type: map, expected a sequence at line 1 column 42",
       "invalid type: map, expected a sequence"},
      {R"({"id":"z","name":"Z","shape":"r","rect":{"x":"1"}})",
       "invalid type: string \"1\", expected f32 at line 1 column 48", "invalid type: string \"1\", expected f32"},
      {R"({"id":"z","name":"Z","shape":"r","rect":{"x":0.1,"y":16777217,"width":1e-7,"height":3.4e38}})",
       R"({"id":"z","name":"Z","shape":"r","rect":{"x":0.1,"y":16777216.0,"width":1e-7,"height":3.4e38},)"
       R"("circle":null,"points":null})",
       "="},
      // Beyond the float range: refused, never read as infinity (which would be written as null).
      {R"({"id":"z","name":"Z","shape":"r","rect":{"x":1e39,"y":0,"width":0,"height":0}})",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32 at line 1 column 49",
       "invalid value: floating point `1000000000000000000000000000000000000000.0`, expected f32"},
      {R"({"id":"z","name":"Z","shape":"c","circle":{"x":0,"y":0,"radius":-1e39}})",
       "invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected f32 at line 1 column 69",
       "invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected f32"},
      // Such a null, left by an earlier build, is the reader's plain type fault.
      {R"({"id":"z","name":"Z","shape":"r","rect":{"x":0,"y":null,"width":0,"height":0}})",
       "invalid type: null, expected f32 at line 1 column 55", "invalid type: null, expected f32"},
      {R"(["z","Z","rect",null,null,null])", kBareZone, "="},
      {R"(["z","Z","rect",null,null,null,{"template":"96","row":1,"column":2},{"b":1}])",
       R"({"id":"z","name":"Z","shape":"rect","rect":null,"circle":null,"points":null,)"
       R"("grid":{"template":"96","row":1,"column":2},"arena_validation":{"b":1}})",
       "="},
      {R"(["z","Z"])", "invalid length 2, expected struct Zone with 8 elements at line 1 column 9",
       "invalid length 2, expected struct Zone with 8 elements"},
      {R"(["z","Z","r",null,null,null,null,null,1])", "trailing characters at line 1 column 39",
       "invalid length 9, expected fewer elements in array"},
      {R"(["z","Z","r",[1,2,3],null,null])",
       "invalid length 3, expected struct ZoneRect with 4 elements at line 1 column 20",
       "invalid length 3, expected struct ZoneRect with 4 elements"},
      {R"(["z","Z","r",null,[1,2],null])",
       "invalid length 2, expected struct ZoneCircle with 3 elements at line 1 column 23",
       "invalid length 2, expected struct ZoneCircle with 3 elements"},
      {R"(["z","Z","r",null,null,[[1]]])",
       "invalid length 1, expected struct ZonePoint with 2 elements at line 1 column 27",
       "invalid length 1, expected struct ZonePoint with 2 elements"},
      {R"(["z","Z","r",null,null,null,["24",1]])",
       "invalid length 2, expected struct ZoneGrid with 3 elements at line 1 column 36",
       "invalid length 2, expected struct ZoneGrid with 3 elements"},
      {R"("zone")", "invalid type: string \"zone\", expected struct Zone at line 1 column 6",
       "invalid type: string \"zone\", expected struct Zone"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", "<parse>"},
  });
}

TEST(ZoneRecords, ListsFromValuesTextAndArguments) {
  rec::Zone z;
  z.id = "plate-96-r1-c1";
  z.name = "W";
  z.shape = "rect";
  // 12 is written as 12.0, a third in the shortest digits that give the same float back, and NAN
  // as null.
  z.rect = rec::ZoneRect{12, 0.25f, 1.0f / 3.0f, NAN};
  z.points = std::vector<rec::ZonePoint>{{1, 2}, {3, 4}};
  z.grid = rec::ZoneGrid{"96", 0, 0};
  const std::string text = rec::serialize_zone_list({z, z});
  EXPECT_EQ(
      text,
      R"([{"id":"plate-96-r1-c1","name":"W","shape":"rect","rect":{"x":12.0,"y":0.25,"width":0.33333334,"height":null},)"
      R"("circle":null,"points":[{"x":1.0,"y":2.0},{"x":3.0,"y":4.0}],"grid":{"template":"96","row":0,"column":0}},)"
      R"({"id":"plate-96-r1-c1","name":"W","shape":"rect","rect":{"x":12.0,"y":0.25,"width":0.33333334,"height":null},)"
      R"("circle":null,"points":[{"x":1.0,"y":2.0},{"x":3.0,"y":4.0}],"grid":{"template":"96","row":0,"column":0}}])");
  EXPECT_EQ(rec::serialize_zone_list({}), "[]");
  EXPECT_TRUE(rec::deserialize_zone_list("[]").empty());
  auto back = rec::deserialize_zone_list(R"([{"id":"a","name":"","shape":""},{"id":"b","name":"","shape":""}])");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].id, "b");

  // A repeated argument key keeps its last value; a repeated key inside a
  // zone read from stored text is refused.
  const std::string call =
      R"({"zones":[{"id":"a","name":"A","shape":"rect","rect":{"x":1,"y":1,"width":1,"height":1},"rect":null}],"zones":[]})";
  EXPECT_TRUE(rec::invoke_arg_decode_zones(json::loads_strict(call), "local_set_project_zones").empty());
  // Now only the inner key is repeated. The argument has become a tree by then, so the later null
  // wins and the zone has no rect.
  auto twice = rec::invoke_arg_decode_zones(
      json::loads_strict(
          R"({"zones":[{"id":"a","name":"A","shape":"r","rect":{"x":1,"y":1,"width":1,"height":1},"rect":null}]})"),
      "local_set_project_zones");
  EXPECT_FALSE(twice[0].rect);
  // Uses another command name than the calls above, and that name has to appear in the message.
  auto failure = [](std::string_view args) -> std::string {
    try {
      rec::invoke_arg_decode_zones(json::loads_strict(args), "local_set_group_zones");
    } catch (const rec::InvalidArguments& e) {
      return e.what();
    }
    return "<decoded>";
  };
  EXPECT_EQ(failure(R"({"zones":{}})"),
            "invalid args `zones` for command `local_set_group_zones`: invalid type: map, expected a sequence");
  // Both zones are incomplete; the first one's fault ends the decoding, so `shape` is reported and
  // the second zone's missing name isn't.
  EXPECT_EQ(failure(R"({"zones":[{"id":"a","name":"A"},{"id":"z"}]})"),
            "invalid args `zones` for command `local_set_group_zones`: missing field `shape`");
  EXPECT_EQ(failure(R"({})"),
            "invalid args `zones` for command `local_set_group_zones`: command "
            "local_set_group_zones missing required key zones");
}

TEST(ZoneRecords, LegacyPlateWellIdsGiveGrids) {
  struct Case {
    const char* id;
    std::optional<rec::ZoneGrid> grid;
  };
  // Ids count rows and columns from 1, grids from 0, so r3-c12 becomes 2 and 11. A leading plus is
  // allowed; 0, a minus, a missing or second column part, the unknown size 48 and a capital P give
  // no grid. The last two cases stand on either side of the 32-bit limit: 4294967296 is refused,
  // 4294967295 becomes 4294967294.
  const Case cases[] = {
      {"plate-96-r3-c12", rec::ZoneGrid{"96", 2, 11}},
      {"plate-24-r1-c1", rec::ZoneGrid{"24", 0, 0}},
      {"plate-custom-r+2-c5", rec::ZoneGrid{"custom", 1, 4}},
      {"plate-96-r0-c4", std::nullopt},
      {"plate-96-r3", std::nullopt},
      {"plate-96-r-3-c4", std::nullopt},
      {"plate-96-r3-c12-c4", std::nullopt},
      {"plate-48-r1-c1", std::nullopt},
      {"Plate-96-r1-c1", std::nullopt},
      {"plate-96-r4294967296-c1", std::nullopt},
      {"plate-96-r4294967295-c1", rec::ZoneGrid{"96", 4294967294u, 0}},
  };
  for (const auto& c : cases) {
    auto grid = rec::legacy_grid_from_id(c.id);
    // ASSERT ends the test on a mismatch, so `*c.grid` below is not read while empty.
    ASSERT_EQ(grid.has_value(), c.grid.has_value()) << c.id;
    if (grid) {
      EXPECT_EQ(rec::to_text(*grid), rec::to_text(*c.grid)) << c.id;
    }
  }
  // Only the video reader derives, and a grid that is there stays.
  auto video = rec::parse_video_meta_json(
      R"({"id":"v","filename":"f","status":"s","zones":[{"id":"plate-96-r3-c12","name":"","shape":""},)"
      R"({"id":"plate-96-r3-c12","name":"","shape":"","grid":{"template":"24","row":5,"column":5}}]})");
  // The first zone had no grid, so row 3 of its id gives 2. The second has the same id but keeps
  // its stored grid.
  EXPECT_EQ(video.zones[0].grid->row, 2u);
  EXPECT_EQ(video.zones[1].grid->template_, "24");
  auto group = rec::parse_group_meta_json(
      R"({"id":"g","name":"","color":"","zones":[{"id":"plate-96-r3-c12","name":"","shape":""}]})");
  // The same id in a group yields nothing: the group reader leaves zones as stored.
  EXPECT_FALSE((*group.zones)[0].grid);
}

// Unlike a zone, a calibration has no optional field: seven values are required, by key or as a
// list in field order. Their size isn't judged, so zero, negative and empty values pass, and 1e300
// does too because these are 64-bit floats.
TEST(CalibrationRecord, DecodesAndEncodesByItsRules) {
  const std::string full =
      R"({"arena_width_cm":10.0,"arena_height_cm":5.5,"arena_width_px":1280.0,"arena_height_px":720.0,)"
      R"("pixels_per_cm":128.0,"unit":"cm","created_at":"t"})";
  // In the duplicate case text stops at the second `arena_width_cm`. The tree holds that key once,
  // so reading goes on and fails at the next field, `arena_height_cm`. Missing fields are reported
  // in field order, as in the case with only a height, where the width is named.
  run_cases<rec::CalibrationData>({
      {R"({"arena_width_cm":10,"arena_height_cm":5.5,"arena_width_px":1280,"arena_height_px":720,)"
       R"("pixels_per_cm":128,"unit":"cm","created_at":"t","note":"x"})",
       full, "="},
      {R"([10,5.5,1280,720,128,"cm","t"])", full, "="},
      {R"([10,5.5])", "invalid length 2, expected struct CalibrationData with 7 elements at line 1 column 8",
       "invalid length 2, expected struct CalibrationData with 7 elements"},
      {R"([10,5.5,1280,720,128,"cm","t",1])", "trailing characters at line 1 column 31",
       "invalid length 8, expected fewer elements in array"},
      {R"({"arena_width_cm":1,"arena_height_cm":1,"arena_width_px":1,"arena_height_px":1,"pixels_per_cm":1,"created_at":"t"})",
       "missing field `unit` at line 1 column 114", "missing field `unit`"},
      {R"({"arena_height_cm":1})", "missing field `arena_width_cm` at line 1 column 21",
       "missing field `arena_width_cm`"},
      {R"({"arena_width_cm":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 21",
       "invalid type: string \"1\", expected f64"},
      {R"({"arena_width_cm":null})", "invalid type: null, expected f64 at line 1 column 22",
       "invalid type: null, expected f64"},
      {R"({"arena_width_cm":1,"arena_width_cm":2})", "duplicate field `arena_width_cm` at line 1 column 36",
       "missing field `arena_height_cm`"},
      {R"({"arena_width_cm":0,"arena_height_cm":-1,"arena_width_px":-5,"arena_height_px":1e300,"pixels_per_cm":0,"unit":"","created_at":""})",
       R"({"arena_width_cm":0.0,"arena_height_cm":-1.0,"arena_width_px":-5.0,"arena_height_px":1e300,"pixels_per_cm":0.0,)"
       R"("unit":"","created_at":""})",
       "="},
  });
  EXPECT_EQ(rec::serialize_calibration(std::nullopt), "null");
  rec::CalibrationData c{1920, 1080, 1920, 1080, 1, "mm", "2026-01-01T00:00:00+00:00"};
  // Infinity has no JSON form, so null is expected in its place.
  c.pixels_per_cm = INFINITY;
  EXPECT_EQ(rec::serialize_calibration(c),
            R"({"arena_width_cm":1920.0,"arena_height_cm":1080.0,"arena_width_px":1920.0,"arena_height_px":1080.0,)"
            R"("pixels_per_cm":null,"unit":"mm","created_at":"2026-01-01T00:00:00+00:00"})");
}

TEST(ProjectRecords, ProjectMetaDecodesAndEncodes) {
  // The written form of a project given only its id and name. All 20 keys appear; the unset ones
  // are null except for the animal count, 1, and the subject mode, "single_animal".
  const std::string minimal_out =
      R"({"id":"p","name":"N","calibration":null,"created_at":null,"zones":null,"description":null,"hypothesis":null,)"
      R"("protocol_id":null,"ethics_approval":null,"principal_investigator":null,"start_date":null,"end_date":null,)"
      R"("funding_source":null,"collaborators":null,"tracker_profile_id":null,"default_expected_animal_count":1,)"
      R"("default_tracking_subject_mode":"single_animal","external_tool_config_json":null,"assay_sessions_json":null,)"
      R"("assay_session_records_json":null})";
  // A default fills in for an absent key only: an explicit null for the animal count is a type
  // fault. The count must also be written as an integer, so 2.0 and 2e0 are refused, both quoted
  // as `2.0`. `external_tool_config_json` holds JSON inside a string, so an object is refused
  // there. `project_format_version` is not a field of the record and is dropped. A fault in the
  // nested calibration is reported without naming the calibration.
  run_cases<rec::ProjectMeta>({
      {R"({"name":"N","project_format_version":"1.0.0","id":"p"})", minimal_out, "="},
      {R"({"id":"p","name":"N","default_expected_animal_count":null})",
       "invalid type: null, expected i64 at line 1 column 57", "invalid type: null, expected i64"},
      {R"({"id":"p","name":"N","default_expected_animal_count":2.0})",
       "invalid type: floating point `2.0`, expected i64 at line 1 column 56",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"id":"p","name":"N","default_expected_animal_count":2e0})",
       "invalid type: floating point `2.0`, expected i64 at line 1 column 56",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"id":"p","name":"N","collaborators":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 43",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"p","name":"N","calibration":{"arena_width_cm":1}})",
       "missing field `arena_height_cm` at line 1 column 55", "missing field `arena_height_cm`"},
      {R"({"id":"p","name":"N","external_tool_config_json":{"a":1}})",
       "invalid type: map, expected a string at line 1 column 49", "invalid type: map, expected a string"},
      {R"({"id":"p","name":"N"} x)", "trailing characters at line 1 column 23", "<parse>"},
      {R"({"name":"N"})", "missing field `id` at line 1 column 12", "missing field `id`"},
      // The record's own name in type and length faults.
      {"3", "invalid type: integer `3`, expected struct ProjectMeta at line 1 column 1",
       "invalid type: integer `3`, expected struct ProjectMeta"},
      {R"(["p"])", "invalid length 1, expected struct ProjectMeta with 20 elements at line 1 column 5",
       "invalid length 1, expected struct ProjectMeta with 20 elements"},
  });
  rec::ProjectMeta p = rec::parse_project_meta_json(
      R"({"id":"p","name":"N","default_expected_animal_count":-3,"collaborators":["a","b"],)"
      R"("external_tool_config_json":"{\"scenario\":\"x\"}","description":"line\nzwei \u00fc"})");
  // Negative counts are read as they are; the reader checks the type, not the range.
  EXPECT_EQ(p.default_expected_animal_count, -3);
  EXPECT_EQ(*p.external_tool_config_json, R"({"scenario":"x"})");
  const std::string written = rec::serialize_project_meta(p);
  EXPECT_NE(written.find(R"("description":"line\nzwei )"
                         "\xc3\xbc"
                         R"(")"),
            std::string::npos);
  EXPECT_NE(written.find(R"("collaborators":["a","b"])"), std::string::npos);
  EXPECT_NE(written.find(R"("external_tool_config_json":"{\"scenario\":\"x\"}")"), std::string::npos);
  // Reading the written text and writing it once more must change nothing, and to_text must agree
  // with serialize_project_meta.
  EXPECT_EQ(rec::to_text(rec::parse_project_meta_json(written)), written);
}

TEST(ProjectRecords, GroupAndVideoMetaDecodeAndEncode) {
  // A group accepts null for `zones`, and the order of keys in the input doesn't matter. `color`
  // is required, while `group_role` falls back to "unspecified" when absent but refuses null.
  run_cases<rec::GroupMeta>({
      {R"({"zones":null,"name":"G","id":"g","color":"#fff"})",
       R"({"id":"g","name":"G","color":"#fff","group_role":"unspecified","expected_animal_count":1,)"
       R"("tracking_subject_mode":"single_animal","zones":null})",
       "="},
      {R"({"id":"g","name":"G"})", "missing field `color` at line 1 column 21", "missing field `color`"},
      {R"({"id":"g","name":"G","color":"c","group_role":null})",
       "invalid type: null, expected a string at line 1 column 50", "invalid type: null, expected a string"},
  });
  // A video's animal count and subject mode stay null when unset, where a group falls back to 1
  // and "single_animal".
  const std::string video_out =
      R"({"id":"v","filename":"f.mp4","status":"pending","zones":[],"created_at":null,"phase_segments_json":null,)"
      R"("assay_template_id":null,"assay_session_record_id":null,"review_status":null,"review_notes":null,)"
      R"("review_annotations_json":null,"playback_status":null,"playback_path":null,"playback_created_at":null,)"
      R"("playback_error":null,"expected_animal_count":null,"tracking_subject_mode":null})";
  // A video needs its `zones` list: absent and null are both faults, whereas [] is accepted.
  run_cases<rec::VideoMeta>({
      {R"({"id":"v","filename":"f.mp4","status":"pending","zones":[],"expected_animal_count":null})", video_out, "="},
      {R"({"id":"v","filename":"f.mp4","status":"pending"})", "missing field `zones` at line 1 column 48",
       "missing field `zones`"},
      {R"({"id":"v","filename":"f.mp4","status":"pending","zones":null})",
       "invalid type: null, expected a sequence at line 1 column 60", "invalid type: null, expected a sequence"},
  });
}

TEST(ProjectRecords, FileReadersReportFileAndContentFaults) {
  zt::TempDir dir;
  const std::string folder = dir.path().string();
  auto error_of = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<read>";
  };
  // The folder exists but has no group.json yet, so this is the file fault, with the system's
  // error number in it.
  EXPECT_EQ(error_of([&] { rec::read_group_json(folder); }), "No such file or directory (os error 2)");
  zt::write_text(folder + "/group.json", R"({"id":"g","name":"G","color":"c"})");
  // The group reader takes the folder and finds group.json in it; the video reader below takes the
  // path of the file itself.
  EXPECT_EQ(rec::read_group_json(folder).group_role, "unspecified");
  // The byte 0xFF never occurs in UTF-8. The record also lacks `status` and `zones`, but the
  // encoding fault is the one reported.
  zt::write_text(folder + "/v.json", "{\"id\":\"v\",\"filename\":\"\xff\"}");
  EXPECT_EQ(error_of([&] { rec::deserialize_video_meta(folder + "/v.json"); }), "stream did not contain valid UTF-8");
  // A line break between keys and one at the end are accepted. Column 3 in the id gives 2, so
  // reading from a file derives grids just as reading from text does.
  zt::write_text(folder + "/v.json",
                 "{\"id\":\"v\",\n\"filename\":\"f\",\"status\":\"s\",\"zones\":[{\"id\":\"plate-24-r2-c3\",\"name\":"
                 "\"\",\"shape\":\"\"}]}\n");
  auto video = rec::deserialize_video_meta(folder + "/v.json");
  EXPECT_EQ(video.zones[0].grid->column, 2u);
  zt::write_text(folder + "/v.json", "{\"id\":\"v\",\n\"filename\":\"f\"}");
  EXPECT_EQ(error_of([&] { rec::deserialize_video_meta(folder + "/v.json"); }),
            "missing field `status` at line 2 column 15");
}
