// The extension module through the real interpreter, as the trackers use it.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zt = zorvela::testing;

// Printing the whole dict pins the key order and the Python types as well as the values: absent
// numbers must arrive as None and flags as False, not as 0 or text.
TEST(TrackMeasureBinding, InitialMissingMeasurementPrintsTheSeventeenFields) {
  // The filter has seen no position yet, so even the predicted coordinates are empty.
  auto r = zt::run_python(
      "import track_measure as m; f=m.MeasurementIntegrityFilter(fps=30.0); "
      "print(dict(f.process(None, None, detected=False, timestamp=0.0).as_track_fields()))",
      {}, {}, zt::runtime_local_dir());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The comparison is exact, including the newline that print adds.
  EXPECT_EQ(r.out,
            "{'measurement_contract': 'zorvela-track-measure-v2', 'filter_version': "
            "'constant-velocity-kalman-v2-responsive', 'coordinate_source': 'missing', 'raw_x': None, 'raw_y': None, "
            "'analysis_x': None, 'analysis_y': None, 'display_x': None, 'display_y': None, 'predicted_x': None, "
            "'predicted_y': None, 'qc_status': 'missing', 'qc_reasons': 'no_detection', 'qc_suspect': False, "
            "'kinematics_valid': False, 'innovation_mahalanobis': None, 'raw_step_px': None}\n");
}

// Covers what the Python layer adds to the C++ filter. Loose input to process() and an unusable
// fps become missing values or defaults, while history_size and suspect_mahalanobis raise the
// usual Python errors. A history size of 31.9 is cut to 31, yet the text "31.9" raises ValueError,
// just as int() behaves.
TEST(TrackMeasureBinding, LooseValuesFollowTheInterpreter) {
  // The script shares one filter across its steps, so their order matters. Its threshold of 0.5
  // was raised to 1. Frame b lies 10 px from frame a after 0.05 s: the predicted variance is 9 + 1
  // + 46.875 = 56.875 and r is about 21.3, so the distance is 100 / 78.18, about 1.28, and the
  // innovation flag appears. Frame c has no usable timestamp, so 0.55 remains stored and the later
  // _dt(0.6) is measured from it.
  auto r = zt::run_python(R"PY(
import math
import numpy as np
import track_measure as m
assert m.MEASUREMENT_CONTRACT_VERSION == "zorvela-track-measure-v2"
assert m.FILTER_VERSION == "constant-velocity-kalman-v2-responsive"
for value, expected in [(" 2e3 ", 2000.0), ("1_000", 1000.0), (True, 1.0), (np.float32(0.5), 0.5),
                        (np.int64(7), 7.0), ("inf", None), ("nan", None), ("x", None), (None, None),
                        ([1], None), (object(), None), (10**400, None)]:
    assert m._finite(value) == expected, (value, m._finite(value))
assert m.normalize_confidence(85) == 0.85 and m.normalize_confidence("70") == 0.7
assert m.normalize_confidence(1.5) == 0.015 and m.normalize_confidence(250) == 1.0
# A whole number past the double range is no finite real: nothing raises.
assert m.normalize_confidence(10**400) is None and m.MeasurementIntegrityFilter(fps=10**400).fps == 30.0
huge = m.MeasurementIntegrityFilter().process(10**400, 1, detected=True, timestamp=10**400, confidence=-10**400)
assert huge.qc_reasons == ["non_finite_measurement"] and huge.raw_x is None and huge.raw_y == 1.0, huge

f = m.MeasurementIntegrityFilter(fps="nonsense", suspect_mahalanobis=0.5, history_size=31.9)
assert f.fps == 30.0 and f.suspect_mahalanobis == 1.0 and f.history_capacity == 31
assert m.MeasurementIntegrityFilter(history_size="12").history_capacity == 12
for bad, kind in [({"history_size": "31.9"}, ValueError), ({"history_size": None}, TypeError),
                  ({"history_size": 10**30}, OverflowError),
                  ({"suspect_mahalanobis": "x"}, ValueError), ({"suspect_mahalanobis": None}, TypeError)]:
    try:
        m.MeasurementIntegrityFilter(**bad)
    except kind:
        pass
    else:
        raise AssertionError(bad)
try:
    m.ConstantVelocityKalman(measurement_variance="abc")
except ValueError:
    pass
else:
    raise AssertionError("variance")

# Truth values, numeric text and keyword names as the trackers pass them.
a = f.process("100", 50, detected=1, timestamp="0.5", confidence="90", in_arena=[1])
assert a.qc_status == "valid" and a.raw_x == 100.0 and a.innovation_mahalanobis == 0.0, a
b = f.process(110.0, 50.0, detected="yes", timestamp=0.55, confidence=None, in_arena=0)
assert b.qc_reasons == ["outside_tracking_arena", "large_filter_innovation"] and b.qc_status == "suspect"
# The reasons are a list, a fresh one on each read.
b.qc_reasons.append("changed")
assert b.qc_reasons == ["outside_tracking_arena", "large_filter_innovation"]
assert b.raw_step_px == 10.0 and f.last_raw == (110.0, 50.0)
c = f.process("x", 50.0, detected=True, timestamp=object())
assert c.qc_reasons == ["non_finite_measurement"] and c.predicted_x is not None and c.analysis_x is None
assert f.last_timestamp == 0.55 and f.recent_steps == [10.0]
assert f.kalman.initialized and f.kalman.state.shape == (4, 1) and f.kalman.covariance.shape == (4, 4)
assert f._dt(0.6) == 0.6 - 0.55

# The record is an immutable value.
fields = dict(raw_x=1.0, raw_y=2.0, analysis_x=1.0, analysis_y=2.0, display_x=1.0, display_y=2.0,
              predicted_x=None, predicted_y=None, qc_status="valid", qc_reasons=(),
              innovation_mahalanobis=0.0, raw_step_px=None)
r1, r2 = m.FilteredMeasurement(**fields), m.FilteredMeasurement(**fields)
assert r1 == r2 and hash(r1) == hash(r2) and r1 != m.FilteredMeasurement(**dict(fields, raw_x=1.5))
try:
    r1.raw_x = 3.0
except AttributeError:
    pass
else:
    raise AssertionError("mutable")
given = m.FilteredMeasurement(**dict(fields, qc_status="suspect", qc_reasons=("a", "b")))
assert given.qc_reasons == ["a", "b"] and "qc_reasons=['a', 'b']" in repr(given), repr(given)
t = given.as_track_fields()
assert t["qc_reasons"] == "a|b" and t["qc_suspect"] is True and t["coordinate_source"] == "raw_measurement"
assert len(t) == 17
k = m.ConstantVelocityKalman()
assert k.predict(0.1) is None
assert k.update(3.0, 4.0) == (3.0, 4.0, 0.0)
assert k.update(3.0, 4.0, confidence=1.0)[2] == 0.0
# x and y by position, the rest by name only
for call in (lambda: k.update(3.0, 4.0, 1.0), lambda: m.MeasurementIntegrityFilter().process(1, 2, True)):
    try:
        call()
        raise AssertionError("by position")
    except TypeError:
        pass
print("ok")
)PY");
  // A failed Python assert exits with a non-zero code, and its traceback is shown through r.err.
  // Stopping here avoids a second, less useful failure on the output.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script prints this as its last statement, so a match shows that it ran to the end and
  // printed nothing else.
  EXPECT_EQ(r.out, "ok\n");
}

// Ties the version string of the imported module to the one this test was compiled with, so a
// module carrying a different version fails.
TEST(TrackMeasureBinding, ReportsTheBuildVersion) {
  // Uses sys.stdout.write because print would add a newline and break the exact comparison.
  auto r = zt::run_python("import track_measure, sys; sys.stdout.write(track_measure.__version__)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, ZORVELA_VERSION);
}
