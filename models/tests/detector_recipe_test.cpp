// The light detectors' recipe needs torch, a development package the product
// never installs: where it is missing the recipe stops with a clear word and
// writes nothing, so the shipped files stay as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/process.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;

// Every file under the shipped detectors' folder with its digest.
std::map<std::string, std::string> shipped_detectors() {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(stdfs::path(ZORVELA_MODELS_DIR) / "detectors"))
    if (e.is_regular_file()) out[e.path().filename().string()] = sha256_file_hex(e.path().string());
  return out;
}

std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(LightDetectorRecipe, WithoutTorchStopsNamingThePackageAndWritesNothing) {
  const testing::TempDir dir;
  // A module that fails to import as a missing one does, ahead of any installed torch.
  stdfs::create_directories(dir / "no-torch");
  testing::write_text(dir / "no-torch" / "torch.py", "raise ImportError(\"No module named 'torch'\")\n");
  const auto shipped = shipped_detectors();
  ASSERT_FALSE(shipped.empty());

  struct Case {
    const char* what;
    std::vector<std::string> argv;
    stdfs::path written;  // where the run would have written
  };
  const std::string tools = ZORVELA_RENDER_DIR;
  const std::string teacher = std::string(ZORVELA_MODELS_DIR) + "/float/zorvela-fish-detector-zfd2r1.onnx";
  stdfs::create_directories(dir / "work");
  stdfs::create_directories(dir / "out");
  const std::vector<Case> cases = {
      {"the whole recipe", {"sh", tools + "/build_light.sh"}, dir / "work"},
      {"the distillation alone",
       {ZORVELA_TEST_PYTHON, tools + "/distil_detector.py", (dir / "out" / "student.onnx").string(), "--teacher",
        teacher, "--cache", (dir / "out" / "patches").string(), "--steps", "1"},
       dir / "out"},
      {"the long distillation of a pruned detector",
       {ZORVELA_TEST_PYTHON, tools + "/distil_pruned.py", (dir / "out" / "run").string(), "--teacher", teacher},
       dir / "out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proc::SpawnOptions o;
    o.argv = c.argv;
    o.env = {{"PYTHONPATH", (dir / "no-torch").string()}, {"WORK", (dir / "work").string()}};
    o.cwd = dir.str();
    const auto r = proc::run(o);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("python3-torch"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
    EXPECT_TRUE(entries(c.written).empty());
  }
  EXPECT_EQ(shipped_detectors(), shipped);
  EXPECT_EQ(entries(dir.path()).size(), 3u);  // no-torch, work, out
}

}  // namespace
}  // namespace zorvela
