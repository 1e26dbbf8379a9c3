/*
 * Builds .npy images in memory and writes them to disk, alone or as the members of a .npz archive.
 * Values packed by float64_bytes or int32_bytes are wrapped by npy_bytes, under a descr and shape
 * that must match them, and the image then goes to write_npy or write_npz. The header is always
 * format 1.0 with row-major order, and the packers emit little-endian bytes whatever the host.
 */
#include <zip.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/atomic_file.h"
#include "common/npy_file.h"

namespace zorvela::npy_file {

namespace {

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  // A one-axis shape needs the comma to be a Python tuple: (3,) rather than (3), while no axes
  // give ().
  if (shape.size() == 1) s += ",";
  return s + ")";
}

std::string header(const std::string& descr, const std::vector<std::size_t>& shape) {
  std::string h = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
  // Room for the first axis to grow to 21 digits, as the saver leaves it.
  if (!shape.empty()) h.append(21 - std::to_string(shape[0]).size(), ' ');
  const std::size_t used = 6 + 2 + 2 + h.size() + 1;
  // Pads so that the data starts at a multiple of 64. For '<f8' and shape (3,) h has 77 characters
  // here, used is 88, and 40 spaces bring the header's end to 128.
  h.append((64 - used % 64) % 64, ' ');
  h.push_back('\n');
  std::string out = "\x93NUMPY\x01";
  out.push_back('\0');
  out.push_back(static_cast<char>(h.size() & 0xff));
  out.push_back(static_cast<char>((h.size() >> 8) & 0xff));
  return out + h;
}

}  // namespace

std::string npy_bytes(const std::string& descr, const std::vector<std::size_t>& shape, std::string_view raw) {
  return header(descr, shape) + std::string(raw);
}

std::string npy_object_bytes(const std::vector<std::size_t>& shape, std::string_view pickled_array) {
  return header("|O", shape) + std::string(pickled_array);
}

std::string float64_bytes(const std::vector<double>& values) {
  std::string out(values.size() * 8, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t u;
    std::memcpy(&u, &values[i], 8);
    for (int k = 0; k < 8; ++k) out[i * 8 + k] = static_cast<char>((u >> (8 * k)) & 0xff);
  }
  return out;
}

std::string int32_bytes(const std::vector<std::int32_t>& values) {
  std::string out(values.size() * 4, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto u = static_cast<std::uint32_t>(values[i]);
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<char>((u >> (8 * k)) & 0xff);
  }
  return out;
}

void write_npy(const std::filesystem::path& path, std::string_view image) { fs::atomic_write(path.string(), image); }

void write_npz(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  const std::string temp = fs::unique_temp_sibling(path.string());
  int err = 0;
  zip_t* z = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    const std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error("cannot write " + path.string() + ": " + why);
  }
  // The text from zip_strerror belongs to z; it is copied into why before zip_discard frees z.
  auto fail = [&](const std::string& why) {
    zip_discard(z);
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot write " + path.string() + ": " + why);
  };
  for (const auto& [name, image] : members) {
    // The last argument leaves the buffer with the caller, and libzip reads it only in zip_close,
    // so members must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, image.data(), image.size(), 0);
    if (!src) fail(zip_strerror(z));
    const zip_int64_t index = zip_file_add(z, (name + ".npy").c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A successful add takes over src; after a failed one it is still ours to free.
      zip_source_free(src);
      fail(zip_strerror(z));
    }
    // 1980-01-01 00:00, the earliest a zip entry holds: the same bytes every time.
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0 ||
        zip_file_set_dostime(z, static_cast<zip_uint64_t>(index), 0, (0 << 9) | (1 << 5) | 1, 0) != 0)
      fail(zip_strerror(z));
  }
  // The members' bytes are written here. A failed close leaves z allocated, so fail can still
  // discard it.
  if (zip_close(z) != 0) fail(zip_strerror(z));
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
  }
}

}  // namespace zorvela::npy_file
