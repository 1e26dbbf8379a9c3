/*
 * Runs the loopback HTTP server against real TCP clients and checks its query and token helpers
 * directly. Requests go out as raw bytes and answers come back as everything the server wrote
 * before closing, so the expectations are whole byte strings, status line included. The handlers
 * run inside the server and report back through captured locals that the test body checks after
 * the exchanges. Two server tests cover parsing with connection reuse and serving in turn; the
 * last needs no socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/loopback_http.h"

namespace lh = zorvela::loopback_http;

namespace {

// Shutting down the sending half marks the end of the request bytes while the answer can still be
// read. Reading then goes on until the peer closes or recv fails.
std::string exchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A server that kept the connection open would end the read after three silent seconds, with a
  // failed comparison instead of a hang.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), 0);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace

TEST(LoopbackHttp, ParsesRequestsAndAnswersMalformedOnesItself) {
  lh::Server server;
  std::vector<int> problems;
  lh::ServerOptions options;
  options.on_problem = [&](int code, const std::string&) { problems.push_back(code); };
  // Port 0 lets the system pick a free port, so the number to connect to is known only from the
  // return value.
  const int port = server.start(
      0,
      [&](lh::Connection& c, const lh::Request& r) {
        // The lookup spells the header x-ONE while the request sends X-One, so names must match
        // whatever their case.
        const std::string body = r.method + "|" + r.path + "|" + r.query + "|" + r.header("x-ONE").value_or("-") + "|" +
                                 (lh::host_is_self(r, server.port()) ? "self" : "other") + "|" +
                                 (lh::token_matches(r, "t k") ? "token" : "none");
        c.send(lh::status_line(200), body);
        // The second request of one connection is served only after a keep-alive answer.
        c.keep_alive = r.path == "/keep";
      },
      options);
  const std::string self = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    std::string request, answer;
  };
  // In the first case the fragment is dropped and the query stays raw, yet t+k still matches the
  // token "t k". The second has bare line feeds and a Host without the port, which counts as
  // other.
  for (const Case& c : std::vector<Case>{
           {"GET /a?token=t+k#frag HTTP/1.1\r\n" + self + "X-One:  1 \r\n\r\n",
            "HTTP/1.0 200 OK\r\nGET|/a|token=t+k|1|self|token"},
           {"GET /a?token=t%20k&x HTTP/1.0\nHost: 127.0.0.1\n\n",
            "HTTP/1.0 200 OK\r\nGET|/a|token=t%20k&x|-|other|token"},
           {"HEAD /b?token=&token=x HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\nHEAD|/b|token=&token=x|-|other|none"},
           {"GET /keep HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n",
            "HTTP/1.0 200 OK\r\nGET|/keep||-|other|noneHTTP/1.0 200 OK\r\nGET|/two||-|other|none"},
           {"GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\nGET|/one||-|other|none"},
           {"nonsense\r\n\r\n", "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n"},
       }) {
    EXPECT_EQ(exchange(port, c.request), c.answer) << c.request;
  }
  // Just the malformed request reaches on_problem; the well-formed ones leave no entry.
  EXPECT_EQ(problems, std::vector<int>{400});
  server.shutdown();
  EXPECT_FALSE(server.serving());
  server.shutdown();
}

TEST(LoopbackHttp, OneAtATimeServesConnectionsInTurn) {
  lh::Server server;
  std::atomic<int> inside{0}, most{0};
  lh::ServerOptions options;
  options.one_at_a_time = true;
  const int port = server.start(
      0,
      [&](lh::Connection& c, const lh::Request&) {
        most = std::max(most.load(), ++inside);
        // Holding each call for 30 ms gives the four clients time to overlap, so handlers running
        // side by side would push the count past 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        --inside;
        c.send(lh::status_line(204) + "\r\n");
      },
      options);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i)
    clients.emplace_back(
        [&] { EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), "HTTP/1.0 204 No Content\r\n\r\n"); });
  for (auto& t : clients) t.join();
  EXPECT_EQ(most, 1);
}

TEST(LoopbackHttp, QueryValuesDecodeAsFormsDo) {
  bool found = false;
  EXPECT_EQ(lh::first_query_value("a=1&token=x%20y+z&token=2", "token", &found), "x y z");
  EXPECT_TRUE(found);
  // A bare name and an empty value are both passed over, so the first value with content wins.
  EXPECT_EQ(lh::first_query_value("token&token=&token=v", "token"), "v");
  // found is still true from the call above, so the lookup has to clear it, not just leave it
  // alone.
  EXPECT_EQ(lh::first_query_value("", "token", &found), "");
  EXPECT_FALSE(found);
  EXPECT_NE(lh::new_token(), lh::new_token());
  EXPECT_EQ(lh::new_token().size(), 32u);
}
