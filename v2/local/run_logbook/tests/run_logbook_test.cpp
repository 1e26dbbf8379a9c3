#include <gtest/gtest.h>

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

// Python's logging, for the same calls, is the reference for the line.
const char* kCompare = R"PY(
import logging, sys, run_logbook
ref = logging.getLogger("reference")
h = logging.FileHandler(sys.argv[1]); h.setFormatter(logging.Formatter(run_logbook._log_format))
ref.addHandler(h); ref.setLevel(logging.INFO); ref.propagate = False
ours = run_logbook.get_logger("tracker_two_sided")
def tracked_step():
    for log in (ours, ref): log.info("frame %d of %s", 3, "clip")
tracked_step()
)PY";

}  // namespace

TEST(RunLogbook, LineFormatMatchesPythonLogging) {
  zt::TempDir dir;
  const auto ours = dir / "nested" / "deeper" / "ours.log";
  const auto reference = dir / "reference.log";
  auto r = zt::run_python(kCompare, {reference.string()}, {{"ZORVELA_LOG_PATH", ours.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string line = zt::read_text(ours);
  const std::string want = zt::read_text(reference);
  // Same text after the time stamp, with only the logger name differing.
  const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - )");
  ASSERT_TRUE(std::regex_search(line, stamp)) << line;
  std::string tail = std::regex_replace(line, stamp, "");
  std::string want_tail = std::regex_replace(want, stamp, "");
  EXPECT_EQ(tail, std::regex_replace(want_tail, std::regex("reference"), "tracker_two_sided"));
  EXPECT_EQ(tail, "[INFO] - tracker_two_sided - (<string>).tracked_step(8) - frame 3 of clip\n");
  EXPECT_EQ(r.err, line);  // the console gets the same line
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
  r = zt::run_python(code, {}, {{"ZORVELA_LOG_PATH", ""}}, bare.str());
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("OSError"), std::string::npos) << r.err;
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
