// Cloud segments: downloading, verifying and storing 64 MiB (64 segments of
// 1 MiB) through the worker's client from the test HTTPS server, beside bare
// libcurl GETs of the same bytes from the same server (the baseline).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>

#include "base/digest.h"
#include "testing/https_server.h"
#include "testing/support.h"
#include "worker/cloud.h"
#include "worker/store.h"
#include "worker/task_sync.h"

namespace w = zorvela::worker;
namespace t = zorvela::testing;

namespace {

// Both benchmarks fetch from one fixture, built on first use, whose server answers every request
// with the same 1 MiB body. The worker path downloads each piece and stores it against its digest,
// while the bare path only collects it in memory. Both count 64 MiB per iteration, so their byte
// rates compare directly.
constexpr std::size_t kSegment = 1u << 20, kSegments = 64;

struct Fixture {
  std::string piece;
  std::string digest;
  // Declared after piece, so it is destroyed before the bytes its handler reads.
  std::unique_ptr<t::HttpsServer> server;
  t::TempDir dir;
  std::string ca_file;
  Fixture() {
    w::Runtime::ensure();
    piece.resize(kSegment);
    // Gives varied bytes that are the same on every run: i = 0 gives 0, and i = 1 gives 2654435761
    // >> 9 = 5184444, whose low byte is 188.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 2654435761u) >> 9);
    digest = zorvela::sha256_hex(piece);
    server = std::make_unique<t::HttpsServer>([this](const t::ServedRequest&) {
      t::ServedReply r;
      r.body = piece;
      return r;
    });
    // The bare libcurl handle takes its CA as a file path, while the worker client takes the PEM
    // text itself.
    ca_file = (dir / "ca.pem").string();
    t::write_text(ca_file, server->ca_pem());
  }
};

// Both callers ask for the fixture before their timed loop, so starting the server is not
// measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_WorkerClientSegments(benchmark::State& state) {
  auto& f = fixture();
  w::WorkerContext context;
  context.server_url = f.server->base_url();
  context.worker_id = "bench";
  context.worker_token = std::string(40, 'k');
  w::CloudSettings settings;
  settings.trust_pem = f.server->ca_pem();
  const auto client = w::make_cloud_client(context, settings);
  w::CloudClaimJob claim;
  claim.id = "bench-job";
  claim.lease_token = "lease";
  const std::string source(64, 'a');
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < kSegments; ++i) {
      w::SegmentDescriptor s;
      s.index = i;
      s.byte_length = kSegment;
      s.sha256 = f.digest;
      std::string bytes = w::run_task_sync(w::download_segment(client, claim, s));
      // The path arguments repeat in each iteration, so later iterations store to the same paths
      // as the first.
      w::store_verified_file_now(w::segment_file_path((f.dir / "data").string(), "cloud", source, i, s.sha256), bytes,
                                 s.sha256);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegment * kSegments));
}

// libcurl treats a return value other than s * n as a write error and ends the transfer.
std::size_t collect(char* p, std::size_t s, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

void BM_BareCurlSegments(benchmark::State& state) {
  auto& f = fixture();
  CURL* c = curl_easy_init();
  const std::string url = f.server->base_url() + "/segment";
  for (auto _ : state) {
    for (std::size_t i = 0; i < kSegments; ++i) {
      std::string out;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_CAINFO, f.ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
      // The handle keeps its options between transfers, but out is a new string for each segment,
      // so its address has to be set again before every perform.
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
      curl_easy_perform(c);
      benchmark::DoNotOptimize(out.data());
    }
  }
  curl_easy_cleanup(c);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegment * kSegments));
}

}  // namespace

BENCHMARK(BM_BareCurlSegments)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WorkerClientSegments)->Unit(benchmark::kMillisecond)->Iterations(3);
