#pragma once
// Brightness and contrast adjustment of the neural-network trackers, driven by
// trackbar positions (brightness 0..510, contrast 0..254, neutral 255 and 127),
// and the loader of the reference image.
#include <filesystem>
#include <stdexcept>
#include <string>

namespace cv {
class Mat;
}

namespace zorvela::nn_image_helpers {

inline constexpr const char* WINDOW_NAME = "Tracking";
inline constexpr const char* BRIGHTNESS_TRACKBAR = "Brightness";
inline constexpr const char* CONTRAST_TRACKBAR = "Contrast";
inline constexpr const char* REFERENCE_IMAGE_NAME = "imgfish.png";
inline constexpr int REFERENCE_IMAGE_SIZE = 180;

// The contrast position 258 (offset 131) has no defined gain.
struct DivisionByZero : std::domain_error {
  DivisionByZero() : std::domain_error("float division by zero") {}
};

// The reference image is not an existing regular file.
struct ReferenceImageMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Offsets from trackbar positions: int(position * 510 / 510 - 255) and int(position * 254 / 254 - 127).
int brightness_offset(double brightness);
int contrast_offset(double contrast);

// The weighted sum of a step: out = img * alpha + gamma.
struct StepWeights {
  double alpha;
  double gamma;
};
// The brightness step of an offset that is not 0.
StepWeights brightness_weights(int offset);
// The contrast step of an offset that is not 0; DivisionByZero at offset 131.
StepWeights contrast_weights(int offset);

// The adjusted image: a new image when an adjustment was made, else img itself
// (the same header and data, not a copy). img is never changed.
cv::Mat BrightnessContrast_controller(const cv::Mat& img, double brightness = 255, double contrast = 127);

// The adjustment with the positions of the trackbars "Brightness" and "Contrast"
// of the window "Tracking" (which must exist). The second argument is not used.
cv::Mat BrightnessContrast(const cv::Mat& frame, double brightness = 0);

// The folder of the module's own file (the runtime's local folder).
std::filesystem::path module_directory();
// img_path, or "imgfish.png" in module_dir when it is empty; ReferenceImageMissing when absent.
std::filesystem::path reference_image_path(const std::string& img_path, const std::filesystem::path& module_dir);
// The image at 180 x 180, three channels in RGB order, nearest-neighbour scaling.
cv::Mat load_reference_image(const std::filesystem::path& path);
// The same from the file's bytes; an empty Mat when they hold no image.
cv::Mat reference_image_from_bytes(const std::string& bytes);
// Prints "Loading img <path>" and loads the reference image.
cv::Mat loadimg(const std::string& img_path = {});

}  // namespace zorvela::nn_image_helpers
