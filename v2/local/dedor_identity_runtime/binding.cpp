/*
 * Binds the identity runtime to Python with pybind11: arguments become C++ values, the runtime
 * works on those, and results and exceptions are turned back into Python ones. Candidates, preview
 * tracks and the preview tracker carry state on both sides, a Python object and a C++ field, and
 * the helpers in the unnamed namespace bring the two into step around a call. A tracker update
 * runs in a fixed order: dict to C++ map, held objects to track fields, the update itself, then
 * the same way back. Detection, encoding and the whole-video run convert their inputs first and
 * then work with the interpreter lock released.
 */
#include <pybind11/stl.h>
#include <opencv2/imgproc.hpp>

#include "base/digest.h"
#include "base/rounding.h"
#include "common/binding.h"
#include "dedor_identity_runtime/runtime.h"

namespace py = pybind11;
namespace di = zorvela::dedor_identity;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

namespace {

py::tuple rect_tuple(const di::ArenaRect& r) { return py::make_tuple(r.x1, r.y1, r.x2, r.y2); }

// Each element goes through Python's int(), so NumPy scalars and floats are accepted and fractions
// are cut toward zero: 10.9 becomes 10. A value too large for a C++ int raises instead of
// wrapping.
di::ArenaRect rect_from(py::handle h) {
  const auto seq = zorvela::binding::unpack(h, 4);
  return {py::cast<int>(py::int_(seq[0])), py::cast<int>(py::int_(seq[1])), py::cast<int>(py::int_(seq[2])),
          py::cast<int>(py::int_(seq[3]))};
}

cv::Mat image_from(py::handle h) {
  // Slices and transposed views are not contiguous in memory; this gives a C-ordered array, copied
  // only where needed, for mat_view to wrap.
  py::array a = py::module_::import("numpy").attr("ascontiguousarray")(h);
  // The clone gives the Mat its own pixels. A bare view would point into an array that may die
  // when this function returns, and that a script could still write to while the lock is released.
  return zorvela::binding::mat_view(a).clone();
}

cv::Point2d real_pair(py::handle h) {
  const auto seq = zorvela::binding::unpack(h, 2);
  return {py::float_(seq[0]).cast<double>(), py::float_(seq[1]).cast<double>()};
}

// Truncates like rect_from, unlike real_pair, which keeps fractions: (3.9, -3.9) becomes (3, -3).
cv::Point int_pair(py::handle h) {
  const auto seq = zorvela::binding::unpack(h, 2);
  return {py::int_(seq[0]).cast<int>(), py::int_(seq[1]).cast<int>()};
}

std::vector<float> float_vector(py::handle h) {
  // forcecast narrows float64 arrays and converts plain lists to float32, and c_style makes the
  // elements contiguous, so the pointer range in the next step covers them all. A 1 x 4 array is
  // flattened to four floats, and an empty one gives an empty vector.
  py::array_t<float, py::array::c_style | py::array::forcecast> a(py::reinterpret_borrow<py::object>(h));
  return {a.data(), a.data() + a.size()};
}

py::array float_array(const std::vector<float>& v) {
  // A new array with its own memory: a script's edits to it do not reach the vector until
  // take_held_fields reads them back.
  py::array_t<float> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::list trail_list(const std::vector<cv::Point>& trail) {
  py::list out;
  for (const auto& p : trail) out.append(py::make_tuple(p.x, p.y));
  return out;
}

std::vector<cv::Point> trail_points(py::handle v) {
  std::vector<cv::Point> trail;
  // A borrowed handle is not type-checked, so a value that cannot be iterated raises here, when
  // the loop asks for its iterator. An element goes through int_pair, so coordinates are whole
  // pixels.
  for (auto p : py::reinterpret_borrow<py::iterable>(v)) trail.push_back(int_pair(p));
  return trail;
}

// A track's embedding and trail are the script's objects, as in a plain
// record: a read gives the object held and a change made through it is seen.
// The tracker works on the C++ fields, so they are taken from the objects
// before it runs and given back after: a new embedding array (the tracker
// replaces it) and the same trail list, changed in place.
struct HeldTrackFields {
  py::object embedding, trail;
  // The two seen fields are copies of the C++ values at the last exchange. When a track's field
  // differs from its copy, the C++ side has changed it since, and the held object is out of date.
  std::vector<float> embedding_seen;
  std::vector<cv::Point> trail_seen;
};

// Carries values from C++ to Python, the opposite of take_held_fields. The holder is made on first
// use; the track stores it untyped, so the cast is valid only while held contains nothing but a
// HeldTrackFields.
HeldTrackFields& held_fields(di::PreviewTrack& t) {
  if (!t.held) t.held = std::make_shared<HeldTrackFields>();
  auto& h = *static_cast<HeldTrackFields*>(t.held.get());
  // A changed embedding gets a new array, so one that a script took earlier keeps its old numbers.
  // An unchanged one returns the same object on each read.
  if (!h.embedding || t.embedding != h.embedding_seen) {
    h.embedding = float_array(t.embedding);
    h.embedding_seen = t.embedding;
  }
  if (!h.trail || t.trail != h.trail_seen) {
    py::list points = trail_list(t.trail);
    // Assigning to the full slice, as in trail[:] = points, replaces the contents and keeps the
    // list's identity, so a script's reference sees the new points. A held trail that is not a
    // list, such as a tuple, cannot be rewritten this way and is replaced by a new list.
    if (h.trail && py::isinstance<py::list>(h.trail))
      h.trail.attr("__setitem__")(py::slice(py::none(), py::none(), py::none()), points);
    else h.trail = points;
    h.trail_seen = t.trail;
  }
  return h;
}

// The C++ fields as the held objects say now (an edit made through them included).
void take_held_fields(di::PreviewTrack& t) {
  // Without a holder no Python object exists for these fields, so the C++ values are already the
  // current ones.
  if (!t.held) return;
  auto& h = *static_cast<HeldTrackFields*>(t.held.get());
  // Field and seen copy are set together. If only the field were set, the next held_fields call
  // would take the script's own edit for a change by the tracker and put a new array in place of
  // the script's object.
  t.embedding = h.embedding_seen = float_vector(h.embedding);
  t.trail = h.trail_seen = trail_points(h.trail);
}

py::tuple colour_tuple(const cv::Scalar& c) { return py::make_tuple(int(c[0]), int(c[1]), int(c[2])); }

// The tracker's mapping of live tracks is one Python dict, the same object on
// every read; the tracker takes it back before each update, so an edit made
// in it is what the next update sees.
struct PyLivePreviewIdentityTracker : di::LivePreviewIdentityTracker {
  using di::LivePreviewIdentityTracker::LivePreviewIdentityTracker;
  // Cleared and refilled but not reassigned, so that a reference taken through the tracks property
  // stays live.
  py::dict tracks_dict;
  void take_tracks() {
    // The C++ map is rebuilt from nothing, so a track deleted from the dict is gone from the
    // tracker too. The values are shared pointers: both sides then hold the same track, not a
    // copy. If a key or value has the wrong type the cast throws with the map partly filled, but
    // the dict is untouched and the next call starts again from it.
    auto& held = tracks();
    held.clear();
    for (auto [id, track] : tracks_dict)
      held[id.cast<std::int64_t>()] = track.cast<std::shared_ptr<di::PreviewTrack>>();
  }
  void give_tracks() {
    // Clearing first drops ids that are no longer in the C++ map; assigning alone would leave them
    // behind.
    tracks_dict.clear();
    for (const auto& [id, track] : tracks()) tracks_dict[py::int_(id)] = track;
  }
};

// The encoder keeps the model path its caller gave, as given (a str or a
// path object); the C++ side reads the file by the path's text.
struct PyRodiZaOnnxEncoder : di::RodiZaOnnxEncoder {
  // Base classes are initialised before members, so the path's text is read from model_path before
  // the object is moved into passed_model_path.
  PyRodiZaOnnxEncoder(py::object model_path, const std::string& compute_mode)
      : di::RodiZaOnnxEncoder(zorvela::binding::path_text(model_path), compute_mode),
        passed_model_path(std::move(model_path)) {}
  py::object passed_model_path;
};

// The Python record keeps the very array its caller gave (or the first one
// read), as a plain record would: reads give that object and edits made in
// it are seen. The C++ side takes its pixels when a call needs them.
struct PyBodyCandidate : di::BodyCandidate {
  py::object image;  // null until given or first read
};

// A C++ copy of one candidate, its crop as its Python array holds it now.
di::BodyCandidate body_of(py::handle item) {
  // The cast throws for an object that is not a BodyCandidate. Code that needs only centres uses
  // centres_from, which has no such demand.
  const auto& c = py::cast<const PyBodyCandidate&>(item);
  // Copies only the C++ base part. If no Python array was ever given or read, the crop in that
  // part is still the current one and goes along as it is.
  di::BodyCandidate out = c;
  if (c.image) {
    out.appearance_image = image_from(c.image);
    // crop_means goes with the pixels it was stored beside, so it is dropped whenever they are
    // replaced; the image setter does the same.
    out.crop_means.reset();
  }
  return out;
}

// Copies of the candidates for the C++ side, and the Python objects they came from, in order.
std::vector<di::BodyCandidate> candidates_from(py::handle list, std::vector<py::object>* objects = nullptr) {
  std::vector<di::BodyCandidate> out;
  for (auto item : py::reinterpret_borrow<py::iterable>(list)) {
    out.push_back(body_of(item));
    if (objects) objects->push_back(py::reinterpret_borrow<py::object>(item));
  }
  return out;
}

// The preview tracker reads a candidate's centre alone: its crop is never
// converted, so a candidate without one (or any object with the two centre
// fields) serves.
std::vector<di::BodyCandidate> centres_from(py::handle list, std::vector<py::object>* objects) {
  // The result and objects grow together, so index i means the same candidate in both. The
  // tracker's update binding relies on this to return the caller's own objects.
  std::vector<di::BodyCandidate> out;
  for (auto item : py::reinterpret_borrow<py::iterable>(list)) {
    di::BodyCandidate c;
    // Any object whose attribute float() accepts will do; a missing attribute raises and ends the
    // conversion.
    c.center_x = py::float_(item.attr("center_x")).cast<double>();
    c.center_y = py::float_(item.attr("center_y")).cast<double>();
    out.push_back(std::move(c));
    objects->push_back(py::reinterpret_borrow<py::object>(item));
  }
  return out;
}

// One row per candidate, as float32 rows; an empty array is no rows.
cv::Mat embedding_rows(py::handle h) {
  py::array_t<float, py::array::c_style | py::array::forcecast> a(py::reinterpret_borrow<py::object>(h));
  // Tested before the dimensions, because an empty Python list arrives as a one-dimensional array
  // of size 0 and would be refused by the next check. A flat list of four numbers is not empty and
  // does raise.
  if (a.size() == 0) return {};
  if (a.ndim() != 2) throw py::value_error("embeddings must be a two-dimensional array, one row per candidate");
  // The Mat constructor wants a writable pointer, hence the const_cast; nothing is written through
  // it. The clone then detaches the rows from the array, which is released on return.
  return cv::Mat(int(a.shape(0)), int(a.shape(1)), CV_32F, const_cast<float*>(a.data())).clone();
}

std::vector<cv::Point> contour_points(py::handle h) {
  // The reshape accepts both N x 2 and OpenCV's N x 1 x 2 contour layout: a 4 x 1 x 2 array holds
  // 8 numbers and becomes 4 points. An odd count of numbers cannot be reshaped and raises.
  py::object a = py::module_::import("numpy").attr("asarray")(h, "int32").attr("reshape")(-1, 2);
  py::array_t<int, py::array::c_style | py::array::forcecast> pts(a);
  std::vector<cv::Point> out;
  for (py::ssize_t i = 0; i < pts.shape(0); ++i) out.emplace_back(pts.at(i, 0), pts.at(i, 1));
  return out;
}

// Gives None for a task that is not a dict and for a missing key. Callers test the result for
// being a dict, so a value of another type is passed over in the same way.
py::object validation_key(py::handle task) {
  if (!py::isinstance<py::dict>(task)) return py::none();
  return py::reinterpret_borrow<py::dict>(task).attr("get")("tracking_arena_validation_json");
}

py::object run(py::object task_data, py::object fish_root, py::object detections_path, py::object progress,
               py::object cancelled, py::object preview_frame) {
  di::RunRequest req;
  // The request is filled with plain C++ values while the lock is held, since the run itself may
  // not touch Python objects without taking the lock again.
  req.task_data = from_python(task_data);
  req.fish_root = zorvela::binding::path_text(fish_root);
  req.detections_path = zorvela::binding::path_text(detections_path);
  // Callbacks run on this thread with the interpreter lock held while they run.
  if (!progress.is_none())
    req.progress = [&progress](std::int64_t done, std::int64_t total, double fps) {
      // The run is started with the lock released, so it has to be taken back before the call and
      // before the arguments become Python numbers. The callback is captured by reference: it
      // outlives the run, and copying the lambda then touches no Python reference count.
      py::gil_scoped_acquire gil;
      progress(done, total, fps);
    };
  if (!cancelled.is_none())
    req.cancelled = [&cancelled] {
      py::gil_scoped_acquire gil;
      // Uses Python truth, so a callback that returns None or 0 does not count as cancelled. An
      // exception raised in it leaves as a C++ exception.
      return py::bool_(cancelled()).cast<bool>();
    };
  if (!preview_frame.is_none())
    req.preview_frame = [&preview_frame](const std::function<cv::Mat()>& make) {
      py::gil_scoped_acquire gil;
      // A script can store the producer and call it after its callback has ended, when make no
      // longer exists. The flag is shared with the Python function, so it outlives this frame and
      // can still be checked then.
      auto valid = std::make_shared<bool>(true);
      const auto* producer = &make;
      py::cpp_function make_preview([valid, producer]() -> py::object {
        if (!*valid) throw std::runtime_error("The preview producer is valid only during its callback");
        cv::Mat image;
        {
          // The picture is made without the lock so that other Python threads can run. The inner
          // block ends before to_array, which needs the lock back to build the array.
          py::gil_scoped_release release;
          image = (*producer)();
        }
        return zorvela::binding::to_array(image);
      });
      try {
        preview_frame(make_preview);
      } catch (...) {
        *valid = false;
        // The flag is cleared on this path as well: a producer kept by a script must also be dead
        // after a callback that raised.
        throw;
      }
      *valid = false;
    };
  zorvela::json::Value result;
  {
    // The guard takes the lock back when its block ends, including when an exception passes
    // through, so the result is converted and errors are translated with the lock held.
    py::gil_scoped_release release;
    result = di::run_native_school_identity_video(req);
  }
  py::dict out = to_python(result);
  // The record comes back as the very mapping the task held.
  py::object given = validation_key(task_data);
  // When the task held something other than a dict, whatever the converted result has under this
  // key stays.
  if (py::isinstance<py::dict>(given)) out["arena_validation"] = given;
  return out;
}

}  // namespace

PYBIND11_MODULE(dedor_identity_runtime, m) {
  // Frames and crops come and go as NumPy arrays: without NumPy there is no module.
  py::module_::import("numpy");
  m.doc() = "Shoal identity runtime: arena gate, body detection, identity embeddings and the detections sidecar.";
  // An exception that none of these handlers matches leaves the translator, and pybind11 then
  // offers it to the other registered ones, down to its built-in set.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const di::FileNotFound& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const zorvela::FileReadError& e) {
      // Python's own OSError, so the subclass follows errno as open() would choose it.
      errno = e.code();
      // Reads errno, so nothing that could change it may come between the assignment and this
      // call. With ENOENT the script gets FileNotFoundError, with EACCES PermissionError.
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().c_str());
    } catch (const di::Interrupted& e) {
      PyErr_SetString(PyExc_InterruptedError, e.what());
    } catch (const di::Overflow& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const di::WrongType& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const di::InvalidValue& e) {
      // An error with a cause is built by hand so that the traceback shows both, as "raise ...
      // from ..." would; without one the short form is enough.
      if (e.cause().empty()) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return;
      }
      py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", e.what()));
      py::object cause =
          py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", e.cause().c_str()));
      // PyException_SetCause steals the reference to the cause, hence release(). PyErr_SetObject
      // takes a reference of its own, so error keeps its handle and drops it normally.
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
        // Text goes to its own parser. Any other value goes through float(), so integers and NumPy
        // scalars work and an object without a float value raises.
        if (py::isinstance<py::str>(value)) return di::clamp01_text(value.cast<std::string>());
        return zorvela::clamp01(py::float_(value).cast<double>());
      },
      py::arg("value"));
  m.def(
      "_sha256", [](py::object path) { return zorvela::sha256_file_hex(zorvela::binding::path_text(path)); },
      py::arg("path"));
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
        // The check has already run here, so an exception from it leaves before either return. A
        // dict in the task is returned as that same object, and any other form gives the converted
        // record.
        py::object given = validation_key(task);
        if (py::isinstance<py::dict>(given)) return given;
        return to_python(record);
      },
      py::arg("task_data"), py::kw_only(), py::arg("source_width"), py::arg("source_height"), py::arg("arena_rect"));
  py::class_<PyBodyCandidate>(m, "BodyCandidate",
                              "One body found in one frame: its box, centroid and score in arena-crop pixels, and "
                              "its 224 x 224 BGR appearance crop.")
      .def(py::init([](double x, double y, double width, double height, double center_x, double center_y, double score,
                       py::object appearance_image) {
             PyBodyCandidate c;
             c.x = x;
             c.y = y;
             c.width = width;
             c.height = height;
             c.center_x = center_x;
             c.center_y = center_y;
             c.score = score;
             // Only the object is stored and no pixels are read, so any value is accepted here;
             // the conversion happens in body_of, when the encoder asks for the crop.
             c.image = std::move(appearance_image);
             return c;
           }),
           py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("center_x"), py::arg("center_y"),
           py::arg("score"), py::arg("appearance_image"))
      .def_readwrite("x", &PyBodyCandidate::x)
      .def_readwrite("y", &PyBodyCandidate::y)
      .def_readwrite("width", &PyBodyCandidate::width)
      .def_readwrite("height", &PyBodyCandidate::height)
      .def_readwrite("center_x", &PyBodyCandidate::center_x)
      .def_readwrite("center_y", &PyBodyCandidate::center_y)
      .def_readwrite("score", &PyBodyCandidate::score)
      .def_property(
          "appearance_image",
          [](PyBodyCandidate& c) {
            // The first read turns the C++ crop into an array and keeps it. From then on that
            // array is the source of the pixels, and body_of reads it again for each encode.
            if (!c.image) c.image = zorvela::binding::to_array(c.appearance());
            return c.image;
          },
          [](PyBodyCandidate& c, py::object image) {
            c.image = std::move(image);
            // The old C++ crop is dropped, so its pixels are not kept beside the new Python image.
            c.appearance_image = cv::Mat();
            c.crop_means.reset();
          });

  // The shared_ptr holder lets the tracker's map, its dict and a script own one track together; it
  // lives until the last of them lets go.
  py::class_<di::PreviewTrack, std::shared_ptr<di::PreviewTrack>>(
      m, "_PreviewTrack", "One provisional identity of the live preview, in source-frame pixels.")
      .def(py::init([](std::int64_t track_id, py::object center, py::object velocity, py::object embedding,
                       py::object trail, std::int64_t missed) {
             auto t = std::make_shared<di::PreviewTrack>();
             t->track_id = track_id;
             t->center = real_pair(center);
             t->velocity = real_pair(velocity);
             // The holder is created first, then its empty placeholders are replaced by the
             // caller's objects. take_held_fields then fills the C++ fields and the seen copies
             // from them, so the first read returns what the caller passed.
             auto& h = held_fields(*t);
             h.embedding = embedding;
             h.trail = trail;
             take_held_fields(*t);
             t->missed = missed;
             return t;
           }),
           py::arg("track_id"), py::arg("center"), py::arg("velocity"), py::arg("embedding"), py::arg("trail"),
           py::arg("missed") = 0)
      .def_readwrite("track_id", &di::PreviewTrack::track_id)
      .def_property(
          "center", [](const di::PreviewTrack& t) { return py::make_tuple(t.center.x, t.center.y); },
          [](di::PreviewTrack& t, py::object v) { t.center = real_pair(v); })
      .def_property(
          "velocity", [](const di::PreviewTrack& t) { return py::make_tuple(t.velocity.x, t.velocity.y); },
          [](di::PreviewTrack& t, py::object v) { t.velocity = real_pair(v); })
      .def_property(
          "embedding", [](di::PreviewTrack& t) { return held_fields(t).embedding; },
          [](di::PreviewTrack& t, py::object v) {
            // Converted before anything is stored, so a bad value raises and leaves the track as
            // it was.
            auto values = float_vector(v);
            auto& h = held_fields(t);
            h.embedding = std::move(v);
            // The seen copy must follow the field, or the next read would replace the object just
            // stored.
            t.embedding = h.embedding_seen = std::move(values);
          })
      .def_property(
          "trail", [](di::PreviewTrack& t) { return held_fields(t).trail; },
          [](di::PreviewTrack& t, py::object v) {
            auto points = trail_points(v);
            auto& h = held_fields(t);
            // The given object itself is kept. If it is a list, later updates write their points
            // into that very list.
            h.trail = std::move(v);
            t.trail = h.trail_seen = std::move(points);
          })
      .def_readwrite("missed", &di::PreviewTrack::missed);

  py::class_<PyLivePreviewIdentityTracker> tracker(
      m, "LivePreviewIdentityTracker",
      "Provisional identities for the live preview only: gated nearest matches of position and appearance.");
  // The tuple starts with empty slots, so all of them have to be filled before Python sees it.
  py::tuple colours(di::LivePreviewIdentityTracker::COLORS.size());
  for (std::size_t i = 0; i < colours.size(); ++i) colours[i] = colour_tuple(di::LivePreviewIdentityTracker::COLORS[i]);
  tracker.attr("_COLORS") = colours;
  tracker
      .def(py::init(
               [](py::object arena_rect, py::object expected_animals, py::object max_missed, py::object trail_length) {
                 // The arguments are taken as objects and passed through int(), because pybind11's
                 // own integer conversion refuses floats: here 18.0 is accepted as 18.
                 return std::make_unique<PyLivePreviewIdentityTracker>(
                     rect_from(arena_rect), py::int_(expected_animals).cast<std::int64_t>(),
                     py::int_(max_missed).cast<std::int64_t>(), py::int_(trail_length).cast<std::int64_t>());
               }),
           py::kw_only(), py::arg("arena_rect"), py::arg("expected_animals"), py::arg("max_missed") = 18,
           py::arg("trail_length") = 90)
      .def_static(
          "_normalise_embedding",
          [](py::object row) {
            const auto v = float_vector(row);
            return float_array(di::LivePreviewIdentityTracker::normalise_embedding(v.data(), v.size()));
          },
          py::arg("row"))
      .def(
          "_new_track",
          [](PyLivePreviewIdentityTracker& t, py::object center, py::object embedding) {
            // The dict is taken in first here too, so that an edit to it is not overwritten when
            // give_tracks refills it.
            t.take_tracks();
            auto track = t.new_track(real_pair(center), float_vector(embedding));
            t.give_tracks();
            return track;
          },
          py::arg("center"), py::arg("embedding"))
      .def(
          "update",
          [](PyLivePreviewIdentityTracker& t, py::object candidates, py::object embeddings, py::object offset) {
            std::vector<py::object> objects;
            // All three arguments are converted before the tracks are touched, so a malformed one
            // raises with the tracker's state unchanged.
            const auto list = centres_from(candidates, &objects);
            const auto rows = embedding_rows(embeddings);
            const auto shift = int_pair(offset);
            t.take_tracks();
            // Has to come after take_tracks, so that tracks a script added to the dict are
            // included, and before the update, so that edits to an embedding or trail count in the
            // matching.
            for (const auto& [id, track] : t.tracks()) take_held_fields(*track);
            const auto pairs = t.update(list, rows, shift);
            t.give_tracks();
            // Refreshes only tracks that already have Python objects; the others get theirs on
            // first read. Without this pass a trail list held by a script would stay at its old
            // points until the track's trail was read again.
            for (const auto& [id, track] : t.tracks())
              if (track->held) held_fields(*track);
            py::list out;
            // Each candidate pointer leads into list, so subtracting its start gives the index:
            // the third element yields 2 and objects[2] is the caller's object. list must
            // therefore stay alive and unresized until this loop is done.
            for (const auto& [candidate, track] : pairs)
              out.append(py::make_tuple(objects[std::size_t(candidate - list.data())], track));
            return out;
          },
          py::arg("candidates"), py::arg("embeddings"), py::kw_only(), py::arg("offset"),
          "Matches this frame's candidates (with their embedding rows) to the preview tracks, the crop's offset "
          "added to their centres; returns (candidate, track id) pairs.")
      .def_static(
          "color", [](std::int64_t track_id) { return colour_tuple(di::LivePreviewIdentityTracker::color(track_id)); },
          py::arg("track_id"))
      .def_property_readonly("distance_gate", &di::LivePreviewIdentityTracker::distance_gate)
      .def_property_readonly("expected_animals", &di::LivePreviewIdentityTracker::expected_animals)
      .def_property_readonly("max_missed", &di::LivePreviewIdentityTracker::max_missed)
      .def_property_readonly("trail_length", &di::LivePreviewIdentityTracker::trail_length)
      .def_property_readonly("next_track_id", &di::LivePreviewIdentityTracker::next_track_id)
      .def_property_readonly("tracks", [](const PyLivePreviewIdentityTracker& t) { return t.tracks_dict; });

  m.def(
      "_draw_live_preview",
      [](py::object frame, py::object rect, py::object assignments, std::int64_t frame_number) {
        std::vector<std::pair<di::BodyCandidate, std::shared_ptr<di::PreviewTrack>>> given;
        for (auto item : py::reinterpret_borrow<py::iterable>(assignments)) {
          auto pair = py::cast<std::vector<py::object>>(item);
          if (pair.size() != 2) throw py::value_error("an assignment must be a (candidate, track) pair");
          // The overlay reads a candidate's box and centre only, never its crop.
          const auto& c = py::cast<const PyBodyCandidate&>(pair[0]);
          di::BodyCandidate box;
          box.x = c.x, box.y = c.y, box.width = c.width, box.height = c.height;
          box.center_x = c.center_x, box.center_y = c.center_y;
          given.emplace_back(std::move(box), py::cast<std::shared_ptr<di::PreviewTrack>>(pair[1]));
          // Edits made through the held embedding or trail are taken over before the track is
          // drawn.
          take_held_fields(*given.back().second);
        }
        // Built in a second pass because it stores addresses of elements in given: while given
        // still grows, its storage can move and earlier addresses would become invalid.
        std::vector<di::PreviewAssignment> pairs;
        for (const auto& [candidate, track] : given) pairs.emplace_back(&candidate, track);
        // image_from clones the frame, so the overlay is not drawn into the caller's own array.
        return zorvela::binding::to_array(
            di::draw_live_preview(image_from(frame), rect_from(rect), pairs, frame_number));
      },
      py::arg("frame"), py::arg("rect"), py::arg("assignments"), py::arg("frame_number"));

  py::class_<di::BackgroundBodyDetector>(m, "BackgroundBodyDetector",
                                         "Owned, deterministic arena detector using a robust whole-video background.")
      .def(py::init([](py::object background, py::object expected_animals, py::object scale) {
             return di::BackgroundBodyDetector(image_from(background), py::int_(expected_animals).cast<std::int64_t>(),
                                               py::float_(scale).cast<double>());
           }),
           py::arg("background"), py::arg("expected_animals"), py::arg("scale") = 1.0)
      .def_property_readonly("scale", &di::BackgroundBodyDetector::scale)
      .def_property_readonly("expected_animals", &di::BackgroundBodyDetector::expected_animals)
      .def_property_readonly(
          "background", [](const di::BackgroundBodyDetector& d) { return zorvela::binding::to_array(d.background()); })
      .def_property_readonly("background_lab",
                             [](const di::BackgroundBodyDetector& d) {
                               // Computed anew on each read, so edits to the returned array do not
                               // reach the detector. The signed 16-bit type allows negative
                               // differences: 10 minus 20 is -10, where uint8 would wrap to 246.
                               cv::Mat lab, wide;
                               cv::cvtColor(d.background(), lab, cv::COLOR_BGR2Lab);
                               lab.convertTo(wide, CV_16S);
                               return zorvela::binding::to_array(wide);
                             })
      .def_static(
          "appearance_image",
          [](py::object image, py::object component, py::object contour) {
            return zorvela::binding::to_array(di::BackgroundBodyDetector::appearance_image(
                image_from(image), image_from(component), contour_points(contour)));
          },
          py::arg("image"), py::arg("component"), py::arg("contour"))
      .def(
          "detect",
          [](const di::BackgroundBodyDetector& d, py::object original_crop) {
            // The crop is a private copy, so a Python thread that reuses the frame buffer while
            // the lock is released cannot change the pixels being examined.
            const cv::Mat crop = image_from(original_crop);
            std::vector<di::BodyCandidate> found;
            {
              py::gil_scoped_release release;
              found = d.detect(crop);
            }
            py::list out;
            // The crop moves along in the C++ part and the Python image starts null, so an array
            // is built only for candidates whose appearance_image is read.
            for (auto& c : found) out.append(py::cast(PyBodyCandidate{std::move(c), py::object()}));
            return out;
          },
          py::arg("original_crop"), "The bodies found in one frame's arena crop, as a list of BodyCandidate.");

  py::class_<PyRodiZaOnnxEncoder>(m, "RodiZaOnnxEncoder",
                                  "The identity network over the bodies' appearance crops: one embedding row per body.")
      .def(py::init([](py::object model_path, std::string compute_mode) {
             return std::make_unique<PyRodiZaOnnxEncoder>(model_path, compute_mode);
           }),
           py::arg("model_path"), py::arg("compute_mode") = "auto")
      .def(
          "encode",
          [](PyRodiZaOnnxEncoder& e, py::object candidates) {
            // Reads the Python arrays, so it has to finish before the lock is released; the
            // encoder then works on these copies alone.
            const auto list = candidates_from(candidates);
            cv::Mat rows;
            {
              py::gil_scoped_release release;
              rows = e.encode(list);
            }
            return zorvela::binding::to_array(rows);
          },
          py::arg("candidates"), "One embedding row per candidate's appearance crop, as an array.")
      .def_property_readonly("require_cuda", &di::RodiZaOnnxEncoder::require_cuda)
      .def_property_readonly("providers", &di::RodiZaOnnxEncoder::providers)
      .def_property_readonly("input_name", &di::RodiZaOnnxEncoder::input_name)
      .def_property_readonly("model_path", [](const PyRodiZaOnnxEncoder& e) { return e.passed_model_path; })
      .def_property_readonly("sha256", &di::RodiZaOnnxEncoder::sha256);

  // Keyword-only, so calls do not depend on argument order. A callback left at None is not set in
  // the request at all.
  m.def("run_native_school_identity_video", &run, py::kw_only(), py::arg("task_data"), py::arg("fish_root"),
        py::arg("detections_path"), py::arg("progress") = py::none(), py::arg("cancelled") = py::none(),
        py::arg("preview_frame") = py::none(),
        "Tracks the shoal of the task's video with identities kept through the whole recording: gates the arena, "
        "detects bodies, links identities by their embeddings and writes the detections sidecar at detections_path. "
        "progress, cancelled and preview_frame are optional callbacks. Returns the run's summary dict.");
}
