/*
 * Sends commands through a real dispatcher and checks the JSON or the error text that comes back.
 * The fixture points the data root at a fresh temporary folder before a test body runs, so the
 * store and the project folders on disk start out empty and both belong to that test alone. Its
 * helpers turn a command name and a JSON text into a reply and expect success or failure. Where a
 * state is hard to reach by commands, a test writes it by raw SQL into the same store or by
 * changing files in the project folder, then reads it back through the commands. The statement log
 * hooks into SQLite for the whole process, so it must be alive before the connections it is to
 * watch are opened.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/state.h"
#include "command_harness.h"
#include "commands/dispatch.h"
#include "local_store/store.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;

namespace {

using zorvela::commands::testing::FakeApp;

// The statements every connection opened while a StatementLog lives
// prepares, as SQLite was handed them.
std::mutex g_statements_mutex;
// Global because the trace callback is registered without a context pointer. The StatementLog
// constructor empties it, so two logs alive at once would share one list and the second would wipe
// what the first had gathered.
std::vector<std::string> g_statements;

// The third argument is the statement, since the only event asked for is SQLITE_TRACE_STMT. The
// event comes when a statement starts to run, so one run three times is recorded three times.
// sqlite3_sql gives the text with its ?1 placeholders rather than the bound values, which lets
// tests compare it with fixed strings.
int log_statement(unsigned, void*, void* statement, void*) {
  std::lock_guard<std::mutex> lock(g_statements_mutex);
  g_statements.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
  return 0;
}

// SQLite runs this entry point on a connection while it is being opened. It has to return
// SQLITE_OK, because an error from an auto extension makes the open itself fail.
int trace_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, log_statement, nullptr);
  return SQLITE_OK;
}

// Keeps the hook registered for its lifetime. Connections opened earlier are not traced, and a
// connection opened meanwhile keeps its trace callback after the destructor, since cancelling only
// affects later opens.
struct StatementLog {
  StatementLog() {
    g_statements.clear();
    // sqlite3_auto_extension takes a plain void function pointer but calls it with the entry
    // point's real signature, hence the cast. The destructor must pass the same pointer, as that
    // is how SQLite finds the registration to cancel.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_connection));
  }
  ~StatementLog() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(trace_connection)); }
  // rfind with position 0 can match only at the start, so it serves as a prefix test. Filtering by
  // prefix keeps a test independent of whatever else ran on the traced connections; the matches
  // come back in the order they ran.
  std::vector<std::string> starting_with(const std::string& head) const {
    std::lock_guard<std::mutex> lock(g_statements_mutex);
    std::vector<std::string> out;
    for (const auto& s : g_statements)
      if (s.rfind(head, 0) == 0) out.push_back(s);
    return out;
  }
};

// A scratch store: the data root points into a temporary folder, and every
// call goes through the dispatcher as the page's calls do.
class ProjectCommands : public ::testing::Test {
 protected:
  // The old value is copied before setenv, which may invalidate the pointer getenv gave. saved_
  // stays empty when the variable was not set at all, and TearDown needs that difference to choose
  // between restoring and unsetting. The members, dispatcher included, are constructed before this
  // runs.
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    if (old) saved_ = old;
    setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
  }
  // Runs before the members are destroyed, so the environment no longer names the temporary folder
  // by the time tmp goes away.
  void TearDown() override {
    if (saved_) setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }

  // The resolver writes into a local variable by reference, so this works only for commands that
  // answer before dispatch_or_reject returns. The payload is parsed here first, which means a test
  // can send arguments of the wrong kind but not malformed JSON.
  zc::Reply call(const std::string& command, const std::string& payload) {
    zc::Reply out;
    zc::Invoke inv;
    inv.command = command;
    inv.payload = zj::loads(payload);
    inv.app = &app;
    inv.resolver = [&](zc::Reply r) { out = std::move(r); };
    dispatcher.dispatch_or_reject(std::move(inv));
    return out;
  }
  // Uses EXPECT, so a failed command is reported with its error text and the test carries on with
  // a null value. Tests that index into a list check its size with ASSERT first.
  zj::Value ok(const std::string& command, const std::string& payload = "{}") {
    zc::Reply r = call(command, payload);
    EXPECT_TRUE(r.ok) << command << ": " << r.error;
    return r.ok ? zj::loads(r.json) : zj::Value();
  }
  // Returns the error so that the caller can compare all of it, or just its beginning where the
  // rest is a parser's own wording.
  std::string fails(const std::string& command, const std::string& payload) {
    zc::Reply r = call(command, payload);
    EXPECT_FALSE(r.ok) << command << " answered " << r.json;
    return r.error;
  }
  // Reaches the store the commands use, because both find it through the redirected data root. Raw
  // SQL run here is therefore seen by the next command.
  zorvela::store::Connection db() {
    return zorvela::store::local_store_connection(zorvela::store::open_local_store(zorvela::store::LocalStore{}));
  }
  // The name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  std::string new_project(const std::string& name = "P") {
    return ok("local_create_project", R"({"name":")" + name + R"(","scenarioId":"fry_plate_top"})")["id"];
  }

  zt::TempDir tmp;
  std::optional<std::string> saved_;
  FakeApp app;
  zc::Dispatcher dispatcher{zc::build_command_table(), {}};
};

// The result carries its own quotation marks, so it is pasted into a payload without adding any.
std::string js(const std::string& s) { return zj::quote(s); }

// Follows one project through its life, and the steps build on each other: the later expectations
// need the rename and the rewritten project.json from the update in the middle.
TEST_F(ProjectCommands, CreateListOpenAndMetadata) {
  EXPECT_EQ(ok("local_list_projects"), zj::Value::array());
  // Blanks around the scenario are accepted, while the upper-case spelling tried below is refused:
  // the value is trimmed but its case has to match.
  zj::Value row = ok("local_create_project", R"({"name":"Zebrafish Study #2","scenarioId":" adult_dedor_side "})");
  std::string id = row["id"];
  stdfs::path folder = row["path"].get<std::string>();
  // The folder name is the project name in lower case with the run of blank and # turned into a
  // single hyphen, then an underscore and the id: "Zebrafish Study #2" gives zebrafish-study-2_
  // plus the id.
  EXPECT_EQ(folder.filename().string(), "zebrafish-study-2_" + id);
  EXPECT_EQ(row["created_at"], row["updated_at"]);
  for (const char* key : {"description", "hypothesis", "protocol_id", "ethics_approval", "principal_investigator",
                          "start_date", "end_date"})
    EXPECT_TRUE(row[key].is_null()) << key;
  EXPECT_EQ(fails("local_create_project", R"({"name":"x","scenarioId":"ADULT_DEDOR_SIDE"})"),
            "A supported experiment scenario is required before creating a project");

  // Folders the listing passes over: a plain file, broken JSON, and an id that is no plain name.
  stdfs::path root = folder.parent_path();
  zt::write_text(root / "stray.json", "{}");
  stdfs::create_directories(root / "broken");
  zt::write_text(root / "broken" / "project.json", "{\"id\":");
  stdfs::create_directories(root / "escape");
  zt::write_text(root / "escape" / "project.json", R"({"id":"../escape","name":"x"})");
  zj::Value listed = ok("local_list_projects");
  ASSERT_EQ(listed.size(), 1u);
  // Comparing the whole row shows that the listing gives back exactly what the creation answered,
  // time stamps included.
  EXPECT_EQ(listed[0], row);

  std::string pid = js(id);
  zj::Value meta = ok("local_get_project_metadata", R"({"projectId":)" + pid + "}");
  EXPECT_EQ(meta["default_expected_animal_count"], 2);
  EXPECT_EQ(meta["default_tracking_subject_mode"], "school");

  // The mode is only checked; the count decides it. A refused mode writes nothing.
  std::string before = zt::read_text(folder / "project.json");
  EXPECT_EQ(
      fails("local_update_project_metadata", R"({"projectId":)" + pid + R"(,"defaultTrackingSubjectMode":"School"})"),
      "unsupported tracking subject mode: School");
  EXPECT_EQ(zt::read_text(folder / "project.json"), before);
  // Only the start of the message is compared, as what follows the colon is the detail of the
  // failed conversion. A fractional count is refused, not rounded.
  EXPECT_EQ(fails("local_update_project_metadata", R"({"projectId":)" + pid + R"(,"defaultExpectedAnimalCount":2.5})")
                .rfind("invalid args `defaultExpectedAnimalCount` for command `local_update_project_metadata`: ", 0),
            0u);

  // Three rules in one update: the mode "school" passes the check but a count of 1 makes it
  // single_animal, an empty description is stored as an empty text, and a tool configuration of
  // blanks alone becomes null.
  ok("local_update_project_metadata", R"({"projectId":)" + pid +
                                          R"(,"name":"Renamed","description":"","defaultExpectedAnimalCount":1,)"
                                          R"("defaultTrackingSubjectMode":"school","externalToolConfigJson":"   "})");
  meta = ok("local_get_project_metadata", R"({"projectId":)" + pid + "}");
  EXPECT_EQ(meta["name"], "Renamed");
  EXPECT_EQ(meta["description"], "");
  EXPECT_EQ(meta["default_expected_animal_count"], 1);
  EXPECT_EQ(meta["default_tracking_subject_mode"], "single_animal");
  EXPECT_TRUE(meta["external_tool_config_json"].is_null());
  // A count above the range is no error: 500 is accepted and reads back as the upper limit, 100.
  ok("local_update_project_metadata", R"({"projectId":)" + pid + R"(,"defaultExpectedAnimalCount":500})");
  EXPECT_EQ(ok("local_get_project_metadata", R"({"projectId":)" + pid + "}")["default_expected_animal_count"], 100);

  // The rewrite is the record form: the creation's version stamps are gone.
  zj::Value file = zj::loads(zt::read_text(folder / "project.json"));
  EXPECT_FALSE(file.contains("project_format_version"));
  EXPECT_FALSE(file.contains("api_contract_version"));
  // The listing reads the row, which the rename leaves as it was.
  EXPECT_EQ(ok("local_list_projects")[0]["name"], "Zebrafish Study #2");

  // Opening the folder again refreshes the row and shows project.json's fields.
  zj::Value opened = ok("local_open_project", R"({"path":)" + js(folder.string()) + "}");
  EXPECT_EQ(opened["id"], id);
  EXPECT_EQ(opened["name"], "Renamed");
  EXPECT_EQ(opened["description"], "");
  // The creation date survives, so opening a known folder updates its row and does not register it
  // anew.
  EXPECT_EQ(opened["created_at"], row["created_at"]);
  EXPECT_EQ(fails("local_open_project", R"({"path":)" + js((folder / "project.json").string()) + "}"),
            "selected path is not a directory");
  EXPECT_EQ(fails("local_get_project_metadata", R"({"projectId":"nope"})"), "project not found");

  // The arguments are checked before the build is: without the prefix the answer names the missing
  // key, and only the complete call below reaches the refusal. That second expectation presumes
  // the tests run in a build that is not a development one.
  EXPECT_EQ(fails("local_delete_agent_qa_project", R"({"projectId":"x"})"),
            "invalid args `requiredNamePrefix` for command `local_delete_agent_qa_project`: command "
            "local_delete_agent_qa_project missing required key requiredNamePrefix");
  EXPECT_EQ(fails("local_delete_agent_qa_project", R"({"projectId":"x","requiredNamePrefix":"qa"})"),
            "Agent QA cleanup is available only in development builds.");
}

// Folders copied into the projects folder join the library at the next
// listing: once per id, dated by the listing when their file has no date,
// newest first; one file that is no UTF-8 text fails the whole listing.
TEST_F(ProjectCommands, ListingRegistersCopiedFoldersOncePerId) {
  // The commands do not report the projects folder itself, so it is taken as the parent of a newly
  // created project. An empty name is accepted on the way.
  stdfs::path root =
      stdfs::path(ok("local_create_project", R"({"name":"","scenarioId":"fry_plate_top"})")["path"].get<std::string>())
          .parent_path();
  EXPECT_EQ(ok("local_list_projects")[0]["name"], "");
  // Both folders claim the same id but differ in name. Directory iteration has no fixed order, so
  // the test accepts either name as the one kept and then holds the listing to that choice.
  for (const char* folder : {"copy-a", "copy-b"}) {
    stdfs::create_directories(root / folder);
    zt::write_text(root / folder / "project.json", R"({"id":"same-id","name":")" + std::string(folder) + R"("})");
  }
  zj::Value listed = ok("local_list_projects");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "same-id");  // listed at the listing's time: newest
  EXPECT_EQ(listed[0]["created_at"], listed[0]["updated_at"]);
  // The stamps are compared as text, which works as long as their format sorts by time. The
  // comparison is strict, so stamps must be fine enough to tell the creation from the listing that
  // followed it.
  EXPECT_GT(listed[0]["updated_at"].get<std::string>(), listed[1]["updated_at"].get<std::string>());
  const std::string kept = listed[0]["name"];
  EXPECT_TRUE(kept == "copy-a" || kept == "copy-b") << kept;
  // Registered once: the second listing changes nothing; an entry whose
  // kind cannot be read (a link to itself) is passed over.
  stdfs::create_symlink(root / "loop", root / "loop");
  // Equality covers the dates too: a listing that stamped the copied folder again would fail here.
  EXPECT_EQ(ok("local_list_projects"), listed);

  stdfs::create_directories(root / "latin1");
  // The byte 0xE9 opens a three-byte sequence in UTF-8, but a quotation mark follows, so the text
  // is invalid. Compare the broken JSON of the previous test, which is valid text and is merely
  // passed over.
  zt::write_text(root / "latin1" / "project.json", "{\"id\":\"l1\",\"name\":\"caf\xe9\"}");
  EXPECT_FALSE(call("local_list_projects", "{}").ok);
}

// Group A is the one changed throughout; after the reorder it sits at index 1 of the listing with
// B in front, and the later checks rely on those places.
TEST_F(ProjectCommands, GroupsListRenameReorderAndSettings) {
  std::string pid = js(new_project());
  zj::Value a = ok("local_create_group", R"({"projectId":)" + pid + R"(,"name":"A","color":"#f00"})");
  zj::Value b = ok("local_create_group", R"({"projectId":)" + pid + R"(,"name":"B","color":""})");
  // Creation numbers the first group 1, whereas reordering gives 1 to the second id in its list.
  EXPECT_EQ(a["sort_order"], 1);
  EXPECT_EQ(b["sort_order"], 2);
  EXPECT_EQ(a["video_count"], 0);
  std::string ga = js(a["id"]), gb = js(b["id"]);

  ok("local_rename_group", R"({"groupId":)" + ga + R"(,"name":"Control"})");
  // Renaming an unknown group succeeds with null, unlike the protocol updates, which report a
  // missing row.
  EXPECT_EQ(ok("local_rename_group", R"({"groupId":"unknown","name":"x"})"), zj::Value());
  // B goes in front of A. The id "other" belongs to no group and is ignored instead of failing the
  // call.
  ok("local_reorder_groups", R"({"projectId":)" + pid + R"(,"orderedIds":[)" + gb + "," + ga + R"(,"other"]})");
  zj::Value groups = ok("local_list_groups", R"({"projectId":)" + pid + "}");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["id"], b["id"]);
  EXPECT_EQ(groups[1]["name"], "Control");
  EXPECT_EQ(groups[1]["sort_order"], 1);

  // A refused update halfway through leaves every position as it was.
  db().exec("CREATE TRIGGER refuse_b BEFORE UPDATE OF sort_order ON groups WHEN NEW.id = " + js(b["id"]) +
            " BEGIN SELECT RAISE(ABORT, 'reorder refused'); END");
  // The request puts A first, so A's update succeeds before the trigger aborts B's. If the two
  // were not undone together, A would be left with its new position instead of 1. The trigger
  // stays in the store for the rest of the test, so later steps must not change B's sort_order.
  EXPECT_EQ(fails("local_reorder_groups", R"({"projectId":)" + pid + R"(,"orderedIds":[)" + ga + "," + gb + "]}"),
            "reorder refused");
  groups = ok("local_list_groups", R"({"projectId":)" + pid + "}");
  EXPECT_EQ(groups[0]["id"], b["id"]);
  EXPECT_EQ(groups[1]["sort_order"], 1);
  EXPECT_NE(fails("local_reorder_groups", R"({"projectId":)" + pid + R"(,"orderedIds":"x"})").find("`orderedIds`"),
            std::string::npos);

  // The count outranks the mode here as well: 4 animals sent with single_animal are listed as
  // school. B's call is refused for its mode, so B keeps what it was created with.
  ok("local_set_group_tracking_settings",
     R"({"groupId":)" + ga + R"(,"expectedAnimalCount":4,"trackingSubjectMode":"single_animal"})");
  EXPECT_EQ(fails("local_set_group_tracking_settings",
                  R"({"groupId":)" + gb + R"(,"expectedAnimalCount":4,"trackingSubjectMode":"School"})"),
            "unsupported tracking subject mode: School");
  groups = ok("local_list_groups", R"({"projectId":)" + pid + "}");
  EXPECT_EQ(groups[1]["expected_animal_count"], 4);
  EXPECT_EQ(groups[1]["tracking_subject_mode"], "school");
  EXPECT_EQ(groups[0]["tracking_subject_mode"], "single_animal");

  // Stored counts are listed clamped, the mode from the stored count; a column of another kind fails the listing.
  struct Stored {
    // The assignments of an UPDATE, run against group A.
    const char* set;
    // What the listing must then show: count and mode joined by a blank, or the error text if the
    // listing fails.
    const char* listed;
  };
  // js gives double quotes, and SQLite reads a double-quoted word that names no column as a
  // string, so the id works as a value here.
  const std::string where = " WHERE id = " + ga;
  // The cases run on one row and leave their changes behind, so their order matters. The text '3'
  // passes because an integer column converts it on storing, while 'many' and 2.5 cannot be
  // converted without loss and keep their kind. The sort_order case first sets the count back to
  // 2, since a bad count would be reported instead, and the last case repairs sort_order before it
  // spoils the name.
  for (const Stored& k :
       {Stored{"expected_animal_count = 0", "1 single_animal"}, Stored{"expected_animal_count = 250", "100 school"},
        Stored{"expected_animal_count = 3, tracking_subject_mode = 'single_animal'", "3 school"},
        Stored{"expected_animal_count = '3'", "3 school"},
        Stored{"expected_animal_count = 'many'", "column expected_animal_count (index 5) holds text, not an integer"},
        Stored{"expected_animal_count = 2.5", "column expected_animal_count (index 5) holds a real, not an integer"},
        Stored{"expected_animal_count = 2, sort_order = 'first'",
               "column sort_order (index 7) holds text, not an integer"},
        Stored{"sort_order = 1, name = X'41'", "column name (index 2) holds a blob, not text"}}) {
    db().exec(std::string("UPDATE groups SET ") + k.set + where);
    zc::Reply listed = call("local_list_groups", R"({"projectId":)" + pid + "}");
    // Brings both outcomes into one string, so that a single comparison covers listed values and
    // errors alike.
    const std::string got = listed.ok ? std::string(zj::loads(listed.json)[1]["expected_animal_count"].dump()) + " " +
                                            zj::loads(listed.json)[1]["tracking_subject_mode"].get<std::string>()
                                      : listed.error;
    EXPECT_EQ(got, k.listed) << k.set;
  }
  // Without this repair the blob left in the name would make the group listings below fail.
  db().exec("UPDATE groups SET name = 'Control', expected_animal_count = 4" + where);

  EXPECT_EQ(fails("local_set_group_role", R"({"groupId":)" + ga + R"(,"groupRole":"Experimental"})"),
            "unsupported group role: Experimental");
  ok("local_set_group_role", R"({"groupId":)" + ga + R"(,"groupRole":"negative_control"})");
  EXPECT_EQ(ok("local_list_groups", R"({"projectId":)" + pid + "}")[1]["group_role"], "negative_control");
  EXPECT_EQ(ok("local_get_group_zones", R"({"projectId":)" + pid + R"(,"groupId":)" + ga + "}"), zj::Value::array());
  EXPECT_EQ(fails("local_get_group_zones", R"({"projectId":"nope","groupId":)" + ga + "}"), "project not found");
  // An unknown project gives an empty group listing, while the zones command just above reports it
  // as an error.
  EXPECT_EQ(ok("local_list_groups", R"({"projectId":"nope"})"), zj::Value::array());
}

// The group "g" is never created: subjects take a group id without such a group having to exist.
TEST_F(ProjectCommands, SubjectsAndProtocols) {
  std::string pid = js(new_project());
  for (const char* code : {"S2", "s1", "S10"})
    ok("local_create_subject",
       R"({"projectId":)" + pid + R"(,"groupId":"g","subjectCode":")" + code + R"(","weightG":2})");
  // The same code a second time in one project and group is refused by the database, whose
  // constraint message comes through to the caller.
  zc::Reply dup = call("local_create_subject", R"({"projectId":)" + pid + R"(,"groupId":"g","subjectCode":"S2"})");
  EXPECT_FALSE(dup.ok);
  EXPECT_NE(dup.error.find("UNIQUE"), std::string::npos) << dup.error;
  // No project "p" exists, yet the error names ageDays: the arguments are converted before
  // anything is looked up.
  EXPECT_NE(fails("local_create_subject", R"({"projectId":"p","groupId":"g","subjectCode":"x","ageDays":30.5})")
                .find("`ageDays`"),
            std::string::npos);
  // Begins after the subjects are created, so their inserts are not in it. The checks below rely
  // on the commands opening their connections from here on.
  const StatementLog log;
  zc::Reply listed = call("local_list_subjects", R"({"projectId":)" + pid + R"(,"groupId":null})");
  ASSERT_TRUE(listed.ok);
  zj::Value subjects = zj::loads(listed.json);
  ASSERT_EQ(subjects.size(), 3u);
  // Codes sort character by character with capitals before small letters: S10 comes before S2
  // because 1 is less than 2, and s1 is last.
  EXPECT_EQ(subjects[0]["subject_code"], "S10");
  EXPECT_EQ(subjects[2]["subject_code"], "s1");
  // The weight was sent as 2 and must come back as 2.0. This is checked on the reply's raw text,
  // where the two spellings differ.
  EXPECT_NE(listed.json.find("\"weight_g\":2.0"), std::string::npos) << listed.json;
  // A null group means no filter, but an empty one is a filter that matches nothing here. The
  // statements pinned below show it: the first has no group condition, the second has one.
  EXPECT_EQ(ok("local_list_subjects", R"({"projectId":)" + pid + R"(,"groupId":""})"), zj::Value::array());
  // The text is compared exactly, line break and indentation included, so reformatting the query
  // in the command means changing it here too.
  const std::string columns =
      "SELECT id, project_id, group_id, subject_code, species, strain, age_days, weight_g, sex, treatment, notes, "
      "created_at\n             FROM subjects WHERE project_id = ?1";
  EXPECT_EQ(log.starting_with("SELECT id, project_id, group_id"),
            (std::vector<std::string>{columns + " ORDER BY subject_code",
                                      columns + " AND group_id = ?2 ORDER BY subject_code"}));

  EXPECT_EQ(ok("local_list_protocols"), zj::Value::array());
  zc::Reply made = call("local_create_protocol", R"({"name":"beta","testType":"open_field"})");
  ASSERT_TRUE(made.ok) << made.error;
  zj::Value beta = zj::loads(made.json);
  EXPECT_EQ(beta["phases_json"], "[]");
  EXPECT_TRUE(beta["duration_minutes"].is_null());
  EXPECT_EQ(ok("local_get_protocol", R"({"protocolId":)" + js(beta["id"]) + "}"), beta);
  // As with the subject's weight, a whole number sent for a real column is answered with its
  // decimal part.
  zc::Reply alpha = call("local_create_protocol", R"({"name":"Alpha","testType":"t","temperatureC":20})");
  EXPECT_NE(alpha.json.find("\"temperature_c\":20.0"), std::string::npos) << alpha.json;
  ok("local_create_protocol", R"({"name":"alpha","testType":"t"})");
  EXPECT_NE(
      fails("local_create_protocol", R"({"name":"x","testType":"t","durationMinutes":12.5})").find("`durationMinutes`"),
      std::string::npos);
  // Three inserts for beta, Alpha and alpha. The protocol with 12.5 minutes was refused during
  // argument conversion, so it never reached the database.
  EXPECT_EQ(log.starting_with("INSERT INTO protocols"),
            std::vector<std::string>(
                3,
                "INSERT INTO protocols (id, name, test_type, duration_minutes, temperature_c, light_intensity, "
                "water_conditions, description, phases_json, created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                "'[]', ?9)"));
  zj::Value protocols = ok("local_list_protocols");
  ASSERT_EQ(protocols.size(), 3u);
  // beta was created first but does not come first, so the listing goes by name and not by
  // creation.
  EXPECT_EQ(protocols[0]["name"], "Alpha");
  EXPECT_EQ(protocols[1]["name"], "alpha");
  // A read of an unknown protocol passes on the database layer's wording, while the updates and
  // the deletion answer "Protocol not found".
  EXPECT_EQ(fails("local_get_protocol", R"({"protocolId":"nope"})"), "Query returned no rows");

  std::string bid = js(beta["id"]);
  // The phases are stored as given, with no check that they are JSON.
  EXPECT_EQ(ok("local_update_protocol_phases", R"({"protocolId":)" + bid + R"(,"phasesJson":"not json"})"),
            zj::Value());
  EXPECT_EQ(ok("local_get_protocol", R"({"protocolId":)" + bid + "}")["phases_json"], "not json");
  EXPECT_EQ(fails("local_update_protocol_phases", R"({"protocolId":"nope","phasesJson":"[]"})"), "Protocol not found");
  // An update replaces the descriptive fields but leaves the phases alone, which have their own
  // command. Note that the key here is id, not protocolId.
  zj::Value updated =
      ok("local_update_protocol", R"({"id":)" + bid + R"(,"name":"beta2","testType":"t","durationMinutes":5})");
  EXPECT_EQ(updated["duration_minutes"], 5);
  EXPECT_EQ(updated["phases_json"], "not json");
  EXPECT_EQ(fails("local_update_protocol", R"({"id":"nope","name":"n","testType":"t"})"), "Protocol not found");

  // Projects take a protocol as the window does, through their metadata.
  std::string other = js(new_project("Q"));
  for (const std::string& p : {pid, other})
    ok("local_update_project_metadata", R"({"projectId":)" + p + R"(,"protocolId":)" + bid + "}");
  // The refusal counts the linked projects, hence the 2; the read after it shows the protocol was
  // not touched.
  EXPECT_EQ(fails("local_delete_protocol", R"({"id":)" + bid + "}"),
            "Protocol is linked to 2 project(s); clear protocol on projects first");
  EXPECT_EQ(ok("local_get_protocol", R"({"protocolId":)" + bid + "}")["name"], "beta2");
  // An empty protocol id clears the link, and once both projects have let go the deletion passes.
  // Repeating it reports a missing row.
  for (const std::string& p : {pid, other})
    ok("local_update_project_metadata", R"({"projectId":)" + p + R"(,"protocolId":""})");
  EXPECT_EQ(ok("local_delete_protocol", R"({"id":)" + bid + "}"), zj::Value());
  EXPECT_EQ(fails("local_delete_protocol", R"({"id":)" + bid + "}"), "Protocol not found");
}

TEST_F(ProjectCommands, AuditTrail) {
  {
    // The inner block ends the trace before the other entries are made, so exactly one insert is
    // expected in the log.
    const StatementLog log;
    EXPECT_EQ(ok("local_create_audit_log", R"({"entityType":"video","entityId":"v1","action":"import"})"), zj::Value());
    EXPECT_EQ(log.starting_with("INSERT INTO audit_log"),
              std::vector<std::string>{"INSERT INTO audit_log (id, entity_type, entity_id, action, user_id, changes, "
                                       "timestamp)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"});
  }
  // An empty action is accepted. The changes travel as a string that happens to hold JSON; the
  // object sent for them below is refused by name.
  ok("local_create_audit_log", R"({"entityType":"video","entityId":"v1","action":"","changes":"{\"a\":1}"})");
  // Has the same entity id but another type, so it must not turn up in the video's trail: the size
  // of 2 depends on that.
  ok("local_create_audit_log", R"({"entityType":"group","entityId":"v1","action":"rename"})");
  EXPECT_NE(fails("local_create_audit_log", R"({"entityType":"video","entityId":"v1","action":"x","changes":{"a":1}})")
                .find("`changes`"),
            std::string::npos);
  zj::Value trail = ok("local_get_audit_trail", R"({"entityType":"video","entityId":"v1"})");
  ASSERT_EQ(trail.size(), 2u);
  // Newest first: the entry with the empty action was made after the import.
  EXPECT_EQ(trail[0]["action"], "");
  EXPECT_EQ(trail[0]["changes"], "{\"a\":1}");
  EXPECT_TRUE(trail[1]["changes"].is_null());
  EXPECT_TRUE(trail[1]["user_id"].is_null());
  // Equal stamps are allowed, since two entries made back to back may carry the same time.
  EXPECT_GE(trail[0]["timestamp"].get<std::string>(), trail[1]["timestamp"].get<std::string>());
  std::vector<std::string> keys;
  for (auto it = trail[0].begin(); it != trail[0].end(); ++it) keys.push_back(it.key());
  // Pins the complete set of members, so adding or renaming one in the reply has to be reflected
  // here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"action", "changes", "entity_id", "entity_type", "id", "timestamp", "user_id"}));
  EXPECT_EQ(ok("local_get_audit_trail", R"({"entityType":"Video","entityId":"v1"})"), zj::Value::array());

  // A row whose value is not of its column's kind (a hand-edited database)
  // fails the whole trail with the reader's text, not read as "" or as text.
  struct Case {
    std::string row, error;
  };
  for (const auto& c : std::vector<Case>{
           {"(NULL, 'video', 'odd', 'a', NULL, NULL, 't')", "column id (index 0) holds NULL, not text"},
           {"('x1', 'video', 'odd', 'a', NULL, X'7B7D', 't')", "column changes (index 5) holds a blob, not text"}}) {
    // Clears the previous case's row first; otherwise its error could be reported in place of the
    // one expected now.
    db().exec("DELETE FROM audit_log WHERE entity_id = 'odd'");
    db().exec("INSERT INTO audit_log (id, entity_type, entity_id, action, user_id, changes, timestamp) VALUES " +
              c.row);
    EXPECT_EQ(fails("local_get_audit_trail", R"({"entityType":"video","entityId":"odd"})"), c.error) << c.row;
  }
  // The last bad row is still in the table, but it belongs to another entity and does not disturb
  // this trail.
  EXPECT_EQ(ok("local_get_audit_trail", R"({"entityType":"video","entityId":"v1"})").size(), 2u);
}

TEST_F(ProjectCommands, ApiTokenOfAnOlderReleaseIsStillAnswered) {
  // No keyring is reachable here: nothing is found there, and the old row's
  // token is answered and kept, since it could not be moved.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied at once, because setenv may invalidate the pointer. The empty optional records that the
  // variable was unset, which is not the same as an empty value.
  std::optional<std::string> saved_bus = bus ? std::optional<std::string>(bus) : std::nullopt;
  // Names a socket that does not exist inside the temporary folder, so the test cannot reach the
  // keyring of whoever runs it.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
  // With no token in either place the answer is an empty text, not an error.
  EXPECT_EQ(ok("local_get_api_token"), "");
  // The row can be added whether or not the store already has this table.
  db().exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)");
  db().exec("INSERT INTO settings (key, value) VALUES ('api_token', ' tok ')");
  // The token comes back with its blanks untouched. The second read would be empty if the first
  // had removed the old row.
  EXPECT_EQ(ok("local_get_api_token"), " tok ");
  EXPECT_EQ(ok("local_get_api_token"), " tok ");
  // The checks above are EXPECTs, so a failed one still gets here. An ASSERT would return early
  // and leave the changed address to later tests.
  if (saved_bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus->c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Moves from saving a binding to refused bindings, then to damaged manifests, and ends with the
// installation profile. The project's own manifest is set aside or overwritten twice and has to be
// put back each time, because the following steps save into it.
TEST_F(ProjectCommands, CloudBindingAndInstallationProfile) {
  std::string pid = js(new_project());
  EXPECT_EQ(ok("local_get_project_cloud_binding", R"({"projectId":)" + pid + "}"), zj::Value());
  // A fragment with its key, to be pasted behind projectId. The blanks, the workspace under
  // PRIVATE and the extra member are there to be cleaned up: the saved form has c1, a null
  // workspace and no extra. The sync time "yesterday" passes, so it is not checked for being a
  // date.
  std::string binding = R"("binding":{"cloudProjectId":" c1 ","cloudVersion":3,"lastSyncedAt":"yesterday",)"
                        R"("sourceVideoPolicy":"no_source_video","shareMode":"PRIVATE","workspaceId":"w","extra":1})";
  zc::Reply saved = call("local_save_project_cloud_binding", R"({"projectId":)" + pid + "," + binding + "}");
  ASSERT_TRUE(saved.ok) << saved.error;
  // Compared as text, so the order of the members and the explicit null count as well.
  EXPECT_EQ(
      saved.json,
      R"({"cloudProjectId":"c1","cloudVersion":3,"lastSyncedAt":"yesterday","sourceVideoPolicy":"no_source_video",)"
      R"("shareMode":"PRIVATE","workspaceId":null})");
  EXPECT_EQ(call("local_get_project_cloud_binding", R"({"projectId":)" + pid + "}").json, saved.json);

  // The first case breaks several rules at once and expects the message about the project id, so
  // that check comes before the others.
  struct Case {
    std::string binding, error;
  } cases[] = {
      {R"({"cloudProjectId":" ","cloudVersion":0,"lastSyncedAt":"t","sourceVideoPolicy":"x","shareMode":"x"})",
       "cloudProjectId must not be empty"},
      {R"({"cloudProjectId":"c","cloudVersion":0,"lastSyncedAt":"t","sourceVideoPolicy":"no_source_video","shareMode":"PRIVATE"})",
       "cloudVersion must be a positive integer"},
      {R"({"cloudProjectId":"c","cloudVersion":1,"lastSyncedAt":"t","sourceVideoPolicy":"no_source_video","shareMode":"private"})",
       "shareMode must be PRIVATE or WORKSPACE"},
      {R"({"cloudProjectId":"c","cloudVersion":1,"lastSyncedAt":"t","sourceVideoPolicy":"no_source_video","shareMode":"WORKSPACE","workspaceId":"  "})",
       "workspaceId is required for WORKSPACE shareMode"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fails("local_save_project_cloud_binding", R"({"projectId":)" + pid + R"(,"binding":)" + c.binding + "}"),
              c.error);
  // A version of 1.5 already fails as an argument, whereas the 0 above is a valid number that
  // fails the binding's own rule. rfind at position 0 finds the text at the start or not at all,
  // so this is a prefix test.
  EXPECT_NE(
      fails(
          "local_save_project_cloud_binding",
          R"({"projectId":)" + pid +
              R"(,"binding":{"cloudProjectId":"c","cloudVersion":1.5,"lastSyncedAt":"t","sourceVideoPolicy":"no_source_video","shareMode":"PRIVATE"}})")
          .rfind("invalid args `binding` for command `local_save_project_cloud_binding`: ", 0),
      std::string::npos);
  EXPECT_EQ(fails("local_save_project_cloud_binding", R"({"projectId":"nope",)" + binding + "}"), "project not found");
  // In the manifest's place: nothing, a FIFO (never opened) or a folder. A
  // read answers null for all three; a save fails as missing, or as its read.
  stdfs::path dot = stdfs::path(ok("local_list_projects")[0]["path"].get<std::string>()) / ".zorvela";
  stdfs::rename(dot / "project-manifest.json", dot / "kept.json");
  const stdfs::path manifest = dot / "project-manifest.json";
  for (const std::string kind : {"nothing", "fifo", "folder"}) {
    // Opening a FIFO for reading would wait for a writer, so a command that opened it would hang
    // the test instead of failing it.
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    }
    if (kind == "folder") stdfs::create_directories(manifest);
    EXPECT_EQ(fails("local_save_project_cloud_binding", R"({"projectId":)" + pid + "," + binding + "}"),
              kind == "folder" ? "Cannot read project manifest: Is a directory (os error 21)"
                               : "project-manifest.json missing under .zorvela")
        << kind;
    EXPECT_EQ(ok("local_get_project_cloud_binding", R"({"projectId":)" + pid + "}"), zj::Value()) << kind;
    // Works for all three kinds: it deletes a FIFO or an empty folder and does nothing, without an
    // exception, when there is no such path.
    stdfs::remove(manifest);
  }
  stdfs::rename(dot / "kept.json", dot / "project-manifest.json");

  // Reading back a manifest that someone else wrote: a binding that is there
  // but broken is an error, never taken for a missing one.
  const std::string kept = zt::read_text(dot / "project-manifest.json");
  // Leaves out lastSyncedAt on purpose; the case that uses it expects the error to name that
  // member.
  const std::string good = R"("cloudProjectId":"c","cloudVersion":1,"sourceVideoPolicy":"no_source_video")";
  struct Read {
    // With names left empty the search for it below succeeds at once, so only cases that set it
    // check for a member's name.
    std::string manifest, error, names = "";  // an empty error: the command answers null
  } reads[] = {
      {"[1, 2]", ""},
      {R"({"zorvela": {}})", ""},
      {R"({"cloudBinding": null})", "Project cloud binding is invalid: "},
      {R"({"cloudBinding": {)" + good + R"(,"shareMode":"PRIVATE"}})",
       "Project cloud binding is invalid: ", "lastSyncedAt"},
      {R"({"cloudBinding": {"cloudProjectId":"c","cloudVersion":1.5,"lastSyncedAt":"t",)"
       R"("sourceVideoPolicy":"no_source_video","shareMode":"PRIVATE"}})",
       "Project cloud binding is invalid: "},
      {R"({"cloudBinding": {"cloudProjectId":"c","cloudVersion":-1,"lastSyncedAt":"t",)"
       R"("sourceVideoPolicy":"no_source_video","shareMode":"PRIVATE"}})",
       "cloudVersion must be a positive integer"},
      {"{\"cloudBinding\": ", "Project manifest is invalid JSON: "},
      {"{\"a\": \"\xff\"}", "Cannot read project manifest: "},
  };
  // A manifest that is an array or has no cloudBinding key answers null, but a null under that key
  // counts as a broken binding. As when saving, 1.5 fails by its kind and -1 by the rule for
  // positive numbers. Cut-off JSON is an invalid manifest, while the byte 0xFF, which UTF-8 never
  // contains, already fails the reading.
  for (const auto& r : reads) {
    zt::write_text(dot / "project-manifest.json", r.manifest);
    if (r.error.empty()) {
      EXPECT_EQ(ok("local_get_project_cloud_binding", R"({"projectId":)" + pid + "}"), zj::Value()) << r.manifest;
    } else {
      const std::string got = fails("local_get_project_cloud_binding", R"({"projectId":)" + pid + "}");
      EXPECT_EQ(got.rfind(r.error, 0), 0u) << r.manifest << " -> " << got;
      EXPECT_NE(got.find(r.names), std::string::npos) << got;  // a missing member is named
    }
    EXPECT_EQ(zt::read_text(dot / "project-manifest.json"), r.manifest);  // nothing is written
  }
  // Reading tidies like saving does: blanks around the sync time and the workspace go, and the
  // unknown member is dropped. Under WORKSPACE the workspace id is kept.
  zt::write_text(dot / "project-manifest.json", R"({"cloudBinding": {"cloudProjectId":"c","cloudVersion":2,)"
                                                R"("lastSyncedAt":" t ","sourceVideoPolicy":"no_source_video",)"
                                                R"("shareMode":"WORKSPACE","workspaceId":" w1 ","other":true}})");
  EXPECT_EQ(call("local_get_project_cloud_binding", R"({"projectId":)" + pid + "}").json,
            R"({"cloudProjectId":"c","cloudVersion":2,"lastSyncedAt":"t","sourceVideoPolicy":"no_source_video",)"
            R"("shareMode":"WORKSPACE","workspaceId":"w1"})");
  zt::write_text(dot / "project-manifest.json", kept);

  EXPECT_EQ(ok("local_get_installation_profile", R"({"projectId":)" + pid + "}"), zj::Value());
  // The profile is JSON inside a JSON string. An id that is a number gets the same answer as one
  // that is absent.
  EXPECT_EQ(
      fails("local_save_installation_profile", R"({"projectId":)" + pid + R"(,"profileJson":"{\"profileId\":3}"})"),
      "profileJson must contain profileId");
  ok("local_save_installation_profile",
     R"({"projectId":)" + pid + R"(,"profileJson":"{\"z\":1,\"profileId\":\"rig\"}"})");
  // The profile is not kept letter by letter: it comes back indented by two blanks with its keys
  // sorted, so profileId now precedes z.
  EXPECT_EQ(ok("local_get_installation_profile", R"({"projectId":)" + pid + "}"),
            "{\n  \"profileId\": \"rig\",\n  \"z\": 1\n}");
  ok("local_clear_installation_profile", R"({"projectId":)" + pid + "}");
  EXPECT_EQ(ok("local_get_installation_profile", R"({"projectId":)" + pid + "}"), zj::Value());

  // Unlike the cloud binding, a folder in the manifest's place is a missing
  // manifest here; the profile written first stays, and a clear passes.
  stdfs::rename(dot / "project-manifest.json", dot / "kept.json");
  stdfs::create_directories(dot / "project-manifest.json");
  // An error from this save does not mean that nothing was stored: the read that follows finds the
  // new profile, without the z of the earlier one.
  EXPECT_EQ(fails("local_save_installation_profile",
                  R"({"projectId":)" + pid + R"(,"profileJson":"{\"profileId\":\"rig\"}"})"),
            "project-manifest.json missing under .zorvela");
  EXPECT_EQ(ok("local_get_installation_profile", R"({"projectId":)" + pid + "}"), "{\n  \"profileId\": \"rig\"\n}");
  EXPECT_EQ(ok("local_clear_installation_profile", R"({"projectId":)" + pid + "}"), zj::Value());
  // The clear removed the profile and left the folder in the manifest's place alone.
  EXPECT_TRUE(stdfs::is_directory(dot / "project-manifest.json"));
  EXPECT_FALSE(stdfs::exists(dot / "installation-profile.json"));
  stdfs::remove(dot / "project-manifest.json");
  stdfs::rename(dot / "kept.json", dot / "project-manifest.json");
}

}  // namespace
