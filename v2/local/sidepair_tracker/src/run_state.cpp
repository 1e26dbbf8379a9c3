/*
 * Prepares the detection state and grows a detected box by a margin while keeping it inside the
 * tracking zone and the image.
 */
#include "sidepair_tracker/run_state.h"

#include <algorithm>
#include <cmath>

#include "sidepair_tracker/provenance.h"

namespace zorvela::sidepair_tracker {

DetectionSetUp::DetectionSetUp() : SCHOOL_DETECTOR_PROVENANCE_COLUMNS(school_detector_provenance_columns()) {
  // The callable holds this object's address and reads the zone at call time, so a later zone
  // change counts at once; it must not outlive the object.
  coord_resize = [this](double x, double y, double w, double h, int ih, int iw, double xa, double ya) {
    return enlarge_box_in_zone(*this, x, y, w, h, ih, iw, xa, ya);
  };
}

Box enlarge_box_in_zone(const DetectionSetUp& s, double x, double y, double w, double h, int img_h, int img_w,
                        double x_add, double y_add) {
  // Half of each addition goes to either side, then the edges are clamped. With x 2, w 20, x_add
  // 10 and a zone from 0 to 100 in a wider image, left is 0 and right is 27, so the width is 27.
  double left = std::max({x - x_add / 2, static_cast<double>(s.top_x), 0.0});
  double top = std::max({y - y_add / 2, static_cast<double>(s.top_y), 0.0});
  double right = std::min({x + w + x_add / 2, static_cast<double>(s.top_x + s.zone_width), static_cast<double>(img_w)});
  double bottom =
      std::min({y + h + y_add / 2, static_cast<double>(s.top_y + s.zone_height), static_cast<double>(img_h)});
  // For a box wholly outside the zone, right lies before left; the floor of 0 turns that into an
  // empty size.
  return {static_cast<int>(left), static_cast<int>(top), std::max(0, static_cast<int>(right - left)),
          std::max(0, static_cast<int>(bottom - top))};
}

}  // namespace zorvela::sidepair_tracker
