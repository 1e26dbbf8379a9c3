/*
 * Keeps a process-wide set of job process groups and ends them when the worker receives SIGTERM or
 * SIGINT. A detached thread waits for the signal, so the cleanup runs as ordinary code and may
 * take locks. A separate search through /proc finds job processes by their command line, without
 * using the set.
 */
#include "worker/job_processes.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "base/process.h"

namespace zorvela::worker {

namespace {
// Made on first use: a job may start before this file's statics would be.
struct Registry {
  std::mutex mutex;
  std::set<pid_t> groups;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void register_job_group(pid_t group) {
  std::lock_guard l(registry().mutex);
  registry().groups.insert(group);
}

void unregister_job_group(pid_t group) {
  std::lock_guard l(registry().mutex);
  registry().groups.erase(group);
}

void end_job_groups() {
  std::set<pid_t> groups;
  {
    std::lock_guard l(registry().mutex);
    // Works on a copy so the mutex is not held while processes are being ended, and other threads
    // can still register or unregister.
    groups = registry().groups;
  }
  for (pid_t g : groups) {
    // Children that left the group are found under /proc.
    proc::terminate_tree(g);
    ::kill(-g, SIGKILL);
  }
}

void install_termination_handler() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // New threads inherit this mask. A thread started earlier with the signals unblocked could take
  // one and bypass sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    end_job_groups();
    ::signal(sig, SIG_DFL);
    // With the default action restored, the raise below ends the process by the signal itself,
    // which the parent can see. The exit code is a fallback, 143 for SIGTERM (128 + 15).
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }).detach();
}

bool end_processes_running_task(const std::string& task_file) {
  bool found = false;
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not plain numbers, such as "self", and this process.
    if (*end || pid <= 0 || pid == self) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    bool names = false;
    while (start < cmdline.size()) {
      std::size_t nul = cmdline.find('\0', start);
      if (nul == std::string::npos) nul = cmdline.size();
      // Arguments in cmdline are separated by NUL bytes. A whole argument must equal task_file, so
      // a longer path containing it does not match.
      if (cmdline.compare(start, nul - start, task_file) == 0) names = true;
      start = nul + 1;
    }
    if (!names) continue;
    found = true;
    // The group is killed just when this process leads it; otherwise the group may hold unrelated
    // processes.
    if (auto group = proc::process_group(static_cast<pid_t>(pid)); group && *group == pid) {
      proc::terminate_tree(static_cast<pid_t>(pid));
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
    } else {
      proc::terminate_tree(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace zorvela::worker
