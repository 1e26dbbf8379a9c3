/*
 * Measures how unlike two looks are, as costs that grow with the difference. The colour cost turns
 * both BGR triples into hue, saturation and value and weighs the three differences. The size cost
 * compares the box areas of an identity's view state and a detection and uses no colour.
 */
#include "dedor_view_runtime/appearance.h"

#include <cmath>
#include <string>

#include "common/py_error.h"

namespace zorvela::dedor_view_runtime {

std::array<double, 3> hsv_signature(const std::vector<double>& bgr) {
  if (bgr.size() != 3)
    throw pyerr::value_error(std::string(bgr.size() > 3 ? "too many values to unpack (expected 3)"
                                                        : "not enough values to unpack (expected 3, got " +
                                                              std::to_string(bgr.size()) + ")"));
  double c[3];
  for (int i = 0; i < 3; ++i) {
    // min(255.0, x) keeps 255.0 unless x compares smaller, so NaN reads as 255.
    double v = bgr[static_cast<std::size_t>(i)] < 255.0 ? bgr[static_cast<std::size_t>(i)] : 255.0;
    v = v > 0.0 ? v : 0.0;
    c[i] = v / 255.0;
  }
  const double b = c[0], g = c[1], r = c[2];
  const double value = std::max({r, g, b});
  const double m = std::min({r, g, b});
  // Grey and black leave here, so neither division below can meet a zero divisor.
  if (m == value) return {0.0, 0.0, value};
  const double saturation = (value - m) / value;
  const double d = value - m;
  const double rc = (value - r) / d, gc = (value - g) / d, bc = (value - b) / d;
  double h;
  if (r == value) h = bc - gc;
  else if (g == value) h = 2.0 + rc - bc;
  else h = 4.0 + gc - rc;
  // fmod keeps the sign: r=1, g=0, b=0.5 gives h=-0.5, hence -0.083, wrapped to 0.917.
  double hue = std::fmod(h / 6.0, 1.0);
  if (hue < 0) hue += 1.0;
  if (hue >= 1.0) hue -= 1.0;
  return {hue, saturation, value};
}

double chromatic_cost(const std::vector<double>& reference_bgr, const std::vector<double>& observed_bgr) {
  const auto ref = hsv_signature(reference_bgr);
  const auto obs = hsv_signature(observed_bgr);
  const double diff = std::abs(ref[0] - obs[0]);
  // Hue is circular: 0.95 against 0.05 differs by 0.1, not 0.9, doubled to 0.2.
  const double hue = std::min(diff, 1.0 - diff) * 2.0;
  // Hue means little on near-grey colours, so its weight fades below a saturation of 0.4.
  const double chroma_support = std::min(1.0, std::max(ref[1], obs[1]) * 2.5);
  return hue * chroma_support * 1.8 + std::abs(ref[1] - obs[1]) * 0.28 + std::abs(ref[2] - obs[2]) * 0.08;
}

double appearance_cost(const ViewState& state, const ViewDetection& detection) {
  // max(1.0, a) keeps 1.0 unless a compares larger, so a NaN area counts as 1.0.
  const double sa = state.width * state.height, da = detection.width * detection.height;
  const double state_area = sa > 1.0 ? sa : 1.0;
  const double detection_area = da > 1.0 ? da : 1.0;
  // The log ratio costs doubling and halving alike, about 0.69.
  const double size = std::abs(std::log(detection_area / state_area));
  return std::min(2.0, size);
}

}  // namespace zorvela::dedor_view_runtime
