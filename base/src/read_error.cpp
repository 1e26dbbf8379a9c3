/*
 * Builds the two parts of an operating system error as Python words them: the message text and the
 * name of the OSError subclass that stands for the code.
 */
#include "base/read_error.h"

#include <cerrno>
#include <cstring>

namespace zorvela::fs {

std::string os_error_message(int code, const std::string& path) {
  // Code 2 with path /a gives [Errno 2] No such file or directory: '/a'. The path isn't escaped,
  // so a quote inside it stays as it is.
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": '" + path + "'";
}

const char* os_error_kind(int code) {
  // On Linux EWOULDBLOCK has the same value as EAGAIN, so adding a label for it here would not
  // compile.
  switch (code) {
    case EAGAIN:
    case EALREADY:
    case EINPROGRESS: return "BlockingIOError";
    case ECHILD: return "ChildProcessError";
    case EPIPE:
    case ESHUTDOWN: return "BrokenPipeError";
    case ECONNABORTED: return "ConnectionAbortedError";
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ECONNRESET: return "ConnectionResetError";
    case EEXIST: return "FileExistsError";
    case ENOENT: return "FileNotFoundError";
    case EINTR: return "InterruptedError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case EACCES:
    case EPERM: return "PermissionError";
    case ESRCH: return "ProcessLookupError";
    case ETIMEDOUT: return "TimeoutError";
    default: return "OSError";
  }
}

}  // namespace zorvela::fs
