#pragma once
// For the analysers' binding sources only: the conversions of the shared
// records and the package rule every analyser module keeps at import.
#include <functional>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "analyzers/base.h"
#include "common/binding.h"

namespace zorvela::analyzers::binding {

namespace py = pybind11;

// An analyser module loads only as a member of the package: imported under any
// other name it fails, as a relative import without a package does.
inline void require_package_member(py::module_& m, const std::string& name) {
  const std::string actual = py::str(m.attr("__name__")).cast<std::string>();
  if (actual != "analyzers." + name)
    throw py::import_error("attempted relative import with no known parent package: '" + name +
                           "' loads only as analyzers." + name);
}

inline py::array_t<double> array_of(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

inline py::dict kinematics_dict(const Kinematics& k) {
  py::dict d;
  d["speed"] = array_of(k.speed);
  d["angular"] = array_of(k.angular);
  d["x"] = array_of(k.x);
  d["y"] = array_of(k.y);
  d["time"] = array_of(k.time);
  d["fps"] = k.fps;
  d["n_frames"] = k.n_frames;
  d["track_file"] = k.track_file;
  return d;
}

inline std::vector<double> doubles_of(py::handle h) {
  return py::module_::import("numpy").attr("asarray")(h, "float64").attr("tolist")().cast<std::vector<double>>();
}

inline Kinematics kinematics_of(py::handle rec) {
  Kinematics k;
  k.speed = doubles_of(rec["speed"]);
  k.angular = doubles_of(rec["angular"]);
  k.x = doubles_of(rec["x"]);
  k.y = doubles_of(rec["y"]);
  k.n_frames = static_cast<std::int64_t>(k.speed.size());
  return k;
}

inline py::list window_list(const std::vector<WindowVector>& wins) {
  py::list out;
  for (const auto& w : wins) out.append(py::cast(std::vector<double>(w.begin(), w.end())));
  return out;
}

inline py::list feature_names() {
  py::list names;
  for (const char* f : kFeatures) names.append(f);
  return names;
}

inline std::vector<std::string> paths_of(py::handle list) {
  std::vector<std::string> out;
  for (auto item : list) out.push_back(zorvela::binding::path_text(item));
  return out;
}

// analyze() of a bound C++ analyser: the four arguments by position.
template <class A>
py::object run_analyze(const A& a, py::handle files_a, py::handle files_b, py::handle params, py::handle ppcm) {
  const auto fa = paths_of(files_a), fb = paths_of(files_b);
  const json::Value p = params.is_none() ? json::Value::object() : zorvela::binding::from_python(params);
  std::optional<double> scale;
  if (!ppcm.is_none()) scale = py::float_(py::reinterpret_borrow<py::object>(ppcm)).cast<double>();
  json::Value out;
  {
    py::gil_scoped_release release;
    out = a.analyze(fa, fb, p, scale);
  }
  return zorvela::binding::to_python(out);
}

// The class attributes of a bound C++ analyser, from its descriptors.
template <class Cls>
void set_descriptors(Cls& cls, const Descriptors& d) {
  cls.attr("id") = d.id;
  cls.attr("name") = d.name;
  cls.attr("description") = d.description;
  cls.attr("method_type") = d.method_type;
  cls.attr("required_packages") = py::cast(d.required_packages);
  cls.attr("citation") = d.citation;
  cls.attr("estimated_time") = d.estimated_time;
}

// An analyser module's common part: the package rule, the names it binds
// from the package's base, then the module's own names (`module_names`), its
// class with descriptors, default_params, the class's own checks
// (`own_checks`) and analyze, and get_analyzer(), all in that order, which
// the module's and the class's dicts show. `before_analyze` runs at the start
// of every analyze. Returns the class.
template <class A>
py::class_<A, BehaviorAnalyzer> bind_analyzer(
    py::module_& m, const std::string& module, const char* class_name, const char* doc,
    const std::function<void(py::module_&)>& module_names = {},
    const std::function<void(py::class_<A, BehaviorAnalyzer>&)>& own_checks = {},
    std::function<void()> before_analyze = {}) {
  require_package_member(m, module);
  m.doc() = doc;
  py::module_ base = py::module_::import("analyzers.base");
  m.attr("math") = py::module_::import("math");
  for (const char* name : {"BehaviorAnalyzer", "load_group", "build_comparison_rows"}) m.attr(name) = base.attr(name);
  if (module_names) module_names(m);
  py::class_<A, BehaviorAnalyzer> cls(m, class_name, doc);
  cls.def(py::init<>());
  set_descriptors(cls, A().descriptors());
  cls.def(
      "default_params", [](const A& a) { return zorvela::binding::to_python(a.default_params()); },
      "The analyser's parameters with their default values, as a dict keyed by parameter name.");
  if (own_checks) own_checks(cls);
  cls.def(
      "analyze",
      [before_analyze](const A& a, py::handle fa, py::handle fb, py::handle params, py::handle ppcm) {
        if (before_analyze) before_analyze();
        return run_analyze(a, fa, fb, params, ppcm);
      },
      py::arg("track_files_a"), py::arg("track_files_b"), py::arg("params"), py::arg("pixels_per_cm"),
      "Compares group A and group B, each a list of track file paths. params overrides the defaults of "
      "default_params(); pixels_per_cm (None: positions stay in pixels) converts distances and speeds. Returns the "
      "result dict: per-measure comparison rows, figures' data and a summary.");
  m.def(
      "get_analyzer", [] { return std::make_unique<A>(); }, "A new instance of this module's analyser.");
  zorvela::binding::add_version(m);
  return cls;
}

}  // namespace zorvela::analyzers::binding
