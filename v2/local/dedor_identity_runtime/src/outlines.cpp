// The strict mask's outlines as bodies, widened to the soft mask.
#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bodies.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace detail {

cv::Point2d contour_centre(const std::vector<cv::Point>& c, const cv::Rect& box) {
  const cv::Moments mo = cv::moments(c);
  if (std::fabs(mo.m00) > 1e-09) return cv::Point2d(mo.m10 / mo.m00, mo.m01 / mo.m00);
  return cv::Point2d(box.x + box.width / 2.0, box.y + box.height / 2.0);
}

// A part of a cut blob from its pixels (a mask of the blob's box at
// origin): the largest piece, its area the part's pixel count. False when
// the part holds no pixels.
bool part_from(const cv::Mat& share, const cv::Point& origin, Body& part) {
  std::vector<std::vector<cv::Point>> found;
  cv::findContours(share, found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, origin);
  if (found.empty()) return false;
  std::size_t pick = 0;
  for (std::size_t q = 1; q < found.size(); ++q)
    if (cv::contourArea(found[q]) > cv::contourArea(found[pick])) pick = q;
  part.area = double(cv::countNonZero(share));
  part.box = cv::boundingRect(found[pick]);
  part.component = share(part.box - origin).clone();
  part.contour = std::move(found[pick]);
  return true;
}

// The strict outlines of a body's size, each with the soft component most of
// its pixels lie in; claims counts the bodies in each soft component.
std::vector<Body> outline_bodies(const FrameMasks& masks, cv::Size size, std::vector<int>& claims) {
  const int rows = size.height, cols = size.width;
  const double max_area = double(rows) * double(cols) * 0.035;
  std::vector<Body> bodies;
  claims.assign(std::size_t(std::max(1, masks.label_count)), 0);
  std::map<int, std::int64_t> counts;
  for (const auto& strict : masks.contours) {
    Body body;
    body.area = cv::contourArea(strict);
    body.box = cv::boundingRect(strict);
    const cv::Rect& box = body.box;
    if (body.area < 35 || body.area > max_area || box.width < 5 || box.height < 3 || box.width > cols * 0.28 ||
        box.height > rows * 0.28)
      continue;
    body.contour = strict;
    body.centre = contour_centre(strict, box);
    body.component = cv::Mat::zeros(box.size(), CV_8U);
    cv::drawContours(body.component, std::vector<std::vector<cv::Point>>{strict}, -1, cv::Scalar(255), -1, cv::LINE_8,
                     cv::noArray(), INT_MAX, -box.tl());
    counts.clear();
    for (int r = 0; r < box.height; ++r) {
      const auto* m = body.component.ptr<std::uint8_t>(r);
      const auto* l = masks.soft_labels.ptr<int>(box.y + r) + box.x;
      for (int c = 0; c < box.width; ++c)
        if (m[c] && l[c]) ++counts[l[c]];
    }
    if (!counts.empty()) {
      body.label = counts.begin()->first;
      std::int64_t best = counts.begin()->second;
      for (const auto& [l, n] : counts)
        if (n > best) body.label = l, best = n;
      ++claims[std::size_t(body.label)];
    }
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// The soft mask widens a body to its faint fins and tail; a soft component
// that two bodies lie in would fuse them into one, so each keeps its own
// outline then (widening both: real guppies IDF1 0.933 -> 0.751, bench
// notes, "One soft component, two bodies").
void widen_to_soft(std::vector<Body>& bodies, const std::vector<int>& claims, const cv::Mat& soft_labels,
                   const std::vector<cv::Rect>& soft_boxes, cv::Size size) {
  const int rows = size.height, cols = size.width;
  std::vector<std::vector<cv::Point>> expanded_contours;
  for (auto& body : bodies) {
    if (body.label > 0 && claims[std::size_t(body.label)] == 1) {
      const cv::Rect& lbox = soft_boxes[std::size_t(body.label)];
      // The label's pixels as 255, row by row: the library's comparison
      // goes through its general element loop for a box of a few hundred pixels.
      cv::Mat expanded(lbox.size(), CV_8U);
      for (int r = 0; r < lbox.height; ++r) {
        const int* l = soft_labels.ptr<int>(lbox.y + r) + lbox.x;
        std::uint8_t* e = expanded.ptr<std::uint8_t>(r);
        for (int c = 0; c < lbox.width; ++c) e[c] = l[c] == body.label ? 255 : 0;
      }
      cv::findContours(expanded, expanded_contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE, lbox.tl());
      if (!expanded_contours.empty()) {
        std::size_t pick = 0;
        double expanded_area = cv::contourArea(expanded_contours[0]);
        for (std::size_t i = 1; i < expanded_contours.size(); ++i) {
          const double a = cv::contourArea(expanded_contours[i]);
          if (a > expanded_area) pick = i, expanded_area = a;
        }
        const cv::Rect ebox = cv::boundingRect(expanded_contours[pick]);
        if (expanded_area <= std::max(120.0, body.area * 2.6) && ebox.width <= cols * 0.32 &&
            ebox.height <= rows * 0.32) {
          body.contour = expanded_contours[pick];
          // The label's pixels over its outline's box, already compared.
          body.component = expanded(ebox - lbox.tl());
          body.area = expanded_area;
          body.box = ebox;
        }
      }
    }
  }
}

}  // namespace detail

}  // namespace zorvela::dedor_identity
