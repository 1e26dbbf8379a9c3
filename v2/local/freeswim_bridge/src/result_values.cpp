/*
 * Models the Python and array values a tracking result can hold, and reduces them to plain numbers
 * and lists. ResultValue keeps its children in items_, whose meaning depends on the kind. The
 * _coerce functions first strip one-element wrappers and then test the shape, answering with an
 * absent or empty result instead of throwing. The last functions go the other way and write JSON
 * track rows as the Python-style text of a legacy track.
 */
#include "freeswim_bridge/result_values.h"

#include <cmath>
#include <stdexcept>

#include "base/whole_number.h"
#include "common/pyrepr.h"

namespace zorvela::freeswim_bridge {

ResultValue ResultValue::list(std::vector<ResultValue> items) {
  ResultValue v;
  v.kind_ = Kind::List;
  v.items_ = std::move(items);
  return v;
}

ResultValue ResultValue::tuple(std::vector<ResultValue> items) {
  ResultValue v = list(std::move(items));
  v.kind_ = Kind::Tuple;
  return v;
}

ResultValue ResultValue::mapping(std::vector<std::pair<std::string, ResultValue>> entries) {
  ResultValue v;
  v.kind_ = Kind::Mapping;
  // Keys and values go into two parallel vectors, so keys_[i] names items_[i]. Repeated keys are
  // all kept, and find returns the first.
  for (auto& [k, value] : entries) {
    v.keys_.push_back(k);
    v.items_.push_back(std::move(value));
  }
  return v;
}

// items_ holds exactly one element, the whole nested list, so items_.front() is what tolist
// returns. The element count can't be read from items_ and is stored in size_.
ResultValue ResultValue::array(ResultValue listed, std::size_t size) {
  ResultValue v;
  v.kind_ = Kind::Array;
  v.size_ = size;
  v.items_.push_back(std::move(listed));
  return v;
}

ResultValue ResultValue::array_scalar(ResultValue plain, bool float_subclass) {
  ResultValue v;
  v.kind_ = Kind::ArrayScalar;
  v.float_subclass_ = float_subclass;
  // Read before plain is moved away on the next line. number() throws for a plain value that isn't
  // numeric, so the flag requires a number.
  if (float_subclass) v.d_ = plain.number();
  v.items_.push_back(std::move(plain));
  return v;
}

ResultValue ResultValue::from_json(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::boolean: return ResultValue(j.get<bool>());
    case json::Value::value_t::number_integer: return ResultValue(j.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return ResultValue(static_cast<double>(j.get<std::uint64_t>()));
    case json::Value::value_t::number_float: return ResultValue(j.get<double>());
    case json::Value::value_t::string: return ResultValue(j.get<std::string>());
    case json::Value::value_t::array: {
      std::vector<ResultValue> items;
      for (const auto& e : j) items.push_back(from_json(e));
      return list(std::move(items));
    }
    case json::Value::value_t::object: {
      std::vector<std::pair<std::string, ResultValue>> entries;
      for (auto it = j.begin(); it != j.end(); ++it) entries.emplace_back(it.key(), from_json(it.value()));
      return mapping(std::move(entries));
    }
    default: return ResultValue();
  }
}

bool ResultValue::is_number() const {
  // An array scalar counts as a number only when flagged as a Python float, as numpy's float64 is
  // and its float32 is not.
  return kind_ == Kind::Bool || kind_ == Kind::Int || kind_ == Kind::Float ||
         (kind_ == Kind::ArrayScalar && float_subclass_);
}

double ResultValue::number() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Int: return static_cast<double>(i_);
    case Kind::Float: return d_;
    // More lenient than is_number: an unflagged scalar still gives its plain number. Other kinds
    // throw, so callers test is_number first.
    case Kind::ArrayScalar: return float_subclass_ ? d_ : items_.front().number();
    default: throw std::logic_error("not a number");
  }
}

const ResultValue* ResultValue::find(const std::string& key) const {
  if (kind_ != Kind::Mapping) return nullptr;
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return &items_[i];
  return nullptr;
}

std::optional<ResultValue> ResultValue::tolist() const {
  if (kind_ == Kind::Array || kind_ == Kind::ArrayScalar) return items_.front();
  return std::nullopt;
}

std::optional<ResultValue> ResultValue::item() const {
  if (kind_ == Kind::ArrayScalar) return items_.front();
  // Like numpy's item(), this works only for an array of exactly one element, whatever its
  // nesting: [[7]] gives 7.
  if (kind_ != Kind::Array || size_ != 1) return std::nullopt;
  const ResultValue* v = &items_.front();
  while (v->kind_ == Kind::List && v->items_.size() == 1) v = &v->items_.front();
  return *v;
}

// Strips lists and tuples of one element until something else appears: [[[3, 4]]] gives [3, 4] and
// [5] gives 5. An empty list stays as it is. The result points into the argument, so it must not
// outlive it.
const ResultValue& _unwrap_singleton_layers(const ResultValue& value) {
  const ResultValue* v = &value;
  while (v->is_sequence() && v->items().size() == 1) v = &v->items().front();
  return *v;
}

std::vector<ResultValue> _get_frame_series(const ResultValue& data) {
  const ResultValue& v = _unwrap_singleton_layers(data);
  // An array is turned into its list form first. A scalar's plain value is no list and falls
  // through to an empty series, which the import treats as frames without data.
  if (auto listed = v.tolist(); listed && listed->kind() == ResultValue::Kind::List) return listed->items();
  if (v.is_sequence()) return v.items();
  return {};
}

// Accepts a mapping with x and y or a sequence whose first two items are numbers. If either
// coordinate is missing or not numeric, both are refused, so no half position gets out.
std::optional<std::pair<double, double>> _coerce_xy(const ResultValue& frame_value) {
  const ResultValue& v = _unwrap_singleton_layers(frame_value);
  const ResultValue *x = nullptr, *y = nullptr;
  if (v.kind() == ResultValue::Kind::Mapping) {
    x = v.find("x");
    y = v.find("y");
  } else if (v.is_sequence() && v.items().size() >= 2) {
    x = &v.items()[0];
    y = &v.items()[1];
  }
  if (x && y && x->is_number() && y->is_number()) return std::make_pair(x->number(), y->number());
  return std::nullopt;
}

std::optional<double> _coerce_float(const ResultValue& value) {
  const ResultValue& v = _unwrap_singleton_layers(value);
  if (v.is_number()) return v.number();
  // Second chance for one-element arrays and for array scalars that is_number refuses.
  if (auto plain = v.item(); plain && plain->is_number()) return plain->number();
  return std::nullopt;
}

std::vector<double> _coerce_float_list(const ResultValue& value) {
  const ResultValue& v = _unwrap_singleton_layers(value);
  std::vector<double> out;
  if (!v.is_sequence()) return out;
  // Other entries are dropped without leaving a gap: [1, null, 3] gives two values.
  for (const auto& e : v.items())
    if (e.is_number()) out.push_back(e.number());
  return out;
}

namespace {

// A line break or carriage return keeps its escape: the track index reads a
// legacy track by lines, and Python's literal reader refuses either raw in a
// text.
std::string legacy_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out + "'";
}

}  // namespace

// Writes one JSON value as a Python literal, except that null becomes the bare word nan, the same
// as a NaN number.
std::string _python_legacy_repr(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string: return legacy_text(value.get_ref<const std::string&>());
    case json::Value::value_t::null: return "nan";
    case json::Value::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::Value::value_t::number_float: {
      const double d = value.get<double>();
      return std::isnan(d) ? "nan" : json::python_float_repr(d);
    }
    case json::Value::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    default:
      // An int past 64 bits is written with all its digits, as repr() writes it.
      if (auto digits = json::big_integer_digits(value)) return *digits;
      // Lists and mappings are written as quoted text, not as nested literals: [1, 2] becomes '[1,
      // 2]'.
      return legacy_text(pyrepr::repr(pyrepr::from_json(value)));
  }
}

// Each row becomes a dict text in double quotes, and rows are joined by a comma and a space, as in
// "{'num': 1, 'x': nan}", "{'num': 2, 'x': 4.5}". No rows give an empty text; a row that isn't a
// mapping throws and nothing is returned.
std::string _serialize_legacy_track_rows(const json::Value& rows) {
  std::string out;
  if (!rows.is_array()) throw std::invalid_argument("rows must be a list of mappings");
  bool first_row = true;
  for (const auto& row : rows) {
    if (!row.is_object()) throw std::invalid_argument("every track row must be a mapping");
    if (!first_row) out += ", ";
    first_row = false;
    out += "\"{";
    bool first_item = true;
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (!first_item) out += ", ";
      first_item = false;
      out += '\'';
      out += it.key();
      out += "': ";
      out += _python_legacy_repr(it.value());
    }
    out += "}\"";
  }
  return out;
}

}  // namespace zorvela::freeswim_bridge
