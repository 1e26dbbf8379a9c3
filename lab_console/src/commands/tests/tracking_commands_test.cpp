/*
 * Runs the tracking write and delete commands through the command harness and checks the id rule
 * they depend on. The fixture points ZORVELA_RUNTIME_ROOT at a temporary directory, so artifacts
 * land under runtime/tracks in a folder per project. Tests compare the replies, then look at the
 * disk directly, so a reply that disagrees with the files fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "command_harness.h"
#include "commands/track_file_commands.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace stdfs = std::filesystem;
using zc::testing::failure;
using zc::testing::invoke;
using zc::testing::ok;

namespace {

// Length is inclusive at 128. Names made only of dots fail at any length, yet a leading dot is
// fine when something else follows, as in ".a". The accented case is two non-ASCII bytes in UTF-8.
TEST(TrackFileIds, Rule) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"clip-01_v.2", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {".a", true},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zc::is_track_file_id(c.id), c.ok) << c.id;
}

struct TrackFiles : ::testing::Test {
  zt::TempDir dir;
  stdfs::path tracks;
  void SetUp() override {
    stdfs::create_directories(dir / "runtime" / "local");
    ::setenv("ZORVELA_RUNTIME_ROOT", (dir / "runtime").c_str(), 1);
    // canonical() needs an existing path, so it runs after create_directories and before the not
    // yet created tracks/p1 is appended. It resolves symlinks in the temp path, which would
    // otherwise break the string comparison with replies.
    tracks = stdfs::canonical(dir / "runtime") / "tracks" / "p1";
  }
  zc::Reply write(const std::string& project, const std::string& video, const std::string& content) {
    return invoke("local_write_tracking_artifact", {{"projectId", project}, {"videoId", video}, {"content", content}});
  }
  zc::Reply remove(const std::string& project, const std::string& video) {
    return invoke("local_delete_tracking_data", {{"projectId", project}, {"groupId", "any"}, {"videoId", video}});
  }
};

TEST_F(TrackFiles, WriteReplacesTheWholeFileUpToTheLimit) {
  // SetUp creates only runtime/local, so this first write must also create tracks/p1.
  EXPECT_EQ(ok(write("p1", "v1", "")), (tracks / "v1.track").string());
  EXPECT_EQ(zt::read_text(tracks / "v1.track"), "");
  std::string limit(zc::kMaxTrackArtifactBytes, 'x');
  EXPECT_EQ(ok(write("p1", "v1", limit)), (tracks / "v1.track").string());
  EXPECT_EQ(stdfs::file_size(tracks / "v1.track"), zc::kMaxTrackArtifactBytes);
  // One byte over is refused before the ids are looked at, and the file stays.
  limit.push_back('y');
  EXPECT_EQ(failure(write("../p", "v1", limit)), "content too large (max 33554432 bytes)");
  EXPECT_EQ(stdfs::file_size(tracks / "v1.track"), zc::kMaxTrackArtifactBytes);
  // With short content the same bad project id now gets as far as the id check.
  EXPECT_EQ(failure(write("../p", "v1", "t")), "projectId contains unsafe characters.");
  EXPECT_EQ(failure(write("p1", "..", "t")), "videoId contains unsafe characters.");
  EXPECT_FALSE(stdfs::exists(dir / "runtime" / "p.track"));
}

TEST_F(TrackFiles, DeleteRemovesTrackAndManifestWhenPresent) {
  stdfs::create_directories(tracks);
  zt::write_text(tracks / "v1.track", "t");
  zt::write_text(tracks / "v1.analysis.json", "{}");
  zt::write_text(tracks / "v2.analysis.json", "{}");
  // Shares the v1 prefix, so deleting v1 must match exact file names.
  zt::write_text(tracks / "v1__zone__A1.track", "t");
  EXPECT_TRUE(ok(remove("p1", "v1")).is_null());
  EXPECT_FALSE(stdfs::exists(tracks / "v1.track"));
  EXPECT_FALSE(stdfs::exists(tracks / "v1.analysis.json"));
  EXPECT_TRUE(stdfs::exists(tracks / "v1__zone__A1.track"));
  // Only the manifest, then nothing at all.
  ok(remove("p1", "v2"));
  EXPECT_FALSE(stdfs::exists(tracks / "v2.analysis.json"));
  // v3 has no files and p9 has no directory; deleting is still a success in both cases.
  ok(remove("p1", "v3"));
  ok(remove("p9", "v3"));
  EXPECT_TRUE(stdfs::is_directory(tracks));
  // Joined to the project folder, this id would resolve to the zone track beside v1.
  EXPECT_EQ(failure(remove("p1", "v1/../v1__zone__A1")), "videoId contains unsafe characters.");
  EXPECT_EQ(failure(remove("", "v1")), "projectId contains unsafe characters.");
  EXPECT_TRUE(stdfs::exists(tracks / "v1__zone__A1.track"));
}

}  // namespace
