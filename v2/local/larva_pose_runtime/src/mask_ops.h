#pragma once
// The mask operations the pose code shares (mask_ops.cpp).
#include <cstddef>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "common/labelling.h"

namespace zorvela::larva_pose::detail {

// 255 where image >= threshold (float32 images compare with the threshold in float32).
cv::Mat at_least(const cv::Mat& image, double threshold);

// cv::boundingRect of a CV_8UC1 mask's set pixels (an empty Rect when none),
// eight clear bytes passed at once.
cv::Rect set_box(const cv::Mat& mask8);

// stats::percentile_linear(values, q), bit for bit; values in [0, 1] (crop
// planes) are counted into buckets first and only the bucket holding the
// two neighbours of the virtual index is ordered.
double percentile_linear_of_unit(std::vector<double>& values, double q);
// The same of float32 values taken as doubles, without copying them first.
double percentile_linear_of_unit(const float* values, std::size_t n, double q);

// `set` grown by `margin` on every side and its origin moved back to an even
// row and column (labelling a mask's box from there numbers its components
// as on the whole mask), within `size`; empty when `set` is.
cv::Rect padded_box(const cv::Rect& set, int margin, cv::Size size);

// cv::morphologyEx(mask, out, cv::MORPH_CLOSE, cv::Mat::ones(3, 3, CV_8U))
// with its default borders; for CV_8UC1 masks worked out on the box of the
// set pixels only.
cv::Mat close3x3(const cv::Mat& mask);
// cv::dilate(mask.clone(), out, cv::Mat::ones(3, 3, CV_8U)) with its default
// border: a view's surroundings are not looked at.
void dilate3x3(const cv::Mat& mask, cv::Mat& out);

// The 8-connected labelling the pose code shares with the plate lanes.
using labelling::label_components;
using labelling::Labelled;

}  // namespace zorvela::larva_pose::detail
