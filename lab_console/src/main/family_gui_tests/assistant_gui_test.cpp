// The assistant in the window against a stand-in chat service on 127.0.0.1:
// its key stored in the keyring and never shown back, a reply with its tool
// calls, and the clipboard both ways.
#include "family_session.h"
#include "testing/https_server.h"

namespace family {
namespace {

TEST(FamilyViews, AssistantKeyChatToolCallsAndClipboard) {
  zt::HttpsServer service(
      [](const zt::ServedRequest&) {
        return zt::json_reply(
            200, R"({"id":"r1","choices":[{"message":{"content":"Two groups differ in speed.",)"
                 R"("tool_calls":[{"id":"t1","function":{"name":"list_projects","arguments":"{\"limit\":3}"}}]},)"
                 R"("finish_reason":"tool_calls"}]})");
      },
      "127.0.0.1", 0, true);
  zt::VirtualDisplay display;
  Window w(display);
  auto& wd = w.wd();
  w.press("[data-nav=assistant]");

  const std::string key = "sk-" + std::string(30, 'k');
  w.fill("#assistant-profile", "local");
  w.fill("#assistant-secret", key);
  w.press("#assistant-secret-save");
  ASSERT_TRUE(w.shown("#assistant-secret-stored[data-stored='1']")) << w.body();
  EXPECT_EQ(wd.execute("return document.getElementById('assistant-secret').value"), "");
  EXPECT_EQ(wd.execute("return document.documentElement.outerHTML").get<std::string>().find(key), std::string::npos);

  w.fill("#assistant-base-url", service.base_url() + "/v1");
  w.fill("#assistant-model", "m-1");
  w.fill("#assistant-input", "Which groups differ?");
  w.press("#assistant-send");
  ASSERT_TRUE(w.shown("#assistant-messages [data-role=assistant]", 60s)) << w.body();
  EXPECT_EQ(w.text_of("#assistant-messages [data-role=assistant] .chat-text"), "Two groups differ in speed.");
  EXPECT_EQ(w.text_of("#assistant-messages .tool-call[data-tool=list_projects] code"), R"({"limit":3})");
  ASSERT_EQ(service.request_count(), 1u);
  EXPECT_EQ(service.requests().back().header("authorization"), "Bearer " + key);
  w.screenshot("assistant-chat");

  // The reply to the clipboard and back into the message field.
  w.press("#assistant-copy");
  ASSERT_TRUE(w.shown("#assistant-clipboard[data-done='1']"));
  w.press("#assistant-paste");
  EXPECT_TRUE(w.wait_for("document.getElementById('assistant-input').value === 'Two groups differ in speed.'") == true)
      << w.body();

  w.press("#assistant-secret-delete");
  EXPECT_TRUE(w.shown("#assistant-secret-stored[data-stored='0']"));
}

}  // namespace
}  // namespace family
