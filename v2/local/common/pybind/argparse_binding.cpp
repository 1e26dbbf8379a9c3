/*
 * Gives Python a parser object whose parse_args runs the C++ parser and hands back an
 * argparse.Namespace. The arguments become byte strings first, the parse itself runs without the
 * interpreter lock, and its values are turned into Python objects only once the lock is held
 * again. A parse that ends early, for help or a usage error, is carried out of the unlocked block
 * as a value, then printed through Python's streams and raised as SystemExit.
 */
#include "common/argparse_binding.h"

#include <iostream>
#include <optional>

#include <pybind11/stl.h>

#include "common/binding.h"

namespace zorvela::binding {

namespace py = pybind11;

py::object argparse_value(const argparse::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return py::none();
  if (auto* b = std::get_if<bool>(&v)) return py::bool_(*b);
  if (auto* i = std::get_if<std::int64_t>(&v)) return py::int_(*i);
  if (auto* d = std::get_if<double>(&v)) return py::float_(*d);
  if (auto* s = std::get_if<std::string>(&v)) return py::str(*s);
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return py::cast(*l);
  return py::cast(std::get<std::vector<double>>(v));
}

std::vector<std::string> argv_of(py::object argv) {
  std::vector<std::string> args;
  if (argv.is_none()) {
    py::list sys_argv = py::module_::import("sys").attr("argv");
    // Starts at 1, as sys.argv[0] is the program and no argument.
    for (std::size_t i = 1; i < sys_argv.size(); ++i) args.push_back(argument_text(sys_argv[i]));
  } else {
    for (auto a : argv) args.push_back(argument_text(a));
  }
  return args;
}

py::object namespace_object(const argparse::Namespace& ns) {
  py::dict out;
  for (const auto& [k, v] : ns.values()) out[py::str(k)] = argparse_value(v);
  return py::module_::import("argparse").attr("Namespace")(**out);
}

void add_command_parser(py::module_& m) {
  py::class_<CommandParser>(m, "CommandParser", py::module_local(),
                            "The command line's parser, as build_parser gives it.")
      .def(
          "parse_args",
          [](const CommandParser& p, py::object argv) {
            const std::vector<std::string> args = argv_of(argv);
            argparse::Namespace ns;
            // Set inside the unlocked block and read after it: writing to sys.stdout and raising
            // SystemExit need the interpreter lock, which comes back only when release leaves its
            // scope.
            std::optional<argparse::ParseExit> ended;
            {
              py::gil_scoped_release release;
              try {
                ns = p.parser.parse(args);
              } catch (const argparse::ParseExit& e) {
                ended = e;
              }
            }
            if (ended) {
              // Help and usage go through sys.stdout and sys.stderr, as argparse prints them.
              write_sys_stream("stdout", ended->out);
              write_sys_stream("stderr", ended->err);
              PyErr_SetObject(PyExc_SystemExit, py::int_(ended->status).ptr());
              throw py::error_already_set();
            }
            return namespace_object(ns);
          },
          py::arg("args") = py::none(),
          "Parses args (None: sys.argv[1:]) into an argparse.Namespace; help and usage errors raise SystemExit.");
}

}  // namespace zorvela::binding
