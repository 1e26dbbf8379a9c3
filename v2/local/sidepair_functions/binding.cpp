// The two-sided tracking functions as a Python module.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <opencv2/core.hpp>

#include "common/binding.h"
#include "common/log_parents.h"
#include "common/os_error_binding.h"
#include "common/pyrepr_binding.h"
#include "sidepair_functions/classify.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/image_ops.h"
#include "sidepair_functions/logger.h"
#include "sidepair_functions/path_math.h"
#include "sidepair_functions/python_pose_model.h"
#include "sidepair_functions/track_storage.h"

namespace py = pybind11;
namespace sp = zorvela::sidepair;
using zorvela::binding::literal_from_python;
using zorvela::binding::literal_to_python;
using zorvela::binding::mat_view;
using zorvela::binding::to_array;
using zorvela::pyrepr::Value;

namespace {

// A Python classifier: called with a batch of one image and training=False.
using zorvela::sidepair::PythonPoseModel;

// The caller's own image reaches the model, whatever its element type and
// shape: only a batch axis is added in front of it.
class CallersImageModel : public PythonPoseModel {
 public:
  CallersImageModel(py::object model, py::object img) : PythonPoseModel(std::move(model)), img_(std::move(img)) {}
  std::vector<float> predict(const cv::Mat&) override { return scores_of(img_); }

 private:
  py::object img_;
};

cv::Mat image_arg(const py::array& a) { return mat_view(py::array::ensure(a, py::array::c_style)); }

// A storage's row buffer and tail as the interpreter's own lists: what a
// Python caller reads is the storage's list itself, a change made to it in
// place is the storage's, and an assigned list is used from then on. Rows and
// pairs are appended as they come, so a row costs the same however long the
// run. The trackers call in from threads that let the interpreter lock go, so
// every step takes it.
class PythonTrackLists : public sp::TrackStorageLists {
 public:
  PythonTrackLists() : frame(py::list()), tail(py::list()) {}
  ~PythonTrackLists() override {
    if (Py_IsInitialized() && !_Py_IsFinalizing()) {
      py::gil_scoped_acquire hold;
      frame = py::object();
      tail = py::object();
    } else {
      // After the interpreter is gone its objects are left as they are.
      frame.release();
      tail.release();
    }
  }

  void append_row(const std::string& text) override {
    py::gil_scoped_acquire hold;
    append(frame, py::str(text));
  }
  std::size_t row_count() override {
    py::gil_scoped_acquire hold;
    return py::len(frame);
  }
  std::string batch_text() override {
    py::gil_scoped_acquire hold;
    if (py::len(frame) == 0) return "";
    // The list notation of the rows without its outer brackets, then ",".
    py::object inner = py::repr(frame)[py::slice(1, -1, 1)];
    return py::str(inner).cast<std::string>() + ",";
  }
  void clear_rows() override {
    py::gil_scoped_acquire hold;
    frame = py::list();
  }
  void append_tail(const Value& x, const Value& y) override {
    py::gil_scoped_acquire hold;
    append(tail, py::make_tuple(literal_to_python(x), literal_to_python(y)));
  }
  std::vector<sp::TailPair> newest_tail(std::size_t n) override {
    py::gil_scoped_acquire hold;
    std::vector<sp::TailPair> out;
    for (py::handle pair : newest(n))
      out.emplace_back(literal_from_python(pair[py::int_(0)]), literal_from_python(pair[py::int_(1)]));
    return out;
  }
  void clear_tail() override {
    py::gil_scoped_acquire hold;
    tail = py::list();
  }

  // tail[-n:], a new list of the newest entries.
  py::object newest(std::size_t n) const {
    py::object from = py::int_(-static_cast<py::ssize_t>(n));
    PyObject* range = PySlice_New(from.ptr(), nullptr, nullptr);
    if (!range) throw py::error_already_set();
    return tail[py::reinterpret_steal<py::object>(range)];
  }

  py::object frame;
  py::object tail;

 private:
  static void append(const py::object& to, py::object item) {
    if (PyList_CheckExact(to.ptr())) {
      if (PyList_Append(to.ptr(), item.ptr()) != 0) throw py::error_already_set();
    } else {
      to.attr("append")(item);
    }
  }
};

// The storage's lists, moved into Python's at the first read from Python.
PythonTrackLists& python_lists(sp::TrackStorage& s) {
  if (!s.kept_lists()) s.keep_lists_in(std::make_shared<PythonTrackLists>());
  auto* lists = dynamic_cast<PythonTrackLists*>(s.kept_lists().get());
  if (!lists) throw std::logic_error("track storage lists held elsewhere");
  return *lists;
}

std::vector<std::optional<double>> records_arg(py::handle records, bool first_element) {
  std::vector<std::optional<double>> out;
  for (auto r : records) {
    py::handle v = r;
    py::object holder;
    if (first_element && py::isinstance<py::sequence>(r) && !py::isinstance<py::str>(r)) {
      holder = py::reinterpret_borrow<py::sequence>(r)[0];
      v = holder;
    }
    if (v.is_none()) {
      out.emplace_back();
    } else if (py::isinstance<py::str>(v) || py::isinstance<py::sequence>(v)) {
      throw py::type_error("records must be single numbers");
    } else {
      double d = py::reinterpret_borrow<py::object>(v).cast<double>();
      out.emplace_back(std::isnan(d) ? std::optional<double>() : std::optional<double>(d));
    }
  }
  return out;
}

// The folder of this extension module's own file (__file__ is not set yet while it loads).
std::string module_folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&module_folder), &info) == 0 || !info.dli_fname) return "";
  return std::filesystem::absolute(info.dli_fname).parent_path().string();
}

// A singular innovation covariance reaches Python as numpy's LinAlgError, the
// error a caller of a numpy filter catches.
template <class Step>
void with_linalg_error(Step&& step) {
  try {
    step();
  } catch (const std::domain_error& e) {
    PyErr_SetString(py::module_::import("numpy.linalg").attr("LinAlgError").ptr(), e.what());
    throw py::error_already_set();
  }
}

// The measurement is a 2 x 1 column and nothing else: a flat pair or a row
// would broadcast against the state and leave a 2 x 2 matrix in its place.
void require_column(const py::array_t<double, py::array::forcecast>& z) {
  if (z.ndim() != 2 || z.shape(0) != 2 || z.shape(1) != 1) throw py::value_error("measurement must be a 2 x 1 column");
}

py::array_t<double> mat2_array(const sp::KalmanFilter::Mat2& m) {
  py::array_t<double> out({2, 2});
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) out.mutable_at(i, j) = m[i][j];
  return out;
}

py::array_t<double> column_array(const sp::KalmanFilter::Vec2& v) {
  py::array_t<double> out({2, 1});
  out.mutable_at(0, 0) = v[0];
  out.mutable_at(1, 0) = v[1];
  return out;
}

sp::KalmanFilter::Mat2 mat2_of(const py::object& o, const char* name) {
  auto a = py::array_t<double, py::array::forcecast>::ensure(o);
  if (!a || a.ndim() != 2 || a.shape(0) != 2 || a.shape(1) != 2)
    throw py::value_error(std::string(name) + " must be a 2 x 2 matrix");
  return {{{a.at(0, 0), a.at(0, 1)}, {a.at(1, 0), a.at(1, 1)}}};
}

// The filter's matrices are the object's own arrays, as a caller reads and
// sets them; each step reads them as they are now and stores new arrays.
struct PyKalman {
  explicit PyKalman(const sp::KalmanFilter& f)
      : x(column_array(f.x)), P(mat2_array(f.P)), Q(mat2_array(f.Q)), R(mat2_array(f.R)), H(mat2_array(f.H)) {}

  sp::KalmanFilter filter() const {
    sp::KalmanFilter f(0.0, 0.0, 0.0);
    auto col = py::array_t<double, py::array::forcecast>::ensure(x);
    if (!col || col.ndim() != 2 || col.shape(0) != 2 || col.shape(1) != 1)
      throw py::value_error("x must be a 2 x 1 column");
    f.x = {col.at(0, 0), col.at(1, 0)};
    f.P = mat2_of(P, "P");
    f.Q = mat2_of(Q, "Q");
    f.R = mat2_of(R, "R");
    f.H = mat2_of(H, "H");
    return f;
  }

  void update(const sp::KalmanFilter::Vec2& z) {
    auto f = filter();
    with_linalg_error([&] { f.update(z); });
    x = column_array(f.x);
    P = mat2_array(f.P);
  }

  py::object x, P, Q, R, H;
};

}  // namespace

PYBIND11_MODULE(sidepair_functions, m) {
  m.doc() = "Shared functions of the two-sided tracker: pose classes, image operations, track storage and its logger.";
  zorvela::binding::add_version(m);
  zorvela::binding::add_os_error_translator();
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const sp::DivisionByZero& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const sp::KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, py::str(e.key).ptr());
    }
  });

  // Loading the library opens its run log, as its set-up does; a log that
  // cannot be opened fails the import. Python's records go through the
  // logging facility's logger, the library's own through the C++ logger, to
  // the same file.
  sp::logger().open();
  py::module_ logbook;
  try {
    logbook = py::module_::import("run_logbook");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    logbook = py::module_::import("v2.local.run_logbook");
  }
  m.attr("logger") = logbook.attr("get_logger")("sidepair_functions");
  m.attr("FISH_DIR") = module_folder();
  m.attr("PARTIAL_TRACK_SUFFIX") = sp::PARTIAL_TRACK_SUFFIX;
  m.def(
      "_env_flag", [](const std::string& name) { return sp::_env_flag(name.c_str()); }, py::arg("name"));
  // The flags live in the library, and the module's two names read and set
  // them there: a value a caller assigns is what trace and the capture see at
  // their next call, from Python and from the tracker's own code alike.
  {
    std::vector<zorvela::binding::ModuleVariable> flags;
    for (auto [name, flag] :
         {std::pair{"TRACKER_TRACE", &sp::TRACKER_TRACE()}, std::pair{"DATASET_CAPTURE", &sp::DATASET_CAPTURE()}})
      flags.push_back({name, [flag = flag] { return py::object(py::bool_(*flag)); },
                       [flag = flag](py::handle value) { *flag = PyObject_IsTrue(value.ptr()) == 1; }, true});
    zorvela::binding::add_module_variables(m, flags);
  }

  m.def("serialize_track_records", &sp::serialize_track_records, py::arg("records"),
        "The batch text of track row texts: each row quoted as a text literal, \", \" between them and \",\" after the "
        "last; \"\" for no rows.");
  m.def(
      "trace",
      [](py::args args) {
        if (!sp::TRACKER_TRACE()) return;
        py::module_::import("builtins").attr("print")(*args);
      },
      "Writes the arguments as one trace line when the tracker's tracing is on; otherwise does nothing. Returns None.");
  // class_names is one module-level list, which set_class_names replaces.
  m.attr("class_names") = py::cast(sp::class_names());
  m.def(
      "set_class_names",
      [m](const py::str& kerasmodel) {
        // Any text is compared, one that UTF-8 cannot hold (a lone surrogate) too: it matches no model.
        const py::bytes raw = kerasmodel.attr("encode")("utf-8", "surrogatepass");
        sp::set_class_names(std::string(raw));
        m.attr("class_names") = py::cast(sp::class_names());
      },
      py::arg("kerasmodel"),
      "Chooses the library-wide pose class list for the pose model file kerasmodel. Returns None.");

  // Shared ownership, so that a tracker holding a storage can hand it to Python.
  py::class_<sp::TrackStorage, std::shared_ptr<sp::TrackStorage>>(
      m, "TrackStorage",
      "The growing track of one tracking run: rows kept in memory, flushed in batches to the working file and "
      "published as the track file.")
      .def(py::init<std::string, std::optional<std::string>, std::optional<std::string>>(), py::arg("ident"),
           py::arg("project_id") = py::none(), py::arg("video_id") = py::none())
      .def_property_static(
          "path_tracks", [](py::object) { return sp::TrackStorage::path_tracks; },
          [](py::object, std::string v) { sp::TrackStorage::path_tracks = std::move(v); })
      .def(
          "track_storage_add",
          [](sp::TrackStorage& s, py::handle data) {
            if (!py::isinstance<py::dict>(data)) throw py::type_error("track row is not a mapping");
            s.track_storage_add(literal_from_python(data));
          },
          py::arg("data"), "Adds one track row (a list of values) and keeps its tail point pair. Returns None.")
      .def("flush", &sp::TrackStorage::flush,
           "Appends the rows not yet written to the working track file. Returns None.")
      .def("publish", &sp::TrackStorage::publish,
           "Flushes and publishes the working file as the run's track file. Returns the track file's path, or None "
           "when there is nothing to publish.")
      .def("get_full_path_track", &sp::TrackStorage::get_full_path_track,
           "The path of the run's working track file, as a str.")
      .def(
          "track_storage_get_tail", [](sp::TrackStorage& s) { return python_lists(s).newest(40); },
          "The kept tail point pairs of the newest 40 rows, oldest first, as a new list.")
      .def("tail_storage_clear", &sp::TrackStorage::tail_storage_clear,
           "Forgets the kept tail point pairs. Returns None.")
      .def("track_storage_clear", &sp::TrackStorage::track_storage_clear,
           "Forgets the rows held in memory. Returns None.")
      .def_property(
          "track_coords_frame", [](sp::TrackStorage& s) { return python_lists(s).frame; },
          [](sp::TrackStorage& s, py::object v) { python_lists(s).frame = std::move(v); })
      .def_property(
          "track_coords_tail", [](sp::TrackStorage& s) { return python_lists(s).tail; },
          [](sp::TrackStorage& s, py::object v) { python_lists(s).tail = std::move(v); })
      .def_readwrite("ident", &sp::TrackStorage::ident)
      .def_readwrite("project_id", &sp::TrackStorage::project_id)
      .def_readwrite("video_id", &sp::TrackStorage::video_id)
      .def_readwrite("final_path_track", &sp::TrackStorage::final_path_track)
      .def_readwrite("full_path_track", &sp::TrackStorage::full_path_track)
      .def_readwrite("published", &sp::TrackStorage::published);

  m.def(
      "prepare_storage",
      [](py::object clientInfo, const std::string& path_tracks, const std::string& video_ident,
         std::optional<std::string> project_id, std::optional<std::string> video_id) {
        return sp::prepare_storage(py::str(clientInfo).cast<std::string>(), path_tracks, video_ident, project_id,
                                   video_id);
      },
      py::arg("clientInfo"), py::arg("path_tracks"), py::arg("video_ident"), py::arg("project_id") = py::none(),
      py::arg("video_id") = py::none(),
      "Prepares the run's track folder under path_tracks, its .data sidecar and an empty working file. Returns the run "
      "identifier (video_ident).");
  m.def(
      "get_unic_ident",
      [](py::object clientInfo, const std::string& path_tracks) {
        return sp::get_unic_ident(py::str(clientInfo).cast<std::string>(), path_tracks);
      },
      py::arg("clientInfo"), py::arg("path_tracks"),
      "The older random run identifier, with its first-version files made under path_tracks. Returns the identifier; "
      "nothing in the tracker calls it any more.");

  m.def(
      "mypredict",
      [](py::object model, py::array img) {
        CallersImageModel pm(model, img);
        return literal_to_python(sp::mypredict(pm, cv::Mat()));
      },
      py::arg("model"), py::arg("img"),
      "Classifies the image with the pose model. Returns {'name': class name, 'accuracy': text}, or {'name': 'none', "
      "'accuracy': 0} when it cannot.");
  m.def(
      "save_image",
      [](py::array image, const std::string& command, py::handle result, py::handle frame_number, py::handle ident) {
        return sp::save_image(image_arg(image), command, literal_from_python(result), literal_from_python(frame_number),
                              py::str(ident).cast<std::string>());
      },
      py::arg("image"), py::arg("command"), py::arg("result"), py::arg("frame_number"), py::arg("ident"),
      "Saves the crop image as a training image named after the command, the classification result, frame_number and "
      "ident when the run asks for training images. Returns True when a file was written.");
  m.def(
      "raw_processing_local",
      [](py::object model, py::array crop_img, py::handle imgsets, const sp::TrackStorage* trackS) {
        PythonPoseModel pm(model);
        return literal_to_python(
            sp::raw_processing_local(pm, image_arg(crop_img), literal_from_python(imgsets), trackS));
      },
      py::arg("model"), py::arg("crop_img"), py::arg("imgsets"), py::arg("trackS"),
      "Classifies one fish crop with the pose model, saving training images as imgsets asks; trackS (may be None) "
      "gives the run's ident for their names. Returns the classification result.");

  m.def(
      "resizeAndPad",
      [](py::array img, std::pair<int, int> size, py::object padColor) {
        cv::Mat src = image_arg(img);
        if (py::isinstance<py::sequence>(padColor) || py::isinstance<py::array>(padColor))
          return to_array(sp::resizeAndPad(src, size, padColor.cast<std::vector<double>>()));
        return to_array(sp::resizeAndPad(src, size, padColor.cast<double>()));
      },
      py::arg("img"), py::arg("size"), py::arg("padColor") = 0,
      "img scaled to fit size (height, width) with its aspect kept, the rest filled with padColor (a number fills "
      "every channel). Returns the new image.");
  m.def(
      "img_counturs_draw",
      [](py::array crop_img, py::object) {
        auto c = sp::img_counturs_draw(image_arg(crop_img));
        return py::make_tuple(c.found, c.point_x, c.point_y);
      },
      py::arg("crop_img"), py::arg("detector") = py::none(),
      "The fish's position inside a crop: its centre. Returns (found, x, y) with found always 0 (no second detection "
      "inside a crop).");
  m.def(
      "img_frame_counturs",
      [](py::object x, py::object y, py::object w, py::object h, py::object cx, py::object cy) {
        return py::make_tuple(x + cx, y + cy);  // keeps the operands' number types
      },
      py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"), py::arg("cx"), py::arg("cy"),
      "A position (cx, cy) inside the crop at (x, y) of size (w, h), in frame coordinates: (x + cx, y + cy).");
  m.def(
      "img_counturs_draw_old",
      [](py::array crop_img) -> py::object {
        auto r = sp::img_counturs_draw_old(image_arg(crop_img));
        using O = sp::OldContourResult::Outcome;
        if (r.outcome == O::NoContour) return py::make_tuple(py::list(), 0, 0);
        if (r.outcome == O::NoTopContour) return py::make_tuple(0, py::list(), py::make_tuple(0, 0));
        py::array_t<int> approx({static_cast<py::ssize_t>(r.approx.size()), py::ssize_t{1}, py::ssize_t{2}});
        auto a = approx.mutable_unchecked<3>();
        for (std::size_t i = 0; i < r.approx.size(); ++i) {
          a(i, 0, 0) = r.approx[i][0];
          a(i, 0, 1) = r.approx[i][1];
        }
        return py::make_tuple(approx, r.cx, r.cy);
      },
      py::arg("crop_img"), "The older contour search inside a crop; kept for comparison. Returns its result.");
  m.def("img_frame_counturs_test", &sp::img_frame_counturs_test, py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"),
        py::arg("cx"), py::arg("cy"), "img_frame_counturs with whole-number results, as (x, y).");
  m.def(
      "img_normalize_light",
      [](py::array crop_img) {
        // A crop sliced out of a frame is stretched where it lies, as cv2 writes into it.
        cv::Mat view = zorvela::binding::mat_view_rows(crop_img);
        sp::img_normalize_light(view);
        return crop_img;
      },
      py::arg("crop_img"), "Stretches the crop's brightness to 0..255 in place. Returns the same image.");
  m.def(
      "img_preprocessing",
      [](py::array crop_img) {
        // A crop sliced out of a frame is drawn into where it lies, as cv2 draws into it.
        cv::Mat view = zorvela::binding::mat_view_rows(crop_img);
        sp::img_preprocessing(view, [](const std::string& line) { py::print(line); });
        return crop_img;
      },
      py::arg("crop_img"), "Draws the crop's straight edge segments onto it in place. Returns the same image.");

  m.def(
      "get_tail_points",
      [](py::handle trackS) {
        // Through the storage's own accessor, so a storage that hands out its tail differently is read as it says.
        std::vector<sp::TailPair> tail;
        for (py::handle pair : trackS.attr("track_storage_get_tail")())
          tail.emplace_back(literal_from_python(pair[py::int_(0)]), literal_from_python(pair[py::int_(1)]));
        auto t = sp::tail_point_texts(tail);
        return py::make_tuple(t.first, t.second);
      },
      py::arg("trackS"),
      "Three-point trailing means of the newest 40 tail point pairs of the track, as whole-number texts. Returns a "
      "tuple of the x and y texts.");
  m.def(
      "calculate_segment_length",
      [](std::vector<double> xs, std::vector<double> ys) -> py::object {
        auto r = sp::calculate_segment_length(xs, ys);
        if (!r) return py::int_(0);
        return py::float_(*r);
      },
      py::arg("x_values"), py::arg("y_values"),
      "The length of the polyline through the last five points (x_values, y_values); 0 when either list has fewer than "
      "5 values.");
  m.def(
      "get_smooth_coords",
      [](py::object point, py::handle records) -> py::object {
        auto r = sp::get_smooth_coords(records_arg(records, false));
        return r ? py::object(py::float_(*r)) : point;
      },
      py::arg("point"), py::arg("track_last_records"),
      "The mean of the values present among the newest three track records (None for gaps); point unchanged when none "
      "is there.");
  m.def(
      "get_smooth_coords_old",
      [](py::object point, py::handle records) -> py::object {
        py::module_::import("sys").attr("stdout").attr("flush")();
        auto r = sp::get_smooth_coords_old(records_arg(records, true));
        return r ? py::object(py::float_(*r)) : point;
      },
      py::arg("point"), py::arg("track_last_records"),
      "The older smoothing of point over the first values of the newest track records; kept for comparison.");
  m.def(
      "img_point_processimg",
      [](py::handle data, sp::TrackStorage& s) {
        auto t = sp::img_point_processimg(literal_from_python(data), s);
        return py::make_tuple(t.first, t.second);
      },
      py::arg("data"), py::arg("trackS"),
      "Adds a classified position (data) to the track storage and returns the tail point texts, as get_tail_points "
      "does.");
  m.def(
      "calculate_z_score",
      [](std::vector<double> values, py::object new_value) -> py::object {
        // Only the degenerate cases are the integer 0; a score of nought is 0.0.
        const auto z = sp::calculate_z_score(values, py::float_(new_value).cast<double>());
        if (!z) return py::int_(0);
        return py::float_(*z);
      },
      py::arg("values"), py::arg("new_value"),
      "How many (population) standard deviations new_value lies from the mean of values; 0 for no values or no "
      "spread.");

  py::class_<PyKalman>(m, "KalmanFilter",
                       "A Kalman filter over two values that stay put between measurements (identity model, both "
                       "observed).")
      .def(py::init([](double pv, py::object mv, py::object) {
             return PyKalman(sp::KalmanFilter(pv, py::float_(mv).cast<double>(), 0.0));
           }),
           py::arg("process_variance"), py::arg("measurement_variance"), py::arg("estimated_measurement_variance"))
      .def(
          "predict",
          [](PyKalman& k) {
            auto f = k.filter();
            f.predict();
            k.P = mat2_array(f.P);
          },
          "Advances the filter's state one step. Returns None.")
      .def(
          "update",
          [](PyKalman& k, py::array_t<double, py::array::forcecast> z) {
            require_column(z);
            k.update({z.at(0, 0), z.at(1, 0)});
          },
          py::arg("z"), "Corrects the filter with the measured position z (an array of x and y). Returns None.")
      .def(
          "process_measurement",
          [](PyKalman& k, py::array_t<double, py::array::forcecast> z) {
            require_column(z);
            auto f = k.filter();
            f.predict();
            k.P = mat2_array(f.P);
            k.update({z.at(0, 0), z.at(1, 0)});
          },
          py::arg("measurement"), "predict() then update(measurement). Returns None.")
      .def_readwrite("x", &PyKalman::x)
      .def_readwrite("P", &PyKalman::P)
      .def_readwrite("Q", &PyKalman::Q)
      .def_readwrite("R", &PyKalman::R)
      .def_readwrite("H", &PyKalman::H);
}
