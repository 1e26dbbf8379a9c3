// Sample indices, the quantile background against NumPy, and the well batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "larva_plate_tracker/background.h"
#include "larva_plate_tracker/entry.h"
#include "testing/support.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;

std::vector<std::int64_t> head(const std::vector<std::int64_t>& v, std::size_t n) { return {v.begin(), v.begin() + n}; }

TEST(PlateTrackerBackground, SampleIndices) {
  const struct {
    std::int64_t total, low, high;
  } global[] = {{1, 0, 0}, {2, 0, 1}, {10, 0, 9}, {26, 0, 24}, {76, 2, 74}, {126, 2, 122}, {1000, 20, 979}};
  for (const auto& c : global) {
    const auto v = global_indices(c.total);
    ASSERT_EQ(v.size(), 41u);
    EXPECT_EQ(v.front(), c.low) << c.total;
    EXPECT_EQ(v.back(), c.high) << c.total;
  }
  EXPECT_EQ(head(global_indices(1000), 6), (std::vector<std::int64_t>{20, 43, 67, 91, 115, 139}));
  const auto three = global_indices(3);
  EXPECT_EQ(std::count(three.begin(), three.end(), 0), 20);
  EXPECT_EQ(std::count(three.begin(), three.end(), 1), 20);
  EXPECT_EQ(head(indices_around(100, 1000, 25.0), 5), (std::vector<std::int64_t>{0, 21, 42, 63, 85}));
  EXPECT_EQ(indices_around(100, 1000, 25.0).back(), 850);
  EXPECT_EQ(head(indices_around(5000, 20000, 25.0), 5), (std::vector<std::int64_t>{4250, 4287, 4325, 4362, 4400}));
  const auto still = indices_around(7, 20, 1.0 / 60.0);
  EXPECT_TRUE(std::all_of(still.begin(), still.end(), [](std::int64_t i) { return i == 7; }));
  const auto narrow = indices_around(7, 20, 0.0167);
  EXPECT_EQ(narrow.front(), 6);
  EXPECT_EQ(narrow.back(), 8);
}

class Frames : public larva_plate::VideoReader {
 public:
  // A seek to a frame at or after `slips_from` other than where the reader
  // is lands a frame further on (as some decoders' seeks to a time do).
  explicit Frames(std::vector<cv::Mat> f, std::int64_t broken = -1, std::int64_t slips_from = -1)
      : f_(std::move(f)), broken_(broken), slips_from_(slips_from) {}
  bool seek(std::int64_t i) override {
    if (slips_from_ >= 0 && i >= slips_from_ && i != pos_) ++i;
    return (pos_ = i) >= 0;
  }
  bool read(cv::Mat& bgr) override {
    if (pos_ == broken_ || pos_ < 0 || pos_ >= static_cast<std::int64_t>(f_.size())) return false;
    cv::cvtColor(f_[static_cast<std::size_t>(pos_++)], bgr, cv::COLOR_GRAY2BGR);
    return true;
  }
  double frame_count() const override { return static_cast<double>(f_.size()); }
  double fps() const override { return 25.0; }
  double width() const override { return f_[0].cols; }
  double height() const override { return f_[0].rows; }

 private:
  std::vector<cv::Mat> f_;
  std::int64_t pos_ = 0, broken_, slips_from_;
};

// count random grey frames of rows x cols.
std::vector<cv::Mat> random_frames(std::uint64_t seed, int count, int rows, int cols) {
  cv::RNG rng(seed);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < count; ++i) {
    cv::Mat f(rows, cols, CV_8U);
    rng.fill(f, cv::RNG::UNIFORM, 0, 256);
    frames.push_back(f);
  }
  return frames;
}

// n readers of the same frames, owned by `owned`.
std::vector<larva_plate::VideoReader*> readers_of(const std::vector<cv::Mat>& frames, std::int64_t broken, int n,
                                                  std::vector<std::unique_ptr<Frames>>& owned,
                                                  std::int64_t slips_from = -1) {
  std::vector<larva_plate::VideoReader*> readers;
  for (int r = 0; r < n; ++r) {
    owned.push_back(std::make_unique<Frames>(frames, broken, slips_from));
    readers.push_back(owned.back().get());
  }
  return readers;
}

// A set's background (or failure) from the pass against one reader's; with
// same_samples, the background itself must match too.
void expect_one_readers_background(Frames& one, const std::vector<std::int64_t>& set, std::size_t k, const cv::Mat& got,
                                   std::exception_ptr failure, bool same_samples) {
  cv::Mat expected;
  const std::string want = testing::failure_of([&] { expected = sample_background(one, set); });
  EXPECT_EQ(testing::failure_of([&] {
              if (failure) std::rethrow_exception(failure);
            }),
            want)
      << "set " << k;
  if (want.empty() && same_samples) {
    ASSERT_EQ(got.size(), expected.size()) << "set " << k;
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << "set " << k;
  }
}

// Frames tall enough for the quantile to be taken in bands of rows, and
// sample counts whose quantile lies between two ranks and on one.
TEST(PlateTrackerBackground, QuantileMatchesNumpy) {
  const struct { int rows, cols, distinct; } cases[] = {{3, 4, 10}, {97, 13, 10}, {70, 9, 41}};
  for (const auto& c : cases) {
    const std::vector<cv::Mat> frames = random_frames(4 + c.rows, c.distinct, c.rows, c.cols);
    const int pixels = c.rows * c.cols;
    std::string stack = "[";
    for (const auto& f : frames) {
      stack += "[";
      for (int k = 0; k < pixels; ++k) stack += std::to_string(f.data[k]) + ",";
      stack += "],";
    }
    stack += "]";
    Frames reader(frames);
    std::vector<std::int64_t> indices(41);
    for (int k = 0; k < 41; ++k) indices[k] = k % c.distinct;
    const cv::Mat bg = sample_background(reader, indices);
    const std::string want = testing::python_print("__import__('numpy').quantile(__import__('numpy').array(" + stack +
                                                   ", float), 0.85, axis=0).astype('uint8').ravel().tolist()");
    ASSERT_TRUE(bg.isContinuous());
    std::string got = "[";
    for (int k = 0; k < pixels; ++k) got += (k ? ", " : "") + std::to_string(bg.data[k]);
    EXPECT_EQ(got + "]", want) << c.rows << " x " << c.cols << ", " << c.distinct << " frames";
  }
  const std::vector<cv::Mat> frames = random_frames(4, 3, 3, 4);
  Frames two({frames[0], frames[1]});
  EXPECT_EQ(testing::failure_of([&] { sample_background(two, {0, 1, 1}); }), "fry_plate_background_frames_unavailable");
  Frames holed({frames[0], frames[1], frames[2]}, 1);
  EXPECT_EQ(testing::failure_of([&] {
              sample_background(holed, {0, 1, 2});
            }),
            "fry_plate_background_frames_unavailable");
}

// Runs of the samples read side by side, a reader each, give the one
// reader's background, or its failure: unreadable samples are skipped the
// same way, and too few of them or a frame of another size fail the same.
TEST(PlateTrackerBackground, ReadersSideBySideGiveTheOneReadersBackground) {
  const std::vector<cv::Mat> frames = random_frames(9, 20, 6, 5);
  std::vector<cv::Mat> odd = frames;
  odd[13] = cv::Mat(4, 5, CV_8U, cv::Scalar(7));
  const std::vector<std::int64_t> every = spaced(0, 19, 41), few = {2, 3, 3, 9, 17};
  const struct {
    const char* name;
    const std::vector<cv::Mat>& frames;
    std::vector<std::int64_t> indices;
    std::int64_t broken;
    const char* failure;
  } cases[] = {
      {"every frame", frames, every, -1, ""},
      {"a broken frame", frames, every, 6, ""},
      {"spread samples", frames, few, 9, ""},
      {"too few readable", frames, {4, 5, 6}, 5, "fry_plate_background_frames_unavailable"},
      {"a frame of another size", odd, every, -1, "background sample frames differ in size"},
  };
  for (const auto& c : cases) {
    Frames one(c.frames, c.broken);
    cv::Mat expected;
    const std::string failure = testing::failure_of([&] { expected = sample_background(one, c.indices); });
    EXPECT_EQ(failure, c.failure) << c.name;
    for (const int n : {2, 3, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", readers " + std::to_string(n));
      std::vector<std::unique_ptr<Frames>> owned;
      const auto readers = readers_of(c.frames, c.broken, n, owned);
      cv::Mat got;
      EXPECT_EQ(testing::failure_of([&] { got = sample_background(readers, c.indices); }), failure);
      if (failure.empty()) {
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
      }
    }
  }
}

// Several backgrounds read in one pass: each is the one reader's
// background of its own samples, or that background's failure (a broken
// frame only the failing set reads, a frame of another size), whichever
// other sets share its frames; each comes once, in the order of the sets'
// last samples, with a bound of three frames read ahead.
TEST(PlateTrackerBackground, OnePassGivesEachSetsOwnBackground) {
  const std::vector<cv::Mat> frames = random_frames(11, 40, 5, 7);
  std::vector<cv::Mat> odd = frames;
  odd[31] = cv::Mat(3, 7, CV_8U, cv::Scalar(1));
  const std::vector<std::vector<std::int64_t>> sets = {spaced(1, 38, 41), spaced(0, 20, 41),  {5, 6, 7},
                                                       {9, 10, 30, 31},   spaced(12, 33, 41), {2, 2, 2, 39}};
  for (const std::vector<cv::Mat>* video : {&frames, static_cast<const std::vector<cv::Mat>*>(&odd)}) {
    for (const std::int64_t broken : {std::int64_t{-1}, std::int64_t{6}, std::int64_t{39}}) {
      for (const int n : {2, 5}) {
        SCOPED_TRACE("broken " + std::to_string(broken) + ", readers " + std::to_string(n) +
                     (video == &odd ? ", a frame of another size" : ""));
        std::vector<std::unique_ptr<Frames>> owned;
        const auto readers = readers_of(*video, broken, n, owned);
        std::vector<std::size_t> came;
        std::vector<std::int64_t> lasts;
        sample_backgrounds(readers, sets, 3, [&](std::size_t k, const cv::Mat& got, std::exception_ptr failure) {
          came.push_back(k);
          lasts.push_back(*std::max_element(sets[k].begin(), sets[k].end()));
          Frames one(*video, broken);
          expect_one_readers_background(one, sets[k], k, got, failure, true);
        });
        std::vector<std::size_t> sorted = came;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
        EXPECT_TRUE(std::is_sorted(lasts.begin(), lasts.end()));
      }
    }
  }
}

// The same pass over a short clip read whole, its frames kept: each set's
// background is still the one reader's of its own samples (or its
// failure), and the frames kept are the clip read straight through, or
// none when a frame does not read (the last included), when the runs'
// seeks slip, or when a seek to a frame others will seek to slips. Frames
// of the size the video claims are kept in one buffer; of another size, each
// in its own.
TEST(PlateTrackerBackground, OnePassKeepsTheClipReadThrough) {
  const std::vector<cv::Mat> frames = random_frames(12, 40, 5, 7);
  const std::vector<std::vector<std::int64_t>> sets = {spaced(1, 38, 41), spaced(0, 24, 41), spaced(14, 39, 41)};
  // The clip as reading it through from the start gives it, grey.
  std::vector<cv::Mat> through;
  {
    Frames reader(frames);
    cv::Mat bgr;
    while (reader.read(bgr)) {
      cv::Mat grey;
      cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
      through.push_back(grey);
    }
  }
  ASSERT_EQ(through.size(), frames.size());
  const struct Case {
    const char* name;
    std::int64_t broken = -1, slips_from = -1, total = 40;
    std::vector<std::int64_t> seeks;
    bool kept;
  } cases[] = {
      {"clean", -1, -1, 40, {10, 20, 30}, true},
      {"no seeks to check", -1, -1, 40, {}, true},
      {"a broken frame", 17, -1, 40, {10, 20, 30}, false},
      {"the last frame broken", 39, -1, 40, {10, 20, 30}, false},
      {"a frame fewer than claimed", -1, -1, 41, {10, 20, 30}, false},
      {"every seek slips", -1, 0, 40, {10, 20, 30}, false},
      // Past every run's start: only the checked seek to 38 meets it.
      {"a later block's seek slips", -1, 38, 40, {10, 20, 38}, false},
      {"a slip where no block starts", -1, 38, 40, {10, 20, 30}, true},
      {"kept none asked", -1, -1, 0, {10}, false},
  };
  // The size the video claims: none, its frames', another.
  const std::pair<int, int> claimed_sizes[] = {{0, 0}, {5, 7}, {6, 7}};
  for (const auto& c : cases)
    for (const auto& [rows, cols] : claimed_sizes)
      // The seeks on a reader of the runs after them, or on one of their own beside them.
      for (const auto& [n, own_seeks] :
           std::vector<std::pair<int, bool>>{{2, false}, {5, false}, {2, true}, {5, true}}) {
        SCOPED_TRACE(std::string(c.name) + ", readers " + std::to_string(n) +
                     (own_seeks ? ", seeks on their own" : "") + ", claimed " + std::to_string(rows) + " x " +
                     std::to_string(cols));
        std::vector<std::unique_ptr<Frames>> owned;
        const auto readers = readers_of(frames, c.broken, n, owned, c.slips_from);
        Frames seeker(frames, c.broken, c.slips_from);
        KeptFrames keep;
        keep.total = c.total;
        keep.seeks = c.seeks;
        keep.rows = rows;
        keep.cols = cols;
        if (own_seeks) keep.seek_reader = &seeker;
        keep.frames.assign(3, cv::Mat(1, 1, CV_8U));  // what was there goes
        std::vector<std::size_t> came;
        sample_backgrounds(
            readers, sets, 3,
            [&](std::size_t k, const cv::Mat& got, std::exception_ptr failure) {
              came.push_back(k);
              Frames one(frames, c.broken);
              // Slipped seeks may give other samples; the backgrounds then need not match.
              expect_one_readers_background(one, sets[k], k, got, failure, c.slips_from < 0);
            },
            &keep);
        EXPECT_EQ(came.size(), sets.size());
        if (!c.kept) {
          EXPECT_TRUE(keep.frames.empty());
          continue;
        }
        ASSERT_EQ(keep.frames.size(), through.size());
        const bool shared = rows == 5 && cols == 7;
        for (std::size_t k = 0; k < through.size(); ++k) {
          ASSERT_EQ(keep.frames[k].size(), through[k].size()) << k;
          EXPECT_EQ(cv::norm(keep.frames[k], through[k], cv::NORM_INF), 0.0) << k;
          EXPECT_EQ(keep.frames[k].u == keep.frames[0].u, shared || k == 0) << k;
        }
      }
}

TEST(PlateTrackerBackground, WellBatchChannels) {
  const std::vector<Well> wells = {{"a", "a", std::nullopt, std::nullopt, 100, 100, 40, 192, "circle"},
                                   {"b", "b", std::nullopt, std::nullopt, 300, 100, 40, 192, "circle"}};
  cv::Mat current(200, 400, CV_8U, cv::Scalar(128)), background = current.clone();
  current(cv::Rect(200, 0, 200, 200)).setTo(230);  // the second well only
  background(cv::Rect(200, 0, 200, 200)).setTo(51);
  const cv::Mat batch = make_inputs(current, background, wells);
  ASSERT_EQ(std::vector<int>(batch.size.p, batch.size.p + 4), (std::vector<int>{2, 3, 192, 192}));
  const float* a = batch.ptr<float>();
  const std::size_t plane = 192 * 192;
  EXPECT_FLOAT_EQ(a[5], 128.0f / 255.0f);
  EXPECT_EQ(a[plane + 5], 0.0f);
  EXPECT_EQ(a[2 * plane + 5], 0.0f);
  const float* b = a + 3 * plane;
  EXPECT_EQ(b[plane + 5], 1.0f);
  EXPECT_EQ(b[2 * plane + 5], 1.0f);
}

// Every pair of frame and background grey levels, bit for bit against the
// planes' definition in float32 (the divisions by 255 exactly as written).
TEST(PlateTrackerBackground, WellBatchOfEveryGreyPairBitForBit) {
  std::vector<cv::Mat> current(2), background(2);
  for (int w = 0; w < 2; ++w) {
    current[w].create(192, 192, CV_8U);
    background[w].create(192, 192, CV_8U);
  }
  for (int i = 0; i < 2 * 192 * 192; ++i) {
    const int pair = i % 65536, w = i / (192 * 192), at = i % (192 * 192);
    current[w].data[at] = static_cast<std::uint8_t>(pair & 255);
    background[w].data[at] = static_cast<std::uint8_t>(pair >> 8);
  }
  cv::Mat batch;
  make_inputs(current, background, batch);
  const std::size_t plane = 192 * 192;
  for (int w = 0; w < 2; ++w)
    for (std::size_t at = 0; at < plane; ++at) {
      const float g = static_cast<float>(current[w].data[at]) / 255.0f;
      const float d = g - static_cast<float>(background[w].data[at]) / 255.0f;
      const float s2 = d * 2.5f, a4 = std::fabs(d) * 4.0f;
      const float want[3] = {g, std::clamp(s2, -1.0f, 1.0f), std::min(a4, 1.0f)};
      const float* got = batch.ptr<float>() + static_cast<std::size_t>(w) * 3 * plane + at;
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(std::memcmp(&got[c * plane], &want[c], sizeof(float)), 0)
            << w << ":" << at << " channel " << c << " " << got[c * plane] << " " << want[c];
    }
}

}  // namespace
}  // namespace zorvela
