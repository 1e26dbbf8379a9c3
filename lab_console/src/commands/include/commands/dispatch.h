#pragma once
// The invoke dispatcher: routes one call by name through the fixed command
// table, decodes its arguments and answers it exactly once.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "commands/invoke.h"

namespace zorvela::commands {

enum class Mode { Sync, Async };

// What a handler sees of its call.
struct Call {
  const std::string& command;
  Args args;
  AppHandle* app;
  // The answer's JSON text when the handler wrote it itself (from text it
  // keeps ready): sent as it is, in place of the value returned.
  std::optional<std::string> answer_text = std::nullopt;
};

// The form every answer's JSON text is written in.
json::WriteOptions reply_form();

// Returns the result value (null for none); throws ArgError or CommandError.
using Handler = std::function<json::Value(Call&)>;

struct CommandEntry {
  std::string name;
  Mode mode;
  bool no_arguments;
  Handler handler;  // empty: the command's handler has not landed yet
};

class CommandTable {
 public:
  // The program's fixed table of named commands, all without handlers.
  static CommandTable standard();

  const CommandEntry* find(std::string_view name) const;
  // Installs the handler of a command of the table; throws std::logic_error for other names.
  void set_handler(std::string_view name, Handler handler);
  const std::vector<CommandEntry>& entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The table with every handler that exists so far.
CommandTable build_command_table();

// Area registrations; each area adds its handlers to the table.
void register_app_info_commands(CommandTable& table);
void register_shell_commands(CommandTable& table);

std::string not_found_text(std::string_view command);
std::string not_available_text(std::string_view command);

// Runs a task on the asynchronous runtime, detached.
using AsyncRunner = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  Dispatcher(CommandTable table, AsyncRunner async_runner)
      : table_(std::move(table)), async_(std::move(async_runner)) {}

  // True when the name is in the table: the invoke has been handed to its
  // command, which answers it. False: the invoke is released unanswered.
  bool invoke_dispatch(Invoke& invoke) const;

  // The bridge's entry: dispatches, or rejects with the not-found text.
  void dispatch_or_reject(Invoke invoke) const;

  const CommandTable& table() const { return table_; }

 private:
  CommandTable table_;
  AsyncRunner async_;
};

// Runs one command to its answer (decode, body, reply) on the calling thread.
Reply run_command(const CommandEntry& entry, const std::string& command, const std::optional<json::Value>& payload,
                  AppHandle* app);

}  // namespace zorvela::commands
