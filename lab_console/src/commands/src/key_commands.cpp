/*
 * Handles the commands that deal with secrets: gateway keys, worker credentials, the API token and
 * the cloud session. Secrets live in credential entries looked up anew for each call, and nothing
 * is cached here. A gateway key has a companion origin entry for the same profile; setting or
 * deleting the key also removes that origin, and a chat reads and binds it through callbacks.
 * Credential failures leave the handlers as CommandError with a text for the caller.
 */
#include "commands/key_commands.h"

#include "base/text.h"
#include "command_support.h"
#include "credentials/entries.h"
#include "llm_gateway/gateway.h"
#include "local_store/records_store.h"

namespace zorvela::commands {

namespace {

// Runs f and passes its result through, turning only a CredentialError into a CommandError; other
// exceptions travel on unchanged. The return type follows f, so a lambda may give back a bool, an
// optional or a dummy 0.
template <class F>
auto credential_call(F&& f) {
  try {
    return f();
  } catch (const credentials::CredentialError& e) {
    throw CommandError(e.what());
  }
}

json::Value secret_set(Call& call) {
  const auto profile = call.args.required<Text>("profileId");
  // Trimmed before the test below, so a pasted " abc " is stored as "abc" and a secret of nothing
  // but white space counts as empty.
  const std::string secret(text::trim_unicode(call.args.required<Text>("secret")));
  // The key is checked before the profile.
  if (secret.empty()) throw CommandError("API token cannot be empty");
  credential_call([&] {
    // The key is written first: if that throws, the origin bound to the old key is still in place.
    credentials::llm_secret_entry(profile)->write(secret);
    // A new key is bound afresh to the gateway of its first call.
    credentials::llm_origin_entry(profile)->remove();
    return 0;
  });
  return nullptr;
}

json::Value secret_has(Call& call) {
  const auto profile = call.args.required<Text>("profileId");
  return credential_call([&] {
    // Only a missing entry means "no key"; a keyring that cannot be asked is a failure.
    auto value = credentials::llm_secret_entry(profile)->lookup();
    // An entry that exists but holds an empty string also answers false.
    return value.has_value() && !value->empty();
  });
}

json::Value secret_delete(Call& call) {
  const auto profile = call.args.required<Text>("profileId");
  credential_call([&] {
    // Key before origin, so a failed removal of the key leaves its binding with it.
    credentials::llm_secret_entry(profile)->remove();
    credentials::llm_origin_entry(profile)->remove();
    return 0;
  });
  return nullptr;
}

json::Value gateway_chat(Call& call) {
  // Decoded by the shared argument rules: a bad request fails before any
  // key is read or anything is sent.
  const auto request = call.args.required<records::LlmGatewayChatRequest>("request");
  try {
    const llm::ChatRequest r = llm::chat_request_from(request);
    llm::TokenAccess tokens;
    // The gateway chooses when to call these and passes the profile itself, so the lambdas capture
    // nothing. This one reports a missing key and a keyring failure alike as GatewayError, the
    // gateway's own error type.
    tokens.read_token = [](const std::string& profile) {
      try {
        auto token = credentials::llm_secret_entry(profile)->read();
        if (!token) throw llm::GatewayError("API token is not configured for this provider");
        return *token;
      } catch (const credentials::CredentialError& e) {
        throw llm::GatewayError(e.what());
      }
    };
    // Neither origin callback translates its errors; a CredentialError that comes out of the
    // gateway call is caught by the second handler below.
    tokens.read_origin = [](const std::string& profile) { return credentials::llm_origin_entry(profile)->read(); };
    tokens.bind_origin = [](const std::string& profile, const std::string& origin) {
      credentials::llm_origin_entry(profile)->write(origin);
    };
    return llm::llm_gateway_chat(r, tokens);
  } catch (const llm::GatewayError& e) {
    throw CommandError(e.what());
  } catch (const credentials::CredentialError& e) {
    throw CommandError(e.what());
  }
}

json::Value forget_worker(Call& call) {
  const auto worker = call.args.required<Text>("workerId");
  credential_call([&] {
    credentials::delete_wnet_credential(worker);
    return 0;
  });
  return nullptr;
}

json::Value set_api_token(Call& call) {
  const auto token = call.args.required<Text>("token");
  try {
    // The store takes part here as well as the credential entry, so the handler below catches
    // every standard exception and not just CredentialError.
    store::store_api_token(open_store(), *store::api_token_entry(), token);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  return nullptr;
}

json::Value session_set(Call& call) {
  const auto session = call.args.required<credentials::CloudAuthSession>("session");
  if (text::is_unicode_blank(session.access_token)) throw CommandError("The cloud access token cannot be empty.");
  // Serialized before the try block: only a failure to write is reported as a storage problem.
  const std::string text = credentials::serialize_cloud_session(session);
  try {
    credentials::cloud_session_entry()->write(text);
  } catch (const credentials::CredentialError& e) {
    throw CommandError("Cannot store the cloud session securely: " + std::string(e.what()));
  }
  return nullptr;
}

json::Value session_get(Call&) {
  auto session = credential_call([] { return credentials::read_cloud_session(); });
  if (!session) return nullptr;
  // Goes through the same serializer as session_set, so the caller receives the field names and
  // layout that are used for storing. No stored session gives JSON null.
  return json::loads(credentials::serialize_cloud_session(*session));
}

json::Value session_clear(Call&) {
  try {
    credentials::cloud_session_entry()->remove();
  } catch (const credentials::CredentialError& e) {
    throw CommandError("Cannot remove the stored cloud session: " + std::string(e.what()));
  }
  return nullptr;
}

}  // namespace

void register_key_commands(CommandTable& table) {
  table.set_handler("local_llm_secret_set", secret_set);
  table.set_handler("local_llm_secret_has", secret_has);
  table.set_handler("local_llm_secret_delete", secret_delete);
  table.set_handler("local_llm_gateway_chat", gateway_chat);
  table.set_handler("local_forget_wnet_worker", forget_worker);
  table.set_handler("local_set_api_token", set_api_token);
  table.set_handler("local_auth_session_set", session_set);
  table.set_handler("local_auth_session_get", session_get);
  table.set_handler("local_auth_session_clear", session_clear);
}

}  // namespace zorvela::commands
