#pragma once
// What the plate runtime and the plate tracker both take from Python: a
// video capture seen as the runtime's reader, and the plate run's request.
#include <memory>

#include "base/whole_number.h"
#include "common/binding.h"
#include "larva_plate_runtime/run.h"

namespace zorvela::binding {

namespace py = pybind11;

// A call into Python from inside a run. A KeyboardInterrupt or SystemExit
// leaves it as EndOfProcess, which the runs' clean-up lets pass untouched;
// ordinary errors stay as they are.
template <class Call>
decltype(auto) into_python(Call&& call) {
  try {
    return call();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) throw;
    throw larva_plate::EndOfProcess{std::current_exception()};
  }
}

// A run without the interpreter lock; the request to end the process that
// stopped it is raised again as Python raised it.
template <class Run>
json::Value run_unlocked(Run&& run) {
  try {
    py::gil_scoped_release release;
    return run();
  } catch (const larva_plate::EndOfProcess& e) {
    std::rethrow_exception(e.original);
  }
}

// A Python video capture (OpenCV's cv2.VideoCapture, or any object with its
// set/read/get methods) seen as the runtime's reader. The property numbers
// are OpenCV's, so the module need not import cv2.
class PyCaptureReader : public larva_plate::VideoReader {
 public:
  explicit PyCaptureReader(py::object capture) : capture_(std::move(capture)) {}
  bool seek(std::int64_t frame) override {
    return into_python(
        [&] { return py::bool_(capture_.attr("set")(1 /* CAP_PROP_POS_FRAMES */, static_cast<double>(frame))); });
  }
  bool read(cv::Mat& bgr) override {
    const py::tuple result = into_python([&] { return py::tuple(capture_.attr("read")()); });
    if (result.size() != 2 || !py::bool_(result[0]) || result[1].is_none()) return false;
    frame_ = py::module_::import("numpy").attr("ascontiguousarray")(result[1], "uint8");
    if (frame_.ndim() != 2 && frame_.ndim() != 3)
      throw std::runtime_error("Zoza-larva plate source geometry changed during decoding");
    bgr = mat_view(frame_);  // valid until the next read
    return true;
  }
  double frame_count() const override { return get(7); }
  double fps() const override { return get(5); }
  double width() const override { return get(3); }
  double height() const override { return get(4); }

 private:
  double get(int property) const {
    return into_python([&] { return py::float_(capture_.attr("get")(property)); });
  }
  py::object capture_;
  py::array frame_;
};

// The task as from_python gives it, but a well's grid row or column that is
// an int past 64 bits keeps every digit, where from_python makes it a float.
inline json::Value plate_task_from_python(const py::object& task) {
  json::Value out = from_python(task);
  if (!py::isinstance<py::dict>(task) || !out.contains("tracking_arenas_json")) return out;
  const py::object arenas = task.attr("get")("tracking_arenas_json");
  json::Value& list = out["tracking_arenas_json"];
  if (!(py::isinstance<py::list>(arenas) || py::isinstance<py::tuple>(arenas)) || !list.is_array()) return out;
  std::size_t i = 0;
  for (const auto entry : arenas) {
    json::Value& converted = list[i++];
    if (!py::isinstance<py::dict>(entry) || !converted.contains("grid")) continue;
    const py::object grid = entry.attr("get")("grid");
    if (!py::isinstance<py::dict>(grid)) continue;
    for (const char* key : {"row", "column"}) {
      const py::object v = grid.attr("get")(key);
      int overflow = 0;
      if (!PyLong_Check(v.ptr()) || (PyLong_AsLongLongAndOverflow(v.ptr(), &overflow), overflow == 0)) continue;
      PyObject* digits = PyLong_Type.tp_repr(v.ptr());
      if (!digits) throw py::error_already_set();
      converted["grid"][key] = json::whole_number(py::reinterpret_steal<py::str>(digits).cast<std::string>());
    }
  }
  return out;
}

// The run's callbacks, called on this thread with the interpreter lock held.
inline larva_plate::RunRequest plate_run_request(const py::object& task, const py::object& v2_root,
                                                 const py::object& fish_root, const py::object& progress,
                                                 const py::object& cancelled, const py::object& preview_frame) {
  larva_plate::RunRequest rq;
  rq.task = plate_task_from_python(task);
  rq.v2_root = path_text(v2_root);
  rq.fish_root = path_text(fish_root);
  if (!progress.is_none())
    rq.progress = [progress](std::int64_t done, std::int64_t total, double fps, const std::string& stage,
                             const zorvela::json::Value& telemetry) {
      py::gil_scoped_acquire gil;
      into_python([&] { progress(done, total, fps, stage, to_python(telemetry)); });
    };
  if (!cancelled.is_none())
    rq.cancelled = [cancelled] {
      py::gil_scoped_acquire gil;
      return into_python([&] { return py::bool_(cancelled()).cast<bool>(); });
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
        into_python([&] { preview_frame(renderer); });
      } catch (...) {
        *valid = false;
        throw;
      }
      *valid = false;
    };
  return rq;
}

}  // namespace zorvela::binding
