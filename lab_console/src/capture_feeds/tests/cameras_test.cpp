/*
 * Runs the camera listing against small Python modules and compares its answer or error text with
 * the expected one. Each case writes its module into a fresh runtime root, which environment
 * variables announce for as long as the fixture object lives.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/json.h"
#include "capture_feeds/cameras.h"
#include "testing/support.h"

namespace feeds = zorvela::feeds;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

namespace {

// A runtime root whose local.main is the given Python source.
struct FixtureRoot {
  TempDir dir;
  explicit FixtureRoot(const std::string& main_source) {
    std::filesystem::create_directories(dir.path() / "local");
    zorvela::testing::write_text(dir.path() / "local" / "main.py", main_source);
    ::setenv("ZORVELA_RUNTIME_ROOT", dir.path().c_str(), 1);
    ::setenv("ZORVELA_PYTHON", zorvela::testing::python_executable().c_str(), 1);
  }
  // The variables are cleared before the folder member is destroyed, so they do not outlive the
  // path they name.
  ~FixtureRoot() {
    ::unsetenv("ZORVELA_RUNTIME_ROOT");
    ::unsetenv("ZORVELA_PYTHON");
  }
};

// The "error: " prefix keeps a failure text apart from a JSON answer, so one string comparison
// covers both.
std::string outcome(const std::variant<json::Value, std::string>& r) {
  return std::holds_alternative<std::string>(r) ? "error: " + std::get<std::string>(r)
                                                : json::dumps(std::get<json::Value>(r));
}

TEST(CameraDiscovery, AnswersAsTheFrameSourceListsThem) {
  struct Case {
    const char* source;
    std::string expected;
  } cases[] = {
      {"def list_cameras():\n    return []\n", "[]"},
      {"def list_cameras():\n    return [{'index': 0, 'name': 'Cam A'}, 2]\n", R"([{"index": 0, "name": "Cam A"}, 2])"},
      {"def list_cameras():\n    return {'cameras': []}\n", "error: Camera discovery returned invalid data: "},
      {"import sys\ndef list_cameras():\n    sys.exit(1)\n", "error: Camera discovery failed"},
      {"import sys\ndef list_cameras():\n    sys.stderr.write('no backend\\n')\n    sys.exit(1)\n",
       "error: Camera discovery failed: no backend"},
      // Unicode white space alone is no text either.
      {"import sys\ndef list_cameras():\n    sys.stderr.write('\\u3000\\u00a0\\n')\n    sys.exit(1)\n",
       "error: Camera discovery failed"},
      {"def list_cameras():\n    print('[1]')\n    return []\n", "error: Camera discovery returned invalid data: "},
  };
  for (const auto& c : cases) {
    FixtureRoot root(c.source);
    std::string got = outcome(feeds::list_cameras());
    // An expected text that ends in a space is only a prefix, because the parser's own message
    // comes after it. The first check compares just that many characters, and the second demands
    // that something follows. Other texts must match in full, so "Camera discovery failed" also
    // proves that no colon was added for blank error output.
    if (c.expected.back() == ' ') EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.source;
    else EXPECT_EQ(got, c.expected) << c.source;
    if (c.expected.back() == ' ') {
      EXPECT_GT(got.size(), c.expected.size()) << "the parser's message follows";
    }
  }
}

}  // namespace
