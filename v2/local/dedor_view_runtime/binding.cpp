/*
 * Makes the two-view tracker, its detectors, the camera model and the whole-video passes usable
 * from Python. Arguments become C++ values, the work runs in dv, and the results go back as dicts,
 * lists and small record classes. Much of the code keeps Python's object identity: run_on_rows
 * writes a pass's changes into the caller's own rows, and TrackerHandle gives out one dict per
 * row. Records of an identity are read from the tracker at each access, through IdentityView and
 * MemberView. Detection and the full run release the interpreter lock, so they touch no Python
 * object meanwhile.
 */
#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "common/binding.h"
#include "common/onnx_session_binding.h"
#include "dedor_view_runtime/joint_tracker.h"
#include "dedor_view_runtime/learned.h"
#include "dedor_view_runtime/passes.h"
#include "dedor_view_runtime/review.h"
#include "dedor_view_runtime/run.h"
#include "dedor_view_runtime/synthetic_rig.h"
#include "dedor_view_runtime/view_detector.h"

namespace dv = zorvela::dedor_view_runtime;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

// Runs a whole-video pass on the caller's identities (records with `rows`, or
// the document's track mappings). The passes change rows in place, so every
// entry a pass wrote goes back into the caller's own row dict, also when the
// pass fails part-way; entries it left alone keep their Python objects.
// A value a pass moved from one row to another (an observation exchanged
// between the identities of a frame) goes back as the caller's own object:
// the rows of that frame are searched for the value under the same key.
struct OriginalRow {
  // The caller's own row, held by a strong reference, because the changes are written into this
  // very object.
  py::object object;
  py::dict entries;  // the row's values as the caller passed them
  // The row as it was before the pass; an entry counts as changed when it differs from this.
  json::Value value;
};

// Rows of one frame, as the passes read it: "6", 6.0 and 6 are the same frame.
std::string frame_key(py::handle object, const json::Value& value) {
  // Rows are filed under the caller's Python value, but a lookup during write-back has only the
  // JSON value and passes None. Both ways must end in the same text, or moved objects would not be
  // found.
  py::object source = object.is_none() ? binding::to_python(value) : py::reinterpret_borrow<py::object>(object);
  // This is Python's int(): it accepts numeric text and cuts fractions, so "6", 6.0 and 6 all give
  // the key "6".
  PyObject* whole = PyNumber_Long(source.ptr());
  if (!whole) {
    // The failed conversion leaves a Python error pending, which would surface in some later,
    // unrelated call if it stayed set. The value's JSON text then serves as the key.
    PyErr_Clear();
    return json::dumps(value);
  }
  return py::str(py::reinterpret_steal<py::object>(whole));
}

// Each row is converted once and copied: the pass works on one copy, the other stays as the record
// of the original. The states given to the pass hold rows only; their other fields keep their
// defaults. With pair_only false, any number of identities is converted and passed on.
template <class Pass>
py::object run_on_rows(const py::sequence& identities, Pass&& pass, bool pair_only = true) {
  std::vector<dv::IdentityState> states;
  std::vector<OriginalRow> originals;
  // Values are positions in originals, which runs through all identities in one sequence, so a
  // frame finds the rows of every identity.
  std::map<std::string, std::vector<std::size_t>> rows_of_frame;
  // The branch passes read only a pair of identities.
  if (pair_only && py::len(identities) != 2) {
    // The pass still gets the right number of states, only without rows, so that it can give its
    // own answer for that number. No row is read or written.
    std::vector<dv::IdentityState> none(py::len(identities));
    return binding::to_python(pass(none));
  }
  for (const py::handle identity : identities) {
    // A tracker's identity has a rows attribute, an identity from the document is a mapping with a
    // "rows" entry.
    const py::object rows =
        py::hasattr(identity, "rows") ? py::object(identity.attr("rows")) : py::object(identity["rows"]);
    // The reference is good only for this round, since the next emplace_back may move the vector's
    // elements.
    dv::IdentityState& state = states.emplace_back();
    for (const py::handle row : rows) {
      json::Value value = binding::from_python(row);
      // Copied, not shared with originals: if both held the same value, no change by the pass
      // could be seen.
      state.rows.push_back(std::make_shared<json::Value>(value));
      const bool is_dict = py::isinstance<py::dict>(row);
      // The row is filed under the position it is about to take in originals, so this has to come
      // before the push_back below.
      if (is_dict && value.is_object() && value.contains("frame"))
        rows_of_frame[frame_key(py::reinterpret_borrow<py::dict>(row)["frame"], value["frame"])].push_back(
            originals.size());
      // A copy: the caller's dict is written while other rows are still looked up.
      py::dict entries;
      if (is_dict) {
        // The copy is shallow: it holds the very objects of the caller, which is what lets a moved
        // value go back as itself. PyDict_Copy returns a new reference or null with the error set,
        // hence the steal and the throw.
        PyObject* copy = PyDict_Copy(row.ptr());
        if (!copy) throw py::error_already_set();
        entries = py::reinterpret_steal<py::dict>(copy);
      }
      originals.push_back({py::reinterpret_borrow<py::object>(row), std::move(entries), std::move(value)});
    }
  }
  // Finds the caller's object for a value that now stands in another row of the same frame, by
  // comparing JSON values under the same key. Only objects are looked up; numbers, text and lists
  // are converted afresh. None means that nothing matched.
  auto moved_object = [&](const json::Value& row, const std::string& key, const json::Value& now) -> py::object {
    if (!now.is_object() || !row.contains("frame")) return py::none();
    const auto found = rows_of_frame.find(frame_key(py::none(), row.at("frame")));
    if (found == rows_of_frame.end()) return py::none();
    for (std::size_t k : found->second) {
      const auto old = originals[k].value.find(key);
      // The object is taken from the copy made before the pass. The caller's dict may already have
      // been overwritten by an earlier row, as happens when two identities exchange their
      // observations.
      if (old != originals[k].value.end() && *old == now) return originals[k].entries[py::str(key)];
    }
    return py::none();
  };
  // Walks the states in the order in which originals was filled and pairs them by counting. A pass
  // may therefore change what is in the rows, but must not add, remove or reorder them.
  auto write_back = [&] {
    std::size_t k = 0;
    for (const auto& state : states)
      for (const auto& row : state.rows) {
        // The counter advances before any skip, or every later row would be paired with the wrong
        // original.
        const OriginalRow& original = originals[k++];
        const json::Value& before = original.value;
        if (!py::isinstance<py::dict>(original.object) || !row->is_object()) continue;
        for (auto it = row->begin(); it != row->end(); ++it) {
          const auto old = before.find(it.key());
          // An unchanged entry is left alone, so nested dicts and lists that the caller still
          // refers to stay the same objects.
          if (old != before.end() && *old == it.value()) continue;
          py::object same = moved_object(*row, it.key(), it.value());
          original.object[py::str(it.key())] = same.is_none() ? binding::to_python(it.value()) : same;
        }
      }
  };
  json::Value result;
  try {
    result = pass(states);
  } catch (...) {
    // A failing pass may already have changed some rows; these reach the caller before the error
    // goes on.
    write_back();
    throw;
  }
  write_back();
  return binding::to_python(result);
}

// The values in the order of kDetectionFields; the repr pairs the two by position, so a field
// added to one must be added to the other at the same place. Colour and texture become tuples
// because a list could not be hashed.
py::tuple detection_fields(const dv::ViewDetection& d) {
  return py::make_tuple(d.frame, d.center_x, d.center_y, d.left, d.top, d.width, d.height, d.area, d.score,
                        py::make_tuple(d.mean_bgr[0], d.mean_bgr[1], d.mean_bgr[2]), d.view, d.profile_index, d.axis_x,
                        d.axis_y, d.axis_quality, d.heading_x, d.heading_y, d.heading_quality, d.head_center_x,
                        d.head_center_y, d.long_axis, d.short_axis, py::tuple(py::cast(d.texture_signature)));
}

// Names for the repr, which must match detection_fields in number and order.
constexpr const char* kDetectionFields[] = {"frame",
                                            "center_x",
                                            "center_y",
                                            "left",
                                            "top",
                                            "width",
                                            "height",
                                            "area",
                                            "score",
                                            "mean_bgr",
                                            "view",
                                            "profile_index",
                                            "axis_x",
                                            "axis_y",
                                            "axis_quality",
                                            "heading_x",
                                            "heading_y",
                                            "heading_quality",
                                            "head_center_x",
                                            "head_center_y",
                                            "long_axis",
                                            "short_axis",
                                            "texture_signature"};

// The camera model's fields in declaration order, for its equality, hash and repr.
py::tuple rig_fields(const dv::UnitySyntheticRig& r) {
  // The order is that of kRigFields, with which the repr pairs these values. The frame sizes
  // become tuples so that the whole can be hashed.
  return py::make_tuple(r.width_cm, r.height_cm, r.depth_cm, r.side_fov_deg, r.side_standoff_cm,
                        py::make_tuple(r.side_size[0], r.side_size[1]), py::make_tuple(r.top_size[0], r.top_size[1]),
                        r.framing_reach_cm);
}

// Has to keep step with rig_fields, entry by entry.
constexpr const char* kRigFields[] = {"width_cm",         "height_cm", "depth_cm", "side_fov_deg",
                                      "side_standoff_cm", "side_size", "top_size", "framing_reach_cm"};

// The detector as Python holds it: `model` is the object the caller passed.
struct CenterDetectorHandle : dv::OnnxCenterFishDetector {
  // The base class is built before the member, so the path is read from the object before the
  // object is moved into model_given.
  CenterDetectorHandle(py::object given, double confidence)
      : dv::OnnxCenterFishDetector(binding::path_text(given), confidence), model_given(std::move(given)) {}
  // Returned by the model property, so Python gets back the object it passed and not the path text
  // made from it.
  py::object model_given;
};

// Registers the value classes and the centre detector. It runs before bind_tracker, whose update
// method takes ViewDetection objects.
void bind_records(py::module_& m) {
  // Immutable: read-only fields, equality and hashing over all of them.
  py::class_<dv::ViewDetection>(m, "ViewDetection",
                                "One detected body in one frame of one view; its fields cannot change.")
      .def(py::init([](std::int64_t frame, double center_x, double center_y, double left, double top, double width,
                       double height, double area, double score, std::array<double, 3> mean_bgr, std::string view,
                       std::optional<std::int64_t> profile_index, double axis_x, double axis_y, double axis_quality,
                       double heading_x, double heading_y, double heading_quality, std::optional<double> head_center_x,
                       std::optional<double> head_center_y, double long_axis, double short_axis,
                       std::vector<double> texture_signature) {
             // The arguments arrive in the order of kDetectionFields and are set by name here, so
             // the constructor does not depend on the layout of the C++ struct.
             dv::ViewDetection d;
             d.frame = frame;
             d.center_x = center_x;
             d.center_y = center_y;
             d.left = left;
             d.top = top;
             d.width = width;
             d.height = height;
             d.area = area;
             d.score = score;
             d.mean_bgr = mean_bgr;
             d.view = std::move(view);
             d.profile_index = profile_index;
             d.axis_x = axis_x;
             d.axis_y = axis_y;
             d.axis_quality = axis_quality;
             d.heading_x = heading_x;
             d.heading_y = heading_y;
             d.heading_quality = heading_quality;
             d.head_center_x = head_center_x;
             d.head_center_y = head_center_y;
             d.long_axis = long_axis;
             d.short_axis = short_axis;
             d.texture_signature = std::move(texture_signature);
             return d;
           }),
           py::arg("frame"), py::arg("center_x"), py::arg("center_y"), py::arg("left"), py::arg("top"),
           py::arg("width"), py::arg("height"), py::arg("area"), py::arg("score"), py::arg("mean_bgr"), py::arg("view"),
           py::arg("profile_index") = py::none(), py::arg("axis_x") = 1.0, py::arg("axis_y") = 0.0,
           py::arg("axis_quality") = 0.0, py::arg("heading_x") = 0.0, py::arg("heading_y") = 0.0,
           py::arg("heading_quality") = 0.0, py::arg("head_center_x") = py::none(),
           py::arg("head_center_y") = py::none(), py::arg("long_axis") = 0.0, py::arg("short_axis") = 0.0,
           py::arg("texture_signature") = py::tuple())
      .def_readonly("frame", &dv::ViewDetection::frame)
      .def_readonly("center_x", &dv::ViewDetection::center_x)
      .def_readonly("center_y", &dv::ViewDetection::center_y)
      .def_readonly("left", &dv::ViewDetection::left)
      .def_readonly("top", &dv::ViewDetection::top)
      .def_readonly("width", &dv::ViewDetection::width)
      .def_readonly("height", &dv::ViewDetection::height)
      .def_readonly("area", &dv::ViewDetection::area)
      .def_readonly("score", &dv::ViewDetection::score)
      .def_property_readonly(
          "mean_bgr",
          [](const dv::ViewDetection& d) { return py::make_tuple(d.mean_bgr[0], d.mean_bgr[1], d.mean_bgr[2]); })
      .def_readonly("view", &dv::ViewDetection::view)
      .def_readonly("profile_index", &dv::ViewDetection::profile_index)
      .def_readonly("axis_x", &dv::ViewDetection::axis_x)
      .def_readonly("axis_y", &dv::ViewDetection::axis_y)
      .def_readonly("axis_quality", &dv::ViewDetection::axis_quality)
      .def_readonly("heading_x", &dv::ViewDetection::heading_x)
      .def_readonly("heading_y", &dv::ViewDetection::heading_y)
      .def_readonly("heading_quality", &dv::ViewDetection::heading_quality)
      .def_readonly("head_center_x", &dv::ViewDetection::head_center_x)
      .def_readonly("head_center_y", &dv::ViewDetection::head_center_y)
      .def_readonly("long_axis", &dv::ViewDetection::long_axis)
      .def_readonly("short_axis", &dv::ViewDetection::short_axis)
      .def_property_readonly("texture_signature",
                             [](const dv::ViewDetection& d) { return py::tuple(py::cast(d.texture_signature)); })
      .def_property_readonly("center",
                             [](const dv::ViewDetection& d) { return py::make_tuple(d.center_x, d.center_y); })
      .def("__eq__",
           [](const dv::ViewDetection& a, py::object b) -> py::object {
             // NotImplemented lets Python try the other operand and then fall back to identity, so
             // comparing with a foreign type gives False and no error.
             if (!py::isinstance<dv::ViewDetection>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const dv::ViewDetection&>());
           })
      .def("__hash__", [](const dv::ViewDetection& d) { return py::hash(detection_fields(d)); })
      .def("__repr__", [](const dv::ViewDetection& d) {
        // Gives the form name=value for each field, separated by commas, with each value shown by
        // its own Python repr.
        const py::tuple values = detection_fields(d);
        std::string out = "ViewDetection(";
        for (std::size_t i = 0; i < values.size(); ++i)
          out += std::string(i ? ", " : "") + kDetectionFields[i] + "=" + py::repr(values[i]).cast<std::string>();
        return out + ")";
      });

  py::class_<dv::UnitySyntheticRig>(m, "UnitySyntheticRig",
                                    "The render rig's camera model: tank size, side camera and top camera.")
      .def(py::init([](double width_cm, double height_cm, double depth_cm, double side_fov_deg, double side_standoff_cm,
                       dv::FrameSize side_size, dv::FrameSize top_size, double framing_reach_cm) {
             // Filled by position, so the order has to follow the declaration of the struct's
             // fields.
             return dv::UnitySyntheticRig{width_cm,         height_cm, depth_cm, side_fov_deg,
                                          side_standoff_cm, side_size, top_size, framing_reach_cm};
           }),
           py::arg("width_cm"), py::arg("height_cm"), py::arg("depth_cm"), py::arg("side_fov_deg"),
           py::arg("side_standoff_cm"), py::arg("side_size"), py::arg("top_size"), py::arg("framing_reach_cm") = 1.5)
      .def_static(
          "from_scenario",
          [](py::handle path, dv::FrameSize side_size, dv::FrameSize top_size) {
            return dv::UnitySyntheticRig::from_scenario(binding::path_text(path), side_size, top_size);
          },
          py::arg("path"), py::arg("side_size"), py::arg("top_size"),
          "The camera model of a render scenario file (its tank and camera entries) for the two frame sizes.")
      .def_readonly("width_cm", &dv::UnitySyntheticRig::width_cm)
      .def_readonly("height_cm", &dv::UnitySyntheticRig::height_cm)
      .def_readonly("depth_cm", &dv::UnitySyntheticRig::depth_cm)
      .def_readonly("side_fov_deg", &dv::UnitySyntheticRig::side_fov_deg)
      .def_readonly("side_standoff_cm", &dv::UnitySyntheticRig::side_standoff_cm)
      .def_property_readonly(
          "side_size", [](const dv::UnitySyntheticRig& r) { return py::make_tuple(r.side_size[0], r.side_size[1]); })
      .def_property_readonly(
          "top_size", [](const dv::UnitySyntheticRig& r) { return py::make_tuple(r.top_size[0], r.top_size[1]); })
      .def_readonly("framing_reach_cm", &dv::UnitySyntheticRig::framing_reach_cm)
      .def_property_readonly("top_orthographic_half_height_cm", &dv::UnitySyntheticRig::top_orthographic_half_height_cm)
      .def(
          "top_to_normalized",
          [](const dv::UnitySyntheticRig& r, const dv::ViewDetection& d, bool mirrored_x) {
            // The top view yields two of the three coordinates, x and depth; height has to come
            // from the side view.
            const auto [x, depth] = r.top_to_normalized(d, mirrored_x);
            return py::make_tuple(x, depth);
          },
          py::arg("detection"), py::arg("mirrored_x"), "A top-view detection as normalised (x, depth) in the tank.")
      .def(
          "side_to_normalized_at_depth",
          [](const dv::UnitySyntheticRig& r, const dv::ViewDetection& d, double depth_normalized) {
            // The side view alone cannot place a body: its x and height depend on how far away it
            // is, so the caller supplies the depth.
            const auto [x, height] = r.side_to_normalized_at_depth(d, depth_normalized);
            return py::make_tuple(x, height);
          },
          py::arg("detection"), py::arg("depth_normalized"),
          "A side-view detection as normalised (x, height) at the given normalised depth.")
      .def("side_reprojection_error_normalized", &dv::UnitySyntheticRig::side_reprojection_error_normalized,
           py::arg("detection"), py::arg("x_normalized"), py::arg("depth_normalized"),
           "How far the side detection lies from where the normalised point projects, in normalised units.")
      .def(
          "normalized_to_cm",
          [](const dv::UnitySyntheticRig& r, const std::vector<double>& point) {
            const auto cm = r.normalized_to_cm(point);
            return py::make_tuple(cm[0], cm[1], cm[2]);
          },
          py::arg("point"), "A normalised (x, height, depth) point in centimetres.")
      .def("__eq__",
           [](const dv::UnitySyntheticRig& a, py::object b) -> py::object {
             // Handled as for ViewDetection: a foreign type is left to Python to decide.
             if (!py::isinstance<dv::UnitySyntheticRig>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const dv::UnitySyntheticRig&>());
           })
      .def("__hash__", [](const dv::UnitySyntheticRig& r) { return py::hash(rig_fields(r)); })
      .def("__repr__", [](const dv::UnitySyntheticRig& r) {
        // The same form as the repr of ViewDetection, from rig_fields and kRigFields.
        const py::tuple values = rig_fields(r);
        std::string out = "UnitySyntheticRig(";
        for (std::size_t i = 0; i < values.size(); ++i)
          out += std::string(i ? ", " : "") + kRigFields[i] + "=" + py::repr(values[i]).cast<std::string>();
        return out + ")";
      });

  // Registered before the detector class, whose session attribute returns an object of this type.
  binding::add_inference_session(m, "The centre detector's loaded network model, as the detector holds it.");
  py::class_<CenterDetectorHandle>(m, "OnnxCenterFishDetector",
                                   "Optional learned centre proposals for unresolved foreground merges.")
      .def(py::init([](py::object model, double confidence) {
             return std::make_unique<CenterDetectorHandle>(std::move(model), confidence);
           }),
           py::arg("model"), py::arg("confidence") = 0.2)
      .def_static(
          "_canvas",
          [](const std::string& view) {
            // Exposed without an instance, since the size depends on the view's name alone.
            const auto [w, h] = dv::canvas_size(view);
            return py::make_tuple(w, h);
          },
          py::arg("view"))
      .def(
          "detect",
          [](const CenterDetectorHandle& d, const py::array& frame, std::int64_t frame_number,
             const std::string& view) {
            const cv::Mat image = binding::mat_view(frame);
            // Declared outside the block because turning the result into Python objects needs the
            // interpreter lock, which is held again only after the block.
            std::vector<dv::ViewDetection> out;
            {
              // Other Python threads may run during inference, so nothing in this block may touch
              // a Python object. The frame argument keeps the array alive until the call returns.
              py::gil_scoped_release release;
              out = d.detect(image, frame_number, view);
            }
            return out;
          },
          py::arg("frame"), py::arg("frame_number"), py::arg("view"),
          "The model's centre proposals for one view of a frame, as new detections; the frame is not changed.")
      .def_readonly("session", &dv::OnnxCenterFishDetector::session)
      .def_readonly("input_name", &dv::OnnxCenterFishDetector::input_name)
      .def_readonly("provider", &dv::OnnxCenterFishDetector::provider)
      .def_readonly("confidence", &dv::OnnxCenterFishDetector::confidence)
      .def_property_readonly("model", [](const CenterDetectorHandle& d) { return d.model_given; });
}

// The tracker as Python sees it: its rows are handed out once as dicts and
// kept, so a row a caller marks is the same object in every list it is in.
py::dict empty_flow_predictions() {
  // Both views are present from the start, so a caller can add a point to flow_predictions["side"]
  // without creating the entry first.
  py::dict out;
  out["side"] = py::dict();
  out["top"] = py::dict();
  return out;
}

// Holds the C++ tracker together with the Python objects that must read back as the same objects:
// the rig and count as given, the rows, the identity list and the flow maps. The views given to
// Python point back into this struct, so it has to stay at one address; it is created through a
// unique_ptr and not moved.
struct TrackerHandle {
  std::unique_ptr<dv::JointTwoViewIdentityTracker> tracker;
  py::object synthetic_rig;     // the caller's own object
  py::object expected_animals;  // the count as the caller gave it
  // The key is the address of the tracker's row, which identifies a row only while that row stays
  // alive in the tracker.
  std::map<const json::Value*, py::dict> row_objects;
  // One list for each tracker identity at the same index; the constructor sets the size once the
  // tracker exists.
  std::vector<py::list> identity_rows;
  // Empty until Python first reads the identities property, then reused for each later read.
  py::list identities;
  // The caller's own maps, copied shallowly: the point objects read back as given.
  py::dict flow_predictions = empty_flow_predictions();
  std::vector<std::weak_ptr<struct RecordCell>> cells;  // state records handed out

  // The cost reads the mapping as it stands at the frame, so a change made
  // through flow_predictions counts; only the current identities' points are
  // read, and only those must be points.
  void hand_over_flow_predictions() {
    std::map<std::string, dv::ImagePoint> views[2];
    // The order matters below: index 0 goes to the tracker as the side view and index 1 as the top
    // view.
    const char* names[2] = {"side", "top"};
    for (int v = 0; v < 2; ++v) {
      const py::object entry = flow_predictions.attr("get")(names[v]);
      // A view that is missing or None simply has no predictions for this frame.
      if (entry.is_none()) continue;
      for (const auto& identity : tracker->identities) {
        const py::str id(identity.identity_id);
        // Membership is asked first, so an identity without a point is skipped and does not raise
        // a KeyError.
        if (!py::bool_(entry.attr("__contains__")(id))) continue;
        const py::object point = entry[id];
        try {
          views[v][identity.identity_id] = point.cast<dv::ImagePoint>();
        } catch (const py::cast_error&) {
          // The plain cast error would not say which entry is wrong, so it is replaced by a
          // TypeError that names the identity and shows the value.
          throw py::type_error("flow prediction of " + identity.identity_id +
                               " is not a point (x, y): " + py::repr(point).cast<std::string>());
        }
      }
    }
    // Reached only when every point has been converted, so a bad entry leaves the tracker with the
    // predictions it had.
    tracker->set_flow_predictions(std::move(views[0]), std::move(views[1]));
  }

  // The dict of a row, its entries brought up to the row's current values.
  py::dict row_object(const dv::Row& row) {
    // The first call for a row creates an empty dict; later calls find the same one and only
    // refresh it.
    auto [it, fresh] = row_objects.try_emplace(row.get());
    py::dict& object = it->second;
    bool converted = false;
    for (auto e = row->begin(); e != row->end(); ++e) {
      const py::str key(e.key());
      // An entry that still equals the tracker's value keeps its Python object. One that differs
      // is overwritten, also when the difference is a caller's edit, while keys the tracker does
      // not know are never touched, so a caller's own marks survive.
      if (!fresh && object.contains(key) && binding::from_python(object[key]) == e.value()) continue;
      object[key] = binding::to_python(e.value());
      converted = true;
    }
    // Converting makes new lists, which breaks the sharing between the row and its payloads, so it
    // is restored each time something was converted.
    if (converted) share_axis_lists(object);
    return object;
  }
  // The row and its payloads hold one list of each axis kind, as the tracker
  // builds them: the row's reacquired axes are the world payload's, and the
  // centimetre payload's measured and estimated axes are the world payload's.
  static void share_axis_lists(py::dict& row) {
    const py::str world_key("world_3d_normalized"), cm_key("world_3d_cm"), reacquired("reacquired_axes");
    // Without a world payload there is nothing to share with, since both the row and the
    // centimetre payload are tied to its lists.
    if (!row.contains(world_key) || !py::isinstance<py::dict>(row[world_key])) return;
    py::dict world = row[world_key];
    // The row's list wins here, whereas below the world payload's lists replace those of the
    // centimetre payload. An edit of such a list is then seen in both places.
    if (row.contains(reacquired) && world.contains(reacquired)) world[reacquired] = row[reacquired];
    if (!row.contains(cm_key) || !py::isinstance<py::dict>(row[cm_key])) return;
    py::dict cm = row[cm_key];
    for (const char* name : {"measured_axes", "estimated_axes"}) {
      const py::str k(name);
      if (cm.contains(k) && world.contains(k)) cm[k] = world[k];
    }
  }
  // The identity's row list, the same list object on every read; with
  // `all` every row is brought up to date, else only rows not handed out yet.
  const py::list& rows_of(std::size_t index, bool all = true) {
    const auto& rows = tracker->identities.at(index).rows;
    py::list& out = identity_rows.at(index);
    // If three rows were handed out and the tracker now holds four, a call with all false converts
    // only index 3. A full call starts at 0, refreshes the first three in place and appends the
    // fourth.
    for (std::size_t i = all ? 0 : py::len(out); i < rows.size(); ++i) {
      py::dict object = row_object(rows[i]);
      // A row already in the list was refreshed through its shared dict, so only a row beyond the
      // end is appended; the list stays in step with the tracker's rows.
      if (i >= py::len(out)) out.append(object);
    }
    return out;
  }
};

// A state record handed to Python that a set from Python is about to
// replace: it keeps the value it had, as the replaced object would.
struct RecordCell {
  virtual ~RecordCell() = default;
  // The address is untyped so that one list can hold cells of different record types. Each cell
  // compares it with the address of its own member and ignores the call when they differ.
  virtual void detach_if(const void* slot) = 0;
};

// Refers to an identity by its position and looks it up again at each access, so no pointer into
// the tracker's vector is kept. The raw handle stays good because owner holds the Python tracker
// it belongs to.
struct IdentityView {
  py::object owner;  // the tracker, kept alive
  TrackerHandle* handle = nullptr;
  std::size_t index = 0;
  const dv::IdentityState& state() const { return handle->tracker->identities.at(index); }
  dv::IdentityState& state() { return handle->tracker->identities.at(index); }
};

// One of an identity's state records (its side or top view state, its world
// state, an appearance), read from the tracker's own record on every access:
// the update changes those records in place.
template <class T>
struct MemberCell : RecordCell {
  IdentityView identity;
  // Says which of the identity's optional records this cell follows; with it one template serves
  // views, world state and appearances.
  std::optional<T> dv::IdentityState::*member;
  // Empty as long as the cell follows the tracker. Once filled, the cell reads from here for good.
  std::optional<T> detached;
  MemberCell(IdentityView v, std::optional<T> dv::IdentityState::*m) : identity(std::move(v)), member(m) {}
  // The address of the optional itself, not of its content, so it exists even while the record is
  // empty.
  const void* slot() const { return &(identity.state().*member); }
  void detach_if(const void* target) override {
    // Only the first replacement counts: a cell that has its own value must not take over a later
    // one.
    if (!detached && target == slot()) detached = identity.state().*member;
  }
  const T& get() const {
    // An empty record at this point means that the tracker dropped it after the cell was handed
    // out, so there is no value to show and the read raises ValueError.
    const std::optional<T>& value = detached ? detached : identity.state().*member;
    if (!value) throw py::value_error("the identity no longer holds this record");
    return *value;
  }
};

template <class T>
struct MemberView {
  // Shared, so copies of the view follow the same cell and detach together.
  std::shared_ptr<MemberCell<T>> cell;
  const T& get() const { return cell->get(); }
};

// Records handed out, so a set can detach those it replaces.
std::vector<std::weak_ptr<RecordCell>>& handed_out(TrackerHandle* handle) {
  auto& out = handle->cells;
  // Cells that Python has let go are removed on each call, so the list does not grow with every
  // attribute read.
  std::erase_if(out, [](const std::weak_ptr<RecordCell>& c) { return c.expired(); });
  return out;
}

template <class T>
py::object member_of(const IdentityView& v, std::optional<T> dv::IdentityState::*member) {
  if (!(v.state().*member)) return py::none();
  auto cell = std::make_shared<MemberCell<T>>(v, member);
  handed_out(v.handle).push_back(cell);
  return py::cast(MemberView<T>{cell});
}

// identity.<member> = record or None: the tracker's own record takes a copy
// of the value, and the next update starts from it.
template <class T>
void set_member(IdentityView& v, std::optional<T> dv::IdentityState::*member, py::handle value) {
  // The new value is copied out first. It may come from the very record that is about to be
  // replaced, as in identity.side = identity.side, or from another identity's.
  std::optional<T> next;
  if (!value.is_none()) {
    // Another record type is refused by name, and at this point nothing has been changed.
    if (!py::isinstance<MemberView<T>>(value))
      throw py::type_error("expected a " + py::type::of<MemberView<T>>().attr("__name__").template cast<std::string>() +
                           " or None, not " + py::type::of(value).attr("__name__").template cast<std::string>());
    next = value.cast<const MemberView<T>&>().get();
  }
  std::optional<T>& target = v.state().*member;
  // Cells have to save the old value before the assignment below overwrites it.
  for (const auto& c : handed_out(v.handle))
    if (auto cell = c.lock()) cell->detach_if(&target);
  target = std::move(next);
}

// Adds one read-only attribute that goes through get(), so it shows the tracker's present value,
// or the kept one after a replacement. Colours and number lists become tuples, because changing a
// list would suggest an effect on the tracker that it cannot have.
template <class T, class Field>
void field(py::class_<MemberView<T>>& cls, const char* name, Field T::*f) {
  cls.def_property_readonly(name, [f](const MemberView<T>& v) -> py::object {
    const Field& value = v.get().*f;
    if constexpr (std::is_same_v<Field, dv::Bgr> || std::is_same_v<Field, std::vector<double>>)
      return py::tuple(py::cast(value));
    else return py::cast(value);
  });
}

// Registers the three record views. Their attributes cannot be set one by one; Python changes a
// record by assigning a whole one to the identity.
void bind_identity_records(py::module_& m) {
  using ViewView = MemberView<dv::ViewState>;
  py::class_<ViewView> view(m, "_ViewState");
  field(view, "x", &dv::ViewState::x);
  field(view, "y", &dv::ViewState::y);
  field(view, "vx", &dv::ViewState::vx);
  field(view, "vy", &dv::ViewState::vy);
  field(view, "width", &dv::ViewState::width);
  field(view, "height", &dv::ViewState::height);
  field(view, "mean_bgr", &dv::ViewState::mean_bgr);
  field(view, "axis_x", &dv::ViewState::axis_x);
  field(view, "axis_y", &dv::ViewState::axis_y);
  field(view, "heading_x", &dv::ViewState::heading_x);
  field(view, "heading_y", &dv::ViewState::heading_y);
  field(view, "heading_quality", &dv::ViewState::heading_quality);
  field(view, "head_x", &dv::ViewState::head_x);
  field(view, "head_y", &dv::ViewState::head_y);
  field(view, "head_vx", &dv::ViewState::head_vx);
  field(view, "head_vy", &dv::ViewState::head_vy);
  field(view, "texture_signature", &dv::ViewState::texture_signature);
  field(view, "last_frame", &dv::ViewState::last_frame);
  view.def(
      "predicted", [](const ViewView& v, std::int64_t frame) { return v.get().predicted(frame); }, py::arg("frame"));

  using WorldView = MemberView<dv::WorldState>;
  py::class_<WorldView> world(m, "_WorldState");
  field(world, "x", &dv::WorldState::x);
  field(world, "y_depth", &dv::WorldState::y_depth);
  field(world, "z_height", &dv::WorldState::z_height);
  field(world, "vx", &dv::WorldState::vx);
  field(world, "vy", &dv::WorldState::vy);
  field(world, "vz", &dv::WorldState::vz);
  field(world, "last_x_frame", &dv::WorldState::last_x_frame);
  field(world, "last_y_frame", &dv::WorldState::last_y_frame);
  field(world, "last_z_frame", &dv::WorldState::last_z_frame);
  world.def(
      "predicted",
      [](const WorldView& v, std::int64_t frame) {
        // The three coordinates are put into a tuple by hand, because the automatic conversion of
        // a C++ array would give a list.
        const auto p = v.get().predicted(frame);
        return py::make_tuple(p[0], p[1], p[2]);
      },
      py::arg("frame"));

  using AppearanceView = MemberView<dv::StableAppearance>;
  py::class_<AppearanceView> appearance(m, "_StableAppearance");
  field(appearance, "log_area", &dv::StableAppearance::log_area);
  field(appearance, "log_long_axis", &dv::StableAppearance::log_long_axis);
  field(appearance, "log_short_axis", &dv::StableAppearance::log_short_axis);
  field(appearance, "mean_bgr", &dv::StableAppearance::mean_bgr);
  field(appearance, "texture_signature", &dv::StableAppearance::texture_signature);
  field(appearance, "samples", &dv::StableAppearance::samples);
}

// An absent value becomes None, so Python can tell "no colour" from an empty tuple.
py::object optional_tuple(const auto& values) {
  if (!values) return py::none();
  py::tuple out(values->size());
  for (std::size_t i = 0; i < values->size(); ++i) out[i] = py::cast((*values)[i]);
  return out;
}

// A setting as float() reads it: numbers and numeric text.
double float_setting(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

// A sequence unpacked into `expected` names, with the interpreter's error.
void unpack(const py::sequence& values, std::size_t expected) {
  // Only the length is checked here; the caller reads the items afterwards. A size of (640, 480,
  // 3) with two expected fails as "too many values to unpack (expected 2)".
  const std::size_t n = py::len(values);
  if (n > expected) throw py::value_error("too many values to unpack (expected " + std::to_string(expected) + ")");
  if (n < expected)
    throw py::value_error("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                          std::to_string(n) + ")");
}

// A real entry counts by its value: below 0 or NaN it is out of range at the
// low end, past any list at the high end, otherwise its whole-number part.
std::optional<std::int64_t> assignment_entry(py::handle e) {
  // None stays an empty entry, distinct from every number, including the -1 used for values out of
  // range.
  if (e.is_none()) return std::nullopt;
  // Anything that is not a float has to convert to a whole number by itself; text raises here.
  if (!PyFloat_Check(e.ptr())) return e.cast<std::int64_t>();
  const double v = PyFloat_AsDouble(e.ptr());
  // Written as a negated comparison so that NaN is caught too. It also stops -0.5 from being cut
  // to 0, which would name the first entry of a list.
  if (!(v >= 0)) return -1;
  // Casting a value beyond the 64-bit range is undefined in C++, and the limit of about 9.223e18
  // lies just above this bound. What remains below is cut, so 2.7 becomes 2.
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

dv::Option assignment_of(py::handle entries) {
  dv::Option out;
  // Any iterable will do, and the order of its entries is kept.
  for (const py::handle e : py::reinterpret_borrow<py::iterable>(entries)) out.push_back(assignment_entry(e));
  return out;
}

// Makes a read-only attribute from a member of the tracker. The member is a template argument, so
// each use is its own small getter that reads the value at the time of access.
template <auto Member>
void setting(py::class_<TrackerHandle>& cls, const char* name) {
  cls.def_property_readonly(name, [](const TrackerHandle& h) { return (*h.tracker).*Member; });
}

void bind_tracker(py::module_& m) {
  // The record views come first, because the identity class returns them from its side, top, world
  // and appearance attributes.
  bind_identity_records(m);
  // Setters write straight into the tracker's own state, so the next update works with the new
  // value. Colours read as tuples although they can be set from any sequence of numbers.
  py::class_<IdentityView>(m, "_IdentityState")
      .def_property(
          "identity_id", [](const IdentityView& v) { return v.state().identity_id; },
          [](IdentityView& v, std::string id) { v.state().identity_id = std::move(id); })
      .def_property(
          "profile_index", [](const IdentityView& v) { return v.state().profile_index; },
          [](IdentityView& v, std::optional<std::int64_t> index) { v.state().profile_index = index; })
      .def_property(
          "display_name", [](const IdentityView& v) { return v.state().display_name; },
          [](IdentityView& v, std::optional<std::string> name) { v.state().display_name = std::move(name); })
      .def_property(
          "display_bgr", [](const IdentityView& v) { return optional_tuple(v.state().display_bgr); },
          [](IdentityView& v, std::optional<std::vector<std::int64_t>> bgr) { v.state().display_bgr = std::move(bgr); })
      .def_property(
          "target_bgr", [](const IdentityView& v) { return optional_tuple(v.state().target_bgr); },
          [](IdentityView& v, std::optional<std::vector<double>> bgr) { v.state().target_bgr = std::move(bgr); })
      .def_property(
          "side", [](const IdentityView& v) { return member_of(v, &dv::IdentityState::side); },
          [](IdentityView& v, py::handle r) { set_member(v, &dv::IdentityState::side, r); })
      .def_property(
          "top", [](const IdentityView& v) { return member_of(v, &dv::IdentityState::top); },
          [](IdentityView& v, py::handle r) { set_member(v, &dv::IdentityState::top, r); })
      .def_property(
          "world", [](const IdentityView& v) { return member_of(v, &dv::IdentityState::world); },
          [](IdentityView& v, py::handle r) { set_member(v, &dv::IdentityState::world, r); })
      .def_property(
          "side_appearance", [](const IdentityView& v) { return member_of(v, &dv::IdentityState::side_appearance); },
          [](IdentityView& v, py::handle r) { set_member(v, &dv::IdentityState::side_appearance, r); })
      .def_property(
          "top_appearance", [](const IdentityView& v) { return member_of(v, &dv::IdentityState::top_appearance); },
          [](IdentityView& v, py::handle r) { set_member(v, &dv::IdentityState::top_appearance, r); })
      .def_property_readonly("rows", [](const IdentityView& v) { return v.handle->rows_of(v.index); });

  py::class_<TrackerHandle> tracker(m, "JointTwoViewIdentityTracker",
                                    "Volumetric tracker observed through orthogonal side/top projections.");
  tracker
      .def(py::init([](py::object expected_animals, py::sequence side_size, py::sequence top_size, bool mirrored_x,
                       py::object synthetic_rig, py::object identity_profiles, py::handle view_motion_fraction,
                       py::handle stable_size_weight, py::handle world_motion_scale, py::handle world_motion_weight,
                       py::handle view_motion_weight, py::handle observed_velocity_weight, py::handle body_axis_weight,
                       py::handle body_heading_weight, py::handle body_heading_motion_weight,
                       py::handle body_head_motion_weight, py::handle body_texture_weight,
                       py::handle body_stable_texture_weight, py::handle body_recent_texture_weight,
                       py::handle missing_observation_cost, py::handle joint_missing_observation_cost,
                       py::handle joint_discard_candidate_score, py::handle exact_joint_assignment_max_animals) {
             // The settings are read one after another, so with several bad ones the first in this
             // order is the one reported. No tracker exists until all of them have been accepted.
             dv::JointTrackerOptions o;
             // A size must have exactly two entries, both whole numbers, and is checked before its
             // items are read.
             auto pair = [](const py::sequence& size) -> dv::FrameSize {
               unpack(size, 2);
               return {size[0].cast<std::int64_t>(), size[1].cast<std::int64_t>()};
             };
             o.side_size = pair(side_size);
             o.top_size = pair(top_size);
             o.mirrored_x = mirrored_x;
             // The tracker works with its own constant copy of the camera model; the caller's
             // object is kept apart, for reading back.
             if (!synthetic_rig.is_none())
               o.synthetic_rig =
                   std::make_shared<const dv::UnitySyntheticRig>(synthetic_rig.cast<const dv::UnitySyntheticRig&>());
             // Python's own refusal of len(), raised where the profiles are read.
             if (!identity_profiles.is_none() && PyObject_Length(identity_profiles.ptr()) < 0) {
               // Takes over the pending Python error, which also clears it, and keeps its text in
               // the options. Construction can then go on, and the tracker raises the refusal when
               // it reaches the profiles.
               py::error_already_set e;
               o.identity_profiles_length_error = py::str(e.value());
             } else {
               // None arrives as JSON null, which means that no profiles were given.
               o.identity_profiles = binding::from_python(identity_profiles);
             }
             o.view_motion_fraction = float_setting(view_motion_fraction);
             o.stable_size_weight = float_setting(stable_size_weight);
             o.world_motion_scale = float_setting(world_motion_scale);
             o.world_motion_weight = float_setting(world_motion_weight);
             o.view_motion_weight = float_setting(view_motion_weight);
             o.observed_velocity_weight = float_setting(observed_velocity_weight);
             o.body_axis_weight = float_setting(body_axis_weight);
             o.body_heading_weight = float_setting(body_heading_weight);
             o.body_heading_motion_weight = float_setting(body_heading_motion_weight);
             o.body_head_motion_weight = float_setting(body_head_motion_weight);
             o.body_texture_weight = float_setting(body_texture_weight);
             // None leaves the option as the struct has it, so it stays different from an explicit
             // 0. The same holds for the recent texture weight.
             if (!body_stable_texture_weight.is_none())
               o.body_stable_texture_weight = float_setting(body_stable_texture_weight);
             if (!body_recent_texture_weight.is_none())
               o.body_recent_texture_weight = float_setting(body_recent_texture_weight);
             o.missing_observation_cost = float_setting(missing_observation_cost);
             o.joint_missing_observation_cost = float_setting(joint_missing_observation_cost);
             o.joint_discard_candidate_score = float_setting(joint_discard_candidate_score);
             // Python's int() is applied first, so text and fractions are taken: "3" and 3.9 both
             // give 3.
             o.exact_joint_assignment_max_animals =
                 binding::from_python(py::int_(py::reinterpret_borrow<py::object>(exact_joint_assignment_max_animals)));
             // The count is needed as a whole number only when the identities are
             // built, after every setting above: a bad setting is reported first.
             py::object count = py::reinterpret_steal<py::object>(PyNumber_Index(expected_animals.ptr()));
             // PyNumber_Index accepts only true whole numbers, unlike the int() above: an
             // expected_animals of 2.0 or "2" raises TypeError.
             if (!count) throw py::error_already_set();
             o.expected_animals = count.cast<std::int64_t>();
             auto handle = std::make_unique<TrackerHandle>();
             handle->tracker = std::make_unique<dv::JointTwoViewIdentityTracker>(o);
             // The caller's own objects are kept so that the attributes return exactly what was
             // passed, such as True for a count of True.
             handle->synthetic_rig = synthetic_rig;
             handle->expected_animals = expected_animals;
             // The tracker has built its identities by now, so each one gets its own empty list.
             handle->identity_rows.resize(handle->tracker->identities.size());
             return handle;
           }),
           py::kw_only(), py::arg("expected_animals"), py::arg("side_size"), py::arg("top_size"),
           py::arg("mirrored_x") = false, py::arg("synthetic_rig") = py::none(),
           py::arg("identity_profiles") = py::none(), py::arg("view_motion_fraction") = 0.02,
           py::arg("stable_size_weight") = 5.0, py::arg("world_motion_scale") = 0.03,
           py::arg("world_motion_weight") = 1.15, py::arg("view_motion_weight") = 1.2,
           py::arg("observed_velocity_weight") = 0.35, py::arg("body_axis_weight") = 0.0,
           py::arg("body_heading_weight") = 0.0, py::arg("body_heading_motion_weight") = 0.0,
           py::arg("body_head_motion_weight") = 0.0, py::arg("body_texture_weight") = 0.0,
           py::arg("body_stable_texture_weight") = py::none(), py::arg("body_recent_texture_weight") = py::none(),
           py::arg("missing_observation_cost") = 100.0, py::arg("joint_missing_observation_cost") = 1.35,
           py::arg("joint_discard_candidate_score") = 0.0, py::arg("exact_joint_assignment_max_animals") = 2)
      .def_property_readonly("expected_animals", [](const TrackerHandle& h) { return h.expected_animals; })
      .def_property_readonly("side_width", [](const TrackerHandle& h) { return h.tracker->side_width; })
      .def_property_readonly("side_height", [](const TrackerHandle& h) { return h.tracker->side_height; })
      .def_property_readonly("top_width", [](const TrackerHandle& h) { return h.tracker->top_width; })
      .def_property_readonly("top_height", [](const TrackerHandle& h) { return h.tracker->top_height; })
      .def_property_readonly("mirrored_x", [](const TrackerHandle& h) { return h.tracker->mirrored_x; })
      .def_property_readonly("synthetic_rig", [](const TrackerHandle& h) { return h.synthetic_rig; })
      .def_property_readonly("identities",
                             [](py::object self) {
                               // The property takes self as a Python object because each identity
                               // view needs a reference that keeps the tracker alive.
                               TrackerHandle& h = self.cast<TrackerHandle&>();
                               // The views are made on the first read and kept, so
                               // tracker.identities[0] is the same object every time.
                               if (py::len(h.identities) == 0)
                                 for (std::size_t i = 0; i < h.tracker->identities.size(); ++i)
                                   h.identities.append(py::cast(IdentityView{self, &h, i}));
                               return h.identities;
                             })
      .def_property_readonly("flow_predictions", [](const TrackerHandle& h) { return h.flow_predictions; })
      .def(
          "set_flow_predictions",
          [](TrackerHandle& h, const py::object& side, const py::object& top) {
            // dict(m): a new mapping even when m is a dict already
            const py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
            // Both copies are made before anything is stored, so if one argument is no mapping the
            // earlier predictions stay complete.
            const py::dict side_copy = dict_type(side), top_copy = dict_type(top);
            py::dict out;
            out["side"] = side_copy;
            out["top"] = top_copy;
            // The whole mapping is replaced, and a caller who still holds the old one no longer
            // affects the tracker. The tracker itself gets the points only at the next update.
            h.flow_predictions = out;
          },
          py::kw_only(), py::arg("side"), py::arg("top"),
          "Replaces the flow predictions of both views (maps from identity id to a predicted point).")
      .def(
          "set_authoritative_view",
          [](TrackerHandle& h, std::optional<std::string> view) { h.tracker->set_authoritative_view(view); },
          py::arg("view"), "Sets the authoritative view: \"side\", \"top\" or None.")
      .def(
          "update",
          [](TrackerHandle& h, std::int64_t frame, const std::vector<dv::ViewDetection>& side,
             const std::vector<dv::ViewDetection>& top, py::object forced_assignment) {
            // Stays empty when no assignment is forced, which leaves the choice to the tracker.
            std::optional<dv::ForcedAssignment> forced;
            if (!forced_assignment.is_none()) {
              const py::sequence f = forced_assignment;
              // A forced assignment has four parts: two numbers and then two lists of entries,
              // where None is allowed as an entry.
              unpack(f, 4);
              forced = dv::ForcedAssignment{f[0].cast<double>(), f[1].cast<double>(), assignment_of(f[2]),
                                            assignment_of(f[3])};
            }
            // Must come before the update, which uses the points for its costs. A bad point raises
            // here, before the tracker has taken in any of the frame.
            h.hand_over_flow_predictions();
            const std::vector<dv::Row> rows = h.tracker->update(frame, side, top, forced);
            py::list out;
            // Converting the rows here registers their dicts, so the lists filled by the next
            // statement hold the same objects as the returned list.
            for (const auto& row : rows) out.append(h.row_object(row));
            // Only new rows are added, which keeps the work per frame independent of how long the
            // video is. Older rows are refreshed when the rows attribute is read.
            for (std::size_t i = 0; i < h.identity_rows.size(); ++i) h.rows_of(i, false);
            return out;
          },
          py::arg("frame"), py::arg("side"), py::arg("top"), py::arg("forced_assignment") = py::none(),
          "Assigns one frame's side and top detections to the identities; returns the frame's rows.");
  // The settings and the run state, read-only, under their own names.
  setting<&dv::JointTwoViewIdentityTracker::view_motion_fraction>(tracker, "view_motion_fraction");
  setting<&dv::JointTwoViewIdentityTracker::stable_size_weight>(tracker, "stable_size_weight");
  setting<&dv::JointTwoViewIdentityTracker::world_motion_scale>(tracker, "world_motion_scale");
  setting<&dv::JointTwoViewIdentityTracker::world_motion_weight>(tracker, "world_motion_weight");
  setting<&dv::JointTwoViewIdentityTracker::view_motion_weight>(tracker, "view_motion_weight");
  setting<&dv::JointTwoViewIdentityTracker::observed_velocity_weight>(tracker, "observed_velocity_weight");
  setting<&dv::JointTwoViewIdentityTracker::body_axis_weight>(tracker, "body_axis_weight");
  setting<&dv::JointTwoViewIdentityTracker::body_heading_weight>(tracker, "body_heading_weight");
  setting<&dv::JointTwoViewIdentityTracker::body_heading_motion_weight>(tracker, "body_heading_motion_weight");
  setting<&dv::JointTwoViewIdentityTracker::body_head_motion_weight>(tracker, "body_head_motion_weight");
  setting<&dv::JointTwoViewIdentityTracker::body_texture_weight>(tracker, "body_texture_weight");
  setting<&dv::JointTwoViewIdentityTracker::body_stable_texture_weight>(tracker, "body_stable_texture_weight");
  setting<&dv::JointTwoViewIdentityTracker::body_recent_texture_weight>(tracker, "body_recent_texture_weight");
  setting<&dv::JointTwoViewIdentityTracker::missing_observation_cost>(tracker, "missing_observation_cost");
  setting<&dv::JointTwoViewIdentityTracker::joint_missing_observation_cost>(tracker, "joint_missing_observation_cost");
  setting<&dv::JointTwoViewIdentityTracker::joint_discard_candidate_score>(tracker, "joint_discard_candidate_score");
  setting<&dv::JointTwoViewIdentityTracker::exact_joint_assignment_max_animals>(tracker,
                                                                                "exact_joint_assignment_max_animals");
  // From here on the values are the tracker's state rather than options given by the caller, and a
  // later read can differ from an earlier one.
  setting<&dv::JointTwoViewIdentityTracker::use_colour_profiles>(tracker, "use_colour_profiles");
  setting<&dv::JointTwoViewIdentityTracker::initialized>(tracker, "initialized");
  setting<&dv::JointTwoViewIdentityTracker::ambiguous_frames>(tracker, "ambiguous_frames");
  setting<&dv::JointTwoViewIdentityTracker::incomplete_frames>(tracker, "incomplete_frames");
  setting<&dv::JointTwoViewIdentityTracker::authoritative_view>(tracker, "authoritative_view");
}

// A view detector with the Python objects it was given: its background is
// the caller's array (the detector reads it in place), its profiles the
// caller's list.
struct PyViewDetector {
  // Has to live as long as the detector, which holds no pixels of its own for this image but looks
  // into the array's memory.
  py::array background;
  py::object identity_profiles;
  // Held by pointer, which keeps this struct movable and leaves the detector at one address when
  // the struct moves.
  std::unique_ptr<dv::RobustFishViewDetector> detector;
  // An assignment waits for a detect running without the interpreter lock.
  std::unique_ptr<std::mutex> settings = std::make_unique<std::mutex>();
};

}  // namespace

// Classes are registered in the order in which they depend on each other, and the error
// translation comes before all of them.
PYBIND11_MODULE(dedor_view_runtime, m) {
  m.doc() = "Track a small shoal jointly in a synchronised side/top video pair";
  binding::register_py_errors();
  m.attr("RUNTIME_ID") = dv::RUNTIME_ID;
  m.attr("ARTIFACT_SCHEMA") = dv::ARTIFACT_SCHEMA;
  // First the detections and the camera model, then the tracker that takes both as arguments.
  bind_records(m);
  bind_tracker(m);

  py::class_<PyViewDetector>(m, "RobustFishViewDetector",
                             "The full-frame foreground detector of one view, against that view's background.")
      .def(py::init([](py::array background, py::object view_arg, py::object expected_animals,
                       py::object processing_scale, py::object identity_profiles) {
             // A view of any other type is refused as a wrong text is, not as a wrong argument type.
             if (!py::isinstance<py::str>(view_arg)) throw py::value_error("view must be side or top");
             const std::string view = view_arg.cast<std::string>();
             // Returned by value, so the struct must be movable. A mutex cannot be moved, which is
             // why it sits behind a pointer.
             PyViewDetector out;
             // The same array object that is read below is stored, not a converted copy, or the
             // detector would look into memory that nobody holds.
             out.background = background;
             out.detector = std::make_unique<dv::RobustFishViewDetector>(
                 binding::mat_view(background), view, binding::from_python(expected_animals),
                 binding::from_python(processing_scale), binding::from_python(identity_profiles));
             // None and an empty list both read back as a list, and each detector gets a new one,
             // so two detectors never share a default.
             out.identity_profiles = py::bool_(identity_profiles) ? identity_profiles : py::list();
             return out;
           }),
           py::arg("background"), py::kw_only(), py::arg("view"), py::arg("expected_animals") = 2,
           py::arg("processing_scale") = 0.5, py::arg("identity_profiles") = py::none())
      // Plain attributes: an assignment reaches the next detect.
      .def_property(
          "view", [](const PyViewDetector& d) { return d.detector->view; },
          [](PyViewDetector& d, const std::string& v) {
            // Waits for a detect in another thread, so one frame is never worked on with two
            // different settings. The interpreter lock is held while waiting, which is why detect
            // must not need it before it gives this mutex back.
            std::lock_guard lock(*d.settings);
            d.detector->view = v;
          })
      .def_property(
          "expected_animals", [](const PyViewDetector& d) { return d.detector->expected_animals; },
          [](PyViewDetector& d, std::int64_t v) {
            std::lock_guard lock(*d.settings);
            d.detector->expected_animals = v;
          })
      .def_property(
          "processing_scale", [](const PyViewDetector& d) { return d.detector->processing_scale; },
          [](PyViewDetector& d, double v) {
            std::lock_guard lock(*d.settings);
            d.detector->processing_scale = v;
          })
      .def_property_readonly("background", [](const PyViewDetector& d) { return d.background; })
      .def_property_readonly("background_lab",
                             [](const PyViewDetector& d) { return binding::to_array(d.detector->background_lab); })
      .def_property_readonly("background_gray",
                             [](const PyViewDetector& d) { return binding::to_array(d.detector->background_gray); })
      .def_property(
          "identity_profiles", [](const PyViewDetector& d) { return d.identity_profiles; },
          [](PyViewDetector& d, py::object v) { d.identity_profiles = std::move(v); })
      .def_property(
          "profile_hues",
          [](const PyViewDetector& d) {
            const auto& hues = d.detector->profile_hues;
            // A new array on each read: changing it in place has no effect, and only an assignment
            // to profile_hues reaches the detector.
            py::array_t<float> out(static_cast<py::ssize_t>(hues.size()));
            std::copy(hues.begin(), hues.end(), out.mutable_data());
            return out;
          },
          [](PyViewDetector& d, const py::array_t<float, py::array::c_style | py::array::forcecast>& v) {
            // A matrix would otherwise be flattened without a word, since only the data pointer
            // and the total size are used below.
            if (v.ndim() != 1) throw py::value_error("profile_hues must be one-dimensional");
            std::lock_guard lock(*d.settings);
            // The argument type forces a contiguous float array, converting if needed, so the
            // range from data to data plus size covers exactly its values.
            d.detector->profile_hues.assign(v.data(), v.data() + v.size());
          })
      .def(
          "detect",
          [](const PyViewDetector& d, const py::array& frame, std::int64_t frame_number) {
            // A slice or a flipped frame is copied into one block here, and a frame that is
            // contiguous already is used as it is. The local variable keeps that memory alive
            // while the interpreter lock is released.
            py::array contiguous = py::module_::import("numpy").attr("ascontiguousarray")(frame);
            const cv::Mat image = binding::mat_view(contiguous);
            std::vector<dv::ViewDetection> found;
            {
              // The order of these two lines matters. The mutex is taken after the interpreter
              // lock is released and, as locals end in reverse order, given back before that lock
              // is taken again. The other way round, detect could hold the mutex while waiting for
              // the interpreter, and a setter hold the interpreter while waiting for the mutex,
              // and neither would go on.
              py::gil_scoped_release release;
              std::lock_guard lock(*d.settings);
              found = d.detector->detect(image, frame_number);
            }
            return found;
          },
          py::arg("frame"), py::arg("frame_number"),
          "The ranked detections of one full-resolution frame, as a list of ViewDetection.");

  m.def(
      "run_multiview_school_tracking",
      [](py::object side_video, py::object top_video, py::object output_json, py::object side_overlay,
         py::object top_overlay, std::int64_t expected_animals, bool mirrored_x, std::int64_t background_samples,
         double processing_scale, py::object unity_scenario_json, bool blind_identity_colours,
         bool use_optical_flow_identity, py::object center_model, double center_confidence) {
        // Everything the run needs is copied into plain C++ options first, since Python objects
        // cannot be read once the interpreter lock is released.
        dv::RunOptions o;
        o.side_video = binding::path_text(side_video);
        o.top_video = binding::path_text(top_video);
        o.output_json = binding::path_text(output_json);
        // The optional paths accept None, which leaves that output or input out of the run.
        o.side_overlay = binding::optional_fspath(side_overlay);
        o.top_overlay = binding::optional_fspath(top_overlay);
        o.expected_animals = expected_animals;
        o.mirrored_x = mirrored_x;
        o.background_samples = background_samples;
        o.processing_scale = processing_scale;
        o.unity_scenario_json = binding::optional_fspath(unity_scenario_json);
        o.blind_identity_colours = blind_identity_colours;
        o.use_optical_flow_identity = use_optical_flow_identity;
        o.center_model = binding::optional_fspath(center_model);
        o.center_confidence = center_confidence;
        // Declared outside the block so that it outlives it and can be converted with the
        // interpreter lock held.
        zorvela::json::Value document;
        {
          py::gil_scoped_release release;
          // A failure in here passes through the end of the block, which takes the interpreter
          // lock back before the error becomes a Python exception.
          document = dv::run_multiview_school_tracking(o);
        }
        return binding::to_python(document);
      },
      py::kw_only(), py::arg("side_video"), py::arg("top_video"), py::arg("output_json"),
      py::arg("side_overlay") = py::none(), py::arg("top_overlay") = py::none(), py::arg("expected_animals") = 2,
      py::arg("mirrored_x") = false, py::arg("background_samples") = 61, py::arg("processing_scale") = 0.5,
      py::arg("unity_scenario_json") = py::none(), py::arg("blind_identity_colours") = false,
      py::arg("use_optical_flow_identity") = false, py::arg("center_model") = py::none(),
      py::arg("center_confidence") = 0.2,
      "Tracks a small shoal jointly in a synchronised side and top video pair, writes the joint track document to "
      "output_json (overlay videos when their paths are given) and returns that document.");

  m.def(
      "_load_colour_identity_profiles",
      [](py::object scenario_path, std::int64_t expected_animals) {
        // The scenario path may be None, and the result may be None as well, which is returned as
        // it is. JSON has no tuples, so the colours arrive as lists and are replaced below.
        py::object profiles = binding::to_python(
            dv::load_colour_identity_profiles(binding::optional_fspath(scenario_path), expected_animals));
        // The two colours are triples, as the profile gives them.
        if (!profiles.is_none())
          for (py::handle profile : profiles)
            for (const char* key : {"target_bgr", "display_bgr"}) profile[key] = py::tuple(profile[key]);
        return profiles;
      },
      py::arg("scenario_path"), py::arg("expected_animals"));

  m.def(
      "reconcile_two_view_identity_mapping",
      [](const py::sequence& identities, std::int64_t side_width, std::int64_t side_height, std::int64_t top_width,
         std::int64_t top_height, bool mirrored_x, double transition_penalty) {
        const dv::ViewSizes sizes{side_width, side_height, top_width, top_height, mirrored_x};
        // Uses the default of run_on_rows, so with any number of identities other than two the
        // rows stay untouched and the pass sees empty states.
        return run_on_rows(identities, [&](std::vector<dv::IdentityState>& states) {
          return dv::reconcile_two_view_identity_mapping(states, sizes, transition_penalty);
        });
      },
      py::arg("identities"), py::arg("side_width"), py::arg("side_height"), py::arg("top_width"), py::arg("top_height"),
      py::arg("mirrored_x"), py::arg("transition_penalty") = 0.08,
      "Decides over the whole video, frame by frame, whether the top view's two branches belong to the side view's "
      "identities directly or swapped (transition_penalty charged for each change; mirrored_x when the views run "
      "opposite ways), exchanges the top observations on swapped frames and marks the shared frames; identities (two, "
      "each with its rows) are changed in place. Returns the mapping summary dict.");

  m.def(
      "stabilize_two_identity_view_branches",
      [](const py::sequence& identities, const std::string& view, std::int64_t width, std::int64_t height) {
        // Needs a pair as well: the choice is between keeping and exchanging two branches.
        return run_on_rows(identities, [&](std::vector<dv::IdentityState>& states) {
          return dv::stabilize_two_identity_view_branches(states, view, width, height);
        });
      },
      py::arg("identities"), py::arg("view"), py::arg("width"), py::arg("height"),
      "Keeps or exchanges the two identities' observations of one view (\"side\" or \"top\") frame by frame, by "
      "constant-velocity prediction and appearance, so each keeps its own branch; the rows are changed in place. "
      "Returns the summary dict.");

  m.def(
      "mark_implausible_measurement_transitions",
      [](const py::sequence& identities, std::array<std::int64_t, 2> side_size, std::array<std::int64_t, 2> top_size,
         double maximum_normalized_step) {
        // The final argument false lifts the limit to two identities, because jumps are looked for
        // in each identity's own rows.
        return run_on_rows(
            identities,
            [&](std::vector<dv::IdentityState>& states) {
              return dv::mark_implausible_measurement_transitions(states, side_size, top_size, maximum_normalized_step);
            },
            false);
      },
      py::arg("identities"), py::arg("side_size"), py::arg("top_size"), py::arg("maximum_normalized_step") = 0.04,
      "Marks the rows on either side of a one-frame jump of a view's centre (in view diagonals) or of a world jump "
      "that comes with a change of camera support, above maximum_normalized_step; identities (each with its rows) "
      "are changed in place, no coordinate is. Returns the summary dict.");

  m.def(
      "summarize_volumetric_identity_qc",
      [](const py::sequence& identities, std::array<std::int64_t, 2> side_size, std::array<std::int64_t, 2> top_size) {
        // Runs for any number of identities too, and goes through the same write-back as the other
        // passes.
        return run_on_rows(
            identities,
            [&](std::vector<dv::IdentityState>& states) {
              return dv::summarize_volumetric_identity_qc(states, side_size, top_size);
            },
            false);
      },
      py::arg("identities"), py::arg("side_size"), py::arg("top_size"),
      "Quantify projection merges without confusing them with a 3D collapse.");

  // argparse names the program after sys.argv[0]; read it before handing over.
  m.def(
      "main",
      []() {
        // Taken by value into the lambda below, so the name survives whatever run_main does with
        // the arguments.
        const std::string prog = binding::program_name("dedor_view_runtime");
        // Python's SIGINT handler only notes the signal for the interpreter,
        // which does not run again before the whole run returns: an interrupt
        // ends the run as SIGTERM does (the document is written only whole).
        struct InterruptEnds {
          // Holds the handler that was in place, normally Python's, until the destructor puts it
          // back.
          struct sigaction previous {};
          InterruptEnds() {
            struct sigaction ends {};
            // The default action ends the process at once, without unwinding the stack, so no
            // destructor or Python cleanup runs after an interrupt.
            ends.sa_handler = SIG_DFL;
            sigemptyset(&ends.sa_mask);
            ::sigaction(SIGINT, &ends, &previous);
          }
          // Runs on every way out of the call, also by an exception, so a program that calls
          // main() and goes on gets its own interrupt handling back.
          ~InterruptEnds() { ::sigaction(SIGINT, &previous, nullptr); }
        } interrupt_ends;
        // Called while interrupt_ends is in scope; returning the status is what lets the old
        // handler come back.
        return binding::run_main([prog](const std::vector<std::string>& args) { return dv::main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
