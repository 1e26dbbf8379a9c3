/*
 * Turns one chat request into a POST to the gateway and reads the answer into a single JSON shape,
 * whichever of the two protocols is spoken. llm_gateway_chat drives the rest: it validates the
 * settings, adds the token, idempotency and thread headers, builds the body, sends it, then picks
 * the parser that matches the protocol. Both parsers leave the thread id null because it travels
 * in a reply header that only the driver sees. Failures found here are raised as GatewayError
 * through fail. The functions share no state; what outlasts a call is the token's bound address,
 * kept behind the TokenAccess callbacks.
 */
#include "llm_gateway/gateway.h"

#include <algorithm>

#include "base/digest.h"
#include "base/https.h"
#include "base/text.h"
#include "base/url.h"

namespace zorvela::llm {

namespace {

// Being noreturn, it lets a value-returning caller end in fail without a return after it.
[[noreturn]] void fail(const std::string& text) { throw GatewayError(text); }

// The characters HTTP allows in a header name. The parameter is unsigned because std::isalnum is
// undefined for negative char values.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view n) {
  return !n.empty() &&
         std::all_of(n.begin(), n.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Refuses control characters except tab, so a value holding CR or LF cannot start a header line of
// its own. Bytes from 0x80 up pass, and so does an empty value.
bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return !((b < 0x20 && b != '\t') || b == 0x7f);
  });
}

}  // namespace

ChatRequest chat_request_from(const records::LlmGatewayChatRequest& v) {
  ChatRequest r;
  r.profile_id = v.profileId;
  r.protocol = v.protocol;
  r.base_url = v.baseUrl;
  r.model = v.model;
  r.auth_mode = v.authMode;
  for (const auto& m : v.messages) {
    Message msg;
    msg.role = m.role;
    msg.content = m.content;
    msg.name = m.name;
    msg.tool_call_id = m.toolCallId;
    for (const auto& c : m.toolCalls) msg.tool_calls.push_back({c.id, c.name, c.argumentsJson});
    r.messages.push_back(std::move(msg));
  }
  for (const auto& t : v.tools) r.tools.push_back({t.name, t.description, t.parameters});
  r.remote_thread_id = v.remoteThreadId;
  r.thread_header_name = v.threadHeaderName;
  r.idempotency_header_name = v.idempotencyHeaderName;
  return r;
}

// Only the reader's DecodeError is translated, so callers can catch GatewayError for a malformed
// request.
ChatRequest parse_chat_request(const json::Value& v) {
  try {
    return chat_request_from(records::from_tree<records::LlmGatewayChatRequest>(v));
  } catch (const records::DecodeError& e) {
    fail(e.what());
  }
}

Endpoint validate_gateway_settings(const ChatRequest& r) {
  if (text::trim_unicode(r.model).empty()) fail("model is required");
  if (r.protocol != "chat_completions" && r.protocol != "responses") fail("unsupported LLM protocol");
  // Read as a web URL is read (the URL Standard): blanks and line breaks
  // dropped, backslashes as slashes, spaces encoded, a lower-case host and no
  // default port in its written form.
  const auto parsed = url::parse_url(text::py_strip(r.base_url));
  if (!parsed) fail("invalid gateway URL");
  if (!parsed->username.empty() || !parsed->password.empty()) fail("gateway URL must not contain credentials");
  // "localhost:11434" reads as the scheme "localhost" with a path: no host.
  if (!parsed->has_host || parsed->host.empty()) fail("gateway URL requires a host");
  const std::string& s = parsed->scheme;
  const std::string& h = parsed->host;
  const bool local =
      h == "localhost" || h == "[::1]" || h == "::1" ||
      (h.rfind("127.", 0) == 0 && std::count(h.begin(), h.end(), '.') == 3 &&
       std::all_of(h.begin(), h.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }));
  // A local host relaxes the rule for http only; any other scheme is refused even there.
  if (!(s == "https" || (s == "http" && local)))
    fail("remote gateways require HTTPS; HTTP is allowed only for local models");
  // Trailing slashes go first so that the join below adds exactly one, whether or not the base
  // address was written with a slash.
  std::string text = parsed->serialize();
  while (!text.empty() && text.back() == '/') text.pop_back();
  Endpoint e;
  e.url = text + "/" + (r.protocol == "chat_completions" ? "chat/completions" : "responses");
  e.plain_http = s == "http";
  // The origin a stored token is bound to: scheme, host and port.
  e.origin = s + "://" + h + ":" + (parsed->port.empty() ? std::string(s == "https" ? "443" : "80") : parsed->port);
  return e;
}

// The protocols differ in where tool traffic sits. In "chat_completions" calls are nested in their
// message; in "responses" messages, calls and call outputs are separate items of one flat list.
json::Value build_gateway_request_body(const ChatRequest& r) {
  json::Value body = json::Value::object();
  body["model"] = r.model;
  if (r.protocol == "chat_completions") {
    json::Value messages = json::Value::array();
    for (const auto& m : r.messages) {
      json::Value o = json::Value::object();
      o["role"] = m.role;
      o["content"] = m.content;
      // Optional members are left out when unset instead of being written as null.
      if (m.name) o["name"] = *m.name;
      if (m.tool_call_id) o["tool_call_id"] = *m.tool_call_id;
      if (!m.tool_calls.empty()) {
        json::Value calls = json::Value::array();
        for (const auto& c : m.tool_calls)
          calls.push_back(
              {{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments_json}}}});
        o["tool_calls"] = std::move(calls);
      }
      messages.push_back(std::move(o));
    }
    body["messages"] = std::move(messages);
    // The reply is parsed as one JSON document, which an event stream would not be.
    body["stream"] = false;
    // Without tools, both "tools" and "tool_choice" are left out; the other protocol branch does
    // the same.
    if (!r.tools.empty()) {
      json::Value tools = json::Value::array();
      for (const auto& t : r.tools)
        tools.push_back(
            {{"type", "function"},
             {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
      body["tools"] = std::move(tools);
      body["tool_choice"] = "auto";
    }
    return body;
  }
  json::Value input = json::Value::array();
  for (const auto& m : r.messages) {
    // A tool result becomes an output item tied to its call by call_id, and continue keeps it from
    // also being written as a message. An unset id is written as null.
    if (m.role == "tool") {
      json::Value o = json::Value::object();
      o["type"] = "function_call_output";
      o["call_id"] = m.tool_call_id ? json::Value(*m.tool_call_id) : json::Value(nullptr);
      o["output"] = m.content;
      input.push_back(std::move(o));
      continue;
    }
    // The message comes first and its calls follow in order, so an assistant turn with two calls
    // adds three items, even if its text is empty.
    input.push_back({{"role", m.role}, {"content", m.content}});
    for (const auto& c : m.tool_calls)
      input.push_back(
          {{"type", "function_call"}, {"call_id", c.id}, {"name", c.name}, {"arguments", c.arguments_json}});
  }
  body["input"] = std::move(input);
  if (!r.tools.empty()) {
    json::Value tools = json::Value::array();
    for (const auto& t : r.tools)
      tools.push_back(
          {{"type", "function"}, {"name", t.name}, {"description", t.description}, {"parameters", t.parameters}});
    body["tools"] = std::move(tools);
    body["tool_choice"] = "auto";
  }
  return body;
}

namespace {

// A missing key, a null, a value of another type and a non-object parent all give the fallback, so
// reply parsers need no type checks of their own.
std::string text_or(const json::Value& o, const char* key, std::string fallback) {
  if (!o.is_object()) return fallback;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

json::Value text_or_null(const json::Value& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? *it : json::Value(nullptr);
}

// Unlike the text helpers, this takes a value of any type whole.
json::Value member_copy(const json::Value& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? json::Value(nullptr) : *it;
}

}  // namespace

// Anything but an array under "tool_calls" gives an empty list. An entry without "function" is
// skipped, but one whose "function" is not an object is kept with an empty name and "{}" as
// arguments.
json::Value collect_chat_tool_calls(const json::Value& message) {
  json::Value calls = json::Value::array();
  auto it = message.is_object() ? message.find("tool_calls") : message.end();
  if (!message.is_object() || it == message.end() || !it->is_array()) return calls;
  for (const auto& e : *it) {
    if (!e.is_object() || !e.contains("function")) continue;
    const auto& f = e.at("function");
    calls.push_back({{"id", text_or(e, "id", "")},
                     {"name", f.is_object() ? text_or(f, "name", "") : std::string()},
                     {"argumentsJson", f.is_object() ? text_or(f, "arguments", "{}") : std::string("{}")}});
  }
  return calls;
}

// Reads the first choice only. Missing choices or a missing message are errors, while null
// content, as in a turn of pure tool calls, becomes an empty string.
json::Value parse_chat_completions_reply(const json::Value& reply) {
  auto choices = reply.is_object() ? reply.find("choices") : reply.end();
  if (!reply.is_object() || choices == reply.end() || !choices->is_array() || choices->empty())
    fail("gateway response has no choices");
  const auto& first = (*choices)[0];
  if (!first.is_object() || !first.contains("message")) fail("gateway response has no message");
  const auto& message = first.at("message");
  json::Value out = json::Value::object();
  out["content"] = text_or(message, "content", "");
  out["toolCalls"] = collect_chat_tool_calls(message);
  out["remoteThreadId"] = nullptr;
  out["responseId"] = text_or_null(reply, "id");
  out["finishReason"] = text_or_null(first, "finish_reason");
  out["usage"] = member_copy(reply, "usage");
  out["providerMetadata"] = member_copy(reply, "tirx");
  return out;
}

// More lenient than the chat parser: a reply without an "output" array gives empty content and no
// calls instead of an error. Items of other types are skipped.
json::Value parse_responses_reply(const json::Value& reply) {
  std::string content;
  json::Value calls = json::Value::array();
  auto output = reply.is_object() ? reply.find("output") : reply.end();
  if (reply.is_object() && output != reply.end() && output->is_array()) {
    for (const auto& item : *output) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      if (*type == "message") {
        auto parts = item.find("content");
        if (parts == item.end() || !parts->is_array()) continue;
        // Text parts are joined with no separator, across message items too: "Hel" and "lo" give
        // "Hello".
        for (const auto& p : *parts)
          if (p.is_object() && p.contains("text") && p.at("text").is_string())
            content += p.at("text").get<std::string>();
      } else if (*type == "function_call") {
        std::string id;
        // The presence of call_id decides, not its type: a non-string call_id gives an empty id,
        // and "id" is consulted only when call_id is absent.
        if (item.contains("call_id")) id = item.at("call_id").is_string() ? item.at("call_id").get<std::string>() : "";
        else id = text_or(item, "id", "");
        calls.push_back(
            {{"id", id}, {"name", text_or(item, "name", "")}, {"argumentsJson", text_or(item, "arguments", "{}")}});
      }
    }
  }
  json::Value out = json::Value::object();
  out["content"] = content;
  out["toolCalls"] = std::move(calls);
  out["remoteThreadId"] = nullptr;
  out["responseId"] = text_or_null(reply, "id");
  out["finishReason"] = text_or_null(reply, "status");
  out["usage"] = member_copy(reply, "usage");
  out["providerMetadata"] = member_copy(reply, "tirx");
  return out;
}

json::Value llm_gateway_chat(const ChatRequest& r, const TokenAccess& tokens, const GatewayOptions& options) {
  // Runs before the token is read, so bad settings fail without touching the token store.
  const Endpoint endpoint = validate_gateway_settings(r);
  https::Request request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers.emplace_back("content-type", "application/json");
  // Any other auth_mode sends no authorization header and leaves the token callbacks uncalled.
  if (r.auth_mode == "bearer") {
    const std::string token = tokens.read_token(r.profile_id);
    // A key answers only the gateway it was first used with.
    if (const auto bound = tokens.read_origin(r.profile_id)) {
      // The whole origin string is compared, so a change of port alone, say 443 to 8443, is
      // refused.
      if (*bound != endpoint.origin)
        fail("API token of this provider profile belongs to another gateway address; set it again");
    } else {
      // First use binds the token. This happens before the send, so it does not depend on the
      // gateway answering.
      tokens.bind_origin(r.profile_id, endpoint.origin);
    }
    request.headers.emplace_back("authorization", "Bearer " + token);
  }
  // The value is a new uuid on each call, so two calls with the same request carry different keys.
  if (r.idempotency_header_name) {
    if (!valid_header_name(*r.idempotency_header_name)) fail("invalid idempotency header name");
    request.headers.emplace_back(text::lower(*r.idempotency_header_name), uuid4());
  }
  // Sending needs both the header name and a known thread id. With only the name set, as on a
  // first turn, nothing is sent but the reply is still searched for an id.
  if (r.thread_header_name && r.remote_thread_id) {
    if (!valid_header_name(*r.thread_header_name)) fail("invalid thread header name");
    if (!valid_header_value(*r.remote_thread_id)) fail("invalid remote thread id");
    request.headers.emplace_back(text::lower(*r.thread_header_name), *r.remote_thread_id);
  }
  request.body = json::dumps(build_gateway_request_body(r), json::strict_compact());

  https::ClientOptions o;
  o.total_timeout_ms = options.timeout_ms;
  o.trust_pem = options.trust_pem;
  // True only when validation accepted an http address, which it does for local hosts alone.
  o.allow_plain_http = endpoint.plain_http;
  o.max_redirects = 0;  // a token never follows a redirect
  https::Response reply;
  try {
    reply = https::Client(o).send(request);
  } catch (const https::Error& e) {
    fail(e.what());
  }
  json::Value thread = nullptr;
  if (r.thread_header_name && valid_header_name(*r.thread_header_name)) {
    const std::string value = reply.header(*r.thread_header_name);
    // Tracked apart from the value so that an absent header stays null while an empty one becomes
    // an empty string.
    bool present = false;
    for (const auto& [k, v] : reply.headers)
      if (k == text::lower(*r.thread_header_name)) present = true;
    // Accepts only tab and printable ASCII; any other byte leaves the thread null and the turn
    // still succeeds.
    if (present && std::all_of(value.begin(), value.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return b == '\t' || (b >= 0x20 && b <= 0x7e);
        }))
      thread = value;
  }
  const std::string body = text::decode_replace(reply.body);
  if (reply.status < 200 || reply.status > 299) {
    // Limits the quoted body to 1000 characters without splitting one. The lead byte gives the
    // step: 0x41 moves 1 byte, 0xC3 moves 2, 0xE2 moves 3. i counts bytes and n characters, and
    // the min below keeps the cut inside the body.
    std::size_t i = 0, n = 0;
    while (i < body.size() && n < 1000) {
      const auto c = static_cast<unsigned char>(body[i]);
      i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++n;
    }
    fail("LLM gateway returned " + std::to_string(reply.status) + ": " + body.substr(0, std::min(i, body.size())));
  }
  json::Value parsed;
  try {
    parsed = json::loads(body);
  } catch (const std::exception&) {
    fail("gateway returned invalid JSON");
  }
  json::Value out =
      r.protocol == "chat_completions" ? parse_chat_completions_reply(parsed) : parse_responses_reply(parsed);
  // Replaces the null left by the parser, and must come before the record conversion below for the
  // id to be part of the result.
  out["remoteThreadId"] = thread;
  // Out through the reply record, so the copied usage and metadata blocks are
  // written with their keys sorted as every other tree the program writes.
  return records::to_tree(records::from_tree<records::LlmGatewayChatResponse>(out));
}

}  // namespace zorvela::llm
