#pragma once
// The named entries of the credential store: a service and an account, kept
// as one entry "<service>/<account>" of the program's schema (service names
// hold no "/", so the pair reads back unambiguously).
#include <memory>
#include <optional>
#include <string>

#include "base/record_codec.h"
#include "credentials/credential_store.h"

namespace zorvela::credentials {

inline constexpr const char* kLlmService = "zorvela-vision-llm";
inline constexpr const char* kWnetCredentialService = "zorvela-fish-wnet";
inline constexpr const char* kWnetIdentityService = "zorvela-fish-wnet-identity";

std::unique_ptr<CredentialStore> service_account_entry(const std::string& service, const std::string& account);

// The assistant key of one provider profile, its id as given; throws
// CredentialError "profile id is required" for a blank id.
std::unique_ptr<CredentialStore> llm_secret_entry(const std::string& profile_id);
// The gateway origin (scheme://host:port) a profile's key was first used with.
inline constexpr const char* kLlmOriginService = "zorvela-vision-llm-origin";
std::unique_ptr<CredentialStore> llm_origin_entry(const std::string& profile_id);

// A paired LAN worker's access token and its certificate fingerprint, both
// under the trimmed worker id; throws CredentialError "Worker id is required"
// for a blank id.
std::unique_ptr<CredentialStore> wnet_credential_entry(const std::string& worker_id);
std::unique_ptr<CredentialStore> wnet_identity_entry(const std::string& worker_id);
// The entry's value; CredentialError with kNoEntryText when it holds none.
std::string read_required(CredentialStore& entry);

// Forgets a paired LAN worker: both of its entries (the trimmed id is the
// account). Missing entries are no failure; when the identity cannot be
// removed, the credential is put back before the failure is reported.
// Throws CredentialError ("Worker id is required" for a blank id).
void delete_wnet_credential(const std::string& worker_id);
// The removal itself: the credential, then the identity; a failed identity
// removal puts the credential back (as best it can) and is rethrown.
void remove_credential_pair(CredentialStore& credential, CredentialStore& identity);

// The cloud sign-in session, one per user of this computer.
struct CloudAuthSession {
  std::string access_token;
  std::string refresh_token;
  bool operator==(const CloudAuthSession&) const = default;
};

inline constexpr const char* kCloudSessionService = "zorvela-vision-cloud-auth";
inline constexpr const char* kCloudSessionAccount = "desktop-session-v1";
std::unique_ptr<CredentialStore> cloud_session_entry();
// {"accessToken": ..., "refreshToken": ...}, compact, the values as given.
std::string serialize_cloud_session(const CloudAuthSession& session);
// The stored session; nothing when none is stored or both tokens are blank.
// Throws CredentialError "The stored cloud session is damaged. Sign in again."
std::optional<CloudAuthSession> read_cloud_session();

}  // namespace zorvela::credentials

namespace zorvela::records {

template <>
struct RecordTraits<credentials::CloudAuthSession> {
  static constexpr std::string_view name = "CloudAuthSession";
  using P = credentials::CloudAuthSession;
  static constexpr auto fields =
      std::make_tuple(field("accessToken", &P::access_token), field("refreshToken", &P::refresh_token));
};

}  // namespace zorvela::records
