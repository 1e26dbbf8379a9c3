/*
 * Gives a test its own runtime on disk and points the process at it through environment variables
 * while the fixture lives. The folders hang off one temporary directory, and the helpers build
 * paths, tasks and status reads from it. The variables belong to the whole process, so two
 * fixtures alive at once would overwrite each other's.
 */
#pragma once
// A private runtime whose local folder holds the stand-in job script, an
// application-data folder, and tasks that pass the scenario gate.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "base/job_folder.h"
#include "base/json.h"
#include "testing/support.h"

namespace zorvela::testing {

class JobFixture {
 public:
  JobFixture() {
    // The folder has to exist first, since copy_file does not create parent folders.
    std::filesystem::create_directories(runtime_root() / "local");
    std::filesystem::copy_file(std::filesystem::path(ZORVELA_TEST_SOURCE_DIR) /
                                   "lab_console/src/capture_feeds/tests/stand_in/video_track_driver.py",
                               runtime_root() / "local" / "video_track_driver.py");
    link_job_folder_names(runtime_root() / "local");
    std::filesystem::create_directories(app_data());
    ::setenv("ZORVELA_RUNTIME_ROOT", runtime_root().c_str(), 1);
    ::setenv("ZORVELA_PYTHON", "/usr/bin/python3", 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data-home").c_str(), 1);
  }
  ~JobFixture() {
    ::unsetenv("ZORVELA_RUNTIME_ROOT");
    ::unsetenv("ZORVELA_PYTHON");
    ::unsetenv("XDG_DATA_HOME");
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path runtime_root() const { return dir_ / "runtime"; }
  std::filesystem::path app_data() const { return dir_ / "app-data"; }
  std::filesystem::path job(const std::string& video) const {
    return app_data() / zorvela::job_folder::kTrackingJobsFolder / video;
  }

  static json::Value task(const std::string& video, const std::string& project,
                          json::Value extra = json::Value::object()) {
    json::Value t = json::Value::object();
    t["experiment_scenario_id"] = "fry_plate_top";
    t["detector_profile_id"] = "zorvela-fry-plate-pose-v57";
    t["video_ident"] = video;
    t["project_ident"] = project;
    // Extra fields are applied last, so a test can replace a default such as the detector profile
    // as well as add new fields.
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
  }

  // A status file that is missing or does not parse reads as null, which lets a test poll while
  // the job is still starting.
  json::Value status(const std::string& video) const {
    try {
      return json::loads(read_text(job(video) / zorvela::job_folder::kStatusFile));
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  TempDir dir_;
};

// Writes a file, creating its folders.
inline void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  write_text(path, text);
}

// Ends every job that a test left in a job registry.
template <class Registry>
struct Reaper {
  // Held by reference, so the registry must be declared before the reaper; locals are destroyed in
  // reverse order, and the jobs then end while the registry still exists.
  Registry& registry;
  ~Reaper() {
    std::ostringstream quiet;
    registry.stop_all(quiet);
  }
};

}  // namespace zorvela::testing
