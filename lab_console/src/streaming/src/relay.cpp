#include "streaming/relay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/digest.h"
#include "base/process.h"
#include "base/record_codec.h"
#include "base/relay_frame.h"

namespace zorvela::streaming {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// ---- Frames ----

std::string json_frame(const json::Value& message) {
  std::string text;
  try {
    text = records::write_compact(records::sorted_tree(message));
  } catch (const std::exception&) {
    text = "{}";
  }
  return encode_relay_frame(kJsonKind, text, {});
}

json::Value client_command(std::string_view text) {
  json::Value wrapper = json::Value::object();
  wrapper["type"] = "command";
  json::Value parsed;
  try {
    parsed = json::loads(text);
  } catch (const std::exception&) {
    wrapper["name"] = std::string(text);
    return wrapper;
  }
  if (parsed.is_object() && parsed.contains("type")) return parsed;
  wrapper["name"] = std::move(parsed);
  return wrapper;
}

// ---- Runtime ----

namespace {

// The relay's I/O threads. Kept apart from the command pool, whose blocking
// commands (a recording stop waits up to two minutes) would otherwise stall
// the frames of every page. Frame sources and pages have a thread each, so
// the next frame is read while the last one is sent, and neither thread
// hands its own completions to the other.
class IoRuntime {
 public:
  IoRuntime() {
    for (auto* loop : {&sources_, &pages_}) loop->thread = std::thread([loop] { loop->ioc.run(); });
  }
  ~IoRuntime() {
    for (auto* loop : {&sources_, &pages_}) {
      loop->guard.reset();
      loop->ioc.stop();
      loop->thread.join();
    }
  }
  asio::io_context& sources() { return sources_.ioc; }
  asio::io_context& pages() { return pages_.ioc; }

 private:
  struct Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ioc);
    std::thread thread;
  };
  Loop sources_, pages_;
};

IoRuntime& io_runtime() {
  static IoRuntime runtime;
  return runtime;
}

using Strand = asio::strand<asio::io_context::executor_type>;
using Buffer = std::shared_ptr<const std::string>;

class PageSession;

// Frame buffers are written again once no page and no slot holds them, so a
// steady stream of frames allocates nothing. Strand only.
class FramePool {
 public:
  std::shared_ptr<std::string> take() {
    for (auto& buffer : buffers_) {
      if (buffer.use_count() != 1) continue;
      // Pairs with the release of the last other holder: its reads are over.
      std::atomic_thread_fence(std::memory_order_acquire);
      return buffer;
    }
    auto buffer = std::make_shared<std::string>();
    if (buffers_.size() < kKept) buffers_.push_back(buffer);
    return buffer;
  }
  // A huge frame is not kept: its memory goes once the pages are done with it.
  void settle(const std::shared_ptr<std::string>& buffer) {
    if (buffer->capacity() > kKeptBytes) std::erase(buffers_, buffer);
  }

 private:
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kKeptBytes = 16u << 20;
  std::vector<std::shared_ptr<std::string>> buffers_;
};

}  // namespace

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
  Impl(asio::io_context& sources, asio::io_context& pages)
      : strand(asio::make_strand(sources)), tcp_acceptor(strand), ws_acceptor(asio::make_strand(pages)) {}

  RelayOptions options;
  std::string page_token, source_token;
  std::uint16_t tcp_port = 0, ws_port = 0;

  // Source connections, the frame-source writer and the TCP acceptor live on this strand.
  Strand strand;
  tcp::acceptor tcp_acceptor;
  tcp::acceptor ws_acceptor;

  // The frame slot: the latest frame and its version.
  std::mutex slot_mutex;
  Buffer latest = std::make_shared<const std::string>();
  std::uint64_t version = 0;
  std::vector<std::weak_ptr<PageSession>> subscribers;
  // The telemetry frames, encoded once.
  const Buffer connected_frame = std::make_shared<const std::string>(json_frame(python_connected()));
  const Buffer disconnected_frame = std::make_shared<const std::string>(json_frame(python_disconnected()));
  // Pages to wake after a publication (strand only, kept for its capacity).
  std::vector<std::shared_ptr<PageSession>> woken;
  FramePool pool;

  // The frame-source writer (strand only).
  struct Pending {
    Buffer frame;
    std::function<void(bool)> done;
  };
  std::shared_ptr<tcp::socket> source;
  std::deque<Pending> outgoing;
  bool writing = false;

  std::atomic<std::size_t> pages{0};
  // Page connections held (in their handshake or live), and those still in
  // their handshake, oldest first.
  std::mutex connections_mutex;
  std::size_t connections = 0;
  std::deque<std::weak_ptr<PageSession>> handshaking;
  std::atomic<bool> retired{false};
  std::atomic<bool> open{true};

  // Strand only.
  void publish(Buffer frame);
  // The latest frame when its version is not `seen` (which then advances);
  // otherwise false, and the next publication wakes the page.
  bool take_newer(PageSession& page, std::uint64_t& seen, Buffer& value);
  void subscribe(const std::shared_ptr<PageSession>& page);

  void accept_frame_server();
  void accept_relay_clients();
  void read_hello(std::shared_ptr<tcp::socket> socket);
  void read_relay_frames(std::shared_ptr<tcp::socket> socket);
  void install_source(std::shared_ptr<tcp::socket> socket);

  void send(Buffer frame, std::function<void(bool)> done);
  void pump();

  void page_left();
  // Makes room for a new page connection; false when it must be closed instead.
  bool admit(const std::shared_ptr<PageSession>& page);
  void connection_left();
  void close_listeners();
};

namespace {

bool token_matches(std::string_view target, const std::string& token) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.rfind("token=", 0) == 0) return constant_time_equal(pair.substr(6), token);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// One page: the WebSocket handshake, then the latest frames out and its
// commands in. Everything runs on the page's own strand.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(std::shared_ptr<Relay::Impl> relay, tcp::socket socket)
      : relay_(std::move(relay)), ws_(std::move(socket)), deadline_(ws_.get_executor()) {}
  ~PageSession() {
    if (counted_) relay_->page_left();
    relay_->connection_left();
  }

  void run() {
    // A connection that never finishes its handshake would be held for good.
    deadline_.expires_after(relay_->options.handshake_timeout);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->abort_handshake();
    });
    // Frames are latency-bound: no waiting for coalescing on either side.
    error_code ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    http::async_read(beast::get_lowest_layer(ws_), buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_request(ec); });
  }

  // Sends the newest frame unless one is being sent; its completion looks again.
  void kick() {
    if (writing_ || !live_) return;
    Buffer value;
    while (relay_->take_newer(*this, seen_, value)) {
      if (value->empty()) continue;
      writing_ = true;
      ws_.async_write(asio::buffer(*value), [self = shared_from_this(), value](error_code ec, std::size_t) {
        self->writing_ = false;
        if (ec) return self->finish();
        self->kick();
      });
      return;
    }
  }

  // Set while the page waits for a publication to wake it (under the slot's lock).
  bool armed = false;

  auto executor() { return ws_.get_executor(); }

  bool in_handshake() const { return in_handshake_.load(); }
  // Ends a connection still in its handshake (strand only).
  void abort_handshake() {
    if (!in_handshake_) return;
    in_handshake_ = false;
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  void on_request(error_code ec) {
    if (ec) return;
    const auto& req = parser_->get();
    const auto origin = req[http::field::origin];
    const bool origin_ok = std::string_view(origin.data(), origin.size()) == relay_->options.page_origin;
    if (!websocket::is_upgrade(req) || !origin_ok ||
        !token_matches(std::string_view(req.target().data(), req.target().size()), relay_->page_token)) {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, req.version());
      res->set(http::field::content_type, "text/plain");
      res->body() = "Forbidden";
      res->prepare_payload();
      http::async_write(beast::get_lowest_layer(ws_), *res, [self = shared_from_this(), res](error_code, std::size_t) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    ws_.read_message_max(1 << 20);
    // One frame per message, written in one piece.
    ws_.auto_fragment(false);
    ws_.binary(true);
    ws_.async_accept(req, [self = shared_from_this()](error_code ec) { self->on_accept(ec); });
  }

  void on_accept(error_code ec) {
    if (ec || !in_handshake_) return;
    in_handshake_ = false;
    deadline_.cancel();
    live_ = true;
    counted_ = true;
    relay_->pages.fetch_add(1);
    relay_->subscribe(shared_from_this());
    kick();
    read();
  }

  void read() {
    incoming_.clear();
    ws_.async_read(incoming_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->finish();
      if (self->ws_.got_text()) {
        const std::string text = beast::buffers_to_string(self->incoming_.data());
        self->relay_->send(std::make_shared<const std::string>(json_frame(client_command(text))), nullptr);
      }
      self->read();
    });
  }

  void finish() {
    if (!live_) return;
    live_ = false;
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  std::shared_ptr<Relay::Impl> relay_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer incoming_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  asio::steady_timer deadline_;
  std::atomic<bool> in_handshake_{true};
  std::uint64_t seen_ = 0;
  bool writing_ = false;
  bool live_ = false;
  bool counted_ = false;
};

}  // namespace

// ---- Frame slot ----

void Relay::Impl::publish(Buffer frame) {
  {
    std::lock_guard<std::mutex> lock(slot_mutex);
    latest = std::move(frame);
    ++version;
    // Only idle pages need a wake-up: a page that is sending looks again when its send is done.
    std::erase_if(subscribers, [this](const std::weak_ptr<PageSession>& weak) {
      auto page = weak.lock();
      if (!page) return true;
      if (page->armed) {
        page->armed = false;
        woken.push_back(std::move(page));
      }
      return false;
    });
  }
  for (auto& page : woken) asio::post(page->executor(), [page] { page->kick(); });
  woken.clear();
}

bool Relay::Impl::take_newer(PageSession& page, std::uint64_t& seen, Buffer& value) {
  std::lock_guard<std::mutex> lock(slot_mutex);
  if (version == seen) {
    page.armed = true;
    return false;
  }
  page.armed = false;
  seen = version;
  value = latest;
  return true;
}

void Relay::Impl::subscribe(const std::shared_ptr<PageSession>& page) {
  std::lock_guard<std::mutex> lock(slot_mutex);
  subscribers.push_back(page);
}

// ---- Frame source side (relay strand) ----

void Relay::Impl::accept_frame_server() {
  auto socket = std::make_shared<tcp::socket>(strand);
  tcp_acceptor.async_accept(*socket, [self = shared_from_this(), socket](error_code ec) {
    if (!self->tcp_acceptor.is_open()) return;
    if (!ec) {
      proc::keep_from_children(socket->native_handle());
      error_code ignored;
      socket->set_option(tcp::no_delay(true), ignored);
      self->read_hello(socket);
    }
    self->accept_frame_server();
  });
}

void Relay::Impl::read_hello(std::shared_ptr<tcp::socket> socket) {
  auto head = std::make_shared<std::array<char, 5>>();
  asio::async_read(*socket, asio::buffer(*head), [self = shared_from_this(), socket, head](error_code ec, std::size_t) {
    const std::uint32_t length = relay::get_u32_le(head->data() + 1);
    if (ec || (*head)[0] != static_cast<char>(kHelloKind) || length > 256) return;
    auto rest = std::make_shared<std::string>(length + 4, '\0');
    asio::async_read(*socket, asio::buffer(*rest), [self, socket, rest, length](error_code ec, std::size_t) {
      if (ec || relay::get_u32_le(rest->data() + length) != 0) return;
      if (!constant_time_equal(std::string_view(rest->data(), length), self->source_token)) return;
      self->install_source(socket);
      self->publish(self->connected_frame);
      self->read_relay_frames(socket);
    });
  });
}

void Relay::Impl::install_source(std::shared_ptr<tcp::socket> socket) {
  if (source) {
    // The older connection keeps its reader; only its sending side ends.
    error_code ignored;
    source->shutdown(tcp::socket::shutdown_send, ignored);
  }
  source = std::move(socket);
  pump();
}

namespace {

// Reads the frames of one source connection (relay strand). Each read takes
// as much as the socket holds: the rest of the current frame straight into
// its buffer, and what follows into a small look-ahead from which the next
// frames begin.
class SourceReader : public std::enable_shared_from_this<SourceReader> {
 public:
  SourceReader(std::shared_ptr<Relay::Impl> relay, std::shared_ptr<tcp::socket> socket)
      : relay_(std::move(relay)), socket_(std::move(socket)), ahead_(new char[kAheadBytes]) {}

  void run() {
    for (;;) {
      if (!frame_) {
        frame_ = relay_->pool.take();
        filled_ = 0;
      }
      std::size_t need = 0;
      if (!measure(need)) return disconnected();
      if (filled_ == need) {
        frame_->resize(need);
        relay_->pool.settle(frame_);
        relay_->publish(std::move(frame_));
        continue;
      }
      // Only ever grown until the frame is whole: a reused buffer is not zero-filled again.
      if (frame_->size() < need) frame_->resize(need);
      const std::size_t from_ahead = std::min(ahead_end_ - ahead_begin_, need - filled_);
      std::memcpy(frame_->data() + filled_, ahead_.get() + ahead_begin_, from_ahead);
      filled_ += from_ahead;
      ahead_begin_ += from_ahead;
      if (filled_ == need) continue;
      ahead_begin_ = ahead_end_ = 0;
      const std::array<asio::mutable_buffer, 2> into{asio::buffer(frame_->data() + filled_, need - filled_),
                                                     asio::buffer(ahead_.get(), kAheadBytes)};
      socket_->async_read_some(into,
                               [self = shared_from_this(), wanted = need - filled_](error_code ec, std::size_t n) {
                                 if (ec) return self->disconnected();
                                 const std::size_t into_frame = std::min(n, wanted);
                                 self->filled_ += into_frame;
                                 self->ahead_end_ = n - into_frame;
                                 self->run();
                               });
      return;
    }
  }

 private:
  static constexpr std::size_t kAheadBytes = 16 * 1024;

  // The bytes the current frame needs as far as its lengths are known so far;
  // false when a length is above the cap.
  bool measure(std::size_t& need) const {
    const char* data = frame_->data();
    if (filled_ < 5) {
      need = 5;
      return true;
    }
    const std::uint32_t first = relay::get_u32_le(data + 1);
    if (first > kMaxRelayPartBytes) return false;
    if (filled_ < 9 + std::size_t(first)) {
      need = 9 + std::size_t(first);
      return true;
    }
    const std::uint32_t second = relay::get_u32_le(data + 5 + first);
    if (second > kMaxRelayPartBytes) return false;
    need = 9 + std::size_t(first) + second;
    return true;
  }

  // The connection is over (ended, failed, or announced too much): a partial
  // frame is dropped, it stops taking commands, is closed, and the pages hear of it.
  void disconnected() {
    if (frame_) relay_->pool.settle(frame_);
    frame_.reset();
    if (relay_->source == socket_) relay_->source.reset();
    error_code ignored;
    socket_->shutdown(tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    relay_->publish(relay_->disconnected_frame);
  }

  std::shared_ptr<Relay::Impl> relay_;
  std::shared_ptr<tcp::socket> socket_;
  std::shared_ptr<std::string> frame_;
  std::size_t filled_ = 0;
  std::unique_ptr<char[]> ahead_;
  std::size_t ahead_begin_ = 0, ahead_end_ = 0;
};

}  // namespace

void Relay::Impl::read_relay_frames(std::shared_ptr<tcp::socket> socket) {
  std::make_shared<SourceReader>(shared_from_this(), std::move(socket))->run();
}

void Relay::Impl::send(Buffer frame, std::function<void(bool)> done) {
  asio::post(strand, [self = shared_from_this(), frame = std::move(frame), done = std::move(done)]() mutable {
    self->outgoing.push_back({std::move(frame), std::move(done)});
    self->pump();
  });
}

void Relay::Impl::pump() {
  if (writing || outgoing.empty()) return;
  if (!source) {
    // Nobody to hear it: dropped without notice.
    for (auto& p : outgoing)
      if (p.done) p.done(false);
    outgoing.clear();
    return;
  }
  writing = true;
  Pending next = std::move(outgoing.front());
  outgoing.pop_front();
  auto target = source;
  asio::async_write(*target, asio::buffer(*next.frame),
                    [self = shared_from_this(), target, next](error_code ec, std::size_t) {
                      self->writing = false;
                      if (next.done) next.done(!ec);
                      self->pump();
                    });
}

// ---- Pages ----

void Relay::Impl::accept_relay_clients() {
  ws_acceptor.async_accept(asio::make_strand(io_runtime().pages()),
                           [self = shared_from_this()](error_code ec, tcp::socket socket) {
                             if (!self->ws_acceptor.is_open()) return;
                             if (!ec) {
                               proc::keep_from_children(socket.native_handle());
                               auto page = std::make_shared<PageSession>(self, std::move(socket));
                               if (self->admit(page)) page->run();
                             }
                             self->accept_relay_clients();
                           });
}

bool Relay::Impl::admit(const std::shared_ptr<PageSession>& page) {
  std::shared_ptr<PageSession> oldest;
  {
    std::lock_guard<std::mutex> lock(connections_mutex);
    ++connections;
    std::erase_if(handshaking, [](const std::weak_ptr<PageSession>& w) {
      auto p = w.lock();
      return !p || !p->in_handshake();
    });
    if (connections > options.max_page_connections) {
      if (handshaking.empty()) return false;
      oldest = handshaking.front().lock();
      handshaking.pop_front();
    }
    handshaking.push_back(page);
  }
  if (oldest) asio::post(oldest->executor(), [oldest] { oldest->abort_handshake(); });
  return true;
}

void Relay::Impl::connection_left() {
  std::lock_guard<std::mutex> lock(connections_mutex);
  --connections;
}

void Relay::Impl::page_left() {
  if (pages.fetch_sub(1) == 1 && retired) close_listeners();
}

void Relay::Impl::close_listeners() {
  if (!open.exchange(false)) return;
  asio::post(strand, [self = shared_from_this()] {
    error_code ignored;
    self->tcp_acceptor.close(ignored);
  });
  asio::post(ws_acceptor.get_executor(), [self = shared_from_this()] {
    error_code ignored;
    self->ws_acceptor.close(ignored);
  });
}

// ---- Relay ----

std::shared_ptr<Relay> Relay::start(const RelayOptions& options) {
  auto impl = std::make_shared<Impl>(io_runtime().sources(), io_runtime().pages());
  impl->options = options;
  impl->page_token = hex_encode(random_bytes(16));
  impl->source_token = hex_encode(random_bytes(16));
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  error_code ec;
  auto bind = [&](tcp::acceptor& acceptor, const char* what) {
    acceptor.open(loopback.protocol(), ec);
    if (!ec) proc::keep_from_children(acceptor.native_handle());
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw RelayError(std::string(what) + " bind failed: " + ec.message());
    auto endpoint = acceptor.local_endpoint(ec);
    if (ec) throw RelayError(std::string(what) + " addr failed: " + ec.message());
    return endpoint.port();
  };
  impl->tcp_port = bind(impl->tcp_acceptor, "TCP");
  try {
    impl->ws_port = bind(impl->ws_acceptor, "WS");
  } catch (...) {
    impl->tcp_acceptor.close(ec);
    throw;
  }
  asio::post(impl->ws_acceptor.get_executor(), [impl] { impl->accept_relay_clients(); });
  asio::post(impl->strand, [impl] { impl->accept_frame_server(); });
  return std::shared_ptr<Relay>(new Relay(impl));
}

Relay::~Relay() = default;

std::uint16_t Relay::tcp_port() const { return impl_->tcp_port; }
std::uint16_t Relay::ws_port() const { return impl_->ws_port; }
const std::string& Relay::page_token() const { return impl_->page_token; }
const std::string& Relay::source_token() const { return impl_->source_token; }
std::string Relay::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->ws_port) + "/?token=" + impl_->page_token;
}

bool Relay::send_to_source(std::string frame, std::chrono::milliseconds timeout) {
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future();
  impl_->send(std::make_shared<const std::string>(std::move(frame)), [result](bool ok) { result->set_value(ok); });
  if (future.wait_for(timeout) != std::future_status::ready) return false;
  return future.get();
}

void Relay::retire() {
  impl_->retired = true;
  if (impl_->pages.load() == 0) impl_->close_listeners();
}

bool Relay::listening() const { return impl_->open.load(); }
std::size_t Relay::page_count() const { return impl_->pages.load(); }

}  // namespace zorvela::streaming
