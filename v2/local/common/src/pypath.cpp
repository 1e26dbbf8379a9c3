#include "common/pypath.h"

#include <filesystem>

namespace zorvela::pypath {

std::string text(const std::string& p) {
  if (p.empty()) return ".";
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/' && !out.empty() && out.back() == '/') continue;
    out += p[i];
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (out.size() > 2 && out.compare(0, 2, "./") == 0) out.erase(0, 2);
  return out;
}

std::string stem(const std::string& p) {
  const std::string name = std::filesystem::path(text(p)).filename().string();
  if (name == "." || name == "..") return "";
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace zorvela::pypath
