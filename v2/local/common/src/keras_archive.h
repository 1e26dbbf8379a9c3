#pragma once
// Zip access shared by the Keras reader and the archive repair (private to zorvela_common).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace zorvela::keras::detail {

struct ZipEntry {
  std::string name;
  std::uint64_t index = 0;
  bool is_directory = false;
  bool is_link = false;  // a Unix symlink entry
};

class ZipReader {
 public:
  explicit ZipReader(const std::string& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::vector<ZipEntry> entries() const;
  // Whole content of a member by exact name; nullopt when there is none.
  std::optional<std::string> read(const std::string& name) const;
  std::string read(std::uint64_t index) const;

 private:
  std::string path_;
  struct zip* archive_ = nullptr;
};

}  // namespace zorvela::keras::detail
