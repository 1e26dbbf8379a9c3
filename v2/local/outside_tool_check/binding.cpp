/*
 * Exposes the checker to Python and ties it to the import bridges' live objects. A call from
 * Python converts the path, finds the tool's group in the sets held as module attributes, runs the
 * C++ check with the interpreter lock released, and turns the JSON result into a dict whose
 * contract is the module's own map. The command line goes to the C++ main instead, which finds the
 * group in the bridges' C++ sets.
 */
#include "common/binding.h"
#include "common/module_init.h"
#include "outside_tool_check/check.h"

namespace py = pybind11;
namespace zb = zorvela::binding;
namespace otc = zorvela::outside_tool_check;

ZORVELA_MODULE_PASSING_ERRORS(outside_tool_check, m) {
  m.doc() = "Checks that an outside tool's exported result can be read by its import bridge.";
  // The bridges' readers fail with the interpreter's own kinds, imported alone too.
  zb::register_py_errors();
  zb::add_version(m);
  // Its JSON keeps non-ASCII names as they are, whatever the caller's locale.
  zb::utf8_standard_streams();
  // The groups and readers are the bridges' own objects, read at every call.
  zb::bind_services(m, {{"behaviour_import_bridge",
                         {"SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS", "SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS",
                          "_parse_behavior_discovery_import", "_parse_behavior_classification_import"}},
                        {"identity_import_bridge",
                         {"SUPPORTED_IDENTITY_IMPORT_TOOLS", "_parse_identity_rows", "_select_primary_identity"}},
                        {"pose_import_bridge", {"SUPPORTED_POSE_IMPORT_TOOLS", "_parse_imported_pose_frames"}}});
  m.attr("IDENTITY_CONTRACT") = zb::to_python(otc::IDENTITY_CONTRACT);
  m.attr("POSE_CONTRACT") = zb::to_python(otc::POSE_CONTRACT);
  m.attr("BEHAVIOR_CLASSIFICATION_CONTRACT") = zb::to_python(otc::BEHAVIOR_CLASSIFICATION_CONTRACT);
  m.attr("BEHAVIOR_DISCOVERY_CONTRACT") = zb::to_python(otc::BEHAVIOR_DISCOVERY_CONTRACT);
  m.def(
      "validate_external_tool_output",
      [module = py::object(m)](const std::string& tool_id, py::handle import_path) {
        const std::filesystem::path path = zb::path_text(import_path);
        const py::str id(tool_id);
        auto in = [&](const char* group) { return module.attr(group).contains(id); };
        std::optional<otc::ToolGroup> group;
        // The first match wins: identity, then pose, then behaviour, where a tool in both
        // behaviour sets is read as discovery. Without a match the group stays empty and the C++
        // call raises.
        if (in("SUPPORTED_IDENTITY_IMPORT_TOOLS")) group = otc::ToolGroup::identity;
        else if (in("SUPPORTED_POSE_IMPORT_TOOLS")) group = otc::ToolGroup::pose;
        else if (in("SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS") || in("SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS"))
          group = in("SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS") ? otc::ToolGroup::behavior_discovery
                                                           : otc::ToolGroup::behavior_classification;
        zorvela::json::Value r;
        {
          // All that comes from Python objects is read before this point, since none may be
          // touched until the lock is taken back at the end of the block, which also happens when
          // a reader throws.
          py::gil_scoped_release release;
          r = otc::validate_external_tool_output(tool_id, path, group);
        }
        py::object out = zb::to_python(r);
        // The detail carries the module's own contract map, not a copy of it.
        py::object detail = out["detail"];
        const auto kind = zorvela::json::text_member(r["detail"]["contract"], "kind");
        // The kind string links the converted copy to its module map, so a kind that matches none
        // leaves the copy in place.
        for (const char* name :
             {"IDENTITY_CONTRACT", "POSE_CONTRACT", "BEHAVIOR_CLASSIFICATION_CONTRACT", "BEHAVIOR_DISCOVERY_CONTRACT"})
          if (kind && py::str(module.attr(name)["kind"]).cast<std::string>() == *kind)
            detail["contract"] = module.attr(name);
        return out;
      },
      py::arg("tool_id"), py::arg("import_path"),
      "Reads the exported result at import_path with the import bridge of tool_id. Returns the validation result dict; "
      "the bridge's own failure passes unchanged and an unknown tool raises RuntimeError.");
  m.def(
      "main",
      []() {
        const std::string prog = zb::program_name("outside_tool_check");
        return zb::run_main([prog](const std::vector<std::string>& args) { return otc::main(args, prog); });
      },
      "Runs the module's command line with sys.argv; returns the exit status.");
}
