/*
 * Extracts the typed chat request from a command's "request" argument and turns the gateway's
 * response into text.
 */
#include "records/assistant.h"

namespace zorvela::records {

LlmGatewayChatRequest decode_llm_gateway_chat_args(const json::Value& args) {
  return argument<LlmGatewayChatRequest>(args, kLlmGatewayChatCommand, "request");
}

std::string serialize_llm_gateway_chat_response(const LlmGatewayChatResponse& response) { return to_text(response); }

}  // namespace zorvela::records
