#include "streaming/relay.h"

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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/digest.h"
#include "base/relay_frame.h"
#include "base/record_codec.h"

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
// the frames of every page.
class IoRuntime {
 public:
  IoRuntime() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~IoRuntime() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& context() { return ioc_; }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

IoRuntime& io_runtime() {
  static IoRuntime runtime;
  return runtime;
}

using Strand = asio::strand<asio::io_context::executor_type>;
using Buffer = std::shared_ptr<const std::string>;

class PageSession;

}  // namespace

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
  explicit Impl(asio::io_context& ioc)
      : strand(asio::make_strand(ioc)), tcp_acceptor(strand), ws_acceptor(asio::make_strand(ioc)) {}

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

  void publish(std::string frame);
  void current(Buffer& value, std::uint64_t& seen_version);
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

  // A new frame may be there (posted to the strand by the slot).
  void kick() {
    if (writing_ || !live_) return;
    Buffer value;
    std::uint64_t version = seen_;
    relay_->current(value, version);
    if (version == seen_) return;
    seen_ = version;
    if (value->empty()) return;
    writing_ = true;
    ws_.async_write(asio::buffer(*value), [self = shared_from_this(), value](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->finish();
      self->kick();
    });
  }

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
    if (!websocket::is_upgrade(req) || !origin_ok || !token_matches(std::string_view(req.target().data(), req.target().size()), relay_->page_token)) {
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

void Relay::Impl::publish(std::string frame) {
  std::vector<std::shared_ptr<PageSession>> wake;
  {
    std::lock_guard<std::mutex> lock(slot_mutex);
    latest = std::make_shared<const std::string>(std::move(frame));
    ++version;
    for (auto it = subscribers.begin(); it != subscribers.end();) {
      if (auto page = it->lock()) {
        wake.push_back(std::move(page));
        ++it;
      } else {
        it = subscribers.erase(it);
      }
    }
  }
  for (auto& page : wake) asio::post(page->executor(), [page] { page->kick(); });
}

void Relay::Impl::current(Buffer& value, std::uint64_t& seen_version) {
  std::lock_guard<std::mutex> lock(slot_mutex);
  value = latest;
  seen_version = version;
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
      self->publish(json_frame(python_connected()));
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

void Relay::Impl::read_relay_frames(std::shared_ptr<tcp::socket> socket) {
  auto head = std::make_shared<std::array<char, 9>>();
  // The connection is over (ended, failed, or announced too much): it stops
  // taking commands, is closed, and the pages hear of it.
  auto disconnected = [self = shared_from_this(), socket] {
    if (self->source == socket) self->source.reset();
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    self->publish(json_frame(python_disconnected()));
  };
  asio::async_read(*socket, asio::buffer(head->data(), 5), [=, self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return disconnected();
    const std::uint32_t first = relay::get_u32_le(head->data() + 1);
    if (first > kMaxRelayPartBytes) return disconnected();
    // The first part and the second length; the frame buffer is made once the
    // second length is known, so the (large) second part is read in place.
    auto part = std::make_shared<std::string>(std::size_t(first) + 4, '\0');
    asio::async_read(*socket, asio::buffer(*part), [=](error_code ec, std::size_t) {
      if (ec) return disconnected();
      const std::uint32_t second = relay::get_u32_le(part->data() + first);
      if (second > kMaxRelayPartBytes) return disconnected();
      auto frame = std::make_shared<std::string>(9 + std::size_t(first) + second, '\0');
      std::memcpy(frame->data(), head->data(), 5);
      std::memcpy(frame->data() + 5, part->data(), part->size());
      asio::async_read(*socket, asio::buffer(frame->data() + 9 + first, second), [=](error_code ec, std::size_t) {
        if (ec) return disconnected();
        self->publish(std::move(*frame));
        self->read_relay_frames(socket);
      });
    });
  });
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
  ws_acceptor.async_accept(asio::make_strand(io_runtime().context()),
                           [self = shared_from_this()](error_code ec, tcp::socket socket) {
                             if (!self->ws_acceptor.is_open()) return;
                             if (!ec) {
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
  auto impl = std::make_shared<Impl>(io_runtime().context());
  impl->options = options;
  impl->page_token = hex_encode(random_bytes(16));
  impl->source_token = hex_encode(random_bytes(16));
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  error_code ec;
  auto bind = [&](tcp::acceptor& acceptor, const char* what) {
    acceptor.open(loopback.protocol(), ec);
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
