#pragma once
// A disk that fills up, for one test: while this lives, files of the process
// (and of the programs it starts) cannot grow past the limit; a write past it
// fails with EFBIG instead of raising SIGXFSZ. Needs no mount and no root.
#include <sys/resource.h>

#include <csignal>

namespace zorvela::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previous_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  void (*previous_)(int);
  rlimit saved_{};
};

}  // namespace zorvela::testing
