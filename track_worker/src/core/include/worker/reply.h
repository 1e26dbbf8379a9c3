#pragma once
// The LAN service's reply shapes: compact JSON with members in name order,
// {"error": ...} for a refusal, and the plain-text refusals of the body reader.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "worker/error.h"

namespace zorvela::worker {

// A file the handler opened, closed with the last reply that holds it: the
// file sent is the one opened, even when its name is removed meanwhile.
struct OpenFile {
  int fd = -1;
  explicit OpenFile(int descriptor) : fd(descriptor) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
};

struct HttpReply {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
  // Further headers in order, and a file sent as the body in place of body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const OpenFile> file;
};

struct ApiError {
  std::uint16_t status = 500;
  std::string message;
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
// Every route that reads a body is bound by this one limit (16 MiB and 1 KiB).
inline constexpr std::size_t kRequestBodyLimit = 16778240;

// Compact text of a value tree, every object's members in ascending byte order.
std::string compact_json(const json::Value& value);

HttpReply json_response(const json::Value& value);
// A record written directly (members in declaration order), same form otherwise.
HttpReply json_text_response(std::string compact_text);
HttpReply error_response(const ApiError& error);
// A store or runner failure met by a handler: 500 and the short form.
ApiError api_error(const WorkerError& error, std::uint16_t status = 500);

// The body reader's refusals, made before any handler runs.
bool is_json_media_type(std::string_view content_type);
HttpReply refuse_media_type();
HttpReply refuse_malformed_json(std::string_view reader_message);
HttpReply refuse_record(std::string_view reader_message);
HttpReply refuse_body_too_long();
HttpReply refuse_unreadable_body(std::string_view cause);

}  // namespace zorvela::worker
