/*
 * Decides which outside pose tool a task has chosen and finds the result file that belongs to its
 * video. The choice comes from the task's backend id or, failing that, from the slots of its tool
 * plan. The search walks a list of candidate paths, configured ones first and folders beside the
 * video after them, and tries strict name matches before loose ones in each folder. A ResultSearch
 * carries the patterns and hooks that vary between kinds of result, so the same walk can serve
 * different imports. Listings are sorted, which makes the pick independent of the order the file
 * system returns.
 */
#include "pose_import_bridge/pose_selection.h"

#include <fnmatch.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "base/text.h"
#include "common/py_error.h"
#include "common/pypath.h"
#include "common/pyrepr.h"
#include "common/task_values.h"
#include "freeswim_bridge/run_config.h"

namespace zorvela::pose_import_bridge {

using task_values::member;

namespace sfs = std::filesystem;
namespace tv = task_values;

// Ids are compared as whole strings with no case folding here, so an entry must have the spelling
// that the normalized task text has.
const std::set<std::string> SUPPORTED_POSE_IMPORT_TOOLS = {"deeplabcut", "anipose", "sleap",
                                                           "dannce",     "apt",     "zebrazoom"};

namespace {

bool supported(const std::optional<std::string>& id) { return id && SUPPORTED_POSE_IMPORT_TOOLS.count(*id); }

// The order is a preference, since the search tries one name against the whole folder before it
// goes on to the next. For "sleap", fish1.csv therefore beats fish1.h5 when both lie in one
// folder.
std::vector<std::string> exact_suffixes(const std::string& tool) {
  std::vector<std::string> s = {".csv", "_" + tool + ".csv", ".analysis.csv", "_analysis.csv"};
  if (tool == "deeplabcut" || tool == "sleap")
    s.insert(s.end(), {".h5", ".hdf5", ".analysis.h5", "_" + tool + ".h5", "_" + tool + ".hdf5"});
  else if (tool == "dannce") s.insert(s.end(), {".mat", "_" + tool + ".mat", ".h5", ".hdf5"});
  else if (tool == "zebrazoom") s.insert(s.end(), {".zebrazoom.csv", ".zebrazoom_pose.csv"});
  return s;
}

// Bytes from 0x80 up are parts of multi-byte UTF-8 characters; counting them as letters keeps
// "fish1é" from passing as "fish1" plus a separator.
bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;  // letters of other alphabets
}

}  // namespace

// A folder that cannot be opened gives an empty list, and an error midway keeps what was read so
// far. The order is whatever the file system gives, so callers sort.
std::vector<sfs::path> folder_entries(const sfs::path& folder) {
  std::vector<sfs::path> out;
  std::error_code ec;
  for (sfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// Searches all levels below the folder and compares the last path component alone, so a subfolder
// whose name fits the pattern is listed as well. The result is sorted by path_less.
std::vector<sfs::path> tree_matches(const sfs::path& folder, const std::string& pattern) {
  std::vector<sfs::path> out;
  std::error_code ec;
  sfs::recursive_directory_iterator it(folder, sfs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (name_matches(it->path().filename().string(), pattern)) out.push_back(it->path());
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

// Compares component by component, not as one string. "a/b" sorts before "a-b" because "a" is
// shorter than "a-b", although as plain text '-' comes before '/'.
bool path_less(const sfs::path& a, const sfs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const sfs::path& x, const sfs::path& y) { return x.native() < y.native(); });
}

// FNM_NOESCAPE makes a backslash an ordinary character. No flag protects a leading dot, so "*.csv"
// also matches ".csv"; case does count, so it does not match "A.CSV".
bool name_matches(const std::string& name, const std::string& pattern) {
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
}

// The backend id has the first say: "zorvela" means no import at all, even if the plan selects a
// tool, and a supported id is returned without reading the plan. Any other value falls through to
// the plan's slots, where the first selected pose slot with a supported tool wins.
std::optional<std::string> get_selected_pose_import_tool(const json::Value& task_data) {
  const auto backend = tv::normalize_text(member(task_data, "tracking_backend_id"));
  if (backend == "zorvela") return std::nullopt;
  if (supported(backend)) return backend;
  const json::Value plan = tv::safe_json_loads(member(task_data, "external_tool_plan_json"));
  if (!plan.is_object()) return std::nullopt;
  // A missing key walks as an empty list; a null, number or boolean fails the
  // call, and so does a taskSlot that is a list or a mapping (no set member).
  if (!plan.contains("slots")) return std::nullopt;
  const json::Value& slots = tv::walkable(plan["slots"]);
  if (!slots.is_array()) return std::nullopt;
  for (const auto& slot : slots) {
    if (!slot.is_object()) continue;
    const json::Value& task_slot = member(slot, "taskSlot");
    if (task_slot.is_array() || task_slot.is_object())
      throw pyerr::type_error(std::string("unhashable type: '") + (task_slot.is_array() ? "list" : "dict") + "'");
    if (task_slot != "pose_2d" && task_slot != "pose_3d") continue;
    if (member(slot, "mode") != "selected") continue;
    auto tool = tv::normalize_text(member(slot, "selectedToolId"));
    // An unsupported tool does not end the search; a later slot can still supply one.
    if (supported(tool)) return tool;
  }
  return std::nullopt;
}

// The order sets the priority of the search. Paths are not checked for existence here, and
// importPath may name a file or a folder; the caller sorts that out.
std::vector<sfs::path> _candidate_import_paths(const sfs::path& video_path, const std::string& tool_id,
                                               const json::Value& settings) {
  std::vector<sfs::path> out;
  if (settings.is_object() && !settings.empty()) {
    // A path made from the text, as pathlib makes it: "out/" names the folder "out".
    if (auto p = tv::normalize_text(member(settings, "importPath"))) out.emplace_back(pypath::text(*p));
    if (auto p = tv::normalize_text(member(settings, "outputRootDir"))) out.emplace_back(pypath::text(*p));
  }
  const sfs::path folder = video_path.parent_path();
  out.push_back(folder);
  out.push_back(folder / "analysis");
  out.push_back(folder / "exports");
  out.push_back(folder / tool_id);
  return out;
}

// Finishes one candidate completely before the next, so a loose match in an earlier folder beats
// an exact name in a later one. Within a folder the order is: the folder itself as the result,
// exact names, stems that start with the video's, then stems that merely contain it or that
// also_takes accepts. Throws when no candidate gives a match.
sfs::path resolve_outside_result(const sfs::path& video_path, const std::string& tool_id, const json::Value& settings,
                                 const ResultSearch& search) {
  const std::string lowered = text::py_lower(freeswim_bridge::video_stem(video_path));
  std::unordered_set<std::string> seen;
  for (const auto& candidate : _candidate_import_paths(video_path, tool_id, settings)) {
    std::error_code ec;
    // The canonical path is the identity, so an outputRootDir that is really the video's folder,
    // spelled differently or reached by a link, is searched once. A path that does not exist keeps
    // its plain text.
    std::string identity = candidate.string();
    if (sfs::exists(candidate, ec)) {
      auto canonical = sfs::canonical(candidate, ec);
      if (!ec) identity = canonical.string();
    }
    if (!seen.insert(identity).second) continue;
    // A configured file is taken as it is, whatever its name; the name rules below apply to
    // folders.
    if (sfs::is_regular_file(candidate, ec)) return candidate;
    if (!sfs::is_directory(candidate, ec)) continue;

    std::vector<sfs::path> entries = folder_entries(candidate);
    std::sort(entries.begin(), entries.end(), path_less);
    if (search.folder_is_result && search.folder_is_result(entries)) return candidate;
    for (const auto& name : search.exact_names)
      for (const auto& e : entries)
        if (name_matches(e.filename().string(), name)) return e;

    // Patterns are appended in turn, so with "*.csv" ahead of "*.h5" all CSV files come before any
    // HDF5 file, each group sorted within itself.
    std::vector<sfs::path> listed;
    for (const auto& pattern : search.listed) {
      auto more = tree_matches(candidate, pattern);
      listed.insert(listed.end(), more.begin(), more.end());
    }
    auto stem_of = [](const sfs::path& p) { return text::py_lower(freeswim_bridge::video_stem(p.filename())); };
    // A stem that is the video's, or continues it after a separator, wins
    // over one that merely contains it (fish10_pose must not win for fish1).
    auto continues_as_own = [&](const std::string& s) {
      // Expects s to begin with the video's stem, which the caller tests first. For "fish1",
      // "fish1_pose" passes at '_', while "fish10_pose" stops at '0'. "fish1dlc_resnet" has a
      // letter there and passes only if "dlc" is among the own continuations.
      if (s.size() == lowered.size() || !ascii_alnum(s[lowered.size()])) return true;
      for (const auto& start : search.own_continuations)
        if (s.compare(lowered.size(), start.size(), start) == 0) return true;
      return false;
    };
    for (const auto& e : listed) {
      const std::string s = stem_of(e);
      if (s.compare(0, lowered.size(), lowered) == 0 && continues_as_own(s)) return e;
    }
    // Both tests run on one entry before the next is looked at, so an earlier file that also_takes
    // accepts comes ahead of a later one whose stem contains the video's.
    for (const auto& e : listed) {
      const std::string s = stem_of(e);
      if (s.find(lowered) != std::string::npos) return e;
      if (search.also_takes)
        if (auto taken = search.also_takes(e, s)) return *taken;
    }
  }
  std::string message = "Could not resolve imported " + search.kind + " file for " + tool_id + ". ";
  std::optional<std::string> configured;
  if (settings.is_object() && !settings.empty()) configured = tv::normalize_text(member(settings, "importPath"));
  if (configured)
    message += "Checked configured path " + pyrepr::repr_str(*configured) + " and common video-adjacent " +
               search.locations + " locations.";
  else message += "Set an import path in project tool settings or place " + search.to_place + " near the video.";
  throw std::runtime_error(message);
}

// Sets up the shared search for pose files: no folder counts as a result by itself, CSV is listed
// for all tools, and HDF5 or .mat is added for the tools named below.
sfs::path _resolve_import_path(const sfs::path& video_path, const std::string& tool_id, const json::Value& settings) {
  ResultSearch search{"pose", "CSV", "an exported CSV", {}, {"*.csv"}, nullptr, nullptr, {}};
  const std::string base = freeswim_bridge::video_stem(video_path);
  // For a video with the stem "fish1" and the tool "deeplabcut" this gives "fish1.csv",
  // "fish1_deeplabcut.csv" and so on, in the order of the suffixes.
  for (const auto& suffix : exact_suffixes(tool_id)) search.exact_names.push_back(base + suffix);
  if (tool_id == "dannce" || tool_id == "deeplabcut" || tool_id == "sleap")
    search.listed.insert(search.listed.end(), {"*.h5", "*.hdf5"});
  if (tool_id == "dannce") search.listed.push_back("*.mat");
  if (tool_id == "deeplabcut") search.own_continuations = {"dlc"};
  // Takes a file by the tool's own mark in its stem even when the video's name is not in it. The
  // lambda holds tool_id by reference, which is enough because the search ends before this
  // function returns.
  search.also_takes = [&tool_id](const sfs::path& entry, const std::string& s) -> std::optional<sfs::path> {
    if ((tool_id == "sleap" && s.find("analysis") != std::string::npos) ||
        (tool_id == "deeplabcut" && s.find("dlc") != std::string::npos))
      return entry;
    return std::nullopt;
  };
  return resolve_outside_result(video_path, tool_id, settings, search);
}

}  // namespace zorvela::pose_import_bridge
