/*
 * Tests the progress payload and snapshot, the one-repair-at-a-time flag, and the text that setup
 * commands return or fail with. Snapshot and flag belong to the whole process, so a test that
 * claims the flag must release it for those that follow. The command tests run short shell scripts
 * and compare the text exactly, down to where a long output is cut.
 */
#include "dependency_manager/setup_progress.h"

#include <gtest/gtest.h>

#include "dependency_manager/repair.h"

using namespace zorvela;
using namespace zorvela::runtime;

TEST(SetupProgress, PayloadKeepsEveryKeyAndTheSnapshotFollows) {
  std::vector<std::pair<std::string, std::string>> sent;
  const auto reporter =
      make_setup_progress_reporter([&](const std::string& e, const std::string& p) { sent.emplace_back(e, p); });
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(reporter.operation_id.size(), 36u);
  emit_setup_progress(reporter, "preflight", 1, 2);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "runtime-setup-progress");
  const auto v = json::loads(sent[0].second);
  // The whole text is compared, which pins the key order and the null keys; only elapsed_ms is
  // copied from the payload, since it varies.
  EXPECT_EQ(
      json::dumps(v, json::compact()),
      R"({"operation_id":")" + reporter.operation_id +
          R"(","phase":"preflight","phase_index":1,"phase_count":8,"percent":2,"detail":null,"downloaded_bytes":null,"total_bytes":null,"bytes_per_second":null,"elapsed_ms":)" +
          std::to_string(v["elapsed_ms"].get<std::uint64_t>()) + "}");

  emit_setup_progress(reporter, "python_download", 2, 4, std::nullopt, TransferFigures{0, 10, 0});
  EXPECT_EQ(json::loads(sent[1].second)["total_bytes"], 10);
  // A failure has no meaningful percent, so it is passed as absent and must not appear as 0.
  emit_setup_progress(reporter, "failed", 8, std::nullopt, std::string("boom"));
  const auto last = latest_setup_progress();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->phase, "failed");
  EXPECT_EQ(last->percent, std::nullopt);
  EXPECT_EQ(serialize_setup_progress(*last)["detail"], "boom");

  // A start instant in the future gives 0, and a failing window does not stop the caller.
  auto future =
      make_setup_progress_reporter([](const std::string&, const std::string&) { throw std::runtime_error("gone"); });
  future.started += std::chrono::hours(1);
  emit_setup_progress(future, "preflight", 1, 2);
  // The emitter threw, yet the snapshot is the new one, because it is stored before the event is
  // sent.
  EXPECT_EQ(latest_setup_progress()->elapsed_ms, 0u);
  EXPECT_NE(future.operation_id, reporter.operation_id);
}

TEST(SetupProgress, OneRepairAtATime) {
  EXPECT_FALSE(is_runtime_repair_running());
  // The test claims the flag itself and so plays the part of a repair already under way.
  ASSERT_TRUE(try_begin_runtime_repair());
  EXPECT_TRUE(is_runtime_repair_running());
  EXPECT_FALSE(try_begin_runtime_repair());
  int events = 0;
  json::Value args = {{"installPython", false}, {"includeGpu", false}};
  try {
    local_repair_runtime(args, [&](const std::string&, const std::string&) { ++events; });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Runtime repair is already running. Wait for it to finish before starting another repair.");
  }
  // The refusal comes before the first event, so a window following the running repair is not
  // disturbed.
  EXPECT_EQ(events, 0);
  // A refused call must not clear a flag that it did not claim.
  EXPECT_TRUE(is_runtime_repair_running());
  end_runtime_repair();
  EXPECT_FALSE(is_runtime_repair_running());
  // The number 1 is not accepted as a boolean, and the flag must be free after this error as well.
  EXPECT_THROW(local_repair_runtime(json::Value{{"installPython", 1}}, {}), std::invalid_argument);
  EXPECT_FALSE(is_runtime_repair_running());
}

TEST(SetupCommand, OutputTailsAndFailures) {
  proc::SpawnOptions both;
  both.argv = {"/bin/sh", "-c", "printf out; printf err >&2"};
  // Standard output comes first and a newline joins the two streams.
  EXPECT_EQ(run_setup_command(both, "Step"), "out\nerr");
  proc::SpawnOptions only_err;
  only_err.argv = {"/bin/sh", "-c", "printf err >&2"};
  // With one stream empty there is no joining newline.
  EXPECT_EQ(run_setup_command(only_err, "Step"), "err");

  proc::SpawnOptions failing;
  failing.argv = {"/bin/sh", "-c", "head -c 9000 /dev/zero | tr '\\0' a; echo; echo last >&2; exit 3"};
  try {
    run_setup_command(failing, "Long step");
    FAIL();
  } catch (const RepairFailure& e) {
    const std::string text = e.what();
    // The trimmed output's last 8,000 characters, marked as cut.
    const std::string output = std::string(9000, 'a') + "\n\nlast";
    EXPECT_EQ(text, "Long step failed.\n\u2026" + output.substr(output.size() - 8000));
  }
  std::string accents;  // 8,000 two-byte characters
  for (int i = 0; i < 8000; ++i) accents += "\u00e9";
  // The octal bytes are already in the script text, so the shell prints them as they are. The
  // output is 16,000 bytes but 8,000 characters, which shows that the limit counts characters.
  const std::string loop = "i=0; while [ $i -lt 8000 ]; do printf '\303\251'; i=$((i+1)); done; exit 1";
  struct Case {
    std::string script;
    std::string message;
  };
  const Case failures[] = {
      // Unicode blanks at both ends go; the text fits, so no mark.
      {"printf '\302\240  x  \n'; printf '\342\200\203' >&2; exit 2", "Short failed.\nx"},
      // 8,000 characters are kept whole; one more is cut with the mark.
      {loop, "Short failed.\n" + accents},
      {"printf b; " + loop, "Short failed.\n\u2026" + accents},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.script);
    proc::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", c.script};
    try {
      run_setup_command(o, "Short");
      // ADD_FAILURE does not leave the function, so the remaining cases still run.
      ADD_FAILURE();
    } catch (const RepairFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  proc::SpawnOptions missing;
  missing.argv = {"/nonexistent/tool"};
  try {
    run_setup_command(missing, "Tool");
    FAIL();
  } catch (const RepairFailure& e) {
    // A program that never started is worded differently from one that failed, and carries the
    // system's error text.
    EXPECT_EQ(std::string(e.what()), "Tool could not start: No such file or directory");
  }
  proc::SpawnOptions silent;
  silent.argv = {"/bin/sh", "-c", "exit 1"};
  try {
    run_setup_command(silent, "Quiet");
    FAIL();
  } catch (const RepairFailure& e) {
    // With no output the message still ends in its newline, followed by nothing.
    EXPECT_EQ(std::string(e.what()), "Quiet failed.\n");
  }
}
