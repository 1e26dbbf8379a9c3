#include "base/digest.h"
#include "base/time.h"
#include "common/binding.h"
#include "common/track_writer.h"
#include "detection_core/profiles.h"
#include "larva_plate_tracker/entry.h"
#include "../larva_plate_runtime/run_request_binding.h"

namespace py = pybind11;
using namespace zorvela;
using namespace zorvela::larva_plate_tracker;

namespace {

// The pose runtime's names this module needs; a missing one fails the import.
void bind_pose_runtime(py::module_& m) {
  py::module_ pose = py::module_::import("larva_pose_runtime");
  for (const char* name : {"ORIENTATION_PROFILE", "RUNTIME_DECODER_ID", "decode_pose", "choose_local_or_global_pose",
                           "pose_requires_global_fallback", "reconcile_closed_loop_with_local_endpoint",
                           "refine_pose_with_dark_foreground", "stabilize_pose_orientation"}) {
    if (!py::hasattr(pose, name)) {
      PyErr_SetString(PyExc_ImportError,
                      ("cannot import name '" + std::string(name) + "' from 'larva_pose_runtime'").c_str());
      throw py::error_already_set();
    }
  }
}

py::object run(const py::object& task, const py::object& v2_root, const py::object& fish_root,
               const py::object& progress, const py::object& cancelled, const py::object& preview_frame) {
  const Dispatch d = dispatch(binding::from_python(task), binding::path_text(fish_root));
  if (d.branch == Branch::V17) run_v17_unavailable();
  larva_plate::RunRequest rq =
      binding::plate_run_request(task, v2_root, py::str(d.fish_root), progress, cancelled, preview_frame);
  json::Value result;
  {
    py::gil_scoped_release release;
    result = run_v57(rq);
  }
  return binding::to_python(result);
}

}  // namespace

PYBIND11_MODULE(larva_plate_tracker, m) {
  m.doc() = "Plate-larva tracking: one entry that hands each task to its plate detector's run.";
  binding::add_version(m);
  bind_pose_runtime(m);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ModuleUnavailable& e) {
      PyErr_SetString(PyExc_ModuleNotFoundError, e.what());
    } catch (const larva_plate::MissingFile& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const larva_plate::Interrupted& e) {
      PyErr_SetString(PyExc_InterruptedError, e.what());
    }
  });
  const auto& v17 = detection_core::product_model_integrity().fry_plate_pose_v17;
  m.attr("MODEL_ID") = MODEL_ID;
  m.attr("MODEL_FILENAME") = MODEL_FILENAME;
  m.attr("MODEL_SHA256") = v17.sha256;
  m.attr("MODEL_BYTES") = v17.bytes;
  m.attr("RUNTIME_VERSION") = RUNTIME_VERSION;
  m.attr("FAST_DECODER_ID") = FAST_DECODER_ID;
  m.attr("SCIENTIFIC_PROFILE_ID") = SCIENTIFIC_PROFILE_ID;
  m.attr("INPUT_SIZE") = INPUT_SIZE;
  m.attr("BODY_THRESHOLD") = BODY_THRESHOLD;
  m.attr("BACKGROUND_QUANTILE") = BACKGROUND_QUANTILE;
  m.attr("BACKGROUND_SAMPLES") = BACKGROUND_SAMPLES;
  m.attr("BACKGROUND_WINDOW_SECONDS") = BACKGROUND_WINDOW_SECONDS;
  m.attr("BLOCK_SECONDS") = BLOCK_SECONDS;
  m.attr("__all__") = py::list(py::make_tuple("run_fry_plate_tracking"));
  m.def("_utc_now", [] { return time::utc_iso_python(); });
  m.def("_sha256", [](const py::object& path) { return sha256_file_hex(binding::path_text(path)); });
  m.def("_safe_identifier", [](const std::string& value) { return track_file::safe_identifier(value); });
  m.def("_variant_id", [](const std::string& source_video_id, const py::object& well, long long count) {
    return track_file::variant_id(source_video_id, py::str(well.attr("id")).cast<std::string>(), count);
  });
  m.def("run_fry_plate_tracking", &run, py::kw_only(), py::arg("task_data"), py::arg("v2_root"), py::arg("fish_root"),
        py::arg("progress") = py::none(), py::arg("cancelled") = py::none(), py::arg("preview_frame") = py::none());
}
