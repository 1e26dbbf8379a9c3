// Training, storing and applying supervised label models.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/time.h"
#include "common/write_error.h"
#include "ethology_engine/labels.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "label_vectors.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
namespace stdfs = std::filesystem;
using json::Value;

namespace {

// Copied from the scientific unit into every sample and track summary; the train and test
// assignment further down reads independentUnitId back from the samples.
const char* const kUnitKeys[] = {"independentUnitId", "independentUnitKind", "subjectId", "tankId", "sessionId"};

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// Both saving and reading pass this one descriptor, so a model is looked up in the same place it
// was stored.
const ModelFolder kLabelModels{"supervised behavior label model", &default_label_model_dir,
                               &default_latest_label_model_path};

}  // namespace

// ---------------------------------------------------------------- training

Value train_supervised_behavior_label_model(const Value& request) {
  // All input checks run before any track is analysed: track files, usable label records, then the
  // existence of each file. A bad request therefore fails before the costly sample building
  // starts.
  const auto files = request_track_files(request);
  if (files.empty()) throw std::invalid_argument("trackFile or trackFiles is required");
  const auto ids = request_track_ids(request, files);
  const auto records = request_label_records(request);
  if (records.empty()) throw std::invalid_argument("labelRecords or labelFile with accepted labels is required");
  for (const auto& f : files) {
    std::error_code ec;
    if (!stdfs::is_regular_file(f, ec)) throw NotFoundError("track file not found: " + f);
  }
  // The window is counted in episodes and is at least 1: a request of 0 or -2 becomes 1, and a
  // missing value becomes 3. It is stored in the training record because detection must cut its
  // windows to the same size.
  const std::int64_t window = std::max<std::int64_t>(1, safe_int(member(request, "windowEpisodeCount"), 3));
  double min_overlap = safe_float(member(request, "minLabelOverlap"), 0.5).value();
  // Zero means "use the default" and is tested before the clamp, so 0 becomes 0.5 while 0.01
  // becomes 0.05 and 1.7 becomes 1.0. Swapping the two steps would turn 0 into 0.05.
  if (min_overlap == 0.0) min_overlap = 0.5;
  min_overlap = std::max(0.05, std::min(1.0, min_overlap));
  double min_score = safe_float(member(request, "minScore"), 0.25).value();
  // Zero again selects the default, but no range is enforced here. With score = 1 / (1 +
  // distance), 0.25 admits normalized distances up to 3.
  if (min_score == 0.0) min_score = 0.25;
  // One arm is a temporary, so the expression yields a new value whose life this const reference
  // extends to the end of the function.
  const Value& metadata_map =
      member(request, "trackMetadataById").is_object() ? member(request, "trackMetadataById") : Value::object();

  std::vector<Value> all_samples, summaries;
  for (std::size_t t = 0; t < files.size(); ++t) {
    // files and ids are walked by the same index, so there must be one id for each file, in the
    // same order.
    auto [samples, analysis] = build_model_samples_for_track(files[t], ids[t], window);
    const Value& md_raw = member(metadata_map, ids[t].c_str());
    // A track without a metadata record gets an empty one, so the unit is then derived from the
    // track id and no metadata.
    const Value metadata = md_raw.is_object() ? md_raw : Value::object();
    const Value unit = scientific_unit_from_metadata(ids[t], metadata);
    for (Value& s : samples)
      for (const char* key : kUnitKeys) s[key] = unit[key];
    // The summary serves twice: it is the input of the unit split below and is kept in the model
    // as trackSummaries. The unit keys must be in it before the split is built.
    Value summary = Value::object();
    summary["trackId"] = ids[t];
    summary["trackFile"] = files[t];
    for (const char* key : kUnitKeys) summary[key] = unit[key];
    summary["frameCount"] = member(analysis, "frameCount");
    summary["durationSec"] = member(analysis, "durationSec");
    summary["episodeCount"] = member(analysis, "episodeCount");
    summary["sampleCount"] = static_cast<std::int64_t>(samples.size());
    summary["metadata"] = metadata;
    summaries.push_back(std::move(summary));
    for (Value& s : samples) all_samples.push_back(std::move(s));
  }

  // The split works on whole units, not on single windows, so windows cut from one unit cannot
  // land on both sides. It is made from the summaries before any label is attached and therefore
  // does not know which units carry labels.
  const Value split = build_independent_unit_split(summaries);
  std::set<std::string> train_units, test_units;
  for (const Value& u : member(split, "trainUnitIds")) train_units.insert(detail::text_form(u));
  for (const Value& u : member(split, "testUnitIds")) test_units.insert(detail::text_form(u));
  // Attachment returns labelled copies, so the full sample list can be released straight
  // afterwards. Windows without enough overlap are absent from the result.
  std::vector<Value> labeled = attach_supervised_labels(all_samples, records, min_overlap);
  all_samples.clear();
  std::vector<Value> train, test;
  for (Value& s : labeled) {
    const std::string unit = detail::text_form(member(s, "independentUnitId"));
    // Train is tested first, so a unit listed on both sides would count as train. A sample whose
    // unit is on neither side is left out of both sets but still counts in labeledSampleCount.
    if (train_units.count(unit)) train.push_back(s);
    else if (test_units.count(unit)) test.push_back(s);
  }
  // This can happen even with valid records, for example when the labels overlap only windows of
  // test units or name other tracks.
  if (train.empty()) throw std::invalid_argument("no trainable samples overlap accepted behavior labels");

  const std::vector<std::string> keys = model_feature_keys();
  // Statistics come from train samples alone, so held-out values cannot shift the means and
  // deviations they are later judged with. The key list fixes the position of each feature in
  // every vector that follows.
  for (Value& s : train) s["featureVector"] = Value(sample_vector_for_feature_keys(s, keys));
  const Value stats = feature_stats(train, keys);
  // This call also writes the raw and normalized vectors into the train samples.
  std::vector<Value> prototypes = supervised_label_prototypes(train, stats, keys);
  // The held-out samples are scored with the statistics, prototypes and threshold just fitted;
  // nothing is refitted on them. An empty test set gives a null accuracy.
  const Value holdout = evaluate_supervised_label_holdout(test, stats, prototypes, keys, min_score);

  std::map<std::string, std::int64_t> label_counts;
  // Counts cover the train samples only, so their sum equals trainLabeledSampleCount.
  for (const Value& s : train) ++label_counts[safe_text(member(s, "supervisedLabel")).value_or("unknown")];
  const std::string label = safe_text(member(request, "modelLabel")).value_or("Zorvela supervised behavior labels");
  // Without an explicit modelId the id is derived from the label.
  const std::string model_id = safe_text(member(request, "modelId")).value_or(model_id_from_label(label));
  const std::string created = utc_now_iso();

  Value cautions = Value::array();
  for (const Value& c : member(split, "cautions")) cautions.push_back(c);
  // The test looks at labelled samples, not at units: the caution also appears when the split
  // names test units but none of their windows received a label.
  if (test.empty())
    cautions.push_back(
        "No held-out labeled subject/tank unit is available; supervised detector is not independently validated.");
  // With a single prototype each sample has the same nearest centre, so only the score threshold
  // can turn it down.
  if (prototypes.size() < 2)
    cautions.push_back(
        "Only one behavior label is represented in train labels; detector can screen but cannot separate classes.");

  Value detector = Value::object();
  detector["version"] = "zorvela-frozen-nearest-label-prototype-detector-v1";
  detector["minScore"] = min_score;
  detector["scoreFormula"] = "1 / (1 + normalized_distance)";
  detector["prototypeSource"] = "accepted_train_labels_only";
  Value counts = Value::object();
  for (const auto& [k, v] : label_counts) counts[k] = v;
  Value training = Value::object();
  training["mode"] = "train_only_supervised_accepted_behavior_labels";
  training["trackCount"] = static_cast<std::int64_t>(files.size());
  training["trackIds"] = Value(ids);
  training["labelRecordCount"] = static_cast<std::int64_t>(records.size());
  training["labeledSampleCount"] = static_cast<std::int64_t>(labeled.size());
  training["trainLabeledSampleCount"] = static_cast<std::int64_t>(train.size());
  training["testLabeledSampleCount"] = static_cast<std::int64_t>(test.size());
  training["windowEpisodeCount"] = window;
  training["minLabelOverlap"] = min_overlap;
  training["featureKeys"] = Value(keys);
  training["independentUnit"] = "subject_tank";
  training["fallbackIndependentUnit"] = "track_file";
  training["split"] = split;
  training["leakageGuard"] =
      "Label prototypes are fit only on train subject/tank units; new videos use the frozen nearest-label detector.";
  training["frozenDetector"] = std::move(detector);
  training["holdoutEvaluation"] = holdout;
  training["labelCounts"] = std::move(counts);
  training["trackSummaries"] = Value(summaries);
  training["cautions"] = std::move(cautions);

  // The name labelPrototypes given here is the key detection reads the list from, so the two must
  // change together. training is moved away and must not be used after this call.
  const Value model = model_envelope(SUPERVISED_LABEL_MODEL_VERSION, model_id, label, created, request,
                                     std::move(training), stats, "labelPrototypes", Value(prototypes));

  Value result = Value::object();
  result["model"] = model;
  result["labelPrototypeCount"] = static_cast<std::int64_t>(prototypes.size());
  result["labeledSampleCount"] = static_cast<std::int64_t>(labeled.size());
  result["trainLabeledSampleCount"] = static_cast<std::int64_t>(train.size());
  // Saving comes last, when result already holds the model and its counts.
  save_model_if_asked(kLabelModels, request, model_id, model, result);
  return result;
}

std::pair<Value, std::string> read_supervised_behavior_label_model(const std::optional<std::string>& project_path,
                                                                   const std::optional<std::string>& model_id,
                                                                   const std::optional<std::string>& model_path) {
  // The pair holds the model first and the path it was read from second; the detection command
  // relies on that order.
  return read_model_in(kLabelModels, project_path, model_id, model_path);
}

// ---------------------------------------------------------------- detection

Value detect_supervised_labels_in_samples(const std::vector<Value>& samples, const Value& analysis,
                                          const std::string& track_file, const std::string& track_id,
                                          const Value& model, double min_score) {
  const Value& stats_raw = member(model, "featureStats");
  // Statistics that are not a record are replaced by an empty one; every feature then gets mean 0
  // and deviation 1, which leaves the raw values unchanged.
  const Value stats = stats_raw.is_object() ? stats_raw : Value::object();
  // The keys come from the model, not from the current default list, because the stored centres
  // have one value per key in exactly this order.
  const auto keys = feature_keys_from_model(model);
  const Value& listed = member(model, "labelPrototypes");
  std::vector<Value> prototypes;
  // A model without a prototype list yields a document with zero detections, not an error.
  if (listed.is_array()) prototypes.assign(listed.begin(), listed.end());
  const detail::FeatureNormalizer normalizer(stats, keys);
  // Centres keep the positions of the prototypes, so the index returned by nearest can be used
  // directly on the prototypes vector.
  const detail::PrototypeCenters centers(prototypes, keys.size());
  const Value& model_id = member(model, "modelId");

  Value detections = Value::array();
  for (const Value& s : samples) {
    auto vector = sample_vector_for_feature_keys(s, keys);
    normalizer.apply(vector);
    const auto nearest = centers.nearest(vector);
    // No result means that no prototype had a centre of the right width.
    if (!nearest) continue;
    const double distance = nearest->second;
    const double score = 1.0 / (1.0 + distance);
    // The unrounded score is compared: with a threshold of 0.25 a score of 0.2496 is dropped,
    // although it would be reported as 0.25. Each window gives at most one detection, and
    // overlapping windows are not merged.
    if (score < min_score) continue;
    const Value& p = prototypes[nearest->first];
    Value d = Value::object();
    d["modelId"] = model_id;
    d["labelPrototypeId"] = member(p, "labelPrototypeId");
    d["label"] = member(p, "label");
    d["type"] = "supervised_episode_window_label";
    d["trackId"] = member(s, "trackId");
    d["score"] = round_to(score, 3);
    d["distance"] = round_to(distance, 6);
    for (const char* key : {"startFrame", "endFrame", "startSec", "endSec", "durationSec", "stateSequenceLabel"})
      d[key] = member(s, key);
    Value evidence = Value::array();
    evidence.push_back("nearest accepted-label prototype " + detail::text_form(member(p, "labelPrototypeId")));
    evidence.push_back("normalized distance " + detail::fixed3(distance));
    d["evidence"] = std::move(evidence);
    detections.push_back(std::move(d));
  }
  Value summary = Value::object();
  for (const char* key : {"frameCount", "durationSec", "episodeCount", "poseCoveragePct"})
    summary[key] = member(analysis, key);
  Value doc = Value::object();
  doc["detectionVersion"] = SUPERVISED_LABEL_DETECTION_VERSION;
  doc["createdAt"] = utc_now_iso();
  doc["trackFile"] = track_file;
  doc["trackId"] = track_id;
  doc["modelId"] = model_id;
  doc["modelVersion"] = member(model, "manifestVersion");
  doc["featureKeys"] = Value(keys);
  doc["minScore"] = min_score;
  // The count must be taken before the next line moves the list away.
  doc["detectionCount"] = static_cast<std::int64_t>(detections.size());
  doc["detections"] = std::move(detections);
  doc["analysis"] = std::move(summary);
  return doc;
}

Value detect_supervised_behavior_labels(const std::string& track_file, const Value& model,
                                        const std::optional<std::string>& track_id, double min_score) {
  const Value& training = member(model, "training");
  // Windows have to span as many episodes as in training, or the features would not be comparable
  // with the centres; 3 matches the training default.
  const std::int64_t window = safe_int(member(training, "windowEpisodeCount"), 3);
  // An empty id is treated like a missing one and replaced by the stem of the file name.
  const std::string id = present(track_id) ? *track_id : track_file_stem(track_file);
  auto [samples, analysis] = build_model_samples_for_track(track_file, id, std::max<std::int64_t>(1, window));
  return detect_supervised_labels_in_samples(samples, analysis, track_file, id, model, min_score);
}

Value detect_supervised_behavior_labels_command(const Value& request) {
  const auto track_file = safe_text(member(request, "trackFile"));
  if (!track_file) throw std::invalid_argument("trackFile is required");
  const auto project_path = safe_text(member(request, "projectPath"));
  Value model;
  std::optional<std::string> model_path;
  // A model passed inline takes precedence over modelId and the paths. model_path then stays
  // empty, and the document carries no modelPath.
  if (member(request, "model").is_object()) {
    model = member(request, "model");
  } else {
    auto path = safe_text(member(request, "modelPath"));
    // labelModelPath is an alternative name, read only when modelPath gives no text.
    if (!path) path = safe_text(member(request, "labelModelPath"));
    auto found = read_supervised_behavior_label_model(project_path, safe_text(member(request, "modelId")), path);
    model = std::move(found.first);
    model_path = std::move(found.second);
  }
  const auto track_id = safe_text(member(request, "trackId"));
  // The value is used as given: unlike in training, 0 is not replaced, and it lets every nearest
  // match through. The default 0.2 corresponds to a normalized distance of 4.
  const double min_score = safe_float(member(request, "minScore"), 0.2).value();
  Value doc = detect_supervised_behavior_labels(*track_file, model, track_id, min_score);
  if (model_path) doc["modelPath"] = *model_path;
  if (!py::truthy(member(request, "saveDetections"))) return doc;

  // projectPath is optional for plain detection and becomes mandatory only for saving, because the
  // target is resolved against it.
  if (!project_path) throw std::invalid_argument("projectPath is required when saveDetections is true");
  std::string relative;
  if (auto given = safe_text(member(request, "detectionsRelativePath"))) {
    relative = *given;  // checked by the project guard below
  } else {
    // The default name joins track id, model id and a UTC time, as in "t7-m1-<time>.json".
    const std::string id = track_id.value_or(track_file_stem(*track_file));
    const std::string mid = safe_text(member(model, "modelId")).value_or("label-model");
    relative = ".zorvela/behavior-label-models/detections/" + id + "-" + mid + "-" +
               time::format_utc(time::Clock::now(), "%Y%m%dT%H%M%SZ") + ".json";
  }
  // Given and generated paths both pass through this resolution, and only its result is used for
  // writing. The parent folder must exist before the write.
  const std::string target = resolve_project_relative_path(*project_path, relative);
  zorvela::pyerr::make_folders(stdfs::path(target).parent_path().string());
  // The file is written before the two path fields are added, so they appear in the returned
  // document but not in the saved one.
  fs::atomic_write(target, model_text(doc));
  // Only the reported path gets forward slashes; the target was resolved earlier and is not
  // affected.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  doc["detectionsPath"] = relative;
  doc["absoluteDetectionsPath"] = target;
  return doc;
}

}  // namespace zorvela::ethology
