#pragma once
// Two groups compared by the movement power of each fish at several time
// scales: the Morlet wavelet transform of the de-meaned speed or turning speed.
#include <complex>
#include <optional>
#include <span>
#include <vector>

#include "analyzers/base.h"

namespace zorvela::analyzers {

// The transform at one width: the complex Morlet wavelet (w = 5) of
// min(10 width, n) points, its reversed conjugate convolved with the series
// and the centre of the full convolution kept ('same' size).
std::vector<std::complex<double>> morlet_cwt_row(std::span<const double> x, double width, double w = 5.0);
// Mean squared magnitude of each row: one power per width.
std::vector<double> cwt_power(std::span<const double> x, std::span<const double> widths);

class SpectralAnalysis : public BehaviorAnalyzer {
 public:
  Descriptors descriptors() const override;
  Value default_params() const override;
  Value analyze(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
                const Value& params, std::optional<double> pixels_per_cm) const override;
};

}  // namespace zorvela::analyzers
