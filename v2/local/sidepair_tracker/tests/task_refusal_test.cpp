// Task refusals: each ends with status 1 and its own line, before any
// detector is looked for; the table runs in-process, one case through the
// launch line of the real interpreter.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/job_folder.h"
#include "sidepair_tracker/task.h"
#include "testing/support.h"

namespace zt = zorvela::testing;

namespace {

// The refusals that name the task file.
const std::string kTaskFile(zorvela::job_folder::kTaskFile);
// The second line expected when the task parses but leaves a required value empty; those cases
// list it after the line that shows the values.
const std::string kCheckTheTask = "[TASK ERROR] Проверьте " + kTaskFile + " файл";
// Only these two fields appear in the list because the tasks that expect this line supply both
// video_ident and project_ident.
const std::string kMissingFields = "[TASK ERROR] Missing required fields in " + kTaskFile + ": ['keras1', 'ramka']";

// One row of the table: what stands at the task path, the arguments that follow it, and the output
// the refusal must give.
struct RefusalCase {
  const char* name;
  const char* task;  // null: no task file; "@dir": the path names a folder
  // Each entry is the beginning of an output line, not the whole of it, so paths and parser
  // messages that vary can follow. The entries must appear in this order.
  std::vector<std::string> expected_lines;
  // Rows that leave this out pass the expected single mode argument. The argument-count rows
  // override it with none or with two.
  std::vector<std::string> args_after_task = {"server"};
};

TEST(TaskRefusal, EachRefusalWritesItsLineAndExitsWithOne) {
  // In the "not UTF-8" row the byte 0x87 follows 18 ASCII bytes, `{"video_ident": "v`, hence
  // position 18 in the message. In the "empty fifth part" row, "1:2:3:4:" splits into five parts,
  // the last one empty, so it fails the count of four and not the numeric check.
  const std::vector<RefusalCase> cases = {
      {"no task file", nullptr, {"[TASK ERROR] Task file does not exist: "}},
      {"task path is a folder", "@dir", {"[TASK ERROR] Исключение на загрузке json параметров задания: "}},
      {"empty task", "", {"[TASK ERROR] Исключение на загрузке json параметров задания: "}},
      {"byte-order mark", "\xEF\xBB\xBF{}", {"[TASK ERROR] Исключение на загрузке json параметров задания: "}},
      {"not UTF-8",
       "{\"video_ident\": \"v\x87\", \"project_ident\": \"p\", \"keras1\": \"m\", \"ramka\": \"1:2:3:4\"}",
       {"[TASK ERROR] Исключение на загрузке json параметров задания: 'utf-8' codec can't decode byte 0x87 in position "
        "18: invalid start byte"}},
      {"missing fields", R"({"video_ident": "v", "project_ident": "p"})", {kMissingFields}},
      {"missing video",
       R"({"video_ident": "v", "project_ident": "p", "keras1": "m", "ramka": "1:2:3:4", "video_path": "nope.mp4"})",
       {"[TASK ERROR] Video file does not exist: nope.mp4"}},
      {"ramka of three parts",
       R"({"video_ident": "v", "project_ident": "p", "keras1": "m", "ramka": "1:2:3"})",
       {"[TASK ERROR] Invalid ramka format. Expected 4 values separated by ':', got: 1:2:3"}},
      {"ramka with an empty fifth part",
       R"({"video_ident": "v", "project_ident": "p", "keras1": "m", "ramka": "1:2:3:4:"})",
       {"[TASK ERROR] Invalid ramka format. Expected 4 values separated by ':', got: 1:2:3:4:"}},
      {"ramka not numeric",
       R"({"video_ident": "v", "project_ident": "p", "keras1": "m", "ramka": "a:2:3:4"})",
       {"[TASK ERROR] Invalid ramka numeric values: a:2:3:4"}},
      {"ramka infinite",
       R"({"video_ident": "v", "project_ident": "p", "keras1": "m", "ramka": "inf:1:1:1"})",
       {"[TASK ERROR] Invalid ramka numeric values: inf:1:1:1"}},
      {"numeric video_ident without video_path",
       R"({"video_ident": 7, "project_ident": "p", "keras1": "m", "ramka": "1:2:3:4"})",
       {"[TASK ERROR] Исключение на парсинге параметров задания: "}},
      {"empty keras1",
       R"({"video_ident": "v", "project_ident": "p", "keras1": "", "ramka": "1:2:3:4"})",
       {"[TASK ERROR] Не заданы обязательные параметры. kerasmodel1='', video_source='./video/upload/v'",
        kCheckTheTask}},
      {"empty video_path",
       R"({"video_ident": "v", "project_ident": "p", "keras1": "m", "ramka": "1:2:3:4", "video_path": ""})",
       {"[TASK ERROR] Не заданы обязательные параметры. kerasmodel1='m', video_source=''", kCheckTheTask}},
      {"one argument",
       "{}",
       {"[TASK ERROR] Не заданы обязательные параметры. kerasmodel1='', video_source=''", kCheckTheTask},
       {}},
      {"three arguments",
       "{}",
       {"[TASK ERROR] Не заданы обязательные параметры. kerasmodel1='', video_source=''", kCheckTheTask},
       {"server", "extra"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so the "no task file" row and the folder row can't meet a file
    // left by another row.
    zt::TempDir dir;
    std::string task = (dir / zorvela::job_folder::kTaskFile).string();
    // The null check comes first because building a std::string from a null pointer is undefined.
    // An empty string is not null, so the "empty task" row still writes a file of zero bytes.
    if (c.task && std::string(c.task) == "@dir") {
      std::filesystem::create_directories(task);
    } else if (c.task) {
      zt::write_text(task, c.task);
    }
    // The list mirrors argv, program name first: three entries with the default mode, two or four
    // in the argument-count rows.
    std::vector<std::string> args{"sidepair_tracker", task};
    args.insert(args.end(), c.args_after_task.begin(), c.args_after_task.end());
    // In-process: the task as the start-up reads it, its lines from standard output.
    std::ostringstream out;
    // Redirects std::cout into this row's buffer. The saved buffer must go back before `out` is
    // destroyed at the end of the iteration, or std::cout would be left pointing at freed memory.
    auto* saved = std::cout.rdbuf(out.rdbuf());
    // Stays empty if read_task returns without refusing, so the comparison with 1 fails in that
    // case too.
    std::optional<int> status;
    zorvela::sidepair_tracker::RunState state;
    try {
      zorvela::sidepair_tracker::read_task(args, state);
    } catch (const zorvela::sidepair_tracker::TaskRefusal& r) {
      status = r.status;
    }
    std::cout.rdbuf(saved);
    // The added newline lets the first output line match the same "\n" + text search as later
    // ones, which ties every match to the start of a line.
    const std::string lines = "\n" + out.str();
    EXPECT_EQ(status, 1) << lines;
    std::size_t at = 0;
    for (const auto& expected : c.expected_lines) {
      // Searching from the previous match enforces the order. After a miss `at` is npos, so the
      // entries that follow are reported missing as well.
      at = lines.find("\n" + expected, at);
      EXPECT_NE(at, std::string::npos) << "missing: " << expected << "\n" << lines;
    }
    // With a wrong argument count the refusal must come before any [TASK] progress line; with the
    // right count such lines may precede it.
    if (c.args_after_task.size() != 1) {
      EXPECT_EQ(lines.find("[TASK]"), std::string::npos) << lines;
    }
  }
}

// One refusal through the launch line: the process writes the same lines and
// ends with status 1 before any detector is looked for.
TEST(TaskRefusal, LaunchLineEndsWithTheRefusalsStatus) {
  zt::TempDir dir;
  zt::write_text(dir / zorvela::job_folder::kTaskFile, R"({"video_ident": "v", "project_ident": "p"})");
  auto r =
      zt::run_module("sidepair_tracker", {(dir / zorvela::job_folder::kTaskFile).string(), "server"}, {}, dir.str());
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Unlike the table's prefix search, the closing newline here requires the whole line to match.
  EXPECT_NE(r.out.find("\n" + kMissingFields + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[INIT] Loading detector"), std::string::npos) << r.out;
}

// The task is complete but names no scenario, so it gets past the task checks and fails at the
// detector step, with an [INIT ERROR] line in place of a [TASK ERROR] one.
TEST(TaskRefusal, UnresolvableScenarioIsADetectorFailure) {
  zt::TempDir dir;
  // One byte is enough: the file only has to exist for the video check, and the run ends before
  // anything decodes it.
  zt::write_text(dir / "v.mp4", "x");
  zt::write_text(
      dir / zorvela::job_folder::kTaskFile,
      R"({"video_ident": "v", "project_ident": "p", "keras1": "m", "ramka": "1:2:3:4", "video_path": "v.mp4"})");
  auto r =
      zt::run_module("sidepair_tracker", {(dir / zorvela::job_folder::kTaskFile).string(), "server"}, {}, dir.str());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("\n[INIT ERROR] Failed to load detector: tracking_scenario_required\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("[INIT] Loading detector"), std::string::npos);
}

}  // namespace

TEST(TaskRefusal, RunLogThatCannotBeOpenedEndsTheRunWithStatusOne) {
  struct Case {
    const char* name;
    bool log_is_a_file;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"the log folder is a file", true, {}},
      // A set but empty variable is the path itself, and no file opens there.
      {"an empty ZORVELA_LOG_PATH", false, {{"ZORVELA_LOG_PATH", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    // A regular file takes the name of the log folder, so no log file can be created beneath it.
    if (c.log_is_a_file) zt::write_text(dir / "log", "not a folder");
    zt::write_text(
        dir / zorvela::job_folder::kTaskFile,
        R"({"video_ident": "v", "project_ident": "p", "keras1": "m", "ramka": "1:2:3:4", "video_path": "v.mp4"})");
    auto r = zt::run_module("sidepair_tracker", {(dir / zorvela::job_folder::kTaskFile).string(), "server"}, c.env,
                            dir.str());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // This message is what identifies the cause: the task names no scenario, and that alone would
    // also end the run with status 1.
    EXPECT_NE(r.err.find("Traceback: the run log cannot be opened: "), std::string::npos) << r.err;
    // The functions library cannot be bound, so the run ends before its
    // first line.
    EXPECT_EQ(r.out.find("[INIT] FISH_DIR: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[TASK]"), std::string::npos) << r.out;
  }
}
