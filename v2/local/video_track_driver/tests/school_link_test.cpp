// The frame rate a tracking step assumes, the link of a school's detections
// into the multi-identity track, and the school block of the analysis manifest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "school_fixture.h"
#include "testing/support.h"
#include "video_track_driver/school_link.h"
#include "video_track_driver/status_file.h"

namespace zorvela::video_track_driver {
namespace {

namespace stdfs = std::filesystem;
namespace zt = zorvela::testing;

json::Value J(const std::string& text) { return json::loads(text); }

// Catches the driver's console lines for one test.
struct Console {
  std::vector<std::string> lines;
  Console() {
    // The sink captures this, so a Console must stay at one address for as long as it is
    // installed; it is used only as a local variable here.
    set_console([this](const std::string& line) { lines.push_back(line); });
  }
  // Clears the sink before lines goes away, because a later console line would otherwise be pushed
  // into a destroyed vector.
  ~Console() { set_console(nullptr); }
};

// Writes identical Motion JPEG frames. cv::Size takes width then height while cv::Mat takes rows
// then columns, so 64 by 48 appears in both orders and the two must agree. The writer's destructor
// finishes the file on return, so a caller can read its rate and frame count straight away.
void write_video(const stdfs::path& path, double fps, int frames = 5) {
  cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(64, 48));
  cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(10, 20, 30));
  for (int i = 0; i < frames; ++i) out.write(frame);
}

// Each row pins one step of the lookup: the task's rate keys in the order fps, video_fps,
// capture_fps, then the video's own rate, then the fallback. An unusable value moves on to the
// next source instead of stopping the lookup.
TEST(TrackingFps, TaskKeysThenTheVideoThenTheFallback) {
  zt::TempDir dir;
  write_video(dir / "clip.avi", 12.5);
  zt::write_text(dir / "not_a_video.avi", "plain text");
  const std::string clip = (dir / "clip.avi").string();
  // Only a regular file, through the file back end: no device, folder or
  // numbered image sequence is taken for a video.
  cv::imwrite((dir / "still_001.png").string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
  // Two numbered stills make still_%03d.png a pattern that OpenCV could open as an image sequence,
  // so the row that uses it expects the fallback for a reason.
  cv::imwrite((dir / "still_002.png").string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
  // Numbers may come as text, with blanks or an exponent: " 25 " gives 25 and "1e1" gives 10. The
  // value true counts as 1. Zero, negative, nan, empty, null, list and object values are passed
  // over, so {"fps": 0, "video_fps": "25"} yields 25 from task.video_fps. A task key beats the
  // clip: capture_fps 50 wins over the clip's 12.5.
  struct Case {
    std::string task;
    double fallback, fps;
    const char* source;
  } cases[] = {
      {R"({"fps": 0, "video_fps": "25"})", 30, 25.0, "task.video_fps"},
      {R"({"fps": "abc", "capture_fps": 12.5})", 30, 12.5, "task.capture_fps"},
      {R"({"fps": true})", 30, 1.0, "task.fps"},
      {R"({"fps": " 25 "})", 30, 25.0, "task.fps"},
      {R"({"fps": -3, "video_fps": "nan", "capture_fps": [24]})", 30, 30.0, "fallback"},
      {R"({"fps": {}, "video_fps": "", "capture_fps": null})", 30, 30.0, "fallback"},
      {R"({"video_fps": "1e1"})", 30, 10.0, "task.video_fps"},
      {R"({})", 30, 30.0, "fallback"},
      {R"({})", 15, 15.0, "fallback"},
      {R"({"video_path": ""})", 30, 30.0, "fallback"},
      {R"({"video_path": false})", 30, 30.0, "fallback"},
      {R"({"video_path": "/no/such/video.mp4"})", 30, 30.0, "fallback"},
      {R"({"video_path": ")" + (dir / "not_a_video.avi").string() + R"("})", 30, 30.0, "fallback"},
      {R"({"video_path": "/dev/null"})", 30, 30.0, "fallback"},
      {R"({"video_path": ")" + dir.str() + R"("})", 30, 30.0, "fallback"},
      {R"({"video_path": ")" + (dir / "still_%03d.png").string() + R"("})", 30, 30.0, "fallback"},
      {R"({"video_path": ")" + clip + R"("})", 30, 12.5, "video_metadata"},
      {R"({"fps": "0", "video_path": ")" + clip + R"("})", 30, 12.5, "video_metadata"},
      {R"({"capture_fps": 50, "video_path": ")" + clip + R"("})", 30, 50.0, "task.capture_fps"},
  };
  // One capture spans the whole table, so a warning from any row shows up in the check at the end.
  Console console;
  for (const auto& c : cases) {
    auto [fps, source] = resolve_tracking_fps(J(c.task), c.fallback);
    // Exact comparison of doubles works here because the expected rates, 12.5 included, have exact
    // binary forms.
    EXPECT_EQ(fps, c.fps) << c.task;
    EXPECT_EQ(source, c.source) << c.task;
  }
  // Infinity is accepted as a task rate, unlike nan, and its source is still reported as the task
  // key. It also exercises the call without an explicit fallback.
  auto [fps, source] = resolve_tracking_fps(J(R"({"fps": "inf"})"));
  EXPECT_TRUE(std::isinf(fps));
  EXPECT_EQ(source, "task.fps");
  // A video that cannot be read is no error of the run: no warning either.
  EXPECT_TRUE(console.lines.empty()) << console.lines.front();
}

// A pipe that streams a whole clip is still no video file: its rate is not read.
TEST(TrackingFps, AStreamThroughAPipeIsNoVideoFile) {
  zt::TempDir dir;
  write_video(dir / "clip.avi", 12.5);
  const std::string clip = fs::read_file((dir / "clip.avi").string());
  const auto pipe = dir / "clip.fifo";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Atomic because the main thread sets it while the feeder thread polls it.
  std::atomic<bool> done{false};
  // Feeds whoever opens the pipe for reading; gives up once the lookup is over.
  std::thread feeder([&] {
    while (!done) {
      // Opening a FIFO for writing without blocking fails at once while nobody reads it. A
      // blocking open would wait for a reader that may never come, and the feeder could then not
      // notice done.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ::fcntl(fd, F_SETFL, 0);
      // With the non-blocking flag cleared, a full pipe makes write wait for the reader instead of
      // failing. One write may take only part of the clip, so at advances by the count returned.
      for (std::size_t at = 0; at < clip.size();) {
        const ssize_t n = ::write(fd, clip.data() + at, clip.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  });
  const auto [fps, source] = resolve_tracking_fps(J(R"({"video_path": ")" + pipe.string() + R"("})"));
  // Must come before the join: the feeder loops until it sees this flag, so joining first would
  // never return.
  done = true;
  feeder.join();
  // The clip's real rate is 12.5, so a result of 30 shows that the streamed header was not used;
  // 30 is also the fallback when the caller gives none.
  EXPECT_EQ(fps, 30.0);
  EXPECT_EQ(source, "fallback");
}

using testing_support::three_fish_detections;

// A scratch layout for one link call. Members are initialised in declaration order and the paths
// derive from dir, then root, then tracks, so that order must be kept. The names proj and vid1
// have to match the idents in school_task, or the link would look for its sidecar elsewhere.
struct SchoolJob {
  zt::TempDir dir;
  stdfs::path root = dir / "v2";
  stdfs::path status = dir / zorvela::job_folder::kStatusFile;
  stdfs::path tracks = root / "tracks" / "proj";
  stdfs::path detections = tracks / "vid1.detections.csv";
  stdfs::path track = tracks / "vid1.track";

  // Creates the folders only. The status, sidecar and track files start out absent, which lets
  // tests check whether a call wrote them.
  SchoolJob() { stdfs::create_directories(tracks); }
  json::Value status_record() const { return json::loads(fs::read_file(status.string())); }
  json::Value document() const { return json::loads(fs::read_file(track.string())); }
};

// Top-level keys in extra replace the defaults, so {"expected_animal_count": 3.7} takes the place
// of the text "3", and "{}" leaves the task as it is.
json::Value school_task(const char* extra = "{}") {
  json::Value task = J(R"({"video_ident": "vid1", "project_ident": "proj", "tracking_subject_mode": "school",
                           "expected_animal_count": "3"})");
  task.update(J(extra));
  return task;
}

// Runs the link once per row and reads the settings back from the trackingConfig of the track it
// wrote, so the check covers the whole way from task key to published document.
TEST(SchoolLink, ParametersReachTheGroupTracker) {
  // Values follow Python's truth rules before conversion: the number 0, false and "" count as
  // unset and give the default buffer of 18, but the text "0" is non-empty and gives 0. Fractions
  // are cut, not rounded: 12.9 gives 12 and a count of 3.7 gives 3. An empty count becomes null.
  // An explicit appearance weight beats the scenario's: adult_dedor_side alone gives 0.34, with
  // 0.5 in the task it gives 0.5.
  struct Case {
    const char* extra;
    json::Value expected_count;
    double distance;
    std::int64_t buffer;
    double occlusion, score, appearance;
  } cases[] = {
      {"{}", 3, 80.0, 18, 24.0, 0.0, 0.1},
      {R"({"school_track_buffer_frames": 12.9, "school_max_assignment_distance_px": "95.5"})", 3, 95.5, 12, 24.0, 0.0,
       0.1},
      {R"({"school_track_buffer_frames": 0})", 3, 80.0, 18, 24.0, 0.0, 0.1},
      {R"({"school_track_buffer_frames": "0"})", 3, 80.0, 0, 24.0, 0.0, 0.1},
      {R"({"school_track_buffer_frames": false, "school_occlusion_distance_px": ""})", 3, 80.0, 18, 24.0, 0.0, 0.1},
      {R"({"school_min_detection_score": " 0.25 ", "school_occlusion_distance_px": 30})", 3, 80.0, 18, 30.0, 0.25, 0.1},
      {R"({"experiment_scenario_id": "adult_dedor_side"})", 3, 80.0, 18, 24.0, 0.0, 0.34},
      {R"({"experiment_scenario_id": "adult_dedor_side", "school_appearance_weight": 0.5})", 3, 80.0, 18, 24.0, 0.0,
       0.5},
      {R"({"experiment_scenario_id": "fry_plate_top", "school_appearance_weight": 0.5})", 3, 80.0, 18, 24.0, 0.0, 0.5},
      {R"({"experiment_scenario_id": "adult_tank_side"})", 3, 80.0, 18, 24.0, 0.0, 0.1},
      {R"({"expected_animal_count": ""})", nullptr, 80.0, 18, 24.0, 0.0, 0.1},
      {R"({"expected_animal_count": 3.7})", 3, 80.0, 18, 24.0, 0.0, 0.1},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no track or status from an earlier row can satisfy the checks.
    SchoolJob job;
    zt::write_text(job.detections, three_fish_detections(20));
    Console console;
    json::Value result = run_native_school_tracking_link(school_task(c.extra), job.status, job.root);
    // Stops here on a failed link, since the track read next would not exist; the status record is
    // printed because it carries the failure text.
    ASSERT_TRUE(result.is_object()) << c.extra << " " << job.status_record().dump();
    const json::Value config = job.document()["trackingConfig"];
    EXPECT_EQ(config["expectedAnimalCount"], c.expected_count) << c.extra;
    // The tasks in this table name neither a rate nor a video, so the link uses its fallback of
    // 30.
    EXPECT_EQ(config["fps"], 30.0) << c.extra;
    EXPECT_EQ(config["maxAssignmentDistancePx"], c.distance) << c.extra;
    EXPECT_EQ(config["trackBufferFrames"], c.buffer) << c.extra;
    EXPECT_EQ(config["occlusionDistancePx"], c.occlusion) << c.extra;
    EXPECT_EQ(config["minDetectionScore"], c.score) << c.extra;
    EXPECT_EQ(config["appearanceWeight"], c.appearance) << c.extra;
    // The tracker's own tuning stays its own.
    EXPECT_EQ(config["occlusionLockFrames"], 12) << c.extra;
    EXPECT_EQ(config["antiSwapWindowFrames"], 5) << c.extra;
    // Comparing the whole list also proves that no warning was printed beside the completion line.
    EXPECT_EQ(console.lines, std::vector<std::string>{"[WRAPPER] Native school tracking link completed"});
  }
}

TEST(SchoolLink, CompletedRecordAndTrack) {
  SchoolJob job;
  zt::write_text(job.detections, three_fish_detections(30));
  // An earlier record is put in place first, to show that the link adds its own keys and leaves
  // the run's status and phase alone.
  zt::write_text(job.status, R"({"status": "running", "phase": "post_processing"})");
  json::Value result = run_native_school_tracking_link(school_task(R"({"video_fps": "25"})"), job.status, job.root);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["format"], "zorvela-track-v1-multi");
  const json::Value doc = job.document();
  EXPECT_EQ(doc["format"], "zorvela-track-v1-multi");
  // The fixture's fish lie 200 px apart in x and 40 px in y, about 204 px in all, and each moves 2
  // px a frame. With the default assignment distance of 80 px no detection can be linked to a
  // neighbour, so 30 frames give exactly three identities.
  EXPECT_EQ(doc["identities"].size(), 3u);
  EXPECT_EQ(doc["trackingConfig"]["fps"], 25.0);

  const json::Value s = job.status_record();
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["native_school_tracking_status"], "completed");
  // The status record carries the same summary as the returned result, so a reader of the status
  // file need not open the track.
  EXPECT_EQ(s["native_school_tracking"], result["summary"]);
  EXPECT_EQ(s["native_school_tracking_track_path"], job.track.string());
  EXPECT_EQ(s["native_school_tracking_detections_path"], job.detections.string());
  EXPECT_EQ(s["native_school_tracking_fps"], 25.0);
  EXPECT_EQ(s["native_school_tracking_fps_source"], "task.video_fps");
  // The keys come in the record's order, after what was there.
  std::vector<std::string> keys;
  // Iteration follows the order of the keys in the file, which is what this check is about;
  // comparing values by key would not notice a reordering.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> head{"status",
                                      "phase",
                                      "native_school_tracking_status",
                                      "native_school_tracking",
                                      "native_school_tracking_track_path",
                                      "native_school_tracking_detections_path",
                                      "native_school_tracking_fps",
                                      "native_school_tracking_fps_source"};
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8), head);
}

// The job's link with no frame count from the run: the video's own count
// settles whether a span of few rows is the video's (kept) or frame numbers
// in milliseconds (refused, the track left as it was, nothing else written).
TEST(SchoolLink, ASpanTheVideoCannotHoldIsRefusedBeforeTheTrackIsWritten) {
  // Three rows reaching frame 8000 need a video of at least 8001 frames. A clip of 5 frames cannot
  // hold them, one of 8100 can.
  const std::string sparse = "frame,x,y,score\n0,100,80,0.9\n1,102,80,0.9\n8000,110,80,0.9\n";
  struct Case {
    int video_frames;
    bool linked;
  } cases[] = {{5, false}, {8100, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video_frames);
    SchoolJob job;
    write_video(job.dir / "clip.avi", 25, c.video_frames);
    zt::write_text(job.detections, sparse);
    // Stands for a track published before the link ran; its text must survive a refusal unchanged.
    zt::write_text(job.track, "the single-fish track");
    Console console;
    // The count is set to 1 to suit the single animal in the sparse rows. The built string is a
    // temporary that lives until the end of this statement, long enough for school_task to parse
    // the pointer.
    const json::Value task = school_task(
        (R"({"expected_animal_count": 1, "video_path": ")" + (job.dir / "clip.avi").string() + "\"}").c_str());
    const json::Value result = run_native_school_tracking_link(task, job.status, job.root);
    const json::Value s = job.status_record();
    if (c.linked) {
      ASSERT_TRUE(result.is_object()) << s.dump();
      // All three rows count as input, including the one after the long gap.
      EXPECT_EQ(result["summary"]["inputDetectionCount"], 3);
      EXPECT_EQ(job.document()["format"], "zorvela-track-v1-multi");
      continue;
    }
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(s["native_school_tracking_status"], "failed");
    EXPECT_EQ(s["native_school_tracking_warning"],
              "Native school tracking failed: detections file " + job.detections.string() +
                  " holds 3 rows spanning frames 0 to 8000, far more than the 5 frames of its video; frame numbers "
                  "that far apart (times in milliseconds?) are taken as corrupt");
    EXPECT_EQ(zt::read_text(job.track), "the single-fish track");
    // Only the sidecar and the old track may be in the folder; a leftover temporary file would
    // make it three.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(job.tracks), {}), 2);
  }
}

// Covers the ways the link ends without a result, each returning null: another mode leaves no
// trace, a missing sidecar is recorded as skipped, and a bad setting or sidecar is recorded as
// failed.
TEST(SchoolLink, NotSchoolSkippedAndFailed) {
  // Not school mode: nothing at all.
  for (const char* mode : {"School", "single_animal", "schools"}) {
    SchoolJob job;
    zt::write_text(job.detections, three_fish_detections(5));
    Console console;
    json::Value task = school_task();
    task["tracking_subject_mode"] = mode;
    EXPECT_TRUE(run_native_school_tracking_link(task, job.status, job.root).is_null()) << mode;
    // The status file was never created beforehand, so its absence proves that the call returned
    // before recording anything. The sidecar is present, so the mode alone decides; the match is
    // exact in case and wording.
    EXPECT_FALSE(stdfs::exists(job.status)) << mode;
    EXPECT_FALSE(stdfs::exists(job.track)) << mode;
    EXPECT_TRUE(console.lines.empty()) << mode;
  }
  {
    // Blanks around the word still mean school; without the sidecar it is skipped.
    SchoolJob job;
    Console console;
    json::Value task = school_task();
    task["tracking_subject_mode"] = " school\t";
    EXPECT_TRUE(run_native_school_tracking_link(task, job.status, job.root).is_null());
    const std::string warning =
        "Native school tracking skipped: detections sidecar not found: " + job.detections.string();
    // The console line and the status record must carry the same warning text, the console one
    // with its prefix.
    EXPECT_EQ(console.lines, std::vector<std::string>{"[WRAPPER] WARNING: " + warning});
    const json::Value s = job.status_record();
    EXPECT_EQ(s["native_school_tracking_status"], "skipped");
    EXPECT_EQ(s["native_school_tracking_warning"], warning);
    EXPECT_FALSE(stdfs::exists(job.track));
  }
  // A null detections pointer means the good three-fish sidecar, so the task setting is what
  // fails. The warning is a prefix, and the empty one for bytes that are not UTF-8 leaves the
  // wording of that error open. Messages follow Python's: 'many' is quoted with single quotes, but
  // it's switches to double quotes. The text "inf" converts to a float and fails only on the step
  // to an integer.
  struct Case {
    const char* extra;
    const char* detections;
    std::string warning;
  } cases[] = {
      {R"({"school_track_buffer_frames": "many"})", nullptr, "could not convert string to float: 'many'"},
      {R"({"school_max_assignment_distance_px": [1]})", nullptr,
       "float() argument must be a string or a real number, not 'list'"},
      {R"({"school_occlusion_distance_px": "it's"})", nullptr, "could not convert string to float: \"it's\""},
      {R"({"school_track_buffer_frames": "inf"})", nullptr, "cannot convert float infinity to integer"},
      {"{}", "\xFF\xFE not text", ""},
      {"{}", "frame,x,y\r\n1,abc,5\r\n2,,7\r\n", "detections file "},
  };
  for (const auto& c : cases) {
    SchoolJob job;
    zt::write_text(job.detections, c.detections ? c.detections : three_fish_detections(5));
    zt::write_text(job.track, "the single-fish track");
    Console console;
    EXPECT_TRUE(run_native_school_tracking_link(school_task(c.extra), job.status, job.root).is_null()) << c.extra;
    const json::Value s = job.status_record();
    EXPECT_EQ(s["native_school_tracking_status"], "failed") << c.extra;
    const std::string warning = s["native_school_tracking_warning"].get<std::string>();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(warning.rfind("Native school tracking failed: " + c.warning, 0), 0u) << warning;
    // The full text holds the scratch folder's path, which is known only once the job exists, so
    // it is built here and not in the table. Both rows count as read although neither has a usable
    // x: one is abc, the other empty.
    if (!c.warning.empty() && c.warning.rfind("detections file ", 0) == 0) {
      EXPECT_EQ(warning, "Native school tracking failed: detections file " + job.detections.string() +
                             " holds 2 rows and not one with a usable centre");
    }
    // Must stop the test when there is no line, because the next check reads the first element.
    ASSERT_EQ(console.lines.size(), 1u);
    EXPECT_EQ(console.lines[0], "[WRAPPER] WARNING: " + warning);
    // The published track is left as it was.
    EXPECT_EQ(zt::read_text(job.track), "the single-fish track") << c.extra;
  }
}

TEST(SchoolManifest, BlockMergedIntoTheManifest) {
  zt::TempDir dir;
  // The format here is deliberately not the real one: the manifest is expected to name
  // zorvela-track-v1-multi all the same, so that value does not come from the result.
  const json::Value tracking = J(R"({"summary": {"identityCount": 3}, "identity_qc": {"schema": "q"}, "format": "f"})");
  const json::Value task = J(R"({"video_ident": "vid1", "project_ident": "proj", "group_ident": "g1",
      "video_filename": "", "video_path": "/videos/vid1.mp4", "experiment_scenario_id": "adult_dedor_side",
      "tracker_profile_id": "t1", "expected_animal_count": "3", "tracking_subject_mode": "school"})");

  // No path: nothing is written.
  write_native_school_analysis_manifest(task, std::nullopt, tracking);
  EXPECT_TRUE(stdfs::is_empty(dir.path()));

  // A folder that does not exist yet: the file holds the block alone.
  const stdfs::path fresh = dir / "a" / "b" / "manifest.json";
  write_native_school_analysis_manifest(task, fresh, tracking);
  const std::string text = fs::read_file(fresh.string());
  const json::Value m = json::loads(text);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // Pins the full set of keys and their order in a new manifest, so adding, dropping or moving a
  // key must be matched here.
  EXPECT_EQ(keys, (std::vector<std::string>{"analysis_kind", "project_id", "group_id", "video_id", "video_filename",
                                            "experiment_scenario_id", "scientific_profile_id", "tracker_profile_id",
                                            "detector_profile_id", "track_artifact_format",
                                            "scientific_observation_unit", "input", "native_school_tracking",
                                            "native_identity_continuity_qc", "created_at"}));
  EXPECT_EQ(m["analysis_kind"], "track_video_file");
  EXPECT_EQ(m["group_id"], "g1");
  // An ident the task lacks is written as null rather than left out, so the set of keys stays the
  // same for every task.
  EXPECT_TRUE(m["detector_profile_id"].is_null());
  // The task's file name is empty, so the video path takes its place, whole and not cut to its
  // last part.
  EXPECT_EQ(m["video_filename"], "/videos/vid1.mp4");
  EXPECT_EQ(m["scientific_profile_id"], "adult-side-shoal-v1");
  EXPECT_EQ(m["track_artifact_format"], "zorvela-track-v1-multi");
  EXPECT_EQ(m["scientific_observation_unit"], "arena-recording");
  EXPECT_EQ(m["input"], task);
  EXPECT_EQ(m["native_school_tracking"], tracking["summary"]);
  EXPECT_EQ(m["native_identity_continuity_qc"], tracking["identity_qc"]);
  // Checked on the raw text because parsing would hide the two-space indent; the check after it
  // pins that the file ends without a newline.
  EXPECT_EQ(text.rfind("{\n  \"analysis_kind\": \"track_video_file\",\n  \"project_id\": \"proj\",", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');

  // Another writer's keys keep their values and places; the block's keys are
  // overwritten where they stand; NaN tokens of other blocks stay readable.
  const stdfs::path existing = dir / "existing.json";
  zt::write_text(existing, R"({"posture_annotate": {"status": "completed", "mean": NaN}, "video_id": "old",
                              "input": {"x": 1}, "zebrazoom": "é"})");
  json::Value other = task;
  other["scientific_profile_id"] = "custom-profile";
  other["video_filename"] = "vid1.mp4";
  // This result has a summary but no identity_qc, which must give a null continuity block and not
  // an error.
  write_native_school_analysis_manifest(other, existing, J(R"({"summary": {"n": 1}})"));
  const std::string merged_text = fs::read_file(existing.string());
  const json::Value merged = json::loads(merged_text);
  keys.clear();
  for (auto it = merged.begin(); it != merged.end(); ++it) keys.push_back(it.key());
  // The keys video_id and input were there already and keep their places, while analysis_kind is
  // the first new key and so follows the four old ones.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"posture_annotate", "video_id", "input", "zebrazoom", "analysis_kind"}));
  EXPECT_EQ(merged["video_id"], "vid1");
  // The old input {"x": 1} is replaced as a whole, not merged with the task.
  EXPECT_EQ(merged["input"], other);
  EXPECT_EQ(merged["zebrazoom"], "é");
  // Looked up in the raw text because NaN never equals itself. The next check does the same to
  // show that é is written as it is, not as an escape.
  EXPECT_NE(merged_text.find("\"mean\": NaN"), std::string::npos);
  EXPECT_NE(merged_text.find("\"zebrazoom\": \"é\""), std::string::npos);
  EXPECT_EQ(merged["scientific_profile_id"], "custom-profile");
  EXPECT_EQ(merged["video_filename"], "vid1.mp4");
  EXPECT_TRUE(merged["native_identity_continuity_qc"].is_null());

  // The scenario table: a scenario outside it gives no profile.
  struct Case {
    const char* scenario;
    json::Value profile;
  } cases[] = {{"adult_tank_side", "adult-side-individual-v1"},
               {"adult_tank_top", "adult-top-individual-v1"},
               {"legacy_custom", "legacy-custom-v1"},
               {"fry_plate_top", nullptr}};
  for (const auto& c : cases) {
    json::Value t = task;
    t["experiment_scenario_id"] = c.scenario;
    // An empty profile counts as unset, so the scenario decides; a profile with text wins, as
    // custom-profile did above.
    t["scientific_profile_id"] = "";
    const stdfs::path path = dir / (std::string(c.scenario) + ".json");
    write_native_school_analysis_manifest(t, path, tracking);
    EXPECT_EQ(json::loads(fs::read_file(path.string()))["scientific_profile_id"], c.profile) << c.scenario;
  }
}

// The three old contents fail in different ways: valid JSON that is a list, broken JSON, and bytes
// that are not UTF-8. Each time the new manifest is written and the old bytes stay under a name
// starting with manifest.json.unreadable-.
TEST(SchoolManifest, ManifestWithoutAnObjectIsKeptBeside) {
  for (const char* old : {"[1, 2]", "{not json", "\xFF\xFE{}"}) {
    zt::TempDir dir;
    const stdfs::path path = dir / "manifest.json";
    zt::write_text(path, old);
    // An empty object is a valid result, unlike the null further down, which throws before the
    // file is touched.
    write_native_school_analysis_manifest(J(R"({"video_ident": "v"})"), path, J("{}"));
    EXPECT_EQ(json::loads(fs::read_file(path.string()))["video_id"], "v") << old;
    std::vector<stdfs::path> kept;
    for (const auto& e : stdfs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("manifest.json.unreadable-", 0) == 0) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u) << old;
    EXPECT_EQ(fs::read_file(kept[0].string()), old);
  }
  // A result that is no mapping is the caller's error; the manifest is untouched.
  zt::TempDir dir;
  const stdfs::path path = dir / "manifest.json";
  zt::write_text(path, R"({"a": 1})");
  EXPECT_THROW(write_native_school_analysis_manifest(J("{}"), path, json::Value(nullptr)), std::exception);
  EXPECT_EQ(fs::read_file(path.string()), R"({"a": 1})");
}

// The three operations as Python code calls them, by keyword.
TEST(DriverSchoolApi, OperationsFromPython) {
  SchoolJob job;
  zt::write_text(job.detections, three_fish_detections(10));
  // The script gets the v2 root and the status path as its arguments, in that order. Its last call
  // passes None as the manifest path and prints nothing; it only has to return without raising.
  const std::string code = R"PY(
import json, os, sys
import video_track_driver as d
root, status = sys.argv[1], sys.argv[2]
print(d.resolve_tracking_fps({"fps": "abc", "capture_fps": 12.5}), d.resolve_tracking_fps(task_data={}, fallback=15))
task = {"video_ident": "vid1", "project_ident": "proj", "tracking_subject_mode": "school", "expected_animal_count": "3"}
r = d.run_native_school_tracking_link(task_data=task, status_file=status, v2_root=root)
print(r["format"], list(r)[-2:], json.load(open(status))["native_school_tracking_status"])
print(d.run_native_school_tracking_link(task_data=dict(task, tracking_subject_mode="single_animal"),
                                        status_file=status, v2_root=root))
m = os.path.join(root, "m.json")
d.write_native_school_analysis_manifest(task_data=task, analysis_manifest_path=m, school_tracking=r)
print(json.load(open(m))["native_school_tracking"] == r["summary"])
d.write_native_school_analysis_manifest(task_data=task, analysis_manifest_path=None, school_tracking=r)
)PY";
  auto r = zt::run_python(code, {job.root.string(), job.status.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The completion line appears between the script's own prints, so the console and Python's print
  // share one ordered output. The integer fallback 15 comes back as the float 15.0, and the link
  // that is not in school mode returns None.
  EXPECT_EQ(r.out,
            "(12.5, 'task.capture_fps') (15.0, 'fallback')\n[WRAPPER] Native school tracking link completed\n"
            "zorvela-track-v1-multi ['summary', 'identity_qc'] completed\nNone\nTrue\n");
}

}  // namespace
}  // namespace zorvela::video_track_driver
