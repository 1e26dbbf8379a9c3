// Frames through the local frame relay (TCP source -> relay -> one WebSocket
// page) against the same frames copied over a plain loopback TCP socket pair,
// both measured in the same run. Frames are 1280x720 JPEG-sized (150 kB).
// Counters: relay_fps, raw_fps (best of fifteen runs each, interleaved), ratio
// (relay / raw; the goal is >= 0.5) and pair_ratio_median.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/relay_frame.h"
#include "streaming/relay.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kJpegBytes = 150 * 1000;
constexpr int kFrames = 600;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

std::string frame(int n) {
  std::string jpeg(kJpegBytes, '\0');
  for (std::size_t i = 0; i < jpeg.size(); i += 64) jpeg[i] = static_cast<char>(n + i);
  return zorvela::relay::encode_relay_frame(1, "{\"frame\":" + std::to_string(n) + "}", jpeg);
}

int frame_number(const char* message) {
  const auto first = zorvela::relay::get_u32_le(message + 1);
  return std::stoi(std::string(message + 5 + 9, first - 10));
}

// Frames per second read whole by the receiving end of a loopback socket pair:
// the same frames written the same way as to the relay, read into buffers the
// reader keeps (as the page keeps its own), without the relay's hop between.
double raw_fps(const std::vector<std::string>& frames) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, loopback(0));
  tcp::socket writer(ioc), reader(ioc);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);
  const auto start = Clock::now();
  std::thread send([&] {
    for (const auto& f : frames) asio::write(writer, asio::buffer(f));
  });
  std::string head(5, '\0'), rest, second;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    asio::read(reader, asio::buffer(head));
    const auto first = zorvela::relay::get_u32_le(head.data() + 1);
    rest.resize(first + 4);
    asio::read(reader, asio::buffer(rest));
    second.resize(zorvela::relay::get_u32_le(rest.data() + first));
    asio::read(reader, asio::buffer(second));
    benchmark::DoNotOptimize(second.data());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  send.join();
  return frames.size() / seconds;
}

// Frames per second that one page receives while the source sends as fast as
// it can; a page that falls behind skips to the newest frame.
double relay_fps(const std::vector<std::string>& frames) {
  auto relay = zorvela::streaming::Relay::start();
  asio::io_context ioc;
  websocket::stream<tcp::socket> page(ioc);
  page.next_layer().connect(loopback(relay->ws_port()));
  page.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::origin, std::string(zorvela::streaming::kPageOrigin));
  }));
  page.handshake("127.0.0.1", "/?token=" + relay->page_token());
  tcp::socket source(ioc);
  source.connect(loopback(relay->tcp_port()));
  asio::write(source, asio::buffer(zorvela::relay::encode_relay_frame(0, relay->source_token(), {})));
  beast::flat_buffer buffer;
  page.read(buffer);  // python_connected
  buffer.clear();

  const auto start = Clock::now();
  std::thread send([&] {
    for (const auto& f : frames) asio::write(source, asio::buffer(f));
  });
  int received = 0;
  const int last = static_cast<int>(frames.size()) - 1;
  for (;;) {
    page.read(buffer);
    const int n = frame_number(static_cast<const char*>(buffer.data().data()));
    buffer.consume(buffer.size());
    ++received;
    if (n == last) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  send.join();
  beast::error_code ignored;
  page.close(websocket::close_code::normal, ignored);
  source.close(ignored);
  relay->retire();
  return received / seconds;
}

void BM_RelayToOnePage(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(frame(i));
  // Each side's best run: the machine's other load only ever slows a run down.
  // The two runs of a pair go back to back (in turns first), so the median of
  // the pairs' ratios shows how steady the ratio is under that load.
  double relay = 0, raw = 0;
  std::vector<double> pair_ratios;
  for (auto _ : state) {
    double pair_raw, pair_relay;
    if (pair_ratios.size() % 2 == 0) {
      pair_raw = raw_fps(frames);
      pair_relay = relay_fps(frames);
    } else {
      pair_relay = relay_fps(frames);
      pair_raw = raw_fps(frames);
    }
    raw = std::max(raw, pair_raw);
    relay = std::max(relay, pair_relay);
    pair_ratios.push_back(pair_relay / pair_raw);
  }
  std::sort(pair_ratios.begin(), pair_ratios.end());
  state.counters["relay_fps"] = relay;
  state.counters["raw_fps"] = raw;
  state.counters["ratio"] = relay / raw;
  state.counters["pair_ratio_median"] = pair_ratios[pair_ratios.size() / 2];
}
BENCHMARK(BM_RelayToOnePage)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
