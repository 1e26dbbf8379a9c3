#include "base/track_paths.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "testing/support.h"

namespace zorvela::track_paths {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(TrackPaths, NamesUnderTheTracksFolder) {
  const std::filesystem::path root = "/r/v2";
  EXPECT_EQ(tracks_root(root), "/r/v2/tracks");
  EXPECT_EQ(project_folder(root, "p1"), "/r/v2/tracks/p1");
  EXPECT_EQ(track_file(root, "p1", "vid42__zone__A1"), "/r/v2/tracks/p1/vid42__zone__A1.track");
  EXPECT_EQ(track_file_in("tracks", "p1", "v.1"), "tracks/p1/v.1.track");
  EXPECT_EQ(analysis_manifest(root, "p1", "v"), "/r/v2/tracks/p1/v.analysis.json");
  EXPECT_EQ(detections_file(root, "p1", "v"), "/r/v2/tracks/p1/v.detections.csv");
  EXPECT_EQ(track_file_at("/x/p", "v"), "/x/p/v.track");
  EXPECT_EQ(partial_path("/x/p/v.track"), "/x/p/v.track.partial");
  EXPECT_EQ(partial_path("/x/p/plate"), "/x/p/plate.partial");
  // The recorded text keeps an empty project id as it is: no path join drops it.
  EXPECT_EQ(relative_track_text("p1", "v"), "p1/v.track");
  EXPECT_EQ(relative_track_text("", "v"), "/v.track");
}

TEST(TrackPublisher, WholeDocumentsAppearCompleteAndLeaveNoWorkingFile) {
  TempDir dir;
  const auto final_path = track_file(dir.path(), "p", "v");
  write_track_file(final_path, "{'frame': 0},\n");
  EXPECT_EQ(read_text(final_path), "{'frame': 0},\n");
  write_track_file(final_path, "{'frame': 1},\n");
  EXPECT_EQ(read_text(final_path), "{'frame': 1},\n");
  write_track_file_pieces(final_path, [](const fs::AtomicPieceSink& sink) {
    sink("{'frame': 2},\n");
    sink("{'frame': 3},\n");
  });
  EXPECT_EQ(read_text(final_path), "{'frame': 2},\n{'frame': 3},\n");
  EXPECT_EQ(names_in(final_path.parent_path()), std::set<std::string>{"v.track"});

  // A producer that fails takes its working file along and keeps the old track.
  EXPECT_THROW(write_track_file_pieces(final_path,
                                       [](const fs::AtomicPieceSink& sink) {
                                         sink("{'frame': 9},\n");
                                         throw std::runtime_error("disk full");
                                       }),
               std::runtime_error);
  EXPECT_EQ(read_text(final_path), "{'frame': 2},\n{'frame': 3},\n");
  EXPECT_EQ(names_in(final_path.parent_path()), std::set<std::string>{"v.track"});
}

// A long document flushed as it is written, with other work run while its
// last flush runs: the track appears only after both, whole; work that fails
// keeps the old track and leaves no working file.
TEST(TrackPublisher, WorkBesideTheFlushEndsBeforeTheTrackAppears) {
  TempDir dir;
  const auto final_path = track_file(dir.path(), "p", "v");
  write_track_file(final_path, "old\n");
  std::string text;
  // Appended in place: GCC 12 warns falsely on the bounds of a temporary's
  // concatenation once the standard headers come precompiled.
  for (int i = 0; i < 12; ++i) {
    text.append(1 << 20, static_cast<char>('a' + i));
    text += '\n';
  }
  auto produce = [&](const fs::AtomicPieceSink& sink) {
    for (std::size_t at = 0; at < text.size(); at += 1 << 20) sink(std::string_view(text).substr(at, 1 << 20));
  };
  std::string seen_during;
  write_track_file_pieces(final_path, produce, [&] { seen_during = read_text(final_path); });
  EXPECT_EQ(seen_during, "old\n");
  EXPECT_TRUE(read_text(final_path) == text);
  EXPECT_EQ(names_in(final_path.parent_path()), std::set<std::string>{"v.track"});

  write_track_file(final_path, "old\n");
  EXPECT_THROW(write_track_file_pieces(final_path, produce, [] { throw std::runtime_error("stopped"); }),
               std::runtime_error);
  EXPECT_EQ(read_text(final_path), "old\n");
  EXPECT_EQ(names_in(final_path.parent_path()), std::set<std::string>{"v.track"});
}

TEST(TrackPublisher, PartialFilesArePublishedOrLeftWithTheirReason) {
  TempDir dir;
  const auto final_path = dir / "p" / "v.track";
  std::filesystem::create_directories(final_path.parent_path());
  write_text(partial_path(final_path), "rows,\n");
  publish_partial(partial_path(final_path), final_path);
  EXPECT_EQ(read_text(final_path), "rows,\n");
  EXPECT_FALSE(std::filesystem::exists(partial_path(final_path)));

  try {
    publish_partial(partial_path(final_path), final_path);
    ADD_FAILURE() << "a missing working file was published";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot sync " + partial_path(final_path).string() + ": ", 0), 0u)
        << e.what();
  }
  // A final name that is a folder: the rename fails, the working file stays for a retry.
  const auto blocked = dir / "p" / "w.track";
  std::filesystem::create_directories(blocked / "inside");
  write_text(partial_path(blocked), "rows,\n");
  EXPECT_THROW(publish_partial(partial_path(blocked), blocked), std::runtime_error);
  EXPECT_EQ(read_text(partial_path(blocked)), "rows,\n");
  EXPECT_EQ(read_text(final_path), "rows,\n");
}

// A writer killed just before its rename leaves its working file beside the
// final one, which was never written; a later write of the same track
// publishes and leaves the old working file where it is.
TEST(TrackPublisher, KilledWritersLeaveTheirWorkingFilesAndTheNextWritePublishes) {
  TempDir dir;
  const auto folder = dir.path() / "tracks" / "p";
  std::filesystem::create_directories(folder);
  const pid_t writer = ::fork();
  if (writer == 0) {
    fs::set_atomic_write_observer(+[](const char* point) {
      if (std::string(point) == "before_rename") ::_exit(9);
    });
    if (::fork() == 0) write_track_file(track_file_at(folder, "v"), "{'frame': 0},\n");
    int status = 0;
    ::wait(&status);
    fs::atomic_write((folder / "v.detections.csv").string(), "frame,x,y\n");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_EQ(WEXITSTATUS(status), 9);
  const std::set<std::string> killed = names_in(folder);
  ASSERT_EQ(killed.size(), 2u);
  for (const auto& name : killed)
    EXPECT_TRUE(name.starts_with("v.track.") || name.starts_with(".v.detections.csv.")) << name;

  write_track_file(track_file_at(folder, "v"), "{'frame': 1},\n");
  EXPECT_EQ(read_text(track_file_at(folder, "v")), "{'frame': 1},\n");
  for (const auto& name : killed) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

}  // namespace
}  // namespace zorvela::track_paths
