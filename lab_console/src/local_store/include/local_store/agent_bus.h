#pragma once
// Folders and request checks of the file-based agent bus.
#include <string>
#include <utility>

#include "base/json.h"

namespace zorvela::store {

struct AgentControlDirs {
  std::string root, inbox, processing, outbox, instances;
};

// (app data folder, or "." when it cannot be resolved) / "agent-control" and its
// four sub-folders, created on demand. Throws StoreError with the system's text.
AgentControlDirs agent_control_dirs();

// Trimmed id of 1..120 bytes of [A-Za-z0-9._-]; throws StoreError otherwise.
std::string validate_agent_bus_id(const std::string& text);

// (request id, request object carrying that id); throws StoreError.
std::pair<std::string, json::Value> parse_agent_request(json::Value request);

std::string agent_output_error_text(const std::string& reader_text);

}  // namespace zorvela::store
