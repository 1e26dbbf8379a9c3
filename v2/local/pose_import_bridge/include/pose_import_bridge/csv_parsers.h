#pragma once
// Pose result tables in CSV form: DeepLabCut's three header rows, the long
// form with one row per body point, and the headers of wide tables.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::pose_import_bridge {

// Pose frame records (a list) and the parser's metadata.
struct PoseParse {
  json::Value frames;
  json::Value metadata;
};

bool _looks_like_dlc_multiheader(const std::vector<std::vector<std::string>>& rows);
std::optional<PoseParse> _parse_dlc_multiheader_csv(const std::filesystem::path& path);
std::optional<PoseParse> _parse_long_format_csv(const std::filesystem::path& path);
// One row per frame, one column per point and coordinate (nose_x, tail.y, fin_likelihood).
std::optional<PoseParse> _parse_wide_suffix_csv(const std::filesystem::path& path);
// (point name, "x" | "y" | "z" | "score"), or nullopt.
std::optional<std::pair<std::string, std::string>> _split_wide_header(const std::string& header);

// ".txt", ".csv" or ".tsv" as the lowered last suffix.
bool has_table_suffix(const std::filesystem::path& path);
// The point names in ascending code-point order.
json::Value sorted_names(const std::vector<std::string>& names);

}  // namespace zorvela::pose_import_bridge
