/*
 * Takes frames from a shared camera, draws one stream's zones and caption on a copy and serves the
 * newest result as a JPEG on a loopback port. start() brings up the HTTP server first and then a
 * detached loop thread, which publishes each encoded picture through current_frame_ under
 * frame_lock for the request handler to read. The loop thread owns a reference to its processor,
 * so a started processor lives until stop() ends the loop, while the handler holds only a weak
 * one. Settings reach the loop through the shared StreamConfig, whose zone list is replaced as a
 * whole and not edited in place.
 */
#include <pthread.h>

#include <chrono>
#include <iostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "base/time.h"
#include "capture_manager/capture_manager.h"
#include "common/loopback_http.h"

namespace zorvela::capture_manager {

namespace {

void sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The first n code points of a UTF-8 text.
std::string first_code_points(const std::string& text, std::size_t n) {
  // The first byte of a character gives its length: "é" starts with 0xC3, which is below 0xE0, so
  // the index moves by two bytes. The cut therefore falls between characters of valid text.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // The index can pass the end when the text breaks off inside a character.
  return text.substr(0, std::min(i, text.size()));
}

std::string value_text(const json::Value& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

// Zones keep their values as given, so a value that is no number fails only here, when it is
// drawn. Fractions are cut toward zero: 10.9 becomes 10.
int pixel(const json::Value& v) {
  if (!v.is_number()) throw std::invalid_argument("zone value is not a number: " + json::dumps(v));
  return static_cast<int>(v.get<double>());
}

// No page elsewhere in the browser may read the frames; only the desktop's own origin.
const char* kAllowOrigin = "Access-Control-Allow-Origin: zorvela://localhost\r\n";

}  // namespace

json::Value Zone::to_dict() const {
  json::Value d = json::Value::object();
  d["x"] = x;
  d["y"] = y;
  d["width"] = width;
  d["height"] = height;
  d["name"] = name;
  return d;
}

// A published list is not changed again, so a caller that keeps the returned pointer can read it
// without the mutex, even after set_zones has put another in place.
std::shared_ptr<const std::vector<Zone>> StreamConfig::zone_list() const {
  std::lock_guard lock(zones_mutex_);
  return zones;
}

void StreamConfig::set_zones(std::vector<Zone> z) {
  // Built before the lock is taken, so the mutex covers no more than a pointer swap.
  auto list = std::make_shared<const std::vector<Zone>>(std::move(z));
  std::lock_guard lock(zones_mutex_);
  zones = std::move(list);
}

// Null gives no zones. One bad element throws away the whole list, so a caller gets all of its
// zones or none.
std::vector<Zone> zones_from(const json::Value& list) {
  std::vector<Zone> out;
  if (list.is_null()) return out;
  if (!list.is_array()) throw std::invalid_argument("zones is not a list");
  for (const auto& element : list) {
    if (!element.is_object()) throw std::invalid_argument("zone is not an object: " + json::dumps(element));
    // Unknown keys are looked for before missing ones, so a misspelt "widht" is reported as
    // unexpected rather than as a missing width.
    for (auto it = element.begin(); it != element.end(); ++it) {
      const std::string& k = it.key();
      if (k != "x" && k != "y" && k != "width" && k != "height" && k != "name")
        throw std::invalid_argument("Zone.__init__() got an unexpected keyword argument '" + k + "'");
    }
    Zone z;
    for (const char* k : {"x", "y", "width", "height"})
      if (!element.contains(k))
        throw std::invalid_argument(std::string("Zone.__init__() missing required argument: '") + k + "'");
    z.x = element["x"];
    z.y = element["y"];
    z.width = element["width"];
    z.height = element["height"];
    // The name is optional and stays empty without the key; a name that is no text, such as 7, is
    // kept as "7".
    if (element.contains("name")) z.name = value_text(element["name"]);
    out.push_back(std::move(z));
  }
  return out;
}

// The token is made once for each processor, so a stream that is removed and added again publishes
// a new frame URL.
StreamProcessor::StreamProcessor(std::shared_ptr<StreamConfig> c, std::shared_ptr<CameraState> cam)
    : config(std::move(c)), camera(std::move(cam)), token(loopback_http::new_token()) {}

// After stop() the server pointer is already empty and only the mark is left to set.
StreamProcessor::~StreamProcessor() {
  if (http_server_) http_server_->shutdown();
  if (http_thread_) http_thread_->alive = false;
}

// Returns a copy of the pointer made under the lock, so the caller can go on using the handle
// whatever start() or stop() does next.
std::shared_ptr<ThreadMark> StreamProcessor::process_thread() const {
  std::lock_guard lock(handles_lock_);
  return process_thread_;
}
std::shared_ptr<ThreadMark> StreamProcessor::http_thread() const {
  std::lock_guard lock(handles_lock_);
  return http_thread_;
}
std::shared_ptr<loopback_http::Server> StreamProcessor::http_server() const {
  std::lock_guard lock(handles_lock_);
  return http_server_;
}

// Leaves the bracket open; each caller prints the closing "]" itself.
std::string StreamProcessor::tag() const { return "[Stream " + config->stream_id; }

// Only the pointer is copied under the lock, so a slow client does not keep the loop from
// publishing the next picture.
std::shared_ptr<const std::string> StreamProcessor::current_frame() const {
  std::lock_guard lock(*frame_lock);
  return current_frame_;
}

bool StreamProcessor::start() {
  std::cout << tag() << "] Starting processor..." << std::endl;
  // Comes first because it is the step that can fail: with a taken port no thread has started and
  // the camera has gained no consumer.
  if (!_start_http_server()) return false;
  running_ = true;
  // Set before the thread exists. Were the thread to set it, a stop() called right after start()
  // could read false and not wait for the loop.
  loop_alive_ = true;
  auto mark = std::make_shared<ThreadMark>("Stream-" + config->stream_id);
  {
    std::lock_guard lock(handles_lock_);
    process_thread_ = mark;
  }
  // The captured pointer keeps the processor alive while the detached thread runs.
  // shared_from_this() needs a processor that is already owned by a shared_ptr.
  std::thread([self = shared_from_this(), mark] {
    // Linux takes thread names of at most 15 bytes, and a longer one is refused. "Stream-" uses
    // seven of them, which leaves eight for the id.
    pthread_setname_np(pthread_self(), mark->name.substr(0, 15).c_str());
    self->_process_loop();
    // The mark first: stop waits on loop_alive_, and the handle reads ended after.
    mark->alive = false;
    self->loop_alive_ = false;
  }).detach();
  camera->add_consumer(config->stream_id);
  std::cout << tag() << "] Started on port " << config->http_port << std::endl;
  return true;
}

bool StreamProcessor::_start_http_server() {
  try {
    auto server = std::make_unique<loopback_http::Server>();
    loopback_http::ServerOptions options;
    options.one_at_a_time = true;
    const std::string id = config->stream_id;
    const int port = config->http_port;
    // A config need not have passed through the manager's own port check: the Python test builds
    // one with port 70000. The throw is caught below and makes start() return false.
    if (port < 0 || port > 65535) throw std::overflow_error("bind(): port must be 0-65535.");
    options.on_serving = [id, port](int) {
      std::cout << "[Stream " << id << "] HTTP server listening on port " << port << std::endl;
    };
    // A shared pointer here would close a ring from processor to server to handler and back, and
    // the processor would not be destroyed while it held its server.
    std::weak_ptr<StreamProcessor> weak = weak_from_this();
    server->start(
        config->http_port,
        [weak](loopback_http::Connection& c, const loopback_http::Request& r) {
          auto self = weak.lock();
          if (!self) return;
          const std::string head_tail = "Server: ZorvelaCaptureManager\r\nDate: " + time::http_date() + "\r\n";
          const auto answer = [&](int code) { return loopback_http::status_line(code) + head_tail; };
          // Tested before method, path and token, so a request with a foreign Host header gets 403
          // even when its token is right.
          if (!loopback_http::host_is_self(r, self->config->http_port)) {
            c.send(answer(403) + "\r\n");
            return;
          }
          // Answered for any path and without a token, since the answer holds headers only.
          if (r.method == "OPTIONS") {
            c.send(answer(200) + kAllowOrigin +
                   "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n\r\n");
            return;
          }
          if (r.method != "GET") {
            c.send(answer(501) + "Connection: close\r\n\r\n");
            return;
          }
          // Another path gets 404 before the token is looked at.
          if (r.path != "/frame") {
            c.send(answer(404) + "\r\n");
            return;
          }
          if (!loopback_http::token_matches(r, self->token)) {
            c.send(answer(403) + "\r\n");
            return;
          }
          // This pointer keeps the picture's bytes alive through the send, even if the loop
          // publishes a newer one meanwhile.
          const auto frame = self->current_frame();
          if (frame && !frame->empty()) {
            c.send(answer(200) +
                       "Content-Type: image/jpeg\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
                       "Pragma: no-cache\r\nExpires: 0\r\n" +
                       kAllowOrigin + "Content-Length: " + std::to_string(frame->size()) + "\r\n\r\n",
                   *frame);
          } else {
            // Sent until the first picture has been encoded.
            c.send(answer(204) + kAllowOrigin + "\r\n");
          }
        },
        std::move(options));
    {
      std::lock_guard lock(handles_lock_);
      // Stored only once it has started, so a failed start leaves no server behind for stop() to
      // shut down.
      http_server_ = std::move(server);
      http_thread_ = std::make_shared<ThreadMark>("HTTP-" + id);
    }
    sleep_seconds(0.1);
    return true;
  } catch (const std::exception& e) {
    std::cout << tag() << "] Failed to start HTTP server: " << e.what() << std::endl;
    return false;
  }
}

void StreamProcessor::_process_loop() {
  std::cout << tag() << "] Process loop started" << std::endl;
  while (running_) {
    try {
      auto frame = camera->get_frame();
      // The camera has nothing to offer yet; look again in 10 ms, with running_ tested each time.
      if (!frame) {
        sleep_seconds(0.01);
        continue;
      }
      const cv::Mat processed = _process_frame(*frame);
      std::vector<unsigned char> buffer;
      // When encoding fails, the earlier picture stays in place and the count does not move.
      if (cv::imencode(".jpg", processed, buffer, {cv::IMWRITE_JPEG_QUALITY, 85})) {
        auto bytes = std::make_shared<const std::string>(buffer.begin(), buffer.end());
        {
          std::lock_guard lock(*frame_lock);
          current_frame_ = std::move(bytes);
        }
        ++frame_count;
      }
      // Limits the loop to about 30 pictures a second, less the time spent on drawing and
      // encoding.
      sleep_seconds(0.033);
    } catch (const std::exception& e) {
      // An error such as a zone coordinate given as text comes back on each pass. The last good
      // picture is still served meanwhile, and the longer pause spaces out the log lines.
      std::cout << tag() << "] Process error: " << e.what() << std::endl;
      sleep_seconds(0.1);
    }
  }
  std::cout << tag() << "] Process loop stopped" << std::endl;
}

cv::Mat StreamProcessor::_process_frame(const cv::Mat& frame) const {
  // The source frame must stay as it is, because other streams may draw on the same camera's
  // pictures; a test checks that the input is unchanged.
  cv::Mat processed = frame.clone();
  const int font = cv::FONT_HERSHEY_SIMPLEX;
  const cv::Scalar green(0, 255, 0);
  for (const Zone& z : *config->zone_list()) {
    const int x = pixel(z.x), y = pixel(z.y), w = pixel(z.width), h = pixel(z.height);
    cv::rectangle(processed, {x, y}, {x + w, y + h}, green, 2);
    // The text baseline sits five pixels above the zone's top edge. A zone without a name gets
    // only its rectangle.
    if (!z.name.empty()) cv::putText(processed, z.name, {x, y - 5}, font, 0.5, green, 1, cv::LINE_AA);
  }
  if (config->tracking) {
    cv::putText(processed, "TRACKING", {10, 30}, font, 0.8, green, 2, cv::LINE_AA);
    // The far corner is the last pixel: (159, 119) in a picture 160 wide and 120 high.
    cv::rectangle(processed, {0, 0}, {processed.cols - 1, processed.rows - 1}, green, 3);
  }
  // The id "a-very-long-stream-id" gives "Stream: a-very-l... | Group: G". The dots follow short
  // ids as well.
  const std::string caption =
      "Stream: " + first_code_points(config->stream_id, 8) + "... | Group: " + value_text(config->group_name);
  cv::putText(processed, caption, {10, processed.rows - 10}, font, 0.4, {255, 255, 255}, 1, cv::LINE_AA);
  return processed;
}

void StreamProcessor::stop() {
  std::cout << tag() << "] Stopping..." << std::endl;
  running_ = false;
  // The manager asks the camera for remaining consumers right after stop() returns, so the stream
  // has to be off the list by then.
  camera->remove_consumer(config->stream_id);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The wait ends after two seconds at most. A loop still busy then finishes later by itself,
  // since its thread holds the processor.
  while (loop_alive_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::shared_ptr<loopback_http::Server> server;
  {
    std::lock_guard lock(handles_lock_);
    // Moved out under the lock and shut down outside it, so readers of the handles do not wait for
    // the accept thread to end.
    server = std::move(http_server_);
    http_server_.reset();
  }
  // The shut-down returns once the accept thread has ended.
  if (server) server->shutdown();
  // The mark is set to ended but kept, so a handle read after stop() is still the same object.
  if (auto mark = http_thread()) mark->alive = false;
  std::cout << tag() << "] Stopped" << std::endl;
}

}  // namespace zorvela::capture_manager
