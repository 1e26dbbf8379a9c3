#pragma once
// The one CSV writer: cells joined by commas, a cell put in double quotes
// (its quotes doubled) only when it holds a comma, a quote, CR or LF, which is
// what RFC 4180 readers and Python's csv module expect.
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::csv {

struct Style {
  std::string_view line_end = "\r\n";
  // A row of one empty cell is written as "" so that it reads back as a row,
  // as Python's csv module writes it; off where a file has always kept it bare.
  bool quote_lone_empty = true;
  // Off: cells joined as they are, for a header that has always been joined bare.
  bool quote = true;
};

// Tables that have always ended their lines with LF alone.
inline constexpr Style kLf{"\n", false};
// A header joined as it is, LF ended.
inline constexpr Style kBareLf{"\n", false, false};

// text as one cell, quoted only when it needs to be.
std::string cell(std::string_view text);
void append_cell(std::string& out, std::string_view text);

// The cells as one row, quoted as cell() does, with the style's line end.
void append_row(std::string& out, const std::vector<std::string>& cells, const Style& style = {});
std::string row(const std::vector<std::string>& cells, const Style& style = {});

}  // namespace zorvela::csv
