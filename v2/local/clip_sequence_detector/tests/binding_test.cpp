// The extension module through the real interpreter, under the names callers use.
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "testing/support.h"

using clip_sequence_detector_test::TemporalModels;

// A single script covers records, single detectors, batches and the fusion class, and its parts
// lean on one another. The session, the detector with the text weight and the random generator are
// reused further down, so moving a block can change what a later assert sees. The frame helper
// draws its noise from one shared generator: two calls with the same index place the blob alike
// but on different noise, and an added call shifts the noise of the frames after it.
TEST_F(TemporalModels, PythonModuleServesTheTrackersNames) {
  // Numbers worth tracing: the set of four configurations holds two equal pairs, hence length 2. A
  // top_k of 3.7 is cut to 3. The blob's centre is (90 + 26t, 120 + 9t), so the second frame of
  // the two-frame call has it at (142, 138), the point the box is compared with. The detector with
  // a text weight answers an empty frame list, as no weight is read for it; its later failures
  // come before the frame is counted, which is why its frame index is still -1 afterwards.
  const std::string script = R"(
import sys
import numpy as np
import clip_sequence_detector as m

assert m.MODEL_SHAPES[0] == (896, 320), m.MODEL_SHAPES
c = m.TemporalFusionConfig()
assert c.history_frames == 10 and c.motion_presence_threshold is None and c.model_prior_enabled is True
c4 = m.TemporalFusionConfig(history_frames=4)
assert c4.history_frames == 4 and c4.neural_weight == 0.42
assert m.TemporalFusionConfig(0.5).neural_weight == 0.5
# the record keeps what it is given; a detector or fusion converts when it is built
given = m.TemporalFusionConfig(history_frames=2.5, neural_weight=1, model_prior_enabled=0, motion_weight="x")
assert (given.history_frames, given.neural_weight, given.model_prior_enabled, given.motion_weight) == (2.5, 1, 0, "x")
assert type(given.neural_weight) is int and type(given.model_prior_enabled) is int
# records are values: equal configurations are one key
assert len({c, m.TemporalFusionConfig(), c4, m.TemporalFusionConfig(history_frames=4)}) == 2
try:
    m.TemporalFusionConfig(confidence_threshold=0.3)
    raise SystemExit("unknown field accepted")
except TypeError as e:
    assert "unexpected keyword argument 'confidence_threshold'" in str(e), e

r = m._Result([], [], "mobile_temporal_v2")
assert r.boxes.xywh.shape == (0, 4) and r.boxes.conf.shape == (0,) and r.boxes.fishness.size == 0
assert r.boxes.sources == []
r = m._Result([[320.5, 200.25, 40.0, 18.0]], [0.8], "mobile_temporal")
assert r.boxes.xywh.dtype == np.float32 and r.boxes.xywh.tolist() == [[320.5, 200.25, 40.0, 18.0]]
assert r.boxes.conf[0] == np.float32(0.8) and r.boxes.sources == ["mobile_temporal"]
assert m._finite_point(None) is False and m._finite_point((3.0, 4.0)) is True
assert m._finite_point((float("nan"), 1.0)) is False
assert m.FishCandidate((1.0, 2.0), (3.0, 4.0), 0.5).source == "neural"
fish = [m.FishCandidate((1.0, 2.0), (3.0, 4.0), 0.5), m.FishCandidate((1.0, 2.0), (3.0, 4.0), 0.5, "neural"),
        m.FishCandidate((1.0, 2.0), (3.0, 4.0), 0.5, "motion_component")]
assert fish[0] == fish[1] and fish[0] != fish[2] and len(set(fish)) == 2
verdicts = [m.TemporalDecision(None, (1.0, 1.0), None, "predicted_only", 0.0, 0.0, 0.0, 0.0, 0.0, n) for n in (2, 2, 3)]
assert verdicts[0] == verdicts[1] and verdicts[0] != verdicts[2] and len(set(verdicts)) == 2
assert m.TemporalFusionConfig() != fish[0]

session = m.InferenceSession(sys.argv[1])
det = m.ZezivoDuridazeRoziDetector(session, None, top_k=3.7)
assert det.top_k == 3 and det.provider == "CPUExecutionProvider" and det.source_code == "mobile_temporal_v2"
assert det.last_decision is None and det.last_profile == {}
cfg = m.TemporalFusionConfig(history_frames=4, neural_weight=1)
assert m.ZezivoDuridazeRoziDetector(session, None, config=cfg).config is cfg
assert m.ZezivoDuridazeRoziDetector(session, None, 5, cfg).config is cfg
assert det.config == m.TemporalFusionConfig() and m.TemporalFishFusion(cfg).config is cfg
assert m.ZezivoDuridazeRoziDetector(session, None, config=cfg).fusion.config == cfg
# a value that cannot be used fails where it is read: the history size when the
# detector or fusion is built, a weight or threshold at the first frame
for build in (lambda c: m.ZezivoDuridazeRoziDetector(session, None, config=c), m.TemporalFishFusion):
    try:
        build(m.TemporalFusionConfig(history_frames="x"))
        raise SystemExit("a text history size was taken")
    except TypeError as e:
        assert "history_frames" in str(e), e
text_weight = m.TemporalFusionConfig(neural_weight="x")
late = m.ZezivoDuridazeRoziDetector(session, None, config=text_weight)
assert late.config is text_weight and late.predict([]) == []
for use in (lambda: late.predict(np.zeros((360, 640, 3), np.uint8)),
            lambda: late.fusion.step(np.zeros((100, 100, 3), np.uint8), []),
            lambda: m.TemporalFishFusion(text_weight).step(np.zeros((100, 100, 3), np.uint8), []),
            lambda: m.ZezivoDuridazeRoziDetector.predict_batch([late], [np.zeros((360, 640, 3), np.uint8)])):
    try:
        use()
        raise SystemExit("a text weight was used")
    except TypeError as e:
        assert "neural_weight" in str(e), e
assert late.last_profile == {} and late.last_decision is None and late.fusion._frame_index == -1

rng = np.random.default_rng(3)
def frame(t, rows=360):
    f = rng.integers(30, 55, (rows, 640, 3)).astype(np.uint8)
    y, x = np.ogrid[:rows, :640]
    f[((x - (90 + 26 * t)) / 15.0) ** 2 + ((y - (120 + 9 * t)) / 10.0) ** 2 <= 1.0] = 230
    return f

out = det.predict(frame(0), conf=0.25, device="cpu", verbose=False)
assert len(out) == 1 and out[0].boxes.xywh.shape == (1, 4), out[0].boxes.xywh
out = det.predict([frame(1), frame(2)])
assert len(out) == 2
x, y = out[1].boxes.xywh[0][:2]
assert abs(x - 142) < 15 and abs(y - 138) < 10, (x, y)
assert det.last_decision.state == "observed" and det.last_decision.predicted_xy is not None
assert det.last_profile["detector_views"] == 1 and "detector_temporal_fusion_total" in det.last_profile
# the figures the two-sided tracker copies into its own timing profile
assert all(k in det.last_profile for k in ("detector_batches", "temporal_candidate_count", "temporal_neural_confidence",
                                          "temporal_motion_score", "temporal_trajectory_score",
                                          "temporal_fused_score", "temporal_presence_probability"))
try:
    det.predict(5)
    raise SystemExit("a number was taken for frames")
except TypeError:
    pass
assert det.last_profile == {}

a = m.ZezivoDuridazeRoziDetector(session, None)
b = m.ZezivoDuridazeRoziDetector(session, None)
other = m.ZezivoDuridazeRoziDetector(m.InferenceSession(sys.argv[1]), None)
assert m.ZezivoDuridazeRoziDetector.predict_batch([], []) == []
for dets, frames, message in (([], [frame(0)], "Detector and frame counts must match"),
                              ([a, a], [frame(0)] * 2, "Each temporal stream requires a distinct detector instance"),
                              ([a, other], [frame(0)] * 2, "Batched temporal streams must share one ONNX session"),
                              # the batch's refusals come before a detector's settings or a frame is read
                              ([late, late], [frame(0)] * 2, "Each temporal stream requires a distinct detector instance"),
                              ([a, other], ["no frame", None], "Batched temporal streams must share one ONNX session")):
    try:
        m.ZezivoDuridazeRoziDetector.predict_batch(dets, frames)
        raise SystemExit("accepted: " + message)
    except ValueError as e:
        assert str(e) == message, e
results = m.ZezivoDuridazeRoziDetector.predict_batch([a, b], [frame(0), frame(0, 480)])
assert len(results) == 2 and a.last_profile["detector_views"] == 1
# A bad item fails in its turn: the detectors before it are prepared, its own
# profile is new and empty, and no inference runs.
for dets, frames in (([a, b], [frame(1), "no frame"]), ([a, late], [frame(2), frame(2)])):
    m.ZezivoDuridazeRoziDetector.predict_batch([a, b], [frame(0), frame(0, 480)])
    try:
        m.ZezivoDuridazeRoziDetector.predict_batch(dets, frames)
        raise SystemExit("accepted a bad item")
    except (TypeError, ValueError):
        pass
    assert "detector_views" not in a.last_profile and dets[1].last_profile == {}, (a.last_profile, dets[1].last_profile)

try:
    m.ZezivoDuridazeRoziDetector(session, None, config=m.TemporalFusionConfig(history_frames=0))
    raise SystemExit("an empty history accepted")
except ValueError:
    pass

assert m.TemporalFishFusion.__doc__ == "Fuse neural, foreground and trajectory evidence without smoothing truth."
fusion = m.TemporalFishFusion(m.TemporalFusionConfig())
d = fusion.step(np.zeros((100, 100, 3), np.uint8), [m.FishCandidate((50.0, 50.0), (10.0, 10.0), 0.9)])
assert d.state == "observed" and d.observation_xy == (50.0, 50.0) and fusion.has_track
assert len(fusion.last_profile) == 6 and fusion.predict() == (50.0, 50.0)
# the trajectory score uses no object state: the class answers it as an instance does
assert m.TemporalFishFusion._trajectory_score((0.0, 0.0), None, 10.0) == 0.5
assert m.TemporalFishFusion._trajectory_score((5.0, 5.0), (5.0, 5.0), 10.0) == fusion._trajectory_score((5.0, 5.0), (5.0, 5.0), 10.0) == 1.0
print("ok")
)";
  // The model path arrives as sys.argv[1]. The script opens it twice, because two sessions on the
  // same file are still different sessions, and the refusal of a batch with mixed sessions needs
  // exactly that.
  auto run = zorvela::testing::run_python(script, {model("temporal.onnx")});
  // A failed assert ends the interpreter with status 1 and a traceback, which the message prints.
  // The script signals a missing refusal with SystemExit, which does not derive from Exception:
  // the except clauses for TypeError and ValueError around those calls therefore cannot swallow
  // it, and its text reaches the error stream.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The exact text shows that the script ran to its last line and that nothing else was written to
  // standard output along the way.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// A candidate without a centre is no point to measure: the step passes it over
// and never reports a position for it; a centre without a box size fails.
// The candidates are read in the step's decision stage.
TEST(TemporalFusionPython, CandidatesWithoutACentreOrABox) {
  // The frame index starts at -1 and each step here raises it, even one that fails. The lone
  // candidate without a centre gives 0, the mixed pair 1, the missing box 2, the duck-typed object
  // 3 and the bare object 4, which explains the two index asserts. In the mixed pair one of two
  // candidates counts, so candidate_count is 1. After a failure the profile holds the timings of
  // the four stages that finished; the decision timing is absent because that stage did not
  // complete. The duck-typed candidate sits 2 px from the track at (80, 60).
  const std::string script = R"(
import numpy as np
import clip_sequence_detector as m

frame = np.zeros((120, 160, 3), np.uint8)
no_centre = m.FishCandidate(None, (10.0, 5.0), 0.99)
no_box = m.FishCandidate((40.0, 50.0), None, 0.99)
assert no_centre.center_xy is None and no_centre.box_wh == (10.0, 5.0)
assert no_box.box_wh is None and no_box.center_xy == (40.0, 50.0)
assert m._finite_point(no_centre.center_xy) is False
assert no_centre == m.FishCandidate(None, (10.0, 5.0), 0.99) and no_centre != m.FishCandidate((0.0, 0.0), (10.0, 5.0), 0.99)
fusion = m.TemporalFishFusion(m.TemporalFusionConfig())
d = fusion.step(frame, [no_centre])
assert (d.state, d.candidate_count, d.observation_xy) == ("missing", 0, None), d
d = fusion.step(frame, [no_centre, m.FishCandidate((80.0, 60.0), (10.0, 5.0), 0.99)])
assert (d.state, d.candidate_count, d.observation_xy) == ("observed", 1, (80.0, 60.0)), d
try:
    fusion.step(frame, [no_box])
    raise SystemExit("a candidate without a box was scored")
except TypeError:
    pass
assert fusion._frame_index == 2 and "detector_fusion_decision_ms" not in fusion.last_profile
assert "detector_fusion_motion_candidates_ms" in fusion.last_profile
# Items are read where the step comes to them: any object with the fields
# serves; one without them fails after the first four stages ran.
class Shaped:
    center_xy, box_wh, neural_confidence, source = (82.0, 60.0), (10.0, 5.0), 0.99, "neural"
d = fusion.step(frame, (Shaped(),))
assert (d.state, d.observation_xy) == ("observed", (82.0, 60.0)), d
try:
    fusion.step(frame, [object()])
    raise SystemExit("an object without fields was taken as a candidate")
except AttributeError:
    pass
assert fusion._frame_index == 4, fusion._frame_index
assert sorted(fusion.last_profile) == ["detector_fusion_gray_ms", "detector_fusion_motion_candidates_ms",
                                       "detector_fusion_motion_map_ms", "detector_fusion_prediction_ms"]
print("ok")
)";
  // No model path is passed: the script hands its own candidates straight to the fusion class, so
  // no session or network takes part.
  auto run = zorvela::testing::run_python(script, {});
  // This also covers the two calls that must raise. If one returned normally, the SystemExit after
  // it would set a nonzero status.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The word is printed after the final profile check, so its presence means both failing steps
  // left the expected state behind.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// The detection core's loader hands back this module's own detector for the
// temporal kind, with its names (top_k among them), not a bare detector.
TEST_F(TemporalModels, DetectionCoreLoaderGivesThisModulesDetector) {
  // The script imports clip_sequence_detector after the load, so the loader has to produce the
  // right Python type without help from an earlier import. The proposal_limit of 3 arrives as
  // top_k, and the caller's dictionary still holds it afterwards. The source label is
  // mobile_temporal here, whereas a detector built directly defaults to mobile_temporal_v2. A
  // black frame may give no box, so the script checks the second dimension of the box array, which
  // is 4 even for an array without rows.
  const std::string script = R"(
import sys
import numpy as np
import detection_core as d
config = {"kind": "zorvela_mobile_temporal_v2_onnx", "model_path": sys.argv[1], "device": "cpu",
          "history_frames": 4, "proposal_limit": 3}
det = d.load_detection_core(config)
import clip_sequence_detector as m
assert type(det) is m.ZezivoDuridazeRoziDetector, type(det)
assert det.top_k == 3 and det.provider == "CPUExecutionProvider" and det.source_code == "mobile_temporal"
assert det.config.history_frames == 4 and config["proposal_limit"] == 3
out = det.predict(np.zeros((360, 640, 3), np.uint8))
assert len(out) == 1 and out[0].boxes.xywh.shape[1] == 4 and "detector_views" in det.last_profile
print("ok")
)";
  // The path becomes model_path in the configuration, so the loader opens the file itself instead
  // of being given a session.
  auto run = zorvela::testing::run_python(script, {model("temporal.onnx")});
  // An exception from the load or from the prediction surfaces here as a nonzero status together
  // with its traceback.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // Loader messages on standard output would break this comparison too, so the load has to stay
  // quiet there.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}
