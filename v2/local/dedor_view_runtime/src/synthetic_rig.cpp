/*
 * Builds a two-camera model of a box-shaped tank from a scenario JSON document and converts pixel
 * positions into fractions of the tank's width, depth and height. The geometry is fixed once by
 * from_scenario, and the const methods then read it without changing it. The top view is
 * orthographic and yields x and depth directly, while the side view is a perspective one whose
 * scale depends on distance, so it needs a depth as input. The reprojection error runs the side
 * projection the other way, from tank position to image column.
 */
#include "dedor_view_runtime/synthetic_rig.h"

#include <algorithm>
#include <cmath>

#include "base/angles.h"
#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "common/argparse.h"
#include "common/json_path.h"
#include "common/py_error.h"

namespace zorvela::dedor_view_runtime {

namespace {

// Floors a pixel count at 1 so that an empty image size cannot become a zero divisor: a height of
// 0 counts as 1.
double guard(std::int64_t pixels) { return std::max(1.0, static_cast<double>(pixels)); }

// Raises on a zero divisor, where plain C++ floating-point division would carry an infinity or NaN
// into the results.
double divide(double a, double b) {
  if (b == 0.0) throw pyerr::Error("ZeroDivisionError", "float division by zero");
  return a / b;
}

const json::Value& member_of(const json::Value& object, const char* key) {
  if (!object.is_object()) throw pyerr::type_error("scenario member is not an object");
  auto it = object.find(key);
  if (it == object.end()) throw pyerr::key_error(key);
  return *it;
}

// Text that cannot be converted raises a value error naming the text, while other unconvertible
// values raise a type error.
double number(const json::Value& object, const char* key) {
  const json::Value& v = member_of(object, key);
  if (auto f = py::to_float(v)) return *f;
  if (v.is_string())
    throw pyerr::value_error("could not convert string to float: " + argparse::python_str_repr(v.get<std::string>()));
  throw pyerr::type_error("float() argument must be a string or a real number");
}

}  // namespace

UnitySyntheticRig UnitySyntheticRig::from_scenario(const std::string& path, FrameSize side_size, FrameSize top_size) {
  const json::Value doc = pyerr::load_json_path(path);
  const json::Value& tank = member_of(doc, "tank");
  const json::Value& camera = member_of(doc, "camera");
  UnitySyntheticRig rig;
  rig.width_cm = number(tank, "innerX");
  rig.height_cm = number(tank, "innerY");
  rig.depth_cm = number(tank, "innerZ");
  const double fov = number(camera, "fov");
  const double half_angle = std::tan(radians(fov) * 0.5);
  const double side_aspect = static_cast<double>(side_size[0]) / guard(side_size[1]);
  const double reach = 1.5;
  // Distance at which half the tank plus the reach just fills half the view. With innerX 60,
  // innerY 40, a 90 degree fov and a 1600x800 image, width needs 31.5 / 2 = 15.75 and height needs
  // 21.5, so a scenario standoff of 18 is raised to 21.5.
  const double required_wide = divide(rig.width_cm * 0.5 + reach, half_angle * side_aspect);
  const double required_tall = divide(rig.height_cm * 0.5 + reach, half_angle);
  const double standoff = number(camera, "sideStandoff");
  // max() keeps the first of equal values, as the scenario's own standoff comes first.
  double best = standoff;
  if (required_wide > best) best = required_wide;
  if (required_tall > best) best = required_tall;
  rig.side_fov_deg = fov;
  rig.side_standoff_cm = best;
  rig.side_size = side_size;
  rig.top_size = top_size;
  rig.framing_reach_cm = reach;
  return rig;
}

double UnitySyntheticRig::top_orthographic_half_height_cm() const {
  const double top_aspect = static_cast<double>(top_size[0]) / guard(top_size[1]);
  // The half height must cover both tank directions, so the width is divided by the aspect to
  // express it vertically. For width 60, depth 30 and aspect 2, depth asks for 16.5 and width for
  // 15.75, giving 16.5.
  const double by_depth = depth_cm * 0.5 + framing_reach_cm;
  const double by_width = divide(width_cm * 0.5 + framing_reach_cm, top_aspect);
  return by_width > by_depth ? by_width : by_depth;
}

std::pair<double, double> UnitySyntheticRig::top_to_normalized(const ViewDetection& d, bool mirrored_x) const {
  double u = d.center_x / guard(top_size[0]);
  if (mirrored_x) u = 1.0 - u;
  const double v = d.center_y / guard(top_size[1]);
  const double hh = top_orthographic_half_height_cm();
  const double span_x = 2.0 * hh * static_cast<double>(top_size[0]) / guard(top_size[1]);
  const double x_offset = (u - 0.5) * span_x;
  // Image rows grow downwards while depth grows towards the top edge, hence 0.5 - v. With hh 16.5
  // and v 0.25 the offset is 8.25, which is 0.775 of a depth of 30.
  const double depth_offset = (0.5 - v) * 2.0 * hh;
  return {divide(x_offset, width_cm) + 0.5, divide(depth_offset, depth_cm) + 0.5};
}

std::pair<double, double> UnitySyntheticRig::side_to_normalized_at_depth(const ViewDetection& d,
                                                                         double depth_normalized) const {
  const double depth_offset = (depth_normalized - 0.5) * depth_cm;
  // Depth 0 is the wall nearest the side camera, exactly one standoff away, and depth 1 adds the
  // full tank depth.
  const double camera_distance = depth_offset + depth_cm * 0.5 + side_standoff_cm;
  const double half_angle = std::tan(radians(side_fov_deg) * 0.5);
  const double aspect = static_cast<double>(side_size[0]) / guard(side_size[1]);
  const double u = d.center_x / guard(side_size[0]);
  const double v = d.center_y / guard(side_size[1]);
  const double x_offset = (u - 0.5) * 2.0 * half_angle * aspect * camera_distance;
  // The camera looks at mid-height, so elevation is already measured from the floor and gets no
  // 0.5 shift when normalized.
  const double elevation = height_cm * 0.5 + (0.5 - v) * 2.0 * half_angle * camera_distance;
  return {divide(x_offset, width_cm) + 0.5, divide(elevation, height_cm)};
}

double UnitySyntheticRig::side_reprojection_error_normalized(const ViewDetection& d, double x_normalized,
                                                             double depth_normalized) const {
  const double x_offset = (x_normalized - 0.5) * width_cm;
  const double depth_offset = (depth_normalized - 0.5) * depth_cm;
  const double camera_distance = depth_offset + depth_cm * 0.5 + side_standoff_cm;
  const double half_angle = std::tan(radians(side_fov_deg) * 0.5);
  const double aspect = static_cast<double>(side_size[0]) / guard(side_size[1]);
  const double span = 2.0 * half_angle * aspect * camera_distance;
  // The floor keeps the divisor positive even when the depth would put the point at or behind the
  // camera.
  const double predicted_u = 0.5 + x_offset / (span > 1e-09 ? span : 1e-09);
  const double observed_u = d.center_x / guard(side_size[0]);
  return std::abs(predicted_u - observed_u);
}

std::array<double, 3> UnitySyntheticRig::normalized_to_cm(const std::vector<double>& point) const {
  if (point.size() != 3)
    throw pyerr::value_error(std::string(point.size() > 3 ? "too many" : "not enough") +
                             " values to unpack (expected 3" +
                             (point.size() > 3 ? ")" : ", got " + std::to_string(point.size()) + ")"));
  // X and depth are centred on zero but height starts at the floor: {0.5, 0.5, 0.5} in a tank 60
  // wide, 30 deep and 40 high gives {0, 0, 20}.
  return {(point[0] - 0.5) * width_cm, (point[1] - 0.5) * depth_cm, point[2] * height_cm};
}

}  // namespace zorvela::dedor_view_runtime
