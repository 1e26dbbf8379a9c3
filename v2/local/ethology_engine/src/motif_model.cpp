/*
 * Trains motif models from track files, measures how well they hold up, and stores, reads and
 * lists them. Training cuts tracks into episode windows, assigns whole subject or tank units to a
 * train or a test side, clusters the train windows and turns each non-empty cluster into a
 * prototype. Prototypes are then numbered, labelled, checked by clustering again over subsets of
 * units, and tried on the held-out windows. No step draws random numbers, and seeds, ties and
 * output orders follow from sorted data, so the order of the steps matters. The store functions
 * take a ModelFolder, which supplies the folder, the latest path and the wording of messages.
 */
#include "ethology_engine/motif_model.h"
#include "common/write_error.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/utf8.h"
#include "common/py_error.h"
#include "common/stats.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
using detail::number_value;
using detail::required;

namespace stdfs = std::filesystem;
using json::Value;

namespace {

Vector vector_of(const Value& list) {
  if (!list.is_array()) throw std::invalid_argument("vector is not a list");
  Vector out;
  out.reserve(list.size());
  for (const Value& v : list) out.push_back(number_value(v));
  return out;
}

// The exactly rounded mean, 0.0 for none.
double mean_of(const std::vector<double>& values) { return values.empty() ? 0.0 : exact_mean(values); }

}  // namespace

// ---------------------------------------------------------------- units

std::optional<std::string> metadata_text(const Value& metadata, const std::vector<std::string>& keys) {
  // The order of the keys is their priority: the first one that yields text wins, and later
  // spellings are not looked at.
  for (const auto& key : keys)
    if (auto t = safe_text(member(metadata, key.c_str()))) return t;
  return std::nullopt;
}

// Names the animal or tank a track belongs to, so that tracks of one animal are not treated as
// independent. Tank T1 with subject S1 gives "T1::S1"; one of the two alone gives its own text;
// with neither, the track id stands in and the kind is "fallback_track".
Value scientific_unit_from_metadata(const std::string& track_id, const Value& metadata) {
  static const std::vector<std::string> subject_keys = {"subjectId", "subject_id", "animalId",     "animal_id",
                                                        "rodiZa",    "fish_id",    "individualId", "individual_id"};
  static const std::vector<std::string> tank_keys = {"tankId",  "tank_id",  "aquariumId", "aquarium_id",
                                                     "arenaId", "arena_id", "wellId",     "well_id"};
  static const std::vector<std::string> session_keys = {"sessionId", "session_id", "assaySessionId",
                                                        "assay_session_id"};
  // The conditional yields a temporary copy, which this const reference keeps alive to the end of
  // the function.
  const Value& md = metadata.is_object() ? metadata : Value::object();
  const auto subject = metadata_text(md, subject_keys);
  const auto tank = metadata_text(md, tank_keys);
  const auto session = metadata_text(md, session_keys);
  std::string id;
  std::string kind;
  if (subject || tank) {
    // The tank goes into the id, so the same subject name used in two tanks makes two units.
    id = tank && subject ? *tank + "::" + *subject : (tank ? *tank : *subject);
    kind = tank && subject ? "subject_tank" : "partial_subject_or_tank";
  } else {
    id = track_id;
    kind = "fallback_track";
  }
  // Absent values are stored as null and not left out: training later reads all five keys from a
  // constant record, where the key has to exist.
  auto opt = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); };
  Value unit = Value::object();
  unit["independentUnitId"] = id;
  unit["independentUnitKind"] = kind;
  unit["subjectId"] = opt(subject);
  unit["tankId"] = opt(tank);
  unit["sessionId"] = opt(session);
  return unit;
}

// Puts whole units on the train or the test side, so that tracks of one unit are never on both.
// Units are taken in sorted order and every fifth one is held out: five units hold out the fifth,
// seven still just the fifth, ten the fifth and the tenth. The order of the summaries does not
// change who is held out.
Value build_independent_unit_split(const std::vector<Value>& track_summaries) {
  std::map<std::string, std::vector<std::string>> tracks;  // byte order = code point order
  std::map<std::string, std::string> kinds;
  for (const Value& s : track_summaries) {
    if (!s.is_object()) throw std::invalid_argument("track summary is not an object");
    const Value& track_id = member(s, "trackId");
    // The unit falls back to the track id and then to "unknown", so all summaries without either
    // end up in one unit.
    const std::string unit =
        safe_text(member(s, "independentUnitId")).value_or(safe_text(track_id).value_or("unknown"));
    tracks[unit].push_back(py::truthy(track_id) ? detail::text_form(track_id) : unit);
    // If summaries of one unit disagree on the kind, the last one read stands.
    kinds[unit] = safe_text(member(s, "independentUnitKind")).value_or("fallback_track");
  }
  Value train_units = Value::array(), test_units = Value::array();
  std::vector<std::string> train_tracks, test_tracks;
  std::size_t position = 0;
  const std::size_t count = tracks.size();
  for (const auto& [unit, ids] : tracks) {
    // Below five units nothing is held out, and all of them go to training.
    const bool test = count >= 5 && position % 5 == 4;
    (test ? test_units : train_units).push_back(unit);
    auto& into = test ? test_tracks : train_tracks;
    into.insert(into.end(), ids.begin(), ids.end());
    ++position;
  }
  // The ids were gathered unit by unit, so they are sorted again to make the lists follow track
  // order.
  std::sort(train_tracks.begin(), train_tracks.end());
  std::sort(test_tracks.begin(), test_tracks.end());
  Value unit_kinds = Value::object();
  bool fallback = false;
  for (const auto& [unit, kind] : kinds) {
    unit_kinds[unit] = kind;
    // One unit that rests on its track id is enough to raise the caution for the whole split.
    fallback = fallback || kind == "fallback_track";
  }
  Value cautions = Value::array();
  if (fallback)
    cautions.push_back(
        "Subject/tank metadata is missing for at least one track; split falls back to track identity and is "
        "exploratory.");
  if (count < 5) cautions.push_back("Fewer than 5 independent subject/tank units; no held-out test unit was created.");
  Value split = Value::object();
  split["strategy"] = "deterministic_subject_tank_holdout_v1";
  split["independentUnit"] = "subject_tank";
  split["fallbackIndependentUnit"] = "track_file";
  split["unitCount"] = static_cast<std::int64_t>(count);
  split["trainUnitIds"] = std::move(train_units);
  split["testUnitIds"] = std::move(test_units);
  split["trainTrackIds"] = Value(train_tracks);
  split["testTrackIds"] = Value(test_tracks);
  split["unitKinds"] = std::move(unit_kinds);
  split["cautions"] = std::move(cautions);
  return split;
}

// ---------------------------------------------------------------- k-means

namespace {

// k-means over n vectors of one width d stored row after row: the same rules
// as train_kmeans, without a heap block per vector.
std::pair<std::vector<std::int64_t>, std::vector<Vector>> kmeans_rows(const double* data, std::size_t n, std::size_t d,
                                                                      std::int64_t cluster_count,
                                                                      std::int64_t max_iterations) {
  if (n == 0) return {};
  const auto sn = static_cast<std::int64_t>(n);
  // At least one cluster and no more than there are rows, so every seed below has a row to come
  // from. Being capped, k may be lower than what the caller asked for.
  const std::int64_t k = std::max<std::int64_t>(1, std::min(cluster_count, sn));
  const auto row = [data, d](std::size_t i) { return data + i * d; };
  // Averages the rows of one cluster column by column. Empty assignments mean all rows, and
  // members must be the number of rows that are included, since it is the divisor.
  auto column_means = [&](const std::vector<std::int64_t>& assignments, std::int64_t cluster, std::size_t members) {
    Vector mean(d);
    for (std::size_t j = 0; j < d; ++j) {
      // The running sum is the quick way; it gives a value only when its rounding is beyond doubt.
      RunningSum running;
      for (std::size_t i = 0; i < n; ++i)
        if (assignments.empty() || assignments[i] == cluster) running.add(row(i)[j]);
      auto sum = running.certain();
      if (!sum) {  // too near a rounding boundary: the exact partials decide
        ExactSum exact;
        for (std::size_t i = 0; i < n; ++i)
          if (assignments.empty() || assignments[i] == cluster) exact.add(row(i)[j]);
        sum = exact.value();
      }
      mean[j] = *sum / static_cast<double>(members);
    }
    return mean;
  };
  // One cluster needs no passes: every row belongs to it and its centre is the overall mean.
  if (k == 1) return {std::vector<std::int64_t>(n, 0), {column_means({}, 0, n)}};
  std::vector<double> centers(static_cast<std::size_t>(k) * d);
  for (std::int64_t c = 0; c < k; ++c) {
    // Seeds are spread evenly over the row order, first and last row included: 10 rows and 4
    // clusters take rows 0, 3, 6 and 9. Halves round to even, so 6 rows and 3 clusters take 0, 2
    // and 5. The result therefore depends on row order, which training fixes by sorting. k is at
    // least 2 here, so the divisor is not zero.
    const double q = static_cast<double>(c * (sn - 1)) / static_cast<double>(k - 1);
    const double* seed = row(static_cast<std::size_t>(round_half_even_int(q)));
    std::copy(seed, seed + d, centers.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(c) * d));
  }
  // -1 equals no cluster, so the first pass always counts as a change.
  std::vector<std::int64_t> assignments(n, -1);
  std::vector<RunningSum> sums(static_cast<std::size_t>(k) * d);
  std::vector<std::size_t> counts(static_cast<std::size_t>(k));
  for (std::int64_t iteration = 0; iteration < max_iterations; ++iteration) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const double* v = row(i);
      std::int64_t best = 0;
      double best_distance = 0, best_total = 0;
      for (std::int64_t c = 0; c < k; ++c) {
        const double* center = centers.data() + static_cast<std::size_t>(c) * d;
        double total = 0.0;
        std::size_t j = 0;
        for (; j < d; ++j) {
          const double diff = v[j] - center[j];
          total += diff * diff;
          // Already farther than the best: its distance cannot be strictly smaller.
          if (c > 0 && total > best_total) break;
        }
        // A break leaves j below d, even when it happens on the last column, so a centre that was
        // given up early is not taken for a finished one.
        if (j < d) continue;
        if (std::isinf(total)) {  // euclidean reports a finite difference whose square overflows
          const double e = euclidean({v, d}, {center, d});
          total = e * e;
        }
        // Distances are compared after the root, as in the path for unequal widths. Two totals
        // that differ in the last bit can have equal roots, and such a tie goes to the lower
        // cluster number.
        const double distance = std::sqrt(total);
        if (c == 0 || distance < best_distance) best_distance = distance, best_total = total, best = c;
      }
      if (assignments[i] != best) assignments[i] = best, changed = true;
    }
    // The sums restart from zero on every pass; adding and removing moved rows would let rounding
    // errors build up.
    std::fill(sums.begin(), sums.end(), RunningSum{});
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<std::size_t>(assignments[i]);
      ++counts[c];
      const double* v = row(i);
      for (std::size_t j = 0; j < d; ++j) sums[c * d + j].add(v[j]);
    }
    for (std::int64_t c = 0; c < k; ++c) {
      const auto cc = static_cast<std::size_t>(c);
      if (counts[cc] == 0) continue;  // no members: the center stays
      bool certain = true;
      // One doubtful column is enough to send the whole cluster through the exact averaging below.
      for (std::size_t j = 0; j < d && certain; ++j) certain = sums[cc * d + j].certain().has_value();
      if (certain) {
        for (std::size_t j = 0; j < d; ++j)
          centers[cc * d + j] = *sums[cc * d + j].certain() / static_cast<double>(counts[cc]);
      } else {
        const Vector mean = column_means(assignments, c, counts[cc]);
        std::copy(mean.begin(), mean.end(), centers.begin() + static_cast<std::ptrdiff_t>(cc * d));
      }
    }
    // Tested after the centres are updated, so the centres returned are the means of the groups
    // returned, apart from clusters without members.
    if (!changed) break;
  }
  std::vector<Vector> out(static_cast<std::size_t>(k));
  for (std::size_t c = 0; c < out.size(); ++c)
    out[c].assign(centers.begin() + static_cast<std::ptrdiff_t>(c * d),
                  centers.begin() + static_cast<std::ptrdiff_t>((c + 1) * d));
  return {std::move(assignments), std::move(out)};
}

}  // namespace

// Returns one cluster number per vector and the centres. The number of centres is cluster_count
// held between 1 and the number of vectors, and some may have no members. No vectors give two
// empty lists. With more than one cluster, max_iterations must be at least 1, or the cluster
// numbers stay at -1.
std::pair<std::vector<std::int64_t>, std::vector<Vector>> train_kmeans(const std::vector<Vector>& vectors,
                                                                       std::int64_t cluster_count,
                                                                       std::int64_t max_iterations) {
  const auto n = static_cast<std::int64_t>(vectors.size());
  if (n == 0) return {};
  const std::size_t width = vectors.front().size();
  const bool uniform =
      std::all_of(vectors.begin(), vectors.end(), [width](const Vector& v) { return v.size() == width; });
  if (uniform) {
    // One contiguous block spares a pointer chase per vector in the innermost loop.
    std::vector<double> rows;
    rows.reserve(vectors.size() * width);
    for (const Vector& v : vectors) rows.insert(rows.end(), v.begin(), v.end());
    return kmeans_rows(rows.data(), vectors.size(), width, cluster_count, max_iterations);
  }
  // Vectors of unequal width: measured and averaged as euclidean and mean_vector do.
  const std::int64_t k = std::max<std::int64_t>(1, std::min(cluster_count, n));
  if (k == 1) return {std::vector<std::int64_t>(vectors.size(), 0), {mean_vector(vectors)}};
  std::vector<Vector> centers;
  for (std::int64_t c = 0; c < k; ++c) {
    // The same evenly spaced seeds as in kmeans_rows, so the seeding does not depend on which path
    // runs.
    const double q = static_cast<double>(c * (n - 1)) / static_cast<double>(k - 1);
    centers.push_back(vectors[static_cast<std::size_t>(round_half_even_int(q))]);
  }
  std::vector<std::int64_t> assignments(vectors.size(), -1);
  for (std::int64_t iteration = 0; iteration < max_iterations; ++iteration) {
    bool changed = false;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      std::int64_t best = 0;
      double best_distance = euclidean(vectors[i], centers[0]);
      for (std::int64_t c = 1; c < k; ++c) {
        const double dd = euclidean(vectors[i], centers[static_cast<std::size_t>(c)]);
        if (dd < best_distance) best_distance = dd, best = c;
      }
      if (assignments[i] != best) assignments[i] = best, changed = true;
    }
    for (std::int64_t c = 0; c < k; ++c) {
      std::vector<Vector> members;
      for (std::size_t i = 0; i < vectors.size(); ++i)
        if (assignments[i] == c) members.push_back(vectors[i]);
      // A cluster that lost all its members keeps its centre and may win vectors back in a later
      // pass.
      if (!members.empty()) centers[static_cast<std::size_t>(c)] = mean_vector(members);
    }
    if (!changed) break;
  }
  return {std::move(assignments), std::move(centers)};
}

// The fallback is returned just for an empty input. On a tie the smaller text wins: one "b" and
// one "a" give "a", whatever their order.
std::string most_common_text(const std::vector<std::string>& values, const std::string& fallback) {
  if (values.empty()) return fallback;
  std::map<std::string, std::size_t> counts;  // ascending: the first of the highest count is the smallest text
  for (const auto& v : values) ++counts[v];
  const std::string* best = nullptr;
  std::size_t best_count = 0;
  for (const auto& [text, count] : counts)
    if (count > best_count) best = &text, best_count = count;
  return *best;
}

// ---------------------------------------------------------------- prototypes

namespace {

// Turns a list into one text that can be counted, such as "rest|dash" for two states; an empty
// list gives empty text. split_bars undoes this as long as no item holds a bar itself.
std::string joined_sequence(const Value& sample, const char* key) {
  const Value& list = required(sample, key);
  if (!list.is_array()) throw std::invalid_argument(std::string(key) + " is not a list");
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) throw std::invalid_argument(std::string(key) + " holds a value that is not text");
    if (i) out += "|";
    out += list[i].get<std::string>();
  }
  return out;
}

std::vector<std::string> split_bars(const std::string& text) {
  std::vector<std::string> out;
  // Without this, empty text would come back as one empty item, and a prototype without states
  // would seem to have one.
  if (text.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto bar = text.find('|', start);
    out.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Pads to two digits: 3 gives motif_03, 12 gives motif_12 and 100 gives motif_100.
std::string motif_id(std::int64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 2) digits = "0" + digits;
  return "motif_" + digits;
}

}  // namespace

// Describes one cluster. "center" is the mean of the raw features, for readers and for the label
// words, while "centerNormalized" is the cluster centre that distances are measured from. Each
// member must already carry its featureVector and normalizedVector.
Value prototype_from_members(std::int64_t prototype_index, const std::vector<Value>& members,
                             const Vector& center_normalized) {
  std::vector<std::string> state_texts, zone_texts;
  for (const Value& m : members) {
    state_texts.push_back(joined_sequence(m, "stateSequence"));
    zone_texts.push_back(joined_sequence(m, "zoneSequence"));
  }
  // States and zones are voted on separately, so the two sequences need not come from the same
  // member.
  const auto states = split_bars(most_common_text(state_texts, ""));
  const auto zones = split_bars(most_common_text(zone_texts, ""));
  std::vector<double> distances;
  std::vector<Vector> raw;
  for (const Value& m : members) {
    distances.push_back(euclidean(vector_of(required(m, "normalizedVector")), center_normalized));
    raw.push_back(vector_of(required(m, "featureVector")));
  }
  // A sorted copy, because distances must stay in step with members for picking the examples
  // further down.
  std::vector<double> sorted = distances;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  std::size_t p95_index = 0;
  if (n > 0) {
    // Rank of the 95th percentile, rounded up and then made zero-based: 30 members give 28.5, rank
    // 29 and index 28. With 10 members the rank is 10, so the largest distance is used.
    const auto c = static_cast<std::int64_t>(std::ceil(0.95 * static_cast<double>(n)));
    p95_index = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(n) - 1, std::max<std::int64_t>(0, c - 1)));
  }
  const double p95 = n ? sorted[p95_index] : 0.0;
  const Vector center = mean_vector(raw);
  // The loop that fills "center" indexes one value per model feature, so a shorter mean has to be
  // refused before it.
  if (center.size() < std::size(MODEL_FEATURE_KEYS))
    throw std::invalid_argument("prototype center has too few features");
  std::set<std::string> track_ids;
  for (const Value& m : members) {
    const Value& t = member(m, "trackId");
    if (py::truthy(t)) track_ids.insert(detail::text_form(t));
  }
  const double mean_distance = round_to(mean_of(distances), 6);
  const double median = n == 0 ? 0.0 : stats::median_sorted(sorted);
  const double largest = n ? sorted.back() : 0.0;

  Value p = Value::object();
  p["prototypeId"] = motif_id(prototype_index + 1);
  p["label"] = states.empty() ? "Motif " + std::to_string(prototype_index + 1) : label_sequence(states);
  p["type"] = "episode_window_motif";
  p["method"] = "deterministic_kmeans_over_episode_windows";
  // The length of the winning state sequence, not the window size that was requested.
  p["windowEpisodeCount"] = static_cast<std::int64_t>(states.size());
  p["stateSequence"] = Value(states);
  p["zoneSequence"] = Value(zones);
  p["supportSamples"] = static_cast<std::int64_t>(members.size());
  p["supportTrackCount"] = static_cast<std::int64_t>(track_ids.size());
  Value listed = Value::array();
  for (const auto& id : track_ids) {
    // The listing stops at 50 ids, in text order; supportTrackCount still gives the full number.
    if (listed.size() >= 50) break;
    listed.push_back(id);
  }
  p["supportTrackIds"] = std::move(listed);
  Value c = Value::object();
  for (std::size_t i = 0; i < std::size(MODEL_FEATURE_KEYS); ++i) c[MODEL_FEATURE_KEYS[i]] = round_to(center[i], 6);
  p["center"] = std::move(c);
  Value cn = Value::array();
  for (double v : center_normalized) cn.push_back(round_to(v, 6));
  p["centerNormalized"] = std::move(cn);
  p["dispersion"] = mean_distance;
  p["distanceStats"] = Value::object({{"mean", mean_distance},
                                      {"median", round_to(median, 6)},
                                      {"p95", round_to(p95, 6)},
                                      {"max", round_to(largest, 6)}});
  Value threshold = Value::object();
  // The same formula as the detector's score, so the two can be compared: a 95th percentile
  // distance of 1.5 gives a threshold of 0.4.
  threshold["score"] = p95 >= 0 ? round_to(1.0 / (1.0 + p95), 6) : 0.0;
  threshold["distance"] = round_to(p95, 6);
  threshold["basis"] = "train_members_p95_distance";
  p["detectionThreshold"] = std::move(threshold);
  Value profile = Value::object();
  profile["meanDistanceToPrototype"] = mean_distance;
  profile["maxDistanceToPrototype"] = round_to(largest, 6);
  // Support from fewer than three distinct tracks is held back for review, however many windows
  // there are.
  profile["reviewStatus"] = track_ids.size() < 3 ? "needs_review" : "screening_ready";
  p["errorProfile"] = std::move(profile);
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Members nearest to the centre come first, and equal distances keep member order; the first ten
  // become the examples.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return distances[a] < distances[b]; });
  Value examples = Value::array();
  for (std::size_t i = 0; i < order.size() && i < 10; ++i) {
    const Value& m = members[order[i]];
    Value ex = Value::object();
    auto copy = [&](const char* key, bool needed) { ex[key] = needed ? required(m, key) : member(m, key); };
    copy("sampleId", true);
    copy("trackId", true);
    copy("trackFile", false);
    copy("videoFilename", false);
    copy("independentUnitId", false);
    copy("subjectId", false);
    copy("tankId", false);
    copy("startFrame", true);
    copy("endFrame", true);
    copy("startSec", true);
    copy("endSec", true);
    copy("stateSequenceLabel", true);
    examples.push_back(std::move(ex));
  }
  p["examples"] = std::move(examples);
  return p;
}

// Builds a few words from the raw centre to tell prototypes of one label apart. The speed word is
// always there, and the others are added in a fixed order when a value is far from the middle.
// Turning between 130 and 250 adds no word, for instance.
std::string prototype_label_descriptor(const Value& prototype) {
  const Value& center = member(prototype, "center");
  // A missing feature reads as 0.0, which gives words too: an empty centre is called "slow,
  // straighter, short window".
  auto read = [&center](const char* key) { return safe_float(member(center, key), 0.0).value(); };
  const double speed = read("mean_speed_px_per_sec"), duration = read("duration_total_sec"),
               turning = read("mean_angular_speed_deg_per_sec"), burst = read("burst_swim_fraction"),
               pause = read("pause_fraction"), reorientation = read("reorientation_fraction");
  std::vector<std::string> words;
  words.push_back(speed >= 300 ? "very fast" : speed >= 230 ? "fast" : speed >= 170 ? "moderate speed" : "slow");
  if (turning >= 250) words.push_back("high turning");
  else if (turning <= 130) words.push_back("straighter");
  if (duration >= 1.2) words.push_back("long window");
  else if (duration <= 0.7) words.push_back("short window");
  if (burst >= 0.08) words.push_back("burst-rich");
  if (pause >= 0.15) words.push_back("pause-rich");
  if (reorientation >= 0.08) words.push_back("reorientation-rich");
  std::string out;
  // The first three words are kept, so the order above is a priority. Speed 240, turning 260,
  // duration 1.3 and burst 0.1 give "fast, high turning, long window", and "burst-rich" is left
  // out.
  for (std::size_t i = 0; i < words.size() && i < 3; ++i) out += (i ? ", " : "") + words[i];
  return out;
}

// Leaves unique labels alone and adds the descriptor to each label that is shared. Two prototypes
// "Rest" that are both "slow, straighter" become "Rest (slow, straighter)" and "Rest (slow,
// straighter 2)". Numbers follow the order of the vector, so it must have its final order by now.
void disambiguate_prototype_labels(std::vector<Value>& prototypes) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < prototypes.size(); ++i) {
    const std::string label = safe_text(member(prototypes[i], "label"))
                                  .value_or(safe_text(member(prototypes[i], "prototypeId")).value_or("Motif"));
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == label; });
    if (it == groups.end()) groups.emplace_back(label, std::vector<std::size_t>{i});
    else it->second.push_back(i);
  }
  for (const auto& [label, indices] : groups) {
    if (indices.size() < 2) continue;
    std::map<std::string, int> seen;
    for (std::size_t i : indices) {
      const std::string descriptor = prototype_label_descriptor(prototypes[i]);
      const int count = ++seen[descriptor];
      const std::string suffix = count == 1 ? descriptor : descriptor + " " + std::to_string(count);
      // Keeps the shared label readable on its own; prototypes with a unique label do not get this
      // field.
      prototypes[i]["baseLabel"] = label;
      prototypes[i]["label"] = label + " (" + suffix + ")";
    }
  }
}

// ---------------------------------------------------------------- frozen detector

std::optional<std::pair<std::size_t, double>> nearest_prototype_for_vector(const Vector& vector,
                                                                           const std::vector<Value>& prototypes) {
  // Index and distance of the closest centre. The earlier prototype wins a tie, and the result is
  // empty when no prototype has a usable centre.
  std::optional<std::pair<std::size_t, double>> best;
  for (std::size_t i = 0; i < prototypes.size(); ++i) {
    if (!prototypes[i].is_object()) throw pyerr::type_error("prototype is not an object");
    const Value& center = member(prototypes[i], "centerNormalized");
    // Skips a centre whose width differs from the model's feature list, since its positions would
    // not line up with the vector.
    if (!center.is_array() || center.size() != std::size(MODEL_FEATURE_KEYS)) continue;
    const double d = euclidean(vector, vector_of(center));
    if (!best || d < best->second) best = std::make_pair(i, d);
  }
  return best;
}

namespace {

// Prototypes without an id share the key "unknown", so their matches are counted together.
std::string prototype_key(const Value& prototype) {
  return safe_text(member(prototype, "prototypeId")).value_or("unknown");
}

}  // namespace

// Runs the detector over samples with fixed statistics and prototypes, so held-out data is judged
// by what training produced and changes nothing in it. Each sample counts for its nearest
// prototype at most.
Value evaluate_frozen_detector_samples(const std::vector<Value>& samples, const Value& stats,
                                       const std::vector<Value>& prototypes, double min_score) {
  std::map<std::string, std::int64_t> matches;
  std::vector<double> distances;
  for (const Value& s : samples) {
    const Vector v = normalize_vector(required(s, "featureVector"), stats);
    const auto nearest = nearest_prototype_for_vector(v, prototypes);
    if (!nearest) continue;
    const double score = 1.0 / (1.0 + nearest->second);
    if (score < min_score) continue;
    ++matches[prototype_key(prototypes[nearest->first])];
    distances.push_back(nearest->second);
  }
  std::int64_t matched = 0;
  Value by = Value::object();
  for (const auto& [id, count] : matches) {
    by[id] = count;
    matched += count;
  }
  Value r = Value::object();
  r["sampleCount"] = static_cast<std::int64_t>(samples.size());
  r["matchCount"] = matched;
  // The rate is taken over all samples, including those without a match: 6 matches among 8 samples
  // give 0.75. No samples give 0.0.
  r["matchRate"] =
      samples.empty() ? 0.0 : round_to(static_cast<double>(matched) / static_cast<double>(samples.size()), 6);
  // Null when nothing matched, because 0 would read as a perfect fit.
  r["meanDistance"] = distances.empty() ? Value(nullptr) : Value(round_to(exact_mean(distances), 6));
  r["matchesByPrototype"] = std::move(by);
  return r;
}

// Clusters subsets of the train units again and counts how often a new centre lands nearest to
// each prototype. Each prototype gets a "stability" record, and the returned record sums them up.
// The counts are kept by prototypeId, so the ids must be final and distinct before the call.
Value attach_bootstrap_stability(std::vector<Value>& prototypes, const std::vector<Value>& train_samples,
                                 std::int64_t cluster_count, std::int64_t iterations) {
  // A sample without a unit id counts under its track id; with neither it belongs to no unit and
  // is left out of the resampling.
  auto unit_of = [](const Value& s) {
    return safe_text(member(s, "independentUnitId")).value_or(safe_text(member(s, "trackId")).value_or(""));
  };
  std::set<std::string> unit_set;
  for (const Value& s : train_samples) {
    if (!s.is_object()) throw pyerr::type_error("training sample is not an object");
    if (auto u = unit_of(s); !u.empty()) unit_set.insert(u);
  }
  // Distinct and sorted because they come from a set, which the binary search below relies on.
  const std::vector<std::string> units(unit_set.begin(), unit_set.end());
  const std::size_t n = units.size();
  // Every prototype gets its tally before the unit count is looked at, so one
  // that is no record fails here whatever the units are.
  for (const Value& p : prototypes)
    if (!p.is_object()) throw pyerr::type_error("prototype is not an object");
  auto set_stability = [](Value& p, Value record) { p["stability"] = std::move(record); };
  // Too few units still leave a full stability record on each prototype, with "not_estimated", so
  // readers find the same keys in either case.
  if (n < 3 || prototypes.empty()) {
    for (Value& p : prototypes) {
      Value r = Value::object();
      r["status"] = "insufficient_units";
      r["bootstrapIterations"] = 0;
      r["selectionFrequency"] = nullptr;
      r["meanCenterDrift"] = nullptr;
      r["consensus"] = "not_estimated";
      set_stability(p, std::move(r));
    }
    Value t = Value::object();
    t["status"] = "insufficient_units";
    t["bootstrapIterations"] = 0;
    t["summary"] = "Bootstrap stability needs at least 3 independent train units.";
    return t;
  }
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::vector<double>>>> tallies;
  // Finds the tally of an id or adds an empty one. The reference holds until the next addition, as
  // growing the vector moves its entries.
  auto tally = [&tallies](const std::string& id) -> std::pair<std::int64_t, std::vector<double>>& {
    for (auto& [key, value] : tallies)
      if (key == id) return value;
    tallies.emplace_back(id, std::make_pair(std::int64_t{0}, std::vector<double>{}));
    return tallies.back().second;
  };
  // Registers each prototype up front, so one that is never hit still has a tally of zero.
  for (const Value& p : prototypes) tally(prototype_key(p));
  // Each sample's unit position and vector, once; resamples then pick by position.
  std::vector<std::ptrdiff_t> unit_index(train_samples.size(), -1);
  for (std::size_t s = 0; s < train_samples.size(); ++s) {
    const auto u = unit_of(train_samples[s]);
    auto it = std::lower_bound(units.begin(), units.end(), u);
    if (it != units.end() && *it == u) unit_index[s] = it - units.begin();
  }
  // Filled on first use, so each sample is converted at most once however many subsets it falls
  // into.
  std::vector<std::optional<Vector>> vectors(train_samples.size());
  for (std::int64_t i = 0; i < iterations; ++i) {
    // Units are picked by a fixed formula, so a rerun gives the same subsets. A position that
    // comes up more than once is kept once: with 6 units and i = 1 the picks are 1, 4, 1, 4, 1, 4,
    // which selects units 1 and 4.
    std::vector<bool> selected(n, false);
    for (std::size_t j = 0; j < n; ++j)
      selected[static_cast<std::size_t>((7 * i + 3 * static_cast<std::int64_t>(j)) % static_cast<std::int64_t>(n))] =
          true;
    std::vector<Vector> resample;
    for (std::size_t s = 0; s < train_samples.size(); ++s) {
      if (unit_index[s] < 0 || !selected[static_cast<std::size_t>(unit_index[s])]) continue;
      if (!vectors[s]) vectors[s] = vector_of(required(train_samples[s], "normalizedVector"));
      resample.push_back(*vectors[s]);
    }
    // Too few windows to form the clusters; the iteration is passed over but still counts in the
    // divisor of the frequency.
    if (static_cast<std::int64_t>(resample.size()) < cluster_count) continue;
    const auto centers = train_kmeans(resample, cluster_count, 20).second;
    for (const Vector& c : centers) {
      const auto nearest = nearest_prototype_for_vector(c, prototypes);
      if (!nearest) continue;
      auto& t = tally(prototype_key(prototypes[nearest->first]));
      ++t.first;
      t.second.push_back(nearest->second);
    }
  }
  std::int64_t stable = 0;
  for (Value& p : prototypes) {
    const auto& t = tally(prototype_key(p));
    // The divisor is the requested number of iterations, held at 1 or more to avoid dividing by
    // zero. With 20 iterations, 14 hits give 0.7 and "stable", 8 hits give 0.4 and "candidate",
    // and 7 hits give "unstable".
    const double frequency = static_cast<double>(t.first) / static_cast<double>(std::max<std::int64_t>(1, iterations));
    const char* consensus = frequency >= 0.7 ? "stable" : frequency >= 0.4 ? "candidate" : "unstable";
    Value r = Value::object();
    r["status"] = "estimated";
    r["bootstrapIterations"] = iterations;
    r["selectionFrequency"] = round_to(frequency, 6);
    // Mean distance between the prototype and the centres that landed on it; null when there were
    // none.
    r["meanCenterDrift"] = t.second.empty() ? Value(nullptr) : Value(round_to(exact_mean(t.second), 6));
    r["consensus"] = consensus;
    set_stability(p, std::move(r));
  }
  for (const Value& p : prototypes) {
    const Value& s = member(p, "stability");
    if (s.is_object() && member(s, "consensus") == "stable") ++stable;
  }
  Value t = Value::object();
  t["status"] = "estimated";
  t["bootstrapIterations"] = iterations;
  t["stablePrototypeCount"] = stable;
  t["prototypeCount"] = static_cast<std::int64_t>(prototypes.size());
  t["summary"] = std::to_string(stable) + "/" + std::to_string(prototypes.size()) +
                 " prototypes reproduced in >=70% bootstrap resamples.";
  return t;
}

// ---------------------------------------------------------------- store

std::string default_model_dir(const std::string& p) {
  return resolve_project_relative_path(p, ".zorvela/behavior-models");
}
std::string default_latest_model_path(const std::string& p) {
  // Sits beside the models it copies, which is why the listing passes over this name.
  return resolve_project_relative_path(p, ".zorvela/behavior-models/latest.json");
}
std::string default_detection_dir(const std::string& p) {
  // Lies inside the model folder, but list_behavior_models does not go into subfolders, so
  // detection files do not show up among the models.
  return resolve_project_relative_path(p, ".zorvela/behavior-models/detections");
}
std::string default_label_model_dir(const std::string& p) {
  return resolve_project_relative_path(p, ".zorvela/behavior-label-models");
}
std::string default_latest_label_model_path(const std::string& p) {
  return resolve_project_relative_path(p, ".zorvela/behavior-label-models/latest.json");
}
std::string default_ethogram_ledger_path(const std::string& p) {
  return resolve_project_relative_path(p, ".zorvela/behavior-labels/ethogram-ledger.json");
}
std::string default_active_learning_queue_path(const std::string& p) {
  return resolve_project_relative_path(p, ".zorvela/behavior-labels/active-learning-queue.json");
}
std::string default_behavior_qc_dashboard_path(const std::string& p) {
  return resolve_project_relative_path(p, ".zorvela/behavior-qc/dashboard.json");
}

// Joins a slug of the label with the current UTC time, down to the second. An absent or empty
// label becomes "behavior_model". The time format has no colon, which a file name in the motif
// folder must not hold.
std::string model_id_from_label(const std::optional<std::string>& label) {
  const std::string base = slug(label && !label->empty() ? *label : "behavior_model");
  return base + "-" + time::format_utc(time::Clock::now(), "%Y%m%dT%H%M%SZ");
}

// The features a model was trained on, in its own order. Without a list in the model the built-in
// keys apply; entries that give no text are dropped.
std::vector<std::string> feature_keys_from_model(const Value& model) {
  const Value& training = member(model, "training");
  const Value& keys = member(training, "featureKeys");
  if (!keys.is_array()) return model_feature_keys();
  std::vector<std::string> out;
  for (const Value& k : keys)
    if (auto t = safe_text(k)) out.push_back(*t);
  return out;
}

// Arranges a sample in the model's feature order. A non-empty featureMap is read by name, so its
// own order does not matter. Otherwise featureVector is read by position, filled up with 0.0 when
// too short and cut when too long.
Vector sample_vector_for_feature_keys(const Value& sample, const std::vector<std::string>& feature_keys) {
  const Value& map = member(sample, "featureMap");
  Vector out;
  if (map.is_object() && !map.empty()) {
    for (const auto& key : feature_keys) out.push_back(safe_float(member(map, key.c_str()), 0.0).value());
    return out;
  }
  const Value& vector = member(sample, "featureVector");
  for (std::size_t i = 0; i < feature_keys.size(); ++i)
    out.push_back(vector.is_array() && i < vector.size() ? number_value(vector[i]) : 0.0);
  return out;
}

namespace {

Value read_model_file(const std::string& path) {
  std::string text = fs::read_file(path);
  // The byte order mark is valid UTF-8 but not part of JSON, so the check below would let it
  // through and the parser should not have to see it.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  if (!utf8::valid(text)) throw std::invalid_argument("behavior model is not valid UTF-8: " + path);
  try {
    return json::loads(text);
  } catch (const json::ParseError& e) {
    // Turned into the exception type used for the other malformed contents, with the path added,
    // so callers need to handle just one kind.
    throw std::invalid_argument("behavior model is not valid JSON: " + path + ": " + e.what());
  }
}

// Empty text counts as not given, just like an absent value.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

const ModelFolder kMotifModels{"behavior model", &default_model_dir, &default_latest_model_path, true};

}  // namespace

// Plain file names only: the id becomes a file name in the model folder.
void require_plain_file_name(const std::string& id, const char* what, bool colon_refused) {
  // The colon is refused on request, so each model folder can decide whether its ids may hold one.
  if (!is_safe_path_component(id) || (colon_refused && id.find(':') != std::string::npos))
    throw std::invalid_argument(std::string(what) + " must be a plain file name: " + id);
}

void require_no_separator(const std::string& id, const char* what) {
  // The length is given because the set ends in a NUL character; without it the text would stop
  // there and NUL would not be refused. This looser check lets ids with a colon through, which
  // require_plain_file_name can refuse.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    throw std::invalid_argument(std::string(what) + " must be a plain file name: " + id);
}

Value read_model_document(const std::string& path) { return read_model_file(path); }

std::pair<Value, std::string> read_model_in(const ModelFolder& folder, const std::optional<std::string>& project_path,
                                            const std::optional<std::string>& model_id,
                                            const std::optional<std::string>& model_path) {
  std::string path;
  // An explicit path comes first and needs no project. Then a model id names a file in the
  // project's folder, and a project alone means its latest model.
  if (present(model_path)) {
    path = *model_path;  // the caller's own file: reading it is the job
  } else if (!present(project_path)) {
    throw std::invalid_argument("projectPath or modelPath is required");
  } else if (present(model_id)) {
    require_no_separator(*model_id, "modelId");
    path = (stdfs::path(folder.dir(*project_path)) / (*model_id + ".json")).string();
  } else {
    path = folder.latest(*project_path);
  }
  std::error_code ec;
  // A missing file has its own error type, apart from a file that is there but malformed. A path
  // that cannot be examined counts as missing too.
  if (!stdfs::is_regular_file(path, ec)) throw NotFoundError(std::string(folder.noun) + " not found: " + path);
  return {read_model_file(path), path};
}

std::pair<Value, std::string> read_behavior_model(const std::optional<std::string>& project_path,
                                                  const std::optional<std::string>& model_id,
                                                  const std::optional<std::string>& model_path) {
  return read_model_in(kMotifModels, project_path, model_id, model_path);
}

// The outer record of a model, with the key of the prototype list left to the caller. A new model
// has the same time in createdAt and updatedAt; write_behavior_model later moves updatedAt alone.
Value model_envelope(const std::string& version, const std::string& model_id, const std::string& label,
                     const std::string& created, const Value& request, Value training, const Value& stats,
                     const char* prototypes_key, Value prototypes) {
  const auto project_id = safe_text(member(request, "projectId"));
  // This list becomes an object because each of its elements is a pair that starts with text.
  return Value{{"manifestVersion", version},
               {"modelId", model_id},
               {"label", label},
               {"createdAt", created},
               {"updatedAt", created},
               {"projectId", project_id ? Value(*project_id) : Value(nullptr)},
               {"training", std::move(training)},
               {"featureStats", stats},
               {prototypes_key, std::move(prototypes)}};
}

void save_model_if_asked(const ModelFolder& folder, const Value& request, const std::string& model_id,
                         const Value& model, Value& result) {
  // Without the flag nothing is checked or written, and the result gets no path keys.
  if (!py::truthy(member(request, "saveModel"))) return;
  const auto project_path = safe_text(member(request, "projectPath"));
  if (!project_path) throw std::invalid_argument("projectPath is required when saveModel is true");
  // The id is checked before a folder is made or a path is built from it.
  require_plain_file_name(model_id, "modelId", folder.colon_refused);
  const std::string dir = folder.dir(*project_path);
  const std::string latest = folder.latest(*project_path);
  zorvela::pyerr::make_folders(dir);
  const std::string model_path = (stdfs::path(dir) / (model_id + ".json")).string();
  // Each copy goes to a temporary sibling renamed into place: a torn latest.json
  // would lose the model and drop it from the listing, and a torn model file
  // would fail every later detection.
  const std::string text = model_text(model);
  // The named file goes first: if that write fails, latest.json still holds the previous model.
  fs::atomic_write(model_path, text);
  fs::atomic_write(latest, text);
  result["modelPath"] = model_path;
  result["latestModelPath"] = latest;
}

// Lists the models of a project, newest first. Files that cannot be read, are of another version
// or have the wrong shape are left out, and a missing folder gives an empty list.
Value list_behavior_models(const std::string& project_path) {
  const std::string dir = default_model_dir(project_path);
  Value models = Value::array();
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) {
    std::vector<std::pair<stdfs::file_time_type, stdfs::path>> candidates;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
      const auto name = entry.path().filename().string();
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      std::error_code tec;
      candidates.emplace_back(stdfs::last_write_time(entry.path(), tec), entry.path());
    }
    // Newest first; equal times by file name, so the order does not depend on the listing.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second.filename() < b.second.filename();
    });
    for (const auto& [when, path] : candidates) {
      // A copy of a model that has its own file, so listing it would show that model twice.
      if (path.filename() == "latest.json") continue;
      Value doc;
      try {
        // One broken file must not cost the user the whole listing, so its error ends here.
        doc = read_model_file(path.string());
      } catch (const std::exception&) {
        continue;
      }
      // A stray file of another shape is passed over like any other invalid file.
      if (!doc.is_object() || member(doc, "manifestVersion") != MODEL_VERSION) continue;
      const Value& training = member(doc, "training");
      const Value& prototypes = member(doc, "prototypes");
      // Absent or empty parts are accepted and count as nothing, while a non-empty value of the
      // wrong kind rules the file out. A null "prototypes" lists the model with 0 prototypes.
      if (!(training.is_object() || !py::truthy(training)) || !(prototypes.is_array() || !py::truthy(prototypes)))
        continue;
      Value e = Value::object();
      e["modelId"] = member(doc, "modelId");
      e["label"] = member(doc, "label");
      e["modelPath"] = stdfs::absolute(path).string();
      e["createdAt"] = member(doc, "createdAt");
      e["updatedAt"] = member(doc, "updatedAt");
      e["trackCount"] = member(training, "trackCount");
      e["sampleCount"] = member(training, "sampleCount");
      e["prototypeCount"] = static_cast<std::int64_t>(prototypes.is_array() ? prototypes.size() : 0);
      models.push_back(std::move(e));
    }
  }
  Value list = Value::object();
  list["listVersion"] = MODEL_LIST_VERSION;
  list["projectPath"] = project_path;
  list["modelCount"] = static_cast<std::int64_t>(models.size());
  list["models"] = std::move(models);
  return list;
}

// Both ways of saving go through here, so a file keeps the same layout whether training or a
// rename wrote it.
std::string model_text(const Value& model) { return json::dumps(model, json::indented(2, false)); }

// ---------------------------------------------------------------- driver

Value train_behavior_model(const Value& request) {
  // Checks the request, cuts every track into windows and leaves the rest to
  // train_behavior_model_on. Files and ids run in parallel: ids[t] belongs to files[t].
  const auto files = request_track_files(request);
  if (files.empty()) throw std::invalid_argument("trackFile or trackFiles is required");
  const auto ids = request_track_ids(request, files);
  // All files are checked before the first is processed, so a wrong last path fails at once and
  // not after the work on the others.
  for (const auto& f : files) {
    std::error_code ec;
    if (!stdfs::is_regular_file(f, ec)) throw NotFoundError("track file not found: " + f);
  }
  const std::int64_t window = std::max<std::int64_t>(1, safe_int(member(request, "windowEpisodeCount"), 3));
  std::vector<TrackSamples> built;
  for (std::size_t t = 0; t < files.size(); ++t) {
    auto [samples, analysis] = build_model_samples_for_track(files[t], ids[t], window);
    built.push_back({std::move(samples), std::move(analysis)});
  }
  return train_behavior_model_on(request, files, ids, std::move(built));
}

// Trains on windows that are already built. files, ids and built must have the same length and
// order. built is taken by value because its samples are moved out.
Value train_behavior_model_on(const Value& request, const std::vector<std::string>& files,
                              const std::vector<std::string>& ids, std::vector<TrackSamples> built) {
  // Here the window size is just recorded in the model, so the samples must have been built with
  // the same value.
  const std::int64_t window = std::max<std::int64_t>(1, safe_int(member(request, "windowEpisodeCount"), 3));
  const std::int64_t clusters = std::max<std::int64_t>(1, safe_int(member(request, "clusterCount"), 6));
  double min_score = safe_float(member(request, "minScore"), 0.25).value();
  // A minimum of zero is taken as not set and becomes the default of 0.25.
  if (min_score == 0.0) min_score = 0.25;
  const Value& metadata_map =
      member(request, "trackMetadataById").is_object() ? member(request, "trackMetadataById") : Value::object();

  std::vector<Value> all_samples, summaries;
  for (std::size_t t = 0; t < files.size(); ++t) {
    auto& samples = built[t].samples;
    const Value& analysis = built[t].analysis;
    const Value& md_raw = member(metadata_map, ids[t].c_str());
    const Value metadata = md_raw.is_object() ? md_raw : Value::object();
    // Every sample gets the unit of its track, which decides its side of the split further down.
    const Value unit = scientific_unit_from_metadata(ids[t], metadata);
    const auto video = safe_text(member(metadata, "videoFilename"));
    auto source = safe_text(member(metadata, "videoPath"));
    if (!source) source = safe_text(member(metadata, "sourceVideoPath"));
    for (Value& s : samples) {
      for (const char* key : {"independentUnitId", "independentUnitKind", "subjectId", "tankId", "sessionId"})
        s[key] = unit[key];
      s["videoFilename"] = video ? Value(*video) : Value(nullptr);
      s["sourceVideoPath"] = source ? Value(*source) : Value(nullptr);
    }
    Value summary = Value::object();
    summary["trackId"] = ids[t];
    summary["trackFile"] = files[t];
    for (const char* key : {"independentUnitId", "independentUnitKind", "subjectId", "tankId", "sessionId"})
      summary[key] = unit[key];
    summary["frameCount"] = member(analysis, "frameCount");
    summary["durationSec"] = member(analysis, "durationSec");
    summary["episodeCount"] = member(analysis, "episodeCount");
    // Counted here because the loop at the end of this pass moves the samples away.
    summary["sampleCount"] = static_cast<std::int64_t>(samples.size());
    summary["dominantState"] = member(analysis, "dominantState");
    summary["dominantZone"] = member(analysis, "dominantZone");
    summary["cautions"] = member(analysis, "cautions").is_array() ? member(analysis, "cautions") : Value::array();
    summary["metadata"] = metadata;
    summaries.push_back(std::move(summary));
    for (Value& s : samples) all_samples.push_back(std::move(s));
  }

  Value split = build_independent_unit_split(summaries);
  std::set<std::string> train_units, test_units;
  for (const Value& u : member(split, "trainUnitIds")) train_units.insert(u.get<std::string>());
  for (const Value& u : member(split, "testUnitIds")) test_units.insert(u.get<std::string>());
  // Train and test windows together, counted before the loop below moves them apart.
  const auto all_sample_count = static_cast<std::int64_t>(all_samples.size());
  std::vector<Value> train, test;
  for (Value& s : all_samples) {
    const std::string unit = s["independentUnitId"].get<std::string>();
    if (train_units.count(unit)) train.push_back(std::move(s));
    else if (test_units.count(unit)) test.push_back(std::move(s));
  }
  all_samples.clear();
  for (Value& summary : summaries)
    summary["split"] = test_units.count(summary["independentUnitId"].get<std::string>()) ? "test" : "train";
  // Happens when no track gave windows, or when all windows belong to held-out units.
  if (train.empty()) throw std::invalid_argument("no trainable episode windows found in provided tracks");

  // Computed from train windows alone, so the held-out ones have no say in the scaling they are
  // later judged with. The same statistics go into the model and are used again at detection.
  const Value stats = feature_stats(train);
  for (Value& s : train) s["normalizedVector"] = Value(normalize_vector(s["featureVector"], stats));
  auto start_of = [](const Value& s) {
    const Value& v = member(s, "startSec");
    return py::truthy(v) ? number_value(v) : 0.0;
  };
  // Sort keys taken once per sample.
  std::vector<std::tuple<std::string, std::string, double, std::size_t>> keys;
  keys.reserve(train.size());
  for (std::size_t i = 0; i < train.size(); ++i)
    keys.emplace_back(detail::text_form(member(train[i], "stateSequenceLabel")),
                      detail::text_form(member(train[i], "trackId")), start_of(train[i]), i);
  // train_kmeans takes its seeds by position, so a fixed order by states, track and start time
  // keeps the model from depending on the order of the files. Full ties keep their input order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) < std::get<0>(b);
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<2>(a) < std::get<2>(b);
  });
  {
    std::vector<Value> sorted;
    sorted.reserve(train.size());
    for (const auto& key : keys) sorted.push_back(std::move(train[std::get<3>(key)]));
    train = std::move(sorted);
  }

  std::vector<Vector> vectors;
  for (const Value& s : train) vectors.push_back(vector_of(s["normalizedVector"]));
  const auto [assignments, centers] = train_kmeans(vectors, clusters);
  std::vector<std::vector<Value>> members(centers.size());
  for (std::size_t i = 0; i < train.size(); ++i) members[static_cast<std::size_t>(assignments[i])].push_back(train[i]);
  std::vector<std::size_t> order;
  // Clusters that ended without members are dropped here, so there may be fewer prototypes than
  // centres.
  for (std::size_t c = 0; c < members.size(); ++c)
    if (!members[c].empty()) order.push_back(c);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
  std::vector<Value> prototypes;
  // Ids are provisional at this point and come from the cluster number; they serve as the
  // tie-break in the sort below.
  for (std::size_t c : order)
    prototypes.push_back(prototype_from_members(static_cast<std::int64_t>(c), members[c], centers[c]));
  std::stable_sort(prototypes.begin(), prototypes.end(), [](const Value& a, const Value& b) {
    const auto sa = a["supportSamples"].get<std::int64_t>(), sb = b["supportSamples"].get<std::int64_t>();
    if (sa != sb) return sa > sb;
    return a["prototypeId"].get_ref<const std::string&>() < b["prototypeId"].get_ref<const std::string&>();
  });
  // Final ids follow the rank, so motif_01 has the most support. This has to come before the
  // labels and the stability tallies, which both read prototypeId.
  for (std::size_t i = 0; i < prototypes.size(); ++i)
    prototypes[i]["prototypeId"] = motif_id(static_cast<std::int64_t>(i) + 1);
  disambiguate_prototype_labels(prototypes);
  // Uses the number of prototypes that exist, not the number requested, so each subset is
  // clustered to the same count as the model.
  const Value stability = attach_bootstrap_stability(prototypes, train, static_cast<std::int64_t>(prototypes.size()));
  const Value holdout = evaluate_frozen_detector_samples(test, stats, prototypes, min_score);

  const std::string label = safe_text(member(request, "modelLabel")).value_or("Zorvela behavior motif model");
  // A given id is used as it is, so saving again under the same id replaces that model's file.
  const std::string model_id = safe_text(member(request, "modelId")).value_or(model_id_from_label(label));
  const std::string created = utc_now_iso();

  Value cautions = Value::array();
  if (files.size() < 3)
    cautions.push_back("Model was trained from fewer than 3 independent tracks; use only for exploratory review.");
  for (const Value& c : member(split, "cautions")) cautions.push_back(detail::text_form(c));
  if (member(split, "testUnitIds").empty())
    cautions.push_back(
        "No held-out subject/tank test unit is available; detector has not been independently validated.");
  // Happens when there are fewer train windows than clusters asked for, or when some clusters
  // ended empty.
  if (static_cast<std::int64_t>(prototypes.size()) < clusters)
    cautions.push_back(
        "Requested cluster count exceeded available episode-window structure; fewer prototypes were produced.");
  bool empty_track = false;
  for (const Value& s : summaries) empty_track = empty_track || s["sampleCount"].get<std::int64_t>() == 0;
  if (empty_track)
    cautions.push_back("At least one track had no trainable episode windows and did not contribute samples.");

  // These count tracks per group and role, not windows; tracks without the metadata are left out.
  std::map<std::string, std::int64_t> groups, roles;
  for (const Value& s : summaries) {
    const Value& md = s["metadata"];
    if (auto g = safe_text(member(md, "groupName"))) ++groups[*g];
    if (auto r = safe_text(member(md, "groupRole"))) ++roles[*r];
  }
  auto counts = [](const std::map<std::string, std::int64_t>& m) {
    Value out = Value::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
  };

  Value detector = Value::object();
  detector["version"] = "zorvela-frozen-nearest-prototype-detector-v1";
  detector["minScore"] = min_score;
  detector["scoreFormula"] = "1 / (1 + normalized_distance)";
  detector["prototypeSource"] = "train_units_only";
  Value training = Value::object();
  training["mode"] = "train_only_unsupervised_episode_motif_prototypes";
  training["trackCount"] = static_cast<std::int64_t>(files.size());
  training["trackIds"] = Value(ids);
  // Repeats the train count: with 40 windows of which 8 are held out, sampleCount and
  // trainSampleCount are 32, testSampleCount is 8 and allSampleCount is 40.
  training["sampleCount"] = static_cast<std::int64_t>(train.size());
  training["allSampleCount"] = all_sample_count;
  training["trainSampleCount"] = static_cast<std::int64_t>(train.size());
  training["testSampleCount"] = static_cast<std::int64_t>(test.size());
  training["windowEpisodeCount"] = window;
  training["clusterCountRequested"] = clusters;
  training["clusterCountActual"] = static_cast<std::int64_t>(prototypes.size());
  training["featureKeys"] = Value(model_feature_keys());
  training["independentUnit"] = "subject_tank";
  training["fallbackIndependentUnit"] = "track_file";
  training["split"] = split;
  training["leakageGuard"] =
      "Motifs are discovered only on train subject/tank units; held-out units and new videos use the frozen "
      "nearest-prototype detector.";
  training["frozenDetector"] = std::move(detector);
  training["holdoutEvaluation"] = holdout;
  training["stability"] = stability;
  training["groupCounts"] = counts(groups);
  training["groupRoleCounts"] = counts(roles);
  training["cautions"] = std::move(cautions);
  training["trackSummaries"] = Value(summaries);

  const Value model = model_envelope(MODEL_VERSION, model_id, label, created, request, std::move(training), stats,
                                     "prototypes", Value(prototypes));

  Value result = Value::object();
  result["model"] = model;
  result["sampleCount"] = static_cast<std::int64_t>(train.size());
  result["prototypeCount"] = static_cast<std::int64_t>(prototypes.size());
  result["trackCount"] = static_cast<std::int64_t>(files.size());
  // Comes last and adds the file paths to the result, not to the model. If saving fails the error
  // goes to the caller, and the trained model is not returned.
  save_model_if_asked(kMotifModels, request, model_id, model, result);
  return result;
}

}  // namespace zorvela::ethology
