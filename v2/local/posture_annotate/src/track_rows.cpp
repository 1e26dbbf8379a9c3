#include "posture_annotate/track_rows.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/large_files.h"
#include "base/text.h"
#include "base/time.h"
#include "base/track_reader.h"

namespace zorvela::posture_annotate {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_json_syntax_error(const std::exception& e) { return dynamic_cast<const json::ParseError*>(&e) != nullptr; }

// The rows of a document's "track_data" list (known to be a list), then the document itself.
void take_document_rows(TrackRows& out, json::Value&& document) {
  const json::Value& track_data = json::member(document, "track_data");
  out.rows.reserve(track_data.size());
  for (const auto& element : track_data) {
    if (element.is_object()) out.rows.push_back(pyrepr::from_json(element));
    else ++out.unreadable;
  }
  out.document = std::move(document);
}

}  // namespace

std::vector<std::string_view> split_legacy_track_records(std::string_view content) {
  return track_reader::balanced_brace_records(content);
}

std::optional<Row> evaluate_record(std::string_view record) {
  pyrepr::ParseOptions options;
  options.plain_only = true;
  options.max_depth = kMaxRecordDepth;
  try {
    Row value = pyrepr::parse(record, options);
    if (!value.is_dict()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TrackRows read_track_text(std::string_view bytes, const std::string& track_path) {
  TrackRows out;
  std::string decoded = text::decode_replace(bytes);
  std::string_view text = text::py_strip(decoded);
  // A byte-order mark is no white space to str.strip(); without this a JSON
  // document that starts with one would be read as a single legacy record.
  while (text.substr(0, kBom.size()) == kBom) text = text::py_strip(text.substr(kBom.size()));
  if (text.empty()) return out;
  if (text.front() == '{') {
    std::optional<json::Value> document;
    try {
      document = json::loads(text);
    } catch (const std::exception& e) {
      if (!is_json_syntax_error(e)) throw;
    }
    if (document) {
      const json::Value& track_data = json::member(*document, "track_data");
      if (!track_data.is_array()) throw std::runtime_error("JSON track artifact has no track_data list: " + track_path);
      take_document_rows(out, std::move(*document));
      return out;
    }
  }
  // Legacy records; a brace left open, or a closing brace with none open,
  // means records were cut wrongly and counts against the file.
  long long depth = 0;
  bool unbalanced = false;
  for (char c : text) {
    if (c == '{') ++depth;
    else if (c == '}' && --depth < 0) unbalanced = true;
  }
  if (depth != 0) unbalanced = true;
  for (std::string_view record : split_legacy_track_records(text)) {
    if (auto row = evaluate_record(record)) out.rows.push_back(std::move(*row));
    else ++out.unreadable;
  }
  if (unbalanced) ++out.unreadable;
  return out;
}

namespace {

// A JSON document read in pieces, so that its text and its tree are not held
// at once; nullopt where read_track_text must decide (other forms, bytes
// that are not UTF-8, text round the document, no row list).
std::optional<TrackRows> streamed_document(const std::string& track_path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(track_path, ec)) return std::nullopt;  // read_file words the refusal
  std::uint64_t start = 0;
  {
    std::ifstream in(track_path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string head(64 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    std::size_t i = 0;
    while (i < head.size()) {
      const auto c = static_cast<unsigned char>(head[i]);
      if (c < 0x80 && text::is_py_space(static_cast<char32_t>(c))) ++i;
      else if (head.compare(i, kBom.size(), kBom) == 0) i += kBom.size();
      else break;
    }
    if (i >= head.size() || head[i] != '{') return std::nullopt;
    start = i;
  }
  json::StreamOptions options;
  options.start = start;
  options.require_utf8 = true;
  std::optional<json::Value> document;
  try {
    document = json::load_file_filtered(
        track_path, [](const std::vector<std::string>&, std::string_view, const json::Value&) { return true; },
        options);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json::Value& track_data = json::member(*document, "track_data");
  if (!track_data.is_array()) return std::nullopt;
  TrackRows out;
  take_document_rows(out, std::move(*document));
  return out;
}

}  // namespace

TrackRows load_track_rows(const std::string& track_path) {
  if (auto streamed = streamed_document(track_path)) return std::move(*streamed);
  return read_track_text(fs::read_file(track_path), track_path);
}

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
  if (!d || !std::isfinite(*d)) return fallback;
  return d;
}

std::int64_t finite_int(const Row& value, std::int64_t fallback) {
  auto d = finite_float(value);
  if (!d) return fallback;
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
    if (auto d = finite_float(Row(text::py_strip(piece)))) out.push_back(*d);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string normalize_text(const Row& value) {
  std::string s = pyrepr::truthy(value) ? pyrepr::str(value) : std::string();
  s = text::py_lower(text::py_strip(s));
  for (char& c : s)
    if (c == '-' || c == ' ') c = '_';
  return s;
}

std::string utc_now_iso() { return time::utc_iso_python(); }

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
