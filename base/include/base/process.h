#pragma once
// Child processes: posix_spawn with default signal dispositions and an empty
// mask (a parent running inside CPython has SIGPIPE ignored), each child in its
// own process group, so that a whole job tree can be ended at once.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::proc {

enum class Stream { Inherit, Pipe, Null, File };

// A child that could not be started: "cannot start <program>: <reason>",
// with the system's error code (ENOENT for a program not found on PATH).
class SpawnError : public std::runtime_error {
 public:
  SpawnError(const std::string& message, int code, std::string program = {})
      : std::runtime_error(message), code_(code), program_(std::move(program)) {}
  int code() const { return code_; }
  // The program as it was asked for (argv[0]).
  const std::string& program() const { return program_; }

 private:
  int code_;
  std::string program_;
};

struct SpawnOptions {
  std::vector<std::string> argv;           // argv[0] is looked up on PATH when it has no '/'
  bool clear_env = false;                  // start from an empty environment instead of ours
  std::map<std::string, std::string> env;  // set or replace
  std::vector<std::string> unset_env;      // remove
  std::string cwd;                         // empty: ours
  Stream stdin_mode = Stream::Null;
  Stream stdout_mode = Stream::Pipe;
  Stream stderr_mode = Stream::Pipe;
  std::string stdout_path, stderr_path;  // for Stream::File (appended)
  bool merge_stderr = false;             // stderr goes where stdout goes
  bool new_process_group = true;
  std::vector<int> pass_fds;  // kept open in the child under the same numbers
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // Exit status like Python's returncode: the exit code, or -signal.
  int wait();
  std::optional<int> try_wait();
  bool exited() const { return status_.has_value(); }
  // Why the status could not be had (the child was reaped elsewhere): the
  // system's text, with -1 standing in for the status.
  const std::optional<std::string>& wait_error() const { return wait_error_; }
  // Sends sig to the child's process group (or the child alone without one).
  void signal_group(int sig);

 private:
  friend Child spawn(const SpawnOptions&);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  std::optional<std::string> wait_error_;
};

// Throws std::runtime_error "cannot start <argv0>: <reason>" when the program cannot run.
Child spawn(const SpawnOptions& options);

struct RunResult {
  int exit_code = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs to completion, capturing both streams; on timeout the child's tree is killed.
RunResult run(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
              std::string_view input = {});

// SIGKILL to the process group of pid and to every descendant found under /proc.
void terminate_tree(pid_t pid);
// Descendants of pid (children first-level and below), from /proc.
std::vector<pid_t> descendants(pid_t pid);
// The process start time (clock ticks since boot, /proc/<pid>/stat field 22); nullopt if gone.
std::optional<unsigned long long> start_time(pid_t pid);
std::optional<pid_t> process_group(pid_t pid);
bool alive(pid_t pid);

// Marks fd close-on-exec. Sockets the networking library opens are inherited
// by default: a child spawned while a server listens would hold its port
// past the server's end, and a restarted server could not bind it.
void keep_from_children(int fd);

// Looks a program up on PATH; empty when not found.
std::string which(const std::string& name);

}  // namespace zorvela::proc
