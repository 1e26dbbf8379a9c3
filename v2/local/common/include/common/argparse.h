#pragma once
// The command lines of our started modules, parsed by Python's own argparse
// (the modules run inside the interpreter; a program without one starts it
// at the first parse): its usage and help text, its "error:" lines and exit
// status 2. The parser is described here in C++ and the values come back as
// C++ values.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zorvela::argparse {

enum class Type { Str, Int, Float };
enum class ActionKind { Store, StoreTrue, Help, Append };

// One parsed value: absent (None), a flag, an integer, a float, text, or the
// list of texts of an option that takes one or more values (nargs="+"), or
// the numbers of an option that takes a fixed count of reals (nargs=N).
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::vector<std::string>,
                           std::vector<double>>;

struct Argument {
  std::vector<std::string> flags;  // "-x", "--long-name"
  ActionKind action = ActionKind::Store;
  Type type = Type::Str;
  bool required = false;
  Value default_value;                // std::monostate: None
  std::string help;                   // empty: no help line
  std::string metavar;                // empty: dest in upper case
  std::string dest;                   // empty: from the first long flag
  bool one_or_more = false;           // nargs="+": a list of one or more texts
  std::vector<std::string> choices;   // empty: any value; else the value must be one (text options)
  int count = 0;                      // nargs=N: exactly N values (N > 0); Float ones become a list of reals
  std::vector<std::string> metavars;  // a metavar per value of a nargs=N option ("LOW", "HIGH")

  // Chainable set-up: Argument::option({"--rect"}).required_option().with_help("...").
  static Argument option(std::vector<std::string> flags) {
    Argument a;
    a.flags = std::move(flags);
    return a;
  }
  // A positional argument that takes exactly one value (argparse's nargs=None).
  static Argument positional(std::string name) {
    Argument a;
    a.dest = std::move(name);
    a.required = true;
    return a;
  }
  bool is_positional() const { return flags.empty(); }
  Argument& typed(Type t) { return type = t, *this; }
  Argument& required_option() { return required = true, *this; }
  Argument& with_default(Value v) { return default_value = std::move(v), *this; }
  Argument& with_help(std::string text) { return help = std::move(text), *this; }
  Argument& with_metavar(std::string m) { return metavar = std::move(m), *this; }
  Argument& with_dest(std::string d) { return dest = std::move(d), *this; }
  Argument& store_true() { return action = ActionKind::StoreTrue, *this; }
  Argument& nargs_plus() { return one_or_more = true, *this; }
  // action="append": every occurrence adds its text to a list (None when never given).
  Argument& append() { return action = ActionKind::Append, *this; }
  Argument& with_choices(std::vector<std::string> c) { return choices = std::move(c), *this; }
  Argument& nargs(int n) { return count = n, *this; }
  Argument& with_metavars(std::vector<std::string> m) { return metavars = std::move(m), *this; }
};

// Raised by parse() instead of exiting, so callers decide how the process ends.
struct ParseExit : std::runtime_error {
  ParseExit(int status, std::string out, std::string err)
      : std::runtime_error(err.empty() ? out : err), status(status), out(std::move(out)), err(std::move(err)) {}
  int status;       // 0 after --help, 2 on a usage error
  std::string out;  // text for standard output (help)
  std::string err;  // text for standard error (usage and error line)
};

class Namespace {
 public:
  bool has(const std::string& dest) const { return values_.count(dest) > 0; }
  const Value& get(const std::string& dest) const;
  bool is_none(const std::string& dest) const { return std::holds_alternative<std::monostate>(get(dest)); }
  const std::string& str(const std::string& dest) const;
  std::int64_t integer(const std::string& dest) const;
  double number(const std::string& dest) const;
  bool flag(const std::string& dest) const;
  const std::vector<std::string>& list(const std::string& dest) const;
  const std::vector<double>& numbers(const std::string& dest) const;
  void set(const std::string& dest, Value v) { values_[dest] = std::move(v); }
  const std::map<std::string, Value>& values() const { return values_; }

 private:
  std::map<std::string, Value> values_;
};

class ArgumentParser {
 public:
  // prog as sys.argv[0]'s base name would give it; add_help adds -h/--help.
  explicit ArgumentParser(std::string prog, std::string description = {}, bool add_help = true);

  ArgumentParser& add_argument(Argument argument);

  // Subcommands (add_subparsers(dest=..., required=...)): the subcommand is the
  // last positional and takes every argument after it; its name is stored
  // under dest and its own options go into the same namespace.
  ArgumentParser& add_subparsers(std::string dest, bool required = true);
  // A subcommand's parser, named "<prog> <name>"; valid as long as this parser.
  ArgumentParser& add_parser(const std::string& name, std::string description = {});
  // A subcommand listed with a help line under the top level's subcommands
  // (add_parser(name, help=...)); its own help shows no description.
  ArgumentParser& add_parser_with_help(const std::string& name, std::string help);

  // Parses the arguments (without the program name). Throws ParseExit for
  // --help and for usage errors, with the text argparse would print.
  Namespace parse(const std::vector<std::string>& args) const;

  // parse(), but prints the ParseExit text itself and returns its status;
  // nullopt means "parsed, go on".
  std::optional<int> parse_or_exit(const std::vector<std::string>& args, Namespace& out) const;

  std::string format_usage() const;  // "usage: ...\n"
  std::string format_help() const;
  const std::string& prog() const { return prog_; }

  // The terminal's columns the help is laid out for; unset, argparse reads
  // $COLUMNS or the terminal itself. Tests fix it.
  void set_width(int columns) {
    columns_ = columns;
    for (auto& sub : subparsers_) sub.second->set_width(columns);
  }

 private:
  std::string prog_;
  std::string description_;
  bool add_help_ = true;
  std::vector<Argument> arguments_;
  std::optional<int> columns_;
  std::string sub_dest_;
  bool sub_required_ = false;
  bool has_subparsers_ = false;
  std::vector<std::pair<std::string, std::shared_ptr<ArgumentParser>>> subparsers_;
  std::map<std::string, std::string> sub_help_;

  friend struct Runner;
};

// Python's repr() of a str (quote choice and escapes) as argparse puts it in its messages.
std::string python_str_repr(const std::string& text);

}  // namespace zorvela::argparse
