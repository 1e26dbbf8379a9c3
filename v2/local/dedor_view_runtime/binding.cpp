#include <signal.h>

#include <filesystem>

#include "common/binding.h"
#include "dedor_view_runtime/passes.h"
#include "dedor_view_runtime/review.h"
#include "dedor_view_runtime/run.h"

namespace dv = zorvela::dedor_view_runtime;
namespace binding = zorvela::binding;
namespace json = zorvela::json;
namespace py = pybind11;

namespace {

// Runs a whole-video pass on the caller's identities (records with `rows`, or
// the document's track mappings). The passes change rows in place, so every
// entry a pass wrote goes back into the caller's own row dict, also when the
// pass fails part-way; entries it left alone keep their Python objects.
template <class Pass>
py::object run_on_rows(const py::sequence& identities, Pass&& pass) {
  std::vector<dv::IdentityState> states;
  std::vector<std::pair<py::object, json::Value>> originals;
  // Only a pair of identities is ever read.
  if (py::len(identities) != 2) {
    std::vector<dv::IdentityState> none(py::len(identities));
    return binding::to_python(pass(none));
  }
  for (const py::handle identity : identities) {
    const py::object rows =
        py::hasattr(identity, "rows") ? py::object(identity.attr("rows")) : py::object(identity["rows"]);
    dv::IdentityState& state = states.emplace_back();
    for (const py::handle row : rows) {
      json::Value value = binding::from_python(row);
      state.rows.push_back(std::make_shared<json::Value>(value));
      originals.emplace_back(py::reinterpret_borrow<py::object>(row), std::move(value));
    }
  }
  auto write_back = [&] {
    std::size_t k = 0;
    for (const auto& state : states)
      for (const auto& row : state.rows) {
        const auto& [object, before] = originals[k++];
        if (!py::isinstance<py::dict>(object) || !row->is_object()) continue;
        for (auto it = row->begin(); it != row->end(); ++it) {
          const auto old = before.find(it.key());
          if (old == before.end() || *old != it.value()) object[py::str(it.key())] = binding::to_python(it.value());
        }
      }
  };
  json::Value result;
  try {
    result = pass(states);
  } catch (...) {
    write_back();
    throw;
  }
  write_back();
  return binding::to_python(result);
}

}  // namespace

PYBIND11_MODULE(dedor_view_runtime, m) {
  m.doc() = "Track a small shoal jointly in a synchronised side/top video pair";
  binding::register_py_errors();
  m.attr("RUNTIME_ID") = dv::RUNTIME_ID;
  m.attr("ARTIFACT_SCHEMA") = dv::ARTIFACT_SCHEMA;

  m.def(
      "run_multiview_school_tracking",
      [](py::object side_video, py::object top_video, py::object output_json, py::object side_overlay,
         py::object top_overlay, std::int64_t expected_animals, bool mirrored_x, std::int64_t background_samples,
         double processing_scale, py::object unity_scenario_json, bool blind_identity_colours,
         bool use_optical_flow_identity, py::object center_model, double center_confidence) {
        dv::RunOptions o;
        o.side_video = binding::path_text(side_video);
        o.top_video = binding::path_text(top_video);
        o.output_json = binding::path_text(output_json);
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
        zorvela::json::Value document;
        {
          py::gil_scoped_release release;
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
        return binding::to_python(
            dv::load_colour_identity_profiles(binding::optional_fspath(scenario_path), expected_animals));
      },
      py::arg("scenario_path"), py::arg("expected_animals"));

  m.def(
      "reconcile_two_view_identity_mapping",
      [](const py::sequence& identities, std::int64_t side_width, std::int64_t side_height, std::int64_t top_width,
         std::int64_t top_height, bool mirrored_x, double transition_penalty) {
        const dv::ViewSizes sizes{side_width, side_height, top_width, top_height, mirrored_x};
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
        return run_on_rows(identities, [&](std::vector<dv::IdentityState>& states) {
          return dv::stabilize_two_identity_view_branches(states, view, width, height);
        });
      },
      py::arg("identities"), py::arg("view"), py::arg("width"), py::arg("height"),
      "Keeps or exchanges the two identities' observations of one view (\"side\" or \"top\") frame by frame, by "
      "constant-velocity prediction and appearance, so each keeps its own branch; the rows are changed in place. "
      "Returns the summary dict.");

  // argparse names the program after sys.argv[0]; read it before handing over.
  m.def(
      "main",
      []() {
        const std::string prog = binding::program_name("dedor_view_runtime");
        // Python's SIGINT handler only notes the signal for the interpreter,
        // which does not run again before the whole run returns: an interrupt
        // ends the run as SIGTERM does (the document is written only whole).
        struct InterruptEnds {
          struct sigaction previous {};
          InterruptEnds() {
            struct sigaction ends {};
            ends.sa_handler = SIG_DFL;
            sigemptyset(&ends.sa_mask);
            ::sigaction(SIGINT, &ends, &previous);
          }
          ~InterruptEnds() { ::sigaction(SIGINT, &previous, nullptr); }
        } interrupt_ends;
        return binding::run_main([prog](const std::vector<std::string>& args) { return dv::main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
  binding::add_version(m);
}
