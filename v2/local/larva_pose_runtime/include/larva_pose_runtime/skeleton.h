#pragma once
// One larva's body mask reduced to its axis: thinning, the longest skeleton
// path, and cuts of the mask to the corridor along a head-to-tail route.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_pose_runtime/record.h"

namespace zorvela::larva_pose {

// (row, column).
using Pixel = std::pair<int, int>;

// The straight and diagonal step costs of every skeleton search.
inline constexpr double kStraightStep = 1.0;
inline constexpr double kDiagonalStep = 1.41421356237;

// The 2 x 512 removal table (row = phase, column = neighbourhood code),
// built once per process.
const std::array<std::array<std::uint8_t, 512>, 2>& thinning_table();

// One-pixel skeleton (1 on the skeleton, 0 elsewhere, 8-bit) of the pixels
// greater than zero; outside the image counts as background.
cv::Mat thin_binary_mask(const cv::Mat& mask);

// Longest geodesic endpoint path of the skeleton (pixels > 0), start to end.
std::vector<Pixel> skeleton_diameter_path(const cv::Mat& skeleton);
// skeleton_diameter_path(thin_binary_mask(mask)) without the skeleton image.
std::vector<Pixel> thinned_diameter_path(const cv::Mat& mask);

// A pruned mask (0/255) with its record, or without one when no cut was made.
struct Pruning {
  cv::Mat mask;
  std::optional<Record> record;
};

struct NeuralAxisOptions {
  double rim_fraction = 0.0;
  // Accepted for the callers' sake; the cut does not read them.
  const cv::Mat* current_intensity = nullptr;
  const cv::Mat* foreground_evidence = nullptr;
};

Pruning prune_mask_to_neural_axis(const cv::Mat& mask, const cv::Mat& head_probability, const cv::Mat& tail_probability,
                                  const NeuralAxisOptions& options = {});

// A point (x, y); single points snap in float32, double points in double.
struct PointXY {
  double x = 0.0, y = 0.0;
  bool single_precision = true;
};

Pruning prune_mask_to_endpoint_corridor(const cv::Mat& mask, const PointXY& start_xy, const PointXY& end_xy);

// Disc radius of the corridor at a route pixel of this half-thickness.
int corridor_radius(double thickness);

// Helpers the pose code shares.
cv::Mat binarize(const cv::Mat& mask, std::uint8_t on);  // on where mask > 0
std::vector<Pixel> skeleton_pixels(const cv::Mat& skeleton);

}  // namespace zorvela::larva_pose
