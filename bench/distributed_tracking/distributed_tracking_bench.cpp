// Submitting a 256 MiB prepared source to the real worker on 127.0.0.1
// (create, 16 verified segment uploads, commit), beside bare libcurl PUTs of
// the same segments to the same route of a job created outside the timing.
// Pairing stores secrets in the keyring, so run it inside a private one:
//   sh lab_console/src/credentials/tests/run_in_keyring.sh build/bench/bench_distributed_tracking
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "credentials/entries.h"
#include "distributed_tracking/network_tracking.h"
#include "records/network.h"
#include "testing/wnet_worker.h"

namespace fs = std::filesystem;
namespace json = zorvela::json;
namespace dt = zorvela::dtrack;
namespace t = zorvela::testing;

namespace {

// Pairing, the manifest and the request headers all use this one id, so the worker sees the same
// client throughout.
constexpr const char* kClient = "bench-client-01";
// 268,435,456 bytes. Keep it a multiple of 1 MiB: the constructor writes kBytes / 1 MiB whole
// blocks and would drop a remainder, while the throughput figures still count it.
constexpr std::uint64_t kBytes = 256ull << 20;

// Both benchmarks share one instance. Member order matters: dir must be constructed before video,
// whose initializer uses it.
struct Setup {
  t::WnetWorkerProcess worker{ZORVELA_TEST_TRACK_WORKER};
  t::TempDir dir;
  fs::path video = dir / "source.bin";
  std::string id, token;
  int generation = 0;
  Setup() {
    if (!worker.start()) throw std::runtime_error("worker did not start: " + worker.log());
    // Pairing has to come before the token lookup, because the returned id names the credential
    // entry being read.
    id = dt::pair_wnet_worker({worker.address(), kClient, "Bench", worker.connection_code()})["workerInstanceId"];
    token = *zorvela::credentials::wnet_credential_entry(id)->lookup();
    std::ofstream out(video, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < kBytes / block.size(); ++i) {
      // Gives each 1 MiB block its own content: byte 2 of block 1 is 131 + 14 = 145, and block 2
      // starts at 262 & 0xff = 6. Since 131 is odd, the starting values of blocks 0 to 255 are all
      // different.
      for (std::size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>((i * 131 + k * 7) & 0xff);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // A source the worker has not seen: one changed byte, prepared again.
  zorvela::records::PreparedTrackingSource fresh_source() {
    // Opened without O_TRUNC, so the file keeps its length and only byte 0 changes.
    const int fd = ::open(video.c_str(), O_WRONLY);
    // The file is first written with 0 at this position and the counter is incremented before use,
    // so the first call already changes the hash. Values repeat after 256 calls.
    const char b = static_cast<char>(++generation);
    (void)!::pwrite(fd, &b, 1, 0);
    ::close(fd);
    return zorvela::records::hash_tracking_source(video.string());
  }
  // The source hash doubles as the idempotency key, so each changed byte 0 also yields a new key.
  std::string manifest(const zorvela::records::PreparedTrackingSource& s) const {
    json::Value segs = json::Value::array();
    for (const auto& seg : s.segments)
      segs.push_back({{"index", seg.index}, {"byte_length", seg.byteLength}, {"sha256", seg.sha256}});
    return json::dumps(json::Value{{"contract", "zorvela-fish-tracking-worker-v1"},
                                   {"target_id", "worker"},
                                   {"client_instance_id", kClient},
                                   {"idempotency_key", s.sourceSha256},
                                   {"video",
                                    {{"source_bytes", s.sourceBytes},
                                     {"source_sha256", s.sourceSha256},
                                     {"desktop_project_id", "p"},
                                     {"source_video_id", "v"},
                                     {"source_filename", "source.bin"}}},
                                   {"task", {{"fake", "sleeper"}}},
                                   {"segments", segs}},
                       json::compact());
  }
  // The job's storage goes away so that the disk holds one source at a time.
  void clear(const std::string& job) {
    dt::wnet_client("POST", id, worker.address(), kClient, "v1/jobs/" + job + "/cancel").send();
    dt::wnet_client("POST", id, worker.address(), kClient, "v1/jobs/" + job + "/ack").send();
  }
};

// Built on the first call, before either timing loop begins, so starting the worker, pairing and
// writing the file are not measured.
Setup& setup() {
  static Setup s;
  return s;
}

// libcurl treats any count other than s * n as a write error. Without this callback, response
// bodies would go to stdout.
std::size_t discard(char*, std::size_t s, std::size_t n, void*) { return s * n; }

void BM_SubmitPreparedSource(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    // Rehashing 256 MiB and building the manifest stay off the clock.
    state.PauseTiming();
    const auto source = s.fresh_source();
    const std::string manifest = s.manifest(source);
    state.ResumeTiming();
    const json::Value view =
        dt::submit_wnet_job({s.id, s.worker.address(), kClient, manifest, s.video.string(), source}, nullptr);
    state.PauseTiming();
    s.clear(view["id"]);
    state.ResumeTiming();
  }
  // Three iterations count as 768 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_BareCurlSegmentPuts(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    const auto source = s.fresh_source();
    auto create = dt::wnet_client("POST", s.id, s.worker.address(), kClient, "v1/jobs");
    create.request.headers.emplace_back("Content-Type", "application/json");
    create.request.body = s.manifest(source);
    const std::string job = json::loads(create.send().body)["id"];
    const int fd = ::open(s.video.c_str(), O_RDONLY);
    std::string segment(16u << 20, '\0');
    // One handle serves every segment of an iteration, so its connection can be reused. A new
    // handle per iteration puts connection setup inside the timing.
    CURL* c = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + s.token).c_str());
    headers = curl_slist_append(headers, (std::string("x-zorvela-client-id: ") + kClient).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    // An empty value removes the Expect: 100-continue header, which could otherwise make libcurl
    // pause before sending a large body.
    headers = curl_slist_append(headers, "Expect:");
    const std::string ca = (s.worker.folder() / "data" / "identity" / "wnet-certificate.pem").string();
    state.ResumeTiming();
    // Reading from disk is timed too. Segment 3, for example, is read from offset 48 MiB, and no
    // segment may exceed the 16 MiB buffer.
    for (const auto& seg : source.segments) {
      (void)!::pread(fd, segment.data(), seg.byteLength, static_cast<off_t>(seg.index) * (16u << 20));
      const std::string url = s.worker.base_url() + "/v1/jobs/" + job + "/segments/" + std::to_string(seg.index);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      // Changes only the method name; the body still goes out through the POST options below.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
      // libcurl keeps this pointer without copying, so the buffer must stay unchanged until the
      // transfer ends. The explicit size is needed because the data contains zero bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, segment.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(seg.byteLength));
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_perform(c);
    }
    state.PauseTiming();
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    ::close(fd);
    // The job is cancelled without a commit, so this figure covers the uploads alone.
    s.clear(job);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

// Wall time is reported because much of the work happens in the worker process, which this
// process's CPU time would leave out.
BENCHMARK(BM_SubmitPreparedSource)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareCurlSegmentPuts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
