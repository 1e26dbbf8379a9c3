#include "common/wanted_frames.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "moving_clip.h"
#include "testing/support.h"

namespace zorvela::video {
namespace {

using test_clips::plain_read;
using test_clips::recropped;
using test_clips::same_pixels;

// An H.264 clip (B-frames, a new scene every 40 frames) of a textured floor
// drifting under two moving squares; empty when the encoder is missing.
std::string write_h264(const std::string& path, int frames, cv::Size size) {
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25.0, size);
  if (!writer.isOpened()) return "";
  cv::Mat floor(size.height * 2, size.width * 2, CV_8UC3);
  cv::randu(floor, cv::Scalar::all(40), cv::Scalar::all(200));
  cv::GaussianBlur(floor, floor, cv::Size(7, 7), 2.0);
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame = floor(cv::Rect(i % 40, (i / 2) % 30, size.width, size.height)).clone();
    if (i / 40 % 2) frame = cv::Scalar::all(255) - frame;
    cv::rectangle(frame, cv::Rect(3 * (i % 40), 10 + i % 7, 18, 12), cv::Scalar(20, 30, 240), cv::FILLED);
    cv::circle(frame, cv::Point(size.width - 2 * (i % 40) - 10, size.height / 2), 8, cv::Scalar(250, 250, 250),
               cv::FILLED);
    writer.write(frame);
  }
  return path;
}

// The frames asked for come out as a plain read gives them, pixel for pixel,
// each once, for a size the codec pads (its coded size is larger) and one it
// does not; a plain read on one decoder thread gives the same frames.
TEST(ReadWantedFrames, GivesTheFramesAPlainReadGives) {
  testing::TempDir dir;
  for (const cv::Size size : {cv::Size(160, 128), cv::Size(202, 90)}) {
    const std::string path = write_h264((dir / ("clip" + std::to_string(size.width) + ".mp4")).string(), 120, size);
    if (path.empty()) GTEST_SKIP() << "no H.264 encoder";
    const auto expected = plain_read(path);
    ASSERT_EQ(expected.size(), 120u);
    const auto one_thread = test_clips::one_thread_read(path);
    ASSERT_EQ(one_thread.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(same_pixels(one_thread[i], expected[i])) << i;
    std::vector<std::int64_t> every(120);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = std::int64_t(i);
    const std::vector<std::vector<std::int64_t>> sets = {{0, 19, 39, 59, 79, 99, 119}, {0, 1, 2, 3}, {119},
                                                         {41, 42, 43, 61, 62, 63},     {5},          every};
    for (const auto& wanted : sets) {
      SCOPED_TRACE(::testing::Message() << size << " from " << wanted.front() << ", " << wanted.size() << " frames");
      std::map<std::size_t, int> times;
      const bool ok = read_wanted_frames(path, 120, wanted, [&](std::size_t i, const cv::Mat& frame) {
        ++times[i];
        ASSERT_LT(i, wanted.size());
        EXPECT_TRUE(same_pixels(frame, expected[std::size_t(wanted[i])])) << "frame " << wanted[i];
      });
      ASSERT_TRUE(ok);
      ASSERT_EQ(times.size(), wanted.size());
      for (const auto& [i, n] : times) EXPECT_EQ(n, 1) << i;
    }
  }
}

// What is not read this way gives false: an MJPG clip, a count the packets do
// not make (too many claimed, as a cut file's header does, or too few), a
// frame past the end, frames not in order, a missing file, a folder, a file
// that is no video, a cut one.
TEST(ReadWantedFrames, RefusesWhatItCannotReadExactly) {
  testing::TempDir dir;
  const std::string mjpg = test_clips::write_moving_clip((dir / "clip.avi").string(), 20);
  const std::string h264 = write_h264((dir / "clip.mp4").string(), 60, cv::Size(160, 128));
  const std::string text = (dir / "notes.mp4").string();
  std::ofstream(text) << "not a video";
  int calls = 0;
  const auto count = [&](std::size_t, const cv::Mat&) { ++calls; };
  EXPECT_FALSE(read_wanted_frames(mjpg, 20, {0, 5}, count));
  EXPECT_FALSE(read_wanted_frames((dir / "missing.mp4").string(), 20, {0}, count));
  EXPECT_FALSE(read_wanted_frames(dir.path().string(), 20, {0}, count));
  EXPECT_FALSE(read_wanted_frames(text, 20, {0}, count));
  EXPECT_EQ(calls, 0);
  if (h264.empty()) GTEST_SKIP() << "no H.264 encoder";
  struct Case {
    const char* what;
    std::int64_t frame_count;
    std::vector<std::int64_t> wanted;
  };
  const Case cases[] = {{"more frames claimed", 61, {0, 30}},       {"fewer frames claimed", 59, {0, 30}},
                        {"a frame past the end", 60, {0, 60}},      {"out of order", 60, {30, 10}},
                        {"a frame before the first", 60, {-1, 10}}, {"nothing wanted", 60, {}}};
  for (const Case& c : cases) EXPECT_FALSE(read_wanted_frames(h264, c.frame_count, c.wanted, count)) << c.what;
  EXPECT_EQ(calls, 0);
  std::ifstream in(h264, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = (dir / "cut.mp4").string();
  std::ofstream(cut, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size() / 2));
  EXPECT_FALSE(read_wanted_frames(cut, 60, {0, 59}, count));
  EXPECT_TRUE(read_wanted_frames(h264, 60, {0, 59}, count));
}

// Clips whose container's time stamps or pictures do not give the frames a
// plain read gives in their places: the sampled read hands each wanted frame
// once, as a plain read on one decoder thread gives it, or answers false,
// whatever frames are wanted. A clip whose first packets are stamped last
// (the decoder shows them first); the kept clip whose header counts 30
// frames where the decoder drops the 21st, its order count damaged (wanted
// 21, 28 and 29 were the plain read's 20, 27 and 28); a damaged clip whose
// pictures no other refers to were let go undecoded when not wanted, so the
// damage in their headers that shifts a plain read's frames went unseen
// (wanted every 4th frame gave two a plain read gives elsewhere); a clip
// whose packet after the keyframe shown 27th fails, where a plain read stops
// with frames 26 and 27 still held for reordering (wanted 26 was answered).
TEST(ReadWantedFrames, AnswersAsAPlainReadOrNotAtAll) {
  const struct {
    std::string path;
    std::int64_t count;
  } cases[] = {
      {ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/h264_first_packets_shown_last.mp4", 24},
      {std::string(ZORVELA_HOSTILE_FILES_6_DIR) + "/h264_wanted_frame_shift.mp4", 30},
      {ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/h264_skipped_picture_shifts_frames.mp4", 30},
      {ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/h264_failing_packet_after_held_frames.mp4", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(std::filesystem::exists(c.path));
    const auto expected = test_clips::one_thread_read(c.path);
    std::vector<std::vector<std::int64_t>> sets = {{0, 12, 23}, {21, 28, 29}, {0, 5, 19, 21}};
    for (int every = 3; every <= 5; ++every)
      for (int from = 0; from < every; ++from) {
        sets.emplace_back();
        for (std::int64_t i = from; i < c.count; i += every) sets.back().push_back(i);
      }
    for (const auto& wanted : sets) {
      if (wanted.back() >= c.count) continue;
      SCOPED_TRACE(::testing::Message() << wanted.size() << " wanted from " << wanted.front());
      std::vector<int> times(wanted.size(), 0);
      std::vector<cv::Mat> got(wanted.size());
      const bool ok = read_wanted_frames(c.path, c.count, wanted, [&](std::size_t i, const cv::Mat& frame) {
        ASSERT_LT(i, times.size());
        ++times[i];
        got[i] = frame.clone();
      });
      if (!ok) continue;
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        EXPECT_EQ(times[i], 1) << wanted[i];
        ASSERT_LT(std::size_t(wanted[i]), expected.size()) << "answered a frame no plain read gives";
        EXPECT_TRUE(same_pixels(got[i], expected[std::size_t(wanted[i])])) << "frame " << wanted[i];
      }
    }
  }
}

}  // namespace
}  // namespace zorvela::video

namespace zorvela::video {
namespace {

// A clip damaged inside its pictures (the container whole, so the packets are
// still its frames one for one): the wanted frames come as a plain read on
// one decoder thread gives them or not at all: a damaged picture among those
// decoded refuses them. Also B-frames that come out before the damaged
// picture they refer to.
TEST(ReadWantedFrames, ADamagedClipsFramesComeAsAPlainReadGivesThemOrNotAtAll) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::int64_t>> clips = {
      {ZORVELA_TEST_SOURCE_DIR "/v2/local/common/tests/data/h264_b_frames_before_a_damaged_picture.mp4", 30}};
  ASSERT_TRUE(std::filesystem::exists(clips[0].first)) << clips[0].first;
  const std::string whole = write_h264((dir / "whole.mp4").string(), 90, cv::Size(160, 128));
  if (whole.empty()) GTEST_SKIP() << "no H.264 encoder";
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const double at : {0.2, 0.45, 0.7}) {
    std::string damaged = bytes;
    for (std::size_t i = 0; i < 64; ++i) damaged[std::size_t(at * double(bytes.size())) + i * 3] ^= char(0x5a);
    const std::string path = (dir / ("damaged" + std::to_string(int(at * 100)) + ".mp4")).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
    clips.emplace_back(path, 90);
  }
  for (const auto& [path, count] : clips) {
    SCOPED_TRACE(path);
    const auto expected = test_clips::one_thread_read(path);
    const std::vector<std::int64_t> wanted = {0, count / 3, 2 * count / 3, count - 1};
    std::vector<cv::Mat> got(wanted.size());
    if (read_wanted_frames(path, count, wanted, [&](std::size_t i, const cv::Mat& f) { got[i] = f.clone(); })) {
      for (std::size_t i = 0; i < wanted.size(); ++i)
        if (std::size_t(wanted[i]) < expected.size()) {
          EXPECT_TRUE(same_pixels(got[i], expected[std::size_t(wanted[i])])) << wanted[i];
        }
    }
  }
}

}  // namespace
}  // namespace zorvela::video

namespace zorvela::video {
namespace {

// A picture the stream crops from the top or the left (coded 160 x 128,
// shown 160 x 32 or 128 x 128): the sampled read gives the shown picture,
// the same frame read alone or among others, and never the rows of another.
TEST(ReadWantedFrames, APictureCroppedFromTheTopOrLeftComesAsShown) {
  testing::TempDir dir;
  const std::string plain = write_h264((dir / "plain.mp4").string(), 60, cv::Size(160, 128));
  if (plain.empty()) GTEST_SKIP() << "no H.264 encoder";
  const auto whole = plain_read(plain);
  ASSERT_EQ(whole.size(), 60u);
  // The frames wanted, each read alone and all together.
  const auto read_both_ways = [](const std::string& path, std::int64_t count, const std::vector<std::int64_t>& wanted) {
    std::vector<cv::Mat> got(wanted.size());
    EXPECT_TRUE(read_wanted_frames(path, count, wanted, [&](std::size_t i, const cv::Mat& f) { got[i] = f.clone(); }));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      cv::Mat alone;
      EXPECT_TRUE(
          read_wanted_frames(path, count, {wanted[i]}, [&](std::size_t, const cv::Mat& f) { alone = f.clone(); }));
      EXPECT_TRUE(same_pixels(alone, got[i])) << wanted[i];
    }
    return got;
  };
  struct Case {
    const char* crop;
    cv::Rect shown;
  } cases[] = {{"crop_top=96", {0, 96, 160, 32}}, {"crop_left=32", {32, 0, 128, 128}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crop);
    const std::string path = recropped(plain, (dir / "cropped.mp4").string(), c.crop, c.shown.size());
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(cropped_from_top_or_left(path));
    const std::vector<std::int64_t> wanted = {0, 1, 30, 59};
    const std::vector<cv::Mat> got = read_both_ways(path, 60, wanted);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      ASSERT_EQ(got[i].size(), c.shown.size());
      // The colours may differ a little at the cut (the conversion reads
      // no row past it); the picture is the shown part of the whole one.
      cv::Mat diff;
      cv::absdiff(got[i], whole[std::size_t(wanted[i])](c.shown), diff);
      EXPECT_LT(cv::mean(diff)[0], 4.0) << wanted[i];
    }
  }
  // The kept clip: coded 1024 x 592, shown 1024 x 112 from row 480.
  const std::string kept = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  ASSERT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_TRUE(cropped_from_top_or_left(kept));
  EXPECT_FALSE(cropped_from_top_or_left(plain));
  for (const cv::Mat& f : read_both_ways(kept, 900, {0, 450, 899})) EXPECT_EQ(f.size(), cv::Size(1024, 112));
}

}  // namespace
}  // namespace zorvela::video

namespace zorvela::video {
namespace {

// An MJPG clip in AVI (every frame a key frame) of a textured floor drifting
// under a moving square.
std::string write_mjpg(const std::string& path, int frames, cv::Size size) {
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, size);
  if (!writer.isOpened()) return "";
  cv::Mat floor(size.height * 2, size.width * 2, CV_8UC3);
  cv::randu(floor, cv::Scalar::all(30), cv::Scalar::all(220));
  cv::GaussianBlur(floor, floor, cv::Size(5, 5), 1.5);
  for (int i = 0; i < frames; ++i) {
    cv::Mat frame = floor(cv::Rect(i % 40, (i / 2) % 30, size.width, size.height)).clone();
    cv::rectangle(frame, cv::Rect(2 * (i % 50), 8 + i % 9, 16, 12), cv::Scalar(20, 30, 240), cv::FILLED);
    writer.write(frame);
  }
  return path;
}

// Read on from the start and from seeks forward, back and to the same frame,
// every frame comes out as a plain read gives it, for a size the codec pads
// and one it does not; a seek off the clip, or the read past its end, gives
// nothing, and nothing reads after a seek that did not land.
TEST(IntraFrames, SeeksAndReadsAsAPlainReadGives) {
  testing::TempDir dir;
  for (const cv::Size size : {cv::Size(160, 128), cv::Size(202, 90)}) {
    SCOPED_TRACE(::testing::Message() << size);
    const std::string path = write_mjpg((dir / ("clip" + std::to_string(size.width) + ".avi")).string(), 60, size);
    ASSERT_FALSE(path.empty());
    const auto expected = plain_read(path);
    ASSERT_EQ(expected.size(), 60u);
    EXPECT_TRUE(intra_frames_clip(path, 60));
    IntraFrames frames;
    ASSERT_TRUE(frames.open(path, 60));
    EXPECT_EQ(frames.frames(), 60);
    EXPECT_EQ(frames.width(), size.width);
    EXPECT_EQ(frames.height(), size.height);
    EXPECT_DOUBLE_EQ(frames.fps(), 25.0);
    cv::Mat frame;
    for (std::size_t n = 0; n < 60; ++n) {
      ASSERT_TRUE(frames.read(frame)) << n;
      EXPECT_TRUE(same_pixels(frame, expected[n])) << "frame " << n;
    }
    EXPECT_FALSE(frames.read(frame));
    for (const std::int64_t at : {30, 7, 7, 59, 0, 45}) {
      ASSERT_TRUE(frames.seek(at)) << at;
      for (std::int64_t n = at; n < std::min<std::int64_t>(at + 3, 60); ++n) {
        // Copies and views alike.
        cv::Mat view;
        ASSERT_TRUE(n % 2 ? frames.read(frame) : frames.read_view(view)) << n;
        EXPECT_TRUE(same_pixels(n % 2 ? frame : view, expected[std::size_t(n)]))
            << "frame " << n << " after a seek to " << at;
      }
    }
    for (const std::int64_t off : {-1, 60, 1000}) {
      EXPECT_FALSE(frames.seek(off)) << off;
      EXPECT_FALSE(frames.read(frame)) << off;
    }
  }
}

// What is not read this way does not open: an H.264 clip (its frames refer
// to others), a count the index does not hold, a missing file, a folder, a
// file that is no video.
TEST(IntraFrames, RefusesWhatIsNotSingleCodedFrames) {
  testing::TempDir dir;
  const std::string mjpg = write_mjpg((dir / "clip.avi").string(), 20, cv::Size(160, 128));
  const std::string text = (dir / "notes.avi").string();
  std::ofstream(text) << "not a video";
  IntraFrames frames;
  EXPECT_FALSE(frames.open(mjpg, 21));
  EXPECT_FALSE(frames.open(mjpg, 19));
  EXPECT_FALSE(frames.open((dir / "missing.avi").string(), 20));
  EXPECT_FALSE(frames.open(dir.path().string(), 20));
  EXPECT_FALSE(frames.open(text, 20));
  cv::Mat frame;
  EXPECT_FALSE(frames.read(frame));
  EXPECT_FALSE(frames.seek(0));
  const std::string h264 = write_h264((dir / "clip.mp4").string(), 30, cv::Size(160, 128));
  if (!h264.empty()) {
    EXPECT_FALSE(frames.open(h264, 30));
    EXPECT_FALSE(intra_frames_clip(h264, 30));
  }
  EXPECT_TRUE(frames.open(mjpg, 20));
}

// A clip damaged inside its pictures: read in order, the frames up to the
// first damaged picture come out as a plain read gives them, and that
// picture does not read (a plain read would conceal it).
TEST(IntraFrames, StopsAtADamagedPicture) {
  testing::TempDir dir;
  const std::string whole = write_mjpg((dir / "whole.avi").string(), 40, cv::Size(160, 128));
  ASSERT_FALSE(whole.empty());
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int stopped = 0;
  for (const double at : {0.25, 0.5, 0.75}) {
    SCOPED_TRACE(at);
    std::string damaged = bytes;
    for (std::size_t i = 0; i < 64; ++i) damaged[std::size_t(at * double(bytes.size())) + i * 5] ^= char(0x5a);
    const std::string path = (dir / "damaged.avi").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
    const auto expected = plain_read(path);
    IntraFrames frames;
    if (!frames.open(path, 40)) continue;
    cv::Mat frame;
    std::size_t n = 0;
    for (; frames.read(frame); ++n) {
      ASSERT_LT(n, expected.size());
      EXPECT_TRUE(same_pixels(frame, expected[n])) << "frame " << n;
    }
    if (n < 40) ++stopped;
  }
  EXPECT_GT(stopped, 0);
}

}  // namespace
}  // namespace zorvela::video

namespace zorvela::video {
namespace {

std::uint32_t word_at(const std::string& b, std::size_t at) {
  std::uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | std::uint8_t(b[at + std::size_t(i)]);
  return w;
}
void put_word(std::string& b, std::size_t at, std::uint32_t w) {
  for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = char((w >> (8 * i)) & 0xff);
}

// Whether every answer of true a reader of the clip gives (read in order,
// and a seek to each frame) is the frame a plain read of the same file gives.
void expect_answers_of_a_plain_read(const std::string& path, std::int64_t count) {
  const auto plain = plain_read(path);
  IntraFrames frames;
  if (!frames.open(path, count)) return;
  cv::Mat frame;
  for (std::size_t n = 0; frames.read(frame); ++n) {
    ASSERT_LT(n, plain.size());
    EXPECT_TRUE(same_pixels(frame, plain[n])) << "frame " << n << " read in order";
  }
  for (std::int64_t at = 0; at < count; ++at)
    if (frames.seek(at) && frames.read(frame)) {
      ASSERT_LT(std::size_t(at), plain.size()) << "a seek to " << at;
      EXPECT_TRUE(same_pixels(frame, plain[std::size_t(at)])) << "a seek to " << at;
    }
}

// Whether every seek of a FrameSeekCapture (forward, back, far and near)
// gives the frame a plain read gives there.
void expect_seeks_of_a_plain_read(const std::string& path) {
  const auto plain = plain_read(path);
  FrameSeekCapture capture;
  ASSERT_TRUE(capture.open(path));
  cv::Mat frame;
  const std::int64_t n = std::int64_t(plain.size());
  for (const std::int64_t at : {n - 1, std::int64_t{1}, std::int64_t{2}, n / 2, std::int64_t{3}, n - 2, std::int64_t{0},
                                n / 2 + 1, n / 2 + 26}) {
    if (at < 0 || at >= n) continue;
    ASSERT_TRUE(capture.seek(at)) << at;
    ASSERT_TRUE(capture.read(frame)) << at;
    EXPECT_TRUE(same_pixels(frame, plain[std::size_t(at)])) << "a seek to " << at;
  }
}

// An AVI index (idx1) whose entries do not name the frame chunks a walk of
// the file finds, or a chunk header whose size is damaged: the demuxer's
// seeks land on other chunks (and a plain read skips a damaged chunk), so
// the clip is not read this way; every answer a reader gives is a plain
// read's. The kept files: entry 1's offset at chunk 3, and a grey clip
// whose tenth chunk's size runs past the file.
TEST(IntraFrames, RefusesAnIndexThatDoesNotNameItsChunks) {
  testing::TempDir dir;
  const std::string whole = write_mjpg((dir / "whole.avi").string(), 40, cv::Size(160, 128));
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t idx1 = bytes.rfind("idx1");
  ASSERT_NE(idx1, std::string::npos);
  const std::size_t entries = word_at(bytes, idx1 + 4) / 16;
  ASSERT_EQ(entries, 40u);
  const auto entry = [&](std::size_t k) { return idx1 + 8 + 16 * k; };
  const std::size_t movi = bytes.find("movi");
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"every entry two chunks on",
       [&](std::string& b) {
         for (std::size_t k = 0; k + 2 < entries; ++k) {
           put_word(b, entry(k) + 8, word_at(bytes, entry(k + 2) + 8));
           put_word(b, entry(k) + 12, word_at(bytes, entry(k + 2) + 12));
         }
       }},
      {"entry 1's offset at chunk 3", [&](std::string& b) { put_word(b, entry(1) + 8, word_at(bytes, entry(3) + 8)); }},
      {"entries from 20 on two chunks on",
       [&](std::string& b) {
         for (std::size_t k = 20; k + 2 < entries; ++k) {
           put_word(b, entry(k) + 8, word_at(bytes, entry(k + 2) + 8));
           put_word(b, entry(k) + 12, word_at(bytes, entry(k + 2) + 12));
         }
       }},
      {"entry 7's size", [&](std::string& b) { put_word(b, entry(7) + 12, word_at(bytes, entry(7) + 12) + 2); }},
      {"entries 5 and 6 swapped",
       [&](std::string& b) {
         for (std::size_t i = 0; i < 16; ++i) std::swap(b[entry(5) + i], b[entry(6) + i]);
       }},
      {"chunk 9's size",
       [&](std::string& b) {
         const std::size_t at = movi + word_at(bytes, entry(9) + 8);
         ASSERT_EQ(b.compare(at, 4, "00dc"), 0);
         put_word(b, at + 4, 0x9100bebeu);
       }},
      {"chunk 9's FourCC", [&](std::string& b) { b[movi + word_at(bytes, entry(9) + 8)] = 'j'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    c.damage(damaged);
    const std::string path = (dir / "damaged.avi").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
    EXPECT_FALSE(intra_frames_clip(path, 40));
    IntraFrames frames;
    EXPECT_FALSE(frames.open(path, 40));
    expect_answers_of_a_plain_read(path, 40);
    EXPECT_FALSE(index_seeks_land(path));
    expect_seeks_of_a_plain_read(path);
  }
  EXPECT_TRUE(intra_frames_clip(whole, 40));
  EXPECT_TRUE(index_seeks_land(whole));
  expect_seeks_of_a_plain_read(whole);
  const std::string kept = ZORVELA_HOSTILE_FILES_6_DIR;
  for (const auto& [name, count] : {std::pair{"mjpeg_idx1_entry1_offset.avi", 45}, {"mjpeg_gray_seek_shift.avi", 12}}) {
    SCOPED_TRACE(name);
    const std::string path = kept + "/" + name;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_FALSE(intra_frames_clip(path, count));
    expect_answers_of_a_plain_read(path, count);
    EXPECT_FALSE(index_seeks_land(path));
    expect_seeks_of_a_plain_read(path);
  }
}

// The plate lanes' capture reads through FFmpeg alone: a file it refuses
// must not reach another back end (GStreamer's AVI demuxer can hang on a
// damaged one), neither at the open nor when a seek back opens it again.
TEST(FrameSeekCapture, OpensThroughFfmpegOnly) {
  testing::TempDir dir;
  const std::string clip = write_mjpg((dir / "clip.avi").string(), 30, cv::Size(64, 48));
  FrameSeekCapture capture;
  ASSERT_TRUE(capture.open(clip));
  EXPECT_EQ(capture.get(cv::CAP_PROP_BACKEND), double(cv::CAP_FFMPEG));
  cv::Mat frame;
  ASSERT_TRUE(capture.seek(20));
  ASSERT_TRUE(capture.read(frame));
  ASSERT_TRUE(capture.seek(2));
  EXPECT_EQ(capture.get(cv::CAP_PROP_BACKEND), double(cv::CAP_FFMPEG));

  // An image sequence, which OpenCV's own reader would take.
  for (int i = 0; i < 3; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%03d.png", i);
    ASSERT_TRUE(cv::imwrite((dir / name).string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 40, 90, 200))));
  }
  const std::string sequence = (dir / "frame_%03d.png").string();
  ASSERT_TRUE(cv::VideoCapture(sequence).isOpened());
  FrameSeekCapture refused;
  EXPECT_FALSE(refused.open(sequence));
  EXPECT_FALSE(refused.opened());
}

// Pictures damaged inside their coded data, the first among them: a plain
// read conceals each where its decoding stopped, over what its decoder's
// buffer held. The plate lanes' capture gives the same frames after seeks
// back to the start and far on.
TEST(FrameSeekCapture, SeeksAsAPlainReadOverPicturesDamagedInTheirData) {
  testing::TempDir dir;
  const std::string whole = write_mjpg((dir / "whole.avi").string(), 40, cv::Size(160, 128));
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t idx1 = bytes.rfind("idx1"), movi = bytes.find("movi");
  ASSERT_NE(idx1, std::string::npos);
  for (const std::size_t picture : {0, 12}) {
    const std::size_t at = movi + word_at(bytes, idx1 + 8 + 16 * picture + 8) + 8;
    const std::size_t scan = bytes.find("\xff\xda", at);
    ASSERT_LT(scan, at + word_at(bytes, idx1 + 8 + 16 * picture + 12));
    for (std::size_t i = 0; i < 6; ++i) bytes[scan + 40 + 7 * i] ^= char(0x5a);
  }
  const std::string path = (dir / "damaged.avi").string();
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  expect_seeks_of_a_plain_read(path);
}

// A picture whose headers a plain reader's decoder refuses (a Huffman table
// of more codes than its lengths hold, no frame header at all): the plain
// read stops there or drops it, so every frame a seek or read on past it
// gives would be another; none is answered true. A picture whose pixels a
// plain read does not take from its data alone (a frame with no scan or one
// that leaves a component out, a sample precision of 9 bits, which the
// plain reader converts as the first picture's format, a size not the
// stream's, Huffman tables left to the ones read last): it alone is not
// read. Frames before it still are, by
// the single-picture reader; the plate lanes' capture reads on plainly,
// but opens no clip with a picture narrower than its first, which the plain
// reader converts past its planes' ends.
TEST(IntraFrames, AnswersNothingPastAPictureAPlainReadRefuses) {
  testing::TempDir dir;
  const std::string whole = write_mjpg((dir / "whole.avi").string(), 30, cv::Size(160, 128));
  std::ifstream in(whole, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t idx1 = bytes.rfind("idx1"), movi = bytes.find("movi");
  ASSERT_NE(idx1, std::string::npos);
  // Picture 4's data and its first marker of a kind.
  const std::size_t at = movi + word_at(bytes, idx1 + 8 + 16 * 4 + 8) + 8;
  const std::size_t length = word_at(bytes, idx1 + 8 + 16 * 4 + 12);
  const auto marker = [&](char kind) {
    const std::size_t m = bytes.find(std::string("\xff") + kind, at);
    return m < at + length ? m : std::string::npos;
  };
  for (const char kind : {'\xc4', '\xc0', '\xda', '\xfe', '\xd9'})
    ASSERT_NE(marker(kind), std::string::npos) << int(kind);
  ASSERT_EQ(bytes.compare(at, 2, "\xff\xd8"), 0);
  const struct {
    const char* what;
    std::function<void(std::string&)> damage;
    bool later_read;
    bool smaller = false;
  } cases[] = {
      {"three codes of one bit", [&](std::string& b) { b[marker('\xc4') + 5] = 3; }, false},
      {"no frame header", [&](std::string& b) { b[marker('\xc0') + 1] = '\x01'; }, false},
      // A JPEG-LS extension of no kind the decoder knows: the start marker's
      // (its length and kind then the next marker's bytes), and a comment's.
      {"its start marker a JPEG-LS extension", [&](std::string& b) { b[at + 1] = '\xf8'; }, false},
      {"its comment a JPEG-LS extension", [&](std::string& b) { b[marker('\xfe') + 1] = '\xf8'; }, false},
      // A restart interval of no length (its end marker's) or another than 4 (a comment's).
      {"its end marker a restart interval's", [&](std::string& b) { b[marker('\xd9') + 1] = '\xdd'; }, false},
      {"its comment a restart interval", [&](std::string& b) { b[marker('\xfe') + 1] = '\xdd'; }, false},
      {"no scan", [&](std::string& b) { b[marker('\xda')] = '\xe2'; }, true},
      {"9-bit samples", [&](std::string& b) { b[marker('\xc0') + 4] = 9; }, true},
      {"a scan naming its second component twice", [&](std::string& b) { b[marker('\xda') + 9] = 2; }, true},
      {"no Huffman tables of its own", [&](std::string& b) { b[marker('\xc4') + 1] = '\x04'; }, true},
      {"half the stream's width", [&](std::string& b) { b[marker('\xc0') + 8] = char(80); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    c.damage(damaged);
    const std::string path = (dir / "damaged.avi").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
    expect_answers_of_a_plain_read(path, 30);
    EXPECT_EQ(later_picture_smaller(path), c.smaller);
    if (c.smaller) EXPECT_FALSE(FrameSeekCapture().open(path));
    else expect_seeks_of_a_plain_read(path);
    EXPECT_FALSE(index_seeks_land(path));
    IntraFrames frames;
    ASSERT_TRUE(frames.open(path, 30));
    cv::Mat frame;
    EXPECT_TRUE(frames.seek(3) && frames.read(frame));
    EXPECT_FALSE(frames.read(frame));
    EXPECT_EQ(frames.seek(5) && frames.read(frame), c.later_read);
  }
  // A first picture wider than the rest: the plain reader gives every later
  // picture at its width, so no seek answers true and the capture opens
  // none. One narrower reads on as the plain read crops the rest.
  for (const auto& [width, smaller] : {std::pair{164, true}, {100, false}}) {
    SCOPED_TRACE(width);
    std::string damaged = bytes;
    damaged[damaged.find("\xff\xc0", movi) + 8] = char(width);
    const std::string path = (dir / "first_other_width.avi").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(damaged.data(), std::streamsize(damaged.size()));
    expect_answers_of_a_plain_read(path, 30);
    EXPECT_EQ(later_picture_smaller(path), smaller);
    if (smaller) EXPECT_FALSE(FrameSeekCapture().open(path));
    else expect_seeks_of_a_plain_read(path);
  }
  EXPECT_FALSE(later_picture_smaller(whole));
}

}  // namespace
}  // namespace zorvela::video
