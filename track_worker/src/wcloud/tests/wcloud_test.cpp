#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "../../core/tests/worker_run.h"
#include "testing/support.h"

namespace t = zorvela::testing;

// Cloud mode through the program: the runtime is verified before anything
// else, whether the probe reports detectors or is missing; then the loop
// claims, and backs off while the service cannot be reached.
TEST(CloudStart, VerifiesTheRuntimeBeforeAnyCloudWork) {
  struct Case {
    const char* name;
    std::string probe;  // empty: no inventory script
    std::string logged;
  };
  const Case cases[] = {
      {"report with a detector", "print('{\"detector_ids\": [\"zorvela-fish-detector-zfd2r1\"]}')\n",
       "verified scientific runtime"},
      {"report without detectors", "print('{\"detail\": \"no models\"}')\n",
       "no product detector build could be verified"},
      {"no inventory script", "", "the scientific runtime could not be verified"},
  };
  // Each case watches the worker for its whole three seconds; the three
  // watch side by side, each in a folder of its own.
  std::vector<t::TempDir> dirs(std::size(cases));
  std::vector<std::future<zorvela::proc::RunResult>> runs;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto& dir = dirs[i];
    std::filesystem::create_directories(dir / "rt" / "local");
    t::write_text(dir / "rt" / "local" / "video_track_driver.py", "");
    if (!c.probe.empty()) t::write_text(dir / "rt" / "local" / "env_inventory.py", c.probe);
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_TRACK_WORKER};
    o.clear_env = true;
    o.env = {{"ZORVELA_WORKER_MODE", "wcloud"},
             {"ZORVELA_WORKER_DATA_ROOT", (dir / "data").string()},
             {"ZORVELA_WORKER_RUNTIME_ROOT", (dir / "rt").string()},
             {"ZORVELA_WORKER_PYTHON", t::python_executable()},
             {"ZORVELA_CLOUD_API_URL", "https://127.0.0.1:1/api"},
             {"ZORVELA_CLOUD_WORKER_ID", "worker-1"},
             {"ZORVELA_CLOUD_WORKER_TOKEN", std::string(32, 't')},
             {"PATH", "/usr/bin:/bin"},
             {"NO_COLOR", "1"}};
    runs.push_back(std::async(std::launch::async, [o] { return zorvela::proc::run(o, std::chrono::seconds(3)); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto r = runs[i].get();
    EXPECT_TRUE(r.timed_out);
    const auto verified = r.out.find(c.logged);
    EXPECT_NE(verified, std::string::npos) << r.out;
    if (verified == std::string::npos) continue;
    EXPECT_NE(r.out.find("cloud is unreachable", verified), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(std::string(32, 't')), std::string::npos);
  }
}
