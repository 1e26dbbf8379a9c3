#include "analyzers/manifold_analysis.h"

#include <random>
#include <stdexcept>

namespace zorvela::analyzers {

Descriptors ManifoldAnalysis::descriptors() const {
  Descriptors d;
  d.id = "umap_hdbscan";
  d.name = "UMAP + HDBSCAN Embedding";
  d.description =
      "Projects behavioral windows onto a 2D manifold (UMAP) and finds density-based clusters (HDBSCAN). No K "
      "required \u2014 topology of the behavioral space is discovered automatically. Comparable to VAME/B-SOiD.";
  d.method_type = "embedding";
  d.required_packages = {"umap-learn", "hdbscan"};
  d.citation = "McInnes et al., 2018 \u2014 UMAP: Uniform Manifold Approximation and Projection";
  d.estimated_time = "30 s \u2013 3 min";
  return d;
}

Value ManifoldAnalysis::default_params() const {
  Value p = Value::object();
  p["window_sec"] = 2.0;
  p["step_sec"] = 0.5;
  p["n_neighbors"] = 15;
  p["min_dist"] = 0.1;
  p["min_cluster_size"] = 30;
  p["min_samples"] = 5;
  return p;
}

bool ManifoldAnalysis::is_available() const {
  if (!module_provided("umap")) return false;
  return module_provided("hdbscan");
}

std::vector<std::string> ManifoldAnalysis::missing_packages() const {
  std::vector<std::string> missing;
  if (!module_provided("umap")) missing.push_back("umap-learn");
  if (!module_provided("hdbscan")) missing.push_back("hdbscan");
  return missing;
}

Value ManifoldAnalysis::analyze(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                const Value& params, std::optional<double>) const {
  return analyze_seeded(a, b, params, std::random_device{}());
}

Value ManifoldAnalysis::analyze_seeded(const std::vector<std::string>&, const std::vector<std::string>&,
                                       const Value&, std::uint64_t) const {
  throw std::runtime_error("No module named 'umap'");
}

}  // namespace zorvela::analyzers
