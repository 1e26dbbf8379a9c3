/*
 * Reads and edits what is known about one video, which is split between its row in the videos
 * table and a metadata file in the project folder. Reading merges the two and adds the zones of
 * the project and group, with playback preparation on top in get_video_detail. Edits of the
 * metadata file end by stamping the row's updated_at. The id text given to several of these
 * functions may carry zone and tracker suffixes, which split_video_id takes off before the row or
 * file is looked up.
 */
#include "local_store/video_edits.h"
#include "meta_file_lock.h"
#include "store_util.h"

#include <filesystem>
#include <functional>

#include "local_store/data_files.h"
#include "local_store/groups.h"
#include "local_store/playback.h"
#include "local_store/projects.h"
#include "local_store/track_names.h"
#include "local_store/videos.h"
#include "records/codec.h"

#include "base/text.h"

namespace zorvela::store {

using namespace detail;

namespace stdfs = std::filesystem;

namespace {

// Matches on the id alone and does not report an id without a row, so callers look the video up
// first.
void stamp(const LocalStore& store, const std::string& video_id) {
  auto c = local_store_connection(store);
  c.prepare("UPDATE videos SET updated_at = ?1 WHERE id = ?2")
      .bind(1, std::string_view(store_now()))
      .bind(2, std::string_view(video_id))
      .run();
}

// Read (or start) the metadata record, change it, write it, stamp the row.
void edit_meta(const LocalStore& store, const std::string& project_id, const std::string& group_id,
               const std::string& video_id, const std::function<void(records::VideoMeta&)>& change) {
  stdfs::path p = require_project_folder(store, project_id);
  stdfs::path path = video_meta_path(p, group_id, video_id);
  records::VideoMeta meta;
  {
    auto c = local_store_connection(store);
    // All three ids must match, so a video of another group is refused before its metadata file is
    // touched.
    auto st = c.prepare("SELECT id, filename, status FROM videos WHERE id = ?1 AND project_id = ?2 AND group_id = ?3");
    st.bind(1, std::string_view(video_id)).bind(2, std::string_view(project_id)).bind(3, std::string_view(group_id));
    if (!st.step()) throw StoreError("Query returned no rows");
    // These row values only start a new record; if the file exists, what is read from it replaces
    // them all.
    meta.id = st.text(0);
    meta.filename = st.text(1);
    meta.status = st.text(2);
  }
  {
    // Held from the read to the write, so that two edits cannot both start from the same old
    // record and lose one of the changes.
    MetaFileLock lock(path);
    std::error_code ec;
    // symlink_status does not follow links, so a link with a missing target still counts as
    // present and goes to the reader instead of being taken for a video without a record.
    if (stdfs::exists(stdfs::symlink_status(path, ec))) meta = read_video_meta(path);
    change(meta);
    write_file_atomic(path, records::serialize_video_meta(meta));
  }
  // Comes after the lock's scope and after the write, so a failed edit leaves updated_at as it
  // was.
  stamp(store, video_id);
}

// The row's own file name (the detail's may carry a zone label).
std::string row_filename(const LocalStore& store, const std::string& video_id, const std::string& fallback) {
  // Falls back to the given name when the row is gone.
  auto c = local_store_connection(store);
  auto st = c.prepare("SELECT filename FROM videos WHERE id = ?1");
  st.bind(1, std::string_view(video_id));
  return st.step() ? st.text(0) : fallback;
}

}  // namespace

// Keys are written even when there is no value: an empty optional becomes null, so a reader of the
// JSON can count on the key being there.
json::Value video_detail_json(const VideoDetail& d) {
  auto zones = [](const std::vector<records::Zone>& z) { return records::to_tree(z); };
  json::Value v = json::Value::object();
  v["id"] = d.id;
  v["project_id"] = d.project_id;
  v["group_id"] = d.group_id;
  v["filename"] = d.filename;
  v["path"] = d.path;
  v["playback_path"] = opt(d.playback_path);
  v["playback_error"] = opt(d.playback_error);
  v["playback_status"] = opt(d.playback_status);
  v["status"] = d.status;
  v["zones"] = zones(d.zones);
  v["project_zones"] = zones(d.project_zones);
  v["group_zones"] = zones(d.group_zones);
  v["phase_segments_json"] = opt(d.phase_segments_json);
  v["assay_template_id"] = opt(d.assay_template_id);
  v["assay_session_record_id"] = opt(d.assay_session_record_id);
  v["session_date"] = opt(d.session_date);
  v["trial_number"] = opt(d.trial_number);
  v["review_status"] = opt(d.review_status);
  v["review_notes"] = opt(d.review_notes);
  v["review_annotations_json"] = opt(d.review_annotations_json);
  v["expected_animal_count"] = opt(d.expected_animal_count);
  v["tracking_subject_mode"] = opt(d.tracking_subject_mode);
  return v;
}

// "v1__zone__z2__tracker__x" gives {"v1", "z2"}, and a plain "v1" gives {"v1", none}. The tracker
// suffix is cut first, as it would otherwise end up in the zone key.
VideoIdParts split_video_id(const std::string& text) {
  static const std::string kTracker = "__tracker__", kZone = "__zone__";
  std::string kept = text;
  auto t = kept.rfind(kTracker);
  if (t != std::string::npos && t > 0 && t + kTracker.size() < kept.size()) kept = kept.substr(0, t);
  auto z = kept.find(kZone);
  if (z != std::string::npos && z > 0 && z + kZone.size() < kept.size())
    return {kept.substr(0, z), kept.substr(z + kZone.size())};
  return {kept, std::nullopt};
}

VideoDetail load_video_detail(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                              const std::string& id_text) {
  VideoIdParts parts = split_video_id(id_text);
  VideoDetail d;
  {
    auto c = local_store_connection(store);
    auto st = c.prepare(
        "SELECT id, project_id, group_id, filename, path, status, trial_number, session_date FROM videos WHERE id = "
        "?1 AND project_id = ?2 AND group_id = ?3");
    // The row is looked up by the bare video id, without its suffixes.
    st.bind(1, std::string_view(parts.video_id))
        .bind(2, std::string_view(project_id))
        .bind(3, std::string_view(group_id));
    if (!st.step()) throw StoreError("Query returned no rows");
    d.project_id = st.text(1);
    d.group_id = st.text(2);
    d.filename = st.text(3);
    d.path = st.text(4);
    d.status = st.text(5);
    d.trial_number = st.optional_integer(6);
    d.session_date = st.optional_text(7);
  }
  // The caller's full text is returned as the id, so a zone's entry keeps its own id although row
  // and file belong to the whole video.
  d.id = id_text;
  stdfs::path p = require_project_folder(store, project_id);
  stdfs::path meta_path = video_meta_path(p, group_id, parts.video_id);
  std::error_code ec;
  // A video without a record keeps the defaults in these fields; a record that is present but
  // unreadable throws.
  if (stdfs::exists(stdfs::symlink_status(meta_path, ec))) {
    auto m = read_video_meta(meta_path);
    d.zones = m.zones;
    d.phase_segments_json = m.phase_segments_json;
    d.assay_template_id = m.assay_template_id;
    d.assay_session_record_id = m.assay_session_record_id;
    d.review_status = m.review_status;
    d.review_notes = m.review_notes;
    d.review_annotations_json = m.review_annotations_json;
    d.playback_path = m.playback_path;
    d.playback_error = m.playback_error;
    d.playback_status = m.playback_status;
    d.expected_animal_count = m.expected_animal_count;
    d.tracking_subject_mode = m.tracking_subject_mode;
  }
  // Project and group zones are extras: if either cannot be read, its list stays empty and the
  // rest of the detail is still returned.
  try {
    d.project_zones = read_project_zones(store, project_id);
  } catch (const std::exception&) {
  }
  try {
    d.group_zones = read_group_zones(store, project_id, group_id);
  } catch (const std::exception&) {
  }
  if (parts.zone_key) {
    // Adds the zone's name to the file name for display, as in "clip.mp4 · Center". The first
    // match wins, and a key that matches no zone leaves the name alone. Code that stores the file
    // name must therefore take it from row_filename.
    for (const auto& z : d.zones)
      if (zone_key_matches(*parts.zone_key, z.id)) {
        d.filename += " \xC2\xB7 " + z.name;
        break;
      }
  }
  return d;
}

VideoDetail get_video_detail(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                             const std::string& id_text) {
  VideoDetail d = load_video_detail(store, project_id, group_id, id_text);
  std::string video_id = split_video_id(id_text).video_id;
  // Kept aside because the preparation result below decides whether the recorded error still
  // applies.
  std::optional<std::string> stored_error = d.playback_error;
  try {
    PlaybackPreparation prep = prepare_video_playback(store, project_id, group_id, video_id, d.path);
    d.playback_path = prep.playback_path;
    d.playback_status = prep.status;
    // In these states the recorded error still explains why there is no playback; in any other
    // state it is out of date and dropped.
    bool keeps_error = prep.status == "failed" || prep.status == "preparing" || prep.status == "toolchain_missing";
    d.playback_error = keeps_error ? stored_error : std::nullopt;
  } catch (const StoreError& e) {
    // A StoreError from the preparation becomes part of the answer, so the video's other details
    // still reach the caller. load_video_detail runs outside the try, and its errors do go
    // through.
    d.playback_status = "failed";
    d.playback_error = e.what();
    d.playback_path.reset();
  }
  return d;
}

// Deletes the proxies and updates the playback record before get_video_detail calls
// prepare_video_playback again; in the other order the new attempt could find the old files.
VideoDetail retry_video_playback(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                 const std::string& id_text) {
  std::string video_id = split_video_id(id_text).video_id;
  std::error_code ec;
  for (const char* ext : {"mp4", "webm"}) {
    try {
      // The error code is not looked at: a proxy that was never made is the usual case and must
      // not stop the retry.
      stdfs::remove(application_proxy_path(project_id, group_id, video_id, ext), ec);
    } catch (const StoreError&) {
    }
  }
  // For an unknown project this cleanup is skipped, and the final call reports the problem.
  if (auto project = project_path_by_id(store, project_id)) {
    stdfs::remove(project_proxy_path(*project, group_id, video_id), ec);
    try {
      update_video_playback(*project, group_id, video_id, "", std::nullopt, std::nullopt);
    } catch (const StoreError&) {
    }
  }
  return get_video_detail(store, project_id, group_id, id_text);
}

void save_video_zones(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                      const std::string& id_text, std::vector<records::Zone> zones) {
  // The detail first: an unreadable record file ends the edit with its reader's text.
  VideoDetail d = load_video_detail(store, project_id, group_id, id_text);
  std::string video_id = split_video_id(id_text).video_id;
  // Takes the file name from the row, as d.filename may end in a zone label that would otherwise
  // be saved into the record. The zones go to the whole video's record even when the id names one
  // zone.
  save_video_meta(store, project_id, group_id, video_id, row_filename(store, video_id, d.filename), d.status,
                  std::move(zones));
  stamp(store, video_id);
}

void set_video_review(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                      const std::string& video_id, const std::optional<std::string>& status,
                      const std::optional<std::string>& notes) {
  // An absent argument leaves its field alone, blank text clears it, and other text is stored
  // untrimmed. With status "ok" and no notes, only review_status changes.
  edit_meta(store, project_id, group_id, video_id, [&](records::VideoMeta& m) {
    // A reviewer's text of spaces of any script clears the field.
    if (status) m.review_status = text::is_unicode_blank(*status) ? std::nullopt : status;
    if (notes) m.review_notes = text::is_unicode_blank(*notes) ? std::nullopt : notes;
  });
}

void set_video_review_annotations(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                  const std::string& video_id, const std::optional<std::string>& annotations) {
  edit_meta(store, project_id, group_id, video_id, [&](records::VideoMeta& m) {
    // Follows the review fields: absent keeps the old annotations, blank clears them. The record
    // is rewritten and the row stamped in either case.
    if (annotations) m.review_annotations_json = text::is_unicode_blank(*annotations) ? std::nullopt : annotations;
  });
}

void set_video_assay_template(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                              const std::string& video_id, const std::optional<std::string>& template_id) {
  edit_meta(store, project_id, group_id, video_id, [&](records::VideoMeta& m) {
    // Absent clears the field here, just as blank does, unlike the review setters, where absent
    // means no change.
    m.assay_template_id = (!template_id || text::is_unicode_blank(*template_id)) ? std::nullopt : template_id;
  });
}

void set_video_assay_session_record(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                    const std::string& video_id, const std::optional<std::string>& record_id) {
  edit_meta(store, project_id, group_id, video_id, [&](records::VideoMeta& m) {
    // Absent or blank unlinks the session record.
    m.assay_session_record_id = (!record_id || text::is_unicode_blank(*record_id)) ? std::nullopt : record_id;
  });
}

void set_video_phase_segments(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                              const std::string& video_id, const std::string& phase_segments_json) {
  // Stored exactly as given, without a blank test or a check that it is valid JSON.
  edit_meta(store, project_id, group_id, video_id,
            [&](records::VideoMeta& m) { m.phase_segments_json = phase_segments_json; });
}

void set_video_tracking_settings(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                                 const std::string& id_text, std::int64_t count) {
  // An unknown project is said so before the video's row is looked for.
  stdfs::path folder = require_project_folder(store, project_id);
  // Supplies the row's status and makes sure the video belongs to this project and group; its
  // other fields may be out of date by the time the lock is taken.
  VideoDetail d = load_video_detail(store, project_id, group_id, id_text);
  std::string video_id = split_video_id(id_text).video_id;
  std::string filename = row_filename(store, video_id, d.filename);
  stdfs::path path = video_meta_path(folder, group_id, video_id);
  {
    // One read-modify-write: values read before the lock (the detail's
    // zones and review fields) would undo a concurrent edit.
    MetaFileLock lock(path);
    std::error_code ec;
    records::VideoMeta m;
    if (stdfs::exists(stdfs::symlink_status(path, ec))) m = read_video_meta(path);
    // Set from the row even when the file exists, while edit_meta keeps the file's own values; the
    // remaining fields stay as read.
    m.id = video_id;
    m.filename = filename;
    m.status = d.status;
    m.expected_animal_count = clamp_animal_count(count);
    // The mode follows the count as given, not the clamped one: 0 and 1 give "single_animal", 2
    // and up give "school".
    m.tracking_subject_mode = count < 2 ? "single_animal" : "school";
    write_file_atomic(path, records::serialize_video_meta(m));
  }
  stamp(store, video_id);
}

// Changes the row only, not the metadata file. Both columns are written each time, so leaving out
// one argument clears that value instead of keeping it.
void update_video_session(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                          const std::string& video_id, const std::optional<std::string>& session_date,
                          const std::optional<std::int64_t>& trial_number) {
  std::optional<std::string> date;
  // Blank text becomes NULL, and other text is stored trimmed.
  if (session_date && !text::is_unicode_blank(*session_date)) date = std::string(text::trim_unicode(*session_date));
  // Trial numbers start at 1, so 0 and negative values are stored as NULL.
  std::optional<std::int64_t> trial = (trial_number && *trial_number > 0) ? trial_number : std::nullopt;
  auto c = local_store_connection(store);
  // All three ids must match; when no row does, nothing changes and no error is raised.
  c.prepare(
       "UPDATE videos SET session_date = ?1, trial_number = ?2, updated_at = ?3 WHERE id = ?4 AND project_id = ?5 "
       "AND group_id = ?6")
      .bind(1, date)
      .bind(2, trial)
      .bind(3, std::string_view(store_now()))
      .bind(4, std::string_view(video_id))
      .bind(5, std::string_view(project_id))
      .bind(6, std::string_view(group_id))
      .run();
}

}  // namespace zorvela::store
