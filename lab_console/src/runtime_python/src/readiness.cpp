#include "runtime_python/readiness.h"

#include <sstream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::runtime {

namespace fsys = std::filesystem;

namespace {

json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

bool bool_of(const json::Value& obj, const char* key) {
  return obj.is_object() && obj.contains(key) && obj[key].is_boolean() && obj[key].get<bool>();
}

// Runs the interpreter with a -c script; the protected module folder goes in as argv.
proc::RunResult run_script(const PythonCommand& python, const std::string& script, const std::vector<std::string>& args,
                           std::string_view input = {}) {
  auto o = python_command(python);
  o.argv.push_back("-c");
  o.argv.push_back(script);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_mode = input.empty() ? proc::Stream::Null : proc::Stream::Pipe;
  o.stdout_mode = o.stderr_mode = proc::Stream::Pipe;
  return proc::run(o, std::nullopt, input);
}

std::vector<ExpectedPackage> parse_expected(const std::string& text) {
  std::vector<ExpectedPackage> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto a = item.find('='), b = item.find('=', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    out.push_back({item.substr(0, a), item.substr(a + 1, b - a - 1), item.substr(b + 1)});
  }
  return out;
}

}  // namespace

const std::vector<ExpectedPackage>& expected_runtime_packages() {
  static const std::vector<ExpectedPackage> packages = parse_expected(ZORVELA_EXPECTED_PACKAGES);
  return packages;
}

std::string package_check_script(const std::vector<ExpectedPackage>& packages) {
  json::Value list = json::Value::array();
  for (const auto& p : packages) list.push_back(json::Value::array({p.name, p.import_name, p.version}));
  const auto v = runtime_python_version();
  const auto dot = v.find('.');
  // Our modules live in the protected module folder (argv[1]), as for every launch.
  return "import importlib, importlib.metadata, json, sys\n"
         "sys.path.insert(0, sys.argv[1])\n"
         "items = []\n"
         "for package_name, import_name, expected_version in " +
         json::dumps(list, json::compact()) +
         ":\n"
         "    try:\n"
         "        module = importlib.import_module(import_name)\n"
         "        try:\n"
         "            version = importlib.metadata.version(package_name)\n"
         "        except Exception:\n"
         "            version = getattr(module, '__version__', None)\n"
         "        installed = version == expected_version\n"
         "        detail = None if installed else 'Expected ' + expected_version + ', found ' + (version if version is "
         "not None else 'unknown')\n"
         "        items.append({'name': package_name, 'installed': installed, 'version': version, 'expected_version': "
         "expected_version, 'detail': detail})\n"
         "    except Exception as error:\n"
         "        items.append({'name': package_name, 'installed': False, 'version': None, 'expected_version': "
         "expected_version, 'detail': str(error)})\n"
         "print(json.dumps({'python_version': sys.version.splitlines()[0], 'python_executable': sys.executable, "
         "'python_compatible': sys.version_info[:2] == (" +
         v.substr(0, dot) + ", " + v.substr(dot + 1) +
         "), 'virtual_environment': (getattr(sys, 'base_prefix', None) or sys.prefix) != sys.prefix, 'packages': "
         "items}))\n";
}

std::string detector_probe_script(const std::string& folder) {
  const std::string p = json::quote(text::decode_replace(folder), false);
  return "import json, sys\n"
         "sys.path.insert(0, " +
         p +
         ")\n"
         "try:\n"
         "    from detection_core import probe_detector_runtime\n"
         "    print(json.dumps(probe_detector_runtime(" +
         p +
         ")))\n"
         "except Exception as error:\n"
         "    print(json.dumps({'gpu_available': False, 'cuda_provider_offered': False, 'active_provider': None, "
         "'device_name': 'unknown', 'onnxruntime_package': None, 'onnxruntime_version': None, "
         "'detail': 'Detector runtime probe failed: ' + str(error)}))\n";
}

namespace {

// Backslashes doubled, quotes escaped, line feeds as \n, carriage returns
// dropped: the contract's text as the body of a double-quoted literal.
std::string contract_literal(std::string_view contract) {
  std::string out;
  for (char c : contract) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::string environment_status_script(std::string_view contract) {
  return "import importlib.util, json, re, subprocess, sys\n"
         "requirements_text = \"" +
         contract_literal(contract) +
         "\"\n"
         "required = []\n"
         "for line in requirements_text.splitlines():\n"
         "    line = line.strip()\n"
         "    if not line or line.startswith('#'):\n"
         "        continue\n"
         "    match = re.match(r'[A-Za-z0-9_.\\-]+', line)\n"
         "    if match:\n"
         "        required.append(match.group(0).lower().replace('-', '_'))\n"
         "installed = {}\n"
         "try:\n"
         "    listing = subprocess.run([sys.executable, '-m', 'pip', 'list', '--format=json'], capture_output=True, "
         "timeout=15)\n"
         "    for entry in json.loads(listing.stdout.decode('utf-8', 'replace')):\n"
         "        installed[entry['name'].lower().replace('-', '_')] = entry['version']\n"
         "except Exception:\n"
         "    installed = {}\n"
         "in_venv = hasattr(sys, 'real_prefix') or getattr(sys, 'base_prefix', sys.prefix) != sys.prefix\n"
         "venv_path = sys.prefix if in_venv else (getattr(sys, 'base_prefix', '') or '')\n"
         "packages = []\n"
         "for name in required:\n"
         "    version = None\n"
         "    for candidate in (name, name.replace('_', '-'), name.replace('opencv_python', 'cv2')):\n"
         "        if candidate in installed:\n"
         "            version = installed[candidate]\n"
         "            break\n"
         "    if name == 'opencv_python' and version is None and importlib.util.find_spec('cv2') is not None:\n"
         "        version = 'installed (cv2)'\n"
         "    packages.append({'name': name, 'installed': version is not None, 'version': version})\n"
         "print(json.dumps({'python_version': sys.version, 'python_executable': sys.executable, 'in_venv': in_venv, "
         "'venv_path': venv_path, 'packages': packages, 'all_ok': all(p['installed'] for p in packages)}))\n";
}

RuntimeReadiness check_runtime_readiness() { return check_runtime_readiness(expected_runtime_packages()); }

RuntimeReadiness check_runtime_readiness(const std::vector<ExpectedPackage>& packages) {
  RuntimeReadiness r;
  const auto root = resolve_runtime_root();
  const auto shared = shared_runtime_folder(root);
  std::error_code ec;
  fsys::create_directories(shared, ec);

  fsys::path environment;
  try {
    environment = python_runtime_paths(root);
  } catch (const std::exception&) {
    environment = root / ".venv";
  }
  r.runtime_root = environment.string();
  const auto python = resolve_python(root);
  const auto local = protected_module_folder(root).string();

  json::Value report;
  try {
    auto run = run_script(python, package_check_script(packages), {local});
    r.python_available = run.exit_code == 0;
    if (r.python_available) {
      try {
        report = json::loads(text::trim(run.out));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  if (!report.is_object()) report = json::Value();
  r.python_compatible = bool_of(report, "python_compatible");
  r.python_version = json::text_member(report, "python_version");
  r.python_executable = json::text_member(report, "python_executable");
  r.virtual_environment = bool_of(report, "virtual_environment");

  bool all_installed = true;
  for (const auto& p : packages) {
    bool installed = false;
    std::optional<std::string> version, detail;
    if (report.is_object() && report.contains("packages") && report["packages"].is_array()) {
      for (const auto& entry : report["packages"]) {
        if (!entry.is_object() || !entry.contains("name") || entry["name"] != p.name) continue;
        installed = bool_of(entry, "installed");
        version = json::text_member(entry, "version");
        detail = json::text_member(entry, "detail");
        break;
      }
    }
    all_installed = all_installed && installed;
    r.dependencies.push_back(DependencyItem{p.name, "python-package", installed, version, true, detail, p.version});
  }

  DetectorRuntimeStatus unknown;
  unknown.detail = "The detector runtime could not be probed, so the processing device is unknown.";
  r.detector_runtime = unknown;
  try {
    auto run = run_script(python, detector_probe_script(local), {});
    if (run.exit_code == 0) {
      const auto value = json::loads(text::trim(run.out));
      DetectorRuntimeStatus d;
      if (value.is_object()) {
        d.gpu_available = bool_of(value, "gpu_available");
        d.cuda_provider_offered = bool_of(value, "cuda_provider_offered");
        d.active_provider = json::text_member(value, "active_provider");
        d.device_name = json::text_member(value, "device_name").value_or("unknown");
        d.onnxruntime_package = json::text_member(value, "onnxruntime_package");
        d.onnxruntime_version = json::text_member(value, "onnxruntime_version");
        d.detail = json::text_member(value, "detail");
      }
      r.detector_runtime = d;
    }
  } catch (const std::exception&) {
  }

  r.ready = r.python_compatible && r.virtual_environment && all_installed;
  r.gpu_profile_available = fsys::is_regular_file(protected_module_folder(root) / "requirements-gpu-cu128.txt", ec);
  r.runtime_writable = probe_folder_writable(shared);
  r.available_space_bytes = drive_free_space(shared);
  return r;
}

json::Value serialize_runtime_readiness(const RuntimeReadiness& r) {
  json::Value deps = json::Value::array();
  for (const auto& d : r.dependencies) {
    json::Value item = json::Value::object();
    item["name"] = d.name;
    item["kind"] = d.kind;
    item["installed"] = d.installed;
    item["version"] = opt(d.version);
    item["path"] = nullptr;
    item["required"] = d.required;
    item["detail"] = opt(d.detail);
    item["expected_version"] = d.expected_version;
    deps.push_back(std::move(item));
  }
  json::Value det = json::Value::object();
  det["gpu_available"] = r.detector_runtime.gpu_available;
  det["cuda_provider_offered"] = r.detector_runtime.cuda_provider_offered;
  det["active_provider"] = opt(r.detector_runtime.active_provider);
  det["device_name"] = r.detector_runtime.device_name;
  det["onnxruntime_package"] = opt(r.detector_runtime.onnxruntime_package);
  det["onnxruntime_version"] = opt(r.detector_runtime.onnxruntime_version);
  det["detail"] = opt(r.detector_runtime.detail);
  json::Value v = json::Value::object();
  v["ready"] = r.ready;
  v["python_available"] = r.python_available;
  v["python_compatible"] = r.python_compatible;
  v["python_version"] = opt(r.python_version);
  v["python_executable"] = opt(r.python_executable);
  v["virtual_environment"] = r.virtual_environment;
  v["runtime_root"] = r.runtime_root;
  v["dependencies"] = std::move(deps);
  v["repair_supported"] = r.repair_supported;
  v["gpu_profile_available"] = r.gpu_profile_available;
  v["detector_runtime"] = std::move(det);
  v["runtime_writable"] = r.runtime_writable;
  v["available_space_bytes"] = r.available_space_bytes ? json::Value(*r.available_space_bytes) : json::Value(nullptr);
  v["base_setup_space_bytes"] = r.base_setup_space_bytes;
  v["gpu_setup_space_bytes"] = r.gpu_setup_space_bytes;
  return v;
}

json::Value local_get_python_env_status() {
  const auto root = resolve_runtime_root();
  const auto python = resolve_python(root);
  // A contract that is not UTF-8 text counts as unreadable.
  std::string contract = fs::try_read_file(dependency_contract(root).string()).value_or("");
  if (!utf8::valid(contract)) contract.clear();
  proc::RunResult run;
  try {
    auto o = python_command(python);
    o.argv.push_back("-c");
    o.argv.push_back(environment_status_script(contract));
    o.stdin_mode = proc::Stream::Null;
    o.stdout_mode = o.stderr_mode = proc::Stream::Pipe;
    run = proc::run(o);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to run Python env check: ") + e.what());
  }
  if (run.exit_code == 0) {
    const std::string out = text::decode_replace(run.out);
    try {
      return json::loads(text::trim_unicode(out));
    } catch (const json::ParseError& e) {
      throw std::runtime_error(std::string("Failed to parse Python env status: ") + e.what() + "\nOutput: " + out);
    }
  }
  json::Value v = json::Value::object();
  v["python_version"] = nullptr;
  v["python_executable"] = nullptr;
  v["in_venv"] = false;
  v["venv_path"] = nullptr;
  v["packages"] = json::Value::array();
  v["all_ok"] = false;
  v["error"] = std::string(text::trim_unicode(text::decode_replace(run.err)));
  return v;
}

}  // namespace zorvela::runtime
