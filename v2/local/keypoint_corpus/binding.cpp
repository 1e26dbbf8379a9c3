#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/binding.h"
#include "common/os_error_binding.h"
#include "common/pyrepr_binding.h"
#include "keypoint_corpus/corpus.h"

namespace kc = zorvela::keypoint_corpus;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

// A Python integer beyond 64 bits reads as float() reads it: the nearest
// double, or float()'s OverflowError past the doubles, which reaches the caller.
zorvela::pyrepr::Value number_literal(py::handle v) {
  if (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return zorvela::pyrepr::Value(py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>());
  }
  return binding::literal_from_python(v);
}

}  // namespace

PYBIND11_MODULE(keypoint_corpus, m) {
  m.doc() = "Fish-pose labelling data sets from tracked videos";
  binding::add_os_error_translator();
  // The track reader comes from the enrichment module (or its package path
  // when the plain name is not found); without it this module cannot load.
  py::module_ reader;
  try {
    reader = py::module_::import("posture_annotate");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    reader = py::module_::import("v2.local.posture_annotate");
  }
  m.attr("load_track_rows") = reader.attr("load_track_rows");
  m.attr("DATASET_SCHEMA") = kc::DATASET_SCHEMA;

  m.def(
      "_finite_float",
      // The default comes back as given (an integer stays an integer).
      [](py::handle v, py::object d) -> py::object {
        const auto r = kc::finite_float(number_literal(v), std::nullopt);
        return r ? py::float_(*r) : d;
      },
      py::arg("value"), py::arg("default") = py::none());
  m.def(
      "_finite_int",
      // int() of the double, so a number past 64 bits keeps its size; the default comes back as given.
      [](py::handle v, py::object d) -> py::object {
        const auto r = kc::finite_float(number_literal(v), std::nullopt);
        if (!r) return d;
        return py::reinterpret_steal<py::object>(PyLong_FromDouble(*r));
      },
      py::arg("value"), py::arg("default") = 0);
  m.def(
      "_slug", [](py::handle v, const std::string& fallback) { return kc::slug(binding::from_python(v), fallback); },
      py::arg("value"), py::arg("fallback") = "item");
  m.def(
      "_crop_rect",
      [](std::int64_t fw, std::int64_t fh, double x, double y, std::optional<double> w, std::optional<double> h,
         std::int64_t crop_size, double margin) {
        auto r = kc::crop_rect(fw, fh, x, y, w, h, crop_size, margin);
        return py::make_tuple(r.left, r.top, r.right, r.bottom);
      },
      py::arg("frame_width"), py::arg("frame_height"), py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"),
      py::arg("crop_size"), py::arg("margin"));
  m.def(
      "_valid_track_rows",
      [](py::object track_path, std::int64_t warmup_frames) {
        auto rows = kc::valid_track_rows(binding::path_text(track_path), warmup_frames);
        py::list out;
        for (const auto& r : rows) out.append(binding::literal_to_python(r));
        return out;
      },
      py::arg("track_path"), py::kw_only(), py::arg("warmup_frames") = 0);
  m.def(
      "build_fish_pose_dataset",
      [](py::object summary_path, py::object output_dir, std::int64_t samples_per_video, std::int64_t max_videos,
         std::int64_t crop_size, double margin, std::int64_t warmup_frames, std::int64_t seed) {
        kc::BuildOptions o{binding::path_text(summary_path),
                           binding::path_text(output_dir),
                           samples_per_video,
                           max_videos,
                           crop_size,
                           margin,
                           warmup_frames,
                           seed};
        zorvela::json::Value result;
        {
          py::gil_scoped_release release;
          result = kc::build_fish_pose_dataset(o);
        }
        return binding::to_python(result);
      },
      py::kw_only(), py::arg("summary_path"), py::arg("output_dir"), py::arg("samples_per_video") = 3,
      py::arg("max_videos") = 0, py::arg("crop_size") = 180, py::arg("margin") = 2.4, py::arg("warmup_frames") = 100,
      py::arg("seed") = 11,
      "Builds a fish-pose labelling data set in output_dir from the tracked videos the summary file at summary_path "
      "lists: samples_per_video crops of crop_size pixels (margin times the body length) per video, from at most "
      "max_videos videos (0: all), skipping the first warmup_frames frames; seed fixes the choice. Returns the data "
      "set's manifest dict.");
  binding::register_py_errors();
  // 0 after a build, as a plain main() returns it; any other status leaves
  // through SystemExit, as the parser's and the build's failures do.
  binding::add_main_returning(
      m, "keypoint_corpus",
      [](const std::vector<std::string>& args, const std::string& prog) { return kc::main(args, prog); },
      "Runs the module's command line with sys.argv and returns 0 after a build.");
  binding::add_version(m);
}
