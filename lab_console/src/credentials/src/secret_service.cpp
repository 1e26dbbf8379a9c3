/*
 * Keeps secrets in the desktop keyring through libsecret's synchronous calls, so each operation
 * blocks its caller until the keyring answers. An entry object holds only a name and a label, and
 * nothing is contacted until one of its methods runs. Errors become CredentialError by way of
 * take_message, except in read(), which drops them.
 */
#include <libsecret/secret.h>

#include "credentials/credential_store.h"

namespace zorvela::credentials {

namespace {

// The static object gives libsecret a pointer that stays valid for the whole run. The schema name
// takes part in matching, so renaming it would hide the items already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {"org.zorvela.dariza.desktop.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the error: the text is copied before the error is freed, so callers must not
// touch it afterwards. A null error gives "unknown error".
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceEntry : public CredentialStore {
 public:
  SecretServiceEntry(std::string entry, std::string label) : entry_(std::move(entry)), label_(std::move(label)) {}

  std::optional<std::string> read() override {
    GError* error = nullptr;
    // The last nullptr ends the variadic attribute list and must stay.
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "entry", entry_.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
    if (!value) return std::nullopt;
    std::string out(value);
    // The buffer belongs to libsecret's allocator, so it is copied first and then released with
    // the matching function.
    secret_password_free(value);
    return out;
  }

  std::optional<std::string> lookup() override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "entry", entry_.c_str(), nullptr);
    if (error) throw CredentialError("Cannot read the credential: " + take_message(error));
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void write(const std::string& secret) override {
    GError* error = nullptr;
    // Storing under the same attributes replaces the earlier secret instead of adding a second
    // item.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label_.c_str(), secret.c_str(),
                                             nullptr, &error, "entry", entry_.c_str(), nullptr);
    if (!ok || error) throw CredentialError("Cannot store the credential: " + take_message(error));
  }

  void remove() override {
    GError* error = nullptr;
    // The returned flag is ignored because false without an error means that nothing matched.
    // Removing a missing entry therefore succeeds, which delete_wnet_credential relies on.
    secret_password_clear_sync(schema(), nullptr, &error, "entry", entry_.c_str(), nullptr);
    if (error) throw CredentialError("Cannot remove the credential: " + take_message(error));
  }

 private:
  std::string entry_, label_;
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_entry(const std::string& entry, const std::string& label) {
  return std::make_unique<SecretServiceEntry>(entry, label);
}

}  // namespace zorvela::credentials
