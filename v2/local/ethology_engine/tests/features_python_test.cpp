// The frame features and episode operations through the real interpreter,
// given samples in every form a caller holds them: TrackPoint lists, dicts of
// their fields, column arrays and structured arrays all give the records the
// engine gives for the same samples read from the file.
#include <gtest/gtest.h>

#include "base/json.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/track.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

// Rows with a frame gap, standstills, absent zones and poses of every kind:
// no pose, a motion-axis head and tail, tail series of other meanings, of
// uneven length and of two points.
const char* kRows = R"py(
import json, math, sys
rows = []
for i in range(90):
    frame = i + 1 + (6 if i >= 40 else 0)
    step = 0.0 if i % 17 < 4 else (6.0 if i % 29 < 9 else 1.5)
    x = 20.0 + sum(0.0 if k % 17 < 4 else (6.0 if k % 29 < 9 else 1.5) for k in range(i))
    y = 240.0 + 30.0 * math.sin(i / 7.0)
    row = {"num": frame, "time": (frame - 1) / 30.0, "x": x, "y": y}
    if i % 37 != 3:
        row["x_zone"], row["y_zone"] = x / 6.4, (y - 180.0) * 1.5
    kind = i % 6
    c, s = math.cos(i / 5.0), math.sin(i / 5.0)
    if kind != 0:
        row.update(head_x=x + 10 * c, head_y=y + 10 * s, tail_tip_x=x - 10 * c, tail_tip_y=y - 10 * s)
    if kind in (1, 2, 4):
        n = 5 if kind != 4 else 2
        row["tail_points_x"] = [x + (10 - 5 * k) * c - 2 * math.sin(i + k) * s for k in range(n)]
        row["tail_points_y"] = [y + (10 - 5 * k) * s + 2 * math.sin(i + k) * c for k in range(n)]
        if kind == 2:
            row["tail_points_y"] = row["tail_points_y"][:4]
        row["tail_points_semantics"] = ["body_centerline", "Tail-Midline", "motion_axis_proxy"][i % 3]
    if kind == 5:
        row["body_axis_source"] = "Motion-Axis-Proxy"
    if kind != 3:
        row["native_pose_confidence"] = 0.2 + (i % 10) / 8.0
    rows.append(row)
with open(sys.argv[1], "w") as f:
    json.dump(rows, f)
)py";

// Runs the same samples through the engine in each form and prints one JSON object of the results,
// keyed by form name. A column needs one shape, so an absent number becomes NaN and padded() fills
// shorter tail series with NaN: a row of five x and four y values gets a fifth y of NaN. The
// results can agree only if NaN is read as absent and not as a coordinate. structured() returns
// the semantics beside the array because its dtype has no field for them.
const char* kForms = R"py(
import json, sys
import numpy as np
import ethology_engine as e

points = e.load_track_points(sys.argv[1])
FIELDS = ["frame", "time_sec", "x", "y", "x_zone", "y_zone", "detection", "head_x", "head_y", "tail_tip_x",
          "tail_tip_y", "tail_points_x", "tail_points_y", "tail_points_semantics", "tail_points_source",
          "body_axis_source", "native_pose_confidence"]
NAN = float("nan")

def as_dict(p):
    return {k: getattr(p, k) for k in FIELDS}

def padded(series):
    width = max(len(s) for s in series)
    return np.array([list(s) + [NAN] * (width - len(s)) for s in series])

def columns(listed):
    cols = {"frame": np.array([p.frame for p in points]),
            "tail_points_x": padded([p.tail_points_x for p in points]),
            "tail_points_y": padded([p.tail_points_y for p in points]),
            "tail_points_semantics": [p.tail_points_semantics for p in points],
            "body_axis_source": np.array([p.body_axis_source or "" for p in points])}
    for k in ("time_sec", "x", "y", "x_zone", "y_zone", "head_x", "head_y", "tail_tip_x", "tail_tip_y",
              "native_pose_confidence"):
        cols[k] = np.array([NAN if getattr(p, k) is None else getattr(p, k) for p in points])
    if listed:
        cols = {k: v.tolist() if isinstance(v, np.ndarray) else v for k, v in cols.items()}
    return cols

def structured():
    cols = columns(False)
    dtype = [("frame", "i4")] + [(k, "f8") for k in ("time_sec", "x", "y", "x_zone", "y_zone", "head_x", "head_y",
             "tail_tip_x", "tail_tip_y", "native_pose_confidence")]
    dtype += [("tail_points_x", "f8", cols["tail_points_x"].shape[1]),
              ("tail_points_y", "f8", cols["tail_points_y"].shape[1]), ("body_axis_source", "U32")]
    out = np.zeros(len(points), dtype=dtype)
    for name in out.dtype.names:
        out[name] = cols[name]
    return out, cols["tail_points_semantics"]

def record(f):
    return [f.frame, f.time_sec, f.x, f.y, f.speed_px_per_sec, f.acceleration_px_per_sec2, f.heading_deg,
            f.angular_speed_deg_per_sec, f.head_tail_length_px, f.centerline_length_px, f.body_bend_index,
            f.tail_amplitude_px, f.pose_confidence, f.has_pose, f.zone_label, f.state_label, f.segment_start]

def outcome(given):
    features, thresholds = e.build_frame_features(given)
    listed = list(features)
    return {"thresholds": thresholds, "features": [record(f) for f in features],
            "motion": e.build_episodes(features), "motion_floor": e.build_episodes(features, min_duration_sec=0.0),
            "zone": e.build_zone_episodes(features), "zone_floor": e.build_zone_episodes(listed, min_duration_sec=0.05),
            "run": e.summarize_episode(features[3:12], label="cruise", kind="motion_state"),
            "run_listed": e.summarize_episode(listed[3:12], "cruise", "motion_state")}

array_form, semantics = structured()
forms = {
    "TrackPoint list": points,
    "TrackPoint tuple": tuple(points),
    "dicts of fields": [as_dict(p) for p in points],
    "TrackPoints and dicts": [as_dict(p) if i % 2 else p for i, p in enumerate(points)],
    "column arrays": columns(False),
    "column lists": columns(True),
}
outcomes = {name: outcome(given) for name, given in forms.items()}
# A structured array carries no per-sample texts of its own for the tail series;
# its poses then match the points whose series are read as not anatomical.
bare = [e.TrackPoint(**{**as_dict(p), "tail_points_semantics": None}) for p in points]
outcomes["structured array"] = outcome(array_form)
outcomes["structured array, bare points"] = outcome(bare)
# One text standing for every sample.
one = {**columns(False), "tail_points_semantics": "Body-Centerline", "body_axis_source": None}
named = [e.TrackPoint(**{**as_dict(p), "tail_points_semantics": "Body-Centerline", "body_axis_source": None})
         for p in points]
outcomes["one text for all"] = outcome(one)
outcomes["one text for all, points"] = outcome(named)
print(json.dumps(outcomes))
)py";

json::Value episodes(const std::vector<json::Value>& list) { return json::Value(list); }

// Lays out each feature as 17 values without names. The order must stay that of record() in
// kForms, since the two are compared by position: a field added or moved on one side alone breaks
// the comparison of features. An absent heading becomes null, as Python's None does in JSON.
json::Value records(const std::vector<eth::FrameFeature>& features) {
  json::Value out = json::Value::array();
  for (const auto& f : features)
    out.push_back(json::Value::array({f.frame, f.time_sec, f.x, f.y, f.speed_px_per_sec, f.acceleration_px_per_sec2,
                                      f.heading_deg ? json::Value(*f.heading_deg) : json::Value(nullptr),
                                      f.angular_speed_deg_per_sec, f.head_tail_length_px, f.centerline_length_px,
                                      f.body_bend_index, f.tail_amplitude_px, f.pose_confidence, f.has_pose,
                                      std::string(f.zone_label), std::string(f.state_label), f.segment_start}));
  return out;
}

// Computes natively what outcome() computes in Python, under the same keys and with the same
// minimum durations, so the two must be changed together. The samples passed in have to give at
// least twelve features, because of the slice taken below.
json::Value expected_of(std::vector<eth::TrackPoint> points) {
  auto [features, t] = eth::build_frame_features(points);
  json::Value out = json::Value::object();
  json::Value thresholds = json::Value::object();
  const auto values = eth::threshold_values(t);
  // Keys and values are separate lists matched by index, so both must run in the same order.
  for (std::size_t i = 0; i < 6; ++i) thresholds[eth::THRESHOLD_KEYS[i]] = values[i];
  out["thresholds"] = thresholds;
  out["features"] = records(features);
  out["motion"] = episodes(eth::build_episodes(features));
  out["motion_floor"] = episodes(eth::build_episodes(features, 0.0));
  out["zone"] = episodes(eth::build_zone_episodes(features));
  out["zone_floor"] = episodes(eth::build_zone_episodes(features, 0.05));
  // Features 3 to 11, the same nine as features[3:12] in Python. Unlike a Python slice, a span is
  // not cut short at the end of the list: with fewer than twelve features it would read past the
  // vector.
  const std::span<const eth::FrameFeature> run(features.data() + 3, 9);
  out["run"] = eth::summarize_episode(run, "cruise", "motion_state");
  // Python computes this twice, once from the returned features and once from a copied list with
  // label and kind given by position. Both must match the one native result.
  out["run_listed"] = out["run"];
  return out;
}

}  // namespace

// Two interpreter runs share one file: kRows writes it, kForms reads it and reports, and the
// native engine reads it again for the expected values. The points are then changed in place
// between three rounds of checks, so their order matters: first as loaded, then without tail
// semantics, then with one text for all.
TEST(PythonFeatures, EveryFormOfSamplesGivesTheRecordsOfTheSamplesReadFromTheFile) {
  zt::TempDir dir;
  const auto track = (dir / "fish.json").string();
  // The path reaches both scripts as sys.argv[1]. A failure here ends the test, since the second
  // script would have no rows to load.
  const auto rows = zt::run_python(kRows, {track});
  ASSERT_EQ(rows.exit_code, 0) << rows.err;
  const auto r = zt::run_python(kForms, {track});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Python writes a float with enough digits to give back the same double, so the comparisons
  // below need no tolerance.
  const json::Value got = json::loads(r.out);

  auto points = eth::load_track_points(track);
  const json::Value expected = expected_of(points);
  // Empty lists would also compare equal, so the samples must first be shown to give at least
  // three motion episodes and two zone episodes.
  ASSERT_GT(expected["motion"].size(), 2u);
  ASSERT_GT(expected["zone"].size(), 1u);
  // These names are keys of outcomes in kForms and must be renamed together with them. Comparing
  // part by part, with the form in the trace, lets a failure say which form and which result
  // differ.
  for (const char* form : {"TrackPoint list", "TrackPoint tuple", "dicts of fields", "TrackPoints and dicts",
                           "column arrays", "column lists"}) {
    SCOPED_TRACE(form);
    for (const char* part :
         {"thresholds", "features", "motion", "motion_floor", "zone", "zone_floor", "run", "run_listed"})
      EXPECT_EQ(got[form][part], expected[part]) << part;
  }
  // The structured array carries no semantics, so its samples must read as if the text were
  // absent. In the row made with i = 1 the five tail points lie 2 * |sin(1 + k)| from the
  // head-tail axis, at most about 1.92 at k = 4. With its Tail-Midline text that is the amplitude;
  // without a text the amplitude is 0.
  for (auto& p : points) p.tail_points_semantics.reset();
  const json::Value bare = expected_of(points);
  EXPECT_EQ(got["structured array"], bare);
  EXPECT_EQ(got["structured array, bare points"], bare);
  // If dropping the texts changed nothing, the two comparisons above could not tell whether they
  // had been left out.
  EXPECT_NE(bare["features"], expected["features"]);
  // A single text given as a column stands for each sample, and None for an absent value
  // throughout. Clearing the axis source brings back the head and tail of rows marked
  // Motion-Axis-Proxy: in the row made with i = 5 they are 20 pixels apart, a length that counts
  // as 0 while the mark is there.
  for (auto& p : points) p.tail_points_semantics = "Body-Centerline", p.body_axis_source.reset();
  const json::Value named = expected_of(points);
  EXPECT_EQ(got["one text for all"], named);
  EXPECT_EQ(got["one text for all, points"], named);
  EXPECT_NE(named["features"], expected["features"]);
}

// The features come back as a plain list of FrameFeature records: a caller
// may extend, copy and compare it, and the records are values.
TEST(PythonFeatures, TheFeaturesAreAPlainListOfValueRecords) {
  // The frame number jumps after the sixth point, so the frames run 1 to 6 and then 10 to 13. That
  // puts segment starts at features 0 and 6 and gives 3, 4, 5, 6, 10, 11 for the slice 2:8. A
  // second build gives equal records that are other objects, and the set of three keeps two
  // because equal records hash alike. Ordering must raise TypeError; if it does not, SystemExit
  // passes the except clause and ends the script with a failing exit code.
  const std::string script = R"py(
import ethology_engine as e
points = [e.TrackPoint(i + 1 + (3 if i > 5 else 0), i / 10.0, float(i * i), 2.0, 50.0, 10.0 * (i % 4), None)
          for i in range(10)]
features, _ = e.build_frame_features(points)
assert type(features) is list and len(features) == 10, type(features)
assert all(type(f) is e.FrameFeature for f in features)
assert features[-1].frame == 13 and features[0].segment_start and features[6].segment_start
assert [f.frame for f in features[2:8]] == [3, 4, 5, 6, 10, 11]
assert features == list(features) and features + [] == features and features.index(features[4]) == 4
copy = features.copy()
copy.append(features[0])
assert len(copy) == 11 and len(features) == 10
# Records are values: equal fields make equal records, and they hash alike.
twin = e.TrackPoint(points[3].frame, points[3].time_sec, points[3].x, points[3].y, 50.0, 10.0 * 3, None)
assert twin == points[3] and hash(twin) == hash(points[3]) and twin != points[4] and twin != (1,)
again, _ = e.build_frame_features(points)
assert again == features and again[2] is not features[2] and len({features[2], again[2], features[3]}) == 2
for ordering in (lambda: twin < points[4], lambda: features[0] <= features[1]):
    try:
        ordering()
        raise SystemExit("records were ordered")
    except TypeError:
        pass
empty, thresholds = e.build_frame_features([])
assert empty == [] and type(empty) is list and list(thresholds.values()) == [0.0] * 6
assert e.build_episodes(empty) == [] and e.build_zone_episodes(features=empty) == []
print("ok")
)py";
  const auto r = zt::run_python(script);
  // A failed Python assert exits with a nonzero code and leaves its traceback on the error stream,
  // which is why that text joins the message.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// Records of subclasses read as the class's own; the records a call makes
// live on their own, freed in any order, whichever list held them, and weak
// references to them are cleared when they go.
TEST(PythonFeatures, SubclassRecordsReadAlikeAndMadeRecordsOutliveTheirList) {
  // Feature is built by position, so fields must follow the order of the constructor's arguments.
  // The chained a == b != [] also demands that the episodes are not empty. The record in kept is
  // held while both lists that contained it are deleted, and must still show its old values after
  // a fresh build. For the weak reference, the list again is the only holder of its record 3, so
  // deleting the list frees the record and the callback runs once.
  const std::string script = R"py(
import gc
import weakref
import ethology_engine as e
class Point(e.TrackPoint):
    pass
class Feature(e.FrameFeature):
    pass
def sample(kind, i):
    return kind(i + 1 + (2 if i > 20 else 0), i / 10.0, float(i * i % 50), 3.0 * (i % 7), 10.0 + 30.0 * (i // 10 % 3), 50.0, None,
                head_x=1.0, head_y=2.0, tail_tip_x=4.0 + i % 3, tail_tip_y=2.0)
points = [sample(e.TrackPoint, i) for i in range(40)]
mixed = [sample(Point if i % 3 else e.TrackPoint, i) for i in range(40)]
features, thresholds = e.build_frame_features(points)
assert e.build_frame_features(mixed) == (features, thresholds)
fields = ("frame", "time_sec", "x", "y", "speed_px_per_sec", "acceleration_px_per_sec2", "heading_deg",
          "angular_speed_deg_per_sec", "head_tail_length_px", "centerline_length_px", "body_bend_index",
          "tail_amplitude_px", "pose_confidence", "has_pose", "zone_label", "state_label", "segment_start")
subs = [Feature(*(getattr(f, k) for k in fields)) if i % 2 else f for i, f in enumerate(features)]
assert e.build_episodes(subs) == e.build_episodes(features) != []
assert e.build_zone_episodes(subs) == e.build_zone_episodes(features) != []
kept = features[7]
values = tuple(getattr(kept, k) for k in fields)
episodes = e.build_episodes(features)
del features, subs
gc.collect()
again, _ = e.build_frame_features(points)
assert tuple(getattr(kept, k) for k in fields) == values and kept == again[7]
assert e.build_episodes(again) == episodes
# A record watched by a weak reference clears it when freed.
seen = []
watch = weakref.ref(again[3], lambda _: seen.append(True))
del again
gc.collect()
assert watch() is None and seen == [True]
print("ok")
)py";
  const auto r = zt::run_python(script);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// Arrays of the wrong shape or element type, and items of the wrong kind, are
// refused with an error that names the argument; nothing is computed from them.
TEST(PythonFeatures, WrongShapesAndElementTypesAreRefusedNamingTheArgument) {
  // cols() builds four valid samples and lets a case replace or add a column, or drop one by
  // passing None. Wrong element types expect TypeError; wrong shapes, lengths and column names
  // expect ValueError. Lying reports a length of 4 but yields one entry, so a check of len() alone
  // would let it pass. Failures are gathered and asserted at the end, so one run shows them all.
  // The final build from unchanged columns shows that the refusals come from the changes.
  const std::string script = R"py(
import numpy as np
import ethology_engine as e
n = 4
def cols(**change):
    c = {"frame": np.arange(1, n + 1), "time_sec": np.arange(n) / 30.0, "x": np.arange(n, dtype=float),
         "y": np.zeros(n), "tail_points_x": np.zeros((n, 3)), "tail_points_y": np.zeros((n, 3))}
    c.update(change)
    return {k: v for k, v in c.items() if v is not None}
class Lying:
    def __len__(self):
        return n
    def __iter__(self):
        return iter(["body_centerline"])
cases = [
    ("frame of reals", lambda: e.build_frame_features(cols(frame=np.arange(n) + 0.5)), TypeError, "points['frame']"),
    ("frame of two dimensions", lambda: e.build_frame_features(cols(frame=np.ones((n, 1), dtype=int))), ValueError, "points['frame']"),
    ("x of texts", lambda: e.build_frame_features(cols(x=np.array(["1"] * n))), TypeError, "points['x']"),
    ("x of truth values", lambda: e.build_frame_features(cols(x=np.ones(n, dtype=bool))), TypeError, "points['x']"),
    ("x of objects", lambda: e.build_frame_features(cols(x=[1.0, None, 2.0, 3.0])), TypeError, "points['x']"),
    ("x as a matrix", lambda: e.build_frame_features(cols(x=np.zeros((n, 2)))), ValueError, "points['x']"),
    ("y too short", lambda: e.build_frame_features(cols(y=np.zeros(n - 1))), ValueError, "points['y']"),
    ("x_zone of complex numbers", lambda: e.build_frame_features(cols(x_zone=np.zeros(n, dtype=complex))), TypeError, "points['x_zone']"),
    ("tail points as a vector", lambda: e.build_frame_features(cols(tail_points_x=np.zeros(n))), ValueError, "points['tail_points_x']"),
    ("tail points of other rows", lambda: e.build_frame_features(cols(tail_points_y=np.zeros((n + 1, 3)))), ValueError, "points['tail_points_y']"),
    ("semantics of other length", lambda: e.build_frame_features(cols(tail_points_semantics=["body_centerline"] * 2)), ValueError, "points['tail_points_semantics']"),
    ("semantics shorter than their length", lambda: e.build_frame_features(cols(tail_points_semantics=Lying())), ValueError, "points['tail_points_semantics'] gave 1 entries"),
    ("semantics of numbers", lambda: e.build_frame_features(cols(body_axis_source=[1] * n)), TypeError, "points['body_axis_source']"),
    ("a column missing", lambda: e.build_frame_features(cols(time_sec=None)), ValueError, "points needs the column 'time_sec'"),
    ("a field it does not have", lambda: e.build_frame_features(cols(time=np.zeros(n))), ValueError, "points has no TrackPoint field 'time'"),
    ("a plain matrix", lambda: e.build_frame_features(np.zeros((n, 4))), TypeError, "points must be"),
    ("a text", lambda: e.build_frame_features("points"), TypeError, "points must be"),
    ("a number among points", lambda: e.build_frame_features([e.TrackPoint(1, 0.0, 0.0, 0.0, None, None, None), 3]), TypeError, "points[1]"),
    ("a structured array of rows", lambda: e.build_frame_features(np.zeros((2, 2), dtype=[("frame", "i8")])), ValueError, "points must have shape"),
    ("a dict among features", lambda: e.build_episodes([e.build_frame_features(cols())[0][0], {}]), TypeError, "features[1]"),
    ("an array as features", lambda: e.build_zone_episodes(np.zeros(3)), TypeError, "features[0]"),
    ("a dict as features", lambda: e.summarize_episode({}, "cruise", "motion_state"), TypeError, "features must be"),
]
failures = []
for name, call, kind, text in cases:
    try:
        call()
        failures.append((name, "no error"))
    except kind as err:
        if text not in str(err):
            failures.append((name, str(err)))
    except Exception as err:
        failures.append((name, type(err).__name__ + ": " + str(err)))
assert not failures, failures
assert len(e.build_frame_features(cols())[0]) == n  # the same columns, unchanged, still work
print("ok", len(cases))
)py";
  const auto r = zt::run_python(script);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The number is len(cases), so adding or removing a case in the script means changing it here
  // too.
  EXPECT_EQ(r.out, "ok 22\n");
}
