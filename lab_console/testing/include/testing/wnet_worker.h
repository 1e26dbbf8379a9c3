#pragma once
// The real LAN tracking worker on 127.0.0.1 for desktop-side tests: its own
// data folder, a runtime root with a job script, and a stand-in interpreter
// that acts jobs out by their task's "fake" member.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"
#include "testing/support.h"

namespace zorvela::testing {

class WnetWorkerProcess {
 public:
  // `program`: the built worker; the stand-in interpreter comes from the source tree.
  explicit WnetWorkerProcess(std::string program);
  ~WnetWorkerProcess();
  WnetWorkerProcess(const WnetWorkerProcess&) = delete;
  WnetWorkerProcess& operator=(const WnetWorkerProcess&) = delete;

  // Starts it and waits until its status answers; false when it did not.
  bool start();
  void stop();
  // A fresh certificate on the next start (pairings and secret stay).
  void forget_certificate();

  std::string base_url() const;  // "https://127.0.0.1:<port>"
  std::string address() const;   // "127.0.0.1:<port>"
  std::string connection_code() const;
  std::string fingerprint() const;  // the code's part after its last "."
  std::string instance_id() const;
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path job_folder(const std::string& job_id) const;
  std::string log() const;

 private:
  std::string program_;
  TempDir dir_;
  int port_;
  std::optional<proc::Child> child_;
};

}  // namespace zorvela::testing
