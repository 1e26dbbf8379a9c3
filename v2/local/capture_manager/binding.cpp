/*
 * Exposes the capture classes to Python through pybind11. Zones and stream configurations keep
 * each value in two forms: typed fields that the C++ side runs on, and the caller's own objects in
 * a tuple called given, which the properties, the dict forms and zone comparison read back.
 * Cameras, processors, locks, thread marks and servers are held by shared_ptr, so Python and the
 * C++ side can own them together. Starting and stopping calls release the interpreter's lock while
 * they run, and conversions to and from Python objects are done while it is held.
 */
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <thread>

#include "capture_manager/capture_manager.h"
#include "common/binding.h"
#include "common/loopback_http.h"

namespace py = pybind11;
namespace cm = zorvela::capture_manager;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

namespace {

// Position in this array is the field number that zone_field takes, so the order must stay the
// same as in the tuple built by Zone's constructor.
const char* const kZoneFields[] = {"x", "y", "width", "height", "name"};

// A Python int that fits the typed field, else nothing.
std::optional<int> small_int(py::handle v) {
  // A bool passes this test because Python's bool derives from int, so True gives 1. A float such
  // as 8080.0 does not pass and gives nothing.
  if (!PyLong_Check(v.ptr())) return std::nullopt;
  int overflow = 0;
  // Overflow is reported through the flag and not as a Python exception, so no error is left
  // pending. The range test is still needed after it: 3000000000 fits a long long but is above
  // INT_MAX, and the cast to int would change it.
  const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0 || n < INT_MIN || n > INT_MAX) return std::nullopt;
  return static_cast<int>(n);
}

// A value with a JSON form as that, any other as its text.
zorvela::json::Value json_or_text(py::handle v) {
  // Two kinds of exception can come out of the conversion: error_already_set carries one raised by
  // Python code, and builtin_exception is pybind11's own C++ family, such as its type and value
  // errors. Both end in the text form below.
  try {
    return from_python(v);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through to the
    // caller and are not turned into text.
    if (!e.matches(PyExc_Exception)) throw;
  } catch (const py::builtin_exception&) {
    // a value from_python has no form for
  }
  // str() runs the object's own code and may raise too; that error is not caught and fails the
  // constructor that asked for the value.
  return py::str(v).cast<std::string>();
}

// The zones a stream draws: a list or tuple of Zone records; anything else draws none.
std::vector<cm::Zone> zone_records(py::handle zones) {
  std::vector<cm::Zone> out;
  if (!py::isinstance<py::list>(zones) && !py::isinstance<py::tuple>(zones)) return out;
  for (auto z : zones) {
    // One wrong item discards the whole list, including zones already copied: a list of two zones
    // and a number draws nothing, not two zones.
    if (!py::isinstance<cm::Zone>(z)) return {};
    out.push_back(z.cast<cm::Zone>());
  }
  return out;
}

// The given fields (a tuple in field order) are let go under the
// interpreter's lock, whichever thread drops the last hold on the config.
std::shared_ptr<const void> keep_given(py::tuple fields) {
  // The tuple sits on the heap behind a void pointer so that the capture header needs no Python
  // types. Copies of a Zone share this one tuple, and the deleter runs once, when the last copy is
  // gone.
  return std::shared_ptr<const void>(new py::tuple(std::move(fields)), [](const void* p) {
    auto* t = static_cast<py::tuple*>(const_cast<void*>(p));
    // Taking the interpreter's lock during or after finalization can hang or end the thread, so
    // this test has to come before gil_scoped_acquire.
    if (!Py_IsInitialized() || _Py_IsFinalizing()) {
      // release() empties the handle without lowering the reference count, so the delete that
      // follows frees only the C++ wrapper and touches no Python object.
      t->release();  // the interpreter is going, and its objects with it
      delete t;
      return;
    }
    // Destroying the tuple lowers Python reference counts, which needs the lock. The acquire also
    // works on a thread Python has never seen, and on one that released the lock further up its
    // stack.
    py::gil_scoped_acquire gil;
    delete t;
  });
}

// A zone's field k (x, y, width, height, name) as the caller gave it, or as a command did.
py::object zone_field(const cm::Zone& z, int k) {
  // The cast is valid because keep_given is what fills given here, with a py::tuple behind the
  // pointer. The item comes back as the same object the caller passed, so its type and identity
  // survive.
  if (z.given) return static_cast<const py::tuple*>(z.given.get())->operator[](k);
  switch (k) {
    case 0: return to_python(z.x);
    case 1: return to_python(z.y);
    case 2: return to_python(z.width);
    case 3: return to_python(z.height);
    default: return py::str(z.name);
  }
}

// Keys go in by field number, so the dict iterates as x, y, width, height, name.
py::dict zone_dict(const cm::Zone& z) {
  py::dict d;
  // The bound of 5 has to match both kZoneFields and the tuple made in the constructor.
  for (int k = 0; k < 5; ++k) d[py::str(kZoneFields[k])] = zone_field(z, k);
  return d;
}

// Field k as the caller gave it, or, for a stream made from a command, as it runs.
py::object config_field(const cm::StreamConfig& c, int k) {
  // As long as given is set it wins over the typed fields, so a read shows what the caller passed.
  // A port given as the string "8080" reads back as "8080" while the typed http_port holds -1.
  if (c.given) return static_cast<const py::tuple*>(c.given.get())->operator[](k);
  switch (k) {
    case 0: return py::str(c.stream_id);
    case 1: return py::int_(c.camera_index);
    case 2: return to_python(c.group_id);
    case 3: return to_python(c.group_name);
    // The shared_ptr returned by zone_list lives until the end of this expression, so the vector
    // stays valid during the conversion even if another thread installs a new list.
    case 4: return py::cast(*c.zone_list());
    case 5: return py::int_(c.http_port);
    case 6: return py::bool_(c.recording.load());
    default: return py::bool_(c.tracking.load());
  }
}

// The zones of the dict form: each Zone as its dict, other items as they are.
py::object zones_as_dicts(py::object zones) {
  // A zones value that is neither a list nor a tuple goes into the dict unchanged, just as
  // zone_records accepts it without an error.
  if (!py::isinstance<py::list>(zones) && !py::isinstance<py::tuple>(zones)) return zones;
  py::list out;
  for (auto z : zones)
    out.append(py::isinstance<cm::Zone>(z) ? py::object(zone_dict(z.cast<const cm::Zone&>()))
                                           : py::reinterpret_borrow<py::object>(z));
  // The result keeps the container kind it was given: a tuple of zones becomes a tuple of dicts, a
  // list becomes a new list, and the caller's own container is not modified.
  if (py::isinstance<py::tuple>(zones)) return py::tuple(out);
  return out;
}

}  // namespace

// Runs once, at import. Each class is registered with the holder type its C++ users need, and the
// argument names and defaults given here form the Python signature.
PYBIND11_MODULE(capture_manager, m) {
  m.doc() = "Several cameras and streams from one stand-alone process";
  m.def(
      "main",
      []() {
        const std::string prog = zorvela::binding::program_name("capture_manager");
        return zorvela::binding::run_main([prog](const std::vector<std::string>& args) {
          return zorvela::capture_manager::manager_main(args, prog);
        });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  // This copies the flag's value at import. Assigning the module attribute later does not change
  // the C++ atomic that CameraState::start checks.
  m.attr("OPENCV_AVAILABLE") = cm::OPENCV_AVAILABLE.load();

  // Loading the module starts nothing: the classes run only when built.
  py::class_<cm::Zone>(m, "Zone", "A rectangle of interest in a camera frame, its values as given.")
      .def(py::init([](py::object x, py::object y, py::object width, py::object height, py::object name) {
             // Nothing is checked for range or type here: a zone with width "wide" is built, with
             // that text as its JSON value. The constructor fails only if a conversion itself
             // raises.
             cm::Zone z;
             z.x = json_or_text(x);
             z.y = json_or_text(y);
             z.width = json_or_text(width);
             z.height = json_or_text(height);
             z.name = py::str(name).cast<std::string>();
             // The tuple must list the fields in kZoneFields order, since zone_field picks them by
             // number.
             z.given = keep_given(py::make_tuple(x, y, width, height, name));
             return z;
           }),
           py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("name") = py::str(""))
      .def_property_readonly("x", [](const cm::Zone& z) { return zone_field(z, 0); })
      .def_property_readonly("y", [](const cm::Zone& z) { return zone_field(z, 1); })
      .def_property_readonly("width", [](const cm::Zone& z) { return zone_field(z, 2); })
      .def_property_readonly("height", [](const cm::Zone& z) { return zone_field(z, 3); })
      .def_property_readonly("name", [](const cm::Zone& z) { return zone_field(z, 4); })
      .def("to_dict", &zone_dict, "The zone as a dict: x, y, width, height, name.")
      .def(
          "__eq__",
          [](const cm::Zone& a, py::object b) -> py::object {
            // Returning NotImplemented lets Python try the other operand's comparison and then
            // fall back to identity, so comparing a zone with a string gives False and not an
            // error.
            if (!py::isinstance<cm::Zone>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            // Comparing the dicts applies Python's own equality to each value, so a zone with x 1
            // equals one with x 1.0, and a zone made by a caller can equal one made from a
            // command.
            return py::bool_(zone_dict(a).equal(zone_dict(b.cast<const cm::Zone&>())));
          },
          py::is_operator());

  py::class_<cm::StreamConfig, std::shared_ptr<cm::StreamConfig>>(
      m, "StreamConfig", "The configuration of one stream, its values as given.")
      .def(py::init([](py::object stream_id, py::object camera_index, py::object group_id, py::object group_name,
                       py::object zones, py::object http_port, py::object recording, py::object tracking) {
             // The configuration is built in a shared_ptr because the processor holds it as one,
             // and because its atomics and mutex make it impossible to copy or move.
             auto c = std::make_shared<cm::StreamConfig>();
             c->stream_id = py::str(stream_id).cast<std::string>();
             // Anything that is not an int in range becomes -1, while reading camera_index still
             // returns the original object.
             c->camera_index = small_int(camera_index).value_or(-1);
             c->group_id = json_or_text(group_id);
             c->group_name = json_or_text(group_name);
             // The zones are copied here, so appending to the caller's list later shows up in the
             // zones property, which returns that same list, but not in what is drawn.
             c->set_zones(zone_records(zones));
             c->http_port = small_int(http_port).value_or(-1);  // no port: the endpoint does not start
             // Any object is accepted and reduced to its truth value: recording=1 runs as true and
             // reads back as 1.
             c->recording = py::bool_(recording);
             c->tracking = py::bool_(tracking);
             // The order sets the field numbers used by config_field and by the names in to_dict;
             // a new field has to be added in all three.
             c->given = keep_given(
                 py::make_tuple(stream_id, camera_index, group_id, group_name, zones, http_port, recording, tracking));
             return c;
           }),
           py::arg("stream_id"), py::arg("camera_index"), py::arg("group_id"), py::arg("group_name"), py::arg("zones"),
           py::arg("http_port"), py::arg("recording") = false, py::arg("tracking") = false)
      .def_property_readonly("stream_id", [](const cm::StreamConfig& c) { return config_field(c, 0); })
      .def_property_readonly("camera_index", [](const cm::StreamConfig& c) { return config_field(c, 1); })
      .def_property_readonly("group_id", [](const cm::StreamConfig& c) { return config_field(c, 2); })
      .def_property_readonly("group_name", [](const cm::StreamConfig& c) { return config_field(c, 3); })
      .def_property_readonly("zones", [](const cm::StreamConfig& c) { return config_field(c, 4); })
      .def_property_readonly("http_port", [](const cm::StreamConfig& c) { return config_field(c, 5); })
      .def_property_readonly("recording", [](const cm::StreamConfig& c) { return config_field(c, 6); })
      .def_property_readonly("tracking", [](const cm::StreamConfig& c) { return config_field(c, 7); })
      .def(
          "to_dict",
          [](const cm::StreamConfig& c) {
            static const char* const names[] = {"stream_id", "camera_index", "group_id",  "group_name",
                                                "zones",     "http_port",    "recording", "tracking"};
            py::dict d;
            // Field 4 is zones, the one field whose items need converting to dicts; the others go
            // in as config_field returns them.
            for (int k = 0; k < 8; ++k) d[names[k]] = k == 4 ? zones_as_dicts(config_field(c, 4)) : config_field(c, k);
            return d;
          },
          "The configuration as a dict, its fields in order, each zone as its dict.");

  // The shared_ptr holder is required, not a convenience: start calls shared_from_this so that the
  // capture thread can own the camera, and that throws if no shared_ptr owns the object.
  py::class_<cm::CameraState, std::shared_ptr<cm::CameraState>>(m, "CameraState",
                                                                "One physical camera shared by its streams.")
      .def(py::init<int>(), py::arg("camera_index"))
      .def("start", &cm::CameraState::start, py::call_guard<py::gil_scoped_release>(),
           "Opens the camera and starts reading its frames; True when it opened.")
      .def(
          "get_frame",
          [](cm::CameraState& c) -> py::object {
            // The frame is a clone made under frame_lock, so it shares no pixels with the stored
            // one. Do not call this while holding frame_lock on the same thread: the mutex is not
            // recursive.
            auto frame = c.get_frame();
            if (!frame) return py::none();
            return zorvela::binding::to_array(*frame);
          },
          "The camera's newest frame as an array, or None before the first one.")
      .def("add_consumer", &cm::CameraState::add_consumer, py::arg("stream_id"),
           "Counts the stream among the camera's consumers.")
      .def("remove_consumer", &cm::CameraState::remove_consumer, py::arg("stream_id"),
           "Takes the stream off the camera's consumers.")
      .def("has_consumers", &cm::CameraState::has_consumers, "True while any stream still uses the camera.")
      .def("stop", &cm::CameraState::stop, py::call_guard<py::gil_scoped_release>(),
           "Stops reading and releases the camera.")
      .def_readonly("camera_index", &cm::CameraState::camera_index)
      .def_property_readonly("error", [](const cm::CameraState& c) { return c.error; })
      .def_readonly("fps", &cm::CameraState::fps, "The frame rate the device reported at start (30.0 for 0).")
      .def_readonly("width", &cm::CameraState::width, "The frame width the device reported at start.")
      .def_readonly("height", &cm::CameraState::height, "The frame height the device reported at start.")
      .def_property_readonly(
          "frame_count", [](const cm::CameraState& c) { return c.frame_count.load(); },
          "Frames the capture loop stored since start; the test frame is not counted.")
      .def_property_readonly(
          "consumers", [](const cm::CameraState& c) { return py::cast(c.consumers); },
          "The ids of the streams using the camera, in the order they were added.")
      .def_property_readonly("running", &cm::CameraState::running, "True from a successful start until stop.")
      .def_property_readonly(
          "current_frame",
          [](const cm::CameraState& c) -> py::object {
            // Reads the stored frame without the lock, so Python code inside a with block on
            // frame_lock can use this property, where get_frame would wait on itself.
            const auto frame = c.current_frame();
            if (!frame) return py::none();
            return zorvela::binding::to_array(*frame);
          },
          "The newest stored frame as an array, or None before the first.")
      .def_readonly("frame_lock", &cm::CameraState::frame_lock, "The lock that guards current_frame.")
      .def_property_readonly("capture_thread", &cm::CameraState::capture_thread,
                             "The capture thread from start on, or None.");

  // The processor's own lock, as threading's Lock is taken.
  py::class_<std::timed_mutex, std::shared_ptr<std::timed_mutex>>(m, "_FrameLock")
      .def(
          "acquire",
          [](std::timed_mutex& mu, bool blocking, double timeout) {
            // A non-blocking attempt returns at once, whatever the timeout says, so it can keep
            // the interpreter's lock.
            if (!blocking) return mu.try_lock();
            // The current holder may be a Python thread that needs the interpreter's lock to reach
            // its release. Waiting here without giving it up would leave both threads stuck.
            py::gil_scoped_release release;
            // Any negative timeout, including the default -1.0, means wait without limit; 0.5
            // waits up to half a second and returns False if the mutex is still held.
            if (timeout < 0) {
              mu.lock();
              return true;
            }
            return mu.try_lock_for(std::chrono::duration<double>(timeout));
          },
          py::arg("blocking") = true, py::arg("timeout") = -1.0)
      .def("release", [](std::timed_mutex& mu) { mu.unlock(); })
      .def("__enter__",
           [](std::timed_mutex& mu) {
             // Waits with no time limit, so the interpreter's lock is given up for the same reason
             // as in acquire.
             py::gil_scoped_release release;
             mu.lock();
             return true;
           })
      .def("__exit__", [](std::timed_mutex& mu, py::args) {
        // The thread that entered the block must be the one to leave it, because a standard mutex
        // may be unlocked only by its owner. The False returned lets an exception raised in the
        // block carry on.
        mu.unlock();
        return false;
      });
  // Gives a ThreadMark the look of a threading.Thread. It holds no real thread, so joining means
  // watching the alive flag.
  py::class_<cm::ThreadMark, std::shared_ptr<cm::ThreadMark>>(m, "_ThreadHandle")
      .def_readonly("name", &cm::ThreadMark::name)
      .def_property_readonly("daemon", [](const cm::ThreadMark&) { return true; })
      .def("is_alive", [](const cm::ThreadMark& t) { return t.alive.load(); })
      .def(
          "join",
          [](const cm::ThreadMark& t, std::optional<double> timeout) {
            py::gil_scoped_release release;
            // With no timeout the deadline is simply now, but the loop condition then ignores it
            // and waits until the thread ends. A timeout of 0.02 allows about four polls of 5 ms.
            // The result is None either way, so callers check is_alive afterwards.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout.value_or(0));
            while (t.alive && (!timeout || std::chrono::steady_clock::now() < deadline))
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
          },
          py::arg("timeout") = py::none());
  // The capture header only declares Server, so binding it depends on the loopback_http include
  // above for the full type.
  py::class_<zorvela::loopback_http::Server, std::shared_ptr<zorvela::loopback_http::Server>>(m, "_FrameServer")
      .def_property_readonly(
          "server_address",
          [](const zorvela::loopback_http::Server& s) { return py::make_tuple("127.0.0.1", s.port()); })
      .def("shutdown", &zorvela::loopback_http::Server::shutdown, py::call_guard<py::gil_scoped_release>());

  // Config and camera are passed as shared pointers, so the processor and the Python caller refer
  // to the same objects and neither has to outlive the other.
  py::class_<cm::StreamProcessor, std::shared_ptr<cm::StreamProcessor>>(
      m, "StreamProcessor", "One stream: its camera's frames with its zones, served on its loopback port.")
      .def(py::init<std::shared_ptr<cm::StreamConfig>, std::shared_ptr<cm::CameraState>>(), py::arg("config"),
           py::arg("camera_state"))
      .def("start", &cm::StreamProcessor::start, py::call_guard<py::gil_scoped_release>(),
           "Starts serving the stream on its loopback port; True when it started.")
      .def("stop", &cm::StreamProcessor::stop, py::call_guard<py::gil_scoped_release>(), "Stops serving the stream.")
      .def_readonly("config", &cm::StreamProcessor::config)
      .def_readonly("camera", &cm::StreamProcessor::camera)
      .def_property_readonly(
          "current_frame",
          [](const cm::StreamProcessor& p) -> py::object {
            // The local shared_ptr keeps this JPEG alive while its bytes are copied into Python,
            // even if a newer frame replaces it meanwhile.
            auto jpeg = p.current_frame();
            if (!jpeg) return py::none();
            return py::bytes(*jpeg);
          },
          "The newest encoded JPEG of the stream, or None before the first.")
      .def_property_readonly(
          "frame_count", [](const cm::StreamProcessor& p) { return p.frame_count.load(); },
          "JPEG frames stored since the processor was made.")
      .def_property_readonly("running", &cm::StreamProcessor::running)
      .def_readonly("frame_lock", &cm::StreamProcessor::frame_lock, "The lock that guards current_frame.")
      .def_property_readonly("process_thread", &cm::StreamProcessor::process_thread,
                             "The processing thread from start on, or None.")
      .def_property_readonly("http_server", &cm::StreamProcessor::http_server,
                             "The frame endpoint's server from start to stop, or None.")
      .def_property_readonly("http_thread", &cm::StreamProcessor::http_thread,
                             "The thread serving the frame endpoint from start on, or None.");

  py::class_<cm::CaptureManager>(m, "CaptureManager", "The cameras and streams of one state folder.")
      .def(py::init<std::string>(), py::arg("state_dir"), py::call_guard<py::gil_scoped_release>())
      .def(
          "add_stream",
          [](cm::CaptureManager& c, py::object config_dict) {
            // The conversion reads Python objects, so it must finish before the lock is released.
            // There is no text fallback as in json_or_text: a value without a JSON form raises
            // here, before the manager is called.
            const auto config = from_python(config_dict);
            py::gil_scoped_release release;
            return c.add_stream(config);
          },
          py::arg("config_dict"), "Adds and starts a stream from its configuration; True when it started.")
      .def("remove_stream", &cm::CaptureManager::remove_stream, py::arg("stream_id"),
           py::call_guard<py::gil_scoped_release>(),
           "Stops and forgets the stream; its camera goes with its last stream.")
      .def(
          "update_stream",
          [](cm::CaptureManager& c, const std::string& stream_id, py::object updates) {
            // As in add_stream, the updates become plain C++ data first, and the manager then
            // works without the interpreter's lock.
            const auto u = from_python(updates);
            py::gil_scoped_release release;
            c.update_stream(stream_id, u);
          },
          py::arg("stream_id"), py::arg("updates"), "Changes the given fields of a stream's configuration.")
      .def("stop", &cm::CaptureManager::stop, py::call_guard<py::gil_scoped_release>(),
           "Stops every stream and camera and the command loop.")
      .def_readonly("state_dir", &cm::CaptureManager::state_dir)
      .def_property_readonly("running", [](const cm::CaptureManager& c) { return c.running.load(); });
  zorvela::binding::add_version(m);
}
