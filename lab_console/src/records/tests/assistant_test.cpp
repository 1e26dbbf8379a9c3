/*
 * Pins down how gateway chat requests, their nested records and the reply are read and written,
 * down to the exact error texts. Requests go in as strictly loaded JSON trees, nested records
 * through shared case tables, and the reply comes out of a struct filled by the test.
 */
#include <gtest/gtest.h>

#include "record_cases.h"
#include "records/assistant.h"

namespace json = zorvela::json;
namespace rec = zorvela::records;
using rec::testing::run_cases;

namespace {

// Returns the fault's text, or "<decoded>" when nothing was thrown, so a request accepted by
// mistake shows up as a plain mismatch.
std::string request_error(const std::string& args) {
  try {
    rec::decode_llm_gateway_chat_args(json::loads_strict(args));
  } catch (const rec::InvalidArguments& e) {
    return e.what();
  }
  return "<decoded>";
}

const std::string kPrefix = "invalid args `request` for command `local_llm_gateway_chat`: ";

}  // namespace

TEST(AssistantRecords, RequestArgumentDecodesByItsRules) {
  const std::string base =
      R"("profileId":"p","protocol":"responses","baseUrl":"https://x","model":"m","authMode":"bearer")";
  // Messages come in both accepted shapes: the first as an object, the others as lists in field
  // order. The last list stops after the fourth element, so its tool calls fall back to an empty
  // list.
  auto ok = rec::decode_llm_gateway_chat_args(json::loads_strict(
      R"({"request":{)" + base +
      R"(,"messages":[{"role":"user","content":"hi","toolCallId":null,"toolCalls":[]},)"
      R"(["assistant","",null,null,[{"id":"c1","name":"t","argumentsJson":"{\"a\":1}"}]],["tool","out",null,"c1"]],)"
      R"("stream":true,"temperature":0.2}})"));
  EXPECT_TRUE(ok.tools.empty());
  ASSERT_EQ(ok.messages.size(), 3u);
  EXPECT_FALSE(ok.messages[0].toolCallId);
  // The arguments stay a string of JSON; they aren't parsed into a tree.
  EXPECT_EQ(ok.messages[1].toolCalls[0].argumentsJson, R"({"a":1})");
  EXPECT_EQ(ok.messages[2].toolCallId, "c1");
  EXPECT_TRUE(ok.messages[2].toolCalls.empty());

  // `tools` may be absent, as in the request above, but not null.
  EXPECT_EQ(request_error(R"({"request":{)" + base + R"(,"messages":[],"tools":null}})"),
            kPrefix + "invalid type: null, expected a sequence");
  EXPECT_EQ(request_error(R"({"request":{"profileId":"p","protocol":"r","baseUrl":"b","authMode":"a"}})"),
            kPrefix + "missing field `model`");
  EXPECT_EQ(request_error(R"({"request":{)" + base + R"(,"messages":[{"role":"user","content":1}]}})"),
            kPrefix + "invalid type: integer `1`, expected a string");
  EXPECT_EQ(request_error(R"({"request":{)" + base + R"(,"messages":["hi"]}})"),
            kPrefix + "invalid type: string \"hi\", expected struct LlmGatewayMessage");
  // Six elements report length 7: the seventh, `tools`, may be left out, so the eighth is the
  // first one found missing.
  EXPECT_EQ(request_error(R"({"request":["p","r","b","m","a",[]]})"),
            kPrefix + "invalid length 7, expected struct LlmGatewayChatRequest with 10 elements");
  EXPECT_EQ(request_error(R"({"request":["p","r","b","m","a",[],[],null,null,null,1]})"),
            kPrefix + "invalid length 11, expected fewer elements in array");
  EXPECT_EQ(request_error(R"({"request":{)" + base + R"(,"messages":[],"tools":[{"name":"t","description":"d"}]}})"),
            kPrefix + "missing field `parameters`");
  EXPECT_EQ(request_error(R"({"request":"x"})"),
            kPrefix + "invalid type: string \"x\", expected struct LlmGatewayChatRequest");
  EXPECT_EQ(request_error(R"({})"), kPrefix + "command local_llm_gateway_chat missing required key request");
}

TEST(AssistantRecords, NestedRecordsFromText) {
  // Each case holds the input, the expected outcome when read from text, and the expected outcome
  // when read from a parsed tree; "=" stands for the same outcome. Tree faults have no line and
  // column. `parameters` accepts null as well as an object, whose keys are written back sorted.
  run_cases<rec::LlmGatewayTool>({
      {R"({"name":"t","description":"d","parameters":null})", R"({"name":"t","description":"d","parameters":null})",
       "="},
      {R"(["t","d",{"type":"object","properties":{"b":1,"a":2}}])",
       R"({"name":"t","description":"d","parameters":{"properties":{"a":2,"b":1},"type":"object"}})", "="},
      {R"(["t"])", "invalid length 1, expected struct LlmGatewayTool with 3 elements at line 1 column 5",
       "invalid length 1, expected struct LlmGatewayTool with 3 elements"},
  });
  run_cases<rec::LlmGatewayToolCallInput>({
      {R"(["i","n"])", "invalid length 2, expected struct LlmGatewayToolCallInput with 3 elements at line 1 column 9",
       "invalid length 2, expected struct LlmGatewayToolCallInput with 3 elements"},
  });
  run_cases<rec::LlmGatewayMessage>({
      {R"(["r"])", "invalid length 1, expected struct LlmGatewayMessage with 5 elements at line 1 column 5",
       "invalid length 1, expected struct LlmGatewayMessage with 5 elements"},
  });
}

TEST(AssistantRecords, ReplyIsWrittenWithEveryKey) {
  rec::LlmGatewayChatResponse r;
  // Unset fields are written as null or empty instead of being left out.
  EXPECT_EQ(rec::serialize_llm_gateway_chat_response(r),
            R"({"content":"","toolCalls":[],"remoteThreadId":null,"responseId":null,"finishReason":null,)"
            R"("usage":null,"providerMetadata":null})");
  // Neither the UTF-8 bytes nor "</" are escaped in the output.
  r.content = "caf\xc3\xa9 </b>";
  r.toolCalls.push_back({"c", "t", "{}"});
  r.finishReason = "stop";
  // `usage` is a free tree: its keys come back sorted at both levels, whereas the reply's own keys
  // keep their fixed order.
  r.usage = json::loads_strict(R"({"total_tokens":3,"input_tokens":1,"details":{"z":1.5,"a":2}})");
  EXPECT_EQ(
      rec::serialize_llm_gateway_chat_response(r),
      "{\"content\":\"caf\xc3\xa9 </b>\",\"toolCalls\":[{\"id\":\"c\",\"name\":\"t\",\"argumentsJson\":\"{}\"}],"
      "\"remoteThreadId\":null,\"responseId\":null,\"finishReason\":\"stop\","
      "\"usage\":{\"details\":{\"a\":2,\"z\":1.5},\"input_tokens\":1,\"total_tokens\":3},\"providerMetadata\":null}");
}
