/*
 * Starts, probes, lists and stops tracking worker processes and keeps their records in a JSON
 * registry on disk. A start checks the request, the port, the program and the interpreter, spawns
 * the worker, records it, and polls the probe until the worker proves its identity; its
 * certificate fingerprint is then added to the record. The probe calls a worker running when its
 * pid is alive and the HTTPS answer on its port names the recorded instance and the pinned
 * certificate. List and stop rest on that same probe. Start and stop hold one mutex around their
 * read-change-write of the registry.
 */
#include "tracking_worker_manager/manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/https.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "distributed_tracking/network_tracking.h"
#include "records/codec.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

// Maps JSON keys to members when the registry is read. certificateSha256 has kDefault, so a record
// without that key loads with an empty string. Writing goes through record_json instead, so a new
// field has to be added in both places.
template <>
struct zorvela::records::RecordTraits<zorvela::workers::ManagedWorkerRecord> {
  using R = zorvela::workers::ManagedWorkerRecord;
  static constexpr std::string_view name = "ManagedWorkerRecord";
  static constexpr auto fields =
      std::make_tuple(field("instanceId", &R::instanceId), field("displayName", &R::displayName), field("pid", &R::pid),
                      field("port", &R::port), field("baseUrl", &R::baseUrl),
                      field("certificateSha256", &R::certificateSha256, kDefault), field("dataRoot", &R::dataRoot),
                      field("startedAt", &R::startedAt));
};

namespace zorvela::workers {

namespace fs = std::filesystem;

namespace {

// Being noreturn, it can end a function that has a result, as in parse_registry and
// start_managed_worker, without a dummy return.
[[noreturn]] void fail(const std::string& text) { throw ManagerError(text); }

using zorvela::fs::os_error_text;

// One writer of the registry at a time within this program.
std::mutex& registry_mutex() {
  // The mutex is not recursive. read_worker_registry and write_worker_registry do not lock it
  // themselves, so a caller can hold it around both; locking inside them would deadlock those
  // callers.
  static std::mutex m;
  return m;
}

// The order of the assignments is the order of the keys in the file. status_json builds on the
// same object, so a key added here also appears in the status.
json::Value record_json(const ManagedWorkerRecord& r) {
  json::Value o = json::Value::object();
  o["instanceId"] = r.instanceId;
  o["displayName"] = r.displayName;
  o["pid"] = r.pid;
  o["port"] = r.port;
  o["baseUrl"] = r.baseUrl;
  o["certificateSha256"] = r.certificateSha256;
  o["dataRoot"] = r.dataRoot;
  o["startedAt"] = r.startedAt;
  return o;
}

// Works on its own copy, so the caller's list stays as it was. Duplicates of the id go together,
// and an id that is not there changes nothing.
std::vector<ManagedWorkerRecord> without(std::vector<ManagedWorkerRecord> list, const std::string& id) {
  std::erase_if(list, [&](const ManagedWorkerRecord& r) { return r.instanceId == id; });
  return list;
}

}  // namespace

// The folder is created on the way, so even reading the registry makes it. Failures of the path
// lookup are turned into ManagerError, the type callers expect.
fs::path worker_root_dir() {
  fs::path root;
  try {
    root = runtime::local_data_folder() / "runtime" / "workers";
  } catch (const std::exception& e) {
    fail(e.what());
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) fail("Cannot create the tracking worker directory: " + ec.message());
  return root;
}

std::string serialize_registry(const std::vector<ManagedWorkerRecord>& records) {
  // An empty registry is written as exactly these two characters, whatever the indented form would
  // give.
  if (records.empty()) return "[]";
  json::Value list = json::Value::array();
  for (const auto& r : records) list.push_back(record_json(r));
  return json::dumps(list, json::strict_indented());
}

// One bad record rejects the whole text, and the codec's reason follows the prefix. A port of
// 70000 fails because it does not fit the 16-bit member. Unknown keys are accepted but are gone
// after the next write.
std::vector<ManagedWorkerRecord> parse_registry(std::string_view text) {
  const std::string prefix = "The tracking worker registry is invalid: ";
  try {
    // Read straight from the text: a key given twice makes the file invalid
    // instead of letting the last value win.
    return records::from_text<std::vector<ManagedWorkerRecord>>(text);
  } catch (const std::exception& e) {
    fail(prefix + e.what());
  }
}

std::vector<ManagedWorkerRecord> read_worker_registry() {
  const fs::path path = worker_root_dir() / "managed-workers.json";
  int error = 0;
  const auto text = zorvela::fs::try_read_file(path.string(), &error);
  if (!text) {
    // A registry not yet written counts as empty. Other read errors throw, because treating them
    // as empty would let the next write replace the existing records.
    if (error == ENOENT || !fs::exists(path)) return {};
    fail("Cannot read the tracking worker registry: " + os_error_text(error));
  }
  return parse_registry(*text);
}

void write_worker_registry(const std::vector<ManagedWorkerRecord>& records) {
  const fs::path root = worker_root_dir();
  // The name is unique per write, so two writers do not share a partial file. It lies in the
  // target's own folder because a rename replaces a file in one step only within a file system.
  const fs::path tmp = root / ("managed-workers." + uuid4() + ".partial");
  const std::string text = serialize_registry(records);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the buffered bytes, so a full disk may show up only here; the stream is
    // therefore tested after the close.
    out.close();
    if (!out) fail("Cannot write the tracking worker registry: " + os_error_text(errno));
  }
  std::error_code ec;
  // A reader sees either the old list or the new one, not a half-written file.
  fs::rename(tmp, root / "managed-workers.json", ec);
  if (ec) fail("Cannot publish the tracking worker registry: " + ec.message());
}

// The id becomes a folder name and a command argument, so slashes and dots are refused. Blanks
// around it are trimmed first, and callers must go on with the returned id, not with their input.
// The cast in the check keeps isalnum defined for bytes above 127.
std::string validate_instance_id(std::string_view text) {
  const std::string id(text::trim_unicode(text));
  const bool ok = id.size() >= 8 && id.size() <= 80 && std::all_of(id.begin(), id.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                  });
  if (!ok) fail("Worker instance id must contain 8 to 80 letters, digits, dashes or underscores");
  return id;
}

// The status fields sit beside the record's keys in one flat object. A missing error or connection
// code is written as null, so the key is still there.
json::Value status_json(const ManagedWorkerStatus& s) {
  json::Value o = record_json(s.record);
  o["running"] = s.running;
  o["state"] = s.state;
  o["queuedJobs"] = s.queuedJobs;
  o["activeJobs"] = s.activeJobs;
  o["clients"] = s.clients;
  o["error"] = s.error ? json::Value(*s.error) : json::Value(nullptr);
  o["connectionCode"] = s.connectionCode ? json::Value(*s.connectionCode) : json::Value(nullptr);
  o["networkAddresses"] = s.networkAddresses;
  return o;
}

// Takes the part after the last dot if it is exactly 64 hex digits, with its letter case
// unchanged. Text without a dot gives nothing, even if it is 64 hex digits long.
std::optional<std::string> fingerprint_from_connection_code(std::string_view code) {
  const auto dot = code.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view tail = code.substr(dot + 1);
  if (tail.size() != 64 ||
      !std::all_of(tail.begin(), tail.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return std::nullopt;
  return std::string(tail);
}

std::map<std::string, unsigned> ipv6_address_flags(const std::string& table) {
  // /proc/net/if_inet6: address (32 hex digits), index, prefix, scope, flags, name.
  std::map<std::string, unsigned> flags;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string address, index, prefix, scope, state;
    if (!(row >> address >> index >> prefix >> scope >> state) || address.size() != 32) continue;
    try {
      // The OR joins the flags of an address listed in several rows, so a tentative state in one
      // of them marks the address. The right side is evaluated first, so a row whose flags are not
      // a number throws before an entry is made.
      flags[text::lower(address)] |= static_cast<unsigned>(std::stoul(state, nullptr, 16));
    } catch (const std::exception&) {
    }
  }
  return flags;
}

// Gives "address:port" texts for this computer, sorted as text and without duplicates because they
// pass through a set. If the interfaces cannot be read, the list is empty.
std::vector<std::string> list_network_addresses(std::uint16_t port) {
  std::set<std::string> out;
  // The address states (tentative, failed, deprecated) are the kernel's per
  // address; getifaddrs gives only the interface's flags.
  const auto states = ipv6_address_flags(zorvela::fs::try_read_file("/proc/net/if_inet6").value_or(""));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs also reports interfaces that have no address.
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const std::uint32_t v = ntohl(in->sin_addr.s_addr);
      if ((v >> 24) == 127 || v == 0 || (v >> 16) == 0xA9FE) continue;
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      out.insert(std::string(text) + ":" + std::to_string(port));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto& b = in6->sin6_addr.s6_addr;
      // The mask covers all of fe80::/10, not just fe80: a second byte of 0xbf gives 0x80 and is
      // skipped, while 0xc0 stays 0xc0 and is not.
      if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ||
          (b[0] == 0xfe && (b[1] & 0xc0) == 0x80))
        continue;
      // Only preferred addresses: not tentative, failed or deprecated.
      static const char* const hex = "0123456789abcdef";
      // Must have the form of the map's keys: 32 lower-case digits without colons, so byte 0xfd
      // becomes "fd".
      std::string key;
      for (unsigned char byte : b) key += {hex[byte >> 4], hex[byte & 15]};
      const auto state = states.find(key);
      // An address missing from the table is kept; without a readable table no address is dropped
      // for its state.
      if (state != states.end() && (state->second & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED))) continue;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      // The brackets keep the port apart from the colons of the address.
      out.insert("[" + std::string(text) + "]:" + std::to_string(port));
    }
  }
  ::freeifaddrs(list);
  return {out.begin(), out.end()};
}

// Checks in steps and returns at the first that fails, so a dead pid, a missing fingerprint or a
// failed request gives a state rather than an exception. The addresses are filled in before the
// first return, so a stopped worker has them too.
ManagedWorkerStatus probe_managed_worker(const ManagedWorkerRecord& record, std::chrono::milliseconds timeout) {
  ManagedWorkerStatus s;
  s.record = record;
  s.networkAddresses = list_network_addresses(record.port);
  if (!proc::alive(static_cast<pid_t>(record.pid))) {
    s.state = "stopped";
    return s;
  }
  std::optional<std::string> code;
  if (auto text = zorvela::fs::try_read_file((fs::path(record.dataRoot) / "identity" / "connection-code").string())) {
    const std::string trimmed(text::trim_unicode(*text));
    // A usable code has at least a dot and 64 digits, which makes 65 characters. A shorter text
    // counts as no code.
    if (trimmed.size() > 64) code = trimmed;
  }
  // The recorded fingerprint wins; the code file supplies it only while the record has none, as
  // during a start.
  std::optional<std::string> pin = !record.certificateSha256.empty()
                                       ? std::optional<std::string>(record.certificateSha256)
                                       : (code ? fingerprint_from_connection_code(*code) : std::nullopt);
  // No fingerprint yet means the worker cannot be checked, so no request is sent. The loop in
  // start_managed_worker passes through this state until the code file appears.
  if (!pin) {
    s.state = "starting";
    return s;
  }
  // The pinned client's own rules decide the fingerprint, with its sentence.
  try {
    (void)dtrack::pinned_worker_client(*pin, std::chrono::seconds(2));
  } catch (const std::exception& e) {
    s.state = "identity_error";
    s.error = e.what();
    return s;
  }
  https::ClientOptions o;
  o.total_timeout_ms = timeout.count();
  const std::string lower = text::lower(text::trim_unicode(*pin));
  o.pinned_leaf_sha256 = lower;
  https::Response reply;
  try {
    https::Request request;
    request.url = record.baseUrl + "/v1/status";
    reply = https::Client(o).send(request);
  } catch (const https::Error& e) {
    s.state = "unreachable";
    s.error = e.what();
    return s;
  }
  if (reply.status < 200 || reply.status > 299) {
    s.state = "unreachable";
    s.error = "Worker status returned " + https::status_text(reply.status);
    return s;
  }
  // A body that is not JSON, or not an object, stays an empty object. The lookups then find
  // nothing and the answer counts as another process.
  json::Value body = json::Value::object();
  try {
    body = json::loads(reply.body);
  } catch (const std::exception&) {
  }
  if (!body.is_object()) body = json::Value::object();
  auto text_at = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  auto count_at = [&](const char* key) -> std::uint64_t {
    auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer()) return 0;
    // The unsigned test comes first because a count above the signed 64-bit maximum would look
    // negative when read as signed. So -1 gives 0, and a huge count is kept.
    if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return 0;
    return it->get<std::uint64_t>();
  };
  const bool instance_ok = text_at("instance_id") == std::optional<std::string>(record.instanceId);
  // Compares exact text, letter case included, with the pin as stored, not with the lower-case
  // form used for the connection.
  const bool cert_ok = text_at("certificate_sha256") == pin;
  const bool both = instance_ok && cert_ok;
  // The worker's own word is passed on even when it is empty or the identity check failed. Code
  // that has to decide something must look at running, not at state.
  s.state = text_at("state").value_or(both ? "online" : "identity_mismatch");
  s.queuedJobs = count_at("queued_jobs");
  s.activeJobs = count_at("running_jobs");
  s.clients = count_at("paired_clients");
  s.running = both;
  // When both checks fail, the wrong instance is the one reported.
  if (!instance_ok) s.error = "The configured port belongs to another process";
  else if (!cert_ok) s.error = "The worker cryptographic identity changed";
  // Handed on only after a successful answer; the earlier returns leave it unset even if the file
  // was read.
  s.connectionCode = code;
  return s;
}

namespace {

// The first regular file wins: the environment variable, the folder of this program, its bin
// folder, then the release build before the debug build. A place that cannot be determined is
// passed over.
std::optional<fs::path> worker_program() {
  auto usable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
  };
  // A value that names no regular file is not an error; the search goes on.
  if (const char* env = std::getenv("ZORVELA_TRACKING_WORKER_BIN"); env && *env && usable(env)) return fs::path(env);
  try {
    const fs::path self = runtime::current_executable();
    for (const fs::path& p : {self.parent_path() / "track-worker", self.parent_path() / "bin" / "track-worker"})
      if (usable(p)) return p;
  } catch (const std::exception&) {
  }
  try {
    const fs::path root = runtime::resolve_runtime_root();
    for (const char* kind : {"release", "debug"})
      if (usable(root / "worker" / "target" / kind / "track-worker"))
        return root / "worker" / "target" / kind / "track-worker";
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Whatever fails before the spawn leaves the registry as it was. Once the record is written, a
// failure leaves it there, so the worker can still be listed or forgotten. On success the result
// carries the fingerprint.
ManagedWorkerStatus start_managed_worker(const StartRequest& request, const StartOptions& options) {
  const std::string id = validate_instance_id(request.instanceId);
  const std::string name(text::trim_unicode(request.displayName));
  std::size_t chars = 0;
  // Counts UTF-8 characters, not bytes, by skipping continuation bytes. For C3 A9 the first masks
  // to C0 and counts, the second to 80 and does not.
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  if (chars < 1 || chars > 120) fail("Worker display name must contain 1 to 120 characters");
  // The request holds 32 bits so that this check sees the real number; cast first, 70000 would
  // become 4464 and pass.
  if (request.port < 1024 || request.port > 65535) fail("Worker port must be 1024 or higher");
  const auto port = static_cast<std::uint16_t>(request.port);
  for (const auto& r : read_worker_registry()) {
    const auto status = probe_managed_worker(r);
    // Only a confirmed worker blocks the start. A stale record with the same id is replaced
    // further down.
    if (status.running && (r.instanceId == id || r.port == port))
      fail("A managed worker already uses this instance id or port");
  }
  {
    // A trial bind finds a port held by some other program and reports the system's reason before
    // anything is started. The socket is closed again for the worker to take the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("Worker port " + std::to_string(port) + " is not available: " + os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      // Saved before the close, which may change errno.
      const int code = errno;
      ::close(fd);
      fail("Worker port " + std::to_string(port) + " is not available: " + os_error_text(code));
    }
    ::close(fd);
  }
  const auto program = worker_program();
  if (!program) fail("The Zorvela tracking worker executable is not installed");
  fs::path runtime_root, python;
  try {
    runtime_root = runtime::resolve_runtime_root();
    python = runtime::venv_python(runtime::python_runtime_paths(runtime_root));
  } catch (const std::exception& e) {
    fail(e.what());
  }
  std::error_code ec;
  if (!fs::is_regular_file(python, ec)) {
    // Without a private environment, local tracking runs on the interpreter
    // the launcher finds; the worker runs its jobs on the same one.
    const auto fallback = runtime::resolve_python(runtime_root);
    // The worker takes its interpreter as one path, so a launcher command that needs arguments
    // cannot be used.
    const std::string found = fallback.args.empty() ? proc::which(fallback.program) : std::string();
    if (found.empty() || !runtime::passes_python_version_gate({found, {}}))
      fail("The private Python tracking environment is not ready");
    python = found;
  }
  // The path depends on the id, so a restart under the same id finds what the earlier run left
  // there. Only the two logs are emptied.
  const fs::path data = worker_root_dir() / "wnet" / id;
  fs::create_directories(data, ec);
  if (ec) fail("Cannot create worker storage: " + ec.message());
  for (const auto& [file, what] : {std::pair{"worker.stdout.log", "output"}, std::pair{"worker.stderr.log", "error"}}) {
    std::ofstream log(data / file, std::ios::trunc);
    if (!log) fail(std::string("Cannot create worker ") + what + " log: " + os_error_text(errno));
  }
  proc::SpawnOptions spawn;
  spawn.argv = {program->string(),
                "--mode",
                "wnet",
                "--instance-id",
                id,
                "--data-root",
                data.string(),
                "--runtime-root",
                runtime_root.string(),
                "--python",
                python.string(),
                "--listen",
                "0.0.0.0:" + std::to_string(port)};
  spawn.stdin_mode = proc::Stream::Null;
  spawn.stdout_mode = proc::Stream::File;
  spawn.stderr_mode = proc::Stream::File;
  spawn.stdout_path = (data / "worker.stdout.log").string();
  spawn.stderr_path = (data / "worker.stderr.log").string();
  pid_t pid = 0;
  try {
    proc::Child child = proc::spawn(spawn);
    pid = child.pid();
  } catch (const std::exception& e) {
    std::string text = e.what();
    // Drops the part before the first ": ", so a text such as "spawn: No such file" is reported as
    // "No such file".
    const auto colon = text.find(": ");
    fail("Cannot start the tracking worker: " + (colon == std::string::npos ? text : text.substr(colon + 2)));
  }
  ManagedWorkerRecord record{id,
                             name,
                             static_cast<std::uint32_t>(pid),
                             port,
                             "https://127.0.0.1:" + std::to_string(port),
                             "",
                             data.string(),
                             time::utc_rfc3339()};
  {
    std::lock_guard l(registry_mutex());
    // Read again under the lock, so records added by other threads in the meantime are kept. An
    // older record of this id is replaced.
    auto list = without(read_worker_registry(), id);
    list.push_back(record);
    write_worker_registry(list);
  }
  // With the defaults the waits alone add up to 30 times 200 ms, or 6 seconds; the probes take
  // time on top.
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    auto status = probe_managed_worker(record);
    if (status.running && status.connectionCode) {
      if (auto fp = fingerprint_from_connection_code(*status.connectionCode)) {
        // From now on probes of this record no longer need the code file for the fingerprint.
        record.certificateSha256 = *fp;
        std::lock_guard l(registry_mutex());
        auto list = without(read_worker_registry(), id);
        list.push_back(record);
        write_worker_registry(list);
        status.record = record;
        return status;
      }
    }
    // Ends the wait at once when the process has died, instead of using up the attempts.
    if (!proc::alive(pid))
      fail("The tracking worker stopped during startup. See " + (data / "worker.stderr.log").string());
    std::this_thread::sleep_for(options.wait);
  }
  // Process and record both stay, so a slow worker can still show up as running in a later list.
  fail("The tracking worker did not become ready in time");
}

// Probes one after the other in registry order, so the waits for unresponsive workers add up.
std::vector<ManagedWorkerStatus> list_managed_workers() {
  std::vector<ManagedWorkerStatus> out;
  for (const auto& r : read_worker_registry()) out.push_back(probe_managed_worker(r));
  return out;
}

namespace {

// Seconds since the epoch at which a process started, from /proc.
std::optional<double> start_epoch_seconds(pid_t pid) {
  const auto ticks = proc::start_time(pid);
  if (!ticks) return std::nullopt;
  std::ifstream stat("/proc/stat");
  std::string key;
  // Stays negative if the key is not found, which then means unknown.
  double btime = -1;
  while (stat >> key)
    if (key == "btime") {
      stat >> btime;
      break;
    }
  if (btime < 0) return std::nullopt;
  // The process start is counted in clock ticks since boot: at 100 ticks a second, 12345 ticks are
  // 123.45 seconds after btime.
  return btime + static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// Holds the lock from the read to the write, through the probe. Otherwise two overlapping stops
// could start from the same list, and the later write would bring back the record the other one
// removed. A failure on the way leaves the registry unchanged.
void stop_managed_worker(std::string_view instance_id) {
  const std::string id = validate_instance_id(instance_id);
  std::lock_guard l(registry_mutex());
  auto list = read_worker_registry();
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.instanceId == id; });
  if (it == list.end()) fail("Managed tracking worker was not found");
  const ManagedWorkerRecord record = *it;
  const auto status = probe_managed_worker(record);
  if (status.running) {
    const auto pid = static_cast<pid_t>(record.pid);
    // The process may have ended since the probe looked.
    if (!proc::alive(pid)) fail("Managed tracking worker process was not found");
    // The pid must still be the process started for this record: one that
    // started after the record was written got the id later. Its program is
    // not asked: the worker may have been started as any program.
    const auto started = start_epoch_seconds(pid);
    const auto recorded_at = time::parse_iso8601(record.startedAt);
    // Without a recorded start there is nothing to tell this process from a
    // later one that got the same id, so it is left alone.
    if (!recorded_at) fail("The managed tracking worker's start time cannot be checked, so it was not stopped");
    // btime has whole seconds, hence the margin: with a recorded time of 1000, a start at 1001.9
    // is accepted and one at 1002.5 is refused. An unknown start time is refused as well.
    if (!started || *started > time::unix_seconds(*recorded_at) + 2.0)
      fail("Managed tracking worker process was not found");
    // That one process, by force: a job it left running is ended by the
    // worker's next start, which requeues the job.
    if (::kill(pid, SIGKILL) != 0) fail("The managed tracking worker could not be stopped");
  }
  write_worker_registry(without(list, id));
}

}  // namespace zorvela::workers
