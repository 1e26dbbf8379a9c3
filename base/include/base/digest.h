#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela {

// Lowercase hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);
// Exactly 64 hexadecimal digits, either case; the second a-f only.
bool is_sha256_hex(std::string_view text) noexcept;
bool is_lower_sha256_hex(std::string_view text) noexcept;

// Why a file could not be digested. Opening reads in the shape of Python's
// OSError ("[Errno 2] No such file or directory (os error 2): 'a.bin'"), a
// later failure (a folder, say) as "cannot read <path>"; code() is the errno.
class FileReadError : public std::runtime_error {
 public:
  FileReadError(const std::string& path, int code, bool opening);
  int code() const noexcept { return code_; }
  const std::string& path() const noexcept { return path_; }
  bool opening() const noexcept { return opening_; }

 private:
  std::string path_;
  int code_;
  bool opening_;
};

// Lowercase hex SHA-256 of a file's content, read to its end; throws
// FileReadError. bytes, when given, receives the length read.
std::string sha256_file_hex(const std::string& path, std::uint64_t* bytes = nullptr);
// The same, or nullopt when the file cannot be read whole.
std::optional<std::string> try_sha256_file_hex(const std::string& path, std::uint64_t* bytes = nullptr);
std::vector<std::uint8_t> sha256_raw(std::string_view bytes);

// SHA-256 over bytes given piece by piece (a stream being copied, say).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lowercase hex of everything given so far; the object is spent afterwards.
  std::string hex();

 private:
  void* ctx_;
};

std::string base64_encode(std::string_view bytes, bool url_safe = false, bool pad = true);
// Accepts both alphabets and missing padding; throws std::invalid_argument on bad text.
std::string base64_decode(std::string_view text);

// Cryptographically random bytes (OpenSSL).
std::string random_bytes(std::size_t count);
// Random UUID version 4, lowercase with hyphens.
std::string uuid4();
// Lowercase hex of arbitrary bytes.
std::string hex_encode(std::string_view bytes);

// Compares without an early exit, for tokens and secrets.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zorvela
