#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/same_file.h"
#include "base/utf8.h"
#include "common/argparse.h"
#include "dedor_metrics/dedor_metrics.h"

namespace zorvela::dedor_metrics {

namespace {

// The failure's kind beside its message, as a Python traceback's last line reads.
struct Failure : std::runtime_error {
  Failure(std::string kind, const std::string& message) : std::runtime_error(message), kind(std::move(kind)) {}
  std::string kind;
};

json::Value read_document(const std::string& path) {
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const std::exception& e) {
    throw Failure("OSError", e.what());
  }
  if (!utf8::valid(text)) throw Failure("UnicodeDecodeError", "'utf-8' codec can't decode " + path);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    throw Failure("JSONDecodeError", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  try {
    return json::loads(text);
  } catch (const json::ParseError& e) {
    throw Failure("JSONDecodeError", std::string(e.what()) + ": line " + std::to_string(e.line()) + " column " +
                                         std::to_string(e.column()));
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
    }
    const std::filesystem::path output(ns.str("output"));
    try {
      if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path());
      // Through a temporary sibling: a failed write never leaves a torn report.
      fs::atomic_write(output.string(), json::dumps(report, json::indented(2, false)));
    } catch (const std::exception& e) {
      throw Failure("OSError", e.what());
    }
    json::Value excerpt = json::Value::object();
    excerpt["summary"] = std::move(report["summary"]);
    excerpt["quality_control"] = std::move(report["quality_control"]);
    std::cout << json::dumps(excerpt, json::indented(2, true)) << "\n" << std::flush;
    return 0;
  } catch (const Failure& f) {
    std::cerr << f.kind << ": " << f.what() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "RuntimeError: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace zorvela::dedor_metrics
