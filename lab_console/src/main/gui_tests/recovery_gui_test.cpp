// The real program killed in the middle of a tracking batch and started
// again: the batch resumes and finishes, one job after the other; and the
// window's web process killed under a running job: the page comes back
// where the user was while the job runs on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"
#include "testing/virtual_display.h"
#include "web_process.h"

namespace proc = zorvela::proc;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
using namespace std::chrono_literals;

namespace {

using zt::wait_until;

json::Value read_json(const std::filesystem::path& path) {
  try {
    return json::loads(zt::read_text(path));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A bare X server: the recovery tests need no window manager.
struct Xvfb : zt::VirtualDisplay {
  Xvfb() : zt::VirtualDisplay(Options{"1024x768x24", false}) {}
};

// A home with the stand-in tracking script and a queue that the front end
// handed over before: two slow jobs.
struct BatchHome {
  Xvfb display;
  zt::TempDir home;
  std::filesystem::path runtime = home / "runtime-root";
  std::filesystem::path app_data = home / "data" / "org.zorvela.dariza.desktop";
  std::filesystem::path state_file = app_data / "runtime-supervisor" / "state.json";

  // steps: each job's length in tenths of a second.
  explicit BatchHome(int steps = 20) {
    std::filesystem::create_directories(runtime / "local");
    // __FILE__ may be relative to the build folder; the source root is not.
    std::filesystem::copy_file(std::filesystem::path(ZORVELA_TEST_SOURCE_DIR) /
                                   "lab_console/src/capture_feeds/tests/stand_in/video_track_driver.py",
                               runtime / "local" / "video_track_driver.py");
    zorvela::testing::link_job_folder_names(runtime / "local");
    json::Value targets = json::Value::array();
    for (const char* v : {"v1", "v2"}) {
      json::Value task = {{"experiment_scenario_id", "fry_plate_top"},
                          {"detector_profile_id", "zorvela-fry-plate-pose-v57"},
                          {"video_ident", v},
                          {"project_ident", "p1"},
                          {"runtime_batch_id", "tracking-batch-k"},
                          {"stub_steps", steps},
                          {"stub_delay", 0.1}};
      targets.push_back({{"groupId", "g"},
                         {"groupName", "G"},
                         {"sourceVideoId", v},
                         {"trackingVideoId", v},
                         {"filename", std::string(v) + ".avi"},
                         {"arenaName", "A"},
                         {"taskData", task}});
    }
    json::Value plan = {{"projectId", "p1"},
                        {"scope", "project"},
                        {"groupCount", 1},
                        {"videoCount", 2},
                        {"jobCount", 2},
                        {"skippedTrackedCount", 0},
                        {"groupSummaries", json::Value::array()},
                        {"targets", targets},
                        {"fingerprint", "fp"}};
    json::Value batch = {{"batchId", "tracking-batch-k"},
                         {"projectId", "p1"},
                         {"status", "queued"},
                         {"groupCount", 1},
                         {"totalVideos", 2},
                         {"totalJobs", 2},
                         {"completedJobs", 0},
                         {"failedJobs", 0},
                         {"cancelledJobs", 0},
                         {"skippedTrackedCount", 0},
                         {"fingerprint", "fp"},
                         {"startedAt", "2025-01-01T09:00:00+00:00"},
                         {"updatedAt", "2025-01-01T09:00:00+00:00"},
                         {"plan", plan}};
    json::Value state = {{"schema", "zorvela-runtime-supervisor-state-v1"},
                         {"revision", 1},
                         {"updatedAt", "2025-01-01T09:00:00+00:00"},
                         {"batches", {{"p1", batch}}},
                         {"events", json::Value::array()}};
    std::filesystem::create_directories(state_file.parent_path());
    zt::write_text(state_file, json::dumps(state));
  }

  // The program with its output in a log file; with `control`, driven
  // through its test-only channel on standard input.
  proc::Child start(const std::string& log, bool control = false, std::map<std::string, std::string> extra = {}) {
    const auto rt = home / "xdg-runtime";
    std::filesystem::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_LAB_CONSOLE};
    o.env = {{"DISPLAY", display.name()},
             {"XDG_RUNTIME_DIR", rt.string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CACHE_HOME", (home / "cache").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"HOME", home.str()},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"ZORVELA_RUNTIME_ROOT", runtime.string()},
             {"ZORVELA_PYTHON", "/usr/bin/python3"}};
    if (control) o.env["ZORVELA_TEST_CONTROL"] = "1";
    for (auto& [k, v] : extra) o.env[k] = v;
    o.stdin_mode = control ? proc::Stream::Pipe : proc::Stream::Null;
    o.stdout_mode = o.stderr_mode = proc::Stream::File;
    o.stdout_path = o.stderr_path = (home / log).string();
    return proc::spawn(o);
  }
  std::string log(const std::string& name) { return zt::read_text(home / name); }
  json::Value job_status(const char* v) {
    return read_json(app_data / zorvela::job_folder::kTrackingJobsFolder / v / zorvela::job_folder::kStatusFile);
  }
  json::Value state() { return read_json(state_file); }
  bool first_job_under_way() {
    auto s = job_status("v1");
    return s.is_object() && s["status"] == "running" && s.value("progress_percent", 0.0) > 0.0;
  }
  // A second run that finishes the batch; false when it does not within the time.
  bool finish_in_a_new_run(const std::string& log_name) {
    proc::Child run = start(log_name);
    const bool done = wait_until(
        [&] {
          auto s = state();
          return s.is_object() && s["batches"]["p1"]["status"] == "completed";
        },
        90s);
    run.signal_group(SIGKILL);
    run.wait();
    return done;
  }
  std::vector<std::string> events_of(const std::string& type) {
    std::vector<std::string> out;
    const json::Value s = state();
    if (!s.is_object() || !s.contains("events")) return {"(no state)"};
    for (const auto& e : s["events"])
      if (e["eventType"] == type)
        out.push_back(e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>()
                                                                        : std::string());
    return out;
  }
};

// The program's test-only control channel: one line in on standard input,
// its answer read back from the log the program writes.
class Control {
 public:
  Control(BatchHome& h, proc::Child& child, std::string log) : h_(h), child_(child), log_(std::move(log)) {}
  // The next line of the log that starts with prefix, after the last one read.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
    std::optional<std::string> found;
    wait_until(
        [&] {
          const std::string text = h_.log(log_);
          for (auto nl = text.find('\n', read_); nl != std::string::npos; nl = text.find('\n', read_)) {
            std::string line = text.substr(read_, nl - read_);
            read_ = nl + 1;
            if (line.rfind(prefix, 0) == 0) {
              found = line.substr(prefix.size());
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  std::string ask(const std::string& line, const std::string& prefix) {
    const std::string text = line + "\n";
    if (::write(child_.stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<not sent>";
    return wait_line(prefix).value_or("<no answer>");
  }
  // The script's JSON result, or "error ..." when it threw.
  std::string eval(const std::string& body) {
    const std::string text = "eval " + body + "\n";
    if (::write(child_.stdin_fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<not sent>";
    auto got = wait_line("");
    while (got && got->rfind("result ", 0) != 0 && got->rfind("error ", 0) != 0) got = wait_line("");
    if (!got) return "<no answer>";
    return got->rfind("result ", 0) == 0 ? got->substr(7) : *got;
  }
  bool wait_page(const std::string& condition, std::chrono::milliseconds timeout = 30s) {
    return wait_until([&] { return eval("return !!(" + condition + ")") == "true"; }, timeout);
  }
  std::string text_of(const std::string& css) {
    return eval("const el = document.querySelector(" + json::quote(css, false) + "); return el ? el.textContent : ''");
  }

 private:
  BatchHome& h_;
  proc::Child& child_;
  std::string log_;
  std::size_t read_ = 0;
};

// The web process dies under a running job: the window loads its page again
// on the view the user was on and says what happened; the job never notices.
TEST(ShellRecovery, AWebProcessThatDiesComesBackWhereTheUserWasAndTheJobRunsOn) {
  BatchHome h(150);
  // A short clip the page links where it lies, through the file dialog.
  const std::filesystem::path clip = h.home / "clips" / "tank one.avi";
  std::filesystem::create_directories(clip.parent_path());
  {
    cv::VideoWriter w(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
    ASSERT_TRUE(w.isOpened());
    for (int i = 0; i < 10; ++i) w.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(200, 200, 200)));
  }
  zt::write_text(h.home / "dialog-answer.txt", clip.string() + "\n");
  proc::Child program =
      h.start("window.log", true, {{"ZORVELA_TEST_DIALOG_ANSWER", (h.home / "dialog-answer.txt").string()}});
  Control c(h, program, "window.log");
  ASSERT_TRUE(c.wait_line("event loaded zorvela://localhost/index.html")) << h.log("window.log");
  ASSERT_TRUE(c.wait_page("document.getElementById('app-loader').classList.contains('loaded')"));
  ASSERT_TRUE(wait_until([&] { return h.first_job_under_way(); }, 60s)) << h.log("window.log");
  const pid_t job = h.job_status("v1")["wrapper_pid"].get<int>();

  // A project made in the page opens in the workspace; a group made there is chosen.
  const std::string type =
      "const [css, v] = arguments; const el = document.querySelector(css); el.value = v;"
      "el.dispatchEvent(new Event('input', {bubbles: true})); return true";
  auto fill = [&](const std::string& css, const std::string& value) {
    return c.eval("return ((...arguments) => {" + type + "})(" + json::quote(css, false) + ", " +
                  json::quote(value, false) + ")");
  };
  ASSERT_EQ(fill("#project-name", "Tank A"), "true");
  ASSERT_TRUE(c.wait_page("!document.querySelector('#project-create').disabled"));
  c.eval("document.querySelector('#project-create').click(); return true");
  ASSERT_TRUE(c.wait_page("document.querySelector('#group-name')")) << h.log("window.log");
  ASSERT_EQ(fill("#group-name", "Fry"), "true");
  ASSERT_TRUE(c.wait_page("!document.querySelector('#group-create').disabled"));
  c.eval("document.querySelector('#group-create').click(); return true");
  ASSERT_TRUE(c.wait_page("document.querySelector('#group-list .list-item.is-selected')"));
  const std::string made =
      c.eval("return document.querySelector('#group-list .list-item.is-selected').dataset.groupId");
  ASSERT_EQ(made.front(), '"') << made;
  const std::string group = json::loads(made).get<std::string>();
  const std::string group_item = "#group-list .list-item[data-group-id=\"" + group + "\"]";
  // The clip chosen, on its details tab.
  c.eval("document.querySelector('#video-link').click(); return true");
  ASSERT_TRUE(c.wait_page("document.querySelector('#video-list .list-item > span:first-child')"))
      << h.log("window.log");
  c.eval("document.querySelector('#video-list .list-item > span:first-child').click(); return true");
  ASSERT_TRUE(c.wait_page("document.querySelector('[data-tab=details]')"));
  c.eval("document.querySelector('[data-tab=details]').click(); return true");
  ASSERT_TRUE(c.wait_page("document.querySelector('.tab.is-active[data-tab=details]')"));
  ASSERT_TRUE(wait_until([&] { return c.ask("place", "place ").find("\"details\"") != std::string::npos; }, 10s));
  const std::string resumed_before = c.text_of("#tracking-resumed");
  EXPECT_EQ(c.text_of("#page-restored"), "\"\"");

  const auto web = zt::web_processes_of(program.pid());
  ASSERT_EQ(web.size(), 1u) << h.log("window.log");
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  ASSERT_TRUE(c.wait_line("event web-process-terminated crashed")) << h.log("window.log");
  ASSERT_TRUE(c.wait_line("event loaded zorvela://localhost/index.html")) << h.log("window.log");
  ASSERT_TRUE(c.wait_page("document.querySelector('#page-restored')")) << h.log("window.log");

  EXPECT_EQ(c.eval("return document.querySelector('.app').dataset.view"), "\"workspace\"");
  EXPECT_EQ(c.text_of("#workspace-project-name"), "\"Tank A\"");
  EXPECT_TRUE(c.wait_page("document.querySelector(" + json::quote(group_item + ".is-selected", false) + ")"));
  EXPECT_EQ(c.text_of("#video-title"), "\"tank one.avi\"");
  EXPECT_TRUE(c.wait_page("document.querySelector('.tab.is-active[data-tab=details]')"));
  EXPECT_EQ(c.text_of("#page-restored"),
            "\"The window stopped unexpectedly and was reloaded where you left it; running jobs went on "
            "undisturbed.\"");
  // The job was not resumed: the page says what the one before it said.
  EXPECT_EQ(c.text_of("#tracking-resumed"), resumed_before);
  // The new page's own calls are answered.
  EXPECT_EQ(c.eval("return (await window.__ZORVELA_IPC__.invoke('local_list_projects', {})).length"), "1");
  // The picture once the loading screen has faded out.
  EXPECT_TRUE(c.wait_page("getComputedStyle(document.getElementById('app-loader')).opacity === '0'"));
  std::filesystem::create_directories("gui_screenshots");
  proc::SpawnOptions shot;
  shot.argv = {"import", "-display", h.display.name(), "-window", "root", "gui_screenshots/web-process-restored.png"};
  proc::run(shot, 30s);

  // The job runs on in its own process, as it was.
  EXPECT_TRUE(proc::alive(job));
  EXPECT_EQ(h.job_status("v1")["wrapper_pid"].get<int>(), job);
  EXPECT_EQ(h.job_status("v1")["status"], "running");

  // Dying again soon after, the page comes back as well (after a pause) to
  // the same place, which the restored page kept.
  const auto again = zt::web_processes_of(program.pid());
  ASSERT_EQ(again.size(), 1u);
  ASSERT_EQ(::kill(again[0], SIGKILL), 0);
  ASSERT_TRUE(c.wait_line("event web-process-terminated crashed")) << h.log("window.log");
  ASSERT_TRUE(c.wait_line("event loaded zorvela://localhost/index.html")) << h.log("window.log");
  EXPECT_TRUE(
      c.wait_page("document.querySelector('#page-restored') && "
                  "document.querySelector('.tab.is-active[data-tab=details]')"));
  EXPECT_EQ(c.text_of("#video-title"), "\"tank one.avi\"");

  ASSERT_TRUE(wait_until([&] { return h.job_status("v1")["status"] == "completed"; }, 60s)) << h.job_status("v1");
  EXPECT_TRUE(h.events_of("tracking.job.failed").empty());
  EXPECT_EQ(h.state()["batches"]["p1"]["failedJobs"], 0);
  program.signal_group(SIGKILL);
  program.wait();
}

TEST(ShellRecovery, KilledInTheMiddleOfABatchTheNextRunFinishesIt) {
  BatchHome h;
  proc::Child first = h.start("first.log");
  ASSERT_TRUE(wait_until([&] { return h.first_job_under_way(); }, 60s)) << h.log("first.log");
  const pid_t old_job = h.job_status("v1")["wrapper_pid"].get<int>();
  first.signal_group(SIGKILL);
  first.wait();
  ASSERT_TRUE(proc::alive(old_job));  // the job outlives the program

  ASSERT_TRUE(h.finish_in_a_new_run("second.log")) << h.log("second.log");
  EXPECT_FALSE(proc::alive(old_job));
  const json::Value final_state = h.state();
  EXPECT_EQ(final_state["batches"]["p1"]["completedJobs"], 2);
  EXPECT_EQ(final_state["batches"]["p1"]["failedJobs"], 0);
  EXPECT_EQ(h.events_of("runtime.recovered").size(), 2u);  // once per start
  EXPECT_GT(h.job_status("v2")["started_ns"].get<std::int64_t>(),
            h.job_status("v1")["finished_ns"].get<std::int64_t>());
}

// The window closed in the middle of the first job ends that job; the
// program's own close is no failure of the job, so the next run tracks it
// again and then the second one.
TEST(ShellRecovery, ClosedInTheMiddleOfABatchTheNextRunFinishesEveryJob) {
  BatchHome h;
  // The pause after the window has gone stands in for an asynchronous
  // command that is still running at close.
  proc::Child first = h.start("first.log", true, {{"ZORVELA_TEST_CLOSE_DELAY_MS", "3000"}});
  ASSERT_TRUE(wait_until([&] { return h.first_job_under_way(); }, 60s)) << h.log("first.log");
  const std::string quit = "quit\n";
  ASSERT_EQ(::write(first.stdin_fd(), quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
  const bool closed = wait_until([&] { return first.try_wait().has_value(); }, 30s);
  if (!closed) first.signal_group(SIGKILL);
  ASSERT_EQ(first.wait(), 0) << h.log("first.log");

  const json::Value after_close = h.state();
  EXPECT_EQ(after_close["batches"]["p1"]["failedJobs"], 0) << h.log("first.log");
  EXPECT_EQ(after_close["batches"]["p1"]["currentJobIndex"], 0);
  EXPECT_TRUE(h.events_of("tracking.job.failed").empty());

  ASSERT_TRUE(h.finish_in_a_new_run("second.log")) << h.log("second.log");
  const json::Value final_state = h.state();
  EXPECT_EQ(final_state["batches"]["p1"]["completedJobs"], 2);
  EXPECT_EQ(final_state["batches"]["p1"]["failedJobs"], 0);
  EXPECT_TRUE(h.events_of("tracking.job.failed").empty());
  EXPECT_EQ(h.job_status("v1")["status"], "completed");
  EXPECT_EQ(h.job_status("v2")["status"], "completed");
}

}  // namespace
