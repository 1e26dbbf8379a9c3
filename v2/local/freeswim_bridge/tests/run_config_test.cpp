/*
 * Checks the preparation of a tracking run: file metadata, output naming, the runtime config
 * written to disk, and the search for the newest output file. Each test that touches the disk
 * works in its own temporary folder. Modification times are set explicitly so that ordering and
 * timestamps do not depend on the clock, and a tiny real video supplies a detectable frame rate.
 */
#include "freeswim_bridge/run_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/videoio.hpp>

#include "testing/support.h"

namespace zorvela::freeswim_bridge {
namespace {

namespace sfs = std::filesystem;
using json::Value;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Sets access and modification time to the same instant. With flags 0 a symbolic link is followed,
// so a link without a target would fail here. The assertion leaves just this helper; the calling
// test goes on.
void set_mtime(const sfs::path& p, long sec, long nsec = 0) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Returns the path once the writer has gone out of scope, which closes the file so that it can be
// opened for reading. The frame's 24 rows by 32 columns must match the writer's size, given as
// width by height.
sfs::path make_video(const sfs::path& path, double fps) {
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(32, 24));
  cv::Mat frame(24, 32, CV_8UC3, cv::Scalar(40, 80, 120));
  for (int i = 0; i < 3; ++i) w.write(frame);
  return path;
}

// Keeps iteration order, so a test can check where keys were inserted.
std::vector<std::string> keys_of(const Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(RunConfig, FileMetadata) {
  TempDir dir;
  auto p = dir / "a.h5";
  write_text(p, "12345");
  set_mtime(p, 1767225600);  // 2026-01-01T00:00:00Z
  // A whole second is written without a fraction, and the size is the five bytes written above.
  EXPECT_EQ(_file_metadata(p).dump(),
            R"({"path":")" + p.string() + R"(","size_bytes":5,"modified_at":"2026-01-01T00:00:00+00:00"})");
  set_mtime(p, 1767225600, 250000400);
  // The fraction has six digits: 250000400 ns gives .250000, and the last 400 ns are dropped.
  EXPECT_EQ(_file_metadata(p)["modified_at"], "2026-01-01T00:00:00.250000+00:00");
  EXPECT_THROW(_file_metadata(dir / "missing"), sfs::filesystem_error);
}

TEST(RunConfig, StemsAndPrefixes) {
  // Just the last extension goes; a leading dot or a trailing dot does not start one.
  EXPECT_EQ(video_stem("a.b.mp4"), "a.b");
  EXPECT_EQ(video_stem(".hidden"), ".hidden");
  EXPECT_EQ(video_stem("trailing."), "trailing.");
  EXPECT_EQ(_build_output_prefix("/F/fish.arena-crop.mp4", std::nullopt), sfs::path("/F/ZZoutput/fish.arena-crop"));
  EXPECT_EQ(_build_output_prefix("/F/fish.mp4", std::string("/out")), sfs::path("/out/fish"));
  // An empty output root counts as none given, so the ZZoutput folder beside the video is used.
  EXPECT_EQ(_build_output_prefix("/F/fish.mp4", std::string("")), sfs::path("/F/ZZoutput/fish"));
}

TEST(RunConfig, PreparedRuns) {
  TempDir dir;
  auto video = make_video(dir / "clip.avi", 30000.0 / 1001.0);
  auto track_dir = dir / "tracks" / "p";
  // Keys already present keep their place even when their value is replaced, and missing ones are
  // appended. A pixel size that is text or negative becomes 1.0, while true passes unchanged. A
  // frame rate of 0 gives way to the detected one, rounded to 29.97. A blank or non-text
  // outputFolder is ignored, and spaces around a real one are trimmed.
  struct Case {
    const char* config;
    std::optional<std::string> output_root;
    std::string base;   // relative to dir unless absolute
    const char* after;  // the written mapping, without outputFolder
  } cases[] = {
      {R"({"a": 1, "storeH5": false, "videoPixelSize": 0.5, "outputFolder": "  "})", std::nullopt, "TRACK",
       R"({"a":1,"storeH5":1,"videoPixelSize":0.5,"videoFPS":29.97})"},
      {R"({"videoFPS": 25, "videoPixelSize": true, "outputFolder": 5})", std::string((dir / "mine").string()), "mine",
       R"({"videoFPS":25,"videoPixelSize":true,"storeH5":1})"},
      {R"({"videoPixelSize": "0.5", "outputFolder": " CONF "})", std::nullopt, "CONF",
       R"({"videoPixelSize":1.0,"storeH5":1,"videoFPS":29.97})"},
      {R"({"videoPixelSize": -2, "videoFPS": 0})", std::nullopt, "TRACK",
       R"({"videoPixelSize":1.0,"videoFPS":29.97,"storeH5":1})"},
  };
  for (const auto& c : cases) {
    std::string config_text = c.config;
    const std::string conf_dir = (dir / "conf-out").string();
    // CONF stands for a folder known only at run time. The folder name put in is lower case, so it
    // does not match the search again.
    for (auto at = config_text.find("CONF"); at != std::string::npos; at = config_text.find("CONF"))
      config_text.replace(at, 4, conf_dir);
    write_text(dir / "user.json", config_text);
    auto run =
        _prepare_runtime_config(dir / "user.json", video, track_dir, "vid", "20260101T000000000000Z", c.output_root);
    sfs::path base = c.base == "TRACK" ? track_dir / "ZZoutput" : c.base == "CONF" ? sfs::path(conf_dir) : dir / c.base;
    EXPECT_EQ(run.effective_output_root_dir, (base / "vid" / "20260101T000000000000Z").string()) << c.config;
    EXPECT_TRUE(sfs::is_directory(run.effective_output_root_dir));
    EXPECT_EQ(run.runtime_config_path, track_dir / "vid.zebrazoom.runtime-config.json");
    Value written = json::loads(read_text(run.runtime_config_path));
    // The returned config and the written file must agree, outputFolder included.
    EXPECT_EQ(written, run.config);
    EXPECT_EQ(written["outputFolder"], run.effective_output_root_dir);
    // The folder differs on each run, so it is removed before the text comparison, which also
    // checks key order and 1 against 1.0.
    written.erase("outputFolder");
    EXPECT_EQ(written.dump(), c.after) << c.config;
    ASSERT_TRUE(run.detected_video_fps);
    // The detected rate is reported unrounded, 30000 / 1001 = 29.97003, even for the case whose
    // config sets 25.
    EXPECT_NEAR(*run.detected_video_fps, 29.97003, 1e-4);
  }
  // All cases write to the same file name, so this reads the last one. Its outputFolder was
  // missing and is added after the existing keys but before storeH5.
  Value added = json::loads(read_text(track_dir / "vid.zebrazoom.runtime-config.json"));
  EXPECT_EQ(keys_of(added), (std::vector<std::string>{"videoPixelSize", "videoFPS", "outputFolder", "storeH5"}));

  // No readable video: a missing videoFPS stays missing.
  write_text(dir / "user.json", "{}");
  auto blind = _prepare_runtime_config(dir / "user.json", dir / "none.mp4", track_dir, "v2", "T", std::nullopt);
  EXPECT_FALSE(blind.config.contains("videoFPS"));
  EXPECT_FALSE(blind.detected_video_fps);

  // Valid JSON that is not an object, broken JSON and an empty file must all end in the same
  // message.
  for (const char* bad : {"[1]", "{bad", ""}) {
    write_text(dir / "user.json", bad);
    try {
      _prepare_runtime_config(dir / "user.json", video, track_dir, "v", "T", std::nullopt);
      // Reached only when nothing was thrown. The try block is there because the message is
      // checked, not just the type.
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to parse fish pose config: " + (dir / "user.json").string());
    }
  }
}

TEST(RunConfig, LatestMatchingFile) {
  TempDir dir;
  auto out = dir / "ZZoutput";
  sfs::create_directories(out);
  auto prefix = out / "P";
  write_text(out / "P.h5", "");
  write_text(out / "P_2.hdf5", "");
  set_mtime(out / "P.h5", 1000);
  set_mtime(out / "P_2.hdf5", 2000);
  EXPECT_EQ(_latest_matching_file(prefix, {".h5", ".hdf5"}), out / "P_2.hdf5");
  // With equal times the extension listed first wins, hence the two opposite results below.
  set_mtime(out / "P_2.hdf5", 1000);
  EXPECT_EQ(_latest_matching_file(prefix, {".h5", ".hdf5"}), out / "P.h5");
  EXPECT_EQ(_latest_matching_file(prefix, {".hdf5", ".h5"}), out / "P_2.hdf5");
  EXPECT_FALSE(_latest_matching_file(prefix, {".json"}));
  // A missing folder means no match, not an error.
  EXPECT_FALSE(_latest_matching_file(dir / "nowhere" / "P", {".h5"}));
  EXPECT_FALSE(_latest_matching_file(out / "p", {".h5"}));  // names compare case-sensitively
  // This link matches the pattern but its target does not exist, so the search has to pass over it
  // without throwing.
  sfs::create_symlink(out / "gone.h5", out / "P_link.h5");
  set_mtime(out / "P.h5", 3000);
  EXPECT_EQ(_latest_matching_file(prefix, {".h5"}), out / "P.h5");
  // Bracket sets in the prefix stay wildcards, folders included.
  EXPECT_EQ(_latest_matching_file(dir / "ZZoutpu[t]" / "[P]", {".h5"}), out / "P.h5");
}

}  // namespace
}  // namespace zorvela::freeswim_bridge
