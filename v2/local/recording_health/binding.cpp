/*
 * Makes the C++ segmented recorder, its crash recovery and two file helpers callable from Python.
 * Arguments are turned into C++ values while the interpreter lock is held; the lock is then
 * released for the recording and disk work, and results become Python objects once it is back. The
 * cv2_module argument decides who handles video: the linked OpenCV, or adapters that call a Python
 * object. Those adapters and the segment callback run inside code that has given up the lock, so
 * each takes it again before touching Python. With a Python facility, write() hands its frame to
 * the adapter through a thread-local pointer instead of a matrix.
 */
#include <opencv2/core.hpp>

#include "common/binding.h"
#include "common/os_error_binding.h"
#include "recording_health/recording_health.h"

namespace py = pybind11;
namespace rh = zorvela::recording_health;
namespace stdfs = std::filesystem;

namespace {

// A Python object that may be dropped without the interpreter lock held.
struct Held {
  explicit Held(py::object o) : obj(std::move(o)) {}
  // The reference is dropped in the body, while gil is alive. The member's own destructor runs
  // after the lock is given back, so by then obj must be empty; changing a reference count without
  // the lock would corrupt it.
  ~Held() {
    py::gil_scoped_acquire gil;
    obj = py::object();
  }
  py::object obj;
};

// The frame object a Python caller handed to write(), for a Python
// facility's writer to get as it was given.
thread_local const py::object* given_frame = nullptr;

// Lets the recorder drive a Python writer object. The calls arrive with the lock released, so each
// method acquires it; acquiring also works when the thread already holds it.
class PyWriter final : public rh::VideoWriter {
 public:
  explicit PyWriter(py::object w) : w_(std::move(w)) {}
  bool isOpened() const override {
    py::gil_scoped_acquire gil;
    // Goes by Python truth, so a writer may return something other than a real bool.
    return py::bool_(w_.obj.attr("isOpened")());
  }
  void write(const cv::Mat& frame) override {
    py::gil_scoped_acquire gil;
    // When the pointer is set, the matrix argument is an empty placeholder and is ignored. The
    // pointer is per thread, so this works only if the recorder calls the writer on the thread
    // that called write(). Otherwise the pointer is null and the recorder's own matrix is
    // converted to an array.
    if (given_frame) w_.obj.attr("write")(*given_frame);
    else w_.obj.attr("write")(zorvela::binding::to_array(frame));
  }
  void release() override {
    py::gil_scoped_acquire gil;
    w_.obj.attr("release")();
  }

 private:
  Held w_;
};

// The reading counterpart of PyWriter, with the same locking rule.
class PyReader final : public rh::VideoReader {
 public:
  explicit PyReader(py::object r) : r_(std::move(r)) {}
  bool read(cv::Mat& frame) override {
    py::gil_scoped_acquire gil;
    py::tuple got = r_.obj.attr("read")();
    // A short result, a false flag and a None frame all count as no frame, and the caller's matrix
    // is then left as it was.
    if (got.size() < 2 || !py::bool_(got[0]) || got[1].is_none()) return false;
    // The array is a temporary that is gone after this statement, so the clone gives frame pixels
    // of its own.
    frame = zorvela::binding::mat_view(py::array::ensure(got[1], py::array::c_style)).clone();
    return true;
  }
  void release() override {
    py::gil_scoped_acquire gil;
    r_.obj.attr("release")();
  }

 private:
  Held r_;
};

// Any object with the video library's VideoWriter_fourcc, VideoWriter and VideoCapture.
class PyFacility final : public rh::VideoFacility {
 public:
  explicit PyFacility(py::object m) : m_(std::move(m)) {}
  // The Python function takes four one-character strings, so "mp4v" is passed as m, p, 4 and v.
  // The indexes are not checked: c must hold at least four characters.
  int fourcc(std::string_view c) const override {
    py::gil_scoped_acquire gil;
    return m_.obj
        .attr("VideoWriter_fourcc")(std::string(1, c[0]), std::string(1, c[1]), std::string(1, c[2]),
                                    std::string(1, c[3]))
        .cast<int>();
  }
  // The writer is wrapped whether or not it opened; callers learn that from isOpened(). The size
  // goes over as a (width, height) tuple, width first.
  std::unique_ptr<rh::VideoWriter> open_writer(const std::string& path, int code, double fps, int w, int h) override {
    py::gil_scoped_acquire gil;
    return std::make_unique<PyWriter>(m_.obj.attr("VideoWriter")(path, code, fps, py::make_tuple(w, h)));
  }
  std::unique_ptr<rh::VideoReader> open_reader(const std::string& path) override {
    py::gil_scoped_acquire gil;
    return std::make_unique<PyReader>(m_.obj.attr("VideoCapture")(path));
  }

 private:
  Held m_;
};

// None or the OpenCV module itself: our own linked OpenCV, without a round trip through Python.
std::shared_ptr<rh::VideoFacility> facility_of(const py::object& cv2) {
  if (cv2.is_none()) return rh::opencv_video_facility();
  // Both tests must hold: a module under another name, or a plain object that merely has the three
  // attributes, gets the adapter. The type is tested first, so an object without __name__ raises
  // nothing here.
  if (py::isinstance(cv2, py::module_::import("types").attr("ModuleType")) &&
      py::str(cv2.attr("__name__")).cast<std::string>() == "cv2")
    return rh::opencv_video_facility();
  return std::make_shared<PyFacility>(cv2);
}

// Converts as Python's float() does, so integers, NumPy scalars and numeric text such as "25" are
// accepted.
double py_float(const py::object& v) { return py::float_(v).cast<double>(); }
// Converts as Python's int() does, so 640.9 becomes 640. A value beyond 64 bits raises instead of
// wrapping round.
std::int64_t py_int(const py::object& v) { return py::int_(v).cast<std::int64_t>(); }

// None and an empty text both mean that no path was given.
std::optional<stdfs::path> optional_path(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  std::string s = zorvela::binding::path_text(v);
  if (s.empty()) return std::nullopt;
  return stdfs::path(s);
}

stdfs::path fs_path(const py::object& v) { return stdfs::path(zorvela::binding::path_text(v)); }

py::object to_pathlib(const stdfs::path& p) { return py::module_::import("pathlib").attr("Path")(p.string()); }

// The recorder with the Python objects it was built from.
struct PyRecorder {
  // Set once when the recorder is built; tells write() whether to pass on the caller's object
  // untouched or to convert it to a matrix.
  bool python_facility = false;
  // The object as the caller gave it, None included, kept for the cv2 property even when the
  // linked OpenCV does the work.
  py::object cv2_module;
  py::object callback;
  // Declared last and so destroyed first, while the Python objects above are still referenced.
  std::unique_ptr<rh::SegmentedVideoRecorder> r;
};

}  // namespace

PYBIND11_MODULE(recording_health, m) {
  m.doc() = "Crash-tolerant segmented camera recording.";
  zorvela::binding::add_version(m);
  zorvela::binding::add_os_error_translator();
  zorvela::binding::add_write_error_translator();
  m.attr("DEFAULT_SEGMENT_SECONDS") = rh::DEFAULT_SEGMENT_SECONDS;
  m.attr("DEFAULT_MIN_FREE_BYTES") = rh::DEFAULT_MIN_FREE_BYTES;
  // Derives from RuntimeError, so callers that catch that type catch this one too.
  py::register_exception<rh::DiskSpaceLowError>(m, "DiskSpaceLowError", PyExc_RuntimeError).attr("__doc__") =
      "The recordings folder's disk has less free space than the recorder needs; recording stops.";

  py::class_<rh::RecoveredRecording>(
      m, "RecoveredRecording",
      "A recording that a crash left unfinished: its output path, how many segments were recovered, whether the active "
      "segment was discarded, and its status (\"recovered\" or \"unrecoverable\").")
      .def(py::init([](py::object output_path, std::int64_t n, bool discarded, std::string status) {
             return rh::RecoveredRecording{fs_path(output_path), n, discarded, std::move(status)};
           }),
           py::arg("output_path"), py::arg("recovered_segments"), py::arg("discarded_active_segment"),
           py::arg("status"))
      .def_property_readonly("output_path", [](const rh::RecoveredRecording& r) { return to_pathlib(r.output_path); })
      .def_readonly("recovered_segments", &rh::RecoveredRecording::recovered_segments)
      .def_readonly("discarded_active_segment", &rh::RecoveredRecording::discarded_active_segment)
      .def_readonly("status", &rh::RecoveredRecording::status)
      .def("__eq__",
           [](const rh::RecoveredRecording& a, const py::object& b) -> py::object {
             // NotImplemented lets Python try the other operand and then fall back to identity, so
             // comparing with a foreign type gives False instead of an error.
             if (!py::isinstance<rh::RecoveredRecording>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const rh::RecoveredRecording&>());
           })
      .def("__hash__",
           [](const rh::RecoveredRecording& r) {
             // Python treats a class that defines only __eq__ as unhashable, so a hash is supplied
             // as well. Records that compare equal must hash alike; keep this in step with the
             // comparison when a field is added.
             return py::hash(
                 py::make_tuple(r.output_path.string(), r.recovered_segments, r.discarded_active_segment, r.status));
           })
      .def("__repr__", [](const rh::RecoveredRecording& r) {
        // Follows the form of a Python dataclass, for example
        // RecoveredRecording(output_path=PosixPath('/a/b.mp4'), recovered_segments=3,
        // discarded_active_segment=True, status='recovered').
        return "RecoveredRecording(output_path=" + py::repr(to_pathlib(r.output_path)).cast<std::string>() +
               ", recovered_segments=" + std::to_string(r.recovered_segments) +
               ", discarded_active_segment=" + (r.discarded_active_segment ? "True" : "False") +
               ", status=" + py::repr(py::str(r.status)).cast<std::string>() + ")";
      });

  py::class_<PyRecorder>(m, "SegmentedVideoRecorder",
                         "A camera recorder that writes its video in short segments, so a crash loses at most the last "
                         "one, and stops when the disk runs low.")
      .def(py::init([](py::object cv2_module, py::object output_path, py::object fps, py::object width,
                       py::object height, py::object segment_seconds, py::object min_free_bytes,
                       py::object disk_check_interval_frames, py::object ffmpeg_path, py::object on_segment_finalized) {
             // All conversions run here under the lock, so a bad argument raises before any
             // recorder exists.
             rh::RecorderOptions o;
             o.cv2_module = facility_of(cv2_module);
             o.output_path = fs_path(output_path);
             o.fps = py_float(fps);
             o.width = py_int(width);
             o.height = py_int(height);
             o.segment_seconds = py_float(segment_seconds);
             o.min_free_bytes = py_int(min_free_bytes);
             o.disk_check_interval_frames = py_int(disk_check_interval_frames);
             o.ffmpeg_path = optional_path(ffmpeg_path);
             if (!on_segment_finalized.is_none()) {
               py::object cb = on_segment_finalized;
               // The callback is held through a shared pointer so that copying the std::function
               // changes no Python reference count and needs no lock. The last copy to go runs
               // Held's destructor, which takes the lock itself.
               auto held = std::make_shared<Held>(cb);
               o.on_segment_finalized = [held](const stdfs::path& p, std::int64_t a, std::int64_t b) {
                 // Segments are finalized from calls that have released the lock, and both
                 // building the Path and calling the function need it.
                 py::gil_scoped_acquire gil;
                 held->obj(to_pathlib(p), a, b);
               };
             }
             auto out = std::make_unique<PyRecorder>();
             // Must come before the options are moved into the recorder below, which may leave
             // cv2_module empty. The cast succeeds only for the Python adapter, not for the linked
             // OpenCV.
             out->python_facility = std::dynamic_pointer_cast<PyFacility>(o.cv2_module) != nullptr;
             out->cv2_module = cv2_module;
             out->callback = on_segment_finalized;
             out->r = std::make_unique<rh::SegmentedVideoRecorder>(std::move(o));
             return out;
           }),
           py::kw_only(), py::arg("cv2_module"), py::arg("output_path"), py::arg("fps"), py::arg("width"),
           py::arg("height"), py::arg("segment_seconds") = rh::DEFAULT_SEGMENT_SECONDS,
           py::arg("min_free_bytes") = rh::DEFAULT_MIN_FREE_BYTES, py::arg("disk_check_interval_frames") = 30,
           py::arg("ffmpeg_path") = py::none(), py::arg("on_segment_finalized") = py::none())
      .def(
          "start",
          [](PyRecorder& p) {
            // Other Python threads can run while the recorder works; a Python writer or callback
            // reached from here takes the lock back for its own calls.
            py::gil_scoped_release nogil;
            p.r->start();
          },
          "Opens the first segment. Returns None; raises DiskSpaceLowError when the disk is too full.")
      .def(
          "isOpened", [](PyRecorder& p) { return p.r->isOpened(); }, "True while the recorder is open for frames.")
      .def(
          "write",
          [](PyRecorder& p, py::object frame) {
            if (p.python_facility) {
              // Its writer takes the object itself; the recorder looks at neither size nor type.
              given_frame = &frame;
              // Clears the pointer even when the write throws. As nogil is declared later it ends
              // first, so the lock is held again by the time the pointer is reset.
              struct Reset {
                ~Reset() { given_frame = nullptr; }
              } reset;
              py::gil_scoped_release nogil;
              // The empty matrix only fills the parameter; PyWriter takes the real frame from
              // given_frame.
              p.r->write(cv::Mat());
              return;
            }
            // Asks for contiguous rows, so a strided slice such as frame[:, ::-1] is copied first,
            // while an array already laid out that way is used as it is. An object that cannot
            // become an array gives a null handle, reported as a TypeError.
            py::array pixels = py::array::ensure(frame, py::array::c_style);
            if (!pixels) throw py::type_error("frame must be an image array");
            // The view may rest on the memory of pixels, which therefore has to live until the
            // write is done. Being declared before nogil, pixels is also released after it, with
            // the lock held.
            cv::Mat view = zorvela::binding::mat_view(pixels);
            py::gil_scoped_release nogil;
            p.r->write(view);
          },
          py::arg("frame"),
          "Writes one frame (an 8-bit BGR image), starting a new segment when the current one is full. Returns None.")
      .def(
          "release",
          [](PyRecorder& p) {
            // Declared outside the block so that the path outlives it: the join runs without the
            // lock, and the pathlib object is made once the lock is back.
            stdfs::path out;
            {
              py::gil_scoped_release nogil;
              out = p.r->release();
            }
            return to_pathlib(out);
          },
          "Closes the recording and joins the finished segments into one file (an incomplete join keeps the segments). "
          "Returns the recording's path.")
      .def(
          "_journal",
          [](PyRecorder& p, const std::string& state, py::kwargs extra) {
            // The extra members become a C++ value first, so no Python object is touched after the
            // lock is released.
            const zorvela::json::Value members = zorvela::binding::from_python(extra);
            py::gil_scoped_release nogil;
            p.r->_journal(state, members);
          },
          py::arg("state"),
          "Replaces the segment journal session.json with the recorder's state now, the named extra members after "
          "the fixed ones. Returns None.")
      .def_property_readonly("bytes_written",
                             [](PyRecorder& p) {
                               // Unlike the plain field reads below, this is a call into the
                               // recorder, made without the lock.
                               py::gil_scoped_release nogil;
                               return p.r->bytes_written();
                             })
      .def_property_readonly("cv2", [](PyRecorder& p) { return p.cv2_module; })
      .def_property_readonly("on_segment_finalized", [](PyRecorder& p) { return p.callback; })
      .def_property_readonly("output_path", [](PyRecorder& p) { return to_pathlib(p.r->output_path); })
      .def_property_readonly("stage_dir", [](PyRecorder& p) { return to_pathlib(p.r->stage_dir); })
      .def_property_readonly("journal_path", [](PyRecorder& p) { return to_pathlib(p.r->journal_path); })
      .def_property_readonly("fps", [](PyRecorder& p) { return p.r->fps; })
      .def_property_readonly("width", [](PyRecorder& p) { return p.r->width; })
      .def_property_readonly("height", [](PyRecorder& p) { return p.r->height; })
      .def_property_readonly("segment_seconds", [](PyRecorder& p) { return p.r->segment_seconds; })
      .def_property_readonly("min_free_bytes", [](PyRecorder& p) { return p.r->min_free_bytes; })
      .def_property_readonly("disk_check_interval_frames",
                             [](PyRecorder& p) { return p.r->disk_check_interval_frames; })
      .def_property_readonly("ffmpeg_path",
                             [](PyRecorder& p) -> py::object {
                               // Both branches need one common type, so None is wrapped as a plain
                               // object.
                               return p.r->ffmpeg_path ? to_pathlib(*p.r->ffmpeg_path) : py::object(py::none());
                             })
      .def_property_readonly("segment_frame_limit", [](PyRecorder& p) { return p.r->segment_frame_limit; })
      .def_property_readonly("segment_index", [](PyRecorder& p) { return p.r->segment_index; })
      .def_property_readonly("segment_frame_count", [](PyRecorder& p) { return p.r->segment_frame_count; })
      .def_property_readonly("total_frames", [](PyRecorder& p) { return p.r->total_frames; });

  m.def(
      "available_bytes",
      [](py::object path) {
        // The path is taken out of the Python object before the lock goes; the query then works on
        // C++ data alone. The next function follows the same order.
        stdfs::path p = fs_path(path);
        py::gil_scoped_release nogil;
        return rh::available_bytes(p);
      },
      py::arg("path"), "The bytes an unprivileged writer may still use on the volume that holds path.");

  m.def(
      "atomic_json_write",
      [](py::object path, py::object payload) {
        stdfs::path p = fs_path(path);
        const auto value = zorvela::binding::from_python(payload);
        py::gil_scoped_release nogil;
        rh::atomic_json_write(p, value);
      },
      py::arg("path"), py::arg("payload"),
      "Replaces the file at path with the JSON text of payload in one step, through path + \".tmp\".");

  m.def(
      "recover_incomplete_recordings",
      [](py::object recordings_dir, py::object cv2_module, py::object ffmpeg_path) {
        rh::RecoveryOptions o;
        // Picks the video code by the same rule as the recorder, so None selects the linked OpenCV
        // here too.
        o.cv2_module = facility_of(cv2_module);
        o.ffmpeg_path = optional_path(ffmpeg_path);
        stdfs::path dir = fs_path(recordings_dir);
        std::vector<rh::RecoveredRecording> out;
        {
          // Joining segments can take long, so only this call runs without the lock; the list
          // below is built after the block has taken it back.
          py::gil_scoped_release nogil;
          out = rh::recover_incomplete_recordings(dir, o);
        }
        py::list results;
        // Each record is moved into an object that Python owns, which leaves the vector's entries
        // spent.
        for (auto& r : out) results.append(py::cast(std::move(r)));
        return results;
      },
      py::arg("recordings_dir"), py::kw_only(), py::arg("cv2_module"), py::arg("ffmpeg_path") = py::none(),
      "Finds the recordings in recordings_dir that a crash left unfinished and joins their segments (with ffmpeg_path "
      "when given). Returns a list of RecoveredRecording.");

  // atomic_json_write is reachable on the module but not exported: the
  // module's export list stays the seven names its callers import.
  m.attr("__all__") =
      py::make_tuple("DEFAULT_MIN_FREE_BYTES", "DEFAULT_SEGMENT_SECONDS", "DiskSpaceLowError", "RecoveredRecording",
                     "SegmentedVideoRecorder", "available_bytes", "recover_incomplete_recordings");
}
