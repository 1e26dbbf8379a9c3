/*
 * Finds a request path in the compiled-in asset table and unpacks its Brotli bytes anew for each
 * hit. A text/html body then goes through serve_html, which puts nonces into the page and yields
 * the policy sent with it; other types leave the policy empty. A path without an entry gets a
 * plain-text 404.
 */
#include "main/assets.h"

#include <brotli/decode.h>

#include <stdexcept>

#include "main/csp.h"
#include "main/embedded.h"

namespace zorvela::shell {

std::string brotli_decompress(const unsigned char* data, std::size_t size, std::size_t original_size) {
  std::string out(original_size, '\0');
  // Goes in as the room in out and comes back as the bytes written, so a stream shorter than
  // original_size is refused too.
  std::size_t decoded = original_size;
  if (BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != original_size)
    throw std::runtime_error("embedded asset does not decompress");
  return out;
}

std::vector<std::string> script_hashes() {
  return {embedded::kScriptHashes, embedded::kScriptHashes + embedded::kScriptHashCount};
}

std::string_view en_ui_dictionary() { return {embedded::kEnUiDictionary, embedded::kEnUiDictionarySize}; }

AssetResponse answer_asset_request(std::string_view path) {
  std::string key = path.empty() || path == "/" ? "/index.html" : std::string(path);
  for (std::size_t i = 0; i < embedded::kAssetCount; ++i) {
    const auto& a = embedded::kAssets[i];
    if (key != a.key) continue;
    AssetResponse r;
    r.mime = a.mime;
    r.body = brotli_decompress(a.data, a.size, a.original_size);
    if (r.mime == "text/html") {
      // The start page has no inline script, so no per-page hashes.
      ServedHtml served = serve_html(r.body, script_hashes());
      r.body = std::move(served.html);
      r.policy = std::move(served.policy);
    }
    return r;
  }
  return AssetResponse{404, "text/plain", "Not found", std::nullopt};
}

}  // namespace zorvela::shell
