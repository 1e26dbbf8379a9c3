/*
 * Chooses and builds the classifier for a given Keras model path. load_pose_classifier first asks
 * _validated_tflite_path for a compact file in the same folder; a verified one leads to
 * TFLitePoseClassifier, whose constructor throws, and no result leads to the Keras network plus a
 * digest of its file. A compact file that fails its check ends the load with an exception instead
 * of falling back to Keras.
 */
#include "pose_class_runtime/pose_class_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "base/digest.h"
#include "base/pyvalue.h"
#include "common/keras_repair.h"

namespace zorvela::pose_class_runtime {

namespace stdfs = std::filesystem;

namespace {
// Python's repr() of a plain text, as int() quotes it in its error.
std::string text_repr(std::string_view text) {
  // Double quotes are used only when the text holds a single quote and no double quote: it's gives
  // "it's", while four gives 'four'. With both kinds present the single quote wins and is escaped
  // in the loop.
  const char quote = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    if (c == '\\' || c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + quote;
}
}  // namespace

std::optional<stdfs::path> _validated_tflite_path(const stdfs::path& model_path, const IntegrityTable& table) {
  const stdfs::path candidate = model_path.parent_path() / table.name;
  std::error_code ec;
  // The error_code overload does not throw, so an unreadable or missing path, or a folder of that
  // name, counts as no compact file.
  if (!stdfs::is_regular_file(candidate, ec)) return std::nullopt;
  // An incomplete table means there is nothing to verify against, so even an existing file is
  // passed over without an error.
  if (!table.bytes || !table.sha256) return std::nullopt;
  const auto size = stdfs::file_size(candidate, ec);
  // ec is tested first because size holds no real length when the query failed.
  if (ec || static_cast<std::int64_t>(size) != *table.bytes) {
    throw std::runtime_error("Pose class runtime size does not match its contract");
  }
  // The hex digests are compared as plain text, so a table entry in upper case does not match.
  if (sha256_file_hex(candidate.string()) != *table.sha256) {
    throw std::runtime_error("Pose class runtime hash does not match its contract");
  }
  return candidate;
}

std::int64_t classifier_threads_from_environment() {
  const char* text = std::getenv(std::string(kThreadsVariable).c_str());
  // Only an unset variable gives the default; one set to an empty text goes to parse_int and ends
  // in the exception. Zero and negative counts are returned as they are, and TFLitePoseClassifier
  // raises them to 1.
  if (!text) return 4;
  const auto value = py::parse_int(text);
  if (!value) throw std::invalid_argument("invalid literal for int() with base 10: " + text_repr(text));
  return *value;
}

KerasPoseClassifier::KerasPoseClassifier(keras::Model model, const stdfs::path& model_path, std::string artifact_sha256)
    : model_(std::move(model)) {
  model_path_ = model_path;
  artifact_sha256_ = std::move(artifact_sha256);
  // Only the last path component is kept: models/a.keras gives a.keras.
  source_model_id_ = model_path.filename().string();
}

std::unique_ptr<PoseClassifier> KerasPoseClassifier::twin() const {
  auto copy = std::make_unique<KerasPoseClassifier>(model_.twin(), model_path_, artifact_sha256_.value_or(""));
  // The constructor takes a plain string, so an absent digest would turn into an empty one;
  // copying the optional keeps it absent.
  copy->artifact_sha256_ = artifact_sha256_;
  copy->source_model_id_ = source_model_id_;
  return copy;
}

const keras::Tensor& KerasPoseClassifier::operator()(const float* data, std::span<const std::int64_t> shape,
                                                     std::optional<bool>) {
  return model_.predict(data, shape);
}

const keras::Tensor& KerasPoseClassifier::operator()(const std::uint8_t* data, std::span<const std::int64_t> shape,
                                                     std::optional<bool>) {
  return model_.predict(data, shape);
}

TFLitePoseClassifier::TFLitePoseClassifier(const stdfs::path& model_path, std::int64_t num_threads,
                                           const IntegrityTable& table) {
  model_path_ = model_path;
  artifact_sha256_ = table.sha256;
  source_model_id_ = std::string(kCompactSourceModelId);
  [[maybe_unused]] const std::int64_t threads = std::max<std::int64_t>(1, num_threads);
  throw std::runtime_error(std::string(kTFLiteNotAvailable));
}

const keras::Tensor& TFLitePoseClassifier::operator()(const float*, std::span<const std::int64_t>,
                                                      std::optional<bool>) {
  throw std::runtime_error(std::string(kTFLiteNotAvailable));
}

const keras::Tensor& TFLitePoseClassifier::operator()(const std::uint8_t*, std::span<const std::int64_t>,
                                                      std::optional<bool>) {
  throw std::runtime_error(std::string(kTFLiteNotAvailable));
}

std::unique_ptr<PoseClassifier> TFLitePoseClassifier::twin() const {
  throw std::runtime_error(std::string(kTFLiteNotAvailable));
}

keras::Model load_keras_model_with_fix(const stdfs::path& model_path) {
  return keras::load_model_with_fix(model_path.string(), keras::pose_runtime_repair());
}

std::unique_ptr<PoseClassifier> load_pose_classifier(const stdfs::path& model_path, const IntegrityTable& table) {
  if (const auto compact = _validated_tflite_path(model_path, table)) {
    // The environment is read only on this branch, and before the constructor runs, so a malformed
    // thread count is reported ahead of the missing runtime and never disturbs a Keras load.
    return std::make_unique<TFLitePoseClassifier>(*compact, classifier_threads_from_environment(), table);
  }
  // Any repair happens in a private copy, so the digest taken below from model_path identifies the
  // source archive and not the repaired one.
  keras::Model model = load_keras_model_with_fix(model_path);
  // The digest is of the file as it is now, read once more after the load.
  std::string digest = sha256_file_hex(model_path.string());
  return std::make_unique<KerasPoseClassifier>(std::move(model), model_path, std::move(digest));
}

}  // namespace zorvela::pose_class_runtime
