/*
 * Checks how the status document reaches the disk. write_status_file replaces the whole document,
 * merge_status_file reads the current one and changes some keys, and both are expected to swap in
 * a finished file so that readers see complete JSON. The tests cover the exact text, the merge
 * rules, a failing rename, and several writers racing one reader.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "capture_feed/status.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

TEST(StatusFile, SnapshotTextForm) {
  zt::TempDir dir;
  // The two folders in between do not exist yet, so the write has to create them.
  const std::string path = (dir / "deep" / "streams" / zorvela::job_folder::kStatusFile).string();
  Value doc = {{"status", "streaming"},
               {"camera_label", "Kamera \xC5\xBC\xC3\xB3\xC5\x82w \xF0\x9F\x90\x9F"},
               {"fps", 29.97},
               {"lag", std::nan("")},
               {"sizes", {1, 2}}};
  cf::write_status_file(path, doc);
  EXPECT_EQ(zt::read_text(path),
            "{\n  \"status\": \"streaming\",\n  \"camera_label\": \"Kamera \\u017c\\u00f3\\u0142w \\ud83d\\udc1f\",\n"
            "  \"fps\": 29.97,\n  \"lag\": null,\n  \"sizes\": [\n    1,\n    2\n  ]\n}");
  // The temporary sits in the target's own folder, which keeps the rename within one file system.
  // Its name starts with a dot, the status file name and the process id.
  const std::string temp = cf::status_temp_path(path);
  EXPECT_EQ(stdfs::path(temp).parent_path(), stdfs::path(path).parent_path());
  EXPECT_EQ(stdfs::path(temp).filename().string().rfind(
                "." + std::string(zorvela::job_folder::kStatusFile) + "." + std::to_string(::getpid()) + ".", 0),
            0u);
  EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");
  EXPECT_FALSE(stdfs::exists(temp));
}

TEST(StatusFile, MergeKeepsPlacesStartsOverOnUnreadableAndRefusesNonObjects) {
  zt::TempDir dir;
  const std::string path = (dir / "s" / zorvela::job_folder::kStatusFile).string();
  // Missing file: created with the merged keys only.
  cf::merge_status_file(path, {{"last_command_id", "a"}});
  EXPECT_EQ(zorvela::json::loads(zt::read_text(path)).dump(), R"({"last_command_id":"a"})");

  cf::write_status_file(path, {{"status", "streaming"}, {"recording", false}, {"frames", 10}});
  // Existing keys keep their position and new ones go to the end: recording changes in second
  // place, frames is untouched and error is appended.
  cf::merge_status_file(path, {{"recording", true}, {"error", "x"}, {"status", "streaming"}});
  EXPECT_EQ(zorvela::json::loads(zt::read_text(path)).dump(),
            R"({"status":"streaming","recording":true,"frames":10,"error":"x"})");
  // The next snapshot drops what only merges carried.
  cf::write_status_file(path, {{"status", "stopped"}, {"frames", 11}});
  EXPECT_EQ(zorvela::json::loads(zt::read_text(path)).dump(), R"({"status":"stopped","frames":11})");

  // A truncated document and an empty file both count as unreadable, so the merge starts from an
  // empty object and leaves just its own key.
  for (const char* bad : {"{\"status\": \"stream", ""}) {
    zt::write_text(path, bad);
    cf::merge_status_file(path, {{"k", 1}});
    EXPECT_EQ(zorvela::json::loads(zt::read_text(path)).dump(), R"({"k":1})") << bad;
  }
  // Valid JSON that is no object fails the call and stays as it was.
  for (const char* other : {"[1, 2]", "\"s\"", "3", "null"}) {
    zt::write_text(path, other);
    EXPECT_THROW(cf::merge_status_file(path, {{"k", 1}}), std::exception) << other;
    EXPECT_EQ(zt::read_text(path), other);
  }
}

TEST(StatusFile, FailedWriteIsReportedAndLeavesNoTemporary) {
  zt::TempDir dir;
  // The status path is a folder: the rename fails.
  const auto path = dir / zorvela::job_folder::kStatusFile;
  // The folder is not empty, so no rename can replace it.
  stdfs::create_directories(path / "inside");
  testing::internal::CaptureStdout();
  cf::write_status_file(path.string(), {{"status", "streaming"}});
  const std::string out = testing::internal::GetCapturedStdout();
  // The failure is printed to standard output and not thrown, so the caller carries on.
  EXPECT_EQ(out.rfind("Error writing status: ", 0), 0u) << out;
  EXPECT_TRUE(stdfs::is_directory(path / "inside"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++entries;
  // The one entry is the folder itself; a leftover temporary would make it two.
  EXPECT_EQ(entries, 1);
}

TEST(StatusFile, ConcurrentReaderNeverSeesPartOfADocument) {
  zt::TempDir dir;
  const std::string path = (dir / zorvela::job_folder::kStatusFile).string();
  // The padding makes the document long enough for a partial write to show up as broken JSON or a
  // short value.
  std::string big(3000, 'x');
  // Written before the reader starts, so that its first read already finds a file.
  cf::write_status_file(path, {{"n", 0}, {"pad", big}});
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      try {
        Value v = zorvela::json::loads(zorvela::fs::read_file(path));
        // Merges keep both n and pad, so these must be present whichever kind of write came last.
        if (!v.contains("n") || v["pad"] != big) ++bad;
        ++reads;
      } catch (const std::exception&) {
        ++bad;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // Each writer alternates, starting with a snapshot at 0, which makes 100 snapshots and 100
        // merges per thread.
        if (i % 2) {
          cf::merge_status_file(path, {{"merged_by_" + std::to_string(w), i}});
        } else {
          cf::write_status_file(path, {{"n", i}, {"pad", big}});
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers have joined, so the reader overlaps their whole run.
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // Without a successful read, zero bad ones would prove nothing.
  EXPECT_GT(reads, 0);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary left behind
}
