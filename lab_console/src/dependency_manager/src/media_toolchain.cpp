/*
 * Finds, runs and installs FFmpeg and ffprobe, and works out which videos the player can show and
 * which encoder can make proxies. A lookup in the application folder comes first, and the bare
 * tool name is the fallback; the resulting program string then goes to a launcher that turns a
 * failed start into an empty result. Status, codec probing and encoder choice all rest on that
 * pair. The encoder choice is the one result cached here, while status and probes start the tools
 * afresh on each call.
 */
#include "dependency_manager/media_toolchain.h"

#include <unistd.h>

#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::runtime {

namespace fsys = std::filesystem;

namespace {

// An empty result means the program could not be run at all. A tool that ran and failed still
// yields a result, so callers test both the optional and the exit code.
std::optional<proc::RunResult> run_tool(std::vector<std::string> argv) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_mode = proc::Stream::Null;
  try {
    return proc::run(o);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The tools' output is read as UTF-8, invalid bytes replaced.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text::decode_replace(text));
  std::string line;
  while (std::getline(in, line)) {
    // Output with CRLF line ends would otherwise leave a carriage return on the last field of each
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

const std::vector<ProxyEncoderProfile>& proxy_encoder_profiles() {
  // The order is the preference: choose_proxy_encoder returns the first entry that works, so the
  // MP4 encoders are tried before the WebM ones. Moving an entry changes which encoder is picked
  // on machines that have several.
  static const std::vector<ProxyEncoderProfile> profiles{
      {"h264_nvenc", "mp4", {"-preset", "p4", "-cq", "26"}, "aac"},
      {"h264_qsv", "mp4", {"-global_quality", "26"}, "aac"},
      {"h264_amf", "mp4", {"-quality", "speed"}, "aac"},
      {"h264_mf", "mp4", {}, "aac"},
      {"libx264", "mp4", {"-preset", "veryfast", "-crf", "23"}, "aac"},
      {"libopenh264", "mp4", {"-b:v", "2M"}, "aac"},
      {"libvpx-vp9", "webm", {"-b:v", "0", "-crf", "34", "-deadline", "realtime", "-cpu-used", "6"}, "libopus"},
      {"libvpx", "webm", {"-b:v", "2M", "-deadline", "realtime", "-cpu-used", "6"}, "libvorbis"},
  };
  return profiles;
}

std::string ffmpeg_install_hint() {
  return "Zorvela can install FFmpeg through the Windows package manager (winget). Without it, only MP4 and WebM files "
         "recorded with H.264, VP8 or VP9 can be played.";
}

fsys::path application_folder() { return portable_app_dir(); }

std::optional<fsys::path> find_tool_binary(const fsys::path& app, const std::string& tool) {
  if (app.empty()) return std::nullopt;
  // The first regular file wins, so a copy directly in the folder hides one under bin or ffmpeg.
  // The error_code overload makes an unreadable candidate count as absent instead of throwing.
  for (const auto& candidate : {app / tool, app / "bin" / tool, app / "ffmpeg" / tool, app / "ffmpeg" / "bin" / tool}) {
    std::error_code ec;
    if (fsys::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// A bare name is returned without checking that such a program exists; tool_version, or the run
// itself, finds that out.
std::string tool_program(const fsys::path& app, const std::string& tool) {
  const auto found = find_tool_binary(app, tool);
  return found ? found->string() : tool;
}

// Doubles as the availability test: a program that cannot start, exits with an error or prints
// nothing has no version. The version is the whole first output line, trimmed, not a bare number.
std::optional<std::string> tool_version(const std::string& program) {
  const auto r = run_tool({program, "-version"});
  if (!r || r->exit_code != 0) return std::nullopt;
  const auto lines = lines_of(r->out);
  if (lines.empty()) return std::nullopt;
  return std::string(text::trim_unicode(lines.front()));
}

FfmpegStatus ffmpeg_status(const fsys::path& app) {
  // Kept apart from the program string because source must tell a copy in the application folder
  // from one found through PATH.
  const bool found = find_tool_binary(app, "ffmpeg").has_value();
  const auto ffmpeg = tool_program(app, "ffmpeg");
  const auto ffprobe = tool_program(app, "ffprobe");
  FfmpegStatus s;
  s.ffmpeg_version = tool_version(ffmpeg);
  s.ffmpeg_available = s.ffmpeg_version.has_value();
  s.ffprobe_available = tool_version(ffprobe).has_value();
  // A copy in the folder that does not run gives "missing", even if PATH holds a working one,
  // because tool_program has already settled on the folder's copy. Only ffmpeg decides this value;
  // ffprobe has its own flag.
  s.source = !s.ffmpeg_available ? "missing" : (found ? "bundled" : "system");
  if (s.ffmpeg_available) s.ffmpeg_path = ffmpeg;
  s.can_auto_install = !s.ffmpeg_available;
  return s;
}

json::Value serialize_ffmpeg_status(const FfmpegStatus& s) {
  json::Value v = json::Value::object();
  v["ffmpeg_available"] = s.ffmpeg_available;
  v["ffprobe_available"] = s.ffprobe_available;
  v["source"] = s.source;
  // Absent values are written as null, so the keys are present in the object either way.
  v["ffmpeg_version"] = s.ffmpeg_version ? json::Value(*s.ffmpeg_version) : json::Value(nullptr);
  v["ffmpeg_path"] = s.ffmpeg_path ? json::Value(*s.ffmpeg_path) : json::Value(nullptr);
  v["can_auto_install"] = s.can_auto_install;
  v["install_hint"] = ffmpeg_install_hint();
  json::Value ext = json::Value::array();
  for (const char* e :
       {"mp4", "m4v", "mov", "avi", "mkv", "webm", "mpg", "mpeg", "m2v", "wmv",  "asf",  "flv",   "f4v",  "ts", "m2ts",
        "mts", "mxf", "vob", "ogv", "ogg", "3gp",  "3g2", "dv",   "rm",  "rmvb", "divx", "mjpeg", "mjpg", "y4m"})
    ext.push_back(e);
  v["supported_extensions"] = std::move(ext);
  return v;
}

json::Value local_media_toolchain_status() {
  // If the folder cannot be determined the path stays empty, find_tool_binary then finds nothing,
  // and the status describes the tools on PATH.
  fsys::path app;
  try {
    app = application_folder();
  } catch (const std::exception&) {
  }
  return serialize_ffmpeg_status(ffmpeg_status(app));
}

json::Value local_install_media_toolchain(const fsys::path& app) {
  // The system package manager stands in for winget; it needs administrator rights.
  return install_media_toolchain(app, ::geteuid() == 0);
}

json::Value install_media_toolchain(const fsys::path& app, bool may_install) {
  // Both conditions are checked before anything is started, so a process without the rights gets
  // the manual command instead of a package manager error.
  if (!may_install || proc::which("apt-get").empty())
    throw std::runtime_error(
        "The Windows package manager (winget) is not available: administrator rights are needed; "
        "run: sudo apt-get install -y --no-install-recommends ffmpeg. " +
        ffmpeg_install_hint());
  proc::SpawnOptions o;
  o.argv = {"apt-get", "install", "-y", "--no-install-recommends", "ffmpeg"};
  // Together with the discarded stdin this keeps package configuration from waiting for an answer
  // nobody can give.
  o.env["DEBIAN_FRONTEND"] = "noninteractive";
  o.stdin_mode = proc::Stream::Null;
  proc::RunResult r;
  try {
    r = proc::run(o);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("The Windows package manager (winget) is not available: ") + e.what() + ". " +
                             ffmpeg_install_hint());
  }
  if (r.exit_code != 0) {
    std::string message(text::trim_unicode(text::decode_replace(r.err)));
    // The error stream is preferred; standard output is used only when the error stream holds
    // nothing but white space.
    if (message.empty()) message = text::trim_unicode(text::decode_replace(r.out));
    // The first 400 characters, never splitting one.
    std::size_t count = 0, cut = message.size();
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others are counted. With
    // 401 ASCII characters, count is 400 when i reaches 400, and the cut there keeps exactly 400.
    // A shorter message keeps its full length.
    for (std::size_t i = 0; i < message.size(); ++i) {
      if ((static_cast<unsigned char>(message[i]) & 0xC0) != 0x80 && count++ == 400) {
        cut = i;
        break;
      }
    }
    throw std::runtime_error("FFmpeg installation did not finish: " + message.substr(0, cut));
  }
  // The package manager's success is not enough: the tools are looked up and run again, and the
  // fresh status is what the caller receives.
  const auto status = ffmpeg_status(app);
  if (!status.ffmpeg_available)
    throw std::runtime_error("FFmpeg was installed but is not on PATH yet. Restart Zorvela and try again.");
  return serialize_ffmpeg_status(status);
}

// Asks ffprobe for one comma-separated line per stream and keeps the first video and the first
// audio codec. An empty optional means the probe failed; a result with empty fields means it
// worked but found no such stream.
std::optional<VideoCodecs> probe_video_ffprobe(const fsys::path& app, const fsys::path& video) {
  const auto r = run_tool({tool_program(app, "ffprobe"), "-v", "error", "-show_entries", "stream=codec_type,codec_name",
                           "-of", "csv=p=0", video.string()});
  if (!r || r->exit_code != 0) return std::nullopt;
  VideoCodecs codecs;
  for (const auto& raw : lines_of(r->out)) {
    const auto line = text::trim(raw);
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const auto first = line.substr(0, comma);
    const auto rest = line.substr(comma + 1);
    const auto second = rest.substr(0, rest.find(','));
    std::string type, codec;
    // Either field order is accepted, so "h264,video" and "video,h264" both give type video and
    // codec h264. Lines of other stream types, such as subtitles, are skipped.
    if (first == "video" || first == "audio") {
      type = first;
      codec = second;
    } else if (second == "video" || second == "audio") {
      type = second;
      codec = first;
    } else {
      continue;
    }
    auto& slot = type == "video" ? codecs.video_codec : codecs.audio_codec;
    // Later streams of the same type do not replace the first. Lower case matters because
    // is_player_codec compares exactly.
    if (!slot) slot = text::lower(text::trim(codec));
  }
  return codecs;
}

// Returns the lower-case text after the last dot, without the dot: "Clip.MP4" gives "mp4". A name
// with no dot, only a leading dot (".mp4") or a trailing dot ("clip.") has no extension, and
// neither has one whose ending is not valid UTF-8.
std::string video_extension(const fsys::path& path) {
  const auto name = path.filename().string();
  if (name.empty() || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  const auto extension = name.substr(dot + 1);
  if (!utf8::valid(extension)) return {};
  return text::lower(extension);
}

bool is_player_container(const fsys::path& path) {
  static const std::set<std::string> containers{"mp4", "m4v", "webm", "ogv"};
  return containers.count(video_extension(path)) > 0;
}

bool is_player_codec(const std::string& codec) {
  static const std::set<std::string> codecs{"h264", "avc1", "vp8", "vp9", "av1", "theora"};
  return codecs.count(codec) > 0;
}

// An empty result means the player can show the file; otherwise the text is the reason for the
// user. Both container and codec must be playable, so H.264 in an mkv file is still reported.
std::optional<std::string> playback_issue(const fsys::path& app, const fsys::path& video) {
  const auto extension = video_extension(video);
  const auto codecs = probe_video_ffprobe(app, video);
  if (!codecs) {
    // Without a probe result the container alone decides, so an mp4 passes even when ffprobe is
    // absent.
    if (is_player_container(video)) return std::nullopt;
    return "." + extension + " files cannot be shown directly by the player.";
  }
  // A file without a video stream becomes "unknown", which is not a player codec, and is therefore
  // reported.
  const auto codec = codecs->video_codec.value_or("unknown");
  if (is_player_container(video) && is_player_codec(codec)) return std::nullopt;
  std::string shown = codec;
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF.
  for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return shown + " video in a ." + extension + " container cannot be shown directly by the player.";
}

std::optional<ProxyEncoderProfile> choose_proxy_encoder(const std::string& ffmpeg) {
  const auto r = run_tool({ffmpeg, "-hide_banner", "-encoders"});
  if (!r || r->exit_code != 0) return std::nullopt;
  std::set<std::string> offered;
  for (const auto& line : lines_of(r->out)) {
    std::istringstream words(line);
    std::string a, b;
    // In the encoder listing the flags come first and the name second. Words picked up from
    // heading lines do no harm, since the set is only searched for profile names.
    if (words >> a >> b) offered.insert(b);
  }
  for (const auto& profile : proxy_encoder_profiles()) {
    if (!offered.count(profile.encoder)) continue;
    // A listed hardware encoder may have no device behind it: one test frame decides.
    std::vector<std::string> trial{
        ffmpeg, "-hide_banner", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=128x128:d=0.04", "-frames:v", "1",
        "-c:v", profile.encoder};
    // The profile's own options are part of the trial, so an encoder that rejects them is passed
    // over too. The null muxer discards the encoded frame, and no file is written.
    trial.insert(trial.end(), profile.video_args.begin(), profile.video_args.end());
    trial.insert(trial.end(), {"-f", "null", "-"});
    const auto t = run_tool(trial);
    if (t && t->exit_code == 0) return profile;
  }
  return std::nullopt;
}

std::optional<ProxyEncoderProfile> proxy_encoder(const fsys::path& app) {
  static std::once_flag once;
  static std::optional<ProxyEncoderProfile> chosen;
  // The first call's folder decides for the whole process, and later arguments are ignored. An
  // empty outcome is kept as well, so FFmpeg installed afterwards is not noticed here until a
  // restart.
  std::call_once(once, [&] { chosen = choose_proxy_encoder(tool_program(app, "ffmpeg")); });
  return chosen;
}

}  // namespace zorvela::runtime
