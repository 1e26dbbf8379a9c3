/*
 * Reads a track artifact, from memory or from a file, into rows, and writes rows back in the
 * legacy text form. Both readers go through rows_of, which takes either one JSON document or a run
 * of brace records and counts the records it cannot read in `unreadable`, so that the caller
 * decides whether to go on. The remaining helpers turn loosely typed row values into numbers or
 * plain text.
 */
#include "posture_annotate/track_rows.h"

#include <cmath>
#include <stdexcept>

#include "base/text.h"
#include "base/time.h"
#include "base/track_reader.h"

namespace zorvela::posture_annotate {

namespace {

// The rows of a document's "track_data" list, then the document itself; a
// document without one is refused.
void take_document_rows(TrackRows& out, json::Value&& document, const std::string& track_path) {
  const json::Value& track_data = json::member(document, "track_data");
  if (!track_data.is_array()) throw std::runtime_error("JSON track artifact has no track_data list: " + track_path);
  out.rows.reserve(track_data.size());
  std::size_t taken = 0;
  track_reader::for_each_row(track_data, [&](const json::Value& row) {
    out.rows.push_back(pyrepr::from_json(row));
    ++taken;
  });
  // An element that is no row counts against the file.
  out.unreadable += track_data.size() - taken;
  // Moved last: track_data refers into the document, and the loop and the count above still need
  // it.
  out.document = std::move(document);
}

// The file's or text's reading as rows: the document's, or each record
// evaluated; a record that is no row, and braces left unbalanced, count
// against the file.
template <class Read>
TrackRows rows_of(const std::string& track_path, Read&& read) {
  TrackRows out;
  track_reader::DocumentOrRecords got = read([&out](std::string_view record) {
    if (auto row = evaluate_record(record)) out.rows.push_back(std::move(*row));
    else ++out.unreadable;
  });
  if (got.document) take_document_rows(out, std::move(*got.document), track_path);
  if (got.unbalanced) ++out.unreadable;
  return out;
}

}  // namespace

std::vector<std::string_view> split_legacy_track_records(std::string_view content) {
  return track_reader::balanced_brace_records(content);
}

std::optional<Row> evaluate_record(std::string_view record) {
  pyrepr::ParseOptions options;
  options.plain_only = true;
  options.numpy_scalars = true;
  options.max_depth = kMaxRecordDepth;
  // A record that fails to parse gives no row, so one bad record does not stop the rest.
  try {
    Row value = pyrepr::parse(record, options);
    if (!value.is_dict()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TrackRows read_track_text(std::string_view bytes, const std::string& track_path) {
  return rows_of(track_path, [bytes](const auto& record) { return track_reader::document_or_records(bytes, record); });
}

TrackRows load_track_rows(const std::string& track_path) {
  return rows_of(track_path, [&track_path](const auto& record) {
    return track_reader::file_document_or_records(track_path, record);
  });
}

// Each row's repr is quoted again as a string, so the text is a comma-separated run of string
// literals with a closing comma; no rows give an empty text.
std::string serialize_legacy_rows(const std::vector<Row>& rows) {
  std::string out;
  std::string row_text;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    row_text.clear();
    pyrepr::append_repr(row_text, rows[i]);
    if (i > 0) out += ", ";
    out += pyrepr::repr_str(row_text);
  }
  if (!rows.empty()) out += ",";
  return out;
}

std::optional<double> finite_float(const Row& value, std::optional<double> fallback) {
  std::optional<double> d;
  switch (value.kind()) {
    case pyrepr::Kind::Bool:
    case pyrepr::Kind::Int:
    case pyrepr::Kind::Float:
    case pyrepr::Kind::Str:
    case pyrepr::Kind::NumpyBool:
    case pyrepr::Kind::NumpyInt:
    case pyrepr::Kind::NumpyFloat: d = pyrepr::to_float(value); break;
    default: break;
  }
  // Text such as "inf" converts to a number yet still ends in the fallback.
  if (!d || !std::isfinite(*d)) return fallback;
  return d;
}

std::int64_t finite_int(const Row& value, std::int64_t fallback) {
  auto d = finite_float(value);
  if (!d) return fallback;
  // Drops the fraction towards zero, so -2.7 gives -2. The bounds tested next are 2^63 either way,
  // and they must be tested before the cast, which is undefined for a double out of range.
  double t = std::trunc(*d);
  // int() of a huge float is a huge integer; clamp where ours cannot hold it.
  if (t >= 9.2233720368547758e18) return INT64_MAX;
  if (t <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(t);
}

std::vector<double> parse_csv_number_list(const Row& value) {
  std::vector<double> out;
  if (!value.is_str()) return out;
  std::string_view s = value.as_str();
  std::size_t start = 0;
  while (true) {
    std::size_t comma = s.find(',', start);
    std::string_view piece = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Unreadable pieces are dropped without leaving a gap: "1,x,3" gives {1, 3}, so values may no
    // longer pair with those of another list.
    if (auto d = finite_float(Row(text::py_strip(piece)))) out.push_back(*d);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string normalize_text(const Row& value) {
  std::string s = pyrepr::truthy(value) ? pyrepr::str(value) : std::string();
  // Stripped before the replacement, or outer spaces would turn into underscores; "No detection"
  // ends as "no_detection".
  s = text::py_lower(text::py_strip(s));
  for (char& c : s)
    if (c == '-' || c == ' ') c = '_';
  return s;
}

std::string utc_now_iso() { return time::utc_iso_python(); }

// Signed change, with an exact half turn given as -180. From 170 to -170, a is -160, m becomes 200
// and the result is 20.
std::optional<double> angle_delta_degrees(std::optional<double> previous, std::optional<double> current) {
  if (!previous || !current) return std::nullopt;
  double a = *current - *previous + 180.0;
  // Python's float %: the remainder takes the divisor's sign.
  double m = std::fmod(a, 360.0);
  if (m != 0.0 && m < 0.0) m += 360.0;
  if (m == 0.0) m = 0.0;  // +0.0 whatever fmod gave, as Python does
  return m - 180.0;
}

}  // namespace zorvela::posture_annotate
