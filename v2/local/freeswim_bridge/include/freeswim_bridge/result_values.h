#pragma once
// Values from an outside tool's data interface, in the shapes that reach the
// result import (numbers, one-element wrappers, sequences, mappings, NumPy
// arrays and array scalars), their reductions to what a track row needs, and
// the legacy track row text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::freeswim_bridge {

class ResultValue {
 public:
  enum class Kind { None, Bool, Int, Float, Text, List, Tuple, Mapping, Array, ArrayScalar };

  ResultValue() = default;
  ResultValue(bool b) : kind_(Kind::Bool), i_(b) {}
  ResultValue(int i) : kind_(Kind::Int), i_(i) {}
  ResultValue(std::int64_t i) : kind_(Kind::Int), i_(i) {}
  ResultValue(double d) : kind_(Kind::Float), d_(d) {}
  ResultValue(const char* s) : kind_(Kind::Text), s_(s) {}
  ResultValue(std::string s) : kind_(Kind::Text), s_(std::move(s)) {}

  static ResultValue list(std::vector<ResultValue> items);
  static ResultValue tuple(std::vector<ResultValue> items);
  static ResultValue mapping(std::vector<std::pair<std::string, ResultValue>> entries);
  // An n-dimensional array: what tolist() gives (nested lists, or one plain
  // value for no dimensions) and its element count (item() needs exactly one).
  static ResultValue array(ResultValue listed, std::size_t size);
  // A NumPy scalar; float_subclass for np.float64, which is a Python float.
  static ResultValue array_scalar(ResultValue plain, bool float_subclass = false);
  // Plain JSON values: arrays become lists, objects mappings.
  static ResultValue from_json(const json::Value& value);

  Kind kind() const { return kind_; }
  bool is_sequence() const { return kind_ == Kind::List || kind_ == Kind::Tuple; }
  // isinstance(v, (int, float)): bools count, and np.float64.
  bool is_number() const;
  double number() const;  // for is_number() values
  const std::vector<ResultValue>& items() const { return items_; }
  const std::string& text() const { return s_; }
  const ResultValue* find(const std::string& key) const;  // Mapping
  // tolist() / item(); nullopt where the value offers none or item() raises.
  std::optional<ResultValue> tolist() const;
  std::optional<ResultValue> item() const;

 private:
  Kind kind_ = Kind::None;
  std::int64_t i_ = 0;
  double d_ = 0.0;
  bool float_subclass_ = false;
  std::size_t size_ = 0;
  std::string s_;
  std::vector<ResultValue> items_;  // sequence items; array/scalar: the one inner value
  std::vector<std::string> keys_;   // mapping keys beside items_
};

const ResultValue& _unwrap_singleton_layers(const ResultValue& value);
std::vector<ResultValue> _get_frame_series(const ResultValue& data);
std::optional<std::pair<double, double>> _coerce_xy(const ResultValue& frame_value);
std::optional<double> _coerce_float(const ResultValue& value);
std::vector<double> _coerce_float_list(const ResultValue& value);

// One value of a legacy row: texts quoted with \ and ' escaped (and control
// characters as Python escapes), null and NaN "nan", True/False, Python's
// float repr, integers; lists and objects as their Python text, quoted.
std::string _python_legacy_repr(const json::Value& value);
// "{'k': v, ...}" records in double quotes, joined by ", "; rows must be objects.
std::string _serialize_legacy_track_rows(const json::Value& rows);

}  // namespace zorvela::freeswim_bridge
