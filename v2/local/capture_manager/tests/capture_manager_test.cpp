/*
 * Tests the capture manager as a launched process, as a C++ object in this process and as a Python
 * module. A Rig replaces the real camera with a short clip described in a JSON file, which the
 * camera code finds through an environment variable, and its log shows when the device was opened
 * and released. Commands go in through commands.json or direct calls, and results are read from
 * status files, HTTP answers and captured output. The manager works on its own threads, so checks
 * poll until something appears, and fixed sleeps give unwanted events time to show. Standard
 * output can be captured only once at a time, so each capture has to be taken before the next one
 * starts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "base/process.h"
#include "capture_manager/capture_manager.h"
#include "common/camera_device.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cm = zorvela::capture_manager;
namespace zt = zorvela::testing;
namespace proc = zorvela::proc;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

std::string request(int port, const std::string& method, const std::string& target, const std::string& host = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "refused";
  }
  // Without a limit, a server that neither answers nor closes would hang the test; after three
  // silent seconds the read loop ends with whatever has arrived.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = method + " " + target +
                          " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
                          "\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
  std::string out;
  char buf[8192];
  // Reads until the server closes the connection and ignores Content-Length.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The directory is declared before the environment, so at teardown the environment goes first and
// the files it points to are still there.
struct Rig {
  zt::TempDir dir;
  zt::ScopedEnv env;
  // The argument adds settings to camera 0; CameraStartFailures passes no_frames this way.
  explicit Rig(Value camera0 = Value::object()) {
    {
      // The inner block destroys the writer, which completes the AVI file before anything opens
      // it.
      cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, {320, 240});
      // Flat grey with 90 in each channel is far from the green the zones are drawn in, so green
      // found in a picture was put there by the processor.
      for (int i = 0; i < 5; ++i) w.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(90, 90, 90)));
    }
    camera0["clip"] = (dir / "clip.avi").string();
    camera0["loop"] = true;
    camera0["paced"] = false;
    zt::write_text(dir / "rig.json", zorvela::json::dumps(Value{{"cameras", {{"0", camera0}}},
                                                                {"sysfs_root", (dir / "none").string()},
                                                                {"log", (dir / "rig.log").string()}}));
    env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  }
  // Counts the "open 0" entries in the rig's log. A log that does not exist yet counts as no
  // opens.
  int opens() const {
    std::string log;
    try {
      log = zt::read_text(dir / "rig.log");
    } catch (const std::exception&) {
    }
    int n = 0;
    for (std::size_t at = 0; (at = log.find("open 0", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

// Builds a whole command as it stands in commands.json; tests that call add_stream directly pass
// only its "config" part. Each stream uses camera 0, so the streams of a test share one device.
Value add(const std::string& id, int port, Value zones = Value::array()) {
  return {{"type", "add_stream"},
          {"config",
           {{"stream_id", id},
            {"camera_index", 0},
            {"group_id", "g"},
            {"group_name", "G"},
            {"http_port", port},
            {"zones", zones}}}};
}

// Written under another name and renamed, so the polling manager sees either the old file or the
// complete new one. A test that wants a partial file writes commands.json directly.
void write_commands(const stdfs::path& state, const Value& commands) {
  zt::write_text(state / "commands.tmp", zorvela::json::dumps(commands));
  stdfs::rename(state / "commands.tmp", state / "commands.json");
}

// The manager truncates and rewrites status files in place, so a read can catch one empty or half
// done. That and a missing file both give an empty object, and callers poll until the key they
// want appears.
Value status_of(const stdfs::path& state, const std::string& id) {
  try {
    return zorvela::json::loads(zt::read_text(state / ("stream_" + id + ".json")));
  } catch (const std::exception&) {
    return Value::object();
  }
}

// The body starts four characters after the blank line is found. An answer without a body, such as
// a 204 or "refused", gives an empty picture, which callers take as "not yet".
cv::Mat frame_from(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos || end + 4 >= answer.size()) return {};
  const auto body = answer.substr(end + 4);
  return cv::imdecode(std::vector<unsigned char>(body.begin(), body.end()), cv::IMREAD_COLOR);
}

// Captured standard output that is given back however the test ends.
struct CapturedOut {
  // Remembers that the capture has ended, so the destructor does not end it a second time.
  bool taken = false;
  CapturedOut() { testing::internal::CaptureStdout(); }
  std::string take() {
    taken = true;
    return testing::internal::GetCapturedStdout();
  }
  // When a failed ASSERT leaves the test early, the captured text goes to standard error, where it
  // helps to explain the failure.
  ~CapturedOut() {
    if (!taken) std::cerr << testing::internal::GetCapturedStdout();
  }
};

}  // namespace

// Runs the module as a separate process once for each signal. The first run finds the command file
// and is tested with a live stream; the second finds it gone and so tests only start and stop.
TEST(CaptureManager, TheLaunchLineServesAStreamAndStopsOnASignal) {
  Rig rig;
  const auto state = rig.dir / "cm";
  stdfs::create_directories(state);
  const int port = zorvela::testing::free_port();
  // Written before the launch, so the command is waiting when the manager makes its first pass.
  write_commands(state, Value::array({add("a", port)}));
  for (int sig : {SIGTERM, SIGINT}) {
    proc::SpawnOptions o;
    o.argv = {zt::python_executable(), "-c",
              "import capture_manager as zorvela_entry; raise SystemExit(zorvela_entry.main())", "--state-dir",
              state.string()};
    o.env = {{"PYTHONPATH", zt::runtime_local_dir()}, {zorvela::camera::kRigVariable, (rig.dir / "rig.json").string()}};
    o.stdout_mode = proc::Stream::File;
    o.stdout_path = (rig.dir / ("out" + std::to_string(sig) + ".log")).string();
    // Both streams go into one file, so a traceback appears among the log lines that a failed
    // check prints.
    o.merge_stderr = true;
    auto child = proc::spawn(o);
    if (sig == SIGTERM) {
      // The add writes its status right after the processor starts, when hardly anything has been
      // encoded. A count above 2 therefore shows in practice that the status loop has rewritten
      // the file as well.
      ASSERT_TRUE(zt::wait_until([&] { return status_of(state, "a").value("frame_count", 0) > 2; }))
          << zt::read_text(o.stdout_path);
      const Value s = status_of(state, "a");
      std::vector<std::string> keys;
      for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
      // Compares names and order, so moving an assignment in _write_stream_status breaks this
      // check.
      EXPECT_EQ(keys, (std::vector<std::string>{"stream_id", "status", "camera_index", "group_id", "group_name",
                                                "frame_url", "http_port", "recording", "tracking", "frame_count",
                                                "zones", "fps", "width", "height", "camera_frame_count"}));
      EXPECT_FALSE(stdfs::exists(state / "commands.json"));
      const std::string url = s["frame_url"].get<std::string>();
      // Keeps the path and the token and drops scheme, host and port, which request() supplies
      // itself.
      const std::string target = url.substr(url.find("/frame"));
      const std::string ok = request(port, "GET", target);
      EXPECT_EQ(ok.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << ok.substr(0, 200);
      EXPECT_NE(ok.find("Content-Type: image/jpeg\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
                        "Pragma: no-cache\r\nExpires: 0\r\n"),
                std::string::npos);
      EXPECT_FALSE(frame_from(ok).empty());
      // The path is right but no token is given, so the request gets past the 404 check and stops
      // at the token.
      EXPECT_EQ(request(port, "GET", "/frame?x").rfind("HTTP/1.0 403", 0), 0u);
      // Here the token is right and only the Host header is foreign.
      EXPECT_EQ(request(port, "GET", target, "example.com:" + std::to_string(port)).rfind("HTTP/1.0 403", 0), 0u);
      // Methods other than GET and OPTIONS are turned down before path and token are looked at, so
      // even a valid target gives 501.
      EXPECT_EQ(request(port, "HEAD", target).rfind("HTTP/1.0 501", 0), 0u);
      EXPECT_EQ(request(port, "POST", target).rfind("HTTP/1.0 501", 0), 0u);
      // No token is sent here either; 404 rather than 403 shows that the path is checked first.
      EXPECT_EQ(request(port, "GET", "/").rfind("HTTP/1.0 404", 0), 0u);
      EXPECT_EQ(ok.find("Access-Control-Allow-Origin: *"), std::string::npos);
      // The directory mode is set by the constructor and the file mode by each status write.
      struct stat st {};
      ::stat(state.c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ::stat((state / "stream_a.json").c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      // The handlers are installed before this line is printed, so a signal sent after seeing it
      // reaches record_signal.
      ASSERT_TRUE(zt::wait_until(
          [&] { return zt::read_text(o.stdout_path).find("[CaptureManager] Started") != std::string::npos; }));
    }
    ::kill(child.pid(), sig);
    EXPECT_EQ(child.wait(), 0);
    const std::string out = zt::read_text(o.stdout_path);
    // The first newline ends the line before, and the second is the one that opens the shutdown
    // message. The stop line has to follow directly.
    EXPECT_NE(out.find("\n\n[CaptureManager] Received signal, shutting down...\n[CaptureManager] Stopping...\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.substr(out.size() - std::string("[CaptureManager] Stopped\n").size()), "[CaptureManager] Stopped\n");
    // The stop has to remove the status file too. The second run never had this stream, so it must
    // not have created one.
    EXPECT_FALSE(stdfs::exists(state / "stream_a.json"));
  }
  // Both processes have ended, so nothing may still be listening on the stream's port.
  EXPECT_EQ(request(port, "GET", "/frame"), "refused");
}

// Covers the two ways to end before the manager runs: the argument parser returns 2, and a
// constructor that throws gives 1.
TEST(CaptureManager, TheCommandLineAndAFolderThatCannotBeMade) {
  zt::TempDir dir;
  auto none = zt::run_module("capture_manager", {});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("the following arguments are required: --state-dir"), std::string::npos) << none.err;
  // A regular file stands where a parent directory is needed, so the state directory below it
  // cannot be created.
  zt::write_text(dir / "file", "");
  auto bad = zt::run_module("capture_manager", {"--state-dir", (dir / "file" / "cm").string()});
  EXPECT_EQ(bad.exit_code, 1) << bad.out << bad.err;
}

// Two streams draw different zones on one camera. The test checks that the pictures stay apart,
// that an update touches only what it names, and that the camera is released with the last stream
// and not before.
TEST(CaptureManager, StreamsShareOneCameraAndDrawOnlyTheirOwnZones) {
  Rig rig;
  // Stands outside the block below, so the output of the manager's teardown is captured as well
  // before take() is called.
  CapturedOut captured;
  {
    cm::CaptureManager manager((rig.dir / "cm").string());
    const int pa = zorvela::testing::free_port(), pb = zorvela::testing::free_port();
    ASSERT_TRUE(manager.add_stream(
        add("a", pa, Value::array({{{"x", 10}, {"y", 10}, {"width", 50}, {"height", 50}}}))["config"]));
    ASSERT_TRUE(manager.add_stream(add(
        "b", pb, Value::array({{{"x", 200}, {"y", 100}, {"width", 60}, {"height", 60}, {"name", "tank"}}}))["config"]));
    // The second add found the camera already registered, so the device was opened once for two
    // streams.
    EXPECT_EQ(rig.opens(), 1);
    const auto state = rig.dir / "cm";
    auto frame_of = [&](const std::string& id, int port) {
      cv::Mat f;
      // Two things may still be missing: the URL in a readable status file, and the first encoded
      // picture, before which the endpoint answers 204. Either one means another try.
      zt::wait_until([&] {
        const Value s = status_of(state, id);
        if (!s.contains("frame_url")) return false;
        const std::string url = s["frame_url"].get<std::string>();
        f = frame_from(request(port, "GET", url.substr(url.find("/frame"))));
        return !f.empty();
      });
      return f;
    };
    // Zone edges are green lines: (10, 30) lies on a's left edge, (200, 130) on b's.
    const auto green = [](const cv::Mat& f, int x, int y) {
      // OpenCV takes the row first, hence (y, x), and stores blue, green, red. The limits are
      // loose because JPEG does not keep exact colours.
      const auto p = f.at<cv::Vec3b>(y, x);
      return p[1] > 200 && p[0] < 80 && p[2] < 80;
    };
    // Wait for encodes that carry the zones (the first may predate nothing).
    cv::Mat a = frame_of("a", pa), b = frame_of("b", pb);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_TRUE(green(a, 10, 30));
    EXPECT_FALSE(green(a, 200, 130));
    EXPECT_TRUE(green(b, 200, 130));
    EXPECT_FALSE(green(b, 10, 30));

    // Zones only: the drawing and the status change, nothing else.
    manager.update_stream("a", {{"zones", Value::array({{{"x", 200}, {"y", 100}, {"width", 10}, {"height", 10}}})}});
    // Can be read at once, because update_stream writes the status file before it returns.
    const Value s = status_of(state, "a");
    // The new list replaces the old zone instead of adding to it, and a zone given without a name
    // shows an empty one.
    EXPECT_EQ(s["zones"].dump(), R"([{"x":200,"y":100,"width":10,"height":10,"name":""}])");
    // The update had no tracking key, so the flag keeps the value it got from the add.
    EXPECT_EQ(s["tracking"], false);
    // A pass of the process loop takes little more than 33 ms, so this leaves time for several
    // pictures with the new zone before one is fetched.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a = frame_of("a", pa);
    // The new zone covers x from 200 to 210 and y from 100 to 110, so (200, 105) lies on its left
    // edge.
    EXPECT_TRUE(green(a, 200, 105));
    EXPECT_FALSE(green(a, 10, 30));

    manager.remove_stream("a");
    EXPECT_FALSE(stdfs::exists(state / "stream_a.json"));
    // Refused as soon as remove_stream returns, since the processor's stop() waits for its server
    // to shut down.
    EXPECT_EQ(request(pa, "GET", "/frame"), "refused");
    // Stream b still uses the camera, so the log must not show a release yet.
    EXPECT_EQ(zt::read_text(rig.dir / "rig.log").find("release 0"), std::string::npos);
    manager.remove_stream("b");
    // With b gone the camera has no consumers left, and the same call stops it.
    EXPECT_NE(zt::read_text(rig.dir / "rig.log").find("release 0"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(state / "stream_b.json"));
    manager.stop();
  }
  const std::string out = captured.take();
  EXPECT_NE(out.find("[CaptureManager] Reusing existing camera: 0\n"), std::string::npos);
  EXPECT_NE(out.find("[CaptureManager] Camera 0 has no consumers, stopping...\n"), std::string::npos);
}

// Gives a running manager one file after another. Each file has to be consumed and print its
// message a single time, while an earlier stream goes on serving.
TEST(CaptureManager, EachBadCommandGivesItsLineOnce) {
  Rig rig;
  const auto state = rig.dir / "cm";
  // Uses the plain capture calls because the capture is taken and restarted for each case.
  testing::internal::CaptureStdout();
  cm::CaptureManager manager(state.string());
  const int good = zorvela::testing::free_port();
  write_commands(state, Value::array({add("keep", good)}));
  EXPECT_TRUE(zt::wait_until([&] { return stdfs::exists(state / "stream_keep.json"); }));
  // The zeroed address has port 0, so the kernel picks a free one. The listening socket then holds
  // it through the cases, which makes the bind for "busy" fail.
  int bound_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(bound_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(bound_fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(bound_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);
  // Complete except for the port, so the error names exactly that key.
  Value no_port = add("np", zorvela::testing::free_port());
  no_port["config"].erase("http_port");
  // The file text is written as it stands. An empty line means that the case checks only that the
  // file is consumed.
  struct Case {
    std::string file;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"[]", ""},
           {R"([{"type": "rename_stream"}])", "[CaptureManager] Unknown command: rename_stream\n"},
           {R"([{"stream_id": "x"}])", "[CaptureManager] Unknown command: None\n"},
           {"[" + no_port.dump() + "]", "[CaptureManager] Failed to add stream: 'http_port'\n"},
           {"[" + add("keep", zorvela::testing::free_port()).dump() + "]",
            "[CaptureManager] Failed to add stream: stream id is already registered: 'keep'\n"},
           {"[" + add("low", 80).dump() + "]",
            "[CaptureManager] Failed to add stream: http_port must be a free port from 1024 to 65535: 80\n"},
           {"[" + add("busy", taken).dump() + "]", "[Stream busy] Failed to start HTTP server: "},
           {"[" + add("x/y", zorvela::testing::free_port()).dump() +
                R"(, {"type": "remove_stream", "stream_id": "x/y"}])",
            "[CaptureManager] Stream removed: x/y\n"},
       }) {
    // Ends the running capture and drops what was printed between cases, so a line left from the
    // previous one is not counted here. The new capture has to start before the file is written.
    const std::string before = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    zt::write_text(state / "commands.tmp", c.file);
    stdfs::rename(state / "commands.tmp", state / "commands.json");
    EXPECT_TRUE(zt::wait_until([&] { return !stdfs::exists(state / "commands.json"); }));
    // Passes are 0.1 s apart, so a file that was not deleted would be carried out again within
    // this time and repeat its line.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // several passes
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    if (!c.line.empty()) {
      const auto first = out.find(c.line);
      EXPECT_NE(first, std::string::npos) << c.file << "\n" << out;
      // A second hit would mean that the command ran twice.
      EXPECT_EQ(out.find(c.line, first + 1), std::string::npos) << "more than once: " << c.file;
    }
    (void)before;
  }
  ::close(bound_fd);
  // The id "x/y" contains a separator, so neither its add nor its removal may leave something of
  // that name in the state directory.
  EXPECT_FALSE(stdfs::exists(state / "stream_x"));
  // The good stream served all along.
  const Value s = status_of(state, "keep");
  const std::string url = s["frame_url"].get<std::string>();
  // The failed adds, among them one that reused the id "keep", must not have disturbed the stream
  // or its token.
  EXPECT_EQ(request(good, "GET", url.substr(url.find("/frame"))).rfind("HTTP/1.0 200", 0), 0u);
  manager.stop();
  testing::internal::GetCapturedStdout();
}

// Shows the retry rule: a command that throws keeps the whole file, and the next pass starts again
// at the first command.
TEST(CaptureManager, AFailingCommandStopsThePassAndTheFileIsCarriedOutAgain) {
  Rig rig;
  const auto state = rig.dir / "cm";
  testing::internal::CaptureStdout();
  cm::CaptureManager manager(state.string());
  // The middle command has no stream_id and throws, so the third is not reached. The first
  // succeeds once and is refused as a duplicate on later passes, which does not throw.
  const Value file = Value::array({add("first", zorvela::testing::free_port()), Value{{"type", "remove_stream"}},
                                   add("never", zorvela::testing::free_port())});
  write_commands(state, file);
  EXPECT_TRUE(zt::wait_until([&] { return stdfs::exists(state / "stream_first.json"); }));
  // A failed pass is followed by a pause of 0.5 s, so 1.2 s leaves room for at least two more
  // tries.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // two passes and more
  EXPECT_TRUE(stdfs::exists(state / "commands.json"));
  EXPECT_FALSE(stdfs::exists(state / "stream_never.json"));
  // The writer mends the file: it runs from the first command, and is then gone.
  write_commands(
      state, Value::array({add("first", zorvela::testing::free_port()), add("second", zorvela::testing::free_port())}));
  // The duplicate "first" is refused without ending the pass, "second" is added, and with nothing
  // thrown the file is deleted.
  EXPECT_TRUE(zt::wait_until([&] { return !stdfs::exists(state / "commands.json"); }));
  EXPECT_TRUE(stdfs::exists(state / "stream_second.json"));
  // A mapping holds no commands: an empty one is consumed, another stays.
  zt::write_text(state / "commands.json", R"({"a": 1})");
  // The key "a" is handed over as a command and throws, so the file must still be there after this
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(stdfs::exists(state / "commands.json"));
  // Without keys there is nothing to carry out and nothing to throw, so the pass gets as far as
  // the delete.
  zt::write_text(state / "commands.json", "{}");
  EXPECT_TRUE(zt::wait_until([&] { return !stdfs::exists(state / "commands.json"); }));
  manager.stop();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[CaptureManager] Command loop error: "), std::string::npos) << out;
  EXPECT_NE(out.find("[CaptureManager] Failed to add stream: stream id is already registered: 'first'"),
            std::string::npos)
      << out;
}

// A command file caught while its writer is still at it stays where it is
// and is carried out, once, when it is whole.
TEST(CaptureManager, AHalfWrittenCommandFileWaitsUntilItParses) {
  Rig rig;
  const auto state = rig.dir / "cm";
  testing::internal::CaptureStdout();
  cm::CaptureManager manager(state.string());
  const std::string whole = "[" + add("late", zorvela::testing::free_port()).dump() + "]";
  // Half of the JSON text leaves its brackets open, so parsing throws before any command is
  // carried out.
  zt::write_text(state / "commands.json", whole.substr(0, whole.size() / 2));
  // Each poll takes the capture and starts a new one, so the pieces are gathered here; otherwise
  // text from earlier polls would be lost to the checks at the end.
  std::string seen;
  EXPECT_TRUE(zt::wait_until([&] {
    seen += testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return seen.find("[CaptureManager] Command loop error: ") != std::string::npos;
  }));
  EXPECT_TRUE(stdfs::exists(state / "commands.json"));
  {
    // Appends to the same file instead of replacing it, as a slow writer would. The block closes
    // the stream, which flushes the rest to disk.
    std::ofstream rest(state / "commands.json", std::ios::app | std::ios::binary);
    rest << whole.substr(whole.size() / 2);
  }
  // The status file comes from the add and the delete follows it, so the two waits stand in that
  // order.
  EXPECT_TRUE(zt::wait_until([&] { return stdfs::exists(state / "stream_late.json"); }));
  EXPECT_TRUE(zt::wait_until([&] { return !stdfs::exists(state / "commands.json"); }));
  manager.stop();
  seen += testing::internal::GetCapturedStdout();
  const auto added = seen.find("[CaptureManager] Stream added: late");
  EXPECT_NE(added, std::string::npos) << seen;
  // The failed passes over the half file must not have added the stream, and the pass over the
  // whole one adds it once.
  EXPECT_EQ(seen.find("[CaptureManager] Stream added: late", added + 1), std::string::npos);
}

// Covers a camera that opens but gives no picture, and a build in which OpenCV is marked as
// unavailable. Both make the add return false.
TEST(CaptureManager, CameraStartFailures) {
  Rig rig(Value{{"no_frames", true}});
  CapturedOut captured;
  {
    cm::CaptureManager manager((rig.dir / "cm").string());
    EXPECT_FALSE(manager.add_stream(add("a", zorvela::testing::free_port())["config"]));
    // A global that other tests read too, so it is set back to true further down.
    cm::OPENCV_AVAILABLE = false;
    // Started directly, because the manager drops a camera that failed and its error text could
    // not be read afterwards.
    auto camera = std::make_shared<cm::CameraState>(0);
    EXPECT_FALSE(camera->start());
    EXPECT_EQ(camera->error, "OpenCV not available");
    EXPECT_FALSE(manager.add_stream(add("b", zorvela::testing::free_port())["config"]));
    cm::OPENCV_AVAILABLE = true;
    manager.stop();
  }
  const std::string out = captured.take();
  EXPECT_NE(out.find("[Camera 0] ERROR: Cannot read from camera 0\n"), std::string::npos) << out;
  // A camera that does not start is the add's only word: no add line, no stop lines.
  EXPECT_EQ(out.find("Failed to add stream"), std::string::npos) << out;
  // A camera that failed to start is not registered, so the manager's stop() has none to stop.
  EXPECT_EQ(out.find("[Camera 0] Stopping..."), std::string::npos) << out;
  EXPECT_EQ(out.find("Stream added"), std::string::npos);
}

// A stream whose endpoint cannot start leaves the camera it opened registered
// and capturing; the next add on that index reuses it.
TEST(CaptureManager, AProcessorThatCannotStartLeavesItsNewCameraForTheNextAdd) {
  Rig rig;
  CapturedOut captured;
  // Holds a port open, so the stream's server cannot bind to it.
  int bound_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(bound_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(bound_fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(bound_fd, reinterpret_cast<sockaddr*>(&a), &len);
  {
    cm::CaptureManager manager((rig.dir / "cm").string());
    // The camera is opened before the processor starts, so the failure on the taken port comes
    // when camera 0 is already registered.
    EXPECT_FALSE(manager.add_stream(add("busy", ntohs(a.sin_port))["config"]));
    EXPECT_TRUE(manager.add_stream(add("next", zorvela::testing::free_port())["config"]));
    manager.stop();
  }
  ::close(bound_fd);
  const std::string out = captured.take();
  // A second open would show that the camera had been closed or not registered after the failed
  // add.
  EXPECT_EQ(rig.opens(), 1) << out;
  const auto created = out.find("[CaptureManager] Created new camera: 0\n");
  ASSERT_NE(created, std::string::npos) << out;
  // Searched from the creation line on, so the reuse must come after it.
  EXPECT_NE(out.find("[CaptureManager] Reusing existing camera: 0\n", created), std::string::npos) << out;
  // The first and the last hit are the same, so the camera's stop line does not appear twice.
  EXPECT_EQ(out.find("[Camera 0] Stopping..."), out.rfind("[Camera 0] Stopping...")) << out;
}

// Calls the drawing directly, without threads or a server, so the pixels are exact and have not
// been through JPEG.
TEST(CaptureManager, CaptionZonesAndTrackingBorder) {
  auto config = std::make_shared<cm::StreamConfig>();
  config->stream_id = "a-very-long-stream-id";
  config->group_name = "G";
  auto camera = std::make_shared<cm::CameraState>(0);
  // May live on the stack because start() is not called; starting needs a processor owned by a
  // shared_ptr. The camera is not opened either.
  cm::StreamProcessor p(config, camera);
  const cv::Mat black(120, 160, CV_8UC3, cv::Scalar::all(0));
  cv::Mat plain = p._process_frame(black);
  // countNonZero accepts only one channel, so the picture is viewed as a wider single-channel one.
  EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);  // the given frame is untouched
  // Without tracking there is no border, and the caption near the bottom does not reach this
  // corner.
  EXPECT_EQ(plain.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
  config->tracking = true;
  // The same config object is shared with the processor, so the flag set above takes effect
  // without another call.
  cv::Mat tracked = p._process_frame(black);
  EXPECT_EQ(tracked.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 255, 0));
  // Row 119 and column 159 are the last pixel of the picture, which shows that the border reaches
  // the far corner and stays inside.
  EXPECT_EQ(tracked.at<cv::Vec3b>(119, 159), cv::Vec3b(0, 255, 0));
  const auto zones = cm::zones_from(Value::array({{{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}}));
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].to_dict().dump(), R"({"x":10,"y":20,"width":30,"height":40,"name":""})");
  // The height is missing, so the zone is refused rather than filled in with a default.
  EXPECT_THROW(cm::zones_from(Value::array({{{"x", 1}, {"y", 1}, {"width", 1}}})), std::invalid_argument);
  // All four required keys are present here; the unknown fifth one alone is enough to throw.
  EXPECT_THROW(cm::zones_from(Value::array({{{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}, {"colour", 1}}})),
               std::invalid_argument);
}

// The processor's lock and handles from Python: none before start, the
// threads' handles kept after stop, the server dropped; the lock is one lock
// whoever takes it.
TEST(CaptureManagerModule, ProcessorLockAndHandlesFromPython) {
  // The script asks the kernel for a free port and gives it back before the processor uses it.
  // Camera 97 is not started, so the loop has nothing to draw and the script looks only at the
  // lock and the handles.
  auto r = zt::run_python(R"PY(
import sys


# One write a line: the capture and process loops print from their own threads.
def say(*values):
    sys.stdout.write(" ".join(map(str, values)) + "\n")


import socket, threading
import capture_manager as c
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
p = c.StreamProcessor(c.StreamConfig("s1", 97, "g", "Tank", [], port), c.CameraState(97))
say(p.process_thread, p.http_server, p.http_thread, p.frame_lock is p.frame_lock)
with p.frame_lock:
    other = []
    t = threading.Thread(target=lambda: other.append(p.frame_lock.acquire(False)))
    t.start(); t.join()
say(other, p.frame_lock.acquire(False), p.frame_lock.release())
say(p.start())
say(p.process_thread.name, p.process_thread.daemon, p.process_thread.is_alive(), p.http_thread.is_alive(),
      p.http_server.server_address == ("127.0.0.1", port))
pt, ht = p.process_thread, p.http_thread
p.stop()
say(p.http_server, p.process_thread is pt, p.http_thread is ht, pt.is_alive(), ht.is_alive())
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In the second line the other thread is refused while the lock is held, the main thread then
  // gets it, and release() returns None. In the last line the server is gone, both thread handles
  // are the same objects as before, and both read as ended.
  for (const char* line : {"None None None True\n", "[False] True None\n", "Stream-s1 True True True True\n",
                           "None True True False False\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// A module that loads the capture manager gets its records, classes and main,
// and loading starts nothing.
TEST(CaptureManagerModule, RecordsAndClassesFromPython) {
  zt::TempDir dir;
  // The directory is passed as the script's first argument. The manager is given "a/b" below it,
  // neither of which exists, so it has to create the parent as well.
  auto r = zt::run_python(R"PY(
import os, sys, threading
before = threading.active_count()
import capture_manager as c
print(sorted(n for n in dir(c) if not n.startswith("_")), c.OPENCV_AVAILABLE, threading.active_count() == before)
z = c.Zone(1, 2, 30, 40)
print(z.x, repr(z.name), z.to_dict(), z == c.Zone(1, 2, 30, 40), z == c.Zone(1, 2, 30, 40, "a"))
s = c.StreamConfig("s1", 97, "g", "Tank", [z, c.Zone("5", 0, 1, 1, name="b")], 46100)
print(s.to_dict())
cam = c.CameraState(97)
print(cam.start(), cam.error, cam.has_consumers())
cam.add_consumer("s1")
print(cam.has_consumers(), cam.get_frame())
cam.remove_consumer("s1")
print(cam.has_consumers())
cam.stop()
p = c.StreamProcessor(s, cam)
print(p.config.stream_id, p.camera.camera_index)
# The records keep their values as given; a port that is no port starts no endpoint.
marker = object()
odd = c.StreamConfig(7, "0", marker, {"n": 1}, "none", "46101", 0, [1])
print(odd.stream_id, repr(odd.camera_index), odd.group_id is marker, odd.group_name, repr(odd.zones),
      repr(odd.http_port), odd.recording, odd.tracking)
print(odd.to_dict() == {"stream_id": 7, "camera_index": "0", "group_id": marker, "group_name": {"n": 1},
                        "zones": "none", "http_port": "46101", "recording": 0, "tracking": [1]})
q = c.StreamProcessor(odd, cam)
print(q.config.zones, q.start(), c.StreamProcessor(c.StreamConfig("far", 97, "g", "T", (z,), 70000), cam).start())
odd_zone = c.Zone(1.5, "2", None, marker, name=7)
print(odd_zone.x, repr(odd_zone.y), odd_zone.width, odd_zone.height is marker, odd_zone.name,
      c.StreamConfig("z", 0, "g", "T", [odd_zone], 1).to_dict()["zones"] == [{"x": 1.5, "y": "2", "width": None,
                                                                             "height": marker, "name": 7}])
print(p.current_frame, p.frame_count, p.running)
m = c.CaptureManager(os.path.join(sys.argv[1], "a", "b"))
print(os.path.isdir(os.path.join(sys.argv[1], "a", "b")), m.running)
m.stop()
print(m.running)
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The lines up to the first to_dict() are compared exactly, names and key order included,
  // because nothing else prints before them.
  const std::string expected =
      "['CameraState', 'CaptureManager', 'OPENCV_AVAILABLE', 'StreamConfig', 'StreamProcessor', 'Zone', 'main'] "
      "True True\n"
      "1 '' {'x': 1, 'y': 2, 'width': 30, 'height': 40, 'name': ''} True False\n"
      "{'stream_id': 's1', 'camera_index': 97, 'group_id': 'g', 'group_name': 'Tank', 'zones': [{'x': 1, 'y': 2, "
      "'width': 30, 'height': 40, 'name': ''}, {'x': '5', 'y': 0, 'width': 1, 'height': 1, 'name': 'b'}], "
      "'http_port': 46100, 'recording': False, 'tracking': False}\n";
  EXPECT_EQ(r.out.substr(0, expected.size()), expected) << r.out;
  // From here on log lines mix with the script's own, so each piece is looked for anywhere in the
  // output. The ports "46101" given as text and 70000 lead to the same range message, and both
  // starts return False.
  for (const char* line : {"False Cannot open camera 97 False\n", "True None\n", "\nFalse\n", "s1 97\n",
                           "7 '0' True {'n': 1} 'none' '46101' 0 [1]\nTrue\n",
                           "[Stream 7] Failed to start HTTP server: bind(): port must be 0-65535.\n",
                           "[Stream far] Failed to start HTTP server: bind(): port must be 0-65535.\n",
                           "none False False\n1.5 '2' None True 7 True\nNone 0 False\n", "[CaptureManager] Started\n",
                           "True True\n", "[CaptureManager] Stopped\nFalse\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// The camera's own fields read from Python: the device's format, the stored
// frame and its count, the consumers in order and the capture thread.
TEST(CaptureManagerModule, CameraFieldsFromPython) {
  Rig rig;
  // The rig's variable is set in this process and reaches the script through its environment, so
  // camera 0 opens the clip there too.
  auto r = zt::run_python(R"PY(
import sys


# One write a line: the capture and process loops print from their own threads.
def say(*values):
    sys.stdout.write(" ".join(map(str, values)) + "\n")


import time
import capture_manager as c
cam = c.CameraState(0)
say(cam.running, cam.capture_thread, cam.current_frame, cam.frame_count, cam.consumers, cam.fps, cam.width)
say(cam.start(), cam.running, cam.width, cam.height, cam.fps, cam.capture_thread.name, cam.capture_thread.daemon)
deadline = time.time() + 10
while cam.frame_count < 2 and time.time() < deadline:
    time.sleep(0.01)
with cam.frame_lock:
    shape = cam.current_frame.shape
say(cam.frame_count >= 2, shape)
cam.add_consumer("b"); cam.add_consumer("a"); cam.add_consumer("b")
say(cam.consumers)
cam.stop()
count = cam.frame_count
time.sleep(0.2)
say(cam.running, cam.capture_thread.is_alive(), cam.frame_count == count, cam.get_frame().shape)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Adding "b", "a" and "b" again leaves ['b', 'a']: first come first, without duplicates. Picture
  // shapes give rows before columns, hence (240, 320, 3) for a width of 320. After the stop the
  // count stands still, but the last picture can still be read.
  for (const char* line : {"False None None 0 [] 30.0 0\n", "True True 320 240 30.0 Camera-0 True\n",
                           "True (240, 320, 3)\n", "['b', 'a']\n", "False False True (240, 320, 3)\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// A command file its writer replaced while a pass was carrying out the one
// before holds commands nobody has read: it stays for the next pass instead
// of being deleted unread.
TEST(CaptureManager, ACommandFileReplacedDuringItsPassIsReadNextPass) {
  Rig rig;
  const auto state = rig.dir / "cm";
  CapturedOut captured;
  cm::CaptureManager manager(state.string());
  // Two streams are needed: g's update shows how far the pass has come, and f's update holds it
  // there.
  ASSERT_TRUE(manager.add_stream(add("g", zorvela::testing::free_port())["config"]));
  ASSERT_TRUE(manager.add_stream(add("f", zorvela::testing::free_port())["config"]));
  // The second update's status write waits on a pipe until this test opens
  // it, which holds the pass between its read of the file and its delete;
  // the first update shows that the pass has read the file.
  stdfs::remove(state / "stream_f.json");
  // Opening a pipe for writing waits until some reader opens it. The status loop does not run in
  // this test, so the update is the only writer and the pass stops exactly there.
  ASSERT_EQ(::mkfifo((state / "stream_f.json").c_str(), 0600), 0);
  const Value update_g{{"type", "update_stream"}, {"stream_id", "g"}, {"config", {{"tracking", true}}}};
  const Value update_f{{"type", "update_stream"}, {"stream_id", "f"}, {"config", {{"tracking", true}}}};
  write_commands(state, Value::array({update_g, update_f}));
  // The pass stamps and reads the file before it updates g, so once g shows tracking the
  // replacement below is sure to come after the read.
  ASSERT_TRUE(zt::wait_until([&] { return status_of(state, "g").value("tracking", false); }));
  // The rename puts a new file under the old name, so its stamp differs from the one the waiting
  // pass took.
  write_commands(state, Value::array({add("late", zorvela::testing::free_port())}));
  // Opening the reading end lets the held status write continue, and with it the pass.
  const int fd = ::open((state / "stream_f.json").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string written;
  char buf[4096];
  // The read returns 0 once the manager has closed its end, so the whole status text is collected.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) written.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_NE(written.find("\"tracking\": true"), std::string::npos) << written;
  // The held pass must leave the new file alone; the next one reads it and adds the stream.
  EXPECT_TRUE(zt::wait_until([&] { return stdfs::exists(state / "stream_late.json"); }));
  // Once its own commands are done, the replacement is deleted like any other file.
  EXPECT_TRUE(zt::wait_until([&] { return !stdfs::exists(state / "commands.json"); }));
  manager.stop();
  const std::string out = captured.take();
  EXPECT_NE(out.find("[CaptureManager] Stream updated: f\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[CaptureManager] Stream added: late"), std::string::npos) << out;
}

// Stop removes each stream under its own id: one removal line for each and
// no status file left behind.
TEST(CaptureManager, StopRemovesEveryStreamUnderItsOwnId) {
  Rig rig;
  const auto state = rig.dir / "cm";
  CapturedOut captured;
  cm::CaptureManager manager(state.string());
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(manager.add_stream(add(id, zorvela::testing::free_port())["config"]));
  // All three streams are still registered, so their removal is left entirely to stop().
  manager.stop();
  const std::string out = captured.take();
  // The later searches start here, so only removals made by the stop itself are counted.
  const auto stopping = out.find("[CaptureManager] Stopping...\n");
  ASSERT_NE(stopping, std::string::npos) << out;
  for (const char* id : {"a", "b", "c"}) {
    const std::string line = std::string("[CaptureManager] Stream removed: ") + id + "\n";
    const auto at = out.find(line, stopping);
    EXPECT_NE(at, std::string::npos) << line << out;
    // A repeated line would mean that an id was reported for another stream's removal.
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line << out;
  }
  // A result of 0 from rfind would mean that the name begins with "stream_", the mark of a status
  // file.
  for (const auto& entry : stdfs::directory_iterator(state))
    EXPECT_NE(entry.path().filename().string().rfind("stream_", 0), 0u) << entry.path();
  // The closing line must be the very last output, so the loops of streams and camera have to be
  // quiet by then.
  EXPECT_EQ(out.rfind("[CaptureManager] Stopped\n"), out.size() - std::string("[CaptureManager] Stopped\n").size());
}
