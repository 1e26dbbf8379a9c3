#pragma once
// Outside files read in a child process. The HDF5 library does not survive
// every damaged file (some crash inside it, some never return), so a read of
// a file another program wrote runs in our reader program and hands back the
// decoded values; a crash or a read past the limit ends as ReadAborted naming
// the file, and the caller goes on. Files the system wrote itself are read
// directly. The child inherits our resource limits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/ndarray.h"

namespace zorvela::isolated_read {

// The read crashed or ran past its limit. Readers that answer "not this
// format" for an unreadable file let this one through: the file may well be
// of their format, and the caller must say why nothing came of it.
class ReadAborted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The child ended with the reader's own error; kind tells errors apart that
// the caller handles differently (pandas' KeyError, say).
class ReaderError : public std::runtime_error {
 public:
  ReaderError(const std::string& message, int kind) : std::runtime_error(message), kind_(kind) {}
  int kind() const { return kind_; }

 private:
  int kind_;
};

// How long one read may take: ZORVELA_OUTSIDE_READ_LIMIT (seconds, may be
// fractional) when set, else 300 s.
std::chrono::milliseconds read_limit();

// Runs the reader program's verb on path with extra arguments; the child's
// output on success. ReaderError(message, kind) when the reader refused the
// file, ReadAborted when it crashed or ran past the limit.
std::string run(const std::string& verb, const std::filesystem::path& path, const std::vector<std::string>& extra = {});

// The same with another of our programs beside the libraries (program is its
// file name), for readers too heavy for the reader program.
std::string run_program(const std::string& program, const std::string& verb, const std::filesystem::path& path,
                        const std::vector<std::string>& extra = {});

// The reader program (beside our libraries).
std::string reader_program();
// The model checker: imports a network file with OpenCV's importer.
inline constexpr const char* kModelChecker = "zorvela-model-check";

// Exit codes of the reader program: 0 the value follows on stdout; these
// two carry the error message on stdout.
constexpr int kExitReaderError = 2;
constexpr int kExitKeyError = 3;

// A plain byte form for the values that cross from the child.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u64(std::uint64_t v);
  void f64(double v);
  void str(std::string_view s);
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Reads what Writer wrote; std::runtime_error when the bytes end early.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::uint8_t u8();
  std::uint64_t u64();
  double f64();
  std::string str();
  // A count of items each at least min_bytes long, checked against what is left.
  std::size_t count(std::size_t min_bytes = 1);
  bool done() const { return at_ == in_.size(); }

 private:
  void need(std::size_t n) const;
  std::string_view in_;
  std::size_t at_ = 0;
};

// Stored values in that form.
void put(Writer& w, const ndarray::Data& value);
ndarray::Data get_data(Reader& r);

}  // namespace zorvela::isolated_read
