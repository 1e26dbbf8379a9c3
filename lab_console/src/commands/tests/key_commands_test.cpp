/*
 * Drives the key and session commands through invoke and checks the reply or exact error text,
 * then opens the keyring entries directly to see what was stored. The KeyringCommands tests change
 * entries as they go, so the steps inside a test depend on their order: has, set, read, delete.
 * The KeyCommands tests cover paths that fail before a key could be used, either on the request's
 * shape or on a keyring that cannot be reached. Two of the keyring tests also search the data
 * folder to prove that secrets did not end up in a file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/paths.h"
#include "command_harness.h"
#include "credentials/entries.h"
#include "testing/https_server.h"
#include "testing/support.h"

namespace zj = zorvela::json;
namespace cred = zorvela::credentials;
namespace fsys = std::filesystem;
using namespace zorvela::commands::testing;

namespace {

// Walks the tree and reads regular files whole, as bytes, so a needle is found in binary files and
// across line breaks. The error code ends the walk in place of an exception when a folder cannot
// be opened; a root that does not exist therefore gives false, which suits a data folder that was
// not created.
bool any_file_holds(const fsys::path& root, const std::string& needle) {
  std::error_code ec;
  for (fsys::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

// Runs inside a private keyring (run_in_keyring.sh).
TEST(KeyringCommands, AssistantKeysAndWorkerCredentials) {
  const std::string key = "sk-test-4f1c9a";
  EXPECT_EQ(ok(invoke("local_llm_secret_has", {{"profileId", "openai"}})), false);
  // The padding is there to be removed: two spaces in front and a line break behind, as a pasted
  // key may have. The read of the entry below expects the bare key.
  EXPECT_EQ(ok(invoke("local_llm_secret_set", {{"profileId", "openai"}, {"secret", "  " + key + "\n"}})),
            zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_llm_secret_has", {{"profileId", "openai"}})), true);
  EXPECT_EQ(cred::llm_secret_entry("openai")->read(), key);                          // stored trimmed
  EXPECT_EQ(ok(invoke("local_llm_secret_has", {{"profileId", " openai"}})), false);  // another entry
  // Both arguments are blank here and the secret's message wins, so the secret is checked before
  // the profile id. The next call has a usable secret and so reaches the id check.
  EXPECT_EQ(failure(invoke("local_llm_secret_set", {{"profileId", " "}, {"secret", "  "}})),
            "API token cannot be empty");
  EXPECT_EQ(failure(invoke("local_llm_secret_set", {{"profileId", " "}, {"secret", "k"}})), "profile id is required");
  // White space is Unicode's: a no-break or ideographic space is trimmed too.
  EXPECT_EQ(failure(invoke("local_llm_secret_set", {{"profileId", "openai"}, {"secret", "\u3000\u00a0"}})),
            "API token cannot be empty");
  ok(invoke("local_llm_secret_set", {{"profileId", "openai"}, {"secret", "\u2003" + key + "\u00a0"}}));
  EXPECT_EQ(cred::llm_secret_entry("openai")->read(), key);
  // A blank id is refused even though ids are not trimmed: trimming serves the emptiness test
  // alone, and the lookup uses the id as it was given.
  EXPECT_EQ(failure(invoke("local_llm_secret_has", {{"profileId", "\u3000\t"}})), "profile id is required");
  // Ids are taken as given: a leading space names another entry.
  EXPECT_EQ(ok(invoke("local_llm_secret_set", {{"profileId", " spaced"}, {"secret", "k1"}})), zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_llm_secret_has", {{"profileId", "spaced"}})), false);
  EXPECT_EQ(ok(invoke("local_llm_secret_has", {{"profileId", " spaced"}})), true);
  EXPECT_EQ(cred::llm_secret_entry(" spaced")->read(), std::optional<std::string>("k1"));
  ok(invoke("local_llm_secret_delete", {{"profileId", " spaced"}}));
  EXPECT_EQ(ok(invoke("local_llm_secret_delete", {{"profileId", "openai"}})), zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_llm_secret_has", {{"profileId", "openai"}})), false);
  // Deleting an id that was not stored succeeds with null, so a caller need not ask first whether
  // a key exists.
  EXPECT_EQ(ok(invoke("local_llm_secret_delete", {{"profileId", "never"}})), zj::Value(nullptr));
  // The key has been through set, has and delete by now; a copy left in the data folder by one of
  // those steps would show up here.
  EXPECT_FALSE(any_file_holds(zorvela::app::app_data_dir(), key));

  // One worker has two entries, under different services but the same account. They are written
  // directly so that the forget command has both to remove; leaving either behind fails one of the
  // reads below.
  cred::service_account_entry(cred::kWnetCredentialService, "w1")->write("credential");
  cred::service_account_entry(cred::kWnetIdentityService, "w1")->write("identity");
  // Worker ids are trimmed before the lookup, unlike profile ids: " w1 " removes the entries of
  // "w1".
  EXPECT_EQ(ok(invoke("local_forget_wnet_worker", {{"workerId", " w1 "}})), zj::Value(nullptr));
  EXPECT_EQ(cred::service_account_entry(cred::kWnetCredentialService, "w1")->read(), std::nullopt);
  EXPECT_EQ(cred::service_account_entry(cred::kWnetIdentityService, "w1")->read(), std::nullopt);
  EXPECT_EQ(ok(invoke("local_forget_wnet_worker", {{"workerId", "never-paired"}})), zj::Value(nullptr));
  EXPECT_EQ(failure(invoke("local_forget_wnet_worker", {{"workerId", "  "}})), "Worker id is required");
  EXPECT_EQ(failure(invoke("local_forget_wnet_worker", {{"workerId", "\u3000"}})), "Worker id is required");
}

}  // namespace

namespace {

TEST(KeyringCommands, ApiTokenAndCloudSessionRoundTrip) {
  // Gives the test a data folder of its own, so the file search further down does not meet files
  // from elsewhere.
  zorvela::testing::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  EXPECT_EQ(ok(invoke("local_set_api_token", {{"token", " tok-81c2 "}})), zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_get_api_token", zj::Value::object())), " tok-81c2 ");  // kept as given

  EXPECT_EQ(ok(invoke("local_auth_session_get", zj::Value::object())), zj::Value(nullptr));
  const zj::Value session = {{"accessToken", "acc-5e1"}, {"refreshToken", "ref-9d0"}};
  EXPECT_EQ(ok(invoke("local_auth_session_set", {{"session", session}})), zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_auth_session_get", zj::Value::object())), session);
  // The three blanks mix ASCII and Unicode white space. The refresh token is filled in, so the
  // error can come from the access token alone.
  for (const char* blank : {"  ", "\u00a0\u2003", "\n\u3000"})
    EXPECT_EQ(failure(invoke("local_auth_session_set", {{"session", {{"accessToken", blank}, {"refreshToken", "r"}}}})),
              "The cloud access token cannot be empty.");
  EXPECT_EQ(ok(invoke("local_auth_session_get", zj::Value::object())), session);  // the stored one stays
  // A session without a refresh token fails while the arguments are read, with a different text
  // from a blank token. Comparing rfind with 0 tests for a prefix, which leaves the detail after
  // the colon open.
  EXPECT_EQ(failure(invoke("local_auth_session_set", {{"session", {{"accessToken", "a"}}}}))
                .rfind("invalid args `session` for command `local_auth_session_set`: ", 0),
            0u);
  EXPECT_EQ(ok(invoke("local_auth_session_get", zj::Value::object())), session);
  // The needles carry no padding, so the API token would be found whether it was written with its
  // spaces or without them.
  for (const char* secret : {"tok-81c2", "acc-5e1", "ref-9d0"})
    EXPECT_FALSE(any_file_holds(zorvela::app::app_data_dir(), secret)) << secret;

  // Both stored forms read back; duplicates, a missing token and trailing text are damage.
  const std::vector<std::pair<std::string, zj::Value>> stored = {
      {R"(["acc-a", "ref-b"])", {{"accessToken", "acc-a"}, {"refreshToken", "ref-b"}}},
      {R"({"refreshToken":" r ","accessToken":" a","extra":1}  )", {{"accessToken", " a"}, {"refreshToken", " r "}}},
      {R"({"accessToken":"a","refreshToken":""})", {{"accessToken", "a"}, {"refreshToken", ""}}},
      {R"({"accessToken":"  ","refreshToken":"\u3000"})", zj::Value(nullptr)},
      {R"(["", ""])", zj::Value(nullptr)},
  };
  // Texts are written straight into the entry, past the set command, because set could not produce
  // most of these shapes. The array form is read by position; in the object form the order is
  // free, unknown members are skipped and spaces inside tokens stay. An empty refresh token is
  // accepted beside a real access token, while a pair of blank tokens reads as no session.
  for (const auto& [text, want] : stored) {
    cred::cloud_session_entry()->write(text);
    EXPECT_EQ(ok(invoke("local_auth_session_get", zj::Value::object())), want) << text;
  }
  for (const char* damaged :
       {"{broken", R"({"accessToken":"a"})", R"({"accessToken":"a","accessToken":"b","refreshToken":"r"})", R"(["a"])",
        R"({"accessToken":"a","refreshToken":"r"} x)", R"({"accessToken":1,"refreshToken":"r"})"}) {
    // Damage is reported as an error and not as null, so a caller can tell an unreadable session
    // from a signed-out one.
    cred::cloud_session_entry()->write(damaged);
    EXPECT_EQ(failure(invoke("local_auth_session_get", zj::Value::object())),
              "The stored cloud session is damaged. Sign in again.")
        << damaged;
  }
  // The entry still holds the last damaged text at this point, so clearing must work without being
  // able to read the session. The second clear finds nothing and succeeds as well.
  EXPECT_EQ(ok(invoke("local_auth_session_clear", zj::Value::object())), zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_auth_session_get", zj::Value::object())), zj::Value(nullptr));
  EXPECT_EQ(ok(invoke("local_auth_session_clear", zj::Value::object())), zj::Value(nullptr));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace

namespace {

// Runs inside a private keyring: the stored key reaches the gateway it was
// first used with, and no other one until it is set again.
TEST(KeyringCommands, GatewayChatWithTheStoredKey) {
  auto reply = [](const zorvela::testing::ServedRequest&) {
    return zorvela::testing::json_reply(200, R"({"choices":[{"message":{"content":"hi"}}]})");
  };
  // Both servers answer alike, so the address is what tells them apart, and the request counts
  // show which one was contacted.
  zorvela::testing::HttpsServer first(reply, "127.0.0.1", 0, true), second(reply, "127.0.0.1", 0, true);
  auto chat = [](const std::string& base) {
    return invoke("local_llm_gateway_chat", {{"request",
                                              {{"profileId", "local"},
                                               {"protocol", "chat_completions"},
                                               {"baseUrl", base},
                                               {"model", "m"},
                                               {"authMode", "bearer"},
                                               {"messages", zj::Value::array()}}}});
  };
  EXPECT_EQ(failure(chat(first.base_url())), "API token is not configured for this provider");
  // A zero count proves that the missing key stopped the call before it reached the gateway.
  EXPECT_EQ(first.request_count(), 0u);
  ok(invoke("local_llm_secret_set", {{"profileId", "local"}, {"secret", "sk-local"}}));
  EXPECT_EQ(ok(chat(first.base_url()))["content"], "hi");
  EXPECT_EQ(first.requests().back().header("authorization"), "Bearer sk-local");
  // The first successful chat tied the key to the first server's address. The same profile with
  // another base URL is refused, and the count below shows that the key did not leave for the
  // second server.
  EXPECT_EQ(failure(chat(second.base_url())),
            "API token of this provider profile belongs to another gateway address; set it again");
  EXPECT_EQ(second.request_count(), 0u);
  // Setting the key again drops the old tie, even with an unchanged secret, so the next chat may
  // tie it to the second server.
  ok(invoke("local_llm_secret_set", {{"profileId", "local"}, {"secret", "sk-local"}}));
  EXPECT_EQ(ok(chat(second.base_url()))["content"], "hi");
  ok(invoke("local_llm_secret_delete", {{"profileId", "local"}}));
  // Deleting the key must take the remembered address with it, or a later key would inherit a tie
  // it did not make.
  EXPECT_EQ(cred::llm_origin_entry("local")->read(), std::nullopt);
}

}  // namespace

namespace {

// The chat request is read by the shared argument rules; a bad one fails
// before any key is read or anything is sent.
TEST(KeyCommands, GatewayChatRequestReadByTheRecordRules) {
  const std::string prefix = "invalid args `request` for command `local_llm_gateway_chat`: ";
  // A complete request that the helpers below copy and alter, so a case differs from it just where
  // its error message points.
  const zj::Value base = {{"profileId", "p"}, {"protocol", "responses"}, {"baseUrl", "https://gw.example"},
                          {"model", "m"},     {"authMode", "none"},      {"messages", zj::Value::array()}};
  auto with = [&](const std::string& key, const zj::Value& value) {
    zj::Value r = base;
    r[key] = value;
    return r;
  };
  auto without = [&](std::initializer_list<const char*> keys) {
    zj::Value r = base;
    for (const char* k : keys) r.erase(k);
    return r;
  };
  // With two fields gone, the first missing one is named. An explicit null for tools is a type
  // error, not the same as leaving tools out. Faults inside messages and tools are reported under
  // the same request prefix, without a path to the element.
  const std::vector<std::pair<zj::Value, std::string>> cases = {
      {without({"model", "messages"}), "missing field `model`"},
      {with("tools", nullptr), "invalid type: null, expected a sequence"},
      {with("messages", zj::Value::array({{{"role", "user"}, {"content", 3}}})),
       "invalid type: integer `3`, expected a string"},
      {with("messages", zj::Value::array({"hello"})),
       "invalid type: string \"hello\", expected struct LlmGatewayMessage"},
      {with("tools", zj::Value::array({{{"name", "t"}, {"description", "d"}}})), "missing field `parameters`"},
      {zj::Value::array({"p", "responses", "https://gw.example", "m", "none", zj::Value::array()}),
       "invalid length 7, expected struct LlmGatewayChatRequest with 10 elements"},
  };
  for (const auto& [request, message] : cases)
    EXPECT_EQ(failure(invoke("local_llm_gateway_chat", {{"request", request}})), prefix + message) << request.dump();
  EXPECT_EQ(failure(invoke("local_llm_gateway_chat", zj::Value::object())),
            prefix + "command local_llm_gateway_chat missing required key request");
}

// Without a reachable keyring nothing can be said about a stored key.
TEST(KeyCommands, AssistantKeyCheckFailsWithoutAKeyring) {
  zorvela::testing::TempDir dir;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because a later setenv may invalidate the pointer from getenv. The
  // optional keeps unset apart from empty, so the variable can be put back exactly as it was.
  const std::optional<std::string> saved = bus ? std::optional<std::string>(bus) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  // The bus address names a socket that does not exist, so the lookup cannot connect. The command
  // must then fail; answering false would claim that no key is stored.
  const std::string error = failure(invoke("local_llm_secret_has", {{"profileId", "openai"}}));
  EXPECT_EQ(error.rfind("Cannot read the credential: ", 0), 0u) << error;
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
