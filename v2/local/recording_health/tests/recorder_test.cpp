/*
 * Drives SegmentedVideoRecorder through construction, writing, rotation, release and failure, and
 * checks what is left on disk. Frames come from stamped_frame, so a finished video can be read
 * back with read_stamps and compared number by number, which exposes lost, repeated or reordered
 * frames. Journal checks read session.json from the staging folder at the moment of interest. The
 * join tests put FakeFfmpeg scripts on PATH, while the fault tests use a ScriptedFacility or a
 * throwing callback. Recorders work in a temporary folder of their own test, but PATH is shared by
 * the whole process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fixture.h"
#include "testing/scoped_env.h"

namespace rh = zorvela::recording_health;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using namespace rh::testing;
using rh::RecorderOptions;
using rh::RecoveryOptions;
using rh::SegmentedVideoRecorder;
using zorvela::json::Value;

// Rates and lengths below 1, and NaN, become 1.0; a negative reserve becomes 0 and an interval of
// 0 becomes 1. The frame limit is the product of the floored values, rounded half to even: 2.5 x
// 5.0 = 12.5 gives 12, and 29.97 x 10.0 = 299.7 gives 300.
TEST(RecorderSettings, FloorsRoundingAndDerivedPaths) {
  zt::TempDir dir;
  struct Case {
    double fps, seconds;
    std::int64_t min_free, interval;
    double want_fps, want_seconds;
    std::int64_t want_min_free, want_interval, want_limit;
  } cases[] = {
      {30.0, 10.0, -1, 0, 30.0, 10.0, 0, 1, 300},    {0.0, 10.0, 5, 30, 1.0, 10.0, 5, 30, 10},
      {-5.0, 0.2, 0, 7, 1.0, 1.0, 0, 7, 1},          {NAN, NAN, 0, 30, 1.0, 1.0, 0, 30, 1},
      {0.5, 1.0, 0, 30, 1.0, 1.0, 0, 30, 1},         {2.5, 5.0, 0, 30, 2.5, 5.0, 0, 30, 12},
      {2.7, 5.0, 0, 30, 2.7, 5.0, 0, 30, 14},  // 13.5 rounds to the even 14
      {29.97, 10.0, 0, 30, 29.97, 10.0, 0, 30, 300},
  };
  for (const auto& c : cases) {
    auto o = options_for(dir / "cam1.mp4");
    o.fps = c.fps;
    o.segment_seconds = c.seconds;
    o.min_free_bytes = c.min_free;
    o.disk_check_interval_frames = c.interval;
    SegmentedVideoRecorder r(std::move(o));
    EXPECT_EQ(r.fps, c.want_fps) << c.fps;
    EXPECT_EQ(r.segment_seconds, c.want_seconds) << c.seconds;
    EXPECT_EQ(r.min_free_bytes, c.want_min_free);
    EXPECT_EQ(r.disk_check_interval_frames, c.want_interval);
    EXPECT_EQ(r.segment_frame_limit, c.want_limit) << c.fps << " x " << c.seconds;
  }
  auto o = options_for(dir / "cam1.mp4");
  // An empty path counts as no configured FFmpeg, so the optional ends up without a value.
  o.ffmpeg_path = stdfs::path();
  SegmentedVideoRecorder r(std::move(o));
  EXPECT_EQ(r.stage_dir, dir / "cam1.mp4.capture");
  EXPECT_EQ(r.journal_path, dir / "cam1.mp4.capture" / "session.json");
  EXPECT_FALSE(r.ffmpeg_path.has_value());
  EXPECT_FALSE(stdfs::exists(r.stage_dir));  // construction touches nothing
  // The suffix is appended to the whole file name, so an output without an extension still gets a
  // staging folder distinct from itself.
  SegmentedVideoRecorder bare(options_for(dir / "cam1"));
  EXPECT_EQ(bare.stage_dir, dir / "cam1.capture");

  auto huge = options_for(dir / "x.mp4");
  // 1e308 x 1e308 overflows a double to infinity, which has no integer frame count, so the
  // constructor has to throw instead of storing a limit.
  huge.fps = 1e308;
  huge.segment_seconds = 1e308;
  EXPECT_THROW(SegmentedVideoRecorder{std::move(huge)}, std::overflow_error);
}

TEST(RecorderSettings, BytesWrittenCountsFinishedSegmentsTheOpenPartAndTheOutput) {
  zt::TempDir dir;
  SegmentedVideoRecorder r(options_for(dir / "rec.mp4"));
  EXPECT_EQ(r.bytes_written(), 0);
  zt::write_text(dir / "rec.mp4", std::string(100, 'x'));
  EXPECT_EQ(r.bytes_written(), 100);
  stdfs::create_directories(r.stage_dir);
  zt::write_text(r.stage_dir / "segment-000003.part.mp4", std::string(7, 'p'));  // not ours: not counted
  zt::write_text(r.stage_dir / "segment-000002.mp4", std::string(30, 's'));
  zt::write_text(r.stage_dir / "notes.mp4", std::string(11, 'n'));
  // 100 bytes of output plus 30 of segment 2. The 7 bytes have a part's name, but this recorder
  // has opened no part, and notes.mp4 does not have a segment's name.
  EXPECT_EQ(r.bytes_written(), 130);
}

TEST(RecorderSettings, AvailableBytesMeasuresTheParentOfAMissingFolder) {
  zt::TempDir dir;
  EXPECT_GT(rh::available_bytes(dir / "missing"), 0);
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
  // The parent a is created so that there is a folder to measure, but b itself is not.
  EXPECT_GT(rh::available_bytes(dir / "a" / "b"), 0);
  EXPECT_TRUE(stdfs::is_directory(dir / "a"));
  EXPECT_FALSE(stdfs::exists(dir / "a" / "b"));
  // Here the parent is a regular file, and the call has to throw instead of returning a size for
  // it.
  zt::write_text(dir / "file", "x");
  EXPECT_THROW(rh::available_bytes(dir / "file" / "sub"), std::exception);
}

TEST(RecordingJournal, AtomicJsonWriteMatchesPythonsIndentedTextWithoutEscapes) {
  zt::TempDir dir;
  Value payload = Value::object();
  payload["name"] = "Рыба";
  payload["fps"] = 30.0;
  payload["n"] = 3;
  payload["list"] = Value::array();
  payload["map"] = Value::object();
  payload["none"] = nullptr;
  payload["nested"] = Value::array({1, 29.97, true});
  // Stands for the remains of an interrupted write. The new write must not be disturbed by it and
  // must leave no temporary file, which the folder listing at the end confirms.
  zt::write_text(dir / "state.tmp", "stale leftover");
  rh::atomic_json_write(dir / "state", payload);
  // The folder sub does not exist yet, so the write has to create it.
  rh::atomic_json_write(dir / "sub" / "a.tar.gz", payload);
  // The expected text comes from Python itself, so number forms such as 30.0, empty containers and
  // the two-space indent are compared byte for byte. The name goes in as escapes and comes out as
  // plain Cyrillic because of ensure_ascii=False.
  const std::string want = zt::python_print(
      "__import__('json').dumps({'name': '\\u0420\\u044b\\u0431\\u0430', 'fps': 30.0, 'n': 3, 'list': [], "
      "'map': {}, 'none': None, 'nested': [1, 29.97, True]}, indent=2, ensure_ascii=False)");
  EXPECT_EQ(zt::read_text(dir / "state"), want);
  EXPECT_EQ(zt::read_text(dir / "sub" / "a.tar.gz"), want);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"state", "sub"}));
}

TEST(RecordingJournal, ConcatLinesQuoteSingleQuotes) {
  EXPECT_EQ(rh::concat_list_line("/rec/a.mp4.capture/segment-000000.mp4"),
            "file '/rec/a.mp4.capture/segment-000000.mp4'\n");
  // A quote cannot stand inside a single-quoted string, so the string is closed, an escaped quote
  // is added, and the string is opened again.
  EXPECT_EQ(rh::concat_list_line("/rec/it's.mp4.capture/segment-000001.mp4"),
            "file '/rec/it'\\''s.mp4.capture/segment-000001.mp4'\n");
}

TEST(Recording, JournalFollowsStartOpenAndRotation) {
  zt::TempDir dir;
  auto o = options_for(dir / "кам.mp4");
  o.segment_seconds = 1.0;  // 30 frames per segment
  std::vector<std::tuple<stdfs::path, std::int64_t, std::int64_t>> finalized;
  o.on_segment_finalized = [&](const stdfs::path& p, std::int64_t a, std::int64_t b) {
    finalized.emplace_back(p, a, b);
  };
  SegmentedVideoRecorder r(std::move(o));
  EXPECT_FALSE(r.isOpened());
  r.start();
  EXPECT_TRUE(r.isOpened());
  // The raw text is read because parsing would hide what matters here: unescaped Cyrillic, 30.0
  // kept as a decimal, and no newline at the end.
  const std::string text = zt::read_text(r.journal_path);
  EXPECT_NE(text.find("\"output_path\": \"" + (dir / "кам.mp4").string() + "\""), std::string::npos);
  EXPECT_NE(text.find("\"fps\": 30.0,"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto j = journal_of(r.stage_dir);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys are compared in stored order, so moving a field fails this check just as adding or
  // dropping one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "state", "output_path", "fps", "width", "height",
                                            "segment_seconds", "total_frames", "segments", "active_part",
                                            "started_at_unix_ms", "updated_at_unix_ms"}));
  EXPECT_EQ(j["schema"], "zorvela-camera-segment-journal-v1");
  EXPECT_EQ(j["active_part"], "segment-000000.part.mp4");
  EXPECT_EQ(j["segment_seconds"], 1.0);

  r.start();  // already open: nothing happens
  // The 30th write fills segment 0, finalizes it and opens segment 1 in the same call, so the
  // journal already names the next part although frame 31 has not come.
  write_frames(r, 1, 30);
  j = journal_of(r.stage_dir);
  EXPECT_EQ(j["active_part"], "segment-000001.part.mp4");
  ASSERT_EQ(j["segments"].size(), 1u);
  EXPECT_EQ(j["segments"][0]["path"], "segment-000000.mp4");
  // Frame numbers start at 1 and both ends are included, so 1 to 30 is 30 frames and the next
  // segment begins at 31.
  EXPECT_EQ(j["segments"][0]["start_frame"], 1);
  EXPECT_EQ(j["segments"][0]["end_frame"], 30);
  EXPECT_EQ(j["segments"][0]["frames"], 30);
  EXPECT_EQ(j["segments"][0]["bytes"], static_cast<std::int64_t>(stdfs::file_size(r.stage_dir / "segment-000000.mp4")));
  write_frames(r, 31, 60);
  ASSERT_EQ(finalized.size(), 2u);
  // The callback gets the final path, not the .part name, with the same inclusive frame range as
  // the journal.
  EXPECT_EQ(finalized[1], std::make_tuple(r.stage_dir / "segment-000001.mp4", std::int64_t{31}, std::int64_t{60}));
  EXPECT_EQ(stamps_ok(r.stage_dir / "segment-000001.mp4", 31, 60), true);
  // The part opened by the filling write holds no frame: the release drops it.
  EXPECT_EQ(r.release(), dir / "кам.mp4");
  EXPECT_FALSE(r.isOpened());
  j = journal_of(r.stage_dir);
  EXPECT_EQ(j["state"], "completed");
  EXPECT_EQ(j["segments"].size(), 2u);
  EXPECT_EQ(j["output_bytes"], static_cast<std::int64_t>(stdfs::file_size(dir / "кам.mp4")));
  EXPECT_EQ(read_stamps(dir / "кам.mp4"), frame_range(1, 60));
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
          // exception type.
          r.write(stamped_frame(61));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Recording is already finalized");
          throw;
        }
      },
      std::runtime_error);
}

namespace {

// A folder of fake FFmpeg programs put first on PATH for one test.
struct FakeFfmpeg {
  zt::TempDir bin;
  zt::ScopedEnv env;
  // With a body, the system folders follow the fake one on PATH, because the scripts call programs
  // such as dirname and sleep. The fake is still found first.
  explicit FakeFfmpeg(const std::string& body) {
    if (!body.empty()) write_script(bin / "ffmpeg", body);
    // Without a body no FFmpeg can be found at all.
    env.set("PATH", body.empty() ? bin.str() : bin.str() + ":/usr/bin:/bin");
  }
  // Scripts that log write this file next to themselves through their own path, so a test with
  // such a script can take its absence as proof that it never ran.
  stdfs::path log() const { return bin / "args.log"; }
};

// Writes frames 1..n into 1 s segments and releases.
stdfs::path record(const stdfs::path& out, int n, std::function<void(SegmentedVideoRecorder&)> tweak = {}) {
  auto o = options_for(out);
  // At 30 frames per second the limit is 30 frames, so n = 75 gives segments of 30, 30 and 15,
  // while n = 20 gives a single one.
  o.segment_seconds = 1.0;
  SegmentedVideoRecorder r(std::move(o));
  if (tweak) tweak(r);
  write_frames(r, 1, n);
  return r.release();
}

}  // namespace

TEST(RecordingRelease, SixHundredFiftyFramesBecomeOneFileThroughFfmpeg) {
  zt::TempDir dir;
  auto o = options_for(dir / "rec.mp4");
  SegmentedVideoRecorder r(std::move(o));
  EXPECT_EQ(r.segment_frame_limit, 300);
  write_frames(r, 1, 650);
  r.release();
  EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 650));
  auto j = journal_of(r.stage_dir);
  EXPECT_EQ(j["state"], "completed");
  EXPECT_EQ(j["total_frames"], 650);
  ASSERT_EQ(j["segments"].size(), 3u);
  // Start, end and count of the segments: 650 frames at a limit of 300 give 300 + 300 + 50, the
  // last one closed by release() and not by rotation.
  const int want[3][3] = {{1, 300, 300}, {301, 600, 300}, {601, 650, 50}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(j["segments"][i]["start_frame"], want[i][0]);
    EXPECT_EQ(j["segments"][i]["end_frame"], want[i][1]);
    EXPECT_EQ(j["segments"][i]["frames"], want[i][2]);
  }
  // After a successful join the segments are deleted, while the list and the journal stay.
  EXPECT_EQ(names_in(r.stage_dir), (std::vector<std::string>{"concat.txt", "session.json"}));
  EXPECT_FALSE(stdfs::exists(dir / "rec.part.mp4"));
  // A second release changes nothing.
  auto before = stdfs::last_write_time(r.journal_path);
  EXPECT_EQ(r.release(), dir / "rec.mp4");
  // An unchanged modification time shows that the second call did not even rewrite the journal.
  EXPECT_EQ(stdfs::last_write_time(r.journal_path), before);
}

TEST(RecordingRelease, OneSegmentIsMovedWithoutFfmpeg) {
  zt::TempDir dir;
  FakeFfmpeg fake("echo ran >> \"$(dirname \"$0\")/args.log\"; exit 1");
  // An older output under the same name has to be replaced, which the stamps read below confirm.
  zt::write_text(dir / "rec.mp4", "old recording");
  record(dir / "rec.mp4", 20);
  // 20 frames fit in one segment, so there is nothing to join and the logging script must not have
  // been started. For the same reason no concat.txt appears in the staging folder.
  EXPECT_FALSE(stdfs::exists(fake.log()));
  EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 20));
  EXPECT_EQ(names_in(dir / "rec.mp4.capture"), (std::vector<std::string>{"session.json"}));
}

// A one-segment release that stops before its output is in place leaves the
// frames in the staging folder, where recovery finds them.
TEST(RecordingRelease, AOneSegmentReleaseThatFailsKeepsTheSegmentForRecovery) {
  zt::TempDir dir;
  stdfs::create_directories(dir / "rec.mp4" / "busy");  // a folder that no rename replaces
  EXPECT_THROW(record(dir / "rec.mp4", 20), std::exception);
  // The intermediate output name must not remain. The segment has to be in the staging folder
  // under its finished name, since a scan rebuilds from finished segments and not from parts.
  EXPECT_FALSE(stdfs::exists(dir / "rec.part.mp4"));
  EXPECT_EQ(names_in(dir / "rec.mp4.capture"), (std::vector<std::string>{"segment-000000.mp4", "session.json"}));
  // With the obstacle gone, a scan of the parent folder can complete what the release could not.
  stdfs::remove_all(dir / "rec.mp4");
  rh::RecoveryOptions o;
  o.cv2_module = rh::opencv_video_facility();
  const auto recovered = rh::recover_incomplete_recordings(dir.path(), o);
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].status, "recovered");
  EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 20));
}

TEST(RecordingRelease, FfmpegGetsTheSixteenArguments) {
  zt::TempDir dir;
  // The real program is called by its absolute path, since a lookup on PATH would find this script
  // again.
  FakeFfmpeg fake("for a; do echo \"$a\" >> \"$(dirname \"$0\")/args.log\"; done; exec /usr/bin/ffmpeg \"$@\"");
  record(dir / "rec.mp4", 75);
  // The shell loop walks the positional parameters, which leave out the program name, so the log
  // holds fifteen entries.
  std::vector<std::string> args;
  std::ifstream in(fake.log());
  for (std::string line; std::getline(in, line);) args.push_back(line);
  const auto stage = dir / "rec.mp4.capture";
  EXPECT_EQ(args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i",
                                            (stage / "concat.txt").string(), "-c", "copy", "-movflags", "+faststart",
                                            "-y", (dir / "rec.part.mp4").string()}));
  // The list order is the playback order of the joined file, so the segments must appear by rising
  // index.
  EXPECT_EQ(zt::read_text(stage / "concat.txt"), rh::concat_list_line(stage / "segment-000000.mp4") +
                                                     rh::concat_list_line(stage / "segment-000001.mp4") +
                                                     rh::concat_list_line(stage / "segment-000002.mp4"));
  EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 75));
}

TEST(RecordingRelease, AnEmptyOrMissingFfmpegFallsBackToTheOpencvJoin) {
  // The first script truncates its last argument, the output file, and reports success, so exit
  // code 0 alone must not count as a join. The second fails with code 3 and writes nothing. Either
  // way the segments must still be there for the OpenCV join to read.
  for (const char* body : {"for a; do last=$a; done; : > \"$last\"; exit 0", "exit 3", ""}) {
    zt::TempDir dir;
    FakeFfmpeg fake(body);
    record(dir / "rec.mp4", 70);
    EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 70)) << body;
    EXPECT_EQ(journal_of(dir / "rec.mp4.capture")["state"], "completed") << body;
    // The list is written only when an FFmpeg was found.
    EXPECT_EQ(stdfs::exists(dir / "rec.mp4.capture" / "concat.txt"), std::string(body) != "") << body;
  }
}

TEST(RecordingRelease, AConfiguredFfmpegThatIsNoFileFallsBackToTheSearchPath) {
  zt::TempDir dir;
  FakeFfmpeg fake("echo ran >> \"$(dirname \"$0\")/args.log\"; exit 1");
  auto o = options_for(dir / "rec.mp4");
  // A configured path has to be a file to be used; a folder is passed over in favour of the search
  // on PATH.
  o.ffmpeg_path = dir.path();  // a folder
  SegmentedVideoRecorder r(std::move(o));
  // Only the lookup is tested. Nothing is recorded or run, so the exit code of the fake plays no
  // part.
  EXPECT_EQ(r._ffmpeg_executable(), (fake.bin / "ffmpeg").string());
  auto o2 = options_for(dir / "rec.mp4");
  o2.ffmpeg_path = fake.bin / "ffmpeg";
  EXPECT_EQ(SegmentedVideoRecorder(std::move(o2))._ffmpeg_executable(), (fake.bin / "ffmpeg").string());
}

TEST(RecordingRelease, AnFfmpegThatOutlivesTheLimitFailsTheReleaseAndTheFailureStays) {
  zt::TempDir dir;
  // exec replaces the shell with sleep, so the started process is itself the one that outlasts the
  // limit.
  FakeFfmpeg fake("exec sleep 30");
  auto o = options_for(dir / "rec.mp4");
  o.segment_seconds = 1.0;
  SegmentedVideoRecorder r(std::move(o));
  // 300 ms is far below the 30 s sleep and appears in the message as 0.3 seconds. The 70 frames
  // make three segments, which matters because a single one would be moved without FFmpeg.
  r.ffmpeg_timeout = std::chrono::milliseconds(300);
  write_frames(r, 1, 70);
  std::string first;
  try {
    r.release();
    ADD_FAILURE() << "release succeeded";
  } catch (const std::runtime_error& e) {
    first = e.what();
  }
  EXPECT_EQ(first, "FFmpeg join timed out after 0.3 seconds");
  // A timeout, unlike a nonzero exit code, does not lead to the OpenCV join. The journal stays at
  // "recording", a state that the recovery scan still picks up.
  EXPECT_EQ(journal_of(r.stage_dir)["state"], "recording");
  EXPECT_FALSE(stdfs::exists(dir / "rec.mp4"));
  // A second release reports the same failure instead of success.
  try {
    r.release();
    ADD_FAILURE() << "second release succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), first);
  }
}

TEST(RecordingRelease, NoSegmentsEndsInTheErrorJournal) {
  zt::TempDir dir;
  SegmentedVideoRecorder r(options_for(dir / "rec.mp4"));
  // start() opens a part that never gets a frame, so release() has no segment to deliver.
  r.start();
  // Two rounds, because the failure is kept: the second call has to report it again and not return
  // a path.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      r.release();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No finalized recording segments were produced");
    }
  }
  auto j = journal_of(r.stage_dir);
  EXPECT_EQ(j["state"], "error");
  // The journal's text is shorter than the exception's message, so the two must not be merged into
  // one string. The recovery tests expect this same journal text.
  EXPECT_EQ(j["error"], "No finalized recording segments");
  EXPECT_TRUE(j["segments"].empty());
  EXPECT_TRUE(j["active_part"].is_null());
}

TEST(RecordingDiskReserve, ChecksBeforeFramesOneThirtyOneAndSixtyOne) {
  zt::TempDir dir;
  auto o = options_for(dir / "rec.mp4");
  o.min_free_bytes = 1000;
  SegmentedVideoRecorder r(std::move(o));
  std::vector<std::int64_t> checked_at;
  std::int64_t shortfall = 0;
  // Free space exactly what the check requires, less `shortfall`.
  r.free_space_probe = [&](const stdfs::path&) {
    // Notes how many frames were already written at the time of the check, so 30 stands for the
    // check before frame 31.
    checked_at.push_back(r.total_frames);
    // The requirement is the reserve plus the bytes recorded so far, because finalization needs
    // space of its own. Exactly that amount must pass; only less is refused.
    return r.min_free_bytes + r.bytes_written() - shortfall;
  };
  r.start();
  write_frames(r, 1, 61);
  // The first 0 comes from start(), the second from the check before frame 1. At 300 frames per
  // segment no rotation falls into this range.
  EXPECT_EQ(checked_at, (std::vector<std::int64_t>{0, 0, 30, 60}));
  write_frames(r, 62, 90);
  // One byte less than required is enough to refuse. Frame 91 is the next one to be checked, since
  // 90 frames is a multiple of the interval of 30.
  shortfall = 1;
  // Taken before the refused write, since the message quotes the size as it was at the check.
  const auto bytes = r.bytes_written();
  try {
    r.write(stamped_frame(91));
    ADD_FAILURE();
  } catch (const rh::DiskSpaceLowError& e) {
    EXPECT_EQ(std::string(e.what()), "Recording stopped before the disk reserve was exhausted (" +
                                         std::to_string(1000 + bytes - 1) + " bytes free; " +
                                         std::to_string(1000 + bytes) + " bytes required for safe finalization).");
  }
  // The check runs before the frame is stored, so frame 91 is not counted and the recorder stays
  // open. The release then succeeds although the probe still reports the shortfall, which lets a
  // caller save what was recorded.
  EXPECT_EQ(r.total_frames, 90);
  EXPECT_TRUE(r.isOpened());
  r.release();
  EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 90));
}

TEST(RecordingDiskReserve, TheRealVolumeRefusesAReserveAboveItsFreeSpace) {
  zt::TempDir dir;
  auto o = options_for(dir / "rec.mp4");
  // The extra 2^40 bytes keep the reserve out of reach even if other programs free some space
  // meanwhile. The cast comes before the shift because 1 << 40 does not fit a 32-bit int.
  o.min_free_bytes = rh::available_bytes(dir.path()) + (std::int64_t{1} << 40);
  SegmentedVideoRecorder r(std::move(o));
  EXPECT_THROW(r.start(), rh::DiskSpaceLowError);
  EXPECT_FALSE(stdfs::exists(r.stage_dir));  // refused before anything is created
}

TEST(RecordingFaults, AWriterThatDoesNotOpenLeavesTheFinishedSegmentListed) {
  zt::TempDir dir;
  auto facility = std::make_shared<ScriptedFacility>();
  // Refuses the second open, which is the one for segment 1 after segment 0 has been filled.
  facility->fail_open = [](int n, const std::string&) { return n == 2; };
  auto o = options_for(dir / "rec.mp4", facility);
  o.segment_seconds = 1.0;
  SegmentedVideoRecorder r(std::move(o));
  write_frames(r, 1, 29);
  try {
    // Frame 30 is stored and segment 0 finalized before the next part is opened, so write() throws
    // although its frame is kept. A caller that sent frame 30 again would record it twice.
    r.write(stamped_frame(30));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Video segment writer could not open in " + r.stage_dir.string());
  }
  EXPECT_FALSE(r.isOpened());
  EXPECT_FALSE(r.active_part_path());
  EXPECT_EQ(journal_of(r.stage_dir)["segments"].size(), 1u);
  write_frames(r, 31, 40);  // the next write starts segment 1
  r.release();
  EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 40));
}

TEST(RecordingFaults, AFailedCloseNeverLetsARestartedSegmentReplaceAFinishedOne) {
  zt::TempDir dir;
  auto o = options_for(dir / "rec.mp4");
  o.segment_seconds = 1.0;
  int calls = 0;
  o.on_segment_finalized = [&](const stdfs::path&, std::int64_t, std::int64_t) {
    // Thrown on the first call only, when the segment already has its final name but the index has
    // not yet advanced.
    if (calls++ == 0) throw std::runtime_error("callback failed");
  };
  SegmentedVideoRecorder r(std::move(o));
  write_frames(r, 1, 29);
  EXPECT_THROW(r.write(stamped_frame(30)), std::runtime_error);
  EXPECT_EQ(r.segment_index, 0);
  // The index still says 0, a name that now belongs to frames 1 to 30. The restart has to move on
  // to 1, or finishing the new part would overwrite them.
  write_frames(r, 31, 60);
  std::vector<std::string> paths;
  for (const auto& s : r._segments) paths.push_back(s["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"segment-000000.mp4", "segment-000001.mp4"}));
  EXPECT_TRUE(stamps_ok(r.stage_dir / "segment-000000.mp4", 1, 30));
  r.release();
  EXPECT_EQ(read_stamps(dir / "rec.mp4"), frame_range(1, 60));
}

TEST(RecordingFaults, TheOpencvJoinReportsAWriterThatDoesNotOpen) {
  zt::TempDir dir;
  FakeFfmpeg none("");
  auto facility = std::make_shared<ScriptedFacility>();
  // Segment writers open as usual; only the writer for the joined output, recognized by its name,
  // is refused.
  facility->fail_open = [](int, const std::string& path) { return path.find("rec.part.mp4") != std::string::npos; };
  auto o = options_for(dir / "rec.mp4", facility);
  o.segment_seconds = 1.0;
  SegmentedVideoRecorder r(std::move(o));
  write_frames(r, 1, 45);
  try {
    r.release();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not create recovered recording: " + (dir / "rec.part.mp4").string());
  }
  // A failed join must not cost the recording: the segments stay and the journal is not marked as
  // completed.
  EXPECT_EQ(journal_of(r.stage_dir)["state"], "recording");
  EXPECT_TRUE(stdfs::exists(r.stage_dir / "segment-000000.mp4"));
}
