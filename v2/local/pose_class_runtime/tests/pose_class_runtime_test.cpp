/*
 * Tests the loader end to end against model archives that a fixture writes into temporary folders.
 * Keras scores are compared with a numpy reference computed from the same fixture, and the
 * compact-file check is driven with a hand-made integrity table and altered file contents.
 * Failures are matched by their exact message, which shows which check fired and in what order.
 * Tests that depend on environment variables set them through ScopedEnv, so the previous values
 * return afterwards.
 */
#include "pose_class_runtime/pose_class_runtime.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/json.h"
#include "common/keras_repair.h"
#include "keras_fixture.h"
#include "testing/support.h"

namespace zorvela::pose_class_runtime {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// One image in NHWC order. The classifier receives a bare pointer, so this shape has to match the
// crop buffer exactly: 1 * 180 * 180 * 3 = 97,200 values.
const std::vector<std::int64_t> kCropShape{1, 180, 180, 3};

// Passes only if fn throws a std::exception whose text equals message in full. ADD_FAILURE records
// the missing error without throwing, so it does not end up in the catch block.
void expect_error(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Sets a variable for the lifetime of the object, or unsets it when value is null, then puts back
// the earlier state, including the state of not being set. The environment belongs to the whole
// process, so nested uses must end in reverse order, as scopes do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old text is copied into a string because the pointer from getenv may become invalid once
    // setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(PoseClassRuntime, ShippedConstants) {
  EXPECT_EQ(POSE_CLASSIFIER_TFLITE_NAME, "zorvela_fish_LR_74000.tflite");
  EXPECT_FALSE(POSE_CLASSIFIER_TFLITE_BYTES.has_value());
  EXPECT_FALSE(POSE_CLASSIFIER_TFLITE_SHA256.has_value());
  const IntegrityTable table;
  EXPECT_EQ(table.name, "zorvela_fish_LR_74000.tflite");
  EXPECT_FALSE(table.bytes || table.sha256);
}

TEST(PoseClassRuntime, KerasClassifierMatchesNumpyAndCarriesItsAttributes) {
  const TempDir dir;
  const auto fixture = testing::make_classifier_fixture();
  const auto path = dir / "zorvela_fish_LR_74000.keras";
  fixture.write_archive(path, false);
  const auto crop = testing::make_crop();
  const auto reference = testing::numpy_reference(fixture, crop);

  auto classifier = load_pose_classifier(path);
  EXPECT_EQ(classifier->runtime_backend(), "tensorflow_keras_cpu");
  EXPECT_EQ(classifier->model_path(), path);
  // An empty optional never equals a string, so this also checks that a digest is present.
  EXPECT_EQ(classifier->artifact_sha256(), sha256_file_hex(path.string()));
  EXPECT_EQ(classifier->source_model_id(), "zorvela_fish_LR_74000.keras");
  const keras::Tensor& scores = (*classifier)(crop.data(), kCropShape, false);
  ASSERT_EQ(scores.shape, (std::vector<std::int64_t>{1, 11}));
  // The returned tensor is held only until the next call, so the comparison with the reference and
  // the copy into first both come before the classifier is called again.
  for (std::size_t i = 0; i < 11; ++i) EXPECT_NEAR(scores.data[i], reference[i], 1e-5) << i;
  // training is accepted and changes nothing.
  const std::vector<float> first = scores.data;
  EXPECT_EQ((*classifier)(crop.data(), kCropShape, true).data, first);
  // A twin carries the same attributes and scores, with the file gone.
  std::filesystem::remove(path);
  auto twin = classifier->twin();
  EXPECT_EQ(twin->runtime_backend(), "tensorflow_keras_cpu");
  EXPECT_EQ(twin->model_path(), path);
  EXPECT_EQ(twin->artifact_sha256(), classifier->artifact_sha256());
  EXPECT_EQ(twin->source_model_id(), "zorvela_fish_LR_74000.keras");
  // Exact equality, not a tolerance: the twin must reproduce the original's scores bit for bit on
  // the same input.
  EXPECT_EQ((*twin)(crop.data(), kCropShape, false).data, first);
}

TEST(PoseClassRuntime, HistoricalModelIsRepairedPrivately) {
  const TempDir tmp, dir;
  // Temporary files are steered into tmp while the model lies in dir, so the emptiness check below
  // sees just what the load left behind. Being declared after both folders, env restores the
  // variable before they are destroyed.
  const ScopedEnv env("TMPDIR", tmp.str().c_str());
  const auto fixture = testing::make_classifier_fixture();
  const auto path = dir / "zorvela_fish_LR_62000.keras";
  fixture.write_archive(path, true);
  // The bytes are kept from before the load, so the later checks show both that the digest is that
  // of the unrepaired archive and that the file was not rewritten.
  const std::string before = fs::read_file(path.string());
  auto classifier = load_pose_classifier(path);
  EXPECT_EQ(classifier->source_model_id(), "zorvela_fish_LR_62000.keras");
  EXPECT_EQ(classifier->artifact_sha256(), sha256_hex(before));
  EXPECT_EQ(fs::read_file(path.string()), before);
  EXPECT_TRUE(stdfs::is_empty(tmp.path()));
  const auto crop = testing::make_crop();
  const auto reference = testing::numpy_reference(fixture, crop);
  const keras::Tensor& scores = (*classifier)(crop.data(), kCropShape);
  for (std::size_t i = 0; i < 11; ++i) EXPECT_NEAR(scores.data[i], reference[i], 1e-5) << i;
}

// The compact-file check with a table of our own, since none ships.
TEST(PoseClassRuntime, CompactFileCheck) {
  const TempDir dir;
  const auto keras_path = dir / "zorvela_fish_LR_74000.keras";
  // A loadable Keras model lies beside the compact file throughout, so if the loader fell back to
  // it after a mismatch, no error would appear and expect_error would report that.
  testing::make_classifier_fixture().write_archive(keras_path, false);
  const auto compact = dir / "zorvela_fish_LR_74000.tflite";
  const std::string bytes = "compact model bytes";
  IntegrityTable table;
  table.bytes = static_cast<std::int64_t>(bytes.size());
  table.sha256 = sha256_hex(bytes);

  // Missing, or a folder of that name: absent.
  EXPECT_FALSE(_validated_tflite_path(keras_path, table));
  stdfs::create_directory(compact);
  EXPECT_FALSE(_validated_tflite_path(keras_path, table));
  // The folder has to go before a regular file can be written under the same name.
  stdfs::remove(compact);

  testing::write_text(compact, bytes);
  EXPECT_EQ(_validated_tflite_path(keras_path, table), compact);
  // Any requested name in that folder finds it.
  EXPECT_EQ(_validated_tflite_path(dir / "zorvela_fish_LR_62000.keras", table), compact);
  // The shipped table (both values absent) never uses it; nor does half a table.
  EXPECT_FALSE(_validated_tflite_path(keras_path));
  IntegrityTable half = table;
  half.sha256.reset();
  EXPECT_FALSE(_validated_tflite_path(keras_path, half));

  const std::string size_error = "Pose class runtime size does not match its contract";
  const std::string hash_error = "Pose class runtime hash does not match its contract";
  struct Case {
    const char* what;
    std::string content;
    std::string message;
  };
  std::string changed = bytes;
  // Flipping the lowest bit of the fourth byte turns the p of compact into q. The length stays at
  // 19 bytes, so the size check passes and only the digest can reject the file.
  changed[3] ^= 1;
  // The first two contents are 18 and 20 bytes long against the expected 19. Their digests differ
  // as well, so getting the size message shows that the size is checked first.
  for (const Case& c : std::vector<Case>{{"one byte less", bytes.substr(1), size_error},
                                         {"one byte more", bytes + "x", size_error},
                                         {"one byte changed", changed, hash_error}}) {
    SCOPED_TRACE(c.what);
    testing::write_text(compact, c.content);
    expect_error([&] { _validated_tflite_path(keras_path, table); }, c.message);
    // A mismatch is a hard failure: the Keras model beside it is not tried.
    expect_error([&] { load_pose_classifier(keras_path, table); }, c.message);
  }
  // The loop's last case left altered bytes in the file; the checks below need the valid content
  // again.
  testing::write_text(compact, bytes);
  IntegrityTable upper = table;
  // The table now holds the right digest in upper case, which must still be refused. The cast to
  // unsigned char is needed because toupper is undefined for negative values other than EOF.
  for (auto& ch : *upper.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expect_error([&] { _validated_tflite_path(keras_path, upper); }, hash_error);

  // A valid compact file selects the compact classifier, which cannot run here.
  expect_error([&] { load_pose_classifier(keras_path, table); }, std::string(kTFLiteNotAvailable));
  {
    // With a valid compact file, the thread count is converted before the constructor is entered,
    // so its error replaces the one about the missing runtime.
    const ScopedEnv env("ZORVELA_POSE_CLASSIFIER_THREADS", "four");
    expect_error([&] { load_pose_classifier(keras_path, table); }, "invalid literal for int() with base 10: 'four'");
    // Ignored on the Keras path.
    EXPECT_EQ(load_pose_classifier(keras_path)->runtime_backend(), "tensorflow_keras_cpu");
  }
}

TEST(PoseClassRuntime, ThreadCountFromEnvironment) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> threads;  // nullopt: conversion fails
  };
  // Surrounding blanks and a single underscore between digits are accepted, as in Python's int(),
  // so 1_6 reads as 16. The values 0 and -2 come back unchanged because this function sets no
  // lower limit. An empty text is an error, unlike an unset variable, which gives 4.
  const std::vector<Case> cases = {
      {nullptr, 4},           {"8", 8},           {" 8 ", 8},           {"0", 0}, {"-2", -2}, {"1_6", 16},
      {"four", std::nullopt}, {"", std::nullopt}, {"2.5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const ScopedEnv env("ZORVELA_POSE_CLASSIFIER_THREADS", c.value);
    if (c.threads) {
      EXPECT_EQ(classifier_threads_from_environment(), *c.threads);
    } else {
      EXPECT_THROW(classifier_threads_from_environment(), std::invalid_argument);
    }
  }
  // No file x.tflite is needed, since the constructor throws without opening the path.
  expect_error([] { TFLitePoseClassifier("x.tflite", 2); }, std::string(kTFLiteNotAvailable));
}

}  // namespace
}  // namespace zorvela::pose_class_runtime
