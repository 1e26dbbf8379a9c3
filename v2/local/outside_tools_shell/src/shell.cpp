/*
 * Runs outside research tools from a command line and records each run as JSON. main parses the
 * options, lets a command hook answer first, and otherwise calls doctor, _run_zebrazoom or
 * _run_idtrackerai, then prints the returned document. Both run functions check their inputs
 * before they create folders, and then keep a run-manifest.json that holds the outcome even when
 * the run throws. ZebraZoom goes through the bridge or its hook, while idtracker.ai is a child
 * process whose output is streamed, logged and then judged. The progress sink and the two hooks
 * are process-wide state, each behind its own mutex.
 */
#include "outside_tools_shell/shell.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/job_folder.h"
#include "base/path_id.h"
#include "base/process.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/time.h"
#include "common/argparse.h"
#include "common/py_error.h"
#include "common/unicode_case.h"
#include "freeswim_bridge/run_config.h"
#include "freeswim_bridge/run_driver.h"
#include "outside_tool_probe/probe.h"

namespace zorvela::outside_tools_shell {

namespace sfs = std::filesystem;
using json::Value;

// The order here is the order of the default doctor report. managed_run is true for the two tools
// that have a run command in main. tool_by_id hands out pointers into this vector, so its elements
// must stay in place for the life of the program.
const std::vector<ToolSpec> TOOL_SPECS = {
    {"zebrazoom", "zebrazoom", "Zoza tracking, body axis and tail kinematics", true},
    {"idtrackerai", "idtrackerai", "Multi-animal identity tracking", true},
    {"sleap", "sleap", "Markerless pose estimation", false},
    {"deeplabcut", "deeplabcut", "Markerless pose estimation", false},
    {"anipose", "anipose", "Multi-camera 3D pose triangulation", false},
    {"keypoint_moseq", "keypoint_moseq", "Unsupervised pose motif discovery", false},
    {"simba", "simba", "Supervised behavior classification", false},
};

namespace {

// Held while the sink runs as well as while it is replaced, so progress texts from several threads
// do not interleave. A sink must therefore not call set_progress_sink, since this mutex is not
// recursive.
std::mutex g_sink_mutex;
std::function<void(const std::string&)> g_sink;

// The text is passed on as given, so the caller supplies the line feed. Standard output is flushed
// on each call so that a long run shows its progress as it happens.
void progress(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  if (g_sink) {
    g_sink(text);
  } else {
    std::cout << text << std::flush;
  }
}

// Used for the JSON that travels as a string inside the bridge task and for the failure report.
// Non-ASCII characters, for example in paths, stay readable instead of becoming escapes.
json::WriteOptions one_line() {
  json::WriteOptions o = json::python_default();
  o.ensure_ascii = false;
  return o;
}

std::string indented_text(const Value& v) { return json::dumps(v, json::indented(2, false)); }

// The error_code overload turns a missing or unreachable path into false, so callers can raise
// their own MissingFile text instead of a filesystem error.
bool is_regular(const sfs::path& p) {
  std::error_code ec;
  return sfs::is_regular_file(p, ec);
}

// A readable JSON object, or a failure naming why it is not one.
Value read_manifest(const sfs::path& path) {
  std::error_code ec;
  // A manifest that does not exist yet counts as an empty object, so the merge in _run_zebrazoom
  // works whether or not the bridge wrote one.
  if (!sfs::exists(path, ec)) return Value::object();
  Value v = json::loads(fs::read_file(path.string()));
  if (!v.is_object()) throw std::runtime_error("Run manifest is not a JSON object: " + path.string());
  return v;
}

// Existing keys keep their places; the form's other keys follow in its order.
Value merged(Value base, const Value& form) {
  // On a shared key the form wins: {"a":1,"b":2} merged with {"b":3,"c":4} gives
  // {"a":1,"b":3,"c":4}. The base is taken by value, so the caller's object is not changed.
  for (auto it = form.begin(); it != form.end(); ++it) base[it.key()] = it.value();
  return base;
}

// The text counts as a number only if strtod consumes all of it after trimming: "12.5" passes,
// while "12px" stops at the p and fails. Empty text is refused first, because strtod would consume
// nothing and the end would still match.
bool is_number_text(std::string_view t) {
  t = text::trim_view(t);
  if (t.empty()) return false;
  char* end = nullptr;
  // strtod needs a terminating null, which a string_view does not promise, hence the copy.
  const std::string s(t);
  errno = 0;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

// Python's str.splitlines(): every Unicode line break, CR LF as one.
std::vector<std::string> split_lines(const std::string& t) {
  std::vector<std::string> lines;
  std::string cur;
  // True while text follows the last break. It keeps a final break from adding an empty line:
  // "a\n" gives one line, while "a\n\nb" gives "a", "" and "b".
  bool pending = false;
  for (std::size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t width = 1;
    bool brk = false;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      brk = true;
    } else if (c == '\r') {
      brk = true;
      if (i + 1 < t.size() && t[i + 1] == '\n') width = 2;
    } else if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) {
      brk = true, width = 2;
    } else if (c == 0xe2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(t[i + 2]) == 0xa8 || static_cast<unsigned char>(t[i + 2]) == 0xa9)) {
      brk = true, width = 3;
    }
    if (brk) {
      lines.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // collected.
      cur.clear();
      pending = false;
    } else {
      cur.append(t, i, width);
      pending = true;
    }
    i += width;
  }
  if (pending) lines.push_back(std::move(cur));
  return lines;
}

// Whether str.upper() of the line contains "CRITICAL". Only ASCII letters and
// the dotless i (U+0131, upper-cased to I) turn into those letters.
bool upper_contains_critical(const std::string& line) {
  std::string folded;
  folded.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const char32_t cp = text::next_replacing(line, i);
    if (cp < 0x80) {
      char ch = static_cast<char>(cp);
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      folded.push_back(ch);
    } else if (cp == 0x131) {
      folded.push_back('I');
    } else {
      // Any other character becomes a filler that cannot be part of the word. It still takes a
      // place, so letters on either side of it are not joined into a false match.
      folded.push_back('\x01');
    }
  }
  return folded.find("CRITICAL") != std::string::npos;
}

std::string lower_path_text(const std::string& p) { return unicode::lower(p); }

// What is remembered about a file before a run. A difference in either field afterwards marks the
// file as written by that run.
struct FileStamp {
  sfs::file_time_type mtime;
  std::uintmax_t size;
};

// Regular files at any depth under the output folder, outside the run folder.
std::vector<std::string> scan_output(const sfs::path& output_dir, const sfs::path& run_dir,
                                     std::map<std::string, FileStamp>* stamps = nullptr) {
  std::vector<std::string> files;
  std::error_code ec;
  // An output folder that does not exist gives an empty list, not an error.
  if (!sfs::is_directory(output_dir, ec)) return files;
  sfs::recursive_directory_iterator it(output_dir, sfs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const sfs::path p = it->path();
    // The run folder holds this program's own manifest and log, which are not tool output. The
    // comparison is by path text, so run_dir must be built from the same output_dir that is passed
    // here, as _run_idtrackerai does.
    if (p == run_dir) {
      // Without this the iterator would still descend into the folder, because continue skips only
      // the entry itself.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    files.push_back(p.string());
    if (stamps) {
      // The key is the same path string that goes into the list, so a later scan of the same
      // folder can look its files up directly.
      FileStamp s{sfs::last_write_time(p, fec), sfs::file_size(p, fec)};
      (*stamps)[p.string()] = s;
    }
  }
  // Directory order is unspecified; sorting makes the manifest lists repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

std::string number_text(double d) { return json::python_float_repr(d); }

// An unset option is recorded as null, so the manifest shows that it was not given instead of
// leaving the key out.
Value optional_number(const std::optional<double>& d) { return d ? Value(*d) : Value(nullptr); }

// Python's str() of a KeyError is the repr of its key, so an unknown tool id foo is reported as
// 'foo' with the quotes. Other errors give their plain message.
std::string failure_text(const std::exception& e) {
  if (auto* p = dynamic_cast<const pyerr::Error*>(&e); p && p->kind() == "KeyError")
    return argparse::python_str_repr(p->what());
  return e.what();
}

}  // namespace

// The result points into the static table: the caller does not own it and may keep it.
const ToolSpec* tool_by_id(const std::string& tool_id) {
  for (const auto& s : TOOL_SPECS)
    if (s.tool_id == tool_id) return &s;
  return nullptr;
}

sfs::path v2_root() { return outside_tool_probe::runtime_root(); }

// An empty function brings back standard output, because progress tests the sink on each call.
void set_progress_sink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = std::move(sink);
}

namespace {
std::mutex g_bridge_mutex;
BridgeRunHook g_bridge_hook;
// Returns a copy so that the hook is called after the lock is released. A hook may then run for
// long, or install another hook, without blocking on this mutex.
BridgeRunHook bridge_run_hook() {
  std::lock_guard<std::mutex> lock(g_bridge_mutex);
  return g_bridge_hook;
}
}  // namespace

void set_bridge_run_hook(BridgeRunHook hook) {
  std::lock_guard<std::mutex> lock(g_bridge_mutex);
  g_bridge_hook = std::move(hook);
}

namespace {
std::mutex g_command_mutex;
CommandHook g_command_hook;
// Gives nullopt both when no hook is set and when the hook declines, so main handles the two cases
// alike. The hook is copied in the inner scope and called with the mutex free.
std::optional<Value> hooked_command(const std::string& operation, const argparse::Namespace& options) {
  CommandHook hook;
  {
    std::lock_guard<std::mutex> lock(g_command_mutex);
    hook = g_command_hook;
  }
  if (!hook) return std::nullopt;
  return hook(operation, options);
}
}  // namespace

void set_command_hook(CommandHook hook) {
  std::lock_guard<std::mutex> lock(g_command_mutex);
  g_command_hook = std::move(hook);
}

std::string _utc_now() { return time::utc_iso_python(); }

std::string _run_token() {
  const auto now = time::Clock::now();
  // The remainder keeps only the microseconds within the current second. They come from the same
  // instant as the date part, so the two halves cannot disagree when a second turns over.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  char frac[8];
  // Zero padding keeps the width fixed, which the time ordering of the tokens depends on: 89
  // microseconds become "000089". Without it "89" would sort after "500000".
  std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(micros));
  return time::format_utc(now, "%Y%m%dT%H%M%S") + frac + "Z";
}

void _write_json(const sfs::path& path, const Value& payload) {
  // The text is built before the disk is touched, so a payload that cannot be serialised leaves
  // the existing file as it was.
  const std::string text = indented_text(payload) + "\n";
  // A bare file name has no parent path, and there is then no folder to create.
  if (path.has_parent_path()) sfs::create_directories(path.parent_path());
  fs::atomic_write(path.string(), text);
}

std::optional<sfs::path> _sidecar_python(const std::string& tool_id) {
  if (auto p = outside_tool_probe::_default_sidecar_python(tool_id)) return sfs::path(*p);
  return std::nullopt;
}

std::optional<sfs::path> _sidecar_executable(const std::string& tool_id, const std::string& executable_name) {
  if (auto p = outside_tool_probe::sidecar_executable(tool_id, executable_name)) return sfs::path(*p);
  return std::nullopt;
}

std::optional<std::string> _tool_python(const ToolSpec& tool) {
  if (tool.tool_id == "zebrazoom") return outside_tool_probe::own_interpreter();
  if (auto p = _sidecar_python(tool.tool_id)) return p->string();
  return std::nullopt;
}

// Builds one entry per requested id, in the order given, and then counts them. A repeated id is
// probed and counted again. An unknown id throws at its turn, so the caller gets no partial
// report.
Value doctor(const std::vector<std::string>& tool_ids) {
  Value tools = Value::array();
  for (const auto& id : tool_ids) {
    const ToolSpec* tool = tool_by_id(id);
    if (!tool) throw pyerr::key_error(id);
    const Value report =
        outside_tool_probe::_probe_python_module(tool->tool_id, tool->module_name, _tool_python(*tool));
    Value entry = Value::object();
    entry["tool_id"] = tool->tool_id;
    entry["purpose"] = tool->purpose;
    entry["managed_run"] = tool->managed_run;
    // The probe's keys are laid over the table's, so the probe's value wins where both have the
    // same key.
    for (auto it = report.begin(); it != report.end(); ++it) entry[it.key()] = it.value();
    // Set after the copy so that the entry holds a real boolean: anything in the report other than
    // true becomes false.
    entry["available"] = json::member(report, "available") == true;
    // Collects the dependencies whose probe did not succeed, with module and error only. The list
    // is present but empty when none failed, so readers need not test for the key.
    Value errors = Value::array();
    const Value& deps = json::member(report, "dependency_probes");
    if (deps.is_array())
      for (const auto& d : deps)
        if (!(json::member(d, "available") == true))
          errors.push_back({{"module", json::member(d, "module")}, {"error", json::member(d, "error")}});
    entry["runtime_errors"] = std::move(errors);
    tools.push_back(std::move(entry));
  }
  // Each entry falls in one of three groups: available, package present but not available, or
  // missing as the remainder. With 7 checked, 2 healthy and 1 broken, 4 are missing.
  std::int64_t healthy = 0, broken = 0;
  Value ready = Value::array();
  for (const auto& e : tools) {
    const bool available = json::member(e, "available") == true;
    if (available) ++healthy;
    else if (json::member(e, "package_available") == true) ++broken;
    if (available && json::member(e, "managed_run") == true) ready.push_back(e.at("tool_id"));
  }
  // Taken here because tools is moved into the report further down.
  const std::int64_t checked = static_cast<std::int64_t>(tools.size());
  Value report = Value::object();
  report["schema"] = "zorvela-pipeline-doctor-v1";
  report["created_at"] = _utc_now();
  report["python_executable"] = outside_tool_probe::own_interpreter();
  report["v2_root"] = v2_root().string();
  report["summary"] = {{"checked", checked},
                       {"healthy", healthy},
                       {"installed_but_broken", broken},
                       {"missing", checked - healthy - broken},
                       {"managed_run_ready", std::move(ready)}};
  report["tools"] = std::move(tools);
  return report;
}

// "10, 20,300,400" becomes "10:20:300:400". Text that already has a colon, has no comma, does not
// split into four parts or has a part that is not a number is returned as it came, so "1,2,3" is
// left for the bridge to judge.
std::string zone_for_bridge(const std::string& zone) {
  if (zone.find(':') != std::string::npos || zone.find(',') == std::string::npos) return zone;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The part after the last comma is added before the loop ends. "1,2,3," therefore gives four
  // parts with an empty last one, which fails the number test below.
  for (;;) {
    const std::size_t comma = zone.find(',', start);
    parts.emplace_back(text::trim_view(
        std::string_view(zone).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return zone;
  for (const auto& p : parts)
    if (!is_number_text(p)) return zone;
  return parts[0] + ":" + parts[1] + ":" + parts[2] + ":" + parts[3];
}

// Checks files and ids before creating any folder, so refused input leaves nothing behind. It then
// describes the run as a task object, which a dry run only records and a real run hands to the
// bridge. The bridge receives the path of the same manifest file, which is why the later writes
// merge with what is on disk.
Value _run_zebrazoom(const ZebrazoomOptions& args) {
  const sfs::path video = zorvela::resolve_path(args.video);
  const sfs::path config = zorvela::resolve_path(args.config);
  if (!is_regular(video)) throw MissingFile("Video file not found: " + video.string());
  if (!is_regular(config)) throw MissingFile("Zoza pose config not found: " + config.string());
  // Both ids name folders and files of the track path.
  if (!args.project_id.empty()) require_safe_path_component(args.project_id, "project id");
  if (!args.video_id.empty()) require_safe_path_component(args.video_id, "video id");
  // One token serves both the default run folder and the default video id, so the two can be
  // matched. An explicit run_dir or video_id replaces just its own use of it.
  const std::string token = _run_token();
  const sfs::path run_dir = !args.run_dir.empty()
                                ? zorvela::resolve_path(args.run_dir)
                                : video.parent_path() / ".zorvela" / "pipeline" / "fish-pose" / "runs" / token;
  sfs::create_directories(run_dir);
  const sfs::path native = run_dir / "native-output";
  sfs::create_directories(native);
  const sfs::path status_file = zorvela::job_folder::status_file(run_dir),
                  control_file = zorvela::job_folder::control_file(run_dir),
                  manifest_file = run_dir / "run-manifest.json";

  // A video at /data/exp1/fish.mp4 without a project id gets "cli-exp1", from the folder that
  // holds it. The ids made up here do not pass through the component check above, which covers the
  // given ones.
  const std::string project_id =
      !args.project_id.empty() ? args.project_id : "cli-" + video.parent_path().filename().string();
  const std::string video_id =
      !args.video_id.empty() ? args.video_id : freeswim_bridge::video_stem(video) + "__zebrazoom__" + token;
  Value tool_setting = Value::object();
  tool_setting["toolId"] = "zebrazoom";
  tool_setting["configPath"] = config.string();
  tool_setting["outputRootDir"] = native.string();
  // The tool settings and the plan travel as JSON text inside the task, not as nested objects, so
  // they are serialised separately below.
  Value tool_config = Value::object();
  tool_config["toolSettings"] = Value::array({tool_setting});
  Value plan = Value::object();
  plan["toolId"] = "zebrazoom";
  plan["mode"] = "zebrazoom_direct";
  plan["source"] = "zorvela_outside_tools_shell";
  Value task = Value::object();
  task["project_ident"] = project_id;
  task["video_ident"] = video_id;
  task["video_path"] = video.string();
  task["ramka"] = zone_for_bridge(args.zone);
  task["external_tool_config_json"] = json::dumps(tool_config, one_line());
  task["external_compatibility_execution_authorized"] = true;
  task["external_tool_plan_json"] = json::dumps(plan, one_line());

  const std::string started = _utc_now();
  // A dry run still creates the folders and hashes both inputs. Its manifest holds the full task,
  // so the exact input of a real run can be inspected without starting the bridge.
  if (args.dry_run) {
    Value m = Value::object();
    m["schema"] = "zorvela-pipeline-run-v1";
    m["tool_id"] = "zebrazoom";
    m["status"] = "dry_run";
    m["created_at"] = started;
    m["video"] = video.string();
    m["video_sha256"] = sha256_file_hex(video.string());
    m["config"] = config.string();
    m["config_sha256"] = sha256_file_hex(config.string());
    m["project_id"] = project_id;
    m["video_id"] = video_id;
    m["run_dir"] = run_dir.string();
    m["task"] = task;
    _write_json(manifest_file, m);
    return m;
  }
  Value result;
  // Covers the hook as well as the real bridge, so a failure from either is recorded in the same
  // way.
  try {
    std::optional<Value> answered;
    if (BridgeRunHook hook = bridge_run_hook())
      answered = hook(task, status_file, control_file, v2_root(), manifest_file);
    result = answered
                 ? std::move(*answered)
                 : freeswim_bridge::run_zebrazoom_tracking(task, status_file, control_file, v2_root(), manifest_file);
  } catch (const std::exception& e) {
    Value failed = Value::object();
    failed["schema"] = "zorvela-pipeline-run-v1";
    failed["tool_id"] = "zebrazoom";
    failed["status"] = "failed";
    failed["started_at"] = started;
    failed["finished_at"] = _utc_now();
    failed["video"] = video.string();
    failed["config"] = config.string();
    failed["run_dir"] = run_dir.string();
    failed["error"] = e.what();
    // What is already in the manifest is kept, and the keys of this form replace their older
    // values.
    _write_json(manifest_file, merged(read_manifest(manifest_file), failed));
    // Rethrows the caught object itself, so its type survives: a BridgeRaised still carries its
    // original error to the caller.
    throw;
  }
  // The hashes are taken after the bridge returns, so they describe the files as they are at the
  // end of the run. finished_at is set before them and does not include the hashing time.
  Value done = Value::object();
  done["schema"] = "zorvela-pipeline-run-v1";
  done["tool_id"] = "zebrazoom";
  done["status"] = "completed";
  done["started_at"] = started;
  done["finished_at"] = _utc_now();
  done["video_sha256"] = sha256_file_hex(video.string());
  done["config_sha256"] = sha256_file_hex(config.string());
  done["cli_result"] = std::move(result);
  Value m = merged(read_manifest(manifest_file), done);
  _write_json(manifest_file, m);
  return m;
}

// Builds an argument vector, not a shell line, so a path with spaces stays one element and needs
// no quoting. Options that take several values have them as separate elements, ended by the next
// option name.
std::vector<std::string> build_idtrackerai_command(const IdtrackeraiOptions& a, const sfs::path& executable) {
  std::vector<std::string> cmd = {executable.string(),
                                  "--track",
                                  "--name",
                                  a.session_name,
                                  "--video_paths",
                                  zorvela::resolve_path(a.video).string(),
                                  "--number_of_animals",
                                  std::to_string(a.number_of_animals),
                                  "--intensity_ths"};
  for (double d : a.intensity_thresholds) cmd.push_back(number_text(d));
  cmd.push_back("--area_ths");
  for (double d : a.area_thresholds) cmd.push_back(number_text(d));
  cmd.insert(cmd.end(), {"--output_dir", zorvela::resolve_path(a.output_dir).string(), "--trajectories_formats"});
  cmd.insert(cmd.end(), a.trajectory_formats.begin(), a.trajectory_formats.end());
  // The identity choice is passed in both cases, as "true" or "false". The options below are added
  // only when set, which leaves the tool its own default otherwise.
  cmd.insert(cmd.end(), {"--number_of_parallel_workers", std::to_string(a.workers), "--data_policy", a.data_policy,
                         "--track_wo_identities", a.track_without_identities ? "true" : "false"});
  if (a.use_background) cmd.insert(cmd.end(), {"--use_bkg", "true"});
  if (a.resolution_reduction) cmd.insert(cmd.end(), {"--resolution_reduction", number_text(*a.resolution_reduction)});
  if (!a.device.empty()) cmd.insert(cmd.end(), {"--device", a.device});
  if (!a.tracking_interval.empty()) cmd.insert(cmd.end(), {"--tracking_intervals", a.tracking_interval});
  if (!a.roi.empty()) cmd.insert(cmd.end(), {"--roi_list", a.roi});
  return cmd;
}

// Success needs a trajectory file, no critical line, and either exit code 0 or a success line.
// Exit code 1 with a "Success" line and trajectories/a.npy counts as completed; exit code 0
// without any trajectory file does not.
Value evaluate_idtrackerai_output(const std::vector<std::string>& generated_files, const std::string& log_text,
                                  int return_code) {
  static const std::set<std::string> suffixes = {".pkl", ".csv", ".pickle", ".npy", ".hdf5", ".parquet", ".h5"};
  Value trajectories = Value::array();
  for (const auto& f : generated_files) {
    const std::string suffix = unicode::lower(sfs::path(f).extension().string());
    // The suffix is compared in lower case, so ".H5" matches. The word is sought in the whole
    // path, so a file also qualifies through its folder, as in trajectories/with_gaps.csv.
    if (suffixes.count(suffix) && lower_path_text(f).find("trajector") != std::string::npos) trajectories.push_back(f);
  }
  Value critical = Value::array();
  bool success = false;
  for (const auto& line : split_lines(log_text)) {
    const std::string trimmed(text::py_strip(line));
    if (upper_contains_critical(line)) critical.push_back(trimmed);
    // The marker must begin the trimmed line: "Success" counts and "No success" does not.
    // CRITICAL, by contrast, is found anywhere in a line.
    if (unicode::lower(trimmed).rfind("success", 0) == 0) success = true;
  }
  const bool contract = !trajectories.empty();
  const bool code_ok = return_code == 0 || success;
  Value r = Value::object();
  r["completed"] = code_ok && contract && critical.empty();
  r["trajectory_files"] = std::move(trajectories);
  r["critical_lines"] = std::move(critical);
  r["output_contract_ok"] = contract;
  r["return_code_ok"] = code_ok;
  r["success_marker"] = success;
  return r;
}

// Writes a first manifest, runs the sidecar executable while copying its output to the progress
// sink and the log, and then compares the output folder with its earlier state. The manifest gets
// its final status before a failed run throws, so the outcome is on disk either way.
Value _run_idtrackerai(const IdtrackeraiOptions& args) {
  const sfs::path video = zorvela::resolve_path(args.video);
  const sfs::path output_dir = zorvela::resolve_path(args.output_dir);
  const sfs::path run_dir = output_dir / ".zorvela-run";
  const sfs::path manifest_file = run_dir / "run-manifest.json", log_file = run_dir / "runtime.log";
  const auto executable = _sidecar_executable("idtrackerai", "idtrackerai");
  // Both checks stand before the folders are created. A missing video is reported ahead of a
  // missing sidecar.
  if (!is_regular(video)) throw MissingFile("Video file not found: " + video.string());
  if (!executable) throw MissingFile("Multi-animal identity sidecar executable is not installed");
  sfs::create_directories(output_dir);
  sfs::create_directories(run_dir);
  const std::vector<std::string> command = build_idtrackerai_command(args, *executable);
  Value base = Value::object();
  base["schema"] = "zorvela-pipeline-run-v1";
  base["tool_id"] = "idtrackerai";
  base["status"] = args.dry_run ? "dry_run" : "running";
  base["started_at"] = _utc_now();
  base["video"] = video.string();
  base["video_sha256"] = sha256_file_hex(video.string());
  base["output_dir"] = output_dir.string();
  base["command"] = command;
  Value params = Value::object();
  params["number_of_animals"] = args.number_of_animals;
  params["intensity_thresholds"] = args.intensity_thresholds;
  params["area_thresholds"] = args.area_thresholds;
  params["track_without_identities"] = args.track_without_identities;
  params["use_background"] = args.use_background;
  params["resolution_reduction"] = optional_number(args.resolution_reduction);
  params["tracking_interval"] = args.tracking_interval;
  params["roi"] = args.roi;
  params["trajectory_formats"] = args.trajectory_formats;
  base["scientific_parameters"] = std::move(params);
  // Written before the child starts, so a run that is cut off leaves a manifest with status
  // "running" and the exact command. A dry run stops here with the same content under "dry_run".
  _write_json(manifest_file, base);
  if (args.dry_run) return base;

  // What lay in the output folder before the run, so that an earlier run's
  // trajectories do not pass for this one's.
  std::map<std::string, FileStamp> before;
  scan_output(output_dir, run_dir, &before);

  // A steady clock, so that a change of the system time during a run cannot distort the duration.
  const auto clock_start = std::chrono::steady_clock::now();
  // Truncating matters when an output folder is reused: a "Success" or CRITICAL line of an earlier
  // run would otherwise count in the evaluation of this one.
  std::ofstream log(log_file, std::ios::binary | std::ios::trunc);
  if (!log) throw std::runtime_error("cannot write " + log_file.string());
  proc::SpawnOptions o;
  o.argv = command;
  o.cwd = output_dir.string();
  o.stdin_mode = proc::Stream::Inherit;
  // With both streams in one pipe, the single read loop drains everything. CRITICAL lines written
  // to standard error reach the log, and the child cannot stall on a second, unread pipe.
  o.merge_stderr = true;
  // Makes a Python child write UTF-8 whatever the locale is, which is what the decoding below
  // expects.
  o.env["PYTHONIOENCODING"] = "utf-8";
  proc::Child child = proc::spawn(o);
  // Holds the raw bytes of an unfinished line across reads. Decoding waits for the whole line, so
  // a UTF-8 character split between two reads is not damaged.
  std::string pending;
  // The sink and the log get the same decoded text, ended by a single line feed whatever line end
  // the tool used. The flush lets the log be followed during the run.
  auto emit = [&](std::string_view raw) {
    std::string line = text::decode_replace(raw);
    line.push_back('\n');
    progress(line);
    log << line << std::flush;
  };
  char buf[8192];
  // Kept outside the read loop because a CR can end one buffer and its LF begin the next.
  // "a\r\nb\rc\n" gives the lines a, b and c; a lone CR also ends a line, so progress displays
  // that redraw themselves arrive step by step.
  bool cr_seen = false;
  for (;;) {
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    // A read interrupted by a signal has not failed and is tried again. Zero means that the
    // writing end is closed, and the loop ends.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (cr_seen) {
        cr_seen = false;
        if (c == '\n') continue;  // the LF of a CR LF already ended the line
      }
      if (c == '\n' || c == '\r') {
        emit(pending);
        pending.clear();
        cr_seen = c == '\r';
      } else {
        pending.push_back(c);
      }
    }
  }
  // Output that ends without a line break is still passed on and logged, and gets no line feed
  // added.
  if (!pending.empty()) {
    const std::string line = text::decode_replace(pending);
    progress(line);
    log << line << std::flush;
  }
  // Waiting comes after the pipe is drained; a child blocked on a full pipe would never exit if it
  // were waited for first.
  const int code = child.wait();
  // Closed before the file is read back for the evaluation.
  log.close();

  const std::vector<std::string> generated = scan_output(output_dir, run_dir);
  const std::string log_text = text::decode_replace(fs::read_file(log_file.string()));
  std::vector<std::string> fresh;
  // A file counts for this run if its path is new or its time or size has changed. A trajectory
  // left untouched from an earlier run stays in generated_files but cannot make this run complete.
  for (const auto& f : generated) {
    auto it = before.find(f);
    std::error_code ec;
    if (it == before.end() || it->second.mtime != sfs::last_write_time(f, ec) ||
        it->second.size != sfs::file_size(f, ec))
      fresh.push_back(f);
  }
  const Value evaluation = evaluate_idtrackerai_output(fresh, log_text, code);
  const bool completed = evaluation.at("completed") == true;
  Value warnings = Value::array();
  // A completed run with a non-zero code was accepted through its success line, so the manifest
  // keeps a note of the code.
  if (completed && code != 0)
    warnings.push_back("Multi-animal identity runtime returned non-zero exit code " + std::to_string(code) +
                       ", but wrote trajectories and logged Success.");
  Value final_manifest = base;
  final_manifest["status"] = completed ? "completed" : "failed";
  final_manifest["finished_at"] = _utc_now();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
  // Rounded to milliseconds; the time includes the scan and evaluation that follow the child's
  // exit.
  final_manifest["duration_seconds"] = round_half_even(seconds, 3);
  final_manifest["return_code"] = code;
  final_manifest["runtime_log"] = log_file.string();
  final_manifest["generated_files"] = generated;
  final_manifest["trajectory_files"] = evaluation.at("trajectory_files");
  final_manifest["output_contract"] = {
      {"valid", evaluation.at("output_contract_ok")},
      {"requirement", "At least one trajectory CSV, NPY, H5/HDF5, Parquet or pickle artifact."}};
  final_manifest["critical_lines"] = evaluation.at("critical_lines");
  final_manifest["warnings"] = std::move(warnings);
  _write_json(manifest_file, final_manifest);
  if (completed) return final_manifest;
  std::string reason;
  const Value& critical = evaluation.at("critical_lines");
  // Follows the terms of "completed": first an exit code that no success line excuses, then the
  // last critical line, and what remains is a missing trajectory. Each failed run therefore gets a
  // reason.
  if (code != 0 && !(evaluation.at("success_marker") == true)) reason = "exit code " + std::to_string(code);
  else if (!critical.empty()) reason = critical.back().get<std::string>();
  else reason = "no trajectory artifact was produced";
  throw std::runtime_error("Multi-animal identity run failed: " + reason + "; see " + log_file.string());
}

// Returns 0 on success, 1 when the command throws, 2 for strict doctor findings or an unknown
// command, and the parser's own status when parsing ends the call. Exceptions derived from
// std::exception in the command become a failure report and do not leave this function.
int main(const std::vector<std::string>& args, const std::string& prog, std::ostream* out, std::ostream* err,
         bool* parser_ended) {
  namespace ap = argparse;
  std::ostream& to = out ? *out : std::cout;
  std::ostream& errs = err ? *err : std::cerr;
  ap::ArgumentParser p(prog, "Internal Zorvela pipeline bridge for reproducible research runs.");
  p.add_subparsers("command", true);
  // The default for --tools keeps table order, which the report follows, while the choices are
  // listed alphabetically.
  std::vector<std::string> ids, sorted_ids;
  for (const auto& s : TOOL_SPECS) ids.push_back(s.tool_id);
  sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  auto& d = p.add_parser_with_help("doctor", "Verify that tools actually import, not only exist.");
  d.add_argument(ap::Argument::option({"--tools"}).nargs_plus().with_choices(sorted_ids).with_default(ids));
  d.add_argument(ap::Argument::option({"--output"}).with_default(std::string()));
  d.add_argument(ap::Argument::option({"--strict"}).store_true().with_default(false));
  auto& z =
      p.add_parser_with_help("run-zebrazoom", "Run fish pose enrichment and import the result as a Zorvela track.");
  z.add_argument(ap::Argument::option({"--video"}).required_option());
  z.add_argument(ap::Argument::option({"--config"}).required_option());
  z.add_argument(ap::Argument::option({"--project-id"}).with_default(std::string()));
  z.add_argument(ap::Argument::option({"--video-id"}).with_default(std::string()));
  z.add_argument(ap::Argument::option({"--zone"})
                     .with_default(std::string())
                     .with_help("Optional x,y,width,height arena rectangle."));
  z.add_argument(ap::Argument::option({"--run-dir"}).with_default(std::string()));
  z.add_argument(ap::Argument::option({"--dry-run"}).store_true().with_default(false));
  auto& t = p.add_parser_with_help(
      "run-idtrackerai", "Run multi-animal identity tracking with explicit segmentation and identity parameters.");
  t.add_argument(ap::Argument::option({"--video"}).required_option());
  t.add_argument(ap::Argument::option({"--output-dir"}).required_option());
  t.add_argument(ap::Argument::option({"--session-name"}).required_option());
  t.add_argument(ap::Argument::option({"--number-of-animals"}).typed(ap::Type::Int).required_option());
  t.add_argument(ap::Argument::option({"--intensity-thresholds"})
                     .typed(ap::Type::Float)
                     .nargs(2)
                     .with_metavars({"LOW", "HIGH"})
                     .required_option());
  t.add_argument(ap::Argument::option({"--area-thresholds"})
                     .typed(ap::Type::Float)
                     .nargs(2)
                     .with_metavars({"MIN", "MAX"})
                     .required_option());
  t.add_argument(ap::Argument::option({"--track-without-identities"}).store_true().with_default(false));
  t.add_argument(ap::Argument::option({"--use-background"}).store_true().with_default(false));
  // Has no default, so that "not given" can be told from a number; the is_none test below depends
  // on it.
  t.add_argument(ap::Argument::option({"--resolution-reduction"}).typed(ap::Type::Float));
  t.add_argument(ap::Argument::option({"--tracking-interval"}).with_default(std::string()));
  t.add_argument(ap::Argument::option({"--roi"}).with_default(std::string()));
  t.add_argument(ap::Argument::option({"--device"}).with_default(std::string()));
  t.add_argument(ap::Argument::option({"--workers"}).typed(ap::Type::Int).with_default(std::int64_t{1}));
  t.add_argument(ap::Argument::option({"--trajectory-formats"})
                     .nargs_plus()
                     .with_choices({"h5", "npy", "csv", "csv_tidy", "pickle", "parquet"})
                     .with_default(std::vector<std::string>{"csv_tidy", "npy"}));
  t.add_argument(ap::Argument::option({"--data-policy"})
                     .with_choices({"trajectories", "validation", "knowledge_transfer", "idmatcher.ai", "all"})
                     .with_default(std::string("trajectories")));
  t.add_argument(ap::Argument::option({"--dry-run"}).store_true().with_default(false));

  ap::Namespace ns;
  try {
    // Help and usage errors both arrive as ParseExit, already split into text for each stream.
    // Setting parser_ended lets the caller tell them from a command that returned the same status.
    ns = p.parse(args);
  } catch (const ap::ParseExit& e) {
    if (parser_ended) *parser_ended = true;
    to << e.out << std::flush;
    errs << e.err << std::flush;
    return e.status;
  }
  const std::string command = ns.str("command");
  try {
    Value result;
    if (command == "doctor") {
      auto hooked = hooked_command("doctor", ns);
      // ns.list and ns.str use the option name with underscores for dashes, as Python's argparse
      // does: "--project-id" is read as "project_id".
      Value report = hooked ? std::move(*hooked) : doctor(ns.list("tools"));
      // The report is saved in addition to being printed. Making the path absolute ties a relative
      // name to the current folder.
      if (!ns.str("output").empty()) _write_json(sfs::absolute(ns.str("output")), report);
      to << indented_text(report) << "\n" << std::flush;
      const Value& summary = report.at("summary");
      // With 7 checked and 5 healthy this gives 2 under --strict and 0 without it. The report has
      // been printed by then in either case. A report supplied by a hook needs the same summary
      // keys, because a missing one throws here and ends in the failure report.
      return ns.flag("strict") && summary.at("healthy") != summary.at("checked") ? 2 : 0;
    }
    // The hook is asked under the function's name, not the command's, and before the options are
    // copied into a struct. An empty answer falls through to the branches that do the run here.
    if (auto hooked = command == "run-zebrazoom"     ? hooked_command("_run_zebrazoom", ns)
                      : command == "run-idtrackerai" ? hooked_command("_run_idtrackerai", ns)
                                                     : std::nullopt) {
      result = std::move(*hooked);
    } else if (command == "run-zebrazoom") {
      ZebrazoomOptions o;
      o.video = ns.str("video");
      o.config = ns.str("config");
      o.project_id = ns.str("project_id");
      o.video_id = ns.str("video_id");
      o.zone = ns.str("zone");
      o.run_dir = ns.str("run_dir");
      o.dry_run = ns.flag("dry_run");
      result = _run_zebrazoom(o);
    } else if (command == "run-idtrackerai") {
      IdtrackeraiOptions o;
      o.video = ns.str("video");
      o.output_dir = ns.str("output_dir");
      o.session_name = ns.str("session_name");
      o.number_of_animals = ns.integer("number_of_animals");
      o.intensity_thresholds = ns.numbers("intensity_thresholds");
      o.area_thresholds = ns.numbers("area_thresholds");
      o.track_without_identities = ns.flag("track_without_identities");
      o.use_background = ns.flag("use_background");
      if (!ns.is_none("resolution_reduction")) o.resolution_reduction = ns.number("resolution_reduction");
      o.tracking_interval = ns.str("tracking_interval");
      o.roi = ns.str("roi");
      o.device = ns.str("device");
      o.workers = ns.integer("workers");
      o.trajectory_formats = ns.list("trajectory_formats");
      o.data_policy = ns.str("data_policy");
      o.dry_run = ns.flag("dry_run");
      result = _run_idtrackerai(o);
    } else {
      if (parser_ended) *parser_ended = true;
      errs << p.format_usage() << prog << ": error: Unknown command: " << command << "\n" << std::flush;
      return 2;
    }
    to << indented_text(result) << "\n" << std::flush;
    return 0;
  } catch (const std::exception& e) {
    Value failure = Value::object();
    failure["status"] = "failed";
    failure["error"] = failure_text(e);
    // Progress may have gone to standard output, so it is flushed first to keep it ahead of the
    // failure report when both streams share a terminal.
    std::cout << std::flush;
    // The report is a single line, so a caller can pick it out of other error output and parse it
    // by itself.
    errs << json::dumps(failure, one_line()) << "\n" << std::flush;
    return 1;
  }
}

}  // namespace zorvela::outside_tools_shell
