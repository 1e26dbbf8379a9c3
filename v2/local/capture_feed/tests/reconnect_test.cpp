/*
 * Exercises how a capture stream finds its camera again after an outage, without hardware or real
 * waiting. Bench writes a fake sysfs tree and a JSON rig description, and its clock replaces time
 * and waits, so a camera can be moved in the middle of a reconnection. The tests then compare the
 * returned frame, the counters, the recorded gaps and the rig's log of opens and releases. Backoff
 * growth, the stop event and the order of the device settings are checked on their own.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/videoio.hpp>

#include "capture_devices/capture_devices.h"
#include "capture_feed/camera.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace cd = zorvela::capture_devices;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// Two USB cameras with serial numbers behind video nodes of a fake sysfs, and
// their clips on the camera rig. Tests move a camera to another node (and rig
// index) from inside the reconnection's waits.
struct Bench {
  zt::TempDir dir;
  zt::ScopedEnv env;
  Value cameras = Value::object();
  std::vector<double> waits;
  // Seconds, so the first outage starts at 1000000 in the gap's milliseconds. Only the fake wait
  // moves it, which makes gap lengths exact sums of the waits.
  double now = 1000.0;
  std::function<void(int attempt)> on_wait;

  Bench() {
    {
      // The inner scope destroys the writer, which finishes the clip before a camera opens it.
      cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, {32, 24});
      for (int i = 0; i < 3; ++i) w.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(50 * i)));
    }
    for (const char* serial : {"SN-A", "SN-B"}) {
      stdfs::create_directories(dir / "devices" / serial);
      zt::write_text(dir / "devices" / serial / "serial", serial);
    }
    plug(0, "SN-A");
    plug(1, "SN-B");
  }
  // The label is empty and the index 0 for both cameras, so only the serial tells their ids apart.
  std::string id_of(const char* serial) const { return cd::stable_device_id("Linux", "", 0, std::string(serial)); }
  // Links the node to the serial's folder and gives the same index a working clip in the rig.
  // Creating the link throws if it already exists, so an index in use has to be unplugged before
  // it is plugged again.
  void plug(int index, const char* serial) {
    const auto node = dir / "class" / ("video" + std::to_string(index));
    stdfs::create_directories(node);
    stdfs::create_directory_symlink(dir / "devices" / serial, node / "device");
    cameras[std::to_string(index)] = {{"clip", (dir / "clip.avi").string()}, {"paced", false}};
    write();
  }
  // remove_all deletes the link without following it, so the serial file survives for a later
  // plug. The rig entry stays, marked as never opening, so an attempt on this index fails instead
  // of finding no entry.
  void unplug(int index) {
    stdfs::remove_all(dir / "class" / ("video" + std::to_string(index)));
    cameras[std::to_string(index)] = {{"never_open", true}};
    write();
  }
  void write() {
    zt::write_text(dir / "rig.json", zorvela::json::dumps(Value{{"cameras", cameras},
                                                                {"sysfs_root", (dir / "class").string()},
                                                                {"log", (dir / "rig.log").string()}}));
    env.set(zorvela::camera::kRigVariable, (dir / "rig.json").string());
  }
  std::string log() const { return stdfs::exists(dir / "rig.log") ? zt::read_text(dir / "rig.log") : ""; }
  void clear_log() { stdfs::remove(dir / "rig.log"); }
  // The callbacks hold this, so the Bench must outlive the clock. Each wait is recorded and added
  // to now before on_wait runs with its number, counted from 1; returning false means that no stop
  // was asked for.
  cf::ReconnectClock clock() {
    cf::ReconnectClock c;
    c.system = "Linux";
    c.wall_seconds = [this] { return now; };
    c.wait = [this](double s) {
      waits.push_back(s);
      now += s;
      if (on_wait) on_wait(static_cast<int>(waits.size()));
      return false;
    };
    return c;
  }
};

}  // namespace

TEST(Reconnect, FindsTheSameCameraAtItsNewIndexAndOpensNothingElse) {
  Bench b;
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._camera_index = 0;
  state._camera_device_id = b.id_of("SN-A");
  state._cap = cf::open_camera(0);
  b.unplug(0);
  b.clear_log();
  // The camera comes back during the second wait, so attempts one and two fail on index 0 and the
  // third finds index 3.
  b.on_wait = [&](int attempt) {
    if (attempt == 2) b.plug(3, "SN-A");
  };
  testing::internal::CaptureStdout();
  auto frame = cf::_reconnect_capture_device(state, b.clock());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->cols, 32);
  EXPECT_EQ(out, "[CAPTURE] Camera reconnected on index 3 (stable identity match=True)\n");
  // The configured index stays 0 although the camera now answers on 3; the new index is reported
  // in the gap.
  EXPECT_EQ(state._camera_index, 0);
  EXPECT_EQ(state.connection_state(), "connected");
  EXPECT_EQ(state._camera_reconnect_attempts, 3);
  EXPECT_EQ(state._camera_disconnect_count, 1);
  // The waits add up to 0.675 s, which is the gap's duration and takes its end from 1000000 to
  // 1000675 ms.
  EXPECT_EQ(b.waits, (std::vector<double>{0.25, 0.425}));
  const auto gaps = state.capture_gaps();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].dump(), R"({"started_at_unix_ms":1000000,"ended_at_unix_ms":1000675,"duration_seconds":0.675,)"
                            R"("reconnected_index":3,"matched_stable_identity":true})");
  // The old handle released, then while the camera was away its own index was
  // tried; the other stream's camera at index 1 was never opened.
  EXPECT_EQ(b.log(), "release 0\nopen 0\nrelease 0\nopen 0\nrelease 0\nopen 3\n");
  EXPECT_TRUE(state._cap->is_opened());
}

TEST(Reconnect, WithoutADeviceIdTheConfiguredIndexAndTwoOutagesAddUp) {
  Bench b;
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._camera_index = 1;
  state._cap = cf::open_camera(1);
  b.unplug(1);
  b.on_wait = [&](int attempt) {
    if (attempt == 1) b.plug(1, "SN-B");
  };
  ASSERT_TRUE(cf::_reconnect_capture_device(state, b.clock()).has_value());
  EXPECT_EQ(state._camera_reconnect_attempts, 2);

  b.unplug(1);
  // on_wait gets the size of this list as its attempt number, so the list must be emptied for the
  // second outage to count from 1 again.
  b.waits.clear();
  b.on_wait = [&](int attempt) {
    if (attempt == 3) b.plug(1, "SN-B");
  };
  ASSERT_TRUE(cf::_reconnect_capture_device(state, b.clock()).has_value());
  EXPECT_EQ(state._camera_disconnect_count, 2);
  // Attempts add up over outages: two in the first, then three failures and a success. The
  // backoff, though, starts again at 0.25, as the duration below shows.
  EXPECT_EQ(state._camera_reconnect_attempts, 2 + 4);
  const auto gaps = state.capture_gaps();
  ASSERT_EQ(gaps.size(), 2u);
  for (const auto& g : gaps) {
    EXPECT_EQ(g["reconnected_index"], 1);
    // Without a configured device id there is no identity to match, even though the same camera
    // came back.
    EXPECT_EQ(g["matched_stable_identity"], false);
  }
  EXPECT_LE(gaps[0]["ended_at_unix_ms"].get<long long>(), gaps[1]["started_at_unix_ms"].get<long long>());
  EXPECT_EQ(gaps[1]["duration_seconds"], 0.25 + 0.425 + 0.7225);
}

TEST(Reconnect, BackoffGrowsToItsCap) {
  std::vector<double> seen;
  double b = 0.25;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(b);
    // Each step multiplies by 1.7, so 0.25 becomes 0.425. After 3.5496425 the product would be
    // about 6.03, which the cap holds at 5.0.
    b = cf::next_backoff(b);
  }
  const std::vector<double> expected = {0.25, 0.425, 0.7225, 1.22825, 2.088025, 3.5496425, 5.0, 5.0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-12) << i;
}

TEST(Reconnect, AStopDuringAWaitReturnsNoneWithoutAGap) {
  Bench b;
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._camera_device_id = b.id_of("SN-A");
  b.unplug(0);
  auto clock = b.clock();
  clock.wait = [&](double seconds) {
    b.waits.push_back(seconds);
    if (b.waits.size() == 3) state._stop_event.set();
    // A wait of zero only reports whether the event is set, so the third wait returns true and
    // ends the reconnection after three attempts.
    return state._stop_event.wait(0.0);
  };
  EXPECT_FALSE(cf::_reconnect_capture_device(state, clock).has_value());
  EXPECT_EQ(state._camera_reconnect_attempts, 3);
  EXPECT_EQ(state.connection_state(), "reconnecting");
  // The outage remains open: its start is kept, but a gap is listed only once a camera is back.
  EXPECT_TRUE(state._capture_gap_started_at.has_value());
  EXPECT_TRUE(state.capture_gaps().empty());

  // Stopped before the first attempt: counted, nothing opened.
  b.clear_log();
  EXPECT_FALSE(cf::_reconnect_capture_device(state, clock).has_value());
  EXPECT_EQ(state._camera_reconnect_attempts, 3);
  // The event is still set, so this call counts a second disconnect but makes no attempt.
  EXPECT_EQ(state._camera_disconnect_count, 2);
  EXPECT_EQ(b.log(), "");
}

TEST(Reconnect, StopEventWakesAWaitAtOnce) {
  cf::StopEvent e;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(e.wait(30.0));
  // The bound lies far below the 30 second limit and far above the 20 ms delay, so it tells a
  // wake-up from a timeout even on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  t.join();
}

TEST(CameraOpen, ConfigureAsksForTheRequestedFormat) {
  // A device that records what it is asked, to see the order of the settings.
  struct Recorder final : zorvela::camera::CameraDevice {
    std::vector<std::pair<int, double>> sets;
    bool is_opened() const override { return true; }
    bool read(cv::Mat&) override { return false; }
    double get(int) const override { return 0; }
    bool set(int p, double v) override {
      sets.emplace_back(p, v);
      // Refusing each setting shows that the configuration carries on to the next one regardless.
      return false;
    }
    std::string backend_name() const override { return "x"; }
    void release() override {}
  } device;
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  state._requested_capture_width = 1280;
  state._requested_capture_height = 720;
  state._requested_capture_fps = 30.0;
  cf::_configure_capture_device(device, state);
  EXPECT_EQ(device.sets, (std::vector<std::pair<int, double>>{{cv::CAP_PROP_BUFFERSIZE, 1},
                                                              {cv::CAP_PROP_FRAME_WIDTH, 1280},
                                                              {cv::CAP_PROP_FRAME_HEIGHT, 720},
                                                              {cv::CAP_PROP_FPS, 30.0}}));
}

TEST(Reconnect, LabelOnlyInventoriesProbeTheIndexes) {
  // No listing tool on the search path: labels are "Camera <n>", so the id of
  // "Camera 3" names whatever opens at index 2.
  Bench b;
  const auto empty_bin = b.dir / "bin";
  stdfs::create_directories(empty_bin);
  b.env.set("PATH", empty_bin.string());
  b.plug(2, "SN-B");
  b.unplug(0);
  cf::CaptureState state;
  state._streaming = true;  // as the stream loop has set it
  // Labels count from 1 and indexes from 0. Index 1 can open too, but its label is "Camera 2", so
  // its id does not match.
  state._camera_device_id = cd::stable_device_id("Darwin", "Camera 3", 0, std::nullopt);
  auto clock = b.clock();
  // The system name goes into the id, so the clock must name the same one as the id above.
  clock.system = "Darwin";
  testing::internal::CaptureStdout();
  ASSERT_TRUE(cf::_reconnect_capture_device(state, clock).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[CAPTURE] Camera reconnected on index 2 (stable identity match=True)\n");
  EXPECT_EQ(state.capture_gaps().at(0)["reconnected_index"], 2);
}
