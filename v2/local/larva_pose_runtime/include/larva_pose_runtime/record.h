#pragma once
// The pose record: ordered text keys whose values are plain data (None,
// booleans, numbers, texts, images, lists and nested records). The decoder,
// the plate tracker and its worker processes pass it around by value.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace zorvela::larva_pose {

class Record;
struct Value;
using List = std::vector<Value>;

struct None {
  bool operator==(const None&) const = default;
};

struct Value {
  // Nested records are shared, so a shallow copy of a record shares them.
  using Data =
      std::variant<None, bool, std::int64_t, double, std::string, cv::Mat, List, std::shared_ptr<const Record>>;
  Data data;

  Value() = default;
  Value(None) {}
  Value(bool b) : data(b) {}
  Value(int i) : data(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : data(i) {}
  Value(double d) : data(d) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(cv::Mat m) : data(std::move(m)) {}
  Value(List l) : data(std::move(l)) {}
  Value(Record r);
  Value(std::shared_ptr<const Record> r) : data(std::move(r)) {}

  bool is_none() const { return std::holds_alternative<None>(data); }
  bool is_bool() const { return std::holds_alternative<bool>(data); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(data); }
  bool is_double() const { return std::holds_alternative<double>(data); }
  bool is_number() const { return is_int() || is_double() || is_bool(); }
  bool is_text() const { return std::holds_alternative<std::string>(data); }
  bool is_mat() const { return std::holds_alternative<cv::Mat>(data); }
  bool is_list() const { return std::holds_alternative<List>(data); }
  bool is_record() const { return std::holds_alternative<std::shared_ptr<const Record>>(data); }

  bool as_bool() const { return std::get<bool>(data); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data); }
  // Any number (bool, integer, real) as a double; throws for other kinds.
  double as_double() const;
  const std::string& as_text() const { return std::get<std::string>(data); }
  const cv::Mat& as_mat() const { return std::get<cv::Mat>(data); }
  const List& as_list() const { return std::get<List>(data); }
  const Record& as_record() const { return *std::get<std::shared_ptr<const Record>>(data); }

  // Python's truth value: None, False, 0, 0.0, "" and empty lists or records
  // are false; an image is true when it is not empty.
  bool truthy() const;
};

// A key looked up in a record that lacks it; the module raises it as Python's
// KeyError with the key, as indexing a dict does.
class MissingKey : public std::out_of_range {
 public:
  explicit MissingKey(std::string key) : std::out_of_range("record has no key '" + key + "'"), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

class Record {
 public:
  using Item = std::pair<std::string, Value>;

  Record() = default;
  Record(std::initializer_list<Item> items);

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const Value* find(std::string_view key) const;
  // Throws MissingKey when the key is absent.
  const Value& at(std::string_view key) const;
  // Overwrites in place (the key keeps its position) or appends.
  void set(std::string key, Value value);
  // Merge: each item of other set in its order.
  void update(const Record& other);

  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  std::vector<std::string> keys() const;

 private:
  std::vector<Item> items_;
};

inline Value::Value(Record r) : data(std::make_shared<const Record>(std::move(r))) {}

// Deep equality of values (images compared by type, size and content).
bool equal(const Value& a, const Value& b);
bool equal(const Record& a, const Record& b);

}  // namespace zorvela::larva_pose
