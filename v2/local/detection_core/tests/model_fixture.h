/*
 * Runs a Python generator once into a temporary directory and shares that directory, the outcome
 * and the error text among the fixtures derived from it. SetUp stops a test early when the
 * generator failed.
 */
#pragma once
// Tiny ONNX models written by tools/models/tiny_detection_models.py, once per test binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/process.h"
#include "testing/support.h"

namespace detection_core_test {

class TinyModels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static state is shared by derived fixtures, so a later suite returns here without
    // generating again.
    if (dir_) return;
    dir_ = std::make_unique<zorvela::testing::TempDir>();
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/tiny_detection_models.py", dir_->str()};
    auto r = zorvela::proc::run(gen);
    ok_ = r.exit_code == 0;
    if (!ok_) error_ = r.err;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "model generator failed: " << error_; }
  static std::string model(const std::string& name) { return (dir_->path() / name).string(); }

  static inline std::unique_ptr<zorvela::testing::TempDir> dir_;
  static inline bool ok_ = false;
  static inline std::string error_;
};

}  // namespace detection_core_test
