// The real program with its real page in a real browser engine: a WebDriver
// session of WebKitWebDriver drives the main window's own view under a
// virtual display, the way a researcher works through the front end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"
#include "testing/virtual_display.h"
#include "frontend_session.h"
#include "webdriver_client.h"

namespace proc = zorvela::proc;
namespace zt = zorvela::testing;
namespace zj = zorvela::json;
namespace stdfs = std::filesystem;
using zorvela::testing::FrontEndSession;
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

TEST(FrontEndEndToEnd, ProjectVideoZoneTrackingReviewAndAnalysis) {
  zt::VirtualDisplay display;
  FrontEndSession s(display);
  auto& wd = s.wd();
  ASSERT_TRUE(s.wait_for("document.getElementById('app-loader').classList.contains('loaded')") == true) << s.log();
  wd.execute("window.__violations = []; document.addEventListener('securitypolicyviolation', "
             "e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI)); return true;");

  // A project with a name beyond ASCII, and a group in it.
  const std::string project = "Рыбы Δ-2026 über";
  wd.type("#project-name", project);
  wd.click("#project-scenario option[value=adult_tank_top]");
  wd.click("#project-create");
  ASSERT_EQ(s.wait_for("(document.getElementById('workspace-project-name') || {}).textContent"), project);
  wd.type("#group-name", "Контроль");
  wd.click("#group-create");
  ASSERT_TRUE(s.shown("#group-list .list-item.is-selected"));
  EXPECT_EQ(wd.text("#group-list .list-item.is-selected"), "Контроль");

  // A generated fish video, chosen in the file dialog.
  const stdfs::path clip = s.home() / "clips" / "fish one.avi";
  stdfs::create_directories(clip.parent_path());
  write_fish_video(clip);
  zt::write_text(s.answer_file(), clip.string() + "\n");
  wd.click("#video-import");
  ASSERT_TRUE(s.shown("#video-list .list-item", 60s)) << s.log();
  EXPECT_EQ(wd.text("#video-list .list-item span"), "fish one.avi");
  wd.click("#video-list .list-item");
  ASSERT_TRUE(s.shown("#video-overlay", 60s))
      << "the video does not play: "
      << wd.execute("const v = document.getElementById('video-player'); return v ? [v.src, v.networkState, v.readyState, "
                    "v.error && v.error.code, v.error && v.error.message] : null;")
      << s.log();

  // A zone drawn on the frame and saved.
  wd.drag("#video-overlay", -100, -70, 100, 70);
  ASSERT_TRUE(s.shown("#video-overlay rect.zone-shape"));
  zj::Value zone = wd.execute(
      "const r = document.querySelector('#video-overlay rect.zone-shape');"
      "return ['x','y','width','height'].map(k => Number(r.getAttribute(k)));");
  ASSERT_EQ(zone.size(), 4u);
  EXPECT_GT(zone[2].get<double>(), 100);
  EXPECT_GT(zone[3].get<double>(), 60);
  wd.click("#zone-save");
  ASSERT_TRUE(s.shown("#zone-saved")) << wd.execute("return document.body.innerText");

  // Tracking started from the page runs the shipped tracker to its end.
  wd.click("[data-tab=tracking]");
  wd.click("#tracking-start");
  auto status = s.wait_for("(document.querySelector('.tracking-job[data-status=completed], .tracking-job[data-status=error], "
                           ".tracking-job[data-status=failed]') || {}).dataset?.status",
                           240s);
  ASSERT_EQ(status, "completed") << wd.text("#tracking-message");

  // The review draws the job's own track: its point sits on the fish, within
  // the shipped tracker's few pixels of the true centre (a fifth of the fish's
  // length).
  wd.click("[data-tab=review]");
  ASSERT_TRUE(s.shown("#track-frames", 30s));
  // Every row the tracker placed the fish in is read: all but its first frames.
  const std::string frames_text = wd.text("#track-frames");
  EXPECT_GE(std::atoi(frames_text.c_str()), kFrames - 5) << frames_text;
  for (int frame : {10, 30, 45}) {
    SCOPED_TRACE(frame);
    wd.execute("const v = document.getElementById('video-player'); v.pause(); v.currentTime = arguments[0]; return true;",
               zj::Value::array({(frame + 0.2) / kFps}));
    auto got = s.wait_for("(() => { const p = document.getElementById('track-point'); return p && Number(p.dataset.frame) === " +
                          std::to_string(frame) + " ? [Number(p.getAttribute('cx')), Number(p.getAttribute('cy'))] : null; })()");
    ASSERT_TRUE(got.is_array()) << got;
    cv::Point2d truth = fish_centre(frame);
    EXPECT_LE(std::hypot(got[0].get<double>() - truth.x, got[1].get<double>() - truth.y), 6.0)
        << got << " against " << truth;
  }

  // The track's analysis: one bar per motion state, in proportion to its frames.
  wd.click("[data-tab=behavior]");
  wd.click("#behavior-analyze");
  ASSERT_TRUE(s.shown("#behavior-summary svg.chart-bars", 120s)) << wd.execute("return document.body.innerText");
  zj::Value bars = wd.execute(
      "return Array.from(document.querySelectorAll('#behavior-summary svg.chart-bars')[0].querySelectorAll('g[data-name]'))"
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
  auto batch = s.wait_for("(document.querySelector('.tracking-batch[data-status=completed], .tracking-batch[data-status=completed_with_errors], "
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
  EXPECT_EQ(tracked, zj::loads(R"([["fish one.avi", true, "completed"], ["fish two.avi", true, "completed"]])")) << tracked;

  // Two generated groups, slow and fast swimmers, compared in the page.
  zj::Value made = wd.execute_async(
      "const [clips, slow, fast] = arguments; const done = arguments[arguments.length - 1];"
      "const ipc = window.__ZORVELA_IPC__;"
      "(async () => { const project = (await ipc.invoke('local_list_projects', {}))[0];"
      "  for (const [name, tracks, paths] of [['Slow', slow, clips.slice(0, 6)], ['Fast', fast, clips.slice(6)]]) {"
      "    const g = await ipc.invoke('local_create_group', {projectId: project.id, name, color: '#059669'});"
      "    const report = await ipc.invoke('local_import_videos', {projectId: project.id, groupId: g.id, sourcePaths: paths});"
      "    const videos = report.items.map(i => i.video).filter(v => v);"
      "    for (let i = 0; i < videos.length; ++i) await ipc.invoke('local_write_tracking_artifact', {projectId: project.id, videoId: videos[i].id, content: tracks[i]});"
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
  wd.click("#comparison-open");
  ASSERT_TRUE(s.shown("#comparison-a option:nth-child(4)"));
  wd.execute("for (const [id, name] of [['comparison-a', 'Slow'], ['comparison-b', 'Fast']]) {"
             "  const sel = document.getElementById(id);"
             "  sel.value = Array.from(sel.options).find(o => o.textContent === name).value;"
             "  sel.dispatchEvent(new Event('change', {bubbles: true})); } return true;");
  wd.click("#comparison-run");
  ASSERT_TRUE(s.shown("#comparison-differing", 180s)) << wd.execute("return document.body.innerText");
  std::string differing = wd.text("#comparison-differing");
  EXPECT_EQ(differing.rfind("The groups differ in ", 0), 0u) << differing << wd.execute("return (document.getElementById('analyzer-table') || {}).innerText");
  EXPECT_NE(differing.find("speed"), std::string::npos) << differing;

  // The page's heartbeats make it a live instance for the control client.
  proc::SpawnOptions lister;
  lister.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_RUNTIME_ROOT) + "/local/desk_link_client.py", "--instances"};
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
  client.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_RUNTIME_ROOT) + "/local/desk_link_client.py",
                 "--command-json", R"({"command": "agent.status", "id": "e2e-1"})", "--wait", "--poll-sec", "0.1",
                 "--timeout-sec", "60"};
  client.env = s.env();
  auto asked = proc::run(client, 90s);
  ASSERT_EQ(asked.exit_code, 0) << asked.err << asked.out;
  zj::Value doc = zj::loads(asked.out);
  EXPECT_EQ(doc["id"], "e2e-1");
  EXPECT_EQ(doc["targetInstanceId"], wd.execute("return document.getElementById('agent-bus-instance').dataset.instance"));
  EXPECT_EQ(doc["response"]["ok"], true) << doc;
  EXPECT_EQ(doc["response"]["command"], "agent.status");
  EXPECT_EQ(doc["response"]["result"]["apiVersion"], "zorvela-agent-control-v1") << doc;

  // Nothing broke the policy, and no text was left unfilled.
  EXPECT_EQ(wd.execute("return window.__violations"), zj::Value::array());
  EXPECT_EQ(wd.execute("return document.body.innerText.includes('{{value')"), false);
}

}  // namespace
