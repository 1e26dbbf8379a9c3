#pragma once
// MATLAB files (levels 4 and 5) read into stored values the way a script
// loading them with simplified cells sees them: the variables in file order
// after the reader's own "__header__", "__version__" and "__globals__" keys;
// structures as maps in field order (arrays of structures as lists of maps);
// other cells as generic arrays; char arrays as texts; every length-1 axis
// squeezed and single elements as plain numbers, booleans and texts; empty
// arrays as empty one-axis float arrays. Sparse matrices, function handles
// and objects are opaque values. Nothing in a file is run.
#include <filesystem>

#include "common/ndarray.h"

namespace zorvela::mat_file {

// std::runtime_error for files that are no MATLAB file of these levels; the
// HDF5-based level 7.3 is refused too, so callers can read it as HDF5.
ndarray::Data load(const std::filesystem::path& path);
// load() of a file another program wrote, in the reader program: matio can
// spend without bound on a damaged file, so a crash or a read past the limit
// ends as isolated_read::ReadAborted naming the file.
ndarray::Data outside_load(const std::filesystem::path& path);

}  // namespace zorvela::mat_file
