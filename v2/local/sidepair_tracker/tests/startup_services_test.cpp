// The services a run binds at its start, on the module's Python surface: the
// owning modules' own objects, imported when first read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/support.h"

namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;

namespace {

const char* const kServices = R"(
SERVICES = {
    "detection_core": ["resolve_detector_config", "load_detection_core"],
    "detect_region": ["extract_detect_region"],
    "tracker_timing": ["TrackerTimingProfiler"],
    "track_measure": ["MeasurementIntegrityFilter", "normalize_confidence"],
    "sidepair_functions": ["DATASET_CAPTURE", "trace"],
    "pose_class_runtime": ["load_pose_classifier"],
    "run_logbook": ["get_logger"],
    "nn_image_helpers": ["BrightnessContrast_controller", "BrightnessContrast", "loadimg"],
}
)";

TEST(StartupServices, AreTheOwningModulesObjects) {
  auto r = zt::run_python(std::string(kServices) + R"(
import importlib, sys
import sidepair_tracker as t
# Importing the tracker binds none of them yet.
print([m for m in SERVICES if m in sys.modules and m != "sidepair_functions"])
for module, names in SERVICES.items():
    for name in names:
        assert name in dir(t), name
        assert getattr(t, name) is getattr(importlib.import_module(module), name), name
        assert name in vars(t), name
p = t.TrackerTimingProfiler(150)
print(p.report_every_frames, t.normalize_confidence(85), t.MeasurementIntegrityFilter(fps=0).process(None, None, detected=False).qc_status)
print(hasattr(t, "no_such_service"))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n150 0.85 missing\nFalse\n");
}

// The run takes in every public name of the library; before a run the
// tracker's `logger` is still its own, and importing opens no log file.
TEST(StartupServices, EveryPublicNameOfTheLibrary) {
  zt::TempDir dir;
  auto r = zt::run_python(R"(
import logging, os
import sidepair_tracker as t
print(t.logger.name, t.logger is logging.getLogger("sidepair_tracker"), t.logger.handlers, os.listdir("."))
import sidepair_functions as f
public = [n for n in dir(f) if not n.startswith("_")]
print([n for n in public if n not in dir(t)])
print([n for n in public if getattr(t, n) is not getattr(f, n)])
print(os.path.samefile(t.FISH_DIR, os.path.dirname(t.__file__)))
)",
                          {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "sidepair_tracker True [] []\n[]\n['logger']\nTrue\n");
}

// A runtime that holds only the tracker still loads it and starts a run;
// reading a service whose module is absent names that module.
TEST(StartupServices, TrackerOnlyRuntimeLoads) {
  zt::TempDir dir;
  const stdfs::path local = ZORVELA_TEST_LOCAL_DIR;
  for (const auto& e : stdfs::directory_iterator(local))
    if (e.path().filename().string().rfind("sidepair_tracker.cpython", 0) == 0)
      stdfs::create_symlink(e.path(), dir / e.path().filename());
  stdfs::create_directory_symlink(local / "lib", dir / "lib");
  auto r = zt::run_python(std::string(kServices) + R"(
import sidepair_tracker as t
print(callable(t.main), all(n in dir(t) for names in SERVICES.values() for n in names))
print(all(n in dir(t) for n in ("logger", "FISH_DIR", "TrackStorage")), t.logger.name)
for name in ("TrackerTimingProfiler", "load_detection_core", "TrackStorage"):
    try:
        getattr(t, name)
    except ModuleNotFoundError as e:
        print(e)
)",
                          {}, {{"PYTHONPATH", dir.str()}}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "True True\nTrue sidepair_tracker\nNo module named 'tracker_timing'\nNo module named 'detection_core'\n"
            "No module named 'sidepair_functions'\n");
}

}  // namespace
