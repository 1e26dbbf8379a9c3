#pragma once
// Command lines without a parser of their own still answer -h and --help
// (as the first argument) with their usage and status 0, as the parsed ones do.
#include <string>
#include <vector>

namespace zorvela::cli {

inline bool asks_for_help(const std::vector<std::string>& args) {
  return !args.empty() && (args.front() == "-h" || args.front() == "--help");
}

}  // namespace zorvela::cli
