/*
 * Checks the stored records from two sides: their JSON form, through from_text and to_text, and
 * the SQLite lookups that fill them. The JSON tests compare whole strings, so key order, null
 * handling and error wording are all part of what is fixed here. The database test uses a real
 * file in a temporary directory and adds its tables step by step, because one check depends on a
 * table still being absent.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "record_cases.h"
#include "records/store_records.h"
#include "testing/support.h"

namespace rec = zorvela::records;
namespace zt = zorvela::testing;
using rec::testing::run_cases;

TEST(StoreRecords, CloudBindingDecodesByItsRules) {
  const std::string out =
      R"({"cloudProjectId":"c","cloudVersion":0,"lastSyncedAt":"t","sourceVideoPolicy":"no_source_video",)"
      R"("shareMode":"PRIVATE","workspaceId":null})";
  // Each case holds an input, the expected text and a second expected result. In the failing cases
  // the second differs only by lacking the line and column, and "=" stands where both agree. The
  // object form may omit workspaceId, which becomes null, and ignores CloudVersion because keys
  // are case-sensitive. The array form needs all six elements: with five, the error points at
  // column 39, the closing bracket.
  run_cases<rec::ProjectCloudBindingRecord>({
      {R"({"cloudProjectId":"c","cloudVersion":0,"lastSyncedAt":"t","sourceVideoPolicy":"no_source_video",)"
       R"("shareMode":"PRIVATE","CloudVersion":5})",
       out, "="},
      {R"(["c",0,"t","no_source_video","PRIVATE",null])", out, "="},
      {R"(["c",0,"t","no_source_video","PRIVATE"])",
       "invalid length 5, expected struct ProjectCloudBindingRecord with 6 elements at line 1 column 39",
       "invalid length 5, expected struct ProjectCloudBindingRecord with 6 elements"},
      {R"({"cloudProjectId":"c","cloudVersion":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 40",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"cloudProjectId":"c","cloudVersion":-9223372036854775808,"lastSyncedAt":"t","sourceVideoPolicy":"p",)"
       R"("shareMode":"WORKSPACE","workspaceId":"w"})",
       R"({"cloudProjectId":"c","cloudVersion":-9223372036854775808,"lastSyncedAt":"t","sourceVideoPolicy":"p",)"
       R"("shareMode":"WORKSPACE","workspaceId":"w"})",
       "="},
      {R"({"cloudProjectId":"c","cloudVersion":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 56",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"shareMode":"PRIVATE","cloudVersion":1})", "missing field `cloudProjectId` at line 1 column 40",
       "missing field `cloudProjectId`"},
  });
}

TEST(StoreRecords, RowsAreWrittenInFieldOrder) {
  // The initialisers are positional, so inserting or moving a struct member shifts these values.
  // The sixth, "d", lands in description and the last, "e", in end_date.
  rec::ProjectRecord p{"p",          "N",          "/x",         "c",          "u",          "d",
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "e"};
  EXPECT_EQ(rec::to_text(p),
            R"({"id":"p","name":"N","path":"/x","created_at":"c","updated_at":"u","description":"d",)"
            R"("hypothesis":null,"protocol_id":null,"ethics_approval":null,"principal_investigator":null,)"
            R"("start_date":null,"end_date":"e"})");
  // payload_json is text that happens to hold JSON, so it is written as an escaped string and not
  // as a nested object.
  rec::MultiviewTakeRecord t{"t", "p", "g", R"({"takeId":"t"})", "c", "u"};
  EXPECT_EQ(rec::to_text(t), R"({"take_id":"t","project_id":"p","group_id":"g","payload_json":"{\"takeId\":\"t\"}",)"
                             R"("created_at":"c","updated_at":"u"})");
  EXPECT_EQ(rec::to_text(rec::from_text<rec::MultiviewTakeRecord>(rec::to_text(t))), rec::to_text(t));
}

TEST(StoreRecords, LookupsBindTheirIdAndReportDatabaseFaults) {
  zt::TempDir dir;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "local.db").c_str(), &db), SQLITE_OK);
  // Doubled quotes inside an SQL literal stand for one quote, so the second row's id is really x'
  // OR '1'='1.
  ASSERT_EQ(sqlite3_exec(
                db,
                "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
                "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, description TEXT, hypothesis TEXT, "
                "protocol_id TEXT, ethics_approval TEXT, principal_investigator TEXT, start_date TEXT, "
                "end_date TEXT);"
                "INSERT INTO projects VALUES ('p1','N','/p','c','u','desc','h',NULL,NULL,NULL,NULL,NULL);"
                "INSERT INTO projects VALUES ('x'' OR ''1''=''1','Q','/q','c','u',NULL,NULL,NULL,NULL,NULL,NULL,NULL);",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto row = rec::project_row_by_id(db, "p1");
  ASSERT_TRUE(row);
  // The row holds 'desc' and 'h', yet description and hypothesis are expected as null: this lookup
  // does not hand them on.
  EXPECT_EQ(rec::to_text(*row),
            R"({"id":"p1","name":"N","path":"/p","created_at":"c","updated_at":"u","description":null,)"
            R"("hypothesis":null,"protocol_id":null,"ethics_approval":null,"principal_investigator":null,)"
            R"("start_date":null,"end_date":null})");
  EXPECT_FALSE(rec::project_row_by_id(db, "missing"));
  // If the id were pasted into the SQL text, this condition would hold for every row. As a bound
  // value it is just an id that no row has.
  EXPECT_FALSE(rec::project_row_by_id(db, "' OR '1'='1"));
  EXPECT_EQ(rec::project_row_by_id(db, "x' OR '1'='1")->name, "Q");
  // No takes table yet: SQLite's own text.
  try {
    rec::read_take_created_at(db, "t");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "no such table: multiview_takes");
  }
  // Created only now, since the check above needs the table to be absent. A missing table throws,
  // while a missing row gives an empty result.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE multiview_takes (take_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
                         "group_id TEXT NOT NULL, payload_json TEXT NOT NULL, created_at TEXT NOT NULL, "
                         "updated_at TEXT NOT NULL);"
                         "INSERT INTO multiview_takes VALUES ('t','p','g','{}','2026-01-01T00:00:00+00:00','u');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(rec::read_take_created_at(db, "t"), "2026-01-01T00:00:00+00:00");
  EXPECT_FALSE(rec::read_take_created_at(db, "other"));
  sqlite3_close(db);
}
