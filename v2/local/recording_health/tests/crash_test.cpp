/*
 * Records in a child process, kills that process with SIGKILL at a chosen or random moment, and
 * checks what a recovery in another fresh process makes of the files left behind. The child prints
 * each frame number once its write has returned, which gives the tests a lower bound on what was
 * written. Reading that output to its end comes first, then the shared checks compare the
 * recovered frame stamps with it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "testing/scoped_env.h"

namespace rh = zorvela::recording_health;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
namespace proc = zorvela::proc;
using namespace rh::testing;
using rh::RecorderOptions;
using rh::RecoveryOptions;
using rh::SegmentedVideoRecorder;

namespace {

constexpr int kSegmentFrames = 30;  // the child records 30 fps in 1 s segments

// The arguments are positional and must match the child's record mode. kill_after counts frames
// from 1, kill_at_close counts segment closes from 0, and -1 turns either off. The ffmpeg path is
// appended only when given, because the child tests for its presence by argument count.
proc::Child start_recorder(const stdfs::path& out, int frames, int kill_after, int kill_at_close, bool release,
                           const std::string& ffmpeg = {}) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_RECORDER_CHILD,
            "record",
            out.string(),
            std::to_string(frames),
            std::to_string(kill_after),
            std::to_string(kill_at_close),
            release ? "1" : "0"};
  if (!ffmpeg.empty()) o.argv.push_back(ffmpeg);
  o.stderr_mode = proc::Stream::Inherit;
  return proc::spawn(o);
}

// Waits for the child and returns the last frame number it reported written.
int last_reported(proc::Child& child, int& status) {
  std::string out;
  char buf[4096];
  // Drain the pipe until end of file before waiting: a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  status = child.wait();
  int last = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) last = std::stoi(line);
  return last;
}

struct ScanLine {
  std::string status;
  int segments = 0;
  bool discarded = false;
  std::string path;
};

// The recovery as the next start runs it: in a fresh process.
std::vector<ScanLine> recover_in_fresh_process(const stdfs::path& dir) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_RECORDER_CHILD, "recover", dir.string()};
  auto r = proc::run(o, std::chrono::minutes(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<ScanLine> lines;
  std::istringstream in(r.out);
  // The path is taken with getline so that spaces in it survive; the separator left in front of it
  // is erased below.
  for (ScanLine l; in >> l.status >> l.segments >> l.discarded && std::getline(in, l.path);) {
    l.path.erase(0, 1);
    lines.push_back(l);
  }
  return lines;
}

// A missing staging folder gives an empty list too, because names_in does not throw for it.
std::vector<std::string> parts_in(const stdfs::path& stage) {
  std::vector<std::string> out;
  for (const auto& n : names_in(stage))
    if (n.find(".part.mp4") != std::string::npos) out.push_back(n);
  return out;
}

// What every kill must leave: after the recovery, the output holds exactly the
// frames of the segments finished before the kill, and nothing is left to redo.
void expect_recovered(const stdfs::path& dir, int reported, int want_frames, const std::string& context) {
  // want_frames is the exact count expected, or a negative number when the moment of the kill is
  // not known.
  const auto out = dir / "rec.mp4";
  const auto stage = dir / "rec.mp4.capture";
  EXPECT_FALSE(stdfs::exists(out)) << context << ": the output exists before the recovery";
  auto lines = recover_in_fresh_process(dir);
  if (lines.empty()) {  // killed before the journal existed: nothing was finished either
    for (const auto& n : names_in(stage)) EXPECT_NE(n.find(".part.mp4"), std::string::npos) << context << " " << n;
    EXPECT_LT(reported, kSegmentFrames) << context;
    EXPECT_FALSE(stdfs::exists(out)) << context;
    return;
  }
  ASSERT_EQ(lines.size(), 1u) << context;
  // Having nothing to recover is acceptable only if fewer than 30 frames were reported, since the
  // 30th write finishes the first segment.
  if (lines[0].status == "unrecoverable") {
    EXPECT_LT(reported, kSegmentFrames) << context;
    EXPECT_FALSE(stdfs::exists(out)) << context;
    return;
  }
  EXPECT_EQ(lines[0].status, "recovered") << context;
  EXPECT_EQ(lines[0].path, out.string()) << context;
  const auto stamps = read_stamps(out);
  const int kept = static_cast<int>(stamps.size());
  EXPECT_EQ(stamps, frame_range(1, kept)) << context << ": frames out of order, repeated or invented";
  EXPECT_EQ(kept % kSegmentFrames, 0) << context;
  if (want_frames >= 0) {
    EXPECT_EQ(kept, want_frames) << context;
  }
  // The kill can fall between a write's return and its printed number: with 59 reported, 60 frames
  // may rightly be kept.
  EXPECT_LE(kept, reported + 1) << context;               // nothing the child had not written
  // For example, 45 reported and 30 kept loses 15.
  EXPECT_LT(reported - kept, kSegmentFrames) << context;  // less than one segment lost
  EXPECT_TRUE(parts_in(stage).empty()) << context;
  EXPECT_TRUE(recover_in_fresh_process(dir).empty()) << context << ": a second scan found work";
}

}  // namespace

// Segment 0 holds frames 1 to 30 and is finished; frames 31 to 45 are in the open part of segment
// 1 when the child dies.
TEST(RecordingCrashRecovery, AKillMidSegmentLosesOnlyThatSegment) {
  zt::TempDir dir;
  auto child = start_recorder(dir / "rec.mp4", 200, 45, -1, false);
  int status = 0;
  const int reported = last_reported(child, status);
  EXPECT_EQ(status, -SIGKILL);
  EXPECT_EQ(reported, 45);
  EXPECT_EQ(parts_in(dir / "rec.mp4.capture"), (std::vector<std::string>{"segment-000001.part.mp4"}));
  expect_recovered(dir.path(), reported, 30, "mid-segment");
}

// Close number 1 is the second one, reached inside the 60th write. The journal then still lists
// one segment and names the part under its old name, so the recovery has to find the renamed file
// on disk.
TEST(RecordingCrashRecovery, AKillBetweenASegmentsRenameAndItsJournalKeepsTheSegment) {
  zt::TempDir dir;
  auto child = start_recorder(dir / "rec.mp4", 200, -1, 1, false);
  int status = 0;
  const int reported = last_reported(child, status);
  EXPECT_EQ(status, -SIGKILL);
  EXPECT_EQ(reported, 59);  // the 60th write never returned
  auto j = journal_of(dir / "rec.mp4.capture");
  EXPECT_EQ(j["segments"].size(), 1u);
  EXPECT_EQ(j["active_part"], "segment-000001.part.mp4");
  EXPECT_TRUE(stdfs::exists(dir / "rec.mp4.capture" / "segment-000001.mp4"));
  // Passes 60 rather than the 59 reported, because the 60th frame is in the finished segment.
  expect_recovered(dir.path(), 60, 60, "between rename and journal");
}

TEST(RecordingCrashRecovery, AKillDuringTheFinalJoinLeavesNoPartialOutput) {
  zt::TempDir dir, bin;
  const auto marker = bin / "started";
  // The fake ffmpeg writes its process id to a temporary name and moves it into place, so the
  // marker is never seen half written. With exec, sleep keeps that same id.
  write_script(bin / "ffmpeg", "echo $$ > " + marker.string() + ".tmp; mv " + marker.string() + ".tmp " +
                                   marker.string() + "; exec sleep 60");
  auto child = start_recorder(dir / "rec.mp4", 90, -1, -1, true, (bin / "ffmpeg").string());
  ASSERT_TRUE(zt::wait_until([&] { return stdfs::exists(marker); }, std::chrono::seconds(60)));
  child.signal_group(SIGKILL);
  const pid_t fake = std::stoi(zt::read_text(marker));
  ::kill(-fake, SIGKILL);  // the join ran in a process group of its own
  int status = 0;
  last_reported(child, status);
  EXPECT_EQ(status, -SIGKILL);
  EXPECT_FALSE(stdfs::exists(dir / "rec.mp4"));
  expect_recovered(dir.path(), 90, 90, "during the final join");
}

// A seed fixes the delays, but the frame reached still depends on the machine's speed. 6000 frames
// make 200 segments, to keep the child busy past the longest delay of 1500 ms.
TEST(RecordingCrashRecovery, KillsAtSeededRandomMoments) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("ZORVELA_CRASH_SEED")) seed = std::stoull(s);
  std::cout << "crash seed " << seed << " (ZORVELA_CRASH_SEED replays it)" << std::endl;
  RecordProperty("crash_seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  for (int round = 0; round < 4; ++round) {
    zt::TempDir dir;
    const int delay_ms = std::uniform_int_distribution<int>(100, 1500)(random);
    auto child = start_recorder(dir / "rec.mp4", 6000, -1, -1, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    child.signal_group(SIGKILL);
    int status = 0;
    const int reported = last_reported(child, status);
    const std::string context = "seed " + std::to_string(seed) + " round " + std::to_string(round) + " after " +
                                std::to_string(delay_ms) + " ms, " + std::to_string(reported) + " frames reported";
    std::cout << context << std::endl;
    if (status != -SIGKILL) continue;  // finished before the kill: nothing to prove
    expect_recovered(dir.path(), reported, -1, context);
  }
}
