// From job submission to the first processed frame through the worker on
// 127.0.0.1 (pairing outside the timing), beside the same job script started
// directly on the same task to its first progress frame (the baseline).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/digest.h"
#include "base/job_folder.h"
#include "base/json.h"
#include "base/pairing.h"
#include "base/process.h"
#include "testing/support.h"

namespace fs = std::filesystem;
namespace json = zorvela::json;
using zorvela::testing::read_text;
using zorvela::testing::write_text;

namespace {

// One benchmark starts a worker process, pairs with it over HTTPS, then times each job from its
// creation through upload and commit until the job view shows a processed frame. The other starts
// the same Python program directly and watches its status file for the first frame. Both poll
// every 5 ms, and both wait for the run to end with the timer paused, so one run does not overlap
// the next.
const std::string kFakePython = std::string(ZORVELA_TEST_SOURCE_DIR) + "/track_worker/src/runner/tests/fake_python.py";

// libcurl may deliver one body in several chunks, so each call appends to the string instead of
// replacing it.
std::size_t collect(char* p, std::size_t s, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Each call makes its own curl handle, so no connection or option carries over between requests.
// What requests share is the base URL, the CA file and auth, which stays empty until pairing is
// done.
struct Client {
  std::string base, ca;
  std::vector<std::string> auth;
  // A failed transfer returns status 0 with whatever body had arrived, which sets it apart from an
  // HTTP error reply.
  std::pair<long, std::string> call(const std::string& method, const std::string& path, const std::string& body = "",
                                    std::vector<std::string> headers = {}) {
    std::string out;
    long status = 0;
    CURL* c = curl_easy_init();
    const std::string url = base + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
      // libcurl keeps only the pointer, so body has to outlive the perform call. The explicit size
      // lets bodies with zero bytes through whole and sends the empty commit body as length 0.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_slist* list = nullptr;
    headers.insert(headers.end(), auth.begin(), auth.end());
    // An empty value removes the Expect header that libcurl may add to larger uploads. With it,
    // the 1 MiB segment PUT could sit waiting for a 100 Continue reply, and that wait would be
    // timed.
    headers.push_back("Expect:");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The handle uses this list during the transfer, so it is freed only after perform has
    // returned.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return {status, out};
  }
};

void BM_WorkerSubmissionToFirstFrame(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  fs::create_directories(dir / "rt" / "local");
  write_text(dir / "rt" / "local" / "video_track_driver.py", "");
  // The same port goes into the worker's listen address and the client's base URL, so it is chosen
  // before the worker starts.
  const int port = zorvela::testing::free_port();
  zorvela::proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_TRACK_WORKER};
  o.env = {{"ZORVELA_WORKER_MODE", "wnet"},
           {"ZORVELA_WORKER_DATA_ROOT", (dir / "data").string()},
           {"ZORVELA_WORKER_RUNTIME_ROOT", (dir / "rt").string()},
           {"ZORVELA_WORKER_PYTHON", kFakePython},
           {"ZORVELA_WNET_LISTEN", "127.0.0.1:" + std::to_string(port)},
           {"ZORVELA_WNET_PAIRING_PHRASE", "bench-pairing-secret"},
           {"NO_COLOR", "1"}};
  // Nothing here reads the worker's output; an unread pipe could fill up and block it.
  o.stdout_mode = o.stderr_mode = zorvela::proc::Stream::Null;
  auto worker = zorvela::proc::spawn(o);
  Client client{
      "https://127.0.0.1:" + std::to_string(port), (dir / "data" / "identity" / "wnet-certificate.pem").string(), {}};
  // The data folder starts out empty, so the certificate the client trusts appears only once the
  // worker has written it. Until then, and until the port is open, calls return status 0 and the
  // wait goes on.
  zorvela::testing::wait_until([&] { return client.call("GET", "/v1/status").first == 200; });
  json::Value pair = {
      {"client_name", "bench"}, {"pairing_phrase", "bench-pairing-secret"}, {"client_instance_id", "bench-client"}};
  auto paired = client.call("POST", "/v1/pair", pair.dump(), {"content-type: application/json"});
  // The reply's payload is opened with a key derived from the same phrase the worker got in its
  // environment; the token inside then serves as the bearer credential for all later calls.
  auto creds = json::loads_strict(
      zorvela::pairing::open(zorvela::pairing::derive_key("bench-pairing-secret"),
                             json::loads_strict(paired.second)["pairing_payload"].get<std::string>()));
  client.auth = {"x-zorvela-client-id: bench-client",
                 "authorization: Bearer " + creds["access_token"].get<std::string>()};
  const std::string source(1 << 20, 'v');
  int n = 0;
  for (auto _ : state) {
    // Building the manifest is inside the timing, including two SHA-256 passes over the 1 MiB
    // source. The counter n gives each submission its own idempotency key: k0, k1 and so on.
    json::Value m = {
        {"contract", "zorvela-fish-tracking-worker-v1"},
        {"target_id", "w"},
        {"client_instance_id", "bench-client"},
        {"idempotency_key", "k" + std::to_string(n++)},
        {"video",
         {{"desktop_project_id", "p"},
          {"source_video_id", "v"},
          {"source_filename", "a.avi"},
          {"source_bytes", source.size()},
          {"source_sha256", zorvela::sha256_hex(source)}}},
        {"task", {{"fake", "ok"}}},
        {"segments", {{{"index", 0}, {"byte_length", source.size()}, {"sha256", zorvela::sha256_hex(source)}}}}};
    auto created = client.call("POST", "/v1/jobs", m.dump(), {"content-type: application/json"});
    // The later requests need this id, and the segment is uploaded before the commit.
    const std::string id = json::loads_strict(created.second)["id"];
    client.call("PUT", "/v1/jobs/" + id + "/segments/0", source);
    client.call("POST", "/v1/jobs/" + id + "/commit");
    while (true) {
      auto view = json::loads_strict(client.call("GET", "/v1/jobs/" + id).second);
      if (view["processed_frames"].get<std::uint64_t>() >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.PauseTiming();
    // Waits for the job to leave the running state, so its remaining work does not slow the next
    // submission.
    zorvela::testing::wait_until(
        [&] { return json::loads_strict(client.call("GET", "/v1/jobs/" + id).second)["status"] != "running"; });
    state.ResumeTiming();
  }
  ::kill(worker.pid(), SIGKILL);
  // Reaps the killed worker before dir, declared first and so destroyed last, goes away with the
  // worker's data.
  worker.wait();
}
// The work happens in other processes, so this process's CPU time would miss nearly all of it.
BENCHMARK(BM_WorkerSubmissionToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_BaselineDirectJobScriptToFirstFrame(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  fs::create_directories(dir / "job");
  fs::create_directories(dir / "rt");
  write_text(dir / "job" / zorvela::job_folder::kTaskFile,
             R"({"fake":"ok","project_ident":"p","video_ident":"result","analysis_manifest_path":")" +
                 (dir / "job" / "analysis.json").string() + "\"}");
  for (auto _ : state) {
    // A status file left from the previous iteration already shows a frame and would end the
    // polling at once.
    fs::remove(dir / "job" / zorvela::job_folder::kStatusFile);
    zorvela::proc::SpawnOptions o;
    o.argv = {kFakePython, "-u", "video_track_driver.py", (dir / "job" / zorvela::job_folder::kTaskFile).string(),
              "server"};
    o.cwd = (dir / "rt").string();
    o.stdout_mode = o.stderr_mode = zorvela::proc::Stream::Null;
    auto child = zorvela::proc::spawn(o);
    while (true) {
      // The file may not exist yet or may hold incomplete text, so an exception from reading or
      // parsing counts as no frame yet and the loop tries again.
      try {
        auto status = json::loads_strict(read_text(dir / "job" / zorvela::job_folder::kStatusFile));
        // A status without a frames field reads as 0, which keeps the loop polling.
        if (status.value("frames", 0) >= 1) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.PauseTiming();
    // The child has to exit before the next iteration removes the status file, or it could write
    // its own frames there again.
    child.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BaselineDirectJobScriptToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
