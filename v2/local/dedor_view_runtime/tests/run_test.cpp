#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/digest.h"
#include "base/json.h"
#include "clip_surgery.h"
#include "common/py_error.h"
#include "dedor_view_runtime/joint_tracker.h"
#include "dedor_view_runtime/run.h"
#include "group_tracker/identity_score.h"
#include "testing/support.h"
#include "testing/thread_starts.h"
#include "tiny_centre_model.h"
#include "truth_comparison.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace gt = zorvela::group_tracker;
namespace stdfs = std::filesystem;

namespace {

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return zorvela::pyerr::last_line(e);
  }
  return "";
}

// The generator's render pair: two dark fish at 1280 x 720 whose bodies meet
// in the side view for a stretch while they are apart in depth.
void generate_pair(const zt::TempDir& dir, int frames, int fish = 2) {
  zorvela::proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/two_view_scene.py",
              dir.str(),
              "--rig",
              "render",
              "--width",
              "1280",
              "--height",
              "720",
              "--frames",
              std::to_string(frames),
              "--fish",
              std::to_string(fish),
              "--dark",
              "--no-flash"};
  auto g = zorvela::proc::run(gen);
  ASSERT_EQ(g.exit_code, 0) << g.err;
}

std::int64_t decoded_frames(const std::string& path) {
  cv::VideoCapture cap(path, cv::CAP_FFMPEG);
  cv::Mat frame;
  std::int64_t n = 0;
  while (cap.read(frame) && !frame.empty()) ++n;
  return n;
}

// A noisy grey MJPG clip: exact frame counts, as the run's end check needs;
// with a fish, one dark fish-sized body swims across it.
void write_clip(const stdfs::path& path, int frames, cv::Size size = {64, 48}, bool fish = false) {
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, size);
  ASSERT_TRUE(w.isOpened());
  cv::RNG rng(7);
  cv::Mat f(size, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    rng.fill(f, cv::RNG::UNIFORM, fish ? 95 : 90, fish ? 105 : 110);
    if (fish) {
      const cv::Point centre(100 + i * (size.width - 200) / std::max(1, frames - 1), size.height / 2);
      cv::ellipse(f, centre, cv::Size(60, 16), 0, 0, 360, cv::Scalar(20, 20, 20), cv::FILLED);
    }
    w.write(f);
  }
}

void write_fish_clip(const stdfs::path& path, int frames) { write_clip(path, frames, {640, 480}, true); }

std::string bytes_of(const stdfs::path& p) { return zt::read_text(p); }

// The stream header's rate as scale and rate: AVI keeps the frame rate as a fraction.
void set_rate(const stdfs::path& path, std::uint32_t scale, std::uint32_t rate) {
  std::string data = bytes_of(path);
  const auto at = data.find("strh") + 8;
  ASSERT_NE(at, std::string::npos + 8);
  std::memcpy(&data[at + 20], &scale, 4);
  std::memcpy(&data[at + 24], &rate, 4);
  zt::write_text(path, data);
}

dv::RunOptions small_run(const zt::TempDir& dir) {
  dv::RunOptions o;
  o.side_video = (dir / "side.avi").string();
  o.top_video = (dir / "top.avi").string();
  o.output_json = (dir / "out" / "doc.json").string();
  return o;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double h = (static_cast<double>(v.size()) - 1) * q;
  const auto k = static_cast<std::size_t>(std::floor(h));
  return k + 1 < v.size() ? v[k] + (h - static_cast<double>(k)) * (v[k + 1] - v[k]) : v[k];
}

}  // namespace

// Through the real interpreter's launch line on the generated render pair.
TEST(TwoViewRun, RenderPairThroughTheLaunchLine) {
  zt::TempDir dir;
  generate_pair(dir, 90);
  const auto side = (dir / "twoview.side.avi").string(), top = (dir / "twoview.top.avi").string();
  const auto output = dir / "results" / "nested" / "doc.json";
  auto r =
      zt::run_module("dedor_view_runtime", {"--side", side, "--top", top, "--output", output.string(), "--side-overlay",
                                            (dir / "overlays" / "side.mp4").string(), "--top-overlay",
                                            (dir / "overlays" / "top.mp4").string(), "--unity-scenario-json",
                                            (dir / "twoview.scenario.json").string(), "--expected=2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string file = zt::read_text(output);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '}');  // no final newline
  const json::Value doc = json::loads(file);

  // Standard output: the document without its tracks, same order, one newline.
  json::Value summary = json::Value::object();
  for (const auto& [k, v] : doc.items())
    if (k != "tracks") summary[k] = v;
  EXPECT_EQ(r.out, dv::document_text(summary) + "\n");
  EXPECT_EQ(dv::document_text(doc), file);

  // Everything but the clock, the speed and the paths against the reviewed summary.
  json::Value fixed = summary;
  fixed.erase("created_at_unix");
  fixed.erase("effective_fps_two_views");
  for (const char* k : {"side_video", "top_video", "unity_scenario_json"}) fixed["inputs"].erase(k);
  fixed["volume_calibration"].erase("source");
  const auto golden =
      stdfs::path(ZORVELA_TEST_SOURCE_DIR "/v2/local/dedor_view_runtime/tests/golden/render_pair_summary.json");
  if (std::getenv("ZORVELA_WRITE_GOLDEN")) zt::write_text(golden, dv::document_text(fixed) + "\n");
  EXPECT_EQ(dv::document_text(fixed) + "\n", zt::read_text(golden));

  std::vector<std::string> keys;
  for (const auto& [k, _] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "schema", "runtime_id", "created_at_unix", "inputs", "identity_count", "identity_profiles",
                "processed_frames", "effective_fps_two_views", "detection_qc", "cross_view_identity_reconciliation",
                "within_view_branch_stabilization", "measurement_transition_qc", "volumetric_identity_qc",
                "measurement_policy", "calibration_status", "volume_calibration", "tracks"}));
  EXPECT_EQ(doc["schema"], "zorvela-multiview-school-track-3d-v2");
  EXPECT_EQ(doc["runtime_id"], "zorvela-shoal-view-3d-v2");
  EXPECT_EQ(doc["processed_frames"], 90);
  EXPECT_EQ(doc["inputs"]["frame_count"], 90);
  EXPECT_EQ(doc["inputs"].size(), 13u);
  EXPECT_EQ(doc["detection_qc"].size(), 14u);
  EXPECT_EQ(doc["inputs"]["side_video"], stdfs::canonical(side).string());
  EXPECT_TRUE(doc["inputs"]["learned_center_proposals"].is_null());
  EXPECT_EQ(doc["calibration_status"], "unity_render_camera_model_physical_centimetres");
  const auto scenario = json::load_file((dir / "twoview.scenario.json").string());
  const double w = scenario["tank"]["innerX"], h = scenario["tank"]["innerY"], d = scenario["tank"]["innerZ"];
  EXPECT_EQ(json::dumps(doc["volume_calibration"]["coordinate_bounds_cm"]),
            json::dumps(json::Value{{"x", {-w * 0.5, w * 0.5}}, {"depth", {-d * 0.5, d * 0.5}}, {"height", {0.0, h}}}));
  EXPECT_EQ(doc["volume_calibration"].size(), 8u);
  EXPECT_EQ(doc["cross_view_identity_reconciliation"]["mapping_switch_count"], 0);
  EXPECT_EQ(doc["cross_view_identity_reconciliation"]["method"], "online_joint_3d_assignment_authoritative");
  // The side view merges the two bodies for a while; the top view never does.
  EXPECT_LT(doc["detection_qc"]["side_frames_with_expected_or_more"].get<int>(), 90);
  EXPECT_EQ(doc["detection_qc"]["top_frames_with_expected_or_more"], 90);
  EXPECT_GT(doc["detection_qc"]["partial_3d_update_rows"].get<int>(), 0);

  // Identities against the truth: no switch, and stereo centimetres close to the true centres.
  const auto truth = json::load_file((dir / "twoview.truth.json").string());
  const auto judged = dv::testing::compare_with_truth(doc, truth);
  EXPECT_EQ(judged.rows_per_track, (std::vector<std::size_t>{90, 90}));
  EXPECT_EQ(judged.rows_without_cm, 0);
  const auto& score = judged.score;
  const auto& errors_mm = judged.stereo_errors_mm;
  EXPECT_EQ(score.switches, 0);
  EXPECT_GE(score.coverage, 0.95);
  ASSERT_GT(errors_mm.size(), 150u);
  EXPECT_LT(percentile(errors_mm, 0.5), 5.0);
  EXPECT_LT(percentile(errors_mm, 0.95), 15.0);
  EXPECT_EQ(decoded_frames((dir / "overlays" / "side.mp4").string()), 90);
  EXPECT_EQ(decoded_frames((dir / "overlays" / "top.mp4").string()), 90);

  // Without the scenario: normalised units and no volume; here with texture
  // flow and colourless detection as well.
  dv::RunOptions o;
  o.side_video = side;
  o.top_video = top;
  o.output_json = (dir / "plain.json").string();
  o.use_optical_flow_identity = true;
  o.blind_identity_colours = true;
  const auto plain = dv::run_multiview_school_tracking(o);
  EXPECT_EQ(plain["inputs"]["optical_flow_identity_association"], true);
  EXPECT_EQ(plain["inputs"]["identity_colour_blinded"], true);
  // No predictions on the first frame pair, then up to one per fish and view.
  const auto side_flow = plain["detection_qc"]["side_optical_flow_identity_predictions"].get<int>();
  EXPECT_GT(side_flow, 80);
  EXPECT_LE(side_flow, 2 * 89);
  EXPECT_GT(plain["detection_qc"]["top_optical_flow_identity_predictions"].get<int>(), 80);
  EXPECT_EQ(plain["calibration_status"], "orthographic_3d_normalized_not_physical_units");
  EXPECT_TRUE(plain["volume_calibration"].is_null());
  EXPECT_TRUE(plain["inputs"]["unity_scenario_json"].is_null());
  EXPECT_FALSE(plain["tracks"][0]["rows"][0].contains("world_3d_cm"));
}

// Three fish on the view-by-view path: fish 1 and 3 cross in the top view
// while apart in height, fish 1 and 2 meet in the side view, fish 3 hides
// behind a plant in the side view; no identity changes fish.
TEST(TwoViewRun, ThreeFishKeepTheirIdentities) {
  zt::TempDir dir;
  generate_pair(dir, 90, 3);
  dv::RunOptions o;
  o.side_video = (dir / "twoview.side.avi").string();
  o.top_video = (dir / "twoview.top.avi").string();
  o.output_json = (dir / "doc.json").string();
  o.unity_scenario_json = (dir / "twoview.scenario.json").string();
  o.expected_animals = 3;
  const auto doc = dv::run_multiview_school_tracking(o);
  const auto judged = dv::testing::compare_with_truth(doc, json::load_file((dir / "twoview.truth.json").string()));
  EXPECT_EQ(judged.rows_without_cm, 0);
  const auto& score = judged.score;
  EXPECT_EQ(score.switches, 0);
  EXPECT_GE(score.coverage, 0.9);
  EXPECT_EQ(doc["identity_count"], 3);
  EXPECT_EQ(doc["volumetric_identity_qc"]["evaluated_pair_frames"], 3 * 90);
}

// A centre model helps the side view where the two bodies merge there.
TEST(TwoViewRun, LearnedCentreProposalsWhereTheSideViewMerges) {
  zt::TempDir dir;
  generate_pair(dir, 60);
  const auto model = (dir / "centre.onnx").string();
  auto made = zt::run_python(kTinyCentreModelScript, {model});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  dv::RunOptions o;
  o.side_video = (dir / "twoview.side.avi").string();
  o.top_video = (dir / "twoview.top.avi").string();
  o.output_json = (dir / "doc.json").string();
  o.unity_scenario_json = (dir / "twoview.scenario.json").string();
  o.center_model = model;
  o.center_confidence = 0.3;
  const auto doc = dv::run_multiview_school_tracking(o);
  const auto& learned = doc["inputs"]["learned_center_proposals"];
  ASSERT_TRUE(learned.is_object());
  EXPECT_EQ(learned["sha256"], zorvela::sha256_file_hex(model));
  EXPECT_EQ(learned["provider"], "CPUExecutionProvider");
  EXPECT_EQ(learned["role"], "missing-centre-proposals_only");
  EXPECT_EQ(learned["confidence"], 0.3);
  EXPECT_EQ(learned["model"], stdfs::canonical(model).string());
  EXPECT_EQ(doc["processed_frames"], 60);
  // Proposals complete the side view on frames where its bodies merged.
  o.center_model.reset();
  o.output_json = (dir / "classical.json").string();
  const auto classical = dv::run_multiview_school_tracking(o);
  EXPECT_GT(doc["detection_qc"]["side_frames_with_expected_or_more"].get<int>(),
            classical["detection_qc"]["side_frames_with_expected_or_more"].get<int>());
  EXPECT_EQ(doc["detection_qc"]["top_frames_with_expected_or_more"],
            classical["detection_qc"]["top_frames_with_expected_or_more"]);
}

TEST(TwoViewRun, InputsRefusedBeforeAnyDocument) {
  zt::TempDir dir;
  write_clip(dir / "side.avi", 300);
  write_clip(dir / "top.avi", 299);
  auto o = small_run(dir);
  EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }),
            "ValueError: Side and top videos must have matching frame counts and frame rates");

  // Frame rates may differ by up to 1e-06.
  write_fish_clip(dir / "side.avi", 40);
  write_fish_clip(dir / "top.avi", 40);
  set_rate(dir / "top.avi", 10000000, 300000005);  // 30.0000005
  o.processing_scale = 1.0;
  EXPECT_EQ(dv::run_multiview_school_tracking(o)["processed_frames"], 40);
  set_rate(dir / "top.avi", 100000, 3000001);  // 30.00001
  stdfs::remove(o.output_json);
  EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }),
            "ValueError: Side and top videos must have matching frame counts and frame rates");
  set_rate(dir / "top.avi", 1, 30);
  for (double scale : {0.19, 1.01, std::nan("")}) {
    o.processing_scale = scale;
    EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }),
              "ValueError: processing_scale must be between 0.2 and 1.0")
        << scale;
  }
  EXPECT_FALSE(stdfs::exists(o.output_json));
  o.processing_scale = 0.2;
  EXPECT_EQ(dv::run_multiview_school_tracking(o)["inputs"]["processing_scale"], 0.2);
}

// A view whose picture is cropped from the top, which OpenCV's reader converts
// past its planes' ends, is refused naming its file before that reader opens
// it: no crash, no document, no overlay.
TEST(TwoViewRun, ViewCroppedFromTheTopIsRefusedBeforeOpenCvReadsIt) {
  zt::TempDir dir;
  write_fish_clip(dir / "plain.avi", 20);
  const std::string plain = (dir / "plain.avi").string();
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  ASSERT_TRUE(stdfs::exists(cropped)) << cropped;
  const std::string refusal = "RuntimeError: Cannot read video: " + cropped +
                              ": its picture is cropped from the top or left; re-encode it without cropping";
  for (const auto& [side, top] : {std::pair{cropped, plain}, std::pair{plain, cropped}}) {
    SCOPED_TRACE(side + " | " + top);
    auto o = small_run(dir);
    o.side_video = side;
    o.top_video = top;
    o.side_overlay = (dir / "out" / "side.mp4").string();
    o.top_overlay = (dir / "out" / "top.mp4").string();
    EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }), refusal);
    EXPECT_FALSE(stdfs::exists(dir / "out"));
  }
}

// An output given the path of an input (under any of its names) is refused
// before anything is opened for writing: the input keeps every byte.
TEST(TwoViewRun, AnOutputOverAnInputIsRefusedAndTheInputKept) {
  zt::TempDir dir;
  write_clip(dir / "side.avi", 20);
  write_clip(dir / "top.avi", 20);
  const std::string side = bytes_of(dir / "side.avi"), top = bytes_of(dir / "top.avi");
  stdfs::create_hard_link(dir / "top.avi", dir / "top-link.avi");
  auto o = small_run(dir);
  o.side_overlay = (dir / "." / "side.avi").string();
  EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }),
            "ValueError: side_overlay is the same file as side_video: " + *o.side_overlay);
  o.side_overlay.reset();
  o.output_json = (dir / "top-link.avi").string();
  EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }),
            "ValueError: output_json is the same file as top_video: " + o.output_json);
  auto r = zt::run_module(
      "dedor_view_runtime",
      {"--side", "side.avi", "--top", "top.avi", "--output", "o.json", "--side-overlay", "side.avi"}, {}, dir.str());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ValueError: side_overlay is the same file as side_video: side.avi"), std::string::npos)
      << r.err;
  EXPECT_EQ(bytes_of(dir / "side.avi"), side);
  EXPECT_EQ(bytes_of(dir / "top.avi"), top);
  EXPECT_FALSE(stdfs::exists(dir / "o.json"));
  // Two outputs on one file: the overlay video would be replaced by the JSON.
  r = zt::run_module("dedor_view_runtime",
                     {"--side", "side.avi", "--top", "top.avi", "--output", "o.json", "--side-overlay", "o.json"}, {},
                     dir.str());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("ValueError: side_overlay is the same file as output_json: o.json"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(dir / "o.json"));
}

// A view that saw no fish on any frame fails the run and is named; no
// document without rows reads as a finished run.
TEST(TwoViewRun, AViewWithoutAnyDetectionStillWritesItsDocument) {
  zt::TempDir dir;
  write_fish_clip(dir / "side.avi", 30);
  write_clip(dir / "top.avi", 30, {640, 480});
  auto o = small_run(dir);
  o.processing_scale = 1.0;
  o.expected_animals = 1;
  // The document tells what each view found; a view that found nothing is no error.
  EXPECT_EQ(dv::run_multiview_school_tracking(o)["processed_frames"], 30);
  EXPECT_TRUE(stdfs::exists(o.output_json));
  stdfs::remove(o.output_json);
  write_fish_clip(dir / "side.avi", 30);
  write_fish_clip(dir / "top.avi", 30);
  EXPECT_EQ(dv::run_multiview_school_tracking(o)["processed_frames"], 30);
  EXPECT_TRUE(stdfs::exists(o.output_json));
  // Fewer than one animal is refused before any background is built.
  o.expected_animals = 0;
  EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }), "ValueError: expected_animals must be at least 1");
}

// The clip's bytes end after its first `keep` frames, its header still
// claiming them all: too few positions can be read for a background.
void cut_after(const stdfs::path& path, int keep) {
  const std::string bytes = bytes_of(path);
  std::vector<std::size_t> chunks;  // the first mention is the header's
  for (auto i = bytes.find("00dc"); i != std::string::npos; i = bytes.find("00dc", i + 1)) chunks.push_back(i);
  zt::write_text(path, bytes.substr(0, chunks.at(static_cast<std::size_t>(keep) + 1)));
}

// A background failure names the view that fails, and the side view when
// both do: the side background is built first.
TEST(TwoViewRun, BackgroundFailureNamesItsView) {
  zt::TempDir dir;
  auto o = small_run(dir);
  const std::string side = o.side_video, top = o.top_video;
  for (const auto& [cut_side, cut_top, named] :
       {std::tuple{true, true, side}, std::tuple{false, true, top}, std::tuple{true, false, side}}) {
    write_clip(side, 60);
    write_clip(top, 60);
    if (cut_side) cut_after(side, 10);
    if (cut_top) cut_after(top, 10);
    EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }),
              "RuntimeError: Not enough frames to estimate a background: " + named);
  }
  EXPECT_FALSE(stdfs::exists(o.output_json));
}

TEST(TwoViewRun, TopClipThatStopsDecodingLeavesPartialOverlaysOnly) {
  zt::TempDir dir;
  write_clip(dir / "side.avi", 300);
  auto o = small_run(dir);
  o.side_overlay = (dir / "ov" / "side.mp4").string();
  o.top_overlay = (dir / "ov" / "top.mp4").string();
  for (int keep : {120, 299}) {
    write_clip(dir / "top.avi", 300);
    dv::testing::stop_decoding_after(dir / "top.avi", keep);
    EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }),
              "RuntimeError: Synchronized input changed or became unreadable during tracking: processed " +
                  std::to_string(keep) + " of 300 frame pairs");
    EXPECT_FALSE(stdfs::exists(o.output_json));
    EXPECT_EQ(decoded_frames(*o.side_overlay), keep);
    EXPECT_EQ(decoded_frames(*o.top_overlay), keep);
  }

  // An overlay that cannot be written fails the run before the loop.
  write_clip(dir / "top.avi", 300);
  o.side_overlay = (dir / "ov").string();  // a folder, not a file
  o.top_overlay.reset();
  EXPECT_EQ(failure([&] { dv::run_multiview_school_tracking(o); }),
            "RuntimeError: Cannot open overlay video: " + *o.side_overlay);
  EXPECT_FALSE(stdfs::exists(o.output_json));
}

// The run reads, detects, tracks and draws each frame pair on its caller's
// thread: it starts no thread of its own (none from the C++ runtime or from
// this program), whether overlays, colour blinding and optical flow are on
// or off. The video and imaging libraries may start theirs.
TEST(TwoViewRun, StartsNoThreadOfItsOwn) {
  zt::TempDir dir;
  write_fish_clip(dir / "side.avi", 40);
  write_fish_clip(dir / "top.avi", 40);
  auto o = small_run(dir);
  o.expected_animals = 1;
  // What a process's first run keeps for good: OpenCV's pool, its colour tables.
  dv::run_multiview_school_tracking(o);
  std::string exe(4096, '\0');
  exe.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::readlink("/proc/self/exe", exe.data(), exe.size()))));
  for (bool extras : {false, true}) {
    SCOPED_TRACE(extras);
    o.side_overlay = extras ? std::optional<std::string>((dir / "ov" / "side.mp4").string()) : std::nullopt;
    o.top_overlay = extras ? std::optional<std::string>((dir / "ov" / "top.mp4").string()) : std::nullopt;
    o.blind_identity_colours = o.use_optical_flow_identity = extras;
    const std::size_t mark = zorvela::testing::thread_starts::mark();
    const auto doc = dv::run_multiview_school_tracking(o);
    ASSERT_EQ(doc["processed_frames"], 40);
    std::vector<std::string> own;
    for (const std::string& origin : zorvela::testing::thread_starts::since(mark))
      if (origin.find("libstdc++") != std::string::npos || origin == exe ||
          origin.rfind(ZORVELA_TEST_SOURCE_DIR, 0) == 0)
        own.push_back(origin);
    EXPECT_EQ(own, std::vector<std::string>{});
    if (extras) {
      EXPECT_EQ(decoded_frames(*o.side_overlay), 40);
    }
  }
}

// An interrupt early in the run (Ctrl-C at the terminal) ends it as
// SIGTERM does, with no document; Python alone would only note it for later.
TEST(TwoViewRun, AnInterruptEndsTheRunLikeATerminate) {
  zt::TempDir dir;
  generate_pair(dir, 90);
  const auto output = dir / "doc.json";
  auto r = zt::run_python(
      "import os, signal, sys, threading\n"
      "import dedor_view_runtime as zorvela_entry\n"
      "threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()\n"
      "raise SystemExit(zorvela_entry.main())",
      {"--side", (dir / "twoview.side.avi").string(), "--top", (dir / "twoview.top.avi").string(), "--output",
       output.string()});
  EXPECT_EQ(r.exit_code, -SIGINT) << r.err;
  EXPECT_FALSE(stdfs::exists(output));
}

TEST(TwoViewRun, CommandLineUsageThroughTheLaunchLine) {
  zt::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {{"--top", "t.avi", "--output", "o.json"}, 2, "the following arguments are required: --side"},
      {{"--side", "s.avi", "--top", "t.avi", "--output", "o.json", "--center", "m.onnx"},
       2,
       "ambiguous option: --center could match --center-model, --center-confidence"},
      {{"--side", "s.avi", "--top", "t.avi", "--output", "o.json", "--mirrored-x", "true"},
       2,
       "unrecognized arguments: true"},
      {{"--side", "s.avi", "--top", "t.avi", "--output", "o.json", "--expected-animals", "two"},
       2,
       "argument --expected-animals: invalid int value: 'two'"},
      // The command line checks no range: the run refuses, before it opens a video.
      {{"--side", "s.avi", "--top", "t.avi", "--output", "o.json", "--expected-animals", "0"},
       1,
       "expected_animals must be at least 1"},
  };
  for (const auto& c : cases) {
    auto r = zt::run_module("dedor_view_runtime", c.args, {}, dir.str());
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  auto help = zt::run_module("dedor_view_runtime", {"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Track two adult fish jointly in synchronized side/top video"), std::string::npos);
  EXPECT_NE(help.out.find("Experimental texture-flow identity evidence"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--center-confidence"), std::string::npos);
  // A run failure: non-zero, its message on standard error, nothing on standard output.
  auto missing =
      zt::run_module("dedor_view_runtime", {"--side", "s.avi", "--top", "t.avi", "--output", "o.json"}, {}, dir.str());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Cannot open video: s.avi"), std::string::npos) << missing.err;
  EXPECT_TRUE(missing.out.empty());
  EXPECT_FALSE(stdfs::exists(dir / "o.json"));
  // main does not catch the run's failure: its caller gets the error itself,
  // and a count the run refuses is the run's ValueError.
  auto raised = zt::run_python(
      "import sys, dedor_view_runtime as m\n"
      "for extra in ([], ['--expected-animals', '0']):\n"
      "    sys.argv = ['dedor_view_runtime', '--side', 's.avi', '--top', 't.avi', '--output', 'o.json'] + extra\n"
      "    try:\n        print('returned', m.main())\n"
      "    except Exception as e:\n        print(type(e).__name__, e)\n",
      {}, {}, dir.str());
  EXPECT_EQ(raised.out, "RuntimeError Cannot open video: s.avi\nValueError expected_animals must be at least 1\n")
      << raised.err;

  // The binding's surface.
  auto surface = zt::run_python(
      "import dedor_view_runtime as m\n"
      "print(m.RUNTIME_ID, m.ARTIFACT_SCHEMA, callable(m.main), callable(m._load_colour_identity_profiles))\n"
      "try:\n    m.run_multiview_school_tracking(side_video='s.avi', top_video='t.avi', output_json='o.json')\n"
      "except RuntimeError as e:\n    print(e)\n",
      {}, {}, dir.str());
  EXPECT_EQ(surface.out,
            "zorvela-shoal-view-3d-v2 zorvela-multiview-school-track-3d-v2 True True\nCannot open video: s.avi\n")
      << surface.err;
  // A whole run from Python, by keyword, on two clips of one fish.
  stdfs::create_directories(dir / "vid\xc3\xa9o");
  write_fish_clip(dir / "vid\xc3\xa9o" / "side.avi", 40);
  write_fish_clip(dir / "top.avi", 40);
  auto whole = zt::run_python(
      "import pathlib, dedor_view_runtime as m\n"
      "d = m.run_multiview_school_tracking(side_video=pathlib.Path('vid\xc3\xa9o/side.avi'), top_video='top.avi',\n"
      "    output_json='out/doc.json', processing_scale=1.0, expected_animals=2)\n"
      "print(type(d).__name__, list(d)[0], len(d), d['processed_frames'], d['tracks'][0]['rows'],\n"
      "      d['detection_qc']['incomplete_joint_frames'], pathlib.Path('out/doc.json').read_text()[-1])\n",
      {}, {}, dir.str());
  EXPECT_EQ(whole.out, "dict schema 17 40 [] 40 }\n") << whole.err;
  // Non-ASCII letters are written as they are.
  EXPECT_NE(zt::read_text(dir / "out" / "doc.json").find("/vid\xc3\xa9o/side.avi\""), std::string::npos);
}

TEST(TwoViewRun, LearnedProposalRule) {
  struct Counts {
    std::int64_t side, top;
    std::optional<std::string> view;
  };
  for (const Counts& c : {Counts{1, 2, "side"}, Counts{2, 1, "top"}, Counts{1, 1, std::nullopt},
                          Counts{2, 3, std::nullopt}, Counts{3, 2, std::nullopt}, Counts{0, 5, "side"}})
    EXPECT_EQ(dv::view_needing_proposals(c.side, c.top, 2), c.view) << c.side << " " << c.top;

  dv::JointTrackerOptions o;
  o.expected_animals = 1;
  o.side_size = o.top_size = {1024, 1024};
  auto at = [](double x, double y, const char* view) {
    dv::ViewDetection d;
    d.center_x = x;
    d.center_y = y;
    d.view = view;
    return d;
  };
  dv::JointTwoViewIdentityTracker t(o);
  // No identity has a side state yet (the first frame pair): nothing passes.
  EXPECT_TRUE(dv::accepted_proposals({at(500, 300, "side")}, t, 1, "side", {at(500, 500, "top")}).empty());
  t.update(1, {at(420, 300, "side")}, {at(420, 500, "top")});
  // 80.0 px from the predicted side position passes, 80.1 does not; a proposal
  // that agrees with no top detection in x is dropped.
  const auto got =
      dv::accepted_proposals({at(500, 300, "side"), at(500.1, 300, "side"), at(450, 300, "side"), at(380, 300, "side")},
                             t, 2, "side", {at(500, 500, "top"), at(450, 500, "top")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].center_x, 500.0);
  EXPECT_EQ(got[1].center_x, 450.0);
  // The top view's proposals take the side detection first in the stereo test.
  EXPECT_EQ(dv::accepted_proposals({at(420, 500, "top")}, t, 2, "top", {at(420, 300, "side")}).size(), 1u);

  // A stereo disagreement of exactly 0.05 of the width passes (51.2 of 1024 px).
  dv::JointTwoViewIdentityTracker edge(o);
  edge.update(1, {at(40, 300, "side")}, {at(40, 500, "top")});
  EXPECT_EQ(dv::accepted_proposals({at(0, 300, "side")}, edge, 2, "side", {at(51.2, 500, "top")}).size(), 1u);
  EXPECT_TRUE(dv::accepted_proposals({at(0, 300, "side")}, edge, 2, "side", {at(51.3, 500, "top")}).empty());
}
