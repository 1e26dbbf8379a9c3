/*
 * Runs the worker program as a child process on a loopback port and reads its state back from the
 * files in a temporary folder. The constructor fixes the port and the runtime root, start() spawns
 * the child and polls its HTTPS status, and stop(), also called by the destructor, ends it. Port
 * and folder outlive a stop, so a restart keeps the address and the stored data.
 */
#include "testing/wnet_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/https.h"
#include "base/text.h"

namespace zorvela::testing {

WnetWorkerProcess::WnetWorkerProcess(std::string program) : program_(std::move(program)), port_(testing::free_port()) {
  std::filesystem::create_directories(dir_ / "rt" / "local");
  write_text(dir_ / "rt" / "local" / "video_track_driver.py", "# job script\n");
}

WnetWorkerProcess::~WnetWorkerProcess() { stop(); }

bool WnetWorkerProcess::start() {
  proc::SpawnOptions o;
  o.argv = {program_, "--mode", "wnet"};
  o.clear_env = true;
  // connection_code(), instance_id() and job_folder() build their paths on this same data root, so
  // a change here must reach them too.
  o.env = {
      {"PATH", "/usr/bin:/bin"},
      {"NO_COLOR", "1"},
      {"ZORVELA_WORKER_DATA_ROOT", (dir_ / "data").string()},
      {"ZORVELA_WORKER_RUNTIME_ROOT", (dir_ / "rt").string()},
      {"ZORVELA_WORKER_PYTHON", std::string(ZORVELA_TEST_SOURCE_DIR) + "/track_worker/src/runner/tests/fake_python.py"},
      {"ZORVELA_WNET_LISTEN", address()}};
  o.cwd = (dir_ / "rt").string();
  o.stdout_mode = proc::Stream::File;
  o.stdout_path = (dir_ / "worker.log").string();
  o.stderr_mode = proc::Stream::File;
  o.stderr_path = (dir_ / "worker.err").string();
  child_ = proc::spawn(o);
  // A child that exits early also ends the wait; the exited() check afterwards turns that case
  // into false.
  return wait_until([&] {
           if (child_->try_wait()) return true;
           // The pin is read again on each attempt, and an exception only means "not yet".
           try {
             https::ClientOptions c;
             c.pinned_leaf_sha256 = fingerprint();
             c.total_timeout_ms = 2000;
             https::Request r;
             r.url = base_url() + "/v1/status";
             return https::Client(c).send(r).status == 200;
           } catch (const std::exception&) {
             return false;
           }
         }) &&
         !child_->exited();
}

void WnetWorkerProcess::stop() {
  if (!child_ || child_->exited()) return;
  child_->signal_group(SIGTERM);
  // Ten seconds to leave by itself, then SIGKILL; the wait() below runs either way.
  if (!wait_until([&] { return child_->try_wait().has_value(); }, std::chrono::seconds(10)))
    child_->signal_group(SIGKILL);
  child_->wait();
}

void WnetWorkerProcess::forget_certificate() {
  std::filesystem::remove(dir_ / "data" / "identity" / "wnet-certificate.pem");
  std::filesystem::remove(dir_ / "data" / "identity" / "wnet-private-key.pem");
}

std::string WnetWorkerProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }
std::string WnetWorkerProcess::base_url() const { return "https://" + address(); }

std::string WnetWorkerProcess::connection_code() const {
  std::error_code ec;
  const auto path = dir_ / "data" / "identity" / "connection-code";
  if (!std::filesystem::exists(path, ec)) return "";
  return text::trim(read_text(path));
}

// For "ab.cd.ef" this gives "ef"; without a dot, or without the file, it is empty.
std::string WnetWorkerProcess::fingerprint() const {
  const std::string code = connection_code();
  const auto dot = code.rfind('.');
  return dot == std::string::npos ? "" : code.substr(dot + 1);
}

std::string WnetWorkerProcess::instance_id() const { return text::trim(read_text(dir_ / "data" / "instance-id")); }

std::filesystem::path WnetWorkerProcess::job_folder(const std::string& job_id) const {
  return dir_ / "data" / "jobs" / job_id;
}

// All of stdout comes before all of stderr, so the order is not that of time; a file not there yet
// is skipped.
std::string WnetWorkerProcess::log() const {
  std::error_code ec;
  std::string out;
  for (const char* name : {"worker.log", "worker.err"})
    if (std::filesystem::exists(dir_ / name, ec)) out += read_text(dir_ / name);
  return out;
}

}  // namespace zorvela::testing
