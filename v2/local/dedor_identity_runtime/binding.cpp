#include "common/binding.h"
#include "dedor_identity_runtime/runtime.h"

namespace py = pybind11;
namespace di = zorvela::dedor_identity;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

namespace {

py::tuple rect_tuple(const di::ArenaRect& r) { return py::make_tuple(r.x1, r.y1, r.x2, r.y2); }

di::ArenaRect rect_from(py::handle h) {
  auto seq = py::cast<std::vector<py::object>>(h);
  if (seq.size() != 4) throw py::value_error("arena_rect must hold four values");
  return {py::cast<int>(py::int_(seq[0])), py::cast<int>(py::int_(seq[1])), py::cast<int>(py::int_(seq[2])),
          py::cast<int>(py::int_(seq[3]))};
}

py::object validation_key(py::handle task) {
  if (!py::isinstance<py::dict>(task)) return py::none();
  return py::reinterpret_borrow<py::dict>(task).attr("get")("tracking_arena_validation_json");
}

py::object run(py::object task_data, py::object fish_root, py::object detections_path, py::object progress,
               py::object cancelled, py::object preview_frame) {
  di::RunRequest req;
  req.task_data = from_python(task_data);
  req.fish_root = zorvela::binding::path_text(fish_root);
  req.detections_path = zorvela::binding::path_text(detections_path);
  // Callbacks run on this thread with the interpreter lock held while they run.
  if (!progress.is_none())
    req.progress = [&progress](std::int64_t done, std::int64_t total, double fps) {
      py::gil_scoped_acquire gil;
      progress(done, total, fps);
    };
  if (!cancelled.is_none())
    req.cancelled = [&cancelled] {
      py::gil_scoped_acquire gil;
      return py::bool_(cancelled()).cast<bool>();
    };
  if (!preview_frame.is_none())
    req.preview_frame = [&preview_frame](const std::function<cv::Mat()>& make) {
      py::gil_scoped_acquire gil;
      auto valid = std::make_shared<bool>(true);
      const auto* producer = &make;
      py::cpp_function make_preview([valid, producer]() -> py::object {
        if (!*valid) throw std::runtime_error("The preview producer is valid only during its callback");
        cv::Mat image;
        {
          py::gil_scoped_release release;
          image = (*producer)();
        }
        return zorvela::binding::to_array(image);
      });
      try {
        preview_frame(make_preview);
      } catch (...) {
        *valid = false;
        throw;
      }
      *valid = false;
    };
  zorvela::json::Value result;
  {
    py::gil_scoped_release release;
    result = di::run_native_school_identity_video(req);
  }
  py::dict out = to_python(result);
  // The record comes back as the very mapping the task held.
  py::object given = validation_key(task_data);
  if (py::isinstance<py::dict>(given)) out["arena_validation"] = given;
  return out;
}

}  // namespace

PYBIND11_MODULE(dedor_identity_runtime, m) {
  m.doc() = "Shoal identity runtime: arena gate, body detection, identity embeddings and the detections sidecar.";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const di::FileNotFound& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const di::Interrupted& e) {
      PyErr_SetString(PyExc_InterruptedError, e.what());
    } catch (const di::Overflow& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const di::WrongType& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const di::InvalidValue& e) {
      if (e.cause().empty()) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return;
      }
      py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", e.what()));
      py::object cause =
          py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", e.cause().c_str()));
      PyException_SetCause(error.ptr(), cause.release().ptr());
      PyErr_SetObject(PyExc_ValueError, error.ptr());
    }
  });
  m.attr("RUNTIME_ID") = di::RUNTIME_ID;
  m.attr("BODY_DETECTOR_ID") = di::BODY_DETECTOR_ID;
  m.attr("RODIZA_ENCODER_ID") = di::RODIZA_ENCODER_ID;
  m.attr("ARENA_VALIDATION_SCHEMA") = di::ARENA_VALIDATION_SCHEMA;
  zorvela::binding::add_version(m);

  m.def(
      "_clamp01",
      [](py::object value) {
        if (py::isinstance<py::str>(value)) return di::clamp01_text(value.cast<std::string>());
        return di::clamp01(py::float_(value).cast<double>());
      },
      py::arg("value"));
  m.def(
      "_sha256", [](py::object path) { return di::file_sha256(zorvela::binding::path_text(path)); }, py::arg("path"));
  m.def(
      "_arena_rect",
      [](py::object task, int width, int height) {
        return rect_tuple(di::arena_rect(from_python(task), width, height));
      },
      py::arg("task_data"), py::arg("width"), py::arg("height"));
  m.def(
      "_confirmed_arena_validation",
      [](py::object task, int source_width, int source_height, py::object arena_rect) -> py::object {
        auto record =
            di::confirmed_arena_validation(from_python(task), source_width, source_height, rect_from(arena_rect));
        py::object given = validation_key(task);
        if (py::isinstance<py::dict>(given)) return given;
        return to_python(record);
      },
      py::arg("task_data"), py::kw_only(), py::arg("source_width"), py::arg("source_height"), py::arg("arena_rect"));
  m.def("run_native_school_identity_video", &run, py::kw_only(), py::arg("task_data"), py::arg("fish_root"),
        py::arg("detections_path"), py::arg("progress") = py::none(), py::arg("cancelled") = py::none(),
        py::arg("preview_frame") = py::none(),
        "Tracks the shoal of the task's video with identities kept through the whole recording: gates the arena, "
        "detects bodies, links identities by their embeddings and writes the detections sidecar at detections_path. "
        "progress, cancelled and preview_frame are optional callbacks. Returns the run's summary dict.");
}
