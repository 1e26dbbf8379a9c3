// The older plate lane's run on a rendered plate clip with a small network
// made by the test: set-up checks in order, the fast decoder end to end,
// cancellation, and the block size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "base/cpu_count.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/process.h"
#include "common/pyrepr.h"
#include "common/video_file.h"
#include "larva_plate_runtime/canvas.h"
#include "larva_plate_tracker/entry.h"
#include "larva_plate_tracker/run.h"
#include "testing/folder_files.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;
using namespace larva_plate_tracker;

// A 1 x 1 convolution: the body where the frame differs from its background,
// head and centre at the darkest body pixel, tail at the brightest.
const char* kModel = R"PY(
import sys
import numpy as np
from onnx import TensorProto, helper, numpy_helper, save
w = np.zeros((5, 3, 1, 1), np.float32)
b = np.zeros(5, np.float32)
w[0, 2] = 40.0; b[0] = -6.0
w[2, 0] = -20.0; b[2] = 10.0
w[3, 0] = -20.0; b[3] = 10.0
w[4, 0] = 20.0; b[4] = -10.0
graph = helper.make_graph(
    [helper.make_node("Conv", ["planes", "w", "b"], ["logits"], kernel_shape=[1, 1])], "plate",
    [helper.make_tensor_value_info("planes", TensorProto.FLOAT, ["N", 3, 192, 192])],
    [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 5, 192, 192])],
    [numpy_helper.from_array(w, "w"), numpy_helper.from_array(b, "b")])
save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), sys.argv[1])
)PY";

// The fixture keeps one model and one clip for the whole suite, and the tests only read them. What
// a run writes goes under the v2 folder named in its request, so a new test needs a folder name of
// its own. A reused one would mix track files and upset the checks that count files or expect no
// folder.
class PlateTrackerRun : public ::testing::Test {
 protected:
  // Runs once before the first test, since starting Python and rendering a clip is slow. A failed
  // ASSERT here only returns from this function; dir_ is already set by then, so the teardown
  // still removes the folder.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    stdfs::create_directories(*dir_ / "fish" / "detectors");
    auto r = testing::run_python(kModel, {(*dir_ / "fish" / "detectors" / MODEL_FILENAME).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string clip = std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py";
    // The small wrapper drops the first entry of sys.argv, so the clip script sees its own path as
    // argv[0] and its options after it, as if started directly. Two rows of three wells and 12
    // frames give the 6 wells and 12 rows per track that the tests count on.
    r = testing::run_python(
        "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
        {clip, (*dir_ / "plate.avi").string(), "--rows", "2", "--cols", "3", "--frames", "12", "--fps", "10", "--seed",
         "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Builds a request that would succeed, on the CPU with the fast decoder, which a test then
  // changes in the one or two places it is about. The wells come from the truth file lying beside
  // the clip, so the arenas match what was drawn.
  larva_plate::RunRequest request(const std::string& v2, const std::string& clip = "plate") const {
    larva_plate::RunRequest rq;
    const json::Value truth = json::loads(testing::read_text(*dir_ / (clip + ".truth.json")));
    rq.task = json::Value{{"video_path", (*dir_ / (clip + ".avi")).string()},
                          {"tracking_arenas_json", truth.at("arenas")},
                          {"project_ident", "p"},
                          {"detector_device", "cpu"},
                          {"fry_pose_decoder_mode", "fast"}};
    rq.v2_root = (*dir_ / v2).string();
    rq.fish_root = (*dir_ / "fish").string();
    const std::string model = (*dir_ / "fish" / "detectors" / MODEL_FILENAME).string();
    // The digest and size are taken from the model just written rather than fixed in the test,
    // because the file is made afresh by whatever onnx package is installed.
    rq.integrity = {sha256_file_hex(model), static_cast<std::int64_t>(stdfs::file_size(model))};
    return rq;
  }

  // A missing folder gives an empty list, so a check for no files holds both when the run never
  // made the folder and when it cleaned up after itself. Sorting is needed because
  // directory_iterator promises no order.
  static std::vector<std::string> files(const stdfs::path& folder) {
    std::vector<std::string> out;
    if (!stdfs::exists(folder)) return out;
    for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static testing::TempDir* dir_;
};

testing::TempDir* PlateTrackerRun::dir_ = nullptr;

TEST_F(PlateTrackerRun, FastRunWritesEveryWell) {
  auto rq = request("v2");
  std::vector<std::int64_t> progress;
  int previews = 0;
  // The fallback reason must be present and null, not left out, because at() is asked for the key
  // first. The run is sequential by nature in this mode, not by falling back.
  rq.progress = [&](std::int64_t done, std::int64_t total, double fps, const std::string& stage, const json::Value& t) {
    progress.push_back(done);
    EXPECT_EQ(total, 12);
    EXPECT_EQ(stage, "batched_well_pose_inference");
    EXPECT_EQ(t.at("fry_pose_decoder_execution"), "sequential");
    EXPECT_TRUE(t.at("fry_pose_decoder_fallback_reason").is_null());
  };
  rq.preview_frame = [&](const std::function<cv::Mat()>& make) {
    // The callback gets a function that makes the picture, not the picture itself. Calling it for
    // the third frame only also shows that a caller may decline the others.
    if (++previews == 3) {
      const cv::Mat image = make();
      EXPECT_EQ(image.cols, 960);
      EXPECT_EQ(image.type(), CV_8UC3);
    }
  };
  const json::Value r = run_v17(rq);
  // Names are gathered in iteration order and compared as a list, so a key that is added, dropped
  // or moved fails here.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"runtime_version",
                                            "status",
                                            "source_video_id",
                                            "frame_count",
                                            "well_count",
                                            "inference_batches",
                                            "frames_per_second",
                                            "well_inferences_per_second",
                                            "elapsed_seconds",
                                            "source_fps",
                                            "provider",
                                            "model_id",
                                            "model_sha256",
                                            "decoder",
                                            "decoder_execution",
                                            "decoder_workers",
                                            "decoder_process_restarts",
                                            "decoder_fallback_reason",
                                            "track_ids",
                                            "valid_coverage_pct_by_well"}));
  EXPECT_EQ(r.at("status"), "completed");
  EXPECT_EQ(r.at("source_video_id"), "plate");
  EXPECT_EQ(r.at("frame_count"), 12);
  EXPECT_EQ(r.at("well_count"), 6);
  EXPECT_EQ(r.at("provider"), "CPUExecutionProvider");
  EXPECT_EQ(r.at("decoder"), FAST_DECODER_ID);
  EXPECT_EQ(r.at("decoder_workers"), 1);
  // Progress is reported after the first frame, at multiples of five and after the last frame: 1,
  // 5, 10, then 12 although it is no multiple of five. The preview is offered for all 12 frames.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 5, 10, 12}));
  EXPECT_EQ(previews, 12);
  const stdfs::path tracks = *dir_ / "v2" / "tracks" / "p";
  const auto names = files(tracks);
  // Six wells with a .track and an .analysis.json file each make 12. A .track.partial file left
  // behind would raise the count.
  ASSERT_EQ(names.size(), 12u);
  int found = 0;
  for (const auto& id : r.at("track_ids")) {
    const std::string text = testing::read_text(tracks / (id.get<std::string>() + ".track"));
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      // A track line is a Python dict literal followed by a comma, so the comma is cut off before
      // parsing. The ASSERT also keeps the substr below from cutting into the row itself.
      ASSERT_EQ(line.back(), ',');
      const pyrepr::Value row = pyrepr::parse(line.substr(0, line.size() - 1));
      EXPECT_EQ(row.size(), 68u);
      // Rows are numbered from 0 without gaps, so a 12-frame track runs from 0 to 11, with a row
      // also for frames in which nothing was found.
      EXPECT_EQ(*row.find("num"), pyrepr::Value(n));
      if (pyrepr::truthy(*row.find("kinematics_valid"))) ++found;
      ++n;
    }
    EXPECT_EQ(n, 12);
    const json::Value manifest = json::loads(testing::read_text(tracks / (id.get<std::string>() + ".analysis.json")));
    EXPECT_EQ(manifest.at("tracking").at("frame_count"), 12);
  }
  EXPECT_GT(found, 0);  // the moving larvae are found by the toy network
}

// Every well's track text, in well order.
std::vector<std::string> tracks_of(const json::Value& result, const stdfs::path& folder) {
  // The order follows track_ids and not the folder listing, so two runs can be compared well by
  // well. The text is kept whole, which makes the comparison exact to the character.
  std::vector<std::string> out;
  for (const auto& id : result.at("track_ids"))
    out.push_back(testing::read_text(folder / (id.get<std::string>() + ".track")));
  return out;
}

TEST_F(PlateTrackerRun, ReviewedRunOnWorkerProcesses) {
  // The default mode, in this thread and on two worker processes: the same rows.
  auto alone = request("v2-reviewed-1");
  // With the key gone the run picks its default mode, which the decoder name below pins. One
  // worker means decoding in this process, hence "sequential".
  alone.task.erase("fry_pose_decoder_mode");
  alone.task["fry_pose_decoder_workers"] = 1;
  const json::Value first = run_v17(alone);
  EXPECT_EQ(first.at("decoder"), "hybrid_temporal_appearance_anatomical_v4");
  EXPECT_EQ(first.at("decoder_execution"), "sequential");
  const auto expected = tracks_of(first, stdfs::path(alone.v2_root) / "tracks" / "p");

  auto pooled = request("v2-reviewed-2");
  // Naming the mode outright must match the default used above; the only other difference is the
  // worker count. Equal texts therefore show that handing frames to processes neither reorders nor
  // alters rows.
  pooled.task["fry_pose_decoder_mode"] = "reviewed_full";
  pooled.task["fry_pose_decoder_workers"] = 2;
  const json::Value second = run_v17(pooled);
  EXPECT_EQ(second.at("decoder_execution"), "process_pool");
  EXPECT_EQ(second.at("decoder_workers"), 2);
  EXPECT_TRUE(second.at("decoder_fallback_reason").is_null());
  const stdfs::path folder = stdfs::path(pooled.v2_root) / "tracks" / "p";
  EXPECT_EQ(tracks_of(second, folder), expected);
  EXPECT_EQ(files(folder).size(), 12u);
  // The manifest on disk records how the decoding ran as well, so it has to agree with the
  // returned result.
  const json::Value manifest =
      json::loads(testing::read_text(folder / (second.at("track_ids").at(0).get<std::string>() + ".analysis.json")));
  EXPECT_EQ(manifest.at("detector").at("decoder_execution").at("kind"), "process_pool");

  // A worker killed mid-run: the frame is decoded again on a new pool, rows unchanged.
  auto killed = request("v2-reviewed-killed");
  killed.task["fry_pose_decoder_mode"] = "reviewed_full";
  killed.task["fry_pose_decoder_workers"] = 2;
  int frames = 0;
  // The preview callback serves as a hook into the middle of the run: its fourth call comes with
  // the pool at work. The picture is not made, as only the moment matters. The ASSERT guards
  // front(), which is undefined on an empty list, and leaves only the lambda.
  killed.preview_frame = [&](const std::function<cv::Mat()>&) {
    if (++frames == 4) {
      const auto children = proc::descendants(::getpid());
      ASSERT_FALSE(children.empty());
      ::kill(children.front(), SIGKILL);
    }
  };
  const json::Value third = run_v17(killed);
  // A restart is reported three ways: in the execution kind, in the count and as a reason. The
  // kind is still a pool, so the run did not drop to sequential decoding.
  EXPECT_EQ(third.at("decoder_execution"), "process_pool_restarted");
  EXPECT_EQ(third.at("decoder_process_restarts"), 1);
  EXPECT_EQ(third.at("decoder_fallback_reason"), "decoder_process_pool_restarted_after_worker_loss");
  EXPECT_EQ(tracks_of(third, stdfs::path(killed.v2_root) / "tracks" / "p"), expected);
}

// The clip's reader with a frame rate of its own (0.1 fps: blocks of three
// frames, backgrounds of the three frames on each side) and frames from
// `unreadable_from` on, or just `unreadable`, that do not read.
class FaultyReader : public larva_plate::VideoReader {
 public:
  // In both fault arguments -1 stands for no fault. The real reader is owned here and does the
  // decoding; this class only follows the position and turns chosen reads into failures.
  FaultyReader(std::unique_ptr<larva_plate::VideoReader> inner, std::int64_t unreadable, std::int64_t unreadable_from)
      : inner_(std::move(inner)), unreadable_(unreadable), from_(unreadable_from) {}
  bool seek(std::int64_t i) override {
    const bool ok = inner_->seek(i);
    // After a failed seek or read the position is unknown and is kept as -1 until a seek succeeds.
    position_ = ok ? i : -1;
    return ok;
  }
  bool read(cv::Mat& bgr) override {
    // The index is saved before the inner read, because position_ moves on to the next frame below
    // and the fault test needs the frame just read.
    const std::int64_t at = position_;
    const bool ok = inner_->read(bgr);
    position_ = ok && position_ >= 0 ? position_ + 1 : -1;
    // The refused frame has still been read by the inner reader, so both positions stay in step.
    // With unreadable 7, the read at 7 returns false and the next one is frame 8; with from 6,
    // frames 6 to 11 all fail.
    return ok && at != unreadable_ && (from_ < 0 || at < from_);
  }
  double frame_count() const override { return inner_->frame_count(); }
  // A block is 30 seconds of video, so 0.1 fps gives 0.1 x 30 = 3 frames, and the 12-frame clip
  // splits into blocks 0-2, 3-5, 6-8 and 9-11. At the clip's own 10 fps it would all fit in one
  // block, and no block border would be tested.
  double fps() const override { return 0.1; }
  double width() const override { return inner_->width(); }
  double height() const override { return inner_->height(); }

 private:
  std::unique_ptr<larva_plate::VideoReader> inner_;
  const std::int64_t unreadable_, from_;
  std::int64_t position_ = 0;
};

// A reader that looks around at every seek and read.
class Watched : public larva_plate::VideoReader {
 public:
  // The look function runs before the call is passed on, so it sees the thread that made the call.
  // The plain getters do not run it.
  Watched(std::unique_ptr<larva_plate::VideoReader> inner, std::function<void()> look)
      : inner_(std::move(inner)), look_(std::move(look)) {}
  bool seek(std::int64_t f) override {
    look_();
    return inner_->seek(f);
  }
  bool read(cv::Mat& bgr) override {
    look_();
    return inner_->read(bgr);
  }
  double frame_count() const override { return inner_->frame_count(); }
  double fps() const override { return inner_->fps(); }
  double width() const override { return inner_->width(); }
  double height() const override { return inner_->height(); }

 private:
  std::unique_ptr<larva_plate::VideoReader> inner_;
  std::function<void()> look_;
};

// On either decoder the frame loop reads the run's one reader, block by
// block, and every read and callback comes on the caller's thread: a frame,
// a block's background or the whole video's that does not read, or a
// cancellation, ends it after the same frames; a decoder worker lost costs
// one new pool and no row. Beside the caller's thread the run holds only the
// session's threads (the decoder's workers are processes of their own).
TEST_F(PlateTrackerRun, TheFrameLoopRunsOnTheCallersThread) {
  // An empty message means the run should succeed. The cancelled_at field counts calls of the
  // cancelled callback and killed_at counts previews, both from 1, so 0 matches neither.
  struct Case {
    const char* name;
    std::int64_t unreadable = -1, unreadable_from = -1;
    int cancelled_at = 0;  // the check that cancels (0: none)
    std::string message;
    std::vector<std::int64_t> progress;
    int killed_at = 0;  // the preview after which a decoder worker is killed (0: none)
  };
  // The progress list tells how far a run got. When frame 7 fails, seven frames are done, so 1 and
  // 5 were reported but not 10; when frame 4 fails, four are done and only 1 was. The two kills
  // fall on frame 3, the first of its block, and on frame 2, the last of its block.
  const Case cases[] = {
      {"clean", -1, -1, 0, "", {1, 5, 10, 12}},
      {"frame 7", 7, -1, 0, "Cannot decode fry plate frame 7", {1, 5}},
      {"frame 4", 4, -1, 0, "Cannot decode fry plate frame 4", {1}},
      {"frames from 11", -1, 11, 0, "Cannot decode fry plate frame 11", {1, 5, 10}},
      {"block from frame 6", -1, 6, 0, "fry_plate_background_frames_unavailable", {1, 5}},
      {"whole video", -1, 2, 0, "fry_plate_background_frames_unavailable", {}},
      {"cancelled at the second block", -1, -1, 3, "Fry plate tracking cancelled", {1}},
      {"cancelled at frame 10", -1, -1, 6, "Fry plate tracking cancelled", {1, 5, 10}},
      {"worker lost within a block", -1, -1, 0, "", {1, 5, 10, 12}, 4},
      {"worker lost at a block's end", -1, -1, 0, "", {1, 5, 10, 12}, 3},
  };
  // The bound is the processor count held between 1 and 12: 8 processors allow 8 threads beyond
  // those already there, 32 allow 12.
  const std::size_t session_threads = std::min(12, std::max(1, hardware_threads()));
  {
    // What a first run of a process keeps for good (the network's set-up).
    auto warm = request("v2-loop-warm");
    // Without this run the first case would count those lasting threads as its own, on top of its
    // session's, and could break the bound on `most`.
    run_v17(warm);
  }
  // Holds the undisturbed tracks for each mode apart, since the two decoders need not give the
  // same rows.
  std::map<std::string, std::vector<std::string>> clean_tracks;
  for (const std::string mode : {"fast", "reviewed_full"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      auto rq = request(std::string("v2-loop-") + c.name + "-" + mode);
      rq.task["fry_pose_decoder_mode"] = mode;
      // Two workers are asked for in both modes, yet the fast decoder is expected to stay
      // sequential, as the execution check below shows.
      rq.task["fry_pose_decoder_workers"] = 2;
      const std::thread::id caller = std::this_thread::get_id();
      const std::size_t before = testing::process_threads();
      std::size_t most = 0;
      int elsewhere = 0, readers = 0, previews = 0;
      // Called from the reader and from the run's callbacks, it keeps the highest thread count
      // seen and notes any call from another thread. It samples at those moments only, so a thread
      // that came and went in between would not show.
      const auto look = [&] {
        most = std::max(most, testing::process_threads());
        if (std::this_thread::get_id() != caller) ++elsewhere;
      };
      // The layers are, from the outside in, the watcher, the faults and the real capture. The run
      // asks for a reader through this hook, and the count shows that it opens the video once and
      // shares that reader between backgrounds and frames.
      rq.open_video = [&](const std::string& path) -> std::unique_ptr<larva_plate::VideoReader> {
        ++readers;
        return std::make_unique<Watched>(
            std::make_unique<FaultyReader>(open_capture(path), c.unreadable, c.unreadable_from), look);
      };
      int checks = 0;
      rq.cancelled = [&] {
        look();
        // True is returned for one call only, so the run has to act on the first yes and may not
        // count on a second.
        return ++checks == c.cancelled_at;
      };
      std::vector<std::int64_t> progress;
      rq.progress = [&](std::int64_t done, std::int64_t, double, const std::string&, const json::Value&) {
        look();
        progress.push_back(done);
      };
      rq.preview_frame = [&](const std::function<cv::Mat()>& make) {
        look();
        // Here the picture is made for each frame offered, so drawing it falls inside the watched
        // run too.
        if (make().empty()) ADD_FAILURE() << "empty preview";
        if (++previews == c.killed_at) {
          const auto children = proc::descendants(::getpid());
          // The fast decoder has no worker processes, so the list is empty and the two kill cases
          // run there as clean ones.
          if (!children.empty()) ::kill(children.front(), SIGKILL);
        }
      };
      std::string message;
      std::vector<std::string> tracks;
      json::Value execution;
      // The outcome is stored rather than checked inside the try, so the same checks below cover
      // finished and failed runs. The message stays empty on success, and tracks stays empty on
      // failure.
      try {
        const json::Value r = run_v17(rq);
        tracks = tracks_of(r, stdfs::path(rq.v2_root) / "tracks" / "p");
        execution = r.at("decoder_execution");
      } catch (const std::exception& e) {
        message = e.what();
      }
      EXPECT_EQ(readers, 1);
      EXPECT_EQ(elsewhere, 0);
      EXPECT_LE(most, before + session_threads);
      EXPECT_EQ(message, c.message);
      EXPECT_EQ(progress, c.progress);
      // Files must be there exactly when the run succeeded: a run that fails or is cancelled part
      // way takes its partial files away.
      EXPECT_EQ(files(stdfs::path(rq.v2_root) / "tracks" / "p").empty(), !c.message.empty());
      if (c.message.empty()) {
        EXPECT_EQ(tracks.size(), 6u);
        EXPECT_EQ(execution, mode == "fast" ? "sequential" : c.killed_at ? "process_pool_restarted" : "process_pool");
        // A lost worker changes no row.
        auto& expected = clean_tracks[mode];
        // The clean case stands first in the list and fills the entry for its mode; later
        // successes are compared with it. Keep it first, or a run with a lost worker becomes the
        // measure.
        if (expected.empty()) expected = tracks;
        EXPECT_EQ(tracks, expected);
      }
    }
  }
}

// Kept as a constant because the expected message below quotes the full path.
const std::string kCropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";

TEST_F(PlateTrackerRun, SetUpErrorsInOrder) {
  // Each case breaks one thing in a request that is otherwise good, so the message can come from
  // that check alone.
  struct Case {
    const char* name;
    std::function<void(larva_plate::RunRequest&)> change;
    std::string message;
  };
  // The size case leaves the digest right and the hash case leaves the size right, so each reaches
  // its own check. The last two try ids holding a slash, which would otherwise become part of an
  // output path.
  const Case cases[] = {
      {"no video", [](auto& rq) { rq.task.erase("video_path"); }, "Fry plate source video does not exist: ."},
      {"size", [](auto& rq) { rq.integrity.bytes += 1; }, "Fry pose model is missing or has the wrong size"},
      {"hash", [](auto& rq) { rq.integrity.sha256 = std::string(64, '0'); },
       "Fry pose model hash does not match the product contract"},
      {"gpu", [](auto& rq) { rq.task["detector_device"] = "GPU"; },
       "GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable"},
      {"metadata", [](auto& rq) { rq.open_video = [](const std::string&) { return nullptr; }; },
       "Fry plate video metadata is invalid"},
      // A picture OpenCV's reader would convert past its planes' ends.
      {"cropped", [](auto& rq) { rq.task["video_path"] = kCropped; },
       "Cannot read video: " + kCropped +
           ": its picture is cropped from the top or left; re-encode it without cropping"},
      {"unsafe project", [](auto& rq) { rq.task["project_ident"] = "../x"; }, "invalid project id: ../x"},
      {"unsafe video", [](auto& rq) { rq.task["video_ident"] = "a/b"; }, "invalid source video id: a/b"},
  };
  for (const auto& c : cases) {
    auto rq = request(std::string("v2-") + c.name);
    c.change(rq);
    EXPECT_EQ(testing::failure_of([&] { run_v17(rq); }), c.message) << c.name;
    // These errors all come before anything is written: not even the output root may exist.
    EXPECT_FALSE(stdfs::exists(rq.v2_root)) << c.name;
  }
  // " gpu" is not trimmed and runs on the CPU; "auto" falls back to it.
  for (const char* device : {" gpu", "auto", "cuda:1"}) {
    // "cuda:1" ends on the CPU as well, without an error, whereas "GPU" in the cases above is
    // refused when CUDA is not available.
    auto rq = request(std::string("v2-device") + device);
    rq.task["detector_device"] = device;
    EXPECT_EQ(run_v17(rq).at("provider"), "CPUExecutionProvider") << device;
  }
  // An unknown mode fails after the writers exist: their empty partial
  // files stay, left to the next run to truncate.
  auto rq = request("v2-mode");
  // The mode is matched with its case, so "Fast" is not "fast".
  rq.task["fry_pose_decoder_mode"] = "Fast";
  EXPECT_EQ(testing::failure_of([&] { run_v17(rq); }), "Unsupported fry pose decoder mode: Fast");
  const auto left = files(stdfs::path(rq.v2_root) / "tracks" / "p");
  // Without this check the loop below would pass on an empty folder and prove nothing.
  EXPECT_FALSE(left.empty());
  for (const auto& name : left) {
    EXPECT_TRUE(name.ends_with(".track.partial")) << name;
    EXPECT_EQ(stdfs::file_size(stdfs::path(rq.v2_root) / "tracks" / "p" / name), 0u) << name;
  }
}

TEST_F(PlateTrackerRun, CancelledAtTheFirstBlockLeavesNoFile) {
  auto rq = request("v2-cancel");
  rq.task["fry_pose_decoder_mode"] = "reviewed_full";
  rq.task["fry_pose_decoder_workers"] = 2;
  int asked = 0;
  // The first question already gets a yes, and it must come after the pool has started. Counting
  // exactly two child processes also relies on earlier runs in this test process having ended
  // theirs.
  rq.cancelled = [&] {
    ++asked;
    EXPECT_EQ(proc::descendants(::getpid()).size(), 2u);  // the pool is up
    return true;
  };
  // Cancellation has an exception type of its own, which lets callers tell it from a failure. Any
  // other type passes this catch and fails the test.
  try {
    run_v17(rq);
    ADD_FAILURE() << "ran";
  } catch (const larva_plate::Interrupted& e) {
    EXPECT_STREQ(e.what(), "Fry plate tracking cancelled");
  }
  EXPECT_TRUE(files(stdfs::path(rq.v2_root) / "tracks" / "p").empty());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(proc::descendants(::getpid()).empty());  // and shut down
}

// A block is 30 seconds of frames: 25 x 30 = 750, 29.97 x 30 = 899.1 gives 899, and 0.75 x 30 =
// 22.5 gives 22. At 0.01 fps the product is 0.3, and the result is held at 1, since a block of no
// frames would never move on.
TEST(PlateTrackerRunBlocks, BlockFrames) {
  const struct {
    double fps;
    std::int64_t frames;
  } cases[] = {{25.0, 750}, {29.97, 899}, {0.75, 22}, {0.01, 1}};
  for (const auto& c : cases) EXPECT_EQ(block_frames(c.fps), c.frames) << c.fps;
}

}  // namespace
}  // namespace zorvela
