#pragma once
// Strict standard Base64 and Ed25519 verification with a raw 32-byte key:
// what release updates and the signed scenario registry both check.
#include <optional>
#include <string>
#include <string_view>

namespace zorvela::signing {

// The standard alphabet with "=" padding and nothing else (no white space);
// none when the text breaks the rule.
std::optional<std::string> decode_standard_base64(std::string_view text);

// 32 bytes that encode a point of the curve (RFC 8032 decoding).
bool ed25519_key_valid(std::string_view raw_key);

// RFC 8032 verification of a 64-byte signature over message.
bool ed25519_verify(std::string_view raw_key, std::string_view signature, std::string_view message);

}  // namespace zorvela::signing
