/*
 * Runs the local video commands by name with JSON payloads against a real store in a temporary
 * folder and checks replies, refusal texts and files on disk. Each test starts from one project
 * and one group, brings clips in by registering them where they lie or importing a copy into the
 * group folder, then reads them back through the list, detail and track commands. Playback
 * conversion runs in the background, so tests that remove a source or judge playback first wait
 * for it. Refusals are mostly compared word for word, so a changed message fails here.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "command_harness.h"
#include "local_store/groups.h"
#include "local_store/playback.h"
#include "local_store/projects.h"
#include "local_store/store.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zs = zorvela::store;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using zc::testing::failure;
using zc::testing::invoke;
using zc::testing::ok;

namespace {

// Shared tail of the import refusals. The texts are compared whole, so the list and its order must
// match the command's message exactly; the leading full stop closes the differing first sentence.
const char* kFormats =
    ". Supported formats: mp4, m4v, mov, avi, mkv, webm, mpg, mpeg, m2v, wmv, asf, flv, f4v, ts, m2ts, mts, mxf, "
    "vob, ogv, ogg, 3gp, 3g2, dv, rm, rmvb, divx, mjpeg, mjpg, y4m.";

// The fixture holds the store rows it creates, while the commands receive only ids and paths and
// must find the same project for themselves.
struct VideoCommands : ::testing::Test {
  zt::TempDir dir;
  zs::LocalStore store;
  zs::ProjectRow project;
  zs::GroupRow group;
  stdfs::path runtime, clips;

  // Both environment variables must point into the temporary folder before the store is opened, or
  // the store would be created under another data folder.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    runtime = dir / "runtime";
    stdfs::create_directories(runtime / "local");
    ::setenv("ZORVELA_RUNTIME_ROOT", runtime.c_str(), 1);
    store = zs::open_local_store(zs::LocalStore{});
    project = zs::create_project_folder(store, "Shoal", std::string("adult_tank_side"));
    group = zs::create_group(store, project.id, "Cohort", "#0ea5e9");
    clips = dir / "clips";
    stdfs::create_directories(clips);
  }
  // Conversions may still be reading clips or writing copies; waiting here keeps them from working
  // in the temporary folder while it is being deleted.
  void TearDown() override { zs::wait_for_playback_conversions(); }

  // Builds the payload that names the fixture's project and group. Extras are written last, so one
  // with the same key replaces the default.
  json::Value ids(std::initializer_list<std::pair<const char*, json::Value>> extra = {}) {
    json::Value v = {{"projectId", project.id}, {"groupId", group.id}};
    for (const auto& [k, x] : extra) v[k] = x;
    return v;
  }
  // The frame count is the way to get different bytes: two clips of different length stand for two
  // different videos.
  stdfs::path clip(const std::string& name, int frames = 12) {
    auto p = clips / name;
    zc::testing::write_clip(p, frames);
    return p;
  }
  // For imports that must succeed; tests of refusals call invoke directly and read the failure
  // text.
  json::Value import(const stdfs::path& source) {
    return ok(invoke("local_import_video", ids({{"sourcePath", source.string()}})));
  }
};

TEST_F(VideoCommands, RegisterKeepsTheFileWhereItLiesAndFindsItAgainByCanonicalPath) {
  auto source = clip("tank.avi");
  auto first = ok(invoke("local_register_video", ids({{"videoPath", source.string()}})));
  EXPECT_EQ(first["status"], "ready");
  EXPECT_EQ(first["path"], source.string());
  EXPECT_EQ(first["filename"], "tank.avi");
  EXPECT_EQ(first["file_size_bytes"], stdfs::file_size(source));
  EXPECT_TRUE(first["review_status"].is_null());

  // Another spelling of the same file is the same video.
  auto spelled = (clips / "." / ".." / "clips" / "tank.avi").string();
  auto again = ok(invoke("local_register_video", ids({{"videoPath", spelled}})));
  EXPECT_EQ(again["id"], first["id"]);
  // A single row shows that the second spelling was matched to the first record, not merely given
  // an equal reply.
  auto listed = ok(invoke("local_list_videos", ids()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], first["id"]);

  EXPECT_EQ(failure(invoke("local_register_video", ids({{"videoPath", (clips / "gone.avi").string()}}))),
            "Video file does not exist");
  // The project must exist, unlike the group below, which may be unknown as long as its id is
  // acceptable.
  json::Value unknown = {{"projectId", "nope"}, {"groupId", group.id}, {"videoPath", source.string()}};
  EXPECT_EQ(failure(invoke("local_register_video", unknown)), "project not found");
  // A group id the project does not hold is stored as received.
  json::Value ghost = {{"projectId", project.id}, {"groupId", "ghost"}, {"videoPath", source.string()}};
  auto stray = ok(invoke("local_register_video", ghost));
  EXPECT_EQ(stray["group_id"], "ghost");
  EXPECT_NE(stray["id"], first["id"]);
  // An unknown group is tolerated, but an id with path parts is refused before it can be used as a
  // folder name.
  ghost["groupId"] = "../escape";
  EXPECT_EQ(failure(invoke("local_register_video", ghost)), "invalid group id: ../escape");
}

TEST_F(VideoCommands, ImportCopiesOnceAndRefusesOtherBytesUnderTheSameName) {
  auto source = clip("Fish.avi");
  auto first = import(source);
  EXPECT_EQ(first["status"], "pending");
  // An import is stored under groups, the group id and videos inside the project folder, with the
  // file name unchanged. The record's path is this copy, not the source.
  auto copy = stdfs::path(project.path) / "groups" / group.id / "videos" / "Fish.avi";
  EXPECT_EQ(first["path"], copy.string());
  EXPECT_TRUE(stdfs::exists(copy));
  // Importing the same file again returns the existing record instead of an error or a second row.
  EXPECT_EQ(import(source)["id"], first["id"]);

  // Same name in another case with other bytes: refused, naming the new file.
  stdfs::create_directories(clips / "other");
  auto other = clips / "other" / "FISH.AVI";
  // 30 frames against the 12 of Fish.avi, so the contents differ while the names differ only in
  // case.
  zc::testing::write_clip(other, 30);
  EXPECT_EQ(failure(invoke("local_import_video", ids({{"sourcePath", other.string()}}))),
            "a different video named 'FISH.AVI' is already present in this group");
  // Same name in another case with identical bytes: the existing record.
  stdfs::copy_file(source, clips / "other" / "fish.AVI");
  EXPECT_EQ(import(clips / "other" / "fish.AVI")["id"], first["id"]);
  // Four import attempts leave one row: the repeat and the identical copy reuse it, and the
  // refused one adds nothing.
  EXPECT_EQ(ok(invoke("local_list_videos", ids())).size(), 1u);
}

TEST_F(VideoCommands, ImportRefusesWhatIsNoVideoContainer) {
  // The contents do not matter here; the name alone decides. A leading dot does not start an
  // extension, so .hidden counts as having none, just like clip.
  zt::write_text(clips / "notes.txt", "x");
  zt::write_text(clips / "clip", "x");
  zt::write_text(clips / ".hidden", "x");
  zt::write_text(clips / "clip.mp\xff", "x");
  // The last two sources show the other refusal: a folder, and a path with a valid extension where
  // nothing exists.
  struct Case {
    stdfs::path source;
    std::string text;
  } cases[] = {
      {clips / "notes.txt", std::string(".txt is not a video container Zorvela reads") + kFormats},
      {clips / "clip", std::string("This file has no extension") + kFormats},
      {clips / ".hidden", std::string("This file has no extension") + kFormats},
      {clips / "clip.mp\xff", std::string("This file has no extension") + kFormats},  // not valid Unicode
      {clips, "video source file not found"},
      {clips / "missing.mp4", "video source file not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(invoke("local_import_video", ids({{"sourcePath", c.source.string()}}))), c.text) << c.source;
  // The clip itself is acceptable, so the group is the sole reason for refusal. Import insists on
  // a group of this project, where registration stores an unknown one.
  json::Value other_group = {
      {"projectId", project.id}, {"groupId", "no-such-group"}, {"sourcePath", clip("a.AVI").string()}};
  EXPECT_EQ(failure(invoke("local_import_video", other_group)), "group not found in this project");
  // The upper-case extension is accepted and the name kept.
  EXPECT_EQ(import(clips / "a.AVI")["filename"], "a.AVI");
}

// The commands take a file by its name and path alone: one with a video's name
// but no video inside enters the group like any other (registered "ready",
// imported "pending"); what it holds shows up in its playback state.
TEST_F(VideoCommands, AFileThatHoldsNoVideoIsRegisteredAndImported) {
  zt::write_text(clips / "notebook.mp4", "Monday: fed the fish, changed the water.\n");
  zt::write_text(clips / "empty.avi", "");
  zt::write_text(clips / "notes.txt", "not a video\n");
  const auto videos = stdfs::path(project.path) / "groups" / group.id / "videos";
  // Both files pass on their extension, the second even with no bytes at all, and each copy must
  // be present in the group folder.
  for (const char* name : {"notebook.mp4", "empty.avi"}) {
    const auto path = (clips / name).string();
    EXPECT_EQ(ok(invoke("local_import_video", ids({{"sourcePath", path}})))["status"], "pending") << name;
    EXPECT_TRUE(stdfs::exists(videos / name)) << name;
  }
  // Registration accepts any existing path, whatever its extension.
  json::Value registered;
  // registered keeps the reply of the last round, so the playback check further down looks at
  // notes.txt.
  for (const char* name : {"notebook.mp4", "notes.txt"}) {
    registered = ok(invoke("local_register_video", ids({{"videoPath", (clips / name).string()}})));
    EXPECT_EQ(registered["status"], "ready") << name;
  }
  // Two imports and two registrations. notebook.mp4 counts twice, because its imported copy and
  // the original lie at different paths.
  EXPECT_EQ(ok(invoke("local_list_videos", ids())).size(), 4u);
  // What the file holds shows in its playback: FFmpeg's own reason, kept by
  // the detail while it tries again.
  zs::wait_for_playback_conversions();
  auto d = ok(invoke("local_get_video_detail", ids({{"videoId", registered["id"]}})));
  // rfind with position 0 tests whether the text starts with this prefix; the next check looks for
  // FFmpeg's own words anywhere after it.
  EXPECT_EQ(d["playback_error"].get<std::string>().rfind("FFmpeg could not convert this video: ", 0), 0u) << d;
  EXPECT_NE(d["playback_error"].get<std::string>().find("Invalid data found when processing input"), std::string::npos)
      << d;

  // The batch import recognises notebook.mp4 from the single import above and adds just real.avi,
  // which takes the list from four to five.
  auto report = ok(invoke(
      "local_import_videos",
      ids({{"sourcePaths", json::Value::array({(clips / "notebook.mp4").string(), clip("real.avi").string()})}})));
  EXPECT_EQ(report["already_present"], 1) << report;
  EXPECT_EQ(report["imported"], 1) << report;
  EXPECT_EQ(ok(invoke("local_list_videos", ids())).size(), 5u);
}

// The import checks the container name only and the registration takes any
// existing path: a file with a video's name but no video inside, and a text
// file registered where it lies, come in like any other video.
TEST_F(VideoCommands, ImportAndRegistrationDoNotLookInsideTheFile) {
  zt::write_text(clips / "notebook.mp4", "Monday: fed the fish, changed the water.\n");
  zt::write_text(clips / "empty.avi", "");
  zt::write_text(clips / "notes.txt", "not a video");
  const auto videos = stdfs::path(project.path) / "groups" / group.id / "videos";
  auto imported = ok(invoke("local_import_video", ids({{"sourcePath", (clips / "notebook.mp4").string()}})));
  EXPECT_EQ(imported["status"], "pending");
  EXPECT_TRUE(stdfs::exists(videos / "notebook.mp4"));
  auto registered = ok(invoke("local_register_video", ids({{"videoPath", (clips / "notes.txt").string()}})));
  EXPECT_EQ(registered["status"], "ready");
  EXPECT_EQ(registered["path"], (clips / "notes.txt").string());

  // The batch mixes a file imported above, an empty one and a real clip, so the counts must come
  // out as one present, two imported and none failed.
  auto report = ok(
      invoke("local_import_videos",
             ids({{"sourcePaths", json::Value::array({(clips / "notebook.mp4").string(), (clips / "empty.avi").string(),
                                                      clip("real.avi").string()})}})));
  EXPECT_EQ(report["imported"], 2) << report;
  EXPECT_EQ(report["already_present"], 1) << report;
  EXPECT_EQ(report["failed"], 0) << report;
  // The items follow the order of sourcePaths, so index 0 is notebook.mp4 and the loop below
  // covers the two new files.
  EXPECT_EQ(report["items"][0]["status"], "already_present") << report;
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(report["items"][i]["status"], "imported") << report;
    EXPECT_EQ(report["items"][i]["video"]["status"], "pending") << report;
  }
  // An empty file reports a size of 0, whereas a file that has vanished reports null.
  EXPECT_EQ(report["items"][1]["video"]["file_size_bytes"], 0);
  // The registered notes.txt plus the three copies; the entry already present adds no row.
  EXPECT_EQ(ok(invoke("local_list_videos", ids())).size(), 4u);
}

TEST_F(VideoCommands, DetailResolvesZoneAndTrackerIds) {
  auto video = import(clip("plate.avi"));
  std::string id = video["id"];
  json::Value zones = json::Value::array();
  // The space is deliberate: the lookups below ask for A_1 and must still find this zone.
  zones.push_back({{"id", "A 1"},
                   {"name", "Well one"},
                   {"shape", "rect"},
                   {"rect", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}}});
  ok(invoke("local_set_video_zones", ids({{"videoId", id}, {"zones", zones}})));

  // A composite id is the video id followed by an optional zone part and an optional tracker part.
  // The zone's name is added to the file name when it is known, the tracker adds nothing here, and
  // an unknown zone such as Z9 falls back to the plain file name.
  struct Case {
    std::string asked, filename;
  } cases[] = {
      {id, "plate.avi"},
      // The key matches the zone id once both are sanitised.
      {id + "__zone__A_1", "plate.avi \xC2\xB7 Well one"},
      {id + "__zone__A_1__tracker__sleap", "plate.avi \xC2\xB7 Well one"},
      {id + "__zone__Z9", "plate.avi"},
  };
  for (const auto& c : cases) {
    auto d = ok(invoke("local_get_video_detail", ids({{"videoId", c.asked}})));
    // The reply carries the id as it was asked for, suffix included, while the zones are those of
    // the underlying video.
    EXPECT_EQ(d["id"], c.asked);
    EXPECT_EQ(d["filename"], c.filename) << c.asked;
    EXPECT_EQ(d["zones"].size(), 1u);
  }
  // One empty side: the whole text is looked up as a video id.
  for (const std::string& asked :
       std::vector<std::string>{id + "__zone__", "__zone__A1", id + "__tracker__x__tracker__y"})
    EXPECT_EQ(failure(invoke("local_get_video_detail", ids({{"videoId", asked}}))), "Query returned no rows") << asked;
}

TEST_F(VideoCommands, DeletedSourceDetailsAsFailedPlayback) {
  auto source = clip("gone.avi");
  auto video = ok(invoke("local_register_video", ids({{"videoPath", source.string()}})));
  // The conversion started by the registration must be finished with the source before it is
  // removed, or the outcome would depend on timing.
  zs::wait_for_playback_conversions();
  stdfs::remove(source);
  auto listed = ok(invoke("local_list_videos", ids()));
  ASSERT_EQ(listed.size(), 1u);
  // The video stays listed without its file; just the size becomes null.
  EXPECT_TRUE(listed[0]["file_size_bytes"].is_null());
  for (const char* command : {"local_get_video_detail", "local_retry_video_playback"}) {
    // A missing source is reported inside a successful reply, and asking for a retry gives the
    // same failed state as reading the detail.
    auto d = ok(invoke(command, ids({{"videoId", video["id"]}})));
    EXPECT_EQ(d["playback_status"], "failed") << command;
    EXPECT_EQ(d["playback_error"], "Source video does not exist: " + source.string());
    EXPECT_TRUE(d["playback_path"].is_null());
  }
}

TEST_F(VideoCommands, RetryDeletesOnlyInsideTheCopyFolders) {
  auto video = import(clip("copy.avi"));
  // Lets the import's own conversion finish first, so that it cannot write to the copy folder
  // after the stale copy is planted.
  zs::wait_for_playback_conversions();
  std::string id = video["id"];
  auto proxies = dir / "data" / "org.zorvela.dariza.desktop" / "zorvela" / "playback-proxies";
  // A playback copy is named after the video id and lies in a folder per project and group. The
  // planted .webm therefore counts as this video's copy.
  auto own = proxies / project.id / group.id / (id + ".webm");
  zt::write_text(own, "stale copy");
  // Files that a crafted id would reach from the copy folder.
  auto outside = proxies / project.id / "victim.mp4";
  zt::write_text(outside, "keep");
  // Lies in the right folder but under a name that is not this video's id, so even the valid retry
  // below must leave it alone.
  auto beside = proxies / project.id / group.id / "victim.mp4";
  zt::write_text(beside, "keep");

  EXPECT_EQ(failure(invoke("local_retry_video_playback", ids({{"videoId", "../victim"}}))),
            "invalid video id: ../victim");
  json::Value up = {{"projectId", project.id}, {"groupId", ".."}, {"videoId", "victim"}};
  EXPECT_EQ(failure(invoke("local_retry_video_playback", up)), "invalid group id: ..");
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_TRUE(stdfs::exists(beside));

  // The zone suffix is cut off to find the copy: the file deleted is the one named after the bare
  // video id, while the reply repeats the full id.
  auto d = ok(invoke("local_retry_video_playback", ids({{"videoId", id + "__zone__A1"}})));
  EXPECT_EQ(d["id"], id + "__zone__A1");
  EXPECT_FALSE(stdfs::exists(own));
  EXPECT_TRUE(stdfs::exists(beside));
}

TEST_F(VideoCommands, TrackListingLabelsZonesAndTools) {
  auto video = import(clip("clipA.avi"));
  std::string id = video["id"];
  json::Value zones = json::Value::array();
  zones.push_back({{"id", "A1"},
                   {"name", "Left well"},
                   {"shape", "rect"},
                   {"rect", {{"x", 0}, {"y", 0}, {"width", 50}, {"height", 50}}}});
  ok(invoke("local_set_video_zones", ids({{"videoId", id}, {"zones", zones}})));
  // Tracks lie in one folder per project, not per group, so the listing has to pick out those that
  // belong to the group's videos.
  auto tracks = runtime / "tracks" / project.id;
  stdfs::create_directories(tracks);
  // The last stem begins with an id that is no video of this group, so it is missing from the
  // expected map.
  for (const std::string& stem :
       std::vector<std::string>{id, id + "__zone__A1", id + "__tracker__sleap", id + "__zone__B2__tracker__trex",
                                id + "__tracker__custom", "someone-else__tracker__apt"})
    zt::write_text(tracks / (stem + ".track"), "t");
  zt::write_text(tracks / (id + "__tracker__apt.track"), "");  // empty: not listed
  zt::write_text(tracks / (id + "__zone__C3.TRACK"), "t");     // extension differs in case
  zt::write_text(tracks / (id + ".analysis.json"), "{}");

  // A zone shows its saved name, or its key when it is not saved, as with B2. A known tracker adds
  // its label; custom has none and leaves the plain file name.
  std::map<std::string, std::string> expected = {
      {id, "clipA.avi"},
      {id + "__zone__A1", "clipA.avi \xC2\xB7 Left well"},
      {id + "__tracker__sleap", "clipA.avi \xC2\xB7 Pose/keypoint import"},
      {id + "__zone__B2__tracker__trex", "clipA.avi \xC2\xB7 B2 \xC2\xB7 Identity replay import"},
      {id + "__tracker__custom", "clipA.avi"},
  };
  std::map<std::string, std::string> got;
  for (const auto& item : ok(invoke("local_list_tracks", ids()))) {
    got[item["id"]] = item["filename"];
    // Each entry points to the video it belongs to, not to the .track file.
    EXPECT_EQ(item["path"], video["path"]);
  }
  // Comparing the whole map also proves the absences: the empty track, the .TRACK file, the
  // analysis file and the other video's track.
  EXPECT_EQ(got, expected);

  // A malformed record file fails the listings, the removal and its
  // preview with the reader's text.
  zt::write_text(stdfs::path(project.path) / "groups" / group.id / "videos" / (id + ".json"), "{");
  // Taken from the listing first and then expected unchanged from the other commands, so none of
  // them may skip the broken record or reword the error.
  const std::string reader_text = failure(invoke("local_list_videos", ids()));
  EXPECT_EQ(reader_text, "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(failure(invoke("local_list_tracks", ids())), reader_text);
  EXPECT_EQ(failure(invoke("local_preview_video_removal", ids({{"videoId", id}}))), reader_text);
  EXPECT_EQ(failure(invoke("local_delete_video", ids({{"videoId", id}}))), reader_text);
  json::Value unknown = {{"projectId", "nope"}, {"groupId", group.id}};
  EXPECT_EQ(failure(invoke("local_list_tracks", unknown)), "project not found");
}

TEST_F(VideoCommands, SessionAndRecordFields) {
  auto video = import(clip("s.avi"));
  json::Value key = ids({{"videoId", video["id"]}});
  // Copies the base payload and adds fields, so nothing set for one call leaks into the next.
  auto with = [&](std::initializer_list<std::pair<const char*, json::Value>> extra) {
    json::Value v = key;
    for (const auto& [k, x] : extra) v[k] = x;
    return v;
  };
  // Reads the record afresh on each call, so the checks see what was stored and not what the
  // setter replied.
  auto detail = [&] { return ok(invoke("local_get_video_detail", key)); };

  // The date is stored without its surrounding spaces.
  ok(invoke("local_set_video_session", with({{"sessionDate", "  2026-03-01 "}, {"trialNumber", 7}})));
  EXPECT_EQ(detail()["session_date"], "2026-03-01");
  EXPECT_EQ(detail()["trial_number"], 7);
  // A negative trial number is not refused but stored as null, replacing the 7 from before.
  ok(invoke("local_set_video_session", with({{"sessionDate", "2026-03-02"}, {"trialNumber", -3}})));
  EXPECT_TRUE(detail()["trial_number"].is_null());
  // A fraction is refused while the arguments are read, with a message that names the field.
  EXPECT_NE(
      failure(invoke("local_set_video_session", with({{"trialNumber", 30.5}}))).find("invalid args `trialNumber`"),
      std::string::npos);

  // Unlike the session date, this id keeps its surrounding spaces; text made of nothing but spaces
  // clears the field.
  ok(invoke("local_set_video_assay_template", with({{"assayTemplateId", " t-1 "}})));
  EXPECT_EQ(detail()["assay_template_id"], " t-1 ");
  ok(invoke("local_set_video_assay_template", with({{"assayTemplateId", "   "}})));
  EXPECT_TRUE(detail()["assay_template_id"].is_null());

  // Null and empty text differ here: null leaves the stored [1] as it is, and the empty text
  // clears it.
  ok(invoke("local_set_video_review_annotations", with({{"reviewAnnotationsJson", "[1]"}})));
  ok(invoke("local_set_video_review_annotations", with({{"reviewAnnotationsJson", nullptr}})));
  EXPECT_EQ(detail()["review_annotations_json"], "[1]");
  ok(invoke("local_set_video_review_annotations", with({{"reviewAnnotationsJson", ""}})));
  EXPECT_TRUE(detail()["review_annotations_json"].is_null());

  // Phase segments follow another rule: the empty text is stored as an empty text and does not
  // become null.
  ok(invoke("local_set_video_phase_segments", with({{"phaseSegmentsJson", ""}})));
  EXPECT_EQ(detail()["phase_segments_json"], "");
  ok(invoke("local_set_video_assay_session_record", with({{"assaySessionRecordId", "r-9"}})));
  EXPECT_EQ(ok(invoke("local_list_videos", ids()))[0]["assay_session_record_id"], "r-9");

  // Blank and trimmed mean Unicode white space: ideographic and no-break spaces too.
  const std::string nbsp = "\xc2\xa0", wide = "\xe3\x80\x80";
  // The two characters are written as UTF-8 bytes, so trimming byte by byte for ASCII spaces would
  // leave them in the date.
  ok(invoke("local_set_video_session", with({{"sessionDate", nbsp + "2026-03-04" + wide}})));
  EXPECT_EQ(detail()["session_date"], "2026-03-04");
  ok(invoke("local_set_video_session", with({{"sessionDate", wide + nbsp}})));
  EXPECT_TRUE(detail()["session_date"].is_null());
  // Fills the annotations again after they were cleared above, so that the blank text below has
  // something to clear.
  ok(invoke("local_set_video_review_annotations", with({{"reviewAnnotationsJson", "[2]"}})));
  // This key hides the payload of the same name inside the loop, but with() still refers to the
  // outer one.
  for (const char* key : {"assayTemplateId", "assaySessionRecordId", "reviewAnnotationsJson"}) {
    const std::string command = std::string(key) == "assayTemplateId"        ? "local_set_video_assay_template"
                                : std::string(key) == "assaySessionRecordId" ? "local_set_video_assay_session_record"
                                                                             : "local_set_video_review_annotations";
    ok(invoke(command, with({{key, wide + " " + nbsp}})));
  }
  json::Value cleared = detail();
  for (const char* field : {"assay_template_id", "assay_session_record_id", "review_annotations_json"})
    EXPECT_TRUE(cleared[field].is_null()) << field << ": " << cleared[field].dump();

  // Phase segments for an unknown video are an error, in contrast to the session call that
  // follows.
  json::Value stranger = {
      {"projectId", project.id}, {"groupId", group.id}, {"videoId", "nobody"}, {"phaseSegmentsJson", "[]"}};
  EXPECT_EQ(failure(invoke("local_set_video_phase_segments", stranger)), "Query returned no rows");
  // An unknown video changes nothing and still succeeds.
  ok(invoke("local_set_video_session",
            json::Value{{"projectId", project.id}, {"groupId", group.id}, {"videoId", "nobody"}}));
}

}  // namespace
