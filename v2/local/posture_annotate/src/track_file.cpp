#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "base/atomic_file.h"
#include "base/large_files.h"
#include "base/path_id.h"
#include "base/read_error.h"
#include "base/same_file.h"
#include "base/track_paths.h"
#include "base/track_reader.h"
#include "common/analysis_manifest.h"
#include "common/argparse.h"
#include "posture_annotate/enrich.h"

namespace zorvela::posture_annotate {

namespace {

namespace stdfs = std::filesystem;

void write_replacing(const std::string& path, std::string_view text) { track_paths::write_track_file(path, text); }

// The document written out as it is dumped, without its whole text in memory.
void write_replacing_pieces(const std::string& path, const json::Value& document) {
  track_paths::write_track_file_pieces(
      path, [&](const fs::AtomicPieceSink& sink) { json::dump_pieces(document, json::indented(2, false), sink); });
}

using Span = track_reader::RowSpan;
using track_reader::MemberSpan;

std::string read_span(std::ifstream& in, const Span& span) {
  std::string text;
  if (!track_reader::read_span_text(in, span, text)) throw std::runtime_error("track file changed while it was read");
  return text;
}

struct PieceRead {
  std::vector<MemberSpan> spans;
  std::size_t rows_at = 0;         // the "track_data" member
  std::vector<std::size_t> order;  // its rows (objects) in frame order, as indexes into its elements
  std::size_t unreadable = 0;      // its elements that are no object
};

json::Value read_value(std::ifstream& in, const Span& span) {
  const std::string text = read_span(in, span);
  return json::loads(text);
}

// The rows of the document's "track_data" list, found and put in frame order
// without being kept; absent where the whole-file reading must decide (and
// word the refusal).
std::optional<PieceRead> read_rows_in_pieces(const std::string& track_path) {
  auto spans = track_reader::member_spans(track_path);
  if (!spans) return std::nullopt;
  PieceRead r;
  r.spans = std::move(*spans);
  r.rows_at = r.spans.size();
  for (std::size_t i = 0; i < r.spans.size(); ++i)
    if (r.spans[i].key == "track_data") r.rows_at = i;
  if (r.rows_at == r.spans.size() || !r.spans[r.rows_at].listed) return std::nullopt;
  std::ifstream in(track_path, std::ios::binary);
  std::vector<std::int64_t> keys;
  std::vector<std::size_t> objects;
  try {
    const auto& rows = r.spans[r.rows_at].elements;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const json::Value row = read_value(in, rows[k]);
      if (!row.is_object()) {
        ++r.unreadable;
        continue;
      }
      const json::Value& num = json::member(row, "num");
      keys.push_back(finite_int(pyrepr::from_json(num), 0));
      objects.push_back(k);
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<std::size_t> order(objects.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  r.order.reserve(order.size());
  for (std::size_t i : order) r.order.push_back(objects[i]);
  return r;
}

// The document's rows enriched in frame order, each read from the file and
// handed to `take`; the summary.
json::Value enrich_rows_in_pieces(const std::string& track_path, const PieceRead& read, double fps_fallback,
                                  const std::function<void(const Row&, std::size_t)>& take) {
  std::ifstream in(track_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + track_path);
  Enricher enricher(fps_fallback);
  const auto& rows = read.spans[read.rows_at].elements;
  for (std::size_t i = 0; i < read.order.size(); ++i) {
    Row row = enricher.step(pyrepr::from_json(read_value(in, rows[read.order[i]])), i);
    if (take) take(row, i);
  }
  return enricher.summary();
}

// The enriched document, each member read from the file and written out in
// turn: the text of the document the whole-file reading would have written.
// `known` is the summary when a member before the rows needs it; else the
// summary is made as the rows are written. Returns the summary written.
json::Value write_enriched_in_pieces(const std::string& track_path, const std::string& target, const PieceRead& read,
                                     const std::optional<json::Value>& known, double fps_fallback) {
  json::Value summary = known ? *known : json::Value();
  stdfs::path parent = stdfs::path(target).parent_path();
  if (!parent.empty()) stdfs::create_directories(parent);
  std::ifstream in(track_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + track_path);
  const json::WriteOptions form = json::indented(2, false);
  // Published like the whole document: the frame index made anew, and the
  // identity corrections kept only when the track is the same one.
  track_paths::write_track_file_pieces(target, [&](const fs::AtomicPieceSink& sink) {
    std::string piece = "{";
    auto flush = [&] {
      if (piece.size() >= (1u << 20)) {
        sink(piece);
        piece.clear();
      }
    };
    // The value's text as it stands inside the document at that depth, in pieces.
    auto value_at = [&](const json::Value& value, int depth) {
      const std::string pad(static_cast<std::size_t>(2 * depth), ' ');
      json::dump_pieces(value, form, [&](std::string_view text) {
        for (char c : text) {
          piece += c;
          if (c == '\n') piece += pad;
        }
        flush();
      });
    };
    bool first = true, summary_written = false;
    auto member = [&](const std::string& key) {
      piece += first ? "\n  " : ",\n  ";
      first = false;
      piece += json::dumps(json::Value(key), form);
      piece += ": ";
    };
    auto list = [&](std::size_t count, const std::function<void(std::size_t)>& element) {
      if (count == 0) {
        piece += "[]";
        return;
      }
      piece += "[";
      for (std::size_t k = 0; k < count; ++k) {
        piece += k ? ",\n    " : "\n    ";
        element(k);
      }
      piece += "\n  ]";
    };
    for (std::size_t i = 0; i < read.spans.size(); ++i) {
      const MemberSpan& m = read.spans[i];
      member(m.key);
      if (i == read.rows_at) {
        piece += read.order.empty() ? "[]" : "[";
        json::Value made = enrich_rows_in_pieces(track_path, read, fps_fallback, [&](const Row& row, std::size_t k) {
          piece += k ? ",\n    " : "\n    ";
          value_at(pyrepr::to_json(row), 2);
        });
        if (!read.order.empty()) piece += "\n  ]";
        if (!known) summary = std::move(made);
      } else if (m.key == "postureAnnotate") {
        value_at(summary, 1);
        summary_written = true;
      } else if (m.listed) {
        // One identity at a time, its text let go before it is written.
        list(m.elements.size(), [&](std::size_t k) { value_at(read_value(in, m.elements[k]), 2); });
      } else {
        value_at(read_value(in, m.value), 1);
      }
      flush();
    }
    if (!summary_written) {
      member("postureAnnotate");
      value_at(summary, 1);
    }
    piece += "\n}";
    sink(piece);
  });
  return summary;
}

}  // namespace

json::Value enrich_track_file(const std::string& track_path, const EnrichFileOptions& options) {
  // The manifest is saved last: named like the track (or its output) it
  // would replace the enriched rows with the manifest's blocks.
  if (options.manifest_path)
    fs::refuse_output_over_input(
        {{"manifest_path", *options.manifest_path}},
        {{"track_path", track_path}, {"output_path", options.output_path.value_or(track_path)}});
  // A JSON document is read a member at a time where it can be.
  std::optional<PieceRead> pieces = read_rows_in_pieces(track_path);
  TrackRows read = pieces ? TrackRows() : load_track_rows(track_path);
  std::error_code size_error;
  const bool had_bytes = stdfs::file_size(track_path, size_error) > 0 && !size_error;
  // The rows are in read.rows now; the document keeps the list's place only.
  if (read.document && read.document->is_object() && read.document->contains("track_data"))
    (*read.document)["track_data"] = json::Value::array();
  const std::size_t row_count = pieces ? pieces->order.size() : read.rows.size();
  if (had_bytes && row_count == 0)
    throw std::runtime_error("Refusing to overwrite non-empty track with zero parsed rows: " + track_path);
  // Rewriting a partly readable file would drop the records we could not read.
  if ((pieces ? pieces->unreadable : read.unreadable) > 0)
    throw std::runtime_error("Refusing to overwrite track with unreadable records: " + track_path);

  // The manifest is checked before the track is touched: one that no longer
  // reads as an object holds other steps' blocks we must not erase.
  std::optional<manifest::Loaded> loaded_manifest;
  if (options.manifest_path) {
    loaded_manifest = manifest::load(*options.manifest_path);
    if (loaded_manifest->unreadable_bytes)
      throw std::runtime_error("Analysis manifest is not a readable JSON object: " + *options.manifest_path);
  }

  const std::string target = options.output_path.value_or(track_path);
  Enriched enriched;
  if (pieces) {
    // Where the document holds a summary before its rows, the rows are
    // enriched once for it and again as they are written.
    std::optional<json::Value> known;
    for (std::size_t i = 0; i < pieces->rows_at; ++i)
      if (pieces->spans[i].key == "postureAnnotate")
        known = enrich_rows_in_pieces(track_path, *pieces, options.fps_fallback, nullptr);
    enriched.summary = write_enriched_in_pieces(track_path, target, *pieces, known, options.fps_fallback);
  } else {
    enriched = enrich_track_rows(read.rows, options.fps_fallback);
    std::vector<Row>().swap(read.rows);
  }
  if (pieces) {
    // written above
  } else if (read.document) {
    json::Value document = std::move(*read.document);
    json::Value rows = json::Value::array();
    rows.get_ref<json::Value::array_t&>().reserve(enriched.rows.size());
    for (const Row& row : enriched.rows) rows.push_back(pyrepr::to_json(row));
    document["track_data"] = std::move(rows);
    document["postureAnnotate"] = enriched.summary;
    write_replacing_pieces(target, document);
  } else {
    write_replacing(target, serialize_legacy_rows(enriched.rows));
  }

  json::Value result = json::Value::object();
  result["schema"] = RESULT_SCHEMA;
  result["track_path"] = track_path;
  result["output_path"] = target;
  result["summary"] = enriched.summary;
  if (options.manifest_path) {
    json::Value& m = loaded_manifest->document;
    m["posture_annotate"] = enriched.summary;
    m["body_state_enrichment_source"] = ENRICHMENT_SOURCE;
    manifest::save(*options.manifest_path, *loaded_manifest);
    result["analysis_manifest_path"] = *options.manifest_path;
  }
  return result;
}

int main(const std::vector<std::string>& args, const std::string& prog) {
  argparse::ArgumentParser parser(prog, "Apply native Zorvela body-state enrichment to a .track artifact.");
  parser.add_argument(argparse::Argument::option({"--track"}).required_option());
  parser.add_argument(argparse::Argument::option({"--output"}).with_default(std::string()));
  parser.add_argument(argparse::Argument::option({"--manifest"}).with_default(std::string()));
  parser.add_argument(argparse::Argument::option({"--fps-fallback"}).typed(argparse::Type::Float).with_default(30.0));
  argparse::Namespace ns;
  if (auto status = parser.parse_or_exit(args, ns)) return *status;

  const std::string track = ns.str("track");
  json::Value printed;
  try {
    EnrichFileOptions options;
    if (!ns.str("output").empty()) options.output_path = zorvela::resolve_path_text(ns.str("output"));
    if (!ns.str("manifest").empty()) options.manifest_path = zorvela::resolve_path_text(ns.str("manifest"));
    options.fps_fallback = ns.number("fps_fallback");
    printed = enrich_track_file(zorvela::resolve_path_text(track), options);
  } catch (const std::exception& e) {
    printed = json::Value::object();
    printed["schema"] = RESULT_SCHEMA;
    printed["status"] = "failed";
    printed["track_path"] = zorvela::resolve_path_text(track);
    // A file that cannot be read is named in the file system's own words.
    const auto* unread = dynamic_cast<const fs::ReadError*>(&e);
    std::string message = unread && unread->code() ? fs::os_error_message(unread->code(), unread->path()) : e.what();
    printed["error"] = message.empty() ? std::string("enrichment failed") : message;
  }
  // The printed object says whether it failed: the status is 0 either way.
  std::cout << json::dumps(printed, json::indented(2, false)) << "\n" << std::flush;
  return 0;
}

}  // namespace zorvela::posture_annotate
