// The four modules as the bridges call them from Python: every argument by name.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

// The script prints its results and the test compares the whole text. The positional call must
// raise TypeError, otherwise its line is absent from the output. The manifest path is given once
// as text, twice as a Path and once as None, so these forms must all be accepted. The last line is
// read from the file after three updates, so a later writer must keep the keys of the earlier
// ones.
TEST(PythonApi, KeywordOnlyOperationsOfTheFourModules) {
  auto r = zorvela::testing::run_python(R"(
import json, os, pathlib, tempfile
import body_state_telemetry as t, body_state_bench_ledger as b, identity_bench_ledger as i, behaviour_bench_ledger as h
task = {"video_ident": "v", "body_state_enrichment_benchmark_execution_request_json": '{"dispatchToolIds": ["zebrazoom"]}'}
rec = t.build_body_state_telemetry(task_data=task, execution_mode="zebrazoom_tracking", executor_tool_id="zebrazoom",
                                   status="completed", started_at="2026-01-01T00:00:00Z",
                                   finished_at="2026-01-01T00:00:01.5+00:00")
print(len(rec), list(rec)[0], list(rec)[-1], rec["durationMs"], rec["detail"])
try:
    t.build_body_state_telemetry(task, "m", "z", "s", None, None)
except TypeError:
    print("positional refused")
print(t._duration_ms("2026-01-01", "2026-01-01T00:00:00.0025"))
path = pathlib.Path(tempfile.mkdtemp()) / "tracks" / "v.analysis.json"
t.upsert_body_state_telemetry_manifest(analysis_manifest_path=path, task_data=task, telemetry=rec)
entry = b.build_body_state_enrichment_benchmark_result_entry(task_data=task, telemetry=rec, result_status="imported",
                                                             tool_id="zebrazoom", detail={"frameCount": 3})
b.upsert_body_state_bench_ledger_manifest(analysis_manifest_path=str(path), task_data=task, result_entry=entry)
print(i.build_external_identity_benchmark_result_entry(task_data=task, telemetry=rec, result_status="imported"))
i.upsert_identity_bench_ledger_manifest(analysis_manifest_path=None, task_data=task, result_entry=entry)
print(h.build_external_behavior_benchmark_result_entries(task_data=task, runtime_summary=None))
h.upsert_behaviour_bench_ledger_manifest(analysis_manifest_path=path, task_data=task, result_entries=[])
doc = json.loads(path.read_text())
print(doc["body_state_bench_ledger"]["intakeStatus"], doc["body_state_telemetry"]["status"], bool(t.__version__))
)");
  // A failed script stops the test here and shows Python's own error text, since comparing a
  // truncated output would explain nothing.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 1.5 seconds print as 1500, and 2.5 ms as 2. None and [] are the identity and behaviour results
  // for a task that carries just a body state benchmark request.
  EXPECT_EQ(r.out,
            "17 telemetryVersion detail 1500 None\npositional refused\n2\nNone\n[]\nresults_imported completed True\n");
}

}  // namespace
