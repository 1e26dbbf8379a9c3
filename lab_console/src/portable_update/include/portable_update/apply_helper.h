#pragma once
// The helper that applies a staged portable update after the program has ended.
// It is a fixed POSIX shell script; every value reaches it as an argument.
#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"

namespace zorvela::update {

struct PortableApplyPlan {
  std::filesystem::path script;
  std::vector<std::string> args;  // after the script path
};

// Writes "apply-update.sh" and the file lists into the update folder. The
// lists name the payload's files and the files an older release's manifest
// owns; a manifest that cannot be used is handed to the helper as its error.
PortableApplyPlan write_portable_apply_script(const std::filesystem::path& update_folder,
                                              const std::filesystem::path& source, const std::filesystem::path& target,
                                              const std::string& executable_name, pid_t pid);

// Starts /bin/sh with the script and its arguments, detached and not waited for.
void launch_update_helper(const PortableApplyPlan& plan);

std::string portable_apply_script_text();

// Asks the shell to end its event loop 0.9 s from now; when it cannot take the
// request (request_exit gives false) the process ends with status 0.
void schedule_app_exit(std::function<bool()> request_exit);

// A child-process command for a program with default settings (no console
// window to hide here).
proc::SpawnOptions hidden_command(const std::filesystem::path& program);

}  // namespace zorvela::update
