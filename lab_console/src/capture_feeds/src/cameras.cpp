/*
 * Lists the cameras by running a one-line Python program in the runtime root and reading the JSON
 * array it prints. Each way to fail comes back as a text of its own: the child could not be run,
 * its output was no array, or it ended with an error.
 */
#include "capture_feeds/cameras.h"

#include <vector>

#include "base/process.h"
#include "base/record_codec.h"
#include "base/text.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::feeds {

std::variant<json::Value, std::string> list_cameras() {
  const auto root = runtime::resolve_runtime_root();
  proc::SpawnOptions command = runtime::python_command(runtime::resolve_python(root));
  command.cwd = root.string();
  command.argv.push_back("-c");
  command.argv.push_back("import json; from local.main import list_cameras; print(json.dumps(list_cameras()))");
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Pipe;
  // Kept apart from the output, so that warnings do not spoil the JSON; it is read only after a
  // failed exit.
  command.stderr_mode = proc::Stream::Pipe;
  proc::RunResult result;
  try {
    result = proc::run(std::move(command));
  } catch (const std::exception& e) {
    return "Failed to probe cameras: " + std::string(e.what());
  }
  if (result.exit_code == 0) {
    try {
      // Exactly one array: any other value, or text after it, is refused.
      auto cameras = records::from_text<std::vector<json::Value>>(result.out);
      json::Value out = json::Value::array();
      for (auto& camera : cameras) out.push_back(std::move(camera));
      return out;
    } catch (const std::exception& e) {
      return "Camera discovery returned invalid data: " + std::string(e.what());
    }
  }
  // Error output of blanks alone counts as none.
  const std::string err(text::trim_unicode(text::decode_replace(result.err)));
  if (err.empty()) return std::string("Camera discovery failed");
  return "Camera discovery failed: " + err;
}

}  // namespace zorvela::feeds
