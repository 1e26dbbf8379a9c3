#pragma once
// The normalisation and prototype centres of a label model read once, so that
// every sample of a track is judged without looking keys up again.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology::detail {

// z-scores with the model's statistics, as normalize_vector computes them.
class FeatureNormalizer {
 public:
  FeatureNormalizer(const json::Value& stats, const std::vector<std::string>& feature_keys);
  void apply(std::vector<double>& vector) const;

 private:
  std::vector<double> mean_, std_;
};

// The normalised centres; a prototype without one value per feature key never wins.
class PrototypeCenters {
 public:
  PrototypeCenters(const std::vector<json::Value>& prototypes, std::size_t width);
  // The earliest of the nearest centres and its distance.
  std::optional<std::pair<std::size_t, double>> nearest(const std::vector<double>& vector) const;

 private:
  std::vector<std::optional<std::vector<double>>> centers_;
};

}  // namespace zorvela::ethology::detail
