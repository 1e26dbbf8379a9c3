/*
 * Lists, reads, writes and locates files under a project folder, each named by a relative path
 * given as text. The text is cleaned first, then joined to the canonical project root, and what it
 * resolves to is compared with that root, so a link leading elsewhere is caught even though its
 * text looked harmless. Checks that fail here throw StoreError. output_tail_text stands apart from
 * the path work: it turns raw output bytes into a short trimmed text.
 */
#include "local_store/relative_files.h"
#include "store_util.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/text.h"
#include "base/utf8.h"
#include "local_store/data_files.h"
#include "local_store/sqlite.h"

namespace zorvela::store {

using namespace detail;

namespace stdfs = std::filesystem;

namespace {

// Resolves links and dot parts into an absolute path, the form inside() needs on both sides to
// compare element by element. A path that does not exist throws.
stdfs::path canonical_or_throw(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  if (ec) throw StoreError(os_text(ec));
  return c;
}

// Both separators split folders, as project paths may come from either platform.
stdfs::path join_relative(const stdfs::path& base, const std::string& rel) {
  stdfs::path out = base;
  std::string part;
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      // Empty parts are dropped, so "a//b/" adds just "a" and "b". Appending an empty part would
      // end the path in a separator and leave it without a file name.
      if (!part.empty()) out /= part;
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) out /= part;
  return out;
}

}  // namespace

// Returns the trimmed text without its leading separators and with the inner ones as typed: "
// /data//a.csv " becomes "data//a.csv".
std::string clean_relative_path(const std::string& text) {
  std::string s(text::trim_unicode(text));
  std::size_t i = 0;
  while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
  // Leading separators go before the drive test, so "/C:\x" is refused just like "C:\x".
  s = s.substr(i);
  if (s.empty()) throw StoreError("relativePath is empty");
  // A drive prefix ("C:x", "C:\x") counts as absolute on every platform.
  if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':')
    throw StoreError("absolute paths are not allowed");
  std::string part;
  auto check = [&](const std::string& p) {
    // Only a whole part equal to ".." is refused: "a..b" passes, and so does ".", which names the
    // project folder itself.
    if (p == "..") throw StoreError(".. is not allowed in relative path");
  };
  for (char c : s) {
    if (c == '/' || c == '\\') {
      check(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  // No separator follows the last part, so the loop has not checked it; without this call "a/.."
  // would pass.
  check(part);
  return s;
}

stdfs::path resolve_existing_project_file(const stdfs::path& project_folder, const std::string& relative) {
  std::string cleaned = clean_relative_path(relative);
  stdfs::path root = canonical_or_throw(project_folder);
  stdfs::path joined = join_relative(root, cleaned);
  std::error_code ec;
  // Followed through links: a link whose target is gone names nothing.
  if (!stdfs::exists(stdfs::status(joined, ec))) throw StoreError("file not found: " + joined.string());
  // With ".." already refused, a link is what can still lead out of the root, hence the comparison
  // after links are resolved.
  stdfs::path c = canonical_or_throw(joined);
  if (!inside(root, c)) throw StoreError("path resolves outside project directory");
  return c;
}

std::vector<std::string> list_project_relative_files(const stdfs::path& project_folder,
                                                     const std::string& relative_dir) {
  stdfs::path start = resolve_existing_project_file(project_folder, relative_dir);
  if (!stdfs::is_directory(start)) throw StoreError("path is not a directory");
  stdfs::path root = canonical_or_throw(project_folder);
  std::vector<std::string> out;
  // Folders still to visit; a stack in place of recursion, so the depth of the tree does not
  // matter.
  std::vector<stdfs::path> stack{start};
  while (!stack.empty()) {
    stdfs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) throw StoreError(os_text(ec));
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) throw StoreError(os_text(ec));
      stdfs::path c = canonical_or_throw(it->path());
      // Tested before links are skipped, so a link that leads out of the project ends the whole
      // listing with an error, while one that stays inside is just left out.
      if (!inside(root, c)) throw StoreError("path resolves outside project directory");
      auto st = stdfs::symlink_status(it->path());
      if (stdfs::is_symlink(st)) continue;
      if (stdfs::is_directory(st)) {
        // Real folders are followed but links to folders are not, which keeps a link to a parent
        // folder from causing an endless walk.
        stack.push_back(c);
        continue;
      }
      std::string rel = stdfs::relative(c, root).generic_string();
      out.push_back(rel);
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop; without
    // this check a half-read folder would pass for a complete one.
    if (ec) throw StoreError(os_text(ec));
  }
  // Directory order is unspecified, so sorting is what makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_project_relative_file(const stdfs::path& project_folder, const std::string& relative) {
  stdfs::path p = resolve_existing_project_file(project_folder, relative);
  if (!stdfs::is_regular_file(p)) throw StoreError("path is not a file");
  std::error_code ec;
  auto size = stdfs::file_size(p, ec);
  if (ec) throw StoreError(os_text(ec));
  // Tested on the size alone, before any of the content is loaded.
  if (size > kMaxRelativeReadBytes) throw StoreError("file too large (max 2097152 bytes)");
  int error = 0;
  auto read = fs::try_read_file(p.string(), &error);
  if (!read) throw StoreError(fs::os_error_text(error));
  std::string text = std::move(*read);
  // Only valid UTF-8 goes back as text.
  if (!utf8::valid(text)) throw StoreError("stream did not contain valid UTF-8");
  return text;
}

void write_project_relative_file(const stdfs::path& project_folder, const std::string& relative,
                                 std::string_view content) {
  if (content.size() > kMaxRelativeWriteBytes) throw StoreError("content too large (max 33554432 bytes)");
  std::string cleaned = clean_relative_path(relative);
  stdfs::path root = canonical_or_throw(project_folder);
  stdfs::path target = join_relative(root, cleaned);
  stdfs::path parent = target.parent_path();
  if (parent.empty() || target.filename().empty()) throw StoreError("invalid relative path");
  // Climbs to the nearest folder that exists: for "a/b/c.txt" with only "a" present it stops at
  // "a". Checking that folder first keeps create_directories from making folders outside the
  // project through a link.
  stdfs::path existing = parent;
  while (!existing.empty() && !stdfs::exists(existing)) existing = existing.parent_path();
  if (existing.empty() || !inside(root, canonical_or_throw(existing)))
    throw StoreError("path escapes project directory");
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) throw StoreError(os_text(ec));
  if (!inside(root, canonical_or_throw(parent))) throw StoreError("path escapes project directory");
  // The write lands where a link at the target resolves, so one that points
  // out of the project is refused; a link to nothing is replaced in place.
  if (stdfs::is_symlink(stdfs::symlink_status(target)) && stdfs::exists(target, ec) &&
      !inside(root, canonical_or_throw(target)))
    throw StoreError("path escapes project directory");
  write_file_atomic(target, content);
}

std::string resolve_project_relative_file_path(const stdfs::path& project_folder, const std::string& relative) {
  stdfs::path p = resolve_existing_project_file(project_folder, relative);
  if (!stdfs::is_regular_file(p)) throw StoreError("path is not a file");
  return p.string();
}

std::string output_tail_text(std::string_view bytes) {
  std::u32string chars;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = text::next_replacing(bytes, i);
    if (cp != '\r') chars.push_back(cp);
  }
  std::size_t b = 0, e = chars.size();
  while (b < e && text::is_unicode_space(chars[b])) ++b;
  while (e > b && text::is_unicode_space(chars[e - 1])) --e;
  // Counts characters, not bytes, so a multi-byte one is never cut: with 1500 left after trimming,
  // b moves on by 300 and the last 1200 stay.
  if (e - b > 1200) b = e - 1200;
  std::string out;
  for (std::size_t k = b; k < e; ++k) utf8::append(out, chars[k]);
  return out;
}

}  // namespace zorvela::store
