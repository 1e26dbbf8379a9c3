/*
 * Runs the commands that open a native file dialog, and the one that relabels the native menu. The
 * save commands check the proposed name and the data before the dialog opens, so a request that
 * cannot succeed fails without asking the user anything. A chosen path must be absolute before it
 * is used, and library exceptions from reading or writing become CommandError. Cancelling is not
 * an error: the reply is null, or an empty array for the video picker.
 */
#include "commands/dialog_commands.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/identity_corrections.h"
#include "base/path_id.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "base/track_reader.h"
#include "base/utf8.h"
#include "command_support.h"
#include "commands/shell_commands.h"
#include "commands/track_file_commands.h"
#include "local_store/data_files.h"
#include "records/project.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

namespace {

const std::vector<std::string> kVideoExtensions = {"mp4", "avi", "mov", "mkv", "webm", "m4v", "mpg", "mpeg"};

// One row for each accepted extension of a proposed name, with the filter label and the extensions
// the dialog then offers. "html" and "htm" have a row each but offer the same pair.
struct ExportType {
  const char* extension;
  const char* filter;
  std::vector<std::string> extensions;
};
const std::vector<ExportType> kExportTypes = {{"json", "JSON", {"json"}},       {"html", "HTML", {"html", "htm"}},
                                              {"htm", "HTML", {"html", "htm"}}, {"csv", "CSV", {"csv"}},
                                              {"md", "Markdown", {"md"}},       {"txt", "Text", {"txt"}}};

// The proposed name's last path element: a trailing separator or a "." part
// does not hide it; "..", "." and the root alone have none (empty).
std::string last_path_element(const std::string& proposed) {
  // "out/run.csv" gives "run.csv"; a name without a slash is taken whole. Callers treat the empty
  // result as a refused name.
  const std::string pure = pure_path_text(proposed);
  const auto slash = pure.rfind('/');
  std::string last = slash == std::string::npos ? pure : pure.substr(slash + 1);
  return last == "." || last == ".." ? std::string() : last;
}

AppHandle& dialogs_of(Call& call) {
  if (!call.app) throw CommandError("no file dialog is available in this window");
  return *call.app;
}

// Returns the handle's answer untouched, so callers must handle both no value and an empty list. A
// CommandError passes through as it is, and any other standard exception is turned into one with
// the same text.
std::optional<std::vector<std::string>> show(Call& call, FileDialogRequest request) {
  try {
    return dialogs_of(call).file_dialog(request);
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// The metadata of a path, or the system's error text alone.
struct stat stat_or_fail(const std::string& path) {
  // errno is read straight after the failed call, before anything else can overwrite it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw CommandError(fs::os_error_text(errno));
  return st;
}

// Linux paths are bytes and need not be UTF-8, while a reply is JSON text. The result is therefore
// for the reply only; file access keeps using the original path.
std::string display(const std::string& path) { return text::decode_replace(path); }

json::Value pick_json_text_file(Call& call) {
  auto title = call.args.required<Text>("title");
  auto chosen = show(call, {FileDialogRequest::Kind::OpenOne, title, "JSON", {"json"}, ""});
  if (!chosen || chosen->empty()) return nullptr;
  const std::string& path = chosen->front();
  if (path.empty() || path[0] != '/') throw CommandError("Cannot resolve the selected file: not a local path");
  struct stat st = stat_or_fail(path);
  // The size is checked before the content is read, so an oversized file is refused without being
  // loaded. A file of exactly kMaxPickedJsonBytes passes.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPickedJsonBytes)
    throw CommandError("The selected JSON file is invalid or larger than 2097152 bytes.");
  std::string content;
  try {
    content = records::read_text_file(path);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  json::Value out = json::Value::object();
  out["path"] = display(path);
  out["content"] = content;
  return out;
}

// One bad entry fails the whole pick: a path that is not absolute, cannot be examined or has an
// unusable name. Something that is not a regular file, such as a folder, is only left out, so the
// reply can be shorter than the selection. Empty files are kept, with size_bytes 0.
json::Value pick_video_files(Call& call) {
  auto title = call.args.required<Text>("title");
  auto chosen = show(call, {FileDialogRequest::Kind::OpenMany, title, "Video", kVideoExtensions, ""});
  json::Value out = json::Value::array();
  if (!chosen) return out;
  for (const auto& path : *chosen) {
    if (path.empty() || path[0] != '/') throw CommandError("Cannot resolve a selected video file: not a local path");
    struct stat st = stat_or_fail(path);
    if (!S_ISREG(st.st_mode)) continue;
    std::string name = stdfs::path(path).filename().string();
    // The name goes into the reply unchanged, unlike the path, so it has to be valid UTF-8
    // already.
    if (name.empty() || !utf8::valid(name)) throw CommandError("A selected video has an invalid filename.");
    json::Value v = json::Value::object();
    v["path"] = display(path);
    v["filename"] = name;
    v["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(v));
  }
  return out;
}

json::Value save_text_file(Call& call) {
  auto title = call.args.required<Text>("title");
  auto proposed = call.args.required<Text>("defaultFilename");
  auto content = call.args.required<Text>("content");
  if (content.size() > kMaxSavedTextBytes) throw CommandError("content too large (max 33554432 bytes)");
  std::string name = last_path_element(proposed);
  if (name.empty() || !utf8::valid(name) || text::is_unicode_blank(name))
    throw CommandError("A safe export filename is required.");
  auto ext = file_extension(name);
  // Compared in lower case, so "Report.HTML" finds the "html" row and the dialog offers html and
  // htm. The name itself keeps its case.
  std::string lower = ext ? text::lower(*ext) : std::string();
  auto type =
      std::find_if(kExportTypes.begin(), kExportTypes.end(), [&](const ExportType& t) { return lower == t.extension; });
  if (!ext || type == kExportTypes.end()) throw CommandError("This export file type is not allowed.");
  // Only the last element of the proposed name is suggested, so folders in the page's proposal do
  // not steer the dialog.
  auto chosen = show(call, {FileDialogRequest::Kind::Save, title, type->filter, type->extensions, name});
  if (!chosen || chosen->empty()) return nullptr;
  const std::string& path = chosen->front();
  if (path.empty() || path[0] != '/') throw CommandError("Cannot resolve the export path: not a local path");
  try {
    store::write_file_atomic(path, content);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  return display(path);
}

// The trajectories of a track as CSV, written by the desktop from the track
// file a run of frames at a time straight to the file the user chose: no
// text of the page's, so no size limit.
json::Value save_trajectories_csv(Call& call) {
  auto title = call.args.required<Text>("title");
  auto proposed = call.args.required<Text>("defaultFilename");
  auto file_path = call.args.required<Text>("filePath");
  // Both scales are optional; an absent one is handed to the CSV writer as 0.
  auto fps = call.args.optional<double>("fps");
  auto pixels_per_cm = call.args.optional<double>("pixelsPerCm");
  std::string name = last_path_element(proposed);
  if (name.empty() || !utf8::valid(name) || text::is_unicode_blank(name))
    throw CommandError("A safe export filename is required.");
  auto ext = file_extension(name);
  if (!ext || text::lower(*ext) != "csv") throw CommandError("This export file type is not allowed.");
  // The track path comes from the page, so it must lie under the tracks root before the track or
  // its ledger is opened.
  if (!is_within(track_paths::tracks_root(runtime::resolve_runtime_root()), file_path))
    throw CommandError("Failed to read file: the path is outside the tracks folder");
  try {
    (void)track_reader::Track::open(file_path);  // a track that cannot be read says so before the dialog
  } catch (const track_reader::TrackReadError& e) {
    throw CommandError(std::string("Failed to read file: ") + e.what());
  }
  try {
    (void)identity_corrections::read_ledger(file_path);  // and a damaged ledger of its corrections
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  auto chosen = show(call, {FileDialogRequest::Kind::Save, title, "CSV", {"csv"}, name});
  if (!chosen || chosen->empty()) return nullptr;
  const std::string& path = chosen->front();
  if (path.empty() || path[0] != '/') throw CommandError("Cannot resolve the export path: not a local path");
  // The writer returns the row count and fills the corrections count through the pointer; both go
  // into the reply.
  std::uint64_t rows = 0, corrections = 0;
  try {
    rows = write_trajectory_csv(file_path, path, fps.value_or(0), pixels_per_cm.value_or(0), &corrections);
  } catch (const track_reader::TrackReadError& e) {
    // Track read errors carry the same prefix here as in the check before the dialog, since the
    // track is read again and can fail at this point too. They must be caught before the general
    // handler, which adds no prefix.
    throw CommandError(std::string("Failed to read file: ") + e.what());
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  json::Value out = json::Value::object();
  out["path"] = display(path);
  out["rows"] = rows;
  out["corrections"] = corrections;
  return out;
}

// The native menu in the page's language; the shell decodes the record, so
// its faults are answered as this argument's.
json::Value set_native_menu_labels(Call& call) {
  auto labels = call.args.required<json::Value>("labels");
  if (!call.app) throw CommandError("no native menu in this window");
  // The handle returns a fault text or nothing; a fault becomes the command's error, and success
  // replies null.
  if (auto fault = call.app->set_native_menu_labels(labels)) throw CommandError(*fault);
  return nullptr;
}

}  // namespace

void register_dialog_commands(CommandTable& table) {
  table.set_handler("local_set_native_menu_labels", set_native_menu_labels);
  table.set_handler("local_pick_json_text_file", pick_json_text_file);
  table.set_handler("local_pick_video_files", pick_video_files);
  table.set_handler("local_save_text_file", save_text_file);
  table.set_handler("local_save_trajectories_csv", save_trajectories_csv);
}

}  // namespace zorvela::commands
