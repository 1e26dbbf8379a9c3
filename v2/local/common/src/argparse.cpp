/*
 * Collects the description of a command line in C++ objects and has Python's argparse format or
 * parse it. Every such request goes through Runner::ask, which writes the parser and the request
 * as JSON, passes them to the embedded Python function and reads its JSON answer. That answer
 * becomes a text, a Namespace of typed values or a ParseExit. The interpreter's functions are
 * looked up once and kept, and the interpreter lock is held during each exchange.
 */
#include "common/argparse.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace zorvela::argparse {

namespace {

// The parser itself is argparse's, run by this code; it gets the C++
// description and the arguments as JSON documents and answers with one. The
// parser made from a description is kept for the next parse of the process.
// Texts travel as bytes (one code point a byte), so bytes that are no UTF-8
// reach argparse as lone surrogates, as in Python's own argv. argparse prints
// its usage, help and error texts and exits: this parser class keeps the
// texts and raises Exit instead, so the caller decides where they go and how
// the process ends.
constexpr const char* kRunner = R"PY(
import argparse, functools, json, sys, threading

class Exit(Exception):
    pass

class Parser(argparse.ArgumentParser):
    def print_usage(self, file=None):
        self.texts[file is sys.stderr].append(self.format_usage())

    def print_help(self, file=None):
        self.texts[file is sys.stderr].append(self.format_help())

    def exit(self, status=0, message=None):
        if message:
            self.texts[True].append(message)
        raise Exit(status)

def unwire(v):
    if isinstance(v, str):
        return v.encode("latin-1").decode("utf-8", "surrogateescape")
    if isinstance(v, list):
        return [unwire(x) for x in v]
    if isinstance(v, dict):
        return {unwire(k): unwire(x) for k, x in v.items()}
    return v

def wire(v):
    if isinstance(v, str):
        return v.encode("utf-8", "surrogateescape").decode("latin-1")
    if isinstance(v, float):
        return {"float": repr(v)}
    if isinstance(v, list):
        return [wire(x) for x in v]
    if isinstance(v, dict):
        return {wire(k): wire(x) for k, x in v.items()}
    return v

def options(layout):
    kw = {k: layout[k] for k in ("description", "help") if layout.get(k)}
    if layout.get("columns") is not None:
        # argparse takes two columns off the terminal's width, not off a width it is given.
        kw["formatter_class"] = functools.partial(argparse.HelpFormatter, width=layout["columns"] - 2)
    return kw

def fill(parser, layout, texts):
    parser.texts = texts
    for names, kw in layout["arguments"]:
        if "type" in kw:
            kw["type"] = {"int": int, "float": float}[kw["type"]]
        if isinstance(kw.get("metavar"), list):
            kw["metavar"] = tuple(kw["metavar"])
        parser.add_argument(*names, **kw)
    subs = layout.get("subparsers")
    if subs:
        action = parser.add_subparsers(dest=subs["dest"], required=subs["required"])
        for child in subs["parsers"]:
            fill(action.add_parser(child["name"], **options(child)), child, texts)

made = {}
making = threading.Lock()

def parser_of(description):
    # One parser per description for the process, each used by one caller at a time.
    with making:
        if description not in made:
            layout, texts = unwire(json.loads(description)), {False: [], True: []}
            parser = Parser(prog=layout["prog"], add_help=layout["add_help"], **options(layout))
            fill(parser, layout, texts)
            made[description] = (parser, texts, threading.Lock())
        return made[description]

def run(description, request):
    try:
        parser, texts, lock = parser_of(description)
        request = unwire(json.loads(request))
        with lock:
            texts[False].clear()
            texts[True].clear()
            if request["do"] == "usage":
                result = {"text": parser.format_usage()}
            elif request["do"] == "help":
                result = {"text": parser.format_help()}
            else:
                try:
                    result = {"values": vars(parser.parse_args(request["args"]))}
                except Exit as e:
                    result = {"status": e.args[0], "out": "".join(texts[False]), "err": "".join(texts[True])}
    except Exception as e:
        result = {"error": f"{type(e).__name__}: {e}"}
    return json.dumps(wire(result)).encode("ascii")
)PY";

// The few calls of the interpreter's stable C API this needs, looked up when
// first used: inside python3 they are the process's own symbols; a program
// that is no interpreter loads libpython and starts one.
struct PyObj;
// Members bear the C API's own names because ZORVELA_FIND uses one name for both the symbol and
// the slot. A symbol lookup checks no types, so each signature here has to agree with the
// interpreter's; the lock state, an enum there, is carried as an int.
struct Python {
  int (*Py_IsInitialized)();
  void (*Py_InitializeEx)(int);
  void* (*PyEval_SaveThread)();
  int (*PyGILState_Ensure)();
  void (*PyGILState_Release)(int);
  PyObj* (*PyDict_New)();
  PyObj* (*PyDict_GetItemString)(PyObj*, const char*);
  PyObj* (*PyRun_StringFlags)(const char*, int, PyObj*, PyObj*, void*);
  PyObj* (*PyBytes_FromStringAndSize)(const char*, ssize_t);
  int (*PyBytes_AsStringAndSize)(PyObj*, char**, ssize_t*);
  PyObj* (*PyObject_CallFunctionObjArgs)(PyObj*, ...);
  void (*Py_DecRef)(PyObj*);
  void (*PyErr_Print)();
  PyObj* run = nullptr;  // the runner's function, kept for the process
};

constexpr int kFileInput = 257;  // Py_file_input

// Fills one slot with the symbol's address, cast to the slot's own pointer type. A missing symbol
// throws, so a table that load() returns has no empty function slot.
template <typename F>
void find(void* from, const char* name, F& slot) {
  void* symbol = ::dlsym(from, name);
  if (!symbol) throw std::runtime_error(std::string("the interpreter has no ") + name);
  slot = reinterpret_cast<F>(symbol);
}

Python load() {
  void* from = RTLD_DEFAULT;
  if (!::dlsym(from, "Py_IsInitialized")) {
    // RTLD_GLOBAL lets extension modules loaded later find libpython's symbols, as those modules
    // are commonly not linked to it themselves.
    from = ::dlopen(ZORVELA_LIBPYTHON, RTLD_NOW | RTLD_GLOBAL);
    if (!from) throw std::runtime_error(std::string("cannot load the interpreter: ") + ::dlerror());
  }
  Python py{};
#define ZORVELA_FIND(name) find(from, #name, py.name)
  ZORVELA_FIND(Py_IsInitialized);
  ZORVELA_FIND(Py_InitializeEx);
  ZORVELA_FIND(PyEval_SaveThread);
  ZORVELA_FIND(PyGILState_Ensure);
  ZORVELA_FIND(PyGILState_Release);
  ZORVELA_FIND(PyDict_New);
  ZORVELA_FIND(PyDict_GetItemString);
  ZORVELA_FIND(PyRun_StringFlags);
  ZORVELA_FIND(PyBytes_FromStringAndSize);
  ZORVELA_FIND(PyBytes_AsStringAndSize);
  ZORVELA_FIND(PyObject_CallFunctionObjArgs);
  ZORVELA_FIND(Py_DecRef);
  ZORVELA_FIND(PyErr_Print);
#undef ZORVELA_FIND
  // Only an interpreter started here has its lock let go here; where one was already running, the
  // lock stays as the calling thread has it.
  if (!py.Py_IsInitialized()) {
    // No signal handlers of its own; the lock is let go so any thread may take it.
    py.Py_InitializeEx(0);
    py.PyEval_SaveThread();
  }
  return py;
}

// Holds the interpreter lock for one scope. PyGILState_Ensure may be called by a thread that
// already has the lock, and the state it returns tells the release what to go back to, so each
// guard must end on the thread that made it.
class Gil {
 public:
  explicit Gil(const Python& py) : py_(py), state_(py.PyGILState_Ensure()) {}
  ~Gil() { py_.PyGILState_Release(state_); }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  // Only a reference, so the table has to outlive the guard; in python() below, py is declared
  // before gil for that order.
  const Python& py_;
  int state_;
};

// Loads the functions and runs the runner's source on the first call, then returns the same table.
// If the set-up throws, the static stays unset and the next call tries again.
const Python& python() {
  static const Python made = [] {
    Python py = load();
    Gil gil(py);
    PyObj* scope = py.PyDict_New();
    // One dict serves as both globals and locals, so the runner's imports and functions are global
    // names that its functions still find when called later.
    PyObj* done = scope ? py.PyRun_StringFlags(kRunner, kFileInput, scope, scope, nullptr) : nullptr;
    if (!done) {
      // Prints the Python error to stderr and clears it, so it is not left pending for the next
      // call into the interpreter.
      py.PyErr_Print();
      throw std::runtime_error("the argument parser did not start");
    }
    py.Py_DecRef(done);
    // A borrowed reference: the function is kept alive by scope, which is therefore not released.
    py.run = py.PyDict_GetItemString(scope, "run");
    return py;
  }();
  return made;
}

// Calls the runner's run function with both documents as bytes objects and copies the bytes it
// returns. Each reference made here is released on every path, the failing ones included.
std::string call_runner(const std::string& description, const std::string& request) {
  const Python& py = python();
  Gil gil(py);
  PyObj* first = py.PyBytes_FromStringAndSize(description.data(), static_cast<ssize_t>(description.size()));
  PyObj* second = py.PyBytes_FromStringAndSize(request.data(), static_cast<ssize_t>(request.size()));
  // The last nullptr ends the variable argument list. If either bytes object could not be made,
  // the call is left out and the null answer is handled below.
  PyObj* answer = first && second ? py.PyObject_CallFunctionObjArgs(py.run, first, second, nullptr) : nullptr;
  if (first) py.Py_DecRef(first);
  if (second) py.Py_DecRef(second);
  char* data = nullptr;
  ssize_t size = 0;
  if (!answer || py.PyBytes_AsStringAndSize(answer, &data, &size) != 0) {
    py.PyErr_Print();
    if (answer) py.Py_DecRef(answer);
    throw std::runtime_error("the argument parser failed");
  }
  // The copy has to precede the release, because data points into the answer's own buffer.
  std::string out(data, static_cast<std::size_t>(size));
  py.Py_DecRef(answer);
  return out;
}

// A byte a code point, and back.
std::string to_wire(const std::string& bytes) {
  // Byte 0xE9 becomes code point U+00E9, so the result is valid UTF-8 for the JSON document
  // whatever the input bytes are; the runner's unwire undoes it.
  std::string out;
  for (char c : bytes) utf8::append(out, static_cast<unsigned char>(c));
  return out;
}
std::string from_wire(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    auto cp = utf8::next(text, i);
    // A byte that does not decode is stepped over singly and copied as it stands, so the loop
    // moves on for any input.
    if (!cp) i = start + 1;
    out.push_back(cp ? static_cast<char>(*cp) : text[start]);
  }
  return out;
}

json::Value to_json(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return to_wire(*s);
  // What remains is a list or no value at all. Neither loop runs for the latter, which then
  // returns null, not an empty array.
  json::Value list = json::Value::array();
  if (auto* l = std::get_if<std::vector<std::string>>(&v))
    for (const auto& s : *l) list.push_back(to_wire(s));
  if (auto* l = std::get_if<std::vector<double>>(&v))
    for (double d : *l) list.push_back(d);
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  return list;
}

// The runner's wire() sends a float as an object holding its repr, for instance {"float": "inf"},
// since JSON has no number for inf or nan; strtod reads those words as well as "0.1". Whole
// numbers arrive as plain JSON numbers.
double number_of(const json::Value& v) {
  if (v.is_object()) return std::strtod(v.at("float").get<std::string>().c_str(), nullptr);
  return v.get<double>();
}

Value from_json(const json::Value& v) {
  if (v.is_null()) return std::monostate{};
  if (v.is_boolean()) return v.get<bool>();
  // Integers stay integers even for a float argument; Namespace::number evens this out.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_object()) return number_of(v);
  if (v.is_string()) return from_wire(v.get<std::string>());
  // An empty list has no item that shows its type, so it counts as a list of texts.
  bool texts = true;
  for (const auto& item : v) texts = texts && item.is_string();
  if (texts) {
    std::vector<std::string> out;
    for (const auto& item : v) out.push_back(from_wire(item.get<std::string>()));
    return out;
  }
  std::vector<double> out;
  for (const auto& item : v) out.push_back(number_of(item));
  return out;
}

const char* action_name(ActionKind kind) {
  switch (kind) {
    case ActionKind::StoreTrue: return "store_true";
    case ActionKind::Help: return "help";
    case ActionKind::Append: return "append";
    case ActionKind::Store: break;
  }
  return "store";
}

// Builds the pair of names and keywords that the runner's fill() unpacks into add_argument. Apart
// from the action, a keyword is sent only where it is set, because argparse rejects some
// combinations, such as nargs with store_true.
json::Value argument_json(const Argument& a) {
  json::Value names = json::Value::array();
  if (a.is_positional()) names.push_back(to_wire(a.dest));
  for (const auto& f : a.flags) names.push_back(to_wire(f));
  json::Value kw = json::Value::object();
  kw["action"] = action_name(a.action);
  if (a.type == Type::Int) kw["type"] = "int";
  if (a.type == Type::Float) kw["type"] = "float";
  if (a.one_or_more) kw["nargs"] = "+";
  // Written after the "+" above, so a fixed count wins if both are set.
  if (a.count > 0) kw["nargs"] = a.count;
  // argparse takes a positional's dest from its name and refuses both of these keywords for it.
  if (!a.is_positional()) {
    if (a.required) kw["required"] = true;
    if (!a.dest.empty()) kw["dest"] = to_wire(a.dest);
  }
  if (!std::holds_alternative<std::monostate>(a.default_value)) kw["default"] = to_json(a.default_value);
  if (!a.help.empty()) kw["help"] = to_wire(a.help);
  // Several metavars, one for each value of the argument, take precedence over a single one;
  // fill() turns the array into the tuple argparse asks for.
  if (!a.metavars.empty()) {
    kw["metavar"] = json::Value::array();
    for (const auto& m : a.metavars) kw["metavar"].push_back(to_wire(m));
  } else if (!a.metavar.empty()) {
    kw["metavar"] = to_wire(a.metavar);
  }
  if (!a.choices.empty()) {
    kw["choices"] = json::Value::array();
    for (const auto& c : a.choices) kw["choices"].push_back(to_wire(c));
  }
  return json::Value::array({names, kw});
}

}  // namespace

std::string python_str_repr(const std::string& text) {
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  // Follows repr's choice of quote: it's is put in double quotes, while a text holding both kinds
  // stays in single quotes with its single quotes escaped.
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\') out += "\\\\";
      else if (c == static_cast<unsigned char>(quote)) out += std::string("\\") + quote;
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
      else out.push_back(static_cast<char>(c));
      continue;
    }
    auto cp = utf8::next(text, i);
    if (!cp) {
      // Python keeps undecodable argv bytes as lone surrogates, one a byte.
      out += fmt::format("\\udc{:02x}", static_cast<unsigned char>(text[start]));
      ++i;
    } else if (*cp < 0xA0 || *cp == 0xAD) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*cp));
    } else {
      // The decoder has moved i past the character, so start to i spans exactly its UTF-8 bytes.
      out.append(text, start, i - start);
    }
  }
  out.push_back(quote);
  return out;
}

// What argparse is asked: the parser as a JSON document, and its answer.
struct Runner {
  static json::Value describe(const ArgumentParser& p);
  static json::Value ask(const ArgumentParser& p, const std::string& what, const std::vector<std::string>& args);
};

// Writes the parser, and its subparsers by recursion, under the keys that options() and fill()
// read. The dumped text is also the key of the runner's table of made parsers, so a parser changed
// after one parse gets a new Python parser for the next.
json::Value Runner::describe(const ArgumentParser& p) {
  json::Value layout = json::Value::object();
  layout["prog"] = to_wire(p.prog_);
  layout["add_help"] = p.add_help_;
  layout["description"] = to_wire(p.description_);
  // Null leaves the width to argparse; a number, say 80, makes the formatter use 78.
  layout["columns"] = p.columns_ ? json::Value(*p.columns_) : json::Value(nullptr);
  layout["arguments"] = json::Value::array();
  for (const auto& a : p.arguments_) layout["arguments"].push_back(argument_json(a));
  if (p.has_subparsers_) {
    json::Value subs = json::Value::object();
    subs["dest"] = to_wire(p.sub_dest_);
    subs["required"] = p.sub_required_;
    subs["parsers"] = json::Value::array();
    for (const auto& [name, child] : p.subparsers_) {
      json::Value c = describe(*child);
      c["name"] = to_wire(name);
      // argparse lists a subcommand with its own line in the parent's help only if a help text is
      // given, so an absent one is not sent as empty.
      if (auto it = p.sub_help_.find(name); it != p.sub_help_.end()) c["help"] = to_wire(it->second);
      subs["parsers"].push_back(std::move(c));
    }
    layout["subparsers"] = std::move(subs);
  }
  return layout;
}

json::Value Runner::ask(const ArgumentParser& p, const std::string& what, const std::vector<std::string>& args) {
  json::Value request = json::Value::object();
  request["do"] = what;
  request["args"] = json::Value::array();
  for (const auto& a : args) request["args"].push_back(to_wire(a));
  json::Value answer = json::loads(call_runner(json::dumps(describe(p)), json::dumps(request)));
  // Carries a Python exception such as argparse refusing the description. A user's mistake on the
  // command line comes back as a status instead, which parse() handles.
  if (answer.contains("error")) throw std::invalid_argument(from_wire(answer["error"].get<std::string>()));
  return answer;
}

// Throws out_of_range for a name the parser does not have. The typed getters below build on it and
// throw bad_variant_access when the value is of another type, as for an option left out that has
// no default.
const Value& Namespace::get(const std::string& dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) throw std::out_of_range("no argument " + dest);
  return it->second;
}
const std::string& Namespace::str(const std::string& dest) const { return std::get<std::string>(get(dest)); }
std::int64_t Namespace::integer(const std::string& dest) const { return std::get<std::int64_t>(get(dest)); }
double Namespace::number(const std::string& dest) const {
  const Value& v = get(dest);
  // argparse converts only text defaults, so a float argument with the default 1 comes back as an
  // integer.
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}
bool Namespace::flag(const std::string& dest) const { return std::get<bool>(get(dest)); }
const std::vector<std::string>& Namespace::list(const std::string& dest) const {
  return std::get<std::vector<std::string>>(get(dest));
}

const std::vector<double>& Namespace::numbers(const std::string& dest) const {
  return std::get<std::vector<double>>(get(dest));
}

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)), add_help_(add_help) {}

ArgumentParser& ArgumentParser::add_argument(Argument argument) {
  if (argument.is_positional() && (argument.dest.empty() || argument.action != ActionKind::Store))
    throw std::invalid_argument("a positional argument needs a name and takes one value");
  arguments_.push_back(std::move(argument));
  return *this;
}

ArgumentParser& ArgumentParser::add_subparsers(std::string dest, bool required) {
  if (has_subparsers_) throw std::invalid_argument("cannot have multiple subparser arguments");
  has_subparsers_ = true;
  sub_dest_ = std::move(dest);
  sub_required_ = required;
  return *this;
}

// Returns the new child, not this parser, so chained calls go on to describe the subcommand. Needs
// add_subparsers() before it and a name not yet in use.
ArgumentParser& ArgumentParser::add_parser(const std::string& name, std::string description) {
  if (!has_subparsers_) throw std::invalid_argument("add_subparsers() first");
  for (const auto& [n, p] : subparsers_)
    if (n == name) throw std::invalid_argument("conflicting subparser: " + name);
  // The longer program name, such as "tool run", serves when the child is asked directly; within
  // the parent's parse, argparse composes the name itself.
  auto child = std::make_shared<ArgumentParser>(prog_ + " " + name, std::move(description));
  // Copied at this moment, so a later change of the parent's width does not reach this child.
  child->columns_ = columns_;
  // Held by shared pointer, so the reference returned stays good as more subparsers are added.
  subparsers_.emplace_back(name, child);
  return *child;
}

ArgumentParser& ArgumentParser::add_parser_with_help(const std::string& name, std::string help) {
  // The text is kept by the parent, for its own list of subcommands; the child's description stays
  // at its default.
  ArgumentParser& child = add_parser(name);
  sub_help_[name] = std::move(help);
  return child;
}

std::string ArgumentParser::format_usage() const {
  return from_wire(Runner::ask(*this, "usage", {})["text"].get<std::string>());
}

std::string ArgumentParser::format_help() const {
  return from_wire(Runner::ask(*this, "help", {})["text"].get<std::string>());
}

// Returns the values by dest, or throws ParseExit when argparse ended the parse: status 0 with the
// help on out, or 2 with usage and message on err.
Namespace ArgumentParser::parse(const std::vector<std::string>& args) const {
  json::Value answer = Runner::ask(*this, "parse", args);
  if (answer.contains("status"))
    throw ParseExit(answer["status"].get<int>(), from_wire(answer["out"].get<std::string>()),
                    from_wire(answer["err"].get<std::string>()));
  Namespace ns;
  for (const auto& [dest, value] : answer["values"].items()) ns.set(from_wire(dest), from_json(value));
  return ns;
}

// Returns nothing after a successful parse, and otherwise the status the caller is to end with.
// out is assigned only on success, and errors other than ParseExit pass through to the caller.
std::optional<int> ArgumentParser::parse_or_exit(const std::vector<std::string>& args, Namespace& out) const {
  try {
    out = parse(args);
    return std::nullopt;
  } catch (const ParseExit& e) {
    std::cout << e.out << std::flush;
    std::cerr << e.err << std::flush;
    return e.status;
  }
}

}  // namespace zorvela::argparse
