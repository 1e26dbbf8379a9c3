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
