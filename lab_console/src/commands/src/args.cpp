#include "commands/args.h"

namespace zorvela::commands {

std::string describe_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::Value::value_t::number_float: {
      // Written with a decimal point, so 3.0 stays "3.0".
      return "floating point `" + json::python_float_repr(v.get<double>()) + "`";
    }
    case json::Value::value_t::string:
      return "string " + json::quote(v.get_ref<const std::string&>(), false);
    case json::Value::value_t::array:
      return "sequence";
    case json::Value::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

void throw_invalid_type(const json::Value& v, std::string_view expected) {
  throw DecodeError("invalid type: " + describe_value(v) + ", expected " + std::string(expected));
}

void throw_invalid_value(const json::Value& v, std::string_view expected) {
  throw DecodeError("invalid value: " + describe_value(v) + ", expected " + std::string(expected));
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(message);
  return s;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s.append(command).append(" missing required key ").append(key);
  return s;
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s.append(command).append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
  return s;
}

void decode_value(const json::Value& v, std::string& out) {
  if (!v.is_string()) throw_invalid_type(v, "a string");
  out = v.get<std::string>();
}

void decode_value(const json::Value& v, bool& out) {
  if (!v.is_boolean()) throw_invalid_type(v, "a boolean");
  out = v.get<bool>();
}

void decode_value(const json::Value& v, double& out) {
  if (!v.is_number()) throw_invalid_type(v, "f64");
  out = v.get<double>();
}

void decode_value(const json::Value& v, float& out) {
  if (!v.is_number()) throw_invalid_type(v, "f32");
  out = static_cast<float>(v.get<double>());
}

void decode_value(const json::Value& v, json::Value& out) { out = v; }

const json::Value* Args::lookup(std::string_view key) const {
  if (!payload_) throw ArgError(invalid_args_text(key, command_, bytes_payload_text(command_, key)));
  if (!payload_->is_object()) return nullptr;
  auto it = payload_->find(std::string(key));
  if (it == payload_->end()) return nullptr;
  return &*it;
}

}  // namespace zorvela::commands
