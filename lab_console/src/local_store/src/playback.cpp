/*
 * Decides how a video can be played and, where needed, has FFmpeg make a playable copy on a
 * background thread. prepare_video_playback looks for an existing copy, then at the source itself,
 * then starts a conversion, and reports the outcome as a status that also goes into the video's
 * metadata file. A key in g_queue marks a video from admission until its conversion ends, so a
 * second request is answered with "preparing". The queue and the running count share one mutex,
 * and wait_for_playback_conversions sleeps until both are empty.
 */
#include "local_store/playback.h"
#include "meta_file_lock.h"
#include "store_util.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "dependency_manager/media_toolchain.h"
#include "local_store/data_files.h"
#include "local_store/groups.h"
#include "local_store/relative_files.h"
#include "local_store/videos.h"
#include "records/codec.h"

namespace zorvela::store {

using namespace detail;

namespace stdfs = std::filesystem;

// The ids become folder names, so each must be one plain name. An unknown data folder throws
// StoreError, which the callers that can do without this location catch.
stdfs::path application_proxy_folder(const std::string& project_id, const std::string& group_id) {
  require_plain_name(project_id, "project id");
  require_plain_name(group_id, "group id");
  if (app::user_data_root().empty()) throw StoreError("app_data_dir: unknown path");
  return app::app_data_dir() / "zorvela" / "playback-proxies" / project_id / group_id;
}

// Video v1 of group g1 in project p1 with "webm" ends in playback-proxies/p1/g1/v1.webm. The
// extension is not checked, so it has to come from the program and not from input.
stdfs::path application_proxy_path(const std::string& project_id, const std::string& group_id,
                                   const std::string& video_id, const std::string& extension) {
  require_plain_name(video_id, "video id");
  return application_proxy_folder(project_id, group_id) / (video_id + "." + extension);
}

// The place for a copy inside the project itself. The code here looks there and deletes there,
// while new conversions go to the application folder.
stdfs::path project_proxy_path(const stdfs::path& project_folder, const std::string& group_id,
                               const std::string& video_id) {
  require_plain_name(group_id, "group id");
  require_plain_name(video_id, "video id");
  return project_folder / ".zorvela" / "playback-proxies" / group_id / (video_id + ".mp4");
}

// Compares whole path components, not characters, so /data/app2 does not count as inside
// /data/app. The folder itself does count as inside.
bool is_inside_application_data(const stdfs::path& path) {
  if (app::user_data_root().empty()) return false;
  stdfs::path root = canonical_or_self(app::app_data_dir()), p = canonical_or_self(path);
  auto ri = root.begin(), pi = p.begin();
  for (; ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

// Each deletion stands alone, so a failure at one location does not keep the others from being
// tried. A file that does not exist is no error either.
void remove_video_proxies(const stdfs::path& project_folder, const std::string& project_id, const std::string& group_id,
                          const std::string& video_id) {
  std::error_code ec;
  try {
    stdfs::remove(project_proxy_path(project_folder, group_id, video_id), ec);
  } catch (const StoreError&) {
  }
  // The container depended on the encoder chosen at the time, so both possible names are tried.
  for (const char* ext : {"mp4", "webm"}) {
    try {
      stdfs::remove(application_proxy_path(project_id, group_id, video_id, ext), ec);
    } catch (const StoreError&) {
    }
  }
}

// Reads, changes and rewrites the metadata under the file's lock, which is held until return.
// Without it, an edit saved between the read and the write would be lost.
void update_video_playback(const stdfs::path& project_folder, const std::string& group_id, const std::string& video_id,
                           const std::string& status, const std::optional<std::string>& proxy_path,
                           const std::optional<std::string>& error) {
  stdfs::path path = video_meta_path(project_folder, group_id, video_id);
  MetaFileLock lock(path);
  std::error_code ec;
  // Checked with the lock held, so a video deleted in the meantime does not get its metadata file
  // back through the write below.
  if (!stdfs::is_regular_file(path, ec)) return;
  records::VideoMeta meta = read_video_meta(path);
  meta.playback_status = status;
  // Path and time are set together or cleared together, so a time never remains without its path.
  if (proxy_path) {
    meta.playback_path = *proxy_path;
    meta.playback_created_at = store_now();
  } else {
    meta.playback_path.reset();
    meta.playback_created_at.reset();
  }
  // A blank message counts as none and clears the one from an earlier attempt.
  std::string trimmed = error ? std::string(text::trim_unicode(*error)) : std::string();
  if (trimmed.empty()) meta.playback_error.reset();
  else meta.playback_error = trimmed;
  write_file_atomic(path, records::serialize_video_meta(meta));
}

namespace {

// At most one conversion per video; conversions of different videos run side by side.
std::mutex g_queue_mutex;
std::condition_variable g_queue_cv;
// Keys have the form project/group/video. Insertion is the admission test, and whoever inserted a
// key must see to its removal on each way out.
std::set<std::string> g_queue;
// Counts threads inside run_playback_conversion. The key goes into g_queue before the thread
// starts, so the time before this count rises is covered too.
int g_running = 0;

// An empty file does not count as a copy.
bool is_proxy(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec) && stdfs::file_size(p, ec) > 0;
}

// Recording is best effort: a metadata file that cannot be written must not change the playback
// answer, nor let an exception escape from the detached thread.
void record(const stdfs::path& project, const std::string& group_id, const std::string& video_id,
            const std::string& status, const std::optional<std::string>& path,
            const std::optional<std::string>& error) {
  try {
    update_video_playback(project, group_id, video_id, status, path, error);
  } catch (const std::exception&) {
  }
}

// For the ways out on which no conversion thread has taken over the key.
void release_key(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  g_queue.erase(key);
  g_queue_cv.notify_all();
}

// Takes its arguments by value because the thread is detached and may outlive the call that
// started it.
void run_playback_conversion(std::string ffmpeg, std::string source, stdfs::path output,
                             runtime::ProxyEncoderProfile profile, stdfs::path project, std::string group_id,
                             std::string video_id, std::string key) {
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    ++g_running;
  }
  std::optional<std::string> failure;
  std::error_code ec;
  stdfs::create_directories(output.parent_path(), ec);
  if (ec) failure = os_text(ec);
  stdfs::path tmp = output;
  // v1.mp4 is first written as v1.tmp.mp4. The container stays the last suffix, from which FFmpeg
  // picks the format, and a half-written file never stands under the name that
  // prepare_video_playback looks for.
  tmp.replace_extension("tmp." + profile.container);
  if (!failure) {
    stdfs::remove(tmp, ec);
    proc::SpawnOptions o;
    // The first video stream is required. The question mark makes the audio stream optional, so a
    // silent video converts as well.
    o.argv = {ffmpeg, "-hide_banner", "-y", "-i", source, "-map", "0:v:0", "-map", "0:a:0?"};
    if (!profile.audio_codec.empty()) o.argv.insert(o.argv.end(), {"-c:a", profile.audio_codec, "-b:a", "128k"});
    else o.argv.push_back("-an");
    o.argv.insert(o.argv.end(), {"-c:v", profile.encoder});
    o.argv.insert(o.argv.end(), profile.video_args.begin(), profile.video_args.end());
    // This pixel format halves the colour planes in both directions and needs even sides: 641 by
    // 361 becomes 640 by 360.
    o.argv.insert(o.argv.end(), {"-pix_fmt", "yuv420p", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2"});
    if (profile.container == "mp4") o.argv.insert(o.argv.end(), {"-movflags", "+faststart"});
    o.argv.push_back(tmp.string());
    try {
      auto r = proc::run(o);
      if (r.exit_code != 0) {
        stdfs::remove(tmp, ec);
        // FFmpeg writes its log to stderr, so stdout is used only when that is empty.
        std::string tail = output_tail_text(r.err);
        if (tail.empty()) tail = output_tail_text(r.out);
        failure = "FFmpeg could not convert this video: " + tail;
      } else {
        // Whatever stands at the proxy path but a folder gives way.
        if (!stdfs::is_directory(output, ec)) stdfs::remove(output, ec);
        stdfs::rename(tmp, output, ec);
        if (ec) failure = os_text(ec);
      }
    } catch (const std::exception& e) {
      failure = std::string("FFmpeg could not be started (") + e.what() +
                "). Install the video toolchain from the project settings to play this format.";
    }
  }
  // The final status is recorded before the key is released, so a waiter that wakes up finds the
  // metadata already written.
  if (failure) record(project, group_id, video_id, "failed", std::nullopt, failure);
  else record(project, group_id, video_id, "ready", output.string(), std::nullopt);
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    --g_running;
    g_queue.erase(key);
  }
  g_queue_cv.notify_all();
}

}  // namespace

PlaybackPreparation prepare_video_playback(const LocalStore& store, const std::string& project_id,
                                           const std::string& group_id, const std::string& video_id,
                                           const std::string& source_path) {
  require_plain_name(project_id, "project id");
  require_plain_name(group_id, "group id");
  require_plain_name(video_id, "video id");
  auto project_opt = project_path_by_id(store, project_id);
  if (!project_opt) throw StoreError("project not found");
  stdfs::path project = *project_opt;
  std::error_code ec;
  if (!stdfs::is_regular_file(source_path, ec)) {
    std::string text = "Source video does not exist: " + source_path;
    record(project, group_id, video_id, "failed", std::nullopt, text);
    throw StoreError(text);
  }
  std::vector<stdfs::path> candidates;
  // Without a known data folder the list stays empty and the search goes on with the project's own
  // copy.
  try {
    candidates.push_back(application_proxy_path(project_id, group_id, video_id, "mp4"));
    candidates.push_back(application_proxy_path(project_id, group_id, video_id, "webm"));
  } catch (const StoreError&) {
  }
  for (const auto& c : candidates)
    if (is_proxy(c)) {
      record(project, group_id, video_id, "ready", c.string(), std::nullopt);
      return {c.string(), "ready"};
    }
  stdfs::path project_proxy = project_proxy_path(project, group_id, video_id);
  if (is_proxy(project_proxy) && is_inside_application_data(project_proxy)) {
    record(project, group_id, video_id, "ready", project_proxy.string(), std::nullopt);
    return {project_proxy.string(), "ready"};
  }
  stdfs::path app_folder = runtime::application_folder();
  bool inside_app = is_inside_application_data(source_path);
  if (inside_app && runtime::is_player_container(source_path)) {
    auto codecs = runtime::probe_video_ffprobe(app_folder, source_path);
    // A probe without any result leaves the decision to the container. A probe that finds no video
    // codec does not pass.
    bool plays = !codecs || (codecs->video_codec && runtime::is_player_codec(*codecs->video_codec));
    if (plays) {
      record(project, group_id, video_id, "native", std::nullopt, std::nullopt);
      return {std::nullopt, "native"};
    }
  }
  std::string key = project_id + "/" + group_id + "/" + video_id;
  {
    std::lock_guard<std::mutex> lock(g_queue_mutex);
    // A key already present means a conversion is under way, so the metadata is left to that one.
    if (!g_queue.insert(key).second) return {std::nullopt, "preparing"};
  }
  std::string reason;
  if (inside_app) reason = runtime::playback_issue(app_folder, source_path).value_or(kDefaultPlaybackReason);
  else reason = "This video is stored outside the Zorvela data folder, so a playable copy is made first.";
  auto profile = runtime::proxy_encoder(app_folder);
  auto status = runtime::ffmpeg_status(app_folder);
  if (status.ffmpeg_available && profile) {
    // Written before the thread starts. Afterwards it could overwrite the "ready" or "failed" of a
    // quick conversion.
    record(project, group_id, video_id, "preparing", std::nullopt, reason);
    stdfs::path output;
    try {
      output = application_proxy_path(project_id, group_id, video_id, profile->container);
    } catch (const StoreError&) {
      release_key(key);
      throw;
    }
    // If the thread cannot be started, nobody else would release the key, and the video would be
    // reported as "preparing" from then on.
    try {
      std::thread(run_playback_conversion, runtime::tool_program(app_folder, "ffmpeg"), source_path, output, *profile,
                  project, group_id, video_id, key)
          .detach();
    } catch (const std::exception& e) {
      release_key(key);
      record(project, group_id, video_id, "failed", std::nullopt,
             std::string("FFmpeg could not be started (") + e.what() + ").");
      throw StoreError(e.what());
    }
    return {std::nullopt, "preparing"};
  }
  release_key(key);
  record(project, group_id, video_id, "toolchain_missing", std::nullopt,
         reason + " FFmpeg is required to convert it and is not installed yet.");
  return {std::nullopt, "toolchain_missing"};
}

// The condition is tested under the mutex on each wake-up. Requests admitted during the wait
// prolong it.
void wait_for_playback_conversions() {
  std::unique_lock<std::mutex> lock(g_queue_mutex);
  g_queue_cv.wait(lock, [] { return g_queue.empty() && g_running == 0; });
}

}  // namespace zorvela::store
