/*
 * Saves the worker state and other files by writing a temporary file beside the target and
 * renaming it, so a reader does not see half-written content. State is flushed to disk before the
 * rename. write_file_atomically also moves an existing file to a backup first, which leaves a
 * short gap without a target; restore_interrupted_replacement closes that gap after a crash.
 */
#include "worker/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/descriptor_io.h"
#include "base/digest.h"
#include "worker/error.h"

namespace zorvela::worker {

namespace stdfs = std::filesystem;

namespace {

std::atomic<ReplacementObserver> g_observer{nullptr};

}  // namespace

void write_whole_file(const std::string& path, std::string_view data, mode_t mode, bool flush) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw error_from_io(errno);
  if (int code = fs::write_all(fd, data)) {
    ::close(fd);
    throw error_from_io(code);
  }
  if (flush && ::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    throw error_from_io(code);
  }
  // Some file systems report a failed write as late as close, so its result counts as well.
  if (::close(fd) != 0) throw error_from_io(errno);
}

void write_replacement(const std::string& temp, const std::string& target, std::string_view data, mode_t mode,
                       bool flush) {
  // A failed write or rename leaves the temporary file where it is.
  write_whole_file(temp, data, mode, flush);
  // rename replaces the target in one step but works just within one file system, so temp must be
  // on the same one as target.
  if (::rename(temp.c_str(), target.c_str()) != 0) throw error_from_io(errno);
}

namespace {

bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Directories, devices and the like count as unreadable, so the caller goes on to write.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// Accepts the 8-4-4-4-12 form with lowercase hex digits; the hyphens sit at offsets 8, 13, 18 and
// 23.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string serialize_persisted_state(const PersistedState& state) { return records::to_compact_text(state); }

void save_persisted_state(const std::string& data_root, const PersistedState& state) {
  const std::string text = serialize_persisted_state(state);
  // A fresh name for each save keeps two saves from writing into the same temporary file.
  const std::string temp = (stdfs::path(data_root) / ("state." + uuid4() + ".partial")).string();
  const std::string target = (stdfs::path(data_root) / "state.json").string();
  write_replacement(temp, target, text, 0600, true);
}

PersistedState parse_persisted_state(std::string_view bytes) {
  return records::from_text<PersistedState>(bytes, json::StrictLexer::kDefaultMaxDepth, false,
                                            json::KeyFault::KeyMustBeAString);
}

// "d/cert.pem" with "x.partial" becomes "d/cert.x.partial". A name without a dot, or with just a
// leading one, is extended instead: ".env" becomes ".env.x.partial".
std::string replaced_extension(const std::string& path, std::string_view text) {
  stdfs::path p(path);
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) name += ".";
  else name.erase(dot + 1);
  name += text;
  return (p.parent_path() / name).string();
}

void write_file_atomically(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string current;
  // Equal content returns early, leaving the file and its timestamps untouched; mode is not
  // applied then.
  if (read_whole(path, current) && current == bytes) return;
  const std::string temp = replaced_extension(path, uuid4() + ".partial");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    write_replacement(temp, path, bytes, mode, false);
    return;
  }
  // The new content is complete before the old file is moved, so a failed write leaves the target
  // in place.
  write_whole_file(temp, bytes, mode, false);
  const std::string backup = replaced_extension(path, uuid4() + ".backup");
  if (::rename(path.c_str(), backup.c_str()) != 0) throw error_from_io(errno);
  // Called while path does not exist, between the two renames.
  if (auto o = g_observer.load()) o("backup_made");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Kept before the backup is moved back, since that rename may change errno.
    int code = errno;
    (void)::rename(backup.c_str(), path.c_str());
    throw error_from_io(code);
  }
  (void)::unlink(backup.c_str());
}

bool restore_interrupted_replacement(const std::string& path) {
  struct stat st {};
  // Goes on just when the path is truly absent. lstat does not follow links, so a dangling symlink
  // counts as present.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  stdfs::path p(path);
  // The backup's name is the target's with its extension replaced by "<uuid>.backup".
  const std::string stem_dot = stdfs::path(replaced_extension(path, "")).filename().string();
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(p.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    const std::string_view suffix = ".backup";
    // For "cert.pem" the length must be 5 + 36 + 7 = 48. Checking it first keeps the offsets below
    // within the name.
    if (name.size() != stem_dot.size() + 36 + suffix.size()) continue;
    if (name.compare(0, stem_dot.size(), stem_dot) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (!is_uuid_text(std::string_view(name).substr(stem_dot.size(), 36))) continue;
    if (!entry.is_regular_file(ec)) continue;
    found.push_back(entry.path().string());
  }
  // With several backups there is no telling which one is current, so none is restored. An
  // unreadable directory ends here too, with nothing found.
  if (found.size() != 1) return false;
  return ::rename(found[0].c_str(), path.c_str()) == 0;
}

void set_replacement_observer(ReplacementObserver observer) { g_observer.store(observer); }

}  // namespace zorvela::worker
