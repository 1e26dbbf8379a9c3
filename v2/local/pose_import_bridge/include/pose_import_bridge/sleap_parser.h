#pragma once
// SLEAP analysis HDF5 files: one numeric "tracks" array (frame, track, node,
// coordinate in any axis order) with optional node and track names.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pose_import_bridge/csv_parsers.h"

namespace zorvela::pose_import_bridge {

// "frame", "track", "node", "xy", or nullopt.
std::optional<std::string> _classify_sleap_dim(const std::string& token);

// Row-major doubles of shape (frames, tracks, nodes, 2).
struct TracksArray {
  std::array<std::size_t, 4> shape{};
  std::vector<double> values;
};
// The stored array (row-major, any four-axis order) as frame, track, node, xy;
// nullopt when the axes cannot be told apart; std::runtime_error when values
// holds fewer or more numbers than shape declares. Without labels, an array
// that fits the tool's own layout (tracks, xy, nodes, frames) is read as that.
std::optional<TracksArray> _normalize_sleap_tracks_array(const std::vector<double>& values,
                                                         const std::vector<std::size_t>& shape,
                                                         const std::vector<std::string>& dims,
                                                         std::optional<std::int64_t> node_count,
                                                         std::optional<std::int64_t> track_count);

// Labels of a comma or blank separated text, or of a JSON array text, lower-cased.
std::vector<std::string> dims_from_text(const std::string& text);

// nullopt for a file of another kind, without a usable point, or whose
// "tracks" array's axes cannot be told apart.
std::optional<PoseParse> _parse_sleap_analysis_hdf(const std::filesystem::path& path);

}  // namespace zorvela::pose_import_bridge
