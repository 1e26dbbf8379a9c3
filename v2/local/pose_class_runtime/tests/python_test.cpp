// The module as the trackers import it, through the real interpreter.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "keras_fixture.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Runs a script with args as its sys.argv[1:] and env in its environment, and passes only when the
// exit code is 0 and standard output is exactly "ok\n". The scripts print "ok" as their last step,
// so one that stops early with exit code 0 still fails, and so does one that prints anything
// extra. Both checks are EXPECT, so a failed run reports its exit code and its output together,
// with the Python traceback from standard error.
void expect_python(const std::string& code, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
  const auto run = testing::run_python(code, args, env);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// Writes two archives from one fixture, differing in name and in the last argument of
// write_archive, and holds both to the same reference scores, computed outside the module by
// numpy_reference.
TEST(PoseClassRuntimePython, LoadsAndClassifiesLikeTheKerasModel) {
  // tmp becomes the interpreter's TMPDIR and stays apart from the model folder, so the script's
  // last check can list it and find any "zorvela-keras-compat-" entry that loading left behind.
  const TempDir dir, tmp;
  const auto fixture = testing::make_classifier_fixture();
  fixture.write_archive(dir / "zorvela_fish_LR_74000.keras", false);
  fixture.write_archive(dir / "zorvela_fish_LR_37000.keras", true);
  const auto crop = testing::make_crop();
  // The script reads these raw bytes back as uint8 and reshapes them to (180, 180, 3), so the crop
  // must hold exactly 180 * 180 * 3 = 97200 bytes or the reshape raises.
  testing::write_text(dir / "crop.bin", std::string(crop.begin(), crop.end()));
  // The reference travels as JSON text in sys.argv[2]. The script compares it with the eleven
  // float32 scores of the one-image batch and allows a difference below 1e-5.
  const std::string reference = json::dumps(json::Value(testing::numpy_reference(fixture, crop)));
  // The list comparison on vars(clf) fixes the order of the four attributes as well as their
  // names. The file's bytes are taken before loading and compared after the predictions, so
  // neither step may change the source. For the wrong input shape, SystemExit is no ValueError: if
  // the call is accepted, it passes the except clause and ends the run with a non-zero code. The
  // variants in "same" must equal the first result bit for bit, unlike the reference, which has a
  // tolerance.
  expect_python(R"PY(
import hashlib, json, os, pathlib, sys
import numpy as np
import pose_class_runtime as m
folder, reference = pathlib.Path(sys.argv[1]), np.array(json.loads(sys.argv[2]))
crop = np.fromfile(folder / "crop.bin", dtype=np.uint8).reshape(180, 180, 3)
assert m.POSE_CLASSIFIER_TFLITE_NAME == "zorvela_fish_LR_74000.tflite"
assert m.POSE_CLASSIFIER_TFLITE_SHA256 is None and m.POSE_CLASSIFIER_TFLITE_BYTES is None
assert m.load_keras_model_with_fix.__doc__.strip().endswith("Load the historical Keras artifact without mutating the source file.")

for name in ("zorvela_fish_LR_74000.keras", "zorvela_fish_LR_37000.keras"):
    path = folder / name
    before = path.read_bytes()
    clf = m.load_pose_classifier(str(path))
    assert list(vars(clf)) == ["runtime_backend", "model_path", "artifact_sha256", "source_model_id"], vars(clf)
    assert clf.runtime_backend == "tensorflow_keras_cpu"
    assert isinstance(clf.model_path, pathlib.Path) and clf.model_path == path
    assert clf.artifact_sha256 == hashlib.sha256(before).hexdigest()
    assert clf.source_model_id == name
    out = clf(np.expand_dims(crop, 0), training=False)
    assert out.shape == (1, 11) and out.dtype == np.float32, (out.shape, out.dtype)
    assert np.max(np.abs(out[0] - reference)) < 1e-5, np.max(np.abs(out[0] - reference))
    # Same scores from float64 input, a nested list, and with training on.
    same = [clf(crop[None].astype(np.float64)), clf(crop[None].tolist(), training=True), clf(crop[None])]
    assert all(np.array_equal(s, out) for s in same)
    try:
        clf(np.zeros((1, 100, 100, 3), np.float32))
        raise SystemExit("wrong shape accepted")
    except ValueError as e:
        assert "(1, 100, 100, 3)" in str(e), e
    assert path.read_bytes() == before

# The plain loader's model has no attributes of its own.
plain = m.load_keras_model_with_fix(folder / "zorvela_fish_LR_37000.keras")
assert not hasattr(plain, "runtime_backend")
assert not [p for p in os.listdir(os.environ["TMPDIR"]) if p.startswith("zorvela-keras-compat-")]
print("ok")
)PY",
                {dir.str(), reference}, {{"TMPDIR", tmp.str()}});
}

// The module's integrity constants are read at each call, so a caller that
// sets them (as a shipped build would) gets the checks.
TEST(PoseClassRuntimePython, CompactFileChecksUseTheModuleConstants) {
  const TempDir dir;
  testing::make_classifier_fixture().write_archive(dir / "zorvela_fish_LR_74000.keras", false);
  // The content is no real model: these 19 bytes only have to match or miss the size and hash
  // constants that the script sets.
  testing::write_text(dir / "zorvela_fish_LR_74000.tflite", "compact model bytes");
  // The order of steps matters, because constants set on the module last for the whole process:
  // the unset state is checked first. Then each check is failed alone: size 20 with the right hash
  // gives the size error, and size 19 with the hash of other bytes gives the hash error. With both
  // right, loading gets as far as the missing runtime. The "four" case must raise ValueError
  // instead, so the thread count is read before the runtime is asked for, and at call time, as it
  // is set after the import.
  expect_python(R"PY(
import hashlib, os, pathlib, sys
import pose_class_runtime as m
folder = pathlib.Path(sys.argv[1])
keras_path = folder / "zorvela_fish_LR_74000.keras"
compact = folder / "zorvela_fish_LR_74000.tflite"
def error(fn, kind):
    try:
        fn()
    except kind as e:
        return str(e)
    raise SystemExit("no error")
# Shipped constants: the compact file is ignored and the Keras model runs.
assert m._validated_tflite_path(keras_path) is None
assert m.load_pose_classifier(keras_path).runtime_backend == "tensorflow_keras_cpu"

data = compact.read_bytes()
m.POSE_CLASSIFIER_TFLITE_BYTES = len(data) + 1
m.POSE_CLASSIFIER_TFLITE_SHA256 = hashlib.sha256(data).hexdigest()
assert error(lambda: m._validated_tflite_path(keras_path), RuntimeError) == "Pose class runtime size does not match its contract"
assert error(lambda: m.load_pose_classifier(keras_path), RuntimeError) == "Pose class runtime size does not match its contract"
m.POSE_CLASSIFIER_TFLITE_BYTES = len(data)
m.POSE_CLASSIFIER_TFLITE_SHA256 = hashlib.sha256(b"other").hexdigest()
assert error(lambda: m.load_pose_classifier(str(keras_path)), RuntimeError) == "Pose class runtime hash does not match its contract"
m.POSE_CLASSIFIER_TFLITE_SHA256 = hashlib.sha256(data).hexdigest()
assert m._validated_tflite_path(str(keras_path)) == compact
assert error(lambda: m.load_pose_classifier(keras_path), RuntimeError) == "TensorFlow Lite runtime is not available in this build"
os.environ["ZORVELA_POSE_CLASSIFIER_THREADS"] = "four"
assert "'four'" in error(lambda: m.load_pose_classifier(keras_path), ValueError)

assert m.TFLitePoseClassifier.runtime_backend == "tensorflow_lite_cpu"
assert error(lambda: m.TFLitePoseClassifier(compact, num_threads=2.9), RuntimeError) == "TensorFlow Lite runtime is not available in this build"
error(lambda: m.TFLitePoseClassifier(compact, num_threads="x"), ValueError)
print("ok")
)PY",
                {dir.str()});
}

// The damaged Keras archives through the module's loader, under an
// address-space limit far below what they declare: each ends in a
// RuntimeError naming the file, and the interpreter goes on.
TEST(PoseClassRuntimePython, DamagedArchivesEndInTheLoadersError) {
  // The limit of 1 << 30 bytes (1 GiB) is set before the module is imported, so it covers
  // everything the loader does in this process. Another kind of exception, such as MemoryError, is
  // not caught and ends the script with a non-zero code. The folder is replaced by "H" so that the
  // expected text does not depend on where the files lie.
  const auto run = testing::run_python(R"PY(
import pathlib, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import pose_class_runtime as m
hostile = pathlib.Path(sys.argv[1])
for name in ["keras_member_declares_4GiB.keras", "keras_weights_hdf5_crash.keras"]:
    try:
        m.load_keras_model_with_fix(hostile / name)
        print(name, "loaded")
    except RuntimeError as e:
        print(name, str(e).replace(str(hostile), "H"))
print("still here")
)PY",
                                       {ZORVELA_HOSTILE_FILES_3_DIR});
  // ASSERT stops here on a failed run, where the traceback says more than a comparison of partial
  // output would.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The whole output is compared, so a file that loads would show as a "loaded" line and fail. The
  // last line proves that the interpreter outlived the reader's crash on the second file.
  EXPECT_EQ(run.out,
            "keras_member_declares_4GiB.keras cannot read member config.json of H/keras_member_declares_4GiB.keras: "
            "it declares 4294967294 bytes, more than its 6903 stored bytes can hold\n"
            "keras_weights_hdf5_crash.keras Cannot read H/keras_weights_hdf5_crash.keras: the file's reader crashed "
            "(signal 11, Segmentation fault)\n"
            "still here\n");
}

}  // namespace
}  // namespace zorvela
