#pragma once
#include <string>
#include <string_view>

namespace zorvela::fs {

struct AtomicWriteOptions {
  // Fixed temporary name (a sibling in the same folder), e.g. "performance.json.tmp".
  // Empty: a unique sibling name, so that concurrent writers never share one.
  std::string temp_name;
  bool fsync = false;
};

// Writes data to a temporary sibling, flushes it and renames it over path.
// Readers see the old or the new content, never a torn file. Throws std::runtime_error.
void atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// A unique temporary sibling name for path (same folder, hidden, ".tmp" suffix).
std::string unique_temp_sibling(const std::string& path);

// Whole-file read; throws std::runtime_error naming the path when it cannot be read.
std::string read_file(const std::string& path);

}  // namespace zorvela::fs
