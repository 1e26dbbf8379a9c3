/*
 * Checks how a source video is prepared for distributed tracking, with its hashes, segments, size
 * limits and probed properties, and how the managed worker commands answer when there are no
 * workers. Commands go through the shared invoke helper; ok and failure then take the result or
 * the error text out of the reply. Environment variables steer both tests and must be set before
 * the first command: one names the Python interpreter for the video probe, the other moves the
 * data folder into a temporary one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/digest.h"
#include "base/process.h"
#include "command_harness.h"
#include "records/network.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace c = zorvela::commands::testing;
namespace t = zorvela::testing;
namespace fs = std::filesystem;
namespace json = zorvela::json;

TEST(DistributedCommands, PreparedSourcesAndTheirRefusals) {
  t::TempDir dir;
  // The probe needs an interpreter with OpenCV: the one the modules are built for.
  t::ScopedEnv env;
  env.set("ZORVELA_PYTHON", t::python_executable());
  struct Size {
    std::uint64_t bytes;
    std::vector<std::uint64_t> segments;
  };
  // A segment holds at most 16777216 bytes, which is 16 MiB. One byte more gives a second segment
  // of length 1, while exactly twice the size gives two full segments and no empty third.
  const Size sizes[] = {{1, {1}}, {16777216, {16777216}}, {16777217, {16777216, 1}}, {33554432, {16777216, 16777216}}};
  for (const auto& s : sizes) {
    const fs::path file = dir / ("source-" + std::to_string(s.bytes) + ".bin");
    std::string bytes(s.bytes, '\0');
    // The bytes change from one to the next, so a hash taken one byte too early or too late comes
    // out different.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    t::write_text(file, bytes);
    const auto prepared = c::ok(c::invoke("local_prepare_distributed_tracking_source", {{"videoPath", file.string()}}));
    EXPECT_EQ(prepared["sourceBytes"], s.bytes);
    EXPECT_EQ(prepared["sourceSha256"], zorvela::sha256_hex(bytes));
    ASSERT_EQ(prepared["segments"].size(), s.segments.size()) << s.bytes;
    for (std::size_t i = 0; i < s.segments.size(); ++i) {
      EXPECT_EQ(prepared["segments"][i]["byteLength"], s.segments[i]);
      // The expected hash covers just this segment's slice. For 16777217 bytes the second one
      // starts at offset 16777216 and is a single byte long.
      EXPECT_EQ(prepared["segments"][i]["sha256"], zorvela::sha256_hex(bytes.substr(i * 16777216, s.segments[i])));
    }
    // Not a video: the probe yields nothing, and the command does not fail.
    EXPECT_TRUE(prepared["frameCount"].is_null());
  }
  const fs::path sparse = dir / "sparse.bin";
  {
    const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
    // One byte over 4 GiB. Setting the length without writing data leaves a hole on file systems
    // that support it, so the limit is tested without filling the disk.
    ASSERT_EQ(::ftruncate(fd, 4294967297ll), 0);
    ::close(fd);
  }
  const fs::path empty = dir / "empty.bin";
  t::write_text(empty, "");
  // A folder and an empty file share one text, while a file that cannot be found carries the
  // system's own error.
  const std::pair<fs::path, std::string> refusals[] = {
      {sparse, "Source video exceeds the 4 GiB distributed tracking limit"},
      {dir.path(), "Source video is empty or unavailable"},
      {empty, "Source video is empty or unavailable"},
      {dir / "missing.mp4", "Cannot read source video: No such file or directory (os error 2)"},
  };
  for (const auto& [path, text] : refusals)
    EXPECT_EQ(c::failure(c::invoke("local_prepare_distributed_tracking_source", {{"videoPath", path.string()}})), text);

  // A clip of 250 frames at 25 fps: ten seconds.
  const fs::path clip = dir / "clip.avi";
  {
    // The inner block matters: the writer's destructor finishes the AVI file, which has to be
    // complete before it is probed.
    cv::VideoWriter writer(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 250; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i, i, i)));
  }
  const auto video = c::ok(c::invoke("local_prepare_distributed_tracking_source", {{"videoPath", clip.string()}}));
  EXPECT_EQ(video["frameCount"], 250);
  EXPECT_EQ(video["frameWidth"], 64);
  EXPECT_EQ(video["frameHeight"], 48);
  // 250 frames at 25 per second last 10 seconds, given in milliseconds.
  EXPECT_EQ(video["durationMs"], 10000);

  // A probe that hangs is ended at its limit and yields nothing: the child
  // that would sleep on is gone when the call returns.
  const fs::path pid_file = dir / "probe.pid";
  // The shell writes its own process id and then exec puts sleep in its place under the same id.
  // The file therefore names the process that would run for 30 seconds, against a limit of 300
  // milliseconds.
  EXPECT_FALSE(zorvela::records::probe_video("/bin/sh", {"-c", "echo $$ > " + pid_file.string() + "; exec sleep 30"},
                                             clip.string(), std::chrono::milliseconds(300)));
  std::ifstream pid_in(pid_file);
  pid_t probe_pid = 0;
  // Reading the id also proves that the probe did start; without that, a missing process would
  // show nothing.
  ASSERT_TRUE(pid_in >> probe_pid);
  EXPECT_FALSE(zorvela::proc::alive(probe_pid));
}

TEST(DistributedCommands, ManagedWorkerCommandsWithoutWorkers) {
  t::TempDir dir;
  t::ScopedEnv env;
  // With the data folder inside the empty temporary one, workers recorded on this computer cannot
  // get into the list.
  env.set("XDG_DATA_HOME", dir.str());
  EXPECT_EQ(c::ok(c::invoke("local_list_managed_tracking_workers", nullptr)), json::Value::array());
  EXPECT_EQ(c::failure(c::invoke("local_stop_managed_tracking_worker", {{"instanceId", "worker-01"}})),
            "Managed tracking worker was not found");
  // 1000 fits a u16, so the request is read without error and the refusal comes from the port
  // rule. That text lacks the "invalid args" prefix of the cases below.
  EXPECT_EQ(
      c::failure(c::invoke("local_start_managed_tracking_worker",
                           {{"request", {{"instanceId", "worker-01"}, {"displayName", "Bench"}, {"port", 1000}}}})),
      "Worker port must be 1024 or higher");

  // The request record is read by the shared argument rules: the first missing
  // field in field order, the port's width, the positional form.
  const std::string prefix = "invalid args `request` for command `local_start_managed_tracking_worker`: ";
  // 65536 is one more than a u16 can hold, and 2000.0 is refused for its type although its value
  // is whole. An array is taken as the fields in order, so two elements are one too few for the
  // three fields.
  const std::vector<std::pair<json::Value, std::string>> refused = {
      {json::Value::object(), "missing field `instanceId`"},
      {{{"instanceId", "worker-01"}, {"port", 2000}}, "missing field `displayName`"},
      {{{"instanceId", "worker-01"}, {"displayName", "Bench"}}, "missing field `port`"},
      {{{"instanceId", "worker-01"}, {"displayName", "Bench"}, {"port", 65536}},
       "invalid value: integer `65536`, expected u16"},
      {{{"instanceId", "worker-01"}, {"displayName", "Bench"}, {"port", 2000.0}},
       "invalid type: floating point `2000.0`, expected u16"},
      {{{"instanceId", 7}, {"displayName", "Bench"}, {"port", 2000}}, "invalid type: integer `7`, expected a string"},
      {json::Value::array({"worker-01", "Bench"}),
       "invalid length 2, expected struct StartManagedWorkerRequest with 3 elements"},
      {"worker-01", "invalid type: string \"worker-01\", expected struct StartManagedWorkerRequest"},
  };
  for (const auto& [request, message] : refused)
    EXPECT_EQ(c::failure(c::invoke("local_start_managed_tracking_worker", {{"request", request}})), prefix + message)
        << request.dump();
  // Here the request itself is missing, so the text names the command's key and not a field of the
  // record.
  EXPECT_EQ(c::failure(c::invoke("local_start_managed_tracking_worker", json::Value::object())),
            prefix + "command local_start_managed_tracking_worker missing required key request");
  // Keys the record does not list are skipped; the positional form reads too.
  EXPECT_EQ(
      c::failure(c::invoke(
          "local_start_managed_tracking_worker",
          {{"request", {{"instanceId", "worker-01"}, {"displayName", "Bench"}, {"port", 1000}, {"colour", "red"}}}})),
      "Worker port must be 1024 or higher");
  // Reaching the port rule shows that the array was read as instanceId, displayName and port, in
  // that order.
  EXPECT_EQ(c::failure(c::invoke("local_start_managed_tracking_worker",
                                 {{"request", json::Value::array({"worker-01", "Bench", 1000})}})),
            "Worker port must be 1024 or higher");
}
