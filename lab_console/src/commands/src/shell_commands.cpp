#include "commands/shell_commands.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "commands/dispatch.h"
#include "native_clipboard/clipboard.h"
#include "portable_update/clipboard_fallback.h"
#include "reveal_path.h"

namespace zorvela::commands {

namespace {}  // namespace

std::optional<std::string> file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

namespace {
const char* kOpenFailed = "Windows could not open this path (ShellExecute error ";

json::Value open_path(Call& call) {
  auto path = call.args.required<std::string>("path");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), ec))
    throw CommandError("path does not exist: " + path);
  auto ext = file_extension(std::filesystem::u8path(path).filename().string());
  std::string lowered = ext.value_or("");
  for (auto& c : lowered) c = text::lower_ascii(c);
  static const char* kOpenable[] = {"md", "json", "html", "htm", "csv", "txt"};
  bool allowed = false;
  for (auto* k : kOpenable) allowed = allowed || lowered == k;
  if (!ext || ext->empty() || !allowed) throw CommandError("Only exported Zorvela documents can be opened.");
  int code = call.app ? call.app->shell_open(path) : 31;
  if (code <= 32) throw CommandError(kOpenFailed + std::to_string(code) + ").");
  return nullptr;
}

json::Value open_external_url(Call& call) {
  auto url = call.args.required<std::string>("url");
  if (url.size() > kMaxExternalUrlBytes) throw CommandError("The external URL is too long.");
  auto parsed = parse_url(url);
  if (!parsed) throw CommandError("The external URL is invalid.");
  if (parsed->scheme != "https") throw CommandError("Only secure HTTPS links can be opened.");
  if (!parsed->has_host || parsed->host.empty()) throw CommandError("The external URL must include a host.");
  if (!parsed->username.empty() || !parsed->password.empty())
    throw CommandError("External URLs with embedded credentials are not allowed.");
  int code = call.app ? call.app->shell_open(parsed->serialize()) : 31;
  if (code <= 32) throw CommandError(kOpenFailed + std::to_string(code) + ").");
  return nullptr;
}

json::Value clipboard_write_text(Call& call) {
  auto text = call.args.required<std::string>("text");
  if (text.size() > kMaxClipboardBytes) throw CommandError("Selected text is too large to copy.");
  clipboard::with_access_lock([&] {
    // Remembered before the clipboard is touched, so a paste that cannot
    // reach the clipboard still gets what was last copied.
    try {
      update::remember_clipboard_text(text);
    } catch (const std::runtime_error& e) {
      throw clipboard::Failure(e.what());
    }
    std::string fault = clipboard::kHeldText;
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto result = call.app ? call.app->clipboard_set_text(text) : std::optional<std::string>(fault);
      if (!result) return;
      fault = *result;
      if (attempt < 7) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw clipboard::Failure("Unable to copy text: " + fault);
  });
  return nullptr;
}

json::Value clipboard_read_text(Call& call) {
  return clipboard::paste_text(call.app ? call.app->system_clipboard() : nullptr);
}
}  // namespace

std::optional<std::string> clipboard_fallback_text() { return update::clipboard_fallback_text(); }

void register_shell_commands(CommandTable& table) {
  table.set_handler("local_open_path", open_path);
  table.set_handler("local_open_external_url", open_external_url);
  table.set_handler("local_clipboard_write_text", clipboard_write_text);
  table.set_handler("local_clipboard_read_text", clipboard_read_text);
  table.set_handler("local_reveal_path", reveal_path);
}

}  // namespace zorvela::commands
