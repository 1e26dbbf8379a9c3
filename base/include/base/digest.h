#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela {

// Lowercase hex SHA-256 of bytes, or of a file's content (throws when unreadable).
std::string sha256_hex(std::string_view bytes);
std::string sha256_file_hex(const std::string& path);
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
