#pragma once
// DANNCE predictions: MATLAB or HDF5 files holding many named arrays, of
// which the keypoint series (frame, point, x/y/z) is found by name and shape.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/ndarray.h"
#include "pose_import_bridge/csv_parsers.h"

namespace zorvela::pose_import_bridge {

// (name inside the file, stored value), in file order.
using Entry = std::pair<std::string, ndarray::Data>;

// Maps joined with ".", list and small generic-array positions as "[i]".
std::vector<Entry> _iter_nested_entries(const ndarray::Data& value, const std::string& prefix = "");
// One entry per readable dataset, names without a leading "/".
std::vector<Entry> _load_hdf5_entries(const std::filesystem::path& path);
// ".h5"/".hdf5" through HDF5; anything else as MATLAB, then as HDF5 when that fails.
std::vector<Entry> _load_dannce_mat_entries(const std::filesystem::path& path);

// The non-empty trimmed texts of any stored value, in stored order.
std::vector<std::string> _string_list_from_value(const ndarray::Data& value);

std::set<std::int64_t> _find_dannce_frame_length_hints(const std::vector<Entry>& entries);
// The value as (frames, points, 3) doubles, or nullopt.
std::optional<ndarray::Array> _normalize_dannce_keypoint_array(const ndarray::Data& value,
                                                               const std::set<std::int64_t>& frame_length_hints);
std::vector<std::string> _extract_dannce_point_names(const std::vector<Entry>& entries, std::size_t point_count);
// Only the lengths of the first two axes are read.
std::int64_t _score_dannce_candidate(const std::string& name, const std::vector<std::size_t>& shape);

std::optional<PoseParse> _parse_dannce_mat(const std::filesystem::path& path);

}  // namespace zorvela::pose_import_bridge
