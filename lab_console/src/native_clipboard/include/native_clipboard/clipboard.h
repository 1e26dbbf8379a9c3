#pragma once
// The program's clipboard bridge: text in and out of the system clipboard
// with retries while another program holds it, serialised by one access
// lock, with the remembered text as the paste fallback.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorvela::clipboard {

inline constexpr std::size_t kMaxTextBytes = 16777216;

inline constexpr const char* kHeldText = "The native clipboard is not accessible due to being held by another party.";
inline constexpr const char* kEmptyText =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr const char* kConversionText =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";

// An expected failure, answered with its text; anything else escaping while
// the access lock is held marks the lock damaged for the rest of the run.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system clipboard as the bridge uses it. Implementations run where the
// windowing toolkit allows (the GTK main loop for the desktop program).
class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  // False while another party holds the clipboard.
  virtual bool open() = 0;
  // The clipboard's text as UTF-8 bytes (as received), or nullopt when it
  // holds no text. Called only after a successful open().
  virtual std::optional<std::string> read_text() = 0;
};

struct Timing {
  std::chrono::milliseconds attempt_gap{25};
  std::chrono::milliseconds open_gap{5};
};

// Runs fn under the process-wide clipboard access lock ("Clipboard access
// state is unavailable." once damaged). Failure passes through as it is.
void with_access_lock(const std::function<void()>& fn);

// The paste: 8 attempts (each opening up to 6 times), the text cut at its
// first NUL and remembered, else the remembered text; the size limit last.
// clipboard may be null (no system clipboard: every opening fails).
std::string paste_text(SystemClipboard* clipboard, const Timing& timing = {});

}  // namespace zorvela::clipboard
