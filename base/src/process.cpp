/*
 * Starts child processes with posix_spawn, collects their output and ends whole process trees.
 * spawn turns SpawnOptions into file actions and attributes and hands back a Child that owns the
 * parent's pipe ends and the pid; run builds on it to feed input, drain both output streams and
 * wait. The remaining functions look at processes by pid, mostly through /proc, and terminate_tree
 * uses them to find what has to be killed. An exit status can be collected from the system just
 * once, so Child stores it on the first successful wait.
 */
#include "base/process.h"
#include "base/descriptor_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zorvela::proc {

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    own_group_ = o.own_group_;
    status_ = o.status_;
    wait_error_ = std::move(o.wait_error_);
    // The source gives up its pid and descriptors, so its destructor neither closes nor reaps what
    // now belongs to this object.
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
  }
  return *this;
}

Child::~Child() {
  for (int fd : {in_, out_, err_})
    if (fd >= 0) ::close(fd);
  // Reap if it has already ended; a still-running child is left running on purpose.
  if (pid_ > 0 && !status_) try_wait();
}

// Closing the write end lets the child read end of file. Resetting the field keeps the destructor
// from closing a descriptor number that may since have been reused.
void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// A normal exit gives its code, a death by signal the negated signal number: exit(3) gives 3,
// SIGKILL gives -9.
static int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return -1;
}

int Child::wait() {
  if (status_) return *status_;
  int st = 0;
  // Only an interrupted call is retried. Any other failure is stored as -1, so later calls return
  // at once.
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      status_ = -1;
      return -1;
    }
  }
  status_ = decode_status(st);
  return *status_;
}

// Empty while the child still runs. ECHILD means there is no such child to wait for, so it is
// recorded as a final -1 with its reason in wait_error_.
std::optional<int> Child::try_wait() {
  if (status_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = decode_status(st);
  else if (r < 0 && errno == ECHILD) {
    wait_error_ = std::strerror(errno);
    status_ = -1;
  }
  return status_;
}

void Child::signal_group(int sig) {
  // Once the child has been reaped its pid may belong to another process, so nothing is sent after
  // a status is known.
  if (pid_ <= 0 || status_) return;
  // A negative pid addresses the whole group, whose id equals the child's pid because spawn made
  // it the leader.
  if (own_group_) ::kill(-pid_, sig);
  else ::kill(pid_, sig);
}

// Returns an empty string when nothing is found. A name with a slash comes back unchecked, and a
// bad one then fails in posix_spawn.
std::string which(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::stringstream ss(p);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // By convention an empty PATH entry, as in "/bin::/usr/bin", stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) {
      struct stat sb {};
      // X_OK also succeeds on directories, hence the test for a regular file.
      if (::stat(cand.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return cand;
    }
  }
  return {};
}

namespace {

struct Actions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Actions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

std::vector<std::string> build_env(const SpawnOptions& o) {
  std::map<std::string, std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Removal comes before the additions, so a name in both unset_env and env ends up set. The map
  // leaves one entry per name.
  for (const auto& k : o.unset_env) env.erase(k);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Close-on-exec keeps these ends out of programs started at the same time elsewhere. A stray copy
// of a write end would hold back end of file. The dup2 copy in the intended child does not carry
// the flag.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace

// Throws on failure and otherwise returns a running child. File actions run in the child in the
// order they are added here, so the order of these calls matters.
Child spawn(const SpawnOptions& o) {
  if (o.argv.empty()) throw std::invalid_argument("cannot start: empty command");
  // The system takes each argument and variable up to its first NUL: a longer
  // one would reach the program cut short, so it is not started at all.
  auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool refused = std::any_of(o.argv.begin(), o.argv.end(), holds_nul) || holds_nul(o.cwd);
  for (const auto& [k, v] : o.env) refused = refused || holds_nul(k) || holds_nul(v);
  if (refused) throw SpawnError("cannot start " + o.argv[0] + ": " + std::strerror(EINVAL), EINVAL, o.argv[0]);
  std::string program = which(o.argv[0]);
  if (program.empty()) throw SpawnError("cannot start " + o.argv[0] + ": not found", ENOENT, o.argv[0]);

  Actions a;
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto cleanup = [&]() {
    for (int* p : {in_pipe, out_pipe, err_pipe})
      for (int k = 0; k < 2; ++k)
        if (p[k] >= 0) ::close(p[k]);
  };
  try {
    switch (o.stdin_mode) {
      case Stream::Pipe:
        make_pipe(in_pipe);
        posix_spawn_file_actions_adddup2(&a.fa, in_pipe[0], 0);
        break;
      case Stream::Null:
      case Stream::File: posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0); break;
      case Stream::Inherit: break;
    }
    auto setup_out = [&](Stream mode, int target, int pipefd[2], const std::string& path) {
      switch (mode) {
        case Stream::Pipe:
          make_pipe(pipefd);
          posix_spawn_file_actions_adddup2(&a.fa, pipefd[1], target);
          break;
        case Stream::Null: posix_spawn_file_actions_addopen(&a.fa, target, "/dev/null", O_WRONLY, 0); break;
        case Stream::File:
          posix_spawn_file_actions_addopen(&a.fa, target, path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
          break;
        case Stream::Inherit: break;
      }
    };
    setup_out(o.stdout_mode, 1, out_pipe, o.stdout_path);
    // Must follow the stdout set-up: it copies whatever descriptor 1 is by then, so both streams
    // share one destination.
    if (o.merge_stderr) posix_spawn_file_actions_adddup2(&a.fa, 1, 2);
    else setup_out(o.stderr_mode, 2, err_pipe, o.stderr_path);
    // A dup2 onto itself clears close-on-exec in the child only.
    for (int fd : o.pass_fds) posix_spawn_file_actions_adddup2(&a.fa, fd, fd);
    // Added after the opens, so a relative stdout_path or stderr_path is resolved against the
    // parent's directory, not o.cwd.
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&a.fa, o.cwd.c_str());

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // Ignored signals and the blocked mask survive exec. Without this reset the program would
    // inherit whatever the parent ignores or blocks.
    posix_spawnattr_setsigdefault(&a.attr, &all);
    posix_spawnattr_setsigmask(&a.attr, &none);
    if (o.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Zero makes the child leader of a new group numbered after its own pid, which signal_group
      // and terminate_tree rely on.
      posix_spawnattr_setpgroup(&a.attr, 0);
    }
    posix_spawnattr_setflags(&a.attr, flags);

    // argvp and envp only point into o.argv and env, so both must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<std::string> env = build_env(o);
    std::vector<char*> argvp, envp;
    for (const auto& s : o.argv) argvp.push_back(const_cast<char*>(s.c_str()));
    argvp.push_back(nullptr);
    for (const auto& s : env) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno.
    int rc = posix_spawn(&pid, program.c_str(), &a.fa, &a.attr, argvp.data(), envp.data());
    if (rc != 0) throw SpawnError("cannot start " + o.argv[0] + ": " + std::strerror(rc), rc, o.argv[0]);

    Child c;
    c.pid_ = pid;
    c.own_group_ = o.new_process_group;
    if (in_pipe[0] >= 0) {
      ::close(in_pipe[0]);
      in_pipe[0] = -1;
      c.in_ = in_pipe[1];
      in_pipe[1] = -1;
    }
    // The parent must drop its copy of the write end, or reading would never reach end of file.
    // Each slot handed over is set to -1 so that cleanup cannot close it as well.
    if (out_pipe[1] >= 0) {
      ::close(out_pipe[1]);
      out_pipe[1] = -1;
      c.out_ = out_pipe[0];
      out_pipe[0] = -1;
    }
    if (err_pipe[1] >= 0) {
      ::close(err_pipe[1]);
      err_pipe[1] = -1;
      c.err_ = err_pipe[0];
      err_pipe[0] = -1;
    }
    return c;
  } catch (...) {
    cleanup();
    throw;
  }
}

// Non-empty input overrides the chosen stdin_mode. Output is captured only for streams set to
// Pipe; others leave their result string empty.
RunResult run(SpawnOptions o, std::optional<std::chrono::milliseconds> timeout, std::string_view input) {
  if (!input.empty()) o.stdin_mode = Stream::Pipe;
  Child c = spawn(o);
  RunResult r;
  if (c.stdin_fd() >= 0) {
    // Small inputs only: write it all, then close. A child that stops
    // reading early is seen in its exit status, not here.
    (void)fs::write_all(c.stdin_fd(), input);
    c.close_stdin();
  }
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  int fds[2] = {c.stdout_fd(), c.stderr_fd()};
  std::string* sinks[2] = {&r.out, &r.err};
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  char buf[65536];
  while (open[0] || open[1]) {
    pollfd p[2];
    int n = 0;
    // Maps a poll slot back to its stream: with stdout finished and stderr open, the single slot 0
    // maps to 1.
    int map[2];
    for (int k = 0; k < 2; ++k)
      if (open[k]) {
        p[n] = {fds[k], POLLIN, 0};
        map[n++] = k;
      }
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timed_out = true;
        break;
      }
      // Waits at most a second at a time, which also keeps the value within int. The deadline is
      // checked again on each round.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    int pr = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      // A hang-up is read as well: bytes left in the pipe come first, and only a read of 0 marks
      // the stream as finished.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got > 0) sinks[map[i]]->append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) open[map[i]] = false;
    }
  }
  if (r.timed_out) {
    terminate_tree(c.pid());
  }
  // Still needed after a kill, to reap the child. A child killed by the timeout usually reports
  // -9.
  r.exit_code = c.wait();
  return r;
}

// Counted in clock ticks since boot. Together with the pid it tells a process from a later one
// that received the same number.
std::optional<unsigned long long> start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The name in parentheses may itself contain spaces or ")", so fields are counted from the last
  // one.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  return std::stoull(field);
}

std::optional<pid_t> process_group(pid_t pid) {
  pid_t g = ::getpgid(pid);
  if (g < 0) return std::nullopt;
  return g;
}

bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. EPERM means the process exists under another user, so just
  // ESRCH counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // A zombie counts as gone.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  auto close = line.rfind(')');
  return !(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z');
}

// Reads all parent links once, then walks down from root. The result leaves out root and lists a
// parent before its own children. Processes that start or end during the scan may be missed or
// stale.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Skips entries of /proc that are not plain positive numbers.
      if (!end || *end || pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> stack{root};
  std::set<pid_t> seen{root};
  while (!stack.empty()) {
    pid_t p = stack.back();
    stack.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it)
      if (seen.insert(it->second).second) {
        out.push_back(it->second);
        stack.push_back(it->second);
      }
  }
  return out;
}

void keep_from_children(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void terminate_tree(pid_t pid) {
  if (pid <= 0) return;
  // Collect first: once the parent dies its children are re-parented and lost from the walk.
  std::vector<pid_t> kids = descendants(pid);
  auto group = process_group(pid);
  // The group is signalled only if this process leads it. Otherwise the group could be the
  // caller's own, and the kill would hit the caller too.
  if (group && *group == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // Descendants may have moved to groups of their own, which the first kill does not reach.
  for (pid_t k : kids) {
    auto g = process_group(k);
    if (g && *g == k) ::kill(-k, SIGKILL);
    ::kill(k, SIGKILL);
  }
}

}  // namespace zorvela::proc
