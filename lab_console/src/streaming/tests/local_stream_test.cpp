#include <gtest/gtest.h>

#include <signal.h>

#include <opencv2/videoio.hpp>

#include "base/process.h"
#include "frame_source/frame_server.h"
#include "relay_client.h"
#include "streaming/local_stream.h"
#include "testing/support.h"

namespace st = zorvela::streaming;
namespace json = zorvela::json;
namespace fsys = std::filesystem;
using zorvela::testing::Page;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::wait_until;

namespace {

struct Env {
  Env(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~Env() { ::unsetenv(name_); }
  const char* name_;
};

std::string page_url_target(const json::Value& reply) {
  const std::string url = reply["ws_url"];
  return url.substr(url.find('/', std::string("ws://").size()));
}

// A runtime root whose local folder holds only the stand-in frame source.
TEST(LocalStream, StartAnswersItsPortsAndStopSendsTheStopFrameFirst) {
  TempDir dir;
  fsys::create_directories(dir / "runtime" / "local");
  fsys::copy_file(fsys::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console/src/streaming/tests/stand_in/main.py",
                  dir / "runtime" / "local" / "main.py");
  Env root("ZORVELA_RUNTIME_ROOT", (dir / "runtime").string());
  Env python("ZORVELA_PYTHON", "/usr/bin/python3");
  Env out("FRAME_STANDIN_DIR", dir.path().string());
  Env data("ZORVELA_LOCAL_ROOT", "");
  st::StreamManager streams([&] { return dir / "app-data"; });

  streams.stop_local_stream();  // nothing running: nothing to do
  auto first = streams.start_local_stream(-1);
  ASSERT_TRUE(std::holds_alternative<json::Value>(first)) << std::get<std::string>(first);
  const json::Value reply = std::get<json::Value>(first);
  std::vector<std::string> keys;
  for (auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ws_url", "ws_port", "tcp_port"}));
  EXPECT_EQ(reply["ws_url"].get<std::string>().rfind(
                "ws://127.0.0.1:" + std::to_string(reply["ws_port"].get<int>()) + "/?token=", 0),
            0u);
  EXPECT_EQ(std::get<json::Value>(streams.start_local_stream(3)), reply);  // the running one, whatever the camera

  Page page;
  ASSERT_EQ(page.connect(reply["ws_port"], page_url_target(reply), std::string(st::kPageOrigin)), "");
  EXPECT_EQ(page.read(), st::json_frame(st::python_connected()));
  const auto argv = json::loads(read_text(dir / "argv.json"));
  EXPECT_EQ(argv, (json::Value{"--tcp-host", "127.0.0.1", "--tcp-port", std::to_string(reply["tcp_port"].get<int>()),
                               "--camera", "-1", "--root", ""}));

  auto relay = streams.relay();
  streams.stop_local_stream();
  EXPECT_TRUE(wait_until([&] { return read_text(dir / "received.bin") == st::json_frame(st::stop_command()); }))
      << read_text(dir / "received.bin") << (fsys::exists(dir / "recorder.log") ? read_text(dir / "recorder.log") : "");
  EXPECT_EQ(page.read(), st::json_frame(st::python_disconnected()));
  EXPECT_TRUE(relay->listening());  // the page is still there
  page.close();
  EXPECT_TRUE(wait_until([&] { return !relay->listening(); }));

  auto again = streams.start_local_stream(0);
  ASSERT_TRUE(std::holds_alternative<json::Value>(again));
  EXPECT_NE(std::get<json::Value>(again)["ws_port"], reply["ws_port"]);
  streams.stop_local_stream();

  // A runtime without the frame source answers the launcher's sentence and records nothing.
  fsys::create_directories(dir / "bare" / "local");
  Env bare("ZORVELA_RUNTIME_ROOT", (dir / "bare").string());
  auto missing = streams.start_local_stream(0);
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(streams.relay(), nullptr);
}

// The stop ends the frame source's process, not processes it started.
TEST(LocalStream, StopEndsTheFrameSourceAloneNotItsChildren) {
  TempDir dir;
  fsys::create_directories(dir / "runtime" / "local");
  fsys::copy_file(fsys::path(ZORVELA_TEST_SOURCE_DIR) / "lab_console/src/streaming/tests/stand_in/main.py",
                  dir / "runtime" / "local" / "main.py");
  Env root("ZORVELA_RUNTIME_ROOT", (dir / "runtime").string());
  Env python("ZORVELA_PYTHON", "/usr/bin/python3");
  Env out("FRAME_STANDIN_DIR", dir.path().string());
  Env helper("FRAME_STANDIN_HELPER", "1");
  st::StreamManager streams([&] { return dir / "app-data"; });
  ASSERT_TRUE(std::holds_alternative<json::Value>(streams.start_local_stream(0)));
  ASSERT_TRUE(wait_until([&] { return fsys::exists(dir / "pids.json"); }));
  const auto pids = json::loads(read_text(dir / "pids.json"));
  const pid_t source = pids["source"].get<int>(), child = pids["helper"].get<int>();
  streams.stop_local_stream();
  EXPECT_FALSE(zorvela::proc::alive(source));
  EXPECT_TRUE(zorvela::proc::alive(child));
  ::kill(child, SIGKILL);
}

TEST(LocalStream, DataRootComesFromTheEnvironmentOrTheAppDataFolder) {
  st::StreamManager streams([] { return fsys::path("/data/app"); });
  {
    Env data("ZORVELA_LOCAL_ROOT", "/elsewhere");
    EXPECT_EQ(streams.data_root(), "/elsewhere");
  }
  ::unsetenv("ZORVELA_LOCAL_ROOT");
  EXPECT_EQ(streams.data_root(), "/data/app/zorvela");
  st::StreamManager unknown([] { return fsys::path(); });
  EXPECT_EQ(unknown.data_root(), "./zorvela");
}

// The build's own frame source, playing a generated clip as camera 0.
TEST(LocalStream, TheFrameSourceModuleSendsTheClipsFramesAndAcknowledgesCommands) {
  TempDir dir;
  const fsys::path clip = dir / "clip.avi";
  zorvela::proc::SpawnOptions encode;
  encode.argv = {"ffmpeg", "-hide_banner", "-loglevel",
                 "error",  "-y",           "-f",
                 "lavfi",  "-i",           "testsrc=size=320x240:rate=25:duration=0.48",
                 "-c:v",   "mjpeg",        "-q:v",
                 "3",      clip.string()};
  ASSERT_EQ(zorvela::proc::run(encode).exit_code, 0);
  std::vector<std::string> expected;
  {
    cv::VideoCapture capture(clip.string());
    cv::Mat frame;
    while (capture.read(frame))
      expected.push_back(zorvela::frame_source::encode_jpeg(frame.data, frame.cols, frame.rows));
  }
  ASSERT_EQ(expected.size(), 12u);
  zorvela::testing::write_text(dir / "rig.json",
                               R"({"cameras": {"0": {"clip": ")" + clip.string() + R"(", "paced": true}}})");
  Env rig("ZORVELA_TEST_CAMERA_RIG", (dir / "rig.json").string());
  Env root("ZORVELA_RUNTIME_ROOT", fsys::path(zorvela::testing::runtime_local_dir()).parent_path().string());
  Env python("ZORVELA_PYTHON", "/usr/bin/python3");
  Env data("ZORVELA_LOCAL_ROOT", (dir / "data").string());
  st::StreamManager streams([&] { return dir / "app-data"; });
  auto started = streams.start_local_stream(0);
  ASSERT_TRUE(std::holds_alternative<json::Value>(started)) << std::get<std::string>(started);
  const json::Value reply = std::get<json::Value>(started);
  Page page;
  ASSERT_EQ(page.connect(reply["ws_port"], page_url_target(reply), std::string(st::kPageOrigin)), "");
  // The page holds the latest of what the relay published: a source that
  // connected and sent before the page was in leaves a frame, not the news.
  auto message = page.read();
  ASSERT_TRUE(message);
  if (*message == st::json_frame(st::python_connected())) message = page.read();

  int last = -1, received = 0;
  while (last < 11) {
    if (last >= 0) message = page.read();
    ASSERT_TRUE(message) << "no frame after " << last;
    ASSERT_EQ((*message)[0], 1);
    const auto first = zorvela::relay::get_u32_le(message->data() + 1);
    const auto meta = json::loads(message->substr(5, first));
    const int n = meta["frame"];
    EXPECT_GT(n, last);
    ASSERT_LT(n, 12);
    EXPECT_EQ(meta["width"], 320);
    EXPECT_EQ(meta["height"], 240);
    EXPECT_TRUE(message->substr(9 + first) == expected[n]) << "frame " << n << " differs";
    last = n;
    ++received;
  }
  EXPECT_GE(received, 6);  // paced at the clip's rate, a local page keeps up with most frames

  page.text(R"({"action":"start"})");
  auto ack = page.read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, zorvela::relay::encode_relay_frame(3, R"({"name":{"action":"start"},"type":"command"})", ""));
  streams.stop_local_stream();
  EXPECT_EQ(page.read(), st::json_frame(st::python_disconnected()));
}

}  // namespace
