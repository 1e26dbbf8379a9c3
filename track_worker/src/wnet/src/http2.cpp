// HTTP/2 connections: one nghttp2 server session per connection, driven from
// the connection's strand; each stream's request goes to the same router as
// HTTP/1.1 and is answered when its handler is done.
#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include "base/atomic_file.h"
#include "base/text.h"
#include "worker/error.h"
#include "worker/http2.h"
#include "worker/reply.h"

namespace zorvela::worker {

namespace beast = boost::beast;

namespace {

// An artifact's descriptor, closed with its stream.
struct FileHandle {
  int fd = -1;
  FileHandle() = default;
  // Moving leaves -1 behind, so two handles never close the same descriptor.
  FileHandle(FileHandle&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~FileHandle() { reset(); }
  void reset() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

// One request and its reply, held in Connection2::streams from on_begin_headers until on_close
// erases it; erasing it is also what closes the file.
struct Stream2 {
  WnetRequest request;
  std::string declared_length;
  HttpReply reply;
  FileHandle file;  // an artifact, sent as it is read
  std::size_t sent = 0;
  std::chrono::steady_clock::time_point opened;
  bool received = false;  // the whole request is in
  BodyCharge charge;      // what its body holds of the strangers' budget
};

// State shared by the reader loop in serve_http2 and the handler coroutines that dispatch spawns.
// The nghttp2 callbacks run inside nghttp2_session_mem_recv and nghttp2_session_mem_send and get
// this object as self. Everything must stay on the connection's strand, since nothing here takes a
// lock.
struct Connection2 : std::enable_shared_from_this<Connection2> {
  // Belongs to the caller of serve_http2. A handler's shared_ptr to this object does not keep it
  // alive, so respond looks at closed first.
  beast::ssl_stream<beast::tcp_stream>& stream;
  std::shared_ptr<WnetServiceState> state;
  nghttp2_session* session = nullptr;
  std::shared_ptr<WnetConnections::Entry> entry;
  std::map<int32_t, Stream2> streams;
  bool writing = false;
  bool closed = false;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();

  Connection2(beast::ssl_stream<beast::tcp_stream>& s, std::shared_ptr<WnetServiceState> st,
              std::shared_ptr<WnetConnections::Entry> e)
      : stream(s), state(std::move(st)), entry(std::move(e)) {}

  bool authenticated() const { return entry->authenticated->load(); }

  // Body bytes held by streams whose requests are still arriving.
  std::size_t buffered() const {
    // Streams already dispatched add nothing, because dispatch moves their body out.
    std::size_t n = 0;
    for (const auto& [id, s] : streams) n += s.request.body.size();
    return n;
  }

  // Only queues the reset, which goes out with the next flush. REFUSED_STREAM tells the client
  // that the request was not processed and may be sent again.
  void refuse_stream(int32_t id) { nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM); }

  // When the next read must have come: a request still arriving has the
  // receive deadline from its start, as over HTTP/1.1; an idle connection
  // has it for its next request; while answers are going out, each read.
  std::chrono::steady_clock::time_point read_deadline() const {
    const auto limit = state->limits.receive_deadline;
    const auto now = std::chrono::steady_clock::now();
    if (streams.empty()) return idle_since + limit;
    // The oldest unfinished request decides. With a limit of 30 s and two requests arriving since
    // 0 s and 5 s, the next read is due by 30 s, however often bytes trickle in; once both are
    // received, it is due 30 s from now.
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const auto& [id, s] : streams)
      if (!s.received && (!first || s.opened < *first)) first = s.opened;
    return first ? *first + limit : now + limit;
  }
  ~Connection2() {
    if (session) nghttp2_session_del(session);
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* c = static_cast<Connection2*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Before a login a connection gets a few streams, as HTTP/1.1 gets one
    // request at a time.
    if (!c->authenticated() && c->streams.size() >= c->state->limits.unauthenticated_streams) {
      // A refused stream gets no entry, so the later callbacks for its id find nothing and skip
      // it.
      c->refuse_stream(frame->hd.stream_id);
      return 0;
    }
    Stream2& s = c->streams[frame->hd.stream_id];
    s.opened = std::chrono::steady_clock::now();
    s.request.authenticated = c->entry->authenticated;
    s.charge = BodyCharge(c->state->unauthenticated_bodies);
    c->entry->busy = true;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    auto* c = static_cast<Connection2*>(self);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") it->second.request.method = v;
    else if (n == ":path") it->second.request.target = v;
    else if (!n.empty() && n[0] != ':') it->second.request.headers.emplace(text::lower(n), v);
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
    auto* c = static_cast<Connection2*>(self);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    WnetRequest& r = it->second.request;
    if (r.body.size() + len > kRequestBodyLimit) {
      // The stream stays open: this flag makes later chunks be skipped, and at its end the request
      // still reaches the handler, with an empty body. A body of exactly kRequestBodyLimit bytes
      // does not come here.
      r.body_too_long = true;
      r.body.clear();
      r.body.shrink_to_fit();
    } else if (!r.body_too_long) {
      // Before a login all of a connection's streams together hold at most
      // one body's worth; a stream going past that is refused.
      if (!c->authenticated() && c->buffered() + len > kRequestBodyLimit) {
        c->refuse_stream(id);
        r.body.clear();
        r.body.shrink_to_fit();
        r.body_too_long = true;
        return 0;
      }
      // All strangers' bodies together hold at most their shared budget;
      // past it this one is dropped and answered as too large.
      if (!c->authenticated() && !it->second.charge.take(len)) {
        r.body.clear();
        r.body.shrink_to_fit();
        r.body_too_long = true;
        it->second.charge.release();
        return 0;
      }
      r.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto* c = static_cast<Connection2*>(self);
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // END_STREAM comes on HEADERS when the request has no body or ends in trailers, otherwise on
    // its last DATA frame. By then on_header and on_data have delivered everything.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends) {
      auto it = c->streams.find(frame->hd.stream_id);
      if (it != c->streams.end()) c->dispatch(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* self) {
    auto* c = static_cast<Connection2*>(self);
    // erase returns 0 for an id that on_begin_headers refused, so such streams neither restart the
    // idle clock nor clear busy.
    if (c->streams.erase(id) && c->streams.empty()) {
      c->idle_since = std::chrono::steady_clock::now();
      c->entry->busy = false;
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source*, void* self) {
    auto* c = static_cast<Connection2*>(self);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    Stream2& s = it->second;
    if (s.file.fd >= 0) {
      // Pieces of at most 4096 bytes; a read error breaks the stream off.
      ssize_t n;
      do n = ::read(s.file.fd, buf, std::min<std::size_t>(length, 4096));
      while (n < 0 && errno == EINTR);
      if (n < 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      // Only a read of zero bytes ends a file: given room in buf, a 5000-byte one goes as 4096,
      // then 904, then 0 with EOF set.
      if (n == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return n;
    }
    const std::string& body = s.reply.body;
    // With length 16384, a 20000-byte body goes as 16384 bytes and then 3616, when sent reaches
    // 20000 and EOF is set. An empty body sets EOF on the first call.
    const std::size_t n = std::min(length, body.size() - s.sent);
    std::copy_n(body.data() + s.sent, n, buf);
    s.sent += n;
    if (s.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatch(int32_t id) {
    // Called from within nghttp2_session_mem_recv, so the handler is spawned, not awaited, and
    // other streams go on meanwhile. Holding self keeps the session alive until the handler is
    // done.
    auto self = shared_from_this();
    Stream2& s = streams[id];
    s.received = true;
    // The body goes to the handler, not copied: the stream keeps the rest.
    std::string body = std::move(s.request.body);
    s.request.body.clear();
    // Copied once the body is out, so the copy is small; the stream keeps its method for the HEAD
    // test in respond.
    WnetRequest request = s.request;
    request.body = std::move(body);
    asio::co_spawn(
        stream.get_executor(),
        [self, id, request = std::move(request)]() mutable -> Task<void> {
          HttpReply reply = co_await handle_wnet_request(self->state, std::move(request));
          co_await self->respond(id, std::move(reply));
        },
        asio::detached);
  }

  Task<void> respond(int32_t id, HttpReply reply) {
    auto it = streams.find(id);
    // The client may have closed the stream, or the connection may have ended, while the handler
    // ran; the reply is then dropped.
    if (it == streams.end() || closed) co_return;
    Stream2& s = it->second;
    // read_body takes the bytes from here during later sends, so the reply must live in the
    // stream's entry and not in this coroutine.
    s.reply = std::move(reply);
    const bool head = s.request.method == "HEAD";
    if (s.reply.file) {
      s.file.fd = ::fcntl(s.reply.file->fd, F_DUPFD_CLOEXEC, 0);
      if (s.file.fd < 0) {
        s.reply = error_response(ApiError{500, os_error_text(errno)});
      }
    }
    const std::string status = std::to_string(s.reply.status);
    std::string length = std::to_string(s.reply.body.size());
    // A file's length is the one the reply states (an artifact's record).
    for (const auto& [k, v] : s.reply.headers)
      if (k == "content-length" && s.reply.file) length = v;
    std::vector<std::pair<std::string, std::string>> fields = {{":status", status}};
    if (!s.reply.content_type.empty()) fields.emplace_back("content-type", s.reply.content_type);
    fields.emplace_back("content-length", length);
    for (const auto& [k, v] : s.reply.headers)
      if (k != "content-length") fields.emplace_back(k, v);
    // These entries point into the strings of fields, which must not change until
    // nghttp2_submit_response has copied them.
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : fields)
      nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    // Without a provider the header frame ends the stream, so a HEAD reply states its
    // content-length but sends no body.
    nghttp2_submit_response(session, id, nv.data(), nv.size(), head ? nullptr : &provider);
    // Sending may finish the stream and make on_close erase its entry, so s must not be used after
    // this.
    co_await flush();
  }

  Task<void> flush() {
    // The coroutine already writing asks the session for more after each write, so it also sends
    // what this caller has just queued. Two writes must not overlap on the TLS stream.
    if (writing) co_return;
    writing = true;
    while (!closed) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n <= 0) break;
      // nghttp2 owns the memory behind data and may reuse it at its next send call; the copy stays
      // valid for the whole write.
      std::string chunk(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      beast::error_code ec;
      co_await asio::async_write(stream, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) closed = true;
    }
    writing = false;
  }
};

}  // namespace

Task<void> serve_http2(beast::ssl_stream<beast::tcp_stream>& stream, std::shared_ptr<WnetServiceState> state,
                       beast::flat_buffer& buffer, std::shared_ptr<WnetConnections::Entry> entry) {
  auto c = std::make_shared<Connection2>(stream, state, std::move(entry));
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Connection2::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, Connection2::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Connection2::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Connection2::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Connection2::on_close);
  // The session keeps c.get() as a raw pointer for the callbacks. It stays valid because
  // Connection2 owns the session and deletes it in its destructor.
  nghttp2_session_server_new(&c->session, cb, c.get());
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 64},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings, 2);
  // Stream 0 stands for the whole connection: its window is 64 MiB, four times the 16 MiB that one
  // stream gets above.
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, 1 << 26);
  co_await c->flush();
  char buf[65536];
  while (!c->closed) {
    // Bytes the caller had already read go to the session first. They are consumed whole and
    // nothing refills the buffer, so this runs at most once.
    if (buffer.size() > 0) {
      auto data = buffer.data();
      ssize_t used = nghttp2_session_mem_recv(c->session, static_cast<const uint8_t*>(data.data()), data.size());
      buffer.consume(buffer.size());
      if (used < 0) break;
    }
    beast::get_lowest_layer(stream).expires_at(c->read_deadline());
    beast::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    ssize_t used = nghttp2_session_mem_recv(c->session, reinterpret_cast<const uint8_t*>(buf), n);
    if (used < 0) break;
    co_await c->flush();
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) break;
  }
  // Handlers still running hold the Connection2 past this return; the flag makes respond drop
  // their replies without touching the session or the stream.
  c->closed = true;
}

}  // namespace zorvela::worker
