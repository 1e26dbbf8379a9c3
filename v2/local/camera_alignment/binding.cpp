/*
 * Exposes the camera alignment functions to Python as an extension module. Each wrapper turns its
 * Python arguments into plain C++ values, calls the library, and builds Python objects from the
 * result. The wrappers that decode video give up the interpreter lock for that time, so their
 * conversions must be finished before the release and the results built after the lock is held
 * again.
 */
#include <filesystem>

#include "base/json.h"
#include "camera_alignment/camera_alignment.h"
#include "common/binding.h"
#include "common/py_error.h"

namespace ca = zorvela::camera_alignment;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

// Reads whatever numpy can turn into float64 as one run of numbers in row order, so an array of
// shape (2, 3) gives six samples. The values are copied, and the result does not depend on the
// Python object staying alive.
std::vector<double> flat_series(py::handle values) {
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!a) throw py::error_already_set();
  std::vector<double> out(static_cast<std::size_t>(a.size()));
  std::copy(a.data(), a.data() + a.size(), out.begin());
  return out;
}

// Series, rates and the master id pass through the same str() conversion, so a camera keyed by the
// integer 1 is found when the master is given as 1 or as "1".
std::string key_text(py::handle key) { return py::str(key).cast<std::string>(); }

}  // namespace

PYBIND11_MODULE(camera_alignment, m) {
  m.doc() = "Stream time offsets of a multi-camera take from a synchronisation flash";
  binding::register_py_errors();

  m.def(
      "roi_to_pixels",
      [](std::int64_t frame_w, std::int64_t frame_h, py::handle roi_pct) {
        auto b = ca::roi_to_pixels(frame_w, frame_h, binding::from_python(roi_pct));
        return py::make_tuple(b.x1, b.y1, b.x2, b.y2);
      },
      py::arg("frame_w"), py::arg("frame_h"), py::arg("roi_pct"),
      "The region given in percent of the frame (a dict with x, y, width and height, numbers or decimal texts) as "
      "pixel bounds of a frame_w by frame_h frame: (x1, y1, x2, y2).");
  m.def(
      "sample_roi_mean_luminance",
      [](py::handle video_path, py::handle roi_pct, std::optional<std::int64_t> max_frames, std::int64_t stride) {
        const std::string path = binding::path_text(video_path);
        const zorvela::json::Value roi = binding::from_python(roi_pct);
        // Declared outside the inner block so that the samples outlive it: the lock is taken back
        // at the closing brace, and creating the numpy array without it would corrupt the
        // interpreter.
        ca::LuminanceSeries s;
        {
          py::gil_scoped_release release;
          s = ca::sample_roi_mean_luminance(path, roi, max_frames, stride);
        }
        py::array_t<double> arr(static_cast<py::ssize_t>(s.samples.size()));
        std::copy(s.samples.begin(), s.samples.end(), arr.mutable_data());
        return py::make_tuple(arr, s.fps);
      },
      py::arg("video_path"), py::arg("roi_pct"), py::arg("max_frames") = py::none(), py::arg("stride") = 1,
      "The mean grey level of the region in frames 0, stride, 2 * stride, ... of the video, at most max_frames "
      "samples. Returns (a one-dimensional float64 array, the video's frame rate).");
  m.def(
      "lag_frames_ref_vs_sig",
      [](py::handle ref, py::handle sig) { return ca::lag_frames_ref_vs_sig(flat_series(ref), flat_series(sig)); },
      py::arg("ref"), py::arg("sig"),
      "The lag in samples of the luminance series sig against the reference series ref (positive when the flash comes "
      "later in sig), from their normalised cross-correlation.");
  m.def(
      "offsets_ms_vs_master",
      [](py::dict series_by_camera, py::dict fps_by_camera, py::handle master_camera_id) {
        ca::ByCamera<std::vector<double>> series;
        for (auto [k, v] : series_by_camera) series.emplace_back(key_text(k), flat_series(v));
        ca::ByCamera<double> rates;
        // The items come out of the dict as bare handles; borrowing each as an object adds a
        // reference that is held during the cast.
        for (auto [k, v] : fps_by_camera)
          rates.emplace_back(key_text(k), py::reinterpret_borrow<py::object>(v).cast<double>());
        py::dict out;
        // A Python dict keeps insertion order, which is what carries the master's first place over
        // to the caller.
        for (const auto& [k, v] : ca::offsets_ms_vs_master(series, rates, key_text(master_camera_id)))
          out[py::str(k)] = v;
        return out;
      },
      py::arg("series_by_camera"), py::arg("fps_by_camera"), py::arg("master_camera_id"),
      "The milliseconds to add to each camera's frame times to align it with the master camera, from the luminance "
      "series and frame rates keyed by camera id. Returns a dict of camera id to offset, the master first with 0.0.");
  m.def(
      "estimate_offsets_from_take_dict",
      [](py::handle take, std::optional<std::int64_t> max_frames, std::int64_t stride) {
        // The whole document is copied out of Python here, so the measuring below touches no
        // Python object while other threads run. Passing max_frames as None removes the limit of
        // 5000 samples.
        const zorvela::json::Value t = binding::from_python(take);
        zorvela::json::Value report;
        {
          py::gil_scoped_release release;
          report = ca::estimate_offsets_from_take_dict(t, max_frames, stride);
        }
        return binding::to_python(report);
      },
      py::arg("take"), py::kw_only(), py::arg("max_frames") = 5000, py::arg("stride") = 1,
      "Estimates the time offsets of a multi-camera take document (masterCameraId, sync.flashRoiByCameraId, streams) "
      "from its synchronisation flash. Returns the offset report dict.");
  m.def(
      "_load_json_path",
      [](py::handle path) { return binding::to_python(ca::load_json_path(binding::path_text(path))); },
      py::arg("path"));
  m.def(
      "main",
      [](py::object argv_in) {
        // An explicit list is turned into text item by item, so paths and numbers may be given. It
        // must be a list or similar: a single string would be split into its characters. The texts
        // are complete before the lock is released.
        if (!argv_in.is_none()) {
          std::vector<std::string> args;
          for (auto a : argv_in) args.push_back(py::str(a).cast<std::string>());
          py::gil_scoped_release release;
          return ca::main(args, "camera_alignment.py");
        }
        // Without a list the program name is worked out at run time and captured by value for the
        // callback.
        const std::string prog = binding::program_name("camera_alignment");
        return binding::run_main([prog](const std::vector<std::string>& args) { return ca::main(args, prog); });
      },
      py::arg("argv") = py::none(), "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
