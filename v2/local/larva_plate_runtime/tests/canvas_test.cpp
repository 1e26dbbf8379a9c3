// The detector canvas, the frame transform and the plate geometry.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/py_error.h"
#include "larva_plate_runtime/canvas.h"
#include "testing/support.h"

namespace zorvela::larva_plate {
namespace {

// The rows bear out one rule: the scale is the smallest of 1, 960 / width and 640 / height, so a
// large picture shrinks to fit and a small one keeps its size. A shrunk picture is centred, while
// one that already fits sits at the top left: 640 x 480 has offsets of 0 and 0, not 160 and 80.
TEST(LarvaPlateCanvas, WorkedTransforms) {
  struct Row {
    std::int64_t w, h;
    double scale;
    std::int64_t rw, rh, ox, oy;
  };
  // Resized sides round half to even: at 0.5, 1081 rows make 540.5 and give 540, while 1083 make
  // 541.5 and give 542. An offset is half the leftover, rounded down: (640 - 542) / 2 is 49, and
  // the single spare row of 961 x 640 gives 0. A side that would round to nothing is held at one
  // pixel: 10000 x 1 scales to 0.096 rows, is kept at 1 and gets the offset 319.
  const std::vector<Row> rows{
      {960, 640, 1.0, 960, 640, 0, 0},           {640, 480, 1.0, 640, 480, 0, 0},
      {1280, 720, 0.75, 960, 540, 0, 50},        {1920, 1080, 0.5, 960, 540, 0, 50},
      {1920, 1081, 0.5, 960, 540, 0, 50},        {1920, 1083, 0.5, 960, 542, 0, 49},
      {1280, 1024, 0.625, 800, 640, 80, 0},      {2048, 2048, 0.3125, 640, 640, 160, 0},
      {961, 640, 960.0 / 961.0, 960, 639, 0, 0}, {10000, 1, 0.096, 960, 1, 0, 319},
  };
  for (const auto& r : rows) {
    const FrameTransform t = frame_transform(r.w, r.h);
    EXPECT_EQ(t, (FrameTransform{r.w, r.h, 960, 640, r.scale, r.rw, r.rh, r.ox, r.oy})) << r.w << "x" << r.h;
  }
  // The per-axis scales come from the rounded size, not from the common scale. Here 2592 * 640 /
  // 1944 is 853.33, cut to 853 columns, so scale_x is slightly below scale, while the height lands
  // on 640 exactly and scale_y equals it.
  const FrameTransform big = frame_transform(2592, 1944);
  EXPECT_EQ(big.scale, 640.0 / 1944.0);
  EXPECT_EQ(big.scale_y(), big.scale);
  EXPECT_EQ(big.scale_x(), 853.0 / 2592.0);
  // One side of zero or less is enough for refusal, whichever side it is.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 10}, {10, 0}, {-1, 5}, {0, 0}}) {
    try {
      frame_transform(w, h);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "fry_plate_source_geometry_invalid");
    }
  }
  const FrameTransform t = frame_transform(1920, 1080);
  // At a scale of 0.5 the 50-row top margin is added after scaling, so the far corner goes to 1920
  // * 0.5 = 960 and 1080 * 0.5 + 50 = 590.
  EXPECT_EQ(t.source_to_canvas(0, 0), (std::pair<double, double>{0.0, 50.0}));
  const auto far = t.source_to_canvas(1920, 1080);
  EXPECT_DOUBLE_EQ(far.first, 960.0);
  EXPECT_DOUBLE_EQ(far.second, 590.0);
  // The way back must subtract the offset before dividing by the scale: 77.25 goes to 88.625 on
  // the canvas, and (88.625 - 50) / 0.5 is 77.25 again.
  const auto back = t.canvas_to_source(t.source_to_canvas(123.5, 77.25).first, t.source_to_canvas(123.5, 77.25).second);
  EXPECT_NEAR(back.first, 123.5, 1e-9);
  EXPECT_NEAR(back.second, 77.25, 1e-9);
  // Points outside the picture are mapped on without clamping: y = -10 lands at 45, inside the top
  // margin.
  EXPECT_LT(t.source_to_canvas(-10, -10).second, 50.0);
}

TEST(LarvaPlateCanvas, CanvasFrames) {
  cv::Mat gray(480, 640, CV_8U);
  cv::randu(gray, 0, 256);
  const cv::Mat small = to_canvas_gray(gray, frame_transform(640, 480));
  EXPECT_EQ(small.size(), cv::Size(960, 640));
  // At a scale of 1 the pixels must be copied unchanged, so random content is compared exactly;
  // the next two checks cover the black margins to the right and below.
  EXPECT_EQ(cv::countNonZero(small(cv::Rect(0, 0, 640, 480)) != gray), 0);
  EXPECT_EQ(cv::countNonZero(small(cv::Rect(640, 0, 320, 640))), 0);
  EXPECT_EQ(cv::countNonZero(small(cv::Rect(0, 480, 960, 160))), 0);
  cv::Mat same(640, 960, CV_8U);
  cv::randu(same, 0, 256);
  cv::Mat canvas = to_canvas_gray(same, frame_transform(960, 640));
  EXPECT_EQ(cv::countNonZero(canvas != same), 0);
  // Clearing the canvas would clear the source as well if the full-size case handed back the
  // input's own buffer.
  canvas.setTo(0);
  EXPECT_NE(cv::countNonZero(same), 0);  // a new canvas, not the input
  // The picture shrinks to 639 rows, so row 639 is margin and must be black. A flat grey stays
  // flat under resampling, which lets the centre pixel be checked exactly.
  const cv::Mat shrunk = to_canvas_gray(cv::Mat(640, 961, CV_8U, cv::Scalar(200)), frame_transform(961, 640));
  EXPECT_EQ(cv::countNonZero(shrunk.row(639)), 0);
  EXPECT_EQ(shrunk.at<std::uint8_t>(320, 480), 200);
  const FrameTransform t1081 = frame_transform(1920, 1081);
  // Both mismatches give the same error: a frame one row short, and one of the right size that has
  // three channels where a grey frame is due.
  for (const cv::Mat& wrong : {cv::Mat(1080, 1920, CV_8U), cv::Mat(1081, 1920, CV_8UC3)}) {
    try {
      to_canvas_gray(wrong, t1081);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Zoza-larva plate source geometry changed during decoding");
    }
  }
}

// The run converts each frame into its slot's last canvas: whatever that
// buffer held, the canvas equals a fresh one, margins cleared; a buffer
// someone else still holds is left alone.
TEST(LarvaPlateCanvas, CanvasIntoAnEarlierBufferEqualsAFreshOne) {
  // Sizes are width first. They cover a full canvas, a picture at the top left, one that leaves a
  // single spare row, and one centred between margins, so each way of leaving a margin is cleared
  // at least once.
  const cv::Size sources[] = {{960, 640}, {640, 480}, {961, 640}, {1920, 1081}};
  for (const cv::Size& size : sources) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    const FrameTransform t = frame_transform(size.width, size.height);
    cv::Mat gray(size, CV_8U);
    cv::randu(gray, 0, 256);
    const cv::Mat fresh = to_canvas_gray(gray, t);
    // The old buffer starts all white, so a margin left uncleared would differ from the black one
    // in the fresh canvas.
    cv::Mat reused(640, 960, CV_8U, cv::Scalar(255));
    const std::uint8_t* buffer = reused.data;
    to_canvas_gray_into(gray, t, reused);
    // An unchanged data pointer proves that the buffer was reused in place; equal pixels alone
    // would not.
    EXPECT_EQ(reused.data, buffer);
    EXPECT_EQ(cv::countNonZero(reused != fresh), 0);
    // Copying a cv::Mat copies the header and shares the pixels, so the buffer now has two
    // holders. The call must then allocate a new one, or it would overwrite a frame still in use.
    cv::Mat held = reused;  // still someone's frame
    to_canvas_gray_into(gray, t, reused);
    EXPECT_NE(reused.data, held.data);
    EXPECT_EQ(cv::countNonZero(reused != fresh), 0);
    // A buffer of the wrong size cannot be reused, even with a single holder, and has to be
    // replaced by a full canvas.
    cv::Mat wrong_size(10, 10, CV_8U, cv::Scalar(7));
    to_canvas_gray_into(gray, t, wrong_size);
    EXPECT_EQ(cv::countNonZero(wrong_size != fresh), 0);
  }
}

// A decoded frame onto the canvas equals the grey conversion then the
// canvas, for colour and grey frames of the canvas's size (converted
// straight into the canvas) and of other sizes; an earlier canvas buffer is
// written only while nobody else holds it; a frame of another size than the
// source's is refused with the canvas's own error.
TEST(LarvaPlateCanvas, DecodedFrameOntoTheCanvasAsGreyThenCanvas) {
  const cv::Size sources[] = {{960, 640}, {640, 480}, {1920, 1081}};
  for (const cv::Size& size : sources)
    for (const int type : {CV_8UC3, CV_8UC1}) {
      SCOPED_TRACE(::testing::Message() << size << (type == CV_8UC3 ? " colour" : " grey"));
      const FrameTransform t = frame_transform(size.width, size.height);
      cv::Mat frame(size, type);
      cv::randu(frame, 0, 256);
      cv::Mat grey_once;
      if (type == CV_8UC3) cv::cvtColor(frame, grey_once, cv::COLOR_BGR2GRAY);
      else grey_once = frame;
      const cv::Mat expected = to_canvas_gray(grey_once, t);
      // The same grey buffer is passed to each call below, so what an earlier call left in it must
      // not affect a later result.
      cv::Mat grey, canvas(640, 960, CV_8U, cv::Scalar(255));
      const std::uint8_t* buffer = canvas.data;
      frame_to_canvas_gray_into(frame, t, grey, canvas);
      EXPECT_EQ(canvas.data, buffer);
      EXPECT_EQ(cv::countNonZero(canvas != expected), 0);
      // The clone keeps the pixel values for comparison, while holder shares the buffer and so
      // makes it count as held.
      const cv::Mat held = canvas.clone(), holder = canvas;  // still someone's frame
      frame_to_canvas_gray_into(frame, t, grey, canvas);
      EXPECT_NE(canvas.data, holder.data);
      EXPECT_EQ(cv::countNonZero(holder != held), 0);
      EXPECT_EQ(cv::countNonZero(canvas != expected), 0);
      // One extra row is enough to be refused, for colour and grey alike; the size is checked
      // against the transform's source size, not the canvas.
      cv::Mat other(size.height + 1, size.width, type, cv::Scalar::all(3));
      EXPECT_EQ(testing::failure_of<std::runtime_error>([&] { frame_to_canvas_gray_into(other, t, grey, canvas); }),
                "Zoza-larva plate source geometry changed during decoding");
    }
}

// A reader over frames in memory that fails to read at one chosen frame.
class FakeReader : public VideoReader {
 public:
  FakeReader(int frames, int failing) : frames_(frames), failing_(failing) {}
  // Seeking succeeds even past the end or onto the failing frame, so the failure shows up in read,
  // as the tests need.
  bool seek(std::int64_t frame) override {
    position_ = frame;
    return true;
  }
  bool read(cv::Mat& bgr) override {
    // A failed read leaves the position where it was, so reading again without a seek fails again.
    if (position_ >= frames_ || position_ == failing_) return false;
    // The frame number goes into the red channel (the order is blue, green, red), which ties the
    // grey level to the position read.
    bgr = cv::Mat(480, 640, CV_8UC3, cv::Scalar(10, 20, static_cast<double>(position_)));
    ++position_;
    return true;
  }
  double frame_count() const override { return frames_; }
  double fps() const override { return 25; }
  double width() const override { return 640; }
  double height() const override { return 480; }

 private:
  std::int64_t frames_, failing_, position_ = 0;
};

TEST(LarvaPlateCanvas, ReadPaddedGray) {
  FakeReader reader(30, 17);
  const FrameTransform t = frame_transform(640, 480);
  const cv::Mat frame = read_padded_gray(reader, 5, t);
  // The expected grey comes from converting one pixel with OpenCV itself, so its weights and
  // rounding apply: 0.114 * 10 + 0.587 * 20 + 0.299 * 5 is about 14.4, giving 14.
  cv::Mat expected;
  cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 20, 5)), expected, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(frame.at<std::uint8_t>(0, 0), expected.at<std::uint8_t>(0, 0));
  // Row 600, column 900 lies outside the 640 x 480 picture, in the black part of the canvas.
  EXPECT_EQ(frame.at<std::uint8_t>(600, 900), 0);
  try {
    read_padded_gray(reader, 17, t);
    ADD_FAILURE() << "read";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not read fish-larva plate frame 17");
  }
}

TEST(LarvaPlateCanvas, ReadsARealClip) {
  const testing::TempDir dir;
  const std::string path = (dir / "plate.avi").string();
  {
    // The writer lives in its own block because its destructor finishes the file, which must be
    // complete before open_video reads it.
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(320, 240));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 5; ++i) writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(40 * i, 40 * i, 40 * i)));
  }
  auto reader = open_video(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->width(), 320);
  const cv::Mat frame = read_padded_gray(*reader, 3, frame_transform(320, 240));
  // Frame 3 was written at 40 * 3 = 120; the tolerance allows for the lossy JPEG coding.
  EXPECT_NEAR(frame.at<std::uint8_t>(100, 100), 120, 4);
  // A file that cannot be opened gives an empty result rather than an exception, so callers have
  // to test it.
  EXPECT_FALSE(open_video((dir / "missing.avi").string()));
}

// A clip whose AVI index does not name its frames' chunks: every sample
// frame the background model seeks to, near or far, forward or back, is the
// frame reading the clip straight through gives. The kept file's entry 1
// points at chunk 3; the made one's every entry two chunks on.
TEST(LarvaPlateCanvas, SeeksGiveTheFramesReadThroughWhereTheIndexMisleads) {
  const testing::TempDir dir;
  const std::string made = (dir / "plate.avi").string();
  {
    cv::VideoWriter writer(made, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(320, 240));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 60; ++i) {
      cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(3 * i, 100, 200 - 3 * i));
      // The white square moves 4 columns and 2 rows per frame and stays inside the picture to the
      // end (frame 59 puts it at 236, 118), so a neighbouring frame returned by mistake differs
      // clearly.
      cv::rectangle(frame, cv::Rect(4 * i, 2 * i, 30, 30), cv::Scalar(255, 255, 255), cv::FILLED);
      writer.write(frame);
    }
  }
  std::string bytes;
  {
    std::ifstream in(made, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The search runs from the end because an AVI's index follows the frame data, where the same
  // four bytes could turn up by chance.
  const std::size_t idx1 = bytes.rfind("idx1");
  ASSERT_NE(idx1, std::string::npos);
  const std::string intact = bytes;
  // An index entry is 16 bytes, after the 8-byte chunk header: id, flags, offset, size. Skipping 8
  // more bytes reaches the offset and size, which are copied from two entries on: for k = 0, bytes
  // 48 to 55 after the tag replace bytes 16 to 23. The last two entries have no such source and
  // stay as they were.
  for (std::size_t k = 0; k + 2 < 60; ++k)
    std::memcpy(&bytes[idx1 + 8 + 16 * k + 8], &intact[idx1 + 8 + 16 * (k + 2) + 8], 8);
  const std::string damaged = (dir / "damaged.avi").string();
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // it is opened below.
  std::ofstream(damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  for (const std::string& path :
       {damaged, std::string(ZORVELA_HOSTILE_FILES_6_DIR) + "/mjpeg_idx1_entry1_offset.avi", made}) {
    SCOPED_TRACE(path);
    auto through = open_video(path);
    ASSERT_TRUE(through);
    const std::int64_t total = static_cast<std::int64_t>(through->frame_count());
    const FrameTransform t =
        frame_transform(static_cast<std::int64_t>(through->width()), static_cast<std::int64_t>(through->height()));
    std::vector<cv::Mat> expected;
    cv::Mat frame;
    // The reference frames are asked for in order from 0, so this reader has no jump to make.
    for (std::int64_t k = 0; k < total; ++k) expected.push_back(read_padded_gray(*through, k, t, frame));
    // A second, fresh reader makes the first request, for the last frame, a long jump from the
    // start.
    auto reader = open_video(path);
    ASSERT_TRUE(reader);
    int wrong = 0, unread = 0;
    // The order mixes a jump to the end, a jump back, a step to the next frame and returns to the
    // start. Frame 30 is asked for by number, so a clip used here needs at least 31 frames.
    for (const std::int64_t at : {total - 1, std::int64_t{1}, std::int64_t{2}, total / 2, std::int64_t{0},
                                  std::int64_t{30}, std::int64_t{3}, total - 2})
      try {
        // NORM_INF is the largest difference at any pixel, so one pixel off by one grey level
        // counts as a wrong frame.
        if (cv::norm(read_padded_gray(*reader, at, t, frame), expected[static_cast<std::size_t>(at)], cv::NORM_INF))
          ++wrong;
      } catch (const std::runtime_error&) {
        // Failed reads are counted apart from wrong frames, and the loop goes on to try the
        // remaining positions.
        ++unread;
      }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(unread, 0);
  }
}

// The values are percentages of the source picture, not pixels: on a 960 x 640 source, x = 10 is
// 96 pixels and y = 20 is 128.
json::Value rect_entry(double x, double y, double w, double h) {
  return json::Value{{"rect", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}};
}

// Returns an empty string when the geometry is accepted, the bare code for an InvalidValue, and
// "other: " with the Python-style kind and text for anything else. The InvalidValue handler has to
// come first, since C++ takes the first handler that matches.
std::string geometry_error(const json::Value& task, const FrameTransform& t = frame_transform(960, 640)) {
  try {
    parse_geometry(task, t);
  } catch (const InvalidValue& e) {
    return e.what();
  } catch (const std::exception& e) {
    return "other: " + pyerr::last_line(e);
  }
  return "";
}

TEST(LarvaPlateGeometry, ErrorTable) {
  // None of these 97 entries is a record, yet the count error is expected: the limit is checked
  // before any entry is looked at.
  json::Value invalid97 = json::Value::array();
  for (int i = 0; i < 97; ++i) invalid97.push_back("not a record");
  // Twelve columns by eight rows; the last well ends at 94 and 90 percent, so all 96 stay inside
  // the picture.
  json::Value valid96 = json::Value::array();
  for (int i = 0; i < 96; ++i) valid96.push_back(rect_entry(1 + (i % 12) * 8, 1 + (i / 12) * 12, 5, 5));
  // The arenas may come as an array or as JSON text. A rect without its keys counts as too small,
  // not invalid. Width 7 / 9.6 percent is 7 pixels of 960 and is refused; a well starting at 110
  // percent has no width left after clipping. Infinity and NaN pass the number conversion and fail
  // at rounding, hence the integer wording. Text with spaces around the number is accepted.
  const std::vector<std::pair<json::Value, std::string>> rows{
      {json::Value::object(), "fry_plate_top_requires_tracking_arenas"},
      {{{"tracking_arenas_json", json::Value::array()}}, "fry_plate_top_requires_tracking_arenas"},
      {{{"tracking_arenas_json", "[]"}}, "fry_plate_top_requires_tracking_arenas"},
      {{{"tracking_arenas_json", "{\"rect\": {}}"}}, "fry_plate_top_requires_tracking_arenas"},
      {{{"tracking_arenas_json", invalid97}}, "fry_plate_top_supports_at_most_96_wells"},
      {{{"tracking_arenas_json", valid96}}, ""},
      {{{"tracking_arenas_json", json::Value::array({json::Value{{"rect", json::Value::object()}}})}},
       "fry_plate_top_tracking_arena_too_small"},
      {{{"tracking_arenas_json", json::Value::array({json::Value{{"rect", json::Value::array()}}})}},
       "fry_plate_top_tracking_arena_invalid"},
      {{{"tracking_arenas_json", json::Value::array({json::Value{{"shape", "circle"}}})}},
       "fry_plate_top_tracking_arena_invalid"},
      {{{"tracking_arenas_json", json::Value::array({rect_entry(0, 0, 10, 10), rect_entry(20, 20, 10, 10), "third"})}},
       "fry_plate_top_tracking_arena_invalid"},
      {{{"tracking_arenas_json", json::Value::array({rect_entry(10, 10, 7.0 / 9.6, 10)})}},
       "fry_plate_top_tracking_arena_too_small"},
      {{{"tracking_arenas_json", json::Value::array({rect_entry(110, 10, 10, 10)})}},
       "fry_plate_top_tracking_arena_too_small"},
      // float()'s and round()'s own kinds and texts.
      {{{"tracking_arenas_json", json::Value::array({json::Value{{"rect", {{"x", nullptr}}}}})}},
       "other: TypeError: float() argument must be a string or a real number, not 'NoneType'"},
      {{{"tracking_arenas_json", json::Value::array({json::Value{{"rect", {{"y", json::Value::array()}}}}})}},
       "other: TypeError: float() argument must be a string or a real number, not 'list'"},
      {{{"tracking_arenas_json", json::Value::array({json::Value{{"rect", {{"x", ""}}}}})}},
       "other: ValueError: could not convert string to float: ''"},
      {{{"tracking_arenas_json", json::Value::array({json::Value{{"rect", {{"x", "inf"}, {"width", 10}}}}})}},
       "other: OverflowError: cannot convert float infinity to integer"},
      {{{"tracking_arenas_json", json::Value::array({json::Value{{"rect", {{"x", "nan"}, {"width", 10}}}}})}},
       "other: ValueError: cannot convert float NaN to integer"},
      {{{"tracking_arenas_json", "[{\"rect\": {\"x\": 1" + std::string(400, '0') + "}}]"}},
       "other: OverflowError: int too large to convert to float"},
      // Decimal texts: a digit-group underscore is no number.
      {{{"tracking_arenas_json",
         json::Value::array({json::Value{{"rect", {{"x", "1_0"}, {"width", 10}, {"height", 10}}}}})}},
       "other: ValueError: could not convert string to float: '1_0'"},
      {{{"tracking_arenas_json",
         json::Value::array({json::Value{{"rect", {{"x", " 1e1 "}, {"width", "10"}, {"height", 10}}}}})}},
       ""},
  };
  for (const auto& [task, error] : rows) EXPECT_EQ(geometry_error(task), error) << task.dump().substr(0, 120);
}

TEST(LarvaPlateGeometry, BoxesShapesAndDefaults) {
  const FrameTransform t = frame_transform(960, 640);
  json::Value arenas = json::Value::array();
  arenas.push_back(rect_entry(10, 20, 25, 25));
  // Dividing by 9.6 and 6.4 turns pixels into percentages, so the box is exactly 100, 100 to 200,
  // 150. An id of 0 counts as absent and becomes "well-2", while the name 12 is kept as text. Row
  // 2.7 is cut to 2, and column "3" is read as a number.
  json::Value rectangle = {{"rect", {{"x", 100 / 9.6}, {"y", 100 / 6.4}, {"width", 100 / 9.6}, {"height", 50 / 6.4}}},
                           {"shape", "rect"},
                           {"id", 0},
                           {"name", 12},
                           {"grid", {{"row", 2.7}, {"column", "3"}}}};
  arenas.push_back(rectangle);
  // Eight pixels is accepted where the error table refuses seven.
  json::Value capital = rect_entry(50, 50, 8.0 / 9.6, 10);
  // The shape is compared with case: "Circle" is kept as given but drawn as a rectangle.
  capital["shape"] = "Circle";
  // A grid that is not an object is ignored, leaving the row null instead of raising an error.
  capital["grid"] = json::Value::array({1, 2});
  arenas.push_back(capital);
  const PlateGeometry g = parse_geometry({{"tracking_arenas_json", arenas}}, t);
  ASSERT_EQ(g.wells.size(), 3u);
  EXPECT_EQ(g.wells[0], (Well{"well-1", "Well 1", nullptr, nullptr, "circle", {96, 128, 336, 288}}));
  EXPECT_EQ(g.wells[1], (Well{"well-2", "12", 2, 3, "rect", {100, 100, 200, 150}}));
  EXPECT_EQ(g.wells[2].source_shape, "Circle");
  EXPECT_EQ(g.wells[2].box[2] - g.wells[2].box[0], 8);
  EXPECT_TRUE(g.wells[2].row.is_null());
  // The same boxes are also held as a 32-bit integer matrix with one row per well, in the order
  // left, top, right, bottom.
  EXPECT_EQ(g.boxes.type(), CV_32S);
  EXPECT_EQ(g.boxes.at<std::int32_t>(1, 3), 150);
  // The ellipse centred at (216, 208) with half-axes (120, 80), and two
  // rectangles that include their far column and row.
  cv::Mat expected = cv::Mat::zeros(640, 960, CV_8U);
  cv::ellipse(expected, {216, 208}, {120, 80}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::rectangle(expected, cv::Point(100, 100), cv::Point(200, 150), cv::Scalar(255), cv::FILLED);
  const auto& b = g.wells[2].box;
  cv::rectangle(expected, cv::Point(b[0], b[1]), cv::Point(b[2], b[3]), cv::Scalar(255), cv::FILLED);
  EXPECT_EQ(cv::countNonZero(g.arena != expected), 0);
  EXPECT_EQ(g.arena.at<std::uint8_t>(100, 200), 255);
  EXPECT_EQ(g.arena.at<std::uint8_t>(100, 201), 0);
  EXPECT_EQ(g.arena.at<std::uint8_t>(99, 150), 0);

  // Half-way rounding: a box from 10 to 21 is centred at 16 with half-axis 6, 10 to 19 at 14 with 4.
  for (const auto& [x1, centre, half] : std::vector<std::tuple<double, int, int>>{{21, 16, 6}, {19, 14, 4}}) {
    // Both use half to even: 10 to 21 gives 15.5 and 5.5, rounded to 16 and 6, while 10 to 19
    // gives 14.5 and 4.5, rounded to 14 and 4.
    const PlateGeometry one = parse_geometry(
        {{"tracking_arenas_json", json::Value::array({rect_entry(10 / 9.6, 10 / 6.4, (x1 - 10) / 9.6, 20 / 6.4)})}}, t);
    cv::Mat expected = cv::Mat::zeros(640, 960, CV_8U);
    cv::ellipse(expected, {centre, 20}, {half, 10}, 0, 0, 360, cv::Scalar(255), cv::FILLED);
    EXPECT_EQ(cv::countNonZero(one.arena != expected), 0) << x1;
  }
  // Clipped to the canvas, not to the source frame.
  const PlateGeometry wide = parse_geometry(
      {{"tracking_arenas_json", json::Value::array({rect_entry(100, 0, 20, 10)})}}, frame_transform(640, 480));
  // 120 percent of 640 is 768, beyond the source's right edge but within the canvas's 960 columns.
  EXPECT_EQ(wide.wells[0].box[2], 768);
  const PlateGeometry edge = parse_geometry(
      {{"tracking_arenas_json",
        json::Value::array(
            {json::Value{{"rect", {{"x", -5}, {"y", 0}, {"width", 110}, {"height", 10}}}, {"shape", "square"}}})}},
      t);
  // Minus 5 percent is -48 and 105 percent is 1008; they are cut to 0 and 960. The far column 960
  // does not exist, so painting ends at column 959.
  EXPECT_EQ(edge.wells[0].box[0], 0);
  EXPECT_EQ(edge.wells[0].box[2], 960);
  EXPECT_EQ(edge.arena.at<std::uint8_t>(10, 959), 255);
  // A grid row of null fails the conversion.
  json::Value null_row = rect_entry(10, 10, 10, 10);
  // A key that is present with null is converted and fails, whereas a missing key falls back to
  // null, as the next case relies on for its row.
  null_row["grid"] = {{"row", nullptr}};
  EXPECT_EQ(geometry_error({{"tracking_arenas_json", json::Value::array({null_row})}}),
            "other: TypeError: int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
  null_row["grid"] = {{"column", "three"}};
  EXPECT_EQ(geometry_error({{"tracking_arenas_json", json::Value::array({null_row})}}),
            "other: ValueError: invalid literal for int() with base 10: 'three'");
  // Ids, names and shapes that are not text take Python's text form of the value.
  struct Named {
    json::Value value;
    std::string text;
  };
  for (const auto& [value, text] :
       std::vector<Named>{{true, "True"},
                          {1.5, "1.5"},
                          {json::Value::array({"a", nullptr, false, 2.0}), "['a', None, False, 2.0]"},
                          {json::Value{{"k", "v"}}, "{'k': 'v'}"}}) {
    json::Value named = rect_entry(10, 10, 10, 10);
    named["id"] = named["name"] = named["shape"] = value;
    // The well is copied out because the geometry it belongs to is a temporary that ends with this
    // statement.
    const Well w = parse_geometry({{"tracking_arenas_json", json::Value::array({named})}}, t).wells[0];
    EXPECT_EQ(w.id, text);
    EXPECT_EQ(w.name, text);
    EXPECT_EQ(w.source_shape, text);
  }
  json::Value underscored_row = rect_entry(10, 10, 10, 10);
  // Python's int() would read "1_0" as 10; here the underscore is refused, as it is for the rect's
  // numbers.
  underscored_row["grid"] = {{"row", "1_0"}};
  EXPECT_EQ(geometry_error({{"tracking_arenas_json", json::Value::array({underscored_row})}}),
            "other: ValueError: invalid literal for int() with base 10: '1_0'");
}

}  // namespace
}  // namespace zorvela::larva_plate
