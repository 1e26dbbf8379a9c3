#include "common/frame_median.h"
#include "common/frame_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>

namespace zorvela::video {
namespace {

// The median as a sort gives it: the middle value, or the two middle values'
// mean truncated.
cv::Mat sorted_median(const std::vector<cv::Mat>& frames) {
  cv::Mat out(frames[0].size(), frames[0].type());
  const int width = out.cols * out.channels();
  std::vector<int> v(frames.size());
  for (int r = 0; r < out.rows; ++r)
    for (int c = 0; c < width; ++c) {
      for (std::size_t i = 0; i < frames.size(); ++i) v[i] = frames[i].ptr<std::uint8_t>(r)[c];
      std::sort(v.begin(), v.end());
      const std::size_t n = v.size();
      out.ptr<std::uint8_t>(r)[c] = static_cast<std::uint8_t>((v[(n - 1) / 2] + v[n / 2]) / 2);
    }
  return out;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(FrameMedian, AgreesWithASortOverCountsShapesAndValues) {
  struct Case {
    int frames, rows, cols, type;
    int low, high;  // the values drawn
  };
  // Odd and even counts, one and three channels, rows longer than the block
  // of values handled together, and the extremes 0 and 255.
  const Case cases[] = {{1, 3, 5, CV_8UC3, 0, 256}, {2, 4, 7, CV_8UC1, 0, 256},    {3, 2, 700, CV_8UC3, 0, 256},
                        {4, 5, 9, CV_8UC3, 0, 2},   {61, 6, 181, CV_8UC3, 0, 256}, {62, 3, 200, CV_8UC1, 250, 256},
                        {61, 4, 33, CV_8UC3, 0, 3}};
  std::mt19937 gen(11);
  for (const Case& k : cases) {
    std::uniform_int_distribution<int> value(k.low, k.high - 1);
    std::vector<cv::Mat> frames;
    for (int f = 0; f < k.frames; ++f) {
      cv::Mat m(k.rows, k.cols, k.type);
      std::generate(m.data, m.data + m.total() * m.elemSize(), [&] { return static_cast<std::uint8_t>(value(gen)); });
      frames.push_back(m);
    }
    EXPECT_TRUE(same(median_frame(frames), sorted_median(frames))) << k.frames << " x " << k.cols;
  }
}

// Every stack depth up to past the shallow stacks' own path, each value
// drawn from a narrow or the full range (ties and extremes), rows longer
// than a block; the median and the lowest, an inner and the highest rank,
// alone and found together.
TEST(FrameMedian, EveryShallowDepthAgreesWithASort) {
  std::mt19937 gen(17);
  for (int n = 1; n <= 66; ++n)
    for (const int high : {3, 256}) {
      SCOPED_TRACE(::testing::Message() << n << " frames of values below " << high);
      std::uniform_int_distribution<int> value(0, high - 1);
      std::vector<cv::Mat> frames;
      for (int f = 0; f < n; ++f) {
        cv::Mat m(2, 530, CV_8UC1);
        std::generate(m.data, m.data + m.total(), [&] { return static_cast<std::uint8_t>(value(gen)); });
        frames.push_back(m);
      }
      EXPECT_TRUE(same(median_frame(frames), sorted_median(frames)));
      const std::vector<std::size_t> ranks{static_cast<std::size_t>(n) - 1, 0, static_cast<std::size_t>(n) / 3};
      const std::vector<cv::Mat> together = rank_frames(frames, ranks);
      ASSERT_EQ(together.size(), ranks.size());
      for (std::size_t k = 0; k < ranks.size(); ++k) {
        const std::size_t rank = ranks[k];
        cv::Mat sorted(frames[0].size(), CV_8UC1);
        std::vector<int> v(frames.size());
        for (int r = 0; r < sorted.rows; ++r)
          for (int c = 0; c < sorted.cols; ++c) {
            for (std::size_t i = 0; i < frames.size(); ++i) v[i] = frames[i].at<std::uint8_t>(r, c);
            std::sort(v.begin(), v.end());
            sorted.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(v[rank]);
          }
        EXPECT_TRUE(same(rank_frame(frames, rank), sorted)) << "rank " << rank;
        EXPECT_TRUE(same(together[k], sorted)) << "rank " << rank << " found with the others";
      }
    }
}

// Every stack of 0s and 1s up to 20 deep, one stack a column: a network of
// min/max exchanges that ranks all of them ranks any values (each threshold
// of the values is such a stack), so the shallow path is right for these
// depths whatever the frames hold. Every rank at once and the median.
TEST(FrameMedian, EveryStackOfZerosAndOnesIsRanked) {
  for (int n = 1; n <= 20; ++n) {
    SCOPED_TRACE(::testing::Message() << n << " frames");
    const int columns = 1 << n;
    std::vector<cv::Mat> frames;
    for (int f = 0; f < n; ++f) {
      cv::Mat m(1, columns, CV_8UC1);
      for (int c = 0; c < columns; ++c) m.at<std::uint8_t>(0, c) = static_cast<std::uint8_t>((c >> f) & 1);
      frames.push_back(m);
    }
    std::vector<std::size_t> ranks(static_cast<std::size_t>(n));
    std::iota(ranks.begin(), ranks.end(), std::size_t{0});
    const std::vector<cv::Mat> ranked = rank_frames(frames, ranks);
    const cv::Mat median = median_frame(frames);
    int wrong = 0, wrong_median = 0;
    for (int c = 0; c < columns; ++c) {
      const int zeros = n - std::popcount(static_cast<unsigned>(c));
      for (int k = 0; k < n; ++k)
        wrong += ranked[static_cast<std::size_t>(k)].at<std::uint8_t>(0, c) != (k >= zeros ? 1 : 0);
      wrong_median += median.at<std::uint8_t>(0, c) != ((n - 1) / 2 >= zeros ? 1 : 0);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(wrong_median, 0);
  }
}

TEST(FrameMedian, RegionsOfLargerImagesAndLongStacks) {
  // Views into wider images (rows not back to back).
  std::mt19937 gen(5);
  std::vector<cv::Mat> parents, views;
  for (int f = 0; f < 9; ++f) {
    cv::Mat m(20, 30, CV_8UC3);
    cv::randu(m, 0, 256);
    parents.push_back(m);
    views.push_back(m(cv::Rect(3, 2, 17, 11)));
  }
  ASSERT_FALSE(views[0].isContinuous());
  EXPECT_TRUE(same(median_frame(views), sorted_median(views)));

  // More frames than 16-bit counters hold. 40000 zeros and 30000 fives: both
  // middle values are 0; 35000 of each: they are 0 and 5.
  const cv::Mat zero(1, 2, CV_8UC1, cv::Scalar(0)), five(1, 2, CV_8UC1, cv::Scalar(5));
  std::vector<cv::Mat> many(40000, zero);
  many.resize(70000, five);
  EXPECT_EQ(median_frame(many).at<std::uint8_t>(0, 1), 0);
  std::fill(many.begin(), many.begin() + 5000, five);
  EXPECT_EQ(median_frame(many).at<std::uint8_t>(0, 0), 2);
}

TEST(FrameMedian, AnyRankAgreesWithASort) {
  struct Case {
    int frames, cols, type;
    std::size_t rank;
  };
  // Lowest, highest and inner ranks; rows longer than the block handled together.
  const Case cases[] = {{1, 5, CV_8UC1, 0},    {41, 9, CV_8UC1, 34}, {41, 700, CV_8UC1, 35}, {41, 33, CV_8UC3, 0},
                        {41, 33, CV_8UC3, 40}, {7, 12, CV_8UC1, 3},  {2, 600, CV_8UC3, 1}};
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> value(0, 255);
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.frames << " frames, rank " << k.rank);
    std::vector<cv::Mat> frames;
    for (int f = 0; f < k.frames; ++f) {
      cv::Mat m(4, k.cols, k.type);
      std::generate(m.data, m.data + m.total() * m.elemSize(), [&] { return static_cast<std::uint8_t>(value(gen)); });
      frames.push_back(m);
    }
    cv::Mat sorted(4, k.cols, k.type);
    std::vector<int> v(frames.size());
    for (int r = 0; r < sorted.rows; ++r)
      for (int c = 0; c < k.cols * sorted.channels(); ++c) {
        for (std::size_t i = 0; i < frames.size(); ++i) v[i] = frames[i].ptr<std::uint8_t>(r)[c];
        std::sort(v.begin(), v.end());
        sorted.ptr<std::uint8_t>(r)[c] = static_cast<std::uint8_t>(v[k.rank]);
      }
    EXPECT_TRUE(same(rank_frame(frames, k.rank), sorted));
  }
  const cv::Mat a(2, 2, CV_8UC1, cv::Scalar(1));
  EXPECT_THROW(rank_frame({a, a}, 2), std::invalid_argument);
  EXPECT_THROW(rank_frame({}, 0), std::invalid_argument);
  EXPECT_THROW(rank_frame({a, cv::Mat(2, 3, CV_8UC1)}, 0), std::invalid_argument);
  EXPECT_THROW(rank_frames({a, a}, {0, 2}), std::invalid_argument);
  EXPECT_THROW(rank_frames({}, {0}), std::invalid_argument);
}

TEST(FrameMedian, RefusesWhatCannotBeCombined) {
  const cv::Mat a(4, 4, CV_8UC3, cv::Scalar::all(1));
  EXPECT_THROW(median_frame({}), std::invalid_argument);
  EXPECT_THROW(median_frame({a, cv::Mat(4, 5, CV_8UC3)}), std::invalid_argument);
  EXPECT_THROW(median_frame({a, cv::Mat(4, 4, CV_8UC1)}), std::invalid_argument);
  EXPECT_THROW(median_frame({cv::Mat(4, 4, CV_16UC1)}), std::invalid_argument);
}

}  // namespace
}  // namespace zorvela::video

namespace zorvela::video {
namespace {

// Frames kept in one buffer: each place handed out once, in turn, one after
// another in the buffer, of the size and type asked for only; none past the
// count. Each keeps its bytes as the others are written.
TEST(FramePlaces, HandsOutEachPlaceOnceInTurn) {
  FramePlaces places(3, 640, 960, CV_8U);
  EXPECT_TRUE(places.next(640, 961, CV_8U).empty());
  EXPECT_TRUE(places.next(640, 960, CV_8UC3).empty());
  std::vector<cv::Mat> frames;
  for (int k = 0; k < 3; ++k) {
    frames.push_back(places.next(640, 960, CV_8U));
    ASSERT_FALSE(frames.back().empty());
    frames.back().setTo(cv::Scalar(10 + k));
  }
  EXPECT_TRUE(places.next(640, 960, CV_8U).empty());
  EXPECT_EQ(frames[1].data, frames[0].data + 640 * 960);
  EXPECT_EQ(frames[2].data, frames[1].data + 640 * 960);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(cv::countNonZero(frames[static_cast<std::size_t>(k)] != 10 + k), 0) << k;
  EXPECT_TRUE(FramePlaces(0, 640, 960, CV_8U).next(640, 960, CV_8U).empty());
}

}  // namespace
}  // namespace zorvela::video
