/*
 * Checks the measurement code from the bottom up: number conversion, then the Kalman arithmetic,
 * then the whole per-frame filter. Expected values come from hand-worked formulas, from a NumPy
 * script that repeats the same steps, or from short frame sequences with known steps and times.
 * Many cases build a fresh filter because position, clock and step history persist between calls.
 * Tests of one flag raise the threshold of the other, so that a single reason can show up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/pyvalue.h"
#include "testing/support.h"
#include "track_measure/track_measure.h"

namespace ms = zorvela::track_measure;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reads the reasons through the flattened record, so these checks also cover the joining with '|'
// and the empty string for no reasons.
std::string reasons(const ms::FilteredMeasurement& m) { return m.as_track_fields()["qc_reasons"].get<std::string>(); }
}  // namespace

// Parses JSON text first, so that numbers, strings, booleans, null and lists all take the same
// path as loosely typed input.
TEST(Conversion, FiniteAndConfidenceFollowFloatRules) {
  struct Case {
    const char* value;  // JSON text
    std::optional<double> finite, confidence;
  };
  // The rows around 1 mark the switch to percentages: 1.0 stays 1.0, while 1.5 becomes 0.015. The
  // text "1_000" becomes 1000, then 10, and is clamped to 1.
  const std::vector<Case> cases = {
      {"0.85", 0.85, 0.85},
      {"85", 85.0, 0.85},
      {"1.0", 1.0, 1.0},
      {"1.5", 1.5, 0.015},
      {"250", 250.0, 1.0},
      {"-3", -3.0, 0.0},
      {"\"70\"", 70.0, 0.7},
      {"\" 2e1 \"", 20.0, 0.2},
      {"\"1_000\"", 1000.0, 1.0},
      {"true", 1.0, 1.0},
      {"false", 0.0, 0.0},
      {"\"inf\"", std::nullopt, std::nullopt},
      {"\"nan\"", std::nullopt, std::nullopt},
      {"NaN", std::nullopt, std::nullopt},
      {"-Infinity", std::nullopt, std::nullopt},
      {"\"abc\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"[1]", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = json::loads(c.value);
    EXPECT_EQ(ms::_finite(v), c.finite) << c.value;
    auto n = ms::normalize_confidence(v);
    // Has to be an ASSERT: a mismatch must stop the test before an empty expected value is
    // dereferenced below.
    ASSERT_EQ(n.has_value(), c.confidence.has_value()) << c.value;
    if (n) {
      EXPECT_DOUBLE_EQ(*n, *c.confidence) << c.value;
    }
  }
}

// Pins the default variances through their effects. An acceleration variance of 30000000 at 1/30 s
// gives 30000000 / 810000 / 4 = 9.259 for position and 30000000 / 900 = 33333.3 for velocity.
TEST(Kalman, ProcessNoiseAndObservationVarianceNumbers) {
  ms::ConstantVelocityKalman k;
  auto q = k._process_covariance(1.0 / 30.0);
  EXPECT_NEAR(q[0], 9.259259, 1e-6);
  EXPECT_NEAR(q[5], 9.259259, 1e-6);
  // Entries 2 and 8 mirror each other across the diagonal, coupling x with its own velocity.
  EXPECT_NEAR(q[2], 555.5556, 1e-4);
  EXPECT_NEAR(q[8], 555.5556, 1e-4);
  EXPECT_NEAR(q[10], 33333.333, 1e-3);
  // Entries 1 and 3 would couple x to y or to the y velocity, and must stay zero.
  EXPECT_EQ(q[1], 0.0);
  EXPECT_EQ(q[3], 0.0);
  auto f = k._transition(0.5);
  EXPECT_EQ(f[2], 0.5);
  EXPECT_EQ(f[7], 0.5);
  EXPECT_EQ(f[3], 0.0);

  // After initialize(0, 0) the position variance is 9, so one update at (3, 4)
  // has d^2 = 25 / (9 + r): r tells the observation variance.
  struct Case {
    std::optional<double> confidence;
    double r;
  };
  // Confidences 0.1, 0.15 and 1.5 share r = 400: the first is lifted to the 0.15 floor, and the
  // last turns into 0.015 and is lifted too. NaN behaves like a missing confidence, using 0.65.
  for (const auto& c : std::vector<Case>{{1.0, 9.0},
                                         {std::nullopt, 9.0 / (0.65 * 0.65)},
                                         {0.1, 400.0},
                                         {0.15, 400.0},
                                         {85.0, 9.0 / (0.85 * 0.85)},
                                         {1.5, 400.0},
                                         {kNaN, 9.0 / (0.65 * 0.65)}}) {
    ms::ConstantVelocityKalman kk;
    // Whatever the confidence, the first update sets the position variance to 9, as the checks
    // below confirm.
    auto first = kk.update(0.0, 0.0, c.confidence);
    EXPECT_EQ(first, (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(kk.initialized());
    EXPECT_EQ(kk.covariance()[0], 9.0);
    EXPECT_EQ(kk.covariance()[10], 400.0);
    // No predict() runs in between, so the prior variance is still exactly 9. With r = 9 the gain
    // is 9 / 18, the estimate moves from 0 to 1.5 in x, and d^2 is 25 / 18.
    auto r = kk.update(3.0, 4.0, c.confidence);
    EXPECT_NEAR(r[2], 25.0 / (9.0 + c.r), 1e-12) << c.r;
    EXPECT_NEAR(r[0], 3.0 * 9.0 / (9.0 + c.r), 1e-12);
  }
  EXPECT_NEAR(9.0 / (0.65 * 0.65), 21.30, 0.01);
}

// Also shows that a refused prediction leaves the state at zero.
TEST(Kalman, PredictBeforeInitAndMinimumStep) {
  ms::ConstantVelocityKalman k;
  EXPECT_FALSE(k.predict(0.1));
  EXPECT_EQ(k.state(), (std::array<double, 4>{0, 0, 0, 0}));
  ms::ConstantVelocityKalman a, b;
  for (auto* k2 : {&a, &b}) {
    k2->initialize(10.0, 20.0);
    // Position and velocity are still uncorrelated here, so this update moves the position to
    // (11.5, 22) and leaves the velocity at zero.
    k2->update(13.0, 24.0, 1.0);
  }
  a.predict(1e-7);
  b.predict(0.0001);
  EXPECT_EQ(a.state(), b.state());
  // With zero velocity the states match for any step length. The covariance is what tells the
  // steps apart, since its position-velocity terms grow with dt times 400.
  EXPECT_EQ(a.covariance(), b.covariance());
  // A negative and a zero variance are both raised to the floor.
  ms::ConstantVelocityKalman tiny(-5.0, 0.0);
  EXPECT_EQ(tiny.process_acceleration_variance(), 1e-09);
  EXPECT_EQ(tiny.measurement_variance(), 1e-09);
}

// The filter's arithmetic against the same steps written with NumPy.
TEST(Kalman, AgreesWithNumpyOverARun) {
  json::Value frames = json::Value::array();
  double t = 0.0;
  // Seven kinds of confidence, cycled over 60 frames, mix fractions, percentages, text and a
  // missing value.
  const std::vector<json::Value> confidences = {1.0, nullptr, 0.1, 85, 1.5, "70", 0.5};
  std::vector<std::array<double, 4>> inputs;
  for (int i = 0; i < 60; ++i) {
    // The modulo terms add a repeatable jitter of up to 4.44 px in x and 4.1 px in y, so the path
    // is not smooth but the run is the same each time.
    double x = 320.0 + 80.0 * std::sin(i * 0.21) + ((i * 7919) % 13) * 0.37;
    double y = 240.0 + 50.0 * std::cos(i * 0.13) - ((i * 104729) % 11) * 0.41;
    // Frames 20 and 30 must fall back to 1/30 s, while the half-second gap at frame 40 is used as
    // it is.
    if (i == 20) t += 0.0;       // repeated time stamp
    else if (i == 30) t += 2.5;  // too long a gap
    else if (i == 40) t += 0.5;
    else t += 1.0 / 30.0;
    frames.push_back(json::Value::array({x, y, t, confidences[i % confidences.size()]}));
  }
  // The script repeats the time-step rules as well as the matrix steps, and uses the plain matrix
  // inverse where the C++ code writes out the 2x2 one. Its constants must be kept equal to the C++
  // defaults, or the runs drift apart.
  const std::string reference = R"PY(
import sys, json, math
import numpy as np
fps, q, mv = 30.0, 30000000.0, 9.0
state, P, init, last_t = np.zeros((4, 1)), np.eye(4), False, None
def norm(c):
    try:
        n = float(c)
    except (TypeError, ValueError):
        return None
    if not math.isfinite(n):
        return None
    if n > 1.0:
        n = n / 100.0
    return max(0.0, min(1.0, n))
out = []
for x, y, t, c in json.loads(sys.argv[1]):
    dt = 1.0 / fps
    if last_t is not None:
        d = t - last_t
        if math.isfinite(d) and 0 < d <= 2.0:
            dt = d
    last_t = t
    pred = None
    if init:
        s = max(0.0001, dt)
        F = np.array([[1, 0, s, 0], [0, 1, 0, s], [0, 0, 1, 0], [0, 0, 0, 1]], float)
        s2 = s * s; s3 = s2 * s; s4 = s2 * s2
        Q = q * np.array([[s4 / 4, 0, s3 / 2, 0], [0, s4 / 4, 0, s3 / 2], [s3 / 2, 0, s2, 0], [0, s3 / 2, 0, s2]])
        state = F @ state
        P = F @ P @ F.T + Q
        pred = [float(state[0, 0]), float(state[1, 0])]
    if not init:
        state = np.array([[x], [y], [0.0], [0.0]]); P = np.diag([mv, mv, 400.0, 400.0]); init = True
        res = [x, y, 0.0]
    else:
        cn = norm(c)
        scale = max(0.15, cn if cn is not None else 0.65)
        r = mv / (scale * scale)
        R = np.diag([r, r]); H = np.array([[1.0, 0, 0, 0], [0, 1.0, 0, 0]])
        nu = np.array([[x], [y]]) - H @ state
        S = H @ P @ H.T + R
        Si = np.linalg.inv(S)
        d2 = float(nu.T @ Si @ nu)
        K = P @ H.T @ Si
        state = state + K @ nu
        A = np.eye(4) - K @ H
        P = A @ P @ A.T + K @ R @ K.T
        res = [float(state[0, 0]), float(state[1, 0]), d2]
    out.append([pred, res])
print(json.dumps(out))
)PY";
  auto r = zt::run_python(reference, {json::dumps(frames)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto expected = json::loads(r.out);
  ms::MeasurementIntegrityFilter filter(30.0);
  // The tolerance is relative for large values and absolute below 1: an expected 320 allows
  // 3.2e-7, and a distance near zero allows 1e-9.
  auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); };
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    auto m =
        filter.process(f[0].get<double>(), f[1].get<double>(), true, f[2].get<double>(), zorvela::py::to_float(f[3]));
    const auto& e = expected[i];
    // The script has no prediction until its state is initialized, which happens on the first
    // frame.
    if (e[0].is_null()) {
      EXPECT_FALSE(m.predicted_x) << i;
    } else {
      ASSERT_TRUE(m.predicted_x) << i;
      EXPECT_TRUE(close(*m.predicted_x, e[0][0].get<double>())) << i;
      EXPECT_TRUE(close(*m.predicted_y, e[0][1].get<double>())) << i;
    }
    EXPECT_TRUE(close(*m.analysis_x, e[1][0].get<double>())) << i << " " << *m.analysis_x;
    EXPECT_TRUE(close(*m.analysis_y, e[1][1].get<double>())) << i;
    EXPECT_TRUE(close(*m.innovation_mahalanobis, e[1][2].get<double>())) << i;
  }
}

// A missing frame before any detection must advance the clock without starting the Kalman filter,
// so the following detection still counts as the first.
TEST(Filter, FirstCallsOfARun) {
  ms::MeasurementIntegrityFilter f(30.0);
  auto initial = f.process(std::nullopt, std::nullopt, false, 0.0);
  auto fields = initial.as_track_fields();
  std::vector<std::string> keys;
  for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
  // The order is part of the check, because the record is compared as serialized text next.
  EXPECT_EQ(keys, (std::vector<std::string>{"measurement_contract", "filter_version", "coordinate_source", "raw_x",
                                            "raw_y", "analysis_x", "analysis_y", "display_x", "display_y",
                                            "predicted_x", "predicted_y", "qc_status", "qc_reasons", "qc_suspect",
                                            "kinematics_valid", "innovation_mahalanobis", "raw_step_px"}));
  EXPECT_EQ(json::dumps(fields),
            "{\"measurement_contract\": \"zorvela-track-measure-v2\", \"filter_version\": "
            "\"constant-velocity-kalman-v2-responsive\", \"coordinate_source\": \"missing\", \"raw_x\": null, "
            "\"raw_y\": null, \"analysis_x\": null, \"analysis_y\": null, \"display_x\": null, \"display_y\": null, "
            "\"predicted_x\": null, \"predicted_y\": null, \"qc_status\": \"missing\", \"qc_reasons\": "
            "\"no_detection\", \"qc_suspect\": false, \"kinematics_valid\": false, \"innovation_mahalanobis\": "
            "null, \"raw_step_px\": null}");
  // The timestamp is kept although the frame had no position.
  EXPECT_EQ(f.last_timestamp(), 0.0);

  auto first = f.process(100.0, 50.0, true, 1.0 / 30.0, 0.9);
  // No prediction and no step: both need an earlier usable position.
  EXPECT_FALSE(first.predicted_x);
  EXPECT_EQ(first.analysis_x, 100.0);
  EXPECT_EQ(first.display_y, 50.0);
  EXPECT_EQ(first.innovation_mahalanobis, 0.0);
  EXPECT_FALSE(first.raw_step_px);
  EXPECT_EQ(first.qc_status, "valid");
  EXPECT_EQ(reasons(first), "");
  EXPECT_EQ(first.as_track_fields()["coordinate_source"], "raw_measurement");
  EXPECT_EQ(first.as_track_fields()["kinematics_valid"], true);

  ms::MeasurementIntegrityFilter outside;
  auto o = outside.process(100.0, 50.0, true, std::nullopt, std::nullopt, false);
  EXPECT_EQ(o.qc_status, "suspect");
  EXPECT_EQ(o.qc_reasons, (std::vector<std::string>{"outside_tracking_arena"}));
  EXPECT_EQ(o.as_track_fields()["qc_suspect"], true);
  // Being outside the arena raises a flag but does not keep the position out of the filter.
  EXPECT_TRUE(outside.kalman().initialized());
}

// Arena, conversion and detection reasons exclude one another, so a bad coordinate outside the
// arena reports just the arena, though its status is still missing.
TEST(Filter, ReasonsAndStatusPerFrameKind) {
  struct Case {
    const char* name;
    std::optional<double> x, y;
    bool detected, in_arena;
    const char* status;
    const char* reasons;
    bool analysis;
    bool raw_x, raw_y;  // a detected coordinate that converts is kept even when its partner does not
  };
  const std::vector<Case> cases = {
      {"not detected, coordinates ignored", 101.0, 51.0, false, true, "missing", "no_detection", false, false, false},
      {"not detected outside the arena", 101.0, 51.0, false, false, "missing", "no_detection", false, false, false},
      {"NaN coordinate", kNaN, 51.0, true, true, "missing", "non_finite_measurement", false, false, true},
      {"infinite coordinate", 101.0, kInf, true, true, "missing", "non_finite_measurement", false, true, false},
      {"absent coordinate", std::nullopt, 51.0, true, true, "missing", "non_finite_measurement", false, false, true},
      {"bad coordinate outside", kNaN, 51.0, true, false, "missing", "outside_tracking_arena", false, false, true},
      {"outside with a good position", 101.0, 51.0, true, false, "suspect", "outside_tracking_arena", true, true, true},
      {"clean", 101.0, 51.0, true, true, "valid", "", true, true, true},
  };
  for (const auto& c : cases) {
    ms::MeasurementIntegrityFilter f;
    // Starts the filter at (100, 50), so that predictions exist and a kept last position can be
    // told from a replaced one.
    f.process(100.0, 50.0, true, 0.0);
    // The good rows move by (1, 1). The predicted variance is about 18.7 and r about 21.3, so d^2
    // is 2 / 40 = 0.05, far too small to add an innovation flag.
    auto m = f.process(c.x, c.y, c.detected, 1.0 / 30.0, std::nullopt, c.in_arena);
    EXPECT_EQ(m.qc_status, c.status) << c.name;
    EXPECT_EQ(reasons(m), c.reasons) << c.name;
    EXPECT_EQ(m.analysis_x.has_value(), c.analysis) << c.name;
    EXPECT_EQ(m.raw_x.has_value(), c.raw_x) << c.name;
    EXPECT_EQ(m.raw_y.has_value(), c.raw_y) << c.name;
    EXPECT_EQ(m.as_track_fields()["kinematics_valid"], c.raw_x && c.raw_y) << c.name;
    EXPECT_TRUE(m.predicted_x) << c.name;  // the filter was initialised by the first frame
    // Unusable frames leave the step bookkeeping alone.
    const std::array<double, 2> kept =
        c.analysis ? std::array<double, 2>{101.0, 51.0} : std::array<double, 2>{100.0, 50.0};
    EXPECT_EQ(f.last_raw(), kept) << c.name;
    EXPECT_EQ(f.recent_steps().size(), c.analysis ? 1u : 0u) << c.name;
  }
}

TEST(Filter, AllThreeFlagsInOrder) {
  ms::MeasurementIntegrityFilter f;
  double t = 0.0;
  // Ten frames give nine steps of 4 px, enough for the step test. The loop also leaves t at the
  // time of the next frame.
  for (int i = 0; i < 10; ++i, t += 1.0 / 30.0) f.process(100.0 + 4.0 * i, 50.0, true, t, 1.0);
  // Jumps from (136, 50) to (400, 300), a step of about 364 px against a limit of 25.
  auto m = f.process(400.0, 300.0, true, t, 1.0, false);
  EXPECT_EQ(reasons(m), "outside_tracking_arena|large_filter_innovation|unusual_raw_step");
  EXPECT_EQ(m.qc_status, "suspect");
}

// The innovation comparison is strict. The first run measures the distance, and the next two use
// it as the threshold, once exactly and once one representable value lower.
TEST(Filter, InnovationEqualToThresholdIsNotFlagged) {
  auto run = [](double suspect) {
    ms::MeasurementIntegrityFilter f(30.0, suspect);
    f.process(100.0, 50.0, true, 0.0, 1.0);
    return f.process(110.0, 50.0, true, 1.0 / 30.0, 1.0);
  };
  const double d2 = *run(1e9).innovation_mahalanobis;
  // A threshold below 1 would be raised to 1 by the constructor, and the comparison would no
  // longer sit on the boundary. Here d^2 is about 100 / 27.7 = 3.6.
  ASSERT_GT(d2, 1.0);
  EXPECT_EQ(reasons(run(d2)), "");
  EXPECT_EQ(reasons(run(std::nextafter(d2, 0.0))), "large_filter_innovation");
}

// Step history: frame 1 has no step, frames 2-9 give 8 steps, frame 10 is the first that can be flagged.
TEST(Filter, RobustStepTest) {
  struct Case {
    const char* name;
    double step;     // constant step of frames 2..9
    int jump_frame;  // 1-based frame whose step is replaced
    double jump;     // its step length
    bool flagged;
  };
  // Frame 9 is judged with just seven steps in the history, so even 500 px passes. Steps of 4 give
  // max(25, 4 + 8) = 25 and steps of 30 give 30 + 8 = 38; landing exactly on the limit is not
  // flagged.
  const std::vector<Case> cases = {
      {"frame 9 cannot be flagged", 4.0, 9, 500.0, false},  {"frame 10 is the first that can", 4.0, 10, 500.0, true},
      {"4 px steps: threshold 25", 4.0, 10, 25.0, false},   {"4 px steps: just above 25", 4.0, 10, 25.5, true},
      {"30 px steps: threshold 38", 30.0, 10, 38.0, false}, {"30 px steps: above 38", 30.0, 10, 38.5, true},
  };
  for (const auto& c : cases) {
    // The huge innovation threshold leaves the step test as the one possible source of a reason.
    ms::MeasurementIntegrityFilter f(30.0, 1e12);
    double x = 0.0;
    ms::FilteredMeasurement last;
    for (int frame = 1; frame <= c.jump_frame; ++frame) {
      if (frame > 1) x += frame == c.jump_frame ? c.jump : c.step;
      last = f.process(x, 100.0, true, (frame - 1) / 30.0, 1.0);
      if (frame == 1) {
        EXPECT_FALSE(last.raw_step_px);
      }
    }
    // Exact equality works because these positions are whole or half pixels, which doubles hold
    // without rounding.
    EXPECT_EQ(last.raw_step_px, c.jump) << c.name;
    EXPECT_EQ(reasons(last), c.flagged ? "unusual_raw_step" : "") << c.name;
  }
}

// During a gap the prediction coasts at the last velocity, while the raw step waits for the next
// real position and spans the whole gap.
TEST(Filter, GapContinuesTheEstimateAndMeasuresFromTheLastPosition) {
  ms::MeasurementIntegrityFilter f;
  double t = 0.0;
  for (int i = 0; i < 20; ++i, t += 0.1) f.process(10.0 * i, 0.0, true, t, 1.0);  // 100 px/s
  const double vx = f.kalman().state()[2];
  EXPECT_NEAR(vx, 100.0, 5.0);
  const double x_before = f.kalman().state()[0];
  std::optional<double> predicted;
  // Missing frames must still store their timestamps. Otherwise the steps would be 0.1, 0.2, 0.3
  // and so on, and the prediction would overshoot.
  for (int i = 0; i < 5; ++i, t += 0.1) predicted = f.process(std::nullopt, std::nullopt, false, t).predicted_x;
  EXPECT_NEAR(*predicted, x_before + 5 * 0.1 * vx, 1e-6);
  // Twenty positions make 19 steps, and the five missing frames add none.
  EXPECT_EQ(f.recent_steps().size(), 19u);
  auto m = f.process(250.0, 0.0, true, t, 1.0);
  // Measured from the last raw x, 190, and not from the coasted prediction.
  EXPECT_DOUBLE_EQ(*m.raw_step_px, 250.0 - 190.0);
  EXPECT_EQ(f.recent_steps().size(), 20u);
}

// Uses 25 fps so that the fallback step of 0.04 cannot be confused with the 1/30 that an invalid
// rate would give.
TEST(Filter, TimeStep) {
  struct Case {
    const char* name;
    std::optional<double> first, second;
    double dt;                     // of the second call
    std::optional<double> stored;  // last_timestamp afterwards
  };
  const double d = 1.0 / 25.0;
  // The expected step is written as 1.04 - 1.0 because that difference is not exactly 0.04 in
  // doubles. A gap of exactly 2 s is still accepted. Rejected gaps store the new time; absent and
  // NaN times keep the old one.
  const std::vector<Case> cases = {
      {"regular", 1.0, 1.04, 1.04 - 1.0, 1.04},
      {"equal", 1.0, 1.0, d, 1.0},
      {"earlier", 1.0, 0.5, d, 0.5},
      {"over 2 s", 1.0, 3.5, d, 3.5},
      {"exactly 2 s", 1.0, 3.0, 2.0, 3.0},
      {"absent", 1.0, std::nullopt, d, 1.0},
      {"NaN", 1.0, kNaN, d, 1.0},
      {"first absent", std::nullopt, 2.0, d, 2.0},
  };
  for (const auto& c : cases) {
    ms::MeasurementIntegrityFilter f(25.0);
    // The first call has nothing to measure from, so it returns the default whether or not it has
    // a timestamp.
    EXPECT_EQ(f._dt(c.first), d) << c.name;
    EXPECT_EQ(f._dt(c.second), c.dt) << c.name;
    EXPECT_EQ(f.last_timestamp(), c.stored) << c.name;
  }
}

// Unusable settings are replaced or raised to a minimum without an error.
TEST(Filter, ConstructorLimits) {
  for (std::optional<double> fps :
       {std::optional<double>(0.0), std::optional<double>(-5.0), std::optional<double>(kNaN),
        std::optional<double>(kInf), std::optional<double>()}) {
    ms::MeasurementIntegrityFilter f(fps);
    EXPECT_EQ(f.fps(), 30.0);
    EXPECT_EQ(f.default_dt(), 1.0 / 30.0);
  }
  EXPECT_EQ(ms::MeasurementIntegrityFilter(30.0, 0.5).suspect_mahalanobis(), 1.0);
  EXPECT_EQ(ms::MeasurementIntegrityFilter(30.0, 36.0, 3).history_capacity(), 9u);

  // The history rolls at its capacity, dropping the oldest step.
  ms::MeasurementIntegrityFilter f(30.0, 1e12, 9);
  double x = 0.0;
  for (int i = 0; i < 13; ++i) {
    // Frame i lies 1 + i beyond the one before. The first frame has no step, so the steps are 2 to
    // 13.
    x += 1.0 + i;
    f.process(x, 0.0, true, i / 30.0, 1.0);
  }
  // Twelve steps pass through nine slots, so 2, 3 and 4 are overwritten. The ring has wrapped by
  // then, and the result must still come out oldest first.
  EXPECT_EQ(f.recent_steps(), (std::vector<double>{5, 6, 7, 8, 9, 10, 11, 12, 13}));
}
