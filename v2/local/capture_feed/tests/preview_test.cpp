/*
 * Checks the local MJPEG preview server over real loopback sockets: its exact response bytes, its
 * token and Host rules, single JPEG pulls, the multipart stream and the pacing of preview frames.
 * Served starts a server on its own CaptureState, and the tests then send raw requests through the
 * socket helpers, or use libcurl for the single frame. Tests and server share that state, so the
 * frame count and the stream client count are touched under their locks. GoogleTest allows one
 * stdout capture at a time, so each capture is ended before the next begins.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "capture_feed/preview.h"
#include "common/loopback_http.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;

namespace {

// A failed connect is reported as a test failure, but the descriptor is still returned, and the
// caller closes it. The four second receive timeout keeps a silent server from hanging a test:
// recv then fails and read_until returns what it has.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{4, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Host is a parameter because the server accepts or refuses a request by that header, and the
// refusal cases need values that do not match the socket.
void send_request(int fd, const std::string& method, const std::string& target, const std::string& host) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), 0);
}

// Stops when text has arrived, the peer closes or the receive timeout strikes; an empty text means
// reading to the close. The result can run past text, since one recv takes up to 4096 bytes, so a
// caller that compares a whole part relies on nothing further having been sent yet.
std::string read_until(int fd, const std::string& text) {
  std::string out;
  char buf[4096];
  while (text.empty() || out.find(text) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The whole answer of a request the server closes after answering.
std::string request(int port, const std::string& method, const std::string& target, std::string host = "") {
  if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
  int fd = connect_to(port);
  send_request(fd, method, target, host);
  std::string out = read_until(fd, "");
  ::close(fd);
  return out;
}

// Cuts the whole header line, the + 2 taking its CRLF as well, so that the rest can be compared
// byte for byte.
std::string without_date(std::string answer) {
  auto d = answer.find("Date: ");
  if (d != std::string::npos) answer.erase(d, answer.find("\r\n", d) + 2 - d);
  return answer;
}

std::string token_query(const cf::CaptureState& s) { return "?token=" + s._preview_token; }

struct Served {
  cf::CaptureState state;
  int port = 0;
  // The flag is set before the server starts, so even the first health answer reports streaming as
  // true.
  Served() {
    state._streaming = true;  // as the stream loop has set it
    testing::internal::CaptureStdout();
    port = cf::start_mjpeg_server(state);
    started = testing::internal::GetCapturedStdout();
  }
  std::string started;
};

}  // namespace

TEST(PreviewServer, HealthOptionsAndRefusalsByteForByte) {
  Served s;
  EXPECT_NE(s.started.find("MJPEG server started on port " + std::to_string(s.port) + "\n"), std::string::npos);
  EXPECT_NE(s.started.find("MJPEG HTTP server starting on 127.0.0.1:" + std::to_string(s.port) + "\n"),
            std::string::npos);
  {
    std::lock_guard lock(s.state._frame_lock);
    s.state._frame_count = 7;
  }
  const std::string self = "127.0.0.1:" + std::to_string(s.port);
  testing::internal::CaptureStdout();
  // The query and fragment do not keep /health from matching. With a one-digit frame count the
  // JSON is 48 bytes long, as Content-Length states; a count of 10 would make it 49.
  EXPECT_EQ(without_date(request(s.port, "GET", "/health?x=1#f")),
            "HTTP/1.0 200 OK\r\nServer: ZorvelaCaptureFeed\r\nContent-Type: application/json\r\n"
            "Content-Length: 48\r\nAccess-Control-Allow-Origin: zorvela://localhost\r\n\r\n"
            R"({"status": "ok", "frames": 7, "streaming": true})");
  EXPECT_EQ(without_date(request(s.port, "OPTIONS", "/anything")),
            "HTTP/1.0 200 OK\r\nServer: ZorvelaCaptureFeed\r\nAccess-Control-Allow-Origin: zorvela://localhost\r\n"
            "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n\r\n");
  // rfind with position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(request(s.port, "POST", "/health").rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u);
  EXPECT_EQ(request(s.port, "GET", "/nowhere").rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
  struct Refused {
    std::string target, host;
  };
  const std::string token = token_query(s.state);
  for (const Refused& r : std::vector<Refused>{{"/frame", self},
                                               {"/stream", self},
                                               {"/frame?token=wrong", self},
                                               {"/frame" + token, "localhost:" + std::to_string(s.port)},
                                               {"/health", "evil.example:" + std::to_string(s.port)},
                                               {"/stream" + token, "127.0.0.1"}}) {
    const std::string answer = request(s.port, "GET", r.target, r.host);
    EXPECT_EQ(answer.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << r.target << " " << r.host;
    EXPECT_EQ(answer.find("Access-Control-Allow-Origin: *"), std::string::npos);
  }
  const std::string log = testing::internal::GetCapturedStdout();
  // Requests counted are GETs only; lines for the first three.
  EXPECT_NE(log.find("[HTTP #1] \"GET /health?x=1#f HTTP/1.1\" 200 -\n"), std::string::npos) << log;
  // OPTIONS does not raise the counter, so its line carries the number of the GET before it.
  EXPECT_NE(log.find("[HTTP #1] \"OPTIONS /anything HTTP/1.1\" 200 -\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[HTTP #2] \"GET /nowhere HTTP/1.1\" 404 -\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[HTTP #3] \"GET /frame HTTP/1.1\" 403 -\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[HTTP #4]"), std::string::npos) << log;
  // /health, /nowhere and the six refused targets make eight, so a refused GET counts as well.
  EXPECT_EQ(s.state._http_request_count, 8);

  testing::internal::CaptureStdout();
  // Eight GETs are already counted, so i equals the number the server gives each request. The
  // lines at 100 and 200, with none at 101, show that later requests are logged only now and then.
  for (int i = 9; i <= 200; ++i) request(s.port, "GET", "/health");
  const std::string later = testing::internal::GetCapturedStdout();
  EXPECT_NE(later.find("[HTTP #100] "), std::string::npos);
  EXPECT_NE(later.find("[HTTP #200] "), std::string::npos);
  EXPECT_EQ(later.find("[HTTP #101] "), std::string::npos);
  cf::shutdown_server(s.state);
  EXPECT_FALSE(s.state._mjpeg_server->serving());
}

TEST(PreviewServer, SingleFrameThroughLibcurl) {
  Served s;
  testing::internal::CaptureStdout();
  CURL* curl = curl_easy_init();
  std::string body, headers;
  auto get = [&](const std::string& url) {
    body.clear();
    headers.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // variadic curl_easy_setopt needs because it converts nothing itself. Returning sz * n tells
    // libcurl that all bytes were taken; a smaller count makes it fail the transfer.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, sz * n);
          return sz * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(
        curl, CURLOPT_HEADERFUNCTION, +[](char* d, size_t sz, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, sz * n);
          return sz * n;
        });
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  };
  EXPECT_FALSE(cf::preview_viewer_active(s.state));
  // Nothing is published yet, so the pull gets an empty 204 with a retry hint instead of an image.
  EXPECT_EQ(get(cf::frame_url(s.state)), 204);
  EXPECT_NE(headers.find("Retry-After: 0.1\r\n"), std::string::npos);
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(cf::preview_viewer_active(s.state));  // a pull keeps the preview alive

  // The body is eight bytes, two for each marker and four letters, which is the Content-Length
  // expected below.
  cf::publish_preview_frame(s.state, std::make_shared<const std::string>("\xff\xd8jpeg\xff\xd9"), 41);
  {
    std::lock_guard lock(s.state._frame_lock);
    // Frame 41 is served while the count stands at 43, so X-Frame-Id has to come from the
    // published frame and X-Frames-Total from the state.
    s.state._frame_count = 43;
  }
  EXPECT_EQ(get(cf::frame_url(s.state)), 200);
  EXPECT_EQ(body, "\xff\xd8jpeg\xff\xd9");
  const auto at = headers.find(
      "Content-Type: image/jpeg\r\nContent-Length: 8\r\n"
      "Cache-Control: no-cache, no-store, must-revalidate\r\n"
      "Access-Control-Allow-Origin: zorvela://localhost\r\n"
      "X-Frame-Id: 41\r\nX-Frames-Total: 43\r\n\r\n");
  EXPECT_NE(at, std::string::npos) << headers;
  curl_easy_cleanup(curl);
  testing::internal::GetCapturedStdout();
}

TEST(PreviewServer, StreamPartsTheirResendAndTheClientCount) {
  Served s;
  testing::internal::CaptureStdout();
  int fd = connect_to(s.port);
  send_request(fd, "GET", "/stream" + token_query(s.state), "127.0.0.1:" + std::to_string(s.port));
  // No frame has been published, so the headers arrive alone and no part is mixed into head.
  std::string head = read_until(fd, "\r\n\r\n");
  EXPECT_NE(head.find("HTTP/1.0 200 OK\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"
                      "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"
                      "Access-Control-Allow-Origin: zorvela://localhost\r\nConnection: keep-alive\r\n\r\n"),
            std::string::npos);
  ASSERT_TRUE(zorvela::capture_feed::preview_viewer_active(s.state));
  {
    std::lock_guard lock(s.state._preview_lock);
    EXPECT_EQ(s.state._preview_stream_clients, 1);
  }
  cf::publish_preview_frame(s.state, std::make_shared<const std::string>("AB"), 1);
  const std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 2\r\n\r\nAB\r\n";
  // The clock starts just after publishing, so a little of the keep-alive second may already be
  // gone; the bound below is therefore 0.95.
  const auto t0 = std::chrono::steady_clock::now();
  std::string parts = read_until(fd, part);
  EXPECT_EQ(parts, part);
  // The same image again, only once the keep-alive second has passed.
  parts = read_until(fd, part);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(parts, part);
  EXPECT_GE(waited, 0.95);
  cf::publish_preview_frame(s.state, std::make_shared<const std::string>("CDE"), 2);
  EXPECT_EQ(read_until(fd, "CDE\r\n"), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 3\r\n\r\nCDE\r\n");
  // Without the stop the stream would go on resending the last image, and the read to the end
  // would collect it.
  s.state._stop_event.set();
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_until(fd, ""), "");  // no closing delimiter
  ::close(fd);
  // The handler lowers the count on its own thread, possibly after the socket has closed, so the
  // test polls instead of checking once.
  EXPECT_TRUE(zorvela::testing::wait_until([&] {
    std::lock_guard lock(s.state._preview_lock);
    return s.state._preview_stream_clients == 0;
  }));
  testing::internal::GetCapturedStdout();
}

TEST(PreviewServer, PacingGateGrantsFifteenASecond) {
  cf::CaptureState state;
  EXPECT_TRUE(cf::preview_frame_due(state));
  EXPECT_FALSE(cf::preview_frame_due(state));
  {
    std::lock_guard lock(state._preview_lock);
    // A granted call stores its time in seconds. Moving that time back by 1/15 s and one
    // millisecond, about 67.7 ms, opens the gate again without a real wait.
    state._preview_last_encoded_at -= 1.0 / 15 + 0.001;
  }
  EXPECT_TRUE(cf::preview_frame_due(state));
}

// The state starts with streaming false: a health answer before the stream
// loop has set it says so.
TEST(PreviewServer, HealthBeforeTheLoopStreams) {
  // Served would set the streaming flag, so this test builds the state and starts the server
  // itself.
  cf::CaptureState state;
  testing::internal::CaptureStdout();
  const int port = cf::start_mjpeg_server(state);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  const std::string answer = request(port, "GET", "/health");
  testing::internal::GetCapturedStdout();
  EXPECT_NE(answer.find("\r\n\r\n"
                        R"({"status": "ok", "frames": 0, "streaming": false})"),
            std::string::npos)
      << answer;
}
