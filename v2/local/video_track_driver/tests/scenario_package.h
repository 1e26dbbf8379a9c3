/*
 * Builds the signed-package setting for driver tests: install() copies the fixture entry and
 * writes a matching manifest, job() writes a task naming that package, and run() starts the driver
 * on it. The package root returned by install() goes into job(), and the folder job() returns goes
 * into options() or run(). One object holds one data home and one runtime, so its jobs share the
 * lease locks and the track path.
 */
#pragma once
// Test-only: the fixture scenario package installed as the registry installs
// it, under a scratch data home, and driver jobs that name it.
#include <chrono>
#include <functional>
#include <string>

#include "base/digest.h"
#include "gpu_lease/gpu_lease.h"
#include "scratch_runtime.h"

namespace zorvela::video_track_driver::testing_support {

inline const stdfs::path kEntry =
    stdfs::path(ZORVELA_TEST_CURRENT_SOURCE_DIR) / "tests" / "scenario_fixture" / "entry.py";

class ScenarioJobs {
 public:
  // Must stay the folder the driver derives from XDG_DATA_HOME, which options() points at data_;
  // otherwise every package counts as lying outside.
  stdfs::path installed() const { return data_.path() / "Zorvela" / "Dariza" / "scenarios" / "installed"; }

  // The fixture package as the registry installs it; `edit` may change the
  // entry's manifest record or the folder before use.
  stdfs::path install(const std::string& version,
                      const std::function<void(json::Value& record, const stdfs::path& root)>& edit = {},
                      stdfs::path root = {}) const {
    // A caller's own root lets a test place the package outside the installed folder.
    if (root.empty()) root = installed() / "pkg.fixture" / version;
    stdfs::create_directories(root);
    const std::string code = zorvela::testing::read_text(kEntry);
    zorvela::testing::write_text(root / "entry.py", code);
    json::Value record = json::Value::object();
    record["path"] = "entry.py";
    record["bytes"] = static_cast<std::int64_t>(code.size());
    record["sha256"] = sha256_hex(code);
    // Runs after entry.py is written and its record filled in, but before the manifest is saved,
    // so a change to the record reaches the manifest and can contradict the file.
    if (edit) edit(record, root);
    json::Value manifest = json::Value::object();
    manifest["package_id"] = "pkg.fixture";
    manifest["files"] = json::Value::array({record});
    zorvela::testing::write_text(root / "manifest.json", json::dumps(manifest));
    return root;
  }

  stdfs::path job(const std::string& name, const stdfs::path& root, const std::string& callable,
                  const std::string& extra = "{}") const {
    json::Value task = json::loads(R"({"video_ident": "vid1", "project_ident": "proj",
      "scenario_tracking_abi": "zorvela-tracking-python-v1", "scenario_tracking_entrypoint": "entry.py",
      "scenario_package_id": "pkg.fixture", "scenario_package_version": "1.0.0"})");
    task["scenario_package_root"] = root.string();
    task["scenario_tracking_callable"] = callable;
    // Has to equal the folder rt_.job() makes for this name: the fixture writes its records here,
    // and tests read them from the returned path.
    const stdfs::path folder = rt_.root() / "jobs" / name;
    task["fixture_job"] = folder.string();
    task["fixture_status_file"] = zorvela::job_folder::status_file(folder).string();
    task["fixture_control_file"] = zorvela::job_folder::control_file(folder).string();
    // Merged last, so `extra` can override every default above, such as the entrypoint.
    task.update(json::loads(extra));
    return rt_.job(name, task);
  }

  proc::SpawnOptions options(const stdfs::path& job) const {
    auto o = rt_.options({std::string(zorvela::job_folder::kTaskFile), "server"}, job);
    o.env["XDG_DATA_HOME"] = data_.str();
    o.env["FIXTURE_IMPORT_LOG"] = (job / "imports.log").string();
    return o;
  }
  proc::RunResult run(const stdfs::path& job) const { return proc::run(options(job), std::chrono::seconds(60)); }

  // Tries to take the lease from the same lock folder the driver uses. Success means nobody holds
  // it, and the release leaves it free for the next job.
  bool lease_free() const {
    gpu_lease::GpuLease probe("probe", rt_.locks());
    const bool held = probe.try_lock();
    probe.release();
    return held;
  }
  const ScratchRuntime& rt() const { return rt_; }
  // "proj" and "vid1" repeat the project_ident and video_ident set in job(), so the two places
  // must change together.
  stdfs::path track() const { return rt_.v2_root() / "tracks" / "proj" / "vid1.track"; }

 private:
  ScratchRuntime rt_;
  zorvela::testing::TempDir data_;
};

}  // namespace zorvela::video_track_driver::testing_support
