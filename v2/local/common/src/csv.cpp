/*
 * Splits CSV text into rows of cells with a small state machine, and reads files as strict UTF-8.
 * Reader::next hands out one row a call and moves pos_ past the line it read. DictReader sits on
 * top: its constructor uses up the first row as field names, so later calls give data rows whose
 * cells are looked up by name.
 */
#include "common/csv.h"

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/utf8.h"

namespace zorvela::csv {

Reader::Reader(std::string_view text) : s_(text) {
  // Left in place, the byte order mark would become part of the first cell.
  if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

// False means that no text is left, so a final newline adds no row. A blank line returns true with
// an empty row.
bool Reader::next(Row& row) {
  row.clear();
  if (pos_ >= s_.size()) return false;
  enum class State { StartField, InField, InQuoted, QuoteInQuoted };
  State state = State::StartField;
  std::string field;
  bool any = false;  // a cell has begun on this line
  auto end_line = [&](std::size_t at) {
    // CR LF counts as one line end.
    pos_ = at + 1;
    if (s_[at] == '\r' && pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
  };
  for (std::size_t i = pos_; i < s_.size(); ++i) {
    const char c = s_[i];
    switch (state) {
      case State::StartField:
        if (c == '\n' || c == '\r') {
          // Tells "a,", which ends in an empty second cell, from a blank line, which has no cells.
          if (any) row.push_back(std::move(field));
          end_line(i);
          return true;
        }
        any = true;
        if (c == '"') {
          state = State::InQuoted;
        } else if (c == ',') {
          row.push_back(std::move(field));
          // A moved-from string may hold anything, so it is emptied before reuse.
          field.clear();
        } else {
          field += c;
          state = State::InField;
        }
        break;
      case State::InField:
        if (c == '\n' || c == '\r') {
          row.push_back(std::move(field));
          end_line(i);
          return true;
        }
        if (c == ',') {
          row.push_back(std::move(field));
          field.clear();
          state = State::StartField;
        } else {
          field += c;
        }
        break;
      case State::InQuoted:
        // The quote may close the cell or be half of a doubled one; the next character decides.
        // Commas and line breaks in here are cell text.
        if (c == '"') state = State::QuoteInQuoted;
        else field += c;
        break;
      case State::QuoteInQuoted:
        if (c == '"') {
          field += '"';
          state = State::InQuoted;
        } else if (c == ',') {
          row.push_back(std::move(field));
          field.clear();
          state = State::StartField;
        } else if (c == '\n' || c == '\r') {
          row.push_back(std::move(field));
          end_line(i);
          return true;
        } else {
          field += c;  // text after a closing quote stays cell text
          state = State::InField;
        }
        break;
    }
  }
  // Text that ends without a line break, even inside an open quote, still gives its last row.
  pos_ = s_.size();
  if (any) row.push_back(std::move(field));
  return true;
}

std::string read_utf8_file(const std::filesystem::path& path) {
  std::string bytes = fs::read_file(path.string());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t at = i;
    if (!utf8::next(bytes, i)) {
      std::string message = fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                        static_cast<unsigned char>(bytes[at]), at, path.string());
      throw Utf8Error(message, std::move(bytes));
    }
  }
  // Stripped only after the check, so positions in the error message count the mark's bytes.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return bytes;
}

std::vector<Row> read_rows(const std::filesystem::path& path) {
  const std::string text = read_utf8_file(path);
  Reader reader(text);
  std::vector<Row> rows;
  Row row;
  while (reader.next(row)) rows.push_back(row);
  return rows;
}

DictReader::DictReader(std::string_view text) : reader_(text) { reader_.next(fieldnames_); }

// Blank lines are skipped here, while read_rows keeps them as empty rows.
bool DictReader::next(Row& row) {
  while (reader_.next(row))
    if (!row.empty()) return true;
  return false;
}

std::optional<std::string_view> DictReader::cell(const Row& row, const std::string& field) const {
  // Searched from the back, so the last of several equal names wins. If the row is too short for
  // that column, an earlier one is not tried.
  for (std::size_t k = fieldnames_.size(); k-- > 0;) {
    if (fieldnames_[k] != field) continue;
    if (k < row.size()) return std::string_view(row[k]);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zorvela::csv
