#include "common/frame_lanes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <utility>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/read_ahead.h"
#include "common/video_file.h"
#include "moving_clip.h"
#include "testing/support.h"

namespace zorvela::video {
namespace {

using test_clips::plain_read;

std::string write_clip(const std::string& path, int frames, int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G')) {
  return test_clips::write_moving_clip(path, frames, fourcc);
}

using test_clips::same_pixels;

// Every frame through lanes on path, the caller keeping a shared reference
// to the previous frame (which must stay as it was).
std::vector<cv::Mat> lanes_read(const std::string& path, int lanes, int depth, int* reading = nullptr,
                                const std::string& others_open = "") {
  cv::VideoCapture first;
  EXPECT_TRUE(open_video_file(first, path));
  FrameLanes reader(first, others_open.empty() ? path : others_open, lanes, depth);
  std::vector<cv::Mat> out;
  cv::Mat frame, previous, previous_copy;
  while (reader.read(frame)) {
    if (!previous.empty()) {
      EXPECT_TRUE(same_pixels(previous, previous_copy)) << "frame " << out.size();
    }
    out.push_back(frame.clone());
    previous = frame;
    previous_copy = frame.clone();
  }
  EXPECT_TRUE(frame.empty());
  EXPECT_FALSE(reader.read(frame));  // stays at the end
  if (reading) *reading = reader.lanes();
  return out;
}

void expect_same_frames(const std::vector<cv::Mat>& got, const std::vector<cv::Mat>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_pixels(got[i], expected[i])) << "frame " << i;
}

// The Motion JPEG pictures' places in an AVI file written by OpenCV: each
// "00dc" chunk's data (offset, size).
std::vector<std::pair<std::size_t, std::size_t>> pictures(const std::string& bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = bytes.find("00dc"); at != std::string::npos; at = bytes.find("00dc", at + 4)) {
    if (at + 10 > bytes.size()) break;
    std::size_t size = 0;
    for (int b = 3; b >= 0; --b) size = size << 8 | static_cast<unsigned char>(bytes[at + 4 + b]);
    if (static_cast<unsigned char>(bytes[at + 8]) == 0xFF && static_cast<unsigned char>(bytes[at + 9]) == 0xD8 &&
        at + 8 + size <= bytes.size())
      out.emplace_back(at + 8, size);
  }
  return out;
}

TEST(FrameLanes, GiveTheSingleCapturesFramesInOrder) {
  testing::TempDir dir;
  const std::string path = write_clip((dir / "clip.avi").string(), 23);
  const auto expected = plain_read(path);
  ASSERT_EQ(expected.size(), 23u);
  // One lane, lanes that divide the count and lanes that do not, more lanes
  // than frames; queues of one frame and of several.
  for (int lanes : {1, 2, 3, 5, 30})
    for (int depth : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << lanes << " lanes, depth " << depth);
      int reading = 0;
      expect_same_frames(lanes_read(path, lanes, depth, &reading), expected);
      EXPECT_EQ(reading, lanes);
    }
  // Behind the read-ahead, as the trackers take them.
  cv::VideoCapture first;
  ASSERT_TRUE(open_video_file(first, path));
  auto lanes = std::make_shared<FrameLanes>(first, path, 3, 2);
  FrameReadAhead ahead([lanes](cv::Mat& frame) { return lanes->read(frame); }, 2);
  std::vector<cv::Mat> got;
  cv::Mat frame;
  while (ahead.read(frame)) got.push_back(frame.clone());
  expect_same_frames(got, expected);
}

// Damaged pictures come out as the single capture gives them: one cut short
// decodes over what the decoder's buffer held, and one with no picture data
// ends the capture's read there, frames after it and all.
TEST(FrameLanes, GiveDamagedPicturesAndTheEndTheyCauseAsTheCaptureDoes) {
  testing::TempDir dir;
  const std::string clean = write_clip((dir / "clean.avi").string(), 30);
  std::string bytes = testing::read_text(clean);
  const auto at = pictures(bytes);
  ASSERT_EQ(at.size(), 30u);
  auto blank = [&](std::size_t picture, std::size_t from) {
    std::fill(bytes.begin() + static_cast<long>(at[picture].first + from),
              bytes.begin() + static_cast<long>(at[picture].first + at[picture].second), '\0');
  };
  blank(8, at[8].second * 2 / 3);
  const std::string cut = (dir / "cut.avi").string();
  testing::write_text(cut, bytes);
  blank(17, 0);
  const std::string ended = (dir / "ended.avi").string();
  testing::write_text(ended, bytes);

  const auto whole = plain_read(clean);
  for (const std::string& path : {cut, ended}) {
    SCOPED_TRACE(path);
    const auto expected = plain_read(path);
    // The damage is there: picture 8 differs from the clean one; the read ends at 17.
    ASSERT_EQ(expected.size(), path == cut ? 30u : 17u);
    EXPECT_FALSE(same_pixels(expected[8], whole[8]));
    EXPECT_TRUE(same_pixels(expected[7], whole[7]));
    for (int lanes : {2, 3, 4})
      for (int depth : {1, 3}) {
        SCOPED_TRACE(::testing::Message() << lanes << " lanes, depth " << depth);
        expect_same_frames(lanes_read(path, lanes, depth), expected);
      }
  }
}

TEST(FrameLanes, FirstCaptureReadsAloneWhenTheOthersCannotOpenAndEarlyStopsEnd) {
  testing::TempDir dir;
  const std::string path = write_clip((dir / "clip.avi").string(), 12);
  const auto expected = plain_read(path);
  int reading = 0;
  expect_same_frames(lanes_read(path, 3, 2, &reading, (dir / "missing.avi").string()), expected);
  EXPECT_EQ(reading, 1);
  // Destroyed with frames still to come, lanes waiting on full queues.
  for (int taken : {0, 1, 5}) {
    cv::VideoCapture first;
    ASSERT_TRUE(open_video_file(first, path));
    FrameLanes reader(first, path, 3, 1);
    cv::Mat frame;
    for (int i = 0; i < taken; ++i) ASSERT_TRUE(reader.read(frame));
  }
}

TEST(FrameLanes, SuitOnlyMotionJpegThroughTheFileBackEnd) {
  testing::TempDir dir;
  cv::VideoCapture capture;
  EXPECT_FALSE(lanes_suit(capture));
  ASSERT_TRUE(open_video_file(capture, write_clip((dir / "clip.avi").string(), 5)));
  EXPECT_TRUE(lanes_suit(capture));
  // Inter-coded video: each lane would decode every frame in full.
  cv::VideoCapture inter;
  ASSERT_TRUE(
      open_video_file(inter, write_clip((dir / "inter.avi").string(), 5, cv::VideoWriter::fourcc('M', 'P', '4', 'V'))));
  EXPECT_FALSE(lanes_suit(inter));
}

}  // namespace
}  // namespace zorvela::video
