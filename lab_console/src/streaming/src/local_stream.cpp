/*
 * Starts and stops the one frame source process and pairs it with a relay that passes its frames
 * to the pages. A start brings up the relay first, because the child's arguments and environment
 * need its port and token, then spawns the child and stores both as the record. A stop takes that
 * record out, ends the child and retires the relay. The record is guarded by its own lock, while a
 * second lock spans the whole start.
 */
#include "streaming/local_stream.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "base/utf8.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::streaming {

namespace fsys = std::filesystem;

json::Value local_stream_reply(const LocalStreamRecord& record) {
  json::Value reply = json::Value::object();
  reply["ws_url"] = record.relay->ws_url();
  reply["ws_port"] = record.ws_port;
  reply["tcp_port"] = record.tcp_port;
  return reply;
}

StreamManager::~StreamManager() { stop_local_stream(); }

std::string StreamManager::data_root() const {
  if (const char* value = std::getenv("ZORVELA_LOCAL_ROOT"); value && utf8::valid(value)) return value;
  fsys::path base;
  try {
    base = app_data_ ? app_data_() : fsys::path();
  } catch (const std::exception&) {
  }
  // A missing callback, one that throws and an empty path all end here, giving "./zorvela".
  if (base.empty()) base = ".";
  return (base / "zorvela").string();
}

std::variant<json::Value, std::string> StreamManager::start_local_stream(std::int32_t camera_index) {
  std::lock_guard<std::mutex> start(start_lock_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (record_) return local_stream_reply(*record_);
  }
  std::shared_ptr<Relay> relay;
  try {
    relay = Relay::start(relay_options_);
  } catch (const RelayError& e) {
    return std::string(e.what());
  }
  proc::SpawnOptions command;
  try {
    const fsys::path root = runtime::resolve_runtime_root();
    const fsys::path local = runtime::protected_module_folder(root);
    command = runtime::python_command(runtime::resolve_python(root));
    runtime::launch_protected_python(command, local, "main", local / "main.py");
  } catch (const std::exception& e) {
    // Dropping the pointer would not close the listeners, since their pending accepts hold the
    // relay's state; with no page connected, retiring closes them.
    relay->retire();
    return std::string(e.what());
  }
  for (std::string arg : {std::string("--tcp-host"), std::string("127.0.0.1"), std::string("--tcp-port"),
                          std::to_string(relay->tcp_port()), std::string("--camera"), std::to_string(camera_index),
                          std::string("--root"), data_root()})
    command.argv.push_back(std::move(arg));
  command.env[kSourceTokenVariable] = relay->source_token();
  // Nobody reads the source's output; discarding it means it can never block on a full pipe.
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Null;
  command.stderr_mode = proc::Stream::Null;
  LocalStreamRecord record;
  try {
    record.process = proc::spawn(command);
  } catch (const std::exception& e) {
    relay->retire();
    return "sidecar start failed: " + std::string(e.what());
  }
  record.relay = relay;
  record.ws_port = relay->ws_port();
  record.tcp_port = relay->tcp_port();
  std::lock_guard<std::mutex> guard(lock_);
  record_ = std::move(record);
  // The local record has been moved from, so the reply reads the stored one, still under the lock.
  return local_stream_reply(*record_);
}

void StreamManager::stop_local_stream() {
  std::optional<LocalStreamRecord> record;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Taking the record out under the lock lets just one caller end this stream, and the slow
    // steps below run without blocking relay().
    record.swap(record_);
  }
  if (!record) return;
  // Bounded, so that a source that stopped reading cannot hold the stop for ever.
  record->relay->send_to_source(json_frame(stop_command()), std::chrono::seconds(5));
  // The frame source itself, at once; processes it started are its own affair.
  if (record->process.pid() > 0 && !record->process.exited()) {
    ::kill(record->process.pid(), SIGKILL);
    // Collects the killed child, so that it does not linger as a zombie.
    record->process.wait();
  }
  record->relay->retire();
}

std::shared_ptr<Relay> StreamManager::relay() {
  std::lock_guard<std::mutex> guard(lock_);
  // The caller shares ownership, so the relay object outlives a stop that happens meanwhile.
  return record_ ? record_->relay : nullptr;
}

}  // namespace zorvela::streaming
