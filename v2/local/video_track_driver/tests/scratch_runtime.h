#pragma once
// Test-only: an installation folder of its own for driver runs, so that the
// driver's v2_root and fish root are scratch folders. v2/local links the built
// module and its libraries; fish holds the stand-in tracker of tests/standin.
#include <filesystem>
#include <map>
#include <string>

#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"

namespace zorvela::video_track_driver::testing_support {

namespace stdfs = std::filesystem;

class ScratchRuntime {
 public:
  enum class Form { Script, Protected, Missing, RealTracker };

  explicit ScratchRuntime(Form form = Form::Script) {
    local_ = root() / "v2" / "local";
    stdfs::create_directories(local_);
    stdfs::create_directories(fish());
    stdfs::path built = ZORVELA_TEST_LOCAL_DIR;
    // The driver and every compiled module beside it, as an installed runtime
    // holds them (the driver binds its neighbours at load); the tracker is
    // each form's own (below).
    for (const auto& e : stdfs::directory_iterator(built)) {
      const std::string name = e.path().filename().string();
      if (name.find(".cpython") != std::string::npos && name.ends_with(".so") &&
          name.rfind("sidepair_tracker.", 0) != 0)
        stdfs::create_symlink(e.path(), local_ / e.path().filename());
    }
    stdfs::create_directory_symlink(built / "lib", local_ / "lib");
    stdfs::path standin = stdfs::path(ZORVELA_TEST_CURRENT_SOURCE_DIR) / "tests" / "standin" / "sidepair_tracker.py";
    if (form == Form::RealTracker) {
      // The compiled tracker as the build made it; its libraries sit beside it.
      for (const auto& e : stdfs::directory_iterator(built))
        if (e.path().filename().string().rfind("sidepair_tracker.cpython", 0) == 0)
          stdfs::create_symlink(e.path(), fish() / e.path().filename());
      stdfs::create_directory_symlink(built / "lib", fish() / "lib");
    } else if (form != Form::Missing) {
      stdfs::copy_file(standin, fish() / "sidepair_tracker.py");
      zorvela::testing::link_job_folder_names(fish());
    }
    // Matches the protected module pattern but is no importable module, so
    // the import finds the stand-in script through PYTHONPATH.
    if (form == Form::Protected) zorvela::testing::write_text(fish() / "sidepair_tracker_marker.so", "");
  }

  static bool real_tracker_built() {
    for (const auto& e : stdfs::directory_iterator(ZORVELA_TEST_LOCAL_DIR))
      if (e.path().filename().string().rfind("sidepair_tracker.cpython", 0) == 0) return true;
    return false;
  }

  stdfs::path root() const { return dir_.path(); }
  stdfs::path v2_root() const { return stdfs::canonical(root()) / "v2"; }
  stdfs::path fish() const { return root() / "fish"; }
  stdfs::path locks() const { return root() / "locks"; }

  // A job folder with its task file.
  stdfs::path job(const std::string& name, const json::Value& task) const {
    auto folder = root() / "jobs" / name;
    stdfs::create_directories(folder);
    zorvela::testing::write_text(folder / zorvela::job_folder::kTaskFile, json::dumps(task));
    return folder;
  }

  proc::SpawnOptions options(const std::vector<std::string>& args, const stdfs::path& cwd) const {
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON, "-c", "import video_track_driver as d; raise SystemExit(d.main())"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["PYTHONPATH"] = local_.string();
    o.env["ZORVELA_SCIENTIFIC_GPU_LOCK_DIR"] = locks().string();
    o.cwd = cwd.string();
    return o;
  }

  // The driver as the desktop starts it: the task file's path and "server".
  proc::RunResult run(const stdfs::path& job,
                      std::vector<std::string> args = {std::string(zorvela::job_folder::kTaskFile), "server"}) const {
    return proc::run(options(args, job), std::chrono::seconds(60));
  }
  proc::Child start(const stdfs::path& job) const {
    auto o = options({std::string(zorvela::job_folder::kTaskFile), "server"}, job);
    // A file, not a pipe: a chatty child must never stall on a full pipe.
    o.stdout_mode = proc::Stream::File;
    o.stdout_path = (job / "driver.log").string();
    o.merge_stderr = true;
    return proc::spawn(o);
  }

 private:
  zorvela::testing::TempDir dir_;
  stdfs::path local_;
};

}  // namespace zorvela::video_track_driver::testing_support
