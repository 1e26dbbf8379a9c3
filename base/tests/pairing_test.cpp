#include <gtest/gtest.h>

#include <stdexcept>

#include "base/digest.h"
#include "base/pairing.h"

namespace pairing = zorvela::pairing;

// One vector, computed apart from this code (Python's hashlib, hmac and the
// cryptography package), that both the sealing and the opening side must meet.
TEST(Pairing, FixedVector) {
  EXPECT_EQ(pairing::kKeyLabel.size(), 23u);
  const std::string key = pairing::derive_key("lab-secret-1234");
  EXPECT_EQ(zorvela::hex_encode(key), "2b0898b22b1317e054eca709a3acea2cae8cc43cea02b2e99369fdc867e4978d");
  EXPECT_EQ(
      pairing::proof(key, "worker-1", std::string(64, 'f'), "client-1", "zwtk_0123456789abcdef0123456789abcdef", true),
      "c0ad452b52fb4afe8b5db8ba663c468ad6cf20a4c21e1cb7c552ec3ef0f041d2");
  std::string nonce;
  for (char c = 0; c < 12; ++c) nonce.push_back(c);
  const std::string sealed = pairing::seal(key, nonce, R"({"access_token":"t"})");
  EXPECT_EQ(sealed, "AAECAwQFBgcICQoLXXf7Dj/BUqz+G75z3otQ630W1mjLyVTLRH5Qem+rCHvNSLox");
  EXPECT_EQ(pairing::open(key, sealed), R"({"access_token":"t"})");
  // Another key, or one changed byte, does not open.
  EXPECT_THROW(pairing::open(pairing::derive_key("other-secret"), sealed), std::runtime_error);
  std::string raw = zorvela::base64_decode(sealed);
  raw[14] ^= 1;
  EXPECT_THROW(pairing::open(key, zorvela::base64_encode(raw)), std::runtime_error);
}
