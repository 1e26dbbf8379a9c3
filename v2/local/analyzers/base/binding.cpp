// The analyser base as a Python module: the abstract class (Python subclasses
// work as well as the bound C++ analysers) and the shared helpers.
#include "analyzers/base_binding.h"

namespace py = pybind11;
namespace an = zorvela::analyzers;
using zorvela::binding::from_python;
using zorvela::binding::to_python;

namespace {

// Python subclasses: descriptors are class attributes, the operations are
// looked up as overrides first.
class PyBehaviorAnalyzer : public an::BehaviorAnalyzer {
 public:
  // Reads the descriptors from the Python object on each call, so values set on a subclass or on
  // the instance are seen. Only citation and estimated_time have a fallback on the bound base
  // class; if a subclass leaves out another, such as id, the lookup raises Python's AttributeError
  // here.
  an::Descriptors descriptors() const override {
    // C++ may call in without the interpreter lock, since run_analyze releases it around analyze.
    // The lock has to be the first local: the Python objects declared after it are then destroyed
    // before it is released.
    py::gil_scoped_acquire gil;
    py::object self = py::cast(static_cast<const an::BehaviorAnalyzer*>(this));
    an::Descriptors d;
    d.id = self.attr("id").cast<std::string>();
    d.name = self.attr("name").cast<std::string>();
    d.description = self.attr("description").cast<std::string>();
    d.method_type = self.attr("method_type").cast<std::string>();
    d.required_packages = self.attr("required_packages").cast<std::vector<std::string>>();
    d.citation = self.attr("citation").cast<std::string>();
    d.estimated_time = self.attr("estimated_time").cast<std::string>();
    return d;
  }
  // Hands the four arguments to the Python analyze by position, so a subclass may name its
  // parameters as it likes but must keep their order.
  an::Value analyze(const std::vector<std::string>& a, const std::vector<std::string>& b, const an::Value& params,
                    std::optional<double> ppcm) const override {
    py::gil_scoped_acquire gil;
    py::function f = py::get_override(static_cast<const an::BehaviorAnalyzer*>(this), "analyze");
    if (!f) throw std::logic_error("analyze is abstract");
    // Both arms are wrapped in py::object because the conditional operator needs one common type;
    // an empty scale reaches Python as None.
    py::object scale = ppcm ? py::object(py::float_(*ppcm)) : py::object(py::none());
    return from_python(f(py::cast(a), py::cast(b), to_python(params), scale));
  }
  an::Value default_params() const override {
    py::gil_scoped_acquire gil;
    if (auto f = py::get_override(static_cast<const an::BehaviorAnalyzer*>(this), "default_params"))
      return from_python(f());
    // The qualified name makes this a non-virtual call; a plain default_params() would dispatch
    // straight back into this method.
    return BehaviorAnalyzer::default_params();
  }
  // The override's result is judged by Python truthiness, not by type: a non-empty list counts as
  // available, None or 0 as not available.
  bool is_available() const override {
    py::gil_scoped_acquire gil;
    if (auto f = py::get_override(static_cast<const an::BehaviorAnalyzer*>(this), "is_available"))
      return py::bool_(f());
    return BehaviorAnalyzer::is_available();
  }
  // The override must return a sequence of str, such as a list or tuple. A bare string is refused
  // with a cast error rather than split into characters.
  std::vector<std::string> missing_packages() const override {
    py::gil_scoped_acquire gil;
    if (auto f = py::get_override(static_cast<const an::BehaviorAnalyzer*>(this), "missing_packages"))
      return f().cast<std::vector<std::string>>();
    return BehaviorAnalyzer::missing_packages();
  }
  std::string install_cmd() const override {
    py::gil_scoped_acquire gil;
    if (auto f = py::get_override(static_cast<const an::BehaviorAnalyzer*>(this), "install_cmd"))
      return f().cast<std::string>();
    return BehaviorAnalyzer::install_cmd();
  }
  an::Value to_meta() const override {
    py::gil_scoped_acquire gil;
    if (auto f = py::get_override(static_cast<const an::BehaviorAnalyzer*>(this), "to_meta")) return from_python(f());
    return BehaviorAnalyzer::to_meta();
  }
};

// The base's own operation for Python subclasses (so super() calls do not
// come back through the override), the object's own for C++ analysers.
template <class Own, class Virtual>
auto call_base(const an::BehaviorAnalyzer& a, Own own, Virtual virt) {
  // Instances of Python subclasses are PyBehaviorAnalyzer objects, so this cast tells them from
  // the bound C++ analysers. Both callables must return the same type, as the return type is
  // deduced from both statements.
  if (auto* p = dynamic_cast<const PyBehaviorAnalyzer*>(&a)) return own(*p);
  return virt(a);
}

std::string abstract_message(const std::string& cls) {
  return "Can't instantiate abstract class " + cls + " with abstract method analyze";
}

}  // namespace

PYBIND11_MODULE(base, m) {
  // Comes before anything is set on the module, so an import under a name other than
  // analyzers.base raises ImportError without side effects from the code below.
  an::binding::require_package_member(m, "base");
  m.doc() = "Base class and shared utilities for the analytical plug-ins.";
  // The standard names analysers written in Python take from here.
  py::module_ abc = py::module_::import("abc");
  m.attr("sys") = py::module_::import("sys");
  m.attr("math") = py::module_::import("math");
  m.attr("ABC") = abc.attr("ABC");
  m.attr("abstractmethod") = abc.attr("abstractmethod");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Any") = py::module_::import("typing").attr("Any");

  // A package no analyser library stands in for is a real load by its plain
  // name; only an import failure makes it missing.
  an::set_module_loader([](std::string_view name) {
    // The loader can be reached from C++ that runs with the interpreter lock released, so it takes
    // the lock itself.
    py::gil_scoped_acquire gil;
    try {
      py::module_::import("importlib").attr("import_module")(std::string(name));
      return true;
    } catch (py::error_already_set& e) {
      // ModuleNotFoundError derives from ImportError, so a package that is absent and one that
      // fails on an import of its own both give false. A SyntaxError in the package, for example,
      // is passed on instead.
      if (e.matches(PyExc_ImportError)) return false;
      throw;
    }
  });
  auto cls = py::class_<an::BehaviorAnalyzer, PyBehaviorAnalyzer>(m, "BehaviorAnalyzer");
  cls.doc() = "Standard interface every analytical plugin must implement.";
  // A compiled class cannot take ABCMeta as its metaclass; registered with
  // ABC, it and every analyser still count as ABC's subclasses.
  abc.attr("ABC").attr("register")(cls);
  // Constructs a PyBehaviorAnalyzer in every case, as the C++ base has pure virtual methods and
  // cannot be created itself. call_base relies on this to recognise Python subclasses.
  cls.def(py::init_alias<>());
  cls.attr("citation") = "";
  cls.attr("estimated_time") = "< 1 min";
  // Accepts any arguments so that a call fails with this TypeError and not with a signature
  // mismatch. The function object also serves as the marker by which the constructor check below
  // detects a missing analyze.
  cls.def(
      "analyze", [](py::object, py::args, py::kwargs) -> py::object { throw py::type_error("analyze is abstract"); },
      "Runs the analysis on two groups of track files; every analyser supplies its own (this one is abstract and "
      "raises TypeError).");
  cls.def(
      "default_params",
      [](const an::BehaviorAnalyzer& a) {
        // The first callable names the base version explicitly and skips virtual dispatch; the
        // second dispatches normally, so a C++ analyser's own version runs. The four bindings that
        // follow use the same pair.
        return to_python(call_base(
            a, [](const PyBehaviorAnalyzer& p) { return p.BehaviorAnalyzer::default_params(); },
            [](const an::BehaviorAnalyzer& b) { return b.default_params(); }));
      },
      "The analyser's parameters with their default values, as a dict (empty unless the analyser defines some).");
  cls.def(
      "is_available",
      [](const an::BehaviorAnalyzer& a) {
        return call_base(
            a, [](const PyBehaviorAnalyzer& p) { return p.BehaviorAnalyzer::is_available(); },
            [](const an::BehaviorAnalyzer& b) { return b.is_available(); });
      },
      "True when every package the analyser needs is present in this runtime.");
  cls.def(
      "missing_packages",
      [](const an::BehaviorAnalyzer& a) {
        return call_base(
            a, [](const PyBehaviorAnalyzer& p) { return p.BehaviorAnalyzer::missing_packages(); },
            [](const an::BehaviorAnalyzer& b) { return b.missing_packages(); });
      },
      "The names of the required packages that this runtime lacks, as a list of str (empty when all are there).");
  cls.def(
      "install_cmd",
      [](const an::BehaviorAnalyzer& a) {
        return call_base(
            a, [](const PyBehaviorAnalyzer& p) { return p.BehaviorAnalyzer::install_cmd(); },
            [](const an::BehaviorAnalyzer& b) { return b.install_cmd(); });
      },
      "The pip command line that installs the packages the analyser needs, as a str (empty when it needs none).");
  cls.def(
      "to_meta",
      [](const an::BehaviorAnalyzer& a) {
        return to_python(call_base(
            a, [](const PyBehaviorAnalyzer& p) { return p.BehaviorAnalyzer::to_meta(); },
            [](const an::BehaviorAnalyzer& b) { return b.to_meta(); }));
      },
      "The analyser's entry for the analysis list: a dict with its id, name, description, method type, citation, "
      "estimated time, availability, missing packages, install command and default parameters.");
  // Abstract: the class itself, and a subclass that does not supply analyze, cannot be made.
  py::object base_analyze = cls.attr("analyze");
  // Must be fetched before __init__ is replaced below; it is the real constructor, and looking it
  // up afterwards would find the wrapper and recurse.
  py::object init = cls.attr("__init__");
  py::object cls_obj = cls;
  // The wrapper takes self alone, so a subclass with its own __init__ has to call
  // super().__init__() without arguments. is_method is what makes Python bind the function to the
  // instance and pass self.
  cls.attr("__init__") = py::cpp_function(
      [init, base_analyze, cls_obj](py::object self) {
        py::object type = py::type::of(self);
        // Attribute lookup on the type follows inheritance: for a class Foo that defines no
        // analyze it yields the very object saved in base_analyze, and the message names Foo. An
        // analyze inherited from an intermediate class is a different object and passes.
        if (type.is(cls_obj) || type.attr("analyze").ptr() == base_analyze.ptr())
          throw py::type_error(abstract_message(type.attr("__name__").cast<std::string>()));
        init(self);
      },
      py::is_method(cls));

  // Puts the directory two levels above the module file on the import path: for
  // /x/local/analyzers/base.so that is /x/local.
  m.def("_add_local_to_path", [m]() {
    py::object path = py::module_::import("pathlib").attr("Path")(m.attr("__file__"));
    py::str local_dir = py::str(path.attr("parent").attr("parent"));
    py::list sys_path = py::module_::import("sys").attr("path");
    // An entry already present is left where it stands, so repeated calls do not lengthen
    // sys.path. Entries that are not strings are passed over.
    for (auto entry : sys_path)
      if (py::isinstance<py::str>(entry) && entry.cast<std::string>() == local_dir.cast<std::string>()) return;
    // Placed in front, so modules in this directory win over others of the same name further along
    // the path.
    sys_path.insert(0, local_dir);
  });
  m.def(
      "load_kinematics",
      [m](py::handle track_file) -> py::object {
        py::module_::import("numpy");
        // Must precede the engine import, which may depend on this path entry. That import stands
        // outside the try block, so a missing engine raises an error and does not make every file
        // look unreadable.
        m.attr("_add_local_to_path")();
        // The behaviour engine's own reader and features, as the module on the path gives them.
        py::module_ engine = py::module_::import("ethology_engine");
        py::object points;
        try {
          points = engine.attr("load_track_points")(track_file);
        } catch (py::error_already_set& e) {
          // An interrupt or exit request is no unreadable file.
          if (!e.matches(PyExc_Exception)) throw;
          // None is the signal that load_group turns into a "skipped" entry.
          return py::none();
        }
        // Points and features are counted separately, so a file with enough points is still
        // dropped if fewer than 4 features come out of them.
        if (py::len(points) < 4) return py::none();
        py::object pair = engine.attr("build_frame_features")(points);
        // PySequence_GetItem returns a new reference, which the steal takes over without raising
        // the count again. On failure it returns null with a Python error pending, which the next
        // line throws.
        py::object features = py::reinterpret_steal<py::object>(PySequence_GetItem(pair.ptr(), 0));
        if (!features) throw py::error_already_set();
        if (py::len(features) < 4) return py::none();
        an::Kinematics k;
        // Converts as Python's float() does, so integers and NumPy scalars are accepted, while
        // None raises TypeError.
        const auto field = [](py::handle f, const char* name) { return py::float_(f.attr(name)).cast<double>(); };
        // Each feature adds one value to all five series, which keeps them equally long and
        // aligned by index.
        for (py::handle f : features) {
          k.speed.push_back(field(f, "speed_px_per_sec"));
          k.angular.push_back(field(f, "angular_speed_deg_per_sec"));
          k.x.push_back(field(f, "x"));
          k.y.push_back(field(f, "y"));
          k.time.push_back(field(f, "time_sec"));
        }
        // Derived from the time stamps: steps with a median of 0.04 s give 25 frames per second,
        // and a median that is not above 0 gives 30.
        k.fps = an::estimate_fps(k.time);
        k.n_frames = static_cast<std::int64_t>(k.speed.size());
        py::dict record = an::binding::kinematics_dict(k);
        // Replaces the empty text that kinematics_dict stored, as k.track_file is not set here.
        // The record thus carries the caller's own object, be it a str or a Path.
        record["track_file"] = track_file;
        return record;
      },
      py::arg("track_file"),
      "Load a .track file and return per-frame kinematic arrays.\n\n"
      "Returns None if the file has fewer than 4 usable frames.");
  m.def(
      "load_group",
      [m](py::handle track_files) {
        py::list records, errors;
        for (auto item : track_files) {
          // Looked up on the module at each call, so a load_kinematics replaced from Python takes
          // effect here. An exception it raises ends the whole group; only None counts as a skip.
          py::object k = m.attr("load_kinematics")(item);
          if (!k.is_none()) {
            records.append(k);
          } else {
            // Only the file name is kept: "a/b/rat1.track" gives "skipped: rat1.track".
            errors.append(py::str("skipped: ") +
                          py::str(py::module_::import("pathlib").attr("Path")(item).attr("name")));
          }
        }
        return py::make_tuple(records, errors);
      },
      py::arg("track_files"), "Load all valid tracks from a group. Returns (kinematics_list, error_list).");
  // The lambdas here and below take vectors, which pybind11 fills from Python sequences; the
  // shared functions then view them as spans for the length of the call.
  m.def(
      "_avg_rank", [](const std::vector<double>& v) { return an::avg_rank(v); }, py::arg("values"),
      "Average-rank assignment with tie handling.");
  m.def(
      "mann_whitney_u",
      [](const std::vector<double>& x, const std::vector<double>& y) {
        const auto r = an::mann_whitney_u(x, y);
        return py::make_tuple(r.u, r.p, r.r);
      },
      py::arg("x"), py::arg("y"), "Return (U, two-sided p-value, effect_r). Normal approximation, handles ties.");
  m.def("_norm_cdf", &an::norm_cdf, py::arg("z"));
  m.def(
      "cohens_d", [](const std::vector<double>& x, const std::vector<double>& y) { return an::cohens_d(x, y); },
      py::arg("x"), py::arg("y"),
      "Cohen's d effect size of group x against group y (lists of numbers): the difference of the means over the "
      "pooled standard deviation; 0.0 when either group has fewer than two values or no spread.");
  m.def(
      "fdr_correct", [](const std::vector<double>& p, double alpha) { return an::fdr_correct(p, alpha); },
      py::arg("p_values"), py::arg("alpha") = 0.05,
      "Benjamini-Hochberg adjusted p-values for a list of p-values, in the input order; alpha is the false discovery "
      "rate the caller compares them with. Returns a list of float.");
  m.def(
      "build_comparison_rows",
      [](const std::vector<std::string>& labels, const std::vector<std::vector<double>>& a,
         const std::vector<std::vector<double>>& b, double alpha) {
        const auto t = an::build_comparison_rows(labels, a, b, alpha);
        py::list rows;
        // Each row is converted to a Python object of its own; the count of significant rows goes
        // beside the list as the second tuple item.
        for (const auto& r : t.rows) rows.append(to_python(r));
        return py::make_tuple(rows, t.n_sig);
      },
      py::arg("labels"), py::arg("vals_a"), py::arg("vals_b"), py::arg("alpha") = 0.05,
      "Build a comparison table with Mann-Whitney + FDR for parallel arrays.");
  zorvela::binding::add_version(m);
}
