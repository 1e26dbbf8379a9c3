/*
 * Tells whether nvidia-smi lists a GPU; a missing tool, failure, timeout or exception counts as
 * no.
 */
#include "base/cuda_device.h"

#include <chrono>
#include <exception>
#include <string>

#include "base/process.h"

namespace zorvela::gpu {

bool cuda_device_listed() {
  // Asked once per process: the first answer, even a no after a timeout, stands until exit.
  static const bool listed = [] {
    try {
      if (proc::which("nvidia-smi").empty()) return false;
      proc::SpawnOptions options;
      options.argv = {"nvidia-smi", "-L"};
      auto result = proc::run(options, std::chrono::milliseconds(10000));
      if (result.timed_out || result.exit_code != 0) return false;
      return result.out.find("GPU ") != std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return listed;
}

}  // namespace zorvela::gpu
