#pragma once
// Small helpers shared by the store's sources.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvela::store::detail {

inline json::Value opt(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
inline json::Value opt(const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
inline json::Value opt(const std::optional<double>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

inline std::filesystem::path canonical_or_self(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

// Element-wise prefix test of two paths (made canonical by the caller).
inline bool inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto ri = root.begin(), pi = p.begin();
  for (; ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

}  // namespace zorvela::store::detail
