#pragma once
// The agent bus control client: finds the desktop program's bus folders,
// lists its live instances, drops one request into an inbox and waits for
// the reply in an outbox.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_surrogates.h"

namespace zorvela::desk_link {

// The desktop program's application identifier, then its legacy one (build settings).
const std::array<std::string, 2>& app_identifiers();

// ---- bus locations ----
std::string app_data_dir(const std::optional<std::string>& app_identifier = std::nullopt);
std::vector<std::string> bus_roots();
std::string bus_root(const std::optional<std::string>& instance_id = std::nullopt);

// ---- instances ----
// Microseconds since the epoch (UTC), or nullopt.
std::optional<std::int64_t> parse_timestamp(const json::Value& value);
json::Value read_instances();  // array of instance records
// No instance can be chosen.
class SelectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::pair<std::string, json::Value> select_target_instance(const std::optional<std::string>& requested_instance_id);

// ---- requests and replies ----
struct CommandSource {
  std::optional<std::string> command_file;
  bool command_stdin = false;
  std::optional<std::string> command_json;
};
json::Value load_command(const CommandSource& source, std::istream& in);
std::string send_command(const json::Value& payload);
class ResponseTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
json::Value wait_response(const std::string& request_id, double timeout_sec, double poll_sec);
bool cleanup_inbox_request(const std::string& request_id);
// The text print_json writes, without its line end. Standard output writes a
// lone surrogate (from a command-line value that is not UTF-8) as a backslash
// escape; a file encoded as UTF-8 cannot hold one (Refuse).
std::string json_text(const json::Value& payload, bool pretty,
                      json::LoneSurrogates lone_surrogates = json::LoneSurrogates::Escape);

// The command line; returns the exit status.
int client_main(const std::vector<std::string>& args, const std::string& prog, std::istream& in, std::ostream& out,
                std::ostream& err);

}  // namespace zorvela::desk_link
