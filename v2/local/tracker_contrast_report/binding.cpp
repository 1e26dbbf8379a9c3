#include <filesystem>

#include "common/binding.h"
#include "tracker_contrast_report/contrast.h"

namespace tc = zorvela::tracker_contrast;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

py::object optional_number(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::object(py::none()); }

std::vector<json::Value> rows_of(py::handle rows) {
  std::vector<json::Value> out;
  for (auto row : py::reinterpret_borrow<py::iterable>(rows)) out.push_back(binding::from_python(row));
  return out;
}

}  // namespace

PYBIND11_MODULE(tracker_contrast_report, m) {
  m.doc() = "Paired comparison of the tracks of an older and a newer tracker";
  m.attr("REPORT_VERSION") = tc::REPORT_VERSION;
  py::list states;
  for (const char* s : tc::STATES) states.append(s);
  m.attr("STATES") = states;

  m.def("finite", [](py::handle value) { return optional_number(tc::finite(binding::from_python(value))); },
        py::arg("value"));
  m.def("percentile", [](std::vector<double> values, double q) { return optional_number(tc::percentile(values, q)); },
        py::arg("values"), py::arg("q"));
  m.def("row_is_detected", [](py::handle row) { return tc::row_is_detected(binding::from_python(row)); }, py::arg("row"));
  m.def("coordinate_for", [](py::handle row, const std::string& mode) -> py::object {
    const auto xy = tc::coordinate_for(binding::from_python(row), mode);
    return xy ? py::object(py::make_tuple(xy->first, xy->second)) : py::object(py::none());
  }, py::arg("row"), py::arg("mode"));
  m.def("utc_now", [] { return tc::utc_now(); });
  m.def("trajectory_metrics", [](py::handle rows, const std::string& mode, std::optional<std::int64_t> expected) {
    return binding::to_python(tc::trajectory_metrics(rows_of(rows), mode, expected));
  }, py::arg("rows"), py::arg("mode"), py::arg("expected_frames") = py::none());
  m.def("new_track_integrity_metrics", [](py::handle rows) {
    return binding::to_python(tc::new_track_integrity_metrics(rows_of(rows)));
  }, py::arg("rows"));
  m.def("native_behavior_metrics", [](py::handle path) {
    auto r = tc::native_behavior_metrics(binding::path_text(path));
    return py::make_tuple(binding::to_python(r.record), binding::to_python(r.sequence), binding::to_python(r.qc));
  }, py::arg("track_path"));
  m.def("paired_statistics", [](py::handle old_values, py::handle new_values, std::uint64_t seed) {
    json::Value olds = json::Value::array(), news = json::Value::array();
    for (auto v : py::reinterpret_borrow<py::iterable>(old_values)) olds.push_back(binding::from_python(v));
    for (auto v : py::reinterpret_borrow<py::iterable>(new_values)) news.push_back(binding::from_python(v));
    return binding::to_python(tc::paired_statistics(olds, news, seed));
  }, py::arg("old_values"), py::arg("new_values"), py::arg("seed") = tc::kDefaultSeed);
  m.def("render_markdown", [](py::handle report) { return tc::render_markdown(binding::from_python(report)); },
        py::arg("report"));

  // argparse names the program after sys.argv[0].
  m.def("main", []() {
    const std::string prog = binding::program_name("tracker_contrast_report");
    return binding::run_main([prog](const std::vector<std::string>& args) {
      return tc::main(args, prog, tc::default_row_loader());
    });
  });
  binding::add_version(m);
}
