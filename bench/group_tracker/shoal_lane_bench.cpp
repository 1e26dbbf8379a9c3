// The adult shoal lane (the identity runtime's detection pass, then the job
// driver's school link with its settings) beside a plain threshold tracker
// written here: adaptive threshold and contours on one thread with settings
// picked once on the first frame, greedy nearest-neighbour linking. Both run
// on the real eight guppies (the outside tracker's positions and identities
// as reference, matched within half a body length) and on a generated
// eight-fish school with the count given; recall, precision, switches, IDF1
// and time per frame (wall and processor) of both, and the lane's figures as ratios to the
// baseline's, in one run, with the identity audit's reliability score and
// publication gate on the lane's track. On the guppies the whole job is also
// timed through the driver's launch line. With ZORVELA_BENCH_IDENTITY_MODEL
// naming other identity network files (separated by ':'), the lane runs once
// more with each and their figures are printed beside the shipped network's
// (counters "cand_" for the first, "cand2_", "cand3_", ... for the others).
// ZORVELA_BENCH_LARVAE_SEEDS picks the crowded larvae's seeds and
// ZORVELA_BENCH_SCHOOL_SEEDS the generated school's; the dish made to look
// like a real one runs on its tuning and its validation seeds, and its
// set made like the real fourteen larvae's frames on the validation seeds.
// The real larvae's first hundred frames (ZORVELA_REAL_DATA_DIR/larvae-14)
// run through the desktop's shoal scenario against their data set's own
// threshold tracker's rows.
// With ZORVELA_BENCH_KEEP_OUTPUTS naming a folder, each lane run's detections
// file and published track are copied there (named by clip), so two builds'
// outputs can be compared byte for byte.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "../python_threshold_tracker.h"
#include "base/job_folder.h"
#include "base/process.h"
#include "dedor_identity_runtime/runtime.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"
#include "real_footage.h"
#include "scene_support.h"
#include "testing/support.h"
#include "video_track_driver/school_link.h"

namespace gt = zorvela::group_tracker;
namespace sc = zorvela::group_tracker::scene;
namespace di = zorvela::dedor_identity;
namespace rf = zorvela::real_footage;
namespace vtd = zorvela::video_track_driver;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Processor time of the whole process (every thread), in seconds: the lane's
// pools spread its work over many cores while the baseline runs on one.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Side {
  gt::IdentityScore score;
  double ms_per_frame = 0;
  double cpu_ms_per_frame = 0;  // processor time
  // The identity audit's figures on the published track: its reliability
  // score and its publication gate (0 blocked, 1 caution, 2 pass).
  double reliability = 0, gate = 0;
};

void read_audit(const Value& doc, Side& side) {
  const Value& qc = zorvela::json::member(doc, "nativeIdentityContinuityQc");
  if (!qc.is_object()) return;
  side.reliability = qc.value("overallReliabilityScore", 0.0);
  const std::string status = qc["publicationGate"].value("status", "");
  side.gate = status == "pass" ? 2 : status == "caution" ? 1 : 0;
}

// ---- the baseline -------------------------------------------------------

struct BaselineSettings {
  int block = 51;
  double offset = 15;
  bool dark = true, bright = false;  // which side of the neighbourhood's mean a fish lies
  double min_area = 20, max_area = 1e9;
  double gate = 100;  // linking reach, pixels
};

struct Blob {
  double x, y, area;
};

void threshold_blobs(const cv::Mat& frame, const BaselineSettings& s, double max_area, cv::Mat& grey, cv::Mat& dark,
                     cv::Mat& bright, std::vector<std::vector<cv::Point>>& contours, std::vector<Blob>& out) {
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  if (s.dark)
    cv::adaptiveThreshold(grey, dark, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY_INV, s.block, s.offset);
  if (s.bright)
    cv::adaptiveThreshold(grey, bright, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, s.block, -s.offset);
  if (s.dark && s.bright) cv::bitwise_or(dark, bright, dark);
  cv::findContours(s.dark ? dark : bright, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  out.clear();
  for (const auto& c : contours) {
    const cv::Moments m = cv::moments(c);
    if (m.m00 < s.min_area || m.m00 > max_area) continue;
    out.push_back({m.m10 / m.m00, m.m01 / m.m00, m.m00});
  }
}

// The settings whose blob count on the first frame comes nearest the count,
// the stricter offset first among equals; the area band and the linking
// reach follow from the size of the blobs found.
BaselineSettings pick_settings(const cv::Mat& first, int fish) {
  cv::Mat grey, dark, bright;
  std::vector<std::vector<cv::Point>> contours;
  std::vector<Blob> blobs;
  const double frame_cap = 0.02 * first.rows * first.cols;
  BaselineSettings best;
  std::vector<Blob> best_blobs;
  int best_miss = 1 << 30;
  for (int block : {25, 51, 101})
    for (double offset : {35.0, 25.0, 18.0, 12.0, 8.0})
      for (int side = 0; side < 3; ++side) {
        BaselineSettings s;
        s.block = block;
        s.offset = offset;
        s.dark = side != 1;
        s.bright = side != 0;
        threshold_blobs(first, s, frame_cap, grey, dark, bright, contours, blobs);
        const int miss = std::abs(static_cast<int>(blobs.size()) - fish);
        if (miss < best_miss) best = s, best_miss = miss, best_blobs = blobs;
      }
  std::vector<double> areas;
  for (const auto& b : best_blobs) areas.push_back(b.area);
  std::sort(areas.begin(), areas.end());
  const double median = areas.empty() ? 100.0 : areas[areas.size() / 2];
  best.min_area = std::max(20.0, 0.3 * median);
  best.max_area = std::min(frame_cap, 4.0 * (areas.empty() ? median : areas.back()));
  best.gate = 8.0 * std::sqrt(median);
  return best;
}

// Greedy nearest-neighbour linking: every frame the closest identity and
// blob pairs within the reach are taken first; blobs left over start
// identities until the count is reached.
Side run_baseline(const std::string& video, int fish, const std::vector<gt::ScoredPoint>& truth, double radius,
                  int full_frames, int frame_offset) {
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  // The settings are the clip's, as a user sets them once before a run:
  // picked on the first frame outside the timing.
  BaselineSettings settings;
  {
    cv::VideoCapture probe(video);
    cv::Mat first;
    if (probe.read(first)) settings = pick_settings(first, fish);
  }
  const auto t0 = Clock::now();
  const double cpu0 = process_cpu_seconds();
  cv::VideoCapture capture(video);
  cv::Mat frame, grey, dark, bright;
  std::vector<std::vector<cv::Point>> contours;
  std::vector<Blob> blobs;
  struct Id {
    std::string name;
    double x, y;
  };
  std::vector<Id> ids;
  std::vector<gt::ScoredPoint> points;
  std::vector<std::tuple<double, std::size_t, std::size_t>> pairs;
  std::int64_t frames = 0;
  for (; capture.read(frame); ++frames) {
    threshold_blobs(frame, settings, settings.max_area, grey, dark, bright, contours, blobs);
    pairs.clear();
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::size_t b = 0; b < blobs.size(); ++b) {
        const double d = std::hypot(ids[i].x - blobs[b].x, ids[i].y - blobs[b].y);
        if (d <= settings.gate) pairs.emplace_back(d, i, b);
      }
    std::sort(pairs.begin(), pairs.end());
    std::vector<char> id_used(ids.size(), 0), blob_used(blobs.size(), 0);
    for (const auto& [d, i, b] : pairs) {
      if (id_used[i] || blob_used[b]) continue;
      id_used[i] = blob_used[b] = 1;
      ids[i].x = blobs[b].x;
      ids[i].y = blobs[b].y;
      points.push_back({frames + frame_offset, ids[i].name, blobs[b].x, blobs[b].y});
    }
    for (std::size_t b = 0; b < blobs.size(); ++b)
      if (!blob_used[b] && static_cast<int>(ids.size()) < fish) {
        ids.push_back({"b" + std::to_string(ids.size()), blobs[b].x, blobs[b].y});
        points.push_back({frames + frame_offset, ids.back().name, blobs[b].x, blobs[b].y});
      }
  }
  Side side;
  side.ms_per_frame = 1000.0 * seconds_since(t0) / static_cast<double>(std::max<std::int64_t>(1, frames));
  side.cpu_ms_per_frame =
      1000.0 * (process_cpu_seconds() - cpu0) / static_cast<double>(std::max<std::int64_t>(1, frames));
  cv::setNumThreads(threads);
  side.score = gt::score_identities(truth, points, radius, full_frames);
  return side;
}

// ---- the shoal lane -----------------------------------------------------

stdfs::path shipped_identity_model() {
  return stdfs::path(ZORVELA_TEST_SOURCE_DIR) / "models" / "detectors" / di::ENCODER_FILE_NAME;
}

// The non-empty items of an environment variable's list, maybe none.
std::vector<std::string> env_list(const char* name, char separator) {
  const char* env = std::getenv(name);
  std::vector<std::string> out;
  std::istringstream list(env ? env : "");
  for (std::string item; std::getline(list, item, separator);)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Other identity networks to run the lane with, maybe none.
std::vector<std::string> candidate_identity_models() { return env_list("ZORVELA_BENCH_IDENTITY_MODEL", ':'); }

// Copies a lane run's detections file and track (and a generated scene's
// truth) into ZORVELA_BENCH_KEEP_OUTPUTS, if set.
void keep_outputs(const stdfs::path& video, const stdfs::path& detections, const stdfs::path& track) {
  const char* env = std::getenv("ZORVELA_BENCH_KEEP_OUTPUTS");
  if (!env || !*env) return;
  const stdfs::path to(env);
  stdfs::create_directories(to);
  const std::string stem = video.stem().string();
  stdfs::copy_file(detections, to / (stem + ".detections.csv"), stdfs::copy_options::overwrite_existing);
  stdfs::copy_file(track, to / (stem + ".track"), stdfs::copy_options::overwrite_existing);
  // A generated scene's truth lies beside its clip.
  const stdfs::path truth = video.parent_path() / (stem + ".truth.json");
  if (stdfs::exists(truth))
    stdfs::copy_file(truth, to / (stem + ".truth.json"), stdfs::copy_options::overwrite_existing);
}

// The task the desktop's shoal scenario hands the job for a clip of `fish`
// fish, the arena the whole frame.
Value shoal_task(const std::string& video, int fish, const char* scientific_profile = nullptr) {
  cv::VideoCapture probe(video);
  const int width = static_cast<int>(probe.get(cv::CAP_PROP_FRAME_WIDTH));
  const int height = static_cast<int>(probe.get(cv::CAP_PROP_FRAME_HEIGHT));
  probe.release();
  const Value record = {{"schema", "zorvela-arena-validation-v2"},
                        {"status", "confirmed"},
                        {"confirmed_by", "agent"},
                        {"method", "agent_sparse_whole_video_preflight"},
                        {"confirmed_at", "bench"},
                        {"source_geometry", {{"width_px", width}, {"height_px", height}}},
                        {"arena_rect_percent", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}};
  Value task = {{"video_path", video},
                {"expected_animal_count", fish},
                {"ramka", "0:0:100:100"},
                {"tracking_arena_validation_json", record},
                {"tracking_subject_mode", "school"},
                {"experiment_scenario_id", "adult_dedor_side"},
                {"project_ident", "bench"},
                {"video_ident", "clip"}};
  // A profile that films from above tells the detector touching animals lie side by side.
  if (scientific_profile) task["scientific_profile_id"] = scientific_profile;
  return task;
}

// The lane's two steps as the job driver calls them: the detection pass into
// <v2>/tracks/<project>/<video>.detections.csv, its rows read as they are
// written, then the school link with the lane's settings on those rows. The observed rows of the published track,
// frames from 1.
Side run_lane(const stdfs::path& dir, const std::string& video, int fish, const std::vector<gt::ScoredPoint>& truth,
              double radius, int full_frames, double* link_share = nullptr, Value* task_out = nullptr,
              const stdfs::path& identity_model = shipped_identity_model(), const char* scientific_profile = nullptr) {
  // One runtime folder per network file, so two networks never share a copy.
  const stdfs::path fish_root =
      identity_model == shipped_identity_model()
          ? dir / "fish"
          : dir / ("fish-candidate-" + std::to_string(std::hash<std::string>{}(identity_model.string())));
  stdfs::create_directories(fish_root / "detectors");
  const stdfs::path model = fish_root / "detectors" / di::ENCODER_FILE_NAME;
  if (!stdfs::exists(model)) stdfs::copy_file(identity_model, model);
  const Value task = shoal_task(video, fish, scientific_profile);
  if (task_out) *task_out = task;
  const stdfs::path v2 = dir / "v2";
  stdfs::create_directories(v2 / "tracks" / "bench");
  const auto t0 = Clock::now();
  const double cpu0 = process_cpu_seconds();
  di::RunRequest request;
  request.task_data = task;
  request.fish_root = fish_root.string();
  request.detections_path = (v2 / "tracks" / "bench" / "clip.detections.csv").string();
  const Value run = di::run_native_school_identity_video(request);
  const auto t1 = Clock::now();
  const Value linked = vtd::run_native_school_tracking_link(task, dir / zorvela::job_folder::kStatusFile, v2);
  const double total = seconds_since(t0);
  const double cpu = process_cpu_seconds() - cpu0;
  if (link_share) *link_share = seconds_since(t1) / total;
  if (linked.is_null()) throw std::runtime_error("the school link published no track");
  const Value doc = zorvela::json::load_file(linked["track_artifact_path"].get<std::string>());
  if (identity_model == shipped_identity_model())
    keep_outputs(video, request.detections_path, linked["track_artifact_path"].get<std::string>());
  const std::vector<gt::ScoredPoint> points = gt::valid_track_points(doc);
  Side side;
  side.ms_per_frame = 1000.0 * total / std::max(1.0, run["frames"].get<double>());
  side.cpu_ms_per_frame = 1000.0 * cpu / std::max(1.0, run["frames"].get<double>());
  side.score = gt::score_identities(truth, points, radius, full_frames);
  read_audit(doc, side);
  return side;
}

// The launch line's scratch installation under dir with the task written
// into its job folder: the options that start it.
zorvela::proc::SpawnOptions launch_line(const stdfs::path& dir, const Value& lane_task) {
  const stdfs::path local = dir / "install" / "v2" / "local", fish = dir / "install" / "fish";
  const stdfs::path job = dir / "install" / "jobs" / "shoal";
  stdfs::create_directories(local);
  stdfs::create_directories(fish);
  stdfs::create_directories(job);
  // Every compiled module, as an installation holds them: the driver binds
  // its neighbours' operations when it loads.
  const stdfs::path built = ZORVELA_TEST_LOCAL_DIR;
  for (const auto& e : stdfs::directory_iterator(built)) {
    const std::string name = e.path().filename().string();
    if (name.find(".cpython") != std::string::npos && name.ends_with(".so"))
      stdfs::create_symlink(e.path(), local / name);
  }
  stdfs::create_directory_symlink(built / "lib", local / "lib");
  stdfs::create_directory_symlink(built / "detectors", fish / "detectors");
  Value task = lane_task;
  task["tracking_arena_validation_json"] = zorvela::json::dumps(lane_task["tracking_arena_validation_json"]);
  zorvela::testing::write_text(job / zorvela::job_folder::kTaskFile, zorvela::json::dumps(task));
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, "-c", "import video_track_driver as d; raise SystemExit(d.main())",
            std::string(zorvela::job_folder::kTaskFile), "server"};
  o.env["PYTHONPATH"] = local.string();
  o.env["ZORVELA_SCIENTIFIC_GPU_LOCK_DIR"] = (dir / "install" / "locks").string();
  o.cwd = job.string();
  return o;
}

// The whole job as the desktop starts it: the driver's launch line in its own
// process with the task file and "server", in a scratch installation (the
// built driver module, the shipped detectors). Time per frame, and the
// published track scored like the lane's.
Side run_launch_line(const stdfs::path& dir, const Value& lane_task, const std::vector<gt::ScoredPoint>& truth,
                     double radius, int full_frames) {
  const zorvela::proc::SpawnOptions o = launch_line(dir, lane_task);
  const stdfs::path job = o.cwd;
  Value task = lane_task;
  const auto t0 = Clock::now();
  const auto r = zorvela::proc::run(o, std::chrono::minutes(20));
  const double total = seconds_since(t0);
  if (r.exit_code != 0 || r.timed_out) throw std::runtime_error("the driver's launch line failed: " + r.err);
  const Value status = zorvela::json::load_file((job / zorvela::job_folder::kStatusFile).string());
  const stdfs::path track = dir / "install" / "v2" / "tracks" / task["project_ident"].get<std::string>() /
                            (task["video_ident"].get<std::string>() + ".track");
  Side side;
  side.ms_per_frame = 1000.0 * total / std::max(1.0, status["frames"].get<double>());
  side.score = gt::score_identities(truth, gt::valid_track_points(zorvela::json::load_file(track.string())), radius,
                                    full_frames);
  return side;
}

// The mean figures of several clips (switches summed).
// ZORVELA_BENCH_ROUNDS timed rounds of each side (3 unless set, at least 1).
int bench_rounds() { return zorvela::testing::bench_rounds(3); }

// The round with the median wall time (its processor time and scores with it).
// The plain Python OpenCV threshold tracker (one thread, nearest
// assignment, no reach and no count) over the clip with the settings the
// baseline picks on its first frame; ms_per_frame its own, negative when it
// could not run (the baseline picked bright fish, which it does not look for).
Side run_python(const std::string& video, const std::vector<gt::ScoredPoint>& truth, double radius, int full_frames,
                int frame_offset, int fish) {
  Side side;
  side.ms_per_frame = -1;
  cv::VideoCapture capture(video);
  cv::Mat first;
  if (!capture.read(first)) return side;
  const BaselineSettings s = pick_settings(first, fish);
  if (!s.dark || s.bright) return side;
  const auto run = zorvela::bench::run_python_threshold_tracker(video, s.block, s.offset, s.min_area, s.max_area);
  if (!run || run->fps <= 0) return side;
  std::vector<gt::ScoredPoint> points;
  for (std::size_t n = 0; n < run->tracks.size(); ++n)
    for (std::size_t i = 0; i < run->tracks[n].size(); ++i)
      points.push_back({static_cast<std::int64_t>(n) + frame_offset, "p" + std::to_string(i), run->tracks[n][i][0],
                        run->tracks[n][i][1]});
  side.ms_per_frame = 1000.0 / run->fps;
  side.score = gt::score_identities(truth, points, radius, full_frames);
  return side;
}

void report_python(benchmark::State& state, const Side& python, const Side& base) {
  if (python.ms_per_frame <= 0) {
    state.counters["python_ran"] = 0;
    return;
  }
  state.counters["python_ran"] = 1;
  state.counters["python_recall"] = python.score.coverage;
  state.counters["python_precision"] = python.score.precision;
  state.counters["python_idf1"] = python.score.idf1;
  state.counters["python_ms_per_frame"] = python.ms_per_frame;
  // Above 1: the baseline is quicker than the script.
  state.counters["base_to_python_speed"] = python.ms_per_frame / std::max(1e-9, base.ms_per_frame);
}

Side median_round(std::vector<Side> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Side& a, const Side& b) { return a.ms_per_frame < b.ms_per_frame; });
  return rounds[rounds.size() / 2];
}

Side mean_side(const std::vector<Side>& sides) {
  Side m;
  m.gate = 2;  // the strictest clip's gate
  const double n = static_cast<double>(std::max<std::size_t>(1, sides.size()));
  for (const auto& s : sides) {
    m.score.coverage += s.score.coverage / n;
    m.score.precision += s.score.precision / n;
    m.score.idf1 += s.score.idf1 / n;
    m.score.switches += s.score.switches;
    m.ms_per_frame += s.ms_per_frame / n;
    m.cpu_ms_per_frame += s.cpu_ms_per_frame / n;
    m.reliability += s.reliability / n;
    m.gate = std::min(m.gate, s.gate);
  }
  return m;
}

void report(benchmark::State& state, const Side& lane, const Side& base, const std::vector<Side>& candidates = {}) {
  auto put = [&](const std::string& who, const Side& s) {
    state.counters[who + "_recall"] = s.score.coverage;
    state.counters[who + "_precision"] = s.score.precision;
    state.counters[who + "_switches"] = static_cast<double>(s.score.switches);
    state.counters[who + "_idf1"] = s.score.idf1;
    state.counters[who + "_ms_per_frame"] = s.ms_per_frame;
    state.counters[who + "_cpu_ms_per_frame"] = s.cpu_ms_per_frame;
  };
  put("lane", lane);
  put("base", base);
  state.counters["lane_audit_reliability"] = lane.reliability;
  state.counters["lane_publication_gate"] = lane.gate;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string who = i == 0 ? "cand" : "cand" + std::to_string(i + 1);
    put(who, candidates[i]);
    state.counters["idf1_" + who + "_to_lane"] = candidates[i].score.idf1 / std::max(1e-9, lane.score.idf1);
  }
  state.counters["idf1_lane_to_base"] = lane.score.idf1 / std::max(1e-9, base.score.idf1);
  state.counters["recall_lane_to_base"] = lane.score.coverage / std::max(1e-9, base.score.coverage);
  state.counters["time_lane_to_base"] = lane.ms_per_frame / std::max(1e-9, base.ms_per_frame);
  state.counters["cpu_lane_to_base"] = lane.cpu_ms_per_frame / std::max(1e-9, base.cpu_ms_per_frame);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  // The instruction set the run had: the lane's pools and the baseline's
  // one thread scale differently with it.
  state.counters["isa_avx2"] = __builtin_cpu_supports("avx2") ? 1 : 0;
  state.counters["isa_avx512f"] = __builtin_cpu_supports("avx512f") ? 1 : 0;
  state.counters["isa_avx512vnni"] = __builtin_cpu_supports("avx512vnni") ? 1 : 0;
}

// The outside tracker's rows: frame (from 0), identity, position, length.
std::vector<gt::ScoredPoint> guppy_reference(int frame_offset) {
  std::ifstream in(stdfs::path(rf::guppies_folder()) / "positions.csv");
  std::string line;
  std::getline(in, line);
  std::vector<gt::ScoredPoint> out;
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream row(line);
    std::int64_t frame = 0, fish = 0;
    double x = 0, y = 0, length = 0;
    if (row >> frame >> fish >> x >> y >> length)
      out.push_back({frame + frame_offset, "guppy_" + std::to_string(fish), x, y, length / 2.0});
  }
  return out;
}

void BM_ShoalLaneVsThresholdRealGuppies(benchmark::State& state) {
  if (!rf::guppies_present()) {
    state.SkipWithError(("no real footage in " + rf::guppies_folder()).c_str());
    return;
  }
  zorvela::testing::TempDir dir;
  const std::string video = (stdfs::path(rf::guppies_folder()) / "guppies-8.mp4").string();
  // The lane numbers frames from 1, the reference and the baseline from 0.
  const auto truth = guppy_reference(1);
  Side lane, base, launch, python;
  std::vector<Side> cands;
  double link_share = 0;
  Value task;
  const auto candidates = candidate_identity_models();
  for (auto _ : state) {
    lane = run_lane(dir.path(), video, 8, truth, 0.0, 8, &link_share, &task);
    base = run_baseline(video, 8, truth, 0.0, 8, 1);
    python = run_python(video, truth, 0.0, 8, 1, 8);
    launch = run_launch_line(dir.path(), task, truth, 0.0, 8);
    cands.clear();
    for (const auto& c : candidates)
      cands.push_back(run_lane(dir.path(), video, 8, truth, 0.0, 8, nullptr, nullptr, c));
  }
  report(state, lane, base, cands);
  report_python(state, python, base);
  state.counters["lane_link_share"] = link_share;
  state.counters["launch_ms_per_frame"] = launch.ms_per_frame;
  state.counters["launch_recall"] = launch.score.coverage;
  state.counters["launch_idf1"] = launch.score.idf1;
  state.counters["time_launch_to_base"] = launch.ms_per_frame / std::max(1e-9, base.ms_per_frame);
}
BENCHMARK(BM_ShoalLaneVsThresholdRealGuppies)->Iterations(1)->Unit(benchmark::kSecond);

// A generated scene's truth, matched within half a body length, frames from 1
// (the lane counts frames from 1).
std::vector<gt::ScoredPoint> scene_reference(const sc::Scene& scene) {
  return sc::read_truth_within_half_length(scene.truth, 1);
}

// The school's scenes: the generator's own seed, or one scene for each seed
// ZORVELA_BENCH_SCHOOL_SEEDS lists (separated by ','), to check a change on
// more scenes.
void BM_ShoalLaneVsThresholdGeneratedSchool8(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  std::vector<sc::Scene> scenes;
  const std::vector<std::string> seeds = env_list("ZORVELA_BENCH_SCHOOL_SEEDS", ',');
  if (seeds.empty())
    scenes.push_back(sc::make_scene(dir.path(), "school8",
                                    {"--fish", "8", "--frames", "300", "--width", "1280", "--height", "720"}));
  for (const std::string& seed : seeds)
    scenes.push_back(
        sc::make_scene(dir.path(), "school8-" + seed,
                       {"--fish", "8", "--frames", "300", "--width", "1280", "--height", "720", "--seed", seed}));
  std::vector<Side> lanes, bases;
  const auto candidates = candidate_identity_models();
  std::vector<std::vector<Side>> cands(candidates.size());
  for (auto _ : state) {
    lanes.clear();
    bases.clear();
    for (auto& c : cands) c.clear();
    for (const auto& scene : scenes) {
      const auto truth = scene_reference(scene);
      lanes.push_back(run_lane(dir.path(), scene.video, 8, truth, 0.0, 0));
      bases.push_back(run_baseline(scene.video, 8, truth, 0.0, 0, 1));
      for (std::size_t i = 0; i < candidates.size(); ++i)
        cands[i].push_back(run_lane(dir.path(), scene.video, 8, truth, 0.0, 0, nullptr, nullptr, candidates[i]));
    }
  }
  std::vector<Side> cand;
  for (const auto& c : cands) cand.push_back(mean_side(c));
  report(state, mean_side(lanes), mean_side(bases), cand);
}
BENCHMARK(BM_ShoalLaneVsThresholdGeneratedSchool8)->Iterations(1)->Unit(benchmark::kSecond);

// A larger school for a whole minute: 16 adult fish swimming freely as in
// the session scene (school_scene.py --session) in 1280 x 720 over 1800
// frames (30 fps), the count given; the lane's cost grows with fish times
// frames, the baseline's mostly with the frames. (On the generator's planned
// paths 16 fish share overlapping circles, where neither side keeps them.)
void BM_ShoalLaneVsThresholdGeneratedSchool16(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "school16",
                                    {"--session", "--fish", "16", "--minutes", "1", "--width", "1280", "--height",
                                     "720", "--merge-px", "10", "--seed", "1"});
  Side lane, base;
  for (auto _ : state) {
    const auto truth = scene_reference(scene);
    lane = run_lane(dir.path(), scene.video, 16, truth, 0.0, 0);
    base = run_baseline(scene.video, 16, truth, 0.0, 0, 1);
  }
  report(state, lane, base);
}
BENCHMARK(BM_ShoalLaneVsThresholdGeneratedSchool16)->Iterations(1)->Unit(benchmark::kSecond);

// The crowded scenes' seeds: 3 and 4, or those ZORVELA_BENCH_LARVAE_SEEDS
// lists (separated by ','), to check a change on more scenes.
std::vector<std::string> larvae_seeds() {
  std::vector<std::string> out = env_list("ZORVELA_BENCH_LARVAE_SEEDS", ',');
  if (out.empty()) out = {"3", "4"};
  return out;
}

// The profile of a dish filmed from above, as a scenario package names it.
constexpr const char* kDishProfile = "larva-top-shoal-v1";

// A crowded dish at the scale of a real larval school: 14 larvae about 25 px
// long in 524 x 338, dark on a bright floor, swimming in bouts and touching
// or crossing in most frames; two seeds unless told otherwise.
void BM_ShoalLaneVsThresholdCrowdedLarvae(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  std::vector<sc::Scene> scenes;
  for (const std::string& seed : larvae_seeds())
    scenes.push_back(sc::make_scene(dir.path(), "larvae" + seed,
                                    {"--crowded", "--fish", "14", "--frames", "300", "--width", "524", "--height",
                                     "338", "--merge-px", "5", "--seed", seed}));
  std::vector<Side> lanes, bases, pythons;
  const auto candidates = candidate_identity_models();
  std::vector<std::vector<Side>> cands(candidates.size());
  const int rounds = bench_rounds();
  std::map<std::string, double> low, high;  // each side's quickest and slowest round of any seed
  for (auto _ : state) {
    lanes.clear();
    bases.clear();
    pythons.clear();
    for (auto& c : cands) c.clear();
    for (const auto& scene : scenes) {
      const auto truth = scene_reference(scene);
      const auto lane = [&] {
        return run_lane(dir.path(), scene.video, 14, truth, 0.0, 0, nullptr, nullptr, shipped_identity_model(),
                        kDishProfile);
      };
      // A 300-frame baseline run measured once swung by a third between
      // runs on a quiet machine: each side runs once untimed, then in
      // alternated rounds, and counts with its median round.
      run_baseline(scene.video, 14, truth, 0.0, 0, 1);
      std::vector<Side> lane_rounds, base_rounds, python_rounds;
      for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) lane_rounds.push_back(lane());
        base_rounds.push_back(run_baseline(scene.video, 14, truth, 0.0, 0, 1));
        python_rounds.push_back(run_python(scene.video, truth, 0.0, 0, 1, 14));
        if (r % 2 == 1) lane_rounds.push_back(lane());
      }
      pythons.push_back(median_round(python_rounds));
      for (const auto& [who, sides] : {std::pair{"lane", &lane_rounds}, std::pair{"base", &base_rounds}})
        for (const auto& x : *sides) {
          double& lo = low[who];
          double& hi = high[who];
          lo = lo == 0 ? x.ms_per_frame : std::min(lo, x.ms_per_frame);
          hi = std::max(hi, x.ms_per_frame);
        }
      lanes.push_back(median_round(lane_rounds));
      bases.push_back(median_round(base_rounds));
      for (std::size_t i = 0; i < candidates.size(); ++i)
        cands[i].push_back(
            run_lane(dir.path(), scene.video, 14, truth, 0.0, 0, nullptr, nullptr, candidates[i], kDishProfile));
    }
  }
  std::vector<Side> cand;
  for (const auto& c : cands) cand.push_back(mean_side(c));
  report(state, mean_side(lanes), mean_side(bases), cand);
  // Only when the script could run on every scene.
  bool every_scene = !pythons.empty();
  for (const auto& p : pythons) every_scene = every_scene && p.ms_per_frame > 0;
  report_python(state, every_scene ? mean_side(pythons) : Side{{}, -1}, mean_side(bases));
  state.counters["rounds"] = rounds;
  for (const auto& [who, ms] : low) state.counters[who + "_ms_per_frame_min"] = ms;
  for (const auto& [who, ms] : high) state.counters[who + "_ms_per_frame_max"] = ms;
}
BENCHMARK(BM_ShoalLaneVsThresholdCrowdedLarvae)->Iterations(1)->Unit(benchmark::kSecond);

// A dish made to look like a real one: 14 larvae of a real clip's size
// (about 45 x 11 px) in 524 x 338, a dark round wall that many rest and swim
// along, larvae cut by the frame's edge, a fifth curled, grain and camera
// noise, soft edges, touching about one position in eight, and a still
// glare at the wall. The tuning seeds are 1 and 2, the validation seeds 11,
// 12 and 13 (or those ZORVELA_BENCH_DISH_TUNING_SEEDS and
// ZORVELA_BENCH_DISH_SEEDS list); each side runs in alternated rounds and
// counts with its median round, as on the crowded larvae. The dish is filmed
// from above, and its task names the top-view profile as a scenario package
// would; "window" runs the validation seeds as the desktop's shoal scenario
// does, whose task names no scientific profile. "real_larvae" runs them the
// same way on the dish made to look like the real fourteen larvae's frames
// (school_scene.py --real-larvae: the wall down the frame's sides, thin dark
// larvae gathered at the right wall, merged for many frames, leaving past
// the top and bottom).
void BM_ShoalLaneVsThresholdDish(benchmark::State& state, const std::string& set) {
  const bool tuning = set == "tuning";
  const bool real_larvae = set == "real_larvae";
  const char* profile = set == "window" || real_larvae ? nullptr : kDishProfile;
  std::vector<std::string> seeds =
      env_list(tuning ? "ZORVELA_BENCH_DISH_TUNING_SEEDS" : "ZORVELA_BENCH_DISH_SEEDS", ',');
  if (seeds.empty()) seeds = tuning ? std::vector<std::string>{"1", "2"} : std::vector<std::string>{"11", "12", "13"};
  zorvela::testing::TempDir dir;
  std::vector<sc::Scene> scenes;
  for (const std::string& seed : seeds) {
    std::vector<std::string> options = {"--dish",   "--fish", "14",         "--frames", "300",    "--width", "524",
                                        "--height", "338",    "--merge-px", "5",        "--seed", seed};
    if (real_larvae) options.push_back("--real-larvae");
    scenes.push_back(sc::make_scene(dir.path(), (real_larvae ? "real-larvae-dish" : "dish") + seed, options));
  }
  std::vector<Side> lanes, bases;
  const int rounds = bench_rounds();
  for (auto _ : state) {
    lanes.clear();
    bases.clear();
    for (const auto& scene : scenes) {
      const auto truth = scene_reference(scene);
      run_baseline(scene.video, 14, truth, 0.0, 0, 1);
      std::vector<Side> lane_rounds, base_rounds;
      for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0)
          lane_rounds.push_back(run_lane(dir.path(), scene.video, 14, truth, 0.0, 0, nullptr, nullptr,
                                         shipped_identity_model(), profile));
        base_rounds.push_back(run_baseline(scene.video, 14, truth, 0.0, 0, 1));
        if (r % 2 == 1)
          lane_rounds.push_back(run_lane(dir.path(), scene.video, 14, truth, 0.0, 0, nullptr, nullptr,
                                         shipped_identity_model(), profile));
      }
      lanes.push_back(median_round(lane_rounds));
      bases.push_back(median_round(base_rounds));
    }
  }
  report(state, mean_side(lanes), mean_side(bases));
  state.counters["seeds"] = static_cast<double>(seeds.size());
  state.counters["rounds"] = rounds;
}
BENCHMARK_CAPTURE(BM_ShoalLaneVsThresholdDish, tuning, std::string("tuning"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ShoalLaneVsThresholdDish, validation, std::string("validation"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ShoalLaneVsThresholdDish, window, std::string("window"))->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_ShoalLaneVsThresholdDish, real_larvae, std::string("real_larvae"))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The real fourteen larvae: the first 100 of a recording's frames (8-bit
// images) with the data set's own reference, a threshold tracker's rows.
stdfs::path real_larvae_folder() { return stdfs::path(rf::data_dir()) / "larvae-14"; }

// Half a larva's length: the clip's bodies measure 42 px from snout to tail
// at the median (tools/testing/scene_measure.py).
constexpr double kRealLarvaHalfLength = 21.0;

// The reference's rows, image n + 1 (imageNumber n) as the clip's frame
// n + 1. Where two larvae touch it often keeps one row for both, so a lane
// row with no reference row near it counts as false only on frames with all
// fourteen (full_frames 14).
std::vector<gt::ScoredPoint> real_larvae_reference() {
  std::ifstream in(real_larvae_folder() / "positions.tsv");
  std::string line;
  std::getline(in, line);
  std::map<std::string, std::size_t> column;
  {
    std::istringstream head(line);
    std::size_t i = 0;
    for (std::string name; std::getline(head, name, '\t'); ++i) column[name] = i;
  }
  std::vector<gt::ScoredPoint> out;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, '\t');) cells.push_back(cell);
    if (cells.size() < column.size()) continue;
    out.push_back({std::stoll(cells[column.at("imageNumber")]) + 1, "larva_" + cells[column.at("id")],
                   std::stod(cells[column.at("xBody")]), std::stod(cells[column.at("yBody")]), kRealLarvaHalfLength});
  }
  return out;
}

// The images as a user brings them to the window: one H.264 clip at the
// recording's 25 frames a second, made as the guppies' clip was (CRF 18).
std::string real_larvae_clip(const stdfs::path& dir) {
  const std::string clip = (dir / "larvae-14.mp4").string();
  zorvela::proc::SpawnOptions make;
  make.argv = {"ffmpeg", "-hide_banner", "-loglevel",
               "error",  "-y",           "-framerate",
               "25",     "-i",           (real_larvae_folder() / "images" / "frame_%06d.pgm").string(),
               "-c:v",   "libx264",      "-crf",
               "18",     "-pix_fmt",     "yuv420p",
               clip};
  const auto r = zorvela::proc::run(make, std::chrono::minutes(5));
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make the larvae's clip: " + r.err);
  return clip;
}

// The real larvae through the desktop's shoal scenario (no scientific
// profile, the whole frame, the count given) beside the threshold tracker,
// each side in alternated rounds counted with its median round. For
// validation only: one dish, one camera, a hundred frames.
void BM_ShoalLaneVsThresholdRealLarvae(benchmark::State& state) {
  if (!stdfs::exists(real_larvae_folder() / "positions.tsv")) {
    state.SkipWithError(("no real larvae in " + real_larvae_folder().string()).c_str());
    return;
  }
  zorvela::testing::TempDir dir;
  const std::string video = real_larvae_clip(dir.path());
  const auto truth = real_larvae_reference();
  Side lane, base;
  const int rounds = bench_rounds();
  for (auto _ : state) {
    run_baseline(video, 14, truth, 0.0, 14, 1);
    std::vector<Side> lane_rounds, base_rounds;
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) lane_rounds.push_back(run_lane(dir.path(), video, 14, truth, 0.0, 14));
      base_rounds.push_back(run_baseline(video, 14, truth, 0.0, 14, 1));
      if (r % 2 == 1) lane_rounds.push_back(run_lane(dir.path(), video, 14, truth, 0.0, 14));
    }
    lane = median_round(lane_rounds);
    base = median_round(base_rounds);
  }
  report(state, lane, base);
  state.counters["rounds"] = rounds;
}
BENCHMARK(BM_ShoalLaneVsThresholdRealLarvae)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// The school link over a lane run's detections file in dir with the
// settings the job driver gives the shoal lane, into <dir>/<video_id>.track.
gt::RunOptions lane_link_options(const stdfs::path& dir, const std::string& video_id, int fish) {
  gt::RunOptions o;
  o.detections_path = (dir / "v2" / "tracks" / "bench" / "clip.detections.csv").string();
  o.output_track_path = (dir / (video_id + ".track")).string();
  o.project_id = "bench";
  o.video_id = video_id;
  o.expected_animal_count = fish;
  o.max_assignment_distance_px = 80;
  o.track_buffer_frames = 18;
  o.gates_from_body_length = true;
  o.appearance_weight = 0.34;
  return o;
}

// Where the lane's time goes on one clip, stage by stage, each as time per
// frame and as a ratio to the baseline's whole time per frame in the same
// run: decoding alone, the body detector (its appearance crops, or their
// window means when the network reads only those, included), the identity
// encoder on them, and the school link over the detections file. Beside
// them, frame by frame in turns, the same two stages with every body's crop
// made (as for a network that reads the whole crop), as a ratio, and how far
// the two routes' embeddings lie apart.
void lane_stages(benchmark::State& state, const stdfs::path& dir, const std::string& video, int fish,
                 const std::vector<gt::ScoredPoint>& truth, int full_frames) {
  double decode = 0, detect = 0, encode = 0, link = 0, candidates = 0;
  double detect_crops = 0, encode_crops = 0, largest_gap = 0, largest_value = 0;
  Side base;
  for (auto _ : state) {
    base = run_baseline(video, fish, truth, 0.0, full_frames, 1);
    const Side lane = run_lane(dir, video, fish, truth, 0.0, full_frames);
    (void)lane;
    cv::VideoCapture capture(video);
    const auto frames = static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_COUNT));
    const int width = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    const di::ArenaRect rect{0, 0, width, height};  // the lane's arena: the whole frame
    const cv::Mat background = di::build_background(capture, rect, frames);
    di::BackgroundBodyDetector detector(background, fish);
    const di::BackgroundBodyDetector cropping(background, fish);
    di::RodiZaOnnxEncoder encoder(
        (stdfs::path(ZORVELA_TEST_SOURCE_DIR) / "models" / "detectors" / di::ENCODER_FILE_NAME).string());
    detector.keep_crop_means(encoder.crop_means_window());  // as the lane's run does
    capture.set(cv::CAP_PROP_POS_FRAMES, 0);
    const cv::Rect crop(rect.x1, rect.y1, rect.x2 - rect.x1, rect.y2 - rect.y1);
    cv::Mat frame;
    std::int64_t n = 0;
    Clock::duration t_decode{}, t_detect{}, t_encode{}, t_detect_crops{}, t_encode_crops{};
    for (;;) {
      const auto t0 = Clock::now();
      if (!capture.read(frame) || frame.empty()) break;
      const auto t1 = Clock::now();
      const cv::Mat image = frame(crop & cv::Rect(0, 0, frame.cols, frame.rows));
      auto stages = [&](const di::BackgroundBodyDetector& d, Clock::duration& t_d, Clock::duration& t_e,
                        std::vector<di::BodyCandidate>& found, cv::Mat& embeddings) {
        const auto s0 = Clock::now();
        found = d.detect(image);
        const auto s1 = Clock::now();
        embeddings = encoder.encode(found).clone();
        t_d += s1 - s0, t_e += Clock::now() - s1;
      };
      std::vector<di::BodyCandidate> found, found_crops;
      cv::Mat embeddings, embeddings_crops;
      // In turns, so that neither route always finds the caches warm.
      if (n % 2 == 0) {
        stages(detector, t_detect, t_encode, found, embeddings);
        stages(cropping, t_detect_crops, t_encode_crops, found_crops, embeddings_crops);
      } else {
        stages(cropping, t_detect_crops, t_encode_crops, found_crops, embeddings_crops);
        stages(detector, t_detect, t_encode, found, embeddings);
      }
      if (found.size() != found_crops.size()) throw std::runtime_error("the two routes found different bodies");
      if (!embeddings.empty()) {
        largest_gap = std::max(largest_gap, cv::norm(embeddings, embeddings_crops, cv::NORM_INF));
        largest_value = std::max(largest_value, cv::norm(embeddings_crops, cv::NORM_INF));
      }
      t_decode += t1 - t0;
      candidates += static_cast<double>(found.size());
      ++n;
    }
    const double frames_read = static_cast<double>(std::max<std::int64_t>(1, n));
    auto ms = [&](Clock::duration d) { return 1000.0 * std::chrono::duration<double>(d).count() / frames_read; };
    decode = ms(t_decode), detect = ms(t_detect), encode = ms(t_encode);
    detect_crops = ms(t_detect_crops), encode_crops = ms(t_encode_crops);
    candidates /= frames_read;
    const gt::RunOptions o = lane_link_options(dir, "stages", fish);
    const auto t0 = Clock::now();
    gt::run_native_school_tracking_from_detections(o);
    link = 1000.0 * seconds_since(t0) / frames_read;
  }
  const double b = std::max(1e-9, base.ms_per_frame);
  state.counters["base_ms_per_frame"] = base.ms_per_frame;
  state.counters["decode_ms_per_frame"] = decode;
  state.counters["detect_ms_per_frame"] = detect;
  state.counters["encode_ms_per_frame"] = encode;
  state.counters["link_ms_per_frame"] = link;
  state.counters["bodies_per_frame"] = candidates;
  state.counters["detect_to_base"] = detect / b;
  state.counters["encode_to_base"] = encode / b;
  state.counters["link_to_base"] = link / b;
  state.counters["detect_with_crops_ms_per_frame"] = detect_crops;
  state.counters["encode_with_crops_ms_per_frame"] = encode_crops;
  // Below 1: the route without crops is quicker.
  state.counters["detect_encode_to_with_crops"] = (detect + encode) / std::max(1e-9, detect_crops + encode_crops);
  state.counters["embedding_gap_largest"] = largest_gap;
  state.counters["embedding_value_largest"] = largest_value;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}

void BM_ShoalLaneStagesCrowdedLarvae(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "larvae3",
                                    {"--crowded", "--fish", "14", "--frames", "300", "--width", "524", "--height",
                                     "338", "--merge-px", "5", "--seed", "3"});
  lane_stages(state, dir.path(), scene.video, 14, scene_reference(scene), 0);
}
BENCHMARK(BM_ShoalLaneStagesCrowdedLarvae)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ShoalLaneStagesRealGuppies(benchmark::State& state) {
  if (!rf::guppies_present()) {
    state.SkipWithError(("no real footage in " + rf::guppies_folder()).c_str());
    return;
  }
  zorvela::testing::TempDir dir;
  lane_stages(state, dir.path(), (stdfs::path(rf::guppies_folder()) / "guppies-8.mp4").string(), 8, guppy_reference(1),
              8);
}
BENCHMARK(BM_ShoalLaneStagesRealGuppies)->Iterations(1)->Unit(benchmark::kSecond);

// The school link alone on a crowded scene's detections (the detection pass
// run once before): reading the sidecar, then the whole link with its
// publication, each in ZORVELA_BENCH_ROUNDS rounds counted at their median,
// as time per frame.
void BM_SchoolLinkCrowdedLarvae(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "larvae3",
                                    {"--crowded", "--fish", "14", "--frames", "300", "--width", "524", "--height",
                                     "338", "--merge-px", "5", "--seed", "3"});
  run_lane(dir.path(), scene.video, 14, scene_reference(scene), 0.0, 0, nullptr, nullptr, shipped_identity_model(),
           kDishProfile);
  const gt::RunOptions o = lane_link_options(dir.path(), "link", 14);
  const int rounds = bench_rounds();
  std::vector<double> load, link;
  double frames = 1;
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      const auto detections = gt::load_detections(o.detections_path);
      load.push_back(seconds_since(t0));
      if (!detections.empty()) frames = double(detections.back().frame);
      t0 = Clock::now();
      gt::run_native_school_tracking_from_detections(o);
      link.push_back(seconds_since(t0));
    }
  }
  auto median_ms = [&](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return 1000.0 * v[v.size() / 2] / frames;
  };
  state.counters["read_ms_per_frame"] = median_ms(load);
  state.counters["link_ms_per_frame"] = median_ms(link);
  state.counters["link_ms_per_frame_min"] = 1000.0 * *std::min_element(link.begin(), link.end()) / frames;
  state.counters["rounds"] = rounds;
  double avg[1] = {0};
  if (getloadavg(avg, 1) == 1) state.counters["load_1min"] = avg[0];
}
BENCHMARK(BM_SchoolLinkCrowdedLarvae)->Iterations(1)->Unit(benchmark::kSecond);

// What a researcher meets on the rows the review shows: each identity's name
// moving from one true fish to another (per frame, the fish matched as the
// scorer matches them), the moves that come back to the fish left within
// kGivenBackFrames (a name lent to a touching fish and given back) with
// their lengths, and the fastest step of any identity against the fastest
// true step. A step is that of two rows in consecutive frames, as the
// Behaviour tab reads speeds: a frame without a measured row starts a new
// segment there, so a step across it is no speed a researcher sees.
struct NameChanges {
  std::int64_t changes = 0;                                   // an exchange of two names in one frame counting once
  std::int64_t given_back = 0;                                // of them, out and back within kGivenBackFrames
  std::int64_t longest_given_back = 0, short_given_back = 0;  // frames; given back within 3 frames
  double peak_px_per_frame = 0, fastest_true_px_per_frame = 0;
  std::int64_t steps_over_allowed = 0;  // steps above 1.5 times the fastest true step
};
constexpr std::int64_t kGivenBackFrames = 90;

NameChanges name_changes(const std::vector<gt::ScoredPoint>& truth, const std::vector<gt::ScoredPoint>& track) {
  NameChanges out;
  std::map<std::int64_t, std::pair<std::vector<const gt::ScoredPoint*>, std::vector<const gt::ScoredPoint*>>> frames;
  for (const auto& p : truth) frames[p.frame].first.push_back(&p);
  for (const auto& p : track) frames[p.frame].second.push_back(&p);
  // Each identity's matched fish, frame by frame; each true fish's and identity's last place.
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string>>> held;
  std::map<std::string, std::pair<std::int64_t, gt::Point>> last_true, last_row;
  std::vector<double> steps;
  for (const auto& [frame, both] : frames) {
    const auto& [fish, points] = both;
    for (const auto* f : fish) {
      auto it = last_true.find(f->identity);
      if (it != last_true.end() && it->second.first == frame - 1)
        out.fastest_true_px_per_frame =
            std::max(out.fastest_true_px_per_frame, gt::distance(it->second.second, {f->x, f->y}));
      last_true[f->identity] = {frame, {f->x, f->y}};
    }
    for (const auto* t : points) {
      auto it = last_row.find(t->identity);
      if (it != last_row.end() && it->second.first == frame - 1)
        steps.push_back(gt::distance(it->second.second, {t->x, t->y}));
      last_row[t->identity] = {frame, {t->x, t->y}};
    }
    if (fish.empty() || points.empty()) continue;
    const bool fish_rows = fish.size() <= points.size();
    const auto& rows = fish_rows ? fish : points;
    const auto& cols = fish_rows ? points : fish;
    std::vector<std::vector<double>> cost(rows.size(), std::vector<double>(cols.size()));
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const double d = gt::distance({rows[r]->x, rows[r]->y}, {cols[c]->x, cols[c]->y});
        cost[r][c] = d <= (fish_rows ? *rows[r] : *cols[c]).radius ? d : 1e9;
      }
    const auto a = gt::hungarian_minimize(cost);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (a[r] < 0 || cost[r][static_cast<std::size_t>(a[r])] >= 1e9) continue;
      const auto* f = fish_rows ? rows[r] : cols[static_cast<std::size_t>(a[r])];
      const auto* t = fish_rows ? cols[static_cast<std::size_t>(a[r])] : rows[r];
      held[t->identity].emplace_back(frame, f->identity);
    }
  }
  // Each change as (frame, from, to); two identities trading fish in one frame count once.
  std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>> by_frame;
  std::set<std::tuple<std::int64_t, std::int64_t, std::string, std::string>> returns;
  for (const auto& [id, seq] : held)
    for (std::size_t k = 1; k < seq.size(); ++k) {
      if (seq[k].second == seq[k - 1].second) continue;
      by_frame[seq[k].first].emplace_back(seq[k - 1].second, seq[k].second);
      // Given back: the next change of this identity returns to the fish it left.
      std::size_t e = k;
      while (e < seq.size() && seq[e].second == seq[k].second) ++e;
      if (e < seq.size() && seq[e].second == seq[k - 1].second && seq[e].first - seq[k].first <= kGivenBackFrames) {
        const auto& [x, y] = std::minmax(seq[k - 1].second, seq[k].second);
        // The other identity's half of an exchange is the same out and back.
        if (!returns.emplace(seq[k].first, seq[e].first, x, y).second) continue;
        const std::int64_t length = seq[e].first - seq[k].first;
        ++out.given_back;
        out.longest_given_back = std::max(out.longest_given_back, length);
        if (length <= 3) ++out.short_given_back;
      }
    }
  for (const double step : steps) {
    out.peak_px_per_frame = std::max(out.peak_px_per_frame, step);
    if (step > 1.5 * out.fastest_true_px_per_frame) ++out.steps_over_allowed;
  }
  for (const auto& [frame, list] : by_frame) {
    std::vector<bool> counted(list.size(), false);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (counted[i]) continue;
      ++out.changes;
      for (std::size_t j = i + 1; j < list.size(); ++j)
        if (!counted[j] && list[j].first == list[i].second && list[j].second == list[i].first) {
          counted[j] = true;
          break;
        }
    }
  }
  return out;
}

// With ZORVELA_BENCH_SESSION_STEPS naming a file, each step over 1.5 times
// the fastest true step is listed there as CSV: its frame (the lane's, from
// 1) and identity, its length, the rows' places and boxes before and after,
// the nearest other identity's row in that frame, the true fish nearest the
// row before and after with their distances from it, that first fish's own
// true step and the row's marks.
void list_wide_steps(const Value& doc, const std::vector<gt::ScoredPoint>& truth, double fastest_true,
                     const std::string& path) {
  struct R {
    std::string id;
    double x, y, w, h;
    bool ambiguous, reacquired, lock;
  };
  std::map<std::int64_t, std::vector<R>> rows;
  for (const auto& e : doc.at("identities"))
    for (const auto& r : e.at("track_data")) {
      if (r.value("qc_status", std::string()) != "valid") continue;
      rows[r.at("frame").get<std::int64_t>()].push_back(
          {e.at("identityId").get<std::string>(), r.at("x").get<double>(), r.at("y").get<double>(), r.value("w", 0.0),
           r.value("h", 0.0), r.value("identity_ambiguity", false), r.value("reacquired_after_gap", false),
           r.value("occlusion_lock_active", false)});
    }
  std::map<std::int64_t, std::map<std::string, gt::Point>> fish;
  for (const auto& p : truth) fish[p.frame][p.identity] = {p.x, p.y};
  auto nearest_fish = [&](std::int64_t f, gt::Point at) {
    std::pair<std::string, double> best{"", 1e9};
    for (const auto& [id, q] : fish[f])
      if (gt::distance(at, q) < best.second) best = {id, gt::distance(at, q)};
    return best;
  };
  std::ofstream out(path);
  out << "frame,identity,step,x0,y0,x1,y1,w0,h0,w1,h1,area_ratio,nearest_other,fish0,off0,fish1,off1,true_step0,"
         "ambiguous,reacquired,lock\n";
  for (const auto& [f, list] : rows) {
    auto prev = rows.find(f - 1);
    if (prev == rows.end()) continue;
    for (const auto& r : list)
      for (const auto& q : prev->second) {
        if (q.id != r.id) continue;
        const double step = gt::distance({q.x, q.y}, {r.x, r.y});
        if (step <= 1.5 * fastest_true) continue;
        double other = 1e9;
        for (const auto& o : list)
          if (o.id != r.id) other = std::min(other, gt::distance({o.x, o.y}, {r.x, r.y}));
        const auto [f0, off0] = nearest_fish(f - 1, {q.x, q.y});
        const auto [f1, off1] = nearest_fish(f, {r.x, r.y});
        double true_step = -1;
        if (fish[f].count(f0)) true_step = gt::distance(fish[f - 1][f0], fish[f][f0]);
        out << f << ',' << r.id << ',' << step << ',' << q.x << ',' << q.y << ',' << r.x << ',' << r.y << ',' << q.w
            << ',' << q.h << ',' << r.w << ',' << r.h << ',' << (r.w * r.h) / std::max(1e-9, q.w * q.h) << ',' << other
            << ',' << f0 << ',' << off0 << ',' << f1 << ',' << off1 << ',' << true_step << ',' << r.ambiguous << ','
            << r.reacquired << ',' << r.lock << '\n';
      }
  }
}

// A whole session: eight adult fish of about 40 x 10 px in 1280 x 720 at 30
// fps that differ a little in size and darkness, cruise, rest, turn on the
// spot and pass over one another (school_scene.py --session), 30 minutes
// unless ZORVELA_BENCH_SESSION_MINUTES says otherwise (5 for a quick look),
// of seed 1 unless ZORVELA_BENCH_SESSION_SEED names another.
// The clip is rendered once into <build>/shoal_session and kept. The lane
// runs once, without the baseline (at 30 minutes it alone would take longer
// than the lane); its figures over the first minute, the first five and the
// whole, the meetings and crossings of the scene and the switches per ten
// crossings. The lane's detections are kept beside the clip: with
// ZORVELA_BENCH_SESSION_RELINK=1 only the school link runs again, on them
// (its time a frame then the link's alone).
struct SessionClip {
  stdfs::path dir;
  std::string name;
  sc::Scene scene;
  Value counts;  // what the generator printed: its meetings and crossings
};

// The session clip of `minutes` minutes and seed `seed`, rendered into
// <build>/shoal_session on first use and kept.
SessionClip session_clip(const std::string& minutes, const std::string& seed) {
  const stdfs::path dir = stdfs::path(ZORVELA_TEST_LOCAL_DIR).parent_path().parent_path() / "shoal_session";
  stdfs::create_directories(dir);
  const std::string name = "session-" + minutes + "min" + (seed == "1" ? "" : "-seed" + seed);
  const stdfs::path summary_file = dir / (name + ".summary.json");
  sc::Scene scene{(dir / (name + ".mp4")).string(), (dir / (name + ".truth.json")).string(),
                  (dir / (name + ".detections.csv")).string()};
  if (!stdfs::exists(summary_file) || !stdfs::exists(scene.video) || !stdfs::exists(scene.truth)) {
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py",
              dir.string(),
              "--name",
              name,
              "--session",
              "--fish",
              "8",
              "--minutes",
              minutes,
              "--width",
              "1280",
              "--height",
              "720",
              "--merge-px",
              "10",
              "--seed",
              seed};
    const auto r = zorvela::proc::run(o, std::chrono::hours(2));
    if (r.exit_code != 0) throw std::runtime_error("the session scene failed: " + r.err);
    // The counts the generator printed, kept beside the clip.
    zorvela::testing::write_text(summary_file, r.out);
  }
  return {dir, name, scene, zorvela::json::load_file(summary_file.string())};
}

void BM_ShoalLaneSession(benchmark::State& state) {
  const std::vector<std::string> asked = env_list("ZORVELA_BENCH_SESSION_MINUTES", ',');
  const std::string minutes = asked.empty() ? "30" : asked.front();
  const std::vector<std::string> seeds = env_list("ZORVELA_BENCH_SESSION_SEED", ',');
  const SessionClip clip = session_clip(minutes, seeds.empty() ? "1" : seeds.front());
  const stdfs::path& dir = clip.dir;
  const std::string& name = clip.name;
  const sc::Scene& scene = clip.scene;
  const Value& counts = clip.counts;
  const auto truth = scene_reference(scene);
  zorvela::testing::TempDir work;
  Side lane;
  std::vector<gt::ScoredPoint> points;
  Value doc;
  const stdfs::path kept = dir / (name + ".lane.detections.csv");
  const char* relink = std::getenv("ZORVELA_BENCH_SESSION_RELINK");
  const bool link_only = relink && std::string(relink) == "1" && stdfs::exists(kept);
  for (auto _ : state) {
    if (link_only) {
      const stdfs::path at = work.path() / "v2" / "tracks" / "bench";
      stdfs::create_directories(at);
      stdfs::copy_file(kept, at / "clip.detections.csv", stdfs::copy_options::overwrite_existing);
      const gt::RunOptions o = lane_link_options(work.path(), "clip", 8);
      const auto t0 = Clock::now();
      gt::run_native_school_tracking_from_detections(o);
      lane.ms_per_frame = 1000.0 * seconds_since(t0) / (std::stod(minutes) * 60 * 30);
      keep_outputs(scene.video, o.detections_path, o.output_track_path);
      doc = zorvela::json::load_file(o.output_track_path);
      points = gt::valid_track_points(doc);
      lane.score = gt::score_identities(truth, points, 0.0, 0);
      read_audit(doc, lane);
    } else {
      lane = run_lane(work.path(), scene.video, 8, truth, 0.0, 0);
      stdfs::copy_file(work.path() / "v2" / "tracks" / "bench" / "clip.detections.csv", kept,
                       stdfs::copy_options::overwrite_existing);
      doc = zorvela::json::load_file((work.path() / "v2" / "tracks" / "bench" / "clip.track").string());
      points = gt::valid_track_points(doc);
    }
  }
  state.counters["link_only"] = link_only;
  state.counters["lane_recall"] = lane.score.coverage;
  state.counters["lane_precision"] = lane.score.precision;
  state.counters["lane_switches"] = static_cast<double>(lane.score.switches);
  state.counters["lane_idf1"] = lane.score.idf1;
  state.counters["lane_ms_per_frame"] = lane.ms_per_frame;
  state.counters["lane_cpu_ms_per_frame"] = lane.cpu_ms_per_frame;
  state.counters["lane_audit_reliability"] = lane.reliability;
  state.counters["lane_publication_gate"] = lane.gate;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
  // The lane numbers frames from 1.
  for (const int span : {1, 5}) {
    const std::int64_t last = static_cast<std::int64_t>(span) * 60 * 30;
    std::vector<gt::ScoredPoint> t, p;
    std::copy_if(truth.begin(), truth.end(), std::back_inserter(t), [&](const auto& x) { return x.frame <= last; });
    std::copy_if(points.begin(), points.end(), std::back_inserter(p), [&](const auto& x) { return x.frame <= last; });
    const auto s = gt::score_identities(t, p, 0.0, 0);
    state.counters["lane_idf1_" + std::to_string(span) + "min"] = s.idf1;
  }
  const double crossings = counts.value("crossings", 0.0);
  state.counters["crossings"] = crossings;
  state.counters["meetings"] = counts.value("meetings", 0.0);
  state.counters["switches_per_10_crossings"] =
      10.0 * static_cast<double>(lane.score.switches) / std::max(1.0, crossings);
  const NameChanges names = name_changes(truth, points);
  state.counters["name_changes"] = static_cast<double>(names.changes);
  state.counters["name_changes_per_10_crossings"] =
      10.0 * static_cast<double>(names.changes) / std::max(1.0, crossings);
  state.counters["names_given_back"] = static_cast<double>(names.given_back);
  state.counters["names_given_back_within_3"] = static_cast<double>(names.short_given_back);
  state.counters["name_given_back_longest_frames"] = static_cast<double>(names.longest_given_back);
  state.counters["peak_speed_px_s"] = 30.0 * names.peak_px_per_frame;
  state.counters["fastest_true_speed_px_s"] = 30.0 * names.fastest_true_px_per_frame;
  state.counters["peak_to_fastest_true_speed"] =
      names.peak_px_per_frame / std::max(1e-9, names.fastest_true_px_per_frame);
  state.counters["steps_over_1_5x_fastest_true"] = static_cast<double>(names.steps_over_allowed);
  if (const char* steps = std::getenv("ZORVELA_BENCH_SESSION_STEPS"); steps && *steps)
    list_wide_steps(doc, truth, names.fastest_true_px_per_frame, steps);
}
BENCHMARK(BM_ShoalLaneSession)->Iterations(1)->Unit(benchmark::kSecond);

// The job's largest process's peak resident memory (kilobytes, the kernel's
// accounting) for `options` run to its end in a child of this one, so that
// nothing this process ran before counts; and the job's time in seconds.
std::pair<double, double> peak_memory_of(const zorvela::proc::SpawnOptions& options) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    try {
      const auto r = zorvela::proc::run(options, std::chrono::hours(6));
      rusage children{};
      getrusage(RUSAGE_CHILDREN, &children);
      out = r.exit_code == 0 && !r.timed_out ? std::to_string(children.ru_maxrss) : "failed: " + r.err;
    } catch (const std::exception& e) {
      out = std::string("failed: ") + e.what();
    }
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out.empty() || out.rfind("failed", 0) == 0) throw std::runtime_error("the driver's launch line " + out);
  return {std::stod(out), seconds_since(t0)};
}

// Peak resident memory of a whole session's job as the desktop starts it
// (the driver's launch line: detection pass, school link, repairs, audit and
// the published track) for sessions of each length in
// ZORVELA_BENCH_MEMORY_MINUTES (minutes, comma-separated; 1 unless set), the
// clips of BM_ShoalLaneSession. A lab's session runs for hours: the job's
// memory should not grow with it.
void BM_ShoalLaneMemory(benchmark::State& state) {
  std::vector<std::string> lengths = env_list("ZORVELA_BENCH_MEMORY_MINUTES", ',');
  if (lengths.empty()) lengths = {"1"};
  for (auto _ : state)
    for (const std::string& minutes : lengths) {
      const SessionClip clip = session_clip(minutes, "1");
      zorvela::testing::TempDir work;
      const Value task = shoal_task(clip.scene.video, 8);
      const auto [peak_kb, seconds] = peak_memory_of(launch_line(work.path(), task));
      const stdfs::path track = work.path() / "install" / "v2" / "tracks" / "bench" / "clip.track";
      state.counters["peak_rss_mb_" + minutes + "min"] = peak_kb / 1024.0;
      state.counters["track_mb_" + minutes + "min"] = static_cast<double>(stdfs::file_size(track)) / (1 << 20);
      state.counters["job_s_" + minutes + "min"] = seconds;
    }
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_ShoalLaneMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
