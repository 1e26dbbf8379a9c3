#include "commands/agent_commands.h"

#include "app/paths.h"
#include "base/digest.h"
#include "base/record_codec.h"
#include "command_support.h"
#include "local_store/agent_bus.h"
#include "local_store/data_files.h"
#include "module_run.h"

namespace zorvela::commands {

namespace fsys = std::filesystem;

namespace {

constexpr std::size_t kMaxCommandBytes = 33554432;

// The request goes by file, never on the command line; the file is gone once the module has run.
json::Value agent_command(Call& call) {
  const auto request = call.args.required<Text>("commandJson");
  if (request.size() > kMaxCommandBytes) throw CommandError("command too large (max 33554432 bytes)");
  const fsys::path folder = app::app_data_dir() / "agent" / "commands";
  std::error_code ec;
  fsys::create_directories(folder, ec);
  if (ec) throw CommandError(ec.message());
  const fsys::path file = folder / (uuid4() + ".json");
  try {
    store::write_file_atomic(file, request);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  ModuleRun run;
  try {
    run = run_analysis_module("agent_entry", {"--command-file", file.string()}, {{"PYTHONIOENCODING", "utf-8"}});
  } catch (const ModulePrepareError& e) {
    throw CommandError(e.what());
  } catch (const std::exception& e) {
    throw CommandError("Failed to run agent command: " + std::string(e.what()));
  }
  // Only a module that has run has read its file.
  fsys::remove(file, ec);
  if (run.exit_code != 0) throw CommandError(lossy_trimmed(run.err));
  // The envelope is the module's value, not a record of ours: written back
  // with every object's members in key order, as any value read as JSON.
  try {
    return records::sorted_tree(json::loads_strict(run.out));
  } catch (const std::exception& e) {
    throw CommandError(store::agent_output_error_text(e.what()));
  }
}

}  // namespace

void register_agent_commands(CommandTable& table) { table.set_handler("local_agent_command", agent_command); }

}  // namespace zorvela::commands
