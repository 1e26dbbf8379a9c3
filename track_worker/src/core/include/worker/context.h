#pragma once
// Turns the parsed settings into the worker context: a stable instance id,
// the job script check, and by mode the cloud settings check or the LAN
// identity (pairing secret, certificate and key, fingerprint, connection code).
#include <string>
#include <string_view>
#include <vector>

#include "worker/config.h"

namespace zorvela::worker {

// Throws WorkerError; files already written stay.
WorkerContext prepare_worker_context(Config config);

// ---- Identity pieces, kept apart for tests ----
struct GeneratedIdentity {
  std::string certificate_pem;  // one "CERTIFICATE" block, CR LF lines
  std::string private_key_pem;  // one PKCS#8 "PRIVATE KEY" block, CR LF lines
};
// A P-256 key and a self-signed ECDSA-SHA256 certificate naming every entry
// (address literals as IP entries, the rest as DNS names). Throws WorkerError.
GeneratedIdentity generate_self_signed_identity(const std::vector<std::string>& names);

// "localhost", the loopbacks, the listen address unless unspecified, and
// (when asked) every interface address; no duplicates, in byte order.
std::vector<std::string> identity_names(const SocketAddress& listen, bool with_interfaces = true);

struct PemBlock {
  std::string label;
  std::string der;
};
// The blocks of a PEM text in order. Throws WorkerError on a malformed block.
std::vector<PemBlock> read_pem_blocks(std::string_view text);

// Unicode White_Space removed at both ends.
std::string trim_white_space(std::string_view text);
// Unicode scalar values in valid UTF-8 text.
std::size_t character_count(std::string_view text);

}  // namespace zorvela::worker
