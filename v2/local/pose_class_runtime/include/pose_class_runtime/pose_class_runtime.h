#pragma once
// The body-pose classifier of the trackers: the compact TensorFlow Lite file
// when a verified one lies beside the Keras model, otherwise the Keras model
// (repaired in a private copy when it is a historical archive).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/keras_model.h"

namespace zorvela::pose_class_runtime {

inline constexpr std::string_view POSE_CLASSIFIER_TFLITE_NAME = "zorvela_fish_LR_74000.tflite";
// No compact model ships with this build (there is no TensorFlow Lite
// interpreter here), so both integrity constants are absent and the Keras
// model is always the one that runs.
inline constexpr std::optional<std::string_view> POSE_CLASSIFIER_TFLITE_SHA256 = std::nullopt;
inline constexpr std::optional<std::int64_t> POSE_CLASSIFIER_TFLITE_BYTES = std::nullopt;

inline constexpr std::string_view kKerasBackend = "tensorflow_keras_cpu";
inline constexpr std::string_view kTFLiteBackend = "tensorflow_lite_cpu";
inline constexpr std::string_view kCompactSourceModelId = "zorvela_fish_LR_74000.keras";
inline constexpr std::string_view kThreadsVariable = "ZORVELA_POSE_CLASSIFIER_THREADS";
inline constexpr std::string_view kTFLiteNotAvailable = "TensorFlow Lite runtime is not available in this build";

// What the compact file is checked against; the shipped constants by default.
struct IntegrityTable {
  std::string name{POSE_CLASSIFIER_TFLITE_NAME};
  std::optional<std::int64_t> bytes = POSE_CLASSIFIER_TFLITE_BYTES;
  std::optional<std::string> sha256 =
      POSE_CLASSIFIER_TFLITE_SHA256 ? std::optional<std::string>(*POSE_CLASSIFIER_TFLITE_SHA256) : std::nullopt;
};

// The compact file beside model_path when it exists and matches the table;
// nullopt when it is missing or the table is incomplete. A size mismatch
// (checked first, without reading) or a digest mismatch is a std::runtime_error.
std::optional<std::filesystem::path> _validated_tflite_path(const std::filesystem::path& model_path,
                                                            const IntegrityTable& table = {});

// The interpreter thread count from ZORVELA_POSE_CLASSIFIER_THREADS (4 when
// unset), converted as Python's int() does; std::invalid_argument otherwise.
std::int64_t classifier_threads_from_environment();

// Called like the Keras model: a batch of NHWC images, training ignored;
// returns one row of raw class scores per image, held until the next call.
// Not to be shared between threads.
class PoseClassifier {
 public:
  virtual ~PoseClassifier() = default;
  virtual const keras::Tensor& operator()(const float* data, std::span<const std::int64_t> shape,
                                          std::optional<bool> training = std::nullopt) = 0;
  virtual const keras::Tensor& operator()(const std::uint8_t* data, std::span<const std::int64_t> shape,
                                          std::optional<bool> training = std::nullopt) = 0;
  virtual std::string_view runtime_backend() const = 0;
  // The same classifier with buffers of its own, for another thread (nothing
  // is read from disk again); safe while this one runs.
  virtual std::unique_ptr<PoseClassifier> twin() const = 0;
  const std::filesystem::path& model_path() const { return model_path_; }
  const std::optional<std::string>& artifact_sha256() const { return artifact_sha256_; }
  const std::string& source_model_id() const { return source_model_id_; }

 protected:
  std::filesystem::path model_path_;
  std::optional<std::string> artifact_sha256_;
  std::string source_model_id_;
};

class KerasPoseClassifier final : public PoseClassifier {
 public:
  // The four attributes as the loader sets them on a Keras model.
  KerasPoseClassifier(keras::Model model, const std::filesystem::path& model_path, std::string artifact_sha256);
  const keras::Tensor& operator()(const float* data, std::span<const std::int64_t> shape,
                                  std::optional<bool> training = std::nullopt) override;
  const keras::Tensor& operator()(const std::uint8_t* data, std::span<const std::int64_t> shape,
                                  std::optional<bool> training = std::nullopt) override;
  std::string_view runtime_backend() const override { return kKerasBackend; }
  std::unique_ptr<PoseClassifier> twin() const override;
  keras::Model& model() { return model_; }
  // Hands the network over, e.g. to a binding that owns it.
  keras::Model release_model() { return std::move(model_); }

 private:
  keras::Model model_;
};

// The compact classifier. Its interpreter does not exist in this build, so
// construction always fails with kTFLiteNotAvailable (after the thread count
// has been worked out, as the constructor's first steps do).
class TFLitePoseClassifier final : public PoseClassifier {
 public:
  explicit TFLitePoseClassifier(const std::filesystem::path& model_path, std::int64_t num_threads = 4,
                                const IntegrityTable& table = {});
  const keras::Tensor& operator()(const float* data, std::span<const std::int64_t> shape,
                                  std::optional<bool> training = std::nullopt) override;
  const keras::Tensor& operator()(const std::uint8_t* data, std::span<const std::int64_t> shape,
                                  std::optional<bool> training = std::nullopt) override;
  std::string_view runtime_backend() const override { return kTFLiteBackend; }
  std::unique_ptr<PoseClassifier> twin() const override;
};

// "Load the historical Keras artifact without mutating the source file."
keras::Model load_keras_model_with_fix(const std::filesystem::path& model_path);

// The trackers' entry: validates or loads anew on every call.
std::unique_ptr<PoseClassifier> load_pose_classifier(const std::filesystem::path& model_path,
                                                     const IntegrityTable& table = {});

}  // namespace zorvela::pose_class_runtime
