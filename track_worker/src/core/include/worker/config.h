#pragma once
// The worker's settings: long options with environment fallbacks, parsed once
// at start. No settings file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::worker {

enum class WorkerMode { Wnet, Wcloud };
enum class ComputeMode { Auto, Cpu, Gpu };

std::string_view worker_mode_text(WorkerMode mode);
std::string_view compute_mode_text(ComputeMode mode);

struct SocketAddress {
  std::string ip;  // canonical text (IPv6 compressed, no brackets)
  bool v6 = false;
  std::uint16_t port = 0;
  bool unspecified() const { return ip == "0.0.0.0" || ip == "::"; }
  std::string text() const { return v6 ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port); }
  bool operator==(const SocketAddress&) const = default;
};

// "1.2.3.4:80" or "[::1]:80"; no host names, the port required.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

struct Config {
  WorkerMode mode = WorkerMode::Wnet;
  std::optional<std::string> instance_id;
  std::string data_root;
  std::string runtime_root;
  std::string python = "python3";
  ComputeMode compute_mode = ComputeMode::Auto;
  SocketAddress listen;
  std::optional<std::string> pairing_phrase;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> server_url;
  std::optional<std::string> worker_id;
  std::optional<std::string> worker_token;
  // Not an option: the LAN certificate's fingerprint, filled by the context set-up.
  std::optional<std::string> certificate_sha256;
};

// After the context set-up the settings are the worker context, shared read-only.
using WorkerContext = Config;

struct ConfigOutcome {
  enum class Kind { Parsed, UsageError, Help } kind = Kind::Parsed;
  Config config;
  std::string text;  // the usage error (standard error) or the help (standard output)
};

// args without the program name; env: the variables that exist (set-but-empty included).
ConfigOutcome parse_worker_arguments(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& env);

// The process's arguments and environment; a usage error ends the process with
// status 2, a help request with 0.
Config parse_worker_config(int argc, char** argv);

}  // namespace zorvela::worker
