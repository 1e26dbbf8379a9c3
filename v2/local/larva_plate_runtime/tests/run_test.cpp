// The plate run in C++: set-up refusals in their order, the frame loop's end
// rules (a short video, a broken frame, a stop), publication and manifests,
// and the exact re-encode with FFmpeg stubs and the real FFmpeg.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "base/atomic_file.h"
#include "base/cpu_count.h"
#include "base/digest.h"
#include "base/whole_number.h"
#include "common/onnx_session.h"
#include "common/pyrepr.h"
#include "common/video_file.h"
#include "larva_plate_runtime/manifest.h"
#include "larva_plate_runtime/prepared_video.h"
#include "larva_plate_runtime/run.h"
#include "testing/file_size_limit.h"
#include "testing/folder_files.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;
using namespace larva_plate;

// A plate of rows x cols wells on a 960 x 640 picture, each with a dark larva
// (thick head, thin tail) gliding one pixel a frame; scaled onto `size`.
json::Value write_plate(const stdfs::path& path, int frames, double fps, cv::Size size, int rows, int cols,
                        const std::vector<std::pair<std::string, std::string>>& ids = {}) {
  // The wells are laid out on the canvas with at least 30 px free at the sides and 20 px above and
  // below. For 2 x 3 wells the pitch is min(900 / 3, 600 / 2) = 300, the radius 132, and the grid
  // starts at (30, 20).
  const double pitch = std::min(900.0 / cols, 600.0 / rows), r = pitch * 0.44;
  const double x0 = (960 - pitch * cols) / 2, y0 = (640 - pitch * rows) / 2;
  // These are the numbers of the letterbox that fits `size` into 960 x 640. For 1920 x 1080 the
  // scale is 0.5, the picture 960 x 540 and the offset (0, 50); for 960 x 640 the scale is 1 and
  // the offsets are 0.
  const double scale = std::min(960.0 / size.width, 640.0 / size.height);
  const int rw = static_cast<int>(std::lround(size.width * scale)),
            rh = static_cast<int>(std::lround(size.height * scale));
  const int ox = (960 - rw) / 2, oy = (640 - rh) / 2;
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
  writer.set(cv::VIDEOWRITER_PROP_QUALITY, 100);
  for (int f = 0; f < frames; ++f) {
    cv::Mat canvas(640, 960, CV_8U, cv::Scalar(195));
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < cols; ++j) {
        const cv::Point2d c(x0 + pitch * (j + 0.5), y0 + pitch * (i + 0.5));
        cv::circle(canvas, c, static_cast<int>(r), cv::Scalar(150), 2, cv::LINE_AA);
        // The shift runs from -20 to 19 and is then multiplied by 0.6, so the head goes from 12 px
        // left of the centre to about 11 px right of it over 40 frames and jumps back at frame 40.
        // Clips of up to 40 frames therefore have no jump.
        const double shift = (f % 40) - 20.0;
        const cv::Point head(static_cast<int>(c.x + shift * 0.6), static_cast<int>(c.y));
        // The tail is drawn before the head, so the darker disc covers the start of the line and
        // the head end stays the thickest and darkest part of the larva.
        cv::line(canvas, head, head + cv::Point(20, 6), cv::Scalar(120), 2, cv::LINE_AA);
        cv::circle(canvas, head, 4, cv::Scalar(40), cv::FILLED, cv::LINE_AA);
      }
    cv::Mat frame = canvas;
    // The canvas is drawn as the detector should see it. For another size the letterboxed part is
    // cut out and resized to the source picture, so that fitting the source back into 960 x 640
    // returns the wells to the places computed above.
    if (size != cv::Size(960, 640)) cv::resize(canvas(cv::Rect(ox, oy, rw, rh)), frame, size, 0, 0, cv::INTER_CUBIC);
    cv::Mat bgr;
    cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
    writer.write(bgr);
  }
  json::Value arenas = json::Value::array();
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const double cx = x0 + pitch * (j + 0.5), cy = y0 + pitch * (i + 0.5);
      // This takes the well's top left corner back from canvas to source pixels: off with the
      // padding, then up by size / resized size. The rect below is in percent of the source
      // picture. For well A1 of a 2 x 3 plate at 960 x 640 the corner is (48, 38), so x is 5.0, y
      // 5.9375, width 27.5 and height 41.25.
      const double sx = (cx - r - ox) * size.width / rw, sy = (cy - r - oy) * size.height / rh;
      json::Value a = json::Value::object();
      // Wells count row by row, so `ids` names the first wells and the others keep the default: a
      // letter for the row and a column number from 1. In a 2 x 3 plate k = 4 is row 1, column 1,
      // hence B2.
      const std::size_t k = static_cast<std::size_t>(i * cols + j);
      a["id"] = k < ids.size() ? ids[k].first : std::string(1, static_cast<char>('A' + i)) + std::to_string(j + 1);
      a["name"] = k < ids.size() ? json::Value(ids[k].second) : a["id"];
      a["grid"] = json::Value{{"row", i}, {"column", j}};
      a["rect"] = json::Value{{"x", 100.0 * sx / size.width},
                              {"y", 100.0 * sy / size.height},
                              {"width", 100.0 * 2 * r * size.width / rw / size.width},
                              {"height", 100.0 * 2 * r * size.height / rh / size.height}};
      arenas.push_back(a);
    }
  return arenas;
}

// A rendered plate and the task that tracks it, both living in one temporary folder that goes away
// with the object. The constructor makes only the video; the v2 folder does not exist until a run
// creates it, which lets a test prove that a refused run wrote nothing.
struct Plate {
  Plate(int frames, int rows = 2, int cols = 3, cv::Size size = {960, 640},
        const std::vector<std::pair<std::string, std::string>>& ids = {}) {
    const stdfs::path video = dir / "plate.avi";
    // The arenas go into the task as JSON text, so a test that changes one has to parse, edit and
    // dump them again. Plates made here run at 10 frames per second.
    task["tracking_arenas_json"] = json::dumps(write_plate(video, frames, 10.0, size, rows, cols, ids));
    task["video_path"] = video.string();
    task["project_ident"] = "p";
    task["detector_device"] = "cpu";
  }
  testing::TempDir dir;
  json::Value task = json::Value::object();
  std::string v2_root() const { return (dir / "v2").string(); }
  // The last part is the project_ident set in the constructor; a request with another project
  // would publish somewhere else, and this path and files() would not see it.
  stdfs::path tracks() const { return dir / "v2" / "tracks" / "p"; }
  // A new request for each call, so a test can spoil one and still get a good one from the next
  // call. fish_root points at the runtime folder that holds the shipped network under detectors.
  RunRequest request() const {
    RunRequest rq;
    rq.task = task;
    rq.v2_root = v2_root();
    rq.fish_root = testing::runtime_local_dir();
    return rq;
  }
  // A folder that does not exist and an empty one both give an empty list; a test that has to tell
  // them apart asks for the path itself. The names are sorted because a directory iterator has no
  // fixed order.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!stdfs::exists(tracks())) return out;
    for (const auto& e : stdfs::directory_iterator(tracks())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Reports one frame more than it holds, or fails the loop's sequential read of one frame.
class Faulty : public VideoReader {
 public:
  // `extra` is added to the reported frame count, and `broken` is the index of the frame that
  // fails. -1 breaks nothing, since positions count up from 0.
  Faulty(std::unique_ptr<VideoReader> inner, int extra, std::int64_t broken)
      : inner_(std::move(inner)), extra_(extra), broken_(broken) {}
  // Marks the next read as one that follows a seek. Such a read is let through even on the broken
  // frame, so samples taken by seeking cannot trip the fault before the frame loop gets there.
  bool seek(std::int64_t f) override {
    pos_ = f;
    seeked_ = true;
    return inner_->seek(f);
  }
  bool read(cv::Mat& bgr) override {
    const bool sequential = !seeked_;
    seeked_ = false;
    // Fails without touching the inner reader or the position, so a second sequential read of the
    // same frame fails again. With broken = 17, seek(17) and a read succeed, while a read that
    // arrives at 17 from frame 16 returns false.
    if (sequential && pos_ == broken_) return false;
    ++pos_;
    return inner_->read(bgr);
  }
  double frame_count() const override { return inner_->frame_count() + extra_; }
  double fps() const override { return inner_->fps(); }
  double width() const override { return inner_->width(); }
  double height() const override { return inner_->height(); }

 private:
  std::unique_ptr<VideoReader> inner_;
  int extra_;
  std::int64_t broken_;
  std::int64_t pos_ = 0;
  bool seeked_ = false;
};

// Runs the plate and gives the error's text, or an empty string when the run completes, so one
// comparison covers both outcomes. A cancelled run comes through here too, as its own message.
std::string error_of(const RunRequest& rq) {
  try {
    run_fry_plate_v57_tracking(rq);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PlateRun, CompletesWithTracksManifestsAndTheResultInOrder) {
  Plate p(24);
  std::vector<std::string> stages;
  int previews = 0;
  RunRequest rq = p.request();
  rq.progress = [&](std::int64_t, std::int64_t, double, const std::string& stage, const json::Value&) {
    stages.push_back(stage);
  };
  // The run hands over a function that draws, not a picture. It is called for the first preview
  // alone, which checks the canvas size and also that a caller may leave the other pictures
  // undrawn.
  rq.preview_frame = [&](const std::function<cv::Mat()>& draw) {
    if (previews++ == 0) {
      EXPECT_EQ(draw().size(), cv::Size(960, 640));
    }
  };
  const json::Value r = run_fry_plate_v57_tracking(rq);
  // The keys are collected as the result lists them and compared as a vector, so a key that moves
  // fails the test just as one that is added or dropped.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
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
                                            "frame_preprocessing",
                                            "source_shape",
                                            "resized_shape",
                                            "canvas_shape",
                                            "preprocessing_scale",
                                            "preprocessing_offset",
                                            "detector_processing_fps",
                                            "prepared_video_sha256",
                                            "preprocessing_cache_hit",
                                            "track_ids",
                                            "valid_coverage_pct_by_well",
                                            "technical_counts",
                                            "background_anchor_count",
                                            "full_video_background_samples"}));
  EXPECT_EQ(r["frame_count"], 24);
  EXPECT_EQ(r["well_count"], 6);
  // A 960 x 640 source already has the canvas's size, so nothing is re-encoded: there is no
  // prepared video to hash, and the manifest's interpolation below is "none".
  EXPECT_TRUE(r["prepared_video_sha256"].is_null());
  EXPECT_EQ(r["provider"], "CPUExecutionProvider");
  // A track id is the video's file name without its extension, then __zone__ and the well's id.
  EXPECT_EQ(r["track_ids"][0], "plate__zone__A1");
  EXPECT_EQ(previews, 24);
  // Background report, then processed frames 1, 5, 10, 15, 20 and 24.
  EXPECT_EQ(stages.size(), 7u);
  EXPECT_EQ(stages.front(), "preparing_noncausal_background");
  const auto files = p.files();
  // Six tracks and six manifests, with no partial file left beside them.
  EXPECT_EQ(files.size(), 12u);
  for (const auto& f : files) EXPECT_EQ(f.find(".partial"), std::string::npos) << f;
  const auto rows = pyrepr::parse_sequence(testing::read_text(p.tracks() / "plate__zone__A1.track"));
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[0].size(), 76u);
  const json::Value manifest = json::loads(testing::read_text(p.tracks() / "plate__zone__A1.analysis.json"));
  EXPECT_EQ(manifest["tracking_video_id"], "plate__zone__A1");
  EXPECT_EQ(manifest["detector"]["frame_preprocessing"]["interpolation"], "none");
  EXPECT_EQ(manifest["tracking"]["frame_count"], 24);
}

TEST(PlateRun, SetUpRefusalsInTheirOrder) {
  Plate p(12);
  const testing::TempDir models;
  stdfs::create_directories(models / "detectors");
  const std::string shipped =
      fs::read_file(testing::runtime_local_dir() + "/detectors/zorvela-fry-plate-pose-v57.onnx");
  // Puts the given bytes where the run looks for the network, in a folder of their own, and points
  // the request there. The next call overwrites the file, so one request has to be finished before
  // the next model is written.
  auto with_model = [&](std::string bytes) {
    fs::atomic_write((models / "detectors" / "zorvela-fry-plate-pose-v57.onnx").string(), bytes);
    RunRequest rq = p.request();
    rq.fish_root = models.str();
    return rq;
  };
  RunRequest missing_video = p.request();
  missing_video.task["video_path"] = (p.dir / "none.avi").string();
  EXPECT_EQ(error_of(missing_video), "Zoza-larva plate source video does not exist: " + (p.dir / "none.avi").string());
  // One byte less is caught by the size. The next case flips the lowest bit of one byte in the
  // middle, which keeps the size and leaves the hash as the check that has to notice.
  EXPECT_EQ(error_of(with_model(shipped.substr(0, shipped.size() - 1))),
            "Zoza-larva Plate V57 model is missing or has the wrong size");
  std::string changed = shipped;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
  EXPECT_EQ(error_of(with_model(changed)), "Zoza-larva Plate V57 model hash does not match the product contract");
  // This expects an ONNX Runtime without CUDA; the upper-case device name is accepted as a request
  // for the GPU and not refused as unknown.
  RunRequest gpu = p.request();
  gpu.task["detector_device"] = "GPU";
  EXPECT_EQ(error_of(gpu), "GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable");
  RunRequest short_video = p.request();
  short_video.task["video_path"] = (p.dir / "three.avi").string();
  write_plate(p.dir / "three.avi", 3, 10.0, {960, 640}, 1, 1);
  EXPECT_EQ(error_of(short_video), "Zoza-larva plate video metadata is invalid");
  // A picture cropped from the top, which OpenCV's reader converts past its
  // planes' ends: refused before any reader, ours or the caller's, opens it.
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  ASSERT_TRUE(stdfs::exists(cropped)) << cropped;
  int caller_opens = 0;
  // The clip is tried once with the default opener and once with a caller's opener that counts its
  // calls. The message has to be the same both times and the counter has to stay at 0, because the
  // refusal comes before the opener is asked.
  for (const OpenVideoFn& open : {OpenVideoFn(), OpenVideoFn([&](const std::string& path) {
                                    ++caller_opens;
                                    return open_video(path);
                                  })}) {
    RunRequest clip = p.request();
    clip.task["video_path"] = cropped;
    clip.open_video = open;
    EXPECT_EQ(error_of(clip), "Cannot read video: " + cropped +
                                  ": its picture is cropped from the top or left; re-encode it without cropping");
  }
  EXPECT_EQ(caller_opens, 0);
  // The last three write nothing.
  RunRequest no_arenas = p.request();
  no_arenas.task.erase("tracking_arenas_json");
  EXPECT_EQ(error_of(no_arenas), "fry_plate_top_requires_tracking_arenas");
  RunRequest unsafe = p.request();
  unsafe.task["project_ident"] = "../elsewhere";
  EXPECT_NE(error_of(unsafe).find("project id"), std::string::npos);
  // The project is put back to a good value first, so that the source video id is what the second
  // refusal is about.
  unsafe.task["project_ident"] = "p";
  unsafe.task["source_video_ident"] = "a/b";
  EXPECT_NE(error_of(unsafe).find("source video id"), std::string::npos);
  // The requests above share this v2 root, so its absence shows that none of them got as far as
  // creating a folder.
  EXPECT_FALSE(stdfs::exists(p.dir / "v2"));
  // Two different ids, "A 1" and "A/1", both turn into A_1 in a file name. Without the refusal
  // both wells would write to the same track.
  Plate twins(12, 1, 2, {960, 640}, {{"A 1", "one"}, {"A/1", "two"}});
  EXPECT_EQ(error_of(twins.request()), "fry_plate_v57_well_track_names_coincide: plate__zone__A_1");
  EXPECT_FALSE(stdfs::exists(twins.dir / "v2"));
  // A writer that cannot open its file ends the set-up; the empty partial
  // file of the writer made before it stays for the next run to truncate.
  stdfs::create_directories(p.tracks() / "plate__zone__A2.track.partial");
  // A folder stands where the partial file of A2 has to be opened. A1's writer was made before it
  // and nothing after it, so the listing holds one empty partial file and the folder itself.
  EXPECT_NE(error_of(p.request()).find("Cannot open"), std::string::npos);
  EXPECT_EQ(p.files(), (std::vector<std::string>{"plate__zone__A1.track.partial", "plate__zone__A2.track.partial"}));
  EXPECT_EQ(stdfs::file_size(p.tracks() / "plate__zone__A1.track.partial"), 0u);
}

TEST(PlateRun, ThreadCountFollowsIntRules) {
  // The count used when the task gives none or one that cannot be read. It depends on the machine,
  // so the test fixes its range, 1 to 8, and compares the unreadable values with it.
  const int fallback = session_threads(json::Value::object());
  EXPECT_GE(fallback, 1);
  EXPECT_LE(fallback, 8);
  // A readable count is cut to whole numbers and held between 1 and 16: 2.9 gives 2, 0 and -3 give
  // 1, and 64 gives 16. Text may have spaces around it or a plus sign, but "2.5" is not a whole
  // number in text and takes the default, unlike the number 2.9.
  const std::pair<json::Value, int> cases[] = {{0, 1},
                                               {-3, 1},
                                               {64, 16},
                                               {2.9, 2},
                                               {"4", 4},
                                               {" 3 ", 3},
                                               {"2.5", fallback},
                                               {"four", fallback},
                                               {true, 1},
                                               {nullptr, fallback},
                                               {"1_0", fallback},
                                               {"+2", 2}};
  for (const auto& [value, want] : cases) {
    json::Value task = json::Value::object();
    task["fry_pose_v57_cpu_threads"] = value;
    EXPECT_EQ(session_threads(task), want) << json::dumps(value);
  }
}

// One session serves the whole run, whatever thread count the task gives it.
TEST(PlateRun, OneSessionServesTheWholeRun) {
  for (const json::Value& threads : {json::Value(1), json::Value(4), json::Value(nullptr)}) {
    Plate p(12);
    p.task["fry_pose_v57_cpu_threads"] = threads;
    // The counter belongs to the process and other tests raise it too, so what counts is the
    // difference over this one run.
    const std::size_t before = onnx::sessions_made();
    const json::Value r = run_fry_plate_v57_tracking(p.request());
    EXPECT_EQ(r["frame_count"], 12);
    EXPECT_EQ(onnx::sessions_made() - before, 1u) << json::dumps(threads);
  }
}

// A reader that looks around at every seek and read.
class Watched : public VideoReader {
 public:
  // `look` is called before the inner reader and on whichever thread does the seeking or reading,
  // which is how a read moved to another thread would show.
  Watched(std::unique_ptr<VideoReader> inner, std::function<void()> look)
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
  std::unique_ptr<VideoReader> inner_;
  std::function<void()> look_;
};

// Every callback and every read of the video comes on the caller's thread,
// and while the run goes the process holds no more threads than before it
// but the session's own: the backgrounds, the frames, the wells and the
// files are the caller's thread's.
TEST(PlateRun, EveryStageRunsOnTheCallersThreadBesideTheSessionsOwn) {
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    // Runs one plate and samples the process at each hook it can reach: progress, the cancellation
    // check, previews, and seeks and reads of the video. `most` ends as the highest thread count
    // seen and `elsewhere` as the number of calls that came on another thread.
    const auto run = [threads](Plate& p, std::size_t& most, int& elsewhere) {
      RunRequest rq = p.request();
      rq.task["fry_pose_v57_cpu_threads"] = threads;
      const std::thread::id caller = std::this_thread::get_id();
      const auto look = [&] {
        most = std::max(most, testing::process_threads());
        if (std::this_thread::get_id() != caller) ++elsewhere;
      };
      rq.progress = [&](std::int64_t, std::int64_t, double, const std::string&, const json::Value&) { look(); };
      rq.cancelled = [&] {
        look();
        return false;
      };
      rq.preview_frame = [&](const std::function<cv::Mat()>&) { look(); };
      rq.open_video = [&](const std::string& path) -> std::unique_ptr<VideoReader> {
        return std::make_unique<Watched>(open_video(path), look);
      };
      EXPECT_EQ(run_fry_plate_v57_tracking(rq)["frame_count"], 45);
    };
    {
      // What a first run of a process keeps for good (the network's set-up).
      Plate warm(45);
      // The numbers of the warm-up are thrown away. It is repeated for each thread count, so that
      // the baseline below already contains whatever threads a run with that setting leaves
      // behind.
      std::size_t most = 0;
      int elsewhere = 0;
      run(warm, most, elsewhere);
    }
    const std::size_t before = testing::process_threads();
    Plate p(45);
    std::size_t most = 0;
    int elsewhere = 0;
    run(p, most, elsewhere);
    EXPECT_EQ(elsewhere, 0);
    // With threads = 3 the process may hold up to three threads more than before the run. A helper
    // thread for decoding or for the wells on top of a full session would pass that limit.
    EXPECT_LE(most, before + static_cast<std::size_t>(threads));
  }
}

TEST(PlateRun, ShortVideoCompletesAndBrokenFrameOrStopPublishesNothing) {
  {
    Plate p(12);
    RunRequest rq = p.request();
    rq.open_video = [](const std::string& path) -> std::unique_ptr<VideoReader> {
      // The reader claims 13 frames for a clip of 12, so the loop's last read meets the real end.
      // The run has to complete with the 12 frames it got and count the one too many.
      return std::make_unique<Faulty>(open_video(path), 1, -1);
    };
    json::Value last;
    rq.progress = [&](std::int64_t, std::int64_t, double, const std::string&, const json::Value& t) { last = t; };
    const json::Value r = run_fry_plate_v57_tracking(rq);
    EXPECT_EQ(r["frame_count"], 12);
    EXPECT_EQ(r["technical_counts"]["source_frame_count_metadata_overcount"], 1);
    EXPECT_EQ(last["source_frame_count_metadata_overcount"], 1);
    // Frame 11 is the last one that exists. A sample at index 12, taken from the claimed count,
    // must not be listed.
    for (const auto& s : r["full_video_background_samples"]) EXPECT_LE(s.get<int>(), 11);
    EXPECT_EQ(pyrepr::parse_sequence(testing::read_text(p.tracks() / "plate__zone__A1.track")).size(), 12u);
  }
  {
    Plate p(20);
    RunRequest rq = p.request();
    rq.open_video = [](const std::string& path) -> std::unique_ptr<VideoReader> {
      // Here frame 17 of 20 fails although the count is right. This is not treated like the short
      // clip above: the run ends with an error, and the partial files are gone as well as the
      // tracks.
      return std::make_unique<Faulty>(open_video(path), 0, 17);
    };
    EXPECT_EQ(error_of(rq), "Cannot decode fish-larva plate frame 17");
    EXPECT_TRUE(p.files().empty());
  }
  {
    Plate p(40);
    RunRequest rq = p.request();
    int asked = 0;
    rq.cancelled = [&] { return ++asked == 4; };  // frames 0, 10, 20, 30
    try {
      run_fry_plate_v57_tracking(rq);
      ADD_FAILURE() << "not stopped";
    } catch (const Interrupted& e) {
      EXPECT_STREQ(e.what(), "Zoza-larva plate tracking cancelled");
    }
    // The count stays at four: once the stop has been accepted, the clean-up does not ask again.
    EXPECT_EQ(asked, 4);
    EXPECT_TRUE(p.files().empty());
  }
}

// A clip whose AVI index points every entry two chunks on (its chunks
// intact): its samples sought and its frames read again from the start, it
// tracks as the intact clip does.
TEST(PlateRun, AClipWhoseIndexMisleadsTracksAsTheIntactClip) {
  Plate p(60);
  const stdfs::path intact = p.task.at("video_path").get<std::string>();
  std::string bytes;
  {
    std::ifstream in(intact, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The index comes after the pictures in this AVI, so the search goes from the end; the same four
  // letters inside compressed picture data earlier in the file are not taken for it.
  const std::size_t idx1 = bytes.rfind("idx1");
  ASSERT_NE(idx1, std::string::npos);
  const std::string whole = bytes;
  // After the 4-byte tag and the 4-byte size come entries of 16 bytes: chunk id, flags, offset and
  // length. The copy takes the last 8 bytes, offset and length, of entry k + 2 into entry k, so
  // entry 0 now leads to frame 2. The last two of the 60 entries have nothing two further on and
  // keep their own.
  for (std::size_t k = 0; k + 2 < 60; ++k)
    std::memcpy(&bytes[idx1 + 8 + 16 * k + 8], &whole[idx1 + 8 + 16 * (k + 2) + 8], 8);
  // The file keeps the name plate.avi in another folder. Track ids come from that name, so a
  // renamed clip would give different files and the comparison could not hold.
  const stdfs::path damaged = p.dir / "damaged" / "plate.avi";
  stdfs::create_directories(damaged.parent_path());
  // The stream is a temporary and closes at the end of this statement, so the bytes are in the
  // file before a run opens it.
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto run = [&](const stdfs::path& video, const std::string& root) {
    RunRequest rq = p.request();
    rq.task["video_path"] = video.string();
    rq.v2_root = (p.dir / root).string();
    const json::Value r = run_fry_plate_v57_tracking(rq);
    EXPECT_EQ(r["frame_count"], 60);
    return testing::folder_files(p.dir / root / "tracks" / "p", {"created_at"});
  };
  const auto expected = run(intact, "intact");
  EXPECT_EQ(expected.size(), 12u);
  EXPECT_EQ(run(damaged, "damaged"), expected);
}

// Counts the process's open files through Linux's /proc. The iterator's own descriptor is in the
// count, so the number is useful for comparing two calls, not as an exact total.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The run keeps OpenCV's loops on its own thread; however the run ends, the
// process's own OpenCV thread count comes back and no file of the run stays
// open.
TEST(PlateRun, ThreadCountAndFilesComeBackHoweverTheRunEnds) {
  struct Case {
    const char* name;
    std::int64_t broken;  // a frame the loop cannot read, or -1
    int cancel_at_check;  // the cancellation check that stops the run, or 0
    const char* error;
  };
  const int before = cv::getNumThreads();
  // Three differs from the 1 expected inside the loop, so the test can tell a count that was given
  // back from one that was never changed or was left at 1.
  cv::setNumThreads(3);
  {
    Plate warm(12);  // what the first run of a process opens for good (the network's set-up)
    EXPECT_EQ(error_of(warm.request()), "");
  }
  const std::size_t descriptors = open_descriptors();
  for (const Case& k :
       {Case{"completed", -1, 0, ""}, Case{"broken frame", 37, 0, "Cannot decode fish-larva plate frame 37"},
        Case{"cancelled", -1, 4, "Zoza-larva plate tracking cancelled"}}) {
    SCOPED_TRACE(k.name);
    Plate p(45);
    RunRequest rq = p.request();
    const std::int64_t broken = k.broken;
    rq.open_video = [broken](const std::string& path) -> std::unique_ptr<VideoReader> {
      return std::make_unique<Faulty>(open_video(path), 0, broken);
    };
    int asked = 0;
    // The fourth check comes at frame 30 of 45, in the middle of the frame loop. Without a number
    // the callback stays unset, so the other two cases run as a caller without cancellation would.
    if (k.cancel_at_check) rq.cancelled = [&] { return ++asked == k.cancel_at_check; };
    int during = -1;
    rq.progress = [&](std::int64_t done, std::int64_t, double, const std::string&, const json::Value&) {
      // Taken at the first processed frame, when the loop is running. If no such report came,
      // `during` would keep its -1 and fail the comparison with 1.
      if (done == 1) during = cv::getNumThreads();
    };
    EXPECT_EQ(error_of(rq), k.error);
    EXPECT_EQ(during, 1);
    EXPECT_EQ(cv::getNumThreads(), 3);
    EXPECT_EQ(open_descriptors(), descriptors);
    // Six tracks and six manifests after success, nothing at all after a fault or a stop.
    EXPECT_EQ(p.files().size(), *k.error ? 0u : 12u);
    if (!*k.error) {
      EXPECT_EQ(pyrepr::parse_sequence(testing::read_text(p.tracks() / "plate__zone__A1.track")).size(), 45u);
    }
  }
  // The checks above are EXPECTs, which do not return, so a failed one still reaches this line and
  // the tests after this one get the original count.
  cv::setNumThreads(before);
}

// Two runs of one process whose frame loops overlap, the first ending while
// the second still goes: the count the first found comes back only after both.
TEST(PlateRun, OverlappingRunsGiveBackTheCountTheFirstFound) {
  const int before = cv::getNumThreads();
  cv::setNumThreads(3);
  Plate a(12), b(12);
  std::mutex m;
  std::condition_variable changed;
  bool a_in_loop = false, b_in_loop = false, a_done = false, b_done = false;
  // The starting values cannot pass for results: -1 is no thread count, and the "unset" texts
  // further down differ from the empty string of a completed run.
  int b_during = -1, b_after_a = -1;
  RunRequest ra = a.request(), rb = b.request();
  // The first run's loop waits at its first frame for the second's loop,
  // which starts only then.
  ra.progress = [&](std::int64_t done, std::int64_t, double, const std::string&, const json::Value&) {
    if (done != 1) return;
    std::unique_lock<std::mutex> lock(m);
    a_in_loop = true;
    changed.notify_all();
    // Waiting releases the mutex, so the second run can take it. `b_done` is in the condition for
    // a second run that fails before its loop: without it the first would wait for ever.
    changed.wait(lock, [&] { return b_in_loop || b_done; });
  };
  // The second's waits at its first frame for the first run's end.
  rb.progress = [&](std::int64_t done, std::int64_t, double, const std::string&, const json::Value&) {
    if (done != 1) return;
    std::unique_lock<std::mutex> lock(m);
    b_during = cv::getNumThreads();
    b_in_loop = true;
    changed.notify_all();
    // The second run stays inside its loop until the first has ended completely, including
    // whatever the first gives back at its end. The count read on the next line is therefore the
    // one that the first run's end left for a loop still in progress.
    changed.wait(lock, [&] { return a_done; });
    b_after_a = cv::getNumThreads();
  };
  std::string a_error = "unset", b_error = "unset";
  // error_of catches the run's exceptions, so `done` is set after a failure too and neither side
  // waits for a run that is over. The flag changes under the mutex, which keeps a waiter from
  // missing the notice between its test and its sleep.
  const auto run = [&](const RunRequest& rq, std::string& error, bool& done) {
    error = error_of(rq);
    std::lock_guard<std::mutex> lock(m);
    done = true;
    changed.notify_all();
  };
  std::thread first([&] { run(ra, a_error, a_done); });
  {
    std::unique_lock<std::mutex> lock(m);
    // The second thread starts once the first is in its loop, so the first run is the one that
    // finds the count of 3. `a_done` lets the test go on to its checks if the first run fails
    // early.
    changed.wait(lock, [&] { return a_in_loop || a_done; });
  }
  std::thread second([&] { run(rb, b_error, b_done); });
  first.join();
  second.join();
  EXPECT_EQ(a_error, "");
  EXPECT_EQ(b_error, "");
  EXPECT_EQ(b_during, 1);
  EXPECT_EQ(b_after_a, 1);  // the second loop still runs one thread at a time
  EXPECT_EQ(cv::getNumThreads(), 3);
  cv::setNumThreads(before);
}

TEST(PlateRun, ManifestFailureKeepsTheTracksAndEarlierManifests) {
  Plate p(12);
  // A folder with something in it stands at A2's manifest path, so the finished file cannot be
  // moved there.
  stdfs::create_directories(p.tracks() / "plate__zone__A2.analysis.json" / "blocker");
  EXPECT_NE(error_of(p.request()), "");
  const auto files = p.files();
  int tracks = 0, manifests = 0;
  for (const auto& f : files) {
    // Adds one when the name ends in ".track"; the length is tested first because the comparison
    // counts back six characters from the end.
    tracks += f.size() > 6 && f.compare(f.size() - 6, 6, ".track") == 0;
    manifests += stdfs::is_regular_file(p.tracks() / f) && f.find(".analysis.json") != std::string::npos;
    EXPECT_EQ(f.find(".partial"), std::string::npos) << f;
  }
  EXPECT_EQ(tracks, 6);
  // The tracks of all six wells are in place before the manifests begin, and those are written in
  // well order: A1 succeeds, A2 fails and the four after it are not written. The blocking folder
  // has a manifest's name but is not a regular file, so it is not counted.
  EXPECT_EQ(manifests, 1);
}

// The file-size limit stands in for a disk that fills during a rerun: the
// run fails with the disk's error and the earlier tracks stay whole. An abort
// whose close fails ends the clean-up there, its error raised: the writers
// after it keep their partial files, which the next run truncates.
TEST(PlateRun, AFullDiskFailsTheRerunAndKeepsTheEarlierTracks) {
  Plate p(45);
  ASSERT_EQ(error_of(p.request()), "");
  const auto before = p.files();
  const std::string first = testing::read_text(p.tracks() / "plate__zone__A1.track");
  std::string error;
  {
    // The limit of 16384 bytes holds inside this block and is lifted at its end, before the test
    // reads and compares files.
    testing::FileSizeLimit full(16384);
    error = error_of(p.request());
  }
  // rfind with position 0 can match at the start alone, so this asks whether the message begins
  // with these words.
  EXPECT_EQ(error.rfind("Cannot close ", 0), 0u) << error;
  EXPECT_NE(error.find("File too large"), std::string::npos) << error;
  const std::vector<std::string> wells{"A1", "A2", "A3", "B1", "B2", "B3"};
  // Starts past the last index as a mark for "no well found"; the ASSERT below then stops the test
  // before the loop that depends on it.
  std::size_t failed = wells.size();
  for (std::size_t i = 0; i < wells.size(); ++i)
    if (error.find("plate__zone__" + wells[i] + ".track.partial") != std::string::npos) failed = i;
  ASSERT_LT(failed, wells.size()) << error;
  auto expected = before;
  // Wells before the failing one have been cleaned up, and the failing one's partial file is gone
  // too. If A2 fails, the partial files of A3, B1, B2 and B3 stay: the 12 files of the first run
  // plus 4.
  for (std::size_t i = failed + 1; i < wells.size(); ++i)
    expected.push_back("plate__zone__" + wells[i] + ".track.partial");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(p.files(), expected);
  EXPECT_EQ(testing::read_text(p.tracks() / "plate__zone__A1.track"), first);
}

TEST(PlateRun, AWellNameReadsBackUnchanged) {
  // Both kinds of quotes, a backslash, a line break and letters beyond ASCII in one name: the
  // characters that a Python literal in the track and a JSON string in the manifest have to
  // escape, or have to leave alone.
  const std::string name = "Wé'll \"7\" \\ back\nslash ünd";
  Plate p(6, 1, 1, {960, 640}, {{"W1", name}});
  run_fry_plate_v57_tracking(p.request());
  // A plate with a single well names its files after the video alone, without __zone__ and the
  // well's id.
  const auto rows = pyrepr::parse_sequence(testing::read_text(p.tracks() / "plate.track"));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].find("tracking_arena_name")->as_str(), name);
  const json::Value manifest = json::loads(testing::read_text(p.tracks() / "plate.analysis.json"));
  EXPECT_EQ(manifest["tracking_arena"]["name"], name);
  EXPECT_NE(testing::read_text(p.tracks() / "plate.analysis.json").find("ünd"), std::string::npos);
}

// A grid row int() reads past 64 bits reaches the track and the manifest
// digit for digit, and the track reads back.
TEST(PlateRun, AGridRowPastSixtyFourBitsIsWrittenWhole) {
  Plate p(6, 1, 1);
  json::Value arenas = json::loads(p.task["tracking_arenas_json"].get<std::string>());
  // Both values lie past the signed 64-bit limit of about 9.2e18. The row comes as a float that
  // holds 1e20 exactly. The column comes as text and ends in 1, a digit that a double cannot keep
  // at this size, so a detour through floating point would show.
  arenas[0]["grid"] = json::Value{{"row", 1e20}, {"column", "-100000000000000000001"}};
  p.task["tracking_arenas_json"] = json::dumps(arenas);
  run_fry_plate_v57_tracking(p.request());
  const auto rows = pyrepr::parse_sequence(testing::read_text(p.tracks() / "plate.track"));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(pyrepr::repr(*rows[0].find("well_row")), "100000000000000000000");
  EXPECT_EQ(pyrepr::repr(*rows[5].find("well_column")), "-100000000000000000001");
  const std::string manifest = testing::read_text(p.tracks() / "plate.analysis.json");
  // The comma in the searched text ends the number, so extra digits or an added ".0" would not
  // match.
  EXPECT_NE(manifest.find("\"row\": 100000000000000000000,"), std::string::npos);
  EXPECT_NE(manifest.find("\"column\": -100000000000000000001,"), std::string::npos);
}

TEST(PlateManifest, CoverageContractHashesAndText) {
  ManifestInput in;
  // The contract hashes are valid JSON but a list, not an object, and have to come out as an empty
  // object. The project id is a number and stays one.
  in.task = json::Value{{"scenario_contract_hashes_json", "[1]"}, {"project_ident", 7}};
  in.well = Well{"A1", "A1", nullptr, 2, "circle", {0, 0, 10, 10}};
  in.track_path = "/x/v__zone__A1.track";
  in.frame_count = 3;
  in.valid_frames = 1;
  in.fps = 30.0;
  in.counts = json::Value{{"unknown", 4}};
  in.transform = frame_transform(960, 640);
  in.detector_fps = 30.0;
  json::Value doc = manifest_document(in);
  // The last digits fix the order of the arithmetic: 1 / 3 * 100 prints as 33.33333333333333,
  // while 100 * 1 / 3 would print as 33.333333333333336.
  EXPECT_EQ(json::python_float_repr(doc["tracking"]["valid_coverage_pct"].get<double>()), "33.33333333333333");
  EXPECT_EQ(doc["scenario_package"]["contract_sha256"], json::Value::object());
  EXPECT_EQ(doc["project_id"], 7);
  EXPECT_EQ(doc["tracking"]["unknown_frames"], 4);
  // The counts hold `unknown` alone, so a counter that was never raised is written as 0 and not
  // left out.
  EXPECT_EQ(doc["tracking"]["segment_breaks"], 0);
  EXPECT_TRUE(doc["tracking_arena"]["row"].is_null());
  // No frames at all gives a coverage of 0.0 instead of a division by zero.
  in.frame_count = 0;
  in.valid_frames = 0;
  EXPECT_EQ(manifest_document(in)["tracking"]["valid_coverage_pct"], 0.0);
  const testing::TempDir dir;
  write_manifest((dir / "m.json").string(), in);
  const std::string text = testing::read_text(dir / "m.json");
  // The document ends with one line break after its closing brace, and whole floats keep their
  // ".0" in the text.
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  EXPECT_NE(text.find("\"fps\": 30.0"), std::string::npos);
  EXPECT_NE(text.find("\"window_seconds\": 30.0"), std::string::npos);
  // A grid row past 64 bits is written digit for digit, as json.dumps writes the int.
  in.well.row = json::whole_number("100000000000000000000");
  write_manifest((dir / "m.json").string(), in);
  EXPECT_NE(testing::read_text(dir / "m.json").find("\"row\": 100000000000000000000,"), std::string::npos);
}

// An FFmpeg stand-in that offers libx264 and prints `version`.
void write_ffmpeg_stub(const stdfs::path& file, const std::string& encode, const std::string& version) {
  // The stub answers the two questions asked before an encode, the version and the list of
  // encoders, and exits. Any other call falls through the case to `encode`, also one that starts
  // with -hide_banner but does not ask for encoders. `encode` is shell text, which each test uses
  // to play its own kind of failure.
  const std::string script = "#!/bin/sh\ncase \"$1\" in\n  -version) echo '" + version +
                             " Copyright (c) stub'; exit 0;;\n  -hide_banner) if [ \"$2\" = -encoders ]; then echo ' "
                             "V..... libx264'; exit 0; fi;;\nesac\n" +
                             encode + "\n";
  testing::write_text(file, script);
  stdfs::permissions(file, stdfs::perms::owner_all);
}

// FFmpeg stand-ins on a test PATH.
struct StubPath {
  // The old PATH stays behind the stub's folder, because the stubs themselves call programs such
  // as cp and sleep. The change holds for the whole process until the destructor puts the old
  // value back, which happens before the folder is removed.
  testing::TempDir dir;
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit StubPath(const std::string& encode, const std::string& version = validated_ffmpeg_version_prefix()) {
    write_ffmpeg_stub(dir / "ffmpeg", encode, version);
    ::setenv("PATH", (dir.str() + ":" + saved).c_str(), 1);
  }
  ~StubPath() { ::setenv("PATH", saved.c_str(), 1); }
};

// The transform is the one for 1920 x 1080, so the plate passed in has to be made at that size.
// The tests that cancel set the callback on the returned request.
PrepareRequest prepare_request(const Plate& p) {
  return {p.task.at("video_path").get<std::string>(), frame_transform(1920, 1080), p.task, p.v2_root(), {}};
}

std::vector<std::string> cache_files(const Plate& p) {
  std::vector<std::string> out;
  const stdfs::path cache = p.dir / "v2" / "cache" / "fry_plate_v57_preprocessing";
  if (stdfs::exists(cache))
    for (const auto& e : stdfs::directory_iterator(cache)) out.push_back(e.path().filename().string());
  return out;
}

TEST(ExactReencode, StubsRefuseFailAndCancel) {
  // Every text starts with an empty prefix, so an empty one would make the version check below
  // accept the stub it has to refuse.
  ASSERT_FALSE(validated_ffmpeg_version_prefix().empty());
  Plate p(6, 1, 1, {1920, 1080});
  {
    // This stub's encode would succeed; the version alone has to rule it out, before any encode is
    // tried.
    StubPath stub("exit 0", "ffmpeg version 0.0-other");
    EXPECT_EQ(testing::failure_of([&] { prepare_exact_detector_video(prepare_request(p)); }),
              "fry_plate_v57_exact_libx264_preprocessor_unavailable");
  }
  {
    // The encoder says nothing, so the exit code goes into the message. In the next case it writes
    // to stderr, and that text takes the place of the code 3.
    StubPath stub("exit 1");
    EXPECT_EQ(testing::failure_of([&] { prepare_exact_detector_video(prepare_request(p)); }),
              "fry_plate_v57_exact_preprocessing_failed: ffmpeg_exit_1");
    EXPECT_TRUE(cache_files(p).empty());
  }
  {
    StubPath stub("echo 'bad input' >&2; exit 3");
    EXPECT_EQ(testing::failure_of([&] { prepare_exact_detector_video(prepare_request(p)); }),
              "fry_plate_v57_exact_preprocessing_failed: bad input");
  }
  {
    // The empty loop leaves the last argument, the output path, in $last, and the stub creates
    // that file before it stalls. exec puts sleep in the shell's place, so stopping the started
    // process stops the sleep itself and leaves no child behind.
    StubPath stub("for last; do :; done; : > \"$last\"; exec sleep 30");
    PrepareRequest rq = prepare_request(p);
    int asked = 0;
    // The request is refused from the third question on, and the file the stub has already created
    // must not stay in the cache.
    rq.cancelled = [&] { return ++asked >= 3; };
    try {
      prepare_exact_detector_video(rq);
      ADD_FAILURE() << "not cancelled";
    } catch (const Interrupted& e) {
      EXPECT_STREQ(e.what(), "Zoza-larva plate preprocessing cancelled");
    }
    EXPECT_TRUE(cache_files(p).empty());
  }
  {
    // A prepared video of the wrong size fails the run's contract.
    const stdfs::path small = p.dir / "small.avi";
    write_plate(small, 6, 10.0, {640, 480}, 1, 1);
    // The stub copies a 640 x 480 clip to the output and exits with success, so the encode itself
    // looks fine. The run has to notice that the picture is not 960 x 640, and does so before it
    // creates the track folder.
    StubPath stub("for last; do :; done; cp '" + small.string() + "' \"$last\"");
    EXPECT_EQ(error_of(p.request()), "fry_plate_v57_prepared_video_contract_invalid");
    EXPECT_FALSE(stdfs::exists(p.tracks()));
  }
}

TEST(ExactReencode, VersionLineEndsAtAnyLineBreak) {
  const testing::TempDir dir;
  const stdfs::path stub = dir / "ffmpeg";
  // Beside the plain line feed these are the carriage return, the vertical tab, the record
  // separator and, in UTF-8, the next-line character and the line and paragraph separators. The
  // spaces around the version text are trimmed as well.
  for (const std::string brk : {"\n", "\r", "\x0b", "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    write_ffmpeg_stub(stub, "exit 0", "  ffmpeg version 9 " + brk + "rest");
    EXPECT_EQ(ffmpeg_version(stub.string()), "ffmpeg version 9") << ::testing::PrintToString(brk);
  }
  write_ffmpeg_stub(stub, "exit 0", "ffmpeg version 9\xC2\xA0x");  // no break space: not a line end
  EXPECT_EQ(ffmpeg_version(stub.string()), "ffmpeg version 9\xC2\xA0x Copyright (c) stub");
}

TEST(ExactReencode, CandidatesDifferingOnlyInLetterCaseAreQueriedOnce) {
  Plate p(6, 1, 1, {1920, 1080});
  StubPath stub("exit 1");
  PrepareRequest rq = prepare_request(p);
  rq.task["ffmpeg_path"] = (stub.dir / "missing" / "ffmpeg").string();  // skipped: only the search path is tried
  // The stub's own exit code in the message shows that the one on the search path was really run.
  EXPECT_EQ(testing::failure_of([&] { prepare_exact_detector_video(rq); }),
            "fry_plate_v57_exact_preprocessing_failed: ffmpeg_exit_1");
  // The configured program fails the version check; the one on the search
  // path differs from it only in letter case beyond ASCII ("\xC3\x9F", sharp s, folds to "ss").
  for (const auto& [configured, on_path] : {std::pair{"\xC3\x89", "\xC3\xA9"}, std::pair{"\xC3\x9F", "SS"}}) {
    const stdfs::path a = stub.dir / configured, b = stub.dir / on_path;
    stdfs::create_directories(a);
    stdfs::create_directories(b);
    write_ffmpeg_stub(a / "ffmpeg", "exit 1", "ffmpeg version 0.0-other");
    // This stub would pass the version check and then fail with ffmpeg_exit_1. The expected answer
    // is "unavailable" instead, which shows that it counted as the same candidate as the
    // configured one and was not asked. PATH is rebuilt from `saved`, because the first stub's
    // folder would offer another valid program.
    write_ffmpeg_stub(b / "ffmpeg", "exit 1", validated_ffmpeg_version_prefix());
    ::setenv("PATH", (b.string() + ":" + stub.saved).c_str(), 1);
    rq.task["ffmpeg_path"] = (a / "ffmpeg").string();
    EXPECT_EQ(testing::failure_of([&] { prepare_exact_detector_video(rq); }),
              "fry_plate_v57_exact_libx264_preprocessor_unavailable")
        << on_path;
  }
}

TEST(ExactReencode, AManifestThatCannotBeMovedIntoPlaceLeavesItsTemporarySibling) {
  Plate p(6, 1, 1, {1920, 1080});
  StubPath stub("for last; do :; done; echo video > \"$last\"");
  const PrepareRequest rq = prepare_request(p);
  const std::string version = validated_ffmpeg_version_prefix() + " Copyright (c) stub";
  // This repeats the cache key: the hash of the source's hash, the filter graph, the encoder and
  // the version line, joined by line breaks. It has to agree byte for byte with the key the code
  // computes, or the folder below would block nothing. A change to any of the four parts gives a
  // new entry.
  const std::string key = sha256_hex(sha256_file_hex(rq.source) + "\n" + exact_filter_graph(rq.transform) + "\n" +
                                     FRAME_PREPROCESSING_ENCODER + "\n" + version);
  // A non-empty folder where the manifest goes makes the last move fail.
  const stdfs::path cache = p.dir / "v2" / "cache" / "fry_plate_v57_preprocessing";
  stdfs::create_directories(cache / (key + ".json") / "x");
  EXPECT_NE(testing::failure_of([&] { prepare_exact_detector_video(rq); }), "");
  auto files = cache_files(p);
  std::sort(files.begin(), files.end());
  // The video was moved into place before the manifest, so it stays under its final name, and the
  // manifest's text waits in the .partial file beside the blocking folder.
  EXPECT_EQ(files, (std::vector<std::string>{key + ".json", key + ".json.partial", key + ".mp4"}));
}

TEST(ExactReencode, FfmpegGetsAbsolutePathsSoANameIsNeverAProtocol) {
  Plate p(6, 1, 1, {1920, 1080});
  const stdfs::path odd = p.dir / "concat:plate.avi";
  stdfs::copy_file(p.task.at("video_path").get<std::string>(), odd);
  const stdfs::path seen = p.dir / "argv.txt";
  // Writes each argument of the encode call on a line of its own. The version and encoder
  // questions exit before this part of the stub, so they add no lines.
  StubPath stub("for a; do echo \"$a\" >> '" + seen.string() + "'; done; exit 1");
  const stdfs::path before = stdfs::current_path();
  // The relative name is valid only from the plate's folder. The old working directory comes back
  // before the checks, so that a failed ASSERT cannot leave later tests in a folder that is about
  // to be removed.
  stdfs::current_path(p.dir.str());
  PrepareRequest rq = prepare_request(p);
  rq.source = "concat:plate.avi";
  EXPECT_NE(testing::failure_of([&] { prepare_exact_detector_video(rq); }), "");
  stdfs::current_path(before);
  std::ifstream in(seen);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_EQ(args.size(), 24u);
  // Left as it was given, "concat:" would be read by FFmpeg as a protocol. Argument 5 is the input
  // and has to be the full path; the last of the 24 is the output and has to start at the root.
  EXPECT_EQ(args[5], odd.string());
  EXPECT_EQ(args[23].front(), '/');
}

TEST(ExactReencode, RealFfmpegEncodesOnceAndRepairsABrokenEntry) {
  Plate p(8, 1, 2, {1920, 1080});
  const PrepareRequest rq = prepare_request(p);
  // This needs a real FFmpeg with the accepted version and libx264 on the search path; there is no
  // stub in this test.
  const PreparedVideo first = prepare_exact_detector_video(rq);
  EXPECT_FALSE(first.cache_hit);
  EXPECT_EQ(first.filter_graph, "scale=960:540:flags=lanczos,pad=960:640:0:50:black");
  EXPECT_EQ(first.source_sha256, sha256_file_hex(rq.source));
  EXPECT_EQ(first.encoder, "libx264_veryfast_crf16_yuv420p_v1");
  cv::VideoCapture prepared(first.path);
  EXPECT_EQ(prepared.get(cv::CAP_PROP_FRAME_WIDTH), 960);
  // All eight frames have to survive the encode, because tracks are kept by frame number.
  EXPECT_EQ(prepared.get(cv::CAP_PROP_FRAME_COUNT), 8);
  const auto written = stdfs::last_write_time(first.path);
  const PreparedVideo second = prepare_exact_detector_video(rq);
  EXPECT_TRUE(second.cache_hit);
  EXPECT_EQ(second.prepared_sha256, first.prepared_sha256);
  // A hit must not write: the same hash could also come from encoding again, the unchanged file
  // time could not.
  EXPECT_EQ(stdfs::last_write_time(first.path), written);
  EXPECT_EQ(cache_files(p).size(), 2u);
  // Cuts off the four characters of ".mp4"; the manifest has the same name with .json.
  const json::Value manifest = json::loads(fs::read_file(first.path.substr(0, first.path.size() - 4) + ".json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "source_sha256", "prepared_sha256", "filter_graph", "encoder",
                                            "ffmpeg_version"}));
  // Text that is not JSON, JSON that is not an object, and an object without the needed fields
  // each count as no entry. The video is encoded again and the manifest replaced, so the next
  // round starts from a good entry. The key does not change, which is why two files remain at the
  // end.
  for (const std::string broken : {"not json", "[1]", "{\"schema\": 1}"}) {
    fs::atomic_write(first.path.substr(0, first.path.size() - 4) + ".json", broken);
    EXPECT_FALSE(prepare_exact_detector_video(rq).cache_hit) << broken;
  }
  EXPECT_EQ(cache_files(p).size(), 2u);
}

}  // namespace
}  // namespace zorvela
