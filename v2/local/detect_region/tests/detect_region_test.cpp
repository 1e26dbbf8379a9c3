/*
 * Checks in C++ how a region request is turned into a clamped box, which pixels come back for it,
 * and how boxes found in the crop are mapped back to the frame. The tests build a synthetic frame
 * whose values depend on position, pass it with JSON-like options to extract_detect_region, and
 * compare the returned transform and image with a crop or painted disc made by plain OpenCV calls.
 * Buffer addresses are compared as well as pixels, because whether the result shares memory with
 * the frame, or reuses the caller's image, is part of what is checked. Errors are checked by
 * exception type and exact text.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detect_region/detect_region.h"
#include "testing/support.h"

namespace dr = zorvela::detect_region;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

// Every pixel tells where it came from.
cv::Mat source_frame(int rows = 480, int cols = 640, int channels = 3) {
  // CV_8UC(n) builds the type for a given channel count, which the tests with 5 and 8 channels
  // depend on.
  cv::Mat f(rows, cols, CV_8UC(channels));
  // Channel 0 holds the column, channel 1 the row and each further channel their sum, all modulo
  // 251 so that they fit a byte. Column 320, row 240 gives 69, 240 and 58. Values repeat after 251
  // columns or rows, so a crop shifted by a few pixels differs from the right one.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      for (int c = 0; c < channels; ++c)
        f.ptr<std::uint8_t>(y)[x * channels + c] = static_cast<std::uint8_t>((c == 0 ? x : c == 1 ? y : x + y) % 251);
  return f;
}

// Fills the options by position: shape, rectangle, circle, neutral value. A nullptr stands for an
// absent option. rectangle_as_view is not set here, so a test that wants a view sets it
// afterwards.
dr::DetectRegionOptions opts(json::Value shape, json::Value rectangle, json::Value circle = nullptr,
                             json::Value neutral = 114) {
  return {std::move(shape), std::move(rectangle), std::move(circle), std::move(neutral)};
}

}  // namespace

// Edges are clamped, not sizes: (-30, -20, 100, 80) ends at 70 and 60, so the box is 0, 0, 70, 60.
// At least one pixel remains on each axis, hence 639, 479, 1, 1 for a box wholly outside. Each
// number is truncated before any sum: 10.9 and 30.9 give 10 and 30, while adding first would end
// at 41 and give a width of 31. A radius below 1 counts as 1, so radius 0 at 320, 240 gives 319,
// 239, 2, 2.
TEST(DetectRegion, RegionCasesOnA640x480Frame) {
  struct Case {
    const char* name;
    // The request as a caller would give it; the loop copies it before changing it, so both calls
    // see the same values.
    dr::DetectRegionOptions options;
    dr::DetectRegionTransform expected;
  };
  const json::Value none = nullptr;
  // The rows also fix the order of choice. The shape word is trimmed and compared without case; a
  // circle is used only with the word circle and circle values present. Otherwise a rectangle is
  // used if there is one, and failing that the full frame. Options on the path not taken are not
  // read, so a malformed one there raises nothing.
  const std::vector<Case> cases = {
      {"rectangle, default shape", opts("rect", {100, 50, 200, 150}), {100, 50, 200, 150, "rect"}},
      {"starts above and left", opts("rect", {-30, -20, 100, 80}), {0, 0, 70, 60, "rect"}},
      {"wholly outside", opts("rect", {700, 500, 50, 50}), {639, 479, 1, 1, "rect"}},
      {"fractions truncate one by one", opts("rect", {10.9, 20.5, 30.9, 40.2}), {10, 20, 30, 40, "rect"}},
      {"zero height", opts("rect", {600, 10, 100, 0}), {600, 10, 40, 1, "rect"}},
      {"numeric text", opts("rect", {"100", "50", "200", "150"}), {100, 50, 200, 150, "rect"}},
      {"circle word with blanks", opts(" Circle ", nullptr, {320, 240, 100}), {220, 140, 200, 200, "circle"}},
      {"circle at the corner", opts("circle", nullptr, {10, 10, 50}), {0, 0, 60, 60, "circle"}},
      {"radius 0", opts("circle", nullptr, {320, 240, 0}), {319, 239, 2, 2, "circle"}},
      {"radius -5", opts("circle", nullptr, {320, 240, -5}), {319, 239, 2, 2, "circle"}},
      {"circle far left", opts("circle", nullptr, {-500, 240, 10}), {0, 230, 1, 20, "circle"}},
      {"circle wins over rectangle", opts("CIRCLE", {1, 2, 3, 4}, {320, 240, 100}), {220, 140, 200, 200, "circle"}},
      {"circle word without circle", opts("circle", {100, 50, 200, 150}), {100, 50, 200, 150, "rect"}},
      {"other word", opts("oval", {100, 50, 200, 150}, {320, 240, 100}), {100, 50, 200, 150, "rect"}},
      {"empty word, only circle", opts("", nullptr, {320, 240, 100}), {0, 0, 640, 480, "full_frame"}},
      {"absent word, only circle", opts(nullptr, nullptr, {320, 240, 100}), {0, 0, 640, 480, "full_frame"}},
      {"no options", dr::DetectRegionOptions{}, {0, 0, 640, 480, "full_frame"}},
      {"bad rectangle unread on the circle path",
       opts("circle", {"x"}, {320, 240, 100}),
       {220, 140, 200, 200, "circle"}},
      {"bad neutral value unread on the rect path", opts("rect", {0, 0, 5, 5}, nullptr, "grey"), {0, 0, 5, 5, "rect"}},
  };
  const cv::Mat frame = source_frame();
  for (const auto& c : cases) {
    cv::Mat image;
    auto t = dr::extract_detect_region(frame, image, c.options);
    EXPECT_EQ(t, c.expected) << c.name;
    EXPECT_EQ(image.rows, c.expected.height) << c.name;
    EXPECT_EQ(image.cols, c.expected.width) << c.name;
    EXPECT_EQ(image.type(), frame.type()) << c.name;
    // Without a region the output is a header on the frame's own pixels, so the copy checks below
    // do not apply to it.
    if (t.shape == "full_frame") {
      EXPECT_EQ(image.data, frame.data) << c.name;
      continue;
    }
    // datastart marks the beginning of the underlying allocation even for a sub-matrix, so a
    // result that was merely a view into the frame would fall in this range and fail.
    EXPECT_FALSE(image.datastart >= frame.datastart && image.datastart < frame.dataend) << c.name;
    if (t.shape == "rect") {
      // A sub-matrix header, not a copy. NORM_INF is the largest absolute difference over all
      // channels, so 0 means that every value matches.
      cv::Mat expected = frame(cv::Rect(t.x, t.y, t.width, t.height));
      EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0) << c.name;
    }
    // Asked for a view: the same region and pixels, a rectangle read in
    // place and a circle still painted on its own copy.
    auto as_view = c.options;
    // Set on a copy, because the table row is const.
    as_view.rectangle_as_view = true;
    cv::Mat view;
    EXPECT_EQ(dr::extract_detect_region(frame, view, as_view), t) << c.name;
    // Fatal, because cv::norm throws when the two sizes differ.
    ASSERT_EQ(view.size(), image.size()) << c.name;
    EXPECT_EQ(cv::norm(view, image, cv::NORM_INF), 0.0) << c.name;
    const bool inside = view.datastart >= frame.datastart && view.datastart < frame.dataend;
    // Holds in both directions: a rectangle must point into the frame, and a circle must not,
    // since painting its outside would otherwise change the caller's frame.
    EXPECT_EQ(inside, t.shape == "rect") << c.name;
    if (t.shape == "rect") {
      // ptr takes the row first, so y comes before x. For the box at 100, 50 this is byte 50 * 640
      // * 3 + 100 * 3 = 96300 of the frame.
      EXPECT_EQ(view.data, frame.ptr(static_cast<int>(t.y), static_cast<int>(t.x))) << c.name;
    }
  }
}

TEST(DetectRegion, CirclePaintsTheOutsideNeutral) {
  const cv::Mat frame = source_frame();
  cv::Mat image;
  auto t = dr::extract_detect_region(frame, image, opts(" Circle ", nullptr, {320, 240, 100}));
  // Fatal, because the fixed coordinates below are valid only in a 200 x 200 crop.
  ASSERT_EQ(t, (dr::DetectRegionTransform{220, 140, 200, 200, "circle"}));
  // The corners are about 140 pixels from the centre (100, 100), well beyond the radius of 100.
  for (cv::Point corner : {cv::Point(0, 0), cv::Point(199, 0), cv::Point(0, 199), cv::Point(199, 199)})
    EXPECT_EQ(image.at<cv::Vec3b>(corner), cv::Vec3b(114, 114, 114));
  // Inside the disc the frame's own pixels, at their frame positions.
  EXPECT_EQ(image.at<cv::Vec3b>(100, 100), frame.at<cv::Vec3b>(240, 320));
  // at takes row, then column: crop column 1 is frame column 220 + 1 and crop row 100 is frame row
  // 140 + 100. The point is 99 from the centre, just inside the disc.
  EXPECT_EQ(image.at<cv::Vec3b>(100, 1), frame.at<cv::Vec3b>(240, 221));
  EXPECT_EQ(image.at<cv::Vec3b>(2, 100), frame.at<cv::Vec3b>(142, 320));
  // Every pixel is either the frame's or neutral, following a disc of radius 100 at (100, 100).
  cv::Mat disc = cv::Mat::zeros(200, 200, CV_8UC1);
  // Thickness -1 fills the disc, and LINE_8 draws without smoothing, so the mask holds only 0 and
  // 255. The masked copy that follows writes the disc's pixels and leaves 114 elsewhere, because
  // expected already has the right size and type.
  cv::circle(disc, {100, 100}, 100, 255, -1, cv::LINE_8);
  cv::Mat expected(200, 200, CV_8UC3, cv::Scalar::all(114));
  frame(cv::Rect(220, 140, 200, 200)).copyTo(expected, disc);
  EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);

  // Neutral level clamping and truncation; a circle wholly left of the frame is all neutral.
  struct Case {
    // The neutral value as given, and in level the byte it must become: 300 and -7 clamp to 255
    // and 0, 114.8 is cut to 114 rather than rounded, text is parsed, and true counts as 1.
    json::Value neutral;
    int level;
  };
  for (const auto& c : std::vector<Case>{{300, 255}, {-7, 0}, {114.8, 114}, {"60", 60}, {true, 1}}) {
    cv::Mat strip;
    // The circle spans columns -510 to -490, so clamping leaves only column 0, which the disc does
    // not reach. The strip is therefore neutral throughout, and one value can be compared against
    // all of it.
    auto st = dr::extract_detect_region(frame, strip, opts("circle", nullptr, {-500, 240, 10}, c.neutral));
    ASSERT_EQ(st, (dr::DetectRegionTransform{0, 230, 1, 20, "circle"}));
    cv::Mat want(20, 1, CV_8UC3, cv::Scalar::all(c.level));
    EXPECT_EQ(cv::norm(strip, want, cv::NORM_INF), 0.0) << c.level;
  }

  // Other element types and channel counts keep theirs.
  cv::Mat grey(480, 640, CV_32FC1, cv::Scalar(7.5));
  // The frame's 7.5 is exact in a float but would lose its half in any integer type, so finding it
  // again at the centre shows that no conversion took place.
  cv::Mat g;
  dr::extract_detect_region(grey, g, opts("circle", nullptr, {320, 240, 100}));
  EXPECT_EQ(g.type(), CV_32FC1);
  EXPECT_EQ(g.at<float>(0, 0), 114.0f);
  EXPECT_EQ(g.at<float>(100, 100), 7.5f);
  // A cv::Scalar holds four values, so frames with more channels cannot be painted by one Scalar
  // alone; each channel is checked for that reason.
  for (int channels : {5, 8}) {
    const cv::Mat wide = source_frame(480, 640, channels);
    cv::Mat w;
    dr::extract_detect_region(wide, w, opts("circle", nullptr, {320, 240, 100}));
    ASSERT_EQ(w.channels(), channels);
    ASSERT_EQ(w.size(), cv::Size(200, 200));
    for (int c = 0; c < channels; ++c) {
      EXPECT_EQ(w.ptr<std::uint8_t>(0)[c], 114) << channels;
      // Pixels are interleaved, so channel c of pixel 100 sits at 100 * channels + c. Crop row
      // 100, column 100 is frame row 240, column 320.
      EXPECT_EQ(w.ptr<std::uint8_t>(100)[100 * channels + c], wide.ptr<std::uint8_t>(240)[320 * channels + c]);
    }
  }
}

TEST(DetectRegion, Errors) {
  const cv::Mat frame = source_frame();
  cv::Mat image;
  struct FrameCase {
    const char* name;
    cv::Mat frame;
    // The number of axes of the caller's array. A one-channel cv::Mat looks the same for H x W and
    // H x W x 1, so the count has to be passed beside it.
    int ndim;
  };
  for (const auto& c : std::vector<FrameCase>{{"two axes", source_frame(480, 640, 1), 2},
                                              {"no rows", cv::Mat(0, 640, CV_8UC3), 3},
                                              {"no columns", cv::Mat(480, 0, CV_8UC3), 3},
                                              {"empty", cv::Mat(), 3}}) {
    try {
      dr::extract_detect_region(c.frame, image, {}, c.ndim);
      // Reached only when nothing was thrown. An exception of another type is not caught here and
      // fails the test through GoogleTest.
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Detect region requires a non-empty color frame") << c.name;
    }
  }
  // The same kind of one-channel frame as the "two axes" case, accepted now because it is said to
  // have three axes.
  auto t = dr::extract_detect_region(source_frame(480, 640, 1), image, opts("rect", {0, 0, 10, 10}), 3);
  EXPECT_EQ(image.channels(), 1);
  EXPECT_EQ(t.width, 10);

  struct OptionCase {
    const char* name;
    dr::DetectRegionOptions options;
    std::string message;
    // Chooses which of the two handlers below may see the error: ConversionError for a value that
    // cannot be read, plain std::invalid_argument for a wrong number of values.
    bool conversion;  // else a count error
  };
  const std::vector<OptionCase> cases = {
      {"circle of two", opts("circle", nullptr, {1, 2}), "not enough values to unpack (expected 3, got 2)", false},
      {"circle of four", opts("circle", nullptr, {1, 2, 3, 4}), "too many values to unpack (expected 3)", false},
      {"rectangle of three", opts("rect", {1, 2, 3}), "not enough values to unpack (expected 4, got 3)", false},
      {"rectangle text", opts("rect", {"a", 0, 1, 1}), "invalid literal for int() with base 10: 'a'", true},
      {"fractional text", opts("rect", {"1.5", 0, 1, 1}), "invalid literal for int() with base 10: '1.5'", true},
      {"absent value", opts("rect", {nullptr, 0, 1, 1}),
       "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'", true},
      {"bad neutral on the circle path", opts("circle", nullptr, {5, 5, 5}, "grey"),
       "invalid literal for int() with base 10: 'grey'", true},
      {"not a sequence", opts("rect", 5), "cannot unpack non-iterable int object", true},
  };
  for (const auto& c : cases) {
    try {
      dr::extract_detect_region(frame, image, c.options);
      ADD_FAILURE() << c.name;
    } catch (const dr::ConversionError& e) {
      // This handler stands before the one for std::invalid_argument, so a ConversionError is told
      // apart even where it is also an invalid_argument.
      EXPECT_TRUE(c.conversion) << c.name;
      // The message is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.message) << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.conversion) << c.name;
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

// Mapping back only adds the region's origin to x and y: 220 + 50 = 270 and 140 + 60 = 200.
TEST(DetectRegion, MapBoxesBack) {
  const dr::DetectRegionTransform circle{220, 140, 200, 200, "circle"};
  EXPECT_EQ(circle.map_xywh(json::Value{50, 60, 20, 10}), (std::array<double, 4>{270.0, 200.0, 20.0, 10.0}));
  // Text is converted here too, but fractions are kept, unlike in the region options: 140 + 60.5
  // stays 200.5.
  EXPECT_EQ(circle.map_xywh(json::Value{"50", 60.5, 0, 0}), (std::array<double, 4>{270.0, 200.5, 0.0, 0.0}));
  const dr::DetectRegionTransform full{0, 0, 640, 480, "full_frame"};
  // With the origin at 0, 0 the box comes back unchanged. This also exercises the form that takes
  // four plain numbers.
  EXPECT_EQ(full.map_xywh(50, 60, 20, 10), (std::array<double, 4>{50.0, 60.0, 20.0, 10.0}));
  EXPECT_THROW(full.map_xywh(json::Value{1, 2, 3}), std::invalid_argument);
  EXPECT_THROW(full.map_xywh(json::Value{1, 2, 3, 4, 5}), std::invalid_argument);
  EXPECT_THROW(full.map_xywh(json::Value{1, 2, "x", 4}), dr::ConversionError);

  const cv::Mat frame = source_frame();
  // The result holds edges, not sizes: 10.9 is cut to 10, -3 is raised to 0, and the far edges are
  // raised to 11 and 1 so that one pixel remains on each axis.
  EXPECT_EQ(dr::_clamped_box(frame, 10.9, -3, 0, -4), (std::array<std::int64_t, 4>{10, 0, 11, 1}));
}

// The rectangle goes into the caller's buffer only when nothing else holds it
// and it fits; a buffer someone still holds keeps what it had.
TEST(DetectRegion, RectangleReusesAnUnsharedBuffer) {
  const cv::Mat frame = source_frame();
  // Cloned, so that it stays a fixed reference even if a call wrote into a frame it should only
  // read.
  const cv::Mat expected = frame(cv::Rect(100, 50, 200, 150)).clone();
  const auto options = opts("rect", {100, 50, 200, 150});
  struct Case {
    const char* name;
    // What the caller's image is before the call: also held by another Mat, too small, or a header
    // on the frame's memory. With all three false the buffer may be reused.
    bool shared, other_size, inside_frame;
    bool reused;
  };
  const Case cases[] = {
      {"unshared, same size", false, false, false, true},
      {"held elsewhere", true, false, false, false},
      {"another size", false, true, false, false},
      {"a header over the frame", false, false, true, false},
  };
  for (const auto& c : cases) {
    cv::Mat image(c.other_size ? 10 : 150, 200, CV_8UC3, cv::Scalar::all(7));
    // A copy for each case, since a wrong reuse in the last case would overwrite the frame itself.
    cv::Mat frame_copy = frame.clone();
    // A Mat made over a raw pointer has no reference count. The size does fit (150 x 200 x 3
    // bytes), so only the missing ownership can rule out reuse.
    if (c.inside_frame) image = cv::Mat(150, 200, CV_8UC3, frame_copy.data);  // no buffer of its own
    cv::Mat holder;
    // Assigning a Mat shares the buffer and raises its reference count to 2.
    if (c.shared) holder = image;
    // clone makes a separate buffer, so taking the snapshot does not count as a further holder.
    const cv::Mat before = image.clone();
    const std::uint8_t* data = image.data;
    dr::extract_detect_region(frame_copy, image, options);
    EXPECT_EQ(image.data == data, c.reused) << c.name;
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0) << c.name;
    // In the header case a write into image would land in the first 90000 bytes of frame_copy and
    // show up here.
    EXPECT_EQ(cv::norm(frame_copy, frame, cv::NORM_INF), 0.0) << c.name;
    if (c.shared) {
      EXPECT_EQ(cv::norm(holder, before, cv::NORM_INF), 0.0) << c.name;
    }
  }
}
