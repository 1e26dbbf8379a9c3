/*
 * Names and orders releases, with versions compared by their parsed values rather than as text.
 */
#include "portable_update/versions.h"

#include "records/update.h"

#include <stdexcept>

namespace zorvela::update {

std::string desktop_version() { return ZORVELA_DESKTOP_VERSION; }

bool is_release_version(const std::string& version) { return records::parse_semantic_version(version).has_value(); }

// Gives -1, 0 or 1, so "0.2.0" against "0.1.10" is 1; throws if either text does not parse.
int compare_release_versions(const std::string& a, const std::string& b) {
  const auto pa = records::parse_semantic_version(a), pb = records::parse_semantic_version(b);
  if (!pa || !pb) throw std::runtime_error(std::string(records::kDesktopVersionForm));
  return *pa < *pb ? -1 : (*pa > *pb ? 1 : 0);
}

int compare_with_current_version(const std::string& version) {
  return compare_release_versions(version, desktop_version());
}

// The last URL segment must equal one of these names exactly, or check_update_request refuses the
// request.
std::string portable_archive_name(const std::string& version) {
  return "Zorvela-Dariza-v" + version + "-windows-x64.zip";
}
std::string installer_name(const std::string& version) {
  return "Zorvela-Dariza-Setup-v" + version + "-windows-x64.exe";
}

}  // namespace zorvela::update
