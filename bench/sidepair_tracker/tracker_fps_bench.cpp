// Tracker frames per second on a 1280x720 clip as a ratio to decode-only
// frames per second of the same file, both measured in one run (tiny
// generated models stand in for the shipped ones; the shipped ones further down).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "../python_threshold_tracker.h"
#include "base/digest.h"
#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "keras_fixture.h"
#include "real_footage.h"
#include "sidepair_tracker/tracker.h"
#include "testing/support.h"
#include "tracker_timing/tracker_timing.h"

namespace {

namespace stdfs = std::filesystem;
using namespace zorvela;
namespace dc = detection_core;

// Each side of a comparison run several times in this process: one untimed
// warm-up run each (cold caches, page faults, the clock ramping up), then
// the sides alternated round by round, each round starting one side later.
// A side's counter is its median; "_spread" is (max - min) / median.
struct Rounds {
  std::map<std::string, std::vector<double>> samples;

  void add(const std::string& name, double value) { samples[name].push_back(value); }
  double median(const std::string& name) const {
    auto v = samples.at(name);
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double spread(const std::string& name) const {
    const auto& v = samples.at(name);
    const double m = median(name);
    return m != 0 ? (*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end())) / m : 0.0;
  }
  // The median as the counter, beside its spread.
  void put(benchmark::State& state, const std::string& name) const {
    state.counters[name] = median(name);
    state.counters[name + "_spread"] = spread(name);
  }
};

// ZORVELA_BENCH_ROUNDS timed rounds (5 unless set, at least 1).
int bench_rounds() { return zorvela::testing::bench_rounds(5); }

// A side measures one run and gives its frames per second, negative when the run failed.
struct Side {
  std::string name;
  std::function<double()> run;
};

// The warm-up run of every side, then the rounds; false at the first failed run.
bool run_rounds(const std::vector<Side>& sides, int rounds, Rounds& out) {
  for (const auto& side : sides)
    if (side.run() < 0) return false;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const Side& side = sides[(k + static_cast<std::size_t>(round)) % sides.size()];
      const double fps = side.run();
      if (fps < 0) return false;
      out.add(side.name, fps);
    }
  }
  return true;
}

// Frames per second of decoding the whole file, nothing else.
double decoding_fps(const stdfs::path& video) {
  const double started = tracker_timing::monotonic_seconds();
  cv::VideoCapture capture(video.string());
  cv::Mat frame;
  int decoded = 0;
  while (capture.read(frame)) ++decoded;
  return decoded / (tracker_timing::monotonic_seconds() - started);
}

void put_load(benchmark::State& state) {
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}

// A dark fish on a figure-eight over a plain tank, 1280 x 720 at 25 fps.
void write_clip(const stdfs::path& video, int frames) {
  cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(1280, 720));
  cv::Mat frame(720, 1280, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(195, 195, 190));
    double t = i / 60.0 * 2 * M_PI;
    cv::ellipse(frame,
                cv::Point(static_cast<int>(640 + 200 * std::cos(t)), static_cast<int>(360 + 150 * std::sin(2 * t))),
                cv::Size(22, 9), 0, 0, 360, cv::Scalar(35, 35, 40), -1);
    writer.write(frame);
  }
}

void BM_TrackerToDecodeRatio(benchmark::State& state) {
  const testing::TempDir dir;
  const auto fish = dir / "fish";
  stdfs::create_directories(fish / "gen");
  stdfs::create_directories(fish / "detectors");
  stdfs::create_directories(fish / "fishmodels");
  proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/tiny_detection_models.py",
              (fish / "gen").string()};
  if (proc::run(gen).exit_code != 0) {
    state.SkipWithError("model generator failed");
    return;
  }
  const auto det = fish / "detectors" / dc::ZFD2R1_MODEL_FILE, ver = fish / "detectors" / dc::ZFD2_VERIFIER_FILE;
  stdfs::copy_file(fish / "gen" / "detector.onnx", det);
  stdfs::copy_file(fish / "gen" / "verifier.onnx", ver);
  dc::ModelIntegrityTable table = dc::product_model_integrity();
  table.zfd2r1 = {sha256_file_hex(det.string()), static_cast<std::int64_t>(stdfs::file_size(det))};
  table.zfd2_verifier = {sha256_file_hex(ver.string()), static_cast<std::int64_t>(stdfs::file_size(ver))};
  testing::make_classifier_fixture().write_archive(fish / "fishmodels" / "zorvela_fish_LR_41000.keras", false);

  const int frames = 100;
  const auto video = dir / "clip.avi";
  write_clip(video, frames);
  json::Value task = {
      {"video_ident", "clip"},   {"project_ident", "bench"},     {"keras1", "zorvela_fish_LR_41000.keras"},
      {"ramka", "30:20:40:60"},  {"video_path", video.string()}, {"experiment_scenario_id", "legacy_custom"},
      {"detector_device", "cpu"}};
  stdfs::create_directories(dir / "job");
  testing::write_text(dir / "job" / zorvela::job_folder::kTaskFile, json::dumps(task));

  char old[4096];
  if (!::getcwd(old, sizeof old)) {
    state.SkipWithError("cannot enter the job folder");
    return;
  }
  const std::vector<Side> sides = {
      {"decode_fps", [&] { return decoding_fps(video); }},
      {"tracker_fps", [&] {
         if (::chdir(dir.str().c_str()) != 0) return -1.0;
         sidepair_tracker::TrackerOptions options;
         options.fish_dir = fish.string();
         options.integrity = table;
         std::ostringstream sink;
         auto* saved = std::cout.rdbuf(sink.rdbuf());
         const double started = tracker_timing::monotonic_seconds();
         int code = sidepair_tracker::run_tracker(
             {"sidepair_tracker", (dir / "job" / zorvela::job_folder::kTaskFile).string(), "server"}, options);
         const double fps = frames / (tracker_timing::monotonic_seconds() - started);
         std::cout.rdbuf(saved);
         return ::chdir(old) == 0 && code == 0 ? fps : -1.0;
       }}};
  Rounds rounds;
  for (auto _ : state) {
    if (!run_rounds(sides, bench_rounds(), rounds)) {
      if (::chdir(old) != 0) std::cerr << "cannot return to " << old << "\n";
      state.SkipWithError("tracker run failed");
      return;
    }
  }
  rounds.put(state, "decode_fps");
  rounds.put(state, "tracker_fps");
  state.counters["tracker_to_decode"] = rounds.median("tracker_fps") / rounds.median("decode_fps");
  put_load(state);
}
BENCHMARK(BM_TrackerToDecodeRatio)->Iterations(1)->Unit(benchmark::kSecond);

// The run log's cost: the tracker's frames per second through the launch line
// with the run log in a file beside the clip, and with ZORVELA_LOG_PATH set to
// /dev/null, one after the other in this run, as a ratio (file to /dev/null).
void BM_RunLogFileToDevNull(benchmark::State& state) {
  const testing::TempDir dir;
  const int frames = 60;
  const auto video = dir / "clip.avi";
  write_clip(video, frames);
  std::string classifier;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "fishmodels", ec))
    if (e.path().extension() == ".keras") classifier = e.path().filename().string();
  if (classifier.empty()) {
    state.SkipWithError("the product's model files are not installed");
    return;
  }
  json::Value task = {{"video_ident", "clip"},        {"project_ident", "bench"},
                      {"keras1", classifier},         {"ramka", "30:20:40:60"},
                      {"video_path", video.string()}, {"experiment_scenario_id", "legacy_custom"},
                      {"detector_device", "cpu"}};
  stdfs::create_directories(dir / "job");
  testing::write_text(dir / "job" / zorvela::job_folder::kTaskFile, json::dumps(task));
  auto run = [&](const std::string& log_path) {
    testing::write_text(dir / "job" / zorvela::job_folder::kStatusFile, "{\"status\": \"starting\"}");
    double started = tracker_timing::monotonic_seconds();
    auto r =
        testing::run_module("sidepair_tracker", {(dir / "job" / zorvela::job_folder::kTaskFile).string(), "server"},
                            {{"ZORVELA_TRACKER_WRAPPED", "1"}, {"ZORVELA_LOG_PATH", log_path}}, dir.str());
    double seconds = tracker_timing::monotonic_seconds() - started;
    return r.exit_code == 0 ? frames / seconds : -1.0;
  };
  Rounds rounds;
  for (auto _ : state) {
    if (!run_rounds({{"log_file_fps", [&] { return run((dir / "run.log").string()); }},
                     {"dev_null_fps", [&] { return run("/dev/null"); }}},
                    bench_rounds(), rounds)) {
      state.SkipWithError("tracker run failed");
      return;
    }
  }
  rounds.put(state, "log_file_fps");
  rounds.put(state, "dev_null_fps");
  state.counters["file_to_dev_null"] = rounds.median("log_file_fps") / rounds.median("dev_null_fps");
  put_load(state);
}
BENCHMARK(BM_RunLogFileToDevNull)->Iterations(1)->Unit(benchmark::kSecond);

// The tracker with the SHIPPED networks and classifier (as installed in the
// runtime's local folder) on a 1280x720 clip of eight dark fish, beside
// decode-only and beside the classic threshold tracker's two steps (decode,
// grey + adaptiveThreshold, findContours + an area filter; one thread) over
// the same clip, and beside bench/sidepair_tracker/threshold_tracker.py (the
// same steps and a nearest assignment, as written with OpenCV's Python
// binding), all in one run.
void write_school_clip(const stdfs::path& video, int frames) {
  cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(1280, 720));
  cv::Mat frame(720, 1280, CV_8UC3);
  for (int i = 0; i < frames; ++i) {
    frame.setTo(cv::Scalar(195, 195, 190));
    for (int k = 0; k < 8; ++k) {
      const double t = (i + 15 * k) / 60.0 * 2 * M_PI;
      const cv::Point c(static_cast<int>(640 + (150 + 20 * k) * std::cos(t)),
                        static_cast<int>(360 + (80 + 15 * k) * std::sin(2 * t)));
      cv::ellipse(frame, c, cv::Size(22, 8), 0, 0, 360, cv::Scalar(35, 35, 40), -1);
      cv::line(frame, c, c - cv::Point(34, 0), cv::Scalar(60, 60, 65), 4);
    }
    writer.write(frame);
  }
}

// ZORVELA_LIGHT_DETECTOR=<file>: a candidate detector with the shipped one's
// contract, run by the tracker in place of the shipped ZFD2R1 file (every
// other shipped file as installed) beside it in the same run ("light_..."
// figures); unset, only the shipped file runs.
std::string light_detector() {
  const char* path = std::getenv("ZORVELA_LIGHT_DETECTOR");
  return path && *path ? std::string(path) : std::string();
}

// A model folder like local, with candidate as its ZFD2R1 file: links to
// local's files, and the digest table that accepts the candidate.
detection_core::ModelIntegrityTable candidate_models(const stdfs::path& local, const stdfs::path& candidate,
                                                     const stdfs::path& folder) {
  for (const char* sub : {"fishmodels", "detectors"}) {
    stdfs::create_directories(folder / sub);
    for (const auto& e : stdfs::directory_iterator(local / sub))
      if (e.path().filename() != dc::ZFD2R1_MODEL_FILE)
        stdfs::create_symlink(stdfs::absolute(e.path()), folder / sub / e.path().filename());
  }
  stdfs::create_symlink(stdfs::absolute(candidate), folder / "detectors" / dc::ZFD2R1_MODEL_FILE);
  dc::ModelIntegrityTable table = dc::product_model_integrity();
  table.zfd2r1 = {sha256_file_hex(candidate.string()), static_cast<std::int64_t>(stdfs::file_size(candidate))};
  return table;
}

// The tracker's own figures of its last run: the frame loop's frames per
// second (start-up and the end of the run left out) and its stage means.
struct RunFigures {
  double loop_fps = 0;
  double loop_ms = 0;  // the loop's frames' time, summed
  std::string stages;
};

RunFigures run_figures(const stdfs::path& job) {
  RunFigures f;
  try {
    const json::Value perf = json::loads(testing::read_text(job / "performance.json"));
    for (const auto& [stage, ms] : perf.at("stage_ms_mean").items())
      if (ms.get<double>() >= 0.1) f.stages += stage + "=" + json::dumps(ms) + "ms ";
    for (const char* key : {"frame_ms_mean", "unattributed_ms_mean"})
      if (perf.contains(key)) f.stages += std::string(key) + "=" + json::dumps(perf.at(key)) + " ";
    const double frame_ms = perf.at("frame_ms_mean").get<double>();
    if (frame_ms > 0) f.loop_fps = 1000.0 / frame_ms;
    f.loop_ms = frame_ms * perf.at("frames").get<double>();
  } catch (const std::exception&) {
    f.stages = "no performance.json";
  }
  return f;
}

// A track's frames with a detection, and those whose position lies within
// 15 px of one of write_school_clip's fish (each record's 'x' and 'y').
struct TrackScore {
  int detected = 0, on_a_fish = 0;
  double mean_px = 0;
};

// write_school_clip's fish in frame n.
std::vector<std::array<double, 2>> school_fish(int n) {
  std::vector<std::array<double, 2>> fish;
  for (int k = 0; k < 8; ++k) {
    const double t = (n + 15 * k) / 60.0 * 2 * M_PI;
    fish.push_back({static_cast<double>(static_cast<int>(640 + (150 + 20 * k) * std::cos(t))),
                    static_cast<double>(static_cast<int>(360 + (80 + 15 * k) * std::sin(2 * t)))});
  }
  return fish;
}

double nearest_fish_px(int n, const std::array<double, 2>& at) {
  double nearest = 1e9;
  for (const auto& f : school_fish(n)) nearest = std::min(nearest, std::hypot(at[0] - f[0], at[1] - f[1]));
  return nearest;
}

// A threshold tracker's frames against the clip's fish: the fish with a blob
// within 15 px (recall), the blobs within 15 px of a fish (precision), and
// the tracks' positions within 15 px of a fish (what the two-sided
// tracker's frames_on_a_fish counts for its one track).
struct BlobScore {
  int fish = 0, fish_found = 0, blobs = 0, blobs_on_a_fish = 0, positions = 0, positions_on_a_fish = 0;
  double recall() const { return fish ? static_cast<double>(fish_found) / fish : 0.0; }
  double precision() const { return blobs ? static_cast<double>(blobs_on_a_fish) / blobs : 0.0; }
  double on_a_fish() const { return positions ? static_cast<double>(positions_on_a_fish) / positions : 0.0; }
};

void add_frame(BlobScore& score, int n, const std::vector<std::array<double, 2>>& blobs,
               const std::vector<std::array<double, 2>>& tracks) {
  for (const auto& f : school_fish(n)) {
    ++score.fish;
    for (const auto& b : blobs)
      if (std::hypot(b[0] - f[0], b[1] - f[1]) <= 15) {
        ++score.fish_found;
        break;
      }
  }
  for (const auto& b : blobs) {
    ++score.blobs;
    if (nearest_fish_px(n, b) <= 15) ++score.blobs_on_a_fish;
  }
  for (const auto& t : tracks) {
    ++score.positions;
    if (nearest_fish_px(n, t) <= 15) ++score.positions_on_a_fish;
  }
}

// bench/sidepair_tracker/threshold_tracker.py over the clip (OpenCV's Python
// binding, one thread): its own frames per second, opening the clip to its
// last frame as the baseline here is timed, negative when it failed; its
// frames scored into score.
double python_threshold_fps(const stdfs::path& video, const real_footage::ThresholdSettings& s, BlobScore& score) {
  const auto run =
      zorvela::bench::run_python_threshold_tracker(video.string(), s.block, s.offset, s.min_area, s.max_area);
  if (!run) return -1.0;
  score = {};
  for (std::size_t n = 0; n < run->blobs.size(); ++n)
    add_frame(score, static_cast<int>(n), run->blobs[n], run->tracks[n]);
  return run->fps;
}

TrackScore score_school_track(const std::string& track) {
  TrackScore score;
  auto number_after = [&](std::size_t from, std::size_t to, const char* key) -> std::optional<double> {
    const std::size_t at = track.find(key, from);
    if (at == std::string::npos || at > to) return std::nullopt;
    return std::strtod(track.c_str() + at + std::strlen(key), nullptr);
  };
  double sum = 0;
  for (std::size_t at = track.find("{'num': "); at != std::string::npos;) {
    const std::size_t next = track.find("{'num': ", at + 1);
    const std::size_t end = next == std::string::npos ? track.size() : next;
    const auto n = number_after(at, end, "{'num': "), x = number_after(at, end, "'x': "),
               y = number_after(at, end, "'y': ");
    const std::size_t det = track.find("'detection': '", at);
    const bool found = det < end && track.compare(det + 14, 5, "none'") != 0 && track.compare(det + 14, 1, "'") != 0;
    if (n && x && y && found) {
      double nearest = 1e9;
      for (int k = 0; k < 8; ++k) {
        const double t = (*n + 15 * k) / 60.0 * 2 * M_PI;
        nearest = std::min(nearest, std::hypot(*x - static_cast<int>(640 + (150 + 20 * k) * std::cos(t)),
                                               *y - static_cast<int>(360 + (80 + 15 * k) * std::sin(2 * t))));
      }
      ++score.detected;
      if (nearest <= 15) ++score.on_a_fish;
      sum += nearest;
    }
    at = next;
  }
  if (score.detected) score.mean_px = sum / score.detected;
  return score;
}

void BM_ShippedTrackerAgainstThreshold(benchmark::State& state) {
  const testing::TempDir dir;
  const stdfs::path local = ZORVELA_TEST_LOCAL_DIR;
  std::string classifier;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(local / "fishmodels", ec))
    if (e.path().extension() == ".keras") classifier = e.path().filename().string();
  if (classifier.empty() || !stdfs::is_regular_file(local / "detectors" / dc::ZFD2R1_MODEL_FILE, ec)) {
    state.SkipWithError("the product's model files are not installed");
    return;
  }
  const std::string light_file = light_detector();
  std::optional<dc::ModelIntegrityTable> light_table;
  if (!light_file.empty()) light_table = candidate_models(local, light_file, dir / "light");
  const int frames = 60;
  const auto video = dir / "clip.avi";
  write_school_clip(video, frames);
  json::Value task = {{"video_ident", "clip"},        {"project_ident", "bench"},
                      {"keras1", classifier},         {"ramka", "30:20:40:60"},
                      {"video_path", video.string()}, {"experiment_scenario_id", "legacy_custom"},
                      {"detector_device", "cpu"}};
  stdfs::create_directories(dir / "job");
  testing::write_text(dir / "job" / zorvela::job_folder::kTaskFile, json::dumps(task));

  char old[4096];
  if (!::getcwd(old, sizeof old)) {
    state.SkipWithError("cannot enter the job folder");
    return;
  }
  const auto track = dir / "tracks" / "bench" / "clip.track";
  // Every tracker run's track, to be the same whatever ran and in what order.
  std::string first_track;
  bool same_tracks = true;
  TrackScore shipped_track, light_track;
  BlobScore threshold_score, python_score;
  RunFigures shipped, light;
  Rounds rounds;
  // As a user's run goes, and with every view of every frame through the network (views
  // whose pixels did not change since the detector's last frame are taken
  // from that frame as a user's run goes): the same tracks every way.
  auto run = [&](bool with_light, bool every_view) {
    if (::chdir(dir.str().c_str()) != 0) return -1.0;
    if (every_view) ::setenv("ZORVELA_DETECTOR_VIEW_REUSE", "0", 1);
    sidepair_tracker::TrackerOptions options;
    options.fish_dir = with_light ? (dir / "light").string() : local.string();
    if (with_light) options.integrity = light_table;
    std::ostringstream sink;
    auto* saved = std::cout.rdbuf(sink.rdbuf());
    const double run_started = tracker_timing::monotonic_seconds();
    int code = sidepair_tracker::run_tracker(
        {"sidepair_tracker", (dir / "job" / zorvela::job_folder::kTaskFile).string(), "server"}, options);
    const double seconds = tracker_timing::monotonic_seconds() - run_started;
    std::cout.rdbuf(saved);
    ::unsetenv("ZORVELA_DETECTOR_VIEW_REUSE");
    if (::chdir(old) != 0 || code != 0) return -1.0;
    if (!with_light) {
      const std::string text = testing::read_text(track);
      if (first_track.empty()) first_track = text;
      same_tracks = same_tracks && !text.empty() && text == first_track;
    }
    return frames / seconds;
  };
  std::vector<Side> sides = {{"decode_fps", [&] { return decoding_fps(video); }},
                             {"threshold_fps",
                              [&] {
                                const int threads = cv::getNumThreads();
                                cv::setNumThreads(1);
                                std::vector<std::vector<std::array<double, 2>>> found;
                                found.reserve(frames);
                                const double started = tracker_timing::monotonic_seconds();
                                cv::VideoCapture capture(video.string());
                                cv::Mat frame, grey, mask;
                                while (capture.read(frame))
                                  found.push_back(real_footage::threshold_blobs(frame, {}, grey, mask));
                                const double fps =
                                    static_cast<double>(found.size()) / (tracker_timing::monotonic_seconds() - started);
                                cv::setNumThreads(threads);
                                threshold_score = {};
                                for (std::size_t n = 0; n < found.size(); ++n)
                                  add_frame(threshold_score, static_cast<int>(n), found[n], {});
                                return fps;
                              }},
                             {"python_threshold_fps", [&] { return python_threshold_fps(video, {}, python_score); }},
                             {"every_view_fps",
                              [&] {
                                const double fps = run(false, true);
                                if (fps > 0) rounds.add("every_view_loop_fps", run_figures(dir / "job").loop_fps);
                                return fps;
                              }},
                             {"tracker_fps", [&] {
                                const double fps = run(false, false);
                                if (fps <= 0) return fps;
                                shipped = run_figures(dir / "job");
                                shipped_track = score_school_track(testing::read_text(track));
                                rounds.add("loop_fps", shipped.loop_fps);
                                // What the run takes outside its frames: start-up (the detector and
                                // classifier loaded, the video opened) and the end of the run.
                                rounds.add("outside_loop_ms", frames / fps * 1000.0 - shipped.loop_ms);
                                return fps;
                              }}};
  if (light_table)
    sides.push_back({"light_fps", [&] {
                       const double fps = run(true, false);
                       if (fps <= 0) return fps;
                       light = run_figures(dir / "job");
                       light_track = score_school_track(testing::read_text(track));
                       rounds.add("light_loop_fps", light.loop_fps);
                       return fps;
                     }});
  for (auto _ : state) {
    if (!run_rounds(sides, bench_rounds(), rounds)) {
      state.SkipWithError("tracker run failed");
      return;
    }
  }
  // The warm-up runs' extra figures are left out, as their rates are.
  for (const char* name : {"every_view_loop_fps", "loop_fps", "outside_loop_ms", "light_loop_fps"}) {
    auto found = rounds.samples.find(name);
    if (found != rounds.samples.end() && found->second.size() > 1) found->second.erase(found->second.begin());
  }
  const double decode_fps = rounds.median("decode_fps"), threshold_fps = rounds.median("threshold_fps"),
               tracker_fps = rounds.median("tracker_fps"), every_view_fps = rounds.median("every_view_fps");
  state.counters["rounds"] = bench_rounds();
  rounds.put(state, "decode_fps");
  rounds.put(state, "threshold_fps");
  rounds.put(state, "tracker_fps");
  state.counters["tracker_to_decode"] = tracker_fps / decode_fps;
  state.counters["tracker_to_threshold"] = tracker_fps / threshold_fps;
  rounds.put(state, "loop_fps");
  // The frame loop alone (start-up and the end of the run left out) against the baseline, which has no start-up.
  state.counters["loop_to_threshold"] = rounds.median("loop_fps") / threshold_fps;
  rounds.put(state, "outside_loop_ms");
  rounds.put(state, "every_view_fps");
  state.counters["every_view_to_threshold"] = every_view_fps / threshold_fps;
  rounds.put(state, "every_view_loop_fps");
  state.counters["tracker_to_every_view"] = tracker_fps / every_view_fps;
  state.counters["same_tracks"] = same_tracks ? 1 : 0;
  // The tracked positions against the clip's fish.
  state.counters["frames_detected"] = shipped_track.detected;
  state.counters["frames_on_a_fish"] = shipped_track.on_a_fish;
  state.counters["px_to_fish"] = shipped_track.mean_px;
  state.counters["on_a_fish"] = frames ? static_cast<double>(shipped_track.on_a_fish) / frames : 0.0;
  // The plain Python OpenCV threshold tracker beside the baseline here and the tracker.
  const double python_fps = rounds.median("python_threshold_fps");
  rounds.put(state, "python_threshold_fps");
  state.counters["threshold_to_python"] = threshold_fps / python_fps;
  state.counters["tracker_to_python"] = tracker_fps / python_fps;
  state.counters["loop_to_python"] = rounds.median("loop_fps") / python_fps;
  state.counters["threshold_recall"] = threshold_score.recall();
  state.counters["threshold_precision"] = threshold_score.precision();
  state.counters["python_recall"] = python_score.recall();
  state.counters["python_precision"] = python_score.precision();
  state.counters["python_tracks_on_a_fish"] = python_score.on_a_fish();
  put_load(state);
  if (light_table) {
    const double light_fps = rounds.median("light_fps");
    rounds.put(state, "light_fps");
    state.counters["light_to_decode"] = light_fps / decode_fps;
    state.counters["light_to_threshold"] = light_fps / threshold_fps;
    rounds.put(state, "light_loop_fps");
    state.counters["light_loop_to_threshold"] = rounds.median("light_loop_fps") / threshold_fps;
    state.counters["light_frames_detected"] = light_track.detected;
    state.counters["light_frames_on_a_fish"] = light_track.on_a_fish;
    state.counters["light_px_to_fish"] = light_track.mean_px;
    std::cout << "light stages: " << light.stages << "\n";
  }
  // The tracker's own per-stage means of its last run, to see where a frame's time goes.
  state.SetLabel(shipped.stages);
}
BENCHMARK(BM_ShippedTrackerAgainstThreshold)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
