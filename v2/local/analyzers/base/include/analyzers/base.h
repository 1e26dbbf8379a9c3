#pragma once
// The contract every behaviour analyser follows, the result envelope, the
// group loading of track files and the group statistics they share.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::analyzers {

using json::Value;

struct Descriptors {
  std::string id;
  std::string name;
  std::string description;
  std::string method_type;
  std::vector<std::string> required_packages;
  std::string citation;
  std::string estimated_time = "< 1 min";
};

// An analyser: stateless, its descriptors fixed per class. `analyze` returns
// the success envelope or the failure form {ok: false, error}.
class BehaviorAnalyzer {
 public:
  virtual ~BehaviorAnalyzer() = default;
  virtual Descriptors descriptors() const = 0;
  virtual Value analyze(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
                        const Value& params, std::optional<double> pixels_per_cm) const = 0;
  virtual Value default_params() const;
  virtual bool is_available() const;
  virtual std::vector<std::string> missing_packages() const;
  virtual std::string install_cmd() const;
  virtual Value to_meta() const;
};

// An analyser library registers the import names of the outside packages it
// stands in for when it is loaded; those count as present. Any other package
// is loaded for real by the loader the Python binding installs (true when it
// loaded, false on an import failure; other failures pass through); without
// a loader it counts as missing.
void register_provided_module(std::string_view import_name);
bool module_provided(std::string_view import_name);
void set_module_loader(std::function<bool(std::string_view)> loader);
// The installer name's import name: "-" -> "_", "umap_learn" -> "umap".
std::string import_name_of(std::string_view package);

// Registers its names at load time, from a library's own source.
struct ProvidedModules {
  explicit ProvidedModules(std::initializer_list<std::string_view> names) {
    for (auto n : names) register_provided_module(n);
  }
};

// {ok: false, error}.
Value failure(std::string_view error);

// ---- kinematics ----

struct Kinematics {
  std::vector<double> speed;
  std::vector<double> angular;
  std::vector<double> x;
  std::vector<double> y;
  std::vector<double> time;
  double fps = 30.0;
  std::int64_t n_frames = 0;
  std::string track_file;
};

// None when the file cannot be read or has fewer than 4 usable samples.
std::optional<Kinematics> load_kinematics(const std::string& track_file);
// Loaded records in input order, and one "skipped: <file name>" per file that gave none.
std::pair<std::vector<Kinematics>, std::vector<std::string>> load_group(const std::vector<std::string>& track_files);
// 1 / median of the time steps, 30 when that is not above 0.
double estimate_fps(std::span<const double> time);
// Both groups of a run and their "Group A/B skipped: " warnings.
struct LoadedGroups {
  std::vector<Kinematics> a, b;
  std::vector<std::string> warnings;
};
LoadedGroups load_groups(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b);

// The one frame rate of a run: the mean over both groups' records, group A's first.
double mean_fps(const std::vector<Kinematics>& a, const std::vector<Kinematics>& b);
// max(floor, round-half-even(seconds * fps)) frames.
std::int64_t frames_of(double seconds, double fps, std::int64_t floor);
// The "Group A skipped: ..." / "Group B skipped: ..." warnings of a run.
std::vector<std::string> group_warnings(const std::vector<std::string>& err_a, const std::vector<std::string>& err_b);

// ---- statistics ----

struct MannWhitney {
  double u = 0.0;
  double p = 1.0;
  double r = 0.0;
};

std::vector<double> avg_rank(std::span<const double> values);
double norm_cdf(double z);
MannWhitney mann_whitney_u(std::span<const double> x, std::span<const double> y);
double cohens_d(std::span<const double> x, std::span<const double> y);
std::vector<double> fdr_correct(std::span<const double> p_values, double alpha = 0.05);

struct ComparisonTable {
  std::vector<Value> rows;
  std::int64_t n_sig = 0;
};
ComparisonTable build_comparison_rows(const std::vector<std::string>& labels,
                                      const std::vector<std::vector<double>>& vals_a,
                                      const std::vector<std::vector<double>>& vals_b, double alpha = 0.05);

// The success envelope's first keys, ok .. n_b, in order.
Value envelope(const Descriptors& d, std::string summary, const std::vector<std::string>& warnings,
               std::vector<Value> comparison, std::int64_t n_significant, std::int64_t n_a, std::int64_t n_b);

// ---- window features ----

inline constexpr std::size_t kFeatureCount = 9;
inline constexpr std::array<const char*, kFeatureCount> kFeatures = {"mean_speed",   "cv_speed",        "max_speed",
                                                                     "mean_angular", "max_angular",     "pause_frac",
                                                                     "burst_frac",   "transition_rate", "straightness"};
using WindowVector = std::array<double, kFeatureCount>;

std::optional<WindowVector> extract_window_vector(std::span<const double> speed, std::span<const double> angular,
                                                  std::span<const double> x, std::span<const double> y,
                                                  std::int64_t start, std::int64_t end);
std::vector<WindowVector> extract_all_windows(const Kinematics& kine, std::int64_t window_frames,
                                              std::int64_t step_frames);

// The windows of both groups in one sequence (group A's tracks first, each
// track's windows in order) and the window count of every track.
struct GroupWindows {
  std::vector<WindowVector> all;
  std::vector<std::size_t> sizes_a, sizes_b;
};
GroupWindows windows_of_groups(const std::vector<Kinematics>& a, const std::vector<Kinematics>& b,
                               std::int64_t window_frames, std::int64_t step_frames);

// Mean and population standard deviation (divisor n) of a series.
void population_stats(std::span<const double> v, double& mean, double& sd);

// ---- parameters ----
// A missing or false-like value takes the default; then int() / float() as the
// interpreter does (a text that does not convert raises std::invalid_argument).
std::int64_t param_int(const Value& params, std::string_view key, std::int64_t fallback);
double param_float(const Value& params, std::string_view key, double fallback);

// Python's str() of a JSON value, for messages.
std::string value_text(const Value& v);

}  // namespace zorvela::analyzers
