#pragma once
// The 3-D shoal behaviour report: from one multi-identity world-coordinate
// track document to spacing, cohesion, polarization, milling, shoal states,
// pair relations, per-fish summaries, data quality and a publication gate.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::dedor_metrics {

inline constexpr const char* SCHEMA = "zorvela-shoal-3d-behaviour-report-v2";

// x, depth, height in centimetres (or a velocity in cm/s in the same order).
using Vec3 = std::array<double, 3>;

struct VolumeBounds {
  Vec3 lower;
  Vec3 upper;
};

struct RowReading {
  Vec3 point;
  std::string mode;
  bool estimated = false;
  std::optional<double> confidence;
};

// One analysis parameter: the stored value (or the default when the key is
// absent) as a real within [low, high]. Throws std::invalid_argument.
double parameter(const json::Value& values, const std::string& key, double default_value, double low, double high);
// The declared physical volume, or nullopt; value may be null (no declaration).
std::optional<VolumeBounds> volume_bounds(const json::Value* value);
// Position, measurement mode, estimated-axes flag and confidence of a track row.
std::optional<RowReading> read_point(const json::Value& row);
std::optional<Vec3> unit(const Vec3& vector);

// {"mean", "median", "p05", "p95"} of the finite values (nulls when none).
json::Value summary(std::span<const double> values);
// Connected groups when every two fish no farther apart than threshold are linked.
// pairwise is n x n, row-major.
std::int64_t components(std::span<const double> pairwise, std::size_t n, double threshold);
// (volume, elongation) of the ellipsoid of the principal axes of the points.
std::pair<double, double> ellipsoid_proxy(std::span<const Vec3> points);
// Bout records of an ordered (frame, active) series.
json::Value bouts(std::span<const std::pair<std::int64_t, bool>> samples, double fps, double minimum_s);
// {"orientational_relaxation_s", "persistence_length_cm"} of an ordered (frame, velocity) series.
json::Value autocorrelation_relaxation(std::span<const std::pair<std::int64_t, Vec3>> samples, double fps);

// The whole report of one parsed track document. Throws std::invalid_argument
// with the document's fault; nothing is kept between calls.
json::Value analyse_dedor_artifact(const json::Value& payload);

// The command line: input and output paths; returns the exit status.
int main(const std::vector<std::string>& args, const std::string& prog = "dedor_metrics");

}  // namespace zorvela::dedor_metrics
