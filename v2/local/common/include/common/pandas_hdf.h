#pragma once
// Reads the data frames that pandas stores in HDF5 files (through PyTables),
// in its two layouts: "table" (appendable, DeepLabCut's) and "fixed"
// (pandas' default). Column labels kept as pickled attributes go through the
// data-only pickle reader, so nothing in a file can run code.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::pandas_hdf {

// A frame with numeric cells; columns of other kinds read as all absent.
struct Frame {
  std::size_t column_levels = 0;
  std::vector<std::vector<json::Value>> columns;  // one key per column, one element per level
  std::vector<json::Value> row_labels;            // the row index (null where it cannot be read)
  std::vector<double> cells;                      // row-major, rows x columns
  std::vector<bool> numeric;                      // per column: false means every cell is absent
  double cell(std::size_t row, std::size_t column) const { return cells[row * columns.size() + column]; }
};

struct Stored {
  std::string pandas_type;     // "frame_table", "frame", "series", ...
  std::optional<Frame> frame;  // absent for objects that are no data frame
};

// What pandas raises when a file holds several objects or none it can read
// without a key.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stored objects' keys in the store's order ("/df_with_missing", ...).
std::vector<std::string> store_keys(const std::filesystem::path& path);
// One stored object; std::runtime_error for unreadable files and layouts.
Stored read_key(const std::filesystem::path& path, const std::string& key);
// read_hdf(path) without a key: the file's only object; KeyError otherwise.
Stored read_hdf(const std::filesystem::path& path);

// The same three for a file another program wrote, read in the reader
// program: a crash or a read past the limit is isolated_read::ReadAborted.
std::vector<std::string> outside_store_keys(const std::filesystem::path& path);
Stored outside_read_key(const std::filesystem::path& path, const std::string& key);
Stored outside_read_hdf(const std::filesystem::path& path);

// The byte form the reader program hands back.
std::string encode_stored(const Stored& stored);
Stored decode_stored(std::string_view bytes);

// A frame to store: text column keys (one text per level), row labels 0 to
// n-1, and per column whether its cells are 64-bit integers or reals.
struct FrameToWrite {
  std::vector<std::vector<std::string>> columns;
  std::vector<bool> integer;              // per column
  std::vector<std::vector<double>> rows;  // rows x columns
};
// Stores the frame under key the way pandas' default ("fixed") layout does
// through PyTables, so that both pandas and read_key() read it back: a new
// file written to a temporary sibling and renamed into place.
void write_fixed_frame(const std::filesystem::path& path, const std::string& key, const FrameToWrite& frame);

}  // namespace zorvela::pandas_hdf
