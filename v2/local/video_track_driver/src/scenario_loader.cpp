/*
 * Decides whether a task names a scenario entry point that may be loaded, and checks it without
 * running it. The checks go from the task's own text to the disk: the forms of path and callable
 * name, the install folder, containment in the package, the listing in manifest.json, and last the
 * size and SHA-256 of the file. A task without the expected ABI value gives nullopt, while one
 * that has it and fails a check throws, so callers can tell the two apart.
 */
#include "video_track_driver/scenario_loader.h"

#include <system_error>
#include <vector>

#include "base/atomic_file.h"
#include "base/data_home.h"
#include "base/digest.h"
#include "base/path_id.h"
#include "base/py_identifier.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "common/py_error.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

namespace stdfs = std::filesystem;

namespace {

// Empty pieces are kept: "a//b/" gives "a", "", "b", "", and an empty text gives one empty piece.
std::vector<std::string> segments_of(const std::string& entry) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : entry) {
    if (c == '/') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

}  // namespace

// Absent, null, zero, false and empty values all become empty text.
std::string scenario_key_text(const json::Value& task_data, const char* key) {
  if (!task_data.is_object() || !task_data.contains(key)) return {};
  const auto& v = task_data[key];
  if (!py::truthy(v)) return {};
  return python_str(v);
}

// Turns "./a//b.py" into "a/b.py", and a text with nothing left into ".". A ".." is not folded;
// the caller has refused it by then.
std::string normal_entry_form(const std::string& entry) {
  std::string out;
  for (const auto& s : segments_of(entry)) {
    if (s.empty() || s == ".") continue;
    if (!out.empty()) out += '/';
    out += s;
  }
  return out.empty() ? "." : out;
}

std::optional<VerifiedScenarioEntry> verify_signed_scenario_entry(const json::Value& task_data) {
  if (!task_data.is_object() || !task_data.contains("scenario_tracking_abi") ||
      task_data["scenario_tracking_abi"] != SCENARIO_TRACKING_ABI)
    return std::nullopt;
  const std::string root_text = scenario_key_text(task_data, "scenario_package_root");
  const std::string entry_text = scenario_key_text(task_data, "scenario_tracking_entrypoint");
  const std::string callable_name = scenario_key_text(task_data, "scenario_tracking_callable");
  const stdfs::path package_root = zorvela::resolve_path(root_text);

  std::error_code ec;
  bool has_dotdot = false;
  // Whole segments are compared, so "a..b" passes, while "a/../b" is refused even though it would
  // stay inside the package.
  for (const auto& s : segments_of(entry_text)) has_dotdot = has_dotdot || s == "..";
  if (!stdfs::is_directory(package_root, ec) || (!entry_text.empty() && entry_text[0] == '/') || has_dotdot ||
      !text::is_py_identifier(callable_name))
    throw ScenarioCheckError("scenario_tracking_entrypoint_invalid");
  // A task alone must not choose code to run: only packages that the
  // registry installed (and so verified) are loaded.
  if (!folders::is_installed_scenario_package(package_root))
    throw ScenarioCheckError("scenario_tracking_entrypoint_outside_package",
                             "'" + package_root.string() + "' is not inside the installed scenario packages folder");

  const std::string normal = normal_entry_form(entry_text);
  const stdfs::path entry_path = zorvela::resolve_path(package_root / entry_text);
  if (!is_within(package_root, entry_path))
    throw ScenarioCheckError("scenario_tracking_entrypoint_outside_package",
                             "'" + entry_path.string() + "' is not in the subpath of '" + package_root.string() + "'");

  const std::string manifest_path = (package_root / "manifest.json").string();
  const std::string manifest_text = fs::read_file(manifest_path);
  if (auto bad = text::utf8_decode_error(manifest_text))
    throw std::runtime_error("manifest.json is not UTF-8 text (" + *bad + "): " + manifest_path);
  const json::Value manifest = json::loads(manifest_text);
  if (!manifest.is_object()) throw std::runtime_error("manifest.json does not hold an object: " + manifest_path);
  // Points into manifest, which must therefore live as long as it is used. It stays null when the
  // file list is absent or empty, and that ends as not declared.
  const json::Value* declared = nullptr;
  if (manifest.contains("files") && py::truthy(manifest["files"])) {
    const auto& files = manifest["files"];
    if (!files.is_array()) throw std::runtime_error("manifest.json 'files' is not a list: " + manifest_path);
    for (const auto& item : files) {
      if (!item.is_object()) throw std::runtime_error("manifest.json 'files' holds an element that is not an object");
      // Only the task's path was normalised, so a manifest entry must already be in that form:
      // "./a.py" in the task matches "a.py" here, but "./a.py" in the manifest matches nothing.
      // The first match wins.
      if (item.contains("path") && python_str(item["path"]) == normal) {
        declared = &item;
        break;
      }
    }
  }
  if (!declared || !stdfs::is_regular_file(entry_path, ec))
    throw ScenarioCheckError("scenario_tracking_entrypoint_not_declared");

  const std::string bytes = fs::read_file(entry_path.string());
  // No file has this size, so an entry without a usable byte count fails the comparison below.
  std::int64_t declared_bytes = -1;
  if (declared->contains("bytes"))
    declared_bytes = pyerr::int_of((*declared)["bytes"]).value_or(-1);  // beyond 64 bits: no file's size
  const std::string digest = sha256_hex(bytes);
  // Lower-cased so that a manifest may write its hex digits in capitals; an absent digest is empty
  // and cannot match.
  const std::string declared_digest =
      declared->contains("sha256") ? text::lower(python_str((*declared)["sha256"])) : std::string();
  if (static_cast<std::int64_t>(bytes.size()) != declared_bytes || digest != declared_digest)
    throw ScenarioCheckError("scenario_tracking_entrypoint_checksum_invalid");

  // The name carries the first 16 hex digits of the digest, so it follows the file's contents and
  // not its path.
  return VerifiedScenarioEntry{package_root, entry_path, callable_name,
                               "zorvela_signed_scenario_" + digest.substr(0, 16)};
}

}  // namespace zorvela::video_track_driver
