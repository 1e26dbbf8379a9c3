#pragma once
// The program's own copy of the last text that passed through the clipboard.
#include <optional>
#include <string>

namespace zorvela::update {

// Both throw "Clipboard fallback state is unavailable." once a holder failed.
void remember_clipboard_text(const std::string& text);
std::optional<std::string> clipboard_fallback_text();

}  // namespace zorvela::update
