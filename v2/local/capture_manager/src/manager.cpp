/*
 * Polls a state directory for commands.json, carries out the commands in it and publishes one JSON
 * status file for each stream. A command thread adds, removes and updates streams, while
 * manager_main runs the status loop on the main thread and rewrites the status files about once a
 * second. Both sides work on streams_ and cameras_ under lock_; streams with the same camera index
 * share one camera, which is stopped when its last stream is removed. A signal only sets a flag:
 * the status loop returns on it, and manager_main then calls stop(), which takes lock_ itself and
 * so must be called without it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/pyvalue.h"
#include "capture_manager/capture_manager.h"
#include "common/argparse.h"
#include "common/loopback_http.h"

namespace zorvela::capture_manager {

namespace stdfs = std::filesystem;

namespace {

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// A missing key reads as its name in single quotes, as a KeyError shows it.
struct MissingKey : std::runtime_error {
  explicit MissingKey(const std::string& key) : std::runtime_error("'" + key + "'") {}
};

// A value that is no object at all also reports the wanted key as missing, so a config given as
// plain text fails with 'stream_id'. The returned reference points into the object and lives no
// longer than it does.
const json::Value& required(const json::Value& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) throw MissingKey(key);
  return object[key];
}

// The id becomes part of a file name. With a separator in it, "x/y" would give stream_x/y.json, a
// path in another directory, so such a stream runs without a status file.
bool plain_status_name(const std::string& id) {
  return id.find('/') == std::string::npos && id.find('\\') == std::string::npos;
}

// An id given as the number 7 is registered as "7", so a later command finds it with either form.
std::string text_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

int whole_number(const json::Value& v, const char* what) {
  if (!v.is_number_integer())
    throw std::invalid_argument(std::string(what) + " is not a whole number: " + json::dumps(v));
  return v.get<int>();
}

// A port the stream can own: 1024-65535 and free right now.
int usable_port(const json::Value& v) {
  // The range is tested as long long, before the narrowing to int. A port that another socket
  // holds passes here and fails later, when the processor starts its server.
  if (!v.is_number_integer() || v.get<long long>() < 1024 || v.get<long long>() > 65535)
    throw std::invalid_argument("http_port must be a free port from 1024 to 65535: " + json::dumps(v));
  return v.get<int>();
}

// The handler does nothing but store the number; printing, locking and joining are left to the
// main thread, which polls this value.
std::atomic<int> g_signal{0};
extern "C" void record_signal(int sig) { g_signal = sig; }

}  // namespace

CaptureManager::CaptureManager(std::string dir) : state_dir(std::move(dir)) {
  stdfs::create_directories(state_dir);
  // Only this user may command the cameras.
  stdfs::permissions(state_dir, stdfs::perms::owner_all, stdfs::perm_options::replace);
  // Started last, because the loop uses the directory and the members straight away.
  command_thread_ = std::thread([this] { _command_loop(); });
  std::cout << "[CaptureManager] Started" << std::endl;
}

CaptureManager::~CaptureManager() {
  bool left;
  {
    // The lock covers only this look at the maps. stop() locks the same non-recursive mutex, so
    // calling it from inside this block would deadlock.
    std::lock_guard lock(lock_);
    left = !streams_.empty() || !cameras_.empty();
  }
  // Threads of streams and cameras keep their objects alive; end them here.
  if (left) stop();
  // Needed when stop() was not called above, since the loop ends only on this flag. The join must
  // finish before the members go, because the thread works through a plain this pointer.
  running = false;
  if (command_thread_.joinable()) command_thread_.join();
}

// The caller holds lock_, and the pointer is good only while it does: a removal may drop the last
// owner of the processor.
StreamProcessor* CaptureManager::find(const std::string& stream_id) {
  for (auto& [id, p] : streams_)
    if (id == stream_id) return p.get();
  return nullptr;
}

void CaptureManager::_command_loop() {
  while (running) {
    double pause = 0.1;
    try {
      take_command_file();
    } catch (const std::exception& e) {
      std::cout << "[CaptureManager] Command loop error: " << e.what() << std::endl;
      // A file that keeps failing is retried about twice a second instead of ten times, which also
      // limits the error lines.
      pause = 0.5;
    }
    sleep_seconds(pause);
  }
}

namespace {

// What identifies one version of the command file.
struct FileStamp {
  // A file renamed into place differs in its inode, and one rewritten in place in its size or
  // modification time, so all four fields are compared.
  dev_t dev;
  ino_t ino;
  off_t size;
  long long mtime_ns;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

}  // namespace

void CaptureManager::take_command_file() {
  const stdfs::path file = stdfs::path(state_dir) / "commands.json";
  std::error_code ec;
  if (!stdfs::exists(file, ec)) return;
  // Taken before the read. A file swapped in between the two then causes a mismatch and one more
  // pass; a stamp taken after the read could match a file whose commands were not read. A file
  // that has vanished gives no stamp, which differs too.
  const auto read_stamp = stamp_of(file);
  // A file that does not parse (caught half-written), an element that fails,
  // or a failed delete leave the file where it is: the next pass carries all
  // of it out again from the first command.
  const json::Value doc = json::loads(fs::read_file(file.string()));
  if (doc.is_array()) {
    // Commands run in list order, and the first one that throws ends the pass. A refused add does
    // not throw, so it holds up neither the later commands nor the delete.
    for (const auto& command : doc) _process_command(command);
  } else if (doc.is_object()) {
    // Iterated, a mapping gives its keys, none of them a command.
    for (auto it = doc.begin(); it != doc.end(); ++it) _process_command(json::Value(it.key()));
  } else if (doc.is_string()) {
    // Text is taken as a sequence of characters: "abc" hands over "a", which is no object and
    // throws, so the file stays. Empty text hands over nothing, and the file is deleted.
    if (!doc.get<std::string>().empty()) _process_command(json::Value(doc.get<std::string>().substr(0, 1)));
  } else {
    throw std::invalid_argument("commands.json does not hold a list: " + json::dumps(doc));
  }
  // A file its writer replaced meanwhile holds new commands: it stays for the
  // next pass.
  if (stamp_of(file) != read_stamp) return;
  stdfs::remove(file);
}

void CaptureManager::_process_command(const json::Value& cmd) {
  if (!cmd.is_object()) throw std::invalid_argument("command is not an object: " + json::dumps(cmd));
  // A missing type becomes null, matches no command and is printed as None. An unknown command is
  // only logged, so it goes away with its file.
  const json::Value type = cmd.contains("type") ? cmd["type"] : json::Value();
  if (type == "add_stream") {
    add_stream(required(cmd, "config"));
  } else if (type == "remove_stream") {
    remove_stream(text_of(required(cmd, "stream_id")));
  } else if (type == "update_stream") {
    const std::string id = text_of(required(cmd, "stream_id"));
    update_stream(id, required(cmd, "config"));
  } else {
    std::cout << "[CaptureManager] Unknown command: " << (type.is_null() ? "None" : text_of(type)) << std::endl;
  }
}

bool CaptureManager::add_stream(const json::Value& c) {
  // Deferred so that the config is parsed without holding up the status loop. It stands outside
  // the try block so that the handler can release it before printing.
  std::unique_lock<std::mutex> lock(lock_, std::defer_lock);
  try {
    // Parsed first, so a bad zone is reported ahead of any missing key.
    auto zones = zones_from(c.is_object() && c.contains("zones") ? c["zones"] : json::Value());
    auto config = std::make_shared<StreamConfig>();
    config->stream_id = text_of(required(c, "stream_id"));
    config->camera_index = whole_number(required(c, "camera_index"), "camera_index");
    config->group_id = required(c, "group_id");
    config->group_name = required(c, "group_name");
    config->http_port = usable_port(required(c, "http_port"));
    config->recording = c.contains("recording") && py::truthy(c["recording"]);
    config->tracking = c.contains("tracking") && py::truthy(c["tracking"]);
    config->set_zones(std::move(zones));
    lock.lock();
    // Checked under the same lock as the insertion below, so two adds with one id cannot both get
    // through.
    if (find(config->stream_id))
      throw std::invalid_argument("stream id is already registered: '" + config->stream_id + "'");
    std::shared_ptr<CameraState> camera;
    if (auto it = cameras_.find(config->camera_index); it != cameras_.end()) {
      camera = it->second;
      std::cout << "[CaptureManager] Reusing existing camera: " << config->camera_index << std::endl;
    } else {
      // The camera starts with lock_ held, so status passes and other commands wait until it has
      // opened or failed.
      camera = std::make_shared<CameraState>(config->camera_index);
      // A camera that did not start has said why; dropping it releases what it held.
      if (!camera->start()) return false;
      cameras_[config->camera_index] = camera;
      std::cout << "[CaptureManager] Created new camera: " << config->camera_index << std::endl;
    }
    auto processor = std::make_shared<StreamProcessor>(config, camera);
    // A camera opened for this add stays registered and capturing: the next
    // add on its index uses it.
    if (!processor->start()) return false;
    // Only a processor that has started is registered. The status write comes after, because it
    // looks the stream up by its id.
    streams_.emplace_back(config->stream_id, processor);
    _write_stream_status(config->stream_id);
    std::cout << "[CaptureManager] Stream added: " << config->stream_id << " (camera " << config->camera_index
              << ", port " << config->http_port << ")" << std::endl;
    return true;
  } catch (const std::exception& e) {
    if (lock.owns_lock()) lock.unlock();
    std::cout << "[CaptureManager] Failed to add stream: " << e.what() << std::endl;
    std::cerr << "Traceback (most recent call last):\n  add_stream\n" << e.what() << std::endl;
    return false;
  }
}

// The caller holds lock_. The id is still read after the erase, so it must not refer to the string
// inside the entry. An unknown id changes nothing.
void CaptureManager::remove_locked(const std::string& stream_id) {
  auto it = std::find_if(streams_.begin(), streams_.end(), [&](const auto& e) { return e.first == stream_id; });
  if (it == streams_.end()) return;
  auto processor = it->second;
  const int index = processor->config->camera_index;
  // Must come before the camera check: it takes this stream off the camera's consumers, and until
  // then has_consumers() would still count it.
  processor->stop();
  streams_.erase(it);
  if (auto cam = cameras_.find(index); cam != cameras_.end() && !cam->second->has_consumers()) {
    std::cout << "[CaptureManager] Camera " << index << " has no consumers, stopping..." << std::endl;
    cam->second->stop();
    cameras_.erase(cam);
  }
  if (plain_status_name(stream_id)) {
    std::error_code ec;
    // The error code is ignored, so a status file that is already gone does not fail the removal.
    stdfs::remove(stdfs::path(state_dir) / ("stream_" + stream_id + ".json"), ec);
  }
  std::cout << "[CaptureManager] Stream removed: " << stream_id << std::endl;
}

void CaptureManager::remove_stream(const std::string& stream_id) {
  std::lock_guard lock(lock_);
  remove_locked(stream_id);
}

void CaptureManager::update_stream(const std::string& stream_id, const json::Value& updates) {
  std::lock_guard lock(lock_);
  StreamProcessor* p = find(stream_id);
  // An unknown id is no error, so the command counts as carried out.
  if (!p) return;
  if (updates.is_object() && updates.contains("recording")) p->config->recording = py::truthy(updates["recording"]);
  if (updates.is_object() && updates.contains("tracking")) p->config->tracking = py::truthy(updates["tracking"]);
  // zones_from throws on a bad list before set_zones runs, so the old zones stay in force and the
  // command file is tried again.
  if (updates.is_object() && updates.contains("zones")) p->config->set_zones(zones_from(updates["zones"]));
  _write_stream_status(stream_id);
  std::cout << "[CaptureManager] Stream updated: " << stream_id << std::endl;
}

// The caller holds lock_. Keys appear in the file in the order they are set here, and a test
// compares that order.
void CaptureManager::_write_stream_status(const std::string& stream_id) {
  StreamProcessor* p = find(stream_id);
  if (!p || !plain_status_name(stream_id)) return;
  const StreamConfig& c = *p->config;
  json::Value s = json::Value::object();
  s["stream_id"] = stream_id;
  s["status"] = "streaming";
  s["camera_index"] = c.camera_index;
  s["group_id"] = c.group_id;
  s["group_name"] = c.group_name;
  s["frame_url"] = "http://127.0.0.1:" + std::to_string(c.http_port) + "/frame?token=" + p->token;
  s["http_port"] = c.http_port;
  s["recording"] = c.recording.load();
  s["tracking"] = c.tracking.load();
  s["frame_count"] = p->frame_count.load();
  json::Value zones = json::Value::array();
  for (const Zone& z : *c.zone_list()) zones.push_back(z.to_dict());
  s["zones"] = zones;
  // Without a registered camera the four camera keys are left out rather than written as zero.
  if (auto cam = cameras_.find(c.camera_index); cam != cameras_.end()) {
    s["fps"] = cam->second->fps;
    s["width"] = cam->second->width;
    s["height"] = cam->second->height;
    s["camera_frame_count"] = cam->second->frame_count.load();
  }
  const std::string text = json::dumps(s, json::indented(2, true));
  const std::string path = (stdfs::path(state_dir) / ("stream_" + stream_id + ".json")).string();
  // In place, owner-only: the token in it opens the camera picture.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode given to open counts only when the file is created, so the fchmod below also narrows
  // a file that already existed.
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  ::fchmod(fd, 0600);
  // The result is an error number, zero for success. It is kept in e, so the close before the
  // throw cannot overwrite it.
  if (const int e = fs::write_all(fd, text)) {
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "cannot write " + path);
  }
  ::close(fd);
}

void CaptureManager::_status_loop(const std::function<bool()>& signal_seen) {
  while (running) {
    try {
      // Held for one pass and released before the pause, which is when commands get their turn. A
      // write that throws ends the pass, and the remaining streams wait for the next.
      std::lock_guard lock(lock_);
      std::vector<std::string> ids;
      for (const auto& [id, p] : streams_) ids.push_back(id);
      for (const auto& id : ids) _write_stream_status(id);
    } catch (const std::exception& e) {
      std::cout << "[CaptureManager] Status loop error: " << e.what() << std::endl;
    }
    // The pause is cut short by a signal, whose shutdown runs outside the pass.
    for (int i = 0; i < 100 && running; ++i) {
      // A hundred steps of 0.01 s make the pause about one second, while a signal is noticed
      // within about one step. An empty signal_seen leaves running as the only way out.
      if (signal_seen && signal_seen()) return;
      sleep_seconds(0.01);
    }
  }
}

// Ends the streams and cameras but does not join the command thread; the destructor does that.
void CaptureManager::stop() {
  std::cout << "[CaptureManager] Stopping..." << std::endl;
  running = false;
  {
    std::lock_guard lock(lock_);
    // A copy of the id: the removal erases the entry that holds it.
    while (!streams_.empty()) remove_locked(std::string(streams_.front().first));
    // Reaches cameras that no stream uses, such as one opened for an add whose processor could not
    // start.
    for (auto& [index, cam] : cameras_) cam->stop();
    cameras_.clear();
  }
  std::cout << "[CaptureManager] Stopped" << std::endl;
}

int manager_main(const std::vector<std::string>& argv, const std::string& prog) {
  // Each line reaches a pipe or log file as soon as it ends, so a parent process can wait for
  // "Started".
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  argparse::ArgumentParser parser(prog, "Capture Manager - Centralized camera and stream management");
  parser.add_argument(
      argparse::Argument::option({"--state-dir"}).required_option().with_help("Directory for state files"));
  argparse::Namespace ns;
  // Holds a value when the process should end here, for example 2 when --state-dir is missing.
  if (auto status = parser.parse_or_exit(argv, ns)) return *status;
  // Caught before "Started" is printed: a signal sent on seeing it would
  // otherwise meet the interpreter's handler, which never runs here.
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::unique_ptr<CaptureManager> manager;
  try {
    // Throws when the directory cannot be made, for instance below a regular file; the process
    // then exits with 1.
    manager = std::make_unique<CaptureManager>(ns.str("state_dir"));
  } catch (const std::exception& e) {
    std::cerr << "Traceback (most recent call last):\n  CaptureManager\n" << e.what() << std::endl;
    return 1;
  }
  manager->_status_loop([] { return g_signal.load() != 0; });
  if (g_signal.load() != 0) {
    std::cout << "\n[CaptureManager] Received signal, shutting down..." << std::endl;
    try {
      // Called here so that an exception is caught and printed; the destructor is then normally
      // left with only the command thread to join.
      manager->stop();
    } catch (const std::exception& e) {
      std::cout << "[CaptureManager] Status loop error: " << e.what() << std::endl;
    }
  }
  return 0;
}

}  // namespace zorvela::capture_manager
