#pragma once
// Reading the track files of every lane (JSON track documents, legacy
// literal records, the plate lanes' per-row records) as rows, and writing
// rows back as legacy record text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "common/pyrepr.h"

namespace zorvela::posture_annotate {

using Row = pyrepr::Value;

struct TrackRows {
  // Rows in file order; each a copy of the mapping read.
  std::vector<Row> rows;
  // The parsed document when the file was one JSON track document.
  std::optional<json::Value> document;
  // Records (or track_data elements) that held something other than a
  // readable mapping, and braces left unbalanced; the rows above lack them.
  std::size_t unreadable = 0;
};

// Nesting bound of one legacy record; deeper records are unreadable.
inline constexpr int kMaxRecordDepth = 200;

// Reads the whole file. A missing or unreadable file throws
// std::runtime_error; a JSON document without a track_data list throws
// "JSON track artifact has no track_data list: <path>".
TrackRows load_track_rows(const std::string& track_path);
// The same on text already read (bytes as in the file).
TrackRows read_track_text(std::string_view bytes, const std::string& track_path);

// The "{...}" pieces of legacy text, cut by counting braces.
std::vector<std::string_view> split_legacy_track_records(std::string_view content);

// One record text as a row: a mapping literal made only of texts, numbers,
// True/False/None, lists, tuples and dicts; nullopt for anything else.
std::optional<Row> evaluate_record(std::string_view record);

// Rows as one chunk of legacy text: each row's repr quoted as a text, joined
// by ", ", with a final ",".
std::string serialize_legacy_rows(const std::vector<Row>& rows);

// Value helpers of the enrichment, with Python's conversion rules.
std::optional<double> finite_float(const Row& value, std::optional<double> fallback = std::nullopt);
std::int64_t finite_int(const Row& value, std::int64_t fallback = 0);
std::vector<double> parse_csv_number_list(const Row& value);
std::string normalize_text(const Row& value);
std::string utc_now_iso();
std::optional<double> angle_delta_degrees(std::optional<double> previous, std::optional<double> current);

}  // namespace zorvela::posture_annotate
