#pragma once
// The local frame source behind the desktop's frame relay. It connects to the
// relay over TCP, introduces itself with its token, and sends the camera's
// frames until it is told to stop or the connection ends.
//
// Frames it sends (relay frame layout):
//   kind 0  hello: first part the token from ZORVELA_RELAY_TOKEN, second empty
//   kind 1  a camera frame: first part compact JSON {"frame": n, "height": h,
//           "width": w} (n counts from 0), second part the frame as JPEG
//   kind 2  telemetry JSON, e.g. {"camera": N, "status": "camera_unavailable", "type": "telemetry"}
//   kind 3  acknowledgement: first part the command's JSON text as received
// Frames it reads: kind 2 JSON commands; {"name": "stop", "type": "command"}
// ends it.
#include <iosfwd>
#include <string>
#include <vector>

namespace zorvela::frame_source {

inline constexpr int kJpegQuality = 85;

struct ServerOptions {
  std::string host;
  int port = 0;
  int camera = 0;
  std::string root;
  std::string token;
};

// "--tcp-host H --tcp-port P --camera N --root D"; throws std::invalid_argument.
ServerOptions parse_server_arguments(const std::vector<std::string>& args);

// The JPEG bytes of one BGR frame as the source sends them.
std::string encode_jpeg(const void* bgr, int width, int height);

// Runs until stop or disconnect; exit status (2 for bad arguments).
int run_frame_server(const std::vector<std::string>& args, std::ostream& err);

}  // namespace zorvela::frame_source
