#pragma once
// The assistant's model turns: one request to a chat-model provider in the
// "chat_completions" or the "responses" protocol, the reply read into one
// protocol-neutral record. Nothing is kept between calls.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "records/assistant.h"

namespace zorvela::llm {

struct GatewayError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ToolCall {
  std::string id, name, arguments_json;
};
struct Message {
  std::string role, content;
  std::optional<std::string> name, tool_call_id;
  std::vector<ToolCall> tool_calls;
};
struct Tool {
  std::string name, description;
  json::Value parameters;
};
struct ChatRequest {
  std::string profile_id, protocol, base_url, model, auth_mode;
  std::vector<Message> messages;
  std::vector<Tool> tools;
  std::optional<std::string> remote_thread_id, thread_header_name, idempotency_header_name;
};

// The request as the shared record reader decoded it.
ChatRequest chat_request_from(const records::LlmGatewayChatRequest& request);
// Decodes by the record rules; throws GatewayError with the reader's message.
ChatRequest parse_chat_request(const json::Value& request);

struct Endpoint {
  std::string url;
  std::string origin;  // scheme://host:port
  bool plain_http = false;
};
Endpoint validate_gateway_settings(const ChatRequest& request);
json::Value build_gateway_request_body(const ChatRequest& request);
json::Value collect_chat_tool_calls(const json::Value& message);
json::Value parse_chat_completions_reply(const json::Value& reply);
json::Value parse_responses_reply(const json::Value& reply);

// The profile's stored key and the gateway address it is bound to.
struct TokenAccess {
  std::function<std::string(const std::string& profile)> read_token;  // throws with the store's text
  std::function<std::optional<std::string>(const std::string& profile)> read_origin;
  std::function<void(const std::string& profile, const std::string& origin)> bind_origin;
};

struct GatewayOptions {
  std::int64_t timeout_ms = 300000;
  std::string trust_pem;  // empty: the built-in roots
};

json::Value llm_gateway_chat(const ChatRequest& request, const TokenAccess& tokens, const GatewayOptions& options = {});

}  // namespace zorvela::llm
