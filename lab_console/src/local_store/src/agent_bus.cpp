/*
 * Prepares the "agent-control" folder tree under the application-data folder and makes sure that a
 * request carries a valid id before it is used. Failures leave as StoreError, with the text of the
 * system or of the id check.
 */
#include "local_store/agent_bus.h"

#include <filesystem>

#include "app/paths.h"
#include "base/bus_id.h"
#include "base/digest.h"
#include "base/text.h"
#include "local_store/data_files.h"
#include "local_store/sqlite.h"
#include "store_util.h"

namespace zorvela::store {

AgentControlDirs agent_control_dirs() {
  std::filesystem::path base = app::app_data_dir();
  std::filesystem::path root = base / "agent-control";
  AgentControlDirs d{root.string(), (root / "inbox").string(), (root / "processing").string(),
                     (root / "outbox").string(), (root / "instances").string()};
  // The root is missing from this list because creating a child creates its parents too.
  for (const auto* p : {&d.inbox, &d.processing, &d.outbox, &d.instances}) {
    std::error_code ec;
    std::filesystem::create_directories(*p, ec);
    if (ec) throw StoreError(os_text(ec));
  }
  // No sender on the bus is checked, so only the owner may reach its folders.
  for (const auto* p : {&d.root, &d.inbox, &d.processing, &d.outbox, &d.instances}) {
    std::error_code ec;
    // Replacing the bits, not adding to them, also narrows a folder that already existed with
    // wider access to 0700.
    std::filesystem::permissions(*p, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  }
  return d;
}

std::string validate_agent_bus_id(const std::string& text) {
  std::string problem;
  auto id = checked_agent_bus_id(text, problem);
  if (!id) throw StoreError(problem);
  return *id;
}

// A string id must pass the check or the request is refused. A missing id, or one of another kind
// such as the number 7, is replaced by a new UUID.
std::pair<std::string, json::Value> parse_agent_request(json::Value request) {
  if (!request.is_object()) throw StoreError("agent request must be a JSON object");
  std::string id;
  auto it = request.find("id");
  if (it != request.end() && it->is_string()) id = validate_agent_bus_id(it->get<std::string>());
  else id = uuid4();
  // Written back so that the document and the returned id agree.
  request["id"] = id;
  return {id, std::move(request)};
}

std::string agent_output_error_text(const std::string& reader_text) {
  return "Failed to parse agent command output: " + reader_text;
}

}  // namespace zorvela::store
