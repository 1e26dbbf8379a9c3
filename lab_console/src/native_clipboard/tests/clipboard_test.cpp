#include <gtest/gtest.h>

#include <deque>

#include "native_clipboard/clipboard.h"
#include "portable_update/clipboard_fallback.h"

namespace cb = zorvela::clipboard;

namespace {

// A scripted clipboard: each attempt either cannot open, holds no text or
// holds the given bytes.
struct Scripted : cb::SystemClipboard {
  enum class Step { Held, Empty, Text };
  std::deque<std::pair<Step, std::string>> steps;
  std::pair<Step, std::string> last{Step::Empty, ""};
  int opens = 0, reads = 0;
  std::pair<Step, std::string> current;
  bool open() override {
    ++opens;
    current = steps.empty() ? last : steps.front();
    if (current.first == Step::Held) {
      if (!steps.empty()) steps.pop_front();
      return false;
    }
    return true;
  }
  std::optional<std::string> read_text() override {
    ++reads;
    if (!steps.empty()) steps.pop_front();
    if (current.first == Step::Empty) return std::nullopt;
    return current.second;
  }
};

const cb::Timing kFast{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// The remembered text lives for the whole process, so the cases run in order in one test.
TEST(Clipboard, PasteRetriesRemembersAndFallsBack) {
  // Nothing remembered yet: the last attempt's failure text.
  Scripted empty;
  EXPECT_EQ(failure([&] { cb::paste_text(&empty, kFast); }),
            std::string("Clipboard does not contain readable text: ") + cb::kEmptyText);
  EXPECT_EQ(empty.reads, 8);
  EXPECT_EQ(failure([&] { cb::paste_text(nullptr, kFast); }),
            std::string("Clipboard does not contain readable text: ") + cb::kHeldText);
  Scripted held;
  held.last = {Scripted::Step::Held, ""};
  EXPECT_EQ(failure([&] { cb::paste_text(&held, kFast); }),
            std::string("Clipboard does not contain readable text: ") + cb::kHeldText);
  EXPECT_EQ(held.opens, 48);  // 8 attempts of 6 openings
  Scripted bad;
  bad.last = {Scripted::Step::Text, "\xff\xfe"};
  EXPECT_EQ(failure([&] { cb::paste_text(&bad, kFast); }),
            std::string("Clipboard does not contain readable text: ") + cb::kConversionText);

  // Held for a while, then text with an embedded NUL: cut there and remembered.
  Scripted later;
  for (int i = 0; i < 7; ++i) later.steps.push_back({Scripted::Step::Held, ""});
  later.steps.push_back({Scripted::Step::Empty, ""});
  later.steps.push_back({Scripted::Step::Text, std::string("before\0after", 12)});
  EXPECT_EQ(cb::paste_text(&later, kFast), "before");
  EXPECT_EQ(zorvela::update::clipboard_fallback_text(), std::optional<std::string>("before"));
  EXPECT_EQ(cb::paste_text(&empty, kFast), "before");

  // Over the limit: remembered, yet refused now and by a later fallback.
  Scripted big;
  big.last = {Scripted::Step::Text, std::string(cb::kMaxTextBytes + 1, 'a')};
  EXPECT_EQ(failure([&] { cb::paste_text(&big, kFast); }), "Clipboard text is too large to paste.");
  EXPECT_EQ(failure([&] { cb::paste_text(&empty, kFast); }), "Clipboard text is too large to paste.");
  Scripted exact;
  exact.last = {Scripted::Step::Text, std::string(cb::kMaxTextBytes, 'b')};
  EXPECT_EQ(cb::paste_text(&exact, kFast).size(), cb::kMaxTextBytes);

  // An unexpected failure under the access lock damages it for good.
  EXPECT_EQ(failure([] { cb::with_access_lock([] { throw cb::Failure("expected"); }); }), "expected");
  EXPECT_EQ(failure([] { cb::with_access_lock([] {}); }), "");
  EXPECT_THROW(cb::with_access_lock([] { throw std::logic_error("unexpected"); }), std::logic_error);
  EXPECT_EQ(failure([&] { cb::paste_text(&exact, kFast); }), "Clipboard access state is unavailable.");
}
