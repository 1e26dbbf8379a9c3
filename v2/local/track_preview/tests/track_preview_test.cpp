/*
 * Tests the preview server over real sockets, the Python module in a separate interpreter, and the
 * video sampler on small files. Conn sends raw requests and keeps unread bytes, so answers can be
 * checked byte by byte; a curl client covers ordinary use. Most server tests follow one order:
 * start, one request so that the server sees demand, publish, then read the result. FakeClock
 * drives the rate gate and the pull window without sleeping, while connection timeouts still run
 * on real time.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "testing/support.h"
#include "track_preview/track_preview.h"

namespace tp = zorvela::track_preview;
namespace zt = zorvela::testing;

namespace {

int port_of(const std::string& url) {
  auto colon = url.find(':', std::string("http://").size());
  return std::stoi(url.substr(colon + 1));
}

// A bare HTTP/1.1 client, so that the bytes on the wire can be checked as they are.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // Longer than the server's five-second timeout, so a test can wait for the server to close a
    // connection before its own read gives up.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() { ::close(fd_); }
  // ASSERT_EQ leaves only this function when it fails; the calling test goes on and usually stops
  // at the next read. MSG_NOSIGNAL turns a write to a closed socket into an error instead of a
  // SIGPIPE.
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Reads until the buffer holds n bytes; false on EOF or timeout.
  bool fill(std::size_t n) {
    char chunk[65536];
    while (buf_.size() < n) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  std::string take(std::size_t n) {
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value; the
    // exception fails the test.
    if (!fill(n)) throw std::runtime_error("connection ended early");
    std::string out = buf_.substr(0, n);
    // Bytes past n stay for the next call, which matters when a head and its body arrive in one
    // piece.
    buf_.erase(0, n);
    return out;
  }
  std::string take_head() {
    std::size_t end;
    // Asking for one byte more than is held means waiting for whatever comes next, without knowing
    // how long the head is.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(buf_.size() + 1)) throw std::runtime_error("no response head");
    return take(end + 4);
  }
  // Also true when nothing arrives for ten seconds, as fill() reports a timeout and an end alike.
  bool at_eof() { return !fill(buf_.size() + 1); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Names are matched with their exact case. A missing header gives an empty string, which
  // request() takes to mean that no body follows.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  // Keeps the order on the wire, so tests can pin which headers are sent and in which sequence.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

Response parse_head(const std::string& head) {
  Response r;
  EXPECT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << head;
  // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
  r.status = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n") + 2;
  // The head still has its final blank line; stopping two characters before the end keeps that
  // from being parsed as a header.
  while (pos < head.size() - 2) {
    std::size_t nl = head.find("\r\n", pos);
    std::string line = head.substr(pos, nl - pos);
    auto colon = line.find(": ");
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = nl + 2;
  }
  return r;
}

Response request(Conn& c, const std::string& method, const std::string& target) {
  c.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Response r = parse_head(c.take_head());
  // An answer to HEAD states a length but sends no body, so reading one would wait in vain. A
  // stream has no length and is left to take_part().
  if (method != "HEAD" && !r.header("Content-Length").empty()) r.body = c.take(std::stoul(r.header("Content-Length")));
  return r;
}

Response get(int port, const std::string& target) {
  // A connection of its own for each call, closed on return, so that a closing error answer cannot
  // disturb the next request.
  Conn c(port);
  return request(c, "GET", target);
}

std::shared_ptr<const cv::Mat> frame_of(int rows, int cols, int type = CV_8UC3, double value = 90) {
  return std::make_shared<const cv::Mat>(rows, cols, type, cv::Scalar::all(value));
}

// One stream part, checked byte for byte; returns the JPEG.
std::string take_part(Conn& c) {
  // The counts are the lengths of the expected lines. Any stray byte between parts shifts all that
  // follows and shows up as a mismatch.
  EXPECT_EQ(c.take(9), "--frame\r\n");
  EXPECT_EQ(c.take(26), "Content-Type: image/jpeg\r\n");
  EXPECT_EQ(c.take(16), "Content-Length: ");
  std::string digits;
  // Reads digit by digit and also consumes the "\r" that stops it, which is why the next three
  // bytes are "\n\r\n".
  for (std::string ch; (ch = c.take(1)) != "\r";) digits += ch;
  EXPECT_EQ(c.take(3), "\n\r\n");
  std::string jpeg = c.take(std::stoul(digits));
  EXPECT_EQ(c.take(2), "\r\n");
  return jpeg;
}

struct FakeClock {
  // Atomic, since connection threads read the time while the test moves it. The start at 1000 puts
  // the initial last_pull of 0.0 far outside the two-second window, so nothing counts as demand
  // before the first request.
  std::atomic<double> now{1000.0};
  tp::Clock fn() {
    // The function keeps a pointer to this clock, so the clock must be declared before the preview
    // that uses it and so outlive it.
    return [this] { return now.load(); };
  }
};

template <typename F>
bool eventually(F f) {
  // 500 tries with 10 ms between them: gives up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

TEST(TrackPreview, ConstructionClampsLimits) {
  struct Case {
    double fps;
    std::int64_t edge;
    double want_fps;
    int want_edge;
  };
  // The NaN row pins the order of the comparisons: NaN < 15.0 is false, so the upper bound is
  // taken. The edge of 999 lies within 240 to 1600 and stays as it is.
  for (const auto& c : std::vector<Case>{{0.5, 100, 1.0, 240},
                                         {30.0, 5000, 15.0, 1600},
                                         {NAN, 999, 15.0, 999},
                                         {-INFINITY, 960, 1.0, 960},
                                         {INFINITY, 960, 15.0, 960},
                                         {8.0, 960, 8.0, 960}}) {
    tp::TrackPreview p(c.fps, c.edge);
    EXPECT_EQ(p.max_fps(), c.want_fps);
    EXPECT_EQ(p.max_edge(), c.want_edge);
  }
  tp::TrackPreview a, b;
  // 24 random bytes make 32 base64 characters; a padded or shorter token would fail here.
  EXPECT_EQ(a.token().size(), 32u);
  EXPECT_EQ(a.token().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a.token(), b.token());
}

TEST(TrackPreview, FrameRouteGateAndKeepAlive) {
  FakeClock clock;
  tp::TrackPreview p(8.0, 960, clock.fn());
  int calls = 0;
  auto maker = [&] {
    ++calls;
    return frame_of(48, 64);
  };
  // Nobody has asked yet, so the producer must not even be called; calls stays at 0.
  EXPECT_FALSE(p.publish_lazy(maker));
  EXPECT_EQ(calls, 0);

  auto urls = p.start();
  EXPECT_EQ(urls.mjpeg_url,
            "http://127.0.0.1:" + std::to_string(port_of(urls.frame_url)) + "/stream?token=" + p.token());
  EXPECT_EQ(urls.frame_url,
            "http://127.0.0.1:" + std::to_string(port_of(urls.frame_url)) + "/frame?token=" + p.token());
  const int port = port_of(urls.frame_url);
  const std::string frame = "/frame?token=" + p.token();

  Conn c(port);
  auto none = request(c, "GET", frame);
  EXPECT_EQ(none.status, 503);
  // The full list proves that no Connection header is sent: this 503 leaves the connection open,
  // unlike the error pages.
  EXPECT_EQ(none.names(), (std::vector<std::string>{"Server", "Date", "Content-Length", "Retry-After"}));
  EXPECT_EQ(none.header("Content-Length"), "0");
  EXPECT_EQ(none.header("Retry-After"), "1");

  // The 503 counted as a pull, so the job encodes again.
  EXPECT_TRUE(p.publish_lazy(maker));
  EXPECT_EQ(calls, 1);
  auto ok = request(c, "GET", frame);  // same connection: kept alive
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.names(),
            (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"}));
  EXPECT_EQ(ok.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(ok.header("Cache-Control"), "no-store");
  cv::Mat decoded = cv::imdecode(std::vector<std::uint8_t>(ok.body.begin(), ok.body.end()), cv::IMREAD_COLOR);
  // cv::Size is width by height, so the frame of 48 rows and 64 columns decodes as 64 x 48.
  EXPECT_EQ(decoded.size(), cv::Size(64, 48));

  // 2.1 s is also well past the 0.125 s rate gap, so the refusal can come only from the missing
  // demand.
  clock.now = clock.now + 2.1;  // nobody pulled for more than 2 s
  EXPECT_FALSE(p.publish_lazy(maker));
  EXPECT_EQ(calls, 1);
  p.close();
}

TEST(TrackPreview, TokenPathAndMethodAnswers) {
  tp::TrackPreview p;
  const int port = port_of(p.start().frame_url);
  const std::string t = p.token();
  get(port, "/frame?token=" + t);
  // The request above was answered 503 but counts as demand, which is what lets this publish
  // through.
  ASSERT_TRUE(p.publish_lazy([] { return frame_of(20, 20); }));
  std::string escaped;
  // Escapes every character of the token, to show that the comparison is made on the decoded
  // value.
  for (char ch : t) escaped += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
  struct Case {
    std::string target;
    int status;
  };
  // The token is judged before the path: "/nothing" without one is 403, and only a valid token
  // turns a wrong path into 404. With repeated tokens the first value that is not empty counts.
  // The row with %C3%A9 has the right length in characters but holds bytes outside ASCII.
  const std::vector<Case> cases = {
      {"/frame?token=", 403},
      {"/frame", 403},
      {"/frame?token=wrong", 403},
      {"/nothing", 403},
      {"/frame?token=" + t.substr(0, 31), 403},
      {"/frame?token=%C3%A9" + t.substr(1), 403},
      {"/frame?token=" + t + "&token=wrong", 200},
      {"/frame?token=wrong&token=" + t, 403},
      {"/frame?token=&token=" + t, 200},  // empty values are dropped
      {"/frame?token=" + escaped, 200},
      {"/frame?a=1&token=" + t + "&b", 200},
      {"/frame?token=" + t + "#frag", 200},
      {"/frame/?token=" + t, 404},
      {"/Frame?token=" + t, 404},
      {"/?token=" + t, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Conn conn(port);
    auto r = request(conn, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(r.header("Connection"), "close");
      EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8");
      EXPECT_FALSE(r.body.empty());
      // An error answer ends the connection, unlike the 503 and 200 of /frame.
      EXPECT_TRUE(conn.at_eof());
    }
  }
  // The token is valid here, so the 501 shows that the method is refused before the route is
  // looked at.
  for (const std::string method : {"HEAD", "POST", "PUT"}) {
    Conn conn(port);
    auto r = request(conn, method, "/frame?token=" + t);
    EXPECT_EQ(r.status, 501) << method;
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.at_eof());
  }
  p.close();
}

TEST(TrackPreview, StreamPartsAreByteExact) {
  FakeClock clock;
  tp::TrackPreview p(8.0, 960, clock.fn());
  const auto urls = p.start();
  const int port = port_of(urls.frame_url);
  Conn stream(port);
  stream.send("GET /stream?token=" + p.token() + " HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = parse_head(stream.take_head());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.names(), (std::vector<std::string>{"Server", "Date", "Content-Type", "Cache-Control"}));
  EXPECT_EQ(head.header("Content-Type"), "multipart/x-mixed-replace; boundary=frame");
  // An open stream is demand by itself; from here on the test needs no /frame request before a
  // publish.
  ASSERT_TRUE(eventually([&] { return p.viewers() == 1; }));

  int calls = 0;
  auto maker = [&](double v) {
    return [&calls, v] {
      ++calls;
      return frame_of(30, 40, CV_8UC3, v);
    };
  };
  ASSERT_TRUE(p.publish_lazy(maker(50)));
  const std::string first = take_part(stream);
  // Stream and single frame send the same stored JPEG, so the bytes must match exactly.
  EXPECT_EQ(first, get(port, "/frame?token=" + p.token()).body);

  // At the default 8 fps, a second attempt 0.05 s later is refused without making a frame;
  // an attempt that made nothing still holds the next one back.
  clock.now = clock.now + 0.05;
  EXPECT_FALSE(p.publish_lazy(maker(60)));
  EXPECT_EQ(calls, 1);
  // Now 0.25 s after the first frame, past the gap of 0.125 s, so the empty producer below is
  // really called and moves the rate gate.
  clock.now = clock.now + 0.2;
  EXPECT_FALSE(p.publish_lazy([&] { return std::shared_ptr<const cv::Mat>(); }));
  clock.now = clock.now + 0.05;
  // 0.3 s after the last real frame but only 0.05 s after the empty attempt, so it is refused and
  // calls stays at 1.
  EXPECT_FALSE(p.publish_lazy(maker(70)));
  EXPECT_EQ(calls, 1);
  clock.now = clock.now + 0.2;
  ASSERT_TRUE(p.publish_lazy(maker(200)));
  const std::string current = get(port, "/frame?token=" + p.token()).body;
  EXPECT_NE(current, first);
  std::string part = take_part(stream);
  // The stream may have repeated the old frame in real time before the new one came, so a few
  // parts are skipped until it appears.
  for (int i = 0; i < 3 && part != current; ++i) part = take_part(stream);
  EXPECT_EQ(part, current);
  // With nothing new, the stream repeats its frame about once a second.
  EXPECT_EQ(take_part(stream), current);

  p.close();
  // The stream thread is not joined by close(), so its count drops a little later.
  EXPECT_TRUE(eventually([&] { return p.viewers() == 0; }));
  EXPECT_TRUE(stream.at_eof());
  EXPECT_FALSE(p.publish_lazy(maker(10)));
  // The second close() must do nothing, and the destructor adds a third.
  p.close();
}

TEST(TrackPreview, RefusedFramesKeepThePreviousOne) {
  FakeClock clock;
  tp::TrackPreview p(8.0, 960, clock.fn());
  const int port = port_of(p.start().frame_url);
  const std::string target = "/frame?token=" + p.token();
  get(port, target);
  // A good frame first, so that there is something to keep when the later ones are refused.
  ASSERT_TRUE(p.publish_lazy([] { return frame_of(16, 16); }));
  const std::string kept = get(port, target).body;
  const std::vector<std::pair<std::string, tp::MakeFrame>> makers = {
      {"nothing", [] { return std::shared_ptr<const cv::Mat>(); }},
      {"grey", [] { return frame_of(16, 16, CV_8UC1); }},
      {"four channels", [] { return frame_of(16, 16, CV_8UC4); }},
      {"16-bit", [] { return frame_of(16, 16, CV_16UC3); }},
      {"empty", [] { return std::make_shared<const cv::Mat>(); }},
      {"zero rows", [] { return frame_of(0, 16); }},
      {"throws", []() -> std::shared_ptr<const cv::Mat> { throw std::runtime_error("camera gone"); }},
  };
  for (const auto& [name, make] : makers) {
    // Half a second is past the rate gap, and the request below renews the demand, so each refusal
    // is due to the frame itself.
    clock.now = clock.now + 0.5;
    get(port, target);
    EXPECT_FALSE(p.publish_lazy(make)) << name;
  }
  // Only the first publish counted; a refused frame moves neither the sequence nor the JPEG.
  EXPECT_EQ(p.sequence(), 1);
  EXPECT_EQ(get(port, target).body, kept);
}

TEST(TrackPreview, LargeFramesShrinkToMaxEdge) {
  FakeClock clock;
  tp::TrackPreview p(8.0, 960, clock.fn());
  const int port = port_of(p.start().frame_url);
  const std::string target = "/frame?token=" + p.token();
  // Pairs of input and expected output as width by height. Half size, unchanged because smaller,
  // unchanged because exactly at the edge, and a strip whose height would round to 0 but is kept
  // at 1.
  const std::vector<std::pair<cv::Size, cv::Size>> cases = {
      {{1920, 1080}, {960, 540}}, {{640, 480}, {640, 480}}, {{960, 960}, {960, 960}}, {{5000, 2}, {960, 1}}};
  for (const auto& [in, out] : cases) {
    clock.now = clock.now + 1.0;
    get(port, target);
    // frame_of takes rows and then columns, hence height before width.
    ASSERT_TRUE(p.publish_lazy([in = in] { return frame_of(in.height, in.width); }));
    std::string body = get(port, target).body;
    cv::Mat decoded = cv::imdecode(std::vector<std::uint8_t>(body.begin(), body.end()), cv::IMREAD_COLOR);
    EXPECT_EQ(decoded.size(), out) << in;
  }
}

TEST(TrackPreview, RealHttpClient) {
  tp::TrackPreview p;
  const auto urls = p.start();
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string body;
  auto fetch = [&](const std::string& url, const char* method) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    // Without this, curl would wait for the body that the Content-Length of a HEAD answer
    // announces.
    curl_easy_setopt(curl, CURLOPT_NOBODY, std::string(method) == "HEAD" ? 1L : 0L);
    // The plus sign turns the lambda into a plain function pointer, which curl needs because
    // curl_easy_setopt takes variable arguments and converts nothing.
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    // Must be a long, the type curl writes for the response code.
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  };
  EXPECT_EQ(fetch(urls.frame_url, "GET"), 503);
  ASSERT_TRUE(p.publish_lazy([] { return frame_of(60, 80); }));
  EXPECT_EQ(fetch(urls.frame_url, "GET"), 200);
  char* type = nullptr;
  // The string belongs to the curl handle, so it is checked before the next request.
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  EXPECT_STREQ(type, "image/jpeg");
  // FF D8 is the marker that opens a JPEG file.
  EXPECT_EQ(body.substr(0, 2), "\xff\xd8");
  // One character short of the token, so the answer is 403.
  EXPECT_EQ(fetch(urls.frame_url.substr(0, urls.frame_url.size() - 1), "GET"), 403);
  EXPECT_EQ(fetch(urls.frame_url, "POST"), 501);
  EXPECT_EQ(fetch(urls.frame_url, "HEAD"), 501);
  curl_easy_cleanup(curl);
  p.close();
}

TEST(TrackPreview, UsableFromPython) {
  // The first 1 / 0 producer is never called, as there is no demand; after the 503 it is called,
  // and its exception gives False but uses up the rate gate. At 15 fps that gate is about 0.067 s,
  // so a sleep of 0.1 s clears it. The slice [:, ::2] makes an array of 120 x 100 whose pixels are
  // not contiguous. A request with a wrong token must leave last_pull at 0.0.
  auto r = zt::run_python(R"PY(
import time, urllib.request, urllib.error, numpy as np, track_preview
p = track_preview.TrackPreview(max_fps=30, max_edge=999.9)
assert (p.max_fps, p.max_edge) == (15.0, 999), (p.max_fps, p.max_edge)
assert (p.jpeg, p.last_pull, p.last_encoded, p.closed) == (None, 0.0, 0.0, False)
urls = p.start()
assert list(urls) == ["mjpeg_url", "frame_url"]
assert not p.publish_lazy(lambda: 1 / 0)
try:
    urllib.request.urlopen(urls["frame_url"] + "x")
except urllib.error.HTTPError as e:
    assert e.code == 403
assert p.last_pull == 0.0
asked = time.monotonic()
try:
    urllib.request.urlopen(urls["frame_url"])
except urllib.error.HTTPError as e:
    assert e.code == 503
assert asked <= p.last_pull <= time.monotonic(), (asked, p.last_pull)
assert not p.publish_lazy(lambda: 1 / 0)
frame = np.zeros((120, 200, 3), np.uint8)[:, ::2]
time.sleep(0.1)  # the failed attempt above still holds the rate gate
assert p.publish_lazy(lambda: frame)
assert asked < p.last_encoded <= time.monotonic()
with urllib.request.urlopen(urls["frame_url"]) as res:
    body = res.read()
    assert res.status == 200 and res.headers["Content-Type"] == "image/jpeg"
assert body[:2] == b"\xff\xd8" and p.jpeg == body
time.sleep(0.1)
assert not p.publish_lazy(lambda: np.zeros((8, 8, 3), np.float32))
assert p.jpeg == body
p.close()
assert p.closed
p.close()
s = track_preview.SourceFrameSampler("")
assert s.frame_at(0) is None
print("ok")
)PY");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST(SourceFrameSampler, SeeksEveryCallAndReopensAfterClose) {
  zt::TempDir dir;
  const auto path = (dir / "src.avi").string();
  {
    // The inner scope destroys the writer, which finishes the file before the sampler opens it.
    cv::VideoWriter w(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(32, 24));
    // Frame i has the grey value 40 * i + 20, so the mean tells which frame was read: 20 for the
    // first, 140 for index 3, 60 for index 1. The tolerance of 4 allows for lossy compression.
    for (int i = 0; i < 5; ++i) w.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(40 * i + 20)));
  }
  tp::SourceFrameSampler s(path);
  cv::Mat f;
  ASSERT_TRUE(s.frame_at(-5, f));
  EXPECT_NEAR(cv::mean(f)[0], 20, 4);
  ASSERT_TRUE(s.frame_at(3, f));
  EXPECT_NEAR(cv::mean(f)[0], 140, 4);
  // The clip has five frames, so this seek runs past the end; the result must be false and not the
  // last frame again.
  EXPECT_FALSE(s.frame_at(50, f));
  s.close();
  // Works without a new sampler: close() drops the reader and the next call opens the file again.
  ASSERT_TRUE(s.frame_at(1, f));
  EXPECT_NEAR(cv::mean(f)[0], 60, 4);

  // Not a regular file: never handed to a backend as a URL, pattern or folder.
  for (const std::string& bad :
       {std::string(), (dir / "missing.avi").string(), dir.str(), std::string("http://127.0.0.1:9/x.avi")}) {
    tp::SourceFrameSampler none(bad);
    EXPECT_FALSE(none.frame_at(0, f));
    // The second call takes the other path, where a reader exists but was never opened.
    EXPECT_FALSE(none.frame_at(0, f));
  }
}

// A clip whose picture is cropped from the top, which OpenCV's reader
// converts past its planes' ends, is never opened: no frame, no crash, and the
// sampler says why; a plain clip is read and refused nothing.
TEST(SourceFrameSampler, ClipCroppedFromTheTopIsRefusedBeforeOpenCvReadsIt) {
  zt::TempDir dir;
  const std::string plain = (dir / "plain.avi").string();
  {
    cv::VideoWriter w(plain, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10.0, cv::Size(32, 24));
    for (int i = 0; i < 3; ++i) w.write(cv::Mat(24, 32, CV_8UC3, cv::Scalar::all(60)));
  }
  const std::string cropped = std::string(ZORVELA_HOSTILE_FILES_5_DIR) + "/video_cropped_from_the_top_1024x112.mp4";
  // Stops with the path when the clip is absent, so that a setup problem is not mistaken for a
  // wrong refusal text.
  ASSERT_TRUE(std::filesystem::exists(cropped)) << cropped;
  struct Case {
    std::string path;
    bool frame;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {plain, true, ""},
           {cropped, false,
            "Cannot read video: " + cropped +
                ": its picture is cropped from the top or left; re-encode it without cropping"},
       }) {
    SCOPED_TRACE(c.path);
    tp::SourceFrameSampler s(c.path);
    cv::Mat f;
    EXPECT_EQ(s.frame_at(0, f), c.frame);
    // Asked twice: the refusal must hold for later calls too, not just for the one that checked
    // the file.
    EXPECT_EQ(s.frame_at(1, f), c.frame);
    EXPECT_EQ(s.refusal(), c.refusal);
  }
}

TEST(QueryParse, FormDataRules) {
  bool found = false;
  // The first value wins, with %20 and "+" both read as a space.
  EXPECT_EQ(tp::first_query_value("a=1&token=x%20y+z&token=2", "token", &found), "x y z");
  EXPECT_TRUE(found);
  // A pair without "=" and one with an empty value are both passed over.
  EXPECT_EQ(tp::first_query_value("token&token=&token=v", "token"), "v");
  // The key is decoded as well: %74 is "t".
  EXPECT_EQ(tp::first_query_value("%74oken=v", "token"), "v");
  // Escapes that are not two hex digits stay as they are.
  EXPECT_EQ(tp::first_query_value("token=%zz%4", "token"), "%zz%4");
  EXPECT_EQ(tp::first_query_value("", "token", &found), "");
  // The result is empty here too, so found is what tells a missing key.
  EXPECT_FALSE(found);
}

TEST(TrackPreview, StartTwiceServesBothUntilClose) {
  tp::TrackPreview p;
  // Each start() opens its own listener and accept loop, while token and frame are shared, so one
  // token fits both ports.
  const int a = port_of(p.start().frame_url), b = port_of(p.start().frame_url);
  EXPECT_NE(a, b);
  for (int port : {a, b}) EXPECT_EQ(get(port, "/frame?token=" + p.token()).status, 503);
  p.close();
  // Each loop closes its listener before close() returns, so a new connection is refused and the
  // Conn constructor throws.
  for (int port : {a, b}) EXPECT_THROW(Conn{port}, std::runtime_error);
}

TEST(TrackPreview, CloseWithoutStartOnlyCloses) {
  tp::TrackPreview p;
  // No server exists, so close() has no loop to wake or to wait for; it just sets the flag that
  // makes publish_lazy refuse.
  p.close();
  EXPECT_FALSE(p.publish_lazy([] { return frame_of(8, 8); }));
}

// Connections that never send a request hold no thread and no place a viewer
// needs: the next viewer is served while they are all still open, and each
// is closed once it has been silent for the 5-second timeout.
TEST(TrackPreview, IdleConnectionsNeitherLockOutAViewerNorStay) {
  FakeClock clock;
  tp::TrackPreview p(8.0, 960, clock.fn());
  const int port = port_of(p.start().frame_url);
  std::vector<std::unique_ptr<Conn>> idle;
  // 500 stay under the cap of 1024, so none of them may be dropped to make room; only the timeout
  // may end them.
  for (int i = 0; i < 500; ++i) idle.push_back(std::make_unique<Conn>(port));
  idle.back()->send("GET /frame?token=");  // a request that never ends counts as idle too

  Conn viewer(port);
  viewer.send("GET /stream?token=" + p.token() + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parse_head(viewer.take_head()).status, 200);
  ASSERT_TRUE(eventually([&] { return p.viewers() == 1; }));
  ASSERT_TRUE(p.publish_lazy([] { return frame_of(30, 40); }));
  EXPECT_FALSE(take_part(viewer).empty());
  int closed_early = 0;
  for (auto& c : idle) {
    pollfd pfd{c->fd(), POLLIN, 0};
    // An idle connection becomes readable only when the server sends something or closes it, so
    // anything poll reports here came too early.
    closed_early += ::poll(&pfd, 1, 0) > 0;
  }
  EXPECT_EQ(closed_early, 0);

  // Closed by the server: end of file, within one shared wait well past the timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int closed = 0;
  for (auto& c : idle) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{c->fd(), POLLIN, 0};
    char byte;
    // A negative timeout would make poll wait forever, hence the floor of 0. MSG_PEEK with a
    // result of 0 or less tells the end of the connection apart from data.
    if (::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) > 0 &&
        ::recv(c->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
      ++closed;
  }
  EXPECT_EQ(closed, 500);
  p.close();
}

// The head limit counts the bytes received: a head that ends past 64 KiB
// is refused even when its end arrived with the bytes that crossed it.
TEST(TrackPreview, HeadsPastTheLimitAreRefused) {
  tp::TrackPreview p;
  const int port = port_of(p.start().frame_url);
  Conn c(port);
  // 70000 bytes of padding exceed 65536, and the token is valid, so the size alone is the reason
  // for the 431.
  c.send("GET /frame?token=" + p.token() + " HTTP/1.1\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(parse_head(c.take_head()).status, 431);
  p.close();
}
