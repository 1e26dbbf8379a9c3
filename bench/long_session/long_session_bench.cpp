// Long sessions: an eight-fish shoal of 5 (and, asked, 30) minutes at 30
// fps, 1280 x 720 (the shoal scene, rendered once into <build>/long_session
// and kept), from tracking to analysis. Every step runs in a child process
// of its own (peak memory from the kernel's accounting, less the child's
// memory at its start; beside it the largest process the step started, as
// a window command's module) under a 5 GB address-space cap, so that a step
// that would hold far more fails instead of crowding the machine. Each step
// is named by its road: "window command" through the desktop's dispatcher
// as the page calls it, "launch line" as a module is started, "library call"
// for the function alone. Each step's time is printed against one plain
// read of the track file, the tracking steps against one decode of the
// clip, all in the same run, with the machine load.
//
// The 5-minute clip is tracked through the job driver's shoal lane (the
// identity runtime's detection pass, then the school link; a sidecar of an
// earlier run is kept unless ZORVELA_LONG_REDETECT=1). A length that is not
// tracked gets the tracked 5 minutes' detections repeated with their frames
// renumbered, and the school link runs on them; should that link publish no
// track, the tracked 5 minutes' track is repeated instead (the first
// minute's link where 5 minutes could not be linked).
// ZORVELA_LONG_MINUTES=30 (or 5,30) runs the 30-minute length;
// ZORVELA_LONG_TRACK_30=1 tracks the 30-minute clip as well (about six
// times the 5-minute tracking time).
// After the analysers: the audit's suggested ledger made and applied with
// every operation approved; then the window's review and export through the
// desktop's dispatcher as the page calls it (each answer parsed back, as the
// page parses it): the first frame without the track's index and with it, a
// seek (each the short run the page draws its frame from, then the piece it
// reads after), and the trajectories CSV. The review's commands are timed
// both in a new process each (a child of the benchmark, whose own start is
// a cost the desktop does not pay) and one after the other in one running
// process, as the desktop serves them: the goals are the running desktop's.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "app/state.h"
#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "base/track_reader.h"
#include "commands/dispatch.h"
#include "commands/track_file_commands.h"
#include "dedor_identity_runtime/runtime.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/school.h"
#include "group_ethology/group_ethology.h"
#include "identity_audit/identity_audit.h"
#include "posture_annotate/enrich.h"
#include "records/project.h"
#include "runtime_python/python_launch.h"
#include "video_track_driver/school_link.h"

namespace di = zorvela::dedor_identity;
namespace eth = zorvela::ethology;
namespace vtd = zorvela::video_track_driver;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFps = 30.0;
constexpr rlim_t kAddressCap = rlim_t{5} << 30;

stdfs::path session_dir() { return stdfs::path(ZORVELA_TEST_LOCAL_DIR).parent_path().parent_path() / "long_session"; }

struct Step {
  double seconds = 0;
  double body_seconds = 0;  // the body alone, without the child's start and end
  double peak_mb = 0;       // above the child's memory at its start
  // The largest process the step started (a module's interpreter), 0 for none.
  double module_peak_mb = 0;
  // The times the body noted itself (lap()), each command of a run of them in one process.
  std::vector<double> laps;
  std::string error;
};

// The laps of the child running now.
std::vector<double> child_laps;
void lap(double seconds) { child_laps.push_back(seconds); }

// `body` in a child process; its time, its peak resident memory and its error.
Step in_child(const std::function<void()>& body) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fd[0]);
    rlimit cap{kAddressCap, kAddressCap};
    setrlimit(RLIMIT_AS, &cap);
    rusage start{};
    getrusage(RUSAGE_SELF, &start);
    std::string message;
    const auto b0 = Clock::now();
    try {
      body();
    } catch (const std::bad_alloc&) {
      message = "needs more than the 5 GB cap";
    } catch (const std::exception& e) {
      message = e.what();
    }
    const double body_s = std::chrono::duration<double>(Clock::now() - b0).count();
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    // The first line: memory at the start and at the end, then the largest of
    // the processes it started, then the body's time and its laps; then the
    // error, if any.
    std::string out = std::to_string(start.ru_maxrss) + " " + std::to_string(self.ru_maxrss) + " " +
                      std::to_string(children.ru_maxrss) + " " + std::to_string(body_s);
    char text[32];
    for (double l : child_laps) {
      std::snprintf(text, sizeof text, " %.9f", l);
      out += text;
    }
    out += "\n" + message;
    (void)!write(pipe_fd[1], out.data(), out.size());
    _exit(message.empty() ? 0 : 1);
  }
  close(pipe_fd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fd[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Step s;
  s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto nl = out.find('\n');
  double start_kb = 0, end_kb = 0, module_kb = 0;
  const bool measured = nl != std::string::npos && std::sscanf(out.substr(0, nl).c_str(), "%lf %lf %lf %lf", &start_kb,
                                                               &end_kb, &module_kb, &s.body_seconds) == 4;
  // The wait's own figure is the largest of the child and what it started,
  // so the step's process is measured from inside; a child that ended before
  // it could say (a memory failure) has the wait's figure.
  s.module_peak_mb = module_kb / 1024.0;
  s.peak_mb = ((measured ? end_kb : static_cast<double>(usage.ru_maxrss)) - start_kb) / 1024.0;
  if (measured) {
    std::istringstream rest(out.substr(0, nl));
    double skip = 0;
    for (int i = 0; i < 4; ++i) rest >> skip;
    for (double l; rest >> l;) s.laps.push_back(l);
  }
  if (nl != std::string::npos) s.error = out.substr(nl + 1);
  if (!WIFEXITED(status) && s.error.empty()) s.error = "ended by signal " + std::to_string(WTERMSIG(status));
  else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && s.error.empty()) s.error = "failed";
  return s;
}

void render_clip(const stdfs::path& dir, int minutes) {
  const std::string name = "school-" + std::to_string(minutes) + "min";
  if (stdfs::exists(dir / (name + ".mp4")) && stdfs::exists(dir / (name + ".detections.csv"))) return;
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON,
            ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py",
            dir.string(),
            "--name",
            name,
            "--fish",
            "8",
            "--minutes",
            std::to_string(minutes),
            "--width",
            "1280",
            "--height",
            "720"};
  const auto r = zorvela::proc::run(o, std::chrono::hours(3));
  if (r.exit_code != 0) throw std::runtime_error("the shoal scene failed: " + r.err);
}

Value lane_task(const std::string& video, const std::string& id) {
  const Value record = {{"schema", "zorvela-arena-validation-v2"},
                        {"status", "confirmed"},
                        {"confirmed_by", "agent"},
                        {"method", "agent_sparse_whole_video_preflight"},
                        {"confirmed_at", "bench"},
                        {"source_geometry", {{"width_px", 1280}, {"height_px", 720}}},
                        {"arena_rect_percent", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}};
  return {{"video_path", video},
          {"expected_animal_count", 8},
          {"ramka", "0:0:100:100"},
          {"tracking_arena_validation_json", record},
          {"tracking_subject_mode", "school"},
          {"experiment_scenario_id", "adult_dedor_side"},
          {"project_ident", "bench"},
          {"video_ident", id}};
}

// Copies `from` to `to` with every "track_data" list repeated `times` times,
// the rows' "num", "frame" and "time" shifted by the clip's length each time.
// Works on the document's own layout (two spaces a level, one member a line),
// holding one list at a time.
void repeat_track(const stdfs::path& from, const stdfs::path& to, int times, std::int64_t frames) {
  std::ifstream in(from);
  std::ofstream out(to);
  if (!in || !out) throw std::runtime_error("cannot repeat " + from.string());
  std::string line;
  std::vector<std::string> rows;  // one row's lines joined by "\n"
  auto indent_of = [](const std::string& l) { return l.find_first_not_of(' '); };
  while (std::getline(in, line)) {
    const bool opens = line.size() > 15 && line.compare(line.size() - 15, 15, "\"track_data\": [") == 0;
    if (!opens) {
      out << line << '\n';
      continue;
    }
    out << line << '\n';
    const std::size_t list_indent = indent_of(line);
    const std::string field_indent(list_indent + 4, ' ');
    rows.clear();
    std::string row, close;
    while (std::getline(in, line)) {
      if (indent_of(line) == list_indent) {
        close = line;
        break;
      }
      row += line;
      row += '\n';
      if (indent_of(line) == list_indent + 2 && (line.back() == '}' || line.substr(line.size() - 2) == "},")) {
        rows.push_back(std::move(row));
        row.clear();
      }
    }
    for (int r = 0; r < times; ++r)
      for (std::size_t k = 0; k < rows.size(); ++k) {
        std::size_t pos = 0;
        const std::string& text = rows[k];
        while (pos < text.size()) {
          std::size_t end = text.find('\n', pos);
          std::string l = text.substr(pos, end - pos);
          pos = end + 1;
          const bool last_line = pos >= text.size();
          if (last_line) {
            const bool final_row = r == times - 1 && k + 1 == rows.size();
            l = std::string(list_indent + 2, ' ') + (final_row ? "}" : "},");
          } else if (r > 0 && l.compare(0, field_indent.size(), field_indent) == 0 && l[field_indent.size()] == '"') {
            for (const char* key : {"\"num\": ", "\"frame\": ", "\"time\": "}) {
              const std::size_t klen = std::strlen(key);
              if (l.compare(field_indent.size(), klen, key) != 0) continue;
              const std::size_t at = field_indent.size() + klen;
              const bool comma = l.back() == ',';
              const std::string value = l.substr(at, l.size() - at - (comma ? 1 : 0));
              std::string shifted;
              if (key[1] == 't') {
                const double t = std::atof(value.c_str()) + static_cast<double>(r * frames) / kFps;
                shifted = zorvela::json::dumps(Value(t));
              } else if (value.find_first_not_of("-0123456789") == std::string::npos) {
                shifted = std::to_string(std::atoll(value.c_str()) + r * frames);
              } else {
                const double f = std::atof(value.c_str()) + static_cast<double>(r * frames);
                shifted = zorvela::json::dumps(Value(f));
              }
              l = l.substr(0, at) + shifted + (comma ? "," : "");
            }
          }
          out << l << '\n';
        }
      }
    out << close << '\n';
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + to.string());
}

// Copies the detections sidecar `from` to `to` `times` times over, each
// time its frame numbers (the first column) shifted by the clip's length,
// a line at a time.
void repeat_detections(const stdfs::path& from, const stdfs::path& to, int times, std::int64_t frames) {
  std::ofstream out(to);
  if (!out) throw std::runtime_error("cannot write " + to.string());
  for (int r = 0; r < times; ++r) {
    std::ifstream in(from);
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error("no detections in " + from.string());
    if (r == 0) out << line << '\n';
    while (std::getline(in, line)) {
      const std::size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      out << (std::atoll(line.substr(0, comma).c_str()) + r * frames) << std::string_view(line).substr(comma) << '\n';
    }
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + to.string());
}

double read_once(const stdfs::path& file) {
  const auto t0 = Clock::now();
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + file.string());
  std::vector<char> buf(1 << 20);
  while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
  }
  std::fclose(f);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A window whose save dialog answers one path.
class SaveDialogWindow : public zorvela::commands::AppHandle {
 public:
  explicit SaveDialogWindow(stdfs::path answer) : answer_(std::move(answer)) {}
  zorvela::app::AppState& state() override { return state_; }
  void emit(std::string_view, const std::string&) override {}
  std::optional<std::vector<std::string>> file_dialog(const zorvela::commands::FileDialogRequest&) override {
    return std::vector<std::string>{answer_.string()};
  }

 private:
  stdfs::path answer_;
  zorvela::app::AppState state_;
};

// The desktop's dispatcher, built once as the desktop builds it at its start:
// no command's time includes it.
const zorvela::commands::Dispatcher& dispatcher() {
  static const zorvela::commands::Dispatcher d(zorvela::commands::build_command_table(), {});
  return d;
}

// One command through the dispatcher, as the window's bridge hands it over.
Value dispatch(const std::string& command, const Value& args, zorvela::commands::AppHandle* app = nullptr) {
  namespace zc = zorvela::commands;
  const zc::Dispatcher& d = dispatcher();
  zc::Reply got;
  zc::Invoke inv;
  inv.command = command;
  inv.payload = args;
  inv.app = app;
  inv.resolver = [&](zc::Reply r) { got = std::move(r); };
  d.dispatch_or_reject(std::move(inv));
  if (!got.ok) throw std::runtime_error(command + ": " + got.error);
  return zorvela::json::loads(got.json);
}

double load_1min() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

struct Length {
  int minutes;
  stdfs::path clip, track, work;
};

// file_mb 0: a step before the track exists, whose memory has no file to compare with.
// The peak is the step's own process (the desktop's, for a window command)
// and, beside it, the largest process it started (the module's).
void print_row(const std::string& what, const Step& s, double base_seconds, const char* base_name, double file_mb) {
  std::string ratio;
  const double peak = std::max(s.peak_mb, s.module_peak_mb);
  if (file_mb > 0) {
    // The goal: at most 1 GB or half the track file, whichever is larger.
    const bool met = s.error.empty() && peak <= std::max(1024.0, 0.5 * file_mb);
    ratio = std::to_string(peak / file_mb).substr(0, 5) + "x file " + (met ? "(goal met)" : "(goal missed)");
  }
  char module[48] = "";
  if (s.module_peak_mb > 0) std::snprintf(module, sizeof module, " module %.1f MB", s.module_peak_mb);
  std::printf("  %-52s %9.2f s  %6.2fx %-6s %9.1f MB%s  %-26s %s\n", what.c_str(), s.seconds,
              s.seconds / std::max(1e-9, base_seconds), base_name, s.peak_mb, module, ratio.c_str(),
              s.error.empty() ? "" : ("FAILED: " + s.error).c_str());
}

// An engine command as the Behaviour tab sends it, through the dispatcher:
// local_agent_command starts the agent entry on its launch line, here from
// the build's runtime (the step's own process, so the settings go with it).
void agent_command(const Value& request) {
  const stdfs::path data = stdfs::temp_directory_path() / ("long-session-desktop-" + std::to_string(getpid()));
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", stdfs::path(ZORVELA_TEST_LOCAL_DIR).parent_path().c_str(), 1);
  ::setenv("ZORVELA_PYTHON", ZORVELA_TEST_PYTHON, 1);
  const Value reply = dispatch("local_agent_command", Value{{"commandJson", zorvela::json::dumps(request)}});
  std::error_code ec;
  stdfs::remove_all(data, ec);
  if (!reply.is_object() || reply.value("ok", false) != true)
    throw std::runtime_error("the agent command failed: " + zorvela::json::dumps(reply).substr(0, 300));
}

// ZORVELA_LONG_MINUTES: the lengths to run, "5" unless given ("5,30", "30").
std::vector<int> lengths() {
  const char* given = std::getenv("ZORVELA_LONG_MINUTES");
  std::string text = given && *given ? given : "5";
  std::vector<int> out;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const int m = std::atoi(text.substr(pos, end - pos).c_str());
    if (m > 0) out.push_back(m);
    pos = end + 1;
  }
  return out;
}

void BM_LongSessionSteps(benchmark::State& state) {
  (void)dispatcher();  // before any step's child is forked, so that each inherits it
  const stdfs::path dir = session_dir();
  stdfs::create_directories(dir);
  const stdfs::path fish_root = dir / "fish";
  stdfs::create_directories(fish_root / "detectors");
  const stdfs::path model = fish_root / "detectors" / di::ENCODER_FILE_NAME;
  if (!stdfs::exists(model))
    stdfs::copy_file(stdfs::path(ZORVELA_TEST_SOURCE_DIR) / "models" / "detectors" / di::ENCODER_FILE_NAME, model);
  const bool track_30 =
      std::getenv("ZORVELA_LONG_TRACK_30") && std::string(std::getenv("ZORVELA_LONG_TRACK_30")) == "1";
  for (auto _ : state) {
    std::map<int, std::map<std::string, Step>> all;
    std::map<int, double> file_mb_of, read_of;
    for (int minutes : lengths()) {
      render_clip(dir, minutes);
      const std::string id = "school-" + std::to_string(minutes) + "min";
      const stdfs::path clip = dir / (id + ".mp4");
      const stdfs::path v2 = dir / "v2";
      stdfs::create_directories(v2 / "tracks" / "bench");
      // The desktop's commands find their runtime here: its tracks folder holds
      // the bench's tracks, its local folder the job script's module as the
      // install lays it (the module finds the runtime's root from its own
      // place, the tracker's folder "fish" beside it).
      stdfs::create_directories(v2 / "local");
      for (const auto& e : stdfs::directory_iterator(ZORVELA_TEST_LOCAL_DIR)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("video_track_driver", 0) == 0)
          stdfs::copy_file(e.path(), v2 / "local" / name, stdfs::copy_options::overwrite_existing);
      }
      if (!stdfs::exists(stdfs::symlink_status(v2 / "local" / "lib")))
        stdfs::create_directory_symlink(stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "lib", v2 / "local" / "lib");
      setenv("ZORVELA_RUNTIME_ROOT", stdfs::canonical(v2).c_str(), 1);
      const stdfs::path track = v2 / "tracks" / "bench" / (id + ".track");
      const stdfs::path detections = v2 / "tracks" / "bench" / (id + ".detections.csv");
      const Value task = lane_task(clip.string(), id);
      auto& steps = all[minutes];
      std::printf("%d minutes: clip %s, load %.2f\n", minutes, clip.c_str(), load_1min());

      Step decode = in_child([&] {
        cv::VideoCapture cap(clip.string());
        cv::Mat frame;
        std::int64_t n = 0;
        while (cap.read(frame)) ++n;
        if (n == 0) throw std::runtime_error("no frames decoded");
      });
      steps["decode the clip once"] = decode;
      print_row("decode the clip once", decode, decode.seconds, "decode", 0);
      // A length that is not tracked is still linked: its detections are the
      // tracked 5 minutes' repeated with the frames renumbered.
      const stdfs::path five_detections = v2 / "tracks" / "bench" / "school-5min.detections.csv";
      const bool tracked = minutes == 5 || track_30;
      const bool link_repeated = !tracked && minutes % 5 == 0 && stdfs::exists(five_detections);
      if (link_repeated) {
        const auto t0 = Clock::now();
        repeat_detections(five_detections, detections, minutes / 5, static_cast<std::int64_t>(5 * 60 * kFps));
        std::printf("  %d-minute detections made from the tracked 5 minutes %d times over (%.1f s, %.1f MB)\n", minutes,
                    minutes / 5, std::chrono::duration<double>(Clock::now() - t0).count(),
                    static_cast<double>(stdfs::file_size(detections)) / (1024.0 * 1024.0));
      }
      if (tracked) {
        // The user's road: the job script on its launch line, as the desktop
        // starts it for the window's tracking (detection pass, school link,
        // analysis manifest, the track's index), in the job's own folder.
        const stdfs::path job = dir / ("job-" + id);
        stdfs::create_directories(job);
        Value job_task = task;
        job_task["analysis_manifest_path"] = (v2 / "tracks" / "bench" / (id + ".analysis.json")).string();
        std::ofstream(job / zorvela::job_folder::kTaskFile) << zorvela::json::dumps(job_task);
        stdfs::remove(job / zorvela::job_folder::kStatusFile);
        steps["tracking job"] = in_child([&] {
          zorvela::proc::SpawnOptions o =
              zorvela::runtime::python_command(zorvela::runtime::PythonCommand{ZORVELA_TEST_PYTHON, {}});
          o.cwd = job.string();
          o.env["CUDA_VISIBLE_DEVICES"] = "-1";  // the desktop's compute mode "cpu"
          zorvela::runtime::launch_protected_python(o, v2 / "local", "video_track_driver",
                                                    v2 / "local" / "video_track_driver.py");
          o.argv.push_back((job / zorvela::job_folder::kTaskFile).string());
          o.argv.push_back("server");
          const auto r = zorvela::proc::run(o, std::chrono::hours(3));
          const Value status = zorvela::json::load_file((job / zorvela::job_folder::kStatusFile).string());
          if (r.exit_code != 0 || status.value("status", std::string()) != "completed")
            throw std::runtime_error("the tracking job ended " + std::to_string(r.exit_code) + ": " +
                                     zorvela::json::dumps(status).substr(0, 300) + r.err.substr(0, 300));
        });
        const double job_mb =
            stdfs::exists(track) ? static_cast<double>(stdfs::file_size(track)) / (1024.0 * 1024.0) : 0.0;
        print_row("tracking job: launch line", steps["tracking job"], decode.seconds, "decode", job_mb);
        std::fflush(stdout);
      }
      if (tracked || link_repeated) {
        if (link_repeated) {
          // Its detections were made above.
        } else if (!stdfs::exists(detections) || std::getenv("ZORVELA_LONG_REDETECT")) {
          steps["detection pass"] = in_child([&] {
            di::RunRequest request;
            request.task_data = task;
            request.fish_root = fish_root.string();
            request.detections_path = detections.string();
            di::run_native_school_identity_video(request);
          });
          print_row("detection pass", steps["detection pass"], decode.seconds, "decode", 0);
        } else {
          std::printf(
              "  detection pass: its sidecar from the tracking job is kept (ZORVELA_LONG_REDETECT=1 redoes it)\n");
        }
        // The job driver's own link, as its shoal lane runs it after the detection pass.
        steps["school link"] = in_child([&] {
          const Value linked = vtd::run_native_school_tracking_link(
              task, dir / (id + "." + std::string(zorvela::job_folder::kStatusFile)), v2);
          if (linked.is_null()) {
            const Value status =
                zorvela::json::load_file((dir / (id + "." + std::string(zorvela::job_folder::kStatusFile))).string());
            throw std::runtime_error(zorvela::json::dumps(status["native_school_tracking_warning"]));
          }
        });
        // Its memory against the track it wrote.
        const double linked_mb =
            stdfs::exists(track) ? static_cast<double>(stdfs::file_size(track)) / (1024.0 * 1024.0) : 0.0;
        print_row("school link: library call", steps["school link"], decode.seconds, "decode", linked_mb);
        std::fflush(stdout);
      }
      if (!stdfs::exists(track)) {
        // This length was not tracked (or its link failed): the track is made
        // from the tracked 5 minutes, else from the link of the first minute,
        // repeated with the frames renumbered.
        const stdfs::path five = v2 / "tracks" / "bench" / "school-5min.track";
        int piece_minutes = 5;
        stdfs::path piece_track = five;
        if (!stdfs::exists(five) || minutes % 5 != 0) {
          piece_minutes = 1;
          const std::string piece_id = "school-1min";
          piece_track = v2 / "tracks" / "bench" / (piece_id + ".track");
          if (!stdfs::exists(piece_track)) {
            std::ifstream in(v2 / "tracks" / "bench" / "school-5min.detections.csv");
            std::ofstream out(v2 / "tracks" / "bench" / (piece_id + ".detections.csv"));
            std::string line;
            std::getline(in, line);
            out << line << '\n';
            while (std::getline(in, line))
              if (std::atoll(line.c_str()) <= static_cast<long long>(60 * kFps)) out << line << '\n';
            out.close();
            const Value piece_task = lane_task(clip.string(), piece_id);
            Step piece = in_child([&] {
              const Value linked = vtd::run_native_school_tracking_link(
                  piece_task, dir / (piece_id + "." + std::string(zorvela::job_folder::kStatusFile)), v2);
              if (linked.is_null()) throw std::runtime_error("the school link published no track for one minute");
            });
            steps["school link, first minute"] = piece;
            print_row("school link, first minute", piece, decode.seconds / minutes, "decode", 0);
          }
        }
        if (!stdfs::exists(piece_track)) {
          std::printf("  no track for %d minutes\n", minutes);
          continue;
        }
        const auto t0 = Clock::now();
        const int times = minutes / piece_minutes;
        repeat_track(piece_track, track, times, static_cast<std::int64_t>(piece_minutes * 60 * kFps));
        std::printf("  %d-minute track made from the tracked %d minute(s) %d times over (%.1f s)\n", minutes,
                    piece_minutes, times, std::chrono::duration<double>(Clock::now() - t0).count());
      }
      const double file_mb = static_cast<double>(stdfs::file_size(track)) / (1024.0 * 1024.0);
      read_once(track);  // the same page cache for every step
      const double read = read_once(track);
      file_mb_of[minutes] = file_mb;
      read_of[minutes] = read;
      std::printf("  track %s: %.1f MB, one read %.2f s, load %.2f\n", track.c_str(), file_mb, read, load_1min());
      const std::string t = track.string();
      // Each step's row as soon as it is done: a long length takes a while.
      auto step = [&](const char* name, const std::function<void()>& body) {
        steps[name] = in_child(body);
        print_row(name, steps[name], read, "read", file_mb);
        std::fflush(stdout);
      };
      // A window step: its time against one read and its memory against the
      // goals (at most `time_goal` reads, none when 0; at most 1 GB or half
      // the track).
      auto window_row = [&](const std::string& name, double seconds, const Step& s, double time_goal) {
        const double ratio = seconds / std::max(1e-9, read);
        const bool met =
            s.error.empty() && (time_goal == 0 || ratio <= time_goal) && s.peak_mb <= std::max(1024.0, 0.5 * file_mb);
        char goal[32] = "(no goal)";
        if (time_goal > 0) std::snprintf(goal, sizeof goal, "(goal %.2fx)", time_goal);
        std::printf("  %-62s %9.4f s  %7.4fx read %-12s %9.1f MB (goal %.0f MB) %s%s\n", name.c_str(), seconds, ratio,
                    goal, s.peak_mb, std::max(1024.0, 0.5 * file_mb), met ? "(goals met)" : "(goal missed)",
                    s.error.empty() ? "" : (" FAILED: " + s.error).c_str());
        std::fflush(stdout);
      };
      auto window_step = [&](const char* name, const std::function<void()>& body, double time_goal) {
        // The command's own time: the child's start and end are no part of the user's road.
        const Step& s = steps[name] = in_child(body);
        window_row(name, s.body_seconds, s, time_goal);
      };
      // Each step by the road a user's action takes (a window command through
      // the dispatcher, a module's launch line) beside the library call.
      step("behavior.analyze_track: library call", [&] { eth::summarize_track(t, 200); });
      step("behavior.analyze_track: window command", [&] {
        agent_command(Value{{"command", "behavior.analyze_track"}, {"trackFile", t}, {"trackId", id}});
      });
      step("social metrics: library call", [&] { eth::build_social_metrics_report(Value{{"trackFile", t}}); });
      step("social metrics: window command", [&] {
        agent_command(Value{{"command", "behavior.social.metrics"}, {"trackFile", t}, {"trackId", id}});
      });
      step("identity audit: library call", [&] { zorvela::identity_audit::analyze_identity_track_file(t); });
      step("posture enrichment: library call", [&] {
        zorvela::posture_annotate::EnrichFileOptions o;
        o.output_path = (dir / (id + ".enriched.track")).string();
        zorvela::posture_annotate::enrich_track_file(t, o);
      });
      step("group comparison (2 tracks): library call", [&] {
        zorvela::group_ethology::run_group_analysis(
            Value{{"track_files_a", Value::array({t})}, {"track_files_b", Value::array({t})}});
      });
      step("group comparison (2 tracks): window command", [&] {
        agent_command(Value{{"command", "behavior.group.compare"},
                            {"track_files_a", Value::array({t})},
                            {"track_files_b", Value::array({t})},
                            {"window_sec", 1.0},
                            {"step_sec", 0.5},
                            {"n_clusters", 2}});
      });
      stdfs::remove(dir / (id + ".enriched.track"));
      stdfs::remove(zorvela::track_reader::index_path(dir / (id + ".enriched.track")));
      // Reviewed corrections: the ledger the audit suggests, every operation approved.
      const stdfs::path ledger = dir / (id + ".ledger.json");
      step("correction ledger",
           [&] { zorvela::identity_audit::build_identity_correction_ledger_file(t, ledger.string()); });
      if (stdfs::exists(ledger)) {
        Value l = zorvela::json::load_file(ledger.string());
        for (auto& op : l["operations"]) op["status"] = "approved";
        std::ofstream(ledger) << zorvela::identity_audit::document_text(l);
        std::printf("  %zu operations approved\n", l["operations"].size());
        const stdfs::path corrected = dir / (id + ".corrected.track");
        step("apply corrections", [&] {
          zorvela::identity_audit::apply_identity_correction_ledger_file(t, ledger.string(), corrected.string());
        });
        stdfs::remove(corrected);
        stdfs::remove(zorvela::track_reader::index_path(corrected));
      }
      // The window's road, through the dispatcher as the page calls it: the
      // review's first frame asks for the tracking data (its frame count) and
      // the short run from frame 0 the page draws it from, first with no
      // index beside the track (the first open builds it), then with it in
      // place; a seek asks for the short run from another frame; the piece
      // the page reads after either is shown beside them. The runs' sizes
      // are the page's own.
      const Value runs = zorvela::json::load_file(
          (stdfs::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console" / "frontend" / "src" / "review-runs.json").string());
      const std::int64_t first_run = runs["firstRun"], piece = runs["piece"];
      std::printf("  the review draws a frame from a run of %lld frames, then reads its piece of %lld\n",
                  static_cast<long long>(first_run), static_cast<long long>(piece));
      // A video's first frame; the track's frames, from the summary of the
      // first read, and its path, as the page keeps them.
      auto first_frame = [&](const std::string& video, std::string* file = nullptr) -> std::int64_t {
        const Value data =
            dispatch("local_get_tracking_data", {{"projectId", "bench"}, {"groupId", "g"}, {"videoId", video}});
        if (data["frames"] == 0) throw std::runtime_error("no frames counted");
        const Value run =
            dispatch("local_read_tracking_file", {{"filePath", data["file_path"]}, {"frameCount", first_run}});
        if (run["rows"]["frame"].empty()) throw std::runtime_error("no rows for frame 0");
        if (file) *file = data["file_path"];
        return run["summary"]["frames"];
      };
      stdfs::remove(zorvela::track_reader::index_path(track));
      // The page holds the track's path and frames from its first read.
      const std::string track_file = stdfs::canonical(track).string();
      auto run_at = [&](const std::string& file, std::int64_t from, std::int64_t count) {
        const Value run =
            dispatch("local_read_tracking_file", {{"filePath", file}, {"frameNum", from}, {"frameCount", count}});
        if (run["rows"]["frame"].empty()) throw std::runtime_error("no rows at the seek");
      };
      // Each in a new process (a child of this one), which pays its own start
      // (about a millisecond of first calls and copied pages) on top of the
      // command: the first open builds the index, then with it in place.
      window_step(
          "review first frame, no index: window command, new process", [&] { first_frame(id); }, 0);
      window_step(
          "review first frame: window command, new process", [&] { first_frame(id); }, 0);
      // The user's road: the commands in one running desktop, as the window
      // sends them. It has served the review of another track before, so
      // that none of its own first calls are timed; this track's index is in
      // place beside it but not yet read by this process.
      const stdfs::path other = v2 / "tracks" / "bench" / "warm-up.track";
      {
        Value identities = Value::array();
        for (int k = 1; k <= 8; ++k) {
          Value rows = Value::array();
          for (int f = 1; f <= 120; ++f)
            rows.push_back({{"num", f}, {"frame", f}, {"x", 10.0 * k + f}, {"y", 20.0 * k}, {"qc_status", "ok"}});
          identities.push_back({{"identityId", "fish_0" + std::to_string(k)}, {"track_data", std::move(rows)}});
        }
        std::ofstream(other) << zorvela::json::dumps(
            Value{{"format", "zorvela-track-v1-multi"}, {"identities", std::move(identities)}},
            zorvela::json::indented());
        stdfs::remove(zorvela::track_reader::index_path(other));
      }
      // The track opened three times over, each a video of its own (a link to
      // the track's file with its index and manifest copied beside it), so
      // that each first frame reads an index this process has not read: the
      // median of each command is shown.
      constexpr int kOpens = 3;
      std::vector<std::string> opened;
      for (int r = 0; r < kOpens; ++r) {
        const std::string video = id + "-open-" + std::to_string(r);
        const stdfs::path link = v2 / "tracks" / "bench" / (video + ".track");
        const stdfs::path manifest = v2 / "tracks" / "bench" / (id + ".analysis.json");
        stdfs::remove(link);
        stdfs::create_hard_link(track, link);
        stdfs::copy_file(zorvela::track_reader::index_path(track), zorvela::track_reader::index_path(link),
                         stdfs::copy_options::overwrite_existing);
        if (stdfs::exists(manifest))
          stdfs::copy_file(manifest, v2 / "tracks" / "bench" / (video + ".analysis.json"),
                           stdfs::copy_options::overwrite_existing);
        opened.push_back(video);
      }
      const char* desktop_names[] = {"review first frame: window command, running desktop",
                                     "review seek: window command, running desktop",
                                     "review seek's piece, after it is drawn, running desktop"};
      Step desktop = in_child([&] {
        const Value other_ids = {{"projectId", "bench"}, {"groupId", "g"}, {"videoId", "warm-up"}};
        const std::string other_file = stdfs::canonical(other).string();
        for (int i = 0; i < 3; ++i) {
          dispatch("local_get_tracking_data", other_ids);
          dispatch("local_read_tracking_file", {{"filePath", other_file}, {"frameCount", first_run}});
          run_at(other_file, 60, first_run);
          run_at(other_file, 60, piece);
        }
        auto timed = [](const std::function<void()>& f) {
          const auto t0 = Clock::now();
          f();
          lap(std::chrono::duration<double>(Clock::now() - t0).count());
        };
        for (const std::string& video : opened) {
          std::int64_t frames = 0;
          std::string file;
          timed([&] { frames = first_frame(video, &file); });
          const std::int64_t seek_to = frames * 2 / 3;
          timed([&] { run_at(file, seek_to, first_run); });
          timed([&] { run_at(file, seek_to / piece * piece, piece); });
        }
      });
      for (const std::string& video : opened) {
        const stdfs::path link = v2 / "tracks" / "bench" / (video + ".track");
        stdfs::remove(link);
        stdfs::remove(zorvela::track_reader::index_path(link));
        stdfs::remove(v2 / "tracks" / "bench" / (video + ".analysis.json"));
      }
      const double desktop_goals[] = {0.02, 0.02, 0};
      for (std::size_t k = 0; k < std::size(desktop_names); ++k) {
        std::vector<double> times;
        for (std::size_t r = k; r < desktop.laps.size(); r += std::size(desktop_names))
          times.push_back(desktop.laps[r]);
        std::sort(times.begin(), times.end());
        Step s = desktop;
        s.seconds = s.body_seconds = times.empty() ? 0 : times[times.size() / 2];
        if (times.size() != kOpens && s.error.empty()) s.error = "not run";
        steps[desktop_names[k]] = s;
        char range[64] = "";
        if (!times.empty())
          std::snprintf(range, sizeof range, " (%d opens: %.4f to %.4f s)", kOpens, times.front(), times.back());
        window_row(std::string(desktop_names[k]) + range, s.seconds, s, desktop_goals[k]);
      }
      stdfs::remove(other);
      stdfs::remove(zorvela::track_reader::index_path(other));
      // This process reads the track's index from here on; each new process inherits it read.
      const std::int64_t frames =
          dispatch("local_read_tracking_file", {{"filePath", track_file}, {"frameCount", 0}})["summary"]["frames"];
      window_step(
          "review seek: window command, new process", [&] { run_at(track_file, frames * 2 / 3, first_run); }, 0);
      const stdfs::path csv = dir / (id + "-trajectories.csv");
      window_step(
          "trajectories export: window command",
          [&] {
            SaveDialogWindow window(csv);
            const Value saved = dispatch(
                "local_save_trajectories_csv",
                {{"title", "t"}, {"defaultFilename", "t.csv"}, {"filePath", track_file}, {"fps", kFps}}, &window);
            if (saved.is_null() || saved["rows"] == 0) throw std::runtime_error("no rows exported");
          },
          1.5);
      if (stdfs::exists(csv))
        std::printf("  exported %.1f MB of CSV\n", static_cast<double>(stdfs::file_size(csv)) / (1024.0 * 1024.0));
      stdfs::remove(csv);
      std::printf("  load %.2f\n", load_1min());
      std::fflush(stdout);
    }
    // Growth from 5 to 30 minutes: time ratios of 6 are linear.
    if (file_mb_of.count(5) && file_mb_of.count(30)) {
      std::printf("growth 5 -> 30 minutes (6.0 is linear): file %.2fx, read %.2fx\n", file_mb_of[30] / file_mb_of[5],
                  read_of[30] / read_of[5]);
      for (const auto& [name, s30] : all[30]) {
        if (!all[5].count(name)) continue;
        const Step& s5 = all[5][name];
        std::printf("  %-28s time %.2fx  memory %.2fx%s\n", name.c_str(), s30.seconds / std::max(1e-9, s5.seconds),
                    std::max(s30.peak_mb, s30.module_peak_mb) / std::max(1e-9, std::max(s5.peak_mb, s5.module_peak_mb)),
                    s30.error.empty() && s5.error.empty() ? "" : "  (a run failed)");
      }
    }
    for (const auto& [minutes, steps] : all)
      for (const auto& [name, s] : steps) {
        std::string key = std::to_string(minutes) + "min_" + name;
        for (char& c : key)
          if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        state.counters[key + "_s"] = s.seconds;
        state.counters[key + "_MB"] = s.peak_mb;
      }
    state.counters["load_1min"] = load_1min();
  }
}

}  // namespace

BENCHMARK(BM_LongSessionSteps)->Unit(benchmark::kSecond)->Iterations(1);
