#pragma once
// One Gaussian hidden Markov model over the speed and turning of every fish of
// both groups; states named by their kinematics; occupancy and transitions compared.
#include <optional>
#include <string>

#include "analyzers/base.h"

namespace zorvela::analyzers {

std::string label_state(double mean_speed, double mean_angular, double global_mean_speed);

class HiddenStateAnalysis : public BehaviorAnalyzer {
 public:
  Descriptors descriptors() const override;
  Value default_params() const override;
  Value analyze(const std::vector<std::string>& track_files_a, const std::vector<std::string>& track_files_b,
                const Value& params, std::optional<double> pixels_per_cm) const override;
};

}  // namespace zorvela::analyzers
