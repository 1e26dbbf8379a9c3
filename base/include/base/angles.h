#pragma once
// Degree/radian conversion as Python's math.degrees/math.radians (and NumPy's)
// do it: one multiplication by the folded constant. Writing x * 180 / pi
// instead rounds twice and differs in the last bit for about one value in four.
#include <numbers>

namespace zorvela {

inline double degrees(double radians) { return radians * (180.0 / std::numbers::pi); }
inline double radians(double degrees) { return degrees * (std::numbers::pi / 180.0); }

}  // namespace zorvela
