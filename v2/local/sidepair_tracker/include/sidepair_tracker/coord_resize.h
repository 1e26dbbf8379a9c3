#pragma once
// Fragment box enlargement: a box (left, top, width, height) grown by margins
// and kept inside the tracking zone and the image. Arguments in the historical
// order (x, y, w, h, img_h, img_w, x_add, y_add); results truncated to integers
// (a result that is not a finite number fails as Python's int() of it does).
#include <array>

#include "sidepair_tracker/run_state.h"

namespace zorvela::sidepair_tracker {

// The one the tracker uses: a narrow box (w below 60) gets a vertical margin of
// 30; a side is only shifted when the whole half margin fits in the zone, and
// only grown when the grown box stays inside the image.
Box coord_resize(const DetectionSetUp& state, double x_in, double y_in, double w_in, double h_in, double img_h,
                 double img_w, double x_add, double y_add);
// The later variant, kept beside it: narrow boxes widened to 60 by 60, shifts
// clamped to the zone edge, growth clamped to the image edge.
Box coord_resize_new(const DetectionSetUp& state, double x_in, double y_in, double w_in, double h_in, double img_h,
                     double img_w, double x_add, double y_add);

// The four values before truncation (the height of the later variant not yet
// raised to 0), for callers whose integers are not bounded to 32 bits.
using BoxValues = std::array<double, 4>;
BoxValues coord_resize_values(const DetectionSetUp& state, double x_in, double y_in, double w_in, double h_in,
                              double img_h, double img_w, double x_add, double y_add);
BoxValues coord_resize_new_values(const DetectionSetUp& state, double x_in, double y_in, double w_in, double h_in,
                                  double img_h, double img_w, double x_add, double y_add);

// Makes state.coord_resize call coord_resize on that state.
void use_coord_resize(DetectionSetUp& state);

}  // namespace zorvela::sidepair_tracker
