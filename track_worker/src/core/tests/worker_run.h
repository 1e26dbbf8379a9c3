/*
 * Runs the program named by ZORVELA_TEST_TRACK_WORKER with the given arguments under a time limit
 * and hands back the run's result.
 */
#pragma once
// Starting the real track-worker binary from a test, with a clean environment.
#include <map>
#include <string>
#include <vector>

#include "base/process.h"

namespace worker_test {

inline zorvela::proc::RunResult run_worker(const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env = {},
                                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_TRACK_WORKER};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.clear_env = true;
  o.env = env;
  // Set after env is copied, so a caller's PATH is replaced, whereas a NO_COLOR from the caller is
  // kept.
  o.env["PATH"] = "/usr/bin:/bin";
  if (!o.env.count("NO_COLOR")) o.env["NO_COLOR"] = "1";
  return zorvela::proc::run(o, limit);
}

}  // namespace worker_test
