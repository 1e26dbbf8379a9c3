/*
 * Grows a box by margins and fits it to the tracking zone and the image, in two variants that
 * treat narrow boxes and edges differently. The arithmetic stays in doubles, and the wrappers cut
 * the results to whole pixels through trunc_int. use_coord_resize installs the first variant as
 * the state's callback.
 */
#include "sidepair_tracker/coord_resize.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zorvela::sidepair_tracker {
namespace {
int trunc_int(double v) {
  if (std::isnan(v)) throw std::invalid_argument("cannot convert float NaN to integer");
  if (std::isinf(v)) throw std::overflow_error("cannot convert float infinity to integer");
  // Converting a double outside int's range is undefined. The limits lie one beyond int's own
  // because the fraction is dropped: 2147483647.9 still fits.
  if (!(v > -2147483649.0 && v < 2147483648.0)) throw std::overflow_error("box coordinate out of range");
  return static_cast<int>(v);
}
}  // namespace

BoxValues coord_resize_values(const DetectionSetUp& s, double x_in, double y_in, double w_in, double h_in, double img_h,
                              double img_w, double x_add, double y_add) {
  // A narrow box overrides the caller's vertical margin. This must precede y_half, which is
  // derived from it.
  if (w_in < 60) y_add = 30;
  double h_new = h_in, w_new = w_in;
  const double zone_down = s.top_y + s.zone_height;
  const double x_half = x_add / 2, y_half = y_add / 2;
  // With top_x 10 and x_add 40, a box at x 100 and width 80 moves to 80. The width test below uses
  // the moved x, 80 + 80 + 20 + 10 = 190, and in a 640 wide image the width becomes 120.
  if (x_in > s.top_x + x_half) x_in -= x_half;
  if (y_in > s.top_y + y_half) y_in -= y_half;
  if (y_in + h_in + y_half < img_h) h_new += y_add;
  // The horizontal image test carries the zone's left edge; the vertical one does not.
  if (x_in + w_in + x_half + s.top_x < img_w) w_new += x_add;
  if (h_new < 0) h_new = h_in;
  if (w_new < 0) w_new = w_in;
  if (x_in + w_new > s.top_x + s.zone_width) w_new = s.top_x + s.zone_width - x_in;
  if (y_in + h_new > zone_down) h_new = zone_down - y_in;
  if (h_new < 0) h_new = 0;
  return {x_in, y_in, w_new, h_new};
}

BoxValues coord_resize_new_values(const DetectionSetUp& s, double x_in, double y_in, double w_in, double h_in,
                                  double img_h, double img_w, double x_add, double y_add) {
  // The widening leaves x alone, so the box grows to the right: 40 by 90 becomes 60 by 90.
  if (w_in < 60) {
    w_in = 60;
    h_in = std::max(60.0, h_in);
  }
  double h_new = h_in, w_new = w_in;
  const double zone_down = s.top_y + s.zone_height;
  const double x_half = x_add / 2, y_half = y_add / 2;
  x_in = std::max(x_in - x_half, static_cast<double>(s.top_x));
  y_in = std::max(y_in - y_half, static_cast<double>(s.top_y));
  // A box that would cross the image edge ends on it: y 430, height 60, y_add 20 and img_h 480
  // move y to 420, and the height is 480 - 420 = 60.
  h_new = (y_in + h_in + y_half < img_h) ? h_in + y_add : img_h - y_in;
  w_new = (x_in + w_in + x_half < img_w) ? w_in + x_add : img_w - x_in;
  w_new = std::min(w_new, s.top_x + s.zone_width - x_in);
  h_new = std::min(h_new, zone_down - y_in);
  return {x_in, y_in, w_new, h_new};
}

Box coord_resize(const DetectionSetUp& s, double x_in, double y_in, double w_in, double h_in, double img_h,
                 double img_w, double x_add, double y_add) {
  const BoxValues v = coord_resize_values(s, x_in, y_in, w_in, h_in, img_h, img_w, x_add, y_add);
  return {trunc_int(v[0]), trunc_int(v[1]), trunc_int(v[2]), trunc_int(v[3])};
}

Box coord_resize_new(const DetectionSetUp& s, double x_in, double y_in, double w_in, double h_in, double img_h,
                     double img_w, double x_add, double y_add) {
  const BoxValues v = coord_resize_new_values(s, x_in, y_in, w_in, h_in, img_h, img_w, x_add, y_add);
  return {trunc_int(v[0]), trunc_int(v[1]), trunc_int(v[2]), std::max(0, trunc_int(v[3]))};
}

void use_coord_resize(DetectionSetUp& state) {
  // The state is captured by reference, so later zone changes take effect, and the state must
  // outlive the callback.
  state.coord_resize = [&state](double x, double y, double w, double h, int ih, int iw, double xa, double ya) {
    return coord_resize(state, x, y, w, h, ih, iw, xa, ya);
  };
}

}  // namespace zorvela::sidepair_tracker
