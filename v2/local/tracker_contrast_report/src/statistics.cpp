/*
 * Compares old and new values in pairs and condenses them by metric, by group and by motif.
 * paired_statistics is the core: it serves the metric table over all videos and, through
 * group_aggregate, each group on its own. fdr_adjust needs the finished metric table, and
 * group_rank_stability reads the table group_aggregate returns. The motif functions stand apart,
 * flattening each cohort report and joining the two on group and prototype. No state is kept
 * between calls, and the bootstrap takes its seed as an argument, so a run can be repeated.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "common/numpy_sum.h"
#include "common/py_error.h"
#include "common/random.h"
#include "common/stats.h"
#include "detail.h"
#include "tracker_contrast_report/contrast.h"

namespace zorvela::tracker_contrast {

namespace {

// The work for one interval grows with this number times the number of pairs.
constexpr int kBootstrapResamples = 3000;

double np_mean(const std::vector<double>& v) { return stats::numpy_mean(v.data(), v.size()); }

// numpy.std(v, ddof=1)
double sample_std(const std::vector<double>& v) {
  // Needs two or more values because of the division by n - 1, and the caller checks that. Values
  // 1, 2, 3 give 1.0.
  const double m = np_mean(v);
  std::vector<double> sq(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) sq[i] = (v[i] - m) * (v[i] - m);
  return std::sqrt(stats::pairwise_sum(sq.data(), sq.size()) / static_cast<double>(v.size() - 1));
}

// Without usable pairs the summary holds pairCount alone, so there is no number to pass on for the
// other keys.
Value number_or_null(const Value& summary, const char* key) { return json::member(summary, key); }

}  // namespace

// Changes are new minus old, so a positive one means the new tracker reads higher. Position is the
// pairing key: both arrays must list the videos in the same order, and surplus entries of the
// longer one are ignored. With no usable pair only pairCount is returned, and readers must expect
// the rest to be absent.
Value paired_statistics(const Value& old_values, const Value& new_values, std::uint64_t seed) {
  std::vector<double> olds, news;
  const std::size_t length = std::min(old_values.size(), new_values.size());
  for (std::size_t i = 0; i < length; ++i) {
    const auto o = finite(old_values[i]);
    const auto n = finite(new_values[i]);
    // Both sides are added or neither; a value added on one side alone would shift all later
    // pairs.
    if (o && n) olds.push_back(*o), news.push_back(*n);
  }
  const std::size_t n = olds.size();
  if (n == 0) return Value::object({{"pairCount", 0}});
  std::vector<double> deltas(n), relative;
  for (std::size_t i = 0; i < n; ++i) {
    deltas[i] = news[i] - olds[i];
    // Old values at or near zero give no usable percentage, so this median may rest on fewer pairs
    // than pairCount. Dividing by the absolute value keeps the direction: from -4 to -2 is +50.
    if (std::fabs(olds[i]) > 1e-9) relative.push_back((news[i] - olds[i]) * 100.0 / std::fabs(olds[i]));
  }
  Value ci = nullptr;
  // A single change cannot show any spread, so the interval stays null.
  if (n >= 2) {
    // A resample's median from counts over the sorted changes: no copy or
    // partial sort of the drawn values per resample.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return deltas[a] < deltas[b]; });
    std::vector<std::uint32_t> rank_of(n);
    std::vector<double> sorted(n);
    // rank_of leads from a change's original position to its place in sorted, so a draw costs one
    // counter increment. Changes 5, 1, 3 give sorted 1, 3, 5 and rank_of 2, 0, 1.
    for (std::size_t r = 0; r < n; ++r) rank_of[order[r]] = static_cast<std::uint32_t>(r), sorted[r] = deltas[order[r]];
    // One generator serves all resamples in turn, so the seed and the sequence of draws fix the
    // interval; an extra draw in between would change it.
    random::NumpyGenerator rng(seed);
    std::vector<std::int64_t> positions(n);
    std::vector<std::uint32_t> counts(n);
    std::vector<double> medians(kBootstrapResamples);
    const std::size_t half = n / 2;
    for (int r = 0; r < kBootstrapResamples; ++r) {
      // The same index can be drawn more than once, which is why hits are counted and not just
      // flagged.
      rng.choice(static_cast<std::int64_t>(n), positions);
      std::fill(counts.begin(), counts.end(), 0u);
      for (std::int64_t pos : positions) ++counts[rank_of[static_cast<std::size_t>(pos)]];
      // The values at 0-based order statistics half - 1 and half of the resample.
      std::size_t seen = 0, k = 0;
      double lower = 0.0, upper = 0.0;
      for (; k < n; ++k) {
        seen += counts[k];
        // True only in the bucket where the running count reaches half. With n = 4 and counts 2,
        // 0, 1, 1, half is 2: lower becomes sorted[0], and upper, where the count first exceeds 2,
        // becomes sorted[2].
        if (half >= 1 && seen >= half && seen - counts[k] < half) lower = sorted[k];
        if (seen > half) {
          upper = sorted[k];
          break;
        }
      }
      // For odd n the value at index half is itself the median, for example the third of five;
      // lower is then not used.
      medians[static_cast<std::size_t>(r)] = n % 2 == 1 ? upper : (lower + upper) / 2.0;
    }
    // The percentile call below expects ascending input. Cutting 2.5 percent at each end leaves
    // the middle 95 percent of the medians.
    std::sort(medians.begin(), medians.end());
    ci = Value::array({round6(stats::percentile_linear_sorted(medians, 2.5)),
                       round6(stats::percentile_linear_sorted(medians, 97.5))});
  }
  // A refused test is reported as no evidence of change, so the metric still has a p-value for
  // fdr_adjust.
  double p = 1.0;
  try {
    p = stats::wilcoxon_zsplit_p(deltas);
  } catch (const std::invalid_argument&) {
    p = 1.0;  // the test refuses its input
  }
  const double sd = n >= 2 ? sample_std(deltas) : 0.0;
  const double mean_delta = np_mean(deltas);
  Value out = Value::object();
  out["pairCount"] = static_cast<std::int64_t>(n);
  out["oldMean"] = round6(np_mean(olds));
  out["newMean"] = round6(np_mean(news));
  out["oldMedian"] = round6(stats::median(olds));
  out["newMedian"] = round6(stats::median(news));
  out["meanDelta"] = round6(mean_delta);
  out["medianDelta"] = round6(stats::median(deltas));
  out["medianRelativeChangePct"] = relative.empty() ? Value(nullptr) : Value(round6(stats::median(relative)));
  out["medianDeltaCi95"] = ci;
  // When the changes are all but equal, or there is one pair, the spread is about zero and 0.0 is
  // reported instead of a huge quotient. A mean of 2 with a deviation of 4 gives 0.5.
  out["pairedCohenDz"] = sd > 1e-12 ? round6(mean_delta / sd) : 0.0;
  // Left unrounded, as six decimals would turn a very small p-value into 0 before the adjustment.
  out["wilcoxonP"] = p;
  // Two points can only give a perfect or an undefined correlation, so three are required.
  out["spearmanR"] = n >= 3 ? Value(round6(stats::spearman_r(olds, news))) : Value(nullptr);
  return out;
}

// Benjamini-Hochberg adjustment in place: adds fdrQ to each row and keeps the row order. P-values
// 0.01, 0.04, 0.03 become 0.03, 0.04, 0.04.
void fdr_adjust(Value& rows) {
  const std::size_t m = rows.size();
  if (m == 0) return;
  std::vector<double> p(m);
  for (std::size_t i = 0; i < m; ++i) {
    const Value& v = json::member(rows[i], "wilcoxonP");
    // A metric without a p-value enters as 1.0 and still counts in m, so it makes the adjustment
    // of the others stricter.
    p[i] = v.is_number() ? v.get<double>() : 1.0;
  }
  std::vector<std::size_t> order(m);
  for (std::size_t i = 0; i < m; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
  std::vector<double> q(m);
  double running = 1.0;
  // Goes from the largest p-value down so that running holds the smallest result so far and a
  // smaller p never gets a larger q. Counting k from m to 1 keeps the unsigned index from
  // wrapping.
  for (std::size_t k = m; k >= 1; --k) {
    const std::size_t row = order[k - 1];
    running = std::min(running, p[row] * static_cast<double>(m) / static_cast<double>(k));
    q[row] = std::min(1.0, running);
  }
  for (std::size_t i = 0; i < m; ++i) rows[i]["fdrQ"] = q[i];
}

namespace {

// The pointers refer into the per_video value given to group_rows, which must stay alive and
// unchanged while the groups are in use.
struct Group {
  std::string key;
  std::vector<const Value*> rows;
};

// Buckets by the text form of groupName, in code-point order of the keys.
std::vector<Group> group_rows(const Value& per_video) {
  std::map<std::string, std::vector<const Value*>> buckets;
  for (const auto& row : per_video) {
    // row["groupName"]: a missing field is a KeyError naming it.
    if (!row.is_object() || !row.contains("groupName")) throw pyerr::key_error("groupName");
    buckets[text_form(row["groupName"])].push_back(&row);
  }
  std::vector<Group> out;
  for (auto& [key, rows] : buckets) out.push_back({key, std::move(rows)});
  return out;
}

// front needs a non-empty group, which holds because a bucket is created together with its first
// row. That row's role stands for the whole group.
Value role_of(const Group& g) { return json::member(*g.rows.front(), "groupRole"); }

std::optional<double> median_of_present(const std::vector<std::optional<double>>& values) {
  std::vector<double> present;
  for (const auto& v : values)
    if (v) present.push_back(*v);
  if (present.empty()) return std::nullopt;
  return stats::median(present);
}

}  // namespace

// Gives each group four columns per metric. The old and new columns are means, but the relative
// one is the median of the per-pair changes, so it cannot be worked out from the two means.
Value group_aggregate(const Value& per_video, const std::vector<std::string>& metric_names) {
  Value out = Value::array();
  for (const auto& g : group_rows(per_video)) {
    Value row = Value::object();
    row["groupName"] = g.key;
    row["groupRole"] = role_of(g);
    // Counts all videos of the group, including those that lack a value for some metric.
    row["pairCount"] = static_cast<std::int64_t>(g.rows.size());
    for (const auto& m : metric_names) {
      Value olds = Value::array(), news = Value::array();
      for (const Value* r : g.rows) {
        olds.push_back(json::member(*r, "old_" + m));
        news.push_back(json::member(*r, "new_" + m));
      }
      const Value summary = paired_statistics(olds, news);
      row["old_" + m] = number_or_null(summary, "oldMean");
      row["new_" + m] = number_or_null(summary, "newMean");
      row["delta_" + m] = number_or_null(summary, "meanDelta");
      row["relative_" + m + "_pct"] = number_or_null(summary, "medianRelativeChangePct");
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Works on group means, not videos, and asks whether the groups keep their order between trackers:
// 1.0 means the same ranking even if all levels have shifted.
Value group_rank_stability(const Value& group_rows_in, const std::vector<std::string>& metric_names) {
  Value out = Value::array();
  for (const auto& m : metric_names) {
    std::vector<double> olds, news;
    for (const auto& row : group_rows_in) {
      const auto o = finite(json::member(row, "old_" + m));
      const auto n = finite(json::member(row, "new_" + m));
      if (o && n) olds.push_back(*o), news.push_back(*n);
    }
    Value entry = Value::object();
    entry["metric"] = m;
    // Counts the groups with a value on both sides; with fewer than three the correlation is null.
    entry["groupCount"] = static_cast<std::int64_t>(olds.size());
    entry["spearmanR"] = olds.size() >= 3 ? Value(round6(stats::spearman_r(olds, news))) : Value(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

// The three shares must be present in each row, and a missing one throws. The lag may be null,
// since a track can lack raw coordinates, and is then left out of the median.
Value group_integrity_summary(const Value& per_video) {
  Value out = Value::array();
  for (const auto& g : group_rows(per_video)) {
    auto mean_of = [&](const char* key) {
      std::vector<double> v;
      for (const Value* r : g.rows) {
        const auto f = finite(json::member(*r, key));
        if (!f) throw std::invalid_argument(std::string("per-video row has no number under ") + key);
        v.push_back(*f);
      }
      return round6(stats::mean(v));
    };
    std::vector<std::optional<double>> lags;
    for (const Value* r : g.rows) lags.push_back(finite(json::member(*r, "new_integrity_p95RawAnalysisLagPx")));
    const auto lag = median_of_present(lags);
    Value row = Value::object();
    row["groupName"] = g.key;
    row["groupRole"] = role_of(g);
    row["trackCount"] = static_cast<std::int64_t>(g.rows.size());
    row["validPctMean"] = mean_of("new_integrity_validPct");
    row["suspectPctMean"] = mean_of("new_integrity_suspectPct");
    row["missingPctMean"] = mean_of("new_integrity_missingPct");
    row["p95RawAnalysisLagPxMedian"] = lag ? Value(round6(*lag)) : Value(nullptr);
    out.push_back(std::move(row));
  }
  return out;
}

// Gives one row per pattern, tagged with the tracker. A missing groups or patterns list simply
// adds no rows, whereas an entry that is not an object throws.
Value motif_rows(const Value& report, const std::string& tracker) {
  Value out = Value::array();
  const Value& groups = json::member(report, "groups");
  if (!groups.is_array()) return out;
  for (const auto& group : groups) {
    if (!group.is_object()) throw std::invalid_argument("group entry is not an object");
    const Value& patterns = json::member(group, "patterns");
    if (!patterns.is_array()) continue;
    for (const auto& pattern : patterns) {
      if (!pattern.is_object()) throw std::invalid_argument("pattern entry is not an object");
      Value row = Value::object();
      row["tracker"] = tracker;
      row["groupName"] = json::member(group, "groupName");
      row["groupRole"] = json::member(group, "groupRole");
      for (const char* key :
           {"prototypeId", "prototypeLabel", "meanRatePerMin", "medianRatePerMin", "trackSupportPct", "meanScore"})
        row[key] = json::member(pattern, key);
      out.push_back(std::move(row));
    }
  }
  return out;
}

// Keeps only motifs found in both reports; one that a single tracker produced appears in neither
// the rows nor the correlations.
Value compare_motif_rates(const Value& old_rows, const Value& new_rows) {
  // Pairing keys compare by value (null included); the last row of a key wins.
  using Key = std::pair<Value, Value>;
  auto index = [](const Value& rows) {
    // Keys stay in order of first appearance and are found by a linear search. The pointers refer
    // into the argument, which must outlive the index.
    std::vector<std::pair<Key, const Value*>> out;
    for (const auto& row : rows) {
      Key key{json::member(row, "groupName"), json::member(row, "prototypeId")};
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
      if (it == out.end()) {
        out.emplace_back(std::move(key), &row);
      } else {
        it->second = &row;
      }
    }
    return out;
  };
  const auto olds = index(old_rows), news = index(new_rows);
  struct Common {
    std::string group_text, prototype_text;
    const Value* old_row;
    const Value* new_row;
  };
  std::vector<Common> common;
  for (const auto& [key, old_row] : olds) {
    auto it = std::find_if(news.begin(), news.end(), [&](const auto& e) { return e.first == key; });
    if (it != news.end()) common.push_back({text_form(key.first), text_form(key.second), old_row, it->second});
  }
  // Makes the output independent of the order in the reports. Ids are compared as text, so 10
  // comes before 2.
  std::stable_sort(common.begin(), common.end(), [](const Common& a, const Common& b) {
    return a.group_text != b.group_text ? a.group_text < b.group_text : a.prototype_text < b.prototype_text;
  });
  auto rate = [](const Value& row) {
    const auto f = finite(json::member(row, "meanRatePerMin"));
    // A motif without a usable rate counts as 0 per minute, and a negative zero becomes a plain
    // one.
    return f && *f != 0.0 ? *f : 0.0;
  };
  Value rows = Value::array();
  std::vector<double> old_vector, new_vector, shifts;
  for (const auto& c : common) {
    const double old_rate = rate(*c.old_row), new_rate = rate(*c.new_row);
    const double delta = new_rate - old_rate;
    Value row = Value::object();
    row["groupName"] = json::member(*c.old_row, "groupName");
    row["groupRole"] = json::member(*c.old_row, "groupRole");
    row["prototypeId"] = json::member(*c.old_row, "prototypeId");
    row["prototypeLabel"] = json::member(*c.old_row, "prototypeLabel");
    row["oldMeanRatePerMin"] = round6(old_rate);
    row["newMeanRatePerMin"] = round6(new_rate);
    row["deltaRatePerMin"] = round6(delta);
    row["relativeChangePct"] =
        std::fabs(old_rate) > 1e-9 ? Value(round6(delta * 100.0 / std::fabs(old_rate))) : Value(nullptr);
    row["oldTrackSupportPct"] = json::member(*c.old_row, "trackSupportPct");
    row["newTrackSupportPct"] = json::member(*c.new_row, "trackSupportPct");
    // The rounded values are used on purpose of consistency: correlations and shifts then agree
    // with the figures written in the rows.
    old_vector.push_back(round6(old_rate));
    new_vector.push_back(round6(new_rate));
    shifts.push_back(std::fabs(round6(delta)));
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, largest shift first, so that rows keeps its group order; equal shifts stay in
  // that order too.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return shifts[a] > shifts[b]; });
  Value largest = Value::array();
  // Copies up to 12 rows, which has to happen before rows is moved into the result.
  for (std::size_t i = 0; i < order.size() && i < 12; ++i) largest.push_back(rows[order[i]]);
  Value out = Value::object();
  out["comparisonCount"] = static_cast<std::int64_t>(rows.size());
  const bool correlated = rows.size() >= 3;
  out["pearsonR"] = correlated ? Value(round6(stats::pearson_r(old_vector, new_vector))) : Value(nullptr);
  out["spearmanR"] = correlated ? Value(round6(stats::spearman_r(old_vector, new_vector))) : Value(nullptr);
  out["meanAbsoluteRateShiftPerMin"] = shifts.empty() ? Value(nullptr) : Value(round6(stats::mean(shifts)));
  out["largestAbsoluteShifts"] = std::move(largest);
  // Comes last because the count and the correlation test above still read the size of rows.
  out["rows"] = std::move(rows);
  return out;
}

}  // namespace zorvela::tracker_contrast
