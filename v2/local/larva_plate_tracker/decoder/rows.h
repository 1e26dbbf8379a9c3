#pragma once
// Rows of the reviewed decoder's N x C x S x S batches, as views.
#include <vector>

#include <opencv2/core.hpp>

#include "larva_pose_runtime/record.h"
#include "larva_pose_runtime/selection.h"

namespace zorvela::larva_plate_tracker::batch_rows {

using larva_pose::Planes;

// The channel planes of one row of an N x C x S x S float32 array (views).
inline Planes row_planes(const cv::Mat& batch, int row) {
  const int channels = batch.size[1], s = batch.size[2], w = batch.size[3];
  Planes out;
  out.reserve(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    const float* data =
        batch.ptr<float>() + (static_cast<std::size_t>(row) * channels + c) * static_cast<std::size_t>(s) * w;
    out.emplace_back(s, w, CV_32F, const_cast<float*>(data));
  }
  return out;
}

// Rows [begin, end) of an N x ... array, as a view: the rows are contiguous
// and every reader only reads them while the batch is alive.
inline cv::Mat rows_view(const cv::Mat& batch, int begin, int end) {
  std::vector<cv::Range> ranges(static_cast<std::size_t>(batch.dims), cv::Range::all());
  ranges[0] = cv::Range(begin, end);
  return batch(ranges);
}

inline bool found_of(const larva_pose::Record& r) {
  const auto* f = r.find("found");
  return f && f->truthy();
}

}  // namespace zorvela::larva_plate_tracker::batch_rows
