/*
 * Adapts the shared HTTPS client to the updater: options go in, head and body chunks come back
 * through the two callbacks, and https::Error becomes HttpError.
 */
#include "portable_update/http_get.h"

#include "base/https.h"

namespace zorvela::update {

void http_get(const HttpGetOptions& options, const std::function<void(const HttpResponseHead&)>& on_head,
              const std::function<void(std::string_view)>& on_chunk) {
  https::ClientOptions client_options;
  // The option is in seconds, so 30 becomes 30000; a missing one is passed as 0.
  client_options.total_timeout_ms = options.timeout_seconds ? *options.timeout_seconds * 1000 : 0;
  client_options.trust_file = options.ca_file;
  client_options.user_agent = options.user_agent;
  client_options.max_redirects = static_cast<int>(options.max_redirects);
  client_options.accept_any = false;
  // A release may be served from a mirror: the signed digest covers the bytes
  // wherever they come from.
  client_options.redirects_any_origin = true;
  https::Request request;
  request.url = options.url;
  try {
    https::Client(client_options)
        .send(
            request,
            [&](const https::ResponseHead& head) {
              HttpResponseHead h;
              h.status = head.status;
              h.content_length = head.content_length;
              on_head(h);
            },
            on_chunk);
  } catch (const https::Error& e) {
    // before_head is carried over because the caller words a failed connection and a broken-off
    // transfer differently.
    throw HttpError(e.what(), e.before_head());
  }
}

std::string http_reason_phrase(long status) { return https::reason_phrase(status); }

}  // namespace zorvela::update
