#include "portable_update/versions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace zorvela::update {

namespace {

std::optional<std::array<std::uint64_t, 3>> parse(const std::string& version) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dot = version.find('.', start);
    if ((i < 2) != (dot != std::string::npos)) return std::nullopt;
    const auto part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts[i] = value;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::string desktop_version() { return ZORVELA_DESKTOP_VERSION; }

bool is_release_version(const std::string& version) { return parse(version).has_value(); }

int compare_release_versions(const std::string& a, const std::string& b) {
  const auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) throw std::runtime_error("Desktop version must use MAJOR.MINOR.PATCH.");
  return *pa < *pb ? -1 : (*pa > *pb ? 1 : 0);
}

int compare_with_current_version(const std::string& version) {
  return compare_release_versions(version, desktop_version());
}

std::string portable_archive_name(const std::string& version) { return "Zorvela-Dariza-v" + version + "-windows-x64.zip"; }
std::string installer_name(const std::string& version) { return "Zorvela-Dariza-Setup-v" + version + "-windows-x64.exe"; }

}  // namespace zorvela::update
