#pragma once
// Files too large to hold twice in memory: JSON read in pieces into only the
// members a reader keeps, and text written out in pieces as it is made, by
// the protocol of atomic_write.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"

namespace zorvela {

namespace json {

// Asked for every member of every object that is being kept: the keys from
// the root down to that object ("[]" standing for an array element), the
// member's key and the object as read so far. A member it refuses is still
// checked for syntax but never built, so a reader that needs a few fields of
// each row holds those and not the whole document.
using KeepMember = std::function<bool(const std::vector<std::string>& path, std::string_view key, const Value& holder)>;

struct StreamOptions {
  ReadOptions read;
  std::uint64_t start = 0;    // byte offset the value begins at (leading white space is skipped)
  bool require_utf8 = false;  // fail on any byte sequence that is not UTF-8, anywhere in the file
  // Told where each element of a kept list lies in the file, once it is read:
  // the keys down to it (ending in "[]"), its first byte and one past its
  // last, so that a reader may keep a few members and fetch the rest later.
  std::function<void(const std::vector<std::string>& path, std::uint64_t begin, std::uint64_t end)> element_span;
  // Handed each element of a kept list once it is read (after element_span),
  // with its span; answering false lets the element go instead of adding it
  // to its list, so that a reader may look at rows one at a time.
  std::function<bool(const std::vector<std::string>& path, std::uint64_t begin, std::uint64_t end, Value& element)>
      take_element;
};

// The file read piece by piece, accepting exactly what loads() accepts on the
// same bytes (from `start`). Throws ParseError (offset only; line and column
// are 0) on faulty text, std::runtime_error when the file cannot be read;
// an exception from `keep` ends the read.
Value load_file_filtered(const std::string& path, const KeepMember& keep, const StreamOptions& options = {});

// Frees a value from its leaves up and leaves null. The library's own
// destruction of an array or object first allocates a list of its members,
// which ends the process when memory is what ran out; this allocates nothing,
// for values that may be let go while a memory failure unwinds.
void release(Value& value) noexcept;

// The text of dumps() handed to `sink` in pieces of about 1 MiB; with a
// depth, the text the value has nested that many levels deep in a document
// written with the same options.
void dump_pieces(const Value& value, const WriteOptions& options, const std::function<void(std::string_view)>& sink,
                 int depth = 0);
}  // namespace json

namespace fs {
// atomic_write for text made in pieces: `produce` is handed a function that
// appends one piece to the temporary file (throwing AtomicWriteError when it
// cannot); an exception from `produce` removes the temporary file.
using AtomicPieceSink = std::function<void(std::string_view piece)>;
void atomic_write_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce,
                         const AtomicWriteOptions& options = {});
// The same, with `while_flushing` run on the calling thread while the
// written file is flushed to disk beside it; the file is put in place only
// once both have ended, and not at all when `while_flushing` throws (its
// exception is rethrown, the temporary file removed).
void atomic_write_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce,
                         const AtomicWriteOptions& options, const std::function<void()>& while_flushing);

// The data-file writer: the target's folder made with its parents, then
// atomic_write_pieces flushed to disk, moved over the target (a link there is
// replaced). Throws DataFileError worded "The target file has no parent
// directory.", "Cannot create the data directory: ", "Cannot create a
// temporary data file: ", "Cannot write a temporary data file: ", "Cannot
// flush a temporary data file: " or "Cannot activate the saved data file: ",
// each followed by the system's text.
class DataFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
void write_data_file_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce);
void write_data_file(const std::string& path, std::string_view bytes);
}  // namespace fs

}  // namespace zorvela
