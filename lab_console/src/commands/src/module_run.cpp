/*
 * Runs one analysis module in the private Python interpreter and collects its output, and supplies
 * the text helpers for reporting on such runs. The launch is built up in one SpawnOptions value:
 * interpreter, module entry, options, then folder, environment and streams. Failures before the
 * start and failures of the start have separate exception types, while a module that ran and
 * failed is no exception here: callers must look at exit_code.
 */
#include "module_run.h"

#include <charconv>

#include "base/atomic_file.h"
#include "base/process.h"
#include "base/text.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::commands {

ModuleRun run_analysis_module(const std::string& module, const std::vector<std::string>& options,
                              const std::map<std::string, std::string>& env) {
  std::filesystem::path root = runtime::resolve_runtime_root();
  std::filesystem::path folder = runtime::protected_module_folder(root);
  proc::SpawnOptions command = runtime::python_command(runtime::resolve_python(root));
  try {
    runtime::launch_protected_python(command, folder, module, folder / (module + ".py"));
  } catch (const std::exception& e) {
    throw ModulePrepareError(e.what());
  }
  // Must follow the launcher call, so that the options come after the module entry and reach the
  // module, not the interpreter.
  command.argv.insert(command.argv.end(), options.begin(), options.end());
  command.cwd = root.string();
  // An entry of env replaces one of the same name already in the command.
  for (const auto& [key, value] : env) command.env[key] = value;
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Pipe;
  command.stderr_mode = proc::Stream::Pipe;
  proc::RunResult r;
  try {
    r = proc::run(command);
  } catch (const proc::SpawnError& e) {
    // The system's text for the code and the code itself, as the messages show it.
    throw ModuleStartError(fs::os_error_text(e.code()));
  } catch (const std::exception& e) {
    // The launcher says "cannot start <program>: <reason>"; the reason is the system's text.
    std::string text = e.what();
    std::string prefix = "cannot start " + (command.argv.empty() ? std::string() : command.argv[0]) + ": ";
    if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
    throw ModuleStartError(text);
  }
  ModuleRun run;
  // A negative code stands for an end without an exit status and leaves the optional empty.
  if (r.exit_code >= 0) run.exit_code = r.exit_code;
  run.out = std::move(r.out);
  run.err = std::move(r.err);
  return run;
}

std::string exit_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

std::string lossy_trimmed(std::string_view bytes) {
  return std::string(text::trim_unicode(text::decode_replace(bytes)));
}

std::string last_bytes_marked(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // Example: "aéb" is the bytes 61 C3 A9 62. With n = 2 the cut falls on A9, moves on to 62, and
  // the result is "…b". The mark itself is not counted in n.
  std::size_t pos = text.size() - n;
  // Move forward past continuation bytes so the cut never splits a character.
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return "\xE2\x80\xA6" + std::string(text.substr(pos));
}

std::string plain_decimal(double value) {
  // Fixed notation writes out every zero, so a tiny or huge double needs over 300 characters; 400
  // holds them all. 1.0 gives "1".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace zorvela::commands
