#pragma once
// URLs after the URL Standard, for absolute URLs of the special schemes: what
// a link opener and the worker's settings check need (scheme, credentials, host).
#include <optional>
#include <string>
#include <string_view>

namespace zorvela::url {

struct ParsedUrl {
  std::string scheme, username, password, host, port, path, query, fragment;
  bool has_host = false, has_query = false, has_fragment = false;
  std::string serialize() const;
};
// A parse after the URL Standard for absolute URLs; none when it does not parse.
// Hosts outside ASCII are refused (no IDNA mapping here).
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace zorvela::url
