/*
 * Checks the commands that hand something to the desktop: opening a document, opening a link, and
 * copying or pasting text. DesktopStub stands in for the platform, recording what it is asked to
 * open and failing on request. call() sends a command through a real dispatcher and returns its
 * reply, so argument decoding is covered as well. The refusal tests look at the error and also
 * check that nothing reached the desktop.
 */
#include <gtest/gtest.h>

#include "app/state.h"
#include "commands/dispatch.h"
#include "commands/shell_commands.h"
#include "testing/support.h"

namespace zc = zorvela::commands;
namespace zj = zorvela::json;
namespace zt = zorvela::testing;

namespace {

class DesktopStub : public zc::AppHandle {
 public:
  zorvela::app::AppState& state() override { return state_; }
  void emit(std::string_view, const std::string&) override {}
  // Returns a ShellExecute style code, where values above 32 mean success: the default 42 passes
  // and the 31 set further down is an error.
  int shell_open(const std::string& target) override {
    opened.push_back(target);
    return open_result;
  }
  // An empty optional means success; otherwise it holds the reason. Attempts are counted before
  // the failure check, so failed ones count too.
  std::optional<std::string> clipboard_set_text(const std::string& text) override {
    ++clipboard_attempts;
    if (clipboard_fails)
      return std::string("The native clipboard is not accessible due to being held by another party.");
    clipboard = text;
    return std::nullopt;
  }
  std::vector<std::string> opened;
  int open_result = 42;
  int clipboard_attempts = 0;
  bool clipboard_fails = false;
  std::string clipboard;

 private:
  zorvela::app::AppState state_;
};

// The dispatcher gets no task runner and got is returned straight after dispatching, so this suits
// commands that answer on the calling thread before dispatch returns.
zc::Reply call(DesktopStub& app, const std::string& command, const zj::Value& payload) {
  zc::Dispatcher d(zc::build_command_table(), {});
  zc::Reply got;
  zc::Invoke inv;
  inv.command = command;
  inv.payload = payload;
  inv.app = &app;
  inv.resolver = [&](zc::Reply r) { got = std::move(r); };
  d.dispatch_or_reject(std::move(inv));
  return got;
}

TEST(FileExtension, FollowsTheLastDotOfTheName) {
  EXPECT_EQ(zc::file_extension("report.MD"), "MD");
  EXPECT_EQ(zc::file_extension("a.txt.exe"), "exe");
  // A dot at the end gives an empty extension, which differs from having none. A leading dot
  // starts the name and does not count, so ".hidden" has none.
  EXPECT_EQ(zc::file_extension("file."), "");
  EXPECT_EQ(zc::file_extension(".hidden"), std::nullopt);
  EXPECT_EQ(zc::file_extension("noext"), std::nullopt);
}

TEST(OpenPath, OpensOnlyExistingExportedDocuments) {
  zt::TempDir dir;
  zt::write_text(dir / "notes.MD", "x");
  zt::write_text(dir / "tool.txt.exe", "x");
  zt::write_text(dir / "plain", "x");
  zt::write_text(dir / "ends.", "x");
  // A folder with a document's extension, to show that the name alone is not enough.
  std::filesystem::create_directories(dir / "folder.json");
  const std::string folder = (dir / "folder.json").string(), missing = (dir / "missing.md").string();
  struct Case {
    std::string path;
    std::string error;  // empty: opened
  } cases[] = {
      {(dir / "notes.MD").string(), ""},
      {(dir / "tool.txt.exe").string(), "Only exported Zorvela documents can be opened."},
      {(dir / "plain").string(), "Only exported Zorvela documents can be opened."},
      {(dir / "ends.").string(), "Only exported Zorvela documents can be opened."},
      {folder, "path does not exist: " + folder},
      {missing, "path does not exist: " + missing},
  };
  for (const auto& c : cases) {
    DesktopStub app;
    auto r = call(app, "local_open_path", {{"path", c.path}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.path << ": " << r.error;
      EXPECT_EQ(r.json, "null");
      // The path is handed on exactly as it was given.
      EXPECT_EQ(app.opened, std::vector<std::string>{c.path});
    } else {
      EXPECT_EQ(r.error, c.error) << c.path;
      EXPECT_TRUE(app.opened.empty()) << c.path;
    }
  }
  DesktopStub no_argument;
  EXPECT_EQ(call(no_argument, "local_open_path", zj::Value::object()).error,
            "invalid args `path` for command `local_open_path`: command local_open_path missing required key path");
  EXPECT_TRUE(no_argument.opened.empty());

  DesktopStub failing;
  // The desktop's code has to appear in the error text, not be lost behind a general message.
  failing.open_result = 31;
  EXPECT_EQ(call(failing, "local_open_path", {{"path", (dir / "notes.MD").string()}}).error,
            "Windows could not open this path (ShellExecute error 31).");
}

TEST(OpenExternalUrl, FollowsOnlySecureLinksWithAHostAndNoCredentials) {
  std::string long_url = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(long_url.size(), 2048u);
  // What is opened is the parsed address written out again, not the text given. In the second case
  // the outer blanks go, "/x/../y" becomes "/y" and the blank in the query becomes "%20". The
  // default port 443 is dropped while 8443 stays. A password without a user name also counts as
  // credentials.
  struct Case {
    std::string url;
    const char* opened;  // serialised form handed on, or nullptr
    const char* error;
  } cases[] = {
      {"HTTPS://Example.COM", "https://example.com/", nullptr},
      {"  https://a.example/x/../y?q=1 2#f  ", "https://a.example/y?q=1%202#f", nullptr},
      {"https://a.example:443/p", "https://a.example/p", nullptr},
      {"https://a.example:8443", "https://a.example:8443/", nullptr},
      {long_url, nullptr, nullptr},
      {long_url + "a", nullptr, "The external URL is too long."},
      {"http://example.com/", nullptr, "Only secure HTTPS links can be opened."},
      {"javascript:alert(1)", nullptr, "Only secure HTTPS links can be opened."},
      {"example.com", nullptr, "The external URL is invalid."},
      {"https://", nullptr, "The external URL is invalid."},
      {"https://exa mple.com/", nullptr, "The external URL is invalid."},
      {"https://a.example:99999/", nullptr, "The external URL is invalid."},
      {"https://user@a.example/", nullptr, "External URLs with embedded credentials are not allowed."},
      {"https://:secret@a.example/", nullptr, "External URLs with embedded credentials are not allowed."},
  };
  for (const auto& c : cases) {
    DesktopStub app;
    auto r = call(app, "local_open_external_url", {{"url", c.url}});
    if (c.error) {
      EXPECT_EQ(r.error, c.error) << c.url;
      EXPECT_TRUE(app.opened.empty()) << c.url;
    } else {
      EXPECT_TRUE(r.ok) << c.url << ": " << r.error;
      ASSERT_EQ(app.opened.size(), 1u) << c.url;
      // The longest address has neither field set, so it is checked for being opened once and not
      // for its text.
      if (c.opened) {
        EXPECT_EQ(app.opened[0], c.opened);
      }
    }
  }
}

TEST(ClipboardWriteText, CopiesWithinTheLimitAndKeepsAFallback) {
  DesktopStub app;
  // The limit itself is allowed; one byte more is refused below.
  std::string big(zc::kMaxClipboardBytes, 'x');
  EXPECT_TRUE(call(app, "local_clipboard_write_text", {{"text", big}}).ok);
  EXPECT_EQ(app.clipboard.size(), big.size());
  EXPECT_EQ(call(app, "local_clipboard_write_text", {{"text", big + "x"}}).error,
            "Selected text is too large to copy.");

  DesktopStub held;
  held.clipboard_fails = true;
  auto r = call(held, "local_clipboard_write_text", {{"text", "kept"}});
  EXPECT_EQ(r.error, "Unable to copy text: The native clipboard is not accessible due to being held by another party.");
  // A clipboard that stays busy is tried eight times before the command gives up.
  EXPECT_EQ(held.clipboard_attempts, 8);
  // The text is kept although the command reported an error. It lives outside the app object and
  // the dispatcher, which is how the paste below finds it through a new dispatcher.
  EXPECT_EQ(zc::clipboard_fallback_text(), "kept");
  // A paste that cannot reach the clipboard either returns the text just copied.
  auto pasted = call(held, "local_clipboard_read_text", zj::Value::object());
  ASSERT_TRUE(pasted.ok) << pasted.error;
  // The reply is JSON, hence the quotes around the text.
  EXPECT_EQ(pasted.json, "\"kept\"");
}

}  // namespace
