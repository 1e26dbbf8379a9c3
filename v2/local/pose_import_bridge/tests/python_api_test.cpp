// The pose import operations and the shared bridge helpers as Python code calls them.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

// Drives the Python modules through short scripts handed to run_python, then compares the exit
// code and the whole printed output with fixed text. Because the match is exact, the order,
// spacing and repr form of each print are part of the expectation. Scripts that need files get a
// temporary directory as sys.argv[1] and create their inputs there before calling the module.
// Errors a test expects are caught and printed inside the script, so an uncaught one shows up as a
// nonzero exit code. No test relies on files or results of another.
TEST(PoseImportPython, OperationsThroughTheInterpreter) {
  zorvela::testing::TempDir dir;
  // The mixed value list pins which types count as numbers. np.float64 subclasses Python's float
  // and True is an int, so they give 2.5 and 1.0, while bytes, np.int64, np.float32 and a list
  // give None. For the same reason np.int64(7) is not taken as a frame number: fallback_index 2
  // yields frame 3.
  auto r = zorvela::testing::run_python(R"(
import json, pathlib, sys
import pose_import_bridge as p, freeswim_bridge as fb
d = pathlib.Path(sys.argv[1])
print(sorted(p.SUPPORTED_POSE_IMPORT_TOOLS), p.FRAME_COLUMN_CANDIDATES[3])
print({type(getattr(p, k + "_COLUMN_CANDIDATES")).__name__ for k in ("FRAME", "POINT", "INSTANCE", "X", "Y", "Z", "SCORE")},
      p.Z_COLUMN_CANDIDATES)
print(p.get_selected_pose_import_tool(task_data={"tracking_backend_id": " sleap "}))
(d / "v").mkdir()
(d / "v" / "fish1.mp4").write_text("")
(d / "v" / "fish1.csv").write_text("frame,node,x,y\n0,nose,1,2\n")
found = p._resolve_import_path(video_path=d / "v" / "fish1.mp4", tool_id="apt", settings=None)
frames, meta = p._parse_long_format_csv(path=found)
print(found.name, frames[0]["frame_num"], meta["import_format"])
print(p._split_wide_header(header="Nose.X"), p._coerce_frame_number(value="3", fallback_index=0))
import numpy as np
print([p._coerce_float(value=v) for v in (b"3", np.int64(4), np.float32(2.5), np.float64(2.5), True, [1])],
      p._coerce_frame_number(value=np.int64(7), fallback_index=2), p._normalize_point_name(value=b"Head"))
try:
    p._coerce_frame_number(value="nan", fallback_index=0)
except ValueError:
    print("nan refused")
fb.write_status(status_file=d / "s.json", data={"status": "running", "v": float("nan")}, merge=True)
print(json.load(open(d / "s.json"))["v"])
print(fb._serialize_legacy_track_rows(rows=[{"num": 1, "t": (1, "a")}, {"x": None}]))
print(p._classify_sleap_dim(token="n_instances"), p._parse_sleap_analysis_hdf(path=d / "v" / "fish1.csv"),
      p._rank_point_name(name="Spine3"), p._pick_tail_label(point_names=["tail", "spine90"]))
print(fb._find_tool_settings(task_data={"external_tool_config_json": '{"toolSettings": [{"toolId": "dlc"}]}'}, tool_id="dlc"))
)",
                                        {dir.str()});
  // Checked first and fatally, with stderr as the message, so a script that raised shows its
  // traceback instead of a confusing output mismatch.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The CSV row stored as frame 0 comes back as frame_num 1. The NaN status value reads back as
  // None because it was written as JSON null. In the legacy rows a nested tuple turns into its
  // quoted repr and None turns into nan.
  EXPECT_EQ(r.out,
            "['anipose', 'apt', 'dannce', 'deeplabcut', 'sleap', 'zebrazoom'] index\n"
            "{'list'} ['z', 'coord_z', 'world_z', 'z_world']\n"
            "sleap\n"
            "fish1.csv 1 long_format_csv\n"
            "('nose', 'x') 3\n"
            "[None, None, None, 2.5, 1.0, None] 3 None\n"
            "nan refused\n"
            "None\n"
            "\"{'num': 1, 't': '(1, \\'a\\')'}\", \"{'x': nan}\"\n"
            "track None (23, 'spine3') tail\n"
            "{'toolId': 'dlc'}\n");
}

// A result file the CSV parsers cannot read fails as open() and its decoder fail
// on it: the interpreter's own kind and words.
TEST(PoseImportPython, UnreadableCsvFailsAsOpenAndTheDecoderFail) {
  zorvela::testing::TempDir dir;
  // The expected error is taken at run time from open().read() on the same path, so its wording
  // follows the interpreter and platform in use. In bad.csv the header takes 19 bytes and the
  // first row 11, which puts the \xff byte at offset 32, after a valid row; the parsers must
  // report that same position. missing.csv is deliberately never created.
  auto r = zorvela::testing::run_python(R"(
import pathlib, sys
import pose_import_bridge as p
d = pathlib.Path(sys.argv[1])
(d / "bad.csv").write_bytes(b"frame,bodypart,x,y\n1,nose,1,2\n2,\xff,1,2\n")
(d / "folder.csv").mkdir()
def outcome(call):
    try:
        call()
        return "read"
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
for name in ("bad.csv", "missing.csv", "folder.csv"):
    want = outcome(lambda: open(d / name, encoding="utf-8").read())
    for parse in (p._parse_long_format_csv, p._parse_wide_suffix_csv, p._parse_dlc_multiheader_csv):
        got = outcome(lambda: parse(d / name))
        print(name, parse.__name__, "same" if got == want else got + " <> " + want)
)",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // On a difference the script prints both messages around "<>", so the failed comparison shows
  // what the parser said and what open() said.
  EXPECT_EQ(r.out,
            "bad.csv _parse_long_format_csv same\nbad.csv _parse_wide_suffix_csv same\n"
            "bad.csv _parse_dlc_multiheader_csv same\nmissing.csv _parse_long_format_csv same\n"
            "missing.csv _parse_wide_suffix_csv same\nmissing.csv _parse_dlc_multiheader_csv same\n"
            "folder.csv _parse_long_format_csv same\nfolder.csv _parse_wide_suffix_csv same\n"
            "folder.csv _parse_dlc_multiheader_csv same\n");
}

// The stored table comes back as the frame pandas itself reads from the file.
TEST(PoseImportPython, ReadPandasHdfMatchesPandas) {
  zorvela::testing::TempDir dir;
  // The header product gives 1 x 2 x 2 x 3 = 12 columns, matching the 3 by 12 values. Row labels 5
  // to 7 differ from the default 0 to 2, so losing the index would show, and individual2 before
  // individual10 would swap if sorted as text. In two.h5 the key "aaa" sorts ahead of
  // "df_with_missing", so taking simply the first key would return the wrong frame; mode "a" keeps
  // both tables.
  auto r = zorvela::testing::run_python(R"(
import sys, numpy as np, pandas as pd, tables
import pose_import_bridge as p
d = sys.argv[1]
cols = pd.MultiIndex.from_product([["DLC"], ["individual2", "individual10"], ["nose", "tail"], ["x", "y", "likelihood"]],
                                  names=["scorer", "individuals", "bodyparts", "coords"])
v = np.arange(36, dtype=float).reshape(3, 12)
v[1, 2] = np.nan
df = pd.DataFrame(v, columns=cols, index=[5, 6, 7])
df.to_hdf(d + "/t.h5", key="df_with_missing", format="table", mode="w")
df.to_hdf(d + "/f.h5", key="df_with_missing", mode="w")
pd.DataFrame({"a": [1.0]}).to_hdf(d + "/two.h5", key="aaa", format="table", mode="w")
df.to_hdf(d + "/two.h5", key="df_with_missing", format="table", mode="a")
pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}).to_hdf(d + "/flat.h5", key="zz", format="table", mode="w")
pd.Series([1.0, 2.0]).to_hdf(d + "/series.h5", key="s", format="table", mode="w")
tables.open_file(d + "/empty.h5", "w").close()
for name in ("t.h5", "f.h5"):
    got = p._read_pandas_hdf(path=d + "/" + name)
    print(name, got.equals(pd.read_hdf(d + "/" + name)), got.columns.nlevels, list(got.index), got.shape)
got = p._read_pandas_hdf(path=d + "/two.h5")
print("two", got.equals(pd.read_hdf(d + "/two.h5", key="df_with_missing")))
got = p._read_pandas_hdf(path=d + "/flat.h5")
print("flat", got.equals(pd.read_hdf(d + "/flat.h5")), list(got.columns))
print("series", p._read_pandas_hdf(path=d + "/series.h5"))
try:
    p._read_pandas_hdf(path=d + "/empty.h5")
except ValueError as e:
    print("empty", type(e).__name__)
)",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // DataFrame.equals treats NaNs in the same place as equal, so the True results also cover the
  // NaN cell in t.h5 and f.h5. A stored Series yields None, whereas a file with no tables raises
  // ValueError.
  EXPECT_EQ(r.out,
            "t.h5 True 4 [5, 6, 7] (3, 12)\n"
            "f.h5 True 4 [5, 6, 7] (3, 12)\n"
            "two True\n"
            "flat True ['a', 'b']\n"
            "series None\n"
            "empty ValueError\n");
}

// The two unguarded failures of the tool choice are the interpreter's
// TypeError, in a process that imported nothing else.
TEST(PoseImportPython, UnwalkableSlotsAndContainerTaskSlotsAreATypeError) {
  // The plan travels as JSON text, so None arrives as an explicit null, which is not treated as an
  // empty slot list. The third plan can be walked, but its taskSlot is a list and cannot be
  // hashed.
  auto r = zorvela::testing::run_python(R"(
import json, pose_import_bridge as p
for plan in ({"slots": 5}, {"slots": None}, {"slots": [{"taskSlot": [1], "mode": "selected"}]}):
    try:
        p.get_selected_pose_import_tool({"external_tool_plan_json": json.dumps(plan)})
    except TypeError as e:
        print(e)
)",
                                        {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "'int' object is not iterable\n"
            "'NoneType' object is not iterable\n"
            "unhashable type: 'list'\n");
}

// A frame record without its points, or one that is no mapping, stops the
// assembly as the interpreter's record["points"] would.
TEST(PoseImportPython, FrameRecordsWithoutPointsFailAsTheLookupFails) {
  // A valid record comes first, so the error has to come from reaching the second one during
  // assembly.
  auto r = zorvela::testing::run_python(R"(
import pose_import_bridge as p
good = {"points": {"head": {"x": 1, "y": 2}}}
for record in ({}, {"frame_num": 1}, [1], "frame", 5, None):
    try:
        p._build_pose_track_rows([good, record], tool_id="sleap", import_format="f", fps=30.0)
    except (KeyError, TypeError) as e:
        print(type(e).__name__, e)
)",
                                        {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // KeyError prints the repr of its key, hence the quotes around points. The TypeError texts are
  // Python's own and their wording can change between interpreter versions.
  EXPECT_EQ(r.out,
            "KeyError 'points'\n"
            "KeyError 'points'\n"
            "TypeError list indices must be integers or slices, not str\n"
            "TypeError string indices must be integers, not 'str'\n"
            "TypeError 'int' object is not subscriptable\n"
            "TypeError 'NoneType' object is not subscriptable\n");
}

// The service names the module's functions call as its own are bound at load,
// the same objects as in the modules that own them.
TEST(PoseImportPython, ServiceNamesAreBoundAtLoad) {
  // The comparison uses "is", so a wrapper or copy that behaves the same would still fail. A name
  // absent from either module raises AttributeError and fails the exit code check instead.
  auto r = zorvela::testing::run_python(R"(
import body_state_bench_ledger as ledger, body_state_telemetry as telemetry, freeswim_bridge as fb
import pose_import_bridge as p
owners = {ledger: ("build_body_state_enrichment_benchmark_result_entry", "upsert_body_state_bench_ledger_manifest"),
          telemetry: ("build_body_state_telemetry", "upsert_body_state_telemetry_manifest"),
          fb: ("_file_metadata", "_find_tool_settings", "_normalize_text", "_safe_json_loads",
               "_serialize_legacy_track_rows", "_utc_now_iso", "write_status")}
print(all(getattr(p, n) is getattr(owner, n) for owner, names in owners.items() for n in names))
import csv, json, pathlib, typing
print(p.Path is pathlib.Path, p.Any is typing.Any, p.csv is csv, p.json is json)
)",
                                        {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "True\nTrue True True True\n");
}

}  // namespace
