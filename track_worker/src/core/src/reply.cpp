/*
 * Builds HTTP replies for the worker, as compact JSON or as plain text. API errors become a JSON
 * object with one "error" field, while refusals of a request body are text with a fixed lead-in.
 * is_json_media_type tells whether a Content-Type header names JSON, the condition that
 * refuse_media_type reports on.
 */
#include "worker/reply.h"

#include <unistd.h>

#include "base/record_codec.h"
#include "base/text.h"

namespace zorvela::worker {

OpenFile::~OpenFile() {
  // A negative fd means no file is held, so there is nothing to close.
  if (fd >= 0) ::close(fd);
}

std::string compact_json(const json::Value& value) {
  std::string out;
  records::append_tree(out, value);
  return out;
}

HttpReply json_response(const json::Value& value) {
  return HttpReply{200, std::string(kJsonContentType), compact_json(value), {}, {}};
}

// The text goes out unchanged and unchecked, so the caller must supply complete JSON.
HttpReply json_text_response(std::string compact_text) {
  return HttpReply{200, std::string(kJsonContentType), std::move(compact_text), {}, {}};
}

HttpReply error_response(const ApiError& error) {
  json::Value body = json::Value::object();
  body["error"] = error.message;
  HttpReply reply = json_response(body);
  // json_response sets 200, so the real status has to be written afterwards.
  reply.status = error.status;
  return reply;
}

// Takes just the outer message; the causes do not reach the client.
ApiError api_error(const WorkerError& error, std::uint16_t status) { return ApiError{status, short_text(error)}; }

bool is_json_media_type(std::string_view content_type) {
  // Parameters are cut off first: "Application/JSON; charset=utf-8" is compared as
  // "application/json". Without a semicolon the whole value is used.
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  const std::string lowered = text::lower(essence);
  const std::string_view prefix = "application/";
  if (lowered.rfind(prefix, 0) != 0) return false;
  // A view into lowered, which must therefore outlive it.
  std::string_view subtype = std::string_view(lowered).substr(prefix.size());
  if (subtype == "json") return true;
  // Accepts suffix types such as "application/problem+json". The size test demands something
  // before the suffix, so "application/+json" fails.
  return subtype.size() > 5 && subtype.substr(subtype.size() - 5) == "+json";
}

namespace {
HttpReply text_reply(std::uint16_t status, std::string body) {
  return HttpReply{status, std::string(kTextContentType), std::move(body), {}, {}};
}
}  // namespace

HttpReply refuse_media_type() { return text_reply(415, "Expected request with `Content-Type: application/json`"); }

HttpReply refuse_malformed_json(std::string_view reader_message) {
  return text_reply(400, "Failed to parse the request body as JSON: " + std::string(reader_message));
}

HttpReply refuse_record(std::string_view reader_message) {
  return text_reply(422, "Failed to deserialize the JSON body into the target type: " + std::string(reader_message));
}

HttpReply refuse_body_too_long() { return text_reply(413, "Failed to buffer the request body: length limit exceeded"); }

HttpReply refuse_unreadable_body(std::string_view cause) {
  return text_reply(400, "Failed to buffer the request body: " + std::string(cause));
}

}  // namespace zorvela::worker
