#pragma once
// A module's command-line parser (common/argparse.h) as Python code holds it.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/argparse.h"

namespace zorvela::binding {

// A parsed option's value as a Python object.
pybind11::object argparse_value(const argparse::Value& value);
// The given arguments as texts; None: sys.argv[1:].
std::vector<std::string> argv_of(pybind11::object argv);
// The parsed options as an argparse.Namespace.
pybind11::object namespace_object(const argparse::Namespace& ns);

// What a module's build_parser returns: the parser itself, with parse_args.
struct CommandParser {
  argparse::ArgumentParser parser;
};

// Registers CommandParser in m (a type of that module alone).
void add_command_parser(pybind11::module_& m);

}  // namespace zorvela::binding
