/*
 * Checks and normalises paths in two ways. The predicates and pure_path_text work on the text
 * alone, while resolve_path and is_within ask the file system and follow symbolic links.
 */
#include "base/path_id.h"

#include <stdexcept>

namespace zorvela {

bool is_safe_path_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

void require_safe_path_component(std::string_view id, std::string_view what) {
  if (!is_safe_path_component(id)) throw std::invalid_argument("invalid " + std::string(what) + ": " + std::string(id));
}

// Accepts an empty path. Both kinds of slash and a drive prefix such as "C:" are considered on
// every platform.
bool is_safe_relative_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') return false;
  std::size_t start = 0;
  // Compares whole components, so "a/../b" is refused and "a..b" passes. With <= the part after a
  // trailing slash is looked at too, as an empty one.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// An empty path means the current directory. Where the file system reports an error, the result
// falls back to a purely lexical clean-up instead of throwing.
std::filesystem::path resolve_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = path.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  std::filesystem::path out = std::filesystem::weakly_canonical(abs, ec);
  if (ec) out = abs.lexically_normal();
  std::string text = out.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text);
}

std::string resolve_path_text(std::string_view path) { return resolve_path(std::filesystem::path(path)).string(); }

// Drops empty and "." components but keeps "..", since removing it could change the target when a
// link is involved: "a/./b//../c/" becomes "a/b/../c".
std::string pure_path_text(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  if (i > 0) out = i == 2 ? "//" : "/";  // POSIX keeps exactly two leading slashes
  const std::size_t root = out.size();
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") {
      // Comparing with the root's length avoids a second slash right after "/" or "//".
      if (out.size() > root) out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out.empty() ? "." : out;
}

// True also when both paths are the same. An error while resolving either one counts as not
// within.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(std::filesystem::absolute(root, ec), ec);
  if (ec) return false;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  // Going component by component keeps "/a/bc" out of "/a/b", which a plain prefix test of the
  // text would let in.
  for (; ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // trailing separator
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

}  // namespace zorvela
