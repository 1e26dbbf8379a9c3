/*
 * Checks the metrics helpers one at a time, from reading a parameter, a tank's bounds or a row's
 * point to the vector statistics, bouts and relaxation times. The tables hold JSON text that J
 * parses, and their cases run under SCOPED_TRACE so that a failure shows its input. Several
 * results are compared as dumped JSON, which pins the key order and number format as well as the
 * values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dedor_metrics/dedor_metrics.h"
#include "testing/support.h"

namespace dm = zorvela::dedor_metrics;
namespace json = zorvela::json;
using zorvela::testing::failure_of;

namespace {

// One case holds a bare NaN, which strict JSON forbids, so the tables rely on loads taking it as
// Python's json does.
json::Value J(const char* text) { return json::loads(text); }

}  // namespace

TEST(DedorParameter, DefaultsConversionsAndRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* values;
    double expected;  // NaN: fails
    const char* message;
  };
  // A missing key gives the default, text is trimmed and read as a number, true counts as 1, and
  // both bounds belong to the range. "inf" and "nan" do parse as numbers, so they fail with the
  // range message, while null and "two" fail as no number at all.
  const Case cases[] = {
      {R"({})", 3.0, ""},
      {R"({"k": " 2.5 "})", 2.5, ""},
      {R"({"k": true})", 1.0, ""},
      {R"({"k": 0.01})", 0.01, ""},
      {R"({"k": 1000})", 1000.0, ""},
      {R"({"k": "inf"})", nan, "k must be finite and between 0.01 and 1000"},
      {R"({"k": "nan"})", nan, "k must be finite and between 0.01 and 1000"},
      {R"({"k": NaN})", nan, "k must be finite and between 0.01 and 1000"},
      {R"({"k": 1000.5})", nan, "k must be finite and between 0.01 and 1000"},
      {R"({"k": null})", nan, "k must be a number, not null"},
      {R"({"k": "two"})", nan, "k must be a number, not \"two\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // NaN is unequal even to itself, so the failing cases can be told only by isnan, not by
    // comparing with the marker.
    if (std::isnan(c.expected)) {
      EXPECT_EQ(failure_of([&] { dm::parameter(J(c.values), "k", 3.0, 0.01, 1000); }), c.message);
    } else {
      EXPECT_EQ(dm::parameter(J(c.values), "k", 3.0, 0.01, 1000), c.expected);
    }
  }
  // A default outside the bounds fails like a stored value; fractional bounds keep their digits.
  EXPECT_EQ(failure_of([] { dm::parameter(json::Value::object(), "polarization_threshold", 1.5, 0, 1); }),
            "polarization_threshold must be finite and between 0 and 1");
  // The stored -1 fails although the default 0.05 lies in range: a bad value is never replaced by
  // the default.
  EXPECT_EQ(failure_of([] { dm::parameter(J(R"({"t": -1})"), "t", 0.05, 0.05, 100); }),
            "t must be finite and between 0.05 and 100");
}

TEST(DedorVolumeBounds, BoundsAndExtentForms) {
  struct Case {
    const char* value;
    bool present;
    dm::Vec3 upper;
  };
  // Corners are in the order x, depth, height. A bounds object decides alone: an empty range or a
  // text bound gives no volume even when the extents beside it are good, whereas a list in its
  // place is passed over for the extents. Among the extents a text width_cm falls through to x_cm,
  // but a width_cm of 0 is a number, so it is taken and refused.
  const Case cases[] = {
      {R"({"coordinate_bounds_cm": {"x": [0, 40], "depth": [0, 20], "height": [-5, 25]}})", true, {40, 20, 25}},
      {R"({"coordinate_bounds_cm": {"x": [0, 0], "depth": [0, 20], "height": [0, 25]}})", false, {}},
      {R"({"coordinate_bounds_cm": {"x": [0, "40"], "depth": [0, 20], "height": [0, 25]}, "width_cm": 40,
          "depth_cm": 20, "height_cm": 25})",
       false,
       {}},
      {R"({"coordinate_bounds_cm": [1, 2], "width_cm": 40, "depth_cm": 20, "height_cm": 25})", true, {40, 20, 25}},
      {R"({"width_cm": "40", "x_cm": 40, "y_cm": 10, "z_cm": 5})", true, {40, 10, 5}},
      {R"({"width_cm": 0, "x_cm": 40, "y_cm": 10, "z_cm": 5})", false, {}},
      {R"({"x_cm": 40, "y_cm": 10})", false, {}},
      {R"(null)", false, {}},
      {R"([40, 20, 25])", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value needs a name because volume_bounds takes a pointer; nullptr, tried after the loop,
    // gives no bounds either.
    json::Value v = J(c.value);
    auto b = dm::volume_bounds(&v);
    ASSERT_EQ(b.has_value(), c.present);
    if (b) {
      EXPECT_EQ(b->upper, c.upper);
    }
  }
  EXPECT_EQ(dm::volume_bounds(nullptr), std::nullopt);
  json::Value with_low = J(R"({"coordinate_bounds_cm": {"x": [1, 40], "depth": [2, 20], "height": [-5, 25]}})");
  EXPECT_EQ(dm::volume_bounds(&with_low)->lower, (dm::Vec3{1, 2, -5}));
}

TEST(DedorPoint, WorldObjectFlatKeysModesAndConfidence) {
  struct Case {
    const char* row;
    bool present;
    const char* mode;
    bool estimated;
    std::optional<double> confidence;
  };
  // A world_3d_cm object decides alone: when it lacks an axis the flat keys are not tried, and
  // only null lets them in. Text counts as a number inside the object but not in the flat keys. In
  // the same way a confidence that is present, even null or text, keeps combined_confidence from
  // being used.
  const Case cases[] = {
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": "2.5", "height_cm": 3, "measurement_mode": "stereo"},
           "confidence": 0.9})",
       true, "stereo", false, 0.9},
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": 2}, "world_x": 1, "world_y": 2, "world_z": 3})",
       false,
       "",
       false,
       {}},
      {R"({"world_3d_cm": null, "world_x": 1, "world_y": 2, "world_z": 3})", true, "stereo", false, {}},
      {R"({"world_x": 1, "world_y": "2", "world_z": 3})", false, "", false, {}},
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": 2, "height_cm": 3, "measurement_mode": ""}})",
       true,
       "unknown",
       false,
       {}},
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": 2, "height_cm": 3, "estimated_axes": []}})",
       true,
       "unknown",
       false,
       {}},
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": 2, "height_cm": 3, "estimated_axes": ["height"],
           "measurement_mode": "side_only"}})",
       true,
       "side_only",
       true,
       {}},
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": 2, "height_cm": 3}, "confidence": null,
           "combined_confidence": 0.8})",
       true,
       "unknown",
       false,
       {}},
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": 2, "height_cm": 3}, "combined_confidence": 0.8})", true, "unknown",
       false, 0.8},
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": 2, "height_cm": 3}, "confidence": "0.9"})",
       true,
       "unknown",
       false,
       {}},
      {R"({"world_3d_cm": {"x_cm": 1, "depth_cm": 2, "height_cm": "inf"}})", false, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto r = dm::read_point(J(c.row));
    ASSERT_EQ(r.has_value(), c.present);
    // Cases without a point carry filler for mode and confidence, which must not be compared.
    if (!r) continue;
    EXPECT_EQ(r->mode, c.mode);
    EXPECT_EQ(r->estimated, c.estimated);
    EXPECT_EQ(r->confidence, c.confidence);
  }
  EXPECT_EQ(dm::read_point(J(R"({"world_3d_cm": {"x_cm": 1, "depth_cm": "2.5", "height_cm": true}})"))->point,
            (dm::Vec3{1, 2.5, 1}));
}

TEST(DedorStatistics, UnitSummaryComponentsEllipsoid) {
  // The limit is exclusive: a vector of length 1e-9 has no direction, one of 2e-9 has.
  EXPECT_FALSE(dm::unit({0, 0, 0}));
  EXPECT_FALSE(dm::unit({1e-9, 0, 0}));
  EXPECT_TRUE(dm::unit({2e-9, 0, 0}));

  const double four[] = {1, 2, 3, 4};
  // Percentiles interpolate between ranks: p05 sits at 0.05 * 3 = 0.15 of the way from 1 to 2,
  // hence 1.15, and p95 at rank 2.85, hence 3.85.
  EXPECT_EQ(json::dumps(dm::summary(four)), R"({"mean": 2.5, "median": 2.5, "p05": 1.15, "p95": 3.85})");
  // Infinity and NaN are dropped before the figures are taken, so 7 is the only sample left.
  const double odd[] = {std::numeric_limits<double>::infinity(), 7.0, std::nan("")};
  EXPECT_EQ(json::dumps(dm::summary(odd)), R"({"mean": 7.0, "median": 7.0, "p05": 7.0, "p95": 7.0})");
  EXPECT_EQ(json::dumps(dm::summary({})), R"({"mean": null, "median": null, "p05": null, "p95": null})");

  // 1 (first-second), 1 (second-third), 5 (first-third): one group at threshold 1.
  const double chain[] = {0, 1, 5, 1, 0, 1, 5, 1, 0};
  EXPECT_EQ(dm::components(chain, 3, 1.0), 1);
  // The threshold is inclusive, so distances of exactly 1 link at 1.0 and no longer at 0.99, which
  // leaves three single members.
  EXPECT_EQ(dm::components(chain, 3, 0.99), 3);
  // A NaN distance links nothing, however large the threshold.
  const double nan_link[] = {0, std::nan(""), std::nan(""), 0};
  EXPECT_EQ(dm::components(nan_link, 2, 100.0), 2);
  EXPECT_EQ(dm::components({}, 0, 1.0), 0);

  EXPECT_EQ(dm::ellipsoid_proxy(std::vector<dm::Vec3>{{1, 2, 3}}), (std::pair{0.0, 1.0}));
  const std::vector<dm::Vec3> same(4, dm::Vec3{2, 2, 2});
  EXPECT_EQ(dm::ellipsoid_proxy(same), (std::pair{0.0, 1.0}));
  // Below four points the volume is exactly 0, but the elongation is still worked out.
  const std::vector<dm::Vec3> three{{0, 0, 0}, {2, 0, 0}, {0, 1, 0}};
  EXPECT_EQ(dm::ellipsoid_proxy(three).first, 0.0);
  EXPECT_GT(dm::ellipsoid_proxy(three).second, 1.0);
  const std::vector<dm::Vec3> line{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  auto [volume, elongation] = dm::ellipsoid_proxy(line);
  EXPECT_NEAR(volume, 0.0, 1e-12);
  // The variance of 0, 1, 2, 3 is 1.25, and the second axis has none, so it is raised to the floor
  // of 1e-12 that keeps the ratio finite.
  EXPECT_NEAR(elongation, std::sqrt(1.25 / 1e-12), 1e-3);
}

TEST(DedorStatistics, BoutsAndRelaxation) {
  using S = std::vector<std::pair<std::int64_t, bool>>;
  // At 1 frame per second a bout lasts as many seconds as it has frames, both ends included:
  // frames 1 to 2 give 2.0.
  EXPECT_EQ(
      json::dumps(dm::bouts(S{{1, true}, {2, true}, {3, false}, {4, true}}, 1, 0)),
      R"([{"start_frame": 1, "end_frame": 2, "duration_s": 2.0}, {"start_frame": 4, "end_frame": 4, "duration_s": 1.0}])");
  // Frames 3 and 4 are absent rather than false, and a gap in the numbering ends a bout just the
  // same.
  EXPECT_EQ(
      json::dumps(dm::bouts(S{{1, true}, {2, true}, {5, true}}, 1, 0)),
      R"([{"start_frame": 1, "end_frame": 2, "duration_s": 2.0}, {"start_frame": 5, "end_frame": 5, "duration_s": 1.0}])");
  EXPECT_EQ(json::dumps(dm::bouts(S{{1, false}, {2, false}}, 1, 0)), "[]");
  // Kept at exactly the minimum, dropped below it.
  EXPECT_EQ(dm::bouts(S{{1, true}, {2, true}, {3, false}, {4, true}}, 1, 2.0).size(), 1u);

  using V = std::vector<std::pair<std::int64_t, dm::Vec3>>;
  V straight, reversing, few;
  for (int f = 0; f < 20; ++f) {
    straight.push_back({f, {3, 0, 0}});
    reversing.push_back({f, {f % 2 ? -1.0 : 1.0, 0, 0}});
  }
  for (int f = 0; f < 3; ++f) few.push_back({f, {1, 0, 0}});
  few.push_back({3, {0, 0, 0}});  // no direction: counts nowhere
  // The direction never changes, so the correlation never decays and there is no relaxation time.
  // Each of the 10 lags then adds 3 cm/s * 0.1 s to the persistence length.
  auto s = dm::autocorrelation_relaxation(straight, 10.0);
  EXPECT_TRUE(s["orientational_relaxation_s"].is_null());
  EXPECT_NEAR(s["persistence_length_cm"].get<double>(), 3.0 * 10 / 10.0, 1e-12);  // max lag = 20 / 2
  auto r = dm::autocorrelation_relaxation(reversing, 10.0);
  // The direction is opposite after a single frame, so the time is one lag, 1 / 10 s.
  EXPECT_DOUBLE_EQ(r["orientational_relaxation_s"].get<double>(), 0.1);
  // Three usable directions are too few for either figure.
  EXPECT_EQ(json::dumps(dm::autocorrelation_relaxation(few, 10.0)),
            R"({"orientational_relaxation_s": null, "persistence_length_cm": null})");
  // fps * 30 rounds to 0: no lag at all.
  auto slow = dm::autocorrelation_relaxation(straight, 0.01);
  EXPECT_TRUE(slow["orientational_relaxation_s"].is_null());
  EXPECT_EQ(slow["persistence_length_cm"].get<double>(), 0.0);
}
