/*
 * Makes the body-state ledger callable from Python. Arguments are turned into JSON values on the
 * way in, the C++ library does the work, and a built entry is turned back into a Python object. A
 * caller builds an entry first and then passes it to the upsert with the same task data.
 */
#include "common/binding.h"
#include "body_state_bench_ledger/body_state_bench_ledger.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace bsl = zorvela::body_state_bench_ledger;

PYBIND11_MODULE(body_state_bench_ledger, m) {
  m.doc() = "Body-state benchmark result entries and their ledger in the analysis manifest.";
  zb::add_version(m);
  m.def(
      "build_body_state_enrichment_benchmark_result_entry",
      [](py::handle task_data, py::handle telemetry, py::handle result_status, py::handle tool_id, py::handle imported,
         py::handle detail) {
        // Runs with the GIL held throughout, because both the conversions and the returned object
        // need it. Omitted optional arguments arrive as None.
        return zb::to_python(bsl::build_body_state_enrichment_benchmark_result_entry(
            zb::from_python(task_data), zb::from_python(telemetry), zb::from_python(result_status),
            zb::from_python(tool_id), zb::from_python(imported), zb::from_python(detail)));
      },
      py::kw_only(), py::arg("task_data"), py::arg("telemetry"), py::arg("result_status"),
      py::arg("tool_id") = py::none(), py::arg("imported") = py::none(), py::arg("detail") = py::none(),
      "One benchmark result entry (a dict) for a body-state enrichment run: the task, its execution telemetry, the "
      "result status and, when given, the tool id, what was imported and a detail text.");
  m.def(
      "upsert_body_state_bench_ledger_manifest",
      [](py::handle analysis_manifest_path, py::handle task_data, py::handle result_entry) {
        auto path = zb::optional_fspath(analysis_manifest_path);
        auto task = zb::from_python(task_data);
        auto entry = zb::from_python(result_entry);
        // The arguments must be converted before this point, since they touch Python objects. From
        // here on only C++ values are used, so other Python threads can run during the file work;
        // the lock is taken back on return or exception.
        py::gil_scoped_release release;
        bsl::upsert_body_state_bench_ledger_manifest(path ? std::optional<std::filesystem::path>(*path) : std::nullopt,
                                                     task, entry);
      },
      py::kw_only(), py::arg("analysis_manifest_path"), py::arg("task_data"), py::arg("result_entry"),
      "Merges result_entry into the body-state benchmark ledger of the analysis manifest at analysis_manifest_path and "
      "rewrites the manifest. Returns None.");
}
