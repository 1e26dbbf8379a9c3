#pragma once
// The one CSV reader of the outside-result imports: RFC 4180 cells (comma,
// double-quote quoting, doubled quotes), LF, CR LF and CR line ends, line
// breaks inside quoted cells kept, a leading byte-order mark dropped, cells
// not trimmed. Malformed quoting is kept as cell text, as Python's csv
// module does outside its strict mode.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::csv {

using Row = std::vector<std::string>;

class Reader {
 public:
  // The text must stay alive while the reader is used.
  explicit Reader(std::string_view text);
  // The next row; an empty line is a row without cells. False at the end.
  bool next(Row& row);

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// A file that is no UTF-8. The bytes travel with it so that a binding can have
// the interpreter's decoder raise its own UnicodeDecodeError for them.
class Utf8Error : public std::runtime_error {
 public:
  Utf8Error(const std::string& message, std::string bytes) : std::runtime_error(message), bytes_(std::move(bytes)) {}
  const std::string& bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;
};

// The file's bytes, checked as UTF-8 (Utf8Error naming the first bad byte's
// position, as Python's decoder words it, and the path), without a leading BOM.
std::string read_utf8_file(const std::filesystem::path& path);

std::vector<Row> read_rows(const std::filesystem::path& path);

// Rows keyed by the header row, as csv.DictReader gives them: empty lines
// skipped, a missing trailing cell absent, a repeated header name reading the
// later column.
class DictReader {
 public:
  explicit DictReader(std::string_view text);
  const Row& fieldnames() const { return fieldnames_; }
  bool next(Row& row);
  // The cell under a header name (the last column of that name), or nullopt.
  std::optional<std::string_view> cell(const Row& row, const std::string& field) const;

 private:
  Reader reader_;
  Row fieldnames_;
};

}  // namespace zorvela::csv
