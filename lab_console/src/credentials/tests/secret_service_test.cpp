#include <gtest/gtest.h>

#include <cstdlib>

#include "credentials/credential_store.h"

namespace zc = zorvela::credentials;

// Runs inside a private D-Bus session with an unlocked keyring (see the
// test's command in CMakeLists.txt); skipped when no session bus is there.
TEST(SecretService, StoresReadsAndRemovesAnEntry) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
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
