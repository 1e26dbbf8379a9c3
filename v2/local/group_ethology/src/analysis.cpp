/*
 * Runs the whole comparison from a JSON request to a JSON reply. Each group's files become track
 * results, and the windows of all usable tracks go into one pool, group A first, with an index
 * range kept per track. Those ranges tie everything together: they cut the raw pool into per-track
 * feature means and the cluster assignments into per-track frequencies. Both sets go through the
 * same rank test, effect size and false-discovery correction, with one value per track as the
 * sample. Tests and significance use unrounded numbers; rounding is for the reply and for the
 * order of its rows.
 */
#include <algorithm>
#include <cmath>

#include "base/read_error.h"
#include "base/rounding.h"
#include "detail.h"
#include "ethology_engine/values.h"
#include "group_ethology/group_ethology.h"

namespace zorvela::group_ethology {

namespace {

double r4(double v) { return round_half_even(v, 4); }
double r6(double v) { return round_half_even(v, 6); }
double r3(double v) { return round_half_even(v, 3); }

double mean_of(const std::vector<double>& v) { return detail::plain_mean(v); }
double std_of(const std::vector<double>& v) { return detail::population_std(v); }

// A missing key and an explicit null look the same to callers, so both lead to the default. The
// reference points into the request or at the static null, so it is valid as long as the request
// is.
const json::Value& member(const json::Value& request, const char* key) {
  static const json::Value null_value;
  auto it = request.find(key);
  return it == request.end() ? null_value : *it;
}

// A track with too few frames appears in both lists, while a file that threw appears only among
// the errors.
struct Group {
  json::Value tracks = json::Value::array();
  json::Value errors = json::Value::array();
};

Group extract_group(const json::Value& files, std::optional<double> pixels_per_cm, double window_sec, double step_sec,
                    const FrameSource& frames) {
  Group g;
  for (const json::Value& f : files) {
    try {
      // Thrown inside the try block, so an entry that is not a string becomes an error record of
      // its own and the files after it are still read.
      if (!f.is_string())
        throw std::invalid_argument("expected str, bytes or os.PathLike object, not " + std::string(f.type_name()));
      json::Value result = extract_track_windows(f.get<std::string>(), pixels_per_cm, window_sec, step_sec, frames);
      // Read before the move on the next line empties the result.
      const bool ok = result["ok"].get<bool>();
      g.tracks.push_back(std::move(result));
      if (!ok) g.errors.push_back({{"track_file", f}, {"error", "too few frames"}});
    } catch (const fs::ReadError& e) {
      // A file that cannot be read is named in the file system's own words.
      g.errors.push_back(
          {{"track_file", f}, {"error", e.code() ? fs::os_error_message(e.code(), e.path()) : e.what()}});
    } catch (const std::exception& e) {
      g.errors.push_back({{"track_file", f}, {"error", e.what()}});
    }
  }
  return g;
}

// Submitted counts every entry of the request, valid only the usable tracks. Five files of which
// one is unreadable and one too short give 5 submitted, 3 valid and 2 errors.
json::Value dataset_info(const std::string& id, const json::Value& files, const std::vector<const json::Value*>& valid,
                         const json::Value& errors) {
  std::int64_t windows = 0;
  for (const auto* t : valid) windows += static_cast<std::int64_t>((*t)["windows"].size());
  return {{"group_id", id},
          {"n_tracks_submitted", static_cast<std::int64_t>(files.size())},
          {"n_tracks_valid", static_cast<std::int64_t>(valid.size())},
          {"n_windows", windows},
          {"errors", errors}};
}

// Rows sorted by (q_value, p_value) on the rounded values, ties kept in order.
void sort_rows(json::Value& rows) {
  // Needs q_value in every row, so it runs after the correction has been written back. Two rows
  // whose q both round to 0.0 are ordered by p.
  std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    const double qa = a["q_value"].get<double>(), qb = b["q_value"].get<double>();
    if (qa != qb) return qa < qb;
    return a["p_value"].get<double>() < b["p_value"].get<double>();
  });
}

}  // namespace

// Empty file lists and too few valid tracks come back as a reply with ok set to false. Other
// failures leave as exceptions, such as a seed outside the range kmeans_numpy accepts, which shows
// only after the files have been read.
json::Value run_group_analysis(const json::Value& request, bool array_library, const FrameSource& frames) {
  using ethology::safe_float;
  using ethology::safe_int;
  using ethology::safe_text;
  // Anything but an array counts as an empty list and so ends in the error reply for empty lists.
  auto files_of = [&](const char* key) {
    const json::Value& v = member(request, key);
    return v.is_array() ? v : json::Value::array();
  };
  const json::Value files_a = files_of("track_files_a"), files_b = files_of("track_files_b");
  const std::string group_a = safe_text(member(request, "group_a_id")).value_or("A");
  const std::string group_b = safe_text(member(request, "group_b_id")).value_or("B");
  const std::optional<double> pixels_per_cm = safe_float(member(request, "pixels_per_cm"));
  double window_sec = *safe_float(member(request, "window_sec"), 2.0);
  // Zero is treated like a missing setting, here and for alpha below.
  if (window_sec == 0) window_sec = 2.0;
  double step_sec = *safe_float(member(request, "step_sec"), 0.5);
  if (step_sec <= 0) step_sec = 0.5;  // a step that does not advance would never end the window sweep
  const std::int64_t n_clusters = std::max<std::int64_t>(2, safe_int(member(request, "n_clusters"), 12));
  const std::int64_t seed = safe_int(member(request, "seed"), 42);
  double alpha = *safe_float(member(request, "alpha"), 0.05);
  if (alpha == 0) alpha = 0.05;
  const std::string speed_unit = pixels_per_cm && *pixels_per_cm > 0 ? "cm/s" : "px/s";

  if (files_a.empty() || files_b.empty())
    return {{"ok", false}, {"error", "track_files_a and track_files_b must be non-empty lists."}};

  const Group a = extract_group(files_a, pixels_per_cm, window_sec, step_sec, frames);
  const Group b = extract_group(files_b, pixels_per_cm, window_sec, step_sec, frames);
  // The pointers refer to elements of the group's track array, so the groups must outlive them and
  // must not grow afterwards. Requiring at least one window keeps the later per-track divisions
  // away from zero.
  auto usable = [](const Group& g) {
    std::vector<const json::Value*> out;
    for (const auto& t : g.tracks)
      if (t["ok"].get<bool>() && !t["windows"].empty()) out.push_back(&t);
    return out;
  };
  const auto valid_a = usable(a), valid_b = usable(b);
  const auto n_a = valid_a.size(), n_b = valid_b.size();
  json::Value info_a = dataset_info(group_a, files_a, valid_a, a.errors);
  json::Value info_b = dataset_info(group_b, files_b, valid_b, b.errors);
  // In the message, the literal is split after the last escape because a hex escape takes in every
  // hex digit that follows; joined up, the 2 would become part of it.
  if (n_a < 2 || n_b < 2)
    return {{"ok", false},
            {"error",
             "Need \xe2\x89\xa5"
             "2 valid tracks per group (got " +
                 std::to_string(n_a) + " for A, " + std::to_string(n_b) + " for B)."},
            {"dataset_a", std::move(info_a)},
            {"dataset_b", std::move(info_b)}};
  json::Value warnings = json::Value::array();
  // Two to four tracks are enough to run the tests, so this only adds a note to the reply.
  if (n_a < 5)
    warnings.push_back("Group A has only " + std::to_string(n_a) +
                       " tracks \xe2\x80\x94 statistical power is limited.");
  if (n_b < 5)
    warnings.push_back("Group B has only " + std::to_string(n_b) +
                       " tracks \xe2\x80\x94 statistical power is limited.");

  std::vector<Vector> pool;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_a, ranges_b;
  for (auto [valid, ranges] : {std::pair{&valid_a, &ranges_a}, std::pair{&valid_b, &ranges_b}}) {
    for (const json::Value* t : *valid) {
      // Ranges are half open. Tracks of 3 and 2 windows in A and one of 4 in B give (0,3), (3,5)
      // and (5,9). They also index the normalised rows and the assignments, which keep the order
      // of the pool.
      const std::size_t start = pool.size();
      for (const auto& w : (*t)["windows"]) pool.push_back(w["vector"].get<Vector>());
      ranges->emplace_back(start, pool.size());
    }
  }
  // Both groups are scaled together, so a z value means the same in either. The flag that picks
  // the back end here must also go to kmeans below.
  const Normalized norm = array_library ? normalize_pool(pool) : normalize_pool_plain(pool);
  // Averages the raw windows, not the normalised ones, so the reported means stay in each
  // feature's own unit. A track with 100 windows and one with 5 each give a single observation,
  // since windows of one track are not independent samples.
  auto per_track_means = [&](const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    std::vector<Vector> out;
    for (auto [start, end] : ranges) {
      if (start >= end) continue;
      Vector m(N_FEATURES, 0.0);
      for (std::size_t i = start; i < end; ++i)
        for (std::size_t d = 0; d < N_FEATURES; ++d) m[d] += pool[i][d];
      for (auto& v : m) v /= static_cast<double>(end - start);
      out.push_back(std::move(m));
    }
    return out;
  };
  const auto means_a = per_track_means(ranges_a), means_b = per_track_means(ranges_b);

  json::Value features = json::Value::array();
  std::vector<double> feature_p;
  for (std::size_t d = 0; d < N_FEATURES; ++d) {
    std::vector<double> x, y;
    for (const auto& m : means_a) x.push_back(m[d]);
    for (const auto& m : means_b) y.push_back(m[d]);
    const MannWhitney t = mann_whitney_u(x, y);
    features.push_back({{"feature", FEATURE_NAMES[d]},
                        {"feature_index", static_cast<std::int64_t>(d)},
                        {"group_a_mean", r4(mean_of(x))},
                        {"group_a_std", r4(std_of(x))},
                        {"group_b_mean", r4(mean_of(y))},
                        {"group_b_std", r4(std_of(y))},
                        {"p_value", r6(t.p_value)},
                        {"cohens_d", r4(cohens_d(x, y))},
                        {"effect_r", r4(t.effect_r)}});
    // The unrounded p is kept for the correction; the row holds the rounded one.
    feature_p.push_back(t.p_value);
  }
  std::int64_t features_significant = 0;
  // The q-values come back in input order, so index i matches row i only until the rows are
  // sorted.
  const auto feature_q = fdr_correct(feature_p);
  for (std::size_t i = 0; i < features.size(); ++i) {
    features[i]["q_value"] = r6(feature_q[i]);
    // Compares the unrounded q, strictly. With alpha 0.05, a q of 0.0499999 is shown as 0.05 and
    // still counts as significant, while exactly 0.05 does not.
    features[i]["significant"] = feature_q[i] < alpha;
    features_significant += feature_q[i] < alpha;
  }
  sort_rows(features);

  // Allows at least two windows per cluster on average: 10 windows and 12 requested clusters give
  // 5. Two tracks per group with a window each make a pool of 4, so the result is never below 2
  // and never above the pool size.
  const auto eff_k = std::min<std::int64_t>(n_clusters, static_cast<std::int64_t>(pool.size() / 2));
  const Clustering clustering = kmeans(norm.normed, eff_k, 8, 150, seed, array_library);
  // Turns a track's assignments into shares that sum to 1. With three clusters, assignments 0, 0,
  // 2, 0 give 0.75, 0, 0.25, which makes tracks of different length comparable.
  auto histogram = [&](std::size_t start, std::size_t end) {
    Vector h(static_cast<std::size_t>(eff_k), 0.0);
    if (end <= start) return h;
    for (std::size_t i = start; i < end; ++i) h[static_cast<std::size_t>(clustering.assignments[i])] += 1.0;
    for (auto& v : h) v /= static_cast<double>(end - start);
    return h;
  };
  std::vector<Vector> hist_a, hist_b;
  for (auto [s, e] : ranges_a) hist_a.push_back(histogram(s, e));
  for (auto [s, e] : ranges_b) hist_b.push_back(histogram(s, e));
  // These are plain window totals for the reply, so long tracks weigh more here than in the
  // frequencies that are tested.
  std::vector<std::int64_t> counts_a(static_cast<std::size_t>(eff_k), 0), counts_b(static_cast<std::size_t>(eff_k), 0);
  for (auto [s, e] : ranges_a)
    for (std::size_t i = s; i < e; ++i) ++counts_a[static_cast<std::size_t>(clustering.assignments[i])];
  for (auto [s, e] : ranges_b)
    for (std::size_t i = s; i < e; ++i) ++counts_b[static_cast<std::size_t>(clustering.assignments[i])];

  json::Value clusters = json::Value::array();
  std::vector<double> cluster_p;
  for (std::int64_t c = 0; c < eff_k; ++c) {
    const auto k = static_cast<std::size_t>(c);
    std::vector<double> fa, fb;
    for (const auto& h : hist_a) fa.push_back(h[k]);
    for (const auto& h : hist_b) fb.push_back(h[k]);
    const MannWhitney t = mann_whitney_u(fa, fb);
    // Cluster numbers index the histograms, counts and centroids alike. This holds because kmeans
    // returns eff_k centroids when the pool is at least that large.
    const Vector& centroid = clustering.centroids[k];
    json::Value centroid_z = json::Value::array();
    json::Value top = json::Value::array();
    for (std::size_t d = 0; d < N_FEATURES; ++d) {
      centroid_z.push_back(r3(centroid[d]));
      top.push_back({{"feature", FEATURE_NAMES[d]}, {"z", r3(centroid[d])}});
    }
    // Orders by size whatever the sign, so -2.1 comes before 1.8. Equal rounded values stay in
    // feature order.
    std::stable_sort(top.begin(), top.end(), [](const json::Value& l, const json::Value& r) {
      return std::fabs(l["z"].get<double>()) > std::fabs(r["z"].get<double>());
    });
    // Keeps the four strongest features; the list has eleven entries at this point, so the range
    // is valid.
    top.erase(top.begin() + 4, top.end());
    const double mean_a = mean_of(fa), mean_b = mean_of(fb);
    clusters.push_back({{"cluster_id", c},
                        {"label", describe_cluster(centroid)},
                        {"centroid_z", std::move(centroid_z)},
                        {"top_features", std::move(top)},
                        {"group_a_freq_mean", r4(mean_a)},
                        {"group_a_freq_std", r4(std_of(fa))},
                        {"group_b_freq_mean", r4(mean_b)},
                        {"group_b_freq_std", r4(std_of(fb))},
                        {"enriched_in", mean_a > mean_b ? "A" : "B"},
                        {"n_windows_a", counts_a[k]},
                        {"n_windows_b", counts_b[k]},
                        {"p_value", r6(t.p_value)},
                        {"cohens_d", r4(cohens_d(fa, fb))},
                        {"effect_r", r4(t.effect_r)}});
    cluster_p.push_back(t.p_value);
  }
  std::int64_t clusters_significant = 0;
  // Clusters are corrected as a family of their own, apart from the features, so the number of
  // clusters does not change the feature q-values.
  const auto cluster_q = fdr_correct(cluster_p);
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    clusters[i]["q_value"] = r6(cluster_q[i]);
    clusters[i]["significant"] = cluster_q[i] < alpha;
    clusters_significant += cluster_q[i] < alpha;
  }
  // After this a row's position no longer equals its cluster number; cluster_id carries it.
  sort_rows(clusters);

  json::Value names = json::Value::array(), means = json::Value::array(), stds = json::Value::array();
  for (std::size_t d = 0; d < N_FEATURES; ++d) {
    names.push_back(FEATURE_NAMES[d]);
    // With these, a centroid's z can be turned back into the feature's unit as z times std plus
    // mean, up to rounding.
    means.push_back(r4(norm.means[d]));
    stds.push_back(r4(norm.stds[d]));
  }
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  reply["speed_unit"] = speed_unit;
  reply["warnings"] = std::move(warnings);
  reply["dataset_a"] = std::move(info_a);
  reply["dataset_b"] = std::move(info_b);
  reply["feature_comparison"] = {{"n_significant", features_significant},
                                 {"alpha", alpha},
                                 {"speed_unit", speed_unit},
                                 {"features", std::move(features)}};
  // Reports the settings as used, after defaults and limits, so n_clusters may be smaller than the
  // number requested.
  reply["micropatterns"] = {
      {"n_clusters", eff_k},
      {"n_windows_total", static_cast<std::int64_t>(pool.size())},
      {"n_significant", clusters_significant},
      {"alpha", alpha},
      {"window_sec", window_sec},
      {"step_sec", step_sec},
      {"clusters", std::move(clusters)},
      {"normalization", {{"feature_names", std::move(names)}, {"means", std::move(means)}, {"stds", std::move(stds)}}}};
  return reply;
}

}  // namespace zorvela::group_ethology
