#include "local_store/playback.h"

#include <mutex>

#include "app_identity/app_identity.h"
#include "base/time.h"
#include "local_store/data_files.h"
#include "local_store/groups.h"
#include "local_store/videos.h"
#include "records/codec.h"

namespace zorvela::store {

namespace stdfs = std::filesystem;

namespace {
stdfs::path canonical_or_self(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p : c;
}
std::string trim_ws(const std::string& s) {
  auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\n\r\f\v");
  return s.substr(b, e - b + 1);
}
std::mutex g_playback_meta_mutex;
}  // namespace

stdfs::path application_proxy_folder(const std::string& project_id, const std::string& group_id) {
  require_plain_name(project_id, "project id");
  require_plain_name(group_id, "group id");
  auto app = app::app_data_dir();
  if (!app) throw StoreError("app_data_dir: unknown path");
  return *app / "zorvela" / "playback-proxies" / project_id / group_id;
}

stdfs::path application_proxy_path(const std::string& project_id, const std::string& group_id,
                                   const std::string& video_id, const std::string& extension) {
  require_plain_name(video_id, "video id");
  return application_proxy_folder(project_id, group_id) / (video_id + "." + extension);
}

stdfs::path project_proxy_path(const stdfs::path& project_folder, const std::string& group_id,
                               const std::string& video_id) {
  require_plain_name(group_id, "group id");
  require_plain_name(video_id, "video id");
  return project_folder / ".zorvela" / "playback-proxies" / group_id / (video_id + ".mp4");
}

bool is_inside_application_data(const stdfs::path& path) {
  auto app = app::app_data_dir();
  if (!app) return false;
  stdfs::path root = canonical_or_self(*app), p = canonical_or_self(path);
  auto ri = root.begin(), pi = p.begin();
  for (; ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

void remove_video_proxies(const stdfs::path& project_folder, const std::string& project_id,
                          const std::string& group_id, const std::string& video_id) {
  std::error_code ec;
  try {
    stdfs::remove(project_proxy_path(project_folder, group_id, video_id), ec);
  } catch (const StoreError&) {
  }
  for (const char* ext : {"mp4", "webm"}) {
    try {
      stdfs::remove(application_proxy_path(project_id, group_id, video_id, ext), ec);
    } catch (const StoreError&) {
    }
  }
}

void update_video_playback(const stdfs::path& project_folder, const std::string& group_id, const std::string& video_id,
                           const std::string& status, const std::optional<std::string>& proxy_path,
                           const std::optional<std::string>& error) {
  stdfs::path path = video_meta_path(project_folder, group_id, video_id);
  std::lock_guard<std::mutex> lock(g_playback_meta_mutex);
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return;
  records::VideoMeta meta = read_video_meta(path);
  meta.playback_status = status;
  if (proxy_path) {
    meta.playback_path = *proxy_path;
    meta.playback_created_at = store_now();
  } else {
    meta.playback_path.reset();
    meta.playback_created_at.reset();
  }
  std::string trimmed = error ? trim_ws(*error) : std::string();
  if (trimmed.empty()) meta.playback_error.reset();
  else meta.playback_error = trimmed;
  write_file_atomic(path, records::serialize_video_meta(meta));
}

}  // namespace zorvela::store
