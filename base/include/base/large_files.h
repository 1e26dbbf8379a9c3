#pragma once
// Writing files too large to hold twice in memory: the text goes out in
// pieces as it is made, by the protocol of atomic_write.
#include <functional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/json.h"

namespace zorvela {

namespace json {
// The text of dumps() handed to `sink` in pieces of about 1 MiB.
void dump_pieces(const Value& value, const WriteOptions& options, const std::function<void(std::string_view)>& sink);
}  // namespace json

namespace fs {
// atomic_write for text made in pieces: `produce` is handed a function that
// appends one piece to the temporary file (throwing AtomicWriteError when it
// cannot); an exception from `produce` removes the temporary file.
using AtomicPieceSink = std::function<void(std::string_view piece)>;
void atomic_write_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce,
                         const AtomicWriteOptions& options = {});
}  // namespace fs

}  // namespace zorvela
