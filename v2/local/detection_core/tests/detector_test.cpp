#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/digest.h"
#include "base/read_error.h"
#include "common/onnx_first_layer.h"
#include "common/onnx_session.h"
#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "detection_core/errors.h"
#include "detection_core/runtime.h"
#include "model_fixture.h"

namespace dc = zorvela::detection_core;
namespace stdfs = std::filesystem;
using detection_core_test::TinyModels;
using zorvela::json::Value;

namespace {

struct Blob {
  int x, y, radius;
};

// Dark discs (value 20) on a bright background (200).
cv::Mat frame_with(int width, int height, const std::vector<Blob>& blobs) {
  cv::Mat frame(height, width, CV_8UC3, cv::Scalar(200, 200, 200));
  for (const auto& b : blobs) cv::circle(frame, {b.x, b.y}, b.radius, cv::Scalar(20, 20, 20), cv::FILLED);
  return frame;
}

// A blob in the middle of tile 7, one across the seam of tiles 0 and 1, and a
// small one that only the tiles see.
const Blob kMiddle{972, 614, 16};
const Blob kSeam{512, 200, 16};
const Blob kSmall{300, 900, 5};

int find(const dc::Boxes& boxes, const Blob& b) {
  int found = -1;
  for (std::size_t i = 0; i < boxes.xywh.size(); ++i) {
    if (std::hypot(boxes.xywh[i][0] - b.x, boxes.xywh[i][1] - b.y) <= 3.0) {
      EXPECT_EQ(found, -1) << "blob found twice at " << b.x << "," << b.y;
      found = static_cast<int>(i);
    }
  }
  return found;
}

class Detection : public TinyModels {
 protected:
  // A fish folder with the tiny models under the product file names, and the
  // integrity table that describes them.
  void SetUp() override {
    TinyModels::SetUp();
    stdfs::create_directories(fish_.path() / "detectors");
    stdfs::copy_file(model("detector.onnx"), fish_.path() / "detectors" / dc::ZFD2R1_MODEL_FILE);
    stdfs::copy_file(model("verifier.onnx"), fish_.path() / "detectors" / dc::ZFD2_VERIFIER_FILE);
    table_ = dc::product_model_integrity();
    table_.zfd2r1 = integrity(model("detector.onnx"));
    table_.zfd2_verifier = integrity(model("verifier.onnx"));
  }
  static dc::ModelIntegrity integrity(const std::string& path) {
    return {zorvela::sha256_file_hex(path), static_cast<std::int64_t>(stdfs::file_size(path))};
  }
  Value legacy_config(const dc::ModelIntegrityTable& table) {
    Value task = {{"experiment_scenario_id", "legacy_custom"}, {"detector_device", "cpu"}};
    return dc::resolve_detector_config(task, fish_.str(), true, table);
  }

  zorvela::testing::TempDir fish_;
  dc::ModelIntegrityTable table_;
};

}  // namespace

TEST_F(Detection, LoaderWritesBackWhatItLoadedAndTilesFindEachBlobOnce) {
  Value config = legacy_config(table_);
  ASSERT_EQ(config["id"], dc::ZFD2R1_ID);
  const std::size_t before = config.size();
  auto detector = dc::load_detection_core(config);
  ASSERT_TRUE(detector);

  // 17 keys, of which eleven already existed in the profile record and keep their places.
  EXPECT_EQ(config.size(), before + 6);
  EXPECT_EQ(config["runtime_backend"], "cpu");
  EXPECT_EQ(config["runtime_device"], "CPUExecutionProvider");
  EXPECT_EQ(config["runtime_device_name"], "CPUExecutionProvider");
  EXPECT_EQ(config["cpu_intra_op_threads"], dc::recommended_cpu_inference_threads());
  EXPECT_EQ(config["model_sha256"], table_.zfd2r1.sha256);
  EXPECT_EQ(config["verifier_model_sha256"], table_.zfd2_verifier.sha256);
  EXPECT_EQ(config["proposal_limit"], 16);
  EXPECT_EQ(config["inference_mode"], "global_plus_tiles");
  EXPECT_EQ(config["tile_size"], 512);
  EXPECT_EQ(config["tile_overlap"], 0.3);
  EXPECT_EQ(config["duplicate_iou"], 0.72);
  EXPECT_EQ(config["tile_edge_margin"], 4.0);
  EXPECT_EQ(config["nms_iou"], 0.65);
  EXPECT_EQ(config["fishness_threshold"], 0.3);
  EXPECT_EQ(config["verifier_input_size"], 224);
  EXPECT_EQ(config["verifier_context_scale"], 2.4);
  EXPECT_EQ(config["verifier_policy"], "tile_only");
  std::vector<std::string> tail;
  for (auto it = config.begin(); it != config.end(); ++it) tail.push_back(it.key());
  tail.erase(tail.begin(), tail.end() - 6);
  EXPECT_EQ(tail, (std::vector<std::string>{"runtime_backend", "runtime_device", "runtime_device_name",
                                            "cpu_intra_op_threads", "model_sha256", "verifier_model_sha256"}));

  cv::Mat frame = frame_with(1920, 1080, {kMiddle, kSeam, kSmall});
  auto results = detector->predict({frame}, config["confidence_threshold"].get<double>());
  ASSERT_EQ(results.size(), 1u);
  const auto& boxes = results[0].boxes;
  ASSERT_EQ(boxes.xywh.size(), 3u);
  int middle = find(boxes, kMiddle);
  int seam = find(boxes, kSeam);
  int small = find(boxes, kSmall);
  ASSERT_GE(middle, 0);
  ASSERT_GE(seam, 0);
  ASSERT_GE(small, 0);
  EXPECT_EQ(boxes.sources[middle], "global+tile:12+tile:7");
  EXPECT_EQ(boxes.sources[seam], "global+tile:1");
  EXPECT_EQ(boxes.sources[small], "tile:10");
  // tile_only: what the global pass confirmed is not scored.
  EXPECT_TRUE(std::isnan(boxes.fishness[middle]));
  EXPECT_TRUE(std::isnan(boxes.fishness[seam]));
  EXPECT_NEAR(boxes.fishness[small], 1.0 - (20.0 / 255.0) / 0.35, 0.02);
  EXPECT_NEAR(boxes.xywh[middle][2], 2 * 16 * std::sqrt(0.776), 3.0);

  const Value& profile = detector->last_profile();
  EXPECT_EQ(profile["detector_views"], 16);
  EXPECT_EQ(profile["detector_batches"], 1);
  EXPECT_EQ(profile["fishness_verifier_candidates"], 1);
  for (const char* key :
       {"detector_prepare_ms", "detector_inference_ms", "detector_decode_ms", "fishness_verifier_ms"}) {
    EXPECT_TRUE(profile[key].is_number_float()) << key;
  }
  EXPECT_TRUE(detector->predict({}, 0.15).empty());
  EXPECT_TRUE(detector->last_profile().empty());
}

TEST_F(Detection, VerifierScoresEveryCandidateUnderPolicyAll) {
  Value config = legacy_config(table_);
  config["verifier_policy"] = "all";
  auto detector = dc::load_detection_core(config);
  cv::Mat frame = frame_with(1920, 1080, {kMiddle, kSeam});
  auto boxes = detector->predict({frame}, 0.15)[0].boxes;
  ASSERT_EQ(boxes.xywh.size(), 2u);
  for (float f : boxes.fishness) EXPECT_NEAR(f, 0.776, 0.02);
  EXPECT_EQ(detector->last_profile()["fishness_verifier_candidates"], 2);
  EXPECT_EQ(detector->last_view_counts().value("fishness_verifier_runs", 0), 1);

  // A frame that fits one tile takes the single global pass.
  cv::Mat small = frame_with(512, 400, {{200, 200, 16}});
  auto one = detector->predict({small}, 0.15)[0].boxes;
  ASSERT_EQ(one.xywh.size(), 1u);
  EXPECT_EQ(one.sources[0], "global");
  EXPECT_TRUE(std::isnan(one.fishness[0]));
  EXPECT_NEAR(one.xywh[0][0], 200, 3);
  EXPECT_FALSE(detector->last_profile().contains("fishness_verifier_candidates"));

  // Scored below the threshold: dropped; what the verifier did not score stays.
  Value strict = legacy_config(table_);
  strict["fishness_threshold"] = 0.8;
  auto picky = dc::load_detection_core(strict);
  auto kept = picky->predict({frame_with(1920, 1080, {kMiddle, kSmall})}, 0.15)[0].boxes;
  ASSERT_EQ(kept.xywh.size(), 1u);
  EXPECT_GE(find(kept, kMiddle), 0);
  EXPECT_EQ(picky->last_profile()["fishness_verifier_candidates"], 1);
}

namespace {
// Every field of two results alike, bit for bit (NaN fishness alike too).
bool same_boxes(const dc::Boxes& a, const dc::Boxes& b) {
  if (a.xywh != b.xywh || a.conf != b.conf || a.sources != b.sources || a.fishness.size() != b.fishness.size())
    return false;
  for (std::size_t i = 0; i < a.fishness.size(); ++i)
    if (std::memcmp(&a.fishness[i], &b.fishness[i], sizeof(float)) != 0) return false;
  return true;
}
}  // namespace

// More views than threads: the whole frame's view is shrunk in stripes by
// the threads writing tiles and runs after them. Every box and score stays
// what one thread finds, and the frame's crops go through the verifier in
// one run after all its views.
TEST_F(Detection, ManyThreadsFindWhatOneThreadFinds) {
  Value config = legacy_config(table_);
  config["verifier_policy"] = "all";
  const std::vector<std::vector<Blob>> scenes = {
      {kMiddle, kSeam, kSmall},
      {{980, 620, 16}, {520, 206, 16}, {1700, 950, 12}},
      {{990, 626, 16}, {1500, 300, 14}, {1710, 960, 12}, {200, 1000, 10}},
      {},
      {{100, 100, 16}, {1800, 1000, 16}},
  };
  std::vector<cv::Mat> frames;
  for (const auto& blobs : scenes) frames.push_back(frame_with(1920, 1080, blobs));
  const char* had = std::getenv("ZORVELA_CPU_INFERENCE_THREADS");
  const std::string previous = had ? had : "";
  const auto load_on = [&](int threads) {
    ::setenv("ZORVELA_CPU_INFERENCE_THREADS", std::to_string(threads).c_str(), 1);
    return dc::load_detection_core(config);
  };
  auto alone = load_on(1);
  std::vector<dc::Boxes> expected;
  for (const auto& f : frames) expected.push_back(alone->predict({f}, 0.15)[0].boxes);
  ASSERT_EQ(expected[0].xywh.size(), 3u);
  // 16 views: one or two left over after the whole rounds.
  for (const int threads : {3, 5, 7}) {
    auto many = load_on(threads);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto got = many->predict({frames[i]}, 0.15)[0].boxes;
      EXPECT_TRUE(same_boxes(got, expected[i])) << "frame " << i << " on " << threads << " threads";
      EXPECT_EQ(many->last_view_counts().value("fishness_verifier_runs", 0), got.xywh.empty() ? 0 : 1)
          << "frame " << i << " on " << threads << " threads";
      EXPECT_EQ(many->last_profile().value("fishness_verifier_candidates", std::size_t{0}), got.xywh.size())
          << "frame " << i << " on " << threads << " threads";
    }
  }
  if (had) {
    ::setenv("ZORVELA_CPU_INFERENCE_THREADS", previous.c_str(), 1);
  } else {
    ::unsetenv("ZORVELA_CPU_INFERENCE_THREADS");
  }
}

namespace {
// An environment variable set for a scope, as it was afterwards.
struct ScopedVariable {
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* had = std::getenv(name)) previous_ = had;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> previous_;
};
}  // namespace

// Footage where no view is ever unchanged (a camera's noise): every view runs
// on every frame, whether the views leave some over after the whole rounds
// or none. Every box and score stays what one thread finds, and each frame's
// crops, the fish where the frame before had them, go through the verifier
// in one run.
TEST_F(Detection, DriftingFishAreScoredInOneRunAFrameOnEveryThreadCount) {
  Value config = legacy_config(table_);
  config["verifier_policy"] = "all";
  const ScopedVariable every_view("ZORVELA_DETECTOR_VIEW_REUSE", "0");
  // Three fish drifting a few pixels a frame, one of them across a seam.
  std::vector<cv::Mat> frames;
  for (int step = 0; step < 3; ++step)
    frames.push_back(frame_with(
        1920, 1080,
        {{980 + 4 * step, 620 + 3 * step, 16}, {512 + 3 * step, 206, 16}, {1700 - 2 * step, 950 + 2 * step, 12}}));
  const auto load_on = [&](int threads) {
    const ScopedVariable count("ZORVELA_CPU_INFERENCE_THREADS", std::to_string(threads));
    return dc::load_detection_core(config);
  };
  auto alone = load_on(1);
  std::vector<dc::Boxes> expected;
  for (const auto& f : frames) expected.push_back(alone->predict({f}, 0.15)[0].boxes);
  ASSERT_EQ(expected[0].xywh.size(), 3u);
  // 16 views: one, two or none left over after the whole rounds.
  for (const int threads : {3, 4, 5, 7, 8}) {
    auto many = load_on(threads);
    const auto* z = dynamic_cast<const dc::ZorvelaFishDetector*>(many.get());
    ASSERT_TRUE(z);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto got = many->predict({frames[i]}, 0.15)[0].boxes;
      EXPECT_TRUE(same_boxes(got, expected[i])) << "frame " << i << " on " << threads << " threads";
      EXPECT_EQ(z->last_view_counts().value("fishness_verifier_runs", 0), 1)
          << "frame " << i << " on " << threads << " threads";
      EXPECT_EQ(z->last_profile().value("fishness_verifier_candidates", 0), 3)
          << "frame " << i << " on " << threads << " threads";
    }
  }
}

// Fish that turn up where the frame before had none, and a first frame with
// views left over after the whole rounds: every box and score stays what one
// thread finds, and all the frame's crops go through the verifier in one run.
TEST_F(Detection, FishThatTurnUpAreScoredInOneRunAFrameOnEveryThreadCount) {
  Value config = legacy_config(table_);
  config["verifier_policy"] = "all";
  const ScopedVariable every_view("ZORVELA_DETECTOR_VIEW_REUSE", "0");
  const std::vector<std::vector<Blob>> scenes = {
      {{980, 620, 16}, {512, 206, 16}},
      {{984, 623, 16}, {515, 206, 16}, {1750, 980, 14}},                   // a fish far from the others
      {{988, 626, 16}, {1748, 978, 14}, {150, 950, 12}, {1700, 120, 16}},  // two more, one gone
  };
  std::vector<cv::Mat> frames;
  for (const auto& blobs : scenes) frames.push_back(frame_with(1920, 1080, blobs));
  const auto load_on = [&](int threads) {
    const ScopedVariable count("ZORVELA_CPU_INFERENCE_THREADS", std::to_string(threads));
    return dc::load_detection_core(config);
  };
  auto alone = load_on(1);
  std::vector<dc::Boxes> expected;
  for (const auto& f : frames) expected.push_back(alone->predict({f}, 0.15)[0].boxes);
  ASSERT_EQ(expected[1].xywh.size(), 3u);
  ASSERT_EQ(expected[2].xywh.size(), 4u);
  // 16 views: one, two or none left over after the whole rounds.
  for (const int threads : {3, 4, 5, 7, 8}) {
    auto many = load_on(threads);
    const auto* z = dynamic_cast<const dc::ZorvelaFishDetector*>(many.get());
    ASSERT_TRUE(z);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto got = many->predict({frames[i]}, 0.15)[0].boxes;
      EXPECT_TRUE(same_boxes(got, expected[i])) << "frame " << i << " on " << threads << " threads";
      EXPECT_EQ(z->last_view_counts().value("fishness_verifier_runs", 0), 1)
          << "frame " << i << " on " << threads << " threads";
      EXPECT_EQ(z->last_profile().value("fishness_verifier_candidates", std::size_t{0}), expected[i].xywh.size())
          << "frame " << i << " on " << threads << " threads";
    }
  }
}

// A twin answers as a detector loaded afresh from the same files, while it and
// its origin run side by side, without reading the files again; its verifier
// session is made only once it has a tiled crop to score.
TEST_F(Detection, TwinsAnswerAsAFreshDetectorWithoutReadingTheFilesAgain) {
  Value config = legacy_config(table_), again = config;
  auto loaded = dc::load_detection_core(config);
  auto fresh = dc::load_detection_core(again);
  auto* origin = dynamic_cast<dc::ZorvelaFishDetector*>(loaded.get());
  ASSERT_TRUE(origin);
  ASSERT_TRUE(origin->verifier_session());
  auto tiled = origin->twin(), whole = origin->twin();
  stdfs::remove_all(fish_.path() / "detectors");
  EXPECT_FALSE(tiled->verifier_session());
  EXPECT_NE(tiled->session(), origin->session());
  EXPECT_EQ(tiled->session()->model_sha256(), table_.zfd2r1.sha256);
  EXPECT_EQ(tiled->provider(), origin->provider());
  EXPECT_EQ(tiled->cpu_intra_op_threads(), origin->cpu_intra_op_threads());
  EXPECT_EQ(tiled->inference_mode(), "global_plus_tiles");
  EXPECT_EQ(tiled->verifier_policy(), "tile_only");
  EXPECT_EQ(tiled->fishness_threshold(), origin->fishness_threshold());
  EXPECT_EQ(tiled->proposal_limit(), origin->proposal_limit());

  // The arena fits one view: nothing is tiled, so no verifier is made.
  const cv::Mat one_view = frame_with(512, 400, {{200, 200, 16}});
  const auto one = whole->predict({one_view}, 0.15);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(same_boxes(one[0].boxes, fresh->predict({one_view}, 0.15)[0].boxes));
  EXPECT_FALSE(whole->verifier_session());

  std::vector<cv::Mat> frames = {frame_with(1920, 1080, {kMiddle, kSeam, kSmall}), frame_with(1920, 1080, {kSmall}),
                                 frame_with(1920, 1080, {kMiddle, {1500, 300, 12}})};
  std::vector<dc::Boxes> expected;
  for (const auto& f : frames) expected.push_back(fresh->predict({f}, 0.15)[0].boxes);
  ASSERT_EQ(expected[0].xywh.size(), 3u);
  std::atomic<int> mismatches{0};
  const auto runs = [&](dc::Detector& d) {
    for (int round = 0; round < 2; ++round)
      for (std::size_t i = 0; i < frames.size(); ++i)
        if (!same_boxes(d.predict({frames[i]}, 0.15)[0].boxes, expected[i])) ++mismatches;
  };
  std::thread beside([&] { runs(*tiled); });
  runs(*origin);
  beside.join();
  EXPECT_EQ(mismatches.load(), 0);
  ASSERT_TRUE(tiled->verifier_session());
  EXPECT_NE(tiled->verifier_session(), origin->verifier_session());
}

TEST_F(Detection, GlobalModeBatchesEveryFrame) {
  dc::FishDetectorOptions o;
  o.device = "cpu";
  dc::ZorvelaFishDetector detector(model("detector.onnx"), o);
  cv::Mat a = frame_with(640, 480, {{100, 300, 20}});
  cv::Mat b = frame_with(1280, 720, {{1000, 100, 30}});
  auto results = detector.predict({a, b}, 0.125);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[0].boxes.xywh.size(), 1u);
  ASSERT_EQ(results[1].boxes.xywh.size(), 1u);
  EXPECT_NEAR(results[0].boxes.xywh[0][0], 100, 3);
  EXPECT_NEAR(results[0].boxes.xywh[0][1], 300, 3);
  EXPECT_NEAR(results[1].boxes.xywh[0][0], 1000, 3);
  EXPECT_NEAR(results[1].boxes.xywh[0][1], 100, 3);
  EXPECT_EQ(detector.last_profile()["detector_views"], 2);
  EXPECT_EQ(detector.last_profile()["detector_batches"], 1);
  EXPECT_EQ(detector.session()->network_count(), 1u);
}

TEST_F(Detection, ModelFilesMustMatchTheTable) {
  const Value good = legacy_config(table_);
  struct Case {
    const char* name;
    const char* key;
    Value value;
    const char* message;
  } cases[] = {
      {"model size", "expected_model_bytes", table_.zfd2r1.bytes + 1,
       "Detector model size does not match the product contract"},
      {"model size as text", "expected_model_bytes", std::to_string(table_.zfd2r1.bytes + 1),
       "Detector model size does not match the product contract"},
      {"model digest in upper case", "expected_model_sha256",
       [&] {
         std::string up = table_.zfd2r1.sha256;
         for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return up;
       }(),
       "Detector model hash does not match the product contract"},
      {"verifier size", "expected_verifier_bytes", 1, "Detector verifier size does not match the product contract"},
      {"verifier digest", "expected_verifier_sha256", std::string(64, 'a'),
       "Detector verifier hash does not match the product contract"},
      {"legacy kind", "kind", "Ultralytics_YOLOv8",
       "Legacy YOLO is not part of the commercial runtime. Use the isolated detector-lab comparison adapter."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value config = good;
    config[c.key] = c.value;
    const Value before = config;
    try {
      dc::load_detection_core(config);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(config, before) << "a failed load changes nothing";
  }

  // The product table's entries belong to the shipped files, not to these.
  Value product = legacy_config(dc::product_model_integrity());
  try {
    dc::load_detection_core(product);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Detector model size does not match the product contract");
  }

  // Without expected values the model still loads and its digest is written back.
  Value bare = {{"model_path", good["model_path"]}, {"device", "cpu"}};
  auto detector = dc::load_detection_core(bare);
  EXPECT_EQ(bare["model_sha256"], table_.zfd2r1.sha256);
  EXPECT_TRUE(bare["verifier_model_sha256"].is_null());
  EXPECT_EQ(bare["inference_mode"], "global");
  EXPECT_EQ(bare["proposal_limit"], 10);

  Value no_path = {{"kind", "zorvela_zfd1_onnx"}};
  try {
    dc::load_detection_core(no_path);
    ADD_FAILURE();
  } catch (const dc::MissingKey& e) {
    EXPECT_STREQ(e.what(), "model_path");
  }
  Value missing = {{"model_path", (fish_.path() / "none.onnx").string()}, {"expected_model_bytes", 5}};
  try {
    dc::load_detection_core(missing);
    ADD_FAILURE();
  } catch (const zorvela::fs::ReadError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  // A disabled verifier's file is still checked.
  Value disabled = good;
  disabled["verifier_policy"] = "disabled";
  disabled["expected_verifier_bytes"] = 3;
  EXPECT_THROW(dc::load_detection_core(disabled), std::runtime_error);
}

TEST_F(Detection, ConstructorRefusesBadSettings) {
  auto make = [&](dc::FishDetectorOptions o, std::string path = "") {
    return dc::ZorvelaFishDetector(path.empty() ? model("detector.onnx") : path, std::move(o));
  };
  auto message = [&](dc::FishDetectorOptions o, std::string path = "") -> std::string {
    try {
      make(std::move(o), path);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(built)";
  };
  dc::FishDetectorOptions o;
  o.device = "cuda:1";
  EXPECT_EQ(message(o), "Detector device must be auto, cpu, gpu, cuda, cuda:0, or 0");
  EXPECT_EQ(message(o, model("missing.onnx")), "Detector model does not exist: " + model("missing.onnx"));
  o.inference_mode = "Global";
  EXPECT_EQ(message(o), "Detector device must be auto, cpu, gpu, cuda, cuda:0, or 0");
  o.device = " CUDA ";
  if (!zorvela::onnx::cuda_device_present()) {
    EXPECT_EQ(message(o), "GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable");
    o.device = "0";
    EXPECT_EQ(message(o), "GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable");
  }
  o.device = "";
  EXPECT_EQ(message(o), "Detector inference mode must be global or global_plus_tiles");
  o.inference_mode = "global ";
  EXPECT_EQ(message(o), "Detector inference mode must be global or global_plus_tiles");
  o.inference_mode = "global";
  o.verifier_policy = "Disabled";
  EXPECT_EQ(message(o), "Detector verifier policy must be disabled, tile_only, or all");
  o.verifier_policy = "all";
  EXPECT_EQ(message(o).rfind("Detector verifier model does not exist: ", 0), 0u);
  o.verifier_model_path = model("nowhere.onnx");
  EXPECT_EQ(message(o), "Detector verifier model does not exist: " + model("nowhere.onnx"));
  o.verifier_policy = "disabled";
  auto kept = make(o);
  EXPECT_EQ(kept.verifier_model_path(), model("nowhere.onnx"));
  EXPECT_FALSE(kept.verifier_session());

  dc::FishDetectorOptions c;
  c.expected_objects = 250;
  c.tile_size = 10;
  c.tile_overlap = 0.9;
  c.duplicate_iou = 0.3;
  c.tile_edge_margin = 100;
  c.nms_iou = 0;
  c.fishness_threshold = 2;
  c.verifier_input_size = 32;
  c.verifier_context_scale = 0.5;
  auto clamped = make(c);
  EXPECT_EQ(clamped.provider(), "CPUExecutionProvider");
  EXPECT_FALSE(clamped.explicit_gpu());
  EXPECT_EQ(clamped.cpu_intra_op_threads(), dc::recommended_cpu_inference_threads());
  EXPECT_EQ(clamped.session()->options().get_session_config_entry("session.inter_op.allow_spinning"), "0");
  EXPECT_EQ(clamped.expected_objects(), 100);
  EXPECT_EQ(clamped.proposal_limit(), 100);
  EXPECT_EQ(clamped.tile_size(), 64);
  EXPECT_EQ(clamped.tile_overlap(), 0.75);
  EXPECT_EQ(clamped.duplicate_iou(), 0.5);
  EXPECT_EQ(clamped.tile_edge_margin(), 32.0);
  EXPECT_EQ(clamped.nms_iou(), 0.1);
  EXPECT_EQ(clamped.fishness_threshold(), 1.0);
  EXPECT_EQ(clamped.verifier_input_size(), 64);
  EXPECT_EQ(clamped.verifier_context_scale(), 1.0);
  dc::FishDetectorOptions p;
  p.expected_objects = 5;
  p.proposal_limit = 2;
  EXPECT_EQ(make(p).proposal_limit(), 5);
  p.proposal_limit = 500;
  EXPECT_EQ(make(p).proposal_limit(), 100);

  c = {};
  auto detector = make(c);
  detector.profile_add("detector_decode_ms", 0.0025);
  EXPECT_DOUBLE_EQ(detector.last_profile()["detector_decode_ms"].get<double>(), 2.5);
  detector.profile_add("detector_decode_ms", 0.001);
  EXPECT_DOUBLE_EQ(detector.last_profile()["detector_decode_ms"].get<double>(), 3.5);

  auto two = make({}, model("two_outputs.onnx"));
  cv::Mat frame = frame_with(512, 512, {});
  EXPECT_THROW(two.predict({frame}, 0.1), std::runtime_error);
  // The failed pass booked its preparation, not an inference time.
  EXPECT_TRUE(two.last_profile().contains("detector_prepare_ms")) << two.last_profile().dump();
  EXPECT_FALSE(two.last_profile().contains("detector_inference_ms")) << two.last_profile().dump();
}

TEST_F(Detection, ContextCrops) {
  dc::ZorvelaFishDetector detector(model("detector.onnx"), {});
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(1, 2, 3));
  auto crop = detector.proposal_context_crop(frame, {100, 100, 120, 110});
  EXPECT_EQ(crop.cols, 116);
  EXPECT_EQ(crop.rows, 116);
  EXPECT_EQ(crop.data, frame.ptr(47, 52));  // a view, not a copy
  crop = detector.proposal_context_crop(frame, {500, 300, 700, 380});
  EXPECT_EQ(crop.data, frame.ptr(100, 360));
  EXPECT_EQ(crop.cols, 480);
  crop = detector.proposal_context_crop(frame, {0, 0, 30, 20});
  EXPECT_EQ(crop.cols, 73);
  EXPECT_EQ(crop.rows, 68);
  crop = detector.proposal_context_crop(frame, {2100, 100, 2200, 120});
  EXPECT_EQ(crop.cols, 224);
  EXPECT_EQ(crop.at<cv::Vec3b>(5, 5), cv::Vec3b(114, 114, 114));
}

namespace {
// OpenCV's own allocator, noting the threads that allocate pictures of one size.
struct NotingAllocator final : cv::MatAllocator {
  explicit NotingAllocator(std::size_t bytes) : bytes_(bytes) {}
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step, cv::AccessFlag flags,
                         cv::UMatUsageFlags usage) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = 0; i < dims; ++i) total *= static_cast<std::size_t>(sizes[i]);
    if (total == bytes_) {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    return std_->allocate(dims, sizes, type, data, step, flags, usage);
  }
  bool allocate(cv::UMatData* data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return std_->allocate(data, flags, usage);
  }
  void deallocate(cv::UMatData* data) const override { std_->deallocate(data); }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  cv::MatAllocator* std_ = cv::Mat::getStdAllocator();
  std::size_t bytes_;
  mutable std::mutex mutex_;
  mutable std::set<std::thread::id> threads_;
};
}  // namespace

// The verifier's crops are cut on the thread that asked for the verdicts,
// before its one run, whatever threads the run itself uses: boxes wholly
// outside the frame each make their grey square where they are cut.
TEST_F(Detection, VerifierCropsAreCutOnTheCallersThreadBeforeTheRun) {
  const ScopedVariable threads("ZORVELA_CPU_INFERENCE_THREADS", "4");
  dc::FishDetectorOptions o;
  o.device = "cpu";
  o.verifier_model_path = model("verifier.onnx");
  o.verifier_policy = "all";
  dc::ZorvelaFishDetector detector(model("detector.onnx"), o);
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(200, 200, 200));
  std::vector<dc::Candidate> outside;
  for (int k = 0; k < 8; ++k) outside.push_back({{-500.0 - 40 * k, -300.0, 20, 10}, 0.5, "tile:" + std::to_string(k)});
  NotingAllocator noting(224 * 224 * 3);
  cv::MatAllocator* before = cv::Mat::getDefaultAllocator();
  cv::Mat::setDefaultAllocator(&noting);
  const auto verified = detector.verify_candidates(frame, outside);
  cv::Mat::setDefaultAllocator(before);
  ASSERT_EQ(verified.size(), outside.size());
  for (const auto& v : verified) EXPECT_TRUE(v.fishness.has_value());
  EXPECT_EQ(noting.threads(), std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(detector.last_view_counts().value("fishness_verifier_runs", 0), 1);
}

TEST_F(Detection, TemporalBranchWaitsForItsModule) {
  stdfs::copy_file(model("detector.onnx"), fish_.path() / "detectors" / dc::MOBILE_TEMPORAL_V2_SIDE_MODEL_FILE);
  dc::ModelIntegrityTable table = table_;
  table.mobile_temporal_v2_side = integrity(model("detector.onnx"));
  Value task = {{"experiment_scenario_id", "adult_tank_side"},
                {"detector_profile_id", dc::MOBILE_TEMPORAL_V2_SIDE_ID},
                {"detector_device", "cpu"},
                {"expected_animal_count", 2}};
  Value config = dc::resolve_detector_config(task, fish_.str(), true, table);
  try {
    dc::load_detection_core(config);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The selected ZezivoDuridazeRozi profile is validated for one adult fish", 0),
              0u);
  }
  task["expected_animal_count"] = 1;
  config = dc::resolve_detector_config(task, fish_.str(), true, table);
  const Value before = config;
  // Only a build without the temporal detector's library lacks the module.
  if (!stdfs::exists(ZORVELA_TEST_LOCAL_DIR "/lib/libzorvela_clip_sequence_detector.so")) {
    try {
      dc::load_detection_core(config);
      ADD_FAILURE();
    } catch (const dc::ModuleUnavailable& e) {
      EXPECT_STREQ(e.what(), "No module named 'clip_sequence_detector'");
    }
    EXPECT_EQ(config, before);
  }

  // Once the module has registered itself, the loader hands it the session and settings.
  struct Stub : dc::Detector {
    explicit Stub(dc::TemporalDetectorRequest r)
        : request(std::move(r)), provider_(request.session->get_providers()[0]) {}
    std::vector<dc::Result> predict(const std::vector<cv::Mat>&, double) override { return {}; }
    const Value& last_profile() const override { return profile; }
    const std::string& provider() const override { return provider_; }
    std::optional<int> cpu_intra_op_threads() const override { return request.cpu_intra_op_threads; }
    std::int64_t proposal_limit() const override { return std::max<std::int64_t>(1, request.top_k); }
    dc::TemporalDetectorRequest request;
    std::string provider_;
    Value profile = Value::object();
  };
  dc::TemporalDetectorRequest seen;
  dc::register_temporal_detector(
      {{"neural_weight", "history_frames", "model_prior_enabled"}, [&](dc::TemporalDetectorRequest r) {
         seen = r;
         return std::make_unique<Stub>(std::move(r));
       }});
  config["input_shape"] = Value::array({704, 352});
  auto detector = dc::load_detection_core(config);
  EXPECT_EQ(seen.fusion_config, (Value{{"neural_weight", 0.42}, {"history_frames", 10}}));
  EXPECT_EQ(seen.top_k, 12);
  EXPECT_EQ(seen.source_code, "mobile_temporal_v2_side");
  EXPECT_EQ(seen.input_shape, std::make_pair(704, 352));
  EXPECT_EQ(seen.cpu_intra_op_threads, dc::recommended_cpu_inference_threads(8));
  EXPECT_EQ(seen.session->model_sha256(), table.mobile_temporal_v2_side.sha256);
  EXPECT_EQ(config.size(), before.size() + 9);  // input_shape, and 8 of the 9 keys (proposal_limit existed)
  EXPECT_EQ(config["runtime_backend"], "cpu");
  EXPECT_EQ(config["runtime_device_name"], "CPUExecutionProvider");
  EXPECT_EQ(config["model_sha256"], table.mobile_temporal_v2_side.sha256);
  EXPECT_EQ(config["proposal_limit"], 12);
  EXPECT_TRUE(config["verifier_model_sha256"].is_null());
  EXPECT_TRUE(config["fishness_threshold"].is_null());
  EXPECT_EQ(config["verifier_policy"], "not_applicable");

  config["input_shape"] = Value::array({1, 2, 3});
  config["device"] = "gpu";
  if (!zorvela::onnx::cuda_device_present()) {
    try {
      dc::load_detection_core(config);
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "GPU detector runtime was requested, but ONNX Runtime CUDA is unavailable");
    }
  }
  config["device"] = "auto";
  dc::load_detection_core(config);
  EXPECT_FALSE(seen.input_shape);
}

namespace {

void expect_same_result(const dc::Result& a, const dc::Result& b) {
  ASSERT_EQ(a.boxes.xywh.size(), b.boxes.xywh.size());
  for (std::size_t i = 0; i < a.boxes.xywh.size(); ++i) {
    EXPECT_EQ(a.boxes.xywh[i], b.boxes.xywh[i]) << i;
    EXPECT_EQ(a.boxes.conf[i], b.boxes.conf[i]) << i;
    EXPECT_EQ(std::isnan(a.boxes.fishness[i]), std::isnan(b.boxes.fishness[i])) << i;
    if (!std::isnan(a.boxes.fishness[i])) {
      EXPECT_EQ(a.boxes.fishness[i], b.boxes.fishness[i]) << i;
    }
    EXPECT_EQ(a.boxes.sources[i], b.boxes.sources[i]) << i;
  }
}

std::int64_t count(const Value& profile, const char* key) {
  return profile.contains(key) ? profile[key].get<std::int64_t>() : 0;
}

}  // namespace

// Views whose pixels did not change since the detector's last frame are not
// run again, and the frame's result is exactly what a fresh detector gives.
TEST_F(Detection, UnchangedViewsAreNotRunAgainAndGiveTheSameResult) {
  Value config = legacy_config(table_);
  // All views every frame, and only byte for byte unchanged pixels spare a view.
  config["full_pass_interval"] = 1;
  config["view_change_tolerance"] = 0;
  auto steady = dc::load_detection_core(config);
  const double conf = config["confidence_threshold"].get<double>();
  const cv::Mat first = frame_with(1920, 1080, {kMiddle, kSeam, kSmall});
  // Pixel (100, 100) lies in tile 0 alone; the small blob's new place in
  // tiles 10 and 11 (rows from 568, columns 0 to 870); tile 0 gets its pixel back.
  cv::Mat one_pixel = first.clone();
  one_pixel.at<cv::Vec3b>(100, 100) = {90, 90, 90};
  const cv::Mat moved = frame_with(1920, 1080, {kMiddle, kSeam, {400, 950, 5}});
  struct Step {
    const char* what;
    cv::Mat frame;
    double conf;
    std::int64_t views;  // views run; the rest of the 16 unchanged
  };
  const std::vector<Step> steps = {
      {"first frame", first, conf, 16},
      {"the same pixels", first.clone(), conf, 0},
      {"one pixel in tile 0", one_pixel, conf, 2},
      {"a blob moved, the pixel back", moved, conf, 4},
      {"another threshold", moved, 0.5, 16},
      {"a smaller frame", moved(cv::Rect(0, 0, 1280, 720)).clone(), 0.5, 9},
      {"a frame below one tile", moved(cv::Rect(0, 0, 500, 400)).clone(), 0.5, 1},
      {"the same small frame", moved(cv::Rect(0, 0, 500, 400)).clone(), 0.5, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto got = steady->predict({step.frame}, step.conf);
    const Value profile = steady->last_profile();
    const Value counts = steady->last_view_counts();
    auto fresh = dc::load_detection_core(config);
    const auto want = fresh->predict({step.frame}, step.conf);
    ASSERT_EQ(got.size(), 1u);
    expect_same_result(got[0], want[0]);
    // The profile counts every view asked for; what really ran is counted beside it.
    const std::int64_t all = count(fresh->last_profile(), "detector_views");
    EXPECT_EQ(count(profile, "detector_views"), all);
    EXPECT_EQ(count(profile, "detector_batches"), 1);
    EXPECT_FALSE(profile.contains("detector_views_unchanged"));
    EXPECT_EQ(count(counts, "detector_views_run"), step.views);
    EXPECT_EQ(count(counts, "detector_views_unchanged"), all - step.views);
  }
  EXPECT_EQ(count(steady->last_view_counts(), "detector_views_unchanged"), 1);

  // Switched off, every view runs every time.
  ::setenv("ZORVELA_DETECTOR_VIEW_REUSE", "0", 1);
  auto every = dc::load_detection_core(config);
  ::unsetenv("ZORVELA_DETECTOR_VIEW_REUSE");
  for (int i = 0; i < 2; ++i) every->predict({first}, conf);
  EXPECT_EQ(count(every->last_view_counts(), "detector_views_run"), 16);
  EXPECT_EQ(count(every->last_view_counts(), "detector_views_unchanged"), 0);
}

// On footage where every frame differs throughout, the detector keeps a frame
// for comparison only now and then; once frames repeat, it takes their views
// from the frame before again, with the results a fresh detector gives.
TEST_F(Detection, FramesThatNeverRepeatAreComparedOnlyNowAndThen) {
  Value config = legacy_config(table_);
  // All views every frame, and only byte for byte unchanged pixels spare a view.
  config["full_pass_interval"] = 1;
  config["view_change_tolerance"] = 0;
  auto steady = dc::load_detection_core(config);
  const double conf = config["confidence_threshold"].get<double>();
  cv::RNG rng(5);
  for (int i = 0; i < 12; ++i) {
    cv::Mat noisy = frame_with(600, 400, {{300, 200, 16}});
    cv::Mat noise(noisy.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 6);
    noisy += noise;
    steady->predict({noisy}, conf);
    EXPECT_EQ(count(steady->last_view_counts(), "detector_views_run"), 3) << i;
  }
  const cv::Mat still = frame_with(600, 400, {{300, 200, 16}});
  int reused = 0;
  for (int i = 0; i < 20; ++i) {
    const auto got = steady->predict({still}, conf);
    if (count(steady->last_view_counts(), "detector_views_run") == 0) ++reused;
    if (i == 19) {
      EXPECT_EQ(count(steady->last_view_counts(), "detector_views_unchanged"), 3);
      auto fresh = dc::load_detection_core(config);
      expect_same_result(got[0], fresh->predict({still}, conf)[0]);
    }
  }
  EXPECT_GE(reused, 3);
  EXPECT_LT(reused, 19);  // not from the first repeat on: the noisy run had stopped keeping frames
}

// The frame kept for the next call's comparison is copied tile share by tile
// share while the tiles are written: after a frame that differs from the one
// before at every pixel, a repeat of it runs no view, and a repeat of the
// older frame runs every view, on frames whose last tiles overlap the others
// by more than the rest do and on a frame of one tile.
TEST_F(Detection, TheKeptFrameIsCopiedWholeWhileTheTilesAreWritten) {
  Value config = legacy_config(table_);
  config["full_pass_interval"] = 1;
  config["view_change_tolerance"] = 0;
  const double conf = config["confidence_threshold"].get<double>();
  const int tile = config["tile_size"].get<int>();
  const double overlap = config["tile_overlap"].get<double>();
  for (const cv::Size size : {cv::Size(1920, 1080), cv::Size(1000, 700), cv::Size(1250, 513), cv::Size(512, 512)}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const bool tiled = size.width > tile || size.height > tile;
    const auto views =
        static_cast<std::int64_t>(tiled ? dc::tile_windows(size.width, size.height, tile, overlap).size() + 1 : 1);
    auto steady = dc::load_detection_core(config);
    const cv::Mat older = frame_with(size.width, size.height, {{size.width / 2, size.height / 2, 16}});
    cv::Mat newer;
    cv::add(older, cv::Scalar::all(1), newer);  // every pixel one level brighter
    struct Step {
      const char* what;
      cv::Mat frame;
      std::int64_t views;
    };
    const std::vector<Step> steps = {{"older", older, views},
                                     {"newer", newer, views},
                                     {"newer again", newer.clone(), 0},
                                     {"older again", older.clone(), views},
                                     {"older once more", older.clone(), 0}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      const auto got = steady->predict({step.frame}, conf);
      EXPECT_EQ(count(steady->last_view_counts(), "detector_views_run"), step.views);
      auto fresh = dc::load_detection_core(config);
      expect_same_result(got[0], fresh->predict({step.frame}, conf)[0]);
    }
  }
}

// Between full passes only the tiles that hold where fish were run: a moving
// fish is followed by its tile alone, a fish that turns up elsewhere is found
// by the next full pass and followed from then on, and every result keeps
// its form.
TEST_F(Detection, BetweenFullPassesOnlyTheTilesWhereFishWereRun) {
  Value config = legacy_config(table_);
  config["full_pass_interval"] = 4;
  config["view_change_tolerance"] = 3;
  auto detector = dc::load_detection_core(config);
  const double conf = config["confidence_threshold"].get<double>();
  const Blob start{972, 700, 16};  // well inside tiles 7 and 12 alone
  const Blob far{300, 200, 16};    // well inside tile 0 alone
  struct Step {
    int dx;         // the first fish moved right by this much (the pixels always change)
    bool with_far;  // the second fish is in the frame
    std::int64_t views, skipped;
    bool far_found;
  };
  const std::vector<Step> steps = {
      {0, false, 16, 0, false},  // the first frame: a full pass
      {6, false, 2, 14, false},  // tiles 7 and 12
      {12, true, 2, 14, false},  // the new fish lies where no fish was
      {18, true, 2, 14, false},
      // The fourth frame after the full pass asks all views again; those whose
      // pixels did not change since they last ran keep their peaks: the whole
      // frame and tiles 0, 7 and 12 run.
      {24, true, 4, 0, true},
      {30, true, 2, 13, true},  // tile 0 for the new fish too, its pixels as they were
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    const Step& step = steps[i];
    const Blob middle{start.x + step.dx, start.y, start.radius};
    std::vector<Blob> blobs{middle};
    if (step.with_far) blobs.push_back(far);
    const auto got = detector->predict({frame_with(1920, 1080, blobs)}, conf);
    ASSERT_EQ(got.size(), 1u);
    const dc::Boxes& b = got[0].boxes;
    EXPECT_EQ(count(detector->last_view_counts(), "detector_views_run"), step.views);
    EXPECT_EQ(count(detector->last_view_counts(), "detector_views_skipped"), step.skipped);
    EXPECT_GE(find(b, middle), 0);
    EXPECT_EQ(find(b, far) >= 0, step.far_found);
    EXPECT_EQ(b.conf.size(), b.xywh.size());
    EXPECT_EQ(b.fishness.size(), b.xywh.size());
    EXPECT_EQ(b.sources.size(), b.xywh.size());
  }
}

// With no fish anywhere, the frames between full passes run no view and
// find nothing; a full pass comes every full_pass_interval frames, and a
// frame of another size or another threshold starts with one.
TEST_F(Detection, AnEmptySceneRunsOnlyItsFullPasses) {
  Value config = legacy_config(table_);
  const std::int64_t interval = 8;
  config["full_pass_interval"] = interval;
  config["view_change_tolerance"] = 0;  // the noise alone changes every view
  auto detector = dc::load_detection_core(config);
  const double conf = config["confidence_threshold"].get<double>();
  cv::RNG rng(3);
  std::vector<std::int64_t> views;
  for (std::int64_t i = 0; i < 2 * interval + 1; ++i) {
    // Noise, so that no view's pixels repeat.
    cv::Mat frame = frame_with(1280, 720, {});
    cv::Mat noise(frame.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 6);
    frame += noise;
    const auto got = detector->predict({frame}, conf);
    EXPECT_TRUE(got.at(0).boxes.xywh.empty());
    views.push_back(count(detector->last_view_counts(), "detector_views_run"));
  }
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(views.size()); ++i) {
    EXPECT_EQ(views[static_cast<std::size_t>(i)], i % interval == 0 ? 9 : 0) << i;
  }
  detector->predict({frame_with(1280, 720, {})}, 0.5);
  EXPECT_EQ(count(detector->last_view_counts(), "detector_views_run"), 9);
  detector->predict({frame_with(1920, 1080, {})}, 0.5);
  EXPECT_EQ(count(detector->last_view_counts(), "detector_views_run"), 16);
}

// A view whose blocks changed by no more than a camera's noise keeps the
// peaks of the frame it last ran on, at full passes too; a fish that moves
// two pixels, or light that changes, runs its views again.
TEST_F(Detection, ViewsChangedOnlyByNoiseKeepTheirPeaks) {
  Value config = legacy_config(table_);
  config["full_pass_interval"] = 1;  // every frame a full pass: all 16 views asked for
  config["view_change_tolerance"] = 3;
  auto detector = dc::load_detection_core(config);
  auto fresh = dc::load_detection_core(config);
  const double conf = config["confidence_threshold"].get<double>();
  cv::RNG rng(9);
  const auto noisy = [&](const cv::Mat& clean) {
    cv::Mat noise(clean.size(), CV_8UC3), out;
    rng.fill(noise, cv::RNG::NORMAL, 0, 3);
    cv::add(clean, noise, out, cv::noArray(), CV_8UC3);
    return out;
  };
  const cv::Mat still = frame_with(1920, 1080, {kMiddle, kSeam});
  const auto first = detector->predict({noisy(still)}, conf);
  EXPECT_EQ(count(detector->last_view_counts(), "detector_views_run"), 16);
  for (int i = 0; i < 3; ++i) {
    const auto again = detector->predict({noisy(still)}, conf);
    EXPECT_EQ(count(detector->last_view_counts(), "detector_views_run"), 0) << i;
    EXPECT_EQ(count(detector->last_view_counts(), "detector_views_unchanged"), 16) << i;
    expect_same_result(again[0], first[0]);
  }
  // kMiddle two pixels to the right: the whole frame and the tiles that hold it (5 and 6 too, by their edges) run.
  const cv::Mat moved = noisy(frame_with(1920, 1080, {{kMiddle.x + 2, kMiddle.y, kMiddle.radius}, kSeam}));
  const auto after = detector->predict({moved}, conf);
  const std::int64_t ran = count(detector->last_view_counts(), "detector_views_run");
  EXPECT_GE(ran, 2);
  EXPECT_LE(ran, 5);
  EXPECT_GE(find(after[0].boxes, {kMiddle.x + 2, kMiddle.y, kMiddle.radius}), 0);
  EXPECT_GE(find(after[0].boxes, kSeam), 0);
  // Ten grey levels brighter everywhere: every view runs, with a fresh detector's result.
  cv::Mat brighter;
  cv::add(moved, cv::Scalar::all(10), brighter);
  const auto lit = detector->predict({brighter}, conf);
  EXPECT_EQ(count(detector->last_view_counts(), "detector_views_run"), 16);
  expect_same_result(lit[0], fresh->predict({brighter}, conf)[0]);
}

// The shipped network's views give the same floats on one thread as on the
// threads that share a view's rows (teams of several members, the live
// tracker's three views among them): the way up through its transposed
// convolutions and sums runs band by band there.
TEST(ShippedDetectorThreads, ViewsKeepTheirBitsOnEveryThreadCount) {
  const std::string model = std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/" + dc::ZFD2R1_MODEL_FILE;
  ASSERT_TRUE(stdfs::is_regular_file(model)) << model;
  zorvela::onnx::SessionOptions options;
  dc::configure_cpu_throughput(options);
  auto session = zorvela::onnx::InferenceSession::from_file(model, options, {});
  ASSERT_EQ(session->executor(), zorvela::onnx::kOneDnnExecutor);
  int dims[4] = {3, 3, 512, 512};
  cv::Mat views(4, dims, CV_32F);
  cv::RNG(31).fill(views, cv::RNG::UNIFORM, 0.0, 1.0);
  const auto alone = session->run_items_side_by_side("images", views, 1);
  ASSERT_FALSE(alone.empty());
  for (const int threads : {2, 5, 8, 15, 16}) {
    const auto got = session->run_items_side_by_side("images", views, threads);
    ASSERT_EQ(got.size(), alone.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k].total(), alone[k].total());
      EXPECT_EQ(std::memcmp(got[k].data, alone[k].data, got[k].total() * sizeof(float)), 0)
          << "output " << k << ", threads " << threads;
    }
    // One view alone: a team of all the threads.
    cv::Mat first(4, std::array<int, 4>{1, 3, 512, 512}.data(), CV_32F, views.data);
    const auto one = session->run_items_side_by_side("images", first, threads);
    for (std::size_t k = 0; k < one.size(); ++k)
      EXPECT_EQ(std::memcmp(one[k].data, alone[k].data, one[k].total() * sizeof(float)), 0)
          << "one view, output " << k << ", threads " << threads;
  }
}

namespace {

// The shipped network, one of its reference views, and the options of the
// tests that compare ways of running its views over one frame.
std::string zfd2r1_model() {
  std::string path = ZORVELA_TEST_LOCAL_DIR;
  path += "/detectors/";
  path += dc::ZFD2R1_MODEL_FILE;
  return path;
}

cv::Mat zfd2r1_reference_view() {
  std::string path = ZORVELA_TEST_SOURCE_DIR;
  path += "/models/detectors/zorvela-fish-detector-zfd2r1.reference.images.0.png";
  return cv::imread(path);
}

dc::FishDetectorOptions tile_options(double overlap) {
  dc::FishDetectorOptions o;
  o.device = "cpu";
  o.expected_objects = 8;
  o.inference_mode = "global_plus_tiles";
  o.tile_overlap = overlap;
  return o;
}

}  // namespace

// Each view's first layer run on its pixels where they are in the frame
// (tiles at odd and even places, the shrunk whole frame on its letterbox)
// gives the detections of views copied into the network's order, bit for
// bit; a detector whose graph runs on OpenCV copies its views.
TEST_F(Detection, ViewsRunTheirFirstLayerInPlaceWithTheSameDetections) {
  const std::string model = zfd2r1_model();
  ASSERT_TRUE(stdfs::is_regular_file(model)) << model;
  const cv::Mat view = zfd2r1_reference_view();
  ASSERT_EQ(view.size(), cv::Size(512, 512));
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 100, 110));
  view.copyTo(frame(cv::Rect(0, 0, 512, 512)));
  view.copyTo(frame(cv::Rect(641, 169, 512, 512)));
  const dc::FishDetectorOptions o = tile_options(0.299);  // tiles every 359 pixels: odd places
  const auto detector = [&](const char* in_place) {
    const ScopedVariable form("ZORVELA_DETECTOR_FIRST_LAYER_IN_PLACE", in_place);
    return std::make_unique<dc::ZorvelaFishDetector>(model, o);
  };
  auto copied = detector("0");
  auto in_place = detector("");
  EXPECT_FALSE(copied->first_layer_in_place());
  ASSERT_TRUE(in_place->first_layer_in_place());
  const auto expected = copied->predict({frame}, 0.15);
  ASSERT_GE(expected[0].boxes.xywh.size(), 4u);
  expect_same_result(in_place->predict({frame}, 0.15)[0], expected[0]);
  EXPECT_EQ(count(in_place->last_view_counts(), "detector_views_run"), 9);
  // A twin makes its own.
  auto twin = in_place->twin();
  expect_same_result(twin->predict({frame}, 0.15)[0], expected[0]);

  Value config = legacy_config(table_);
  auto tiny = dc::load_detection_core(config);
  const auto* z = dynamic_cast<const dc::ZorvelaFishDetector*>(tiny.get());
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->first_layer_in_place());
}

// Tiles at even places of one frame take the first layer's output from one
// run of it over the frame, with the row and column their own pads decide
// made per tile: every view's peaks and the frame's detections are those of
// tiles that run the whole layer themselves, bit for bit. The places are
// even or odd in the buffer the frame lies in, not in the frame.
TEST_F(Detection, TilesShareTheFirstLayerOfTheFrameWithTheSameDetections) {
  const std::string model = zfd2r1_model();
  ASSERT_TRUE(stdfs::is_regular_file(model)) << model;
  const cv::Mat view = zfd2r1_reference_view();
  ASSERT_EQ(view.size(), cv::Size(512, 512));
  cv::Mat buffer(722, 1282, CV_8UC3, cv::Scalar(90, 100, 110));
  struct Case {
    double overlap;
    cv::Point origin;  // the frame's place in its buffer
    std::int64_t shared;
  };
  // Tiles every 358 pixels (even), every 359 (0, 359, 718, 768: x 359 odd)
  // and every 359 in a frame one column into its buffer (only x 360 even).
  for (const Case& c : {Case{0.3, {0, 0}, 8}, Case{0.299, {0, 0}, 6}, Case{0.299, {1, 0}, 2}}) {
    SCOPED_TRACE(testing::Message() << "overlap " << c.overlap << ", origin " << c.origin);
    cv::Mat frame = buffer(cv::Rect(c.origin, cv::Size(1280, 720)));
    frame.setTo(cv::Scalar(90, 100, 110));
    view.copyTo(frame(cv::Rect(0, 0, 512, 512)));
    view.copyTo(frame(cv::Rect(641, 169, 512, 512)));
    const dc::FishDetectorOptions o = tile_options(c.overlap);
    const auto detector = [&](const char* shared) {
      const ScopedVariable form("ZORVELA_DETECTOR_SHARED_FIRST_LAYER", shared);
      return std::make_unique<dc::ZorvelaFishDetector>(model, o);
    };
    auto own = detector("0");
    auto shared = detector("1");
    EXPECT_FALSE(own->first_layer_shared());
    ASSERT_TRUE(shared->first_layer_shared());
    // By default only where the layer sums with AVX2's pairs of byte products.
    for (const auto path : zorvela::onnx::detail::u8_stem_paths()) {
      zorvela::onnx::detail::set_u8_stem_path(path);
      EXPECT_EQ(detector("")->first_layer_shared(), path == zorvela::onnx::detail::U8StemPath::Avx2)
          << "path " << static_cast<int>(path);
    }
    zorvela::onnx::detail::set_u8_stem_path(std::nullopt);
    std::vector<cv::Mat> views{frame};
    for (const auto& w : dc::tile_windows(1280, 720, 512, c.overlap))
      views.push_back(frame(cv::Range(w[1], w[3]), cv::Range(w[0], w[2])));
    std::vector<std::vector<dc::ScoredBox>> want, got;
    own->predict_global(views, 0.01, nullptr, &want);
    shared->predict_global(views, 0.01, nullptr, &got);
    EXPECT_EQ(count(shared->last_view_counts(), "detector_first_layers_shared"), c.shared);
    EXPECT_FALSE(own->last_view_counts().contains("detector_first_layers_shared"));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t v = 0; v < got.size(); ++v) {
      ASSERT_EQ(got[v].size(), want[v].size()) << "view " << v;
      for (std::size_t k = 0; k < got[v].size(); ++k) {
        EXPECT_EQ(got[v][k].box, want[v][k].box) << "view " << v << ", peak " << k;
        EXPECT_EQ(got[v][k].score, want[v][k].score) << "view " << v << ", peak " << k;
      }
    }
    if (c.shared != 8) continue;  // the peaks decide the rest
    const auto expected = own->predict({frame}, 0.15);
    ASSERT_GE(expected[0].boxes.xywh.size(), 4u);
    expect_same_result(shared->predict({frame}, 0.15)[0], expected[0]);
    expect_same_result(shared->twin()->predict({frame}, 0.15)[0], expected[0]);
  }
}

// The tiles from one run of the shipped network over the frame, when asked
// for: where every tile's corner lies on the network's grid (multiples of its
// 32-pixel stride, here tiles of 512 every 256 pixels), each tile's cells are
// sampled as its own run samples them, and the frame's detections are the
// per-view form's. By default every tile is a view of the pass. A graph that
// is not fully convolutional, or one on OpenCV, keeps the views one by one.
TEST_F(Detection, TilesFromOneRunOverTheFrameFindWhatTheViewsFind) {
  const std::string model = zfd2r1_model();
  ASSERT_TRUE(stdfs::is_regular_file(model)) << model;
  const cv::Mat view = zfd2r1_reference_view();
  ASSERT_EQ(view.size(), cv::Size(512, 512));
  // Four copies of the rendered view: fish inside tiles and across their seams.
  cv::Mat frame(1024, 1024, CV_8UC3);
  for (const int y : {0, 512})
    for (const int x : {0, 512}) view.copyTo(frame(cv::Rect(x, y, 512, 512)));
  dc::FishDetectorOptions o = tile_options(0.5);
  const auto detector = [&](const char* shared) {
    const ScopedVariable form("ZORVELA_DETECTOR_SHARED_TILES", shared);
    return std::make_unique<dc::ZorvelaFishDetector>(model, o);
  };
  auto views = detector("0");
  auto one_run = detector("grid");
  EXPECT_FALSE(views->shares_tiles());
  EXPECT_FALSE(detector("")->shares_tiles());
  ASSERT_TRUE(one_run->shares_tiles());
  EXPECT_EQ(one_run->session()->convolutional_grid(), 32);
  const dc::Boxes expected = views->predict({frame}, 0.15)[0].boxes;
  const dc::Boxes got = one_run->predict({frame}, 0.15)[0].boxes;
  EXPECT_EQ(count(one_run->last_view_counts(), "detector_tiles_shared"), 9);
  // The profile counts the frame and its nine tiles, however they were run.
  EXPECT_EQ(count(one_run->last_profile(), "detector_views"), 10);
  EXPECT_EQ(count(one_run->last_profile(), "detector_batches"), 1);
  EXPECT_FALSE(one_run->last_profile().contains("detector_tiles_shared"));
  EXPECT_EQ(count(one_run->last_view_counts(), "detector_views_run"), 1);
  EXPECT_EQ(count(views->last_view_counts(), "detector_views_run"), 10);
  ASSERT_GE(expected.xywh.size(), 4u);
  ASSERT_EQ(got.xywh.size(), expected.xywh.size());
  for (std::size_t i = 0; i < got.xywh.size(); ++i) {
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(got.xywh[i][k], expected.xywh[i][k], 0.5) << "box " << i;
    EXPECT_NEAR(got.conf[i], expected.conf[i], 0.02) << "box " << i;
    EXPECT_EQ(got.sources[i], expected.sources[i]) << "box " << i;
  }

  // Tiles every 358 pixels sample the frame off the grid: each still runs as a view.
  o.tile_overlap = 0.3;
  auto off_grid = detector("grid");
  off_grid->predict({frame}, 0.15);
  EXPECT_EQ(count(off_grid->last_view_counts(), "detector_views_run"), 10);
  EXPECT_FALSE(off_grid->last_view_counts().contains("detector_tiles_shared"));

  // The tiny detector's graph runs on OpenCV: asked for the shared form, it keeps its views.
  const ScopedVariable form("ZORVELA_DETECTOR_SHARED_TILES", "1");
  Value config = legacy_config(table_);
  auto tiny = dc::load_detection_core(config);
  const auto* z = dynamic_cast<const dc::ZorvelaFishDetector*>(tiny.get());
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->session()->convolutional_grid());
  EXPECT_FALSE(z->shares_tiles());
  const auto found = tiny->predict({frame_with(1920, 1080, {kMiddle, kSeam, kSmall})}, 0.15);
  EXPECT_EQ(count(tiny->last_view_counts(), "detector_views_run"), 16);
  EXPECT_GE(find(found[0].boxes, kMiddle), 0);
  // A projection after a pool reads the whole input: not fully convolutional.
  zorvela::onnx::SessionOptions options;
  auto identity = zorvela::onnx::InferenceSession::from_file(
      std::string(ZORVELA_TEST_LOCAL_DIR) + "/detectors/zorvela-rodiza-v19-adult-shoal-side.onnx", options, {});
  ASSERT_EQ(identity->executor(), zorvela::onnx::kOneDnnExecutor);
  EXPECT_FALSE(identity->convolutional_grid());
}
