// The pose runtime as the plate tracker imports it. Records become dicts in
// key order; options are keyword-only.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "common/binding.h"
#include "larva_pose_runtime/decoder.h"
#include "larva_pose_runtime/pose.h"
#include "larva_pose_runtime/selection.h"
#include "larva_pose_runtime/skeleton.h"

namespace py = pybind11;
using namespace zorvela;
using namespace zorvela::larva_pose;

namespace {

// A 2-D array as a Mat over a contiguous buffer that `array` keeps alive.
struct Image {
  // Owns the memory that `mat` points into. Copying or destroying an Image changes a Python
  // reference count, so both need the GIL.
  py::array array;
  // A header only, valid while `array` lives.
  cv::Mat mat;
};

// Brings a Python object to an element type that a Mat can hold. Booleans are viewed as bytes and
// float16 widens to float32. Float32, float64, 8- and 16-bit integers and int32 keep their type,
// and the rest, such as int64 or uint32, becomes float64. Anything but two dimensions raises
// ValueError, with `what` naming the argument.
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

// None means that the caller gave no such image. Any other value goes through the same checks as a
// required one.
std::optional<Image> optional_image(const py::object& object, const char* what) {
  if (object.is_none()) return std::nullopt;
  return image(object, what);
}

// The pointer leads into the optional itself, so callers must keep that optional in a named
// variable until the decoder has returned.
const cv::Mat* mat_or_null(const std::optional<Image>& i) { return i ? &i->mat : nullptr; }

// Records to dicts in key order; a nested record shared by two places (the
// selected candidate and its entry in the candidate list) becomes one dict.
class ToPython {
 public:
  // Turns each kind of value into its Python counterpart, going down through lists and records.
  // Records are recognised by address, so they must stay alive and in place for the whole
  // conversion.
  py::object value(const Value& v) {
    if (v.is_none()) return py::none();
    if (v.is_bool()) return py::bool_(v.as_bool());
    if (v.is_int()) return py::int_(v.as_int());
    if (v.is_double()) return py::float_(v.as_double());
    if (v.is_text()) return py::str(v.as_text());
    if (v.is_mat()) return array(v.as_mat());
    if (v.is_list()) {
      py::list out;
      for (const auto& item : v.as_list()) out.append(value(item));
      return out;
    }
    const Record* r = &v.as_record();
    // A record met before gives the same dict object, so a change made through one key is seen
    // through the other.
    if (auto it = memo_.find(r); it != memo_.end()) return it->second;
    py::object out = record(*r);
    memo_.emplace(r, out);
    return out;
  }
  // Python dicts keep insertion order, so writing the items in turn preserves the record's key
  // order. The record passed in directly is not entered in the memo; only nested ones reached
  // through `value` are.
  py::dict record(const Record& r) {
    py::dict out;
    for (const auto& [key, v] : r.items()) out[py::str(key)] = value(v);
    return out;
  }

 private:
  // Mats of up to two dimensions take the shared conversion. Deeper stacks are copied as one
  // block, which is only right for continuous float32 data, hence the assertion. A 4 by 192 by 192
  // stack copies 147456 floats, or 589824 bytes.
  static py::object array(const cv::Mat& m) {
    if (m.dims <= 2) return binding::to_array(m);
    CV_Assert(m.depth() == CV_32F && m.isContinuous());
    std::vector<py::ssize_t> shape(m.size.p, m.size.p + m.dims);
    py::array_t<float> out(shape);
    std::memcpy(out.mutable_data(), m.data, m.total() * m.elemSize());
    return out;
  }
  // Holds for one conversion only: to_python builds a new ToPython each time, so a record address
  // reused later cannot find an old dict.
  std::unordered_map<const Record*, py::object> memo_;
};

// Sharing is kept within the one value given here, not between separate calls.
py::object to_python(const Value& v) { return ToPython().value(v); }
py::dict to_python(const Record& r) { return ToPython().record(r); }

// A service's Python answer as the decoder's record: dicts become records,
// lists and tuples lists, arrays images (copied), NumPy scalars their values.
Value from_python(const py::handle& object) {
  if (object.is_none()) return None{};
  // Must come before the integer test: Python's bool is a subclass of int, so True would otherwise
  // arrive as the number 1.
  if (PyBool_Check(object.ptr())) return object.cast<bool>();
  // An integer that does not fit 64 bits makes the cast throw rather than wrap.
  if (PyLong_Check(object.ptr())) return object.cast<std::int64_t>();
  if (PyFloat_Check(object.ptr())) return object.cast<double>();
  if (PyUnicode_Check(object.ptr())) return object.cast<std::string>();
  if (py::isinstance<py::dict>(object)) {
    Record r;
    // Keys become text through str(), so a key 7 is stored as "7". Items are set in the dict's own
    // order.
    for (const auto& [key, v] : object.cast<py::dict>()) r.set(py::str(key).cast<std::string>(), from_python(v));
    return r;
  }
  if (py::isinstance<py::list>(object) || py::isinstance<py::tuple>(object)) {
    List out;
    for (const auto& item : object) out.push_back(from_python(item));
    return out;
  }
  py::module_ np = py::module_::import("numpy");
  // NumPy scalars unpack to plain Python values and go through the tests again. np.float64 never
  // gets this far, as it is a subclass of Python's float.
  if (py::isinstance(object, np.attr("generic"))) return from_python(object.attr("item")());
  if (py::isinstance<py::array>(object)) {
    // Unlike image(), this does not widen the element type; only booleans change, to bytes.
    py::array a = np.attr("ascontiguousarray")(object);
    if (a.dtype().kind() == 'b') a = a.attr("view")(np.attr("uint8"));
    // The clone gives the Mat its own memory. The view would otherwise point into `a`, which is
    // released on return.
    return binding::mat_view(a).clone();
  }
  throw py::type_error("a pose service answered with a value the decoder cannot read");
}

// The check on the outer type gives a clear TypeError before any conversion; nested values are
// then converted by from_python.
Record record_from_python(const py::handle& object) {
  if (!py::isinstance<py::dict>(object)) throw py::type_error("a pose service must answer with a dict");
  return from_python(object).as_record();
}

// A (mask, record or None) pair as a pruning.
Pruning pruning_from_python(const py::handle& object) {
  // The conversion to a tuple takes any Python sequence, so a list of two works as well as a
  // tuple.
  const py::tuple pair = py::reinterpret_borrow<py::object>(object);
  if (pair.size() != 2) throw py::value_error("a pruning service must answer with a (mask, record) pair");
  Pruning out;
  out.mask = from_python(pair[0]).as_mat();
  // convertTo rounds and saturates, so a float mask is not tested against zero: 0.6 becomes 1 and
  // 0.4 becomes 0.
  if (out.mask.depth() != CV_8U) out.mask.convertTo(out.mask, CV_8U);
  if (!pair[1].is_none()) out.record = record_from_python(pair[1]);
  return out;
}

// Both branches are cast to py::object because the two arms of the conditional need one common
// type.
py::object array_or_none(const cv::Mat* m) { return m ? py::object(binding::to_array(*m)) : py::object(py::none()); }

// The four services decode_pose calls, as the module defined them; a name
// rebound since is called instead, under the GIL.
constexpr const char* kServiceNames[4] = {"extend_short_edge_body_with_dark_line", "prune_mask_to_neural_axis",
                                          "anatomical_pose_from_mask", "pose_from_keypoints"};
// The module's own function objects, in the order of kServiceNames. They are filled at the end of
// module set-up and hold references that are never given back, so no later object can take one of
// these addresses and pass for the original.
PyObject* defined_services[4] = {nullptr, nullptr, nullptr, nullptr};

// Compares the module's present attributes with the original function objects by identity and
// fills in an entry only where they differ; the others stay as default-built. It must run with the
// GIL held, and so must the destruction of the result, because the lambdas own Python references.
DecodeServices rebound_services(const py::module_& m) {
  DecodeServices out;
  py::object now[4];
  // Reading an attribute raises AttributeError if the name has been deleted from the module.
  for (int i = 0; i < 4; ++i) now[i] = m.attr(kServiceNames[i]);
  // The lambda captures its own reference, so the replacement stays alive for this decode even if
  // the name is rebound again meanwhile.
  if (now[0].ptr() != defined_services[0])
    out.extend_short_edge_body_with_dark_line = [f = now[0]](const cv::Mat& mask, const cv::Mat* ci) {
      // decode_pose runs with the GIL released, so each of these callbacks must take it back
      // before it builds an array or calls Python, and hold it until the answer has been
      // converted.
      py::gil_scoped_acquire gil;
      return pruning_from_python(f(binding::to_array(mask), array_or_none(ci)));
    };
  // Options go by keyword under the names of the exported function, since a replacement is
  // expected to accept the same call. Images left out arrive as None.
  if (now[1].ptr() != defined_services[1])
    out.prune_mask_to_neural_axis = [f = now[1]](const cv::Mat& mask, const cv::Mat& head, const cv::Mat& tail,
                                                 const NeuralAxisOptions& o) {
      py::gil_scoped_acquire gil;
      return pruning_from_python(f(binding::to_array(mask), binding::to_array(head), binding::to_array(tail),
                                   py::arg("rim_fraction") = o.rim_fraction,
                                   py::arg("current_intensity") = array_or_none(o.current_intensity),
                                   py::arg("foreground_evidence") = array_or_none(o.foreground_evidence)));
    };
  // The evidence images are passed on as they stand, with None for a null pointer, so the
  // replacement sees which ones the decoder had.
  if (now[2].ptr() != defined_services[2])
    out.anatomical_pose_from_mask = [f = now[2]](const cv::Mat& mask, const AnatomicalOptions& o) {
      py::gil_scoped_acquire gil;
      return record_from_python(
          f(binding::to_array(mask), py::arg("head_probability") = array_or_none(o.evidence.head_probability),
            py::arg("foreground_evidence") = array_or_none(o.evidence.foreground_evidence),
            py::arg("head_appearance_evidence") = array_or_none(o.evidence.head_appearance_evidence),
            py::arg("current_intensity") = array_or_none(o.evidence.current_intensity),
            py::arg("centerline_probability") = array_or_none(o.centerline_probability),
            py::arg("orientation_profile") = o.orientation_profile));
    };
  // The answer must be a dict; anything else raises TypeError, which passes up through the
  // decoder.
  if (now[3].ptr() != defined_services[3])
    out.pose_from_keypoints = [f = now[3]](const cv::Mat& keypoints) {
      py::gil_scoped_acquire gil;
      return record_from_python(f(binding::to_array(keypoints)));
    };
  return out;
}

// An absent record becomes None, so callers can tell it from an empty dict.
py::object optional_record(const std::optional<Record>& r) { return r ? py::object(to_python(*r)) : py::none(); }

// The same (mask, record or None) pair that pruning_from_python reads, so a replacement service
// may call the original and hand on its answer.
py::tuple pruning(const Pruning& p) { return py::make_tuple(binding::to_array(p.mask), optional_record(p.record)); }

// Reads x and y from the first two numbers of whatever it is given, flattened: [[3, 4], [5, 6]]
// gives (3, 4). Fewer than two raise IndexError, and extra numbers are ignored.
PointXY point(const py::object& object) {
  py::module_ np = py::module_::import("numpy");
  py::array a = np.attr("asarray")(object);
  // The type is noted before the conversion to float64 below would hide it. A float32 or int16
  // point counts as single precision; a plain Python list of ints or floats does not.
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

// Swaps head and tail when the previous frame's keypoints call for it. Every path that does not
// flip returns the caller's own dict, and a flip returns a changed copy. The cheap tests come
// first, so keypoints are converted only when the orientation is in doubt.
py::dict stabilize(const py::dict& result, const py::object& previous, double margin) {
  auto get = [&](const char* key) -> py::object {
    return result.contains(key) ? py::object(result[key]) : py::object(py::none());
  };
  // A missing "found" counts as false, so a record without it comes back untouched.
  const bool found = result.contains("found") && py::bool_(result["found"]);
  const py::object opposite = get("opposite_keypoints_xy");
  if (!found || previous.is_none() || opposite.is_none()) return result;
  OrientationInputs in;
  in.found = true;
  in.has_opposite = true;
  const py::object widths = get("terminal_widths");
  // Widths are (head, tail). Without exactly two of them `in.widths` stays empty and no
  // contradiction can arise.
  if (!widths.is_none() && py::len(widths) == 2) {
    // The contradiction converts the head end's width only past a tail end
    // above 0, so only then may its conversion fail the call; the thick-head
    // rule still reads the number, as the tracker's own path does.
    const double tail = py::float_(widths[py::int_(1)]);
    double head = 0.0;
    if (tail > 0) {
      head = py::float_(widths[py::int_(0)]);
    } else {
      // A head width that cannot be read stays 0.0. Catching the exception is enough, because
      // pybind11 has already taken the error out of the interpreter.
      try {
        head = py::float_(widths[py::int_(0)]);
      } catch (const py::error_already_set&) {
      }
    }
    in.widths = {head, tail};
  }
  const py::object confidence = get("head_tail_confidence");
  // No confidence counts as 0, which lets history decide.
  in.confidence = confidence.is_none() ? 0.0 : static_cast<double>(py::float_(confidence));
  // Widths contradict the orientation when the head end is under 55% of the tail end. With a tail
  // of 4 the limit is 2.2, so a head of 2 contradicts and a head of 3 does not.
  const bool contradiction = in.widths.size() == 2 && in.widths[1] > 0 && in.widths[0] < 0.55 * in.widths[1];
  // A confident pose is kept without looking at history unless its widths contradict it:
  // confidence 0.5 with widths 3 and 4 returns here, while 2 and 4 goes on.
  if (in.confidence >= 0.35 && !contradiction) return result;
  py::module_ np = py::module_::import("numpy");
  const py::object f32 = np.attr("float32");
  py::array prev = np.attr("asarray")(previous, f32);
  // A record that got this far without "keypoints_xy" raises KeyError here.
  py::array current = np.attr("asarray")(result["keypoints_xy"], f32);
  py::array opp = np.attr("asarray")(opposite, f32);
  // Strict for the pose's own keypoints, which must have at least three rows and two columns. For
  // the history, another rank only means that there is none to use.
  auto checked = [&](const py::array& a, bool strict) -> std::optional<Image> {
    if (a.ndim() != 2) {
      if (strict) throw py::index_error("keypoints need three rows of (x, y)");
      return std::nullopt;
    }
    py::array c = np.attr("ascontiguousarray")(a);
    if (strict && (c.shape(0) < 3 || c.shape(1) < 2)) throw py::index_error("keypoints need three rows of (x, y)");
    return Image{c, binding::mat_view(c)};
  };
  // Tested before the strict checks, so unusable history returns the result without judging the
  // shape of the current keypoints.
  const auto prev_image = checked(prev, false);
  if (!prev_image) return result;
  const auto cur_image = checked(current, true);
  const auto opp_image = checked(opp, true);
  // Points into prev_image, which has to outlive the decision.
  in.previous = &prev_image->mat;
  in.current = cur_image->mat;
  in.opposite = opp_image->mat;
  const OrientationDecision decision = decide_orientation(in, margin);
  if (!decision.flip) return result;
  // A shallow copy: values stay shared, the caller's dict is left alone.
  py::dict out = result.attr("copy")();
  // The two orientations trade places, so a later call can flip back. Both are stored as the
  // float32 arrays made above.
  out["keypoints_xy"] = opp;
  out["opposite_keypoints_xy"] = current;
  // The posture is worked out again from the new order of points, since the stored one describes
  // the old head and tail.
  out["pose"] = to_python(pose_from_keypoints(opp_image->mat));
  out["orientation_source"] = "contiguous_temporal_history";
  out["orientation_flipped_by_history"] = true;
  out["orientation_extreme_thickness_veto"] = decision.extreme_thickness_contradiction;
  // Lists with one entry per end must turn with the keypoints: [head, tail] becomes [tail, head].
  for (const char* key : kTerminalListKeys) {
    if (!out.contains(key)) continue;
    py::object v = out[key];
    // Only lists of exactly two entries are turned; a tuple or another length is left as it is.
    if (py::isinstance<py::list>(v) && py::len(v) == 2) {
      // A new list is needed because the copy is shallow: reversing in place would also change the
      // caller's record.
      py::list reversed;
      reversed.append(v[py::int_(1)]);
      reversed.append(v[py::int_(0)]);
      out[key] = reversed;
    }
  }
  return out;
}

// Works like dict.get: a missing key and a stored None look the same to the callers.
py::object get(const py::dict& d, const char* key) {
  return d.contains(key) ? py::object(d[key]) : py::object(py::none());
}

// Python's `float(v) if v else 0.0`.
double falsy_zero(const py::object& v) { return py::bool_(v) ? static_cast<double>(py::float_(v)) : 0.0; }

// None and an empty dict both become an empty dict, so the callers can go on to call get on the
// answer.
py::object nested_or_empty(const py::dict& d, const char* key) {
  py::object v = get(d, key);
  return py::bool_(v) ? v : py::object(py::dict());
}

// `height, width = np.shape(mask)[:2]`, failing as that unpacking does.
std::pair<int, int> mask_size(const py::object& mask) {
  // np.shape also accepts nested lists, and only the first two sizes are used, as height and
  // width.
  const py::tuple shape = py::module_::import("numpy").attr("shape")(mask);
  if (shape.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(shape.size()) + ")");
  return {shape[0].cast<int>(), shape[1].cast<int>()};
}

// The axis fraction reads only as far as it needs: an explicit fraction, or
// no mask, ends it before the pose is read.
double axis_fraction_of(const py::dict& r) {
  // An explicit fraction is returned as it stands, without checking its range.
  const py::object explicit_fraction = get(r, "body_axis_length_fraction_of_crop");
  if (!explicit_fraction.is_none()) return py::float_(explicit_fraction);
  const py::object pose = nested_or_empty(r, "pose");
  const py::object mask = get(r, "mask");
  if (mask.is_none()) return 0.0;
  const auto [height, width] = mask_size(mask);
  // A length of 150 on a 100 by 200 mask gives 150 / 200 = 0.75. The 1 in the maximum avoids a
  // division by zero for an empty mask.
  return falsy_zero(pose.attr("get")("body_axis_length_pixels")) / static_cast<double>(std::max({height, width, 1}));
}

// A pose not found scores -inf before anything else is read; the rest in the
// order the score takes its terms.
double completeness_score_of(const py::dict& r) {
  // Minus infinity ranks below every finite score, so a pose that was not found cannot beat one
  // that has such a score.
  if (!py::bool_(get(r, "found"))) return -std::numeric_limits<double>::infinity();
  PoseEvidence e;
  e.found = true;
  const py::object c = nested_or_empty(r, "selected_component");
  // The fraction is settled here and passed as the explicit one, which is why the mask size and
  // axis length in `e` are left unset.
  e.explicit_axis_fraction = axis_fraction_of(r);
  // None, zero and missing terms count as 0.0. NaN is true in Python, so it passes through as NaN.
  e.semantic_owner_score = falsy_zero(c.attr("get")("semantic_owner_score"));
  e.foreground_support = falsy_zero(get(r, "foreground_support"));
  e.confidence = falsy_zero(get(r, "confidence"));
  e.angular_coverage = falsy_zero(c.attr("get")("angular_coverage"));
  e.inner_annular_penalty = falsy_zero(c.attr("get")("inner_annular_penalty"));
  e.oversized_penalty = falsy_zero(c.attr("get")("oversized_penalty"));
  return pose_completeness_score(e);
}

// Reads all the fields at once, even for a pose not found, so an unreadable value raises here
// where completeness_score_of would already have returned. It hands over raw measurements and
// leaves the fraction to the C++ side.
PoseEvidence evidence(const py::dict& r) {
  PoseEvidence e;
  e.found = py::bool_(get(r, "found"));
  const py::object explicit_fraction = get(r, "body_axis_length_fraction_of_crop");
  // Left unset for None, so that no fraction given stays distinct from a fraction of 0.
  if (!explicit_fraction.is_none()) e.explicit_axis_fraction = py::float_(explicit_fraction);
  const py::object mask = get(r, "mask");
  if (!mask.is_none()) {
    // has_mask tells a missing mask from one of zero size.
    e.has_mask = true;
    std::tie(e.mask_height, e.mask_width) = mask_size(mask);
  }
  const py::object pose = nested_or_empty(r, "pose");
  e.axis_length_pixels = falsy_zero(pose.attr("get")("body_axis_length_pixels"));
  const py::object c = nested_or_empty(r, "selected_component");
  e.semantic_owner_score = falsy_zero(c.attr("get")("semantic_owner_score"));
  e.angular_coverage = falsy_zero(c.attr("get")("angular_coverage"));
  e.inner_annular_penalty = falsy_zero(c.attr("get")("inner_annular_penalty"));
  e.oversized_penalty = falsy_zero(c.attr("get")("oversized_penalty"));
  e.foreground_support = falsy_zero(get(r, "foreground_support"));
  e.confidence = falsy_zero(get(r, "confidence"));
  return e;
}

// A channel-first stack as contiguous planes kept alive by `keep`.
Planes planes(const py::object& stack, std::vector<Image>& keep, const char* what) {
  py::module_ np = py::module_::import("numpy");
  // asarray keeps the element type, so each channel is converted by image() under its own rules.
  py::array a = np.attr("asarray")(stack);
  if (a.ndim() != 3) throw py::value_error(std::string(what) + " must be a channel-first stack of images");
  Planes out;
  for (py::ssize_t c = 0; c < a.shape(0); ++c) {
    // Channels are sliced one at a time, and image() copies those whose memory is not contiguous.
    keep.push_back(image(a[py::int_(c)], what));
    // Copies the Mat header, which points at the array's buffer and not at the Image. It therefore
    // stays valid when `keep` grows and moves its entries, but not once `keep` is destroyed.
    out.push_back(keep.back().mat);
  }
  return out;
}

// The caller's record, shallowly copied, with the overlay's keys written over it in order.
py::dict overlaid(const py::dict& base, const Record& overlay) {
  // A key already in the record keeps its place and takes the new value; new keys are added at the
  // end. Each overlay value is converted on its own, so a record shared by two overlay keys
  // becomes two dicts.
  py::dict out = base.attr("copy")();
  for (const auto& [key, value] : overlay.items()) out[py::str(key)] = to_python(value);
  return out;
}

}  // namespace

// Set-up order matters in one place: the four service functions must be defined before their
// objects are recorded in defined_services.
PYBIND11_MODULE(larva_pose_runtime, m) {
  m.doc() =
      "Larva pose decoding of one well crop's network output: body, head, centre and tail, or why none was found.";
  binding::add_version(m);
  // Gives callers ordinary Python exceptions: InvalidArgument becomes ValueError and MissingKey
  // becomes KeyError. Other types leave the rethrow uncaught here and pass to the translators
  // registered earlier.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const InvalidArgument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const MissingKey& e) {
      // The key itself is the exception's argument, so Python code can read it from args[0] as
      // with a plain dict lookup.
      PyErr_SetObject(PyExc_KeyError, py::str(e.key()).ptr());
    }
  });
  py::tuple profiles(ORIENTATION_PROFILES.size());
  for (std::size_t i = 0; i < ORIENTATION_PROFILES.size(); ++i)
    profiles[i] = py::str(std::string(ORIENTATION_PROFILES[i]));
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
        // Pixels are (row, column) pairs: an array of another rank holds
        // none to give only when nothing in it is set.
        py::module_ np = py::module_::import("numpy");
        const py::array a = np.attr("asarray")(skeleton);
        // An all-zero vector gives an empty list, while one with a value above zero goes on to
        // image() and is refused there for its rank.
        if (a.ndim() != 2 && !np.attr("any")(np.attr("greater")(a, 0)).cast<bool>()) return py::list();
        const Image i = image(a, "skeleton");
        py::list out;
        // Pairs are (row, column), the reverse of the (x, y) order that keypoints use.
        for (const auto& [r, c] : skeleton_diameter_path(i.mat)) out.append(py::make_tuple(r, c));
        return out;
      },
      py::arg("skeleton"), "Find the longest geodesic endpoint path in a small 8-connected skeleton.");
  m.def(
      "prune_mask_to_neural_axis",
      [](const py::object& mask, const py::object& head, const py::object& tail, double rim_fraction,
         const py::object& current_intensity, const py::object& foreground_evidence) {
        const Image mi = image(mask, "mask"), hi = image(head, "head_probability"),
                    ti = image(tail, "tail_probability");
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
        // The end points go through point(), so the caller's number type decides whether they
        // count as single precision.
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
        // The five optional images are named variables because the options below hold bare
        // pointers into them until the call is done.
        const auto hp = optional_image(head_probability, "head_probability");
        const auto fe = optional_image(foreground_evidence, "foreground_evidence");
        const auto ha = optional_image(head_appearance_evidence, "head_appearance_evidence");
        const auto ci = optional_image(current_intensity, "current_intensity");
        const auto cl = optional_image(centerline_probability, "centerline_probability");
        AnatomicalOptions o;
        // Filled by position with four pointers of one type, so the compiler would not notice two
        // of them swapped.
        o.evidence = {mat_or_null(hp), mat_or_null(fe), mat_or_null(ha), mat_or_null(ci)};
        o.centerline_probability = mat_or_null(cl);
        // str() is applied, so objects other than text are accepted here and judged by their text;
        // None arrives as "None".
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
        // The argument is required but may be None, which reaches the function as a null pointer.
        const auto ci = optional_image(current_intensity, "current_intensity");
        return pruning(extend_short_edge_body_with_dark_line(mi.mat, mat_or_null(ci)));
      },
      py::arg("mask"), py::arg("current_intensity"),
      "Recover a faint tail attached to a detected head near a well edge.");
  m.def(
      "pose_from_keypoints",
      [](const py::object& keypoints_xy) {
        py::module_ np = py::module_::import("numpy");
        py::array a = np.attr("ascontiguousarray")(keypoints_xy, np.attr("float32"));
        // Exactly three rows of two are accepted, in the order head, centre, tail. The check sits
        // here because the conversion above would also let other shapes through.
        if (a.ndim() != 2 || a.shape(0) != 3 || a.shape(1) != 2)
          throw py::value_error("Pose requires finite head, center and tail points");
        return to_python(pose_from_keypoints(binding::mat_view(a)));
      },
      py::arg("keypoints_xy"), "Return transparent coarse posture descriptors from head/center/tail.");
  // release() gives up ownership without dropping the reference. That keeps the originals alive
  // after a caller rebinds their names, as the identity test in rebound_services needs.
  for (int i = 0; i < 4; ++i)
    defined_services[i] = py::object(m.attr(kServiceNames[i])).release().ptr();  // kept for good
  m.attr("RUNTIME_DECODER_ID") = RUNTIME_DECODER_ID;
  m.attr("ORIENTATION_PROFILE") = ORIENTATION_PROFILE;
  m.def(
      "pose_axis_fraction", [](const py::dict& result) { return axis_fraction_of(result); }, py::arg("result"),
      "The length of a decoded pose's body axis (the dict decode_pose returns) as a fraction of the crop's longer "
      "side.");
  m.def(
      "pose_completeness_score", [](const py::dict& result) { return completeness_score_of(result); },
      py::arg("result"), "Rank decoded poses by whole-organism evidence, not raw confidence alone.");
  m.def(
      "choose_local_or_global_pose",
      [](const py::dict& local_result, const py::dict& global_result) {
        // Both records are read in full before the choice, the global one first, so its bad values
        // are the ones reported when both have some.
        const PoseEvidence global = evidence(global_result);
        const PoseEvidence local = evidence(local_result);
        const PoseChoice choice = choose_local_or_global(local, global);
        // These two keys replace any the chosen record already had. They go onto a copy, so
        // neither input changes.
        Record keys;
        keys.set("background_source", choice.background_source);
        keys.set("background_alternatives", choice.background_alternatives);
        return overlaid(choice.global ? global_result : local_result, keys);
      },
      py::arg("local_result"), py::arg("global_result"),
      "Prefer drift-safe local background, using long-term background for stationary fry.");
  m.def(
      "pose_requires_global_fallback",
      [](const py::dict& result) { return pose_requires_global_fallback(evidence(result)); }, py::arg("result"),
      "True when a decoded pose (the dict decode_pose returns) is too weak to keep and the well's whole-crop fallback "
      "should be used.");
  m.def(
      "refine_pose_with_dark_foreground",
      [](const py::dict& result, const py::object& channels, const std::string& orientation_profile) -> py::dict {
        // Returns the caller's own dict, as it does when there is no overlay; only a refined pose
        // is a new dict.
        if (!py::bool_(get(result, "found"))) return result;
        // Shared by both stacks below, and has to outlive the overlay call, which works on their
        // buffers.
        std::vector<Image> keep;
        const Image mask = image(result["mask"], "mask");
        const Planes probabilities = planes(result["probabilities"], keep, "probabilities");
        const Planes stack = planes(channels, keep, "channels");
        std::optional<Record> overlay;
        {
          // All Python reading is finished by now. The call sees only Mats and returns a C++
          // record, so other Python threads may run meanwhile; the overlay is declared outside so
          // it can be converted once the GIL is back.
          py::gil_scoped_release release;
          overlay = dark_foreground_overlay(mask.mat, probabilities, stack, orientation_profile);
        }
        if (!overlay) return result;
        return overlaid(result, *overlay);
      },
      py::arg("result"), py::arg("channels"), py::kw_only(), py::arg("orientation_profile"),
      "Remove pale plate structure while preserving the dark connected animal.");
  m.def(
      "reconcile_closed_loop_with_local_endpoint",
      [](const py::dict& local_result, const py::dict& global_result, const py::object& global_channels,
         const std::string& orientation_profile) -> py::dict {
        // Without both poses there is nothing to reconcile, and the global one is returned even if
        // it is the one not found.
        if (!py::bool_(get(local_result, "found")) || !py::bool_(get(global_result, "found"))) return global_result;
        // Only a body axis longer than 72% of the crop's longer side is looked at as a possible
        // loop: 0.78 goes on, while 0.72 exactly returns the global result.
        if (pose_axis_fraction(evidence(global_result)) <= 0.72) return global_result;
        py::module_ np = py::module_::import("numpy");
        std::vector<Image> keep;
        const Image global_points =
            image(np.attr("asarray")(global_result["keypoints_xy"], np.attr("float32")), "keypoints_xy");
        const Image local_points =
            image(np.attr("asarray")(local_result["keypoints_xy"], np.attr("float32")), "keypoints_xy");
        const Image mask = image(global_result["mask"], "mask");
        const Planes probabilities = planes(global_result["probabilities"], keep, "probabilities");
        const Planes stack = planes(global_channels, keep, "global_channels");
        // Checked before the GIL is released, so a bad shape becomes an IndexError here. The local
        // pose needs all three rows, the global one only its first.
        if (global_points.mat.rows < 1 || local_points.mat.rows < 3 || global_points.mat.cols < 2 ||
            local_points.mat.cols < 2)
          throw py::index_error("keypoints need three rows of (x, y)");
        std::optional<Record> overlay;
        {
          py::gil_scoped_release release;
          overlay = closed_loop_overlay(local_points.mat, global_points.mat, mask.mat, probabilities, stack,
                                        orientation_profile);
        }
        if (!overlay) return global_result;
        return overlaid(global_result, *overlay);
      },
      py::arg("local_result"), py::arg("global_result"), py::arg("global_channels"), py::kw_only(),
      py::arg("orientation_profile"), "Use local endpoint evidence to cut a long-term-background plate loop.");
  // The module is captured as a borrowed handle. The function is stored in the module, so an
  // owning reference would make the two keep each other alive.
  m.def(
      "decode_pose",
      [module = py::handle(m)](const py::object& logits, double body_threshold, const std::string& keypoint_decoder,
                               const py::object& foreground_evidence, const py::object& head_appearance_evidence,
                               const py::object& current_intensity, bool enable_foreground_recovery,
                               bool enable_appearance_recovery, bool enable_independent_appearance_candidates,
                               bool enable_neural_axis_pruning, const std::string& orientation_profile) {
        py::module_ np = py::module_::import("numpy");
        // All planes become float32 here, whatever type the network's output came in.
        const py::object raw = np.attr("asarray")(logits, np.attr("float32"));
        std::vector<Image> keep;
        const Planes planes_in = planes(raw, keep, "logits");
        // Kept in named variables, as are the planes in `keep`, because the options hold only
        // pointers to them while the decoder runs.
        const auto fe = optional_image(foreground_evidence, "foreground_evidence");
        const auto ha = optional_image(head_appearance_evidence, "head_appearance_evidence");
        const auto ci = optional_image(current_intensity, "current_intensity");
        DecodeOptions o;
        o.body_threshold = body_threshold;
        o.keypoint_decoder = keypoint_decoder;
        o.foreground_evidence = mat_or_null(fe);
        o.head_appearance_evidence = mat_or_null(ha);
        o.current_intensity = mat_or_null(ci);
        o.enable_foreground_recovery = enable_foreground_recovery;
        o.enable_appearance_recovery = enable_appearance_recovery;
        o.enable_independent_appearance_candidates = enable_independent_appearance_candidates;
        o.enable_neural_axis_pruning = enable_neural_axis_pruning;
        o.orientation_profile = orientation_profile;
        // The services are looked up by their module names at each call.
        const DecodeServices services = rebound_services(py::reinterpret_borrow<py::module_>(module));
        // The decoder gets a pointer, so `services` must outlive the call. It is declared outside
        // the block that releases the GIL, so its Python references are dropped with the GIL held
        // again.
        o.services = &services;
        Record r;
        {
          // Rebound services take the GIL back for themselves, so the decoder can run here without
          // it.
          py::gil_scoped_release release;
          r = decode_pose(planes_in, o);
        }
        // One conversion covers the whole record, so a candidate that appears in two places stays
        // one dict.
        return to_python(r);
      },
      py::arg("logits"), py::kw_only(), py::arg("body_threshold") = 0.5, py::arg("keypoint_decoder") = "anatomical",
      py::arg("foreground_evidence") = py::none(), py::arg("head_appearance_evidence") = py::none(),
      py::arg("current_intensity") = py::none(), py::arg("enable_foreground_recovery") = false,
      py::arg("enable_appearance_recovery") = true, py::arg("enable_independent_appearance_candidates") = true,
      py::arg("enable_neural_axis_pruning") = false, py::arg("orientation_profile") = "anatomical_appearance_v1",
      "Decodes one well crop's network output (logits) into the larva's body, head, centre and tail points, with the "
      "optional evidence images steering the choice of the head. Returns the pose dict, or one that says why no pose "
      "was found.");
}
