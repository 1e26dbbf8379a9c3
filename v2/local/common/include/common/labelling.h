#pragma once
// 8-connected labelling of masks with OpenCV's numbering, worked out on the
// runs of set pixels: the pose decoders and the plate lanes label many small
// masks a frame, most of whose pixels are clear.
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace zorvela::labelling {

// 8-connected labelling of a non-zero mask, with the same labels as
// cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S)
// and the pixel count and bounding box of each label (boxes[0] is the
// labelled box); labels holds the labels of `box` only (every label outside
// it is 0; an empty box when nothing is set).
struct Labelled {
  int count = 0;
  cv::Mat labels;
  std::vector<int> areas;
  std::vector<cv::Rect> boxes;
  cv::Rect box;
  cv::Size size;  // of the mask

  int at(int y, int x) const {
    if (!box.contains({x, y})) return 0;
    return labels.at<int>(y - box.y, x - box.x);
  }
  // The labels of `part`, a part of `box`.
  cv::Mat in(const cv::Rect& part) const { return labels(part - box.tl()); }
  // The labels of the whole mask.
  cv::Mat whole() const {
    cv::Mat out = cv::Mat::zeros(size, CV_32S);
    if (!box.empty()) labels.copyTo(out(box));
    return out;
  }
};
Labelled label_components(const cv::Mat& mask);

// cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S)
// without the centroids: the same count, the same labels over the whole mask
// and the same rows of stats for every component. Row 0 holds the clear
// pixels' count; its box is the whole mask's. A mask that is not CV_8UC1 goes
// to OpenCV. With labels_clear the caller's labels are already the mask's
// size, CV_32S and all 0 (kept so by a caller that clears what it was given),
// and only the components' pixels are written.
int components_with_stats(const cv::Mat& mask, cv::Mat& labels, cv::Mat& stats, bool labels_clear = false);

}  // namespace zorvela::labelling
