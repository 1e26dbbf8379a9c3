#pragma once
// The tracker's loopback preview: the latest published JPEG as a multipart
// stream ("/stream") and as one image ("/frame"), and the viewer bookkeeping
// that tells the frame loop whether a preview frame is worth encoding. Every
// request must carry the run's token (?token=...); no cross-origin header is
// sent, since the desktop page shows the frames as plain images.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zorvela::sidepair_tracker {

inline constexpr const char* MJPEG_BOUNDARY = "frame";
inline constexpr int JPEG_QUALITY = 85;
inline constexpr double PREVIEW_MAX_FPS = 10.0;
inline constexpr double PREVIEW_VIEWER_TIMEOUT_SEC = 2.0;

// Fractional seconds of the system's wall clock: the one clock of the
// preview's time stamps and differences.
double preview_clock_seconds();

class PreviewServer {
 public:
  // Seconds of preview_clock_seconds(); tests may hand in their own.
  using Clock = std::function<double()>;
  // The starter's pause in seconds; tests may hand in their own.
  using Sleep = std::function<void(double)>;
  explicit PreviewServer(int fps2 = 0, Clock clock = {}, Sleep sleep = {});
  ~PreviewServer();
  PreviewServer(const PreviewServer&) = delete;
  PreviewServer& operator=(const PreviewServer&) = delete;

  // Binds 127.0.0.1:port (0: the system picks), runs run_server() on a
  // background thread, pauses 0.1 s so its line normally comes first, and
  // prints the started line. Returns the port, or 0 (with the failure line)
  // when the server could not start.
  int start(int port = 0);
  // The accept loop of the started server on the calling thread, after its
  // "starting on" line, until shutdown(); a failed loop prints its error.
  void run_server();
  // Answers one request already read from the connection fd (its request
  // line and header lines), as a connection of the server would be answered.
  void answer(int fd, std::string_view head);
  bool running() const;
  int port() const;
  const std::string& token() const;
  // "http://127.0.0.1:<port>/stream?token=..." and the "/frame" one.
  std::string stream_url() const;
  std::string frame_url() const;

  // A stream is open, or a single frame was asked for less than 2.0 s ago.
  bool preview_viewer_active() const;
  // At most PREVIEW_MAX_FPS grants a second; a grant records its time.
  bool preview_frame_due();
  // Replaces the published frame (one complete JPEG) and its id.
  void publish(std::shared_ptr<const std::string> jpeg, long long frame_id);
  int stream_clients() const;
  // The viewer bookkeeping's wall-clock times and the published frame's id.
  double last_pull_at() const;
  double last_encoded_at() const;
  long long frame_id() const;

  // Stops accepting; open streams end at their next write. Idempotent.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvela::sidepair_tracker
