// The launch line with the product's own model files and digests, once they
// are laid into the runtime: a fish on a known path, tracked end to end.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "sidepair_functions/classify.h"
#include "sidepair_tracker/model_loading.h"
#include "testing/folder_files.h"
#include "testing/support.h"

namespace stdfs = std::filesystem;
namespace zt = zorvela::testing;
namespace dc = zorvela::detection_core;
using zorvela::json::Value;

namespace {

cv::Point2d fish_at(int i) {
  double t = i / 60.0 * 2 * M_PI;
  return {640 + 200 * std::cos(t), 360 + 150 * std::sin(2 * t)};
}

struct Clip {
  const char* name;
  bool tail;  // a tail fin behind the body, pointing left
  // Shares of the 49 tracked rows within 5 px of the fish and from the detector.
  double near_floor, detector_floor;
};
void PrintTo(const Clip& clip, std::ostream* os) { *os << clip.name; }

// One fish on a known path, tracked end to end. A plain ellipse is close to
// the round blobs the detector learned to refuse, so its score hovers around
// the profile's threshold of 0.15 and the contour search takes
// the frames below it; the first four frames also meet the background model's
// warm-up, which marks the body as shadow. A body with a tail fin is what the
// detector was trained on: it is found on every frame.
class ShippedModels : public ::testing::TestWithParam<Clip> {};

// The tailed body's outline, or a plain ellipse.
void draw_body(cv::Mat& frame, cv::Point2d c, bool tail) {
  const cv::Scalar body(35, 35, 40);
  cv::Point p(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)));
  cv::ellipse(frame, p, cv::Size(22, 9), 0, 0, 360, body, -1);
  if (tail) {
    std::vector<cv::Point> fin{{p.x - 18, p.y}, {p.x - 36, p.y - 9}, {p.x - 36, p.y + 9}};
    cv::fillPoly(frame, std::vector<std::vector<cv::Point>>{fin}, body);
  }
}

using Painter = std::function<void(cv::Mat& frame, int index)>;

// Frames on the plain tank background, 1280 x 720 at 25 fps.
void write_clip(const stdfs::path& video, int frames, const Painter& paint) {
  cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(1280, 720));
  cv::Mat frame(720, 1280, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(196, 196, 190));
    paint(frame, i);
    writer.write(frame);
  }
}

// The shipped classifier's file name, or empty when the models are not installed.
std::string shipped_classifier() {
  const stdfs::path local = ZORVELA_TEST_LOCAL_DIR;
  std::string classifier;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(local / "fishmodels", ec))
    if (e.path().extension() == ".keras") classifier = e.path().filename().string();
  if (!stdfs::exists(local / "detectors" / dc::ZFD2R1_MODEL_FILE)) return {};
  return classifier;
}

// Writes the job's task for the clip (with `extra`'s keys on top) and runs the launch line.
zorvela::proc::RunResult launch(const zt::TempDir& dir, const stdfs::path& video, const std::string& classifier,
                                const Value& extra = Value::object(), std::map<std::string, std::string> env = {}) {
  stdfs::create_directories(dir / "job");
  Value task = {{"video_ident", "vid-1"},  {"project_ident", "proj"},      {"keras1", classifier},
                {"ramka", "30:20:40:60"},  {"video_path", video.string()}, {"experiment_scenario_id", "legacy_custom"},
                {"detector_device", "cpu"}};
  for (const auto& [k, v] : extra.items()) task[k] = v;
  zt::write_text(dir / "job" / zorvela::job_folder::kTaskFile, zorvela::json::dumps(task));
  zt::write_text(dir / "job" / zorvela::job_folder::kStatusFile, "{\"status\": \"starting\"}");
  env["ZORVELA_TRACKER_WRAPPED"] = "1";
  return zt::run_module("sidepair_tracker", {(dir / "job" / zorvela::job_folder::kTaskFile).string(), "server"}, env,
                        dir.str());
}

// Runs the launch line on the clip; the rows as [num, x, y, detection, qc_status, qc_reasons].
Value run_tracker(const zt::TempDir& dir, const stdfs::path& video, const std::string& classifier,
                  const Value& extra = Value::object()) {
  auto r = launch(dir, video, classifier, extra);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto rows = zt::run_python(
      "import ast, json, sys\n"
      "rows = [ast.literal_eval(t) for t in ast.literal_eval('[' + open(sys.argv[1]).read() + ']')]\n"
      "print(json.dumps([[r['num'], r['x'], r['y'], r['detection'], r['qc_status'], r['qc_reasons']]"
      " for r in rows]))\n",
      {(dir / "tracks" / "proj" / "vid-1.track").string()});
  EXPECT_EQ(rows.exit_code, 0) << rows.err;
  if (rows.exit_code != 0) return Value::array();
  return zorvela::json::loads(rows.out);
}

bool from_detector(const std::string& how) { return how != "none" && how != "memory" && how.rfind("countur", 0) != 0; }

TEST_P(ShippedModels, FishOnAKnownPathThroughTheLaunchLine) {
  const Clip& clip = GetParam();
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";

  // The detector's box spans body and tail, so with a tail its centre lies
  // halfway between the tail's end (36 px left) and the snout (22 px right).
  const double centre_shift = clip.tail ? -7.0 : 0.0;
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  write_clip(video, 50, [&](cv::Mat& f, int i) { draw_body(f, fish_at(i), clip.tail); });
  Value parsed = run_tracker(dir, video, classifier);
  int frames = 0, near = 0, detector_rows = 0;
  for (const auto& row : parsed) {
    int num = row[0].get<int>();
    if (num == 0) continue;
    ++frames;
    auto t = fish_at(num);
    near += std::hypot(row[1].get<double>() - (t.x + centre_shift), row[2].get<double>() - t.y) <= 5.0;
    detector_rows += from_detector(row[3].get<std::string>());
  }
  ASSERT_EQ(frames, 49);
  // The goal is 95 % of the rows within 5 px and 90 % from the detector; the
  // plain ellipse's floors sit at or below what the shipped networks reach on
  // it today (43 and 31 of 49): raise them as the networks improve.
  EXPECT_GE(near, clip.near_floor * frames) << parsed.dump();
  EXPECT_GE(detector_rows, clip.detector_floor * frames) << parsed.dump();
  Value status = zorvela::json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["phase"], "base_track_complete");
  EXPECT_EQ(status["track_published"], true);
  EXPECT_TRUE(stdfs::exists(dir / "job" / "performance.json"));
}

// A stop signal, as the job sends it (SIGTERM to the tracker's group) or as
// a user does (SIGINT to the process), ends the run at the next frame as a
// stop request does: the status says stopped, the process ends normally
// with 0, and the rows tracked so far stay in the working file, unpublished;
// a track published before is left as it was.
TEST(ShippedModelsStop, AStopSignalEndsTheRunAndKeepsItsWorkingTrack) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  struct Case {
    const char* name;
    int sig;
    bool to_group, earlier_track;
  } cases[] = {{"SIGTERM to the group", SIGTERM, true, false}, {"SIGINT to the process", SIGINT, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    const auto video = dir / "swim.avi";
    write_clip(video, 400, [](cv::Mat& f, int i) { draw_body(f, fish_at(i), true); });
    stdfs::create_directories(dir / "job");
    stdfs::create_directories(dir / "tracks" / "proj");
    if (c.earlier_track) zt::write_text(dir / "tracks" / "proj" / "vid-1.track", "earlier\n");
    Value task = {{"video_ident", "vid-1"},       {"project_ident", "proj"},
                  {"keras1", classifier},         {"ramka", "30:20:40:60"},
                  {"video_path", video.string()}, {"experiment_scenario_id", "legacy_custom"},
                  {"detector_device", "cpu"}};
    zt::write_text(dir / "job" / zorvela::job_folder::kTaskFile, zorvela::json::dumps(task));
    zt::write_text(dir / "job" / zorvela::job_folder::kStatusFile, "{\"status\": \"running\"}");
    zorvela::proc::SpawnOptions o;
    o.argv = {zt::python_executable(), "-c", "import sidepair_tracker as e; raise SystemExit(e.main())",
              (dir / "job" / zorvela::job_folder::kTaskFile).string(), "server"};
    o.env["PYTHONPATH"] = zt::runtime_local_dir();
    o.env["ZORVELA_TRACKER_WRAPPED"] = "1";
    o.cwd = dir.str();
    o.merge_stderr = true;
    zorvela::proc::Child child = zorvela::proc::spawn(o);
    // Signalled once frames are being tracked (a batch of rows is in the working file).
    std::string out;
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (char chunk[4096];;) {
      pollfd p{child.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        const ssize_t n = ::read(child.stdout_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
      }
      if (!signalled && out.find("\nstart frame 31\n") != std::string::npos) {
        if (c.to_group) child.signal_group(c.sig);
        else ::kill(child.pid(), c.sig);
        signalled = true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        child.signal_group(SIGKILL);
        break;
      }
    }
    ASSERT_EQ(child.wait(), 0) << out;
    ASSERT_TRUE(signalled) << out;
    EXPECT_NE(out.find(std::string("\n[VIDEO TRACKER] Stop signal received (") +
                       (c.sig == SIGTERM ? "SIGTERM" : "SIGINT") + "), exiting...\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("start frame 396"), std::string::npos) << "the run went on to the end";
    EXPECT_EQ(out.find("Track published"), std::string::npos) << out;
    EXPECT_NE(out.find("\n[VIDEO TRACKER] Exiting normally\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n[VIDEO TRACKER] Tracking did not reach the end of the video; track left unpublished at "
                       "tracks/proj/vid-1.track.partial\n"),
              std::string::npos)
        << out;
    const auto left = zt::folder_files(dir / "tracks" / "proj", {});
    EXPECT_EQ(left.count("vid-1.data"), 1u);
    ASSERT_EQ(left.count("vid-1.track.partial"), 1u);
    EXPECT_FALSE(left.at("vid-1.track.partial").empty()) << "the rows tracked before the stop";
    if (c.earlier_track) EXPECT_EQ(left.at("vid-1.track"), "earlier\n");
    else EXPECT_EQ(left.count("vid-1.track"), 0u);
    Value status = zorvela::json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
    EXPECT_EQ(status["status"], "stopped");
    EXPECT_EQ(status["track_published"], false);
  }
}

INSTANTIATE_TEST_SUITE_P(Clips, ShippedModels,
                         ::testing::Values(Clip{"PlainEllipse", false, 0.85, 0.60},
                                           Clip{"BodyWithTail", true, 0.95, 0.90}),
                         [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

// The tailed fish on its loop with something in the clip that must not take
// or move the track. Floors are what the shipped networks reach today.
struct Distractor {
  const char* name;
  Painter paint;
  int near_floor, detector_floor;  // of the 49 tracked rows
};

TEST(ShippedModelsDistractors, TrackStaysOnTheFish) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  const Distractor cases[] = {
      {"static dark blob in the tank",
       [](cv::Mat& f, int i) {
         cv::circle(f, cv::Point(420, 180), 14, cv::Scalar(30, 30, 34), -1);
         draw_body(f, fish_at(i), true);
       },
       49, 49},
      {"slow lighting drift",
       [](cv::Mat& f, int i) {
         draw_body(f, fish_at(i), true);
         f.convertTo(f, -1, 1.0, -35.0 * i / 50.0);
       },
       49, 49},
      {"bright reflection streak on the wall",
       [](cv::Mat& f, int i) {
         cv::ellipse(f, cv::Point(640, 160), cv::Size(120, 8), 0, 0, 360, cv::Scalar(250, 250, 250), -1);
         cv::ellipse(f, cv::Point(620 + (i % 10), 160), cv::Size(60, 4), 0, 0, 360, cv::Scalar(255, 255, 255), -1);
         draw_body(f, fish_at(i), true);
       },
       49, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    const auto video = dir / "clip.avi";
    write_clip(video, 50, c.paint);
    Value rows = run_tracker(dir, video, classifier);
    int frames = 0, near = 0, detector_rows = 0;
    for (const auto& row : rows) {
      int num = row[0].get<int>();
      if (num == 0) continue;
      ++frames;
      auto t = fish_at(num);
      near += std::hypot(row[1].get<double>() - (t.x - 7.0), row[2].get<double>() - t.y) <= 5.0;
      detector_rows += from_detector(row[3].get<std::string>());
    }
    EXPECT_EQ(frames, 49);
    EXPECT_GE(near, c.near_floor) << rows.dump();
    EXPECT_GE(detector_rows, c.detector_floor) << rows.dump();
  }
}

TEST(ShippedModelsDistractors, FishLeavingACircularArenaIsFlagged) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  zt::TempDir dir;
  const auto video = dir / "leave.avi";
  // The tailed fish swims straight right, out of a circle around the frame's centre.
  auto path = [](int i) { return cv::Point2d(640 + 14.0 * i, 360); };
  write_clip(video, 40, [&](cv::Mat& f, int i) { draw_body(f, path(i), true); });
  Value extra = {{"tracking_arena_shape", "circle"},
                 {"tracking_arena_circle_json", "{\"x\": 50, \"y\": 50, \"radius\": 40}"},
                 {"ramka", "0:0:100:100"}};
  Value rows = run_tracker(dir, video, classifier, extra);
  // Radius 40 % of 720 = 288 px around (640, 360): the centre leaves the circle at x = 928.
  int inside_rows = 0, inside = 0, outside_rows = 0, flagged = 0;
  for (const auto& row : rows) {
    int num = row[0].get<int>();
    if (num == 0) continue;
    const double true_x = path(num).x;
    if (true_x < 928 - 40) {
      ++inside_rows;
      inside += row[4] == "valid" && std::abs(row[1].get<double>() - (true_x - 7.0)) <= 5.0;
    } else if (true_x > 928 + 40) {
      ++outside_rows;
      // Never a valid position beyond the wall.
      if (row[4] == "valid") {
        EXPECT_LE(row[1].get<double>(), 928.0) << row.dump();
      }
      const std::string reasons = row[5].get<std::string>();
      flagged += reasons == "no_detection" || reasons.find("outside_tracking_arena") != std::string::npos;
    }
  }
  // The shipped networks measure every row inside (17 of 17) and every row
  // beyond the wall is flagged (16 of 16).
  EXPECT_EQ(inside_rows, 17);
  EXPECT_EQ(outside_rows, 16);
  EXPECT_GE(inside, 17) << rows.dump();
  EXPECT_GE(flagged, 16) << rows.dump();
}

// Eight tailed fish swimming figures of eight across a 1280 x 720 frame.
void write_school(const stdfs::path& video, int frames) {
  write_clip(video, frames, [&](cv::Mat& f, int i) {
    for (int k = 0; k < 8; ++k) {
      const double t = (i + 15 * k) / 60.0 * 2 * M_PI;
      draw_body(f, {640 + (150 + 20 * k) * std::cos(t), 360 + (80 + 15 * k) * std::sin(2 * t)}, true);
    }
  });
}

// Eight tailed fish with the shipped networks, in the arena of one view and
// in the whole frame's nine views: the detector finds them.
TEST(ShippedModelsSchool, DetectorFindsTheSchoolInOneViewAndInNine) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  for (const char* ramka : {"30:20:40:60", "0:0:100:100"}) {
    SCOPED_TRACE(ramka);
    zt::TempDir dir;
    const auto video = dir / "school.avi";
    write_school(video, 24);
    auto r = launch(dir, video, classifier, Value{{"ramka", ramka}}, {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string track = zt::read_text(dir / "tracks" / "proj" / "vid-1.track");
    EXPECT_NE(track.find("'detection': 'zfd2r1'"), std::string::npos) << track.substr(0, 2000);
  }
}

// Eight tailed fish: every detection goes through the classifier and only the
// kept one's answer is read, so a traced run (which shows each call) writes
// the same track.
TEST(ShippedModelsClassifierCalls, EveryCallOrTheKeptOnesGiveTheSameTrack) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  std::string first;
  const std::map<std::string, std::string> runs[] = {
      {{"ZORVELA_TRACKER_TRACE", "1"}},
      {},
  };
  for (const auto& env : runs) {
    SCOPED_TRACE(env.size());
    zt::TempDir dir;
    const auto video = dir / "school.avi";
    write_school(video, 12);
    auto r = launch(dir, video, classifier, Value::object(), env);
    ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err;
    const std::string track = zt::read_text(dir / "tracks" / "proj" / "vid-1.track");
    EXPECT_NE(track.find("'detection': 'zfd2r1'"), std::string::npos) << track.substr(0, 2000);
    if (first.empty()) first = track;
    else EXPECT_EQ(track, first);
  }
}

// The run classifies every detection in the arena through the module's
// analize_predict as the name is bound when the fragment comes up: one call a
// fragment, each with the run's pose model, and its answer is what the run
// takes. The model is the run's only while the call lasts.
TEST(ShippedModelsClassifierCalls, EachFragmentGoesThroughTheModulesAnalizePredict) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  zt::TempDir dir;
  const auto video = dir / "school.avi";
  write_school(video, 8);
  stdfs::create_directories(dir / "job");
  Value task = {
      {"video_ident", "vid-1"},   {"project_ident", "proj"},           {"keras1", classifier},
      {"ramka", "0:0:100:100"},   {"video_path", video.string()},      {"experiment_scenario_id", "legacy_custom"},
      {"detector_device", "cpu"}, {"tracking_subject_mode", "school"}, {"expected_animal_count", "8"}};
  zt::write_text(dir / "job" / zorvela::job_folder::kTaskFile, zorvela::json::dumps(task));
  zt::write_text(dir / "job" / zorvela::job_folder::kStatusFile, "{\"status\": \"starting\"}");
  auto r = zt::run_python(R"py(
import sys, numpy as np, sidepair_tracker as t
calls = []
def classify(model, fragment, x, y, w, h, detector):
    scores = model(np.zeros((1, 180, 180, 3), np.uint8), training=False)
    calls.append((detector, fragment.ndim, scores.shape[0]))
    kept.append(model)
    return False, {"name": "not_a_fish", "accuracy": 0}
kept = []
t.analize_predict = classify
sys.argv = ["sidepair_tracker.py", "job/task.json", "server"]
code = t.main()
try:
    kept[0](np.zeros((1, 180, 180, 3), np.uint8))
except ValueError as e:
    print(e)
print(code, len(calls), sorted(set(calls)))
)py",
                          {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000) << r.err;
  const std::string csv = zt::read_text(dir / "tracks" / "proj" / "vid-1.detections.csv");
  std::int64_t rows = -1;  // the header
  for (std::size_t at = 0; (at = csv.find("\r\n", at)) != std::string::npos; at += 2) ++rows;
  ASSERT_GT(rows, 7) << csv;
  const std::string last_line = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  EXPECT_EQ(last_line, "0 " + std::to_string(rows) + " [('yoloinframe', 3, 1)]\n") << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("\nthe run's pose model is usable only during its classification\n"), std::string::npos);
  const std::string track = zt::read_text(dir / "tracks" / "proj" / "vid-1.track");
  EXPECT_NE(track.find("'classifier_prediction_label': 'not_a_fish'"), std::string::npos) << track.substr(0, 2000);
}

// The shipped detector and classifier give the same values, bit for bit,
// whether a forward pass runs on one thread or on many.
TEST(ShippedModelsThreads, ValuesDoNotDependOnTheThreadCount) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  const stdfs::path local = ZORVELA_TEST_LOCAL_DIR;
  const int saved_threads = cv::getNumThreads();
  const char* saved_env = std::getenv("ZORVELA_CPU_INFERENCE_THREADS");
  const std::string saved_value = saved_env ? saved_env : "";
  Value task = {{"experiment_scenario_id", "legacy_custom"}, {"detector_device", "cpu"}};
  const int many = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  auto load = [&](int threads) {
    ::setenv("ZORVELA_CPU_INFERENCE_THREADS", std::to_string(threads).c_str(), 1);
    Value config = dc::resolve_detector_config(task, local.string(), true);
    return dc::load_detection_core(config);
  };
  auto one = load(1), pooled = load(many);
  if (saved_env) ::setenv("ZORVELA_CPU_INFERENCE_THREADS", saved_value.c_str(), 1);
  else ::unsetenv("ZORVELA_CPU_INFERENCE_THREADS");
  ASSERT_EQ(one->cpu_intra_op_threads(), 1);

  // Eight tailed fish, and the same tank under sensor noise.
  cv::Mat school(432, 512, CV_8UC3, cv::Scalar(196, 196, 190));
  for (int k = 0; k < 8; ++k) draw_body(school, {70.0 + 55 * k, 80.0 + 35 * k + 10 * (k % 3)}, true);
  cv::Mat noisy = school.clone();
  cv::Mat noise(noisy.size(), CV_8UC3);
  cv::randn(noise, 0, 12);
  cv::add(noisy, noise, noisy);
  std::vector<cv::Mat> crops;
  for (const cv::Mat* frame : {&school, &noisy}) {
    auto a = one->predict({*frame}, 0.05);
    auto b = pooled->predict({*frame}, 0.05);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_GE(a[0].boxes.xywh.size(), 4u);
    EXPECT_EQ(a[0].boxes.xywh, b[0].boxes.xywh);
    EXPECT_EQ(a[0].boxes.conf, b[0].boxes.conf);
    for (const auto& box : a[0].boxes.xywh) {
      cv::Rect r(static_cast<int>(box[0] - box[2] / 2) - 20, static_cast<int>(box[1] - box[3] / 2) - 20,
                 static_cast<int>(box[2]) + 40, static_cast<int>(box[3]) + 40);
      crops.push_back(zorvela::sidepair::classifier_input((*frame)(r & cv::Rect(0, 0, frame->cols, frame->rows))));
    }
  }
  auto model = zorvela::sidepair_tracker::load_pose_model((local / "fishmodels" / classifier).string());
  std::vector<std::vector<float>> single, pool;
  cv::setNumThreads(1);
  model->predict_many(crops, single);
  cv::setNumThreads(many);
  model->predict_many(crops, pool);
  cv::setNumThreads(saved_threads);
  ASSERT_EQ(single.size(), crops.size());
  EXPECT_EQ(single, pool);
  EXPECT_EQ(single[0], model->predict(crops[0]));
}

// A whole run through the launch line: the run log under the job's working
// folder holds the set-up's "start" record in the run log's line format, with
// the functions library's name and the call site of the record.
TEST(RunLog, WholeRunWritesTheStartRecordAndTheStorageLine) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  zt::TempDir dir;
  const auto video = dir / "short.avi";
  write_clip(video, 8, [&](cv::Mat& f, int i) { draw_body(f, fish_at(i), true); });
  auto r = launch(dir, video, classifier);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\n[INIT] TrackStorage created for project=proj, video=vid-1\n"), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("[INIT] Tracks directory: "), r.out.find("[INIT] TrackStorage created for project="));

  const std::string log = zt::read_text(dir / "log" / "x.log");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end == std::string::npos ? log.size() : end + 1;
  }
  ASSERT_FALSE(lines.empty()) << log;
  // The first record is "start"; every record is in the shared format and reached the console too.
  EXPECT_EQ(lines[0].size() > 24 && lines[0][19] == ',' && lines[0][23] == ' ', true) << lines[0];
  EXPECT_NE(lines[0].find(" - [INFO] - sidepair_functions - (tracker.cpp).set_up_run("), std::string::npos) << log;
  EXPECT_TRUE(lines[0].ends_with(") - start")) << log;
  for (const auto& line : lines) EXPECT_NE(r.err.find(line), std::string::npos) << line;
}

// An entry of the scenario package dependencies that is not an object ends
// the run (the search ignores only data that does not parse or is no list).
TEST(RunLog, DependencyEntryThatIsNoObjectEndsTheRun) {
  const std::string classifier = shipped_classifier();
  if (classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";
  zt::TempDir dir;
  const auto video = dir / "short.avi";
  write_clip(video, 2, [&](cv::Mat& f, int i) { draw_body(f, fish_at(i), true); });
  const Value extra = {{"scenario_package_dependencies_json", "[{\"installPath\": \"A\"}, 7]"}};
  auto r = launch(dir, video, classifier, extra);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("a scenario package dependency is not an object: 7"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[INIT] Loading pose classifier from: "), std::string::npos) << r.out;
}

}  // namespace
