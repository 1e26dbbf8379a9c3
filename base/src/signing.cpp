/*
 * Decodes strict base64 and checks Ed25519 public keys and signatures through OpenSSL. Keys and
 * signatures are passed as raw bytes, so their base64 text has to be decoded first. Malformed
 * input comes back as false or an empty optional, not as an exception.
 */
#include "base/signing.h"

#include <cctype>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/digest.h"

namespace zorvela::signing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// The result is null when OpenSSL refuses the bytes, for instance for a wrong length, so callers
// must test it.
Key raw_key(std::string_view raw) {
  return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()),
                                         raw.size()),
             EVP_PKEY_free);
}

// RFC 8032 5.1.3: the encoding names a point of the curve (y below p, and
// (y^2 - 1) / (d y^2 + 1) a square, not zero when the sign bit is set).
// OpenSSL takes any 32 bytes and only fails later, at verification.
bool ed25519_point_decompresses(std::string_view raw) {
  using Bn = std::unique_ptr<BIGNUM, void (*)(BIGNUM*)>;
  auto bn = [] { return Bn(BN_new(), BN_free); };
  std::unique_ptr<BN_CTX, void (*)(BN_CTX*)> ctx(BN_CTX_new(), BN_CTX_free);
  unsigned char le[32];
  // Reads 32 bytes without looking at the size. ed25519_key_valid tests the length first, and the
  // order of its conditions must stay that way.
  for (std::size_t i = 0; i < 32; ++i) le[i] = static_cast<unsigned char>(raw[i]);
  // The bytes are little-endian, so the top bit of the last one is bit 255. It holds the sign of x
  // and must be cleared before the other 255 bits are read as y.
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), one = bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !one) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19) || !BN_lebin2bn(le, 32, y.get()) || !BN_one(one.get()))
    return false;
  // A y of p or more would be a second spelling of a smaller one: p + 1 would stand for 1.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // Builds d in steps: the inverse of 121666, times 121665, then p minus that for the negative
  // sign.
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) ||
      !BN_set_word(d.get(), 121665) || !BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()))
    return false;
  // t is y^2, u is y^2 - 1, v is d y^2 + 1, and x2 is u / v. The inverse exists for every y: -1 is
  // a square modulo p and d isn't, so v can't be zero.
  if (!BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) ||
      !BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get()))
    return false;
  // x is zero when y is 1 or -1. Zero has no negative counterpart, so a set sign bit names no
  // point there.
  if (BN_is_zero(x2.get())) return !sign;
  Bn x(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()), BN_free);
  if (!x) ERR_clear_error();  // "not a square" must not reach a later TLS error
  return x != nullptr;
}

}  // namespace

std::optional<std::string> decode_standard_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const auto pad = text.find('=');
  // Allows one or two = signs, at the very end. "QQ==" has its first at 2 and passes, "Q===" has
  // it at 1 and fails, and "QQ=A" fails on the character after it. The length test above makes
  // size at least 4, so the subtraction can't wrap.
  if (pad != std::string_view::npos &&
      (pad < text.size() - 2 || text.find_first_not_of('=', pad) != std::string_view::npos))
    return std::nullopt;
  const std::size_t body = pad == std::string_view::npos ? text.size() : pad;
  for (std::size_t i = 0; i < body; ++i) {
    const char c = text[i];
    // Spaces, line breaks and the URL alphabet's - and _ are refused here, before the decoder sees
    // them.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  }
  try {
    return base64_decode(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ed25519_key_valid(std::string_view raw) {
  return raw.size() == 32 && ed25519_point_decompresses(raw) && raw_key(raw) != nullptr;
}

bool ed25519_verify(std::string_view raw, std::string_view signature, std::string_view message) {
  if (raw.size() != 32 || signature.size() != 64) return false;
  Key pkey = raw_key(raw);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing. OpenSSL therefore takes the whole
  // message in one call, with no update steps.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The result can be 0 for a mismatch or negative for another error, so it is compared with 1 and
  // not used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace zorvela::signing
