/*
 * Exposes the probe functions to Python as an extension module. Loading it records the running
 * interpreter's path for the probes to fall back on, switches the standard streams and copies the
 * C++ tables into dicts. A call turns Python arguments into strings, optional strings or JSON
 * values, runs the C++ function and converts its result back. The functions that start child
 * interpreters give up the GIL for the run, so their conversions are done before and after it.
 */
#include "common/binding.h"
#include "outside_tool_probe/probe.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace otp = zorvela::outside_tool_probe;

namespace {

// None has to be caught before py::str, which would turn it into the text "None". Other objects go
// through str(), so a pathlib.Path works as an argument too.
std::optional<std::string> opt(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return py::str(v).cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(outside_tool_probe, m) {
  m.doc() = "Probes whether an outside research tool is usable and prints one JSON report.";
  // sys.executable keeps the path of a virtual environment's python. The fallback in
  // own_interpreter() reads /proc/self/exe, which names the link's target and so would lose that
  // environment's packages.
  otp::set_own_interpreter(py::module_::import("sys").attr("executable").cast<std::string>());
  zb::add_version(m);
  // As the other outside-tool command lines: the report and the parser's
  // messages go out as UTF-8 whatever the console's encoding.
  zb::utf8_standard_streams();
  // These dicts are copies: changing them from Python leaves the C++ tables, and so the probes, as
  // they were. Insertion follows the table, which fixes the order Python sees.
  py::dict labels;
  for (const auto& [k, v] : otp::CAPABILITY_LABELS) labels[py::str(k)] = v;
  m.attr("CAPABILITY_LABELS") = labels;
  py::dict overrides;
  for (const auto& [k, v] : otp::PYTHON_DISTRIBUTION_OVERRIDES) overrides[py::str(k)] = v;
  m.attr("PYTHON_DISTRIBUTION_OVERRIDES") = overrides;
  py::dict deps;
  for (const auto& [k, v] : otp::RUNTIME_DEPENDENCY_MODULES) deps[py::str(k)] = py::list(py::cast(v));
  m.attr("RUNTIME_DEPENDENCY_MODULES") = deps;
  m.attr("probe_script") = otp::probe_script;

  m.def(
      "_normalize_text",
      [](py::handle v) {
        auto t = otp::_normalize_text(zb::from_python(v));
        // The cast to py::object gives both branches of the conditional one type.
        return t ? py::object(py::str(*t)) : py::none();
      },
      py::arg("value"));
  m.def(
      "_capability_label",
      [](const std::string& tool_id, py::handle module_name) {
        return otp::_capability_label(tool_id, opt(module_name));
      },
      py::arg("tool_id"), py::arg("module_name") = py::none());
  m.def(
      "_default_sidecar_python", [](const std::string& tool_id) { return otp::_default_sidecar_python(tool_id); },
      py::arg("tool_id"));
  m.def(
      "_resolve_probe_python",
      [](const std::string& tool_id, py::handle executable_path) {
        return otp::_resolve_probe_python(tool_id, opt(executable_path));
      },
      py::arg("tool_id"), py::arg("executable_path"));
  m.def(
      "_probe_python_module_details",
      [](const std::string& tool_id, const std::string& module_name, py::handle executable_path) {
        zorvela::json::Value r;
        // The result is declared outside the inner scope and is plain C++ data. opt() and
        // to_python() touch Python objects and need the GIL, so they stay outside the released
        // part; other Python threads can run while the child is waited for.
        const auto exe = opt(executable_path);
        {
          py::gil_scoped_release release;
          r = otp::_probe_python_module_details(tool_id, module_name, exe);
        }
        return zb::to_python(r);
      },
      py::arg("tool_id"), py::arg("module_name"), py::arg("executable_path") = py::none());
  m.def(
      "_probe_python_module",
      [](const std::string& tool_id, const std::string& module_name, py::handle executable_path) {
        zorvela::json::Value r;
        const auto exe = opt(executable_path);
        {
          py::gil_scoped_release release;
          r = otp::_probe_python_module(tool_id, module_name, exe);
        }
        return zb::to_python(r);
      },
      py::arg("tool_id"), py::arg("module_name"), py::arg("executable_path") = py::none());
  m.def(
      "_probe_executable",
      [](const std::string& tool_id, const std::string& runtime_kind, py::handle executable_path) {
        // The GIL stays held here: the call looks up paths and waits for no child interpreter.
        return zb::to_python(otp::_probe_executable(tool_id, runtime_kind, opt(executable_path)));
      },
      py::arg("tool_id"), py::arg("runtime_kind"), py::arg("executable_path"));
  m.def(
      "_probe_import_file",
      [](const std::string& tool_id, py::handle import_path, py::handle module_name, py::handle executable_path) {
        zorvela::json::Value r;
        const auto a = opt(import_path), b = opt(module_name), c = opt(executable_path);
        {
          py::gil_scoped_release release;
          r = otp::_probe_import_file(tool_id, a, b, c);
        }
        return zb::to_python(r);
      },
      py::arg("tool_id"), py::arg("import_path"), py::arg("module_name") = py::none(),
      py::arg("executable_path") = py::none());
  // Tests shorten the 45 s limit of one child probe.
  m.def(
      "_set_probe_limit_seconds",
      [](double s) { otp::set_probe_limit(std::chrono::milliseconds(static_cast<long long>(s * 1000))); },
      py::arg("seconds"));
  m.def(
      "main",
      []() {
        // The name is taken now and captured by value, so the callback owns the copy it passes to
        // the parser.
        const std::string prog = zb::program_name("outside_tool_probe");
        return zb::run_main([prog](const std::vector<std::string>& args) { return otp::main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
}
