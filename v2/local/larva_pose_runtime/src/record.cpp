/*
 * Stores named values in insertion order and compares them deeply. A record is a flat run of key
 * and value pairs searched from the front, so lookup cost grows with its size, and every insertion
 * goes through one routine that keeps keys unique. Equality recurses through lists and nested
 * records, and it treats the order of keys as part of a record's content.
 */
#include "larva_pose_runtime/record.h"

#include <algorithm>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace zorvela::larva_pose {

// Integers and booleans widen to double, so true gives 1.0; none, text and the other kinds throw
// rather than becoming zero.
double Value::as_double() const {
  if (is_double()) return std::get<double>(data);
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(data));
  if (is_bool()) return std::get<bool>(data) ? 1.0 : 0.0;
  throw std::invalid_argument("value is not a number");
}

// NaN counts as true because it differs from 0.0, and a null record pointer counts as false like
// an empty record.
bool Value::truthy() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, None>) return false;
        else if constexpr (std::is_same_v<T, bool>) return v;
        else if constexpr (std::is_same_v<T, std::int64_t>) return v != 0;
        else if constexpr (std::is_same_v<T, double>) return v != 0.0;
        else if constexpr (std::is_same_v<T, std::string>) return !v.empty();
        else if constexpr (std::is_same_v<T, cv::Mat>) return !v.empty();
        else if constexpr (std::is_same_v<T, List>) return !v.empty();
        else return v && v->size() > 0;
      },
      data);
}

Record::Record(std::initializer_list<Item> items) {
  // Going through set means a repeated key keeps its first position but takes its last value.
  for (const auto& item : items) set(item.first, item.second);
}

// The pointer refers into the vector's storage, so a later set that appends a key can leave it
// dangling.
const Value* Record::find(std::string_view key) const {
  for (const auto& item : items_)
    if (item.first == key) return &item.second;
  return nullptr;
}

const Value& Record::at(std::string_view key) const {
  const Value* v = find(key);
  if (!v) throw MissingKey(std::string(key));
  return *v;
}

void Record::set(std::string key, Value value) {
  for (auto& item : items_) {
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  }
  // Records are built key by key to a few dozen: room for sixteen at once
  // instead of growing one, two, four, eight.
  if (items_.size() == items_.capacity()) items_.reserve(std::max<std::size_t>(16, 2 * items_.size()));
  items_.emplace_back(std::move(key), std::move(value));
}

void Record::update(const Record& other) {
  for (const auto& item : other.items_) set(item.first, item.second);
}

std::vector<std::string> Record::keys() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& item : items_) out.push_back(item.first);
  return out;
}

namespace {
bool equal_mat(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.empty()) return true;
  cv::Mat diff;
  // Reshaping to one channel is needed because countNonZero accepts only single-channel input.
  cv::compare(a.reshape(1), b.reshape(1), diff, cv::CMP_NE);
  return cv::countNonZero(diff) == 0;
}
}  // namespace

bool equal(const Value& a, const Value& b) {
  // Kinds must match before any value is read: integer 1 and double 1.0 are unequal, although
  // as_double gives 1.0 for both.
  if (a.data.index() != b.data.index()) return false;
  if (a.is_mat()) return equal_mat(a.as_mat(), b.as_mat());
  if (a.is_list()) {
    const auto& la = a.as_list();
    const auto& lb = b.as_list();
    if (la.size() != lb.size()) return false;
    for (std::size_t i = 0; i < la.size(); ++i)
      if (!equal(la[i], lb[i])) return false;
    return true;
  }
  if (a.is_record()) return equal(a.as_record(), b.as_record());
  if (a.is_double()) {
    const double x = std::get<double>(a.data), y = std::get<double>(b.data);
    // Two NaNs count as equal here, which plain == would deny.
    return x == y || (x != x && y != y);
  }
  if (a.is_none()) return true;
  if (a.is_bool()) return a.as_bool() == b.as_bool();
  if (a.is_int()) return a.as_int() == b.as_int();
  return a.as_text() == b.as_text();
}

bool equal(const Record& a, const Record& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.items()[i].first != b.items()[i].first) return false;
    if (!equal(a.items()[i].second, b.items()[i].second)) return false;
  }
  return true;
}

}  // namespace zorvela::larva_pose
