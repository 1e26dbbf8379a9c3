/*
 * Maps each kind of secret to a named store entry and adds the rules that reach beyond a single
 * entry. The factories check the id and go through service_account_entry, which leaves the storage
 * itself to secret_service_entry. On top of them sit the paired removal of a worker's two entries
 * and the reading of the cloud session.
 */
#include "credentials/entries.h"

#include <optional>

#include "base/text.h"

namespace zorvela::credentials {

namespace {

// Blank after Unicode white space is dropped at both ends, as the desktop's
// records judge texts (an ideographic space alone is blank too).
bool blank(const std::string& s) { return text::trim_unicode(s).empty(); }

}  // namespace

// Service "zorvela-fish-wnet" with account "w1" gives the entry "zorvela-fish-wnet/w1". Secrets
// are found again by this exact text, so changing its form would orphan those already stored.
std::unique_ptr<CredentialStore> service_account_entry(const std::string& service, const std::string& account) {
  return secret_service_entry(service + "/" + account, "Zorvela Dariza " + service + " " + account);
}

std::unique_ptr<CredentialStore> llm_secret_entry(const std::string& profile_id) {
  if (blank(profile_id)) throw CredentialError("profile id is required");
  // The id is trimmed only for the check, so "p1" and " p1" are different entries, unlike worker
  // ids.
  return service_account_entry(kLlmService, profile_id);
}

std::unique_ptr<CredentialStore> llm_origin_entry(const std::string& profile_id) {
  if (blank(profile_id)) throw CredentialError("profile id is required");
  return service_account_entry(kLlmOriginService, profile_id);
}

std::unique_ptr<CredentialStore> wnet_credential_entry(const std::string& worker_id) {
  const std::string id(text::trim_unicode(worker_id));
  if (id.empty()) throw CredentialError("Worker id is required");
  return service_account_entry(kWnetCredentialService, id);
}

std::unique_ptr<CredentialStore> wnet_identity_entry(const std::string& worker_id) {
  const std::string id(text::trim_unicode(worker_id));
  if (id.empty()) throw CredentialError("Worker id is required");
  return service_account_entry(kWnetIdentityService, id);
}

std::string read_required(CredentialStore& entry) {
  auto value = entry.lookup();
  if (!value) throw CredentialError(kNoEntryText);
  return *value;
}

void remove_credential_pair(CredentialStore& credential, CredentialStore& identity) {
  // Has to be read before the removal, as afterwards there is no value left to put back.
  const std::optional<std::string> kept = credential.read();
  credential.remove();
  try {
    identity.remove();
  } catch (const CredentialError&) {
    // The identity's failure is what the caller hears, whether or not the
    // credential could be put back.
    if (kept) {
      try {
        credential.write(*kept);
      } catch (const CredentialError&) {
      }
    }
    // The inner handler has ended by now, so this rethrows the identity's exception, not that of a
    // failed write.
    throw;
  }
}

void delete_wnet_credential(const std::string& worker_id) {
  // Both entries are made before anything is removed, so a blank id throws with the store
  // untouched.
  auto credential = wnet_credential_entry(worker_id);
  auto identity = wnet_identity_entry(worker_id);
  remove_credential_pair(*credential, *identity);
}

std::unique_ptr<CredentialStore> cloud_session_entry() {
  return service_account_entry(kCloudSessionService, kCloudSessionAccount);
}

std::string serialize_cloud_session(const CloudAuthSession& session) { return records::to_text(session); }

std::optional<CloudAuthSession> read_cloud_session() {
  // Uses read(), so a keyring that cannot be reached looks like no session rather than an error.
  auto stored = cloud_session_entry()->read();
  if (!stored) return std::nullopt;
  CloudAuthSession session;
  try {
    session = records::from_text<CloudAuthSession>(*stored);
  } catch (const std::exception&) {
    throw CredentialError("The stored cloud session is damaged. Sign in again.");
  }
  // One token that is not blank is enough for a session.
  if (blank(session.access_token) && blank(session.refresh_token)) return std::nullopt;
  return session;
}

}  // namespace zorvela::credentials
