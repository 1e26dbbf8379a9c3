// A video's frames in order from a reader a block, the next block read
// ahead within a bound, and a block that ends short ending the frames there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "larva_plate_tracker/block_frames.h"

namespace zorvela {
namespace {

using larva_plate_tracker::BlockFrames;

// Frames of one pixel whose value is the frame's index; from `short_from`
// on the reads fail, at `throws_at` a read throws. Counts its reads.
class Counted : public larva_plate::VideoReader {
 public:
  Counted(std::int64_t frames, std::atomic<int>& reads, std::int64_t short_from = -1, std::int64_t throws_at = -1)
      : frames_(frames), reads_(reads), short_from_(short_from), throws_at_(throws_at) {}
  bool seek(std::int64_t i) override {
    at_ = i;
    return true;
  }
  bool read(cv::Mat& bgr) override {
    ++reads_;
    const std::int64_t i = at_++;
    if (i == throws_at_) throw std::runtime_error("decoder failed at " + std::to_string(i));
    if (i >= frames_ || (short_from_ >= 0 && i >= short_from_)) return false;
    bgr.create(1, 1, CV_8UC3);
    bgr.setTo(cv::Scalar::all(static_cast<double>(i % 256)));
    return true;
  }
  double frame_count() const override { return static_cast<double>(frames_); }
  double fps() const override { return 1.0; }
  double width() const override { return 1.0; }
  double height() const override { return 1.0; }

 private:
  const std::int64_t frames_;
  std::atomic<int>& reads_;
  const std::int64_t short_from_, throws_at_;
  std::int64_t at_ = 0;
};

// Every frame taken in order: their values, then how the frames ended.
std::string take_all(BlockFrames& frames) {
  std::string out;
  cv::Mat f;
  try {
    while (frames.read(f)) out += std::to_string(f.at<cv::Vec3b>(0, 0)[0]) + " ";
    out += "end";
  } catch (const std::exception& e) {
    out += e.what();
  }
  return out;
}

std::string counting(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += std::to_string(i) + " ";
  return out;
}

TEST(PlateTrackerBlockFrames, FramesInOrderUntilABlockEndsShort) {
  const struct {
    const char* name;
    std::int64_t frames, total, short_from, throws_at;
    std::string want;
  } cases[] = {
      {"whole video", 23, 23, -1, -1, counting(0, 23) + "end"},
      // The video holds more than its count: the blocks at or after it are not read.
      {"longer than its count", 40, 23, -1, -1, counting(0, 25) + "end"},
      {"short in the first block", 23, 23, 3, -1, counting(0, 3) + "end"},
      {"short in a later block", 23, 23, 12, -1, counting(0, 12) + "end"},
      {"a read throws", 23, 23, -1, 17, counting(0, 17) + "decoder failed at 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> reads{0};
    Counted a(c.frames, reads, c.short_from, c.throws_at), b(c.frames, reads, c.short_from, c.throws_at);
    BlockFrames frames({&a, &b}, c.total, 5, 1 << 20);
    EXPECT_EQ(take_all(frames), c.want);
  }
}

// Nothing taken: the lanes stop at the bound (the bytes, two frames or so
// past them, and a few of the block being taken), not at their blocks' ends.
TEST(PlateTrackerBlockFrames, ReadsAheadWithinItsBound) {
  std::atomic<int> reads{0};
  Counted a(300, reads), b(300, reads);
  BlockFrames frames({&a, &b}, 300, 100, 30);  // ten frames of three bytes
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(reads.load(), 14);
  EXPECT_EQ(take_all(frames), counting(0, 256) + counting(0, 44) + "end");
}

}  // namespace
}  // namespace zorvela
