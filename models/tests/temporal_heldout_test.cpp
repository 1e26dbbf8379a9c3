// Held-out evaluation of the shipped temporal networks: clips of the
// renderer's "heldout" configuration (half of them without a fish), their
// six input planes built as the detector builds them, run through the
// product's inference session at the profile's confidence threshold. A fish
// clip counts when the strongest heat-map cell reaches the threshold within
// half a fish length of the fish; a fish-free clip is a false alarm when its
// strongest cell reaches the threshold at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <string>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/process.h"
#include "common/onnx_session.h"
#include "detection_core/profiles.h"
#include "testing/support.h"

namespace zorvela {
namespace {

using namespace detection_core;

struct Figures {
  int fish = 0, found = 0, empty = 0, alarms = 0;
};

Figures evaluate(const char* profile, const char* view, int clips) {
  testing::TempDir dir;
  proc::SpawnOptions opts;
  opts.argv = {testing::python_executable(),
               std::string(ZORVELA_RENDER_DIR) + "/temporal_heldout.py",
               "--write",
               dir.str(),
               "--view",
               view,
               "--clips",
               std::to_string(clips)};
  auto run = proc::run(opts, std::chrono::seconds(240), "");
  if (run.exit_code != 0) throw std::runtime_error("held-out clip renderer failed: " + run.err);
  const json::Value manifest = json::loads(fs::read_file((dir / "manifest.json").string()));
  const int h = manifest.at("height").get<int>(), w = manifest.at("width").get<int>();

  const json::Value config = profile_config(std::string(profile), std::nullopt, 1);
  const double threshold = config.at("confidence_threshold").get<double>();
  // The renderer's threshold is the profile's: a drift between them would score the wrong thing.
  EXPECT_DOUBLE_EQ(manifest.at("threshold").get<double>(), threshold);
  auto session = onnx::InferenceSession::from_file(config.at("model_path").get<std::string>(), {}, {});

  const int dims[] = {1, 6, h, w};
  cv::Mat input(4, dims, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  Figures f;
  for (const auto& c : manifest.at("clips")) {
    const std::string bytes = fs::read_file((dir / c.at("file").get<std::string>()).string());
    if (bytes.size() != 5 * plane) throw std::runtime_error("clip planes of the wrong size");
    float* x = input.ptr<float>();
    for (std::size_t i = 0; i < 5 * plane; ++i) x[i] = static_cast<unsigned char>(bytes[i]) / 255.0f;
    float* prior = x + 5 * plane;
    std::fill(prior, prior + plane, 0.0f);
    if (!c.at("prior").is_null()) {
      const auto& p = c.at("prior");
      const int px = p.at("x").get<int>(), py = p.at("y").get<int>();
      const int pw = p.at("width").get<int>(), ph = p.at("height").get<int>();
      const std::string window = fs::read_file((dir / p.at("file").get<std::string>()).string());
      if (window.size() != sizeof(float) * static_cast<std::size_t>(pw * ph))
        throw std::runtime_error("prior window of the wrong size");
      for (int r = 0; r < ph; ++r)
        std::memcpy(prior + static_cast<std::size_t>(py + r) * w + px, window.data() + sizeof(float) * r * pw,
                    sizeof(float) * static_cast<std::size_t>(pw));
    }
    const auto outs = session->run(session->get_inputs().at(0).name, input);
    const cv::Mat& heat = outs.at(0);  // 1 x 1 x H/4 x W/4 logits
    const int gh = heat.size[2], gw = heat.size[3];
    const float* v = heat.ptr<float>();
    const int best = static_cast<int>(std::max_element(v, v + gh * gw) - v);
    const double peak = 1.0 / (1.0 + std::exp(-std::clamp(static_cast<double>(v[best]), -30.0, 30.0)));
    const auto& boxes = c.at("boxes");
    if (boxes.empty()) {
      f.empty += 1;
      f.alarms += peak >= threshold;
      continue;
    }
    f.fish += 1;
    const auto& b = boxes.at(0);
    const double bx0 = b[0].get<double>(), by0 = b[1].get<double>(), bx1 = b[2].get<double>(), by1 = b[3].get<double>();
    const double d = std::hypot((best % gw) * 4 + 2 - (bx0 + bx1) / 2, (best / gw) * 4 + 2 - (by0 + by1) / 2);
    f.found += peak >= threshold && d <= 0.5 * std::max({bx1 - bx0, by1 - by0, 8.0});
  }
  std::printf("[ held-out ] %s: fish found in %d of %d clips; %d of %d fish-free clips peak at or above %.3f\n",
              profile, f.found, f.fish, f.alarms, f.empty, threshold);
  ::testing::Test::RecordProperty(std::string(profile) + "_found", std::to_string(f.found));
  ::testing::Test::RecordProperty(std::string(profile) + "_alarms", std::to_string(f.alarms));
  return f;
}

// Both views on the same 240 clips as the recipe's figures in the README.
TEST(TemporalHeldOut, ShippedNetworksFindFishAndStayQuietWithoutOne) {
  struct Case {
    const char* profile;
    const char* view;
    int min_found, max_alarms;
  };
  for (const Case c :
       {Case{MOBILE_TEMPORAL_V1_TOP_ID, "top", 116, 0}, Case{MOBILE_TEMPORAL_V2_SIDE_ID, "side", 111, 3}}) {
    SCOPED_TRACE(c.profile);
    const Figures f = evaluate(c.profile, c.view, 240);
    EXPECT_GT(f.fish, 100);
    EXPECT_GT(f.empty, 100);
    EXPECT_GE(f.found, c.min_found);
    EXPECT_LE(f.alarms, c.max_alarms);
  }
}

}  // namespace
}  // namespace zorvela
