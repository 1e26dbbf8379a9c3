#pragma once
// World points from matched pixels of two calibrated cameras, and the
// projection of world points back into a camera.
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::argparse {
class ArgumentParser;
}

namespace zorvela::stereo_locate {

using Mat3 = std::array<std::array<double, 3>, 3>;
using Mat34 = std::array<std::array<double, 4>, 3>;
using Point3 = std::array<double, 3>;

// A dense array of doubles with its shape, as nested lists or NumPy arrays carry it.
struct Array {
  std::vector<std::size_t> shape;
  std::vector<double> values;  // row-major
};
// Nested JSON lists of numbers as an array; ragged or non-numeric input fails.
Array array_from_json(const json::Value& value);

Mat3 k_from_flat(const std::vector<double>& k_flat);
// K [R | t], R from the Rodrigues vector.
Mat34 projection_matrix_from_opencv_extrinsic(const Mat3& K, const std::vector<double>& rvec,
                                              const std::vector<double>& tvec);
// Camera id -> P for every camera entry that carries rvec and tvec.
std::vector<std::pair<std::string, Mat34>> load_projection_matrices(const json::Value& bundle);
// N x 3 world points of the N pixel pairs (uv0 and uv1 are N x 2).
std::vector<Point3> triangulate_stereo(const Mat34& P0, const Mat34& P1, const Array& uv0, const Array& uv1);
std::vector<Point3> triangulate_from_bundle_two_cams(const json::Value& bundle, const std::string& cam0,
                                                     const std::string& cam1, const Array& uv0, const Array& uv1);
// Pixel (u, v) of a world point (its first three values).
std::pair<double, double> project_world_point(const Mat34& P, const std::vector<double>& xw);

json::Value load_json_path(const std::string& path);

argparse::ArgumentParser build_parser(const std::string& prog);
// The demonstration command line: prints {"worldPoints": [...]}; 1 on a failure, 2 on misuse.
int main(const std::vector<std::string>& args, const std::string& prog = "stereo_locate.py");

}  // namespace zorvela::stereo_locate
