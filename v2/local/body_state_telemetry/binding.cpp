/*
 * Makes the telemetry functions callable from Python. Building a record and storing it are
 * separate steps: the first returns a dict and touches no file, the second writes a given record
 * into the manifest. Values cross over as JSON in both directions, and the duration helper is
 * exposed on its own.
 */
#include "common/binding.h"
#include "body_state_telemetry/body_state_telemetry.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace bst = zorvela::body_state_telemetry;

PYBIND11_MODULE(body_state_telemetry, m) {
  m.doc() = "Execution telemetry of outside-tool runs and imports in the analysis manifest.";
  zb::add_version(m);
  m.def(
      "build_body_state_telemetry",
      [](py::handle task_data, py::handle execution_mode, py::handle executor_tool_id, py::handle status,
         py::handle started_at, py::handle finished_at, py::handle import_source_path, py::handle track_artifact_path,
         py::handle error_message, py::handle detail) {
        // Fields are set by name because most share one type, so a swapped pair in a positional
        // list would compile unnoticed. An argument left out in Python arrives as None and is
        // converted like the others.
        bst::TelemetryArgs a;
        a.execution_mode = zb::from_python(execution_mode);
        a.executor_tool_id = zb::from_python(executor_tool_id);
        a.status = zb::from_python(status);
        a.started_at = zb::from_python(started_at);
        a.finished_at = zb::from_python(finished_at);
        a.import_source_path = zb::from_python(import_source_path);
        a.track_artifact_path = zb::from_python(track_artifact_path);
        a.error_message = zb::from_python(error_message);
        a.detail = zb::from_python(detail);
        return zb::to_python(bst::build_body_state_telemetry(zb::from_python(task_data), a));
      },
      py::kw_only(), py::arg("task_data"), py::arg("execution_mode"), py::arg("executor_tool_id"), py::arg("status"),
      py::arg("started_at"), py::arg("finished_at"), py::arg("import_source_path") = py::none(),
      py::arg("track_artifact_path") = py::none(), py::arg("error_message") = py::none(),
      py::arg("detail") = py::none(),
      "The execution telemetry record (a dict) of one outside-tool run or import: the task, the execution mode, the "
      "tool, its status, start and end times (ISO texts), the files it read and wrote and any error message.");
  m.def(
      "upsert_body_state_telemetry_manifest",
      [](py::handle analysis_manifest_path, py::handle task_data, py::handle telemetry,
         py::handle extra_manifest_fields) {
        auto path = zb::optional_fspath(analysis_manifest_path);
        auto task = zb::from_python(task_data);
        auto record = zb::from_python(telemetry);
        auto extra = zb::from_python(extra_manifest_fields);
        // Path, task, record and extra fields are already C++ values, so the GIL can be released
        // while the manifest is read and rewritten. Any new conversion from Python belongs above
        // this line.
        py::gil_scoped_release release;
        bst::upsert_body_state_telemetry_manifest(path ? std::optional<std::filesystem::path>(*path) : std::nullopt,
                                                  task, record, extra);
      },
      py::kw_only(), py::arg("analysis_manifest_path"), py::arg("task_data"), py::arg("telemetry"),
      py::arg("extra_manifest_fields") = py::none(),
      "Stores telemetry in the analysis manifest at analysis_manifest_path, with extra_manifest_fields merged at the "
      "manifest's top level, and rewrites the manifest. Returns None.");
  m.def(
      "_duration_ms",
      [](py::handle started_at, py::handle finished_at) -> py::object {
        auto ms = bst::_duration_ms(zb::from_python(started_at), zb::from_python(finished_at));
        // Tests whether a value exists, not whether it is non-zero, so a span of 0 ms returns 0
        // and only a missing duration returns None. Both arms are wrapped in py::object because
        // the conditional needs one common type.
        return ms ? py::object(py::int_(*ms)) : py::object(py::none());
      },
      py::arg("started_at"), py::arg("finished_at"));
}
