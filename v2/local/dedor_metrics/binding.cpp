/*
 * Makes the dedor_metrics library callable from Python. The wrappers turn Python arguments into
 * JSON values or plain vectors, call one library function and turn its result back, with None
 * where the library gives an empty optional. analyse_dedor_artifact takes a whole document, the
 * underscored functions reach smaller calculations, and main runs the command line.
 */
#include <filesystem>

#include "common/binding.h"
#include "dedor_metrics/dedor_metrics.h"

namespace dm = zorvela::dedor_metrics;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

dm::Vec3 vec_of(py::handle h) {
  // The borrow itself checks no type; the size test below is what refuses a wrong length, as a
  // ValueError.
  auto s = py::reinterpret_borrow<py::sequence>(h);
  if (s.size() != 3) throw py::value_error("expected three coordinates");
  return {s[0].cast<double>(), s[1].cast<double>(), s[2].cast<double>()};
}

py::object vec_object(const dm::Vec3& v) { return py::make_tuple(v[0], v[1], v[2]); }

}  // namespace

PYBIND11_MODULE(dedor_metrics, m) {
  m.doc() = "3-D shoal behaviour report from a multi-identity track document";
  m.attr("SCHEMA") = dm::SCHEMA;

  m.def(
      "analyse_dedor_artifact",
      [](py::handle payload) {
        json::Value value = binding::from_python(payload);
        json::Value report;
        {
          // Other Python threads can run during the analysis, so nothing in this block may touch a
          // Python object: the input is converted before it and the report after it. The lock is
          // taken again when the block ends, also when an exception leaves it.
          py::gil_scoped_release release;
          report = dm::analyse_dedor_artifact(value);
        }
        return binding::to_python(report);
      },
      py::arg("payload"),
      "The 3-D shoal behaviour report of one parsed multi-identity track document (a dict): per-fish and group "
      "measures. A document with a fault raises ValueError naming it.");
  m.def(
      "_parameter",
      [](py::handle values, const std::string& key, double default_value, double low, double high) {
        return dm::parameter(binding::from_python(values), key, default_value, low, high);
      },
      py::arg("values"), py::arg("key"), py::arg("default"), py::arg("low"), py::arg("high"));
  m.def(
      "_volume_bounds",
      [](py::handle value) -> py::object {
        json::Value v = binding::from_python(value);
        // The call takes a pointer, so the converted value needs a named local that outlives it.
        auto bounds = dm::volume_bounds(&v);
        if (!bounds) return py::none();
        return py::make_tuple(vec_object(bounds->lower), vec_object(bounds->upper));
      },
      py::arg("value"));
  m.def(
      "_point",
      [](py::handle row) -> py::object {
        auto r = dm::read_point(binding::from_python(row));
        if (!r) return py::none();
        // Both arms are made py::object because the conditional operator needs one common type. A
        // missing confidence becomes None, which stays distinct from 0.
        return py::make_tuple(vec_object(r->point), r->mode, r->estimated,
                              r->confidence ? py::object(py::float_(*r->confidence)) : py::object(py::none()));
      },
      py::arg("row"));
  m.def(
      "_unit",
      [](py::handle vector) -> py::object {
        auto u = dm::unit(vec_of(vector));
        return u ? vec_object(*u) : py::object(py::none());
      },
      py::arg("vector"));
  m.def(
      "_summary",
      [](const py::object& values) {
        // Filled completely before the library is called. The text "2.5" counts as 2.5, while None
        // raises TypeError.
        std::vector<double> v;
        // Each value as float() reads it, with the interpreter's error for one it cannot
        // (and for something that is no iterable at all).
        for (auto x : py::iter(values)) v.push_back(py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>());
        return binding::to_python(dm::summary(v));
      },
      py::arg("values"));
  m.def(
      "_components",
      [](py::sequence pairwise, double threshold) {
        const std::size_t n = pairwise.size();
        std::vector<double> flat(n * n);
        for (std::size_t i = 0; i < n; ++i) {
          auto row = py::reinterpret_borrow<py::sequence>(pairwise[i]);
          // Stored row by row: with n = 3, row 1 and column 2 land at 1 * 3 + 2 = 5. n is the
          // number of rows, so a shorter row raises IndexError and values past n are not read.
          for (std::size_t j = 0; j < n; ++j) flat[i * n + j] = row[j].cast<double>();
        }
        return dm::components(flat, n, threshold);
      },
      py::arg("pairwise"), py::arg("threshold"));
  m.def(
      "_ellipsoid_proxy",
      [](py::sequence points) {
        std::vector<dm::Vec3> v;
        for (auto p : points) v.push_back(vec_of(p));
        auto [volume, elongation] = dm::ellipsoid_proxy(v);
        return py::make_tuple(volume, elongation);
      },
      py::arg("points"));
  m.def(
      "_bouts",
      [](py::iterable samples, double fps, double minimum_s) {
        std::vector<std::pair<std::int64_t, bool>> v;
        for (auto s : samples) {
          auto t = py::reinterpret_borrow<py::sequence>(s);
          // The flag is read by Python's truth rule, so 1 or a non-empty list counts as true. The
          // index must be an integer: pybind11 refuses a float such as 3.0.
          v.emplace_back(t[0].cast<std::int64_t>(), py::bool_(t[1]).cast<bool>());
        }
        return binding::to_python(dm::bouts(v, fps, minimum_s));
      },
      py::arg("samples"), py::arg("fps"), py::arg("minimum_s"));
  m.def(
      "_autocorrelation_relaxation",
      [](py::iterable samples, double fps) {
        std::vector<std::pair<std::int64_t, dm::Vec3>> v;
        for (auto s : samples) {
          auto t = py::reinterpret_borrow<py::sequence>(s);
          v.emplace_back(t[0].cast<std::int64_t>(), vec_of(t[1]));
        }
        return binding::to_python(dm::autocorrelation_relaxation(v, fps));
      },
      py::arg("samples"), py::arg("fps"));

  // argparse names the program after sys.argv[0].
  m.def(
      "main",
      []() {
        // Read at each call, not at import, and copied into the lambda that hands it to the
        // library's main.
        const std::string prog = binding::program_name("dedor_metrics");
        return binding::run_main([prog](const std::vector<std::string>& args) { return dm::main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
