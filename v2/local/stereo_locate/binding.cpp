/*
 * Exposes the stereo triangulation functions to Python as a pybind11 module. Numeric arguments
 * pass through numpy.asarray into an sl::Array, and from there into a fixed matrix or a flat
 * vector where the library asks for one; bundles become JSON through binding::from_python. Results
 * go back as newly built NumPy arrays, a dict of them or a tuple. The wrong-size checks for P and
 * K sit here, ahead of the library call.
 */
#include <filesystem>

#include "base/json.h"
#include "common/binding.h"
#include "stereo_locate/stereo_locate.h"

namespace sl = zorvela::stereo_locate;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

using Dense = py::array_t<double, py::array::c_style | py::array::forcecast>;

// np.asarray(value, dtype=np.float64) with its shape.
sl::Array to_array(py::handle value) {
  Dense a = py::module_::import("numpy").attr("asarray")(value, py::arg("dtype") = "float64");
  a = Dense::ensure(a);
  sl::Array out;
  for (py::ssize_t i = 0; i < a.ndim(); ++i) out.shape.push_back(static_cast<std::size_t>(a.shape(i)));
  // The c_style flag of Dense makes the buffer contiguous in row order, so this straight copy
  // gives row-major values even for a transposed or strided input.
  out.values.assign(a.data(), a.data() + a.size());
  return out;
}

std::vector<double> flat(py::handle value) { return to_array(value).values; }

sl::Mat34 mat34(py::handle value) {
  auto a = to_array(value);
  // The check counts values, so a flat list of 12 passes as well as a 3 x 4 array. Value 7 lands
  // at P[7 / 4][7 % 4], which is P[1][3].
  if (a.values.size() != 12) throw py::value_error("P must be 3x4");
  sl::Mat34 P{};
  for (std::size_t i = 0; i < 12; ++i) P[i / 4][i % 4] = a.values[i];
  return P;
}

sl::Mat3 mat3(py::handle value) {
  auto a = to_array(value);
  // Raised here so that K gets this text; k_from_flat would report a reshape error instead.
  if (a.values.size() != 9) throw py::value_error("K must be 3x3");
  return sl::k_from_flat(a.values);
}

template <std::size_t R, std::size_t C>
py::array_t<double> to_numpy(const std::array<std::array<double, C>, R>& m) {
  py::array_t<double> out({static_cast<py::ssize_t>(R), static_cast<py::ssize_t>(C)});
  // unchecked access checks the rank once and skips bounds tests per element, so the loops must
  // stay within the shape allocated above.
  auto v = out.mutable_unchecked<2>();
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t j = 0; j < C; ++j) v(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = m[i][j];
  return out;
}

py::array_t<double> points_array(const std::vector<sl::Point3>& pts) {
  // No points gives an array of shape (0, 3), so callers can still take columns from it.
  py::array_t<double> out({static_cast<py::ssize_t>(pts.size()), py::ssize_t{3}});
  auto v = out.mutable_unchecked<2>();
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (std::size_t j = 0; j < 3; ++j) v(static_cast<py::ssize_t>(i), static_cast<py::ssize_t>(j)) = pts[i][j];
  return out;
}

}  // namespace

PYBIND11_MODULE(stereo_locate, m) {
  m.doc() = "Two-camera triangulation from a calibration bundle";
  binding::register_py_errors();

  m.def(
      "k_from_flat", [](py::handle k_flat) { return to_numpy(sl::k_from_flat(flat(k_flat))); }, py::arg("k_flat"),
      "The 3 x 3 camera matrix from its nine values in row order, as an array.");
  m.def(
      "projection_matrix_from_opencv_extrinsic",
      [](py::handle K, py::handle rvec, py::handle tvec) {
        return to_numpy(sl::projection_matrix_from_opencv_extrinsic(mat3(K), flat(rvec), flat(tvec)));
      },
      py::arg("K"), py::arg("rvec"), py::arg("tvec"),
      "The 3 x 4 projection matrix K [R | t] from the camera matrix K, the rotation vector rvec and the translation "
      "tvec, as an array.");
  m.def(
      "load_projection_matrices",
      [](py::handle bundle) {
        py::dict out;
        // The loader has already merged entries with equal ids, so no key is written twice here.
        for (const auto& [k, P] : sl::load_projection_matrices(binding::from_python(bundle)))
          out[py::str(k)] = to_numpy(P);
        return out;
      },
      py::arg("bundle"),
      "The projection matrix of every camera of a calibration bundle (a dict) that carries rvec and tvec, as a dict of "
      "camera id to 3 x 4 array.");
  m.def(
      "triangulate_stereo",
      [](py::handle P0, py::handle P1, py::handle uv0, py::handle uv1) {
        return points_array(sl::triangulate_stereo(mat34(P0), mat34(P1), to_array(uv0), to_array(uv1)));
      },
      py::arg("P0"), py::arg("P1"), py::arg("uv0"), py::arg("uv1"),
      "The world points seen at the pixels uv0 (N x 2) by the camera with projection P0 and at uv1 by P1, as an N x 3 "
      "array.");
  m.def(
      "triangulate_from_bundle_two_cams",
      [](py::handle bundle, const std::string& cam0, const std::string& cam1, py::handle uv0, py::handle uv1) {
        // The projections are computed anew on each call; for many calls on one bundle,
        // load_projection_matrices followed by triangulate_stereo avoids that.
        return points_array(sl::triangulate_from_bundle_two_cams(binding::from_python(bundle), cam0, cam1,
                                                                 to_array(uv0), to_array(uv1)));
      },
      py::arg("bundle"), py::arg("cam0"), py::arg("cam1"), py::arg("uv0"), py::arg("uv1"),
      "triangulate_stereo with the projections of cameras cam0 and cam1 of the calibration bundle. Returns an N x 3 "
      "array.");
  m.def(
      "project_world_point",
      [](py::handle P, py::handle xw) {
        // flat drops the shape, so a row, a column or a homogeneous vector of four values is
        // accepted alike.
        auto [u, v] = sl::project_world_point(mat34(P), flat(xw));
        return py::make_tuple(u, v);
      },
      py::arg("P"), py::arg("xw"),
      "The pixel (u, v) where the camera with projection P sees the world point xw (its first three values), as a "
      "tuple.");
  // Exposed for the tests, which compare its failures with those of json.load.
  m.def(
      "_load_json_path",
      [](py::handle path) { return binding::to_python(sl::load_json_path(binding::path_text(path))); },
      py::arg("path"));
  m.def(
      "main",
      []() {
        const std::string prog = binding::program_name("stereo_locate");
        // Passing prog replaces the default name stereo_locate.py of sl::main in the parser.
        return binding::run_main([prog](const std::vector<std::string>& args) { return sl::main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
