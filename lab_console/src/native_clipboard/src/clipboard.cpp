#include "native_clipboard/clipboard.h"

#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "portable_update/clipboard_fallback.h"

namespace zorvela::clipboard {

namespace {

std::mutex g_access;
bool g_access_damaged = false;

constexpr int kAttempts = 8;
constexpr int kOpenTries = 6;

// One attempt: the text, or the failure text of that attempt.
bool attempt(SystemClipboard* clipboard, const Timing& timing, std::string& text, std::string& fault) {
  bool opened = false;
  for (int i = 0; i < kOpenTries && clipboard; ++i) {
    if (clipboard->open()) {
      opened = true;
      break;
    }
    if (i + 1 < kOpenTries) std::this_thread::sleep_for(timing.open_gap);
  }
  if (!opened) {
    fault = kHeldText;
    return false;
  }
  auto read = clipboard->read_text();
  if (!read) {
    fault = kEmptyText;
    return false;
  }
  if (!utf8::valid(*read)) {
    fault = kConversionText;
    return false;
  }
  const auto nul = read->find('\0');
  text = nul == std::string::npos ? std::move(*read) : read->substr(0, nul);
  return true;
}

void remember(const std::string& text) {
  try {
    update::remember_clipboard_text(text);
  } catch (const std::runtime_error& e) {
    throw Failure(e.what());
  }
}

}  // namespace

void with_access_lock(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lock(g_access);
  if (g_access_damaged) throw Failure("Clipboard access state is unavailable.");
  try {
    fn();
  } catch (const Failure&) {
    throw;
  } catch (...) {
    g_access_damaged = true;
    throw;
  }
}

std::string paste_text(SystemClipboard* clipboard, const Timing& timing) {
  std::string result;
  with_access_lock([&] {
    std::string text, fault;
    for (int i = 0; i < kAttempts; ++i) {
      if (attempt(clipboard, timing, text, fault)) {
        remember(text);
        if (text.size() > kMaxTextBytes) throw Failure("Clipboard text is too large to paste.");
        result = std::move(text);
        return;
      }
      if (i + 1 < kAttempts) std::this_thread::sleep_for(timing.attempt_gap);
    }
    std::optional<std::string> remembered;
    try {
      remembered = update::clipboard_fallback_text();
    } catch (const std::runtime_error& e) {
      throw Failure(e.what());
    }
    if (!remembered) throw Failure("Clipboard does not contain readable text: " + fault);
    if (remembered->size() > kMaxTextBytes) throw Failure("Clipboard text is too large to paste.");
    result = std::move(*remembered);
  });
  return result;
}

}  // namespace zorvela::clipboard
