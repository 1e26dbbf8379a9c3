#pragma once
// The loopback preview of a capture process: "/health", the multipart JPEG
// stream "/stream" and single JPEG frames "/frame", plus the two gates the
// stream loop asks before it spends time encoding a preview image. The picture
// routes want this process's token, and every route wants its own Host, so a
// web page elsewhere in the user's browser cannot read the camera.
#include <memory>
#include <string>
#include <string_view>

#include "capture_feed/state.h"

namespace zorvela::capture_feed {

// The desktop page's origin: the only one the cross-origin header names.
inline constexpr const char* kDesktopOrigin = "zorvela://localhost";

// Binds 127.0.0.1:port (0: the system picks) and serves; returns the port.
// Prints "Failed to start MJPEG server: ..." and raises when it cannot.
int start_mjpeg_server(CaptureState& state, int port = 0);

// "http://127.0.0.1:<port>/stream?token=..." and the "/frame" one.
std::string mjpeg_url(const CaptureState& state);
std::string frame_url(const CaptureState& state);

// A stream is open, or a single frame was asked for less than 2.0 s ago.
bool preview_viewer_active(CaptureState& state);
// At most STREAM_FPS grants a second; a grant records its moment.
bool preview_frame_due(CaptureState& state);

// Replaces the published preview image and its id in one hold of _frame_lock.
void publish_preview_frame(CaptureState& state, std::shared_ptr<const std::string> jpeg, long long frame_id);

// Answers one request whose head a Python request handler read, on its
// socket, as the server answers it.
void answer_handed_over(CaptureState& state, int fd, std::string_view head);

// Ends the accept loop and waits for it; open connections go on.
void shutdown_server(CaptureState& state);
void shutdown_server(loopback_http::Server& server);

}  // namespace zorvela::capture_feed
