/*
 * Builds 3 x 4 projection matrices from a calibration bundle and uses them to turn matched pixels
 * into world points through OpenCV, or world points into pixels. JSON numbers are flattened by
 * array_from_json, k_from_flat and projection_matrix_from_opencv_extrinsic make each P from them,
 * and triangulate_stereo takes two such matrices. Failures are thrown as pyerr errors with a
 * Python class and text, which main prints to stderr before returning 1. Nothing is kept between
 * calls.
 */
#include "stereo_locate/stereo_locate.h"

#include <cmath>
#include <iostream>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "common/argparse.h"
#include "common/json_path.h"
#include "common/py_error.h"

namespace zorvela::stereo_locate {

namespace {

// Writes a shape as Python prints a tuple: {3, 1} gives "(3, 1)", {9} gives "(9,)" with its
// trailing comma, and an empty shape gives "()".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + (shape.size() == 1 ? ",)" : ")");
}

[[noreturn]] void reshape_error(std::size_t size, const std::vector<std::size_t>& shape) {
  throw pyerr::value_error("cannot reshape array of size " + std::to_string(size) + " into shape " + shape_text(shape));
}

[[noreturn]] void ragged() {
  throw pyerr::value_error("setting an array element with a sequence. The requested array has an inhomogeneous shape");
}

// Walks the lists depth first, so the leaves arrive in row-major order. out.shape must be complete
// beforehand: [[1, 2], [3]] has shape {2, 2} from its first row, and the second row then fails
// because its size is 1.
void collect(const json::Value& v, std::size_t depth, Array& out) {
  if (depth < out.shape.size()) {
    if (!v.is_array() || v.size() != out.shape[depth]) ragged();
    for (const auto& e : v) collect(e, depth + 1, out);
    return;
  }
  // Catches a list nested deeper than the first element, as in [1, [2]], where the shape is {2}
  // and a number is due at depth 1.
  if (v.is_array()) ragged();
  auto number = py::to_float(v);
  if (!number) {
    if (v.is_string())
      throw pyerr::value_error("could not convert string to float: " + argparse::python_str_repr(v.get<std::string>()));
    throw pyerr::type_error("float() argument must be a string or a real number");
  }
  out.values.push_back(*number);
}

std::vector<double> flat(const json::Value& v) { return array_from_json(v).values; }

// Gives the text under which a camera is looked up. The number 3 and the string "3" yield the same
// key, which lets a command-line id match a numeric one.
std::string id_text(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return json::python_float_repr(v.get<double>());
  return json::dumps(v, json::python_default());
}

cv::Mat to_mat(const Mat34& P) {
  cv::Mat m(3, 4, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) m.at<double>(r, c) = P[r][c];
  return m;
}

}  // namespace

Array array_from_json(const json::Value& value) {
  Array out;
  // The shape follows the first element at every level, as NumPy takes it.
  for (const json::Value* cur = &value; cur->is_array(); cur = &(*cur)[0]) {
    out.shape.push_back(cur->size());
    // An empty list has no first element to follow: [] ends with shape {0} and [[]] with {1, 0}. A
    // bare number never enters the loop and gives an empty shape with one value.
    if (cur->empty()) break;
  }
  collect(value, 0, out);
  return out;
}

Mat3 k_from_flat(const std::vector<double>& k_flat) {
  if (k_flat.size() != 9) reshape_error(k_flat.size(), {3, 3});
  Mat3 K{};
  for (std::size_t i = 0; i < 9; ++i) K[i / 3][i % 3] = k_flat[i];
  return K;
}

Mat34 projection_matrix_from_opencv_extrinsic(const Mat3& K, const std::vector<double>& rvec,
                                              const std::vector<double>& tvec) {
  if (rvec.size() != 3) reshape_error(rvec.size(), {3, 1});
  // The Mat header borrows the buffer of rvec without a copy; the cast is needed because the
  // constructor takes a non-const pointer, and Rodrigues only reads r. R comes back as a 3 x 3
  // matrix of doubles, as the reads below require.
  cv::Mat r(3, 1, CV_64F, const_cast<double*>(rvec.data())), R;
  cv::Rodrigues(r, R);
  if (tvec.size() != 3) reshape_error(tvec.size(), {3, 1});
  double Rt[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) Rt[i][j] = R.at<double>(i, j);
    Rt[i][3] = tvec[static_cast<std::size_t>(i)];
  }
  Mat34 P{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) {
      // With focal length 800, centre 320, no rotation and tvec (1, 2, 50), P[0][3] is 800 * 1 + 0
      // * 2 + 320 * 50 = 16800.
      double s = 0;
      for (int k = 0; k < 3; ++k) s += K[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)] * Rt[k][j];
      P[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = s;
    }
  return P;
}

std::vector<std::pair<std::string, Mat34>> load_projection_matrices(const json::Value& bundle) {
  std::vector<std::pair<std::string, Mat34>> out;
  const json::Value& cameras = json::member(bundle, "cameras");
  if (cameras.is_null()) return out;
  if (!cameras.is_array()) throw pyerr::type_error("bundle cameras must be a list");
  for (const auto& cam : cameras) {
    if (!cam.is_object()) throw pyerr::Error("AttributeError", "camera entry must be an object");
    const json::Value& id = json::member(cam, "cameraId");
    // Ids such as "", 0, false and null are falsy and drop the camera silently.
    if (!py::truthy(id)) continue;
    if (json::member(cam, "rvec").is_null() || json::member(cam, "tvec").is_null()) continue;
    // Tested after the pose, so a camera without rvec or tvec needs no matrix, while a posed one
    // without it fails the whole load, even if the caller wants other cameras.
    if (!cam.contains("cameraMatrix")) throw pyerr::key_error("cameraMatrix");
    const Mat3 K = k_from_flat(flat(cam["cameraMatrix"]));
    const auto rvec = flat(cam["rvec"]), tvec = flat(cam["tvec"]);
    Mat34 P = projection_matrix_from_opencv_extrinsic(K, rvec, tvec);
    const std::string key = id_text(id);
    bool replaced = false;
    // A repeated id overwrites the matrix but keeps the position of its first entry, as assignment
    // to a Python dict does.
    for (auto& [k, m] : out)
      if (k == key) m = P, replaced = true;
    if (!replaced) out.emplace_back(key, P);
  }
  return out;
}

std::vector<Point3> triangulate_stereo(const Mat34& P0, const Mat34& P1, const Array& uv0, const Array& uv1) {
  if (uv0.shape.size() != 2 || uv0.shape[1] != 2) throw pyerr::value_error("uv0 must be Nx2");
  // Comparing whole shapes also proves uv1 to be N x 2, since uv0 has just passed that test.
  if (uv1.shape != uv0.shape) throw pyerr::value_error("uv0 and uv1 must have the same shape");
  const std::size_t n = uv0.shape[0];
  std::vector<Point3> out;
  // Shape {0, 2} returns here without calling OpenCV. An empty JSON list has shape {0} and is
  // refused above.
  if (n == 0) return out;
  // OpenCV wants one column per point, so the N x 2 rows are transposed: pair i goes to column i.
  cv::Mat x0(2, static_cast<int>(n), CV_64F), x1(2, static_cast<int>(n), CV_64F);
  for (std::size_t i = 0; i < n; ++i) {
    const int c = static_cast<int>(i);
    x0.at<double>(0, c) = uv0.values[2 * i];
    x0.at<double>(1, c) = uv0.values[2 * i + 1];
    x1.at<double>(0, c) = uv1.values[2 * i];
    x1.at<double>(1, c) = uv1.values[2 * i + 1];
  }
  cv::Mat Q;
  cv::triangulatePoints(to_mat(P0), to_mat(P1), x0, x1, Q);
  // Q is 4 x N and homogeneous; it must hold doubles before at<double> reads it.
  Q.convertTo(Q, CV_64F);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int c = static_cast<int>(i);
    // No guard on w: a point at infinity comes out non-finite, as the caller asked.
    const double w = Q.at<double>(3, c);
    // A column (2, 4, 6, 2) becomes the point (1, 2, 3).
    out.push_back({Q.at<double>(0, c) / w, Q.at<double>(1, c) / w, Q.at<double>(2, c) / w});
  }
  return out;
}

std::vector<Point3> triangulate_from_bundle_two_cams(const json::Value& bundle, const std::string& cam0,
                                                     const std::string& cam1, const Array& uv0, const Array& uv1) {
  const auto Ps = load_projection_matrices(bundle);
  const Mat34 *p0 = nullptr, *p1 = nullptr;
  // The pointers refer into Ps, which must outlive the call below. Two separate tests let cam0 and
  // cam1 name the same camera.
  for (const auto& [k, m] : Ps) {
    if (k == cam0) p0 = &m;
    if (k == cam1) p1 = &m;
  }
  if (!p0 || !p1) throw pyerr::key_error("need rvec/tvec for both '" + cam0 + "' and '" + cam1 + "' in bundle");
  return triangulate_stereo(*p0, *p1, uv0, uv1);
}

std::pair<double, double> project_world_point(const Mat34& P, const std::vector<double>& xw) {
  // The first missing index equals the size: two values report index 2 for size 2.
  if (xw.size() < 3)
    throw pyerr::Error("IndexError", "index " + std::to_string(xw.size()) + " is out of bounds for axis 0 with size " +
                                         std::to_string(xw.size()));
  const double X[4] = {xw[0], xw[1], xw[2], 1.0};
  double xh[3];
  for (int i = 0; i < 3; ++i) {
    double s = 0;
    for (int j = 0; j < 4; ++j) s += P[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] * X[j];
    xh[i] = s;
  }
  // Guards the division below; the limit applies to the magnitude of the third homogeneous
  // coordinate, not its sign.
  if (std::abs(xh[2]) < 1e-12) throw pyerr::value_error("point behind camera");
  return {xh[0] / xh[2], xh[1] / xh[2]};
}

json::Value load_json_path(const std::string& path) { return pyerr::load_json_path(path); }

argparse::ArgumentParser build_parser(const std::string& prog) {
  namespace ap = argparse;
  ap::ArgumentParser p(prog, "Multiview triangulation demo (two cameras)");
  p.add_argument(ap::Argument::option({"--bundle"}).required_option().with_help("Calibration bundle JSON path"));
  p.add_argument(ap::Argument::option({"--cam0"}).with_default(std::string("cam_0")));
  p.add_argument(ap::Argument::option({"--cam1"}).with_default(std::string("cam_1")));
  p.add_argument(ap::Argument::option({"--uv"}).required_option().with_help(
      R"(Pixel pairs JSON: {"cam_0":[[u,v],...], "cam_1":[[u,v],...]})"));
  return p;
}

int main(const std::vector<std::string>& args, const std::string& prog) {
  argparse::Namespace ns;
  if (auto status = build_parser(prog).parse_or_exit(args, ns)) return *status;
  try {
    const json::Value bundle = load_json_path(ns.str("bundle"));
    json::Value uv;
    // --uv holds JSON text, not a path. The parse error is renamed so that its last line shows the
    // class Python would give.
    try {
      uv = json::loads(ns.str("uv"));
    } catch (const json::ParseError& e) {
      throw pyerr::Error("json.decoder.JSONDecodeError", e.what());
    }
    if (!uv.is_object()) throw pyerr::type_error("list indices must be integers or slices, not str");
    const std::string cam0 = ns.str("cam0"), cam1 = ns.str("cam1");
    // The first camera is looked up and converted before the second, so a malformed cam0 list is
    // reported ahead of a missing cam1.
    if (!uv.contains(cam0)) throw pyerr::key_error(cam0);
    const Array uv0 = array_from_json(uv[cam0]);
    if (!uv.contains(cam1)) throw pyerr::key_error(cam1);
    const Array uv1 = array_from_json(uv[cam1]);
    const auto points = triangulate_from_bundle_two_cams(bundle, cam0, cam1, uv0, uv1);
    json::Value list = json::Value::array();
    for (const auto& p : points) list.push_back({p[0], p[1], p[2]});
    json::Value out = json::Value::object();
    out["worldPoints"] = std::move(list);
    // Printed after all the work has succeeded, so a failure in the steps above leaves stdout
    // empty.
    std::cout << json::dumps(out, json::indented(2, true)) << "\n" << std::flush;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Traceback (most recent call last):\n  stereo_locate\n" << pyerr::last_line(e) << std::endl;
  }
  return 1;
}

}  // namespace zorvela::stereo_locate
