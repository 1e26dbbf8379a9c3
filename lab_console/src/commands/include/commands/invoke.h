#pragma once
// One call from the page: a command name, its payload and a one-shot resolver.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::app {
struct AppState;
}
namespace zorvela::clipboard {
class SystemClipboard;
}

namespace zorvela::commands {

// What the page gets back: the JSON text of the result, or a failure text.
struct Reply {
  bool ok = false;
  std::string json;   // ok: the result as compact JSON text ("null" for no value)
  std::string error;  // !ok: the failure text
};

// One native file dialog: its kind, title, file-type filter and, for saving,
// the proposed file name.
struct FileDialogRequest {
  enum class Kind { OpenOne, OpenMany, Save };
  Kind kind = Kind::OpenOne;
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;
  std::string proposed_name;
};

// The application handle as the commands see it; the shell implements it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual app::AppState& state() = 0;
  // Emits a named event with a JSON payload to every web view of the application.
  virtual void emit(std::string_view event, const std::string& payload_json) = 0;
  // The shell's resource folder; none when it has no such folder.
  virtual std::optional<std::filesystem::path> resource_folder() const { return std::nullopt; }
  // Opens a document path or a link in the user's default application. The
  // result follows the system's open call: above 32 is success.
  virtual int shell_open(const std::string& target) { return 31; }
  // Places text on the system clipboard: none on success, else the fault.
  virtual std::optional<std::string> clipboard_set_text(const std::string& text) {
    return std::string("The native clipboard is not accessible due to being held by another party.");
  }
  // Rebuilds the native menu with new captions (the item ids stay): none on
  // success, else the fault. `labels` is the page's record as sent.
  virtual std::optional<std::string> set_native_menu_labels(const json::Value& labels) {
    return std::string("no native menu in this window");
  }
  // Shows a file dialog and waits until it closes: the chosen paths, or none
  // when the user cancelled. Called from a worker thread.
  virtual std::optional<std::vector<std::string>> file_dialog(const FileDialogRequest&) {
    throw std::runtime_error("no file dialog is available in this window");
  }
  // The system clipboard for reading text; none where there is no display.
  virtual clipboard::SystemClipboard* system_clipboard() { return nullptr; }
  // A staged update is applied once the program has gone: the shell closes
  // its window 900 ms from now and ends. Without a shell nothing happens.
  virtual void schedule_exit() {}
};

struct Invoke {
  std::string command;
  // The arguments object (any JSON value the page sent), or none for a raw byte body.
  std::optional<json::Value> payload = json::Value::object();
  AppHandle* app = nullptr;
  // Called exactly once with the answer; may be called from a worker thread.
  std::function<void(Reply)> resolver;
};

}  // namespace zorvela::commands
