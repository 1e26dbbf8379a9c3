#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../../core/tests/worker_run.h"
#include "testing/support.h"

namespace t = zorvela::testing;

// Cloud mode through the program: the runtime is verified before anything
// else, whether the probe reports detectors or is missing.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir dir;
    std::filesystem::create_directories(dir / "rt" / "local");
    t::write_text(dir / "rt" / "local" / "video_track_driver.py", "");
    if (!c.probe.empty()) t::write_text(dir / "rt" / "local" / "env_inventory.py", c.probe);
    auto r = worker_test::run_worker({}, {{"ZORVELA_WORKER_MODE", "wcloud"},
                                          {"ZORVELA_WORKER_DATA_ROOT", (dir / "data").string()},
                                          {"ZORVELA_WORKER_RUNTIME_ROOT", (dir / "rt").string()},
                                          {"ZORVELA_WORKER_PYTHON", t::python_executable()},
                                          {"ZORVELA_CLOUD_API_URL", "https://cloud.example.org/api"},
                                          {"ZORVELA_CLOUD_WORKER_ID", "worker-1"},
                                          {"ZORVELA_CLOUD_WORKER_TOKEN", std::string(32, 't')}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(c.logged), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Error: wcloud service is not available in this build\n");
  }
}
