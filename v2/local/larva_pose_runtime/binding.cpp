// The pose runtime as the plate tracker imports it. Records become dicts in
// key order; options are keyword-only.
#include <optional>

#include "common/binding.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/skeleton.h"

namespace py = pybind11;
using namespace zorvela;
using namespace zorvela::larva_pose;

namespace {

// A 2-D array as a Mat over a contiguous buffer that `array` keeps alive.
struct Image {
  py::array array;
  cv::Mat mat;
};

Image image(const py::handle& object, const char* what) {
  py::module_ np = py::module_::import("numpy");
  py::array a = np.attr("ascontiguousarray")(object);
  const char kind = a.dtype().kind();
  const auto size = a.dtype().itemsize();
  if (kind == 'b') a = a.attr("view")(np.attr("uint8"));
  else if (kind == 'f' && size == 2) a = a.attr("astype")(np.attr("float32"));
  else if (!(kind == 'f' && (size == 4 || size == 8)) && !((kind == 'i' || kind == 'u') && size <= 2) &&
           !(kind == 'i' && size == 4))
    a = a.attr("astype")(np.attr("float64"));
  if (a.ndim() != 2) throw py::value_error(std::string(what) + " must be a two-dimensional array");
  Image out{a, binding::mat_view(a)};
  return out;
}

std::optional<Image> optional_image(const py::object& object, const char* what) {
  if (object.is_none()) return std::nullopt;
  return image(object, what);
}

const cv::Mat* mat_or_null(const std::optional<Image>& i) { return i ? &i->mat : nullptr; }

py::object to_python(const Value& v);

py::dict to_python(const Record& r) {
  py::dict out;
  for (const auto& [key, value] : r.items()) out[py::str(key)] = to_python(value);
  return out;
}

py::object to_python(const Value& v) {
  if (v.is_none()) return py::none();
  if (v.is_bool()) return py::bool_(v.as_bool());
  if (v.is_int()) return py::int_(v.as_int());
  if (v.is_double()) return py::float_(v.as_double());
  if (v.is_text()) return py::str(v.as_text());
  if (v.is_mat()) return binding::to_array(v.as_mat());
  if (v.is_list()) {
    py::list out;
    for (const auto& item : v.as_list()) out.append(to_python(item));
    return out;
  }
  return to_python(v.as_record());
}

py::object optional_record(const std::optional<Record>& r) { return r ? py::object(to_python(*r)) : py::none(); }

py::tuple pruning(const Pruning& p) { return py::make_tuple(binding::to_array(p.mask), optional_record(p.record)); }

PointXY point(const py::object& object) {
  py::module_ np = py::module_::import("numpy");
  py::array a = np.attr("asarray")(object);
  const char kind = a.dtype().kind();
  PointXY p;
  // float32 coordinates minus a point of these types stay in float32.
  p.single_precision = (kind == 'f' && a.dtype().itemsize() <= 4) ||
                       ((kind == 'i' || kind == 'u') && a.dtype().itemsize() <= 2) || kind == 'b';
  py::array flat = np.attr("ravel")(a).attr("astype")(np.attr("float64"));
  if (flat.size() < 2) throw py::index_error("a point needs two coordinates");
  const auto* d = static_cast<const double*>(flat.data());
  p.x = d[0];
  p.y = d[1];
  return p;
}

py::object stabilize(const py::dict& result, const py::object& previous, double margin) {
  auto get = [&](const char* key) -> py::object {
    return result.contains(key) ? py::object(result[key]) : py::object(py::none());
  };
  const bool found = result.contains("found") && py::bool_(result["found"]);
  const py::object opposite = get("opposite_keypoints_xy");
  if (!found || previous.is_none() || opposite.is_none()) return result;
  OrientationInputs in;
  in.found = true;
  in.has_opposite = true;
  const py::object widths = get("terminal_widths");
  if (!widths.is_none() && py::len(widths) == 2) {
    // Converted lazily, in the order the tests run.
    const double tail = py::float_(widths[py::int_(1)]);
    in.widths = {tail > 0 ? static_cast<double>(py::float_(widths[py::int_(0)])) : 0.0, tail};
  }
  const py::object confidence = get("head_tail_confidence");
  in.confidence = confidence.is_none() ? 0.0 : static_cast<double>(py::float_(confidence));
  const bool contradiction = in.widths.size() == 2 && in.widths[1] > 0 && in.widths[0] < 0.55 * in.widths[1];
  if (in.confidence >= 0.35 && !contradiction) return result;
  py::module_ np = py::module_::import("numpy");
  const py::object f32 = np.attr("float32");
  py::array prev = np.attr("asarray")(previous, f32);
  py::array current = np.attr("asarray")(result["keypoints_xy"], f32);
  py::array opp = np.attr("asarray")(opposite, f32);
  auto checked = [&](const py::array& a, bool strict) -> std::optional<Image> {
    if (a.ndim() != 2) {
      if (strict) throw py::index_error("keypoints need three rows of (x, y)");
      return std::nullopt;
    }
    py::array c = np.attr("ascontiguousarray")(a);
    if (strict && (c.shape(0) < 3 || c.shape(1) < 2)) throw py::index_error("keypoints need three rows of (x, y)");
    return Image{c, binding::mat_view(c)};
  };
  const auto prev_image = checked(prev, false);
  if (!prev_image) return result;
  const auto cur_image = checked(current, true);
  const auto opp_image = checked(opp, true);
  in.previous = &prev_image->mat;
  in.current = cur_image->mat;
  in.opposite = opp_image->mat;
  const OrientationDecision decision = decide_orientation(in, margin);
  if (!decision.flip) return result;
  // A shallow copy: values stay shared, the caller's dict is left alone.
  py::dict out = result.attr("copy")();
  out["keypoints_xy"] = opp;
  out["opposite_keypoints_xy"] = current;
  out["pose"] = to_python(pose_from_keypoints(opp_image->mat));
  out["orientation_source"] = "contiguous_temporal_history";
  out["orientation_flipped_by_history"] = true;
  out["orientation_extreme_thickness_veto"] = decision.extreme_thickness_contradiction;
  for (const char* key : kTerminalListKeys) {
    if (!out.contains(key)) continue;
    py::object v = out[key];
    if (py::isinstance<py::list>(v) && py::len(v) == 2) {
      py::list reversed;
      reversed.append(v[py::int_(1)]);
      reversed.append(v[py::int_(0)]);
      out[key] = reversed;
    }
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(larva_pose_runtime, m) {
  binding::add_version(m);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const InvalidArgument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
  py::tuple profiles(ORIENTATION_PROFILES.size());
  for (std::size_t i = 0; i < ORIENTATION_PROFILES.size(); ++i) profiles[i] = py::str(std::string(ORIENTATION_PROFILES[i]));
  m.attr("ORIENTATION_PROFILES") = profiles;

  m.def(
      "_thin_binary_mask",
      [](const py::object& mask) {
        const Image i = image(mask, "mask");
        return binding::to_array(thin_binary_mask(i.mat));
      },
      py::arg("mask"), "Return a one-pixel Zhang-Suen skeleton without optional OpenCV modules.");
  m.def(
      "_skeleton_diameter_path",
      [](const py::object& skeleton) {
        const Image i = image(skeleton, "skeleton");
        py::list out;
        for (const auto& [r, c] : skeleton_diameter_path(i.mat)) out.append(py::make_tuple(r, c));
        return out;
      },
      py::arg("skeleton"), "Find the longest geodesic endpoint path in a small 8-connected skeleton.");
  m.def(
      "prune_mask_to_neural_axis",
      [](const py::object& mask, const py::object& head, const py::object& tail, double rim_fraction,
         const py::object& current_intensity, const py::object& foreground_evidence) {
        const Image mi = image(mask, "mask"), hi = image(head, "head_probability"), ti = image(tail, "tail_probability");
        NeuralAxisOptions o;
        o.rim_fraction = rim_fraction;
        return pruning(prune_mask_to_neural_axis(mi.mat, hi.mat, ti.mat, o));
      },
      py::arg("mask"), py::arg("head_probability"), py::arg("tail_probability"), py::kw_only(),
      py::arg("rim_fraction") = 0.0, py::arg("current_intensity") = py::none(),
      py::arg("foreground_evidence") = py::none(),
      "Remove side branches while preserving the body corridor between learned terminals.");
  m.def(
      "prune_mask_to_endpoint_corridor",
      [](const py::object& mask, const py::object& start_xy, const py::object& end_xy) {
        const Image mi = image(mask, "mask");
        return pruning(prune_mask_to_endpoint_corridor(mi.mat, point(start_xy), point(end_xy)));
      },
      py::arg("mask"), py::arg("start_xy"), py::arg("end_xy"),
      "Keep the shortest body corridor between consensus endpoints.");
  m.def(
      "anatomical_pose_from_mask",
      [](const py::object& mask, const py::object& head_probability, const py::object& foreground_evidence,
         const py::object& head_appearance_evidence, const py::object& current_intensity,
         const py::object& centerline_probability, const py::object& orientation_profile) {
        const Image mi = image(mask, "mask");
        const auto hp = optional_image(head_probability, "head_probability");
        const auto fe = optional_image(foreground_evidence, "foreground_evidence");
        const auto ha = optional_image(head_appearance_evidence, "head_appearance_evidence");
        const auto ci = optional_image(current_intensity, "current_intensity");
        const auto cl = optional_image(centerline_probability, "centerline_probability");
        AnatomicalOptions o;
        o.evidence = {mat_or_null(hp), mat_or_null(fe), mat_or_null(ha), mat_or_null(ci)};
        o.centerline_probability = mat_or_null(cl);
        o.orientation_profile = py::str(orientation_profile).cast<std::string>();
        return to_python(anatomical_pose_from_mask(mi.mat, o));
      },
      py::arg("mask"), py::kw_only(), py::arg("head_probability") = py::none(),
      py::arg("foreground_evidence") = py::none(), py::arg("head_appearance_evidence") = py::none(),
      py::arg("current_intensity") = py::none(), py::arg("centerline_probability") = py::none(),
      py::arg("orientation_profile") = std::string(kDefaultOrientationProfile),
      "Decode pose with head/tail constrained to opposite body-axis terminals.");
  m.def("stabilize_pose_orientation", &stabilize, py::arg("result"), py::arg("previous_keypoints_xy"), py::kw_only(),
        py::arg("switch_margin_pixels") = kDefaultSwitchMargin,
        "Use contiguous history to resolve orientation without moving the body.");
  m.def(
      "extend_short_edge_body_with_dark_line",
      [](const py::object& mask, const py::object& current_intensity) {
        const Image mi = image(mask, "mask");
        const auto ci = optional_image(current_intensity, "current_intensity");
        return pruning(extend_short_edge_body_with_dark_line(mi.mat, mat_or_null(ci)));
      },
      py::arg("mask"), py::arg("current_intensity"), "Recover a faint tail attached to a detected head near a well edge.");
  m.def(
      "pose_from_keypoints",
      [](const py::object& keypoints_xy) {
        py::module_ np = py::module_::import("numpy");
        py::array a = np.attr("ascontiguousarray")(keypoints_xy, np.attr("float32"));
        if (a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 2)
          throw py::value_error("Pose requires finite head, center and tail points");
        return to_python(pose_from_keypoints(binding::mat_view(a)));
      },
      py::arg("keypoints_xy"), "Return transparent coarse posture descriptors from head/center/tail.");
}
