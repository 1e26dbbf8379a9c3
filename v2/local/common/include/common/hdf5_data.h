#pragma once
// Every dataset of an HDF5 file as a stored value, the way a script walking
// the file with its recursive visit sees them: depth first, the members of
// each group in increasing name order, each object once, names relative to
// the root ("predictions/com"). Numbers are read as doubles (NumPy's type
// name kept), fixed-length strings as bytes, variable-length strings as
// bytes (ASCII) or texts (UTF-8), the boolean enum as booleans; scalar
// datasets give single values. Records and references are opaque values.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/ndarray.h"

namespace zorvela::hdf5_data {

using Entry = std::pair<std::string, ndarray::Data>;

// std::runtime_error "Unable to open file (<the library's reason>)" when the
// file cannot be opened as HDF5; a dataset that cannot be read is left out.
std::vector<Entry> dataset_entries(const std::filesystem::path& path);

}  // namespace zorvela::hdf5_data
