#pragma once
// File reads that fail reach Python as its own OSError, chosen by errno as
// open() would choose it (FileNotFoundError, IsADirectoryError, ...), and text
// that is no UTF-8 as the decoder's UnicodeDecodeError.
#include <pybind11/pybind11.h>

#include <filesystem>

#include "base/atomic_file.h"

namespace zorvela::binding {

// For the calling module alone: translates zorvela::fs::ReadError and zorvela::FileReadError that carry an
// errno, and zorvela::csv::Utf8Error; others pass on to the next translator.
void add_os_error_translator();

// Sets the Python error open(target, "w") and its write raise where an atomic
// write failed: the errno's OSError naming the target for the file's creation
// or its move into place, without a file name for the write itself.
void set_write_error(const fs::AtomicWriteError& e);
// Sets the errno's OSError naming the error's paths, as the os module's call
// for the same step raises it (os.makedirs one, os.replace both).
void set_filesystem_error(const std::filesystem::filesystem_error& e);

// For the calling module alone: a failed atomic write or file-system step
// raises what set_write_error and set_filesystem_error set.
void add_write_error_translator();

}  // namespace zorvela::binding
