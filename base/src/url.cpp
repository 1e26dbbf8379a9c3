#include "base/url.h"
#include "base/text.h"

#include <vector>

namespace zorvela::url {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// Percent-encodes bytes of set (and every byte outside printable ASCII).
std::string encode(std::string_view s, std::string_view set) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || set.find(ch) != std::string_view::npos) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int hexval(char c) {
  if (ascii_digit(c)) return c - '0';
  c = text::lower_ascii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool single_dot(const std::string& seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool double_dot(std::string seg) {
  for (auto& c : seg) c = text::lower_ascii(c);
  return seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e";
}

std::optional<std::string> parse_host(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    std::string inner(raw.substr(1, raw.size() - 2));
    for (char& c : inner) {
      if (!(ascii_digit(c) || hexval(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
      c = text::lower_ascii(c);
    }
    return "[" + inner + "]";
  }
  std::string host = special ? percent_decode(raw) : std::string(raw);
  std::string out;
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;  // would need IDNA mapping
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos)
      return std::nullopt;
    out += text::lower_ascii(ch);
  }
  return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  std::string input;
  for (char c : text.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  ParsedUrl u;
  std::size_t i = 0;
  if (input.empty() || !ascii_alpha(input[0])) return std::nullopt;
  while (i < input.size() &&
         (ascii_alpha(input[i]) || ascii_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    u.scheme += text::lower_ascii(input[i++]);
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  ++i;
  std::string rest = input.substr(i);
  const bool special = is_special(u.scheme);
  if (!special) {
    // Not followed further: only the scheme decides for these.
    u.path = rest;
    return u;
  }
  std::size_t p = 0;
  while (p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  std::size_t auth_end = rest.find_first_of("/\\?#", p);
  if (auth_end == std::string::npos) auth_end = rest.size();
  std::string authority = rest.substr(p, auth_end - p);
  std::string tail = rest.substr(auth_end);

  auto at = authority.rfind('@');
  std::string hostport = authority;
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    const char* userinfo_set = " \"#<>?`{}/:;=@[\\]^|";
    u.username = encode(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string::npos) u.password = encode(userinfo.substr(colon + 1), userinfo_set);
  }
  std::string host_text = hostport, port_text;
  std::size_t colon = hostport.rfind(':');
  if (colon != std::string::npos && hostport.find(']', colon) == std::string::npos) {
    host_text = hostport.substr(0, colon);
    port_text = hostport.substr(colon + 1);
  }
  if (!port_text.empty()) {
    for (char c : port_text)
      if (!ascii_digit(c)) return std::nullopt;
    std::size_t first = port_text.find_first_not_of('0');
    std::string digits = first == std::string::npos ? "0" : port_text.substr(first);
    if (digits.size() > 5 || std::stoul(digits) > 65535) return std::nullopt;
    u.port = digits == default_port(u.scheme) ? "" : digits;
  }
  auto host = parse_host(host_text, true);
  if (!host) return std::nullopt;
  if (host->empty() && u.scheme != "file") return std::nullopt;
  u.host = *host;
  u.has_host = !u.host.empty() || u.scheme == "file";

  std::string path_part = tail, query, fragment;
  auto hash = tail.find('#');
  if (hash != std::string::npos) {
    u.has_fragment = true;
    fragment = tail.substr(hash + 1);
    path_part = tail.substr(0, hash);
  }
  auto q = path_part.find('?');
  if (q != std::string::npos) {
    u.has_query = true;
    query = path_part.substr(q + 1);
    path_part = path_part.substr(0, q);
  }
  std::vector<std::string> segments;
  std::string seg;
  auto flush = [&](bool last) {
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, " \"#<>?`{}"));
    }
    seg.clear();
  };
  std::string body = path_part.empty() ? "" : path_part.substr(1);
  if (!path_part.empty()) {
    for (char c : body) {
      if (c == '/' || c == '\\') flush(false);
      else seg += c;
    }
    flush(true);
  }
  u.path = "/";
  for (std::size_t k = 0; k < segments.size(); ++k) u.path += (k ? "/" : "") + segments[k];
  u.query = encode(query, " \"#<>'");
  u.fragment = encode(fragment, " \"<>`");
  return u;
}

std::string ParsedUrl::serialize() const {
  if (!is_special(scheme)) return scheme + ":" + path;
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

}  // namespace zorvela::url
