// The non-causal background model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <atomic>
#include <thread>

#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "larva_plate_runtime/background.h"
#include "testing/support.h"

namespace zorvela::larva_plate {
namespace {

using Frames = std::vector<std::int32_t>;

TEST(LarvaPlateBackground, WorkedSampleAndAnchorValues) {
  const Frames first750 = {0, 26, 52, 79, 105, 131, 158, 184, 210, 237, 263, 289, 316, 342, 368};
  EXPECT_EQ(background_sample_indices(20, 750, 25), first750);
  EXPECT_EQ(evenly_spaced_frames(0, 749, 10), (Frames{0, 83, 166, 249, 332, 416, 499, 582, 665, 749}));
  const Frames a24 = evenly_spaced_frames(20, 729, 24);
  EXPECT_EQ(a24.size(), 24u);
  EXPECT_EQ((Frames{a24[0], a24[1], a24[2], a24[3], a24[22], a24[23]}), (Frames{20, 50, 81, 112, 698, 729}));
  const Frames a40 = evenly_spaced_frames(20, 729, 40);
  EXPECT_EQ((Frames{a40[0], a40[1], a40[2], a40[38], a40[39]}), (Frames{20, 38, 56, 710, 729}));
  const Frames s9000 = background_sample_indices(180, 9000, 30);
  EXPECT_EQ(s9000.front(), 0);
  EXPECT_EQ(s9000[1], 42);
  EXPECT_EQ(s9000.back(), 588);
  const Frames s90000 = background_sample_indices(1800, 90000, 25);
  EXPECT_EQ(s90000.front(), 1425);
  EXPECT_EQ(s90000.back(), 2125);
  const Frames far = background_sample_indices(46107, 90000, 25);
  EXPECT_EQ(far.front(), 45732);
  EXPECT_EQ(far.back(), 46432);
  EXPECT_EQ(background_sample_indices(20, 42, 25), (Frames{0, 2, 5, 8, 10, 13, 16, 19, 21, 24, 27, 30, 32, 35, 38}));
  EXPECT_EQ(background_sample_indices(1, 4, 25), (Frames{0, 2, 3}));
  EXPECT_EQ(background_sample_indices(2, 4, 25), (Frames{0, 1, 3}));
  EXPECT_EQ(background_sample_indices(500, 1000, 0.1).size(), 4u);
  for (const auto& [frame, count, fps] : std::vector<std::tuple<int, int, double>>{{1, 3, 25}, {500, 1000, 0.0}}) {
    try {
      background_sample_indices(frame, count, fps);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "fry_plate_background_frames_unavailable");
    }
  }
  // A rate that is no number is a bad value, an infinite one an overflow; a
  // huge finite rate covers the whole video.
  EXPECT_THROW(background_sample_indices(500, 1000, std::nan("")), InvalidValue);
  EXPECT_THROW(background_sample_indices(500, 1000, HUGE_VAL), std::overflow_error);
  EXPECT_THROW(background_sample_indices(500, 1000, -HUGE_VAL), std::overflow_error);
  const Frames whole = evenly_spaced_frames(0, 999, 16);
  EXPECT_EQ(background_sample_indices(500, 1000, 1e300), Frames(whole.begin(), whole.end() - 1));
}

TEST(LarvaPlateBackground, NearestAnchor) {
  const Frames anchors{20, 50, 81};
  const std::vector<std::pair<int, std::size_t>> rows{{0, 0}, {35, 0}, {36, 1}, {50, 1}, {1000, 2}};
  for (const auto& [frame, index] : rows) EXPECT_EQ(nearest_anchor(frame, anchors), index) << frame;
}

TEST(LarvaPlateBackground, GhostsGoAndLightingStays) {
  std::vector<cv::Mat> local(4, cv::Mat(640, 960, CV_8U, cv::Scalar(120)));
  for (auto& l : local) l = l.clone();
  const auto same = suppress_background_ghosts(local);
  for (std::size_t i = 0; i < local.size(); ++i) EXPECT_EQ(cv::countNonZero(same[i] != local[i]), 0);
  local[1](cv::Rect(300, 200, 3, 3)).setTo(20);  // a still larva held by one window
  local[2] += cv::Scalar(20);                    // a brighter window
  const auto cleaned = suppress_background_ghosts(local);
  EXPECT_NEAR(cleaned[1].at<std::uint8_t>(201, 301), 120, 1.5);
  EXPECT_NEAR(cleaned[2].at<std::uint8_t>(10, 10), 140, 1.0);
  EXPECT_NEAR(cleaned[2].at<std::uint8_t>(320, 480), 140, 1.0);
}

TEST(LarvaPlateBackground, NormalizedQuantileAndShiftedMaster) {
  cv::Mat reference(40, 40, CV_8U, cv::Scalar(100));
  const Box box{10, 10, 30, 30};
  cv::Mat darker = reference - cv::Scalar(10);
  EXPECT_EQ(cv::countNonZero(normalized_quantile(reference, {reference, darker}, box) != 100), 0);
  cv::Mat textured(40, 40, CV_8U);
  cv::randu(textured, 50, 200);
  EXPECT_EQ(cv::countNonZero(normalized_quantile(textured, {textured}, box) != textured(cv::Rect(10, 10, 20, 20))), 0);

  cv::Mat master(40, 40, CV_8U, cv::Scalar(230)), baseline(40, 40, CV_8U, cv::Scalar(50));
  const std::vector<Box> boxes{{10, 10, 30, 30}, {20, 20, 35, 35}};
  const cv::Mat same = shifted_master_background(master, baseline, master, boxes);
  EXPECT_EQ(same.at<std::uint8_t>(15, 15), 230);
  EXPECT_EQ(same.at<std::uint8_t>(2, 2), 50);
  const cv::Mat brighter = shifted_master_background(master + cv::Scalar(30), baseline, master, boxes);
  EXPECT_EQ(brighter.at<std::uint8_t>(15, 15), 255);  // clipped
  cv::Mat stepped = master.clone();
  stepped(cv::Rect(20, 20, 15, 15)).setTo(100);
  const cv::Mat later = shifted_master_background(master, baseline, stepped, boxes);
  EXPECT_EQ(later.at<std::uint8_t>(25, 25), 230);  // the later well's shift fills the overlap
}

// OpenCV's pool as a pool of four that hands each stripe to a fresh thread
// and counts the stripes it was given.
class CountingPool : public cv::parallel::ParallelForAPI {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    stripes += tasks;
    std::vector<std::thread> threads;
    for (int t = 0; t < tasks; ++t) threads.emplace_back([=] { body(t, t + 1, data); });
    for (auto& t : threads) t.join();
  }
  int getThreadNum() const override { return 0; }
  int getNumThreads() const override { return 4; }
  int setNumThreads(int) override { return 4; }
  const char* getName() const override { return "counting"; }
  std::atomic<int> stripes{0};
};

// The master and the shifted master go well after well on the caller's
// thread, however many threads OpenCV's pool has.
TEST(LarvaPlateBackground, MasterAndShiftedMasterStayOnTheCallersThread) {
  cv::RNG rng(5);
  std::vector<cv::Mat> samples(3, cv::Mat(120, 160, CV_8U));
  for (auto& s : samples) {
    s = cv::Mat(120, 160, CV_8U);
    rng.fill(s, cv::RNG::UNIFORM, 0, 256);
  }
  std::vector<Box> boxes;
  for (int y = 0; y < 120; y += 30)
    for (int x = 0; x < 160; x += 40) boxes.push_back({x, y, x + 40, y + 30});
  const cv::Mat master = master_background(samples[0], samples, boxes);
  const cv::Mat shifted = shifted_master_background(samples[1], samples[2], master, boxes);

  const int before = cv::getNumThreads();
  const auto pool = std::make_shared<CountingPool>();
  cv::parallel::setParallelForBackend(pool);
  cv::setNumThreads(4);
  const cv::Mat pooled_master = master_background(samples[0], samples, boxes);
  const cv::Mat pooled_shifted = shifted_master_background(samples[1], samples[2], master, boxes);
  cv::parallel::setParallelForBackend(std::shared_ptr<cv::parallel::ParallelForAPI>(), false);
  cv::setNumThreads(before);
  EXPECT_EQ(pool->stripes, 0);
  EXPECT_EQ(cv::countNonZero(pooled_master != master), 0);
  EXPECT_EQ(cv::countNonZero(pooled_shifted != shifted), 0);
}

// Shifting only the wells that reach a chosen set, or taking the chosen
// wells' boxes alone, gives the whole shifted master inside those boxes,
// overlapping boxes included (there the later well wins in all).
TEST(LarvaPlateBackground, ShiftedMasterOfSomeWellsMatchesInTheirBoxes) {
  cv::RNG rng(11);
  cv::Mat master(120, 160, CV_8U), baseline(120, 160, CV_8U), current(120, 160, CV_8U);
  rng.fill(master, cv::RNG::UNIFORM, 0, 256);
  rng.fill(baseline, cv::RNG::UNIFORM, 0, 256);
  rng.fill(current, cv::RNG::UNIFORM, 0, 256);
  const std::vector<Box> boxes{{0, 0, 40, 40},   {30, 10, 70, 50},  {80, 0, 120, 40}, {110, 30, 160, 80},
                               {0, 60, 40, 100}, {45, 70, 90, 120}, {60, 40, 100, 75}};
  const cv::Mat whole = shifted_master_background(current, baseline, master, boxes);
  for (const std::vector<std::size_t>& chosen :
       std::vector<std::vector<std::size_t>>{{}, {0}, {1}, {2, 4}, {5}, {6}, {0, 1, 2, 3, 4, 5, 6}}) {
    const std::vector<std::size_t> reaching = wells_reaching(boxes, chosen);
    EXPECT_TRUE(std::is_sorted(reaching.begin(), reaching.end()));
    const cv::Mat some = shifted_master_background(current, baseline, master, boxes, reaching);
    const std::vector<cv::Mat> crops = shifted_master_in_boxes(current, baseline, master, boxes, chosen);
    ASSERT_EQ(crops.size(), chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const std::size_t i = chosen[k];
      const cv::Rect r(boxes[i][0], boxes[i][1], boxes[i][2] - boxes[i][0], boxes[i][3] - boxes[i][1]);
      EXPECT_EQ(cv::countNonZero(some(r) != whole(r)), 0) << i;
      ASSERT_EQ(crops[k].size(), r.size()) << i;
      EXPECT_EQ(cv::countNonZero(crops[k] != whole(r)), 0) << i;
    }
  }
  EXPECT_EQ(wells_reaching(boxes, {1}), (std::vector<std::size_t>{0, 1, 6}));
  EXPECT_EQ(wells_reaching(boxes, {4}), (std::vector<std::size_t>{4}));
  EXPECT_EQ(wells_reaching(boxes, {5}), (std::vector<std::size_t>{5, 6}));
  // Only the chosen wells move: elsewhere the baseline stays.
  const cv::Mat one = shifted_master_background(current, baseline, master, boxes, {4});
  EXPECT_EQ(cv::countNonZero(one(cv::Rect(120, 90, 40, 30)) != baseline(cv::Rect(120, 90, 40, 30))), 0);
}

// A reader over a synthetic plate clip whose metadata may claim more frames
// than it holds; reads past `frames` or at `failing` fail. With `own_levels`
// every frame has a brightness of its own (so the medians show which frames
// were read).
class ClipReader : public VideoReader {
 public:
  ClipReader(int frames, int claimed, int failing = -1, bool own_levels = false, int seek_slip = 0)
      : frames_(frames), claimed_(claimed), failing_(failing), own_levels_(own_levels), seek_slip_(seek_slip) {}
  bool seek(std::int64_t frame) override {
    // A seek that slips lands that many frames further on, past the start
    // (as some decoders' seeks to a time do).
    position_ = frame > 0 && frame != position_ ? frame + seek_slip_ : frame;
    return true;
  }
  bool read(cv::Mat& bgr) override {
    if (position_ >= frames_ || position_ == failing_) return false;
    ++decoded_;
    const double level = own_levels_ ? 60 + static_cast<double>((position_ * 37) % 151) : 150;
    const double larva = own_levels_ ? 10 : 30;
    bgr = cv::Mat(120, 160, CV_8UC3, cv::Scalar(level, level, level));
    const int x = 20 + static_cast<int>(position_ % 100);
    cv::circle(bgr, {x, 60}, 3, cv::Scalar(larva, larva, larva), cv::FILLED);  // a moving larva
    ++position_;
    return true;
  }
  double frame_count() const override { return claimed_; }
  double fps() const override { return 2; }
  double width() const override { return 160; }
  double height() const override { return 120; }
  int decoded() const { return decoded_; }  // frames given

 private:
  std::int64_t frames_, claimed_, failing_, position_ = 0;
  int decoded_ = 0;
  bool own_levels_;
  int seek_slip_;
};

TEST(LarvaPlateBackground, PreparationAndAShortVideo) {
  const FrameTransform t = frame_transform(160, 120);
  const std::vector<Box> boxes{{10, 10, 150, 110}};
  ClipReader reader(90, 90);
  const Backgrounds b = prepare_backgrounds(reader, 90, 2, t, boxes, 1);
  EXPECT_EQ(b.anchors.size(), 24u);
  EXPECT_EQ(b.backgrounds.size(), 24u);
  EXPECT_EQ(b.sample_indices.back(), 89);
  // The moving larva is gone from the backgrounds and the master.
  EXPECT_NEAR(b.backgrounds[0].at<std::uint8_t>(60, 40), 150, 2);
  EXPECT_NEAR(b.master.at<std::uint8_t>(60, 40), 150, 2);
  EXPECT_EQ(b.master.at<std::uint8_t>(600, 900), 0);  // outside the picture the canvas is black
  // Metadata one frame long: the frame before stands in for the last sample.
  // At 1 frame per second no anchor window reaches the last frame; only the full-video sample does.
  ClipReader full_reader(90, 90);
  const Backgrounds f = prepare_backgrounds(full_reader, 90, 1, t, boxes, 1);
  ClipReader short_reader(89, 90);
  const Backgrounds s = prepare_backgrounds(short_reader, 90, 1, t, boxes, 1);
  EXPECT_EQ(s.sample_indices.back(), 89);
  EXPECT_EQ(cv::countNonZero(s.master != f.master), 0);
  // Any other failed read still fails.
  ClipReader broken(90, 90, 30);
  try {
    prepare_backgrounds(broken, 90, 2, t, boxes, 1);
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not read fish-larva plate frame 30");
  }
}

// A clip of the canvas's own size, each frame its own; reads at `failing` fail.
class CanvasClip : public VideoReader {
 public:
  explicit CanvasClip(int failing = -1) : failing_(failing) {}
  bool seek(std::int64_t frame) override {
    position_ = frame;
    return true;
  }
  bool read(cv::Mat& bgr) override {
    if (position_ >= kFrames || position_ == failing_) return false;
    // Colours of their own at every pixel and a moving larva: each frame its own.
    bgr.create(640, 960, CV_8UC3);
    const int p = static_cast<int>(position_);
    for (int y = 0; y < bgr.rows; ++y)
      for (int x = 0; x < bgr.cols; ++x)
        bgr.at<cv::Vec3b>(y, x) =
            cv::Vec3b(static_cast<std::uint8_t>((x * 7 + p * 11) % 256), static_cast<std::uint8_t>((y * 5 + x) % 256),
                      static_cast<std::uint8_t>((x + y + p * 3) % 256));
    cv::circle(bgr, {100 + p * 20, 300}, 6, cv::Scalar::all(5), cv::FILLED);
    ++position_;
    return true;
  }
  double frame_count() const override { return kFrames; }
  double fps() const override { return 2; }
  double width() const override { return 960; }
  double height() const override { return 640; }
  static constexpr int kFrames = 12;

 private:
  std::int64_t failing_, position_ = 0;
};

// A sample frame that does not read fails the preparation.
TEST(LarvaPlateBackground, ASampleFrameThatDoesNotReadFailsThePreparation) {
  const FrameTransform t = frame_transform(960, 640);
  const std::vector<Box> boxes{{10, 10, 950, 630}};
  CanvasClip broken(5);
  EXPECT_EQ(testing::failure_of<std::runtime_error>(
                [&] { prepare_backgrounds(broken, CanvasClip::kFrames, 2, t, boxes, 1); }),
            "Could not read fish-larva plate frame 5");
}

// The clip above whose last frame shows the one before it.
class LastRepeated : public ClipReader {
 public:
  LastRepeated() : ClipReader(90, 90) {}
  bool seek(std::int64_t frame) override { return ClipReader::seek(frame == 89 ? 88 : frame); }
};

TEST(LarvaPlateBackground, StandInForAMissingLastFrame) {
  const FrameTransform t = frame_transform(160, 120);
  const std::vector<Box> boxes{{10, 10, 150, 110}};
  // At 1 frame per second only the full-video sample reaches the last frame;
  // at 2 and 5 the anchors' windows do as well.
  for (const double fps : {1.0, 2.0, 5.0}) {
    ClipReader short_reader(89, 90);
    LastRepeated repeated;
    const Backgrounds s = prepare_backgrounds(short_reader, 90, fps, t, boxes, 1);
    const Backgrounds r = prepare_backgrounds(repeated, 90, fps, t, boxes, 1);
    ASSERT_EQ(s.backgrounds.size(), r.backgrounds.size()) << fps;
    for (std::size_t k = 0; k < s.backgrounds.size(); ++k)
      EXPECT_EQ(cv::countNonZero(s.backgrounds[k] != r.backgrounds[k]), 0) << fps << " " << k;
    EXPECT_EQ(cv::countNonZero(s.master != r.master), 0) << fps;
  }
}

// The clip above, noting every frame it is asked to seek to.
class SeekLog : public ClipReader {
 public:
  using ClipReader::ClipReader;
  bool seek(std::int64_t frame) override {
    seeks.push_back(frame);
    return ClipReader::seek(frame);
  }
  std::vector<std::int64_t> seeks;
};

// Each anchor's samples are read in turn, then the full-video samples, each a
// seek and a read: a frame in two windows is read twice, none is held over.
TEST(LarvaPlateBackground, EveryAnchorReadsItsOwnSamples) {
  const FrameTransform t = frame_transform(160, 120);
  const std::vector<Box> boxes{{10, 10, 150, 110}};
  SeekLog four(4, 4);
  prepare_backgrounds(four, 4, 25.0, t, boxes, 6);
  EXPECT_EQ(four.seeks, (std::vector<std::int64_t>{0, 2, 3, 0, 1, 3, 0, 1, 2, 3}));
  SeekLog clip(90, 90);
  const Backgrounds b = prepare_backgrounds(clip, 90, 2, t, boxes, 1);
  std::vector<std::int64_t> expected;
  for (const auto anchor : b.anchors)
    for (const auto index : background_sample_indices(anchor, 90, 2)) expected.push_back(index);
  expected.insert(expected.end(), b.sample_indices.begin(), b.sample_indices.end());
  EXPECT_EQ(clip.seeks, expected);
  EXPECT_EQ(clip.decoded(), static_cast<int>(expected.size()));
}

TEST(LarvaPlateBackground, AnchorCounts) {
  const FrameTransform t = frame_transform(160, 120);
  for (const auto& [frames, wells, anchors] :
       std::vector<std::tuple<int, int, std::size_t>>{{4, 6, 2}, {42, 6, 2}, {41, 6, 24}, {80, 25, 40}}) {
    ClipReader reader(frames, frames);
    EXPECT_EQ(prepare_backgrounds(reader, frames, 25, t, {{10, 10, 50, 50}}, wells).anchors.size(), anchors) << frames;
  }
  ClipReader three(3, 3);
  EXPECT_THROW(prepare_backgrounds(three, 3, 25, t, {{10, 10, 50, 50}}, 6), InvalidValue);
}

TEST(LarvaPlateBackground, OpenCvWrittenClip) {
  const testing::TempDir dir;
  const std::string path = (dir / "plate.avi").string();
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 2, cv::Size(160, 120));
    ASSERT_TRUE(writer.isOpened());
    ClipReader source(60, 60);
    for (int i = 0; i < 60; ++i) {
      cv::Mat frame;
      source.seek(i);
      source.read(frame);
      writer.write(frame);
    }
  }
  auto reader = open_video(path);
  ASSERT_TRUE(reader);
  const Backgrounds b = prepare_backgrounds(*reader, static_cast<std::int64_t>(reader->frame_count()), reader->fps(),
                                            frame_transform(160, 120), {{10, 10, 150, 110}}, 1);
  EXPECT_EQ(b.anchors.size(), 20u);  // 60 frames: anchors 20 to 39
  EXPECT_NEAR(b.master.at<std::uint8_t>(60, 70), 150, 4);
}

}  // namespace
}  // namespace zorvela::larva_plate

namespace zorvela::larva_plate {
namespace {

// The cleaning's blur gives OpenCV's floats, byte for byte: the canvas, an
// odd size, one just past the kernel's reach (its border mirrored once),
// and sizes OpenCV's own blur takes (too small for the reach), over values
// of both signs and a plane of one value.
TEST(LarvaPlateBackground, CleaningBlurIsOpenCvsFloats) {
  cv::RNG rng(3);
  for (const cv::Size size : {cv::Size(960, 640), cv::Size(977, 203), cv::Size(50, 60), cv::Size(40, 300)}) {
    for (const double sigma : {BACKGROUND_SIGMA, 3.0}) {
      SCOPED_TRACE(::testing::Message() << size << " sigma " << sigma);
      cv::Mat noise(size, CV_32F);
      rng.fill(noise, cv::RNG::UNIFORM, -120.0, 120.0);
      for (const cv::Mat& src : {noise, cv::Mat(size, CV_32F, cv::Scalar(-7.25))}) {
        cv::Mat expected, got;
        cv::GaussianBlur(src, expected, cv::Size(0, 0), sigma, sigma);
        gaussian_blur_as_opencv(src, got, sigma);
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_EQ(got.type(), expected.type());
        EXPECT_EQ(cv::countNonZero(got != expected), 0);
      }
    }
  }
}

}  // namespace
}  // namespace zorvela::larva_plate
