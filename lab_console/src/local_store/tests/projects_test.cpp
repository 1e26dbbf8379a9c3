/*
 * Runs the project and group functions against a store that is opened anew, in its own temporary
 * directory, for each test. The checks compare what a function answers with what lies on disk:
 * JSON files are read as raw text where layout or key order matters, and parsed where values
 * matter. Refusals go through error_of, which gives a StoreError's text, or "(no error)" when the
 * call returns normally. Steps inside a test build on one another, because the same project folder
 * is edited, damaged and reopened in sequence.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local_store/groups.h"
#include "local_store/projects.h"
#include "records/codec.h"
#include "store_test_util.h"
#include "testing/support.h"

using namespace zorvela::store;
namespace zt = zorvela::testing;
using zorvela::store::testing::error_of;
namespace stdfs = std::filesystem;
namespace json = zorvela::json;

namespace {
struct ProjectFixture : ::testing::Test {
  zt::TempDir dir;
  // Members are built in declaration order and destroyed in reverse, so the directory exists
  // before the store opens in it and outlives the store. This initializer reads dir, so it has to
  // stay below it.
  LocalStore store = open_local_store_at(dir / "app");
};
}  // namespace

TEST_F(ProjectFixture, CreationWritesFolderFilesAndRow) {
  auto row = create_project_folder(store, "My Trial_01 (\xce\xb2)", std::string(" adult_dedor_side "));
  stdfs::path p = row.path;
  // The name is lowercased, its space and underscore become hyphens, and everything after "01"
  // shrinks to a single hyphen. That gives "my-trial-01-", then an underscore and the row's id.
  EXPECT_EQ(p.filename().string(), "my-trial-01-_" + row.id);
  EXPECT_TRUE(stdfs::is_directory(p / "groups"));
  auto doc = json::loads(zt::read_text(p / "project.json"));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Vectors are compared element by element, so an extra, missing or moved key fails here. The
  // expected names stand in alphabetical order.
  EXPECT_EQ(keys, (std::vector<std::string>{"api_contract_version", "created_at", "default_expected_animal_count",
                                            "default_tracking_subject_mode", "external_tool_config_json", "id", "name",
                                            "project_format_version", "saved_by_app_version", "zones"}));
  EXPECT_EQ(doc["default_expected_animal_count"], 2);
  // The scenario was passed with blanks around it and is stored trimmed. The value is a JSON
  // document held inside a string, hence the comparison as text.
  EXPECT_EQ(doc["external_tool_config_json"], "{\"experimentScenarioId\":\"adult_dedor_side\"}");
  auto manifest = zt::read_text(p / ".zorvela" / "project-manifest.json");
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "starts
  // with". Raw text is used to pin the two-space indentation and the first key.
  EXPECT_EQ(manifest.rfind("{\n  \"experiment\": {\n    \"createdAt\": ", 0), 0u);
  EXPECT_EQ(project_path_by_id(store, row.id), p);
  EXPECT_EQ(error_of([&] { create_project_folder(store, "x", std::string("zebra")); }),
            "A supported experiment scenario is required before creating a project");
  auto plain = create_project_folder(store, "\xce\xb2!!", std::string("fry_plate_top"));
  // No character of this name is usable in a folder name, so the word "project" takes its place
  // before the id.
  EXPECT_EQ(stdfs::path(plain.path).filename().string(), "project_" + plain.id);

  // A rewrite writes the record's keys alone: the creation form's version
  // stamps and a member some other tool added are gone.
  auto created = zt::read_text(p / "project.json");
  // Cuts the closing brace and appends a member with a new one: {"a":1} would become
  // {"a":1,"lab_note":{"bench":3}}. This needs the file to end exactly at the brace, with no
  // newline after it.
  zt::write_text(p / "project.json", created.substr(0, created.size() - 1) + ",\"lab_note\":{\"bench\":3}}");
  zorvela::records::CalibrationData cal{};
  cal.arena_width_px = 1920;
  cal.unit = "cm";
  cal.created_at = "t";
  // Storing a calibration rewrites project.json, which is what drops the added member and the
  // stamps checked below.
  set_calibration(store, row.id, cal);
  auto rewritten = json::loads(zt::read_text(p / "project.json"));
  for (const char* stamp : {"api_contract_version", "project_format_version", "saved_by_app_version"})
    EXPECT_FALSE(rewritten.contains(stamp)) << stamp;
  // Creation wrote ten keys, three of them stamps, so at most seven carry over. The record form
  // therefore also writes fields that the creation form leaves out.
  EXPECT_EQ(rewritten.size(), 20u);
  EXPECT_FALSE(rewritten.contains("lab_note"));
  // The raw text shows that the width is written as a real; a parsed comparison could not tell
  // 1920 from 1920.0.
  EXPECT_NE(zt::read_text(p / "project.json").find("\"arena_width_px\":1920.0"), std::string::npos);
  EXPECT_EQ(get_calibration(store, row.id)->arena_width_px, 1920.0);
  delete_calibration(store, row.id);
  EXPECT_FALSE(get_calibration(store, row.id));
}

TEST_F(ProjectFixture, OpeningRunsTheVersionGate) {
  auto row = create_project_folder(store, "Gate", std::string("fry_plate_top"));
  stdfs::path p = row.path;
  auto reopened = open_project_folder(store, p.string());
  EXPECT_EQ(reopened.id, row.id);
  EXPECT_EQ(reopened.created_at, row.created_at);
  // The first member is the JSON put under the manifest's "zorvela" key, the second the full error
  // text expected when the folder is opened.
  struct Case {
    std::string zorvela, error;
  };
  std::string kind = R"("kind": "zorvela-fish-project")";
  for (const auto& c : std::vector<Case>{
           {R"({"formatVersion": "1.0.1", )" + kind + "}",
            "This project was saved in format 1.0.1, but this Zorvela Zoza release supports up to 1.0.0. Update the "
            "application before opening it."},
           {R"({"formatVersion": "0.9.0", )" + kind + "}",
            "Project format 0.9.0 is older than the minimum supported format 1.0.0. Migrate it with a compatible "
            "Zorvela Zoza release."},
           {R"({"formatVersion": "1.0", )" + kind + "}",
            "Project format version must use major.minor.patch versioning."},
           {R"({"formatVersion": "1.0.0", "apiContractVersion": "1.7.3", )" + kind + "}", "(no error)"},
           {R"({"formatVersion": "1.0.0", "apiContractVersion": "2.0.0", )" + kind + "}",
            "This project requires Cloud API contract 2.0.0, but this application supports 1.0.0. Update Zorvela "
            "Zoza."},
           {R"({"formatVersion": "1.0.0", "appMinVersion": "0.1.10", )" + kind + "}", "(no error)"},
           {R"({"formatVersion": "1.0.0", "appMinVersion": "0.2.0", )" + kind + "}",
            "This project requires Zorvela Zoza 0.2.0 or newer. The current version is 0.1.10."},
           {R"({"formatVersion": "1.0.0", "kind": "other"})", "The selected folder is not a Zorvela Zoza project."},
           {R"({"kind": "zorvela-fish-project"})", "Project format version is missing."},
       }) {
    // Each round replaces the whole manifest, so no case depends on the one before. Format 1.0.0
    // passes, while 1.0.1 is too new and 0.9.0 too old. Contract 1.7.3 passes against the
    // supported 1.0.0, but 2.0.0 does not. A minimum application version equal to the current
    // 0.1.10 passes, and 0.2.0 is refused.
    zt::write_text(p / ".zorvela" / "project-manifest.json", "{\"zorvela\": " + c.zorvela + "}");
    EXPECT_EQ(error_of([&] { open_project_folder(store, p.string()); }), c.error) << c.zorvela;
  }
  // A byte order mark ahead of valid JSON already makes the manifest invalid. Only the start of
  // the message is compared, as the parser's own text follows it.
  zt::write_text(p / ".zorvela" / "project-manifest.json", "\xEF\xBB\xBF{}");
  EXPECT_EQ(
      error_of([&] { open_project_folder(store, p.string()); }).rfind("Project version manifest is invalid JSON: ", 0),
      0u);
  stdfs::remove(p / ".zorvela" / "project-manifest.json");
  // A missing manifest is no error: opening the folder writes a new one.
  open_project_folder(store, p.string());
  EXPECT_TRUE(stdfs::exists(p / ".zorvela" / "project-manifest.json"));
  // A manifest that exists but is no file is read, and fails as unreadable.
  stdfs::remove(p / ".zorvela" / "project-manifest.json");
  // The child "x" keeps the directory from being empty, so the check after the failed open shows
  // that the open neither removed nor replaced what it found.
  stdfs::create_directories(p / ".zorvela" / "project-manifest.json" / "x");
  EXPECT_EQ(
      error_of([&] { open_project_folder(store, p.string()); }).rfind("Cannot read project version manifest: ", 0), 0u);
  EXPECT_TRUE(stdfs::is_directory(p / ".zorvela" / "project-manifest.json" / "x"));
  // The directory has content, which plain remove would refuse to delete.
  stdfs::remove_all(p / ".zorvela" / "project-manifest.json");

  EXPECT_EQ(error_of([&] { open_project_folder(store, (dir / "missing").string()); }).rfind("invalid path: ", 0), 0u);
  stdfs::create_directories(dir / "empty");
  EXPECT_EQ(error_of([&] { open_project_folder(store, (dir / "empty").string()); }),
            "project.json not found in selected folder");
  stdfs::create_directories(dir / "evil");
  // The file parses and has an id, so the refusal comes from the id's form alone: it contains path
  // steps.
  zt::write_text(dir / "evil" / "project.json", R"({"id": "../../x", "name": "E"})");
  EXPECT_EQ(error_of([&] { open_project_folder(store, (dir / "evil").string()); }), "invalid project id: ../../x");
}

TEST_F(ProjectFixture, MetadataProfileAndListing) {
  auto row = create_project_folder(store, "Meta", std::string("adult_tank_side"));
  ProjectMetadataUpdate u;
  // Counts are capped: 250 is stored as 100.
  u.default_expected_animal_count = 250;
  // A config of nothing but blanks is stored as null, whereas an empty description stays an empty
  // string.
  u.external_tool_config_json = "   ";
  u.description = "";
  update_project_metadata(store, row.id, u);
  auto meta = get_project_metadata(store, row.id);
  EXPECT_EQ(meta["default_expected_animal_count"], 100);
  EXPECT_EQ(meta["default_tracking_subject_mode"], "school");
  EXPECT_TRUE(meta["external_tool_config_json"].is_null());
  EXPECT_EQ(meta["description"], "");
  ProjectMetadataUpdate bad;
  bad.default_tracking_subject_mode = "shoal";
  EXPECT_EQ(error_of([&] { update_project_metadata(store, row.id, bad); }), "unsupported tracking subject mode: shoal");
  // A rename changes project.json only; the list takes it up when the folder is opened again.
  ProjectMetadataUpdate renamed;
  renamed.name = "Meta renamed";
  update_project_metadata(store, row.id, renamed);
  // Lists the projects afresh on each call, so the same lambda shows the name before and after the
  // folder is reopened.
  auto named = [&] {
    for (const auto& r : list_projects(store))
      if (r.id == row.id) return r.name;
    return std::string("(not listed)");
  };
  EXPECT_EQ(named(), row.name);
  EXPECT_EQ(get_project_metadata(store, row.id)["name"], "Meta renamed");
  open_project_folder(store, row.path);
  EXPECT_EQ(named(), "Meta renamed");

  EXPECT_FALSE(get_installation_profile(store, row.id));
  // An empty profileId is treated like an absent one.
  EXPECT_EQ(error_of([&] { save_installation_profile(store, row.id, R"({"profileId": ""})"); }),
            "profileJson must contain profileId");
  save_installation_profile(store, row.id, R"({"profileId": "lab-a", "z": 1, "a": [1]})");
  // The profile comes back reformatted, not as it was passed: keys sorted, two-space indentation,
  // one array element per line.
  EXPECT_EQ(*get_installation_profile(store, row.id),
            "{\n  \"a\": [\n    1\n  ],\n  \"profileId\": \"lab-a\",\n  \"z\": 1\n}");
  // Saving also records the profile's path, relative to the project folder, in the manifest.
  // Clearing has to take that reference out again and leave the other members in place.
  auto manifest = json::loads(zt::read_text(stdfs::path(row.path) / ".zorvela" / "project-manifest.json"));
  EXPECT_EQ(manifest["installationProfileRef"]["relativePath"], ".zorvela/installation-profile.json");
  clear_installation_profile(store, row.id);
  EXPECT_FALSE(get_installation_profile(store, row.id));
  manifest = json::loads(zt::read_text(stdfs::path(row.path) / ".zorvela" / "project-manifest.json"));
  EXPECT_FALSE(manifest.contains("installationProfileRef"));
  EXPECT_TRUE(manifest.contains("experiment"));

  // A copied folder and a broken one in the projects folder.
  stdfs::create_directories(*store.projects_root / "copied");
  zt::write_text(*store.projects_root / "copied" / "project.json", R"({"id": "copied-id", "name": "Copied"})");
  stdfs::create_directories(*store.projects_root / "broken");
  zt::write_text(*store.projects_root / "broken" / "project.json", "{");
  auto rows = list_projects(store);
  // The two rows are the created project and the copied one, which was never opened. The broken
  // folder is skipped and does not fail the listing.
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const ProjectRow& r) { return r.id == "copied-id"; }));
}

TEST_F(ProjectFixture, GroupsOrderCountsRolesAndFiles) {
  auto row = create_project_folder(store, "Groups", std::string("fry_plate_top"));
  ProjectMetadataUpdate u;
  // New groups take their expected count from the project, so this has to be set before the first
  // create_group.
  u.default_expected_animal_count = 6;
  update_project_metadata(store, row.id, u);
  auto a = create_group(store, row.id, "A", "#fff");
  auto b = create_group(store, row.id, "B", "#000");
  EXPECT_EQ(a.sort_order, 1);
  EXPECT_EQ(b.sort_order, 2);
  EXPECT_EQ(a.expected_animal_count, 6);
  EXPECT_EQ(a.tracking_subject_mode, "school");
  auto group_json = zt::read_text(stdfs::path(row.path) / "groups" / a.id / "group.json");
  EXPECT_EQ(group_json.rfind("{\"color\":\"#fff\",\"expected_animal_count\":6,\"group_role\":\"unspecified\",", 0), 0u);
  auto c = create_group(store, row.id, "C", "#111");
  // Each group gets its index in this list as its order. The unknown id matches nothing but still
  // uses up index 2, so C, A and B get 0, 1 and 3, and D, created afterwards, gets 4.
  reorder_groups(store, row.id, {c.id, a.id, "other-project-group", b.id});
  auto d = create_group(store, row.id, "D", "#222");
  auto groups = list_groups(store, row.id);
  std::vector<std::string> names;
  for (const auto& g : groups) names.push_back(g.name + std::to_string(g.sort_order));
  EXPECT_EQ(names, (std::vector<std::string>{"C0", "A1", "B3", "D4"}));
  EXPECT_EQ(d.sort_order, 4);

  set_group_tracking_settings(store, a.id, 1, "school");
  // A count of 1 overrides the mode passed in. Index 1 is A, because the listing follows the new
  // order.
  EXPECT_EQ(list_groups(store, row.id)[1].tracking_subject_mode, "single_animal");
  EXPECT_EQ(error_of([&] { set_group_tracking_settings(store, a.id, 2, "shoal"); }),
            "unsupported tracking subject mode: shoal");
  // Role names are case-sensitive.
  EXPECT_EQ(error_of([&] { set_group_role(store, a.id, "Experimental"); }), "unsupported group role: Experimental");
  set_group_role(store, a.id, "experimental");
  // Takes the role from the group's folder, which shows that the change reached the disk as well.
  EXPECT_EQ(read_group_meta(stdfs::path(row.path) / "groups" / a.id).group_role, "experimental");
  EXPECT_TRUE(read_group_zones(store, row.id, a.id).empty());
  EXPECT_EQ(error_of([&] { set_group_zones(store, row.id, "..\\x", {}); }), "invalid group id: ..\\x");
  EXPECT_EQ(error_of([&] { set_group_zones(store, row.id, "..", {}); }), "invalid group id: ..");

  // Without group.json the rename reports an error, yet the listing afterwards shows "B2": the new
  // name stays in the list although the file step failed.
  stdfs::remove(stdfs::path(row.path) / "groups" / b.id / "group.json");
  EXPECT_NE(error_of([&] { rename_group(store, b.id, "B2"); }), "(no error)");
  EXPECT_EQ(list_groups(store, row.id)[2].name, "B2");
}
