/*
 * Exercises the stored records (subjects, protocols, multiview takes, the audit trail, cloud
 * bindings and the API token) on a store in a temporary directory of its own for each test.
 * Several tests open a second connection to the same database and write rows directly, to set up
 * states such as a value of the wrong kind or a token in the settings table. Cloud bindings are
 * read from a project's manifest file, so that test needs a projects row pointing at a folder.
 * Token tests use an in-memory credential store, except the last, which talks to the desktop
 * keyring.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local_store/data_files.h"
#include "local_store/records_store.h"
#include "store_test_util.h"
#include "testing/support.h"

using namespace zorvela::store;
namespace zt = zorvela::testing;
using zorvela::store::testing::error_of;
namespace json = zorvela::json;

namespace {
struct StoreFixture : ::testing::Test {
  zt::TempDir dir;
  // Opens inside dir, so dir has to be declared first.
  LocalStore store = open_local_store_at(dir / "app");
  // Inserts a bare projects row and returns its id. Nothing is created on disk, so a test decides
  // for itself what the folder holds.
  std::string add_project(const std::string& id, const std::filesystem::path& folder) {
    auto c = local_store_connection(store);
    c.prepare("INSERT INTO projects (id, name, path, created_at, updated_at) VALUES (?1, 'P', ?2, 't', 't')")
        .bind(1, std::string_view(id))
        .bind(2, std::string_view(folder.string()))
        .run();
    return id;
  }
};
}  // namespace

TEST_F(StoreFixture, SubjectsOrderedByCodeAndUniquePerProject) {
  SubjectInput a{"p1", "g1", "A2"};
  a.weight_g = 0.5;
  auto row = insert_subject(store, a);
  EXPECT_EQ(json::dumps(row["weight_g"]), "0.5");
  insert_subject(store, SubjectInput{"p1", "g2", "A10"});
  insert_subject(store, SubjectInput{"p2", "g1", "A2"});
  // The same code was accepted in project p2 but is refused here, although the group differs: a
  // code is unique within a project, not within a group.
  EXPECT_NE(error_of([&] { insert_subject(store, SubjectInput{"p1", "g3", "A2"}); }).find("UNIQUE"), std::string::npos);
  auto all = list_subjects(store, "p1", std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  // Codes sort as text, so "A10" comes before "A2" because '1' is less than '2'.
  EXPECT_EQ(all[0]["subject_code"], "A10");
  EXPECT_EQ(list_subjects(store, "p1", std::string("g1")).size(), 1u);
  std::vector<std::string> keys;
  for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
  // Keys follow the column order. The column indexes in the error texts below are zero-based
  // positions in this list, such as 6 for age_days.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "group_id", "subject_code", "species", "strain",
                                            "age_days", "weight_g", "sex", "treatment", "notes", "created_at"}));

  // A stored integer weight reads as a number; a value of another kind than its column's fails the listing.
  auto c = local_store_connection(store);
  // Limits the direct updates to subject A2 of project p1, the one row that the cases below damage
  // and repair.
  const std::string where = " WHERE id = '" + row["id"].get<std::string>() + "'";
  c.exec("UPDATE subjects SET weight_g = 2" + where);
  EXPECT_EQ(json::dumps(list_subjects(store, "p1", std::string("g1"))[0]["weight_g"]), "2.0");
  // set plants one wrong value, error is the listing's full message, and restore repairs the row
  // for the next case.
  struct Case {
    const char* set;
    const char* error;
    const char* restore;
  };
  for (const Case& k :
       {Case{"age_days = 'abc'", "column age_days (index 6) holds text, not an integer", "age_days = NULL"},
        Case{"weight_g = 'heavy'", "column weight_g (index 7) holds text, not a real", "weight_g = 2"},
        Case{"subject_code = X'41'", "column subject_code (index 3) holds a blob, not text", "subject_code = 'A2'"},
        Case{"species = X'41'", "column species (index 4) holds a blob, not text", "species = NULL"}}) {
    // SQLite column types are affinities: text that does not look like a number stays text in a
    // numeric column, and a blob stays a blob. That is how these values get into the table at all.
    c.exec(std::string("UPDATE subjects SET ") + k.set + where);
    EXPECT_EQ(error_of([&] { list_subjects(store, "p1", std::nullopt); }), k.error) << k.set;
    // Without this, the fault of one case would still be in the row during the next, and the
    // listing could report the wrong column.
    c.exec(std::string("UPDATE subjects SET ") + k.restore + where);
  }
  EXPECT_EQ(list_subjects(store, "p1", std::nullopt).size(), 2u);
}

TEST_F(StoreFixture, ProtocolsLifecycle) {
  ProtocolInput in{"Open field", "open_field"};
  in.description = "first";
  auto row = insert_protocol(store, in);
  EXPECT_EQ(row["phases_json"], "[]");
  std::string id = row["id"];
  update_protocol_phases(store, id, "not json at all");
  // Phases are stored as given, with no check that they are JSON.
  EXPECT_EQ(get_protocol(store, id)["phases_json"], "not json at all");
  auto updated = update_protocol(store, id, ProtocolInput{"Renamed", "open_field"});
  // An update replaces the record and does not merge into it: the new input has no description, so
  // "first" is gone.
  EXPECT_TRUE(updated["description"].is_null());
  // Reading an unknown id gives the query's own error, while updating or deleting one gives
  // "Protocol not found".
  EXPECT_EQ(error_of([&] { get_protocol(store, "missing"); }), "Query returned no rows");
  EXPECT_EQ(error_of([&] { update_protocol_phases(store, "missing", "[]"); }), "Protocol not found");
  auto c = local_store_connection(store);
  c.exec(
      "INSERT INTO projects (id, name, path, created_at, updated_at, protocol_id) VALUES ('a', 'A', '/a', 't', 't', '" +
      id + "')");
  c.exec(
      "INSERT INTO projects (id, name, path, created_at, updated_at, protocol_id) VALUES ('b', 'B', '/b', 't', 't', '" +
      id + "')");
  // The message counts the linked projects, here the two rows inserted above. The refused delete
  // leaves the protocol in place, so the listings below still include it.
  EXPECT_EQ(error_of([&] { delete_protocol(store, id); }),
            "Protocol is linked to 2 project(s); clear protocol on projects first");
  EXPECT_EQ(error_of([&] { delete_protocol(store, "missing"); }), "Protocol not found");

  // A stored value of another kind than its column's fails the listing.
  auto odd = insert_protocol(store, ProtocolInput{"Odd", "t"});
  c.exec("UPDATE protocols SET duration_minutes = 'ten' WHERE id = '" + odd["id"].get<std::string>() + "'");
  EXPECT_EQ(error_of([&] { list_protocols(store); }), "column duration_minutes (index 3) holds text, not an integer");
  // Repairs the duration in the same statement that breaks the temperature, so the listing gets
  // past index 3 and fails at index 4.
  c.exec("UPDATE protocols SET duration_minutes = 10, temperature_c = 'warm' WHERE id = '" +
         odd["id"].get<std::string>() + "'");
  EXPECT_EQ(error_of([&] { list_protocols(store); }), "column temperature_c (index 4) holds text, not a real");
  c.exec("UPDATE protocols SET temperature_c = 25 WHERE id = '" + odd["id"].get<std::string>() + "'");
  EXPECT_EQ(get_protocol(store, odd["id"])["temperature_c"], 25.0);
}

TEST_F(StoreFixture, TakesKeepTheirCreationTimeAndPayload) {
  // The spaces inside the braces matter: payload_json has to equal this text exactly, which a
  // parse and rewrite would not preserve.
  std::string doc = R"({ "takeId": "t1", "experimentId": "p1", "groupId": "g1" })";
  auto first = save_multiview_take(store, "p1", doc);
  // Saving the same takeId again replaces the take: one row remains, with group g2 and the first
  // creation time.
  auto second = save_multiview_take(store, "p1", R"({"takeId":"t1","experimentId":"p1","groupId":"g2"})");
  EXPECT_EQ(first["created_at"], second["created_at"]);
  EXPECT_EQ(first["payload_json"], doc);
  auto list = list_multiview_takes(store, "p1", std::nullopt);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["group_id"], "g2");
  struct Case {
    std::string json, error;
  };
  // The cases also fix the order of the checks. The third lacks both experimentId and groupId and
  // reports experimentId; the fourth lacks groupId but reports the project mismatch first. A
  // groupId that is not a string counts as missing.
  for (const auto& c :
       std::vector<Case>{{R"([1])", "takeJson must contain takeId"},
                         {R"({"takeId": ""})", "takeJson must contain takeId"},
                         {R"({"takeId": "t"})", "takeJson must contain experimentId"},
                         {R"({"takeId": "t", "experimentId": "p2"})", "take.experimentId must match project_id"},
                         {R"({"takeId": "t", "experimentId": "p1", "groupId": 3})", "takeJson must contain groupId"}})
    EXPECT_EQ(error_of([&] { save_multiview_take(store, "p1", c.json); }), c.error) << c.json;
  // Deleting an unknown take is no error; an exception here would fail the test.
  delete_multiview_take(store, "nothing");
}

TEST_F(StoreFixture, AuditTrailNewestFirstWithSortedKeys) {
  create_audit_entry(store, "video", "v1", "created", std::nullopt);
  create_audit_entry(store, "video", "v1", "edited", std::string("{}"));
  auto trail = list_audit_trail(store, "video", "v1");
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[0]["action"], "edited");
  EXPECT_TRUE(trail[1]["changes"].is_null());
  EXPECT_TRUE(trail[1]["user_id"].is_null());
  // Audit entries have sorted keys, unlike subjects, whose keys follow the columns.
  EXPECT_EQ(trail[0].begin().key(), "action");
}

TEST_F(StoreFixture, CloudBindingLivesInTheManifest) {
  auto folder = dir / "proj";
  std::filesystem::create_directories(folder / ".zorvela");
  add_project("p1", folder);
  EXPECT_EQ(error_of([&] { read_cloud_binding(store, "nope"); }), "project not found");
  // Without a manifest, reading answers that there is no binding, while saving below is an error:
  // a save adds to an existing manifest and does not create one.
  EXPECT_FALSE(read_cloud_binding(store, "p1"));
  // The blanks around the id and the time are there to be trimmed. The workspace id is there to be
  // dropped, since the share mode is PRIVATE.
  ProjectCloudBindingRecord r{"  cp-1 ", 3, " 2026-01-01T00:00:00Z ", "no_source_video", "PRIVATE", std::string("ws")};
  EXPECT_EQ(error_of([&] { save_cloud_binding(store, "p1", r); }), "project-manifest.json missing under .zorvela");
  zt::write_text(
      folder / ".zorvela" / "project-manifest.json",
      R"({"zorvela": {"kind": "zorvela-fish-project", "formatVersion": "1.0.0"}, "b": 1, "a": {"z": 1, "y": 2}})");
  auto saved = save_cloud_binding(store, "p1", r);
  EXPECT_EQ(saved.cloud_project_id, "cp-1");
  EXPECT_FALSE(saved.workspace_id);
  auto back = read_cloud_binding(store, "p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->last_synced_at, "2026-01-01T00:00:00Z");
  std::string text = zt::read_text(folder / ".zorvela" / "project-manifest.json");
  // The whole manifest is rewritten with keys sorted at every level: "a" moves ahead of "b", and
  // "y" ahead of "z". Members that have nothing to do with the binding are kept.
  EXPECT_EQ(text.rfind("{\n  \"a\": {\n    \"y\": 2,\n    \"z\": 1\n  },\n  \"b\": 1,", 0), 0u) << text;
  EXPECT_NE(text.find("\"savedByAppVersion\": \"0.1.10\""), std::string::npos);

  struct Case {
    ProjectCloudBindingRecord record;
    std::string error;
  };
  // Each case breaks one field of an otherwise valid record. The lowest version allowed is 1,
  // share modes are case-sensitive, and the time made of an ideographic space (U+3000) shows that
  // blanks beyond ASCII count as empty too.
  for (const auto& c :
       std::vector<Case>{{{" ", 1, "x", "no_source_video", "PRIVATE", {}}, "cloudProjectId must not be empty"},
                         {{"c", 0, "x", "no_source_video", "PRIVATE", {}}, "cloudVersion must be a positive integer"},
                         {{"c", 1, "\xE3\x80\x80", "no_source_video", "PRIVATE", {}}, "lastSyncedAt must not be empty"},
                         {{"c", 1, "x", "all", "PRIVATE", {}}, "sourceVideoPolicy must be no_source_video"},
                         {{"c", 1, "x", "no_source_video", "private", {}}, "shareMode must be PRIVATE or WORKSPACE"},
                         {{"c", 1, "x", "no_source_video", "WORKSPACE", std::string(" ")},
                          "workspaceId is required for WORKSPACE shareMode"}})
    EXPECT_EQ(error_of([&] { validate_cloud_binding(c.record); }), c.error);

  // The stored binding is read by the same record rules as the save command's
  // argument: type faults before missing fields, the positional form.
  for (
      const auto& [stored, error] : std::vector<std::pair<std::string, std::string>>{
          {"null", "invalid type: null, expected struct ProjectCloudBindingRecord"},
          {R"({"cloudProjectId":"c","cloudVersion":1.5,"lastSyncedAt":"t","sourceVideoPolicy":"no_source_video","shareMode":"PRIVATE"})",
           "invalid type: floating point `1.5`, expected i64"},
          {R"({"cloudVersion":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
          {R"({"shareMode":3})", "invalid type: integer `3`, expected a string"},
          {R"({"cloudVersion":1,"lastSyncedAt":"t"})", "missing field `cloudProjectId`"},
          {R"(["c",1,"t","no_source_video"])",
           "invalid length 4, expected struct ProjectCloudBindingRecord with 6 elements"}}) {
    // The integer in the third case is one above the largest 64-bit signed value, so it is an
    // invalid value and not an invalid type. That object also lacks cloudProjectId, yet the bad
    // number is reported first. The array of four fails on its length, since the positional form
    // needs six elements.
    zt::write_text(folder / ".zorvela" / "project-manifest.json", R"({"cloudBinding": )" + stored + "}");
    EXPECT_EQ(error_of([&] { read_cloud_binding(store, "p1"); }), "Project cloud binding is invalid: " + error)
        << stored;
  }
  // All six elements in field order. Reading trims as well, so " w " comes back as "w".
  zt::write_text(folder / ".zorvela" / "project-manifest.json",
                 R"({"cloudBinding": ["c",2,"t","no_source_video","WORKSPACE"," w "]})");
  back = read_cloud_binding(store, "p1");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cloud_version, 2);
  EXPECT_EQ(back->workspace_id, "w");
  zt::write_text(folder / ".zorvela" / "project-manifest.json", "{");
  EXPECT_EQ(error_of([&] { read_cloud_binding(store, "p1"); }).rfind("Project manifest is invalid JSON: ", 0), 0u);
  // Bytes that are no UTF-8 fail the read, not the parse.
  zt::write_text(folder / ".zorvela" / "project-manifest.json", "{\"cloudBinding\": \"\xFF\"}");
  EXPECT_EQ(error_of([&] { read_cloud_binding(store, "p1"); }),
            "Cannot read project manifest: stream did not contain valid UTF-8");
}

namespace {
// Keeps the token in memory. With refuse set, write and remove throw and leave the value alone,
// while read still works, like a keyring that can be read but not changed.
struct MemoryCredentials : CredentialStore {
  std::optional<std::string> value;
  bool refuse = false;
  std::optional<std::string> read() override { return value; }
  void write(const std::string& s) override {
    if (refuse) throw zorvela::credentials::CredentialError("keyring locked");
    value = s;
  }
  void remove() override {
    if (refuse) throw zorvela::credentials::CredentialError("keyring locked");
    value.reset();
  }
};

// Looks in sqlite_master and not in the table itself, so it works whether or not the table exists
// and does not create it.
bool has_settings_table(Connection& c) {
  auto st = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'settings'");
  st.step();
  return st.integer(0) == 1;
}

// The table has to exist, or preparing the statement fails. COUNT yields exactly one row, so a
// single step is enough.
std::int64_t settings_rows(Connection& c) {
  auto st = c.prepare("SELECT COUNT(*) FROM settings");
  st.step();
  return st.integer(0);
}
}  // namespace

TEST_F(StoreFixture, ApiTokenNeverStaysInTheDatabase) {
  MemoryCredentials creds;
  // No token anywhere reads as an empty string. This call has to come before the insert below,
  // because a new store has no settings table until a token call makes one.
  EXPECT_EQ(read_api_token(store, creds), "");
  auto c = local_store_connection(store);
  c.exec("INSERT INTO settings (key, value) VALUES ('api_token', ' legacy ')");
  // The first read moves an older release's token into the keyring.
  EXPECT_EQ(read_api_token(store, creds), " legacy ");
  EXPECT_EQ(creds.value, std::optional<std::string>(" legacy "));
  EXPECT_EQ(settings_rows(c), 0);
  // The row is gone by now, so this answer can only come from the credential store. The blanks
  // around the token survive the move.
  EXPECT_EQ(read_api_token(store, creds), " legacy ");

  store_api_token(store, creds, "secret");
  EXPECT_EQ(read_api_token(store, creds), "secret");
  EXPECT_EQ(settings_rows(c), 0);
  clear_api_token(store, creds);
  EXPECT_EQ(read_api_token(store, creds), "");

  // A keyring that refuses the token keeps the row, and the token is still answered.
  creds.refuse = true;
  // The credential store was emptied by the clear above, so the token found next has to come from
  // this row.
  c.exec("INSERT INTO settings (key, value) VALUES ('api_token', 'kept')");
  EXPECT_EQ(read_api_token(store, creds), "kept");
  EXPECT_EQ(settings_rows(c), 1);
  // A row that holds no text is no token.
  creds.refuse = false;
  // Writing is allowed again, so the empty credential store checked at the end shows that neither
  // the NULL nor the blob was moved into it.
  c.exec("UPDATE settings SET value = NULL WHERE key = 'api_token'");
  EXPECT_EQ(read_api_token(store, creds), "");
  c.exec("UPDATE settings SET value = x'746f6b' WHERE key = 'api_token'");
  EXPECT_EQ(read_api_token(store, creds), "");
  EXPECT_FALSE(creds.value.has_value());

  // The keyring takes the token before the database is asked: a store that
  // cannot be reached fails the call with the token kept.
  MemoryCredentials fresh;
  // A default LocalStore has no database behind it, which makes the database step fail after the
  // token was written.
  EXPECT_EQ(error_of([&] { store_api_token(LocalStore{}, fresh, "tok-2"); }), "store not initialized");
  EXPECT_EQ(fresh.value, std::optional<std::string>("tok-2"));
}

// Clearing asks the keyring before the database: a refusal is the command's
// error, and the old table is neither made nor touched.
TEST_F(StoreFixture, ApiTokenClearStopsAtAKeyringRefusal) {
  auto c = local_store_connection(store);
  // Has to hold at the start, or the check after the refusal would prove nothing about the table
  // not being made.
  ASSERT_FALSE(has_settings_table(c));
  MemoryCredentials creds;
  creds.refuse = true;
  EXPECT_EQ(error_of([&] { clear_api_token(store, creds); }), "keyring locked");
  EXPECT_FALSE(has_settings_table(c));
  creds.refuse = false;
  clear_api_token(store, creds);  // a database that never had the table
  EXPECT_TRUE(has_settings_table(c));
  c.exec("INSERT INTO settings (key, value) VALUES ('api_token', 'old')");
  creds.refuse = true;
  EXPECT_EQ(error_of([&] { clear_api_token(store, creds); }), "keyring locked");
  // The refusal came before the database step, so the old row is still there.
  EXPECT_EQ(settings_rows(c), 1);
}

// Runs only under its private keyring (its own test in CMakeLists.txt).
TEST_F(StoreFixture, ApiTokenInTheDesktopKeyring) {
  // ASSERT ends the test here when no session bus address is set, before any keyring entry is
  // touched.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under credentials/tests/run_in_keyring.sh";
  auto entry = api_token_entry();
  store_api_token(store, *entry, "tok-1");
  // Reads through a second entry object, so the token has to come from the keyring and not from
  // state held in the first.
  EXPECT_EQ(read_api_token(store, *api_token_entry()), "tok-1");
  clear_api_token(store, *entry);
  EXPECT_EQ(read_api_token(store, *entry), "");

  auto c = local_store_connection(store);
  c.exec("INSERT INTO settings (key, value) VALUES ('api_token', 'old-release')");
  EXPECT_EQ(read_api_token(store, *entry), "old-release");
  // Asks the keyring directly, bypassing the database, to show that the old row's token was really
  // moved there.
  EXPECT_EQ(api_token_entry()->read(), std::optional<std::string>("old-release"));
  EXPECT_EQ(settings_rows(c), 0);
  // Leaves no token behind in the keyring, which, unlike the store, is not removed with the
  // temporary directory.
  clear_api_token(store, *entry);
}
