#pragma once
// The plate run's request from Python arguments; shared by the two modules
// that start the run from Python (the plate runtime and the plate tracker).
#include <memory>

#include "common/binding.h"
#include "larva_plate_runtime/run.h"

namespace zorvela::binding {

namespace py = pybind11;

// The run's callbacks, called on this thread with the interpreter lock held.
inline larva_plate::RunRequest plate_run_request(const py::object& task, const py::object& v2_root, const py::object& fish_root,
                       const py::object& progress, const py::object& cancelled, const py::object& preview_frame) {
  larva_plate::RunRequest rq;
  rq.task = from_python(task);
  rq.v2_root = path_text(v2_root);
  rq.fish_root = path_text(fish_root);
  if (!progress.is_none())
    rq.progress = [progress](std::int64_t done, std::int64_t total, double fps, const std::string& stage,
                             const zorvela::json::Value& telemetry) {
      py::gil_scoped_acquire gil;
      progress(done, total, fps, stage, to_python(telemetry));
    };
  if (!cancelled.is_none())
    rq.cancelled = [cancelled] {
      py::gil_scoped_acquire gil;
      return py::bool_(cancelled()).cast<bool>();
    };
  if (!preview_frame.is_none())
    rq.preview_frame = [preview_frame](const std::function<cv::Mat()>& make) {
      py::gil_scoped_acquire gil;
      auto valid = std::make_shared<bool>(true);
      const auto* producer = &make;
      py::cpp_function renderer([valid, producer]() -> py::object {
        if (!*valid) throw std::runtime_error("The preview renderer is valid only during its callback");
        cv::Mat image;
        {
          py::gil_scoped_release release;
          image = (*producer)();
        }
        return to_array(image);
      });
      try {
        preview_frame(renderer);
      } catch (...) {
        *valid = false;
        throw;
      }
      *valid = false;
    };
  return rq;
}


}  // namespace zorvela::binding
