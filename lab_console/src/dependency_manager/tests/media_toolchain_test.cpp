/*
 * Tests how FFmpeg tools are found, installed, probed and tried out. Small shell scripts stand in
 * for ffmpeg, ffprobe and apt-get where a fixed answer is needed, and the system's own tools in
 * /usr/bin serve for real clips. PATH and the contents of the app folder decide which tool a call
 * reaches, so the order of steps inside a test matters.
 */
#include "dependency_manager/media_toolchain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::runtime;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

// Writing over an existing tool replaces its behaviour, which lets one test walk through several
// answers at the same path.
void tool(const fsys::path& path, const std::string& body) {
  fsys::create_directories(path.parent_path());
  write_text(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// tmp is declared before app because the initializer of app uses it.
struct MediaFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv env;
  fsys::path app = tmp / "app";
  void SetUp() override {
    fsys::create_directories(app);
    // An empty folder that serves as a PATH on which no tool can be found.
    fsys::create_directories(tmp / "nothing");
  }
  // A real clip made with the system's FFmpeg.
  fsys::path clip(const std::string& name, const std::string& codec) {
    const auto out = tmp / name;
    proc::SpawnOptions o;
    o.argv = {"/usr/bin/ffmpeg",       "-v",   "error", "-f",        "lavfi", "-i",
              "testsrc=s=64x64:d=0.2", "-c:v", codec,   out.string()};
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function and this one
    // returns a path.
    EXPECT_EQ(proc::run(o).exit_code, 0);
    return out;
  }
};

}  // namespace

TEST_F(MediaFixture, BundledSystemAndMissing) {
  // With nothing on PATH, a hit can only come from the app folder; for the same reason ffprobe,
  // which is not placed there, is reported absent.
  env.set("PATH", (tmp / "nothing").string());
  tool(app / "ffmpeg" / "bin" / "ffmpeg", "echo 'ffmpeg version bundled'\necho second\n");
  auto s = ffmpeg_status(app);
  EXPECT_EQ(s.source, "bundled");
  EXPECT_EQ(s.ffmpeg_path, std::optional<std::string>((app / "ffmpeg" / "bin" / "ffmpeg").string()));
  EXPECT_EQ(s.ffmpeg_version, std::optional<std::string>("ffmpeg version bundled"));
  EXPECT_FALSE(s.ffprobe_available);
  EXPECT_FALSE(s.can_auto_install);

  // The version line is read as UTF-8 with replacement, trimmed; an empty
  // first line is the empty text, no output at all is no version.
  tool(app / "ffmpeg" / "bin" / "ffmpeg", "printf ' ffmpeg \\377 build\\r\\nsecond\\n'\n");
  // Octal 377 is never valid in UTF-8, so it turns into U+FFFD, the three bytes ef bf bd. The
  // leading space and the carriage return are trimmed away.
  EXPECT_EQ(tool_version((app / "ffmpeg" / "bin" / "ffmpeg").string()),
            std::optional<std::string>("ffmpeg \xef\xbf\xbd build"));
  tool(app / "ffmpeg" / "bin" / "ffmpeg", "printf '\\nsecond\\n'\n");
  EXPECT_EQ(tool_version((app / "ffmpeg" / "bin" / "ffmpeg").string()), std::optional<std::string>(""));
  tool(app / "ffmpeg" / "bin" / "ffmpeg", "exit 0\n");
  EXPECT_EQ(tool_version((app / "ffmpeg" / "bin" / "ffmpeg").string()), std::nullopt);

  // The file is still there and executable, but a tool that exits with an error does not count as
  // bundled, and the status falls through to missing.
  tool(app / "ffmpeg" / "bin" / "ffmpeg", "exit 1\n");
  s = ffmpeg_status(app);
  EXPECT_EQ(s.source, "missing");
  EXPECT_EQ(s.ffmpeg_path, std::nullopt);
  EXPECT_TRUE(s.can_auto_install);

  // The bundled folder has to go first, so that the lookup can reach the tools on PATH.
  fsys::remove_all(app / "ffmpeg");
  env.set("PATH", "/usr/bin:/bin");
  s = ffmpeg_status(app);
  EXPECT_EQ(s.source, "system");
  // A system tool is reported by its bare name, not by a resolved path as the bundled one is.
  EXPECT_EQ(s.ffmpeg_path, std::optional<std::string>("ffmpeg"));
  EXPECT_TRUE(s.ffprobe_available);
  const auto v = serialize_ffmpeg_status(s);
  // Index 28 is the last of 29 entries, so both the length and the end of the list are pinned.
  EXPECT_EQ(v["supported_extensions"].size(), 29u);
  EXPECT_EQ(v["supported_extensions"][28], "y4m");
  EXPECT_EQ(v["install_hint"], ffmpeg_install_hint());
}

TEST_F(MediaFixture, InstallWithoutThePackageManager) {
  env.set("PATH", (tmp / "nothing").string());
  try {
    local_install_media_toolchain(app);
    FAIL();
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    // rfind with position 0 matches only at the start, so this is a prefix test; the install hint
    // follows the prefix.
    EXPECT_EQ(text.rfind("The Windows package manager (winget) is not available: ", 0), 0u);
    EXPECT_NE(text.find("apt-get install"), std::string::npos);
  }
}

// A package tool that fails: its message decoded with replacement, trimmed of
// Unicode white space, standard output when standard error is blank, cut at 400 characters.
TEST_F(MediaFixture, AFailedInstallGivesThePackageToolsOwnText) {
  const auto bin = tmp / "bin";
  // The script folder comes first, so its apt-get shadows a real one; /usr/bin stays because the
  // scripts call seq.
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  struct Case {
    std::string script;
    std::string text;
  };
  // Octal 302 240 is a no-break space and 343 200 200 an ideographic space, both trimmed; the
  // stray 377 between them becomes U+FFFD. In the second case standard error holds only a line
  // separator and a newline, so standard output is used. The format %.0s prints nothing for its
  // argument, so seq 450 simply repeats the letter 450 times. The last case shows that the cut
  // counts characters: 401 two-byte letters leave 400, which is 800 bytes.
  for (const auto& c : std::vector<Case>{
           {"printf '\\302\\240 E: no ffmpeg \\377\\343\\200\\200\\n' >&2; exit 100", "E: no ffmpeg \xef\xbf\xbd"},
           {"printf '\\342\\200\\250\\n' >&2; printf '\\t out\\302\\205'; exit 1", "out"},
           {"printf 'a%.0s' $(seq 450) >&2; exit 1", std::string(400, 'a')},
           {"printf '\\303\\251%.0s' $(seq 401) >&2; exit 1",
            [] {
              std::string t;
              for (int i = 0; i < 400; ++i) t += "\xc3\xa9";
              return t;
            }()},
       }) {
    tool(bin / "apt-get", c.script + "\n");
    EXPECT_EQ(zorvela::testing::failure_of<std::runtime_error>([&] { install_media_toolchain(app, true); }),
              "FFmpeg installation did not finish: " + c.text)
        << c.script;
  }
}

TEST_F(MediaFixture, CodecProbeAndPlayerChecks) {
  env.set("PATH", "/usr/bin:/bin");
  const auto h264 = clip("a.mp4", "libx264");
  const auto mpeg4 = clip("b.mkv", "mpeg4");
  const auto codecs = probe_video_ffprobe(app, h264);
  ASSERT_TRUE(codecs.has_value());
  EXPECT_EQ(codecs->video_codec, std::optional<std::string>("h264"));
  // The test pattern has no sound track, so there is no audio codec to report.
  EXPECT_EQ(codecs->audio_codec, std::nullopt);
  EXPECT_EQ(playback_issue(app, h264), std::nullopt);
  EXPECT_EQ(playback_issue(app, mpeg4),
            std::optional<std::string>("MPEG4 video in a .mkv container cannot be shown directly by the player."));

  // Neither file can be probed, so the extension alone decides: .mkv is refused, while .mp4 gets
  // the benefit of the doubt.
  write_text(tmp / "broken.mkv", "not a video");
  write_text(tmp / "broken.mp4", "not a video");
  EXPECT_EQ(playback_issue(app, tmp / "broken.mkv"),
            std::optional<std::string>(".mkv files cannot be shown directly by the player."));
  EXPECT_EQ(playback_issue(app, tmp / "broken.mp4"), std::nullopt);

  // Fields in either order; the first line of each type counts.
  tool(app / "ffprobe", "printf 'h264,video\\r\\naac,audio\\nvideo,hevc\\nsubtitle\\n'\n");
  // This ffprobe in the app folder wins over the system's, and it never opens its input, so x.mp4
  // need not exist. Line by line: h264 becomes the video codec, aac the audio codec, hevc comes
  // second for video and is ignored, and the line without a comma is skipped.
  const auto mixed = probe_video_ffprobe(app, tmp / "x.mp4");
  EXPECT_EQ(mixed->video_codec, std::optional<std::string>("h264"));
  EXPECT_EQ(mixed->audio_codec, std::optional<std::string>("aac"));
  tool(app / "ffprobe", "echo 'audio,opus'\n");
  // A probe that answers but lists no video is refused as UNKNOWN, unlike a failed probe, which
  // lets a player container pass.
  EXPECT_EQ(playback_issue(app, tmp / "x.webm"),
            std::optional<std::string>("UNKNOWN video in a .webm container cannot be shown directly by the player."));
  tool(app / "ffprobe", "echo 'video,HEVC'\n");
  // The container is accepted here, so the refusal comes from the codec.
  EXPECT_EQ(playback_issue(app, tmp / "x.mp4"),
            std::optional<std::string>("HEVC video in a .mp4 container cannot be shown directly by the player."));
}

TEST(VideoExtension, Table) {
  EXPECT_EQ(video_extension("a/b.MP4"), "mp4");
  // A leading dot starts a hidden name, not an extension.
  EXPECT_EQ(video_extension(".hidden"), "");
  EXPECT_EQ(video_extension("name."), "");
  EXPECT_EQ(video_extension("noext"), "");
  EXPECT_EQ(video_extension(".."), "");
  EXPECT_EQ(video_extension("clip.mp\xff"), "");  // not valid Unicode
  EXPECT_TRUE(is_player_container("x.webm"));
  EXPECT_FALSE(is_player_container("x.mkv"));
  EXPECT_TRUE(is_player_codec("vp9"));
  EXPECT_FALSE(is_player_codec("hevc"));
}

TEST_F(MediaFixture, ProxyEncoderNeedsAWorkingEncoder) {
  const auto fake = tmp / "ffmpeg";
  // The script answers the listing query with a legend, a rule and two encoders, and leaves any
  // other call to the lines appended after it.
  const std::string listing =
      "if [ \"$2\" = -encoders ]; then printf ' V..... = Video\\n ------\\n V....D libx264 x264\\n V....D h264_qsv "
      "qsv\\n'; exit 0; fi\n";
  tool(fake, listing + "exit 0\n");
  // Both encoders pass their trial, and h264_qsv wins although libx264 is listed first, so the
  // choice does not follow the listing order.
  EXPECT_EQ(choose_proxy_encoder(fake.string())->encoder, "h264_qsv");
  // A listed encoder without its device is passed over.
  tool(fake, listing + "case \"$*\" in *h264_qsv*) exit 1;; esac\nexit 0\n");
  const auto chosen = choose_proxy_encoder(fake.string());
  EXPECT_EQ(chosen->encoder, "libx264");
  EXPECT_EQ(chosen->video_args, (std::vector<std::string>{"-preset", "veryfast", "-crf", "23"}));
  // Here even the listing fails, which gives no encoder rather than an exception.
  tool(fake, "exit 1\n");
  EXPECT_EQ(choose_proxy_encoder(fake.string()), std::nullopt);
  // The system's FFmpeg offers at least one encoder that really works.
  EXPECT_TRUE(choose_proxy_encoder("/usr/bin/ffmpeg").has_value());
}
