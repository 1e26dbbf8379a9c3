// Whole tracker runs on synthetic videos with tiny generated models: the task
// refusals through the real interpreter, and tracking runs in-process (the
// shipped digests do not match the tiny models, so their table is handed in).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/digest.h"
#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "keras_fixture.h"
#include "sidepair_functions/flags.h"
#include "sidepair_tracker/run_variables.h"
#include "sidepair_tracker/tracker.h"
#include "testing/folder_files.h"
#include "testing/support.h"
#include "testing/thread_starts.h"
#include "testing/virtual_display.h"

namespace stdfs = std::filesystem;
namespace zt = zorvela::testing;
namespace st = zorvela::sidepair_tracker;
namespace dc = zorvela::detection_core;
using zorvela::json::Value;

namespace {

int threads_started() { return static_cast<int>(zt::thread_starts::mark()); }

// A frame: the tank background, then whatever the clip draws into it.
using Painter = std::function<void(cv::Mat& frame, int index)>;

void write_video(const stdfs::path& path, int frames, const Painter& paint, double fps = 25.0) {
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(1280, 720));
  ASSERT_TRUE(writer.isOpened());
  cv::Mat tank(720, 1280, CV_8UC3), frame;
  for (int y = 0; y < 720; ++y)
    for (int x = 0; x < 1280; ++x) {
      unsigned char v = static_cast<unsigned char>(190 + ((x / 16 + y / 16) % 2) * 12);
      tank.at<cv::Vec3b>(y, x) = {v, v, static_cast<unsigned char>(v - 6)};
    }
  for (int i = 0; i < frames; ++i) {
    tank.copyTo(frame);
    paint(frame, i);
    writer.write(frame);
  }
}

// The fish's known path: a loop inside the tracking zone. The zone (30:20:40:60,
// 512 x 432 px) fits the tiny detector's input without scaling, whose peak
// offsets are only good to a few input pixels.
cv::Point2d fish_at(int i) {
  double t = i / 60.0 * 2 * M_PI;
  return {640 + 200 * std::cos(t), 360 + 150 * std::sin(2 * t)};
}

void draw_fish(cv::Mat& frame, cv::Point2d c, int index) {
  double angle = std::atan2(std::cos(2 * index / 60.0 * 2 * M_PI), -std::sin(index / 60.0 * 2 * M_PI)) * 180 / M_PI;
  cv::ellipse(frame, cv::Point(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y))), cv::Size(22, 9),
              angle, 0, 360, cv::Scalar(35, 35, 40), -1, cv::LINE_8);
}

class TrackerRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (fish_) return;
    fish_ = std::make_unique<zt::TempDir>();
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/tiny_detection_models.py",
                (fish_->path() / "gen").string()};
    stdfs::create_directories(fish_->path() / "gen");
    auto r = zorvela::proc::run(gen);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    zorvela::proc::SpawnOptions temporal;
    temporal.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/tiny_temporal_models.py",
                     (fish_->path() / "gen").string()};
    auto rt = zorvela::proc::run(temporal);
    ASSERT_EQ(rt.exit_code, 0) << rt.err;
    stdfs::create_directories(fish_->path() / "detectors");
    stdfs::create_directories(fish_->path() / "fishmodels");
    const auto det = fish_->path() / "detectors" / dc::ZFD2R1_MODEL_FILE;
    const auto ver = fish_->path() / "detectors" / dc::ZFD2_VERIFIER_FILE;
    stdfs::copy_file(fish_->path() / "gen" / "detector.onnx", det);
    stdfs::copy_file(fish_->path() / "gen" / "verifier.onnx", ver);
    table_ = new dc::ModelIntegrityTable(dc::product_model_integrity());
    table_->zfd2r1 = {zorvela::sha256_file_hex(det.string()), static_cast<std::int64_t>(stdfs::file_size(det))};
    table_->zfd2_verifier = {zorvela::sha256_file_hex(ver.string()), static_cast<std::int64_t>(stdfs::file_size(ver))};
    const auto tmp = fish_->path() / "detectors" / dc::MOBILE_TEMPORAL_V2_SIDE_MODEL_FILE;
    stdfs::copy_file(fish_->path() / "gen" / "temporal.onnx", tmp);
    table_->mobile_temporal_v2_side = {zorvela::sha256_file_hex(tmp.string()),
                                       static_cast<std::int64_t>(stdfs::file_size(tmp))};
    // A classifier that always answers the pose "fiish_light_front" (index 3 of the 11 classes).
    auto fixture = zt::make_classifier_fixture();
    for (auto& [group, tensors] : fixture.weights)
      if (group == "layers/dense/vars") {
        std::fill(tensors[0].data.begin(), tensors[0].data.end(), 0.0f);
        std::fill(tensors[1].data.begin(), tensors[1].data.end(), 0.0f);
        tensors[1].data[3] = 8.0f;
      }
    fixture.write_archive(fish_->path() / "fishmodels" / "zorvela_fish_LR_41000.keras", false);
  }

  // A job folder with a task file and a status file; returns the task path.
  stdfs::path make_job(const zt::TempDir& dir, const stdfs::path& video, Value extra = Value::object()) {
    Value task = {
        {"video_ident", "vid-1"},  {"project_ident", "proj"},      {"keras1", "zorvela_fish_LR_41000.keras"},
        {"ramka", "30:20:40:60"},  {"video_path", video.string()}, {"experiment_scenario_id", "legacy_custom"},
        {"detector_device", "cpu"}};
    for (auto& [k, v] : extra.items()) task[k] = v;
    stdfs::create_directories(dir / "job");
    zt::write_text(dir / "job" / zorvela::job_folder::kTaskFile, zorvela::json::dumps(task));
    zt::write_text(dir / "job" / zorvela::job_folder::kStatusFile, "{\"status\": \"starting\", \"progress\": 3}");
    return dir / "job" / zorvela::job_folder::kTaskFile;
  }

  struct Outcome {
    int exit_code;
    std::string out;
  };
  Outcome run_in(const zt::TempDir& dir, const stdfs::path& task, const std::string& mode = "server",
                 const decltype(st::TrackerOptions::classify_fragment)& classify = {}) {
    char old[4096];
    EXPECT_NE(::getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(::chdir(dir.str().c_str()), 0);
    st::TrackerOptions options;
    options.fish_dir = fish_->str();
    options.integrity = *table_;
    options.classify_fragment = classify;
    ::testing::internal::CaptureStdout();
    int code = st::run_tracker({"sidepair_tracker", task.string(), mode}, options);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::chdir(old), 0);
    return {code, out};
  }

  // x, y, detection, qc_status and cm of every stored row, through the interpreter's literal reader.
  Value read_track(const stdfs::path& track) {
    auto r = zt::run_python(
        "import ast, json, sys\n"
        "rows = [ast.literal_eval(t) for t in ast.literal_eval('[' + open(sys.argv[1]).read() + ']')]\n"
        "print(json.dumps([[r['num'], r['x'], r['y'], r['detection'], r['qc_status'], r['cm'], r['qc_reasons'],"
        " len(r), r['time'], r['detector_temporal_state'], r['detector_predicted_x'], r['fps']] for r in rows]))\n",
        {track.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return zorvela::json::loads(r.out);
  }

  static inline std::unique_ptr<zt::TempDir> fish_;
  static inline dc::ModelIntegrityTable* table_ = nullptr;
};

struct Accuracy {
  int frames = 0, near = 0, by_detector = 0;
};

Accuracy score(const Value& rows, const std::function<cv::Point2d(int)>& truth) {
  Accuracy a;
  for (const auto& row : rows) {
    int num = row[0].get<int>();
    if (num == 0) continue;  // the reference frame carries no position
    ++a.frames;
    cv::Point2d t = truth(num);
    double dx = row[1].get<double>() - t.x, dy = row[2].get<double>() - t.y;
    if (std::hypot(dx, dy) <= 5.0) ++a.near;
    if (row[3] == "zfd2r1" || row[3] == "detector" ||
        (row[3].is_string() && row[3].get<std::string>().rfind("countur", 0) != 0 && row[3] != "memory" &&
         row[3] != "none"))
      ++a.by_detector;
  }
  return a;
}

TEST_F(TrackerRun, FishOnAKnownPathIsTrackedByTheDetectorAndPublished) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 50, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const auto task = make_job(dir, video);
  auto r = run_in(dir, task);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[VIDEO TRACKER] Track published: tracks/proj/vid-1.track"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[VIDEO TRACKER] MJPEG URL: http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.out.find("/stream?token="), std::string::npos);
  EXPECT_NE(r.out.find("\n[VIDEO TRACKER] Status updated to completed\n[VIDEO TRACKER] Exiting normally\n"),
            std::string::npos);
  ASSERT_TRUE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track"));
  EXPECT_FALSE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track.partial"));

  Value rows = read_track(dir / "tracks" / "proj" / "vid-1.track");
  ASSERT_EQ(rows.size(), 50u);  // the reference frame and 49 tracked frames
  EXPECT_EQ(rows[0][5], "initial_reference_frame");
  EXPECT_EQ(rows[0][7], 96);   // the initial record
  EXPECT_EQ(rows[1][7], 105);  // every frame row
  EXPECT_EQ(rows[1][8], 0.04);
  auto a = score(rows, fish_at);
  EXPECT_GE(a.near, 0.95 * a.frames) << rows.dump();
  EXPECT_GE(a.by_detector, 0.90 * a.frames) << rows.dump();

  Value perf = zorvela::json::loads(zt::read_text(dir / "job" / "performance.json"));
  EXPECT_EQ(perf["schema"], "zorvela-tracker-timing-v1");
  // Every read is timed as the decode, the one that finds no frame too; the
  // report names only the tracker's own stages and the detector's "_ms" figures.
  const Value& calls = perf["stage_calls"];
  EXPECT_EQ(calls["video_decode"], 51) << calls.dump();
  EXPECT_EQ(calls["frame_preprocess"], 49) << calls.dump();
  for (const auto& entry : calls.items()) {
    const std::string& stage = entry.key();
    static const std::set<std::string> own = {"video_decode", "frame_preprocess", "detect_region",  "pose_classifier",
                                              "track_record", "trajectory_tail",  "overlay_render", "preview_encode"};
    EXPECT_TRUE(own.count(stage) || stage.ends_with("_ms")) << stage;
  }
  Value status = zorvela::json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["phase"], "completed");
  EXPECT_EQ(status["message"], "Tracking completed successfully");
  EXPECT_EQ(status["track_published"], true);
  EXPECT_EQ(status["progress"], 3);  // keys of other writers stay
  EXPECT_EQ(status["detector_kind"], dc::ZFD2R1_KIND);
  EXPECT_EQ(status["detect_region_strategy"], "arena_crop_before_inference_v1");
  EXPECT_NE(status["mjpeg_url"].get<std::string>().find("?token="), std::string::npos);
  EXPECT_EQ(status["tracker_timing"], perf);
}

// Clips with something that must not move the track.
struct DistractorCase {
  const char* name;
  Painter paint;
};

TEST_F(TrackerRun, DistractorsDoNotMoveTheTrack) {
  const DistractorCase cases[] = {
      {"static pale blob in the tank",
       [](cv::Mat& f, int i) {
         cv::circle(f, cv::Point(300, 560), 12, cv::Scalar(95, 95, 95), -1);
         draw_fish(f, fish_at(i), i);
       }},
      {"lighting drift",
       [](cv::Mat& f, int i) {
         draw_fish(f, fish_at(i), i);
         f.convertTo(f, -1, 1.0, -35.0 * i / 50.0);
       }},
      {"reflection on the wall",
       [](cv::Mat& f, int i) {
         cv::ellipse(f, cv::Point(900, 120), cv::Size(70, 18), 0, 0, 360, cv::Scalar(250, 250, 250), -1);
         cv::ellipse(f, cv::Point(900 + (i % 10), 120), cv::Size(40, 8), 0, 0, 360, cv::Scalar(255, 255, 255), -1);
         draw_fish(f, fish_at(i), i);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    const auto video = dir / "clip.avi";
    write_video(video, 40, c.paint);
    auto r = run_in(dir, make_job(dir, video));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    auto a = score(read_track(dir / "tracks" / "proj" / "vid-1.track"), fish_at);
    EXPECT_GE(a.near, 0.95 * a.frames);
  }
}

TEST_F(TrackerRun, FishLeavingTheArenaIsFlagged) {
  zt::TempDir dir;
  const auto video = dir / "leave.avi";
  // A circular arena in the middle; the fish swims straight out of it to the right.
  auto path = [](int i) { return cv::Point2d(640 + 14.0 * i, 360); };
  write_video(video, 40, [&](cv::Mat& f, int i) { draw_fish(f, path(i), 0); });
  Value extra = {{"tracking_arena_shape", "circle"},
                 {"tracking_arena_circle_json", "{\"x\": 50, \"y\": 50, \"radius\": 40}"},
                 {"ramka", "0:0:100:100"}};
  // A caller's classifier sees the memory search's crops as well as the detector's.
  std::map<std::string, int> asked;
  auto r = run_in(dir, make_job(dir, video, extra), "server",
                  [&](zorvela::sidepair::PoseModel&, const cv::Mat&, const zorvela::pyrepr::Value&,
                      const zorvela::pyrepr::Value&, const zorvela::pyrepr::Value&, const zorvela::pyrepr::Value&,
                      const std::string& detector) -> std::optional<std::pair<bool, zorvela::pyrepr::Value>> {
                    ++asked[detector];
                    return std::nullopt;
                  });
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_GT(asked["yoloinframe"], 0);
  EXPECT_GT(asked["memory"], 0);
  Value rows = read_track(dir / "tracks" / "proj" / "vid-1.track");
  // Radius 40 % of 720 = 288 px around (640, 360): the centre leaves the circle at x = 928.
  // Inside, the fish is measured; outside, the detector sees only the arena, so
  // the rows say the measurement is missing (or suspect outside the arena),
  // never a valid position beyond the wall.
  int inside = 0, flagged = 0;
  for (const auto& row : rows) {
    int num = row[0].get<int>();
    if (num == 0) continue;
    const double true_x = path(num).x;
    if (true_x < 928 - 40) {
      EXPECT_EQ(row[4], "valid") << row.dump();
      inside += std::abs(row[1].get<double>() - true_x) <= 5.0;
    } else if (true_x > 928 + 40) {
      // The one valid kind of row left is the memory search at the last place
      // seen, inside the wall (this test's classifier accepts any crop).
      if (row[4] == "valid") {
        EXPECT_EQ(row[3], "memory") << row.dump();
        EXPECT_LE(row[1].get<double>(), 928.0) << row.dump();
      }
      const std::string reasons = row[6].get<std::string>();
      flagged += reasons == "no_detection" || reasons.find("outside_tracking_arena") != std::string::npos;
    }
  }
  EXPECT_GE(inside, 16);
  EXPECT_GE(flagged, 10) << rows.dump();
}

// With tracing on, every frame found by the contour search or by the memory
// search with a light pose above the acceptance threshold says so, with its box.
TEST_F(TrackerRun, TracingNamesTheContourAndMemoryFinds) {
  zt::TempDir dir;
  const auto video = dir / "leave.avi";
  auto path = [](int i) { return cv::Point2d(640 + 14.0 * i, 360); };
  write_video(video, 40, [&](cv::Mat& f, int i) { draw_fish(f, path(i), 0); });
  Value extra = {{"tracking_arena_shape", "circle"},
                 {"tracking_arena_circle_json", "{\"x\": 50, \"y\": 50, \"radius\": 40}"},
                 {"ramka", "0:0:100:100"}};
  const auto task = make_job(dir, video, extra);
  zorvela::sidepair::TRACKER_TRACE() = true;
  auto r = run_in(dir, task);
  zorvela::sidepair::TRACKER_TRACE() = false;
  ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 4000);
  Value rows = read_track(dir / "tracks" / "proj" / "vid-1.track");
  std::size_t by_memory = 0, by_contour = 0;
  for (const auto& row : rows) {
    if (!row[3].is_string()) continue;
    const std::string detection = row[3].get<std::string>();
    by_memory += detection == "memory";
    by_contour += detection.rfind("countur ", 0) == 0;
  }
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = r.out.find(needle); at != std::string::npos; at = r.out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_GT(by_memory + by_contour, 0u) << rows.dump();
  EXPECT_EQ(count("\n1 Получены данные от контура: "), by_contour);
  EXPECT_EQ(count("\n2 Получены данные из памяти : "), by_memory);
  // The label, then left, top, width and height, one blank apart.
  const std::regex box_line("\n[12] Получены данные (от контура:|из памяти :) -?\\d+ -?\\d+ \\d+ \\d+\n");
  std::size_t boxed = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), box_line), end; it != end; ++it) ++boxed;
  EXPECT_EQ(boxed, by_contour + by_memory) << r.out.substr(0, 4000);
}

TEST_F(TrackerRun, VideoWithoutFramesIsNoCompletedRun) {
  zt::TempDir dir;
  zt::write_text(dir / "empty.avi", "not a video");
  auto r = run_in(dir, make_job(dir, dir / "empty.avi"));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out.find("Track published"), std::string::npos);
  EXPECT_NE(r.out.find("[VIDEO TRACKER ERROR] The video could not be opened or held no frame: "), std::string::npos);
  // Up to its first read the run is set up as any other: arena, preview server and its addresses.
  EXPECT_NE(r.out.find("\n[TASK] Tracking arena shape: rect\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[VIDEO TRACKER] MJPEG URL: http://127.0.0.1:"), std::string::npos) << r.out;
  Value status = zorvela::json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["track_published"], false);
  EXPECT_TRUE(status.contains("mjpeg_url")) << status.dump();
}

// A zone in percent whose height comes to no whole pixel of the opened frame
// (1 % of 64 rows) has no aspect ratio: the run ends on its own line, not on a
// division by zero, and publishes nothing.
TEST_F(TrackerRun, PercentZoneWithNoPixelOfHeightEndsTheRun) {
  zt::TempDir dir;
  const auto video = dir / "flat.avi";
  {
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(320, 64));
    ASSERT_TRUE(writer.isOpened());
    cv::Mat frame(64, 320, CV_8UC3, cv::Scalar(190, 190, 184));
    for (int i = 0; i < 3; ++i) writer.write(frame);
  }
  auto r = run_in(dir, make_job(dir, video, {{"ramka", "0:0:100:1"}}));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("\n[TASK] Zone (px from %): x=0, y=0, w=320, h=0 (frame 320x64)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[TASK ERROR] Invalid ramka numeric values: zone height is 0 px\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track"));
}

// A clip whose picture is cropped from the top, which OpenCV's reader
// converts past its planes' ends, is refused before that reader opens it,
// naming the file: no crash, no track published.
TEST_F(TrackerRun, ClipCroppedFromTheTopIsRefusedBeforeOpenCvReadsIt) {
  zt::TempDir dir;
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  ASSERT_TRUE(stdfs::exists(cropped)) << cropped;
  auto r = run_in(dir, make_job(dir, cropped));
  EXPECT_EQ(r.exit_code, 1) << r.out;
  const std::string refusal =
      "Cannot read video: " + cropped + ": its picture is cropped from the top or left; re-encode it without cropping";
  EXPECT_NE(r.out.find("\n[VIDEO TRACKER ERROR] " + refusal + "\n"), std::string::npos) << r.out;
  Value status = zorvela::json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
  EXPECT_EQ(status["status"], "error");
  EXPECT_EQ(status["message"], refusal);
  EXPECT_EQ(status["track_published"], false);
  // The track storage is set up before the video is opened: its working files
  // stay as a stopped run's do, and nothing is published.
  EXPECT_FALSE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track"));
}

TEST_F(TrackerRun, StopRequestLeavesTheTrackUnpublished) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 12, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const auto task = make_job(dir, video);
  zt::write_text(dir / "job" / zorvela::job_folder::kControlFile, "{\"action\": \"stop\", \"reason\": \"user\"}");
  auto r = run_in(dir, task);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("[VIDEO TRACKER] Stop command received, exiting..."), std::string::npos);
  EXPECT_NE(r.out.find("\n[VIDEO TRACKER] Tracking did not reach the end of the video; track left unpublished "
                       "at tracks/proj/vid-1.track.partial\n"),
            std::string::npos)
      << r.out;
  Value status = zorvela::json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
  EXPECT_EQ(status["status"], "stopped");
  EXPECT_FALSE(status.contains("phase"));
  // The working file stays where it is; nothing is published.
  EXPECT_FALSE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track"));
  EXPECT_TRUE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track.partial"));
}

// Only an object whose action is exactly "stop", read as UTF-8 text without a
// byte-order mark, stops the run; anything else in the control file is passed over.
TEST_F(TrackerRun, ControlFilesThatAreNoStopRequestAreIgnored) {
  const std::string cases[] = {
      "",
      "{\"action\": \"STOP\"}",
      "[\"stop\"]",
      "{\"action\": \"stop\"",
      "\xEF\xBB\xBF{\"action\": \"stop\"}",
      "{\"action\": \"stop\", \"reason\": \"\xFF\"}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    zt::TempDir dir;
    const auto video = dir / "swim.avi";
    write_video(video, 12, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
    const auto task = make_job(dir, video);
    zt::write_text(dir / "job" / zorvela::job_folder::kControlFile, text);
    auto r = run_in(dir, task);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("Stop command received"), std::string::npos) << r.out;
    EXPECT_TRUE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track"));
  }
}

// The set-up's lines, and the pose-model folder: the first package that
// holds the primary model, else the product's own.
TEST_F(TrackerRun, SetUpLinesAndThePackageThatHoldsThePoseModel) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 3, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const std::string model = "zorvela_fish_LR_41000.keras";
  for (const char* package : {"A", "B", "C"}) stdfs::create_directories(dir / package / "fish" / "fishmodels");
  for (const char* package : {"A", "B"})
    stdfs::copy_file(fish_->path() / "fishmodels" / model, dir / package / "fish" / "fishmodels" / model);
  const std::string product = (fish_->path() / "fishmodels" / model).string();
  auto in = [&](const char* package) { return (dir / package / "fish" / "fishmodels" / model).string(); };
  auto deps = [&](std::vector<const char*> packages) {
    Value list = Value::array();
    for (const char* p : packages) list.push_back({{"installPath", (dir / p).string()}});
    return zorvela::json::dumps(list);
  };
  const struct {
    Value dependencies;
    std::string loaded_from;
  } cases[] = {
      {nullptr, product},     {deps({"A", "B"}), in("A")},          {deps({"C", "B"}), in("B")},
      {deps({"C"}), product}, {R"({"installPath": "A"})", product}, {"not json", product},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zorvela::json::dumps(c.dependencies));
    Value extra = Value::object();
    if (!c.dependencies.is_null()) extra["scenario_package_dependencies_json"] = c.dependencies;
    auto r = run_in(dir, make_job(dir, video, extra));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("[INIT] Loading pose classifier from: " + c.loaded_from + "\n"), std::string::npos) << r.out;
    // The zone 30:20:40:60 as given, before it is read in pixels.
    EXPECT_NE(r.out.find("\nПлощадь ограничена 0.24 : 240.0 \n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nзапущен в автономном режиме\n30 20 60 40\n"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(stdfs::is_directory(dir / "log" / "counturs"));
  EXPECT_TRUE(stdfs::is_directory(dir / "rec_imgs" / "counturs"));
}

TEST_F(TrackerRun, IdsThatWouldLeaveTheTracksFolderAreRefused) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 3, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  for (const char* id : {"../escape", "a/b", ".."}) {
    SCOPED_TRACE(id);
    auto r = run_in(dir, make_job(dir, video, {{"project_ident", id}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\nОшибка при создании сессии prepare_storage: "), std::string::npos) << r.out;
    EXPECT_FALSE(stdfs::exists(dir / "escape"));
    EXPECT_FALSE(stdfs::exists(dir / "tracks" / "a"));
  }
}

// A classifier file that is missing, or one in the product's folder that is
// damaged (loaded beside the detector), is reported where its load is asked
// for: after the detector's lines, under its own name, and the run ends
// (the video's frames decoding ahead meanwhile stop with it).
TEST_F(TrackerRun, ClassifierThatCannotLoadEndsWithStatusOne) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 40, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const auto damaged = fish_->path() / "fishmodels" / "damaged.keras";
  zt::write_text(damaged, "PK\x03\x04 not an archive");
  for (const char* name : {"missing.keras", "damaged.keras"}) {
    SCOPED_TRACE(name);
    auto r = run_in(dir, make_job(dir, video, {{"keras1", name}}));
    EXPECT_EQ(r.exit_code, 1);
    const std::size_t refused = r.out.find(std::string("Ошибка загрузки Модели: ") + name + " Выход. ");
    EXPECT_NE(refused, std::string::npos) << r.out;
    EXPECT_LT(r.out.find("[INIT] Detector processing device: "), refused) << r.out;
    EXPECT_LT(r.out.find("[INIT] Loading pose classifier from: "), refused) << r.out;
    EXPECT_EQ(r.out.find("[INIT] Model1 loaded successfully"), std::string::npos) << r.out;
    EXPECT_FALSE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track"));
  }
  stdfs::remove(damaged);
}

// The video is opened only when it is a regular file: a FIFO, a device or a
// folder is never handed to a capture backend.
TEST_F(TrackerRun, AVideoPathThatIsNoRegularFileIsNeverOpened) {
  zt::TempDir dir;
  const auto fifo = dir / "camera";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false}, opened{false};
  // The write end opens only while a reader holds the FIFO: only the tracker
  // would be one. Each open is closed at once, so a reader gets end of file.
  std::thread writer([&] {
    while (!done) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        opened = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = run_in(dir, make_job(dir, fifo));
  done = true;
  writer.join();
  EXPECT_FALSE(opened);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.out.find("[VIDEO TRACKER ERROR] The video could not be opened or held no frame: "), std::string::npos)
      << r.out;
}

// A classifier is one file name of the models folder, and a package's model
// is one inside the package's own folder.
TEST_F(TrackerRun, ClassifierNamesThatArePathsAreRefused) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 3, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const std::string model = (fish_->path() / "fishmodels" / "zorvela_fish_LR_41000.keras").string();
  struct Case {
    const char* key;
    std::string name;
  } cases[] = {{"keras1", "../fishmodels/zorvela_fish_LR_41000.keras"},
               {"keras1", model},
               {"keras2", "sub/zorvela_fish_LR_41000.keras"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_in(dir, make_job(dir, video, {{c.key, c.name}}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("\n[TASK ERROR] Pose classifier must be a file name inside the models folder: " + c.name),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("[INIT] Loading pose classifier"), std::string::npos);
  }

  // A package whose model file is a link out of its folder is not used.
  const auto package = dir / "package";
  stdfs::create_directories(package / "fish" / "fishmodels");
  stdfs::create_symlink(model, package / "fish" / "fishmodels" / "zorvela_fish_LR_41000.keras");
  Value deps = Value::array();
  deps.push_back({{"installPath", package.string()}});
  auto r = run_in(dir, make_job(dir, video, {{"scenario_package_dependencies_json", zorvela::json::dumps(deps)}}));
  EXPECT_NE(r.out.find("[INIT] Loading pose classifier from: " + model), std::string::npos) << r.out;
}

TEST_F(TrackerRun, TemporalLaneRecordsItsDecisions) {
  zt::TempDir dir;
  const auto video = dir / "side.avi";
  // The tiny temporal model looks for a bright body, so this tank is dark.
  write_video(video, 40, [](cv::Mat& f, int i) {
    f.setTo(cv::Scalar(30, 30, 30));
    auto c = fish_at(i);
    cv::ellipse(f, cv::Point(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y))), cv::Size(12, 8),
                0, 0, 360, cv::Scalar(235, 235, 235), -1);
  });
  auto r = run_in(dir, make_job(dir, video,
                                {{"experiment_scenario_id", "adult_tank_side"},
                                 {"detector_profile_id", dc::MOBILE_TEMPORAL_V2_SIDE_ID}}));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[INIT] Loading detector 'ZezivoDuridazeRozi V2"), std::string::npos) << r.out;
  Value rows = read_track(dir / "tracks" / "proj" / "vid-1.track");
  ASSERT_EQ(rows.size(), 40u);
  const std::set<std::string> states = {"observed", "motion_recovered", "predicted_only", "missing", "track_ended"};
  int near = 0, predicted = 0;
  for (const auto& row : rows) {
    int num = row[0].get<int>();
    if (num == 0) continue;
    EXPECT_TRUE(states.count(row[9].get<std::string>())) << row.dump();
    predicted += row[10].is_number();
    auto t = fish_at(num);
    near += std::hypot(row[1].get<double>() - t.x, row[2].get<double>() - t.y) <= 8.0;
  }
  EXPECT_GE(predicted, 30) << rows.dump();
  EXPECT_GE(near, 35) << rows.dump();
}

TEST_F(TrackerRun, SchoolModeWritesTheDetectionsSidecar) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 6, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  auto r = run_in(dir, make_job(dir, video, {{"tracking_subject_mode", " school "}, {"expected_animal_count", "3"}}));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[TASK] Tracking subject mode: school, expected animals: 3"), std::string::npos);
  const std::string csv = zt::read_text(dir / "tracks" / "proj" / "vid-1.detections.csv");
  ASSERT_EQ(csv.rfind("frame,x,y,w,h,score,mean_gray,std_gray,mean_r,mean_g,mean_b,detector_model_id,", 0), 0u);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(csv.substr(at, end - at));
  ASSERT_GE(lines.size(), 6u);  // the header and a row for each tracked frame
  EXPECT_EQ(lines[1].rfind("1,", 0), 0u) << lines[1];
}

// A debug folder of the contour search that cannot be made ends the run with
// status 1 before any frame is read.
TEST_F(TrackerRun, ADebugFolderThatCannotBeMadeEndsTheRun) {
  for (const char* blocked : {"log", "rec_imgs"}) {
    SCOPED_TRACE(blocked);
    zt::TempDir dir;
    const auto video = dir / "swim.avi";
    write_video(video, 3, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
    const auto task = make_job(dir, video);
    if (std::string(blocked) == "rec_imgs") stdfs::create_directories(dir / "log" / "counturs");
    zt::write_text(dir / blocked, "a file where the folder goes\n");
    auto r = run_in(dir, task);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.find("start frame"), std::string::npos) << r.out;
    EXPECT_FALSE(stdfs::exists(dir / "tracks" / "proj" / "vid-1.track"));
  }
}

// Every detection in the arena is a candidate the pose classifier scores,
// not only the one kept: with two fish, a classifier call for each row of the
// detections sidecar.
TEST_F(TrackerRun, EveryCandidateIsClassified) {
  {
    zt::TempDir dir;
    const auto video = dir / "two.avi";
    write_video(video, 8, [](cv::Mat& f, int i) {
      draw_fish(f, fish_at(i), i);
      draw_fish(f, fish_at(i) + cv::Point2d(-250, 0), i);
    });
    auto r = run_in(dir, make_job(dir, video, {{"tracking_subject_mode", "school"}, {"expected_animal_count", "2"}}));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string csv = zt::read_text(dir / "tracks" / "proj" / "vid-1.detections.csv");
    std::int64_t rows = -1;  // the header
    for (std::size_t at = 0; (at = csv.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
    ASSERT_GT(rows, 7) << csv;  // both fish seen in most frames
    Value perf = zorvela::json::loads(zt::read_text(dir / "job" / "performance.json"));
    EXPECT_EQ(perf["stage_calls"]["pose_classifier"], rows) << csv;
    // The last frame's pass as the module's names show it: both fish are
    // candidates, the selected one is the first of the highest score, and
    // the frame's detection follows it.
    using PV = zorvela::pyrepr::Value;
    const PV accepted = *st::run_variable("accepted_yolo_candidates");
    ASSERT_EQ(accepted.size(), 2u) << zorvela::pyrepr::repr(accepted);
    std::vector<std::string> keys;
    for (std::size_t k = 0; k < accepted.items()[0].size(); ++k) keys.push_back(accepted.items()[0].key_at(k).as_str());
    EXPECT_EQ(keys, (std::vector<std::string>{"score", "detector_confidence", "classifier_confidence",
                                              "classifier_supports_detection", "classifier_label", "prediction",
                                              "center", "fragment"}));
    const PV& first = accepted.items()[0];
    const PV& second = accepted.items()[1];
    const PV& best = second.find("score")->as_double() > first.find("score")->as_double() ? second : first;
    EXPECT_EQ(*st::run_variable("selected_yolo_candidate"), best);
    EXPECT_EQ(*st::run_variable("yolo_found"), PV(true));
    EXPECT_EQ(*st::run_variable("yolo_fish_scoring"), PV(true));
    EXPECT_EQ(*st::run_variable("yolo_x"), best.find("center")->items()[0]);
    EXPECT_EQ(*st::run_variable("detector_confidence"), *best.find("detector_confidence"));
    const PV proposals = *st::run_variable("detector_proposals_for_overlay");
    ASSERT_EQ(proposals.size(), 2u);
    EXPECT_EQ(*proposals.items()[0].find("center"), *first.find("center"));
    EXPECT_TRUE(st::run_variable("predict_socket_json")->contains("yoloff"));
    EXPECT_TRUE(st::run_variable("detector_temporal_state")->is_none());  // the single-frame detector keeps no decision
    for (const char* name : {"predict_socket_json", "selected_yolo_candidate", "detector_proposals_for_overlay"})
      EXPECT_THROW(st::set_run_variable(name, PV(5)), std::invalid_argument) << name;
  }
}

// Every frame's read, detector run and classifier batch happen on the frame
// loop's own thread, one frame after the other, and the set-up (the
// detector's first run and the classifiers' load included) on the caller's:
// a run starts no thread of its own but the preview server's, beyond those
// the video reader starts for itself, whatever the frames hold and however
// many cores the machine has. The fish swims, something the detector does
// not take moves on (the contour search on the background model's mask finds
// it), nothing moves (memory), the fish comes back; in the plain and in the
// school mode.
TEST_F(TrackerRun, DetectionRunsOnTheFrameLoopsThread) {
  const Painter paint = [](cv::Mat& f, int i) {
    if (i < 22 || i > 31) {
      draw_fish(f, fish_at(i), i);
    } else if (i < 28) {
      // Something the detector does not take for a fish moves on: the background lane's turn.
      const cv::Point2d c = fish_at(i);
      cv::rectangle(f, cv::Rect(static_cast<int>(c.x) - 12, static_cast<int>(c.y) - 12, 24, 24),
                    cv::Scalar(255, 255, 255), -1);
    }
  };
  {
    // What a process's first run keeps for good: OpenCV's pool of threads.
    zt::TempDir dir;
    const auto video = dir / "warm.avi";
    write_video(video, 3, paint);
    ASSERT_EQ(run_in(dir, make_job(dir, video)).exit_code, 0);
  }
  for (const Value& extra :
       {Value::object(), Value{{"tracking_subject_mode", "school"}, {"expected_animal_count", 3}}}) {
    SCOPED_TRACE(extra.dump());
    zt::TempDir dir;
    const auto video = dir / "swim.avi";
    write_video(video, 40, paint);
    // The threads the video reader starts for itself, opening and reading the clip as the run does.
    int reader_threads = threads_started();
    {
      cv::VideoCapture capture(video.string(), cv::CAP_FFMPEG);
      cv::Mat frame;
      int frames = 0;
      while (capture.read(frame)) ++frames;
      ASSERT_EQ(frames, 40);
    }
    reader_threads = threads_started() - reader_threads;
    const auto task = make_job(dir, video, extra);
    const int before = threads_started();
    auto r = run_in(dir, task);
    const int started = threads_started() - before;
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const Value rows = read_track(dir / "tracks" / "proj" / "vid-1.track");
    ASSERT_EQ(rows.size(), 40u);
    // Every lane of the loop had its turn: detector, contour search, memory.
    std::set<std::string> kinds;
    for (const auto& row : rows) kinds.insert(row[3].get<std::string>().substr(0, 7));
    EXPECT_EQ(kinds, (std::set<std::string>{"none", "zfd2r1", "countur", "memory"})) << rows.dump();
    // The preview server's accept thread; no viewer connects.
    EXPECT_LE(started, reader_threads + 1);
  }
}

TEST_F(TrackerRun, UnderTheJobScriptACompletedRunWaitsForItsPostSteps) {
  zt::TempDir dir;
  const auto video = dir / "one.avi";
  write_video(video, 1, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const auto task = make_job(dir, video);
  ::setenv("ZORVELA_TRACKER_WRAPPED", "1", 1);
  auto r = run_in(dir, task);
  ::unsetenv("ZORVELA_TRACKER_WRAPPED");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  Value status = zorvela::json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["phase"], "base_track_complete");
  EXPECT_EQ(status["message"], "Base track complete; finalizing derived measurements...");
  Value rows = read_track(dir / "tracks" / "proj" / "vid-1.track");
  ASSERT_EQ(rows.size(), 1u);  // a one-frame video: the reference frame only
  EXPECT_EQ(rows[0][0], 0);
}

TEST_F(TrackerRun, StatusFileThatIsNotJsonIsReportedAndKept) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 3, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const auto task = make_job(dir, video);
  zt::write_text(dir / "job" / zorvela::job_folder::kStatusFile, "not json");
  auto r = run_in(dir, task);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\n[INIT WARNING] Failed to record detector runtime status: "), std::string::npos) << r.out;
  const std::string failed =
      "\n[VIDEO TRACKER] Failed to update " + std::string(zorvela::job_folder::kStatusFile) + ": ";
  std::size_t first = r.out.find(failed);
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.out.find(failed, first + 1), std::string::npos);
  EXPECT_EQ(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile), "not json");
  EXPECT_TRUE(stdfs::exists(dir / "job" / "performance.json"));
  EXPECT_NE(r.out.find("\n[VIDEO TRACKER] Exiting normally\n"), std::string::npos);
}

// One GET on the loopback preview; the whole answer.
std::string http_get(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  auto slash = url.find('/', prefix.size());
  int port = std::stoi(url.substr(prefix.size(), slash - prefix.size()));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + url.substr(slash) + " HTTP/1.0\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(TrackerRun, PreviewFramesReachAViewerWhileTheRunGoes) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 150, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const auto task = make_job(dir, video);
  const auto status_path = dir / "job" / zorvela::job_folder::kStatusFile;
  std::string frame_url, answer;
  std::thread viewer([&] {
    for (int i = 0; i < 400 && answer.rfind("HTTP/1.0 200", 0) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (frame_url.empty()) {
        try {
          Value status = zorvela::json::loads(zt::read_text(status_path));
          if (status.contains("frame_url")) frame_url = status["frame_url"].get<std::string>();
        } catch (const std::exception&) {
        }
        continue;
      }
      answer = http_get(frame_url);
    }
  });
  auto r = run_in(dir, task);
  viewer.join();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_FALSE(frame_url.empty());
  EXPECT_NE(frame_url.find("/frame?token="), std::string::npos);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("X-Frame-Id: "), std::string::npos);
  EXPECT_NE(answer.find("\r\n\r\n\xFF\xD8"), std::string::npos);  // a JPEG body
  EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_NE(r.out.find("[VIDEO TRACKER] MJPEG server stopped"), std::string::npos);
  // 150 finished passes (the reference frame is the first): one periodic report, then the final one.
  int reports = 0;
  for (std::size_t at = 0; (at = r.out.find("\n[TRACKER PERF] {", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 2);
  // The last full pass was the 150th: its summary is the periodic line's.
  const std::size_t periodic = r.out.find("\n[TRACKER PERF] {") + 16;
  const auto update = st::run_variable("performance_update");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(*update, zorvela::pyrepr::from_json(
                         zorvela::json::loads(r.out.substr(periodic, r.out.find('\n', periodic) - periodic))));
}

}  // namespace

namespace {

// The run's variables by name: what the video set-up found, the preview's
// addresses, and an assignment made while the run goes on reaching it (the
// time axis of the rows after it).
TEST_F(TrackerRun, RunVariablesAreTheRunsOwnAndAnAssignmentReachesIt) {
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_video(video, 120, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
  const auto task = make_job(dir, video);
  std::atomic<bool> assigned{false};
  std::thread caller([&] {
    // The port is set by the video set-up, before the first frame.
    for (int i = 0; i < 2000 && !st::run_variable("mjpeg_port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    st::set_run_variable("effective_fps", zorvela::pyrepr::Value(1000.0));
    assigned = true;
  });
  auto r = run_in(dir, task);
  caller.join();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_TRUE(assigned);
  EXPECT_EQ(st::run_variable("fps2")->as_int(), 25);
  EXPECT_EQ(st::run_variable("fps")->as_double(), 25.0);
  EXPECT_EQ(st::run_variable("total_frame_count")->as_int(), 120);
  EXPECT_EQ(st::run_variable("frame_width")->as_int(), 1280);
  EXPECT_EQ(st::run_variable("zone_width")->as_int(), 512);  // the task's zone in percent, in pixels
  EXPECT_EQ(st::run_variable("effective_fps")->as_double(), 1000.0);
  EXPECT_EQ(st::run_variable("mode_work")->as_str(), "server");
  EXPECT_EQ(st::run_variable("cnt_start_frame_str")->as_str(), "0");
  EXPECT_TRUE(st::run_variable("tracking_completed")->as_bool());  // the loop reached the video's end
  EXPECT_EQ(st::run_variable("argv")->items().size(), 3u);
  EXPECT_EQ(st::run_variable("task_file")->as_str(), task.string());
  EXPECT_EQ(st::run_variable("video_ident")->as_str(), "vid-1");
  EXPECT_EQ(st::run_variable("datatask")->find("project_ident")->as_str(), "proj");
  EXPECT_TRUE(st::run_variable("yolo_model_path").has_value());
  // The closing sequence's values: the published track, the timing file, the final status.
  ASSERT_EQ(st::run_variable("published_track_paths")->items().size(), 1u);
  EXPECT_EQ(st::run_variable("performance_path")->as_str(), (dir / "job" / "performance.json").string());
  EXPECT_EQ(st::run_variable("status_file")->as_str(), (dir / "job" / zorvela::job_folder::kStatusFile).string());
  EXPECT_EQ(st::run_variable("status_data")->find("status")->as_str(), "completed");
  EXPECT_TRUE(st::run_variable("tracker_timing_summary")->is_dict());
  // 120 passes: no report was due at the last one.
  EXPECT_TRUE(st::run_variable("performance_update")->is_none());
  const Value status = zorvela::json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
  EXPECT_EQ(st::run_variable("frame_url")->as_str(), status["frame_url"].get<std::string>());
  EXPECT_EQ(st::run_variable("mjpeg_url")->as_str(), status["mjpeg_url"].get<std::string>());
  EXPECT_NE(st::run_variable("mjpeg_url")
                ->as_str()
                .find(":" + std::to_string(st::run_variable("mjpeg_port")->as_int()) + "/stream?token="),
            std::string::npos);
  const Value rows = read_track(dir / "tracks" / "proj" / "vid-1.track");
  ASSERT_GT(rows.size(), 100u);
  const Value& last = rows[rows.size() - 1];
  EXPECT_DOUBLE_EQ(last[8].get<double>(), last[0].get<double>() / 1000.0) << last.dump();
  // The rate a row names is the one its time axis uses.
  EXPECT_EQ(last[11].get<double>(), 1000.0) << last.dump();

  // The track row's values of the last frame stay on the module after the run.
  using PV = zorvela::pyrepr::Value;
  const PV data = *st::run_variable("data");
  ASSERT_EQ(data.size(), 105u);
  EXPECT_EQ(data.find("num")->as_int(), last[0].get<long long>());
  EXPECT_EQ(st::run_variable("sample_time_sec")->as_double(), last[0].get<double>() / 1000.0);
  EXPECT_EQ(*st::run_variable("x_zone"), *data.find("x_zone"));
  EXPECT_EQ(*st::run_variable("analysis_y_zone"), *data.find("analysis_y_zone"));
  EXPECT_EQ(*st::run_variable("v_tail_points_x_str"), *data.find("tail_points_x"));
  EXPECT_NE(st::run_variable("v_tail_points_x_str")->as_str(), "");
  EXPECT_NEAR(st::run_variable("z_score")->as_double(), data.find("z_score")->as_double(), 0.0005);
  EXPECT_EQ(*st::run_variable("in_tracking_arena"), PV(true));
  const PV fields = *st::run_variable("measurement_fields");
  ASSERT_EQ(fields.size(), 17u);
  EXPECT_EQ(fields.key_at(0).as_str(), "measurement_contract");
  EXPECT_EQ(*fields.find("qc_status"), *data.find("qc_status"));
  EXPECT_LE(st::run_variable("track_record_started")->as_double(),
            st::run_variable("trajectory_tail_started")->as_double());
  for (const char* name : {"data", "measurement_fields"})
    EXPECT_THROW(st::set_run_variable(name, PV(5)), std::invalid_argument) << name;

  // So do the fall-backs' values and the frame's verdict, as its row wrote them.
  for (const auto& [variable, key] :
       std::vector<std::pair<const char*, const char*>>{{"v_x_frame", "x"},
                                                        {"v_y_frame", "y"},
                                                        {"name", "poza"},
                                                        {"accuracy", "accuracy"},
                                                        {"comment", "cm"},
                                                        {"yoloff", "yoloff"},
                                                        {"area_detect", "area"},
                                                        {"detection_type", "detection"},
                                                        {"combined_confidence", "combined_confidence"}})
    EXPECT_EQ(*st::run_variable(variable), *data.find(key)) << variable;
  EXPECT_EQ(*st::run_variable("fish_scoring"), PV(true));
  EXPECT_EQ(*st::run_variable("contour_fish_scoring"), PV(false));
  EXPECT_EQ(*st::run_variable("memory_fish_scoring"), PV(false));
  EXPECT_EQ(*st::run_variable("enable_counturs"), PV(true));
  const PV parts = *st::run_variable("confidence_components");
  ASSERT_FALSE(parts.items().empty());
  double sum = 0;
  for (const PV& part : parts.items()) sum += part.as_double();
  EXPECT_DOUBLE_EQ(sum / static_cast<double>(parts.items().size()),
                   st::run_variable("combined_confidence")->as_double());
  EXPECT_EQ(st::run_variable("normalized_detector_confidence")->as_double(), parts.items().front().as_double());
  for (const char* name : {"x_control", "w_control", "brightness", "contrast", "check_counturs_counter"})
    EXPECT_TRUE(st::run_variable(name).has_value()) << name;
  // And the overlay step's: a window-less run draws and publishes only the frames a viewer asks for.
  const std::string label = st::run_variable("progress_label")->as_str();
  EXPECT_EQ(label.substr(0, label.find('/')), std::to_string(data.find("num")->as_int()));
  EXPECT_EQ(label.substr(label.find('/'), 5), "/120 ");
  EXPECT_EQ(*st::run_variable("draw_overlay"), *st::run_variable("preview_output_due"));
  // The zone's colour is set on every window-less server frame, a viewer or none.
  EXPECT_EQ(*st::run_variable("zone_color_bgr"), PV::tuple({PV(0), PV(255), PV(0)}));
  // The last pass began after the last frame's overlay: its read found the video's end.
  EXPECT_GE(st::run_variable("frame_cycle_started")->as_double(), st::run_variable("overlay_started")->as_double());
  EXPECT_GT(st::run_variable("progress_percent")->as_double(), 80.0);
  EXPECT_THROW(st::set_run_variable("last_point", PV(5)), std::invalid_argument);
  EXPECT_THROW(st::set_run_variable("detection_type", PV(5)), std::invalid_argument);
  EXPECT_THROW(st::set_run_variable("confidence_components", PV(5)), std::invalid_argument);
}

TEST_F(TrackerRun, LocalModeStartsAtTheTypedFrameWithOrWithoutAWindow) {
  zt::VirtualDisplay display(zt::VirtualDisplay::Options{"1600x1000x24", false});
  const char* before = std::getenv("DISPLAY");
  const std::string saved = before ? before : "";
  for (bool with_window : {true, false}) {
    SCOPED_TRACE(with_window ? "window" : "no display");
    zt::TempDir dir;
    const auto video = dir / "swim.avi";
    write_video(video, 8, [](cv::Mat& f, int i) { draw_fish(f, fish_at(i), i); });
    const auto task = make_job(dir, video);
    if (with_window) {
      ::setenv("DISPLAY", display.name().c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    std::istringstream typed(" 3 \n");
    auto* cin_buf = std::cin.rdbuf(typed.rdbuf());
    auto r = run_in(dir, task, "local");
    std::cin.rdbuf(cin_buf);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("cnt_start_frame:"), std::string::npos);
    EXPECT_EQ(r.out.find("MJPEG"), std::string::npos);  // no preview in local mode
    EXPECT_EQ(
        r.out.find("OpenCV GUI is unavailable; continuing headless: no display is available") == std::string::npos,
        with_window)
        << r.out;
    // Frames 1 and 2 are skipped; 3 to 7 are tracked, and 5 writes the first progress line.
    EXPECT_EQ(r.out.find("start frame "), r.out.find("start frame 6"));
    Value rows = read_track(dir / "tracks" / "proj" / "vid-1.track");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[1][0], 3);
  }
  if (before) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
