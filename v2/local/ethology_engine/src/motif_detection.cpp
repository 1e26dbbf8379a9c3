/*
 * Saves a model to its files, finds a model's motifs in one track, and offers the small statistics
 * and CSV text that reports are built from. Detection cuts the track into windows as training did,
 * scales each window with the model's own feature statistics and keeps the nearest prototype if
 * its score is high enough. The statistics share one filter that drops non-finite numbers and
 * refuses values that are not numbers. The CSV functions build on one cell-to-text conversion,
 * with quoting left to the csv helpers.
 */
#include "ethology_engine/motif_detection.h"
#include "common/write_error.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/csv_writer.h"
#include "base/pyvalue.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
using detail::number_value;

namespace stdfs = std::filesystem;
using json::Value;

namespace {}  // namespace

// Stamps updatedAt in the caller's own record and writes that text to model_path. With a project
// path it also writes the file named after the model id and latest.json. The result lists the
// paths written.
Value write_behavior_model(const std::optional<std::string>& project_path, const std::string& model_path,
                           Value& model) {
  const bool project = project_path && !project_path->empty();
  const auto id = safe_text(member(model, "modelId"));
  // The id names "<id>.json" in the model folder: no separator may carry it out.
  if (project && id) require_no_separator(*id, "modelId");
  // Stamped before the text is made, so the caller's record and each written copy carry the same
  // time.
  model["updatedAt"] = utc_now_iso();
  const std::string text = model_text(model);
  const stdfs::path parent = stdfs::path(model_path).parent_path();
  // A bare file name has an empty parent, and then there is no folder to create.
  if (!parent.empty()) zorvela::pyerr::make_folders(parent.string());
  // Each copy through a temporary sibling: a failed write keeps the previous file whole.
  fs::atomic_write(model_path, text);
  Value result = Value::object();
  result["modelPath"] = model_path;
  if (!project) return result;
  if (id) {
    const std::string specific = (stdfs::path(default_model_dir(*project_path)) / (*id + ".json")).string();
    fs::atomic_write(specific, text);
    result["specificModelPath"] = specific;
  }
  const std::string latest = default_latest_model_path(*project_path);
  // The model saved last becomes the latest one, so saving an older model again moves latest.json
  // to it.
  fs::atomic_write(latest, text);
  result["latestModelPath"] = latest;
  return result;
}

// Gives at most one detection per window, that of the nearest prototype, sorted by start time and
// then prototype id.
Value detect_behavior_model_patterns(const std::string& track_file, const Value& model,
                                     const std::optional<std::string>& track_id, double min_score) {
  const Value& training = member(model, "training");
  // Must match the episode count used in training, since windows of another length would not
  // compare with the stored centres. A missing value reads as 3 and the floor is 1.
  const std::int64_t window = std::max<std::int64_t>(1, safe_int(member(training, "windowEpisodeCount"), 3));
  const std::string id = track_id && !track_id->empty() ? *track_id : track_file_stem(track_file);
  auto [samples, analysis] = build_model_samples_for_track(track_file, id, window);
  const Value& stats_raw = member(model, "featureStats");
  const Value stats = stats_raw.is_object() ? stats_raw : Value::object();
  // The key order fixes which position of a vector holds which feature, for the samples and for
  // the centres alike.
  const auto keys = feature_keys_from_model(model);
  const Value& listed = member(model, "prototypes");
  std::vector<Value> prototypes;
  // The prototypes are read against windows: a track without any leaves a
  // malformed one unread, and the document complete.
  if (listed.is_array() && !samples.empty())
    for (const Value& p : listed) {
      if (!p.is_object()) throw std::invalid_argument("prototype is not a record");
      prototypes.push_back(p);
    }
  // Centres converted once; only those with one value per feature key take part.
  std::vector<std::optional<std::vector<double>>> centers;
  for (const Value& p : prototypes) {
    const Value& c = member(p, "centerNormalized");
    if (c.is_array() && c.size() == keys.size()) {
      std::vector<double> v;
      for (const Value& x : c) v.push_back(number_value(x));
      centers.emplace_back(std::move(v));
    } else {
      // An empty slot keeps centers and prototypes in step, because the index found in one is used
      // in the other.
      centers.emplace_back();
    }
  }
  std::vector<Value> detections;
  for (const Value& s : samples) {
    const auto raw = sample_vector_for_feature_keys(s, keys);
    const auto vector = normalize_vector(Value(raw), stats, keys);
    std::optional<std::size_t> best;
    double best_distance = 0.0;
    for (std::size_t i = 0; i < centers.size(); ++i) {
      if (!centers[i]) continue;
      const double d = euclidean(vector, *centers[i]);
      // The strict comparison lets the earlier prototype win a tie.
      if (!best || d < best_distance) best = i, best_distance = d;
    }
    if (!best) continue;
    // Distance 0 scores 1, distance 1 scores 0.5 and distance 3 scores 0.25. The unrounded score
    // is tested, so 0.2499 fails a minimum of 0.25 although it would be stored as 0.25.
    const double score = 1.0 / (1.0 + best_distance);
    if (score < min_score) continue;
    const Value& p = prototypes[*best];
    Value d = Value::object();
    d["modelId"] = member(model, "modelId");
    d["prototypeId"] = member(p, "prototypeId");
    d["prototypeLabel"] = member(p, "label");
    d["type"] = "episode_window_motif";
    d["trackId"] = member(s, "trackId");
    d["score"] = round_to(score, 3);
    d["distance"] = round_to(best_distance, 6);
    for (const char* key :
         {"startFrame", "endFrame", "startSec", "endSec", "durationSec", "stateSequenceLabel", "zoneSequence"})
      d[key] = member(s, key);
    Value evidence = Value::array();
    evidence.push_back("nearest prototype " + detail::text_form(member(p, "prototypeId")));
    evidence.push_back("normalized distance " + detail::fixed3(best_distance));
    d["evidence"] = std::move(evidence);
    detections.push_back(std::move(d));
  }
  auto start_of = [](const Value& d) {
    const Value& v = member(d, "startSec");
    return py::truthy(v) ? number_value(v) : 0.0;
  };
  auto id_of = [](const Value& d) {
    const Value& v = member(d, "prototypeId");
    return v.is_null() ? std::string() : detail::text_form(v);
  };
  // Light keys are sorted in place of the records; the index then tells which detection to move
  // into the list.
  std::vector<std::tuple<double, std::string, std::size_t>> order;
  for (std::size_t i = 0; i < detections.size(); ++i)
    order.emplace_back(start_of(detections[i]), id_of(detections[i]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  Value list = Value::array();
  for (const auto& o : order) list.push_back(std::move(detections[std::get<2>(o)]));

  Value doc = Value::object();
  doc["detectionVersion"] = MODEL_DETECTION_VERSION;
  doc["createdAt"] = utc_now_iso();
  doc["trackFile"] = track_file;
  doc["trackId"] = id;
  doc["modelId"] = member(model, "modelId");
  doc["modelVersion"] = member(model, "manifestVersion");
  doc["featureKeys"] = Value(keys);
  doc["minScore"] = min_score;
  // Counted before the list is moved into the document on the next line.
  doc["detectionCount"] = static_cast<std::int64_t>(list.size());
  doc["detections"] = std::move(list);
  Value summary = Value::object();
  for (const char* key : {"frameCount", "durationSec", "episodeCount", "dominantState", "dominantZone"})
    summary[key] = member(analysis, key);
  doc["analysis"] = std::move(summary);
  return doc;
}

namespace {

// The finite members, kept as the values they are (whole numbers stay whole).
std::vector<Value> finite_members(const Value& values) {
  if (!values.is_array()) throw std::invalid_argument("values must be a list of numbers");
  std::vector<Value> out;
  for (const Value& v : values) {
    if (!v.is_number() || v.is_boolean()) {
      if (v.is_boolean()) {
        // The JSON library does not class booleans as numbers, so they are turned into 1 and 0
        // here.
        out.push_back(v.get<bool>() ? 1 : 0);
        continue;
      }
      throw std::invalid_argument("value is not a number: " + detail::text_form(v));
    }
    // NaN and infinity are dropped without an error, so the count used by the callers is that of
    // the finite values.
    if (v.is_number_float() && !std::isfinite(v.get<double>())) continue;
    out.push_back(v);
  }
  return out;
}

std::vector<double> doubles_of(const std::vector<Value>& values) {
  std::vector<double> out;
  for (const Value& v : values) out.push_back(v.get<double>());
  return out;
}

Value rounded(double x) { return round_to(x, 6); }

}  // namespace

// An odd count returns the middle value, and a whole number stays whole: 3, 1, 2 gives 2. An even
// count averages the middle two: 1, 2 gives 1.5. No finite values give 0.0.
Value median_value(const Value& values) {
  auto kept = finite_members(values);
  if (kept.empty()) return 0.0;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Value& a, const Value& b) { return a.get<double>() < b.get<double>(); });
  const std::size_t n = kept.size();
  if (n % 2) {
    const Value& middle = kept[n / 2];
    return middle.is_number_float() ? rounded(middle.get<double>()) : middle;
  }
  const Value &a = kept[n / 2 - 1], &b = kept[n / 2];
  if (!a.is_number_float() && !b.is_number_float()) {
    // Python adds whole numbers exactly before the true division.
    const long double sum =
        static_cast<long double>(a.get<std::int64_t>()) + static_cast<long double>(b.get<std::int64_t>());
    return rounded(static_cast<double>(sum / 2));
  }
  return rounded((a.get<double>() + b.get<double>()) / 2.0);
}

Value mean_value(const Value& values) {
  const auto kept = doubles_of(finite_members(values));
  if (kept.empty()) return 0.0;
  return rounded(exact_mean(kept));
}

Value std_value(const Value& values) {
  const auto kept = doubles_of(finite_members(values));
  if (kept.size() < 2) return 0.0;
  return rounded(exact_pstdev(kept));
}

// Difference of means in units of the pooled spread, positive when left is larger. For 2, 4
// against 1, 3 both sample variances are 2, the pooled spread is 1.414214 and the result is
// 0.707107. Null means that no effect size can be given: fewer than two values on a side, or
// almost no spread.
Value cohen_d(const Value& left, const Value& right) {
  const auto a = doubles_of(finite_members(left));
  const auto b = doubles_of(finite_members(right));
  if (a.size() < 2 || b.size() < 2) return nullptr;
  const double va = exact_sample_variance(a), vb = exact_sample_variance(b);
  const double na = static_cast<double>(a.size()), nb = static_cast<double>(b.size());
  const double pooled = std::sqrt(((na - 1) * va + (nb - 1) * vb) / (na + nb - 2));
  // Guards the division below, which would blow up for two groups of constant values.
  if (pooled <= 1e-12) return nullptr;
  return rounded((exact_mean(a) - exact_mean(b)) / pooled);
}

// Plain text without quoting: null becomes an empty cell, and floats are written as Python would
// print them.
std::string csv_cell_text(const Value& value) {
  std::string text;
  switch (value.type()) {
    case Value::value_t::null: break;
    case Value::value_t::string: text = value.get<std::string>(); break;
    case Value::value_t::number_float: text = json::python_float_repr(value.get<double>()); break;
    default: text = detail::text_form(value); break;
  }
  return text;
}

std::string csv_cell(const Value& value) { return csv::cell(csv_cell_text(value)); }

std::string csv_rows(const std::vector<Value>& rows, const std::vector<std::string>& columns) {
  // The header is joined bare, as the engine's reports always wrote it.
  std::string out = csv::row(columns, csv::kBareLf);
  // One buffer serves all rows; each pass overwrites every cell, so nothing carries over from the
  // row before.
  std::vector<std::string> cells(columns.size());
  for (const Value& row : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) cells[i] = csv_cell_text(member(row, columns[i].c_str()));
    csv::append_row(out, cells, csv::kLf);
  }
  return out;
}

}  // namespace zorvela::ethology
