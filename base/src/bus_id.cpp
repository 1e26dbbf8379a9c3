/*
 * Trims a request id and returns it if it is 1 to 120 bytes of ASCII letters, digits, "-", "." or
 * "_"; otherwise returns nothing and puts the reason in problem, which success leaves untouched.
 */
#include "base/bus_id.h"

#include "base/text.h"

namespace zorvela {

std::optional<std::string> checked_agent_bus_id(std::string_view text, std::string& problem) {
  std::string id(text::trim_unicode(text));
  if (id.empty()) {
    problem = "agent request id is empty";
    return std::nullopt;
  }
  if (id.size() > 120) {
    problem = "agent request id is too long";
    return std::nullopt;
  }
  // Bytes of non-ASCII characters fail here too.
  for (unsigned char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) {
      problem = "agent request id contains unsupported characters";
      return std::nullopt;
    }
  }
  return id;
}

}  // namespace zorvela
