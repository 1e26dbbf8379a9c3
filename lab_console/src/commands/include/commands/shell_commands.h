#pragma once
// Handing documents, links and text to the desktop: open a document, open a
// secure link, copy text to the clipboard.
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace zorvela::commands {

// The text after the last "." of a file name; none without a dot or when the
// only dot is the first character ("file." has the empty extension).
std::optional<std::string> file_extension(std::string_view file_name);

using url::parse_url;
using url::ParsedUrl;

inline constexpr std::size_t kMaxExternalUrlBytes = 2048;
inline constexpr std::size_t kMaxClipboardBytes = 16777216;

// The last text given to the clipboard command, for a reader that cannot reach the clipboard.
std::optional<std::string> clipboard_fallback_text();

}  // namespace zorvela::commands
