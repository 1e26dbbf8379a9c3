#pragma once
// A small HTTP/1.x server on 127.0.0.1 for the preview and frame endpoints of
// the capture and tracking processes: it accepts, reads the request line and
// headers, and hands each request to the caller's handler, either on a thread
// per connection or one request at a time on the accept thread. Answers are
// written by the handler through the connection; the checks every endpoint
// needs (its own Host, the per-process token) live here too.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/descriptor_io.h"

namespace zorvela::loopback_http {

struct Request {
  std::string method;
  std::string target;   // as sent, query included
  std::string version;  // "HTTP/1.0", "HTTP/1.1"
  std::string path;     // target without query and fragment, not decoded
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  // Case-insensitive; the first of its name.
  std::optional<std::string> header(std::string_view name) const;
};

// A request line and its header lines (no blank line after them); false when
// they are no request.
bool parse_head(std::string_view head, Request& request);

// The connection a handler answers on. Sends fail (false) when the peer went
// away or a write ran into the socket's time-out; they never raise.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  bool send(std::string_view bytes);
  bool send(std::string_view head, std::string_view body, std::string_view tail = {});
  int fd() const { return fd_; }
  // Set by a handler whose answer leaves the connection open for another
  // request (a stream that said "Connection: keep-alive").
  bool keep_alive = false;

 private:
  int fd_;
};

// Writes everything or reports failure; no SIGPIPE.
using fs::send_all;

const char* reason_phrase(int code);
// "HTTP/1.0 200 OK\r\n".
std::string status_line(int code, std::string_view version = "HTTP/1.0");

// Percent escapes decoded and '+' as a blank, as form queries are read.
std::string unquote_plus(std::string text);
// The first non-blank value of `key` in a query string ("a=1&token=x"), keys
// and values decoded; "" with *found false when absent.
std::string first_query_value(const std::string& query, const std::string& key, bool* found = nullptr);

// True when the request names this server itself: Host is exactly
// "127.0.0.1:<port>". Anything else may be a page that rebound a name to us.
bool host_is_self(const Request& request, int port);
// True when the query's `token` equals `token` (compared in constant time).
bool token_matches(const Request& request, const std::string& token);
// A fresh random token, URL-safe.
std::string new_token();

struct ServerOptions {
  // Serve each connection on the accept thread, one after the other.
  bool one_at_a_time = false;
  double socket_timeout_seconds = 5.0;
  std::size_t max_head_bytes = 65536;
  // A request the layer answered itself (malformed head: 400), for logs.
  std::function<void(int code, const std::string& message)> on_problem;
  // The accept loop failed and ended.
  std::function<void(const std::string& message)> on_accept_error;
  // Called on the accept thread with the bound port before it accepts.
  std::function<void(int port)> on_serving;
  // False: start() only binds; the caller runs the accept loop with run().
  bool own_accept_thread = true;
};

using Handler = std::function<void(Connection&, const Request&)>;

// Answers one request read elsewhere (a Python request handler's socket and
// its request line and headers) with `handler`, the socket blocking with the
// server's time-out. False when `head` is no request.
bool serve_handed_over(int fd, std::string_view head, const Handler& handler, double socket_timeout_seconds = 5.0);

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0: the system picks), starts the accept thread and
  // returns the bound port. Raises std::system_error when binding fails.
  int start(int port, Handler handler, ServerOptions options = {});
  int port() const;
  // An accept loop on the calling thread, until shutdown(), for a server
  // started without its own accept thread; several may run at once. Returns
  // at once when the server is shut down.
  void run();
  // The accept loop runs.
  bool serving() const;
  // Ends the accept loop and waits for it; connections being served go on.
  // Idempotent.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvela::loopback_http
