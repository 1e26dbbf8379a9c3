/*
 * Turns one crop and its request mapping into a result mapping holding a class name, an accuracy
 * in percent and a centre in crop and frame coordinates. raw_processing_local drives the stages in
 * order: model input, scores, softmax, centre, optional saving. Each stage has its own try block,
 * so a failure is logged and the later stages go on with what is already there. The class name
 * list is shared by the whole process, and set_class_names has to pick the one that fits the model
 * before mypredict turns a score index into a name.
 */
#include "sidepair_functions/classify.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "base/json.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/image_ops.h"
#include "sidepair_functions/logger.h"
#include "sidepair_functions/track_storage.h"

namespace zorvela::sidepair {

namespace stdfs = std::filesystem;
using pyrepr::Value;

namespace {

// The position in each list is the index of the model's score, so the order has to match the
// model's outputs. The texts are more than labels: they are returned in results, become folder
// names in save_image, and are searched for "_light_" to decide whether a centre is computed.
const std::vector<std::string> kClasses37000 = {"background",         "fiish_light_front",    "fish_light_2left",
                                                "fish_light_2right",  "fish_light_down_left", "fish_light_down_right",
                                                "fish_light_up_left", "fish_light_up_right",  "shadow"};
const std::vector<std::string> kClasses31000 = {
    "fiish_light_front",     "fish_light_2left",   "fish_light_2right",   "fish_light_down_left",
    "fish_light_down_right", "fish_light_up_left", "fish_light_up_right", "shadow"};
// The three "back_" entries and "shadow" hold no "_light_", so raw_processing_local gives them
// zero coordinates.
const std::vector<std::string> kClasses11 = {"back_1",
                                             "back_2_black",
                                             "back_2_white",
                                             "fiish_light_front",
                                             "fish_light_2left",
                                             "fish_light_2right",
                                             "fish_light_down_left",
                                             "fish_light_down_right",
                                             "fish_light_up_left",
                                             "fish_light_up_right",
                                             "shadow"};

// The accuracy is the integer 0 here but text after a successful prediction; py_float reads both.
// "none" holds no "_light_", so a fallback result gets zero coordinates too.
Value fallback_result() { return Value::dict({{"name", "none"}, {"accuracy", 0}}); }

// The reference points into mapping, so it must not outlive the mapping or a change to that entry.
const Value& get(const Value& mapping, std::string_view key) {
  if (!mapping.is_dict()) throw std::invalid_argument("request is not a mapping");
  const Value* v = mapping.find(key);
  if (!v) throw KeyError(std::string(key));
  return *v;
}

double py_float(const Value& v) {
  if (v.kind() == pyrepr::Kind::Str || v.is_number()) {
    if (auto f = pyrepr::to_float(v)) return *f;
    throw std::invalid_argument("could not convert string to float: " + pyrepr::repr(v));
  }
  throw std::invalid_argument("float() argument must be a string or a real number");
}

// x + cx with Python's number types: int + int stays int, anything else is float.
Value py_add(const Value& a, const Value& b) {
  // Bool and numpy integers count as integers, as in Python. The centres passed in are halves of
  // the crop size held as doubles, so x = 10 plus cx = 45.0 gives the float 55.0.
  auto integral = [](const Value& v) {
    return v.kind() == pyrepr::Kind::Int || v.kind() == pyrepr::Kind::Bool || v.kind() == pyrepr::Kind::NumpyInt;
  };
  if (!a.is_number() || !b.is_number()) throw std::invalid_argument("unsupported operand types for +");
  if (integral(a) && integral(b)) {
    // A bool is worth 1 or 0 here, so True + 4 gives 5.
    auto iv = [](const Value& v) { return v.kind() == pyrepr::Kind::Bool ? (v.as_bool() ? 1 : 0) : v.as_int(); };
    return Value(static_cast<long long>(iv(a) + iv(b)));
  }
  // The number check above is what these unchecked dereferences rely on.
  return Value(*pyrepr::to_float(a) + *pyrepr::to_float(b));
}

// Worded like a numpy shape: a grey image gives "(180, 180)", a three-channel one "(180, 180, 3)".
std::string shape_text(const cv::Mat& image) {
  if (image.channels() == 1) return "(" + std::to_string(image.rows) + ", " + std::to_string(image.cols) + ")";
  return "(" + std::to_string(image.rows) + ", " + std::to_string(image.cols) + ", " +
         std::to_string(image.channels()) + ")";
}

}  // namespace

// Until a known model is set the list has one entry, so any best index above 0 makes mypredict
// return the fallback.
std::vector<std::string>& class_names() {
  static std::vector<std::string> names{"nothing"};
  return names;
}

// The name is compared exactly, without a folder part. An unknown name changes nothing, so a list
// chosen by an earlier call stays in force.
void set_class_names(const std::string& kerasmodel) {
  if (kerasmodel == "zorvela_fish_LR_37000.keras") class_names() = kClasses37000;
  if (kerasmodel == "zorvela_fish_LR_31000.keras") class_names() = kClasses31000;
  if (kerasmodel == "zorvela_fish_LR_41000.keras") class_names() = kClasses11;
  if (kerasmodel == "zorvela_fish_LR_74000.keras" || kerasmodel == "zorvela_fish_LR_74004.keras")
    class_names() = kClasses11;
  if (kerasmodel == "zorvela_fish_LR_62000.keras") class_names() = kClasses11;
}

// scores[i] belongs to images[i]. An exception from predict ends the loop, and the later entries
// are not computed.
void PoseModel::predict_many(const std::vector<cv::Mat>& images, std::vector<std::vector<float>>& scores) {
  scores.resize(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) scores[i] = predict(images[i]);
}

cv::Mat classifier_input(const cv::Mat& crop_img) { return resizeAndPad(crop_img, {180, 180}, 30); }

cv::Mat PoseModel::input_of(const cv::Mat& crop) { return classifier_input(crop); }

// Just the model call stands outside the try block. Once scores are there, an empty vector, a NaN
// or an index without a name ends in the fallback result instead of an exception.
Value mypredict(PoseModel& model, const cv::Mat& img) {
  std::vector<float> scores = model.predict(img);  // errors reach the caller
  Value result;
  try {
    if (scores.empty()) throw std::out_of_range("empty score vector");
    // Softmax in float32, as the framework computes it; raw scores are assumed.
    float top = scores[0];
    for (float s : scores) top = std::max(top, s);
    std::vector<float> probs(scores.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < scores.size(); ++i) {
      // With the largest score subtracted no exponent is above 0, so exp cannot overflow, and the
      // ratios stay the same. Scores 2, 1, 0 become 1, 0.368, 0.135 with sum 1.503, which gives
      // probabilities of about 0.665, 0.245 and 0.090: index 0 wins with about 66.5 percent.
      probs[i] = std::exp(scores[i] - top);
      sum += probs[i];
    }
    std::size_t best = 0;
    for (std::size_t i = 0; i < probs.size(); ++i) {
      probs[i] /= sum;
      // probs[best] is already divided by sum because best is never ahead of i. The strict
      // comparison keeps the lower index on a tie.
      if (probs[i] > probs[best]) best = i;
    }
    // One NaN score makes sum NaN and so every probability too. Comparisons with NaN are false, so
    // best stays 0 and testing that one entry is enough.
    if (std::isnan(probs[best])) throw std::domain_error("scores are not numbers");
    std::string accuracy = pyrepr::float32_repr(probs[best] * 100.0f);
    const auto& names = class_names();
    // Reached when the model gives more scores than the current list has names.
    if (best >= names.size()) throw std::out_of_range("class index outside class_names");
    result = Value::dict({{"name", names[best]}, {"accuracy", accuracy}});
  } catch (const std::exception&) {
    result = fallback_result();
  }
  trace("*** prediction: ", result);
  return result;
}

bool save_image(const cv::Mat& image, const std::string& command, const Value& result, const Value& frame_number,
                const std::string& ident) {
  bool isWritten = false;
  // The flag is tested first, so with capture off nothing in result is read and no folder is made.
  if (!DATASET_CAPTURE()) return false;
  if (command.find("SENT_IMAGE_FISH_") == std::string::npos) return false;
  double accuracy = py_float(get(result, "accuracy"));
  // A crop below 40 percent is written twice: here under a random name and below under its class.
  // A fallback result with accuracy 0 therefore lands in both "other" and "none".
  if (accuracy < 40) {
    // Static, so the generator is seeded once per process and later calls continue its sequence.
    static std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist(0.0, 200000.0);
    std::string path = "rec_imgs/other/" + json::python_float_repr(dist(gen)) + ".jpg";
    stdfs::create_directories(stdfs::path(path).parent_path());
    isWritten = cv::imwrite(path, image);
  }
  const Value& name = get(result, "name");
  // Class "shadow", frame 12 and ident "7-ab" give rec_imgs/shadow/12-7-ab.jpg. The same three
  // values again overwrite the earlier image.
  std::string path = "rec_imgs/" + pyrepr::str(name) + "/" + pyrepr::str(frame_number) + "-" + ident + ".jpg";
  try {
    stdfs::create_directories(stdfs::path(path).parent_path());
    isWritten = cv::imwrite(path, image);
    if (!isWritten) logger().error("save_image ошибка записи в " + path + " shape: " + shape_text(image));
  } catch (const std::exception&) {
    logger().error("save_image исключение: ошибка записи в " + path);
    std::cout << "исключение: ошибка записи в " << path << std::endl;
  }
  return isWritten;
}

Value raw_processing_local(PoseModel& model, const cv::Mat& crop_img, const Value& imgsets,
                           const TrackStorage* trackS) {
  Value result = Value::dict();
  // Read outside the try block, so a request that is no mapping or has no command throws to the
  // caller.
  const Value& command_value = get(imgsets, "command");
  // Any other command gives back an empty mapping, not a fallback result.
  if (!(command_value == Value("SENT_IMAGE_FISH_v3"))) return result;
  const std::string command = command_value.as_str();
  // Shares the pixels of crop_img. If input_of fails below, the crop goes to the model in its
  // original size.
  cv::Mat crop = crop_img;
  try {
    // The required fields are read before result gets any key, so a missing one skips all stages
    // below.
    Value x = get(imgsets, "x");
    Value y = get(imgsets, "y");
    get(imgsets, "detector");  // read like the others; the crop centre ignores it
    Value needsave = get(imgsets, "save");
    Value frame_number = get(imgsets, "num");
    for (const char* key : {"cx", "cy", "x_frame", "y_frame", "yoloff"}) result.set(key, 0);

    // Stay empty when the crop is not two-dimensional; the centre stage then throws, as Python
    // does for a name that was never bound.
    std::optional<int> h, w;
    try {
      if (crop_img.dims != 2) throw std::invalid_argument("not enough values to unpack");
      h = crop_img.rows;
      w = crop_img.cols;
      const Value& want_h = get(imgsets, "h");
      // A size that differs from the request is just printed; the work goes on with the real size.
      // Both h and w are set by now, so a missing "h" or "w" key does not stop the centre stage.
      if (!(Value(*h) == want_h) || !(Value(*w) == get(imgsets, "w")))
        std::cout << "Изображение с ошибкой: " << *h << " <> " << pyrepr::str(want_h) << std::endl;
    } catch (const std::exception& e) {
      logger().error("Ошибка crop_img.shape в " + command + " " + e.what());
    }

    try {
      crop = model.input_of(crop_img);
    } catch (const std::exception& e) {
      logger().error("Ошибка resizeAndPad в " + command + " " + e.what());
    }

    try {
      // Replaces the whole mapping, the five zeros included, which is why the next stage sets
      // those keys again in both branches.
      result = mypredict(model, crop);
    } catch (const std::exception& e) {
      logger().error("Ошибка mypredict в " + command + " " + e.what());
      std::cout << pyrepr::repr(result) << std::endl;
      // An empty name fails the "_light_" test below, and that test then stops before it reads the
      // accuracy, which this mapping lacks.
      result.set("name", "");
    }

    try {
      const Value& name = get(result, "name");
      if (!name.is_str()) throw std::invalid_argument("'in <string>' requires string as left operand");
      // Both conditions are needed: "fish_light_2left" at "66.5" passes, while "shadow" at "99.0"
      // or a light class at exactly 10 does not.
      bool fish = name.as_str().find("_light_") != std::string::npos && py_float(get(result, "accuracy")) > 10;
      if (fish) {
        // Measured on the original crop, not the resized one, so that adding x and y gives frame
        // coordinates: x = 100 and a crop 60 wide give cx = 30 and x_frame = 130.
        CropCentre centre = img_counturs_draw(crop_img);
        if (!w || !h) throw std::runtime_error("name 'w' is not defined");
        Value cx(centre.point_x), cy(centre.point_y);
        Value x_frame = py_add(x, cx);
        Value y_frame = py_add(y, cy);
        result.set("cx", cx);
        result.set("cy", cy);
        result.set("x_frame", x_frame);
        result.set("y_frame", y_frame);
        result.set("yoloff", centre.found);
      } else {
        for (const char* key : {"cx", "cy", "x_frame", "y_frame", "yoloff"}) result.set(key, 0);
      }
      // Capture is tested here as well, so a null trackS matters just when an image is really to
      // be saved.
      if (needsave == Value("1") && DATASET_CAPTURE()) {
        if (!trackS) throw std::runtime_error("track storage has no ident");
        // The saved picture is the model input, border included. The coordinates are already in
        // result, so a failed save does not lose them.
        save_image(crop, command, result, frame_number, trackS->ident);
      }
    } catch (const std::exception& e) {
      logger().error(std::string("Ошибка afterpredict ") + e.what());
    }
  } catch (const std::exception& e) {
    logger().error("Ошибка imdecode в " + command + " " + e.what());
  }
  return result;
}

}  // namespace zorvela::sidepair
