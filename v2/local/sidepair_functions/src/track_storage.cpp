/*
 * Buffers track rows as text, appends them in batches to a working file and publishes that file
 * under its final name. prepare_storage makes the folder, the sidecar and an empty working file;
 * track_storage_add then fills the buffer and triggers flush, and publish writes the rest and
 * hands the file over. Rows and tail live in the object's vectors until keep_lists_in moves them
 * to a holder, after which each access goes there. Two path layouts exist, chosen by whether both
 * project and video id are given, and writer and preparation have to choose alike.
 */
#include "sidepair_functions/track_storage.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/descriptor_io.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/path_id.h"
#include "base/read_error.h"
#include "base/track_paths.h"
#include "sidepair_functions/flags.h"

namespace zorvela::sidepair {

namespace stdfs = std::filesystem;

std::string TrackStorage::path_tracks(track_paths::kTracksFolder);

namespace {

// An empty id counts as absent.
bool truthy_id(const std::optional<std::string>& id) { return id && !id->empty(); }

// "123-abc" gives "123"; without a dash the whole ident is the folder name.
std::string v1_prefix(const std::string& ident) { return ident.substr(0, ident.find('-')); }

void check_ids(const std::string& ident, const std::optional<std::string>& project_id,
               const std::optional<std::string>& video_id, bool v2, const char* ident_what) {
  // v2 has to come from truthy_id on both ids, since they are dereferenced unchecked. The ident is
  // not tested in that case because it does not become part of the path.
  if (v2) {
    require_safe_path_component(*project_id, "project id");
    require_safe_path_component(*video_id, "video id");
  } else {
    require_safe_path_component(ident, ident_what);
  }
}

[[noreturn]] void throw_errno(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

// Appends data in one batch; on any failure the file is cut back to where it
// was, so a retry never leaves a torn or repeated batch behind.
void append_batch(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw_errno("cannot stat", path, err);
  }
  // The size before the write is the point to which a failed batch is cut back.
  const off_t start = st.st_size;
  // write_all gives 0 on success and otherwise the error code.
  if (const int err = fs::write_all(fd, data)) {
    if (::ftruncate(fd, start) != 0) {
      // Nothing more we can do; the error below still reaches the caller.
    }
    ::close(fd);
    throw_errno("cannot write", path, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    // A write error may show up as late as close, when the descriptor can no longer be used, so
    // the file is opened again just to cut it.
    if (int again = ::open(path.c_str(), O_WRONLY | O_CLOEXEC); again >= 0) {
      if (::ftruncate(again, start) != 0) {
      }
      ::close(again);
    }
    throw_errno("cannot write", path, err);
  }
}

// The system's own error on path, as Python's OSError words it.
[[noreturn]] void os_error(int code, const std::string& path) {
  throw fs::ReadError(fs::os_error_message(code, path), path, code);
}

void write_whole(const std::string& path, const std::string& data) {
  // Opening a stream sets errno on failure but does not reset it on success, so an old value could
  // otherwise be reported as the cause.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out && errno) os_error(errno, path);
  if (!out) throw std::runtime_error("cannot create " + path);
  out << data;
  // Closing flushes the stream's buffer, so the check after it also sees errors from the last
  // bytes.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The missing ancestors first, then the folder itself, failing as mkdir does
// on the first one it cannot make (a file in the folder's place: "File
// exists"), the way Python's os.makedirs reports it.
void make_dirs(const std::string& name) {
  stdfs::path p(name);
  // "a/b/" has an empty last part; without this step its parent would be "a/b" itself and not "a".
  if (p.filename().empty()) p = p.parent_path();
  const std::string head = p.parent_path().string();
  struct stat st {};
  if (!head.empty() && !p.filename().empty() && ::stat(head.c_str(), &st) != 0) {
    try {
      make_dirs(head);
    } catch (const fs::ReadError& e) {
      // An ancestor that appeared between stat and mkdir is no failure; the mkdir below decides
      // whether the folder can be made.
      if (e.code() != EEXIST) throw;
    }
  }
  if (::mkdir(name.c_str(), 0777) != 0) os_error(errno, name);
}

}  // namespace

// Rows a and b give 'a', 'b', and the comma at the end separates them from the batch on the next
// line of the file.
std::string serialize_track_records(const std::vector<std::string>& records) {
  if (records.empty()) return "";
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ", ";
    out += pyrepr::repr_str(records[i]);
  }
  out.push_back(',');
  return out;
}

TrackStorage::TrackStorage(std::string ident_, std::optional<std::string> project_id_,
                           std::optional<std::string> video_id_)
    : ident(std::move(ident_)), project_id(std::move(project_id_)), video_id(std::move(video_id_)) {
  // Runs after the ids are stored, because it reads them. A refused id throws here, so no object
  // comes into being, and a later change to path_tracks or the ids does not move these two paths.
  final_path_track = get_full_path_track();
  full_path_track = final_path_track + PARTIAL_TRACK_SUFFIX;
}

std::string TrackStorage::get_full_path_track() const {
  // One id alone is not enough and leads to the v1 layout.
  bool v2 = truthy_id(project_id) && truthy_id(video_id);
  check_ids(ident, project_id, video_id, v2, "track ident");
  std::string path;
  if (v2) {
    path = track_paths::track_file_in(path_tracks, *project_id, *video_id).string();
    std::cout << "[TrackStorage] Using v2 path format: " << path << std::endl;
  } else {
    path = track_paths::track_file_in(path_tracks, v1_prefix(ident), ident).string();
    std::cout << "[TrackStorage] Using v1 path format: " << path << std::endl;
  }
  return path;
}

void TrackStorage::track_storage_add(const pyrepr::Value& data) {
  trace("хранилище:", full_path_track);
  if (!data.is_dict()) throw std::invalid_argument("track row is not a mapping");
  auto position = [&](std::string_view raw_key, std::string_view key) -> pyrepr::Value {
    // A raw key that is present wins even if its value is None; the plain key is not tried then.
    if (const pyrepr::Value* raw = data.find(raw_key)) return *raw;
    if (const pyrepr::Value* v = data.find(key)) return *v;
    return pyrepr::Value();
  };
  pyrepr::Value x = position("raw_x", "x");
  pyrepr::Value y = position("raw_y", "y");
  // The text is made now, so later changes to the caller's mapping do not reach the buffered row.
  std::string text = pyrepr::repr(data);
  if (lists_) lists_->append_row(text);
  else track_coords_frame.push_back(std::move(text));
  const pyrepr::Value* valid = data.find("kinematics_valid");
  // Each row is buffered, but the tail takes just those marked valid with both coordinates
  // present.
  if (valid && pyrepr::truthy(*valid) && !x.is_none() && !y.is_none()) {
    if (lists_) lists_->append_tail(x, y);
    else track_coords_tail.emplace_back(std::move(x), std::move(y));
  }
  // The eleventh row triggers the write. If that fails, the rows stay buffered and the next add
  // tries again.
  if (row_count() > 10) flush();
}

void TrackStorage::flush() {
  if (row_count() == 0) return;
  stdfs::path parent = stdfs::path(full_path_track).parent_path();
  if (!parent.empty()) stdfs::create_directories(parent);
  append_batch(full_path_track, (lists_ ? lists_->batch_text() : serialize_track_records(track_coords_frame)) + "\n");
  // Comes after the append, which throws on failure, so rows are not dropped before they are
  // written. The tail is left alone.
  track_storage_clear();
}

void TrackStorage::tail_storage_clear() {
  if (lists_) lists_->clear_tail();
  else track_coords_tail.clear();
}

void TrackStorage::track_storage_clear() {
  if (lists_) lists_->clear_rows();
  else track_coords_frame.clear();
}

void TrackStorage::keep_lists_in(std::shared_ptr<TrackStorageLists> lists) {
  if (lists_) return;  // the first holder keeps them
  lists_ = std::move(lists);
  // Rows and pairs are handed over in their old order before the vectors are emptied.
  for (const std::string& row : track_coords_frame) lists_->append_row(row);
  for (const auto& [x, y] : track_coords_tail) lists_->append_tail(x, y);
  track_coords_frame.clear();
  track_coords_tail.clear();
}

std::optional<std::string> TrackStorage::publish() {
  // Writes the rows of an unfinished batch; without it up to ten rows would be absent from the
  // published track.
  flush();
  std::error_code ec;
  // No working file means there is nothing to publish, and published stays as it was.
  if (!stdfs::exists(full_path_track, ec)) return std::nullopt;
  stdfs::path parent = stdfs::path(final_path_track).parent_path();
  if (!parent.empty()) stdfs::create_directories(parent);
  track_paths::publish_partial(full_path_track, final_path_track);
  published = true;
  return stdfs::path(final_path_track).make_preferred().string();
}

std::vector<TailPair> TrackStorage::track_storage_get_tail() const {
  if (lists_) return lists_->newest_tail(40);
  std::size_t n = track_coords_tail.size();
  // With 45 pairs held the copy starts at 5 and returns the newest 40, oldest first.
  std::size_t from = n > 40 ? n - 40 : 0;
  return {track_coords_tail.begin() + static_cast<std::ptrdiff_t>(from), track_coords_tail.end()};
}

std::string prepare_storage(const std::string& clientInfo, const std::string& path_tracks,
                            const std::string& video_ident, const std::optional<std::string>& project_id,
                            const std::optional<std::string>& video_id) {
  // The same rule as in get_full_path_track; if the two differed, the writer would append to
  // another file than the one prepared here.
  bool v2 = truthy_id(project_id) && truthy_id(video_id);
  check_ids(video_ident, project_id, video_id, v2, "video ident");
  std::string folder, name;
  if (v2) {
    folder = path_tracks + "/" + *project_id;
    name = *video_id;
  } else {
    folder = path_tracks + "/" + v1_prefix(video_ident);
    name = video_ident;
  }
  std::string data_path = folder + "/" + name + ".data";
  std::string track_path = track_paths::track_file_at(folder, name).string();
  // make_dirs fails on a folder that already exists, so it is called just for a missing one.
  if (!stdfs::is_directory(folder)) make_dirs(folder);
  std::cout << "[prepare_storage] Using " << (v2 ? "v2" : "v1") << " format: " << track_path << std::endl;
  std::string partial = track_path + PARTIAL_TRACK_SUFFIX;
  // Clears what an earlier run with the same name left behind. A track already published under the
  // final name is not touched.
  for (const std::string& stale : {data_path, partial}) {
    // A failed removal needs no report here, since write_whole below truncates the file or throws.
    std::error_code ignored;
    stdfs::remove(stale, ignored);
  }
  write_whole(data_path, clientInfo);
  // The empty working file lets publish succeed for a run that recorded no rows.
  write_whole(partial, "");
  return video_ident;
}

std::string get_unic_ident(const std::string& clientInfo, const std::string& path_tracks) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  std::uniform_real_distribution<double> seed_dist(99.0, 999.0);
  while (true) {
    // Cutting off the fraction gives whole numbers from 99 to 998, used both as folder name and as
    // the part before the dash.
    long seed = static_cast<long>(seed_dist(gen));
    std::string ident = std::to_string(seed) + "-" + uuid4();
    std::string folder = path_tracks + "/" + std::to_string(seed);
    // Makes one level, so path_tracks itself has to exist.
    if (!stdfs::is_directory(folder)) stdfs::create_directory(folder);
    std::string data_path = folder + "/" + ident + ".data";
    std::string track_path = track_paths::track_file_at(folder, ident).string();
    // If the sidecar exists already, the loop draws a new number and a new uuid.
    if (!stdfs::exists(data_path)) {
      write_whole(data_path, clientInfo);
      // Creates the track directly under its final name, without the ".partial" step.
      write_whole(track_path, "");
      return ident;
    }
  }
}

}  // namespace zorvela::sidepair
