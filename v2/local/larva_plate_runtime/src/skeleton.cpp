/*
 * Thins a body mask to lines one pixel wide and finds the longest route between two line ends, and
 * separately measures the extent of a decoded contour. Thinning looks up each pixel's 3x3 window
 * in a table built on first use, repeating two phases until neither removes a pixel. The endpoint
 * search then treats the remaining pixels as an 8-connected graph and runs a breadth-first search
 * from each end.
 */
#include "larva_plate_runtime/skeleton.h"

#include <algorithm>
#include <deque>
#include <stdexcept>

#include <opencv2/core.hpp>

namespace zorvela::larva_plate {

namespace {

// Indexed as table[phase][code], where 1 means the centre pixel may be removed. Bits 0 to 7 hold
// the neighbours clockwise from north and bit 8 the centre, the same order in which
// thin_binary_mask packs its windows; changing one side alone breaks the lookup.
std::array<std::array<std::uint8_t, 512>, 2> build_table() {
  std::array<std::array<std::uint8_t, 512>, 2> table{};
  for (int code = 0; code < 512; ++code) {
    int p[8];
    for (int k = 0; k < 8; ++k) p[k] = (code >> k) & 1;  // p2 .. p9
    int neighbours = 0, transitions = 0;
    for (int k = 0; k < 8; ++k) {
      neighbours += p[k];
      if (p[k] == 0 && p[(k + 1) % 8] == 1) ++transitions;
    }
    // Fewer than two neighbours marks a line end, which has to survive, and more than six marks
    // the inside of a shape. Exactly one 0-to-1 step around the ring means the neighbours form a
    // single run, so removal does not split them.
    if (!((code >> 8) & 1) || neighbours < 2 || neighbours > 6 || transitions != 1) continue;
    const int p2 = p[0], p4 = p[2], p6 = p[4], p8 = p[6];
    // The phases peel opposite sides. Code 287 (centre plus north through south on the east side)
    // has p2, p4 and p6 set, so phase 0 keeps it, while p8 = 0 lets phase 1 remove it.
    table[0][code] = (p2 * p4 * p6 == 0 && p4 * p6 * p8 == 0) ? 1 : 0;
    table[1][code] = (p2 * p4 * p8 == 0 && p2 * p6 * p8 == 0) ? 1 : 0;
  }
  return table;
}

}  // namespace

const std::array<std::array<std::uint8_t, 512>, 2>& plate_thinning_table() {
  static const auto table = build_table();  // built once, safe under concurrent first calls
  return table;
}

cv::Mat thin_binary_mask(const cv::Mat& mask) {
  const auto& table = plate_thinning_table();
  cv::Mat image;
  cv::compare(mask, cv::Scalar(0), image, cv::CMP_GT);
  // The comparison writes 255 for foreground; reducing it to 1 lets the window code be built with
  // plain shifts.
  image &= cv::Scalar(1);
  const int rows = image.rows, cols = image.cols;
  // Only interior pixels can be removed; their windows lie inside the image.
  std::vector<int> active;
  for (int y = 1; y < rows - 1; ++y)
    for (int x = 1; x < cols - 1; ++x)
      if (image.at<std::uint8_t>(y, x)) active.push_back(y * cols + x);
  // Flat indices y * cols + x are valid because compare has just allocated image as one continuous
  // block.
  std::uint8_t* data = image.data;
  std::vector<int> removals, kept;
  bool changed = true;
  while (changed) {
    changed = false;
    for (int phase = 0; phase < 2; ++phase) {
      removals.clear();
      kept.clear();
      for (int i : active) {
        const std::uint8_t* q = data + i;
        const int code = q[-cols] | (q[-cols + 1] << 1) | (q[1] << 2) | (q[cols + 1] << 3) | (q[cols] << 4) |
                         (q[cols - 1] << 5) | (q[-1] << 6) | (q[-cols - 1] << 7) | (1 << 8);
        if (table[phase][code]) removals.push_back(i);
        else kept.push_back(i);
      }
      if (!removals.empty()) {
        // Clearing waits until the whole phase has been scanned, so each decision in it sees the
        // same image and does not depend on scan order.
        for (int i : removals) data[i] = 0;
        active.swap(kept);
        changed = true;
      }
    }
  }
  return image;
}

std::pair<std::vector<cv::Point>, cv::Mat> skeleton_endpoints(const cv::Mat& body) {
  cv::Mat skeleton = thin_binary_mask(body);
  const int rows = skeleton.rows, cols = skeleton.cols;
  // Points in row-major order, so ties between equally long paths are fixed.
  std::vector<cv::Point> points;
  std::vector<int> id(static_cast<std::size_t>(rows) * cols, -1);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      if (skeleton.at<std::uint8_t>(y, x)) {
        id[static_cast<std::size_t>(y) * cols + x] = static_cast<int>(points.size());
        points.emplace_back(x, y);
      }
  // With fewer than 12 skeleton pixels, or later fewer than two ends, the path is empty but the
  // skeleton is still returned.
  if (points.size() < 12) return {{}, skeleton};
  std::vector<std::vector<int>> adjacent(points.size());
  for (std::size_t p = 0; p < points.size(); ++p)
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy) {
        if (dx == 0 && dy == 0) continue;
        const int x = points[p].x + dx, y = points[p].y + dy;
        if (x < 0 || y < 0 || x >= cols || y >= rows) continue;
        const int q = id[static_cast<std::size_t>(y) * cols + x];
        if (q >= 0) adjacent[p].push_back(q);
      }
  std::vector<int> ends;
  for (std::size_t p = 0; p < points.size(); ++p)
    if (adjacent[p].size() == 1) ends.push_back(static_cast<int>(p));
  if (ends.size() < 2) return {{}, skeleton};
  std::vector<cv::Point> best;
  std::vector<int> predecessor(points.size());
  std::vector<char> reached(points.size());
  for (int start : ends) {
    std::fill(reached.begin(), reached.end(), 0);
    std::deque<int> queue{start};
    reached[start] = 1;
    predecessor[start] = -1;
    while (!queue.empty()) {
      const int point = queue.front();
      queue.pop_front();
      // Diagonal and straight steps both count as one, so the first visit to a point gives its
      // shortest route in pixels.
      for (int next : adjacent[point]) {
        if (reached[next]) continue;
        reached[next] = 1;
        predecessor[next] = point;
        queue.push_back(next);
      }
    }
    for (int finish : ends) {
      if (!reached[finish]) continue;
      std::vector<cv::Point> path;
      // Walks back from finish to start, where the predecessor is -1. When finish equals start the
      // path is a single point.
      for (int p = finish; p >= 0; p = predecessor[p]) path.push_back(points[p]);
      // The strict comparison keeps the first of equally long paths.
      if (path.size() > best.size()) best = std::move(path);
    }
  }
  return {best, skeleton};
}

// Returns the longer side of the contour's axis-aligned bounding box: vertices (10,5), (40,5),
// (40,17) give max(30, 12) = 30. A missing, non-array or empty contour throws.
double body_span(const json::Value& row) {
  if (!row.contains("contour") || !row.at("contour").is_array() || row.at("contour").empty())
    throw std::invalid_argument("a decoded body needs a contour");
  float min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool first = true;
  for (const auto& vertex : row.at("contour")) {
    const float x = vertex.at(0).get<float>(), y = vertex.at(1).get<float>();
    // Seeding from the first vertex keeps the origin out of the box; starting from zeros would
    // turn 30 into 40 in that example.
    if (first) {
      min_x = max_x = x;
      min_y = max_y = y;
      first = false;
    }
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  return static_cast<double>(std::max(max_x - min_x, max_y - min_y));
}

}  // namespace zorvela::larva_plate
