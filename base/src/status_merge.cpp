#include "base/status_merge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/atomic_file.h"
#include "base/pytype.h"
#include "base/pyvalue.h"
#include "base/whole_number.h"

namespace zorvela::status {

std::mutex& merge_lock() {
  static std::mutex lock;
  return lock;
}

json::WriteOptions status_write_options() {
  json::WriteOptions o = json::indented(2, false);
  o.non_finite = json::NonFinite::Null;
  return o;
}

void update_object(json::Value& target, const json::Value& updates) {
  if (!target.is_object()) throw NoUpdateError("'" + py::type_name(target) + "' object has no attribute 'update'");
  if (!updates.is_object()) throw std::runtime_error("update value is not an object");
  for (auto it = updates.begin(); it != updates.end(); ++it) target[it.key()] = it.value();
}

namespace {

json::Value read_record(const std::string& path, bool& missing) {
  std::error_code ec;
  missing = !std::filesystem::exists(path, ec);
  if (missing) return json::Value::object();
  try {
    // An int past 64 bits keeps its digits, as json.load reads it.
    return json::loads_whole(fs::read_file(path));
  } catch (const std::exception&) {
    // A torn or foreign file counts as an empty record; the next write repairs it.
    return json::Value::object();
  }
}

}  // namespace

// Writers in other processes (the tracker child) take the same lock on the
// file's folder, so a merge never overwrites keys stored between its read and
// its rename. A folder lock leaves no lock file among the job's files.
FileMergeLock::FileMergeLock(const std::string& path) : guard_(merge_lock()) {
  const auto folder = std::filesystem::path(path).parent_path();
  folder_fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd_ < 0) return;  // no folder yet: nobody else can be merging into it
  while (::flock(folder_fd_, LOCK_EX) < 0 && errno == EINTR) {
  }
}

FileMergeLock::~FileMergeLock() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

bool merge_json_file_if(const std::string& path, const std::function<bool(json::Value& record)>& edit,
                        const MergeOptions& options) {
  FileMergeLock lock(path);
  auto parent = std::filesystem::path(path).parent_path();
  json::Value record = json::Value::object();
  bool missing = false;
  if (options.merge || options.require_existing) {
    json::Value current = read_record(path, missing);
    if (missing && options.require_existing) return false;
    if (options.merge) record = std::move(current);
  }
  if (!record.is_object() && (options.non_object_as_empty || (options.falsy_as_empty && !py::truthy(record))))
    record = json::Value::object();
  if (!record.is_object()) throw NoUpdateError("'" + py::type_name(record) + "' object has no attribute 'update'");
  if (!edit(record)) return false;
  std::string text = json::dumps(record, options.write);
  if (!parent.empty()) std::filesystem::create_directories(parent);
  // A rename over the path, as the other writers of the file do: a link there
  // is replaced, never the file it points to (outside the folder we lock).
  fs::atomic_write(path, text, {.temp_name = "", .fsync = options.fsync, .replace_link = true});
  return true;
}

bool merge_json_file(const std::string& path, const std::function<void(json::Value& record)>& edit,
                     const MergeOptions& options) {
  return merge_json_file_if(
      path,
      [&](json::Value& record) {
        edit(record);
        return true;
      },
      options);
}

bool merge_keys(const std::string& path, const json::Value& updates, const MergeOptions& options) {
  return merge_json_file(
      path, [&](json::Value& record) { update_object(record, updates); }, options);
}

}  // namespace zorvela::status
