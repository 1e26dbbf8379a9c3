/*
 * Keeps one fixed table of plug-ins, builds the analysers from it on first use and answers list
 * and run requests. A run command first has its loosely typed JSON fields turned into C++ values
 * with Python's conversion rules and error texts, then goes through the same lookup as a direct
 * run_analyzer call. Values of the wrong kind raise exceptions, while missing fields, unknown ids
 * and unavailable analysers come back as failure documents.
 */
#include "analysis_registry/registry.h"

#include <functional>
#include <memory>
#include <utility>

#include "analyzers/autoencoder_analysis.h"
#include "analyzers/base.h"
#include "analyzers/hidden_state_analysis.h"
#include "analyzers/manifold_analysis.h"
#include "analyzers/motif_analysis.h"
#include "analyzers/spectral_analysis.h"
#include "base/pytype.h"
#include "base/pyvalue.h"
#include "base/utf8.h"
#include "common/py_error.h"
#include "common/pyrepr.h"

namespace zorvela::analysis_registry {

namespace an = zorvela::analyzers;
using json::Value;

namespace {

// Pairs an import name with the factory for its analyser, so names can be listed without making
// any object.
struct Plugin {
  const char* module;
  std::function<std::unique_ptr<an::BehaviorAnalyzer>()> make;
};

// Linked, not looked up by name in a folder: nothing in a writable place can
// stand in for an analyser.
const std::vector<Plugin>& plugins() {
  // The order here is the order of module_names(), of the listing and of the id search in
  // run_with.
  static const std::vector<Plugin> table = {
      {"spectral_analysis", [] { return std::make_unique<an::SpectralAnalysis>(); }},
      {"hidden_state_analysis", [] { return std::make_unique<an::HiddenStateAnalysis>(); }},
      {"manifold_analysis", [] { return std::make_unique<an::ManifoldAnalysis>(); }},
      {"motif_analysis", [] { return std::make_unique<an::MotifAnalysis>(); }},
      {"autoencoder_analysis", [] { return std::make_unique<an::AutoencoderAnalysis>(); }},
  };
  return table;
}

// Each factory has its own try, so one failure costs one entry and the rest keep their order.
// Availability is not asked here: an analyser with missing packages still loads and is listed.
std::vector<std::unique_ptr<an::BehaviorAnalyzer>> load_all() {
  std::vector<std::unique_ptr<an::BehaviorAnalyzer>> out;
  for (const auto& p : plugins()) {
    try {
      out.push_back(p.make());
    } catch (const std::exception&) {
      // A plug-in that cannot be made is simply absent from the list.
    }
  }
  return out;
}

std::string type_name(const Value& v) {
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  return "str";
}

// list(value) of a truthy value: its elements as they are. Whether each
// names a file is the analyser's business, after the refusals.
std::vector<Value> file_list(const Value& v) {
  // A falsy value such as null gives an empty list rather than an error; the command handler later
  // answers it with the "are required" refusal.
  if (!py::truthy(v)) return {};
  auto items = py::list_of(v);
  if (!items) throw pyerr::type_error("'" + type_name(v) + "' object is not iterable");
  return std::move(*items);
}

// Kept apart from file_list so that element types are checked only when the analyser is about to
// run. With ["a.csv", 3] the second element raises "expected str, bytes or os.PathLike object, not
// int".
std::vector<std::string> path_texts(const std::vector<Value>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!item.is_string()) throw pyerr::type_error("expected str, bytes or os.PathLike object, not " + type_name(item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The characters of a text, each its own text, as iterating it in Python gives.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // On bytes that do not decode, one byte is taken as a character, so the loop moves on and
    // ends. The text "é1" is three bytes but gives two entries.
    if (!utf8::next(text, i)) i = start + 1;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Accepts what Python's dict() would: an object as it is, or a list of pairs. For example [["a",
// 1], "bc"] becomes {"a": 1, "b": "c"}, and a falsy value becomes an empty object.
Value params_of(const Value& v) {
  if (!py::truthy(v)) return Value::object();
  if (v.is_object()) return v;
  // dict() walks a text's characters: each is a sequence of length 1.
  if (v.is_string()) throw pyerr::value_error("dictionary update sequence element #0 has length 1; 2 is required");
  if (v.is_array()) {
    Value out = Value::object();
    for (std::size_t i = 0; i < v.size(); ++i) {
      const Value& pair = v[i];
      if (pair.is_string()) {
        // A text of two characters is a key and its value, as dict() reads it.
        const auto chars = characters(pair.get<std::string>());
        // Counts characters, not bytes, so "é1" passes as a pair. "abc" at index 1 raises
        // "dictionary update sequence element #1 has length 3; 2 is required".
        if (chars.size() != 2)
          throw pyerr::value_error("dictionary update sequence element #" + std::to_string(i) + " has length " +
                                   std::to_string(chars.size()) + "; 2 is required");
        out[chars[0]] = chars[1];
        continue;
      }
      if (!pair.is_array())
        throw pyerr::type_error("cannot convert dictionary update sequence element #" + std::to_string(i) +
                                " to a sequence");
      if (pair.size() != 2)
        throw pyerr::value_error("dictionary update sequence element #" + std::to_string(i) + " has length " +
                                 std::to_string(pair.size()) + "; 2 is required");
      // Python would take a number as a dict key, but a JSON object holds text keys only, so such
      // a pair is refused.
      if (!pair[0].is_string()) throw std::invalid_argument("params keys must be text");
      // A repeated key overwrites the earlier value, as in dict().
      out[pair[0].get<std::string>()] = pair[1];
    }
    return out;
  }
  throw pyerr::type_error("'" + type_name(v) + "' object is not iterable");
}

// Only null means "no scale"; a 0 goes through the number conversion instead of counting as
// absent, unlike the falsy values of the other fields.
std::optional<double> scale_of(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    if (auto f = py::parse_decimal(v.get<std::string>())) return *f;
  } else if (auto f = py::to_float(v)) {
    return *f;
  }
  // Reached only when a conversion above gave nothing. A text gets a value error quoting it, other
  // kinds a type error naming the kind, such as 'list'.
  if (v.is_string())
    throw pyerr::value_error("could not convert string to float: " + pyrepr::repr_str(v.get<std::string>()));
  throw pyerr::type_error("float() argument must be a string or a real number, not '" + type_name(v) + "'");
}

}  // namespace

// Built once from the whole table, so it also names plug-ins whose factory failed and which
// registry() lacks.
const std::vector<std::string>& module_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& p : plugins()) n.emplace_back(p.module);
    return n;
  }();
  return names;
}

const std::vector<const an::BehaviorAnalyzer*>& registry() {
  // Must stay before view, whose initialiser reads it. Neither vector changes afterwards, so the
  // raw pointers hold for the life of the process. Initialisation of function statics is
  // thread-safe, which matters because the Python module calls in without the interpreter lock.
  static const std::vector<std::unique_ptr<an::BehaviorAnalyzer>> owned = load_all();
  static const std::vector<const an::BehaviorAnalyzer*> view = [] {
    std::vector<const an::BehaviorAnalyzer*> v;
    for (const auto& a : owned) v.push_back(a.get());
    return v;
  }();
  return view;
}

Value list_analyzers() {
  Value out = Value::array();
  for (const auto* a : registry()) out.push_back(a->to_meta());
  return out;
}

namespace {

// The first analyser of the id runs, or the refusal; the track lists are
// taken only once it is found and available.
template <class Tracks>
Value run_with(const std::string& analyzer_id, Tracks tracks, const Value& params,
               std::optional<double> pixels_per_cm) {
  for (const auto* a : registry()) {
    const an::Descriptors d = a->descriptors();
    if (d.id != analyzer_id) continue;
    // Checked before tracks() is called, so an unavailable analyser is refused with its install
    // command even if the file lists hold wrong elements.
    if (!a->is_available()) {
      std::string missing;
      // The separator goes in front of each name but the first, giving "a, b" for two packages.
      for (const auto& m : a->missing_packages()) missing += (missing.empty() ? "" : ", ") + m;
      return an::failure("Analyzer '" + d.name + "' is not available. Missing: " + missing +
                         ". Install: " + a->install_cmd());
    }
    // The callable lets each caller decide what producing the lists means: a plain copy for
    // run_analyzer, a type check that may throw for the command.
    const auto [files_a, files_b] = tracks();
    return a->analyze(files_a, files_b, params, pixels_per_cm);
  }
  return an::failure("Unknown analyzer id: '" + analyzer_id + "'");
}

}  // namespace

// The lists are already text here, so nothing is converted, and empty ones reach the analyser
// instead of being refused.
Value run_analyzer(const std::string& analyzer_id, const std::vector<std::string>& track_files_a,
                   const std::vector<std::string>& track_files_b, const Value& params,
                   std::optional<double> pixels_per_cm) {
  return run_with(
      analyzer_id, [&] { return std::pair(track_files_a, track_files_b); }, params, pixels_per_cm);
}

Value handle_analyzer_command(const std::string& command, const Value& request) {
  if (command == "behavior.analyzers.list") {
    Value out = Value::object();
    out["ok"] = true;
    out["analyzers"] = list_analyzers();
    return out;
  }
  if (command == "behavior.analyzers.run") {
    const Value& id_value = json::member(request, "analyzer_id");
    // A falsy id, such as null or an empty text, becomes "" and meets the "analyzer_id is
    // required" refusal below.
    const std::string analyzer_id = py::truthy(id_value) ? an::value_text(id_value) : "";
    const auto files_a = file_list(json::member(request, "track_files_a"));
    const auto files_b = file_list(json::member(request, "track_files_b"));
    const Value params = params_of(json::member(request, "params"));
    // All fields are converted before the first refusal, so a pixels_per_cm of "abc" raises even
    // when analyzer_id is missing too.
    const auto scale = scale_of(json::member(request, "pixels_per_cm"));
    if (analyzer_id.empty()) return an::failure("analyzer_id is required");
    if (files_a.empty() || files_b.empty()) return an::failure("track_files_a and track_files_b are required");
    // Capturing the lists by reference is enough, because run_with calls the lambda before it
    // returns.
    return run_with(
        analyzer_id, [&] { return std::pair(path_texts(files_a), path_texts(files_b)); }, params, scale);
  }
  return an::failure("unknown analyzers command: " + command);
}

}  // namespace zorvela::analysis_registry
