#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "run_logbook/run_logbook.h"
#include "testing/support.h"

namespace rl = zorvela::run_logbook;
namespace zt = zorvela::testing;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// What a Python caller gets: the logging facility's logger and handlers.
const char* kSurface = R"PY(
import logging, os, sys, run_logbook as rl
a = rl.get_logger("a")
file_handler, stream_handler = a.handlers
facts = [
    a is logging.getLogger("a"),
    a.level == logging.INFO,
    type(file_handler) is logging.FileHandler,
    file_handler.baseFilename == os.path.abspath(os.environ["ZORVELA_LOG_PATH"]),
    file_handler.mode == "a",
    type(stream_handler) is logging.StreamHandler,
    stream_handler.stream is sys.stderr,
    all(h.level == logging.INFO and h.formatter._fmt == rl._log_format for h in a.handlers),
    isinstance(rl.get_file_handler(), logging.FileHandler),
    isinstance(rl.get_stream_handler(), logging.StreamHandler),
]
print(facts)
rl.get_logger("a")
print(len(a.handlers), [type(h).__name__ for h in a.handlers])
try:
    1 / 0
except ZeroDivisionError:
    a.exception("failed")
)PY";

// The line of a Python record and of a C++ record, after the time stamp.
const std::regex kStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");

}  // namespace

TEST(RunLogbook, PythonGetsTheLoggingFacilitysLogger) {
  zt::TempDir dir;
  const auto path = dir / "nested" / "deeper" / "run.log";
  auto r = zt::run_python(kSurface, {}, {{"ZORVELA_LOG_PATH", path.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[True, True, True, True, True, True, True, True, True, True]\n"
            "4 ['FileHandler', 'StreamHandler', 'FileHandler', 'StreamHandler']\n");
  // exception() logs at ERROR with the traceback after the line, twice after
  // the second set-up, to the file and to standard error alike.
  const std::string text = zt::read_text(path);
  EXPECT_EQ(text, r.err);
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::regex_replace(lines[0], kStamp, ""), "[ERROR] - a - (<string>).<module>(23) - failed");
  EXPECT_EQ(lines[1], "Traceback (most recent call last):");
  EXPECT_EQ(lines.back(), "ZeroDivisionError: division by zero");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[0]), 2);
}

// A run's log holds the C++ loggers' lines and the Python loggers' lines in
// one format, appended to one file.
TEST(RunLogbook, PythonAndCppRecordsShareTheFile) {
  zt::TempDir dir;
  const auto path = dir / "run.log";
  zt::write_text(path, "earlier line\n");
  ::setenv("ZORVELA_LOG_PATH", path.c_str(), 1);
  testing::internal::CaptureStderr();
  rl::Logger& cpp = rl::get_logger("cpp_side");
  const int line_no = __LINE__ + 1;
  cpp.info("frame 3 of clip");
  (void)testing::internal::GetCapturedStderr();
  ::unsetenv("ZORVELA_LOG_PATH");
  auto r = zt::run_python(R"PY(
import run_logbook
log = run_logbook.get_logger("tracker_two_sided")
def tracked_step():
    log.info("frame %d of %s", 3, "clip")
    log.debug("not shown")
tracked_step()
)PY",
                          {}, {{"ZORVELA_LOG_PATH", path.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = lines_of(zt::read_text(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  ASSERT_TRUE(std::regex_search(lines[1], kStamp)) << lines[1];
  ASSERT_TRUE(std::regex_search(lines[2], kStamp)) << lines[2];
  EXPECT_EQ(std::regex_replace(lines[1], kStamp, ""),
            "[INFO] - cpp_side - (run_logbook_test.cpp).TestBody(" + std::to_string(line_no) + ") - frame 3 of clip");
  EXPECT_EQ(std::regex_replace(lines[2], kStamp, ""),
            "[INFO] - tracker_two_sided - (<string>).tracked_step(5) - frame 3 of clip");
  EXPECT_EQ(r.err, lines[2] + "\n");  // the console gets the same line
}

TEST(RunLogbook, CppCallSiteAndLevels) {
  zt::TempDir dir;
  const auto path = dir / "run.log";
  zt::write_text(path, "earlier line\n");
  ::setenv("ZORVELA_LOG_PATH", path.c_str(), 1);
  rl::Logger& logger = rl::get_logger("cpp_site");
  testing::internal::CaptureStderr();
  logger.debug("not shown");
  const int line_no = __LINE__ + 1;
  logger.warning("w\xc3\xa4rning");
  const std::string err = testing::internal::GetCapturedStderr();
  auto lines = lines_of(zt::read_text(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  const std::regex form(R"(^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),\d{3} - \[WARNING\] - cpp_site - )"
                        R"(\(run_logbook_test\.cpp\)\.TestBody\()" +
                        std::to_string(line_no) + R"(\) - w\xc3\xa4rning$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, form)) << lines[1];
  EXPECT_EQ(err, lines[1] + "\n");
  // The stamp is local time, close to now.
  std::tm tm{};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr);
  tm.tm_isdst = -1;
  EXPECT_LT(std::abs(std::difftime(std::time(nullptr), std::mktime(&tm))), 120.0);

  // A second set-up of the same name doubles every later line.
  rl::get_logger("cpp_site");
  testing::internal::CaptureStderr();
  logger.info("twice");
  EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()).size(), 2u);
  EXPECT_EQ(lines_of(zt::read_text(path)).size(), 4u);
  ::unsetenv("ZORVELA_LOG_PATH");
}

TEST(RunLogbook, LogFilePlaces) {
  zt::TempDir dir;
  const char* code = "import run_logbook; run_logbook.get_logger('m').info('x')";
  // Unset: log/x.log under the working folder.
  auto r = zt::run_python(code, {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(zt::read_text(dir / "log" / "x.log")).size(), 1u);
  // A bare name: the working folder, no new folder.
  zt::TempDir bare;
  r = zt::run_python(code, {}, {{"ZORVELA_LOG_PATH", "bare.log"}}, bare.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(bare / "bare.log"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bare.path()), std::filesystem::directory_iterator()), 1);
  // Set but empty: loading fails.
  r = zt::run_python("import run_logbook\ntry: run_logbook.get_logger('m')\nexcept OSError: raise SystemExit(3)", {},
                     {{"ZORVELA_LOG_PATH", ""}}, bare.str());
  EXPECT_EQ(r.exit_code, 3) << r.err;
}

TEST(RunLogbook, FunctionBaseName) {
  EXPECT_EQ(rl::function_base_name("void ns::Tracker::run(int)"), "run");
  EXPECT_EQ(rl::function_base_name("int main()"), "main");
  EXPECT_EQ(rl::function_base_name("std::vector<int> a::b<std::pair<int, int> >::step(const X&)"), "step");
}

// Records go on to the parent loggers as the logging facility passes them:
// each parent's handlers at their own levels, up to a logger that does not
// propagate; a record below INFO reaches none of them.
TEST(RunLogbook, RecordsReachTheParentLoggers) {
  zt::TempDir dir;
  auto r = zt::run_python(R"PY(
import logging, run_logbook
seen = []
class Keep(logging.Handler):
    def __init__(self, tag, level=logging.NOTSET):
        super().__init__(level); self.tag = tag
    def emit(self, record):
        seen.append((self.tag, record.name, record.levelname, record.getMessage(), record.funcName, record.lineno))
logging.getLogger().addHandler(Keep("root"))
logging.getLogger("a").addHandler(Keep("a", logging.ERROR))
log = run_logbook.get_logger("a.b")
def step():
    log.warning("w %d", 1)
    log.error("e")
    log.debug("d")
step()
logging.getLogger("a").propagate = False
log.info("i")
for s in seen: print(s)
)PY",
                          {}, {{"ZORVELA_LOG_PATH", (dir / "x.log").string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "('root', 'a.b', 'WARNING', 'w 1', 'step', 13)\n"
            "('a', 'a.b', 'ERROR', 'e', 'step', 14)\n"
            "('root', 'a.b', 'ERROR', 'e', 'step', 14)\n");
}
