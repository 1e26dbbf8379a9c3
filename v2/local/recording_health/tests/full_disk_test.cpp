// A recording on a disk that fills up. The file-size limit stands in for the
// full disk (it needs no mount): the segment writer's writes past it fail as
// they would with no space left, and the writer itself says nothing.
#include <gtest/gtest.h>

#include "fixture.h"
#include "testing/file_size_limit.h"

namespace rh = zorvela::recording_health;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using namespace rh::testing;
using rh::SegmentedVideoRecorder;

namespace {

struct Finalized {
  stdfs::path path;
  std::int64_t first, last;
};

rh::RecorderOptions one_second_segments(const stdfs::path& out, std::vector<Finalized>& reported) {
  auto o = options_for(out);
  o.segment_seconds = 1.0;  // 30 frames a segment
  o.on_segment_finalized = [&reported](const stdfs::path& p, std::int64_t a, std::int64_t b) {
    reported.push_back({p, a, b});
  };
  return o;
}

}  // namespace

// The disk fills while segment 1 is written: the failure comes out of the
// write that closes it, segment 1 is never reported finalized, and the
// recording ends with exactly the frames of segment 0, playable.
TEST(RecordingOnAFullDisk, ASegmentCutShortIsReportedAndNeverFinalized) {
  for (const bool stopped_mid_segment : {false, true}) {
    SCOPED_TRACE(stopped_mid_segment ? "released with the cut segment open" : "cut at the segment's close");
    zt::TempDir dir;
    std::vector<Finalized> reported;
    SegmentedVideoRecorder r(one_second_segments(dir / "rec.mp4", reported));
    write_frames(r, 1, 30);
    ASSERT_EQ(reported.size(), 1u);
    const auto whole = stdfs::file_size(r.stage_dir / "segment-000000.mp4");
    const std::string cut = (r.stage_dir / "segment-000001.part.mp4").string();
    std::string failure;
    {
      zt::FileSizeLimit full(whole / 2);
      if (stopped_mid_segment) {
        write_frames(r, 31, 45);
        failure = zt::failure_of([&] { r.release(); });
      } else {
        write_frames(r, 31, 59);
        failure = zt::failure_of([&] { r.write(stamped_frame(60)); });
      }
    }
    EXPECT_EQ(failure, "Video segment could not be written whole (the file is incomplete): " + cut);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].last, 30);
    if (!stopped_mid_segment) {
      // What the journal lists is what was whole.
      EXPECT_EQ(journal_of(r.stage_dir)["segments"].size(), 1u);
      EXPECT_EQ(journal_of(r.stage_dir)["active_part"], nullptr);
      EXPECT_TRUE(stamps_ok(r.stage_dir / "segment-000000.mp4", 1, 30));
      EXPECT_FALSE(r.isOpened());
      EXPECT_EQ(r.release(), dir / "rec.mp4");
    }
    EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 30));
    EXPECT_EQ(journal_of(r.stage_dir)["state"], "completed");
    EXPECT_EQ(names_in(r.stage_dir), (std::vector<std::string>{"session.json"}));
  }
}

// Segments that were whole stay whole and recoverable when the disk fills
// during the join: the cut-short join replaces nothing and costs no segment.
TEST(RecordingOnAFullDisk, AJoinCutShortKeepsTheSegmentsForRecovery) {
  zt::TempDir dir;
  std::vector<Finalized> reported;
  SegmentedVideoRecorder r(one_second_segments(dir / "rec.mp4", reported));
  write_frames(r, 1, 90);
  ASSERT_EQ(reported.size(), 3u);
  for (const auto& f : reported) EXPECT_TRUE(stamps_ok(f.path, static_cast<int>(f.first), static_cast<int>(f.last)));
  const auto segment = stdfs::file_size(r.stage_dir / "segment-000000.mp4");
  std::string failure;
  {
    zt::FileSizeLimit full(segment * 3 / 2);  // room for any one segment, not for the three joined
    failure = zt::failure_of([&] { r.release(); });
  }
  EXPECT_EQ(failure, "Final recording artifact is incomplete (the file is incomplete)");
  EXPECT_FALSE(stdfs::exists(dir / "rec.mp4"));
  EXPECT_FALSE(stdfs::exists(dir / "rec.part.mp4"));
  const auto journal = journal_of(r.stage_dir);
  EXPECT_EQ(journal["state"], "error");
  EXPECT_EQ(journal["error"], "Final recording artifact is incomplete");
  for (const char* name : {"segment-000000.mp4", "segment-000001.mp4", "segment-000002.mp4"})
    EXPECT_TRUE(stdfs::exists(r.stage_dir / name)) << name;

  // Once there is room again, the next start's recovery rebuilds all of it.
  rh::RecoveryOptions o;
  o.cv2_module = rh::opencv_video_facility();
  const auto recovered = rh::recover_incomplete_recordings(dir.path(), o);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0], (rh::RecoveredRecording{dir / "rec.mp4", 3, false, "recovered"}));
  EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 90));
}

// Nothing was whole: the recording fails with the segment's error, nothing
// is reported finalized, the useless part does not keep the disk full, and
// the recovery says so instead of making a file.
TEST(RecordingOnAFullDisk, AFirstSegmentCutShortLeavesNothingToPassForARecording) {
  zt::TempDir dir;
  std::vector<Finalized> reported;
  SegmentedVideoRecorder r(one_second_segments(dir / "rec.mp4", reported));
  std::string failure;
  {
    zt::FileSizeLimit full(4096);
    write_frames(r, 1, 29);
    failure = zt::failure_of([&] { r.write(stamped_frame(30)); });
  }
  EXPECT_NE(failure.find("Video segment could not be written whole"), std::string::npos) << failure;
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(names_in(r.stage_dir), (std::vector<std::string>{"session.json"}));
  EXPECT_EQ(zt::failure_of([&] { r.release(); }), "No finalized recording segments were produced");
  EXPECT_FALSE(stdfs::exists(dir / "rec.mp4"));
  rh::RecoveryOptions o;
  o.cv2_module = rh::opencv_video_facility();
  const auto recovered = rh::recover_incomplete_recordings(dir.path(), o);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0], (rh::RecoveredRecording{dir / "rec.mp4", 0, false, "unrecoverable"}));
  EXPECT_FALSE(stdfs::exists(dir / "rec.mp4"));
}
