#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <vector>

#include "relay_client.h"
#include "streaming/relay.h"
#include "testing/support.h"

namespace st = zorvela::streaming;
namespace json = zorvela::json;
using zorvela::testing::Page;
using zorvela::testing::Source;
using zorvela::testing::wait_until;

namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The first part of one frame.
std::string first_part(const std::string& frame) {
  return frame.substr(5, zorvela::relay::get_u32_le(frame.data() + 1));
}

std::string page_target(const st::Relay& relay) { return "/?token=" + relay.page_token(); }

std::string connected_page(Page& page, const st::Relay& relay) {
  return page.connect(relay.ws_port(), page_target(relay), std::string(st::kPageOrigin));
}

TEST(RelayFrames, ByteLayoutAndTheProgramsOwnMessages) {
  EXPECT_EQ(st::json_frame(json::Value::object()), bytes({2, 2, 0, 0, 0, '{', '}', 0, 0, 0, 0}));
  EXPECT_EQ(st::encode_relay_frame(9, "", ""), bytes({9, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(st::encode_relay_frame(2, std::string(258, 'x'), "").substr(1, 4), bytes({2, 1, 0, 0}));
  EXPECT_EQ(st::encode_relay_frame(7, "abcde", "xyz"),
            bytes({7, 5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 3, 0, 0, 0, 'x', 'y', 'z'}));
  const std::string stop = st::json_frame(st::stop_command());
  EXPECT_EQ(stop.size(), 41u);
  EXPECT_EQ(first_part(stop), R"({"name":"stop","type":"command"})");
  EXPECT_EQ(first_part(st::json_frame(st::python_connected())), R"({"status":"python_connected","type":"telemetry"})");

  struct Case {
    const char* page_text;
    const char* source_gets;
  };
  for (const Case& c : {Case{"ping", R"({"name":"ping","type":"command"})"},
                        Case{R"({"type":"zoom","level":2})", R"({"level":2,"type":"zoom"})"},
                        Case{R"({"action":"start"})", R"({"name":{"action":"start"},"type":"command"})"},
                        Case{"42", R"({"name":42,"type":"command"})"}}) {
    EXPECT_EQ(first_part(st::json_frame(st::client_command(c.page_text))), c.source_gets) << c.page_text;
  }
}

TEST(Relay, FramesReachPagesAndCommandsReachTheSource) {
  auto relay = st::Relay::start();
  Page page;
  ASSERT_EQ(connected_page(page, *relay), "");
  page.text("early");  // no source yet: dropped
  // Give the relay time to take the text in before the source arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Source source(relay->tcp_port());
  source.hello(relay->source_token());
  EXPECT_EQ(page.read(), st::json_frame(st::python_connected()));

  const std::string frame = st::encode_relay_frame(7, "abcde", "xyz");
  source.send(frame);
  EXPECT_EQ(page.read(), frame);
  source.send(st::encode_relay_frame(4, "", ""));
  EXPECT_EQ(page.read()->size(), 9u);

  page.binary("ignored");
  for (const char* text : {"ping", R"({"type":"zoom","level":2})", R"({"action":"start"})", "42"}) page.text(text);
  EXPECT_EQ(source.read_frame(), st::json_frame(st::client_command("ping")));
  EXPECT_EQ(source.read_frame(), st::json_frame(st::client_command(R"({"type":"zoom","level":2})")));
  EXPECT_EQ(source.read_frame(), st::json_frame(st::client_command(R"({"action":"start"})")));
  EXPECT_EQ(source.read_frame(), st::json_frame(st::client_command("42")));

  // A page that comes later gets the newest frame at once.
  Page late;
  ASSERT_EQ(connected_page(late, *relay), "");
  EXPECT_EQ(late.read()->size(), 9u);

  // A second source takes the commands; frames of both still reach the pages.
  Source second(relay->tcp_port());
  second.hello(relay->source_token());
  EXPECT_EQ(page.read(), st::json_frame(st::python_connected()));
  page.text("to-second");
  EXPECT_EQ(second.read_frame(), st::json_frame(st::client_command("to-second")));
  source.send(frame);
  EXPECT_EQ(page.read(), frame);

  // The first source ends in the middle of a frame.
  source.send(bytes({1}));
  source.close();
  EXPECT_EQ(page.read(), st::json_frame(st::python_disconnected()));
  relay->retire();
}

// Frames of many sizes written back to back and cut apart at odd places
// (inside lengths and parts): every page receives whole frames, byte for
// byte, in the order sent, and the last one sent.
TEST(Relay, FramesWrittenInAnyPiecesArriveWholeAndInOrder) {
  auto relay = st::Relay::start();
  Page first, second;
  ASSERT_EQ(connected_page(first, *relay), "");
  ASSERT_EQ(connected_page(second, *relay), "");
  Source source(relay->tcp_port());
  source.hello(relay->source_token());
  EXPECT_EQ(first.read(), st::json_frame(st::python_connected()));
  EXPECT_EQ(second.read(), st::json_frame(st::python_connected()));

  const std::size_t second_sizes[] = {0, 3, 16 * 1024 - 9, 16 * 1024, 70000, 1, 200000, 5, 150000, 150000};
  std::vector<std::string> frames;
  std::string stream;
  for (int i = 0; i < 80; ++i) {
    const std::string part(second_sizes[i % std::size(second_sizes)], static_cast<char>('a' + i % 26));
    frames.push_back(st::encode_relay_frame(i % 3 ? 1 : 5, R"({"n":)" + std::to_string(i) + "}", part));
    stream += frames.back();
  }
  for (std::size_t at = 0, piece = 1; at < stream.size(); at += piece, piece = piece * 7 % 65521 + 1)
    source.send(stream.substr(at, piece));

  for (Page* page : {&first, &second}) {
    std::size_t next = 0;
    while (next < frames.size()) {
      const auto got = page->read();
      ASSERT_TRUE(got);
      const auto it = std::find(frames.begin() + next, frames.end(), *got);
      ASSERT_NE(it, frames.end()) << "a frame that was not sent, or one out of order (" << got->size() << " bytes)";
      next = (it - frames.begin()) + 1;
    }
  }
  relay->retire();
}

TEST(Relay, PagesAndSourcesWithoutTheirTokenAreRefused) {
  auto relay = st::Relay::start();
  struct Case {
    std::string target, origin;
  };
  for (const Case& c : {Case{"/", std::string(st::kPageOrigin)}, Case{"/?token=0000", std::string(st::kPageOrigin)},
                        Case{page_target(*relay), "http://example.com"}, Case{page_target(*relay), ""}}) {
    Page refused;
    EXPECT_NE(refused.connect(relay->ws_port(), c.target, c.origin), "") << c.target << " " << c.origin;
  }
  Page page;
  ASSERT_EQ(connected_page(page, *relay), "");

  // A source with the wrong token is cut off and announces nothing.
  Source stranger(relay->tcp_port());
  stranger.hello("not-the-token");
  EXPECT_TRUE(stranger.closed_by_peer());

  // A length above the cap ends that connection.
  Source source(relay->tcp_port());
  source.hello(relay->source_token());
  EXPECT_EQ(page.read(), st::json_frame(st::python_connected()));  // nothing came before it
  source.send(bytes({1, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(page.read(), st::json_frame(st::python_disconnected()));
  EXPECT_TRUE(source.closed_by_peer());
  relay->retire();
}

// A page-port connection that sends nothing at all.
int idle_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Whether the relay has closed fd, waiting for it until the bound passes.
bool closed_by_relay(int fd, std::chrono::steady_clock::time_point bound) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

TEST(Relay, IdlePageConnectionsAreClosedWhilePagesAreServed) {
  st::RelayOptions options;
  options.handshake_timeout = std::chrono::seconds(2);
  options.max_page_connections = 8;
  auto relay = st::Relay::start(options);
  Page first;
  ASSERT_EQ(connected_page(first, *relay), "");
  // 50 connections that never start their handshake: over the cap the oldest
  // of them make room, and a page still gets in.
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(idle_connection(relay->ws_port()));
  Page second;
  ASSERT_EQ(connected_page(second, *relay), "");
  int closed = 0;
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int fd : idle) {
    closed += closed_by_relay(fd, bound) ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(closed, 50);
  // Both pages are still served.
  Source source(relay->tcp_port());
  source.hello(relay->source_token());
  EXPECT_EQ(first.read(), st::json_frame(st::python_connected()));
  EXPECT_EQ(second.read(), st::json_frame(st::python_connected()));
  EXPECT_EQ(relay->page_count(), 2u);
  source.close();
  first.close();
  second.close();
  relay->retire();
}

TEST(Relay, ARetiredRelayClosesItsListenersWhenTheLastPageLeaves) {
  auto idle = st::Relay::start();
  idle->retire();
  EXPECT_FALSE(idle->listening());

  auto relay = st::Relay::start();
  auto page = std::make_unique<Page>();
  ASSERT_EQ(connected_page(*page, *relay), "");
  ASSERT_TRUE(wait_until([&] { return relay->page_count() == 1; }));
  relay->retire();
  EXPECT_TRUE(relay->listening());
  page->close();
  page.reset();
  ASSERT_TRUE(wait_until([&] { return !relay->listening(); }));
  ASSERT_TRUE(wait_until([&] {
    Page again;
    return connected_page(again, *relay) != "";
  }));
}

}  // namespace
