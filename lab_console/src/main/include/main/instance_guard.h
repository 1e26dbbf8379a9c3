#pragma once
// One running instance per application identifier in the user's session: a
// lock file, plus a Unix socket on which later launches hand over their
// working folder and arguments.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorvela::shell {

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;
};

class InstanceGuard {
 public:
  enum class Outcome { Primary, HandedOver, Unguarded };

  explicit InstanceGuard(std::string app_id);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // The user's private folder for the lock and the socket ($XDG_RUNTIME_DIR,
  // else a 0700 folder of our own under the temporary folder).
  static std::filesystem::path session_dir();

  // Primary: this process holds the lock and listens. HandedOver: another
  // instance took the message. Unguarded: the lock is held but nobody answers.
  Outcome acquire(const HandOver& self);

  // The listening socket of a primary instance (-1 otherwise).
  int listen_fd() const { return listen_fd_; }
  // Accepts one pending hand-over, acknowledges it and returns it.
  std::optional<HandOver> accept_hand_over();

  std::filesystem::path lock_path() const;
  std::filesystem::path socket_path() const;

 private:
  std::string app_id_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace zorvela::shell
