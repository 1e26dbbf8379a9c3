// The extension module through the real interpreter, as the trackers use it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "model_fixture.h"

namespace zt = zorvela::testing;
using detection_core_test::TinyModels;

// Adds nothing to its base; the separate name groups the tests that need the generated files.
// Tests that only pass plain values use TEST with the PythonValues name and so never start the
// generator.
class PythonModule : public TinyModels {};

TEST_F(PythonModule, ProbePrintsTheNineKeys) {
  auto r = zt::run_python(
      "import json, sys, detection_core as d\n"
      "print(json.dumps(d.probe_detector_runtime(sys.argv[1])))\n",
      {dir_->str()});
  // An uncaught Python exception gives a non-zero exit code, and its traceback in r.err becomes
  // the failure message. Stopping here avoids comparing the output of a script that broke off
  // halfway.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // json.dumps keeps the dict's insertion order, so the pieces below also pin the order of
  // neighbouring keys, while values that depend on the machine are left open.
  EXPECT_EQ(r.out.rfind("{\"onnxruntime_available\": true, \"onnxruntime_version\": ", 0), 0u) << r.out;
  // The null holds only while the test interpreter has no ONNX Runtime distribution installed.
  EXPECT_NE(r.out.find("\"onnxruntime_package\": null, \"cuda_provider_offered\": "), std::string::npos);
  EXPECT_NE(r.out.find("\"gpu_available\": false, \"inference_probe_completed\": false, \"active_provider\": "),
            std::string::npos);
  EXPECT_NE(r.out.find("\"device_name\": \"CPU\", \"detail\": "), std::string::npos);
}

// The package is looked up among the interpreter's installed distributions
// by their metadata names, letter case aside, in the order of preference.
TEST_F(PythonModule, ProbeNamesTheInstalledOnnxRuntimePackage) {
  // Each round builds a fake site directory holding nothing but dist-info metadata and puts it
  // ahead of the saved sys.path. Starting again from base keeps one round's packages out of the
  // next. The raw string passes \n to Python as an escape; the script must not contain a closing
  // parenthesis directly followed by a double quote, which would end the literal.
  auto r = zt::run_python(R"(
import json, os, sys, tempfile
import detection_core as d

def site(*names):
    root = tempfile.mkdtemp()
    for i, name in enumerate(names):
        info = os.path.join(root, "pkg%d-1.0.dist-info" % i)
        os.makedirs(info)
        with open(os.path.join(info, "METADATA"), "w") as f:
            f.write("Metadata-Version: 2.1\n" + ("Name: %s\n" % name if name is not None else "") + "Version: 1.0\n")
    return root

base = list(sys.path)
for names in [("onnxruntime", "ONNXRuntime-GPU"), ("onnxruntime-directml", "onnxruntime"), ("numpy", "", None)]:
    sys.path[:] = [site(*names)] + base
    print(d._onnxruntime_distribution(), d.probe_detector_runtime(sys.argv[1])["onnxruntime_package"])
)",
                          {dir_->str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In the first round the GPU package wins although it is listed second, and its name comes back
  // in lower case. DirectML likewise beats the plain package. The third round has an unrelated
  // name, an empty name and metadata with no Name line, none of which may match or raise.
  EXPECT_EQ(r.out, "onnxruntime-gpu onnxruntime-gpu\nonnxruntime-directml onnxruntime-directml\nNone None\n");
}

// The expected value is Python's own int(v), or the fallback 7 where that raises: " 3 " gives 3,
// 2.9 gives 2, and "x", None and [1] give 7. Types are compared as well, because True == 1 and
// np.int64(4) == 4 would hide a value returned unconverted.
TEST(PythonValues, AsIntAndAsFloatGiveExactNumbersLikeIntAndFloat) {
  auto r = zt::run_python(R"(
import numpy as np, detection_core as d
cases = [(True, 7), (False, 7), ("12", 7), (" 3 ", 7), ("x", 7), (None, 7), (2.9, 7), (np.int64(4), 7), ([1], 7)]
for v, f in cases:
    got = d._as_int(v, f)
    want = f
    try:
        want = int(v)
    except (TypeError, ValueError):
        pass
    assert got == want and type(got) is type(want), (v, got, want)
got = d._as_float(True, 1.5)
assert got == 1.0 and type(got) is float, got
got = d._as_float(np.float64(2.5), 0.0)
assert type(got) is float, type(got)
assert d._as_float("nope", 1.5) == 1.5
print("ok")
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// Text that is cut off, blank or not an object gives an empty dict, and a repeated key keeps its
// last value, so the second case yields 2. A dict passed in comes back as the same object, not a
// copy, while another type such as 3 gives an empty dict.
TEST(PythonValues, JsonRecordNeverFailsOnText) {
  auto r = zt::run_python(R"(
import detection_core as d
cases = [
    ('[1, 2]', {}),
    ('{"a": 1, "a": 2}', {"a": 2}),
    ('{"a": ', {}),
    ("   ", {}),
    ('"text"', {}),
    ('{"a": "\ud800"}', {"a": "\ud800"}),
    ('{"a": "\ud800', {}),
    ("\ud800", {}),
]
for text, want in cases:
    got = d._json_record(text)
    assert got == want and type(got) is dict, (text, got)
m = {"k": 1}
assert d._json_record(m) is m and d._json_record(3) == {}
print("ok")
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST(PythonValues, DecodeScoresInTheMapsOwnPrecisionAndReadsEachCellWhereItIs) {
  // With extra=3 the peak is flat index 10 * 30 + 20 = 320 in the heat map but 10 * 33 + 20 = 350
  // in the others, so reusing one flat index would read the wrong cell. The cropped offset map
  // ends at row 9, so reading row 10 must raise IndexError.
  auto r = zt::run_python(R"(
import math, numpy as np, detection_core as d
def maps(dtype, extra=0):
    heat = np.full((1, 20, 30), -10.0, dtype)
    heat[0, 10, 20] = 2.0
    offset = np.zeros((2, 20 + extra, 30 + extra), dtype)
    offset[:, 10, 20] = 0.5
    size = np.zeros((2, 20 + extra, 30 + extra), dtype)
    size[:, 10, 20] = (2, 3)
    return heat, offset, size
single = d.decode_zfd1(*maps(np.float32), 0.5, 5)
double = d.decode_zfd1(*maps(np.float64), 0.5, 5)
assert single == [((78.0, 36.0, 86.0, 48.0), float(np.float32(1) / (np.float32(1) + np.exp(np.float32(-2)))))], single
assert double == [((78.0, 36.0, 86.0, 48.0), 1.0 / (1.0 + math.exp(-2.0)))], double
assert single[0][1] != double[0][1]
# Offset and size maps larger than the heat map are read at the cell's own row and column.
assert d.decode_zfd1(*maps(np.float32, extra=3), 0.5, 5) == single
heat, offset, size = maps(np.float32)
try:
    d.decode_zfd1(heat, offset[:, :10], size, 0.5, 5)
except IndexError:
    pass
else:
    raise AssertionError("a smaller offset map was read")
print("ok")
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(PythonModule, ResolveLoadAndPredict) {
  namespace stdfs = std::filesystem;
  // The tiny models are copied under the product file names, so that resolving a config against
  // this directory finds them.
  zt::TempDir fish;
  stdfs::create_directories(fish / "detectors");
  stdfs::copy_file(model("detector.onnx"), fish / "detectors" / "zorvela-fish-detector-zfd2r1.onnx");
  stdfs::copy_file(model("verifier.onnx"), fish / "detectors" / "zorvela-fishness-verifier-zfd2.onnx");
  // The first load gets a copy of cfg and must fail, since the tiny model is not the size the
  // product config expects. The update then supplies the real sizes and digests. Loading writes
  // into the dict it is given, which is why cfg is read afterwards and why 512.0 comes back as
  // 512. A real predict runs before the empty and failing calls, so an empty last_profile shows
  // that they cleared it.
  const std::string code = R"(
import sys, pathlib, numpy as np, detection_core as d
fish, sha, size, vsha, vsize = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
try:
    d.resolve_detector_config({}, fish, require_experiment_scenario=True)
except ValueError as e:
    print("gate:", e)
cfg = d.resolve_detector_config({"experiment_scenario_id": "legacy_custom", "detector_device": "cpu"}, pathlib.Path(fish),
                                require_experiment_scenario=True)
print(cfg["id"], cfg["source"])
try:
    d.load_detection_core(dict(cfg))
except RuntimeError as e:
    print("product:", e)
cfg.update(expected_model_sha256=sha, expected_model_bytes=size, expected_verifier_sha256=vsha,
           expected_verifier_bytes=vsize)
det = d.load_detection_core(cfg)
print(type(det).__name__, cfg["runtime_backend"], cfg["runtime_device"], cfg["model_sha256"] == sha,
      cfg["verifier_model_sha256"] == vsha, cfg["verifier_policy"])
frame = np.full((1080, 1920, 3), 200, np.uint8)
yy, xx = np.mgrid[0:1080, 0:1920]
for x, y, r in [(972, 614, 16), (512, 200, 16), (300, 900, 5)]:
    frame[(xx - x) ** 2 + (yy - y) ** 2 <= r * r] = 20
res = det.predict(frame, conf=cfg["confidence_threshold"], device="cpu", verbose=False)
print(len(res), res[0].boxes.xywh.dtype, res[0].boxes.xywh.shape, res[0].boxes.conf.dtype)
order = np.argsort(res[0].boxes.xywh[:, 0])
print([res[0].boxes.sources[i] for i in order])
print(sorted(det.last_profile))
print(len(det.predict(iter([frame[:400, :500], frame[:300, :300]]))), det.predict([]), det.last_profile)
det.predict(frame[:300, :300])
print(det.predict([], conf="not a number"), det.last_profile)
det.predict(frame[:300, :300])
try:
    det.predict(5)
except TypeError:
    print("not frames:", det.last_profile)
again = dict(cfg, tile_size=512.0, tile_overlap=0.3)
d.load_detection_core(again)
print(repr(again["tile_size"]), repr(again["tile_overlap"]))
for bad in [{"kind": "x"}, {"model_path": fish + "/missing.onnx", "expected_model_bytes": 3},
            {"model_path": fish + "/missing.onnx"}, {"model_path": fish},
            {"model_path": fish + "/detectors/zorvela-fish-detector-zfd2r1.onnx", "verifier_model_path": fish}]:
    try:
        d.load_detection_core(bad)
    except (KeyError, OSError) as e:
        print(type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None) in (None, bad.get("model_path"), fish))
try:
    d.ZorvelaFishDetector(fish + "/detectors/zorvela-fish-detector-zfd2r1.onnx", device="gpu0")
except ValueError as e:
    print(e)
)";
  auto sha = zorvela::sha256_file_hex(model("detector.onnx"));
  auto vsha = zorvela::sha256_file_hex(model("verifier.onnx"));
  // The order must match the sys.argv unpacking at the top of the script: directory, detector
  // digest and size, verifier digest and size.
  auto r = zt::run_python(code, {fish.str(), sha, std::to_string(stdfs::file_size(model("detector.onnx"))), vsha,
                                 std::to_string(stdfs::file_size(model("verifier.onnx")))});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Sources are listed by box x. The numbers fit 512-pixel tiles at 0.3 overlap, counted row by
  // row from 0: tile 10 starts at (0, 568) and holds the dot at (300, 900), which at radius 5 is
  // reported by no global view. The dot at (972, 614) lies in both tile 7, from (716, 358), and
  // tile 12, from (716, 568), so its sources are merged. Codes 2 and 21 are Linux's ENOENT and
  // EISDIR.
  EXPECT_EQ(r.out,
            "gate: tracking_scenario_required\n"
            "zorvela-fish-detector-zfd2r1 legacy_project_profile\n"
            "product: Detector model size does not match the product contract\n"
            "ZorvelaFishDetector cpu CPUExecutionProvider True True tile_only\n"
            "1 float32 (3, 4) float32\n"
            "['tile:10', 'global+tile:1', 'global+tile:12+tile:7']\n"
            "['detector_batches', 'detector_decode_ms', 'detector_inference_ms', 'detector_prepare_ms', "
            "'detector_views', 'fishness_verifier_candidates', 'fishness_verifier_ms']\n"
            "2 [] {}\n"
            "[] {}\n"
            "not frames: {}\n"
            "512 0.3\n"
            "KeyError None True\n"
            "FileNotFoundError 2 True\n"
            "FileNotFoundError 2 True\n"
            "IsADirectoryError 21 True\n"
            "IsADirectoryError 21 True\n"
            "Detector device must be auto, cpu, gpu, cuda, cuda:0, or 0\n");
}

// The detector's sessions as its fields: the model's always, the verifier's
// only when the verifier policy is not "disabled".
TEST_F(PythonModule, DetectorSessions) {
  // The plain detector is given neither a verifier path nor a policy, and its verifier_session
  // must read as None instead of raising.
  const std::string code = R"(
import sys, detection_core as d
plain = d.ZorvelaFishDetector(sys.argv[1], device="cpu")
checked = d.ZorvelaFishDetector(sys.argv[1], device="cpu", verifier_model_path=sys.argv[2], verifier_policy="all")
print(type(plain.session).__name__, plain.session.get_providers(), plain.verifier_session)
print(checked.verifier_session.get_providers(), [i.name for i in checked.session.get_inputs()])
)";
  auto r = zt::run_python(code, {model("detector.onnx"), model("verifier.onnx")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "InferenceSession ['CPUExecutionProvider'] None\n['CPUExecutionProvider'] ['images']\n");
}

// A number setting that is None or a container fails as the interpreter's
// int() and float() fail on it: TypeError, with the type's Python name.
TEST_F(PythonModule, NumberSettingsOfTheWrongKindAreTypeErrors) {
  // One bad value is set per round in an otherwise usable config, so the error can only come from
  // that key. If a load succeeded, its line would be absent and the comparison would fail; an
  // exception of another type would end the script.
  const std::string code = R"(
import sys, detection_core as d
for key, value in (("expected_objects", None), ("tile_size", [1]), ("nms_iou", {})):
    cfg = {"kind": "zorvela_fish_detector", "model_path": sys.argv[1], "detector_device": "cpu", key: value}
    try:
        d.load_detection_core(cfg)
    except TypeError as e:
        print(key, e)
)";
  auto r = zt::run_python(code, {model("detector.onnx")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An explicit None is an error here; it does not count as a setting left out.
  EXPECT_EQ(r.out,
            "expected_objects int() argument must be a string, a bytes-like object or a real number, not 'NoneType'\n"
            "tile_size int() argument must be a string, a bytes-like object or a real number, not 'list'\n"
            "nms_iou float() argument must be a string or a real number, not 'dict'\n");
}

// A number setting given as text that is no number fails as int() and
// float() fail on it, the text quoted as repr() quotes it.
TEST_F(PythonModule, TextNumberSettingsFailAsIntAndFloatDo) {
  const std::string code = R"(
import sys, detection_core as d
for key, value in (("tile_size", "x"), ("expected_objects", "it's"), ("nms_iou", "y"), ("tile_overlap", 'say "a"')):
    cfg = {"kind": "zorvela_fish_detector", "model_path": sys.argv[1], "detector_device": "cpu", key: value}
    try:
        d.load_detection_core(cfg)
    except ValueError as e:
        print(key, e)
)";
  auto r = zt::run_python(code, {model("detector.onnx")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // repr() prefers single quotes and changes to double quotes when the text holds only a single
  // one. So it's is shown in double quotes, while say "a" stays in single quotes with its inner
  // quotes unescaped.
  EXPECT_EQ(r.out,
            "tile_size invalid literal for int() with base 10: 'x'\n"
            "expected_objects invalid literal for int() with base 10: \"it's\"\n"
            "nms_iou could not convert string to float: 'y'\n"
            "tile_overlap could not convert string to float: 'say \"a\"'\n");
}
