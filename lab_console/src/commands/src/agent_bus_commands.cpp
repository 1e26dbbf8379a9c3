/*
 * Moves JSON request files between the bus folders on behalf of the page. A submitted request
 * lands in the inbox, a poll writes it to the processing folder and takes it out of the inbox, and
 * completing it writes the answer to the outbox and drops the processing copy. Separately,
 * heartbeats keep one record per instance in the instances folder until it is withdrawn. The
 * folders hold all the state, so each call looks them up afresh, and bus files are named by an id
 * plus ".json".
 */
#include "commands/agent_bus_commands.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/atomic_file.h"
#include "base/record_codec.h"
#include "base/time.h"
#include "base/utf8.h"
#include "command_support.h"
#include "commands/folder_documents.h"
#include "local_store/agent_bus.h"
#include "local_store/data_files.h"
#include "local_store/sqlite.h"

namespace zorvela::commands {

namespace fsys = std::filesystem;

namespace {

// Shared by the heartbeat, submit and complete handlers; it is checked against the raw text,
// before any parsing.
constexpr std::size_t kMaxStatusBytes = 33554432;

// Handlers may only fail with ArgError or CommandError, so store failures are turned into the
// latter here and in the two helpers below.
store::AgentControlDirs bus_dirs() {
  try {
    return store::agent_control_dirs();
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

std::string bus_file_text(const json::Value& v) { return records::write_indented(records::sorted_tree(v)); }

void write_bus_file(const fsys::path& path, const json::Value& v) {
  try {
    store::write_file_atomic(path, bus_file_text(v));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// A request file that cannot become a request is set aside (kept, never
// deleted) so that it no longer stands in front of every later poll.
void set_aside(const store::AgentControlDirs& dirs, const fsys::path& file) {
  // Errors from these steps are ignored: the poll already has its own failure to report, and a
  // file that could not be moved simply stays in the inbox.
  const fsys::path rejected = fsys::path(dirs.root) / "rejected";
  std::error_code ec;
  fsys::create_directories(rejected, ec);
  fsys::permissions(rejected, fsys::perms::owner_all, fsys::perm_options::replace, ec);
  fsys::rename(file, rejected / file.filename(), ec);
}

// Runs before a page-supplied id becomes part of a file name.
std::string validated_id(const std::string& text) {
  try {
    return store::validate_agent_bus_id(text);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

std::optional<fsys::path> next_json_file(fsys::directory_iterator& listing) {
  while (listing != fsys::directory_iterator()) {
    // The path is copied before the increment, which replaces the current entry. A failed
    // increment ends the listing, but the entry already taken is still returned if it matches.
    fsys::path p = listing->path();
    std::error_code ec;
    listing.increment(ec);
    if (ec) listing = fsys::directory_iterator();
    if (p.extension() == ".json") return p;
  }
  return std::nullopt;
}

BusPoll poll_agent_bus(const std::optional<std::string>& instance_id, std::optional<std::uint64_t> max_requests) {
  BusPoll out;
  const std::uint64_t requested = max_requests.value_or(8);
  // No value gives 8, 0 gives 1, and 200 gives 50.
  const std::uint64_t limit = requested == 0 ? 1 : std::min<std::uint64_t>(requested, 50);
  const auto dirs = bus_dirs();
  // The whole listing is gathered before any file is touched, because claiming and setting aside
  // change the folder being listed. Directory order is unspecified, so the sort is what gives name
  // order.
  std::vector<fsys::path> files;
  std::error_code ec;
  fsys::directory_iterator it(dirs.inbox, ec);
  if (ec) throw CommandError(ec.message());
  while (auto file = next_json_file(it)) files.push_back(*file);
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // Counts claimed requests only; those skipped for another instance do not use up the limit.
    if (out.claimed.size() >= limit) break;
    int error = 0;
    auto text = zorvela::fs::try_read_file(file.string(), &error);
    if (!text) {
      out.error = std::error_code(error, std::generic_category()).message();
      // A folder or pipe under a request's name would stand in front of every poll.
      if (error == EISDIR || error == EINVAL) {
        out.error = "not a request file: " + file.string();
        set_aside(dirs, file);
      }
      break;
    }
    // The reader would put replacement characters in: the request is not the one written.
    if (!utf8::valid(*text)) {
      out.error = "stream did not contain valid UTF-8";
      set_aside(dirs, file);
      break;
    }
    json::Value parsed;
    try {
      parsed = json::loads_strict(*text);
    } catch (const std::exception& e) {
      out.error = "failed to parse " + file.string() + ": " + e.what();
      set_aside(dirs, file);
      break;
    }
    std::pair<std::string, json::Value> request;
    try {
      request = store::parse_agent_request(std::move(parsed));
    } catch (const std::exception& e) {
      out.error = e.what();
      set_aside(dirs, file);
      break;
    }
    auto& [id, object] = request;
    // Only a string target that differs from the caller's id is skipped, and the file stays in the
    // inbox for its addressee. A request without a target goes to whoever polls first, and a poll
    // without an instance id takes addressed requests too.
    if (instance_id) {
      auto target = object.find("targetInstanceId");
      if (target != object.end() && target->is_string() && target->get<std::string>() != *instance_id) continue;
    }
    try {
      // Written before the inbox file is removed, so a failure here leaves the request still
      // waiting. The name comes from the id inside the request, not from the inbox file: "a.json"
      // holding id "b" becomes "b.json", where complete looks for it. The error is recorded rather
      // than thrown, to keep the earlier claims.
      store::write_file_atomic(fsys::path(dirs.processing) / (id + ".json"), bus_file_text(object));
    } catch (const std::exception& e) {
      out.error = e.what();
      break;
    }
    fsys::remove(file, ec);
    out.claimed.push_back(std::move(object));
  }
  return out;
}

namespace {

// A failure after some requests were claimed still hands those over: they
// are in the processing folder and the page must answer them.
json::Value poll(Call& call) {
  const auto instance = call.args.optional<Text>("instanceId");
  const auto max = call.args.optional<std::uint64_t>("maxRequests");
  BusPoll result = poll_agent_bus(instance, max);
  // With three files of which the second is malformed, the first is returned, the second is set
  // aside and the third waits for the next poll. The error reaches the page only when nothing was
  // claimed.
  if (result.error && result.claimed.empty()) throw CommandError(*result.error);
  return std::move(result.claimed);
}

json::Value heartbeat(Call& call) {
  const auto instance = call.args.required<Text>("instanceId");
  const auto status_text = call.args.required<Text>("statusJson");
  if (status_text.size() > kMaxStatusBytes) throw CommandError("instance status too large (max 33554432 bytes)");
  const std::string id = validated_id(instance);
  const auto dirs = bus_dirs();
  const fsys::path record_path = fsys::path(dirs.instances) / (id + ".json");
  // One clock reading serves both times, so a first heartbeat has equal startedAt and lastSeenAt.
  const std::string now = time::utc_rfc3339();
  std::string started = now;
  // Later heartbeats carry the start time over from the record on disk. A missing or unparsable
  // record counts as a first heartbeat.
  if (auto previous = zorvela::fs::try_read_file(record_path.string())) {
    try {
      auto old = json::loads_strict(*previous);
      if (old.is_object() && old.contains("startedAt") && old["startedAt"].is_string()) started = old["startedAt"];
    } catch (const std::exception&) {
    }
  }
  json::Value record;
  try {
    record = json::loads_strict(status_text);
  } catch (const std::exception& e) {
    throw CommandError("failed to parse instance status: " + std::string(e.what()));
  }
  if (!record.is_object()) throw CommandError("instance status must be a JSON object");
  // Set after parsing, so these fields override whatever the page sent under the same names. Only
  // staleAfterMs keeps the page's value, with 6000 ms as the default.
  record["instanceId"] = id;
  record["processKind"] = kAgentBusProcessKind;
  record["pid"] = static_cast<std::int64_t>(::getpid());
  record["startedAt"] = started;
  record["lastSeenAt"] = now;
  if (!record.contains("staleAfterMs")) record["staleAfterMs"] = 6000;
  write_bus_file(record_path, record);
  return records::sorted_tree(record);
}

json::Value unregister_instance(Call& call) {
  const std::string id = validated_id(call.args.required<Text>("instanceId"));
  const auto dirs = bus_dirs();
  std::error_code ec;
  // Withdrawing a record that does not exist is no error, so the call may be repeated.
  fsys::remove(fsys::path(dirs.instances) / (id + ".json"), ec);
  return nullptr;
}

json::Value submit(Call& call) {
  const auto text = call.args.required<Text>("commandJson");
  if (text.size() > kMaxStatusBytes) throw CommandError("command too large (max 33554432 bytes)");
  const auto dirs = bus_dirs();
  json::Value parsed;
  try {
    parsed = json::loads_strict(text);
  } catch (const std::exception& e) {
    throw CommandError("failed to parse agent request: " + std::string(e.what()));
  }
  std::pair<std::string, json::Value> request;
  try {
    // The same check the poll applies, so a malformed request is refused here instead of being set
    // aside later.
    request = store::parse_agent_request(std::move(parsed));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  const fsys::path path = fsys::path(dirs.inbox) / (request.first + ".json");
  write_bus_file(path, request.second);
  return json::Value{{"id", request.first}, {"requestPath", path.string()}};
}

json::Value complete(Call& call) {
  const auto request_id = call.args.required<Text>("requestId");
  const auto text = call.args.required<Text>("responseJson");
  if (text.size() > kMaxStatusBytes) throw CommandError("response too large (max 33554432 bytes)");
  const std::string id = validated_id(request_id);
  const auto dirs = bus_dirs();
  json::Value response;
  try {
    response = json::loads_strict(text);
  } catch (const std::exception& e) {
    throw CommandError("failed to parse agent response: " + std::string(e.what()));
  }
  // The answer first: a failed write leaves the request claimed, and the call may be repeated.
  write_bus_file(fsys::path(dirs.outbox) / (id + ".json"), response);
  std::error_code ec;
  // The shared id ties the answer to its request; a processing file that is already gone is not an
  // error.
  fsys::remove(fsys::path(dirs.processing) / (id + ".json"), ec);
  return nullptr;
}

json::Value paths(Call&) {
  const auto dirs = bus_dirs();
  json::Value out = json::Value::object();
  out["root_dir"] = dirs.root;
  out["inbox_dir"] = dirs.inbox;
  out["processing_dir"] = dirs.processing;
  out["outbox_dir"] = dirs.outbox;
  out["instances_dir"] = dirs.instances;
  return out;
}

json::Value list_instances(Call&) {
  const auto dirs = bus_dirs();
  std::error_code ec;
  // Opened only to report an unreadable folder, which the document reader below would present as
  // an empty list.
  fsys::directory_iterator it(dirs.instances, ec);
  if (ec) throw CommandError(ec.message());
  // Listed as written: whether an instance is stale is for the reader to judge.
  std::vector<json::Value> records;
  FolderJsonDocuments documents(dirs.instances);
  while (auto doc = documents.next()) records.push_back(std::move(*doc));
  // Records without a text lastSeenAt get an empty key and so sort last.
  auto key = [](const json::Value& v) {
    if (v.is_object() && v.contains("lastSeenAt") && v["lastSeenAt"].is_string())
      return v["lastSeenAt"].get<std::string>();
    return std::string();
  };
  // Newest first by text comparison, which matches time order while the stamps share one UTC
  // format. Equal stamps keep their listing order.
  std::stable_sort(records.begin(), records.end(),
                   [&](const json::Value& a, const json::Value& b) { return key(a) > key(b); });
  json::Value out = json::Value::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

}  // namespace

// Each name must already be in the fixed command table, or set_handler throws std::logic_error.
void register_agent_bus_commands(CommandTable& table) {
  table.set_handler("local_agent_bus_poll", poll);
  table.set_handler("local_agent_bus_heartbeat", heartbeat);
  table.set_handler("local_agent_bus_unregister_instance", unregister_instance);
  table.set_handler("local_agent_bus_submit", submit);
  table.set_handler("local_agent_bus_complete", complete);
  table.set_handler("local_agent_bus_paths", paths);
  table.set_handler("local_agent_bus_list_instances", list_instances);
}

}  // namespace zorvela::commands
