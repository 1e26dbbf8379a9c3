/*
 * Exposes the lease class and the default folder lookup to Python. Arguments are converted to C++
 * types on entry, and paths go back as Python path objects. The interpreter lock is given up while
 * waiting for the lease and taken back around each callback, so other Python threads keep running
 * during a long wait.
 */
#include <optional>

#include "common/binding.h"
#include "gpu_lease/gpu_lease.h"

namespace gl = zorvela::gpu_lease;
namespace binding = zorvela::binding;
namespace py = pybind11;

PYBIND11_MODULE(gpu_lease, m) {
  m.doc() = "Cross-process exclusive lease of the tracking accelerator";

  py::class_<gl::GpuLease>(m, "GpuLease",
                           "An exclusive lease of the tracking accelerator shared by every process of this machine, "
                           "held through a lock file.")
      .def(py::init([](py::object job_id, py::object lock_directory) {
             // Any object is accepted and turned into text by str(), so 42 becomes "42".
             std::string job = py::str(job_id).cast<std::string>();
             std::filesystem::path dir;
             // None leaves the path empty, which makes the constructor choose the default folder.
             if (!lock_directory.is_none()) dir = binding::path_text(lock_directory);
             return std::make_unique<gl::GpuLease>(job, dir);
           }),
           py::arg("job_id"), py::arg("lock_directory") = py::none())
      .def_property_readonly("job_id", &gl::GpuLease::job_id)
      .def_property_readonly("lock_directory",
                             [](const gl::GpuLease& l) { return binding::path_object(l.lock_directory()); })
      .def_property_readonly("lock_path", [](const gl::GpuLease& l) { return binding::path_object(l.lock_path()); })
      .def_property_readonly("owner_path", [](const gl::GpuLease& l) { return binding::path_object(l.owner_path()); })
      .def_property_readonly("acquired_at",
                             [](const gl::GpuLease& l) -> py::object {
                               // None until the first successful lock; the time then stays
                               // readable after release.
                               if (auto t = l.acquired_at()) return py::float_(*t);
                               return py::none();
                             })
      .def(
          "acquire",
          [](gl::GpuLease& self, py::object cancelled, py::object on_wait, double poll_seconds) {
            std::function<bool()> cancel_fn;
            std::function<void(double)> wait_fn;
            // With None the function stays empty, and acquire() tests for that before calling. The
            // lambdas hold references to the arguments, which is enough because acquire() returns
            // before they go away, and it avoids touching a reference count without the GIL.
            if (!cancelled.is_none())
              cancel_fn = [&cancelled] {
                py::gil_scoped_acquire gil;
                // Takes the truth value of whatever the callback returns, so it need not be a
                // bool.
                return py::bool_(cancelled());
              };
            if (!on_wait.is_none())
              wait_fn = [&on_wait](double waited) {
                py::gil_scoped_acquire gil;
                on_wait(waited);
              };
            // The wait sleeps without the GIL; the callbacks take it back.
            py::gil_scoped_release release;
            // An exception raised in a callback ends the wait and reaches the Python caller. A
            // lock file opened by an earlier attempt stays open then, until release() or the
            // object's end.
            return self.acquire(cancel_fn, wait_fn, poll_seconds);
          },
          py::kw_only(), py::arg("cancelled") = py::none(), py::arg("on_wait") = py::none(),
          py::arg("poll_seconds") = 0.25,
          "Waits for the lease, polling every poll_seconds; on_wait(seconds waited) is called while another process "
          "holds it and cancelled() returning true ends the wait; there is no time-out. Returns True once held, False "
          "when cancelled.")
      .def("release", &gl::GpuLease::release, "Gives the lease back if held. Returns None.")
      .def("_try_lock", &gl::GpuLease::try_lock)
      .def("__enter__",
           [](py::object self) {
             auto& lease = self.cast<gl::GpuLease&>();
             {
               // The inner block takes the GIL back before self, a Python object, is returned.
               py::gil_scoped_release release;
               // No callbacks are passed, so a with statement waits for as long as another holder
               // keeps the lease.
               lease.acquire();
             }
             // Returns the same Python object, so the name bound by "as" is the lease itself.
             return self;
           })
      .def("__exit__", [](gl::GpuLease& self, py::object, py::object, py::object) {
        self.release();
        // False lets an exception from the with body carry on.
        return false;
      });

  m.def(
      "default_lock_directory", [] { return binding::path_object(gl::default_lock_directory()); },
      "The folder of the accelerator's lease lock file ($ZORVELA_SCIENTIFIC_GPU_LOCK_DIR, else under the per-user "
      "application-data folder), as a pathlib.Path; nothing is created.");
  m.attr("__all__") = py::make_tuple("GpuLease", "default_lock_directory");
  binding::add_version(m);
}
