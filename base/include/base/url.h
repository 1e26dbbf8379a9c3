#pragma once
// URLs after the URL Standard: what a link opener and the settings checks
// need (scheme, credentials, host). The special schemes are read whole; the
// others up to their authority, their path, query and fragment kept as written.
#include <optional>
#include <string>
#include <string_view>

namespace zorvela::url {

struct ParsedUrl {
  std::string scheme, username, password, host, port, path, query, fragment;
  bool has_host = false, has_query = false, has_fragment = false;
  bool has_authority = false;  // "//" and an authority, possibly with an empty host
  std::string serialize() const;
};
// A parse after the URL Standard for absolute URLs; none when it does not parse.
// Hosts outside ASCII are refused (no IDNA mapping here).
std::optional<ParsedUrl> parse_url(std::string_view text);

}  // namespace zorvela::url
