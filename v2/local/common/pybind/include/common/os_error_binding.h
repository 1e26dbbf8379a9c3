#pragma once
// File reads that fail reach Python as its own OSError, chosen by errno as
// open() would choose it (FileNotFoundError, IsADirectoryError, ...), and text
// that is no UTF-8 as the decoder's UnicodeDecodeError.
#include <pybind11/pybind11.h>

namespace zorvela::binding {

// For the calling module alone: translates zorvela::fs::ReadError and zorvela::FileReadError that carry an
// errno, and zorvela::csv::Utf8Error; others pass on to the next translator.
void add_os_error_translator();

}  // namespace zorvela::binding
