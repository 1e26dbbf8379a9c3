#include "commands/key_commands.h"

#include "base/text.h"
#include "command_support.h"
#include "credentials/entries.h"

namespace zorvela::commands {

namespace {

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
  const auto secret = text::trim(call.args.required<Text>("secret"));
  // The key is checked before the profile.
  if (secret.empty()) throw CommandError("API token cannot be empty");
  credential_call([&] {
    credentials::llm_secret_entry(profile)->write(secret);
    return 0;
  });
  return nullptr;
}

json::Value secret_has(Call& call) {
  const auto profile = call.args.required<Text>("profileId");
  return credential_call([&] {
    auto value = credentials::llm_secret_entry(profile)->read();
    return value.has_value() && !value->empty();
  });
}

json::Value secret_delete(Call& call) {
  const auto profile = call.args.required<Text>("profileId");
  credential_call([&] {
    credentials::llm_secret_entry(profile)->remove();
    return 0;
  });
  return nullptr;
}

json::Value forget_worker(Call& call) {
  const auto worker = call.args.required<Text>("workerId");
  credential_call([&] {
    credentials::delete_wnet_credential(worker);
    return 0;
  });
  return nullptr;
}

}  // namespace

void register_key_commands(CommandTable& table) {
  table.set_handler("local_llm_secret_set", secret_set);
  table.set_handler("local_llm_secret_has", secret_has);
  table.set_handler("local_llm_secret_delete", secret_delete);
  table.set_handler("local_forget_wnet_worker", forget_worker);
}

}  // namespace zorvela::commands
