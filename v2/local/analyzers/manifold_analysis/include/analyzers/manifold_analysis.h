#pragma once
// Two groups compared by the shares of behaviour clusters their windows fall
// into: a two-dimensional UMAP embedding of all windows, HDBSCAN clusters in it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "analyzers/base.h"

namespace zorvela::analyzers {

class ManifoldAnalysis : public BehaviorAnalyzer {
 public:
  Descriptors descriptors() const override;
  Value default_params() const override;
  bool is_available() const override;
  std::vector<std::string> missing_packages() const override;
  Value analyze(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
                const Value& params, std::optional<double> pixels_per_cm) const override;
  // The same with a chosen seed for the plotted sample of the embedding.
  Value analyze_seeded(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
                       const Value& params, std::uint64_t sample_seed) const;

  // Draws k distinct row indices of n, in the order drawn, for the plotted
  // sample of analyze; unset, a generator seeded afresh on every call.
  using SamplePicker = std::function<std::vector<std::size_t>(std::size_t n, std::size_t k)>;
  static void set_sample_picker(SamplePicker picker);

 private:
  Value run(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
            const Value& params, const SamplePicker& pick) const;
};

}  // namespace zorvela::analyzers
