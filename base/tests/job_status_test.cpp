/*
 * Checks how job status texts are classified and how write_job_status combines updates with the
 * record already on disk. The options in JobStatusWrite decide whether a write happens, which old
 * fields survive and what is added. The return value tells whether the file was written, and the
 * tests compare it with the file's content afterwards. Records that are not objects raise an error
 * unless replacing them is asked for.
 */
#include "base/job_status.h"
#include "base/job_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support.h"

namespace zorvela::status {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(JobStatus, ActiveAndFailedStatusesAreExactTexts) {
  for (const char* s : {"queued", "paused", "running", "starting", "stopping", "recovering", "initializing"}) {
    EXPECT_TRUE(is_active_tracking_status(s)) << s;
    EXPECT_TRUE(active_status_value(json::Value(s))) << s;
  }
  // Matching is exact: a capital letter or a leading space is enough to make a status inactive,
  // and so is the empty text.
  for (const char* s : {"completed", "error", "failed", "stopped", "idle", "Running", " running", ""})
    EXPECT_FALSE(is_active_tracking_status(s)) << s;
  EXPECT_TRUE(is_failed_tracking_status("error"));
  EXPECT_TRUE(is_failed_tracking_status("failed"));
  EXPECT_FALSE(is_failed_tracking_status("Error"));
  // A value that is not a string, such as a number or null, belongs to neither group and raises no
  // error.
  EXPECT_FALSE(active_status_value(json::Value(1)));
  EXPECT_FALSE(failed_status_value(json::Value()));
}

// Each rule of the writer against the record it meets: what is written, and
// when the file is left as it was.
TEST(JobStatus, WriterRulesOnATableOfRecords) {
  JobStatusWrite clear;
  // Moving to "stopping" sets error, error_code and exit_code to null, even those the record
  // lacked, and keeps frames. Moving to "failed" leaves the error given in the update alone.
  clear.clear_error_unless_failed = true;
  JobStatusWrite over_active;
  // The status on disk decides, not the new one: "completed" and the number 3 both block the
  // write.
  over_active.only_over_active = true;
  JobStatusWrite keep_failure;
  // A failed record stays as it is when "running" arrives late; a record that has not failed
  // merges as usual.
  keep_failure.keep_failure = true;
  JobStatusWrite pid;
  // The pid is added as wrapper_pid when the new status is active, as with "running", and left out
  // for "completed".
  pid.active_writer_pid = 42;
  JobStatusWrite replace;
  // Without merging, the old frames field is dropped and just the update remains.
  replace.merge = false;
  struct Case {
    std::string before;
    json::Value updates;
    JobStatusWrite how;
    std::string after;  // empty: the file is left as it was
  };
  const std::vector<Case> cases = {
      {R"({"status": "running", "error": "x", "frames": 3})",
       {{"status", "stopping"}},
       clear,
       R"({"status": "stopping", "error": null, "frames": 3, "error_code": null, "exit_code": null})"},
      {R"({"status": "running"})",
       {{"status", "failed"}, {"error", "why"}},
       clear,
       R"({"status": "failed", "error": "why"})"},
      {R"({"status": "completed"})", {{"status", "error"}}, over_active, ""},
      {R"({"status": 3})", {{"status", "error"}}, over_active, ""},
      {R"({"status": "running"})", {{"status", "error"}}, over_active, R"({"status": "error"})"},
      {R"({"status": "error", "error": "kept"})", {{"status", "running"}}, keep_failure, ""},
      {R"({"status": "running"})", {{"frames", 9}}, keep_failure, R"({"status": "running", "frames": 9})"},
      {R"({"status": "idle"})", {{"status", "running"}}, pid, R"({"status": "running", "wrapper_pid": 42})"},
      {R"({"status": "idle"})", {{"status", "completed"}}, pid, R"({"status": "completed"})"},
      {R"({"status": "running", "frames": 3})", {{"status", "queued"}}, replace, R"({"status": "queued"})"},
      {R"({"status": "running"})", nullptr, {}, R"({"status": "running"})"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so no record carries over to the next one.
    TempDir dir;
    const auto path = (dir / zorvela::job_folder::kStatusFile).string();
    write_text(path, c.before);
    const bool wrote = write_job_status(path, c.updates, c.how);
    EXPECT_EQ(wrote, !c.after.empty()) << c.before << " + " << c.updates.dump();
    // Both sides are parsed first, so spacing in the table's texts does not matter.
    EXPECT_EQ(json::loads(read_text(path)), json::loads(c.after.empty() ? c.before : c.after))
        << c.before << " + " << c.updates.dump();
  }
}

TEST(JobStatus, StampFormAndNonObjectRecords) {
  TempDir dir;
  // The "job" folder does not exist yet; the writer has to create it.
  const auto path = (dir / "job" / zorvela::job_folder::kStatusFile).string();
  JobStatusWrite how;
  how.updated_at = "2026-01-02T03:04:05+00:00";
  how.form = json::strict_indented();
  how.form.sort_keys = true;
  EXPECT_TRUE(write_job_status(path, {{"status", "starting"}, {"message", "m"}}, how));
  // Compared as raw text, because key order, indentation and the missing final newline are what is
  // being checked.
  EXPECT_EQ(
      read_text(path),
      "{\n  \"message\": \"m\",\n  \"status\": \"starting\",\n  \"updated_at\": \"2026-01-02T03:04:05+00:00\"\n}");

  // Valid JSON that is no object: refused and untouched, unless the caller replaces it.
  write_text(path, "[1]");
  EXPECT_THROW(write_job_status(path, {{"status", "idle"}}), std::runtime_error);
  EXPECT_EQ(read_text(path), "[1]");
  how.replace_non_object = true;
  EXPECT_TRUE(write_job_status(path, {{"status", "idle"}}, how));
  EXPECT_EQ(json::loads(read_text(path))["status"], "idle");
  // The file holds an object again by now, so it is the update, a bare number, that is refused.
  EXPECT_THROW(write_job_status(path, json::Value(5)), std::runtime_error);
}

}  // namespace
}  // namespace zorvela::status
