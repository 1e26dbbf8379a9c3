#include <gtest/gtest.h>

#include <cstdlib>

#include "credentials/credential_store.h"
#include "credentials/entries.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace zc = zorvela::credentials;

// Runs inside a private D-Bus session with an unlocked keyring (see the
// test's command in CMakeLists.txt); without a session bus it fails, not skips.
TEST(SecretService, StoresReadsAndRemovesAnEntry) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tests/run_in_keyring.sh";
  auto entry = zc::secret_service_entry("test_entry", "Zorvela Dariza test entry");
  entry->remove();
  EXPECT_FALSE(entry->read());
  entry->write("s3cret token");
  EXPECT_EQ(entry->read(), "s3cret token");
  entry->write("replaced");
  EXPECT_EQ(entry->read(), "replaced");
  entry->remove();
  EXPECT_FALSE(entry->read());
  entry->remove();
}

TEST(SecretService, LookupTellsNoEntryFromAStoreFailure) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tests/run_in_keyring.sh";
  auto entry = zc::service_account_entry(zc::kWnetIdentityService, "lookup-worker-1");
  EXPECT_FALSE(entry->lookup());
  EXPECT_EQ(zorvela::testing::failure_of<zc::CredentialError>([&] { zc::read_required(*entry); }), zc::kNoEntryText);
  entry->write("fingerprint");
  EXPECT_EQ(zc::read_required(*entry), "fingerprint");
  for (const char* blank : {"", "  "}) {
    EXPECT_EQ(zorvela::testing::failure_of<zc::CredentialError>([&] { zc::wnet_credential_entry(blank); }),
              "Worker id is required");
    EXPECT_EQ(zorvela::testing::failure_of<zc::CredentialError>([&] { zc::wnet_identity_entry(blank); }),
              "Worker id is required");
  }
  zc::delete_wnet_credential(" lookup-worker-1 ");
  EXPECT_FALSE(entry->lookup());
}

TEST(CredentialEntries, AStoreThatCannotBeReachedIsAFailureNotAnEmptyEntry) {
  zorvela::testing::ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.unset("DISPLAY");
  env.set("XDG_RUNTIME_DIR", "/nonexistent");
  auto entry = zc::service_account_entry(zc::kWnetCredentialService, "unreachable-worker");
  EXPECT_FALSE(entry->read());
  EXPECT_THROW(entry->lookup(), zc::CredentialError);
}

namespace {

// An entry in memory whose operations can be made to fail.
struct MemoryEntry : zc::CredentialStore {
  std::optional<std::string> value;
  bool fail_write = false, fail_remove = false;
  std::optional<std::string> read() override { return value; }
  void write(const std::string& secret) override {
    if (fail_write) throw zc::CredentialError("Cannot store the credential: store is gone");
    value = secret;
  }
  void remove() override {
    if (fail_remove) throw zc::CredentialError("Cannot remove the credential: store is locked");
    value.reset();
  }
};

}  // namespace

// A failed identity removal is reported with its own text; the token goes
// back when it can, and a failed put-back does not hide the first failure.
TEST(CredentialEntries, AFailedIdentityRemovalIsWhatTheCallerHears) {
  MemoryEntry token, identity;
  zc::remove_credential_pair(token, identity);  // nothing stored: no failure
  token.value = "tok";
  identity.value = "fp";
  identity.fail_remove = true;
  EXPECT_EQ(zorvela::testing::failure_of<zc::CredentialError>([&] { zc::remove_credential_pair(token, identity); }),
            "Cannot remove the credential: store is locked");
  EXPECT_EQ(token.value, "tok");
  token.fail_write = true;
  EXPECT_EQ(zorvela::testing::failure_of<zc::CredentialError>([&] { zc::remove_credential_pair(token, identity); }),
            "Cannot remove the credential: store is locked");
  EXPECT_FALSE(token.value);
  EXPECT_EQ(identity.value, "fp");
}
