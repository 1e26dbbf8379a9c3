/*
 * Decides what counts as the program's own page, which files under the data folder may be served,
 * and which bytes of them a Range header asks for. resolve_asset_path decodes a request path,
 * resolves it and tests the result against the resolved data folder; callers must open the path it
 * returns, not the one requested. asset_range is pure arithmetic and falls back to the whole file.
 */
#include "main/origin.h"

#include <system_error>

#include "app/paths.h"

namespace zorvela::shell {

namespace stdfs = std::filesystem;

bool is_app_page(std::string_view uri) {
  std::string prefix = std::string(kAppOrigin);
  if (uri.substr(0, prefix.size()) != prefix) return false;
  if (uri.size() == prefix.size()) return true;
  char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is kept as it stands. Decoding runs once, so "%2541" gives
    // "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<stdfs::path> resolve_asset_path(const stdfs::path& app_data, std::string_view request_path) {
  std::string decoded = percent_decode(request_path);
  // A zero byte would cut the path short when it is passed on as a C string.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  stdfs::path requested(decoded);
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  stdfs::path root = stdfs::weakly_canonical(stdfs::absolute(app_data, ec), ec);
  if (ec) return std::nullopt;
  // Resolves "..", and symlinks of the parts that exist, before the prefix test.
  stdfs::path target = stdfs::weakly_canonical(requested, ec);
  if (ec) return std::nullopt;
  // With root /d, the target /d/a/b gives "a/b", /e gives "../e" and the root itself gives ".";
  // only the first kind passes.
  auto rel = target.lexically_relative(root);
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  std::string first = rel.begin()->string();
  // The project database holds the token fallback; the agent bus carries commands.
  if (first == "agent-control" || first == "agent") return std::nullopt;
  // The database and its companion files; a project's clip of a like name is a clip.
  if (target.parent_path() == app::database_folder(root) && target.filename().string().rfind("local.db", 0) == 0)
    return std::nullopt;
  return target;
}

AssetRange asset_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (header.substr(0, prefix.size()) != prefix || size == 0) return {};
  std::string_view range_text = header.substr(prefix.size());
  auto dash = range_text.find('-');
  if (dash == std::string_view::npos || range_text.find(',') != std::string_view::npos) return {};
  auto number = [](std::string_view digits, std::uint64_t& out) {
    // Nineteen digits always fit 64 unsigned bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 19) return false;
    out = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  std::uint64_t a = 0, b = 0;
  // number fails on empty as well as on malformed text; the next two lines refuse the malformed,
  // leaving an empty side to mean an open end.
  const bool has_a = number(range_text.substr(0, dash), a), has_b = number(range_text.substr(dash + 1), b);
  if (!has_a && !range_text.substr(0, dash).empty()) return {};
  if (!has_b && !range_text.substr(dash + 1).empty()) return {};
  if (!has_a) {  // the last b bytes
    if (!has_b || b == 0) return {};
    // Of 1000 bytes, "-200" gives 800 to 999, and "-5000" gives all, 0 to 999.
    return {true, b >= size ? 0 : size - b, size - 1};
  }
  if (a >= size || (has_b && b < a)) return {};
  // The end is clamped: of 1000 bytes, "900-5000" and "900-" both give 900 to 999. A start of 1000
  // was refused above.
  return {true, a, has_b ? std::min(b, size - 1) : size - 1};
}

}  // namespace zorvela::shell
