/*
 * Answers whether a tool can be used and builds the JSON report for it. main() picks one of three
 * probes by runtime kind: a Python module, an exported file, or an executable. Module checks pass
 * through interpreter choice (named path, then sidecar, then own interpreter) to a child process
 * whose JSON output becomes a details record, from which the reports are filled. The own
 * interpreter's path and the time limit are process-wide, so they should be set before probing
 * starts.
 */
#include "outside_tool_probe/probe.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <mutex>

#include "base/path_id.h"
#include "base/process.h"
#include "base/text.h"
#include "common/argparse.h"

namespace zorvela::outside_tool_probe {

namespace sfs = std::filesystem;
using json::Value;

// The labels appear in install hints, and Python sees them in this order. A tool without a row is
// named by its module or its id instead.
const std::vector<std::pair<std::string, std::string>> CAPABILITY_LABELS = {
    {"zebrazoom", "fish pose runtime"},
    {"idtrackerai", "identity continuity runtime"},
    {"trex", "identity replay import"},
    {"sleap", "keypoint pose import"},
    {"deeplabcut", "markerless keypoint import"},
    {"apt", "part-based pose import"},
    {"dannce", "volumetric 3D pose import"},
    {"simba", "supervised behavior label import"},
    {"mars", "social behavior label import"},
    {"keypoint_moseq", "keypoint motif discovery import"},
    {"bonsai", "acquisition event stream import"},
    {"dreem", "mask-based identity linking import"},
};

// Version lookup needs the distribution name, which can differ from the import name. For tool and
// module keypoint_moseq the script tries "keypoint-moseq" first, then "keypoint_moseq"; the two
// hyphen and underscore variants repeat these and are skipped. A row added here needs the same
// entry in the script's own table.
const std::vector<std::pair<std::string, std::string>> PYTHON_DISTRIBUTION_OVERRIDES = {
    {"simba", "simba-uw-tf-dev"}, {"keypoint_moseq", "keypoint-moseq"}};

// A listed tool counts as available only if these modules import as well. Row order is the order
// of probing and of the names in the repair hint.
const std::vector<std::pair<std::string, std::vector<std::string>>> RUNTIME_DEPENDENCY_MODULES = {
    {"zebrazoom", {"cv2", "h5py"}}, {"idtrackerai", {"torch", "torchvision", "cv2"}}};

// The override rows are repeated here: the child interpreter cannot read our tables.
const char* const probe_script = R"PY(import importlib.util
import json
import sys
import importlib.metadata as importlib_metadata

tool_id = sys.argv[1]
module_name = sys.argv[2]
overrides = {"simba": "simba-uw-tf-dev", "keypoint_moseq": "keypoint-moseq"}
candidates = []
for name in (overrides.get(tool_id, ""), module_name, module_name.replace("_", "-"), module_name.replace("-", "_")):
    if name and name not in candidates:
        candidates.append(name)
found = importlib.util.find_spec(module_name)
installed = found is not None
version = None
if installed:
    for name in candidates:
        try:
            version = importlib_metadata.version(name)
            break
        except Exception:
            continue
import_error = None
import_verified = False
if installed:
    try:
        importlib.import_module(module_name)
        import_verified = True
    except Exception:
        import traceback
        import_error = traceback.format_exc(limit=8).strip()
origin = getattr(found, "origin", None) if found is not None else None
print(json.dumps({"available": import_verified, "installed": installed, "import_verified": import_verified,
                  "version": version, "module_spec": origin, "error": import_error}, ensure_ascii=False))
)PY";

namespace {

// Held while g_own_interpreter is set, or filled on first use.
std::mutex g_mutex;
std::string g_own_interpreter;
// Applies to one child process, not to a whole report: zebrazoom with its two dependencies starts
// three children and may wait about 3 x 45 = 135 s.
std::chrono::milliseconds g_limit{45000};

// UTF-8 with replacement; CR LF and CR read as LF.
std::string decoded(const std::string& bytes) {
  const std::string text = text::decode_replace(bytes);
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is sound in UTF-8, where '\r' and '\n' never occur inside a longer
  // character. "a\r\nb\rc" becomes "a\nb\nc", and "\r\r\n" becomes two line feeds.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Follows Python's truth rules: null, false, 0, "" and empty containers are false. A non-empty
// string is true whatever it says, even "false".
bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Both success and failure of a child probe are returned through here, so the record has the same
// keys either way and callers may read them with at() without a check.
Value details(bool available, bool installed, bool verified, Value version, Value origin, const std::string& python,
              Value error) {
  return {{"available", available},        {"installed", installed},           {"import_verified", verified},
          {"version", std::move(version)}, {"module_spec", std::move(origin)}, {"python_executable", python},
          {"error", std::move(error)}};
}

// The platform's normal written form: "." parts, doubled and trailing
// separators dropped; ".." kept, since through a link it leads elsewhere
// than dropping the part before it would.
std::string normal_form(const std::string& path) { return pure_path_text(path); }

// symlink_status looks at the link itself, so a dangling link counts as present. A sidecar python
// whose target is gone is therefore still chosen, and its failure is reported instead of another
// interpreter being used. The error code overloads turn an unreadable path into false rather than
// an exception.
bool exists_entry(const std::string& path) {
  std::error_code ec;
  return sfs::exists(sfs::symlink_status(path, ec)) || sfs::exists(path, ec);
}

std::optional<std::string> command_lookup(const std::string& name) {
  // A name with a slash is a path and is not searched on PATH. The directory test is needed
  // because execute permission on a directory means it may be entered.
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0 && !sfs::is_directory(name)) return name;
    return std::nullopt;
  }
  std::string found = proc::which(name);
  if (found.empty()) return std::nullopt;
  return found;
}

Value optional_text(const std::optional<std::string>& t) { return t ? Value(*t) : Value(nullptr); }

}  // namespace

void set_own_interpreter(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_own_interpreter = path;
}

const std::string& own_interpreter() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Filled on first use when nothing was set, as when the code runs outside the Python binding. If
  // the link cannot be read the path stays empty, and the next call tries again.
  if (g_own_interpreter.empty()) {
    std::error_code ec;
    g_own_interpreter = sfs::read_symlink("/proc/self/exe", ec).string();
  }
  return g_own_interpreter;
}

void set_probe_limit(std::chrono::milliseconds limit) { g_limit = limit; }

sfs::path runtime_root() {
  Dl_info info{};
  // This library lies in <root>/local/lib, beside the modules in <root>/local.
  if (dladdr(reinterpret_cast<const void*>(&runtime_root), &info) && info.dli_fname) {
    std::error_code ec;
    sfs::path lib = sfs::canonical(info.dli_fname, ec).parent_path();
    // canonical() returns an empty path on failure, so the folder is taken again from the
    // unresolved name.
    if (ec) lib = sfs::absolute(info.dli_fname).parent_path();
    const sfs::path local = lib.filename() == "lib" ? lib.parent_path() : lib;
    return local.parent_path();
  }
  return sfs::current_path();
}

std::optional<std::string> _normalize_text(const Value& value) {
  // Null, numbers and other non-strings count as not given, just like text that is blank after
  // trimming. Callers can thus treat a result as non-empty.
  if (!value.is_string()) return std::nullopt;
  std::string t(text::trim_unicode(value.get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string _capability_label(const std::string& tool_id, const std::optional<std::string>& module_name) {
  // The table comes first, then the module name, then the id: "sleap" gives "keypoint pose
  // import", while "anipose" has no row and gives its module name.
  for (const auto& [id, label] : CAPABILITY_LABELS)
    if (id == tool_id && !label.empty()) return label;
  if (module_name && !module_name->empty()) return *module_name;
  return tool_id;
}

std::optional<std::string> _resolve_existing_path(const std::optional<std::string>& path_value) {
  // Blank text counts as no path. An existing entry, relative to the current directory if so
  // written, wins over a command of the same name on PATH; "python3" is looked up on PATH only
  // when no such entry exists here.
  auto path = path_value ? _normalize_text(Value(*path_value)) : std::nullopt;
  if (!path) return std::nullopt;
  if (exists_entry(*path)) return normal_form(*path);
  return command_lookup(*path);
}

std::optional<std::string> _default_sidecar_python(const std::string& tool_id) {
  // The id becomes a folder name: anything but a plain component gets no sidecar.
  if (!is_safe_path_component(tool_id)) return std::nullopt;
  const sfs::path base = runtime_root() / ".external-tools" / tool_id;
  // The path is returned as written, not resolved: an environment's python is often a link, and it
  // finds its own site-packages through the path it was started by. bin/python wins when both are
  // there.
  for (const sfs::path& candidate : {base / "bin" / "python", base / ".venv" / "bin" / "python"})
    if (exists_entry(candidate.string())) return candidate.string();
  return std::nullopt;
}

std::optional<std::string> sidecar_executable(const std::string& tool_id, const std::string& name) {
  // Both texts become part of the path, so both must be plain components; otherwise a name with
  // ".." could lead out of the tool's folder.
  if (!is_safe_path_component(tool_id) || !is_safe_path_component(name)) return std::nullopt;
  const sfs::path candidate = runtime_root() / ".external-tools" / tool_id / "bin" / name;
  if (exists_entry(candidate.string())) return candidate.string();
  return std::nullopt;
}

std::optional<std::string> _resolve_probe_python(const std::string& tool_id,
                                                 const std::optional<std::string>& executable_path) {
  // A named path that resolves to nothing is no error: it falls through to the sidecar, as does
  // blank text. An empty result leaves the choice of the own interpreter to the caller.
  if (auto explicit_path = _resolve_existing_path(executable_path)) return explicit_path;
  return _default_sidecar_python(tool_id);
}

Value _probe_python_module_with_subprocess(const std::string& tool_id, const std::string& module_name,
                                           const std::string& python) {
  proc::SpawnOptions o;
  // With -c the child sees "-c" as sys.argv[0], so the tool id is sys.argv[1] and the module
  // sys.argv[2]. No shell is involved and the names need no quoting.
  o.argv = {python, "-c", probe_script, tool_id, module_name};
  o.stdin_mode = proc::Stream::Inherit;
  proc::RunResult r;
  try {
    r = proc::run(o, g_limit);
  } catch (const std::exception& e) {
    return details(false, false, false, nullptr, nullptr, python, e.what());
  }
  // A module that hangs is reported as installed but unusable, so the hint built from it says
  // "Repair" and not "Install".
  if (r.timed_out)
    return details(false, true, false, nullptr, nullptr, python,
                   "Import health check exceeded 45 seconds for module '" + module_name + "'.");
  const std::string out = decoded(r.out), err = decoded(r.err);
  // An ordinary import error does not end here, since the script catches it and still exits with
  // 0. This branch takes what escapes the script, such as a module calling sys.exit(3) on import,
  // or find_spec on "a.b" when "a" is missing. The text is stderr, else stdout, else for a silent
  // exit "Python probe exited with status 3".
  if (r.exit_code != 0) {
    std::string e(text::trim_unicode(err));
    if (e.empty()) e = std::string(text::trim_unicode(out));
    if (e.empty()) e = "Python probe exited with status " + std::to_string(r.exit_code);
    return details(false, false, false, nullptr, nullptr, python, e);
  }
  Value parsed;
  try {
    // The whole of stdout must be one JSON document. A module that prints "hello" while being
    // imported puts that before the JSON, so parsing fails and the parser's message becomes the
    // error, with installed false.
    parsed = json::loads(out);
  } catch (const std::exception& e) {
    return details(false, false, false, nullptr, nullptr, python, e.what());
  }
  if (!parsed.is_object())
    return details(false, false, false, nullptr, nullptr, python, "Python probe output is not a JSON object");
  return details(truthy(json::member(parsed, "available")), truthy(json::member(parsed, "installed")),
                 truthy(json::member(parsed, "import_verified")), json::member(parsed, "version"),
                 json::member(parsed, "module_spec"), python, json::member(parsed, "error"));
}

Value _probe_python_module_details(const std::string& tool_id, const std::string& module_name,
                                   const std::optional<std::string>& executable_path) {
  // The sidecar is searched under the tool id, not the module name, so a tool's dependencies are
  // checked in the same environment as the tool itself.
  const std::string python = _resolve_probe_python(tool_id, executable_path).value_or(own_interpreter());
  return _probe_python_module_with_subprocess(tool_id, module_name, python);
}

Value _probe_python_module(const std::string& tool_id, const std::string& module_name,
                           const std::optional<std::string>& executable_path) {
  // The main module is probed first, then each dependency in a child of its own, also when the
  // main module has failed. One broken import therefore cannot hide the state of the others.
  const Value d = _probe_python_module_details(tool_id, module_name, executable_path);
  const bool primary = truthy(json::member(d, "available"));
  const bool installed = truthy(json::member(d, "installed"));
  Value deps = Value::array();
  std::vector<std::string> failed;
  const auto row = std::find_if(RUNTIME_DEPENDENCY_MODULES.begin(), RUNTIME_DEPENDENCY_MODULES.end(),
                                [&](const auto& r) { return r.first == tool_id; });
  if (row != RUNTIME_DEPENDENCY_MODULES.end()) {
    for (const auto& dep : row->second) {
      Value probe = {{"module", dep}};
      const Value dep_details = _probe_python_module_details(tool_id, dep, executable_path);
      // The details are copied in after "module", so a dependency entry carries the same keys as a
      // direct probe plus its name.
      for (auto it = dep_details.begin(); it != dep_details.end(); ++it) probe[it.key()] = it.value();
      if (!truthy(json::member(probe, "available"))) failed.push_back(dep);
      deps.push_back(std::move(probe));
    }
  }
  const bool available = primary && failed.empty();
  const std::string python = d.at("python_executable").get<std::string>();
  Value hint = nullptr;
  // A failing main module decides the hint and dependencies are left out of it. They are named
  // only when the main module imports; with h5py missing, zebrazoom's hint ends in ": h5py."
  if (!primary) {
    const std::string label = _capability_label(tool_id, module_name);
    hint = installed
               ? "Repair " + label + " in " + python + "; the runtime package is installed but cannot be imported."
               : "Install " + label + " into the same environment that runs Zorvela local tools.";
  } else if (!failed.empty()) {
    std::string names;
    for (const auto& f : failed) names += (names.empty() ? "" : ", ") + f;
    hint = "Repair runtime dependencies for " + _capability_label(tool_id, module_name) + " in " + python + ": " +
           names + ".";
  }
  // Keys are written in the order the report shows them. import_verified covers the module and its
  // dependencies, primary_import_verified the module alone: zebrazoom without h5py has false and
  // true. The version and the module's origin each appear under two keys with the same value.
  Value report = Value::object();
  report["tool_id"] = tool_id;
  report["available"] = available;
  report["version"] = d.at("version");
  report["python_executable"] = python;
  report["runtime_kind"] = "python_module";
  report["python_module"] = module_name;
  report["checked_python_module"] = module_name;
  report["module_spec"] = d.at("module_spec");
  report["package_available"] = installed;
  report["import_verified"] = available;
  report["primary_import_verified"] = primary;
  report["dependency_probes"] = std::move(deps);
  report["package_version"] = d.at("version");
  report["package_spec"] = d.at("module_spec");
  report["error"] = d.at("error");
  report["install_hint"] = std::move(hint);
  return report;
}

Value _probe_executable(const std::string& tool_id, const std::string& runtime_kind,
                        const std::optional<std::string>& executable_path) {
  const auto path = executable_path ? _normalize_text(Value(*executable_path)) : std::nullopt;
  std::optional<std::string> resolved;
  // Available means that the entry exists or the command is found; nothing is started, and an
  // existing folder passes too. The trimmed input is kept apart so the report can show it even
  // when it does not resolve.
  if (path) resolved = exists_entry(*path) ? std::optional<std::string>(normal_form(*path)) : command_lookup(*path);
  Value r = Value::object();
  r["tool_id"] = tool_id;
  r["available"] = resolved.has_value();
  r["runtime_kind"] = runtime_kind;
  r["checked_executable_path"] = optional_text(path);
  r["resolved_executable_path"] = optional_text(resolved);
  r["install_hint"] = resolved ? Value(nullptr)
                               : Value(
                                     "Set a valid executable path in project pipeline settings or install the runtime "
                                     "so it is available on PATH.");
  r["python_executable"] = own_interpreter();
  return r;
}

Value _probe_import_file(const std::string& tool_id, const std::optional<std::string>& import_path,
                         const std::optional<std::string>& module_name,
                         const std::optional<std::string>& executable_path) {
  const auto path = import_path ? _normalize_text(Value(*import_path)) : std::nullopt;
  // The file alone decides availability, and there is no PATH search: "python3" is not found
  // unless an entry of that name exists here. The null test must come first, as *path needs a
  // value.
  const bool available = path && exists_entry(*path);
  Value d = nullptr;
  // Without a module name no child runs and d stays null. The package fields below are then null,
  // meaning not checked, which is distinct from false, checked and not there.
  if (module_name && !module_name->empty()) d = _probe_python_module_details(tool_id, *module_name, executable_path);
  Value r = Value::object();
  r["tool_id"] = tool_id;
  r["available"] = available;
  r["runtime_kind"] = "import_file";
  r["checked_import_path"] = optional_text(path);
  r["resolved_import_path"] = available ? Value(normal_form(*path)) : Value(nullptr);
  r["import_path_available"] = available;
  r["checked_python_module"] = optional_text(module_name);
  r["package_available"] = d.is_null() ? Value(nullptr) : Value(json::member(d, "installed") == true);
  r["import_verified"] = d.is_null() ? Value(nullptr) : Value(json::member(d, "import_verified") == true);
  r["package_version"] = d.is_null() ? Value(nullptr) : json::member(d, "version");
  r["package_spec"] = d.is_null() ? Value(nullptr) : json::member(d, "module_spec");
  r["error"] = d.is_null() ? Value(nullptr) : json::member(d, "error");
  r["install_hint"] = available ? Value(nullptr)
                                : Value(
                                      "Export a compatible pipeline output file and point the project capability "
                                      "settings to that file or directory.");
  r["python_executable"] = d.is_null() ? Value(own_interpreter()) : json::member(d, "python_executable");
  return r;
}

std::string report_line(const Value& report) {
  // Line feeds inside a traceback are escaped in the JSON text, so the report still takes one
  // line.
  json::WriteOptions o = json::python_default();
  o.ensure_ascii = false;
  return json::dumps(report, o);
}

int main(const std::vector<std::string>& args, const std::string& prog) {
  namespace ap = argparse;
  ap::ArgumentParser p(prog);
  p.add_argument(ap::Argument::option({"--tool-id"}).required_option());
  p.add_argument(ap::Argument::option({"--runtime-kind"}).required_option());
  p.add_argument(ap::Argument::option({"--python-module"}).with_default(std::string()));
  p.add_argument(ap::Argument::option({"--executable-path"}).with_default(std::string()));
  p.add_argument(ap::Argument::option({"--import-path"}).with_default(std::string()));
  ap::Namespace ns;
  // A status means parsing has already ended the run, as with a missing required option (status
  // 2), and no report is printed.
  if (auto status = p.parse_or_exit(args, ns)) return *status;
  // The id is passed on untrimmed and appears in the report as typed; the other options go through
  // norm.
  const std::string tool_id = ns.str("tool_id");
  const auto norm = [&](const char* dest) { return _normalize_text(Value(ns.str(dest))); };
  // A blank kind becomes "manual". Kinds are compared exactly: "Import_File" matches neither name
  // below, goes to the executable probe and is reported under its own spelling.
  const std::string kind = norm("runtime_kind").value_or("manual");
  Value report;
  if (kind == "python_module") {
    const auto module = norm("python_module");
    if (!module)
      report = {{"tool_id", tool_id},
                {"available", false},
                {"runtime_kind", "python_module"},
                {"install_hint", "No Python runtime configured for this capability probe."}};
    else report = _probe_python_module(tool_id, *module, norm("executable_path"));
  } else if (kind == "import_file") {
    report = _probe_import_file(tool_id, norm("import_path"), norm("python_module"), norm("executable_path"));
  } else {
    report = _probe_executable(tool_id, kind, norm("executable_path"));
  }
  // An unavailable tool also ends with status 0; callers must read "available" in the report.
  std::cout << report_line(report) << "\n" << std::flush;
  return 0;
}

}  // namespace zorvela::outside_tool_probe
