#pragma once
// Zones drawn in the zone editor and the project's spatial calibration.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"

namespace zorvela::records {

struct ZoneRect {
  float x = 0, y = 0, width = 0, height = 0;
};
struct ZoneCircle {
  float x = 0, y = 0, radius = 0;
};
struct ZonePoint {
  float x = 0, y = 0;
};
struct ZoneGrid {
  std::string template_;  // key "template"
  std::uint32_t row = 0;
  std::uint32_t column = 0;
};

struct Zone {
  std::string id;
  std::string name;
  std::string shape;
  std::optional<ZoneRect> rect;
  std::optional<ZoneCircle> circle;
  std::optional<std::vector<ZonePoint>> points;
  std::optional<ZoneGrid> grid;
  std::optional<json::Value> arena_validation;  // any JSON; null is none
};

struct CalibrationData {
  double arena_width_cm = 0;
  double arena_height_cm = 0;
  double arena_width_px = 0;
  double arena_height_px = 0;
  double pixels_per_cm = 0;
  std::string unit;
  std::string created_at;
};

template <>
struct RecordTraits<ZoneRect> {
  static constexpr std::string_view name = "ZoneRect";
  static constexpr auto fields = std::make_tuple(field("x", &ZoneRect::x), field("y", &ZoneRect::y),
                                                 field("width", &ZoneRect::width), field("height", &ZoneRect::height));
};
template <>
struct RecordTraits<ZoneCircle> {
  static constexpr std::string_view name = "ZoneCircle";
  static constexpr auto fields =
      std::make_tuple(field("x", &ZoneCircle::x), field("y", &ZoneCircle::y), field("radius", &ZoneCircle::radius));
};
template <>
struct RecordTraits<ZonePoint> {
  static constexpr std::string_view name = "ZonePoint";
  static constexpr auto fields = std::make_tuple(field("x", &ZonePoint::x), field("y", &ZonePoint::y));
};
template <>
struct RecordTraits<ZoneGrid> {
  static constexpr std::string_view name = "ZoneGrid";
  static constexpr auto fields = std::make_tuple(field("template", &ZoneGrid::template_), field("row", &ZoneGrid::row),
                                                 field("column", &ZoneGrid::column));
};
template <>
struct RecordTraits<Zone> {
  static constexpr std::string_view name = "Zone";
  static constexpr auto fields = std::make_tuple(
      field("id", &Zone::id), field("name", &Zone::name), field("shape", &Zone::shape), field("rect", &Zone::rect),
      field("circle", &Zone::circle), field("points", &Zone::points), field("grid", &Zone::grid, kDefault | kOmitEmpty),
      field("arena_validation", &Zone::arena_validation, kDefault | kOmitEmpty));
};
template <>
struct RecordTraits<CalibrationData> {
  static constexpr std::string_view name = "CalibrationData";
  static constexpr auto fields =
      std::make_tuple(field("arena_width_cm", &CalibrationData::arena_width_cm),
                      field("arena_height_cm", &CalibrationData::arena_height_cm),
                      field("arena_width_px", &CalibrationData::arena_width_px),
                      field("arena_height_px", &CalibrationData::arena_height_px),
                      field("pixels_per_cm", &CalibrationData::pixels_per_cm), field("unit", &CalibrationData::unit),
                      field("created_at", &CalibrationData::created_at));
};

// A zone list from JSON text (stored zones) or the source's current value.
std::vector<Zone> deserialize_zone_list(std::string_view text);
std::vector<Zone> deserialize_zone_list(Source& source);
std::string serialize_zone_list(const std::vector<Zone>& zones);
// The "zones" argument of the three zone setters.
std::vector<Zone> invoke_arg_decode_zones(const json::Value& args, std::string_view command);

// null when absent, else the seven keys.
std::string serialize_calibration(const std::optional<CalibrationData>& calibration);

// Older plate-well zones carry their well only in their id
// (plate-<template>-r<row>-c<column>, counted from 1): the grid it names, if any.
std::optional<ZoneGrid> legacy_grid_from_id(std::string_view id);
// Fills the grid of every zone that has none but a plate-well id.
void derive_legacy_grids(std::vector<Zone>& zones);

}  // namespace zorvela::records
