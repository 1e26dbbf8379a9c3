/*
 * Decides whether an update request is acceptable by its version, checksum, artifact type and file
 * name. Each check returns an error text, or an empty optional when it has no objection. Versions
 * are compared in parsed form, so the version checks accept just what the parser takes.
 */
#include "records/update.h"

#include <charconv>

#include "base/digest.h"

namespace zorvela::records {

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion out{};
  std::size_t part = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part >= 3 || piece.empty() || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    auto r = std::from_chars(piece.data(), piece.data() + piece.size(), out[part]);
    // A number too large for its part is refused here.
    if (r.ec != std::errc() || r.ptr != piece.data() + piece.size()) return std::nullopt;
    ++part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

// The whole name must match, letter case included, with `version` put in as given.
std::optional<std::string> artifact_type_for_file_name(std::string_view file_name, std::string_view version) {
  const std::string v(version);
  if (file_name == "Zorvela-Dariza-v" + v + "-windows-x64.zip") return "portable_zip";
  if (file_name == "Zorvela-Dariza-Setup-v" + v + "-windows-x64.exe") return "windows_installer";
  return std::nullopt;
}

std::optional<std::string> check_update_request_values(const PortableUpdateRequest& request) {
  if (!parse_semantic_version(request.version)) return std::string(kInvalidUpdateVersion);
  if (!is_sha256_hex(request.checksum_sha256)) return std::string(kInvalidUpdateChecksum);
  return std::nullopt;
}

std::optional<std::string> check_update_artifact_type(const PortableUpdateRequest& request,
                                                      std::string_view file_name_kind) {
  // A request that names no artifact type passes.
  if (request.artifact_type && *request.artifact_type != file_name_kind)
    return std::string(kUpdateArtifactTypeMismatch);
  return std::nullopt;
}

std::optional<std::string> check_update_versions(const PortableUpdateRequest& request,
                                                 std::string_view running_version) {
  auto running = parse_semantic_version(running_version);
  auto requested = parse_semantic_version(request.version);
  if (!running || !requested) return std::string(kDesktopVersionForm);
  // An equal version is refused as well as an older one.
  if (!(*requested > *running)) return std::string(kUpdateNotNewer);
  return std::nullopt;
}

}  // namespace zorvela::records
