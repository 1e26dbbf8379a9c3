#pragma once
#include <cstdint>
// The program's own origin and what a page under it may load from disk.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvela::shell {

inline constexpr std::string_view kAppScheme = "zorvela";
inline constexpr std::string_view kAppOrigin = "zorvela://localhost";
inline constexpr std::string_view kAssetScheme = "asset";

// True only for URIs of the embedded front end's origin.
bool is_app_page(std::string_view uri);

std::string percent_decode(std::string_view text);

// The file an asset request names (the request path is the absolute file
// path), when it lies inside the application-data folder and is neither the
// project database nor part of the agent bus; none otherwise.
std::optional<std::filesystem::path> resolve_asset_path(const std::filesystem::path& app_data,
                                                        std::string_view request_path);

// A request's byte range ("bytes=a-b", "bytes=a-", "bytes=-n") within a file
// of `size` bytes; anything else, or a range outside the file, is the whole file.
struct AssetRange {
  bool partial = false;
  std::uint64_t first = 0, last = 0;
};
AssetRange asset_range(std::string_view header, std::uint64_t size);

}  // namespace zorvela::shell
