#pragma once
// Helpers the operations of this folder share.
#include <functional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "distributed_tracking/network_tracking.h"

namespace zorvela::dtrack {

[[noreturn]] inline void fail(const std::string& text) { throw TrackingError(text); }

// Letters, digits and "-_.~" as they are, everything else (and a lone "." or "..") %XX.
std::string path_segment(std::string_view value);
https::Headers bearer_headers(std::string_view token, std::string_view client_instance_id);
// The body as JSON, or the decoding failure as the sentence.
json::Value reply_json(std::string_view body);
std::string error_member(const json::Value& body, std::string_view fallback);
bool is_2xx(long status);
// A JSON integer that is not negative (fractions and texts are not).
inline bool is_count(const json::Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}
// Credential-store failures as the sentence.
void store_call(const std::function<void()>& fn);
std::string transport_text(const https::Error& e);

// Runs a request; a client failure becomes the sentence (our own sentences
// thrown by callbacks pass unchanged).
template <class F>
auto transport(F&& fn) {
  try {
    return fn();
  } catch (const https::Error& e) {
    fail(transport_text(e));
  }
}

// The retried segment upload shared by the LAN and cloud transfers.
struct SegmentPut {
  const https::Client* client;
  https::Request request;
  std::string_view server_word;  // "worker" or "server"
};
// Up to five attempts with the waits after each failure; the 2xx reply, or
// "Cannot upload source segment <index>: <last error>".
https::Response put_segment(const SegmentPut& put, std::uint32_t index, const TransferOptions& options);

// Reads exactly `length` bytes at the current position into `out` ("early
// eof"); `out` keeps its capacity from segment to segment.
void read_exact(int fd, std::uint64_t length, std::string& out);
// The file's size when it is a regular file, else `changed` as the sentence;
// the system's text when it cannot be looked at.
std::uint64_t regular_file_size(const std::string& path, const std::string& changed);

// apiBase parsed and held to the configured service's origin.
url::ParsedUrl configured_service_url(std::string_view api_base, const CloudSettings& settings);
https::Client cloud_client(const CloudSettings& settings, std::chrono::seconds timeout);

struct ArtifactMessages {
  const char* length_mismatch;
  const char* exceeded;
  const char* verification;
  const char* status_prefix;  // "Network worker returned "
};
// Streams the GET's reply into a partial file beside the destination and puts
// it in place when length and digest prove it.
void download_verified_artifact(const https::Client& client, const https::Request& request,
                                const std::string& destination, std::uint64_t expected_bytes,
                                const std::string& expected_sha256, const ArtifactMessages& messages);
// Checks the three names, the length and the digest; the destination path.
std::string checked_import_destination(std::string_view project_id, std::string_view video_id,
                                       std::string_view artifact_name, std::uint64_t expected_bytes,
                                       std::string_view expected_sha256, bool cloud);
// True when the destination already holds exactly this track.
bool track_in_place(const std::string& destination, std::uint64_t expected_bytes, const std::string& expected_sha256);

}  // namespace zorvela::dtrack
