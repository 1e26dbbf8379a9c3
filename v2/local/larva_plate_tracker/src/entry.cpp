/*
 * Picks the tracker for a fry plate task and runs it. The dispatch step reads the task's JSON for
 * a fish root and a detector profile, and the entry function writes the chosen root into its own
 * copy of the request before either branch sees it. The V17 branch is called directly, while the
 * V57 branch lives in a shared library that is opened on first use.
 */
#include "larva_plate_tracker/entry.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "base/pyvalue.h"
#include "base/text.h"
#include "common/pyrepr.h"
#include "detection_core/profiles.h"
#include "larva_plate_runtime/run.h"
#include "larva_plate_tracker/run.h"

namespace zorvela::larva_plate_tracker {

namespace stdfs = std::filesystem;

namespace {

// A non-object task, an absent key and a falsy value such as null all give an empty string, so
// callers test only for emptiness.
std::string member_text(const json::Value& task, const char* key) {
  if (!task.is_object() || !task.contains(key) || !py::truthy(task.at(key))) return {};
  return task_text(task.at(key));
}

using V57Run = void (*)(const larva_plate::RunRequest*, json::Value*);

V57Run load_v57() {
  static std::mutex lock;
  static V57Run run = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  // Only a successful lookup is cached: after a throw below, run is still null and the next call
  // tries again.
  if (run) return run;
  // Our library lies in local/lib, the plate runtime's beside it.
  const std::string path =
      (stdfs::path(detection_core::module_dir()) / "lib" / "libzorvela_larva_plate_runtime.so").string();
  if (!stdfs::exists(path)) throw ModuleUnavailable("No module named 'larva_plate_runtime'");
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* err = dlerror();
    throw ModuleUnavailable(std::string("cannot load larva_plate_runtime: ") + (err ? err : "unknown error"));
  }
  // dlsym carries no type, so V57Run must match the exported function's signature; the compiler
  // cannot check it.
  run = reinterpret_cast<V57Run>(dlsym(handle, "zorvela_run_fry_plate_v57_tracking"));
  if (!run) throw ModuleUnavailable("cannot import name 'run_fry_plate_v57_tracking' from 'larva_plate_runtime'");
  return run;
}

}  // namespace

std::string task_text(const json::Value& v) { return pyrepr::str(pyrepr::from_json(v)); }

Dispatch dispatch(const json::Value& task, const std::string& fish_root) {
  Dispatch d{Branch::V17, fish_root};
  const std::string package_root(text::py_strip(member_text(task, "scenario_package_root")));
  if (!package_root.empty()) {
    std::error_code ec;
    const stdfs::path fish = stdfs::path(package_root) / "fish";
    // With the error_code overload, a path that cannot be examined counts as no directory, and the
    // caller's fish_root stays.
    if (stdfs::is_directory(fish, ec)) d.fish_root = fish.string();
  }
  std::string profile = member_text(task, "detector_profile_id");
  if (profile.empty()) profile = MODEL_ID;
  if (profile == MODEL_ID) return d;
  if (profile == V57_MODEL_ID) {
    d.branch = Branch::V57;
    return d;
  }
  throw std::invalid_argument("Unsupported fry plate detector profile: " + profile);
}

json::Value run_v57(const larva_plate::RunRequest& request) {
  const V57Run run = load_v57();
  json::Value out;
  run(&request, &out);
  return out;
}

json::Value run_fry_plate_tracking(larva_plate::RunRequest request) {
  const Dispatch d = dispatch(request.task, request.fish_root);
  request.fish_root = d.fish_root;
  if (d.branch == Branch::V57) return run_v57(request);
  // Set only past the V57 return, so that branch gets the integrity value the caller passed.
  request.integrity = detection_core::product_model_integrity().fry_plate_pose_v17;
  return run_v17(request);
}

}  // namespace zorvela::larva_plate_tracker
