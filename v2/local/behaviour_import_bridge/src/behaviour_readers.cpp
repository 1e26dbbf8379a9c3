/*
 * Turns behaviour result files, CSV or JSON, into one JSON summary of labels or patterns with
 * counts and percentage shares. The two import parsers choose a reader by file extension, bring
 * the layout down to an array of row objects, and hand that array to a summariser that merges
 * equal rows, sorts them and computes the shares. A classification table without a label column
 * takes a detour: its numeric columns compete frame by frame, and each winner becomes a row with a
 * count of 1. Calls share no state beyond the constant candidate lists, and input with nothing
 * usable ends in an exception, not an empty summary.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/rounding.h"
#include "base/text.h"
#include "behaviour_import_bridge/behaviour_import.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "freeswim_bridge/helpers.h"
#include "pose_import_bridge/pose_values.h"

namespace zorvela::behaviour_import_bridge {

namespace sfs = std::filesystem;
namespace pib = pose_import_bridge;
using json::Value;

// Entries must stay lower case: the metadata check compares them with a stripped, lowered header,
// so an entry with a capital would never match there.
const std::vector<std::string> FRAME_COLUMN_CANDIDATES = {"frame", "frame_idx", "frame_index", "frame_number", "index"};
const std::vector<std::string> LABEL_COLUMN_CANDIDATES = {"label", "event", "behavior", "class", "classification"};
const std::vector<std::string> PATTERN_ID_COLUMN_CANDIDATES = {"pattern_id", "motif_id", "syllable", "state_id",
                                                               "cluster_id"};
const std::vector<std::string> PATTERN_LABEL_COLUMN_CANDIDATES = {"pattern_label", "motif_label", "syllable_label",
                                                                  "state_label", "cluster_label"};
const std::vector<std::string> COUNT_COLUMN_CANDIDATES = {"count", "frames", "frame_count"};
const std::vector<std::string> SCORE_COLUMN_CANDIDATES = {"score", "confidence", "likelihood", "probability"};

namespace {

std::string lowered_name(const std::string& s) { return text::py_lower(text::py_strip(s)); }

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A missing cell becomes null while an empty one stays an empty string. The text is copied, so the
// value outlives the table row.
Value cell_value(std::optional<std::string_view> cell) { return cell ? Value(std::string(*cell)) : Value(nullptr); }

std::string name_of(const sfs::path& p) { return p.filename().string(); }

// A JSON result read as json.load(open(path)) reads it: the interpreter's own
// errors, a byte-order mark failing the parse.
Value read_json(const sfs::path& path) { return pyerr::load_json_path(path.string()); }

// Only a missing header is an error here. A header with no data rows gives a table without rows,
// which fails later, when the summary finds nothing to count. The file name is appended directly
// to empty_message, so that text must end with its own separator.
Table read_table(const sfs::path& path, const char* empty_message) {
  const std::string text = csv::read_utf8_file(path);
  csv::DictReader reader(text);
  Table t;
  t.fieldnames = reader.fieldnames();
  if (t.fieldnames.empty()) throw std::runtime_error(empty_message + name_of(path));
  for (csv::Row row; reader.next(row);) t.rows.push_back(row);
  return t;
}

// Object elements of a rows array; anything else fails the read.
const Value& object_rows(const Value& rows, const sfs::path& path) {
  // The whole array is checked before any row is used, so one bad element rejects the file. The
  // same array is returned by reference, so the parsed document must outlive the result.
  for (const auto& r : rows)
    if (!r.is_object()) throw std::runtime_error("Behavior rows must be JSON objects: " + name_of(path));
  return rows;
}

}  // namespace

// The view points into the row, so it is valid only as long as the row is.
std::optional<std::string_view> Table::cell(const csv::Row& row, const std::string& field) const {
  // Searching from the end lets the last of several equal headers win: under "count,count" the row
  // "1,2" yields "2". If the row is too short for that column the cell is missing; an earlier
  // duplicate is not tried instead.
  for (std::size_t i = fieldnames.size(); i-- > 0;)
    if (fieldnames[i] == field) return i < row.size() ? std::optional<std::string_view>(row[i]) : std::nullopt;
  return std::nullopt;
}

// Gives no value for input that is not a number, but throws for NaN and infinity, so callers can
// replace the first and must let the second fail. Halves go to the even neighbour: 2.5 gives 2 and
// 3.5 gives 4.
std::optional<std::int64_t> _coerce_int(const Value& value) {
  auto c = pib::_coerce_float(value);
  if (!c) return std::nullopt;
  if (std::isnan(*c)) throw pyerr::value_error("cannot convert float NaN to integer");
  if (std::isinf(*c)) throw pyerr::Error("OverflowError", "cannot convert float infinity to integer");
  // The bound is 2^63, the first double above the int64 range, so the rounding below gets only
  // values that fit. Infinity would pass this test too, which is why it is handled first with its
  // own error.
  if (std::fabs(*c) >= 9.2233720368547758e18)
    throw std::runtime_error("count out of range: " + json::python_float_repr(*c));
  return round_half_even_int(*c);
}

// Removes at most one known prefix and then at most one known suffix, ignoring case but keeping
// the case of what remains. " classifier_Groom_event " is stripped, becomes "Groom_event" and then
// "Groom".
std::string _normalize_behavior_label_from_column(const std::string& field) {
  std::string label(text::py_strip(field));
  std::string lowered = text::py_lower(label);
  for (const char* p :
       {"probability_", "prob_", "prediction_", "classification_", "classifier_", "behavior_", "event_"}) {
    const std::string prefix(p);
    // The affix must be shorter than the label, so a header made of nothing else is not emptied:
    // "prob_" stays whole here and ends as "prob" once its separator is trimmed.
    if (lowered.rfind(prefix, 0) == 0 && prefix.size() < label.size()) {
      label = label.substr(prefix.size());
      lowered = text::py_lower(label);
      break;
    }
  }
  for (const char* s :
       {"_probability", "_prob", "_prediction", "_classification", "_classifier", "_behavior", "_event"}) {
    const std::string suffix(s);
    if (lowered.ends_with(suffix) && suffix.size() < label.size()) {
      label = label.substr(0, label.size() - suffix.size());
      break;
    }
  }
  // Separators left at either end are trimmed. A header of separators alone, such as "---", is
  // returned as it stands, and a blank header gives an empty string, which the wide parser skips.
  const auto first = label.find_first_not_of(" ._-");
  if (first == std::string::npos) return std::string(text::py_strip(field));
  return label.substr(first, label.find_last_not_of(" ._-") - first + 1);
}

// Tells tracking and bookkeeping columns from behaviour columns by header alone. Fixed names must
// match the whole header, so "time" is metadata and "time_ms" is not. Coordinate suffixes include
// their separator, so "Tail x" matches and "Tailx" does not.
bool _is_wide_behavior_metadata_column(const std::string& field) {
  const std::string lowered = lowered_name(field);
  for (const auto& f : FRAME_COLUMN_CANDIDATES)
    if (lowered == f) return true;
  for (const char* exact : {"video", "timestamp", "time", "file", "filename"})
    if (lowered == exact) return true;
  for (const char* suffix : {"_x", "_y", "_z", ".x", ".y", ".z", " x", " y", " z"})
    if (lowered.ends_with(suffix)) return true;
  // Tokens match anywhere in the header, so "behavior_speed" is metadata in spite of its prefix.
  for (const char* token :
       {"bodypart", "body_part", "centroid", "distance", "angle", "velocity", "speed", "acceleration"})
    if (contains(lowered, token)) return true;
  return false;
}

// Rounding to six decimals absorbs noise from written floats: 0.9999996 becomes 1 and passes,
// while 0.999999 keeps its value and fails. An empty list is rejected explicitly because all_of
// would accept it.
bool _is_binaryish(const std::vector<double>& values) {
  if (values.empty()) return false;
  return std::all_of(values.begin(), values.end(), [](double v) {
    const double r = round_half_even(v, 6);
    return r == 0.0 || r == 1.0;
  });
}

// NaN fails both comparisons, so a single NaN disqualifies the column.
bool _is_probabilityish(const std::vector<double>& values) {
  if (values.empty()) return false;
  return std::all_of(values.begin(), values.end(), [](double v) { return v >= 0.0 && v <= 1.0; });
}

// Returns null when no column qualifies or no frame holds a number, which lets the caller report
// the missing label column. Otherwise each frame contributes at most one row, so the counts in the
// summary are frame counts.
Value _parse_wide_behavior_classification_csv(const Table& table, const std::optional<std::string>& frame_key,
                                              const std::string& tool_id) {
  // Each header's last column, as a dictionary reader keys a row.
  std::map<std::string, std::size_t> column;
  for (std::size_t i = 0; i < table.fieldnames.size(); ++i) column[table.fieldnames[i]] = i;
  auto number = [&](const csv::Row& row, std::size_t col) -> std::optional<double> {
    if (col >= row.size()) return std::nullopt;
    return pib::_coerce_float(Value(row[col]));
  };
  struct Candidate {
    // Runs parallel to table.rows: a cell without a number keeps an empty entry, so the row index
    // can be used directly further down.
    std::vector<std::optional<double>> cells;  // each row's number, read once
    std::string label;
    const char* kind;
  };
  std::vector<Candidate> candidates;
  std::set<std::string> seen;
  for (const auto& field : table.fieldnames) {
    // A repeated header is considered once, at its first appearance, but its data comes from the
    // last column of that name because the map above kept the later index.
    if (!seen.insert(field).second || _is_wide_behavior_metadata_column(field)) continue;
    const std::size_t col = column.at(field);
    std::vector<std::optional<double>> cells;
    cells.reserve(table.rows.size());
    std::vector<double> values;
    for (const auto& row : table.rows) {
      cells.push_back(number(row, col));
      if (cells.back()) values.push_back(*cells.back());
    }
    if (values.empty()) continue;
    const std::string lowered = lowered_name(field);
    const std::string label = _normalize_behavior_label_from_column(field);
    if (label.empty()) continue;
    const char* kind = nullptr;
    // The flag test comes first, so a column of pure zeros and ones is a flag even if its header
    // says probability. Flags need no hint in the header; other numeric columns do, and without
    // one they are ignored. The hint is looked up in the full header since the label may already
    // have lost it.
    if (_is_binaryish(values)) kind = "flag";
    else if (contains(lowered, "prob") && _is_probabilityish(values)) kind = "probability";
    else if (contains(lowered, "classifier") || contains(lowered, "classification") || contains(lowered, "behavior") ||
             contains(lowered, "event"))
      kind = "score";
    if (kind) candidates.push_back({std::move(cells), label, kind});
  }
  if (candidates.empty()) return nullptr;
  std::optional<std::size_t> frame_col;
  if (frame_key && !frame_key->empty() && column.count(*frame_key)) frame_col = column.at(*frame_key);
  // Points into candidates, which is complete by now and must not grow while these pointers are in
  // use.
  struct Scored {
    double value;
    const Candidate* c;
  };
  // Highest value first, then label; a NaN score ranks below every number.
  auto before = [](const Scored& a, const Scored& b) {
    // NaN is ordered explicitly because plain comparisons would treat it as equal to every number,
    // and the sort needs a consistent ordering.
    const bool an = std::isnan(a.value), bn = std::isnan(b.value);
    if (an != bn) return bn;
    if (!an && a.value != b.value) return a.value > b.value;
    return a.c->label < b.c->label;
  };
  Value rows = Value::array();
  std::vector<Scored> scored, positives;
  for (std::size_t index = 0; index < table.rows.size(); ++index) {
    const auto& row = table.rows[index];
    scored.clear();
    positives.clear();
    for (const auto& c : candidates)
      if (const auto& v = c.cells[index]) scored.push_back({*v, &c});
    // A frame with no number in any candidate column adds no row and so stays out of the total.
    if (scored.empty()) continue;
    // Flag values lie within rounding distance of 0 or 1, so 0.5 separates them cleanly.
    for (const auto& s : scored)
      if (std::string_view(s.c->kind) == "flag" && s.value >= 0.5) positives.push_back(s);
    // A raised flag beats every probability or score in the same frame. Only when no flag is
    // raised do all the frame's numbers compete, so with flags at 0 a probability of 0.3 can still
    // name the frame.
    auto& pool = positives.empty() ? scored : positives;
    std::stable_sort(pool.begin(), pool.end(), before);
    Value frame;
    if (frame_key && !frame_key->empty())
      frame = frame_col && *frame_col < row.size() ? Value(row[*frame_col]) : Value(nullptr);
    else frame = static_cast<std::int64_t>(index + 1);
    rows.push_back({{"label", pool.front().c->label}, {"count", 1}, {"score", pool.front().value}, {"frame", frame}});
  }
  if (rows.empty()) return nullptr;
  return _summarize_label_rows(rows, tool_id, "csv_wide_behavior_columns");
}

// Merges rows by exact label text, so "Groom" and "groom" stay apart. Works for single frames and
// for counts already added up, since each row carries its own weight.
Value _summarize_label_rows(const Value& rows, const std::string& tool_id, const std::string& import_format) {
  struct Label {
    std::string name;
    std::int64_t count = 0;
    std::vector<double> scores;
  };
  std::vector<Label> labels;
  std::map<std::string, std::size_t> slot;
  std::vector<std::size_t> score_order;  // labels in the order of their first score
  std::int64_t total = 0;
  for (const auto& row : rows) {
    auto label = freeswim_bridge::_normalize_text(json::member(row, "label"));
    if (!label) continue;
    auto count = _coerce_int(json::member(row, "count"));
    // An absent, unreadable or zero count weighs 1, so a labelled row is never without effect.
    // Negative counts are added as they are.
    const std::int64_t n = !count || *count == 0 ? 1 : *count;
    total += n;
    // The map stores positions, not pointers, because labels may reallocate as it grows; the
    // reference below is taken only after the push.
    auto [it, added] = slot.emplace(*label, labels.size());
    if (added) labels.push_back({*label, 0, {}});
    Label& l = labels[it->second];
    l.count += n;
    if (auto score = pib::_coerce_float(json::member(row, "score"))) {
      if (l.scores.empty()) score_order.push_back(it->second);
      l.scores.push_back(*score);
    }
  }
  // Also keeps the share divisions below from dividing by zero, and guarantees that order.front()
  // exists.
  if (total <= 0 || labels.empty())
    throw std::runtime_error(tool_id + " behavior-classification import did not contain usable labels.");
  // Positions are sorted instead of the labels themselves, so those held in score_order remain
  // correct.
  std::vector<std::size_t> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (labels[a].count != labels[b].count) return labels[a].count > labels[b].count;
    return labels[a].name < labels[b].name;
  });
  // No scores at all gives null, which keeps "not scored" distinct from a mean of 0.
  auto mean = [](const std::vector<double>& v) -> Value {
    if (v.empty()) return nullptr;
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  Value entries = Value::array();
  for (std::size_t i : order)
    entries.push_back({{"label", labels[i].name},
                       {"count", labels[i].count},
                       {"share_pct", static_cast<double>(labels[i].count) / static_cast<double>(total) * 100.0},
                       {"mean_score", mean(labels[i].scores)}});
  // Each score weighs the same here whatever its row's count: scores 0.9 and 0.5 with counts 3 and
  // 1 average 0.7, not 0.8. The fixed order matters because floating-point sums can differ in
  // their last digits when reordered.
  std::vector<double> all_scores;
  for (std::size_t i : score_order)
    all_scores.insert(all_scores.end(), labels[i].scores.begin(), labels[i].scores.end());
  const Label& dominant = labels[order.front()];
  Value out = Value::object();
  out["tool_id"] = tool_id;
  out["import_format"] = import_format;
  out["classified_frame_count"] = total;
  out["dominant_label"] = dominant.name;
  out["dominant_share_pct"] = static_cast<double>(dominant.count) / static_cast<double>(total) * 100.0;
  out["mean_score"] = mean(all_scores);
  out["label_counts"] = std::move(entries);
  return out;
}

// Any extension other than .json, in any case, is read as CSV. JSON must be an array of row
// objects or an object whose label_counts is an array.
Value _parse_behavior_classification_import(const sfs::path& path, const std::string& tool_id) {
  if (text::py_lower(path.extension().string()) == ".json") {
    const Value doc = read_json(path);
    if (doc.is_object() && json::member(doc, "label_counts").is_array()) {
      // Renames mean_score to score, the key the summariser reads, so a summary written in this
      // module's own layout can be imported again. Entries that are not objects are skipped here,
      // unlike in a plain array of rows.
      Value rows = Value::array();
      for (const auto& e : doc.at("label_counts"))
        if (e.is_object())
          rows.push_back({{"label", json::member(e, "label")},
                          {"count", json::member(e, "count")},
                          {"score", json::member(e, "mean_score")}});
      return _summarize_label_rows(rows, tool_id, "json_label_counts");
    }
    if (doc.is_array()) return _summarize_label_rows(object_rows(doc, path), tool_id, "json_rows");
    throw std::runtime_error("Unsupported JSON behavior-classification format: " + name_of(path));
  }
  const Table table = read_table(path, "Empty behavior-classification CSV: ");
  const auto label_col = pib::_find_header_key(table.fieldnames, LABEL_COLUMN_CANDIDATES);
  const auto frame_col = pib::_find_header_key(table.fieldnames, FRAME_COLUMN_CANDIDATES);
  // A missing label column is not yet an error: the table may have one column per behaviour.
  if (!label_col) {
    Value wide = _parse_wide_behavior_classification_csv(table, frame_col, tool_id);
    if (wide.is_null()) throw std::runtime_error("Could not find behavior label column in " + name_of(path) + ".");
    return wide;
  }
  const auto count_col = pib::_find_header_key(table.fieldnames, COUNT_COLUMN_CANDIDATES);
  const auto score_col = pib::_find_header_key(table.fieldnames, SCORE_COLUMN_CANDIDATES);
  Value rows = Value::array();
  // Without a count column each row weighs 1, which counts frames in a table with one row per
  // frame.
  for (const auto& row : table.rows)
    rows.push_back({{"label", cell_value(table.cell(row, *label_col))},
                    {"count", count_col ? cell_value(table.cell(row, *count_col)) : Value(1)},
                    {"score", score_col ? cell_value(table.cell(row, *score_col)) : Value(nullptr)}});
  // In this layout the frame column decides only the reported format name; rows sharing a frame
  // number are all counted.
  return _summarize_label_rows(rows, tool_id, frame_col ? "csv_rows" : "csv_label_counts");
}

// Patterns are keyed by id and label together, so one id under two labels gives two entries. A row
// without a usable id is dropped, while a missing label falls back to the id.
Value _summarize_pattern_rows(const Value& rows, const std::string& tool_id, const std::string& import_format) {
  struct Pattern {
    std::string id, label;
    std::int64_t total = 0;
  };
  std::vector<Pattern> patterns;
  std::map<std::pair<std::string, std::string>, std::size_t> slot;
  std::int64_t frames = 0;
  for (const auto& row : rows) {
    auto id = freeswim_bridge::_normalize_text(json::member(row, "pattern_id"));
    if (!id) continue;
    const std::string label = freeswim_bridge::_normalize_text(json::member(row, "pattern_label")).value_or(*id);
    auto count = _coerce_int(json::member(row, "count"));
    const std::int64_t n = !count || *count == 0 ? 1 : *count;
    frames += n;
    auto [it, added] = slot.emplace(std::make_pair(*id, label), patterns.size());
    if (added) patterns.push_back({*id, label, 0});
    patterns[it->second].total += n;
  }
  if (frames <= 0 || patterns.empty())
    throw std::runtime_error(tool_id + " behavior-discovery import did not contain usable patterns.");
  std::vector<Pattern> order = patterns;
  // Ties are broken by label as text, so "10" sorts before "9".
  std::stable_sort(order.begin(), order.end(), [](const Pattern& a, const Pattern& b) {
    if (a.total != b.total) return a.total > b.total;
    return a.label < b.label;
  });
  const auto share = [&](std::int64_t n) { return static_cast<double>(n) / static_cast<double>(frames) * 100.0; };
  Value entries = Value::array();
  for (const auto& p : order)
    entries.push_back(
        {{"pattern_id", p.id}, {"pattern_label", p.label}, {"count", p.total}, {"share_pct", share(p.total)}});
  // Share of the two largest patterns together, or of the only one. Totals of 10, 10 and 5 give 20
  // of 25, or 80 percent.
  const std::int64_t recurrent = order.size() >= 2 ? order[0].total + order[1].total : order[0].total;
  Value out = Value::object();
  out["tool_id"] = tool_id;
  out["import_format"] = import_format;
  out["pattern_frame_count"] = frames;
  out["dominant_pattern_id"] = order[0].id;
  out["dominant_pattern_label"] = order[0].label;
  out["dominant_pattern_pct"] = share(order[0].total);
  out["recurrent_share_pct"] = share(recurrent);
  out["pattern_counts"] = std::move(entries);
  return out;
}

// Follows the classification import but has no wide layout, so a table with neither an id nor a
// label column fails at once.
Value _parse_behavior_discovery_import(const sfs::path& path, const std::string& tool_id) {
  if (text::py_lower(path.extension().string()) == ".json") {
    const Value doc = read_json(path);
    if (doc.is_object() && json::member(doc, "pattern_counts").is_array()) {
      Value rows = Value::array();
      for (const auto& e : doc.at("pattern_counts"))
        if (e.is_object())
          rows.push_back({{"pattern_id", json::member(e, "pattern_id")},
                          {"pattern_label", json::member(e, "pattern_label")},
                          {"count", json::member(e, "count")}});
      return _summarize_pattern_rows(rows, tool_id, "json_pattern_counts");
    }
    if (doc.is_array()) return _summarize_pattern_rows(object_rows(doc, path), tool_id, "json_rows");
    throw std::runtime_error("Unsupported JSON behavior-discovery format: " + name_of(path));
  }
  const Table table = read_table(path, "Empty behavior-discovery CSV: ");
  const auto id_col = pib::_find_header_key(table.fieldnames, PATTERN_ID_COLUMN_CANDIDATES);
  const auto label_col = pib::_find_header_key(table.fieldnames, PATTERN_LABEL_COLUMN_CANDIDATES);
  const auto count_col = pib::_find_header_key(table.fieldnames, COUNT_COLUMN_CANDIDATES);
  const auto frame_col = pib::_find_header_key(table.fieldnames, FRAME_COLUMN_CANDIDATES);
  if (!id_col && !label_col)
    throw std::runtime_error("Could not find behavior discovery pattern columns in " + name_of(path) + ".");
  // Either column stands in for the other when one is absent. The check above must come first,
  // since it guarantees that the optional dereferenced here holds a value.
  const std::string& ids = id_col ? *id_col : *label_col;
  const std::string& labels = label_col ? *label_col : *id_col;
  Value rows = Value::array();
  for (const auto& row : table.rows)
    rows.push_back({{"pattern_id", cell_value(table.cell(row, ids))},
                    {"pattern_label", cell_value(table.cell(row, labels))},
                    {"count", count_col ? cell_value(table.cell(row, *count_col)) : Value(1)}});
  return _summarize_pattern_rows(rows, tool_id, frame_col ? "csv_rows" : "csv_pattern_counts");
}

}  // namespace zorvela::behaviour_import_bridge
