#pragma once
// The engine's command line: one request (--command-file, --command-json or
// the status default) in, one reply envelope printed on standard output.
#include <iosfwd>
#include <string>
#include <vector>

namespace zorvela::ethology {

// Exit status: 0 after a printed reply (an error envelope included), 1 when
// the request cannot be read or parsed (nothing on out, the cause on err),
// 2 on a usage error; 0 after --help. description heads the --help text.
int engine_main(const std::vector<std::string>& args, const std::string& prog, std::ostream& out, std::ostream& err,
                const std::string& description = "Zorvela ethology engine");

}  // namespace zorvela::ethology
