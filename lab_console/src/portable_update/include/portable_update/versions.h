#pragma once
// Release versions (MAJOR.MINOR.PATCH) and the artifact kinds of a release.
#include <string>

namespace zorvela::update {

// The desktop program's own release version.
std::string desktop_version();

bool is_release_version(const std::string& version);
// <0, 0, >0: the order of version against the program's own; throws
// "Desktop version must use MAJOR.MINOR.PATCH." when either breaks the rule.
int compare_with_current_version(const std::string& version);
int compare_release_versions(const std::string& a, const std::string& b);

std::string portable_archive_name(const std::string& version);
std::string installer_name(const std::string& version);

}  // namespace zorvela::update
