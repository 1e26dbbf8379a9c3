#pragma once
// LAN tracking workers that the desktop starts on this computer: their
// registry, the start with its readiness wait, the probe, the list and the stop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::workers {

// Every failure is one sentence.
struct ManagerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ManagedWorkerRecord {
  std::string instanceId, displayName;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::string baseUrl, certificateSha256, dataRoot, startedAt;
};

struct ManagedWorkerStatus {
  ManagedWorkerRecord record;
  bool running = false;
  std::string state;
  std::uint64_t queuedJobs = 0, activeJobs = 0, clients = 0;
  std::optional<std::string> error, connectionCode;
  std::vector<std::string> networkAddresses;
};

std::filesystem::path worker_root_dir();
std::vector<ManagedWorkerRecord> read_worker_registry();
void write_worker_registry(const std::vector<ManagedWorkerRecord>& records);
std::string serialize_registry(const std::vector<ManagedWorkerRecord>& records);
std::vector<ManagedWorkerRecord> parse_registry(std::string_view text);  // throws ManagerError
std::string validate_instance_id(std::string_view text);
json::Value status_json(const ManagedWorkerStatus& status);

std::optional<std::string> fingerprint_from_connection_code(std::string_view code);
std::vector<std::string> list_network_addresses(std::uint16_t port);
// The kernel's state flags (IFA_F_*) of each IPv6 address in a table of the
// /proc/net/if_inet6 form, keyed by the address's 32 lower-case hex digits.
std::map<std::string, unsigned> ipv6_address_flags(const std::string& table);
ManagedWorkerStatus probe_managed_worker(const ManagedWorkerRecord& record,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(2));

struct StartRequest {
  std::string instanceId, displayName;
  std::uint32_t port = 0;
};
struct StartOptions {
  int attempts = 30;
  std::chrono::milliseconds wait{200};
};
ManagedWorkerStatus start_managed_worker(const StartRequest& request, const StartOptions& options = {});
std::vector<ManagedWorkerStatus> list_managed_workers();
// Kills a confirmed worker's own process (not the processes it started) and
// forgets its record; an unconfirmed worker is only forgotten.
void stop_managed_worker(std::string_view instance_id);

}  // namespace zorvela::workers
