// Whole plate runs started the way the job driver starts them (a fresh
// interpreter that imports the tracker module and calls its run) against
// decoding the same clip alone, in one run: 24 wells, 300 frames at 5 fps.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

#include <benchmark/benchmark.h>

#include <opencv2/videoio.hpp>

#include "base/digest.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"

namespace {

using namespace zorvela;

void render(const testing::TempDir& dir, std::vector<std::string> options) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py",
            (dir / "plate.avi").string()};
  o.argv.insert(o.argv.end(), options.begin(), options.end());
  const auto r = proc::run(o, std::chrono::minutes(10));
  if (r.exit_code != 0) throw std::runtime_error("the plate clip was not rendered: " + r.err);
  // The wells alone, as the window hands them over: the run reads them
  // instead of the whole truth file, which the decode side never pays for.
  proc::SpawnOptions a;
  a.argv = {ZORVELA_TEST_PYTHON, "-c",
            "import json, sys; d = sys.argv[1]; "
            "json.dump(json.load(open(d + '/plate.truth.json'))['arenas'], open(d + '/plate.arenas.json', 'w'))",
            dir.str()};
  const auto arenas = proc::run(a, std::chrono::minutes(1));
  if (arenas.exit_code != 0) throw std::runtime_error("the plate clip's wells were not written: " + arenas.err);
}

// The same clip for every lane of the process: rendering it takes longer than most runs.
const testing::TempDir& clip_dir() {
  static const testing::TempDir dir;
  static const bool made = [] {
    render(dir, {"--rows", "4", "--cols", "6", "--frames", "300", "--fps", "5", "--seed", "7", "--empty", "9"});
    return true;
  }();
  (void)made;
  return dir;
}

// Six wells, two of whose larvae never move in the whole clip, so that every
// background holds them.
constexpr const char* kStillWells = "[1, 4]";
const testing::TempDir& still_clip_dir() {
  static const testing::TempDir dir;
  static const bool made = [] {
    render(dir, {"--rows", "2", "--cols", "3", "--frames", "60", "--fps", "5", "--seed", "8", "--still", "1,4"});
    return true;
  }();
  (void)made;
  return dir;
}

proc::RunResult python(const std::string& code, const std::vector<std::string>& args) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, "-c", code};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["PYTHONPATH"] = ZORVELA_TEST_LOCAL_DIR;
  o.env["PYTHONDONTWRITEBYTECODE"] = "1";
  return proc::run(o, std::chrono::minutes(30));
}

// argv: clip folder, v2 root, fish root, task as JSON.
constexpr const char* kRun = R"PY(
import json, os, sys
import larva_plate_tracker as t
folder, root, fish, task = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
arenas = json.load(open(os.path.join(folder, "plate.arenas.json")))
task.update(video_path=os.path.join(folder, "plate.avi"), tracking_arenas_json=arenas, project_ident="bench")
result = t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root=fish)
json.dump(result["track_ids"], open(os.path.join(root, "track_ids.json"), "w"))
)PY";

// Found rows (a head recorded, segment starts included: their head is as
// good as any other), heads within 5 source pixels of the truth, rows with a
// body in an empty well, found rows and near heads of the still wells given,
// and the found rows whose kinematics are valid (segment starts are not).
constexpr const char* kAccuracy = R"PY(
import ast, json, math, os, sys
folder, root = sys.argv[1], sys.argv[2]
still = json.loads(sys.argv[3]) if len(sys.argv) > 3 else []
truth = json.load(open(os.path.join(folder, "plate.truth.json")))
tracks = os.path.join(root, "tracks", "bench")
visible = found = near = empty_bodies = valid = 0
still_visible = still_found = still_near = 0
for w, track in enumerate(json.load(open(os.path.join(root, "track_ids.json")))):
    for f, line in enumerate(open(os.path.join(tracks, track + ".track"), encoding="utf-8").read().splitlines()):
        row, true = ast.literal_eval(line[:-1]), truth["truth"][f][w]
        has = row["head_x"] is not None
        if not true["visible"]:
            empty_bodies += has
            continue
        close = has and math.hypot(row["head_x"] - true["head"][0], row["head_y"] - true["head"][1]) <= 5.0
        visible += 1
        found += has
        near += close
        valid += has and bool(row["kinematics_valid"])
        if w in still:
            still_visible += 1
            still_found += has
            still_near += close
print(json.dumps([visible, found, near, empty_bodies, still_visible, still_found, still_near, valid]))
)PY";

// One digest of every track file a run wrote (names and bytes), so that
// builds that should give the same tracks can be checked to.
std::string tracks_digest(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".track")
      files[std::filesystem::relative(e.path(), root).string()] = sha256_file_hex(e.path().string());
  std::string all;
  for (const auto& [name, digest] : files) all += name + " " + digest + "\n";
  return std::to_string(files.size()) + " files " + sha256_hex(all);
}

// User and system seconds of the children this process has waited for.
double children_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Page faults of the children this process has waited for.
double children_page_faults() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_minflt + u.ru_majflt);
}

// This process's processor seconds (the decoder's threads included).
double own_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

json::Value lane_task(int lane) {
  json::Value task{{"detector_device", "cpu"}};
  if (lane == 0) task["detector_profile_id"] = "zorvela-fry-plate-pose-v57";
  else {
    task["fry_pose_decoder_mode"] = lane == 1 ? "fast" : "reviewed_full";
    // Lane 3 sends no worker count, as the window does.
    if (lane < 3) task["fry_pose_decoder_workers"] = lane == 1 ? 1 : 2;
  }
  return task;
}

// Counter run_over_decode: decoding time over the whole launched run's time
// (so the run's speed in units of decode speed); lanes: 0 the newer plate
// network, 1 the older one's fast decoder, 2 its reviewed decoder with 2
// workers, 3 the reviewed decoder with the default count (half the logical
// processors).
// cpu_run_over_decode: the same with the processor seconds each took (the
// run's, its worker processes' included): on a machine shared with other
// work the times follow the run's share of the cores, these the work done.
// run_page_faults: the run's page faults (its workers' included);
// frames_per_s: the clip's frames over the run's wall time.
void BM_LaunchedRunVsDecode(benchmark::State& state) {
  const auto& dir = clip_dir();
  const int lane = static_cast<int>(state.range(0));
  const json::Value task = lane_task(lane);
  const std::string root = (dir / ("v2-" + std::to_string(lane))).string();
  double run_s = 0.0, run_cpu_s = 0.0, run_faults = 0.0;
  for (auto _ : state) {
    std::filesystem::remove_all(root);
    const double cpu_before = children_cpu_s(), faults_before = children_page_faults();
    const auto start = std::chrono::steady_clock::now();
    const auto r = python(kRun, {dir.str(), root, ZORVELA_TEST_LOCAL_DIR, json::dumps(task)});
    run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run_cpu_s = children_cpu_s() - cpu_before;
    run_faults = children_page_faults() - faults_before;
    if (r.exit_code != 0) {
      state.SkipWithError(r.err.c_str());
      return;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const double decode_cpu_before = own_cpu_s();
  cv::VideoCapture capture((dir / "plate.avi").string());
  cv::Mat frame;
  int frames = 0;
  while (capture.read(frame)) ++frames;
  const double decode_cpu_s = own_cpu_s() - decode_cpu_before;
  const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto accuracy = python(kAccuracy, {dir.str(), root});
  if (accuracy.exit_code != 0) {
    state.SkipWithError(accuracy.err.c_str());
    return;
  }
  const json::Value a = json::loads(accuracy.out);
  const double visible = a.at(0).get<double>();
  std::fprintf(stderr, "lane %d tracks: %s\n", lane, tracks_digest(root).c_str());
  state.counters["frames"] = frames;
  state.counters["run_s"] = run_s;
  state.counters["decode_s"] = decode_s;
  state.counters["run_over_decode"] = run_s > 0 ? decode_s / run_s : 0.0;
  state.counters["run_cpu_s"] = run_cpu_s;
  state.counters["decode_cpu_s"] = decode_cpu_s;
  state.counters["cpu_run_over_decode"] = run_cpu_s > 0 ? decode_cpu_s / run_cpu_s : 0.0;
  state.counters["run_page_faults"] = run_faults;
  state.counters["frames_per_s"] = run_s > 0 ? frames / run_s : 0.0;
  state.counters["found_pct"] = visible > 0 ? 100.0 * a.at(1).get<double>() / visible : 0.0;
  state.counters["head_5px_pct"] = visible > 0 ? 100.0 * a.at(2).get<double>() / visible : 0.0;
  state.counters["empty_well_bodies"] = a.at(3).get<double>();
  state.counters["valid_pct"] = visible > 0 ? 100.0 * a.at(7).get<double>() / visible : 0.0;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_LaunchedRunVsDecode)->DenseRange(0, 3)->Unit(benchmark::kSecond)->Iterations(1);

// Larvae that never move in the clip, lanes as above: still_found_pct of
// their well-frames have a row with a head, still_head_5px_pct a head within
// 5 pixels; found_pct and valid_pct over every larva.
void BM_StillLarvaFound(benchmark::State& state) {
  const auto& dir = still_clip_dir();
  const int lane = static_cast<int>(state.range(0));
  const std::string root = (dir / ("v2-" + std::to_string(lane))).string();
  for (auto _ : state) {
    std::filesystem::remove_all(root);
    const auto r = python(kRun, {dir.str(), root, ZORVELA_TEST_LOCAL_DIR, json::dumps(lane_task(lane))});
    if (r.exit_code != 0) {
      state.SkipWithError(r.err.c_str());
      return;
    }
  }
  const auto accuracy = python(kAccuracy, {dir.str(), root, kStillWells});
  if (accuracy.exit_code != 0) {
    state.SkipWithError(accuracy.err.c_str());
    return;
  }
  const json::Value a = json::loads(accuracy.out);
  const double visible = a.at(0).get<double>(), still = a.at(4).get<double>();
  state.counters["found_pct"] = visible > 0 ? 100.0 * a.at(1).get<double>() / visible : 0.0;
  state.counters["still_frames"] = still;
  state.counters["still_found_pct"] = still > 0 ? 100.0 * a.at(5).get<double>() / still : 0.0;
  state.counters["still_head_5px_pct"] = still > 0 ? 100.0 * a.at(6).get<double>() / still : 0.0;
  state.counters["valid_pct"] = visible > 0 ? 100.0 * a.at(7).get<double>() / visible : 0.0;
}
BENCHMARK(BM_StillLarvaFound)->DenseRange(0, 2)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
