#pragma once
// Uniform cells, frame numbers, point names and column names for the pose
// result parsers.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::pose_import_bridge {

extern const std::vector<std::string> FRAME_COLUMN_CANDIDATES;
extern const std::vector<std::string> POINT_COLUMN_CANDIDATES;
extern const std::vector<std::string> INSTANCE_COLUMN_CANDIDATES;
extern const std::vector<std::string> X_COLUMN_CANDIDATES;
extern const std::vector<std::string> Y_COLUMN_CANDIDATES;
extern const std::vector<std::string> Z_COLUMN_CANDIDATES;
extern const std::vector<std::string> SCORE_COLUMN_CANDIDATES;

// Tools write NaN (or an infinity) for a point they did not find: such a
// point is not there and counts for no animal (SLEAP's parser drops NaN only).
inline bool point_is_present(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// Trimmed, lower case, blanks as "_"; nullopt for blank or non-text values.
std::optional<std::string> _normalize_point_name(const json::Value& value);
// Numbers (booleans included) as they are; text read as Python's float() does.
std::optional<double> _coerce_float(const json::Value& value);
// A usable positive frame number rounded half to even, else fallback_index + 1.
// NaN and positive infinity cannot become an integer: std::invalid_argument.
std::int64_t _coerce_frame_number(const json::Value& value, std::int64_t fallback_index);
// The same for labels that count rows from 0: a label equal to the row's
// position is shifted by one. NaN and both infinities: std::invalid_argument.
std::int64_t _coerce_zero_based_index_frame_number(const json::Value& value, std::int64_t fallback_index);
// The frame numbers of a whole frame column, one per row in order. A column
// that holds a 0 counts from 0, so each of its labels is read plus one;
// otherwise each label stands as _coerce_frame_number reads it. The rule is
// the column's, never a row's, so a gap or a repeat shifts no later row.
std::vector<std::int64_t> frame_numbers_of_column(const std::vector<json::Value>& cells);
// The header (as written) whose trimmed, lower-cased form equals the first
// candidate that occurs; a later header wins a repeated form.
std::optional<std::string> _find_header_key(const std::vector<std::string>& fieldnames,
                                            const std::vector<std::string>& candidates);

}  // namespace zorvela::pose_import_bridge
