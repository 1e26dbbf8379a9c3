/*
 * Follows videos from import to a playable state, with real clips made by ffmpeg where decoding
 * matters and plain text files where it does not. prepare_video_playback decides the state and may
 * start a background conversion, and the outcome is written to a JSON file per video, which
 * meta_of reads. Tests that start a conversion call wait_for_playback_conversions before they look
 * at its result or let the temporary folder go. Running them needs an ffmpeg on PATH with the
 * libx264 and mjpeg encoders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "dependency_manager/media_toolchain.h"
#include "local_store/groups.h"
#include "local_store/playback.h"
#include "local_store/projects.h"
#include "local_store/video_edits.h"
#include "local_store/videos.h"
#include "records/codec.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

using namespace zorvela::store;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;

namespace {
// Makes a one-second test pattern of 10 frames, so conversions stay short. codec_args is split at
// white space, so no single argument can contain a space. A failed ASSERT leaves this helper only;
// the calling test runs on.
void make_video(const stdfs::path& out, const std::string& codec_args) {
  zorvela::proc::SpawnOptions o;
  o.argv = {
      "ffmpeg", "-hide_banner", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1"};
  std::istringstream words(codec_args);
  std::string w;
  while (words >> w) o.argv.push_back(w);
  o.argv.push_back(out.string());
  auto r = zorvela::proc::run(o, std::chrono::minutes(1));
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// dir is declared first and so destroyed last, after the members that refer to files in it.
struct PlaybackFixture : ::testing::Test {
  zt::TempDir dir;
  LocalStore store;
  ProjectRow project;
  GroupRow group;
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // XDG_DATA_HOME has to be set before this call, since the store is opened without a path of
    // its own.
    store = open_local_store(LocalStore{});
    project = create_project_folder(store, "Playback", std::string("adult_tank_top"));
    group = create_group(store, project.id, "G", "#123456");
    stdfs::create_directories(dir / "src");
  }
  // Reads the file anew on each call, so a value fetched before a conversion ends does not change
  // afterwards.
  zorvela::records::VideoMeta meta_of(const VideoRow& v) {
    return zorvela::records::deserialize_video_meta(
        (stdfs::path(project.path) / "groups" / group.id / "videos" / (v.id + ".json")).string());
  }
};
}  // namespace

TEST_F(PlaybackFixture, ImportedVideosReachNativeOrReady) {
  // An H.264 MP4 copied into the data folder plays as it is.
  make_video(dir / "src" / "h264.mp4", "-c:v libx264 -pix_fmt yuv420p");
  // Both the returned status and the stored one are checked, as the player and later sessions rely
  // on different copies.
  auto h264 = insert_video(store, project.id, group.id, dir / "src" / "h264.mp4");
  auto prep = prepare_video_playback(store, project.id, group.id, h264.id, h264.path);
  EXPECT_EQ(prep.status, "native");
  EXPECT_EQ(meta_of(h264).playback_status, "native");

  // An MJPEG AVI needs a copy; the conversion runs in the background.
  make_video(dir / "src" / "clip.avi", "-c:v mjpeg");
  auto avi = insert_video(store, project.id, group.id, dir / "src" / "clip.avi");
  prep = prepare_video_playback(store, project.id, group.id, avi.id, avi.path);
  EXPECT_EQ(prep.status, "preparing");
  // A second request during the conversion reports the same state instead of failing.
  EXPECT_EQ(prepare_video_playback(store, project.id, group.id, avi.id, avi.path).status, "preparing");
  wait_for_playback_conversions();
  auto m = meta_of(avi);
  // The stored error is printed on failure, as it is the only trace of what went wrong in the
  // background.
  ASSERT_EQ(m.playback_status, "ready") << m.playback_error.value_or("");
  ASSERT_TRUE(m.playback_path);
  EXPECT_TRUE(m.playback_created_at);
  EXPECT_GT(stdfs::file_size(*m.playback_path), 0u);
  // The conversion writes under a name with ".tmp." in it; none may remain beside the finished
  // copy.
  for (const auto& e : stdfs::directory_iterator(stdfs::path(*m.playback_path).parent_path()))
    EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
  auto detail = get_video_detail(store, project.id, group.id, avi.id);
  EXPECT_EQ(detail.playback_status, "ready");
  EXPECT_EQ(detail.playback_path, m.playback_path);

  // Retry removes the copy and decides again.
  auto again = retry_video_playback(store, project.id, group.id, avi.id);
  EXPECT_EQ(again.playback_status, "preparing");
  wait_for_playback_conversions();

  // A file outside the data folder always gets a copy.
  make_video(dir / "outside.mp4", "-c:v libx264 -pix_fmt yuv420p");
  // Registering keeps the original path, unlike insert_video, so the file stays where it is and
  // can vanish later.
  auto reg = register_video_file(store, project.id, group.id, dir / "outside.mp4");
  prepare_video_playback(store, project.id, group.id, reg.id, reg.path);
  // playback_error is not just for failures: here it holds the reason why a copy is being made.
  EXPECT_EQ(meta_of(reg).playback_error,
            "This video is stored outside the Zorvela data folder, so a playable copy is made first.");
  wait_for_playback_conversions();

  // A vanished source is reported twice, as an exception to the caller and as a failed status in
  // the stored metadata.
  stdfs::remove(dir / "outside.mp4");
  try {
    prepare_video_playback(store, project.id, group.id, reg.id, reg.path);
    ADD_FAILURE();
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "Source video does not exist: " + reg.path);
  }
  EXPECT_EQ(meta_of(reg).playback_status, "failed");
  EXPECT_THROW(prepare_video_playback(store, project.id, group.id, "../x", reg.path), StoreError);
}

TEST_F(PlaybackFixture, WithoutFfmpegACopyAwaitsTheToolchain) {
  make_video(dir / "src" / "clip.avi", "-c:v mjpeg");
  auto avi = insert_video(store, project.id, group.id, dir / "src" / "clip.avi");
  // The encoder is chosen once per run; choose it while FFmpeg can be found.
  const auto app = zorvela::runtime::application_folder();
  // Called for its side effect alone. Were the first choice made under the emptied PATH below, it
  // would hold for the later conversion too.
  zorvela::runtime::proxy_encoder(app);
  {
    zt::ScopedEnv env;
    stdfs::create_directories(dir / "no-tools");
    // An existing but empty folder hides ffmpeg without touching the installed one.
    env.set("PATH", (dir / "no-tools").string());
    auto prep = prepare_video_playback(store, project.id, group.id, avi.id, avi.path);
    EXPECT_EQ(prep.status, "toolchain_missing");
    EXPECT_FALSE(prep.playback_path);
  }
  auto m = meta_of(avi);
  EXPECT_EQ(m.playback_status, "toolchain_missing");
  // The text joins two parts: why the file needs a copy, then why none can be made now.
  EXPECT_EQ(m.playback_error,
            ".avi files cannot be shown directly by the player. FFmpeg is required to convert it and is not installed "
            "yet.");
  EXPECT_FALSE(m.playback_path);
  // No key stays behind in the playback queue: with FFmpeg back the next
  // decision starts the conversion.
  EXPECT_EQ(prepare_video_playback(store, project.id, group.id, avi.id, avi.path).status, "preparing");
  // The conversion must end before the metadata can say ready, and before the fixture removes its
  // folder.
  wait_for_playback_conversions();
  EXPECT_EQ(meta_of(avi).playback_status, "ready");
}

// The stored reason is trimmed of Unicode white space; one that is nothing
// else is no reason.
TEST_F(PlaybackFixture, PlaybackErrorIsTrimmedOfUnicodeWhiteSpace) {
  // The import does not decode the file, so one byte of text will do.
  zt::write_text(dir / "src" / "a.mp4", "x");
  auto v = insert_video(store, project.id, group.id, dir / "src" / "a.mp4");
  const stdfs::path folder(project.path);
  // The text has a no-break space in front and an em space plus a line break behind; just the
  // words between them are stored.
  update_video_playback(folder, group.id, v.id, "failed", std::nullopt,
                        std::string("\xc2\xa0no decoder\xe2\x80\x83\n"));
  EXPECT_EQ(meta_of(v).playback_error, std::optional<std::string>("no decoder"));
  // An ideographic space and a plain one: nothing is left after trimming, so the field is absent
  // rather than blank.
  update_video_playback(folder, group.id, v.id, "failed", std::nullopt, std::string("\xe3\x80\x80 "));
  EXPECT_EQ(meta_of(v).playback_error, std::nullopt);
}

// A copy already in the application's proxy folder is used as it is; an
// empty file of that name is no copy.
TEST_F(PlaybackFixture, AnExistingNonEmptyProxyIsReadyAndAnEmptyOneIsIgnored) {
  zt::write_text(dir / "src" / "clip.avi", "not decoded here");
  auto v = insert_video(store, project.id, group.id, dir / "src" / "clip.avi");
  // The two candidates differ in their extension, so both can exist for one video at the same
  // time.
  const auto mp4 = application_proxy_path(project.id, group.id, v.id, "mp4");
  const auto webm = application_proxy_path(project.id, group.id, v.id, "webm");
  stdfs::create_directories(mp4.parent_path());
  zt::write_text(mp4, "");
  zt::write_text(webm, "webm bytes");
  // The empty MP4 is passed over and the search goes on to the WebM. Neither the source nor the
  // copy could be decoded, so ready rests on the copy being there with a size above zero.
  auto prep = prepare_video_playback(store, project.id, group.id, v.id, v.path);
  EXPECT_EQ(prep.status, "ready");
  EXPECT_EQ(prep.playback_path, std::optional<std::string>(webm.string()));
  auto m = meta_of(v);
  EXPECT_EQ(m.playback_status, "ready");
  EXPECT_EQ(m.playback_path, std::optional<std::string>(webm.string()));
  EXPECT_TRUE(m.playback_created_at);
  EXPECT_FALSE(m.playback_error);
  // The non-empty MP4 is looked at first.
  zt::write_text(mp4, "mp4 bytes");
  // The WebM recorded by the earlier call does not bind this one; the folder is looked at again.
  EXPECT_EQ(prepare_video_playback(store, project.id, group.id, v.id, v.path).playback_path,
            std::optional<std::string>(mp4.string()));
}
