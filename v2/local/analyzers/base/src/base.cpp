/*
 * Backs the behaviour analysers with shared work: checking that their Python packages load,
 * shaping result objects, turning track files into per-frame series, comparing two groups
 * statistically, cutting windows into feature vectors and converting parameters. Track files go
 * through load_groups to Kinematics, and windows_of_groups turns those into one flat list of
 * vectors; per-label values go through build_comparison_rows to sorted rows with corrected
 * significance. The set of provided modules and the module loader are process-wide state. A loader
 * has to be installed before missing_packages can find a package that is not in that set.
 */
#include "analyzers/base.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/py_error.h"
#include "common/pyrepr.h"
#include "common/stats.h"
#include "ethology_engine/features.h"
#include "ethology_engine/track.h"

namespace zorvela::analyzers {

namespace {

// A function-local static is built on first call, so a registration made during static
// initialisation elsewhere finds the mutex and the set ready, whatever the initialisation order.
std::mutex& provided_mutex() {
  static std::mutex m;
  return m;
}
// The transparent comparator lets find take a string_view without building a std::string for each
// lookup.
std::set<std::string, std::less<>>& provided() {
  static std::set<std::string, std::less<>> names;
  return names;
}

}  // namespace

// The name must be in import form, because missing_packages looks up what import_name_of returns:
// "umap" matches, "umap-learn" would not. Registering a name twice changes nothing, since the
// names form a set.
void register_provided_module(std::string_view import_name) {
  std::lock_guard lock(provided_mutex());
  provided().emplace(import_name);
}

bool module_provided(std::string_view import_name) {
  std::lock_guard lock(provided_mutex());
  return provided().find(import_name) != provided().end();
}

namespace {

// Holds an empty function until set_module_loader runs. Calling an empty std::function throws, so
// missing_packages tests it first.
std::function<bool(std::string_view)>& module_loader() {
  static std::function<bool(std::string_view)> loader;
  return loader;
}

}  // namespace

// Replaces any earlier loader. Passing an empty function returns to the state where registered
// modules alone count as present.
void set_module_loader(std::function<bool(std::string_view)> loader) { module_loader() = std::move(loader); }

// Dashes are replaced before the special case is tested, so "umap-learn" and "umap_learn" both end
// as "umap". The comparison is case-sensitive: "UMAP-learn" becomes "UMAP_learn".
std::string import_name_of(std::string_view package) {
  std::string name(package);
  std::replace(name.begin(), name.end(), '-', '_');
  if (name == "umap_learn") name = "umap";
  return name;
}

Value BehaviorAnalyzer::default_params() const { return Value::object(); }

// Looks packages up by import name but returns them as the descriptor spells them, in descriptor
// order, so that the result reads like the install command.
std::vector<std::string> BehaviorAnalyzer::missing_packages() const {
  std::vector<std::string> missing;
  for (const auto& entry : descriptors().required_packages) {
    const std::string name = import_name_of(entry);
    // A registered name is settled here, so the loader is not asked to load it.
    if (module_provided(name)) continue;
    // Without a loader every unregistered package counts as missing. An exception thrown by the
    // loader is not caught and reaches the caller.
    if (!module_loader() || !module_loader()(name)) missing.push_back(entry);
  }
  return missing;
}

bool BehaviorAnalyzer::is_available() const { return missing_packages().empty(); }

// Lists all required packages, including those already present; an analyser with no requirements
// gets an empty command.
std::string BehaviorAnalyzer::install_cmd() const {
  const auto packages = descriptors().required_packages;
  if (packages.empty()) return "";
  std::string cmd = "pip install";
  for (const auto& p : packages) cmd += " " + p;
  return cmd;
}

// Keys appear in the order they are assigned here, and the Python tests compare that order. Since
// is_available itself goes through missing_packages, the package check runs twice for one call,
// and the loader may be asked twice about the same package.
Value BehaviorAnalyzer::to_meta() const {
  const Descriptors d = descriptors();
  Value meta = Value::object();
  meta["id"] = d.id;
  meta["name"] = d.name;
  meta["description"] = d.description;
  meta["method_type"] = d.method_type;
  meta["citation"] = d.citation;
  meta["estimated_time"] = d.estimated_time;
  meta["available"] = is_available();
  meta["missing_packages"] = missing_packages();
  meta["install_cmd"] = install_cmd();
  meta["default_params"] = default_params();
  return meta;
}

// The counterpart of envelope: readers tell the two apart by "ok", and a failure carries none of
// the result fields.
Value failure(std::string_view error) {
  Value v = Value::object();
  v["ok"] = false;
  v["error"] = std::string(error);
  return v;
}

// Builds the successful result's common fields; the caller can add its own to the returned value.
// The summary and comparison rows are taken by value and moved in, so a caller that moves them
// avoids a copy.
Value envelope(const Descriptors& d, std::string summary, const std::vector<std::string>& warnings,
               std::vector<Value> comparison, std::int64_t n_significant, std::int64_t n_a, std::int64_t n_b) {
  Value v = Value::object();
  v["ok"] = true;
  v["analyzer_id"] = d.id;
  v["analyzer_name"] = d.name;
  v["result_type"] = d.method_type;
  v["summary"] = std::move(summary);
  v["warnings"] = warnings;
  v["comparison"] = Value(std::move(comparison));
  // Guarantees an array under "comparison" however the vector was converted, so a reader can
  // iterate it without checking the type.
  if (!v["comparison"].is_array()) v["comparison"] = Value::array();
  v["n_significant"] = n_significant;
  v["n_a"] = n_a;
  v["n_b"] = n_b;
  return v;
}

// ---- kinematics ----

double estimate_fps(std::span<const double> time) {
  // One time stamp has no interval to measure, so a rate of 30 stands in.
  if (time.size() < 2) return 30.0;
  std::vector<double> diffs(time.size() - 1);
  for (std::size_t i = 0; i + 1 < time.size(); ++i) diffs[i] = time[i + 1] - time[i];
  // The median keeps a few long gaps from dragging the rate down: times 0, 0.25, 0.5, 1.0 give
  // intervals 0.25, 0.25, 0.5, a median of 0.25 and so 4 frames per second.
  const double dt = stats::median_inplace(diffs);
  // The test is also false for NaN, so a zero, negative or undefined interval falls back to 30
  // instead of giving an infinite or negative rate.
  return dt > 0 ? 1.0 / dt : 30.0;
}

// Yields nothing for a track that cannot be read or is too short, which load_group turns into a
// skip message.
std::optional<Kinematics> load_kinematics(const std::string& track_file) {
  std::vector<ethology::TrackPoint> points;
  try {
    points = ethology::load_track_points(track_file);
  } catch (const std::exception&) {
    // Covers the reader alone: an exception from build_frame_features lies outside the try and
    // goes on to the caller.
    return std::nullopt;
  }
  if (points.size() < 4) return std::nullopt;
  auto [features, thresholds] = ethology::build_frame_features(points);
  (void)thresholds;
  // The features are counted again because every series below takes its length from them, not from
  // the points.
  if (features.size() < 4) return std::nullopt;
  Kinematics k;
  const std::size_t n = features.size();
  // The five series run in parallel: index i means the same frame in each. Window extraction cuts
  // them all with the same bounds, so a new series must be filled in the same loop.
  k.speed.reserve(n);
  k.angular.reserve(n);
  k.x.reserve(n);
  k.y.reserve(n);
  k.time.reserve(n);
  for (const auto& f : features) {
    k.speed.push_back(f.speed_px_per_sec);
    k.angular.push_back(f.angular_speed_deg_per_sec);
    k.x.push_back(f.x);
    k.y.push_back(f.y);
    k.time.push_back(f.time_sec);
  }
  k.fps = estimate_fps(k.time);
  k.n_frames = static_cast<std::int64_t>(n);
  k.track_file = track_file;
  return k;
}

// The first list holds the loaded recordings, the second one message per skipped file, both in
// input order. A path given twice is loaded twice, and one bad file does not stop the rest.
std::pair<std::vector<Kinematics>, std::vector<std::string>> load_group(const std::vector<std::string>& track_files) {
  std::pair<std::vector<Kinematics>, std::vector<std::string>> out;
  for (const auto& path : track_files) {
    auto k = load_kinematics(path);
    if (k) {
      out.first.push_back(std::move(*k));
    } else {
      // The last part of the path, as the interpreter's Path(...).name gives it.
      std::string_view p = path;
      while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
      // Trailing slashes are gone by now, so "a/b/" yields "b". A lone "/" keeps its one character
      // and leaves an empty name, as "." does below.
      const auto slash = p.rfind('/');
      std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
      if (name == "/" || name == ".") name.clear();
      out.second.push_back("skipped: " + name);
    }
  }
  return out;
}

// Skipped files come back as warnings, not as an error, so either group may be empty and the
// caller has to check before comparing them.
LoadedGroups load_groups(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b) {
  auto [a, err_a] = load_group(track_files_a);
  auto [b, err_b] = load_group(track_files_b);
  return {std::move(a), std::move(b), group_warnings(err_a, err_b)};
}

// Weighs each recording equally, whatever its length. At least one recording is needed: two empty
// groups give 0/0, a NaN that frames_of refuses.
double mean_fps(const std::vector<Kinematics>& a, const std::vector<Kinematics>& b) {
  double sum = 0;
  for (const auto& k : a) sum += k.fps;
  for (const auto& k : b) sum += k.fps;
  return sum / static_cast<double>(a.size() + b.size());
}

// Converts a duration to whole frames, with a lower bound. Ties round to even: 0.5 s at 5 fps is
// 2.5 and becomes 2, while 0.1 s at 4 fps rounds to 0 and is raised to the floor.
std::int64_t frames_of(double seconds, double fps, std::int64_t floor) {
  const double v = seconds * fps;
  // NaN must be tested first, because isfinite is false for it too and it would then be reported
  // as an overflow.
  if (std::isnan(v)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (!std::isfinite(v)) throw pyerr::Error("OverflowError", "cannot convert float infinity to integer");
  return std::max<std::int64_t>(floor, round_half_even_int(v));
}

// Gives at most one text per group, group A first, and none for a group without skips.
std::vector<std::string> group_warnings(const std::vector<std::string>& err_a, const std::vector<std::string>& err_b) {
  std::vector<std::string> warnings;
  auto add = [&](const char* prefix, const std::vector<std::string>& errs) {
    if (errs.empty()) return;
    std::string text = prefix;
    // Names the first three files and drops the rest without a count, which keeps the text short
    // for a large group.
    for (std::size_t i = 0; i < errs.size() && i < 3; ++i) text += (i ? ", " : "") + errs[i];
    warnings.push_back(std::move(text));
  };
  add("Group A skipped: ", err_a);
  add("Group B skipped: ", err_b);
  return warnings;
}

// ---- statistics ----

std::vector<double> avg_rank(std::span<const double> values) {
  // Sorts positions instead of values, so each rank can be written back to its value's place in
  // the input. 3, 1, 4, 1, 5 gives 3, 1.5, 4, 1.5, 5.
  const std::size_t n = values.size();
  std::vector<std::size_t> indexed(n);
  for (std::size_t i = 0; i < n; ++i) indexed[i] = i;
  // The values must be free of NaN, since the sort requires a strict weak ordering.
  std::stable_sort(indexed.begin(), indexed.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
  std::vector<double> ranks(n, 0.0);
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j + 1 < n && values[indexed[j + 1]] == values[indexed[j]]) ++j;
    // Positions i to j hold equal values and are zero-based, hence the added 1: a tie over
    // positions 0 and 1 gets (0 + 1) / 2 + 1 = 1.5.
    const double avg = static_cast<double>(i + j) / 2.0 + 1.0;
    for (std::size_t k = i; k <= j; ++k) ranks[indexed[k]] = avg;
    i = j + 1;
  }
  return ranks;
}

double norm_cdf(double z) { return stats::normal_cdf(z); }

// Two-sided rank test by the normal approximation, with tie correction and no continuity
// correction. It returns the smaller U, the p value and the effect size |z| / sqrt(n). Worked
// case: x = 1, 2, 2 and y = 2, 3 give U = 1, p about 0.1967 and r about 0.577.
MannWhitney mann_whitney_u(std::span<const double> x, std::span<const double> y) {
  const std::int64_t n1 = static_cast<std::int64_t>(x.size());
  const std::int64_t n2 = static_cast<std::int64_t>(y.size());
  // An empty side gives p = 1, so the comparison carries no evidence. It also ensures n is at
  // least 2 below, where n * (n - 1) is a divisor.
  if (n1 == 0 || n2 == 0) return {0.0, 1.0, 0.0};
  std::vector<double> combined(x.begin(), x.end());
  combined.insert(combined.end(), y.begin(), y.end());
  std::vector<double> ranks = avg_rank(combined);
  double r1 = 0.0;
  // x went into combined first, so its ranks are the first n1. In the worked case the ranks are 1,
  // 3, 3, 3, 5, the sum is 7, and u1 = 7 - 6 = 1.
  for (std::int64_t i = 0; i < n1; ++i) r1 += ranks[static_cast<std::size_t>(i)];
  const double u1 = r1 - static_cast<double>(n1 * (n1 + 1)) / 2.0;
  const double u2 = static_cast<double>(n1 * n2) - u1;
  const double u = u2 < u1 ? u2 : u1;
  const double mu = static_cast<double>(n1 * n2) / 2.0;
  const std::int64_t n = n1 + n2;
  // Sorting brings equal ranks together so that ties can be counted. It loses the link to x and y,
  // so it has to follow the rank sum.
  std::sort(ranks.begin(), ranks.end());
  double tie_corr = 0.0;
  std::int64_t i = 0;
  while (i < n) {
    std::int64_t j = i;
    while (j < n - 1 && ranks[static_cast<std::size_t>(j + 1)] == ranks[static_cast<std::size_t>(j)]) ++j;
    const std::int64_t t = j - i + 1;
    // A tie of t values adds t cubed minus t. Three equal values add 24; with n = 5 that takes 24
    // / 20 = 1.2 off n + 1 = 6, and the variance becomes 0.5 * 4.8 = 2.4.
    if (t > 1) tie_corr += static_cast<double>(t * t * t - t);
    i = j + 1;
  }
  const double a = static_cast<double>(n1 * n2) / 12.0;
  const double d = tie_corr / static_cast<double>(n * (n - 1));
  const double e = static_cast<double>(n + 1) - d;
  const double sigma_sq = a * e;
  // When all values are equal the variance is zero; the floor keeps the division defined, and
  // since U then equals its mean, z is 0 and p is 1.
  const double sigma = std::sqrt(sigma_sq < 1e-10 ? 1e-10 : sigma_sq);
  const double z = (u - mu) / sigma;
  const double p = 2.0 * norm_cdf(-std::fabs(z));
  const double r = std::fabs(z) / std::sqrt(static_cast<double>(n));
  return {u, p, r};
}

// Difference of means in units of the pooled deviation, positive when x has the larger mean. For
// 2, 4 against 1, 1, 4 the squared deviations sum to 2 and 6, the pooled deviation is sqrt(8 / 3),
// and d is about 0.612.
double cohens_d(std::span<const double> x, std::span<const double> y) {
  const std::size_t nx = x.size(), ny = y.size();
  if (nx < 2 || ny < 2) return 0.0;
  double sx = 0.0, sy = 0.0;
  for (double v : x) sx += v;
  for (double v : y) sy += v;
  const double mx = sx / static_cast<double>(nx), my = sy / static_cast<double>(ny);
  double qx = 0.0, qy = 0.0;
  for (double v : x) qx += (v - mx) * (v - mx);
  for (double v : y) qy += (v - my) * (v - my);
  const double vx = qx / static_cast<double>(nx - 1), vy = qy / static_cast<double>(ny - 1);
  const double pooled = std::sqrt((vx * static_cast<double>(nx - 1) + vy * static_cast<double>(ny - 1)) /
                                  static_cast<double>(nx + ny - 2));
  // Two constant groups give 0 even when their means differ, and a NaN deviation fails the test
  // and gives 0 as well.
  if (pooled > 1e-10) return (mx - my) / pooled;
  return 0.0;
}

// Returns q values in input order. The alpha argument is not used here; build_comparison_rows
// applies the threshold to the result.
std::vector<double> fdr_correct(std::span<const double> p_values, double /*alpha*/) {
  return stats::benjamini_hochberg(p_values);
}

namespace {

double mean_or_zero(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Expects m to be the mean of v. Divides by n - 1, and returns 0 where one value or none leaves no
// spread to measure.
double sample_sd(const std::vector<double>& v, double m) {
  if (v.size() <= 1) return 0.0;
  double s = 0.0;
  for (double x : v) s += (x - m) * (x - m);
  return std::sqrt(s / static_cast<double>(std::max<std::size_t>(v.size() - 1, 1)));
}

}  // namespace

// Works in two passes, because a q value depends on all the p values: the first builds the rows
// and collects p, the second adds p, q and significance and then sorts.
ComparisonTable build_comparison_rows(const std::vector<std::string>& labels,
                                      const std::vector<std::vector<double>>& vals_a,
                                      const std::vector<std::vector<double>>& vals_b, double alpha) {
  // Labels or value lists beyond the shortest input are ignored.
  const std::size_t n = std::min({labels.size(), vals_a.size(), vals_b.size()});
  std::vector<Value> rows_pre;
  std::vector<double> p_values;
  for (std::size_t k = 0; k < n; ++k) {
    const auto& xa = vals_a[k];
    const auto& xb = vals_b[k];
    const MannWhitney mw = mann_whitney_u(xa, xb);
    const double d = cohens_d(xa, xb);
    const double ma = mean_or_zero(xa), mb = mean_or_zero(xb);
    const double sa = sample_sd(xa, ma), sb = sample_sd(xb, mb);
    Value row = Value::object();
    row["label"] = labels[k];
    row["group_a_mean"] = round_half_even(ma, 4);
    row["group_a_std"] = round_half_even(sa, 4);
    row["group_b_mean"] = round_half_even(mb, 4);
    row["group_b_std"] = round_half_even(sb, 4);
    row["cohens_d"] = round_half_even(d, 3);
    // Equal means are marked "B". An empty group enters with mean 0, so the mark then compares the
    // other group with zero.
    row["enriched_in"] = ma > mb ? "A" : "B";
    row["n_a"] = static_cast<std::int64_t>(xa.size());
    row["n_b"] = static_cast<std::int64_t>(xb.size());
    rows_pre.push_back(std::move(row));
    p_values.push_back(mw.p);
  }
  const std::vector<double> q_values = fdr_correct(p_values);
  ComparisonTable table;
  std::vector<std::pair<double, Value>> keyed;
  for (std::size_t i = 0; i < rows_pre.size(); ++i) {
    // Significance uses the unrounded q: 0.0499999 passes an alpha of 0.05 although the row shows
    // 0.05.
    const bool sig = q_values[i] < alpha;
    if (sig) ++table.n_sig;
    Value row = std::move(rows_pre[i]);
    row["p_value"] = round_half_even(p_values[i], 6);
    const double q_rounded = round_half_even(q_values[i], 6);
    row["q_value"] = q_rounded;
    row["significant"] = sig;
    keyed.emplace_back(q_rounded, std::move(row));
  }
  // The key is the rounded q, so labels whose q values agree to six decimals count as equal, and
  // the stable sort leaves them in label order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [q, row] : keyed) table.rows.push_back(std::move(row));
  return table;
}

// ---- window features ----

std::optional<WindowVector> extract_window_vector(std::span<const double> speed, std::span<const double> angular,
                                                  std::span<const double> x, std::span<const double> y,
                                                  std::int64_t start, std::int64_t end) {
  // Slices clamp like the interpreter's: out-of-range bounds give shorter slices.
  auto slice = [&](std::span<const double> a) {
    // A negative bound counts from the end, then both are clamped to 0..n. With four frames, 4 to
    // 8 becomes 4 to 4 and is empty.
    const auto n = static_cast<std::int64_t>(a.size());
    auto s = std::clamp<std::int64_t>(start < 0 ? start + n : start, 0, n);
    auto e = std::clamp<std::int64_t>(end < 0 ? end + n : end, 0, n);
    if (e < s) e = s;
    return a.subspan(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
  };
  const auto sp = slice(speed), an = slice(angular), xs = slice(x), ys = slice(y);
  const std::size_t L = sp.size();
  // The window length is that of the speed slice; variation and transitions need at least two
  // frames.
  if (L < 2) return std::nullopt;
  double sum = 0.0;
  double mx = sp[0];
  for (double v : sp) {
    sum += v;
    mx = std::max(mx, v);
  }
  const double mean = sum / static_cast<double>(L);
  double sq = 0.0;
  for (double v : sp) sq += (v - mean) * (v - mean);
  // Divides by L, the population form, unlike sample_sd above.
  const double sd = std::sqrt(sq / static_cast<double>(L));
  double asum = 0.0, amax = an.empty() ? 0.0 : an[0];
  for (double v : an) {
    asum += v;
    amax = std::max(amax, v);
  }
  const double amean = an.empty() ? std::nan("") : asum / static_cast<double>(an.size());
  std::size_t pauses = 0, bursts = 0, transitions = 0;
  for (std::size_t i = 0; i < L; ++i) {
    // Thresholds scale with the window's own mean and are strict, so a motionless window counts no
    // pauses, bursts or transitions. Speeds 0, 10, 0, 10 have mean 5: two lie below 0.5, two above
    // 8, and all three steps exceed 2.5.
    if (sp[i] < 0.1 * mean) ++pauses;
    if (sp[i] > 1.6 * mean) ++bursts;
    if (i + 1 < L && std::fabs(sp[i + 1] - sp[i]) > 0.5 * mean) ++transitions;
  }
  double displacement = 0.0, path_len = 0.0;
  if (!xs.empty() && !ys.empty()) {
    const double dx = xs.back() - xs.front(), dy = ys.back() - ys.front();
    displacement = std::sqrt(dx * dx + dy * dy);
    for (std::size_t i = 0; i + 1 < xs.size() && i + 1 < ys.size(); ++i) {
      const double sx = xs[i + 1] - xs[i], sy = ys[i + 1] - ys[i];
      path_len += std::sqrt(sx * sx + sy * sy);
    }
  }
  const double Ld = static_cast<double>(L);
  // The order is a contract with kFeatures, which names these positions. The small 1e-8 terms keep
  // the ratios defined at zero speed or zero path. Transitions are divided by L - 1, the number of
  // steps between frames.
  return WindowVector{mean,
                      sd / (mean + 1e-8),
                      mx,
                      amean,
                      amax,
                      static_cast<double>(pauses) / Ld,
                      static_cast<double>(bursts) / Ld,
                      static_cast<double>(transitions) / static_cast<double>(std::max<std::size_t>(L - 1, 1)),
                      displacement / (path_len + 1e-8)};
}

std::vector<WindowVector> extract_all_windows(const Kinematics& kine, std::int64_t window_frames,
                                              std::int64_t step_frames) {
  std::vector<WindowVector> out;
  const auto n = static_cast<std::int64_t>(kine.speed.size());
  // Rejects negative steps too, with which the loop below would walk backwards.
  if (step_frames < 1) throw std::invalid_argument("range() arg 3 must not be zero");
  // Takes whole windows and drops the tail: 10 frames with window 4 and step 3 start at 0, 3 and
  // 6.
  for (std::int64_t start = 0; start <= n - window_frames; start += step_frames) {
    auto v = extract_window_vector(kine.speed, kine.angular, kine.x, kine.y, start, start + window_frames);
    if (v) out.push_back(*v);
  }
  return out;
}

// Flattens the vectors of both groups into one list, all of a before all of b. The sizes, one per
// recording, are what lets a caller find where each recording's vectors begin.
GroupWindows windows_of_groups(const std::vector<Kinematics>& a, const std::vector<Kinematics>& b,
                               std::int64_t window_frames, std::int64_t step_frames) {
  GroupWindows g;
  for (const auto* group : {&a, &b})
    for (const auto& k : *group) {
      auto w = extract_all_windows(k, window_frames, step_frames);
      (group == &a ? g.sizes_a : g.sizes_b).push_back(w.size());
      g.all.insert(g.all.end(), w.begin(), w.end());
    }
  return g;
}

// Divides by n and needs at least one value, since an empty span would give NaN for both results.
void population_stats(std::span<const double> v, double& mean, double& sd) {
  double s = 0;
  for (double x : v) s += x;
  mean = s / static_cast<double>(v.size());
  double q = 0;
  for (double x : v) q += (x - mean) * (x - mean);
  sd = std::sqrt(q / static_cast<double>(v.size()));
}

// ---- parameters ----

std::string value_text(const Value& v) { return pyrepr::str(pyrepr::from_json(v)); }

namespace {

// Treats null and falsy values as not given, like Python's "x or default". An explicit 0, false or
// empty text therefore yields the fallback.
const Value* given(const Value& params, std::string_view key) {
  const Value& v = json::member(params, key);
  if (v.is_null() || !py::truthy(v)) return nullptr;
  return &v;
}

std::string type_name(const Value& v) {
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  return "object";
}

}  // namespace

// Truncates towards zero as int() does: 2.9 gives 2, "12" gives 12 and true gives 1.
std::int64_t param_int(const Value& params, std::string_view key, std::int64_t fallback) {
  const Value* v = given(params, key);
  if (!v) return fallback;
  // A text is a plain decimal integer, a number text a plain decimal number.
  if (auto i = v->is_string() ? py::parse_decimal_int(v->get<std::string>()) : py::to_int(*v)) return *i;
  // int() has no width: a value past 64 bits is past every bound an analyser
  // applies, so it stands at the 64-bit end on its side.
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  constexpr auto least = std::numeric_limits<std::int64_t>::min();
  // Reached after the conversion returned nothing, so an unsigned number here lies above the
  // signed range, such as 18446744073709551615.
  if (v->is_number_unsigned()) return most;
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    // Separates integer texts that are merely too long, which get the bound on their side, from
    // texts such as "3.5" or "1_0", which are refused.
    if (text.find('_') == std::string::npos && py::is_int_literal(text))
      return text.find('-') != std::string::npos ? least : most;
    throw std::invalid_argument("invalid literal for int() with base 10: " + pyrepr::repr_str(text));
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // A finite float that did not convert is too large for 64 bits: 1e30 gives the maximum, -1e30
    // the minimum.
    if (std::isfinite(d)) return d < 0 ? least : most;
    // The kinds int() raises: NaN a ValueError, infinity an OverflowError.
    if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
    throw pyerr::Error("OverflowError", "cannot convert float infinity to integer");
  }
  throw pyerr::type_error("int() argument must be a string, a bytes-like object or a real number, not '" +
                          type_name(*v) + "'");
}

// Follows the same default rule as param_int but has no clamping step. Texts that do not parse
// raise the ValueError kind, and lists or objects the TypeError kind.
double param_float(const Value& params, std::string_view key, double fallback) {
  const Value* v = given(params, key);
  if (!v) return fallback;
  if (auto f = v->is_string() ? py::parse_decimal(v->get<std::string>()) : py::to_float(*v)) return *f;
  if (v->is_string())
    throw std::invalid_argument("could not convert string to float: " + pyrepr::repr_str(v->get<std::string>()));
  throw pyerr::type_error("float() argument must be a string or a real number, not '" + type_name(*v) + "'");
}

}  // namespace zorvela::analyzers
