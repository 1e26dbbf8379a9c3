#include "commands/distributed_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "command_support.h"
#include "records/codec.h"
#include "records/network.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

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

}  // namespace

void register_distributed_commands(CommandTable& table) {
  table.set_handler("local_prepare_distributed_tracking_source", prepare_distributed_tracking_source);
}

}  // namespace zorvela::commands
