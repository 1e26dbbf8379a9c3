#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "base/atomic_file.h"
#include "base/large_files.h"
#include "base/same_file.h"
#include "common/analysis_manifest.h"
#include "common/argparse.h"
#include "posture_annotate/enrich.h"
#include "base/path_id.h"
#include "base/track_paths.h"

namespace zorvela::posture_annotate {

namespace {

namespace stdfs = std::filesystem;

void write_replacing(const std::string& path, std::string_view text) { track_paths::write_track_file(path, text); }

// The document written out as it is dumped, without its whole text in memory.
void write_replacing_pieces(const std::string& path, const json::Value& document) {
  track_paths::write_track_file_pieces(
      path, [&](const fs::AtomicPieceSink& sink) { json::dump_pieces(document, json::indented(2, false), sink); });
}

}  // namespace

json::Value enrich_track_file(const std::string& track_path, const EnrichFileOptions& options) {
  // The manifest is saved last: named like the track (or its output) it
  // would replace the enriched rows with the manifest's blocks.
  if (options.manifest_path)
    fs::refuse_output_over_input({{"manifest_path", *options.manifest_path}},
                                 {{"track_path", track_path}, {"output_path", options.output_path.value_or(track_path)}});
  TrackRows read = load_track_rows(track_path);
  std::error_code size_error;
  const bool had_bytes = stdfs::file_size(track_path, size_error) > 0 && !size_error;
  // The rows are in read.rows now; the document keeps the list's place only.
  if (read.document && read.document->is_object() && read.document->contains("track_data"))
    (*read.document)["track_data"] = json::Value::array();
  if (had_bytes && read.rows.empty())
    throw std::runtime_error("Refusing to overwrite non-empty track with zero parsed rows: " + track_path);
  // Rewriting a partly readable file would drop the records we could not read.
  if (read.unreadable > 0)
    throw std::runtime_error("Refusing to overwrite track with unreadable records: " + track_path);

  // The manifest is checked before the track is touched: one that no longer
  // reads as an object holds other steps' blocks we must not erase.
  std::optional<manifest::Loaded> loaded_manifest;
  if (options.manifest_path) {
    loaded_manifest = manifest::load(*options.manifest_path);
    if (loaded_manifest->unreadable_bytes)
      throw std::runtime_error("Analysis manifest is not a readable JSON object: " + *options.manifest_path);
  }

  Enriched enriched = enrich_track_rows(read.rows, options.fps_fallback);
  const std::string target = options.output_path.value_or(track_path);
  if (read.document) {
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
  bool failed = false;
  try {
    EnrichFileOptions options;
    if (!ns.str("output").empty()) options.output_path = zorvela::resolve_path_text(ns.str("output"));
    if (!ns.str("manifest").empty()) options.manifest_path = zorvela::resolve_path_text(ns.str("manifest"));
    options.fps_fallback = ns.number("fps_fallback");
    printed = enrich_track_file(zorvela::resolve_path_text(track), options);
  } catch (const std::exception& e) {
    failed = true;
    printed = json::Value::object();
    printed["schema"] = RESULT_SCHEMA;
    printed["status"] = "failed";
    printed["track_path"] = zorvela::resolve_path_text(track);
    std::string message = e.what();
    printed["error"] = message.empty() ? std::string("enrichment failed") : message;
  }
  std::cout << json::dumps(printed, json::indented(2, false)) << "\n" << std::flush;
  // A failure must not read as success to whoever starts this by hand.
  return failed ? 1 : 0;
}

}  // namespace zorvela::posture_annotate
