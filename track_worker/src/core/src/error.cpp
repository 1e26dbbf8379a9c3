/*
 * Builds WorkerError values from messages, operating system codes and lists of causes, and turns
 * them back into text. An error carries one message plus its causes, nearest first, and adding
 * context keeps that order. Callers pick one of three renderings: the message alone, one line
 * joined with colons, or a report over several lines.
 */
#include "worker/error.h"

#include <cstring>

#include <fmt/format.h>

namespace zorvela::worker {

WorkerError error_from_message(std::string text) { return WorkerError(std::move(text)); }

WorkerError error_from_io(int error_code) { return WorkerError(os_error_text(error_code)); }

WorkerError error_from_io_text(std::string text) { return WorkerError(std::move(text)); }

WorkerError error_from_json(std::string text) { return WorkerError(std::move(text)); }

WorkerError error_from_source(std::string message, std::vector<std::string> causes) {
  return WorkerError(std::move(message), std::move(causes));
}

// The old message becomes the first cause, ahead of its own causes: wrapping message "b" with
// cause "c" in text "a" gives message "a" with causes "b", "c".
WorkerError error_with_context(const WorkerError& error, std::string text) {
  std::vector<std::string> causes;
  causes.reserve(error.causes().size() + 1);
  causes.push_back(error.message());
  causes.insert(causes.end(), error.causes().begin(), error.causes().end());
  WorkerError wrapped(std::move(text), std::move(causes));
  // Carried over by hand, since the constructor above receives just the text and the causes.
  wrapped.set_transport(error.transport());
  return wrapped;
}

std::string os_error_text(int error_code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(error_code, buf, sizeof buf);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.pop_back();
  return text + " (os error " + std::to_string(error_code) + ")";
}

std::string file_read_error_text(const std::string& path, int error_code) {
  return "failed to read from file `" + path + "`: " + os_error_text(error_code);
}

std::string short_text(const WorkerError& error) { return error.message(); }

std::string full_text(const WorkerError& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) out += ": " + cause;
  return out;
}

namespace {

// Padding goes in front of continuation lines but not the first line, because the caller has
// already written the lead-in for that one.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  const std::string pad(indent, ' ');
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto nl = text.find('\n', start);
    if (!first) out += "\n" + pad;
    first = false;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string report_text(const WorkerError& error) {
  std::string out = error.message();
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0], 4);
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // The index takes five right-aligned columns and ": " two more, which makes the seven passed
    // below as the indent for continuation lines.
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], 7);
  }
  return out;
}

}  // namespace zorvela::worker
