/*
 * Repairs the private Python runtime step by step and reports progress on the way. The front-end
 * command validates its arguments, claims the single repair slot, fetches the fall-back installer
 * if it may be needed, and passes a job to the worker. The worker checks folder, space and
 * contract, secures an interpreter, replaces a damaged virtual environment, runs pip and records a
 * fingerprint before judging readiness. A step that fails throws RepairFailure, which ends the
 * run; the command then sends a "failed" event and throws the same text on.
 */
#include "dependency_manager/repair.h"

#include "base/text.h"
#include "base/utf8.h"

#include <unistd.h>

#include <ctime>
#include <vector>

#include "dependency_manager/python_installer.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::runtime {

namespace fsys = std::filesystem;

namespace {

// 6 GiB and 16 GiB; the error text in run_runtime_repair_job repeats these figures as literals, so
// change both together.
constexpr std::uint64_t kBaseSpace = 6442450944ull;
constexpr std::uint64_t kGpuSpace = 17179869184ull;

// UTC in the form YYYYMMDD-HHMMSS, which sorts by time and contains no character that is awkward
// in a folder name.
std::string utc_compact_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

proc::SpawnOptions interpreter_file(const fsys::path& python) { return python_command({python.string(), {}}); }

std::string join_log(const std::vector<std::string>& log) {
  std::string out;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (i) out += '\n';
    out += log[i];
  }
  return out;
}

// Runs the system package manager for the interpreter where this process may,
// else fails with the command the user should run.
std::string install_interpreter_with_package_manager() {
  const std::string label = "Python " + runtime_python_version() + " installation";
  const std::string packages = "python3 python3-venv";
  // Checked up front so the failure names the exact command to run. The caller catches this
  // RepairFailure and may go on to the downloaded installer.
  if (::geteuid() != 0 || proc::which("apt-get").empty())
    throw RepairFailure(label +
                        " could not start: the system package manager needs administrator rights; run: sudo "
                        "apt-get install -y --no-install-recommends " +
                        packages);
  proc::SpawnOptions o;
  o.argv = {"apt-get", "install", "-y", "--no-install-recommends", "python3", "python3-venv"};
  o.env["DEBIAN_FRONTEND"] = "noninteractive";
  return run_setup_command(o, label);
}

// Running pip as a module of the given interpreter ties the packages to that interpreter's
// environment, whatever pip is on PATH.
std::vector<std::string> pip(const fsys::path& python, std::vector<std::string> rest) {
  std::vector<std::string> argv{python.string(), "-m", "pip"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

}  // namespace

namespace {

// The last n characters, marked "…" in front when the text was longer.
std::string tail_characters(std::string_view text, std::size_t n) {
  std::string tail = utf8::last_chars(text, n);
  // Equal sizes mean nothing was cut, so the ellipsis appears only on shortened text.
  return tail.size() == text.size() ? tail : "\u2026" + tail;
}

}  // namespace

// Each external step of the repair passes through here, so start failures and non-zero exits both
// become RepairFailure. The caller's stream settings are overwritten: output must be piped to
// reach the log and the error text.
std::string run_setup_command(proc::SpawnOptions command, const std::string& label) {
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = command.stderr_mode = proc::Stream::Pipe;
  proc::RunResult r;
  try {
    r = proc::run(command);
  } catch (const std::exception& e) {
    // The launcher says "cannot start <program>: <reason>"; the reason is the system's text.
    std::string text = e.what();
    const std::string prefix = "cannot start " + (command.argv.empty() ? std::string() : command.argv[0]) + ": ";
    // Removes the launcher's own wording: "cannot start apt-get: No such file or directory"
    // becomes "<label> could not start: No such file or directory". Text without that prefix is
    // passed on whole.
    if (text.rfind(prefix, 0) == 0) text = text.substr(prefix.size());
    throw RepairFailure(label + " could not start: " + text);
  }
  std::string output = text::decode_replace(r.out);
  // Standard error follows all of standard output, so the two are not in the order they were
  // written. The separating newline is added only when both hold text.
  if (!r.err.empty()) {
    if (!output.empty()) output += '\n';
    output += text::decode_replace(r.err);
  }
  if (r.exit_code != 0) {
    throw RepairFailure(label + " failed.\n" + tail_characters(text::trim_unicode(output), 8000));
  }
  return output;
}

// Runs the whole repair in a fixed order and returns an outcome only if each step succeeded. It
// does not claim the repair slot itself; local_repair_runtime does that before calling.
RuntimeRepairOutcome run_runtime_repair_job(const RuntimeRepairJob& job) {
  const auto& rep = job.reporter;
  const auto version = runtime_python_version();
  std::vector<std::string> log;
  emit_setup_progress(rep, "preflight", 1, 32);

  const auto root = resolve_runtime_root();
  fsys::path data;
  try {
    data = local_data_folder();
  } catch (const std::exception& e) {
    throw RepairFailure(e.what());
  }
  const auto shared = data / "runtime";
  std::error_code ec;
  // Must come before the write probe and the space query, which both look at this folder. An
  // existing folder is not an error.
  fsys::create_directories(shared, ec);
  if (ec) throw RepairFailure("Cannot create the shared runtime directory: " + ec.message());
  if (!probe_folder_writable(shared))
    throw RepairFailure("The shared Zorvela Dariza runtime folder is read-only: " + shared.string() +
                        ". Check access to the current Windows profile and try again.");
  const auto threshold = job.include_gpu ? kGpuSpace : kBaseSpace;
  // When free space cannot be determined the check is skipped rather than failing the repair.
  if (const auto free = drive_free_space(shared); free && *free < threshold)
    throw RepairFailure(std::string("Tracking setup needs at least ") + (job.include_gpu ? "16" : "6") +
                        " GB of free space on this drive.");
  const auto contract = dependency_contract(root);
  if (!fsys::is_regular_file(contract, ec))
    throw RepairFailure("Dependency contract is missing: " + contract.string() +
                        ". Update or reinstall the portable package.");

  auto python = resolve_python(root);
  if (!passes_python_version_gate(python)) {
    // Installing an interpreter needs the user's consent; without it the repair stops before any
    // package manager is started.
    if (!job.install_python)
      throw RepairFailure(
          "The required CPython " + version +
          " runtime was not found. Enable \u201cInstall Python when missing\u201d and run repair again.");
    emit_setup_progress(rep, "python_install", 3, 38);
    try {
      log.push_back(install_interpreter_with_package_manager());
    } catch (const RepairFailure& manager) {
      // The package manager is the first choice and the downloaded installer the second. With
      // neither, the manager's own error is kept in the message so the user sees the cause.
      if (!job.installer)
        throw RepairFailure(
            "Windows Package Manager could not install Python and the verified fallback installer is unavailable.\n" +
            std::string(manager.what()));
      log.push_back("Windows Package Manager was unavailable; using the SHA-256 verified " +
                    python_installer_settings().site + " installer.\n" + manager.what());
      log.push_back(run_python_installer(*job.installer));
    }
    // Looked up again because the earlier result predates the installation. The version check is
    // repeated too, since an installer can succeed without providing the required version.
    python = resolve_python(root);
    if (!passes_python_version_gate(python))
      throw RepairFailure(
          "Python installation finished, but the new runtime is not visible yet. Restart Zorvela Dariza and run repair "
          "again.");
    emit_setup_progress(rep, "python_install", 3, 46);
  }

  emit_setup_progress(rep, "environment", 4, 48);
  fsys::path environment;
  try {
    environment = python_runtime_paths(root);
  } catch (const std::exception& e) {
    throw RepairFailure(e.what());
  }
  const auto env_python = venv_python(environment);
  const bool interpreter_present = fsys::exists(env_python, ec);
  const bool folder_present = fsys::exists(environment, ec);
  // Damaged means the folder exists but its interpreter is missing or fails the version check. A
  // folder that does not exist is not damaged, only not yet created, and skips the quarantine.
  const bool damaged =
      folder_present && (!interpreter_present || !passes_python_version_gate({env_python.string(), {}}));
  if (damaged) {
    fsys::path cache;
    try {
      cache = runtime_cache_dir();
    } catch (const std::exception& e) {
      throw RepairFailure(e.what());
    }
    const auto quarantine = cache / "venv-quarantine";
    fsys::create_directories(quarantine, ec);
    if (ec) throw RepairFailure("Cannot create the runtime quarantine: " + ec.message());
    const auto moved = quarantine / ("python-" + version + "-broken-" + utc_compact_stamp());
    // The old environment is moved aside, not deleted, which frees its path for a new one and
    // keeps the old files for inspection. If the move fails the repair stops, so a new environment
    // is not built on top of the damaged one.
    fsys::rename(environment, moved, ec);
    if (ec)
      throw RepairFailure("The existing Python environment is damaged and cannot be quarantined: " + ec.message());
    log.push_back("Damaged Python environment moved to " + moved.string() + ".");
  }
  // Asked again after the quarantine: a damaged environment is gone by now and is rebuilt like a
  // missing one, while a working one is kept and only has its packages updated.
  if (!fsys::exists(env_python, ec)) {
    auto o = python_command(python);
    // The system site packages carry NumPy and the other Debian-provided modules.
    o.argv.insert(o.argv.end(), {"-m", "venv", "--system-site-packages", environment.string()});
    log.push_back(run_setup_command(o, "Virtual environment creation"));
  }
  emit_setup_progress(rep, "environment", 4, 56);

  // Every pip step stays off package indexes: the contract's packages come with
  // the build, and nothing downloaded may run unchecked.
  emit_setup_progress(rep, "package_tools", 5, 58);
  auto step = [&](std::vector<std::string> args, const std::string& label) {
    // python_command supplies the launch settings; its argument list is then replaced by the pip
    // command line. Each step's output is added to the log only if it succeeds, since a failure
    // throws first.
    auto o = interpreter_file(env_python);
    o.argv = pip(env_python, std::move(args));
    log.push_back(run_setup_command(o, label));
  };
  step({"install", "--no-input", "--no-cache-dir", "--disable-pip-version-check", "--no-index", "--upgrade", "pip",
        "wheel"},
       "Python package installer bootstrap");
  emit_setup_progress(rep, "packages", 6, 64);
  // onnxruntime and onnxruntime-gpu install the same Python module, so the unwanted variant is
  // removed before the contract's packages go in. pip only warns when the package is not
  // installed, so a fresh environment passes this step.
  if (!job.include_gpu) step({"uninstall", "--yes", "onnxruntime-gpu"}, "CPU detector runtime selection");
  step({"install", "--no-input", "--no-cache-dir", "--disable-pip-version-check", "--no-index", "--requirement",
        contract.string()},
       "Zorvela Python dependencies");
  emit_setup_progress(rep, "packages", 6, 82);

  if (job.include_gpu) {
    const auto gpu = protected_module_folder(root) / "requirements-gpu-cu128.txt";
    if (!fsys::exists(gpu, ec)) throw RepairFailure("The CUDA dependency profile is not included in this release.");
    emit_setup_progress(rep, "gpu_packages", 7, 84);
    // Runs after the contract's packages, so a CPU variant they brought in is removed before the
    // GPU profile is installed over the same module.
    step({"uninstall", "--yes", "onnxruntime"}, "GPU detector runtime selection");
    step({"install", "--no-input", "--no-cache-dir", "--disable-pip-version-check", "--no-index", "--requirement",
          gpu.string()},
         "Optional CUDA dependencies");
    emit_setup_progress(rep, "gpu_packages", 7, 92);
  }

  emit_setup_progress(rep, "verification", 8, 94);
  // pip check exits with an error on missing or conflicting requirements, so no fingerprint is
  // written for an inconsistent environment.
  step({"check"}, "Python dependency consistency check");
  try {
    write_runtime_fingerprint(root, environment);
  } catch (const std::exception& e) {
    throw RepairFailure(e.what());
  }
  RuntimeRepairOutcome out;
  // Evaluated after the fingerprint has been written. Unresolved items are not an exception: the
  // job still ends with "complete", and ready and the summary carry the verdict.
  out.readiness = check_runtime_readiness();
  emit_setup_progress(rep, "complete", 8, 100);
  out.ready = out.readiness.ready;
  out.summary = out.ready
                    ? "Python and shared scientific runtime packages are ready. Scenario models are managed separately."
                    : "Installation finished, but the runtime still has unresolved items.";
  out.log_tail = utf8::last_chars(join_log(log), 12000);
  return out;
}

json::Value local_repair_runtime(const json::Value& args, EventEmitter emit) {
  // Arguments are checked before the slot is claimed and before any event is sent, so a malformed
  // call has no side effects.
  if (!args.is_object() || !args.contains("installPython") || !args["installPython"].is_boolean() ||
      !args.contains("includeGpu") || !args["includeGpu"].is_boolean())
    throw std::invalid_argument("invalid args: installPython and includeGpu must be booleans");
  const bool install_python = args["installPython"].get<bool>();
  const bool include_gpu = args["includeGpu"].get<bool>();
  if (!try_begin_runtime_repair())
    throw std::runtime_error(
        "Runtime repair is already running. Wait for it to finish before starting another repair.");
  // Built only after admission succeeded, so a refused call cannot release the slot of the repair
  // in progress. Its destructor frees the slot on return and on each exception below.
  struct Release {
    ~Release() { end_runtime_repair(); }
  } release;

  const auto reporter = make_setup_progress_reporter(std::move(emit));
  emit_setup_progress(reporter, "preflight", 1, 2);
  try {
    std::optional<fsys::path> installer;
    const auto root = resolve_runtime_root();
    // A build without a configured installer relies on the package manager alone.
    if (!passes_python_version_gate(resolve_python(root)) && install_python && !python_installer_settings().url.empty())
      installer = ensure_python_installer(reporter);
    emit_setup_progress(reporter, "preflight", 2, 30);
    RuntimeRepairOutcome outcome;
    try {
      outcome = run_runtime_repair_job({reporter, install_python, include_gpu, installer});
    } catch (const RepairFailure&) {
      throw;
    } catch (const std::exception& e) {
      throw RepairFailure(std::string("Runtime repair task failed: ") + e.what());
    }
    json::Value v = json::Value::object();
    v["ready"] = outcome.ready;
    v["summary"] = outcome.summary;
    v["log_tail"] = outcome.log_tail;
    v["readiness"] = serialize_runtime_readiness(outcome.readiness);
    return v;
  } catch (const std::exception& e) {
    // Sent without a percentage and before the exception leaves, so windows that only follow the
    // events also learn the reason. Download failures end here too, since the outer block covers
    // both stages.
    emit_setup_progress(reporter, "failed", 8, std::nullopt, std::string(e.what()));
    throw std::runtime_error(e.what());
  }
}

// Only checks and reports. It does not claim the repair slot, so it can be called while a repair
// is running.
json::Value local_get_runtime_readiness() {
  try {
    return serialize_runtime_readiness(check_runtime_readiness());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Runtime diagnostic task failed: ") + e.what());
  }
}

}  // namespace zorvela::runtime
