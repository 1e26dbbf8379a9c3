#pragma once
// Every dataset of an HDF5 file as a stored value, the way a script walking
// the file with its recursive visit sees them: depth first, the members of
// each group in increasing name order, each object once, names relative to
// the root ("predictions/com"). Numbers are read as doubles (NumPy's type
// name kept), fixed-length strings as bytes, variable-length strings as
// bytes (ASCII) or texts (UTF-8), the boolean enum as booleans; scalar
// datasets give single values. Records and references are opaque values.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ndarray.h"

namespace zorvela::hdf5_data {

using Entry = std::pair<std::string, ndarray::Data>;

// std::runtime_error "Unable to open file (<the library's reason>)" when the
// file cannot be opened as HDF5; a dataset that cannot be read is left out.
std::vector<Entry> dataset_entries(const std::filesystem::path& path);
// The same for a file another program wrote, read in the reader program: a
// crash or a read past the limit is isolated_read::ReadAborted.
std::vector<Entry> outside_dataset_entries(const std::filesystem::path& path);

// Objects looked up by name, for readers that want a few of them: a map from
// each name the file has to
//   "kind": "dataset", or "other" for a group or anything else;
//   "readable": false when the dataset could not be read;
//   "class": "integer", "float", "string" or "other";
//   "content": the whole dataset as an array (numbers as doubles; fixed-length
//     texts as bytes with their padding; variable-length texts as read);
//   "attributes": name to an array of the same forms (a 0-d array for a
//     scalar attribute), or an opaque value for attributes of other kinds
//     ("unreadable attribute" for one that could not be read).
// std::runtime_error "Unable to open file (...)" as dataset_entries().
ndarray::Data named_objects(const std::filesystem::path& path, const std::vector<std::string>& names);
ndarray::Data outside_named_objects(const std::filesystem::path& path, const std::vector<std::string>& names);

// std::runtime_error when a dataset declares more elements than the bytes it
// has stored can hold (compressed data allowed its best ratio), so a damaged
// extent is refused before anything is allocated for it.
void check_stored_size(std::int64_t dataset_id, std::uint64_t elements);
// The element count of a shape, std::runtime_error when it overflows.
std::uint64_t checked_count(const std::vector<unsigned long long>& extent);

// The byte forms the reader program hands back.
std::string encode_entries(const std::vector<Entry>& entries);
std::vector<Entry> decode_entries(std::string_view bytes);

}  // namespace zorvela::hdf5_data
