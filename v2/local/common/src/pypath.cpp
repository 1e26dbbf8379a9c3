#include "common/pypath.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

namespace zorvela::pypath {

std::string text(const std::string& p) {
  // pathlib keeps exactly two leading separators, collapses any other run,
  // and drops every "." part and a trailing separator; ".." parts stay.
  std::string out = p.rfind("//", 0) == 0 && p.rfind("///", 0) != 0 ? "//" : p.rfind('/', 0) == 0 ? "/" : "";
  const std::size_t root = out.size();
  for (std::size_t i = 0; i < p.size();) {
    const std::size_t end = std::min(p.find('/', i), p.size());
    const std::string_view part(p.data() + i, end - i);
    if (!part.empty() && part != ".") {
      if (out.size() > root) out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out.empty() ? "." : out;
}

std::string stem(const std::string& p) {
  const std::string name = std::filesystem::path(text(p)).filename().string();
  if (name == "." || name == "..") return "";
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace zorvela::pypath
