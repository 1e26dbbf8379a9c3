/*
 * Exposes the ledger's two entry points to Python as keyword-only functions. Each wrapper turns
 * its Python arguments into JSON values and calls the C++ function of the same name. The builder
 * hands its entries back as Python objects, while the upsert works on the manifest file and
 * returns nothing.
 */
#include "common/binding.h"
#include "behaviour_bench_ledger/behaviour_bench_ledger.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace bbl = zorvela::behaviour_bench_ledger;

PYBIND11_MODULE(behaviour_bench_ledger, m) {
  m.doc() = "Behaviour benchmark result entries per task slot and tool, and their ledger in the analysis manifest.";
  zb::add_version(m);
  m.def(
      "build_external_behavior_benchmark_result_entries",
      [](py::handle task_data, py::handle runtime_summary, py::handle manifest_updates) {
        return zb::to_python(bbl::build_external_behavior_benchmark_result_entries(
            zb::from_python(task_data), zb::from_python(runtime_summary), zb::from_python(manifest_updates)));
      },
      py::kw_only(), py::arg("task_data"), py::arg("runtime_summary"), py::arg("manifest_updates") = py::none(),
      "The benchmark result entries of one outside behaviour import: one dict per task slot and tool, from the task "
      "dict, the import's runtime summary and the manifest updates it made. Returns a list of dicts.");
  m.def(
      "upsert_behaviour_bench_ledger_manifest",
      [](py::handle analysis_manifest_path, py::handle task_data, py::handle result_entries) {
        // The arguments are borrowed Python handles, so all three are converted while the GIL is
        // still held.
        auto path = zb::optional_fspath(analysis_manifest_path);
        auto task = zb::from_python(task_data);
        auto entries = zb::from_python(result_entries);
        // From here on only C++ values are used, so other Python threads can run during the file
        // work. The guard takes the GIL back when the scope ends, also on an exception.
        py::gil_scoped_release release;
        bbl::upsert_behaviour_bench_ledger_manifest(path ? std::optional<std::filesystem::path>(*path) : std::nullopt,
                                                    task, entries);
      },
      py::kw_only(), py::arg("analysis_manifest_path"), py::arg("task_data"), py::arg("result_entries"),
      "Merges result_entries into the behaviour benchmark ledger of the analysis manifest at analysis_manifest_path "
      "(replacing entries of the same slot and tool) and rewrites the manifest. Returns None.");
}
