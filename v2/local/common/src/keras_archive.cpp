/*
 * Opens a zip archive read-only through libzip, lists its members and unpacks single members into
 * memory. The handle opened in the constructor serves all later calls and is dropped in the
 * destructor. Reading by name looks up the index and hands over to reading by index, which checks
 * the declared size against the packed size before it unpacks. Failures throw runtime_error; a
 * name that isn't located gives nullopt.
 */
#include "keras_archive.h"

#include <algorithm>
#include <stdexcept>

#include <sys/stat.h>
#include <zip.h>

namespace zorvela::keras::detail {

namespace {
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // Copied into a std::string before zip_error_fini, which frees the text that zip_error_strerror
  // returned.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}
}  // namespace

ZipReader::ZipReader(const std::string& path) : path_(path) {
  int code = 0;
  archive_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive_) {
    throw std::runtime_error("cannot open model archive " + path + ": " + zip_error_text(code));
  }
}

ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

std::vector<ZipEntry> ZipReader::entries() const {
  std::vector<ZipEntry> out;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) throw std::runtime_error("cannot read member names of " + path_);
    ZipEntry entry;
    entry.name = name;
    entry.index = static_cast<std::uint64_t>(i);
    entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, entry.index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // For Unix entries the upper 16 bits hold the file mode: attributes 0xA1FF0000 give 0xA1FF,
      // octal 120777, a symlink.
      const mode_t mode = static_cast<mode_t>(attributes >> 16);
      entry.is_link = S_ISLNK(mode);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string ZipReader::read(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
    throw std::runtime_error("cannot read a member of " + path_);
  }
  const std::string name = stat.name ? stat.name : "#" + std::to_string(index);
  // The declared size is the archive's word, not its bytes: a stored member
  // holds exactly what it takes up, and deflate packs at most about 1032 to 1.
  // Within that, the buffer grows only with the bytes that actually come.
  const bool stored = (stat.valid & ZIP_STAT_COMP_METHOD) && stat.comp_method == ZIP_CM_STORE;
  // With 1000 packed bytes a deflated member may declare up to 1064 * 1100 + 1099 = 1171499 bytes;
  // one more is refused.
  if ((stat.valid & ZIP_STAT_COMP_SIZE) &&
      (stored ? stat.size != stat.comp_size : stat.size / 1100 > stat.comp_size + 64)) {
    throw std::runtime_error("cannot read member " + name + " of " + path_ + ": it declares " +
                             std::to_string(stat.size) + " bytes, more than its " + std::to_string(stat.comp_size) +
                             " stored bytes can hold");
  }
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (!file) throw std::runtime_error("cannot read member " + name + " of " + path_);
  std::string data;
  char chunk[1 << 16];
  zip_int64_t got = 0;
  while (data.size() < stat.size) {
    const zip_uint64_t want = std::min<zip_uint64_t>(sizeof chunk, stat.size - data.size());
    got = zip_fread(file, chunk, want);
    if (got <= 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  zip_fclose(file);
  // A member that ends early leaves got at 0 with data too short, so both the error code and the
  // length are tested. An empty member skips the loop and gives an empty string.
  if (got < 0 || data.size() != stat.size) throw std::runtime_error("cannot read member " + name + " of " + path_);
  return data;
}

std::optional<std::string> ZipReader::read(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return read(static_cast<std::uint64_t>(index));
}

}  // namespace zorvela::keras::detail
