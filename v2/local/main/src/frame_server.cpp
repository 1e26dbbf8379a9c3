/*
 * Streams one camera to the relay over a single socket shared by two threads. run_frame_server
 * parses the arguments, connects, sends the hello and opens the camera before it starts
 * read_commands on the second thread. From then on the main thread sends frames while the other
 * reads commands and sends acknowledgements. The atomic stop flag links them: whichever side ends
 * first sets it, and the socket is shut down before the join.
 */
#include "frame_source/frame_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/descriptor_io.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "base/relay_frame.h"
#include "common/camera_device.h"
#include "common/help_request.h"

namespace zorvela::frame_source {

namespace {

// stoi accepts a numeric prefix, so the count of used characters is compared with the length:
// "80x" uses 2 of 3 and is refused. Empty text needs its own test because there both counts are 0.
int to_int(const std::string& text, const std::string& option) {
  std::size_t used = 0;
  int v = 0;
  try {
    v = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty())
    throw std::invalid_argument("argument " + option + ": invalid int value: '" + text + "'");
  return v;
}

// Owns the descriptor and closes it on destruction. Sends take the mutex because frames and
// acknowledgements come from different threads and must not interleave; reads need none, as only
// read_commands reads.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  bool send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(write_);
    return fs::send_all(fd_, bytes);
  }
  bool read_exact(char* out, std::size_t size) {
    // recv may deliver fewer bytes than asked, so the loop gathers them. An interrupted call is
    // retried; an error or the peer's close gives false.
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::recv(fd_, out + done, size - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Wakes a recv blocked in the other thread, yet leaves the descriptor open until the destructor,
  // so its number cannot be reused meanwhile.
  void shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::mutex write_;
};

// Takes a numeric IPv4 address only; a host name fails in inet_pton. The caller owns the returned
// descriptor, and -1 means nothing is left open.
int connect_to(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Without Nagle's delay, small messages such as acknowledgements leave at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string json_text(const json::Value& v) { return records::write_compact(records::sorted_tree(v)); }

// Commands from the relay: stop ends the source; every other one is acknowledged.
void read_commands(Connection& link, std::atomic<bool>& stop) {
  constexpr std::uint32_t kMaxCommand = 1u << 20;
  char head[5], tail[4];
  while (!stop) {
    // A frame is a kind byte, a little-endian length, the first part, a second length and the
    // second part.
    if (!link.read_exact(head, 5)) break;
    const std::uint32_t first = relay::get_u32_le(head + 1);
    // The length is checked before the buffer is allocated; an oversized one ends the connection,
    // since the stream position would be lost.
    if (first > kMaxCommand) break;
    std::string text(first, '\0');
    if (!link.read_exact(text.data(), first) || !link.read_exact(tail, 4)) break;
    const std::uint32_t second = relay::get_u32_le(tail);
    if (second > kMaxCommand) break;
    std::string ignored(second, '\0');
    if (!link.read_exact(ignored.data(), second)) break;
    // Other kinds are skipped only after both parts are consumed, so the next read starts at a
    // frame head.
    if (head[0] != 2) continue;
    json::Value command;
    try {
      command = json::loads(text);
    } catch (const std::exception&) {
      continue;
    }
    if (command.is_object() && command.value("type", json::Value()) == "command" &&
        command.value("name", json::Value()) == "stop") {
      stop = true;
      break;
    }
    link.send(relay::encode_relay_frame(3, text, {}));
  }
  // A disconnect or broken frame also lands here and ends the frame loop.
  stop = true;
}

}  // namespace

ServerOptions parse_server_arguments(const std::vector<std::string>& args) {
  ServerOptions o;
  bool host = false, port = false, camera = false, root = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options come in pairs, so a trailing name is reported as lacking its value before it is
    // checked for being known. A repeated option keeps its last value.
    if (i + 1 >= args.size()) throw std::invalid_argument("argument " + a + ": expected one argument");
    const std::string& v = args[++i];
    if (a == "--tcp-host") o.host = v, host = true;
    else if (a == "--tcp-port") o.port = to_int(v, a), port = true;
    else if (a == "--camera") o.camera = to_int(v, a), camera = true;
    else if (a == "--root") o.root = v, root = true;
    else throw std::invalid_argument("unrecognized arguments: " + a);
  }
  // Presence is tracked apart from the values because 0 is a usable camera number and equals the
  // default.
  if (!host || !port || !camera || !root)
    throw std::invalid_argument("the following arguments are required: --tcp-host, --tcp-port, --camera, --root");
  return o;
}

std::string encode_jpeg(const void* bgr, int width, int height) {
  // The Mat borrows the caller's pixels without copying and, with no step given, assumes rows
  // without padding.
  const cv::Mat frame(height, width, CV_8UC3, const_cast<void*>(bgr));
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality});
  return std::string(jpeg.begin(), jpeg.end());
}

int run_frame_server(const std::vector<std::string>& args, std::ostream& err) {
  static const char* const usage = "usage: main.py --tcp-host HOST --tcp-port PORT --camera N --root DIR\n";
  if (cli::asks_for_help(args)) {
    std::cout << usage << "\nSends the frames of one camera attached to this computer to the desktop's frame relay.\n";
    return 0;
  }
  ServerOptions options;
  try {
    options = parse_server_arguments(args);
  } catch (const std::invalid_argument& e) {
    err << usage << "main.py: error: " << e.what() << "\n";
    return 2;
  }
  if (const char* token = std::getenv("ZORVELA_RELAY_TOKEN")) options.token = token;
  const int fd = connect_to(options.host, options.port);
  if (fd < 0) {
    err << "cannot reach the frame relay at " << options.host << ":" << options.port << "\n";
    return 1;
  }
  // From here link closes the descriptor on every return.
  Connection link(fd);
  if (!link.send(relay::encode_relay_frame(0, options.token, {}))) return 1;

  auto camera = camera::open_camera_device(options.camera, cv::CAP_V4L2);
  // The reader thread does not exist yet, so this path can return without a join.
  if (!camera->is_opened()) {
    json::Value notice = {{"camera", options.camera}, {"status", "camera_unavailable"}, {"type", "telemetry"}};
    link.send(relay::encode_relay_frame(2, json_text(notice), {}));
    err << "camera " << options.camera << " could not be opened\n";
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread commands([&] { read_commands(link, stop); });
  cv::Mat frame;
  std::int64_t index = 0;
  while (!stop) {
    if (!camera->read(frame) || frame.empty()) {
      // A clip at its end or a camera between frames: wait for the next one or the stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // encode_jpeg expects packed 8-bit BGR, so a frame with gaps between its rows or of another
    // type is converted first.
    if (frame.type() != CV_8UC3 || !frame.isContinuous()) {
      cv::Mat bgr;
      if (frame.channels() == 1) cv::cvtColor(frame, bgr, cv::COLOR_GRAY2BGR);
      else frame.convertTo(bgr, CV_8UC3);
      frame = bgr.clone();
    }
    // The number advances only for frames that were read, so waiting leaves no gaps in the count.
    json::Value meta = {{"frame", index++}, {"height", frame.rows}, {"width", frame.cols}};
    if (!link.send(relay::encode_relay_frame(1, json_text(meta), encode_jpeg(frame.data, frame.cols, frame.rows))))
      break;
  }
  // The order matters: the flag stops the reader's loop, shutdown wakes it if it is blocked in
  // recv, and only then can join return. The thread holds references to link and stop, so it must
  // end before they do.
  stop = true;
  link.shutdown();
  commands.join();
  camera->release();
  return 0;
}

}  // namespace zorvela::frame_source
