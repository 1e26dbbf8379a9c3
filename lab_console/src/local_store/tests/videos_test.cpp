/*
 * Drives the local store's video functions against a real project and group in a temporary
 * directory, checking returned rows, metadata files and the files on disk together. SetUp opens
 * the store, creates the project and then the group; tests add videos either with insert_video,
 * which puts a copy in the group's folder, or with register_video_file, which leaves the file
 * where it is. Expected failures go through error_of, whose message is mostly compared word for
 * word. Import, registration, listing, tracks, deletion and edits are covered in turn, and the
 * last test lets several threads rewrite one metadata file at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "local_store/groups.h"
#include "local_store/playback.h"
#include "local_store/projects.h"
#include "local_store/video_edits.h"
#include "local_store/videos.h"
#include "records/codec.h"
#include "store_test_util.h"
#include "testing/support.h"

using namespace zorvela::store;
namespace zt = zorvela::testing;
using zorvela::store::testing::error_of;
namespace stdfs = std::filesystem;
namespace json = zorvela::json;

namespace {
// GoogleTest builds a new fixture for each test, so rows and files of one test don't reach the
// next. dir is declared first and therefore destroyed last, after the store opened beneath it.
struct VideoFixture : ::testing::Test {
  zt::TempDir dir;
  LocalStore store;
  ProjectRow project;
  GroupRow group;
  stdfs::path runtime;
  // The order matters: XDG_DATA_HOME points into the temporary directory before the store opens,
  // so a data folder taken from it is not the user's own, and the group needs the id of the
  // project made just before.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    store = open_local_store(LocalStore{});
    // The two bytes C3 A9 are one UTF-8 character, so the tests run with a project name outside
    // ASCII.
    project = create_project_folder(store, "Vid\xc3\xa9os", std::string("adult_tank_side"));
    group = create_group(store, project.id, "Cohort", "#0ea5e9");
    runtime = dir / "runtime";
    // source() writes into this folder, so it has to exist first. The runtime folder is only named
    // here; the test that needs track files creates it.
    stdfs::create_directories(dir / "src");
  }
  // Rewrites the file on each call. Two calls with the same name and content give the same path
  // and bytes, which the duplicate checks rely on.
  stdfs::path source(const std::string& name, const std::string& content = "video-bytes") {
    auto p = dir / "src" / name;
    zt::write_text(p, content);
    return p;
  }
  // Only computes the path, so the file need not exist. The name comes from the video's id and not
  // from its file name.
  stdfs::path meta_file(const std::string& video_id) {
    return stdfs::path(project.path) / "groups" / group.id / "videos" / (video_id + ".json");
  }
};
}  // namespace

TEST_F(VideoFixture, ImportChecksContainersDuplicatesAndWritesMetadata) {
  auto row = insert_video(store, project.id, group.id, source("Clip.MP4"));
  EXPECT_EQ(row.status, "pending");
  // "video-bytes" is 11 characters, and no terminator is written.
  EXPECT_EQ(row.file_size_bytes, 11u);
  EXPECT_TRUE(stdfs::exists(stdfs::path(project.path) / "groups" / group.id / "videos" / "Clip.MP4"));
  // Reads the file itself instead of asking the store, to prove that the metadata on disk agrees
  // with the returned row.
  auto meta = zorvela::records::deserialize_video_meta(meta_file(row.id).string());
  EXPECT_EQ(meta.status, "pending");
  EXPECT_EQ(meta.created_at, row.created_at);

  // The same name with the same bytes is no error: the existing row comes back and the group still
  // holds one video.
  auto again = insert_video(store, project.id, group.id, source("Clip.MP4"));
  EXPECT_EQ(again.id, row.id);
  EXPECT_EQ(query_videos(store, project.id, group.id).size(), 1u);
  // Names are compared without regard to case, so clip.mp4 meets Clip.MP4; as the bytes differ,
  // the import is refused instead of being taken as a repeat.
  EXPECT_EQ(error_of([&] { insert_video(store, project.id, group.id, source("clip.mp4", "other")); }),
            "a different video named 'clip.mp4' is already present in this group");
  std::string formats =
      ". Supported formats: mp4, m4v, mov, avi, mkv, webm, mpg, mpeg, m2v, wmv, asf, flv, f4v, ts, m2ts, mts, mxf, "
      "vob, ogv, ogg, 3gp, 3g2, dv, rm, rmvb, divx, mjpeg, mjpg, y4m.";
  // The extension is reported in lower case: clip.TXT is named as .txt.
  EXPECT_EQ(error_of([&] { insert_video(store, project.id, group.id, source("clip.TXT")); }),
            ".txt is not a video container Zorvela reads" + formats);
  // None of the three has an extension: no dot at all, nothing after the dot, and a leading dot,
  // which marks a hidden file's name and not an extension.
  for (const char* name : {"clip", "clip.", ".clip"})
    EXPECT_EQ(error_of([&] { insert_video(store, project.id, group.id, source(name)); }),
              "This file has no extension" + formats)
        << name;
  // The path exists but is a directory, which is reported like a missing source.
  EXPECT_EQ(error_of([&] { insert_video(store, project.id, group.id, dir / "src"); }), "video source file not found");
  EXPECT_EQ(error_of([&] { insert_video(store, "nope", group.id, source("a.avi")); }), "project not found");
  EXPECT_EQ(error_of([&] { insert_video(store, project.id, "nope", source("a.avi")); }),
            "group not found in this project");

  // A batch goes on past a failing item. Here b.mkv is imported, missing.mp4 fails and Clip.MP4 is
  // already present, so each count is 1, and the items keep the order of the input.
  auto report =
      import_videos(store, project.id, group.id,
                    {source("b.mkv").string(), (dir / "src" / "missing.mp4").string(), source("Clip.MP4").string()});
  EXPECT_EQ(json::dumps(video_import_report_json(report)["failed"]), "1");
  EXPECT_EQ(report.imported, 1);
  EXPECT_EQ(report.already_present, 1);
  EXPECT_EQ(report.items[1].error, "video source file not found");
  EXPECT_EQ(report.items[2].status, "already_present");
  // A failed item names its source's file name, or none when that is not text.
  auto odd = import_videos(store, project.id, group.id,
                           {(dir / "src" / "gone.mp4").string(), (dir / "src" / "caf\xe9.mp4").string()});
  EXPECT_EQ(odd.items[0].filename, "gone.mp4");
  // The byte E9 opens a multi-byte UTF-8 sequence, but a plain dot follows it, so the name is not
  // valid text and is left empty.
  EXPECT_EQ(odd.items[1].filename, "");
  EXPECT_EQ(odd.items[1].status, "failed");
  // Such a file imports under its own name; its row names it as text.
  auto latin = insert_video(store, project.id, group.id, source("caf\xe9.mp4"));
  // The stray byte becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD, in the
  // row's name only. The stored path keeps E9, without which the file could not be opened again.
  EXPECT_EQ(latin.filename, "caf\xef\xbf\xbd.mp4");
  EXPECT_EQ(stdfs::path(latin.path).filename(), "caf\xe9.mp4");
  EXPECT_EQ(zt::read_text(latin.path), "video-bytes");
  // Recognising a repeat still works although the shown name differs from the one on disk.
  EXPECT_EQ(insert_video(store, project.id, group.id, source("caf\xe9.mp4")).id, latin.id);
  EXPECT_EQ(import_videos(store, project.id, group.id, {}).items.size(), 0u);
}

TEST_F(VideoFixture, RegistrationListingAndOneBadMetadataFile) {
  auto outside = source("recording.avi");
  auto reg = register_video_file(store, project.id, group.id, outside);
  // A registered file is ready at once, whereas an imported one starts as pending.
  EXPECT_EQ(reg.status, "ready");
  // The path takes a detour through ".." but reaches the same file, so the existing row is
  // returned: the spelling of a path does not make a new video.
  auto same = register_video_file(store, project.id, group.id, dir / "src" / ".." / "src" / "recording.avi");
  EXPECT_EQ(same.id, reg.id);
  EXPECT_EQ(error_of([&] { register_video_file(store, project.id, group.id, dir / "none.avi"); }),
            "Video file does not exist");
  auto imported = insert_video(store, project.id, group.id, source("a.mp4"));

  // A broken metadata file of one video fails the listing, and everything
  // that lists the group first, with the reader's text; the file is kept.
  zt::write_text(meta_file(imported.id), "{not json");
  // Captured once and used below as the yardstick, so insertion and registration are shown to fail
  // with the very same text.
  const std::string reader_text = error_of([&] { query_videos(store, project.id, group.id); });
  // In "{not json" the brace is column 1 and the n, where a quoted key or a closing brace should
  // stand, is column 2.
  EXPECT_NE(reader_text.find("line 1 column 2"), std::string::npos) << reader_text;
  EXPECT_EQ(error_of([&] { insert_video(store, project.id, group.id, source("b.mp4")); }), reader_text);
  EXPECT_EQ(error_of([&] { register_video_file(store, project.id, group.id, source("c.avi")); }), reader_text);
  // An edit has to fail instead of writing fresh metadata over what it couldn't read; the byte
  // comparison after it proves that the file was left alone.
  EXPECT_NE(error_of([&] { set_video_review(store, project.id, group.id, imported.id, std::string("ok"), {}); }),
            "(no error)");
  EXPECT_EQ(zt::read_text(meta_file(imported.id)), "{not json");
  EXPECT_NE(error_of([&] { save_video_meta(store, project.id, group.id, imported.id, "a.mp4", "pending", {}); }),
            "(no error)");
  EXPECT_EQ(zt::read_text(meta_file(imported.id)), "{not json");

  // Without the broken file the group can be listed again. The registered video's own file is
  // removed as well, so its row stays but has no size.
  stdfs::remove(meta_file(imported.id));
  stdfs::remove(outside);
  auto rows = query_videos(store, project.id, group.id);
  EXPECT_FALSE(rows[0].file_size_bytes.has_value());
  // An unknown group gives an empty list, while an unknown project is an error.
  EXPECT_TRUE(query_videos(store, project.id, "unknown-group").empty());
  EXPECT_EQ(error_of([&] { query_videos(store, "unknown", group.id); }), "project not found");
}

TEST_F(VideoFixture, TracksListingAndDeletion) {
  auto outside = source("outside.mp4");
  auto reg = register_video_file(store, project.id, group.id, outside);
  auto imp = insert_video(store, project.id, group.id, source("inside.mp4"));
  // The zone is saved so that its id A1, which appears in a track's file name, can be shown by its
  // name in the listing.
  zorvela::records::Zone zone{};
  zone.id = "A1";
  zone.name = "Well one";
  zone.shape = "rect";
  save_video_zones(store, project.id, group.id, imp.id, {zone});
  auto tracks_dir = runtime / "tracks" / project.id;
  stdfs::create_directories(tracks_dir);
  // Track files are named after the video id, optionally followed by a zone and a tracker part.
  // The third file is empty and names a zone that was not saved.
  zt::write_text(tracks_dir / (imp.id + ".track"), "row\n");
  zt::write_text(tracks_dir / (imp.id + "__zone__A1__tracker__sleap.track"), "row\n");
  zt::write_text(tracks_dir / (imp.id + "__zone__B2.track"), "");
  // Two entries come from three files: the B2 track is not listed, yet preview and deletion below
  // both count it.
  auto entries = list_tracks(store, runtime, project.id, group.id);
  ASSERT_EQ(entries.size(), 2u);
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.filename);
  // C2 B7 is the UTF-8 middle dot between the parts of a label. A set is compared, so the order of
  // entries is left open.
  EXPECT_EQ(names, (std::set<std::string>{"inside.mp4", "inside.mp4 \xC2\xB7 Well one \xC2\xB7 Pose/keypoint import"}));

  // The preview removes nothing: the deletion that follows still finds the same three tracks.
  auto preview = preview_video_removal(store, runtime, project.id, group.id, imp.id);
  EXPECT_EQ(preview.track_count, 3u);
  auto removed = delete_video(store, runtime, project.id, group.id, imp.id);
  EXPECT_EQ(removed.track_count, 3u);
  EXPECT_FALSE(stdfs::exists(tracks_dir / (imp.id + ".track")));
  EXPECT_FALSE(stdfs::exists(meta_file(imp.id)));
  EXPECT_FALSE(stdfs::exists(stdfs::path(project.path) / "groups" / group.id / "videos" / "inside.mp4"));
  // Deleting a registered video drops its row but not its file, and a second deletion no longer
  // finds the row.
  delete_video(store, runtime, project.id, group.id, reg.id);
  EXPECT_TRUE(stdfs::exists(outside));  // never ours to delete
  EXPECT_EQ(error_of([&] { delete_video(store, runtime, project.id, group.id, reg.id); }),
            "video not found in this group");
}

// A stored path that names the project folder but leads out of it, through
// ".." or a link, is no copy of ours: the file it reaches stays.
TEST_F(VideoFixture, DeletionKeepsAFileAStoredPathReachesOutsideTheProject) {
  const stdfs::path project_dir(project.path);
  const stdfs::path outside = source("kept.mp4");
  stdfs::create_symlink(outside, project_dir / "link.mp4");
  int n = 0;
  // The first path climbs out of the project with ".." and descends to the source file; the second
  // goes through the link. Both begin with the project folder, so comparing the leading text alone
  // would take them for inside.
  for (const stdfs::path& stored :
       {project_dir / ".." / stdfs::relative(outside, project_dir.parent_path()), project_dir / "link.mp4"}) {
    // Guards the set-up: if the stored path missed the outside file, the final check would pass
    // without proving anything.
    ASSERT_TRUE(stdfs::equivalent(stored, outside)) << stored;
    auto row = insert_video(store, project.id, group.id, source("copy" + std::to_string(++n) + ".mp4"));
    {
      // The path is written straight into the database because an import stores the path of its
      // own copy. The inner block ends the connection object before delete_video runs.
      auto c = local_store_connection(store);
      c.prepare("UPDATE videos SET path = ?1 WHERE id = ?2")
          .bind(1, std::string_view(stored.string()))
          .bind(2, std::string_view(row.id))
          .run();
    }
    delete_video(store, runtime, project.id, group.id, row.id);
    EXPECT_TRUE(stdfs::exists(outside)) << stored;
  }
  // A stored path that is itself a link goes as the link, inside the project
  // or out of it; the file it points to stays.
  const stdfs::path original = project_dir / "raw.mp4";
  // This target lies inside the project, so a deletion that followed the link would not be stopped
  // by a check on the location.
  zt::write_text(original, "frames");
  for (const stdfs::path& target : {original, outside}) {
    // The name is used in both rounds, and create_symlink throws if the first link is still there.
    const stdfs::path link = project_dir / "alias.mp4";
    stdfs::create_symlink(target, link);
    auto row = insert_video(store, project.id, group.id, source("copy" + std::to_string(++n) + ".mp4"));
    {
      auto c = local_store_connection(store);
      c.prepare("UPDATE videos SET path = ?1 WHERE id = ?2")
          .bind(1, std::string_view(link.string()))
          .bind(2, std::string_view(row.id))
          .run();
    }
    delete_video(store, runtime, project.id, group.id, row.id);
    // symlink_status looks at the link itself, whereas exists() follows it and would report on the
    // target.
    EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(link))) << target;
    EXPECT_TRUE(stdfs::exists(target)) << target;
  }
}

TEST_F(VideoFixture, EditsFollowTheirValueRules) {
  auto v = insert_video(store, project.id, group.id, source("e.mp4"));
  // For a review, no value leaves a field as it is and blank text clears it: the notes survive the
  // second call and are gone after the third.
  set_video_review(store, project.id, group.id, v.id, std::string(" good "), std::string("notes"));
  set_video_review(store, project.id, group.id, v.id, std::string("checked"), std::nullopt);
  auto d = load_video_detail(store, project.id, group.id, v.id);
  EXPECT_EQ(d.review_status, "checked");
  EXPECT_EQ(d.review_notes, "notes");
  set_video_review(store, project.id, group.id, v.id, std::nullopt, std::string("   "));
  EXPECT_FALSE(load_video_detail(store, project.id, group.id, v.id).review_notes);
  // No-break and ideographic spaces are white space too; a word among them is kept whole.
  set_video_review(store, project.id, group.id, v.id, std::string("\u00a0\u3000"), std::string("\u2003ok\u00a0"));
  d = load_video_detail(store, project.id, group.id, v.id);
  EXPECT_FALSE(d.review_status);
  EXPECT_EQ(d.review_notes, "\u2003ok\u00a0");
  // Set again so that a check further down can show that the other edits leave the review status
  // alone.
  set_video_review(store, project.id, group.id, v.id, std::string("checked"), std::nullopt);

  // No value means different things here: it clears the assay template but keeps the annotations.
  set_video_assay_template(store, project.id, group.id, v.id, std::string("tpl"));
  set_video_review_annotations(store, project.id, group.id, v.id, std::string("[1]"));
  set_video_assay_template(store, project.id, group.id, v.id, std::nullopt);
  set_video_review_annotations(store, project.id, group.id, v.id, std::nullopt);
  d = load_video_detail(store, project.id, group.id, v.id);
  EXPECT_FALSE(d.assay_template_id);
  EXPECT_EQ(d.review_annotations_json, "[1]");
  // Empty text is stored as such and is not turned into "no value".
  set_video_phase_segments(store, project.id, group.id, v.id, "");
  EXPECT_EQ(load_video_detail(store, project.id, group.id, v.id).phase_segments_json, "");

  struct Case {
    std::int64_t in, count;
    const char* mode;
  };
  // Counts are held within 1 to 100, and the mode follows the result: 0 becomes 1 and a single
  // animal, 2 stays 2, 250 becomes 100. The zone suffix on the id is ignored, as reading by the
  // plain id shows the change.
  for (const auto& c : std::vector<Case>{{0, 1, "single_animal"}, {2, 2, "school"}, {250, 100, "school"}}) {
    set_video_tracking_settings(store, project.id, group.id, v.id + "__zone__A1", c.in);
    d = load_video_detail(store, project.id, group.id, v.id);
    EXPECT_EQ(d.expected_animal_count, c.count);
    EXPECT_EQ(d.tracking_subject_mode, c.mode);
  }
  EXPECT_EQ(d.review_status, "checked");
  EXPECT_EQ(error_of([&] { set_video_tracking_settings(store, "no-such-project", group.id, v.id, 3); }),
            "project not found");
  EXPECT_EQ(error_of([&] { set_video_review(store, "no-such-project", group.id, v.id, std::string("x"), {}); }),
            "project not found");

  // The date loses its surrounding spaces, and a trial number of 0 is stored as none.
  update_video_session(store, project.id, group.id, v.id, std::string("  2026-01-02 "), 0);
  d = load_video_detail(store, project.id, group.id, v.id);
  EXPECT_EQ(d.session_date, "2026-01-02");
  EXPECT_FALSE(d.trial_number);
  // Updating an unknown video raises nothing and creates no row, so loading it afterwards still
  // fails.
  update_video_session(store, project.id, group.id, "unknown", std::nullopt, 3);
  EXPECT_EQ(error_of([&] { load_video_detail(store, project.id, group.id, "unknown"); }), "Query returned no rows");
  // The suffixed id finds the video, and the answer repeats the id as it was asked for. The size
  // check makes an added or dropped field show up here.
  auto detail = video_detail_json(load_video_detail(store, project.id, group.id, v.id + "__tracker__x"));
  EXPECT_EQ(detail.size(), 22u);
  EXPECT_EQ(detail["id"], v.id + "__tracker__x");
}

// Review edits, annotation edits and a finishing conversion rewrite the same
// metadata file at once: no writer may lose another's change, and a reader
// never sees a value go back.
TEST_F(VideoFixture, ConcurrentMetadataWritersLoseNothing) {
  auto v = insert_video(store, project.id, group.id, source("race.mp4"));
  constexpr int kEdits = 100, kPlaybackWrites = 400;
  std::atomic<bool> done{false};
  std::atomic<int> went_back{0}, read_errors{0};
  // "edit 37" gives 37. Missing notes give -1, below the first edit's 0, so the state before any
  // edit counts as the lowest.
  auto number_in = [](const std::optional<std::string>& text) {
    return text ? std::stoi(text->substr(text->find(' ') + 1)) : -1;
  };
  std::thread reviews([&] {
    for (int i = 0; i < kEdits; ++i)
      set_video_review(store, project.id, group.id, v.id, std::nullopt, "edit " + std::to_string(i));
  });
  std::thread annotations([&] {
    for (int i = 0; i < kEdits; ++i)
      set_video_review_annotations(store, project.id, group.id, v.id, "[" + std::to_string(i) + "]");
  });
  // This writer gets the project's folder instead of the store. Every write but the last leaves a
  // "step" error text; the last sets the path and clears the error, which the final checks look
  // for.
  std::thread playback([&] {
    for (int i = 0; i < kPlaybackWrites; ++i) {
      bool last = i + 1 == kPlaybackWrites;
      update_video_playback(project.path, group.id, v.id, last ? "ready" : "preparing",
                            last ? std::optional<std::string>("proxy.mp4") : std::nullopt,
                            last ? std::nullopt : std::optional<std::string>("step " + std::to_string(i)));
    }
  });
  // Reads the file directly while the others write, so a half-written file would show as a read
  // error. Results go into atomics that are checked after the join, and exceptions are caught
  // because one leaving a thread ends the process.
  std::thread reader([&] {
    int seen = -1;
    while (!done) {
      try {
        int n = number_in(zorvela::records::deserialize_video_meta(meta_file(v.id).string()).review_notes);
        if (n < seen) ++went_back;
        seen = std::max(seen, n);
      } catch (const std::exception&) {
        ++read_errors;
      }
    }
  });
  reviews.join();
  annotations.join();
  playback.join();
  // Set only after the writers have finished, so the reader keeps watching through all of their
  // writes.
  done = true;
  reader.join();

  // Each writer's last value has to survive beside the others': edit 99, [99] and the ready state.
  // A writer saving a stale copy of the whole file would undo one of them.
  auto d = load_video_detail(store, project.id, group.id, v.id);
  EXPECT_EQ(d.review_notes, "edit " + std::to_string(kEdits - 1));
  EXPECT_EQ(d.review_annotations_json, "[" + std::to_string(kEdits - 1) + "]");
  EXPECT_EQ(d.playback_status, "ready");
  EXPECT_EQ(d.playback_path, "proxy.mp4");
  EXPECT_FALSE(d.playback_error);
  EXPECT_EQ(went_back, 0);
  EXPECT_EQ(read_errors, 0);
}
