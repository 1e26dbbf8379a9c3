// Where the body detector places crowded larvae: generated dishes of 14
// larvae about 25 px long in 524 x 338 (the shoal bench's crowded scenes,
// seeds 3 and 4 unless ZORVELA_BENCH_LARVAE_SEEDS lists others), every frame
// detected as the lane does, each visible fish paired one to one with the
// nearest body within half its length. A fish's place is where the detector
// puts a larva alone: the truth's point moved along the heading by the median
// offset of the fish alone in the same scene (the generator's point is not the
// body's middle). Figures, split into fish alone and fish touching another (a
// neighbour within 1.2 lengths): the share of fish whose body lies within a
// tenth of a length of that place, the mean and 90th percentile distance in
// pixels of the paired ones, the fish left without a body whose
// nearest body took another fish (two fish in one body), and the bodies
// paired with no fish (one fish in two, or a body between two). With
// ZORVELA_BENCH_KEEP_OUTPUTS naming a folder, each scene's bodies are written
// there as <scene>.bodies.csv (frame from 1, x, y, w, h, score) beside its truth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/videoio.hpp>

#include "base/process.h"
#include "dedor_identity_runtime/runtime.h"
#include "testing/support.h"

namespace di = zorvela::dedor_identity;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

std::vector<std::string> seeds() {
  const char* env = std::getenv("ZORVELA_BENCH_LARVAE_SEEDS");
  std::vector<std::string> out;
  std::istringstream list(env && *env ? env : "3,4");
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

struct Fish {
  double x, y, length, heading;
  bool touching;
};

struct Tally {
  std::int64_t fish = 0, placed = 0, merged = 0;
  std::vector<double> errors;
  void add(const Tally& o) {
    fish += o.fish, placed += o.placed, merged += o.merged;
    errors.insert(errors.end(), o.errors.begin(), o.errors.end());
  }
};

struct Result {
  Tally alone, touching;
  std::int64_t bodies = 0, unpaired = 0, frames = 0;
  double detect_ms = 0, offset = 0;
};

// The visible fish of one truth frame, each marked touching when another
// visible fish lies within 1.2 lengths.
std::vector<Fish> visible_fish(const Value& frame) {
  std::vector<Fish> out;
  for (const auto& f : frame["fish"])
    if (f["visible"].get<bool>())
      out.push_back(
          {f["x"].get<double>(), f["y"].get<double>(), f["length"].get<double>(), f.value("heading", 0.0), false});
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = 0; j < out.size(); ++j)
      if (i != j &&
          std::hypot(out[i].x - out[j].x, out[i].y - out[j].y) <= 1.2 * std::max(out[i].length, out[j].length))
        out[i].touching = true;
  return out;
}

void score_frame(const std::vector<Fish>& fish, const std::vector<di::BodyCandidate>& bodies, Result& r) {
  // One to one, nearest pairs first, within half a length.
  struct Pair {
    double d;
    std::size_t f, b;
  };
  std::vector<Pair> pairs;
  for (std::size_t f = 0; f < fish.size(); ++f)
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      const double d = std::hypot(bodies[b].center_x - fish[f].x, bodies[b].center_y - fish[f].y);
      if (d <= 0.5 * fish[f].length) pairs.push_back({d, f, b});
    }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.d < b.d; });
  std::vector<int> body_of(fish.size(), -1), fish_of(bodies.size(), -1);
  for (const auto& p : pairs)
    if (body_of[p.f] < 0 && fish_of[p.b] < 0) body_of[p.f] = int(p.b), fish_of[p.b] = int(p.f);
  for (std::size_t f = 0; f < fish.size(); ++f) {
    Tally& t = fish[f].touching ? r.touching : r.alone;
    ++t.fish;
    if (body_of[f] >= 0) {
      const auto& b = bodies[std::size_t(body_of[f])];
      const double d = std::hypot(b.center_x - fish[f].x, b.center_y - fish[f].y);
      t.errors.push_back(d);
      t.placed += d <= 0.1 * fish[f].length;
      continue;
    }
    double best = 1e30;
    int nearest = -1;
    for (std::size_t b = 0; b < bodies.size(); ++b) {
      const double d = std::hypot(bodies[b].center_x - fish[f].x, bodies[b].center_y - fish[f].y);
      if (d < best) best = d, nearest = int(b);
    }
    if (nearest >= 0 && best <= fish[f].length && fish_of[std::size_t(nearest)] >= 0) ++t.merged;
  }
  r.bodies += std::int64_t(bodies.size());
  for (int f : fish_of) r.unpaired += f < 0;
}

Result run_scene(const stdfs::path& dir, const std::string& seed, const char* keep) {
  const std::string name = "larvae" + seed;
  zorvela::proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py",
              dir.string(),
              "--name",
              name,
              "--crowded",
              "--fish",
              "14",
              "--frames",
              "300",
              "--width",
              "524",
              "--height",
              "338",
              "--merge-px",
              "5",
              "--seed",
              seed};
  const auto g = zorvela::proc::run(gen);
  if (g.exit_code != 0) throw std::runtime_error("scene generator failed: " + g.err);
  const Value truth = zorvela::json::load_file((dir / (name + ".truth.json")).string());
  cv::VideoCapture cap((dir / (name + ".mp4")).string());
  const int w = truth["width"], h = truth["height"];
  const std::int64_t frames = std::int64_t(truth["truth"].size());
  const cv::Mat background = di::build_background(cap, di::ArenaRect{0, 0, w, h}, frames);
  di::BackgroundBodyDetector detector(background, 14);
  detector.keep_on_calling_thread(true);
  cap.set(cv::CAP_PROP_POS_FRAMES, 0);
  std::ofstream out;
  if (keep) {
    stdfs::create_directories(keep);
    out.open(stdfs::path(keep) / (name + ".bodies.csv"));
    out << "frame,x,y,w,h,score,appearance_json\n";
    stdfs::copy_file(dir / (name + ".truth.json"), stdfs::path(keep) / (name + ".truth.json"),
                     stdfs::copy_options::overwrite_existing);
  }
  Result r;
  cv::Mat frame;
  std::vector<std::vector<Fish>> fish;
  std::vector<std::vector<di::BodyCandidate>> found;
  for (const auto& t : truth["truth"]) {
    if (!cap.read(frame)) break;
    const auto t0 = std::chrono::steady_clock::now();
    auto bodies = detector.detect(frame);
    r.detect_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++r.frames;
    if (keep)
      for (const auto& b : bodies)
        out << t["frame"].get<std::int64_t>() + 1 << ',' << b.center_x << ',' << b.center_y << ',' << b.width << ','
            << b.height << ',' << b.score << ",\n";
    for (auto& b : bodies) b.appearance_image.release();
    fish.push_back(visible_fish(t));
    found.push_back(std::move(bodies));
  }
  // The offset along the heading, in lengths, of the nearest body of each fish alone.
  std::vector<double> along;
  for (std::size_t i = 0; i < fish.size(); ++i)
    for (const auto& f : fish[i]) {
      if (f.touching) continue;
      double best = 0.5 * f.length;
      std::optional<double> at;
      for (const auto& b : found[i]) {
        const double d = std::hypot(b.center_x - f.x, b.center_y - f.y);
        if (d < best)
          best = d,
          at = ((b.center_x - f.x) * std::cos(f.heading) + (b.center_y - f.y) * std::sin(f.heading)) / f.length;
      }
      if (at) along.push_back(*at);
    }
  double offset = 0;
  if (!along.empty()) {
    std::nth_element(along.begin(), along.begin() + std::ptrdiff_t(along.size() / 2), along.end());
    offset = along[along.size() / 2];
  }
  for (std::size_t i = 0; i < fish.size(); ++i) {
    for (auto& f : fish[i])
      f.x += offset * f.length * std::cos(f.heading), f.y += offset * f.length * std::sin(f.heading);
    score_frame(fish[i], found[i], r);
  }
  r.offset = offset;
  return r;
}

void put(benchmark::State& state, const std::string& who, Tally t) {
  const double n = double(std::max<std::int64_t>(1, t.fish));
  state.counters[who + "_fish"] = double(t.fish);
  state.counters[who + "_placed"] = double(t.placed) / n;
  state.counters[who + "_merged"] = double(t.merged) / n;
  double mean = 0, p90 = 0;
  if (!t.errors.empty()) {
    for (double e : t.errors) mean += e / double(t.errors.size());
    const auto at = t.errors.begin() + std::ptrdiff_t(0.9 * double(t.errors.size() - 1));
    std::nth_element(t.errors.begin(), at, t.errors.end());
    p90 = *at;
  }
  state.counters[who + "_error_px"] = mean;
  state.counters[who + "_error_p90_px"] = p90;
}

void BM_BodyPlacementCrowdedLarvae(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const char* keep_env = std::getenv("ZORVELA_BENCH_KEEP_OUTPUTS");
  const char* keep = keep_env && *keep_env ? keep_env : nullptr;
  Result all;
  for (auto _ : state) {
    all = Result{};
    for (const auto& seed : seeds()) {
      const Result r = run_scene(dir.path(), seed, keep);
      all.alone.add(r.alone);
      all.touching.add(r.touching);
      all.bodies += r.bodies, all.unpaired += r.unpaired, all.frames += r.frames, all.detect_ms += r.detect_ms;
      all.offset += r.offset / double(seeds().size());
    }
  }
  put(state, "alone", all.alone);
  put(state, "touching", all.touching);
  state.counters["bodies_per_frame"] = double(all.bodies) / double(std::max<std::int64_t>(1, all.frames));
  state.counters["unpaired_per_frame"] = double(all.unpaired) / double(std::max<std::int64_t>(1, all.frames));
  state.counters["alone_offset_lengths"] = all.offset;
  state.counters["detect_ms_per_frame"] = all.detect_ms / double(std::max<std::int64_t>(1, all.frames));
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_BodyPlacementCrowdedLarvae)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
