#pragma once
// What pathlib shows of a path text, for messages and default ids that must
// read as the tracking scripts' own.
#include <string>

namespace zorvela::pypath {

// str(Path(p)): "" reads as ".", repeated and trailing separators and "." parts dropped.
std::string text(const std::string& p);
// Path(p).stem: the file's name without its last extension.
std::string stem(const std::string& p);

}  // namespace zorvela::pypath
