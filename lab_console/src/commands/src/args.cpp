/*
 * Words the argument errors of a command and finds its arguments in the call's payload, where an
 * absent payload stands for a call that sent raw bytes.
 */
#include "commands/args.h"

namespace zorvela::commands {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view message) {
  return records::invalid_args_message(key, command, message);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return records::missing_argument_message(command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string s = "command ";
  s.append(command).append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
  return s;
}

// Only a missing payload throws; a payload that is not an object, or lacks the key, gives nullptr
// and leaves the verdict to the caller. A key holding null still gives a pointer. The pointer
// refers into payload_, so it must not outlive it.
const json::Value* Args::lookup(std::string_view key) const {
  if (!payload_) throw ArgError(invalid_args_text(key, command_, bytes_payload_text(command_, key)));
  if (!payload_->is_object()) return nullptr;
  auto it = payload_->find(std::string(key));
  if (it == payload_->end()) return nullptr;
  return &*it;
}

const json::Value& Args::object_payload(std::string_view first_key) const {
  if (!payload_) throw ArgError(invalid_args_text(first_key, command_, bytes_payload_text(command_, first_key)));
  return *payload_;
}

}  // namespace zorvela::commands
