/*
 * Keeps a group's videos as a row in the videos table, a metadata record file and the video file
 * itself, which is either copied into the project or left where it lies. Adding a video looks for
 * an existing match through query_videos, inserts the row, then writes the record under the id
 * that row received. Listing joins rows with their records and with the size on disk, and track
 * listing derives one extra row per usable track file. Removal gathers its plan first, then
 * deletes the row, followed by the tracks, video, record and proxies.
 */
#include "local_store/videos.h"
#include "meta_file_lock.h"
#include "store_util.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "base/track_reader.h"
#include "base/utf8.h"
#include "dependency_manager/media_toolchain.h"
#include "local_store/data_files.h"
#include "local_store/groups.h"
#include "local_store/playback.h"
#include "local_store/projects.h"
#include "local_store/track_names.h"
#include "records/codec.h"

namespace zorvela::store {

using namespace detail;

namespace stdfs = std::filesystem;

// Entries are lowercase and carry no dot, because insert_video compares them exactly with the
// extension it gets. Their order here is also the order shown in its error message.
const std::vector<std::string> kVideoContainers = {
    "mp4", "m4v", "mov", "avi", "mkv", "webm", "mpg", "mpeg", "m2v", "wmv",  "asf",  "flv",   "f4v",  "ts", "m2ts",
    "mts", "mxf", "vob", "ogv", "ogg", "3gp",  "3g2", "dv",   "rm",  "rmvb", "divx", "mjpeg", "mjpg", "y4m"};

namespace {

// An unreadable or missing file gives an empty optional instead of an exception, so one lost video
// cannot break a listing.
std::optional<std::uint64_t> size_of(const std::string& path) {
  std::error_code ec;
  auto n = stdfs::file_size(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Folds only the letters A to Z, so "Clip.MP4" equals "clip.mp4", while bytes outside ASCII must
// match exactly. Comparing bytes keeps the result independent of the locale.
bool ascii_iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool group_in_project(const LocalStore& store, const std::string& project_id, const std::string& group_id) {
  auto groups = list_groups(store, project_id);
  return std::any_of(groups.begin(), groups.end(), [&](const GroupRow& g) { return g.id == group_id; });
}

// Writes only the eight basic columns; subject, trial and session date are not set here. The
// returned row has no file size yet, so both callers fill it in afterwards.
VideoRow insert_row(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                    const std::string& filename, const std::string& path, const std::string& status) {
  VideoRow row;
  row.id = new_store_id();
  row.project_id = project_id;
  row.group_id = group_id;
  row.filename = filename;
  row.path = path;
  row.status = status;
  // One clock reading serves both fields, so a new row starts with equal times.
  row.created_at = row.updated_at = store_now();
  auto c = local_store_connection(store);
  c.prepare(
       "INSERT INTO videos (id, project_id, group_id, filename, path, status, created_at, updated_at) VALUES (?1, "
       "?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, std::string_view(row.id))
      .bind(2, std::string_view(project_id))
      .bind(3, std::string_view(group_id))
      .bind(4, std::string_view(filename))
      .bind(5, std::string_view(path))
      .bind(6, std::string_view(status))
      .bind(7, std::string_view(row.created_at))
      .bind(8, std::string_view(row.updated_at))
      .run();
  return row;
}

// Maps the variant part of a track file's name to display text. An unknown variant gives null, and
// list_tracks then adds no label for it.
const char* variant_label(const std::string& v) {
  static const std::pair<const char*, const char*> labels[] = {{"apt", "Pose import"},
                                                               {"trex", "Identity replay import"},
                                                               {"sleap", "Pose/keypoint import"},
                                                               {"zorvela", "Zorvela"},
                                                               {"zebrazoom", "Zoza pose enrichment"},
                                                               {"deeplabcut", "Pose/keypoint import"},
                                                               {"idtrackerai", "Identity continuity"}};
  for (const auto& [k, l] : labels)
    if (v == k) return l;
  return nullptr;
}

}  // namespace

json::Value video_row_json(const VideoRow& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["project_id"] = r.project_id;
  v["group_id"] = r.group_id;
  v["filename"] = r.filename;
  v["path"] = r.path;
  v["status"] = r.status;
  v["created_at"] = r.created_at;
  v["updated_at"] = r.updated_at;
  // An absent size is written as an explicit null, so the key is present even when the file could
  // not be measured.
  v["file_size_bytes"] = r.file_size_bytes ? json::Value(*r.file_size_bytes) : json::Value(nullptr);
  v["phase_segments_json"] = opt(r.phase_segments_json);
  v["assay_template_id"] = opt(r.assay_template_id);
  v["assay_session_record_id"] = opt(r.assay_session_record_id);
  v["review_status"] = opt(r.review_status);
  v["review_notes"] = opt(r.review_notes);
  v["review_annotations_json"] = opt(r.review_annotations_json);
  v["subject_id"] = opt(r.subject_id);
  v["trial_number"] = r.trial_number ? json::Value(*r.trial_number) : json::Value(nullptr);
  v["session_date"] = opt(r.session_date);
  return v;
}

// The media toolchain's one rule (no extension when it is not valid Unicode).
std::string file_extension_lowercase(const stdfs::path& path) { return runtime::video_extension(path); }

// Turns whatever standard exception the decoder raises into StoreError, the type that
// save_video_meta and import_videos catch.
records::VideoMeta read_video_meta(const stdfs::path& path) {
  try {
    return records::deserialize_video_meta(path.string());
  } catch (const std::exception& e) {
    throw StoreError(e.what());
  }
}

// Compares sizes first, so files of different length are told apart without being opened. Files of
// equal size are then read side by side in 64 KiB blocks, which keeps memory use constant for
// large videos.
bool files_identical(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  auto sa = stdfs::file_size(a, ec);
  if (ec) throw StoreError(os_text(ec));
  auto sb = stdfs::file_size(b, ec);
  if (ec) throw StoreError(os_text(ec));
  if (sa != sb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) throw StoreError(fs::os_error_text(errno ? errno : EIO));
  std::vector<char> ba(65536), bb(65536);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    auto na = fa.gcount(), nb = fb.gcount();
    if (fa.bad() || fb.bad()) throw StoreError(fs::os_error_text(EIO));
    // The counts are compared first, so the byte comparison covers only what both reads delivered
    // and never stale buffer contents.
    if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    // Two empty reads mean both files ended together. For 100000 bytes the reads give 65536, 34464
    // and then 0, which returns true; two empty files match on the first pass.
    if (na == 0) return true;
  }
}

// Returns a pointer into the caller's vector, so that vector must outlive it and stay unchanged
// while it is used. Null means no match.
const VideoRow* find_video_by_filename(const std::vector<VideoRow>& rows, const std::string& filename) {
  for (const auto& r : rows)
    if (ascii_iequal(r.filename, filename)) return &r;
  return nullptr;
}

// Works in two passes: the database rows are collected first, then each is completed from disk.
// Rows come back oldest first, and a group without videos gives an empty list.
std::vector<VideoRow> query_videos(const LocalStore& store, const std::string& project_id,
                                   const std::string& group_id) {
  stdfs::path p = require_project_folder(store, project_id);
  std::vector<VideoRow> rows;
  {
    // This block ends the statement and connection before the file reads below, so slow disk
    // access does not hold them open.
    auto c = local_store_connection(store);
    auto st = c.prepare(
        "SELECT id, project_id, group_id, filename, path, status, subject_id, trial_number, session_date, "
        "created_at, updated_at FROM videos WHERE project_id = ?1 AND group_id = ?2 ORDER BY created_at ASC");
    st.bind(1, std::string_view(project_id)).bind(2, std::string_view(group_id));
    while (st.step()) {
      VideoRow r;
      // Column numbers follow the order of the SELECT list, so adding or moving a column there
      // means renumbering these reads.
      r.id = st.text(0);
      r.project_id = st.text(1);
      r.group_id = st.text(2);
      r.filename = st.text(3);
      r.path = st.text(4);
      r.status = st.text(5);
      r.subject_id = st.optional_text(6);
      r.trial_number = st.optional_integer(7);
      r.session_date = st.optional_text(8);
      r.created_at = st.text(9);
      r.updated_at = st.text(10);
      rows.push_back(std::move(r));
    }
  }
  for (auto& r : rows) {
    r.file_size_bytes = size_of(r.path);
    // Both ids become parts of a path. A row whose ids are not plain components is still listed,
    // only without its metadata.
    if (!is_safe_path_component(r.group_id) || !is_safe_path_component(r.id)) continue;
    stdfs::path meta_path = video_meta_path(p, r.group_id, r.id);
    std::error_code ec;
    // A video without a record file is normal here; its review and assay fields simply stay empty.
    if (!stdfs::is_regular_file(meta_path, ec)) continue;
    // A record file that cannot be read fails the listing with the reader's text.
    auto meta = read_video_meta(meta_path);
    r.phase_segments_json = meta.phase_segments_json;
    r.assay_template_id = meta.assay_template_id;
    r.assay_session_record_id = meta.assay_session_record_id;
    r.review_status = meta.review_status;
    r.review_notes = meta.review_notes;
    r.review_annotations_json = meta.review_annotations_json;
  }
  return rows;
}

// Merges into the record already on disk. Id, filename, status and zones are replaced on each
// call, while members of the update that are unset keep their earlier value, so this function
// cannot clear them. Phase segments and review annotations are not touched and carry over.
void save_video_meta(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                     const std::string& video_id, const std::string& filename, const std::string& status,
                     std::vector<records::Zone> zones, const VideoMetaUpdate& u) {
  stdfs::path p = require_project_folder(store, project_id);
  stdfs::path path = video_meta_path(p, group_id, video_id);
  // Held from before the read until after the write. Taking it later would let another holder of
  // the lock change the record in between, and that change would be lost.
  MetaFileLock lock(path);
  std::optional<records::VideoMeta> earlier;
  std::error_code ec;
  // Looks at the entry itself without following links, so a dangling link counts as existing and
  // goes through the read instead of being taken for a new record.
  if (stdfs::exists(stdfs::symlink_status(path, ec))) {
    // An unreadable record is reported, never silently replaced; only a
    // fault inside the zones, which this write replaces, is let pass.
    try {
      earlier = read_video_meta(path);
    } catch (const StoreError&) {
      // Second attempt, with the zones swapped for an empty array before decoding. If that
      // succeeds, the damage was confined to the zones and the other fields are kept.
      try {
        earlier = records::from_text_replacing_member<records::VideoMeta>(records::read_text_file(path.string()),
                                                                          "zones", json::Value::array());
      } catch (const std::exception&) {
      }
      // The inner handler has already finished, so this rethrows the StoreError from the first
      // read, not the one from the second attempt.
      if (!earlier) throw;  // the record's own fault
    }
  }
  records::VideoMeta m = earlier.value_or(records::VideoMeta{});
  m.id = video_id;
  m.filename = filename;
  m.status = status;
  m.zones = std::move(zones);
  if (u.created_at) m.created_at = u.created_at;
  if (u.assay_template_id) m.assay_template_id = u.assay_template_id;
  if (u.assay_session_record_id) m.assay_session_record_id = u.assay_session_record_id;
  if (u.review_status) m.review_status = u.review_status;
  if (u.review_notes) m.review_notes = u.review_notes;
  write_file_atomic(path, records::serialize_video_meta(m));
}

// Brings a video into the project by copying it. All checks come before the copy, and a file of
// the same name and content returns the existing row, so repeating an import adds nothing.
VideoRow insert_video(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                      const stdfs::path& source) {
  std::error_code ec;
  // With the error code overload a missing path, a folder and a failed lookup all give false, and
  // so share this message.
  if (!stdfs::is_regular_file(source, ec)) throw StoreError("video source file not found");
  std::string ext = file_extension_lowercase(source);
  if (std::find(kVideoContainers.begin(), kVideoContainers.end(), ext) == kVideoContainers.end()) {
    // A source ending in "txt" yields ".txt is not a video container Zorvela reads. Supported
    // formats: mp4, m4v, ..." followed by the rest of the list.
    std::string first =
        ext.empty() ? "This file has no extension" : "." + ext + " is not a video container Zorvela reads";
    std::string list;
    for (const auto& e : kVideoContainers) list += (list.empty() ? "" : ", ") + e;
    throw StoreError(first + ". Supported formats: " + list + ".");
  }
  stdfs::path p = require_project_folder(store, project_id);
  if (!group_in_project(store, project_id, group_id)) throw StoreError("group not found in this project");
  // Must run before the folder path is built, since the group id becomes one of its components.
  require_plain_name(group_id, "group id");
  // The row holds the name as text; the copy keeps the source's own name.
  std::string filename = text::decode_replace(source.filename().string());
  if (filename.empty()) throw StoreError("invalid source file");
  stdfs::path dir = p / "groups" / group_id / "videos";
  stdfs::create_directories(dir, ec);
  if (ec) throw StoreError(os_text(ec));
  stdfs::path target = dir / source.filename();
  auto rows = query_videos(store, project_id, group_id);
  // The match ignores ASCII case because "Clip.mp4" and "clip.mp4" would be one file on a
  // case-insensitive file system, where copying the second would overwrite the first. The result
  // points into rows, which stays alive until the return.
  if (const VideoRow* existing = find_video_by_filename(rows, filename)) {
    if (files_identical(source, existing->path)) return *existing;
    throw StoreError("a different video named '" + filename + "' is already present in this group");
  }
  // The copy precedes the row, so a copy that throws leaves no row pointing at a file that never
  // arrived.
  copy_file_atomic(source, target);
  VideoRow row = insert_row(store, project_id, group_id, filename, target.string(), "pending");
  VideoMetaUpdate u;
  u.created_at = row.created_at;
  // Passes the row's own creation time, so the record and the database agree on it.
  save_video_meta(store, project_id, group_id, row.id, filename, "pending", {}, u);
  row.file_size_bytes = size_of(row.path);
  return row;
}

// Adds a video where it lies, without copying. The row stores the path as given and starts as
// "ready", whereas insert_video starts its copies as "pending".
VideoRow register_video_file(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                             const stdfs::path& path) {
  std::error_code ec;
  auto st = stdfs::status(path, ec);
  if (ec || !stdfs::exists(st)) throw StoreError("Video file does not exist");
  stdfs::path canon = canonical_or_self(path);
  require_project_folder(store, project_id);
  // Any group id is taken as received; it names a folder, so it must be a plain name.
  require_plain_name(group_id, "group id");
  auto rows = query_videos(store, project_id, group_id);
  // Both sides are resolved before comparing, so reaching a registered file through a linked
  // folder returns its row instead of adding a second one. Unlike insert_video, identity here
  // rests on the location, not on name or content.
  for (const auto& r : rows)
    if (canonical_or_self(r.path) == canon) return r;
  std::string filename = text::decode_replace(path.filename().string());
  if (filename.empty()) throw StoreError("invalid video file");
  VideoRow row = insert_row(store, project_id, group_id, filename, path.string(), "ready");
  VideoMetaUpdate u;
  u.created_at = row.created_at;
  save_video_meta(store, project_id, group_id, row.id, filename, "ready", {}, u);
  row.file_size_bytes = size_of(row.path);
  return row;
}

json::Value video_import_report_json(const VideoImportReport& r) {
  json::Value v = json::Value::object();
  v["imported"] = r.imported;
  v["already_present"] = r.already_present;
  v["failed"] = r.failed;
  v["items"] = json::Value::array();
  for (const auto& it : r.items) {
    json::Value i = json::Value::object();
    i["source_path"] = it.source_path;
    i["filename"] = it.filename;
    i["status"] = it.status;
    i["video"] = it.video ? video_row_json(*it.video) : json::Value(nullptr);
    i["error"] = opt(it.error);
    v["items"].push_back(std::move(i));
  }
  return v;
}

// Handles each source on its own: a StoreError from the insert is recorded in that item and the
// loop goes on. Items keep the order of the sources.
VideoImportReport import_videos(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                const std::vector<std::string>& sources,
                                const std::function<void(const VideoRow&)>& on_imported) {
  VideoImportReport report;
  for (const auto& source : sources) {
    VideoImportItem item;
    item.source_path = source;
    // A name that is not text is reported as none.
    std::string name = stdfs::path(source).filename().string();
    if (!utf8::valid(name)) name.clear();
    // Queried again for each source, so files added earlier in the same call are seen. Given
    // a/clip.mp4 and b/clip.mp4 with equal bytes, the first is imported and the second is already
    // present; with different bytes the second fails.
    auto rows = query_videos(store, project_id, group_id);
    std::optional<std::string> remembered;
    if (const VideoRow* r = find_video_by_filename(rows, name)) remembered = r->id;
    try {
      VideoRow row = insert_video(store, project_id, group_id, source);
      item.filename = row.filename;
      // insert_video returns the same kind of row in both cases, so the id noted before the call
      // tells them apart: an unchanged id means nothing was added.
      bool present = remembered && *remembered == row.id;
      item.status = present ? "already_present" : "imported";
      (present ? report.already_present : report.imported)++;
      item.video = row;
      // Runs for rows that were already present as well as for new ones.
      if (on_imported) on_imported(row);
    } catch (const StoreError& e) {
      item.filename = name;
      item.status = "failed";
      item.error = e.what();
      report.failed++;
    }
    report.items.push_back(std::move(item));
  }
  return report;
}

// Returns one entry per track file, not per video. Each entry is a copy of its video's row with
// the id replaced by the file's stem and the labels added to the filename; a video without tracks
// contributes nothing.
std::vector<VideoRow> list_tracks(const LocalStore& store, const stdfs::path& runtime_root,
                                  const std::string& project_id, const std::string& group_id) {
  stdfs::path p = require_project_folder(store, project_id);
  auto videos = query_videos(store, project_id, group_id);
  std::vector<VideoRow> out;
  for (const auto& v : videos) {
    std::set<std::string> seen;
    if (!is_safe_path_component(project_id)) continue;
    // Opened anew for each video, because the loop below consumes the listing while picking out
    // that video's files.
    auto listing = open_track_folder(track_paths::project_folder(runtime_root, project_id));
    while (auto found = next_video_track_file(listing, v.id)) {
      const stdfs::path& path = *found;
      std::error_code sec;
      auto size = stdfs::file_size(path, sec);
      // Empty files are dropped before their stem is noted, so an empty file cannot hide a usable
      // one with the same stem.
      if (sec || size == 0) continue;
      std::string stem = path.stem().string();
      TrackStem parsed = parse_track_stem(stem);
      if (!seen.insert(stem).second) continue;
      std::vector<std::string> labels;
      if (parsed.zone_key) {
        // The raw key is the fallback label, kept when the record cannot be read or no zone in it
        // matches.
        std::string label = *parsed.zone_key;
        try {
          auto meta = read_video_meta(video_meta_path(p, group_id, v.id));
          for (const auto& z : meta.zones)
            if (zone_key_matches(*parsed.zone_key, z.id)) {
              label = z.name;
              break;
            }
        } catch (const std::exception&) {
        }
        labels.push_back(label);
      }
      if (parsed.variant)
        if (const char* l = variant_label(*parsed.variant)) labels.push_back(l);
      VideoRow entry = v;
      entry.id = stem;
      // The bytes are a middle dot in UTF-8. A track of "clip.mp4" for a zone named "Left" and
      // variant "trex" becomes "clip.mp4 · Left · Identity replay import".
      for (const auto& l : labels) entry.filename += " \xC2\xB7 " + l;
      out.push_back(std::move(entry));
    }
  }
  return out;
}

json::Value video_removal_json(const VideoRemovalSummary& s) {
  json::Value v = json::Value::object();
  v["video_id"] = s.video_id;
  v["filename"] = s.filename;
  v["track_count"] = s.track_count;
  return v;
}

namespace {
// What a removal would touch, gathered while the row still exists, since the stored path and
// filename are unavailable once it is gone.
struct RemovalPlan {
  stdfs::path project;
  VideoRow row;
  std::vector<stdfs::path> tracks;
};

// Shared by the preview and the deletion, so both find tracks by the same rule. Changes nothing,
// and throws when the video is not in the given group.
RemovalPlan plan_removal(const LocalStore& store, const stdfs::path& runtime_root, const std::string& project_id,
                         const std::string& group_id, const std::string& video_id) {
  RemovalPlan plan;
  plan.project = require_project_folder(store, project_id);
  auto rows = query_videos(store, project_id, group_id);
  auto it = std::find_if(rows.begin(), rows.end(), [&](const VideoRow& r) { return r.id == video_id; });
  if (it == rows.end()) throw StoreError("video not found in this group");
  plan.row = *it;
  plan.tracks = list_video_track_files(runtime_root, project_id, video_id);
  return plan;
}
}  // namespace

// Reports what delete_video would act on without deleting anything. The count is taken now, so
// tracks added or removed before the deletion can change it.
VideoRemovalSummary preview_video_removal(const LocalStore& store, const stdfs::path& runtime_root,
                                          const std::string& project_id, const std::string& group_id,
                                          const std::string& video_id) {
  auto plan = plan_removal(store, runtime_root, project_id, group_id, video_id);
  return {plan.row.id, plan.row.filename, plan.tracks.size()};
}

// The row goes first, so a failure in that statement leaves the files alone. Removal errors for
// files land in an error code that is not examined, so a file already gone does not stop the rest.
VideoRemovalSummary delete_video(const LocalStore& store, const stdfs::path& runtime_root,
                                 const std::string& project_id, const std::string& group_id,
                                 const std::string& video_id) {
  auto plan = plan_removal(store, runtime_root, project_id, group_id, video_id);
  {
    auto c = local_store_connection(store);
    c.prepare("DELETE FROM videos WHERE id = ?1 AND project_id = ?2 AND group_id = ?3")
        .bind(1, std::string_view(video_id))
        .bind(2, std::string_view(project_id))
        .bind(3, std::string_view(group_id))
        .run();
  }
  std::error_code ec;
  for (const auto& t : plan.tracks) {
    stdfs::remove(t, ec);
    // Each track has an index file whose path derives from the track's own, so the two are removed
    // together.
    stdfs::remove(track_reader::index_path(t), ec);
  }
  // Only a file inside the project is ours to delete. Its folder is resolved
  // (".." and linked folders), the file itself is not: a link is removed as
  // the link, never the file it points to.
  const stdfs::path stored(plan.row.path);
  // The last component is appended unresolved below, so "." or ".." there would make the tested
  // path name a folder other than the one it appears to be in.
  if (stored.has_filename() && stored.filename() != "." && stored.filename() != "..") {
    const stdfs::path video = canonical_or_self(stored.parent_path()) / stored.filename();
    // Copies made by insert_video lie under the project and are removed; a video registered from a
    // folder elsewhere stays on disk and only loses its row and record.
    if (inside(canonical_or_self(plan.project), video)) stdfs::remove(stored, ec);
  }
  if (is_safe_path_component(video_id)) {
    // Under the file's lock, so that a conversion finishing now cannot
    // write the record back after it was removed.
    stdfs::path meta = video_meta_path(plan.project, group_id, video_id);
    try {
      MetaFileLock lock(meta);
      stdfs::remove(meta, ec);
      stdfs::remove(MetaFileLock::lock_path(meta), ec);
    } catch (const StoreError&) {
      // Reached when the lock cannot be taken; the record is then removed without it, so it does
      // not outlive its row.
      stdfs::remove(meta, ec);
    }
  }
  remove_video_proxies(plan.project, project_id, group_id, video_id);
  // The count is the number of tracks in the plan, not a tally of successful removals.
  return {plan.row.id, plan.row.filename, plan.tracks.size()};
}

}  // namespace zorvela::store
