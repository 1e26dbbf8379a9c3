/*
 * Turns a pairing secret into a key, then uses a key either to authenticate a set of identifiers
 * with HMAC or to encrypt a payload with ChaCha20-Poly1305. A sealed payload is the base64 of
 * nonce, ciphertext and tag in that order, so open needs nothing but the key and the text.
 * Failures in OpenSSL surface as std::runtime_error, not as an empty result.
 */
#include "base/pairing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

#include "base/digest.h"

namespace zorvela::pairing {

namespace {
// Frees the context on the throwing paths too. EVP_CIPHER_CTX_free accepts null, so a failed
// allocation needs no extra case here.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

std::string derive_key(std::string_view secret) {
  std::string input(kKeyLabel);
  input.push_back('\0');
  input.append(secret);
  auto raw = sha256_raw(input);
  return std::string(raw.begin(), raw.end());
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(message), message.size(), out, &len))
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string proof(std::string_view key, std::string_view worker_instance_id, std::string_view certificate_sha256,
                  std::string_view client_instance_id, std::string_view access_token, bool is_owner) {
  std::string message;
  for (std::string_view part : {worker_instance_id, certificate_sha256, client_instance_id, access_token}) {
    message.append(part);
    // The NUL closes each part: without it "ab" then "c" would give the same message as "a" then
    // "bc".
    message.push_back('\0');
  }
  // The role is authenticated as well, so a client's proof does not match an owner's over the same
  // values.
  message += is_owner ? "owner" : "client";
  return hex_encode(hmac_sha256(key, message));
}

// The caller supplies the nonce and must not use one twice under the same key.
std::string seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (key.size() != 32 || nonce.size() != 12) throw std::runtime_error("pairing key or nonce of the wrong size");
  CipherCtx c;
  std::string out(nonce);
  // Room for 12 bytes of nonce, the ciphertext, which is as long as the plaintext, and 16 bytes of
  // tag: 100 bytes in give 128.
  out.resize(12 + plaintext.size() + 16);
  int len = 0;
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data() + 12), &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data() + 12 + len), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plaintext.size()) != 1)
    throw std::runtime_error("cannot seal the pairing payload");
  return base64_encode(out);
}

std::string open(std::string_view key, std::string_view payload) {
  std::string raw = base64_decode(payload);
  if (key.size() != 32 || raw.size() < 28) throw std::runtime_error("pairing payload is malformed");
  // Nonce and tag take 28 bytes, so 128 raw bytes leave 100, and exactly 28 mean an empty
  // plaintext.
  const std::size_t n = raw.size() - 28;
  std::string tag = raw.substr(12 + n);
  CipherCtx c;
  std::string out(n, '\0');
  int len = 0;
  // The tag has to be set before EVP_DecryptFinal_ex, which checks it. Until that call succeeds,
  // out holds unverified bytes, and the throw discards them.
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(raw.substr(0, 12))) != 1 ||
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                        bytes(std::string_view(raw).substr(12, n)), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data() + len), &len) != 1)
    throw std::runtime_error("pairing payload does not open under this key");
  return out;
}

}  // namespace zorvela::pairing
