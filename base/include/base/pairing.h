#pragma once
// The LAN pairing exchange, shared by the worker (which seals the new
// credentials) and the desktop program (which opens them and checks the proof).
#include <string>
#include <string_view>

namespace zorvela::pairing {

// 23 bytes; both sides derive the key with it.
inline constexpr std::string_view kKeyLabel = "zorvela-wnet-pairing-v1";

// SHA-256(label, 0x00, secret): 32 raw bytes.
std::string derive_key(std::string_view secret);

// HMAC-SHA-256 over worker id, fingerprint, client id, token and the role word
// ("owner" or "client"), zero bytes between them; 64 lowercase hex digits.
std::string proof(std::string_view key, std::string_view worker_instance_id, std::string_view certificate_sha256,
                  std::string_view client_instance_id, std::string_view access_token, bool is_owner);

// Base64 of nonce (12 bytes) || ChaCha20-Poly1305 ciphertext || tag (16 bytes).
// Throws std::runtime_error when the cipher fails.
std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext);
// The plaintext; throws std::runtime_error when the text is not a payload
// sealed under this key.
std::string open(std::string_view key, std::string_view payload);

// HMAC-SHA-256 as raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view message);

}  // namespace zorvela::pairing
