/*
 * Wraps the sample writers as a Python extension module, converting between Python objects and C++
 * cells, paths and JSON values at the edge of each call. CSV rows come in as dicts through
 * cell_of, identity rows go back out through cell_object, and a generator's result becomes a tuple
 * in result_tuple. Module loading sets up streams, error translation and the version first, then
 * builds GENERATORS from the same table that generate_outside_tool_samples searches.
 */
#include <filesystem>

#include "common/binding.h"
#include "common/os_error_binding.h"
#include "outside_tool_samples/samples.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace ots = zorvela::outside_tool_samples;

namespace {

// The order of the tests matters: Python's bool is a subclass of int, so it is caught first and
// becomes the text "True" or "False", not 1 or 0. Values outside the four tested kinds are stored
// as their str() text.
ots::Cell cell_of(py::handle v) {
  if (v.is_none()) return std::monostate{};
  if (PyBool_Check(v.ptr())) return std::string(v.cast<bool>() ? "True" : "False");
  // An integer beyond the signed 64-bit range makes this cast throw; it is not wrapped or turned
  // into text.
  if (PyLong_Check(v.ptr())) return v.cast<std::int64_t>();
  if (PyFloat_Check(v.ptr())) return v.cast<double>();
  return py::str(v).cast<std::string>();
}

py::object cell_object(const ots::Cell& c) {
  if (std::holds_alternative<std::monostate>(c)) return py::none();
  if (auto* i = std::get_if<std::int64_t>(&c)) return py::int_(*i);
  if (auto* d = std::get_if<double>(&c)) return py::float_(*d);
  return py::str(std::get<std::string>(c));
}

py::object result_tuple(const ots::GeneratorResult& r) {
  py::list files;
  for (const auto& f : r.generated_files) files.append(zb::path_object(f));
  return py::make_tuple(zb::path_object(r.import_path), files, r.sample_kind);
}

}  // namespace

PYBIND11_MODULE(outside_tool_samples, m) {
  m.doc() = "Writes validated sample outputs of thirteen outside tools with their sample manifests.";
  zb::utf8_standard_streams();
  zb::register_py_errors();
  zb::add_os_error_translator();
  zb::add_version(m);
  m.attr("SAMPLE_DEMO_PROFILES") = zb::to_python(ots::sample_demo_profiles());
  py::dict generators;
  for (const auto& [id, g] : ots::generators()) {
    // The lambda below needs a plain variable to capture, because a structured binding such as g
    // cannot be captured before C++20.
    const ots::Generator fn = g;
    // Each generator is also the module's own _generate_<tool>, under that name.
    const std::string name = "_generate_" + id;
    // One function object serves as both the module attribute and the GENERATORS entry. Calling it
    // directly writes only the tool's data files; the output check and the manifest belong to
    // generate_outside_tool_samples.
    py::cpp_function f(
        [fn](py::handle output_dir) { return result_tuple(fn(std::filesystem::path(zb::path_text(output_dir)))); },
        py::name(name.c_str()), py::scope(m), py::arg("output_dir"),
        "Writes this tool's sample into output_dir; returns (import path, files written, sample kind).");
    m.attr(name.c_str()) = f;
    generators[py::str(id)] = f;
  }
  m.attr("GENERATORS") = generators;
  m.def(
      "_write_csv",
      [](py::handle path, py::iterable rows, std::vector<std::string> fieldnames) {
        std::vector<ots::Row> list;
        for (auto r : rows) {
          ots::Row row;
          // Keys are turned into text and keep the dict's order, so a key 1 matches the field name
          // "1".
          for (auto item : r.cast<py::dict>())
            row.emplace_back(py::str(item.first).cast<std::string>(), cell_of(item.second));
          list.push_back(std::move(row));
        }
        ots::_write_csv(zb::path_text(path), list, fieldnames);
      },
      py::arg("path"), py::arg("rows"), py::arg("fieldnames"));
  m.def(
      "_sample_identity_rows",
      [](const std::vector<std::string>& labels) {
        py::list out;
        for (const auto& r : ots::_sample_identity_rows(labels)) {
          py::dict d;
          for (const auto& [k, v] : r) d[py::str(k)] = cell_object(v);
          out.append(d);
        }
        return out;
      },
      py::arg("labels"));
  m.def(
      "_build_sample_manifest",
      [](const std::string& tool_id, py::handle import_path, py::iterable files, const std::string& sample_kind,
         py::handle validation) {
        std::vector<std::filesystem::path> list;
        for (auto f : files) list.emplace_back(zb::path_text(f));
        return zb::to_python(ots::_build_sample_manifest(tool_id, zb::path_text(import_path), list, sample_kind,
                                                         zb::from_python(validation)));
      },
      py::arg("tool_id"), py::arg("import_path"), py::arg("generated_data_files"), py::arg("sample_kind"),
      py::arg("validation"));
  // What JSON writing cannot hold itself: NumPy scalars as plain values, paths and the rest as text.
  m.def(
      "_json_default",
      [](py::handle value) -> py::object {
        // NumPy is imported inside the call, so loading this module does not itself need it here.
        py::module_ np = py::module_::import("numpy");
        if (py::isinstance(value, np.attr("generic"))) return value.attr("item")();
        if (py::isinstance(value, py::module_::import("os").attr("PathLike")))
          return py::module_::import("os").attr("fspath")(value);
        return py::str(value);
      },
      py::arg("value"));
  m.def(
      "generate_outside_tool_samples",
      [](const std::string& tool_id, py::handle output_dir) {
        // The path is read from the Python object while the GIL is still held.
        const std::filesystem::path folder = zb::path_text(output_dir);
        zorvela::json::Value r;
        {
          // File work runs without the GIL, so other Python threads can go on. r is a plain C++
          // value declared outside this block, and it is converted to Python objects only after
          // the GIL is held again.
          py::gil_scoped_release release;
          r = ots::generate_outside_tool_samples(tool_id, folder);
        }
        return zb::to_python(r);
      },
      py::arg("tool_id"), py::arg("output_dir"),
      "Writes a validated sample output of the outside tool tool_id (one of thirteen known tools) with its sample "
      "manifest into output_dir. Returns the manifest dict; a tool without a sample generator raises RuntimeError.");
  m.def("_set_hdf5_writer_available", &ots::set_hdf5_writer_available, py::arg("available"));
  m.def(
      "main",
      []() {
        const std::string prog = zb::program_name("outside_tool_samples");
        return zb::run_main([prog](const std::vector<std::string>& args) { return ots::main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
}
