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
  virtual void write(const std::string& secret) = 0;
  virtual void remove() = 0;
};

// The Secret Service (the desktop keyring) over D-Bus, entry `entry` of the
// program's schema. Without a reachable keyring, read() finds nothing and
// write()/remove() throw CredentialError.
std::unique_ptr<CredentialStore> secret_service_entry(const std::string& entry, const std::string& label);

}  // namespace zorvela::credentials
