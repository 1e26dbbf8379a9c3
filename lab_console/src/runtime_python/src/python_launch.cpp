#include "runtime_python/python_launch.h"

#include <cstdlib>
#include <stdexcept>

#include "runtime_paths/runtime_paths.h"

#include "base/text.h"
#include "base/utf8.h"

namespace zorvela::runtime {

namespace fsys = std::filesystem;

namespace {}  // namespace

std::string version_gate_script() {
  const auto v = runtime_python_version();
  const auto dot = v.find('.');
  return "import sys; raise SystemExit(0 if sys.version_info[:2] == (" + v.substr(0, dot) + ", " + v.substr(dot + 1) +
         ") else 1)";
}

std::vector<PythonCommand> python_candidates(const fsys::path& runtime_root) {
  std::vector<PythonCommand> out;
  if (const char* env = std::getenv("ZORVELA_PYTHON"); env && utf8::valid(env)) {
    const std::string value(text::trim_unicode(env));
    if (!value.empty()) out.push_back({value, {}});
  }
  std::error_code ec;
  try {
    const auto venv = venv_python(python_runtime_paths(runtime_root));
    if (fsys::exists(venv, ec)) out.push_back({venv.string(), {}});
  } catch (const std::exception&) {
  }
  const auto parent = runtime_root.has_parent_path() ? runtime_root.parent_path() : runtime_root;
  const auto bundled = parent / "python" / "bin" / "python3";
  if (fsys::exists(bundled, ec)) out.push_back({bundled.string(), {}});
  // In place of the Windows launcher: the versioned name, then the plain one.
  out.push_back({"python", {}});
  out.push_back({"python" + runtime_python_version(), {}});
  out.push_back({"python3", {}});
  return out;
}

proc::SpawnOptions python_command(const PythonCommand& command) {
  proc::SpawnOptions o;
  o.argv.push_back(command.program);
  o.argv.insert(o.argv.end(), command.args.begin(), command.args.end());
  o.stdin_mode = proc::Stream::Inherit;
  o.stdout_mode = proc::Stream::Inherit;
  o.stderr_mode = proc::Stream::Inherit;
  return o;
}

bool passes_python_version_gate(const PythonCommand& command) {
  auto o = python_command(command);
  o.argv.push_back("-c");
  o.argv.push_back(version_gate_script());
  o.stdin_mode = o.stdout_mode = o.stderr_mode = proc::Stream::Null;
  try {
    return proc::spawn(o).wait() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

PythonCommand resolve_python(const fsys::path& runtime_root) {
  const auto candidates = python_candidates(runtime_root);
  for (const auto& c : candidates)
    if (passes_python_version_gate(c)) return c;
  return candidates.back();
}

bool find_protected_module(const fsys::path& folder, const std::string& module_name) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return false;
  // Any name that begins with the module's counts; the launch line imports
  // the module by its own name.
  const auto prefix = text::py_lower(text::decode_replace(module_name));
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const auto name = text::py_lower(text::decode_replace(it->path().filename().string()));
    if (name.rfind(prefix, 0) == 0 && (name.ends_with(".so") || name.ends_with(".pyd"))) return true;
  }
  return false;
}

void launch_protected_python(proc::SpawnOptions& command, const fsys::path& protected_folder,
                             const std::string& module_name, const fsys::path& script) {
  if (find_protected_module(protected_folder, module_name)) {
    std::vector<std::string> entries{protected_folder.string()};
    if (const char* own = std::getenv("PYTHONPATH")) {
      std::string rest = own;
      std::size_t start = 0;
      while (true) {
        const auto colon = rest.find(':', start);
        entries.push_back(rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // ":" separates entries and cannot be escaped in PYTHONPATH.
      if (entries[i].find(':') != std::string::npos)
        throw std::runtime_error("Cannot prepare the protected Python module path: path segment contains `:`");
      if (i) joined += ':';
      joined += entries[i];
    }
    command.env["PYTHONPATH"] = joined;
    command.argv.push_back("-c");
    command.argv.push_back("import " + module_name + " as zorvela_entry; raise SystemExit(zorvela_entry.main())");
    return;
  }
  std::error_code ec;
  if (fsys::is_regular_file(script, ec)) {
    command.argv.push_back(script.string());
    return;
  }
  throw std::runtime_error("Python entrypoint " + module_name + " is missing from " + protected_folder.string());
}

std::string arena_invalid_json_error(const std::string& detail, const std::string& parse_error) {
  return "Arena preflight returned invalid JSON: " + parse_error + ". " + detail;
}

}  // namespace zorvela::runtime
