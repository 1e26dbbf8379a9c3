/*
 * Runs one agent command per call: it parses the options, reads one JSON request from a file or
 * from the option text, passes it to run_agent_command and writes one JSON reply to out. The exit
 * status tells where a failure fell. Bad options end with the parser's own status and an
 * unreadable request with 1, both without a reply, while a command that throws still ends with 0
 * and an error envelope.
 */
#include "agent_entry/entry.h"

#include <ostream>

#include "agent_entry/agent.h"
#include "base/atomic_file.h"
#include "base/json.h"
#include "base/read_error.h"
#include "base/utf8.h"
#include "common/argparse.h"

namespace zorvela::ethology {

namespace {

// The file wins over the inline text, an empty option value counts as not given, and with neither
// the request is agent.status.
json::Value read_request(const argparse::Namespace& ns) {
  if (!ns.is_none("command_file") && !ns.str("command_file").empty()) {
    const std::string path = ns.str("command_file");
    std::string text = fs::read_file(path);
    // The mark is dropped before parsing; rfind from position 0 matches at the very start alone.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (!utf8::valid(text)) throw std::invalid_argument("command file is not valid UTF-8: " + path);
    return json::loads(text);
  }
  if (!ns.is_none("command_json") && !ns.str("command_json").empty()) return json::loads(ns.str("command_json"));
  return json::Value::object({{"command", "agent.status"}});
}

}  // namespace

int engine_main(const std::vector<std::string>& args, const std::string& prog, std::ostream& out, std::ostream& err,
                const std::string& description) {
  argparse::ArgumentParser parser(prog, description);
  parser.add_argument(argparse::Argument::option({"--command-json"}).with_help("Agent command JSON"));
  parser.add_argument(argparse::Argument::option({"--command-file"}).with_help("Path to agent command JSON"));
  parser.add_argument(argparse::Argument::option({"--pretty"}).store_true());
  argparse::Namespace ns;
  try {
    ns = parser.parse(args);
  } catch (const argparse::ParseExit& e) {
    // Help comes through here too, with status 0 and its text on out.
    out << e.out;
    err << e.err;
    return e.status;
  }

  json::Value request;
  try {
    request = read_request(ns);
  } catch (const std::exception& e) {
    err << "error: cannot read the agent request: " << e.what() << "\n";
    return 1;
  }

  json::Value reply;
  try {
    reply = run_agent_command(request);
  } catch (const fs::ReadError& e) {
    // A file the command could not read fails with the file system's own words.
    reply = command_error(request, e.code() ? fs::os_error_message(e.code(), e.path()) : e.what());
  } catch (const std::exception& e) {
    reply = command_error(request, e.what());
  }
  // The desktop reads this line with a strict JSON reader: a number that is
  // not finite goes out as null, or the whole reply would be lost.
  json::WriteOptions options = ns.flag("pretty") ? json::indented(2, false) : json::python_default();
  // Names in other scripts go out as they are, not as escapes.
  options.ensure_ascii = false;
  options.non_finite = json::NonFinite::Null;
  out << json::dumps(reply, options) << "\n";
  out.flush();
  return 0;
}

}  // namespace zorvela::ethology
