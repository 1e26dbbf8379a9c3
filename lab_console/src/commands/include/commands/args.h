#pragma once
// Decoding a command's named arguments from the payload, with the fixed
// invalid-arguments texts. Values are decoded from the parsed tree.
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"

namespace zorvela::commands {

// A failure of the value reader ("invalid type: null, expected a string").
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed argument: what() is the whole invalid-arguments text for the page.
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command failure: what() is the failure text sent as the rejection.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Description of a JSON value as the reader's messages write it.
std::string describe_value(const json::Value& v);
[[noreturn]] void throw_invalid_type(const json::Value& v, std::string_view expected);
[[noreturn]] void throw_invalid_value(const json::Value& v, std::string_view expected);

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// The reader of one field kind. Records add their own overloads through the
// record codec (decode_value(const json::Value&, Record&)).
void decode_value(const json::Value& v, std::string& out);
void decode_value(const json::Value& v, bool& out);
void decode_value(const json::Value& v, double& out);
void decode_value(const json::Value& v, float& out);
void decode_value(const json::Value& v, json::Value& out);

namespace detail {
template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else return "integer";
}
}  // namespace detail

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void decode_value(const json::Value& v, T& out) {
  const char* name = detail::int_name<T>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) throw_invalid_value(v, name);
    out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      throw_invalid_value(v, name);
    out = static_cast<T>(i);
  } else {
    throw_invalid_type(v, name);
  }
}

template <class T>
void decode_value(const json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  decode_value(v, value);
  out = std::move(value);
}

template <class T>
void decode_value(const json::Value& v, std::vector<T>& out) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T value{};
    decode_value(item, value);
    out.push_back(std::move(value));
  }
}

// The named arguments of one call.
class Args {
 public:
  Args(std::string_view command, const std::optional<json::Value>& payload)
      : command_(command), payload_(payload) {}

  // The member under key, or nullptr when the payload is no object or lacks it.
  // Throws ArgError for a raw byte payload.
  const json::Value* lookup(std::string_view key) const;

  template <class T>
  T required(std::string_view key) const {
    const json::Value* v = lookup(key);
    if (!v) throw ArgError(invalid_args_text(key, command_, missing_key_text(command_, key)));
    return decode<T>(key, *v);
  }

  // Absent when the member is missing or null.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const json::Value* v = lookup(key);
    if (!v || v->is_null()) return std::nullopt;
    return decode<T>(key, *v);
  }

 private:
  template <class T>
  T decode(std::string_view key, const json::Value& v) const {
    T out{};
    try {
      decode_value(v, out);
    } catch (const DecodeError& e) {
      throw ArgError(invalid_args_text(key, command_, e.what()));
    }
    return out;
  }

  std::string command_;
  const std::optional<json::Value>& payload_;
};

}  // namespace zorvela::commands
