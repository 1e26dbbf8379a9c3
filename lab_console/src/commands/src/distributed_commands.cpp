#include "commands/distributed_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "command_support.h"
#include "records/codec.h"
#include "records/network.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"
#include "tracking_worker_manager/manager.h"

namespace zorvela::commands {

namespace {

constexpr std::uint64_t kSourceLimit = 4294967296ull;

std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

json::Value prepare_distributed_tracking_source(Call& call) {
  const Text path = call.args.required<Text>("videoPath");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw CommandError("Cannot read source video: " + os_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_size == 0) throw CommandError("Source video is empty or unavailable");
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length > kSourceLimit) throw CommandError("Source video exceeds the 4 GiB distributed tracking limit");
  std::optional<records::VideoProbe> probe;
  try {
    const auto root = runtime::resolve_runtime_root();
    const auto python = runtime::resolve_python(root);
    probe = records::probe_video(python.program, python.args, path, source_probe_limit);
  } catch (const std::exception&) {
    probe.reset();
  }
  records::PreparedTrackingSource source;
  try {
    source = records::hash_tracking_source(path);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  source.sourceBytes = length;
  records::apply_video_probe(source, probe);
  return records::to_tree(source);
}

template <class F>
auto manager_call(F&& fn) {
  try {
    return fn();
  } catch (const workers::ManagerError& e) {
    throw CommandError(e.what());
  }
}

json::Value start_managed_tracking_worker(Call& call) {
  const json::Value request = call.args.required<json::Value>("request");
  workers::StartRequest r;
  auto text = [&](const char* key) {
    auto it = request.is_object() ? request.find(key) : request.end();
    if (!request.is_object() || it == request.end() || !it->is_string())
      throw CommandError("invalid args `request` for command `" + call.command + "`: missing or invalid `" +
                         std::string(key) + "`");
    return it->get<std::string>();
  };
  r.instanceId = text("instanceId");
  r.displayName = text("displayName");
  auto port = request.find("port");
  if (port == request.end() || !port->is_number_integer() ||
      (!port->is_number_unsigned() && port->get<std::int64_t>() < 0) || port->get<std::uint64_t>() > 65535)
    throw CommandError("invalid args `request` for command `" + call.command + "`: missing or invalid `port`");
  r.port = static_cast<std::uint32_t>(port->get<std::uint64_t>());
  return manager_call([&] { return workers::status_json(workers::start_managed_worker(r)); });
}

json::Value list_managed_tracking_workers(Call&) {
  return manager_call([] {
    json::Value out = json::Value::array();
    for (const auto& s : workers::list_managed_workers()) out.push_back(workers::status_json(s));
    return out;
  });
}

json::Value stop_managed_tracking_worker(Call& call) {
  const Text id = call.args.required<Text>("instanceId");
  manager_call([&] {
    workers::stop_managed_worker(id);
    return 0;
  });
  return nullptr;
}

}  // namespace

void register_distributed_commands(CommandTable& table) {
  table.set_handler("local_prepare_distributed_tracking_source", prepare_distributed_tracking_source);
  table.set_handler("local_start_managed_tracking_worker", start_managed_tracking_worker);
  table.set_handler("local_list_managed_tracking_workers", list_managed_tracking_workers);
  table.set_handler("local_stop_managed_tracking_worker", stop_managed_tracking_worker);
}

}  // namespace zorvela::commands
