// Held-out evaluation of the shipped plate pose network: clips of the plate
// renderer's "heldout" configuration (layouts, well and larva sizes, lighting
// and noise the recipe never looked at), with backgrounds made by the plate
// runtime from the clip itself, run through exposure correction, one network
// run per frame and the ring- or flash-guarded decode of every well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/process.h"
#include "common/onnx_session.h"
#include "detection_core/profiles.h"
#include "larva_plate_runtime/background.h"
#include "larva_plate_runtime/canvas.h"
#include "larva_plate_runtime/inference.h"
#include "larva_plate_runtime/pose.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;
namespace lp = larva_plate;

// Frames held in memory, read back as BGR like a decoded video.
class MemoryReader : public lp::VideoReader {
 public:
  MemoryReader(std::vector<cv::Mat> frames, double fps) : frames_(std::move(frames)), fps_(fps) {}
  // The position is stored even when it is out of range; the call then returns false, and so does
  // the next read(). With 40 frames, seek(39) succeeds and seek(40) does not.
  bool seek(std::int64_t frame) override {
    next_ = frame;
    return frame >= 0 && frame < static_cast<std::int64_t>(frames_.size());
  }
  bool read(cv::Mat& bgr) override {
    if (next_ < 0 || next_ >= static_cast<std::int64_t>(frames_.size())) return false;
    // The single grey channel is repeated into three, and the position moves on by one, so
    // consecutive reads walk through the clip.
    cv::cvtColor(frames_[static_cast<std::size_t>(next_++)], bgr, cv::COLOR_GRAY2BGR);
    return true;
  }
  double frame_count() const override { return static_cast<double>(frames_.size()); }
  double fps() const override { return fps_; }
  // Width and height are the canvas constants and not taken from the frames, so the frames handed
  // in must already be of canvas size.
  double width() const override { return lp::CANVAS_WIDTH; }
  double height() const override { return lp::CANVAS_HEIGHT; }
  // Direct access to the grey frame, independent of the read position, which building the
  // backgrounds may have moved.
  const cv::Mat& frame(std::size_t i) const { return frames_[i]; }

 private:
  std::vector<cv::Mat> frames_;
  double fps_;
  std::int64_t next_ = 0;
};

// The truth holds "arenas", the plate layout, and "truth", indexed first by frame and then by
// well.
struct Clip {
  std::unique_ptr<MemoryReader> reader;
  json::Value truth;
};

// Runs the Python renderer as a child process, then loads its truth.json and its raw frames into
// memory. Throws with the renderer's error output if it exits with a failure.
Clip render_clip(const testing::TempDir& dir, int seed, int rows, int cols, int frames, double fps,
                 const std::string& options) {
  // Named after the seed, so clips rendered into the same temporary folder stay apart as long as
  // their seeds differ.
  const std::string out = (dir / ("clip" + std::to_string(seed))).string();
  proc::SpawnOptions opts;
  opts.argv = {testing::python_executable(),
               std::string(ZORVELA_RENDER_DIR) + "/render_plate.py",
               out,
               "heldout",
               std::to_string(seed),
               std::to_string(rows),
               std::to_string(cols),
               std::to_string(frames),
               std::to_string(fps),
               options};
  auto run = proc::run(opts, std::chrono::seconds(240), "");
  if (run.exit_code != 0) throw std::runtime_error("plate renderer failed: " + run.err);
  Clip clip;
  clip.truth = json::loads(fs::read_file(out + "/truth.json"));
  const std::string bytes = fs::read_file(out + "/frames.gray");
  // Bytes of one frame at one byte per pixel. Being std::size_t, it also makes the offsets below
  // be computed in that type and not in int.
  const std::size_t plane = static_cast<std::size_t>(lp::CANVAS_WIDTH) * lp::CANVAS_HEIGHT;
  std::vector<cv::Mat> images;
  for (int f = 0; f < frames; ++f) {
    cv::Mat m(lp::CANVAS_HEIGHT, lp::CANVAS_WIDTH, CV_8U);
    // The frames lie back to back without headers: frame f covers bytes f * plane up to (f + 1) *
    // plane. A newly allocated matrix is continuous, so one copy fills all its rows. The file must
    // hold at least frames * plane bytes.
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(f * plane),
              bytes.begin() + static_cast<std::ptrdiff_t>((f + 1) * plane), m.ptr<char>());
    images.push_back(std::move(m));
  }
  clip.reader = std::make_unique<MemoryReader>(std::move(images), fps);
  return clip;
}

// Counts are in well-frames, one well in one frame, and add up over the clips. A well-frame is
// either visible or empty; the still ones are counted among the visible too, so the general shares
// include them.
struct Score {
  int visible = 0, found = 0, head_close = 0, head_nearer = 0;
  int empty = 0, empty_bodies = 0;
  int still = 0, still_found = 0, still_head_close = 0;  // larvae that never move: part of every background
};

double distance(const json::Value& p, const json::Value& q) {
  return std::hypot(p.at(0).get<double>() - q.at(0).get<double>(), p.at(1).get<double>() - q.at(1).get<double>());
}

// Adds one clip to the running score. It returns void because ASSERT_EQ needs that, and a failed
// assertion leaves this function but not the calling test.
void evaluate(const Clip& clip, onnx::InferenceSession& session, const std::string& input_name, Score& s,
              int& flash_frames, const std::vector<std::size_t>& still = {}) {
  // The clip already has canvas size, so source and canvas are given the same dimensions.
  const lp::FrameTransform identity = lp::frame_transform(lp::CANVAS_WIDTH, lp::CANVAS_HEIGHT);
  json::Value task = json::Value::object();
  task["tracking_arenas_json"] = clip.truth.at("arenas");
  const lp::PlateGeometry g = lp::parse_geometry(task, identity);
  // Boxes keep the order of the parsed wells, and the same index i later picks the result row and
  // the truth entry, so this order must not change.
  std::vector<lp::Box> boxes;
  for (const auto& w : g.wells) boxes.push_back(w.box);
  const auto total = static_cast<std::int64_t>(clip.reader->frame_count());
  const lp::Backgrounds bg = lp::prepare_backgrounds(*clip.reader, total, clip.reader->fps(), identity, boxes,
                                                     static_cast<std::int64_t>(boxes.size()));
  for (std::int64_t f = 0; f < total; ++f) {
    const cv::Mat& frame = clip.reader->frame(static_cast<std::size_t>(f));
    // nearest_anchor() gives an index, so backgrounds and anchors have to run in parallel.
    const cv::Mat& background = bg.backgrounds[lp::nearest_anchor(f, bg.anchors)];
    const auto [current, shift] = lp::normalize_exposure(frame, background, boxes);
    // A shift of exactly zero means the frame was left uncorrected; any other value counts it as a
    // flash frame.
    if (shift != 0.0) ++flash_frames;
    const auto rows = lp::infer(session, input_name, current, background, g.arena, boxes, shift);
    ASSERT_EQ(rows.size(), boxes.size());
    const auto& truth = clip.truth.at("truth").at(static_cast<std::size_t>(f));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool found = rows[i].at("found").get<bool>();
      // The exposure shift chooses the guard of every well of the frame.
      if (found) {
        EXPECT_TRUE(rows[i].contains(shift != 0.0 ? "flash_guard" : "ring_guard")) << "frame " << f;
      }
      // In an empty well a found body is a false one. Such a well-frame is left out of the visible
      // count, so it cannot affect the found share.
      if (!truth.at(i).at("visible").get<bool>()) {
        ++s.empty;
        s.empty_bodies += found ? 1 : 0;
        continue;
      }
      ++s.visible;
      // Counted before the check for a found body, so a missed larva still lowers the share of
      // still larvae found.
      if (std::find(still.begin(), still.end(), i) != still.end()) ++s.still;
      if (!found) continue;
      ++s.found;
      const json::Value& head = rows[i].at("head");
      const double to_head = distance(head, truth.at(i).at("head"));
      // Both distances start at the predicted head, which shows swapped ends. A head at (10, 10)
      // with the true head at (13, 14) and the true tail at (10, 22) is 5 px and 12 px away:
      // nearer the head, but outside the 4 px limit.
      const double to_tail = distance(head, truth.at(i).at("tail"));
      s.head_close += to_head <= 4.0 ? 1 : 0;
      // Strictly less, so a head equally far from both ends does not count as nearer the head.
      s.head_nearer += to_head < to_tail ? 1 : 0;
      if (std::find(still.begin(), still.end(), i) != still.end()) {
        ++s.still_found;
        s.still_head_close += to_head <= 4.0 ? 1 : 0;
      }
    }
  }
}

TEST(PlatePoseNetwork, HeldOutClipsThroughTheGuardedDecode) {
  testing::TempDir dir;
  const std::string model =
      (stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "detectors" / detection_core::FRY_PLATE_POSE_V57_MODEL_FILE).string();
  auto session = onnx::InferenceSession::from_file(model, {}, {});
  const std::string input_name = session->get_inputs().at(0).name;
  // Four layouts, two of them never used by the recipe, slow clips so that
  // larvae swim between the background's samples; one clip with flashes;
  // two with larvae that never move, so that every background holds them.
  const struct {
    int seed, rows, cols, frames;
    double fps;
    const char* options;
    // Must repeat the wells listed under "still" in the options: the renderer reads those, while
    // evaluate() is given this list.
    std::vector<std::size_t> still;
  } clips[] = {
      {880001, 4, 6, 40, 4.0, R"({"flashes": [9, 27]})", {}},
      {880002, 8, 12, 24, 4.0, "{}", {}},
      {880003, 2, 3, 40, 4.0, R"({"empty": [4]})", {}},
      {880004, 3, 4, 40, 4.0, R"({"empty": [0, 7]})", {}},
      {880005, 6, 8, 30, 4.0, "{}", {}},
      {880006, 4, 6, 30, 4.0, R"({"empty": [9], "still": [1, 6, 13, 20]})", {1, 6, 13, 20}},
      {880007, 3, 4, 30, 4.0, R"({"still": [2, 5]})", {2, 5}},
  };
  // One score for the seven clips: the limits below hold for the pooled counts, so a weak clip can
  // be balanced by the others, and large plates weigh more than small ones.
  Score s;
  int flash_frames = 0;
  for (const auto& c : clips) {
    SCOPED_TRACE(c.seed);
    const Clip clip = render_clip(dir, c.seed, c.rows, c.cols, c.frames, c.fps, c.options);
    evaluate(clip, *session, input_name, s, flash_frames, c.still);
  }
  // Printed before the checks, so the figures are there even when an assertion ends the test.
  std::printf(
      "plate held-out: %d visible well-frames, body found %d (%.3f), head within 4 px %d (%.3f of found), "
      "nearer head than tail %d (%.3f), empty well-frames %d with %d bodies; corrected frames %d; "
      "larvae that never move: %d well-frames, found %d (%.3f), head within 4 px %d\n",
      s.visible, s.found, static_cast<double>(s.found) / s.visible, s.head_close,
      static_cast<double>(s.head_close) / s.found, s.head_nearer, static_cast<double>(s.head_nearer) / s.found, s.empty,
      s.empty_bodies, flash_frames, s.still, s.still_found, static_cast<double>(s.still_found) / std::max(1, s.still),
      s.still_head_close);
  // These minimum counts keep the shares below from resting on a handful of samples. The wells
  // named as empty give 40 + 80 + 30 = 150 well-frames against the 100 asked for.
  ASSERT_GT(s.visible, 1000);
  ASSERT_GT(s.empty, 100);
  EXPECT_GE(s.found, 0.95 * s.visible);
  // The head shares are taken of the found bodies, not of the visible larvae, so a missed body
  // counts once, in the found share.
  EXPECT_GE(s.head_close, 0.90 * s.found);
  EXPECT_GE(s.head_nearer, 0.97 * s.found);
  // With 150 empty well-frames one false body is 0.67 percent and passes, while two are 1.33
  // percent and fail.
  EXPECT_LE(100.0 * s.empty_bodies / s.empty, 1.0);
  // Larvae that never move are in every background: the network sees them by their looks.
  ASSERT_GE(s.still, 100);
  EXPECT_GE(s.still_found, 0.95 * s.still);
  EXPECT_GE(s.still_head_close, 0.90 * s.still_found);
  EXPECT_GE(flash_frames, 2);  // the flashes were corrected and decoded through the flash guard
}

// The older lane's network on held-out plates through the tracker's whole
// run, both decoders: larvae that never move are in every block's
// background and in the whole clip's, so only the network's look at them
// finds them; empty wells stay empty.
TEST(PlatePoseNetwork, WellCropNetworkFindsLarvaeThatNeverMoveOnHeldOutPlates) {
  const testing::TempDir dir;
  // Both decoder modes score the same videos: a clip is rendered on first use and reused by the
  // second mode, while each mode and clip has its own output root. Per mode the still wells give 3
  // * 30 + 4 * 24 + 1 * 30 = 216 well-frames and the empty ones 30 + 24 + 30 = 84, just above the
  // minimums of 200 and 80. At 84 the one percent limit allows no false body at all.
  const auto run =
      testing::run_python(R"PY(
import ast, json, math, os, subprocess, sys
import larva_plate_tracker as t
folder, clip = sys.argv[1], sys.argv[2]
# Three layouts at 2 fps (blocks of 60 frames), a still larva in several
# wells of each, an empty well in each.
clips = [("a", "3", "4", "30", "891001", "7", "2,5,9"), ("b", "4", "6", "24", "891002", "9", "1,6,13,20"),
         ("c", "2", "3", "30", "891003", "4", "1")]
score = {}
for mode, workers in (("fast", 1), ("reviewed_full", 2)):
    s = dict(moving=0, moving_found=0, still=0, still_found=0, still_head_5px=0, empty=0, empty_bodies=0)
    for name, rows, cols, frames, seed, empty, still in clips:
        video = os.path.join(folder, name + ".avi")
        if not os.path.exists(video):
            subprocess.run([sys.executable, clip, video, "--rows", rows, "--cols", cols, "--frames", frames,
                            "--fps", "2", "--seed", seed, "--empty", empty, "--still", still], check=True)
        truth = json.load(open(os.path.join(folder, name + ".truth.json")))
        task = {"video_path": video, "tracking_arenas_json": truth["arenas"], "project_ident": "p",
                "detector_device": "cpu", "fry_pose_decoder_mode": mode, "fry_pose_decoder_workers": workers}
        root = os.path.join(folder, "v2-" + mode + name)
        result = t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root=os.getcwd())
        resting = [int(v) for v in still.split(",")]
        for w, tid in enumerate(result["track_ids"]):
            lines = open(os.path.join(root, "tracks", "p", tid + ".track"), encoding="utf-8").read().splitlines()
            for f, line in enumerate(lines):
                row, true = ast.literal_eval(line[:-1]), truth["truth"][f][w]
                has = bool(row["kinematics_valid"]) and row["head_x"] is not None
                if not true["visible"]:
                    s["empty"] += 1
                    s["empty_bodies"] += has
                    continue
                kind = "still" if w in resting else "moving"
                s[kind] += 1
                s[kind + "_found"] += has
                if has and kind == "still":
                    s["still_head_5px"] += math.hypot(row["head_x"] - true["head"][0],
                                                      row["head_y"] - true["head"][1]) <= 5.0
    score[mode] = s
print(json.dumps(score))
# The fast decoder keeps a body only with sure key points: a long larva near
# its well's rim is found in about half of its frames.
found_share = {"fast": 0.9, "reviewed_full": 0.95}
for mode, s in score.items():
    assert s["still"] >= 200 and s["empty"] >= 80, (mode, s)
    assert s["still_found"] >= found_share[mode] * s["still"], (mode, s)
    assert s["still_head_5px"] >= 0.90 * s["still_found"], (mode, s)
    assert s["moving_found"] >= 0.95 * s["moving"], (mode, s)
    assert s["empty_bodies"] <= 0.01 * s["empty"], (mode, s)
)PY",
                          {dir.str(), std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py"}, {},
                          testing::runtime_local_dir());
  // A failed assert in the script ends Python with a non-zero code, and its message with the mode
  // and counts arrives in the error output shown here.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::cout << run.out;
}

TEST(PlatePoseNetwork, TrainingRecipeWithoutTorchStopsAndWritesNothing) {
  // The trained networks' recipe needs torch, a development package: an
  // interpreter without it gets a clear word and the shipped files stay.
  testing::TempDir dir;
  const auto model = dir / "net.onnx", reference = dir / "net.reference.json";
  // Placeholder text in place of real networks, so any write by the recipe shows up as changed
  // content.
  testing::write_text(model, "shipped network");
  testing::write_text(reference, "shipped reference");
  // The cheaper and the half-resolution forms are forms of the still network:
  // asked for alone they stop as well.
  const struct {
    // Each case gives the recipe's lane, the option passed to it and a phrase its error output
    // must contain.
    const char* lane;
    const char* option;
    const char* says;
  } cases[] = {{"v57", "--still", "python3-torch"},
               {"v17", "--still", "python3-torch"},
               {"v17", "--cheap", "--cheap is a form of the --still network"},
               {"v57", "--half", "--half is a form of the --still network"},
               {"v17", "--half", "--half is a form of the --still network"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lane) + " " + c.option);
    proc::SpawnOptions o;
    // With -c, Python puts "-c" first in sys.argv. Dropping that entry leaves the script path,
    // lane, model path and option, just as if the recipe had been started directly, and run_name
    // makes its main block run.
    o.argv = {testing::python_executable(),
              "-c",
              "import runpy, sys\n"
              "sys.modules['torch'] = None\n"  // an import of torch now fails, as where it is not installed
              "sys.argv = sys.argv[1:]\n"
              "runpy.run_path(sys.argv[0], run_name='__main__')\n",
              std::string(ZORVELA_RENDER_DIR) + "/train_plate_pose.py",
              c.lane,
              model.string(),
              c.option};
    const auto r = proc::run(o, std::chrono::seconds(60), "");
    EXPECT_NE(r.exit_code, 0);
    // The exit code alone would also accept a crash for some other reason; the phrase ties the
    // stop to the expected cause.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(testing::read_text(model), "shipped network");
    EXPECT_EQ(testing::read_text(reference), "shipped reference");
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // Exactly the two placeholder files may remain, which also catches a temporary or partly
    // written file left beside them.
    EXPECT_EQ(left.size(), 2u);
  }
}

}  // namespace
}  // namespace zorvela
