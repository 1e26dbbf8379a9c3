// The school metrics report of a generated one-hour 30 fps track of ten
// identities, beside a straightforward NumPy version of the per-frame metrics
// (school_reference.py, timed by itself) on the same track file.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "base/json.h"
#include "base/process.h"
#include "ethology_engine/school.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

namespace {

// Builds one synthetic track document in memory, writes it to a temporary folder, and times the
// school metrics report on it in two ways: from the parsed document and through a request that
// names the file. A Python script then works on the same file in a child process. Its per-frame
// values are compared with the engine's own frame records, so the printed speed ratio comes with a
// verdict on whether both computed the same numbers. The document, folder and path are function
// statics, initialised in that order on the first call, because the path needs the other two.
constexpr int kIdentities = 10;
constexpr int kFrames = 108000;
constexpr double kThreshold = 40.0;

// Ten fish that school, mill and scatter in turns, each missing a frame now and then.
json::Value generated_school() {
  // The fixed seed gives the same track on each run with one standard library; another library may
  // draw other values from these distributions.
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<json::Value> rows(kIdentities, json::Value::array());
  double cx = 640, cy = 360, heading = 0.0;
  std::vector<double> ox(kIdentities), oy(kIdentities);
  for (int k = 0; k < kIdentities; ++k) ox[k] = noise(rng) * 30, oy[k] = noise(rng) * 30;
  for (int f = 0; f < kFrames; ++f) {
    // Integer division makes blocks of 900 frames: 0 to 899 are phase 0, 900 to 1799 phase 1, 1800
    // to 2699 phase 2, and frame 2700 is phase 0 again.
    const int phase = (f / 900) % 3;  // 30 s of each
    heading += noise(rng) * 0.02;
    const double speed = phase == 0 ? 3.0 : phase == 1 ? 0.5 : 1.5;
    // Clamping moves only the centre, not the heading, so the group slides along a border until
    // the heading wanders away from it. Offsets are added later, so a single fish can lie outside
    // these limits.
    cx = std::clamp(cx + std::cos(heading) * speed, 100.0, 1180.0);
    cy = std::clamp(cy + std::sin(heading) * speed, 100.0, 620.0);
    for (int k = 0; k < kIdentities; ++k) {
      if (phase == 1) {  // milling: the offsets turn around the centre
        // Both new coordinates need the old pair, so it is copied first; reading ox back after its
        // update would distort the rotation. At 0.03 rad a frame, a block of 900 frames turns 27
        // rad, a little over four rounds.
        const double a = 0.03, x = ox[k], y = oy[k];
        ox[k] = x * std::cos(a) - y * std::sin(a), oy[k] = x * std::sin(a) + y * std::cos(a);
      } else {
        // Over one block, 0.999 alone shrinks an offset to about 0.41 of its length and 1.0005
        // stretches it to about 1.57. The noise keeps the school from shrinking onto its centre.
        ox[k] = ox[k] * (phase == 2 ? 1.0005 : 0.999) + noise(rng) * 0.3;
        oy[k] = oy[k] * (phase == 2 ? 1.0005 : 0.999) + noise(rng) * 0.3;
      }
      // The skip comes after the offsets have moved, so a missing row is a gap in num while the
      // motion goes on. On average 216 of a fish's 108000 rows are left out.
      if (unit(rng) < 0.002) continue;
      rows[k].push_back(
          json::Value::object({{"num", f + 1}, {"time", f / 30.0}, {"coord_x", cx + ox[k]}, {"coord_y", cy + oy[k]}}));
    }
  }
  json::Value identities = json::Value::array();
  for (int k = 0; k < kIdentities; ++k)
    identities.push_back(
        json::Value::object({{"identityId", "fish" + std::to_string(k)}, {"track_data", std::move(rows[k])}}));
  return json::Value::object({{"format", eth::MULTI_IDENTITY_TRACK_FORMAT}, {"identities", std::move(identities)}});
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Two nulls agree, and one null against a number is a difference. The tolerance is absolute, and a
// NaN on either side counts as a difference.
bool close(const json::Value& ours, const json::Value& theirs) {
  if (ours.is_null() || theirs.is_null()) return ours.is_null() && theirs.is_null();
  return std::fabs(ours.get<double>() - theirs.get<double>()) <= 1e-9;
}

void BM_SocialMetricsReport(benchmark::State& state) {
  static const json::Value doc = generated_school();
  static zt::TempDir dir;
  static const std::string path = [] {
    const std::string p = (dir / "school.track.json").string();
    zt::write_text(p, json::dumps(doc, json::compact()));
    return p;
  }();
  const json::Value request = json::Value::object({{"trackFile", path}, {"proximityThresholdPx", kThreshold}});
  // Both start far above a real timing, so the first iteration replaces them and the quickest
  // iteration is kept.
  double ours = 1e9, whole = 1e9;
  json::Value report;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    report = eth::social_metrics_report_from_document(request, path, doc);
    ours = std::min(ours, seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(eth::build_social_metrics_report(request));
    whole = std::min(whole, seconds_since(t0));
  }
  // Gathered after the loop, so the records needed for the comparison add nothing to either
  // timing.
  const auto frames = eth::social_metrics_with_frames(request, path, doc, "", true).frame_rows;

  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/ethology_engine/school_reference.py",
            path, std::to_string(kThreshold)};
  const auto run = zorvela::proc::run(o, std::chrono::minutes(20));
  if (run.exit_code != 0) {
    state.SkipWithError(("reference failed: " + run.err).c_str());
    return;
  }
  const auto ref = json::loads(run.out);
  const double numpy = ref["seconds"].get<double>();
  const json::Value& theirs = ref["frames"];
  // With unequal frame counts the loop below does not run and differ stays 0, which is why the
  // verdict tests both same and differ.
  bool same = theirs.size() == frames.size();
  std::size_t differ = 0;
  const char* keys[] = {"meanNearestNeighborDistancePx",
                        "meanPairDistancePx",
                        "radiusOfGyrationPx",
                        "convexHullAreaPx2",
                        "componentCount",
                        "polarization",
                        "millingIndex"};
  for (std::size_t i = 0; same && i < frames.size(); ++i) {
    same = frames[i]["frame"] == theirs[i][0];
    // Column 0 of a reference row is the frame number, so metric k stands in column k + 1, and the
    // order of keys must match the script's columns.
    for (std::size_t k = 0; k < 7; ++k)
      if (!close(frames[i][keys[k]], theirs[i][k + 1])) ++differ;
  }
  state.counters["frames"] = static_cast<double>(frames.size());
  state.counters["ours_s"] = ours;
  state.counters["numpy_s"] = numpy;
  // Uses the time from the parsed document, not the one that includes reading the file: 2 s
  // against 0.1 s gives 20.
  state.counters["ratio"] = numpy / ours;
  state.counters["differing_values"] = static_cast<double>(differ);
  std::printf(
      "ethology_engine school metrics: %zu frames of %d identities; report from the parsed track %.1f ms "
      "(with reading and parsing the file %.1f ms), numpy per-frame metrics %.1f ms, ratio %.1fx, "
      "frame records %s (%zu values differ beyond 1e-9)\n",
      frames.size(), kIdentities, ours * 1e3, whole * 1e3, numpy * 1e3, numpy / ours,
      same && differ == 0 ? "equal" : "DIFFER", differ);
}
BENCHMARK(BM_SocialMetricsReport)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
