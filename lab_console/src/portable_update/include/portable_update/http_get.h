#pragma once
// A streaming HTTPS GET over libcurl, for release downloads.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvela::update {

struct HttpGetOptions {
  std::string url;
  std::string user_agent;
  std::optional<long> timeout_seconds;  // whole request; none: no limit
  std::string ca_file;                  // extra trust anchor; empty: the system's
  long max_redirects = 10;
};

struct HttpResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Raised for transport failures; before_head tells whether the response head had arrived.
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, bool before_head) : std::runtime_error(message), before_head_(before_head) {}
  bool before_head() const { return before_head_; }

 private:
  bool before_head_;
};

// on_head runs once before any body byte is handed over; exceptions thrown by
// either callback end the transfer and come out of http_get unchanged.
void http_get(const HttpGetOptions& options, const std::function<void(const HttpResponseHead&)>& on_head,
              const std::function<void(std::string_view)>& on_chunk);

// "Not Found" for 404; "<unknown status code>" for a code without a standard phrase.
std::string http_reason_phrase(long status);

}  // namespace zorvela::update
