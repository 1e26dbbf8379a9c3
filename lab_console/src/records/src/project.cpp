#include "records/project.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace zorvela::records {

std::string serialize_project_meta(const ProjectMeta& project) { return to_text(project); }
std::string serialize_group_meta(const GroupMeta& group) { return to_text(group); }
std::string serialize_video_meta(const VideoMeta& video) { return to_text(video); }

ProjectMeta parse_project_meta_json(std::string_view text) { return from_text<ProjectMeta>(text); }
ProjectMeta deserialize_project_meta(Source& source) { return Codec<ProjectMeta>::read(source); }
GroupMeta parse_group_meta_json(std::string_view text) { return from_text<GroupMeta>(text); }

VideoMeta parse_video_meta_json(std::string_view text) {
  VideoMeta video = from_text<VideoMeta>(text);
  derive_legacy_grids(video.zones);
  return video;
}

namespace {

[[noreturn]] void throw_os_error(int code) {
  throw std::runtime_error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")");
}

bool is_utf8(std::string_view s) {
  // The strict reader checks strings only; a record file must be UTF-8 as a whole.
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >> 4) == 0xE ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      throw_os_error(code);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_utf8(data)) throw std::runtime_error("stream did not contain valid UTF-8");
  return data;
}

GroupMeta read_group_json(const std::string& group_folder) {
  return parse_group_meta_json(read_text_file(group_folder + "/group.json"));
}

VideoMeta deserialize_video_meta(const std::string& path) { return parse_video_meta_json(read_text_file(path)); }

}  // namespace zorvela::records
