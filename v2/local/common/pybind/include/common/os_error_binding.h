#pragma once
// File reads that fail reach Python as its own OSError, chosen by errno as
// open() would choose it (FileNotFoundError, IsADirectoryError, ...).
#include <pybind11/pybind11.h>

namespace zorvela::binding {

// For the calling module alone: translates zorvela::fs::ReadError and zorvela::FileReadError that carry an
// errno; others pass on to the next translator.
void add_os_error_translator();

}  // namespace zorvela::binding
