#include "portable_update/clipboard_fallback.h"

#include <mutex>
#include <stdexcept>

namespace zorvela::update {

namespace {

std::mutex g_mutex;
bool g_damaged = false;
std::optional<std::string> g_text;

[[noreturn]] void unavailable() { throw std::runtime_error("Clipboard fallback state is unavailable."); }

}  // namespace

void remember_clipboard_text(const std::string& text) {
  std::lock_guard lock(g_mutex);
  if (g_damaged) unavailable();
  try {
    g_text = text;
  } catch (...) {
    // A failed copy leaves the store in an unknown state for the rest of the run.
    g_damaged = true;
    throw;
  }
}

std::optional<std::string> clipboard_fallback_text() {
  std::lock_guard lock(g_mutex);
  if (g_damaged) unavailable();
  return g_text;
}

}  // namespace zorvela::update
