#pragma once
// The command line for outside research tools: a doctor report of the known
// tools and reproducible runs of ZebraZoom and idtracker.ai into run folders
// with run manifests.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::argparse {
class Namespace;
}

namespace zorvela::outside_tools_shell {

// A video, preset or tool executable that a run needs and does not find;
// Python callers get it as FileNotFoundError.
class MissingFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ToolSpec {
  std::string tool_id;
  std::string module_name;
  std::string purpose;
  bool managed_run = false;
  bool operator==(const ToolSpec&) const = default;
};

// The seven known tools, in table order.
extern const std::vector<ToolSpec> TOOL_SPECS;
// nullptr for an id that is not in the table (exact match).
const ToolSpec* tool_by_id(const std::string& tool_id);
// The runtime root: the folder that holds the analysis modules' folder.
std::filesystem::path v2_root();

// "2025-03-04T05:06:07.000089+00:00", no fraction at a whole second.
std::string _utc_now();
// "20250304T050607000089Z": 22 characters, sorting in time order.
std::string _run_token();
// Indent 2, non-ASCII as is, one final line feed; parent folders created;
// replaced through a temporary sibling.
void _write_json(const std::filesystem::path& path, const json::Value& payload);

std::optional<std::filesystem::path> _sidecar_python(const std::string& tool_id);
std::optional<std::filesystem::path> _sidecar_executable(const std::string& tool_id,
                                                         const std::string& executable_name);
// ZebraZoom runs in our own interpreter; the others in their sidecar, if any.
std::optional<std::string> _tool_python(const ToolSpec& tool);

// KeyError for an id that is not in the table.
json::Value doctor(const std::vector<std::string>& tool_ids);

struct ZebrazoomOptions {
  std::string video, config, project_id, video_id, zone, run_dir;
  bool dry_run = false;
};

// The "x,y,width,height" form of --zone in the bridge's "x:y:width:height"
// form; any other text unchanged.
std::string zone_for_bridge(const std::string& zone);

json::Value _run_zebrazoom(const ZebrazoomOptions& args);

struct IdtrackeraiOptions {
  std::string video, output_dir, session_name;
  std::int64_t number_of_animals = 0;
  std::vector<double> intensity_thresholds, area_thresholds;
  bool track_without_identities = false;
  bool use_background = false;
  std::optional<double> resolution_reduction;
  std::string tracking_interval, roi, device;
  std::int64_t workers = 1;
  std::vector<std::string> trajectory_formats{"csv_tidy", "npy"};
  std::string data_policy = "trajectories";
  bool dry_run = false;
};

std::vector<std::string> build_idtrackerai_command(const IdtrackeraiOptions& args,
                                                   const std::filesystem::path& executable);
json::Value evaluate_idtrackerai_output(const std::vector<std::string>& generated_files, const std::string& log_text,
                                        int return_code);
json::Value _run_idtrackerai(const IdtrackeraiOptions& args);

// Where the tool's progress lines go (standard output unless replaced).
void set_progress_sink(std::function<void(const std::string&)> sink);

// A failure that a stand-in for the bridge's run raised: its text, and the
// original error, to be raised again unchanged where it reaches its caller.
class BridgeRaised : public std::runtime_error {
 public:
  BridgeRaised(const std::string& text, std::exception_ptr original)
      : std::runtime_error(text), original(std::move(original)) {}
  std::exception_ptr original;
};
// Answers in place of the bridge's run when it gives a value (the module's
// run_zebrazoom_tracking replaced by its Python caller); nullopt: the bridge
// runs. Called with the keyword arguments of that call.
using BridgeRunHook = std::function<std::optional<json::Value>(
    const json::Value& task_data, const std::filesystem::path& status_file, const std::filesystem::path& control_file,
    const std::filesystem::path& v2_root, const std::filesystem::path& analysis_manifest_path)>;
void set_bridge_run_hook(BridgeRunHook hook);

// Answers in place of the command line's own call of "doctor",
// "_run_zebrazoom" or "_run_idtrackerai" when it gives a value (that name
// replaced on the module by its Python caller); nullopt: the call runs here.
// Given the parsed options.
using CommandHook =
    std::function<std::optional<json::Value>(const std::string& operation, const argparse::Namespace& options)>;
void set_command_hook(CommandHook hook);

// The command line. The document goes to `out` and the failure report and
// usage errors to `err` (standard output and error when null); a parser
// that ended the call (help, usage error) sets *parser_ended.
int main(const std::vector<std::string>& args, const std::string& prog = "outside_tools_shell.py",
         std::ostream* out = nullptr, std::ostream* err = nullptr, bool* parser_ended = nullptr);

}  // namespace zorvela::outside_tools_shell
