/*
 * Turns a track's motion episodes into fixed-order feature vectors and supplies the arithmetic
 * that compares them. A window slides over the episodes, each position is reduced to a feature
 * map, and the rounded values become one sample. feature_stats then derives a mean and deviation
 * per vector position, and normalize_vector applies them. Features are matched to vector
 * components purely by position, so the key list given to those two must have the order in which
 * the vectors were built. Deviations are computed in big integers and rounded to a double at the
 * end, and the last functions read track files and ids from a request.
 */
#include "ethology_engine/motif_samples.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/pyvalue.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
using detail::number_value;

using json::Value;

std::vector<std::string> model_feature_keys() { return {std::begin(MODEL_FEATURE_KEYS), std::end(MODEL_FEATURE_KEYS)}; }

namespace {

// `float(episode.get(key) or 0.0)`: a missing or falsy value is 0.0, numbers and
// numeric texts are used, anything else is an error.
double number_of(const Value& episode, const char* key) {
  const Value& v = member(episode, key);
  if (!py::truthy(v)) return 0.0;
  // Has to come after the truthiness test, so that a falsy value yields 0.0 before its type is
  // looked at.
  if (v.is_array() || v.is_object()) throw std::invalid_argument(std::string("episode ") + key + " is not a number");
  auto x = py::to_float(v);
  if (!x) throw std::invalid_argument(std::string("episode ") + key + " is not a number: " + detail::text_form(v));
  return *x;
}

std::string text_of(const Value& episode, const char* key, const char* fallback) {
  const Value& v = member(episode, key);
  return py::truthy(v) ? detail::text_form(v) : std::string(fallback);
}

// Returns a reference to either the static list or the argument itself, so the argument must
// outlive the result; both callers pass their own reference parameter.
const std::vector<std::string>& keys_or_default(const std::vector<std::string>& keys) {
  static const std::vector<std::string> defaults = model_feature_keys();
  return keys.empty() ? defaults : keys;
}

}  // namespace

// The index into fields is also the index into lists, so reordering the names means changing every
// lists[...] use below. An empty window yields a full map of zeros.
Value episode_window_feature_map(std::span<const Value> window) {
  const char* fields[] = {
      "durationSec",       "meanSpeedPxPerSec",   "peakSpeedPxPerSec",    "meanAngularSpeedDegPerSec",
      "meanBodyBendIndex", "peakTailAmplitudePx", "meanHeadTailLengthPx", "meanPoseConfidence",
      "poseCoveragePct"};
  std::vector<double> lists[9];
  for (const Value& e : window) {
    // Without this check a non-object would pass as an episode of zeros, because member() returns
    // null for it.
    if (!e.is_object()) throw std::invalid_argument("motion episode is not an object");
    // Only the last field is a percentage; a coverage of 85 is stored as 0.85.
    for (int f = 0; f < 9; ++f) lists[f].push_back(number_of(e, fields[f]) / (f == 8 ? 100.0 : 1.0));
  }
  std::vector<std::string> states, zones;
  for (const Value& e : window) {
    // A missing label becomes the empty string here, but "unknown" in the sequences of
    // model_samples_from_analysis. Either way two unlabelled neighbours count as the same state.
    states.push_back(text_of(e, "label", ""));
    zones.push_back(text_of(e, "dominantZone", ""));
  }
  double total = 0.0;
  for (double d : lists[0]) total += d;  // plain sum
  std::vector<std::pair<std::string, double>> by_state;
  for (std::size_t i = 0; i < states.size(); ++i) {
    auto it = std::find_if(by_state.begin(), by_state.end(), [&](const auto& p) { return p.first == states[i]; });
    // Starting from 0.0 turns a negative zero into a plain zero, as the running total above does.
    if (it == by_state.end()) by_state.emplace_back(states[i], 0.0 + lists[0][i]);
    else it->second = it->second + lists[0][i];
  }
  auto mean = [](const std::vector<double>& v) { return v.empty() ? 0.0 : exact_mean(v); };
  auto largest = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  // Counts places where neighbours differ, not distinct values: pause, cruise, pause gives 2.
  auto changes = [](const std::vector<std::string>& v) {
    double n = 0.0;
    for (std::size_t i = 1; i < v.size(); ++i) n += v[i] != v[i - 1] ? 1.0 : 0.0;
    return n;
  };
  // Share of the summed duration, not of the episode count. With pause 2 s, cruise 3 s and pause 5
  // s the total is 10, so pause gives 0.7 and cruise 0.3. A state not in the window gives 0.0.
  auto fraction = [&](const char* state) {
    // Written as a negated comparison so that a NaN total also returns 0.0, as a zero or negative
    // one does.
    if (!(total > 0)) return 0.0;
    for (const auto& [s, d] : by_state)
      if (s == state) return d / total;
    return 0.0;
  };
  Value m = Value::object();
  m["duration_mean_sec"] = mean(lists[0]);
  m["duration_total_sec"] = total;
  m["mean_speed_px_per_sec"] = mean(lists[1]);
  m["peak_speed_px_per_sec"] = largest(lists[2]);
  m["mean_angular_speed_deg_per_sec"] = mean(lists[3]);
  m["mean_body_bend_index"] = mean(lists[4]);
  m["peak_tail_amplitude_px"] = largest(lists[5]);
  m["mean_head_tail_length_px"] = mean(lists[6]);
  m["mean_pose_confidence"] = mean(lists[7]);
  m["pose_coverage_fraction"] = mean(lists[8]);
  m["state_change_count"] = changes(states);
  m["zone_change_count"] = changes(zones);
  m["pause_fraction"] = fraction("pause");
  m["exploratory_swim_fraction"] = fraction("exploratory_swim");
  m["cruise_fraction"] = fraction("cruise");
  m["burst_swim_fraction"] = fraction("burst_swim");
  m["reorientation_fraction"] = fraction("reorientation");
  return m;
}

std::vector<Value> model_samples_from_analysis(const Value& analysis, const std::string& track_file,
                                               const std::optional<std::string>& track_id,
                                               std::int64_t window_episode_count) {
  // Must precede the cast to size_t below, which would turn a negative count into a huge one.
  if (window_episode_count < 1) throw std::invalid_argument("window_episode_count must be at least 1");
  const Value& listed = member(analysis, "motionEpisodes");
  std::vector<Value> episodes;
  if (listed.is_array())
    for (const Value& e : listed) episodes.push_back(e);
  const auto w = static_cast<std::size_t>(window_episode_count);
  std::vector<Value> samples;
  if (episodes.size() < w) return samples;
  // An empty track id is treated like an absent one and replaced by the file's stem.
  const std::string id = track_id && !track_id->empty() ? *track_id : track_file_stem(track_file);
  // Windows overlap and advance by one episode: 5 episodes with a window of 3 give 3 samples,
  // numbered 1 to 3 in sampleId.
  for (std::size_t s = 0; s + w <= episodes.size(); ++s) {
    // The span points into episodes, so that vector must not grow or shrink inside the loop.
    const std::span<const Value> window(episodes.data() + s, w);
    std::vector<std::string> states, zones;
    for (const Value& e : window) {
      if (!e.is_object()) throw std::invalid_argument("motion episode is not an object");
      states.push_back(text_of(e, "label", "unknown"));
      zones.push_back(text_of(e, "dominantZone", "unknown"));
    }
    const Value map = episode_window_feature_map(window);
    Value features = Value::object();
    Value vector = Value::array();
    for (const char* key : MODEL_FEATURE_KEYS) {
      // The same rounded number goes into the map and the vector, so the two agree. A name added
      // to MODEL_FEATURE_KEYS also needs an entry in episode_window_feature_map, where at() looks
      // it up.
      const double v = round_to(map.at(key).get<double>(), 6);
      features[key] = v;
      vector.push_back(v);
    }
    const Value& first = window.front();
    const Value& last = window.back();
    Value sample = Value::object();
    sample["sampleId"] = id + ":window:" + std::to_string(s + 1);
    sample["trackId"] = id;
    sample["trackFile"] = track_file;
    // Frame and second bounds are copied as stored, so a missing one becomes null in the sample.
    sample["startFrame"] = member(first, "startFrame");
    sample["endFrame"] = member(last, "endFrame");
    sample["startSec"] = member(first, "startSec");
    sample["endSec"] = member(last, "endSec");
    // Elapsed time from the first start to the last end, so gaps between episodes count, unlike in
    // duration_total_sec. Starting at 1.5 and ending at 4.25 gives 2.75; a missing bound counts as
    // 0.0.
    sample["durationSec"] = round_to(number_of(last, "endSec") - number_of(first, "startSec"), 3);
    sample["stateSequence"] = Value(states);
    sample["stateSequenceLabel"] = label_sequence(states);
    sample["zoneSequence"] = Value(zones);
    sample["featureMap"] = std::move(features);
    sample["featureVector"] = std::move(vector);
    samples.push_back(std::move(sample));
  }
  return samples;
}

std::pair<std::vector<Value>, Value> build_model_samples_for_track(const std::string& track_file,
                                                                   const std::optional<std::string>& track_id,
                                                                   std::int64_t window_episode_count) {
  // Repeats the check made by model_samples_from_analysis so that a bad count fails before the
  // track is summarized.
  if (window_episode_count < 1) throw std::invalid_argument("window_episode_count must be at least 1");
  Value analysis = summarize_track(track_file, 100000);
  auto samples = model_samples_from_analysis(analysis, track_file, track_id, window_episode_count);
  return {std::move(samples), std::move(analysis)};
}

namespace {

using boost::multiprecision::cpp_int;

// Rounds toward negative infinity where C++ division truncates: -107 / 2 gives -54, not -53.
// sqrt_of_fraction relies on this, since truncation could leave its root a bit short.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Zero is handled apart because msb() rejects it; 1 has length 1 and 8 has length 4.
std::int64_t bit_length(const cpp_int& v) { return v == 0 ? 0 : static_cast<std::int64_t>(msb(v)) + 1; }

// sqrt(n / m) rounded to an integer, the last bit set when inexact (round to odd).
cpp_int isqrt_frac_rto(const cpp_int& n, const cpp_int& m) {
  const cpp_int a = boost::multiprecision::sqrt(cpp_int(n / m));
  // Compares against the undivided n, so a remainder lost in n / m also marks the root as inexact.
  // For 9 / 2 the quotient is 4 and the root 2, but 2 * 2 * 2 is not 9, so the result is 3.
  return (a * a * m != n) ? cpp_int(a | 1) : a;
}

// The double nearest to sqrt(n / m), n >= 0, m > 0: enough bits by integer
// square root with round-to-odd, then one rounding to double.
// The result is bits * 2^exponent, so a caller's own power of two joins the
// exponent without overflowing first.
double sqrt_of_fraction(const cpp_int& n, const cpp_int& m, int scale_exponent) {
  // Reached when all values are equal but not zero, as their deviations cancel exactly.
  if (n == 0) return 0.0;
  constexpr std::int64_t kWidth = 2 * 53 + 3;
  // Picks the power of four that leaves a quotient of at least 109 bits, hence a root of at least
  // 55: the 53 of a double plus two to round by. For 2 / 1 this is floor(-108 / 2) = -54, and the
  // root of 2^109 has 55 bits.
  const std::int64_t q = floor_div(bit_length(n) - bit_length(m) - kWidth, 2);
  cpp_int numerator;
  std::int64_t exponent;
  if (q >= 0) {
    // A large fraction is reduced by enlarging the denominator; shifting n right instead would
    // drop bits before the inexactness test.
    numerator = isqrt_frac_rto(n, m << static_cast<unsigned>(2 * q));
    exponent = q;
  } else {
    numerator = isqrt_frac_rto(n << static_cast<unsigned>(-2 * q), m);
    exponent = q;
  }
  // numerator has about 55 bits: it fits 64 and converts with one rounding.
  const auto bits = static_cast<unsigned long long>(numerator);
  return std::ldexp(static_cast<double>(bits), static_cast<int>(exponent) + scale_exponent);
}

}  // namespace

namespace {

// The values as integers X * 2^E over one exponent, with S = sum X; the sum of
// squared deviations from the exact mean is then N * 2^(2E) / n^2, N = sum (n X - S)^2.
struct ExactSquares {
  cpp_int squares = 0;
  // Smallest exponent among the nonzero values; it has no meaning while all_zero is true.
  int min_exp = 0;
  bool all_zero = true;
};

ExactSquares exact_squares(std::span<const double> values) {
  ExactSquares out;
  std::vector<std::pair<std::int64_t, int>> parts;
  parts.reserve(values.size());
  for (double x : values) {
    if (!std::isfinite(x)) throw std::domain_error("deviation of a non-finite value");
    int e = 0;
    const double f = std::frexp(x, &e);
    // frexp returns a fraction with at most 53 significant bits, so scaling by 2^53 gives an exact
    // integer and the cast loses nothing.
    const auto mant = static_cast<std::int64_t>(std::ldexp(f, 53));
    parts.emplace_back(mant, e - 53);
    if (mant != 0) {
      out.min_exp = out.all_zero ? e - 53 : std::min(out.min_exp, e - 53);
      out.all_zero = false;
    }
  }
  if (out.all_zero) return out;
  std::vector<cpp_int> ints;
  ints.reserve(values.size());
  cpp_int sum = 0;
  for (const auto& [mant, e] : parts) {
    cpp_int v = mant;
    // Zeros are skipped because their exponent did not take part in min_exp and could lie below
    // it, making the shift count negative.
    if (mant != 0) v <<= static_cast<unsigned>(e - out.min_exp);
    sum += v;
    ints.push_back(std::move(v));
  }
  const cpp_int count = values.size();
  for (const cpp_int& v : ints) {
    // Scaling by the count avoids dividing to get the mean. For 1 and 3, in units of 2^-52, the
    // integers are 2^52 and 3 * 2^52, the deviations -2 and 2 times 2^52, and the squares add up
    // to 8 * 2^104.
    const cpp_int d = count * v - sum;
    out.squares += d * d;
  }
  return out;
}

// n / m * 2^scale_exponent rounded once: a quotient of 55 or 56 bits with a
// sticky last bit converts to the correctly rounded double.
double fraction_to_double(cpp_int n, cpp_int m, int scale_exponent) {
  if (n == 0) return 0.0;
  // Chosen so that the shifted quotient keeps 55 or 56 bits. For 1 / 3 the lengths are 1 and 2, k
  // is 56, and 2^56 / 3 has 55 bits.
  const std::int64_t k = 55 - (bit_length(n) - bit_length(m));
  if (k > 0) n <<= static_cast<unsigned>(k);
  else if (k < 0) m <<= static_cast<unsigned>(-k);
  cpp_int q = n / m;
  if (q * m != n) q |= 1;
  const auto bits = static_cast<unsigned long long>(q);
  return std::ldexp(static_cast<double>(bits), static_cast<int>(scale_exponent - k));
}

}  // namespace

// Population form, dividing by n. For 1 and 3 it takes sqrt(8 * 2^104 / 8) * 2^-52 = 1. Fewer than
// two values return 0.0 before the check for non-finite input.
double exact_pstdev(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n < 2) return 0.0;
  const ExactSquares sq = exact_squares(values);
  if (sq.all_zero) return 0.0;
  // var = N * 2^(2E) / n^3, so std = sqrt(N / n^3) * 2^E.
  const cpp_int count = n;
  return sqrt_of_fraction(sq.squares, count * count * count, sq.min_exp);
}

double exact_sample_variance(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n < 2) return 0.0;
  const ExactSquares sq = exact_squares(values);
  if (sq.all_zero) return 0.0;
  const cpp_int count = n;
  // The squares carry 2^(2E), so the exponent is doubled. Dividing by n^2 (n - 1) gives the sample
  // form: for 1 and 3 that is 8 / 4 = 2.
  return fraction_to_double(sq.squares, count * count * (count - 1), 2 * sq.min_exp);
}

Value feature_stats(const std::vector<Value>& samples, const std::vector<std::string>& feature_keys) {
  const auto& keys = keys_or_default(feature_keys);
  Value stats = Value::object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::vector<double> values;
    values.reserve(samples.size());
    for (const Value& s : samples) {
      const Value& vector = detail::required(s, "featureVector");
      // A vector shorter than the key list is an error here, whereas normalize_vector reads the
      // missing components as 0.0.
      if (!vector.is_array() || vector.size() <= i) throw std::out_of_range("featureVector has too few components");
      values.push_back(number_value(vector[i]));
    }
    const double mean = values.empty() ? 0.0 : exact_sum(values) / static_cast<double>(values.size());
    double std_dev = values.size() >= 2 ? exact_pstdev(values) : 0.0;
    // A constant feature gets deviation 1.0, so normalizing only shifts it instead of dividing by
    // almost nothing. The negated test catches NaN as well. With no samples the entry is mean 0
    // and deviation 1, which leaves values unchanged.
    if (!(std_dev > 1e-09)) std_dev = 1.0;
    Value entry = Value::object();
    entry["mean"] = round_to(mean, 6);
    entry["std"] = round_to(std_dev, 6);
    stats[keys[i]] = std::move(entry);
  }
  return stats;
}

std::vector<double> normalize_vector(const Value& vector, const Value& stats,
                                     const std::vector<std::string>& feature_keys) {
  const auto& keys = keys_or_default(feature_keys);
  std::vector<double> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Value* entry = nullptr;
    if (stats.is_object())
      if (auto it = stats.find(keys[i]); it != stats.end()) entry = &*it;
    if (entry && !entry->is_object())
      throw std::invalid_argument("feature statistics entry is not a record: " + keys[i]);
    // These defaults leave a component as it is when its key has no statistics.
    double mean = 0.0, std_dev = 1.0;
    if (entry) {
      if (auto it = entry->find("mean"); it != entry->end()) mean = number_value(*it);
      if (auto it = entry->find("std"); it != entry->end()) std_dev = number_value(*it);
    }
    // Needed even though feature_stats replaces tiny deviations, because it rounds afterwards:
    // 2e-07 passes its 1e-09 limit but is stored as 0.0.
    if (std_dev == 0.0) std_dev = 1.0;
    // A missing component is still normalized: with mean 4 and deviation 2 it becomes -2, while a
    // stored 7 becomes 1.5.
    const double value = vector.is_array() && vector.size() > i ? number_value(vector[i]) : 0.0;
    out.push_back((value - mean) / std_dev);
  }
  return out;
}

double euclidean(std::span<const double> left, std::span<const double> right) {
  // Components beyond the shorter vector are ignored.
  const std::size_t n = std::min(left.size(), right.size());
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = left[i] - right[i];
    const double square = d * d;
    // Raises only when squaring a finite difference overflows; a difference that is already
    // infinite or NaN flows into the result.
    if (std::isfinite(d) && std::isinf(square)) throw std::overflow_error("distance out of range");
    total += square;
  }
  return std::sqrt(total);
}

// Component-wise mean. A width of 0 means the length of the first vector, or 17 zeros if there are
// no vectors; a negative width gives an empty result.
std::vector<double> mean_vector(const std::vector<std::vector<double>>& vectors, std::int64_t width) {
  if (width < 0) return {};
  if (vectors.empty()) return std::vector<double>(width ? static_cast<std::size_t>(width) : 17, 0.0);
  const std::size_t w = width ? static_cast<std::size_t>(width) : vectors.front().size();
  std::vector<double> out(w, 0.0);
  std::vector<double> column(vectors.size());
  for (std::size_t i = 0; i < w; ++i) {
    // Shorter vectors are padded with 0.0 and still count in the divisor, so they pull the mean
    // toward zero.
    for (std::size_t k = 0; k < vectors.size(); ++k) column[k] = i < vectors[k].size() ? vectors[k][i] : 0.0;
    out[i] = exact_sum(column) / static_cast<double>(vectors.size());
  }
  return out;
}

std::vector<std::string> request_track_files(const Value& request) {
  std::vector<std::string> out;
  const Value& files = member(request, "trackFiles");
  // A trackFiles array wins even when it is empty or has no usable entry; trackFile is then not
  // consulted.
  if (files.is_array()) {
    for (const Value& f : files)
      if (safe_text(f)) out.push_back(f.get<std::string>());
    return out;
  }
  if (auto one = safe_text(member(request, "trackFile"))) out.push_back(*one);
  return out;
}

std::string request_file_stem(const std::string& path) {
  std::string p = path;
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  // Drops a drive prefix, so that "C:fish.csv", which has no separator, still gives "fish".
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) p = p.substr(2);
  const auto cut = p.find_last_of("\\/");
  const std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
  const auto dot = name.rfind('.');
  // A name whose last dot is its first or final character is kept whole: ".track" stays as it is,
  // while "fish.01.csv" loses just the last suffix and becomes "fish.01".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

std::vector<std::string> request_track_ids(const Value& request, const std::vector<std::string>& track_files) {
  const Value& ids = member(request, "trackIds");
  // The list is used whole or not at all: its length must match the files, and one unusable entry
  // discards every id, so ids stay aligned with files by position.
  if (ids.is_array() && ids.size() == track_files.size()) {
    std::vector<std::string> out;
    bool usable = true;
    for (const Value& v : ids) {
      auto t = safe_text(v);
      if (!t) {
        usable = false;
        break;
      }
      out.push_back(*t);
    }
    if (usable) return out;
  }
  // A single trackId applies to exactly one file; with several, each id comes from its file name,
  // and equal names in different folders give equal ids.
  if (auto one = safe_text(member(request, "trackId")); one && track_files.size() == 1) return {*one};
  std::vector<std::string> out;
  for (const auto& f : track_files) out.push_back(request_file_stem(f));
  return out;
}

}  // namespace zorvela::ethology
