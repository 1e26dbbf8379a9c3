/*
 * Converts project, group and video metadata to and from JSON text, and reads group and video
 * files from disk. The file readers load the text with read_text_file and pass it to the matching
 * parser, so both file errors and decode errors reach the caller as exceptions.
 */
#include "records/project.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/utf8.h"

namespace zorvela::records {

std::string serialize_project_meta(const ProjectMeta& project) { return to_text(project); }
std::string serialize_group_meta(const GroupMeta& group) { return to_text(group); }
std::string serialize_video_meta(const VideoMeta& video) { return to_text(video); }

ProjectMeta parse_project_meta_json(std::string_view text) { return from_text<ProjectMeta>(text); }
ProjectMeta deserialize_project_meta(Source& source) { return Codec<ProjectMeta>::read(source); }
GroupMeta parse_group_meta_json(std::string_view text) { return from_text<GroupMeta>(text); }

// Fills missing well grids after decoding, so callers see older plate zones in the same form as
// newer ones. Parsing video text by another route would skip this step.
VideoMeta parse_video_meta_json(std::string_view text) {
  VideoMeta video = from_text<VideoMeta>(text);
  derive_legacy_grids(video.zones);
  return video;
}

namespace {

[[noreturn]] void throw_os_error(int code) { throw std::runtime_error(fs::os_error_text(code)); }

}  // namespace

std::string read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      throw_os_error(code);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the complete text, since a multi-byte character may be split between two reads.
  if (!utf8::valid(data)) throw std::runtime_error("stream did not contain valid UTF-8");
  return data;
}

GroupMeta read_group_json(const std::string& group_folder) {
  return parse_group_meta_json(read_text_file(group_folder + "/group.json"));
}

VideoMeta deserialize_video_meta(const std::string& path) { return parse_video_meta_json(read_text_file(path)); }

}  // namespace zorvela::records
