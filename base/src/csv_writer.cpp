/*
 * Writes CSV text by appending to a caller's string, so rows can be gathered in one buffer without
 * temporaries. A cell is quoted only when it holds a comma, quote, CR or LF.
 */
#include "base/csv_writer.h"

namespace zorvela::csv {

void append_cell(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs between quotes at once: a cell may be thousands of characters.
  for (std::size_t from = 0;;) {
    const std::size_t quote = text.find('"', from);
    if (quote == std::string_view::npos) {
      out += text.substr(from);
      break;
    }
    // The run copied includes the quote it ends at, and the next line doubles it: a"b becomes
    // "a""b".
    out += text.substr(from, quote + 1 - from);
    out += '"';
    from = quote + 1;
  }
  out += '"';
}

std::string cell(std::string_view text) {
  std::string out;
  append_cell(out, text);
  return out;
}

void append_row(std::string& out, const std::vector<std::string>& cells, const Style& style) {
  // Without the quotes, a row of one empty cell would look just like a row of no cells.
  if (style.quote_lone_empty && cells.size() == 1 && cells[0].empty()) {
    out += "\"\"";
  } else {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      if (style.quote) append_cell(out, cells[i]);
      else out += cells[i];
    }
  }
  out += style.line_end;
}

std::string row(const std::vector<std::string>& cells, const Style& style) {
  std::string out;
  append_row(out, cells, style);
  return out;
}

}  // namespace zorvela::csv
