/*
 * Prepares a ZebraZoom run and finds its files afterwards. _prepare_runtime_config copies the
 * source config, fills in output folder, pixel size and frame rate, and writes the copy beside the
 * track, leaving the source untouched. _build_output_prefix and _latest_matching_file then locate
 * results by name and age. The remaining functions read file status and video properties, where a
 * video that can't be opened gives an absent result, but a failed status read in _file_metadata
 * throws.
 */
#include "freeswim_bridge/run_config.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <opencv2/videoio.hpp>

#include "base/rounding.h"
#include "base/time.h"
#include "freeswim_bridge/helpers.h"

namespace zorvela::freeswim_bridge {

namespace {

struct stat stat_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::filesystem::filesystem_error("cannot read the file's status", path,
                                            std::error_code(errno, std::generic_category()));
  return st;
}

// datetime.fromtimestamp(st_mtime, timezone.utc): the float stamp, its
// fraction rounded to microseconds half to even.
time::Clock::time_point mtime_point(const struct stat& st) {
  // Goes through a double on purpose: its rounding must equal that of Python's float st_mtime, or
  // the last microsecond digits could differ.
  const double t = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  double whole;
  double frac = std::modf(t, &whole);
  double us = std::nearbyint(frac * 1e6);
  // Rounding can reach a full second: a fraction of 0.9999997 becomes 1000000 microseconds, which
  // is carried over as 0 and one more second.
  if (us >= 1e6) {
    us -= 1e6;
    whole += 1;
  } else if (us < 0) {
    // modf gives a negative fraction for times before 1970. For -0.25, -250000 becomes 750000 and
    // the whole part goes from 0 to -1.
    us += 1e6;
    whole -= 1;
  }
  return time::Clock::time_point{} + std::chrono::seconds(static_cast<std::int64_t>(whole)) +
         std::chrono::microseconds(static_cast<std::int64_t>(us));
}

// Decides whether a config value is kept. Numeric text such as "25" is not a number here, so the
// caller replaces it, while true counts as positive.
bool positive_number(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() > 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > 0;
  if (v.is_number_float()) return v.get<double>() > 0;  // NaN is not, infinity is
  return false;
}

}  // namespace

json::Value _file_metadata(const std::filesystem::path& path) {
  const struct stat st = stat_of(path);
  json::Value out = json::Value::object();
  out["path"] = path.string();
  out["size_bytes"] = static_cast<std::int64_t>(st.st_size);
  out["modified_at"] = time::utc_iso_python(mtime_point(st));
  return out;
}

std::string video_stem(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "a.b.mp4" gives "a.b", while ".clip" and "clip." are returned whole because a dot at either
  // end starts no suffix.
  if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return name;
  return name.substr(0, dot);
}

std::filesystem::path _build_output_prefix(const std::filesystem::path& video_path,
                                           const std::optional<std::string>& output_root_dir) {
  const std::string stem = video_stem(video_path);
  if (output_root_dir && !output_root_dir->empty()) return std::filesystem::path(*output_root_dir) / stem;
  return video_path.parent_path() / "ZZoutput" / stem;
}

PreparedRun _prepare_runtime_config(const std::filesystem::path& source_config_path,
                                    const std::filesystem::path& video_path, const std::filesystem::path& track_dir,
                                    const std::string& video_id, const std::string& run_token,
                                    const std::optional<std::string>& output_root_dir) {
  json::Value config = _read_json_file(source_config_path);
  // _read_json_file answers null for a missing file as well, so that case ends here too.
  if (!config.is_object()) throw std::runtime_error("Failed to parse fish pose config: " + source_config_path.string());
  // contains is asked first because operator[] on a mutable object would add the missing key as
  // null, and it would end up in the written config.
  const auto configured = _normalize_text(config.contains("outputFolder") ? config["outputFolder"] : json::Value());
  std::filesystem::path base;
  // The caller's folder comes first, then the config's own, then one beside the track. Whichever
  // wins, video_id and run_token are added below it, so runs with different tokens don't share a
  // folder.
  if (output_root_dir && !output_root_dir->empty()) base = *output_root_dir;
  else if (configured) base = *configured;
  else base = track_dir / "ZZoutput";
  PreparedRun run;
  run.effective_output_root_dir = (base / video_id / run_token).string();
  std::filesystem::create_directories(run.effective_output_root_dir);
  config["outputFolder"] = run.effective_output_root_dir;
  // Set whatever the source config says.
  config["storeH5"] = 1;
  if (!positive_number(config.contains("videoPixelSize") ? config["videoPixelSize"] : json::Value()))
    config["videoPixelSize"] = 1.0;
  run.detected_video_fps = _read_video_fps(video_path);
  // The detected rate only fills a gap; a positive configured rate stays. It is rounded to four
  // places, so 29.97002997 is stored as 29.97. If detection fails too, videoFPS is left as it was.
  if (run.detected_video_fps && !positive_number(config.contains("videoFPS") ? config["videoFPS"] : json::Value()))
    config["videoFPS"] = round_half_even(*run.detected_video_fps, 4);
  // The name carries no run token, so a later run for the same video and track folder replaces
  // this file.
  run.runtime_config_path = track_dir / (video_id + ".zebrazoom.runtime-config.json");
  _write_json_file(run.runtime_config_path, config);
  run.config = std::move(config);
  return run;
}

std::vector<std::filesystem::path> glob_paths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::filesystem::path> out;
  // GLOB_NOESCAPE keeps a backslash in a path literal. No match is reported as an error code and
  // simply gives an empty list.
  if (::glob(pattern.c_str(), GLOB_NOESCAPE, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

std::optional<std::filesystem::path> _latest_matching_file(const std::filesystem::path& prefix,
                                                           const std::vector<std::string>& suffixes) {
  struct Candidate {
    std::filesystem::path path;
    struct timespec mtime;
  };
  std::vector<Candidate> candidates;
  for (const auto& suffix : suffixes) {
    for (auto& p : glob_paths(prefix.string() + "*" + suffix)) {
      struct stat st {};
      // stat follows links, so the age compared is that of the target.
      if (::stat(p.c_str(), &st) != 0) continue;  // dangling link or gone since the listing
      candidates.push_back({std::move(p), st.st_mtim});
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Newest first, comparing seconds and then nanoseconds as integers to lose no precision. The
  // sort is stable, so files of equal age keep the order of suffixes, then that of the glob
  // listing.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    return a.mtime.tv_nsec > b.mtime.tv_nsec;
  });
  return candidates.front().path;
}

std::optional<double> _read_video_fps(const std::filesystem::path& video_path) {
  cv::VideoCapture cap(video_path.string());
  if (!cap.isOpened()) return std::nullopt;
  const double fps = cap.get(cv::CAP_PROP_FPS);
  cap.release();
  // Written as a negation so that NaN is refused along with zero and negative rates.
  if (!(fps > 0)) return std::nullopt;
  return fps;
}

std::optional<VideoInfo> _read_video_info(const std::filesystem::path& video_path) {
  cv::VideoCapture cap(video_path.string());
  if (!cap.isOpened()) return std::nullopt;
  const double fps = cap.get(cv::CAP_PROP_FPS);
  // NaN and infinity become 0 before the cast, which would be undefined for them. Width or height
  // then fails the check below.
  auto as_int = [](double v) { return std::isfinite(v) ? static_cast<std::int64_t>(v) : std::int64_t{0}; };
  // Unlike _read_video_fps, an unusable rate falls back to 30 here, so a caller can't tell it from
  // a real 30.
  VideoInfo info{fps > 0 ? fps : 30.0, as_int(cap.get(cv::CAP_PROP_FRAME_WIDTH)),
                 as_int(cap.get(cv::CAP_PROP_FRAME_HEIGHT)), as_int(cap.get(cv::CAP_PROP_FRAME_COUNT))};
  cap.release();
  // Only the picture size decides; a frame count of zero is passed on as it is.
  if (info.width <= 0 || info.height <= 0) return std::nullopt;
  return info;
}

}  // namespace zorvela::freeswim_bridge
