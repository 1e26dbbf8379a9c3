#pragma once
// Decoding a command's named arguments from the payload, with the fixed
// invalid-arguments texts. Values are read from the parsed tree by the record codec.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "records/codec.h"

namespace zorvela::commands {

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

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// The named arguments of one call.
class Args {
 public:
  Args(std::string_view command, const std::optional<json::Value>& payload) : command_(command), payload_(payload) {}

  // The member under key, or nullptr when the payload is no object or lacks it.
  // Throws ArgError for a raw byte payload.
  const json::Value* lookup(std::string_view key) const;

  // The whole payload for a command that decodes its own arguments; a raw
  // byte payload throws ArgError naming first_key.
  const json::Value& object_payload(std::string_view first_key) const;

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
    try {
      return records::from_tree<T>(v);
    } catch (const records::DecodeError& e) {
      throw ArgError(invalid_args_text(key, command_, e.what()));
    }
  }

  std::string command_;
  const std::optional<json::Value>& payload_;
};

}  // namespace zorvela::commands
