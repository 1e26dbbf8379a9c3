#pragma once
// A small WebDriver client of our own: HTTP/1.1 over a loopback socket, JSON
// bodies, the few commands the window tests need.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace zorvela::testing {

// The browser's web process died: it no longer answers, or the driver has
// ended the session, and every later call would fail as well.
struct BrowserGone : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpReply {
  int status = 0;
  json::Value body;
};

struct HttpTextReply {
  int status = 0;
  std::string body;
};

// One request, one connection; the body is read to the end of the stream.
inline HttpTextReply http_text(int port, const std::string& method, const std::string& path,
                               const std::string& body = "", int answer_seconds = 60) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("send failed");
    }
    sent += static_cast<std::size_t>(n);
  }
  // A browser whose web process died never answers: fail the call instead
  // of waiting for the test's own time limit.
  timeval limit{};
  limit.tv_sec = answer_seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string raw;
  char buf[8192];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  const bool timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(fd);
  if (timed_out)
    throw BrowserGone("the browser did not answer " + method + " " + path + " within " +
                      std::to_string(answer_seconds) + " s");
  auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) throw std::runtime_error("no HTTP reply");
  HttpTextReply r;
  r.status = std::stoi(raw.substr(9, 3));
  std::string head = raw.substr(0, head_end);
  std::string payload = raw.substr(head_end + 4);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    std::size_t pos = 0;
    while (pos < payload.size()) {
      auto eol = payload.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t size = std::stoul(payload.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      joined += payload.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    payload = joined;
  }
  r.body = std::move(payload);
  return r;
}

inline HttpReply http_json(int port, const std::string& method, const std::string& path, const std::string& body = "",
                           int answer_seconds = 60) {
  HttpTextReply t = http_text(port, method, path, body, answer_seconds);
  return {t.status, t.body.empty() ? json::Value() : json::loads(t.body)};
}

class WebDriverSession {
 public:
  static constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

  WebDriverSession(int port, const json::Value& capabilities) : port_(port) {
    auto r = http_json(port_, "POST", "/session", json::dumps(json::Value{{"capabilities", capabilities}}));
    if (r.status != 200 || !r.body["value"]["sessionId"].is_string())
      throw std::runtime_error("no session: " + json::dumps(r.body));
    id_ = r.body["value"]["sessionId"].get<std::string>();
  }
  ~WebDriverSession() {
    if (gone_) return;
    try {
      http_json(port_, "DELETE", "/session/" + id_);
    } catch (const std::exception&) {
    }
  }

  // The command's value; a WebDriver error is thrown with its message.
  json::Value command(const std::string& method, const std::string& path,
                      const json::Value& body = json::Value::object()) {
    if (gone_) throw BrowserGone(gone_what_);
    HttpReply r;
    try {
      r = http_json(port_, method, "/session/" + id_ + path, method == "GET" ? "" : json::dumps(body), answer_seconds_);
    } catch (const BrowserGone& e) {
      gone_ = true;
      gone_what_ = e.what();
      throw;
    }
    if (r.status != 200) {
      const std::string what = path + ": " + json::dumps(r.body);
      // A crashed web process ends the session ("session deleted because of
      // page crash or hang."): no later call can succeed, so none is waited on.
      if (r.body.is_object() && r.body["value"].is_object() && r.body["value"]["error"] == "invalid session id") {
        gone_ = true;
        gone_what_ = "the browser ended the session: " + what;
        throw BrowserGone(gone_what_);
      }
      throw std::runtime_error(what);
    }
    return r.body["value"];
  }

  // How long a call may go unanswered: a synchronous command holds the
  // window, and with it the page's answers, while it runs.
  void set_answer_seconds(int seconds) { answer_seconds_ = seconds; }
  int answer_seconds() const { return answer_seconds_; }

  json::Value execute(const std::string& script, const json::Value& args = json::Value::array()) {
    return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }
  json::Value execute_async(const std::string& script, const json::Value& args = json::Value::array()) {
    return command("POST", "/execute/async", {{"script", script}, {"args", args}});
  }
  std::string find(const std::string& css) {
    auto v = command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!v.is_object() || !v[kElementKey].is_string())
      throw std::runtime_error("no element " + css + ": " + json::dumps(v));
    return v[kElementKey].get<std::string>();
  }
  void click(const std::string& css) { command("POST", "/element/" + find(css) + "/click"); }
  void type(const std::string& css, const std::string& text) {
    command("POST", "/element/" + find(css) + "/value", {{"text", text}});
  }
  std::string text(const std::string& css) {
    auto v = command("GET", "/element/" + find(css) + "/text");
    if (!v.is_string()) throw std::runtime_error("no text of " + css + ": " + json::dumps(v));
    return v.get<std::string>();
  }
  // The window as a base64 PNG. An idle page paints nothing, and the engine
  // hands out a picture only after its next paint: a speck the user cannot
  // see is animated for a moment so that paint comes.
  std::string screenshot_base64() {
    execute(
        "const d = document.createElement('div');"
        "d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0';"
        "d.setAttribute('aria-hidden', 'true'); document.body.appendChild(d);"
        "d.animate([{opacity: 0}, {opacity: 0.004}], {duration: 4000}).finished.then(() => d.remove());"
        "return true;");
    auto v = command("GET", "/screenshot");
    if (!v.is_string()) throw std::runtime_error("no screenshot: " + json::dumps(v));
    return v.get<std::string>();
  }
  // A press at one point of an element, a move to another and a release;
  // offsets from the element's centre, in CSS pixels.
  void drag(const std::string& css, int x0, int y0, int x1, int y1) {
    json::Value origin = {{kElementKey, find(css)}};
    json::Value actions = json::Value::array({
        {{"type", "pointerMove"}, {"origin", origin}, {"x", x0}, {"y", y0}, {"duration", 0}},
        {{"type", "pointerDown"}, {"button", 0}},
        {{"type", "pointerMove"}, {"origin", origin}, {"x", (x0 + x1) / 2}, {"y", (y0 + y1) / 2}, {"duration", 50}},
        {{"type", "pointerMove"}, {"origin", origin}, {"x", x1}, {"y", y1}, {"duration", 50}},
        {{"type", "pointerUp"}, {"button", 0}},
    });
    command("POST", "/actions",
            {{"actions", json::Value::array({{{"type", "pointer"},
                                              {"id", "mouse"},
                                              {"parameters", {{"pointerType", "mouse"}}},
                                              {"actions", actions}}})}});
  }

 private:
  int port_;
  std::string id_;
  int answer_seconds_ = 60;
  bool gone_ = false;
  std::string gone_what_;
};

}  // namespace zorvela::testing
