/*
 * Runs the repair from start to finish against a real runtime root, then drives it into its
 * refusals. The fixture's sink turns each progress payload into a phase, an index and a percent,
 * and gathers the operation ids, so a test can compare the whole course of a run as one string.
 * The environment variables decide which interpreter, data folder and dependency contract the
 * repair sees, and they must be set before the repair is called.
 */
#include "dependency_manager/repair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime_paths/runtime_paths.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::runtime;
using zorvela::testing::read_text;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;

namespace {

struct Event {
  std::string phase;
  int index;
  // Kept as JSON because a failed step sends null instead of a number.
  json::Value percent;
};

struct RepairFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv env;
  std::vector<Event> events;
  // A set, so its size is the number of separate runs seen.
  std::set<std::string> ids;
  EventEmitter sink = [this](const std::string& name, const std::string& payload) {
    EXPECT_EQ(name, "runtime-setup-progress");
    const auto v = json::loads(payload);
    events.push_back({v["phase"].get<std::string>(), v["phase_index"].get<int>(), v["percent"]});
    ids.insert(v["operation_id"].get<std::string>());
  };
  void SetUp() override {
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("PATH", "/usr/bin:/bin");
    env.set("ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT);
    // Values inherited from the caller's shell could otherwise change which Python or modules the
    // repair uses.
    env.unset("ZORVELA_PYTHON");
    env.unset("PYTHONPATH");
  }
  // Gives entries such as "preflight,1,2;" in order of arrival, with a missing percent written as
  // null.
  std::string sequence() const {
    std::string out;
    for (const auto& e : events) out += e.phase + "," + std::to_string(e.index) + "," + json::dumps(e.percent) + ";";
    return out;
  }
};

}  // namespace

TEST_F(RepairFixture, RepairsTheBuildRuntimeIntoAReadyEnvironment) {
  const auto root = resolve_runtime_root();
  ASSERT_EQ(root, fsys::canonical(ZORVELA_TEST_RUNTIME_ROOT));
  // An environment folder without its interpreter is damaged: moved aside, then made anew.
  const auto environment = python_runtime_paths(root);
  fsys::create_directories(environment);

  const auto reply = local_repair_runtime({{"installPython", false}, {"includeGpu", false}}, sink);
  // The percent only rises, but the index does not: preflight reports 1, then 2 while looking at
  // the interpreter stage, then 1 again.
  EXPECT_EQ(sequence(),
            "preflight,1,2;preflight,2,30;preflight,1,32;environment,4,48;environment,4,56;package_tools,5,58;"
            "packages,6,64;packages,6,82;verification,8,94;complete,8,100;");
  EXPECT_EQ(ids.size(), 1u);
  // The flag must be clear again after a run, or the next repair would be refused.
  EXPECT_FALSE(is_runtime_repair_running());

  const auto& readiness = reply["readiness"];
  EXPECT_TRUE(readiness["python_compatible"].get<bool>());
  EXPECT_TRUE(readiness["virtual_environment"].get<bool>());
  EXPECT_EQ(readiness["python_executable"], (environment / "bin" / "python").string());
  ASSERT_FALSE(readiness["dependencies"].empty());
  for (const auto& d : readiness["dependencies"]) EXPECT_TRUE(d["installed"].get<bool>()) << json::dumps(d);
  EXPECT_TRUE(reply["ready"].get<bool>()) << json::dumps(readiness);
  EXPECT_EQ(reply["summary"],
            "Python and shared scientific runtime packages are ready. Scenario models are managed separately.");
  EXPECT_NE(reply["log_tail"].get<std::string>().find("Damaged Python environment moved to "), std::string::npos);
  // The fingerprint stored in the environment must match the contract digest of the runtime root
  // it was built from.
  EXPECT_EQ(read_text(environment / ".zorvela-runtime-fingerprint"), runtime_fingerprint_text(*contract_digest(root)));
  // The damaged folder is kept in quarantine rather than deleted, and there is just one.
  EXPECT_EQ(
      std::distance(fsys::directory_iterator(runtime_cache_dir() / "venv-quarantine"), fsys::directory_iterator()), 1);

  // The readiness command sees the same environment afterwards.
  const auto again = local_get_runtime_readiness();
  EXPECT_TRUE(again["ready"].get<bool>());
  // The reported runtime_root is the Python environment, not the root that holds the contract.
  EXPECT_EQ(again["runtime_root"], environment.string());

  // The GPU step needs its profile, after the base packages were installed. It also needs 16 GB free,
  // which a busy build machine may not have: then the space refusal comes first, in preflight.
  events.clear();
  const auto free = drive_free_space(tmp.path());
  ASSERT_TRUE(free.has_value());
  constexpr std::uint64_t gpu_space = 16ull << 30, margin = 1ull << 30;
  // The margin allows for free space that shifts between this reading and the repair's own check.
  // In units of 1 << 30 bytes, 20 free means room and 14 means tight, since 14 + 1 < 16; at 16.5
  // neither holds and both messages are accepted.
  const bool room = *free >= gpu_space + margin, tight = *free + margin < gpu_space;
  const std::string profile = "The CUDA dependency profile is not included in this release.";
  const std::string space = "Tracking setup needs at least 16 GB of free space on this drive.";
  std::string what;
  try {
    local_repair_runtime({{"installPython", false}, {"includeGpu", true}}, sink);
    FAIL();
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().phase, "failed");
  // The event just before "failed" tells which phase the run had reached; the size check above
  // keeps this index valid.
  const auto before = events[events.size() - 2].phase;
  if (room) {
    EXPECT_EQ(what, profile);
    EXPECT_EQ(before, "packages");
  } else if (tight) {
    EXPECT_EQ(what, space);
    EXPECT_EQ(before, "preflight");
  } else {
    EXPECT_TRUE(what == profile || what == space) << what;
  }
  // The second run adds its own id to the one from the first.
  EXPECT_EQ(ids.size(), 2u);
}

TEST_F(RepairFixture, MissingInterpreterWithoutInstallPermission) {
  // This folder is never created, so no interpreter can be found through PATH.
  env.set("PATH", (tmp / "empty").string());
  try {
    local_repair_runtime({{"installPython", false}, {"includeGpu", false}}, sink);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "The required CPython " + runtime_python_version() +
                                         " runtime was not found. Enable \u201cInstall Python when missing\u201d and "
                                         "run repair again.");
  }
  // Failure reports the last index, 8, with no percent, so a reader must take the phase name and
  // not the index as the sign of completion.
  EXPECT_EQ(sequence(), "preflight,1,2;preflight,2,30;preflight,1,32;failed,8,null;");
  // The error text also stays in the snapshot, where it can be read after the events have gone by.
  EXPECT_EQ(latest_setup_progress()->detail,
            std::optional<std::string>(std::string("The required CPython ") + runtime_python_version() +
                                       " runtime was not found. Enable \u201cInstall "
                                       "Python when missing\u201d and run repair again."));
  EXPECT_FALSE(is_runtime_repair_running());
}

TEST_F(RepairFixture, PreflightRefusals) {
  const auto root = tmp / "root";
  // A directory is created under the file's name: the path exists, yet it counts as missing
  // because it is not a regular file.
  fsys::create_directories(root / "local" / "requirements.txt");
  env.set("ZORVELA_RUNTIME_ROOT", root.string());
  // The job is run directly, without local_repair_runtime, so the RepairFailure type itself can be
  // caught.
  const auto job = RuntimeRepairJob{make_setup_progress_reporter(sink), false, false, std::nullopt};
  try {
    run_runtime_repair_job(job);
    FAIL();
  } catch (const RepairFailure& e) {
    EXPECT_EQ(std::string(e.what()),
              "Dependency contract is missing: " + (root / "local" / "requirements.txt").string() +
                  ". Update or reinstall the portable package.");
  }
  // With both variables gone there is no base for the data folder. The contract is still broken,
  // so the different message shows that the data folder is resolved first.
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  try {
    run_runtime_repair_job(job);
    FAIL();
  } catch (const RepairFailure& e) {
    EXPECT_STREQ(e.what(), "Cannot resolve the Windows local application data directory.");
  }
}
