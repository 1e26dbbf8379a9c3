#pragma once
// Error kinds of the detection core beyond the standard ones:
// std::invalid_argument (invalid value), std::runtime_error (broken contract or
// unavailable runtime), std::overflow_error (number conversion).
#include <stdexcept>
#include <string>

namespace zorvela::detection_core {

// A model or verifier file that does not exist.
class FileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A configuration key the loader cannot do without; what() is the key.
class MissingKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of a kind the number conversion does not take (None, a list, a
// mapping), as the interpreter's TypeError.
class WrongType : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A detector module that is not part of this build.
class ModuleUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zorvela::detection_core
