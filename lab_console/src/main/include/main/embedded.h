#pragma once
// The compiled-in front end (generated at build time by embed_assets).
#include <cstddef>

namespace zorvela::shell::embedded {

struct EmbeddedAsset {
  const char* key;  // "/index.html", "/assets/index.js", ...
  const char* mime;
  const unsigned char* data;  // Brotli-compressed bytes
  std::size_t size;
  std::size_t original_size;
};

extern const EmbeddedAsset kAssets[];
extern const std::size_t kAssetCount;
// Quoted hash sources of the script files, for script-src.
extern const char* const kScriptHashes[];
extern const std::size_t kScriptHashCount;
// The English UI dictionary text.
extern const char* const kEnUiDictionary;
extern const std::size_t kEnUiDictionarySize;

}  // namespace zorvela::shell::embedded
