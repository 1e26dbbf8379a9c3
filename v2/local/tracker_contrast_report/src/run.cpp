/*
 * Runs the whole comparison of two trackers over the same videos, from the command line to the
 * written reports. main parses the arguments and calls run, which pairs each video's old and new
 * track, measures both and passes the collected rows on to the cohort, statistics and motif steps.
 * The per_video array is the hub: the metric loop reads its columns and adds further ones that the
 * group steps then need, so their order matters. Errors are thrown, and main turns them into a
 * message on stderr and exit code 1.
 */
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/track_paths.h"
#include "base/utf8.h"
#include "common/argparse.h"
#include "common/stats.h"
#include "detail.h"
#include "ethology_engine/group_patterns.h"
#include "tracker_contrast_report/contrast.h"

namespace zorvela::tracker_contrast {

namespace {

namespace stdfs = std::filesystem;

// For fields the run cannot do without: throws with the name of the missing key, where
// json::member is used for optional ones. The result refers into object, which must outlive it.
const Value& required(const Value& object, const std::string& key, const std::string& what) {
  if (!object.is_object()) throw std::invalid_argument(what + " is not an object");
  auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument(what + " has no " + key);
  return *it;
}

Value read_mapping(const stdfs::path& path) {
  std::string text = fs::read_file(path.string());
  // A byte order mark is not part of JSON, so it is cut off before parsing; rfind with position 0
  // tests the start of the text only.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // Tested before the parse so that a wrong encoding is reported as such and not as a syntax
  // error.
  if (!utf8::valid(text)) throw std::invalid_argument("mapping file is not UTF-8 text: " + path.string());
  try {
    return json::loads(text);
  } catch (const json::ParseError& e) {
    // Rethrown with the path added, which the parser does not know, and as the same type the other
    // mapping errors use.
    throw std::invalid_argument("mapping file is not valid JSON (" + std::string(e.what()) + " at line " +
                                std::to_string(e.line()) + " column " + std::to_string(e.column()) +
                                "): " + path.string());
  }
}

// The text that names a track file: a JSON string unchanged, an integer in decimal.
std::string id_text(const Value& id) { return text_form(id); }

// Ids become file names inside the track roots: a separator or ".." would
// reach files outside them, so such a mapping is refused before any read.
void check_video_ids(const Value& videos) {
  if (!videos.is_array()) return;
  for (const auto& video : videos) {
    // Entries of the wrong shape, or without an id, are passed over here; required stops them
    // later in run with a message of its own.
    if (!video.is_object()) continue;
    for (const char* key : {"oldVideoId", "newVideoId"}) {
      auto it = video.find(key);
      if (it != video.end()) require_safe_path_component(id_text(*it), key);
    }
  }
}

// dict[key] = value: an existing key keeps its place.
void set_member(Value& object, const std::string& key, Value value) { object[key] = std::move(value); }

// Searches from the back, so the last of several groups with one id wins, as in a dict filled in
// order. Returns nullptr if none matches, which the caller must turn into an error.
const Value* find_group(const std::vector<std::pair<Value, const Value*>>& index, const Value& id) {
  for (auto it = index.rbegin(); it != index.rend(); ++it)
    if (it->first == id) return it->second;
  return nullptr;
}

// Copies one level of block under prefixed names: distancePx with the prefix old_trajectory
// becomes old_trajectory_distancePx. Arrays and objects are left out, such as qcStatusCounts, but
// null is a primitive, so an empty measure keeps its column.
void add_block(Value& row, const std::string& prefix, const Value& block) {
  for (auto it = block.begin(); it != block.end(); ++it)
    if (it->is_primitive()) row[prefix + "_" + it.key()] = *it;
}

// The id is a separate argument because one group has different ids in the old and the new
// project.
Value metadata_entry(const Value& group_id, const Value& group) {
  return Value::object({{"groupId", group_id},
                        {"groupName", required(group, "name", "group")},
                        {"groupRole", required(group, "role", "group")}});
}

std::string json_file_text(const Value& value) { return json::dumps(value, json::indented(2, false)) + "\n"; }

void write_output(const stdfs::path& path, const std::string& text) {
  // Through a temporary sibling: a failed run never leaves a torn file.
  fs::atomic_write(path.string(), text);
}

// Ties the name a metric is reported under to the two per-video columns it is taken from.
struct MetricSource {
  std::string metric, old_key, new_key;
};

// The two columns of a metric may differ in name: analysis_distancePxPerMin sets the old
// trajectory against the new analysis coordinates, as the old track has no analysis block. The
// keys must match those add_block forms from its prefix and the measure's name.
std::vector<MetricSource> metric_sources() {
  std::vector<MetricSource> out = {
      {"trajectory_distancePxPerMin", "old_trajectory_distancePxPerMin", "new_trajectory_distancePxPerMin"},
      {"analysis_distancePxPerMin", "old_trajectory_distancePxPerMin", "new_analysis_distancePxPerMin"},
      {"trajectory_coordinateCoveragePct", "old_trajectory_coordinateCoveragePct",
       "new_trajectory_coordinateCoveragePct"},
      {"trajectory_medianSpeedPxPerSec", "old_trajectory_medianSpeedPxPerSec", "new_trajectory_medianSpeedPxPerSec"},
      {"trajectory_p95SpeedPxPerSec", "old_trajectory_p95SpeedPxPerSec", "new_trajectory_p95SpeedPxPerSec"},
      {"behavior_meanSpeedPxPerSec", "old_behavior_meanSpeedPxPerSec", "new_behavior_meanSpeedPxPerSec"},
      {"behavior_meanAngularSpeedDegPerSec", "old_behavior_meanAngularSpeedDegPerSec",
       "new_behavior_meanAngularSpeedDegPerSec"},
      {"behavior_episodesPerMin", "old_behavior_episodesPerMin", "new_behavior_episodesPerMin"},
      {"behavior_transitionsPerMin", "old_behavior_transitionsPerMin", "new_behavior_transitionsPerMin"},
      {"behavior_uniqueTransitionCount", "old_behavior_uniqueTransitionCount", "new_behavior_uniqueTransitionCount"},
  };
  // Adds one metric per state, with the same key pattern that behavior_record writes.
  for (const char* s : STATES) {
    const std::string state = s;
    out.push_back({"behavior_state_" + state + "_pct", "old_behavior_state_" + state + "_pct",
                   "new_behavior_state_" + state + "_pct"});
  }
  return out;
}

// Names stand without the old_ and new_ prefixes, which group_aggregate adds. An entry must also
// be among metric_sources, whose loop in run writes the prefixed columns.
const std::vector<std::string> kGroupMetrics = {
    "behavior_meanSpeedPxPerSec",          "behavior_episodesPerMin",
    "behavior_transitionsPerMin",          "behavior_state_pause_pct",
    "behavior_state_exploratory_swim_pct", "behavior_state_cruise_pct",
    "behavior_state_burst_swim_pct",       "behavior_state_reorientation_pct",
    "trajectory_distancePxPerMin",         "analysis_distancePxPerMin"};

// Flushed line by line, since output to a pipe would otherwise be held back until a buffer fills.
void progress(const std::string& line) { std::cout << line << "\n" << std::flush; }

// Rows without a finite value are left out rather than counted as zero, and null is returned when
// none remain.
Value mean_or_null(const Value& rows, const char* key, bool median) {
  std::vector<double> v;
  for (const auto& row : rows)
    if (auto f = finite(json::member(row, key))) v.push_back(*f);
  if (v.empty()) return nullptr;
  return median ? stats::median(v) : stats::mean(v);
}

// Works in stages: pair the tracks, measure each pair, apply the behaviour model per cohort,
// compare metrics, then summarise groups and motifs. Writing starts only after these, so an error
// in one of them leaves the output directory created but no new reports in it.
int run(const argparse::Namespace& ns, const RowLoader& load_rows) {
  const stdfs::path mapping_path = zorvela::resolve_path(ns.str("mapping"));
  const Value mapping = read_mapping(mapping_path);
  check_video_ids(json::member(mapping, "videos"));
  const stdfs::path old_root = zorvela::resolve_path(ns.str("old_track_root"));
  const stdfs::path new_root = zorvela::resolve_path(ns.str("new_track_root"));
  const stdfs::path model_path = zorvela::resolve_path(ns.str("model_path"));
  const stdfs::path output_dir = zorvela::resolve_path(ns.str("output_dir"));
  stdfs::create_directories(output_dir);
  std::set<std::string> excluded_ids;
  // When the option was not given there is no list to read, so this is asked first.
  if (!ns.is_none("exclude_old_video_id"))
    for (const auto& id : ns.list("exclude_old_video_id")) excluded_ids.insert(id);

  const Value& groups = required(mapping, "groups", "mapping");
  const Value& videos = required(mapping, "videos", "mapping");
  // The pointers refer into mapping, which is const and lives until run returns. Two indexes are
  // needed because old and new ids are separate sets.
  std::vector<std::pair<Value, const Value*>> group_by_old, group_by_new;
  for (const auto& group : groups) {
    group_by_old.emplace_back(required(group, "oldGroupId", "group"), &group);
    group_by_new.emplace_back(required(group, "newGroupId", "group"), &group);
  }

  Value selected = Value::array(), excluded = Value::array();
  for (const auto& video : videos) {
    const Value& old_id = required(video, "oldVideoId", "video");
    const Value& new_id = required(video, "newVideoId", "video");
    const stdfs::path old_track = track_paths::track_file_at(old_root, id_text(old_id));
    const stdfs::path new_track = track_paths::track_file_at(new_root, id_text(new_id));
    std::string reason;
    // The first matching test gives the reason, so a video on the exclusion list is reported as
    // rejected even if its files are missing too. Only string ids are looked up in that list.
    if (old_id.is_string() && excluded_ids.count(old_id.get<std::string>())) {
      reason = "source_review_rejected";
    } else if (!stdfs::is_regular_file(old_track)) {
      reason = "old_track_missing";
    } else if (!stdfs::is_regular_file(new_track)) {
      reason = "new_track_missing";
    }
    // The copy keeps all the mapping's fields and gains both paths, so an excluded entry in the
    // report still shows which files were looked for.
    Value pair_row = video;
    set_member(pair_row, "oldTrack", old_track.string());
    set_member(pair_row, "newTrack", new_track.string());
    if (reason.empty()) {
      selected.push_back(std::move(pair_row));
    } else {
      set_member(pair_row, "reason", reason);
      excluded.push_back(std::move(pair_row));
    }
  }

  Value per_video = Value::array(), old_sequences = Value::array(), new_sequences = Value::array(),
        old_qc = Value::array(), new_qc = Value::array();
  Value old_files = Value::array(), new_files = Value::array(), old_ids = Value::array(), new_ids = Value::array();
  Value old_metadata = Value::object(), new_metadata = Value::object();
  const std::size_t n = selected.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Value& pair = selected[i];
    progress("[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " +
             text_form(required(pair, "filename", "video")));
    // Lookup by [] on a const value needs the key to exist: both paths were set during selection,
    // and required has already confirmed the filename and the two ids used further down.
    const std::string old_track = pair["oldTrack"].get<std::string>();
    const std::string new_track = pair["newTrack"].get<std::string>();
    const std::vector<Value> old_rows = load_rows(old_track);
    const std::vector<Value> new_rows = load_rows(new_track);
    // Computed from both tracks before any metric, so the three coverage figures share a
    // denominator and a tracker that stops early scores lower.
    const std::int64_t expected = expected_frame_count(old_rows, new_rows);
    const Value old_trajectory = trajectory_metrics(old_rows, "legacy", expected);
    const Value new_trajectory = trajectory_metrics(new_rows, "raw", expected);
    const Value new_analysis = trajectory_metrics(new_rows, "analysis", expected);
    const Value integrity = new_track_integrity_metrics(new_rows);
    BehaviorMetrics old_behavior = native_behavior_metrics(old_track);
    BehaviorMetrics new_behavior = native_behavior_metrics(new_track);
    const Value& old_group_id = required(pair, "oldGroupId", "video");
    const Value* group = find_group(group_by_old, old_group_id);
    // An unknown group ends the run instead of dropping the video, because its name and role go
    // into the row and the group steps sort by them.
    if (!group)
      throw std::invalid_argument("no group has oldGroupId " + json::dumps(old_group_id, json::compact(false)));
    const Value& group_name = required(*group, "name", "group");
    const Value& group_role = required(*group, "role", "group");

    Value row = Value::object();
    row["filename"] = pair["filename"];
    row["oldVideoId"] = pair["oldVideoId"];
    row["newVideoId"] = pair["newVideoId"];
    row["groupName"] = group_name;
    row["groupRole"] = group_role;
    // These prefixes are relied on as plain strings by metric_sources and the integrity summaries;
    // a changed prefix compiles but no longer finds its columns.
    add_block(row, "old_trajectory", old_trajectory);
    add_block(row, "new_trajectory", new_trajectory);
    add_block(row, "new_analysis", new_analysis);
    add_block(row, "new_integrity", integrity);
    add_block(row, "old_behavior", old_behavior.record);
    add_block(row, "new_behavior", new_behavior.record);
    per_video.push_back(std::move(row));

    // Takes result by value so the engine's output can be moved in. The sequence and qc of both
    // behaviours must not be read after the four calls below.
    auto entry = [&](const Value& video_id, Value result) {
      return Value::object({{"videoId", video_id},
                            {"filename", pair["filename"]},
                            {"groupName", group_name},
                            {"result", std::move(result)}});
    };
    old_sequences.push_back(entry(pair["oldVideoId"], std::move(old_behavior.sequence)));
    new_sequences.push_back(entry(pair["newVideoId"], std::move(new_behavior.sequence)));
    old_qc.push_back(entry(pair["oldVideoId"], std::move(old_behavior.qc)));
    new_qc.push_back(entry(pair["newVideoId"], std::move(new_behavior.qc)));
    // Files and ids are parallel arrays: the same index must name the same track in both, so they
    // are filled together.
    old_files.push_back(old_track);
    new_files.push_back(new_track);
    old_ids.push_back(pair["oldVideoId"]);
    new_ids.push_back(pair["newVideoId"]);
    // Object keys must be strings, hence the text form of the id here, while the ids array keeps
    // the value as the mapping gives it.
    old_metadata[id_text(pair["oldVideoId"])] = metadata_entry(old_group_id, *group);
    const Value& new_group_id = required(pair, "newGroupId", "video");
    // The new group is looked up on its own and may be a different entry. It serves the new
    // cohort's metadata only; the per-video row and the sequence and QC entries carry the old
    // group's name.
    const Value* new_group = find_group(group_by_new, new_group_id);
    if (!new_group)
      throw std::invalid_argument("no group has newGroupId " + json::dumps(new_group_id, json::compact(false)));
    new_metadata[id_text(pair["newVideoId"])] = metadata_entry(new_group_id, *new_group);
  }

  // Builds the request for one cohort. Model path, score limit and flags are fixed here, so the
  // two calls differ only in project, tracks and metadata.
  auto cohort_report = [&](const char* project_key, const Value& files, const Value& ids, const Value& metadata) {
    const Value& project = required(mapping, project_key, "mapping");
    Value request = Value::object();
    request["projectPath"] = required(project, "path", project_key);
    request["trackFiles"] = files;
    request["trackIds"] = ids;
    request["trackMetadataById"] = metadata;
    request["modelPath"] = model_path.string();
    request["minScore"] = 0.25;
    request["includeTracks"] = true;
    Value result = ethology::aggregate_behavior_model_group_patterns(request);
    // The lambda returns a plain value, so the report is copied out before the local result is
    // destroyed.
    return json::member(result, "report");
  };
  progress("Applying frozen behavior detector to old cohort");
  const Value old_group_report = cohort_report("oldProject", old_files, old_ids, old_metadata);
  progress("Applying frozen behavior detector to new cohort");
  const Value new_group_report = cohort_report("newProject", new_files, new_ids, new_metadata);

  Value metric_comparisons = Value::array();
  for (const auto& source : metric_sources()) {
    // Each video adds one entry to both arrays, null included, so an index means the same video on
    // both sides; paired_statistics drops incomplete pairs itself.
    Value olds = Value::array(), news = Value::array();
    for (const auto& row : per_video) {
      olds.push_back(json::member(row, source.old_key));
      news.push_back(json::member(row, source.new_key));
    }
    const Value summary = paired_statistics(olds, news);
    Value comparison =
        Value::object({{"metric", source.metric}, {"oldField", source.old_key}, {"newField", source.new_key}});
    // Merged flat beside the metric's name. A metric without usable pairs gains only pairCount
    // here.
    for (auto it = summary.begin(); it != summary.end(); ++it) comparison[it.key()] = *it;
    metric_comparisons.push_back(std::move(comparison));
    for (std::size_t i = 0; i < per_video.size(); ++i) {
      // group_aggregate looks for old_ and new_ plus the metric name.
      // old_analysis_distancePxPerMin exists only through this write, which fills it from the old
      // trajectory distance.
      per_video[i]["old_" + source.metric] = olds[i];
      per_video[i]["new_" + source.metric] = news[i];
    }
  }
  // Has to wait for the complete list, since each adjusted value depends on the number of metrics
  // and on the rank of its p-value among them.
  fdr_adjust(metric_comparisons);
  // Must come after the loop that completes the per-video columns; the rank stability below then
  // reads the group means produced here.
  const Value group_comparisons = group_aggregate(per_video, kGroupMetrics);
  const Value rank_stability = group_rank_stability(group_comparisons, kGroupMetrics);
  const Value group_integrity = group_integrity_summary(per_video);

  Value integrity_summary = Value::object();
  integrity_summary["validPctMean"] = mean_or_null(per_video, "new_integrity_validPct", false);
  integrity_summary["suspectPctMean"] = mean_or_null(per_video, "new_integrity_suspectPct", false);
  integrity_summary["missingPctMean"] = mean_or_null(per_video, "new_integrity_missingPct", false);
  // Lags are summarised by the median, unlike the shares above, so a single track with an extreme
  // lag hardly moves the figure.
  integrity_summary["medianRawAnalysisLagPxMedian"] =
      mean_or_null(per_video, "new_integrity_medianRawAnalysisLagPx", true);
  integrity_summary["p95RawAnalysisLagPxMedian"] = mean_or_null(per_video, "new_integrity_p95RawAnalysisLagPx", true);

  const Value old_motifs = motif_rows(old_group_report, "old");
  const Value new_motifs = motif_rows(new_group_report, "new");
  const Value motif_comparison = compare_motif_rates(old_motifs, new_motifs);
  // Old and new rows end up in one list, where the tracker field tells them apart.
  Value all_motifs = old_motifs;
  for (const auto& row : new_motifs) all_motifs.push_back(row);

  Value report = Value::object();
  report["reportVersion"] = REPORT_VERSION;
  report["generatedAt"] = utc_now();
  report["mappingPath"] = mapping_path.string();
  report["oldProject"] = json::member(mapping, "oldProject");
  report["newProject"] = json::member(mapping, "newProject");
  report["frozenBehaviorModelPath"] = model_path.string();
  // Each mapped video is either paired or excluded, so the numbers add up: 40 mapped with 3
  // excluded leaves 37 pairs.
  report["inclusion"] = Value::object({{"mappedVideoCount", static_cast<std::int64_t>(videos.size())},
                                       {"pairedTrackCount", static_cast<std::int64_t>(n)},
                                       {"excluded", excluded}});
  report["newIntegritySummary"] = integrity_summary;
  report["metricComparisons"] = metric_comparisons;
  report["groupComparisons"] = group_comparisons;
  report["groupRankStability"] = rank_stability;
  report["groupIntegritySummary"] = group_integrity;
  report["oldCohortBehaviorReport"] = old_group_report;
  report["newCohortBehaviorReport"] = new_group_report;
  report["motifRateRows"] = all_motifs;
  report["motifComparison"] = motif_comparison;
  report["interpretation"] = interpretation(metric_comparisons, group_comparisons);
  report["perVideo"] = per_video;

  write_output(output_dir / "tracker-cohort-comparison.json", json_file_text(report));
  write_output(output_dir / "old-cohort-behavior-report.json", json_file_text(old_group_report));
  write_output(output_dir / "new-cohort-behavior-report.json", json_file_text(new_group_report));
  write_output(output_dir / "old-behavior-sequence-per-track.json", json_file_text(old_sequences));
  write_output(output_dir / "new-behavior-sequence-per-track.json", json_file_text(new_sequences));
  write_output(output_dir / "old-behavior-qc-per-track.json", json_file_text(old_qc));
  write_output(output_dir / "new-behavior-qc-per-track.json", json_file_text(new_qc));
  write_csv(output_dir / "pairwise-video-comparison.csv", per_video);
  write_csv(output_dir / "metric-comparison.csv", metric_comparisons);
  write_csv(output_dir / "group-comparison.csv", group_comparisons);
  write_csv(output_dir / "group-integrity.csv", group_integrity);
  write_csv(output_dir / "motif-rate-comparison.csv", report["motifRateRows"]);
  write_csv(output_dir / "motif-paired-comparison.csv", motif_comparison["rows"]);
  write_output(output_dir / "report.md", render_markdown(report));

  // With ensure_ascii off, non-ASCII characters in the output path are printed as they are instead
  // of as escapes.
  json::WriteOptions summary_form = json::python_default();
  summary_form.ensure_ascii = false;
  progress(json::dumps(
      Value::object({{"ok", true}, {"outputDir", output_dir.string()}, {"pairedTracks", static_cast<std::int64_t>(n)}}),
      summary_form));
  return 0;
}

}  // namespace

// Returns the exit status: the parser's own when it ends the program, 0 on success, 1 when run
// throws. load_rows supplies the rows for trajectory and integrity figures, while the behaviour
// metrics still open the track files by path.
int main(const std::vector<std::string>& args, const std::string& prog, const RowLoader& load_rows) {
  argparse::ArgumentParser parser(prog, "Build paired cohort and behavior comparison for old/new Zorvela tracks.");
  for (const char* option : {"--mapping", "--old-track-root", "--new-track-root", "--model-path", "--output-dir"})
    parser.add_argument(argparse::Argument::option({option}).required_option());
  parser.add_argument(argparse::Argument::option({"--exclude-old-video-id"}).append());
  argparse::Namespace ns;
  if (auto status = parser.parse_or_exit(args, ns)) return *status;
  try {
    return run(ns, load_rows);
  } catch (const std::exception& e) {
    // Empties stdout first so that the error text follows any output printed before it.
    std::cout << std::flush;
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace zorvela::tracker_contrast
