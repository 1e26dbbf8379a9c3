#pragma once
// The self-update's request (from the front end) and result (its reply).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/codec.h"

namespace zorvela::records {

struct PortableUpdateRequest {
  std::string download_url;
  std::string version;
  std::string checksum_sha256;
  std::string signature;
  std::optional<std::string> artifact_type;
};

struct PortableUpdateResult {
  std::string version;
  std::string checksum_sha256;
  std::string staged_path;
  bool restart_scheduled = true;
  std::string artifact_type;
};

template <>
struct RecordTraits<PortableUpdateRequest> {
  static constexpr std::string_view name = "PortableUpdateRequest";
  static constexpr auto fields = std::make_tuple(
      field("download_url", &PortableUpdateRequest::download_url), field("version", &PortableUpdateRequest::version),
      field("checksum_sha256", &PortableUpdateRequest::checksum_sha256),
      field("signature", &PortableUpdateRequest::signature),
      field("artifact_type", &PortableUpdateRequest::artifact_type, kDefault));
};

template <>
struct RecordTraits<PortableUpdateResult> {
  static constexpr std::string_view name = "PortableUpdateResult";
  static constexpr auto fields = std::make_tuple(field("version", &PortableUpdateResult::version),
                                                 field("checksum_sha256", &PortableUpdateResult::checksum_sha256),
                                                 field("staged_path", &PortableUpdateResult::staged_path),
                                                 field("restart_scheduled", &PortableUpdateResult::restart_scheduled),
                                                 field("artifact_type", &PortableUpdateResult::artifact_type));
};

inline constexpr std::string_view kInvalidUpdateVersion = "The update version is not a valid semantic version.";
inline constexpr std::string_view kInvalidUpdateChecksum = "The update checksum is invalid.";
inline constexpr std::string_view kUpdateArtifactTypeMismatch = "The update artifact type does not match its URL.";
inline constexpr std::string_view kDesktopVersionForm = "Desktop version must use MAJOR.MINOR.PATCH.";
inline constexpr std::string_view kUpdateNotNewer = "The staged update must be newer than this Desktop version.";

using SemanticVersion = std::array<std::uint64_t, 3>;

// MAJOR.MINOR.PATCH: digits only, no sign, no leading zero (a lone 0 is
// fine), each part within 64 bits.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// The artifact kind that a download's file name names for `version`:
// "portable_zip", "windows_installer", or none.
std::optional<std::string> artifact_type_for_file_name(std::string_view file_name, std::string_view version);
// The value rules that need no network, in their order: version form,
// checksum form, then (given the file name's kind) the artifact type and the
// comparison with the running version. Returns the failure text, if any.
std::optional<std::string> check_update_versions(const PortableUpdateRequest& request,
                                                 std::string_view running_version);
std::optional<std::string> check_update_request_values(const PortableUpdateRequest& request);
std::optional<std::string> check_update_artifact_type(const PortableUpdateRequest& request,
                                                      std::string_view file_name_kind);

}  // namespace zorvela::records
