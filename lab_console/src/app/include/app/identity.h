#pragma once
// The desktop program's fixed identity and the version constants that the
// project manifest, the update check and the scenario registry share.
#include <string_view>

namespace zorvela::app {

inline constexpr std::string_view kProductName = "Zorvela Dariza";
// A build setting (ZORVELA_DESKTOP_VERSION), the one release version that the
// update check and the scenario registry compare with.
extern const std::string_view kAppVersion;
// A build setting (ZORVELA_APP_IDENTIFIER): it keys the single-instance guard
// and names the per-user folders, where the agent bus client looks for them.
extern const std::string_view kAppIdentifier;

inline constexpr std::string_view kProjectFormatVersion = "1.0.0";
inline constexpr std::string_view kMinReadableProjectFormatVersion = "1.0.0";
inline constexpr std::string_view kAnalysisEngineContractVersion = "1.0.0";
inline constexpr std::string_view kApiContractVersion = "1.0.0";

}  // namespace zorvela::app
