#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "llm_gateway/gateway.h"
#include "testing/https_server.h"

namespace llm = zorvela::llm;
namespace t = zorvela::testing;
namespace json = zorvela::json;

namespace {

json::Value request_for(const std::string& base, const std::string& protocol) {
  return {{"profileId", "p1"},
          {"protocol", protocol},
          {"baseUrl", base},
          {"model", " m-1 "},
          {"authMode", "bearer"},
          {"messages",
           {{{"role", "system"}, {"content", ""}},
            {{"role", "assistant"},
             {"content", "calling"},
             {"name", "helper"},
             {"toolCalls", {{{"id", "c1"}, {"name", "look"}, {"argumentsJson", "{\"x\":1}"}}}}},
            {{"role", "tool"}, {"content", "seen"}, {"toolCallId", "c1"}, {"name", "ignored"}}}},
          {"tools", {{{"name", "look"}, {"description", "looks"}, {"parameters", {{"type", "object"}}}}}},
          {"threadHeaderName", "X-Thread"},
          {"remoteThreadId", "thread-1"},
          {"idempotencyHeaderName", "Idempotency-Key"}};
}

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const llm::GatewayError& e) {
    return e.what();
  }
  return "ok";
}

struct Keys {
  std::map<std::string, std::string> tokens, origins;
  llm::TokenAccess access() {
    llm::TokenAccess a;
    a.read_token = [this](const std::string& p) {
      auto it = tokens.find(p);
      if (it == tokens.end()) throw llm::GatewayError("API token is not configured for this provider");
      return it->second;
    };
    a.read_origin = [this](const std::string& p) -> std::optional<std::string> {
      auto it = origins.find(p);
      return it == origins.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    a.bind_origin = [this](const std::string& p, const std::string& o) { origins[p] = o; };
    return a;
  }
};

}  // namespace

TEST(LlmGateway, SettingsChecksAndEndpoints) {
  struct Case {
    const char* base;
    std::string outcome;  // the endpoint, or the error
  };
  const Case cases[] = {
      {"http://LOCALHOST:8080/v1///", "http://localhost:8080/v1/chat/completions"},
      {"http://127.10.0.1/", "http://127.10.0.1/chat/completions"},
      {"http://[::1]:11434/v1", "http://[::1]:11434/v1/chat/completions"},
      {"https://gw.example/api/", "https://gw.example/api/chat/completions"},
      {"HTTPS://GW.EXAMPLE:443/api", "https://gw.example/api/chat/completions"},
      {"http://localhost:80", "http://localhost/chat/completions"},
      {"https://gw.example:8443", "https://gw.example:8443/chat/completions"},
      {"http://192.168.1.20/v1", "remote gateways require HTTPS; HTTP is allowed only for local models"},
      {"ftp://localhost/", "remote gateways require HTTPS; HTTP is allowed only for local models"},
      {"https://user@gw.example/", "gateway URL must not contain credentials"},
      {"https://:secret@gw.example/", "gateway URL must not contain credentials"},
      // Empty user name and password are no credentials; spaces are encoded, not refused.
      {"https://:@gw.example/v1", "https://gw.example/v1/chat/completions"},
      {"https://gw.example/my models", "https://gw.example/my%20models/chat/completions"},
      {"https://gw.example\\v1", "https://gw.example/v1/chat/completions"},
      {"https://gw.exa\nmple/v1\t", "https://gw.example/v1/chat/completions"},
      {"not a url", "invalid gateway URL"},
      // Hosts as the URL Standard reads them.
      {"http://127.1:11434/v1", "http://127.0.0.1:11434/v1/chat/completions"},
      {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080/chat/completions"},
      {"https://1.2.3.256/", "invalid gateway URL"},
      {"localhost:11434/v1", "gateway URL requires a host"},
      {"mailto:me@gw.example", "gateway URL requires a host"},
      {"htps://gw.example/v1", "remote gateways require HTTPS; HTTP is allowed only for local models"},
      {"foo://user@localhost/", "gateway URL must not contain credentials"},
  };
  for (const auto& c : cases) {
    auto r = llm::parse_chat_request(request_for(c.base, "chat_completions"));
    std::string got;
    try {
      got = llm::validate_gateway_settings(r).url;
    } catch (const llm::GatewayError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.outcome) << c.base;
  }
  auto blank = llm::parse_chat_request(request_for("https://gw.example", "chat_completions"));
  blank.model = "  ";
  EXPECT_EQ(error_of([&] { llm::validate_gateway_settings(blank); }), "model is required");
  blank.model = "m";
  blank.protocol = "chat/completions";
  EXPECT_EQ(error_of([&] { llm::validate_gateway_settings(blank); }), "unsupported LLM protocol");
}

TEST(LlmGateway, BothRequestBodies) {
  const auto chat = llm::parse_chat_request(request_for("https://gw.example", "chat_completions"));
  EXPECT_EQ(
      json::dumps(llm::build_gateway_request_body(chat), json::strict_compact()),
      R"({"model":" m-1 ","messages":[{"role":"system","content":""},{"role":"assistant","content":"calling","name":"helper","tool_calls":[{"id":"c1","type":"function","function":{"name":"look","arguments":"{\"x\":1}"}}]},{"role":"tool","content":"seen","name":"ignored","tool_call_id":"c1"}],"stream":false,"tools":[{"type":"function","function":{"name":"look","description":"looks","parameters":{"type":"object"}}}],"tool_choice":"auto"})");
  const auto resp = llm::parse_chat_request(request_for("https://gw.example", "responses"));
  EXPECT_EQ(
      json::dumps(llm::build_gateway_request_body(resp), json::strict_compact()),
      R"({"model":" m-1 ","input":[{"role":"system","content":""},{"role":"assistant","content":"calling"},{"type":"function_call","call_id":"c1","name":"look","arguments":"{\"x\":1}"},{"type":"function_call_output","call_id":"c1","output":"seen"}],"tools":[{"type":"function","name":"look","description":"looks","parameters":{"type":"object"}}],"tool_choice":"auto"})");
  auto bare = llm::parse_chat_request(request_for("https://gw.example", "chat_completions"));
  bare.tools.clear();
  bare.messages.clear();
  EXPECT_EQ(json::dumps(llm::build_gateway_request_body(bare), json::strict_compact()),
            R"({"model":" m-1 ","messages":[],"stream":false})");
}

TEST(LlmGateway, RepliesThroughLoopbackStandIns) {
  std::mutex mu;
  t::ServedReply next;
  auto handler = [&](const t::ServedRequest&) {
    std::lock_guard l(mu);
    return next;
  };
  auto set = [&](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard l(mu);
    next = t::ServedReply{};
    next.status = status;
    next.body = std::move(body);
    next.headers = std::move(headers);
  };
  t::HttpsServer plain(handler, "127.0.0.1", 0, true);
  t::HttpsServer tls(handler);
  Keys keys;
  keys.tokens["p1"] = "sk-test";
  llm::GatewayOptions options;
  options.trust_pem = t::test_certificates().ca_pem;
  options.timeout_ms = 10000;

  set(200,
      R"({"id":"r1","choices":[{"message":{"content":null,"tool_calls":[{"id":"t1","function":{"name":"a","arguments":"{}"}},{"id":"t2","function":{"name":"b"}}]},"finish_reason":"tool_calls"}],"usage":{"z":1,"a":2.50,"m":{"y":1,"b":2}},"tirx":{"cost":2,"by":[{"q":1,"p":2}]}})",
      {{"x-thread", "thread-2"}});
  const auto r1 = llm::llm_gateway_chat(
      llm::parse_chat_request(request_for(plain.base_url() + "/v1", "chat_completions")), keys.access(), options);
  EXPECT_EQ(
      json::dumps(r1, json::strict_compact()),
      R"({"content":"","toolCalls":[{"id":"t1","name":"a","argumentsJson":"{}"},{"id":"t2","name":"b","argumentsJson":"{}"}],"remoteThreadId":"thread-2","responseId":"r1","finishReason":"tool_calls","usage":{"a":2.5,"m":{"b":2,"y":1},"z":1},"providerMetadata":{"by":[{"p":2,"q":1}],"cost":2}})");
  const auto seen = plain.requests().back();
  EXPECT_EQ(seen.target, "/v1/chat/completions");
  EXPECT_EQ(seen.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(seen.header("x-thread"), "thread-1");
  EXPECT_EQ(seen.header("idempotency-key").size(), 36u);

  // The key is now bound to that gateway: another origin is refused before anything is sent.
  const std::size_t before = tls.request_count();
  EXPECT_EQ(error_of([&] {
              llm::llm_gateway_chat(llm::parse_chat_request(request_for(tls.base_url(), "responses")), keys.access(),
                                    options);
            }),
            "API token of this provider profile belongs to another gateway address; set it again");
  EXPECT_EQ(tls.request_count(), before);
  keys.origins.clear();  // set again

  set(200,
      R"({"id":"r2","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hel"}]},{"type":"message","content":[{"text":"lo"}]},{"type":"function_call","call_id":7,"id":"x","name":"f"},3]})");
  const auto r2 =
      llm::llm_gateway_chat(llm::parse_chat_request(request_for(tls.base_url(), "responses")), keys.access(), options);
  EXPECT_EQ(r2["content"], "Hello");
  EXPECT_EQ(json::dumps(r2["toolCalls"], json::strict_compact()), R"([{"id":"","name":"f","argumentsJson":"{}"}])");
  EXPECT_EQ(r2["finishReason"], "completed");
  EXPECT_TRUE(r2["remoteThreadId"].is_null());

  auto plain_request = [&](const char* protocol, const char* auth) {
    auto r = llm::parse_chat_request(request_for(tls.base_url(), protocol));
    r.auth_mode = auth;
    return r;
  };
  set(500, "");
  EXPECT_EQ(error_of([&] { llm::llm_gateway_chat(plain_request("responses", "none"), keys.access(), options); }),
            "LLM gateway returned 500: ");
  set(200, "not json");
  EXPECT_EQ(error_of([&] { llm::llm_gateway_chat(plain_request("responses", "none"), keys.access(), options); }),
            "gateway returned invalid JSON");
  set(200, "[]");
  EXPECT_EQ(error_of([&] { llm::llm_gateway_chat(plain_request("chat_completions", "none"), keys.access(), options); }),
            "gateway response has no choices");
  EXPECT_EQ(llm::llm_gateway_chat(plain_request("responses", "none"), keys.access(), options)["content"], "");
  // "Bearer" with a capital sends no key and never asks the store.
  Keys none;
  set(200, R"({"choices":[{"message":{"content":"hi"}}]})");
  EXPECT_EQ(llm::llm_gateway_chat(plain_request("chat_completions", "Bearer"), none.access(), options)["content"],
            "hi");
  EXPECT_FALSE(tls.requests().back().has_header("authorization"));
  EXPECT_EQ(
      error_of([&] { llm::llm_gateway_chat(plain_request("chat_completions", "bearer"), none.access(), options); }),
      "API token is not configured for this provider");
  auto bad_header = plain_request("chat_completions", "none");
  bad_header.idempotency_header_name = "bad header";
  EXPECT_EQ(error_of([&] { llm::llm_gateway_chat(bad_header, keys.access(), options); }),
            "invalid idempotency header name");
}
