/*
 * Adjusts brightness and contrast as weighted sums and loads the reference image. A trackbar
 * position becomes an integer offset, the offset becomes a gain and a constant, and OpenCV applies
 * them, brightness first. The loaders share one conversion to RGB at a fixed size but report
 * undecodable data differently.
 */
#include "nn_image_helpers/nn_image_helpers.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace zorvela::nn_image_helpers {

// Truncation goes towards zero: 355.9 gives 100, and 254.5 gives 0, which counts as unchanged.
// Positions outside the trackbar's range are not clamped.
int brightness_offset(double brightness) {
  return static_cast<int>(std::trunc((brightness - 0) * (255 + 255) / (255 + 255) + (0 - 255)));
}

int contrast_offset(double contrast) {
  return static_cast<int>(std::trunc((contrast - 0) * (127 + 127) / (127 + 127) + (0 - 127)));
}

// Offset 100 gives alpha 155/255 and gamma 100, so black rises to 100 and white stays 255. Offset
// -100 gives the same alpha with gamma 0, so white falls to 155.
StepWeights brightness_weights(int offset) {
  const int shadow = offset > 0 ? offset : 0;
  const int max = offset > 0 ? 255 : 255 + offset;
  return {static_cast<double>(max - shadow) / 255, static_cast<double>(shadow)};
}

StepWeights contrast_weights(int offset) {
  // Tested explicitly because floating-point division by zero would yield infinity instead of an
  // exception.
  if (131 - offset == 0) throw DivisionByZero();
  // Grey 127 is the fixed point of the gain. Offset 3 gives alpha of about 1.048 and gamma of
  // about -6.05, so 200 becomes 203.
  const double alpha = static_cast<double>(131 * (offset + 127)) / (127 * (131 - offset));
  return {alpha, 127 * (1 - alpha)};
}

cv::Mat BrightnessContrast_controller(const cv::Mat& img, double brightness_position, double contrast_position) {
  const int brightness = brightness_offset(brightness_position);
  const int contrast = contrast_offset(contrast_position);
  cv::Mat cal = img;
  if (brightness != 0) {
    const StepWeights w = brightness_weights(brightness);
    // cal still shares the caller's pixels, so the sum goes into a fresh Mat; writing into cal
    // could change img.
    cv::Mat out;
    cv::addWeighted(img, w.alpha, img, 0, w.gamma, out);
    cal = out;
  }
  if (contrast != 0) {
    const StepWeights w = contrast_weights(contrast);
    cv::Mat out;
    cv::addWeighted(cal, w.alpha, cal, 0, w.gamma, out);
    cal = out;
  }
  return cal;
}

cv::Mat BrightnessContrast(const cv::Mat& frame, double) {
  const int brightness = cv::getTrackbarPos(BRIGHTNESS_TRACKBAR, WINDOW_NAME);
  const int contrast = cv::getTrackbarPos(CONTRAST_TRACKBAR, WINDOW_NAME);
  return BrightnessContrast_controller(frame, brightness, contrast);
}

std::filesystem::path module_directory() {
  // This library lives in <local>/lib; the module's own file sits in <local>.
  Dl_info info{};
  // dladdr names the binary that holds this function; the working directory is the fallback.
  if (::dladdr(reinterpret_cast<void*>(&module_directory), &info) == 0 || !info.dli_fname)
    return std::filesystem::current_path();
  return std::filesystem::weakly_canonical(info.dli_fname).parent_path().parent_path();
}

std::filesystem::path reference_image_path(const std::string& img_path, const std::filesystem::path& module_dir) {
  const std::filesystem::path path =
      img_path.empty() ? module_dir / REFERENCE_IMAGE_NAME : std::filesystem::path(img_path);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes while a directory is refused.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ReferenceImageMissing("Reference image does not exist: " + path.string());
  return path;
}

namespace {
cv::Mat reference_image_of(const cv::Mat& bgr) {
  cv::Mat rgb, out;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // The aspect ratio is not kept; a non-square image is stretched.
  cv::resize(rgb, out, cv::Size(REFERENCE_IMAGE_SIZE, REFERENCE_IMAGE_SIZE), 0, 0, cv::INTER_NEAREST_EXACT);
  return out;
}
}  // namespace

cv::Mat load_reference_image(const std::filesystem::path& path) {
  cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("cannot identify image file " + path.string());
  return reference_image_of(bgr);
}

cv::Mat reference_image_from_bytes(const std::string& bytes) {
  if (bytes.empty()) return {};
  // The buffer borrows the string's bytes, which is enough because decoding produces a separate
  // image.
  const cv::Mat buffer(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
  cv::Mat bgr = cv::imdecode(buffer, cv::IMREAD_COLOR);
  return bgr.empty() ? bgr : reference_image_of(bgr);
}

cv::Mat loadimg(const std::string& img_path) {
  // The path is checked before the message, so a missing file throws without printing.
  const auto path = reference_image_path(img_path, module_directory());
  std::cout << "Loading img " << path.string() << std::endl;
  return load_reference_image(path);
}

}  // namespace zorvela::nn_image_helpers
