/*
 * Builds staging folders by hand, with real segment files and a session.json, then runs
 * recover_incomplete_recordings on their parent and checks the reported results, the rebuilt video
 * and what remains in the folders. Segments hold stamped frames, so the numbers read back show
 * which segments were joined and in which order. Several tests scan twice, because a folder's
 * state after the first scan decides whether the next one takes it up again.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace rh = zorvela::recording_health;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using namespace rh::testing;
using rh::RecorderOptions;
using rh::RecoveryOptions;
using rh::SegmentedVideoRecorder;
using zorvela::json::Value;

namespace {

RecoveryOptions recovery() {
  RecoveryOptions o;
  o.cv2_module = rh::opencv_video_facility();
  return o;
}

// A real segment file holding frames first..last.
void segment(const stdfs::path& path, int first, int last) {
  stdfs::create_directories(path.parent_path());
  auto facility = rh::opencv_video_facility();
  auto w = facility->open_writer(path.string(), facility->fourcc("mp4v"), 30.0, 320, 240);
  // An ASSERT leaves only this helper, not the test that called it, so a failed open shows up
  // there as a missing segment as well.
  ASSERT_TRUE(w->isOpened());
  for (int n = first; n <= last; ++n) w->write(stamped_frame(n));
  // The MP4 index is written when the file is closed, so the segment cannot be read back before
  // this.
  w->release();
}

// Uses the library's own JSON writer, so the journal has the text form that the recovery reads in
// real use.
void journal(const stdfs::path& stage, Value doc) { rh::atomic_json_write(stage / "session.json", doc); }

// Holds no segment list and no active part, so the recovery has to find the segments from the
// files in the folder.
Value recording_journal(const std::string& output_path) {
  return Value{{"schema", "zorvela-camera-segment-journal-v1"},
               {"state", "recording"},
               {"output_path", output_path},
               {"fps", 30.0},
               {"width", 320},
               {"height", 240},
               {"total_frames", 90}};
}

}  // namespace

TEST(RecordingRecovery, AMissingFolderGivesNothingAndCreatesNothing) {
  zt::TempDir dir;
  EXPECT_TRUE(rh::recover_incomplete_recordings(dir / "none", recovery()).empty());
  EXPECT_FALSE(stdfs::exists(dir / "none"));
}

// A folder breaks one condition for being taken up: a completed state, JSON cut off in the middle,
// no journal, or a name that does not end in .mp4.capture. A plain file with a fitting name is no
// candidate either. Such entries are not even reported as unrecoverable.
TEST(RecordingRecovery, FoldersThatAreNotCandidatesAreLeftAlone) {
  zt::TempDir dir;
  auto done = dir / "done.mp4.capture";
  segment(done / "segment-000000.mp4", 1, 5);
  auto j = recording_journal("done.mp4");
  j["state"] = "completed";
  journal(done, j);
  auto broken = dir / "broken.mp4.capture";
  segment(broken / "segment-000000.mp4", 1, 5);
  zt::write_text(broken / "session.json", "{\"state\": ");
  auto no_journal = dir / "bare.mp4.capture";
  segment(no_journal / "segment-000000.mp4", 1, 5);
  zt::write_text(dir / "file.mp4.capture", "not a folder");
  auto nameless = dir / "nameless.mp4.capture";
  segment(nameless / "segment-000000.mp4", 1, 5);
  auto nj = recording_journal("");
  journal(nameless, nj);
  auto other_suffix = dir / "clip.avi.capture";
  segment(other_suffix / "segment-000000.mp4", 1, 5);
  journal(other_suffix, recording_journal("clip.avi"));

  EXPECT_TRUE(rh::recover_incomplete_recordings(dir.path(), recovery()).empty());
  for (const auto& stage : {done, broken, no_journal, nameless, other_suffix})
    EXPECT_TRUE(stdfs::exists(stage / "segment-000000.mp4")) << stage;
  // Five staging folders and one plain file were put there, so a seventh name would be an output.
  EXPECT_EQ(names_in(dir.path()).size(), 6u);  // no output was made
}

TEST(RecordingRecovery, OnlyAnActivePartIsUnrecoverableAndStaysAsFound) {
  zt::TempDir dir;
  auto stage = dir / "cam.mp4.capture";
  segment(stage / "segment-000000.part.mp4", 1, 5);
  journal(stage, recording_journal("cam.mp4"));
  // The fields are the output path, the number of finished segments found, whether a part was
  // present, and the status.
  const auto want = std::vector<rh::RecoveredRecording>{{dir / "cam.mp4", 0, true, "unrecoverable"}};
  EXPECT_EQ(rh::recover_incomplete_recordings(dir.path(), recovery()), want);
  EXPECT_EQ(names_in(stage), (std::vector<std::string>{"segment-000000.part.mp4", "session.json"}));
  // The first scan changed nothing, neither the journal nor the part's name, so a second one
  // reports the same again.
  EXPECT_EQ(rh::recover_incomplete_recordings(dir.path(), recovery()), want);
}

TEST(RecordingRecovery, ThreeSegmentsAndAPartAreRebuiltOnce) {
  zt::TempDir dir;
  auto stage = dir / "cam.mp4.capture";
  segment(stage / "segment-000000.mp4", 1, 30);
  segment(stage / "segment-000001.mp4", 31, 60);
  segment(stage / "segment-000002.mp4", 61, 90);
  segment(stage / "segment-000003.part.mp4", 91, 95);
  auto j = recording_journal("cam.mp4");
  // A damaged journal must not stop the rebuild: the missing fps becomes 30.0, the missing width
  // 640, and the height given as text is read as the number 240.
  j.erase("fps");
  j.erase("width");
  j["height"] = "240";
  journal(stage, j);
  const auto results = rh::recover_incomplete_recordings(dir.path(), recovery());
  EXPECT_EQ(results, (std::vector<rh::RecoveredRecording>{{dir / "cam.mp4", 3, true, "recovered"}}));
  // Frames 91 to 95 were only in the unfinished part, so they are not in the output. Once the
  // output exists, the part is deleted together with the segments.
  EXPECT_EQ(read_stamps(dir / "cam.mp4"), frame_range(1, 90));
  EXPECT_EQ(names_in(stage), (std::vector<std::string>{"concat.txt", "session.json"}));
  auto after = journal_of(stage);
  EXPECT_EQ(after["state"], "completed");
  EXPECT_EQ(after["fps"], 30.0);
  EXPECT_EQ(after["width"], 640);
  EXPECT_EQ(after["height"], 240);
  EXPECT_EQ(after["total_frames"], 90);
  // The segment entry is made from the file name alone, so its frame numbers are 0 and do not
  // describe the 30 frames it really holds.
  EXPECT_EQ(after["segments"][0],
            (Value{{"path", "segment-000000.mp4"}, {"frames", 0}, {"start_frame", 0}, {"end_frame", 0}}));
  // The journal now says "completed", which takes the folder out of later scans.
  EXPECT_TRUE(rh::recover_incomplete_recordings(dir.path(), recovery()).empty());
}

TEST(RecordingRecovery, TheRebuiltFileAlwaysLandsInTheRecordingsFolder) {
  zt::TempDir dir, elsewhere;
  const auto victim = elsewhere / "precious.mp4";
  zt::write_text(victim, "keep me");
  // Only the file name of the journal's path is used, joined to the scanned folder:
  // "sub/dir/relative.mp4" becomes relative.mp4 there, and an absolute path loses its folders too.
  // Otherwise a journal could make the scan overwrite files elsewhere.
  struct Case {
    std::string journal_output;
    stdfs::path want;
  } cases[] = {{"bare.mp4", dir / "bare.mp4"},
               {"sub/dir/relative.mp4", dir / "relative.mp4"},
               {victim.string(), dir / "precious.mp4"}};
  int i = 0;
  for (const auto& c : cases) {
    // The folder name differs from the output name, which shows that the journal decides what the
    // output is called.
    auto stage = dir / ("s" + std::to_string(i++) + ".mp4.capture");
    segment(stage / "segment-000000.mp4", 1, 10);
    journal(stage, recording_journal(c.journal_output));
  }
  auto results = rh::recover_incomplete_recordings(dir.path(), recovery());
  ASSERT_EQ(results.size(), 3u);
  for (const auto& c : cases) {
    EXPECT_TRUE(stamps_ok(c.want, 1, 10)) << c.journal_output;
    EXPECT_TRUE(std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.output_path == c.want; }));
  }
  EXPECT_EQ(zt::read_text(victim), "keep me");
}

TEST(RecordingRecovery, AFailingFolderIsReportedAndTheOthersAreStillRebuilt) {
  zt::TempDir dir;
  // Names chosen so that either listing order puts a failing folder before a good one.
  for (const char* bad : {"a-empty.mp4.capture", "z-empty.mp4.capture"}) {
    auto stage = dir / bad;
    stdfs::create_directories(stage);
    zt::write_text(stage / "segment-000000.mp4", "");
    zt::write_text(stage / "segment-000001.mp4", "");
    journal(stage, recording_journal(std::string(bad).substr(0, 7) + ".mp4"));
  }
  auto good = dir / "m-good.mp4.capture";
  segment(good / "segment-000000.mp4", 1, 12);
  journal(good, recording_journal("m-good.mp4"));
  // This journal is valid JSON but no object. Unlike cut-off JSON it is reported, with the output
  // name taken from the folder: n-array.mp4.capture gives n-array.mp4.
  auto weird = dir / "n-array.mp4.capture";
  segment(weird / "segment-000000.mp4", 1, 3);
  zt::write_text(weird / "session.json", "[1, 2]");

  auto results = rh::recover_incomplete_recordings(dir.path(), recovery());
  // Directory iteration has no fixed order, so the results are sorted before they are compared.
  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.output_path < b.output_path; });
  EXPECT_EQ(results, (std::vector<rh::RecoveredRecording>{{dir / "a-empty.mp4", 2, false, "unrecoverable"},
                                                          {dir / "m-good.mp4", 1, false, "recovered"},
                                                          {dir / "n-array.mp4", 1, false, "unrecoverable"},
                                                          {dir / "z-empty.mp4", 2, false, "unrecoverable"}}));
  EXPECT_TRUE(stamps_ok(dir / "m-good.mp4", 1, 12));
  auto j = journal_of(dir / "a-empty.mp4.capture");
  EXPECT_EQ(j["state"], "error");
  EXPECT_EQ(j["error"], "No finalized recording segments");
  // The empty segments count, stay, and are tried again at the next scan.
  EXPECT_TRUE(stdfs::exists(dir / "a-empty.mp4.capture" / "segment-000001.mp4"));
  // The two empty recordings and the array journal come back; m-good is completed and is skipped.
  // An "error" state therefore does not end the attempts.
  EXPECT_EQ(rh::recover_incomplete_recordings(dir.path(), recovery()).size(), 3u);
}

TEST(RecordingRecovery, AZeroByteSegmentIsCountedButLeftOut) {
  zt::TempDir dir;
  auto stage = dir / "cam.mp4.capture";
  segment(stage / "segment-000000.mp4", 1, 20);
  zt::write_text(stage / "segment-000001.mp4", "");
  segment(stage / "segment-000002.mp4", 41, 60);
  journal(stage, recording_journal("cam.mp4"));
  // The count of 3 includes the zero-byte file, so it can be higher than the number of segments
  // joined. The output has 40 frames and jumps from 20 to 41.
  EXPECT_EQ(rh::recover_incomplete_recordings(dir.path(), recovery()),
            (std::vector<rh::RecoveredRecording>{{dir / "cam.mp4", 3, false, "recovered"}}));
  auto want = frame_range(1, 20);
  for (int n = 41; n <= 60; ++n) want.push_back(n);
  EXPECT_EQ(read_stamps(dir / "cam.mp4"), want);
  EXPECT_TRUE(stdfs::exists(stage / "segment-000001.mp4"));
}
