#include "base/read_error.h"

#include <cstring>

namespace zorvela::fs {

std::string os_error_message(int code, const std::string& path) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + path + "'";
}

}  // namespace zorvela::fs
