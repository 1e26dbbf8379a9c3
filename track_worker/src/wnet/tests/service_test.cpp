#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/digest.h"
#include "base/json.h"
#include "base/pairing.h"
#include "base/process.h"
#include "testing/support.h"

namespace fs = std::filesystem;
namespace json = zorvela::json;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

// A status of 0 means the transfer itself failed, since libcurl fills it in after success alone.
// Header names are stored in lower case, and a repeated header keeps its last value.
struct Reply {
  long status = 0;
  long http_version = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

// libcurl hands the body over in pieces, so this appends. Returning any count other than size * n
// would make libcurl abort the transfer.
std::size_t collect(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// libcurl calls this once per header line, line ending included. The status line and the closing
// blank line hold no colon and are passed over. "Content-Length: 42\r\n" is stored as
// "content-length" with the value "42"; splitting at the first colon keeps later colons in the
// value.
std::size_t collect_header(char* p, std::size_t size, std::size_t n, void* out) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(ch));
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

// The real worker on 127.0.0.1, its certificate trusted by a libcurl client.
struct Worker {
  // Declared first and so destroyed last: the directory outlives the child process, which the
  // destructor body kills before any member goes.
  TempDir dir;
  // Picked once for the life of the Worker, so a restarted process listens where the test's
  // clients expect it.
  int port = zorvela::testing::free_port();
  std::optional<zorvela::proc::Child> child;

  std::map<std::string, std::string> settings;
  // A shell script run before the worker, which execs it (the worker's path is its "$0").
  const char* launcher = nullptr;

  // The runtime directory and its driver script are put in place before the worker starts, and the
  // constructor returns after the worker has answered or the wait has failed.
  explicit Worker(std::map<std::string, std::string> with_settings = {}, const char* with_launcher = nullptr)
      : settings(std::move(with_settings)), launcher(with_launcher) {
    fs::create_directories(dir / "rt" / "local");
    write_text(dir / "rt" / "local" / "video_track_driver.py", "# job script\n");
    start();
  }
  // stop() does nothing for a child that has already exited, so a test may stop the worker itself
  // first.
  ~Worker() { stop(SIGKILL); }

  // Called again after stop(), this starts a new process on the same data directory and port,
  // which is how the restart tests find their earlier jobs and login again.
  void start() {
    zorvela::proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_TRACK_WORKER};
    // With sh -c, the argument after the script becomes its $0. The command is then /bin/sh, -c,
    // the launcher, and the worker's path, which the launcher can exec as "$0".
    if (launcher) o.argv.insert(o.argv.begin(), {"/bin/sh", "-c", launcher});
    o.clear_env = true;
    o.env = {{"PATH", "/usr/bin:/bin"},
             {"NO_COLOR", "1"},
             {"ZORVELA_WORKER_MODE", "wnet"},
             {"ZORVELA_WORKER_DATA_ROOT", (dir / "data").string()},
             {"ZORVELA_WORKER_RUNTIME_ROOT", (dir / "rt").string()},
             {"ZORVELA_WORKER_PYTHON",
              std::string(ZORVELA_TEST_SOURCE_DIR) + "/track_worker/src/runner/tests/fake_python.py"},
             {"ZORVELA_WNET_LISTEN", "127.0.0.1:" + std::to_string(port)},
             {"ZORVELA_WNET_PAIRING_PHRASE", "lab-pairing-secret"}};
    o.env.insert(settings.begin(), settings.end());
    o.stdout_mode = zorvela::proc::Stream::File;
    o.stdout_path = (dir / "worker.log").string();
    o.stderr_mode = zorvela::proc::Stream::File;
    o.stderr_path = (dir / "worker.err").string();
    child = zorvela::proc::spawn(o);
    // Polling works because call() gives status 0 while the connection or the certificate check
    // fails. A 200 therefore shows both that the worker listens and that its certificate file can
    // be read. If it never comes, the worker's error output is printed.
    EXPECT_TRUE(zorvela::testing::wait_until([&] { return call("GET", "/v1/status").status == 200; }))
        << read_text(dir / "worker.err");
  }
  // Sends the signal and blocks until the child has ended. Tests expect the negated signal number
  // for a child that a signal ended; 0 is returned when there was nothing left to stop.
  int stop(int sig) {
    if (!child || child->exited()) return 0;
    ::kill(child->pid(), sig);
    return child->wait();
  }

  // Each call uses a new libcurl handle and thus a new connection, so nothing carries over between
  // requests. Tests that depend on a reused connection use KeptClient instead.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::vector<std::string>& headers = {}, bool http2 = false) {
    Reply r;
    CURL* c = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // The worker's certificate serves as its own trust anchor. libcurl's default checks stay on,
    // so the certificate must also be valid for the address 127.0.0.1.
    const std::string ca = (dir / "data" / "identity" / "wnet-certificate.pem").string();
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Without this libcurl would wait for the body that the reply's Content-Length announces and a
    // HEAD reply never carries.
    if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // An empty POST or PUT also takes this branch, so it goes out with a length of zero. libcurl
    // does not copy the bytes, so body has to live until the transfer ends. It also adds its form
    // content type unless the caller's headers name another; the method name still comes from the
    // custom request above.
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // A header name with nothing after the colon tells libcurl to leave that header out. Otherwise
    // it may send "Expect: 100-continue" with a large body and hold the body back for an answer.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // The HTTP/2 setting is an offer made during the TLS handshake, and libcurl falls back to
    // HTTP/1.1 if it is declined. Tests that need HTTP/2 therefore check http_version in the
    // reply.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(c) == CURLE_OK) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
      curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &r.http_version);
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return r;
  }

  // Empty until pair() succeeds; with() adds these headers to a request's own. Requests meant to
  // come from a stranger leave them out.
  std::vector<std::string> auth;
  // Sends the phrase, opens the sealed payload in the reply with a key derived from the same
  // phrase, and builds the login headers from the token inside. A failed ASSERT returns from this
  // function alone, leaving auth as it was. Pairing a second id replaces auth, so a test that goes
  // on as the first client must save it.
  void pair(const std::string& id) {
    json::Value body = {{"client_name", "Desk"}, {"pairing_phrase", "lab-pairing-secret"}, {"client_instance_id", id}};
    auto r = call("POST", "/v1/pair", body.dump(), {"content-type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
    auto payload = json::loads_strict(r.body)["pairing_payload"].get<std::string>();
    auto creds =
        json::loads_strict(zorvela::pairing::open(zorvela::pairing::derive_key("lab-pairing-secret"), payload));
    const std::string code = read_text(dir / "data" / "identity" / "connection-code");
    // The certificate digest inside the payload must equal the 64 hex characters after the first
    // dot in the connection code, which ties the pairing reply to the worker's identity on disk.
    EXPECT_EQ(creds["certificate_sha256"], code.substr(code.find('.') + 1, 64));
    auth = {"x-zorvela-client-id: " + id, "authorization: Bearer " + creds["access_token"].get<std::string>()};
  }
  std::vector<std::string> with(std::vector<std::string> extra) const {
    extra.insert(extra.end(), auth.begin(), auth.end());
    return extra;
  }
};

// Takes a job through the three steps the worker expects: a manifest with the digest of each
// segment, the segments themselves, then the commit that queues it. The manifest names
// desk-client-1, so the Worker must be paired under that id. A second job in the same test passes
// another key, since the idempotency key is the key and mode joined, such as "k-ok".
std::string submit(Worker& w, const std::string& source, const std::string& mode, const std::string& key = "k") {
  json::Value segs = json::Value::array();
  const std::size_t piece = 100000;
  // The 250,000 bytes of source_bytes() become segments of 100,000, 100,000 and 50,000. A source
  // that is an exact multiple of the piece gets no empty last segment, and an empty source gets
  // none at all. The upload loop below must cut at the same places or the digests would not match.
  for (std::size_t i = 0; i * piece < source.size(); ++i) {
    const std::string part = source.substr(i * piece, piece);
    segs.push_back({{"index", i}, {"byte_length", part.size()}, {"sha256", zorvela::sha256_hex(part)}});
  }
  json::Value m = {{"contract", "zorvela-fish-tracking-worker-v1"},
                   {"target_id", "worker"},
                   {"client_instance_id", "desk-client-1"},
                   {"idempotency_key", key + "-" + mode},
                   {"video",
                    {{"desktop_project_id", "p"},
                     {"source_video_id", "v"},
                     {"source_filename", "clip.avi"},
                     {"source_bytes", source.size()},
                     {"source_sha256", zorvela::sha256_hex(source)}}},
                   {"task", {{"fake", mode}}},
                   {"segments", segs}};
  auto created = w.call("POST", "/v1/jobs", m.dump(), w.with({"content-type: application/json"}));
  // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(created.status, 200) << created.body;
  const std::string id = json::loads_strict(created.body)["id"];
  for (std::size_t i = 0; i * piece < source.size(); ++i) {
    auto up = w.call("PUT", "/v1/jobs/" + id + "/segments/" + std::to_string(i), source.substr(i * piece, piece),
                     w.with({"content-type: application/octet-stream"}));
    EXPECT_EQ(up.status, 200) << up.body;
  }
  auto commit = w.call("POST", "/v1/jobs/" + id + "/commit", "", w.with({}));
  EXPECT_EQ(json::loads_strict(commit.body)["status"], "queued");
  return id;
}

// Any reply but 200 gives an empty string, so a polling test just sees a status that does not
// match yet and tries again.
std::string job_status(Worker& w, const std::string& id) {
  auto r = w.call("GET", "/v1/jobs/" + id, "", w.with({}));
  return r.status == 200 ? json::loads_strict(r.body)["status"].get<std::string>() : "";
}

// Waits up to ten seconds, because a process that has been signalled may take a moment to
// disappear. False means it was still alive at the end.
bool gone(pid_t pid) {
  return zorvela::testing::wait_until([&] { return !zorvela::proc::alive(pid); }, std::chrono::seconds(10));
}

// The same bytes on every call, so their digests are repeatable. The cast keeps the low byte: i =
// 1 gives 7919 >> 5 = 247, and i = 2 gives 494, stored as 238. The values vary across the whole
// byte range, zero bytes included, so the upload has to be handled as binary. Tests append "x" to
// get a different source.
std::string source_bytes() {
  std::string s(250000, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7919) >> 5);
  return s;
}

// A bare HTTP/1.1-over-TLS connection, for requests no ordinary client sends.
struct RawTls {
  int fd = -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;

  // Connects, shakes hands and checks the server's certificate against the given file. Failures
  // are recorded with EXPECT because ASSERT cannot be used in a constructor; the sends that follow
  // then fail too.
  RawTls(int port, const fs::path& ca, const char* alpn = nullptr) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Bounds a test whose server never answers; nothing is judged by it.
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (alpn) {
      // ALPN wants each protocol name preceded by its length in one byte, so "h2" is sent as the
      // byte 2 followed by the two letters. With no name given nothing is offered, and the tests
      // speak HTTP/1.1 on the connection.
      const std::string wire = std::string(1, static_cast<char>(std::strlen(alpn))) + alpn;
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl), 1);
  }
  // No TLS shutdown is sent: the server just sees the connection end, even in the middle of a
  // request. SSL_set_fd leaves the descriptor with the caller, so it is closed here after the TLS
  // objects are freed.
  ~RawTls() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
  }
  // In OpenSSL's default mode a positive result means that all the bytes were written, so true
  // never stands for a partial send. The bytes must not be empty. False is also how the trickling
  // tests learn that the worker has closed the connection.
  bool send(std::string_view bytes) { return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  // Reads on until the reply holds `until`; false when the server closed first, nullopt on the bound.
  std::optional<bool> read_until(std::string& reply, std::string_view until) {
    char chunk[4096];
    // The whole reply is searched after each read, so text split over two reads is still found.
    // More than the wanted text may have been appended by then, and text already in the reply
    // returns true without reading.
    while (reply.find(until) == std::string::npos) {
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n > 0) {
        reply.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // When the receive timeout runs out on this blocking socket, OpenSSL reports it as a read to
      // be retried. That tells a silent server (nullopt) from one that ended the connection
      // (false).
      return SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ ? std::nullopt : std::optional<bool>(false);
    }
    return true;
  }
  // Whether the server has closed the connection: nothing more to read.
  std::optional<bool> closed() {
    std::string rest;
    // Seven bytes, two zeros and "never", which the replies are not expected to contain, so
    // reading goes on to the close or the timeout. The length is given explicitly because the
    // leading zero would otherwise make the view empty. Whatever else the server still sends is
    // read and dropped.
    auto r = read_until(rest, std::string_view("\0\0never", 7));
    if (!r) return std::nullopt;
    return true;
  }
};

}  // namespace

TEST(WnetService, OversizeBodiesAreRefusedAtOnceAndSlowOnesCut) {
  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored first: writing to a connection the worker has closed would otherwise end
  // the test process, while now send() returns false. The short deadlines keep the test quick.
  Worker w({{"ZORVELA_WNET_RECEIVE_DEADLINE_MS", "1000"}, {"ZORVELA_WNET_DRAIN_DEADLINE_MS", "500"}});
  const fs::path ca = w.dir / "data" / "identity" / "wnet-certificate.pem";
  {
    // 10 GiB declared and not one byte of it sent: the refusal comes anyway,
    // then the connection closes.
    RawTls c(w.port, ca);
    ASSERT_TRUE(
        c.send("POST /v1/pair HTTP/1.1\r\nHost: worker\r\nContent-Type: application/json\r\n"
               "Content-Length: 10737418240\r\n\r\n"));
    std::string reply;
    // The text awaited is in the reply's body, so once it has arrived the status line and headers
    // are in reply as well.
    ASSERT_EQ(c.read_until(reply, "length limit exceeded"), true) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;
    // The first letter is left out so that both "Connection" and "connection" match.
    EXPECT_NE(reply.find("onnection: close"), std::string::npos) << reply;
    EXPECT_EQ(c.closed(), true);
  }
  {
    // A body under the limit that trickles in is cut at the receive deadline.
    RawTls c(w.port, ca);
    ASSERT_TRUE(
        c.send("POST /v1/pair HTTP/1.1\r\nHost: worker\r\nContent-Type: application/json\r\n"
               "Content-Length: 100000\r\n\r\n"));
    bool cut = false;
    // At most 300 bytes of the declared 100,000 are sent, so the body can never complete. The 50
    // ms polls allow about 15 seconds in all against a deadline of one second. The cut shows
    // either as a failed send or as a readable socket that closed() then reads to its end.
    for (int i = 0; i < 300 && !cut; ++i) {
      if (!c.send("x")) cut = true;
      pollfd readable{c.fd, POLLIN, 0};
      if (!cut && ::poll(&readable, 1, 50) > 0) cut = c.closed() == true;
    }
    EXPECT_TRUE(cut) << "a trickled body kept its connection";
  }
  // The service itself goes on.
  EXPECT_EQ(w.call("GET", "/v1/status").status, 200);
}

TEST(WnetService, AHeadTrickledInIsCutAtTheHeadDeadlineAndAnIdleOneWaits) {
  ::signal(SIGPIPE, SIG_IGN);
  Worker w(std::map<std::string, std::string>{{"ZORVELA_WNET_HEAD_DEADLINE_MS", "800"}});
  const fs::path ca = w.dir / "data" / "identity" / "wnet-certificate.pem";
  {
    // A byte every 50 ms would take minutes of the 120 s receive deadline.
    RawTls c(w.port, ca);
    // No blank line ends this head, so the worker never has a full request to answer. Its 447
    // bytes at about 50 ms each last some 22 seconds, well past the 800 ms deadline.
    const std::string head = "GET /v1/status HTTP/1.1\r\nHost: worker\r\nX-Slow: " + std::string(400, 'a');
    bool cut = false;
    for (std::size_t i = 0; i < head.size() && !cut; ++i) {
      if (!c.send(head.substr(i, 1))) cut = true;
      pollfd readable{c.fd, POLLIN, 0};
      if (!cut && ::poll(&readable, 1, 50) > 0) cut = c.closed() == true;
    }
    EXPECT_TRUE(cut) << "a trickled head kept its connection";
  }
  {
    // A connection quiet for longer than the head deadline before its request is still answered.
    RawTls c(w.port, ca);
    ::usleep(1500 * 1000);
    // The connection has been silent for 1.5 seconds, nearly twice the head deadline, so that
    // deadline cannot be counted from the moment of connecting.
    ASSERT_TRUE(c.send("GET /v1/status HTTP/1.1\r\nHost: worker\r\n\r\n"));
    std::string reply;
    ASSERT_EQ(c.read_until(reply, "\r\n\r\n"), true) << reply;
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  }
}

TEST(WnetService, OverTlsWithTheWorkersOwnCertificate) {
  Worker w;
  auto status = w.call("GET", "/v1/status");
  EXPECT_EQ(json::loads_strict(status.body).size(), 11u);
  auto head = w.call("HEAD", "/v1/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // HEAD must announce the length that GET sends while carrying no body itself.
  EXPECT_EQ(head.headers["content-length"], std::to_string(status.body.size()));
  EXPECT_EQ(w.call("GET", "/v1/status/").status, 404);
  EXPECT_EQ(w.call("DELETE", "/v1/status").status, 405);
  // This is 16 MiB plus 1,024 bytes, the largest body accepted. At exactly this size the request
  // gets as far as the login check and is answered 401; one byte more gives 413, although that
  // request has no login either.
  const std::string at_limit(16778240, 'x');
  auto reaches_auth = w.call("POST", "/v1/probe", at_limit);
  EXPECT_EQ(reaches_auth.status, 401);
  EXPECT_EQ(reaches_auth.body, "{\"error\":\"missing x-zorvela-client-id header\"}");
  auto over = w.call("POST", "/v1/probe", at_limit + "y");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");
  // The request carries no login, yet the answer is about its type: the content type is judged
  // before the credentials.
  EXPECT_EQ(w.call("POST", "/v1/jobs", "{}", {"content-type: text/plain"}).status, 415);
  w.pair("desk-client-1");
  auto probe = w.call("POST", "/v1/probe", "hello", w.with({}));
  EXPECT_EQ(probe.status, 200);
  EXPECT_NE(probe.body.find("\"is_owner\":true"), std::string::npos);
  EXPECT_NE(read_text(w.dir / "worker.log").find("wnet worker ready listen=127.0.0.1:" + std::to_string(w.port)),
            std::string::npos);
}

TEST(WnetService, StatusAndASegmentOverHttp2) {
  Worker w;
  auto status = w.call("GET", "/v1/status", "", {}, true);
  EXPECT_EQ(status.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(json::loads_strict(status.body)["mode"], "wnet");
  EXPECT_EQ(w.call("GET", "/v1/status/", "", {}, true).status, 404);
  w.pair("desk-client-1");
  const std::string source = source_bytes();
  // The whole source is one segment here. Its 250,000 bytes exceed HTTP/2's initial flow control
  // window of 65,535, so the upload succeeds only if the worker allows more than that while it
  // reads.
  json::Value m = {
      {"contract", "zorvela-fish-tracking-worker-v1"},
      {"target_id", "worker"},
      {"client_instance_id", "desk-client-1"},
      {"idempotency_key", "h2"},
      {"video",
       {{"desktop_project_id", "p"},
        {"source_video_id", "v"},
        {"source_filename", "clip.avi"},
        {"source_bytes", source.size()},
        {"source_sha256", zorvela::sha256_hex(source)}}},
      {"segments", {{{"index", 0}, {"byte_length", source.size()}, {"sha256", zorvela::sha256_hex(source)}}}}};
  auto created = w.call("POST", "/v1/jobs", m.dump(), w.with({"content-type: application/json"}), true);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::loads_strict(created.body)["id"];
  // The version is checked on the upload too, since each call negotiates on its own new
  // connection.
  auto up = w.call("PUT", "/v1/jobs/" + id + "/segments/0", source, w.with({}), true);
  EXPECT_EQ(up.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(up.body, "{\"ok\":true,\"received_segments\":1}");
}

TEST(WnetService, JobEndToEnd) {
  Worker w;
  w.pair("desk-client-1");
  const std::string id = submit(w, source_bytes(), "ok");
  // The job runs in the background after the commit, so its end is awaited by polling. On failure
  // the last status and the worker's log are printed.
  ASSERT_TRUE(zorvela::testing::wait_until([&] { return job_status(w, id) == "succeeded"; }, std::chrono::seconds(60)))
      << job_status(w, id) << read_text(w.dir / "worker.log");
  auto view = json::loads_strict(w.call("GET", "/v1/jobs/" + id, "", w.with({})).body);
  EXPECT_EQ(view["processed_frames"], 5);
  EXPECT_EQ(view["progress_percent"], 100.0);
  ASSERT_EQ(view["artifacts"].size(), 4u);
  for (const auto& a : view["artifacts"]) {
    auto r = w.call("GET", "/v1/jobs/" + id + "/artifacts/" + a["name"].get<std::string>(), "", w.with({}));
    EXPECT_EQ(r.status, 200);
    // The digest in the header is checked against the bytes received and then against the job's
    // record, so file, header and record must all agree.
    EXPECT_EQ(r.headers["x-zorvela-artifact-sha256"], zorvela::sha256_hex(r.body));
    EXPECT_EQ(r.headers["x-zorvela-artifact-sha256"], a["sha256"]);
    EXPECT_EQ(r.headers["content-type"], a["media_type"]);
    auto over_http2 =
        w.call("GET", "/v1/jobs/" + id + "/artifacts/" + a["name"].get<std::string>(), "", w.with({}), true);
    EXPECT_EQ(over_http2.http_version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(over_http2.body, r.body);
  }
  // Over HTTP/1.1 too the three headers go out in their order: type, length, digest.
  {
    // A raw connection is used because Reply keeps its headers in a sorted map, which loses the
    // order they were sent in.
    RawTls c(w.port, w.dir / "data" / "identity" / "wnet-certificate.pem");
    std::string request = "GET /v1/jobs/" + id + "/artifacts/" + view["artifacts"][0]["name"].get<std::string>() +
                          " HTTP/1.1\r\nHost: worker\r\nConnection: close\r\n";
    for (const auto& h : w.auth) request += h + "\r\n";
    ASSERT_TRUE(c.send(request + "\r\n"));
    std::string reply;
    ASSERT_EQ(c.read_until(reply, "\r\n\r\n"), true) << reply;
    std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // Names are lowered first, as HTTP ignores their case, and the leading line break makes each
    // match start a header line. The check that all three were found must come before the
    // comparisons: npos is the largest value, so a missing digest would otherwise count as coming
    // last.
    const auto type = head.find("\r\ncontent-type:"), length = head.find("\r\ncontent-length:"),
               digest = head.find("\r\nx-zorvela-artifact-sha256:");
    ASSERT_TRUE(type != std::string::npos && length != std::string::npos && digest != std::string::npos) << head;
    EXPECT_LT(type, length) << head;
    EXPECT_LT(length, digest) << head;
  }
  // The length sent is the record's, not the file's.
  const auto& first = view["artifacts"][0];
  const fs::path file = w.dir / "data" / "jobs" / id / "result" / first["name"].get<std::string>();
  // Five bytes are added to the stored file. Both the announced length and the body received must
  // still have the recorded size.
  write_text(file, read_text(file) + "extra");
  auto longer = w.call("GET", "/v1/jobs/" + id + "/artifacts/" + first["name"].get<std::string>(), "", w.with({}));
  EXPECT_EQ(longer.headers["content-length"], std::to_string(first["byte_length"].get<std::uint64_t>()));
  EXPECT_EQ(longer.body.size(), first["byte_length"].get<std::uint64_t>());
  // Acknowledging removes the job's folder from the worker, so it comes after the checks that read
  // artifacts.
  auto ack = w.call("POST", "/v1/jobs/" + id + "/ack", "", w.with({}));
  EXPECT_NE(ack.body.find("worker_storage_cleared"), std::string::npos);
  EXPECT_FALSE(fs::exists(w.dir / "data" / "jobs" / id));
}

TEST(WnetService, CancelAndRestartLeaveNoJobProcess) {
  Worker w;
  w.pair("desk-client-1");
  const std::string first = submit(w, source_bytes(), "sleeper");
  const fs::path folder = w.dir / "data" / "jobs" / first;
  // This file is the sign that the script and its own child are both running. job.pid is read
  // later without a wait, so the script must have written it by this point.
  ASSERT_TRUE(zorvela::testing::wait_until([&] { return fs::exists(folder / "grandchild.pid"); }));
  const pid_t grandchild = std::stoi(read_text(folder / "grandchild.pid"));
  EXPECT_EQ(json::loads_strict(w.call("POST", "/v1/jobs/" + first + "/cancel", "", w.with({})).body)["status"],
            "cancelled");
  // Both processes are checked because ending just the direct child would leave the one it started
  // running on.
  EXPECT_TRUE(gone(grandchild));
  EXPECT_TRUE(gone(std::stoi(read_text(folder / "job.pid"))));

  // Stopped mid-run and started again: no old job process, the job runs again.
  const std::string second = submit(w, source_bytes() + "x", "sleeper", "second");
  const fs::path folder2 = w.dir / "data" / "jobs" / second;
  ASSERT_TRUE(zorvela::testing::wait_until([&] { return fs::exists(folder2 / "grandchild.pid"); }));
  const pid_t old_grandchild = std::stoi(read_text(folder2 / "grandchild.pid"));
  const pid_t old_job = std::stoi(read_text(folder2 / "job.pid"));
  // With the old file removed, its return after the restart can come from nothing but a new run.
  fs::remove(folder2 / "grandchild.pid");
  // The negative value shows that SIGTERM itself ended the worker, not a normal exit with a code.
  EXPECT_EQ(w.stop(SIGTERM), -SIGTERM);
  EXPECT_TRUE(gone(old_grandchild));
  EXPECT_TRUE(gone(old_job));
  w.start();
  ASSERT_TRUE(zorvela::testing::wait_until([&] { return fs::exists(folder2 / "grandchild.pid"); }));
  // The login from before the restart is used here, so pairings must have survived on disk along
  // with the job.
  EXPECT_EQ(job_status(w, second), "running");
  EXPECT_NE(std::stoi(read_text(folder2 / "job.pid")), old_job);
}

// The disk fills while a job runs: its end is shown at once and reaches the
// state file with the next save that succeeds; the failed save's temporary
// file stays.
TEST(WnetService, AJobEndingOnAFullDiskReachesTheDiskWithTheNextSave) {
  // A file size limit stands in for the full disk; the worker gets EFBIG, not the signal.
  Worker w({}, "trap '' XFSZ; exec \"$0\"");
  w.pair("desk-client-1");
  const std::string id = submit(w, source_bytes(), "fail_when_released");
  const fs::path data = w.dir / "data", folder = data / "jobs" / id;
  // The script writes its pid after the file is made: wait for the number.
  ASSERT_TRUE(zorvela::testing::wait_until([&] {
    // A file that exists may still be empty, and std::stoi throws on text without a number.
    return fs::exists(folder / "job.pid") &&
           read_text(folder / "job.pid").find_first_of("0123456789") != std::string::npos;
  }));
  const std::string first_run = read_text(folder / "job.pid");
  // Reads the saved state directly, while job_status() asks the running worker. The test is about
  // the two differing for a time.
  auto on_disk = [&] {
    return json::loads_strict(read_text(data / "state.json"))["jobs"][id]["status"].get<std::string>();
  };
  auto leftovers = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(data)) n += e.path().extension() == ".partial";
    return n;
  };
  ASSERT_EQ(on_disk(), "running");

  // The soft limit is 64 bytes per file and the hard limit stays unlimited, so the soft one can be
  // raised again later without privileges.
  rlimit full{64, RLIM_INFINITY}, freed{RLIM_INFINITY, RLIM_INFINITY};
  // The launcher's exec kept the shell's process id, so this pid is the worker itself. A signal
  // ignored by the shell stays ignored across exec, and a write past the limit therefore fails
  // with EFBIG instead of ending the worker. The job already running keeps its own limits.
  ASSERT_EQ(::prlimit(w.child->pid(), RLIMIT_FSIZE, &full, nullptr), 0);
  // The job has been waiting for this file, so its end falls after the limit was set.
  write_text(folder / "release", "");
  ASSERT_TRUE(gone(std::stoi(first_run)));
  ASSERT_TRUE(zorvela::testing::wait_until([&] { return job_status(w, id) == "failed"; }));
  // The worker already reports the failure while the saved state still holds the earlier status,
  // because the new state could not be written.
  EXPECT_EQ(on_disk(), "running");
  EXPECT_GE(leftovers(), 1u);

  ASSERT_EQ(::prlimit(w.child->pid(), RLIMIT_FSIZE, &freed, nullptr), 0);
  // pair() is about to replace the login, and the job belongs to the first client, whose headers
  // are needed for the last query.
  const auto first_client = w.auth;
  w.pair("desk-client-2");  // any change saves the whole state
  w.auth = first_client;
  // There is no wait here: the save has to be complete by the time the pairing is answered.
  EXPECT_EQ(on_disk(), "failed");
  EXPECT_EQ(job_status(w, id), "failed");
}

// A worker killed outright leaves its job script running; the next start ends
// it before the requeued job runs again.
TEST(WnetService, StartAfterAHardKillEndsTheOldJobProcess) {
  Worker w;
  w.pair("desk-client-1");
  const std::string id = submit(w, source_bytes(), "sleeper", "hard");
  const fs::path folder = w.dir / "data" / "jobs" / id;
  ASSERT_TRUE(zorvela::testing::wait_until([&] { return fs::exists(folder / "grandchild.pid"); }));
  const pid_t old_job = std::stoi(read_text(folder / "job.pid"));
  const pid_t old_grandchild = std::stoi(read_text(folder / "grandchild.pid"));
  fs::remove(folder / "grandchild.pid");
  // SIGKILL cannot be caught, so the worker has no chance to end its job first. The process ids
  // were read beforehand because the next run rewrites them.
  EXPECT_EQ(w.stop(SIGKILL), -SIGKILL);
  EXPECT_TRUE(zorvela::proc::alive(old_job));  // nothing ended it yet
  // ...but it holds none of the worker's sockets: the port is free again.
  {
    // A listening socket inherited by the job would keep the port taken and stop the next worker
    // from binding. SO_REUSEADDR lets the bind pass over old connections that are still winding
    // down, but on Linux not over a socket that is still listening. The probe is closed again
    // before the worker starts.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(w.port));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::close(fd);
  }
  w.start();
  EXPECT_TRUE(gone(old_job));
  EXPECT_TRUE(gone(old_grandchild));
  ASSERT_TRUE(zorvela::testing::wait_until([&] { return fs::exists(folder / "grandchild.pid"); }));
  // A different pid shows that the job was run afresh and that the worker did not merely adopt the
  // old process.
  EXPECT_NE(std::stoi(read_text(folder / "job.pid")), old_job);
  auto view = json::loads_strict(w.call("GET", "/v1/jobs/" + id, "", w.with({})).body);
  EXPECT_EQ(view["status"], "running");
}

namespace {

// One libcurl handle kept across requests, so its connection is reused: the
// paired desktop program's connection.
struct KeptClient {
  // Options stay set on a reused handle, so call() sets again whatever an earlier request may have
  // left different.
  CURL* c = curl_easy_init();
  std::string ca;
  int port;
  KeptClient(Worker& w) : ca((w.dir / "data" / "identity" / "wnet-certificate.pem").string()), port(w.port) {}
  ~KeptClient() { curl_easy_cleanup(c); }
  // The status, and whether the request had to open a new connection.
  std::pair<long, long> call(const std::string& method, const std::string& path,
                             const std::vector<std::string>& headers) {
    std::string body;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // A handle that last sent a POST has to be turned back to GET explicitly, since the custom
    // method changes just the name on the request line. A POST here goes out with an empty body of
    // stated length zero.
    curl_easy_setopt(c, CURLOPT_POST, method == "POST" ? 1L : 0L);
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // libcurl keeps the pointer and not a copy, so the list is freed after the transfer, and each
    // call sets a list of its own.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // A failed transfer leaves status 0 and connects -1, which no successful request gives. After
    // success, 0 connects means the kept connection was used again.
    long status = 0, connects = -1;
    if (curl_easy_perform(c) == CURLE_OK) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    }
    curl_slist_free_all(list);
    return {status, connects};
  }
};

// An HTTP/2 client that opens streams and pushes body bytes on them without
// ever ending them or logging in.
struct Http2Pusher {
  RawTls tls;
  nghttp2_session* session = nullptr;
  struct Pushed {
    std::size_t left;
  };
  // Holds the streams still open, each with the number of bytes it has yet to push. Closed ones
  // are removed, so pump() does not wait for them.
  std::map<int32_t, Pushed> streams;
  int refused = 0;
  bool gone = false;

  // nghttp2 calls this whenever flow control lets a stream send. It hands out filler until the
  // stream's share is used up and then defers. It never sets the end-of-data flag, so the request
  // stays unfinished from the worker's side.
  static ssize_t produce(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t*, nghttp2_data_source*,
                         void* self) {
    auto& p = static_cast<Http2Pusher*>(self)->streams[id];
    if (p.left == 0) return NGHTTP2_ERR_DEFERRED;  // the body never ends
    const std::size_t n = std::min(length, p.left);
    std::memset(buf, 'x', n);
    p.left -= n;
    return static_cast<ssize_t>(n);
  }
  // Runs from within nghttp2_session_mem_recv when a stream ends. Just the REFUSED_STREAM code
  // counts as a refusal, but the stream is dropped whatever the reason.
  static int closed(nghttp2_session*, int32_t id, uint32_t code, void* self) {
    auto* p = static_cast<Http2Pusher*>(self);
    if (code == NGHTTP2_REFUSED_STREAM) ++p->refused;
    p->streams.erase(id);
    return 0;
  }

  // Queues the settings and all the requests but sends nothing; the frames go out when pump()
  // runs. produce() is not called before then, so every stream has its byte count in place first.
  Http2Pusher(int port, const fs::path& ca, int count, std::size_t bytes) : tls(port, ca, "h2") {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, closed);
    nghttp2_session_client_new(&session, cb, this);
    // The session has copied the callbacks, so the set can be freed at once.
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    // nghttp2's structure takes pointers that are not const, hence the casts. With no flags set it
    // copies names and values.
    auto nv = [](const char* k, const char* v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v)), std::strlen(k), std::strlen(v),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv head[] = {nv(":method", "POST"), nv(":scheme", "https"), nv(":authority", "worker"),
                               nv(":path", "/v1/probe"), nv("content-type", "application/octet-stream")};
    for (int i = 0; i < count; ++i) {
      nghttp2_data_provider body{};
      body.read_callback = produce;
      const int32_t id = nghttp2_submit_request(session, nullptr, head, std::size(head), &body, nullptr);
      streams[id] = {bytes};
    }
  }
  ~Http2Pusher() { nghttp2_session_del(session); }

  // Sends what flow control lets out and reads the server's frames, until
  // every stream has pushed all its bytes or was refused, or the bound.
  void pump(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!gone && std::chrono::steady_clock::now() < until) {
      const uint8_t* data = nullptr;
      bool sent = false;
      // Each call gives the next stretch of frames, and 0 means that nothing can go out now,
      // because the window is full or every body is deferred. The data pointer is good until the
      // next call, so it is written straight away.
      for (ssize_t n; (n = nghttp2_session_mem_send(session, &data)) > 0;) {
        if (!tls.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) gone = true;
        sent = true;
      }
      // After sending, this just looks for waiting input; after an idle round it waits up to 20
      // ms, which keeps the loop from spinning while the window is shut.
      if (!read_some(sent ? 0 : 20)) gone = true;
      const bool pushed = std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s.second.left == 0; });
      // A stream's count reaches zero when its last bytes are handed to nghttp2. A further round
      // that sends nothing confirms that those bytes were written out too.
      if (pushed && !sent) break;
    }
  }
  // False once the server has closed the connection.
  bool read_some(int wait_ms) {
    pollfd readable{tls.fd, POLLIN, 0};
    // OpenSSL may hold decrypted bytes that poll() cannot see, so they are asked about first. A
    // quiet connection counts as still open.
    if (SSL_pending(tls.ssl) == 0 && ::poll(&readable, 1, wait_ms) <= 0) return true;
    char chunk[16384];
    const int n = SSL_read(tls.ssl, chunk, sizeof chunk);
    if (n <= 0) return SSL_get_error(tls.ssl, n) == SSL_ERROR_WANT_READ;
    // Passing the bytes on updates the flow control windows and may run closed(). Any frames
    // nghttp2 wants to send in return wait for the next pump().
    nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(chunk), static_cast<std::size_t>(n));
    return true;
  }
};

// VmHWM is the highest resident size the process has reached, so it covers peaks that are already
// over and does not fall again. The kernel gives it in kB, hence the factor. A result of 0 means
// that no value was found.
std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// This test's own open-file limit: what a worker started now inherits, and
// room for the connections the test holds open.
void set_own_file_limit(rlim_t want) {
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  // Only root may raise the hard limit; otherwise the soft limit stops at the hard one already in
  // force. The hard limit is never lowered, so a small limit can be followed by a larger one in
  // the same process.
  if (own.rlim_max < want && ::geteuid() == 0) own.rlim_max = want;
  own.rlim_cur = std::min(want, own.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
}

// A bare TCP connection: it sends no byte and starts no TLS handshake. The caller owns the
// descriptor and closes it; -1 means that it could not connect.
int idle_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Plain connections that never log in, by the thousand: under the usual
// limit of 1,024 open files the cap closes the oldest idle ones; past the
// process's files (a cap set higher) the accept loop makes room instead of
// ending the worker. Either way the paired client is answered throughout.
TEST(WnetService, KeepsAnsweringAPairedClientThroughThousandsOfIdleConnections) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const bool past_the_files : {false, true}) {
    SCOPED_TRACE(past_the_files ? "cap above the open-file limit" : "default cap");
    std::map<std::string, std::string> settings;
    if (past_the_files) settings["ZORVELA_WNET_MAX_CONNECTIONS"] = "100000";
    // The order matters: the worker inherits the limit in force when it is started. The test then
    // raises its own, as it has to hold up to 2,000 connections itself.
    set_own_file_limit(past_the_files ? 256 : 1024);
    Worker w(settings);
    set_own_file_limit(4096);
    w.pair("desk-client-1");
    KeptClient desk(w);
    // Uses the kept connection with the login headers, so the worker has seen this connection as
    // the paired client's before the flood begins.
    ASSERT_EQ(desk.call("POST", "/v1/connection/confirm", w.auth).first, 200);
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
      const int fd = idle_connection(w.port);
      if (fd >= 0) idle.push_back(fd);
      // True at i = 249, 499 and so on up to 1999, which makes eight checks spread over the flood.
      // Zero new connects shows that the client's own connection was spared, since a quiet
      // reconnect would also give 200.
      if (i % 250 == 249) {
        const auto [status, connects] = desk.call("GET", "/v1/status", w.auth);
        EXPECT_EQ(status, 200) << i;
        EXPECT_EQ(connects, 0) << "the paired client's connection was closed at " << i;
      }
    }
    // Up to 100 failed connects are tolerated; fewer connections than that would not make a real
    // test of the limit.
    EXPECT_GE(idle.size(), 1900u);
    EXPECT_EQ(w.call("GET", "/v1/status").status, 200);  // a newcomer makes room too
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(desk.call("GET", "/v1/status", w.auth).first, 200);
    EXPECT_FALSE(w.child->exited()) << read_text(w.dir / "worker.err");
    const auto peak = peak_resident_bytes(w.child->pid());
    std::cout << "worker peak resident memory: " << (peak >> 20) << " MiB\n";
    EXPECT_LT(peak, 300u << 20);
  }
}

// Eight HTTP/2 connections push bodies on stream after stream without a
// login: together their streams hold no more than one body each, as an
// HTTP/1.1 connection would, and bodies that never end are cut at the
// receive deadline.
TEST(WnetService, Http2StreamsWithoutALoginHoldOneBodysWorthAndMeetTheDeadline) {
  ::signal(SIGPIPE, SIG_IGN);
  Worker w(std::map<std::string, std::string>{{"ZORVELA_WNET_RECEIVE_DEADLINE_MS", "4000"}});
  w.pair("desk-client-1");
  KeptClient desk(w);
  ASSERT_EQ(desk.call("POST", "/v1/connection/confirm", w.auth).first, 200);
  const fs::path ca = w.dir / "data" / "identity" / "wnet-certificate.pem";
  std::vector<std::unique_ptr<Http2Pusher>> pushers;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    // Each connection asks for 32 streams of 3 MiB, or 96 MiB. Eight of them come to 768 MiB, far
    // over the 300 MiB bound, if the worker kept everything.
    pushers.push_back(std::make_unique<Http2Pusher>(w.port, ca, 32, std::size_t{3} << 20));
    pushers.back()->pump(std::chrono::seconds(10));
    // Excess streams must be refused one by one with the connection left open. At least 24
    // refusals leave at most eight streams accepted.
    EXPECT_FALSE(pushers.back()->gone) << i;
    EXPECT_GE(pushers.back()->refused, 24) << i;  // 32 asked, a few taken
  }
  // During: the bodies are held, the paired client is answered.
  EXPECT_EQ(desk.call("GET", "/v1/status", w.auth).first, 200);
  EXPECT_LT(peak_resident_bytes(w.child->pid()), 300u << 20);
  // Nothing ends the streams: the receive deadline closes each connection.
  for (auto& p : pushers) {
    // The loop gives up after 30 seconds so that the test ends in any case. The check after it is
    // stricter and wants all the connections closed within 20 seconds of the first one's start.
    while (!p->gone && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
      if (!p->read_some(100)) p->gone = true;
    EXPECT_TRUE(p->gone);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // After: answered still, and the memory came back within bounds.
  EXPECT_EQ(w.call("GET", "/v1/status").status, 200);
  EXPECT_EQ(w.call("GET", "/v1/status", "", {}, true).status, 200);
  const auto peak = peak_resident_bytes(w.child->pid());
  std::cout << "worker peak resident memory: " << (peak >> 20) << " MiB\n";
  EXPECT_LT(peak, 300u << 20);
}

// The head of a reply that arrives within the wait, or nothing.
std::string reply_within(RawTls& c, int wait_ms) {
  // 1,000 ms becomes one second and no microseconds; 1,500 would become one second and 500,000.
  // The wait bounds each read. An empty result means that no byte of a reply came, and the usual
  // 20 seconds are restored for later reads.
  const timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000}, usual{20, 0};
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  c.read_until(reply, "\r\n\r\n");
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &usual, sizeof usual);
  return reply;
}

// Strangers' bodies share one budget over all connections and both
// protocols: past it a new one is refused at once, and a paired client
// (whose credentials come with its head) is answered all the same.
TEST(WnetService, BodiesWithoutALoginShareOneBudget) {
  ::signal(SIGPIPE, SIG_IGN);
  // One body is 1 MiB and the budget below is three of them, so exactly three strangers fit.
  const std::size_t body = 1 << 20;
  Worker w(std::map<std::string, std::string>{{"ZORVELA_WNET_UNAUTHENTICATED_BODY_BYTES", std::to_string(3 * body)}});
  w.pair("desk-client-1");
  const fs::path ca = w.dir / "data" / "identity" / "wnet-certificate.pem";
  const std::string head =
      "POST /v1/jobs HTTP/1.1\r\nHost: worker\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body) + "\r\n\r\n";
  // Opens a new connection and sends a complete body of the given size, keeping the common head
  // but with its own length. The result of send() is not used, because a refusal may come before
  // the body is through. The connection closes on return, so the probe leaves nothing held.
  auto stranger_refused = [&](std::size_t sent) {
    std::string reply;
    RawTls c(w.port, ca);
    c.send(std::string(head.substr(0, head.find("Content-Length"))) + "Content-Length: " + std::to_string(sent) +
           "\r\n\r\n" + std::string(sent, 'x'));
    c.read_until(reply, "\r\n\r\n");
    return reply.rfind("HTTP/1.1 503", 0) == 0;
  };
  {
    // Six strangers each most of the way through a body: three fit.
    std::vector<std::unique_ptr<RawTls>> strangers;
    int refused = 0;
    for (int i = 0; i < 6; ++i) {
      strangers.push_back(std::make_unique<RawTls>(w.port, ca));
      // Stopping 4,096 bytes short keeps the body unfinished, so an accepted stranger gets no
      // answer and goes on holding its share. A reply within a second must therefore be the
      // refusal.
      ASSERT_TRUE(strangers.back()->send(head + std::string(body - 4096, 'x'))) << i;
      if (const std::string reply = reply_within(*strangers.back(), 1000); !reply.empty()) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
        ++refused;
      }
    }
    EXPECT_EQ(refused, 3);
    // The three accepted bodies have sent 12,288 bytes less than the budget, yet ten more bytes
    // are refused. The budget thus cannot be counting just what has arrived.
    EXPECT_TRUE(stranger_refused(10));
    // The paired client's bodies do not come out of the budget.
    const std::string id = submit(w, source_bytes(), "ok");
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(w.call("GET", "/v1/status").status, 200);
  }
  // Their connections gone, the budget is whole again.
  EXPECT_TRUE(zorvela::testing::wait_until([&] { return !stranger_refused(10); }));

  // HTTP/2 streams draw on the same budget.
  Http2Pusher first(w.port, ca, 1, 3 * body / 2), second(w.port, ca, 1, 3 * body / 2);
  first.pump(std::chrono::seconds(10));
  second.pump(std::chrono::seconds(10));
  // Once the worker has taken in what they sent.
  EXPECT_TRUE(zorvela::testing::wait_until([&] { return stranger_refused(10); }));
  const std::string id = submit(w, source_bytes() + "x", "ok", "second");
  EXPECT_FALSE(id.empty());
  // A third pusher past the budget holds nothing of its own.
  Http2Pusher third(w.port, ca, 1, 2 * body);
  third.pump(std::chrono::seconds(10));
  // The connection itself must stay open, even with no budget left for what it sends.
  EXPECT_FALSE(third.gone);
  EXPECT_LT(peak_resident_bytes(w.child->pid()), 300u << 20);
}

// A JSON body is read into a tree before its credentials are looked at, and
// the tree costs many times the body's bytes: strangers' large bodies on
// both JSON routes, all in at once, are read one at a time (the others get
// 503), so the worker holds one such tree, not one for each.
TEST(WnetService, LargeJsonBodiesWithoutALoginAreReadOneAtATime) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::size_t body = 2 << 20;
  // The budget is 20 MiB and the six bodies come to 12 MiB, so a 503 in this test does not come
  // from a lack of budget.
  Worker w(std::map<std::string, std::string>{{"ZORVELA_WNET_UNAUTHENTICATED_BODY_BYTES", std::to_string(10 * body)}});
  w.pair("desk-client-1");
  const fs::path ca = w.dir / "data" / "identity" / "wnet-certificate.pem";
  // About a million numbers in a member no record has.
  std::string text = "{\"x\":[";
  while (text.size() < body - 4) text += "0,";
  // The opening has six characters and each step adds two, so the loop stops exactly four short of
  // the target. These four supply the number after the last comma and close the array and the
  // object.
  text += "0 ]}";
  ASSERT_EQ(text.size(), body);
  std::vector<std::unique_ptr<RawTls>> strangers;
  for (const char* route : {"/v1/jobs", "/v1/pair", "/v1/jobs", "/v1/pair", "/v1/jobs", "/v1/pair"}) {
    strangers.push_back(std::make_unique<RawTls>(w.port, ca));
    // The final brace is held back, so the worker can gather the body but cannot start reading it
    // as JSON.
    ASSERT_TRUE(strangers.back()->send(std::string("POST ") + route +
                                       " HTTP/1.1\r\nHost: worker\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " +
                                       std::to_string(body) + "\r\n\r\n" + text.substr(0, body - 1)));
  }
  // All but their last byte are in; then every body ends at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto& c : strangers) ASSERT_TRUE(c->send("}"));
  int read = 0, refused = 0;
  for (auto& c : strangers) {
    std::string reply;
    ASSERT_EQ(c->read_until(reply, "\r\n\r\n"), true);
    // A 422 shows that the body was read as JSON and turned down for its content. How the six
    // divide depends on timing, so the checks ask for at least one read and no other kind of
    // answer.
    if (reply.starts_with("HTTP/1.1 422 ")) ++read;
    else if (reply.starts_with("HTTP/1.1 503 ")) ++refused;
    else ADD_FAILURE() << reply;
  }
  EXPECT_GE(read, 1);
  EXPECT_EQ(read + refused, 6);
  EXPECT_EQ(w.call("POST", "/v1/probe", "hello", w.with({})).status, 200);
  const auto peak = peak_resident_bytes(w.child->pid());
  std::cout << "worker peak resident memory: " << (peak >> 20) << " MiB\n";
  EXPECT_LT(peak, 120u << 20);
}

// Heads the parser refuses are answered before the connection closes.
TEST(WnetService, MalformedHeadsAreAnsweredBeforeClosing) {
  ::signal(SIGPIPE, SIG_IGN);
  Worker w;
  const fs::path ca = w.dir / "data" / "identity" / "wnet-certificate.pem";
  // The two-length case gives 5 and 6 with six bytes after the head, so the two values disagree
  // about where the request ends. Each case uses a connection of its own, since the worker is
  // expected to close it after answering.
  const struct {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"70 KiB header", "GET /v1/status HTTP/1.1\r\nHost: worker\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"negative length", "POST /v1/pair HTTP/1.1\r\nHost: worker\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 "},
      {"two lengths", "POST /v1/pair HTTP/1.1\r\nHost: worker\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTls t(w.port, ca);
    ASSERT_TRUE(t.send(c.request));
    std::string reply;
    EXPECT_EQ(t.read_until(reply, "\r\n\r\n"), true) << reply;
    EXPECT_TRUE(reply.starts_with(c.status_line)) << reply;
    EXPECT_NE(reply.find("onnection: close"), std::string::npos) << reply;
    EXPECT_EQ(t.closed(), true);
  }
  // The worker must still answer a normal request after all the malformed ones.
  EXPECT_EQ(w.call("GET", "/v1/status").status, 200);
}
