/*
 * Checks an exported result by running the import readers on it and describing what they return;
 * an exception from a reader means the result cannot be used. Control goes from main, which tidies
 * the arguments and tests the path, to the two-argument validate_external_tool_output, which finds
 * the tool's group, and on to the three-argument one, which runs the group's check and wraps its
 * detail. A caller that already knows the group enters at the last step. Only main turns
 * exceptions into an error result, the functions below it let them through.
 */
#include "outside_tool_check/check.h"

#include <iostream>
#include <set>
#include <stdexcept>

#include "base/path_id.h"
#include "base/text.h"
#include "behaviour_import_bridge/behaviour_import.h"
#include "common/argparse.h"
#include "identity_import_bridge/identity_import.h"
#include "pose_import_bridge/pose_import.h"
#include "pose_import_bridge/pose_selection.h"

namespace zorvela::outside_tool_check {

namespace sfs = std::filesystem;
using json::Value;

// The contracts describe the accepted input for the reader of a result; no check here consults
// them. Each kind must stay different from the others, because the Python binding finds its own
// map for a result by that string.
const Value IDENTITY_CONTRACT = {
    {"kind", "identity_import"},
    {"accepted_formats",
     {"CSV with frame, identity/track_id, x, y and optional score/confidence columns",
      "JSON array of rows with frame, identity/track_id, x and y fields",
      "NumPy .npy/.npz trajectory arrays shaped frames x identities x coordinates or stored under a trajectories key",
      "Per-fish NPZ exports or a directory containing *_fish*.npz files"}},
    {"required_fields", {"frame", "identity or track_id", "x", "y", "or compatible trajectory array"}}};

const Value POSE_CONTRACT = {{"kind", "pose_import"},
                             {"accepted_formats",
                              {"Long CSV with frame, node/bodypart/keypoint, x, y and optional z/score/instance",
                               "Wide CSV with frame and point_x/point_y/point_z/point_score columns",
                               "Keypoint analysis .h5/.hdf5 with tracks, node_names and optional track_names",
                               "Markerless-pose multi-header CSV for keypoint imports",
                               "Markerless-pose pandas .h5/.hdf5 MultiIndex output for keypoint imports",
                               "Volumetric 3D .mat, .h5 or .hdf5 prediction arrays for 3D pose imports"}},
                             {"required_fields", {"frame", "point name or wide point columns", "x", "y"}}};

// Value::array spells out the one-entry list, so required_fields stays an array here as it is in
// the longer contracts.
const Value BEHAVIOR_CLASSIFICATION_CONTRACT = {
    {"kind", "behavior_classification_import"},
    {"accepted_formats",
     {"CSV with label/event/behavior/class and optional frame/count/score",
      "Wide CSV with one-hot classifier columns or *_probability columns", "JSON rows with label/event/behavior/class",
      "JSON object with label_counts"}},
    {"required_fields", Value::array({"label or event or behavior or class"})}};

const Value BEHAVIOR_DISCOVERY_CONTRACT = {
    {"kind", "behavior_discovery_import"},
    {"accepted_formats",
     {"CSV with pattern_id/motif_id/syllable/state_id/cluster_id and optional count/frame",
      "JSON rows with pattern_id/motif_id/syllable/state_id/cluster_id", "JSON object with pattern_counts"}},
    {"required_fields", Value::array({"pattern_id or motif_id or syllable or state_id or cluster_id"})}};

namespace {

// Text goes into a summary sentence without quotes, anything else as its JSON form, so a count of
// 25 gives 25 and a missing member gives null.
std::string plain(const Value& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

// Returns a copy, and gives null both for a missing key and for a value that is no object, so
// callers need no check of their own.
Value member_or_null(const Value& m, const char* key) {
  return m.is_object() && m.contains(key) ? m.at(key) : Value(nullptr);
}

// Blank text counts as missing: " MARS " becomes "MARS", while "  " gives nullopt.
std::optional<std::string> normalize_text(const std::string& s) {
  std::string t(text::py_strip(s));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

Value _validate_identity(const std::string& tool_id, const sfs::path& import_path) {
  namespace iib = identity_import_bridge;
  // The reader throws on a format it does not support, so reaching the next line already means the
  // file could be read.
  const iib::IdentityParse parsed = iib::_parse_identity_rows(import_path);
  const iib::PrimaryIdentity primary = iib::_select_primary_identity(parsed.rows);
  Value lengths = Value::object();
  for (const auto& [id, n] : primary.counts) lengths[id] = n;
  Value d = Value::object();
  d["contract"] = IDENTITY_CONTRACT;
  d["import_format"] = member_or_null(parsed.metadata, "import_format");
  d["row_count"] = static_cast<std::int64_t>(parsed.rows.size());
  d["identity_count"] = static_cast<std::int64_t>(primary.counts.size());
  d["selected_identity_id"] = primary.identity_id;
  d["identity_lengths"] = std::move(lengths);
  d["summary"] = tool_id + " output is valid: " + std::to_string(parsed.rows.size()) + " rows, " +
                 std::to_string(primary.counts.size()) + " identities, primary " + primary.identity_id + ".";
  return d;
}

// Describes the frames the pose reader returns and refuses a result without frames. The counts
// come from one pass over the frames, with a set that holds each label once and in sorted order,
// which is also the order of point_names.
Value _validate_pose(const std::string& tool_id, const sfs::path& import_path) {
  const auto parsed = pose_import_bridge::_parse_imported_pose_frames(import_path, tool_id);
  // A result without a single frame imports nothing, so it is no valid output.
  if (parsed.frames.empty()) throw std::runtime_error(tool_id + " output holds no frame with a usable point.");
  std::set<std::string> labels;
  std::size_t max_points = 0;
  std::int64_t with_z = 0;
  for (const auto& frame : parsed.frames) {
    // The copy needs a name of its own, since the iterators below must come from one object that
    // outlives the loop. A frame whose points are no object adds nothing here but still counts in
    // frame_count.
    const Value points = member_or_null(frame, "points");
    if (!points.is_object()) continue;
    // The largest single frame is kept apart from the number of labels: one frame with only head
    // and one with only tail give max_point_count 1 and point_count 2.
    max_points = std::max(max_points, points.size());
    for (auto it = points.begin(); it != points.end(); ++it) labels.insert(it.key());
    // A frame counts once, at its first point with a z that is not null. With head at z 3 and tail
    // without z in frame 1, and head without z in frame 2, the total is 1.
    for (const auto& p : points)
      if (p.is_object() && p.contains("z") && !p.at("z").is_null()) {
        ++with_z;
        break;
      }
  }
  const auto frames = parsed.frames.size();
  Value d = Value::object();
  d["contract"] = POSE_CONTRACT;
  d["import_format"] = member_or_null(parsed.metadata, "import_format");
  d["selected_instance_strategy"] = member_or_null(parsed.metadata, "selected_instance_strategy");
  d["frame_count"] = static_cast<std::int64_t>(frames);
  d["point_count"] = static_cast<std::int64_t>(labels.size());
  d["max_point_count"] = static_cast<std::int64_t>(max_points);
  d["frames_with_world_z"] = with_z;
  d["has_world_z"] = with_z > 0;
  d["point_names"] = Value(std::vector<std::string>(labels.begin(), labels.end()));
  d["summary"] = tool_id + " output is valid: " + std::to_string(frames) + " frames, " + std::to_string(labels.size()) +
                 " point labels" +
                 (with_z ? ", " + std::to_string(with_z) + " frames with world_z." : std::string("."));
  return d;
}

namespace {

Value behavior_detail(const std::string& tool_id, const sfs::path& import_path, bool discovery) {
  namespace bib = behaviour_import_bridge;
  const Value summary = discovery ? bib::_parse_behavior_discovery_import(import_path, tool_id)
                                  : bib::_parse_behavior_classification_import(import_path, tool_id);
  Value d = Value::object();
  d["contract"] = discovery ? BEHAVIOR_DISCOVERY_CONTRACT : BEHAVIOR_CLASSIFICATION_CONTRACT;
  // The reader's members follow the contract, and the sentence is set after them, so it replaces a
  // summary member the reader may have returned.
  for (auto it = summary.begin(); it != summary.end(); ++it) d[it.key()] = it.value();
  d["summary"] =
      discovery
          ? tool_id + " discovery output is valid: " + plain(member_or_null(summary, "pattern_frame_count")) +
                " frames, dominant pattern " + plain(member_or_null(summary, "dominant_pattern_label")) + "."
          : tool_id + " classification output is valid: " + plain(member_or_null(summary, "classified_frame_count")) +
                " frames, dominant label " + plain(member_or_null(summary, "dominant_label")) + ".";
  return d;
}

}  // namespace

// Any tool outside the discovery set is read as classification, even one in no set. The general
// entry point does not come through here, as it has already settled the group.
Value _validate_behavior(const std::string& tool_id, const sfs::path& import_path) {
  return behavior_detail(tool_id, import_path,
                         behaviour_import_bridge::SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS.count(tool_id) > 0);
}

namespace {

// A path as Python writes it, and its final name (none for "/" or ".").
std::string path_text(const sfs::path& path) { return pure_path_text(path.string()); }
std::string final_name(const sfs::path& path) {
  // For a bare name rfind finds no slash and returns npos, which wraps to 0 when 1 is added, so
  // the whole text is returned. "D/empty" gives "empty".
  const std::string text = path_text(path);
  if (text == "." || text.back() == '/') return "";
  return text.substr(text.rfind('/') + 1);
}

}  // namespace

Value validate_external_tool_output(const std::string& tool_id, const sfs::path& import_path) {
  namespace bib = behaviour_import_bridge;
  std::optional<ToolGroup> group;
  // The order decides for a tool listed in more than one set and matches the order the Python
  // binding uses. A tool in no set leaves the group empty for the overload below to refuse.
  if (identity_import_bridge::SUPPORTED_IDENTITY_IMPORT_TOOLS.count(tool_id)) group = ToolGroup::identity;
  else if (pose_import_bridge::SUPPORTED_POSE_IMPORT_TOOLS.count(tool_id)) group = ToolGroup::pose;
  else if (bib::SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS.count(tool_id)) group = ToolGroup::behavior_discovery;
  else if (bib::SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS.count(tool_id)) group = ToolGroup::behavior_classification;
  return validate_external_tool_output(tool_id, import_path, group);
}

Value validate_external_tool_output(const std::string& tool_id, const sfs::path& import_path,
                                    std::optional<ToolGroup> group) {
  Value detail;
  const char* mode;
  // Refuses an unknown tool before the path is read at all, so the message names the tool and not
  // the file.
  if (!group) throw std::runtime_error("No Zorvela output validator is registered for " + tool_id + ".");
  if (*group == ToolGroup::identity) {
    mode = "external_identity_import";
    detail = _validate_identity(tool_id, import_path);
  } else if (*group == ToolGroup::pose) {
    mode = "external_pose_import";
    detail = _validate_pose(tool_id, import_path);
  } else {
    // Both behaviour groups share this branch and this mode; the contract in the detail tells them
    // apart.
    mode = "external_behavior_import";
    detail = behavior_detail(tool_id, import_path, *group == ToolGroup::behavior_discovery);
  }
  Value r = Value::object();
  r["tool_id"] = tool_id;
  r["mode"] = mode;
  // This is true whenever the function returns, because each failure leaves it as an exception.
  r["valid"] = true;
  r["import_path"] = path_text(import_path);
  r["file_name"] = final_name(import_path);
  r["detail"] = std::move(detail);
  return r;
}

int main(const std::vector<std::string>& args, const std::string& prog) {
  namespace ap = argparse;
  ap::ArgumentParser p(prog);
  p.add_argument(ap::Argument::option({"--tool-id"}).required_option());
  p.add_argument(ap::Argument::option({"--import-path"}).required_option());
  ap::Namespace ns;
  // A status here means the parser has ended the run, as when an option is missing, and no JSON
  // line follows.
  if (auto status = p.parse_or_exit(args, ns)) return *status;
  // Lower case is applied on the command line only, so Keypoint_MoSeq is found here, while a
  // Python caller must pass the id exactly as it is listed.
  const std::string tool_id = text::py_lower(normalize_text(ns.str("tool_id")).value_or(""));
  const auto raw = normalize_text(ns.str("import_path"));
  Value out;
  if (tool_id.empty()) {
    out = {{"valid", false}, {"error", "Missing tool id."}};
  } else if (!raw) {
    out = {{"tool_id", tool_id}, {"valid", false}, {"error", "Missing import path."}};
  } else {
    const sfs::path path(pure_path_text(*raw));
    std::error_code ec;
    // With the error_code forms a path that cannot be examined counts as absent instead of
    // throwing outside the try below. Directories pass because some identity exports are folders.
    if (!sfs::is_regular_file(path, ec) && !sfs::is_directory(path, ec)) {
      out = {{"tool_id", tool_id},
             {"valid", false},
             {"import_path", path.string()},
             {"error", "Import path does not point to an existing file or directory."}};
    } else {
      try {
        out = validate_external_tool_output(tool_id, path);
      } catch (const std::exception& e) {
        std::string message = e.what();
        // An error without text still gets a message, so the error member is not left empty.
        if (message.empty()) message = "RuntimeError()";
        out = {{"tool_id", tool_id},
               {"valid", false},
               {"import_path", path_text(path)},
               {"file_name", final_name(path)},
               {"error", message}};
      }
    }
  }
  // One line as the desktop reads it: ", " and ": ", text outside ASCII as it is.
  json::WriteOptions line = json::python_default();
  line.ensure_ascii = false;
  std::cout << json::dumps(out, line) << "\n" << std::flush;
  // An invalid result also exits with 0; the verdict is in the valid member, and another status
  // comes only from argument parsing.
  return 0;
}

}  // namespace zorvela::outside_tool_check
