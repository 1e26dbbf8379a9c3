#pragma once
// The named entries of the credential store: a service and an account, kept
// as one entry "<service>/<account>" of the program's schema (service names
// hold no "/", so the pair reads back unambiguously).
#include <memory>
#include <string>

#include "credentials/credential_store.h"

namespace zorvela::credentials {

inline constexpr const char* kLlmService = "zorvela-vision-llm";
inline constexpr const char* kWnetCredentialService = "zorvela-fish-wnet";
inline constexpr const char* kWnetIdentityService = "zorvela-fish-wnet-identity";

std::unique_ptr<CredentialStore> service_account_entry(const std::string& service, const std::string& account);

// The assistant key of one provider profile, its id as given; throws
// CredentialError "profile id is required" for a blank id.
std::unique_ptr<CredentialStore> llm_secret_entry(const std::string& profile_id);

// Forgets a paired LAN worker: both of its entries (the trimmed id is the
// account). Missing entries are no failure; when the identity cannot be
// removed, the credential is put back before the failure is reported.
// Throws CredentialError ("Worker id is required" for a blank id).
void delete_wnet_credential(const std::string& worker_id);

}  // namespace zorvela::credentials
