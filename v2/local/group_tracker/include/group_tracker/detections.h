#pragma once
// Reading a detections sidecar (CSV) or a JSON file of detection rows into
// sorted Detection records, and their detector provenance.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "group_tracker/records.h"

namespace zorvela::group_tracker {

// Every row as read; sorted by (frame, x, y), stable. A missing or unreadable
// file, text that is not UTF-8 and malformed JSON (a JSON file with a
// byte-order mark included) raise; rows never do. `rows_read`, when given,
// receives the number of rows the file held, the dropped ones included.
// Without `keep_rows`, a detection's `raw` is left empty: the link reads its
// measures, columns and embedding only, and a long session's rows as read
// were most of what the file took in memory. With `keep_rows` but without
// `whole_rows` the detector columns and a read embedding's text are held
// apart from the rows; with both each `raw` is the row itself, every column
// in the file's order (what Python is given).
std::vector<Detection> load_detections(const std::string& path, std::int64_t* rows_read = nullptr,
                                       bool keep_rows = true, bool whole_rows = false);

// The row as a record, or absent when it has no usable, finite centre.
std::optional<Detection> normalize_detection_row(const Value& row, std::int64_t ordinal);

// The first of `names` the row holds with a value that is neither null nor "".
Value first_present(const Value& row, const std::vector<const char*>& names);
// float() of the value's text with "," read as ".", or `fallback`.
std::optional<double> to_float(const Value& value, std::optional<double> fallback = std::nullopt);
// to_float truncated toward zero; not finite gives `fallback`.
std::optional<std::int64_t> to_int(const Value& value, std::optional<std::int64_t> fallback = std::nullopt);
std::string utc_now();

Value detector_provenance_value(const std::string& field, const Value& value);
Value detector_provenance_from_detection(const Detection& detection);

// RFC 4180-style records as Python's csv module reads them: quoted fields
// with commas and line breaks, doubled quotes, CR / LF / CRLF, empty lines
// skipped. Exposed for tests.
std::vector<std::vector<std::string>> parse_csv_records(std::string_view text);

}  // namespace zorvela::group_tracker
