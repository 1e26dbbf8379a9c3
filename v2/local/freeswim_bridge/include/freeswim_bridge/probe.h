#pragma once
// Whether the outside larva tool is installed in the interpreter that hosts
// this module, and the probe command.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::freeswim_bridge {

inline constexpr const char* ZEBRAZOOM_INSTALL_HINT =
    "Install the fish pose runtime into the same Python environment that runs Zorvela local tools.";

// The hosting interpreter answers the probe; the extension module installs it
// when it is loaded. Without one the tool counts as missing.
void set_tool_probe(std::function<json::Value()> probe);

// {"available", "version", "package_spec", "python_executable", "install_hint"}
json::Value probe_zebrazoom();

// "probe" prints the probe as one JSON line and gives 0; anything else prints
// the usage line and gives 1.
int run_command(const std::vector<std::string>& args, std::ostream& out);

}  // namespace zorvela::freeswim_bridge
