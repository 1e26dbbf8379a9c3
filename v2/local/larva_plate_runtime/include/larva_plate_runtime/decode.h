#pragma once
// One well's probability map decoded into a larva body with outline, head,
// centre and tail (the DecodedWell record), or a not-found record.
#include <array>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"

namespace zorvela::larva_plate {

inline constexpr double BODY_THRESHOLD = 0.5;

// Channel planes of a (channel, row, column) float32 probability map:
// body, head, centre, tail (further planes are ignored).
using ProbabilityPlanes = std::vector<cv::Mat>;

// A box's body as its decoding found it, for the later stages that read the
// same plane over the same box: the 8-connected components of the body mask
// (the plane at >= the threshold in the box clipped to the map) and the
// largest of them, 0/1 (the first of equal ones).
struct WellBody {
  cv::Mat labels, stats;
  int count = 0;   // components with the background; 0 when none were labelled
  cv::Mat body;    // empty when none were labelled
  cv::Mat radius;  // the body's L2 distance transform (mask 5), once a stage took it
  cv::Rect box;    // the body's bounding box in the crop
};

// Where the head, centre and tail planes first take their largest value
// (row-major) in a box clipped to the map, in the clipped box's
// coordinates: found by the stage that wrote those planes, so the decoders
// need not search them again.
struct BoxPeaks {
  std::array<cv::Point, 3> at;
};

// The DecodedWell record: {"found": false, "reason": ...} or the 15 found keys.
// `kept`, when given, receives the components whenever they were labelled;
// `peaks`, when given, must be those of this box's planes 1-3.
json::Value decode_well(const ProbabilityPlanes& probability, const std::array<double, 4>& box,
                        double threshold = BODY_THRESHOLD, WellBody* kept = nullptr, const BoxPeaks* peaks = nullptr);

}  // namespace zorvela::larva_plate
