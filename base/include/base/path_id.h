#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvela {

// An identifier that becomes one path component (project, group, video, job ids...):
// not empty, not "." or "..", no path separator or NUL, not absolute.
bool is_safe_path_component(std::string_view id);
// Throws std::invalid_argument("invalid <what>: <id>") when not safe.
void require_safe_path_component(std::string_view id, std::string_view what);

// A relative path inside a package or archive, "/" or "\" separated: not
// rooted, no drive prefix ("C:"), no NUL and no ".." component. The empty
// path passes; a caller that needs a file name checks that itself.
bool is_safe_relative_path(std::string_view path);

// Python's Path(text).resolve(): absolute (the empty path is the current
// folder), links followed as far as the path exists, "." and ".." removed,
// no trailing separator. Never throws; a path that cannot be followed is
// normalised as written.
std::filesystem::path resolve_path(const std::filesystem::path& path);
std::string resolve_path_text(std::string_view path);

// Python's str(PurePosixPath(text)): doubled separators, "." parts and a
// trailing separator dropped, ".." and links kept, relative stays relative;
// the empty path is ".".
std::string pure_path_text(std::string_view path);

// True when path, after resolving "..", symlinks of existing parts and
// relative parts, lies inside root (or is root itself).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zorvela
