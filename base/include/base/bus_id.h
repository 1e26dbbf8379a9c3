#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zorvela {

// The agent bus id rule both ends of the bus apply: the trimmed id is 1..120
// bytes of [A-Za-z0-9._-]. The trimmed id, or nullopt with the refusal text in `problem`.
std::optional<std::string> checked_agent_bus_id(std::string_view text, std::string& problem);

}  // namespace zorvela
