// The real program with its real page in a real browser engine: a WebDriver
// session of WebKitWebDriver drives the main window's own view under a
// virtual display, the way a researcher works through the front end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <set>
#include <sstream>

#include "base/digest.h"
#include "base/job_folder.h"
#include "base/json.h"
#include "base/large_files.h"
#include "base/process.h"
#include "frontend_session.h"
#include "testing/support.h"
#include "testing/virtual_display.h"
#include "webdriver_client.h"
#include "window_steps.h"

namespace proc = zorvela::proc;
namespace zt = zorvela::testing;
namespace zj = zorvela::json;
namespace stdfs = std::filesystem;
using zorvela::testing::FrontEndSession;
using zorvela::testing::in_view;
using zorvela::testing::page_loaded;
using zorvela::testing::pick_sides;
using zorvela::testing::press;
using zorvela::testing::record_commands;
using zorvela::testing::screenshot;
using zorvela::testing::set_value;
using namespace std::chrono_literals;

namespace {

// The fish's centre in frame i of the generated clip.
constexpr int kWidth = 320, kHeight = 240, kFrames = 60;
constexpr double kFps = 10.0;
// It rests, swims, then bursts: a third of the frames each.
cv::Point2d fish_centre(int i) {
  double x = 40.0;
  for (int k = 0; k < i; ++k) x += k < 20 ? 0.3 : k < 40 ? 3.0 : 8.0;
  return {x, 120.0 + 30.0 * std::sin(i / 9.0)};
}

// The track of the clip as the tracker writes it: one JSON row a line.
std::string track_text(const std::function<cv::Point2d(int)>& centre) {
  std::string out = "[\n";
  for (int i = 0; i < kFrames; ++i) {
    cv::Point2d c = centre(i);
    out += zj::dumps(zj::Value{{"num", i}, {"time", i / kFps}, {"coord_x", c.x}, {"coord_y", c.y}}) +
           (i + 1 < kFrames ? ",\n" : "\n");
  }
  return out + "]\n";
}

// A fish that wanders at its own speed, a little unevenly.
std::string wandering_track(double speed, int seed) {
  return track_text([=](int i) {
    double x = 20.0, y = 120.0;
    for (int k = 0; k < i; ++k) {
      double jitter = 0.5 + std::fmod(std::sin((k + 1) * 12.9898 + seed * 78.233) * 43758.5453, 1.0);
      x += speed * std::abs(jitter);
      y += 0.3 * speed * std::sin(k / 5.0 + seed);
    }
    return cv::Point2d{std::fmod(x, 280.0) + 20.0, y};
  });
}

void write_fish_video(const stdfs::path& path) {
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFps, cv::Size(kWidth, kHeight));
  ASSERT_TRUE(w.isOpened());
  for (int i = 0; i < kFrames; ++i) {
    cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar(215, 215, 215));
    cv::Point2d c = fish_centre(i), next = fish_centre(i + 1);
    double angle = std::atan2(next.y - c.y, next.x - c.x) * 180.0 / M_PI;
    cv::ellipse(frame, cv::Point(int(std::lround(c.x)), int(std::lround(c.y))), cv::Size(14, 5), angle, 0, 360,
                cv::Scalar(35, 35, 35), cv::FILLED, cv::LINE_AA);
    w.write(frame);
  }
}

// The runtime as scripts/install-runtime lays it out under a user's data
// folder; empty (with the failure reported) when the script fails.
stdfs::path installed_runtime(const zt::TempDir& user) {
  const stdfs::path root = user.path() / "data" / "Zorvela" / "Dariza" / "runtime";
  proc::SpawnOptions install;
  install.argv = {"bash", ZORVELA_TEST_SOURCE_DIR "/scripts/install-runtime", ZORVELA_TEST_RUNTIME_ROOT, root.string()};
  auto installed = proc::run(install, 120s);
  if (installed.exit_code != 0) {
    ADD_FAILURE() << installed.err;
    return {};
  }
  return stdfs::canonical(root);
}

// The last lines of every tracking job's output under the session's home.
std::string job_logs(const stdfs::path& home) {
  std::string out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(home, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name != zorvela::job_folder::kStdoutLog && name != zorvela::job_folder::kStderrLog) continue;
    std::string text = zt::read_text(it->path());
    out += "\n--- " + it->path().string() + "\n" + (text.size() > 3000 ? text.substr(text.size() - 3000) : text);
  }
  return out;
}

TEST(FrontEndEndToEnd, ProjectVideoZoneTrackingReviewAndAnalysis) {
  zt::VirtualDisplay display;
  FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(page_loaded(s)) << s.log();
  // Once loaded, the idle page animates nothing but the spinner of the
  // loading screen, which is only made transparent.
  EXPECT_EQ(s.wait_for("document.getAnimations().filter(a => a.playState === 'running')"
                       ".every(a => a.effect && a.effect.target && a.effect.target.className === 'loader-spinner')"),
            true)
      << wd.execute(
             "return document.getAnimations().map(a => a.effect && a.effect.target && a.effect.target.className)");

  // A project with a name beyond ASCII, and a group in it.
  const std::string project = "Рыбы Δ-2026 über";
  wd.type("#project-name", project);
  wd.click("#project-scenario option[value=adult_tank_top]");
  wd.click("#project-create");
  ASSERT_EQ(s.wait_for("(document.getElementById('workspace-project-name') || {}).textContent"), project);
  wd.type("#group-name", "Контроль");
  wd.click("#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));
  EXPECT_EQ(wd.text("#group-list .list-item.is-selected .group-name"), "Контроль");

  // A generated fish video, chosen in the file dialog.
  const stdfs::path clip = s.home() / "clips" / "fish one.avi";
  stdfs::create_directories(clip.parent_path());
  write_fish_video(clip);
  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s)) << s.log();
  EXPECT_EQ(wd.text("#video-list .list-item span"), "fish one.avi");
  wd.click("#video-list .list-item > span:first-child");
  ASSERT_TRUE(s.shown("#video-overlay", 60s))
      << "the video does not play: "
      << wd.execute(
             "const v = document.getElementById('video-player'); return v ? [v.src, v.networkState, v.readyState, "
             "v.error && v.error.code, v.error && v.error.message] : null;")
      << s.log();

  // A zone drawn on the frame and saved.
  // The arena holds the whole path of the fish: the tracker looks nowhere else.
  wd.drag("#video-overlay", -150, -110, 150, 110);
  ASSERT_TRUE(s.shown("#video-overlay rect.zone-shape"));
  zj::Value zone = wd.execute(
      "const r = document.querySelector('#video-overlay rect.zone-shape');"
      "return ['x','y','width','height'].map(k => Number(r.getAttribute(k)));");
  ASSERT_EQ(zone.size(), 4u);
  EXPECT_GT(zone[2].get<double>(), 280);
  EXPECT_GT(zone[3].get<double>(), 200);
  wd.click("#zone-save");
  ASSERT_TRUE(s.shown("#zone-saved")) << wd.execute("return document.body.innerText");

  // Tracking started from the page runs the shipped tracker to its end.
  wd.click("[data-tab=tracking]");
  ASSERT_TRUE(s.shown("#tracking-start:not([disabled])")) << wd.execute("return document.body.innerText");
  wd.click("#tracking-start");
  auto status = s.wait_for(
      "(document.querySelector('.tracking-job[data-status=completed], .tracking-job[data-status=error], "
      ".tracking-job[data-status=failed]') || {}).dataset?.status",
      240s);
  ASSERT_EQ(status, "completed") << wd.text("#tracking-message");
  // The running-jobs banner goes a moment after the job's own status: the
  // page moves up then, and a click aimed before it would land elsewhere.
  EXPECT_EQ(s.wait_for("document.getElementById('tracking-close-warning') ? '' : 'gone'"), "gone");

  // The review draws the job's own track: its point sits on the fish, within
  // the shipped tracker's few pixels of the true centre (a fifth of the fish's
  // length).
  wd.click("[data-tab=review]");
  ASSERT_TRUE(s.shown("#track-frames", 30s)) << wd.execute("return document.body.innerText") << s.log();
  // Every row the tracker placed the fish in is read: all but its first frames.
  const std::string frames_text = wd.text("#track-frames");
  EXPECT_GE(std::atoi(frames_text.c_str()), kFrames - 5) << frames_text;
  for (int frame : {10, 30, 45}) {
    SCOPED_TRACE(frame);
    wd.execute(
        "const v = document.getElementById('video-player'); v.pause(); v.currentTime = arguments[0]; return true;",
        zj::Value::array({(frame + 0.2) / kFps}));
    auto got = s.wait_for(
        "(() => { const p = document.querySelector('circle.track-point'); return p && Number(p.dataset.frame) === " +
        std::to_string(frame) + " ? [Number(p.getAttribute('cx')), Number(p.getAttribute('cy'))] : null; })()");
    ASSERT_TRUE(got.is_array()) << got;
    cv::Point2d truth = fish_centre(frame);
    EXPECT_LE(std::hypot(got[0].get<double>() - truth.x, got[1].get<double>() - truth.y), 6.0)
        << got << " against " << truth;
  }
  // Its trajectories exported: each row's time is its frame at the video's own rate, with no drift to the last.
  {
    const stdfs::path out = s.home() / "out" / "first.csv";
    stdfs::create_directories(out.parent_path());
    zt::write_text(s.answer_file(), out.string() + "\n");
    press(wd, "#trajectory-export-save");
    ASSERT_TRUE(s.shown("#trajectory-export [data-saved]", 60s)) << wd.text("#trajectory-export");
    std::istringstream csv(zt::read_text(out));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    ASSERT_EQ(line.rfind("frame,time_s,", 0), 0u) << line;
    int rows = 0;
    while (std::getline(csv, line)) {
      const auto comma = line.find(',');
      const int frame = std::stoi(line.substr(0, comma));
      EXPECT_NEAR(std::stod(line.substr(comma + 1)), frame / kFps, 1e-9) << line;
      ++rows;
    }
    EXPECT_GE(rows, kFrames - 5);
  }

  // The track's analysis: one bar per motion state, in proportion to its frames.
  wd.click("[data-tab=behavior]");
  wd.click("#behavior-analyze");
  ASSERT_TRUE(s.shown("#behavior-summary svg.chart-bars", 120s)) << wd.execute("return document.body.innerText");
  zj::Value bars = wd.execute(
      "return Array.from(document.querySelectorAll('#behavior-summary "
      "svg.chart-bars')[0].querySelectorAll('g[data-name]'))"
      ".map(g => [g.dataset.name, Number(g.dataset.value), Number(g.querySelector('rect').getAttribute('width'))]);");
  ASSERT_GE(bars.size(), 1u);
  double total = 0, widest = 0, largest = 0;
  for (const auto& b : bars) {
    total += b[1].get<double>();
    widest = std::max(widest, b[2].get<double>());
    largest = std::max(largest, b[1].get<double>());
  }
  EXPECT_GT(total, 0);
  for (const auto& b : bars) EXPECT_NEAR(b[2].get<double>() / widest, b[1].get<double>() / largest, 1e-6) << b;

  // The group's two videos tracked as one batch of the supervisor, both to the end.
  const stdfs::path second = s.home() / "clips" / "fish two.avi";
  stdfs::copy_file(clip, second);
  zt::write_text(s.answer_file(), second.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item:nth-child(2)", 60s)) << wd.execute("return document.body.innerText");
  wd.click("#batch-start");
  auto batch = s.wait_for(
      "(document.querySelector('.tracking-batch[data-status=completed], "
      ".tracking-batch[data-status=completed_with_errors], "
      ".tracking-batch[data-status=cancelled], .tracking-batch[data-status=interrupted]') || {}).dataset?.status",
      240s);
  ASSERT_EQ(batch, "completed") << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.text(".tracking-batch .notice"), "2 of 2 jobs completed");
  zj::Value tracked = wd.execute_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
      "const groupId = document.querySelector('#group-list .list-item.is-selected').dataset.groupId;"
      "(async () => { const p = (await ipc.invoke('local_list_projects', {}))[0];"
      "  const snap = await ipc.invoke('local_runtime_snapshot', {projectId: p.id});"
      "  const out = [];"
      "  for (const v of await ipc.invoke('local_list_videos', {projectId: p.id, groupId})) {"
      "    const data = await ipc.invoke('local_get_tracking_data', {projectId: p.id, groupId, videoId: v.id});"
      "    const job = snap.trackingJobs.find(j => j.videoId === v.id || j.sourceVideoId === v.id);"
      "    out.push([v.filename, data.frames > 0, job ? job.status : null]); }"
      "  return out; })().then(done, e => done(String(e)));");
  EXPECT_EQ(tracked, zj::loads(R"([["fish one.avi", true, "completed"], ["fish two.avi", true, "completed"]])"))
      << tracked;
  // A new batch refused (a linked video whose file is gone): the refusal, not the last batch's count beside it.
  {
    const stdfs::path gone = s.home() / "clips" / "fish gone.avi";
    stdfs::copy_file(clip, gone);
    zt::write_text(s.answer_file(), gone.string() + "\n");
    wd.click("#video-link");
    ASSERT_TRUE(s.shown("#video-list .list-item:nth-child(3)", 60s)) << wd.execute("return document.body.innerText");
    stdfs::remove(gone);
    press(wd, "#batch-start");
    ASSERT_TRUE(s.shown("#batch-message", 60s)) << wd.execute("return document.body.innerText");
    EXPECT_EQ(wd.text("#batch-message").rfind("fish gone.avi: ", 0), 0u) << wd.text("#batch-message");
    EXPECT_EQ(wd.execute("return document.querySelectorAll('.tracking-batch').length"), 0);
    press(wd, "#video-list .list-item:nth-child(3) [data-remove-video]");
    ASSERT_TRUE(s.shown("#removal-confirm"));
    press(wd, "#removal-confirm-yes");
    ASSERT_EQ(s.wait_for("document.querySelectorAll('#video-list .list-item').length === 2 ? 'yes' : ''"), "yes");
  }

  // Two generated groups, slow and fast swimmers, compared in the page.
  zj::Value made = wd.execute_async(
      "const [clips, slow, fast] = arguments; const done = arguments[arguments.length - 1];"
      "const ipc = window.__ZORVELA_IPC__;"
      "(async () => { const project = (await ipc.invoke('local_list_projects', {}))[0];"
      "  for (const [name, tracks, paths] of [['Slow', slow, clips.slice(0, 6)], ['Fast', fast, clips.slice(6)]]) {"
      "    const g = await ipc.invoke('local_create_group', {projectId: project.id, name, color: '#059669'});"
      "    const report = await ipc.invoke('local_import_videos', {projectId: project.id, groupId: g.id, sourcePaths: "
      "paths});"
      "    const videos = report.items.map(i => i.video).filter(v => v);"
      "    for (let i = 0; i < videos.length; ++i) await ipc.invoke('local_write_tracking_artifact', {projectId: "
      "project.id, videoId: videos[i].id, content: tracks[i]});"
      "  } return 'ok'; })().then(done, e => done(String(e)));",
      [&] {
        zj::Value slow = zj::Value::array(), fast = zj::Value::array(), clips = zj::Value::array();
        for (int i = 0; i < 12; ++i) {
          auto copy = s.home() / "clips" / ("swimmer-" + std::to_string(i) + ".avi");
          stdfs::copy_file(clip, copy);
          clips.push_back(copy.string());
        }
        for (int i = 0; i < 6; ++i) {
          slow.push_back(wandering_track(0.8, i));
          fast.push_back(wandering_track(6.0, 10 + i));
        }
        return zj::Value::array({clips, slow, fast});
      }());
  ASSERT_EQ(made, "ok");
  press(wd, "#comparison-open");
  ASSERT_TRUE(s.shown("#comparison-tracks tr[data-group=Fast]", 60s)) << wd.execute("return document.body.innerText");
  pick_sides(wd, "Slow", "Fast");
  wd.click("#comparison-run");
  ASSERT_TRUE(s.shown("#comparison-differing", 180s)) << wd.execute("return document.body.innerText");
  std::string differing = wd.text("#comparison-differing");
  EXPECT_EQ(differing.rfind("The groups differ in ", 0), 0u)
      << differing << wd.execute("return (document.getElementById('analyzer-table') || {}).innerText");
  EXPECT_NE(differing.find("speed"), std::string::npos) << differing;
  // The wavelet analyser's rows are powers at time scales counted in frames,
  // and the rate their seconds use is said.
  wd.execute(
      "const sel = document.getElementById('comparison-method'); sel.value = 'wavelet';"
      "sel.dispatchEvent(new Event('change', {bubbles: true})); return true;");
  press(wd, "#comparison-run");
  ASSERT_TRUE(s.shown("#analyzer-scales", 180s))
      << wd.execute("return document.querySelector('.track-cohort-graphs').innerText");
  EXPECT_NE(wd.text("#analyzer-scales").find("mean frame rate, 10 fps"), std::string::npos)
      << wd.text("#analyzer-scales");
  zj::Value units = wd.execute(
      "return Array.from(document.querySelectorAll('#analyzer-table tbody tr'))"
      ".map(tr => [tr.dataset.label, tr.cells[tr.cells.length - 1].textContent]);");
  ASSERT_GE(units.size(), 1u) << units;
  for (const auto& u : units) EXPECT_EQ(u[1], "power (no unit)") << u;
  wd.execute("document.getElementById('analyzer-scales').scrollIntoView({block: 'start'}); return true;");
  screenshot(wd, "first-track-wavelet");

  // The page's heartbeats make it a live instance for the control client.
  proc::SpawnOptions lister;
  lister.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_RUNTIME_ROOT) + "/local/desk_link_client.py",
                 "--instances"};
  lister.env = s.env();
  auto listed = proc::run(lister, 60s);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  zj::Value instances = zj::loads(listed.out)["instances"];
  const zj::Value page_instance = wd.execute("return document.getElementById('agent-bus-instance').dataset.instance");
  ASSERT_EQ(instances.size(), 1u) << listed.out;
  EXPECT_EQ(instances[0]["instanceId"], page_instance);
  EXPECT_EQ(zj::loads(listed.out)["staleInstanceCount"], 0);

  // A request of the bus's control client is answered through the page.
  proc::SpawnOptions client;
  client.argv = {ZORVELA_TEST_PYTHON,
                 std::string(ZORVELA_TEST_RUNTIME_ROOT) + "/local/desk_link_client.py",
                 "--command-json",
                 R"({"command": "agent.status", "id": "e2e-1"})",
                 "--wait",
                 "--poll-sec",
                 "0.1",
                 "--timeout-sec",
                 "60"};
  client.env = s.env();
  auto asked = proc::run(client, 90s);
  ASSERT_EQ(asked.exit_code, 0) << asked.err << asked.out;
  zj::Value doc = zj::loads(asked.out);
  EXPECT_EQ(doc["id"], "e2e-1");
  EXPECT_EQ(doc["targetInstanceId"],
            wd.execute("return document.getElementById('agent-bus-instance').dataset.instance"));
  EXPECT_EQ(doc["response"]["ok"], true) << doc;
  EXPECT_EQ(doc["response"]["command"], "agent.status");
  EXPECT_EQ(doc["response"]["result"]["apiVersion"], "zorvela-agent-control-v1") << doc;

  // Nothing broke the policy, and no text was left unfilled.
  EXPECT_EQ(wd.execute("return window.__violations"), zj::Value::array());
  EXPECT_EQ(wd.execute("return document.body.innerText.includes('{{value')"), false);
}

}  // namespace

namespace {

// A generated clip of three fish from the school scene, in dir.
stdfs::path three_fish_clip(const stdfs::path& dir, const std::string& name, int frames) {
  proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py",
              dir.string(),
              "--fish",
              "3",
              "--frames",
              std::to_string(frames),
              "--fps",
              "15",
              "--name",
              name};
  auto made = proc::run(gen, 120s);
  EXPECT_EQ(made.exit_code, 0) << made.err;
  return dir / (name + ".mp4");
}

// A new shoal project with the group "Tank", the clip imported into it and
// open on its zones; false (with the page's text) when a step never showed.
bool open_in_new_shoal_project(FrontEndSession& s, const std::string& project, const stdfs::path& clip) {
  auto& wd = s.wd();
  auto step = [&](const std::string& css, std::chrono::milliseconds timeout = 30s) {
    if (s.shown(css, timeout)) return true;
    ADD_FAILURE() << css << " never showed: " << wd.execute("return document.body.innerText");
    return false;
  };
  wd.type("#project-name", project);
  wd.click("#project-scenario option[value=adult_dedor_side]");
  wd.click("#project-create");
  if (!step("#workspace-project-name")) return false;
  wd.type("#group-name", "Tank");
  wd.click("#group-create");
  if (!step("#group-list .list-item.is-selected")) return false;
  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  if (!step("#video-list .list-item", 120s)) return false;
  wd.click("#video-list .list-item > span:first-child");
  return step("#video-overlay", 120s);
}

// The whole road on a generated clip of three fish: import (a file that is no
// video refused), two zones and a calibration, three animals tracked, the
// review player stepped, the analysis with the shoal's figures, a report saved,
// an analyser refused with one track per group, and a plate project refused
// without wells.
TEST(FrontEndEndToEnd, ThreeFishWithZonesCalibrationReviewAndSavedResults) {
  zt::VirtualDisplay display;
  FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(page_loaded(s)) << s.log();

  const stdfs::path clips = s.home() / "clips";
  const stdfs::path clip = three_fish_clip(clips, "three fish", 90);
  ASSERT_TRUE(stdfs::exists(clip));

  wd.type("#project-name", "Shoal");
  wd.click("#project-scenario option[value=adult_dedor_side]");
  ASSERT_TRUE(s.shown("#project-scenario-needs"));
  EXPECT_NE(wd.text("#project-scenario-needs").find("at least two fish"), std::string::npos)
      << wd.text("#project-scenario-needs");
  screenshot(wd, "three-fish-01-projects");
  wd.click("#project-create");
  ASSERT_TRUE(s.shown("#workspace-project-name"));
  wd.type("#group-name", "Three");
  wd.click("#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));

  // A file that is no video is refused with a message; nothing is listed.
  const stdfs::path notes = clips / "notes.txt";
  zt::write_text(notes, "not a video\n");
  zt::write_text(s.answer_file(), notes.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#import-report", 60s)) << wd.execute("return document.body.innerText");
  EXPECT_NE(wd.text("#import-report").find("notes.txt was not imported"), std::string::npos)
      << wd.text("#import-report");
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#video-list .list-item').length"), 0);

  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s)) << wd.execute("return document.body.innerText");
  wd.click("#video-list .list-item > span:first-child");
  ASSERT_TRUE(s.shown("#video-overlay", 60s)) << wd.execute(
      "const v = document.getElementById('video-player'); return [document.body.innerText, v ? [v.src, v.readyState, "
      "v.error && v.error.message] : null];");

  // The arena over most of the frame, then a corner zone; a drag that leaves
  // the frame still ends the zone, and no draft is left behind.
  wd.drag("#video-overlay", -300, -160, 330, 175);
  ASSERT_TRUE(s.shown("#zone-table tr[data-zone-id]"));
  set_value(wd, "#zone-name", "Corner");
  wd.drag("#video-overlay", 150, -160, 400, -60);
  ASSERT_TRUE(s.shown("#zone-table tbody tr:nth-child(2)"));
  EXPECT_EQ(wd.execute("return document.querySelectorAll('.zone-shape-draft').length"), 0);
  zj::Value table = wd.execute(
      "return Array.from(document.querySelectorAll('#zone-table tbody tr'))"
      ".map(tr => [tr.querySelector('input').value, tr.cells[3].textContent]);");
  EXPECT_EQ(table, zj::loads(R"([["Arena", "Tracking arena"], ["Corner", "Counted zone"]])")) << table;
  // The program checks the arena over the video; the researcher confirms it.
  // Fish touching the frame's top edge reach across this arena's, their
  // centres inside it: that is what the check says, not motion outside.
  wd.click("#arena-check");
  ASSERT_TRUE(s.shown("#arena-audit", 120s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.execute("return document.getElementById('arena-audit').dataset.finding"), "edge");
  EXPECT_EQ(wd.text("#arena-audit")
                .rfind("The check found animals reaching across the arena's edge (it suggests 0 %, 0 %; ", 0),
            0u)
      << wd.text("#arena-audit");
  wd.click("#arena-confirm");
  ASSERT_TRUE(s.wait_for("document.querySelector('#zone-table tbody tr').cells[3].textContent") ==
              "Tracking arena (confirmed)");
  wd.click("#zone-save");
  ASSERT_TRUE(s.shown("#zone-saved"));

  // A zero width is refused in the page and stores nothing; a real one is shown.
  set_value(wd, "#calibration-width", "0");
  wd.click("#calibration-save");
  ASSERT_TRUE(s.shown("#calibration-message"));
  EXPECT_EQ(wd.text("#calibration-message"), "The arena's width and height must be numbers above zero.");
  EXPECT_EQ(wd.text("#calibration-saved"), "No calibration saved: figures are in pixels.");
  // The calibration is the project's, as the tab says; a second one replaces the first for every video and says so.
  EXPECT_EQ(wd.text("#calibration-scope"),
            "One calibration serves the whole project: set here from this video's arena, it scales the figures of "
            "every video of the project.");
  for (const char* width : {"40", "32"}) {
    SCOPED_TRACE(width);
    set_value(wd, "#calibration-width", width);
    set_value(wd, "#calibration-height", std::string(width) == "40" ? "22.5" : "18");
    wd.click("#calibration-save");
    ASSERT_TRUE(s.wait_for(std::string("document.getElementById('calibration-saved').textContent.includes('arena ") +
                           width + " ×')") == true)
        << wd.execute("return document.body.innerText");
  }
  const std::string saved_calibration = wd.text("#calibration-saved");
  EXPECT_NE(saved_calibration.find("arena 32 × 18 cm"), std::string::npos) << saved_calibration;
  ASSERT_TRUE(s.shown("#calibration-replaced"));
  EXPECT_EQ(wd.text("#calibration-replaced").rfind("It replaced the project's earlier calibration of ", 0), 0u)
      << wd.text("#calibration-replaced");
  screenshot(wd, "three-fish-02-zones");

  // Three animals set, the job run to its end with the arena it was given;
  // one animal is refused by the shoal scenario before the start.
  wd.click("[data-tab=tracking]");
  ASSERT_TRUE(s.shown("#tracking-animals"));
  EXPECT_EQ(wd.text("#tracking-arena"), "Arena: Arena");
  set_value(wd, "#tracking-animals", "1");
  ASSERT_TRUE(s.shown("#tracking-refusal"));
  EXPECT_EQ(wd.text("#tracking-refusal"), "This scenario needs at least 2 animals.");
  EXPECT_EQ(wd.execute("return document.getElementById('tracking-start').disabled"), true);
  set_value(wd, "#tracking-animals", "3");
  wd.click("#tracking-animals-group");
  // The test machine has no GPU: the job runs on the CPU.
  ASSERT_TRUE(s.shown("#tracking-compute"));
  set_value(wd, "#tracking-compute", "cpu");
  ASSERT_TRUE(s.wait_for("document.getElementById('tracking-compute').value === 'cpu' ? 'yes' : ''") == "yes");
  ASSERT_TRUE(s.shown("#tracking-start:not([disabled])"));
  EXPECT_EQ(wd.execute("return document.getElementById('tracking-refusal')"), zj::Value());
  wd.click("#tracking-start");
  auto status = s.wait_for(
      "(document.querySelector('.tracking-job[data-status=completed], .tracking-job[data-status=error], "
      ".tracking-job[data-status=failed]') || {}).dataset?.status",
      240s);
  ASSERT_EQ(status, "completed") << wd.execute("return document.body.innerText") << job_logs(s.home().path());
  // The running-jobs banner goes a moment after the job's own status: the
  // page moves up then, and a click aimed before it would land elsewhere.
  EXPECT_EQ(s.wait_for("document.getElementById('tracking-close-warning') ? '' : 'gone'"), "gone");
  // The job's own status file and the project's job list say the same.
  press(wd, "#tracking-job-status summary");
  // The table polls the status file, which may still hold the last progress line for a moment.
  EXPECT_EQ(
      s.wait_for("(document.querySelector('#tracking-job-status-value td[data-key=status]') || {}).textContent === "
                 "'completed' ? 'completed' : ''"),
      "completed")
      << wd.execute("return document.getElementById('tracking-job-status').innerText");
  press(wd, "#tracking-jobs-open");
  EXPECT_EQ(s.wait_for("document.querySelectorAll('#tracking-jobs-value tbody tr').length > 0 ? 'yes' : ''"), "yes")
      << wd.execute("return document.getElementById('tracking-jobs').innerText");
  screenshot(wd, "three-fish-03-tracking");
  EXPECT_EQ(
      s.wait_for("document.querySelector('#video-list [data-video-state]').textContent === 'Completed' ? 'yes' : ''"),
      "yes")
      << wd.text("#video-list [data-video-state]");

  // The review: three animals, each drawn with its id; a step moves one frame.
  wd.click("[data-tab=review]");
  ASSERT_TRUE(s.shown("#track-frames", 30s));
  EXPECT_EQ(s.wait_for("document.getElementById('track-frames').dataset.identities"), "3") << wd.text("#track-frames");
  ASSERT_TRUE(s.shown("#player-frame"));
  // The controls sit below the video, which takes its height when its
  // metadata comes: a click aimed before that lands on the frame instead.
  EXPECT_EQ(s.wait_for("(document.getElementById('video-player') || {}).readyState >= 1 ? 'yes' : ''", 60s), "yes");
  wd.click("#player-next");
  wd.click("#player-next");
  EXPECT_EQ(s.wait_for("document.getElementById('player-frame').dataset.frame === '2' ? 'yes' : ''"), "yes")
      << wd.text("#player-frame");
  EXPECT_EQ(wd.text("#player-frame").rfind("Frame 2 of 9", 0), 0u) << wd.text("#player-frame");
  EXPECT_NE(wd.text("#player-frame").find("0.13 s"), std::string::npos) << wd.text("#player-frame");
  set_value(wd, "#player-scrub", "21");
  ASSERT_EQ(s.wait_for("document.getElementById('player-frame').dataset.frame === '21' ? 'yes' : ''"), "yes");
  wd.click("#player-prev");
  ASSERT_EQ(s.wait_for("document.getElementById('player-frame').dataset.frame === '20' ? 'yes' : ''"), "yes");
  // The video itself stands at that frame (15 frames a second).
  EXPECT_NEAR(wd.execute("return document.getElementById('video-player').currentTime").get<double>(), 20.5 / 15, 0.02);
  zj::Value labels = s.wait_for(
      "(() => { const l = Array.from(document.querySelectorAll('#video-overlay .track-label')).map(x => x.textContent);"
      " return l.length === 3 ? l.sort() : null; })()");
  screenshot(wd, "three-fish-04-review");
  ASSERT_TRUE(labels.is_array()) << wd.text("#player-frame") << labels;
  EXPECT_EQ(labels, zj::loads(R"(["fish_01", "fish_02", "fish_03"])"));
  // Space plays and pauses.
  wd.execute("document.getElementById('review-player').focus(); return true;");
  wd.execute(
      "document.getElementById('review-player').dispatchEvent(new KeyboardEvent('keydown', {key: ' ', bubbles: "
      "true})); return true;");
  EXPECT_EQ(s.wait_for("document.getElementById('player-play').textContent === 'Pause' ? 'yes' : ''"), "yes");
  wd.click("#player-play");
  EXPECT_EQ(s.wait_for("document.getElementById('player-play').textContent === 'Play' ? 'yes' : ''"), "yes");
  if (s.shown("#review-problems li", 1s)) {
    const std::string problem_frame =
        wd.execute("return document.querySelector('#review-problems li').dataset.frame").get<std::string>();
    wd.click("#review-problems li");
    EXPECT_EQ(s.wait_for("document.getElementById('player-frame').dataset.frame"), problem_frame);
  }
  screenshot(wd, "three-fish-04-review");

  // The analysis shows cm beside px, and the shoal's figures beside the
  // primary animal's speeds.
  wd.click("[data-tab=behavior]");
  EXPECT_NE(wd.text("#behavior-scale").find("px per cm"), std::string::npos);
  wd.click("#behavior-analyze");
  ASSERT_TRUE(s.shown("#behavior-social", 180s)) << wd.execute("return document.body.innerText");
  EXPECT_NE(wd.text("#behavior-figures").find("cm/s"), std::string::npos);
  // The engine's speeds are one animal's, named; the shoal's own figure sits beside them.
  ASSERT_TRUE(s.shown("#behavior-animal"));
  const std::string animal = wd.execute("return document.getElementById('behavior-animal').value").get<std::string>();
  EXPECT_EQ(wd.text("#behavior-figures [data-figure=mean-speed] th"), "Mean speed of " + animal + " alone")
      << wd.text("#behavior-figures");
  EXPECT_EQ(wd.text("#behavior-states-title"), "Motion states of " + animal);
  EXPECT_EQ(s.wait_for("(document.querySelector('#behavior-figures [data-figure=shoal-speed] th') || {}).textContent"),
            "Mean individual speed of the shoal");
  // A shoal's track places no frame in the engine's grid zones: no chart of
  // one "unmapped_zone" bar over every frame.
  EXPECT_EQ(wd.execute("return document.body.innerText").get<std::string>().find("Grid zones of the frame"),
            std::string::npos);
  EXPECT_EQ(wd.text("#behavior-summary").find("unmapped_zone"), std::string::npos);
  EXPECT_NE(wd.text("#behavior-social").find("Shoal metrics of 3 animals"), std::string::npos)
      << wd.text("#behavior-social");
  // Every name of the transition matrix is whole inside its chart, and the
  // column names stay clear of the axis title above them.
  EXPECT_EQ(
      wd.execute(
          "const svg = document.querySelector('#behavior-summary svg.chart-matrix'); if (!svg) return 'no matrix';"
          "const box = svg.getBoundingClientRect(), title = svg.querySelector('.chart-axis-title')"
          ".getBoundingClientRect(); const out = [];"
          "for (const t of svg.querySelectorAll('text')) { const r = t.getBoundingClientRect();"
          "  if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > "
          "box.bottom + 0.5) out.push('cut: ' + t.textContent);"
          "  if (t.classList.contains('chart-column-label') && r.top < title.bottom && r.left < title.right)"
          "    out.push('under the title: ' + t.textContent); }"
          "return out.join(', ');"),
      zj::Value(""));
  const stdfs::path csv = s.home() / "out" / "shoal.json";
  stdfs::create_directories(csv.parent_path());
  zt::write_text(s.answer_file(), csv.string() + "\n");
  press(wd, "#social-save");
  ASSERT_TRUE(s.shown("#behavior-social [data-saved]", 60s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(zj::loads(zt::read_text(csv))["identityCount"], 3);
  screenshot(wd, "three-fish-05-behaviour");

  // An analyser with one track on each side: the command's own refusal.
  // A second group holding a copy of the track, so each side has one.
  stdfs::copy_file(clip, clips / "three fish copy.mp4");
  zj::Value copied = wd.execute_async(
      "const source = arguments[0]; const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
      "(async () => { const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name === 'Shoal');"
      "  const g = (await ipc.invoke('local_list_groups', {projectId: p.id}))[0];"
      "  const v = (await ipc.invoke('local_list_videos', {projectId: p.id, groupId: g.id}))[0];"
      "  const d = await ipc.invoke('local_get_tracking_data', {projectId: p.id, groupId: g.id, videoId: v.id});"
      "  const g2 = await ipc.invoke('local_create_group', {projectId: p.id, name: 'Other', color: '#059669'});"
      "  const r = await ipc.invoke('local_import_videos', {projectId: p.id, groupId: g2.id, sourcePaths: [source]});"
      "  const text = await ipc.invoke('local_read_tracking_file', {filePath: d.file_path});"
      "  await ipc.invoke('local_write_tracking_artifact', {projectId: p.id, videoId: r.items[0].video.id, content: "
      "text});"
      "  return 'ok'; })().then(done, e => done(String(e)));",
      zj::Value::array({(clips / "three fish copy.mp4").string()}));
  ASSERT_EQ(copied, "ok");
  press(wd, "#comparison-open");
  ASSERT_TRUE(s.shown("#comparison-tracks tbody tr:nth-child(2)", 60s)) << wd.execute("return document.body.innerText");
  pick_sides(wd, "Three", "Other");
  wd.execute(
      "const sel = document.getElementById('comparison-method'); sel.value = 'hmm';"
      "sel.dispatchEvent(new Event('change', {bubbles: true})); return true;");
  EXPECT_EQ(wd.text("#comparison-counts"), "1 tracks in A, 1 in B");
  press(wd, "#comparison-run");
  ASSERT_TRUE(s.shown("#comparison-error, #comparison-result", 180s)) << wd.execute("return document.body.innerText");
  const std::string refused =
      wd.execute("return (document.getElementById('comparison-error') || {}).textContent || ''").get<std::string>();
  EXPECT_FALSE(refused.empty()) << wd.execute("return document.body.innerText");
  screenshot(wd, "three-fish-06-comparison");
  // Nothing stored before is lost: the zones, the calibration and the track.
  zj::Value kept = wd.execute_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
      "(async () => { const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name === 'Shoal');"
      "  const g = (await ipc.invoke('local_list_groups', {projectId: p.id})).find(x => x.name === 'Three');"
      "  const v = (await ipc.invoke('local_list_videos', {projectId: p.id, groupId: g.id}))[0];"
      "  const d = await ipc.invoke('local_get_video_detail', {projectId: p.id, groupId: g.id, videoId: v.id});"
      "  const c = await ipc.invoke('local_get_calibration', {projectId: p.id});"
      "  const t = await ipc.invoke('local_get_tracking_data', {projectId: p.id, groupId: g.id, videoId: v.id});"
      "  return [d.zones.map(z => z.name), c.arena_width_cm, t.frames > 0]; })().then(done, e => done(String(e)));");
  EXPECT_EQ(kept, zj::loads(R"([["Arena", "Corner"], 32, true])")) << kept;
  // Back on the zones, the saved ones are shown, the arena still confirmed.
  press(wd, "[data-tab=zones]");
  ASSERT_TRUE(s.shown("#zone-table tbody tr:nth-child(2)")) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.execute("return document.querySelector('#zone-table tbody tr').cells[3].textContent"),
            "Tracking arena (confirmed)");
  // The zones kept for the whole project, and read back after a clear.
  press(wd, "#zone-save-project");
  ASSERT_TRUE(s.shown("#zone-scope-message"));
  EXPECT_EQ(wd.text("#zone-scope-message"), "2 zones saved for the project");
  press(wd, "#zone-clear");
  ASSERT_TRUE(s.wait_for("document.getElementById('zone-table') ? '' : 'gone'") == "gone");
  press(wd, "#zone-load-project");
  ASSERT_TRUE(s.wait_for("(document.getElementById('zone-scope-message') || {}).textContent") ==
              "2 zones read from the project");
  zj::Value project_zones =
      wd.execute("return Array.from(document.querySelectorAll('#zone-table tbody tr input')).map(i => i.value);");
  EXPECT_EQ(project_zones, zj::loads(R"(["Arena", "Corner"])")) << project_zones;
  // The calibration removed after its question: figures go back to pixels.
  press(wd, "#calibration-delete");
  ASSERT_TRUE(s.shown("#calibration-confirm"));
  press(wd, "#calibration-confirm-yes");
  ASSERT_TRUE(s.wait_for("document.getElementById('calibration-saved').textContent") ==
              "No calibration saved: figures are in pixels.");
  EXPECT_EQ(wd.execute("return document.getElementById('calibration-delete')"), zj::Value());
  screenshot(wd, "three-fish-06b-project-zones");
  // A file written into the project folder is listed, read back and resolved.
  set_value(wd, "#project-file-name", "notes/readme.txt");
  set_value(wd, "#project-file-content", "three fish, two zones");
  press(wd, "#project-file-write");
  ASSERT_TRUE(s.shown("#project-file-written"))
      << wd.execute("return document.querySelector('.project-files').innerText");
  set_value(wd, "#project-files-dir", "notes");
  press(wd, "#project-files-list");
  ASSERT_TRUE(s.shown("#project-files [data-file]"))
      << wd.execute("return document.querySelector('.project-files').innerText");
  EXPECT_EQ(wd.text("#project-files"), "notes/readme.txt");
  set_value(wd, "#project-file-content", "");
  press(wd, "#project-files [data-file]");
  EXPECT_EQ(s.wait_for("document.getElementById('project-file-content').value"), "three fish, two zones");
  press(wd, "#project-file-resolve");
  ASSERT_TRUE(s.shown("#project-file-path"));
  const std::string resolved = wd.text("#project-file-path");
  EXPECT_EQ(resolved.size() > 16 ? resolved.substr(resolved.size() - 16) : resolved, "notes/readme.txt") << resolved;
  wd.execute("document.querySelector('.project-files').scrollIntoView(); return true;");
  screenshot(wd, "three-fish-06c-project-files");

  // The track removed after its question: the video no longer reads completed.
  press(wd, "#video-list [data-remove-track]");
  ASSERT_TRUE(s.shown("#removal-confirm"));
  press(wd, "#removal-confirm-yes");
  EXPECT_EQ(s.wait_for("(document.querySelector('#video-list [data-video-state]') || {}).textContent === 'Not tracked "
                       "yet' ? 'yes' : ''"),
            "yes")
      << wd.text("#video-list");
  EXPECT_EQ(wd.execute("return document.querySelectorAll('#video-list [data-remove-track]').length"), 0);
  // Its tabs say the same: no completed job on the Tracking tab, no fault in the review.
  press(wd, "[data-tab=tracking]");
  EXPECT_EQ(s.wait_for("document.querySelector('.tracking-activity').textContent.includes('Not tracked yet.') && "
                       "!document.getElementById('tracking-status') ? 'yes' : ''"),
            "yes")
      << wd.execute("return document.querySelector('.tracking-activity').innerText");
  press(wd, "[data-tab=review]");
  EXPECT_EQ(
      s.wait_for("document.querySelector('.review-player').textContent.includes('Not tracked yet.') ? 'yes' : ''"),
      "yes");
  EXPECT_EQ(wd.execute(
                "return Array.from(document.querySelectorAll('.review-player .notice-error')).map(e => e.textContent)"),
            zj::Value::array());
  wd.execute("document.querySelector('.review-player').scrollIntoView({block: 'start'}); return true;");
  screenshot(wd, "three-fish-06d-track-removed");

  // A plate project without wells is refused before the start.
  wd.click("[data-nav=projects]");
  wd.type("#project-name", "Plate");
  wd.click("#project-scenario option[value=fry_plate_top]");
  wd.click("#project-create");
  ASSERT_TRUE(s.wait_for("(document.getElementById('workspace-project-name') || {}).textContent") == "Plate");
  wd.type("#group-name", "Larvae");
  wd.click("#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));
  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s));
  wd.click("#video-list .list-item > span:first-child");
  ASSERT_TRUE(s.shown("[data-tab=tracking]"));
  wd.click("[data-tab=tracking]");
  ASSERT_TRUE(s.shown("#tracking-refusal", 30s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.text("#tracking-refusal"),
            "This scenario needs the plate's wells: draw them on the Zones tab and save.");
  EXPECT_EQ(wd.execute("return document.getElementById('tracking-start').disabled"), true);
  screenshot(wd, "three-fish-07-plate-refused");

  // A subject, a protocol (a duration that is no number refused first) and the
  // video's session fields.
  press(wd, "#subject-add");
  set_value(wd, "#subject-form input[name=subjectCode]", "L-01");
  set_value(wd, "#subject-form input[name=species]", "Danio rerio");
  press(wd, "#subject-form button[type=submit]");
  ASSERT_TRUE(s.shown("#subject-table tbody tr")) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.text("#subject-table tbody tr td"), "L-01");
  press(wd, "#protocol-add");
  set_value(wd, "#protocol-form input[name=name]", "Light dark");
  set_value(wd, "#protocol-form input[name=testType]", "light_dark");
  set_value(wd, "#protocol-form input[name=durationMinutes]", "ten");
  press(wd, "#protocol-form button[type=submit]");
  ASSERT_TRUE(s.shown("#protocol-form .notice-error"));
  EXPECT_EQ(wd.text("#protocol-form .notice-error"), "Duration (minutes) must be a number.");
  set_value(wd, "#protocol-form input[name=durationMinutes]", "10");
  press(wd, "#protocol-form button[type=submit]");
  ASSERT_TRUE(s.shown("#protocol-list [data-protocol-id]")) << wd.execute("return document.body.innerText");
  EXPECT_NE(wd.text("#protocol-list").find("Light dark"), std::string::npos);
  // Its phases edited in place: a list that is no JSON list is refused first.
  press(wd, "#protocol-list [data-protocol-edit]");
  ASSERT_TRUE(s.shown("#protocol-edit textarea[name=phases]"));
  EXPECT_EQ(wd.execute("return document.querySelector('#protocol-edit input[name=durationMinutes]').value"), "10");
  set_value(wd, "#protocol-edit textarea[name=phases]", "{\"light\": 5}");
  press(wd, "#protocol-edit-save");
  ASSERT_TRUE(s.shown("#protocol-edit .notice-error"));
  EXPECT_EQ(wd.text("#protocol-edit .notice-error"), "The phases must be a JSON list.");
  set_value(wd, "#protocol-edit textarea[name=phases]",
            R"([{"name": "light", "minutes": 5}, {"name": "dark", "minutes": 5}])");
  press(wd, "#protocol-edit-save");
  ASSERT_TRUE(s.wait_for("document.getElementById('protocol-edit') ? '' : 'closed'") == "closed")
      << wd.execute("return document.body.innerText");
  zj::Value phases = wd.execute_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
      "(async () => { const p = (await ipc.invoke('local_list_protocols', {})).find(x => x.name === 'Light dark');"
      "  return JSON.parse((await ipc.invoke('local_get_protocol', {protocolId: p.id})).phases_json).map(x => x.name); "
      "})()"
      ".then(done, e => done(String(e)));");
  EXPECT_EQ(phases, zj::loads(R"(["light", "dark"])")) << phases;
  // The protocol this project uses is not removed; once the project drops it, it is.
  press(wd, "#protocol-list [data-protocol-use]");
  EXPECT_EQ(wd.execute_async("const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
                             "(async () => { const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name "
                             "=== 'Plate'); for (let i = 0; i < 100; i++) { const m = await "
                             "ipc.invoke('local_get_project_metadata', {projectId: p.id}); if (m.protocol_id) return "
                             "'used'; await new Promise(r => setTimeout(r, 50)); } return 'unused'; })().then(done, e "
                             "=> done(String(e)));"),
            "used");
  press(wd, "#protocol-list [data-protocol-remove]");
  ASSERT_TRUE(s.shown("#protocol-confirm-yes"));
  press(wd, "#protocol-confirm-yes");
  ASSERT_TRUE(s.shown(".protocols-view > .notice-error")) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.text(".protocols-view > .notice-error"),
            "Protocol is linked to 1 project(s); clear protocol on projects first");
  EXPECT_EQ(wd.execute_async("const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
                             "(async () => { const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name "
                             "=== 'Plate'); await ipc.invoke('local_update_project_metadata', {projectId: p.id, "
                             "protocolId: ''}); return 'cleared'; })().then(done, e => done(String(e)));"),
            "cleared");
  press(wd, "#protocol-list [data-protocol-remove]");
  ASSERT_TRUE(s.shown("#protocol-confirm-yes"));
  press(wd, "#protocol-confirm-yes");
  ASSERT_TRUE(s.wait_for("document.querySelector('#protocol-list [data-protocol-id]') ? '' : 'gone'") == "gone")
      << wd.execute("return document.body.innerText");
  press(wd, "[data-tab=details]");
  ASSERT_TRUE(s.shown("#video-details"));
  set_value(wd, "#video-details input[name=sessionDate]", "2026-01-05");
  set_value(wd, "#video-details input[name=trialNumber]", "2");
  press(wd, "#video-details-save");
  ASSERT_TRUE(s.shown("#video-details-saved")) << wd.execute("return document.body.innerText");
  zj::Value session = wd.execute_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
      "(async () => { const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name === 'Plate');"
      "  const g = (await ipc.invoke('local_list_groups', {projectId: p.id}))[0];"
      "  const v = (await ipc.invoke('local_list_videos', {projectId: p.id, groupId: g.id}))[0];"
      "  const d = await ipc.invoke('local_get_video_detail', {projectId: p.id, groupId: g.id, videoId: v.id});"
      "  return [d.session_date, d.trial_number]; })().then(done, e => done(String(e)));");
  EXPECT_EQ(session, zj::loads(R"(["2026-01-05", 2])")) << session;

  // Renaming the project and the group, and removing the video after its preview.
  wd.click("#project-rename");
  set_value(wd, "#project-rename-name", "Plate renamed");
  wd.click("#project-rename-save");
  ASSERT_TRUE(
      s.wait_for(
          "(document.getElementById('workspace-project-name') || {}).textContent === 'Plate renamed' ? 'yes' : ''") ==
      "yes");
  EXPECT_EQ(
      s.wait_for("document.querySelector('.status-bar').textContent.includes('Project: Plate renamed') ? 'yes' : ''"),
      "yes");
  wd.click("#group-list [data-group-rename]");
  set_value(wd, "#group-rename-name", "Larvae A");
  wd.click("#group-rename-save");
  ASSERT_TRUE(
      s.wait_for("(document.querySelector('#group-list .group-name') || {}).textContent === 'Larvae A' ? 'yes' : ''") ==
      "yes")
      << wd.execute("return document.body.innerText");
  wd.click("#video-list [data-remove-video]");
  ASSERT_TRUE(s.shown("#removal-confirm"));
  EXPECT_NE(wd.text("#removal-confirm").find("three fish.mp4"), std::string::npos);
  screenshot(wd, "three-fish-08-remove");
  EXPECT_EQ(wd.text(".video-library-modal .panel-title"), "Videos of Larvae A");
  wd.click("#removal-confirm-yes");
  ASSERT_TRUE(s.wait_for("document.querySelectorAll('#video-list .list-item').length === 0 ? 'gone' : ''") == "gone");

  EXPECT_EQ(wd.execute("return window.__violations"), zj::Value::array());
  EXPECT_EQ(wd.execute("return document.body.innerText.includes('{{value')"), false);
}

}  // namespace

namespace {

// The real recording of eight guppies, tracked from the window with eight
// fish set, gives a saved track with eight identities.
TEST(FrontEndEndToEnd, RealGuppiesTrackedWithEightFishGiveEightIdentities) {
  const char* env = std::getenv("ZORVELA_REAL_DATA_DIR");
  const stdfs::path clip = stdfs::path(env && *env ? env : ZORVELA_TEST_REAL_DATA_DIR) / "guppies-8" / "guppies-8.mp4";
  ASSERT_TRUE(stdfs::exists(clip)) << "the real recording is missing: " << clip;
  zt::VirtualDisplay display;
  FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(s.wait_for("document.getElementById('app-loader').classList.contains('loaded')") == true) << s.log();

  ASSERT_TRUE(open_in_new_shoal_project(s, "Guppies", clip));

  // The whole tank as the arena, checked and confirmed.
  zj::Value box = wd.execute(
      "const o = document.getElementById('video-overlay'); o.scrollIntoView({block: 'center'});"
      "const r = o.getBoundingClientRect(); return [r.width, r.height];");
  const int hw = int(box[0].get<double>() / 2) - 2, hh = int(box[1].get<double>() / 2) - 2;
  // First the left 70 % of the tank: the check looks for the group's fish in
  // every sampled frame, not the one strongest, and so sees those outside.
  wd.drag("#video-overlay", -hw, -hh, int(hw * 0.4), hh);
  ASSERT_TRUE(s.shown("#zone-table tr[data-zone-id]"));
  wd.click("#arena-check");
  ASSERT_TRUE(s.shown("#arena-audit", 240s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.execute("return document.getElementById('arena-audit').dataset.finding"), "outside")
      << wd.text("#arena-audit");
  EXPECT_TRUE(in_view(wd, "#arena-audit"));
  screenshot(wd, "guppies-8-arena-short");
  wd.click("#zone-clear");
  ASSERT_TRUE(s.wait_for("document.getElementById('zone-table') ? '' : 'gone'") == "gone");
  wd.execute("document.getElementById('video-overlay').scrollIntoView({block: 'center'}); return 0;");
  wd.drag("#video-overlay", -hw, -hh, hw, hh);
  ASSERT_TRUE(s.shown("#zone-table tr[data-zone-id]"));
  wd.click("#arena-check");
  ASSERT_TRUE(s.shown("#arena-audit", 240s)) << wd.execute("return document.body.innerText");
  // The guppies keep clear of the frame's edges: no warning for the whole tank.
  EXPECT_EQ(wd.text("#arena-audit"), "The check found the animals inside the arena.")
      << wd.execute("return document.getElementById('arena-audit').dataset.status");
  wd.click("#arena-confirm");
  wd.click("#zone-save");
  ASSERT_TRUE(s.shown("#zone-saved"));

  wd.click("[data-tab=tracking]");
  ASSERT_TRUE(s.shown("#tracking-compute"));
  set_value(wd, "#tracking-compute", "cpu");
  set_value(wd, "#tracking-animals", "8");
  ASSERT_TRUE(s.shown("#tracking-start:not([disabled])")) << wd.execute("return document.body.innerText");
  wd.click("#tracking-start");
  auto status = s.wait_for(
      "(document.querySelector('.tracking-job[data-status=completed], .tracking-job[data-status=error], "
      ".tracking-job[data-status=failed]') || {}).dataset?.status",
      600s);
  ASSERT_EQ(status, "completed") << wd.execute("return document.body.innerText") << job_logs(s.home().path());
  // The running-jobs banner goes a moment after the job's own status: the
  // page moves up then, and a click aimed before it would land elsewhere.
  EXPECT_EQ(s.wait_for("document.getElementById('tracking-close-warning') ? '' : 'gone'"), "gone");

  wd.click("[data-tab=review]");
  // The review reads the whole track; on a machine busy with other tests that can take a while.
  ASSERT_TRUE(s.shown("#track-frames", 180s)) << wd.execute("return document.body.innerText") << s.log();
  EXPECT_EQ(s.wait_for("document.getElementById('track-frames').dataset.identities"), "8") << wd.text("#track-frames");
  // The list follows the ended job, and the frame under the points is drawn.
  EXPECT_EQ(
      s.wait_for("document.querySelector('#video-list [data-video-state]').textContent === 'Completed' ? 'yes' : ''"),
      "yes")
      << wd.text("#video-list [data-video-state]");
  EXPECT_EQ(s.wait_for("(document.getElementById('video-player') || {}).readyState >= 2 ? 'yes' : ''"), "yes");
  EXPECT_EQ(wd.execute("return document.querySelectorAll('.track-point').length"), 8);
  wd.execute("document.getElementById('video-player').scrollIntoView({block: 'start'}); return 0;");
  screenshot(wd, "guppies-8-review");

  // The points drawn on video frame k fit the reference positions of frame k
  // better than those of the frame before or after it.
  std::map<int, std::vector<std::pair<double, double>>> reference;
  {
    std::ifstream in(clip.parent_path() / "positions.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::replace(line.begin(), line.end(), ',', ' ');
      std::istringstream row(line);
      int frame = 0, fish = 0;
      double x = 0, y = 0;
      if (row >> frame >> fish >> x >> y) reference[frame].push_back({x, y});
    }
  }
  auto nearest = [&](int frame, double x, double y) {
    double best = 1e18;
    for (const auto& [rx, ry] : reference[frame]) best = std::min(best, std::hypot(rx - x, ry - y));
    return best;
  };
  // Summed over the points matched within 20 px on all three frames.
  double before = 0, same = 0, after = 0;
  int matched = 0;
  for (int k = 2; k < 198; k += 3) {
    set_value(wd, "#player-scrub", std::to_string(k));
    ASSERT_EQ(s.wait_for("document.getElementById('player-frame').dataset.frame === '" + std::to_string(k) +
                         "' ? 'yes' : ''"),
              "yes");
    zj::Value drawn = wd.execute(
        "return Array.from(document.querySelectorAll('#video-overlay circle.track-point[data-identity]'))"
        ".map(c => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))]);");
    for (const auto& p : drawn) {
      const double x = p[0].get<double>(), y = p[1].get<double>();
      const double b = nearest(k - 1, x, y), m = nearest(k, x, y), a = nearest(k + 1, x, y);
      if (std::max({b, m, a}) > 20) continue;
      before += b, same += m, after += a, ++matched;
    }
  }
  std::cerr << "guppies: mean px to the reference over " << matched << " points: frame before " << before / matched
            << ", same frame " << same / matched << ", frame after " << after / matched << "\n";
  ASSERT_GE(matched, 100);
  EXPECT_LT(same, before);
  EXPECT_LT(same, after);
}

// Each identity's position by the video's frame, read from the published
// document in pieces here: the points the review must draw and the rows the
// export must write.
struct ShoalRows {
  std::vector<std::string> ids;
  std::map<std::pair<int, std::string>, std::pair<double, double>> placed;
  // Placed rows the identity audit counts as observations (kinematics not marked invalid).
  std::set<std::pair<int, std::string>> observed;
  int frames = 0;
};

ShoalRows shoal_rows(const stdfs::path& track) {
  static const char* kPositions[][2] = {{"display_x", "display_y"},
                                        {"body_center_x", "body_center_y"},
                                        {"analysis_x", "analysis_y"},
                                        {"coord_x", "coord_y"},
                                        {"x", "y"},
                                        {"head_x", "head_y"}};
  auto keep = [](const std::vector<std::string>& p, std::string_view key, const zj::Value&) {
    if (p.empty()) return key == "identities";
    if (p.size() == 2) return key == "identityId" || key == "track_data";
    return p.size() == 4;
  };
  const zj::Value doc = zj::load_file_filtered(track.string(), keep);
  ShoalRows out;
  int base = 1;
  for (const auto& ident : doc["identities"])
    for (const auto& row : ident["track_data"])
      if (row["num"].get<int>() <= 0) base = 0;
  for (const auto& ident : doc["identities"]) {
    const std::string id = ident["identityId"];
    out.ids.push_back(id);
    for (const auto& row : ident["track_data"]) {
      const int frame = row["num"].get<int>() - base;
      if (zj::member(row, "detection") == "none" || zj::member(row, "coordinate_source") == "missing" ||
          zj::member(row, "qc_status") == "missing")
        continue;
      for (const auto& pair : kPositions) {
        const zj::Value &x = zj::member(row, pair[0]), &y = zj::member(row, pair[1]);
        if (x.is_number() && y.is_number() && std::isfinite(x.get<double>()) && std::isfinite(y.get<double>())) {
          out.placed[{frame, id}] = {x.get<double>(), y.get<double>()};
          if (zj::member(row, "kinematics_valid") != false) out.observed.insert({frame, id});
          out.frames = std::max(out.frames, frame + 1);
          break;
        }
      }
    }
  }
  return out;
}

// A five-minute track of eight fish from the group tracker (over 5 million
// lines): the review shows its first and last frames, seeks and plays, the
// export writes all of it, the Behaviour tab shows the engine's figures of it,
// and the rest of the window keeps working.
TEST(FrontEndEndToEnd, FiveMinuteShoalTrackIsReviewedAndExportedWhole) {
  zt::VirtualDisplay display;
  FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(page_loaded(s)) << s.log();

  const stdfs::path clips = s.home() / "clips";
  proc::SpawnOptions gen;
  gen.argv = {ZORVELA_TEST_PYTHON,
              ZORVELA_TEST_SOURCE_DIR "/tools/testing/school_scene.py",
              clips.string(),
              "--fish",
              "8",
              "--minutes",
              "5",
              "--width",
              "1280",
              "--height",
              "720",
              "--no-video",
              "--name",
              "five minutes"};
  auto made = proc::run(gen, 240s);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A clip as long as the track (at a low rate, quick to make): the player seeks in it.
  gen.argv = {"ffmpeg",
              "-hide_banner",
              "-loglevel",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=1280x720:rate=5:duration=300",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-pix_fmt",
              "yuv420p",
              (clips / "shoal.mp4").string()};
  made = proc::run(gen, 120s);
  ASSERT_EQ(made.exit_code, 0) << made.err;

  wd.type("#project-name", "Long shoal");
  press(wd, "#project-create");
  ASSERT_TRUE(s.shown("#workspace-project-name"));
  wd.type("#group-name", "Eight");
  press(wd, "#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));
  zt::write_text(s.answer_file(), (clips / "shoal.mp4").string() + "\n");
  press(wd, "#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s)) << wd.execute("return document.body.innerText");
  const std::string video_id =
      wd.execute("return document.querySelector('#video-list .list-item').dataset.videoId").get<std::string>();
  // The project's id, from the list of projects after a reload.
  wd.execute("location.reload(); return true;");
  ASSERT_TRUE(page_loaded(s)) << s.log();
  ASSERT_TRUE(s.shown("#project-list .list-item"));
  const std::string project_id =
      wd.execute("return document.querySelector('#project-list .list-item').dataset.projectId").get<std::string>();
  ASSERT_FALSE(project_id.empty());

  // The track the group tracker publishes for the five minutes, where the
  // tracking lanes put the video's track.
  const stdfs::path folder = stdfs::path(ZORVELA_TEST_RUNTIME_ROOT) / "tracks" / project_id;
  const stdfs::path track = folder / (video_id + ".track");
  proc::SpawnOptions link;
  link.argv = {
      ZORVELA_TEST_PYTHON,
      "-c",
      "import sys, group_tracker as g\n"
      "g.run_native_school_tracking_from_detections(detections_path=sys.argv[1], output_track_path=sys.argv[2],"
      " project_id=sys.argv[3], video_id=sys.argv[4], expected_animal_count=8)",
      (clips / "five minutes.detections.csv").string(),
      track.string(),
      project_id,
      video_id};
  link.env["PYTHONPATH"] = (stdfs::path(ZORVELA_TEST_RUNTIME_ROOT) / "local").string();
  const auto linked = proc::run(link, 240s);
  struct Remove {
    stdfs::path p;
    ~Remove() {
      std::error_code ec;
      stdfs::remove_all(p, ec);
    }
  } cleanup{folder};
  ASSERT_EQ(linked.exit_code, 0) << linked.err;
  ASSERT_GT(stdfs::file_size(track), 100u << 20);

  ASSERT_EQ(open_first_video_review(s), "");
  ASSERT_TRUE(s.shown("#player-frame", 120s)) << wd.execute("return document.body.innerText");
  const ShoalRows rows = shoal_rows(track);
  ASSERT_EQ(rows.ids.size(), 8u);
  ASSERT_GT(rows.frames, 8000);
  EXPECT_EQ(wd.execute("return document.getElementById('player-scrub').max"), std::to_string(rows.frames - 1));
  // Every point drawn at the frame shown is its identity's row of that frame, and every row of it is drawn.
  auto drawn_as_rows = [&](int frame) {
    std::size_t expected = 0;
    for (const auto& id : rows.ids) expected += rows.placed.count({frame, id});
    ASSERT_EQ(
        s.wait_for("(() => { const f = document.getElementById('player-frame'); return f.dataset.frame === '" +
                       std::to_string(frame) +
                       "' && f.dataset.ready === '1' && "
                       "document.querySelectorAll('#video-overlay circle.track-point[data-identity]').length === " +
                       std::to_string(expected) + " ? 'yes' : ''; })()",
                   60s),
        "yes")
        << wd.execute("return document.body.innerText");
    const zj::Value drawn = wd.execute(
        "return Array.from(document.querySelectorAll('#video-overlay circle.track-point[data-identity]'))"
        ".map(c => [c.dataset.identity, Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))]);");
    for (const auto& d : drawn) {
      auto it = rows.placed.find({frame, d[0].get<std::string>()});
      ASSERT_NE(it, rows.placed.end()) << d;
      EXPECT_EQ(d[1].get<double>(), it->second.first) << d;
      EXPECT_EQ(d[2].get<double>(), it->second.second) << d;
    }
  };
  // Frame 0, the last frame and a seek between.
  for (int frame : {0, rows.frames - 1, rows.frames / 2 + 7}) {
    SCOPED_TRACE(frame);
    if (frame) set_value(wd, "#player-scrub", std::to_string(frame));
    drawn_as_rows(frame);
    if (HasFatalFailure()) return;
    if (frame == rows.frames - 1) screenshot(wd, "long-shoal-review-last-frame");
  }
  // Played from the seek past the frames first read there: the frame follows
  // the clock, and where it stops every point is drawn.
  {
    const int from = rows.frames / 2 + 7;
    press(wd, "#player-play");
    ASSERT_EQ(
        s.wait_for("(() => { const f = document.getElementById('player-frame'); return Number(f.dataset.frame) >= " +
                       std::to_string(from + 90) +
                       " && f.dataset.ready === '1' && "
                       "document.querySelectorAll('#video-overlay circle.track-point[data-identity]').length > 0 ? "
                       "'yes' : ''; })()",
                   60s),
        "yes")
        << wd.execute("return document.body.innerText");
    press(wd, "#player-play");
    ASSERT_EQ(s.wait_for("document.getElementById('player-play').textContent === 'Play' ? 'yes' : ''"), "yes");
    const int stopped =
        std::stoi(wd.execute("return document.getElementById('player-frame').dataset.frame").get<std::string>());
    SCOPED_TRACE(stopped);
    EXPECT_GE(stopped, from + 90);
    drawn_as_rows(stopped);
    if (HasFatalFailure()) return;
    screenshot(wd, "long-shoal-review-played");
  }
  // An identity correction made at a frame shown: an animal there is really
  // another one over its run (its tracklet and those joined to it across gaps
  // of one frame), and that other one, placed there too, is the first (a
  // swap). Saved in the track's ledger, it is shown applied, and still after
  // the review is opened again; the export writes it.
  auto expected = rows.placed;
  std::size_t corrections = 0;  // operations saved: one per tracklet moved
  {
    // A frame where an animal's run of frames without a gap goes on a while,
    // and another animal is placed too.
    int at = rows.frames / 3 + 11, last = 0;
    std::string source, target;
    for (; at < rows.frames && target.empty(); at += 97) {
      source.clear();
      for (const auto& id : rows.ids) {
        if (!rows.observed.count({at, id})) continue;
        int end = at;
        while (rows.observed.count({end + 1, id})) ++end;
        if (source.empty() && end >= at + 20) source = id, last = end;
        else if (target.empty()) target = id;
      }
      if (source.empty()) target.clear();
      if (!target.empty()) break;
    }
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(target.empty());
    auto seen = [&](int frame, const std::string& id) { return rows.observed.count({frame, id}) > 0; };
    // An animal's run through the frame.
    auto run_of = [&](const std::string& id) {
      int lo = at, hi = at;
      while (seen(lo - 1, id) || seen(lo - 2, id)) lo -= seen(lo - 1, id) ? 1 : 2;
      while (seen(hi + 1, id) || seen(hi + 2, id)) hi += seen(hi + 1, id) ? 1 : 2;
      return std::pair{lo, hi};
    };
    // The two trade the frames both runs span.
    const auto [first, run_last] = run_of(source);
    const auto [other_first, other_last] = run_of(target);
    last = run_last;
    const int lo = std::max(first, other_first), hi = std::min(last, other_last);
    // The tracklets of an animal's run there, each cut to those frames: one correction each.
    auto moved = [&](const std::string& id, int from, int to) {
      std::vector<std::pair<int, int>> out;
      for (int f = from; f <= to; ++f) {
        if (!seen(f, id)) continue;
        if (!out.empty() && out.back().second == f - 1) out.back().second = f;
        else out.push_back({f, f});
      }
      for (auto& t : out) t = {std::max(t.first, lo), std::min(t.second, hi)};
      std::erase_if(out, [](const auto& t) { return t.first > t.second; });
      return out;
    };
    const auto from_source = moved(source, first, last), from_target = moved(target, other_first, other_last);
    corrections = from_source.size() + from_target.size();
    for (int f = lo; f <= hi; ++f) {
      const bool source_seen = seen(f, source), target_seen = seen(f, target);
      if (source_seen) expected[{f, target}] = rows.placed.at({f, source});
      else if (target_seen) expected.erase({f, target});
      if (target_seen) expected[{f, source}] = rows.placed.at({f, target});
      else if (source_seen) expected.erase({f, source});
    }
    SCOPED_TRACE(source + " to " + target + " at " + std::to_string(at));
    set_value(wd, "#player-scrub", std::to_string(at));
    // The animals placed at the frame are offered once it is drawn.
    ASSERT_EQ(
        s.wait_for("Array.from(document.querySelectorAll('#correction-identity option')).some(o => o.value === '" +
                       source + "') && !document.getElementById('correction-save').disabled ? 'yes' : ''",
                   60s),
        "yes")
        << wd.execute("return document.getElementById('identity-correction').outerHTML");
    set_value(wd, "#correction-identity", source);
    set_value(wd, "#correction-target", target);
    ASSERT_EQ(wd.execute("return document.getElementById('correction-target').value"), target);
    press(wd, "#correction-save");
    ASSERT_TRUE(s.shown("#correction-saved", 60s)) << wd.execute("return document.body.innerText");
    const std::string tracklet =
        wd.execute("return document.getElementById('correction-saved').dataset.tracklet").get<std::string>();
    // The animal's rows of its whole tracklet are shown as the other one's.
    auto shown_as = [&](int frame, const std::string& id) -> std::string {
      const zj::Value v = s.wait_for(
          "(() => { const f = document.getElementById('player-frame');"
          " const c = document.querySelector('#video-overlay circle.track-point[data-identity=\"" +
              id + "\"]'); return f.dataset.frame === '" + std::to_string(frame) +
              "' && f.dataset.ready === '1' && c ? c.getAttribute('cx') + ',' + c.getAttribute('cy') : ''; })()",
          60s);
      return v.is_string() ? v.get<std::string>() : std::string();
    };
    auto point = [&](int frame, const std::string& id) { return rows.placed.at({frame, id}); };
    auto xy = [](const std::string& text) {
      const auto comma = text.find(',');
      if (comma == std::string::npos) return std::pair<double, double>{NAN, NAN};
      return std::pair<double, double>{std::stod(text.substr(0, comma)), std::stod(text.substr(comma + 1))};
    };
    EXPECT_EQ(xy(shown_as(at, target)), point(at, source));
    EXPECT_EQ(xy(shown_as(at, source)), point(at, target));
    EXPECT_EQ(wd.execute("return document.querySelectorAll('#correction-list li').length"), corrections);
    // The source's tracklets first, then the target's.
    for (const auto& [nth, frames] :
         {std::pair{std::size_t{1}, from_source.front()}, std::pair{from_source.size() + 1, from_target.front()}}) {
      const std::string li = "li:nth-child(" + std::to_string(nth) + ")";
      EXPECT_EQ(wd.execute("return document.querySelector('#correction-list " + li + "').dataset.first"),
                std::to_string(frames.first));
      EXPECT_EQ(wd.execute("return document.querySelector('#correction-list " + li + "').dataset.last"),
                std::to_string(frames.second));
    }
    wd.execute("document.getElementById('video-overlay').scrollIntoView({block: 'start'}); return true;");
    screenshot(wd, "long-shoal-review-corrected");

    // Opened again: a later frame of the tracklet shows the correction.
    wd.execute("location.reload(); return true;");
    ASSERT_TRUE(page_loaded(s)) << s.log();
    ASSERT_EQ(open_first_video_review(s), "");
    ASSERT_TRUE(s.shown("#correction-list li", 120s)) << wd.execute("return document.body.innerText");
    int later = std::min(hi, at + (hi - at) / 2 + 1);
    while (!seen(later, source)) --later;
    set_value(wd, "#player-scrub", std::to_string(later));
    EXPECT_EQ(xy(shown_as(later, target)), point(later, source));
    // Past the frames they traded each animal is itself again.
    if (rows.placed.count({hi + 1, target})) {
      set_value(wd, "#player-scrub", std::to_string(hi + 1));
      EXPECT_EQ(xy(shown_as(hi + 1, target)), point(hi + 1, target));
    }
    // The clip under the points has reached the frame too.
    EXPECT_EQ(s.wait_for("(() => { const v = document.querySelector('#review-player video');"
                         " return v && !v.seeking && v.readyState >= 2 && v.currentTime > 1 ? 'yes' : ''; })()",
                         30s),
              "yes")
        << wd.execute(
               "const v = document.querySelector('#review-player video'); return v ? [v.currentTime, v.readyState] : "
               "null;");
    wd.execute("document.getElementById('video-overlay').scrollIntoView({block: 'start'}); return true;");
    screenshot(wd, "long-shoal-review-corrected-reopened");

    // The ledger beside the track holds the approved reassign.
    const zj::Value ledger = zj::load_file((folder / (video_id + ".identity-corrections.json")).string());
    EXPECT_EQ(ledger["schema"], "zorvela-native-identity-correction-ledger-v1");
    ASSERT_EQ(ledger["operations"].size(), corrections);
    const zj::Value& op = ledger["operations"][0];
    EXPECT_EQ(op["status"], "approved");
    EXPECT_EQ(op["operationType"], "reassign_tracklet_identity");
    EXPECT_EQ(op["toTrackletId"], tracklet);
    EXPECT_EQ(op["sourceIdentityId"], source);
    EXPECT_EQ(op["targetIdentityId"], target);
    EXPECT_EQ(tracklet.rfind(source + ":t", 0), 0u) << tracklet;
  }

  // The export: the desktop writes every row from the file; read back, the
  // track's rows with the swap's two tracklets under each other's names.
  ASSERT_TRUE(s.shown("#trajectory-export-save"));
  const stdfs::path out = s.home() / "out" / "five-minutes.csv";
  stdfs::create_directories(out.parent_path());
  zt::write_text(s.answer_file(), out.string() + "\n");
  press(wd, "#trajectory-export-save");
  ASSERT_TRUE(s.shown("#trajectory-export [data-saved]", 120s)) << wd.execute("return document.body.innerText");
  std::ifstream csv(out);
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line.rfind("frame,time_s,identity,x_px,y_px,", 0), 0u) << line;
  std::size_t read = 0, wrong = 0;
  while (std::getline(csv, line)) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
    ++read;
    auto it = f.size() >= 5 ? expected.find({std::stoi(f[0]), f[2]}) : expected.end();
    if (it == expected.end() || std::stod(f[3]) != it->second.first || std::stod(f[4]) != it->second.second) ++wrong;
  }
  EXPECT_EQ(read, expected.size());
  EXPECT_EQ(wd.execute("return document.getElementById('trajectory-export-corrections').dataset.corrections"),
            std::to_string(corrections));
  EXPECT_EQ(wrong, 0u);
  wd.execute("document.getElementById('trajectory-export').scrollIntoView({block: 'center'}); return true;");
  screenshot(wd, "long-shoal-review");
  // The Behaviour tab shows the engine's figures of the whole track: the
  // frames of its primary animal and the shoal metrics of all eight.
  wd.click("[data-tab=behavior]");
  press(wd, "#behavior-analyze");
  ASSERT_TRUE(s.shown("#behavior-social", 240s)) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.execute("return document.getElementById('behavior-corrections').dataset.corrections"),
            std::to_string(corrections));
  const std::string summary = wd.text("#behavior-summary");
  const int counted = std::atoi(summary.c_str());
  EXPECT_GT(counted, rows.frames * 9 / 10) << summary;
  EXPECT_LE(counted, rows.frames) << summary;
  EXPECT_NE(wd.text("#behavior-social").find("Shoal metrics of 8 animals"), std::string::npos)
      << wd.text("#behavior-social");
  EXPECT_TRUE(s.shown("#social-table tbody tr")) << wd.text("#behavior-social");
  // The timeline and the transitions of the animal shown hold every one of
  // its episodes, as many as the engine counts over the whole track.
  const zj::Value episodes = wd.execute_async(
      "const done = arguments[arguments.length - 1]; const [track, animal] = arguments;"
      "const ipc = window.__ZORVELA_IPC__;"
      "ipc.invoke('local_identity_corrected_track', {filePath: track}).then((c) =>"
      " ipc.invoke('local_agent_command', {commandJson: JSON.stringify({command: "
      "'behavior.analyze_track', trackFile: c.filePath, identityId: animal, maxEpisodes: 0})}))"
      ".then((a) => done((typeof a === 'string' ? JSON.parse(a) : a).result.episodeCount), (e) => done(String(e)));",
      zj::Value::array(
          {track.string(), wd.execute("return document.getElementById('behavior-summary').dataset.animal")}));
  ASSERT_TRUE(episodes.is_number()) << episodes;
  const std::int64_t counted_episodes = episodes.get<std::int64_t>();
  EXPECT_GT(counted_episodes, 200);
  const zj::Value charted = wd.execute(
      "const drawn = document.querySelectorAll('#behavior-summary svg.chart-timeline rect[y=\"4\"]').length;"
      "const moves = Array.from(document.querySelectorAll('#behavior-summary svg.chart-matrix g > text'))"
      ".reduce((n, t) => n + Number(t.textContent), 0); return [drawn, moves];");
  EXPECT_EQ(charted[0].get<std::int64_t>(), counted_episodes);
  EXPECT_EQ(charted[1].get<std::int64_t>(), counted_episodes - 1);
  screenshot(wd, "long-shoal-behaviour");
  // The window still answers: the tracking tab opens.
  wd.click("[data-tab=tracking]");
  EXPECT_TRUE(s.shown("#tracking-start", 30s)) << wd.execute("return document.body.innerText");
}

}  // namespace

namespace {

// A new user's road: a runtime root laid out by the install script into a
// fresh data folder (not the build's runtime), nothing stored, no interpreter
// named, on this computer. A shoal of three generated fish tracked with the
// shoal scenario and every other setting as it is runs to "Completed" and its
// Behaviour tab shows the engine's figures of the track; a GPU
// choice that this computer cannot honour is refused in the window before
// the start, with what to do instead.
TEST(FrontEndEndToEnd, InstalledRuntimeTracksAShoalWithTheDefaultSettings) {
  zt::TempDir user;
  const stdfs::path root = installed_runtime(user);
  ASSERT_FALSE(root.empty());
  zt::VirtualDisplay display;
  FrontEndSession s(display, {{"ZORVELA_RUNTIME_ROOT", root.string()}, {"ZORVELA_PYTHON", ""}});
  auto& wd = s.wd();
  ASSERT_TRUE(page_loaded(s)) << s.log();

  const stdfs::path clip = three_fish_clip(s.home() / "clips", "shoal", 45);
  ASSERT_TRUE(stdfs::exists(clip));
  ASSERT_TRUE(open_in_new_shoal_project(s, "New shoal", clip));

  wd.drag("#video-overlay", -300, -160, 330, 175);
  ASSERT_TRUE(s.shown("#zone-table tr[data-zone-id]"));
  wd.click("#arena-check");
  ASSERT_TRUE(s.shown("#arena-audit", 120s)) << wd.execute("return document.body.innerText");
  // The verdict comes below the button just pressed at the window's foot: it
  // is brought into view, not left for the user to scroll to.
  EXPECT_TRUE(in_view(wd, "#arena-audit")) << wd.execute(
      "return [document.getElementById('arena-audit').getBoundingClientRect().bottom, window.innerHeight]");
  wd.click("#arena-confirm");
  ASSERT_TRUE(s.wait_for("document.querySelector('#zone-table tbody tr').cells[3].textContent") ==
              "Tracking arena (confirmed)");
  EXPECT_TRUE(in_view(wd, "#arena-audit"));
  screenshot(wd, "installed-shoal-00-zones");
  press(wd, "#zone-save");
  ASSERT_TRUE(s.shown("#zone-saved"));

  wd.click("[data-tab=tracking]");
  ASSERT_TRUE(s.shown("#tracking-animals"));
  set_value(wd, "#tracking-animals", "3");
  ASSERT_TRUE(s.shown("#tracking-compute"));
  const std::string mode = wd.execute("return document.getElementById('tracking-compute').value").get<std::string>();
  ASSERT_TRUE(s.shown("#tracking-start:not([disabled])")) << wd.execute("return document.body.innerText");
  EXPECT_EQ(wd.execute("return document.getElementById('tracking-refusal')"), zj::Value());
  screenshot(wd, "installed-shoal-01-setup");
  wd.click("#tracking-start");
  auto status = s.wait_for(
      "(document.querySelector('.tracking-job[data-status=completed], .tracking-job[data-status=error], "
      ".tracking-job[data-status=failed]') || {}).dataset?.status",
      240s);
  ASSERT_EQ(status, "completed") << wd.execute("return document.body.innerText") << job_logs(s.home().path());
  // The ended job's preview goes with it, not a broken picture until the
  // status file is read again.
  EXPECT_EQ(wd.execute("return document.getElementById('tracking-preview')"), zj::Value());
  // The running-jobs banner goes a moment after the job's own status: the
  // page moves up then, and a click aimed before it would land elsewhere.
  EXPECT_EQ(s.wait_for("document.getElementById('tracking-close-warning') ? '' : 'gone'"), "gone");
  EXPECT_EQ(
      s.wait_for("document.querySelector('#video-list [data-video-state]').textContent === 'Completed' ? 'yes' : ''"),
      "yes")
      << wd.text("#video-list [data-video-state]");
  screenshot(wd, "installed-shoal-02-completed");
  // The job ran the installed modules and wrote its track under that root.
  EXPECT_FALSE(stdfs::exists(s.home() / "data" / "org.zorvela.dariza.desktop" / "tracking-compute.json"));
  bool published = false;
  for (const auto& e : stdfs::recursive_directory_iterator(root / "tracks"))
    published |= e.path().extension() == ".track";
  EXPECT_TRUE(published);

  // The Behaviour tab shows the engine's figures of that track, asked of the
  // engine through the dispatcher; the page reads no track text of its own.
  ASSERT_TRUE(record_commands(wd));
  wd.click("[data-tab=behavior]");
  wd.click("#behavior-analyze");
  ASSERT_TRUE(s.shown("#behavior-social", 240s)) << wd.execute("return document.body.innerText");
  screenshot(wd, "installed-shoal-03-behaviour");
  const zj::Value calls = wd.execute(
      "return window.__calls.map(c => c.cmd === 'local_read_tracking_file' && c.payload.frameCount === 0 ? 'summary' : "
      "c.cmd)");
  EXPECT_GT(std::count(calls.begin(), calls.end(), zj::Value("local_agent_command")), 0) << calls;
  // Only the index's summary (the animals' ids, for naming the one shown), no rows.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), zj::Value("local_read_tracking_file")), 0) << calls;
  zj::Value engine = wd.execute_async(
      "const done = arguments[arguments.length - 1]; const ipc = window.__ZORVELA_IPC__;"
      "(async () => { const p = (await ipc.invoke('local_list_projects', {})).find(x => x.name === 'New shoal');"
      "  const g = (await ipc.invoke('local_list_groups', {projectId: p.id}))[0];"
      "  const v = (await ipc.invoke('local_list_videos', {projectId: p.id, groupId: g.id}))[0];"
      "  const d = await ipc.invoke('local_get_tracking_data', {projectId: p.id, groupId: g.id, videoId: v.id});"
      "  const ask = async (r) => { const a = await ipc.invoke('local_agent_command', {commandJson: "
      "JSON.stringify(r)});"
      "    return typeof a === 'string' ? JSON.parse(a) : a; };"
      "  const summary = (await ask({command: 'behavior.analyze_track', trackFile: d.file_path})).result;"
      "  const social = (await ask({command: 'behavior.social.metrics', trackFile: d.file_path, trackId: "
      "v.id})).result;"
      "  return [summary, social]; })().then(done, (e) => done(String(e)));");
  ASSERT_TRUE(engine.is_array()) << engine;
  const zj::Value& summary = engine[0];
  const zj::Value& social = engine[1];
  ASSERT_EQ(social["identityCount"], 3) << social;
  auto shown = [](double v, int digits) {
    std::ostringstream o;
    o << std::fixed << std::setprecision(digits) << v;
    std::string t = o.str();
    while (t.find('.') != std::string::npos && (t.back() == '0' || t.back() == '.')) t.pop_back();
    return t;
  };
  EXPECT_NE(wd.text("#behavior-summary").find(std::to_string(summary["frameCount"].get<std::int64_t>()) + " frames"),
            std::string::npos)
      << wd.text("#behavior-summary") << summary["frameCount"];
  EXPECT_EQ(wd.text("#behavior-figures [data-figure=mean-speed] td"),
            shown(summary["meanSpeedPxPerSec"].get<double>(), 2) + " px/s")
      << summary["meanSpeedPxPerSec"];
  EXPECT_EQ(wd.text("#behavior-figures [data-figure=shoal-speed] td"),
            shown(social["summary"]["meanIndividualSpeedPxPerSec"].get<double>(), 2) + " px/s");
  // Every figure of the shoal's summary, one row each, as the engine gives it.
  const zj::Value rows = wd.execute(
      "return Array.from(document.querySelectorAll('#social-table tbody tr'))"
      ".map(tr => [tr.cells[0].textContent, tr.cells[1].textContent]);");
  std::size_t numbers = 0;
  for (auto it = social["summary"].begin(); it != social["summary"].end(); ++it) {
    if (!it.value().is_number()) continue;
    ++numbers;
    bool found = false;
    for (const auto& r : rows)
      if (r[0] == it.key()) {
        found = true;
        EXPECT_EQ(r[1].get<std::string>(), shown(it.value().get<double>(), 3)) << it.key();
      }
    EXPECT_TRUE(found) << it.key();
  }
  EXPECT_EQ(rows.size(), numbers) << rows;
  press(wd, "[data-tab=tracking]");
  ASSERT_TRUE(s.shown("#tracking-compute")) << wd.execute("return document.body.innerText");

  // This computer has no usable CUDA device (the default was the CPU): a GPU
  // choice is refused before the start and the start stays closed.
  if (mode == "cpu") {
    set_value(wd, "#tracking-compute", "gpu");
    ASSERT_TRUE(s.shown("#tracking-refusal")) << wd.execute("return document.body.innerText");
    EXPECT_EQ(
        wd.text("#tracking-refusal"),
        "The compute mode is GPU, but this computer has no usable CUDA device: choose CPU in Settings to track the "
        "adult shoal scenario.");
    EXPECT_EQ(wd.execute("return document.getElementById('tracking-start').disabled"), true);
    screenshot(wd, "installed-shoal-04-gpu-refused");
  }
}

// A long single-fish clip tracked by the installed runtime: while the job runs
// the window shows its frames live from the tracker's own loopback preview,
// which answers nobody without its token; a stop takes the preview away.
TEST(FrontEndEndToEnd, RunningJobShowsItsLivePreview) {
  zt::TempDir user;
  const stdfs::path root = installed_runtime(user);
  ASSERT_FALSE(root.empty());
  zt::VirtualDisplay display;
  FrontEndSession s(display, {{"ZORVELA_RUNTIME_ROOT", root.string()}, {"ZORVELA_PYTHON", ""}});
  auto& wd = s.wd();
  ASSERT_TRUE(page_loaded(s)) << s.log();
  wd.type("#project-name", "Preview");
  wd.click("#project-scenario option[value=adult_tank_top]");
  wd.click("#project-create");
  ASSERT_TRUE(s.shown("#workspace-project-name"));
  wd.type("#group-name", "Tank");
  wd.click("#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));

  // Long enough that the job is still running when the window looks.
  const stdfs::path clip = s.home() / "clips" / "long fish.avi";
  stdfs::create_directories(clip.parent_path());
  {
    cv::VideoWriter w(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFps, cv::Size(kWidth, kHeight));
    ASSERT_TRUE(w.isOpened());
    for (int i = 0; i < 3000; ++i) {
      cv::Mat frame(kHeight, kWidth, CV_8UC3, cv::Scalar(215, 215, 215));
      const cv::Point c(40 + (i * 3) % 240, 120 + int(std::lround(30.0 * std::sin(i / 9.0))));
      cv::ellipse(frame, c, cv::Size(14, 5), 0, 0, 360, cv::Scalar(35, 35, 35), cv::FILLED, cv::LINE_AA);
      w.write(frame);
    }
  }
  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s)) << s.log();
  wd.click("#video-list .list-item > span:first-child");
  ASSERT_TRUE(s.shown("#video-overlay", 60s)) << s.log();

  wd.click("[data-tab=tracking]");
  ASSERT_TRUE(s.shown("#tracking-start:not([disabled])")) << wd.execute("return document.body.innerText");
  EXPECT_FALSE(s.shown("#tracking-preview", 1s));
  wd.click("#tracking-start");
  auto shown = s.wait_for(
      "(() => { const i = document.getElementById('tracking-preview'); "
      "return i && i.complete && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight, i.src] : null; })()",
      180s);
  ASSERT_TRUE(shown.is_array()) << shown << wd.execute("return document.body.innerText") << job_logs(s.home().path());
  EXPECT_EQ(shown[0], kWidth);
  EXPECT_EQ(shown[1], kHeight);
  EXPECT_EQ(s.wait_for("(document.querySelector('.tracking-job') || {}).dataset?.status"), "running");
  // While it runs, the window says plainly, beside the job and above every
  // view, that closing the window stops it.
  EXPECT_EQ(
      s.wait_for("(document.getElementById('tracking-close-note') || {}).textContent"),
      "Closing the window stops this job; the program takes it up again from the first frame when it starts next.");
  EXPECT_EQ(wd.text("#tracking-close-warning"), "Tracking is running (1 jobs): closing the window stops it.");
  EXPECT_EQ(wd.execute("const n = document.getElementById('tracking-close-warning'); return [n.getAttribute('role'), "
                       "getComputedStyle(n).backgroundColor !== 'rgba(0, 0, 0, 0)']"),
            zj::Value::array({"alert", true}));
  screenshot(wd, "job-preview-01-running");

  // The address is the job's stream on the loopback interface; without its
  // token the tracker answers nothing, with it a frame.
  const std::string src = shown[2].get<std::string>();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(src.rfind(prefix, 0), 0u) << src;
  const int port = std::stoi(src.substr(prefix.size()));
  const auto query = src.find("?token=");
  ASSERT_NE(query, std::string::npos) << src;
  EXPECT_EQ(
      src.substr(prefix.size() + std::to_string(port).size(), query - prefix.size() - std::to_string(port).size()),
      "/stream");
  const std::string token = src.substr(query + 7);
  EXPECT_EQ(zt::http_text(port, "GET", "/frame").status, 403);
  EXPECT_EQ(zt::http_text(port, "GET", "/frame?token=x" + token).status, 403);
  const auto frame = zt::http_text(port, "GET", "/frame?token=" + token);
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.body.substr(0, 2), "\xff\xd8");

  // Stopped, the job no longer serves frames and the window shows none.
  wd.click("#tracking-stop");
  auto ended = s.wait_for(
      "(document.querySelector('.tracking-job') || {}).dataset?.status !== 'running' && "
      "!document.getElementById('tracking-preview') ? document.querySelector('.tracking-job').dataset.status : ''",
      120s);
  EXPECT_TRUE(ended == "idle" || ended == "stopped") << ended << wd.execute("return document.body.innerText");
  EXPECT_EQ(s.wait_for("document.getElementById('tracking-close-warning') || "
                       "document.getElementById('tracking-close-note') ? '' : 'gone'"),
            "gone");
  screenshot(wd, "job-preview-02-stopped");
}

}  // namespace
