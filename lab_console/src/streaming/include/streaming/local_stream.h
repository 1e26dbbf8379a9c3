#pragma once
// The local stream: one camera shown live in the page through a frame relay,
// fed by the local frame source module ("main") of the private runtime. At
// most one runs at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/process.h"
#include "streaming/relay.h"

namespace zorvela::streaming {

struct LocalStreamRecord {
  proc::Child process;
  std::shared_ptr<Relay> relay;
  std::uint16_t ws_port = 0;
  std::uint16_t tcp_port = 0;
};

class StreamManager {
 public:
  // app_data gives the desktop's application-data folder (the source's data
  // root is its "zorvela" folder unless ZORVELA_LOCAL_ROOT says otherwise).
  explicit StreamManager(std::function<std::filesystem::path()> app_data, RelayOptions relay_options = {})
      : app_data_(std::move(app_data)), relay_options_(std::move(relay_options)) {}
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // {"ws_url", "ws_port", "tcp_port"}, or the failure sentence. A running
  // stream is answered as it is, whatever the camera.
  std::variant<json::Value, std::string> start_local_stream(std::int32_t camera_index);
  // Sends the stop command, ends the source at once and retires its relay.
  void stop_local_stream();

  // The running stream's relay, if any.
  std::shared_ptr<Relay> relay();

  // The data root handed to the source with "--root".
  std::string data_root() const;

 private:
  std::function<std::filesystem::path()> app_data_;
  RelayOptions relay_options_;
  // One start at a time: two starts cannot both launch a source.
  std::mutex start_lock_;
  std::mutex lock_;
  std::optional<LocalStreamRecord> record_;
};

json::Value local_stream_reply(const LocalStreamRecord& record);

}  // namespace zorvela::streaming
