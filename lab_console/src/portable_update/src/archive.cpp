#include "portable_update/archive.h"

#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/text.h"
#include "records/scenario.h"

namespace zorvela::update {

namespace fsys = std::filesystem;

namespace {

constexpr zip_int64_t kMaxEntries = 20000;
constexpr std::uint64_t kMaxExtracted = 3000000000ull;
constexpr const char* kManifestSchema = "zorvela-portable-runtime-manifest-v1";

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::vector<std::string> split_any(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// Which entries' names, as the central directory stores them, hold a NUL:
// the library gives a name as a C string, cut at its first NUL. Empty when
// the directory is not where its end record says (data before the archive):
// the names are then the library's.
std::vector<bool> names_with_nul(std::string_view zip, zip_int64_t count) {
  const std::size_t n = zip.size();
  if (n < 22) return {};
  std::size_t end = std::string_view::npos;
  for (std::size_t at = n - 22 + 1; at-- > 0 && n - at <= 22 + 65535;)
    if (zip.compare(at, 4, "PK\x05\x06") == 0) {
      end = at;
      break;
    }
  if (end == std::string_view::npos) return {};
  std::uint64_t offset = le(zip, end + 16, 4);
  if (offset == 0xFFFFFFFFu || le(zip, end + 10, 2) == 0xFFFFu) {
    // Zip64: the locator just before the end record names the zip64 end record.
    if (end < 20 || zip.compare(end - 20, 4, "PK\x06\x07") != 0) return {};
    const std::uint64_t record = le(zip, end - 20 + 8, 8);
    if (record > n || n - record < 56 || zip.compare(record, 4, "PK\x06\x06") != 0) return {};
    offset = le(zip, record + 48, 8);
  }
  std::vector<bool> out;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (offset > n || n - offset < 46 || zip.compare(offset, 4, "PK\x01\x02") != 0) return {};
    const std::uint64_t name = le(zip, offset + 28, 2), extra = le(zip, offset + 30, 2),
                        comment = le(zip, offset + 32, 2);
    if (n - offset - 46 < name) return {};
    out.push_back(zip.substr(offset + 46, name).find('\0') != std::string_view::npos);
    offset += 46 + name + extra + comment;
  }
  return out;
}

fsys::path join(const fsys::path& base, const std::vector<std::string>& parts) {
  fsys::path p = base;
  for (const auto& part : parts) p /= part;
  return p;
}

}  // namespace

std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  for (auto& part : split_any(path))
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  return out;
}

void extract_update_archive(std::string_view archive, const fsys::path& destination) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) fail(std::string("The update archive cannot be opened: ") + zip_error_strerror(&error));
  zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!za) {
    zip_source_free(source);
    const std::string cause = zip_error_strerror(&error);
    zip_error_fini(&error);
    fail("The update archive cannot be opened: " + cause);
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count > kMaxEntries) fail("The update archive contains too many files.");

  const std::vector<bool> nul_names = names_with_nul(archive, count);
  std::uint64_t total = 0;
  std::vector<char> buffer(8192);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (!file) fail(std::string("The update archive is damaged: ") + zip_error_strerror(zip_get_error(za)));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file_guard(file, zip_fclose);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      fail(std::string("The update archive is damaged: ") + zip_error_strerror(zip_get_error(za)));
    // Only stored and deflated entries belong to a release; the library would read others too.
    if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
      zip_error_t unsupported;
      zip_error_init_with_code(&unsupported, ZIP_ER_COMPNOTSUPP);
      const std::string cause = zip_error_strerror(&unsupported);
      zip_error_fini(&unsupported);
      fail("The update archive is damaged: " + cause);
    }
    const std::string name = st.name;
    const bool nul = static_cast<std::size_t>(i) < nul_names.size() && nul_names[static_cast<std::size_t>(i)];
    if (nul || !is_safe_relative_path(name)) fail("The update archive contains an unsafe path.");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    const bool unix_mode =
        zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX;
    if (unix_mode && ((attributes >> 16) & 0xF000) == 0xA000)
      fail("Symbolic links are not allowed in update archives.");
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total = (total > UINT64_MAX - size) ? UINT64_MAX : total + size;
    if (total > kMaxExtracted) fail("The extracted update is larger than the allowed limit.");

    const auto target = join(destination, path_components(name));
    std::error_code ec;
    if (name.back() == '/' || name.back() == '\\') {
      fsys::create_directories(target, ec);
      if (ec) fail("Cannot create update directory: " + ec.message());
      continue;
    }
    fsys::create_directories(target.parent_path(), ec);
    if (ec) fail("Cannot create update directory: " + ec.message());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) fail("Cannot write staged update: " + std::string(std::strerror(errno)));
    while (true) {
      const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
      if (n < 0) fail(std::string("Cannot extract staged update: ") + zip_error_strerror(zip_file_get_error(file)));
      if (n == 0) break;
      out.write(buffer.data(), n);
      if (!out) fail("Cannot extract staged update: " + std::string(std::strerror(errno)));
    }
    out.close();
    if (!out) fail("Cannot extract staged update: " + std::string(std::strerror(errno)));
    // Programs of the release must stay executable after extraction.
    if (unix_mode && ((attributes >> 16) & 0111)) {
      fsys::permissions(target,
                        fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::group_exec |
                            fsys::perms::others_read | fsys::perms::others_exec,
                        ec);
      if (ec) fail("Cannot extract staged update: " + ec.message());
    }
  }
}

void verify_runtime_manifest(const fsys::path& payload, const std::string& version) {
  std::string text;
  try {
    text = fs::read_file((payload / "runtime-manifest.json").string());
  } catch (const std::exception& e) {
    fail(std::string("The signed artifact has no runtime manifest: ") + e.what());
  }
  // The manifest is UTF-8 text; other bytes are not one at all.
  if (auto cause = text::utf8_decode_error(text)) fail("The signed artifact has no runtime manifest: " + *cause);
  // Decoded as the runtime manifest record, so a missing key or a value of
  // the wrong type is named by the reader, with its position.
  records::RuntimeManifest manifest;
  try {
    manifest = records::from_text<records::RuntimeManifest>(text);
  } catch (const records::DecodeError& e) {
    fail(std::string("The signed runtime manifest is invalid: ") + e.what());
  }
  if (manifest.schema != kManifestSchema || manifest.version != version)
    fail("The signed runtime manifest does not match the requested version.");
  if (manifest.files.empty()) fail("The signed runtime manifest contains no files.");

  std::set<std::vector<std::string>> seen;
  for (const auto& f : manifest.files) {
    const std::string& path = f.path;
    std::string windows = path;
    for (char& c : windows)
      if (c == '/') c = '\\';
    if (!is_safe_relative_path(windows) || !seen.insert(path_components(windows)).second)
      fail("The signed runtime manifest contains an unsafe or duplicate path.");
    const std::string& digest = f.sha256;
    if (!is_sha256_hex(digest)) fail("The signed runtime manifest contains an invalid file checksum.");
    const auto file = join(payload, path_components(windows));
    std::error_code ec;
    const auto status = fsys::symlink_status(file, ec);
    if (ec || status.type() == fsys::file_type::not_found) fail("The signed runtime file is missing: " + path);
    if (status.type() != fsys::file_type::regular || fsys::file_size(file, ec) != f.bytes || ec)
      fail("The signed runtime file size is invalid: " + path);
    std::string content;
    try {
      content = fs::read_file(file.string());
    } catch (const std::exception& e) {
      fail("Cannot verify runtime file " + path + ": " + e.what());
    }
    if (sha256_hex(content) != text::lower(digest)) fail("The signed runtime file checksum is invalid: " + path);
  }
}

}  // namespace zorvela::update
