/*
 * Fills a folder with similar file names and steps through the listing to check which ones count
 * as tracks of the video "clip". Also covers a listing that has ended, an empty folder and a
 * missing one.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "local_store/track_names.h"
#include "testing/support.h"

namespace st = zorvela::store;
namespace t = zorvela::testing;
namespace fs = std::filesystem;

TEST(TrackListing, FindsTheTracksOfOneVideo) {
  t::TempDir dir;
  for (const char* name : {"clip.track", "clip__zone__A1.track", "clip__tracker__b.track", "clip.TRACK", "clip2.track",
                           "Clip.track", "clip.track.partial", ".track", "clip.", "clip\xff.track"})
    t::write_text(dir / name, "x");
  fs::create_directories(dir / "empty");
  auto listing = st::open_track_folder(dir.path());
  std::vector<std::string> found;
  while (auto p = st::next_video_track_file(listing, "clip")) found.push_back(p->filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"clip.track", "clip__tracker__b.track", "clip__zone__A1.track"}));
  // Ended once: later calls give none, even with new files in the folder.
  t::write_text(dir / "clip__zone__B2.track", "x");
  EXPECT_FALSE(st::next_video_track_file(listing, "clip"));
  // Reaching the end releases the directory iterator, so later calls have nothing to resume.
  EXPECT_FALSE(listing.entries);

  auto empty = st::open_track_folder(dir / "empty");
  EXPECT_FALSE(st::next_video_track_file(empty, "clip"));
  // A missing folder lists as empty, without an error.
  auto missing = st::open_track_folder(dir / "missing");
  EXPECT_FALSE(st::next_video_track_file(missing, "clip"));
}
