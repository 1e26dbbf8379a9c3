/*
 * Converts fusion settings between JSON keywords and TemporalFusionConfig, and builds the plain
 * result records. One table pairs a setting's name with its value kind and an accessor for its
 * member; the parser, the serializer and the list of names walk that table, so they agree on names
 * and order. The tolerant reader tries each key alone through the strict parser, collects those
 * that pass, then parses them together and stores the first refusal's text on the config. The
 * point check and the result builder do not use the table.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/pyvalue.h"
#include "clip_sequence_detector/clip_sequence_detector.h"

namespace zorvela::clip_sequence_detector {

namespace {

// Names the C++ type behind the void pointer: double, std::int64_t, std::optional<double> and bool
// in this order. The casts below trust it, so an entry whose kind differs from its member's type
// still compiles but reads and writes the wrong bytes.
enum class Kind { Real, Integer, OptionalReal, Boolean };

struct Field {
  const char* name;
  Kind kind;
  // The address points into the config passed in and dies with it.
  void* (*member)(TemporalFusionConfig&);
};

// The key text is taken from the member's own name, so renaming a member also renames its JSON
// key. The lambda captures nothing, which lets it convert to a plain function pointer.
#define ZV_FIELD(name, kind)                                               \
  Field {                                                                  \
#name, kind, [](TemporalFusionConfig & c) -> void* { return &c.name; } \
  }

// Built on first use, because the factory registration in another source file asks for the names
// during static initialization.
const std::vector<Field>& fields() {
  static const std::vector<Field> list{
      ZV_FIELD(neural_weight, Kind::Real),
      ZV_FIELD(motion_weight, Kind::Real),
      ZV_FIELD(trajectory_weight, Kind::Real),
      ZV_FIELD(neural_acceptance, Kind::Real),
      ZV_FIELD(motion_only_acceptance, Kind::Real),
      ZV_FIELD(minimum_fused_score, Kind::Real),
      ZV_FIELD(background_alpha, Kind::Real),
      ZV_FIELD(background_warmup_frames, Kind::Integer),
      ZV_FIELD(history_frames, Kind::Integer),
      ZV_FIELD(global_refresh_frames, Kind::Integer),
      ZV_FIELD(local_radius_fraction, Kind::Real),
      ZV_FIELD(minimum_local_radius_px, Kind::Real),
      ZV_FIELD(exclusion_radius_scale, Kind::Real),
      ZV_FIELD(max_prediction_gap_frames, Kind::Integer),
      ZV_FIELD(acquisition_minimum_motion, Kind::Real),
      ZV_FIELD(acquisition_consecutive_frames, Kind::Integer),
      ZV_FIELD(acquisition_radius_fraction, Kind::Real),
      ZV_FIELD(acquisition_boundary_margin_fraction, Kind::Real),
      ZV_FIELD(model_presence_threshold, Kind::Real),
      ZV_FIELD(model_continuation_presence_threshold, Kind::OptionalReal),
      ZV_FIELD(motion_presence_threshold, Kind::OptionalReal),
      ZV_FIELD(motion_boundary_margin_fraction, Kind::Real),
      ZV_FIELD(cold_start_neural_acceptance, Kind::Real),
      ZV_FIELD(model_prior_enabled, Kind::Boolean),
  };
  return list;
}
#undef ZV_FIELD

[[noreturn]] void wrong_kind(const std::string& name, const char* what) {
  throw std::invalid_argument("TemporalFusionConfig field '" + name + "' must be " + what);
}

}  // namespace

const std::vector<std::string>& fusion_config_fields() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& f : fields()) out.emplace_back(f.name);
    return out;
  }();
  return names;
}

TemporalFusionConfig fusion_config_from_json(const json::Value& values) {
  TemporalFusionConfig config;
  // Null means no settings, and a key left out keeps its member's default.
  if (values.is_null()) return config;
  if (!values.is_object()) throw std::invalid_argument("TemporalFusionConfig takes keyword values");
  for (const auto& [key, value] : values.items()) {
    const Field* field = nullptr;
    for (const auto& f : fields()) {
      if (key == f.name) field = &f;
    }
    if (!field)
      throw std::invalid_argument("TemporalFusionConfig.__init__() got an unexpected keyword argument '" + key + "'");
    void* target = field->member(config);
    switch (field->kind) {
      case Kind::Real:
      case Kind::OptionalReal: {
        // Null clears an optional threshold; for a plain Real it falls through to the number check
        // and is refused.
        if (field->kind == Kind::OptionalReal && value.is_null()) {
          *static_cast<std::optional<double>*>(target) = std::nullopt;
          break;
        }
        if (!value.is_number() && !value.is_boolean()) wrong_kind(key, "a real number");
        double d = *py::to_float(value);
        if (field->kind == Kind::Real) {
          *static_cast<double*>(target) = d;
        } else {
          *static_cast<std::optional<double>*>(target) = d;
        }
        break;
      }
      case Kind::Integer: {
        if (!value.is_number() && !value.is_boolean()) wrong_kind(key, "an integer");
        // A number can still have no integer form here, so the empty result gets the same refusal.
        auto i = py::to_int(value);
        if (!i) wrong_kind(key, "an integer");
        *static_cast<std::int64_t*>(target) = *i;
        break;
      }
      case Kind::Boolean: *static_cast<bool*>(target) = py::truthy(value); break;
    }
  }
  return config;
}

// With neural_weight "0.5" and history_frames 4, the result has history 4, the default weight and
// a message naming neural_weight in unusable.
TemporalFusionConfig fusion_config_as_given(const json::Value& values) {
  if (!values.is_object()) return fusion_config_from_json(values);
  json::Value usable = json::Value::object();
  std::string unusable;
  for (const auto& [key, value] : values.items()) {
    json::Value one = json::Value::object();
    one[key] = value;
    const bool is_field = std::any_of(fields().begin(), fields().end(), [&](const Field& f) { return key == f.name; });
    try {
      fusion_config_from_json(one);
      usable[key] = value;
    } catch (const std::invalid_argument& e) {
      // Unknown names and a bad history size stop the load at once; other bad values wait in
      // unusable.
      if (!is_field || key == "history_frames") throw;
      if (unusable.empty()) unusable = e.what();
    }
  }
  TemporalFusionConfig config = fusion_config_from_json(usable);
  config.unusable = unusable;
  return config;
}

json::Value fusion_config_to_json(const TemporalFusionConfig& config) {
  json::Value out = json::Value::object();
  // The accessors take a mutable reference, so a const config is read through a copy.
  TemporalFusionConfig copy = config;
  for (const auto& f : fields()) {
    void* v = f.member(copy);
    switch (f.kind) {
      case Kind::Real: out[f.name] = *static_cast<double*>(v); break;
      case Kind::Integer: out[f.name] = *static_cast<std::int64_t*>(v); break;
      case Kind::OptionalReal: {
        const auto& o = *static_cast<std::optional<double>*>(v);
        out[f.name] = o ? json::Value(*o) : json::Value();
        break;
      }
      case Kind::Boolean: out[f.name] = *static_cast<bool*>(v); break;
    }
  }
  return out;
}

bool finite_point(const std::optional<Point>& point) {
  if (!point) return false;
  for (double c : *point) {
    if (!std::isfinite(c)) return false;
  }
  return true;
}

// Box and confidence counts are not compared, so the caller must pass equal lengths; the source
// label is repeated once per box.
Result make_result(const std::vector<std::array<double, 4>>& xywh, const std::vector<double>& confidence,
                   const std::string& source_code) {
  Result result;
  result.boxes.xywh.reserve(xywh.size());
  for (const auto& row : xywh) {
    result.boxes.xywh.push_back({static_cast<float>(row[0]), static_cast<float>(row[1]), static_cast<float>(row[2]),
                                 static_cast<float>(row[3])});
  }
  for (double c : confidence) result.boxes.conf.push_back(static_cast<float>(c));
  result.boxes.sources.assign(xywh.size(), source_code);
  return result;
}

}  // namespace zorvela::clip_sequence_detector
