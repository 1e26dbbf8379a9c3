/*
 * Runs the Python module recording_health in an interpreter and compares what each script prints
 * with an exact expected text. Every test passes a temporary folder of its own as sys.argv[1], so
 * no files are shared between tests. The exit code is asserted before the output, with stderr as
 * the message, so an uncaught Python exception shows its traceback instead of a confusing text
 * difference. The scripts drive the recorder, its journal, the recovery and the error types, and
 * some replace the video facility with plain Python classes.
 */
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zt = zorvela::testing;

// Walks the module's surface in one script. At 30 fps and 1.0 s a segment holds 30 frames, so 45
// writes finish segment 0 with frames 1 to 30 and leave 15 in segment 1. The list of finished
// segments is printed before release, which is why it has one entry. A second release returns the
// same path again.
TEST(RecordingHealthModule, RecordsAndRecoversFromTheInterpreter) {
  zt::TempDir dir;
  // The numeric arguments are converted on the way in: width 320.9 becomes 320 and the integer fps
  // 30 reads back as 30.0. The recorder named big asks for the free bytes plus 1 TiB (1 << 40), so
  // its start must fail however large the disk is. The cam.mp4 stage holds a one-byte part and no
  // finished segment, hence 0 segments, a discarded part and "unrecoverable". The last check lists
  // the folder to show that the JSON write created it and left no temporary file behind.
  const std::string code = R"PY(
import sys, json, pathlib
import numpy as np
import recording_health as rh
d = pathlib.Path(sys.argv[1])
print(sorted(rh.__all__))
print(rh.DEFAULT_SEGMENT_SECONDS, rh.DEFAULT_MIN_FREE_BYTES, issubclass(rh.DiskSpaceLowError, RuntimeError))
try:
    rh.SegmentedVideoRecorder(None, d / "x.mp4", 30.0, 320, 240)
except TypeError:
    print("positional refused")
seen = []
r = rh.SegmentedVideoRecorder(cv2_module=None, output_path=str(d / "rec.mp4"), fps=30, width=320.9, height=240,
                              segment_seconds=1.0, min_free_bytes=0, ffmpeg_path="",
                              on_segment_finalized=lambda p, a, b: seen.append((p.name, a, b)))
print(r.width, r.fps, r.ffmpeg_path, r.segment_frame_limit, r.stage_dir.name)
r.start()
print(r.isOpened())
for n in range(45):
    r.write(np.full((240, 320, 3), n % 255, np.uint8))
print(seen, r.bytes_written > 0)
print(r.release().name, r.isOpened(), r.release().name)
print(json.loads((d / "rec.mp4.capture" / "session.json").read_text())["state"])
big = rh.SegmentedVideoRecorder(cv2_module=None, output_path=d / "big.mp4", fps=30.0, width=320, height=240,
                                min_free_bytes=rh.available_bytes(d) + (1 << 40))
try:
    big.start()
except rh.DiskSpaceLowError as e:
    print("low:", str(e).startswith("Recording stopped before the disk reserve was exhausted ("))
stage = d / "cam.mp4.capture"
stage.mkdir()
(stage / "segment-000000.part.mp4").write_bytes(b"x")
(stage / "session.json").write_text(json.dumps({"state": "recording", "output_path": "cam.mp4"}))
res = rh.recover_incomplete_recordings(d, cv2_module=None)
print(res[0] == rh.RecoveredRecording(d / "cam.mp4", 0, True, "unrecoverable"), repr(res[0]).split("(")[0])
rh.atomic_json_write(d / "deep" / "state", {"имя": "Тест", "n": [1, 2.5]})
print((d / "deep" / "state").read_text(encoding="utf-8") == json.dumps({"имя": "Тест", "n": [1, 2.5]}, indent=2,
      ensure_ascii=False), sorted(p.name for p in (d / "deep").iterdir()))
)PY";
  auto r = zt::run_python(code, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Lines follow the order of the print calls, so a new print needs its line at the same position.
  // The default reserve 536870912 is 512 * 1024 * 1024 bytes, or 512 MiB. The script calls
  // atomic_json_write although __all__ does not list it.
  EXPECT_EQ(r.out,
            "['DEFAULT_MIN_FREE_BYTES', 'DEFAULT_SEGMENT_SECONDS', 'DiskSpaceLowError', 'RecoveredRecording', "
            "'SegmentedVideoRecorder', 'available_bytes', 'recover_incomplete_recordings']\n"
            "10.0 536870912 True\n"
            "positional refused\n"
            "320 30.0 None 30 rec.mp4.capture\n"
            "True\n"
            "[('segment-000000.mp4', 1, 30)] True\n"
            "rec.mp4 False rec.mp4\n"
            "completed\n"
            "low: True\n"
            "True RecoveredRecording\n"
            "True ['state']\n");
}

// The journal write from Python: the fixed members, then the named extras in
// the order given, one of them replacing a fixed member in its place.
TEST(RecordingHealthModule, TheJournalIsWrittenFromTheInterpreter) {
  zt::TempDir dir;
  const std::string code = R"PY(
import sys, json, pathlib
import recording_health as rh
d = pathlib.Path(sys.argv[1])
r = rh.SegmentedVideoRecorder(cv2_module=None, output_path=str(d / "r\u00e9c.mp4"), fps=30, width=64, height=48)
print(r._journal("completed", finalized_at_unix_ms=7, output_bytes=0, total_frames=3))
doc = json.loads(r.journal_path.read_text(encoding="utf-8"))
print(list(doc)[8:], doc["state"], doc["fps"], doc["total_frames"], doc["active_part"], doc["output_path"][-7:])
print(sorted(p.name for p in r.stage_dir.iterdir()))
)PY";
  auto r = zt::run_python(code, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "None\n"
            "['segments', 'active_part', 'started_at_unix_ms', 'updated_at_unix_ms', 'finalized_at_unix_ms', "
            "'output_bytes'] completed 30.0 3 None r\u00e9c.mp4\n"
            "['session.json']\n");
}

// The fake writer reports that it is not open, which must turn into a RuntimeError naming the
// staging folder. The call log then proves that the refused writer is still released and never
// written to.
TEST(RecordingHealthModule, APythonVideoFacilityIsUsedThroughItsOwnMethods) {
  zt::TempDir dir;
  // VideoWriter is a class stored as an attribute, so calling it through the facility constructs a
  // Writer without passing the facility itself. VideoCapture raises, so the test would fail if
  // start opened a reader.
  const std::string code = R"PY(
import sys, pathlib
import numpy as np
import recording_health as rh
calls = []
class Writer:
    def __init__(self, path, code, fps, size):
        calls.append(("open", pathlib.Path(path).name, code, fps, size))
    def isOpened(self): return False
    def write(self, frame): calls.append("write")
    def release(self): calls.append("release")
class Facility:
    def VideoWriter_fourcc(self, *c): return 1234
    VideoWriter = Writer
    def VideoCapture(self, path): raise AssertionError
d = pathlib.Path(sys.argv[1])
r = rh.SegmentedVideoRecorder(cv2_module=Facility(), output_path=d / "rec.mp4", fps=25.0, width=64, height=48)
try:
    r.start()
except RuntimeError as e:
    print(str(e) == "Video segment writer could not open in " + str(d / "rec.mp4.capture"))
print(calls, r.cv2.__class__.__name__)
)PY";
  auto r = zt::run_python(code, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "True\n[('open', 'segment-000000.part.mp4', 1234, 25.0, (64, 48)), 'release'] Facility\n");
}

// The recorder hands a Python facility's writer the very frame it was given,
// in whatever form that facility takes.
TEST(RecordingHealthModule, APythonFacilitysWriterGetsTheFrameAsGiven) {
  zt::TempDir dir;
  // The first frame is a strided view that is not contiguous and is narrower than the recorder's
  // width, and the second is no array at all. Comparing with "is" rules out a copy or conversion.
  // The first write happens without start. The default 10 s segment at 25 fps holds 250 frames, so
  // two writes never reach a close, which matters because this fake creates no file.
  const std::string code = R"PY(
import sys, pathlib
import numpy as np
import recording_health as rh
got = []
class Writer:
    def __init__(self, path, code, fps, size): self.path = path
    def isOpened(self): return True
    def write(self, frame): got.append(frame)
    def release(self): pass
class Facility:
    def VideoWriter_fourcc(self, *c): return 1234
    VideoWriter = Writer
d = pathlib.Path(sys.argv[1])
r = rh.SegmentedVideoRecorder(cv2_module=Facility(), output_path=d / "rec.mp4", fps=25.0, width=4, height=2)
frames = [np.zeros((2, 4, 3), np.uint8)[:, ::2], ["not", "an", "array"]]
for f in frames:
    r.write(f)
print([a is b for a, b in zip(got, frames)], r.total_frames)
)PY";
  auto r = zt::run_python(code, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[True, True] 2\n");
}

// A folder, journal or segment file the file system refuses raises Python's
// own OSError for its errno, naming the path it failed on (a rename both, as
// os.replace does).
TEST(RecordingHealthModule, FileSystemFailuresAreThePythonErrorsOfTheirErrno) {
  zt::TempDir dir;
  // At 1 fps and 1.0 s a segment holds one frame, so a single write already closes it and reaches
  // the rename. OSError(code, "") picks the subclass Python assigns to that errno, such as
  // FileExistsError for EEXIST, and stays plain OSError for ENAMETOOLONG. filename2 must be None
  // except in the two rename cases. On a mismatch the script prints the actual type, errno and
  // paths, so the failed comparison explains itself.
  const std::string code = R"PY(
import sys, errno, pathlib
import numpy as np
import recording_health as rh
d = pathlib.Path(sys.argv[1])
(d / "plain").write_text("")
(d / "b").mkdir()
(d / "b" / "rec.mp4.capture").write_text("")
(d / "c" / "rec.mp4.capture" / "session.json.tmp").mkdir(parents=True)
def recorder(folder):
    return rh.SegmentedVideoRecorder(cv2_module=None, output_path=d / folder / "rec.mp4", fps=1.0, width=64,
                                     height=48, segment_seconds=1.0, min_free_bytes=0)
def finished_segment_is_a_folder():
    r = recorder("e")
    r.start()
    (r.stage_dir / "segment-000000.mp4" / "x").mkdir(parents=True)
    r.write(np.zeros((48, 64, 3), np.uint8))
def output_is_a_folder():
    r = recorder("f")
    r.start()
    r.write(np.zeros((48, 64, 3), np.uint8))
    (d / "f" / "rec.mp4" / "x").mkdir(parents=True)
    r.release()
cases = [
    ("recordings folder is a file", lambda: recorder("plain").start(), errno.EEXIST, d / "plain"),
    ("staging folder is a file", lambda: recorder("b").start(), errno.EEXIST, d / "b" / "rec.mp4.capture"),
    ("journal temporary is a folder", lambda: recorder("c").start(), errno.EISDIR,
     d / "c" / "rec.mp4.capture" / "session.json.tmp"),
    ("folder for the free space is a file", lambda: rh.available_bytes(d / "plain" / "x"), errno.EEXIST, d / "plain"),
    ("finished segment is a folder", finished_segment_is_a_folder, errno.EISDIR,
     d / "e" / "rec.mp4.capture" / "segment-000000.part.mp4", d / "e" / "rec.mp4.capture" / "segment-000000.mp4"),
    ("output is a folder", output_is_a_folder, errno.EISDIR, d / "f" / "rec.mp4.capture" / "segment-000000.mp4",
     d / "f" / "rec.mp4"),
    ("recordings folder to scan is a file", lambda: rh.recover_incomplete_recordings(d / "plain", cv2_module=None),
     errno.ENOTDIR, d / "plain"),
    ("recordings folder name too long", lambda: rh.recover_incomplete_recordings(d / ("a" * 300), cv2_module=None),
     errno.ENAMETOOLONG, d / ("a" * 300)),
]
for name, call, code, path, *path2 in cases:
    try:
        call()
        print(name, "no error")
    except OSError as e:
        want2 = str(path2[0]) if path2 else None
        ok = (type(e) is OSError(code, "").__class__ and e.errno == code and e.filename == str(path)
              and e.filename2 == want2)
        print(name, ok or (type(e).__name__, e.errno, e.filename, e.filename2))
    except Exception as e:
        print(name, type(e).__name__, e)
)PY";
  auto r = zt::run_python(code, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "recordings folder is a file True\n"
            "staging folder is a file True\n"
            "journal temporary is a folder True\n"
            "folder for the free space is a file True\n"
            "finished segment is a folder True\n"
            "output is a folder True\n"
            "recordings folder to scan is a file True\n"
            "recordings folder name too long True\n");
}
