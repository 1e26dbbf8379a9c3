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
