#include "common/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/cpu_count.h"
#include "common/video_file.h"
#include "moving_clip.h"
#include "testing/support.h"

namespace zorvela::video {
namespace {

using test_clips::plain_read;

std::string write_clip(const testing::TempDir& dir, int frames) {
  return test_clips::write_moving_clip((dir / "clip.avi").string(), frames);
}

using test_clips::same_pixels;

TEST(SeekToFrame, GivesTheFrameASeekGivesFromAnyPlace) {
  testing::TempDir dir;
  const std::string path = write_clip(dir, 20);
  const auto expected = plain_read(path);
  ASSERT_EQ(expected.size(), 20u);
  struct Case {
    int read_first;       // frames read before the step
    bool position_known;  // else the caller passes -1
    int target, max_grabs;
  };
  // Forward by grabs (one, several, exactly the limit), forward past the
  // limit, onto the next frame, backward, and from an unknown place.
  const Case cases[] = {{0, true, 1, 24},  {3, true, 9, 24},  {3, true, 7, 4},   {3, true, 8, 4},   {5, true, 5, 24},
                        {12, true, 2, 24}, {12, true, 12, 0}, {6, false, 9, 24}, {0, true, 19, 24}, {19, true, 0, 24}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.read_first << " -> " << k.target << " within " << k.max_grabs);
    cv::VideoCapture capture(path);
    cv::Mat frame;
    for (int i = 0; i < k.read_first; ++i) ASSERT_TRUE(capture.read(frame));
    std::int64_t position = k.position_known ? k.read_first : -1;
    EXPECT_TRUE(seek_to_frame(capture, position, k.target, k.max_grabs));
    EXPECT_EQ(position, k.target);
    ASSERT_TRUE(capture.read(frame));
    EXPECT_TRUE(same_pixels(frame, expected[static_cast<std::size_t>(k.target)]));
  }
}

// The key frames come from the packets alone: an MJPG clip's every frame, an
// H.264 clip's (when the encoder is there) the first and a few more, each of
// which a seek from past it reads exactly; nothing for a missing file or a
// folder.
TEST(KeyFrames, FromThePacketsOfTheFile) {
  testing::TempDir dir;
  const KeyFrames every = key_frames(write_clip(dir, 20));
  EXPECT_EQ(every.packets, 20);
  ASSERT_EQ(every.keys.size(), 20u);
  for (std::int64_t i = 0; i < 20; ++i) EXPECT_EQ(every.keys[std::size_t(i)], i);
  // Four scenes of a moving square: the encoder starts each with a key frame.
  const std::string h264 = (dir / "clip.mp4").string();
  {
    cv::VideoWriter writer(h264, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25.0, cv::Size(160, 120));
    cv::Mat frame(120, 160, CV_8UC3);
    for (int i = 0; i < 100 && writer.isOpened(); ++i) {
      frame.setTo(cv::Scalar(60 * (i / 25), 200 - 50 * (i / 25), 100));
      cv::rectangle(frame, cv::Rect(i % 25 * 5, 40, 20, 20), cv::Scalar(255, 255, 255), cv::FILLED);
      writer.write(frame);
    }
  }
  const auto frames = plain_read(h264);
  if (frames.size() == 100) {
    const KeyFrames some = key_frames(h264);
    EXPECT_EQ(some.packets, 100);
    ASSERT_GE(some.keys.size(), 2u);
    EXPECT_LT(some.keys.size(), 50u);
    EXPECT_EQ(some.keys.front(), 0);
    for (const std::int64_t key : some.keys) {
      cv::VideoCapture capture;
      ASSERT_TRUE(open_video_file(capture, h264));
      std::int64_t position = -1;
      const std::int64_t target = std::min<std::int64_t>(99, key + kSeekLead + 2);
      ASSERT_TRUE(seek_to_frame(capture, position, target, 0));
      cv::Mat frame;
      ASSERT_TRUE(capture.read(frame));
      EXPECT_TRUE(same_pixels(frame, frames[std::size_t(target)])) << "after the key frame at " << key;
    }
  }
  EXPECT_EQ(key_frames((dir / "missing.avi").string()).packets, 0);
  EXPECT_TRUE(key_frames(dir.path().string()).keys.empty());
}

// A clip read whole in runs: at most nine, all the processors but two, and
// each at least kLeastRunFrames long (its seek decodes kSeekLead frames and
// its check's frame more); one for a clip that is missing or too short.
TEST(WholeClipRuns, EachRunLongEnoughToPayForItsSeek) {
  struct Case {
    std::int64_t frames;
    int processors, runs;
  };
  const Case cases[] = {
      {300, 15, 5}, {1000, 15, 9}, {1000, 4, 2}, {1000, 1, 1}, {459, 15, 9}, {458, 15, 8},
      {102, 15, 2}, {101, 15, 1},  {51, 15, 1},  {20, 15, 1},  {0, 15, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(key_frame_clip_runs(c.frames, c.processors), c.runs) << c.frames << " frames, " << c.processors;
  testing::TempDir dir;
  EXPECT_EQ(whole_clip_runs(write_clip(dir, 20), 20), 1);
  EXPECT_EQ(whole_clip_runs(write_clip(dir, 102), 102), key_frame_clip_runs(102, hardware_threads()));
  // A clip shorter than the frames asked for is read straight through.
  EXPECT_EQ(whole_clip_runs(write_clip(dir, 102), 300), 1);
  EXPECT_EQ(whole_clip_runs((dir / "missing.avi").string(), 300), 1);
}

// A clip of frames each coded on its own, whose seeks decode nothing before
// their frame: at most twelve runs, all the processors but two, each at
// least kLeastIntraRunFrames long.
TEST(IntraClipRuns, MoreRunsWhereSeeksCostNoDecoding) {
  struct Case {
    std::int64_t frames;
    int processors, runs;
  };
  const Case cases[] = {{300, 15, 12}, {300, 8, 6}, {1000, 15, 12}, {1000, 1, 1}, {240, 15, 10},
                        {47, 15, 1},   {48, 15, 2}, {20, 15, 1},    {0, 15, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(intra_clip_runs(c.frames, c.processors), c.runs) << c.frames << " frames, " << c.processors;
}

TEST(SeekRunStarts, SeekOnlyWhereItSkipsDecoding) {
  const std::vector<std::int64_t> spread = {0, 33, 66, 99, 132, 165, 199}, even = {0, 49, 99, 149, 199, 249, 299};
  std::vector<std::int64_t> every(300);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = std::int64_t(i);
  struct Case {
    const char* what;
    std::vector<std::int64_t> samples, keys;
    std::int64_t min_skip;
    std::vector<std::size_t> starts;
  };
  const Case cases[] = {
      // 99's seek decodes from 0, 132's and 165's from 90, before the sample
      // ahead of them; 199's from 180, 14 frames past 166.
      {"keys every 90 frames", spread, {0, 90, 180}, 8, {0, 6}},
      {"a larger skip asked for", spread, {0, 90, 180}, 15, {0}},
      {"a lone first key", spread, {0}, 8, {0}},
      {"a key right after the sample before", even, {0, 250}, 8, {0}},
      {"every frame a key", even, every, 8, {0, 1, 2, 3, 4, 5, 6}},
      {"a key within the seek's lead", {0, 20}, {0, 10}, 8, {0}},
      {"a key before the seek's lead", {0, 50}, {0, 30}, 8, {0, 1}},
      {"a skip of exactly the least", {0, 21, 60}, {0, 30}, 8, {0, 2}},
      {"a skip just short of it", {0, 23, 60}, {0, 30}, 8, {0}},
      {"no samples", {}, {0, 90}, 8, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(seek_run_starts(c.samples, c.keys, c.min_skip), c.starts) << c.what;
  EXPECT_EQ(seek_decodes_from({0, 90, 180}, 106), 90);
  EXPECT_EQ(seek_decodes_from({0, 90, 180}, 105), 0);
  EXPECT_EQ(seek_decodes_from({}, 50), 0);
  EXPECT_EQ(seek_decodes_from({0, 90}, 3), 0);
}

TEST(CopyReusing, CopiesIntoItsOwnBufferOnlyWhenUnshared) {
  const cv::Mat src(10, 12, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat dst(10, 12, CV_8UC3, cv::Scalar(0, 0, 0));
  const uchar* own = dst.data;
  copy_reusing(src, dst);
  EXPECT_EQ(dst.data, own);
  EXPECT_TRUE(same_pixels(dst, src));
  cv::Mat other = dst;  // shared: a new buffer, the holder keeps its pixels
  copy_reusing(cv::Mat(10, 12, CV_8UC3, cv::Scalar(9, 9, 9)), dst);
  EXPECT_NE(dst.data, other.data);
  EXPECT_TRUE(same_pixels(other, src));
  cv::Mat wrong(4, 4, CV_8UC1);  // another size: reallocated
  copy_reusing(src, wrong);
  EXPECT_TRUE(same_pixels(wrong, src));
}

}  // namespace
}  // namespace zorvela::video

namespace zorvela::video {
namespace {

TEST(SideJob, RunsEachJobOnceInOrderAndHandsBackFailures) {
  std::vector<int> done;  // outlives the side job, whose last job writes to it
  SideJob side;
  side.wait();  // nothing started
  for (int i = 0; i < 50; ++i) {
    side.start([&done, i] { done.push_back(i); });
    side.wait();
  }
  ASSERT_EQ(done.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(done[static_cast<std::size_t>(i)], i);
  side.start([] { throw std::runtime_error("mask failed"); });
  EXPECT_EQ(testing::failure_of<std::runtime_error>([&] { side.wait(); }), "mask failed");
  side.wait();  // the failure is reported once
  side.start([&done] { done.push_back(99); });
}  // destroyed with a job running: it finishes first

// try_start takes a job only while none runs: a busy side job drops it.
TEST(SideJob, TryStartDropsTheJobWhileAnotherRuns) {
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  SideJob side;
  ASSERT_TRUE(side.try_start([&] {
    while (!release.load()) std::this_thread::yield();
    ++runs;
  }));
  EXPECT_FALSE(side.try_start([&] { runs += 10; }));
  release = true;
  side.wait();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(side.try_start([&] { ++runs; }));
  side.wait();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace zorvela::video
