/*
 * Exposes the inventory to Python and gives the native code what it needs from the interpreter:
 * package versions, the detection core's constants and its runtime probe. Loading the module
 * derives the paths from its own shared object, publishes them with the RodiZA constants as
 * attributes and prepares sys.path. main then fills an ei::Environment with callbacks, lets
 * build_manifest run them and writes the resulting line to sys.stdout. The callbacks touch Python
 * objects, so they must run on a thread that holds the interpreter lock.
 */
#include <dlfcn.h>

#include <iostream>

#include "base/digest.h"
#include "common/binding.h"
#include "common/help_request.h"
#include "env_inventory/env_inventory.h"

namespace ei = zorvela::env_inventory;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

// The extension module's own file: __file__ is set only after the module body ran.
std::filesystem::path own_file() {
  Dl_info info{};
  // dladdr maps an address to the loaded object containing it, so a function of this module leads
  // to the module's file. It signals failure by returning 0.
  if (dladdr(reinterpret_cast<void*>(&own_file), &info) == 0 || !info.dli_fname)
    throw std::runtime_error("cannot locate the env_inventory module file");
  return info.dli_fname;
}

std::filesystem::path path_of(py::handle value) { return binding::path_text(value); }

py::object path_object(const std::filesystem::path& p) {
  return py::module_::import("pathlib").attr("Path")(p.string());
}

// None stays distinct from an empty string here; other values are taken as whatever str() makes of
// them.
std::optional<std::string> optional_text(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return py::str(v).cast<std::string>();
}

std::optional<std::int64_t> optional_int(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return v.cast<std::int64_t>();
}

// Runs f; an ordinary interpreter error (Exception) becomes OrdinaryError, anything else passes.
template <class F>
auto ordinary(F&& f) {
  try {
    return f();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they are rethrown and can
    // still stop the process instead of ending up as text in the manifest.
    if (!e.matches(PyExc_Exception)) throw;
    throw ei::OrdinaryError(py::str(e.value()).cast<std::string>());
  }
}

std::optional<std::string> module_version(const std::string& name) {
  try {
    // __import__ returns the top-level package for a dotted name, so "a.b" would give the version
    // of a. A failed import, a missing __version__ and a None all end as nullopt.
    py::object module = py::module_::import("builtins").attr("__import__")(name);
    py::object version = py::getattr(module, "__version__", py::none());
    if (version.is_none()) return std::nullopt;
    return py::str(version).cast<std::string>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

ei::DetectionCore import_detection_core() {
  py::object core = ordinary([] { return py::object(py::module_::import("detection_core")); });
  // A missing constant is no ordinary import failure: it reaches main.
  auto model = [&](const char* id, const char* sha, const char* bytes) {
    return ei::DeclaredModel{py::str(core.attr(id)).cast<std::string>(), optional_text(core.attr(sha)),
                             optional_int(core.attr(bytes))};
  };
  ei::DetectionCore c;
  // The order is a contract with build_manifest, which pairs these entries with its file names by
  // index and attaches the verifier to the second one.
  c.models = {
      model("ZFD1_ID", "ZFD1_MODEL_SHA256", "ZFD1_MODEL_BYTES"),
      model("ZFD2R1_ID", "ZFD2R1_MODEL_SHA256", "ZFD2R1_MODEL_BYTES"),
      model("MOBILE_TEMPORAL_V1_TOP_ID", "MOBILE_TEMPORAL_V1_TOP_MODEL_SHA256", "MOBILE_TEMPORAL_V1_TOP_MODEL_BYTES"),
      model("MOBILE_TEMPORAL_V2_SIDE_ID", "MOBILE_TEMPORAL_V2_SIDE_MODEL_SHA256",
            "MOBILE_TEMPORAL_V2_SIDE_MODEL_BYTES"),
      model("FRY_PLATE_POSE_V17_ID", "FRY_PLATE_POSE_V17_MODEL_SHA256", "FRY_PLATE_POSE_V17_MODEL_BYTES"),
      model("FRY_PLATE_POSE_V57_ID", "FRY_PLATE_POSE_V57_MODEL_SHA256", "FRY_PLATE_POSE_V57_MODEL_BYTES")};
  c.verifier = {std::string(), optional_text(core.attr("ZFD2_VERIFIER_SHA256")),
                optional_int(core.attr("ZFD2_VERIFIER_BYTES"))};
  c.default_detector_id = py::str(core.attr("DEFAULT_DETECTOR_PROFILE_ID")).cast<std::string>();
  // core is captured by value because the probe runs after this function has returned; the copy
  // holds a reference that keeps the Python module alive.
  c.probe_runtime = [core](const std::filesystem::path& fish_dir) {
    return ordinary([&] { return binding::from_python(core.attr("probe_detector_runtime")(path_object(fish_dir))); });
  };
  return c;
}

}  // namespace

PYBIND11_MODULE(env_inventory, m) {
  m.doc() = "The runtime manifest of a tracking worker's runtime";
  // Computed once at load; the functions below that need the paths carry their own copy.
  const ei::Paths paths = ei::paths_from_module_file(own_file());
  m.attr("V2_ROOT") = path_object(paths.v2_root);
  m.attr("REPOSITORY_ROOT") = path_object(paths.repository_root);
  m.attr("FISH_DIR") = path_object(paths.fish_dir);
  m.attr("RODIZA_PROFILE_ID") = ei::RODIZA_PROFILE_ID;
  m.attr("RODIZA_MODEL_SHA256") = ei::RODIZA_MODEL_SHA256;
  m.attr("RODIZA_MODEL_BYTES") = ei::RODIZA_MODEL_BYTES;
  // The detection core is imported by its plain name, from FISH_DIR first.
  py::list sys_path = py::module_::import("sys").attr("path");
  // Each insertion goes to the front, so when neither folder is listed fish_dir ends up first and
  // repository_root second. A folder already listed is neither repeated nor moved. Entries that
  // are not str are skipped before the cast, which could throw on them.
  for (const auto& entry : {paths.repository_root.string(), paths.fish_dir.string()}) {
    bool present = false;
    for (auto item : sys_path)
      if (py::isinstance<py::str>(item) && item.cast<std::string>() == entry) present = true;
    if (!present) sys_path.insert(0, entry);
  }

  m.def(
      "_sha256",
      [](py::handle path) -> py::object {
        // A digest that could not be obtained reaches Python as None, not as an exception.
        auto d = zorvela::try_sha256_file_hex(path_of(path).string());
        return d ? py::object(py::str(*d)) : py::object(py::none());
      },
      py::arg("path"));
  m.def(
      "_artifact",
      [](py::handle path, py::handle expected_sha256, py::handle expected_bytes) {
        return binding::to_python(
            ei::artifact(path_of(path), optional_text(expected_sha256), optional_int(expected_bytes)));
      },
      py::arg("path"), py::arg("expected_sha256"), py::arg("expected_bytes"));
  m.def("_release_version", [paths]() -> py::object {
    auto v = ei::release_version(paths.v2_root);
    return v ? py::object(py::str(*v)) : py::object(py::none());
  });
  m.def("_pose_model", [paths]() { return binding::to_python(ei::pose_model(paths.fish_dir)); });
  m.def(
      "_module_version",
      [](const std::string& name) -> py::object {
        auto v = module_version(name);
        return v ? py::object(py::str(*v)) : py::object(py::none());
      },
      py::arg("name"));
  m.def(
      "_probe_rodiza_encoder",
      [](py::handle path) { return binding::to_python(ei::probe_rodiza_encoder(path_of(path))); }, py::arg("path"));
  m.def(
      "_runtime_fingerprint", [](py::handle report) { return ei::runtime_fingerprint(binding::from_python(report)); },
      py::arg("report"));

  // The RodiZA constants are read when main runs, as module attributes are.
  m.def(
      "main",
      [paths]() {
        py::list argv = py::module_::import("sys").attr("argv");
        std::vector<std::string> args;
        for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(binding::argument_text(argv[i]));
        // Answered before the detection core is imported or a file is hashed, so help works even
        // where those would fail.
        if (zorvela::cli::asks_for_help(args)) {
          py::print("usage: " + binding::program_name("env_inventory") +
                    "\n\nPrints the runtime manifest (interpreter, detector models, compute) as one line of JSON.");
          return 0;
        }
        // Fetches the live module object, so a value assigned to RODIZA_MODEL_SHA256 or
        // RODIZA_MODEL_BYTES after loading is the one the manifest checks against.
        py::module_ self = py::module_::import("env_inventory");
        py::object info = py::module_::import("sys").attr("version_info");
        ei::Environment env;
        env.paths = paths;
        // Only the three numbers are used: an interpreter at 3.13.0rc1 is reported as "3.13.0".
        env.python_version = py::str(info.attr("major")).cast<std::string>() + "." +
                             py::str(info.attr("minor")).cast<std::string>() + "." +
                             py::str(info.attr("micro")).cast<std::string>();
        env.module_version = module_version;
        env.import_detection_core = import_detection_core;
        env.rodiza_sha256 = py::str(self.attr("RODIZA_MODEL_SHA256")).cast<std::string>();
        env.rodiza_bytes = self.attr("RODIZA_MODEL_BYTES").cast<std::int64_t>();
        // The whole line exists before anything is written, so an exception while building leaves
        // no partial JSON on the output.
        const std::string line = ei::manifest_line(ei::build_manifest(env));
        // Going through sys.stdout respects a stream that Python code has put in its place, and
        // the flush hands the line on at once.
        py::module_::import("sys").attr("stdout").attr("write")(line);
        py::module_::import("sys").attr("stdout").attr("flush")();
        // The status is 0 even when no model is usable or the detection core failed to import;
        // callers must read the manifest to learn that.
        return 0;
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
