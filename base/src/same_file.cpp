/*
 * Decides whether two paths lead to one file, and throws std::invalid_argument when an output
 * would land on an input or on another output.
 */
#include "base/same_file.h"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

namespace zorvela::fs {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec_a, ec_b;
  // weakly_canonical resolves the part of the path that exists and tidies the rest, so two
  // spellings of an output that isn't there yet still match.
  const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec_a), ec_a);
  const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec_b), ec_b);
  if (!ec_a && !ec_b && ca == cb) return true;
  // Hard links and other names of one file.
  struct stat sa {
  }, sb{};
  // Both files must exist for this test. Inode numbers are unique only within one device, so the
  // device has to match as well.
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void refuse_output_over_input(const std::vector<NamedPath>& outputs, const std::vector<NamedPath>& inputs) {
  for (const auto& out : outputs)
    for (const auto& in : inputs)
      if (same_file(out.path, in.path))
        throw std::invalid_argument(out.what + " is the same file as " + in.what + ": " + out.path.string());
  // Two outputs on one file: the one written last would replace the other.
  for (std::size_t i = 0; i < outputs.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (same_file(outputs[i].path, outputs[j].path))
        throw std::invalid_argument(outputs[i].what + " is the same file as " + outputs[j].what + ": " +
                                    outputs[i].path.string());
}

}  // namespace zorvela::fs
