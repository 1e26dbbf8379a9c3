/*
 * Defines the chat records as plain structs and, for each, a RecordTraits specialization that ties
 * JSON keys to members. The codec works from those field lists, so a struct and its list have to
 * be changed together: a member left out of the list still compiles but is not carried in the
 * JSON. Requests come in through decode_llm_gateway_chat_args, and replies go out through
 * serialize_llm_gateway_chat_response.
 */
#pragma once
// The assistant chat's request (decoded from the command argument "request")
// and the reply the gateway returns.
#include <optional>
#include <string>
#include <vector>

#include "records/codec.h"

namespace zorvela::records {

// Used in both directions: inside the messages of a request and in the reply, so a change here
// alters both formats.
struct LlmGatewayToolCallInput {
  std::string id;
  std::string name;
  // Because it stays text, malformed JSON from a model passes through here without an error;
  // whoever uses the arguments has to parse them.
  std::string argumentsJson;  // held as text, never parsed
};

struct LlmGatewayMessage {
  std::string role;
  std::string content;
  std::optional<std::string> name;
  std::optional<std::string> toolCallId;
  std::vector<LlmGatewayToolCallInput> toolCalls;
};

struct LlmGatewayTool {
  std::string name;
  std::string description;
  json::Value parameters;  // any JSON; null counts as present
};

// Protocol and authMode are free strings, so decoding into this struct does not by itself limit
// them to known values.
struct LlmGatewayChatRequest {
  std::string profileId;
  std::string protocol;
  std::string baseUrl;
  std::string model;
  std::string authMode;
  std::vector<LlmGatewayMessage> messages;
  std::vector<LlmGatewayTool> tools;
  std::optional<std::string> remoteThreadId;
  std::optional<std::string> threadHeaderName;
  std::optional<std::string> idempotencyHeaderName;
};

struct LlmGatewayChatResponse {
  std::string content;
  std::vector<LlmGatewayToolCallInput> toolCalls;
  std::optional<std::string> remoteThreadId;
  std::optional<std::string> responseId;
  std::optional<std::string> finishReason;
  json::Value usage;             // null when the provider gave none; written with sorted keys
  json::Value providerMetadata;  // likewise
};

// Traits for nested types come before those of the records that contain them: a specialization
// must be declared before anything would instantiate the general template for that type.
template <>
struct RecordTraits<LlmGatewayToolCallInput> {
  using T = LlmGatewayToolCallInput;
  static constexpr std::string_view name = "LlmGatewayToolCallInput";
  // The quoted name is the JSON key and the pointer picks the member. Renaming a member leaves the
  // format alone; editing the string changes it.
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("name", &T::name), field("argumentsJson", &T::argumentsJson));
};
template <>
struct RecordTraits<LlmGatewayMessage> {
  using T = LlmGatewayMessage;
  static constexpr std::string_view name = "LlmGatewayMessage";
  // toolCalls carries kDefault here, while the reply's list of the same name has no flag.
  static constexpr auto fields =
      std::make_tuple(field("role", &T::role), field("content", &T::content), field("name", &T::name),
                      field("toolCallId", &T::toolCallId), field("toolCalls", &T::toolCalls, kDefault));
};
template <>
struct RecordTraits<LlmGatewayTool> {
  using T = LlmGatewayTool;
  static constexpr std::string_view name = "LlmGatewayTool";
  static constexpr auto fields = std::make_tuple(field("name", &T::name), field("description", &T::description),
                                                 field("parameters", &T::parameters));
};
template <>
struct RecordTraits<LlmGatewayChatRequest> {
  using T = LlmGatewayChatRequest;
  static constexpr std::string_view name = "LlmGatewayChatRequest";
  // Of the two lists, only tools has kDefault; messages is listed without it.
  static constexpr auto fields = std::make_tuple(
      field("profileId", &T::profileId), field("protocol", &T::protocol), field("baseUrl", &T::baseUrl),
      field("model", &T::model), field("authMode", &T::authMode), field("messages", &T::messages),
      field("tools", &T::tools, kDefault), field("remoteThreadId", &T::remoteThreadId),
      field("threadHeaderName", &T::threadHeaderName), field("idempotencyHeaderName", &T::idempotencyHeaderName));
};
template <>
struct RecordTraits<LlmGatewayChatResponse> {
  using T = LlmGatewayChatResponse;
  static constexpr std::string_view name = "LlmGatewayChatResponse";
  static constexpr auto fields = std::make_tuple(
      field("content", &T::content), field("toolCalls", &T::toolCalls), field("remoteThreadId", &T::remoteThreadId),
      field("responseId", &T::responseId), field("finishReason", &T::finishReason), field("usage", &T::usage),
      field("providerMetadata", &T::providerMetadata));
};

inline constexpr std::string_view kLlmGatewayChatCommand = "local_llm_gateway_chat";

// The "request" argument of the chat command (InvalidArguments on a fault).
LlmGatewayChatRequest decode_llm_gateway_chat_args(const json::Value& args);
std::string serialize_llm_gateway_chat_response(const LlmGatewayChatResponse& response);

}  // namespace zorvela::records
