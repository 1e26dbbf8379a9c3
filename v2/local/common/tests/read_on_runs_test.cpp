#include "common/read_on_runs.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "common/sample_reads.h"

namespace zorvela::video {
namespace {

// A clip of `frames` 2 x 3 frames, frame i filled with i, on readers of
// their own, each with its faults: a seek to `slipping` lands a frame
// further on; reading on gives nothing at `dropped` (a seek there still
// gives the frame); a seek to `refused` throws.
struct Clip {
  int frames = 30, slipping = -1, dropped = -1, refused = -1;
};

class Reader {
 public:
  explicit Reader(const Clip& c) : c_(c) {}
  cv::Mat seek(std::int64_t index) {
    if (index == c_.refused) throw std::runtime_error("refused " + std::to_string(index));
    position_ = index == c_.slipping ? index + 1 : index;
    return next(false);
  }
  cv::Mat next(bool on = true) {
    if (position_ >= c_.frames) return {};
    const std::int64_t at = position_++;
    if (on && at == c_.dropped) return {};
    return cv::Mat(2, 3, CV_8U, cv::Scalar(static_cast<double>(at)));
  }

 private:
  const Clip c_;
  std::int64_t position_ = 0;
};

struct Outcome {
  std::vector<cv::Mat> frames;
  std::string failure;  // the first frame's failure, if any
  bool read_through = false;
};

Outcome read_whole(const Clip& clip, std::size_t readers) {
  std::vector<std::unique_ptr<Reader>> own;
  for (std::size_t r = 0; r < readers; ++r) own.push_back(std::make_unique<Reader>(clip));
  ReadOnRuns read_on(
      readers, [&](std::size_t r, std::int64_t index) { return own[r]->seek(index); },
      [&](std::size_t r) { return own[r]->next(); });
  std::vector<std::int64_t> every;
  for (int i = 0; i < clip.frames; ++i) every.push_back(i);
  Outcome o;
  {
    SampleReads runs(
        every, readers, [&](std::size_t r, std::int64_t index) { return read_on.read(r, index); }, every.size());
    for (const auto index : every) try {
        o.frames.push_back(runs.take(index));
      } catch (const std::exception& e) {
        if (o.failure.empty()) o.failure = e.what();
        o.frames.emplace_back();
      }
  }
  o.read_through = read_on.read_through(o.frames);
  return o;
}

// The runs' frames are always the frames each asks for when the reader
// gives them (a dropped frame comes from a seek); they count as the clip
// read through only when no run had to seek again and every later run's
// seek gave the frame before it as the run before read it on.
TEST(ReadOnRuns, FramesAndWhetherTheyAreTheClipReadThrough) {
  const struct Case {
    const char* name;
    Clip clip;
    std::size_t readers;
    bool through;
    const char* failure;
  } cases[] = {
      {"one reader", {}, 1, true, ""},
      {"three readers", {}, 3, true, ""},
      {"more readers than frames", {4}, 6, true, ""},
      // Runs of 10 from 0, 10 and 20: the second run checks frame 9.
      {"a run's check frame slips", {30, 9}, 3, false, ""},
      {"a slip no run's seek meets", {30, 14}, 3, true, ""},
      {"a frame dropped reading on", {30, -1, 15}, 3, false, ""},
      {"the first run's first frame, which a seek gives", {30, -1, 0}, 3, true, ""},
      {"a run's check refused", {30, -1, -1, 19}, 3, false, ""},
      {"a refused frame reading on never meets", {30, -1, -1, 25}, 3, true, ""},
      {"a dropped frame whose seek is refused", {30, -1, 25, 25}, 3, false, "refused 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = read_whole(c.clip, c.readers);
    EXPECT_EQ(o.failure, c.failure);
    EXPECT_EQ(o.read_through, c.through);
    ASSERT_EQ(o.frames.size(), static_cast<std::size_t>(c.clip.frames));
    for (int i = 0; i < c.clip.frames; ++i) {
      if (o.frames[i].empty()) {
        EXPECT_EQ(i, c.clip.refused) << i;
        continue;
      }
      // A slipped seek leaves its run a frame ahead; else each is the frame asked for.
      const bool slipped = c.clip.slipping >= 0 && !c.through;
      if (!slipped) {
        EXPECT_EQ(o.frames[i].at<std::uint8_t>(0, 0), i) << i;
      }
    }
  }
}

TEST(ReadOnRuns, SeekGivesAndSamePixels) {
  Reader reader(Clip{30, 12});
  ReadOnRuns read_on(
      1, [&](std::size_t, std::int64_t index) { return reader.seek(index); },
      [&](std::size_t) { return reader.next(); });
  const cv::Mat eleven(2, 3, CV_8U, cv::Scalar(11)), twelve(2, 3, CV_8U, cv::Scalar(12));
  EXPECT_TRUE(read_on.seek_gives(0, 11, eleven));
  EXPECT_FALSE(read_on.seek_gives(0, 12, twelve));  // lands on 13
  EXPECT_FALSE(read_on.seek_gives(0, 30, twelve));  // past the end
  EXPECT_FALSE(read_on.seek_gives(0, 11, cv::Mat(2, 3, CV_8U, cv::Scalar(12))));
  EXPECT_FALSE(read_on.seek_gives(0, 11, cv::Mat(3, 2, CV_8U, cv::Scalar(11))));
  EXPECT_FALSE(read_on.seek_gives(0, 11, cv::Mat(2, 3, CV_8S, cv::Scalar(11))));
  // Rows compared within a view's own width, not its parent's.
  cv::Mat wide(2, 5, CV_8U, cv::Scalar(11));
  wide.col(4).setTo(0);
  EXPECT_TRUE(same_pixels(wide.colRange(0, 3), eleven));
  EXPECT_FALSE(same_pixels(wide.colRange(2, 5), eleven));
}

}  // namespace
}  // namespace zorvela::video
