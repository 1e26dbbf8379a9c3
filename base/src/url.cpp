/*
 * Parses absolute URL text into a ParsedUrl and writes one back out as a string. parse_url strips
 * and splits the input at the scheme, authority, path, query and fragment, hands the host to
 * parse_host, and gives up with nullopt at the first part that breaks a rule. parse_host sends
 * bracketed text to the IPv6 reader and number-like names to the IPv4 reader, so different
 * spellings of one address end as the same string. Whether the scheme is special steers nearly
 * every step, in parsing and in serialize.
 */
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace zorvela::url {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Compares exactly, so the scheme must already be in lower case, as parse_url leaves it.
bool is_special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// An empty result means no default. It never equals the port digits parse_url compares with it, so
// a port on such a scheme is kept.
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
    // A '%' is copied through unless set contains it, so escapes already in the text are not
    // encoded twice. Space falls below 0x21 and is encoded whatever the set.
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

// Returns -1 for a character that is no hex digit; callers rely on the sign to find where digits
// end.
int hexval(char c) {
  if (ascii_digit(c)) return c - '0';
  c = text::lower_ascii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or malformed escape is copied literally. In a special host its '%' then makes
    // parse_host fail.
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
// Takes a copy so that lowering the case, which makes "%2E" match "%2e", leaves the caller's
// segment alone.
bool double_dot(std::string seg) {
  for (auto& c : seg) c = text::lower_ascii(c);
  return seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e";
}

// An IPv6 address in brackets, read and written in the Standard's form:
// hexadecimal pieces, one "::" for the longest run of zero pieces.
std::optional<std::string> ipv6_host(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // piece is the index of the next piece to fill; compress is the index just after the "::", or -1
  // while none was seen.
  int piece = 0, compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  if (p < n && in[p] == ':') {
    if (p + 1 >= n || in[p + 1] != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes up one zero piece, so it can't be written beside eight explicit ones.
    compress = ++piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      // A second "::" would leave the lengths of both gaps undecided.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && hexval(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexval(in[p++]));
      ++length;
    }
    if (p < n && in[p] == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      // The digits just read as hexadecimal belong to a decimal part, so go back and read them
      // again.
      p -= static_cast<std::size_t>(length);
      int seen = 0;
      while (p < n) {
        int part = -1;
        if (seen > 0) {
          if (in[p] != '.' || seen >= 4) return std::nullopt;
          ++p;
        }
        if (p >= n || !ascii_digit(in[p])) return std::nullopt;
        while (p < n && ascii_digit(in[p])) {
          // A further digit after a leading 0 is refused, so "01" fails while "0" passes.
          if (part == 0) return std::nullopt;
          part = (part < 0 ? 0 : part * 10) + (in[p++] - '0');
          if (part > 255) return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + part);
        if (++seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (p < n && in[p] == ':') {
      // A single colon must be followed by something, so "1:" fails; in "1::" the second colon is
      // left for the top of the loop.
      if (++p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece++)] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Pieces written after the "::" move to the end, last one first, trading places with zeros.
    // For "1::2", piece is 3 and compress is 2, so one swap sends the 2 from index 2 to index 7.
    int swaps = piece - compress;
    for (int i = 7; i != 0 && swaps > 0; --i, --swaps)
      std::swap(address[static_cast<std::size_t>(i)], address[static_cast<std::size_t>(compress + swaps - 1)]);
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Starting at length 1 leaves a lone zero piece written as "0". The strict comparison below
  // picks the first of equal runs, so 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece one colon is already in place, so only the second is added.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Drops leading zeros, yet the empty test makes sure a zero piece still yields one digit.
    for (unsigned v = address[static_cast<std::size_t>(i)]; v || hex.empty(); v >>= 4)
      hex.insert(hex.begin(), digits[v & 15]);
    out += hex;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// One part of an IPv4 address: decimal, hexadecimal after "0x" or octal
// after a leading "0"; large values are held at a bound that fails later.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hexval(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // The cap of 2^40 prevents overflow on long input and still exceeds the largest limit in
    // ipv4_host, 2^32. A bare "0x" reaches here with no digits and counts as 0.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(d), std::uint64_t{1} << 40);
  }
  return value;
}

// The views point into host, which must outlive them. The result has at least one part; a single
// trailing dot is ignored, so "1.2.3.4." has four.
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_number(std::string_view host) {
  const std::string_view last = dot_parts(host).back();
  // Catches digits that ipv4_number refuses, such as "09", so that the host fails instead of
  // passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), ascii_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  const auto parts = dot_parts(host);
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto v = ipv4_number(part);
    if (!v) return std::nullopt;
    numbers.push_back(*v);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::size_t count = numbers.size();
  // The last number fills all bytes the earlier ones leave. In "127.1" it may be anything below
  // 2^24, and the result is 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_host(std::string_view raw, bool special) {
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']') return std::nullopt;
    return ipv6_host(raw.substr(1, raw.size() - 2));
  }
  if (!special) {
    // An opaque host: kept as written, bytes outside printable ASCII encoded.
    for (char ch : raw)
      if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(ch) != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char ch : raw) {
      const auto c = static_cast<unsigned char>(ch);
      out += c < 0x20 || c > 0x7E ? encode(std::string_view(&ch, 1), "") : std::string(1, ch);
    }
    return out;
  }
  // Decoding comes before the checks, so an escaped forbidden character is refused like a plain
  // one, and escaped digits can still form an IPv4 address.
  std::string host = percent_decode(raw);
  std::string out;
  for (char ch : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;  // would need IDNA mapping
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos)
      return std::nullopt;
    out += text::lower_ascii(ch);
  }
  if (!out.empty() && ends_in_number(out)) return ipv4_host(out);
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
  // Without a scheme there is no base to resolve against, so relative references fail here.
  if (i >= input.size() || input[i] != ':') return std::nullopt;
  ++i;
  std::string rest = input.substr(i);
  const bool special = is_special(u.scheme);
  if (!special && !rest.starts_with("//")) {
    // An opaque path: no authority, so no host.
    u.path = rest;
    return u;
  }
  // Special schemes take any run of slashes (or backslashes) before the
  // authority; the others exactly two slashes.
  std::size_t p = special ? 0 : 2;
  while (special && p < rest.size() && (rest[p] == '/' || rest[p] == '\\')) ++p;
  // A backslash ends the authority only for special schemes.
  std::size_t auth_end = rest.find_first_of(special ? "/\\?#" : "/?#", p);
  if (auth_end == std::string::npos) auth_end = rest.size();
  std::string authority = rest.substr(p, auth_end - p);
  std::string tail = rest.substr(auth_end);

  // The last '@' splits: "a@b@c" gives user name "a%40b" and host "c".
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
  // A colon with a ']' after it lies inside an IPv6 address and starts no port.
  if (colon != std::string::npos && hostport.find(']', colon) == std::string::npos) {
    host_text = hostport.substr(0, colon);
    port_text = hostport.substr(colon + 1);
  }
  if (!port_text.empty()) {
    for (char c : port_text)
      if (!ascii_digit(c)) return std::nullopt;
    std::size_t first = port_text.find_first_not_of('0');
    std::string digits = first == std::string::npos ? "0" : port_text.substr(first);
    // Leading zeros are gone by now, so the length test rejects only values that are too large and
    // keeps stoul from overflowing.
    if (digits.size() > 5 || std::stoul(digits) > 65535) return std::nullopt;
    u.port = digits == default_port(u.scheme) ? "" : digits;
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::nullopt;
  // An empty host is accepted for "file" and for schemes that are not special.
  if (host->empty() && special && u.scheme != "file") return std::nullopt;
  u.host = *host;
  u.has_authority = true;
  u.has_host = !u.host.empty() || u.scheme == "file";
  if (!special) {
    // Path, query and fragment of the other schemes as written.
    u.path = tail;
    return u;
  }

  std::string path_part = tail, query, fragment;
  // The fragment is cut off first, so a '?' after the '#' stays part of it.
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
  // Ends the current segment. A final dot segment leaves an empty one behind to keep the trailing
  // slash: "/a/b/.." becomes "/a/". A ".." with nothing left to remove is ignored.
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
  // The first character is the slash or backslash that ended the authority; it separates and
  // belongs to no segment.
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
  // Without an authority the path holds everything after the colon.
  if (!is_special(scheme) && !has_authority) return scheme + ":" + path;
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (!port.empty()) out += ":" + port;
  out += path;
  // The flag, not the text, decides, so a URL ending in a bare "?" keeps it. For schemes that are
  // not special, parse_url leaves query and fragment inside path.
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

}  // namespace zorvela::url
