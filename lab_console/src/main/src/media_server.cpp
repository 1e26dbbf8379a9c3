/*
 * Serves local media files over HTTP on the loopback interface, to clients that know the random
 * token in the URL. The constructor binds, then starts an accept thread that hands each connection
 * to a detached thread running serve. serve reads one request, checks the token, lets
 * resolve_asset_path decide on the file and asset_range on the bytes, then streams them and ends
 * the connection. Connection threads work on copies of the folder and token, so the destructor
 * waits for the accept thread alone.
 */
#include "main/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "base/descriptor_io.h"
#include "base/digest.h"
#include "main/origin.h"

namespace zorvela::shell {

namespace {

std::string mime_of(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  // The comparison is made in lower case, so "CLIP.MP4" is video/mp4. The unsigned cast is needed
  // because tolower is undefined for negative char values.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".webm") return "video/webm";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".avi") return "video/x-msvideo";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".mpg" || ext == ".mpeg") return "video/mpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

// Extra headers must be whole lines, each with its own CRLF, because the blank line that ends the
// head follows directly.
void answer(int fd, const char* status, const std::string& headers = "") {
  std::string head =
      std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n" + headers + "\r\n";
  fs::send_all(fd, head);
}

std::string hex_token() {
  std::string bytes = random_bytes(16), out;
  static const char* digits = "0123456789abcdef";
  // Sixteen bytes give 32 digits, high half first: 0xa7 becomes "a7". As unsigned char the shift
  // cannot yield a negative index.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

MediaServer::MediaServer(std::filesystem::path app_data) : app_data_(std::move(app_data)), token_(hex_token()) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("media server: no socket");
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("media server: cannot listen on the loopback interface");
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the thread uses the listening socket, and a throw after this point would destroy
  // a joinable thread, which ends the program.
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // The destructor's shutdown makes accept fail; the flag tells that from a passing error,
        // after which the loop goes on.
        if (stopping_) break;
        continue;
      }
      // One thread per connection: the player keeps few open at once.
      // It owns copies of what it reads, so it may outlive the server.
      std::thread([fd, app_data = app_data_, token = token_] {
        // serve leaves fd open on every return path, so it is closed here.
        serve(fd, app_data, token);
        ::close(fd);
      }).detach();
    }
  });
}

MediaServer::~MediaServer() {
  // The order matters: the flag is set before shutdown wakes accept, and the socket is closed only
  // after the join, so the accept thread never uses a descriptor number that was closed or given
  // out again.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
}

std::string MediaServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/"; }

void MediaServer::serve(int fd, const std::filesystem::path& app_data, const std::string& token) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    // Tested before each read, so a request can reach 16384 bytes plus one buffer.
    if (request.size() > 16384) return answer(fd, "431 Request Header Fields Too Large");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Ten seconds of silence make recv fail through the receive timeout; the connection then ends
    // without an answer.
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  auto line_end = request.find("\r\n");
  std::string line = request.substr(0, line_end);
  // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is "/x". A line with a single
  // space has sp1 equal to sp2 and is refused.
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return answer(fd, "400 Bad Request");
  std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method != "GET" && method != "HEAD") return answer(fd, "405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  // Only the token's own paths; the rest is the asset scope's rule.
  const std::string prefix = "/" + token + "/";
  if (target.compare(0, prefix.size(), prefix) != 0) return answer(fd, "404 Not Found");
  // Keeps the prefix's last slash as the path's first. With token "ab" the prefix has 4
  // characters, so "/ab/home/u/c.mp4" becomes the absolute "/home/u/c.mp4".
  auto path = resolve_asset_path(app_data, target.substr(prefix.size() - 1));
  int file = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  struct stat st {};
  // The type and size are read from the open descriptor, so they describe the very file that is
  // sent, even if the path is replaced meanwhile.
  if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (file >= 0) ::close(file);
    return answer(fd, "404 Not Found");
  }
  std::string range;
  // Starts behind the request line. At the blank line that ends the headers, end equals pos and
  // the loop stops.
  for (std::size_t pos = line_end + 2; pos < request.size();) {
    auto end = request.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string header = request.substr(pos, end - pos);
    if (header.size() > 6 && (header.compare(0, 6, "Range:") == 0 || header.compare(0, 6, "range:") == 0)) {
      range = header.substr(6);
      while (!range.empty() && range.front() == ' ') range.erase(0, 1);
    }
    pos = end + 2;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  AssetRange r = asset_range(range, size);
  // Both ends of a range are inclusive: 0 to 99 is 100 bytes. An absent or unusable range sends
  // the whole file with status 200.
  const std::uint64_t first = r.partial ? r.first : 0, count = r.partial ? r.last - r.first + 1 : size;
  std::string head = std::string("HTTP/1.1 ") + (r.partial ? "206 Partial Content" : "200 OK") +
                     "\r\nContent-Type: " + mime_of(*path) + "\r\nContent-Length: " + std::to_string(count) +
                     "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
  if (r.partial)
    head += "Content-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
            std::to_string(size) + "\r\n";
  head += "\r\n";
  // HEAD gets the same headers as GET, including the length, but no body.
  if (fs::send_all(fd, head) && method == "GET") {
    std::uint64_t sent = 0;
    std::string chunk(1 << 16, '\0');
    while (sent < count) {
      ssize_t n = ::pread(file, chunk.data(), std::min<std::uint64_t>(chunk.size(), count - sent),
                          static_cast<off_t>(first + sent));
      // The length is already promised by now, so a file that has shrunk, or a client that has
      // gone, can only end the transfer early.
      if (n <= 0 || !fs::send_all(fd, std::string_view(chunk.data(), static_cast<std::size_t>(n)))) break;
      sent += static_cast<std::uint64_t>(n);
    }
  }
  ::close(file);
}

}  // namespace zorvela::shell
