#pragma once
// DeepLabCut's HDF5 pose tables (pandas frames with 3 or 4 column levels).
#include <filesystem>
#include <optional>

#include "common/pandas_hdf.h"
#include "pose_import_bridge/csv_parsers.h"

namespace zorvela::pose_import_bridge {

// read_hdf without a key; when that needs a key, the store's object under
// "df_with_missing" (leading and trailing "/" ignored), else its first key.
pandas_hdf::Stored _read_pandas_hdf(const std::filesystem::path& path);

std::optional<PoseParse> _parse_dlc_hdf(const std::filesystem::path& path);

}  // namespace zorvela::pose_import_bridge
