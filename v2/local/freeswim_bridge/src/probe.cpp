/*
 * Reports whether ZebraZoom is available, through a replaceable probe kept in one process-wide
 * slot that a mutex guards. run_command prints that report as JSON for "probe"; other arguments
 * get a usage text and exit code 1.
 */
#include "freeswim_bridge/probe.h"

#include <mutex>
#include <ostream>

namespace zorvela::freeswim_bridge {

namespace {

std::mutex& probe_lock() {
  static std::mutex m;
  return m;
}

std::function<json::Value()>& probe_slot() {
  static std::function<json::Value()> probe;
  return probe;
}

}  // namespace

void set_tool_probe(std::function<json::Value()> probe) {
  std::lock_guard<std::mutex> guard(probe_lock());
  probe_slot() = std::move(probe);
}

json::Value probe_zebrazoom() {
  // Copied under the lock and called after it is released, so a probe may itself call
  // set_tool_probe without deadlock.
  std::function<json::Value()> probe;
  {
    std::lock_guard<std::mutex> guard(probe_lock());
    probe = probe_slot();
  }
  if (probe) return probe();
  json::Value record = json::Value::object();
  record["available"] = false;
  record["version"] = nullptr;
  record["package_spec"] = nullptr;
  record["python_executable"] = nullptr;
  record["install_hint"] = ZEBRAZOOM_INSTALL_HINT;
  return record;
}

int run_command(const std::vector<std::string>& args, std::ostream& out) {
  if (!args.empty() && args.front() == "probe") {
    json::WriteOptions o = json::python_default();
    o.ensure_ascii = false;
    out << json::dumps(probe_zebrazoom(), o) << "\n";
    out.flush();
    return 0;
  }
  out << "Usage: freeswim_bridge.py probe\n";
  out.flush();
  return 1;
}

}  // namespace zorvela::freeswim_bridge
