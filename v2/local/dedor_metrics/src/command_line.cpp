/*
 * Reads a track document from one path, writes its report to another and prints the summary and
 * quality sections to standard output. Known errors from reading, analysis and writing are
 * converted to Failure, which carries a Python-style kind, and main prints that as one line on
 * standard error. The status is 0 on success and 1 after a caught failure, unless argument parsing
 * ends the run with its own status.
 */
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/read_error.h"
#include "base/same_file.h"
#include "base/text.h"
#include "common/argparse.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "common/write_error.h"
#include "dedor_metrics/dedor_metrics.h"

namespace zorvela::dedor_metrics {

namespace {

// The failure's kind beside its message, as a Python traceback's last line reads.
struct Failure : std::runtime_error {
  Failure(std::string kind, const std::string& message) : std::runtime_error(message), kind(std::move(kind)) {}
  std::string kind;
};

// Python's words for a failed file call on path: its OSError subclass by
// errno, "[Errno 2] No such file or directory: 'in.json'".
Failure os_failure(int code, const std::string& message) { return Failure(fs::os_error_kind(code), message); }

json::Value read_document(const std::string& path) {
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const fs::ReadError& e) {
    // Code 0 means there is no errno to word, so the reader's own message is used.
    if (e.code() == 0) throw Failure("OSError", e.what());
    throw os_failure(e.code(), pyerr::os_error_words(e.code(), path));
  }
  // Checked before parsing, so bad bytes are reported as a decoding error and not as a JSON fault.
  if (auto why = text::utf8_decode_error(text)) throw Failure("UnicodeDecodeError", *why);
  try {
    return pyerr::loads_json_text(text);
  } catch (const pyerr::Error& e) {
    throw Failure(e.kind(), e.what());
  }
}

}  // namespace

int main(const std::vector<std::string>& args, const std::string& prog) {
  argparse::ArgumentParser parser(prog);
  parser.add_argument(argparse::Argument::positional("input"));
  parser.add_argument(argparse::Argument::positional("output"));
  argparse::Namespace ns;
  if (auto status = parser.parse_or_exit(args, ns)) return *status;
  try {
    try {
      // Runs before any file is read or written, so a refused pair of paths leaves the input as it
      // was.
      fs::refuse_output_over_input({{"output", ns.str("output")}}, {{"input", ns.str("input")}});
    } catch (const std::invalid_argument& e) {
      throw Failure("ValueError", e.what());
    }
    const json::Value payload = read_document(ns.str("input"));
    json::Value report;
    try {
      report = analyse_dedor_artifact(payload);
    } catch (const std::invalid_argument& e) {
      throw Failure("ValueError", e.what());
    } catch (const std::overflow_error& e) {
      throw Failure("OverflowError", e.what());
    } catch (const pyerr::Error& e) {
      throw Failure(e.kind(), e.what());
    }
    const std::filesystem::path output(ns.str("output"));
    try {
      // A bare file name has no parent path, and then there is no folder to make.
      if (output.has_parent_path()) pyerr::make_folders(output.parent_path().string());
      // Through a temporary sibling: a failed write never leaves a torn report.
      fs::atomic_write(output.string(), json::dumps(report, json::indented(2, false)));
    } catch (const std::filesystem::filesystem_error& e) {
      throw os_failure(e.code().value(), pyerr::os_error_words(e.code().value(), e.path1().string()));
    } catch (const fs::AtomicWriteError& e) {
      // Worded for the report's path, not the temporary sibling it goes through.
      throw os_failure(e.error_code(), pyerr::open_for_writing_error(e, output.string()));
    }
    json::Value excerpt = json::Value::object();
    // The sections are moved out of the report, so this must come after the full report has been
    // serialised.
    excerpt["summary"] = std::move(report["summary"]);
    excerpt["quality_control"] = std::move(report["quality_control"]);
    std::cout << json::dumps(excerpt, json::indented(2, true)) << "\n" << std::flush;
    return 0;
  } catch (const Failure& f) {
    // Failure is itself a std::exception; this handler has to come first or its kind would be
    // replaced by RuntimeError.
    std::cerr << f.kind << ": " << f.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "RuntimeError: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace zorvela::dedor_metrics
