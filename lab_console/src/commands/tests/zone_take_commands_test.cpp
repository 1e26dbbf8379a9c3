/*
 * Drives the zone, calibration and multiview take commands by name through invoke, then checks
 * their answers and what is left on disk or in the database. Each test starts from the
 * ProjectRecords fixture, which opens a store in a temporary folder and creates one project and
 * one group there. The zone and calibration tests look at the JSON record files, while the take
 * tests query the multiview_takes table. Tests of refused calls compare the stored state before
 * and after, so that an error has to come without a partial write.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/atomic_file.h"
#include "command_harness.h"
#include "local_store/groups.h"
#include "local_store/projects.h"
#include "local_store/store.h"
#include "local_store/video_edits.h"
#include "local_store/videos.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zs = zorvela::store;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using zc::testing::failure;
using zc::testing::invoke;
using zc::testing::ok;

namespace {

// The coordinates go in as integers but are stored as floats, which is why a later test sends 5
// for x and then searches the file for 5.0.
json::Value rect_zone(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"shape", "rect"}, {"rect", {{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}}}};
}

// The members stand in the order that the raw text check and the positional form rely on. Whole
// numbers are given as integers, so 30 has to come back as 30.0, while 20.5 keeps its form.
json::Value calibration() {
  return {{"arena_width_cm", 30},
          {"arena_height_cm", 20.5},
          {"arena_width_px", 640},
          {"arena_height_px", 480},
          {"pixels_per_cm", 0},
          {"unit", "cm"},
          {"created_at", "2026-01-02T03:04:05Z"}};
}

// Since dir is declared first it is destroyed last, so the store object is gone before the
// temporary folder object is.
struct ProjectRecords : ::testing::Test {
  zt::TempDir dir;
  zs::LocalStore store;
  zs::ProjectRow project;
  zs::GroupRow group;

  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // XDG_DATA_HOME has to be set before this call. The commands receive no store object, so they
    // meet the fixture's records through the data folder alone. The project must exist before the
    // group, which needs its id.
    store = zs::open_local_store(zs::LocalStore{});
    project = zs::create_project_folder(store, "Zones", std::string("adult_tank_top"));
    group = zs::create_group(store, project.id, "Cohort", "#0ea5e9");
  }
  // Reads the file anew at each call, so a document fetched before a command does not show that
  // command's effect and has to be fetched again.
  json::Value project_json() {
    return zorvela::records::from_text<json::Value>(zt::read_text(stdfs::path(project.path) / "project.json"));
  }
};

TEST_F(ProjectRecords, ProjectZonesAndCalibrationKeepEachOther) {
  json::Value zones = json::Value::array();
  auto zone = rect_zone("arena", "Arena");
  zone["colour"] = "red";  // not a member of the record: not stored
  zones.push_back(zone);
  // This command and the next write to the same project.json, so each has to carry over the
  // members it does not own, including the project's name.
  ok(invoke("local_set_project_zones", {{"projectId", project.id}, {"zones", zones}}));
  ok(invoke("local_set_calibration", {{"projectId", project.id}, {"calibration", calibration()}}));
  auto doc = project_json();
  ASSERT_EQ(doc["zones"].size(), 1u);
  EXPECT_EQ(doc["zones"][0]["name"], "Arena");
  EXPECT_FALSE(doc["zones"][0].contains("colour"));
  EXPECT_EQ(doc["calibration"]["arena_width_cm"], 30.0);
  EXPECT_EQ(doc["calibration"]["pixels_per_cm"], 0.0);
  EXPECT_EQ(doc["calibration"]["created_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(doc["name"], "Zones");

  // Replacing the zones keeps the calibration; clearing them keeps it too.
  ok(invoke("local_set_project_zones", {{"projectId", project.id}, {"zones", json::Value::array()}}));
  doc = project_json();
  EXPECT_EQ(doc["zones"], json::Value::array());
  EXPECT_EQ(doc["calibration"]["unit"], "cm");

  // The positional form of the calibration is accepted as well.
  json::Value positional = {1, 2, 3, 4, 5, "mm", "t"};
  // The values follow the member order of calibration(): five numbers, then the unit, then
  // created_at. That "t" is accepted shows that created_at needs to be a string but not a
  // well-formed time.
  ok(invoke("local_set_calibration", {{"projectId", project.id}, {"calibration", positional}}));
  EXPECT_EQ(project_json()["calibration"]["unit"], "mm");

  // The second round deletes a calibration that is already gone and must succeed as well.
  for (int i = 0; i < 2; ++i) ok(invoke("local_delete_calibration", {{"projectId", project.id}}));
  doc = project_json();
  EXPECT_TRUE(doc["calibration"].is_null());
  EXPECT_EQ(doc["name"], "Zones");
}

TEST_F(ProjectRecords, ReadCommandsAnswerTheProjectFileAndRefuseAnUnknownProject) {
  // A new project answers null for its calibration but an empty array for its zones, so callers
  // can iterate over zones without a null check.
  EXPECT_TRUE(ok(invoke("local_get_calibration", {{"projectId", project.id}})).is_null());
  EXPECT_EQ(ok(invoke("local_get_project_zones", {{"projectId", project.id}})), json::Value::array());
  // Listing subjects of an unknown project gives an empty list, unlike the two read commands
  // below, which fail for the same id.
  EXPECT_EQ(ok(invoke("local_list_subjects", {{"projectId", "nope"}})), json::Value::array());

  ok(invoke("local_set_calibration", {{"projectId", project.id}, {"calibration", calibration()}}));
  const auto cal = invoke("local_get_calibration", {{"projectId", project.id}});
  ASSERT_TRUE(cal.ok) << cal.error;
  // The raw answer is compared because parsed values would hide the member order and the written
  // form of numbers. Searching backwards from position 0 can match only there, so this is a prefix
  // test.
  EXPECT_EQ(cal.json.rfind("{\"arena_width_cm\":30.0,\"arena_height_cm\":20.5,\"arena_width_px\":640.0,", 0), 0u)
      << cal.json;
  // The closing brace in the searched text proves that created_at is the last member.
  EXPECT_NE(cal.json.find("\"unit\":\"cm\",\"created_at\":\"2026-01-02T03:04:05Z\"}"), std::string::npos) << cal.json;

  // A project file without the zones key reads as no zones.
  auto doc = project_json();
  doc.erase("zones");
  zt::write_text(stdfs::path(project.path) / "project.json", zorvela::json::dumps(doc));
  EXPECT_EQ(ok(invoke("local_get_project_zones", {{"projectId", project.id}})), json::Value::array());

  for (const char* command : {"local_get_calibration", "local_get_project_zones"})
    EXPECT_EQ(failure(invoke(command, {{"projectId", "nope"}})), "project not found") << command;
  // Only the folder goes; the project's database row stays. The project is therefore still found,
  // and the failure comes from opening its file, with the file system's text instead of "project
  // not found".
  stdfs::remove_all(project.path);
  for (const char* command : {"local_get_calibration", "local_get_project_zones"}) {
    const auto text = failure(invoke(command, {{"projectId", project.id}}));
    EXPECT_NE(text.find("No such file or directory"), std::string::npos) << command << ": " << text;
  }
}

TEST_F(ProjectRecords, RefusedCalibrationAndZonesLeaveTheFileAlone) {
  ok(invoke("local_set_calibration", {{"projectId", project.id}, {"calibration", calibration()}}));
  // Taken after a valid calibration is stored, so the comparison below would also notice a refused
  // call that cleared or replaced it.
  std::string before = zt::read_text(stdfs::path(project.path) / "project.json");
  auto missing = calibration();
  missing.erase("created_at");
  auto text = failure(invoke("local_set_calibration", {{"projectId", project.id}, {"calibration", missing}}));
  // The prefix names the argument and the command; the detail after it has to name the absent
  // member.
  EXPECT_EQ(text.rfind("invalid args `calibration` for command `local_set_calibration`: ", 0), 0u) << text;
  EXPECT_NE(text.find("created_at"), std::string::npos) << text;
  auto wrong = calibration();
  wrong["unit"] = 5;
  EXPECT_FALSE(invoke("local_set_calibration", {{"projectId", project.id}, {"calibration", wrong}}).ok);
  json::Value bad_zones = json::Value::array();
  // This zone has nothing but an id, and the refusal names just one absent field, `name`.
  bad_zones.push_back({{"id", "z"}});
  EXPECT_EQ(failure(invoke("local_set_project_zones", {{"projectId", project.id}, {"zones", bad_zones}})),
            "invalid args `zones` for command `local_set_project_zones`: missing field `name`");
  // One comparison covers all three refused calls above, two for the calibration and one for the
  // zones.
  EXPECT_EQ(zt::read_text(stdfs::path(project.path) / "project.json"), before);

  // The payloads are valid here, so the refusal can come only from the unknown project.
  EXPECT_EQ(failure(invoke("local_set_calibration", {{"projectId", "nope"}, {"calibration", calibration()}})),
            "project not found");
  EXPECT_EQ(failure(invoke("local_set_project_zones", {{"projectId", "nope"}, {"zones", json::Value::array()}})),
            "project not found");
}

TEST_F(ProjectRecords, GroupZonesGoIntoTheGroupFileOnly) {
  json::Value zones = json::Value::array();
  zones.push_back(rect_zone("g1", "Group zone"));
  ok(invoke("local_set_group_zones", {{"projectId", project.id}, {"groupId", group.id}, {"zones", zones}}));
  auto group_file = stdfs::path(project.path) / "groups" / group.id / "group.json";
  auto doc = zorvela::records::from_text<json::Value>(zt::read_text(group_file));
  EXPECT_EQ(doc["zones"][0]["id"], "g1");
  EXPECT_EQ(doc["name"], "Cohort");
  // The project record may lack the zones member or hold an empty list. Only a non-empty list
  // would mean that the group's zones had leaked into it.
  EXPECT_FALSE(project_json().contains("zones") && !project_json()["zones"].empty());

  // A folder without group.json: the file system's text, and nothing created.
  auto ghost = stdfs::path(project.path) / "groups" / "ghost";
  EXPECT_FALSE(invoke("local_set_group_zones", {{"projectId", project.id}, {"groupId", "ghost"}, {"zones", zones}}).ok);
  EXPECT_FALSE(stdfs::exists(ghost));
  // A group id is one folder name.
  EXPECT_EQ(
      failure(invoke("local_set_group_zones", {{"projectId", project.id}, {"groupId", "../.."}, {"zones", zones}})),
      "invalid group id: ../..");
  // For videos an unknown project surfaces as the database's own text, not as the "project not
  // found" of the project commands.
  EXPECT_EQ(failure(invoke("local_set_video_zones",
                           {{"projectId", "nope"}, {"groupId", group.id}, {"videoId", "v"}, {"zones", zones}})),
            "Query returned no rows");
}

// A coordinate a 32-bit float cannot hold is refused before anything is
// written; a file that already holds one as null names the field.
TEST_F(ProjectRecords, ZoneCoordinatesBeyondTheFloatRangeNeverReachTheRecords) {
  // The content is no real video; the test needs only the row and the record file that go with it.
  zt::write_text(dir / "clip.mp4", "video-bytes");
  const auto video = zs::insert_video(store, project.id, group.id, dir / "clip.mp4");
  const stdfs::path p(project.path);
  // The order must match that of targets below: the later loops use one index for both, so
  // targets[i] has to be the command that writes files[i].
  const stdfs::path files[] = {p / "project.json", p / "groups" / group.id / "group.json",
                               p / "groups" / group.id / "videos" / (video.id + ".json")};
  struct Target {
    const char* set;
    json::Value ids;
  };
  const Target targets[] = {
      {"local_set_project_zones", {{"projectId", project.id}}},
      {"local_set_group_zones", {{"projectId", project.id}, {"groupId", group.id}}},
      {"local_set_video_zones", {{"projectId", project.id}, {"groupId", group.id}, {"videoId", video.id}}},
  };
  auto call = [&](const Target& t, const json::Value& zones) {
    // Works on a copy, so the ids of a target stay unchanged and can be used for many calls.
    json::Value args = t.ids;
    args["zones"] = zones;
    return invoke(t.set, args);
  };
  auto zones_with_x = [](const json::Value& x) {
    json::Value zone = rect_zone("z", "Zone");
    zone["rect"]["x"] = x;
    return json::Value::array({zone});
  };
  // Every record read back through its own reader.
  auto readable = [&] {
    // The three commands report failure through ok, whereas load_video_detail throws, so an
    // unreadable video record would end the test with an exception instead of a false result.
    return invoke("local_get_project_metadata", {{"projectId", project.id}}).ok &&
           invoke("local_get_project_zones", {{"projectId", project.id}}).ok &&
           invoke("local_get_group_zones", {{"projectId", project.id}, {"groupId", group.id}}).ok &&
           zs::load_video_detail(store, project.id, group.id, video.id).zones.size() <= 1;
  };

  for (const auto& t : targets) {
    // Both values fit a double but lie beyond the float limit of about 3.4028235e38. They survive
    // as JSON numbers, so the refusal has to come from the narrowing to 32 bits.
    for (double huge : {1e39, -1e39}) {
      std::vector<std::string> before;
      // All three records are captured for each call, not just the target's, so a write to a
      // neighbouring record would be noticed too.
      for (const auto& f : files) before.push_back(zt::read_text(f));
      const std::string text = failure(call(t, zones_with_x(huge)));
      EXPECT_NE(text.find("invalid value: floating point `"), std::string::npos) << t.set << ": " << text;
      EXPECT_NE(text.find("expected f32"), std::string::npos) << t.set << ": " << text;
      for (std::size_t i = 0; i < std::size(files); ++i) EXPECT_EQ(zt::read_text(files[i]), before[i]) << t.set;
    }
    EXPECT_TRUE(readable()) << t.set;
  }
  // The largest float still fits and reads back.
  ok(call(targets[2], zones_with_x(3.4028234663852886e38)));
  EXPECT_FLOAT_EQ(zs::load_video_detail(store, project.id, group.id, video.id).zones.at(0).rect->x, 3.4028235e38f);

  // Files that an earlier build left with a null coordinate.
  for (std::size_t i = 0; i < std::size(files); ++i) {
    ok(call(targets[i], zones_with_x(5)));
    std::string text = zt::read_text(files[i]);
    const auto at = text.find("\"x\":5.0");
    // Has to stop the test here: with no match, the replace below would get npos as its position
    // and throw.
    ASSERT_NE(at, std::string::npos) << text;
    // The 7 is the length of the searched text: three characters for the quoted x, one colon and
    // three for 5.0. The edit bypasses the commands, which would not write such a null.
    zt::write_text(files[i], text.replace(at, 7, "\"x\":null"));
  }
  const std::string project_error = failure(invoke("local_get_project_zones", {{"projectId", project.id}}));
  EXPECT_NE(project_error.find("invalid type: null, expected f32 at line "), std::string::npos) << project_error;
  const std::string group_error =
      failure(invoke("local_get_group_zones", {{"projectId", project.id}, {"groupId", group.id}}));
  EXPECT_NE(group_error.find("invalid type: null, expected f32 at line "), std::string::npos) << group_error;
  try {
    zs::load_video_detail(store, project.id, group.id, video.id);
    // Reached only if the call above returned without throwing, which would otherwise let the test
    // pass unnoticed.
    ADD_FAILURE() << "the video record was read";
  } catch (const zs::StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("invalid type: null, expected f32 at line "), std::string::npos) << e.what();
  }
  // A zone call over such a file fails with the reader's text like every
  // other read-modify-write, and leaves the file as it was.
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(targets[i].set);
    const std::string before = zt::read_text(files[i]);
    // The new zone is valid, so the error must come from reading the old record. Even a call that
    // would replace the null coordinate fails, because the whole record is read before it is
    // rewritten.
    EXPECT_NE(failure(call(targets[i], zones_with_x(7))).find("invalid type: null, expected f32 at line "),
              std::string::npos);
    EXPECT_EQ(zt::read_text(files[i]), before);
  }
}

TEST_F(ProjectRecords, TakeUpsertKeepsItsCreationTime) {
  // The two spaces after the first member are a marker: they survive only if the text is stored as
  // given and not parsed and written out again.
  std::string first_text = R"({"takeId": "t1",  "experimentId": ")" + project.id + R"(", "groupId": "g1", "x": 1})";
  auto first = ok(invoke("local_save_multiview_take", {{"projectId", project.id}, {"takeJson", first_text}}));
  EXPECT_EQ(first["take_id"], "t1");
  EXPECT_EQ(first["group_id"], "g1");
  EXPECT_EQ(first["payload_json"], first_text);
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  // Without the pause both saves could fall on the same clock reading, and the check that
  // updated_at changed would fail by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::string second_text = R"({"groupId":"g2","takeId":"t1","experimentId":")" + project.id + R"("})";
  auto second = ok(invoke("local_save_multiview_take", {{"projectId", project.id}, {"takeJson", second_text}}));
  // Saving the same takeId again updates the row: created_at stays, while the group, the payload
  // and updated_at take the new values.
  EXPECT_EQ(second["created_at"], first["created_at"]);
  EXPECT_NE(second["updated_at"], first["updated_at"]);
  EXPECT_EQ(second["group_id"], "g2");
  EXPECT_EQ(second["payload_json"], second_text);

  auto c = zs::local_store_connection(store);
  // COUNT(*) without GROUP BY folds the matches into a single row, and SQLite fills the plain
  // columns from a matching row. A count of 1 shows that the second save added no second row.
  auto st = c.prepare("SELECT payload_json, created_at, group_id, COUNT(*) FROM multiview_takes WHERE take_id = 't1'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), second_text);
  EXPECT_EQ(st.text(1), first["created_at"].get<std::string>());
  EXPECT_EQ(st.text(2), "g2");
  EXPECT_EQ(st.integer(3), 1);
}

TEST_F(ProjectRecords, TakeChecksComeInOrder) {
  const std::string& p = project.id;
  // Several texts break more than one rule, so the expected error shows which check runs first.
  // With an empty takeId and experimentId 5, takeId is named; with a foreign experimentId and an
  // empty groupId, the mismatch is. A value of the wrong type, an empty string and an absent
  // member share the same "must contain" text.
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[]", "takeJson must contain takeId"},
      {R"({"takeId": "", "experimentId": 5})", "takeJson must contain takeId"},
      {R"({"takeId": "t", "experimentId": 5})", "takeJson must contain experimentId"},
      {R"({"takeId": "t", "experimentId": "other", "groupId": ""})", "take.experimentId must match project_id"},
      {R"({"takeId": "t", "experimentId": ")" + p + R"(", "groupId": ""})", "takeJson must contain groupId"},
      {R"({"takeId": "t", "experimentId": ")" + p + R"("})", "takeJson must contain groupId"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(invoke("local_save_multiview_take", {{"projectId", p}, {"takeJson", c.text}})), c.error)
        << c.text;
  // Text that is not complete JSON must be refused too, but the wording of that error is left
  // open.
  EXPECT_FALSE(invoke("local_save_multiview_take", {{"projectId", p}, {"takeJson", "{"}}).ok);
  auto c = zs::local_store_connection(store);
  auto st = c.prepare("SELECT COUNT(*) FROM multiview_takes");
  ASSERT_TRUE(st.step());
  // No refused take may leave a row behind.
  EXPECT_EQ(st.integer(0), 0);
}

TEST_F(ProjectRecords, TakesListNewestFirstPerGroupAndDeleteAnswersNull) {
  const std::string& p = project.id;
  auto list = [&](const json::Value& group) {
    json::Value args = {{"projectId", p}};
    // A null group leaves the argument out altogether. Passing an explicit null is a separate
    // case, tested further down, and must give the same unfiltered list.
    if (!group.is_null()) args["groupId"] = group;
    return ok(invoke("local_list_multiview_takes", args));
  };
  auto ids = [](const json::Value& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["take_id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(list(nullptr), json::Value::array());
  EXPECT_EQ(ok(invoke("local_list_multiview_takes", {{"projectId", "no-such-project"}})), json::Value::array());

  auto save = [&](const std::string& take, const std::string& group) {
    // The members of views are deliberately not in alphabetical order, so a payload that was
    // parsed and written out with sorted keys would differ from the returned text.
    const std::string text = R"({"takeId": ")" + take + R"(", "experimentId": ")" + p + R"(", "groupId": ")" + group +
                             R"(", "views": [{"b": 1, "a": 2}]})";
    ok(invoke("local_save_multiview_take", {{"projectId", p}, {"takeJson", text}}));
    // Gives successive saves different times; the expected order of the lists depends on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return text;
  };
  const std::string t1 = save("t1", "g1");
  save("t2", "g2");
  json::Value rows = list(nullptr);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"t2", "t1"}));
  std::vector<std::string> keys;
  // Walks the row's own iteration order, so the test fixes the order of the columns in the answer
  // as well as their names.
  for (auto it = rows[1].begin(); it != rows[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"take_id", "project_id", "group_id", "payload_json", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(rows[1]["payload_json"], t1);  // the stored text, not a nested object
  const json::Value created = rows[1]["created_at"];

  // Saving t1 again moves it ahead of t2 although its created_at is older, so the listing is
  // sorted by the last update: t2, t1 becomes t1, t2.
  save("t1", "g1");
  rows = list(nullptr);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(rows[0]["created_at"], created);
  EXPECT_EQ(ids(list("g2")), (std::vector<std::string>{"t2"}));
  EXPECT_EQ(ids(ok(invoke("local_list_multiview_takes", {{"projectId", p}, {"groupId", nullptr}}))),
            (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(list(""), json::Value::array());  // an empty group id is a group id

  // Deleting an unknown take answers null just like deleting an existing one, so the caller cannot
  // tell the two apart from the answer.
  EXPECT_EQ(ok(invoke("local_delete_multiview_take", {{"takeId", "ghost"}})), json::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_delete_multiview_take", {{"takeId", "t2"}})), json::Value(nullptr));
  EXPECT_EQ(ids(list(nullptr)), (std::vector<std::string>{"t1"}));

  // A column that holds no text fails the listing; no row is answered.
  save("t3", "g1");
  auto c = zs::local_store_connection(store);
  // The X'...' literal makes SQLite store a blob instead of text. The row of t3 is still sound,
  // yet the listing must fail as a whole, with an error naming the column and the type found.
  c.prepare("UPDATE multiview_takes SET payload_json = X'7B7D' WHERE take_id = 't1'").run();
  const std::string error = failure(invoke("local_list_multiview_takes", {{"projectId", p}}));
  EXPECT_NE(error.find("payload_json"), std::string::npos) << error;
  EXPECT_NE(error.find("blob"), std::string::npos) << error;
}

}  // namespace
