#pragma once
// Answers the web view's requests for the compiled-in front end.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::shell {

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::string body;
  std::optional<std::string> policy;  // Content-Security-Policy, HTML pages only
};

// The root path answers with the start page; unknown paths with 404.
AssetResponse answer_asset_request(std::string_view path);

std::vector<std::string> script_hashes();
std::string_view en_ui_dictionary();
std::string brotli_decompress(const unsigned char* data, std::size_t size, std::size_t original_size);

}  // namespace zorvela::shell
