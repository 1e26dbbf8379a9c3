#pragma once
// Pose classes, the classifier call, training-image capture and the per-crop
// processing that the trackers ask whether a fragment shows the fish.
#include <stdexcept>
#include <string>
#include <vector>

#include "common/pyrepr.h"

namespace cv {
class Mat;
}

namespace zorvela::sidepair {

// A missing key of a request or a result, as the interpreter's KeyError:
// what() is the key's repr, as str() of a KeyError shows it.
struct KeyError : std::runtime_error {
  explicit KeyError(std::string missing) : std::runtime_error(pyrepr::repr_str(missing)), key(std::move(missing)) {}
  std::string key;
};

class TrackStorage;

// A loaded pose classifier: scores of one image (a batch of one, training
// off), one per class in the order of class_names.
class PoseModel {
 public:
  virtual ~PoseModel() = default;
  virtual std::vector<float> predict(const cv::Mat& image) = 0;
  // Scores of several images at once: row i is what predict(images[i]) gives.
  // Errors reach the caller. The default asks predict() for each in turn.
  virtual void predict_many(const std::vector<cv::Mat>& images, std::vector<std::vector<float>>& scores);
  // What predict() is given for a crop: classifier_input(crop). A model that
  // prepared that crop's input already may hand its own back (same pixels).
  virtual cv::Mat input_of(const cv::Mat& crop);
};

// What the classifier call sees of a fragment: resized into 180 x 180 and padded.
cv::Mat classifier_input(const cv::Mat& crop_img);

// The library-wide class list; ["nothing"] until set_class_names chooses one.
std::vector<std::string>& class_names();
void set_class_names(const std::string& kerasmodel);

// {"name": ..., "accuracy": "<text>"}, or the fall-back {"name": "none", "accuracy": 0}.
pyrepr::Value mypredict(PoseModel& model, const cv::Mat& img);

bool save_image(const cv::Mat& image, const std::string& command, const pyrepr::Value& result,
                const pyrepr::Value& frame_number, const std::string& ident);

// trackS may be null: only its ident is read, for training-image names.
pyrepr::Value raw_processing_local(PoseModel& model, const cv::Mat& crop_img, const pyrepr::Value& imgsets,
                                   const TrackStorage* trackS);

}  // namespace zorvela::sidepair
