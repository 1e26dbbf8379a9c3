#pragma once
// The window's media server: the media engine of the web view plays only
// what it can fetch over HTTP, so the files the asset scope allows are also
// served on the loopback interface, below a random per-run token and with
// byte ranges.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace zorvela::shell {

class MediaServer {
 public:
  // Listens on 127.0.0.1 at a free port; files are looked up below app_data.
  explicit MediaServer(std::filesystem::path app_data);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<token>/", which the page puts before a file's
  // percent-encoded absolute path.
  std::string base_url() const;

 private:
  static void serve(int fd, const std::filesystem::path& app_data, const std::string& token);

  std::filesystem::path app_data_;
  std::string token_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
};

}  // namespace zorvela::shell
