// The module's entry through the real interpreter, as the job driver calls it.
#include <gtest/gtest.h>

#include "fixture.h"

namespace zt = zorvela::testing;
using dedor_test::Material;
namespace stdfs = std::filesystem;

// Gives these tests their own suite name on top of the model and clips that Material holds.
class Entry : public Material {};

// Runs the module over the 25 frame clip and compares everything the script prints, so even a
// changed order of the result's keys fails.
TEST_F(Entry, RunWritesTheSidecarAndReportsItsSummary) {
  zt::TempDir out;
  // The arena record goes in as a mapping instead of JSON text, and the same object has to come
  // back in the result. The sidecar's folder, sub, does not exist yet, so the run has to create
  // it. Pixel img[20, 12] is row 20, column 12: inside the banner from (10, 8) to (165, 36) but
  // left of the text that starts at x 18, so it shows the plain fill colour.
  const std::string code = R"(
import json, os, sys, numpy as np
import dedor_identity_runtime as m
video, fish, out = sys.argv[1], sys.argv[2], sys.argv[3]
task = json.loads(sys.argv[4])
record = json.loads(task["tracking_arena_validation_json"])
task["tracking_arena_validation_json"] = record  # a mapping comes back as itself
sidecar = os.path.join(out, "sub", "clip.detections.csv")
calls, progress, previews = [], [], []
def cancelled():
    calls.append(1)
    return False
def preview(make):
    img = make()
    previews.append(img)
    return True
res = m.run_native_school_identity_video(task_data=task, fish_root=fish, detections_path=sidecar,
                                         progress=lambda a, b, c: progress.append((a, b, c)),
                                         cancelled=cancelled, preview_frame=preview)
print(list(res))
print(res["frames"], res["source_frames"], res["source_fps"], res["detections"] > 25, res["expected_animals"],
      res["arena_rect_xyxy"], res["onnx_providers"], res["arena_validation"] is record, res["identity_scope"],
      res["cross_experiment_identity_validated"], res["effective_fps"] > 0)
print(progress, len(calls))
img = previews[0]
print(len(previews), img.shape, img.dtype, tuple(int(v) for v in img[20, 12]))
colours = {(255, 196, 32), (48, 214, 255), (255, 92, 184)}
print(any(tuple(int(v) for v in px) in colours for px in img.reshape(-1, 3)))
raw = open(sidecar, "rb").read()
lines = raw.split(b"\r\n")
print(lines[0].decode())
print(raw.endswith(b"\r\n"), lines[-1] == b"", raw.count(b"\n") == raw.count(b"\r\n"))
import csv, io
rows = list(csv.DictReader(io.StringIO(raw.decode(), newline="")))
first = lines[1].decode()
print(first.split(",")[0], '"[' in first, len(json.loads(rows[0]["appearance_json"])), " " in rows[0]["appearance_json"])
print(rows[0]["rodiza_encoder_sha256"] == res["rodiza_encoder_sha256"] == m._sha256(fish + "/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx"))
print(sorted({int(r["frame"]) for r in rows})[:3], rows[0]["detector_expected_objects"], rows[0]["w"].endswith(".0"))
print(sorted(os.listdir(os.path.dirname(sidecar))))
try:
    m.run_native_school_identity_video(task, fish, sidecar)
except TypeError:
    print("positional refused")
)";
  const auto task = dedor_test::confirmed_task(clip(25));
  auto r = zt::run_python(code, {clip(25), fish_root(), out.str(), zorvela::json::dumps(task)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The arena is 10 percent of 320 by 240, so 32 and 24, then 32 + 256 = 288 and 24 + 192 = 216.
  // Progress comes at frames 1, 10 and 20 with no closing call at 25, while cancelled is asked 26
  // times, once more than there are frames. Sidecar frames count from 1, lines end in CRLF, and
  // the appearance field is a quoted list of 256 numbers without spaces. The folder listing shows
  // that no working file is left behind.
  EXPECT_EQ(r.out,
            "['runtime_id', 'frames', 'source_frames', 'source_fps', 'effective_fps', 'detections', "
            "'expected_animals', 'arena_rect_xyxy', 'arena_validation', 'rodiza_encoder_id', 'rodiza_encoder_sha256', "
            "'onnx_providers', 'identity_scope', 'cross_experiment_identity_validated']\n"
            "25 25 25.0 True 3 [32, 24, 288, 216] ['CPUExecutionProvider'] True local identities inside this recording "
            "False True\n"
            "[(1, 25, 25.0), (10, 25, 25.0), (20, 25, 25.0)] 26\n"
            "25 (240, 320, 3) uint8 (18, 24, 38)\n"
            "True\n"
            "frame,x,y,w,h,score,appearance_json,detector_model_id,detector_model_sha256,detector_kind,"
            "detector_expected_objects,detector_runtime_backend,detector_runtime_device,detector_validated_scope,"
            "detector_validation_warning_code,experiment_scenario_id,rodiza_encoder_id,rodiza_encoder_sha256\n"
            "True True True\n"
            "1 True 256 False\n"
            "True\n"
            "[1, 2, 3] 3 True\n"
            "['clip.detections.csv']\n"
            "positional refused\n");
}

// Makes nine runs that must fail, from a missing confirmation to a cancel in mid-video. After
// each, the older sidecar must have the same bytes and be alone in its folder, so a run that wrote
// straight to the final path or left a partial file would be caught.
TEST_F(Entry, RefusalsLeaveAnOlderSidecarWhole) {
  zt::TempDir out;
  zt::TempDir bad_fish;
  stdfs::create_directories(bad_fish / "detectors");
  // Stored under the name the module looks for, so the run gets past the missing file check and
  // fails on the model's content.
  stdfs::copy_file(file("corrupt.onnx"), bad_fish / "detectors" / "zorvela-rodiza-v19-adult-shoal-side.onnx");
  // attempt replaces the temporary root before it cuts the text to 90 characters, so the length of
  // that path cannot change the comparison. The cropped video runs outside attempt, whose cut
  // would drop the end of its 102 character message. cancel_at_5 answers True on its fifth call,
  // well before the 26 that a full run makes. In the late producer case append returns None, so
  // "or True" makes the preview callback answer True, and the run is cancelled once two producers
  // are kept.
  const std::string code = R"(
import copy, json, os, sys
import dedor_identity_runtime as m
fish, bad_fish, out = sys.argv[1], sys.argv[2], sys.argv[3]
task = json.loads(sys.argv[4])
sidecar = os.path.join(out, "old.detections.csv")
with open(sidecar, "wb") as fh:
    fh.write(b"frame,x\r\n1,2.0\r\n")
def attempt(name, t, root=fish, **kw):
    try:
        m.run_native_school_identity_video(task_data=t, fish_root=root, detections_path=sidecar, **kw)
        print(name, "ran")
    except Exception as e:
        text = str(e).replace(root, "<root>")
        print(name, type(e).__name__, text[:90])
    print("  unchanged", open(sidecar, "rb").read() == b"frame,x\r\n1,2.0\r\n", os.listdir(out))
unconfirmed = dict(task); del unconfirmed["tracking_arena_validation_json"]
attempt("unconfirmed", unconfirmed)
attempt("missing model", task, root=os.path.join(out, "nowhere"))
attempt("corrupt model", task, root=bad_fish)
attempt("gpu", dict(task, tracking_compute_mode="gpu"))
attempt("no video", dict(task, video_path=""))
attempt("bad count", dict(task, expected_animal_count="abc"))
try:
    m.run_native_school_identity_video(task_data=dict(task, video_path=sys.argv[5]), fish_root=fish,
                                       detections_path=sidecar)
    print("cropped ran")
except Exception as e:
    print("cropped", type(e).__name__, str(e).replace(sys.argv[5], "<video>"))
print("  unchanged", open(sidecar, "rb").read() == b"frame,x\r\n1,2.0\r\n", os.listdir(out))
seen = []
def cancel_at_5():
    seen.append(1)
    return len(seen) == 5
attempt("cancelled", task, cancelled=cancel_at_5)
kept = []
attempt("late producer", task, preview_frame=lambda make: kept.append(make) or True,
        cancelled=lambda: len(kept) == 2)
try:
    kept[0]()
except RuntimeError as e:
    print("late:", e)
)";
  const auto task = dedor_test::confirmed_task(clip(25));
  // A picture cropped from the top, which OpenCV's reader converts past its planes.
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  auto r = zt::run_python(code, {fish_root(), bad_fish.str(), out.str(), zorvela::json::dumps(task), cropped});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string files = "  unchanged True ['old.detections.csv']\n";
  // The gpu line holds where ONNX Runtime has no CUDA provider. An empty video path shows as a
  // dot, as pathlib prints it. The last line comes from calling the first kept producer after its
  // callback had returned, which must raise an error instead of giving a picture.
  EXPECT_EQ(r.out, "unconfirmed ValueError A confirmed tracking arena is required\n" + files +
                       "missing model FileNotFoundError RodiZA encoder is missing: <root>/detectors/"
                       "zorvela-rodiza-v19-adult-shoal-side.onnx\n" +
                       files + "corrupt model RuntimeError Malformed ONNX model: unsupported wire type 4\n" + files +
                       "gpu RuntimeError RodiZA GPU requested but ONNX Runtime CUDA provider is unavailable\n" + files +
                       "no video FileNotFoundError Video does not exist: .\n" + files +
                       "bad count ValueError could not convert string to float: 'abc'\n" + files +
                       "cropped RuntimeError Cannot read video: <video>: its picture is cropped from the top or left; "
                       "re-encode it without cropping\n" +
                       files + "cancelled InterruptedError Tracking cancelled\n" + files +
                       "late producer InterruptedError Tracking cancelled\n" + files +
                       "late: The preview producer is valid only during its callback\n");
}

// The lone brace fails in parsing and the width "800.0" in conversion, as int("800.0") does in
// Python, so both refusals carry a ValueError as their cause. The pending record still has that
// bad width, yet it is refused for its status and without a cause, so the status has to be checked
// before the geometry.
TEST(ArenaGateThroughPython, ParseAndConversionFailuresAreTheCause) {
  auto r = zt::run_python(R"(
import json
import dedor_identity_runtime as m
record = {"schema": "zorvela-arena-validation-v2", "status": "confirmed", "confirmed_by": "agent",
          "method": "agent_sparse_whole_video_preflight", "confirmed_at": "now",
          "source_geometry": {"width_px": "800.0", "height_px": 600},
          "arena_rect_percent": {"x": 10, "y": 10, "width": 80, "height": 80}}
for value in ["{", record, dict(record, status="pending")]:
    try:
        m._confirmed_arena_validation({"ramka": "10:10:80:80", "tracking_arena_validation_json": value},
                                      source_width=800, source_height=600, arena_rect=(80, 60, 720, 540))
    except ValueError as e:
        print(e, "|", type(e.__cause__).__name__ if e.__cause__ is not None else None)
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Tracking arena confirmation is invalid JSON | ValueError\n"
            "Arena confirmation geometry is invalid | ValueError\n"
            "A confirmed tracking arena is required | None\n");
}

// The records and classes the run is made of, reached from Python as the run's own pieces call them.
TEST_F(Entry, TheRunsPiecesAreReachableFromPython) {
  // The picture is 256 by 192, and the offset (32, 24) moves its detections into the full frame.
  // _new_track stores (10.5, 3.5) as (10, 4), since halves round to even, and scales [0, 2] to
  // length 1. A scale of 0.5 halves the background to 96 rows by 128 columns. Of the calls that
  // must raise TypeError, two leave out a required argument and two pass by position what has to
  // be named.
  const std::string code = R"(
import sys, numpy as np, cv2
import dedor_identity_runtime as m
background = np.zeros((192, 256, 3), np.uint8)
background[:] = (170, 180, 160)
crop = background.copy()
cv2.ellipse(crop, (60, 50), (16, 6), 15, 0, 360, (30, 40, 35), -1)
cv2.ellipse(crop, (180, 120), (18, 7), -30, 0, 360, (45, 55, 50), -1)
detector = m.BackgroundBodyDetector(background, expected_animals=2)
print(m.BackgroundBodyDetector.__doc__)
print(detector.scale, detector.expected_animals, detector.background.shape, detector.background_lab.dtype)
found = detector.detect(crop)
print([(type(b).__name__, round(b.center_x), round(b.center_y), b.appearance_image.shape) for b in found])
encoder = m.RodiZaOnnxEncoder(sys.argv[1])
rows = encoder.encode(found)
print(rows.shape, rows.dtype, encoder.providers, encoder.require_cuda, encoder.input_name)
tracker = m.LivePreviewIdentityTracker(arena_rect=(32, 24, 288, 216), expected_animals=2)
print(tracker.max_missed, tracker.trail_length, tracker.distance_gate)
pairs = tracker.update(found, rows, offset=(32, 24))
print([(c is found[i], t.track_id, t.trail, t.missed) for i, (c, t) in enumerate(pairs)], tracker.tracks[1] is pairs[0][1])
image = m._draw_live_preview(np.zeros((240, 320, 3), np.uint8), (32, 24, 288, 216), pairs, 5)
print(image.shape, tuple(int(v) for v in image[20, 12]))
print(m.LivePreviewIdentityTracker.color(9), m.LivePreviewIdentityTracker.color(8), len(m.LivePreviewIdentityTracker._COLORS))
track = m._PreviewTrack(7, (1.5, 2.5), (0.0, 0.0), np.ones(4, np.float32), [(2, 2)])
print(track.missed, track.center, m.LivePreviewIdentityTracker._normalise_embedding([3, 4]).tolist())
born = tracker._new_track((10.5, 3.5), [0, 2])
print(born.track_id, born.trail, born.embedding.tolist())
body = m.BodyCandidate(1, 2, 3, 4, 5, 6, 0.5, np.zeros((224, 224, 3), np.uint8))
body.x = 9
print(body.x, body.appearance_image.shape)
mask = np.zeros((192, 256), np.uint8)
cv2.ellipse(mask, (60, 50), (16, 6), 15, 0, 360, 255, -1)
contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
print(m.BackgroundBodyDetector.appearance_image(crop, mask, contours[0]).shape)
for name, call in [("candidate without its crop", lambda: m.BodyCandidate(1, 2, 3, 4, 5, 6, 7)),
                   ("track without its trail", lambda: m._PreviewTrack(1, (0, 0), (0, 0), [1])),
                   ("offset by position", lambda: tracker.update(found, rows, (0, 0))),
                   ("tracker by position", lambda: m.LivePreviewIdentityTracker((0, 0, 1, 1), 2))]:
    try:
        call()
        print(name, "ran")
    except TypeError:
        print(name, "refused")
# The detector's count and scale may come by position too.
by_position = m.BackgroundBodyDetector(background, 3, 0.5)
print(by_position.expected_animals, by_position.scale, by_position.background.shape)
)";
  auto r = zt::run_python(code, {file("identity.onnx")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A None entry in sys.modules makes "import numpy" raise ImportError; the module has to fail
  // with it and must not stay half loaded in sys.modules.
  auto without_numpy = zt::run_python(R"(
import sys
sys.modules["numpy"] = None
try:
    import dedor_identity_runtime
    print("loaded")
except ImportError:
    print("not loaded", "dedor_identity_runtime" in sys.modules)
)");
  EXPECT_EQ(without_numpy.out, "not loaded False\n") << without_numpy.err;
  // The larger body comes first and gets id 1: (180, 120) plus the offset is its trail point (212,
  // 144), and the smaller one at (60, 50) becomes (92, 74). There are eight colours, so ids above
  // 8 share them. [3, 4] has length 5 and becomes 0.6 and 0.8, printed with the digits of a 32-bit
  // float.
  EXPECT_EQ(r.out,
            "Owned, deterministic arena detector using a robust whole-video background.\n"
            "1.0 2 (192, 256, 3) int16\n"
            "[('BodyCandidate', 180, 120, (224, 224, 3)), ('BodyCandidate', 60, 50, (224, 224, 3))]\n"
            "(2, 256) float32 ['CPUExecutionProvider'] False images\n"
            "18 90 48.0\n"
            "[(True, 1, [(212, 144)], 0), (True, 2, [(92, 74)], 0)] True\n"
            "(240, 320, 3) (18, 24, 38)\n"
            "(255, 196, 32) (232, 220, 72) 8\n"
            "0 (1.5, 2.5) [0.6000000238418579, 0.800000011920929]\n"
            "3 [(10, 4)] [0.0, 1.0]\n"
            "9.0 (224, 224, 3)\n"
            "(224, 224, 3)\n"
            "candidate without its crop refused\n"
            "track without its trail refused\n"
            "offset by position refused\n"
            "tracker by position refused\n"
            "3 0.5 (96, 128, 3)\n");
}

// The tracker's mapping of live tracks is one object: every read gives it,
// the update changes it in place, and a track taken out of it is gone.
TEST_F(Entry, TheTrackersMappingIsTheOneItHolds) {
  // The rows of np.eye are unit vectors at right angles, so the two bodies differ in place and in
  // embedding. After track 1 is deleted, a body 2 pixels from its old place and with the same
  // embedding must still start a new track.
  const std::string code = R"(
import numpy as np
import dedor_identity_runtime as m
body = lambda x, y: m.BodyCandidate(x, y, 1, 1, x, y, 1, np.zeros((224, 224, 3), np.uint8))
tracker = m.LivePreviewIdentityTracker(arena_rect=(0, 0, 640, 480), expected_animals=2)
tracks = tracker.tracks
pairs = tracker.update([body(10, 10), body(300, 300)], np.eye(2, 256, dtype=np.float32), offset=(0, 0))
print(tracker.tracks is tracks, list(tracks), tracks[1] is pairs[0][1])
del tracks[1]
pairs = tracker.update([body(12, 10)], np.eye(1, 256, dtype=np.float32), offset=(0, 0))
print([t.track_id for _, t in pairs], list(tracker.tracks), tracker.tracks is tracks)
born = tracker._new_track((5.0, 5.0), [1.0])
print(tracks[born.track_id] is born)
# Only the centres are read: a candidate without a crop, or any object with
# the two centre fields, is matched.
class Centre:
    center_x, center_y = 300.0, 302.0
plain = Centre()
pairs = tracker.update([m.BodyCandidate(0, 0, 1, 1, 12, 11, 1, None), plain], np.eye(2, 256, dtype=np.float32),
                       offset=(0, 0))
print([(c is plain, t.track_id) for c, t in pairs])
)";
  auto r = zt::run_python(code);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The deleted id is not used again: the new track is 3, and track 2 stays although that update
  // did not see it. At the end the candidate at (12, 11) goes to track 3, last at (12, 10), not to
  // the one born at (5, 5), and the plain object at (300, 302) goes to track 2.
  EXPECT_EQ(r.out, "True [1, 2] True\n[3] [2, 3] True\nTrue\n[(False, 3), (True, 2)]\n");
}

// The encoder keeps its model path as the caller gave it, a str or a path
// object, and reads the same file either way.
TEST_F(Entry, TheEncodersModelPathIsTheOneGiven) {
  // The "is" test asks for the caller's own object back; an equal path built anew would fail it.
  const std::string code = R"(
import sys, pathlib
import dedor_identity_runtime as m
for given in (sys.argv[1], pathlib.Path(sys.argv[1])):
    encoder = m.RodiZaOnnxEncoder(given)
    print(type(encoder.model_path).__name__, encoder.model_path is given, len(encoder.sha256))
)";
  auto r = zt::run_python(code, {file("identity.onnx")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The digest is 64 hex digits. PosixPath is the class pathlib picks on POSIX systems, so this
  // output is tied to them.
  EXPECT_EQ(r.out, "str True 64\nPosixPath True 64\n");
}

// A candidate keeps its crop as the array object it holds: the same object
// on every read, and an edit made in it is what the encoder sees.
TEST_F(Entry, ACandidatesCropIsTheArrayItHolds) {
  const std::string code = R"(
import sys, numpy as np, cv2
import dedor_identity_runtime as m
crop = np.full((224, 224, 3), 90, np.uint8)
body = m.BodyCandidate(1, 2, 3, 4, 5, 6, 0.5, crop)
print(body.appearance_image is crop, body.appearance_image is body.appearance_image)
other = np.zeros((224, 224, 3), np.uint8)
body.appearance_image = other
print(body.appearance_image is other)
background = np.zeros((192, 256, 3), np.uint8)
background[:] = (170, 180, 160)
frame = background.copy()
cv2.ellipse(frame, (60, 50), (16, 6), 15, 0, 360, (30, 40, 35), -1)
found = m.BackgroundBodyDetector(background, expected_animals=1).detect(frame)
print(len(found), found[0].appearance_image is found[0].appearance_image)
encoder = m.RodiZaOnnxEncoder(sys.argv[1])
before = encoder.encode(found)
found[0].appearance_image[:] = 0
print(bool(np.array_equal(encoder.encode(found), encoder.encode([m.BodyCandidate(0, 0, 1, 1, 0, 0, 1, other)]))),
      bool(np.array_equal(before, encoder.encode(found))))
)";
  auto r = zt::run_python(code, {file("identity.onnx")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Once zeroed in place, the detector's crop has to encode like the black array and no longer
  // like before. An encoder that read a private copy taken at detection would turn the last line
  // into False True.
  EXPECT_EQ(r.out, "True True\nTrue\n1 True\nTrue False\n");
}

// A preview track's embedding and trail are the objects it holds: the same
// object on every read, an edit made in it is what the tracker and the
// overlay see, and the tracker changes the trail list in place.
TEST(PreviewTrackFields, EmbeddingAndTrailAreTheObjectsItHolds) {
  // The edits go through references taken after the first update. The second body, at (70, 50), is
  // 20 pixels from the track's centre and so matches it. For the drawing, (150, 150) is added to
  // the trail by hand: the picture is black and the box, label and banner lie elsewhere, so a lit
  // pixel there comes from the trail.
  const std::string code = R"(
import numpy as np
import dedor_identity_runtime as m
embedding, trail = np.ones(2, np.float32), [(2, 2)]
track = m._PreviewTrack(7, (1.5, 2.5), (0.0, 0.0), embedding, trail)
print(track.embedding is embedding, track.trail is trail)
crop = np.zeros((224, 224, 3), np.uint8)
tracker = m.LivePreviewIdentityTracker(arena_rect=(0, 0, 200, 200), expected_animals=2)
tracker.update([m.BodyCandidate(0, 0, 4, 4, 50, 50, 1, crop)], np.array([[1, 0]], np.float32), offset=(0, 0))
born = tracker.tracks[1]
held, vector = born.trail, born.embedding
print(born.trail is held, born.embedding is vector)
held.append((60, 50))
vector[:] = (0, 1)
print(born.trail, born.embedding.tolist())
pairs = tracker.update([m.BodyCandidate(0, 0, 4, 4, 70, 50, 1, crop)], np.array([[0, 1]], np.float32), offset=(0, 0))
print(pairs[0][1] is born, born.trail is held, held, born.embedding.tolist())
image = np.zeros((200, 200, 3), np.uint8)
held.append((150, 150))
drawn = m._draw_live_preview(image, (0, 0, 200, 200), pairs, 1)
print(int(drawn[150, 150].sum()) > 0)
)";
  auto r = zt::run_python(code);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The second update adds its point behind the one put in by hand, in the same list. The
  // embedding is compared by value here; the edited vector and the new row are both [0, 1], so a
  // normalised mix of them is [0, 1] too.
  EXPECT_EQ(r.out,
            "True True\nTrue True\n[(50, 50), (60, 50)] [0.0, 1.0]\n"
            "True True [(50, 50), (60, 50), (70, 50)] [0.0, 1.0]\nTrue\n");
}

// The arena and the offset are unpacked as Python unpacks them: a wrong count
// or a value that cannot be iterated fails with the interpreter's own error,
// and an offset that fails leaves the tracker as it was.
TEST(PreviewTracker, ArenaAndOffsetFailAsPythonUnpacks) {
  // Passing iter(...) as the arena shows that an iterable without a length is enough. The failing
  // updates carry no candidates, so one that got past the offset would count a miss for track 1; a
  // missed of 0 shows that the offset is unpacked first.
  const std::string code = R"(
import numpy as np
import dedor_identity_runtime as m
def fails(make):
    try:
        make()
    except (TypeError, ValueError) as error:
        print(type(error).__name__, error)
for arena in ((0, 0, 200), (0, 0, 200, 200, 1), 5):
    fails(lambda: m.LivePreviewIdentityTracker(arena_rect=arena, expected_animals=2))
tracker = m.LivePreviewIdentityTracker(arena_rect=iter((0, 0, 200, 200)), expected_animals=2)
crop = np.zeros((224, 224, 3), np.uint8)
tracker.update([m.BodyCandidate(0, 0, 4, 4, 50, 50, 1, crop)], np.array([[1, 0]], np.float32), offset=(0, 0))
for offset in ((1,), (1, 2, 3), None):
    fails(lambda: tracker.update([], np.zeros((0, 2), np.float32), offset=offset))
print(tracker.tracks[1].missed, tracker.distance_gate)
)";
  auto r = zt::run_python(code);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The wording is the interpreter's, so it can differ between Python versions.
  EXPECT_EQ(r.out,
            "ValueError not enough values to unpack (expected 4, got 3)\n"
            "ValueError too many values to unpack (expected 4)\n"
            "TypeError cannot unpack non-iterable int object\n"
            "ValueError not enough values to unpack (expected 2, got 1)\n"
            "ValueError too many values to unpack (expected 2)\n"
            "TypeError cannot unpack non-iterable NoneType object\n"
            "0 48.0\n");
}

TEST(Digest, FileDigestFailuresArePythonsOwnErrors) {
  zt::TempDir dir;
  // An empty file is valid input and has a digest; it must not be treated as a failure.
  zt::write_text(dir / "empty", "");
  // The conditional covers the whole sum, so the empty name passes the folder itself, without a
  // slash at its end.
  const std::string code = R"(
import sys
import dedor_identity_runtime as m
folder = sys.argv[1]
print(m._sha256(folder + "/empty"))
for name in ("missing", ""):
    try:
        m._sha256(folder + "/" + name if name else folder)
    except OSError as e:
        print(type(e).__name__, e.errno, str(e).replace(folder, "<dir>"))
)";
  auto r = zt::run_python(code, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "FileNotFoundError 2 [Errno 2] No such file or directory: '<dir>/missing'\n"
            "IsADirectoryError 21 [Errno 21] Is a directory: '<dir>'\n");
}

// The overlay against the same drawing made step by step with OpenCV: the
// outline, the banner, trails at their stored points, boxes and centres
// rounded half to even, label widths; it reads a candidate's box and centre
// only (a candidate whose crop is None draws as any other) and leaves the
// frame as it was.
TEST(PreviewOverlay, MatchesTheDrawingStepByStep) {
  // Noise from a fixed seed makes a stray or missing stroke show as a difference. With the arena
  // at x 0, a box at 12.5 starts at 12 and one at 13.5 starts at 14. The body at y 3 reaches both
  // clamps: max(0, 3 - 22) = 0 for the label box and max(14, 3 - 6) = 14 for its text. P1 takes
  // the minimum label width of 34, as 10 * 2 + 12 is 32, while P123 takes 52. A trail of one point
  // or none draws no line.
  const std::string code = R"(
import numpy as np, cv2
import dedor_identity_runtime as m
colour = m.LivePreviewIdentityTracker.color
def drawn(frame, rect, pairs, number):
    image = frame.copy()
    x1, y1, x2, y2 = rect
    cv2.rectangle(image, (x1, y1), (x2, y2), (180, 145, 85), 1, cv2.LINE_AA)
    cv2.rectangle(image, (10, 8), (165, 36), (18, 24, 38), -1)
    for text, at in (("LIVE  |  P#", (18, 28)), ("#%d" % number, (176, 28))):
        cv2.putText(image, text, at, cv2.FONT_HERSHEY_SIMPLEX, 0.52, (245, 245, 245), 1, cv2.LINE_AA)
    for c, t in pairs:
        col = colour(t.track_id)
        if len(t.trail) >= 2:
            cv2.polylines(image, [np.array(t.trail, np.int32).reshape(-1, 1, 2)], False, col, 2, cv2.LINE_AA)
        left, top = round(c.x + x1), round(c.y + y1)
        right, bottom = round((c.x + c.width) + x1), round((c.y + c.height) + y1)
        cv2.rectangle(image, (left, top), (right, bottom), col, 2, cv2.LINE_AA)
        cv2.circle(image, (round(c.center_x + x1), round(c.center_y + y1)), 4, col, -1, cv2.LINE_AA)
        label = "P%d" % t.track_id
        cv2.rectangle(image, (left, max(0, top - 22)), (left + max(34, 10 * len(label) + 12), top), col, -1)
        cv2.putText(image, label, (left + 5, max(14, top - 6)), cv2.FONT_HERSHEY_SIMPLEX, 0.5, (12, 18, 28), 1,
                    cv2.LINE_AA)
    return image
frame = np.random.default_rng(5).integers(0, 256, (240, 320, 3), dtype=np.uint8)
kept = frame.copy()
crop = np.zeros((224, 224, 3), np.uint8)
def pair(x, y, w, h, track_id, trail, image=crop):
    return (m.BodyCandidate(x, y, w, h, x + w / 2, y + h / 2, 0.9, image),
            m._PreviewTrack(track_id, (0.0, 0.0), (0.0, 0.0), None, trail))
cases = [[], [pair(12.5, 3, 20, 10, 1, [(5, 5)])],
         [pair(13.5, 40, 20, 10, 10, [(5, 5), (60, 70), (80, 20)]), pair(100, 100, 300, 300, 9, [(1, 1), (2, 2)]),
          pair(50, 50, 10, 10, 123, [], None)]]
for rect in ((0, 0, 319, 239), (20, 15, 300, 200)):
    for pairs in cases:
        for number in (1, 1234):
            got = m._draw_live_preview(frame, rect, pairs, number)
            print(got.shape, got.dtype, int((got != drawn(frame, rect, pairs, number)).sum()), end="; ")
print(bool((frame == kept).all()))
)";
  auto r = zt::run_python(code);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  // Two arenas, three lists of pairs and two frame numbers make 12 pictures, each with 0 differing
  // values.
  for (int i = 0; i < 12; ++i) want += "(240, 320, 3) uint8 0; ";
  EXPECT_EQ(r.out, want + "True\n");
}
