// Track files written beside their final name and published whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "common/track_writer.h"
#include "testing/file_size_limit.h"
#include "testing/support.h"

namespace zorvela::track_file {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TrackWriter, PartialThenPublished) {
  const testing::TempDir dir;
  const auto final_path = dir.path() / "tracks" / "p1" / "vid42__zone__A1.track";
  {
    std::filesystem::create_directories(final_path.parent_path());
    std::ofstream(final_path.string() + ".partial") << "stale rows from a dead run\n";
    std::ofstream(final_path) << "the previous run\n";
  }
  TrackWriter w(final_path);
  EXPECT_EQ(w.partial_path(), final_path.string() + ".partial");
  EXPECT_EQ(slurp(w.partial_path()), "");  // the stale partial file is truncated
  const std::string name = "W\"ell 'A'\\1\n\u00e9\u4e2d";
  for (int k = 0; k < 3; ++k)
    w.write(pyrepr::Value::dict({{"frame", k}, {"x", 0.5 * k}, {"name", name}, {"gone", nullptr}}));
  EXPECT_EQ(slurp(final_path), "the previous run\n");
  w.publish();
  EXPECT_FALSE(std::filesystem::exists(w.partial_path()));
  const std::string text = slurp(final_path);
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 26), "{'frame': 0, 'x': 0.0, 'na");
  const auto rows = pyrepr::parse_sequence(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].find("name")->as_str(), name);
  EXPECT_EQ(rows[2].find("x")->as_double(), 1.0);
  EXPECT_TRUE(rows[2].find("gone")->is_none());
  w.abort();
  w.abort();
  EXPECT_EQ(slurp(final_path), text);
}

TEST(TrackWriter, EmptyAbortedAndNamedWithoutExtension) {
  const testing::TempDir dir;
  TrackWriter empty(dir.path() / "clip");
  EXPECT_EQ(empty.partial_path(), dir.path() / "clip.partial");
  empty.publish();
  EXPECT_EQ(slurp(dir.path() / "clip"), "");
  TrackWriter dropped(dir.path() / "gone.track");
  dropped.write(pyrepr::Value::dict({{"a", 1}}));
  dropped.abort();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.track.partial"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone.track"));
  EXPECT_THROW(TrackWriter(dir.path() / "clip" / "under_a_file.track"), std::runtime_error);
}

// A file synced ahead is published by the rename alone, with what it held;
// a row written after the sync is synced again by the publish.
TEST(TrackWriter, SyncedAheadThenPublished) {
  const testing::TempDir dir;
  TrackWriter w(dir.path() / "a.track");
  w.write(pyrepr::Value::dict({{"frame", 0}}));
  w.sync();
  EXPECT_EQ(slurp(w.partial_path()), "{'frame': 0},\n");  // on the disk before the publish
  w.write(pyrepr::Value::dict({{"frame", 1}}));
  w.publish();
  EXPECT_EQ(slurp(dir.path() / "a.track"), "{'frame': 0},\n{'frame': 1},\n");
  EXPECT_FALSE(std::filesystem::exists(w.partial_path()));
  EXPECT_THROW(w.sync(), std::runtime_error);  // closed
  TrackWriter synced(dir.path() / "b.track");
  synced.write(pyrepr::Value::dict({{"frame", 2}}));
  synced.sync();
  synced.publish();
  EXPECT_EQ(slurp(dir.path() / "b.track"), "{'frame': 2},\n");
}

// Write-out passes started while rows are written, over and over (most
// while one still goes), and again after a stop, change nothing of what is
// published; a file that is not there is left alone.
TEST(TrackWriter, WrittenOutAheadWhileWritten) {
  const testing::TempDir dir;
  std::vector<std::unique_ptr<TrackWriter>> writers;
  std::vector<std::filesystem::path> paths;
  for (const char* name : {"a.track", "b.track"}) {
    writers.push_back(std::make_unique<TrackWriter>(dir.path() / name));
    paths.push_back(writers.back()->partial_path());
  }
  paths.push_back(dir.path() / "never.track.partial");
  std::string expected;
  {
    WriteOutAhead ahead(paths);
    for (int k = 0; k < 2000; ++k) {
      for (auto& w : writers) w->write(pyrepr::Value::dict({{"frame", k}, {"pad", std::string(100, 'x')}}));
      expected += "{'frame': " + std::to_string(k) + ", 'pad': '" + std::string(100, 'x') + "'},\n";
      ahead.start();
      if (k == 1000) {
        ahead.stop();
        ahead.stop();
      }
    }
    ahead.stop();
  }
  for (auto& w : writers) w->publish();
  EXPECT_EQ(slurp(dir.path() / "a.track"), expected);
  EXPECT_EQ(slurp(dir.path() / "b.track"), expected);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "never.track.partial"));
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The file-size limit stands in for a full disk: writes fail with rows still
// buffered, so closing fails too. Each abort removes its partial file and
// then raises the close's failure; dropping the writers unpublished leaves
// every partial file.
TEST(TrackWriter, AFullDiskLeavesNoPartialFiles) {
  for (const bool abort_each : {true, false}) {
    SCOPED_TRACE(abort_each ? "aborted" : "dropped");
    const testing::TempDir dir;
    std::ofstream(dir.path() / "kept.track") << "an earlier run\n";
    std::vector<std::unique_ptr<TrackWriter>> writers;
    for (int i = 0; i < 4; ++i)
      writers.push_back(std::make_unique<TrackWriter>(dir.path() / ("w" + std::to_string(i) + ".track")));
    const std::string filler(1000, 'x');
    std::string error;
    {
      testing::FileSizeLimit full(8192);
      try {
        for (int k = 0; k < 200 && error.empty(); ++k)
          for (auto& w : writers) w->write(pyrepr::Value::dict({{"frame", k}, {"pad", filler}}));
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (abort_each) {
        int failed_closes = 0;
        for (auto& w : writers) {
          try {
            w->abort();
          } catch (const std::exception& e) {
            ++failed_closes;
            EXPECT_EQ(std::string(e.what()).rfind("Cannot close " + w->partial_path().string() + ": ", 0), 0u)
                << e.what();
          }
          EXPECT_FALSE(std::filesystem::exists(w->partial_path()));
        }
        EXPECT_GT(failed_closes, 0);
      }
      writers.clear();
    }
    EXPECT_NE(error.find("Cannot write"), std::string::npos) << error;
    const std::vector<std::string> left =
        abort_each ? std::vector<std::string>{"kept.track"}
                   : std::vector<std::string>{"kept.track", "w0.track.partial", "w1.track.partial", "w2.track.partial",
                                              "w3.track.partial"};
    EXPECT_EQ(names_in(dir.path()), left);
  }
}

// Rows still in the stream's buffer when the disk fills: the sync fails
// with the write's error, and so do every later sync and the publish (the
// flush that failed let the rows go, so a second has nothing to write and
// would pass); no final file appears.
TEST(TrackWriter, AFailedFlushFailsEveryLaterSyncAndThePublish) {
  const testing::TempDir dir;
  TrackWriter w(dir.path() / "w.track");
  const std::string filler(1000, 'x');
  testing::FileSizeLimit full(1024);
  for (int k = 0; k < 3; ++k) w.write(pyrepr::Value::dict({{"frame", k}, {"pad", filler}}));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      w.sync();
      ADD_FAILURE() << "the sync went through";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("File too large"), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(w.publish(), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "w.track"));
  w.abort();
}

TEST(TrackWriter, Names) {
  const std::pair<const char*, const char*> cases[] = {{"B-12_x", "B-12_x"}, {"r1/c2", "r1_c2"}, {"\u00e99", "_9"},
                                                       {"a..b", "a__b"},     {"", ""},           {"A 1", "A_1"},
                                                       {"\U0001F41F", "_"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_identifier(in), out) << in;
  EXPECT_EQ(variant_id("vid42", "A 1", 24), "vid42__zone__A_1");
  EXPECT_EQ(variant_id("vid42", "A 1", 1), "vid42");
  EXPECT_EQ(variant_id("vid 42", "A 1", 0), "vid 42");
}

}  // namespace
}  // namespace zorvela::track_file
