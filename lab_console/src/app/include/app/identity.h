#pragma once
// The desktop program's fixed identity and the version constants that the
// project manifest, the update check and the scenario registry share.
#include <string_view>

namespace zorvela::app {

inline constexpr std::string_view kProductName = "Zorvela Dariza";
inline constexpr std::string_view kAppVersion = "0.1.10";
// A setting: it keys the single-instance guard and names the per-user folders.
inline constexpr std::string_view kAppIdentifier = "org.zorvela.dariza.desktop";

inline constexpr std::string_view kProjectFormatVersion = "1.0.0";
inline constexpr std::string_view kMinReadableProjectFormatVersion = "1.0.0";
inline constexpr std::string_view kAnalysisEngineContractVersion = "1.0.0";
inline constexpr std::string_view kApiContractVersion = "1.0.0";

}  // namespace zorvela::app
