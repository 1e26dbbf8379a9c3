#pragma once
// Recurring movement templates (motifs) and anomalies (discords) of every
// track from its self-join matrix profile, compared between two groups.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analyzers/base.h"

namespace zorvela::analyzers {

struct MatrixProfile {
  std::vector<double> profile;      // z-normalised distance to the nearest non-trivial match
  std::vector<std::int64_t> index;  // its start; -1 where there is none
};

// Exclusion zone of trivial matches: ceil(m / 4) positions on either side.
std::int64_t trivial_match_zone(std::int64_t m);
// The self-join matrix profile by STOMP (sliding dot products along the
// diagonals). A constant subsequence is 0 from another constant one and
// sqrt(m) from any other; a subsequence holding a non-finite sample matches
// nothing (infinite distance, index -1).
MatrixProfile matrix_profile(std::span<const double> ts, std::int64_t m);

class MotifAnalysis : public BehaviorAnalyzer {
 public:
  Descriptors descriptors() const override;
  Value default_params() const override;
  Value analyze(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
                const Value& params, std::optional<double> pixels_per_cm) const override;
};

}  // namespace zorvela::analyzers
