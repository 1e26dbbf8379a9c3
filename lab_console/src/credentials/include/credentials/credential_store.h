#pragma once
// Secrets (API tokens, provider keys) live in the desktop's credential store,
// never in our files or database.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorvela::credentials {

class CredentialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One named entry of the credential store.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> read() = 0;
  // Tells the two apart: nothing when the entry holds no value, CredentialError
  // (the store's text) when the store itself fails.
  virtual std::optional<std::string> lookup() { return read(); }
  virtual void write(const std::string& secret) = 0;
  virtual void remove() = 0;
};

// The Secret Service (the desktop keyring) over D-Bus, entry `entry` of the
// program's schema. Without a reachable keyring, read() finds nothing while
// lookup(), write() and remove() throw CredentialError.
// The store's text for an entry that holds nothing.
inline constexpr const char* kNoEntryText = "No matching entry was found in the credential store";

std::unique_ptr<CredentialStore> secret_service_entry(const std::string& entry, const std::string& label);

}  // namespace zorvela::credentials
