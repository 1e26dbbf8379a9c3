#pragma once
// The one reader and writer of our records (the desktop program's and the worker's). A record is
// read either from a JSON tree (command arguments: parsed first, members
// visited in ascending key order, failures without a position) or straight
// from JSON text (files, child output, network replies: members in text
// order, repeated keys refused, failures end with " at line L column C").
// Records are written with their keys in declaration order; free-form trees
// with their keys sorted at every depth.
//
// Declaring a record:
//   struct Foo { std::string id; std::optional<std::uint32_t> n; std::vector<Bar> bars; };
//   template <> struct records::RecordTraits<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = std::make_tuple(
//         field("id", &Foo::id), field("n", &Foo::n, kOmitEmpty), field("bars", &Foo::bars, kDefault));
//   };
// std::optional fields take null and may be absent; kDefault lets a field be
// absent (keeping the member's initial value) and be left off the end of the
// positional form; kOmitEmpty leaves an empty optional's key out on writing.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace zorvela::records {

// A record that could not be read. what() is the full text; message() is
// the same without the position.
class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& message) : std::runtime_error(message), message_(message) {}
  DecodeError(const std::string& message, std::size_t line, std::size_t column, bool data_fault = false)
      : std::runtime_error(message + " at line " + std::to_string(line) + " column " + std::to_string(column)),
        message_(message),
        line_(line),
        column_(column),
        data_fault_(data_fault) {}
  const std::string& message() const { return message_; }
  bool has_position() const { return line_ != 0; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  // Well-formed JSON that does not fit the record (as opposed to bad JSON text).
  bool data_fault() const { return data_fault_; }

 private:
  std::string message_;
  std::size_t line_ = 0, column_ = 0;
  bool data_fault_ = false;
};

// A command argument that could not be read: the invalid-arguments message.
class InvalidArguments : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Message texts ----
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string unknown_field_message(std::string_view key, const std::vector<std::string_view>& keys);
std::string invalid_type_message(std::string_view description, std::string_view expected);
std::string invalid_value_message(std::string_view description, std::string_view expected);
std::string invalid_length_message(std::size_t count, std::string_view expected);
std::string untagged_message(std::string_view name);
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view message);
std::string missing_argument_message(std::string_view command, std::string_view key);
// "struct Zone with 8 elements" / "... with 1 element".
std::string struct_length_expectation(std::string_view name, std::size_t fields);
// Descriptions of a value found: "null", "boolean `true`", "integer `3`",
// "floating point `3.0`", "string \"x\"", "sequence", "map".
std::string describe(const json::Value& value);
std::string describe(const json::StrictNumber& number);
// A number as the descriptions show it: positional digits, ".0" when integral.
std::string float_description(double value);

// A copy of a free-form tree with the keys of every object in ascending byte order.
json::Value sorted_tree(const json::Value& value);
// Compact and indented text of a tree, exactly as given (no reordering).
std::string write_compact(const json::Value& value);
std::string write_indented(const json::Value& value);

// ---- Sources ----
enum class Kind { Null, Bool, Number, String, Array, Object };

// What a record reader pulls its values from. A reader first peeks at the
// next value, then takes it or fails; containers are walked element by
// element, so the first faulty member ends reading where it stands.
class Source {
 public:
  virtual ~Source() = default;
  virtual Kind peek() = 0;
  [[noreturn]] virtual void fail_invalid_type(std::string_view expected) = 0;
  virtual std::string take_string() = 0;
  virtual bool take_bool() = 0;
  virtual void take_null() = 0;
  virtual json::StrictNumber take_number() = 0;
  // An unsigned 128-bit integer (time stamps), read digit by digit from text.
  virtual unsigned __int128 take_u128() = 0;
  virtual json::Value take_any() = 0;
  virtual void skip() = 0;
  virtual void begin_array() = 0;
  virtual bool next_element() = 0;
  virtual void end_array() = 0;
  // After the fields of a positional record: more elements are refused.
  virtual void end_positional() = 0;
  virtual void begin_object() = 0;
  virtual bool next_key(std::string& key) = 0;
  virtual void end_object() = 0;
  // A fault of the value just taken.
  [[noreturn]] virtual void fail(const std::string& message) = 0;
  // A fault of the record being read (missing, repeated or unknown field,
  // short array): on text, reported after the record's closing bracket.
  [[noreturn]] virtual void fail_record(const std::string& message) = 0;
  virtual bool from_text() const = 0;
};

class TreeSource final : public Source {
 public:
  explicit TreeSource(const json::Value& root) : cur_(&root) {}
  explicit TreeSource(json::Value&&) = delete;  // the tree must outlive the source
  Kind peek() override;
  [[noreturn]] void fail_invalid_type(std::string_view expected) override;
  std::string take_string() override;
  bool take_bool() override;
  void take_null() override {}
  json::StrictNumber take_number() override;
  unsigned __int128 take_u128() override;
  json::Value take_any() override;
  void skip() override {}
  void begin_array() override;
  bool next_element() override;
  void end_array() override;
  void end_positional() override;
  void begin_object() override;
  bool next_key(std::string& key) override;
  void end_object() override;
  [[noreturn]] void fail(const std::string& message) override;
  [[noreturn]] void fail_record(const std::string& message) override;
  bool from_text() const override { return false; }

 private:
  struct Frame {
    const json::Value* node;
    std::size_t index = 0;
    std::vector<std::pair<const std::string*, const json::Value*>> members;  // sorted, objects only
  };
  const json::Value* cur_;
  std::vector<Frame> stack_;
};

class TextSource final : public Source {
 public:
  // max_depth: levels of nesting the document may hold. With track_path,
  // every fault names where it lies ("segments[2].sha256: ..."), as a
  // request body's reader reports it.
  explicit TextSource(std::string_view text, int max_depth = json::StrictLexer::kDefaultMaxDepth,
                      bool track_path = false, json::KeyFault key_fault = json::KeyFault::ExpectedQuote)
      : lexer_(text, max_depth, key_fault), track_path_(track_path) {}
  Kind peek() override;
  [[noreturn]] void fail_invalid_type(std::string_view expected) override;
  std::string take_string() override;
  bool take_bool() override;
  void take_null() override;
  json::StrictNumber take_number() override;
  unsigned __int128 take_u128() override;
  json::Value take_any() override;
  void skip() override;
  void begin_array() override;
  bool next_element() override;
  void end_array() override;
  void end_positional() override { end_array(); }
  void begin_object() override;
  bool next_key(std::string& key) override;
  void end_object() override;
  [[noreturn]] void fail(const std::string& message) override;
  [[noreturn]] void fail_record(const std::string& message) override;
  bool from_text() const override { return true; }
  void finish() { lexer_.finish(); }
  // The message of a fault raised by the lexer itself, with the path reached.
  std::string located(const std::string& message) const;
  bool path_applied() const { return path_applied_; }

 private:
  struct Segment {
    enum class Kind { None, Key, Index } kind = Kind::None;
    std::string key;
    std::size_t index = 0;
    std::size_t next_index = 0;
  };
  void colon();
  std::string path_text() const;
  json::StrictLexer lexer_;
  std::vector<bool> first_;
  bool colon_pending_ = false;
  bool track_path_ = false;
  bool path_applied_ = false;
  std::vector<Segment> path_;
};

// ---- Field kinds ----
template <class T, class = void>
struct Codec;  // read(Source&) -> T, write(const T&) -> json::Value

template <class T>
struct RecordTraits;  // name, fields, optional `closed`

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(RecordTraits<T>::fields)>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Field flags.
inline constexpr unsigned kDefault = 1;    // absent gives the default; may be left off a positional array's end
inline constexpr unsigned kOmitEmpty = 2;  // an optional without a value is left out on writing

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
  using type = M;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = 0) {
  return {key, member, flags};
}

template <>
struct Codec<std::string> {
  static std::string read(Source& s) {
    if (s.peek() != Kind::String) s.fail_invalid_type("a string");
    return s.take_string();
  }
  static json::Value write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static bool read(Source& s) {
    if (s.peek() != Kind::Bool) s.fail_invalid_type("a boolean");
    return s.take_bool();
  }
  static json::Value write(bool v) { return v; }
};

template <class I>
constexpr std::string_view integer_expectation() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static I read(Source& s) {
    constexpr std::string_view expected = integer_expectation<I>();
    if (s.peek() != Kind::Number) s.fail_invalid_type(expected);
    json::StrictNumber n = s.take_number();
    if (n.kind == json::StrictNumber::Kind::Float) s.fail(invalid_type_message(describe(n), expected));
    if (n.kind == json::StrictNumber::Kind::Unsigned) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        s.fail(invalid_value_message(describe(n), expected));
      return static_cast<I>(n.u);
    }
    if constexpr (std::is_signed_v<I>) {
      if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(n.i);
    }
    s.fail(invalid_value_message(describe(n), expected));
    __builtin_unreachable();
  }
  static json::Value write(I v) { return v; }
};

template <class F>
struct Codec<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static F read(Source& s) {
    if (s.peek() != Kind::Number) s.fail_invalid_type(std::is_same_v<F, float> ? "f32" : "f64");
    json::StrictNumber n = s.take_number();
    switch (n.kind) {
      case json::StrictNumber::Kind::Unsigned: return static_cast<F>(n.u);
      case json::StrictNumber::Kind::Signed: return static_cast<F>(n.i);
      case json::StrictNumber::Kind::Float: break;
    }
    // A finite number that the field cannot hold is refused: read as
    // infinity it would be written back as null, which no reader takes.
    const F v = static_cast<F>(n.f);
    if (std::isinf(v) && std::isfinite(n.f))
      s.fail(invalid_value_message(describe(n), std::is_same_v<F, float> ? "f32" : "f64"));
    return v;
  }
  static json::Value write(F v) {
    if constexpr (std::is_same_v<F, float>) return json::widen_float(v);
    else return static_cast<double>(v);
  }
};

// Any JSON: held as a tree, written with sorted keys.
template <>
struct Codec<json::Value> {
  static json::Value read(Source& s) { return s.take_any(); }
  static json::Value write(const json::Value& v) { return sorted_tree(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(Source& s) {
    if (s.peek() == Kind::Null) {
      s.take_null();
      return std::nullopt;
    }
    return Codec<T>::read(s);
  }
  static json::Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : json::Value(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(Source& s) {
    if (s.peek() != Kind::Array) s.fail_invalid_type("a sequence");
    std::vector<T> out;
    s.begin_array();
    while (s.next_element()) out.push_back(Codec<T>::read(s));
    s.end_array();
    return out;
  }
  static json::Value write(const std::vector<T>& v) {
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
  static void append(std::string& out, const std::vector<T>& v);
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> read(Source& s) {
    if (s.peek() != Kind::Object) s.fail_invalid_type("a map");
    std::map<std::string, T> out;
    s.begin_object();
    std::string key;
    while (s.next_key(key)) out[key] = Codec<T>::read(s);
    s.end_object();
    return out;
  }
  static json::Value write(const std::map<std::string, T>& v) {
    json::Value out = json::Value::object();
    for (const auto& [k, item] : v) out[k] = Codec<T>::write(item);
    return out;
  }
  static void append(std::string& out, const std::map<std::string, T>& v);
};

// Unsigned 128-bit integers: time stamps in milliseconds. A tree holds them as
// u64 while they fit (they always do before the year 584,556,019).
using u128 = unsigned __int128;
std::string u128_text(u128 value);

template <>
struct Codec<u128> {
  static u128 read(Source& s) { return s.take_u128(); }
  static json::Value write(u128 v) {
    if (v <= std::numeric_limits<std::uint64_t>::max()) return static_cast<std::uint64_t>(v);
    return static_cast<double>(v);
  }
  static void append(std::string& out, u128 v) { out += u128_text(v); }
};

// A set of unsigned integers: any order and repeats on reading, ascending on writing.
template <class I>
struct Codec<std::set<I>> {
  static std::set<I> read(Source& s) {
    if (s.peek() != Kind::Array) s.fail_invalid_type("a sequence");
    std::set<I> out;
    s.begin_array();
    while (s.next_element()) out.insert(Codec<I>::read(s));
    s.end_array();
    return out;
  }
  static json::Value write(const std::set<I>& v) {
    json::Value out = json::Value::array();
    for (const auto& item : v) out.push_back(Codec<I>::write(item));
    return out;
  }
  static void append(std::string& out, const std::set<I>& v);
};

// ---- Compact text written straight from a record ----
// The same text as to_text() of the tree, without building the tree: records
// in declaration order, maps by key bytes, free-form trees with sorted keys.
void append_string(std::string& out, std::string_view text);
void append_tree(std::string& out, const json::Value& value);
void append_double(std::string& out, double value);

template <class T>
void append_text(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    append_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, u128>) {
    out += u128_text(value);
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    append_double(out, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, json::Value>) {
    append_tree(out, value);
  } else if constexpr (is_optional<T>::value) {
    if (value) append_text(out, *value);
    else out += "null";
  } else {
    Codec<T>::append(out, value);
  }
}

template <class I>
void Codec<std::set<I>>::append(std::string& out, const std::set<I>& v) {
  out += '[';
  bool first = true;
  for (const auto& item : v) {
    if (!first) out += ',';
    first = false;
    append_text(out, item);
  }
  out += ']';
}

namespace detail {

template <class T, class F>
void for_each_field(F&& f) {
  std::apply(
      [&](const auto&... fs) {
        std::size_t i = 0;
        (f(i++, fs), ...);
      },
      RecordTraits<T>::fields);
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(RecordTraits<T>::fields)>>;
}

template <class T, class = void>
struct is_closed : std::false_type {};
template <class T>
struct is_closed<T, std::void_t<decltype(RecordTraits<T>::closed)>> : std::bool_constant<RecordTraits<T>::closed> {};

template <class T>
std::vector<std::string_view> field_keys() {
  std::vector<std::string_view> keys;
  for_each_field<T>([&](std::size_t, const auto& f) { keys.push_back(f.key); });
  return keys;
}

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<is_record<T>::value>> {
  static T read(Source& s) {
    constexpr std::size_t n = detail::field_count<T>();
    T out{};
    const Kind kind = s.peek();
    if (kind == Kind::Object) {
      std::array<bool, n> seen{};
      s.begin_object();
      std::string key;
      while (s.next_key(key)) {
        std::size_t index = n;
        detail::for_each_field<T>([&](std::size_t i, const auto& f) {
          if (index == n && f.key == key) index = i;
        });
        if (index == n) {
          if constexpr (detail::is_closed<T>::value) s.fail_record(unknown_field_message(key, detail::field_keys<T>()));
          s.skip();
          continue;
        }
        if (seen[index]) s.fail_record(duplicate_field_message(key));
        seen[index] = true;
        detail::for_each_field<T>([&](std::size_t i, const auto& f) {
          using M = typename std::decay_t<decltype(f)>::type;
          if (i != index) return;
          out.*(f.member) = Codec<M>::read(s);
        });
      }
      detail::for_each_field<T>([&](std::size_t i, const auto& f) {
        using M = typename std::decay_t<decltype(f)>::type;
        if (!seen[i] && !is_optional<M>::value && !(f.flags & kDefault)) s.fail_record(missing_field_message(f.key));
      });
      s.end_object();
      return out;
    }
    if (kind == Kind::Array) {
      s.begin_array();
      bool ended = false;
      detail::for_each_field<T>([&](std::size_t i, const auto& f) {
        using M = typename std::decay_t<decltype(f)>::type;
        if (!ended && s.next_element()) {
          out.*(f.member) = Codec<M>::read(s);
          return;
        }
        ended = true;
        if (!(f.flags & kDefault))
          s.fail_record(invalid_length_message(i, struct_length_expectation(RecordTraits<T>::name, n)));
      });
      s.end_positional();
      return out;
    }
    s.fail_invalid_type("struct " + std::string(RecordTraits<T>::name));
    __builtin_unreachable();  // the virtual call is [[noreturn]]
  }

  static json::Value write(const T& v) {
    json::Value out = json::Value::object();
    detail::for_each_field<T>([&](std::size_t, const auto& f) {
      using M = typename std::decay_t<decltype(f)>::type;
      const M& member = v.*(f.member);
      if constexpr (is_optional<M>::value) {
        if ((f.flags & kOmitEmpty) && !member) return;
      }
      out[std::string(f.key)] = Codec<M>::write(member);
    });
    return out;
  }

  static void append(std::string& out, const T& v) {
    out += '{';
    bool first = true;
    detail::for_each_field<T>([&](std::size_t, const auto& f) {
      using M = typename std::decay_t<decltype(f)>::type;
      const M& member = v.*(f.member);
      if constexpr (is_optional<M>::value) {
        if ((f.flags & kOmitEmpty) && !member) return;
      }
      if (!first) out += ',';
      first = false;
      append_string(out, f.key);
      out += ':';
      append_text(out, member);
    });
    out += '}';
  }
};

template <class T>
void Codec<std::vector<T>>::append(std::string& out, const std::vector<T>& v) {
  out += '[';
  bool first = true;
  for (const auto& item : v) {
    if (!first) out += ',';
    first = false;
    append_text(out, item);
  }
  out += ']';
}

template <class T>
void Codec<std::map<std::string, T>>::append(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : v) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    append_text(out, item);
  }
  out += '}';
}

// ---- Entry points ----
template <class T>
T from_tree(const json::Value& value) {
  TreeSource source(value);
  return Codec<T>::read(source);
}

template <class T>
T from_text(std::string_view text, int max_depth = json::StrictLexer::kDefaultMaxDepth, bool track_path = false,
            json::KeyFault key_fault = json::KeyFault::ExpectedQuote) {
  TextSource source(text, max_depth, track_path, key_fault);
  try {
    T out = Codec<T>::read(source);
    source.finish();
    return out;
  } catch (const json::StrictError& e) {
    throw DecodeError(source.path_applied() ? e.message() : source.located(e.message()), e.line(), e.column(),
                      source.path_applied());
  }
}

// A request body of the worker: faults carry the path of the value where they lie.
template <class T>
T from_body_text(std::string_view text, int max_depth = json::StrictLexer::kDefaultMaxDepth) {
  return from_text<T>(text, max_depth, true, json::KeyFault::KeyMustBeAString);
}

// The record of a text with one top-level member's value replaced: a setter
// that replaces that member must not be stopped by a fault inside its old value.
template <class T>
T from_text_replacing_member(std::string_view text, std::string_view key, const json::Value& replacement) {
  json::Value tree = from_text<json::Value>(text);
  if (tree.is_object() && tree.contains(std::string(key))) tree[std::string(key)] = replacement;
  return from_text<T>(write_compact(tree));
}

template <class T>
json::Value to_tree(const T& value) {
  return Codec<T>::write(value);
}

template <class T>
std::string to_text(const T& value) {
  return write_compact(to_tree(value));
}

// Compact text straight from the record (see append_text).
template <class T>
std::string to_compact_text(const T& value) {
  std::string out;
  append_text(out, value);
  return out;
}

template <class T>
std::string to_text_indented(const T& value) {
  return write_indented(to_tree(value));
}

// The first alternative that reads wins; none gives the untagged message.
template <class... Alternatives>
std::variant<Alternatives...> read_untagged(Source& s, std::string_view name) {
  json::Value tree = s.take_any();
  std::optional<std::variant<Alternatives...>> result;
  (
      [&] {
        if (result) return;
        try {
          result.emplace(from_tree<Alternatives>(tree));
        } catch (const DecodeError&) {
        }
      }(),
      ...);
  if (!result) s.fail_record(untagged_message(name));
  return std::move(*result);
}

// ---- Command arguments ----
const json::Value* find_argument(const json::Value& args, std::string_view key);

// A required argument: absent fails with the missing-argument message, a
// bad value with the reader's message, both inside the invalid-arguments message.
template <class T>
T argument(const json::Value& args, std::string_view command, std::string_view key) {
  const json::Value* value = find_argument(args, key);
  if (!value) throw InvalidArguments(invalid_args_message(key, command, missing_argument_message(command, key)));
  try {
    return from_tree<T>(*value);
  } catch (const DecodeError& e) {
    throw InvalidArguments(invalid_args_message(key, command, e.what()));
  }
}

// An optional argument: absent or null is no value.
template <class T>
std::optional<T> optional_argument(const json::Value& args, std::string_view command, std::string_view key) {
  const json::Value* value = find_argument(args, key);
  if (!value || value->is_null()) return std::nullopt;
  try {
    return from_tree<T>(*value);
  } catch (const DecodeError& e) {
    throw InvalidArguments(invalid_args_message(key, command, e.what()));
  }
}

}  // namespace zorvela::records
