#include "module_run.h"

#include <charconv>

#include "base/process.h"
#include "base/utf8.h"
#include "lossy_text.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::commands {

namespace {

bool is_white(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

ModuleRun run_analysis_module(const std::string& module, const std::vector<std::string>& options) {
  std::filesystem::path root = runtime::resolve_runtime_root();
  std::filesystem::path folder = runtime::protected_module_folder(root);
  proc::SpawnOptions command = runtime::python_command(runtime::resolve_python(root));
  try {
    runtime::launch_protected_python(command, folder, module, folder / (module + ".py"));
  } catch (const std::exception& e) {
    throw ModulePrepareError(e.what());
  }
  command.argv.insert(command.argv.end(), options.begin(), options.end());
  command.cwd = root.string();
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Pipe;
  command.stderr_mode = proc::Stream::Pipe;
  proc::RunResult r;
  try {
    r = proc::run(command);
  } catch (const std::exception& e) {
    // The launcher says "cannot start <program>: <reason>"; the reason is the system's text.
    std::string text = e.what();
    std::string prefix = "cannot start " + (command.argv.empty() ? std::string() : command.argv[0]) + ": ";
    if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
    throw ModuleStartError(text);
  }
  ModuleRun run;
  if (r.exit_code >= 0) run.exit_code = r.exit_code;
  run.out = std::move(r.out);
  run.err = std::move(r.err);
  return run;
}

std::string exit_code_text(const std::optional<int>& code) {
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

std::string lossy_trimmed(std::string_view bytes) {
  std::string text = lossy_utf8(bytes);
  std::size_t b = 0, e = text.size();
  while (b < e) {
    std::size_t i = b;
    auto c = utf8::next(text, i);
    if (!c || !is_white(*c)) break;
    b = i;
  }
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    auto c = utf8::next(text, i);
    if (!c || !is_white(*c)) break;
    e = start;
  }
  return text.substr(b, e - b);
}

std::string last_chars(std::string_view text, std::size_t n) {
  // Count characters back from the end by their lead bytes.
  std::size_t count = 0, pos = text.size();
  while (pos > 0 && count < n) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++count;
  }
  return std::string(text.substr(pos));
}

std::string last_bytes_marked(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t pos = text.size() - n;
  // Move forward past continuation bytes so the cut never splits a character.
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return "\xE2\x80\xA6" + std::string(text.substr(pos));
}

std::string plain_decimal(double value) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace zorvela::commands
