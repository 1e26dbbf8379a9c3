#include "commands/runtime_status_commands.h"

#include "capture_feeds/tracking_settings.h"

#include "app/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "command_support.h"
#include "dependency_manager/media_toolchain.h"
#include "dependency_manager/repair.h"
#include "dependency_manager/setup_progress.h"
#include "local_store/data_files.h"
#include "module_run.h"
#include "records/codec.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"
#include "runtime_python/readiness.h"

namespace zorvela::commands {

namespace {

constexpr const char* kModeError = "Tracking compute mode must be gpu or cpu";

json::Value set_tracking_compute_mode(Call& call) {
  auto mode = parse_tracking_compute_mode(call.args.required<Text>("mode"));
  if (!mode) throw CommandError(kModeError);
  json::Value settings = json::Value::object();
  settings["schemaVersion"] = 1;
  settings["mode"] = *mode;
  store::write_json_file_atomic(feeds::tracking_compute_settings_path(app::app_data_dir()),
                                records::write_indented(settings));
  return *mode;
}

json::Value probe_pipeline_capability(Call& call) {
  auto tool_id = call.args.required<Text>("toolId");
  auto runtime_kind = call.args.required<Text>("runtimeKind");
  auto python_module = call.args.optional<Text>("pythonModule");
  auto executable_path = call.args.optional<Text>("executablePath");
  auto import_path = call.args.optional<Text>("importPath");
  return value_or_fail(
      run_pipeline_capability_probe(tool_id, runtime_kind, python_module, executable_path, import_path));
}

json::Value probe_zebrazoom(Call&) {
  return value_or_fail(run_pipeline_capability_probe("zebrazoom", "python_module", std::string("zebrazoom"),
                                                     std::nullopt, std::nullopt));
}

// The validation module's answer is relayed whether or not it judges the output valid.
json::Value validate_pipeline_output(Call& call) {
  const auto tool_id = call.args.required<Text>("toolId");
  const auto import_path = call.args.required<Text>("importPath");
  ModuleRun run;
  try {
    run = run_analysis_module("outside_tool_check", {"--tool-id", tool_id, "--import-path", import_path});
  } catch (const std::exception& e) {
    throw CommandError("Failed to validate pipeline output: " + std::string(e.what()));
  }
  if (run.exit_code != 0) throw CommandError(lossy_trimmed(run.err));
  try {
    return records::sorted_tree(records::from_text<json::Value>(run.out));
  } catch (const std::exception& e) {
    throw CommandError("Failed to parse pipeline validation output: " + std::string(e.what()));
  }
}

json::Value media_toolchain_status(Call&) { return runtime::local_media_toolchain_status(); }

json::Value runtime_setup_status(Call&) {
  json::Value out = json::Value::object();
  out["running"] = runtime::is_runtime_repair_running();
  auto progress = runtime::latest_setup_progress();
  out["progress"] = progress ? runtime::serialize_setup_progress(*progress) : json::Value(nullptr);
  return out;
}

// The bodies throw their failure sentence; it is the command's answer.
template <class F>
json::Value answer_of(F&& body) {
  try {
    return body();
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// Runs on the asynchronous runtime's pool; its progress reaches the page as events.
json::Value repair_runtime(Call& call) {
  // Decoded here so a missing or non-boolean flag gets the command layer's own text.
  json::Value args = json::Value::object();
  args["installPython"] = call.args.required<bool>("installPython");
  args["includeGpu"] = call.args.required<bool>("includeGpu");
  AppHandle* app = call.app;
  return answer_of([&] {
    return runtime::local_repair_runtime(args, [app](const std::string& event, const std::string& payload) {
      if (app) app->emit(event, payload);
    });
  });
}

json::Value runtime_readiness(Call&) {
  return answer_of([] { return runtime::local_get_runtime_readiness(); });
}
json::Value python_env_status(Call&) {
  return answer_of([] { return runtime::local_get_python_env_status(); });
}
json::Value install_media_toolchain(Call&) {
  return answer_of([] { return runtime::local_install_media_toolchain(); });
}

}  // namespace

std::optional<std::string> parse_tracking_compute_mode(const std::string& text) {
  return feeds::parse_tracking_compute_mode(text);
}

std::variant<json::Value, std::string> run_pipeline_capability_probe(const std::string& tool_id,
                                                                     const std::string& runtime_kind,
                                                                     const std::optional<std::string>& python_module,
                                                                     const std::optional<std::string>& executable_path,
                                                                     const std::optional<std::string>& import_path) {
  const auto root = runtime::resolve_runtime_root();
  proc::SpawnOptions command = runtime::python_command(runtime::resolve_python(root));
  command.cwd = root.string();
  try {
    runtime::launch_protected_python(command, root / "local", "outside_tool_probe",
                                     root / "local" / "outside_tool_probe.py");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Every option keeps its value position, an absent value as an empty argument.
  for (const auto& [option, value] : {std::pair<const char*, std::string>{"--tool-id", tool_id},
                                      {"--runtime-kind", runtime_kind},
                                      {"--python-module", python_module.value_or("")},
                                      {"--executable-path", executable_path.value_or("")},
                                      {"--import-path", import_path.value_or("")}}) {
    command.argv.push_back(option);
    command.argv.push_back(value);
  }
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Pipe;
  command.stderr_mode = proc::Stream::Pipe;
  proc::RunResult result;
  try {
    result = proc::run(std::move(command));
  } catch (const std::exception& e) {
    return "Failed to probe pipeline capability: " + std::string(e.what());
  }
  if (result.exit_code != 0) return lossy_trimmed(result.err);
  try {
    return records::sorted_tree(records::from_text<json::Value>(result.out));
  } catch (const std::exception& e) {
    return "Failed to parse pipeline capability probe output: " + std::string(e.what());
  }
}

void register_runtime_status_commands(CommandTable& table) {
  table.set_handler("local_set_tracking_compute_mode", set_tracking_compute_mode);
  table.set_handler("local_probe_pipeline_capability", probe_pipeline_capability);
  table.set_handler("local_probe_zebrazoom", probe_zebrazoom);
  table.set_handler("local_validate_pipeline_output", validate_pipeline_output);
  table.set_handler("local_media_toolchain_status", media_toolchain_status);
  table.set_handler("local_get_runtime_setup_status", runtime_setup_status);
  table.set_handler("local_repair_runtime", repair_runtime);
  table.set_handler("local_get_runtime_readiness", runtime_readiness);
  table.set_handler("local_get_python_env_status", python_env_status);
  table.set_handler("local_install_media_toolchain", install_media_toolchain);
}

}  // namespace zorvela::commands
