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

// True when path, after resolving "..", symlinks of existing parts and
// relative parts, lies inside root (or is root itself).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zorvela
