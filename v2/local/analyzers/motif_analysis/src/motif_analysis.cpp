/*
 * Computes the self-join matrix profile of a series and builds the motif analysis on it. For each
 * track, analyze takes the speed or angular signal, gets its profile, and lets process_group pick
 * the lowest entries as motifs and the highest as discords. The two groups are then compared by
 * their best motif distances and mean profile values. Both groups use one window length, derived
 * from their common mean frame rate, since the distance scale grows with the square root of the
 * window. Tracks that cannot be profiled become warnings in a shared list and leave no record.
 */
#include "analyzers/motif_analysis.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>

#include "base/pyvalue.h"
#include "base/rounding.h"

namespace zorvela::analyzers {

namespace {

// This library stands in for the matrix-profile package the analyser names.
const ProvidedModules provided{"stumpy"};

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Integer form of the rounded-up quarter for positive m: 8 gives 2, 9 gives 3 and 20 gives 5.
std::int64_t trivial_match_zone(std::int64_t m) { return (m + 3) / 4; }

// Works on correlations and turns them into distances at the end, as for z-normalised windows the
// squared distance is 2m(1 - r). The highest correlation is therefore the nearest match. Setup
// costs about n * m steps and the diagonals about n * n, with memory linear in n for each thread.
MatrixProfile matrix_profile(std::span<const double> ts, std::int64_t m) {
  const auto n = static_cast<std::int64_t>(ts.size());
  // Guarantees at least one subsequence, so index 0 exists below. process_group turns this
  // exception into a warning for the track.
  if (m < 3 || m > n) throw std::invalid_argument("window size must be at least 3 and at most the series length");
  const std::int64_t l = n - m + 1;
  const auto L = static_cast<std::size_t>(l);
  // Mean, spread, constancy and finiteness of every subsequence.
  std::vector<double> mu(L), sig(L);
  std::vector<char> constant(L), valid(L);
  for (std::int64_t i = 0; i < l; ++i) {
    double s = 0, lo = kInf, hi = -kInf;
    bool finite = true;
    for (std::int64_t t = i; t < i + m; ++t) {
      const double v = ts[static_cast<std::size_t>(t)];
      // Comparisons with NaN are false, so lo and hi would pass over it; finiteness has to be
      // tracked separately.
      finite = finite && std::isfinite(v);
      s += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const auto I = static_cast<std::size_t>(i);
    valid[I] = finite;
    mu[I] = s / static_cast<double>(m);
    double q = 0;
    for (std::int64_t t = i; t < i + m; ++t) {
      const double d = ts[static_cast<std::size_t>(t)] - mu[I];
      q += d * d;
    }
    sig[I] = std::sqrt(q / static_cast<double>(m));
    // Equal extremes are an exact test. The spread is not, because rounding in the mean can leave
    // a tiny non-zero value for a window of identical samples.
    constant[I] = finite && lo == hi;
  }
  // Centred co-moments along the diagonals, updated with the differences of
  // the entering and leaving samples: stable where raw dot products cancel.
  std::vector<double> inv(L), df(L, 0.0), dg(L, 0.0);
  // The product inv[i] * inv[j] equals 1 / (m * sig[i] * sig[j]), which turns a sum of centred
  // products into a correlation. Zero spread gives 0 here to avoid a division by zero; those
  // windows are handled apart.
  for (std::size_t i = 0; i < L; ++i) inv[i] = sig[i] > 0 ? 1.0 / (sig[i] * std::sqrt(static_cast<double>(m))) : 0.0;
  // Entry 0 stays 0 because the first pair of a diagonal is summed in full and has no predecessor
  // to be updated from.
  for (std::int64_t i = 1; i < l; ++i) {
    const auto I = static_cast<std::size_t>(i);
    const double enter = ts[static_cast<std::size_t>(i + m - 1)], leave = ts[static_cast<std::size_t>(i - 1)];
    df[I] = (enter - leave) / 2.0;
    dg[I] = (enter - mu[I]) + (leave - mu[I - 1]);
  }
  const std::int64_t zone = trivial_match_zone(m);
  const double md = static_cast<double>(m);
  // Correlations along each diagonal k (pairs i, i + k); each thread keeps
  // the best per row and the results are merged. A constant pair counts as
  // correlation 1 (distance 0), a constant against another as 0.5 (sqrt(m)).
  std::vector<char> plain(L);
  for (std::size_t i = 0; i < L; ++i) plain[i] = valid[i] && !constant[i];
  // Short inputs stay on the calling thread. hardware_concurrency may return 0 when the count is
  // unknown, hence the lower bound of 1.
  const unsigned threads = l < 2000 ? 1u : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::vector<double>> best(threads, std::vector<double>(L, -kInf));
  std::vector<std::vector<std::int64_t>> best_idx(threads, std::vector<std::int64_t>(L, -1));
  auto run = [&](unsigned th) {
    double* br = best[th].data();
    std::int64_t* bi = best_idx[th].data();
    // Starting beyond the zone keeps trivial matches out: m = 60 has zone 15, so the first offset
    // is 16. Threads take offsets in turn, with four threads 16, 20, 24 for the first and 17, 21,
    // 25 for the second, which spreads the long and the short diagonals evenly.
    for (std::int64_t k = zone + 1 + th; k < l; k += threads) {
      double cov = 0;
      for (std::int64_t t = 0; t < m; ++t)
        cov += (ts[static_cast<std::size_t>(t)] - mu[0]) *
               (ts[static_cast<std::size_t>(t + k)] - mu[static_cast<std::size_t>(k)]);
      for (std::int64_t i = 0; i + k < l; ++i) {
        const std::int64_t j = i + k;
        const auto I = static_cast<std::size_t>(i), J = static_cast<std::size_t>(j);
        // The update must run for constant and invalid windows too, before the continue below,
        // because the next pair on the diagonal builds on this value.
        if (i > 0) cov += df[I] * dg[J] + df[J] * dg[I];
        double r;
        if (plain[I] & plain[J]) {
          r = cov * inv[I] * inv[J];
        } else {
          if (!valid[I] || !valid[J]) continue;
          r = constant[I] && constant[J] ? 1.0 : 0.5;
        }
        // Distance is symmetric, so one pair serves both of its rows and negative offsets need no
        // pass of their own. The strict comparison keeps the first of equal candidates within a
        // thread.
        if (r > br[I]) {
          br[I] = r;
          bi[I] = j;
        }
        if (r > br[J]) {
          br[J] = r;
          bi[J] = i;
        }
      }
    }
  };
  std::vector<std::thread> pool;
  // Workers write to arrays of their own and only read the shared ones, so no locking is needed.
  // They hold references to locals of this function and must be joined before the merge.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run, t);
  run(0);
  for (auto& t : pool) t.join();
  MatrixProfile mp;
  mp.profile.assign(L, kInf);
  mp.index.assign(L, -1);
  for (std::size_t i = 0; i < L; ++i) {
    double b = -kInf;
    std::int64_t bi = -1;
    for (unsigned t = 0; t < threads; ++t) {
      const double r = best[t][i];
      const auto j = best_idx[t][i];
      if (j < 0) continue;
      // Between threads an equal correlation goes to the lower index.
      if (bi < 0 || r > b || (r == b && j < bi)) {
        b = r;
        bi = j;
      }
    }
    if (bi >= 0) {
      // Rounding can push a correlation slightly above 1, which would put a negative number under
      // the root. With m = 60, r = 1 gives 0, r = 0.75 gives sqrt(30), about 5.48, and r = 0.5
      // gives sqrt(60). Rows without a match keep infinity and -1.
      mp.profile[i] = std::sqrt(std::max(0.0, 2.0 * md * (1.0 - std::min(b, 1.0))));
      mp.index[i] = bi;
    }
  }
  return mp;
}

Descriptors MotifAnalysis::descriptors() const {
  Descriptors d;
  d.id = "matrix_profile";
  d.name = "Matrix Profile (Motif Discovery)";
  d.description =
      "Finds exactly recurring behavioral subsequences (motifs) and anomalies (discords) in velocity signals using "
      "STUMPY. No clustering needed \u2014 discovers repeating movement templates and compares cross-group structural "
      "similarity.";
  d.method_type = "pattern_mining";
  d.required_packages = {"stumpy"};
  d.citation = "Yeh et al., 2016 \u2014 Matrix Profile I: All Pairs Similarity Joins, ICDM";
  d.estimated_time = "30 s \u2013 5 min";
  return d;
}

// The same values are repeated as fallbacks in analyze, so a changed default has to be changed in
// both places.
Value MotifAnalysis::default_params() const {
  Value p = Value::object();
  p["window_sec"] = 2.0;
  p["n_motifs"] = 3;
  p["signal"] = "speed";
  return p;
}

namespace {

// Returns the whole string when the character is absent. Applying it for the slash and then the
// backslash gives the file name of either kind of path.
std::string after_last(const std::string& s, char c) {
  const auto p = s.rfind(c);
  return p == std::string::npos ? s : s.substr(p + 1);
}

std::vector<double> signal_of(const Kinematics& k, const std::string& sig_type) {
  const std::vector<double>& raw = sig_type == "angular" ? k.angular : k.speed;
  double mean, sd;
  population_stats(raw, mean, sd);
  std::vector<double> out(raw.size());
  // A nearly constant signal is only centred, as dividing by a spread close to zero would blow up
  // its rounding noise.
  const double div = sd > 1e-10 ? sd : 1.0;
  for (std::size_t i = 0; i < raw.size(); ++i) out[i] = (raw[i] - mean) / div;
  return out;
}

// Settings shared by both groups. The warnings pointer is not owned: it refers to the list in
// analyze, which must outlive the run.
struct Run {
  std::string sig_type;
  std::int64_t window_frames;
  std::int64_t n_motifs;
  double fps;
  std::vector<std::string>* warnings;
};

// Returns records for the profiled tracks only, in input order, so the result can be shorter than
// the group.
std::vector<Value> process_group(const std::vector<Kinematics>& group, const Run& run) {
  std::vector<Value> records;
  const double duration = round_half_even(static_cast<double>(run.window_frames) / run.fps, 2);
  for (const auto& k : group) {
    const auto ts = signal_of(k, run.sig_type);
    const auto n = static_cast<std::int64_t>(ts.size());
    // A 60-frame window needs at least 121 samples; a track of 120 is skipped with a warning.
    if (n < 2 * run.window_frames + 1) {
      run.warnings->push_back("Track too short for window: " + after_last(k.track_file, '/'));
      continue;
    }
    MatrixProfile mp;
    try {
      mp = matrix_profile(ts, run.window_frames);
    } catch (const std::exception& e) {
      run.warnings->push_back(std::string("stump failed: ") + e.what());
      continue;
    }
    const auto& profile = mp.profile;
    const auto len = static_cast<std::int64_t>(profile.size());
    // Half a window on either side, wider than the quarter used inside the profile. For 60 frames
    // the mask covers 30 positions each way, clipped at the ends, so reported events do not crowd
    // around one spot.
    const std::int64_t excl = run.window_frames / 2;
    auto mask = [&](std::vector<double>& r, std::int64_t c, double value) {
      const std::int64_t lo = std::max<std::int64_t>(0, c - excl), hi = std::min(len, c + excl + 1);
      for (std::int64_t t = lo; t < hi; ++t) r[static_cast<std::size_t>(t)] = value;
    };
    Value motifs = Value::array();
    std::vector<double> remaining = profile;
    for (std::int64_t found = 0; found < run.n_motifs; ++found) {
      std::int64_t idx = -1;
      bool any_finite = false;
      for (std::int64_t t = 0; t < len; ++t) {
        const double v = remaining[static_cast<std::size_t>(t)];
        if (std::isfinite(v)) any_finite = true;
        if (std::isnan(v)) continue;
        // The strict comparison gives ties to the earliest position.
        if (idx < 0 || v < remaining[static_cast<std::size_t>(idx)]) idx = t;
      }
      // Ends the search early once everything left is masked or unmatched, so fewer motifs than
      // requested may be returned.
      if (!any_finite) break;
      // The chosen entry is finite here, and matrix_profile stores an index with each finite
      // distance, so nb is not -1.
      const std::int64_t nb = mp.index[static_cast<std::size_t>(idx)];
      Value rec = Value::object();
      rec["idx"] = idx;
      rec["neighbor_idx"] = nb;
      rec["start_sec"] = round_half_even(static_cast<double>(idx) / run.fps, 2);
      rec["neighbor_start_sec"] = round_half_even(static_cast<double>(nb) / run.fps, 2);
      rec["distance"] = round_half_even(profile[static_cast<std::size_t>(idx)], 4);
      rec["duration_sec"] = duration;
      motifs.push_back(std::move(rec));
      // Both occurrences are masked, otherwise the partner would come back as the next motif with
      // the same pair reversed.
      mask(remaining, idx, kInf);
      mask(remaining, nb, kInf);
    }
    Value discords = Value::array();
    remaining = profile;
    // At most two discords are reported, fewer when fewer motifs are asked for. The search starts
    // from a fresh copy of the profile, so the motif masks do not affect it.
    for (std::int64_t found = 0; found < std::min<std::int64_t>(2, run.n_motifs); ++found) {
      std::int64_t idx = -1;
      bool any_finite = false;
      for (std::int64_t t = 0; t < len; ++t) {
        const double v = remaining[static_cast<std::size_t>(t)];
        if (std::isfinite(v)) any_finite = true;
        if (std::isnan(v)) continue;
        if (idx < 0 || v > remaining[static_cast<std::size_t>(idx)]) idx = t;
      }
      if (!any_finite) break;
      Value rec = Value::object();
      rec["idx"] = idx;
      rec["start_sec"] = round_half_even(static_cast<double>(idx) / run.fps, 2);
      rec["distance"] = round_half_even(profile[static_cast<std::size_t>(idx)], 4);
      rec["duration_sec"] = duration;
      discords.push_back(std::move(rec));
      // Negative infinity loses every search for the largest value, whereas the positive mask used
      // for motifs would win it.
      mask(remaining, idx, -kInf);
    }
    double sum = 0, mn = kInf;
    std::size_t cnt = 0;
    for (double v : profile) {
      if (std::isnan(v)) continue;
      sum += v;
      mn = std::min(mn, v);
      ++cnt;
    }
    Value rec = Value::object();
    rec["track"] = after_last(after_last(k.track_file, '/'), '\\');
    rec["n_frames"] = n;
    rec["motifs"] = std::move(motifs);
    rec["discords"] = std::move(discords);
    rec["profile_mean"] = cnt ? round_half_even(sum / static_cast<double>(cnt), 4) : std::nan("");
    rec["profile_min"] = cnt ? round_half_even(mn, 4) : std::nan("");
    records.push_back(std::move(rec));
  }
  return records;
}

std::string fixed3(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

}  // namespace

Value MotifAnalysis::analyze(const std::vector<std::string>& files_a, const std::vector<std::string>& files_b,
                             const Value& params, std::optional<double>) const {
  const double window_sec = param_float(params, "window_sec", 2.0);
  const std::int64_t n_motifs = param_int(params, "n_motifs", 3);
  const Value& sig_value = json::member(params, "signal");
  const std::string signal = py::truthy(sig_value) ? value_text(sig_value) : "speed";

  // Loading and process_group add to the same warnings list, so the envelope may be built only
  // after both groups have been processed.
  auto [group_a, group_b, warnings] = load_groups(files_a, files_b);
  if (group_a.empty() || group_b.empty()) return failure("Need \u2265 1 valid track per group.");
  const double fps = mean_fps(group_a, group_b);
  const std::int64_t window_frames = frames_of(window_sec, fps, 4);
  const Run run{signal, window_frames, n_motifs, fps, &warnings};
  const auto recs_a = process_group(group_a, run);
  const auto recs_b = process_group(group_b, run);

  // The first motif has the smallest distance of its track. Tracks without motifs are left out, so
  // this list can be shorter than the list of records.
  auto motif_distances = [](const std::vector<Value>& recs) {
    std::vector<double> d;
    for (const auto& r : recs)
      if (!r["motifs"].empty()) d.push_back(r["motifs"][0]["distance"].get<double>());
    return d;
  };
  auto profile_means = [](const std::vector<Value>& recs) {
    std::vector<double> d;
    for (const auto& r : recs) d.push_back(r["profile_mean"].get<double>());
    return d;
  };
  // An empty list gives 0 rather than a division by zero.
  auto mean1 = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.empty() ? 1 : v.size());
  };
  const auto md_a = motif_distances(recs_a), md_b = motif_distances(recs_b);
  const auto pm_a = profile_means(recs_a), pm_b = profile_means(recs_b);
  const double mda = mean1(md_a), mdb = mean1(md_b), pma = mean1(pm_a), pmb = mean1(pm_b);
  const std::string repetitive = mda < mdb ? "A" : "B";
  const std::string summary = "Group " + repetitive + " has more repetitive " + signal +
                              " patterns (mean motif distance: A=" + fixed3(mda) + ", B=" + fixed3(mdb) +
                              "). Mean profile: A=" + fixed3(pma) + ", B=" + fixed3(pmb) + ".";
  // Rows start as not significant with p and q of 1, and keep these values unless the test below
  // runs.
  auto row = [&](const char* label, double a, double b, const std::string& enriched) {
    Value r = Value::object();
    r["label"] = label;
    r["group_a_mean"] = round_half_even(a, 4);
    r["group_b_mean"] = round_half_even(b, 4);
    r["significant"] = false;
    r["p_value"] = 1.0;
    r["q_value"] = 1.0;
    r["cohens_d"] = 0.0;
    r["enriched_in"] = enriched;
    r["n_a"] = static_cast<std::int64_t>(recs_a.size());
    r["n_b"] = static_cast<std::int64_t>(recs_b.size());
    return r;
  };
  std::vector<Value> rows;
  rows.push_back(row("Mean motif distance (lower = more repetitive)", mda, mdb, repetitive));
  rows.back()["note"] = "Significance test requires \u2265 4 tracks; run group comparison for stats.";
  rows.push_back(row("Mean matrix profile value (lower = less anomalous)", pma, pmb, pma < pmb ? "A" : "B"));
  // Needs two records on each side and a motif distance in both groups. With n_motifs 0 the
  // distance lists are empty and neither row is tested, not even the profile means.
  if (recs_a.size() >= 2 && recs_b.size() >= 2 && !md_a.empty() && !md_b.empty()) {
    const double p1 = mann_whitney_u(md_a, md_b).p, p2 = mann_whitney_u(pm_a, pm_b).p;
    const std::vector<double> ps{p1, p2};
    // The two p-values are corrected together, and their order must match the order of the rows.
    // Significance is decided on the unrounded q.
    const auto q = fdr_correct(ps);
    for (std::size_t i = 0; i < 2; ++i) {
      rows[i]["p_value"] = round_half_even(ps[i], 6);
      rows[i]["q_value"] = round_half_even(q[i], 6);
      rows[i]["significant"] = q[i] < 0.05;
    }
  }
  // Counted after the test has filled the rows and before they are moved into the envelope.
  std::int64_t n_sig = 0;
  for (const auto& r : rows) n_sig += r["significant"].get<bool>();
  // The envelope receives the numbers of loaded tracks, while n_a and n_b in the rows count
  // records. A group with a single track that is too short shows 1 here and 0 there.
  Value out = envelope(descriptors(), summary, warnings, std::move(rows), n_sig,
                       static_cast<std::int64_t>(group_a.size()), static_cast<std::int64_t>(group_b.size()));
  Value raw = Value::object();
  raw["window_frames"] = window_frames;
  raw["window_sec"] = round_half_even(window_sec, 2);
  raw["fps"] = round_half_even(fps, 1);
  raw["signal"] = signal;
  raw["group_a_motifs"] = Value(recs_a);
  raw["group_b_motifs"] = Value(recs_b);
  out["raw"] = std::move(raw);
  return out;
}

}  // namespace zorvela::analyzers
