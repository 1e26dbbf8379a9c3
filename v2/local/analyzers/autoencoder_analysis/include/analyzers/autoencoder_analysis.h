#pragma once
// Two groups compared in the latent space of a variational autoencoder
// trained on the windows of both.
#include <cstdint>
#include <optional>

#include "analyzers/base.h"

namespace zorvela::analyzers {

class AutoencoderAnalysis : public BehaviorAnalyzer {
 public:
  Descriptors descriptors() const override;
  Value default_params() const override;
  // Trains from fresh random weights on every call.
  Value analyze(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
                const Value& params, std::optional<double> pixels_per_cm) const override;
  // The same with a chosen seed for the weights, shuffling and noise.
  Value analyze_seeded(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
                       const Value& params, std::uint64_t seed) const;
};

// Pearson correlation of two columns; NaN when either is constant.
double pearson(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace zorvela::analyzers
