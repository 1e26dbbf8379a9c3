#include "runtime_python/readiness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runtime_paths/runtime_paths.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::runtime;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

struct ReadinessFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv env;
  fsys::path root = tmp / "v2";
  void SetUp() override {
    fsys::create_directories(root / "local");
    fsys::copy_file(ZORVELA_TEST_LAUNCH_PROBE, root / "local" / fsys::path(ZORVELA_TEST_LAUNCH_PROBE).filename());
    write_text(root / "local" / "requirements.txt", "# nothing from an index\n");
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("PATH", "/usr/bin:/bin");
    env.set("ZORVELA_RUNTIME_ROOT", root.string());
    env.set("ZORVELA_PYTHON", ZORVELA_TEST_PYTHON);
    env.unset("PYTHONPATH");
  }
};

}  // namespace

TEST_F(ReadinessFixture, PackagesOutsideAVirtualEnvironment) {
  const std::vector<ExpectedPackage> packages{
      {"numpy", "numpy", ZORVELA_TEST_NUMPY_VERSION},
      {"zorvela_launch_probe", "zorvela_launch_probe", ZORVELA_VERSION},
      {"zorvela_not_built", "zorvela_not_built", "1.0.0"},
      {"numpy", "numpy", "9.9.9"},
  };
  const auto r = check_runtime_readiness(packages);
  EXPECT_TRUE(r.python_available);
  EXPECT_TRUE(r.python_compatible);
  EXPECT_FALSE(r.virtual_environment);
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.python_executable, std::optional<std::string>(ZORVELA_TEST_PYTHON));
  ASSERT_EQ(r.dependencies.size(), 4u);
  EXPECT_TRUE(r.dependencies[0].installed);
  EXPECT_EQ(r.dependencies[0].version, std::optional<std::string>(ZORVELA_TEST_NUMPY_VERSION));
  EXPECT_TRUE(r.dependencies[1].installed) << r.dependencies[1].detail.value_or("");
  EXPECT_FALSE(r.dependencies[2].installed);
  EXPECT_EQ(r.dependencies[2].version, std::nullopt);
  EXPECT_EQ(r.dependencies[2].detail, std::optional<std::string>("No module named 'zorvela_not_built'"));
  // The first answer for a name is taken.
  EXPECT_TRUE(r.dependencies[3].installed);
  EXPECT_EQ(r.runtime_root, python_runtime_paths(root).string());
  EXPECT_TRUE(r.runtime_writable);
  EXPECT_TRUE(r.available_space_bytes.has_value());
  EXPECT_FALSE(r.gpu_profile_available);

  const auto wrong = check_runtime_readiness({{"numpy", "numpy", "9.9.9"}});
  EXPECT_FALSE(wrong.dependencies[0].installed);
  EXPECT_EQ(wrong.dependencies[0].detail,
            std::optional<std::string>("Expected 9.9.9, found " + std::string(ZORVELA_TEST_NUMPY_VERSION)));
}

TEST_F(ReadinessFixture, DetectorProbeImportsFromTheProtectedFolderFirst) {
  auto r = check_runtime_readiness({});
  EXPECT_EQ(r.detector_runtime.device_name, "unknown");
  EXPECT_EQ(r.detector_runtime.detail,
            std::optional<std::string>("Detector runtime probe failed: No module named 'detection_core'"));
  EXPECT_TRUE(r.ready == false);

  // The folder is written into the script text, before the interpreter's own
  // search path.
  fsys::create_directories(tmp / "fish");
  write_text(tmp / "fish" / "detection_core.py",
             "def probe_detector_runtime(folder):\n    return {'device_name': 'elsewhere'}\n");
  env.set("PYTHONPATH", (tmp / "fish").string());
  EXPECT_NE(detector_probe_script("/a \"b\"/local").find("sys.path.insert(0, \"/a \\\"b\\\"/local\")\n"),
            std::string::npos);

  write_text(
      root / "local" / "detection_core.py",
      "def probe_detector_runtime(folder):\n"
      "    return {'gpu_available': False, 'cuda_provider_offered': 'yes', 'active_provider': 'CPUExecutionProvider',\n"
      "            'device_name': 'CPU', 'onnxruntime_package': None, 'onnxruntime_version': 3, 'detail': folder}\n");
  write_text(root / "local" / "requirements-gpu-cu128.txt", "");
  r = check_runtime_readiness({});
  EXPECT_EQ(r.detector_runtime.device_name, "CPU");
  EXPECT_FALSE(r.detector_runtime.cuda_provider_offered);
  EXPECT_EQ(r.detector_runtime.active_provider, std::optional<std::string>("CPUExecutionProvider"));
  EXPECT_EQ(r.detector_runtime.onnxruntime_version, std::nullopt);
  EXPECT_EQ(r.detector_runtime.detail,
            std::optional<std::string>(protected_module_folder(fsys::canonical(root)).string()));
  EXPECT_TRUE(r.gpu_profile_available);
}

TEST_F(ReadinessFixture, NoInterpreterAtAll) {
  env.unset("ZORVELA_PYTHON");
  env.set("PATH", (tmp / "empty").string());
  const auto r = check_runtime_readiness({{"numpy", "numpy", "1"}});
  EXPECT_FALSE(r.python_available);
  EXPECT_FALSE(r.python_compatible);
  EXPECT_EQ(r.python_version, std::nullopt);
  EXPECT_FALSE(r.dependencies[0].installed);
  EXPECT_EQ(
      r.detector_runtime.detail,
      std::optional<std::string>("The detector runtime could not be probed, so the processing device is unknown."));
  const auto v = serialize_runtime_readiness(r);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "python_available", "python_compatible", "python_version",
                                            "python_executable", "virtual_environment", "runtime_root", "dependencies",
                                            "repair_supported", "gpu_profile_available", "detector_runtime",
                                            "runtime_writable", "available_space_bytes", "base_setup_space_bytes",
                                            "gpu_setup_space_bytes"}));
  EXPECT_EQ(
      json::dumps(v["dependencies"][0], json::compact()),
      R"({"name":"numpy","kind":"python-package","installed":false,"version":null,"path":null,"required":true,"detail":null,"expected_version":"1"})");
  EXPECT_EQ(v["base_setup_space_bytes"], 6442450944ull);
}

TEST_F(ReadinessFixture, WriteTestFallsBackToTheRuntimeRootWithoutADataFolder) {
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  const auto r = check_runtime_readiness({});
  EXPECT_TRUE(r.runtime_writable);
  EXPECT_EQ(r.runtime_root, (fsys::canonical(root) / ".venv").string());
}

TEST_F(ReadinessFixture, EnvironmentStatusGetsTheContractText) {
  // The text goes into the script as a literal: backslashes doubled, quotes
  // and line feeds escaped, carriage returns dropped.
  EXPECT_NE(environment_status_script("a\\\"b\r\nc").find("requirements_text = \"a\\\\\\\"b\\nc\"\n"),
            std::string::npos);
  write_text(root / "local" / "requirements.txt",
             "# \"quoted\" comment \\ '''\r\nNumPy>=1\r\n\r\nopencv-python\r\nzorvela-absent==2\r\n");
  const auto v = local_get_python_env_status();
  ASSERT_TRUE(v.is_object());
  EXPECT_FALSE(v["in_venv"].get<bool>());
  ASSERT_EQ(v["packages"].size(), 3u);
  EXPECT_EQ(v["packages"][0]["name"], "numpy");
  EXPECT_EQ(v["packages"][0]["installed"], true);
  EXPECT_EQ(v["packages"][1]["name"], "opencv_python");
  EXPECT_EQ(v["packages"][2]["name"], "zorvela_absent");
  EXPECT_EQ(v["packages"][2]["installed"], false);
  EXPECT_EQ(v["all_ok"], false);
}

TEST_F(ReadinessFixture, EnvironmentStatusOfAFailingScript) {
  const auto stub = tmp / "stub";
  write_text(stub, "#!/bin/sh\n/bin/cat >/dev/null\necho broken >&2\nexit 1\n");
  ::chmod(stub.c_str(), 0755);
  env.set("ZORVELA_PYTHON", stub.string());
  env.set("PATH", (tmp / "empty").string());
  // The gate fails too, so the last candidate would be used; put the stub there.
  fsys::create_directories(tmp / "empty");
  fsys::copy_file(stub, tmp / "empty" / "python3");
  const auto v = local_get_python_env_status();
  EXPECT_EQ(
      json::dumps(v, json::compact()),
      R"({"python_version":null,"python_executable":null,"in_venv":false,"venv_path":null,"packages":[],"all_ok":false,"error":"broken"})");
  // Decoded with replacement and trimmed of Unicode white space.
  write_text(tmp / "empty" / "python3",
             "#!/bin/sh\n/bin/cat >/dev/null\nprintf '\\343\\200\\200broken \\377\\302\\240\\n' >&2\nexit 1\n");
  ::chmod((tmp / "empty" / "python3").c_str(), 0755);
  EXPECT_EQ(local_get_python_env_status()["error"], "broken \xEF\xBF\xBD");

  env.set("PATH", (tmp / "nothing").string());
  try {
    local_get_python_env_status();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to run Python env check: ", 0), 0u);
  }
}
