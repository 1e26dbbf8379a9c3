#include "base/signing.h"

#include <cctype>
#include <memory>

#include <openssl/evp.h>

#include "base/digest.h"

namespace zorvela::signing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

Key raw_key(std::string_view raw) {
  return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                         raw.size()),
             EVP_PKEY_free);
}

}  // namespace

std::optional<std::string> decode_standard_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const auto pad = text.find('=');
  if (pad != std::string_view::npos &&
      (pad < text.size() - 2 || text.find_first_not_of('=', pad) != std::string_view::npos))
    return std::nullopt;
  const std::size_t body = pad == std::string_view::npos ? text.size() : pad;
  for (std::size_t i = 0; i < body; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  }
  try {
    return base64_decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ed25519_key_valid(std::string_view raw) { return raw.size() == 32 && raw_key(raw) != nullptr; }

bool ed25519_verify(std::string_view raw, std::string_view signature, std::string_view message) {
  if (raw.size() != 32 || signature.size() != 64) return false;
  Key pkey = raw_key(raw);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace zorvela::signing
