/*
 * Sets up the demo project and generates sample output for a pipeline tool. A sample request goes
 * from project id to project folder, then to a checked and created output folder, and last to a
 * Python module whose standard output is parsed as the JSON answer. Each stage turns its failures
 * into a CommandError, so the caller gets a text naming the stage or the cause.
 */
#include "commands/pipeline_demo_commands.h"

#include "base/path_id.h"
#include "base/record_codec.h"
#include "command_support.h"
#include "local_store/pipeline_demo.h"
#include "module_run.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::commands {

namespace fsys = std::filesystem;

namespace {

json::Value bootstrap_demo(Call&) {
  try {
    return store::bootstrap_pipeline_demo_project(store::LocalStore{}, runtime::resolve_runtime_root());
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// One module run whose whole standard output is its JSON answer.
json::Value module_answer(const std::string& module, const std::vector<std::string>& options,
                          const std::string& start_text, const std::string& parse_text) {
  ModuleRun run;
  try {
    run = run_analysis_module(module, options);
  } catch (const std::exception& e) {
    // A module missing from the runtime is one that cannot be started too.
    throw CommandError(start_text + e.what());
  }
  // An empty exit_code also compares unequal to 0, so a run ended by a signal fails here too. The
  // module's error output becomes the message.
  if (run.exit_code != 0) throw CommandError(lossy_trimmed(run.err));
  try {
    return records::sorted_tree(records::from_text<json::Value>(run.out));
  } catch (const std::exception& e) {
    throw CommandError(parse_text + e.what());
  }
}

json::Value generate_sample(Call& call) {
  const auto project = call.args.required<Text>("projectId");
  const auto tool = call.args.required<Text>("toolId");
  std::optional<fsys::path> folder;
  try {
    folder = store::project_path_by_id(open_store(), project);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  if (!folder) throw CommandError("project not found");
  // The id becomes a folder name below and an argument of the module, so it must be a single plain
  // component. Colon and backslash are refused on top of the general check: "a:b" and "a\b" both
  // fail.
  if (!is_safe_path_component(tool) || tool.find(':') != std::string::npos || tool.find('\\') != std::string::npos)
    throw CommandError("invalid tool id: " + tool);
  const fsys::path output = *folder / ".zorvela" / "pipeline" / "samples" / tool / "outputs";
  std::error_code ec;
  // Folders that already exist are no error, so a sample can be generated again for the same tool.
  fsys::create_directories(output, ec);
  if (ec) throw CommandError(ec.message());
  return module_answer("outside_tool_samples", {"--tool-id", tool, "--output-dir", output.string()},
                       "Failed to generate pipeline sample output: ", "Failed to parse pipeline sample output: ");
}

}  // namespace

void register_pipeline_demo_commands(CommandTable& table) {
  table.set_handler("local_bootstrap_pipeline_demo_project", bootstrap_demo);
  table.set_handler("local_generate_pipeline_sample_output", generate_sample);
}

}  // namespace zorvela::commands
