#pragma once
// Two experimental groups compared by their tracks: sliding windows of eleven
// kinematic features, rank tests with effect sizes and false-discovery
// correction per feature, and k-means micropatterns compared the same way.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology {
struct FrameFeature;
}

namespace zorvela::group_ethology {

inline constexpr std::size_t N_FEATURES = 11;
extern const std::array<const char*, N_FEATURES> FEATURE_NAMES;

using Vector = std::vector<double>;

// ---- windows ----
Vector extract_window_vector(std::span<const ethology::FrameFeature> window, double speed_scale = 1.0);
std::string describe_cluster(std::span<const double> centroid);
// The frame records of one track file, as a behaviour engine reads them; an
// empty source is the linked engine's own readers.
using FrameSource = std::function<std::vector<ethology::FrameFeature>(const std::string& track_file)>;
std::vector<ethology::FrameFeature> linked_engine_frames(const std::string& track_file);
// The track result of one file; throws on a file that cannot be read.
json::Value extract_track_windows(const std::string& track_file, std::optional<double> pixels_per_cm, double window_sec,
                                  double step_sec, const FrameSource& frames = {});

// ---- statistics ----
double norm_cdf(double z);
struct MannWhitney {
  double u, p_value, effect_r;
};
MannWhitney mann_whitney_u(std::span<const double> x, std::span<const double> y);
double cohens_d(std::span<const double> x, std::span<const double> y);
std::vector<double> fdr_correct(std::span<const double> pvalues);

// ---- normalisation and clustering ----
struct Normalized {
  std::vector<Vector> normed;
  Vector means, stds;
};
// The array back end: single precision throughout, widened on return.
Normalized normalize_pool(const std::vector<Vector>& raw);
// The plain back end in double precision (kept for runtimes without the array library).
Normalized normalize_pool_plain(const std::vector<Vector>& raw);

struct Clustering {
  std::vector<std::int64_t> assignments;
  std::vector<Vector> centroids;
};
// Bounds k by the number of vectors and runs the array back end, or the plain
// one where the caller found the array library could not be loaded.
Clustering kmeans(const std::vector<Vector>& vectors, std::int64_t k, std::int64_t n_init = 8,
                  std::int64_t max_iter = 150, std::int64_t seed = 42, bool array_library = true);
// k-means++ and Lloyd passes in single precision, one NumPy RandomState stream
// for all restarts; seeds outside 0 ... 2**32 - 1 throw std::invalid_argument.
Clustering kmeans_numpy(const std::vector<Vector>& vectors, std::int64_t k, std::int64_t n_init, std::int64_t max_iter,
                        std::int64_t seed);
// The same in double precision with Python's generator, one per restart.
Clustering kmeans_pure(const std::vector<Vector>& vectors, std::int64_t k, std::int64_t n_init, std::int64_t max_iter,
                       std::int64_t seed);
double sq_dist(std::span<const double> a, std::span<const double> b);

// ---- the comparison ----
json::Value run_group_analysis(const json::Value& request, bool array_library = true, const FrameSource& frames = {});

}  // namespace zorvela::group_ethology
