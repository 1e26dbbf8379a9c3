/*
 * Tests the adjustments and the image loader from both C++ and Python. The C++ cases compare small
 * grey rows with precomputed values, and one reads real trackbars on a virtual display. The Python
 * cases run scripts in a separate process whose assertions show up as the exit code and whose last
 * line prints ok.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "base/process.h"
#include "nn_image_helpers/nn_image_helpers.h"
#include "testing/support.h"

namespace nh = zorvela::nn_image_helpers;
namespace zt = zorvela::testing;
namespace proc = zorvela::proc;

namespace {

// One row holding the given grey values, three channels.
cv::Mat row_of(const std::vector<int>& values) {
  cv::Mat m(1, static_cast<int>(values.size()), CV_8UC3);
  for (std::size_t i = 0; i < values.size(); ++i) m.at<cv::Vec3b>(0, static_cast<int>(i)) = cv::Vec3b::all(values[i]);
  return m;
}

// Reading the first channel is enough, because row_of gives all three the same value and the
// adjustment treats them alike.
std::vector<int> values_of(const cv::Mat& m) {
  std::vector<int> out;
  for (int c = 0; c < m.cols; ++c) out.push_back(m.at<cv::Vec3b>(0, c)[0]);
  return out;
}

}  // namespace

// Pins down exact pixel results, the order of the two steps, and when the input's own data comes
// back.
TEST(BrightnessContrast, TellingValues) {
  // The values from 125 to 129 surround 127, the grey that contrast leaves in place, where a steep
  // gain shows rounding best.
  const std::vector<int> in = {0, 100, 125, 126, 127, 128, 129, 200, 255};
  const cv::Mat img = row_of(in);
  const cv::Mat before = img.clone();
  struct Case {
    double brightness, contrast;
    std::vector<int> want;
  };
  // At contrast 254 the offset is 127, alpha is 65.5 and gamma is -8191.5. Input 126 then gives
  // 61.5 and 128 gives 192.5, which round to the even neighbours 62 and 192. Results beyond the
  // byte range saturate at 0 or 255.
  const std::vector<Case> cases = {
      {510, 127, std::vector<int>(9, 255)},
      {0, 127, std::vector<int>(9, 0)},
      {255, 0, std::vector<int>(9, 127)},
      {355, 127, {100, 161, 176, 177, 177, 178, 178, 222, 255}},  // black becomes 100, white stays
      {155, 127, {0, 61, 76, 77, 77, 78, 78, 122, 155}},          // white becomes 155
      {255, 130, {0, 99, 125, 126, 127, 128, 129, 203, 255}},     // the trackers' start values
      {255, 254, {0, 0, 0, 62, 127, 192, 255, 255, 255}},
      {355.9, 127.7, {100, 161, 176, 177, 177, 178, 178, 222, 255}},  // positions are cut to integers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.brightness << "/" << c.contrast);
    cv::Mat out = nh::BrightnessContrast_controller(img, c.brightness, c.contrast);
    EXPECT_EQ(values_of(out), c.want);
    // An adjusted image must have its own buffer.
    EXPECT_NE(out.data, img.data);
  }
  // Brightness first, then contrast on its result.
  cv::Mat both = nh::BrightnessContrast_controller(img, 355, 150);
  // 127 and 255 are the neutral positions, so each of these calls performs just one step.
  cv::Mat stepwise = nh::BrightnessContrast_controller(nh::BrightnessContrast_controller(img, 355, 127), 255, 150);
  EXPECT_EQ(values_of(both), values_of(stepwise));
  // The largest difference being 0 means that none of the calls above altered a pixel of the
  // input.
  EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);

  // The default positions are neutral, so the result shares the input's buffer.
  cv::Mat same = nh::BrightnessContrast_controller(img);
  EXPECT_EQ(same.data, img.data);
  // Position 258 becomes offset 131, where the gain's divisor is 0.
  EXPECT_THROW(nh::BrightnessContrast_controller(img, 255, 258), nh::DivisionByZero);
  // Floating-point images keep their element type through the sum.
  cv::Mat f32(2, 2, CV_32FC3, cv::Scalar::all(0.5));
  EXPECT_EQ(nh::BrightnessContrast_controller(f32, 355).type(), CV_32FC3);
}

// Trackbars need a real window, so the test starts its own X server and is skipped where Xvfb is
// not installed.
TEST(BrightnessContrast, ReadsTheTrackingWindowsTrackbars) {
  if (proc::which("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  proc::SpawnOptions o;
  // With -displayfd 1 the server picks a free display number itself and writes it to standard
  // output once it is ready.
  o.argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
  o.stderr_mode = proc::Stream::Null;
  auto x = proc::spawn(o);
  std::string display;
  pollfd p{x.stdout_fd(), POLLIN, 0};
  // The number may arrive in pieces, so reading goes on until the newline. Each wait lasts at most
  // 20 seconds, and a timeout or closed pipe leaves the loop for the assertion below to report.
  while (display.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
    char buf[32];
    ssize_t n = ::read(x.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    display.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_NE(display.find('\n'), std::string::npos) << "Xvfb gave no display";
  ::setenv("DISPLAY", (":" + display.substr(0, display.find('\n'))).c_str(), 1);

  // DISPLAY has to be set before this first window call, which connects to the server.
  cv::namedWindow(nh::WINDOW_NAME);
  // With no value pointer, HighGUI alone holds the position, and getTrackbarPos reads it back.
  cv::createTrackbar(nh::BRIGHTNESS_TRACKBAR, nh::WINDOW_NAME, nullptr, 510);
  cv::createTrackbar(nh::CONTRAST_TRACKBAR, nh::WINDOW_NAME, nullptr, 254);
  cv::setTrackbarPos(nh::BRIGHTNESS_TRACKBAR, nh::WINDOW_NAME, 255);
  cv::setTrackbarPos(nh::CONTRAST_TRACKBAR, nh::WINDOW_NAME, 130);
  const cv::Mat img = row_of({0, 100, 200, 255});
  // The odd second argument shows that it is ignored. Contrast 130 is off neutral, so an
  // implementation that returned the frame unchanged would fail.
  EXPECT_EQ(values_of(nh::BrightnessContrast(img, 999)), values_of(nh::BrightnessContrast_controller(img, 255, 130)));
  // The windows go first, while the server they are connected to is still running.
  cv::destroyAllWindows();
  x.signal_group(SIGTERM);
  x.wait();
}

// Checks the Python side: neutral positions return the very same object, even a string, and the
// ways of omitting the path all load the image beside the module. A missing file must raise before
// anything is printed, while a file that is no image gets the module's own OSError subclass.
TEST(ReferenceImage, LoadsBesideTheModule) {
  auto r = zt::run_python(R"PY(
import os, io, contextlib, numpy as np, nn_image_helpers as nh
img = np.full((4, 4, 3), 7, np.uint8)
assert nh.BrightnessContrast_controller(img) is img
assert nh.BrightnessContrast_controller("anything", 255.4, 127.9) == "anything"
out = nh.BrightnessContrast_controller(img, brightness=510)
assert out is not img and out.shape == (4, 4, 3) and out.dtype == np.uint8 and (out == 255).all() and (img == 7).all()
try:
    nh.BrightnessContrast_controller(img, 255, 258)
    raise SystemExit("no error")
except ZeroDivisionError:
    pass
here = os.path.dirname(os.path.realpath(nh.__file__))
for arg in ((), ("",), (None,)):
    buf = io.StringIO()
    with contextlib.redirect_stdout(buf):
        ref = nh.loadimg(*arg)
    assert buf.getvalue() == "Loading img " + os.path.join(here, "imgfish.png") + "\n", buf.getvalue()
    assert ref.shape == (180, 180, 3) and ref.dtype == np.uint8
missing = os.path.join(here, "no-such.png")
buf = io.StringIO()
try:
    with contextlib.redirect_stdout(buf):
        nh.loadimg(missing)
    raise SystemExit("no error")
except FileNotFoundError as e:
    assert str(e) == "Reference image does not exist: " + missing, str(e)
assert buf.getvalue() == ""
# bytes that hold no image: the image library's OSError, naming the stream it read them into
import re, tempfile
with tempfile.NamedTemporaryFile(suffix=".png") as f:
    f.write(b"not an image")
    f.flush()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            nh.loadimg(f.name)
        raise SystemExit("no error")
    except OSError as e:
        assert type(e).__name__ == "UnidentifiedImageError", type(e)
        assert re.fullmatch(r"cannot identify image file <_io\.BytesIO object at 0x[0-9a-f]+>", str(e)), str(e)
print("ok")
)PY");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An exact match also proves that the loader's messages stayed in the redirected buffers.
  EXPECT_EQ(r.out, "ok\n");
}

// Any array OpenCV's weighted sum takes is an image here, with OpenCV's
// result, and anything it refuses fails with OpenCV's own error.
TEST(BrightnessContrast, TakesWhatOpenCvsSumTakes) {
  // The script rebuilds the formula on cv2.addWeighted and compares type, shape and values. The
  // three position pairs cover brightness alone, contrast alone and both together. The 2 by 3
  // uint8 array takes the binding's own path; the other inputs are handed to cv2, whose refusals
  // must come through as cv2.error.
  auto r = zt::run_python(R"PY(
import cv2, numpy as np, nn_image_helpers as nh
def opencv(img, b, c):
    b, c = int(b - 255), int(c - 127)
    cal = img
    if b:
        shadow, top = (b, 255) if b > 0 else (0, 255 + b)
        cal = cv2.addWeighted(img, (top - shadow) / 255, img, 0, shadow)
    if c:
        a = float(131 * (c + 127)) / (127 * (131 - c))
        cal = cv2.addWeighted(cal, a, cal, 0, 127 * (1 - a))
    return cal
inputs = [np.arange(5, dtype=np.uint8), np.arange(16, dtype=np.uint8).reshape(2, 2, 2, 2),
          np.arange(-3, 3, dtype=np.int64).reshape(2, 3), np.arange(6, dtype=np.uint8).reshape(2, 3), (1, 2), 5.0]
for img in inputs:
    for b, c in ((355, 127), (255, 150), (155, 200)):
        want, got = opencv(img, b, c), nh.BrightnessContrast_controller(img, b, c)
        assert type(got) is np.ndarray and got.dtype == want.dtype and got.shape == want.shape, (img, got, want)
        assert (got == want).all(), (img, b, c, got, want)
assert nh.BrightnessContrast_controller(None, 300, 150) is None  # OpenCV gives None back for None
for img in ([1, 2, 3], "abc", np.ones((2, 2), bool)):
    try:
        nh.BrightnessContrast_controller(img, 300, 127)
        raise SystemExit("no error for %r" % (img,))
    except cv2.error:
        pass
print("ok")
)PY");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// Covers the C++ loader, which reads through imread instead of from bytes in memory.
TEST(ReferenceImage, CppLoaderScalesToRgb) {
  zt::TempDir dir;
  // The fresh folder holds no default image, so an empty path must fail.
  EXPECT_THROW(nh::reference_image_path("", dir.path()), nh::ReferenceImageMissing);
  // A directory exists but is not a regular file, so it counts as missing too.
  EXPECT_THROW(nh::reference_image_path(dir.str(), dir.path()), nh::ReferenceImageMissing);
  // 90 rows by 45 columns is not square, so the size check also shows the stretching. PNG is
  // lossless, which lets the colour be compared exactly after the channel swap moves 255 to the
  // last place.
  cv::Mat bgr(90, 45, CV_8UC3, cv::Scalar(255, 0, 0));  // blue in BGR
  const auto path = dir / "blue.png";
  ASSERT_TRUE(cv::imwrite(path.string(), bgr));
  cv::Mat rgb = nh::load_reference_image(nh::reference_image_path(path.string(), dir.path()));
  EXPECT_EQ(rgb.size(), cv::Size(180, 180));
  EXPECT_EQ(rgb.at<cv::Vec3b>(10, 10), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(nh::module_directory(), std::filesystem::weakly_canonical(zt::runtime_local_dir()));
}
