/*
 * Tests the registry, the probe, the start and the stop, partly with prepared answers and partly
 * with real worker processes. Tests that use the registry first point XDG_DATA_HOME at a temporary
 * folder, so they work on a registry of their own. The probe cases combine an HTTPS server inside
 * the test with the test's own pid as the live process. Failures are compared by their sentences,
 * so a changed message must be changed here too.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include "base/process.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/support.h"
#include "tracking_worker_manager/manager.h"

namespace wm = zorvela::workers;
namespace t = zorvela::testing;
namespace fs = std::filesystem;

namespace {

// Gives the message of a ManagerError, or "ok" if nothing was thrown. Another exception type is
// not caught and fails the test, which also checks that failures are wrapped.
std::string sentence_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const wm::ManagerError& e) {
    return e.what();
  }
  return "ok";
}

}  // namespace

// Covers the parts that need no worker process: the file's form, the id and fingerprint rules, and
// the probe results that are decided before a request is sent.
TEST(ManagedWorkers, RegistryFileAndRules) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  EXPECT_TRUE(wm::read_worker_registry().empty());
  const fs::path file = dir / "Zorvela" / "Dariza" / "runtime" / "workers" / "managed-workers.json";
  // Reading creates the folder but not the file.
  EXPECT_FALSE(fs::exists(file));
  wm::write_worker_registry({});
  EXPECT_EQ(t::read_text(file), "[]");
  // Lacks certificateSha256 and has an unknown key: the first must load as empty, the second must
  // be accepted.
  const std::string one =
      R"([{"instanceId":"worker-01","displayName":"Bench","pid":12,"port":47000,"baseUrl":"https://127.0.0.1:47000",)"
      R"("dataRoot":"/d","startedAt":"2026-03-01T09:15:02+00:00","extra":1}])";
  t::write_text(file, one);
  const auto list = wm::read_worker_registry();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].certificateSha256, "");
  wm::write_worker_registry(list);
  // Compared byte for byte: keys in the order of record_json, two spaces of indentation, the empty
  // fingerprint written out, "extra" gone and no newline at the end.
  EXPECT_EQ(
      t::read_text(file),
      "[\n  {\n    \"instanceId\": \"worker-01\",\n    \"displayName\": \"Bench\",\n    \"pid\": 12,\n    \"port\": "
      "47000,\n    \"baseUrl\": \"https://127.0.0.1:47000\",\n    \"certificateSha256\": \"\",\n    \"dataRoot\": "
      "\"/d\",\n    \"startedAt\": \"2026-03-01T09:15:02+00:00\"\n  }\n]");
  // In turn: a port above 16 bits, a negative pid, an object where a list belongs, a repeated pid
  // in the second record, and a repeated startedAt.
  for (
      const char* bad :
      {R"([{"instanceId":"w","displayName":"d","pid":1,"port":70000,"baseUrl":"b","dataRoot":"d","startedAt":"s"}])",
       R"([{"instanceId":"w","displayName":"d","pid":-1,"port":7,"baseUrl":"b","dataRoot":"d","startedAt":"s"}])",
       R"({"workers":[]})",
       // A key given twice spoils the whole file, not just the record.
       R"([{"instanceId":"w","displayName":"d","pid":1,"port":7,"baseUrl":"b","dataRoot":"d","startedAt":"s"},)"
       R"({"instanceId":"w2","displayName":"d","pid":1,"pid":2,"port":7,"baseUrl":"b","dataRoot":"d","startedAt":"s"}])",
       R"([{"instanceId":"w","displayName":"d","pid":1,"port":7,"baseUrl":"b","dataRoot":"d","startedAt":"s","startedAt":"t"}])"}) {
    t::write_text(file, bad);
    EXPECT_TRUE(
        sentence_of([] { wm::read_worker_registry(); }).starts_with("The tracking worker registry is invalid: "))
        << bad;
  }
  // After a successful write the partial file has been renamed, so none may be left.
  for (const auto& e : fs::directory_iterator(file.parent_path())) EXPECT_NE(e.path().extension(), ".partial");

  EXPECT_EQ(wm::validate_instance_id("  worker_01  "), "worker_01");
  // Seven characters, 81 characters, a blank inside and a dot: one just outside each length limit
  // and two forbidden characters.
  for (const std::string& bad :
       {std::string("worker1"), std::string(81, 'a'), std::string("work er01"), std::string("worker.01")})
    EXPECT_EQ(sentence_of([&] { wm::validate_instance_id(bad); }),
              "Worker instance id must contain 8 to 80 letters, digits, dashes or underscores");
  const std::string fp(64, 'A');
  // Upper-case digits are accepted and come back unchanged.
  EXPECT_EQ(wm::fingerprint_from_connection_code("secret." + fp), fp);
  // 64 digits without a dot are no code, and 63 digits after the dot are one too few.
  EXPECT_FALSE(wm::fingerprint_from_connection_code(fp));
  EXPECT_FALSE(wm::fingerprint_from_connection_code("secret." + fp.substr(1)));
  for (const auto& a : wm::list_network_addresses(47000)) {
    EXPECT_EQ(a.find("127."), std::string::npos);
    EXPECT_EQ(a.find("[::1]"), std::string::npos);
    EXPECT_EQ(a.find("[fe80"), std::string::npos);
  }
  // A record whose process is gone: stopped, no code, still the addresses.
  const auto gone =
      wm::probe_managed_worker({"worker-01", "Bench", 0, 47000, "https://127.0.0.1:47000", "", "/d", "x"});
  EXPECT_EQ(gone.state, "stopped");
  EXPECT_FALSE(gone.running);
  EXPECT_FALSE(gone.connectionCode);
  // The addresses do not depend on the process, so a stopped worker still shows them.
  EXPECT_EQ(gone.networkAddresses, wm::list_network_addresses(47000));
  // A live process with a fingerprint the pinned client refuses: its sentence.
  const auto bad = wm::probe_managed_worker({"worker-01", "Bench", static_cast<std::uint32_t>(::getpid()), 47000,
                                             "https://127.0.0.1:47000", "not-a-fingerprint", "/d", "x"});
  // The pid is alive, so the probe gets past its first check. It refuses the fingerprint before
  // sending a request, so nothing has to listen on the port.
  EXPECT_EQ(bad.state, "identity_error");
  EXPECT_EQ(bad.error, "Stored worker identity is invalid; pair the worker again");
}

// What a live process answering on the worker's port says decides the state;
// the fingerprint comes from the record, else from the connection code file.
TEST(ManagedWorkers, ProbeStatesFromTheAnswerOnThePort) {
  t::TempDir dir;
  // The fingerprint of the server's own certificate, so the pinned connection succeeds and the
  // cases are decided by the answer.
  const std::string pin = t::test_leaf_sha256();
  // The server's handler reads these two by reference. They are declared before the server so that
  // they outlive it, and the loop sets them before it probes.
  std::string answer_body;
  int answer_status = 200;
  t::HttpsServer server([&](const t::ServedRequest& r) {
    EXPECT_EQ(r.target, "/v1/status");
    // The status request must go out without credentials.
    EXPECT_FALSE(r.has_header("authorization"));
    return t::json_reply(answer_status, answer_body);
  });
  // The two identity members without braces, so a case can append others after them.
  const std::string own = R"("instance_id": "worker-01", "certificate_sha256": ")" + pin + "\"";
  // An empty record_pin makes the probe use the code file, and an empty code_file means that no
  // file is written. code_kept says whether the status must carry the code.
  struct Case {
    const char* name;
    std::string record_pin, code_file;
    int status;
    std::string body;
    std::string state;
    bool running;
    std::optional<std::string> error;
    std::uint64_t queued, active, clients;
    bool code_kept;
  };
  // Long enough that the code with a 63-digit tail, 64 + 1 + 63 = 128 characters, passes the
  // length check and fails on its tail.
  const std::string secret(64, 'c');
  // With both checks passed and no state word the result is "online"; there -1 running jobs count
  // as 0. An empty state word is kept as it is, and 1.0 queued jobs count as 0 because the value
  // is not an integer. The last two cases have no usable fingerprint, so they stay at "starting"
  // and the prepared answer is not fetched.
  const Case cases[] = {
      {"503", pin, "", 503, "{}", "unreachable", false, "Worker status returned 503 Service Unavailable", 0, 0, 0,
       false},
      {"array body", pin, "", 200, "[1]", "identity_mismatch", false, "The configured port belongs to another process",
       0, 0, 0, false},
      {"not json", pin, "", 200, "busy", "identity_mismatch", false, "The configured port belongs to another process",
       0, 0, 0, false},
      {"both checks", pin, "", 200,
       "{" + own + R"(, "queued_jobs": 2, "running_jobs": -1, "paired_clients": 3, "mode": "x"})", "online", true,
       std::nullopt, 2, 0, 3, false},
      {"own word, other instance", pin, "", 200,
       R"({"state": "", "instance_id": "worker-02", "certificate_sha256": ")" + pin + "\", \"queued_jobs\": 1.0}", "",
       false, "The configured port belongs to another process", 0, 0, 0, false},
      {"pin from the code file", "", "  " + secret + "." + pin + "\n", 200, "{" + own + R"(, "state": "idle"})", "idle",
       true, std::nullopt, 0, 0, 0, true},
      {"code of exactly 64 characters", "", " " + std::string(64, 'a') + " ", 200, "{" + own + "}", "starting", false,
       std::nullopt, 0, 0, 0, false},
      {"tail of 63 digits", "", secret + "." + pin.substr(1), 200, "{" + own + "}", "starting", false, std::nullopt, 0,
       0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, named after it, so no case sees the code file of another.
    const fs::path root = dir / c.name;
    fs::create_directories(root / "identity");
    if (!c.code_file.empty()) t::write_text(root / "identity" / "connection-code", c.code_file);
    answer_status = c.status;
    answer_body = c.body;
    // The request goes to the test server's address; the port 47000 serves only for the list of
    // network addresses.
    const wm::ManagedWorkerRecord record{
        "worker-01",   "Bench", static_cast<std::uint32_t>(::getpid()), 47000, server.base_url(), c.record_pin,
        root.string(), "x"};
    const auto s = wm::probe_managed_worker(record);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.running, c.running);
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(s.queuedJobs, c.queued);
    EXPECT_EQ(s.activeJobs, c.active);
    EXPECT_EQ(s.clients, c.clients);
    EXPECT_EQ(s.connectionCode.has_value(), c.code_kept);
    if (c.code_kept) {
      // The blanks and the newline around the code in the file must be gone.
      EXPECT_EQ(*s.connectionCode, secret + "." + pin);
    }
    EXPECT_EQ(s.record.baseUrl, record.baseUrl);
  }
}

// One long run whose stages build on each other: refused requests, a normal start and stop, a
// worker behind a script, a worker that exits at once, and a record with a foreign pid. The stages
// leave the registry empty for the next, except the early exit, whose record the last one uses.
TEST(ManagedWorkers, StartListAndStopTheRealWorker) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  // This variable is the first place the start looks for the program, so an installed worker is
  // not picked up instead.
  env.set("ZORVELA_TRACKING_WORKER_BIN", ZORVELA_TEST_TRACK_WORKER);
  // The private environment's interpreter: the system one stands in.
  const fs::path python =
      zorvela::runtime::venv_python(zorvela::runtime::python_runtime_paths(zorvela::runtime::resolve_runtime_root()));
  fs::create_directories(python.parent_path());
  // The start asks for a regular file and follows links, so a link to the system's interpreter is
  // enough.
  fs::create_symlink(t::python_executable(), python);

  // The highest port below the limit.
  EXPECT_EQ(sentence_of([] {
              wm::start_managed_worker({"worker-01", "Bench", 1023});
            }),
            "Worker port must be 1024 or higher");
  // The second name consists of blanks outside ASCII, so it is empty only if the trimming knows
  // Unicode.
  for (const char* blank : {"   ", "\xc2\xa0\xe2\x80\x83"})
    EXPECT_EQ(sentence_of([&] {
                wm::start_managed_worker({"worker-01", blank, 47000});
              }),
              "Worker display name must contain 1 to 120 characters");
  const auto port = static_cast<std::uint16_t>(zorvela::testing::free_port());
  const auto status = wm::start_managed_worker({"worker-01", "Bench PC", port});
  EXPECT_TRUE(status.running);
  // The worker's own word; without one the probe would say "online".
  EXPECT_EQ(status.state, "idle");
  ASSERT_TRUE(status.connectionCode);
  // The start has put the fingerprint from the code into the record it returns.
  EXPECT_EQ(status.record.certificateSha256, *wm::fingerprint_from_connection_code(*status.connectionCode));
  const auto listed = wm::list_managed_workers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, "idle");
  // The second write of the start must have reached the file, not just the returned status.
  EXPECT_EQ(wm::read_worker_registry().at(0).certificateSha256, status.record.certificateSha256);
  // The worker answering on the port must be the recorded one, with the
  // recorded certificate; it still gives its own state word, but is not
  // counted as running (so it would never be stopped).
  {
    auto other = status.record;
    // Port and certificate still match, so the connection succeeds and only the instance id
    // differs.
    other.instanceId = "worker-99";
    const auto probed = wm::probe_managed_worker(other);
    EXPECT_EQ(probed.state, "idle");
    EXPECT_FALSE(probed.running);
    EXPECT_EQ(probed.error, "The configured port belongs to another process");
    auto upper = status.record;
    // The connection is pinned to the lower-case form and succeeds; the later comparison is by
    // exact text and fails.
    std::transform(upper.certificateSha256.begin(), upper.certificateSha256.end(), upper.certificateSha256.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const auto changed = wm::probe_managed_worker(upper);
    EXPECT_FALSE(changed.running);
    EXPECT_EQ(changed.error, "The worker cryptographic identity changed");
    EXPECT_EQ(changed.connectionCode, status.connectionCode);
  }
  // Another worker on the same port is refused while this one runs.
  EXPECT_EQ(sentence_of([&] {
              // The id is new, so the shared port alone causes the refusal. The sentence shows
              // that it comes from the registry check, not from the trial bind.
              wm::start_managed_worker({"worker-02", "Other", port});
            }),
            "A managed worker already uses this instance id or port");

  // The records altered above were copies; the one in the registry is still right, so the worker
  // is confirmed and killed.
  wm::stop_managed_worker("worker-01");
  // The kill is sent at once; the kernel ends the process a moment later.
  EXPECT_TRUE(t::wait_until([&] { return !zorvela::proc::alive(static_cast<pid_t>(status.record.pid)); },
                            std::chrono::seconds(10)));
  EXPECT_TRUE(wm::read_worker_registry().empty());
  // The first stop has removed the record, so a second one finds nothing.
  EXPECT_EQ(sentence_of([] { wm::stop_managed_worker("worker-01"); }), "Managed tracking worker was not found");

  // A worker started as another program (here a script that runs it) is
  // stopped by the id and start time recorded for it.
  const fs::path wrapper = dir.path() / "worker-wrapper.sh";
  // The script runs the worker as a child and waits for it, so the recorded pid is the shell's.
  // The exit line keeps the worker from being the last command, which some shells would run in
  // their own place.
  t::write_text(wrapper, std::string("#!/bin/sh\n\"") + ZORVELA_TEST_TRACK_WORKER + "\" \"$@\"\nexit $?\n");
  // Without the execute permission the script could not be started.
  fs::permissions(wrapper, fs::perms::owner_all);
  env.set("ZORVELA_TRACKING_WORKER_BIN", wrapper.string());
  const auto wrapped =
      wm::start_managed_worker({"worker-04", "Wrapped", static_cast<std::uint16_t>(zorvela::testing::free_port())});
  ASSERT_TRUE(wrapped.running);
  // A record whose start time cannot be read proves nothing about the pid:
  // the process is left running and the record kept.
  {
    // The worker answers properly, so the stop gets as far as checking the start time. It must
    // fail there, before the signal and before the registry is written.
    auto records = wm::read_worker_registry();
    const std::string started = records.at(0).startedAt;
    records[0].startedAt = "not a time";
    wm::write_worker_registry(records);
    EXPECT_EQ(sentence_of([] { wm::stop_managed_worker("worker-04"); }),
              "The managed tracking worker's start time cannot be checked, so it was not stopped");
    EXPECT_TRUE(zorvela::proc::alive(static_cast<pid_t>(wrapped.record.pid)));
    EXPECT_EQ(wm::read_worker_registry().size(), 1u);
    // With the real time back, the stop below can pass the check.
    records[0].startedAt = started;
    wm::write_worker_registry(records);
  }
  // Only the recorded process is ended: the worker the script started is
  // left running.
  const auto started_by_it = zorvela::proc::descendants(static_cast<pid_t>(wrapped.record.pid));
  // Collected while the script is still alive: after its death its children get another parent and
  // can no longer be found through its pid. An empty list would make the checks below pass without
  // testing anything.
  ASSERT_FALSE(started_by_it.empty());
  EXPECT_NO_THROW(wm::stop_managed_worker("worker-04"));
  EXPECT_TRUE(t::wait_until([&] { return !zorvela::proc::alive(static_cast<pid_t>(wrapped.record.pid)); },
                            std::chrono::seconds(10)));
  EXPECT_TRUE(wm::read_worker_registry().empty());
  for (pid_t pid : started_by_it) {
    EXPECT_TRUE(zorvela::proc::alive(pid)) << pid;
    ::kill(pid, SIGTERM);
  }
  // The test has to end these workers itself, since the stop does not, and it waits until they are
  // gone.
  for (pid_t pid : started_by_it)
    EXPECT_TRUE(t::wait_until([&] { return !zorvela::proc::alive(pid); }, std::chrono::seconds(10))) << pid;

  // A worker that exits at once: the stderr log is named, the record stays.
  env.set("ZORVELA_TRACKING_WORKER_BIN", "/bin/false");
  // This program exits without answering, so the start must end through its check for a live
  // process and not by running out of attempts.
  const std::string early = sentence_of([&] {
    wm::start_managed_worker({"worker-03", "Early", static_cast<std::uint16_t>(zorvela::testing::free_port())});
  });
  EXPECT_TRUE(early.starts_with("The tracking worker stopped during startup. See ")) << early;
  EXPECT_TRUE(early.ends_with("worker.stderr.log"));
  // The record is written before the wait for readiness, so it outlives the failed start. The next
  // step uses it.
  EXPECT_EQ(wm::read_worker_registry().size(), 1u);
  // A record pointing at an unrelated process is forgotten, never signalled.
  auto list = wm::read_worker_registry();
  // The pid is the test's own, so a signal would end the test itself. The probe finds a live
  // process but neither a recorded fingerprint nor a code file, so the state is "starting" and the
  // stop only removes the record.
  list[0].pid = static_cast<std::uint32_t>(::getpid());
  wm::write_worker_registry(list);
  wm::stop_managed_worker("worker-03");
  EXPECT_TRUE(wm::read_worker_registry().empty());
}

// A computer without the private environment, where local tracking runs on
// the interpreter the launcher finds: the worker starts and runs its jobs on
// that same interpreter; with none that passes the version gate it is refused.
TEST(ManagedWorkers, StartsOnTheInterpreterLocalTrackingUses) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  env.set("ZORVELA_TRACKING_WORKER_BIN", ZORVELA_TEST_TRACK_WORKER);
  env.unset("ZORVELA_PYTHON");
  const fs::path root = zorvela::runtime::resolve_runtime_root();
  // With a private interpreter in place the start would use that one and this test would not reach
  // the fallback.
  ASSERT_FALSE(fs::exists(zorvela::runtime::venv_python(zorvela::runtime::python_runtime_paths(root))));
  const auto local = zorvela::runtime::resolve_python(root);
  // If the found interpreter did not pass, the start below would be refused for a different reason
  // than the one tested.
  ASSERT_TRUE(zorvela::runtime::passes_python_version_gate(local)) << local.program;

  const auto status = wm::start_managed_worker({"worker-05", "Bench PC", static_cast<std::uint16_t>(t::free_port())});
  ASSERT_TRUE(status.running);
  // The kernel gives the arguments in this file one after the other, with a zero byte between
  // them.
  std::string cmdline = t::read_text("/proc/" + std::to_string(status.record.pid) + "/cmdline");
  std::vector<std::string> argv;
  // Cuts at the zero bytes: "a\0b\0" gives "a" from 0 and "b" from 2, then stops at 4, the size.
  // Without a final zero byte the rest becomes the last argument.
  for (std::size_t at = 0; at < cmdline.size();) {
    const auto end = cmdline.find('\0', at);
    argv.push_back(cmdline.substr(at, end - at));
    at = end == std::string::npos ? cmdline.size() : end + 1;
  }
  const auto flag = std::find(argv.begin(), argv.end(), "--python");
  ASSERT_NE(flag, argv.end()) << cmdline;
  // flag[1] below reads the next argument, so it has to exist.
  ASSERT_NE(flag + 1, argv.end());
  // The start passes the full path found for the program, not its bare name, so the same lookup is
  // made here.
  EXPECT_EQ(flag[1], zorvela::proc::which(local.program));
  wm::stop_managed_worker("worker-05");

  // No interpreter anywhere on the search path: refused before anything starts.
  const fs::path empty = dir.path() / "no-python";
  fs::create_directories(empty);
  // Changed only after the worker has been stopped, since the starts above need the real search
  // path.
  env.set("PATH", empty.string());
  EXPECT_EQ(sentence_of([] {
              wm::start_managed_worker({"worker-06", "Bench PC", static_cast<std::uint16_t>(t::free_port())});
            }),
            "The private Python tracking environment is not ready");
  // The refusal comes before the spawn and the first registry write, and the record of worker-05
  // is gone already.
  EXPECT_TRUE(wm::read_worker_registry().empty());
}

// Tests that the stop holds the registry lock from its read to its write. Without it, two threads
// could both read 16 records, one drop worker-100 and the other worker-102, and the later write
// would bring one of them back.
TEST(ManagedWorkers, OverlappingStopsKeepEveryOtherRecord) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir.str());
  std::vector<wm::ManagedWorkerRecord> list;
  // Pid 0 counts as not alive, so the stops send no signal and no request and mainly compete for
  // the registry.
  for (int i = 0; i < 16; ++i)
    list.push_back({"worker-" + std::to_string(100 + i), "Bench", 0, static_cast<std::uint16_t>(47000 + i),
                    "https://127.0.0.1:" + std::to_string(47000 + i), "", "/d", "2026-03-01T09:15:02+00:00"});
  wm::write_worker_registry(list);
  // Every even worker is stopped at once; the odd ones must all survive.
  std::vector<std::thread> stops;
  // The number is captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 16; i += 2)
    stops.emplace_back([i] { wm::stop_managed_worker("worker-" + std::to_string(100 + i)); });
  for (auto& s : stops) s.join();
  std::vector<std::string> left;
  for (const auto& r : wm::read_worker_registry()) left.push_back(r.instanceId);
  std::vector<std::string> odd;
  for (int i = 1; i < 16; i += 2) odd.push_back("worker-" + std::to_string(100 + i));
  // The order is compared too: removing records must leave the others in their places, from
  // worker-101 to worker-115.
  EXPECT_EQ(left, odd);
}

// Every IPv6 address the kernel holds as preferred is listed; tentative,
// failed and deprecated ones are not.
TEST(ManagedWorkers, NetworkAddressesFollowEachIpv6AddressesOwnState) {
  // The address in capitals must come back as a lower-case key, and the row without enough fields
  // must be skipped. The flags are hexadecimal: 0xc0 contains the tentative bit 0x40, 0xa0 the
  // deprecated bit 0x20, and 0x82 neither.
  const auto flags = wm::ipv6_address_flags(
      "fd000000000000000000000000000002 04 40 00 82     eth0\n"
      "FD000000000000000000000000000003 04 40 00 c0     eth0\n"
      "fd000000000000000000000000000004 04 40 00 a0     eth0\n"
      "garbage\n");
  ASSERT_EQ(flags.size(), 3u);
  EXPECT_EQ(flags.at("fd000000000000000000000000000002"), 0x82u);
  EXPECT_EQ(flags.at("fd000000000000000000000000000003"), 0xc0u);
  EXPECT_EQ(flags.at("fd000000000000000000000000000004"), 0xa0u);

  // Builds the expected list straight from the kernel's table, without getifaddrs. On a computer
  // without IPv6 both sets are empty and equal.
  std::set<std::string> want;
  for (const auto& [hex, state] : wm::ipv6_address_flags(t::read_text("/proc/net/if_inet6"))) {
    if (state & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) continue;
    in6_addr a{};
    // Two digits make one byte, so the digits at 0 and 1, "fd", become byte 0.
    for (int i = 0; i < 16; ++i) a.s6_addr[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    // The same exclusions as in list_network_addresses, which tests the link-local prefix by hand.
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    want.insert("[" + std::string(text) + "]:5000");
  }
  std::set<std::string> got;
  // IPv6 entries start with a bracket; the IPv4 ones are left out because the table does not hold
  // them.
  for (const auto& address : wm::list_network_addresses(5000))
    if (address.front() == '[') got.insert(address);
  EXPECT_EQ(got, want);
}
