#include "common/write_error.h"

#include <cstring>

#include "common/argparse.h"

namespace zorvela::pyerr {

std::string open_for_writing_error(const fs::AtomicWriteError& e, const std::string& path) {
  using Step = fs::AtomicWriteError::Step;
  std::string text = "[Errno " + std::to_string(e.error_code()) + "] " + std::strerror(e.error_code());
  if (e.step() == Step::Write || e.step() == Step::Flush) return text;
  return text + ": " + argparse::python_str_repr(path);
}

}  // namespace zorvela::pyerr
