#pragma once
// The run loggers' records handed on to the interpreter's logging hierarchy.
#include <string>

#include <pybind11/pybind11.h>

namespace zorvela::binding {

// Hands a record that the run logger `name` wrote on to the parent loggers of
// the interpreter's logger of that name, as a logger passes its records up by
// default: each parent's handlers take it at their own levels, and a logger
// that does not propagate ends the walk. `frame` is the caller's frame (its
// file, function and line go into the record).
void log_to_parent_loggers(const std::string& name, int level, const std::string& message,
                           const pybind11::handle& frame);

}  // namespace zorvela::binding
