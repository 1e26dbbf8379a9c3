// The shipped model files against the profile table's expected sizes and
// digests: the loader accepts each as installed and refuses a changed byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <string>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/json.h"
#include "common/onnx_session.h"
#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;
using namespace detection_core;

// Stands in for the temporal detector's library, so the loader's temporal
// branch can be checked without it; it keeps the session it was handed.
class SessionHolder : public Detector {
 public:
  // The session is shared, not copied, so the loader test can run the network through the holder
  // after the load. It has to be non-null, because provider() dereferences it without a check.
  SessionHolder(std::shared_ptr<onnx::InferenceSession> s, std::int64_t top_k) : session(std::move(s)), top_k_(top_k) {}
  std::vector<Result> predict(const std::vector<cv::Mat>&, double) override { return {}; }
  const json::Value& last_profile() const override { return profile_; }
  const std::string& provider() const override { return session->get_providers().front(); }
  std::optional<int> cpu_intra_op_threads() const override { return std::nullopt; }
  std::int64_t proposal_limit() const override { return top_k_; }
  std::shared_ptr<onnx::InferenceSession> session;

 private:
  std::int64_t top_k_;
  // Kept as a member because last_profile() returns a reference, which must stay valid after the
  // call.
  json::Value profile_ = json::Value::object();
};

// Both loader tests call this before loading, so when they run in one process the registration
// happens twice and the second one has to be accepted.
void register_stub_temporal() {
  TemporalDetectorModule module;
  module.fusion_fields = {"history_frames", "neural_weight", "motion_weight", "trajectory_weight",
                          "minimum_fused_score"};
  module.make = [](TemporalDetectorRequest r) { return std::make_unique<SessionHolder>(r.session, r.top_k); };
  register_temporal_detector(std::move(module));
}

// With nullopt for fish_dir the installed files are loaded; a folder path points the same profile
// at a changed copy instead.
json::Value config_for(const char* id, const std::optional<std::string>& fish_dir) {
  json::Value config = profile_config(std::string(id), fish_dir, 1);
  config["device"] = "cpu";
  config["expected_objects"] = 1;
  return config;
}

// The plate pose network is not in this list: its file is checked by size and digest in the
// constants test alone.
const char* const kProfiles[] = {ZFD1_ID, ZFD2R1_ID, MOBILE_TEMPORAL_V2_SIDE_ID, MOBILE_TEMPORAL_V1_TOP_ID};

TEST(ShippedModels, ConstantsMatchTheInstalledFiles) {
  const auto& t = product_model_integrity();
  const std::pair<const char*, const ModelIntegrity*> files[] = {
      {ZFD1_MODEL_FILE, &t.zfd1},
      {ZFD2R1_MODEL_FILE, &t.zfd2r1},
      {ZFD2_VERIFIER_FILE, &t.zfd2_verifier},
      {MOBILE_TEMPORAL_V2_SIDE_MODEL_FILE, &t.mobile_temporal_v2_side},
      {MOBILE_TEMPORAL_V1_TOP_MODEL_FILE, &t.mobile_temporal_v1_top},
      {FRY_PLATE_POSE_V57_MODEL_FILE, &t.fry_plate_pose_v57}};
  for (const auto& [file, integrity] : files) {
    const std::string path = model_path(std::nullopt, file);
    // Fatal on purpose: file_size below throws for a path that does not exist, which would hide
    // which file is absent.
    ASSERT_TRUE(stdfs::exists(path)) << path;
    EXPECT_EQ(static_cast<std::int64_t>(stdfs::file_size(path)), integrity->bytes) << file;
    EXPECT_EQ(sha256_file_hex(path), integrity->sha256) << file;
  }
}

TEST(ShippedModels, LoaderAcceptsEveryProfileWithItsConstants) {
  register_stub_temporal();
  for (const char* id : kProfiles) {
    SCOPED_TRACE(id);
    json::Value config = config_for(id, std::nullopt);
    std::unique_ptr<Detector> detector;
    // An assertion rather than an expectation, since the detector is dereferenced below and would
    // still be null after a throw.
    ASSERT_NO_THROW(detector = load_detection_core(config));
    EXPECT_EQ(config.at("model_sha256"), config.at("expected_model_sha256"));
    if (std::string(id) == ZFD2R1_ID) {
      EXPECT_EQ(config.at("verifier_model_sha256"), config.at("expected_verifier_sha256"));
    }
    // The detector answers a frame (the stub returns nothing for the temporal profiles).
    cv::Mat frame(360, 640, CV_8UC3, cv::Scalar(120, 130, 140));
    EXPECT_NO_THROW(detector->predict({frame}, 0.5));
    // The cast gives null for the detectors that are not the stub, so the shape checks below run
    // for the temporal profiles alone.
    if (auto* holder = dynamic_cast<SessionHolder*>(detector.get())) {
      // Every network size the temporal detector picks from, and the top view's fixed one.
      for (auto [w, h] : {std::pair{896, 320}, std::pair{704, 352}, std::pair{640, 448}, std::pair{320, 320}}) {
        // Order is batch, channels, height, width, while the pairs above give width first: 896 by
        // 320 becomes {1, 6, 320, 896}.
        const int shape[] = {1, 6, h, w};
        cv::Mat input(4, shape, CV_32F, cv::Scalar(0.3));
        auto outputs = holder->session->run("images", input);
        ASSERT_EQ(outputs.size(), 3u);
        const int channels[] = {1, 2, 2};
        for (std::size_t i = 0; i < 3; ++i) {
          // Each output is a quarter of the input per side: 896 by 320 gives {1, 1, 80, 224} and
          // then {1, 2, 80, 224} twice. The listed sizes are multiples of 32, so the division
          // leaves no remainder. The input is one constant value, so shapes are checked here and
          // not values.
          EXPECT_EQ(std::vector<int>(outputs[i].size.p, outputs[i].size.p + 4),
                    (std::vector<int>{1, channels[i], h / 4, w / 4}));
        }
      }
    }
  }
}

// A copy of the installed folder with one byte of one file changed.
struct ChangedCopy {
  testing::TempDir dir;
  explicit ChangedCopy(const std::string& changed) {
    stdfs::create_directories(dir / "detectors");
    // The iterator does not descend, and copy_file throws on a directory, so the detectors folder
    // must hold plain files directly.
    for (const auto& entry : stdfs::directory_iterator(stdfs::path(module_dir()) / "detectors")) {
      stdfs::copy_file(entry.path(), dir / "detectors" / entry.path().filename());
    }
    const std::string path = (dir / "detectors" / changed).string();
    std::string bytes = fs::read_file(path);
    // Flipping the lowest bit of the middle byte keeps the length, so a size comparison still
    // passes and the digest has to catch the change. In a file of 1000 bytes, byte 500 changes.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    fs::atomic_write(path, bytes);
  }
};

TEST(ShippedModels, ChangedByteIsRefused) {
  register_stub_temporal();
  // The zfd2r1 profile appears twice, once per file it loads; the message tells which of the two
  // digests failed.
  const struct {
    const char* id;
    const char* file;
    const char* message;
  } cases[] = {
      {ZFD1_ID, ZFD1_MODEL_FILE, "Detector model hash does not match the product contract"},
      {ZFD2R1_ID, ZFD2R1_MODEL_FILE, "Detector model hash does not match the product contract"},
      {ZFD2R1_ID, ZFD2_VERIFIER_FILE, "Detector verifier hash does not match the product contract"},
      {MOBILE_TEMPORAL_V2_SIDE_ID, MOBILE_TEMPORAL_V2_SIDE_MODEL_FILE,
       "Detector model hash does not match the product contract"},
      {MOBILE_TEMPORAL_V1_TOP_ID, MOBILE_TEMPORAL_V1_TOP_MODEL_FILE,
       "Detector model hash does not match the product contract"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh copy for each case, so exactly one file differs from the installed set.
    ChangedCopy copy(c.file);
    json::Value config = config_for(c.id, copy.dir.str());
    // Taken before the load, so the comparison at the end shows that a refused load leaves the
    // caller's config as it was.
    const json::Value before = config;
    try {
      load_detection_core(config);
      ADD_FAILURE() << "a changed byte was accepted";
    } catch (const std::runtime_error& e) {
      // Compares the text, not the pointers. An exception not derived from std::runtime_error
      // passes this handler and fails the test by itself.
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(config, before);
  }
}

}  // namespace
}  // namespace zorvela
