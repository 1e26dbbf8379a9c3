/*
 * Exposes the comparison of two track groups to Python, along with the single steps it is built
 * from. Arguments are turned into native vectors or JSON while the interpreter lock is held, the
 * engine works on those, and the result is turned back into Python objects. The full analysis runs
 * with the lock released and takes it again for each track file, because frames come from a Python
 * module whose readers may have been replaced. Whether NumPy can be imported picks the numeric
 * back end for the analysis, for normalisation and for the general k-means entry.
 */
#include "common/binding.h"
#include "common/os_error_binding.h"
#include "ethology_engine/features.h"
#include "group_ethology/group_ethology.h"

namespace ge = zorvela::group_ethology;
namespace eth = zorvela::ethology;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

// The back ends are chosen afresh on every call: only a failure to load the
// array library sends a call to the plain one.
bool array_library_loads() {
  try {
    py::module_::import("numpy");
    return true;
  } catch (py::error_already_set& e) {
    // ImportError also covers its subclass ModuleNotFoundError. Any other error raised while the
    // import runs goes on to the caller, so a broken installation does not quietly switch the
    // arithmetic to double precision.
    if (e.matches(PyExc_ImportError)) return false;
    throw;
  }
}

// Frame records are read by their fields, whatever object carries them.
std::vector<eth::FrameFeature> frames_of(py::iterable window) {
  // Needs the interpreter lock throughout, since every field is a Python attribute lookup. A
  // missing attribute or a value that will not convert ends the whole read with an exception; no
  // partial list is returned.
  std::vector<eth::FrameFeature> out;
  for (auto item : window) {
    eth::FrameFeature f;
    f.time_sec = item.attr("time_sec").cast<double>();
    f.x = item.attr("x").cast<double>();
    f.y = item.attr("y").cast<double>();
    f.speed_px_per_sec = item.attr("speed_px_per_sec").cast<double>();
    f.angular_speed_deg_per_sec = item.attr("angular_speed_deg_per_sec").cast<double>();
    f.state_label = eth::intern_label(item.attr("state_label").cast<std::string>());
    out.push_back(f);
  }
  return out;
}

// The behaviour engine is the module of that name, found when a track is read
// and not when this module loads. Its own readers run without the
// interpreter; readers put on the module in their place are called as they are.
bool engine_own(py::handle reader, const char* name) {
  // The type check comes first, so a replacement written as a Python function is turned down
  // before its names are read.
  return PyCFunction_Check(reader.ptr()) &&
         py::str(reader.attr("__module__")).cast<std::string>() == "ethology_engine" &&
         py::str(reader.attr("__name__")).cast<std::string>() == name;
}

std::vector<eth::FrameFeature> engine_frames(py::handle track_file) {
  py::object engine = py::module_::import("ethology_engine");
  py::object load = engine.attr("load_track_points");
  py::object build = engine.attr("build_frame_features");
  // Both readers must be the engine's own. If just one has been replaced, the two are called
  // through Python, so that the replacement sees or supplies the data in between.
  if (engine_own(load, "load_track_points") && engine_own(build, "build_frame_features")) {
    // The path is read from the Python object before the lock is released. The release guard sits
    // in this inner block, so the lock is held again when the module and function handles above
    // are dropped.
    const std::string path = binding::path_text(track_file);
    py::gil_scoped_release release;
    return ge::linked_engine_frames(path);
  }
  py::object built = build(load(track_file));
  // Only the first element of what the builder returns is used, and it must be an iterable of
  // frame records.
  return frames_of(built[py::int_(0)]);
}

// For a run: a failure of one file becomes that file's error record, in the
// words Python gives it.
ge::FrameSource engine_frame_source() {
  return [](const std::string& track_file) {
    // The analysis calls this with the lock released. The guard stands outside the try block so
    // that the handler below can still use Python objects.
    py::gil_scoped_acquire gil;
    try {
      return engine_frames(py::str(track_file));
    } catch (py::error_already_set& e) {
      // Only the text of the exception value is kept: ValueError("bad header") becomes "bad
      // header", without type name or traceback. Native exceptions are not caught here and reach
      // extract_group with their own type.
      throw std::runtime_error(py::str(e.value()).cast<std::string>());
    }
  };
}

std::vector<ge::Vector> vectors_of(py::iterable rows) {
  std::vector<ge::Vector> out;
  for (auto row : rows) out.push_back(row.cast<ge::Vector>());
  return out;
}

py::tuple clustering_tuple(const ge::Clustering& c) {
  return py::make_tuple(py::cast(c.assignments), py::cast(c.centroids));
}

}  // namespace

PYBIND11_MODULE(group_ethology, m) {
  m.doc() = "Windowed comparison of two groups of tracks with micropatterns and corrected statistics";
  zorvela::binding::add_os_error_translator();
  py::list names;
  for (const char* n : ge::FEATURE_NAMES) names.append(n);
  m.attr("FEATURE_NAMES") = names;
  m.attr("N_FEATURES") = ge::N_FEATURES;

  m.def(
      "run_group_analysis",
      [](py::handle request) {
        // Request and back end choice are settled before the lock is released, because both need
        // Python. The reply is declared outside the inner block so that it outlives the release
        // and is converted with the lock held.
        const json::Value r = binding::from_python(request);
        const bool array_library = array_library_loads();
        json::Value reply;
        {
          py::gil_scoped_release release;
          reply = ge::run_group_analysis(r, array_library, engine_frame_source());
        }
        return binding::to_python(reply);
      },
      py::arg("request"),
      "Compares two groups of tracks (the request dict names their track files and the window and threshold settings): "
      "per-window measures, micropatterns and corrected statistics. Returns the result dict.");
  m.def(
      "_extract_window_vector",
      [](py::iterable window, double speed_scale) { return ge::extract_window_vector(frames_of(window), speed_scale); },
      py::arg("window"), py::arg("speed_scale") = 1.0);
  m.def(
      "_extract_track_windows",
      [](py::handle track_file, std::optional<double> pixels_per_cm, double window_sec, double step_sec) {
        // The source ignores the path text it is given and reads the original object, so a
        // replaced reader receives just what the caller passed. The handle is borrowed, which
        // holds because the argument lives as long as this call.
        return binding::to_python(
            ge::extract_track_windows(binding::path_text(track_file), pixels_per_cm, window_sec, step_sec,
                                      [track_file](const std::string&) { return engine_frames(track_file); }));
      },
      py::arg("track_file"), py::arg("pixels_per_cm"), py::arg("window_sec"), py::arg("step_sec"));
  m.def(
      "_describe_cluster",
      [](const std::vector<double>& centroid) {
        // Ten values raise IndexError; more than eleven are accepted and passed on whole.
        if (centroid.size() < ge::N_FEATURES) throw py::index_error("list index out of range");
        return ge::describe_cluster(centroid);
      },
      py::arg("centroid"));
  m.def("_norm_cdf", &ge::norm_cdf, py::arg("z"));
  m.def(
      "mann_whitney_u",
      [](const std::vector<double>& x, const std::vector<double>& y) {
        auto r = ge::mann_whitney_u(x, y);
        return py::make_tuple(r.u, r.p_value, r.effect_r);
      },
      py::arg("x"), py::arg("y"),
      "The Mann-Whitney U test of x against y (lists of numbers). Returns (U, p-value, effect size r).");
  m.def(
      "cohens_d", [](const std::vector<double>& x, const std::vector<double>& y) { return ge::cohens_d(x, y); },
      py::arg("x"), py::arg("y"),
      "Cohen's d effect size of x against y (lists of numbers): the difference of the means over the pooled standard "
      "deviation.");
  // The lambda takes a vector, which pybind11 can fill from a list, and lends it as a span for the
  // length of the call.
  m.def(
      "fdr_correct", [](const std::vector<double>& p) { return ge::fdr_correct(p); }, py::arg("pvalues"),
      "Benjamini-Hochberg adjusted p-values for a list of p-values, in the input order, as a list of float.");
  m.def(
      "_normalize_pool",
      [](py::iterable raw) {
        const auto vectors = vectors_of(raw);
        auto n = array_library_loads() ? ge::normalize_pool(vectors) : ge::normalize_pool_plain(vectors);
        return py::make_tuple(py::cast(n.normed), py::cast(n.means), py::cast(n.stds));
      },
      py::arg("raw"));
  m.def(
      "_kmeans",
      [](py::iterable vectors, std::int64_t k, std::int64_t n_init, std::int64_t max_iter, std::int64_t seed) {
        return clustering_tuple(ge::kmeans(vectors_of(vectors), k, n_init, max_iter, seed, array_library_loads()));
      },
      py::arg("vectors"), py::arg("k"), py::arg("n_init") = 8, py::arg("max_iter") = 150, py::arg("seed") = 42);
  // The array library is part of this runtime; its handle is accepted and not needed.
  m.def(
      "_kmeans_numpy",
      [](py::iterable vectors, std::int64_t k, std::int64_t n_init, std::int64_t max_iter, std::int64_t seed,
         py::handle) { return clustering_tuple(ge::kmeans_numpy(vectors_of(vectors), k, n_init, max_iter, seed)); },
      py::arg("vectors"), py::arg("k"), py::arg("n_init"), py::arg("max_iter"), py::arg("seed"), py::arg("np"));
  // Unlike _kmeans, this entry and _kmeans_numpy do not lower k to the number of vectors: three
  // vectors with k = 5 give three centroids there and five here.
  m.def(
      "_kmeans_pure",
      [](py::iterable vectors, std::int64_t k, std::int64_t n_init, std::int64_t max_iter, std::int64_t seed) {
        return clustering_tuple(ge::kmeans_pure(vectors_of(vectors), k, n_init, max_iter, seed));
      },
      py::arg("vectors"), py::arg("k"), py::arg("n_init"), py::arg("max_iter"), py::arg("seed"));
  m.def(
      "_sq_dist", [](const std::vector<double>& a, const std::vector<double>& b) { return ge::sq_dist(a, b); },
      py::arg("a"), py::arg("b"));
  binding::add_version(m);
}
