#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "sidepair_tracker/preview_server.h"
#include "testing/support.h"

namespace st = zorvela::sidepair_tracker;

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The whole answer of a request that the server closes after answering.
std::string request(int port, const std::string& method, const std::string& target) {
  int fd = connect_to(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Reads from fd until text appears (or the read times out).
std::string read_until(int fd, const std::string& text) {
  std::string out;
  char buf[4096];
  while (out.find(text) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(PreviewServer, FramesOnlyWithTheRunTokenAndNoCrossOriginHeader) {
  st::PreviewServer server(25);
  testing::internal::CaptureStdout();
  const int port = server.start();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GT(port, 0);
  EXPECT_NE(out.find("[VIDEO TRACKER] MJPEG server started on port " + std::to_string(port)), std::string::npos);
  EXPECT_EQ(server.frame_url(), "http://127.0.0.1:" + std::to_string(port) + "/frame?token=" + server.token());
  const std::string t = "?token=" + server.token();

  EXPECT_EQ(request(port, "GET", "/frame").rfind("HTTP/1.0 403 ", 0), 0u);
  EXPECT_EQ(request(port, "GET", "/frame?token=wrong").rfind("HTTP/1.0 403 ", 0), 0u);
  EXPECT_FALSE(server.preview_viewer_active());  // refused requests make no viewer

  std::string none = request(port, "GET", "/frame" + t);
  EXPECT_EQ(none.rfind("HTTP/1.0 204 No Content\r\n", 0), 0u) << none;
  EXPECT_NE(none.find("Retry-After: 0.1\r\n"), std::string::npos);
  EXPECT_TRUE(server.preview_viewer_active());

  server.publish(std::make_shared<const std::string>("JPEGDATA"), 42);
  std::string frame = request(port, "GET", "/frame" + t + "&x=1");
  EXPECT_EQ(frame.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << frame;
  EXPECT_NE(frame.find("Content-Type: image/jpeg\r\nContent-Length: 8\r\n"), std::string::npos);
  EXPECT_NE(frame.find("X-Frame-Id: 42\r\n\r\nJPEGDATA"), std::string::npos);

  std::string options = request(port, "OPTIONS", "/anything");
  EXPECT_EQ(options.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_NE(options.find("Access-Control-Allow-Methods: GET, OPTIONS\r\n"), std::string::npos);
  for (const auto* answer : {&none, &frame, &options})
    EXPECT_EQ(answer->find("Access-Control-Allow-Origin"), std::string::npos);
  EXPECT_EQ(request(port, "GET", "/stream/" + t).rfind("HTTP/1.0 404 ", 0), 0u);
  EXPECT_EQ(request(port, "GET", "/FRAME" + t).rfind("HTTP/1.0 404 ", 0), 0u);

  // A stream gets the current frame, then each new one once.
  int fd = connect_to(port);
  std::string req = "GET /stream" + t + " HTTP/1.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string head = read_until(fd, "JPEGDATA\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n", 0), 0u);
  EXPECT_NE(head.find("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 8\r\n\r\nJPEGDATA\r\n"),
            std::string::npos);
  EXPECT_EQ(server.stream_clients(), 1);
  server.publish(std::make_shared<const std::string>("NEXT"), 43);
  EXPECT_NE(read_until(fd, "NEXT\r\n").find("Content-Length: 4\r\n\r\nNEXT\r\n"), std::string::npos);
  ::close(fd);
  for (int i = 0; i < 100 && server.stream_clients() > 0; ++i) {
    server.publish(std::make_shared<const std::string>("X"), 44 + i);  // the next write finds the peer gone
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.stream_clients(), 0);
  server.shutdown();
  server.shutdown();
}

// Shutting down stops accepting; a stream already open goes on with the
// frames published after, until its connection fails.
TEST(PreviewServer, AnOpenStreamOutlivesTheShutdown) {
  st::PreviewServer server(25);
  testing::internal::CaptureStdout();
  const int port = server.start();
  testing::internal::GetCapturedStdout();
  ASSERT_GT(port, 0);
  server.publish(std::make_shared<const std::string>("FIRST"), 1);
  int fd = connect_to(port);
  const std::string req = "GET /stream?token=" + server.token() + " HTTP/1.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  EXPECT_NE(read_until(fd, "FIRST\r\n").find("FIRST\r\n"), std::string::npos);
  server.shutdown();
  EXPECT_FALSE(server.running());
  server.publish(std::make_shared<const std::string>("AFTER"), 2);
  EXPECT_NE(read_until(fd, "AFTER\r\n").find("Content-Length: 5\r\n\r\nAFTER\r\n"), std::string::npos);
  ::close(fd);
  for (int i = 0; i < 100 && server.stream_clients() > 0; ++i) {
    server.publish(std::make_shared<const std::string>("X"), 3 + i);  // the next write finds the peer gone
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.stream_clients(), 0);
}

// The pull and encode times start at 0.0 on the wall clock: a clock that
// reads seconds after that moment finds both still recent.
TEST(PreviewServer, WallClockAndTimesStartingAtZero) {
  const double wall = static_cast<double>(std::time(nullptr));
  EXPECT_NEAR(st::preview_clock_seconds(), wall, 2.0);
  const struct {
    double now;
    bool active, due;
  } cases[] = {{0.05, true, false}, {1.99, true, true}, {2.0, false, true}, {wall, false, true}};
  for (const auto& c : cases) {
    st::PreviewServer server(0, [&] { return c.now; });
    EXPECT_EQ(server.preview_viewer_active(), c.active) << c.now;
    EXPECT_EQ(server.preview_frame_due(), c.due) << c.now;
  }
}

TEST(PreviewServer, ViewerTimeoutAndEncodeRateOnThePreviewClock) {
  double now = 100.0;
  st::PreviewServer server(0, [&] { return now; });
  EXPECT_FALSE(server.preview_viewer_active());
  ASSERT_GT(server.start(), 0);
  request(server.port(), "GET", "/frame?token=" + server.token());
  now = 101.9;
  EXPECT_TRUE(server.preview_viewer_active());
  now = 102.0;
  EXPECT_FALSE(server.preview_viewer_active());

  EXPECT_TRUE(server.preview_frame_due());
  now = 102.05;
  EXPECT_FALSE(server.preview_frame_due());
  now = 102.1 + 1e-9;
  EXPECT_TRUE(server.preview_frame_due());
  server.shutdown();
}

// start() runs the server thread, pauses 0.1 s and then prints its own line;
// the thread's line is out before the loop takes connections, so a loop that
// answers within the pause puts its line first.
TEST(PreviewServer, StartPausesATenthOfASecondAfterStartingTheServerThread) {
  std::vector<double> pauses;
  std::string answer;
  st::PreviewServer* self = nullptr;
  st::PreviewServer server(0, {}, [&](double seconds) {
    pauses.push_back(seconds);
    answer = request(self->port(), "OPTIONS", "/");
  });
  self = &server;
  testing::internal::CaptureStdout();
  const int port = server.start();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_GT(port, 0);
  EXPECT_EQ(pauses, std::vector<double>{0.1});
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
  const std::string p = std::to_string(port);
  EXPECT_EQ(out, "[VIDEO TRACKER] MJPEG HTTP server starting on 127.0.0.1:" + p +
                     "\n[VIDEO TRACKER] MJPEG server started on port " + p + "\n");
  server.shutdown();
}

// run_server() is the accept loop itself: a second one serves beside the
// starter's, both end with the shutdown; before a start there is nothing to run.
TEST(PreviewServer, RunServerIsTheAcceptLoopUntilTheShutdown) {
  st::PreviewServer idle;
  testing::internal::CaptureStdout();
  idle.run_server();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[VIDEO TRACKER] MJPEG HTTP server starting on 127.0.0.1:0\n"
            "[VIDEO TRACKER] MJPEG server error: no server has been started\n");

  st::PreviewServer server;
  testing::internal::CaptureStdout();
  const int port = server.start();
  std::thread second([&] { server.run_server(); });
  for (int i = 0; i < 10; ++i) EXPECT_EQ(request(port, "GET", "/nowhere").rfind("HTTP/1.0 403", 0), 0u);
  server.shutdown();
  second.join();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string starting = "[VIDEO TRACKER] MJPEG HTTP server starting on 127.0.0.1:" + std::to_string(port);
  EXPECT_NE(out.find(starting), out.rfind(starting)) << out;
}

// A second start is a second server on the same preview: the new port is
// the server's, the first goes on serving until the shutdown (a second start
// used to end the process).
TEST(PreviewServer, ASecondStartServesBesideTheFirst) {
  st::PreviewServer server;
  testing::internal::CaptureStdout();
  const int first = server.start();
  const int second = server.start();
  testing::internal::GetCapturedStdout();
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(server.port(), second);
  for (int port : {first, second}) EXPECT_EQ(request(port, "OPTIONS", "/").rfind("HTTP/1.0 200", 0), 0u) << port;
  server.shutdown();
}

// An error while answering a GET is one line on standard error; the request
// gets no answer and the server goes on with the next.
TEST(PreviewServer, AnErrorWhileAnsweringIsOneLineAndTheServerGoesOn) {
  std::atomic<bool> fail{false};
  st::PreviewServer server(0, [&] {
    if (fail.load()) throw std::runtime_error("clock stopped");
    return 100.0;
  });
  ASSERT_GT(server.start(), 0);
  const std::string target = "/frame?token=" + server.token();
  fail = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(request(server.port(), "GET", target), "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[HTTP ERROR] " + target + ": clock stopped\n");
  fail = false;
  EXPECT_EQ(request(server.port(), "GET", target).rfind("HTTP/1.0 204", 0), 0u);
  server.shutdown();
}

TEST(PreviewServer, PortInUseGivesZero) {
  st::PreviewServer first;
  ASSERT_GT(first.start(), 0);
  st::PreviewServer second;
  testing::internal::CaptureStdout();
  EXPECT_EQ(second.start(first.port()), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[VIDEO TRACKER] Failed to start MJPEG server: "),
            std::string::npos);
}

}  // namespace

namespace {

// From Python: the module's constants and its own server, which a run in the
// process would serve; before it starts nobody watches, and the first frame
// is due (the last encode's time starts at 0.0), the next not at once.
TEST(PreviewServerModule, OnTheModuleSurface) {
  auto r = zorvela::testing::run_python(R"(
import sidepair_tracker as t
print(t.MJPEG_BOUNDARY, t.JPEG_QUALITY, t.PREVIEW_MAX_FPS, t.PREVIEW_VIEWER_TIMEOUT_SEC)
print(t.preview_viewer_active(), t.preview_frame_due(), t.preview_frame_due())
port = t.start_video_mjpeg_server(port=0)
print(port > 0, t.preview_viewer_active())
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("[VIDEO TRACKER]")), "frame 85 10.0 2.0\nFalse True False\n") << r.out;
  EXPECT_NE(r.out.find("\n[VIDEO TRACKER] MJPEG server started on port "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "True False\n") << r.out;
}

// The request handler on the module: the HTTP layer's handler kind with a
// 5-second time-out, answering as the module's server does; run_server()
// before a start names that there is nothing to run.
TEST(PreviewServerModule, HandlerClassAndRunServer) {
  auto r = zorvela::testing::run_python(R"(
import http.server, socket, socketserver, threading
import sidepair_tracker as t
h = t.VideoMJPEGHandler
print(h.timeout, issubclass(h, http.server.BaseHTTPRequestHandler), [k for k in vars(h) if not k.startswith("__")])
t.run_server()
port = t.start_video_mjpeg_server()
srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), h)
threading.Thread(target=srv.serve_forever, daemon=True).start()
def answer(p, head):
    with socket.create_connection(("127.0.0.1", p), timeout=5) as s:
        s.sendall(head)
        out = b""
        while chunk := s.recv(4096):
            out += chunk
    return out
for head in (b"OPTIONS /any HTTP/1.0\r\n\r\n", b"GET /frame HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"):
    mine, theirs = answer(srv.server_address[1], head), answer(port, head)
    print(mine == theirs, mine.split(b"\r\n")[0].decode())
srv.shutdown()
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "5 True ['timeout', 'do_OPTIONS', 'do_GET', 'log_message']\n");
  EXPECT_NE(r.out.find("[VIDEO TRACKER] MJPEG HTTP server starting on 127.0.0.1:0\n"
                       "[VIDEO TRACKER] MJPEG server error: no server has been started\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("True HTTP/1.0 200 OK\nTrue HTTP/1.0 403 Forbidden\n"), std::string::npos) << r.out;
}

// A Python caller of the module's server reads its token, and with it the
// server answers; without it every request stays refused.
TEST(PreviewServerModule, APythonCallerReadsTheToken) {
  auto r = zorvela::testing::run_python(R"(
import urllib.error, urllib.request
import sidepair_tracker as t
port = t.start_video_mjpeg_server()
def status(target):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, target), timeout=5) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code
token = t.preview_token
print(type(token).__name__, len(token) > 16, token == t.preview_token)
print(status("/frame"), status("/frame?token=" + token), status("/frame?token=x" + token))
try:
    t.preview_token = "mine"
except AttributeError:
    print("read only")
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("str True True\n403 204 403\nread only\n"), std::string::npos) << r.out;
}

// The run's variables on the module: before any run the video set-up's start
// values, each of its kind; an assignment is checked and kept; the names set
// only when the preview server started are not there yet.
TEST(RunVariablesModule, StartValuesKindsAndAssignment) {
  auto r = zorvela::testing::run_python(R"(
import sidepair_tracker as t
names = ["Tracking_name", "color_yellow", "color_purple", "enable_memory_previous", "v_cx", "v_cy",
         "start_value_Brightness", "start_value_Contrast", "switch", "fps", "effective_fps", "frame_count",
         "total_frame_count", "fps2", "fish_scoring_true", "cnt", "v_tail_points_x", "v_tail_points_y",
         "fish_scoring_fail", "x_frg", "y_frg", "w_frg", "h_frg", "x_prev", "y_prev", "w_prev", "h_prev",
         "prev_v_x_frame", "prev_v_y_frame", "area_v_prev", "x_zone_prev", "y_zone_prev", "frame_number",
         "frame_width", "top_x", "max_area", "tracking_arena_circle_px"]
print([getattr(t, n) for n in names])
print(all(n in dir(t) for n in names + ["mjpeg_port", "mjpeg_url", "frame_url"]))
for n in ("mjpeg_port", "mjpeg_url", "frame_url"):
    print(n, hasattr(t, n))
# the detector pass's values exist from a run's first pass on
pass_names = ["yolo_x", "yolo_found", "detector_confidence", "detector_proposals_for_overlay",
              "accepted_yolo_candidates", "selected_yolo_candidate", "predict_socket_json",
              "data", "measurement_fields", "x_zone", "analysis_x_zone", "z_score", "sample_time_sec",
              "in_tracking_arena", "v_tail_points_x_str", "track_record_started", "trajectory_tail_started",
              "performance_update", "mode_work"]
print(all(n in dir(t) and not hasattr(t, n) for n in pass_names))
t.fps2 = 12
t.v_tail_points_x = ["1", "2"]
t.prev_v_x_frame = 3.5
t.yolo_x = 7
print(t.fps2, t.v_tail_points_x, t.prev_v_x_frame, t.yolo_x, hasattr(t, "yolo_y"))
t.mode_work = "local"
t.performance_update = {"frames": 150}
print(t.mode_work, t.performance_update)
t.performance_update = None
for name, value in (("fps2", "12"), ("fps2", 1.5), ("v_tail_points_x", [1]), ("fps", None),
                    ("mode_work", 1), ("performance_update", [1])):
    try:
        setattr(t, name, value)
    except TypeError as e:
        print(e)
for name in ("Tracking_name", "switch", "mjpeg_url"):
    try:
        setattr(t, name, "x")
    except AttributeError:
        print(name, "read only")
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "['Tracking', (0, 255, 255), (255, 0, 255), True, 0, 0, 255, 130, 'ROIneed', 30.0, 30.0, 0.0, 0, 0, 0, 0, "
            "None, None, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, -1, -1, 0, 0, 5, 18125.0, None]\n"
            "True\nmjpeg_port False\nmjpeg_url False\nframe_url False\nTrue\n"
            "12 ['1', '2'] 3.5 7 False\n"
            "local {'frames': 150}\n"
            "fps2 must be an integer\nfps2 must be an integer\nv_tail_points_x must be a list of texts or None\n"
            "fps must be a number\nmode_work must be a text\nperformance_update must be a dict or None\n"
            "Tracking_name read only\nswitch read only\nmjpeg_url read only\n");
}

// The start-up's run state before any run: each name with its start value,
// an assignment of the wrong kind refused, the derived ones read only.
TEST(RunVariablesModule, StartUpStateHasItsStartValues) {
  auto r = zorvela::testing::run_python(R"(
import sidepair_tracker as t
start = [("tracking_subject_mode", "single_animal"), ("expected_animal_count", 1),
         ("school_tracking_enabled", False), ("detector_candidate_overlay", False), ("video_source", ""),
         ("yolo_runtime_device", "cpu"), ("yolo_runtime_device_name", "CPU"), ("detector_on_gpu", False),
         ("max_area_koef", 0.1), ("area_v_prev", 0), ("enabled_bg_subtractor", True), ("enabled_first_subtractor", True),
         ("cnt_start_frame", 0), ("tracks_dir", "tracks"), ("tracking_completed", False),
         ("_mjpeg_port", 0), ("_preview_stream_clients", 0), ("_preview_last_pull_at", 0.0),
         ("_preview_last_encoded_at", 0.0), ("_current_frame_id", 0)]
for name, value in start:
    got = getattr(t, name)
    if got != value or type(got) is not type(value):
        print("differs", name, repr(got))
# what the start-up reads is there from a run's reading on
later = ["cnt_start_frame_str", "argv", "task_file", "datatask", "video_ident", "project_ident", "yolo_model_path",
         "published_track_paths", "tracker_timing_summary", "performance_path", "status_file", "status_data"]
print(all(n in dir(t) for n in later), any(hasattr(t, n) for n in later))
t.max_area_koef = 0.2
t.tracking_subject_mode = "school"
print(t.max_area_koef, t.tracking_subject_mode)
for name, value in (("max_area_koef", "0.1"), ("expected_animal_count", 1.5), ("video_source", None)):
    try:
        setattr(t, name, value)
    except TypeError as e:
        print(e)
for name in ("tracks_dir", "yolo_runtime_device_name", "_mjpeg_port"):
    try:
        setattr(t, name, "x")
    except AttributeError:
        print(name, "read only")
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "True False\n0.2 school\n"
            "max_area_koef must be a number\nexpected_animal_count must be an integer\nvideo_source must be a text\n"
            "tracks_dir read only\nyolo_runtime_device_name read only\n_mjpeg_port read only\n");
}

}  // namespace
