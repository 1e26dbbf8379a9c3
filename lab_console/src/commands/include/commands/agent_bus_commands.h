#pragma once
// The file-based agent bus as the page drives it: claiming requests from the
// inbox, announcing and withdrawing this front end's instance record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "commands/dispatch.h"

namespace zorvela::commands {

inline constexpr const char* kAgentBusProcessKind = "zorvela-dariza-desktop";

struct BusPoll {
  json::Value claimed = json::Value::array();
  std::optional<std::string> error;  // the failure that ended the poll, after what was claimed
};
// Claims up to the limit (0 gives 1, at most 50, default 8) in inbox name order.
BusPoll poll_agent_bus(const std::optional<std::string>& instance_id, std::optional<std::uint64_t> max_requests);

// The next entry of a folder listing whose extension is exactly "json"
// (".json" alone has none), whatever its type; none at the end.
std::optional<std::filesystem::path> next_json_file(std::filesystem::directory_iterator& listing);

void register_agent_bus_commands(CommandTable& table);

}  // namespace zorvela::commands
